#pragma once
// Opening files and making folders beneath a root folder held by descriptor.
// Checking a path and then opening it by name loses to a link swapped in
// between; here the kernel resolves every component beneath the root's
// descriptor (openat2 with RESOLVE_BENEATH), or, where that call is missing, a
// walk opens one component at a time without following links. Every confined
// file access goes through this module.

#include <fcntl.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "common/result.h"
#include "common/unique_fd.h"

namespace confined_open {

// What a link met on the way does.
enum class Links {
  Refuse,      // any link fails (ELOOP): for paths already made canonical
  StayInside,  // links are followed while they stay beneath the root
};

struct Request {
  int flags = O_RDONLY;  // open(2) flags; O_CLOEXEC and O_NOCTTY are always added
  mode_t mode = 0600;    // for O_CREAT
  Links links = Links::Refuse;
};

// The folder `root` as a descriptor to open beneath.
Result<UniqueFd> open_root(const std::filesystem::path& root);

// Opens `relative` (no leading "/") beneath `root_fd`. A path that would leave
// the root fails with "… escapes its root"; other failures carry the system's
// text.
Result<UniqueFd> open_beneath(int root_fd, const std::filesystem::path& relative,
                              const Request& request = {});

// The component walk open_beneath falls back to where openat2 is missing.
Result<UniqueFd> open_beneath_by_walk(int root_fd, const std::filesystem::path& relative,
                                      const Request& request = {});

// Makes each missing folder of `relative` beneath `root_fd`; links on the way
// are refused.
Status make_folders(int root_fd, const std::filesystem::path& relative, mode_t mode = 0755);

// `path` (absolute, or relative to `root`) as a relative path beneath `root`,
// compared lexically; fails when it does not lie strictly inside.
Result<std::filesystem::path> relative_inside(const std::filesystem::path& root,
                                              const std::filesystem::path& path);

// open_root and open_beneath in one, for `path` inside `root`.
Result<UniqueFd> open_inside(const std::filesystem::path& root, const std::filesystem::path& path,
                             const Request& request = {});

}  // namespace confined_open
