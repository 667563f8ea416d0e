/*
 * Answers the web view's requests from Brotli streams compiled into the program. serve_asset()
 * turns a request path into a table key, unpacks that entry and adds its content type and, for
 * documents, the script policy. The table only views static data and changes nothing on lookup;
 * unpacked bytes are not kept, so each request decompresses again.
 */
#include "framework/assets.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "framework/context.h"

namespace framework {

// A binary search, so it depends on entries sorted bytewise by path; out of order, an existing
// asset could seem missing. The pointer refers into the table's own data.
const AssetEntry* AssetTable::find(std::string_view path) const {
  const auto found =
      std::lower_bound(entries_.begin(), entries_.end(), path,
                       [](const AssetEntry& entry, std::string_view key) { return entry.path < key; });
  // lower_bound stops at the first path not less than the key, which for a missing "/a.txt" may be
  // "/b.js"; hence the comparison.
  if (found == entries_.end() || found->path != path) return nullptr;
  return &*found;
}

Result<std::optional<std::string>> AssetTable::get(std::string_view path) const {
  const AssetEntry* entry = find(path);
  if (entry == nullptr) return std::optional<std::string>();
  std::string out(entry->size, '\0');
  // Goes in as the room available and comes back as the bytes written. A stream longer than the
  // recorded size fails for lack of room, a shorter one at the comparison below.
  std::size_t decoded = out.size();
  const auto status = BrotliDecoderDecompress(entry->compressed.size(),
                                              reinterpret_cast<const std::uint8_t*>(entry->compressed.data()),
                                              &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry->size)
    return failf("failed to decompress asset `{}`: the embedded stream is damaged", path);
  return std::optional<std::string>(std::move(out));
}

std::span<const std::string_view> AssetTable::document_script_hashes(std::string_view path) const {
  for (const DocumentHashes& document : document_hashes_)
    if (document.path == path) return document.script_hashes;
  return {};
}

// A single pass: decoded bytes are not looked at again, so "%2541" becomes "%41" and not "A".
std::string percent_decode(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" gives 4 * 16 + 1 = 65, "A", while a cut-off "%4"
    // is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex(text[i + 1]), low = hex(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string_view mime_type_of(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {".html", "text/html"},       {".htm", "text/html"},         {".js", "text/javascript"},
      {".mjs", "text/javascript"},  {".css", "text/css"},          {".json", "application/json"},
      {".map", "application/json"}, {".svg", "image/svg+xml"},     {".png", "image/png"},
      {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
      {".webp", "image/webp"},      {".ico", "image/x-icon"},      {".avif", "image/avif"},
      {".woff2", "font/woff2"},     {".woff", "font/woff"},        {".ttf", "font/ttf"},
      {".otf", "font/otf"},         {".wasm", "application/wasm"}, {".md", "text/markdown"},
      {".txt", "text/plain"},
  }};
  const auto dot = path.rfind('.');
  const auto slash = path.rfind('/');
  // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string extension;
  // Only ASCII capitals are lowered, by adding 32, so "logo.PNG" matches ".png".
  for (char c : path.substr(dot))
    extension.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  for (const auto& [suffix, type] : kTypes)
    if (suffix == extension) return type;
  return "application/octet-stream";
}

namespace {

// The request path as it may appear in a log line: control characters are
// written as escapes, so a crafted address cannot forge log lines.
std::string loggable(std::string_view path) {
  std::string out;
  // Unsigned, because with a signed char the bytes of UTF-8 text would be negative and be escaped
  // as control characters.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02x}", c);
    else
      out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace

Result<AssetResponse> serve_asset(const AssetTable& table, const SecurityPolicy& policy,
                                  std::string_view request_path,
                                  const std::function<void(std::string_view)>& log) {
  std::string_view trimmed = request_path;
  // Done before decoding, so only a literal slash is dropped; an encoded "%2F" at the end stays
  // part of the path.
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::string path = percent_decode(trimmed);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  std::string key;
  // For "/docs/" the path is "docs", and a table holding only "/docs/index.html" matches at the
  // third try. Keys are compared whole, so ".." has no special meaning.
  for (std::string candidate : {"/" + path, "/" + path + ".html", "/" + path + "/index.html"}) {
    if (table.find(candidate) != nullptr) {
      key = std::move(candidate);
      break;
    }
  }
  if (key.empty()) {
    if (log) log(fmt::format("Asset `{}` not found; fallback to index.html", loggable(path)));
    key = "/index.html";
  }

  auto bytes = table.get(key);
  if (!bytes) return fail(std::move(bytes.error()));
  // Reached only when the fallback itself is absent, since any other key was found above.
  if (!*bytes) return failf("asset not found: {}", loggable(path));

  // The type follows the key, not the request: "/about" served from "/about.html" is HTML, though
  // the request has no extension.
  AssetResponse response{key, std::move(**bytes), std::string(mime_type_of(key)), std::nullopt};
  // Any answer a web view can run as a document carries the policy, whatever
  // its extension: an SVG runs its own scripts when opened as a page.
  if (response.mime_type == "text/html" || response.mime_type == "image/svg+xml") {
    std::vector<std::string_view> hashes(table.script_hashes().begin(), table.script_hashes().end());
    // Looked up by the served key, so a request that fell back gets the hashes of "/index.html".
    const auto own = table.document_script_hashes(key);
    hashes.insert(hashes.end(), own.begin(), own.end());
    response.content_security_policy = policy.header(hashes);
  }
  return response;
}

}  // namespace framework
