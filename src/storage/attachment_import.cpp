/*
 * Turns the composer's attachment arguments into private copies on disk and one JSON entry per
 * copy. read_requests checks the shape of the whole list before import touches the disk; import
 * then holds the attachment cache lock while it makes the root folder, opens it once and writes
 * the items one by one beneath that descriptor. A Request may borrow its bytes from the JSON it
 * was read from, so that JSON has to outlive the import. text_preview works on the bytes in memory
 * and never reads the copy back.
 */
#include "storage/attachment_import.h"

#include <algorithm>
#include <array>

#include "common/text.h"
#include "common/timestamps.h"
#include "files/confined_open.h"
#include "files/path_safety.h"
#include "storage/storage_files.h"
#include "storage/store_lock.h"

namespace attachment_import {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 6> kTextTypes = {
    "application/xml",      "application/json",       "application/x-sh",
    "application/x-subrip", "application/javascript", "application/x-javascript",
};
// Compared with lowered names, so the entries stay in lower case. The array size must match the
// list: a spare slot would hold an empty text, which every name ends with, and every file would
// then count as text.
constexpr std::array<std::string_view, 22> kTextExtensions = {
    ".txt", ".md",  ".markdown", ".json", ".jsx", ".js",   ".ts",  ".tsx",  ".css", ".scss", ".csv",
    ".tsv", ".srt", ".ass",      ".vtt",  ".xml", ".html", ".htm", ".yaml", ".yml", ".log",  ".jsxbin",
};

// Either sign is enough: "application/octet-stream" with the name "NOTES.MD" is textual through
// ".md", and "text/x-log" is textual whatever the name. Listed types must match as a whole,
// extensions only at the end of the name.
bool is_textual(std::string_view type, std::string_view name) {
  const std::string lowered_type = text::ascii_lower(type);
  if (lowered_type.starts_with("text/") || std::ranges::find(kTextTypes, lowered_type) != kTextTypes.end())
    return true;
  const std::string lowered_name = text::ascii_lower(name);
  return std::ranges::any_of(kTextExtensions,
                             [&](std::string_view ext) { return lowered_name.ends_with(ext); });
}

Status read_bytes(const Json& value, Request& request) {
  if (value.is_binary()) {
    request.bytes = value.get_binary();
    return {};
  }
  CORVI_TRY(owned, json_policy::read<std::vector<std::uint8_t>>(value));
  request.owned = std::move(owned);
  // The span points at the vector's heap buffer, which stays in place when the Request is moved; a
  // copied Request would still point into the one it came from.
  request.bytes = request.owned;
  return {};
}

Result<Request> read_request(const Json& item) {
  CORVI_TRY(record, json_policy::Record::open(item, "struct AttachmentImportRequest"));
  Request request;
  CORVI_TRY(id, record.required<std::string>("id"));
  CORVI_TRY(name, record.required<std::string>("name"));
  CORVI_TRY(mime_type, record.optional<std::string>("mimeType"));
  CORVI_TRY(size, record.required<std::uint64_t>("size"));
  const Json* bytes = record.find("bytes");
  if (bytes == nullptr) return fail("missing field `bytes`");
  CORVI_TRY_STATUS(read_bytes(*bytes, request));
  request.id = std::move(id);
  request.name = std::move(name);
  request.mime_type = std::move(mime_type);
  request.size = size;
  return request;
}

Result<Json> import_item(const fs::path& root, int root_fd, const Request& request) {
  // The announced size and the real one are both limited; exactly 26,214,400 bytes still passes.
  if (request.size > kMaxBytes || request.bytes.size() > kMaxBytes)
    return failf(
        "Attachment '{}' is larger than 25 MB. Large media support packages need the Corvi-Server upload "
        "flow.",
        request.name);
  if (request.bytes.size() != request.size)
    return failf("Attachment '{}' changed while importing. Please attach it again.", request.name);
  CORVI_TRY(folder_name, path_safety::validated_path_segment(request.id, "Attachment id"));
  // Only the name on disk is sanitised; the entry keeps the name as it was given.
  const std::string file_name = path_safety::sanitize_file_name(request.name);
  if (file_name.empty()) return fail("Attachment file name is empty.");

  // Written beneath the store's descriptor, links refused: a folder swapped
  // for a link meanwhile fails the write instead of leading it elsewhere.
  const fs::path relative = fs::path(folder_name) / file_name;
  const fs::path copy = root / relative;
  const std::string_view content(reinterpret_cast<const char*>(request.bytes.data()), request.bytes.size());
  if (Status written =
          confined_open::write_file(root_fd, relative, content, confined_open::Existing::Replace, 0600, 0700);
      !written)
    return failf("failed to persist attachment {}: {}", path_safety::display_path(copy), written.error());

  // An item without a MIME type is previewed under "file", which is no text type, so its extension
  // alone decides.
  const std::string type = request.mime_type.value_or("file");
  Json entry = Json::object();
  entry["id"] = request.id;
  entry["name"] = request.name;
  entry["size"] = request.size;
  entry["type"] = type;
  entry["localPath"] = path_safety::display_path(copy);
  entry["importedAt"] = current_timestamp();
  std::optional<std::string> preview = text_preview(type, request.name, request.bytes);
  entry["textPreview"] = preview ? Json(std::move(*preview)) : Json(nullptr);
  return entry;
}

}  // namespace

Result<std::vector<Request>> read_requests(const Json& attachments) {
  if (!attachments.is_array()) return fail(json_policy::invalid_type(attachments, "a sequence"));
  std::vector<Request> requests;
  requests.reserve(attachments.size());
  for (const Json& item : attachments) {
    CORVI_TRY(request, read_request(item));
    requests.push_back(std::move(request));
  }
  return requests;
}

Result<Json> import(store_lock::Locks& locks, const fs::path& app_data, std::span<const Request> requests) {
  return locks.attachment_cache.run([&]() -> Result<Json> {
    if (requests.size() > kMaxItems) return failf("Corvi can attach up to {} files at once.", kMaxItems);
    const fs::path root = app_data / "attachments";
    if (Status made = storage_files::create_private_directories(root); !made)
      return failf("failed to create attachment directory {}: {}", path_safety::display_path(root),
                   made.error());
    CORVI_TRY(root_fd, confined_open::open_root(root));
    Json entries = Json::array();
    for (const Request& request : requests) {
      CORVI_TRY(entry, import_item(root, root_fd.get(), request));
      entries.push_back(std::move(entry));
    }
    return Json{{"attachments", std::move(entries)}};
  });
}

std::optional<std::string> text_preview(std::string_view type, std::string_view name,
                                        std::span<const std::uint8_t> bytes) {
  if (!is_textual(type, name)) return std::nullopt;
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // NUL is valid UTF-8, so binary content that happens to decode needs this test of its own.
  if (content.find('\0') != std::string_view::npos || !text::is_valid_utf8(content)) return std::nullopt;
  std::string normalised;
  normalised.reserve(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    // Drops only a CR directly before an LF: "a\r\nb" becomes "a\nb", while a lone CR stays.
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    normalised += content[i];
  }
  std::string preview(text::first_chars(normalised, kPreviewChars));
  // Compares bytes of the cut text with bytes of the whole, so 12,000 two-byte characters (24,000
  // bytes on both sides) are not marked, while 12,001 are.
  if (preview.size() < normalised.size()) preview += "\n[Preview truncated by Corvi]";
  const std::string_view trimmed = text::trim(preview);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace attachment_import
