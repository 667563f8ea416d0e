/*
 * Finds Skill folders, turns their SKILL.md texts into records and lists the files that lie beside
 * them. skill_roots settles which folders to scan, load_skills hands the texts found there to
 * parse_skill, and find_skill and skill_summary work on the resulting records. Order carries
 * meaning throughout: the order of the roots becomes the order of the records, and a lookup takes
 * the first match. The file listings start from a Skill folder instead, through walk for plain
 * names or FileCollector for detailed entries. Folders and files that cannot be read are passed
 * over without an error.
 */
#include "core_tools_cli/skill_catalogue.h"

#include <algorithm>
#include <span>
#include <system_error>
#include <utility>

#include "common/skill_manifest.h"
#include "common/text.h"
#include "core_tools_cli/cli_files.h"
#include "core_tools_cli/cli_protocol.h"
#include "platform/platform.h"

namespace skill_catalogue {
namespace fs = std::filesystem;
namespace {

using skill_manifest::Lines;
using skill_manifest::split_lines;

// The components of a path as a reader means them: repeated and trailing
// separators and inner "." make no difference.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const fs::path& part : path) {
    // A trailing separator yields an empty last part. A leading "." is kept, so "./a" and "a"
    // compare as different while "a//b/./" and "a/b" compare as equal.
    if (part.empty() || (part == "." && !out.empty())) continue;
    out.push_back(part);
  }
  return out;
}

// The folder that holds `path`; nothing for an empty path or a root.
std::optional<fs::path> parent_of(fs::path path) {
  // "a/b/" has no filename and its parent_path is "a/b", so trailing separators must go first or
  // the folder would come back as its own parent.
  while (!path.has_filename() && path.has_relative_path())
    path = path.parent_path();
  if (!path.has_relative_path()) return std::nullopt;
  // A single relative name gives an empty path, not nullopt; joining a name to it then means the
  // working folder.
  return path.parent_path();
}

// ------------------------------------------------------------ SKILL.md text

// What follows the key of a line that has it, trimmed.
std::string_view after_colon(std::string_view line) {
  // The first colon ends the key, so "name: a:b" gives "a:b".
  return text::trim(line.substr(line.find(':') + 1));
}

// The text between the first two "---", or after the only one.
std::string_view frontmatter(std::string_view text) {
  const std::size_t first = text.find("---");
  if (first == std::string_view::npos) return {};
  const std::string_view rest = text.substr(first + 3);
  // With no second "---", find gives npos and substr takes everything that is left.
  return rest.substr(0, rest.find("---"));
}

// The body of the first "```corvi" fence, whose line must end right after it;
// a Skill without one is no Skill here.
std::optional<std::string_view> metadata_block(std::string_view text) {
  const std::optional<std::string_view> block = skill_manifest::find_metadata_block(text);
  // The block must open with the line feed that ends the fence line; substr(1) then drops it so
  // that the first line is real metadata.
  if (!block || !block->starts_with('\n')) return std::nullopt;
  return block->substr(1);
}

// The first line holding the key decides; an empty value is no value.
std::optional<std::string> field_value(std::span<const std::string_view> lines, std::string_view key) {
  for (const std::string_view line : lines) {
    if (!skill_manifest::matches_key(line, key)) continue;
    const std::string_view value = after_colon(line);
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

// Removes every leading and trailing character found in `chars`, not a matching pair. Text made up
// of such characters alone must return early, as there is no first position to count from.
std::string_view strip_chars(std::string_view text, std::string_view chars) {
  const std::size_t begin = text.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(chars) - begin + 1);
}

// "key: [a, "b"]" inline, or "key:" followed by "- item" lines.
std::vector<std::string> field_list(std::span<const std::string_view> lines, std::string_view key) {
  std::vector<std::string> items;
  const auto first = std::ranges::find_if(
      lines, [&](std::string_view line) { return skill_manifest::matches_key(line, key); });
  if (first == lines.end()) return items;
  if (const std::string_view value = after_colon(*first); value.starts_with('[')) {
    // For [a, "b"] the brackets go first, leaving a, "b"; the split gives a and "b", and the
    // second loses its quotes. Quotes are stripped after the split, so a comma separates items
    // even inside them.
    std::string_view rest = strip_chars(value, "[]");
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view piece = strip_chars(text::trim(rest.substr(0, comma)), "\"");
      if (!piece.empty()) items.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return items;
  }
  // Without a "[" any text after the colon is ignored and the items come from the lines below the
  // key. Blank lines are skipped, and the first other line without a dash ends the list.
  bool in_list = false;
  for (const std::string_view line : lines) {
    if (skill_manifest::matches_key(line, key)) {
      in_list = true;
      continue;
    }
    if (!in_list) continue;
    const std::string_view item = text::trim(line);
    if (item.empty()) continue;
    if (!item.starts_with('-')) break;
    // All leading dashes are dropped. For an item of dashes alone find_first_not_of gives npos,
    // and the min turns that into the item's length, since substr throws on a start beyond the
    // end.
    items.emplace_back(text::trim(item.substr(std::min(item.find_first_not_of('-'), item.size()))));
  }
  return items;
}

// "activationSummary: |" takes the indented lines after it, joined by spaces;
// otherwise the plain field.
std::optional<std::string> activation_summary(const Lines& metadata) {
  const auto marker = std::ranges::find_if(metadata, [](std::string_view line) {
    return line.find("activationSummary: |") != std::string_view::npos;
  });
  // Once the marker is found the plain field is not consulted, so a block with no text gives no
  // summary.
  if (marker == metadata.end()) return field_value(metadata, "activationSummary");
  std::string joined;
  for (auto line = marker + 1; line != metadata.end(); ++line) {
    const std::string_view piece = text::trim(*line);
    // Two leading spaces keep a line in the block, and a blank line does not end it. "  Use it", "
    // daily", "version: 1" gives "Use it daily".
    if (!line->starts_with("  ") && !piece.empty()) break;
    if (line != marker + 1) joined.push_back(' ');
    joined.append(piece);
  }
  const std::string_view value = text::trim(joined);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

// ------------------------------------------------------------ listings

std::string name_text(const fs::path& path) {
  return cli_files::path_text(path.filename());
}

// True when `path` is `folder` or lies below it, compared by components.
bool within(const fs::path& path, const fs::path& folder) {
  // Comparing components keeps "/s/ab" out of "/s/a", which a text prefix would let in. Nothing is
  // resolved here, so callers that may meet links or ".." must pass canonical paths.
  return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first == folder.end();
}

// Appends the files below `folder` as paths relative to `base`, leaving out names that start with
// a dot. With `readme_only`, files not named README.md are left out at any depth.
void walk(const fs::path& base, const fs::path& folder, bool readme_only, std::vector<std::string>& out) {
  std::error_code error;
  // A linked folder is not entered, whether it is the starting folder or one further down, so
  // links cannot make the recursion loop. fs::status below does follow links, so a link to a
  // regular file is listed.
  if (fs::is_symlink(fs::symlink_status(folder, error))) return;
  // A missing or unreadable folder sets `error` and ends the loop at once; a failure midway keeps
  // what was already gathered.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    const std::string name = name_text(path);
    if (name.starts_with('.')) continue;
    std::error_code status_error;
    const fs::file_status status = fs::status(path, status_error);
    if (fs::is_directory(status)) {
      walk(base, path, readme_only, out);
    } else if (fs::is_regular_file(status)) {
      if (readme_only && path.filename() != "README.md") continue;
      const fs::path relative = path.lexically_relative(base);
      if (relative.empty() || *relative.begin() == "..") continue;
      std::string text = cli_files::path_text(relative);
      std::ranges::replace(text, '\\', '/');
      out.push_back(std::move(text));
    }
  }
}

// The depth-first file listing of one Skill sub-folder. Links are followed
// only to places inside the Skill folder, and a folder already open further up
// is not entered again, which cuts every cycle.
class FileCollector {
 public:
  // `skill_dir` must already be canonical, because it is compared with canonical paths. `kind` and
  // `out` are not copied and must outlive the collector.
  FileCollector(fs::path skill_dir, std::string_view kind, Json& out)
      : skill_dir_(std::move(skill_dir)), kind_(kind), out_(out) {}

  void collect(const fs::path& folder, const std::string& relative) {
    std::error_code error;
    const fs::path resolved = fs::canonical(folder, error);
    // open_ holds the resolved folders from the start down to the current one. A link back to any
    // of them stops here, while two links side by side to the same folder are both listed.
    if (error || !within(resolved, skill_dir_) || std::ranges::find(open_, resolved) != open_.end()) return;
    open_.push_back(resolved);
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      const fs::path& path = it->path();
      // The entry is built from the names walked through, so a linked folder appears under the
      // link's name, not its target's.
      const std::string entry = relative + "/" + name_text(path);
      std::error_code status_error;
      if (fs::is_symlink(fs::symlink_status(path, status_error))) {
        const fs::path target = fs::canonical(path, status_error);
        if (!status_error && !within(target, skill_dir_)) continue;
      }
      if (fs::is_directory(fs::status(path, status_error))) {
        collect(path, entry);
        continue;
      }
      const std::uintmax_t size = fs::file_size(path, status_error);
      // A file whose size cannot be read is still listed, with size 0.
      out_.push_back(Json{{"path", entry},
                          {"absolutePath", cli_files::path_text(path)},
                          {"kind", kind_},
                          {"size", status_error ? std::uintmax_t{0} : size}});
    }
    // Pairs with the push_back above; a return between the two would leave this folder marked as
    // open and hide it from later siblings.
    open_.pop_back();
  }

 private:
  const fs::path skill_dir_;
  const std::string_view kind_;
  Json& out_;
  std::vector<fs::path> open_;
};

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::vector<SkillRoot> skill_roots(const fs::path& app_data_dir, const fs::path& resource_dir) {
  std::vector<SkillRoot> roots;
  // The home folders join in when the request uses the default data folder, so a caller that names
  // another one does not see the user's own Skills. The comparison is by text; links are not
  // resolved.
  if (components(app_data_dir) == components(cli_protocol::default_app_data_dir())) {
    if (auto home = platform::home_dir()) {
      const fs::path files = *home / ".corvi-files";
      for (auto [folder, source] :
           {std::pair{files / "skills", "installed"}, {files / "builtin" / "skills", "bundled"}}) {
        if (cli_files::is_directory(folder)) roots.push_back({std::move(folder), source});
      }
    }
  }
  // For "/opt/app/resources" this tries "/opt/app/resources/CorviSkills" and, if that is absent,
  // "/opt/app/CorviSkills"; the two are not both added.
  if (fs::path beside = resource_dir / "CorviSkills"; cli_files::exists(beside)) {
    roots.push_back({std::move(beside), "bundled"});
  } else if (const auto parent = parent_of(resource_dir);
             parent && cli_files::exists(*parent / "CorviSkills")) {
    roots.push_back({*parent / "CorviSkills", "bundled"});
  }
  if (fs::path app_data = app_data_dir / "CorviSkills"; cli_files::exists(app_data)) {
    roots.push_back({std::move(app_data), "installed"});
  }
  return roots;
}

// Looks at the direct children of each root and does not search deeper. Skills of the same name
// are all kept; within one root they come in the order the file system gives.
std::vector<SkillInfo> load_skills(const std::vector<SkillRoot>& roots) {
  std::vector<SkillInfo> skills;
  for (const SkillRoot& root : roots) {
    std::error_code error;
    for (fs::directory_iterator it(root.path, error), end; !error && it != end; it.increment(error)) {
      const fs::path& dir = it->path();
      const fs::path file = dir / "SKILL.md";
      if (!cli_files::exists(file)) continue;
      Result<std::string> text = cli_files::read_file(file);
      if (!text || !text::is_valid_utf8(*text)) continue;
      std::optional<SkillInfo> skill = parse_skill(std::move(*text), name_text(dir));
      if (!skill) continue;
      // parse_skill sees just the text and the folder's name, so the location and the source are
      // filled in here.
      skill->dir = dir;
      skill->source = root.source;
      skills.push_back(std::move(*skill));
    }
  }
  return skills;
}

// Gives nothing when the text has no metadata block; a missing field falls back to a default or
// stays empty instead.
std::optional<SkillInfo> parse_skill(std::string text, std::string_view folder_name) {
  const std::optional<std::string_view> block = metadata_block(text);
  if (!block) return std::nullopt;
  const Lines front = split_lines(frontmatter(text));
  const Lines metadata = split_lines(*block);

  SkillInfo skill;
  skill.activation_summary = activation_summary(metadata);
  // The execution section starts at the "execution:" line; its type must be
  // on the very next line.
  const auto execution = std::ranges::find_if(
      metadata, [](std::string_view line) { return skill_manifest::matches_key(line, "execution"); });
  // The second test keeps the look at the next line inside the list when "execution:" is the last
  // line.
  if (execution != metadata.end() && execution + 1 != metadata.end() &&
      skill_manifest::matches_key(*(execution + 1), "type")) {
    skill.execution_type = std::string(after_colon(*(execution + 1)));
  }
  // Runs from the "execution:" line to the end of the block. Without that line it is empty, so
  // scripts and runners stay empty even if their keys stand elsewhere.
  const std::span<const std::string_view> section(execution, metadata.end());

  // The name must be settled first, since the display name falls back to it and the id copies it.
  skill.name = field_value(front, "name").value_or(std::string(folder_name));
  skill.description = field_value(front, "description").value_or("");
  skill.display_name = field_value(metadata, "displayName").value_or(skill.name);
  skill.summary = field_value(metadata, "summary").value_or("");
  skill.category = field_value(metadata, "category").value_or("local");
  skill.version = field_value(front, "version");
  skill.scripts = field_list(section, "scripts");
  skill.runners = field_list(section, "runners");
  skill.domains = field_list(metadata, "domains");
  skill.use_when = field_list(metadata, "useWhen");
  skill.tool_groups = field_list(metadata, "toolGroups");
  skill.id = skill.name;
  // The lines and the block are views into `text`, so it may be moved away only after the last
  // field has been read.
  skill.text = std::move(text);
  return skill;
}

// Letter case is ignored. Skills are the outer loop, so an earlier Skill's display name wins over
// a later Skill's name. The pointer refers into `skills` and lasts only while that vector is
// unchanged.
const SkillInfo* find_skill(const std::vector<SkillInfo>& skills, std::string_view query) {
  const std::string wanted = text::lower(query);
  for (const SkillInfo& skill : skills) {
    for (const std::string* candidate : {&skill.name, &skill.id, &skill.display_name}) {
      if (text::lower(*candidate) == wanted) return &skill;
    }
  }
  return nullptr;
}

// The folder and the full text are left out. Absent optional fields become null, so the keys are
// the same for every Skill.
Json skill_summary(const SkillInfo& skill) {
  return Json{{"id", skill.id},
              {"name", skill.name},
              {"displayName", skill.display_name},
              {"description", skill.description},
              {"summary", skill.summary},
              {"category", skill.category},
              {"domains", skill.domains},
              {"useWhen", skill.use_when},
              {"toolGroups", skill.tool_groups},
              {"activationSummary", optional_text(skill.activation_summary)},
              {"executionType", optional_text(skill.execution_type)},
              {"execution", Json{{"type", optional_text(skill.execution_type)},
                                 {"scripts", skill.scripts},
                                 {"runners", skill.runners}}},
              {"version", optional_text(skill.version)},
              {"source", skill.source}};
}

std::vector<std::string> skill_reference_files(const fs::path& skill_dir) {
  constexpr std::size_t kMaxFiles = 50;
  std::vector<std::string> files;
  walk(skill_dir, skill_dir / "references", false, files);
  walk(skill_dir, skill_dir / "assets", true, files);
  // Sorting before the cut makes the 50 kept files independent of directory order. "assets/" sorts
  // before "references/", so with 10 READMEs and 60 references, all 10 and the first 40 references
  // remain.
  std::ranges::sort(files);
  if (files.size() > kMaxFiles) files.resize(kMaxFiles);
  return files;
}

void collect_files_recursive(const fs::path& skill_dir, const fs::path& folder, std::string_view kind,
                             Json& out) {
  std::error_code error;
  // Resolving the Skill folder lets the containment test hold when the folder is itself reached
  // through a link. If that fails, `out` is left as it was.
  fs::path inside = fs::canonical(skill_dir, error);
  if (error) return;
  // The entries start with the folder's own name, so a file run.sh in "scripts" is listed as
  // "scripts/run.sh".
  FileCollector(std::move(inside), kind, out).collect(folder, name_text(folder));
}

}  // namespace skill_catalogue
