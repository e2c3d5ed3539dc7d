// SHA-1 against the FIPS 180-1 test vectors.

#include "qel/core/sha1.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qel::sha1 {
namespace {

// Writes the high half of each byte first and two digits per byte, so a byte such as 0x09 keeps
// its leading zero and the text is twice the digest's length.
std::string Hex(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

// The span points into the caller's text, which must outlive its use.
std::span<const std::uint8_t> BytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct Vector {
  std::string message;
  const char* digest;
};

const Vector kVectors[] = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
};

TEST(Sha1, DigestsMatchTheStandardVectors) {
  for (const Vector& v : kVectors) {
    // Cut to 20 characters so that a failure in the last case does not print a million letters.
    SCOPED_TRACE(v.message.substr(0, 20));
    EXPECT_EQ(Hex(Sha1Digest(BytesOf(v.message))), v.digest);
  }
}

// Feeding single bytes must carry partial blocks over from call to call just as one large input
// does.
TEST(Sha1, ByteByByteFeedingGivesTheSameDigest) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.message.substr(0, 20));
    SHA1 hasher;
    for (char c : v.message) {
      hasher.processByte(static_cast<std::uint8_t>(c));
    }
    EXPECT_EQ(Hex(hasher.finalize_bytes()), v.digest);
  }
}

// "ab" and then "c" must hash as "abc": the five words are that digest read as numbers, with
// 0xa9993e36 standing for the bytes a9 99 3e 36.
TEST(Sha1, FinalizeGivesHostOrderWordsAndStartsOver) {
  SHA1 hasher;
  hasher.processBytes("ab", 2);
  hasher.processBytes("c", 1);
  std::array<std::uint32_t, 5> words = hasher.finalize();
  EXPECT_EQ(words, (std::array<std::uint32_t, 5>{0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c,
                                                 0x9cd0d89d}));
  // The hasher starts again from the initial values.
  EXPECT_EQ(Hex(hasher.finalize_bytes()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

}  // namespace
}  // namespace qel::sha1
