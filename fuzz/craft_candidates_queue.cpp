// The craft-candidate queue reader over any file: it answers an error or the
// records, and writing those records back reads as the same list.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/craft_candidates.h"
#include "support/fuzz_check.h"
#include "support/temp_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  temp_tree::write("accounts/a/craft-candidates.jsonl", bytes);
  const auto path = temp_tree::root() / "accounts/a/craft-candidates.jsonl";
  const auto records = craft_tools::read_candidates(path);
  if (!records) return 0;
  const auto written = craft_tools::write_candidates(path, *records);
  FUZZ_CHECK(written.has_value(), "{}", written.error());
  const auto reread = craft_tools::read_candidates(path);
  FUZZ_CHECK(reread && reread->size() == records->size(), "the rewritten file reads differently");
  for (std::size_t i = 0; i < records->size(); ++i)
    FUZZ_CHECK(json_policy::same((*reread)[i], (*records)[i]), "record {} changed", i);
  return 0;
}
