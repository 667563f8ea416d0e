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

class SseDecoder {
 public:
  // Appends the bytes and returns the texts of the blocks they completed.
  std::vector<std::string> push(std::string_view bytes);
  // The complete blocks, then what remains as a last block unless it is
  // blank; the decoder is empty afterwards.
  std::vector<std::string> finish();

 private:
  std::vector<std::string> drain_blocks(bool finishing);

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
