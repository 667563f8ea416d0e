#include "common/safe_id.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(SafeId, AcceptsUpTo200SafeBytes) {
  const std::pair<std::string, bool> cases[] = {
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {"session-01_AZ", true},
      {"", false},
      {"a.b", false},
      {"..", false},
      {"a/b", false},
      {"a b", false},
      {"caf\u00e9", false},
  };
  for (const auto& [id, expected] : cases) {
    EXPECT_EQ(safe_id::valid(id), expected) << id;
  }
}

}  // namespace
