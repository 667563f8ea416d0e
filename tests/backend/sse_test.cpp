/*
 * Checks how a server-sent event stream is cut into blocks and how one block is read. split_blocks
 * cuts a whole text at once, while SseDecoder takes it in pieces: push returns the blocks
 * completed so far and finish gives up what is left. Both must yield the same blocks wherever the
 * pieces are cut. parse_block then takes the event and data fields out of one block.
 */
#include "backend/sse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using sse::parse_block;
using sse::split_blocks;
using sse::SseDecoder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> feed(SseDecoder& decoder, std::string_view bytes) {
  return decoder.push(bytes);
}

TEST(SseDecoder, CutsBlocksAtEveryKindOfEmptyLine) {
  // A block keeps the ending of its last line; the empty line that closes it is dropped.
  EXPECT_THAT(split_blocks("data: a\n\n"), ElementsAre("data: a\n"));
  EXPECT_THAT(split_blocks("data: {}\r\n\r\n"), ElementsAre("data: {}\r\n"));
  EXPECT_THAT(split_blocks("data: {}\r\r"), ElementsAre("data: {}\r"));
  // Empty lines at the start or in a row yield no empty blocks, and the last block comes out
  // without a closing empty line.
  EXPECT_THAT(split_blocks("\n\n\r\ndata: 1\n\n\n\n\ndata: 2\n"), ElementsAre("data: 1\n", "data: 2\n"));
  EXPECT_THAT(split_blocks("data: last"), ElementsAre("data: last"));
  // A remainder of nothing but blanks is not reported as a block.
  EXPECT_THAT(split_blocks("data: 1\n\n \t\n"), ElementsAre("data: 1\n"));
}

TEST(SseDecoder, WaitsForWhatMayStillComplete) {
  SseDecoder decoder;
  EXPECT_THAT(feed(decoder, "data: {\"a\""), IsEmpty());
  EXPECT_THAT(feed(decoder, ":1}\n"), IsEmpty());
  EXPECT_THAT(feed(decoder, "\n"), ElementsAre("data: {\"a\":1}\n"));
  // A final CR may be the first half of a CR LF.
  EXPECT_THAT(feed(decoder, "data: 2\r\r"), IsEmpty());
  // The next byte is no LF, so the held CR was a full line ending and closes the block; the d
  // starts the next one.
  EXPECT_THAT(feed(decoder, "d"), ElementsAre("data: 2\r"));
  EXPECT_THAT(decoder.finish(), ElementsAre("d"));
  EXPECT_THAT(decoder.finish(), IsEmpty());

  SseDecoder at_end;
  // Here the stream ends instead, and finish settles the held CR.
  EXPECT_THAT(feed(at_end, "data: 3\r\r"), IsEmpty());
  EXPECT_THAT(at_end.finish(), ElementsAre("data: 3\r"));
}

// The bound applies to a single block: `data: 0123456789ab` has 18 bytes against 16. After that
// the decoder returns nothing, even for blocks that would fit.
TEST(SseDecoder, ABlockPastItsBoundOverflowsAndStops) {
  SseDecoder decoder(16);
  // Completed blocks still come out of the push that overflows.
  EXPECT_THAT(feed(decoder, "data: 1\n\ndata: 0123456789ab"), ElementsAre("data: 1\n"));
  EXPECT_TRUE(decoder.overflowed());
  EXPECT_THAT(feed(decoder, "\n\ndata: 2\n\n"), IsEmpty());
  EXPECT_THAT(decoder.finish(), IsEmpty());

  SseDecoder within(16);
  // Exactly 16 bytes with the line ending, which is still allowed; the empty line that closes the
  // block does not count against it.
  EXPECT_THAT(feed(within, "data: 012345678\n"), IsEmpty());
  EXPECT_FALSE(within.overflowed());
  EXPECT_THAT(feed(within, "\n"), ElementsAre("data: 012345678\n"));
}

TEST(SseDecoder, GivesTheSameBlocksHoweverTheStreamIsCut) {
  // Every line ending, a comment, a multi-byte character and an invalid byte.
  const std::string stream =
      ": hi\r\nevent: a\r\ndata: {\"t\":\"\xC3\xA9\xE2\x82\xAC\"}\r\n\r\n"
      "data: 1\rdata: 2\r\rid: 9\ndata:\xFF\n\n\n"
      "event: b\ndata: {\"x\":[1,\n data: 2]}\n\ndata: tail";
  const std::vector<std::string> whole = split_blocks(stream);
  ASSERT_EQ(whole.size(), 5u);
  EXPECT_EQ(whole[0], ": hi\r\nevent: a\r\ndata: {\"t\":\"\xC3\xA9\xE2\x82\xAC\"}\r\n");
  // The invalid byte FF comes out as U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(whole[2], "id: 9\ndata:\xEF\xBF\xBD\n");
  // Tries each position for the first cut and every seventh from there for the second, including
  // an empty middle piece when the two are equal.
  for (std::size_t first = 0; first <= stream.size(); ++first) {
    for (std::size_t second = first; second <= stream.size(); second += 7) {
      SseDecoder decoder;
      std::vector<std::string> blocks = decoder.push(stream.substr(0, first));
      for (std::string& block : decoder.push(stream.substr(first, second - first)))
        blocks.push_back(std::move(block));
      for (std::string& block : decoder.push(stream.substr(second)))
        blocks.push_back(std::move(block));
      for (std::string& block : decoder.finish())
        blocks.push_back(std::move(block));
      ASSERT_EQ(blocks, whole) << "cut at " << first << " and " << second;
    }
  }
  // Single bytes also spread the three-byte character over three pushes, which the cuts above, at
  // least seven apart or equal, cannot do.
  SseDecoder byte_by_byte;
  std::vector<std::string> blocks;
  for (const char c : stream) {
    for (std::string& block : byte_by_byte.push(std::string_view(&c, 1)))
      blocks.push_back(std::move(block));
  }
  for (std::string& block : byte_by_byte.finish())
    blocks.push_back(std::move(block));
  EXPECT_EQ(blocks, whole);
}

TEST(SseBlock, ReadsEventAndDataFieldsOnly) {
  struct Case {
    std::string block;
    std::string data;
    std::optional<std::string> event;
  };
  // Data lines are joined with LF, and one without a colon adds an empty line. Leading blanks of a
  // value go, trailing ones stay. The last event that is not blank wins. Names must match exactly,
  // so `Data` and `data ` are ignored, as is a line that starts with a colon.
  const Case cases[] = {
      {"data: a\ndata:\ndata\ndata: b\n", "a\n\n\nb", std::nullopt},
      {"data:   \t padded  \n", "padded  ", std::nullopt},
      {"event: a\nevent:\nevent: b\n", "", "b"},
      {"event: a\nevent:   \n", "", "a"},
      {"id: 1\nretry: 5\nData: x\ndata : y\nevent\n: data: z\n", "", std::nullopt},
      {"data: 1\r\ndata: 2\rdata: 3", "1\n2\n3", std::nullopt},
  };
  for (const Case& c : cases) {
    const sse::SseBlock block = parse_block(c.block);
    EXPECT_EQ(block.data, c.data) << c.block;
    EXPECT_EQ(block.event, c.event) << c.block;
  }
}

}  // namespace
