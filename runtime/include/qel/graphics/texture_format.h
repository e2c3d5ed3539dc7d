#pragma once

// Guest texture formats and the enumerations of the Xenos texture fetch
// constant, with the static table of the 64 guest formats.
//
// Everything here is constant data and pure functions, callable from any
// thread. The native scene renderer reads guest textures with these, so the
// table and the enumeration values are part of the library's interface.

#include <cstdint>

namespace qel::graphics::xenos {

// Format number of a texture fetch constant (dword 1 bits 0-5).
enum class TextureFormat : std::uint32_t {
  k_1_REVERSE = 0,
  k_1 = 1,
  k_8 = 2,
  k_1_5_5_5 = 3,
  k_5_6_5 = 4,
  k_6_5_5 = 5,
  k_8_8_8_8 = 6,
  k_2_10_10_10 = 7,
  k_8_A = 8,
  k_8_B = 9,
  k_8_8 = 10,
  k_Cr_Y1_Cb_Y0_REP = 11,
  k_Y1_Cr_Y0_Cb_REP = 12,
  k_16_16_EDRAM = 13,
  k_8_8_8_8_A = 14,
  k_4_4_4_4 = 15,
  k_10_11_11 = 16,
  k_11_11_10 = 17,
  k_DXT1 = 18,
  k_DXT2_3 = 19,
  k_DXT4_5 = 20,
  k_16_16_16_16_EDRAM = 21,
  k_24_8 = 22,
  k_24_8_FLOAT = 23,
  k_16 = 24,
  k_16_16 = 25,
  k_16_16_16_16 = 26,
  k_16_EXPAND = 27,
  k_16_16_EXPAND = 28,
  k_16_16_16_16_EXPAND = 29,
  k_16_FLOAT = 30,
  k_16_16_FLOAT = 31,
  k_16_16_16_16_FLOAT = 32,
  k_32 = 33,
  k_32_32 = 34,
  k_32_32_32_32 = 35,
  k_32_FLOAT = 36,
  k_32_32_FLOAT = 37,
  k_32_32_32_32_FLOAT = 38,
  k_32_AS_8 = 39,
  k_32_AS_8_8 = 40,
  k_16_MPEG = 41,
  k_16_16_MPEG = 42,
  k_8_INTERLACED = 43,
  k_32_AS_8_INTERLACED = 44,
  k_32_AS_8_8_INTERLACED = 45,
  k_16_INTERLACED = 46,
  k_16_MPEG_INTERLACED = 47,
  k_16_16_MPEG_INTERLACED = 48,
  k_DXN = 49,
  k_8_8_8_8_AS_16_16_16_16 = 50,
  k_DXT1_AS_16_16_16_16 = 51,
  k_DXT2_3_AS_16_16_16_16 = 52,
  k_DXT4_5_AS_16_16_16_16 = 53,
  k_2_10_10_10_AS_16_16_16_16 = 54,
  k_10_11_11_AS_16_16_16_16 = 55,
  k_11_11_10_AS_16_16_16_16 = 56,
  k_32_32_32_FLOAT = 57,
  k_DXT3A = 58,
  k_DXT5A = 59,
  k_CTX1 = 60,
  k_DXT3A_AS_1_1_1_1 = 61,
  k_8_8_8_8_GAMMA_EDRAM = 62,
  k_2_10_10_10_FLOAT_EDRAM = 63,
};

inline constexpr std::uint32_t kTextureFormatCount = 64;

// Byte order of guest GPU data (the 2-bit endian field of fetch constants and
// memory-touching packets).
enum class Endian : std::uint32_t {
  kNone = 0,
  k8in16 = 1,   // bytes swapped inside each 16-bit unit
  k8in32 = 2,   // bytes reversed inside each 32-bit unit
  k16in32 = 3,  // 16-bit halves swapped inside each 32-bit unit
};

// A 32-bit word of guest GPU data in host order (or back: each swap is its
// own inverse).
constexpr std::uint32_t GpuSwap(std::uint32_t value, Endian endian) {
  switch (endian) {
    case Endian::k8in16:
      return ((value & 0x00FF00FF) << 8) | ((value >> 8) & 0x00FF00FF);
    case Endian::k8in32:
      return (value >> 24) | ((value >> 8) & 0xFF00) | ((value << 8) & 0xFF0000) | (value << 24);
    case Endian::k16in32:
      return (value >> 16) | (value << 16);
    case Endian::kNone:
      break;
  }
  return value;
}

// Texture dimension of a fetch constant (dword 5 bits 9-10).
enum class DataDimension : std::uint32_t {
  k1D = 0,
  k2D = 1,
  k3D = 2,
  kCube = 3,
};

// "1D", "2D", "3D", "cube"; "unknown" for other values.
const char* GetDataDimensionName(DataDimension dimension);

// Addressing of coordinates outside [0, 1] (3-bit code per axis).
enum class ClampMode : std::uint32_t {
  kRepeat = 0,
  kMirroredRepeat = 1,
  kClampToEdge = 2,
  kMirrorClampToEdge = 3,
  kClampToHalfway = 4,
  kMirrorClampToHalfway = 5,
  kClampToBorder = 6,
  kMirrorClampToBorder = 7,
};

}  // namespace qel::graphics::xenos

namespace qel::graphics {

enum class FormatType : std::uint32_t {
  // Also a colour render-target format: resolves and memory exports accept
  // only these.
  kColor = 0,
  // Uncompressed, but not a colour format.
  kUncompressed = 1,
  // Stored in blocks of several texels (block compression, packed YUV,
  // packed 8-bit).
  kCompressed = 2,
};

// One row of the constant format table.
struct FormatInfo {
  xenos::TextureFormat format;
  const char* name;  // "k_DXT1" ...
  FormatType type;
  std::uint32_t block_width;   // texels per block
  std::uint32_t block_height;  // texels per block
  std::uint32_t bits_per_pixel;

  // The table row of a format number. Only the low 6 bits are used, so any
  // value yields a row of the table (never null).
  static const FormatInfo* Get(std::uint32_t format);
  static const FormatInfo* Get(xenos::TextureFormat format) {
    return Get(static_cast<std::uint32_t>(format));
  }

  std::uint32_t bits_per_block() const { return block_width * block_height * bits_per_pixel; }
  // Bytes of one block; 0 for the 1-bit-per-texel formats.
  std::uint32_t bytes_per_block() const { return bits_per_block() / 8; }
};

}  // namespace qel::graphics
