#pragma once

// LZX streams made by hand for tests of the decoder binding and of
// LZX-compressed images and delta patches: uncompressed blocks, and verbatim
// blocks of literals and matches with simple complete Huffman codes (no
// compression goal). Matches may reach before the stream's start, into
// reference data preloaded at the end of the decoder's window.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qel::test::lzx {

struct Token {
  bool is_match = false;
  std::uint8_t literal = 0;
  std::uint32_t offset = 0;  // match: distance back from the current position, >= 1
  std::uint32_t length = 0;  // match: 2 to 257 bytes
};

inline Token Literal(std::uint8_t byte) { return Token{false, byte, 0, 0}; }
inline Token Match(std::uint32_t offset, std::uint32_t length) {
  return Token{true, 0, offset, length};
}
// One literal token per byte.
std::vector<Token> Literals(std::span<const std::uint8_t> bytes);

// The bytes the tokens describe, when no match reaches before their start
// (std::invalid_argument otherwise).
std::vector<std::uint8_t> Expand(std::span<const Token> tokens);

// `data` as a stream of uncompressed blocks of at most `max_block` bytes.
std::vector<std::uint8_t> EncodeUncompressed(std::span<const std::uint8_t> data,
                                             std::size_t max_block = 32768);

// The tokens as one verbatim block for a window of 2^window_bits bytes (15 to
// 21). The output they describe must fit one 32 KiB frame.
std::vector<std::uint8_t> EncodeVerbatim(std::span<const Token> tokens,
                                         std::uint32_t window_bits = 15);

// The tokens as a stream of any length: one verbatim block per 32 KiB frame
// of output, each block's trees written against the previous block's. No
// match may cross a frame boundary (std::invalid_argument otherwise), as the
// decoder ends every frame exactly.
std::vector<std::uint8_t> EncodeVerbatimFrames(std::span<const Token> tokens,
                                               std::uint32_t window_bits = 15);

}  // namespace qel::test::lzx
