// The project cache: one fetch per session and run however many read at
// once, invalidation while a fetch runs, the bound on refetches, pruning, and
// the folder an answer names.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "agent/project_cache.h"
#include "agent/session_project.h"

namespace {

using harness_project::ProjectCache;

TEST(ProjectCache, ConcurrentReadsOfOneRunFetchOnce) {
  ProjectCache cache;
  std::atomic<int> fetches = 0;
  std::latch started(1);
  const ProjectCache::Fetch slow = [&]() -> Result<Json> {
    ++fetches;
    started.count_down();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Json{{"n", fetches.load()}};
  };
  std::vector<Json> seen(4);
  std::vector<std::thread> readers;
  readers.emplace_back([&] { seen[0] = *cache.get("s", "r", slow); });
  started.wait();
  for (int i = 1; i < 4; ++i)
    readers.emplace_back([&, i] { seen[i] = *cache.get("s", "r", slow); });
  for (auto& reader : readers)
    reader.join();
  EXPECT_EQ(fetches, 1);
  for (const Json& value : seen)
    EXPECT_EQ(value, (Json{{"n", 1}}));

  // A new run asks again; invalidating the session makes every run ask again,
  // and leaves other sessions alone.
  EXPECT_EQ(*cache.get("s", "r2", slow), (Json{{"n", 2}}));
  EXPECT_EQ(*cache.get("other", "r", slow), (Json{{"n", 3}}));
  cache.invalidate("s");
  EXPECT_EQ(*cache.get("s", "r", slow), (Json{{"n", 4}}));
  EXPECT_EQ(*cache.get("s", "r2", slow), (Json{{"n", 5}}));
  EXPECT_EQ(*cache.get("other", "r", slow), (Json{{"n", 3}}));
  cache.invalidate("nobody");
  EXPECT_EQ(fetches, 5);
}

TEST(ProjectCache, InvalidationDuringAFetchFetchesAgainWithinTheBound) {
  ProjectCache cache({.prune_at = 128, .max_fetches = 3});
  int fetches = 0;
  // One invalidation during the first fetch: the answer is the second fetch's, and it is kept.
  const ProjectCache::Fetch once = [&]() -> Result<Json> {
    if (++fetches == 1) cache.invalidate("s");
    return Json(fetches);
  };
  EXPECT_EQ(*cache.get("s", "r", once), Json(2));
  EXPECT_EQ(*cache.get("s", "r", once), Json(2));

  // Invalidations that never stop: three fetches, the last answered but not kept.
  fetches = 0;
  const ProjectCache::Fetch always = [&]() -> Result<Json> {
    cache.invalidate("t");
    return Json(++fetches);
  };
  EXPECT_EQ(*cache.get("t", "r", always), Json(3));
  EXPECT_EQ(*cache.get("t", "r", always), Json(6));
}

TEST(ProjectCache, AFailedFetchKeepsNothing) {
  ProjectCache cache;
  int fetches = 0;
  const ProjectCache::Fetch failing_once = [&]() -> Result<Json> {
    if (++fetches == 1) return fail("Runtime project info is missing projectPath");
    return Json("ok");
  };
  EXPECT_EQ(cache.get("s", "r", failing_once).error(), "Runtime project info is missing projectPath");
  EXPECT_EQ(*cache.get("s", "r", failing_once), Json("ok"));
  EXPECT_EQ(fetches, 2);
}

TEST(ProjectCache, IdleEntriesArePrunedAtTheBound) {
  ProjectCache cache({.prune_at = 4, .max_fetches = 3});
  int fetches = 0;
  const ProjectCache::Fetch fetch = [&]() -> Result<Json> { return Json(++fetches); };
  for (int run = 0; run < 3; ++run)
    ASSERT_TRUE(cache.get("s", std::to_string(run), fetch));
  EXPECT_EQ(*cache.get("s", "0", fetch), Json(1));  // three entries: nothing pruned
  ASSERT_TRUE(cache.get("s", "3", fetch));
  EXPECT_EQ(cache.size(), 4U);
  // At the bound every idle entry goes, the asked one included, which fetches anew.
  EXPECT_EQ(*cache.get("s", "0", fetch), Json(5));
  EXPECT_EQ(cache.size(), 1U);
}

TEST(SessionProject, FolderOfAnAnswer) {
  const auto answer = [](Json data) { return Json{{"result", {{"ok", true}, {"data", std::move(data)}}}}; };
  const struct {
    Json answer;
    std::optional<std::string> folder;
  } cases[] = {
      {answer({{"projectDirectory", "/a"}, {"directory", "/b"}, {"projectPath", "/c/p.aep"}}), "/a"},
      {answer({{"projectDirectory", ""}, {"projectPath", "/c/p.aep"}}), ""},
      {answer({{"directory", "/b"}, {"projectPath", "/c/p.aep"}}), "/b"},
      {answer({{"projectPath", "/c/d/p.aep"}}), "/c/d"},
      {answer({{"projectPath", "/c/d/p.aep/"}}), "/c/d"},
      {answer({{"projectPath", "/c/d//"}}), "/c"},
      {answer({{"projectPath", "/"}}), std::nullopt},
      {answer({{"projectPath", "p.aep"}}), std::nullopt},
      {answer({{"projectPath", nullptr}}), std::nullopt},
      {Json{{"result", {{"ok", "true"}, {"data", {{"directory", "/b"}}}}}}, std::nullopt},
      {Json{{"result", {{"ok", false}}}}, std::nullopt},
  };
  for (const auto& [value, folder] : cases)
    EXPECT_EQ(harness_execution::folder_of(value), folder) << value.dump();
}

}  // namespace
