// The store on a read-only file system: the history stays readable, writes
// are refused, and a process that held the store before still owns it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "storage/conversation_store.h"
#include "storage/store_owner.h"
#include "storage_fixture.h"
#include "support/full_disk.h"
#include "support/in_child.h"

namespace read_only_store {

namespace cs = conversation_store;
namespace fs = std::filesystem;
using storage_test::parsed;

const Json kNobody = nullptr;

TEST(ReadOnlyStore, HistoryIsReadAndWritesAreRefusedUnlessAnotherProcessOwnsTheStore) {
  storage_test::Workspace w;
  // Saved by another process, which lets the store go as it ends.
  ASSERT_EQ(test_support::in_child([&]() -> std::string {
              for (const char* id : {"a", "b", "c"})
                if (!cs::save(w.locks, w.database, kNobody, id, 0, Json{{"id", id}}, 0, {}))
                  return "save failed";
              return "saved";
            }),
            "saved");
  const fs::path lock_file = w.database.parent_path() / ".store-owner.lock";
  for (const bool owned_elsewhere : {false, true}) {
    SCOPED_TRACE(owned_elsewhere ? "owned by another process" : "owned by none");
    // The owner's lock as a process that held the store before the file
    // system turned read-only keeps it.
    const int owner = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(owner, 0);
    if (owned_elsewhere) ASSERT_EQ(::flock(owner, LOCK_EX | LOCK_NB), 0);
    const auto answer = test_support::on_read_only(w.dir.path(), [&]() -> std::string {
      // The child's own descriptor of the lock file would share the owner's lock.
      ::close(owner);
      store_lock::Locks locks;
      const auto listed = parsed(cs::list(locks, w.database, kNobody));
      std::string out =
          listed ? std::to_string(listed->size()) : listed.error().substr(0, store_owner::kInUse.size());
      const auto saved = cs::save(locks, w.database, kNobody, "d", 0, Json{{"id", "d"}}, 0, {});
      return out + "|" + (saved ? "saved" : "refused");
    });
    ::close(owner);
    if (!answer) GTEST_SKIP() << "no user and mount namespaces here";
    EXPECT_EQ(*answer, owned_elsewhere ? "workspace_store_in_use|refused" : "3|refused");
  }
}

}  // namespace read_only_store
