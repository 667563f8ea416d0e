// The process contract: reading the request, dispatch, the single output line.
#include "core_tools_cli/cli_runner.h"

namespace cli_test {
namespace {

using CliProtocolTest = CliTest;

// Just the fixed start of the message: the parser's own words follow it and are not compared.
constexpr std::string_view kInvalidJson = "corvi-core-tools-cli: invalid JSON on stdin: ";

// The exact stdout line, newline included. Doubled braces are literal braces to fmt, and the tool
// name goes in twice without JSON escaping, so pass only names that need none.
std::string unknown_tool_line(std::string_view tool) {
  return fmt::format(
      "{{\"error\":{{\"classification\":\"fatal\",\"code\":\"UNKNOWN_TOOL\",\"message\":\"corvi-core-tools-"
      "cli: "
      "unsupported tool '{}'\"}},\"ok\":false,\"toolName\":\"{}\"}}\n",
      tool, tool);
}

// Keys ascending by bytes in every object, at every depth.
void expect_sorted_keys(const Json& value) {
  if (value.is_object()) {
    std::string previous;
    bool first = true;
    // The first flag is needed because previous starts empty: a first key that is itself empty
    // would not compare as greater.
    for (const auto& [key, member] : value.items()) {
      EXPECT_TRUE(first || previous < key) << previous << " before " << key;
      previous = key;
      first = false;
      expect_sorted_keys(member);
    }
  } else if (value.is_array()) {
    for (const Json& element : value)
      expect_sorted_keys(element);
  }
}

// Input that is not JSON and JSON that names no known tool get the same stdout line and exit
// status 0. Only stderr tells them apart: one diagnostic line for the former, nothing for the
// latter.
TEST_F(CliProtocolTest, RequestsThatNameNoKnownToolAnswerTheUnknownToolFailure) {
  struct Case {
    std::string_view input;
    bool invalid;
    std::string_view tool;
  };
  // Two documents in one input are invalid, while whitespace around one is fine. Names match
  // exactly, so a capital letter or a trailing space makes a tool unknown, and the name comes back
  // unchanged. A tool that is no string, or a request that is no object, is reported with an empty
  // name.
  const Case cases[] = {
      {"", true, ""},
      {" \n\t ", true, ""},
      {"{\"tool\":\"a\"} {\"tool\":\"b\"}", true, ""},
      {"{\"tool\":", true, ""},
      {"\n  {\"tool\": \"nope\", \"extra\": 1}\r\n ", false, "nope"},
      {"[1]", false, ""},
      {"\"view_image\"", false, ""},
      {"{\"tool\":\"View_image\"}", false, "View_image"},
      {"{\"tool\":\"corvi_read_skill \"}", false, "corvi_read_skill "},
      {"{\"tool\":5}", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "input: " << c.input);
    const CliOutput run = run_raw(c.input);
    EXPECT_EQ(run.status, subprocess::ExitStatus::exited(0));
    EXPECT_EQ(run.out, unknown_tool_line(c.tool));
    if (c.invalid) {
      EXPECT_TRUE(run.err.starts_with(kInvalidJson)) << run.err;
      // The first newline is also the last character, so the diagnostic is exactly one line.
      EXPECT_EQ(run.err.find('\n'), run.err.size() - 1);
    } else {
      EXPECT_EQ(run.err, "");
    }
  }
}

TEST_F(CliProtocolTest, ResultIsOneCompactLineWithSortedKeysAndUnescapedText) {
  // The text mixes accented letters, a check mark, quotes and a real tab, to show which characters
  // the output escapes.
  write_text(temp / "res/CorviSkills/café/SKILL.md",
             "---\nname: Café\ndescription: Überblick \"quoted\" ✓\n---\n```corvi\nsummary: tab\there\n"
             "execution:\n  type: script\n  scripts: [run.jsx]\n```\n");
  const CliOutput run = run_raw(request("corvi_read_skill", Json{{"name", "café"}}).dump());
  EXPECT_EQ(run.err, "");
  ASSERT_TRUE(run.out.ends_with('\n'));
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);
  // Compares raw bytes, so key order and the lack of spaces are checked before any parser could
  // hide them.
  EXPECT_TRUE(run.out.starts_with(
      "{\"assetsAvailable\":false,\"execution\":{\"preferredRunner\":\"corvi_run_skill\",\"primaryScript\":"))
      << run.out;
  EXPECT_NE(run.out.find("\"description\":\"Überblick \\\"quoted\\\" ✓\""), std::string::npos) << run.out;
  // The tab comes out as a backslash and a t, since JSON allows no raw control characters inside a
  // string.
  EXPECT_NE(run.out.find("tab\\there"), std::string::npos);
  Result<Json> parsed = json_policy::parse(run.out);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ((*parsed)["ok"], true);
  expect_sorted_keys(*parsed);
}

TEST_F(CliProtocolTest, AnOversizedRequestIsRefusedWithOneLine) {
  // 15 MiB of spaces against a limit of 1 MiB. Trailing whitespace is valid after a request, so
  // size is the one reason to refuse this input.
  const std::string padding(std::size_t{15} << 20, ' ');
  const CliOutput run = run_raw(request("corvi_list_skills", Json::object()).dump() + padding);
  EXPECT_EQ(run.status.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "corvi-core-tools-cli: failed to read stdin: input is larger than 1048576 bytes\n");
}

TEST_F(CliProtocolTest, FoldersAreTakenAsGivenOrDefaulted) {
  // The same Skill is stored in three folders with different summaries, so the summary in an
  // answer tells which folder was read.
  const auto skill = [](std::string_view summary) {
    return fmt::format("---\nname: where\n---\n```corvi\nsummary: {}\n```\n", summary);
  };
  // The desktop's data folder, as the platform layer finds it for this HOME.
  write_text(home() / ".local/share/app.corvi.desktop/CorviSkills/where/SKILL.md", skill("default app data"));
  write_text(temp / "cwd/CorviSkills/where/SKILL.md", skill("working folder"));
  write_text(temp / "source/resources/CorviSkills/where/SKILL.md", skill("source tree"));
  const Json args = Json{{"name", "where"}};
  const auto summary = [](const Json& result) { return result["skill"]["summary"]; };

  // Missing or not a string: the default; the empty string: the working folder.
  EXPECT_EQ(summary(run(Json{{"tool", "corvi_read_skill"}, {"args", args}, {"resourceDir", "/nowhere"}})),
            "default app data");
  EXPECT_EQ(
      summary(run(Json{
          {"tool", "corvi_read_skill"}, {"args", args}, {"appDataDir", 7}, {"resourceDir", "/nowhere"}})),
      "default app data");
  // The run starts in temp/cwd, so an empty appDataDir leads to the CorviSkills folder there and
  // not to the default one under home.
  EXPECT_EQ(
      summary(run(
          Json{{"tool", "corvi_read_skill"}, {"args", args}, {"appDataDir", ""}, {"resourceDir", "/nowhere"}},
          temp / "cwd")),
      "working folder");
  // Without a resourceDir, a development build's source tree stands in for the bundle.
  env.emplace_back("CORVI_SOURCE_DIR", (temp / "source").string());
  EXPECT_EQ(summary(run(Json{{"tool", "corvi_read_skill"}, {"args", args}, {"appDataDir", "/nowhere"}})),
            "source tree");
}

}  // namespace
}  // namespace cli_test
