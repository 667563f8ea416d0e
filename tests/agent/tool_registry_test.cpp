// The host tool registry against the two other lists of tool names: the
// interface's own tools (ui/src/agent/toolDefinitions.ts) and the runtime's
// catalogue (the runtime shipped in resources/). A name claimed twice would be
// answered by whichever side looks first.
#include "agent/tool_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tool_registry::Target;

const fs::path kSource = CORVI_SOURCE_DIR;

// The quoted names of the lines of `file` matching `line` (its group 1).
std::set<std::string> names_in(const fs::path& file, const std::regex& line) {
  const std::string text = test_support::read_file(file);
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
    names.insert((*it)[1]);
  return names;
}

std::set<std::string> interface_tools() {
  const std::string text = test_support::read_file(kSource / "ui/src/agent/toolDefinitions.ts");
  const auto start = text.find("INTERFACE_TOOL_NAMES = [");
  const auto end = text.find("] as const", start);
  if (start == std::string::npos || end == std::string::npos) return {};
  const std::string list = text.substr(start, end - start);
  std::set<std::string> names;
  const std::regex quoted("'([a-z0-9_]+)'");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), quoted); it != std::sregex_iterator(); ++it)
    names.insert((*it)[1]);
  return names;
}

std::set<std::string> runtime_catalogue() {
  return names_in(kSource / "resources/runtime/src/runtime/tools.js",
                  std::regex("\n    name: '([a-z0-9_]+)',"));
}

// What the interface answers by itself: files it hands over, the plan, questions
// to the user and the Dock.
const std::set<std::string> kInterfaceAnswers = {"deliver_files", "update_plan", "request_user_input",
                                                 "dock_find_icon", "dock_button"};

TEST(ToolRegistry, EveryInterfaceToolIsAnsweredInExactlyOnePlace) {
  const std::set<std::string> tools = interface_tools();
  ASSERT_TRUE(tools.contains("copy_files"));
  for (const std::string& name : tools) {
    const tool_registry::HostTool* entry = tool_registry::find(name);
    const bool host = entry != nullptr && entry->target != Target::Runtime;
    EXPECT_NE(host, kInterfaceAnswers.contains(name)) << name;
  }
  for (const std::string& name : kInterfaceAnswers)
    EXPECT_TRUE(tools.contains(name)) << name << " is no longer an interface tool";
}

TEST(ToolRegistry, NoHostOrInterfaceToolShadowsARuntimeTool) {
  const std::set<std::string> runtime = runtime_catalogue();
  ASSERT_TRUE(runtime.contains("save_project"));
  for (const std::string& name : interface_tools())
    EXPECT_FALSE(runtime.contains(name)) << name;
  // view_frames is both by design: the host views local images itself and
  // every other frame request (comp frames, videos, ranges) is the runtime's.
  for (const tool_registry::HostTool& tool : tool_registry::host_tools()) {
    if (tool.target != Target::Runtime && tool.name != "view_frames")
      EXPECT_FALSE(runtime.contains(std::string(tool.name))) << tool.name;
  }
}

TEST(ToolRegistry, EachEntryCarriesWhatItsTargetNeeds) {
  std::set<std::string_view> seen;
  for (const tool_registry::HostTool& tool : tool_registry::host_tools()) {
    EXPECT_TRUE(seen.insert(tool.name).second) << tool.name << " is listed twice";
    EXPECT_EQ(tool_registry::find(tool.name), &tool);
    switch (tool.target) {
      case Target::Runtime:
        // The runtime runs them; the host only follows what they change.
        EXPECT_TRUE(tool.core == nullptr && tool.handler == nullptr) << tool.name;
        EXPECT_TRUE(tool.changes_project) << tool.name;
        break;
      case Target::Core:
        EXPECT_NE(tool.core == nullptr, tool.handler == nullptr) << tool.name << " needs one way to run";
        break;
      case Target::Server:
        EXPECT_TRUE(tool.core == nullptr && tool.handler != nullptr) << tool.name;
        break;
    }
    if (tool.rerun_after_refusal) EXPECT_TRUE(tool.project_files) << tool.name;
    if (tool.project_files) EXPECT_NE(tool.core, nullptr) << tool.name;
  }
  EXPECT_EQ(tool_registry::find("unknown_tool"), nullptr);
}

}  // namespace
