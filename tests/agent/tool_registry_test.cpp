// The host tool registry against what the agent is told: the interface's tool
// specs (ui/src/agent/tools, written out by ui/build/tool-manifest.ts) and the
// stand-in runtime's tool list (resources/runtime, written out by
// runtime_catalogue.mjs). A host tool nobody declares is never called; an
// interface tool the host should answer but does not know is answered by
// nobody; a name claimed twice is answered by whichever side looks first.
#include "agent/tool_registry.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "support/temp_dir.h"

namespace {

using tool_registry::Target;

struct InterfaceTool {
  std::string declared_by;  // "interface", "harness", "runtime" or empty
  bool host = false;
  bool handled = false;
};

const std::map<std::string, InterfaceTool>& interface_tools() {
  static const std::map<std::string, InterfaceTool> tools = [] {
    std::map<std::string, InterfaceTool> read;
    const Json manifest = Json::parse(test_support::read_file(CORVI_TOOL_MANIFEST));
    for (const Json& tool : manifest.at("tools")) {
      const Json& declared = tool.at("declaredBy");
      read[tool.at("name").get<std::string>()] = {
          .declared_by = declared.is_string() ? declared.get<std::string>() : std::string(),
          .host = tool.at("host").get<bool>(),
          .handled = tool.at("handled").get<bool>()};
    }
    return read;
  }();
  return tools;
}

const std::set<std::string>& runtime_catalogue() {
  static const std::set<std::string> names = [] {
    std::set<std::string> read;
    for (const Json& tool : Json::parse(test_support::read_file(CORVI_RUNTIME_CATALOGUE)))
      read.insert(tool.at("name").get<std::string>());
    return read;
  }();
  return names;
}

bool answered_by_host(std::string_view name) {
  const tool_registry::HostTool* entry = tool_registry::find(name);
  return entry != nullptr && entry->target != Target::Runtime;
}

TEST(ToolRegistry, EveryHostToolIsDeclaredToTheAgent) {
  ASSERT_TRUE(interface_tools().contains("copy_files"));
  for (const tool_registry::HostTool& tool : tool_registry::host_tools()) {
    if (tool.target == Target::Runtime) continue;
    const std::string name(tool.name);
    const auto spec = interface_tools().find(name);
    ASSERT_NE(spec, interface_tools().end()) << name << " has no spec in ui/src/agent/tools";
    EXPECT_TRUE(spec->second.host) << name << ": its spec does not say the host answers it";
    if (spec->second.declared_by == "runtime")
      EXPECT_TRUE(runtime_catalogue().contains(name)) << name << " is not in the runtime's tool list";
  }
}

TEST(ToolRegistry, EveryInterfaceToolIsHandledAndKnownWhereItRuns) {
  for (const auto& [name, tool] : interface_tools()) {
    EXPECT_TRUE(tool.handled) << name << ": its spec has no run, question or answer";
    EXPECT_NE(tool.declared_by, "") << name << ": nobody declares it to the agent";
    EXPECT_EQ(tool.host, answered_by_host(name)) << name << ": the spec and the host registry disagree";
  }
}

TEST(ToolRegistry, NoHostOrInterfaceToolShadowsARuntimeTool) {
  ASSERT_TRUE(runtime_catalogue().contains("save_project"));
  // A runtime-declared tool the host also answers (view_frames: the host views
  // local images itself, the runtime every other frame request) says so in its spec.
  for (const auto& [name, tool] : interface_tools()) {
    if (tool.declared_by != "runtime") EXPECT_FALSE(runtime_catalogue().contains(name)) << name;
  }
  for (const tool_registry::HostTool& tool : tool_registry::host_tools()) {
    const std::string name(tool.name);
    const auto spec = interface_tools().find(name);
    if (tool.target != Target::Runtime &&
        (spec == interface_tools().end() || spec->second.declared_by != "runtime"))
      EXPECT_FALSE(runtime_catalogue().contains(name)) << name;
  }
}

TEST(ToolRegistry, EachEntryCarriesWhatItsTargetNeeds) {
  std::set<std::string_view> seen;
  for (const tool_registry::HostTool& tool : tool_registry::host_tools()) {
    EXPECT_TRUE(seen.insert(tool.name).second) << tool.name << " is listed twice";
    EXPECT_EQ(tool_registry::find(tool.name), &tool);
    switch (tool.target) {
      case Target::Runtime:
        // The runtime runs them; an entry says what the host does around the call.
        EXPECT_TRUE(tool.core == nullptr && tool.handler == nullptr) << tool.name;
        EXPECT_TRUE(tool.changes_project || tool.reads_user_files || tool.after != nullptr) << tool.name;
        break;
      case Target::Core:
        EXPECT_NE(tool.core == nullptr, tool.handler == nullptr) << tool.name << " needs one way to run";
        break;
      case Target::Server:
        EXPECT_TRUE(tool.core == nullptr && tool.handler != nullptr) << tool.name;
        break;
    }
    if (tool.target != Target::Runtime) EXPECT_FALSE(tool.reads_user_files || tool.after) << tool.name;
    if (tool.rerun_after_refusal) EXPECT_TRUE(tool.project_files) << tool.name;
    if (tool.project_files) EXPECT_NE(tool.core, nullptr) << tool.name;
  }
  EXPECT_EQ(tool_registry::find("unknown_tool"), nullptr);
}

}  // namespace
