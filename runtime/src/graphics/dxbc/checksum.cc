// MD5 block transform (RFC 1321) and the container checksum built on it.

#include <algorithm>
#include <cstring>

#include "qel/graphics/dxbc_checksum.h"

namespace qel::graphics {

namespace {

// Computes 128-bit digests with the standard MD5 transform but its own final padding.
// CalculateDXBCChecksum handles a whole container at once; MD5Init, MD5Update and MD5Final, called
// in that order, do the work piecewise on a caller-owned MD5_CTX. Both put a 32-bit bit count and
// a word derived from it into the padding, in place of RFC 1321's 64-bit length. They place the
// count differently, so their digests generally differ unless the message length is a multiple of
// 64.
constexpr uint32_t kMd5InitialState[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};

// Requires n from 1 to 31, since a shift by 32 is undefined; kShift stays within 4 to 23.
constexpr uint32_t RotateLeft(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

// Assembles bytes explicitly, so neither alignment nor host byte order matters.
uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
         (uint32_t(p[3]) << 24);
}

void StoreLE32(uint8_t* p, uint32_t value) {
  p[0] = uint8_t(value);
  p[1] = uint8_t(value >> 8);
  p[2] = uint8_t(value >> 16);
  p[3] = uint8_t(value >> 24);
}

// Per-step left rotations and additive constants (floor(2^32 * |sin(i + 1)|)).
constexpr uint32_t kShift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};
constexpr uint32_t kSine[64] = {
    0xD76AA478, 0xE8C7B756, 0x242070DB, 0xC1BDCEEE, 0xF57C0FAF, 0x4787C62A, 0xA8304613,
    0xFD469501, 0x698098D8, 0x8B44F7AF, 0xFFFF5BB1, 0x895CD7BE, 0x6B901122, 0xFD987193,
    0xA679438E, 0x49B40821, 0xF61E2562, 0xC040B340, 0x265E5A51, 0xE9B6C7AA, 0xD62F105D,
    0x02441453, 0xD8A1E681, 0xE7D3FBC8, 0x21E1CDE6, 0xC33707D6, 0xF4D50D87, 0x455A14ED,
    0xA9E3E905, 0xFCEFA3F8, 0x676F02D9, 0x8D2A4C8A, 0xFFFA3942, 0x8771F681, 0x6D9D6122,
    0xFDE5380C, 0xA4BEEA44, 0x4BDECFA9, 0xF6BB4B60, 0xBEBFBC70, 0x289B7EC6, 0xEAA127FA,
    0xD4EF3085, 0x04881D05, 0xD9D4D039, 0xE6DB99E5, 0x1FA27CF8, 0xC4AC5665, 0xF4292244,
    0x432AFF97, 0xAB9423A7, 0xFC93A039, 0x655B59C3, 0x8F0CCC92, 0xFFEFF47D, 0x85845DD1,
    0x6FA87E4F, 0xFE2CE6E0, 0xA3014314, 0x4E0811A1, 0xF7537E82, 0xBD3AF235, 0x2AD7D2BB,
    0xEB86D391,
};

void Md5Transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    m[i] = LoadLE32(block + i * 4);
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (uint32_t i = 0; i < 64; ++i) {
    uint32_t f, g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // Each round visits all 16 words in a different order: here steps 16, 17 and 18 read words
      // 1, 6 and 11.
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
    }
    uint32_t rotated = RotateLeft(a + f + kSine[i] + m[g], kShift[i]);
    a = d;
    d = c;
    c = b;
    b += rotated;
  }
  // Adding the old state makes the transform chain from block to block.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

// Skips the first 20 bytes, the magic and the checksum field, so storing the result in the
// container does not alter it. Input of 20 bytes or less is digested as an empty message.
void CalculateDXBCChecksum(const void* data, size_t size, uint32_t checksum[4]) {
  constexpr size_t kHeaderBytes = 20;
  const uint8_t* bytes = static_cast<const uint8_t*>(data) + std::min(size, kHeaderBytes);
  size_t length = size > kHeaderBytes ? size - kHeaderBytes : 0;
  // The container format stores 32-bit sizes, so the bit count is 32-bit.
  uint32_t bit_count = uint32_t(length) * 8;
  // Equals twice the byte length plus 1: 100 bytes give 800 bits and 201.
  uint32_t last_word = (bit_count >> 2) | 1;

  uint32_t state[4];
  std::memcpy(state, kMd5InitialState, sizeof(state));
  size_t full = length - length % 64;
  for (size_t offset = 0; offset < full; offset += 64) {
    Md5Transform(state, bytes + offset);
  }

  size_t rest = length - full;
  uint8_t block[64] = {};
  // The count takes 4 bytes, the 0x80 marker 1 and the last word 4, so a tail of up to 55 bytes
  // fits in one block.
  if (rest < 56) {
    // One final block: the bit count first, then the tail, 0x80, zeros, and
    // the last word.
    StoreLE32(block, bit_count);
    if (rest) {
      std::memcpy(block + 4, bytes + full, rest);
    }
    block[4 + rest] = 0x80;
    StoreLE32(block + 60, last_word);
    Md5Transform(state, block);
  } else {
    std::memcpy(block, bytes + full, rest);
    block[rest] = 0x80;
    Md5Transform(state, block);
    // Clears the tail, already digested, so that only the count and last word remain in the extra
    // block.
    std::memset(block, 0, sizeof(block));
    StoreLE32(block, bit_count);
    StoreLE32(block + 60, last_word);
    Md5Transform(state, block);
  }
  for (int i = 0; i < 4; ++i) {
    checksum[i] = state[i];
  }
}

// With n = 0 this is the standard MD5 start state; other values perturb each word, wrapping modulo
// 2^32.
void MD5Init(MD5_CTX* context, uint32_t n) {
  context->bit_count[0] = 0;
  context->bit_count[1] = 0;
  context->state[0] = kMd5InitialState[0] + 11 * n;
  context->state[1] = kMd5InitialState[1] + 71 * n;
  context->state[2] = kMd5InitialState[2] + 37 * n;
  context->state[3] = kMd5InitialState[3] + 97 * n;
}

void MD5Update(MD5_CTX* context, const void* bytes, size_t length) {
  if (length == 0) {
    return;
  }
  const uint8_t* input = static_cast<const uint8_t*>(bytes);
  // The buffer fill level is derived from the bit count, so it needs no field of its own: 800 bits
  // is 100 bytes, or 36 buffered.
  uint32_t index = (context->bit_count[0] >> 3) & 63;
  uint64_t bits = (uint64_t(context->bit_count[1]) << 32) | context->bit_count[0];
  bits += uint64_t(length) << 3;
  context->bit_count[0] = uint32_t(bits);
  context->bit_count[1] = uint32_t(bits >> 32);

  size_t offset = 0;
  if (index) {
    size_t take = std::min<size_t>(64 - index, length);
    std::memcpy(context->input + index, input, take);
    offset = take;
    index += uint32_t(take);
    if (index < 64) {
      return;
    }
    Md5Transform(context->state, context->input);
  }
  for (; offset + 64 <= length; offset += 64) {
    Md5Transform(context->state, input + offset);
  }
  // Keeps the remainder, under 64 bytes, for the next call.
  std::memcpy(context->input, input + offset, length - offset);
}

void MD5Final(MD5_CTX* context) {
  // Saved first, because the padding updates below advance the context's count.
  uint32_t bit_count = context->bit_count[0];
  uint8_t count_bytes[4];
  StoreLE32(count_bytes, bit_count);
  MD5Update(context, count_bytes, sizeof(count_bytes));
  static constexpr uint8_t kPadding[64] = {0x80};
  MD5Update(context, kPadding, 1);
  uint32_t index = (context->bit_count[0] >> 3) & 63;
  // Fills up to byte 56, running through a further block if already past it. A 3-byte message has
  // index 3 + 4 + 1 = 8, so 48 zeros follow.
  uint32_t pad = index <= 56 ? 56 - index : 120 - index;
  MD5Update(context, kPadding + 1, pad);
  // Written straight into the buffer, since the last 8 bytes may still hold old input.
  StoreLE32(context->input + 56, 0);
  StoreLE32(context->input + 60, (bit_count >> 2) | 1);
  Md5Transform(context->state, context->input);
  for (int i = 0; i < 4; ++i) {
    StoreLE32(context->digest + i * 4, context->state[i]);
  }
}

}  // namespace qel::graphics
