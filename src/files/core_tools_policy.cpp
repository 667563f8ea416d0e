/*
 * Decides which paths may be read or written and opens the admitted ones. PathPolicy holds
 * canonical read and write roots; resolve turns a requested text into a canonical path inside one
 * of them, and open and make_folders expect that result and act beneath the root's descriptor with
 * links refused. The free functions apply the same normalizing to other questions: whether a
 * folder is too broad, where a copy may go, and which folders thumbnails are read from.
 */
#include "files/core_tools_policy.h"

#include <algorithm>

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/text.h"
#include "files/linked_paths.h"
#include "files/path_safety.h"

namespace fs = std::filesystem;

namespace core_tools_policy {

namespace {

PolicyError invalid(std::string message) {
  return PolicyError{std::string(kInvalidPath), std::move(message)};
}

std::unexpected<PolicyError> refuse(PolicyError error) {
  return std::unexpected(std::move(error));
}

// Roots that do not exist or are no folders are dropped without an error, so one created later is
// admitted only by a new policy. Sorting brings equal paths together for unique, and puts an outer
// root before one nested in it, which beneath relies on for its choice.
std::vector<fs::path> canonical_folders(const std::vector<fs::path>& roots) {
  std::vector<fs::path> folders;
  for (const fs::path& root : roots) {
    std::error_code error;
    fs::path canonical = fs::canonical(root, error);
    if (!error && fs::is_directory(canonical, error)) folders.push_back(std::move(canonical));
  }
  std::ranges::sort(folders);
  const auto duplicates = std::ranges::unique(folders);
  folders.erase(duplicates.begin(), duplicates.end());
  return folders;
}

bool inside_any(const fs::path& path, const std::vector<fs::path>& roots) {
  return std::ranges::any_of(roots,
                             [&](const fs::path& root) { return path_safety::path_starts_with(path, root); });
}

// Lexical form, then the canonical one when the folder exists.
fs::path normalized_folder(const fs::path& folder) {
  fs::path lexical = lexically_normalize(folder);
  std::error_code error;
  fs::path canonical = fs::canonical(lexical, error);
  return error ? lexical : canonical;
}

}  // namespace

PolicyError PolicyError::outside(const fs::path& path, Access access) {
  return PolicyError{
      std::string(kPathOutsideAllowedRoots),
      fmt::format("{} is outside the folders Corvi may {}. Use the Corvi workspace folder, installed Skills, "
                  "attachments, or the current After Effects project folder.",
                  display_path(path), access == Access::Read ? "read" : "write")};
}

PathPolicy::PathPolicy(std::vector<fs::path> read_roots, std::vector<fs::path> write_roots,
                       fs::path workspace)
    : read_roots_(std::move(read_roots)),
      write_roots_(std::move(write_roots)),
      workspace_(std::move(workspace)) {}

PolicyResult<PathPolicy> PathPolicy::create(const std::vector<fs::path>& read_roots,
                                            const std::vector<fs::path>& write_roots,
                                            const fs::path& workspace) {
  std::vector<fs::path> reads = canonical_folders(read_roots);
  std::vector<fs::path> writes = canonical_folders(write_roots);
  std::error_code error;
  fs::path canonical_workspace = fs::canonical(workspace, error);
  if (error)
    return refuse(invalid(fmt::format("Corvi workspace folder is unavailable: {}", error.message())));
  // Checked against the read roots only, so a workspace may be readable without being writable.
  if (!inside_any(canonical_workspace, reads)) {
    return refuse(invalid("Corvi workspace folder is not inside an allowed root."));
  }
  return PathPolicy(std::move(reads), std::move(writes), std::move(canonical_workspace));
}

// The workdir is resolved as a read even for a write, since it only serves as the base; the final
// path is still checked for the access asked. It must exist as a folder, because resolve_from also
// accepts missing paths.
PolicyResult<fs::path> PathPolicy::resolve(std::string_view requested,
                                           std::optional<std::string_view> workdir, Access access) const {
  if (!workdir || text::trim(*workdir).empty()) return resolve_from(workspace_, requested, access);
  auto base = resolve_from(workspace_, *workdir, Access::Read);
  if (!base) return base;
  std::error_code error;
  if (!fs::is_directory(*base, error)) {
    return refuse(invalid(fmt::format("workdir {} is not a directory.", display_path(*base))));
  }
  return resolve_from(*base, requested, access);
}

// The root check comes last, on the path with its links resolved, so a link inside a root that
// points elsewhere is judged by its target. An absolute request ignores base. With base /w, "../x"
// becomes /x and needs a root that covers it.
PolicyResult<fs::path> PathPolicy::resolve_from(const fs::path& base, std::string_view requested,
                                                Access access) const {
  const std::string_view trimmed = text::trim(requested);
  if (trimmed.empty()) return refuse(invalid("path is empty."));
  const fs::path asked(trimmed);
  if (!path_safety::reject_nul(asked)) return refuse(invalid("path contains a NUL byte."));
  const fs::path normalized = lexically_normalize(asked.is_absolute() ? asked : base / asked);
  auto canonical = canonicalize_allowing_missing(normalized);
  if (!canonical) return canonical;
  if (!inside_any(*canonical, access == Access::Read ? read_roots_ : write_roots_)) {
    return refuse(PolicyError::outside(normalized, access));
  }
  return canonical;
}

// Takes the first root that lies above the path. With roots /a and /a/b, the path /a/b is skipped
// at its own root but found beneath /a as "b".
Result<std::pair<UniqueFd, fs::path>> PathPolicy::beneath(const fs::path& admitted, Access access) const {
  for (const fs::path& root : access == Access::Read ? read_roots_ : write_roots_) {
    if (admitted == root || !path_safety::path_starts_with(admitted, root)) continue;
    CORVI_TRY(root_fd, confined_open::open_root(root));
    return std::pair{std::move(root_fd), admitted.lexically_relative(root)};
  }
  return failf("{}", PolicyError::outside(admitted, access).message);
}

// Since the admitted path held no links when it was resolved, a link met now was put there
// afterwards, and the open fails.
Result<UniqueFd> PathPolicy::open(const fs::path& admitted, Access access,
                                  const confined_open::Request& request) const {
  CORVI_TRY(found, beneath(admitted, access));
  confined_open::Request refusing_links = request;
  refusing_links.links = confined_open::Links::Refuse;  // the admitted path is canonical
  return confined_open::open_beneath(found.first.get(), found.second, refusing_links);
}

// The last name of `admitted` is made a folder too, so pass the parent when preparing for a file.
Status PathPolicy::make_folders(const fs::path& admitted, Access access) const {
  CORVI_TRY(found, beneath(admitted, access));
  return confined_open::make_folders(found.first.get(), found.second);
}

std::vector<std::string> display_paths(const std::vector<fs::path>& paths) {
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  for (const fs::path& path : paths)
    texts.push_back(display_path(path));
  return texts;
}

// Works without touching the disk: "/a/./b/../c/" gives "/a/c". A ".." with nothing before it is
// dropped, so "../a" gives "a", unlike the standard lexically_normal. The trailing "/" must go
// because canonicalize_allowing_missing refuses an empty last name.
fs::path lexically_normalize(const fs::path& path) {
  std::vector<fs::path> names;
  for (const fs::path& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(part);
  }
  fs::path result = path.root_path();
  for (const fs::path& name : names)
    result /= name;
  return result;
}

// Strips names from the end until the rest exists, then puts them back in order. If /w is a link
// to /data/w and new is missing, /w/new/f.txt collects f.txt and new, resolves /w, and gives
// /data/w/new/f.txt. It ends at the root at the latest, whose file name is empty.
PolicyResult<fs::path> canonicalize_allowing_missing(const fs::path& path) {
  const auto unresolvable = [&] {
    return refuse(invalid(fmt::format("{} cannot be resolved.", display_path(path))));
  };
  fs::path current = path;
  std::vector<fs::path> missing;
  for (;;) {
    std::error_code error;
    fs::path canonical = fs::canonical(current, error);
    if (!error) {
      for (auto name = missing.rbegin(); name != missing.rend(); ++name)
        canonical /= *name;
      return canonical;
    }
    fs::path name = current.filename();
    if (name.empty() || name == "." || name == "..") return unresolvable();
    // An entry that is there but does not resolve must not pass as missing: a file later created
    // through such a link would land wherever it points.
    struct stat status {};
    if (::lstat(current.c_str(), &status) == 0) {
      return refuse(invalid(fmt::format("{} is a broken symbolic link.", display_path(current))));
    }
    missing.push_back(std::move(name));
    current = current.parent_path();
    if (current.empty()) return unresolvable();
  }
}

// Folders with fewer than two names, such as / and /home, are too broad, and so is one that holds
// the home folder. With home /srv/users/ann, /srv/users is too broad although it has two names,
// while /srv/users/ann/work is not. Without a home only the depth counts.
bool is_too_broad_directory(const fs::path& folder, std::optional<fs::path> home) {
  const fs::path normalized = normalized_folder(folder);
  const fs::path names = normalized.relative_path();
  if (std::distance(names.begin(), names.end()) < 2) return true;
  if (!home) return false;
  std::error_code error;
  fs::path canonical_home = fs::canonical(*home, error);
  if (error) canonical_home = *home;
  return path_safety::path_starts_with(canonical_home, normalized);
}

// If the tree cannot be resolved, its lexical form is used, so it stays excluded; an empty root
// stays empty and excludes nothing.
fs::path copy_system_tree(const fs::path& system_root) {
  const fs::path normalized = lexically_normalize(system_root);
  return canonicalize_allowing_missing(normalized).value_or(normalized);
}

PolicyResult<fs::path> resolve_copy_destination(const fs::path& destination, const fs::path& system_root) {
  if (!destination.is_absolute() || !path_safety::reject_nul(destination)) {
    return refuse(invalid("Expected an absolute copy destination."));
  }
  const fs::path normalized = lexically_normalize(destination);
  // Both spellings are checked, because normalizing "link/../x" removes the link from view.
  for (const fs::path& checked : {destination, normalized}) {
    if (auto linked = corvi_files::reject_links(checked); !linked) return refuse(invalid(linked.error()));
  }

  // The search starts at the parent and stops at the nearest match: /p/.corvi-files/a/b finds
  // /p/.corvi-files, while a destination that merely bears that name itself does not count.
  fs::path files_folder;
  for (fs::path ancestor = normalized.parent_path(); ancestor.has_relative_path();
       ancestor = ancestor.parent_path()) {
    if (ancestor.filename() == ".corvi-files") {
      files_folder = ancestor;
      break;
    }
  }
  if (files_folder.empty()) {
    return refuse(PolicyError{std::string(kPathOutsideAllowedRoots),
                              "Copy destinations must be inside a .corvi-files directory."});
  }
  auto canonical_folder = canonicalize_allowing_missing(files_folder);
  if (!canonical_folder) return refuse(std::move(canonical_folder.error()));
  auto canonical = canonicalize_allowing_missing(normalized);
  if (!canonical) return canonical;

  // The system tree's own last name is also ".corvi-files".
  const fs::path system = copy_system_tree(system_root);
  const bool in_system_tree = !system.empty() && path_safety::path_starts_with(*canonical, system);
  if (in_system_tree || *canonical == *canonical_folder ||
      !path_safety::path_starts_with(*canonical, *canonical_folder)) {
    return refuse(PolicyError::outside(normalized, Access::Write));
  }
  return canonical;
}

// Lists candidates only; nothing here checks that they exist.
std::vector<fs::path> thumbnail_read_roots(std::optional<fs::path> app_data_dir,
                                           std::optional<std::string_view> project_folder) {
  constexpr std::string_view kSnapshots = "corvi-snapshots";
  std::vector<fs::path> roots;
  if (app_data_dir) {
    roots.push_back(*app_data_dir / "attachments");
    roots.push_back(*app_data_dir / "generated");
  }
  std::error_code error;
  // Without a usable temporary folder there is nothing to read from it.
  if (const fs::path temp = fs::temp_directory_path(error); !error) roots.push_back(temp / kSnapshots);
  // Blank text is skipped, since an empty project path would add a relative root that depends on
  // the process's working folder.
  if (project_folder && !text::trim(*project_folder).empty()) {
    const fs::path project(*project_folder);
    roots.push_back(project / kSnapshots);
    roots.push_back(project);
  }
  return roots;
}

}  // namespace core_tools_policy
