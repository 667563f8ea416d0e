// The registry "plugins.json", the user's settings in it, removal, and the
// lock every plugin operation runs under.
#include <algorithm>
#include <set>
#include <system_error>

#include "common/damaged_file.h"
#include "common/log.h"
#include "common/poisonable_mutex.h"
#include "files/corvi_files.h"
#include "files/file_reads.h"
#include "files/private_files.h"
#include "files/process_lock.h"
#include "files/staged_swap.h"
#include "framework/app_state.h"
#include "plugins/commands.h"
#include "plugins/plugin_manager.h"
#include "plugins/plugin_manifest.h"
#include "plugins/plugin_staging.h"

namespace plugin_manager {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kInvalidRegistry = "Invalid plugin registry";

// Reads one record member by the registry's rules; a wrong type refuses the
// whole registry.
class Fields {
 public:
  // Keeps a reference, so the JSON object must outlive this reader.
  explicit Fields(const Json& object) : object_(object) {}

  Result<std::string> text(std::string_view key) const {
    const Json* value = find(key);
    // A missing key, null and a wrong type all give the same failure; an empty string is accepted.
    if (value == nullptr || !value->is_string()) return fail(std::string(kInvalidRegistry));
    return value->get<std::string>();
  }
  // Null reads as absent.
  Result<std::optional<std::string>> optional_text(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return fail(std::string(kInvalidRegistry));
    return value->get<std::string>();
  }
  // Missing gives `missing`; null is refused.
  Result<bool> flag(std::string_view key, std::optional<bool> missing) const {
    const Json* value = find(key);
    // The default covers just an absent key. With no default, as for "enabled", absence is refused
    // as well.
    if (value == nullptr && missing) return *missing;
    if (value == nullptr || !value->is_boolean()) return fail(std::string(kInvalidRegistry));
    return value->get<bool>();
  }
  Result<std::map<std::string, std::string>> env() const {
    std::map<std::string, std::string> out;
    const Json* value = find("env");
    // Records without "env" read as having no variables, while "env": null is refused because it
    // isn't an object.
    if (value == nullptr) return out;
    if (!value->is_object()) return fail(std::string(kInvalidRegistry));
    for (const auto& [key, item] : value->items()) {
      if (!item.is_string()) return fail(std::string(kInvalidRegistry));
      out[key] = item.get<std::string>();
    }
    return out;
  }
  Result<std::vector<std::string>> texts(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr || !value->is_array()) return fail(std::string(kInvalidRegistry));
    std::vector<std::string> out;
    for (const Json& item : *value) {
      if (!item.is_string()) return fail(std::string(kInvalidRegistry));
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  // Takes a value of whatever type and returns a copy; null and absent both give nullopt.
  std::optional<Json> any(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    return *value;
  }

 private:
  // A null pointer means the key is absent, while a stored JSON null gives a valid pointer to it.
  // The readers above need that difference: `flag` takes its default for the first and refuses the
  // second.
  const Json* find(std::string_view key) const {
    const auto found = object_.find(key);
    return found == object_.end() ? nullptr : &*found;
  }
  const Json& object_;
};

Json optional_json(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Status check_env_name(std::string_view key) {
  const auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  // The empty test comes first because front() needs a character. "A_1" passes; "1A" and "A-B" are
  // refused.
  if (key.empty() || (key.front() >= '0' && key.front() <= '9') || !std::ranges::all_of(key, word))
    return fail("Invalid plugin environment variable name");
  if (key == "CLAUDE_PLUGIN_ROOT" || key == "CODEX_PLUGIN_ROOT")
    return fail("Reserved plugin environment variable");
  return {};
}

}  // namespace

Json PluginRecord::to_json() const {
  Json out{{"name", name}, {"source", source}, {"sourceKind", source_kind}};
  // Absent location fields are left out, while the optional fields after "format" are written as
  // null. Both forms read back as absent through `optional_text`.
  const std::pair<const char*, const std::optional<std::string>*> place[] = {
      {"pluginPath", &location.plugin_path},
      {"gitRef", &location.git_ref},
      {"gitSha", &location.git_sha},
      {"expectedName", &location.expected_name}};
  for (const auto& [key, value] : place)
    if (*value) out[key] = **value;
  out["format"] = format;
  out["version"] = optional_json(version);
  out["commit"] = optional_json(commit);
  out["description"] = optional_json(description);
  out["displayName"] = optional_json(display_name);
  out["category"] = optional_json(category);
  out["author"] = author ? json_policy::sorted(*author) : Json(nullptr);
  out["enabled"] = enabled;
  out["mcpConfirmed"] = mcp_confirmed;
  out["hooksEnabled"] = hooks_enabled;
  // Starts as an object because a default Json is null: a plugin without variables must store {},
  // since reading refuses "env": null.
  Json variables = Json::object();
  for (const auto& [key, value] : env)
    variables[key] = value;
  out["env"] = std::move(variables);
  out["skipped"] = skipped;
  return out;
}

// For {"TOKEN": "abc"} the page gets {"TOKEN": true}. `out` holds the real values until "env" is
// replaced, so it must not leave before that. The result is no registry record: `from_json`
// refuses it as soon as one variable is set.
Json PluginRecord::page_json() const {
  Json out = to_json();
  Json names = Json::object();
  for (const auto& [key, value] : env)
    names[key] = true;
  out["env"] = std::move(names);
  return out;
}

Result<PluginRecord> PluginRecord::from_json(const Json& value) {
  if (!value.is_object()) return fail(std::string(kInvalidRegistry));
  const Fields fields(value);
  PluginRecord record;
  CORVI_TRY(name, fields.text("name"));
  CORVI_TRY(source, fields.text("source"));
  CORVI_TRY(source_kind, fields.text("sourceKind"));
  CORVI_TRY(plugin_path, fields.optional_text("pluginPath"));
  CORVI_TRY(git_ref, fields.optional_text("gitRef"));
  CORVI_TRY(git_sha, fields.optional_text("gitSha"));
  CORVI_TRY(expected_name, fields.optional_text("expectedName"));
  CORVI_TRY(format, fields.text("format"));
  CORVI_TRY(version, fields.optional_text("version"));
  CORVI_TRY(commit, fields.optional_text("commit"));
  CORVI_TRY(description, fields.optional_text("description"));
  CORVI_TRY(display_name, fields.optional_text("displayName"));
  CORVI_TRY(category, fields.optional_text("category"));
  // "enabled" must be stored, but the two consent flags fall back to false, so a record without
  // them counts as not confirmed.
  CORVI_TRY(enabled, fields.flag("enabled", std::nullopt));
  CORVI_TRY(mcp_confirmed, fields.flag("mcpConfirmed", false));
  CORVI_TRY(hooks_enabled, fields.flag("hooksEnabled", false));
  CORVI_TRY(env, fields.env());
  CORVI_TRY(skipped, fields.texts("skipped"));
  return PluginRecord{
      .name = std::move(name),
      .source = std::move(source),
      .source_kind = std::move(source_kind),
      .location = {std::move(plugin_path), std::move(git_ref), std::move(git_sha), std::move(expected_name)},
      .format = std::move(format),
      .version = std::move(version),
      .commit = std::move(commit),
      .description = std::move(description),
      .display_name = std::move(display_name),
      .category = std::move(category),
      .author = fields.any("author"),
      .enabled = enabled,
      .mcp_confirmed = mcp_confirmed,
      .hooks_enabled = hooks_enabled,
      .env = std::move(env),
      .skipped = std::move(skipped)};
}

Result<std::vector<PluginRecord>> parse_registry(std::string_view bytes) {
  auto parsed = json_policy::parse(bytes);
  if (!parsed || !parsed->is_array()) return fail(std::string(kInvalidRegistry));
  std::vector<PluginRecord> records;
  // One bad record refuses the whole list. `list` then sets the registry aside instead of going on
  // with the records that did parse.
  for (const Json& item : *parsed) {
    CORVI_TRY(record, PluginRecord::from_json(item));
    records.push_back(std::move(record));
  }
  // The set holds views of the names inside `records`, so this is a second pass: while the vector
  // was still growing, moved short strings would leave views dangling.
  std::set<std::string_view> seen;
  for (const PluginRecord& record : records) {
    CORVI_TRY_STATUS(check_plugin_name(record.name));
    if (!seen.insert(record.name).second) return fail("Duplicate installed plugin");
  }
  return records;
}

std::string registry_text(const std::vector<PluginRecord>& records) {
  Json array = Json::array();
  for (const PluginRecord& record : records)
    array.push_back(record.to_json());
  // With `replace`, bytes that aren't valid UTF-8 become U+FFFD. By default dump throws on them,
  // and a throw here would poison the plugins' lock. Keys stay in the order `to_json` gives them.
  return array.dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<std::vector<PluginRecord>> PluginManager::list() const {
  CORVI_TRY_STATUS(corvi_files::reject_links(root_ / "plugins"));
  const fs::path file = root_ / "plugins.json";
  CORVI_TRY_STATUS(corvi_files::reject_links(file));
  std::error_code error;
  // No registry file means no plugins, not an error. The same answer below covers a file that
  // disappears before it is read.
  if (!fs::exists(fs::status(file, error))) return std::vector<PluginRecord>();
  CORVI_TRY(bytes, file_reads::read_if_exists(file));
  if (!bytes) return std::vector<PluginRecord>();
  auto records = parse_registry(*bytes);
  // A failed read has already returned above, so just content that doesn't parse by the rules gets
  // moved aside.
  if (records) return records;
  CORVI_TRY(kept, damaged_file::keep_aside(file,
                                           {.code = kRegistrySetAside,
                                            .what = "the plugin registry plugins.json",
                                            .then = "plugins are installed again from their sources"},
                                           records.error()));
  // The folders it listed go beside it: unlisted, each would stand in the way
  // of its own install.
  const std::string stamp = kept.path.filename().string().substr(file.filename().string().size());
  // `stamp` is what the kept file's name has after "plugins.json". If that file is
  // "plugins.json.x", the folder becomes "plugins.x", so the two can be matched later.
  std::error_code moved;
  fs::rename(root_ / "plugins", root_ / ("plugins" + stamp), moved);
  // There may be no folder to move. Another error is just logged, because the registry has already
  // been set aside and its report must still reach the caller.
  if (moved && moved != std::errc::no_such_file_or_directory)
    logging::linef("Corvi: the plugin folders could not be set aside: {}", moved.message());
  return fail(std::move(kept.report));
}

// Replaces the whole file, so a record missing from `records` is lost. Callers start from a fresh
// `list` and pass all of it back.
Status PluginManager::save(const std::vector<PluginRecord>& records) const {
  const fs::path file = root_ / "plugins.json";
  CORVI_TRY_STATUS(corvi_files::reject_links(file));
  return private_files::atomic_write_private_file(file, registry_text(records));
}

Result<fs::path> PluginManager::directory() const {
  fs::path plugins = root_ / "plugins";
  CORVI_TRY_STATUS(corvi_files::reject_links(plugins));
  return plugins;
}

namespace {

// The setters' one course: find the record, change it, save the whole list.
template <class Change>
Result<PluginRecord> change_record(const PluginManager& manager, const std::string& name, Change change) {
  // Reading, changing and saving are separate steps; the lock taken in `run_locked` keeps another
  // operation from saving in between and having its change overwritten.
  CORVI_TRY(records, manager.list());
  const auto found = std::ranges::find(records, name, &PluginRecord::name);
  if (found == records.end()) return fail("Plugin is not installed");
  change(*found);
  CORVI_TRY_STATUS(manager.save(records));
  // The returned record carries the stored variable values; `page_json` is the form without them.
  return *found;
}

}  // namespace

// Needs no name check: listed names are all valid, so a malformed one ends as "Plugin is not
// installed".
Result<PluginRecord> PluginManager::set_enabled(const std::string& name, bool enabled) const {
  return change_record(*this, name, [&](PluginRecord& record) { record.enabled = enabled; });
}

Result<PluginRecord> PluginManager::set_trust(const std::string& name, std::optional<bool> mcp,
                                              std::optional<bool> hooks) const {
  CORVI_TRY_STATUS(check_plugin_name(name));
  return change_record(*this, name, [&](PluginRecord& record) {
    // An absent argument leaves its flag alone: with `mcp` true and `hooks` nullopt,
    // `hooks_enabled` keeps its value.
    if (mcp) record.mcp_confirmed = *mcp;
    if (hooks) record.hooks_enabled = *hooks;
  });
}

Result<PluginRecord> PluginManager::set_env(const std::string& name, const std::string& key,
                                            const std::optional<std::string>& value) const {
  CORVI_TRY_STATUS(check_plugin_name(name));
  CORVI_TRY_STATUS(check_env_name(key));
  // Environment entries are NUL-terminated, so a value with a NUL inside would reach a process cut
  // short.
  if (value && value->find('\0') != std::string::npos) return fail("Invalid plugin environment value");
  return change_record(*this, name, [&](PluginRecord& record) {
    // An empty string is stored as a value; nullopt removes the variable, and removing one that
    // isn't set still succeeds.
    if (value) {
      record.env[key] = *value;
    } else {
      record.env.erase(key);
    }
  });
}

Status PluginManager::remove(const std::string& name) const {
  CORVI_TRY_STATUS(check_plugin_name(name));
  CORVI_TRY(records, list());
  const auto found = std::ranges::find(records, name, &PluginRecord::name);
  if (found == records.end()) return fail("Plugin is not installed");
  CORVI_TRY(plugins, directory());
  const fs::path folder = plugins / name;
  CORVI_TRY_STATUS(corvi_files::reject_links(folder));
  // A folder already deleted by hand counts as removed, so the record can go.
  if (!entry_exists(folder)) {
    records.erase(found);
    return save(records);
  }
  staged_swap::Stage stage(plugins, name);
  // The registry change is given as data so that `recover` can apply it again after a kill.
  // `commit` reads the registry itself, so the `records` loaded above play no part on this path.
  auto swapped = stage.run(Json{{"erase", name}}, [&](const Json& change) { return commit(change); });
  if (!swapped) {
    // With `undo_error` set, the disk is between the old and the new state until `recover` runs at
    // the start of the next command. Otherwise the original cause is reported.
    if (swapped.error().undo_error)
      return fail("Plugin rollback failed; the next plugin command finishes it");
    return fail(std::move(swapped.error().cause));
  }
  return {};
}

Status PluginManager::commit(const Json& change) const {
  // Reads the list afresh, since `recover` may call this in a later process. Repeating a change is
  // harmless: a second "put" overwrites the same record and a second "erase" finds nothing.
  CORVI_TRY(records, list());
  const Json& put = json_policy::member_or_null(change, "put");
  const Json& erase = json_policy::member_or_null(change, "erase");
  if (!put.is_null()) {
    // The record passes the strict reading rules, so a change must carry the `to_json` form.
    CORVI_TRY(record, PluginRecord::from_json(put));
    const auto found = std::ranges::find(records, record.name, &PluginRecord::name);
    // A new plugin goes to the end of the list; an updated one keeps its place.
    if (found == records.end()) {
      records.push_back(std::move(record));
    } else {
      *found = std::move(record);
    }
  } else if (erase.is_string()) {
    std::erase_if(records,
                  [&](const PluginRecord& record) { return record.name == erase.get<std::string>(); });
  } else {
    return fail(std::string(kInvalidRegistry));
  }
  return save(records);
}

Status PluginManager::recover() const {
  CORVI_TRY(plugins, directory());
  // Past a damaged registry, into a new one.
  CORVI_TRY_STATUS(staged_swap::recover(plugins, [&](const Json& change) {
    return damaged_file::past_report([&] { return commit(change); });
  }));
  // Under the plugin locks no install of any process is assembling: every staging folder is a leftover.
  std::error_code error;
  fs::directory_iterator it(plugins, error);
  // Before the first install there is no folder to list, which leaves nothing to clean up. A
  // listing that breaks off later ends the sweep without failing the operation.
  if (error) return {};
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    const std::string name = it->path().filename().native();
    // Plugin names start with a letter, so these prefixes can't match an installed plugin's
    // folder.
    if (name.starts_with(".install-") || name.starts_with(".tmp")) remove_tree(it->path());
  }
  return {};
}

Result<Json> run_locked(PoisonableMutex<>& lock, const fs::path& system_root, const PluginConfig& config,
                        const std::function<Result<Json>(const PluginManager&)>& operation) {
  // The in-process lock is taken first, then the file lock. `alone` lives until this lambda
  // returns, so it covers recovery and the operation together.
  return lock.run([&]() -> Result<Json> {
    // One plugin operation at a time on the profile in any process: another
    // one's recovery would take this one's install for a leftover.
    const auto alone = process_lock::Lock::hold(system_root / ".plugins.lock", process_lock::Mode::Exclusive);
    const PluginManager manager(system_root, config);
    // If recovery fails, the operation doesn't start, so it never works on a half-finished swap.
    CORVI_TRY_STATUS(manager.recover());
    return operation(manager);
  });
}

Result<Json> run(const framework::AppHandle& app,
                 const std::function<Result<Json>(const PluginManager&)>& operation) {
  CORVI_TRY(root, corvi_files::system_root(app));
  // Uses the default limits: 120 seconds for a git run and 256 MiB for a clone.
  return run_locked(framework::state_or_default<plugins::State>(app)->lock, root, PluginConfig{}, operation);
}

}  // namespace plugin_manager
