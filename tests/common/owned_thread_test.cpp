#include "common/owned_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <string>

#include "common/cancel_token.h"

namespace {

using namespace std::chrono_literals;

TEST(OwnedThread, RunsNamedAndIsStoppedAndJoinedByItsOwner) {
  std::string name;
  std::atomic<bool> stopped = false;
  const CancelToken started;
  {
    auto thread = OwnedThread::start("corvi-test-thread-long-name", [&](std::stop_token stop) {
      char buffer[16] = {};
      ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
      name = buffer;
      started.cancel();
      while (!stop.stop_requested())
        std::this_thread::yield();
      stopped = true;
    });
    ASSERT_TRUE(thread);
    EXPECT_TRUE(thread->running());
    EXPECT_TRUE(started.wait_for(60s));
  }  // the owner goes: the thread is told to stop and joined
  EXPECT_TRUE(stopped);
  EXPECT_EQ(name, "corvi-test-thre");
}

// A thread whose body drops the last reference to its owner ends without
// waiting for itself.
TEST(OwnedThread, AnOwnerFreedOnItsOwnThreadLetsItEnd) {
  struct Owner {
    OwnedThread thread;
  };
  auto owner = std::make_shared<Owner>();
  const std::weak_ptr<Owner> weak = owner;
  const CancelToken go, done;
  auto thread = OwnedThread::start("corvi-test", [held = owner, go, done]() mutable {
    go.wait();
    held.reset();  // the last reference: ~Owner runs on this thread
    done.cancel();
  });
  ASSERT_TRUE(thread);
  owner->thread = std::move(*thread);
  owner.reset();
  go.cancel();
  EXPECT_TRUE(done.wait_for(60s));
  EXPECT_TRUE(weak.expired());
}

}  // namespace
