/*
 * Checks a plugin folder's manifest and rewrites it in a single layout. `manifest` drives the
 * work: it reads the first layout it finds, checks the name and the typed fields, copies the known
 * keys into a new object and lists the others as skipped. The paths in the kept keys then go
 * through `component`, and the MCP and hook declarations through `mcp` and `hooks`, which open the
 * files they name with `read_json`. The write comes last, so a refusal at an earlier step leaves
 * the folder as it was. The functions share no state, and the first failure ends the run.
 */
#include "plugins/plugin_manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "common/web_url.h"
#include "files/corvi_files.h"
#include "files/file_reads.h"
#include "plugins/plugin_staging.h"

namespace plugin_manager {
namespace fs = std::filesystem;
namespace {

// A key holding null counts as present, so {"args": null} goes on to the array check and is
// refused. Callers ask this before a const operator[], which is undefined for an absent key.
bool has(const Json& object, std::string_view key) {
  return object.is_object() && object.contains(key);
}

bool ascii_lower_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool valid_server_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool object_of_strings(const Json& value) {
  return value.is_object() && std::ranges::all_of(value, [](const Json& item) { return item.is_string(); });
}

Status validate_server(const std::string& name, const Json& entry) {
  if (!valid_server_name(name)) return fail("Invalid MCP server name");
  if (!entry.is_object()) return fail("Invalid MCP server");
  const Json& type = json_policy::member_or_null(entry, "type");
  // A missing or non-string type means "stdio". An entry with just a url is therefore refused for
  // its missing command: remote servers must name "sse" or "http".
  const std::string transport = type.is_string() ? type.get<std::string>() : "stdio";
  const Json& url = json_policy::member_or_null(entry, "url");
  const Json& command = json_policy::member_or_null(entry, "command");
  // Stays false for a transport that neither branch knows, so "ws" ends in the same refusal as an
  // "http" entry with an unusable url.
  bool valid = false;
  if (transport == "sse" || transport == "http") {
    valid = url.is_string() && web_url::parse(url.get<std::string>()).has_value();
  } else if (transport == "stdio") {
    valid = command.is_string() && !command.get<std::string>().empty();
  }
  if (!valid) return fail("Unsupported or invalid MCP transport");
  if (has(entry, "args")) {
    const Json& args = entry["args"];
    if (!args.is_array() || !std::ranges::all_of(args, [](const Json& arg) { return arg.is_string(); }))
      return fail("Invalid MCP arguments");
  }
  for (const std::string_view key : {"env", "headers"}) {
    if (has(entry, key) && !object_of_strings(entry[std::string(key)])) return failf("Invalid MCP {}", key);
  }
  return {};
}

// The object's members in ascending byte order of their keys.
std::vector<std::pair<std::string, const Json*>> sorted_members(const Json& object) {
  // The pointers lead into `object`, which must outlive the list and stay unchanged while it is
  // used. Walking sorted keys makes the first reported failure independent of the order in the
  // file.
  std::vector<std::pair<std::string, const Json*>> members;
  for (const auto& [key, value] : object.items())
    members.emplace_back(key, &value);
  std::ranges::sort(members, {}, &std::pair<std::string, const Json*>::first);
  return members;
}

Status write_manifest(const fs::path& plugin, const Json& manifest) {
  const fs::path folder = plugin / ".claude-plugin";
  const fs::path file = folder / "plugin.json";
  // Checked before the folder is created, so create_directories does not work through a link. The
  // file is then truncated in place, which is why the caller must already hold the parsed manifest
  // in memory.
  CORVI_TRY_STATUS(corvi_files::reject_links(file));
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail(error.message());
  // A link planted after the check is not followed out of the plugin.
  const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return fail(errno_text());
  return fd_io::write_all(fd.get(), pretty_sorted(manifest));
}

}  // namespace

// The length is in bytes, and just the exact word is reserved: "corvi-tools" passes. A name
// doubles as a folder name under "plugins"; with no "." or "/" in the alphabet it can't be ".." or
// look like a staging folder such as ".install-x".
bool valid_plugin_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name == "corvi") return false;
  if (name.front() < 'a' || name.front() > 'z') return false;
  return std::ranges::all_of(name, [](char c) { return ascii_lower_or_digit(c) || c == '-'; });
}

Status check_plugin_name(std::string_view name) {
  if (!valid_plugin_name(name)) return fail("Invalid or reserved plugin name");
  return {};
}

std::string pretty_sorted(const Json& value) {
  return json_policy::pretty(value);
}

Result<Json> read_json(const fs::path& file) {
  CORVI_TRY_STATUS(corvi_files::reject_links(file));
  CORVI_TRY(bytes, file_reads::read_if_exists(file));
  // An absent file becomes an ordinary failure with the system's text for ENOENT. `manifest`
  // relies on this for a folder that has none of the three layouts.
  if (!bytes) return fail(errno_text(ENOENT));
  return json_policy::parse(*bytes);
}

Result<fs::path> component(const fs::path& plugin, std::string_view relative) {
  constexpr std::string_view kEscapes = "Plugin component escapes its root";
  // Both ".." and a bare "skills" fail here, since anything longer than one character must start
  // with "./". "./" itself passes and resolves to the plugin folder.
  if (relative.empty() || (relative.size() == 1 && relative != ".") ||
      (relative.size() > 1 && !relative.starts_with("./")))
    return fail(std::string(kEscapes));
  // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
  // end before it.
  if (relative.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
    return fail(std::string(kEscapes));
  // Compares whole segments: "./a/.." splits into ".", "a" and ".." and is refused, while "./a..b"
  // passes. Without a further slash, `end` becomes the size and `start` moves past it, which ends
  // the loop.
  for (std::size_t start = 0; start <= relative.size();) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    if (relative.substr(start, end - start) == "..") return fail(std::string(kEscapes));
    start = end + 1;
  }
  fs::path joined = (plugin / std::string(relative)).lexically_normal();
  // Normalising "." or "./a/" leaves a trailing slash and so an empty file name. Dropping it makes
  // the path end in the entry's own name.
  if (joined.filename().empty()) joined = joined.parent_path();
  CORVI_TRY_STATUS(corvi_files::reject_links(joined));
  if (!present(joined)) return failf("Missing plugin component: {}", relative);
  return joined;
}

Result<std::vector<fs::path>> paths(const fs::path& plugin, const Json& value) {
  std::vector<fs::path> resolved;
  if (value.is_string()) {
    CORVI_TRY(path, component(plugin, value.get<std::string>()));
    resolved.push_back(std::move(path));
    return resolved;
  }
  if (!value.is_array()) return fail("Expected plugin component path(s)");
  for (const Json& item : value) {
    if (!item.is_string()) return fail("Expected plugin component path");
    CORVI_TRY(path, component(plugin, item.get<std::string>()));
    resolved.push_back(std::move(path));
  }
  return resolved;
}

Status mcp(const fs::path& plugin, const Json& value) {
  if (value.is_string()) {
    CORVI_TRY(file, component(plugin, value.get<std::string>()));
    CORVI_TRY(parsed, read_json(file));
    if (!parsed.is_object()) return fail("Invalid MCP configuration file");
    // A file's content is an object here, so this call takes the map branch and can't lead to
    // another file.
    return mcp(plugin, parsed);
  }
  if (value.is_array()) {
    for (const Json& item : value)
      CORVI_TRY_STATUS(mcp(plugin, item));
    return {};
  }
  if (!value.is_object()) return fail("Invalid MCP configuration");
  // Without "mcpServers" the object itself is the server map. An empty map passes, but
  // {"mcpServers": null} is refused.
  const Json& servers = has(value, "mcpServers") ? value["mcpServers"] : value;
  if (!servers.is_object()) return fail("Invalid MCP servers");
  for (const auto& [name, entry] : sorted_members(servers))
    CORVI_TRY_STATUS(validate_server(name, *entry));
  return {};
}

Status hooks(const fs::path& plugin, const Json& value) {
  if (value.is_string()) {
    CORVI_TRY(file, component(plugin, value.get<std::string>()));
    CORVI_TRY(parsed, read_json(file));
    // A hooks file needs the "hooks" member, unlike an inline declaration, which may also be the
    // bare event map.
    const Json& declared = json_policy::member_or_null(parsed, "hooks");
    if (!declared.is_object()) return fail("Invalid plugin hooks file");
    return hooks(plugin, declared);
  }
  if (value.is_array()) {
    for (const Json& item : value)
      CORVI_TRY_STATUS(hooks(plugin, item));
    return {};
  }
  if (!value.is_object()) return fail("Invalid plugin hooks");
  const Json& events = has(value, "hooks") ? value["hooks"] : value;
  if (!events.is_object()) return fail("Invalid plugin hooks");
  // Iterating an object yields its values. {"Stop": [{}]} passes and {"Stop": {}} is refused;
  // event names are not compared with a list.
  for (const Json& groups : events) {
    if (!groups.is_array() ||
        !std::ranges::all_of(groups, [](const Json& group) { return group.is_object(); }))
      return fail("Invalid plugin hook events");
  }
  return {};
}

// The order of the branches decides when several layouts are present: ".claude-plugin" wins. Since
// the result is written there, a second run on a "codex" folder would report "claude".
Result<PluginManifest> manifest(const fs::path& plugin) {
  PluginManifest out;
  Json read;
  if (present(plugin / ".claude-plugin" / "plugin.json")) {
    CORVI_TRY(parsed, read_json(plugin / ".claude-plugin" / "plugin.json"));
    read = std::move(parsed);
    out.format = "claude";
  } else if (present(plugin / "plugin.json")) {
    CORVI_TRY(parsed, read_json(plugin / "plugin.json"));
    const Json& schema = json_policy::member_or_null(parsed, "$schema");
    if (!schema.is_string() || schema.get<std::string>() != kPortableSchemaUrl)
      return fail("Unsupported portable plugin schema");
    read = std::move(parsed);
    out.format = "codex";
  } else {
    CORVI_TRY(parsed, read_json(plugin / ".codex-plugin" / "plugin.json"));
    read = std::move(parsed);
    out.format = "codex";
  }
  if (!read.is_object()) return fail("Invalid plugin manifest");
  const Json& name = json_policy::member_or_null(read, "name");
  if (!name.is_string()) return fail("Missing plugin name");
  CORVI_TRY_STATUS(check_plugin_name(name.get<std::string>()));
  for (const std::string_view key : {"version", "description"}) {
    if (has(read, key) && !read[std::string(key)].is_string()) return failf("Invalid plugin {}", key);
  }
  if (has(read, "author") && !json_policy::member_or_null(read["author"], "name").is_string())
    return fail("Invalid plugin author");

  static constexpr std::array<std::string_view, 16> kKept = {
      "name",    "version",  "description", "author",     "displayName", "software",
      "prompts", "category", "homepage",    "repository", "license",     "keywords",
      "skills",  "agents",   "commands",    "mcpServers"};
  // An alias of the returned manifest, so what is added below reaches both the caller and the
  // written file.
  Json& kept = out.manifest = Json::object();
  for (const auto& [key, value] : sorted_members(read)) {
    // Unknown keys don't refuse the plugin, they are reported in `skipped`. "hooks" joins them in
    // the "codex" format, whose hook files are skipped below too.
    const bool keep =
        std::ranges::find(kKept, key) != kKept.end() || (key == "hooks" && out.format == "claude");
    if (keep) {
      kept[key] = *value;
    } else {
      out.skipped.push_back(key);
    }
  }
  const auto skip_present = [&](std::string_view file, bool once) {
    if (!present(plugin / file)) return;
    if (once && std::ranges::find(out.skipped, file) != out.skipped.end()) return;
    out.skipped.emplace_back(file);
  };
  for (const std::string_view file : {".lsp.json", "monitors/monitors.json", "settings.json"})
    skip_present(file, false);
  if (out.format == "codex") {
    for (const std::string_view file : {".app.json", "hooks/hooks.json", "hooks.json"})
      skip_present(file, true);
    if (present(plugin / "mcp.json")) {
      if (has(kept, "mcpServers")) return fail("Conflicting portable MCP configuration");
      // Recorded as if declared, so the "mcpServers" check further down validates the file. A
      // manifest that also declares servers is refused, as neither source takes precedence.
      kept["mcpServers"] = "./mcp.json";
    }
  }

  if (has(kept, "skills")) {
    CORVI_TRY(skills, paths(plugin, kept["skills"]));
    for (const fs::path& skill : skills) {
      std::error_code error;
      if (!fs::is_directory(skill, error)) return fail("Expected plugin skill directory");
    }
  }
  if (has(kept, "agents")) CORVI_TRY_STATUS(paths(plugin, kept["agents"]));
  if (has(kept, "commands")) {
    const Json& commands = kept["commands"];
    if (commands.is_object()) {
      for (const auto& [command, entry] : sorted_members(commands)) {
        // Equal answers mean both or neither. An entry that isn't an object has neither, so it
        // stops here before it is indexed.
        if (has(*entry, "source") == has(*entry, "content"))
          return fail("Expected one plugin command source or content");
        if (has(*entry, "source")) {
          CORVI_TRY_STATUS(paths(plugin, (*entry)["source"]));
        } else if (!(*entry)["content"].is_string()) {
          return fail("Invalid plugin command");
        }
      }
    } else {
      CORVI_TRY_STATUS(paths(plugin, commands));
    }
  }
  if (has(kept, "hooks")) CORVI_TRY_STATUS(hooks(plugin, kept["hooks"]));
  // The conventional files are checked even when the manifest doesn't mention them, in addition to
  // what it declares.
  if (out.format == "claude" && present(plugin / "hooks" / "hooks.json"))
    CORVI_TRY_STATUS(hooks(plugin, "./hooks/hooks.json"));
  if (has(kept, "mcpServers")) CORVI_TRY_STATUS(mcp(plugin, kept["mcpServers"]));
  if (present(plugin / ".mcp.json")) CORVI_TRY_STATUS(mcp(plugin, "./.mcp.json"));

  CORVI_TRY_STATUS(write_manifest(plugin, kept));
  return out;
}

}  // namespace plugin_manager
