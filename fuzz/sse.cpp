// Server-sent events: however the stream is cut into chunks, the decoder
// yields the blocks of the whole body; every block is non-blank UTF-8 and its
// fields read back as single lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/sse.h"
#include "common/text.h"
#include "support/fuzz_check.h"

namespace {

bool valid_utf8(std::string_view text) {
  return text::decode_lossy(text) == text;
}

void check_block(const std::string& block) {
  FUZZ_CHECK(valid_utf8(block), "block {:?} is not UTF-8", block);
  FUZZ_CHECK(!block.empty(), "an empty block is yielded");
  const sse::SseBlock fields = sse::parse_block(block);
  FUZZ_CHECK(fields.data.find('\r') == std::string::npos, "data {:?} keeps a line end", fields.data);
  FUZZ_CHECK(fields.data.size() <= block.size(), "data {:?} outgrows block {:?}", fields.data, block);
  if (fields.event) {
    const std::string& event = *fields.event;
    FUZZ_CHECK(!event.empty() && event.find_first_of("\r\n") == std::string::npos &&
                   text::trim(event) == event && block.find(event) != std::string::npos,
               "event {:?} is not a trimmed line of block {:?}", event, block);
  }
}

}  // namespace

// The first byte picks the chunk length; the rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0] % 16 + 1;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::vector<std::string> whole = sse::split_blocks(body);
  sse::SseDecoder decoder;
  std::vector<std::string> streamed;
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    for (std::string& block : decoder.push(body.substr(at, chunk)))
      streamed.push_back(std::move(block));
  }
  for (std::string& block : decoder.finish())
    streamed.push_back(std::move(block));
  FUZZ_CHECK(streamed == whole, "cut every {} bytes, {:?} gives {} blocks, whole {}", chunk, body,
             streamed.size(), whole.size());
  FUZZ_CHECK(decoder.finish().empty(), "the decoder is not empty after finishing");

  // A small bound gives the same blocks until it overflows, and nothing after.
  sse::SseDecoder bounded(64);
  std::vector<std::string> kept;
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    for (std::string& block : bounded.push(body.substr(at, chunk)))
      kept.push_back(std::move(block));
  }
  for (std::string& block : bounded.finish())
    kept.push_back(std::move(block));
  const bool prefix = kept.size() <= whole.size() && std::equal(kept.begin(), kept.end(), whole.begin());
  FUZZ_CHECK(prefix && (bounded.overflowed() || kept.size() == whole.size()),
             "a bounded decoder gives {} blocks of {} (overflowed: {})", kept.size(), whole.size(),
             bounded.overflowed());
  for (const std::string& block : whole)
    check_block(block);
  return 0;
}
