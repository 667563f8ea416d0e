/*
 * Checks the per-session trace from event to file: a Trace makes rows of turns, tool calls, usage
 * and hooks, take_rows() hands them over, and append() writes them as JSON lines to the session's
 * file. Tests therefore flush, directly or through current(), before they look at that file. Tools
 * are tracked by id from start to completion, and a turn stays open until it ends or another
 * begins. The later tests cover what stops or diverts a write, such as bad ids, size bounds,
 * folders and links, and how export_trace() reads the files back.
 */
#include "harness/harness_trace.h"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using harness_trace::Trace;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

std::vector<Json> rows(const fs::path& path) {
  std::vector<Json> out;
  std::istringstream lines(read_file(path));
  for (std::string line; std::getline(lines, line);)
    out.push_back(Json::parse(line));
  return out;
}

// The rows without their timestamps and durations, which vary from run to run.
std::vector<Json> stable_rows(const fs::path& path) {
  std::vector<Json> out = rows(path);
  for (Json& row : out) {
    EXPECT_TRUE(row["timestampMs"].is_number_unsigned());
    row.erase("timestampMs");
    if (row.contains("durationMs")) {
      EXPECT_TRUE(row["durationMs"].is_number_unsigned());
      row.erase("durationMs");
    }
  }
  return out;
}

class HarnessTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The failure notice is given once and its state outlives a Trace, so without this reset a
    // failure in an earlier test would silence the notice a later test expects.
    harness_trace::reset_failure_notice_for_testing();
    trace.bind("s1", dir.path());
  }
  // Writes what the trace recorded, as its owner does once it lets go of the host.
  void flush() { harness_trace::append(trace.take_rows()); }
  // The current file of "s1", with every recorded row written.
  fs::path current() {
    // Asking for the path also writes the pending rows. A caller that removes or replaces the
    // current file thus acts after they are written, and a stderr capture must start before a
    // flush that may fail.
    flush();
    return harness_trace::file(dir.path(), "s1", 0);
  }

  TempDir dir;
  Trace trace;
};

TEST(HarnessTraceToken, KeepsOnlyIdentifierStrings) {
  // What is not a short, plain identifier becomes null instead of being cut or converted: 201
  // characters are too many, a space is refused, and numbers, booleans and objects do not count.
  const std::pair<Json, Json> cases[] = {
      {"run-1", "run-1"}, {std::string(201, 'r'), nullptr}, {"has space", nullptr}, {7, nullptr},
      {true, nullptr},    {Json::object(), nullptr},        {nullptr, nullptr},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(harness_trace::token(value), expected) << value;
}

TEST_F(HarnessTraceTest, RecordsTurnsToolsUsageAndHooksAsTokens) {
  trace.begin("r1", "user");
  trace.begin("r1", "user");  // the open turn: nothing
  trace.event({{"type", "tool.started"},
               {"runId", "r1"},
               {"payload", {{"toolUseId", "t1"}, {"toolName", "render"}, {"target", "runtime"}}}});
  trace.event({{"type", "tool.started"}, {"runId", "r1"}, {"payload", {{"toolUseId", "t1"}}}});
  // An invocation names the same tool by `requestId`. As t1 is already open this writes no row,
  // but it changes the target from runtime to core, which shows in the completion.
  trace.event({{"type", "tool.invoke"},
               {"runId", "r1"},
               {"payload", {{"requestId", "t1"}, {"traceTarget", "core"}, {"background", true}}}});
  trace.event({{"type", "tool.invoke"},
               {"runId", "r1"},
               {"payload", {{"requestId", "h1"}, {"toolName", "corvi_hook_context"}}}});
  trace.event({{"type", "tool.completed"}, {"runId", "r1"}, {"payload", {{"toolCallId", "never"}}}});
  // Counts must be whole and not negative: 12.5 and -1 are left out of the row, while 40 stays.
  trace.event({{"type", "usage"},
               {"runId", "r1"},
               {"payload", {{"inputTokens", 12.5}, {"outputTokens", 40}, {"cachedInputTokens", -1}}}});
  trace.event({{"type", "hook"},
               {"runId", "r1"},
               {"payload", {{"hook", "pre_tool"}, {"decision", "free text!"}, {"toolCallId", "t1"}}}});
  // The completion arrives with run r2, but its row takes r1 from the tool's start. The id comes
  // as `toolCallId` here, the third member name it goes by.
  trace.event({{"type", "tool.completed"},
               {"runId", "r2"},
               {"payload", {{"toolCallId", "t1"}, {"output", {{"ok", true}}}}}});
  // Beginning r2 while r1 is open first closes r1 as partial, with "replaced" as its stop reason.
  trace.begin("r2", "notification");
  // "end turn" contains a space, so it is no token and becomes null; "C1" passes.
  trace.end({{"taskStatus", "done"}, {"stopReason", "end turn"}, {"code", "C1"}});

  const auto row = [](Json fields) {
    fields["schemaVersion"] = 1;
    fields["sessionId"] = "s1";
    return fields;
  };
  const std::vector<Json> expected = {
      row({{"type", "turn.started"}, {"runId", "r1"}, {"kind", "user"}}),
      row({{"type", "tool.started"},
           {"runId", "r1"},
           {"toolName", "render"},
           {"toolUseId", "t1"},
           {"target", "runtime"}}),
      row({{"type", "usage"}, {"runId", "r1"}, {"outputTokens", 40}}),
      row({{"type", "hook"},
           {"runId", "r1"},
           {"hook", "pre_tool"},
           {"decision", nullptr},
           {"code", nullptr},
           {"toolUseId", "t1"}}),
      // The run and name kept from the start; the target from the later invocation.
      row({{"type", "tool.completed"},
           {"runId", "r1"},
           {"toolName", "render"},
           {"target", "core"},
           {"toolUseId", "t1"},
           {"ok", true},
           {"code", nullptr},
           {"outcome", "completed"}}),
      row({{"type", "turn.completed"},
           {"runId", "r1"},
           {"taskStatus", "partial"},
           {"stopReason", "replaced"},
           {"code", nullptr}}),
      row({{"type", "turn.started"}, {"runId", "r2"}, {"kind", "notification"}}),
      row({{"type", "turn.completed"},
           {"runId", "r2"},
           {"taskStatus", "done"},
           {"stopReason", nullptr},
           {"code", "C1"}}),
  };
  const std::vector<Json> written = stable_rows(current());
  ASSERT_EQ(written.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(json_policy::same(written[i], expected[i])) << i << ": " << written[i];
  // Keys in byte order, as the canonical writer keeps them.
  EXPECT_TRUE(read_file(current()).starts_with("{\"kind\":\"user\",\"runId\":\"r1\",\"schemaVersion\":1,"));
}

TEST_F(HarnessTraceTest, FindsTheResultRecordOfAToolOutput) {
  struct Case {
    Json output;
    bool ok;
    Json code;
    Json outcome;
  };
  // The result record may be the output itself, sit under `result`, or be JSON in a text item of
  // `content`. The third case passes over the image item, despite its valid JSON, and the text
  // that does not parse. With no record found the tool is not ok and its outcome is "completed";
  // an outcome that is present but no token gives null.
  const Case cases[] = {
      {{{"ok", true}, {"execution", {{"outcome", "partial"}}}}, true, nullptr, "partial"},
      {{{"result", {{"ok", false}, {"error", {{"code", "E_ONE"}}}}}}, false, "E_ONE", "completed"},
      {{{"content",
         {{{"type", "image"}, {"text", R"({"ok":true})"}},
          {{"type", "text"}, {"text", "not json"}},
          {{"type", "text"},
           {"text", R"({"ok":false,"error":{"code":"E2"},"execution":{"outcome":"unknown"}})"}}}}},
       false,
       "E2",
       "unknown"},
      {{{"content", {{{"type", "text"}, {"text", "plain"}}}}}, false, nullptr, "completed"},
      {"just text", false, nullptr, "completed"},
      {{{"ok", true}, {"execution", {{"outcome", "not a token"}}}}, true, nullptr, nullptr},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string id = "t" + std::to_string(i);
    trace.event({{"type", "tool.started"}, {"payload", {{"toolUseId", id}}}});
    trace.finish_tool(id, cases[i].output);
  }
  std::vector<Json> completed;
  for (const Json& row : rows(current())) {
    if (row["type"] == "tool.completed") completed.push_back(row);
  }
  ASSERT_EQ(completed.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(completed[i]["ok"], cases[i].ok) << i;
    EXPECT_EQ(completed[i]["code"], cases[i].code) << i;
    EXPECT_EQ(completed[i]["outcome"], cases[i].outcome) << i;
  }
}

TEST_F(HarnessTraceTest, CancelsForegroundToolsAndBackgroundOnlyWhenAsked) {
  trace.event({{"type", "tool.started"}, {"payload", {{"toolUseId", "fg"}}}});
  // An invocation with no earlier start opens the tool itself and writes a row, so rows 0 and 1
  // come from these two events and rows 2 and 3 from the cancellations.
  trace.event({{"type", "tool.invoke"}, {"payload", {{"requestId", "bg"}, {"background", true}}}});
  trace.cancel_tools(false);
  EXPECT_FALSE(trace.tool_open("fg"));
  EXPECT_TRUE(trace.tool_open("bg"));
  trace.cancel_tools(true);
  EXPECT_FALSE(trace.tool_open("bg"));
  const std::vector<Json> written = rows(current());
  ASSERT_EQ(written.size(), 4u);
  for (const Json& row : {written[2], written[3]}) {
    EXPECT_EQ(row["code"], "TOOL_CANCELLED");
    EXPECT_EQ(row["outcome"], "unknown");
    EXPECT_EQ(row["ok"], false);
  }
  EXPECT_EQ(written[3]["toolUseId"], "bg");
}

TEST_F(HarnessTraceTest, WritesNothingWithoutAFolder) {
  // Binding again replaces the folder given in SetUp(). Having no folder means there is no trace
  // to keep, not that one failed, so no notice is due.
  trace.bind("s1", std::nullopt);
  ::testing::internal::CaptureStderr();
  trace.begin("r1", "user");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(HarnessTraceTest, InvalidSessionIdsNeverGetAFileAndTheFirstFailureIsReportedOnce) {
  ::testing::internal::CaptureStderr();
  for (const std::string& id : {std::string(201, 's'), std::string(), std::string("a.b")}) {
    trace.bind(id, dir.path());
    // The id lengths 201, 0 and 3 give three different run ids, so no begin() is ignored as a
    // repeat of the open turn. One notice must cover all the failures.
    trace.begin("r" + std::to_string(id.size()), "user");
  }
  flush();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Corvi harness: trace unavailable (Other)\n");
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_EQ(harness_trace::export_trace(dir.path(), "a.b").error(), "Invalid trace session");
}

TEST_F(HarnessTraceTest, BoundsTheRowSize) {
  const auto pad_row = [&](std::size_t pad) { trace.write("x", nullptr, {{"pad", std::string(pad, 'p')}}); };
  pad_row(0);
  // The row bound leaves out the newline: `base` is the length of a row with an empty pad, and a
  // row of exactly kMaxRowBytes makes a file one byte longer. Each "p" adds one byte, as it needs
  // no escape.
  const std::size_t base = read_file(current()).size() - 1;
  fs::remove(current());

  pad_row(harness_trace::kMaxRowBytes - base);
  EXPECT_EQ(fs::file_size(current()), harness_trace::kMaxRowBytes + 1);
  fs::remove(current());
  ::testing::internal::CaptureStderr();
  pad_row(harness_trace::kMaxRowBytes - base + 1);
  flush();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Corvi harness: trace unavailable (Other)\n");
  EXPECT_FALSE(fs::exists(current()));
}

TEST_F(HarnessTraceTest, RotatesBeforeAnAppendWouldPassTheFileBound) {
  // Gives the padding that makes a whole line, newline included, `length` bytes long. The measured
  // file is removed so that the next measurement starts from nothing.
  const auto line_of = [&](std::size_t length) {
    trace.write("x", nullptr, {{"pad", ""}});
    const std::size_t base = read_file(current()).size();
    fs::remove(current());
    return std::string(length - base, 'p');
  };
  const std::string fits = line_of(760), too_long = line_of(761);
  // 10,485,000 + 760 is 10,485,760, exactly kMaxFileBytes, so the first line still fits; 761 is
  // one byte over and forces the rotation.
  const std::string full(10'485'000, 'f');  // NOLINT(bugprone-string-constructor): a file near its bound
  write_file(current(), full);
  write_file(harness_trace::file(dir.path(), "s1", 1), "older one");
  write_file(harness_trace::file(dir.path(), "s1", 2), "oldest");

  trace.write("x", nullptr, {{"pad", fits}});
  EXPECT_EQ(fs::file_size(current()), harness_trace::kMaxFileBytes);
  write_file(current(), full);

  trace.write("x", nullptr, {{"pad", too_long}});
  flush();
  // Each file moves up one number and the one at 2 is lost: "oldest" is gone, the full file is now
  // number 1, and the new current file holds just the 761-byte line.
  EXPECT_EQ(read_file(harness_trace::file(dir.path(), "s1", 2)), "older one");
  EXPECT_EQ(read_file(harness_trace::file(dir.path(), "s1", 1)), full);
  EXPECT_EQ(fs::file_size(current()), 761u);
  struct stat entry {};
  ASSERT_EQ(::stat(current().c_str(), &entry), 0);
  EXPECT_EQ(entry.st_mode & 0777, 0600u);
}

TEST_F(HarnessTraceTest, RefusesFoldersAndLinksInPlaceOfFiles) {
  // The folder stands at number 1, not at the current file's name, and still the row is refused
  // and no current file appears.
  fs::create_directory(harness_trace::file(dir.path(), "s1", 1));
  ::testing::internal::CaptureStderr();
  trace.begin("r1", "user");
  flush();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Corvi harness: trace unavailable (Other)\n");
  EXPECT_FALSE(fs::exists(current()));
  EXPECT_EQ(harness_trace::regular_file(harness_trace::file(dir.path(), "s1", 1)).error(),
            "Trace is not a regular file");
  EXPECT_EQ(harness_trace::export_trace(dir.path(), "s1").error(), "Trace is not a regular file");

  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  // The one notice was used up above, so this failure shows only in the target folder staying
  // empty.
  trace.bind("s2", dir / "linked");
  trace.begin("r2", "user");
  flush();
  EXPECT_TRUE(fs::is_empty(dir / "real"));
  EXPECT_EQ(harness_trace::export_trace(dir / "linked", "s2").error(), "Linked trace directory");
}

// The current file stays open between rows: what is done to its name after
// it was opened must never lose rows to a removed file or lead one through a
// link.
TEST_F(HarnessTraceTest, AKeptFileChangedUnderItsNameIsNeverWrittenThroughALink) {
  trace.begin("r1", "user");
  // Reading the rows also flushes the first one, so the file has been opened before anything is
  // done to its name.
  ASSERT_EQ(rows(current()).size(), 1u);
  // Removed: the next row starts a new file.
  fs::remove(current());
  trace.write("x", nullptr, {});
  EXPECT_EQ(rows(current()).size(), 1u);

  // Replaced by a link: opened afresh, and refused.
  write_file(dir / "elsewhere", "x");
  fs::remove(current());
  fs::create_symlink(dir / "elsewhere", current());
  ::testing::internal::CaptureStderr();
  trace.write("x", nullptr, {});
  flush();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Corvi harness: trace unavailable (Other)\n");
  EXPECT_EQ(read_file(dir / "elsewhere"), "x");

  // Its folder moved away and a link put in its place: the rows go on in the
  // file that was opened, and nothing reaches the link's target, even once
  // the moved file is gone.
  trace.bind("s2", dir / "traces");
  trace.write("x", nullptr, {});
  flush();
  fs::rename(dir / "traces", dir / "moved");
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "traces");
  trace.write("x", nullptr, {});
  flush();
  EXPECT_EQ(rows(harness_trace::file(dir / "moved", "s2", 0)).size(), 2u);
  fs::remove(harness_trace::file(dir / "moved", "s2", 0));
  trace.write("x", nullptr, {});
  flush();
  EXPECT_TRUE(fs::is_empty(dir / "real"));
}

TEST_F(HarnessTraceTest, ExportsTheFilesOldestFirst) {
  // A folder that does not exist gives an empty array, not an error.
  EXPECT_EQ(harness_trace::export_trace(dir / "missing", "s1"), Json::array());
  // Higher numbers are older, so file 2 comes before the current one; the absent file 1 is
  // skipped.
  write_file(harness_trace::file(dir.path(), "s1", 2), "two\n");
  write_file(current(), "now\n");
  EXPECT_EQ(
      harness_trace::export_trace(dir.path(), "s1"),
      Json::parse(R"([{"name":"s1.2.jsonl","content":"two\n"},{"name":"s1.jsonl","content":"now\n"}])"));

  // One file a single byte over the bound fails the whole export; the two that fit are not
  // returned in part.
  write_file(harness_trace::file(dir.path(), "s1", 1), std::string(harness_trace::kMaxFileBytes + 1, 'x'));
  EXPECT_EQ(harness_trace::export_trace(dir.path(), "s1").error(), "Trace file too large");
}

}  // namespace
