// The plugin registry: its strict reading, its exact written form, the
// settings and the removal with its rollback.
#include <sys/resource.h>

#include <csignal>

#include <gtest/gtest.h>

#include "plugin_fixture.h"
#include "plugins/plugin_manager.h"

namespace {

namespace fs = std::filesystem;
using plugin_manager::PluginManager;
using plugins_test::put;

// Builds one registry entry as text. Doubled braces are literal for fmt, and the second
// placeholder sits right after the `skipped` list, so `extra` must bring its own leading comma: `,
// "version": 1` ends up as a further member of the same object. Nothing is escaped, so a name must
// need no JSON escaping.
std::string record(std::string_view name, std::string_view extra = "") {
  return fmt::format(R"({{"name": "{}", "source": "/s", "sourceKind": "local", "format": "claude", )"
                     R"("enabled": true, "skipped": []{}}})",
                     name, extra);
}

// Each row pairs a registry text with the error it must give, and an empty error marks a text that
// must be accepted. A single bad entry fails the whole parse. The rows around 128 and 129
// characters fix the longest allowed name, and a second `enabled` member is refused instead of
// letting the later value win.
TEST(PluginRegistryParse, StrictReadingTable) {
  const std::string kInvalid = "Invalid plugin registry";
  const std::pair<std::string, std::string> cases[] = {
      {"", kInvalid},
      {"  \n", kInvalid},
      {"null", kInvalid},
      {"{}", kInvalid},
      {"[1]", kInvalid},
      {R"([{"name": "a", "source": "/s", "sourceKind": "local", "format": "claude", "enabled": true}])",
       kInvalid},
      {R"([{"name": "a", "source": "/s", "sourceKind": "local", "format": "claude", "skipped": []}])",
       kInvalid},
      {"[" + record("a", R"(, "enabled": false)") + "]", kInvalid},
      {"[" + record("a", R"(, "mcpConfirmed": null)") + "]", kInvalid},
      {"[" + record("a", R"(, "env": {"K": 1})") + "]", kInvalid},
      {"[" + record("a", R"(, "version": 1)") + "]", kInvalid},
      {"[" + record("a") + "] x", kInvalid},
      {"[" + record("corvi") + "]", "Invalid or reserved plugin name"},
      {"[" + record(std::string(129, 'a')) + "]", "Invalid or reserved plugin name"},
      {"[" + record("a_b") + "]", "Invalid or reserved plugin name"},
      {"[" + record("a", R"(, "version": "1")") + "," + record("a", R"(, "commit": "c")") + "]",
       "Duplicate installed plugin"},
      {"[" + record(std::string(128, 'a')) + "," + record("b", R"(, "gitRef": null, "author": null)") +
           "] \n",
       ""},
  };
  // On success there is no error to read, so the empty string stands in for it and one comparison
  // covers accepted and refused rows. The text is printed on a mismatch because the rows have no
  // names.
  for (const auto& [text, expected] : cases) {
    const auto parsed = plugin_manager::parse_registry(text);
    EXPECT_EQ(parsed ? "" : parsed.error(), expected) << text;
  }
}

// Reads one entry and writes it back. The members come out in a fixed order whatever the input
// order was: `gitSha` moves up behind `sourceKind`, and `extra` is gone. Absent values differ by
// field: `version` is written as null, `mcpConfirmed` as false, while an absent `gitRef` is left
// out. Keys inside `author` and `env` are sorted by byte, so `B` precedes `b`.
TEST(PluginRegistryParse, WrittenFormKeepsFieldOrderAndDropsUnknownKeys) {
  const auto parsed = plugin_manager::parse_registry(
      "[" +
      record("demo",
             R"(, "gitSha": "abc", "author": {"b": 2, "a": 1}, "extra": 1, "env": {"b": "2", "B": "1"})") +
      "]");
  // Must stop the test on failure, since the next statement dereferences the result.
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(plugin_manager::registry_text(*parsed),
            "[\n"
            "  {\n"
            "    \"name\": \"demo\",\n"
            "    \"source\": \"/s\",\n"
            "    \"sourceKind\": \"local\",\n"
            "    \"gitSha\": \"abc\",\n"
            "    \"format\": \"claude\",\n"
            "    \"version\": null,\n"
            "    \"commit\": null,\n"
            "    \"description\": null,\n"
            "    \"displayName\": null,\n"
            "    \"category\": null,\n"
            "    \"author\": {\n"
            "      \"a\": 1,\n"
            "      \"b\": 2\n"
            "    },\n"
            "    \"enabled\": true,\n"
            "    \"mcpConfirmed\": false,\n"
            "    \"hooksEnabled\": false,\n"
            "    \"env\": {\n"
            "      \"B\": \"1\",\n"
            "      \"b\": \"2\"\n"
            "    },\n"
            "    \"skipped\": []\n"
            "  }\n"
            "]");
  // An empty list stays on one line, unlike the indented form above.
  EXPECT_EQ(plugin_manager::registry_text({}), "[]");
}

// Makes every file write beyond a few bytes fail while it lives, so a
// registry save fails after the folder work succeeded.
class FailingWrites {
 public:
  // The limit applies to the whole process, so an object of this class should live just around the
  // call under test. Passing the limit raises SIGXFSZ, whose default action ends the process; with
  // the signal ignored, the write fails with an error instead. That is why the signal is set
  // before the limit is lowered.
  FailingWrites() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved_;
    // Just the soft limit is lowered. The hard limit stays as it was, so the destructor can raise
    // the soft one again without privileges. Eight bytes are less than any registry text holding a
    // record.
    small.rlim_cur = 8;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  // Undoes the constructor in reverse: the limit goes back first, so there is no moment in which a
  // long write could meet the default signal action.
  ~FailingWrites() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

// The manager is built from the fixture's root, so `fixture_` has to be declared before
// `manager_`.
class PluginRegistryTest : public ::testing::Test {
 protected:
  // Writes the registry and the plugin folders directly, without the manager, so a test starts
  // from a known state. Each folder holds one file with the content `x`, which the rollback test
  // reads back.
  void install_records(std::initializer_list<std::string_view> names) {
    std::string text = "[";
    for (const std::string_view name : names) {
      // The text is just the opening bracket, length 1, before the first record, so the comma is
      // added from the second record on.
      text += (text.size() > 1 ? "," : "") + record(name);
      put(fixture_.plugins() / name / "file", "x");
    }
    put(fixture_.registry(), text + "]");
  }
  // Returns the names in registry order, read anew through the manager. The result is dereferenced
  // unchecked, so call it only where the registry is readable.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    const auto records = manager_.list();
    for (const auto& item : *records)
      out.push_back(item.name);
    return out;
  }
  plugins_test::PluginRoot fixture_;
  PluginManager manager_{fixture_.root()};
};

// Covers a root without a registry: listing gives an empty list, changing a plugin gives an error,
// and neither may write the file.
TEST_F(PluginRegistryTest, MissingRegistryReadsEmptyAndCreatesNothing) {
  EXPECT_TRUE(manager_.list()->empty());
  EXPECT_EQ(manager_.set_enabled("a", false).error(), "Plugin is not installed");
  EXPECT_FALSE(fs::exists(fixture_.registry()));
  fs::create_directories(fixture_.outside("x"));
  // Creating the link throws if something already exists at that path, so this also needs the
  // calls above to have made no plugins folder. The link leads to a real directory and is refused
  // all the same.
  fs::create_symlink(fixture_.outside("x"), fixture_.plugins());
  EXPECT_EQ(manager_.list().error(), "Refusing linked path: " + fixture_.plugins().string());
}

TEST_F(PluginRegistryTest, Setters) {
  install_records({"a", "b"});
  // The two setters treat a malformed name differently: this one just finds no such record, while
  // the trust setter checks the name first.
  EXPECT_EQ(manager_.set_enabled("A", false).error(), "Plugin is not installed");
  EXPECT_EQ(manager_.set_trust("A", true, std::nullopt).error(), "Invalid or reserved plugin name");
  // An absent flag means "leave as it is": confirming the servers must not switch the hooks on.
  const auto trusted = manager_.set_trust("b", true, std::nullopt);
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_TRUE(trusted->mcp_confirmed);
  EXPECT_FALSE(trusted->hooks_enabled);
  // With both flags absent nothing changes, and the answer still shows the confirmation stored by
  // the call before.
  EXPECT_TRUE(manager_.set_trust("b", std::nullopt, std::nullopt)->mcp_confirmed);

  const std::pair<std::string, std::string> refused[] = {
      {"", "Invalid plugin environment variable name"},
      {"1A", "Invalid plugin environment variable name"},
      {"A-B", "Invalid plugin environment variable name"},
      {"CLAUDE_PLUGIN_ROOT", "Reserved plugin environment variable"},
  };
  // A refused name is refused for removal too, so the check comes before the difference between
  // setting and clearing.
  for (const auto& [key, message] : refused) {
    EXPECT_EQ(manager_.set_env("a", key, "v").error(), message) << key;
    EXPECT_EQ(manager_.set_env("a", key, std::nullopt).error(), message) << key;
  }
  // The length is given explicitly because a plain literal would end at the embedded zero byte and
  // pass as `a`.
  EXPECT_EQ(manager_.set_env("a", "K", std::string("a\0b", 3)).error(), "Invalid plugin environment value");
  ASSERT_TRUE(manager_.set_env("a", "lower", ""));
  ASSERT_TRUE(manager_.set_env("a", "_a1", "x"));
  // The reserved name is matched with its case, so the lower-case spelling is an ordinary
  // variable.
  ASSERT_TRUE(manager_.set_env("a", "claude_plugin_root", "y"));
  ASSERT_TRUE(manager_.set_env("a", "Z", "z"));
  const auto removed = manager_.set_env("a", "_a1", std::nullopt);
  // Clearing a variable that was never set succeeds and is no error.
  ASSERT_TRUE(manager_.set_env("a", "never", std::nullopt));
  // The registry keeps the values for the plugin's servers; the page gets the
  // names alone, in every record a command answers.
  EXPECT_EQ(removed->to_json()["env"].dump(), R"({"Z":"z","claude_plugin_root":"y","lower":""})");
  // Every value becomes `true`, also the empty one of `lower`, so the page can tell that a
  // variable is set but not to what.
  EXPECT_EQ(removed->page_json()["env"].dump(), R"({"Z":true,"claude_plugin_root":true,"lower":true})");
  // Searches for the quoted lower-case value; the variable's name is an upper-case `Z` and cannot
  // match by accident.
  EXPECT_EQ(removed->page_json().dump().find("\"z\""), std::string::npos);
  EXPECT_NE(test_support::read_file(fixture_.registry()).find(R"("Z": "z")"), std::string::npos);
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(PluginRegistryTest, RemoveKeepsOrderAndTakesAGoneFolderAsRemoved) {
  install_records({"a", "b", "c"});
  ASSERT_TRUE(manager_.remove("b"));
  EXPECT_FALSE(fs::exists(fixture_.plugins() / "b"));
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "c"}));
  // Deleted by hand: the record goes too, instead of staying for good.
  fs::remove_all(fixture_.plugins() / "c");
  // The folder is already missing, and the call still has to succeed and drop the record.
  ASSERT_TRUE(manager_.remove("c"));
  EXPECT_EQ(names(), std::vector<std::string>{"a"});
  // Counts every entry, hidden ones included, so a folder moved aside during the removal and left
  // there would show up.
  EXPECT_EQ(std::distance(fs::directory_iterator(fixture_.plugins()), fs::directory_iterator()), 1);
}

TEST_F(PluginRegistryTest, RemoveRestoresTheFolderWhenTheRegistryCannotBeSaved) {
  install_records({"a", "b"});
  // Declared outside the block so the result outlives the write limit. The checks run after the
  // limit is lifted, when the test may write files again.
  Status removed;
  {
    FailingWrites failing;
    removed = manager_.remove("a");
  }
  ASSERT_FALSE(removed);
  // The folder must be back under its own name with its content, not merely recreated empty.
  EXPECT_EQ(test_support::read_file(fixture_.plugins() / "a" / "file"), "x");
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
  // Exactly `a` and `b`: the rollback leaves no second copy beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(fixture_.plugins()), fs::directory_iterator()), 2);
}

}  // namespace
