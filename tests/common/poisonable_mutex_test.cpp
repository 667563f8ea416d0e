/*
 * Work that throws under the lock poisons it, and later work is refused without running, while a
 * returned failure leaves the lock usable. run reports the refusal as an error, run_or through a
 * fallback value.
 */
#include "common/poisonable_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

TEST(PoisonableMutex, RunsWorkOnItsStateUntilAHolderThrows) {
  PoisonableMutex<std::vector<int>> lock("numbers lock poisoned");
  EXPECT_EQ(lock.run([](std::vector<int>& numbers) -> Result<std::size_t> {
    numbers.push_back(1);
    return numbers.size();
  }),
            1u);
  EXPECT_EQ(lock.run([]() -> Status { return fail("not now"); }).error(),
            "not now");  // a failure is no poison
  EXPECT_FALSE(lock.poisoned());

  // run lets the exception reach its caller and still marks the lock.
  EXPECT_THROW((void)lock.run([](std::vector<int>&) -> Status { throw std::runtime_error("inside"); }),
               std::runtime_error);
  EXPECT_TRUE(lock.poisoned());
  bool ran = false;
  EXPECT_EQ(lock.run([&]() -> Status {
                  ran = true;
                  return {};
                })
                .error(),
            "numbers lock poisoned");
  EXPECT_FALSE(ran);
}

TEST(PoisonableMutex, WorkWithoutAResultAnswersItsFallbackOncePoisoned) {
  PoisonableMutex<> lock("registry: lock poisoned");
  const auto count = [&](auto work) { return lock.run_or(work, [] { return -1; }); };
  EXPECT_EQ(count([] { return 3; }), 3);
  ::testing::internal::CaptureStderr();
  // run_or swallows the exception, writes its text after the lock's message and answers -1. The
  // next call gets -1 too, though its work would return 3.
  EXPECT_EQ(count([]() -> int { throw std::runtime_error("inside"); }), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "registry: lock poisoned: inside\n");
  EXPECT_EQ(count([] { return 3; }), -1);
}

}  // namespace
