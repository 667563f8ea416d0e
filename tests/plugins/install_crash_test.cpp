// Skill and plugin updates killed at random moments: after each kill the next
// command finds the complete old or the complete new version with its record,
// and the update works again. The suite runs a few rounds; scripts/kill-loop
// runs a hundred of each (CORVI_KILL_ROUNDS).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <random>
#include <thread>

#include <poll.h>

#include "common/subprocess.h"
#include "plugin_fixture.h"
#include "plugins/commands.h"
#include "plugins/plugin_manager.h"
#include "skills/skill_install.h"
#include "skills/skill_state.h"

namespace {

namespace fs = std::filesystem;
int rounds() {
  const char* wanted = std::getenv("CORVI_KILL_ROUNDS");
  return wanted != nullptr ? std::atoi(wanted) : 8;
}
// So many files keep an update busy long enough for a kill to land in the middle of it, and they
// give a half-finished copy many places to show.
constexpr int kFiles = 300;

// A source folder of version `version`: every file holds the version.
fs::path write_source(const fs::path& folder, std::string_view kind, std::string_view version) {
  // The version is also written where the record is later read from: the front of SKILL.md for a
  // Skill, the manifest for a plugin.
  if (kind == "skill") {
    plugins_test::put(folder / "SKILL.md", fmt::format("---\nname: fx\nversion: {}\n---\n", version));
  } else {
    plugins_test::write_plugin(folder, "demo", fmt::format(R"("version": "{}")", version));
  }
  // The version is the first character of each file and the dots only add bulk, so
  // installed_version needs to look at just that character.
  for (int i = 0; i < kFiles; ++i)
    plugins_test::put(folder / "files" / std::to_string(i), std::string(version) + std::string(2000, '.'));
  return folder;
}

// "1" or "2" when the installed folder is one whole version, else what is wrong.
std::string installed_version(const fs::path& folder) {
  std::string seen;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path file = folder / "files" / std::to_string(i);
    if (!fs::exists(file)) return "missing " + file.filename().string();
    const std::string version = test_support::read_file(file).substr(0, 1);
    // If file 0 starts with "2" and file 1 with "1", the folder was caught between two versions.
    // Neither "mixed" nor "missing" can equal a record, so the round counts as broken.
    if (!seen.empty() && version != seen) return "mixed";
    seen = version;
  }
  return seen;
}

// Totals over the rounds of one kind. Old and new are relative to the round before, not to
// versions 1 and 2.
struct Figures {
  int rounds = 0;
  int settled = 0;  // rounds whose kill left a swap for recovery
  int broken = 0;
  int old_version = 0;
  int new_version = 0;
};

// Fills in the figures through a reference because gtest's ASSERT macros need a function that
// returns void.
void run_rounds(std::string_view kind, Figures& figures) {
  plugins_test::PluginRoot root;
  const fs::path sources[] = {write_source(root.outside("1") / (kind == "skill" ? "fx" : "demo"), kind, "1"),
                              write_source(root.outside("2") / (kind == "skill" ? "fx" : "demo"), kind, "2")};
  const fs::path installed = kind == "skill" ? root.root() / "installed" : root.plugins();
  const fs::path state = root.root() / "skill-state.json";
  const plugin_manager::PluginManager plugins(root.root());
  skill_locks::Locks skill_locks;
  // Version 1 is installed before any child runs, so even the first kill has a complete version to
  // fall back on.
  if (kind == "skill") {
    ASSERT_TRUE(skill_install::install_local_skill_in_root(skill_locks, sources[0], installed, state));
  } else {
    ASSERT_TRUE(plugins.install_at(sources[0].string(), std::nullopt, {}));
  }
  std::random_device device;
  const unsigned seed = device();
  // A failure then names the seed. It repeats the same delays, though where the child is at that
  // moment still depends on the machine.
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  std::string before = "1";
  for (int round = 0, total = rounds(); round < total; ++round) {
    subprocess::Options options;
    // The order of the sources swaps each round: the child of round 0 starts with version 1, that
    // of round 1 with version 2.
    options.argv = {CORVI_INSTALL_LOOP, std::string(kind), root.root().string(), sources[round % 2].string(),
                    sources[(round + 1) % 2].string()};
    options.out = subprocess::Stdio::Pipe;
    auto child = subprocess::spawn(options);
    ASSERT_TRUE(child.has_value());
    // Once its first update answered, kill it somewhere in the next few.
    pollfd ready{child->stdout_fd().get(), POLLIN, 0};
    // The child prints a line and flushes it after each successful update, so readable output
    // means that it is up and updating. Without this wait the kill could land before any update
    // had begun.
    ASSERT_EQ(::poll(&ready, 1, 60'000), 1);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution(0, 60'000)(random)));
    ASSERT_TRUE(child->kill().has_value());
    // Waiting makes sure the child is gone before its folders are inspected.
    ASSERT_TRUE(child->wait().has_value());
    ++figures.rounds;

    // Counted before the recovery below, which clears these entries away. The break keeps it to
    // one per round, however many there are.
    for (const auto& entry : fs::directory_iterator(installed))
      if (entry.path().filename().string().find(".swap-") != std::string::npos) {
        ++figures.settled;
        break;
      }
    // The next command settles what the kill left.
    std::string record;
    // Skills are recovered by a direct call. For plugins the recovery is part of run_locked, so
    // simply listing them has to settle the folder.
    if (kind == "skill") {
      ASSERT_TRUE(skill_install::recover_installs(skill_locks, installed, state));
      record = test_support::read_file(installed / "fx" / "SKILL.md").find("version: 2") != std::string::npos
                   ? "2"
                   : "1";
    } else {
      // A fresh state each round stands for a newly started program that knows nothing of the
      // killed one.
      plugins::State plugin_state;
      const auto listed = plugin_manager::run_locked(
          plugin_state.lock, root.root(), {}, [](const plugin_manager::PluginManager& m) -> Result<Json> {
            CORVI_TRY(records, m.list());
            // Any number of records other than one gives "count", which matches no version and so
            // marks the round as broken.
            return Json(records.size() == 1 ? records[0].version.value_or("") : "count");
          });
      ASSERT_TRUE(listed) << listed.error();
      record = listed->get<std::string>();
    }
    const std::string version = installed_version(installed / (kind == "skill" ? "fx" : "demo"));
    std::vector<std::string> hidden;
    // Recovery must also clean up: an entry starting with a dot is a leftover, even when the
    // version and its record agree.
    for (const auto& entry : fs::directory_iterator(installed))
      if (entry.path().filename().string().starts_with(".")) hidden.push_back(entry.path().filename());
    if (version != record || !hidden.empty()) {
      ++figures.broken;
      // Reports without stopping, so the remaining rounds still run and the figures stay complete.
      ADD_FAILURE() << "round " << round << ": folder " << version << ", record " << record << ", "
                    << hidden.size() << " leftovers";
    }
    (version == before ? figures.old_version : figures.new_version)++;
    // The version found now is the old one for the next round.
    before = version;
  }
}

TEST(InstallCrash, KilledUpdatesLeaveAWholeVersionWithItsRecord) {
  for (const std::string_view kind : {"skill", "plugin"}) {
    SCOPED_TRACE(kind);
    Figures figures;
    run_rounds(kind, figures);
    // Printed on success too, because a run in which no kill left a swap has not exercised the
    // recovery.
    std::printf(
        "%s updates: %d kills, %d left a swap to settle, %d broken; %d kept the version before, %d moved "
        "on\n",
        std::string(kind).c_str(), figures.rounds, figures.settled, figures.broken, figures.old_version,
        figures.new_version);
    EXPECT_EQ(figures.broken, 0);
  }
}

}  // namespace
