#pragma once
// The installed agent plugins: the registry "plugins.json" beside the
// "plugins" folder of the system root, the user's settings kept in it,
// install and update from a folder or a git repository, and the details view.
// Every operation runs under one process-wide lock (`run`), so they never
// overlap; nothing is cached between them.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_policy.h"
#include "common/poisonable_mutex.h"
#include "common/result.h"
#include "framework/app.h"

namespace plugin_manager {

// Where a plugin lies inside its source, as a marketplace entry names it.
struct PluginLocation {
  std::optional<std::string> plugin_path;    // "pluginPath"
  std::optional<std::string> git_ref;        // "gitRef"
  std::optional<std::string> git_sha;        // "gitSha"
  std::optional<std::string> expected_name;  // "expectedName"

  // Each present field in its accepted form.
  Status check() const;
  // `folder`, or `folder`/pluginPath; an existing folder reached without links.
  Result<std::filesystem::path> directory(const std::filesystem::path& folder) const;
};

// One installed plugin; its JSON keys follow the field order.
struct PluginRecord {
  std::string name;
  std::string source;
  std::string source_kind;  // "local" or "git"
  PluginLocation location;
  std::string format;  // "claude" or "codex"
  std::optional<std::string> version;
  std::optional<std::string> commit;
  std::optional<std::string> description;
  std::optional<std::string> display_name;
  std::optional<std::string> category;
  std::optional<Json> author;
  bool enabled = true;
  bool mcp_confirmed = false;
  bool hooks_enabled = false;
  std::map<std::string, std::string> env;
  std::vector<std::string> skipped;

  // The record as the registry stores it, connection values included.
  Json to_json() const;
  // The record as the page gets it: `env` names each stored value (mapped to
  // true), never the value itself.
  Json page_json() const;
  // Strict: a missing required key or a value of the wrong type is refused.
  static Result<PluginRecord> from_json(const Json& value);
};

// The registry file's records, with every reading rule applied.
Result<std::vector<PluginRecord>> parse_registry(std::string_view bytes);
// The failure that reports a damaged registry, once: the registry and the
// plugin folders it listed are kept aside, and the list starts empty.
inline constexpr std::string_view kRegistrySetAside = "plugin_registry_set_aside";
// The registry file's bytes: pretty JSON, no line feed at the end.
std::string registry_text(const std::vector<PluginRecord>& records);

struct PluginConfig {
  // The longest a git run may take before its process group is killed.
  std::chrono::milliseconds git_timeout = std::chrono::seconds(120);
  // The most a clone's folder may hold, history and checked-out files
  // together: a plugin is manifests, scripts and small assets. A clone or
  // checkout that passes it is stopped and its work folder removed.
  std::uint64_t max_clone_bytes = std::uint64_t{256} << 20;
  // How often the folder of a running clone is measured.
  std::chrono::milliseconds clone_poll = std::chrono::milliseconds(50);
};

class PluginManager {
 public:
  explicit PluginManager(std::filesystem::path system_root, PluginConfig config = {})
      : root_(std::move(system_root)), config_(config) {}

  Result<std::vector<PluginRecord>> list() const;
  Status save(const std::vector<PluginRecord>& records) const;
  // <system root>/plugins, after the link check; it may not exist.
  Result<std::filesystem::path> directory() const;

  Result<PluginRecord> set_enabled(const std::string& name, bool enabled) const;
  Result<PluginRecord> set_trust(const std::string& name, std::optional<bool> mcp,
                                 std::optional<bool> hooks) const;
  Result<PluginRecord> set_env(const std::string& name, const std::string& key,
                               const std::optional<std::string>& value) const;
  Status remove(const std::string& name) const;

  // Writes a swap's registry change, {"put": record} or {"erase": name}; the
  // same change twice gives the same registry.
  Status commit(const Json& change) const;
  // Finishes or undoes the installs, updates and removals a kill interrupted,
  // and removes staging folders no operation uses; run_locked calls it first.
  Status recover() const;

  // Installs from `source`, or, with `installed_name`, updates that plugin.
  Result<PluginRecord> install_at(const std::string& source, const std::optional<std::string>& installed_name,
                                  const PluginLocation& location) const;
  // Reinstalls a plugin from its recorded source and location.
  Result<PluginRecord> update(const std::string& name) const;

  // What an installed plugin brings, as the interface shows it.
  Result<Json> details(const std::string& name) const;

  // "git" from PATH with hooks and the ext protocol off, no prompts, an empty
  // stdin and the configured deadline; its trimmed standard output. A step
  // that fills `clone` is stopped once that folder passes max_clone_bytes.
  Result<std::string> git(const std::optional<std::filesystem::path>& cwd,
                          const std::vector<std::string>& args,
                          const std::optional<std::filesystem::path>& clone = std::nullopt) const;

 private:
  std::filesystem::path root_;
  PluginConfig config_;
};

// Runs `operation` on a manager for `system_root` under `lock`, the plugins'
// one lock. An operation that throws leaves the lock poisoned: what it did
// on disk is unknown, so every later one fails with "Plugin manager lock
// poisoned".
Result<Json> run_locked(PoisonableMutex<>& lock, const std::filesystem::path& system_root,
                        const PluginConfig& config,
                        const std::function<Result<Json>(const PluginManager&)>& operation);

// run_locked on the application's system root, under the lock of the
// plugins' state. Blocks; call it on the blocking pool.
Result<Json> run(const framework::AppHandle& app,
                 const std::function<Result<Json>(const PluginManager&)>& operation);

}  // namespace plugin_manager
