/*
 * Compares the texture format table behind FormatInfo::Get with a second copy of it written out
 * here, so that a slip in either one shows up as a difference. Each row is looked up by number and
 * again by enumerator, and both lookups must reach the same entry. Further tests check block sizes
 * against literal values, the wrapping of numbers above 63 and the display names of the texture
 * dimensions. Nothing is shared or changed between the tests, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "qel/graphics/texture_format.h"

namespace {

using qel::graphics::FormatInfo;
using qel::graphics::FormatType;
using qel::graphics::xenos::DataDimension;
using qel::graphics::xenos::TextureFormat;

// The type is kept as a bare number, so the rows also pin the numeric values of FormatType and not
// just its enumerator names.
struct FormatRow {
  std::uint32_t number;
  const char* name;
  std::uint32_t type;
  std::uint32_t block_width;
  std::uint32_t block_height;
  std::uint32_t bits_per_pixel;
};

// The guest's format table: number, name, type (0 colour, 1 uncompressed,
// 2 compressed), block width and height, bits per texel.
constexpr FormatRow kRows[] = {
    {0, "k_1_REVERSE", 1, 1, 1, 1},
    {1, "k_1", 1, 1, 1, 1},
    {2, "k_8", 0, 1, 1, 8},
    {3, "k_1_5_5_5", 0, 1, 1, 16},
    {4, "k_5_6_5", 0, 1, 1, 16},
    {5, "k_6_5_5", 0, 1, 1, 16},
    {6, "k_8_8_8_8", 0, 1, 1, 32},
    {7, "k_2_10_10_10", 0, 1, 1, 32},
    {8, "k_8_A", 0, 1, 1, 8},
    {9, "k_8_B", 0, 1, 1, 8},
    {10, "k_8_8", 0, 1, 1, 16},
    {11, "k_Cr_Y1_Cb_Y0_REP", 2, 2, 1, 16},
    {12, "k_Y1_Cr_Y0_Cb_REP", 2, 2, 1, 16},
    {13, "k_16_16_EDRAM", 1, 1, 1, 32},
    {14, "k_8_8_8_8_A", 0, 1, 1, 32},
    {15, "k_4_4_4_4", 0, 1, 1, 16},
    {16, "k_10_11_11", 0, 1, 1, 32},
    {17, "k_11_11_10", 0, 1, 1, 32},
    {18, "k_DXT1", 2, 4, 4, 4},
    {19, "k_DXT2_3", 2, 4, 4, 8},
    {20, "k_DXT4_5", 2, 4, 4, 8},
    {21, "k_16_16_16_16_EDRAM", 1, 1, 1, 64},
    {22, "k_24_8", 1, 1, 1, 32},
    {23, "k_24_8_FLOAT", 1, 1, 1, 32},
    {24, "k_16", 0, 1, 1, 16},
    {25, "k_16_16", 0, 1, 1, 32},
    {26, "k_16_16_16_16", 0, 1, 1, 64},
    {27, "k_16_EXPAND", 1, 1, 1, 16},
    {28, "k_16_16_EXPAND", 1, 1, 1, 32},
    {29, "k_16_16_16_16_EXPAND", 1, 1, 1, 64},
    {30, "k_16_FLOAT", 0, 1, 1, 16},
    {31, "k_16_16_FLOAT", 0, 1, 1, 32},
    {32, "k_16_16_16_16_FLOAT", 0, 1, 1, 64},
    {33, "k_32", 1, 1, 1, 32},
    {34, "k_32_32", 1, 1, 1, 64},
    {35, "k_32_32_32_32", 1, 1, 1, 128},
    {36, "k_32_FLOAT", 0, 1, 1, 32},
    {37, "k_32_32_FLOAT", 0, 1, 1, 64},
    {38, "k_32_32_32_32_FLOAT", 0, 1, 1, 128},
    {39, "k_32_AS_8", 2, 4, 1, 8},
    {40, "k_32_AS_8_8", 2, 2, 1, 16},
    {41, "k_16_MPEG", 1, 1, 1, 16},
    {42, "k_16_16_MPEG", 1, 1, 1, 32},
    {43, "k_8_INTERLACED", 1, 1, 1, 8},
    {44, "k_32_AS_8_INTERLACED", 2, 4, 1, 8},
    {45, "k_32_AS_8_8_INTERLACED", 2, 1, 1, 16},
    {46, "k_16_INTERLACED", 1, 1, 1, 16},
    {47, "k_16_MPEG_INTERLACED", 1, 1, 1, 16},
    {48, "k_16_16_MPEG_INTERLACED", 1, 1, 1, 32},
    {49, "k_DXN", 2, 4, 4, 8},
    {50, "k_8_8_8_8_AS_16_16_16_16", 0, 1, 1, 32},
    {51, "k_DXT1_AS_16_16_16_16", 2, 4, 4, 4},
    {52, "k_DXT2_3_AS_16_16_16_16", 2, 4, 4, 8},
    {53, "k_DXT4_5_AS_16_16_16_16", 2, 4, 4, 8},
    {54, "k_2_10_10_10_AS_16_16_16_16", 0, 1, 1, 32},
    {55, "k_10_11_11_AS_16_16_16_16", 0, 1, 1, 32},
    {56, "k_11_11_10_AS_16_16_16_16", 0, 1, 1, 32},
    {57, "k_32_32_32_FLOAT", 1, 1, 1, 96},
    {58, "k_DXT3A", 2, 4, 4, 4},
    {59, "k_DXT5A", 2, 4, 4, 4},
    {60, "k_CTX1", 2, 4, 4, 4},
    {61, "k_DXT3A_AS_1_1_1_1", 2, 4, 4, 4},
    {62, "k_8_8_8_8_GAMMA_EDRAM", 1, 1, 1, 32},
    {63, "k_2_10_10_10_FLOAT_EDRAM", 1, 1, 1, 32},
};
// Ties the row count to the enumeration's count at build time. It does not look at the numbers
// themselves; the test reads row.number instead of the row's position.
static_assert(std::size(kRows) == qel::graphics::xenos::kTextureFormatCount);

TEST(FormatInfo, EveryRowMatchesTheGuestTable) {
  // Holds strings and not pointers, so two entries with equal text collapse into one and the size
  // check at the end fails.
  std::set<std::string> names;
  for (const FormatRow& row : kRows) {
    SCOPED_TRACE(row.name);
    const FormatInfo* info = FormatInfo::Get(row.number);
    // Must be an ASSERT: the lines after it dereference info.
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(static_cast<std::uint32_t>(info->format), row.number);
    EXPECT_STREQ(info->name, row.name);
    EXPECT_EQ(static_cast<std::uint32_t>(info->type), row.type);
    EXPECT_EQ(info->block_width, row.block_width);
    EXPECT_EQ(info->block_height, row.block_height);
    EXPECT_EQ(info->bits_per_pixel, row.bits_per_pixel);
    // Bits per block divided by 8, rounded down. k_DXT1 gives 4 * 4 * 4 / 8 = 8 bytes, while a
    // one-bit format gives 1 / 8 = 0, so callers cannot take a nonzero size for granted.
    EXPECT_EQ(info->bytes_per_block(),
              row.block_width * row.block_height * row.bits_per_pixel / 8);
    // The enumeration and the table agree by value.
    EXPECT_EQ(FormatInfo::Get(static_cast<TextureFormat>(row.number)), info);
    names.insert(info->name);
  }
  EXPECT_EQ(names.size(), std::size(kRows));
}

TEST(FormatInfo, BlockSizesOfCompressedFormats) {
  // The sizes are literals, so this check does not rest on the formula used above. k_32_AS_8 packs
  // 4 texels of 8 bits into 4 bytes, whereas k_32_AS_8_8_INTERLACED has a block of one 16-bit
  // texel and so 2 bytes.
  struct Case {
    TextureFormat format;
    std::uint32_t bytes_per_block;
    FormatType type;
  } cases[] = {
      {TextureFormat::k_DXT1, 8, FormatType::kCompressed},
      {TextureFormat::k_DXT4_5, 16, FormatType::kCompressed},
      {TextureFormat::k_CTX1, 8, FormatType::kCompressed},
      {TextureFormat::k_32_AS_8, 4, FormatType::kCompressed},
      {TextureFormat::k_32_AS_8_8_INTERLACED, 2, FormatType::kCompressed},
      {TextureFormat::k_32_32_32_FLOAT, 12, FormatType::kUncompressed},
      {TextureFormat::k_8_8_8_8, 4, FormatType::kColor},
      // 1 bit per texel: less than a byte per block.
      {TextureFormat::k_1, 0, FormatType::kUncompressed},
  };
  for (const Case& c : cases) {
    const FormatInfo* info = FormatInfo::Get(c.format);
    SCOPED_TRACE(info->name);
    EXPECT_EQ(info->bytes_per_block(), c.bytes_per_block);
    EXPECT_EQ(info->type, c.type);
  }
}

TEST(FormatInfo, NumbersWiderThanSixBitsStayInsideTheTable) {
  EXPECT_EQ(FormatInfo::Get(64), FormatInfo::Get(0u));
  EXPECT_EQ(FormatInfo::Get(0x12u | 0x40u), FormatInfo::Get(TextureFormat::k_DXT1));
  EXPECT_STREQ(FormatInfo::Get(0xFFFFFFFFu)->name, "k_2_10_10_10_FLOAT_EDRAM");
}

TEST(DataDimension, DisplayNames) {
  EXPECT_STREQ(GetDataDimensionName(DataDimension::k1D), "1D");
  EXPECT_STREQ(GetDataDimensionName(DataDimension::k2D), "2D");
  EXPECT_STREQ(GetDataDimensionName(DataDimension::k3D), "3D");
  EXPECT_STREQ(GetDataDimensionName(DataDimension::kCube), "cube");
  // A value outside the four named dimensions must still yield a printable string, so the name can
  // go straight into a message.
  EXPECT_STREQ(GetDataDimensionName(static_cast<DataDimension>(4)), "unknown");
}

}  // namespace
