// Trusted comments of update signatures: any text is read or refused, and
// what is read names one non-empty version and target, each a field of the
// comment as written.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framework/updater_signature.h"
#include "support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view comment(reinterpret_cast<const char*>(data), size);
  const auto release = updater_signature::parse_trusted_comment(comment);
  if (!release) return 0;
  for (const auto& [name, value] : {std::pair{"version", &release->version}, {"target", &release->target}}) {
    FUZZ_CHECK(!value->empty() && value->find('\t') == std::string::npos, "{} `{}`", name, *value);
    FUZZ_CHECK(comment.find(fmt::format("{}:{}", name, *value)) != std::string_view::npos,
               "{} not in the comment", name);
  }
  return 0;
}
