#pragma once
// A private folder for one fuzz run's fixture files, removed when the run ends.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace temp_tree {

namespace fs = std::filesystem;

// A fresh folder under the temporary folder. scripts/fuzz points $TMPDIR at a
// scratch folder in memory and removes it afterwards: a run that stops at its
// time limit skips the exit handler below.
inline const fs::path& root() {
  static const fs::path made = [] {
    std::string pattern = (fs::temp_directory_path() / "corvi-fuzz-XXXXXX").string();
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
