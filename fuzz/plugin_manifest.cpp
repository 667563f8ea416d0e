// The plugin manifest reader on a Claude manifest beside a few fixture files:
// an accepted manifest is written normalised, with a valid name and none of
// the keys it lists as skipped, and reading the written one again changes
// nothing.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "common/json_policy.h"
#include "plugins/plugin_manifest.h"
#include "support/fuzz_check.h"
#include "support/temp_tree.h"

namespace {

namespace fs = std::filesystem;

const fs::path& plugin() {
  static const fs::path folder = [] {
    temp_tree::write("p/skills/a/SKILL.md", "---\nname: a\n---\n");
    temp_tree::write("p/commands/c.md", "c");
    temp_tree::write("p/servers.json", R"({"mcpServers": {"s": {"command": "x"}}})");
    temp_tree::write("p/hooks/events.json", R"({"hooks": {"Stop": []}})");
    return temp_tree::root() / "p";
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path manifest_file = plugin() / ".claude-plugin" / "plugin.json";
  temp_tree::write(manifest_file.lexically_relative(temp_tree::root()),
                   std::string_view(reinterpret_cast<const char*>(data), size));
  const auto read = plugin_manager::manifest(plugin());
  if (!read) return 0;
  FUZZ_CHECK(read->format == "claude", "format {}", read->format);
  const std::string name = read->manifest.at("name").get<std::string>();
  FUZZ_CHECK(plugin_manager::valid_plugin_name(name), "accepted name `{}`", name);
  for (const std::string& skipped : read->skipped)
    FUZZ_CHECK(!read->manifest.contains(skipped), "`{}` is both kept and skipped", skipped);
  std::ifstream in(manifest_file, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  FUZZ_CHECK(written == plugin_manager::pretty_sorted(read->manifest), "written:\n{}", written);
  const auto again = plugin_manager::manifest(plugin());
  FUZZ_CHECK(again.has_value(), "the normalised manifest is refused: {}", again.error());
  FUZZ_CHECK(json_policy::same(again->manifest, read->manifest), "normalising twice differs:\n{}", written);
  return 0;
}
