#pragma once
// What the multipart uploads need: a media type checked before it goes into
// a part header, and an attachment read only from inside the application's
// attachments folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace uploads {

// Fails with the reason when `value` is not type "/" subtype with optional
// "; name=value" parameters (tokens, or a quoted value).
Status check_media_type(std::string_view value);

// The file at `local_path` when it lies strictly inside `attachments` (links
// resolved), read through a descriptor opened beneath that folder: none when
// the path is empty or it or the folder does not exist.
Result<std::optional<std::string>> read_attachment(const std::filesystem::path& attachments,
                                                   const std::string& local_path);

}  // namespace uploads
