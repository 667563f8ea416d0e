// What the desktop reads of the runtime's tool entries: the product metadata,
// the internal tools, and the flat descriptions the agent and the interface see.

#include <algorithm>
#include <array>

#include "runtime/tool_catalogue.h"

namespace tool_catalogue {
namespace {

constexpr std::array<std::string_view, 4> kInternalToolNames = {
    "corvi_runtime_status", "corvi_reference_layers", "corvi_reference_snapshot", "corvi_reference_resolve"};

constexpr std::string_view kMetaPrefix = "corvi/";

// A member of an object, or null when the value is no object or lacks it.
const Json& member(const Json& value, std::string_view key) {
  // Static because the function returns a reference, which must outlive the call. A found member
  // is a reference into `value`, so callers keep that object alive while they use it.
  static const Json kNull;
  if (!value.is_object()) return kNull;
  const auto found = value.find(key);
  return found != value.end() ? *found : kNull;
}

}  // namespace

// Gives the metadata from either of two layouts. A nested "corvi" object wins outright, and
// prefixed keys beside it are then ignored; without either the result is an empty object.
Json corvi_meta(const Json& tool) {
  const Json& meta = member(tool, "_meta");
  if (const auto nested = meta.is_object() ? meta.find("corvi") : meta.end();
      meta.is_object() && nested != meta.end() && nested->is_object()) {
    return *nested;
  }
  Json result = Json::object();
  if (!meta.is_object()) return result;
  // Views and pointers into `meta`, which belongs to `tool`; values are copied only when they go
  // into the result.
  std::vector<std::pair<std::string_view, const Json*>> prefixed;
  for (const auto& [key, value] : meta.items()) {
    if (std::string_view(key).starts_with(kMetaPrefix)) prefixed.emplace_back(key, &value);
  }
  // Sorted by full key, so the insertion order does not depend on how the runtime ordered its
  // metadata. The loop then strips the prefix: "corvi/area" becomes "area".
  std::ranges::sort(prefixed, {}, &std::pair<std::string_view, const Json*>::first);
  for (const auto& [key, value] : prefixed)
    result[std::string(key.substr(kMetaPrefix.size()))] = *value;
  return result;
}

bool is_internal_name(std::string_view name) {
  return std::ranges::find(kInternalToolNames, name) != kInternalToolNames.end();
}

// A listed name is enough by itself; otherwise the metadata flag decides, and only a boolean true
// counts.
bool is_internal_tool(const Json& tool) {
  const Json& name = member(tool, "name");
  if (name.is_string() && is_internal_name(name.get_ref<const std::string&>())) return true;
  // Held in a local because `internal` below refers into it.
  const Json meta = corvi_meta(tool);
  const Json& internal = member(meta, "internal");
  return internal.is_boolean() && internal.get<bool>();
}

// Missing fields become null, with two exceptions: "changesProject" becomes false unless it is
// exactly true, and a missing input schema becomes {"type": "object"}. A schema that is present
// but null is passed on as null.
Json flatten_tool(const Json& tool) {
  const Json meta = corvi_meta(tool);
  const bool has_schema = tool.is_object() && tool.contains("inputSchema");
  // Keys in byte order.
  return {
      {"affects", member(meta, "affects")},
      {"area", member(meta, "area")},
      {"brief", member(meta, "brief")},
      {"catalogOrder", member(meta, "catalogOrder")},
      {"category", member(meta, "category")},
      {"changesProject", member(meta, "changesProject") == true},
      {"description", member(tool, "description")},
      {"displayName", member(meta, "displayName")},
      {"group", member(meta, "group")},
      {"inputSchema", has_schema ? tool.at("inputSchema") : Json{{"type", "object"}}},
      {"name", member(tool, "name")},
      {"resident", member(meta, "resident")},
      {"risk", member(meta, "risk")},
      {"summaryTemplate", member(meta, "summaryTemplate")},
      {"tier", member(meta, "tier")},
  };
}

// Keeps the runtime's order and any duplicate names.
std::vector<Json> collect_public_tools(const std::vector<Json>& tools) {
  std::vector<Json> flat;
  for (const Json& tool : tools) {
    if (!is_internal_tool(tool)) flat.push_back(flatten_tool(tool));
  }
  return flat;
}

}  // namespace tool_catalogue
