#pragma once
// Where the frames of a SQLite write-ahead log lie, for the cases that damage
// one: a 32-byte header, then frames of a 24-byte header and a page each.

#include <cstddef>
#include <string>
#include <string_view>

namespace test_support {

inline std::size_t wal_frame_size(std::string_view log) {
  const auto* size = reinterpret_cast<const unsigned char*>(log.data() + 8);
  return 24 + ((std::size_t{size[0]} << 24) | (std::size_t{size[1]} << 16) | (std::size_t{size[2]} << 8) |
               size[3]);
}

inline std::size_t wal_frames(std::string_view log) {
  return (log.size() - 32) / wal_frame_size(log);
}

// The offset of frame `index`, counted from 0.
inline std::size_t wal_frame_at(std::string_view log, std::size_t index) {
  return 32 + index * wal_frame_size(log);
}

// Flips a bit in the page of the middle frame.
inline void damage_middle_frame(std::string& log) {
  const std::size_t at = wal_frame_at(log, wal_frames(log) / 2) + 24 + 100;
  log[at] = static_cast<char>(log[at] ^ 0x40);
}

}  // namespace test_support
