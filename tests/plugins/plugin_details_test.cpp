// The details of one installed fixture plugin: Skills, commands, servers with
// their variables, merged hooks and the manifest's display facts.
#include <gtest/gtest.h>

#include "plugin_fixture.h"
#include "plugins/plugin_manager.h"

namespace {

namespace fs = std::filesystem;
using plugin_manager::PluginManager;
using plugins_test::put;

// Installs one plugin whose files mix valid entries with ones that must be dropped or merged. Each
// test gets a fresh copy and may spoil it through installed().
class PluginDetailsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path source = fixture_.outside("demo");
    // Several values have the wrong type on purpose: the category is a number, and so are one
    // prompt and one server's software. They must be dropped without failing the rest.
    put(source / ".claude-plugin" / "plugin.json", R"({
      "name": "demo", "displayName": "Demo", "category": 7, "homepage": "https://h", "software": "AE",
      "prompts": [1, "a", "b", "c", "d"],
      "skills": "./skills",
      "commands": {"ship": {"source": ["./cmd/a.md", "./cmd/b.md"], "description": "Ships"},
                   "inline": {"content": "---\nname: Inline\n---\n"}},
      "mcpServers": {"api": {"command": "node", "args": ["${CLAUDE_PLUGIN_ROOT}/x", "${lower_case}", "${open"],
                             "env": {"API_KEY": "${API_KEY}"}},
                     "num": {"type": "http", "url": "https://u", "software": 3}},
      "hooks": {"Stop": [{"hooks": [{"command": "echo"}]}]}})");
    put(source / "skills" / "alpha" / "SKILL.md", "---\nname: Alpha\ndescription: First\n---\nbody");
    // With no frontmatter the folder name serves as the display name and the description stays
    // empty.
    put(source / "skills" / "beta" / "SKILL.md", "no frontmatter");
    // Skills are looked for one level down, so this deeper one must not appear.
    put(source / "skills" / "deep" / "x" / "SKILL.md", "---\nname: Hidden\n---\n");
    put(source / "skills" / "file.md", "ignored");
    put(source / "commands" / "review.md", "---\nname: Review\ndescription: Look\n---\nbody");
    // Commands, unlike Skills, are also found in subfolders, and are named after the file alone:
    // "commit".
    put(source / "commands" / "git" / "commit.md", "C");
    put(source / "commands" / "notes.txt", "ignored");
    // The extension of a command is matched by case, so this file is passed over.
    put(source / "commands" / "LOUD.MD", "ignored");
    // These two are sources of the "ship" command and must not show up as commands of their own.
    put(source / "cmd" / "a.md", "A");
    put(source / "cmd" / "b.md", "B");
    // "api" is declared here and in the manifest. The manifest wins, so the details show "node"
    // and not "old".
    put(source / ".mcp.json",
        R"({"mcpServers": {"api": {"command": "old"}, "other": {"command": "o", "software": "Own"}}})");
    // The Stop hook repeats the one in the manifest and must come out once, while Start is added.
    put(source / "hooks" / "hooks.json", R"({"hooks": {"Stop": [{"hooks": [{"command": "echo"}]}],
                                              "Start": [{"hooks": [{"type": "command", "command": "go"}]}]}})");
    const auto installed = manager_.install_at(source.string(), std::nullopt, {});
    ASSERT_TRUE(installed) << installed.error();
  }
  fs::path installed() const { return fixture_.plugins() / "demo"; }

  plugins_test::PluginRoot fixture_;
  // Declared after the fixture because it is built from the fixture's root.
  PluginManager manager_{fixture_.root()};
};

TEST_F(PluginDetailsTest, GathersEverythingThePluginBrings) {
  const auto details = manager_.details("demo");
  ASSERT_TRUE(details) << details.error();
  const auto doc = [](std::string_view name, std::string_view display, std::string_view description) {
    return Json{{"description", description}, {"displayName", display}, {"name", name}};
  };
  // Lists are sorted by name. The prompts skip the number and stop after three. For "api" the
  // required variables come from both args and env; CLAUDE_PLUGIN_ROOT is left out and the
  // unclosed "${open" names nothing. A server without software takes the manifest's "AE", but one
  // with a value of the wrong type gets null. A hook action without a type is shown as a prompt.
  const Json expected = {
      {"category", nullptr},
      {"commands",
       {doc("commit", "commit", ""), doc("inline", "Inline", ""), doc("review", "Review", "Look"),
        doc("ship", "ship", "Ships")}},
      {"displayName", "Demo"},
      {"homepage", "https://h"},
      {"hooks",
       {{{"actions", {{{"command", "go"}, {"kind", "command"}}}}, {"event", "Start"}},
        {{"actions", {{{"command", "echo"}, {"kind", "prompt"}}}}, {"event", "Stop"}}}},
      {"prompts", {"a", "b", "c"}},
      {"servers",
       {{{"args", {"${CLAUDE_PLUGIN_ROOT}/x", "${lower_case}", "${open"}},
         {"command", "node"},
         {"name", "api"},
         {"requiredEnv", {"API_KEY", "lower_case"}},
         {"software", "AE"},
         {"url", nullptr}},
        {{"args", Json::array()},
         {"command", nullptr},
         {"name", "num"},
         {"requiredEnv", Json::array()},
         {"software", nullptr},
         {"url", "https://u"}},
        {{"args", Json::array()},
         {"command", "o"},
         {"name", "other"},
         {"requiredEnv", Json::array()},
         {"software", "Own"},
         {"url", nullptr}}}},
      {"skills", {doc("alpha", "Alpha", "First"), doc("beta", "beta", "")}},
  };
  // Compared as text, so the order of the keys counts too, and a failure shows a readable
  // difference.
  EXPECT_EQ(details->dump(2), expected.dump(2));
}

TEST_F(PluginDetailsTest, RefusalsAndTheCodexFormat) {
  // The capital letter makes the name invalid, which is reported before the question of whether it
  // is installed.
  EXPECT_EQ(manager_.details("Demo").error(), "Invalid or reserved plugin name");
  EXPECT_EQ(manager_.details("other").error(), "Plugin is not installed");

  auto records = *manager_.list();
  // The format is changed in the saved record alone and the files stay as they are, so the hooks
  // vanish because of the format.
  records[0].format = "codex";
  ASSERT_TRUE(manager_.save(records));
  EXPECT_TRUE(manager_.details("demo")->at("hooks").empty());

  // One byte more than 1 MiB.
  put(installed() / "skills" / "big" / "SKILL.md", std::string(1'048'577, 'x'));
  EXPECT_EQ(manager_.details("demo").error(), "Plugin detail file too large");
  // Each obstacle is removed before the next is placed, or its error could answer in place of the
  // one being tested.
  fs::remove_all(installed() / "skills" / "big");

  // A link is refused with its full path, not skipped or followed, even though it leads to a
  // folder and is no command itself.
  fs::create_symlink("/etc", installed() / "commands" / "link");
  EXPECT_EQ(manager_.details("demo").error(),
            "Refusing linked path: " + (installed() / "commands" / "link").string());
  fs::remove(installed() / "commands" / "link");

  // The manifest now names another plugin than the record it was installed under.
  put(installed() / ".claude-plugin" / "plugin.json", R"({"name": "other"})");
  EXPECT_EQ(manager_.details("demo").error(), "Plugin identity changed");
}

}  // namespace
