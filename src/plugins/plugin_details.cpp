// What one installed plugin brings, read from its folder on demand: Skills,
// commands, MCP servers with the variables they need, hooks and the
// manifest's display facts. Reads only, within fixed bounds.
#include <cerrno>
#include <map>
#include <set>
#include <system_error>

#include "common/skill_manifest.h"
#include "common/text.h"
#include "files/corvi_files.h"
#include "files/file_reads.h"
#include "plugins/plugin_manager.h"
#include "plugins/plugin_manifest.h"
#include "plugins/plugin_staging.h"

namespace plugin_manager {
namespace fs = std::filesystem;
namespace {

// Applies to each file on its own, not to a plugin's total.
constexpr std::size_t kMaxDetailFileBytes = 1'048'576;
constexpr int kMaxDepth = 16;
// Compared before an entry is added, so a map can reach 256 documents; the next path visited then
// fails the whole read.
constexpr std::size_t kMaxDocuments = 255;

using Documents = std::map<std::string, Json>;

// Skills are folders holding a SKILL.md, looked for one level down. Commands are .md files, looked
// for at every level down to kMaxDepth.
enum class Mode { Skills, Commands };

// Reads one bounded text file. A missing file is an error here, not an empty result, so callers
// test with present() first where absence is allowed.
Result<std::string> detail_text(const fs::path& file) {
  CORVI_TRY_STATUS(corvi_files::reject_links(file));
  CORVI_TRY(bytes, file_reads::read_if_exists(file, kMaxDetailFileBytes, "Plugin detail file too large"));
  if (!bytes) return fail(errno_text(ENOENT));
  if (!text::is_valid_utf8(*bytes)) return fail(std::string(file_reads::kInvalidUtf8));
  return std::move(*bytes);
}

Json detail_document(const std::string& name, std::string_view text) {
  // Without a leading "---" the front matter is empty, so the description becomes "" and the
  // display name falls back to the given name.
  const std::string_view front =
      text.starts_with("---") ? skill_manifest::frontmatter(text) : std::string_view();
  return Json{
      {"description", skill_manifest::parse_skill_frontmatter_field(front, "description").value_or("")},
      {"displayName", skill_manifest::parse_skill_frontmatter_field(front, "name").value_or(name)},
      {"name", name}};
}

// The name becomes a JSON string and a map key, so bytes that are not UTF-8 are refused.
Result<std::string> component_name(const fs::path& name) {
  if (!text::is_valid_utf8(name.native())) return fail("Invalid component name");
  return name.native();
}

// Walks a file or folder and adds what it finds to the caller's map. Links are refused at every
// step, so a single link among the visited entries fails the read. A name found twice keeps the
// document read last.
Status detail_documents(const fs::path& path, Mode mode, Documents& documents, int depth) {
  CORVI_TRY_STATUS(corvi_files::reject_links(path));
  // The map is shared by all folders of one kind, so the bound covers their sum and not each
  // folder.
  if (depth > kMaxDepth || documents.size() > kMaxDocuments) return fail("Too many plugin components");
  std::error_code error;
  if (fs::is_regular_file(path, error)) {
    // A plain file in the wrong place is ignored without an error. For commands the key is the
    // stem alone: "git/push.md" becomes "push".
    if (mode == Mode::Skills || path.extension() != ".md") return {};
    CORVI_TRY(name, component_name(path.stem()));
    CORVI_TRY(text, detail_text(path));
    documents[name] = detail_document(name, text);
    return {};
  }
  if (mode == Mode::Skills) {
    const bool skill = present(path / "SKILL.md");
    if (skill) {
      CORVI_TRY(name, component_name(path.filename()));
      CORVI_TRY(text, detail_text(path / "SKILL.md"));
      documents[name] = detail_document(name, text);
    }
    // A skill's own subfolders are not searched: skills/pdf/SKILL.md gives "pdf", while
    // skills/pdf/extra/SKILL.md is not visited. At depth 0 the search goes on, so a declared
    // folder can be a skill itself and also hold others.
    if (depth > 0) return {};
  }
  fs::directory_iterator it(path, error);
  if (error) return fail(error.message());
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) return fail(error.message());
    const fs::path entry = it->path();
    CORVI_TRY_STATUS(corvi_files::reject_links(entry));
    // Skipped before the recursive call, so folders that are not skills do not run into the
    // document limit.
    if (mode == Mode::Skills && (!fs::is_directory(entry, error) || !present(entry / "SKILL.md"))) continue;
    CORVI_TRY_STATUS(detail_documents(entry, mode, documents, depth + 1));
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so the error
  // has to be tested again here.
  if (error) return fail(error.message());
  return {};
}

// Adds the server entries ("mcpServers") or hook groups ("hooks") of a
// declaration; hook groups merge per event without repeats.
Status detail_config(const fs::path& plugin, const Json& value, const std::string& key, Documents& target) {
  // The items of an array may be paths or inline objects; they are applied in order to the same
  // target.
  if (value.is_array()) {
    for (const Json& item : value)
      CORVI_TRY_STATUS(detail_config(plugin, item, key, target));
    return {};
  }
  // Holds the parsed file while declaration and members point into it, so it must outlive both.
  Json parsed_file;
  const Json* declaration = &value;
  // A string is a path inside the plugin. The file's content must be an object: an array or a
  // further path in it fails the test below, so references go one step deep.
  if (value.is_string()) {
    CORVI_TRY(file, component(plugin, value.get<std::string>()));
    CORVI_TRY(text, detail_text(file));
    auto parsed = json_policy::parse(text);
    if (!parsed) return fail("Invalid plugin configuration");
    parsed_file = std::move(*parsed);
    declaration = &parsed_file;
  }
  // Accepts the members wrapped or bare: {"mcpServers": {"a": {}}} and {"a": {}} both add server
  // "a".
  const Json& members =
      declaration->is_object() && declaration->contains(key) ? (*declaration)[key] : *declaration;
  if (!members.is_object()) return fail("Invalid plugin configuration");
  for (const auto& [name, item] : members.items()) {
    if (key == "mcpServers") {
      // The last declaration of a server wins. details() reads .mcp.json before the manifest, so
      // the manifest's entry replaces one of the same name.
      target[name] = item;
      continue;
    }
    // Keeps the groups an earlier declaration added for this event, so hooks add up where servers
    // replace each other.
    Json& groups = target.try_emplace(name, Json::array()).first->second;
    if (!groups.is_array() || !item.is_array()) return fail("Invalid plugin hooks");
    for (const Json& group : item) {
      // A group given both in hooks.json and in the manifest is listed once.
      const bool known =
          std::ranges::any_of(groups, [&](const Json& held) { return json_policy::same(held, group); });
      if (!known) groups.push_back(group);
    }
  }
  return {};
}

// ASCII letters, digits and underscores with no leading digit: "API_KEY" passes, "2FA" and the
// empty name do not.
bool valid_variable(std::string_view name) {
  const auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  return !name.empty() && !(name.front() >= '0' && name.front() <= '9') && std::ranges::all_of(name, word);
}

// The "${NAME}" references anywhere in the value's strings.
void detail_variables(const Json& value, std::set<std::string>& names) {
  if (value.is_string()) {
    std::string_view rest = value.get_ref<const std::string&>();
    // "${HOST}:${PORT}" yields HOST and PORT. "${A:-x}" is skipped, since "A:-x" is not a valid
    // name, and the search goes on after its brace. An unclosed "${" ends the search of this
    // string.
    for (std::size_t start = rest.find("${"); start != std::string_view::npos; start = rest.find("${")) {
      rest.remove_prefix(start + 2);
      const std::size_t end = rest.find('}');
      if (end == std::string_view::npos) return;
      if (valid_variable(rest.substr(0, end))) names.emplace(rest.substr(0, end));
      rest.remove_prefix(end + 1);
    }
  } else if (value.is_structured()) {
    // Iterating an object gives its values, so keys are not searched for references.
    for (const Json& item : value)
      detail_variables(item, names);
  }
}

// Builds the page's view of one server. The required variables are the references found anywhere
// in the entry together with the keys of its "env"; the set sorts them and drops repeats.
Json server_object(const std::string& name, const Json& entry, const Json& manifest) {
  std::set<std::string> variables;
  detail_variables(entry, variables);
  const Json& env = json_policy::member_or_null(entry, "env");
  if (env.is_object()) {
    // A key counts even when its value is a literal: {"TOKEN": "abc"} still lists TOKEN.
    for (const auto& [key, ignored] : env.items())
      if (valid_variable(key)) variables.insert(key);
  }
  // The plugin root variables are taken out last, so neither way of collecting names can list them
  // as required.
  variables.erase("CLAUDE_PLUGIN_ROOT");
  variables.erase("CODEX_PLUGIN_ROOT");
  const Json& args = json_policy::member_or_null(entry, "args");
  // An entry's own "software" is preferred as soon as the key exists. If it is not a string the
  // result is null, without falling back to the manifest.
  const Json& software =
      entry.contains("software") ? entry["software"] : json_policy::member_or_null(manifest, "software");
  return Json{{"args", args.is_array() ? args : Json::array()},
              {"command", json_policy::member_or_null(entry, "command")},
              {"name", name},
              {"requiredEnv", variables},
              {"software", software.is_string() ? software : Json(nullptr)},
              {"url", json_policy::member_or_null(entry, "url")}};
}

// Flattens the groups of one event into a single action list. A group without a "hooks" array adds
// nothing, and an event left without actions still appears with an empty list.
Json hook_object(const std::string& event, const Json& groups) {
  Json actions = Json::array();
  for (const Json& group : groups) {
    const Json& hooks = json_policy::member_or_null(group, "hooks");
    if (!hooks.is_array()) continue;
    for (const Json& action : hooks) {
      const Json& type = json_policy::member_or_null(action, "type");
      const Json& command = json_policy::member_or_null(action, "command");
      actions.push_back(Json{{"command", command.is_string() ? command : Json(nullptr)},
                             {"kind", type.is_string() ? type : Json("prompt")}});
    }
  }
  return Json{{"actions", std::move(actions)}, {"event", event}};
}

Json string_or_null(const Json& manifest, std::string_view key) {
  const Json& value = json_policy::member_or_null(manifest, key);
  return value.is_string() ? value : Json(nullptr);
}

// Handles commands declared as an object keyed by name. The map holds pointers into that object,
// which must stay unchanged meanwhile, and gives a fixed key order.
Status command_map(const fs::path& plugin, const Json& commands, Documents& documents) {
  std::map<std::string, const Json*> sorted;
  for (const auto& [key, entry] : commands.items())
    sorted.emplace(key, &entry);
  for (const auto& [key, entry] : sorted) {
    std::string text;
    // "source" takes precedence over inline "content". Several files are joined by newlines, so
    // front matter is looked for only if the first one opens with "---".
    if (entry->is_object() && entry->contains("source")) {
      CORVI_TRY(files, paths(plugin, (*entry)["source"]));
      for (std::size_t i = 0; i < files.size(); ++i) {
        CORVI_TRY(part, detail_text(files[i]));
        text += (i == 0 ? "" : "\n") + part;
      }
    } else {
      const Json& content = json_policy::member_or_null(*entry, "content");
      if (content.is_string()) text = content.get<std::string>();
    }
    Json document = detail_document(key, text);
    const Json& description = json_policy::member_or_null(*entry, "description");
    // A description in the manifest replaces the one from the front matter, but only if it is a
    // string.
    if (description.is_string()) document["description"] = description;
    // Replaces a command of the same name found in the default folder, which details() reads
    // earlier.
    documents[key] = std::move(document);
  }
  return {};
}

}  // namespace

// Gathers the page's detail view of one registered plugin. The name is checked before it is used
// as a folder name, and a failure in any component fails the call rather than giving a partial
// view.
Result<Json> PluginManager::details(const std::string& name) const {
  CORVI_TRY_STATUS(check_plugin_name(name));
  CORVI_TRY(records, list());
  const auto record = std::ranges::find(records, name, &PluginRecord::name);
  if (record == records.end()) return fail("Plugin is not installed");
  CORVI_TRY(plugins, directory());
  const fs::path plugin = plugins / name;
  CORVI_TRY(manifest_file, component(plugin, "./.claude-plugin/plugin.json"));
  CORVI_TRY(manifest, read_json(manifest_file));
  const Json& manifest_name = json_policy::member_or_null(manifest, "name");
  // The folder's manifest must still carry the registered name; otherwise the details would
  // describe a different plugin than the record.
  if (!manifest_name.is_string() || manifest_name.get<std::string>() != name)
    return fail("Plugin identity changed");

  Documents skills;
  Documents commands;
  // Each kind reads its default folder first and then the manifest's declaration, so declared
  // entries win over default ones of the same name.
  for (const auto& [key, mode, documents] :
       {std::tuple{"skills", Mode::Skills, &skills}, std::tuple{"commands", Mode::Commands, &commands}}) {
    if (present(plugin / key)) {
      CORVI_TRY(folder, component(plugin, std::string("./") + key));
      CORVI_TRY_STATUS(detail_documents(folder, mode, *documents, 0));
    }
    const Json& declared = json_policy::member_or_null(manifest, key);
    // member_or_null() gives null both for a missing key and for an explicit null. Only the
    // missing key is skipped; an explicit null goes on to paths().
    if (declared.is_null() && !manifest.contains(key)) continue;
    if (mode == Mode::Commands && declared.is_object()) {
      CORVI_TRY_STATUS(command_map(plugin, declared, *documents));
      continue;
    }
    CORVI_TRY(folders, paths(plugin, declared));
    for (const fs::path& folder : folders)
      CORVI_TRY_STATUS(detail_documents(folder, mode, *documents, 0));
  }

  Documents servers;
  if (present(plugin / ".mcp.json"))
    CORVI_TRY_STATUS(detail_config(plugin, "./.mcp.json", "mcpServers", servers));
  if (manifest.contains("mcpServers"))
    CORVI_TRY_STATUS(detail_config(plugin, manifest["mcpServers"], "mcpServers", servers));
  // Both sources are joined before mcp() sees them, so it judges the final set. Only its success
  // or failure is used here.
  Json merged = Json::object();
  for (const auto& [server, entry] : servers)
    merged[server] = entry;
  CORVI_TRY_STATUS(mcp(plugin, merged));

  Documents hook_groups;
  // Other formats keep the map empty and so report no hooks.
  if (record->format == "claude") {
    if (present(plugin / "hooks" / "hooks.json"))
      CORVI_TRY_STATUS(detail_config(plugin, "./hooks/hooks.json", "hooks", hook_groups));
    if (manifest.contains("hooks"))
      CORVI_TRY_STATUS(detail_config(plugin, manifest["hooks"], "hooks", hook_groups));
  }

  // The maps are ordered by key, which gives the page the same order on each call.
  const auto values = [](const Documents& documents) {
    Json out = Json::array();
    for (const auto& [key, document] : documents)
      out.push_back(document);
    return out;
  };
  Json server_list = Json::array();
  for (const auto& [server, entry] : servers)
    server_list.push_back(server_object(server, entry, manifest));
  Json hook_list = Json::array();
  for (const auto& [event, groups] : hook_groups)
    hook_list.push_back(hook_object(event, groups));
  Json prompts = Json::array();
  const Json& listed = json_policy::member_or_null(manifest, "prompts");
  // Takes the first three strings; other values are skipped without counting. [1, "a", "b", "c",
  // "d"] gives "a", "b" and "c".
  for (const Json& prompt : listed.is_array() ? listed : Json::array()) {
    if (prompts.size() == 3) break;
    if (prompt.is_string()) prompts.push_back(prompt);
  }
  const Json& display_name = json_policy::member_or_null(manifest, "displayName");
  return Json{{"category", string_or_null(manifest, "category")},
              {"commands", values(commands)},
              {"displayName", display_name.is_string() ? display_name : Json(name)},
              {"homepage", string_or_null(manifest, "homepage")},
              {"hooks", std::move(hook_list)},
              {"prompts", std::move(prompts)},
              {"servers", std::move(server_list)},
              {"skills", values(skills)}};
}

}  // namespace plugin_manager
