// The system tree under ~/.corvi-files: its folders, the default settings, an
// account's files, the one-time copy from the old application-data folders,
// and the builtin folder, rebuilt whole whenever it differs from this version.
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/build_config.h"
#include "common/crypto.h"
#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "files/builtin_texts.h"
#include "files/copy_tree.h"
#include "files/corvi_files.h"
#include "files/file_reads.h"
#include "files/path_safety.h"
#include "files/private_files.h"

namespace fs = std::filesystem;

namespace corvi_files {
namespace {

constexpr std::string_view kEmptyObject = "{}\n";

// Writes a private file unless an entry of that name exists.
Status write_private_if_missing(const fs::path& path, std::string_view bytes) {
  CORVI_TRY_STATUS(reject_links(path));
  CORVI_TRY(present, file_reads::exists(path));
  if (present) return {};
  return private_files::atomic_write_private_file(path, bytes);
}

// A new file with the ordinary mode, in a folder of our own making.
Status write_new_file(const fs::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return fail(errno_text());
  return fd_io::write_all(fd.get(), bytes);
}

Status remove_tree(const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);
  if (error) return fail(error.message());
  return {};
}

Status rename_entry(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno_text());
  return {};
}

// Whether `path` holds exactly `expected`; an unreadable file does not.
bool holds(const fs::path& path, std::string_view expected) {
  const auto bytes = file_reads::read_if_exists(path, expected.size());
  return bytes && *bytes && **bytes == expected;
}

// Whether builtin/ is what this version writes; builtin/skills is not compared.
Result<bool> builtin_current(const fs::path& builtin) {
  CORVI_TRY_STATUS(reject_links(builtin / ".app-version"));
  CORVI_TRY_STATUS(reject_links(builtin / "CORVI.md"));
  std::size_t entries = 0;
  std::error_code error;
  for (fs::directory_iterator it(builtin / "agents", error), end; !error && it != end; it.increment(error))
    ++entries;
  bool current = !error && entries == builtin_texts::kAgents.size();
  // Every agent file is checked, so a link among them is refused even after a mismatch.
  for (const auto& agent : builtin_texts::kAgents) {
    const fs::path path = builtin / "agents" / agent.file_name;
    CORVI_TRY_STATUS(reject_links(path));
    current = holds(path, agent.text) && current;
  }
  return current && holds(builtin / ".app-version", build_config::kVersion) &&
         holds(builtin / "CORVI.md", builtin_texts::kSystemPrompt);
}

// A fresh ".tmp" + six characters folder in `parent`, removed again unless
// kept.
class TempFolder {
 public:
  static Result<TempFolder> create(const fs::path& parent) {
    for (int attempt = 0;; ++attempt) {
      CORVI_TRY(suffix, crypto::random_alphanumeric(6));
      fs::path path = parent / (".tmp" + suffix);
      if (::mkdir(path.c_str(), 0777) == 0) return TempFolder(std::move(path));
      if (errno != EEXIST || attempt == 63) return fail(errno_text());
    }
  }
  TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFolder& operator=(TempFolder&&) = delete;
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  explicit TempFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// Builds this version's builtin folder aside and swaps it in.
Status rebuild_builtin(const fs::path& system_root, const fs::path& bundled_skills) {
  CORVI_TRY(temp, TempFolder::create(system_root));
  CORVI_TRY_STATUS(copy_tree(bundled_skills, temp.path() / "skills"));
  CORVI_TRY_STATUS(write_new_file(temp.path() / "CORVI.md", builtin_texts::kSystemPrompt));
  CORVI_TRY_STATUS(mkdir(temp.path() / "agents"));
  for (const auto& agent : builtin_texts::kAgents)
    CORVI_TRY_STATUS(write_new_file(temp.path() / "agents" / agent.file_name, agent.text));
  CORVI_TRY_STATUS(write_new_file(temp.path() / ".app-version", build_config::kVersion));

  const fs::path builtin = system_root / "builtin";
  const fs::path previous = system_root / "cache" / "builtin-previous";
  CORVI_TRY_STATUS(reject_links(previous));
  // Left behind by an interrupted swap.
  CORVI_TRY(stale, file_reads::exists(previous));
  if (stale) CORVI_TRY_STATUS(remove_tree(previous));
  CORVI_TRY(had_builtin, file_reads::exists(builtin));
  if (had_builtin) CORVI_TRY_STATUS(rename_entry(builtin, previous));
  if (Status swapped = rename_entry(temp.path(), builtin); !swapped) {
    // Put the old folder back if it can be; the first error is the one told.
    if (file_reads::exists(previous).value_or(false)) {
      const Status restored = rename_entry(previous, builtin);
      static_cast<void>(restored);
    }
    return swapped;
  }
  temp.keep();
  CORVI_TRY(left, file_reads::exists(previous));
  if (left) CORVI_TRY_STATUS(remove_tree(previous));
  return {};
}

}  // namespace

Result<Paths> CorviFiles::initialize(const std::optional<std::string>& account_id,
                                     const fs::path& bundled_skills) {
  for (const char* folder : {"skills", "builtin", "accounts", "cache/projects"})
    CORVI_TRY_STATUS(mkdir(system_root_ / folder));

  // Only a missing file gets the defaults: one that cannot be read is the
  // user's, and stays as it is.
  CORVI_TRY_STATUS(
      write_private_if_missing(system_root_ / "settings.json", "{\"projectFilesEnabled\":true}\n"));

  if (account_id) {
    CORVI_TRY(id, path_safety::validated_path_segment(*account_id, "accountId"));
    const fs::path account = system_root_ / "accounts" / id;
    CORVI_TRY_STATUS(mkdir(account / "memory"));
    for (const char* name : {"profile.json", "dock.json", "sync-state.json"})
      CORVI_TRY_STATUS(write_private_if_missing(account / name, kEmptyObject));
  }

  const fs::path record = system_root_ / ".legacy-migration-v1.json";
  CORVI_TRY(migrated, file_reads::exists(record));
  if (!migrated) {
    CORVI_TRY_STATUS(copy_tree(app_data_dir_ / "CorviSkills", system_root_ / "skills"));
    CORVI_TRY_STATUS(
        copy_tree(app_data_dir_ / "generated", system_root_ / "cache" / "legacy-generated" / "assets"));
    CORVI_TRY_STATUS(write_private_if_missing(record, "{\"copied\":true,\"sourcesRetained\":true}\n"));
  }

  CORVI_TRY(current, builtin_current(system_root_ / "builtin"));
  if (!current) CORVI_TRY_STATUS(rebuild_builtin(system_root_, bundled_skills));
  return current_paths();
}

Result<fs::path> bundled_skill_resource_root(const framework::AppHandle& app) {
  for (const char* candidate : {"CorviSkills", "resources/CorviSkills"}) {
    const auto resolved = app.paths().resolve_resource(candidate);
    if (!resolved) continue;
    std::error_code error;
    if (!fs::exists(fs::symlink_status(*resolved, error))) continue;
    // The resource folder may be reached through links of its own (a build
    // tree links resources/ beside each program); the copy refuses links.
    const fs::path canonical = fs::canonical(*resolved, error);
    if (!error) return canonical;
  }
  return fail(
      "Could not find bundled CorviSkills resources. Expected CorviSkills or resources/CorviSkills under the "
      "app "
      "resource directory.");
}

Result<Paths> initialize_storage(const framework::AppHandle& app,
                                 const std::optional<std::string>& account_id) {
  CORVI_TRY(bundled, bundled_skill_resource_root(app));
  return with_files(app, &CorviFiles::initialize, account_id, bundled);
}

Result<fs::path> skills_root(const framework::AppHandle& app) {
  CORVI_TRY(paths, initialize_storage(app, std::nullopt));
  return paths.skills;
}

Result<fs::path> builtin_skills_root(const framework::AppHandle& app) {
  CORVI_TRY(paths, initialize_storage(app, std::nullopt));
  return paths.builtin / "skills";
}

}  // namespace corvi_files
