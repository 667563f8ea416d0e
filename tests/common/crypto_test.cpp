/*
 * Checks SHA-256 against known digests, and random text and bytes by their length, alphabet and
 * spread, since their content cannot be predicted.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

TEST(Crypto, Sha256KnownDigests) {
  EXPECT_EQ(crypto::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  crypto::Sha256 pieces;
  // The pieces join to "abc", so hashing in steps must give the digest of the whole.
  pieces.update("a");
  pieces.update("bc");
  EXPECT_EQ(pieces.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, RandomAlphanumericUsesOnlyTheAlphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const Result<std::string> drawn = crypto::random_alphanumeric(6);
    ASSERT_TRUE(drawn) << drawn.error();
    const std::string& draw = *drawn;
    ASSERT_EQ(draw.size(), 6u);
    for (char c : draw)
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << draw;
    seen.insert(draw);
  }
  // Six random characters hardly ever repeat within 50 draws; the slack of a few still catches a
  // generator that returns the same text again.
  EXPECT_GT(seen.size(), 45u);
}

TEST(Crypto, RandomBytesFillsTheWholeCount) {
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{70000}}) {
    const auto bytes = crypto::random_bytes(count);
    ASSERT_TRUE(bytes) << bytes.error();
    ASSERT_EQ(bytes->size(), count);
    // A short-filled buffer would keep its trailing zeros.
    if (count > 1000) {
      // Random bytes hold about 1000 / 256, or 4, zeros here, so 30 is a wide margin.
      EXPECT_LT(std::count(bytes->end() - 1000, bytes->end(), 0), 30);
    }
  }
}

}  // namespace
