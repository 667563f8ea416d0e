// Swapping a folder with the record that names it: a kill at every step
// leaves, once recovered, the old folder with the old record or the new folder
// with the new one, and nothing else.
#include "files/staged_swap.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/killed_at.h"
#include "support/temp_dir.h"

namespace staged_swap_test {

namespace fs = std::filesystem;
using test_support::Killed;

struct Folder {
  test_support::TempDir dir{"corvi-swap"};
  fs::path items = dir / "items";
  fs::path record = dir / "record.txt";

  Folder() { fs::create_directories(items); }
  // The record file holds the version the last commit named.
  Status commit(const Json& change) {
    test_support::write_file(record, change.get<std::string>());
    return fault_hook::at("test: record written");
  }
  std::string read(const fs::path& path) const {
    return fs::exists(path) ? test_support::read_file(path) : std::string("none");
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(items))
      names.push_back(entry.path().filename().string());
    return names;
  }
};

// One swap of items/x from version "old" (or nothing) to "new" (or nothing).
void swap(Folder& f, bool with_new) {
  staged_swap::Stage stage(f.items, "x");
  if (with_new) {
    fs::create_directories(stage.fresh());
    test_support::write_file(stage.fresh() / "version", "new");
  }
  ASSERT_TRUE(stage.run(Json(with_new ? "new" : "removed"), [&](const Json& c) { return f.commit(c); }));
}

TEST(StagedSwap, AKillAtAnyStepIsFinishedOrUndone) {
  const struct {
    const char* step;
    bool old_present;
    bool with_new;
    const char* after;  // the version standing at items/x once recovered
  } cases[] = {
      {"swap: write the intent", true, true, "old"},
      {"swap: set the old folder aside", true, true, "old"},
      {"swap: put the new folder in place", true, true, "old"},
      {"swap: write the record", true, true, "new"},
      {"test: record written", true, true, "new"},
      {"swap: drop the intent", true, true, "new"},
      {"swap: write the intent", false, true, "none"},
      {"swap: put the new folder in place", false, true, "none"},
      {"swap: write the record", false, true, "new"},
      {"swap: set the old folder aside", true, false, "none"},
      {"swap: write the record", true, false, "none"},
      {"swap: drop the intent", true, false, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.step << (c.old_present ? " replacing" : " installing")
                                    << (c.with_new ? "" : " a removal"));
    Folder f;
    if (c.old_present) {
      fs::create_directories(f.items / "x");
      test_support::write_file(f.items / "x" / "version", "old");
      test_support::write_file(f.record, "old");
    }
    ASSERT_EQ(test_support::killed_at(c.step, 1, [&] { swap(f, c.with_new); }), Killed::AtTheStep);
    ASSERT_TRUE(staged_swap::recover(f.items, [&](const Json& change) { return f.commit(change); }));
    const std::string standing = f.read(f.items / "x" / "version");
    EXPECT_EQ(standing, c.after);
    // The record names what stands: a removal or a missing install leave no folder.
    const std::string record = f.read(f.record);
    EXPECT_EQ(standing, record == "removed" ? "none" : record);
    EXPECT_EQ(f.entries(), standing == "none" ? std::vector<std::string>{} : std::vector<std::string>{"x"});
    // And the next swap works.
    swap(f, true);
    EXPECT_EQ(f.read(f.items / "x" / "version"), "new");
    EXPECT_EQ(f.entries(), std::vector<std::string>{"x"});
  }
}

TEST(StagedSwap, AFailedStepPutsEverythingBackInProcess) {
  for (const char* step : {"swap: write the intent", "swap: set the old folder aside",
                           "swap: put the new folder in place", "swap: write the record"}) {
    SCOPED_TRACE(step);
    Folder f;
    fs::create_directories(f.items / "x");
    test_support::write_file(f.items / "x" / "version", "old");
    fault_hook::set([&](std::string_view name) -> Status {
      if (name == step) return fail("No space left on device");
      return {};
    });
    {
      staged_swap::Stage stage(f.items, "x");
      fs::create_directories(stage.fresh());
      test_support::write_file(stage.fresh() / "version", "new");
      const auto swapped = stage.run(Json("new"), [&](const Json& c) { return f.commit(c); });
      ASSERT_FALSE(swapped);
      EXPECT_EQ(swapped.error().cause, "No space left on device");
      EXPECT_FALSE(swapped.error().undo_error);
    }
    fault_hook::set({});
    EXPECT_EQ(f.read(f.items / "x" / "version"), "old");
    EXPECT_EQ(f.entries(), std::vector<std::string>{"x"});
  }
}

TEST(StagedSwap, RecoveryLeavesRunningSwapsAloneAndClearsEndedOnes) {
  Folder f;
  fs::create_directories(f.items / ".x.swap-1-0.new");  // a copy a kill cut short
  fs::create_directories(f.items / ".x.swap-2-0.old");  // an old folder a kill kept
  staged_swap::Stage running(f.items, "y");
  fs::create_directories(running.fresh());
  ASSERT_TRUE(staged_swap::recover(f.items, [](const Json&) -> Status { return {}; }));
  EXPECT_EQ(f.entries(), std::vector<std::string>{running.fresh().filename().string()});
}

TEST(StagedSwap, RecoveryInAnotherProcessLeavesASwapBeingAssembledAlone) {
  // Another process (a second launch on the profile, listing) recovers while
  // this swap's new folder is assembled: it must not take it for a leftover.
  Folder f;
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The installing process; its exit code is the swap's outcome.
    staged_swap::Stage stage(f.items, "x");
    fs::create_directories(stage.fresh());
    test_support::write_file(stage.fresh() / "version", "new");
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(3);
    const bool swapped = stage.run(Json("new"), [&](const Json& c) { return f.commit(c); }).has_value();
    ::_exit(swapped && f.read(f.items / "x" / "version") == "new" ? 0 : 1);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_TRUE(staged_swap::recover(f.items, [](const Json&) -> Status { return {}; }));
  ASSERT_EQ(::write(go[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(f.read(f.record), "new");
  for (int fd : {ready[0], ready[1], go[0], go[1]})
    ::close(fd);
}

}  // namespace staged_swap_test
