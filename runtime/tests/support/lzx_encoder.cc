/*
 * Encodes small LZX streams for decoder tests, from raw bytes as uncompressed blocks or from
 * caller-chosen tokens as verbatim blocks. The verbatim path turns tokens into main, length and
 * offset parts, builds prefix codes from the symbols that occur, writes the code lengths as
 * differences from the previous block's, and then writes the symbols. It does no match searching:
 * tokens are encoded as given, and Expand yields the bytes they stand for. All bits pass through
 * BitWriter, which must be aligned before its bytes are taken.
 */
#include "qel_test/lzx_encoder.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace qel::test::lzx {

namespace {

constexpr std::uint32_t kNumChars = 256;
constexpr std::uint32_t kNumSecondaryLengths = 249;
constexpr std::uint32_t kPretreeSymbols = 20;
constexpr std::uint32_t kMinMatch = 2;
constexpr std::uint32_t kPrimaryLengths = 7;
constexpr std::uint32_t kFrameSize = 32768;

// Bits go out most significant first, packed into 16-bit little-endian words,
// as the decoder reads them.
class BitWriter {
 public:
  void Put(std::uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      word_ = static_cast<std::uint16_t>((word_ << 1) | ((value >> i) & 1));
      if (++count_ == 16) {
        Flush();
      }
    }
  }
  // To the next word boundary; an aligned position gains one whole zero word,
  // as the decoder skips 1 to 16 bits before an uncompressed block.
  void AlignForUncompressed() {
    if (count_ == 0) {
      Put(0, 16);
    } else {
      Put(0, 16 - count_);
    }
  }
  void AlignWord() {
    if (count_ != 0) {
      Put(0, 16 - count_);
    }
  }
  // Bypasses the bit buffer, so pending bits would end up after this byte instead of before it.
  void Byte(std::uint8_t byte) { bytes_.push_back(byte); }  // only when aligned
  void Le32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      Byte(static_cast<std::uint8_t>(value >> (8 * i)));
    }
  }
  // Returns completed words only; up to 15 pending bits are lost unless AlignWord ran first.
  std::vector<std::uint8_t> Take() { return std::move(bytes_); }

 private:
  void Flush() {
    // Low byte first: the bits 1 followed by fifteen zeros form 0x8000 and go out as 00 80.
    bytes_.push_back(static_cast<std::uint8_t>(word_ & 0xFF));
    bytes_.push_back(static_cast<std::uint8_t>(word_ >> 8));
    word_ = 0;
    count_ = 0;
  }

  std::vector<std::uint8_t> bytes_;
  std::uint16_t word_ = 0;
  int count_ = 0;
};

// A complete prefix code over the used symbols, lengths as even as possible.
std::vector<std::uint8_t> BalancedLengths(std::vector<bool> used) {
  std::vector<std::uint32_t> symbols;
  for (std::uint32_t i = 0; i < used.size(); ++i) {
    if (used[i]) {
      symbols.push_back(i);
    }
  }
  // A complete code needs two symbols; add a spare one.
  for (std::uint32_t i = 0; symbols.size() < 2 && i < used.size(); ++i) {
    if (!used[i]) {
      used[i] = true;
      symbols.push_back(i);
      std::sort(symbols.begin(), symbols.end());
    }
  }
  std::vector<std::uint8_t> lengths(used.size(), 0);
  std::uint32_t k = 0;
  while ((std::size_t{1} << k) < symbols.size()) {
    ++k;
  }
  // The number of codes one bit shorter, chosen so that the code space is filled exactly. Five
  // symbols give k = 3 and 3 short codes: three of 2 bits and two of 3 bits, and 3/4 + 2/8 = 1.
  std::size_t short_count = (std::size_t{1} << k) - symbols.size();
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    lengths[symbols[i]] = static_cast<std::uint8_t>(i < short_count ? k - 1 : k);
  }
  return lengths;
}

// Canonical codes: by length, then by symbol.
std::vector<std::uint32_t> CanonicalCodes(const std::vector<std::uint8_t>& lengths) {
  std::vector<std::uint32_t> codes(lengths.size(), 0);
  std::uint32_t code = 0;
  for (std::uint32_t length = 1; length <= 16; ++length) {
    for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
      if (lengths[symbol] == length) {
        codes[symbol] = code++;
      }
    }
    // Moving to the next length appends a zero bit. Lengths 2, 2, 2, 3, 3 give 00, 01, 10, 110,
    // 111.
    code <<= 1;
  }
  return codes;
}

struct Code {
  std::vector<std::uint8_t> lengths;
  std::vector<std::uint32_t> codes;
  void Put(BitWriter& out, std::uint32_t symbol) const {
    // Zero means the symbol was not marked as used when the code was built; writing it would emit
    // no bits and silently corrupt the stream.
    if (lengths.at(symbol) == 0) {
      throw std::logic_error("LZX test encoder: symbol without a code");
    }
    out.Put(codes[symbol], lengths[symbol]);
  }
};

Code MakeCode(const std::vector<bool>& used) {
  Code code;
  code.lengths = BalancedLengths(used);
  code.codes = CanonicalCodes(code.lengths);
  return code;
}

// The lengths of [first, last) through a pretree, each as its difference
// from the same symbol's length in the previous block (all zero before the
// first block): the decoder takes (previous - code) mod 17.
void WriteLengths(BitWriter& out, const std::vector<std::uint8_t>& lengths,
                  const std::vector<std::uint8_t>& previous, std::size_t first, std::size_t last) {
  // Adding 17 keeps the unsigned subtraction from wrapping. A length going from 0 to 3 is sent as
  // 14, and the decoder gets (0 - 14) mod 17 = 3.
  auto delta = [&](std::size_t i) { return (previous[i] + 17u - lengths[i]) % 17u; };
  // Differences run from 0 to 16, so symbols 17 to 19 stay unused and get length 0; all 20 lengths
  // are written regardless.
  std::vector<bool> used(kPretreeSymbols, false);
  for (std::size_t i = first; i < last; ++i) {
    used[delta(i)] = true;
  }
  Code pretree = MakeCode(used);
  for (std::uint32_t i = 0; i < kPretreeSymbols; ++i) {
    out.Put(pretree.lengths[i], 4);
  }
  for (std::size_t i = first; i < last; ++i) {
    pretree.Put(out, delta(i));
  }
}

struct PositionSlots {
  std::vector<std::uint32_t> base;
  std::vector<std::uint32_t> extra;
};

PositionSlots MakeSlots(std::uint32_t count) {
  PositionSlots slots;
  std::uint32_t base = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Each slot covers 2^extra values and begins where the one before ends: slots 4 to 7 start at
    // 4, 6, 8 and 12, with 1, 1, 2 and 2 extra bits. The cap of 17 is reached at slot 36.
    std::uint32_t extra = i < 4 ? 0 : std::min<std::uint32_t>(i / 2 - 1, 17);
    slots.base.push_back(base);
    slots.extra.push_back(extra);
    base += 1u << extra;
  }
  return slots;
}

std::uint32_t SlotCount(std::uint32_t window_bits) {
  // Indexed by window bits minus 15, so 15 gives 30 slots and 21 gives 50.
  static constexpr std::array<std::uint32_t, 7> kSlots = {30, 32, 34, 36, 38, 42, 50};
  if (window_bits < 15 || window_bits > 21) {
    throw std::invalid_argument("LZX test encoder: window bits outside 15..21");
  }
  return kSlots[window_bits - 15];
}

// The code lengths one verbatim block leaves for the next.
struct BlockLengths {
  std::vector<std::uint8_t> main;
  std::vector<std::uint8_t> length;
};

// One verbatim block of `tokens` (header, trees against `previous`, symbols),
// without the stream header and the closing alignment; returns the block's
// code lengths. The output the tokens describe must be 1 to 32768 bytes.
BlockLengths WriteVerbatimBlock(BitWriter& out, std::span<const Token> tokens,
                                std::uint32_t window_bits, const BlockLengths& previous) {
  const PositionSlots slots = MakeSlots(SlotCount(window_bits));
  const std::uint32_t main_symbols = kNumChars + SlotCount(window_bits) * 8;

  struct Symbol {
    std::uint32_t main;
    int length_footer;  // -1 without one
    std::uint32_t slot;
    std::uint32_t verbatim;
  };
  std::vector<Symbol> symbols;
  std::uint32_t output = 0;
  for (const Token& token : tokens) {
    if (!token.is_match) {
      symbols.push_back({token.literal, -1, 0, 0});
      ++output;
      continue;
    }
    // 257 is the longest match the footer can hold: 257 - 2 - 7 = 248, the last of the 249 length
    // symbols.
    if (token.offset == 0 || token.length < kMinMatch || token.length > 257) {
      throw std::invalid_argument("LZX test encoder: match out of range");
    }
    // Values 0 to 2 mean a repeated recent offset, which this encoder never uses, so a real offset
    // of 1 becomes 3 and the slot search can start there.
    const std::uint32_t formatted = token.offset + 2;
    std::uint32_t slot = 3;
    while (slot + 1 < slots.base.size() && slots.base[slot + 1] <= formatted) {
      ++slot;
    }
    const std::uint32_t length_header = std::min(token.length - kMinMatch, kPrimaryLengths);
    // For offset 5 and length 12, formatted is 7, which falls in slot 5 (base 6) with verbatim
    // value 1. The length header is 7, so the main symbol is 256 + 5 * 8 + 7 = 303 and the footer
    // is 12 - 2 - 7 = 3.
    Symbol symbol{kNumChars + slot * 8 + length_header, -1, slot, formatted - slots.base[slot]};
    if (length_header == kPrimaryLengths) {
      symbol.length_footer = static_cast<int>(token.length - kMinMatch - kPrimaryLengths);
    }
    symbols.push_back(symbol);
    output += token.length;
  }
  if (output > kFrameSize) {
    throw std::invalid_argument("LZX test encoder: verbatim output beyond one frame");
  }

  std::vector<bool> main_used(main_symbols, false);
  std::vector<bool> length_used(kNumSecondaryLengths, false);
  bool any_footer = false;
  for (const Symbol& symbol : symbols) {
    main_used[symbol.main] = true;
    if (symbol.length_footer >= 0) {
      length_used[symbol.length_footer] = true;
      any_footer = true;
    }
  }
  Code main = MakeCode(main_used);
  Code length;
  if (any_footer) {
    length = MakeCode(length_used);
  } else {
    length.lengths.assign(kNumSecondaryLengths, 0);  // an empty length tree is allowed
  }

  out.Put(1, 3);  // verbatim
  // The block size takes 24 bits, upper 16 first; a full frame of 32768 goes out as 0x80 and then
  // 0x00.
  out.Put(output >> 8, 16);
  out.Put(output & 0xFF, 8);
  // The literal and match parts of the main tree each get a pretree of their own, and the decoder
  // reads them in this order, with the length tree last.
  WriteLengths(out, main.lengths, previous.main, 0, kNumChars);
  WriteLengths(out, main.lengths, previous.main, kNumChars, main_symbols);
  WriteLengths(out, length.lengths, previous.length, 0, kNumSecondaryLengths);
  for (const Symbol& symbol : symbols) {
    main.Put(out, symbol.main);
    if (symbol.main < kNumChars) {
      continue;
    }
    if (symbol.length_footer >= 0) {
      length.Put(out, static_cast<std::uint32_t>(symbol.length_footer));
    }
    // Slot 3 has no extra bits, so nothing is written for it.
    out.Put(symbol.verbatim, static_cast<int>(slots.extra[symbol.slot]));
  }
  return {std::move(main.lengths), std::move(length.lengths)};
}

BlockLengths FirstBlockLengths(std::uint32_t window_bits) {
  return {std::vector<std::uint8_t>(kNumChars + SlotCount(window_bits) * 8, 0),
          std::vector<std::uint8_t>(kNumSecondaryLengths, 0)};
}

std::uint32_t OutputLength(const Token& token) { return token.is_match ? token.length : 1; }

}  // namespace

std::vector<Token> Literals(std::span<const std::uint8_t> bytes) {
  std::vector<Token> tokens;
  for (std::uint8_t byte : bytes) {
    tokens.push_back(Literal(byte));
  }
  return tokens;
}

// Writes data as blocks of at most max_block bytes, which must be above zero or the loop would not
// advance. Empty data still produces one block of size 0.
std::vector<std::uint8_t> EncodeUncompressed(std::span<const std::uint8_t> data,
                                             std::size_t max_block) {
  BitWriter out;
  out.Put(0, 1);  // no Intel E8 translation
  std::size_t position = 0;
  do {
    std::size_t size = std::min(max_block, data.size() - position);
    out.Put(3, 3);
    out.Put(static_cast<std::uint32_t>(size >> 8), 16);
    out.Put(static_cast<std::uint32_t>(size & 0xFF), 8);
    out.AlignForUncompressed();
    for (int i = 0; i < 3; ++i) {
      out.Le32(1);  // R0, R1, R2
    }
    for (std::size_t i = 0; i < size; ++i) {
      out.Byte(data[position + i]);
    }
    // The pad byte keeps the output on a word boundary, where the next block's header bits begin.
    // It is not counted in the block size.
    if (size & 1) {
      out.Byte(0);
    }
    position += size;
  } while (position < data.size());
  return out.Take();
}

std::vector<std::uint8_t> Expand(std::span<const Token> tokens) {
  std::vector<std::uint8_t> bytes;
  for (const Token& token : tokens) {
    if (!token.is_match) {
      bytes.push_back(token.literal);
      continue;
    }
    if (token.offset == 0 || token.offset > bytes.size()) {
      throw std::invalid_argument("LZX test encoder: match before the start of the output");
    }
    // Copying byte by byte lets a match read what it has just written: offset 1 with length 5
    // repeats the last byte five times.
    for (std::uint32_t i = 0; i < token.length; ++i) {
      bytes.push_back(bytes[bytes.size() - token.offset]);
    }
  }
  return bytes;
}

// Puts all the tokens into a single block, so their output must fit in one frame;
// EncodeVerbatimFrames handles longer input.
std::vector<std::uint8_t> EncodeVerbatim(std::span<const Token> tokens, std::uint32_t window_bits) {
  BitWriter out;
  out.Put(0, 1);  // no Intel E8 translation
  WriteVerbatimBlock(out, tokens, window_bits, FirstBlockLengths(window_bits));
  out.AlignWord();
  return out.Take();
}

std::vector<std::uint8_t> EncodeVerbatimFrames(std::span<const Token> tokens,
                                               std::uint32_t window_bits) {
  BitWriter out;
  out.Put(0, 1);  // no Intel E8 translation
  BlockLengths previous = FirstBlockLengths(window_bits);
  std::size_t first = 0;
  while (first < tokens.size()) {
    std::size_t last = first;
    std::uint32_t output = 0;
    while (last < tokens.size() && output < kFrameSize) {
      // Tokens are taken until the frame is full, so a match has to end at or before the boundary.
      // Only the last frame may be shorter.
      output += OutputLength(tokens[last++]);
    }
    if (output > kFrameSize) {
      throw std::invalid_argument("LZX test encoder: a match crosses a frame boundary");
    }
    // The next block's code lengths are sent relative to this one's, so the result must be carried
    // forward.
    previous = WriteVerbatimBlock(out, tokens.subspan(first, last - first), window_bits, previous);
    // The decoder realigns its input to 16 bits after every frame.
    out.AlignWord();
    first = last;
  }
  return out.Take();
}

}  // namespace qel::test::lzx
