#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "framework/app_core.h"
#include "platform/platform.h"

namespace framework {

namespace {

class StandardPaths : public Paths {
 public:
  explicit StandardPaths(std::string identifier) : identifier_(std::move(identifier)) {}

  Result<std::filesystem::path> home_dir() const override { return platform::home_dir(); }
  Result<std::filesystem::path> app_data_dir() const override { return platform::app_data_dir(identifier_); }
  Result<std::filesystem::path> app_log_dir() const override { return platform::logs_dir(); }
  // The folder of the running executable. Builds link the repository's
  // resources/ folder beside each program, so "resources/..." resolves there
  // in a build tree as it does in an installed bundle.
  Result<std::filesystem::path> resource_dir() const override {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return failf("failed to locate the running executable: {}", error.message());
    return exe.parent_path();
  }

 private:
  std::string identifier_;
};

}  // namespace

std::unique_ptr<Paths> make_standard_paths(std::string identifier) {
  return std::make_unique<StandardPaths>(std::move(identifier));
}

Result<std::filesystem::path> Paths::resolve_resource(const std::filesystem::path& relative) const {
  if (relative.is_absolute())
    return failf("refusing the resource path {}: it is absolute", relative.string());
  for (const auto& part : relative)
    if (part == "..")
      return failf("refusing the resource path {}: it leaves the resource folder", relative.string());
  CORVI_TRY(base, resource_dir());
  return base / relative;
}

}  // namespace framework
