/*
 * Builds a table of small draw lists that exercise colour formats, blending, write masks, depth,
 * stencil and MSAA, and gives two ways to run one. WriteOutputMergerFrame emits it as guest
 * register writes, rectangle draws and a final resolve. ModelOutputMergerDraws replays the same
 * draws on a vector of EDRAM words, and ModelOutputMergerResolve then turns those words into the
 * bytes of the resolved texture, so the draws are modelled first. The two match functions compare
 * words read back with modelled ones. The helpers that pack register words and the model that
 * unpacks them share one bit layout and must change together.
 */
#include "qel_test/output_merger_frame.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "graphics/util/draw.h"
#include "qel/core/byte_order.h"
#include "qel/graphics/register_file.h"
#include "qel_test/triangle_frame.h"

namespace qel::test {

namespace {

namespace gpu = qel::graphics;

std::uint32_t FloatBits(float value) { return std::bit_cast<std::uint32_t>(value); }

// These formats take two dwords a sample, which changes the keep words, the sample addresses and
// the number of dwords compared.
bool Is64bpp(std::uint32_t color_format) {
  return color_format == 5 || color_format == 7 || color_format == 15;
}

// Guest compare functions: bit 0 less, 1 equal, 2 greater.
constexpr std::uint32_t kNever = 0, kLess = 1, kEqual = 2, kLessEqual = 3, kGreater = 4,
                        kNotEqual = 5, kGreaterEqual = 6, kAlways = 7;
// Stencil operations.
constexpr std::uint32_t kKeep = 0, kZero = 1, kReplace = 2, kIncrementClamp = 3,
                        kDecrementClamp = 4, kInvert = 5, kIncrementWrap = 6,
                        kDecrementWrap = 7;
// Blend factors and operations of RB_BLENDCONTROL.
constexpr std::uint32_t kOne = 1, kSrcColor = 4, kOneMinusSrcColor = 5, kSrcAlpha = 6,
                        kOneMinusSrcAlpha = 7, kDstColor = 8, kOneMinusDstColor = 9,
                        kDstAlpha = 10, kOneMinusDstAlpha = 11, kConstantColor = 12,
                        kOneMinusConstantColor = 13, kConstantAlpha = 14,
                        kOneMinusConstantAlpha = 15, kSrcAlphaSaturate = 16;
constexpr std::uint32_t kAdd = 0, kSubtract = 1, kMin = 2, kMax = 3, kReverseSubtract = 4;

// Packs the colour half into bits 0-12 and the alpha half into bits 16-28, each as a 5-bit source
// factor, a 3-bit operation and a 5-bit destination factor. Nothing is masked, so an argument
// beyond its field would spill into the next one. Source alpha over, Blend(6, 0, 7, 1, 0, 7),
// gives 0x07010706.
constexpr std::uint32_t Blend(std::uint32_t src, std::uint32_t op, std::uint32_t dst,
                              std::uint32_t src_alpha, std::uint32_t op_alpha,
                              std::uint32_t dst_alpha) {
  return src | op << 5 | dst << 8 | src_alpha << 16 | op_alpha << 21 | dst_alpha << 24;
}
// Uses the same factors and operation for colour and alpha: Blend(kOne, kAdd, kOne) gives
// 0x01010101.
constexpr std::uint32_t Blend(std::uint32_t src, std::uint32_t op, std::uint32_t dst) {
  return Blend(src, op, dst, src, op, dst);
}

// The stencil test and operations of RB_DEPTHCONTROL on their own: the
// front bits 0 and 8-19 and the same for the back faces in 20-31.
std::uint32_t StencilBits(std::uint32_t function, std::uint32_t fail, std::uint32_t depth_fail,
                          std::uint32_t pass) {
  // The register holds the pass operation below the depth-fail one, the reverse of the parameter
  // order. With function 7 and pass operation 2 the face is 7 | 2 << 6 = 0x87.
  const std::uint32_t face = function | fail << 3 | pass << 6 | depth_fail << 9;
  // Bit 0 turns the stencil test on. Front and back faces get equal fields, so the winding of a
  // triangle does not matter; a face of 0x87 makes the word 0x08708701.
  return 1u | face << 8 | face << 20;
}

}  // namespace

// Sets bit 1 for the depth test, bit 2 for depth writes and bits 4-6 for the compare function;
// less with writes is 2 | 4 | 0x10 = 0x16. Bit 0 and bits 8-31 stay clear, so the word can be
// combined by OR with the one from OutputMergerStencilControl.
std::uint32_t OutputMergerDepthControl(std::uint32_t function, bool write) {
  return 1u << 1 | (write ? 1u << 2 : 0u) | (function & 7) << 4;
}

std::uint32_t OutputMergerStencilControl(std::uint32_t function, std::uint32_t fail,
                                         std::uint32_t depth_fail, std::uint32_t pass) {
  return StencilBits(function, fail, depth_fail, pass);
}

// Reference, read mask and write mask go into the three low bytes in that order, each cut to 8
// bits: 0x0A, 0x0F and 0xFF give 0x00FF0F0A. ModelOutputMergerDraws takes them apart the same way.
std::uint32_t OutputMergerStencilRefMask(std::uint32_t reference, std::uint32_t read_mask,
                                         std::uint32_t write_mask) {
  return (reference & 0xFF) | (read_mask & 0xFF) << 8 | (write_mask & 0xFF) << 16;
}

// Builds the format word that the model passes to WriteColorSample. The format number fills the
// low four bits, 0x10 marks 64 bpp, and the switch adds the remaining flags by format: 3 becomes
// 0x43, 5 becomes 0x75 and 7 becomes 0x17.
std::uint32_t OutputMergerFormatWord(std::uint32_t color_format) {
  std::uint32_t word = color_format;
  if (Is64bpp(color_format)) word |= 0x10;
  switch (color_format) {
    case 0:
    case 1:
    case 2:
    case 4:
    case 5:
    case 10:
      word |= 0x60;
      break;
    case 3:
    case 12:
      word |= 0x40;
      break;
    default:
      break;
  }
  return word;
}

// Gives the value ranges for colour and alpha that WriteColorSample receives. Formats 3 and 12 are
// the ones where the two differ: 31.875 is the largest 10-bit float with 7 mantissa and 3 exponent
// bits, while their alpha stays within 0 to 1. For formats 6 and 7 the limit 65504 is the largest
// finite half float.
void OutputMergerClamps(std::uint32_t color_format, EdramClamp& color, EdramClamp& alpha) {
  switch (color_format) {
    case 3:
    case 12:
      color = {0.0f, 31.875f};
      alpha = {0.0f, 1.0f};
      return;
    case 4:
    case 5:
      color = alpha = {-32.0f, 32.0f};
      return;
    case 6:
    case 7:
      color = alpha = {-65504.0f, 65504.0f};
      return;
    default:
      // Unorm formats; the 32-bit float formats do not clamp.
      color = alpha = {0.0f, 1.0f};
      return;
  }
}

// Returns the bits of a sample's low and high dword that a draw must leave as they are, by
// collecting the fields of the components whose mask bit is clear. Format 0 with mask 0x5 keeps
// the second and fourth bytes, {0xFF00FF00, 0}. Format 5 with mask 0x9 keeps the middle two
// components, {0xFFFF0000, 0x0000FFFF}.
std::array<std::uint32_t, 2> OutputMergerKeepWords(std::uint32_t color_format,
                                                   std::uint32_t color_mask) {
  struct Bits {
    std::uint32_t components;
    std::uint32_t low[4];
    std::uint32_t high[4];
  };
  // Left unset here: each listed format fills it, and the default case returns before it is read.
  Bits bits;
  switch (color_format) {
    case 0:
    case 1:
      bits = {4, {0xFF, 0xFF00, 0xFF0000, 0xFF000000}, {}};
      break;
    case 2:
    case 3:
    case 10:
    case 12:
      bits = {4, {0x3FF, 0xFFC00, 0x3FF00000, 0xC0000000}, {}};
      break;
    case 4:
    case 6:
      bits = {2, {0xFFFF, 0xFFFF0000}, {}};
      break;
    case 5:
    case 7:
      bits = {4, {0xFFFF, 0xFFFF0000, 0, 0}, {0, 0, 0xFFFF, 0xFFFF0000}};
      break;
    case 14:
      bits = {1, {0xFFFFFFFF}, {}};
      break;
    case 15:
      bits = {2, {0xFFFFFFFF, 0}, {0, 0xFFFFFFFF}};
      break;
    default:
      return {0xFFFFFFFF, 0xFFFFFFFF};
  }
  // When the mask selects no component the format has, both words become all ones. The loop alone
  // would leave the high word at 0 for a 32 bpp format, so this gives one common value for a draw
  // that writes no colour. Mask 0xC on the two-component format 4 takes this path.
  if (!(color_mask & ((1u << bits.components) - 1))) return {0xFFFFFFFF, 0xFFFFFFFF};
  std::array<std::uint32_t, 2> keep = {0, 0};
  for (std::uint32_t i = 0; i < bits.components; ++i) {
    if (!(color_mask & (1u << i))) {
      keep[0] |= bits.low[i];
      keep[1] |= bits.high[i];
    }
  }
  return keep;
}

// Returns the cases in a fixed order, one group after another. A group starts a case with frame,
// appends rectangles and then adjusts the newest one through draws.back(), so the settings have to
// follow their own push_back.
std::vector<OutputMergerCase> OutputMergerCases() {
  std::vector<OutputMergerCase> cases;
  // Three overlapping rectangles over an opaque background.
  auto frame = [](std::string name, std::uint32_t format, std::uint32_t resolve_format,
                  std::array<float, 4> background) {
    OutputMergerCase c;
    c.name = std::move(name);
    c.color_format = format;
    c.resolve_format = resolve_format;
    // This first draw keeps the default rectangle and state and changes just its colour. It is
    // draws[0] of the case, which the depth, stencil and MSAA groups rely on when they set up the
    // background.
    OutputMergerDraw whole;
    whole.color = background;
    c.draws.push_back(whole);
    return c;
  };
  // Fills in the corners and colour alone; blending, write mask, depth and stencil keep the
  // defaults of OutputMergerDraw until the caller changes them.
  auto rectangle = [](float x0, float y0, float x1, float y1, std::array<float, 4> color) {
    OutputMergerDraw draw;
    draw.x0 = x0;
    draw.y0 = y0;
    draw.x1 = x1;
    draw.y1 = y1;
    draw.color = color;
    return draw;
  };
  // Colour is weighted by source alpha, but the source's own alpha enters with factor one, so the
  // result's alpha is As + Ad * (1 - As).
  const std::uint32_t over = Blend(kSrcAlpha, kAdd, kOneMinusSrcAlpha, kOne, kAdd,
                                   kOneMinusSrcAlpha);
  const std::uint32_t additive = Blend(kOne, kAdd, kOne);

  // Each colour format: opaque, source-alpha over and additive draws
  // overlapping, with values beyond the format's range; resolved into its
  // texture format (fast copies for the bitwise equivalents, full ones for
  // the others).
  struct Format {
    const char* name;
    std::uint32_t format;
    std::uint32_t resolve_format;
    std::array<float, 4> background, a, b;
  };
  // Rows pair an EDRAM format with the texture format it resolves to. In the first one, red of
  // rectangle a over the background is 1.0 * 0.25 + 0.2 * 0.75 = 0.4, and adding b's 0.75 gives
  // 1.15, beyond what the format can hold.
  const Format formats[] = {
      {"8_8_8_8", 0, 6, {0.2f, 0.4f, 0.6f, 1.0f}, {1.0f, 0.0f, 0.5f, 0.25f},
       {0.75f, 1.5f, -0.5f, 0.5f}},
      {"2_10_10_10", 2, 7, {0.1f, 0.9f, 0.3f, 0.0f}, {0.5f, 0.25f, 1.0f, 0.6f},
       {0.3f, 0.3f, 0.3f, 1.0f}},
      {"2_10_10_10_FLOAT", 3, 32, {0.75f, 3.5f, 0.03125f, 1.0f}, {20.0f, 0.5f, 40.0f, 0.25f},
       {1.25f, 0.125f, 7.0f, 0.75f}},
      {"16_16", 4, 25, {1.5f, -2.0f, 0.0f, 1.0f}, {31.0f, -40.0f, 0.0f, 1.0f},
       {0.25f, 0.5f, 0.0f, 1.0f}},
      {"16_16_16_16", 5, 26, {-1.0f, 2.0f, 3.0f, 0.5f}, {40.0f, -4.0f, 0.125f, 0.75f},
       {-0.5f, 0.25f, 1.0f, 0.25f}},
      {"16_16_16_16_FLOAT", 7, 32, {0.5f, -3.0f, 100.0f, 1.0f}, {70000.0f, 2.0f, -1.0f, 0.5f},
       {0.25f, 0.25f, 0.25f, 0.25f}},
      {"32_FLOAT", 14, 36, {-2.5f, 0.0f, 0.0f, 0.0f}, {1.0e6f, 0.0f, 0.0f, 0.5f},
       {0.125f, 0.0f, 0.0f, 1.0f}},
      // Beside the ones the table must have: gamma, the 16-bit float pair,
      // the 1:1 aliases and the 64-bit float pair.
      {"8_8_8_8_GAMMA", 1, 6, {0.2f, 0.4f, 0.6f, 1.0f}, {1.0f, 0.05f, 0.5f, 0.25f},
       {0.75f, 0.01f, 0.3f, 0.5f}},
      {"16_16_FLOAT", 6, 31, {0.5f, -3.0f, 0.0f, 1.0f}, {-70000.0f, 2.0f, 0.0f, 1.0f},
       {0.25f, 0.25f, 0.0f, 1.0f}},
      {"2_10_10_10_AS_10_10_10_10", 10, 7, {0.1f, 0.9f, 0.3f, 0.0f}, {0.5f, 0.25f, 1.0f, 0.6f},
       {0.3f, 0.3f, 0.3f, 1.0f}},
      {"2_10_10_10_FLOAT_AS_16_16_16_16", 12, 32, {0.75f, 3.5f, 0.03125f, 1.0f},
       {20.0f, 0.5f, 40.0f, 0.25f}, {1.25f, 0.125f, 7.0f, 0.75f}},
      {"32_32_FLOAT", 15, 37, {-2.5f, 8.0f, 0.0f, 0.0f}, {1.0e6f, -3.0f, 0.0f, 0.5f},
       {0.125f, 0.5f, 0.0f, 1.0f}},
  };
  for (const Format& f : formats) {
    OutputMergerCase c = frame(std::string("format ") + f.name, f.format, f.resolve_format,
                               f.background);
    // Rectangles a and b overlap in x 12-20 and y 6-12, so there the additive blend reads a result
    // that was itself blended.
    c.draws.push_back(rectangle(4, 2, 20, 12, f.a));
    c.draws.back().blend_control = over;
    c.draws.push_back(rectangle(12, 6, 28, 16, f.b));
    c.draws.back().blend_control = additive;
    // The colour of a again, this time in a corner that neither earlier rectangle touches, so it
    // replaces the background without blending.
    c.draws.push_back(rectangle(24, 0, 32, 4, f.a));
    cases.push_back(c);
  }

  // The colour exponent bias scales the colour, alpha included, before
  // blending; NaN and infinities in the float formats.
  for (const std::int32_t bias : {-2, 3}) {
    // The scale is 2 to the power of the bias, 0.25 for -2 and 8 for 3. With 3 the rectangle's
    // alpha of 0.125 becomes 1.0, so it covers the background fully, while the background's red of
    // 0.5 becomes 4.0 and exceeds the format.
    OutputMergerCase c = frame(fmt::format("exponent bias {}", bias), 0, 6,
                               {0.5f, 0.125f, 0.0625f, 0.25f});
    c.color_exp_bias = bias;
    c.draws.push_back(rectangle(4, 4, 28, 12, {0.5f, 0.125f, 0.25f, 0.125f}));
    c.draws.back().blend_control = over;
    cases.push_back(c);
  }
  {
    // Built from bits so that the NaN has a known payload and sign.
    const float nan = std::bit_cast<float>(0x7FC00000u);
    const float infinity = std::bit_cast<float>(0x7F800000u);
    const std::pair<std::uint32_t, std::uint32_t> float_formats[] = {
        {4, 25}, {6, 31}, {7, 32}, {14, 36}};
    for (const auto& [format, resolve_format] : float_formats) {
      OutputMergerCase c = frame(fmt::format("NaN and infinity, format {}", format), format,
                                 resolve_format, {nan, -infinity, infinity, 1.0f});
      c.draws.push_back(rectangle(0, 8, 16, 16, {infinity, nan, 1.0f, 0.5f}));
      // Overlaps the previous rectangle in x 8-16 and y 8-12, so the addition also meets what was
      // stored for that one's infinity and NaN.
      c.draws.push_back(rectangle(8, 0, 32, 12, {1.0f, 2.0f, -infinity, 0.5f}));
      c.draws.back().blend_control = additive;
      cases.push_back(c);
    }
  }

  // Blend equations and factors, on a fixed-point and a float format.
  struct BlendRow {
    const char* name;
    std::uint32_t blend;
  };
  // Worked for the saturate row on the float format: the colour factor is min(0.75, 1 - 0.5) =
  // 0.5, so red of the first rectangle becomes 0.5 * 0.5 + 0.25 = 0.5. Its alpha factor is one,
  // which gives 0.75 + 0.5 = 1.25.
  const BlendRow blends[] = {
      {"subtract, colour factors", Blend(kSrcColor, kSubtract, kOneMinusSrcColor)},
      {"reverse subtract, destination factors",
       Blend(kDstColor, kReverseSubtract, kOneMinusDstColor, kDstAlpha, kReverseSubtract,
             kOneMinusDstAlpha)},
      {"min and max: factors ignored",
       Blend(kSrcAlpha, kMin, kDstColor, kOneMinusSrcAlpha, kMax, kDstAlpha)},
      {"constant colour and alpha",
       Blend(kConstantColor, kAdd, kOneMinusConstantColor, kConstantAlpha, kAdd,
             kOneMinusConstantAlpha)},
      {"source alpha saturate", Blend(kSrcAlphaSaturate, kAdd, kOne)},
      {"zero factors", Blend(0, kAdd, kDstAlpha, kSrcAlpha, kSubtract, 0)},
  };
  for (const BlendRow& row : blends) {
    for (const std::uint32_t format : {0u, 7u}) {
      OutputMergerCase c =
          frame(std::string("blend ") + row.name + (format ? ", 16_16_16_16_FLOAT" : ", 8_8_8_8"),
                format, format ? 32 : 6, {0.25f, 0.5f, 0.75f, 0.5f});
      c.blend_constant = {0.125f, 0.875f, 0.5f, 0.375f};
      c.draws.push_back(rectangle(0, 0, 24, 10, {0.5f, 0.25f, 1.0f, 0.75f}));
      c.draws.back().blend_control = row.blend;
      // Shares x 8-24 and y 4-10 with the first rectangle and uses the same equation, so in that
      // area the equation is applied to its own result.
      c.draws.push_back(rectangle(8, 4, 32, 16, {1.0f, 0.125f, 0.0f, 0.375f}));
      c.draws.back().blend_control = row.blend;
      cases.push_back(c);
    }
  }

  // Write masks, plain and blended.
  struct MaskRow {
    std::uint32_t format;
    std::uint32_t resolve_format;
    std::uint32_t mask;
  };
  // Mask bit 0 stands for the first component. The rows include masks that write nothing: 0x0, and
  // 0xC on format 4, which has two components.
  const MaskRow masks[] = {{0, 6, 0x0}, {0, 6, 0x5}, {0, 6, 0xE}, {2, 7, 0x8},
                           {4, 25, 0x2}, {4, 25, 0xC}, {5, 26, 0x9}, {7, 32, 0x6},
                           {14, 36, 0x0}};
  for (const MaskRow& row : masks) {
    OutputMergerCase c = frame(fmt::format("write mask {:X} of format {}", row.mask, row.format),
                               row.format, row.resolve_format, {0.25f, 0.5f, 0.75f, 1.0f});
    c.draws.push_back(rectangle(2, 2, 20, 14, {1.0f, 0.0f, 0.125f, 0.5f}));
    c.draws.back().color_mask = row.mask;
    c.draws.push_back(rectangle(10, 0, 30, 8, {0.5f, 1.0f, 1.0f, 0.25f}));
    c.draws.back().color_mask = row.mask;
    c.draws.back().blend_control = over;
    cases.push_back(c);
  }

  // Depth: the background at 0.5, then a nearer, an equal and a farther
  // rectangle with the compare function, writing depth.
  for (const std::uint32_t depth_format : {0u, 1u}) {
    for (std::uint32_t function = kNever; function <= kAlways; ++function) {
      OutputMergerCase c = frame(
          fmt::format("{} compare {}", depth_format ? "D24FS8" : "D24S8", function), 0, 6,
          {0.0f, 0.0f, 1.0f, 1.0f});
      c.depth_format = depth_format;
      // The compare functions need a known depth below them, so the background passes
      // unconditionally and writes 0.5.
      c.draws[0].depth = 0.5f;
      c.draws[0].depth_control = OutputMergerDepthControl(kAlways, true);
      const float depths[] = {0.25f, 0.5f, 0.75f};
      const std::array<float, 4> colors[] = {
          {1.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 1.0f, 0.0f, 1.0f}, {1.0f, 1.0f, 0.0f, 1.0f}};
      for (std::uint32_t i = 0; i < 3; ++i) {
        // Neighbouring rectangles overlap by 8 pixels in x, so a draw is tested both against the
        // background and against what its predecessor wrote. With less, the first passes (0.25 <
        // 0.5) and stores 0.25; the second then fails on both 0.25 and 0.5, and the third fails
        // everywhere.
        c.draws.push_back(rectangle(i * 8, 2 * i, i * 8 + 16, 2 * i + 10, colors[i]));
        c.draws.back().depth = depths[i];
        c.draws.back().depth_control = OutputMergerDepthControl(function, true);
      }
      // Depths that round in the format: between unorm24 codes, and 20e4
      // between its mantissa steps.
      c.draws.push_back(rectangle(20, 8, 32, 16, {0.5f, 0.5f, 0.5f, 1.0f}));
      // In unorm24 this is 0.3330078125 * 16777215, about 5586943.67, so the conversion has to
      // choose between two codes.
      c.draws.back().depth = 0.3330078125f;
      c.draws.back().depth_control = OutputMergerDepthControl(function, function != kEqual);
      cases.push_back(c);
    }
  }

  // Stencil: the background's stencil 0x5A, then each operation on the
  // pass, the stencil-failing and the depth-failing paths, with masks.
  struct StencilRow {
    const char* name;
    // The operations stand in the parameter order of OutputMergerStencilControl, with depth_fail
    // before pass. The rows are filled by position, so swapping fields here would silently swap
    // the operations.
    std::uint32_t function, fail, depth_fail, pass;
    std::uint32_t reference, read_mask, write_mask;
    // The depth test of the draw (the background is at 0.5; draws at 0.25).
    std::uint32_t depth_function;
  };
  // The two rectangles of a case overlap, so the operation runs twice there. Inverting 0x5A under
  // write mask 0x0F gives 0x55, then 0x5A again. For greater equal, 0x5A >= 0x5A passes and
  // increments to 0x5B; the second draw fails 0x5A >= 0x5B and inverts that to 0xA4. For not
  // equal, the masked 0x50 matches 0x50 and fails to zero, after which the second draw passes and
  // stores 0x5A.
  const StencilRow stencils[] = {
      {"keep and zero", kAlways, kKeep, kKeep, kZero, 0x33, 0xFF, 0xFF, kAlways},
      {"replace", kAlways, kKeep, kKeep, kReplace, 0x33, 0xFF, 0xFF, kAlways},
      {"increment clamp, twice", kAlways, kKeep, kKeep, kIncrementClamp, 0, 0xFF, 0xFF, kAlways},
      {"decrement clamp", kAlways, kKeep, kKeep, kDecrementClamp, 0, 0xFF, 0xFF, kAlways},
      {"invert under a write mask", kAlways, kKeep, kKeep, kInvert, 0, 0xFF, 0x0F, kAlways},
      {"increment wrap", kAlways, kKeep, kKeep, kIncrementWrap, 0, 0xFF, 0xFF, kAlways},
      {"decrement wrap", kAlways, kKeep, kKeep, kDecrementWrap, 0, 0xFF, 0xFF, kAlways},
      {"less with a read mask, fail replaces", kLess, kReplace, kKeep, kInvert, 0x0A, 0x0F, 0xFF,
       kAlways},
      {"greater equal, fail inverts", kGreaterEqual, kInvert, kKeep, kIncrementWrap, 0x5A, 0xFF,
       0xFF, kAlways},
      {"not equal, fail zero", kNotEqual, kZero, kKeep, kReplace, 0x5A, 0xF0, 0xFF, kAlways},
      {"equal, depth fail decrements", kEqual, kKeep, kDecrementWrap, kReplace, 0x5A, 0xFF, 0xFF,
       kGreater},
      {"never, depth fails increment", kNever, kIncrementWrap, kInvert, kZero, 0, 0xFF, 0xFF,
       kLessEqual},
  };
  for (const StencilRow& row : stencils) {
    for (const std::uint32_t depth_format : {0u, 1u}) {
      OutputMergerCase c =
          frame(std::string("stencil ") + row.name + (depth_format ? ", D24FS8" : ", D24S8"), 0,
                6, {0.5f, 0.5f, 0.5f, 1.0f});
      c.depth_format = depth_format;
      // The background sets the starting stencil value through an unconditional replace with its
      // reference. The two control words use separate bits, so OR joins them.
      c.draws[0].depth_control = OutputMergerDepthControl(kAlways, true) |
                                 OutputMergerStencilControl(kAlways, kKeep, kKeep, kReplace);
      c.draws[0].stencil_ref_mask = OutputMergerStencilRefMask(0x5A);
      for (std::uint32_t i = 0; i < 2; ++i) {
        // The rectangles span x 4-20 and 16-32, which leaves a strip of 4 pixels where both draw.
        c.draws.push_back(rectangle(4 + 12 * i, 2, 20 + 12 * i, 14,
                                    {1.0f, 0.25f * float(i), 0.0f, 1.0f}));
        c.draws.back().depth = 0.25f;
        // Depth writes are off so that the second rectangle is tested against the background's
        // depth too, not against the first rectangle's.
        c.draws.back().depth_control =
            OutputMergerDepthControl(row.depth_function, false) |
            OutputMergerStencilControl(row.function, row.fail, row.depth_fail, row.pass);
        c.draws.back().stencil_ref_mask =
            OutputMergerStencilRefMask(row.reference, row.read_mask, row.write_mask);
      }
      cases.push_back(c);
    }
  }

  // MSAA: 2x and 4x, 32 and 64 bpp, blended, with depth; resolved from
  // sample 0 and from the average of the samples.
  for (const std::uint32_t samples : {1u, 2u}) {
    for (const std::uint32_t format : {0u, 7u}) {
      // The selector for the average depends on the sample count: 4 takes both samples at 2x, 6
      // takes the four samples at 4x. Here samples is the base-2 logarithm of the count.
      for (const std::uint32_t select : {0u, samples == 2 ? 6u : 4u}) {
        OutputMergerCase c = frame(fmt::format("{}x MSAA, format {}, sample select {}",
                                               1u << samples, format, select),
                                   format, format ? 32 : 6, {0.25f, 0.5f, 0.75f, 1.0f});
        c.msaa_samples = samples;
        c.resolve_sample_select = select;
        c.depth_format = 0;
        c.draws[0].depth_control = OutputMergerDepthControl(kAlways, true);
        // Edges on half pixels: the samples on either side of them apart.
        c.draws.push_back(rectangle(3.5f, 1.5f, 19.5f, 11.5f, {1.0f, 0.0f, 0.5f, 0.5f}));
        c.draws.back().depth = 0.25f;
        c.draws.back().blend_control = over;
        c.draws.back().depth_control = OutputMergerDepthControl(kLess, true);
        c.draws.push_back(rectangle(9, 5.5f, 31.5f, 15, {0.0f, 1.0f, 0.25f, 0.75f}));
        c.draws.back().depth = 0.375f;
        c.draws.back().blend_control = additive;
        c.draws.back().depth_control = OutputMergerDepthControl(kLess, true);
        cases.push_back(c);
      }
    }
  }
  return cases;
}

// Appends one case to the stream: the state shared by the frame, then its draws in order, then the
// resolve. It also stores vertices in guest memory, so addresses.vertices needs room for 48 bytes
// per draw and addresses.rectangle for 24 bytes.
void WriteOutputMergerFrame(Pm4Builder& stream, memory::Memory& memory,
                            const OutputMergerCase& frame, const OutputMergerAddresses& addresses) {
  TriangleTarget target;
  target.width = kOutputMergerWidth;
  target.height = kOutputMergerHeight;
  target.color_format = frame.color_format;
  WriteTriangleTargetState(stream, target);
  // These writes come after WriteTriangleTargetState so that the values of the case are the ones
  // that hold.
  stream.Type0(gpu::RB_SURFACE_INFO, {kOutputMergerWidth | frame.msaa_samples << 16});
  // The bias is a signed 6-bit field in bits 20-25, so it must lie within -32 to 31: -2 becomes
  // 0x3E, which lands as 0x03E00000. The colour base in the low bits is left at tile 0.
  stream.Type0(gpu::RB_COLOR_INFO, {frame.color_format << 16 |
                                    (std::uint32_t(frame.color_exp_bias) & 0x3F) << 20});
  stream.Type0(gpu::RB_DEPTH_INFO, {kOutputMergerDepthBase | frame.depth_format << 16});
  // Direct3D clip space: the window depth of a clip z in 0 to 1 is exact
  // on the host (its depth range cannot hold the -1 to 1 of the other).
  stream.Type0(gpu::PA_CL_CLIP_CNTL, {1u << 19});
  // Window depth = clip z.
  stream.Type0(gpu::PA_CL_VPORT_ZSCALE, {FloatBits(1.0f), FloatBits(0.0f)});
  stream.Type0(gpu::RB_BLEND_RED,
               {FloatBits(frame.blend_constant[0]), FloatBits(frame.blend_constant[1]),
                FloatBits(frame.blend_constant[2]), FloatBits(frame.blend_constant[3])});
  stream.ImLoadImmediate(0, TriangleOffsetPositionVertexShader());
  stream.ImLoadImmediate(1, TriangleConstantColorPixelShader());

  std::uint32_t vertices = addresses.vertices;
  for (const OutputMergerDraw& draw : frame.draws) {
    stream.Type0(gpu::RB_BLENDCONTROL0, {draw.blend_control});
    stream.Type0(gpu::RB_COLOR_MASK, {draw.color_mask});
    stream.Type0(gpu::RB_DEPTHCONTROL, {draw.depth_control});
    // One value fills two consecutive registers, so back and front faces use the same reference
    // and masks, as they use the same functions.
    stream.Type0(gpu::RB_STENCILREFMASK_BF, {draw.stencil_ref_mask, draw.stencil_ref_mask});
    // The vertices hold just x and y, so the depth of the draw travels in the third component of
    // this constant.
    stream.SetConstant(pm4::ConstantType::kAlu, 0, {0, 0, FloatBits(draw.depth), 0});
    const double x0 = draw.x0, y0 = draw.y0, x1 = draw.x1, y1 = draw.y1;
    // Six vertices form two triangles that share the diagonal from (x1, y0) to (x0, y1), so
    // together they cover the rectangle once and a blend is not applied twice along the seam.
    WriteTriangleDraw(stream, memory, target, vertices, 4,
                      {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y0}, {x1, y1}, {x0, y1}}, draw.color);
    // Six vertices of two 4-byte floats. The stream refers to the vertices by address, so reusing
    // one place would let a later draw overwrite the positions of an earlier one.
    vertices += 6 * 8;
  }

  // The resolve: its rectangle from vertex fetch constant 0, the copy by a
  // draw in EDRAM mode 6.
  const float corners[6] = {0, 0, float(kOutputMergerWidth), 0, 0, float(kOutputMergerHeight)};
  for (std::uint32_t i = 0; i < 6; ++i) {
    StoreBigEndian(memory.TranslatePhysical(addresses.rectangle + 4 * i), FloatBits(corners[i]));
  }
  // The low two bits of the address carry the constant's type, so the address must be a multiple
  // of 4. The 6 in the second word is the size in dwords and has to match the six floats stored
  // above.
  stream.SetConstant(pm4::ConstantType::kFetch, 0, {addresses.rectangle | 3, (6u << 2) | 2});
  stream.Type0(gpu::RB_COPY_CONTROL, {frame.resolve_sample_select});
  // Writes three consecutive registers: the destination address, its pitch and height, and the
  // texture format in the bits from 7 up.
  stream.Type0(gpu::RB_COPY_DEST_BASE, {addresses.dest,
                                        kOutputMergerWidth | (kOutputMergerHeight << 16),
                                        frame.resolve_format << 7});
  stream.Type0(gpu::RB_MODECONTROL, {6});
  pm4::DrawInitiator initiator;
  initiator.primitive_type = 8;
  initiator.source_select = 2;
  initiator.index_count = 3;
  stream.DrawIndx(initiator);
  // Leaves the copy mode again, so that a draw appended after this frame is not taken for another
  // resolve.
  stream.Type0(gpu::RB_MODECONTROL, {4});
}

// Replays the draws of a case on the CPU, sample by sample and in draw order, since blending and
// depth tests depend on what earlier draws left. The vector passed in supplies the EDRAM contents
// before the frame and receives those after it; the resolve is not part of this.
void ModelOutputMergerDraws(const OutputMergerCase& frame, EdramBlendCodes codes,
                            std::vector<std::uint32_t>& words) {
  EdramModel model;
  // The words are moved into the model and back out at the end, which spares copying the whole
  // EDRAM; in between, the caller's vector must not be used.
  model.dwords() = std::move(words);
  const bool is_64bpp = Is64bpp(frame.color_format);
  const std::uint32_t format = OutputMergerFormatWord(frame.color_format);
  EdramClamp color_limits, alpha_limits;
  OutputMergerClamps(frame.color_format, color_limits, alpha_limits);
  // Only 4x doubles the samples in a row; 2x adds its second sample vertically.
  const std::uint32_t pitch_samples =
      kOutputMergerWidth << (frame.msaa_samples >= 2 ? 1 : 0);
  // Rounds up to whole tiles of 80 samples, 1280 dwords each: 80 samples need one tile, 81 need
  // two. TargetSamplesMatch repeats this formula and must stay in step with it.
  const std::uint32_t pitch_dwords = (pitch_samples + 79) / 80 * 1280;
  const std::uint32_t depth_base = kOutputMergerDepthBase * 1280;
  const std::uint32_t sample_count = 1u << frame.msaa_samples;
  // The host rasterizes 2x as four samples, in the standard positions.
  static constexpr float kCentre[1][2] = {{0.5f, 0.5f}};
  static constexpr float kFour[4][2] = {
      {0.375f, 0.125f}, {0.875f, 0.375f}, {0.125f, 0.625f}, {0.625f, 0.875f}};
  // At 2x the coverage is still taken at four host positions, and EdramGuestSampleMask reduces it
  // to the guest's two samples.
  const std::uint32_t host_sample_count = frame.msaa_samples ? 4 : 1;
  const float (*host_positions)[2] = frame.msaa_samples ? kFour : kCentre;
  const bool is_float24 = frame.depth_format == 1;
  const float bias = std::ldexp(1.0f, frame.color_exp_bias);
  for (const OutputMergerDraw& draw : frame.draws) {
    const std::array<std::uint32_t, 2> keep =
        OutputMergerKeepWords(frame.color_format, draw.color_mask);
    // Drops the bits outside the two 13-bit halves that Blend packs.
    const std::uint32_t blend = draw.blend_control & 0x1FFF1FFF;
    const bool stencil = draw.depth_control & 1;
    const bool z = (draw.depth_control >> 1) & 1;
    EdramDepthStencilState state;
    // With the depth test off, function 7 lets depth pass in every relation, so the stencil test
    // alone decides. Depth writes need the test as well, hence the z in depth_write.
    const std::uint32_t function = z ? (draw.depth_control >> 4) & 7 : 7;
    state.pass_if_less = function & 1;
    state.pass_if_equal = function & 2;
    state.pass_if_greater = function & 4;
    state.depth_write = z && ((draw.depth_control >> 2) & 1);
    state.stencil_test = stencil;
    state.stencil_reference = draw.stencil_ref_mask & 0xFF;
    state.stencil_read_mask = (draw.stencil_ref_mask >> 8) & 0xFF;
    state.stencil_write_mask = (draw.stencil_ref_mask >> 16) & 0xFF;
    // Reads the front-face fields alone, which is enough because StencilBits gives the back faces
    // equal ones.
    state.stencil_function = (draw.depth_control >> 8) & 7;
    state.stencil_fail_op = (draw.depth_control >> 11) & 7;
    state.depth_pass_op = (draw.depth_control >> 14) & 7;
    state.depth_fail_op = (draw.depth_control >> 17) & 7;
    // Depth is constant across a rectangle, so a single conversion to the stored format serves the
    // whole draw.
    const std::uint32_t stored = EdramStoredDepth(draw.depth, is_float24);
    EdramColor color = draw.color;
    for (float& component : color) component *= bias;
    // Rounds outwards so that partly covered pixels are visited: edges at 3.5 and 19.5 give pixels
    // 3 to 19. Coordinates must not be negative, because they are converted to unsigned integers.
    const auto first_x = std::uint32_t(std::floor(draw.x0));
    const auto first_y = std::uint32_t(std::floor(draw.y0));
    const auto end_x = std::uint32_t(std::ceil(draw.x1));
    const auto end_y = std::uint32_t(std::ceil(draw.y1));
    for (std::uint32_t y = first_y; y < end_y; ++y) {
      for (std::uint32_t x = first_x; x < end_x; ++x) {
        const EdramPixelOffsets offsets =
            EdramPixelOffsetsOf(x, y, frame.msaa_samples, pitch_dwords, depth_base);
        std::uint32_t host_mask = 0;
        for (std::uint32_t host = 0; host < host_sample_count; ++host) {
          const float sample_x = float(x) + host_positions[host][0];
          const float sample_y = float(y) + host_positions[host][1];
          // Strict comparisons suffice because no sample lies on an edge: single-sample cases have
          // whole-number edges and sample at .5, and the MSAA cases have edges on halves while
          // their samples sit on odd eighths. For a left edge at 3.5, pixel 3 has samples at
          // 3.375, 3.875, 3.125 and 3.625, so just the second and fourth are inside, mask 0xA.
          if (sample_x > draw.x0 && sample_x < draw.x1 && sample_y > draw.y0 &&
              sample_y < draw.y1) {
            host_mask |= 1u << host;
          }
        }
        const std::uint32_t guest_mask =
            EdramGuestSampleMask(host_mask, frame.msaa_samples, false);
        for (std::uint32_t sample = 0; sample < sample_count; ++sample) {
          if (!(guest_mask & (1u << sample))) continue;
          bool pass = true;
          if (z || stencil) {
            // A reference into the model, so the assignment below updates the EDRAM directly.
            // Depth and stencil share one dword per sample even when colour takes two.
            std::uint32_t& word =
                model.at(offsets.depth_address + EdramSampleOffset(sample, false));
            const EdramDepthStencilResult result = EdramDepthStencilSample(state, word, stored);
            // Stored before the pass check, because the stencil operations for a failed stencil or
            // depth test change the word although no colour is written.
            word = result.result;
            pass = result.pass;
          }
          if (!pass) continue;
          const std::uint32_t address =
              (is_64bpp ? offsets.color_offset_64bpp : offsets.color_offset_32bpp) +
              EdramSampleOffset(sample, is_64bpp);
          model.WriteColorSample(address, color, format, blend, keep, color_limits,
                                 alpha_limits, frame.blend_constant, codes);
        }
      }
    }
  }
  words = std::move(model.dwords());
}

// Works out the resolve from the registers, which must hold the state of the copy draw, and runs
// the modelled copy on the EDRAM words. On success dest holds the destination range and dest_start
// its guest address. It returns false, with both outputs untouched, if no resolve can be derived
// or no copy shader fits.
bool ModelOutputMergerResolve(const graphics::RegisterFile& regs, const memory::Memory& memory,
                              graphics::TraceWriter& trace_writer,
                              const std::vector<std::uint32_t>& words, std::uint32_t& dest_start,
                              std::vector<std::uint8_t>& dest) {
  gpu::draw_util::ResolveInfo info;
  if (!gpu::draw_util::GetResolveInfo(regs, memory, trace_writer, 1, 1, false, false, info)) {
    return false;
  }
  gpu::draw_util::ResolveCopyShaderConstants constants = {};
  std::uint32_t groups_x, groups_y;
  const gpu::draw_util::ResolveCopyShaderIndex shader =
      info.GetCopyShader(1, 1, constants, groups_x, groups_y);
  if (shader == gpu::draw_util::ResolveCopyShaderIndex::kUnknown) return false;
  EdramResolveConstants model_constants;
  model_constants.edram_info = constants.edram_info.packed;
  model_constants.coordinate_info = constants.coordinate_info.packed;
  model_constants.dest_info = constants.dest_info;
  model_constants.dest_coordinate_info = constants.dest_coordinate_info.packed;
  // Makes the base relative to the start of the range, since dest begins there rather than at
  // guest address 0. A base equal to the start becomes 0.
  model_constants.dest_base = constants.dest_base - info.copy_dest_extent_start;
  dest_start = info.copy_dest_extent_start;
  // Bytes in the range that the copy does not write stay 0, so a comparison over the full range
  // needs guest memory cleared beforehand.
  dest.assign(info.copy_dest_extent_length, 0);
  EdramResolveCopyTexels(words, std::uint32_t(shader), model_constants, info.height_div_8, 1, 1,
                         dest);
  return true;
}

// True as soon as one draw has bit 0 of its depth control set, the stencil test bit from
// StencilBits. A draw list without draws gives false.
bool OutputMergerUsesStencil(const OutputMergerCase& frame) {
  for (const OutputMergerDraw& draw : frame.draws) {
    if (draw.depth_control & 1) return true;
  }
  return false;
}

::testing::AssertionResult TargetSamplesMatch(const OutputMergerCase& frame,
                                              const std::vector<std::uint32_t>& actual,
                                              const std::vector<std::uint32_t>& expected,
                                              std::uint32_t depth_mask) {
  // The loops below index both vectors by computed addresses without a bounds check, so equal and
  // sufficient sizes are settled first.
  if (actual.size() != expected.size() || actual.size() < kEdramModelDwords) {
    return ::testing::AssertionFailure()
           << actual.size() << " EDRAM words read back, " << expected.size() << " modelled";
  }
  const bool is_64bpp = Is64bpp(frame.color_format);
  const std::uint32_t pitch_samples = kOutputMergerWidth << (frame.msaa_samples >= 2 ? 1 : 0);
  const std::uint32_t pitch_dwords = (pitch_samples + 79) / 80 * 1280;
  std::size_t wrong = 0;
  std::string first;
  // Counts each mismatch but describes just the first eight, which keeps the message readable when
  // a whole target is wrong. The mask applies to both sides, so the bits it clears cannot cause a
  // failure.
  auto compare = [&](const char* what, std::uint32_t x, std::uint32_t y, std::uint32_t sample,
                     std::uint32_t address, std::uint32_t mask) {
    const std::uint32_t got = actual[address] & mask, want = expected[address] & mask;
    if (got == want) return;
    if (wrong++ < 8) {
      first += fmt::format("\n  {} of pixel ({}, {}) sample {}: 0x{:08X}, model 0x{:08X}", what,
                           x, y, sample, got, want);
    }
  };
  for (std::uint32_t y = 0; y < kOutputMergerHeight; ++y) {
    for (std::uint32_t x = 0; x < kOutputMergerWidth; ++x) {
      const EdramPixelOffsets offsets = EdramPixelOffsetsOf(
          x, y, frame.msaa_samples, pitch_dwords, kOutputMergerDepthBase * 1280);
      for (std::uint32_t sample = 0; sample < (1u << frame.msaa_samples); ++sample) {
        const std::uint32_t color =
            (is_64bpp ? offsets.color_offset_64bpp : offsets.color_offset_32bpp) +
            EdramSampleOffset(sample, is_64bpp);
        compare("colour", x, y, sample, color, 0xFFFFFFFF);
        // A 64 bpp sample continues in the next dword, which is reported under its own name.
        if (is_64bpp) compare("colour high", x, y, sample, color + 1, 0xFFFFFFFF);
        // A mask of 0 leaves depth and stencil out of the comparison altogether.
        if (depth_mask) {
          compare("depth and stencil", x, y, sample,
                  offsets.depth_address + EdramSampleOffset(sample, false), depth_mask);
        }
      }
    }
  }
  if (!wrong) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << wrong << " target samples differ:" << first;
}

::testing::AssertionResult EdramWordsMatch(const OutputMergerCase& frame,
                                           const std::vector<std::uint32_t>& actual,
                                           const std::vector<std::uint32_t>& expected) {
  // Compares the EDRAM dword by dword, without regard to the target's layout. Unlike
  // TargetSamplesMatch it therefore also notices changes in words that belong to no sample of the
  // target, and it has no mask to excuse depth bits.
  if (actual.size() != expected.size()) {
    return ::testing::AssertionFailure()
           << actual.size() << " EDRAM words read back, " << expected.size() << " modelled";
  }
  std::size_t wrong = 0;
  std::string first;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (actual[i] == expected[i]) continue;
    if (wrong++ < 8) {
      // Splits the index into a tile and a word within it, 1280 dwords a tile: dword 1285 is tile
      // 1, word 5. Together with the bases in the final message this shows whether colour or depth
      // is affected.
      first += fmt::format("\n  dword {} (tile {}, word {}): 0x{:08X}, model 0x{:08X}", i,
                           i / 1280, i % 1280, actual[i], expected[i]);
    }
  }
  if (!wrong) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << wrong << " EDRAM words differ (colour from tile 0, depth from tile "
         << kOutputMergerDepthBase << ", format " << frame.color_format << "):" << first;
}

}  // namespace qel::test
