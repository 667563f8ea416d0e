#pragma once
// A private folder for one fuzz run's fixture files, removed when the run ends.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace temp_tree {

namespace fs = std::filesystem;

// A fresh folder under /dev/shm when there is one, so the targets' fsyncs cost
// nothing, else under the system's temporary folder (its canonical path).
inline const fs::path& root() {
  static const fs::path made = [] {
    std::error_code error;
    const fs::path parent =
        fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (parent / "corvi-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(root(), ignored);
    });
    return fs::canonical(pattern);
  }();
  return made;
}

// Writes `text` to `relative` below the root, making its folders.
inline void write(const fs::path& relative, std::string_view text) {
  const fs::path path = root() / relative;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline void link(const fs::path& relative, const fs::path& target) {
  fs::create_directories((root() / relative).parent_path());
  fs::create_symlink(target, root() / relative);
}

}  // namespace temp_tree
