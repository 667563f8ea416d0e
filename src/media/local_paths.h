#pragma once
// Path checks shared by the local media readers: links met on the way up,
// component-wise comparison as spelt, and extensions.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "common/result.h"

namespace local_paths {

// Why the walk stopped: a symbolic link, or a component that could not be
// examined (the system's text).
struct WalkRefusal {
  bool linked = false;
  std::string cause;
};

// Examines every component from `path` up to and including `top` (up to the
// file-system root when `top` is empty) without following links.
std::expected<void, WalkRefusal> no_links_up_to(const std::filesystem::path& path,
                                                const std::filesystem::path& top = {});

// True when a component is "." or "..".
bool has_dot_component(const std::filesystem::path& path);

// Compared by components as spelt: doubled and trailing separators make no
// difference, nothing is resolved.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);
// True when `path` begins with every component of `prefix` (equality included).
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix);

// The final extension without its dot, ASCII lower-cased; empty when none.
std::string lower_extension(const std::filesystem::path& path);

// At most `count` bytes from the descriptor's current position.
Result<std::string> read_up_to(int fd, std::size_t count);

}  // namespace local_paths
