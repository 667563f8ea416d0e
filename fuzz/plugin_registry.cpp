// The plugins.json reader: what it accepts writes back to a text that reads
// as the same records and writes again byte for byte, and holds only valid,
// distinct names.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "plugins/plugin_manager.h"
#include "plugins/plugin_manifest.h"
#include "support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto records = plugin_manager::parse_registry(text);
  if (!records) return 0;
  std::set<std::string> names;
  for (const auto& record : *records) {
    FUZZ_CHECK(plugin_manager::valid_plugin_name(record.name), "accepted name `{}`", record.name);
    FUZZ_CHECK(names.insert(record.name).second, "accepted a second `{}`", record.name);
  }
  const std::string written = plugin_manager::registry_text(*records);
  const auto reread = plugin_manager::parse_registry(written);
  FUZZ_CHECK(reread.has_value(), "the written registry is refused: {}", reread.error());
  FUZZ_CHECK(plugin_manager::registry_text(*reread) == written, "a second write differs:\n{}", written);
  return 0;
}
