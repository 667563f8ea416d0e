// Installing and updating a plugin from a folder or a git repository: the
// source assembled in a private staging folder, checked and normalised, then
// moved into place and recorded, with every change after the move rolled back
// when a later step fails.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>

#include "common/subprocess.h"
#include "common/text.h"
#include "common/web_url.h"
#include "files/copy_tree.h"
#include "files/corvi_files.h"
#include "files/path_safety.h"
#include "files/staged_swap.h"
#include "plugins/plugin_manager.h"
#include "plugins/plugin_manifest.h"
#include "plugins/plugin_staging.h"
#include "plugins/plugin_texts.h"

namespace plugin_manager {
namespace fs = std::filesystem;
namespace {

// The code points of UTF-8 text; invalid sequences read as U+FFFD.
std::u32string code_points(std::string_view bytes) {
  // Decoding first guarantees whole sequences, so reading the continuation bytes below cannot run
  // past the end.
  const std::string utf8 = text::decode_lossy(bytes);
  std::u32string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    const std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    // The mask strips the length bits of the lead byte. For "é" (C3 A9) the length is 2, C3 & 1F
    // is 3, and (3 << 6) | 29 gives E9.
    char32_t point = length == 1 ? byte : byte & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k)
      point = (point << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    out.push_back(point);
    i += length;
  }
  return out;
}

// Covers the control codes below the space, DEL and the range 128 to 159.
bool is_control(char32_t c) {
  return c <= 31 || (c >= 127 && c <= 159);
}

// The pieces between "/" separators.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  // The <= keeps empty pieces at the ends: "a/" gives "a" and "", and an empty path gives one
  // empty piece. The views point into the caller's text.
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Accepts only a plain relative path below the source folder. "tools/review" passes; "/x" and
// "a//b" fail on an empty segment, "../x" on the dots.
bool valid_plugin_path(std::string_view path) {
  if (path.empty() || path.find_first_of(":\\") != std::string_view::npos) return false;
  if (std::ranges::any_of(code_points(path), is_control)) return false;
  return std::ranges::none_of(segments(path), [](std::string_view segment) {
    return segment.empty() || segment == "." || segment == "..";
  });
}

bool valid_git_ref(std::string_view ref) {
  // A leading dash could be taken by git as an option.
  if (ref.empty() || ref.front() == '-') return false;
  return std::ranges::none_of(code_points(ref),
                              [](char32_t c) { return is_control(c) || text::is_white_space(c); });
}

bool valid_git_sha(std::string_view sha) {
  // Only a full hash is accepted; an abbreviated one fails.
  return sha.size() == 40 && std::ranges::all_of(sha, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

enum class SourceKind { Local, Git };

// Decides how install_at() fetches a source. "/srv/tool" is local, "git@host:team/tool.git" is
// git, and "./tool" is refused because a relative path has no fixed base.
Result<SourceKind> classify(const std::string& source) {
  if (source.starts_with('/')) return SourceKind::Local;
  if (auto url = web_url::parse(source)) {
    const bool scheme = url->scheme == "https" || url->scheme == "ssh" || url->scheme == "file";
    if (!scheme || !url->password.empty() || url->query || url->fragment ||
        (url->scheme == "https" && !url->username.empty()))
      return fail("Unsupported plugin git URL");
    return SourceKind::Git;
  }
  if (source.starts_with("git@") && source.find(':') != std::string::npos &&
      std::ranges::none_of(code_points(source), text::is_white_space))
    return SourceKind::Git;
  return fail("Expected an absolute directory or git URL");
}

// The disk space the entries below `folder` take, links not followed; what
// cannot be read (entries git removes meanwhile) counts nothing.
std::uint64_t folder_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code error;
  // A walk error ends the loop with the sum so far, so the figure can be too low while git is
  // changing the folder.
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    // The larger of allocated space and length is counted: a 10-byte file holding 8 blocks counts
    // 4096, and a sparse file counts its full length.
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) == 0)
      total += std::max(static_cast<std::uint64_t>(info.st_blocks) * 512,
                        static_cast<std::uint64_t>(info.st_size));
  }
  return total;
}

std::string unreadable(const fs::path& folder, const std::error_code& error) {
  return interface_locale::say(kFolderUnreadable, path_safety::display_path(folder), error.message());
}

// Every entry of `folder` but a top-level ".git", copied into a new `contents`.
Status copy_plugin(const fs::path& folder, const fs::path& contents) {
  std::error_code error;
  fs::create_directory(contents, error);
  if (error) return fail(unreadable(contents.parent_path(), error));
  fs::directory_iterator it(folder, error);
  if (error) return fail(unreadable(folder, error));
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) return fail(unreadable(folder, error));
    const fs::path name = it->path().filename();
    if (name == ".git") continue;
    CORVI_TRY_STATUS(corvi_files::copy_tree(it->path(), contents / name));
  }
  // Catches a listing that broke off in the middle, so a partial copy is not installed.
  if (error) return fail(unreadable(folder, error));
  return {};
}

// A value that is not a string is treated as absent, so it leaves the record's field empty instead
// of failing the install.
std::optional<std::string> manifest_text(const Json& manifest, std::string_view key) {
  const Json& value = json_policy::member_or_null(manifest, key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

}  // namespace

// Checks only the parts that are set; an empty location passes. It must run before directory() or
// git() uses the values.
Status PluginLocation::check() const {
  if (plugin_path && !valid_plugin_path(*plugin_path)) return fail("Invalid marketplace plugin path");
  if (git_ref && !valid_git_ref(*git_ref)) return fail("Invalid marketplace git ref");
  if (git_sha && !valid_git_sha(*git_sha)) return fail("Invalid marketplace git sha");
  if (expected_name) CORVI_TRY_STATUS(check_plugin_name(*expected_name));
  return {};
}

// Relies on check() having refused ".." and a leading slash, since joining an absolute path would
// replace the folder. Links are refused before the directory test, which would follow them.
Result<fs::path> PluginLocation::directory(const fs::path& folder) const {
  fs::path found = plugin_path ? folder / *plugin_path : folder;
  CORVI_TRY_STATUS(corvi_files::reject_links(found));
  std::error_code error;
  if (!fs::is_directory(fs::status(found, error))) return fail("Marketplace plugin directory is missing");
  return found;
}

// Runs one git command and returns its trimmed output. Giving a clone folder also turns on the
// size limit, so it is passed for the steps that fill that folder.
Result<std::string> PluginManager::git(const std::optional<fs::path>& cwd,
                                       const std::vector<std::string>& args,
                                       const std::optional<fs::path>& clone) const {
  subprocess::Options options;
  // git takes -c options only before the subcommand, so the caller's arguments are appended after
  // them. The ext setting turns off the transport that runs a command named in the URL.
  options.argv = {"git", "-c", "core.hooksPath=", "-c", "protocol.ext.allow=never"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // Nothing may wait on a terminal: a prompt would hold the plugin lock for good.
  options.env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_SSH_COMMAND", "ssh -o BatchMode=yes"}};
  options.cwd = cwd;
  options.in = subprocess::Stdio::Null;
  subprocess::RunLimits limits;
  limits.timeout = config_.git_timeout;
  // The clone's folder measured while git fills it; past the bound its group is killed.
  const CancelToken too_large;
  // Wakes the watcher as soon as git ends. Both tokens are declared before the thread that refers
  // to them, so they are destroyed after it.
  const CancelToken finished;
  std::optional<std::jthread> watcher;
  if (clone) {
    // The run gets the token that the watcher cancels, which is how an oversized clone stops git.
    limits.cancel = too_large;
    watcher.emplace([&] {
      while (!finished.wait_for(config_.clone_poll)) {
        if (folder_bytes(*clone) > config_.max_clone_bytes) {
          too_large.cancel();
          return;
        }
      }
    });
  }
  auto output = subprocess::run(options, limits);
  // Must come before the reset, which joins the thread: the watcher's loop ends only through this
  // token or the size limit, so the join would otherwise hang.
  finished.cancel();
  watcher.reset();
  // A step quicker than the first look is measured once it has ended.
  if (clone && folder_bytes(*clone) > config_.max_clone_bytes) too_large.cancel();
  // Tested before the run's own result, since a git killed for size would otherwise be reported as
  // a failed step. The shift turns bytes into MiB.
  if (too_large.is_cancelled())
    return fail(interface_locale::say(kCloneTooLarge, config_.max_clone_bytes >> 20));
  if (!output) return fail(interface_locale::say(kGitNotStarted, output.error().cause));
  if (output->timed_out) return fail("Plugin git operation timed out");
  // Names only the first argument, such as "clone", so the source URL stays out of the message.
  if (!output->status.success())
    return fail(
        interface_locale::say(kGitStepFailed, args.empty() ? "" : args.front(), output->status.to_string()));
  return std::string(text::trim(text::decode_lossy(output->out)));
}

// Installs a new plugin, or updates the one named by installed_name. The source is copied into
// staging, checked there and only then moved into place, so a failure before the swap leaves the
// installed plugin as it was.
Result<PluginRecord> PluginManager::install_at(const std::string& source,
                                               const std::optional<std::string>& installed_name,
                                               const PluginLocation& location) const {
  CORVI_TRY_STATUS(location.check());
  CORVI_TRY(records, list());
  std::optional<std::size_t> position;
  if (installed_name) {
    CORVI_TRY_STATUS(check_plugin_name(*installed_name));
    const auto found = std::ranges::find(records, *installed_name, &PluginRecord::name);
    if (found == records.end()) return fail("Plugin is not installed");
    position = static_cast<std::size_t>(found - records.begin());
  }
  CORVI_TRY(plugins, directory());
  CORVI_TRY_STATUS(corvi_files::mkdir(plugins));
  // Staging lies inside the plugins folder, which lets the finished contents be renamed into place
  // instead of copied again.
  CORVI_TRY(staging, StagingFolder::create(plugins, ".install-"));
  const fs::path contents = staging.path() / "contents";

  PluginRecord record;
  CORVI_TRY(kind, classify(source));
  if (kind == SourceKind::Local) {
    // Backslashes count as separators for this test only. It has to come before canonical(), which
    // would resolve ".." and hide it.
    std::string slashed = source;
    std::ranges::replace(slashed, '\\', '/');
    const auto parts = segments(slashed);
    if (std::ranges::find(parts, std::string_view("..")) != parts.end())
      return fail("Invalid plugin source path");
    CORVI_TRY_STATUS(corvi_files::reject_links(source));
    std::error_code error;
    const fs::path canonical = fs::canonical(source, error);
    if (error) return fail(unreadable(source, error));
    const fs::path canonical_plugins = fs::canonical(plugins, error);
    if (error) return fail(unreadable(plugins, error));
    // Neither folder may contain the other. With a home folder as source, for example, the copy
    // would take in the plugins folder and its own staging.
    if (!fs::is_directory(canonical, error) || path_safety::path_starts_with(canonical_plugins, canonical) ||
        path_safety::path_starts_with(canonical, canonical_plugins))
      return fail("Invalid plugin source directory");
    if (location.git_ref || location.git_sha) return fail("Git pin requires a git source");
    CORVI_TRY(folder, location.directory(canonical));
    CORVI_TRY_STATUS(copy_plugin(folder, contents));
    // Tests the entry itself without following links, and accepts a ".git" file as well as a
    // folder. The commit is that of the source root, even when plugin_path picks a subfolder.
    if (fs::exists(fs::symlink_status(canonical / ".git", error))) {
      // A folder whose git metadata cannot be read installs without a commit.
      if (auto commit = git(canonical, {"rev-parse", "HEAD"})) record.commit = std::move(*commit);
    }
    record.source = path_safety::display_path(canonical);
    record.source_kind = "local";
  } else {
    const fs::path clone = staging.path() / "clone";
    if (!text::is_valid_utf8(clone.native())) return fail("Invalid staging path");
    // The "--" ends the options, so the source is read as a repository.
    CORVI_TRY_STATUS(git(std::nullopt, {"clone", "--no-local", "--", source, clone.native()}, clone));
    // A hash takes precedence over a ref when both are given.
    if (const auto& pin = location.git_sha ? location.git_sha : location.git_ref) {
      // The suffix turns an annotated tag into the commit it points to, so the checkout below gets
      // a plain commit.
      CORVI_TRY(commit, git(clone, {"rev-parse", "--verify", *pin + "^{commit}"}));
      // The checkout can add files, so the size is watched again.
      CORVI_TRY_STATUS(git(clone, {"checkout", "--detach", commit}, clone));
    }
    // Read after any checkout, so the record names the commit whose files are copied, pinned or
    // not.
    CORVI_TRY(commit, git(clone, {"rev-parse", "HEAD"}));
    record.commit = std::move(commit);
    CORVI_TRY(folder, location.directory(clone));
    CORVI_TRY_STATUS(copy_plugin(folder, contents));
    record.source = source;
    record.source_kind = "git";
  }

  // Works on the staged copy, not the source, and its name decides the record and the target
  // folder.
  CORVI_TRY(normalised, manifest(contents));
  const Json& manifest_json = normalised.manifest;
  record.name = manifest_json.at("name").get<std::string>();
  if (location.expected_name && *location.expected_name != record.name)
    return fail("Marketplace plugin name does not match manifest");
  // An update must keep its name, or it would land in another folder and leave the old one behind.
  // A new install must not take a registered name.
  if (position) {
    if (record.name != *installed_name) return fail("Plugin update changed its name");
  } else if (std::ranges::find(records, record.name, &PluginRecord::name) != records.end()) {
    return fail("Plugin is already installed");
  }

  // Kept as given, so update() can fetch from the same place with the same pin.
  record.location = location;
  record.format = normalised.format;
  record.version = manifest_text(manifest_json, "version");
  record.description = manifest_text(manifest_json, "description");
  record.display_name = manifest_text(manifest_json, "displayName");
  record.category = manifest_text(manifest_json, "category");
  if (manifest_json.contains("author")) record.author = manifest_json["author"];
  record.skipped = std::move(normalised.skipped);
  // Only these two settings carry over; the rest of the record is built anew from the source.
  if (position) {
    record.enabled = records[*position].enabled;
    record.env = records[*position].env;
  }

  const fs::path target = plugins / record.name;
  CORVI_TRY_STATUS(corvi_files::reject_links(target));
  // On an update the folder is expected to exist. On a new install it has no record, so it is
  // refused rather than overwritten.
  if (!position && entry_exists(target)) return fail("Unregistered plugin directory already exists");
  staged_swap::Stage stage(plugins, record.name);
  CORVI_TRY_STATUS(rename_entry(contents, stage.fresh()));
  // The files and the registry change together: commit() records the new entry as part of the
  // swap, and the last argument is true only for an update.
  auto swapped = stage.run(
      Json{{"put", record.to_json()}}, [&](const Json& change) { return commit(change); },
      position.has_value());
  if (!swapped) {
    staged_swap::Failure& failure = swapped.error();
    // A failed undo is reported in place of the original cause, because the plugin's state is then
    // still unsettled.
    if (failure.undo_error) return fail("Plugin rollback failed; the next plugin command finishes it");
    return fail(std::move(failure.cause));
  }
  return record;
}

// Repeats the install from the stored source and location. Passing the name makes install_at()
// replace the plugin and keep its settings; a pinned hash therefore fetches the same commit again.
Result<PluginRecord> PluginManager::update(const std::string& name) const {
  CORVI_TRY(records, list());
  const auto found = std::ranges::find(records, name, &PluginRecord::name);
  if (found == records.end()) return fail("Plugin is not installed");
  return install_at(found->source, name, found->location);
}

}  // namespace plugin_manager
