// The container checksum and the MD5 functions, against OpenSSL's MD5.

// The low-level MD5 block transform is deprecated in OpenSSL 3 but is the
// independent reference these tests need.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "qel/graphics/dxbc_checksum.h"

namespace qel::graphics {
namespace {

using Digest = std::array<uint32_t, 4>;

void Put32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    p[i] = uint8_t(value >> (8 * i));
  }
}

std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 16);
  }
  return bytes;
}

Digest StateOf(const ::MD5_CTX& ctx) { return {ctx.A, ctx.B, ctx.C, ctx.D}; }

// The container checksum as its definition reads, on OpenSSL's transform:
// the full blocks after the header, then the final block(s) that carry the
// bit count before the tail (or in a block of their own when the tail leaves
// no room) and (bits >> 2) | 1 in the last word.
Digest ReferenceChecksum(const std::vector<uint8_t>& container) {
  ::MD5_CTX ctx;
  ::MD5_Init(&ctx);
  const uint8_t* data = container.data() + 20;
  size_t length = container.size() - 20;
  size_t full = length / 64 * 64;
  for (size_t i = 0; i < full; i += 64) {
    ::MD5_Transform(&ctx, data + i);
  }
  uint32_t bits = uint32_t(length * 8);
  uint32_t last = (bits >> 2) | 1;
  size_t rest = length - full;
  uint8_t block[64] = {};
  if (rest < 56) {
    Put32(block, bits);
    std::memcpy(block + 4, data + full, rest);
    block[4 + rest] = 0x80;
    Put32(block + 60, last);
    ::MD5_Transform(&ctx, block);
  } else {
    std::memcpy(block, data + full, rest);
    block[rest] = 0x80;
    ::MD5_Transform(&ctx, block);
    uint8_t second[64] = {};
    Put32(second, bits);
    Put32(second + 60, last);
    ::MD5_Transform(&ctx, second);
  }
  return StateOf(ctx);
}

Digest Checksum(const std::vector<uint8_t>& data) {
  Digest digest{};
  CalculateDXBCChecksum(data.data(), data.size(), digest.data());
  return digest;
}

TEST(DxbcChecksum, MatchesForEveryPayloadLengthModulo64) {
  // Payload lengths 0 to 255 cover every remainder modulo 64 four times,
  // including those of the one-block (below 56) and two-block forms.
  for (size_t payload = 0; payload < 256; ++payload) {
    SCOPED_TRACE(::testing::Message() << "payload " << payload << " (mod 64 = "
                                      << payload % 64 << ")");
    std::vector<uint8_t> container = Pattern(20 + payload, uint32_t(payload));
    EXPECT_EQ(Checksum(container), ReferenceChecksum(container));
  }
}

TEST(DxbcChecksum, IgnoresTheHeaderBytes) {
  std::vector<uint8_t> container = Pattern(200, 7);
  Digest before = Checksum(container);
  for (size_t i = 0; i < 20; ++i) {
    container[i] ^= 0x5A;
  }
  EXPECT_EQ(Checksum(container), before);
  container[20] ^= 1;
  EXPECT_NE(Checksum(container), before);
}

TEST(DxbcChecksum, EveryHashedByteCounts) {
  std::vector<uint8_t> container = Pattern(20 + 131, 3);
  Digest original = Checksum(container);
  for (size_t i = 20; i < container.size(); ++i) {
    SCOPED_TRACE(i);
    container[i] ^= 0x80;
    EXPECT_NE(Checksum(container), original);
    container[i] ^= 0x80;
  }
}

TEST(DxbcChecksum, ShorterThanTheHeaderHashesNothing) {
  std::vector<uint8_t> empty_payload = Pattern(20, 1);
  Digest expected = ReferenceChecksum(empty_payload);
  for (size_t size : {0u, 1u, 19u, 20u}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> data = Pattern(size, 2);
    EXPECT_EQ(Checksum(data), expected);
  }
}

TEST(DxbcMd5, InitAddsTheMultiplesOfN) {
  const uint32_t plain[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
  for (uint32_t n : {0u, 1u, 5u, 0x12345678u}) {
    SCOPED_TRACE(n);
    MD5_CTX ctx;
    std::memset(&ctx, 0xCD, sizeof(ctx));
    MD5Init(&ctx, n);
    EXPECT_EQ(ctx.bit_count[0], 0u);
    EXPECT_EQ(ctx.bit_count[1], 0u);
    EXPECT_EQ(ctx.state[0], plain[0] + 11 * n);
    EXPECT_EQ(ctx.state[1], plain[1] + 71 * n);
    EXPECT_EQ(ctx.state[2], plain[2] + 37 * n);
    EXPECT_EQ(ctx.state[3], plain[3] + 97 * n);
  }
}

// Standard MD5 through MD5Update: the message in pieces, then the RFC 1321
// padding and 64-bit length; the state must equal OpenSSL's digest.
TEST(DxbcMd5, UpdateBuffersLikeRfc1321) {
  const size_t pieces[] = {1, 3, 64, 7, 63, 128, 2};
  for (size_t length = 0; length < 300; length += 13) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> message = Pattern(length, uint32_t(length) + 9);
    MD5_CTX ctx;
    MD5Init(&ctx);
    size_t offset = 0;
    for (size_t i = 0; offset < length; ++i) {
      size_t take = std::min(pieces[i % std::size(pieces)], length - offset);
      MD5Update(&ctx, message.data() + offset, take);
      offset += take;
    }
    EXPECT_EQ(ctx.bit_count[0], uint32_t(length * 8));
    uint8_t padding[72] = {0x80};
    size_t pad = (length % 64 < 56 ? 56 : 120) - length % 64;
    uint8_t bit_length[8];
    Put32(bit_length, uint32_t(length * 8));
    Put32(bit_length + 4, 0);
    MD5Update(&ctx, padding, pad);
    MD5Update(&ctx, bit_length, 8);

    uint8_t ours[16];
    for (int i = 0; i < 4; ++i) {
      Put32(ours + 4 * i, ctx.state[i]);
    }
    uint8_t expected[16];
    unsigned int expected_size = 0;
    ASSERT_EQ(EVP_Digest(message.data(), message.size(), expected, &expected_size, EVP_md5(),
                         nullptr),
              1);
    ASSERT_EQ(expected_size, 16u);
    EXPECT_EQ(std::memcmp(ours, expected, 16), 0);
  }
}

TEST(DxbcMd5, UpdateCarriesTheBitCountIntoTheHighWord) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  ctx.bit_count[0] = 0xFFFFFFF8u;
  uint8_t byte = 0;
  MD5Update(&ctx, &byte, 1);
  EXPECT_EQ(ctx.bit_count[0], 0u);
  EXPECT_EQ(ctx.bit_count[1], 1u);
}

// MD5Final as described: the stream gets the 32-bit bit count, 0x80, zeros to
// byte 56 of a block, then the words 0 and (bits >> 2) | 1.
Digest ReferenceFinal(const std::vector<uint8_t>& message) {
  uint32_t bits = uint32_t(message.size() * 8);
  std::vector<uint8_t> stream = message;
  uint8_t count[4];
  Put32(count, bits);
  stream.insert(stream.end(), count, count + 4);
  stream.push_back(0x80);
  while (stream.size() % 64 != 56) {
    stream.push_back(0);
  }
  uint8_t tail[8];
  Put32(tail, 0);
  Put32(tail + 4, (bits >> 2) | 1);
  stream.insert(stream.end(), tail, tail + 8);
  ::MD5_CTX ctx;
  ::MD5_Init(&ctx);
  for (size_t i = 0; i < stream.size(); i += 64) {
    ::MD5_Transform(&ctx, stream.data() + i);
  }
  return StateOf(ctx);
}

TEST(DxbcMd5, FinalAppendsCountPaddingAndLastWord) {
  // Lengths where the count, the 0x80 or the padding cross a block boundary.
  for (size_t length : {0u, 1u, 10u, 51u, 52u, 53u, 55u, 56u, 59u, 60u, 61u, 63u, 64u, 115u,
                        116u, 127u, 200u}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> message = Pattern(length, uint32_t(length));
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, message.data(), message.size());
    MD5Final(&ctx);
    Digest expected = ReferenceFinal(message);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(ctx.state[i], expected[i]);
      uint8_t word[4];
      Put32(word, expected[i]);
      EXPECT_EQ(std::memcmp(ctx.digest + 4 * i, word, 4), 0);
    }
  }
}

}  // namespace
}  // namespace qel::graphics
