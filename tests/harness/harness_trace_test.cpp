#include "harness/harness_trace.h"

#include <string>

namespace {

TEST(HarnessTraceValidId, AcceptsUpTo200SafeBytes) {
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
    EXPECT_EQ(harness_trace::valid_id(id), expected) << id;
  }
}

}  // namespace
