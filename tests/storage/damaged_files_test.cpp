// The small files of each feature, damaged by hand, through the commands the
// interface calls: the file is kept aside under a dated name, its feature
// reports it once and goes on from the defaults, the next save writes it
// afresh, and the other features never notice.
#include <stdlib.h>

#include <functional>

#include <gtest/gtest.h>

#include "common/json_policy.h"
#include "common/subprocess.h"
#include "shell/corvi_desktop_lib.h"
#include "support/headless_app.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;

// One account id serves the directory setup, the memory file's path and the memory commands'
// arguments; they must agree, or the damage would land in a file no command reads.
constexpr std::string_view kAccount = "acct";

// Points the process at a fresh folder before an application exists. It has to be constructed
// ahead of anything that works out paths from XDG_DATA_HOME or HOME.
class DataHome {
 public:
  TempDir dir{"corvi-damaged-files"};
  DataHome() {
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    ::setenv("HOME", dir.path().c_str(), 1);
    subprocess::keep_environment();
  }
};

// A command and its arguments. The empty object default lets a command without arguments be
// written as its name alone, as in {"plugin_list"}.
struct Call {
  std::string name;
  Json args = Json::object();
};

// One small file: where it lies, the command that reports it, one that
// writes it again, and another feature's command that must not notice it.
struct Kind {
  // Shown in failure traces, and also compared by the test: the label "memory" limits that kind to
  // the garbage damage.
  std::string label;
  // Takes both roots because some files lie under the home folder and others under the
  // application's data folder.
  std::function<fs::path(const fs::path& home, const fs::path& app_data)> file;
  // The error must start with this code followed by a colon and a space.
  std::string code;
  Call owner;
  Call save;
  // Must name a command that doesn't depend on this file, since it runs while the damage is still
  // in place and has to succeed.
  Call other;
  // What the owner answers once the defaults apply.
  std::function<void(const Json&)> defaults;
  // The file as the save left it.
  std::function<void(const std::string&)> rewritten;
};

struct Damage {
  std::string label;
  // A std::string rather than a C string, since the bytes may hold NULs and are later compared
  // whole with the copy kept aside.
  std::string bytes;
};

Json session_value() {
  return Json{{"refreshToken", "rt"}, {"accessToken", "at"}, {"user", Json{{"id", "u"}}}};
}

Json workspace_value() {
  return Json{{"account", nullptr},
              {"activeSessionId", "a"},
              {"sessions",
               Json::array({Json{
                   {"id", "a"}, {"title", "A"}, {"updatedAt", "2024-01-01"}, {"events", Json::array()}}})}};
}

// The fallback check for kinds without a rewritten function: it asks only that the bytes parse to
// an object or array. A failed ASSERT here leaves this helper, not the calling test.
void expect_json_object(const std::string& bytes) {
  const auto value = json_policy::parse(bytes);
  ASSERT_TRUE(value) << bytes;
  EXPECT_TRUE(value->is_object() || value->is_array()) << bytes;
}

// The first entry with the id decides. A missing "enabled" field takes the opposite of the wanted
// value, so it never counts as a match: when false is wanted, the field reads as true and the
// result is false. An unlisted id also gives false.
bool lists_skill(const Json& listing, std::string_view id, bool enabled) {
  for (const Json& skill : listing.at("skills"))
    if (skill.value("id", "") == id) return skill.value("enabled", !enabled) == enabled;
  return false;
}

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all{
      {.label = "settings",
       .file = [](const fs::path& home, const fs::path&) { return home / ".corvi-files" / "settings.json"; },
       .code = "settings_set_aside",
       .owner = {"corvi_files_paths"},
       .save = {"set_project_files_enabled", Json{{"enabled", false}}},
       .other = {"list_local_skills"},
       .defaults = [](const Json& paths) { EXPECT_EQ(paths["projectFilesEnabled"], true); },
       .rewritten =
           [](const std::string& bytes) {
             // The fallback of true makes a missing key fail as well, so the saved false must
             // really be in the file.
             EXPECT_EQ(json_policy::parse(bytes)->value("projectFilesEnabled", true), false);
           }},
      {.label = "plugin registry",
       .file = [](const fs::path& home, const fs::path&) { return home / ".corvi-files" / "plugins.json"; },
       .code = "plugin_registry_set_aside",
       .owner = {"plugin_list"},
       .save = {"plugin_install", Json{{"source", "{home}/plugin-source"}}},
       .other = {"list_local_skills"},
       .defaults = [](const Json& list) { EXPECT_EQ(list, Json::array()); },
       .rewritten = {}},
      {.label = "Skill state",
       .file = [](const fs::path&, const fs::path& app_data) { return app_data / "skill-state.json"; },
       .code = "skill_state_set_aside",
       .owner = {"list_local_skills"},
       .save = {"set_local_skill_enabled",
                Json{{"config", nullptr},
                     {"request", Json{{"skillId", "mine"}, {"enabled", true}, {"source", "local"}}}}},
       .other = {"plugin_list"},
       // Which Skills were off is not known any more: none comes back on.
       .defaults = [](const Json& listing) { EXPECT_TRUE(lists_skill(listing, "mine", false)) << listing; },
       .rewritten =
           [](const std::string& bytes) {
             EXPECT_EQ(json_policy::parse(bytes)->at("mine").at("enabled"), true) << bytes;
           }},
      {.label = "memory",
       .file =
           [](const fs::path& home, const fs::path&) {
             return home / ".corvi-files" / "accounts" / kAccount / "memory" / "MEMORY.md";
           },
       .code = "memory_set_aside",
       .owner = {"read_account_memory", Json{{"accountId", kAccount}, {"name", "MEMORY.md"}}},
       .save = {"remember_account_memory", Json{{"accountId", kAccount}, {"text", "prefers short answers"}}},
       .other = {"plugin_list"},
       .defaults = {},
       .rewritten = [](const std::string& bytes) { EXPECT_EQ(bytes, "prefers short answers\n"); }},
      {.label = "sign-in session",
       .file = [](const fs::path&,
                  const fs::path& app_data) { return app_data / "auth" / "corvi-session.json"; },
       .code = "session_set_aside",
       .owner = {"load_corvi_session"},
       .save = {"save_corvi_session", Json{{"request", Json{{"session", session_value()}}}}},
       .other = {"plugin_list"},
       .defaults = [](const Json& loaded) { EXPECT_EQ(loaded["session"], nullptr); },
       .rewritten = {}},
      {.label = "workspace index",
       .file = [](const fs::path&,
                  const fs::path& app_data) { return app_data / "workspace" / "workspace-index.json"; },
       .code = "workspace_index_set_aside",
       .owner = {"load_workspace_snapshot"},
       .save = {"save_workspace_snapshot", Json{{"request", Json{{"snapshot", workspace_value()}}}}},
       .other = {"list_local_skills"},
       .defaults = [](const Json& loaded) { EXPECT_EQ(loaded["snapshot"], nullptr); },
       .rewritten = {}},
  };
  return all;
}

// The garbage entry gives its length because its third byte is NUL; built from the pointer alone,
// the string would end after two bytes. The 17 takes in the 16 written bytes and the literal's
// closing NUL. The truncated entry stops inside a key, so it cannot parse as JSON.
const std::vector<Damage>& damages() {
  static const std::vector<Damage> all{
      {"garbage", std::string("\xff\xfe\x00 not a file \x80", 17)},
      {"empty", ""},
      {"truncated", "{\"formatVersion\": 2, \"sessions\": [{\"id\": \"a\", \"ti"},
  };
  return all;
}

// Member order matters: home sets the environment before app is built, and app is destroyed before
// home's folder object.
class DamagedFiles : public ::testing::Test {
 protected:
  DataHome home;
  test_support::HeadlessApp app{*corvi_desktop_lib::builder({}), corvi_desktop_lib::context(),
                                corvi_desktop_lib::on_run_event};

  // "{home}" at the start of a text argument stands for the home folder.
  Result<Json> call(const Call& c) {
    // Works on a copy, since the calls come from a table shared by every round.
    Json args = c.args;
    // Only top-level text values are expanded. The marker is six characters long, so with a home
    // of /tmp/x, "{home}/plugin-source" becomes "/tmp/x/plugin-source".
    for (auto& [key, value] : args.items())
      if (value.is_string() && value.get<std::string>().starts_with("{home}"))
        value = home.dir.path().string() + value.get<std::string>().substr(6);
    return app.invoke("main", c.name, std::move(args));
  }
  fs::path app_data() const { return *app.handle().paths().app_data_dir(); }

  // A Skill of the user's own, so the Skill state has something to say, and
  // a plugin folder to install.
  void add_sources() {
    // The folder name and the name in SKILL.md both match the id "mine" used by the Skill state
    // entry.
    const fs::path skill = home.dir.path() / ".corvi-files" / "skills" / "mine";
    fs::create_directories(skill);
    std::ofstream(skill / "SKILL.md") << "---\nname: mine\ndescription: A Skill of mine.\n---\nBody.\n";
    const fs::path plugin = home.dir.path() / "plugin-source" / ".claude-plugin";
    fs::create_directories(plugin);
    std::ofstream(plugin / "plugin.json") << R"({"name": "demo"})";
  }
};

// Finds siblings whose name extends the file's own, such as settings.json.damaged- plus a suffix;
// the file itself doesn't match. The parent folder must exist, or the iterator throws.
std::vector<fs::path> kept_aside(const fs::path& file) {
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(file.parent_path()))
    if (entry.path().filename().string().starts_with(file.filename().string() + ".damaged-"))
      kept.push_back(entry.path());
  return kept;
}

// One application runs through all 16 rounds: three damages for five kinds and one for memory.
// Each round therefore starts from what the previous save left, in memory as well as on disk.
TEST_F(DamagedFiles, AreKeptAsideReportedOnceAndWrittenAgain) {
  add_sources();
  ASSERT_TRUE(call({"ensure_system_dirs", Json{{"accountId", kAccount}}}));
  for (const Kind& kind : kinds()) {
    for (const Damage& damage : damages()) {
      // Markdown may be empty or cut short; only bytes that are not text damage it.
      if (kind.label == "memory" && damage.label != "garbage") continue;
      SCOPED_TRACE(kind.label + ", " + damage.label);
      const fs::path file = kind.file(home.dir.path(), app_data());
      fs::create_directories(file.parent_path());
      // Clears copies from the previous damage of this file, so that finding exactly one later
      // proves this round made it.
      for (const fs::path& old : kept_aside(file))
        fs::remove(old);
      std::ofstream(file, std::ios::binary | std::ios::trunc) << damage.bytes;

      // Runs before the owner, while the damaged file still lies in its place; afterwards it would
      // already have been moved away and the check would prove nothing.
      const auto other = call(kind.other);
      EXPECT_TRUE(other) << kind.other.name << ": " << other.error();

      const auto reported = call(kind.owner);
      // The report arrives as a failed call, even though the feature can carry on afterwards.
      ASSERT_FALSE(reported) << reported->dump();
      EXPECT_TRUE(reported.error().starts_with(kind.code + ": ")) << reported.error();
      const auto kept = kept_aside(file);
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(read_file(kept[0]), damage.bytes);
      EXPECT_NE(reported.error().find(kept[0].filename().string()), std::string::npos) << reported.error();

      if (kind.defaults) {
        // The same command now succeeds, which shows the report isn't repeated. From the second
        // damage on, it also shows that no earlier save lingers: settings saved as false in the
        // garbage round must read true again in the empty round.
        const auto again = call(kind.owner);
        ASSERT_TRUE(again) << again.error();
        kind.defaults(*again);
      }
      const auto saved = call(kind.save);
      ASSERT_TRUE(saved) << saved.error();
      ASSERT_TRUE(fs::exists(file));
      const std::string bytes = read_file(file);
      if (kind.rewritten) {
        kind.rewritten(bytes);
      } else {
        expect_json_object(bytes);
      }
      // Reads back through the owner, so the new file must satisfy the feature itself and bring no
      // further report.
      const auto reread = call(kind.owner);
      EXPECT_TRUE(reread) << reread.error();
    }
  }
}

}  // namespace
