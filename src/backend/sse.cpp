#include "sse.h"

#include <cstring>

#include "common/text.h"

namespace sse {
namespace {

// The first CR or LF at or after `from`, or `size` when there is none.
std::size_t line_end(const std::string& buffer, std::size_t from) {
  const char* begin = buffer.data() + from;
  const std::size_t left = buffer.size() - from;
  const void* lf = std::memchr(begin, '\n', left);
  const std::size_t lf_at = lf != nullptr ? static_cast<const char*>(lf) - begin : left;
  const void* cr = std::memchr(begin, '\r', lf_at);
  return from + (cr != nullptr ? static_cast<const char*>(cr) - begin : lf_at);
}

}  // namespace

std::vector<std::string> SseDecoder::push(std::string_view bytes) {
  buffer_.append(bytes);
  return drain_blocks(false);
}

std::vector<std::string> SseDecoder::finish() {
  std::vector<std::string> blocks = drain_blocks(true);
  if (!text::trim(buffer_).empty()) blocks.push_back(decode_utf8(buffer_));
  buffer_.clear();
  line_start_ = scanned_ = 0;
  return blocks;
}

std::vector<std::string> SseDecoder::drain_blocks(bool finishing) {
  std::vector<std::string> blocks;
  std::size_t block_start = 0;
  while (true) {
    const std::size_t end = line_end(buffer_, scanned_);
    if (end == buffer_.size()) {
      scanned_ = end;  // no terminator yet: wait for more bytes
      break;
    }
    std::size_t terminator = 1;
    if (buffer_[end] == '\r') {
      if (end + 1 == buffer_.size() && !finishing) {
        scanned_ = end;  // the next byte may be the LF of a CR LF
        break;
      }
      if (end + 1 < buffer_.size() && buffer_[end + 1] == '\n') terminator = 2;
    }
    const std::size_t next = end + terminator;
    if (end == line_start_) {
      // An empty line ends the block; one right at a block start yields nothing.
      if (line_start_ > block_start)
        blocks.push_back(decode_utf8(std::string_view(buffer_).substr(block_start, line_start_ - block_start)));
      block_start = next;
    }
    line_start_ = scanned_ = next;
  }
  if (block_start > 0) {
    buffer_.erase(0, block_start);
    line_start_ -= block_start;
    scanned_ -= block_start;
  }
  return blocks;
}

std::vector<std::string> split_blocks(std::string_view bytes) {
  SseDecoder decoder;
  std::vector<std::string> blocks = decoder.push(bytes);
  for (std::string& block : decoder.finish())
    blocks.push_back(std::move(block));
  return blocks;
}

std::string decode_utf8(std::string_view bytes) {
  return text::is_valid_utf8(bytes) ? std::string(bytes) : text::decode_lossy(bytes);
}

SseBlock parse_block(std::string_view block) {
  SseBlock out;
  bool has_data = false;
  const auto add_data = [&](std::string_view piece) {
    if (has_data) out.data.push_back('\n');
    out.data.append(piece);
    has_data = true;
  };
  while (!block.empty()) {
    const std::size_t end = block.find_first_of("\r\n");
    const std::string_view line = block.substr(0, end);
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
    if (line.empty() || line.front() == ':') continue;
    if (line.starts_with("event:")) {
      const std::string_view name = text::trim(line.substr(6));
      if (!name.empty()) out.event = std::string(name);
    } else if (line.starts_with("data:")) {
      std::string_view value = line.substr(5);
      // Leading white space only: a trailing blank belongs to the value.
      const std::string_view trimmed = text::trim(value);
      value.remove_prefix(trimmed.empty() ? value.size() : trimmed.data() - value.data());
      add_data(value);
    } else if (line == "data") {
      add_data({});
    }
  }
  return out;
}

}  // namespace sse
