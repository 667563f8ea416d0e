#pragma once
// Conversations exported as Markdown: written silently when the interface
// names a file inside <application data>/exports, otherwise where the user
// chooses in the save dialog. The file is the user's own: mode 0600, and a
// link at the destination is never written through.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "framework/app.h"
#include "framework/services.h"

namespace conversation_export {

// <app_data>/exports, created with its parents.
Result<std::filesystem::path> app_exports_dir(const std::filesystem::path& app_data);

// The canonical parent of `path` joined with its file name, when that parent
// exists inside `folder` (or is it); none otherwise.
std::optional<std::filesystem::path> export_path_inside_directory(const std::filesystem::path& path,
                                                                  const std::filesystem::path& folder);

// Separators, blanks, controls and characters that file systems refuse become
// single hyphens; hyphens and dots at either end go; at most 80 characters.
std::string safe_export_file_segment(std::string_view text);

// "<now_ms>-<title segment or conversation>-<session segment or session>.md".
std::string suggested_export_file_name(const std::optional<std::string>& title,
                                       const std::optional<std::string>& session_id, std::uint64_t now_ms);

// Writes the content (adding ".md" to a path without an extension) and
// answers the path written.
Result<std::filesystem::path> write_conversation_export(std::filesystem::path path, std::string_view content);

// What the save dialog proposes for a target that is not written silently.
framework::SaveDialogOptions dialog_options(const std::optional<std::string>& target,
                                            const std::string& suggested);

// Shows the save dialog over `window` and waits for it: the chosen path, or
// none when the user cancelled. Never on the event-loop thread.
Result<std::optional<std::filesystem::path>> pick_conversation_export_path(
    const framework::AppHandle& app, const std::string& window, framework::SaveDialogOptions options);

}  // namespace conversation_export
