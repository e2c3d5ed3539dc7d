#pragma once

// A CPU model of the console's EDRAM and of the render back end's
// per-sample work, for output-merger checks of the shader translators and
// the backends: the layout of the emulated EDRAM buffer, the mapping from
// host coverage to guest samples, the depth/stencil test with its stencil
// operations, and colour unpacking, blending and packing by render-target
// format word (the guest format in bits 0-3, 0x10 64bpp, 0x20 clamp colour,
// 0x40 clamp alpha).
//
// Written from the layout and formulas the render back end follows, not
// from the code under test. Everything is plain functions on values except
// EdramModel, which holds the dwords of one buffer; one model serves one
// test thread.

#include <array>
#include <cstdint>
#include <vector>

namespace qel::test {

// Dwords of the EDRAM at scale 1: 2048 tiles of 80 x 16 samples.
constexpr std::uint32_t kEdramModelDwords = 2048 * 80 * 16;

// The guest sample mask of a host coverage mask at 1 << msaa_log2 guest
// samples. At two samples without native 2x the host rasterizes four.
std::uint32_t EdramGuestSampleMask(std::uint32_t host_mask, std::uint32_t msaa_log2,
                                   bool msaa_2x_native);

struct EdramPixelOffsets {
  // Absolute depth/stencil dword of sample 0, wrapped to the buffer.
  std::uint32_t depth_address;
  // Colour dword of sample 0 relative to the render target's base.
  std::uint32_t color_offset_32bpp;
  std::uint32_t color_offset_64bpp;
};
// Of host pixel (x, y) at a draw resolution scale.
EdramPixelOffsets EdramPixelOffsetsOf(std::uint32_t x, std::uint32_t y, std::uint32_t msaa_log2,
                                      std::uint32_t tile_pitch_dwords,
                                      std::uint32_t depth_base_dwords, std::uint32_t scale_x = 1,
                                      std::uint32_t scale_y = 1);
// Dwords from sample 0 to sample `sample` (0-3) of one pixel.
std::uint32_t EdramSampleOffset(std::uint32_t sample, bool is_64bpp, std::uint32_t scale_x = 1);

// Depth and stencil.
// The stored 24-bit depth of a depth in [0, 1]: 20e4 rounded to nearest
// even, or unorm24 rounded to nearest even.
std::uint32_t EdramStoredDepth(float depth, bool is_float24);
struct EdramDepthStencilState {
  // Depth passes when new < old, new == old, new > old.
  bool pass_if_less = true;
  bool pass_if_equal = true;
  bool pass_if_greater = true;
  bool depth_write = false;
  bool stencil_test = false;
  std::uint32_t stencil_reference = 0;
  std::uint32_t stencil_read_mask = 0xFF;
  std::uint32_t stencil_write_mask = 0xFF;
  // Guest compare function (bit 0 less, 1 equal, 2 greater) and the
  // stencil-fail, depth-pass and depth-fail operations (0 keep, 1 zero,
  // 2 replace, 3 increment clamp, 4 decrement clamp, 5 invert, 6
  // increment wrap, 7 decrement wrap).
  std::uint32_t stencil_function = 7;
  std::uint32_t stencil_fail_op = 0;
  std::uint32_t depth_pass_op = 0;
  std::uint32_t depth_fail_op = 0;
  // The two stencil words of the system constants.
  std::uint32_t word_0() const;
  std::uint32_t word_1() const;
};
struct EdramDepthStencilResult {
  bool pass;
  std::uint32_t result;
};
EdramDepthStencilResult EdramDepthStencilSample(const EdramDepthStencilState& state,
                                                std::uint32_t old, std::uint32_t new_depth);

// Colour.
using EdramColor = std::array<float, 4>;
EdramColor EdramUnpackColor(std::uint32_t low, std::uint32_t high, std::uint32_t format);
std::array<std::uint32_t, 2> EdramPackColor(const EdramColor& color, std::uint32_t format);
// The 10-bit 7e3 code nearest to a value clamped to [0, 31.875], ties to
// the even code.
std::uint32_t EdramFloatTo7e3(float value);
// A half float's value.
float EdramHalfToFloat(std::uint32_t half);

struct EdramClamp {
  float low;
  float high;
};
// The flush and clamp of blending operands and products (fixed point).
float EdramFlushClamp(float value, bool fixed_point, EdramClamp limits);
// The blend factor codes the two translators' output mergers disagree on:
// on the interlock path 2, 3 and 17-31 are one and 16 is min(source alpha,
// 1 - destination alpha) for alpha too; on the rasterizer-ordered path 2, 3
// and 17-31 are zero and 16 is one for alpha.
enum class EdramBlendCodes { kInterlock, kRasterizerOrdered };
// Factor `factor` applied to component `channel` (0-2 colour, 3 alpha) of
// `value`, flushed and clamped; 0 for factor 0.
float EdramApplyBlendFactor(float value, std::uint32_t channel, std::uint32_t factor,
                            bool fixed_point, EdramClamp limits, const EdramColor& source,
                            const EdramColor& destination, const EdramColor& constant,
                            EdramBlendCodes codes = EdramBlendCodes::kInterlock);
// The blend of one channel (unclamped result).
float EdramBlendChannel(std::uint32_t channel, std::uint32_t operation,
                        std::uint32_t source_factor, std::uint32_t destination_factor,
                        bool fixed_point, EdramClamp limits, const EdramColor& source,
                        const EdramColor& destination, const EdramColor& constant,
                        EdramBlendCodes codes = EdramBlendCodes::kInterlock);
// The whole blend of a colour by a blend word (the system constant's
// layout); the source and constant operands are flushed and clamped first
// by the format word's clamp flags.
EdramColor EdramBlend(std::uint32_t blend_word, std::uint32_t format, EdramClamp color_limits,
                      EdramClamp alpha_limits, const EdramColor& source,
                      const EdramColor& destination, const EdramColor& constant,
                      EdramBlendCodes codes = EdramBlendCodes::kInterlock);

// Resolves (the render-target cache's copies out of EDRAM and clears of
// EDRAM rectangles) at a draw resolution scale sx x sy: tiles of 80 sx
// (32bpp) or 40 sx (64bpp) by 16 sy samples, 1280 sx sy words each, word
// addresses wrapping at 2048 tiles.

// The first word of grid sample (x, y) of a surface; exchange_halves for
// depth, whose tile rows keep their halves exchanged.
std::uint32_t EdramResolveWordAddress(std::uint32_t x, std::uint32_t y, std::uint32_t base_tiles,
                                      std::uint32_t pitch_tiles, bool is_64bpp,
                                      bool exchange_halves, std::uint32_t scale_x,
                                      std::uint32_t scale_y);

// A resolve copy's constant words (the layout of the draw utilities' copy
// constants) and its height in 8-pixel rows.
struct EdramResolveCopy {
  std::uint32_t edram_info = 0;
  std::uint32_t coordinate_info = 0;
  std::uint32_t dest_info = 0;
  std::uint32_t dest_coordinate_info = 0;
  std::uint32_t dest_base = 0;
  std::uint32_t height_div_8 = 0;
};

// One EDRAM buffer's dwords at a resolution scale.
class EdramModel {
 public:
  explicit EdramModel(std::uint32_t scale_x = 1, std::uint32_t scale_y = 1);
  std::uint32_t size_dwords() const { return std::uint32_t(dwords_.size()); }
  std::uint32_t& at(std::uint32_t address) { return dwords_[address % dwords_.size()]; }
  std::vector<std::uint32_t>& dwords() { return dwords_; }
  std::uint32_t scale_x() const { return scale_x_; }
  std::uint32_t scale_y() const { return scale_y_; }

  // The resolve clear of a rectangle (EDRAM info and coordinate info of the
  // draw utilities' layout): the 32bpp clear writes value_low into every
  // sample (tile-row halves exchanged when the info marks depth), the 64bpp
  // clear the pair into every 64-bit sample.
  void ResolveClear(bool is_64bpp, std::uint32_t value_low, std::uint32_t value_high,
                    std::uint32_t edram_info, std::uint32_t coordinate_info,
                    std::uint32_t height_div_8);
  // A fast resolve copy (copy shader index 0 to 3: the chosen sample's bits,
  // red and blue exchanged when asked, in the destination's byte order)
  // into the bytes of the bound destination range: the guest's tiled
  // layout from dest_base, or the scaled layout when the model is scaled.
  // Texels beyond the end of `dest` are dropped.
  void ResolveFastCopy(std::uint32_t shader_index, const EdramResolveCopy& copy,
                       std::vector<std::uint8_t>& dest) const;
  // A full resolve copy (copy shader index 4 to 8): the chosen sample, or
  // the average of 2 or 4, decoded by the source format, times 2^exponent
  // bias, encoded by the destination format, in its byte order.
  void ResolveFullCopy(std::uint32_t shader_index, const EdramResolveCopy& copy,
                       std::vector<std::uint8_t>& dest) const;

  // The output merger's colour write of one sample: the blended (or
  // plain, for blend word 0x00010001) packed colour through the keep
  // words at `address` (and address + 1 for 64bpp).
  void WriteColorSample(std::uint32_t address, const EdramColor& color, std::uint32_t format,
                        std::uint32_t blend_word, const std::array<std::uint32_t, 2>& keep,
                        EdramClamp color_limits, EdramClamp alpha_limits,
                        const EdramColor& constant,
                        EdramBlendCodes codes = EdramBlendCodes::kInterlock);

 private:
  std::vector<std::uint32_t> dwords_;
  std::uint32_t scale_x_;
  std::uint32_t scale_y_;
};

// Resolves, clears and dumps, per sample and per texel. `words` is an
// EDRAM buffer at the scale given (1280 x sx x sy dwords per tile).

// The first dword of EDRAM sample (x, y) of a surface (grid positions
// include the sample row and column), wrapped to the buffer.
std::uint32_t EdramSampleAddress(std::uint32_t x, std::uint32_t y, bool is_64bpp,
                                 std::uint32_t base_tiles, std::uint32_t pitch_tiles,
                                 bool is_depth, std::uint32_t scale_x, std::uint32_t scale_y);

// The five constants of the resolve copy shaders.
struct EdramResolveConstants {
  std::uint32_t edram_info = 0;
  std::uint32_t coordinate_info = 0;
  std::uint32_t dest_info = 0;
  std::uint32_t dest_coordinate_info = 0;
  std::uint32_t dest_base = 0;
};
// The copy of copy shader `shader_index` (0-8) over height_div_8 x 8
// rows: every destination texel it covers is written into `dest` (the
// guest's tiled layout, or the scaled layout when either scale is above
// 1); nothing else is touched.
void EdramResolveCopyTexels(const std::vector<std::uint32_t>& words, std::uint32_t shader_index,
                            const EdramResolveConstants& constants, std::uint32_t height_div_8,
                            std::uint32_t scale_x, std::uint32_t scale_y,
                            std::vector<std::uint8_t>& dest);

// The EDRAM clear of a rectangle (edram_info and coordinate_info as for
// the copies) over height_div_8 x 8 rows of pixels.
void EdramClearRectangle(std::vector<std::uint32_t>& words, bool is_64bpp, std::uint32_t low,
                         std::uint32_t high, std::uint32_t edram_info,
                         std::uint32_t coordinate_info, std::uint32_t height_div_8,
                         std::uint32_t scale_x, std::uint32_t scale_y);

// IEEE half-precision bits of a float, rounded to nearest even.
std::uint32_t EdramFloatToHalf(float value);

}  // namespace qel::test
