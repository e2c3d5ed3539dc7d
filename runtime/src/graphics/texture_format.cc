/*
 * Maps guest format numbers to constant descriptions, and dimension values to short names. A
 * lookup goes through FormatInfo::Get, which turns the number straight into an index of
 * kFormatTable, so the order of the rows is part of the lookup's correctness.
 * TableIsIndexedByFormat walks the table during compilation, and the static_assert stops the build
 * when a row is out of place. The table is constexpr and Get hands out pointers into it, so
 * results are shared, need no release and stay valid for the whole run.
 */
#include "qel/graphics/texture_format.h"

namespace qel::graphics {

namespace xenos {

// Returns string literals, so the caller neither frees the text nor has to copy it to keep it. The
// switch has no default label, which lets compilers that check enum switches report an enumerator
// added without a name.
const char* GetDataDimensionName(DataDimension dimension) {
  switch (dimension) {
    case DataDimension::k1D:
      return "1D";
    case DataDimension::k2D:
      return "2D";
    case DataDimension::k3D:
      return "3D";
    case DataDimension::kCube:
      return "cube";
  }
  // Reached only by a value that matches none of the four labels, which a cast from raw bits can
  // produce; the function therefore never returns null.
  return "unknown";
}

}  // namespace xenos

namespace {

using xenos::TextureFormat;

// Indexed by format number; each row's `format` equals its index.
constexpr FormatInfo kFormatTable[xenos::kTextureFormatCount] = {
    {TextureFormat::k_1_REVERSE, "k_1_REVERSE", FormatType::kUncompressed, 1, 1, 1},
    {TextureFormat::k_1, "k_1", FormatType::kUncompressed, 1, 1, 1},
    {TextureFormat::k_8, "k_8", FormatType::kColor, 1, 1, 8},
    {TextureFormat::k_1_5_5_5, "k_1_5_5_5", FormatType::kColor, 1, 1, 16},
    {TextureFormat::k_5_6_5, "k_5_6_5", FormatType::kColor, 1, 1, 16},
    {TextureFormat::k_6_5_5, "k_6_5_5", FormatType::kColor, 1, 1, 16},
    {TextureFormat::k_8_8_8_8, "k_8_8_8_8", FormatType::kColor, 1, 1, 32},
    {TextureFormat::k_2_10_10_10, "k_2_10_10_10", FormatType::kColor, 1, 1, 32},
    {TextureFormat::k_8_A, "k_8_A", FormatType::kColor, 1, 1, 8},
    {TextureFormat::k_8_B, "k_8_B", FormatType::kColor, 1, 1, 8},
    {TextureFormat::k_8_8, "k_8_8", FormatType::kColor, 1, 1, 16},
    {TextureFormat::k_Cr_Y1_Cb_Y0_REP, "k_Cr_Y1_Cb_Y0_REP", FormatType::kCompressed, 2, 1, 16},
    {TextureFormat::k_Y1_Cr_Y0_Cb_REP, "k_Y1_Cr_Y0_Cb_REP", FormatType::kCompressed, 2, 1, 16},
    {TextureFormat::k_16_16_EDRAM, "k_16_16_EDRAM", FormatType::kUncompressed, 1, 1, 32},
    {TextureFormat::k_8_8_8_8_A, "k_8_8_8_8_A", FormatType::kColor, 1, 1, 32},
    {TextureFormat::k_4_4_4_4, "k_4_4_4_4", FormatType::kColor, 1, 1, 16},
    {TextureFormat::k_10_11_11, "k_10_11_11", FormatType::kColor, 1, 1, 32},
    {TextureFormat::k_11_11_10, "k_11_11_10", FormatType::kColor, 1, 1, 32},
    {TextureFormat::k_DXT1, "k_DXT1", FormatType::kCompressed, 4, 4, 4},
    {TextureFormat::k_DXT2_3, "k_DXT2_3", FormatType::kCompressed, 4, 4, 8},
    {TextureFormat::k_DXT4_5, "k_DXT4_5", FormatType::kCompressed, 4, 4, 8},
    {TextureFormat::k_16_16_16_16_EDRAM, "k_16_16_16_16_EDRAM", FormatType::kUncompressed, 1, 1, 64},
    {TextureFormat::k_24_8, "k_24_8", FormatType::kUncompressed, 1, 1, 32},
    {TextureFormat::k_24_8_FLOAT, "k_24_8_FLOAT", FormatType::kUncompressed, 1, 1, 32},
    {TextureFormat::k_16, "k_16", FormatType::kColor, 1, 1, 16},
    {TextureFormat::k_16_16, "k_16_16", FormatType::kColor, 1, 1, 32},
    {TextureFormat::k_16_16_16_16, "k_16_16_16_16", FormatType::kColor, 1, 1, 64},
    {TextureFormat::k_16_EXPAND, "k_16_EXPAND", FormatType::kUncompressed, 1, 1, 16},
    {TextureFormat::k_16_16_EXPAND, "k_16_16_EXPAND", FormatType::kUncompressed, 1, 1, 32},
    {TextureFormat::k_16_16_16_16_EXPAND, "k_16_16_16_16_EXPAND", FormatType::kUncompressed, 1, 1, 64},
    {TextureFormat::k_16_FLOAT, "k_16_FLOAT", FormatType::kColor, 1, 1, 16},
    {TextureFormat::k_16_16_FLOAT, "k_16_16_FLOAT", FormatType::kColor, 1, 1, 32},
    {TextureFormat::k_16_16_16_16_FLOAT, "k_16_16_16_16_FLOAT", FormatType::kColor, 1, 1, 64},
    {TextureFormat::k_32, "k_32", FormatType::kUncompressed, 1, 1, 32},
    {TextureFormat::k_32_32, "k_32_32", FormatType::kUncompressed, 1, 1, 64},
    {TextureFormat::k_32_32_32_32, "k_32_32_32_32", FormatType::kUncompressed, 1, 1, 128},
    {TextureFormat::k_32_FLOAT, "k_32_FLOAT", FormatType::kColor, 1, 1, 32},
    {TextureFormat::k_32_32_FLOAT, "k_32_32_FLOAT", FormatType::kColor, 1, 1, 64},
    {TextureFormat::k_32_32_32_32_FLOAT, "k_32_32_32_32_FLOAT", FormatType::kColor, 1, 1, 128},
    {TextureFormat::k_32_AS_8, "k_32_AS_8", FormatType::kCompressed, 4, 1, 8},
    {TextureFormat::k_32_AS_8_8, "k_32_AS_8_8", FormatType::kCompressed, 2, 1, 16},
    {TextureFormat::k_16_MPEG, "k_16_MPEG", FormatType::kUncompressed, 1, 1, 16},
    {TextureFormat::k_16_16_MPEG, "k_16_16_MPEG", FormatType::kUncompressed, 1, 1, 32},
    {TextureFormat::k_8_INTERLACED, "k_8_INTERLACED", FormatType::kUncompressed, 1, 1, 8},
    {TextureFormat::k_32_AS_8_INTERLACED, "k_32_AS_8_INTERLACED", FormatType::kCompressed, 4, 1, 8},
    {TextureFormat::k_32_AS_8_8_INTERLACED, "k_32_AS_8_8_INTERLACED", FormatType::kCompressed, 1, 1, 16},
    {TextureFormat::k_16_INTERLACED, "k_16_INTERLACED", FormatType::kUncompressed, 1, 1, 16},
    {TextureFormat::k_16_MPEG_INTERLACED, "k_16_MPEG_INTERLACED", FormatType::kUncompressed, 1, 1, 16},
    {TextureFormat::k_16_16_MPEG_INTERLACED, "k_16_16_MPEG_INTERLACED", FormatType::kUncompressed, 1, 1, 32},
    {TextureFormat::k_DXN, "k_DXN", FormatType::kCompressed, 4, 4, 8},
    {TextureFormat::k_8_8_8_8_AS_16_16_16_16, "k_8_8_8_8_AS_16_16_16_16", FormatType::kColor, 1, 1, 32},
    {TextureFormat::k_DXT1_AS_16_16_16_16, "k_DXT1_AS_16_16_16_16", FormatType::kCompressed, 4, 4, 4},
    {TextureFormat::k_DXT2_3_AS_16_16_16_16, "k_DXT2_3_AS_16_16_16_16", FormatType::kCompressed, 4, 4, 8},
    {TextureFormat::k_DXT4_5_AS_16_16_16_16, "k_DXT4_5_AS_16_16_16_16", FormatType::kCompressed, 4, 4, 8},
    {TextureFormat::k_2_10_10_10_AS_16_16_16_16, "k_2_10_10_10_AS_16_16_16_16", FormatType::kColor, 1, 1, 32},
    {TextureFormat::k_10_11_11_AS_16_16_16_16, "k_10_11_11_AS_16_16_16_16", FormatType::kColor, 1, 1, 32},
    {TextureFormat::k_11_11_10_AS_16_16_16_16, "k_11_11_10_AS_16_16_16_16", FormatType::kColor, 1, 1, 32},
    {TextureFormat::k_32_32_32_FLOAT, "k_32_32_32_FLOAT", FormatType::kUncompressed, 1, 1, 96},
    {TextureFormat::k_DXT3A, "k_DXT3A", FormatType::kCompressed, 4, 4, 4},
    {TextureFormat::k_DXT5A, "k_DXT5A", FormatType::kCompressed, 4, 4, 4},
    {TextureFormat::k_CTX1, "k_CTX1", FormatType::kCompressed, 4, 4, 4},
    {TextureFormat::k_DXT3A_AS_1_1_1_1, "k_DXT3A_AS_1_1_1_1", FormatType::kCompressed, 4, 4, 4},
    {TextureFormat::k_8_8_8_8_GAMMA_EDRAM, "k_8_8_8_8_GAMMA_EDRAM", FormatType::kUncompressed, 1, 1, 32},
    {TextureFormat::k_2_10_10_10_FLOAT_EDRAM, "k_2_10_10_10_FLOAT_EDRAM", FormatType::kUncompressed, 1, 1, 32},
};

// Compares each row's format number with its position. FormatInfo::Get does no search of its own,
// so two swapped rows would silently give each format the other's block size and type.
constexpr bool TableIsIndexedByFormat() {
  for (std::uint32_t i = 0; i < xenos::kTextureFormatCount; ++i) {
    // k_8_8_8_8 is row 6, so 6 is compared with 6; dropping a row before it would move it to 5 and
    // fail. A row missing at the end would leave a zero-filled entry with format 0, which fails at
    // any index but 0.
    if (static_cast<std::uint32_t>(kFormatTable[i].format) != i) {
      return false;
    }
  }
  return true;
}
// Evaluated while compiling, at no cost at run time. Reordering or dropping rows needs the same
// change in the TextureFormat numbering.
static_assert(TableIsIndexedByFormat());

}  // namespace

// The mask acts as a modulo only because the table has 64 rows, a power of two: 63 has its low six
// bits set, so 70 becomes 6 and yields k_8_8_8_8. With a count that is no power of two some rows
// could not be reached. The result is never null; a number that is too large gives a valid but
// possibly unrelated format instead of an error.
const FormatInfo* FormatInfo::Get(std::uint32_t format) {
  // Format numbers are 6-bit fields of guest data; masking keeps a caller
  // that passes a wider value inside the table.
  return &kFormatTable[format & (xenos::kTextureFormatCount - 1)];
}

}  // namespace qel::graphics
