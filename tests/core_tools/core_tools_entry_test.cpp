// The core tools inside an application on a temporary home folder: the path
// roots, the entry's dispatch and cancellation, and Skill runs against the
// fake runtime.
#include <stdlib.h>

#include <gmock/gmock.h>

#include "agent/tool_registry.h"
#include "common/run_registry.h"
#include "core_tools/skill_run.h"
#include "files/corvi_files.h"
#include "files/path_roots.h"
#include "framework/app.h"
#include "runtime/fake_runtime.h"
#include "runtime/runtime_launch.h"
#include "shell/corvi_context.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace {

using core_tools_policy::display_paths;

// Each test gets its own headless application whose home is a temporary folder. Tests reach it
// through handle(), either by asking for the path policy directly or by sending a JSON request
// through execute().
class CoreToolsApp : public ::testing::Test {
 protected:
  // The temporary home is applied before the application is built, so that the paths the
  // application works out come from it, and corvi_files is started last because it needs the built
  // handle. Failures throw, since the fatal gtest assertions cannot be used in a constructor and a
  // test must not go on with a half-built fixture.
  CoreToolsApp() {
    home_.apply();
    auto built = framework::Builder().build(*corvi_context::generate(), framework::BackendKind::Headless);
    if (!built) throw std::runtime_error(built.error());
    app_.emplace(std::move(*built));
    if (const Status ready = corvi_files::init(handle(), {}, std::chrono::hours(1)); !ready)
      throw std::runtime_error(ready.error());
  }
  // The body runs before the members are destroyed, so handle() still refers to a live application
  // here.
  ~CoreToolsApp() override { corvi_files::shutdown(handle()); }

  framework::AppHandle handle() const { return app_->handle(); }
  const fs::path& home() const { return home_.path(); }

  // A refused policy is recorded as a test failure and gives an empty list, so the caller's later
  // checks still run. The message is streamed only when the expectation fails, which is why
  // error() may be read there.
  std::vector<std::string> read_roots(const std::optional<std::string>& context = std::nullopt) {
    auto policy = path_roots::build_path_policy(handle(), context);
    EXPECT_TRUE(policy) << policy.error().message;
    return policy ? display_paths(policy->read_roots()) : std::vector<std::string>{};
  }
  // Unlike read_roots(), a refused policy is not reported here; it shows up as an empty list,
  // which a check for a root that must be present then catches.
  std::vector<std::string> write_roots(const std::optional<std::string>& context) {
    auto policy = path_roots::build_path_policy(handle(), context);
    return policy ? display_paths(policy->write_roots()) : std::vector<std::string>{};
  }

  // Takes the same two steps as a real request: the reader turns the JSON into a record, then the
  // registry dispatches it by tool name. A request the reader refuses fails the test and gives a
  // null Json.
  Json execute(Json request) {
    auto read = core_tools_request::read_request(request);
    EXPECT_TRUE(read) << read.error();
    return read ? tool_registry::execute_core_tool(handle(), *read) : Json();
  }

  // Declared before app_ and therefore destroyed after it, so the folder outlives the application
  // that works in it.
  test_support::TempHome home_;
  std::optional<framework::App> app_;
};

// Compares exact spellings without resolving links or normalising, so the expected path must be
// written just as display_paths writes it.
bool contains(const std::vector<std::string>& list, const fs::path& path) {
  return std::ranges::find(list, path.string()) != list.end();
}

// Desktop is a link to a folder that is also in the home. Neither the link nor its target may be
// listed, otherwise a link could widen what the agent reads.
TEST_F(CoreToolsApp, HomeFoldersAreRootsOnlyWhenReachedWithoutALink) {
  fs::create_directories(home() / "Downloads");
  fs::create_directories(home() / "Pictures");
  fs::create_directories(home() / "elsewhere");
  fs::create_directory_symlink(home() / "elsewhere", home() / "Desktop");
  const auto roots = read_roots();
  EXPECT_TRUE(contains(roots, home() / "Downloads"));
  EXPECT_TRUE(contains(roots, home() / "Pictures"));
  EXPECT_FALSE(contains(roots, home() / "Desktop"));
  EXPECT_FALSE(contains(roots, home() / "elsewhere"));
  EXPECT_FALSE(contains(roots, home() / "Movies")) << "a missing folder is left out, not an error";
  EXPECT_FALSE(fs::exists(*handle().paths().app_data_dir() / "attachments")) << "never created";
}

// The context's folder becomes a root only if it is an absolute path to an existing folder
// narrower than the home. The relative "work/shot" and the plain file are refused although both
// lie in the home, and the blank text counts as no folder.
TEST_F(CoreToolsApp, ProjectFolderIsARootOnlyWhenNarrowerThanHome) {
  const fs::path deeper = home() / "work" / "shot";
  fs::create_directories(deeper);
  test_support::write_file(home() / "work" / "file.aep", "");
  // The roots without any project folder. Every case below must still contain both, so a refused
  // folder costs the caller nothing it had before.
  const auto base = write_roots(std::nullopt);
  ASSERT_EQ(base.size(), 2U) << "the workspace and the project files folder";
  const struct {
    std::string folder;
    bool admitted;
  } cases[] = {
      {"/", false},
      {"/tmp", false},
      {home().string(), false},
      {home().parent_path().string(), false},
      {"work/shot", false},
      {(home() / "work" / "file.aep").string(), false},
      {"  ", false},
      {" " + deeper.string() + "\n", true},
  };
  // The last row alone is admitted: the leading space and the newline are trimmed, and the root is
  // listed under the clean path of `deeper`. Reading and writing must agree in each case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const auto write = write_roots(c.folder);
    EXPECT_EQ(contains(write, deeper), c.admitted);
    EXPECT_EQ(contains(read_roots(c.folder), deeper), c.admitted);
    for (const std::string& kept : base)
      EXPECT_TRUE(contains(write, kept)) << "always writable";
  }
}

// HOME is removed after the application is built, yet home_dir() must still answer. The narrower
// folder stays admitted, while the home that was found instead is itself too wide to be a project
// folder.
TEST_F(CoreToolsApp, WithoutHomeTheAccountsOwnHomeStillBoundsTheProjectFolder) {
  const fs::path deeper = home() / "work" / "shot";
  fs::create_directories(deeper);
  ::unsetenv("HOME");
  const auto fallback = handle().paths().home_dir();
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_TRUE(contains(write_roots(deeper.string()), deeper));
  std::error_code error;
  // The error_code overload is used because the account's home need not exist on the machine
  // running the tests; the last check is then skipped.
  const fs::path canonical = fs::canonical(*fallback, error);
  if (!error) {
    EXPECT_FALSE(contains(write_roots(canonical.string()), canonical));
  }
}

// The name loses its surrounding white space, so "\n view_frames " answers as "view_frames". Null,
// empty and absent arguments must give identical answers.
TEST_F(CoreToolsApp, EntryTrimsTheNameAndReplacesNullArguments) {
  const Json trimmed = execute({{"toolName", "\n view_frames "}, {"arguments", nullptr}});
  EXPECT_EQ(trimmed["toolName"], "view_frames");
  // This message comes from the tool's own argument check, which shows that the dispatch reached
  // view_frames and did not stop at the name.
  EXPECT_EQ(trimmed["error"]["message"], "frames must contain local image sources.");
  EXPECT_EQ(execute({{"toolName", "view_frames"}, {"arguments", Json::object()}}), trimmed)
      << "null arguments reach the tool as {}";
  EXPECT_EQ(execute({{"toolName", "view_frames"}}), trimmed);

  // Names are matched with their case, so "View_frames" is unknown. A blank name is trimmed to
  // nothing, and the message then ends right after the colon and its space.
  const struct {
    const char* name;
    const char* message;
    const char* tool_name;
  } unknown[] = {
      {"View_frames", "unsupported Corvi core tool: View_frames", "View_frames"},
      {" \t", "unsupported Corvi core tool: ", ""},
  };
  for (const auto& c : unknown) {
    const Json answer = execute({{"toolName", c.name}});
    EXPECT_EQ(answer["error"]["code"], "UNKNOWN_TOOL");
    EXPECT_EQ(answer["error"]["message"], c.message);
    EXPECT_EQ(answer["toolName"], c.tool_name);
  }
}

// The same request is sent twice, first under a cancelled run id and then without an id, so the id
// alone decides whether files are copied.
TEST_F(CoreToolsApp, CancelledRunStartsNothingWhileAnUntrackedCallRuns) {
  const fs::path source = home() / "clip.mov";
  test_support::write_file(source, "clip");
  const fs::path destination = home() / "work" / ".corvi-files";
  fs::create_directories(destination);
  // The destination ends in a slash, which means "into this folder": the copy keeps the source's
  // name and arrives as clip.mov.
  const Json request = {
      {"toolName", "copy_files"},
      {"localRunId", "run-cancelled-early"},
      {"toolUseId", "use-1"},
      {"arguments", {{"items", {{{"from", source.string()}, {"to", destination.string() + "/"}}}}}}};
  // The id is cancelled before any call has used it, and the registry must remember that for the
  // call that follows. The registry is reached without the application handle, so the id is one
  // that no other test here uses.
  run_registry::RUN_REGISTRY().cancel("run-cancelled-early");
  const Json refused = execute(request);
  EXPECT_EQ(refused["error"]["code"], "CANCELLED_NOT_STARTED");
  EXPECT_EQ(refused["toolName"], "copy_files");
  EXPECT_TRUE(fs::is_empty(destination)) << "no file touched";

  // Without localRunId the call belongs to no run, so the cancellation above does not touch it.
  Json untracked = request;
  untracked.erase("localRunId");
  const Json copied = execute(untracked);
  EXPECT_EQ(copied["ok"], true) << copied;
  EXPECT_EQ(test_support::read_file(destination / "clip.mov"), "clip");
}

// ---- Skill runs against the fake runtime

// The connection of the last launch, for reading what the runtime received.
struct Launches {
  // Held by the launch callback while it stores the connection.
  std::mutex mutex;
  // Stays empty when a run is refused before it launches a runtime; run() then reports no calls.
  std::shared_ptr<mcp_client::McpConnection> last;
};

// Adds an installed Skill named "glow" to the application and runs it against a runtime whose
// answer each test scripts. The display name "Glow Pass" differs from the name, so a test can tell
// which of the two an answer carries.
class SkillRunTest : public CoreToolsApp {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_FAKE_RUNTIME();
    auto installed = corvi_files::skills_root(handle());
    ASSERT_TRUE(installed) << installed.error();
    const fs::path skill = *installed / "glow";
    fs::create_directories(skill / "scripts");
    test_support::write_file(skill / "SKILL.md",
                             "---\nname: glow\n---\n```corvi\ndisplayName: Glow Pass\nexecution:\n"
                             "  type: script\n  scripts:\n    - path: scripts/run.jsx\n```\n");
    test_support::write_file(skill / "scripts" / "run.jsx", "main();\n");
    // Registered once for the whole test. run() later replaces only the manager inside this shared
    // state, so the application keeps seeing the same object.
    handle().manage(sidecar_);
  }

  // One run against a fresh fake runtime whose execute_raw_jsx answers
  // `execution` (a tools/call result); the calls it received come back too.
  std::pair<Json, std::vector<Json>> run(const Json& execution, const Json& args,
                                         skill_run::RunIds ids = {}) {
    // Shared with the launch callback, which may be called as long as the manager lives, so both
    // sides own it.
    auto launches = std::make_shared<Launches>();
    const Json script = {{"answers", {{"execute_raw_jsx", execution}}}};
    auto manager = runtime_sidecar::SidecarManager::create([launches, script] {
      auto connection = mcp_client::McpConnection::spawn(fake_runtime::launch(script));
      if (connection) {
        std::lock_guard lock(launches->mutex);
        launches->last = *connection;
      }
      return connection;
    });
    // The new manager must be in place before run_skill(), which reaches the runtime through the
    // application's state.
    sidecar_->manager = manager;
    auto answer = skill_run::run_skill(handle(), ids, args);
    // The received calls are gathered before the shutdown below. Only the params of each message
    // are kept, so tests read "name", "arguments" and "_meta" from them directly.
    std::vector<Json> calls;
    if (launches->last) {
      for (Json& message : fake_runtime::received(*launches->last, "tools/call"))
        calls.push_back(std::move(message["params"]));
    }
    // The manager is stopped and dropped at the end of each run, so the next one launches its own
    // runtime with its own script and call list.
    manager->shutdown_blocking();
    sidecar_->manager.reset();
    // An error becomes an object with just a code and a message, which a test can tell from an
    // answer that carries "ok" and "data".
    if (!answer) return {Json{{"code", answer.error().code}, {"message", answer.error().message}}, calls};
    return {*answer, calls};
  }

  // Each run puts its own supervisor here.
  std::shared_ptr<runtime_launch::SidecarState> sidecar_ = std::make_shared<runtime_launch::SidecarState>();

  // Puts the envelope in a tools/call result twice, as structured content and as JSON text, with
  // both saying the same.
  static Json structured(Json envelope) {
    return {{"structuredContent", envelope}, {"content", {{{"type", "text"}, {"text", envelope.dump()}}}}};
  }
};

// After a successful script the composition is read back, and its name is searched for in the
// runner's result first and in the parameters second. The requested name " GLOW " also shows that
// the lookup trims and ignores case.
TEST_F(SkillRunTest, RunnerResultsAreReadThroughTheirWrappings) {
  const Json args = {{"name", " GLOW "}, {"parameters", {{"compName", "FromParams"}}}};
  // In the first row "result" is a JSON string that holds another JSON string, so two further
  // parses are needed to reach {"compName":"Main"}. The " Sub " row shows that a name is passed on
  // untrimmed, while a name of blanks alone selects the active context and does not fall back to
  // "FromParams".
  const struct {
    const char* what;
    Json envelope;
    bool ok;
    Json readback_args;
  } cases[] = {
      {"data.result as JSON text in JSON text",
       Json::parse(R"({"ok":true,"data":{"result":"\"{\\\"compName\\\":\\\"Main\\\"}\""}})"),
       true,
       {{"compName", "Main"}, {"detail", "full"}}},
      {"result.returnValue",
       Json::parse(R"({"ok":true,"data":null,"result":{"returnValue":{"comp":{"compName":" Sub "}}}})"),
       true,
       {{"compName", " Sub "}, {"detail", "full"}}},
      {"no name from the runner: the parameters'",
       Json::parse(R"({"ok":true,"data":{"result":{"x":1}}})"),
       true,
       {{"compName", "FromParams"}, {"detail", "full"}}},
      {"a blank name from the runner: the active context",
       Json::parse(R"({"ok":true,"data":{"result":{"compName":" "}}})"), true, Json::object()},
      {"runner ok=false", Json::parse(R"({"ok":true,"data":{"result":{"ok":false,"message":"no layer"}}})"),
       false, nullptr},
      {"runtime ok=false", Json::parse(R"({"ok":false,"error":{"code":"AE_OUTCOME_UNKNOWN"}})"), false,
       nullptr},
  };
  // A success makes two calls, the script and then the read-back; a failure makes one. The
  // arguments reported as evidence must equal those that were sent, and empty arguments go with
  // get_active_context.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [answer, calls] = run(structured(c.envelope), args);
    EXPECT_EQ(answer["ok"], c.ok) << answer;
    EXPECT_EQ(answer["data"]["skill"]["displayName"], "Glow Pass");
    if (c.ok) {
      ASSERT_EQ(calls.size(), 2U);
      EXPECT_EQ(answer["evidence"]["readbackArguments"], c.readback_args);
      EXPECT_EQ(calls[1]["arguments"], c.readback_args);
      EXPECT_EQ(calls[1]["name"], c.readback_args.empty() ? "get_active_context" : "get_comp_tree");
    } else {
      EXPECT_EQ(calls.size(), 1U) << "no read-back after a failure";
    }
  }
  // The indexes depend on the order of the table: 4 is the runner's own ok=false and 5 the
  // runtime's. The runner's failure gets the Skill's error code with the runner's message, while
  // the runtime's error object is passed on unchanged under a different summary.
  const auto [reported, unused] = run(structured(cases[4].envelope), args);
  EXPECT_EQ(reported["error"]["code"], "SKILL_EXECUTION_FAILED");
  EXPECT_EQ(reported["error"]["message"], "no layer");
  const auto [not_run, also_unused] = run(structured(cases[5].envelope), args);
  EXPECT_EQ(not_run["error"], (Json{{"code", "AE_OUTCOME_UNKNOWN"}}));
  EXPECT_EQ(not_run["summary"], "Skill 'Glow Pass' could not run in After Effects.");
}

// A caller's key is trimmed and given one suffix per step, so " key-7 " becomes
// "key-7:execute_raw_jsx" and "key-7:readback". It is used even when a run id and a tool use id
// are given as well.
TEST_F(SkillRunTest, KeysAreTheTrimmedCallersOrFreshOnes) {
  const Json ok = structured({{"ok", true}, {"data", {{"result", {{"done", true}}}}}});
  auto key_of = [](const Json& call) { return call["_meta"]["corvi/idempotencyKey"].get<std::string>(); };
  const auto [answer, calls] = run(
      ok, {{"name", "glow"}}, {.local_run_id = "run-1", .idempotency_key = " key-7 ", .tool_use_id = "u"});
  ASSERT_EQ(calls.size(), 2U) << answer;
  EXPECT_EQ(key_of(calls[0]), "key-7:execute_raw_jsx");
  EXPECT_EQ(key_of(calls[1]), "key-7:readback");
  // With no parameters the script still starts with the variable, set to an empty object, so it
  // can read CORVI_PARAMS without testing for it.
  EXPECT_EQ(calls[0]["arguments"]["script"], "var CORVI_PARAMS = {};\nmain();\n");

  // A blank key counts as no key, and a fresh one is generated. Two separate runs must not share a
  // key, because an idempotency key marks repeats of one and the same request.
  const auto [first, first_calls] = run(ok, {{"name", "glow"}}, {.idempotency_key = "  "});
  const auto [second, second_calls] = run(ok, {{"name", "glow"}});
  ASSERT_EQ(first_calls.size(), 2U);
  ASSERT_EQ(second_calls.size(), 2U);
  EXPECT_THAT(key_of(first_calls[0]), ::testing::StartsWith("corvi_run_skill:"));
  EXPECT_NE(key_of(first_calls[0]), key_of(second_calls[0]));
  EXPECT_NE(skill_run::next_generated_key("p"), skill_run::next_generated_key("p")) << "same millisecond";
}

// These failures are found before the runtime is asked for anything. An explicit null for
// "parameters" is refused although leaving it out is allowed, and the lookup message quotes the
// name as it was given, blanks included.
TEST_F(SkillRunTest, ArgumentAndLookupFailuresCallNothing) {
  const struct {
    Json args;
    const char* code;
    const char* message;
  } cases[] = {
      {Json::object(), "TOOL_FAILED", "Missing required argument: name"},
      {{{"name", "glow"}, {"parameters", nullptr}},
       "INVALID_TOOL_ARGUMENTS",
       "corvi_run_skill parameters must be a JSON object"},
      {{{"name", " nothing "}}, "SKILL_NOT_FOUND", "Skill ' nothing ' is not installed or enabled."},
  };
  for (const auto& c : cases) {
    const auto [answer, calls] = run(Json::object(), c.args);
    EXPECT_EQ(answer, (Json{{"code", c.code}, {"message", c.message}}));
    EXPECT_TRUE(calls.empty());
  }
}

}  // namespace
