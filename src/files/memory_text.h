#pragma once
// What the memory modules share about note texts and memory files; not part
// of the store's public header.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/text.h"
#include "common/url_encoding.h"

namespace memory_text {

inline constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;
inline constexpr std::string_view kTooLarge = "Memory file exceeds 1 MiB";

inline bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// True when the text holds a control character, or U+2028 / U+2029 where
// `separators` asks for them too.
inline bool has_control(std::string_view utf8, bool separators) {
  for (const char32_t c : url_encoding::code_points(utf8))
    if (is_control(c) || (separators && (c == 0x2028 || c == 0x2029))) return true;
  return false;
}

// The conflict copies of a synced object: <memory root>/conflicts/<SHA-256 of
// its sync name>.
std::filesystem::path conflict_folder(const std::filesystem::path& memory_root, std::string_view sync_name);
// Removes that folder with its content; a missing one is no failure. Another
// kind of entry there is removed too, or refused when `folder_only`.
Status remove_conflict_folder(const std::filesystem::path& memory_root, std::string_view sync_name,
                              bool folder_only);

// The failure of a memory or notes file that is not UTF-8 text: the file is
// kept aside (see damaged_file) and reads as missing from then on.
std::string set_aside_not_text(const std::filesystem::path& file);

}  // namespace memory_text
