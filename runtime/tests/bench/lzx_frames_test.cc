// LZX streams of many frames from the test encoder, decoded by the runtime's
// binding of libmspack's decoder: the image-load benchmark's input.

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "qel_test/lzx_encoder.h"
#include "system/xex/lzx.h"

namespace qel::test::lzx {
namespace {

// Uncompressed bytes in one LZX frame, the border no match may cross.
constexpr std::uint32_t kFrame = 32768;

// Literals and matches of 2 to 257 bytes in turn, matches reaching up to
// `max_offset` back (across frame boundaries) but never across one.
std::vector<Token> Mixed(std::uint32_t size, std::uint32_t max_offset) {
  std::vector<Token> tokens;
  std::uint32_t produced = 0;
  for (std::uint32_t i = 0; produced < size; ++i) {
    // Room until the nearer of the frame's end and the output's end. At 32760 of 70000 bytes it is
    // 8, so a longer match is cut to 8.
    const std::uint32_t left = std::min(kFrame - produced % kFrame, size - produced);
    // The first 16 bytes are literals to give matches some history, and a single remaining byte
    // needs a literal because the shortest match is 2.
    if (produced < 16 || left < 2 || i % 2 == 0) {
      tokens.push_back(Literal(static_cast<std::uint8_t>(i * 37 + (i >> 5))));
      ++produced;
      continue;
    }
    const std::uint32_t length = std::min(2 + (i * 13) % 256, left);
    // Ranges from 1 to the smaller of the history and max_offset, so a match never starts before
    // the output.
    const std::uint32_t offset = 1 + (i * 7919) % std::min(produced, max_offset);
    tokens.push_back(Match(offset, length));
    produced += length;
  }
  return tokens;
}

TEST(LzxVerbatimFrames, DecodeToWhatTheirTokensDescribe) {
  struct Case {
    const char* label;
    std::uint32_t size;
    std::uint32_t window_bits;
    // Stays below the window of 1 << window_bits bytes: 32000 under 32768, and 100000 under
    // 131072.
    std::uint32_t max_offset;
  } cases[] = {
      {"part of one frame", 5000, 15, 4000},
      {"exactly two frames", 2 * kFrame, 15, 32000},
      {"three and a half frames", 3 * kFrame + kFrame / 2, 15, 32000},
      {"larger window, matches beyond one frame", 5 * kFrame + 123, 17, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<Token> tokens = Mixed(c.size, c.max_offset);
    // Expanding the tokens directly gives the reference without passing through the encoder or the
    // decoder.
    const std::vector<std::uint8_t> expected = Expand(tokens);
    ASSERT_EQ(expected.size(), c.size);
    const std::vector<std::uint8_t> stream = EncodeVerbatimFrames(tokens, c.window_bits);
    // Prefilled so that bytes the decoder leaves unwritten do not pass for zeros.
    std::vector<std::uint8_t> out(c.size, 0xCD);
    ASSERT_EQ(runtime::lzx_decompress(stream.data(), stream.size(), out.data(), out.size(),
                                      1u << c.window_bits, nullptr, 0),
              0);
    EXPECT_EQ(out, expected);
  }
}

TEST(LzxVerbatimFrames, OneFrameEncodesAsTheSingleBlockForm) {
  const std::vector<Token> tokens = Mixed(3000, 2000);
  EXPECT_EQ(EncodeVerbatimFrames(tokens), EncodeVerbatim(tokens));
}

TEST(LzxVerbatimFrames, AMatchAcrossAFrameBoundaryIsRefused) {
  std::vector<Token> tokens = Literals(std::vector<std::uint8_t>(kFrame - 1, 0x41));
  // The match covers bytes 32767 and 32768, one on each side of the border. Its offset of 1 is
  // valid, so the crossing alone causes the refusal.
  tokens.push_back(Match(1, 2));
  EXPECT_THROW(EncodeVerbatimFrames(tokens), std::invalid_argument);
}

TEST(LzxExpand, RefusesAMatchBeforeTheStart) {
  const std::vector<Token> tokens = {Literal(1), Literal(2), Match(3, 2)};
  EXPECT_THROW(Expand(tokens), std::invalid_argument);
  // The match is longer than its offset, so it repeats bytes it has just produced: 1 2 becomes 1 2
  // 1 2 1 2 1.
  const std::vector<Token> valid = {Literal(1), Literal(2), Match(2, 5)};
  EXPECT_EQ(Expand(valid), (std::vector<std::uint8_t>{1, 2, 1, 2, 1, 2, 1}));
}

}  // namespace
}  // namespace qel::test::lzx
