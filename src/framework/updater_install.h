#pragma once
// Installing a verified update package: the tar.gz of the installation folder
// is extracted with bounds into a staging folder beside the installation, and
// the two folders are exchanged in one rename.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "common/result.h"

namespace updater_install {

struct Bounds {
  std::size_t max_entries = 100'000;
  std::uint64_t max_bytes = std::uint64_t{4} << 30;  // all files together, extracted
};

// Extracts `package` into the new folder `staging`. Regular files, folders and
// relative links that stay inside are taken; absolute paths, "..", hard links,
// devices, paths through a link and anything past the bounds are refused.
Status extract(const std::filesystem::path& package, const std::filesystem::path& staging,
               const Bounds& bounds);

// Exchanges `staging` and `install_dir` atomically: afterwards the new files
// are at `install_dir` and the previous installation at `staging`.
Status exchange(const std::filesystem::path& staging, const std::filesystem::path& install_dir);

}  // namespace updater_install
