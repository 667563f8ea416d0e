/*
 * Lists the Skills found in the built-in and the installed folder, and resolves names, ids, files
 * and images within them. A listing walks each folder through a RootPass, which supplies parsed
 * manifests, joins them with the recorded version and enabled flag from the state, and keeps one
 * winner per id. Until then the entries only borrow their manifests, so the passes must outlive
 * them. Results leave either as owned copies or as JSON for the interface, which also carries
 * covers and example images as data URLs. Lookups by id or name work on the owned copies, and
 * paths are resolved canonically before a file is read.
 */
#include "skills/skill_catalogue.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <system_error>
#include <unordered_map>

#include "common/crypto.h"
#include "common/fd_io.h"
#include "common/log.h"
#include "common/text.h"
#include "files/confined_open.h"
#include "files/corvi_files.h"
#include "files/path_safety.h"
#include "skills/manifest_cache.h"
#include "skills/skill_state.h"

namespace skill_catalogue {
namespace fs = std::filesystem;
namespace {

using Dotted = std::vector<std::uint64_t>;

// Every run of ASCII digits as a number; runs too large for 64 bits are left
// out, and a text without digits has no dotted version.
std::optional<Dotted> dotted(const std::optional<std::string>& version) {
  if (!version) return std::nullopt;
  Dotted numbers;
  const std::string& text = *version;
  // `at` moves to the end of each run, so separators and letters merely split numbers:
  // "v1.10.0-rc2" gives {1, 10, 0, 2}.
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] < '0' || text[at] > '9') {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
      ++end;
    std::uint64_t number = 0;
    // from_chars reports a run past 64 bits as an error, which drops that number alone; the runs
    // after it still count.
    if (std::from_chars(text.data() + at, text.data() + end, number).ec == std::errc())
      numbers.push_back(number);
    at = end;
  }
  if (numbers.empty()) return std::nullopt;
  return numbers;
}

// > 0 when `candidate` wins, < 0 when it loses, 0 when this rule cannot tell.
int compare_versions(const std::optional<std::string>& candidate, const std::optional<std::string>& kept) {
  const auto mine = dotted(candidate);
  const auto theirs = dotted(kept);
  // Vectors compare element by element, so "1.10" beats "1.9" because 10 > 9, and "1.2.0" beats
  // "1.2" because a longer vector wins over its own prefix.
  if (mine && theirs) return *mine > *theirs ? 1 : (*mine < *theirs ? -1 : 0);
  // A text with digits beats one without; with no digits on either side the result is 0 and the
  // caller goes on to its next rule.
  return mine ? 1 : (theirs ? -1 : 0);
}

// One Skill of a pass: its parse, which the pass keeps, and what the state
// file says of it.
struct Listed {
  // Borrowed from the RootPass, whose map nodes and list elements stay put while more are added,
  // so moving or sorting Listed values leaves it valid.
  const LocalSkillManifest* manifest;
  // A view of a literal or of the caller's tag, so that text must outlive the entry.
  std::string_view source;
  std::optional<std::string> version;  // the recorded one, else the manifest's
  bool enabled;
};

// Each rule is asked only when the one before gave 0. A tie on everything returns false, so the
// copy met first stays: a "local" copy of equal version replaces a "bundled" one, but not the
// other way round.
bool replaces(const Listed& candidate, const Listed& kept) {
  if (const int order = compare_versions(candidate.version, kept.version)) return order > 0;
  if (const int order =
          compare_versions(candidate.manifest->manifest_version, kept.manifest->manifest_version))
    return order > 0;
  return (candidate.source == "local" && kept.source == "bundled") ||
         (candidate.source == "vadudoze" && kept.source != "vadudoze");
}

// Stable, so Skills with equal names keep the order they came in. The projection returns a
// reference to spare a string copy at each comparison.
void sort_by_name(std::vector<Listed>& skills) {
  std::ranges::stable_sort(skills, {},
                           [](const Listed& skill) -> const std::string& { return skill.manifest->name; });
}

// Closes the directory on every return from list_root; unique_ptr skips the deleter for null, so a
// failed opendir needs no check here.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::string error_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Every Skill folder directly in `root` through `pass`, sorted by name.
Result<std::vector<Listed>> list_root(std::optional<manifest_cache::RootPass>& pass, const fs::path& root,
                                      std::string_view tag, const Json& state) {
  // The names are read as they are: a std::filesystem entry would build and
  // split a path for each.
  const std::unique_ptr<DIR, DirCloser> dir(::opendir(root.c_str()));
  if (!dir)
    return failf("failed to read Skill directory {}: {}", path_safety::display_path(root), error_text(errno));
  // Made only once the folder is open: a pass takes the kept entries out of the store and puts
  // back just those it met, so starting one for a folder that cannot be read would empty the
  // cache.
  pass.emplace(root);
  std::vector<Listed> skills;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // it must be cleared before each call to tell them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return failf("failed to read Skill entry: {}", error_text(errno));
      break;
    }
    // Hidden names, "." and ".." among them, are no Skills.
    const std::string_view name(entry->d_name);
    if (name.starts_with('.')) continue;
    // The outer optional is empty when there is no SKILL.md to look at, such as for a stray file,
    // and that is passed over silently; the inner Result carries a parse failure, which is logged.
    std::optional<Result<const LocalSkillManifest*>> found = pass->manifest(name);
    if (!found) continue;
    if (!*found) {
      // One broken Skill must not hide the others.
      logging::linef("Corvi: skipping Skill {}: {}", path_safety::display_path(root / name), found->error());
      continue;
    }
    // The three stars go through the optional, the Result and the pointer to the manifest the pass
    // holds.
    const LocalSkillManifest& manifest = ***found;
    std::optional<std::string> recorded = skill_state::skill_version(state, manifest.id);
    // Under the "vadudoze" tag, a Skill without a recorded version counts as "local"; any other
    // tag applies to the whole folder. This must be settled before `recorded` is moved from below.
    const std::string_view source = tag != "vadudoze" ? tag : (recorded ? "vadudoze" : "local");
    skills.push_back(Listed{.manifest = &manifest,
                            .source = source,
                            .version = recorded ? std::move(recorded) : manifest.version,
                            .enabled = skill_state::skill_enabled(state, manifest.id)});
  }
  sort_by_name(skills);
  return skills;
}

// One per id, in the place of its first copy: the higher version, then the
// higher manifest version, then an installed copy over a built-in one and a
// VadudOze install over a local copy.
std::vector<Listed> dedupe(std::vector<Listed> skills) {
  std::vector<Listed> kept;
  kept.reserve(skills.size());
  // The keys view ids inside the passes' manifests, not inside `kept`, so they stay valid when an
  // entry of `kept` is overwritten by a better copy.
  std::unordered_map<std::string_view, std::size_t> places;  // by id, its place in `kept`
  for (Listed& skill : skills) {
    const auto [place, added] = places.try_emplace(skill.manifest->id, kept.size());
    if (added) {
      kept.push_back(std::move(skill));
    } else if (replaces(skill, kept[place->second])) {
      kept[place->second] = std::move(skill);
    }
  }
  return kept;
}

// Both folders listed and deduplicated. The manifests are the passes': they
// live as long as the Pass does.
struct Pass {
  // Empty until list_root has opened the folder.
  std::optional<manifest_cache::RootPass> builtin;
  std::optional<manifest_cache::RootPass> installed;
  std::vector<Listed> skills;
};

// Fills a Pass owned by the caller, because the entries point into its two RootPass members, which
// can be neither copied nor moved.
Status list_both(Pass& pass, const SkillRoots& roots, const Json& state) {
  CORVI_TRY(skills, list_root(pass.builtin, roots.builtin, "bundled", state));
  std::error_code error;
  // A missing installed folder is no error and leaves the built-in Skills alone, while a built-in
  // folder that cannot be opened fails the listing above.
  if (fs::exists(fs::status(roots.installed, error))) {
    CORVI_TRY(installed, list_root(pass.installed, roots.installed, "vadudoze", state));
    std::ranges::move(installed, std::back_inserter(skills));
  }
  // Built-in Skills come first, so an installed copy that wins takes the built-in one's place and
  // the joined list is not sorted by name as a whole.
  pass.skills = dedupe(std::move(skills));
  return {};
}

// The manifest as callers outside a pass keep it, tagged.
LocalSkillManifest owned(const Listed& skill) {
  // Copied before tagging, so the cached manifest keeps what SKILL.md said and a changed state
  // shows on the next pass without a new parse.
  LocalSkillManifest manifest = *skill.manifest;
  manifest.source = skill.source;
  manifest.version = skill.version;
  manifest.enabled = skill.enabled;
  return manifest;
}

std::vector<LocalSkillManifest> owned(const std::vector<Listed>& skills) {
  std::vector<LocalSkillManifest> manifests;
  manifests.reserve(skills.size());
  for (const Listed& skill : skills)
    manifests.push_back(owned(skill));
  return manifests;
}

// `name` only supplies the MIME type; nothing is opened under it.
std::string data_url(const fs::path& name, std::string_view bytes) {
  return fmt::format("data:{};base64,{}", path_safety::mime_type_for_path(name), crypto::base64(bytes));
}

// The bytes of `file` (canonical, inside the canonical `dir`), opened beneath
// the folder so that no link met on the way is followed.
std::optional<std::string> read_inside(const fs::path& dir, const fs::path& file) {
  auto fd = confined_open::open_inside(dir, file);
  if (!fd) return std::nullopt;
  auto bytes = fd_io::read_all(fd->get());
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Follows links, and gives false for a missing path or a failed status query instead of throwing.
bool is_regular(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::status(path, error));
}

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The object the interface receives for one Skill, made of the Skill's own
// texts.
Json local_skill_manifest_json(const Listed& skill, manifest_cache::CoverPass& covers,
                               const manifest_cache::CoverPass::Look& look) {
  const LocalSkillManifest& manifest = *skill.manifest;
  Json cover(nullptr);
  // A cover cached in the Skill folder takes precedence over the one the manifest declares; with
  // neither readable, "previewCover" stays null.
  if (auto cached = covers.cover(manifest.dir, look)) {
    cover = std::move(*cached);
  } else if (manifest.cover) {
    if (auto declared = skill_asset_data_url(manifest.dir, *manifest.cover)) cover = std::move(*declared);
  }
  Json examples = Json::array();
  for (const std::string& example : manifest.preview_examples) {
    auto url = skill_asset_data_url(manifest.dir, example);
    // An example that cannot be loaded is left out of the array, so its length may be less than
    // the manifest's.
    if (!url) continue;
    examples.push_back(
        Json{{"path", example},
             {"dataUrl", std::move(*url)},
             {"mimeType", path_safety::mime_type_for_path(example)},
             {"animated", text::ascii_lower(fs::path(example).extension().string()) == ".gif"}});
  }
  // The members go straight to the end of the object: its keys are distinct,
  // and adding each by key would first look for it among those before.
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  // Matches the 22 additions below. Nothing checks for a repeated key here, so a new member needs
  // a name not yet in the list.
  members.reserve(22);
  const auto add = [&](const char* key, Json value) { members.emplace_back(key, std::move(value)); };
  add("id", manifest.id);
  add("name", manifest.name);
  add("displayName", manifest.display_name);
  add("description", manifest.description);
  add("summary", manifest.summary);
  add("category", manifest.category);
  add("domains", manifest.domains);
  add("useWhen", manifest.use_when);
  add("requiredTools", manifest.required_tools);
  add("executionType", optional_text(manifest.execution_type));
  add("manifestVersion", optional_text(manifest.manifest_version));
  add("toolGroups", manifest.tool_groups);
  add("assets", manifest.assets);
  add("activationSummary", optional_text(manifest.activation_summary));
  add("toolCount", manifest.tool_count);
  add("preview", optional_text(manifest.cover));
  add("previewCover", std::move(cover));
  add("previewExamples", std::move(examples));
  add("path", manifest.skill_md_path);
  // Enabled, source and version come from the pass's entry rather than the manifest, which is
  // shared with the cache and not tagged.
  add("enabled", skill.enabled);
  add("source", skill.source);
  add("version", optional_text(skill.version));
  return out;
}

}  // namespace

manifest_cache::CoverPass::Found look_for_cover(const fs::path& dir) {
  std::error_code error;
  // Most Skills have none: that is told without resolving the folder.
  const bool any = std::ranges::any_of(std::array{"png", "jpg", "gif", "webp"}, [&](const char* extension) {
    return fs::is_regular_file(
        fs::symlink_status(dir / fmt::format(".corvi-vadudoze-cover.{}", extension), error));
  });
  // The default answer may be kept: a cover added later changes the folder's times, which makes
  // the next pass look again.
  if (!any) return {};
  const fs::path canonical = fs::canonical(dir, error);
  if (error) return {.keep = false};
  manifest_cache::CoverPass::Found found;
  for (const char* extension : {"png", "jpg", "gif", "webp"}) {
    fs::path file = canonical / fmt::format(".corvi-vadudoze-cover.{}", extension);
    // Taken before the read, so a write in between leaves a signature that no longer matches on
    // the next pass. Not following links also rules out a link in the cover's place.
    const auto status = manifest_cache::signature(file, false);
    if (!status || status->type != S_IFREG) continue;
    if (auto bytes = read_inside(canonical, file)) {
      std::string url = data_url(file, *bytes);
      found.cover = {.file = std::move(file), .signature = *status, .data_url = std::move(url)};
      // The first readable extension wins. If the .png was unreadable and the .jpg is used, `keep`
      // is still false, so the next listing tries the .png again.
      return found;
    }
    // Unreadable now, perhaps readable on the next pass with every time unchanged.
    found.keep = false;
  }
  return found;
}

Result<SkillRoots> skill_roots(const framework::AppHandle& app) {
  // One check of the system tree gives both roots.
  CORVI_TRY(paths, corvi_files::initialize_storage(app, std::nullopt));
  return SkillRoots{paths.builtin / "skills", std::move(paths.skills)};
}

// Lists one folder sorted by name, without removing duplicate ids. The copies are made while
// `pass` is still alive.
Result<std::vector<LocalSkillManifest>> load_local_skill_manifests_from_root(const fs::path& root,
                                                                             std::string_view tag,
                                                                             const Json& state) {
  std::optional<manifest_cache::RootPass> pass;
  CORVI_TRY(skills, list_root(pass, root, tag, state));
  return owned(skills);
}

// Includes disabled Skills, in the order dedupe left them rather than by name.
Result<std::vector<LocalSkillManifest>> catalogue(const SkillRoots& roots, const Json& state) {
  Pass pass;
  CORVI_TRY_STATUS(list_both(pass, roots, state));
  return owned(pass.skills);
}

Result<Json> list_local_skills(const SkillRoots& roots, const Json& state) {
  Pass pass;
  CORVI_TRY_STATUS(list_both(pass, roots, state));
  sort_by_name(pass.skills);
  Json skills = Json::array();
  skills.get_ref<Json::array_t&>().reserve(pass.skills.size());
  // One pass serves the whole listing: on ending it replaces the kept covers with those it met, so
  // one pass per Skill would leave only the last Skill's cover.
  manifest_cache::CoverPass covers;
  const manifest_cache::CoverPass::Look look = look_for_cover;
  for (const Listed& skill : pass.skills)
    skills.push_back(local_skill_manifest_json(skill, covers, look));
  return Json{{"skillRoot", path_safety::display_path(roots.installed)},
              {"bundledSkillRoot", path_safety::display_path(roots.builtin)},
              {"skills", std::move(skills)}};
}

Result<std::vector<LocalSkillManifest>> enabled_local_skills(const SkillRoots& roots, const Json& state) {
  Pass pass;
  CORVI_TRY_STATUS(list_both(pass, roots, state));
  // The flag is looked up by id, so both copies of a Skill share it and disabling the winner does
  // not bring the other copy back.
  std::erase_if(pass.skills, [](const Listed& skill) { return !skill.enabled; });
  sort_by_name(pass.skills);
  return owned(pass.skills);
}

Result<std::vector<LocalSkillManifest>> enabled_local_skills(const framework::AppHandle& app) {
  CORVI_TRY(roots, skill_roots(app));
  CORVI_TRY(state_path, skill_state::skill_state_path(app));
  return enabled_local_skills(roots, skill_state::load_skill_enabled_state(state_path));
}

// Returns a pointer into `manifests`, valid while that vector is unchanged. The list order decides
// first: an earlier Skill whose display name matches is returned before a later one whose id does.
const LocalSkillManifest* find_local_skill(const std::vector<LocalSkillManifest>& manifests,
                                           std::string_view name) {
  const std::string wanted = text::ascii_lower(text::trim(name));
  // Without this, a blank request would match a manifest whose display name is empty.
  if (wanted.empty()) return nullptr;
  for (const LocalSkillManifest& manifest : manifests) {
    for (const std::string* candidate : {&manifest.name, &manifest.id, &manifest.display_name}) {
      if (text::ascii_lower(*candidate) == wanted) return &manifest;
    }
  }
  return nullptr;
}

Result<fs::path> local_skill_dir_in_roots(const std::vector<LocalSkillManifest>& manifests,
                                          const std::string& skill_id, const fs::path& builtin,
                                          const fs::path& installed) {
  // Unlike find_local_skill, this takes the id exactly, with case and spaces.
  const auto found = std::ranges::find(manifests, skill_id, &LocalSkillManifest::id);
  if (found == manifests.end()) return failf("Skill {} was not found.", skill_id);
  // The source picks the root the folder must lie in, so the manifests have to carry the tags that
  // a listing gave them.
  const bool is_installed = found->source == "local" || found->source == "vadudoze";
  return path_safety::canonical_descendant(is_installed ? installed : builtin, found->dir, "Skill folder");
}

Result<fs::path> resolve_local_skill_dir(const SkillRoots& roots, const Json& state,
                                         const std::string& skill_id) {
  // Resolves to the folder of the copy that won the deduplication, whether or not the Skill is
  // enabled.
  CORVI_TRY(manifests, catalogue(roots, state));
  return local_skill_dir_in_roots(manifests, skill_id, roots.builtin, roots.installed);
}

Result<std::pair<fs::path, std::string>> resolve_local_skill_file_path(const LocalSkillManifest& manifest,
                                                                       std::string_view relative) {
  std::string_view path = text::trim(relative);
  // Repeated prefixes go too, so "././scripts/run.py" becomes "scripts/run.py"; otherwise the
  // first component would be "." and fail the folder check below.
  while (path.starts_with("./"))
    path.remove_prefix(2);
  if (path.empty()) return fail("missing Skill file path");
  const fs::path given(path);
  if (given.has_root_path() ||
      std::ranges::any_of(given, [](const fs::path& part) { return part == ".."; })) {
    return fail("Skill file path must be relative and stay inside the Skill package");
  }
  const fs::path first = *given.begin();
  if (first != "references" && first != "scripts" && first != "assets")
    return fail("Skill file path must be under references/, scripts/, or assets/");
  std::error_code error;
  const fs::path root = fs::canonical(manifest.dir, error);
  if (error) return failf("failed to resolve Skill root: {}", error.message());
  // The text checks above cannot see links. Resolving both sides lets the comparison below refuse
  // a link under assets/ that leads out of the package, while one to another place inside it
  // passes.
  const fs::path file = fs::canonical(manifest.dir / given, error);
  if (error) return failf("failed to resolve Skill file {}: {}", path, error.message());
  if (!path_safety::path_starts_with(file, root)) return fail("Skill file path escaped the Skill package");
  // A bare "scripts" or a subfolder passes the checks so far and is refused here.
  if (!is_regular(file)) return failf("Skill file '{}' is not a file", path);
  // The second value is the path as asked for, without leading "./" and with backslashes turned
  // into slashes; the first is the canonical file.
  std::string shown(path);
  std::ranges::replace(shown, '\\', '/');
  return std::pair{file, std::move(shown)};
}

// Judges the text alone and never touches the disk, so the file may be missing or be a link;
// skill_asset_data_url checks that afterwards.
bool is_safe_relative_asset_path(std::string_view path) {
  const std::string_view trimmed = text::trim(path);
  if (trimmed.empty()) return false;
  const fs::path given(trimmed);
  if (given.has_root_path()) return false;
  bool first = true;
  for (const fs::path& part : given) {
    // A "." is refused only in front: "./cover.png" fails while "images/./cover.png" passes. A
    // ".." fails anywhere.
    if (part == ".." || (first && part == ".")) return false;
    first = false;
  }
  const std::string extension = text::ascii_lower(given.extension().string());
  return extension == ".png" || extension == ".jpg" || extension == ".jpeg" || extension == ".gif" ||
         extension == ".webp" || extension == ".svg";
}

// Every failure gives the same empty result without a reason, and callers simply leave the image
// out.
std::optional<std::string> skill_asset_data_url(const fs::path& dir, std::string_view path) {
  if (!is_safe_relative_asset_path(path)) return std::nullopt;
  const fs::path relative(text::trim(path));
  auto file = path_safety::canonical_descendant(dir, dir / relative, "Skill image");
  if (!file || !is_regular(*file)) return std::nullopt;
  std::error_code error;
  // read_inside needs the folder in canonical form as well, since *file is already resolved.
  const fs::path root = fs::canonical(dir, error);
  if (error) return std::nullopt;
  auto bytes = read_inside(root, *file);
  if (!bytes) return std::nullopt;
  // The MIME type follows the name asked for, not the resolved file, so a link "cover.png" to a
  // file of another name is still typed by ".png".
  return data_url(relative, *bytes);
}

}  // namespace skill_catalogue
