// Installing and updating plugins from folders and from git repositories made
// here, the refusals that come before anything is copied, and a git that
// hangs.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/subprocess.h"
#include "plugin_fixture.h"
#include "plugins/commands.h"
#include "plugins/plugin_manager.h"
#include "support/killed_at.h"

namespace {

namespace fs = std::filesystem;
using plugin_manager::PluginLocation;
using plugin_manager::PluginManager;
using plugins_test::put;
using plugins_test::write_plugin;

// Runs `command` through the shell and gathers its standard output, at most 255 characters a read.
// A pipe that fails to open gives an empty string, and the exit status is not looked at, so a
// failed command shows only as missing output.
std::string capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[256];
  while (pipe != nullptr && ::fgets(buffer, sizeof buffer, pipe) != nullptr)
    out += buffer;
  if (pipe != nullptr) ::pclose(pipe);
  // `git rev-parse` ends its line with a newline. Callers compare the result for equality with a
  // record's commit, so it has to go.
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

// Commits everything in `repo` (made a repository on first use); the commit.
std::string commit_all(const fs::path& repo, std::string_view message) {
  // The identity goes in with `-c` on each call, so a commit works on a machine with no git user
  // set up. The path and the message stand between single quotes in a shell command, so neither
  // may hold a single quote.
  const std::string git = "git -C '" + repo.string() + "' -c user.name=t -c user.email=t@t ";
  // `&&` stops at the first step that fails. `git init` on a folder that is already a repository
  // keeps its history, which lets tests call this again for a second commit. EXPECT is used
  // because ASSERT cannot return from a function that gives back a value.
  EXPECT_EQ(std::system((git + "init -q 2>/dev/null && " + git + "add -A && " + git + "commit -qm '" +
                         std::string(message) + "'")
                            .c_str()),
            0);
  return capture(git + "rev-parse HEAD");
}

// Returns a copy, because a later setenv may change or free the text that getenv points to. An
// unset PATH reads as empty.
std::string current_path() {
  const char* path = ::getenv("PATH");
  return path == nullptr ? "" : path;
}

// PATH with a fake "git" first while it lives.
class FakeGit {
 public:
  // `saved_` takes the old PATH before setenv replaces it. The folder goes in front of the old
  // value, so "git" resolves to the script while the shell's other tools are still found.
  FakeGit(const fs::path& folder, std::string_view script) : saved_(current_path()) {
    put(folder / "git", "#!/bin/sh\n" + std::string(script) + "\n");
    // A PATH search passes over files that cannot be executed; without this the real git would run
    // instead.
    fs::permissions(folder / "git", fs::perms::owner_all);
    ::setenv("PATH", (folder.string() + ":" + saved_).c_str(), 1);
    // Comes after the PATH change, here and in the destructor. Keep each pair together and in this
    // order.
    subprocess::keep_environment();
  }
  // PATH belongs to the whole process, so the object must outlive any thread that still starts
  // git.
  ~FakeGit() {
    ::setenv("PATH", saved_.c_str(), 1);
    subprocess::keep_environment();
  }

 private:
  std::string saved_;
};

class PluginInstallTest : public ::testing::Test {
 protected:
  // Shorthand for the usual case: no second argument, and an empty location unless a test sets
  // pins, a subfolder or an expected name.
  Result<plugin_manager::PluginRecord> install(const std::string& source,
                                               const PluginLocation& location = {}) {
    return manager_.install_at(source, std::nullopt, location);
  }
  // Entries of the plugins folder other than installed plugins.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    // With an error code, a plugins folder that does not exist yet gives an empty list instead of
    // throwing. Tests where nothing was ever installed rely on that.
    std::error_code error;
    for (fs::directory_iterator it(fixture_.plugins(), error), end; !error && it != end; ++it)
      if (it->path().filename().string().starts_with(".")) out.push_back(it->path().filename());
    return out;
  }
  // Must stay declared before `manager_`, which is built from its root: members are initialised in
  // order of declaration and destroyed in reverse.
  plugins_test::PluginRoot fixture_;
  PluginManager manager_{fixture_.root()};
};

TEST_F(PluginInstallTest, RefusalsBeforeAnythingIsCopied) {
  // A valid plugin, so the rows that use it fail because of their location or the spelling of the
  // path, not because of its contents.
  const fs::path source = write_plugin(fixture_.outside("p"), "p");
  struct Case {
    std::string source;
    PluginLocation location;
    std::string expected;
  };
  // Near misses show which check answers. A sha of 39 or 41 characters fails on its form, while 40
  // capital letters pass that check and fail later because a folder cannot be pinned. Likewise
  // "Other" is not a legal name, but "other" is legal and merely differs from the manifest's "p".
  const Case cases[] = {
      {"relative/path", {}, "Expected an absolute directory or git URL"},
      {"git@host:with blank", {}, "Expected an absolute directory or git URL"},
      {"http://host/repo", {}, "Unsupported plugin git URL"},
      {"https://user@host/repo", {}, "Unsupported plugin git URL"},
      {"https://host/repo?x", {}, "Unsupported plugin git URL"},
      {"https://host/repo#x", {}, "Unsupported plugin git URL"},
      {"ssh://u:pw@host/repo", {}, "Unsupported plugin git URL"},
      {source.string() + "/../p", {}, "Invalid plugin source path"},
      {source.string(), {.git_ref = "main"}, "Git pin requires a git source"},
      {fixture_.root().string(), {}, "Invalid plugin source directory"},
      {(fixture_.plugins() / "x").string(),
       {},
       "Plugin folder \"" + (fixture_.plugins() / "x").string() +
           "\" cannot be read: No such file or directory"},
      {source.string(), {.plugin_path = "a/../b"}, "Invalid marketplace plugin path"},
      {source.string(), {.plugin_path = "a//b"}, "Invalid marketplace plugin path"},
      {source.string(), {.plugin_path = "a\u0085b"}, "Invalid marketplace plugin path"},
      {source.string(), {.git_ref = "-x"}, "Invalid marketplace git ref"},
      {source.string(), {.git_ref = "a\u3000b"}, "Invalid marketplace git ref"},
      {source.string(), {.git_sha = std::string(39, 'a')}, "Invalid marketplace git sha"},
      {source.string(), {.git_sha = std::string(41, 'a')}, "Invalid marketplace git sha"},
      {source.string(), {.git_sha = std::string(40, 'A')}, "Git pin requires a git source"},
      {source.string(), {.expected_name = "Other"}, "Invalid or reserved plugin name"},
      {source.string(), {.expected_name = "other"}, "Marketplace plugin name does not match manifest"},
      {source.string(), {.plugin_path = "missing"}, "Marketplace plugin directory is missing"},
  };
  for (const Case& c : cases) {
    const auto installed = install(c.source, c.location);
    // An unexpected success reads as "installed", so it fails with a clear message and error() is
    // never asked of a result that holds a record.
    EXPECT_EQ(installed ? "installed" : installed.error(), c.expected) << c.source;
  }
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(manager_.list()->empty());
}

TEST_F(PluginInstallTest, GitSourcesAreHandedToGit) {
  // The script fails at once, so no host is contacted. Getting the clone's exit code back proves
  // that the URL passed the source check and reached git.
  const FakeGit git(fixture_.outside("bin"), "exit 1");
  for (const std::string source :
       {"https://host/repo.git", "ssh://git@host/repo", "file:///srv/repo", "git@host:o/r"})
    EXPECT_EQ(install(source).error(), "Plugin git operation failed: git clone ended with exit code 1")
        << source;
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(PluginInstallTest, FolderInstallSkipsOnlyTheTopGitFolder) {
  const fs::path source =
      write_plugin(fixture_.outside("p"), "demo", R"("version": "2", "author": {"name": "me"})");
  // Only the `.git` at the top of the source is left out of the copy. This one lies deeper and
  // counts as ordinary plugin content.
  put(source / "nested" / ".git" / "HEAD", "kept");
  put(source / "notes.md", "n");
  // Making the source a repository lets the record carry a commit even though its kind stays
  // "local".
  const std::string commit = commit_all(source, "first");
  const auto installed = install(source.string());
  ASSERT_TRUE(installed) << installed.error();
  // Comparing the whole text fixes every field of a fresh record, also those the manifest does not
  // give: absent texts become null, the plugin starts enabled, and both trust flags start false.
  EXPECT_EQ(installed->to_json().dump(), Json({{"name", "demo"},
                                               {"source", source.string()},
                                               {"sourceKind", "local"},
                                               {"format", "claude"},
                                               {"version", "2"},
                                               {"commit", commit},
                                               {"description", nullptr},
                                               {"displayName", nullptr},
                                               {"category", nullptr},
                                               {"author", {{"name", "me"}}},
                                               {"enabled", true},
                                               {"mcpConfirmed", false},
                                               {"hooksEnabled", false},
                                               {"env", Json::object()},
                                               {"skipped", Json::array()}})
                                             .dump());
  const fs::path target = fixture_.plugins() / "demo";
  EXPECT_FALSE(fs::exists(target / ".git"));
  EXPECT_EQ(test_support::read_file(target / "nested" / ".git" / "HEAD"), "kept");
  EXPECT_EQ(manager_.list()->size(), 1U);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(install(source.string()).error(), "Plugin is already installed");

  // A folder without readable git metadata installs without a commit.
  const fs::path plain = write_plugin(fixture_.outside("plain"), "plain");
  put(plain / ".git", "not a repository");
  EXPECT_EQ(install(plain.string())->commit, std::nullopt);
}

TEST_F(PluginInstallTest, ALinkAnywhereInstallsNothing) {
  const fs::path source = write_plugin(fixture_.outside("p"), "demo");
  // Puts the link below the top level, so a check of the plugin folder's direct entries alone
  // would not find it.
  put(source / "deep" / "file", "x");
  fs::create_symlink("/etc/hostname", source / "deep" / "link");
  const auto installed = install(source.string());
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().starts_with("Refusing linked path: ")) << installed.error();
  EXPECT_FALSE(fs::exists(fixture_.plugins() / "demo"));
  EXPECT_TRUE(leftovers().empty());

  // This source has no link, so the refusal can only come from the folder already standing at the
  // target. A folder without a record is not taken over or overwritten.
  const fs::path clean = write_plugin(fixture_.outside("clean"), "clean");
  put(fixture_.plugins() / "clean" / "stray", "x");
  EXPECT_EQ(install(clean.string()).error(), "Unregistered plugin directory already exists");
}

TEST_F(PluginInstallTest, GitRepositoryPinnedBySha) {
  const fs::path repo = fixture_.outside("repo");
  // The plugin sits in a subfolder of the repository, so `plugin_path` is needed to reach its
  // manifest.
  write_plugin(repo / "plugins" / "demo", "demo", R"("version": "1")");
  const std::string first = commit_all(repo, "first");
  ASSERT_EQ(std::system(("git -C '" + repo.string() + "' tag v1").c_str()), 0);
  write_plugin(repo / "plugins" / "demo", "demo", R"("version": "2")");
  commit_all(repo, "second");
  const std::string url = "file://" + repo.string();

  const auto pinned =
      install(url, {.plugin_path = "plugins/demo", .git_sha = first, .expected_name = "demo"});
  ASSERT_TRUE(pinned) << pinned.error();
  EXPECT_EQ(pinned->commit, first);
  // The branch already holds version 2, so reading 1 shows that the files, and not just the
  // recorded commit, come from the pin.
  EXPECT_EQ(pinned->version, "1");
  EXPECT_EQ(pinned->source, url);
  EXPECT_EQ(pinned->source_kind, "git");
  EXPECT_TRUE(leftovers().empty());

  // The update checks out the pinned commit again, however the branch moved.
  const auto again = manager_.update("demo");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->commit, first);
  EXPECT_EQ(again->location.git_sha, first);
}

// A repository whose clone passes the bound is stopped and leaves nothing;
// the same repository installs under a bound it fits.
TEST_F(PluginInstallTest, AGitCloneStopsPastItsSizeBound) {
  const fs::path repo = fixture_.outside("big");
  write_plugin(repo, "big", R"("version": "1")");
  // 3 MiB, three times the 1 MiB bound used below, so the clone passes it by a wide margin.
  std::string noise(std::size_t{3} << 20, '\0');
  std::uint32_t state = 1;
  for (char& byte : noise) {
    // Unsigned arithmetic wraps at 2^32 by definition, and the start value is fixed, so each run
    // makes the same bytes. The first state is 1 * 1664525 + 1013904223 = 1015568748.
    state = state * 1664525U + 1013904223U;  // incompressible, so the pack is as large
    // Takes the top 8 bits, so the first byte is 1015568748 >> 24 = 60. The low 8 bits of this
    // sequence repeat every 256 steps, and git would compress them well.
    byte = static_cast<char>(state >> 24);
  }
  put(repo / "noise.bin", noise);
  commit_all(repo, "big");
  const std::string url = "file://" + repo.string();

  // Shares its root with `manager_`, so `leftovers()` sees what this manager leaves behind, and
  // the later install through `manager_` starts from the same folder.
  PluginManager bounded(fixture_.root(), {.max_clone_bytes = std::uint64_t{1} << 20});
  EXPECT_EQ(bounded.install_at(url, std::nullopt, {}).error(),
            "Plugin repository is larger than 1 MiB and was not installed");
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(bounded.list()->empty());
  const auto fits = install(url);
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->name, "big");
}

TEST_F(PluginInstallTest, UpdateKeepsSettingsAndPlaceAndFollowsTheRef) {
  const fs::path repo = fixture_.outside("repo");
  write_plugin(repo, "demo", R"("version": "1")");
  commit_all(repo, "first");
  // `stable` stays at the first commit until it is moved by force below, so a change of version
  // can be traced to the ref.
  ASSERT_EQ(std::system(("git -C '" + repo.string() + "' branch -q stable").c_str()), 0);
  // Installed before "demo", with "zulu" after it, so that "demo" sits in the middle. An update
  // that removed and appended the record would then show in the order.
  ASSERT_TRUE(install(write_plugin(fixture_.outside("a"), "alpha").string()));
  // A clone knows the source's branches as `origin/<name>`, hence the prefix.
  const auto pinned = install("file://" + repo.string(), {.git_ref = "origin/stable"});
  ASSERT_TRUE(pinned) << pinned.error();
  ASSERT_TRUE(install(write_plugin(fixture_.outside("z"), "zulu").string()));
  ASSERT_TRUE(manager_.set_enabled("demo", false));
  ASSERT_TRUE(manager_.set_env("demo", "KEY", "v"));
  // Both flags are switched on so that the checks after the update can tell a reset from a value
  // that was never set.
  ASSERT_TRUE(manager_.set_trust("demo", true, true));

  write_plugin(repo, "demo", R"("version": "2")");
  const std::string moved = commit_all(repo, "second");
  // `-f` is needed because the branch exists already. Git allows the move since `stable` is not
  // the branch checked out.
  ASSERT_EQ(std::system(("git -C '" + repo.string() + "' branch -qf stable HEAD").c_str()), 0);
  const auto updated = manager_.update("demo");
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->commit, moved);
  EXPECT_EQ(updated->version, "2");
  // The user's choices, the enabled state and the environment, survive the update. Trust does not:
  // it was given to the old content, so both flags fall back to false.
  EXPECT_FALSE(updated->enabled);
  EXPECT_EQ(updated->env.at("KEY"), "v");
  EXPECT_FALSE(updated->mcp_confirmed);
  EXPECT_FALSE(updated->hooks_enabled);
  const auto records = *manager_.list();
  ASSERT_EQ(records.size(), 3U);
  EXPECT_EQ(records[1].name, "demo");
  EXPECT_TRUE(leftovers().empty());

  // A folder deleted by hand cannot be updated.
  fs::remove_all(fixture_.plugins() / "zulu");
  // "zulu" still has its record, so the error is about the missing folder; a name without a record
  // gets the other message.
  EXPECT_EQ(manager_.update("zulu").error(), "No such file or directory");
  EXPECT_EQ(manager_.update("nothing").error(), "Plugin is not installed");
}

// A kill at each step of an install, an update and a removal: the next
// plugin command finds each plugin whole and registered as it stands, or
// gone from both, and every operation works again.
TEST_F(PluginInstallTest, AKillAtAnyStepLeavesEveryPluginWholeAndRegistered) {
  // These texts must match the step names in the code that does the swap. The ASSERT on
  // `AtTheStep` fails when a run does not end at the named step.
  const char* steps[] = {"swap: write the intent", "swap: set the old folder aside",
                         "swap: put the new folder in place", "swap: write the record",
                         "swap: drop the intent"};
  const struct {
    const char* name;
    std::function<void(const PluginManager&, const fs::path&)> work;
  } operations[] = {
      {"install",
       [](const PluginManager& m, const fs::path& src) { (void)m.install_at(src.string(), {}, {}); }},
      {"update", [](const PluginManager& m, const fs::path&) { (void)m.update("demo"); }},
      {"remove", [](const PluginManager& m, const fs::path&) { (void)m.remove("demo"); }},
  };
  // Three operations by five steps, less the one pair skipped below, makes 14 runs. Each has its
  // own root, so one killed run cannot affect the next.
  for (const auto& operation : operations) {
    for (const char* step : steps) {
      if (std::string_view(operation.name) == "remove" &&
          std::string_view(step).find("new folder") != std::string_view::npos)
        continue;  // a removal puts nothing in place
      SCOPED_TRACE(testing::Message() << operation.name << " killed before " << step);
      plugins_test::PluginRoot root;
      const PluginManager manager(root.root());
      const fs::path source = write_plugin(root.outside("demo"), "demo", R"("version": "1")");
      // Forty files give the folder enough content for a half-made copy or removal to show up in
      // the count below.
      for (int i = 0; i < 40; ++i)
        put(source / "files" / std::to_string(i), std::string(1000, 'x'));
      // An update or a removal needs a plugin in place first. The source then moves to version 2,
      // so a folder and a record from different sides of the swap would disagree.
      if (std::string_view(operation.name) != "install") {
        ASSERT_TRUE(manager.install_at(source.string(), {}, {}));
        write_plugin(source, "demo", R"("version": "2")");
      }
      ASSERT_EQ(test_support::killed_at(step, 1, [&] { operation.work(manager, source); }),
                test_support::Killed::AtTheStep);

      // The next command settles the swap first.
      plugins::State plugin_state;
      // Goes through `run_locked` and not straight to `manager`, since this is the route a command
      // takes and the one expected to settle an interrupted swap.
      const auto listed = plugin_manager::run_locked(plugin_state.lock, root.root(), {},
                                                     [](const PluginManager& m) -> Result<Json> {
                                                       CORVI_TRY(records, m.list());
                                                       Json names = Json::array();
                                                       // The array holds versions, not names: they are what
                                                       // tells the old state from the new one.
                                                       for (const auto& record : records)
                                                         names.push_back(record.version.value_or(""));
                                                       return names;
                                                     });
      ASSERT_TRUE(listed) << listed.error();
      const fs::path folder = root.plugins() / "demo";
      // Either outcome is accepted as long as folder and record agree. An update killed midway may
      // end at version 1 or 2, but the manifest on disk must contain the version that the record
      // gives.
      if (listed->empty()) {
        EXPECT_FALSE(fs::exists(folder));
      } else {
        ASSERT_EQ(listed->size(), 1u);
        const std::string manifest = test_support::read_file(folder / ".claude-plugin" / "plugin.json");
        EXPECT_NE(manifest.find((*listed)[0].get<std::string>()), std::string::npos) << manifest;
        EXPECT_EQ(std::distance(fs::directory_iterator(folder / "files"), fs::directory_iterator()), 40);
      }
      // Gathered here because `leftovers()` looks at the fixture's root, not at this run's own.
      std::vector<std::string> hidden;
      for (const auto& entry : fs::directory_iterator(root.plugins()))
        if (entry.path().filename().string().starts_with(".")) hidden.push_back(entry.path().filename());
      // The message is only evaluated when the check fails, so `front()` is not called on an empty
      // list.
      EXPECT_TRUE(hidden.empty()) << hidden.front();
      // Every operation works again.
      if (listed->empty()) ASSERT_TRUE(manager.install_at(source.string(), {}, {}));
      write_plugin(source, "demo", R"("version": "2")");
      const auto updated = manager.update("demo");
      ASSERT_TRUE(updated) << updated.error();
      EXPECT_EQ(updated->version, "2");
      EXPECT_TRUE(manager.remove("demo"));
    }
  }
}

TEST_F(PluginInstallTest, AHangingGitEndsAtTheDeadlineAndFreesTheLock) {
  // The numbers are set well apart: git would sleep 30 s, the timeout is 200 ms and the test
  // allows 10 s. Waiting for the script to end by itself would break the last limit.
  const FakeGit git(fixture_.outside("bin"), "sleep 30");
  const plugin_manager::PluginConfig config{.git_timeout = std::chrono::milliseconds(200)};
  const auto started = std::chrono::steady_clock::now();
  plugins::State state;
  // Written by the thread and read only after `join()`, which is what makes the unguarded access
  // correct.
  Result<Json> installed;
  std::thread installing([&] {
    installed = plugin_manager::run_locked(
        state.lock, fixture_.root(), config, [](const PluginManager& manager) -> Result<Json> {
          CORVI_TRY(record, manager.install_at("https://host/repo.git", std::nullopt, {}));
          return record.to_json();
        });
  });
  // Waits behind the install, then runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The 50 ms pause normally lets the install take the lock first, with its git still well inside
  // the 200 ms timeout. This call can then return only once the timed-out install has let go of
  // the lock.
  const auto listed = plugin_manager::run_locked(state.lock, fixture_.root(), config,
                                                 [](const PluginManager& manager) -> Result<Json> {
                                                   CORVI_TRY(records, manager.list());
                                                   return Json(records.size());
                                                 });
  installing.join();
  EXPECT_EQ(installed.error(), "Plugin git operation timed out");
  // The failed install must not have registered anything.
  EXPECT_EQ(*listed, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
