// The core tools' commands as the interface calls them: through corvi-cmd, on
// a fresh home folder, with the fake runtime reporting the open project, and
// with no runtime at all.
#include <gmock/gmock.h>

#include "runtime/fake_runtime.h"
#include "support/corvi_cmd_script.h"

namespace fs = std::filesystem;

namespace {

using test_support::corvi_cmd_call;

// A 1×1 PNG.
constexpr std::string_view kPixel(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06"
    "\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\xda\x63\x64\xf8\xcf\x50\x0f\x00\x03\x86"
    "\x01\x80\x5a\x34\x7d\x6b\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    70);

// Fixture of both tests: each test gets its own TempHome, which holds the folders and files the
// test makes and is also the home that corvi-cmd runs with.
class ToolsCmd : public ::testing::Test {
 protected:
  // Wraps one core tool call in the request object of execute_corvi_core_tool. Without a context
  // argument the request still carries a context member, with the value null.
  static Json tool(const char* name, Json arguments, Json context = nullptr) {
    return corvi_cmd_call(
        "execute_corvi_core_tool",
        {{"request",
          {{"toolName", name}, {"arguments", std::move(arguments)}, {"context", std::move(context)}}}});
  }
  static Json error(const std::string& text) { return {{"error", text}}; }

  const fs::path& home() const { return home_.path(); }
  const test_support::TempHome home_;
};

TEST_F(ToolsCmd, ToolsRunInsideTheRootsOfTheOpenProject) {
  SKIP_WITHOUT_FAKE_RUNTIME();
  const fs::path work = home() / "work";
  // The test expects this subfolder, and not the project folder around it, to be writable when the
  // runtime reports the project.
  const fs::path files = work / ".corvi-files";
  fs::create_directories(home() / "media");
  test_support::write_file(home() / "media" / "clip.mov", "clip");
  test_support::write_file(home() / "media" / "frame.png", kPixel);
  fs::create_directories(work);
  test_support::write_file(work / "frame.png", kPixel);
  // Shot.aep is never created, so only the reported path matters here; its parent is the work
  // folder.
  const Json project = {
      {"projectName", "Shot"}, {"projectPath", (work / "Shot.aep").string()}, {"isSaved", true}};
  // The fake runtime's reply to get_project_info. The text part holds just an empty object, so the
  // project can be learned from structuredContent alone.
  const Json script = {{"answers",
                        {{"get_project_info",
                          {{"structuredContent", {{"ok", true}, {"data", project}}},
                           {"content", {{{"type", "text"}, {"text", "{}"}}}}}}}}};
  const fs::path root = test_support::write_fake_runtime_root(home() / "runtime", CORVI_FAKE_RUNTIME_DIR);
  // The listing waits for the runtime as long as the product allows, so the
  // project question's shorter wait does not race a slow start.
  auto [answers, err] = test_support::run_corvi_cmd(
      CORVI_CMD, home_,
      {corvi_cmd_call("list_mcp_agent_tools", {{"request", {{"command", "list-tools"}}}}),
       corvi_cmd_call("corvi_core_path_roots"),
       corvi_cmd_call("corvi_core_path_roots", {{"context", {{"aeProjectDirectory", work.string()}}}}),
       tool("copy_files",
            {{"items", {{{"from", (home() / "media").string()}, {"to", (files / "media").string()}}}}}),
       tool("view_frames",
            {{"frames", {{{"image", (files / "media" / "frame.png").string()}, {"label", "A"}}}}}),
       tool("view_frames", {{"frames", {{{"image", (work / "frame.png").string()}}}}}),
       tool("view_frames", {{"frames", {{{"image", (work / "frame.png").string()}}}}},
            {{"aeProjectDirectory", work.string()}}),
       corvi_cmd_call("execute_corvi_core_tool", {{"request", {{"arguments", nullptr}}}})},
      {.env = {{"CORVI_NODE_PATH", CORVI_NODE},
               {"CORVI_AE_MCP_SERVER_DIR", root.string()},
               {"FAKE_RUNTIME", script.dump()}},
       .timeout = std::chrono::seconds(120)});

  // One answer per call, in call order. The listing is then dropped, so index 0 is the first
  // question about roots, 2 is copy_files, 3 to 5 are view_frames and 6 is the request without a
  // toolName.
  ASSERT_EQ(answers.size(), 8u) << err;
  answers.erase(answers.begin());
  // Every command answers; a failure is shown as it came.
  for (std::size_t i = 0; i + 1 < answers.size(); ++i)
    ASSERT_TRUE(answers[i].contains("result")) << i << ": " << answers[i] << "\n" << err;
  // A missing writeRoots reads as an empty list, so the Contains checks report a failure with the
  // answer's stderr at hand.
  const auto write_roots = [&](std::size_t i) {
    return answers[i]["result"].value("writeRoots", std::vector<std::string>());
  };
  EXPECT_THAT(write_roots(0), ::testing::Contains(files.string())) << err;
  // Contains compares whole elements, so the .corvi-files path below the project folder does not
  // count as the folder itself.
  EXPECT_THAT(write_roots(0), ::testing::Not(::testing::Contains(work.string())));
  EXPECT_THAT(write_roots(1), ::testing::Contains(work.string()));

  EXPECT_EQ(answers[2]["result"]["ok"], true) << answers[2];
  EXPECT_EQ(test_support::read_file(files / "media" / "clip.mov"), "clip");

  // This call views the frame.png that copy_files has just written, so the two calls must stay in
  // this order.
  Json viewed = answers[3]["result"];
  EXPECT_EQ(viewed["ok"], true) << viewed;
  EXPECT_EQ(viewed["frames"][0]["label"], "A");
  EXPECT_EQ(viewed["images"][0]["ok"], true);

  // Calls 4 and 5 view the same existing file and differ only in their context, so the context
  // alone decides between refusal and success.
  EXPECT_EQ(answers[4]["result"]["error"]["code"], "PATH_OUTSIDE_ALLOWED_ROOTS")
      << "the project's folder is no root";
  EXPECT_EQ(answers[4]["result"]["toolName"], "view_frames");
  EXPECT_EQ(answers[5]["result"]["ok"], true) << "unless the context names it";

  // A malformed request fails as a command, with a plain string under error. A tool's own refusal,
  // as in answer 4, is a result that holds an error object with a code.
  EXPECT_THAT(answers[6]["error"].get<std::string>(), ::testing::HasSubstr("missing field `toolName`"));
}

TEST_F(ToolsCmd, RootsFailWholeWhenTheOpenProjectCannotBeRead) {
  // The node path names no program, so no runtime can start to report a project.
  auto [answers, err] = test_support::run_corvi_cmd(
      CORVI_CMD, home_, {corvi_cmd_call("corvi_core_path_roots")},
      {.env = {{"CORVI_NODE_PATH", "/nonexistent/node"}, {"CORVI_AE_MCP_SERVER_DIR", home().string()}}});
  EXPECT_THAT(answers[0]["error"].get<std::string>(), ::testing::StartsWith("Corvi Runtime is unavailable"))
      << err;
  // The failure must not come with a shorter list of roots, which a caller could take for the full
  // one.
  EXPECT_FALSE(answers[0].contains("result"));
}

}  // namespace
