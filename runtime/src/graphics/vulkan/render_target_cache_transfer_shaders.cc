// The fragment shaders of render-target ownership transfers, generated per
// key with the translator's SPIR-V builder and number-format emitters, and
// their module cache.

#include <glslang/SPIRV/GLSL.std.450.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "graphics/spirv/builder.h"
#include "graphics/spirv/shader_translator.h"
#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/render_target_cache.h"
#include "graphics/vulkan/render_target_cache_shader_generator.h"
#include "graphics/vulkan/render_target_cache_transfer.h"
#include "qel/core/logging.h"

namespace qel::graphics::vulkan {

// Fills in the component count, whether a texel holds two 32-bit words, and the output vector
// size. For an unlisted format it returns false and leaves info_out untouched, so the caller must
// have initialized it; Generate then skips the shader body.
bool GetTransferColorFormatInfo(std::uint32_t format, TransferColorFormatInfo& info_out) {
  switch (format) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 10:
    case 12:
      info_out = {4, false, 4};
      return true;
    case 4:
    case 6:
      info_out = {2, false, 2};
      return true;
    case 5:
    case 7:
      info_out = {4, true, 4};
      return true;
    case 14:
      info_out = {1, false, 1};
      return true;
    case 15:
      info_out = {2, true, 2};
      return true;
    default:
      return false;
  }
}

// CPU counterpart of the unorm branch of GuestDepthToFloat; change both together or their depths
// will stop matching bit for bit. Bits above the low 24 are dropped. For 0xFFFFFF the sum rounds
// to 2^24 and the result is exactly 1.0. For 1 the sum ties down to 1.0, giving 2^-24, whose
// product with 16777215 is just below 1, so the next float up is returned.
float Unorm24ToHostDepth(std::uint32_t depth24) {
  depth24 &= 0xFFFFFF;
  // The shaders' (e + e * 2^-24) * 2^-24 in single precision: the product
  // and the scaling are exact in double, so the one rounding to float is
  // the shaders' rounding of the sum; then the same step up where the
  // exact d * 16777215 is below e.
  const double e = double(depth24);
  // The outer cast is the one rounding step; the scale by 2^-24 merely changes the exponent.
  const float d = float(e + e * 0x1p-24) * 0x1p-24f;
  return double(d) * 16777215.0 < e ? std::nextafter(d, 2.0f) : d;
}

namespace {

using xenos::ColorRenderTargetFormat;
using xenos::MsaaSamples;

// These are the encodings used by the sample fields of the key, not sample counts. 4x halves a
// tile's width, while both 2x and 4x halve its height, so the tile sizes below test for k4X and
// for "not k1X".
constexpr std::uint32_t k1X = 0;
constexpr std::uint32_t k2X = 1;
constexpr std::uint32_t k4X = 2;

// Both formats pack four 8-bit components alike, so a transfer between them can skip the packing
// into a word. They differ in whether red, green and blue are gamma encoded, which matters here
// when the host stores format 1 linearly.
bool IsGammaPair(std::uint32_t format) { return format == 0 || format == 1; }
// Formats 2 and 10 give the same word for the same component values, as ColorWords shows, so
// components can be copied between them directly.
bool Is1010102Unorm(std::uint32_t format) { return format == 2 || format == 10; }
bool Is1010102Float(std::uint32_t format) { return format == 3 || format == 12; }

// One generation: the builder, the common types and the key's facts.
class TransferShaderGenerator : public RenderTargetShaderGenerator {
 public:
  TransferShaderGenerator(const TransferShaderOptions& options, TransferShaderKey key)
      : options_(options), key_(key) {}

  // Builds the module in the generator's single builder, closing the function and dumping the
  // words at the end, so a generator serves for one call.
  std::vector<std::uint32_t> Generate();

 private:
  spv::Id Op2(spv::Op op, spv::Id type, spv::Id a, spv::Id c) {
    return b_.createBinOp(op, type, a, c);
  }
  spv::Id Sub(spv::Id a, spv::Id c) { return UOp(spv::OpISub, a, c); }
  // Flips bit 0. With native 2x MSAA, host sample 0 stands for the lower of a pixel's two sample
  // rows and sample 1 for the upper, so this converts between sample index and row in either
  // direction.
  spv::Id Xor1(spv::Id a) { return UOp(spv::OpBitwiseXor, a, U(1)); }
  // Replaces `count` bits of `base` at `offset` with the low bits of
  // `value`.
  spv::Id Insert(spv::Id base, spv::Id value, std::uint32_t offset, std::uint32_t count) {
    // An offset of 1 with a count of 31 appends a bit to a coordinate: Insert(s, px, 1, 31) is px
    // * 2 + (s & 1). An offset of 0 with a count of 1 replaces just the lowest bit of the base.
    return b_.createQuadOp(spv::OpBitFieldInsert, type_uint_, base, value, U(offset), U(count));
  }
  spv::Id Extract(spv::Id value, std::uint32_t offset, std::uint32_t count) {
    return b_.createTriOp(spv::OpBitFieldUExtract, type_uint_, value, U(offset), U(count));
  }
  spv::Id ToFloat(spv::Id u) { return b_.createUnaryOp(spv::OpConvertUToF, type_float_, u); }
  spv::Id FloatOf(spv::Id u) { return b_.createUnaryOp(spv::OpBitcast, type_float_, u); }
  spv::Id UnormToFloat(spv::Id u, float scale) {
    // NoContraction keeps a driver from fusing this product into a later addition, which would
    // change its rounding and could move the code that the value is stored as.
    return b_.createNoContractionBinOp(spv::OpFMul, type_float_, ToFloat(u), F(1.0f / scale));
  }
  spv::Id Clamp(spv::Id f, float low, float high) {
    return b_.createTriBuiltinCall(type_float_, glsl_, GLSLstd450FClamp, f, F(low), F(high));
  }
  spv::Id Encode(spv::Id f) {
    return SpirvShaderTranslator::LinearToPWLGamma(b_, f, false, glsl_);
  }
  spv::Id Decode(spv::Id f) { return SpirvShaderTranslator::PWLGammaToLinear(b_, f, false, glsl_); }
  // The encode of a linear value read from the gamma format's unorm16
  // storage. The guest encodes exactly and truncates, so a code's own point
  // on the curve gives that code; the host stored the nearest unorm16 step,
  // up to half a step below the point, and the float product of even an
  // exact point can land just under the code. Truncating from one step
  // higher gives every code written from 8 bits back, and moves any other
  // value by less than 0.016 of a code.
  spv::Id EncodeStored(spv::Id f) {
    return Encode(b_.createNoContractionBinOp(spv::OpFAdd, type_float_, f, F(1.0f / 65535.0f)));
  }

  // The pitch, other pitch and tile offset fields of an address constant.
  struct SourceLocation {
    spv::Id coord;   // int2
    spv::Id sample;  // uint
    // Set when a 64-bit source feeds a 32-bit destination; a nonzero value at run time selects the
    // upper half of the source components. In the other cases it stays NoResult.
    spv::Id half_select = spv::NoResult;
  };
  // Steps from the destination pixel to the source pixel and sample.
  SourceLocation LocateSource(std::uint32_t source_samples, bool s64, bool swap_columns,
                              spv::Id address);
  spv::Id Fetch(spv::Id image_variable, spv::Id result_type, spv::Id coord, spv::Id sample,
                bool multisampled);
  // p16 of a component.
  spv::Id Pack16(spv::Id value, bool integer, bool float_like);
  // u16 of a word's half, as the view's component.
  spv::Id Unpack16(spv::Id word, std::uint32_t half, bool integer, bool float_like);
  // The guest words of colour components (two for 64-bit formats).
  std::vector<spv::Id> ColorWords(std::uint32_t format, const std::vector<spv::Id>& c,
                                  bool integer, bool float_like);
  // The guest depth of a host depth value (d24).
  spv::Id GuestDepth(std::uint32_t depth_format, spv::Id depth);
  spv::Id GuestDepthToFloat(std::uint32_t depth_format, spv::Id e);

  // Held by reference, so the caller's options must outlive the generator.
  const TransferShaderOptions& options_;
  TransferShaderKey key_;
  spv::Id push_constants_ = spv::NoResult;
  // The destination tile index, with px_ and py_ as the pixel position inside that tile. Generate
  // sets these, sample_, dest_samples_ and d64_ before it calls LocateSource, which takes them
  // from here rather than as arguments.
  spv::Id dest_tile_ = spv::NoResult;
  spv::Id px_ = spv::NoResult;
  spv::Id py_ = spv::NoResult;
  // Stays NoResult for a single-sampled destination, where the code below uses sample 0 instead.
  spv::Id sample_ = spv::NoResult;
  std::uint32_t dest_samples_ = 0;
  bool d64_ = false;
};

// Treats both sides as views of a tile of 80 by 16 32-bit words, times the resolution scale. A
// 64-bit pixel spans two columns, a 4x pixel two columns and two rows of samples, a 2x pixel two
// rows. It first matches columns (and rows for a 4x source), then rows for the other sources, then
// swaps tile halves if asked, and last turns the tile index into image coordinates through the
// source's own pitch.
TransferShaderGenerator::SourceLocation TransferShaderGenerator::LocateSource(
    std::uint32_t S, bool s64, bool swap_columns, spv::Id address) {
  const std::uint32_t D = dest_samples_;
  const bool n = options_.native_2x_msaa;
  const bool d64 = d64_;
  spv::Id px = px_, py = py_;
  spv::Id s = sample_ != spv::NoResult ? sample_ : U(0);
  spv::Id qx = px, qy = py, ss = s;
  spv::Id hsel = spv::NoResult;
  if (d64 == s64) {
    // With equal word size and sample count the position inside the tile carries over unchanged.
    if (S == D) {
    } else if (S == k4X && D == k2X) {
      // A 4x sample index has the column in bit 0 and the row in bit 1. The column is the low bit
      // of px and the row comes from the 2x sample. Without native 2x the samples in use are 0 and
      // 3, whose bit 1 is already the row. With native 2x, px 5 and sample 0 give source sample 3
      // of pixel column 2.
      ss = n ? Insert(px, Xor1(s), 1, 31) : Insert(s, px, 0, 1);
      qx = Shr(px, 1);
    } else if (S == k4X && D == k1X) {
      // Both sample bits come from the pixel position: px 5, py 3 lands on sample 3 of source
      // pixel (2, 1).
      ss = Insert(And(px, 1), py, 1, 1);
      qx = Shr(px, 1);
      qy = Shr(py, 1);
    } else if (D == k4X) {
      // The sample's column bit becomes the low bit of the source column. Its row bit is handled
      // below, together with the other sources that are not 4x.
      qx = Insert(s, px, 1, 31);
    }
  } else if (s64) {
    if (D == k4X) {
      if (S == k4X) {
        // A 64-bit 4x source pixel spans four word columns and the destination pixel two, so the
        // low bit of px picks the source sample column while the row bit of s is kept.
        ss = Insert(s, px, 0, 1);
        qx = Shr(px, 1);
      }
      // The destination sample's column decides which of the two words of the 64-bit texel it
      // receives.
      hsel = And(s, 1);
    } else {
      if (S == k4X) {
        // The destination pixel is one word wide and the source pixel four, so px splits into
        // pixel, sample column and word: px 7 is source pixel 1, sample column 1, upper word.
        spv::Id q = And(Shr(px, 1), 1);
        if (D == k2X) {
          ss = n ? Insert(q, Xor1(s), 1, 1) : Insert(s, q, 0, 1);
        } else {
          ss = Insert(q, py, 1, 1);
          qy = Shr(py, 1);
        }
        qx = Shr(px, 2);
      } else {
        qx = Shr(px, 1);
      }
      hsel = And(px, 1);
    }
  } else {
    // A 64-bit destination takes two neighbouring 32-bit words. These cases locate the left one,
    // with bit 0 of the sample (4x source) or of the column (other sources) clear, so that
    // Generate reaches the right one by setting that bit.
    if (S == k4X && D == k4X) {
      ss = And(s, 2);
      qx = Insert(s, px, 1, 31);
    } else if (S == k4X && D == k2X) {
      ss = n ? Shl(Xor1(s), 1) : And(s, 2);
    } else if (S == k4X) {
      ss = Shl(And(py, 1), 1);
      qy = Shr(py, 1);
    } else if (D == k4X) {
      // Four source columns fall under one destination pixel, two for each sample column: px 3
      // with sample 1 starts at column 14, and the second fetch reads 15.
      qx = Insert(Shl(px, 2), s, 1, 1);
    } else {
      qx = Shl(px, 1);
    }
  }
  // Row matching for 1x and 2x sources; the branches above have already done it for 4x ones.
  // Columns need nothing more here.
  if (S != k4X && S != D) {
    if (D == k4X && S == k1X) {
      qy = Insert(Shr(s, 1), py, 1, 31);
    } else if (D == k4X && S == k2X) {
      spv::Id t = Shr(s, 1);
      // Without native 2x, the two rows live in samples 0 and 3 of a 4x image, and copying the row
      // bit into bit 1 yields just those two values. With native 2x the row is flipped instead:
      // row 1 is sample 0.
      ss = n ? Xor1(t) : Insert(t, t, 1, 1);
    } else if (D == k2X && S == k1X) {
      // Two source rows lie under one 2x destination pixel. The row is the flipped sample index
      // with native 2x; otherwise it is bit 1 of sample 0 or 3.
      qy = Insert(n ? Xor1(s) : Shr(s, 1), py, 1, 31);
    } else if (D == k1X && S == k2X) {
      spv::Id t = And(py, 1);
      ss = n ? Xor1(t) : Insert(t, t, 1, 1);
      qy = Shr(py, 1);
    }
  }
  const std::uint32_t tile_width = 80 * options_.draw_resolution_scale_x;
  const std::uint32_t tile_height = 16 * options_.draw_resolution_scale_y;
  if (swap_columns) {
    // Colour and depth tiles have their left and right 40-sample halves exchanged. Half is counted
    // in source pixels: 40 for a 32-bit 1x source at scale 1, where column 0 becomes 40 and 79
    // becomes 39, but 20 for the same source at 4x.
    const std::uint32_t half = tile_width >> ((s64 ? 1 : 0) + (S == k4X ? 1 : 0) + 1);
    spv::Id low = b_.createBinOp(spv::OpULessThan, type_bool_, qx, U(half));
    qx = b_.createTriOp(spv::OpSelect, type_uint_, low, Add(qx, U(half)), Sub(qx, U(half)));
  }
  // The tile offset is signed, in the top 12 bits of the address constant, hence the
  // sign-extending extract.
  spv::Id offset = b_.createTriOp(spv::OpBitFieldSExtract, type_int_,
                                  b_.createUnaryOp(spv::OpBitcast, type_int_, address),
                                  U(20), U(12));
  // Tile indices wrap at 2048, so destination tile 0 with an offset of -1 reads tile 2047. The
  // wrap has to come before the division by the pitch, since it changes both row and column.
  spv::Id tile = And(Add(dest_tile_, BitsOf(offset)), 2047);
  // The source pitch in tiles, from bits 10 to 19; the destination's is in bits 0 to 9. It is a
  // divisor, and SPIR-V leaves division by zero undefined, so the constant must hold a nonzero
  // pitch.
  spv::Id pitch = Extract(address, 10, 10);
  spv::Id row = UOp(spv::OpUDiv, tile, pitch);
  spv::Id column = UOp(spv::OpUMod, tile, pitch);
  // At scale 1 with a 32-bit 1x source and a pitch of 10, tile 13 is row 1, column 3, so its
  // pixels start at (240, 16).
  spv::Id x = Add(Mul(column, U(tile_width >> ((s64 ? 1 : 0) + (S == k4X ? 1 : 0)))), qx);
  spv::Id y = Add(Mul(row, U(tile_height >> (S != k1X ? 1 : 0))), qy);
  SourceLocation location;
  location.coord = b_.createCompositeConstruct(
      type_int2_, {b_.createUnaryOp(spv::OpBitcast, type_int_, x),
                   b_.createUnaryOp(spv::OpBitcast, type_int_, y)});
  location.sample = ss;
  location.half_select = hsel;
  return location;
}

spv::Id TransferShaderGenerator::Fetch(spv::Id image_variable, spv::Id result_type, spv::Id coord,
                                       spv::Id sample, bool multisampled) {
  spv::Id image = b_.createLoad(image_variable, spv::NoPrecision);
  std::vector<spv::IdImmediate> operands = {{true, image}, {true, coord}};
  // A multisampled fetch must name its sample and takes no level of detail. A single-sampled one
  // reads level 0 and ignores the sample argument.
  if (multisampled) {
    operands.push_back({false, spv::ImageOperandsSampleMask});
    operands.push_back({true, b_.createUnaryOp(spv::OpBitcast, type_int_, sample)});
  } else {
    operands.push_back({false, spv::ImageOperandsLodMask});
    operands.push_back({true, b_.makeIntConstant(0)});
  }
  return b_.createOp(spv::OpImageFetch, result_type, operands);
}

// Packs one component into the low 16 bits with the upper bits clear, so that callers can OR two
// results into a word. Integer views already hold the bits, float ones go through a half-float
// pack, and the rest are signed normalized: -1.0 scales to -32767 and is masked to 0x8001.
spv::Id TransferShaderGenerator::Pack16(spv::Id value, bool integer, bool float_like) {
  if (integer) return And(value, 0xFFFF);
  if (float_like) {
    spv::Id pair = b_.createCompositeConstruct(b_.makeVectorType(type_float_, 2), {value, F(0)});
    return And(b_.createUnaryBuiltinCall(type_uint_, glsl_, GLSLstd450PackHalf2x16, pair), 0xFFFF);
  }
  spv::Id scaled = b_.createNoContractionBinOp(spv::OpFMul, type_float_, Clamp(value, -1, 1),
                                               F(32767.0f));
  // RoundEven rather than Round, because Round leaves the direction of exact halves to the
  // implementation.
  scaled = b_.createUnaryBuiltinCall(type_float_, glsl_, GLSLstd450RoundEven, scaled);
  return And(BitsOf(b_.createUnaryOp(spv::OpConvertFToS, type_int_, scaled)), 0xFFFF);
}

// The reverse of Pack16 for half 0 (low) or 1 (high) of a word.
spv::Id TransferShaderGenerator::Unpack16(spv::Id word, std::uint32_t half, bool integer,
                                          bool float_like) {
  if (integer) return Extract(word, 16 * half, 16);
  if (float_like) {
    spv::Id pair = b_.createUnaryBuiltinCall(b_.makeVectorType(type_float_, 2), glsl_,
                                             GLSLstd450UnpackHalf2x16, word);
    return b_.createCompositeExtract(pair, type_float_, half);
  }
  // The signed extract extends the sign of the chosen half, so 0x8001 becomes -32767 and then
  // -1.0.
  spv::Id code = b_.createTriOp(spv::OpBitFieldSExtract, type_int_,
                                b_.createUnaryOp(spv::OpBitcast, type_int_, word), U(16 * half),
                                U(16));
  spv::Id f = b_.createUnaryOp(spv::OpConvertSToF, type_float_, code);
  f = b_.createNoContractionBinOp(spv::OpFMul, type_float_, f, F(1.0f / 32767.0f));
  // The code 0x8000 is -32768 and would land slightly below -1, so it is clamped to the same value
  // as 0x8001.
  return Clamp(f, -1, 1);
}

// Rebuilds the guest's bit pattern from host components, component 0 in the lowest bits, and for
// 64-bit formats returns the word of the first half of the components first. An unknown format
// gives an empty vector; Generate rules those out before its callers index the result.
std::vector<spv::Id> TransferShaderGenerator::ColorWords(std::uint32_t format,
                                                         const std::vector<spv::Id>& c,
                                                         bool integer, bool float_like) {
  switch (format) {
    case 0:
    case 1: {
      spv::Id word = spv::NoResult;
      for (std::uint32_t i = 0; i < 4; ++i) {
        spv::Id value = c[i];
        // Alpha, component 3, is not gamma encoded and is left as it is.
        if (format == 1 && i < 3 && options_.gamma_separate) value = EncodeStored(value);
        spv::Id code = Shl(Unorm(value, 255.0f), 8 * i);
        word = i ? Or(word, code) : code;
      }
      return {word};
    }
    case 2:
    case 10: {
      spv::Id word = Unorm(c[0], 1023.0f);
      word = Or(word, Shl(Unorm(c[1], 1023.0f), 10));
      word = Or(word, Shl(Unorm(c[2], 1023.0f), 20));
      return {Or(word, Shl(Unorm(c[3], 3.0f), 30))};
    }
    case 3:
    case 12: {
      spv::Id word = spv::NoResult;
      for (std::uint32_t i = 0; i < 3; ++i) {
        // Each of the three colour components becomes a 10-bit float code, placed at bits 0, 10
        // and 20.
        spv::Id code =
            Shl(SpirvShaderTranslator::UnclampedFloat32To7e3(b_, c[i], glsl_), 10 * i);
        word = i ? Or(word, code) : code;
      }
      // Alpha stays a two-bit normalized value even in the float formats and is limited to 0 to 1
      // before scaling, so 1.0 gives 3 in the top two bits.
      return {Or(word, Shl(Unorm(Clamp(c[3], 0, 1), 3.0f), 30))};
    }
    case 4:
    case 6:
      return {Or(Pack16(c[0], integer, float_like), Shl(Pack16(c[1], integer, float_like), 16))};
    case 5:
    case 7:
      return {Or(Pack16(c[0], integer, float_like), Shl(Pack16(c[1], integer, float_like), 16)),
              Or(Pack16(c[2], integer, float_like), Shl(Pack16(c[3], integer, float_like), 16))};
    case 14:
      // The 32-bit formats are moved as bits, with no numeric conversion, whether the view is
      // integer or float.
      return {integer ? c[0] : BitsOf(c[0])};
    case 15:
      return {integer ? c[0] : BitsOf(c[0]), integer ? c[1] : BitsOf(c[1])};
    default:
      return {};
  }
}

// Quantizes a host depth to the 24-bit code of the given guest format. Neither branch clamps here,
// so the depth must already lie in 0 to 1. Generate also uses this to tell whether a stored host
// depth still stands for the guest's current value.
spv::Id TransferShaderGenerator::GuestDepth(std::uint32_t depth_format, spv::Id depth) {
  if (depth_format == std::uint32_t(xenos::DepthRenderTargetFormat::kD24FS8)) {
    return SpirvShaderTranslator::PreClampedDepthTo20e4(b_, depth, options_.depth_float24_round,
                                                        true, glsl_);
  }
  spv::Id scaled = b_.createNoContractionBinOp(spv::OpFMul, type_float_, depth, F(16777215.0f));
  scaled = b_.createUnaryBuiltinCall(type_float_, glsl_, GLSLstd450RoundEven, scaled);
  return b_.createUnaryOp(spv::OpConvertFToU, type_uint_, scaled);
}

// Gives the host depth for a 24-bit code, chosen so that GuestDepth on the same format returns the
// code; later transfers of the same contents then do not drift.
spv::Id TransferShaderGenerator::GuestDepthToFloat(std::uint32_t depth_format, spv::Id e) {
  if (depth_format == std::uint32_t(xenos::DepthRenderTargetFormat::kD24FS8)) {
    return SpirvShaderTranslator::Depth20e4To32(b_, e, 0, true, false, glsl_);
  }
  // e / 0xFFFFFF as (e + e * 2^-24) * 2^-24: only correctly rounded
  // multiplications and an addition, and the nearest float to the quotient
  // except at powers of two, so roundEven(d * 16777215) gives every e back
  // (e * 2^-24 alone lowers odd e below 2^23 by one there).
  spv::Id ef = ToFloat(e);
  spv::Id sum = b_.createNoContractionBinOp(
      spv::OpFAdd, type_float_, ef,
      b_.createNoContractionBinOp(spv::OpFMul, type_float_, ef, F(1.0f / 16777216.0f)));
  spv::Id d = b_.createNoContractionBinOp(spv::OpFMul, type_float_, sum, F(1.0f / 16777216.0f));
  // The sum ties to even for e = 2^k, leaving d just below e / 0xFFFFFF; a
  // host may truncate d * 16777215 when storing unorm24 depth, so one step
  // up puts d * 16777215 within [e, e + 0.5) for every e (the product is
  // exact in single precision there, and at or above e elsewhere).
  spv::Id scaled = b_.createNoContractionBinOp(spv::OpFMul, type_float_, d, F(16777215.0f));
  spv::Id below = b_.createBinOp(spv::OpFOrdLessThan, type_bool_, scaled, ef);
  // Adding 1 to the bits of a positive float yields the next float up. A code of 0 does not take
  // this path, as 0 is not below 0.
  return b_.createTriOp(spv::OpSelect, type_float_, below, FloatOf(Add(BitsOf(d), U(1))), d);
}

// Reads the key into facts about both sides, declares just the inputs and outputs which that
// transfer kind needs, emits the body, then closes and serializes the module. For an unknown kind
// or format the body is skipped, and a module with an empty main still comes out.
std::vector<std::uint32_t> TransferShaderGenerator::Generate() {
  const TransferKind kind = key_.transfer_kind();
  const std::uint32_t kind_index = std::uint32_t(kind);
  // An index beyond the table falls back to the colour entry so that the declarations below can
  // still run; kind_known then keeps the body from being emitted.
  const bool kind_known = kind_index < std::uint32_t(TransferKind::kCount);
  const TransferKindInfo kind_info =
      kind_known ? kTransferKindInfos[kind_index]
                 : TransferKindInfo{TransferOutputKind::kColor, TransferLayoutKind::kColorSource};
  const TransferOutputKind output = kind_info.output;
  const TransferLayoutInfo layout = kTransferLayoutInfos[std::uint32_t(kind_info.layout)];
  const bool source_is_color = (layout.used_descriptor_sets &
                                kTransferUsedDescriptorSetColorImage) != 0;
  const std::uint32_t dest_format = key_.dest_format;
  const std::uint32_t source_format = key_.source_format;
  dest_samples_ = key_.dest_samples;
  const std::uint32_t S = key_.source_samples;

  TransferColorFormatInfo source_color = {}, dest_color = {};
  // Depth formats are valid as 0 and 1; colour formats are looked up, which also fills in
  // source_color or dest_color.
  const bool source_format_known =
      kind_known && (source_is_color ? GetTransferColorFormatInfo(source_format, source_color)
                                     : source_format <= 1);
  const bool dest_format_known =
      kind_known && (output == TransferOutputKind::kColor
                         ? GetTransferColorFormatInfo(dest_format, dest_color)
                         : dest_format <= 1);
  const bool s64 = source_is_color && source_color.is_64bpp;
  d64_ = output == TransferOutputKind::kColor && dest_color.is_64bpp;
  // Tells whether the host view of a colour format exposes raw bits as unsigned integers. An unset
  // callback counts as no.
  auto is_integer = [&](std::uint32_t format, std::uint32_t samples) {
    return options_.color_transfer_is_integer &&
           options_.color_transfer_is_integer(ColorRenderTargetFormat(format),
                                              MsaaSamples(samples));
  };
  // Formats 6 and 7 are always treated as half floats, whereas 4 and 5 depend on how the host
  // represents them. A callback that is not set means signed normalized.
  auto float_like = [&](std::uint32_t format) {
    if (format == 6 || format == 7) return true;
    return (format == 4 || format == 5) && options_.color16_float_like &&
           options_.color16_float_like(ColorRenderTargetFormat(format));
  };
  const bool source_integer = source_is_color && is_integer(source_format, S);
  const bool dest_integer =
      output == TransferOutputKind::kColor && is_integer(dest_format, dest_samples_);
  // Stencil can be written together with depth just when the output is depth and the device has
  // the export extension.
  const bool stencil_export = options_.stencil_export && output == TransferOutputKind::kDepth;

  DeclareCommonTypes(UnsignedPairType::kNotDeclared);
  std::vector<spv::Id> interface;

  spv::Id frag_coord = b_.createVariable(spv::NoPrecision, spv::StorageClassInput,
                                         b_.makeVectorType(type_float_, 4), "gl_FragCoord");
  b_.addDecoration(frag_coord, spv::DecorationBuiltIn, spv::BuiltInFragCoord);
  interface.push_back(frag_coord);
  spv::Id sample_id = spv::NoResult;
  spv::Id sample_spec = spv::NoResult;
  if (dest_samples_ != k1X) {
    // With sample-rate shading one pipeline covers the destination samples through gl_SampleID.
    // Otherwise the sample index is a specialization constant, defaulting to 0, and a pipeline
    // handles the one sample it was specialized for.
    if (options_.sample_rate_shading) {
      b_.addCapability(spv::CapabilitySampleRateShading);
      sample_id = b_.createVariable(spv::NoPrecision, spv::StorageClassInput, type_int_,
                                    "gl_SampleID");
      // Vulkan requires integer fragment inputs to be flat.
      b_.addDecoration(sample_id, spv::DecorationFlat);
      b_.addDecoration(sample_id, spv::DecorationBuiltIn, spv::BuiltInSampleId);
      interface.push_back(sample_id);
    } else {
      sample_spec = b_.makeUintConstant(0, true);
      b_.addName(sample_spec, "pl_transfer_sample_id");
      b_.addDecoration(sample_spec, spv::DecorationSpecId, 0);
    }
  }

  auto set_index = [&](std::uint32_t bit) {
    // Numbers the descriptor sets without gaps by counting the used sets with lower bits: with
    // used bits 0b1010, bit 0b1000 gets set 1. The argument must be a single bit.
    return std::uint32_t(std::popcount(layout.used_descriptor_sets & (bit - 1)));
  };
  auto image_variable = [&](spv::Id sampled_type, bool multisampled, const char* name,
                            std::uint32_t set, std::uint32_t binding) {
    spv::Id type = b_.makeImageType(sampled_type, spv::Dim2D, false, false, multisampled, 1,
                                    spv::ImageFormatUnknown);
    spv::Id variable =
        b_.createVariable(spv::NoPrecision, spv::StorageClassUniformConstant, type, name);
    b_.addDecoration(variable, spv::DecorationDescriptorSet, int(set));
    b_.addDecoration(variable, spv::DecorationBinding, int(binding));
    return variable;
  };
  spv::Id source_color_image = spv::NoResult, source_depth_image = spv::NoResult,
          source_stencil_image = spv::NoResult, host_depth_image = spv::NoResult,
          host_depth_buffer = spv::NoResult;
  // The sampled type has to match the view's numeric class, so integer views are read as uint and
  // their bits arrive unconverted.
  spv::Id source_color_type = source_integer ? type_uint_ : type_float_;
  if (layout.used_descriptor_sets & kTransferUsedDescriptorSetColorImage) {
    source_color_image = image_variable(source_color_type, S != k1X, "pl_transfer_color",
                                        set_index(kTransferUsedDescriptorSetColorImage), 0);
  }
  if (layout.used_descriptor_sets & kTransferUsedDescriptorSetDepthStencilImages) {
    const std::uint32_t set = set_index(kTransferUsedDescriptorSetDepthStencilImages);
    // A stencil-bit transfer reads no depth and a depth transfer without export reads no stencil,
    // so the unused image is not declared. The bindings stay 0 for depth and 1 for stencil in
    // either case.
    if (output != TransferOutputKind::kStencilBit) {
      source_depth_image = image_variable(type_float_, S != k1X, "pl_transfer_depth", set, 0);
    }
    if (output != TransferOutputKind::kDepth || stencil_export) {
      source_stencil_image = image_variable(type_uint_, S != k1X, "pl_transfer_stencil", set, 1);
    }
  }
  if (layout.used_descriptor_sets & kTransferUsedDescriptorSetHostDepthBuffer) {
    spv::Id type_array = b_.makeRuntimeArray(type_uint_);
    b_.addDecoration(type_array, spv::DecorationArrayStride, 4);
    spv::Id type_block = b_.makeStructType({type_array}, "PlTransferHostDepthBuffer");
    b_.addMemberName(type_block, 0, "host_depth");
    b_.addMemberDecoration(type_block, 0, spv::DecorationOffset, 0);
    b_.addMemberDecoration(type_block, 0, spv::DecorationNonWritable);
    // Uniform storage with BufferBlock is the older SPIR-V form of a storage buffer, here
    // read-only with one uint per depth sample.
    b_.addDecoration(type_block, spv::DecorationBufferBlock);
    host_depth_buffer = b_.createVariable(spv::NoPrecision, spv::StorageClassUniform, type_block,
                                          "pl_transfer_host_depth_buffer");
    // Uses set 0 directly instead of set_index, so a layout with the host depth buffer must have
    // it as its first set.
    b_.addDecoration(host_depth_buffer, spv::DecorationDescriptorSet, 0);
    b_.addDecoration(host_depth_buffer, spv::DecorationBinding, 0);
  }
  if (layout.used_descriptor_sets & kTransferUsedDescriptorSetHostDepthImages) {
    host_depth_image = image_variable(type_float_, key_.host_depth_samples != k1X,
                                      "pl_transfer_host_depth",
                                      set_index(kTransferUsedDescriptorSetHostDepthImages), 0);
  }
  // Member indices in the push constant block; -1 means the layout does not use that constant, and
  // the code tests for it before loading either address.
  int member_host_depth_address = -1, member_address = -1, member_stencil_mask = -1;
  if (layout.used_push_constant_dwords) {
    std::vector<spv::Id> members;
    const char* names[3];
    const std::pair<std::uint32_t, int*> dwords[] = {
        {kTransferUsedPushConstantDwordHostDepthAddress, &member_host_depth_address},
        {kTransferUsedPushConstantDwordAddress, &member_address},
        {kTransferUsedPushConstantDwordStencilMask, &member_stencil_mask}};
    const char* const all_names[] = {"host_depth_address", "address", "stencil_mask"};
    // Packs the used constants tightly in this fixed order. If the address and the stencil mask
    // are used but the host depth address is not, they sit at byte offsets 0 and 4; whoever writes
    // the constants has to follow the same packing.
    for (std::uint32_t i = 0; i < 3; ++i) {
      if (!(layout.used_push_constant_dwords & dwords[i].first)) continue;
      *dwords[i].second = int(members.size());
      names[members.size()] = all_names[i];
      members.push_back(type_uint_);
    }
    spv::Id type_block = b_.makeStructType(members, "PlTransferPushConstants");
    for (std::size_t i = 0; i < members.size(); ++i) {
      b_.addMemberName(type_block, int(i), names[i]);
      b_.addMemberDecoration(type_block, unsigned(i), spv::DecorationOffset, int(4 * i));
    }
    b_.addDecoration(type_block, spv::DecorationBlock);
    push_constants_ = b_.createVariable(spv::NoPrecision, spv::StorageClassPushConstant,
                                        type_block, "pl_transfer_push_constants");
  }

  spv::Id fragment_data = spv::NoResult, frag_depth = spv::NoResult, frag_stencil = spv::NoResult;
  spv::Id dest_component_type = dest_integer ? type_uint_ : type_float_;
  spv::Id dest_output_type = dest_component_type;
  if (output == TransferOutputKind::kColor) {
    // The size of 4 for an unknown format merely keeps the declaration valid, as no body is
    // emitted then.
    const std::uint32_t size = dest_format_known ? dest_color.output_size : 4;
    // SPIR-V vectors have at least two components, so a one-component output is declared as a
    // scalar; the store at the end of the colour path makes the same distinction.
    if (size > 1) dest_output_type = b_.makeVectorType(dest_component_type, int(size));
    fragment_data = b_.createVariable(spv::NoPrecision, spv::StorageClassOutput, dest_output_type,
                                      "pl_transfer_fragment_data");
    b_.addDecoration(fragment_data, spv::DecorationLocation, int(key_.dest_color_slot));
    interface.push_back(fragment_data);
  } else if (output == TransferOutputKind::kDepth) {
    frag_depth =
        b_.createVariable(spv::NoPrecision, spv::StorageClassOutput, type_float_, "gl_FragDepth");
    b_.addDecoration(frag_depth, spv::DecorationBuiltIn, spv::BuiltInFragDepth);
    interface.push_back(frag_depth);
    if (options_.stencil_export) {
      b_.addExtension("SPV_EXT_shader_stencil_export");
      b_.addCapability(spv::CapabilityStencilExportEXT);
      frag_stencil = b_.createVariable(spv::NoPrecision, spv::StorageClassOutput, type_int_,
                                       "gl_FragStencilRefARB");
      b_.addDecoration(frag_stencil, spv::DecorationBuiltIn, spv::BuiltInFragStencilRefEXT);
      interface.push_back(frag_stencil);
    }
  }

  spv::Block* entry_block;
  spv::Function* function =
      b_.makeFunctionEntry(spv::NoPrecision, b_.makeVoidType(), "main", {}, {}, {}, &entry_block);
  auto push_constant = [&](int member) {
    return b_.createLoad(b_.createAccessChain(spv::StorageClassPushConstant, push_constants_,
                                              {b_.makeIntConstant(member)}),
                         spv::NoPrecision);
  };

  if (source_format_known && dest_format_known && member_address >= 0) {
    spv::Id address = push_constant(member_address);
    spv::Id coord = b_.createLoad(frag_coord, spv::NoPrecision);
    // The fragment coordinate lies inside the pixel, for instance at 5.5, so truncation gives the
    // pixel index.
    spv::Id x = b_.createUnaryOp(spv::OpConvertFToU, type_uint_,
                                 b_.createCompositeExtract(coord, type_float_, 0));
    spv::Id y = b_.createUnaryOp(spv::OpConvertFToU, type_uint_,
                                 b_.createCompositeExtract(coord, type_float_, 1));
    const std::uint32_t tile_width = 80 * options_.draw_resolution_scale_x;
    const std::uint32_t tile_height = 16 * options_.draw_resolution_scale_y;
    // The destination tile in pixels: at scale 1 it is 80 by 16 for 32-bit 1x, and 20 by 8 for
    // 64-bit 4x.
    const std::uint32_t dest_tile_width =
        tile_width >> ((d64_ ? 1 : 0) + (dest_samples_ == k4X ? 1 : 0));
    const std::uint32_t dest_tile_height = tile_height >> (dest_samples_ != k1X ? 1 : 0);
    spv::Id tx = UOp(spv::OpUDiv, x, U(dest_tile_width));
    px_ = UOp(spv::OpUMod, x, U(dest_tile_width));
    spv::Id ty = UOp(spv::OpUDiv, y, U(dest_tile_height));
    py_ = UOp(spv::OpUMod, y, U(dest_tile_height));
    // Numbers the tile with the destination pitch from the low ten bits. The 2048-tile wrap is
    // left until an offset has been added.
    dest_tile_ = Add(Mul(ty, And(address, 0x3FF)), tx);
    if (sample_id != spv::NoResult) {
      sample_ = BitsOf(b_.createLoad(sample_id, spv::NoPrecision));
    } else if (sample_spec != spv::NoResult) {
      sample_ = sample_spec;
    }

    // Exactly one side being colour means the tile halves are exchanged. A stencil-bit output
    // counts as depth here.
    const bool swap = source_is_color != (output == TransferOutputKind::kColor);
    SourceLocation source = LocateSource(S, s64, swap, address);
    // One 64-bit texel is assembled from two 32-bit source words, so a second fetch is needed.
    const bool two_fetches = d64_ && !s64;
    spv::Id second_coord = source.coord, second_sample = source.sample;
    if (two_fetches) {
      if (S == k4X) {
        // LocateSource returned the left sample column, with bit 0 clear, so the OR selects the
        // right one in the same pixel.
        second_sample = Or(source.sample, U(1));
      } else {
        spv::Id cx = b_.createCompositeExtract(source.coord, type_int_, 0);
        // The column from LocateSource is even, because the tile width and its half are even too,
        // so OR with 1 is the same as adding 1.
        cx = b_.createBinOp(spv::OpBitwiseOr, type_int_, cx, b_.makeIntConstant(1));
        second_coord = b_.createCompositeConstruct(
            type_int2_, {cx, b_.createCompositeExtract(source.coord, type_int_, 1)});
      }
    }
    const bool ms = S != k1X;

    // Fetched values: colour components, or depth and stencil, per fetch.
    std::vector<std::vector<spv::Id>> colors;
    std::vector<spv::Id> depths, stencils;
    const std::uint32_t fetch_count = two_fetches ? 2 : 1;
    for (std::uint32_t f = 0; f < fetch_count; ++f) {
      spv::Id fetch_coord = f ? second_coord : source.coord;
      spv::Id fetch_sample = f ? second_sample : source.sample;
      if (source_is_color) {
        spv::Id texel = Fetch(source_color_image, b_.makeVectorType(source_color_type, 4),
                              fetch_coord, fetch_sample, ms);
        std::vector<spv::Id> c;
        // A fetch always yields four components; those the format lacks are not taken over.
        for (std::uint32_t i = 0; i < source_color.components; ++i) {
          c.push_back(b_.createCompositeExtract(texel, source_color_type, i));
        }
        colors.push_back(std::move(c));
      } else {
        if (source_depth_image != spv::NoResult) {
          depths.push_back(b_.createCompositeExtract(
              Fetch(source_depth_image, b_.makeVectorType(type_float_, 4), fetch_coord,
                    fetch_sample, ms),
              type_float_, 0));
        }
        if (source_stencil_image != spv::NoResult) {
          stencils.push_back(b_.createCompositeExtract(
              Fetch(source_stencil_image, b_.makeVectorType(type_uint_, 4), fetch_coord,
                    fetch_sample, ms),
              type_uint_, 0));
        }
      }
    }
    // Moves the chosen half of a 64-bit texel into the first components, so the code below can
    // treat it as a 32-bit value. For format 5 with the upper half selected, c[0] and c[1] take
    // the values of c[2] and c[3]. Callers then use just the first word.
    if (s64 && !d64_ && source.half_select != spv::NoResult) {
      spv::Id high = b_.createBinOp(spv::OpINotEqual, type_bool_, source.half_select, U(0));
      std::vector<spv::Id>& c = colors[0];
      const std::uint32_t half = source_color.components / 2;
      for (std::uint32_t i = 0; i < half; ++i) {
        c[i] = b_.createTriOp(spv::OpSelect, source_color_type, high, c[half + i], c[i]);
      }
    }
    // Depth sources pass their stencil through unchanged here. For colour sources there is no
    // stencil image, and the depth path derives the value from the word.
    if (frag_stencil != spv::NoResult && !stencils.empty()) {
      b_.createStore(b_.createUnaryOp(spv::OpBitcast, type_int_, stencils[0]), frag_stencil);
    }
    const bool source_float_like = source_is_color && float_like(source_format);
    // The guest words of every fetch.
    auto words_of_fetch = [&](std::uint32_t f) -> std::vector<spv::Id> {
      if (source_is_color) {
        return ColorWords(source_format, colors[f], source_integer, source_float_like);
      }
      // A depth word has depth in bits 8 to 31 and stencil in bits 0 to 7. This needs both images,
      // which the declarations above provide for a depth source going to a colour output.
      spv::Id d24 = GuestDepth(source_format, depths[f]);
      return {Insert(stencils[f], d24, 8, 24)};
    };

    if (output == TransferOutputKind::kColor) {
      const bool dest_float_like = float_like(dest_format);
      spv::Id result = spv::NoResult;
      if (source_is_color && IsGammaPair(source_format) && IsGammaPair(dest_format)) {
        std::vector<spv::Id> c = colors[0];
        // The same words as the word path: linear storage of the gamma
        // format is decoded into, and encoded out of.
        if (source_format != dest_format && options_.gamma_separate) {
          for (std::uint32_t i = 0; i < 3; ++i) {
            // One of the two formats is the gamma one: writing to it decodes into its linear
            // storage, reading from it encodes. Alpha is copied as it is.
            c[i] = dest_format == 1 ? Decode(c[i]) : EncodeStored(c[i]);
          }
        }
        result = b_.createCompositeConstruct(dest_output_type, c);
      } else if (source_is_color &&
                 ((Is1010102Unorm(source_format) && Is1010102Unorm(dest_format)) ||
                  (Is1010102Float(source_format) && Is1010102Float(dest_format)))) {
        // The two formats pack their components alike, so the fetched values are written straight
        // out without going through the guest word.
        result = b_.createCompositeConstruct(dest_output_type, colors[0]);
      } else if (d64_) {
        std::vector<spv::Id> words;
        // Ends with two words either way: both from one fetch of a 64-bit source, or one from each
        // of two fetches.
        for (std::uint32_t f = 0; f < fetch_count; ++f) {
          std::vector<spv::Id> fetch_words = words_of_fetch(f);
          words.insert(words.end(), fetch_words.begin(), fetch_words.end());
        }
        std::vector<spv::Id> c;
        if (dest_format == 15) {
          for (std::uint32_t i = 0; i < 2; ++i) {
            c.push_back(dest_integer ? words[i] : FloatOf(words[i]));
          }
        } else {
          for (std::uint32_t i = 0; i < 4; ++i) {
            // Component i is half i & 1 of word i >> 1, so component 3 is the upper half of the
            // second word.
            c.push_back(Unpack16(words[i >> 1], i & 1, dest_integer, dest_float_like));
          }
        }
        result = b_.createCompositeConstruct(dest_output_type, c);
      } else {
        // The first word is the one wanted even for a 64-bit source, since the half selection
        // above has already moved the right components to the front.
        spv::Id word = words_of_fetch(0)[0];
        std::vector<spv::Id> c;
        switch (dest_format) {
          case 0:
          case 1:
            for (std::uint32_t i = 0; i < 4; ++i) {
              c.push_back(UnormToFloat(Extract(word, 8 * i, 8), 255.0f));
              if (dest_format == 1 && i < 3 && options_.gamma_separate) c[i] = Decode(c[i]);
            }
            break;
          case 2:
          case 10:
          case 3:
          case 12:
            for (std::uint32_t i = 0; i < 3; ++i) {
              c.push_back(Is1010102Unorm(dest_format)
                              ? UnormToFloat(Extract(word, 10 * i, 10), 1023.0f)
                              : SpirvShaderTranslator::Float7e3To32(b_, word, 10 * i, false,
                                                                    glsl_));
            }
            // The shift leaves just the two alpha bits, so no mask is needed.
            c.push_back(UnormToFloat(Shr(word, 30), 3.0f));
            break;
          case 4:
          case 6:
            c.push_back(Unpack16(word, 0, dest_integer, dest_float_like));
            c.push_back(Unpack16(word, 1, dest_integer, dest_float_like));
            break;
          default:
            // Format 14 is the one known 32-bit format that remains: the word is the value's own
            // bits.
            c.push_back(dest_integer ? word : FloatOf(word));
            break;
        }
        result = c.size() > 1 ? b_.createCompositeConstruct(dest_output_type, c) : c[0];
      }
      b_.createStore(result, fragment_data);
    } else if (output == TransferOutputKind::kDepth) {
      spv::Id depth_value;
      if (!source_is_color && source_format == dest_format) {
        // With the same format on both sides the host depth is copied without going through 24
        // bits, so extra host precision survives.
        depth_value = depths[0];
      } else {
        spv::Id e, stencil = spv::NoResult;
        if (source_is_color && IsGammaPair(source_format)) {
          std::vector<spv::Id> c = colors[0];
          if (source_format == 1 && options_.gamma_separate) {
            for (std::uint32_t i = 0; i < 3; ++i) c[i] = EncodeStored(c[i]);
          }
          // Builds the depth without first forming the whole word: green, blue and alpha are its
          // bits 8 to 31 and red is the stencil. Components 0x11, 0x22, 0x33, 0x44 give depth
          // 0x443322 and stencil 0x11.
          e = Or(Or(Unorm(c[1], 255.0f), Shl(Unorm(c[2], 255.0f), 8)),
                 Shl(Unorm(c[3], 255.0f), 16));
          stencil = Unorm(c[0], 255.0f);
        } else if (source_is_color) {
          spv::Id word = words_of_fetch(0)[0];
          e = Shr(word, 8);
          stencil = And(word, 0xFF);
        } else {
          // Depth to the other depth format. The stencil ID stays unset, so the export stored
          // earlier from the stencil image is not replaced.
          e = GuestDepth(source_format, depths[0]);
        }
        if (frag_stencil != spv::NoResult && stencil != spv::NoResult) {
          b_.createStore(b_.createUnaryOp(spv::OpBitcast, type_int_, stencil), frag_stencil);
        }
        spv::Id host = spv::NoResult;
        if (host_depth_image != spv::NoResult && member_host_depth_address >= 0) {
          const std::uint32_t H = key_.host_depth_samples;
          // The host depth image is located as a 32-bit source with its own sample count and
          // address. There is no column swap, since both it and the destination are depth.
          SourceLocation location =
              LocateSource(H, false, false, push_constant(member_host_depth_address));
          host = b_.createCompositeExtract(
              Fetch(host_depth_image, b_.makeVectorType(type_float_, 4), location.coord,
                    location.sample, H != k1X),
              type_float_, 0);
        } else if (host_depth_buffer != spv::NoResult && member_host_depth_address >= 0) {
          const bool n = options_.native_2x_msaa;
          spv::Id s = sample_ != spv::NoResult ? sample_ : U(0);
          // The buffer is addressed by sample, so the destination pixel and sample become a
          // position in the tile's full sample grid: 4x pixel column 3 with sample 1 is sample
          // column 7.
          spv::Id xs = dest_samples_ == k4X ? Insert(s, px_, 1, 31) : px_;
          spv::Id ys = dest_samples_ != k1X
                           ? Insert((dest_samples_ == k2X && n) ? Xor1(s) : Shr(s, 1), py_, 1, 31)
                           : py_;
          // The stored host depth starts at its own render target's base.
          spv::Id host_address = push_constant(member_host_depth_address);
          spv::Id offset = b_.createTriOp(
              spv::OpBitFieldSExtract, type_int_,
              b_.createUnaryOp(spv::OpBitcast, type_int_, host_address), U(20), U(12));
          // Wraps at 2048 tiles like LocateSource, but the pitch is not needed, because tiles
          // follow one another in the buffer by index.
          spv::Id tile = And(Add(dest_tile_, BitsOf(offset)), 2047);
          // At scale 1 a tile takes 1280 entries, so tile 2, row 3, column 5 is entry 2 * 1280 + 3
          // * 80 + 5 = 2805.
          spv::Id index = Add(Add(Mul(tile, U(tile_width * tile_height)), Mul(ys, U(tile_width))),
                              xs);
          host = FloatOf(b_.createLoad(
              b_.createAccessChain(spv::StorageClassUniform, host_depth_buffer,
                                   {b_.makeIntConstant(0), index}),
              spv::NoPrecision));
        }
        spv::Id guest_float = GuestDepthToFloat(dest_format, e);
        if (host != spv::NoResult) {
          // The stored host depth is used just where it still quantizes to the guest's current
          // code. Elsewhere the guest memory has since been changed through another view, and the
          // host value would bring back old depth.
          spv::Id same = b_.createBinOp(spv::OpIEqual, type_bool_, GuestDepth(dest_format, host), e);
          depth_value = b_.createTriOp(spv::OpSelect, type_float_, same, host, guest_float);
        } else {
          depth_value = guest_float;
        }
      }
      b_.createStore(depth_value, frag_depth);
    } else {
      // Stencil-bit output writes no value: the shader kills the fragment unless the tested bit is
      // set. Stencil is the low 8 bits of the guest word, so component 0 is enough for a colour
      // source.
      spv::Id v;
      if (source_is_color) {
        spv::Id c0 = colors[0][0];
        switch (source_format) {
          case 0:
          case 1:
            v = Unorm((source_format == 1 && options_.gamma_separate) ? EncodeStored(c0) : c0,
                      255.0f);
            break;
          case 2:
          case 10:
            // The component is 10 bits wide here, and 16 or 32 in the cases below, with no
            // trimming to 8. The mask therefore has to stay within the low 8 bits to test stencil
            // alone.
            v = Unorm(c0, 1023.0f);
            break;
          case 3:
          case 12:
            v = SpirvShaderTranslator::UnclampedFloat32To7e3(b_, c0, glsl_);
            break;
          case 4:
          case 5:
          case 6:
          case 7:
            v = Pack16(c0, source_integer, source_float_like);
            break;
          default:
            v = source_integer ? c0 : BitsOf(c0);
            break;
        }
      } else {
        v = stencils[0];
      }
      // With a mask of 0x04, a stencil of 0x11 gives 0 and the fragment is dropped, while 0x14
      // keeps it.
      spv::Id masked = UOp(spv::OpBitwiseAnd, v, push_constant(member_stencil_mask));
      SpirvBuilder::IfBuilder kill_if(b_.createBinOp(spv::OpIEqual, type_bool_, masked, U(0)),
                                      spv::SelectionControlMaskNone, b_);
      // OpKill terminates its block, so no branch to the merge block may follow it.
      b_.createNoResultOp(spv::OpKill);
      kill_if.makeEndIf(false);
    }
  }
  b_.makeReturn(false);
  b_.leaveFunction();

  spv::Instruction* entry_point = b_.addEntryPoint(spv::ExecutionModelFragment, function, "main");
  // Just the built-in and user inputs and outputs are listed; SPIR-V before 1.4 does not allow
  // images, buffers or push constants in the interface.
  for (spv::Id variable : interface) entry_point->addIdOperand(variable);
  b_.addExecutionMode(function, spv::ExecutionModeOriginUpperLeft);
  // SPIR-V requires this mode of a shader that writes FragDepth; the stencil mode below plays the
  // same part for the exported reference.
  if (frag_depth != spv::NoResult) b_.addExecutionMode(function, spv::ExecutionModeDepthReplacing);
  if (frag_stencil != spv::NoResult) {
    b_.addExecutionMode(function, spv::ExecutionModeStencilRefReplacingEXT);
  }
  // Must come before the dump, which writes the module out as it stands.
  b_.RemoveDecorationsOfUnemittedResults();
  std::vector<unsigned int> raw;
  b_.dump(raw);
  return std::vector<std::uint32_t>(raw.begin(), raw.end());
}

}  // namespace

// Needs no device or cache, just the options and the key, so the same inputs describe the same
// shader. The options have to stay alive for the duration of the call.
std::vector<std::uint32_t> BuildTransferShader(const TransferShaderOptions& options,
                                               TransferShaderKey key) {
  return TransferShaderGenerator(options, key).Generate();
}

// Gathers the device and cache settings that shape the generated code. The two callbacks capture
// this, so the returned options must not be used after the cache is gone.
TransferShaderOptions VulkanRenderTargetCache::GetTransferShaderOptions() const {
  const ui::vulkan::VulkanDevice::Properties& properties = device().properties();
  TransferShaderOptions options;
  options.draw_resolution_scale_x = draw_resolution_scale_x();
  options.draw_resolution_scale_y = draw_resolution_scale_y();
  options.native_2x_msaa = msaa_2x_attachments_supported();
  options.sample_rate_shading = properties.sampleRateShading;
  options.stencil_export = device().extensions().ext_shader_stencil_export;
  options.depth_float24_round = depth_float24_round();
  options.gamma_separate = IsGammaFormatHostStorageSeparate();
  options.color_transfer_is_integer = [this](xenos::ColorRenderTargetFormat format,
                                             xenos::MsaaSamples samples) {
    bool is_integer = false;
    // The returned Vulkan format is not needed, just the flag; it starts as false in case the call
    // leaves it unset.
    GetColorOwnershipTransferVulkanFormat(format, samples, &is_integer);
    return is_integer;
  };
  options.color16_float_like = [this](xenos::ColorRenderTargetFormat format) {
    return IsColor16FormatFloatLike(format);
  };
  return options;
}

// Returns the module for a key, building it on first use. The map keeps the handle, so the caller
// must not destroy it, and must cope with VK_NULL_HANDLE. The options are not part of the map key,
// so a change to them would call for emptying the map.
VkShaderModule VulkanRenderTargetCache::GetTransferShader(TransferShaderKey key) {
  const auto found = transfer_shaders_.find(key);
  if (found != transfer_shaders_.end()) return found->second;
  const std::vector<std::uint32_t> words = BuildTransferShader(GetTransferShaderOptions(), key);
  const ui::vulkan::VulkanDevice& vulkan_device = device();
  VkShaderModuleCreateInfo module_info = {};
  module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  // Vulkan takes the code size in bytes, not in words.
  module_info.codeSize = words.size() * sizeof(std::uint32_t);
  module_info.pCode = words.data();
  VkShaderModule module = VK_NULL_HANDLE;
  if (words.empty() || vulkan_device.functions().vkCreateShaderModule(
                           vulkan_device.device(), &module_info, nullptr, &module) != VK_SUCCESS) {
    // A failed creation leaves the output handle undefined, so it is set back to null before it is
    // stored.
    module = VK_NULL_HANDLE;
    QEL_LOG_ERROR(log::gpu(),
                  "VulkanRenderTargetCache: Failed to create the render target ownership "
                  "transfer shader 0x{:08X}",
                  key.key);
  }
  // Failures are stored as well, so a key that cannot be built is tried and logged once instead of
  // on each request.
  transfer_shaders_.emplace(key, module);
  return module;
}

}  // namespace qel::graphics::vulkan
