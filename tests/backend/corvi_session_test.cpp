/*
 * Checks how a Coordinator saves, loads, clears and refreshes the session of a SessionFile, with
 * the tokens kept either in the file or in a secret store. A generation number runs through the
 * tests: save and clear return it, load reports it, and a caller hands back the one it saw so that
 * a stale change is refused. Refresh takes the token the caller holds and a callback that plays
 * the server, which lets the tests count requests and alter the session midway. The closing tests
 * use stores that fail, where the tokens have to stay in the file.
 */
#include "backend/corvi_session.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <thread>

#include "common/timestamps.h"
#include "support/temp_dir.h"

namespace {

using corvi_session::Coordinator;
using corvi_session::SessionFile;
using ::testing::HasSubstr;
using ::testing::Not;

// A secret store in memory, or one that never answers.
class MemoryStore final : public secret_store::SecretStore {
 public:
  // With `answers` false, lookup, store and erase fail before they touch the map, so size() stays
  // 0.
  explicit MemoryStore(bool answers = true) : answers_(answers) {}
  Result<std::optional<std::string>> lookup(const std::string& key) override {
    std::lock_guard lock(mutex_);
    if (!answers_) return fail("the secret store did not answer: no daemon");
    const auto found = secrets_.find(key);
    return found != secrets_.end() ? std::optional(found->second) : std::nullopt;
  }
  // The middle argument is dropped; a repeated key overwrites its secret, so size() counts keys
  // and not calls.
  Status store(const std::string& key, const std::string&, const std::string& secret) override {
    std::lock_guard lock(mutex_);
    if (!answers_) return fail("the secret store did not answer: no daemon");
    secrets_[key] = secret;
    return {};
  }
  // Erasing an absent key succeeds, since map::erase just removes nothing.
  Status erase(const std::string& key) override {
    std::lock_guard lock(mutex_);
    if (!answers_) return fail("the secret store did not answer: no daemon");
    secrets_.erase(key);
    return {};
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return secrets_.size();
  }

 private:
  bool answers_;
  // Mutable so that the const size() can lock it too.
  mutable std::mutex mutex_;
  std::map<std::string, std::string> secrets_;
};

// Without `expires` the session has no accessTokenExpiresAt at all, which differs from an expiry
// in the past.
Json session(const std::string& refresh, const std::string& access = "access",
             std::optional<std::string> expires = std::nullopt) {
  Json value = Json::object();
  value["refreshToken"] = refresh;
  value["accessToken"] = access;
  if (expires) value["accessTokenExpiresAt"] = *expires;
  value["user"] = Json::object({{"id", "u1"}});
  return value;
}

std::string in_one_hour() {
  return format_timestamp(std::chrono::system_clock::now() + std::chrono::hours(1));
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The parameter picks where tokens live: true gives a MemoryStore, false a null store, which
// leaves them in the file.
class SessionTest : public ::testing::TestWithParam<bool> {
 protected:
  SessionTest()
      : store_(GetParam() ? std::make_shared<MemoryStore>() : nullptr),
        file_(dir_.path() / "auth" / "corvi-session.json", store_) {}

  // Declaration order matters: file_ is built from dir_ and store_, so both have to come before
  // it.
  test_support::TempDir dir_;
  std::shared_ptr<MemoryStore> store_;
  SessionFile file_;
  Coordinator coordinator_;
};

// Generations go 1 (first save), 1 (same token), 2 (new token), 3 (clear), 4 (clear of nothing).
// Each refused call in between leaves the number as it was.
TEST_P(SessionTest, SavesLoadsAndClearsWithGenerations) {
  EXPECT_EQ(coordinator_.load(file_)->session, std::nullopt);
  Json stored = session("  rt-A ");
  // A generation inside the caller's JSON carries no weight: the save below returns 1 and not 7,
  // and the field is neither loaded back nor written.
  stored["nativeSessionGeneration"] = 7;
  EXPECT_EQ(*coordinator_.save(file_, stored, false, std::nullopt), 1u);
  EXPECT_EQ(*coordinator_.save(file_, session("  rt-A "), false, 1), 1u) << "same-token update";
  const auto loaded = *coordinator_.load(file_);
  EXPECT_EQ(loaded.generation, 1u);
  // The spaces around the token survive the round trip; it is stored as given, not trimmed.
  EXPECT_EQ(json_policy::canonical(*loaded.session), json_policy::canonical(session("  rt-A ")));
  struct stat info {};
  ASSERT_EQ(::stat(file_.path().c_str(), &info), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions: read and write for the
  // owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  const std::string text = read_text(file_.path());
  EXPECT_THAT(text, Not(HasSubstr("nativeSessionGeneration")));
  // With a secret store the tokens never reach the file.
  EXPECT_EQ(text.find("rt-A") == std::string::npos, GetParam()) << text;

  // The last argument is the generation the caller saw. The current one is 1, so 0 is refused and
  // rt-B is not stored; the next call passes 1 and moves on to 2.
  EXPECT_EQ(coordinator_.save(file_, session("rt-B"), false, 0).error(), "Corvi session has changed");
  EXPECT_EQ(*coordinator_.save(file_, session("rt-B"), false, 1), 2u);
  // rt-B has replaced this token, so it is refused even with no expected generation and the flag
  // set to true.
  EXPECT_EQ(coordinator_.save(file_, session("  rt-A "), true, std::nullopt).error(),
            "Corvi session has been superseded");
  // A token of blanks counts as missing, although blanks around a real token are kept.
  EXPECT_EQ(coordinator_.save(file_, session("   "), false, std::nullopt).error(),
            "Corvi session has no refresh token");
  Json no_access = session("rt-C");
  no_access.erase("accessToken");
  EXPECT_EQ(coordinator_.save(file_, no_access, false, std::nullopt).error(),
            "Corvi session has no access token");

  // With the flag true, leaving out the generation is refused while a session is stored; the same
  // call with false goes through further down.
  EXPECT_EQ(coordinator_.clear(file_, std::nullopt, true).error(), "Corvi session has changed");
  EXPECT_TRUE(std::filesystem::exists(file_.path()));
  // A clear takes a new generation as a save does, here from 2 to 3, and hands back the refresh
  // token it removed.
  const auto cleared = *coordinator_.clear(file_, 2, true);
  EXPECT_EQ(cleared.generation, 3u);
  EXPECT_EQ(cleared.refresh_token, "rt-B");
  EXPECT_FALSE(std::filesystem::exists(file_.path()));
  if (store_) EXPECT_EQ(store_->size(), 0u) << "the tokens go with the session";
  // The cleared token is remembered as replaced, so a late save cannot bring the session back
  // after a clear.
  EXPECT_EQ(coordinator_.save(file_, session("rt-B"), true, std::nullopt).error(),
            "Corvi session has been superseded");
  // Clearing when nothing is stored still succeeds and still counts up, but has no token to
  // return.
  const auto again = *coordinator_.clear(file_, std::nullopt, false);
  EXPECT_EQ(again.generation, 4u);
  EXPECT_EQ(again.refresh_token, std::nullopt);
}

TEST_P(SessionTest, ANewLoginWithTheStoredTokenKeepsItUsable) {
  ASSERT_TRUE(coordinator_.save(file_, session("rt-A"), false, std::nullopt));
  // The flag set to true starts a new generation even though the token is unchanged. The token
  // must not be marked as replaced by itself, or the plain save after it would be refused.
  EXPECT_EQ(*coordinator_.save(file_, session("rt-A"), true, std::nullopt), 2u);
  EXPECT_EQ(*coordinator_.save(file_, session("rt-A"), false, std::nullopt), 2u);
}

TEST_P(SessionTest, AFileThatIsNotJsonIsKeptAsideAndReportedOnce) {
  std::filesystem::create_directories(file_.path().parent_path());
  // Written past the coordinator, so its next load meets text it cannot parse.
  std::ofstream(file_.path()) << "{oops";
  const auto reported = coordinator_.load(file_);
  ASSERT_FALSE(reported);
  EXPECT_TRUE(reported.error().starts_with("session_set_aside: ")) << reported.error();
  // The failing load has moved the bad file out of the way, so this one finds no session and a new
  // save can follow.
  EXPECT_EQ(coordinator_.load(file_)->session, std::nullopt);
  EXPECT_TRUE(coordinator_.save(file_, session("rt-A"), false, std::nullopt));
  EXPECT_EQ((*coordinator_.load(file_)->session)["refreshToken"], "rt-A");
  // Valid JSON that is not an object is no parse failure: it is loaded as it stands, not set
  // aside.
  std::ofstream(file_.path()) << "[1,2]";
  EXPECT_EQ(*coordinator_.load(file_)->session, Json::parse("[1,2]"));
}

class RefreshTest : public SessionTest {
 protected:
  // The server's side: answers a rotated session and counts the posts.
  Coordinator::SendRefresh server(std::string next_refresh, std::optional<Json> user = std::nullopt) {
    // The strings are captured by value, since the callback outlives this call; `this` reaches the
    // counters of the running test.
    return [this, next_refresh, user](const std::string& token) -> Result<Json> {
      posts_.fetch_add(1);
      sent_.push_back(token);
      Json answer = session(next_refresh, "access-" + next_refresh, in_one_hour());
      // The answer normally has no user, so a user found after a refresh must come from the stored
      // session.
      answer.erase("user");
      if (user) answer["user"] = *user;
      // A number the coordinator would not reach here, so a test can see that the server's value
      // is not taken over.
      answer["nativeSessionGeneration"] = 99;
      return answer;
    };
  }
  // Atomic because the concurrent test runs refresh, and with it this callback, from several
  // threads.
  std::atomic<int> posts_ = 0;
  std::vector<std::string> sent_;
};

TEST_P(RefreshTest, PostsTheStoredTokenAndCommitsTheAnswer) {
  // With nothing stored the refresh fails before the callback runs; the count of 1 further down
  // includes no post from here.
  EXPECT_EQ(coordinator_.refresh(file_, "rt-A", "https://a", server("rt-B")).error(),
            "Corvi session is no longer available");
  // The access token is good for another hour, yet a refresh with the current refresh token still
  // posts.
  ASSERT_TRUE(coordinator_.save(file_, session("rt-A", "access", in_one_hour()), false, std::nullopt));
  auto refreshed = coordinator_.refresh(file_, "rt-A", "https://a", server("rt-B"));
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(posts_, 1);
  EXPECT_EQ(sent_.back(), "rt-A");
  EXPECT_EQ((*refreshed)["refreshToken"], "rt-B");
  EXPECT_EQ((*refreshed)["user"]["id"], "u1") << "the stored user is kept";
  // A refresh keeps the generation although the refresh token changes; a save with a new token
  // would have made it 2.
  EXPECT_EQ((*refreshed)["nativeSessionGeneration"], 1);
  EXPECT_EQ((*coordinator_.load(file_)->session)["refreshToken"], "rt-B");

  // The token the refresh replaced, while the stored access token is fresh: no request.
  auto reused = coordinator_.refresh(file_, "rt-A", "https://a", server("rt-C"));
  EXPECT_EQ((*reused)["refreshToken"], "rt-B");
  EXPECT_EQ(posts_, 1);
  EXPECT_EQ(coordinator_.refresh(file_, "rt-B", "https://b", server("rt-C")).error(),
            "Corvi session server has changed");
  // This token is neither the stored one nor one it replaced, so there is no session to answer
  // with.
  EXPECT_EQ(coordinator_.refresh(file_, "never-stored", "https://a", server("rt-C")).error(),
            "Corvi session has changed");
  // A refresh marks the old token as replaced just as a save does.
  EXPECT_EQ(coordinator_.save(file_, session("rt-A"), false, std::nullopt).error(),
            "Corvi session has been superseded");
  EXPECT_EQ(posts_, 1);
}

// However the six threads interleave, one of them posts. A caller that comes late finds rt-A
// replaced and gets the stored session, which works because the server's answer is valid for an
// hour; an expired answer would lead to another post.
TEST_P(RefreshTest, ConcurrentRefreshesMakeOnePost) {
  ASSERT_TRUE(coordinator_.save(file_, session("rt-A"), false, std::nullopt));
  constexpr int kCallers = 6;
  // Holds each thread until all six have arrived, so that the refreshes overlap as far as
  // possible.
  std::latch start(kCallers);
  std::vector<std::thread> callers;
  std::atomic<int> succeeded = 0;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      start.arrive_and_wait();
      if (coordinator_.refresh(file_, "rt-A", "https://a", server("rt-B"))) succeeded.fetch_add(1);
    });
  }
  for (auto& caller : callers)
    caller.join();
  EXPECT_EQ(posts_, 1);
  EXPECT_EQ(succeeded, kCallers);
}

TEST_P(RefreshTest, AClearOrSaveDuringTheRequestWins) {
  // The passes share one coordinator, so they need different tokens: to_string gives rt-1 and then
  // rt-0. Reusing rt-1 would fail, because the first pass clears it.
  for (const bool clear : {true, false}) {
    ASSERT_TRUE(coordinator_.save(file_, session("rt-" + std::to_string(clear)), true, std::nullopt));
    const auto before = *coordinator_.load(file_);
    // Acts as the server callback, so the clear or save lands after the refresh has read the
    // session and before it commits the answer.
    const auto race = [&, clear](const std::string& token) -> Result<Json> {
      // Runs while the refresh waits on the server, with the state lock free.
      if (clear) {
        EXPECT_TRUE(coordinator_.clear(file_, before.generation, true));
      } else {
        EXPECT_TRUE(coordinator_.save(file_, session("rt-newer"), true, before.generation));
      }
      // The server still answers with success. The refresh has to notice the changed generation
      // and drop rt-stale instead of storing it.
      return server("rt-stale")(token);
    };
    EXPECT_EQ(coordinator_.refresh(file_, "rt-" + std::to_string(clear), "https://a", race).error(),
              "Corvi session has changed");
    const auto after = coordinator_.load(file_)->session;
    if (clear) {
      EXPECT_EQ(after, std::nullopt);
    } else {
      EXPECT_EQ((*after)["refreshToken"], "rt-newer");
    }
  }
}

TEST_P(RefreshTest, AnExpiredReplacedSessionRefreshesAgainWithTheStoredToken) {
  ASSERT_TRUE(coordinator_.save(file_, session("rt-A"), false, std::nullopt));
  const auto expired = [this](const std::string& token) -> Result<Json> {
    posts_.fetch_add(1);
    sent_.push_back(token);
    // Midnight UTC at the start of 2000, once the offset is taken off, so the access token has
    // long expired.
    return session("rt-B", "access", "2000-01-01T08:00:00+08:00");
  };
  ASSERT_TRUE(coordinator_.refresh(file_, "rt-A", "https://a", expired));
  // rt-A was replaced by rt-B, but the stored access token has expired, so it cannot simply be
  // handed out. The refresh posts again and sends the stored rt-B, not the caller's rt-A.
  ASSERT_TRUE(coordinator_.refresh(file_, "rt-A", "https://a", server("rt-C")));
  EXPECT_EQ(posts_, 2);
  EXPECT_EQ(sent_.back(), "rt-B");
  // An answer with an empty access token is refused before it is committed, so rt-C stays stored.
  auto empty_access = [](const std::string&) -> Result<Json> { return session("rt-D", ""); };
  EXPECT_EQ(coordinator_.refresh(file_, "rt-C", "https://a", empty_access).error(),
            "Corvi session has no access token");
  EXPECT_EQ((*coordinator_.load(file_)->session)["refreshToken"], "rt-C");
}

INSTANTIATE_TEST_SUITE_P(TokensIn, SessionTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SecretStore" : "File"; });
// GoogleTest treats the derived fixture as a suite of its own, so the instantiation above does not
// cover its tests.
INSTANTIATE_TEST_SUITE_P(TokensIn, RefreshTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SecretStore" : "File"; });

TEST(SessionFreshness, ComparesWholeSecondsWithTheOffsetApplied) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  const auto at = [](std::string expires) {
    return Json::object({{"accessTokenExpiresAt", std::move(expires)}});
  };
  const auto noon = sys_days(2026y / 1 / 1) + 12h;
  // Fresh means that the expiry, cut to whole seconds, is later than now cut the same way:
  // 12:00:01 against 12:00:00.
  EXPECT_TRUE(corvi_session::access_is_fresh(at("2026-01-01T12:00:01Z"), noon));
  // Both sides are cut to 12:00:00, and equal is not later, so this counts as expired with 899 ms
  // left.
  EXPECT_FALSE(corvi_session::access_is_fresh(at("2026-01-01T12:00:00.999Z"), noon + 100ms));
  // Midnight at +08:00 is 16:00 UTC the day before: expired at exactly 16:00, fresh at 15:00.
  EXPECT_FALSE(
      corvi_session::access_is_fresh(at("2026-01-02T00:00:00+08:00"), sys_days(2026y / 1 / 1) + 16h));
  EXPECT_TRUE(corvi_session::access_is_fresh(at("2026-01-02T00:00:00+08:00"), sys_days(2026y / 1 / 1) + 15h));
  // A missing time, an impossible day, a plain word and a missing offset are each treated as
  // expired. The last would pass at noon if it ended in Z.
  for (const char* bad : {"2026-01-01", "2026-02-30T00:00:00Z", "tomorrow", "2026-01-01T12:00:01"})
    EXPECT_FALSE(corvi_session::access_is_fresh(at(bad), noon)) << bad;
  EXPECT_FALSE(corvi_session::access_is_fresh(Json::object({{"accessTokenExpiresAt", 5}}), noon));
}

TEST(SessionFallback, WithoutAnAnsweringStoreTheTokensStayInTheFile) {
  test_support::TempDir dir;
  const SessionFile file(dir.path() / "auth" / "corvi-session.json", std::make_shared<MemoryStore>(false));
  Coordinator coordinator;
  // The notice is kept for the whole process, so this test has to run before others whose store
  // fails.
  EXPECT_FALSE(corvi_session::take_fallback_notice());
  ASSERT_TRUE(coordinator.save(file, session("rt-A"), false, std::nullopt));
  EXPECT_THAT(read_text(file.path()), HasSubstr("rt-A"));
  EXPECT_EQ((*coordinator.load(file)->session)["refreshToken"], "rt-A");
  // The interface is told once per process, however often the store fails.
  EXPECT_TRUE(corvi_session::take_fallback_notice());
  EXPECT_FALSE(corvi_session::take_fallback_notice());
  // The store fails again on this save, but the notice was already taken and is not raised a
  // second time.
  ASSERT_TRUE(coordinator.save(file, session("rt-B"), true, std::nullopt));
  EXPECT_FALSE(corvi_session::take_fallback_notice());
}

// A store whose prompt nobody answers: each call ends as a timed-out one.
class SilentStore final : public secret_store::SecretStore {
 public:
  Result<std::optional<std::string>> lookup(const std::string&) override { return wait_out(); }
  Status store(const std::string&, const std::string&, const std::string&) override { return wait_out(); }
  Status erase(const std::string&) override { return wait_out(); }
  int calls() const { return calls_; }

 private:
  // Returns std::unexpected because that converts to both Result and Status, so the three calls
  // can share it.
  std::unexpected<std::string> wait_out() {
    ++calls_;
    return fail("the secret store did not answer: Timeout was reached");
  }
  std::atomic<int> calls_{0};
};

TEST(SessionFallback, AStoreThatDidNotAnswerIsNotAskedAgain) {
  test_support::TempDir dir;
  const auto silent = std::make_shared<SilentStore>();
  const SessionFile file(dir.path() / "auth" / "corvi-session.json",
                         secret_store::asked_until_silent(silent));
  Coordinator coordinator;
  // Three saves, a load and a clear all go through the wrapper, yet one call reaches the silent
  // store; after that failure the wrapper answers by itself.
  for (const char* token : {"rt-A", "rt-B", "rt-C"})
    ASSERT_TRUE(coordinator.save(file, session(token), true, std::nullopt)) << token;
  EXPECT_THAT(read_text(file.path()), HasSubstr("rt-C"));
  EXPECT_EQ((*coordinator.load(file)->session)["refreshToken"], "rt-C");
  EXPECT_TRUE(coordinator.clear(file, std::nullopt, false));
  EXPECT_EQ(silent->calls(), 1);

  // A store that answers keeps being asked.
  const auto memory = std::make_shared<MemoryStore>();
  const SessionFile kept(dir.path() / "kept.json", secret_store::asked_until_silent(memory));
  ASSERT_TRUE(coordinator.save(kept, session("rt-D"), true, std::nullopt));
  ASSERT_TRUE(coordinator.save(kept, session("rt-E"), true, std::nullopt));
  EXPECT_THAT(read_text(kept.path()), Not(HasSubstr("rt-E")));
  // Two sessions were saved but one entry remains: the entry of rt-D goes when rt-E takes its
  // place.
  EXPECT_EQ(memory->size(), 1U);
}

// The environment changes below last for the rest of the process, so a later test that needs a
// session bus or display would be affected.
TEST(SessionFallback, WithNoSecretServiceDaemonAtAllTheFileKeepsTheTokens) {
  // No session bus to reach, and no display to start one from.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvi-test-bus", 1);
  ::unsetenv("DISPLAY");
  test_support::TempDir dir;
  const SessionFile file(dir.path() / "auth" / "corvi-session.json",
                         secret_store::secret_service({.timeout = std::chrono::seconds(5)}));
  Coordinator coordinator;
  ASSERT_TRUE(coordinator.save(file, session("rt-A"), false, std::nullopt));
  EXPECT_THAT(read_text(file.path()), HasSubstr("rt-A"));
  EXPECT_EQ((*coordinator.load(file)->session)["refreshToken"], "rt-A");
  // The first save gave generation 1. The clear has to succeed although no store is there to erase
  // from.
  EXPECT_TRUE(coordinator.clear(file, 1, false));
}

}  // namespace
