#pragma once
// Copies of the files the user attaches in the composer: each item's bytes are
// written privately to <application data>/attachments/<id>/<file name>, and a
// text file gets a bounded preview of its text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_policy.h"
#include "common/result.h"
#include "storage/store_lock.h"

namespace attachment_import {

inline constexpr std::size_t kMaxItems = 8;
inline constexpr std::uint64_t kMaxBytes = std::uint64_t{25} * 1024 * 1024;
inline constexpr std::size_t kPreviewChars = 12'000;

// Where the arguments carry file bytes, for a reader that decodes them apart
// from the JSON values (json_policy::parse_with_byte_arrays).
inline constexpr std::string_view kByteArrays = "/attachments/*/bytes";
// The arguments of a full import: every item at its largest, each byte
// written as up to four characters ("255,"), plus room for the rest.
inline constexpr std::size_t kMaxArgumentBytes = kMaxItems * kMaxBytes * 4 + (std::size_t{1} << 20);

struct Request {
  std::string id;
  std::string name;
  std::optional<std::string> mime_type;
  std::uint64_t size = 0;
  // Points into the arguments when they hold the bytes decoded, else into `owned`.
  std::span<const std::uint8_t> bytes;
  std::vector<std::uint8_t> owned;
};

// The items of the `attachments` argument; `bytes` may be a binary value or an
// array of integers 0..255. Fails with the reader's text.
Result<std::vector<Request>> read_requests(const Json& attachments);

// Writes every item under <app_data>/attachments and answers {"attachments":
// [entry...]}; the first failing item ends the import, leaving earlier copies.
Result<Json> import(store_lock::Locks& locks, const std::filesystem::path& app_data,
                    std::span<const Request> requests);

// The trimmed text of a textual item, its first 12,000 characters marked when
// cut; none for other items, binary or non-UTF-8 content, or blank text.
std::optional<std::string> text_preview(std::string_view type, std::string_view name,
                                        std::span<const std::uint8_t> bytes);

}  // namespace attachment_import
