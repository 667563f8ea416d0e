// The stand-in runtime that ships for local runs, driven the way the desktop
// drives the real one.

#include "runtime/runtime_sidecar.h"
#include "runtime/sidecar_support.h"
#include "runtime/tool_catalogue.h"
#include "support/temp_dir.h"

namespace {

using namespace sidecar_support;
using mcp_client::McpConnection;
using tool_catalogue::collect_public_tools;

// The calls share one manager and one child, so their order counts: the null paths hold until the
// save, and the layer added halfway is what the later search finds.
TEST(StandInRuntime, ServesTheToolsTheDesktopCallsByName) {
  SKIP_UNLESS_INSTALLED(
      std::filesystem::exists(std::filesystem::path(CORVI_STAND_IN_RUNTIME_DIR) / "node_modules"),
      "the stand-in runtime", CORVI_STAND_IN_RUNTIME_DIR);
  // Its After Effects presence is announced in a bridge folder of its own.
  const test_support::TempDir bridge{"corvi-stand-in-bridge"};
  // The launcher keeps a reference to the folder, so the folder is declared first. Destruction
  // runs backwards: `stop` shuts the child down and waits for the supervisor, then the manager
  // goes, and the folder last.
  const auto manager = SidecarManager::create(
      [&bridge] {
        return McpConnection::spawn({.program = CORVI_NODE,
                                     .args = {CORVI_STAND_IN_RUNTIME_DIR "/src/runtime/main.js"},
                                     .cwd = CORVI_STAND_IN_RUNTIME_DIR,
                                     .env = {{"CORVI_AE_BRIDGE_DIR", bridge.path().string()}},
                                     .label = CORVI_STAND_IN_RUNTIME_DIR});
      },
      test_config());
  const Stopped stop(manager);

  const auto tools = manager->list_tools();
  ASSERT_TRUE(tools) << tools.error();
  std::vector<std::string> listed;
  for (const Json& tool : collect_public_tools(**tools))
    listed.push_back(tool.at("name").get<std::string>());
  EXPECT_THAT(listed,
              testing::IsSupersetOf({"get_project_info", "get_project", "get_project_tree", "find_layer",
                                     "get_layer_property_tree", "execute_raw_jsx", "save_project"}));
  EXPECT_THAT(listed, testing::Not(testing::Contains(testing::StartsWith("corvi_"))));
  // The filter drops four tools of the raw list. A new public tool raises both sides alike, but a
  // new hidden one makes this number wrong.
  EXPECT_EQ((*tools)->size(), listed.size() + 4);

  const Json info = manager->call_tool({.tool_name = "get_project_info"});
  ASSERT_EQ(info.at("ok"), true) << info;
  EXPECT_TRUE(info.at("data").at("projectPath").is_null());

  // This name is absent from the filtered list, yet the call goes through: the filter decides what
  // is listed, not what `call_tool` accepts.
  const Json status =
      manager->call_tool({.tool_name = "corvi_runtime_status", .arguments = {{"healthOnly", true}}});
  ASSERT_EQ(status.at("ok"), true) << status;
  EXPECT_EQ(status.at("data").at("panelConnected"), true);
  EXPECT_FALSE(status.at("data").contains("project"));

  const Json added =
      manager->call_tool({.tool_name = "add_layer",
                          .arguments = {{"compName", "Main Comp"}, {"type", "null"}, {"name", "Rig"}}});
  ASSERT_EQ(added.at("ok"), true) << added;
  // One match proves two things: the layer outlived the call that added it, and the project held
  // no other match for that name.
  const Json found = manager->call_tool({.tool_name = "find_layer", .arguments = {{"name", "Rig"}}});
  EXPECT_EQ(found.at("data").at("matches").size(), 1u) << found;

  const Json saved =
      manager->call_tool({.tool_name = "save_project", .arguments = {{"path", "/projects/Spot/Spot.aep"}}});
  ASSERT_EQ(saved.at("ok"), true) << saved;
  EXPECT_EQ(saved.at("data").at("path"), "/projects/Spot/Spot.aep");
  // Null because this is the first save; a save placed earlier in the test would show up here.
  EXPECT_TRUE(saved.at("data").at("previousPath").is_null());
  EXPECT_EQ(manager->call_tool({.tool_name = "get_project"}).at("data").at("projectDirectory"),
            "/projects/Spot");

  // The comp is what this call reports missing, so a bad `compName` is an error of its own and not
  // an empty list of matches.
  const Json missing =
      manager->call_tool({.tool_name = "find_layer", .arguments = {{"name", "x"}, {"compName", "?"}}});
  EXPECT_EQ(missing.at("error").at("code"), "AE_COMP_NOT_FOUND");
  const Json refused =
      manager->call_tool({.tool_name = "save_project", .arguments = {{"path", "relative.aep"}}});
  EXPECT_EQ(refused.at("error").at("code"), "INVALID_TOOL_ARGUMENTS");
  EXPECT_EQ(manager->call_tool({.tool_name = "no_such_tool"}).at("error").at("code"), "UNKNOWN_TOOL");
}

// What the composer reads of the user's view: the active comp with its time,
// frame rate and selected layers; and frames of any comp drawn on a PNG sheet
// in the temporary folder's snapshots, each at the whole frame its time falls in.
TEST(StandInRuntime, AnswersTheActiveContextAndViewsCompFrames) {
  SKIP_UNLESS_INSTALLED(
      std::filesystem::exists(std::filesystem::path(CORVI_STAND_IN_RUNTIME_DIR) / "node_modules"),
      "the stand-in runtime", CORVI_STAND_IN_RUNTIME_DIR);
  test_support::TempDir temp;
  // TMPDIR moves the child's temporary folder into the test's own, so the sheet can be checked
  // below without meeting files of other runs. The folder must outlive the child, which `stop`
  // ends before `temp` is destroyed.
  const auto manager = SidecarManager::create(
      [&] {
        return McpConnection::spawn(
            {.program = CORVI_NODE,
             .args = {CORVI_STAND_IN_RUNTIME_DIR "/src/runtime/main.js"},
             .cwd = CORVI_STAND_IN_RUNTIME_DIR,
             .env = {{"TMPDIR", temp.path().string()}, {"CORVI_AE_BRIDGE_DIR", (temp / "bridge").string()}},
             .label = CORVI_STAND_IN_RUNTIME_DIR});
      },
      test_config());
  const Stopped stop(manager);

  const Json context = manager->call_tool({.tool_name = "get_active_context"});
  ASSERT_EQ(context.at("ok"), true) << context;
  EXPECT_EQ(context.at("data").at("activeComp").at("id"), 1);
  EXPECT_EQ(context.at("data").at("activeComp").at("name"), "Main Comp");
  EXPECT_EQ(context.at("data").at("activeComp").at("frameRate"), 30);
  EXPECT_EQ(context.at("data").at("currentTime"), 1);
  EXPECT_EQ(context.at("data").at("selectedLayers"),
            Json::parse(R"([{"index":1,"name":"Title","type":"text"}])"));

  // The first frame is asked by comp id and between two frames: 1.01 s at 30 frames a second is
  // 30.3, so frame 30 is drawn and its own time, 1, comes back. The second is asked by name, and
  // the answer gives the id it resolved to, 2.
  const Json viewed = manager->call_tool(
      {.tool_name = "view_frames",
       .arguments = Json::parse(
           R"({"frames":[{"comp":{"id":1},"time":1.01},{"comp":{"name":"Lower Third"},"time":0.5}]})")});
  ASSERT_EQ(viewed.at("ok"), true) << viewed;
  const Json& frames = viewed.at("data").at("frames");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].at("time"), 1);
  EXPECT_EQ(frames[0].at("frame"), 30);
  EXPECT_EQ(frames[1].at("comp").at("id"), 2);
  const std::filesystem::path sheet = viewed.at("data").at("sheetPath").get<std::string>();
  EXPECT_TRUE(sheet.native().starts_with((temp / "corvi-snapshots").native())) << sheet;
  const std::string png = test_support::read_file(sheet);
  // The eight bytes that open a PNG file. They show the file's kind, not that its image decodes.
  EXPECT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_EQ(std::filesystem::directory_iterator(sheet.parent_path())->path(), sheet)
      << "no partial file left";

  // The rows cover a time outside the comp, an unknown comp, an entry with an image in place of a
  // comp, and an empty list. The last two are refused as invalid arguments, not as After Effects
  // errors.
  const struct {
    const char* name;
    const char* arguments;
    const char* code;
  } refusals[] = {
      {"past the end", R"({"frames":[{"comp":{"id":1},"time":10}]})", "AE_TIME_OUT_OF_RANGE"},
      {"no such comp", R"({"frames":[{"comp":{"id":9},"time":0}]})", "AE_COMP_NOT_FOUND"},
      {"a local image", R"({"frames":[{"image":"/tmp/a.png"}]})", "INVALID_TOOL_ARGUMENTS"},
      {"no frames", R"({"frames":[]})", "INVALID_TOOL_ARGUMENTS"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    const Json answer =
        manager->call_tool({.tool_name = "view_frames", .arguments = Json::parse(refusal.arguments)});
    EXPECT_EQ(answer.at("error").at("code"), refusal.code) << answer;
  }
}

}  // namespace
