#pragma once
// The embedded asset table (every file of the interface's build, Brotli
// compressed, keyed by its absolute path) and the asset service that answers
// the web view's requests from it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace framework {

struct SecurityPolicy;  // framework/context.h

// A raw RGBA image compiled in.
struct Icon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes
};

struct AssetEntry {
  std::string_view path;        // absolute: "/index.html"
  std::string_view compressed;  // a Brotli stream
  std::size_t size = 0;         // bytes once decompressed
};

// The script hashes an HTML document needs beyond the table-wide ones.
struct DocumentHashes {
  std::string_view path;
  std::span<const std::string_view> script_hashes;
};

class AssetTable {
 public:
  AssetTable() = default;
  // `entries` sorted by path; every span refers to static data.
  AssetTable(std::span<const AssetEntry> entries, std::span<const std::string_view> script_hashes,
             std::span<const DocumentHashes> document_hashes)
      : entries_(entries), script_hashes_(script_hashes), document_hashes_(document_hashes) {}

  std::span<const AssetEntry> entries() const { return entries_; }
  // "'sha256-<Base64>'" sources that apply to every HTML document.
  std::span<const std::string_view> script_hashes() const { return script_hashes_; }
  std::span<const std::string_view> document_script_hashes(std::string_view path) const;

  // The entry whose key equals `path` exactly, or null.
  const AssetEntry* find(std::string_view path) const;
  // Its decompressed bytes, or nothing when there is no such entry. A stream
  // that does not decompress is an error.
  Result<std::optional<std::string>> get(std::string_view path) const;

 private:
  std::span<const AssetEntry> entries_;
  std::span<const std::string_view> script_hashes_;
  std::span<const DocumentHashes> document_hashes_;
};

struct AssetResponse {
  std::string key;  // the table key that was served
  std::string bytes;
  std::string mime_type;
  std::optional<std::string> content_security_policy;  // for what runs as a document: HTML, SVG
};

// Answers a request path of the web view: one trailing "/" dropped, the rest
// percent-decoded and its leading "/" dropped ("" → "index.html"); then the
// keys "/p", "/p.html" and "/p/index.html" in that order; when none exists,
// `log` gets "Asset `p` not found; fallback to index.html" and "/index.html"
// is served. HTML and SVG answers carry the policy with the table's script
// hashes.
Result<AssetResponse> serve_asset(const AssetTable& table, const SecurityPolicy& policy,
                                  std::string_view request_path,
                                  const std::function<void(std::string_view)>& log);

// The content type of a file name by its extension.
std::string_view mime_type_of(std::string_view path);

// %XX sequences decoded to their bytes; a "%" not followed by two hex digits stays.
std::string percent_decode(std::string_view text);

}  // namespace framework
