#include "common/result.h"

#include <memory>
#include <string>

namespace {

Result<std::unique_ptr<int>> boxed(int value) {
  if (value < 0) return failf("negative value {}", value);
  return std::make_unique<int>(value);
}

Status check(int value) {
  if (value > 10) return fail("too large");
  return {};
}

// Moves the value out of a Result that only moves, and stops at the first failure.
Result<int> sum(int a, int b) {
  CORVI_TRY(first, boxed(a));
  CORVI_TRY(second, boxed(b));
  CORVI_TRY_STATUS(check(*first + *second));
  return *first + *second;
}

TEST(Result, TryPropagatesTheFirstFailureUnchanged) {
  EXPECT_EQ(sum(2, 3), 5);
  EXPECT_EQ(sum(-1, 3).error(), "negative value -1");
  EXPECT_EQ(sum(2, -4).error(), "negative value -4");
  EXPECT_EQ(sum(6, 7).error(), "too large");
  EXPECT_EQ(with_context(sum(-1, 0), "failed to add").error(), "failed to add: negative value -1");
}

// An error that is no text goes through unchanged as well.
struct Refusal {
  int code = 0;
};

std::expected<int, Refusal> parsed(int value) {
  if (value < 0) return std::unexpected(Refusal{value});
  return value * 2;
}

std::expected<void, Refusal> checked(int value) {
  if (value > 10) return std::unexpected(Refusal{value});
  return {};
}

std::expected<int, Refusal> doubled_sum(int a, int b) {
  CORVI_TRY(first, parsed(a));
  CORVI_TRY(second, parsed(b));
  CORVI_TRY_STATUS(checked(first + second));
  return first + second;
}

TEST(Result, TryPropagatesAnyErrorType) {
  EXPECT_EQ(doubled_sum(1, 2), 6);
  EXPECT_EQ(doubled_sum(1, -3).error().code, -3);
  EXPECT_EQ(doubled_sum(4, 3).error().code, 14);
}

}  // namespace
