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

#include <cstdint>
#include <utility>
#include <vector>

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

namespace qel::graphics::draw_util {

// Components stored by a colour render-target format (0 for the unknown
// numbers 8, 9, 11 and 13).
std::uint32_t GetColorRenderTargetFormatComponentCount(xenos::ColorRenderTargetFormat format);

// False when the draw cannot produce pixels: no colour or depth EDRAM mode,
// a program that rasterizes nothing, a zero surface pitch, or (polygonal)
// both faces culled.
bool IsRasterizationPotentiallyDone(const RegisterFile& regs, bool primitive_polygonal);

// RB_DEPTHCONTROL as the host should see it: 0 without EDRAM depth, and a
// test that always passes without writing is no test.
std::uint32_t GetNormalizedDepthControl(const RegisterFile& regs);

void GetPreferredFacePolygonOffset(const RegisterFile& regs, bool primitive_polygonal,
                                   float& scale_out, float& offset_out);

bool IsPixelShaderNeededWithRasterization(const Shader& shader, const RegisterFile& regs,
                                          bool memexport_counts);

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
std::uint32_t GetNormalizedColorMask(const RegisterFile& regs,
                                     std::uint32_t pixel_shader_writes_color_targets);

struct MemExportRange {
  std::uint32_t base_address_dwords;
  std::uint32_t size_bytes;
};
// Appends the guest memory the shader's memory export streams write, one
// range per base (the larger size kept).
void AddMemExportRanges(const RegisterFile& regs, const Shader& shader,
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

}  // namespace qel::graphics::draw_util
