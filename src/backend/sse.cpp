#include "sse.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "common/text.h"

namespace sse {
namespace {

// Finds line ends in one text. A CR is rare in practice, so its search runs
// ahead in windows and is remembered: a short line costs one memchr, and no
// byte is searched twice.
class LineEnds {
 public:
  explicit LineEnds(std::string_view text) : text_(text) {}

  // The first CR or LF at or after `from`, or the text's size.
  std::size_t find(std::size_t from) {
    const char* base = text_.data();
    const std::size_t size = text_.size();
    const void* lf = std::memchr(base + from, '\n', size - from);
    const std::size_t lf_at =
        lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - base) : size;
    if (found_ && cr_ >= from) return std::min(lf_at, cr_);
    found_ = false;
    for (std::size_t start = std::max(from, clear_); start < lf_at;) {
      const std::size_t length = std::min(kWindow, size - start);
      if (const void* cr = std::memchr(base + start, '\r', length)) {
        cr_ = static_cast<std::size_t>(static_cast<const char*>(cr) - base);
        found_ = true;
        return std::min(lf_at, cr_);
      }
      clear_ = start += length;
    }
    return lf_at;
  }

 private:
  static constexpr std::size_t kWindow = 4096;
  std::string_view text_;
  bool found_ = false;
  std::size_t cr_ = 0;     // a CR found ahead, while found_
  std::size_t clear_ = 0;  // searched up to here without a CR
};

bool ascii_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The text after its leading Unicode white space.
std::string_view without_leading_white_space(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && ascii_blank(text[at]))
    ++at;
  text.remove_prefix(at);
  if (text.empty() || static_cast<unsigned char>(text.front()) < 0x80) return text;
  const std::string_view trimmed = text::trim(text);  // rare: a non-ASCII character leads
  return trimmed.empty() ? std::string_view()
                         : text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF); ASCII runs go eight bytes at a time.
bool valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t at = 0;
  const auto continuation = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  while (at < n) {
    if (at + 8 <= n) {
      std::uint64_t word = 0;
      std::memcpy(&word, p + at, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        at += 8;
        continue;
      }
    }
    const unsigned char lead = p[at];
    if (lead < 0x80) {
      ++at;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      if (!continuation(at + 1)) return false;
      at += 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      if (!continuation(at + 1) || !continuation(at + 2)) return false;
      if ((lead == 0xE0 && p[at + 1] < 0xA0) || (lead == 0xED && p[at + 1] >= 0xA0)) return false;
      at += 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      if (!continuation(at + 1) || !continuation(at + 2) || !continuation(at + 3)) return false;
      if ((lead == 0xF0 && p[at + 1] < 0x90) || (lead == 0xF4 && p[at + 1] >= 0x90)) return false;
      at += 4;
    } else {
      return false;
    }
  }
  return true;
}

// The text without Unicode white space at either end; ICU is asked only when
// an end is not ASCII.
std::string_view trim_white(std::string_view text) {
  while (!text.empty() && ascii_blank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && ascii_blank(text.back()))
    text.remove_suffix(1);
  const bool ascii_ends = text.empty() || (static_cast<unsigned char>(text.front()) < 0x80 &&
                                           static_cast<unsigned char>(text.back()) < 0x80);
  return ascii_ends ? text : text::trim(text);
}

}  // namespace

std::vector<std::string> SseDecoder::push(std::string_view bytes) {
  std::vector<std::string> blocks;
  // The room for the whole bound is taken once: pages count only as bytes
  // reach them, and the buffer never moves, so a block that never ends costs
  // the bound and no copy beside it. Bytes go in pieces that pass the bound by
  // one byte at most, so the room is never outgrown.
  if (!overflowed_ && buffer_.capacity() <= max_pending_) buffer_.reserve(max_pending_ + 1);
  while (!overflowed_ && !bytes.empty()) {
    const std::string_view piece = bytes.substr(0, max_pending_ + 1 - buffer_.size());
    bytes.remove_prefix(piece.size());
    buffer_.append(piece);
    std::ranges::move(drain_blocks(false), std::back_inserter(blocks));
    if (buffer_.size() > max_pending_) {
      overflowed_ = true;
      std::string().swap(buffer_);
      line_start_ = scanned_ = 0;
    }
  }
  return blocks;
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
  LineEnds line_ends(buffer_);
  while (true) {
    const std::size_t end = line_ends.find(scanned_);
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
        blocks.push_back(
            decode_utf8(std::string_view(buffer_).substr(block_start, line_start_ - block_start)));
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
  return valid_utf8(bytes) ? std::string(bytes) : text::decode_lossy(bytes);
}

SseBlock parse_block(std::string_view block) {
  SseBlock out;
  bool has_data = false;
  const auto add_data = [&](std::string_view piece) {
    if (has_data) out.data.push_back('\n');
    out.data.append(piece);
    has_data = true;
  };
  std::size_t at = 0;
  LineEnds line_ends(block);
  while (at < block.size()) {
    const std::size_t end = line_ends.find(at);
    const std::string_view line = block.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line.front() == ':') continue;
    if (line.starts_with("event:")) {
      const std::string_view name = trim_white(line.substr(6));
      if (!name.empty()) out.event = std::string(name);
    } else if (line.starts_with("data:")) {
      // Leading white space only: a trailing blank belongs to the value.
      add_data(without_leading_white_space(line.substr(5)));
    } else if (line == "data") {
      add_data({});
    }
  }
  return out;
}

}  // namespace sse
