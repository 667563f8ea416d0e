// Project files folders: their layout, the migration of cache folders into
// them when a project is saved, and the generated assets written there.
#include "common/json_policy.h"
#include "files/confined_open.h"
#include "files/copy_tree.h"
#include "files/corvi_files.h"
#include "files/file_reads.h"
#include "files/path_safety.h"
#include "files/private_files.h"
#include "files/project_path.h"

namespace fs = std::filesystem;

namespace corvi_files {
namespace {

// Copies every entry of a project folder but its scratch folder "tmp".
Status copy_project(const fs::path& source, const fs::path& target) {
  CORVI_TRY_STATUS(reject_links(source));
  // A missing source counts as success, since a project need not have a cache folder.
  CORVI_TRY(present, file_reads::exists(source));
  if (!present) return {};
  std::error_code error;
  for (fs::directory_iterator it(source, error), end; !error && it != end; it.increment(error)) {
    const fs::path name = it->path().filename();
    // Only the "tmp" directly in the project folder is left out; deeper ones are handed to
    // copy_tree with their parent.
    if (name == "tmp") continue;
    CORVI_TRY_STATUS(copy_tree(it->path(), target / name));
  }
  // An iteration error also ends the loop, so it is told apart from a normal end here. Entries
  // copied before it stay in the target.
  if (error) return fail(error.message());
  return {};
}

// The extension comes only from the fixed texts of the two callers at the end, which is why just
// the name is validated further on.
Result<fs::path> write_asset_with(const framework::AppHandle& app, std::string_view name,
                                  std::string_view bytes, std::string_view extension) {
  return with_files(app, &CorviFiles::write_asset_extension, name, bytes, extension);
}

}  // namespace

// Runs again before asset writes, so it has to leave existing content alone and only fill in what
// is missing.
Result<Paths> CorviFiles::ensure_project(const std::optional<std::string>& project) {
  CORVI_TRY(layout, paths(project));
  for (const char* folder : {"skills", "assets", "storyboard", "renders", "tmp"})
    CORVI_TRY_STATUS(mkdir(layout.project_root / folder));
  const fs::path notes = layout.project_root / "CORVI.md";
  CORVI_TRY_STATUS(reject_links(notes));
  // The notes are the user's: never replaced here, also when empty.
  CORVI_TRY(present, file_reads::exists(notes));
  // The atomic writer restricts its target's parent, so creating the notes also sets the project
  // folder to 0700.
  if (!present) CORVI_TRY_STATUS(private_files::atomic_write_private_file(notes, ""));
  return layout;
}

// The path is brought to its normal form before anything is selected, so a refused path leaves the
// selection as it was. No path selects the state without a project.
Result<Paths> CorviFiles::ensure_project_dirs(const std::optional<std::string>& aep_path) {
  std::optional<std::string> project;
  if (aep_path) {
    CORVI_TRY(normal, project_path(*aep_path));
    project = std::move(normal);
  }
  select_project(std::move(project));
  // `project` has been moved from, so the selected value is used.
  return ensure_project(current_project_);
}

// current_project_ serves as input here: it decides which cache folder is copied besides the saved
// project's own, so project_saved sets it beforehand.
Result<Paths> CorviFiles::migrate(std::string_view aep_path) {
  CORVI_TRY(project, project_path(aep_path));
  CORVI_TRY(layout, paths(project));
  for (const fs::path& source : {cache_project(current_project_), cache_project(project)}) {
    // A cache folder can be the target itself, and copying it onto itself is skipped.
    if (source != layout.project_root) CORVI_TRY_STATUS(copy_project(source, layout.project_root));
  }
  // Comes after the copies, so that notes from a cache folder arrive before an empty CORVI.md
  // would be created in their place.
  CORVI_TRY_STATUS(ensure_project(project));
  // The selection moves only when every step has succeeded; on failure it still holds the value
  // from before the call, though files already copied remain.
  current_project_ = std::move(project);
  return layout;
}

// Points the selection at the project's previous path for the migration. On success migrate
// selects the new path; on failure the selection from before the call is put back.
Result<Paths> CorviFiles::project_saved(const Result<std::optional<SavedProject>>& saved) {
  if (!saved) return fail(saved.error());
  if (!*saved) return fail("Missing saved project");
  std::optional<std::string> before = current_project_;
  // The unsaved-project key stays, so a first save migrates the unsaved cache.
  current_project_ = (*saved)->previous;
  auto migrated = migrate((*saved)->path);
  if (!migrated) current_project_ = std::move(before);
  return migrated;
}

Result<fs::path> CorviFiles::write_asset_extension(std::string_view name, std::string_view bytes,
                                                   std::string_view extension) {
  // The name becomes one file name: nothing in it may lead elsewhere.
  CORVI_TRY(segment, path_safety::validated_path_segment(name, "name"));
  // Creates the project folder and its "assets" folder, which the steps below need. For the name
  // "logo" and the extension "png" the file is assets/logo.png.
  CORVI_TRY(layout, ensure_project(current_project_));
  const fs::path relative = fs::path("assets") / fmt::format("{}.{}", segment, extension);
  const fs::path target = layout.project_root / relative;
  CORVI_TRY_STATUS(reject_links(target));
  // Written beneath the project folder's descriptor: a folder swapped for a
  // link after the check fails the write instead of leading it elsewhere.
  CORVI_TRY(root, confined_open::open_folder(layout.project_root));
  CORVI_TRY_STATUS(confined_open::write_file(root.get(), relative, bytes));
  return target;
}

// Three outcomes: a failure when a reported path is refused, an empty optional when the result is
// not a successful save, otherwise both paths in normal form.
Result<std::optional<SavedProject>> saved_project(const Json& tool_result) {
  // The returned pointer refers into `tool_result` and is null for a missing member or one that is
  // not text.
  const auto text_at = [&](const char* pointer) -> const std::string* {
    const Json::json_pointer at(pointer);
    if (!tool_result.contains(at) || !tool_result.at(at).is_string()) return nullptr;
    return &tool_result.at(at).get_ref<const std::string&>();
  };
  // The object test comes first because value() throws on other types. Only the boolean true
  // counts, not 1 or "true".
  const bool ok = tool_result.is_object() && tool_result.value("ok", Json()) == Json(true);
  const std::string* saved = text_at("/data/path");
  if (!ok || saved == nullptr) return std::optional<SavedProject>();
  // Stays empty when no previous path is reported, which project_saved takes as the unsaved
  // project.
  std::optional<std::string> previous;
  if (const std::string* reported = text_at("/data/previousPath")) {
    CORVI_TRY(normal, project_path(*reported));
    previous = std::move(normal);
  }
  CORVI_TRY(path, project_path(*saved));
  return std::optional<SavedProject>(SavedProject{std::move(path), std::move(previous)});
}

Result<Paths> project_saved(const framework::AppHandle& app,
                            const Result<std::optional<SavedProject>>& saved) {
  return with_files(app, &CorviFiles::project_saved, saved);
}

Result<fs::path> write_asset(const framework::AppHandle& app, std::string_view name, std::string_view bytes) {
  return write_asset_with(app, name, bytes, "png");
}

Result<fs::path> write_glb_asset(const framework::AppHandle& app, std::string_view name,
                                 std::string_view bytes) {
  return write_asset_with(app, name, bytes, "glb");
}

}  // namespace corvi_files
