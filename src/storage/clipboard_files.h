#pragma once
// Files the user copied to the system clipboard: listed afresh on every call,
// and read only while they are still on the clipboard, whole and at most
// 25 MB.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_policy.h"
#include "common/result.h"
#include "files/source_rules.h"
#include "platform/clipboard.h"
#include "storage/attachment_import.h"

namespace clipboard_files {

// The attachment limit, which pasted files share.
inline constexpr std::uint64_t kMaxBytes = attachment_import::kMaxBytes;

// The local paths of the clipboard's file URLs, in order, each once; other
// URLs are passed over, a file URL naming another host is refused.
Result<std::vector<std::filesystem::path>> native_paths(platform::Clipboard& clipboard);

// [{"path", "name", "size", "mimeType"}] for the pasted paths.
Result<Json> list(const std::vector<std::filesystem::path>& paths);

// The content of `requested` when it names one of the pasted paths (compared
// component by component) and is a regular file within the limit that the
// source rules let out (the same as for the agent's copies: nothing from
// hidden folders of home, the application's data, /proc, /sys or /dev), and
// that is no hidden file, key or credentials file.
Result<std::string> read_pasted_file(const std::vector<std::filesystem::path>& paths,
                                     std::string_view requested, const source_rules::Places& places);

}  // namespace clipboard_files
