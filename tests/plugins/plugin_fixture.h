#pragma once
// A system root for plugin tests, with helpers that write plugin folders.

#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "support/temp_dir.h"

namespace plugins_test {

// Writes `bytes` to `path`, making its folders.
inline void put(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  test_support::write_file(path, bytes);
}

// A Claude-layout plugin folder named `name` holding `manifest_extra` members.
inline std::filesystem::path write_plugin(const std::filesystem::path& folder, std::string_view name,
                                          std::string_view manifest_extra = "") {
  put(folder / ".claude-plugin" / "plugin.json",
      fmt::format(R"({{"name": "{}"{}{}}})", name, manifest_extra.empty() ? "" : ", ", manifest_extra));
  return folder;
}

class PluginRoot {
 public:
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path plugins() const { return dir_ / "plugins"; }
  std::filesystem::path registry() const { return dir_ / "plugins.json"; }
  std::filesystem::path outside(std::string_view name) const { return dir_ / "outside" / name; }

 private:
  test_support::TempDir dir_{"corvi-plugins"};
};

}  // namespace plugins_test
