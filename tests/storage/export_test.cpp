/*
 * Checks the code that turns conversations and diagnostics into files on disk, working inside
 * temporary folders. The export tests follow a target path from its suggested name, through the
 * test for lying inside the exports folder and the save dialog, to the private write that replaces
 * an older file. The diagnostics fixture gives the bundle writer a fixed clock and its own trace
 * source, so that the file's name and bytes can be compared exactly. Redaction is tried by itself
 * on parsed JSON, with no files involved.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <iterator>

#include <gtest/gtest.h>

#include "storage/conversation_export.h"
#include "storage/diagnostics_bundle.h"
#include "storage/workspace_paths.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::mode_of;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

TEST(ConversationExport, SafeSegmentsAndSuggestedNames) {
  const std::string hundred(100, 'x');
  // Runs of blanks, slashes, colons, dashes and control characters collapse to one dash:
  // "a\x01\xc2\x85z" holds two control characters and still gives "a-z". Nothing is trimmed after
  // the cut at 80, so 79 x's followed by "-yy" keep the dash in place 80.
  const struct {
    std::string text, segment;
  } cases[] = {
      {"  Q3 plan: draft/final  ", "Q3-plan-draft-final"},
      {"a--b", "a-b"},
      {"a - b", "a-b"},
      {"a/:b", "a-b"},
      {"..hidden..", "hidden"},
      {" - . - ", ""},
      {"报告 草稿", "报告-草稿"},
      {"a\x01\xc2\x85z", "a-z"},
      {hundred, std::string(80, 'x')},
      {std::string(79, 'x') + "-yy", std::string(79, 'x') + "-"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(conversation_export::safe_export_file_segment(c.text), c.segment) << c.text;
  // The number, the title and the session id are joined by dashes, and the id is cleaned like the
  // title: "abc 123" becomes "abc-123".
  EXPECT_EQ(conversation_export::suggested_export_file_name("  Q3 plan: draft/final  ", "abc 123", 42),
            "42-Q3-plan-draft-final-abc-123.md");
  // A title of dots alone leaves an empty segment, so "conversation" takes its place, as "session"
  // does for an absent id.
  EXPECT_EQ(conversation_export::suggested_export_file_name("...", std::nullopt, 7),
            "7-conversation-session.md");
}

TEST(ConversationExport, SilentTargetsLieInsideTheExportsFolder) {
  TempDir dir{"corvi-export"};
  const fs::path exports = *conversation_export::app_exports_dir(dir.path());
  fs::create_directories(exports / "sub");
  fs::create_directory_symlink(exports / "sub", dir / "linked");
  // The expected answer is the path with its folder resolved, or nothing when the target may not
  // be written silently. The folder has to exist and to resolve into the exports folder:
  // "linked/n" lies outside by its text but is accepted as "sub/n", while "missing/n" lies inside
  // by its text and is turned down. A relative path and a last part of ".." are turned down too.
  const struct {
    fs::path target;
    std::optional<fs::path> silent;
  } cases[] = {
      {exports / "notes", exports / "notes"},
      {exports / "sub" / "." / "notes.txt", exports / "sub" / "notes.txt"},
      {dir / "linked" / "n", exports / "sub" / "n"},
      {exports / "missing" / "n", std::nullopt},
      {dir / "n", std::nullopt},
      {exports / "..", std::nullopt},
      {"n", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(conversation_export::export_path_inside_directory(c.target, exports), c.silent) << c.target;
}

TEST(ConversationExport, WritesPrivatelyAndNeverThroughALink) {
  TempDir dir{"corvi-export"};
  // The target has no extension, so ".md" is added, and the answer carries the path that was
  // really written.
  auto written = conversation_export::write_conversation_export(dir / "notes", "# Hi");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, dir / "notes.md");
  EXPECT_EQ(read_file(dir / "notes.md"), "# Hi");
  EXPECT_EQ(mode_of(dir / "notes.md"), 0600u);

  write_file(dir / "old.txt", "long old content");
  // The old file starts out readable by others, so the 0600 below shows that an overwrite tightens
  // the mode and does not inherit it.
  ASSERT_EQ(::chmod((dir / "old.txt").c_str(), 0644), 0);
  ASSERT_TRUE(conversation_export::write_conversation_export(dir / "old.txt", "new"));
  // The new text is shorter than the old, so a write that failed to drop the old content would
  // leave a tail here.
  EXPECT_EQ(read_file(dir / "old.txt"), "new");
  EXPECT_EQ(mode_of(dir / "old.txt"), 0600u);

  write_file(dir / "victim", "keep");
  fs::create_symlink(dir / "victim", dir / "link.md");
  EXPECT_EQ(conversation_export::write_conversation_export(dir / "link.md", "x").error(),
            "refusing to overwrite the symbolic link " + (dir / "link.md").string());
  EXPECT_EQ(read_file(dir / "victim"), "keep");
  fs::create_directory(dir / "folder.md");
  // Only the start of the message is compared, because what follows the colon is the reason for
  // the failure.
  EXPECT_TRUE(conversation_export::write_conversation_export(dir / "folder.md", "x")
                  .error()
                  .starts_with("failed to write conversation export " + (dir / "folder.md").string() + ": "));
}

// A write that fails part way (here at a file size limit, as on a full disk)
// leaves the previous export whole and nothing beside it.
TEST(ConversationExport, AFailedOverwriteKeepsThePreviousExport) {
  TempDir dir{"corvi-export"};
  ASSERT_TRUE(conversation_export::write_conversation_export(dir / "talk.md", "# The old talk"));
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with an error that the export can report.
  const auto handler = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. The hard limit stays as it was, so an unprivileged process may
  // raise the soft one again afterwards.
  rlimit small = before;
  // 4096 bytes leave room for a write to begin, while the 65536 bytes of the new export cannot
  // fit.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked only after the limit and the handler are back, since a failed
  // ASSERT returns at once and would leave both changed for later tests.
  const auto written =
      conversation_export::write_conversation_export(dir / "talk.md", std::string(64 * 1024, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, handler);
  ASSERT_FALSE(written);
  EXPECT_EQ(read_file(dir / "talk.md"), "# The old talk");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ConversationExport, DialogProposals) {
  TempDir dir{"corvi-export"};
  // A blank target counts as none. A path whose folder exists is proposed whole, one whose folder
  // is missing keeps just its file name, and one ending in a slash is taken as a folder that
  // receives the suggested name.
  const struct {
    std::optional<std::string> target;
    std::string proposed;
  } cases[] = {
      {std::nullopt, "s.md"},
      {"   ", "s.md"},
      {(dir / "mine.md").string(), (dir / "mine.md").string()},
      {(dir / "missing" / "mine.md").string(), "mine.md"},
      {(dir.path().string() + "/"), (dir / "s.md").string()},
  };
  for (const auto& c : cases) {
    const framework::SaveDialogOptions options = conversation_export::dialog_options(c.target, "s.md");
    EXPECT_EQ(options.default_path, c.proposed) << c.target.value_or("(none)");
    EXPECT_EQ(options.title, "Export conversation");
    ASSERT_EQ(options.filters.size(), 1u);
    EXPECT_EQ(options.filters[0].name, "Markdown");
    EXPECT_EQ(options.filters[0].extensions, std::vector<std::string>{"md"});
  }
}

// Fixture for the bundle tests. The members depend on their order: dir comes first because sources
// copies its path while being built.
class Diagnostics : public ::testing::Test {
 protected:
  TempDir dir{"corvi-diagnostics"};
  // The trace callback captures only this and looks up harness_trace_export when called, so it
  // does not matter that this member is built after sources.
  diagnostics_bundle::Sources sources{
      .app_data = dir.path(),
      .bundle_identifier = "com.example.corvi",
      .export_trace = [this](std::string_view id) { return harness_trace_export(id); },
      .now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123)),
  };
  std::function<Result<Json>(std::string_view)> harness_trace_export =
      [](std::string_view id) -> Result<Json> {
    if (id == "bad id") return fail("Invalid trace session");
    return Json::array();
  };

  // Exports a bundle and gives back the parsed file, not the answer, so that tests look at what
  // reached the disk.
  Result<Json> bundle(diagnostics_bundle::Request request) {
    CORVI_TRY(answer, diagnostics_bundle::export_system_logs(sources, std::move(request)));
    const fs::path file(answer.at("path").get<std::string>());
    EXPECT_EQ(mode_of(file), 0600u);
    return json_policy::parse(read_file(file));
  }
};

TEST_F(Diagnostics, BundleShape) {
  // An empty request leaves runtimeStatus, settings and traceFiles null in the file; the members
  // are still written.
  const auto answer = diagnostics_bundle::export_system_logs(sources, {});
  ASSERT_TRUE(answer) << answer.error();
  // The name ends in the clock's time in milliseconds, the same number as exportedAtEpochMs.
  const fs::path file = dir / "diagnostics" / "corvi-diagnostics-1700000000123.json";
  EXPECT_EQ(answer->dump(), Json({{"ok", true}, {"path", file.string()}}).dump());
  // Compared as text, so the two-space indentation, the sorted keys and the absence of a final
  // newline are all part of the check.
  const std::string expected = R"({
  "app": {
    "bundle": "com.example.corvi",
    "frontend": "react19-typescript-vite-tailwind4",
    "name": "Corvi"
  },
  "exportedAtEpochMs": 1700000000123,
  "paths": {
    "appDataDir": ")" + dir.path().string() +
                               R"(",
    "diagnosticsDir": ")" + (dir / "diagnostics").string() +
                               R"("
  },
  "runtimeStatus": null,
  "schemaVersion": 1,
  "settings": null,
  "traceFiles": null,
  "workspaceSnapshot": {
    "excluded": "conversation content"
  },
  "workspaceSnapshotPath": ")" +
                               (dir / "workspace" / "workspace-snapshot.json").string() + R"("
})";
  EXPECT_EQ(read_file(file), expected);
  EXPECT_EQ(mode_of(file), 0600u);

  // Once workspace-index.json exists, the bundle names it in place of workspace-snapshot.json.
  fs::create_directories(dir / "workspace");
  write_file(dir / "workspace" / "workspace-index.json", "{}");
  const auto with_index = bundle({.session_id = "s-1", .runtime_status = Json{{"z", 1}, {"password", "p"}}});
  ASSERT_TRUE(with_index) << with_index.error();
  EXPECT_EQ(with_index->at("workspaceSnapshotPath"), (dir / "workspace" / "workspace-index.json").string());
  EXPECT_EQ(with_index->at("traceFiles").dump(), "[]");
  // The runtime status is copied as it is, keys sorted.
  EXPECT_EQ(with_index->at("runtimeStatus").dump(), R"({"password":"p","z":1})");
  // The error of the trace source comes back unchanged and fails the whole export.
  EXPECT_EQ(diagnostics_bundle::export_system_logs(sources, {.session_id = "bad id"}).error(),
            "Invalid trace session");
}

TEST(DiagnosticsRedaction, SecretNamesAtAnyDepth) {
  // A matching name has its whole value replaced, whatever its type: the object under "tokens" and
  // the list under "credentials" both become one string. A name that merely begins like a secret
  // one, such as "author", is left alone.
  const struct {
    const char* settings;
    const char* redacted;
  } cases[] = {
      {R"({"baseUrl":"u","authorizationToken":"a","refreshToken":"r","installationId":"i"})",
       R"({"baseUrl":"u","authorizationToken":"[redacted]","refreshToken":"[redacted]","installationId":"i"})"},
      {R"({"tokens":{"a":1}})", R"({"tokens":"[redacted]"})"},
      {R"({"list":[{"inner":{"Authorization":"Basic x"}}]})",
       R"({"list":[{"inner":{"Authorization":"[redacted]"}}]})"},
      {R"({"privateKey":"k","private_key":"k","Cookie":"c","credentials":["c"],"dbPassword":"p","clientSecret":"s","x-api-key":"k","apiKey":"k","API_KEY":"k"})",
       R"({"privateKey":"[redacted]","private_key":"[redacted]","Cookie":"[redacted]","credentials":"[redacted]","dbPassword":"[redacted]","clientSecret":"[redacted]","x-api-key":"k","apiKey":"[redacted]","API_KEY":"[redacted]"})"},
      {R"({"model":"m","limits":[1,2],"author":"a"})", R"({"model":"m","limits":[1,2],"author":"a"})"},
  };
  for (const auto& c : cases) {
    // Redaction changes the value in place and keeps the order of its members, which the
    // comparison of the dumped text relies on.
    Json value = *json_policy::parse(c.settings);
    diagnostics_bundle::redact_diagnostics_value(value);
    EXPECT_EQ(value.dump(), c.redacted);
  }
}

}  // namespace
