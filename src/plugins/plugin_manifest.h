#pragma once
// The agent plugin manifest in its three outside layouts (".claude-plugin",
// ".codex-plugin" and the portable root "plugin.json"), the component paths
// it declares, its MCP server and hook declarations, and the one normalised
// ".claude-plugin/plugin.json" every installed plugin carries.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_policy.h"
#include "common/result.h"

namespace plugin_manager {

// The schema a portable root "plugin.json" must declare.
inline constexpr std::string_view kPortableSchemaUrl =
    "https://plugins.corvi.app/schemas/1.0.0/plugin.schema.json";

// 1 to 128 characters: a lower-case ASCII letter, then lower-case letters,
// digits or "-"; "corvi" is reserved.
bool valid_plugin_name(std::string_view name);
// valid_plugin_name, refused with "Invalid or reserved plugin name".
Status check_plugin_name(std::string_view name);

// The value pretty-printed with two spaces, keys in byte order at every
// depth, no line feed at the end.
std::string pretty_sorted(const Json& value);

// The file parsed as JSON; a linked path is refused.
Result<Json> read_json(const std::filesystem::path& file);

// `relative` ("." or "./…", no "..", "\", ":" or NUL) resolved inside the
// plugin folder; it must exist there with no link on the way.
Result<std::filesystem::path> component(const std::filesystem::path& plugin, std::string_view relative);

// A component path or a list of them, resolved in order.
Result<std::vector<std::filesystem::path>> paths(const std::filesystem::path& plugin, const Json& value);

// Validates an MCP declaration: a file path, a list, {"mcpServers": map} or a
// server map.
Status mcp(const std::filesystem::path& plugin, const Json& value);

// Validates a hooks declaration: a file path, a list, {"hooks": events} or an
// event map.
Status hooks(const std::filesystem::path& plugin, const Json& value);

struct PluginManifest {
  std::string format;  // "claude" or "codex"
  Json manifest;       // as written to ".claude-plugin/plugin.json"
  std::vector<std::string> skipped;
};

// Finds and checks the plugin's manifest, and writes its normalised form to
// ".claude-plugin/plugin.json" in the folder, which must be one we may change.
Result<PluginManifest> manifest(const std::filesystem::path& plugin);

}  // namespace plugin_manager
