// Runs inside with_keyring.sh: a private D-Bus session with a real keyring daemon.
#include "backend/secret_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "backend/corvi_session.h"
#include "support/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The secret under `key`; a store that does not answer fails the test.
std::optional<std::string> lookup(secret_store::SecretStore& store, const std::string& key) {
  auto found = store.lookup(key);
  EXPECT_TRUE(found) << found.error();
  return found ? *found : std::nullopt;
}

TEST(SecretService, StoresLooksUpAndErases) {
  auto store = secret_store::secret_service({.timeout = std::chrono::seconds(10)});
  EXPECT_EQ(lookup(*store, "corvi-test#a"), std::nullopt);
  ASSERT_TRUE(store->store("corvi-test#a", "test", "secret \xC3\xA9"));
  ASSERT_TRUE(store->store("corvi-test#b", "test", "other"));
  EXPECT_EQ(lookup(*store, "corvi-test#a"), "secret \xC3\xA9");
  ASSERT_TRUE(store->erase("corvi-test#a"));
  EXPECT_TRUE(store->erase("corvi-test#a")) << "erasing nothing is no error";
  EXPECT_EQ(lookup(*store, "corvi-test#a"), std::nullopt);
  EXPECT_EQ(lookup(*store, "corvi-test#b"), "other");
}

TEST(SecretService, KeepsTheSessionsTokensOutOfTheFile) {
  test_support::TempDir dir;
  auto store = secret_store::secret_service({.timeout = std::chrono::seconds(10)});
  const corvi_session::SessionFile file(dir.path() / "auth" / "corvi-session.json", store);
  corvi_session::Coordinator coordinator;
  Json session = Json::object({{"accessToken", "at-secret"}, {"refreshToken", "rt-secret"}, {"user", "u"}});
  ASSERT_TRUE(coordinator.save(file, session, false, std::nullopt));
  std::ifstream in(file.path());
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_THAT(text, Not(HasSubstr("secret")));
  EXPECT_THAT(text, HasSubstr("\"user\""));
  EXPECT_EQ(json_policy::canonical(*coordinator.load(file)->session), json_policy::canonical(session));

  // A second session replaces the first one's entry; a clear removes it.
  session["refreshToken"] = "rt-second";
  ASSERT_TRUE(coordinator.save(file, session, false, 1));
  EXPECT_EQ((*coordinator.load(file)->session)["refreshToken"], "rt-second");
  ASSERT_TRUE(coordinator.clear(file, 2, true));
  EXPECT_EQ(coordinator.load(file)->session, std::nullopt);
  // Nothing of either session is left in the store.
  const corvi_session::SessionFile probe(file.path(), store);
  EXPECT_EQ(probe.read_raw()->kind, corvi_session::Stored::Kind::Absent);
}

}  // namespace
