#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <poll.h>

#include "common/fd_io.h"
#include "common/subprocess.h"
#include "storage/conversation_store.h"
#include "storage_fixture.h"
#include "support/in_child.h"

namespace {

namespace cs = conversation_store;
using storage_test::parsed;
using storage_test::Workspace;

// A child saving in a loop is killed at random moments; every save that had
// answered success must be there, and the database must stay whole.
TEST(StorageCrash, KilledSaversLoseNoAcknowledgedSave) {
  Workspace w;
  std::random_device device;
  const unsigned seed = device();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  std::map<std::string, std::int64_t> acknowledged;
  for (int round = 0; round < 6; ++round) {
    subprocess::Options options;
    options.argv = {CORVI_SAVE_LOOP, w.database.string()};
    options.out = subprocess::Stdio::Pipe;
    auto child = subprocess::spawn(options);
    ASSERT_TRUE(child.has_value());
    fd_io::LineReader reader(child->stdout_fd().get());
    std::string line;
    // Let it start saving, then kill it somewhere in the next few saves.
    pollfd ready{child->stdout_fd().get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 30'000), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(0, 120)(random)));
    ASSERT_TRUE(child->kill().has_value());
    ASSERT_TRUE(child->wait().has_value());
    while (reader.read_line(line, 100).value_or(false)) {
      std::istringstream fields(line);
      std::string id;
      std::int64_t revision = 0;
      fields >> id >> revision;
      acknowledged[id] = std::max(acknowledged[id], revision);
    }

    EXPECT_EQ(w.scalar("PRAGMA integrity_check"), "ok");
    // Read in a child: a store operation makes its process the store's owner
    // for good, and the next saver must own it.
    EXPECT_EQ(test_support::in_child([&] {
                std::string problems;
                for (const auto& [id, revision] : acknowledged) {
                  const auto record = parsed(cs::load(w.locks, w.database, nullptr, id));
                  if (!record) return id + ": " + record.error();
                  if ((*record)["revision"].get<std::int64_t>() < revision ||
                      (*record)["events"].size() != (*record)["revision"].get<std::size_t>())
                    problems += id + " ";
                }
                return problems;
              }),
              "");
  }
  EXPECT_FALSE(acknowledged.empty());
}

}  // namespace
