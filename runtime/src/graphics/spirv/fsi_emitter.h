#pragma once

// The arithmetic of the fragment-shader-interlock render back end: the
// guest sample mask, EDRAM addressing, the per-sample depth/stencil
// decision, and colour unpacking, blending and packing. Each function
// emits SPIR-V at the builder's build point from ids it is given and
// returns ids; it reads no variable of its own. The translator calls them
// with the values of a pixel shader (graphics/spirv/shader_translator.h),
// and tests wrap them in compute modules, so that both run the same code.
//
// EDRAM layout: 2048 tiles of 80 x 16 samples of 32 bits at resolution
// scale 1 (80*sx x 16*sy dwords scaled), row by row; 64bpp surfaces keep
// two dwords per sample; depth/stencil surfaces have the two 40-column
// halves of every tile exchanged. Sample 1 is one sample row below sample
// 0, sample 2 right of sample 0, sample 3 right of sample 1.
//
// One emitter serves one builder on one thread and holds nothing but the
// builder and the GLSL.std.450 import.

#include <array>
#include <cstdint>

#include "graphics/spirv/builder.h"

namespace qel::graphics {

class SpirvFsiEmitter {
 public:
  // Render-target format word flags beside the guest format (bits 0-3).
  static constexpr std::uint32_t kFormatFlag64bpp = 0x10;
  static constexpr std::uint32_t kFormatFlagClampColor = 0x20;
  static constexpr std::uint32_t kFormatFlagClampAlpha = 0x40;
  // One times source plus zero times destination, for colour and alpha.
  static constexpr std::uint32_t kBlendOneZero = 0x00010001;
  // Dwords of the EDRAM at scale 1.
  static constexpr std::uint32_t kEdramDwords = 2048 * 1280;

  SpirvFsiEmitter(SpirvBuilder& builder, spv::Id ext_inst_glsl_std_450)
      : b_(builder), glsl_(ext_inst_glsl_std_450) {}

  // Sample mask and addressing. `msaa` is the uint log2 guest sample
  // count (0, 1 or 2).
  // The guest sample mask (uint) from the host coverage (int, element 0 of
  // gl_SampleMaskIn). Without native 2x the host rasterizes four samples
  // for two guest ones.
  spv::Id GuestSampleMask(spv::Id host_mask_int, spv::Id msaa, bool msaa_2x_native);
  struct EdramOffsets {
    // Absolute dword of sample 0's depth/stencil, wrapped to the buffer.
    spv::Id depth_address = 0;
    // Sample 0's colour dword relative to a render target's base; 0 when
    // not asked for.
    spv::Id color_offset_32bpp = 0;
    spv::Id color_offset_64bpp = 0;
  };
  // From gl_FragCoord (float4), the tile pitch and depth base (uint).
  EdramOffsets LoadEdramOffsets(spv::Id frag_coord, spv::Id msaa, spv::Id tile_pitch_dwords,
                                spv::Id depth_base_dwords, std::uint32_t scale_x,
                                std::uint32_t scale_y, bool color_offsets);
  // Sample `sample_index`'s dword from sample 0's (an int or uint id; the
  // result is int). `is_64bpp` is a bool id, or 0 for the 32bpp layout.
  spv::Id AddSampleOffset(spv::Id sample_0_address, std::uint32_t sample_index,
                          spv::Id is_64bpp, std::uint32_t scale_x);

  // Depth and stencil.
  // The 24-bit stored depth of a depth in [0, 1]: 20e4 rounded to nearest
  // even when `is_float24` (a bool id) is true, else unorm24.
  spv::Id StoredDepth(spv::Id depth, spv::Id is_float24);
  // The run-time state of one draw's test, all uint ids except the bools.
  struct DepthStencilState {
    spv::Id pass_if_less = 0;     // bool
    spv::Id pass_if_equal = 0;    // bool
    spv::Id pass_if_greater = 0;  // bool
    spv::Id depth_write = 0;      // bool
    spv::Id stencil_test = 0;     // bool
    // Word 0 and word 1 of the face's stencil constants.
    spv::Id stencil_word_0 = 0;
    spv::Id stencil_word_1 = 0;
  };
  struct DepthStencilResult {
    spv::Id pass = 0;    // bool
    spv::Id result = 0;  // uint: the new dword
  };
  // The test of one sample against its stored dword `old` (depth in bits
  // 8-31, stencil in 0-7) with its new 24-bit depth.
  DepthStencilResult DepthStencilSample(const DepthStencilState& state, spv::Id old,
                                        spv::Id new_depth);

  // Colour. Format words are the guest format plus the flags above.
  std::array<spv::Id, 4> UnpackColor(const std::array<spv::Id, 2>& packed, spv::Id format);
  std::array<spv::Id, 2> ClampAndPackColor(spv::Id color, spv::Id format);
  // Colour (float3) when `source_color` is not 0, else alpha (float).
  spv::Id BlendColorOrAlphaWithUnclampedResult(spv::Id is_fixed_point, spv::Id clamp_low,
                                               spv::Id clamp_high, spv::Id source_color,
                                               spv::Id source_alpha, spv::Id destination_color,
                                               spv::Id destination_alpha, spv::Id constant_color,
                                               spv::Id constant_alpha, spv::Id operation,
                                               spv::Id source_factor,
                                               spv::Id destination_factor);
  spv::Id ApplyColorBlendFactor(spv::Id value, spv::Id is_fixed_point, spv::Id clamp_low,
                                spv::Id clamp_high, spv::Id factor, spv::Id source_color,
                                spv::Id source_alpha, spv::Id destination_color,
                                spv::Id destination_alpha, spv::Id constant_color,
                                spv::Id constant_alpha);
  spv::Id ApplyAlphaBlendFactor(spv::Id value, spv::Id is_fixed_point, spv::Id clamp_low,
                                spv::Id clamp_high, spv::Id factor, spv::Id source_alpha,
                                spv::Id destination_alpha, spv::Id constant_alpha);
  spv::Id FlushNaNClampAndInBlending(spv::Id value, spv::Id is_fixed_point, spv::Id clamp_low,
                                     spv::Id clamp_high);

 private:
  spv::Id Uint(std::uint32_t value) { return b_.makeUintConstant(value); }
  spv::Id Float(float value) { return b_.makeFloatConstant(value); }
  spv::Id TypeUint() { return b_.makeUintType(32); }
  spv::Id TypeInt() { return b_.makeIntType(32); }
  spv::Id TypeFloat() { return b_.makeFloatType(32); }
  spv::Id TypeBool() { return b_.makeBoolType(); }
  spv::Id FloatN(std::uint32_t n) {
    return n == 1 ? TypeFloat() : b_.makeVectorType(TypeFloat(), int(n));
  }
  spv::Id SplatFloat(float value, std::uint32_t n);
  spv::Id UintBit(spv::Id value, std::uint32_t mask);

  SpirvBuilder& b_;
  spv::Id glsl_;
};

}  // namespace qel::graphics
