#pragma once
// Server-sent events: an incremental decoder that cuts received bytes into
// blocks at empty lines, and the reading of one block's fields. Bytes become
// text only per complete block, so a character split across two chunks is
// never decoded in halves.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sse {

// The most bytes a block in progress may hold before the stream counts as
// too large: a line or block that never ends cannot take the memory.
inline constexpr std::size_t kMaxPendingBytes = std::size_t{16} << 20;

class SseDecoder {
 public:
  explicit SseDecoder(std::size_t max_pending = kMaxPendingBytes) : max_pending_(max_pending) {}

  // Appends the bytes and returns the texts of the blocks they completed.
  // Once the block in progress passes the bound it is dropped, overflowed()
  // turns true and every later push is ignored.
  std::vector<std::string> push(std::string_view bytes);
  bool overflowed() const { return overflowed_; }
  // The complete blocks, then what remains as a last block unless it is
  // blank; the decoder is empty afterwards.
  std::vector<std::string> finish();

 private:
  std::vector<std::string> drain_blocks(bool finishing);

  std::size_t max_pending_;
  bool overflowed_ = false;
  std::string buffer_;  // from the start of the block in progress
  // Where the line in progress starts, and how far it was searched for its
  // end, so every byte is scanned once however the stream is cut.
  std::size_t line_start_ = 0;
  std::size_t scanned_ = 0;
};

struct SseBlock {
  std::string data;  // the data lines joined with "\n"
  std::optional<std::string> event;
};

// The blocks of a complete body.
std::vector<std::string> split_blocks(std::string_view bytes);
// Bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string decode_utf8(std::string_view bytes);
// The "event:" and "data:" fields of one block; every other line is ignored.
SseBlock parse_block(std::string_view block);

}  // namespace sse
