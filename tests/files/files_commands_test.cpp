// The store's commands as the interface calls them: through corvi-cmd, which
// runs the application's setup, permission check and dispatcher, on a fresh
// home folder.
#include <gtest/gtest.h>

#include "support/corvi_cmd_script.h"

namespace fs = std::filesystem;

namespace {

// Requests given to a single run() act on the same home folder in order, so later answers in a
// list depend on what earlier commands left there. The answers come back for comparison, and the
// announced events are searched separately through emitted().
class FilesCommandsTest : public ::testing::Test {
 protected:
  // One answer line per request line.
  std::vector<Json> run(const std::vector<Json>& requests) {
    // No runtime can start here.
    auto output = test_support::run_corvi_cmd(CORVI_CMD, home_, requests,
                                              {.env = {{"CORVI_NODE_PATH", "/nonexistent/node"}}});
    // Kept for emitted(), which looks for the events in this text. Another run() replaces it.
    err_ = std::move(output.err);
    return std::move(output.answers);
  }

  // Without arguments the command gets an empty object, not null.
  static Json call(const char* command, Json args = Json::object()) {
    return test_support::corvi_cmd_call(command, std::move(args));
  }
  // Tests compare the whole answer with this, so an answer with an extra field beside the error
  // would fail too.
  static Json error(const std::string& text) { return {{"error", text}}; }

  // Searches for the exact serialized text, so the payload must be written without blanks and with
  // its keys in the order the program prints them.
  bool emitted(const std::string& payload) const {
    return err_.find(R"({"event":"corvi-memory-changed","payload":)" + payload + "}") != std::string::npos;
  }

  const test_support::TempHome home_;
  // Initialized from home_, so it has to stay declared after it.
  const fs::path root_ = home_.path() / ".corvi-files";
  std::string err_;
};

TEST_F(FilesCommandsTest, AnswerWithThePathsAndTheExactRefusals) {
  // No such file is created; the commands go by the path and put .corvi-files beside it.
  const std::string aep = (home_.path() / "work" / "Shot.aep").string();
  // The order carries the meaning. ensure_project_dirs makes Shot.aep the current project, the
  // switch then turns project folders off, and the next corvi_files_paths, sent without a path,
  // shows where that project's files have gone.
  const auto answers = run({
      call("ensure_system_dirs", {{"accountId", "acc-1"}}),
      call("ensure_system_dirs", {{"accountId", "../x"}}),
      call("corvi_files_paths", {{"aepPath", "C:/Work/Shot.aep"}}),
      call("ensure_project_dirs", {{"aepPath", aep}}),
      call("set_project_files_enabled", {{"enabled", false}}),
      call("corvi_files_paths"),
      call("migrate_project_cache", {{"aepPath", aep}}),
      call("set_project_files_enabled", {{"enabled", "yes"}}),
      call("read_settings_project_memory"),
      call("write_settings_project_memory", {{"projectRoot", "/x"},
                                             {"projectName", "x"},
                                             {"projectPath", nullptr},
                                             {"expected", ""},
                                             {"text", ""}}),
      call("system_prompt_sources"),
  });
  // Stops the test here if an answer is missing, since the checks below index into the list.
  ASSERT_EQ(answers.size(), 11u);
  const Json& first = answers[0]["result"];
  EXPECT_EQ(first["systemRoot"], root_.string());
  EXPECT_EQ(first["projectFilesEnabled"], true);
  // No project has been named at this point, and the answer already points to a cache folder.
  EXPECT_EQ(first["projectIsCached"], true);
  EXPECT_TRUE(fs::exists(root_ / "accounts" / "acc-1" / "profile.json"));
  EXPECT_TRUE(fs::exists(root_ / "builtin" / "agents" / "learner.md"));
  EXPECT_EQ(answers[1], error("accountId contains an unsafe path segment."));
  // A path with a drive letter is not absolute on a POSIX system, so it is refused although it
  // ends in .aep.
  EXPECT_EQ(answers[2], error("Expected an absolute .aep or .aepx path without traversal"));
  EXPECT_EQ(answers[3]["result"]["projectRoot"], (home_.path() / "work" / ".corvi-files").string());
  EXPECT_TRUE(fs::exists(home_.path() / "work" / ".corvi-files" / "CORVI.md"));
  // Turned off, the current project's files live in its cache folder.
  EXPECT_EQ(answers[4]["result"]["projectIsCached"], true);
  EXPECT_EQ(answers[5]["result"]["projectRoot"], answers[4]["result"]["projectRoot"]);
  // Passing the project's path again does not bring its own folder back while the switch is off:
  // the root is still the cached one.
  EXPECT_EQ(answers[6]["result"]["projectRoot"], answers[4]["result"]["projectRoot"]);
  // A string is not converted to a boolean, and the text names the argument, the command and both
  // types.
  EXPECT_EQ(answers[7],
            error("invalid argument `enabled` of command `set_project_files_enabled`: invalid type: "
                  "string \"yes\", expected a boolean"));
  // No runtime here: no open project.
  EXPECT_EQ(answers[8], error("AE connection unavailable"));
  EXPECT_EQ(answers[9], error("AE connection unavailable"));
  const Json& sources = answers[10]["result"];
  // Just the heading is compared, so the rest of the built-in prompt can change without breaking
  // this test.
  EXPECT_TRUE(sources["builtin"].get<std::string>().starts_with("# Corvi\n")) << answers[10];
  EXPECT_EQ(sources["project"], "");
}

TEST_F(FilesCommandsTest, MemoryCommandsAnswerAndAnnounceTheirChanges) {
  // The first command stores " likes teal " trimmed and with a line end, and the delete has to
  // quote exactly "likes teal\n" to be accepted. The write with a stale expectation comes between
  // them and must leave the file as it was, or that delete would fail.
  const auto answers = run({
      call("remember_account_memory", {{"accountId", "acc"}, {"text", " likes teal "}}),
      call("list_account_memory", {{"accountId", "acc"}}),
      call("write_account_memory",
           {{"accountId", "acc"}, {"name", "MEMORY.md"}, {"content", "x\n"}, {"expected", "stale"}}),
      call("delete_account_memory",
           {{"accountId", "acc"}, {"name", "MEMORY.md"}, {"expected", "likes teal\n"}}),
      call("remember_memory", {{"accountId", "acc"}, {"text", "grade"}, {"scope", "project"}}),
      call("remember_memory", {{"accountId", "../x"}, {"text", "grade"}}),
      call("write_user_profile", {{"accountId", "acc"}, {"text", "hi"}, {"expected", ""}}),
      call("write_recent_references", {{"accountId", "acc"}, {"references", "no"}}),
      call("memory_sync_snapshot", {{"accountId", "acc"}}),
      call("dock_mirror_reconcile", {{"accountId", "acc"}}),
  });
  ASSERT_EQ(answers.size(), 10u);
  EXPECT_EQ(answers[0]["result"], true);
  EXPECT_EQ(answers[1]["result"], Json::array({"MEMORY.md"}));
  EXPECT_EQ(answers[2], error("Memory changed; reload before saving"));
  // A null result is success without a value, unlike an answer with an error.
  EXPECT_EQ(answers[3]["result"], nullptr);
  // remember_memory reports its failures inside the result, with a code and a message, where the
  // other commands answer with a top-level error.
  EXPECT_EQ(answers[4]["result"]["error"]["code"], "NO_ACTIVE_PROJECT");
  EXPECT_EQ(
      answers[5]["result"]["error"],
      (Json{{"code", "MEMORY_WRITE_FAILED"}, {"message", "Memory write failed; reload before retrying."}}));
  // The extra parentheses keep the comma between the braces from splitting the macro's arguments.
  EXPECT_EQ(answers[6]["result"], (Json{{"text", "hi"}}));
  EXPECT_TRUE(answers[7].contains("error")) << answers[7];
  // MEMORY.md was deleted earlier in this run, so the profile is the one object left to report.
  EXPECT_EQ(answers[8]["result"]["files"], (Json{{"profile", R"({"text":"hi"})"}}));
  EXPECT_EQ(answers[9]["result"], false);
  // One event carries the account alone and the other also names the file. The refused id must
  // announce nothing, as nothing was written for it.
  EXPECT_TRUE(emitted(R"({"accountId":"acc"})")) << err_;
  EXPECT_TRUE(emitted(R"({"accountId":"acc","name":"MEMORY.md"})")) << err_;
  EXPECT_FALSE(emitted(R"({"accountId":"../x"})"));
}

}  // namespace
