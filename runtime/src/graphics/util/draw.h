#pragma once

// Backend-independent rules that turn the guest's render-state registers
// into host draw state, and the decoding of resolves (copies out of EDRAM).
//
// Draw state: whether a draw can produce pixels, the normalized depth
// control and colour write mask, the polygon offset of the face in use,
// whether the pixel shader must run, the host viewport with its depth range
// and the transform into host normalized device coordinates, the scissor,
// the guest memory a shader's memory export writes, and a draw's primitive
// count.
//
// Resolves: the guest commands a resolve through the RB_COPY_* registers and
// gives the rectangle as a three-vertex draw whose vertex buffer is vertex
// fetch constant 0. GetResolveInfo decodes all of it into one ResolveInfo,
// packed into the 32-bit words the resolve compute shaders take as
// constants; ResolveInfo picks the copy shader and its dispatch size.
//
// Everything here is a pure function of the register file, the analysed
// shader, guest memory and the settings; the backends call it on the GPU
// command thread while issuing draws and copies.

#include <array>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "graphics/bit_fields.h"
#include "qel/core/cvar.h"
#include "qel/graphics/register_file.h"
#include "qel/graphics/shader.h"
#include "qel/graphics/texture_format.h"
#include "qel/graphics/xenos.h"

QEL_DECLARE_BOOL(half_pixel_offset);
QEL_DECLARE_BOOL(draw_resolution_scaled_half_pixel_offset);
QEL_DECLARE_BOOL(resolve_resolution_scale_fill_half_pixel_offset);

namespace qel::memory {
class Memory;
}  // namespace qel::memory

namespace qel::graphics {
class TraceWriter;
}  // namespace qel::graphics

namespace qel::graphics::internal {

// Register decoding shared by the inline per-draw predicates of draw_util.
inline constexpr std::uint32_t kEdramModeColorDepth = 4;
inline constexpr std::uint32_t kEdramModeDepth = 5;

inline std::uint32_t EdramModeOf(const RegisterFile& regs) { return regs[RB_MODECONTROL] & 7; }

constexpr std::uint32_t ColorFormatComponentCount(std::uint32_t format) {
  switch (format) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 5:
    case 7:
    case 10:
    case 12:
      return 4;
    case 4:
    case 6:
    case 15:
      return 2;
    case 14:
      return 1;
    default:
      return 0;
  }
}

// By the 4-bit format field: looked up for every colour target of a draw.
inline constexpr auto kColorFormatComponentCounts = [] {
  std::array<std::uint8_t, 16> counts{};
  for (std::uint32_t format = 0; format < 16; ++format) {
    counts[format] = std::uint8_t(ColorFormatComponentCount(format));
  }
  return counts;
}();

inline constexpr Register kColorTargetInfoRegisters[4] = {RB_COLOR_INFO, RB_COLOR1_INFO,
                                                          RB_COLOR2_INFO, RB_COLOR3_INFO};

inline std::uint32_t ColorTargetComponentCount(const RegisterFile& regs, std::uint32_t target) {
  return kColorFormatComponentCounts[Bits(regs[kColorTargetInfoRegisters[target]], 16, 4)];
}

}  // namespace qel::graphics::internal

namespace qel::graphics::draw_util {

// Components stored by a colour render-target format (0 for the unknown
// numbers 8, 9, 11 and 13).
std::uint32_t GetColorRenderTargetFormatComponentCount(xenos::ColorRenderTargetFormat format);

// False when the draw cannot produce pixels: no colour or depth EDRAM mode,
// a program that rasterizes nothing, a zero surface pitch, or (polygonal)
// both faces culled. Inline, as the predicates below: a draw asks each of
// them, some more than once, and each is a few register reads.
inline bool IsRasterizationPotentiallyDone(const RegisterFile& regs, bool primitive_polygonal) {
  using namespace internal;
  const std::uint32_t mode = EdramModeOf(regs);
  if (mode != kEdramModeColorDepth && mode != kEdramModeDepth) {
    return false;
  }
  if (Bits(regs[SQ_PROGRAM_CNTL], 24, 3) == 7 || Bits(regs[RB_SURFACE_INFO], 0, 14) == 0) {
    return false;
  }
  return !(primitive_polygonal && (regs[PA_SU_SC_MODE_CNTL] & 0b11) == 0b11);
}

// RB_DEPTHCONTROL as the host should see it: 0 without EDRAM depth, and a
// test that always passes without writing is no test.
inline std::uint32_t GetNormalizedDepthControl(const RegisterFile& regs) {
  using namespace internal;
  const std::uint32_t mode = EdramModeOf(regs);
  if (mode != kEdramModeColorDepth && mode != kEdramModeDepth) {
    return 0;
  }
  std::uint32_t depth_control = regs[RB_DEPTHCONTROL];
  // Test on, write off, function "always": nothing to test.
  if ((depth_control & 0b110) == 0b010 && Bits(depth_control, 4, 3) == 7) {
    depth_control &= ~std::uint32_t(0b110);
  }
  return depth_control;
}

void GetPreferredFacePolygonOffset(const RegisterFile& regs, bool primitive_polygonal,
                                   float& scale_out, float& offset_out);

inline bool IsPixelShaderNeededWithRasterization(const Shader& shader, const RegisterFile& regs,
                                                 bool memexport_counts) {
  using namespace internal;
  if (EdramModeOf(regs) != kEdramModeColorDepth) {
    return false;
  }
  if (shader.kills_pixels() || shader.writes_depth() ||
      (memexport_counts && shader.memexport_eM_written() != 0)) {
    return true;
  }
  const std::uint32_t color_control = regs[RB_COLORCONTROL];
  const std::uint32_t writes = shader.writes_color_targets();
  if ((writes & 1) && ((color_control & (1u << 4)) ||
                       ((color_control & (1u << 3)) && Bits(color_control, 0, 3) != 7))) {
    return true;
  }
  for (std::uint32_t target = 0; target < 4; ++target) {
    if (!(writes & (1u << target))) continue;
    const std::uint32_t components = ColorTargetComponentCount(regs, target);
    if ((regs[RB_COLOR_MASK] >> (4 * target)) & ((1u << components) - 1)) {
      return true;
    }
  }
  return false;
}

struct ViewportInfo {
  // Host pixels.
  std::uint32_t left;
  std::uint32_t top;
  std::uint32_t width;
  std::uint32_t height;
  float z_min;
  float z_max;
  // Guest clip space to host normalized device coordinates, for the
  // translated shaders.
  float ndc_scale[3];
  float ndc_offset[3];
};

// draw_resolution_scale_x/y are at least 1; x_max/y_max are host pixels.
void GetHostViewportInfo(const RegisterFile& regs, std::uint32_t draw_resolution_scale_x,
                         std::uint32_t draw_resolution_scale_y, bool origin_bottom_left,
                         std::uint32_t x_max, std::uint32_t y_max, bool allow_reverse_z,
                         std::uint32_t normalized_depth_control, bool convert_z_to_float24,
                         bool full_float24_in_0_to_1, bool pixel_shader_writes_depth,
                         ViewportInfo& viewport_info_out);

// How often this thread's GetHostViewportInfo found its inputs unchanged
// and returned the kept result (for tests).
std::uint64_t GetHostViewportInfoReuseCount();

// Guest pixels.
struct Scissor {
  std::uint32_t left;
  std::uint32_t top;
  std::uint32_t width;
  std::uint32_t height;
};
void GetScissor(const RegisterFile& regs, Scissor& scissor_out, bool clamp_to_surface_pitch = true);

// RB_COLOR_MASK as the host should use it: targets the pixel shader does
// not write, and targets whose stored components are all masked, get 0;
// components a format lacks are marked written.
inline std::uint32_t GetNormalizedColorMask(const RegisterFile& regs,
                                            std::uint32_t pixel_shader_writes_color_targets) {
  using namespace internal;
  if (EdramModeOf(regs) != kEdramModeColorDepth) {
    return 0;
  }
  const std::uint32_t color_mask = regs[RB_COLOR_MASK];
  std::uint32_t mask = 0;
  for (std::uint32_t target = 0; target < 4; ++target) {
    if (!(pixel_shader_writes_color_targets & (1u << target))) continue;
    const std::uint32_t stored = (1u << ColorTargetComponentCount(regs, target)) - 1;
    const std::uint32_t written = (color_mask >> (4 * target)) & stored;
    if (written) {
      mask |= (written | (0xF & ~stored)) << (4 * target);
    }
  }
  return mask;
}

struct MemExportRange {
  std::uint32_t base_address_dwords;
  std::uint32_t size_bytes;
};
// Appends the guest memory the shader's memory export streams write, one
// range per base (the larger size kept), each clamped to the shared memory:
// the shaders drop stores outside it, so a stream wholly outside adds no
// range. Returns the number of streams whose destination the constants
// describe, inside the shared memory or not; with none, the shader's
// stores may land anywhere in it.
std::uint32_t AddMemExportRanges(const RegisterFile& regs, const Shader& shader,
                                 std::vector<MemExportRange>& ranges_out);

std::uint32_t EstimatePrimitiveCount(xenos::PrimitiveType primitive_type,
                                     std::uint32_t vertex_count);

// ---------------------------------------------------------------------------
// Resolves.

// One EDRAM source or clear target.
union ResolveEdramInfo {
  struct {
    std::uint32_t pitch_tiles : 10;
    std::uint32_t msaa_samples : 2;  // xenos::MsaaSamples
    std::uint32_t is_depth : 1;
    // The tile of the rectangle's first row of tiles.
    std::uint32_t base_tiles : 11;
    // The colour render-target format, or the depth format in bit 0.
    std::uint32_t format : 4;
    std::uint32_t format_is_64bpp : 1;
    std::uint32_t fill_half_pixel_offset : 1;
    std::uint32_t : 2;
  };
  std::uint32_t packed;
};
static_assert(sizeof(ResolveEdramInfo) == 4);

union ResolveCoordinateInfo {
  struct {
    // Of the rectangle inside its first 80-sample tile column, in units of 8
    // pixels.
    std::uint32_t edram_offset_x_div_8 : 4;
    std::uint32_t edram_offset_y_div_8 : 1;
    std::uint32_t width_div_8 : 11;
    std::uint32_t draw_resolution_scale_x : 3;
    std::uint32_t draw_resolution_scale_y : 3;
    std::uint32_t : 10;
  };
  std::uint32_t packed;
};
static_assert(sizeof(ResolveCoordinateInfo) == 4);

union ResolveCopyDestCoordinateInfo {
  struct {
    std::uint32_t pitch_aligned_div_32 : 10;
    std::uint32_t height_aligned_div_32 : 10;
    // Of the rectangle inside the destination's tile alignment.
    std::uint32_t offset_x_div_8 : 4;
    std::uint32_t offset_y_div_8 : 4;
    std::uint32_t copy_sample_select : 3;  // xenos::CopySampleSelect, sanitized
    std::uint32_t : 1;
  };
  std::uint32_t packed;
};
static_assert(sizeof(ResolveCopyDestCoordinateInfo) == 4);

// The five words the copy shaders take, in this order.
struct ResolveCopyShaderConstants {
  ResolveEdramInfo edram_info;
  ResolveCoordinateInfo coordinate_info;
  std::uint32_t dest_info;  // RB_COPY_DEST_INFO as ResolveInfo::copy_dest_info
  ResolveCopyDestCoordinateInfo dest_coordinate_info;
  std::uint32_t dest_base;
};
static_assert(sizeof(ResolveCopyShaderConstants) == 5 * 4);

enum class ResolveCopyShaderIndex : std::uint32_t {
  kFast32bpp1x2xMSAA = 0,
  kFast32bpp4xMSAA = 1,
  kFast64bpp1x2xMSAA = 2,
  kFast64bpp4xMSAA = 3,
  kFull8bpp = 4,
  kFull16bpp = 5,
  kFull32bpp = 6,
  kFull64bpp = 7,
  kFull128bpp = 8,
  kCount = 9,
  kUnknown = kCount,
};

struct ResolveCopyShaderInfo {
  const char* debug_name;
  // False for a raw fast copy.
  bool is_full_conversion;
  // Log2 of the bytes of the EDRAM read and the destination write elements,
  // for the shaders' buffer views.
  std::uint32_t source_bpe_log2;
  std::uint32_t dest_bpe_log2;
  // Log2 of the pixels of one thread group.
  std::uint32_t group_size_x_log2;
  std::uint32_t group_size_y_log2;
};
extern const ResolveCopyShaderInfo
    kResolveCopyShaderInfo[std::size_t(ResolveCopyShaderIndex::kCount)];

struct ResolveInfo {
  std::uint32_t rb_copy_control;
  // Of the depth buffer when the source is depth or depth is cleared.
  ResolveEdramInfo depth_edram_info;
  // Of the colour source (0 for a depth source).
  ResolveEdramInfo color_edram_info;
  // RB_DEPTH_INFO and the source colour info's base tiles.
  std::uint32_t depth_target_base;
  std::uint32_t color_target_base;
  ResolveCoordinateInfo coordinate_info;
  std::uint32_t height_div_8;
  // RB_COPY_DEST_INFO with the destination format and exponent bias used.
  std::uint32_t copy_dest_info;
  ResolveCopyDestCoordinateInfo copy_dest_coordinate_info;
  // The destination's tile-aligned block holding the rectangle's origin.
  std::uint32_t copy_dest_base;
  // The guest memory the copy may modify.
  std::uint32_t copy_dest_extent_start;
  std::uint32_t copy_dest_extent_length;
  std::uint32_t rb_depth_clear;
  std::uint32_t rb_color_clear;
  std::uint32_t rb_color_clear_lo;

  bool IsCopyingDepth() const { return (rb_copy_control & 0b100) != 0; }
  std::uint32_t copy_command() const { return (rb_copy_control >> 20) & 3; }
  bool is_depth_clear_enabled() const { return ((rb_copy_control >> 9) & 1) != 0; }
  xenos::TextureFormat copy_dest_format() const {
    return xenos::TextureFormat((copy_dest_info >> 7) & 0x3F);
  }
  const ResolveEdramInfo& source_edram_info() const {
    return IsCopyingDepth() ? depth_edram_info : color_edram_info;
  }

  // The copy shader, its constants and the thread groups to dispatch (0 for
  // kUnknown).
  ResolveCopyShaderIndex GetCopyShader(std::uint32_t draw_resolution_scale_x,
                                       std::uint32_t draw_resolution_scale_y,
                                       ResolveCopyShaderConstants& constants_out,
                                       std::uint32_t& group_count_x_out,
                                       std::uint32_t& group_count_y_out) const;
  // The EDRAM tiles the source rectangle touches.
  void GetCopyEdramTileSpan(std::uint32_t& base_out, std::uint32_t& row_length_used_out,
                            std::uint32_t& rows_out, std::uint32_t& pitch_out) const;
  // The clear shaders' thread groups over the source rectangle at the given
  // scale.
  std::pair<std::uint32_t, std::uint32_t> GetClearShaderGroupCount(
      std::uint32_t draw_resolution_scale_x, std::uint32_t draw_resolution_scale_y) const;
};

// The guest bytes the copy of a resolve writes: the rectangle's texels at
// their places in the destination's tiled layout, as runs of consecutive
// bytes (runs that meet merged), in no particular order; none when the
// resolve copies nothing. The rest of [copy_dest_extent_start, + length)
// keeps what the guest had there.
void ForEachResolveCopyDestRun(
    const ResolveInfo& info,
    const std::function<void(std::uint32_t address, std::uint32_t length)>& run);

xenos::CopySampleSelect SanitizeCopySampleSelect(xenos::CopySampleSelect select,
                                                 xenos::MsaaSamples samples, bool is_depth);

void GetResolveEdramTileSpan(ResolveEdramInfo edram_info, ResolveCoordinateInfo coordinate_info,
                             std::uint32_t height_div_8, std::uint32_t& base_out,
                             std::uint32_t& row_length_used_out, std::uint32_t& rows_out);

// Decodes the current resolve; false (logged) when it must be skipped.
// fixed_16_truncated_to_minus_1_to_1 / fixed_64...: the host stores
// k_16_16 / k_16_16_16_16 render targets truncated to -1 to 1, which the
// exponent bias makes up for.
bool GetResolveInfo(const RegisterFile& regs, const memory::Memory& memory,
                    TraceWriter& trace_writer, std::uint32_t draw_resolution_scale_x,
                    std::uint32_t draw_resolution_scale_y, bool fixed_16_truncated_to_minus_1_to_1,
                    bool fixed_64_truncated_to_minus_1_to_1, ResolveInfo& info_out);

// A copy of every register a draw's host state can be derived from: the
// named render-state registers (RB_SURFACE_INFO to the last user clip
// plane) and the fetch, bool and loop constants. Float constants are left
// out: a draw uploads them as they are, whatever they hold. The file whose
// values were last seen equal and which still has the revision it had then
// matches at once (no store can have changed these registers, see
// RegisterFile); otherwise the values are compared, so registers written
// straight into the register file count as well.
class DrawStateRegisters {
 public:
  static constexpr std::uint32_t kStateFirst = RegisterFile::kDrawStateFirst;
  static constexpr std::uint32_t kStateEnd = RegisterFile::kDrawStateEnd;
  static constexpr std::uint32_t kConstantsFirst = RegisterFile::kDrawConstantsFirst;
  static constexpr std::uint32_t kConstantsEnd = RegisterFile::kDrawConstantsEnd;

  // Equal values: the file's revision is taken as the one they hold at.
  bool Matches(const RegisterFile& regs) {
    const std::uint64_t revision = regs.draw_state_revision();
    if (&regs == file_ && revision == revision_) return true;
    if (!ValuesMatch(regs)) return false;
    file_ = &regs;
    revision_ = revision;
    return true;
  }
  void Store(const RegisterFile& regs);
  // Whether Matches would hold at once: the file of the last store or
  // match, at the revision it had then.
  bool Current(const RegisterFile& regs) const {
    return &regs == file_ && regs.draw_state_revision() == revision_;
  }

 private:
  bool ValuesMatch(const RegisterFile& regs) const;

  const RegisterFile* file_ = nullptr;
  std::uint64_t revision_ = 0;
  // By register number from kStateFirst; only the named ones are kept.
  std::uint32_t state_[kStateEnd - kStateFirst] = {};
  std::uint32_t constants_[kConstantsEnd - kConstantsFirst] = {};
};

}  // namespace qel::graphics::draw_util
