/*
 * Exposes plugin management to the application as a table of named JSON commands. Each handler
 * reads its typed arguments first, so a missing or mistyped one ends the call before any plugin
 * work starts, then passes a lambda to plugin_manager::run, which supplies the PluginManager.
 * Results that carry a plugin record go through one shared conversion to page JSON. Start-up needs
 * both the command table filled and the shared state, with its ordering lock, handed to the
 * application.
 */
#include "plugins/commands.h"

#include "common/damaged_file.h"
#include "framework/command.h"
#include "plugins/plugin_manager.h"

namespace plugins {
namespace {

using framework::AppHandle;
using framework::arg;
using framework::CommandCall;
using framework::optional_arg;
using plugin_manager::PluginManager;
using plugin_manager::PluginRecord;

// Lets the handlers return a manager call directly: an error is moved through unchanged and a
// record becomes its page form.
Result<Json> record_json(Result<PluginRecord> record) {
  if (!record) return fail(std::move(record.error()));
  return record->page_json();
}

// Reads the four optional members of the "location" argument, stopping at the first that fails.
// The values are not checked here; install_at() does that through PluginLocation::check() before
// it touches the disk.
Result<plugin_manager::PluginLocation> location_arg(const CommandCall& call) {
  plugin_manager::PluginLocation location;
  const auto field = [&](std::string_view key, std::optional<std::string>& out) -> Status {
    CORVI_TRY(value, framework::optional_member_arg<std::string>(call, "location", key));
    out = std::move(value);
    return {};
  };
  CORVI_TRY_STATUS(field("pluginPath", location.plugin_path));
  CORVI_TRY_STATUS(field("gitRef", location.git_ref));
  CORVI_TRY_STATUS(field("gitSha", location.git_sha));
  CORVI_TRY_STATUS(field("expectedName", location.expected_name));
  return location;
}

Result<Json> plugin_list(const AppHandle& app, const CommandCall& /*call*/) {
  return plugin_manager::run(app, [](const PluginManager& manager) -> Result<Json> {
    CORVI_TRY(records, manager.list());
    // Comes after list() and before the output is built, so a failure returned here replaces the
    // whole list.
    CORVI_TRY_STATUS(damaged_file::reported(plugin_manager::kRegistrySetAside));
    Json out = Json::array();
    for (const PluginRecord& record : records)
      out.push_back(record.page_json());
    return out;
  });
}

Result<Json> plugin_set_enabled(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(name, arg<std::string>(call, "name"));
  CORVI_TRY(enabled, arg<bool>(call, "enabled"));
  return plugin_manager::run(
      app, [&](const PluginManager& manager) { return record_json(manager.set_enabled(name, enabled)); });
}

Result<Json> plugin_trust_set(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(name, arg<std::string>(call, "name"));
  CORVI_TRY(mcp, optional_arg<bool>(call, "mcp"));
  CORVI_TRY(hooks, optional_arg<bool>(call, "hooks"));
  return plugin_manager::run(
      app, [&](const PluginManager& manager) { return record_json(manager.set_trust(name, mcp, hooks)); });
}

Result<Json> plugin_env_set(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(name, arg<std::string>(call, "name"));
  CORVI_TRY(key, arg<std::string>(call, "key"));
  // An absent value stays an empty optional, which set_env() can tell from an empty string.
  CORVI_TRY(value, optional_arg<std::string>(call, "value"));
  return plugin_manager::run(
      app, [&](const PluginManager& manager) { return record_json(manager.set_env(name, key, value)); });
}

Result<Json> plugin_remove(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(name, arg<std::string>(call, "name"));
  return plugin_manager::run(app, [&](const PluginManager& manager) -> Result<Json> {
    CORVI_TRY_STATUS(manager.remove(name));
    // No record is left to show after a removal, so success is a JSON null.
    return Json(nullptr);
  });
}

Result<Json> plugin_install(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(source, arg<std::string>(call, "source"));
  CORVI_TRY(location, location_arg(call));
  return plugin_manager::run(app, [&](const PluginManager& manager) {
    // The empty second argument marks a new install: install_at() then refuses a plugin name that
    // is already registered.
    return record_json(manager.install_at(source, std::nullopt, location));
  });
}

Result<Json> plugin_update(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(name, arg<std::string>(call, "name"));
  // Needs only the name, because update() takes the source and location from the stored record.
  return plugin_manager::run(app,
                             [&](const PluginManager& manager) { return record_json(manager.update(name)); });
}

Result<Json> plugin_details(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(name, arg<std::string>(call, "name"));
  return plugin_manager::run(app, [&](const PluginManager& manager) { return manager.details(name); });
}

}  // namespace

Status register_commands(CommandTable& table) {
  // Every one reads or writes files; one lock orders them all, git runs included.
  constexpr CommandMode kBlocking = CommandMode::Blocking;
  return table.add({
      {"plugin_list", kBlocking, plugin_list},
      {"plugin_set_enabled", kBlocking, plugin_set_enabled},
      {"plugin_trust_set", kBlocking, plugin_trust_set},
      {"plugin_env_set", kBlocking, plugin_env_set},
      {"plugin_remove", kBlocking, plugin_remove},
      {"plugin_install", kBlocking, plugin_install},
      {"plugin_update", kBlocking, plugin_update},
      {"plugin_details", kBlocking, plugin_details},
  });
}

// Hands over the State whose lock orders plugin operations, shared for the life of the
// application.
Status start(const framework::AppHandle& app) {
  app.manage(std::make_shared<State>());
  return {};
}

}  // namespace plugins
