// Container layout, text records, signatures and statistics chunks.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qel/graphics/dxbc_checksum.h"
#include "qel/graphics/dxbc_container.h"

namespace qel::graphics::dxbc {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Words = std::vector<uint32_t>;

// Builds containers, strings, signatures and statistics into vectors of 32-bit words and compares
// the words with layouts worked out by hand. The appending functions take a vector that may
// already hold data, so several tests start with a marker word and shift their expected positions
// by one. Container tests follow the writer's order: announce the chunk count, begin and end the
// chunks in turn, then finish, which completes the header. BytesOf turns a run of words back into
// bytes where the expected content is text.
std::string BytesOf(const Words& words, size_t first_word, size_t word_count) {
  return std::string(reinterpret_cast<const char*>(words.data() + first_word), word_count * 4);
}

TEST(DxbcContainer, LaysOutHeaderOffsetsAndChunks) {
  Words words = {1, 2, 3};  // emptied by the writer
  ContainerWriter writer(words, 3);
  writer.BeginChunk(kChunkISGN);
  // The offset counts from the chunk's data, after its FourCC and size words, so it is 0 right
  // after BeginChunk and 8 after two words.
  EXPECT_EQ(writer.chunk_offset(), 0u);
  words.push_back(0x11111111);
  words.push_back(0x22222222);
  EXPECT_EQ(writer.chunk_offset(), 8u);
  writer.EndChunk();
  writer.BeginChunk(kChunkSHEX);  // empty chunk
  writer.EndChunk();
  writer.BeginChunk(kChunkSTAT);
  words.push_back(0x33333333);
  writer.EndChunk();
  writer.Finish();

  // 8 header words, 3 offsets, then 8 + 8 + 0 + 8 + 4 bytes of chunks.
  ASSERT_EQ(words.size(), 8u + 3 + 4 + 2 + 3);
  EXPECT_EQ(words[0], 0x43425844u);  // "DXBC"
  EXPECT_EQ(words[5], 1u);
  EXPECT_EQ(words[6], words.size() * 4);
  EXPECT_EQ(words[7], 3u);
  // Offsets are in bytes from the start of the container: 11 words come first, giving 44. The
  // first chunk takes 8 + 8 bytes, giving 60, and the empty one still takes 8 for its FourCC and
  // size, giving 68.
  EXPECT_THAT((Words{words[8], words[9], words[10]}), ElementsAre(44u, 60u, 68u));
  EXPECT_THAT((Words(words.begin() + 11, words.end())),
              ElementsAre(kChunkISGN, 8u, 0x11111111u, 0x22222222u, kChunkSHEX, 0u, kChunkSTAT,
                          4u, 0x33333333u));
  EXPECT_EQ(BytesOf(words, 11, 1), "ISGN");

  uint32_t checksum[4];
  // The checksum skips the first 20 bytes, which are the FourCC and the four checksum words
  // themselves. That is why hashing the finished container again gives the stored value.
  CalculateDXBCChecksum(words.data(), words.size() * 4, checksum);
  EXPECT_THAT((Words{words[1], words[2], words[3], words[4]}), ElementsAreArray(checksum));
}

TEST(DxbcContainer, FourCCsAreTheirLetters) {
  struct Case {
    uint32_t fourcc;
    const char* text;
  } cases[] = {{kContainerFourCC, "DXBC"}, {kChunkRDEF, "RDEF"}, {kChunkISGN, "ISGN"},
               {kChunkPCSG, "PCSG"},       {kChunkOSGN, "OSGN"}, {kChunkOSG5, "OSG5"},
               {kChunkSHEX, "SHEX"},       {kChunkSFI0, "SFI0"}, {kChunkSTAT, "STAT"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing memory rather than numbers pins the byte order: on a little-endian host the first
    // letter is the low byte, as with 0x44 for D in 0x43425844.
    EXPECT_EQ(std::memcmp(&c.fourcc, c.text, 4), 0);
  }
}

// The program type sits in the upper 16 bits, the major version in bits 4 to 7 and the minor in
// bits 0 to 3. Without version arguments the result is 5.1, hence 0x51.
TEST(DxbcContainer, VersionTokens) {
  EXPECT_EQ(VersionToken(ProgramType::kPixel), 0x00000051u);
  EXPECT_EQ(VersionToken(ProgramType::kVertex), 0x00010051u);
  EXPECT_EQ(VersionToken(ProgramType::kGeometry), 0x00020051u);
  EXPECT_EQ(VersionToken(ProgramType::kDomain), 0x00040051u);
  EXPECT_EQ(VersionToken(ProgramType::kCompute, 5, 0), 0x00050050u);
}

// Each statement runs in a child process, so it builds its own vector and writer, and the text is
// matched against what the child prints to stderr.
TEST(DxbcContainerDeathTest, MisuseEndsTheProcess) {
  EXPECT_DEATH(
      {
        Words words;
        ContainerWriter writer(words, 2);
        writer.BeginChunk(kChunkSHEX);
        writer.EndChunk();
        writer.Finish();
      },
      "DXBC container: finished with a chunk open or chunks missing");
  EXPECT_DEATH(
      {
        Words words;
        ContainerWriter writer(words, 2);
        writer.BeginChunk(kChunkSHEX);
        writer.BeginChunk(kChunkSTAT);
      },
      "DXBC container: chunk begun while another is open");
  EXPECT_DEATH(
      {
        Words words;
        ContainerWriter writer(words, 1);
        writer.BeginChunk(kChunkSHEX);
        writer.EndChunk();
        writer.BeginChunk(kChunkSTAT);
      },
      "past the chunk count");
  EXPECT_DEATH(
      {
        Words words;
        ContainerWriter writer(words, 1);
        writer.EndChunk();
      },
      "DXBC container: chunk ended with no chunk open");
}

// The terminator is part of the length, so "abcd" needs a second word while the 11 letters of
// "SV_Position" fill three words with no padding. The expected strings give their length
// explicitly because they contain zero bytes.
TEST(DxbcContainer, StringsAreTerminatedAndPaddedWithAB) {
  struct Case {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"", std::string("\0\xAB\xAB\xAB", 4)},
      {"abc", std::string("abc\0", 4)},
      {"abcd", std::string("abcd\0\xAB\xAB\xAB", 8)},
      {"Pellin", std::string("Pellin\0\xAB", 8)},
      {"SV_Position", std::string("SV_Position\0", 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Words words = {0xDEADBEEF};
    uint32_t appended = AppendString(words, c.text);
    EXPECT_EQ(appended, c.bytes.size() / 4);
    ASSERT_EQ(words.size(), 1 + appended);
    EXPECT_EQ(words[0], 0xDEADBEEFu);
    EXPECT_EQ(BytesOf(words, 1, appended), c.bytes);
  }
}

// An element is six words: name offset, semantic index, system value, component type, register and
// masks. The masks share a word, the first in the low byte, so 0b1111 and 0b0011 give 0x030F. Both
// TEXCOORD elements must point at one copy of the name, stored where it was first used.
TEST(DxbcContainer, SignatureElementsShareTheirNames) {
  const SignatureElement elements[] = {
      {"TEXCOORD", 0, SignatureSystemValue::kUndefined, SignatureComponentType::kFloat32, 0,
       0b1111, 0b1111},
      {"SV_Position", 0, SignatureSystemValue::kPosition, SignatureComponentType::kFloat32, 2,
       0b1111, 0b0011},
      {"TEXCOORD", 1, SignatureSystemValue::kUndefined, SignatureComponentType::kFloat32, 1,
       0b0011, 0b0001},
      {"SV_IsFrontFace", 0, SignatureSystemValue::kIsFrontFace, SignatureComponentType::kUInt32,
       3, 0b0001, 0b0001},
  };
  Words words = {0xDEADBEEF};
  WriteSignature(words, elements);
  // Offsets are relative to the signature data (word 1 here).
  ASSERT_EQ(words.size(), 1u + 2 + 4 * 6 + 3 + 3 + 4);
  EXPECT_THAT((Words{words[1], words[2]}), ElementsAre(4u, 8u));
  // The names follow the 8-byte header and four 24-byte elements, so they start at 104, 116 and
  // 128.
  uint32_t texcoord = 8 + 4 * 24;
  uint32_t position = texcoord + 12;
  uint32_t front_face = position + 12;
  EXPECT_THAT((Words(words.begin() + 3, words.begin() + 9)),
              ElementsAre(texcoord, 0u, 0u, 3u, 0u, 0x0F0Fu));
  EXPECT_THAT((Words(words.begin() + 9, words.begin() + 15)),
              ElementsAre(position, 0u, 1u, 3u, 2u, 0x030Fu));
  EXPECT_THAT((Words(words.begin() + 15, words.begin() + 21)),
              ElementsAre(texcoord, 1u, 0u, 3u, 1u, 0x0103u));
  EXPECT_THAT((Words(words.begin() + 21, words.begin() + 27)),
              ElementsAre(front_face, 0u, 9u, 1u, 3u, 0x0101u));
  EXPECT_EQ(BytesOf(words, 1 + texcoord / 4, 3), std::string("TEXCOORD\0\xAB\xAB\xAB", 12));
  EXPECT_EQ(BytesOf(words, 1 + position / 4, 3), std::string("SV_Position\0", 12));
  EXPECT_EQ(BytesOf(words, 1 + front_face / 4, 4), std::string("SV_IsFrontFace\0\xAB", 16));
}

// The stream index comes before the name offset and makes an element 28 bytes, so the first name
// starts at 8 + 2 * 28 = 64.
TEST(DxbcContainer, StreamSignaturesStartElementsWithTheStream) {
  const SignatureElement elements[] = {
      {"SV_Position", 0, SignatureSystemValue::kPosition, SignatureComponentType::kFloat32, 0,
       0b1111, 0, 0},
      {"SV_ClipDistance", 1, SignatureSystemValue::kClipDistance,
       SignatureComponentType::kFloat32, 1, 0b0011, 0b1100, 2},
  };
  Words words;
  WriteSignature(words, elements, SignatureFormat::kWithStream);
  ASSERT_EQ(words.size(), 2u + 2 * 7 + 3 + 4);
  uint32_t position = 8 + 2 * 28;
  EXPECT_THAT((Words(words.begin() + 2, words.begin() + 9)),
              ElementsAre(0u, position, 0u, 1u, 3u, 0u, 0x000Fu));
  EXPECT_THAT((Words(words.begin() + 9, words.begin() + 16)),
              ElementsAre(2u, position + 12, 1u, 2u, 3u, 1u, 0x0C03u));
}

TEST(DxbcContainer, EmptySignatureIsJustItsHeader) {
  Words words;
  WriteSignature(words, {});
  EXPECT_THAT(words, ElementsAre(0u, 8u));
}

TEST(DxbcContainer, StatisticsAreWrittenInFieldOrder) {
  Statistics stat = {};
  stat.instruction_count = 11;
  stat.dcl_count = 3;
  stat.gs_max_output_vertex_count = 4;
  stat.texture_store_instructions = 36;
  Words words = {7};
  AppendStatistics(words, stat);
  ASSERT_EQ(words.size(), 38u);
  EXPECT_EQ(words[1 + 0], 11u);
  EXPECT_EQ(words[1 + 3], 3u);
  EXPECT_EQ(words[1 + 25], 4u);
  EXPECT_EQ(words[1 + 36], 36u);
  // The sum of the 37 fields shows that the ones left at zero were written as zero, not only that
  // the four set ones landed at their positions.
  uint32_t sum = 0;
  for (size_t i = 1; i < words.size(); ++i) {
    sum += words[i];
  }
  EXPECT_EQ(sum, 11u + 3 + 4 + 36);
}

}  // namespace
}  // namespace qel::graphics::dxbc
