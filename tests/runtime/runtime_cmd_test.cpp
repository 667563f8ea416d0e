// The runtime commands as the interface calls them: through corvi-cmd, which
// runs the application's setup, start-up worker, permission check and
// dispatcher on a fresh home folder, against the stand-in runtime that ships,
// against any MCP server named by CORVI_AE_MCP_SERVER_DIR (here the fake
// runtime), and with no runtime at all.
#include <gmock/gmock.h>

#include "runtime/fake_runtime.h"
#include "support/corvi_cmd_script.h"

namespace fs = std::filesystem;

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

using Output = test_support::CorviCmdOutput;

// GoogleTest builds a new fixture object for each test, so no test sees another's home folder.
// Several run calls inside one test do share home_, which the panel test uses to leave files for a
// second launch.
class RuntimeCmd : public ::testing::Test {
 protected:
  // Sends all requests to one corvi-cmd launch. The answers are read by position, so answers[n]
  // belongs to requests[n], and adding a request in the middle shifts every later index. The extra
  // variables go after the default CORVI_NODE_PATH, and tests that name that variable again count
  // on the later entry winning.
  Output run(const std::vector<Json>& requests, const Env& extra = {}) {
    test_support::CorviCmdOptions options{.env = {{"CORVI_NODE_PATH", CORVI_NODE}},
                                          .timeout = std::chrono::seconds(120)};
    options.env.insert(options.env.end(), extra.begin(), extra.end());
    return test_support::run_corvi_cmd(CORVI_CMD, home_, requests, options);
  }

  // A runtime folder whose entry script reports its launch on stderr, then
  // runs the fake runtime.
  fs::path fake_root(const std::string& name) {
    // The launch line is JSON on stderr, so a test can find it in the err that run returns and see
    // the folder and variables the process really got, not only what the application reports.
    return test_support::write_fake_runtime_root(
        home_.path() / name, CORVI_FAKE_RUNTIME_DIR,
        "const { env } = process;\n"
        "process.stderr.write('launch ' + JSON.stringify({cwd: process.cwd(), ffmpeg: env.CORVI_FFMPEG_PATH, "
        "ffprobe: env.CORVI_FFPROBE_PATH}) + '\\n');\n");
  }

  static Json call(const char* command, Json args = Json::object()) {
    return test_support::corvi_cmd_call(command, std::move(args));
  }
  // The command name is sent exactly as given, so tests can pass padded or wrongly cased names.
  static Json probe(const char* command) {
    return call("runtime_helper_probe", {{"request", {{"command", command}}}});
  }
  // Without arguments the request still carries the key, with a JSON null as its value.
  static Json tool(const std::string& name, Json arguments = nullptr) {
    return call("execute_mcp_agent_tool",
                {{"request", {{"toolName", name}, {"arguments", std::move(arguments)}}}});
  }
  // Comparing a whole answer with this also proves that it holds nothing besides the error text.
  static Json error(const std::string& text) { return {{"error", text}}; }

  const test_support::TempHome home_;
};

// Looks for the installed MCP SDK rather than the runtime's folder, because the sources can be
// present without their packages.
bool stand_in_installed() {
  return fs::exists(fs::path(CORVI_STAND_IN_RUNTIME_DIR) / "node_modules/@modelcontextprotocol/sdk");
}

TEST_F(RuntimeCmd, TheStandInRuntimeAnswersEveryCommand) {
  SKIP_UNLESS_INSTALLED(stand_in_installed(), "the stand-in runtime", CORVI_STAND_IN_RUNTIME_DIR);
  // Only the path matters here: the test does not create this file itself.
  const std::string aep = (home_.path() / "work" / "Spot.aep").string();
  // The padded names and comp names in this list are deliberate. The checks below show which
  // commands trim their input, which refuse a blank one and which fall back to a default.
  auto [answers, err] = run({
      probe(" describe\n"),
      probe("list-tools"),
      probe("probe-ae"),
      probe("PROBE-AE"),
      call("list_mcp_agent_tools", {{"request", {{"command", "list-tools"}, {"timeoutSeconds", 20}}}}),
      call("get_corvi_runtime_status"),
      tool(" corvi_reference_layers "),
      tool("save_project", {{"path", aep}}),
      call("ae_reference_layers", {{"request", {{"compName", "  "}}}}),
      call("ae_reference_layers", {{"request", {{"compName", " Lower Third "}}}}),
      call("ae_reference_snapshot", {{"request", {{"compName", " "}}}}),
      call("ae_reference_resolve",
           {{"request", {{"toolName", "anything"}, {"arguments", {{"references", {}}}}}}}),
      call("cancel_agent_run", {{"localRunId", "  "}}),
      call("runtime_helper_probe", {{"request", {{"command", 5}}}}),
  });
  // The request was " describe\n", and the answer names the trimmed command.
  EXPECT_EQ(answers[0]["result"]["command"], "describe");
  EXPECT_EQ(answers[0]["result"]["ok"], true);
  EXPECT_THAT(answers[0]["result"]["payload"]["serverRoot"].get<std::string>(),
              testing::EndsWith("resources/CorviTools/ae-mcp-server"));
  EXPECT_EQ(answers[1]["result"]["payload"]["toolCount"], answers[1]["result"]["payload"]["tools"].size());
  const Json& probed = answers[2]["result"];
  EXPECT_EQ(probed["message"], "Corvi Runtime probe completed.");
  EXPECT_EQ(probed["payload"]["connectionStatus"]["isError"], false);
  // The context arrives as JSON text inside a string, so the field is matched as a substring,
  // quotes included.
  EXPECT_THAT(probed["payload"]["activeContext"]["content"][0]["text"].get<std::string>(),
              testing::HasSubstr("\"activeCompName\":\"Main Comp\""));
  // Names are trimmed but not folded to one case: "probe-ae" worked above, while "PROBE-AE" is
  // treated as an unsupported command and quoted back as given.
  EXPECT_EQ(
      answers[3]["result"]["message"],
      "runtime_helper_probe no longer supports 'PROBE-AE'. The Swift/Node helper was retired in Corvi 0.3.");

  const Json& listing = answers[4]["result"];
  EXPECT_EQ(listing["source"], "corvi-runtime");
  EXPECT_EQ(listing["nodePath"], CORVI_NODE);
  // The whole object is compared, so an added, missing or renamed flag fails the test as well as a
  // wrong value.
  EXPECT_EQ(listing["keyCapabilities"], Json({{"hasExecuteRawJsx", true},
                                              {"hasFindLayer", true},
                                              {"hasGetLayerPropertyTree", true},
                                              {"hasGetProjectInfo", true},
                                              {"hasGetProjectTree", true}}));
  EXPECT_THAT(listing["cepExtensionPath"].get<std::string>(), testing::EndsWith("ae-cep-extension"));
  EXPECT_EQ(answers[5]["result"]["runtimePhase"], "running");
  EXPECT_EQ(answers[5]["result"]["panelConnected"], true);

  // The refusal sits in the tool's envelope under "result", not in a command error, and the name
  // in the answer has lost its spaces.
  EXPECT_EQ(answers[6]["result"]["toolName"], "corvi_reference_layers");
  EXPECT_EQ(answers[6]["result"]["result"]["error"]["code"], "UNKNOWN_TOOL");

  const Json& saved = answers[7]["result"];
  EXPECT_EQ(saved["ok"], true);
  // A successful save adds the outcome of the project file migration to the tool's own result. The
  // project root follows from the saved path: work/Spot.aep gives work/.corvi-files.
  const Json migration = saved["result"]["corviFilesMigration"];
  EXPECT_EQ(migration["ok"], true);
  EXPECT_EQ(migration["paths"]["projectRoot"], (home_.path() / "work" / ".corvi-files").string());
  // The event must carry the same payload as the answer. Canonical JSON gives both sides one
  // spelling, so a plain substring search is enough.
  EXPECT_THAT(err, testing::HasSubstr(json_policy::canonical(
                       {{"event", "corvi-project-files-migrated"}, {"payload", migration}})));

  // A blank comp name is refused for the layer lookup but accepted for the snapshot, which then
  // selects "Main Comp", the active comp seen in the probe. " Lower Third " is trimmed before use.
  EXPECT_EQ(answers[8], error("Missing compName for AE reference layer lookup."));
  EXPECT_EQ(answers[9]["result"]["selectedCompName"], "Lower Third");
  EXPECT_EQ(answers[10]["result"]["selectedCompName"], "Main Comp");
  // The request said "anything", but this command uses its own tool name whatever toolName it is
  // given.
  EXPECT_EQ(answers[11]["result"]["toolName"], "corvi_reference_resolve");
  EXPECT_EQ(answers[11]["result"]["ok"], true);
  EXPECT_EQ(answers[12], error("local run id is empty"));
  // Only the start is fixed, since the rest of the text depends on how the reader words the type
  // error.
  EXPECT_THAT(answers[13]["error"].get<std::string>(),
              testing::StartsWith("invalid argument `request` of command `runtime_helper_probe`: "));
}

TEST_F(RuntimeCmd, TheStandInsFailureCasesReachProjectMemoryAndTheProbe) {
  SKIP_UNLESS_INSTALLED(stand_in_installed(), "the stand-in runtime", CORVI_STAND_IN_RUNTIME_DIR);
  // Each row gives the case set in the runtime's environment, the message expected from project
  // memory, and whether the probe should still see the panel. Only a disconnected panel changes
  // the last one: a missing project or a timeout leaves the connection up.
  const struct {
    const char* stand_in_case;
    const char* memory;
    bool panel_connected;
  } cases[] = {
      {"No AE Project", "No active AE project", true},
      {"AE_NO_PROJECT", "No active AE project", true},
      {"CEP_PANEL_NOT_CONNECTED", "AE connection unavailable", false},
      {"DEADLINE_EXCEEDED_NOT_STARTED", "AE project request timed out", true},
  };
  for (const auto& [stand_in_case, memory, panel_connected] : cases) {
    SCOPED_TRACE(stand_in_case);
    // The listing waits for the runtime as long as the product allows, so the
    // memory read's shorter wait does not race a slow start.
    auto [answers, err] = run({call("list_mcp_agent_tools", {{"request", {{"command", "list-tools"}}}}),
                               call("read_settings_project_memory"), probe("get-active-context")},
                              {{"CORVI_RUNTIME_STAND_IN_CASE", stand_in_case}});
    // answers[0] is the listing, sent only to wait for the runtime, so it is not checked.
    EXPECT_EQ(answers[1], error(memory));
    // The active context is present exactly when the panel is connected, even in the rows where
    // project memory reports no active project.
    EXPECT_EQ(answers[2]["result"]["payload"]["connectionStatus"]["isError"], !panel_connected);
    EXPECT_EQ(answers[2]["result"]["payload"].contains("activeContext"), panel_connected);
  }
}

TEST_F(RuntimeCmd, LaunchTakesTheFirstUsableRuntimeFolderAndTheTrimmedNodePath) {
  SKIP_WITHOUT_FAKE_RUNTIME();
  const fs::path unusable = home_.path() / "unusable";
  // A check for mere existence would accept this path. The folder named main.js makes sure the
  // search passes over it and goes on to the next candidate.
  fs::create_directories(unusable / "src/runtime/main.js");  // a folder, not a file
  const fs::path first = fake_root("first");
  const fs::path second = fake_root("second");
  // The first row shows CORVI_AE_MCP_SERVER_DIR being used when the ROOT folder is unusable. In
  // the second both are usable, and ROOT wins after its surrounding spaces are trimmed.
  const struct {
    std::string root;
    std::string dir;
    fs::path expected;
  } cases[] = {
      {unusable.string(), second.string(), second},
      {"  " + first.string() + " ", second.string(), first},
  };
  for (const auto& [root, dir, expected] : cases) {
    SCOPED_TRACE(root);
    auto [answers, err] = run({probe("describe"), call("list_mcp_agent_tools")},
                              {{"CORVI_AE_MCP_SERVER_ROOT", root},
                               {"CORVI_AE_MCP_SERVER_DIR", dir},
                               {"CORVI_NODE_PATH", std::string(" ") + CORVI_NODE + "\t"}});
    // The probe, the listing and the working directory of the started process must all name the
    // same folder. The last comes from the process itself, so it catches a report that differs
    // from the real launch.
    EXPECT_EQ(answers[0]["result"]["payload"]["serverRoot"], expected.string());
    EXPECT_EQ(answers[1]["result"]["serverRoot"], expected.string());
    EXPECT_EQ(answers[1]["result"]["nodePath"], CORVI_NODE);
    EXPECT_THAT(err, testing::HasSubstr("\"cwd\":\"" + expected.string() + "\""));
    // The class [^"]* cannot cross a quote, so the match stays within the ffprobe value.
    EXPECT_THAT(err, testing::ContainsRegex("\"ffprobe\":\"[^\"]*/resources/CorviTools/ffmpeg/ffprobe\""));
  }
}

TEST_F(RuntimeCmd, AnyConformingServerServesTheCommands) {
  SKIP_WITHOUT_FAKE_RUNTIME();
  // Builds an MCP tool result that carries the same value twice, as structured content and as
  // text.
  const auto envelope = [](Json value) {
    return Json{{"structuredContent", value}, {"content", {{{"type", "text"}, {"text", value.dump()}}}}};
  };
  const std::string aep = (home_.path() / "shots" / "Cut.aep").string();
  const Json info = {{"ok", true},
                     {"data", {{"projectName", "Cut"}, {"projectPath", aep}, {"isSaved", true}}}};
  // Four tools, one marked internal, so the public listing should count three. The presence of
  // find_layer is what should turn on hasFindLayer.
  const Json tools = Json::array({{{"name", "review_motion"}, {"inputSchema", {{"type", "object"}}}},
                                  {{"name", "echo"}, {"inputSchema", {{"type", "object"}}}},
                                  {{"name", "hidden"},
                                   {"inputSchema", {{"type", "object"}}},
                                   {"_meta", {{"corvi", {{"internal", true}}}}}},
                                  {{"name", "find_layer"}, {"inputSchema", {{"type", "object"}}}}});
  // A page size of 1 spreads the tools over several pages, so the count below is right only if the
  // listing follows them to the end.
  const Json script = {
      {"tools", tools},
      {"pageSize", 1},
      {"answers",
       {{"get_project_info", envelope(info)},
        {"review_motion",
         envelope({{"ok", true}, {"toolName", "review_motion"}, {"data", {{"frames", 3}}}})}}},
      // Between the answers: progress, a log line and a request of the server's own.
      {"chatter",
       {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})",
        R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"hi"}})",
        R"({"jsonrpc":"2.0","id":"srv-1","method":"sampling/createMessage","params":{}})"}},
  };
  // 1 << 20 is 1,048,576 characters, far more than one pipe read usually delivers, so the message
  // has to be put together from pieces on the way out and on the way back.
  const std::string big(1 << 20, 'x');
  // The hidden tool is called before any listing was requested, so its refusal cannot depend on an
  // earlier list_mcp_agent_tools.
  auto [answers, err] = run(
      {
          tool("hidden"),
          call("list_mcp_agent_tools"),
          tool("review_motion"),
          call("corvi_files_paths"),
          tool("echo", {{"blob", big}}),
      },
      {{"CORVI_AE_MCP_SERVER_DIR", fake_root("conforming").string()}, {"FAKE_RUNTIME", script.dump()}});
  EXPECT_EQ(answers[0]["result"]["result"]["error"]["code"], "UNKNOWN_TOOL");
  EXPECT_EQ(answers[1]["result"]["toolCount"], 3);
  EXPECT_EQ(answers[1]["result"]["keyCapabilities"]["hasFindLayer"], true);
  EXPECT_EQ(answers[2]["result"]["ok"], true);
  // No request named a project here. The folder comes from the projectPath that get_project_info
  // answered.
  EXPECT_EQ(answers[3]["result"]["projectRoot"], (home_.path() / "shots" / ".corvi-files").string());
  // Comparing sizes keeps a failure from printing a megabyte of text.
  EXPECT_EQ(answers[4]["result"]["result"]["data"]["arguments"]["blob"].get<std::string>().size(),
            big.size());
}

TEST_F(RuntimeCmd, AFailedProjectQuestionKeepsTheCurrentProject) {
  SKIP_WITHOUT_FAKE_RUNTIME();
  const std::string aep = (home_.path() / "kept" / "Kept.aep").string();
  // The summary and the error message differ on purpose, so the stderr check below shows which of
  // them is reported.
  const Json failure = {
      {"ok", false}, {"summary", "busy"}, {"error", {{"code", "AE_BUSY"}, {"message", "AE is busy"}}}};
  const Json script = {
      {"answers", {{"get_project_info", {{"structuredContent", failure}, {"content", Json::array()}}}}}};
  // The listing waits for the runtime as long as the product allows, so the
  // project question's shorter wait does not race a slow start.
  auto [answers, err] =
      run({call("list_mcp_agent_tools", {{"request", {{"command", "list-tools"}}}}),
           call("ensure_project_dirs", {{"aepPath", aep}}), call("system_prompt_sources"),
           call("corvi_files_paths")},
          {{"CORVI_AE_MCP_SERVER_DIR", fake_root("busy").string()}, {"FAKE_RUNTIME", script.dump()}});
  // The failed question must not fail the command that asked it: the answer is still a result, and
  // the trouble goes to stderr.
  EXPECT_TRUE(answers[2].contains("result")) << answers[2];
  EXPECT_THAT(err, testing::HasSubstr("Corvi: the open AE project is unknown: AE is busy"));
  // ensure_project_dirs had set this project. It must survive the failed reading, because "busy"
  // does not mean that no project is open.
  EXPECT_EQ(answers[3]["result"]["projectRoot"], (home_.path() / "kept" / ".corvi-files").string());
}

TEST_F(RuntimeCmd, WithoutARuntimeEveryCommandStillAnswers) {
  // The node path does not exist, so no runtime can start, and these answers have to come from the
  // application alone.
  auto [answers, err] = run(
      {
          probe("describe"),
          probe("list-tools"),
          probe("probe-ae"),
          call("get_corvi_runtime_status", {{"healthOnly", true}}),
          tool("review_motion"),
          call("ae_reference_resolve", {{"request", {{"toolName", "x"}}}}),
          call("read_settings_project_memory"),
      },
      {{"CORVI_NODE_PATH", "/nonexistent/node"}});
  // Describing the runtime needs no running process, so this probe still succeeds.
  EXPECT_EQ(answers[0]["result"]["ok"], true);
  EXPECT_EQ(answers[1]["result"]["ok"], false);
  // The payload is an empty object, not null, so a caller can look up fields without a special
  // case.
  EXPECT_EQ(answers[1]["result"]["payload"], Json::object());
  EXPECT_EQ(answers[2]["result"]["ok"], false);
  EXPECT_EQ(answers[2]["result"]["payload"]["connectionStatusError"], answers[2]["result"]["message"]);
  EXPECT_EQ(answers[3]["result"]["runtimeRunning"], false);
  EXPECT_EQ(answers[3]["result"]["errorCode"], "RUNTIME_UNAVAILABLE");
  // Tool calls report the missing runtime in a normal result with ok false, while the project
  // memory read below answers with a command error. Callers have to handle both forms.
  EXPECT_EQ(answers[4]["result"]["ok"], false);
  EXPECT_EQ(answers[4]["result"]["result"]["error"]["code"], "RUNTIME_UNAVAILABLE");
  EXPECT_EQ(answers[5]["result"]["result"]["error"]["code"], "RUNTIME_UNAVAILABLE");
  EXPECT_EQ(answers[6], error("AE connection unavailable"));
}

TEST_F(RuntimeCmd, ThePanelCommandsInstallIntoTheUsersExtensionsFolder) {
  const fs::path installed = home_.path() / "share/Adobe/CEP/extensions/com.corvi.ae.panel";
  auto [answers, err] = run({
      call("get_ae_cep_extension_status"),
      call("install_ae_cep_extension"),
      call("uninstall_ae_cep_extension"),
  });
  EXPECT_EQ(answers[0]["result"]["installed"], false);
  // A status query performs no action, so the field is null.
  EXPECT_EQ(answers[0]["result"]["action"], nullptr);
  EXPECT_EQ(answers[1]["result"]["action"], "installed");
  EXPECT_EQ(answers[1]["result"]["installedHealthy"], true);
  EXPECT_EQ(answers[2]["result"]["action"], "uninstalled");
  EXPECT_EQ(answers[2]["result"]["installed"], false);
  // Checks the disk as well, since the answer alone would not show that the folder is gone.
  EXPECT_FALSE(fs::exists(installed));

  // A stale installed copy is refreshed by the start-up worker.
  fs::create_directories(installed.parent_path());
  fs::copy(fs::canonical(CORVI_CEP_PANEL_DIR), installed, fs::copy_options::recursive);
  // Replacing main.js with one line that names version 0.0.1 makes the copy both older than the
  // shipped panel and different in content.
  test_support::write_file(installed / "main.js", "const CEP_BRIDGE_VERSION = \"0.0.1\";\n");
  // A second launch on the same home folder. The status request only gives it something to answer:
  // the refresh belongs to start-up, not to this command.
  const auto refreshed = run({call("get_ae_cep_extension_status")});
  EXPECT_THAT(refreshed.err,
              testing::HasSubstr("Corvi: refreshed the installed AE panel before starting the runtime."));
  // Comparing the contents shows that the file was really replaced, not just reported as
  // refreshed.
  EXPECT_EQ(test_support::read_file(installed / "main.js"),
            test_support::read_file(fs::path(CORVI_CEP_PANEL_DIR) / "main.js"));
}

}  // namespace
