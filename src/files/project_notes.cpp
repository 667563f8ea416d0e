// The project notes (CORVI.md of a project files folder) as the settings show
// and save them, and the two texts the system prompt is built from.
#include "common/json_policy.h"
#include "common/text.h"
#include "files/corvi_files.h"
#include "files/file_reads.h"
#include "files/path_safety.h"
#include "files/private_files.h"
#include "files/project_path.h"

namespace fs = std::filesystem;

namespace corvi_files {
namespace {

// Applies to reading and saving alike, so notes saved through the settings can be read there
// again. Exactly 1,048,576 bytes still pass.
constexpr std::size_t kMaxNotesBytes = std::size_t{1} << 20;
constexpr std::string_view kNotesTooLarge = "Project notes exceed 1 MiB";

// The project path of the runtime's project information: none unless it is
// non-empty text.
Result<std::optional<std::string>> reported_project(const Json& project_info) {
  const Json* reported = project_info.is_object() && project_info.contains("projectPath")
                             ? &project_info.at("projectPath")
                             : nullptr;
  // A missing member, one of another type and empty text all mean no project; a path that
  // project_path refuses is a failure instead.
  if (reported == nullptr || !reported->is_string() || reported->get_ref<const std::string&>().empty())
    return std::optional<std::string>();
  CORVI_TRY(normal, project_path(reported->get_ref<const std::string&>()));
  return std::optional<std::string>(std::move(normal));
}

// The notes file's text; a missing one is empty.
Result<std::string> read_notes(const fs::path& path, std::size_t max_bytes, std::string_view too_large) {
  CORVI_TRY_STATUS(reject_links(path));
  CORVI_TRY(bytes, file_reads::read_if_exists(path, max_bytes, too_large));
  if (!bytes) return std::string();
  // The text ends up in a Json value, and nlohmann's dump throws by default on strings that are
  // not UTF-8.
  if (!text::is_valid_utf8(*bytes)) return fail(std::string(file_reads::kInvalidUtf8));
  return std::move(*bytes);
}

}  // namespace

// The four values are also what a later save is checked against, so a change to them has to be
// matched in write_settings_project_notes.
Result<Json> CorviFiles::settings_project_notes(const Json& project_info) const {
  CORVI_TRY(project, reported_project(project_info));
  CORVI_TRY(layout, paths(project));
  CORVI_TRY(notes, read_notes(layout.project_root / "CORVI.md", kMaxNotesBytes, kNotesTooLarge));
  return Json{
      {"projectName", json_policy::member_or_null(project_info, "projectName")},
      {"projectPath", json_policy::member_or_null(project_info, "projectPath")},
      {"projectRoot", path_safety::display_path(layout.project_root)},
      {"text", std::move(notes)},
  };
}

// Saves only if a fresh read still gives what the caller was shown. If the notes were opened as
// "a" and the file now holds "b", saving "c" is refused and "b" stays.
Status CorviFiles::write_settings_project_notes(const Json& project_info, const NotesSave& save) {
  if (save.text.size() > kMaxNotesBytes) return fail(std::string(kNotesTooLarge));
  CORVI_TRY(current, settings_project_notes(project_info));
  // get_ref throws on another type, so the type is tested first; a null name or root counts as
  // changed.
  const auto text_equal = [](const Json& value, const std::string& expected) {
    return value.is_string() && value.get_ref<const std::string&>() == expected;
  };
  if (!text_equal(current["projectRoot"], save.project_root) ||
      !text_equal(current["projectName"], save.project_name) ||
      !json_policy::same(current["projectPath"], save.project_path))
    return fail("Project changed; reopen its notes");
  // settings_project_notes always puts text under this key, so get_ref needs no type test here.
  if (current["text"].get_ref<const std::string&>() != save.expected)
    return fail("Project notes changed; reload before saving");
  const fs::path target = fs::path(save.project_root) / "CORVI.md";
  CORVI_TRY_STATUS(reject_links(target));
  const fs::path folder = target.parent_path();
  if (folder.empty()) return fail("Missing project directory");
  // Notes can be saved before the project folder exists: the missing file was read as empty, which
  // matches an empty `expected`.
  CORVI_TRY_STATUS(mkdir(folder));
  return private_files::atomic_write_private_file(target, save.text);
}

// Uses the project selected in the store, unlike the settings methods, which take theirs from the
// caller's project information.
Result<Json> CorviFiles::prompt_sources() const {
  CORVI_TRY(layout, current_paths());
  const fs::path builtin = layout.builtin / "CORVI.md";
  CORVI_TRY_STATUS(reject_links(builtin));
  // The largest size_t value means no limit, so the message for too large a file is never needed
  // and left blank.
  CORVI_TRY(project,
            read_notes(layout.project_root / "CORVI.md", std::numeric_limits<std::size_t>::max(), ""));
  CORVI_TRY(prompt, file_reads::read_text(builtin));
  return Json{{"builtin", std::move(prompt)}, {"project", std::move(project)}};
}

}  // namespace corvi_files
