/*
 * Turns a conversation title, a session id and a wished-for path into a file name and a place on
 * disk, and writes the Markdown there. A caller can test a path against the exports folder with
 * export_path_inside_directory; otherwise dialog_options prepares a proposal that
 * pick_conversation_export_path shows to the user. Both routes can end in
 * write_conversation_export, which returns the path it wrote. Names are built from cleaned
 * segments, so text from a conversation cannot add folders to them. Failures come back as results
 * with a readable path in the text.
 */
#include "storage/conversation_export.h"

#include <cerrno>

#include "common/channels.h"
#include "common/text.h"
#include "files/path_safety.h"
#include "framework/app_core.h"
#include "storage/storage_files.h"

namespace conversation_export {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSegmentChars = 80;

// The hyphen itself counts as replaced, so a run that mixes hyphens, blanks and reserved
// characters collapses to one: "a - b" becomes "a-b".
bool is_replaced(char32_t c) {
  static constexpr std::u32string_view kReserved = U"-/\\:*?\"<>|";
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || text::is_white_space(c) ||
         kReserved.find(c) != kReserved.npos;
}

// The code point that starts at `at` in valid UTF-8, and its length.
std::pair<char32_t, std::size_t> decode(std::string_view utf8, std::size_t at) {
  const auto lead = static_cast<unsigned char>(utf8[at]);
  // The lead byte fixes the length, and the mask drops its length bits. For C3 A9 the length is 2,
  // the mask 0x1F leaves 3, and 3 << 6 | 0x29 gives U+00E9. Nothing checks the end of the text,
  // hence the need for valid input.
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i)
    c = (c << 6) | (static_cast<unsigned char>(utf8[at + i]) & 0x3F);
  return {c, length};
}

// The fallback also covers a text that cleans down to nothing, such as "...".
std::string segment_or(const std::optional<std::string>& text, std::string_view fallback) {
  std::string segment = text ? safe_export_file_segment(*text) : std::string();
  return segment.empty() ? std::string(fallback) : segment;
}

}  // namespace

Result<fs::path> app_exports_dir(const fs::path& app_data) {
  const fs::path folder = app_data / "exports";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return failf("failed to create exports directory {}: {}", path_safety::display_path(folder),
                 ec.message());
  return folder;
}

std::optional<fs::path> export_path_inside_directory(const fs::path& path, const fs::path& folder) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == ".." || !path.has_parent_path()) return std::nullopt;
  std::error_code ec;
  // Only the parent is resolved, since the file may not exist yet. With ".." and links gone, a
  // path like exports/../a.md resolves outside the folder and is refused. A link at the file name
  // itself is left for the write to refuse.
  const fs::path parent = fs::canonical(path.parent_path(), ec);
  if (ec) return std::nullopt;
  const fs::path canonical_folder = fs::canonical(folder, ec);
  if (ec || !path_safety::path_starts_with(parent, canonical_folder)) return std::nullopt;
  return parent / name;
}

std::string safe_export_file_segment(std::string_view input) {
  // Invalid bytes are replaced first because decode reads continuation bytes without checking
  // them.
  const std::string valid = text::decode_lossy(input);
  const std::string_view trimmed = text::trim(valid);
  std::string out;
  for (std::size_t at = 0; at < trimmed.size();) {
    const auto [c, length] = decode(trimmed, at);
    if (!is_replaced(c))
      out.append(trimmed.substr(at, length));
    else if (!out.ends_with('-'))
      out += '-';
    at += length;
  }
  // "Q3: plan / draft." has become "Q3-plan-draft." by now and loses its final dot here. When only
  // hyphens and dots are left the answer is empty, and segment_or takes its fallback.
  const std::size_t first = out.find_first_not_of("-.");
  if (first == std::string::npos) return {};
  const std::string_view kept = std::string_view(out).substr(first, out.find_last_not_of("-.") - first + 1);
  return std::string(text::first_chars(kept, kSegmentChars));
}

std::string suggested_export_file_name(const std::optional<std::string>& title,
                                       const std::optional<std::string>& session_id, std::uint64_t now_ms) {
  return fmt::format("{}-{}-{}.md", now_ms, segment_or(title, "conversation"),
                     segment_or(session_id, "session"));
}

Result<fs::path> write_conversation_export(fs::path path, std::string_view content) {
  if (!path.has_extension()) path.replace_extension("md");
  // One open that refuses a link, so nothing can be swapped in between a
  // check and the write.
  if (Status written = storage_files::write_private_file(path, content); !written) {
    // Asked only after the write has failed, to choose the message; it plays no part in deciding
    // whether to write.
    if (storage_files::is_link(path))
      return failf("refusing to overwrite the symbolic link {}", path_safety::display_path(path));
    return failf("failed to write conversation export {}: {}", path_safety::display_path(path),
                 written.error());
  }
  return path;
}

framework::SaveDialogOptions dialog_options(const std::optional<std::string>& target,
                                            const std::string& suggested) {
  framework::SaveDialogOptions options{.title = "Export conversation", .filters = {{"Markdown", {"md"}}}};
  const std::string trimmed(target ? text::trim(*target) : std::string_view());
  if (trimmed.empty()) {
    options.default_path = suggested;
    return options;
  }
  const fs::path path(trimmed);
  // A target ending in a separator has no file name, so the suggested name is used inside that
  // folder.
  const std::string name = path_safety::display_path(path.filename());
  const std::string proposed = text::trim(name).empty() ? suggested : name;
  std::error_code ec;
  // A folder that is missing or cannot be examined is dropped from the proposal: "/gone/a.md" is
  // offered as just "a.md".
  const bool folder = path.has_parent_path() && fs::is_directory(path.parent_path(), ec);
  options.default_path =
      path_safety::display_path(folder ? path.parent_path() / proposed : fs::path(proposed));
  return options;
}

Result<std::optional<fs::path>> pick_conversation_export_path(const framework::AppHandle& app,
                                                              const std::string& window,
                                                              framework::SaveDialogOptions options) {
  using Chosen = Result<std::optional<std::string>>;
  auto [sender, receiver] = oneshot::channel<Chosen>();
  auto shared = std::make_shared<oneshot::Sender<Chosen>>(std::move(sender));
  app.run_on_main_thread([app, window, options = std::move(options), shared]() mutable {
    app.core().backend().dialogs().save(window, options,
                                        [shared](Chosen chosen) { shared->send(std::move(chosen)); });
    // The dialog holds its own copy of the sender from here on.
    shared.reset();
  });
  // This thread gives up its reference before waiting. If it kept one, a dialog that dropped its
  // callback without answering would leave the sender alive and the wait without an end.
  shared.reset();
  std::optional<Chosen> chosen = receiver.recv();
  // Three layers are unwrapped in turn: no message at all, an error from the dialog, then an empty
  // choice, which is a cancel and not a failure.
  if (!chosen) return fail("the export dialog closed unexpectedly");
  if (!*chosen) return fail(std::move(chosen->error()));
  if (!**chosen) return std::optional<fs::path>();
  return std::optional<fs::path>(fs::path(***chosen));
}

}  // namespace conversation_export
