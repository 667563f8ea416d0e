/*
 * Answers three read requests about Skills as JSON. Each one checks its arguments first, then
 * loads the catalogue afresh through find_named_skill and works on the record found there, so no
 * state is kept between calls. Missing arguments, unknown names and unreadable files are answered
 * with error_result objects. A path given by the caller goes through open_inside before a byte of
 * the file is read.
 */
#include "core_tools_cli/skill_tools.h"

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "common/text.h"
#include "core_tools_cli/cli_files.h"
#include "core_tools_cli/skill_catalogue.h"
#include "files/confined_open.h"

namespace skill_tools {
namespace fs = std::filesystem;
using cli_protocol::error_result;
using skill_catalogue::SkillInfo;

namespace {

constexpr std::size_t kMarkdownChars = 16000;
constexpr std::size_t kFileChars = 12000;

// The Skill the request names, or the failure to answer instead.
struct Lookup {
  // `skill` points into this vector, so the two must travel together. Moving a Lookup keeps the
  // pointer good because the vector hands over its buffer; a copy would still point into the
  // source's vector.
  std::vector<SkillInfo> skills;
  const SkillInfo* skill = nullptr;
  Json failure;
};

// Exactly one of `skill` and `failure` is filled, so callers test `skill` for null and then move
// `failure` out as their answer.
Lookup find_named_skill(const cli_protocol::Request& request, const std::string& name) {
  Lookup lookup;
  lookup.skills =
      skill_catalogue::load_skills(skill_catalogue::skill_roots(request.app_data_dir, request.resource_dir));
  lookup.skill = skill_catalogue::find_skill(lookup.skills, name);
  if (lookup.skill == nullptr) {
    lookup.failure =
        error_result("SKILL_NOT_FOUND", fmt::format("Skill '{}' is not installed or enabled.", name));
  }
  return lookup;
}

Json name_required() {
  return error_result("INVALID_TOOL_ARGUMENTS", "name is required");
}

// The file a Skill-relative path names, opened, when it lies inside the Skill
// folder once every link and ".." is resolved. The open goes beneath the
// folder with links refused, so a link swapped in after the check fails it.
Result<UniqueFd> open_inside(const fs::path& skill_dir, std::string_view relative) {
  CORVI_TRY_STATUS(cli_files::reject_nul(relative));
  while (relative.starts_with("./"))
    relative.remove_prefix(2);
  const fs::path path(relative);
  // Checked after the loop above, since stripping can uncover a root: `.//etc/hosts` becomes
  // `/etc/hosts`. Joined with `root`, an absolute path would replace it altogether.
  if (path.is_absolute()) return fail("the path must be relative to the Skill folder");
  std::error_code error;
  const fs::path root = fs::canonical(skill_dir, error);
  if (error) return fail(error.message());
  // canonical needs the path to exist, so a missing file already ends here with the system's
  // message.
  fs::path resolved = fs::canonical(root / path, error);
  if (error) return fail(error.message());
  // Compared component by component, not as text: with root `/s/foo`, the path `/s/foo-2/a.md`
  // differs at `foo-2` and is refused although the strings share a prefix.
  if (std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end()).first != root.end()) {
    return fail("the path leads outside the Skill folder");
  }
  // O_NONBLOCK keeps the open from hanging when the path names a pipe that has no writer.
  return confined_open::open_inside(root, resolved, {.flags = O_RDONLY | O_NONBLOCK});
}

}  // namespace

Json read_skill(const cli_protocol::Request& request) {
  const std::string* name = cli_protocol::string_arg(request.args, "name");
  if (name == nullptr) return name_required();
  Lookup lookup = find_named_skill(request, *name);
  if (lookup.skill == nullptr) return std::move(lookup.failure);
  const SkillInfo& skill = *lookup.skill;

  Json summary = skill_catalogue::skill_summary(skill);
  // Taken over the whole SKILL.md, not the cut `markdown` below, so the hash also changes for an
  // edit beyond the cut.
  summary["contentHash"] = crypto::sha256_hex(skill.text);
  // The agent is sent on to the runner only when there is a script to run.
  const Json runner =
      skill.execution_type == "script" && !skill.scripts.empty() ? Json("corvi_run_skill") : Json();
  // `runner` is null unless the Skill is of type `script` and lists a script; `primaryScript`
  // needs only the list. A Skill of another type with one script therefore has a primary script
  // but no next tool.
  return Json{
      {"ok", true},
      {"skill", std::move(summary)},
      {"skillDir", cli_files::path_text(skill.dir)},
      {"markdown", cli_protocol::truncate_chars(skill.text, kMarkdownChars)},
      {"execution", Json{{"type", skill.execution_type ? Json(*skill.execution_type) : Json()},
                         {"scripts", skill.scripts},
                         {"runners", skill.runners},
                         {"primaryScript", skill.scripts.empty() ? Json() : Json(skill.scripts.front())},
                         {"preferredRunner", runner}}},
      {"nextRequiredTool", runner},
      {"isTaskCompletion", false},
      {"referencesAvailable", cli_files::exists(skill.dir / "references")},
      {"scriptsAvailable", cli_files::exists(skill.dir / "scripts")},
      {"assetsAvailable", cli_files::exists(skill.dir / "assets")},
      {"referenceFiles", skill_catalogue::skill_reference_files(skill.dir)}};
}

Json read_skill_file(const cli_protocol::Request& request) {
  const std::string* name = cli_protocol::string_arg(request.args, "name");
  if (name == nullptr) return name_required();
  const std::string* path = cli_protocol::string_arg(request.args, "path");
  if (path == nullptr) return error_result("INVALID_TOOL_ARGUMENTS", "path is required");
  Lookup lookup = find_named_skill(request, *name);
  if (lookup.skill == nullptr) return std::move(lookup.failure);
  const SkillInfo& skill = *lookup.skill;

  // The lambda gives CORVI_TRY a place to return to: a failed open ends the lambda, not the
  // request, and the error is then wrapped with the path below.
  Result<std::string> content = [&]() -> Result<std::string> {
    CORVI_TRY(file, open_inside(skill.dir, *path));
    Result<std::string> bytes = cli_files::read_open_file(file.get());
    if (bytes && !text::is_valid_utf8(*bytes)) return fail("the file is not UTF-8 text");
    return bytes;
  }();
  if (!content) {
    return error_result("FILE_NOT_FOUND",
                        fmt::format("Could not read skill file '{}': {}", *path, content.error()));
  }
  std::string cut = cli_protocol::truncate_chars(*content, kFileChars);
  // Both sizes are in bytes, so this asks whether the cut made the text shorter, whatever unit the
  // limit counts in.
  const bool truncated = cut.size() < content->size();
  return Json{{"ok", true},
              {"path", *path},
              {"skill", skill_catalogue::skill_summary(skill)},
              {"content", std::move(cut)},
              {"truncated", truncated}};
}

Json list_skill_files(const cli_protocol::Request& request) {
  const std::string* name = cli_protocol::string_arg(request.args, "name");
  if (name == nullptr) return name_required();
  const std::string* kind_arg = cli_protocol::string_arg(request.args, "kind");
  const std::string kind = kind_arg != nullptr ? *kind_arg : "all";
  Lookup lookup = find_named_skill(request, *name);
  if (lookup.skill == nullptr) return std::move(lookup.failure);
  const SkillInfo& skill = *lookup.skill;

  std::vector<std::string_view> folders = {"scripts", "references", "assets"};
  // Any other `kind` lists all three folders and is still echoed as given in the answer. The view
  // stored here borrows from `kind`, which must outlive the loop.
  if (kind == "scripts" || kind == "references" || kind == "assets") folders = {kind};
  Json files = Json::array();
  for (const std::string_view folder : folders) {
    const fs::path path = skill.dir / folder;
    // A folder the Skill lacks adds nothing, so a Skill with none of them answers an empty array
    // rather than an error.
    if (cli_files::exists(path)) skill_catalogue::collect_files_recursive(skill.dir, path, folder, files);
  }
  return Json{{"ok", true},
              {"kind", kind},
              {"skill", skill_catalogue::skill_summary(skill)},
              {"skillDir", cli_files::path_text(skill.dir)},
              {"files", std::move(files)}};
}

}  // namespace skill_tools
