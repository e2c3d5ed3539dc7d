// Resolve decoding: the RB_COPY_* registers and the rectangle's three
// vertices into one ResolveInfo, and the copy shader choice.

#include <algorithm>
#include <cstring>

#include "graphics/util/draw.h"
#include "graphics/bit_fields.h"
#include "graphics/texture_math.h"
#include "qel/core/byte_order.h"
#include "qel/core/logging.h"
#include "qel/graphics/texture_util.h"
#include "qel/graphics/trace_writer.h"
#include "qel/memory/address_layout.h"
#include "qel/memory/xmemory.h"
#include "qel/ui/immediate_drawer.h"

namespace qel::graphics::draw_util {

namespace {

// An EDRAM tile covers 80x16 samples at 32 bits each. A 64-bit format uses two such columns per
// sample, so the code below doubles x, pitch and tile index for it instead of using a second tile
// width.
constexpr std::uint32_t kEdramTileWidthSamples = 80;
constexpr std::uint32_t kEdramTileHeightSamples = 16;
// Equal to 2047 * 8, so cutting a resolve to this height keeps its bottom edge a multiple of 8, as
// height_div_8 needs.
constexpr std::uint32_t kMaxResolveHeight = 16376;

using internal::Bits;
using internal::DivRoundUp;
using internal::SignedBits;

// Sizes other than the listed ones fall back to 2, that is 4 bytes, so callers get a usable shift
// without a failure path.
std::uint32_t Log2BytesPerPixel(const FormatInfo& format) {
  switch (format.bits_per_pixel) {
    case 8:
      return 0;
    case 16:
      return 1;
    case 32:
      return 2;
    case 64:
      return 3;
    case 128:
      return 4;
    default:
      return 2;
  }
}

// Indexed with the low two bits of RB_COPY_CONTROL, so the index can't leave the array.
const Register kColorInfoRegisters[4] = {RB_COLOR_INFO, RB_COLOR1_INFO, RB_COLOR2_INFO,
                                         RB_COLOR3_INFO};

// Lists the source and destination formats that may use the fast copy shaders. A pair missing here
// still resolves, through a full shader chosen by destination size. The check covers formats only;
// GetCopyShader adds the exponent bias and packed coordinate conditions.
bool IsFastCopyPair(xenos::ColorRenderTargetFormat source, xenos::TextureFormat dest) {
  using C = xenos::ColorRenderTargetFormat;
  using T = xenos::TextureFormat;
  switch (source) {
    case C::k_8_8_8_8:
    case C::k_8_8_8_8_GAMMA:
      return dest == T::k_8_8_8_8 || dest == T::k_8_8_8_8_A || dest == T::k_8_8_8_8_AS_16_16_16_16;
    case C::k_2_10_10_10:
    case C::k_2_10_10_10_AS_10_10_10_10:
      return dest == T::k_2_10_10_10 || dest == T::k_2_10_10_10_AS_16_16_16_16;
    case C::k_16_16_FLOAT:
      return dest == T::k_16_16_FLOAT;
    case C::k_16_16_16_16_FLOAT:
      return dest == T::k_16_16_16_16_FLOAT;
    case C::k_32_FLOAT:
      return dest == T::k_32_FLOAT;
    case C::k_32_32_FLOAT:
      return dest == T::k_32_32_FLOAT;
    default:
      return false;
  }
}

}  // namespace

// Indexed by ResolveCopyShaderIndex, so the rows must stay in enum order. The first four must also
// keep the order 32bpp, 32bpp 4x, 64bpp, 64bpp 4x, because GetCopyShader computes those indices
// arithmetically.
const ResolveCopyShaderInfo kResolveCopyShaderInfo[std::size_t(ResolveCopyShaderIndex::kCount)] = {
    {"Resolve Copy Fast 32bpp 1x/2xMSAA", false, 4, 4, 6, 3},
    {"Resolve Copy Fast 32bpp 4xMSAA", false, 4, 4, 6, 3},
    {"Resolve Copy Fast 64bpp 1x/2xMSAA", false, 4, 4, 5, 3},
    {"Resolve Copy Fast 64bpp 4xMSAA", false, 3, 4, 5, 3},
    {"Resolve Copy Full 8bpp", true, 2, 3, 6, 3},
    {"Resolve Copy Full 16bpp", true, 2, 3, 5, 3},
    {"Resolve Copy Full 32bpp", true, 2, 4, 5, 3},
    {"Resolve Copy Full 64bpp", true, 2, 4, 5, 3},
    {"Resolve Copy Full 128bpp", true, 2, 4, 4, 3},
};

// Maps a requested sample selection to one that exists for the sample count. Color may average
// samples, while depth ends up with a single one. GetResolveInfo compares the result with the
// request to decide whether to warn, so valid selections must come back unchanged.
xenos::CopySampleSelect SanitizeCopySampleSelect(xenos::CopySampleSelect select,
                                                 xenos::MsaaSamples samples, bool is_depth) {
  using S = xenos::CopySampleSelect;
  const std::uint32_t value = std::uint32_t(select);
  if (std::uint32_t(samples) >= std::uint32_t(xenos::MsaaSamples::k4X)) {
    // Encodings above k0123 have no meaning of their own and are pulled down to it before the
    // depth cases are checked.
    const S clamped = S(std::min(value, std::uint32_t(S::k0123)));
    if (is_depth) {
      // Depth samples are not averaged.
      switch (clamped) {
        case S::k01:
        case S::k0123:
          return S::k0;
        case S::k23:
          return S::k2;
        default:
          break;
      }
    }
    return clamped;
  }
  if (samples == xenos::MsaaSamples::k2X) {
    // With two samples, 2 and 3 fold onto 0 and 1. Every averaging selection means both samples,
    // so color gets k01 and depth gets sample 0.
    switch (select) {
      case S::k0:
      case S::k1:
        return select;
      case S::k2:
        return S::k0;
      case S::k3:
        return S::k1;
      default:
        return is_depth ? S::k0 : S::k01;
    }
  }
  return S::k0;
}

// Converts the rectangle from 8-pixel units to the tiles it touches, rounding the start down and
// the end up. For 32bpp without MSAA, an x offset of 2 and a width of 20 give pixels 16 to 176, so
// tiles 0 up to 3 and a row length of 3. base_out isn't wrapped to the 11-bit tile range here, so
// the span can run past it.
void GetResolveEdramTileSpan(ResolveEdramInfo edram_info, ResolveCoordinateInfo coordinate_info,
                             std::uint32_t height_div_8, std::uint32_t& base_out,
                             std::uint32_t& row_length_used_out, std::uint32_t& rows_out) {
  const std::uint32_t msaa = edram_info.msaa_samples;
  // 3 turns 8-pixel units into pixels. 4x MSAA doubles the samples in x, and a 64bpp format
  // doubles the 32-bit columns. In y, both 2x and 4x double the rows, hence the different MSAA
  // test below.
  const std::uint32_t x_shift = 3 + (msaa >= 2 ? 1 : 0) + edram_info.format_is_64bpp;
  const std::uint32_t y_shift = 3 + (msaa != 0 ? 1 : 0);
  const std::uint32_t x_first =
      (coordinate_info.edram_offset_x_div_8 << x_shift) / kEdramTileWidthSamples;
  const std::uint32_t x_end =
      DivRoundUp((coordinate_info.edram_offset_x_div_8 + coordinate_info.width_div_8) << x_shift,
                 kEdramTileWidthSamples);
  const std::uint32_t y_first = (coordinate_info.edram_offset_y_div_8 << y_shift) >> 4;
  const std::uint32_t y_end = DivRoundUp(
      (coordinate_info.edram_offset_y_div_8 + height_div_8) << y_shift, kEdramTileHeightSamples);
  // pitch_tiles must already be doubled for 64bpp, which GetResolveInfo does, since x_first counts
  // 32-bit columns.
  base_out = edram_info.base_tiles + edram_info.pitch_tiles * y_first + x_first;
  row_length_used_out = x_end - x_first;
  rows_out = y_end - y_first;
}

// Row i of the span starts at base_out + i * pitch_out and uses only row_length_used_out tiles, so
// the tiles between rows aren't part of the resolve.
void ResolveInfo::GetCopyEdramTileSpan(std::uint32_t& base_out, std::uint32_t& row_length_used_out,
                                       std::uint32_t& rows_out, std::uint32_t& pitch_out) const {
  const ResolveEdramInfo edram_info = source_edram_info();
  GetResolveEdramTileSpan(edram_info, coordinate_info, height_div_8, base_out, row_length_used_out,
                          rows_out);
  pitch_out = edram_info.pitch_tiles;
}

// Counts groups in samples, not pixels, because a clear covers each sample. One group spans 64
// samples in x and 8 rows in y. A 1280x720 rectangle at 4x has 320x180 units of 8, which at scale
// 1 gives 40x180 groups. Only x needs rounding up, as y is already in units of 8.
std::pair<std::uint32_t, std::uint32_t> ResolveInfo::GetClearShaderGroupCount(
    std::uint32_t draw_resolution_scale_x, std::uint32_t draw_resolution_scale_y) const {
  const ResolveEdramInfo edram_info = source_edram_info();
  const std::uint32_t msaa = edram_info.msaa_samples;
  const std::uint32_t width_div_8 = coordinate_info.width_div_8 << (msaa >= 2 ? 1 : 0);
  const std::uint32_t height = height_div_8 << (msaa != 0 ? 1 : 0);
  return {(draw_resolution_scale_x * width_div_8 + 7) >> 3, draw_resolution_scale_y * height};
}

// Picks the shader, fills its constants and computes the dispatch size from an info built by
// GetResolveInfo. On kUnknown both group counts are zero while the constants are still filled in,
// so callers should test the returned index.
ResolveCopyShaderIndex ResolveInfo::GetCopyShader(std::uint32_t draw_resolution_scale_x,
                                                  std::uint32_t draw_resolution_scale_y,
                                                  ResolveCopyShaderConstants& constants_out,
                                                  std::uint32_t& group_count_x_out,
                                                  std::uint32_t& group_count_y_out) const {
  const ResolveEdramInfo edram_info = source_edram_info();
  const bool is_depth = IsCopyingDepth();
  ResolveCopyShaderIndex shader = ResolveCopyShaderIndex::kUnknown;
  // Depth takes the fast path without a format check. Color qualifies only with no exponent bias,
  // with bit 30 of the packed destination coordinates clear and with a listed format pair;
  // otherwise the values need the conversion done by a full shader.
  const bool fast =
      is_depth ||
      (Bits(copy_dest_info, 16, 6) == 0 && !(copy_dest_coordinate_info.packed & (1u << 30)) &&
       IsFastCopyPair(xenos::ColorRenderTargetFormat(edram_info.format), copy_dest_format()));
  if (fast) {
    // The index is built from two bits: 64bpp adds 2 and 4x MSAA adds 1, so a 64bpp color source
    // at 4x gives 3. Depth contributes only the MSAA bit.
    shader = ResolveCopyShaderIndex(2 * (!is_depth && edram_info.format_is_64bpp) +
                                    (edram_info.msaa_samples >= 2 ? 1 : 0));
  } else {
    switch (FormatInfo::Get(copy_dest_format())->bits_per_pixel) {
      case 8:
        shader = ResolveCopyShaderIndex::kFull8bpp;
        break;
      case 16:
        shader = ResolveCopyShaderIndex::kFull16bpp;
        break;
      case 32:
        shader = ResolveCopyShaderIndex::kFull32bpp;
        break;
      case 64:
        shader = ResolveCopyShaderIndex::kFull64bpp;
        break;
      case 128:
        shader = ResolveCopyShaderIndex::kFull128bpp;
        break;
      default:
        break;
    }
  }
  constants_out.edram_info = edram_info;
  constants_out.coordinate_info = coordinate_info;
  constants_out.dest_info = copy_dest_info;
  constants_out.dest_coordinate_info = copy_dest_coordinate_info;
  constants_out.dest_base = copy_dest_base;
  if (shader == ResolveCopyShaderIndex::kUnknown) {
    QEL_LOG_ERROR(log::gpu(), "No resolve copy compute shader for the provided configuration");
    group_count_x_out = 0;
    group_count_y_out = 0;
    return shader;
  }
  const std::uint32_t group_width_log2 =
      kResolveCopyShaderInfo[std::size_t(shader)].group_size_x_log2;
  // Rounds up so that a partial group at the right edge still runs. With 64-pixel groups, a width
  // of 1000 gives (1000 + 63) >> 6 = 16.
  group_count_x_out =
      (coordinate_info.width_div_8 * 8 * draw_resolution_scale_x + (1u << group_width_log2) - 1) >>
      group_width_log2;
  // Each unit of height_div_8 is one group of 8 rows per scale step, so no rounding is needed. The
  // mask keeps the count times 8 within 32 bits.
  group_count_y_out = (draw_resolution_scale_y * height_div_8) & 0x1FFFFFFF;
  return shader;
}

// Walks the destination rectangle row by row and reports the guest memory it covers as address
// ranges. Tiled addresses jump around, so the ranges don't arrive sorted, and only pieces that
// follow each other in both the walk and memory are merged. The walk uses guest texels and ignores
// the draw resolution scale.
void ForEachResolveCopyDestRun(
    const ResolveInfo& info,
    const std::function<void(std::uint32_t address, std::uint32_t length)>& run) {
  // GetResolveInfo leaves the length at zero when it rejects the destination format, and then
  // nothing is reported.
  if (!info.copy_dest_extent_length) return;
  const FormatInfo* format = FormatInfo::Get(info.copy_dest_format());
  if (!format) return;
  const std::uint32_t bpp_log2 = Log2BytesPerPixel(*format);
  // The copy shaders' destination coordinates: the rectangle from its
  // offset inside the tile-aligned block at copy_dest_base, in a texture of
  // the aligned pitch and height.
  const ResolveCopyDestCoordinateInfo dest = info.copy_dest_coordinate_info;
  const std::uint32_t pitch = dest.pitch_aligned_div_32 * 32;
  const std::uint32_t height = dest.height_aligned_div_32 * 32;
  // copy_dest_base already points at the aligned block holding the rectangle, so only the offset
  // inside that block is added. Using the full x0 and y0 from the resolve would count the block
  // twice.
  const std::uint32_t x0 = dest.offset_x_div_8 * 8;
  const std::uint32_t y0 = dest.offset_y_div_8 * 8;
  const std::uint32_t width = info.coordinate_info.width_div_8 * 8;
  const std::uint32_t rows = info.height_div_8 * 8;
  const bool is_3d = (info.copy_dest_info >> 3) & 1;
  // The 3D base was computed for slice 0, so the slice has to enter through the tiled offset here.
  const std::int32_t slice = std::int32_t((info.copy_dest_info >> 4) & 7);
  // Both tiled layouts keep 16-byte groups along x (at 8 bits a texel, 8
  // texels of one row) together; the rectangle's x is a multiple of 8.
  const std::uint32_t run_texels = bpp_log2 ? std::max(16u >> bpp_log2, 1u) : 8u;
  const std::uint32_t run_bytes = run_texels << bpp_log2;
  std::uint32_t pending_address = 0, pending_length = 0;
  for (std::uint32_t y = y0; y < y0 + rows; ++y) {
    for (std::uint32_t x = x0; x < x0 + width; x += run_texels) {
      const std::int32_t offset =
          is_3d ? texture_util::GetTiledOffset3D(std::int32_t(x), std::int32_t(y), slice, pitch,
                                                 height, bpp_log2)
                : texture_util::GetTiledOffset2D(std::int32_t(x), std::int32_t(y), pitch, bpp_log2);
      const std::uint32_t address = info.copy_dest_base + std::uint32_t(offset);
      // Extends the pending range while the next piece starts exactly where it ends, which keeps
      // the number of callbacks down.
      if (pending_length && address == pending_address + pending_length) {
        pending_length += run_bytes;
        continue;
      }
      if (pending_length) run(pending_address, pending_length);
      pending_address = address;
      pending_length = run_bytes;
    }
  }
  // The loop reports a range only when a new one starts, so the last one must be flushed here.
  if (pending_length) run(pending_address, pending_length);
}

// Decodes one resolve in order: the rectangle from guest memory, its clipping and alignment, the
// destination layout, then the EDRAM source. Later steps rely on x0, y0, x1 and y1 being clipped
// multiples of 8. It returns false for an unsupported copy command, vertex buffer or MSAA mode and
// for an empty rectangle; info_out is untouched in those cases. A destination that isn't a color
// format still returns true, with an empty extent.
bool GetResolveInfo(const RegisterFile& regs, const memory::Memory& memory,
                    TraceWriter& trace_writer, std::uint32_t draw_resolution_scale_x,
                    std::uint32_t draw_resolution_scale_y, bool fixed_16_truncated_to_minus_1_to_1,
                    bool fixed_64_truncated_to_minus_1_to_1, ResolveInfo& info_out) {
  // Zero-initialised, so the depth or color EDRAM info that this resolve doesn't fill in stays
  // zero. rb_copy_control is set first because copy_command and IsCopyingDepth are queried from
  // this object.
  ResolveInfo info{};
  info.rb_copy_control = regs[RB_COPY_CONTROL];
  const std::uint32_t copy_command = info.copy_command();
  if (copy_command == 2 || copy_command == 3) {
    QEL_LOG_ERROR(log::gpu(),
                  "Unsupported resolve copy command {}. Report the game to Pellin developers",
                  copy_command);
    return false;
  }

  // The rectangle: three vertices of two floats in vertex fetch constant 0.
  const std::uint32_t fetch_0 = regs[SHADER_CONSTANT_FETCH_00_0];
  const std::uint32_t fetch_1 = regs[SHADER_CONSTANT_FETCH_00_0 + 1];
  // Six is the buffer size in 32-bit words: three vertices of two floats.
  if ((fetch_0 & 3) != 3 || Bits(fetch_1, 2, 24) != 6) {
    QEL_LOG_ERROR(log::gpu(), "Unsupported resolve vertex buffer format");
    return false;
  }
  const std::uint32_t vertex_address = fetch_0 & 0x1FFFFFFC;
  // The comparison allows for all 24 bytes, so the last word read still lies inside physical
  // memory.
  if (vertex_address > memory::kPhysicalMemorySize - 6 * 4) {
    QEL_LOG_ERROR(log::gpu(), "Resolve vertex buffer at 0x{:08X} is outside the physical memory",
                  fetch_0 & ~3u);
    return false;
  }
  trace_writer.WriteMemoryRead(fetch_0 & 0xFFFFFFFC, 6 * 4);
  const auto endian = xenos::Endian(fetch_1 & 3);
  const std::uint8_t* vertex_data = memory.TranslatePhysical(vertex_address);
  float coordinates[6];
  for (int i = 0; i < 6; ++i) {
    std::uint32_t word;
    std::memcpy(&word, vertex_data + 4 * i, 4);
    // The swap has to work on the integer word, before the bits are reinterpreted as a float.
    // Copying with memcpy also avoids alignment and aliasing problems.
    word = xenos::GpuSwap(word, endian);
    std::memcpy(&coordinates[i], &word, 4);
  }
  // With bit 0 of PA_SU_VTX_CNTL clear, the vertex positions are shifted by half a pixel before
  // rounding. The same bit takes part in the half-pixel fill decision below.
  const float half_pixel = (regs[PA_SU_VTX_CNTL] & 1) ? 0.0f : 0.5f;
  std::int32_t fixed[6];
  for (int i = 0; i < 6; ++i) {
    fixed[i] = ui::FloatToD3D11Fixed16p8(coordinates[i] + half_pixel);
  }
  // Takes the bounding box, so vertex order doesn't matter. In 8-bit fixed point, adding 127
  // rounds an exact half down: 10.5 is 2688, and (2688 + 127) >> 8 = 10, while 2689 gives 11. A
  // pixel center lying on the edge is thus included at the left or top and excluded at the right
  // or bottom.
  std::int32_t x0 = (std::min({fixed[0], fixed[2], fixed[4]}) + 127) >> 8;
  std::int32_t y0 = (std::min({fixed[1], fixed[3], fixed[5]}) + 127) >> 8;
  std::int32_t x1 = (std::max({fixed[0], fixed[2], fixed[4]}) + 127) >> 8;
  std::int32_t y1 = (std::max({fixed[1], fixed[3], fixed[5]}) + 127) >> 8;
  if (regs[PA_SU_SC_MODE_CNTL] & (1u << 16)) {
    const std::uint32_t window_offset = regs[PA_SC_WINDOW_OFFSET];
    // Both offsets are signed 15-bit values, so they can move the rectangle left or up. They must
    // be applied before the scissor, which clips the final position.
    const std::int32_t offset_x = SignedBits(window_offset, 0, 15);
    const std::int32_t offset_y = SignedBits(window_offset, 16, 15);
    x0 += offset_x;
    x1 += offset_x;
    y0 += offset_y;
    y1 += offset_y;
  }
  Scissor scissor;
  GetScissor(regs, scissor, false);
  const std::int32_t scissor_left = std::int32_t(scissor.left);
  const std::int32_t scissor_top = std::int32_t(scissor.top);
  const std::int32_t scissor_right = scissor_left + std::int32_t(scissor.width);
  const std::int32_t scissor_bottom = scissor_top + std::int32_t(scissor.height);
  x0 = std::clamp(x0, scissor_left, scissor_right);
  x1 = std::clamp(x1, scissor_left, scissor_right);
  y0 = std::clamp(y0, scissor_top, scissor_bottom);
  y1 = std::clamp(y1, scissor_top, scissor_bottom);
  // Aligned after clipping, so the rectangle can grow past the scissor by up to 7 pixels per side:
  // 3 to 637 becomes 0 to 640. All coordinates stored below are in units of 8 and would lose the
  // remainder otherwise.
  x0 &= ~7;
  y0 &= ~7;
  x1 = (x1 + 7) & ~7;
  y1 = (y1 + 7) & ~7;

  const std::uint32_t surface_info = regs[RB_SURFACE_INFO];
  const std::uint32_t msaa_field = Bits(surface_info, 16, 2);
  if (msaa_field == 3) {
    QEL_LOG_ERROR(log::gpu(),
                  "{}x MSAA requested by the guest in a resolve, Xenos only supports up to 4x", 8);
    return false;
  }
  const auto msaa_samples = xenos::MsaaSamples(msaa_field);
  // Rounded down to a multiple of 8 so that clipping x1 to it keeps the alignment: a pitch of 1284
  // clips at 1280.
  const std::int32_t pitch = std::int32_t(Bits(surface_info, 0, 14) & ~7u);
  if (x1 > pitch) {
    QEL_LOG_ERROR(log::gpu(), "Resolve region {} <= x < {} is outside the surface pitch {}", x0, x1,
                  pitch);
    // x0 is clipped as well, so a rectangle entirely beyond the pitch ends up with zero width and
    // fails the empty check below, not with a negative width.
    x0 = std::min(x0, pitch);
    x1 = std::min(x1, pitch);
  }
  if (y1 - y0 > std::int32_t(kMaxResolveHeight)) {
    QEL_LOG_ERROR(log::gpu(), "Resolve region {} <= y < {} is taller than {}", y0, y1,
                  kMaxResolveHeight);
    y1 = y0 + std::int32_t(kMaxResolveHeight);
  }
  if (x1 - x0 <= 0 || y1 - y0 <= 0) {
    QEL_LOG_ERROR(log::gpu(), "Resolve region is empty");
    return false;
  }
  const std::uint32_t width = std::uint32_t(x1 - x0);
  const std::uint32_t height = std::uint32_t(y1 - y0);
  info.coordinate_info.width_div_8 = width >> 3;
  info.coordinate_info.draw_resolution_scale_x = draw_resolution_scale_x & 7;
  info.coordinate_info.draw_resolution_scale_y = draw_resolution_scale_y & 7;
  info.height_div_8 = height >> 3;

  const bool is_depth = info.IsCopyingDepth();
  const auto sample_select = xenos::CopySampleSelect(Bits(info.rb_copy_control, 4, 3));
  // A selection that doesn't fit the sample count isn't fatal: it is replaced, logged as a
  // warning, and the resolve goes on with the replacement.
  const xenos::CopySampleSelect sanitized =
      SanitizeCopySampleSelect(sample_select, msaa_samples, is_depth);
  if (sanitized != sample_select) {
    QEL_LOG_WARN(log::gpu(),
                 "Incorrect resolve sample selected for {}-sample {}: {}, treating like {}",
                 1u << msaa_field, is_depth ? "depth" : "color", std::uint32_t(sample_select),
                 std::uint32_t(sanitized));
  }
  info.copy_dest_coordinate_info.copy_sample_select = std::uint32_t(sanitized);

  const std::uint32_t depth_info = regs[RB_DEPTH_INFO];
  const std::uint32_t dest_info = regs[RB_COPY_DEST_INFO];
  xenos::TextureFormat dest_format;
  if (is_depth) {
    // For depth the destination format follows the depth buffer's own format bit; the format field
    // in RB_COPY_DEST_INFO is ignored and overwritten further down.
    dest_format = (depth_info & (1u << 16)) ? xenos::TextureFormat::k_24_8_FLOAT
                                            : xenos::TextureFormat::k_24_8;
  } else {
    dest_format = xenos::TextureFormat(Bits(dest_info, 7, 6));
    // This branch only logs. dest_format keeps its original value and is what goes into
    // copy_dest_info.
    if (dest_format == xenos::TextureFormat::k_8_A || dest_format == xenos::TextureFormat::k_8_B ||
        dest_format == xenos::TextureFormat::k_8_8_8_8_A) {
      const auto treated_as = dest_format == xenos::TextureFormat::k_8_8_8_8_A
                                  ? xenos::TextureFormat::k_8_8_8_8
                                  : xenos::TextureFormat::k_8;
      QEL_LOG_WARN(log::gpu(),
                   "Resolving to format {}, which is untested - treating like {}. Report the game "
                   "to Pellin developers!",
                   FormatInfo::Get(dest_format)->name, FormatInfo::Get(treated_as)->name);
    }
  }
  const FormatInfo& dest_format_info = *FormatInfo::Get(dest_format);

  const std::uint32_t dest_pitch_register = regs[RB_COPY_DEST_PITCH];
  const std::uint32_t dest_pitch = Bits(dest_pitch_register, 0, 14);
  const std::uint32_t dest_height = Bits(dest_pitch_register, 16, 14);
  // Rounded up to whole 32-texel tiles: a pitch of 1000 is stored as 32, meaning 1024.
  info.copy_dest_coordinate_info.pitch_aligned_div_32 = (dest_pitch + 31) >> 5;
  info.copy_dest_coordinate_info.height_aligned_div_32 = (dest_height + 31) >> 5;

  const std::uint32_t dest_base = regs[RB_COPY_DEST_BASE];
  if (!is_depth && dest_format_info.type != FormatType::kColor) {
    QEL_LOG_ERROR(log::gpu(), "Tried to resolve to format {}, which is not a ColorFormat",
                  dest_format_info.name);
    // The zero length makes ForEachResolveCopyDestRun report nothing, while the EDRAM info and
    // clear values below are still filled in.
    info.copy_dest_base = dest_base;
    info.copy_dest_extent_start = dest_base;
    info.copy_dest_extent_length = 0;
  } else {
    const std::uint32_t bpp_log2 = Log2BytesPerPixel(dest_format_info);
    const bool is_3d = (dest_info & (1u << 3)) != 0;
    // Block size in texels, as a power of two. In 2D it is 128 at 8 bits, 64 at 16 and 32 from 32
    // bits up; in 3D the width is 64 at 8 bits and 32 otherwise, with a height of 32.
    const std::uint32_t x_alignment_log2 = 7 - std::min(bpp_log2 + (is_3d ? 1 : 0), 2u);
    const std::uint32_t y_alignment_log2 = is_3d ? 5 : 7 - std::min(bpp_log2, 2u);
    const std::uint32_t x_mask = (1u << x_alignment_log2) - 1;
    const std::uint32_t y_mask = (1u << y_alignment_log2) - 1;
    // Splits the position into an aligned block, which goes into copy_dest_base, and an offset
    // inside it. At 8 bits in 2D, x0 = 200 gives block 128 and offset 72, stored as 9. The largest
    // offset, 120, is stored as 15 and just fits four bits.
    info.copy_dest_coordinate_info.offset_x_div_8 = ((std::uint32_t(x0) & x_mask) >> 3) & 0xF;
    info.copy_dest_coordinate_info.offset_y_div_8 = ((std::uint32_t(y0) & y_mask) >> 3) & 0xF;
    const std::int32_t aligned_x = std::int32_t(std::uint32_t(x0) & ~x_mask);
    const std::int32_t aligned_y = std::int32_t(std::uint32_t(y0) & ~y_mask);
    std::uint32_t extent_start, extent_end;
    if (is_3d) {
      const std::uint32_t slice = Bits(dest_info, 4, 3);
      // Slice 0 is used on purpose: the slice stays in copy_dest_info and is applied when the
      // texel offsets are computed, so adding it here would count it twice.
      info.copy_dest_base =
          dest_base + std::uint32_t(texture_util::GetTiledOffset3D(
                          aligned_x, aligned_y, 0, dest_pitch, dest_height, bpp_log2));
      extent_start = dest_base + std::uint32_t(texture_util::GetTiledOffset3D(
                                     x0 & ~31, y0 & ~31, std::int32_t(slice & 3), dest_pitch,
                                     dest_height, bpp_log2));
      extent_end = dest_base + texture_util::GetTiledAddressUpperBound3D(
                                   std::uint32_t(x1), std::uint32_t(y1), (slice & 7) + 1,
                                   dest_pitch, dest_height, bpp_log2);
    } else {
      info.copy_dest_base = dest_base + std::uint32_t(texture_util::GetTiledOffset2D(
                                            aligned_x, aligned_y, dest_pitch, bpp_log2));
      // The extent starts at the corner of the 32x32 tile holding the rectangle's origin, because
      // texels within a tile aren't stored in row order. Together with the upper bound it gives a
      // conservative range; ForEachResolveCopyDestRun yields the exact ones.
      extent_start = dest_base + std::uint32_t(texture_util::GetTiledOffset2D(
                                     x0 & ~31, y0 & ~31, dest_pitch, bpp_log2));
      extent_end = dest_base + texture_util::GetTiledAddressUpperBound2D(
                                   std::uint32_t(x1), std::uint32_t(y1), dest_pitch, bpp_log2);
    }
    info.copy_dest_extent_start = extent_start;
    info.copy_dest_extent_length = extent_end - extent_start;
  }

  // Where the rectangle lies in EDRAM.
  const std::uint32_t x_scale_msaa = msaa_samples == xenos::MsaaSamples::k4X ? 1 : 0;
  // 2x MSAA doubles only the rows, while 4x doubles both directions.
  const std::uint32_t y_scale_msaa = msaa_samples != xenos::MsaaSamples::k1X ? 1 : 0;
  const std::uint32_t x_samples = std::uint32_t(x0) << x_scale_msaa;
  const std::uint32_t y_samples = std::uint32_t(y0) << y_scale_msaa;
  const std::uint32_t pitch_tiles =
      DivRoundUp(Bits(surface_info, 0, 14) << x_scale_msaa, kEdramTileWidthSamples);
  // The tile index is relative to the render target's base and counts 32bpp tiles. With a 1280
  // pitch and no MSAA there are 16 tiles per row, so x0 = 160, y0 = 32 gives 2 * 16 + 2 = 34.
  const std::uint32_t tile =
      (y_samples / kEdramTileHeightSamples) * pitch_tiles + x_samples / kEdramTileWidthSamples;
  // The remainder inside the tile goes back from samples to 8-pixel units; GetResolveEdramTileSpan
  // applies the MSAA and 64bpp shifts again. For 64bpp it can reach into the second tile of a
  // pair, which that shift accounts for.
  info.coordinate_info.edram_offset_x_div_8 =
      (x_samples % kEdramTileWidthSamples) >> (3 + x_scale_msaa);
  info.coordinate_info.edram_offset_y_div_8 =
      (y_samples % kEdramTileHeightSamples) >> (3 + y_scale_msaa);

  // Requested only when a scale is above 1, the guest uses the half-pixel offset, and the flags
  // emulate that offset without scaling it with the resolution.
  const bool fill_half_pixel_offset =
      (draw_resolution_scale_x >= 2 || draw_resolution_scale_y >= 2) &&
      QEL_FLAG(resolve_resolution_scale_fill_half_pixel_offset) && QEL_FLAG(half_pixel_offset) &&
      !QEL_FLAG(draw_resolution_scaled_half_pixel_offset) && !(regs[PA_SU_VTX_CNTL] & 1);

  // A color copy can also clear depth, so both the depth and the color info may be filled in by
  // one resolve.
  if (is_depth || info.is_depth_clear_enabled()) {
    info.depth_edram_info.pitch_tiles = pitch_tiles;
    info.depth_edram_info.msaa_samples = msaa_field;
    info.depth_edram_info.is_depth = 1;
    // The mask wraps the address around the 2048 tiles, and it also drops the register's higher
    // bits, so the whole register can be added unmasked. Tile 3 from base 2047 becomes 2.
    info.depth_edram_info.base_tiles = (tile + depth_info) & 0x7FF;
    info.depth_edram_info.format = Bits(depth_info, 16, 1);
    info.depth_edram_info.fill_half_pixel_offset = fill_half_pixel_offset;
    info.depth_target_base = Bits(depth_info, 0, 11);
  }

  std::int32_t exp_bias = 0;
  std::uint32_t source_format_value = 0;
  if (!is_depth) {
    const std::uint32_t color_info = regs[kColorInfoRegisters[Bits(info.rb_copy_control, 0, 2)]];
    source_format_value = Bits(color_info, 16, 4);
    const std::uint32_t is_64bpp =
        (source_format_value == 5 || source_format_value == 7 || source_format_value == 15) ? 1 : 0;
    // A 64bpp target takes two tiles where a 32bpp one takes one, so pitch and tile index both
    // double: tile 34 becomes 68. The base in color_info is already in tiles and must not be
    // doubled.
    info.color_edram_info.pitch_tiles = pitch_tiles << is_64bpp;
    info.color_edram_info.msaa_samples = msaa_field;
    info.color_edram_info.base_tiles = ((tile << is_64bpp) + color_info) & 0x7FF;
    info.color_edram_info.format = source_format_value;
    info.color_edram_info.format_is_64bpp = is_64bpp;
    info.color_edram_info.fill_half_pixel_offset = fill_half_pixel_offset;
    info.color_target_base = Bits(color_info, 0, 11);
    exp_bias = SignedBits(dest_info, 16, 6);
    // A host that keeps these formats in -1 to 1 stores them 32 times
    // smaller.
    if ((source_format_value == 4 && fixed_16_truncated_to_minus_1_to_1) ||
        (source_format_value == 5 && fixed_64_truncated_to_minus_1_to_1)) {
      // Adding 5 to the exponent multiplies by 32. The bias is capped at 26 first because the
      // field holds six signed bits: 26 + 5 = 31 is the largest value, and 32 would wrap to -32.
      exp_bias = std::min(exp_bias, 26) + 5;
    }
  }
  // Puts the format and exponent bias actually used back into their fields, so later readers of
  // copy_dest_info see the adjusted values. Masking with 0x3F keeps the sign bits of a negative
  // bias out of the neighbouring fields; -1 is stored as 0x3F.
  info.copy_dest_info = (dest_info & ~((0x3Fu << 7) | (0x3Fu << 16))) |
                        (std::uint32_t(dest_format) << 7) |
                        ((std::uint32_t(exp_bias) & 0x3F) << 16);
  if (is_depth) {
    info.copy_dest_info &= ~(1u << 24);
  }
  // Copied whether or not a clear is enabled, so their presence doesn't mean that one was
  // requested.
  info.rb_depth_clear = regs[RB_DEPTH_CLEAR];
  info.rb_color_clear = regs[RB_COLOR_CLEAR];
  info.rb_color_clear_lo = regs[RB_COLOR_CLEAR_LO];

  QEL_LOG_TRACE(log::gpu(),
                "Resolve: {},{} <= x,y < {},{}, {} -> {} at 0x{:08X} (potentially modified memory "
                "range 0x{:08X} to 0x{:08X})",
                x0, y0, x1, y1,
                is_depth ? xenos::GetDepthRenderTargetFormatName(
                               xenos::DepthRenderTargetFormat(Bits(depth_info, 16, 1)))
                         : xenos::GetColorRenderTargetFormatName(
                               xenos::ColorRenderTargetFormat(source_format_value)),
                dest_format_info.name, dest_base, info.copy_dest_extent_start,
                info.copy_dest_extent_start + info.copy_dest_extent_length);
  // Published only once everything is decoded, so a failed call can't leave a half-filled result
  // with the caller.
  info_out = info;
  return true;
}

}  // namespace qel::graphics::draw_util
