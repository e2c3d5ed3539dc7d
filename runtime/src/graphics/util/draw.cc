/*
 * Turns guest register values into host draw state: viewport and depth range, scissor, polygon
 * offset, memory export ranges and primitive counts. The functions read the register file they are
 * given; the viewport path also keeps its last inputs and result per thread, so a draw with the
 * same inputs skips the arithmetic. A saved register copy lets later draws be compared with an
 * earlier one. That copy is written and compared over the same runs of register numbers, built at
 * compile time from the register table.
 */
#include "graphics/util/draw.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "graphics/bit_fields.h"
#include "graphics/shared_memory.h"
#include "qel/core/logging.h"
#include "qel/graphics/texture_format.h"

// Sampled on every GetHostViewportInfo call and made part of the kept inputs, so changing it takes
// effect at the next draw.
QEL_DEFINE_BOOL(half_pixel_offset, true, "GPU", "Enable half pixel offset");
QEL_DEFINE_BOOL(draw_resolution_scaled_half_pixel_offset, true, "GPU",
                "With resolution scaling, apply the Direct3D 9 half-pixel offset as half a host "
                "pixel instead of half a guest pixel. Keeps the first host row and column of every "
                "render target region covered, so scaled resolves need no edge fill and resolve "
                "boundaries inside the frame (predicated tiling splits) show no seam.");
QEL_DEFINE_BOOL(resolve_resolution_scale_fill_half_pixel_offset, true, "GPU",
                "Fill half pixel offset during resolution scale resolve");

namespace qel::graphics::draw_util {

namespace {

using internal::Bits;
using internal::SignedBits;

using internal::ColorFormatComponentCount;

// A float clamped to [0, 1]; NaN becomes 0.
float Saturate(float value) { return value > 0.0f ? std::min(value, 1.0f) : 0.0f; }

}  // namespace

std::uint32_t GetColorRenderTargetFormatComponentCount(xenos::ColorRenderTargetFormat format) {
  return ColorFormatComponentCount(std::uint32_t(format));
}

// Reduces the two per-face offsets to one pair. The front face wins; the back face is used when
// the front is disabled, culled or has a zero pair. Both outputs are 0 when nothing applies.
void GetPreferredFacePolygonOffset(const RegisterFile& regs, bool primitive_polygonal,
                                   float& scale_out, float& offset_out) {
  const std::uint32_t mode_control = regs[PA_SU_SC_MODE_CNTL];
  float scale = 0.0f, offset = 0.0f;
  if (primitive_polygonal) {
    if ((mode_control & (1u << 11)) && !(mode_control & 1)) {
      scale = regs.f32(PA_SU_POLY_OFFSET_FRONT_SCALE);
      offset = regs.f32(PA_SU_POLY_OFFSET_FRONT_OFFSET);
    }
    // The front pair must still be zero here: front 0, 0 and back 1, 2 give 1, 2, but front 1, 0
    // is kept whatever the back holds.
    if ((mode_control & (1u << 12)) && !(mode_control & 2) && scale == 0.0f && offset == 0.0f) {
      scale = regs.f32(PA_SU_POLY_OFFSET_BACK_SCALE);
      offset = regs.f32(PA_SU_POLY_OFFSET_BACK_OFFSET);
    }
  } else if (mode_control & (1u << 13)) {
    // Points and lines have no back face, so bit 13 enables the front registers for them and
    // culling is not consulted.
    scale = regs.f32(PA_SU_POLY_OFFSET_FRONT_SCALE);
    offset = regs.f32(PA_SU_POLY_OFFSET_FRONT_OFFSET);
  }
  scale_out = scale;
  offset_out = offset;
}

namespace {

// Everything the viewport is computed from: consecutive draws mostly share
// it, so the last result is kept per thread (each GPU thread has its own).
struct ViewportInputs {
  // In the order of kViewportRegisters, as raw bits, floats included.
  std::uint32_t registers[12];
  std::uint32_t draw_resolution_scale_x;
  std::uint32_t draw_resolution_scale_y;
  std::uint32_t x_max;
  std::uint32_t y_max;
  std::uint32_t normalized_depth_control;
  std::uint32_t flags;
  // Words only, so no padding: compared as bytes, which compiles to a few
  // wide compares where the member-wise form takes a branch per field.
  bool operator==(const ViewportInputs& other) const {
    // Floats compare by their bits: an unchanged NaN still matches, and 0 against -0 merely costs
    // a recomputation.
    return std::memcmp(this, &other, sizeof(*this)) == 0;
  }
};
// 12 registers and 6 other words. A field that brought padding would put indeterminate bytes into
// the comparison.
static_assert(sizeof(ViewportInputs) == 18 * sizeof(std::uint32_t));

// Must list every register ComputeHostViewportInfo reads; a missing one would let a draw that
// changed only that register get the previous viewport.
constexpr Register kViewportRegisters[12] = {
    PA_CL_VTE_CNTL,      PA_CL_VPORT_XSCALE,  PA_CL_VPORT_YSCALE,  PA_CL_VPORT_ZSCALE,
    PA_CL_VPORT_XOFFSET, PA_CL_VPORT_YOFFSET, PA_CL_VPORT_ZOFFSET, PA_SU_SC_MODE_CNTL,
    PA_SC_WINDOW_OFFSET, PA_SU_VTX_CNTL,      PA_CL_CLIP_CNTL,     RB_DEPTH_INFO};

struct ViewportMemo {
  // Thread-local storage starts zeroed, so this is false until the thread's first computation.
  bool valid;
  ViewportInputs inputs;
  ViewportInfo info;
  std::uint64_t reuse_count;
};

// Initial-exec: a plain thread-pointer access rather than a TLS lookup call.
[[gnu::tls_model("initial-exec")]] thread_local ViewportMemo viewport_memo;

// Out of line, so that the repeated case stays a short leaf.
[[gnu::noinline]] void ComputeHostViewportInfo(
    const RegisterFile& regs, std::uint32_t draw_resolution_scale_x,
    std::uint32_t draw_resolution_scale_y, bool origin_bottom_left, std::uint32_t x_max,
    std::uint32_t y_max, bool allow_reverse_z, std::uint32_t normalized_depth_control,
    bool convert_z_to_float24, bool full_float24_in_0_to_1, bool pixel_shader_writes_depth,
    ViewportInfo& viewport_info_out);

}  // namespace

std::uint64_t GetHostViewportInfoReuseCount() { return viewport_memo.reuse_count; }

void GetHostViewportInfo(const RegisterFile& regs, std::uint32_t draw_resolution_scale_x,
                         std::uint32_t draw_resolution_scale_y, bool origin_bottom_left,
                         std::uint32_t x_max, std::uint32_t y_max, bool allow_reverse_z,
                         std::uint32_t normalized_depth_control, bool convert_z_to_float24,
                         bool full_float24_in_0_to_1, bool pixel_shader_writes_depth,
                         ViewportInfo& viewport_info_out) {
  // Left uninitialized, so every word has to be assigned below before the comparison reads it.
  ViewportInputs inputs;
  for (std::uint32_t i = 0; i < 12; ++i) inputs.registers[i] = regs[kViewportRegisters[i]];
  inputs.draw_resolution_scale_x = draw_resolution_scale_x;
  inputs.draw_resolution_scale_y = draw_resolution_scale_y;
  inputs.x_max = x_max;
  inputs.y_max = y_max;
  inputs.normalized_depth_control = normalized_depth_control;
  // One bit per boolean, settings included: a bottom-left origin with only half_pixel_offset set
  // otherwise gives 1 + 32 = 33. A new boolean input needs its own bit.
  inputs.flags = (origin_bottom_left ? 1u : 0u) | (allow_reverse_z ? 2u : 0u) |
                 (convert_z_to_float24 ? 4u : 0u) | (full_float24_in_0_to_1 ? 8u : 0u) |
                 (pixel_shader_writes_depth ? 16u : 0u) | (QEL_FLAG(half_pixel_offset) ? 32u : 0u) |
                 (QEL_FLAG(draw_resolution_scaled_half_pixel_offset) ? 64u : 0u);
  ViewportMemo& memo = viewport_memo;
  if (memo.valid && memo.inputs == inputs) {
    ++memo.reuse_count;
    viewport_info_out = memo.info;
    return;
  }
  // Computed into the memo and then copied out, so a caller that edits its own viewport cannot
  // disturb the kept result.
  ComputeHostViewportInfo(regs, draw_resolution_scale_x, draw_resolution_scale_y,
                          origin_bottom_left, x_max, y_max, allow_reverse_z,
                          normalized_depth_control, convert_z_to_float24, full_float24_in_0_to_1,
                          pixel_shader_writes_depth, memo.info);
  memo.inputs = inputs;
  memo.valid = true;
  viewport_info_out = memo.info;
}

namespace {

// Reads the guest transform, adds the pixel offset, fits a whole-pixel rectangle inside the host
// limits, and puts whatever the rectangle cannot express into ndc_scale and ndc_offset. Depth
// adjustments and the vertical flip come last, as they apply to both clipping modes.
void ComputeHostViewportInfo(const RegisterFile& regs, std::uint32_t draw_resolution_scale_x,
                             std::uint32_t draw_resolution_scale_y, bool origin_bottom_left,
                             std::uint32_t x_max, std::uint32_t y_max, bool allow_reverse_z,
                             std::uint32_t normalized_depth_control, bool convert_z_to_float24,
                             bool full_float24_in_0_to_1, bool pixel_shader_writes_depth,
                             ViewportInfo& viewport_info_out) {
  // Scale enables are bits 0, 2 and 4, offset enables bits 1, 3 and 5, for x, y and z. A disabled
  // part becomes 1 or 0, which leaves the coordinate as it is.
  const std::uint32_t vte = regs[PA_CL_VTE_CNTL];
  const bool scale_enabled[3] = {(vte & 1) != 0, (vte & 4) != 0, (vte & 16) != 0};
  const bool offset_enabled[3] = {(vte & 2) != 0, (vte & 8) != 0, (vte & 32) != 0};
  const float scale[3] = {
      scale_enabled[0] ? regs.f32(PA_CL_VPORT_XSCALE) : 1.0f,
      scale_enabled[1] ? regs.f32(PA_CL_VPORT_YSCALE) : 1.0f,
      scale_enabled[2] ? regs.f32(PA_CL_VPORT_ZSCALE) : 1.0f,
  };
  const float offset[3] = {
      offset_enabled[0] ? regs.f32(PA_CL_VPORT_XOFFSET) : 0.0f,
      offset_enabled[1] ? regs.f32(PA_CL_VPORT_YOFFSET) : 0.0f,
      offset_enabled[2] ? regs.f32(PA_CL_VPORT_ZOFFSET) : 0.0f,
  };
  // A scale of 0 counts as 1, as these values are divisors below.
  const std::uint32_t resolution_scale[2] = {std::max(draw_resolution_scale_x, 1u),
                                             std::max(draw_resolution_scale_y, 1u)};

  float pixel_offset[2] = {0.0f, 0.0f};
  if (regs[PA_SU_SC_MODE_CNTL] & (1u << 16)) {
    const std::uint32_t window_offset = regs[PA_SC_WINDOW_OFFSET];
    // Both halves are signed 15-bit fields: 0x7FFF in the low half moves x by -1 pixel.
    pixel_offset[0] = float(SignedBits(window_offset, 0, 15));
    pixel_offset[1] = float(SignedBits(window_offset, 16, 15));
  }
  // Bit 0 clear selects the shifted pixel centers; the shift is in guest pixels, like the window
  // offset it is added to.
  if (QEL_FLAG(half_pixel_offset) && !(regs[PA_SU_VTX_CNTL] & 1)) {
    if ((resolution_scale[0] >= 2 || resolution_scale[1] >= 2) &&
        QEL_FLAG(draw_resolution_scaled_half_pixel_offset)) {
      // Half a host pixel.
      pixel_offset[0] += 0.5f / float(resolution_scale[0]);
      // Each axis uses its own scale: at 2 by 1, x moves by 0.25 and y by 0.5 guest pixels.
      pixel_offset[1] += 0.5f / float(resolution_scale[1]);
    } else {
      pixel_offset[0] += 0.5f;
      pixel_offset[1] += 0.5f;
    }
  }

  // Rounded down to whole guest pixels, so multiplying back never passes the host limit: 2561 at
  // scale 2 gives 1280, then 2560.
  const std::uint32_t guest_max[2] = {x_max / resolution_scale[0], y_max / resolution_scale[1]};
  ViewportInfo info{};
  std::uint32_t* const host_offset[2] = {&info.left, &info.top};
  std::uint32_t* const host_extent[2] = {&info.width, &info.height};

  if (regs[PA_CL_CLIP_CNTL] & (1u << 16)) {
    // Clipping off: the guest's coordinates are screen pixels.
    for (int axis = 0; axis < 2; ++axis) {
      const std::uint32_t size = std::min(guest_max[axis], 8192u);
      *host_offset[axis] = 0;
      *host_extent[axis] = size * resolution_scale[axis];
      // Maps pixel 0 to -1 and pixel `size` to 1. With size 1280, scale 1 and offset 0, the factor
      // is 2 / 1280 and the offset -640 * 2 / 1280 = -1.
      info.ndc_scale[axis] = scale[axis] * 2.0f / float(size);
      info.ndc_offset[axis] =
          (offset[axis] - float(size) * 0.5f + pixel_offset[axis]) * 2.0f / float(size);
    }
    // The host range stays full, so the guest's z scale and offset go into the transform instead.
    info.z_min = 0.0f;
    info.z_max = 1.0f;
    info.ndc_scale[2] = scale[2];
    info.ndc_offset[2] = offset[2];
  } else {
    for (int axis = 0; axis < 2; ++axis) {
      const float center = offset[axis] + pixel_offset[axis];
      // A negative scale mirrors the image but covers the same pixels; its sign survives in
      // ndc_scale.
      const float radius = scale_enabled[axis] ? std::fabs(scale[axis]) : 1.0f;
      const float limit = float(guest_max[axis]);
      // NaN and negative values fail the comparison and become 0. Limiting before the conversion
      // matters, since an out-of-range float to integer conversion is undefined.
      auto clamp = [limit](float value) {
        return value > 0.0f ? std::uint32_t(std::min(value, limit)) : 0u;
      };
      const std::uint32_t low = clamp(center - radius);
      const std::uint32_t high = clamp(center + radius);
      *host_offset[axis] = low * resolution_scale[axis];
      *host_extent[axis] = (high - low) * resolution_scale[axis];
      // An empty rectangle would divide by zero below; it gets an identity transform and zero
      // size.
      if (high == low) {
        info.ndc_scale[axis] = 1.0f;
        info.ndc_offset[axis] = 0.0f;
      } else {
        // Makes up for clamping and truncation. Center 640, radius 640 and limit 1000 give pixels
        // 0 to 1000, scale 1.28 and offset 0.28: x = -1 still lands on pixel 0 and x = 1 on pixel
        // 1280, outside the rectangle.
        const float extent = float(high - low);
        info.ndc_scale[axis] = scale[axis] * 2.0f / extent;
        info.ndc_offset[axis] = (center - (extent * 0.5f + float(low))) * 2.0f / extent;
      }
    }
    float z_min, z_max;
    if (regs[PA_CL_CLIP_CNTL] & (1u << 19)) {
      // Direct3D clip space: z in 0 to 1 already.
      info.ndc_scale[2] = 1.0f;
      info.ndc_offset[2] = 0.0f;
      z_min = offset[2];
      z_max = offset[2] + scale[2];
    } else {
      // Clip z runs from -1 to 1 here: halving and adding 0.5 brings it to 0 to 1, and the range
      // starts at offset - scale, where z = -1 lands.
      info.ndc_scale[2] = 0.5f;
      info.ndc_offset[2] = 0.5f;
      z_min = offset[2] - scale[2];
      z_max = offset[2] + scale[2];
    }
    if (pixel_shader_writes_depth) {
      // The host clamps shader-written depth to the viewport's range, so the range is opened
      // fully.
      info.z_min = 0.0f;
      info.z_max = 1.0f;
    } else {
      info.z_min = Saturate(z_min);
      info.z_max = Saturate(z_max);
      // Swapping the ends alone would invert depth, so z is mirrored too. For a range of 1 to 0, z
      // = 0.25 gave 0.75; mirrored to 0.75 in 0 to 1 it still does.
      if (!allow_reverse_z && info.z_min > info.z_max) {
        std::swap(info.z_min, info.z_max);
        info.ndc_scale[2] = -info.ndc_scale[2];
        info.ndc_offset[2] = 1.0f - info.ndc_offset[2];
      }
    }
  }

  // Applies only with the depth test on and bit 16 of RB_DEPTH_INFO selecting the floating-point
  // depth format.
  if ((normalized_depth_control & 0b10) && (regs[RB_DEPTH_INFO] & (1u << 16))) {
    // The round trip moves both ends to values the 24-bit format can hold.
    if (convert_z_to_float24) {
      info.z_min = xenos::Float20e4To32(xenos::Float32To20e4(info.z_min, true));
      info.z_max = xenos::Float20e4To32(xenos::Float32To20e4(info.z_max, true));
    }
    // After the rounding, which has to see the guest's values: an end of 1.0 becomes 0.5.
    if (full_float24_in_0_to_1) {
      info.z_min *= 0.5f;
      info.z_max *= 0.5f;
    }
  }
  // Negating scale and offset together negates the whole result; the rectangle's top is left as
  // computed.
  if (origin_bottom_left) {
    info.ndc_scale[1] = -info.ndc_scale[1];
    info.ndc_offset[1] = -info.ndc_offset[1];
  }
  viewport_info_out = info;
}

}  // namespace

// Intersects the window scissor, the screen scissor and optionally the surface pitch. Right and
// bottom are exclusive. The work is signed because offsets can push edges below 0.
void GetScissor(const RegisterFile& regs, Scissor& scissor_out, bool clamp_to_surface_pitch) {
  const std::uint32_t window_tl = regs[PA_SC_WINDOW_SCISSOR_TL];
  const std::uint32_t window_br = regs[PA_SC_WINDOW_SCISSOR_BR];
  std::int32_t left = std::int32_t(Bits(window_tl, 0, 14));
  std::int32_t top = std::int32_t(Bits(window_tl, 16, 14));
  std::int32_t right = std::int32_t(Bits(window_br, 0, 14));
  std::int32_t bottom = std::int32_t(Bits(window_br, 16, 14));
  // Bit 31 set means the window offset does not apply. Otherwise 10 to 50 with an offset of -20
  // becomes -10 to 30, cut to 0 to 30 below.
  if (!(window_tl & (1u << 31))) {
    const std::uint32_t window_offset = regs[PA_SC_WINDOW_OFFSET];
    const std::int32_t offset_x = SignedBits(window_offset, 0, 15);
    const std::int32_t offset_y = SignedBits(window_offset, 16, 15);
    left += offset_x;
    right += offset_x;
    top += offset_y;
    bottom += offset_y;
  }
  const std::uint32_t screen_tl = regs[PA_SC_SCREEN_SCISSOR_TL];
  const std::uint32_t screen_br = regs[PA_SC_SCREEN_SCISSOR_BR];
  left = std::max(left, SignedBits(screen_tl, 0, 15));
  top = std::max(top, SignedBits(screen_tl, 16, 15));
  right = std::min(right, SignedBits(screen_br, 0, 15));
  bottom = std::min(bottom, SignedBits(screen_br, 16, 15));
  if (clamp_to_surface_pitch) {
    // Only x is limited: the pitch bounds a row, not the number of rows.
    const std::int32_t pitch = std::int32_t(Bits(regs[RB_SURFACE_INFO], 0, 14));
    left = std::min(left, pitch);
    right = std::min(right, pitch);
  }
  // The near edges are settled first, then the far ones raised to meet them, so a disjoint
  // intersection such as 100 to 60 gives width 0 instead of a wrapped unsigned value.
  left = std::max(left, 0);
  top = std::max(top, 0);
  right = std::max(right, left);
  bottom = std::max(bottom, top);
  scissor_out = {std::uint32_t(left), std::uint32_t(top), std::uint32_t(right - left),
                 std::uint32_t(bottom - top)};
}

// Checks each stream constant, converts it to a byte range and merges it into ranges_out, which
// may already hold another shader's ranges.
std::uint32_t AddMemExportRanges(const RegisterFile& regs, const Shader& shader,
                                 std::vector<MemExportRange>& ranges_out) {
  if (!shader.memexport_eM_written()) {
    return 0;
  }
  std::uint32_t resolved = 0;
  const std::uint32_t constant_base =
      Bits(regs[shader.is_pixel_shader() ? SQ_PS_CONST : SQ_VS_CONST], 0, 9);
  for (std::uint32_t constant : shader.memexport_stream_constants()) {
    // Four registers per constant: constant 5 with base 256 starts 4 * 261 = 1044 registers after
    // the first.
    const std::uint32_t index = SHADER_CONSTANT_000_X + 4 * (constant + constant_base);
    if (index + 3 >= RegisterFile::kRegisterCount) continue;
    const std::uint32_t x = regs[index], z = regs[index + 2], w = regs[index + 3];
    // Accepts only constants whose fixed high bits fit a stream description and whose element
    // count, the low 23 bits of w, is not 0. Others are skipped without being counted.
    if ((x >> 30) != 1 || (z & 0xFFF00000) != 0x4B000000 || (w & 0xFF800000) != 0x4B000000 ||
        (w & 0x7FFFFF) == 0) {
      continue;
    }
    const auto format = xenos::TextureFormat(Bits(z, 8, 6));
    const FormatInfo* format_info = FormatInfo::Get(format);
    if (format_info->type != FormatType::kColor) {
      QEL_LOG_ERROR(log::gpu(), "Unsupported memexport format {}", format_info->name);
      continue;
    }
    if (format == xenos::TextureFormat::k_8_A || format == xenos::TextureFormat::k_8_B ||
        format == xenos::TextureFormat::k_8_8_8_8_A) {
      QEL_LOG_WARN(log::gpu(),
                   "Memexport done to an unresearched format {}, report the game to Pellin "
                   "developers!",
                   format_info->name);
    }
    // Counted before the bounds checks, so a stream outside shared memory still counts as
    // resolved.
    ++resolved;
    // Elements are at most 16 bytes: the stream's end fits in 64 bits.
    const std::uint64_t start = std::uint64_t(x & 0x3FFFFFFF) << 2;
    // In bytes: dword address 0x100 with 64 elements of 4 bytes runs from 0x400 to 0x500.
    const std::uint64_t end = start + std::uint64_t(w & 0x7FFFFF) * (format_info->bits_per_pixel / 8);
    // Has to precede the subtraction below, which would wrap for a start past the buffer's end.
    if (start >= SharedMemory::kBufferSize) continue;
    const std::uint32_t base = std::uint32_t(start >> 2);
    const std::uint32_t size =
        std::uint32_t(std::min<std::uint64_t>(end, SharedMemory::kBufferSize) - start);
    if (!size) continue;
    // Only equal bases merge, keeping the larger size; overlapping ranges with different bases
    // stay separate entries.
    auto existing =
        std::find_if(ranges_out.begin(), ranges_out.end(),
                     [base](const MemExportRange& r) { return r.base_address_dwords == base; });
    if (existing != ranges_out.end()) {
      existing->size_bytes = std::max(existing->size_bytes, size);
    } else {
      ranges_out.push_back({base, size});
    }
  }
  return resolved;
}

// Works from the vertex count alone, so any restart indices are not accounted for. Incomplete
// trailing primitives are dropped by the integer divisions.
std::uint32_t EstimatePrimitiveCount(xenos::PrimitiveType primitive_type,
                                     std::uint32_t vertex_count) {
  const std::uint32_t n = vertex_count;
  switch (std::uint32_t(primitive_type)) {
    case 1:
    case 16:
      return n;
    case 2:
      return n / 2;
    case 3:
    case 12:
    case 21:
      // Each vertex after the first adds a primitive; the check keeps 0 from wrapping.
      return n ? n - 1 : 0;
    case 4:
    case 8:
    case 17:
      return n / 3;
    case 5:
    case 6:
    case 7:
    case 15:
    case 22:
      // Each vertex after the second adds one: 5 vertices give 3, and fewer than 2 give 0 rather
      // than wrapping.
      return n >= 2 ? n - 2 : 0;
    case 13:
    case 18:
      return n / 4;
    case 14:
      // Four vertices make the first primitive and each further pair adds one: 6 give 2, as do 7.
      return n >= 4 ? (n - 2) / 2 : 0;
    default:
      return 0;
  }
}

namespace {

// Expands the register table to its numbers alone. ForEachStateRun relies on them being in
// ascending order.
constexpr std::uint32_t kRegisterNumbers[] = {
#define QEL_GPU_REGISTER(number, type, name) number,
#include "qel/graphics/register_table.inc"
#undef QEL_GPU_REGISTER
};

struct RegisterRun {
  std::uint32_t first;
  std::uint32_t count;
};

// Unnamed registers kept inside a run: comparing a few costs less than
// starting another run.
constexpr std::uint32_t kRunGap = 8;

// Groups the named state registers into runs, bridging small gaps. Numbers 100, 101, 105 and 120,
// if in range, give a run of 6 from 100 and a run of 1 from 120, as 120 is past 105 + 8.
template <typename Visit>
constexpr void ForEachStateRun(Visit visit) {
  std::uint32_t first = 0, last = 0;
  bool open = false;
  for (const std::uint32_t number : kRegisterNumbers) {
    if (number < DrawStateRegisters::kStateFirst || number >= DrawStateRegisters::kStateEnd) {
      continue;
    }
    if (open && number <= last + kRunGap) {
      last = number;
      continue;
    }
    if (open) visit(RegisterRun{first, last - first + 1});
    first = last = number;
    open = true;
  }
  // The loop reports a run only when the next one starts, so the last is reported here.
  if (open) visit(RegisterRun{first, last - first + 1});
}

// A separate counting pass, since the array below needs its length as a constant.
constexpr std::size_t CountStateRuns() {
  std::size_t count = 0;
  ForEachStateRun([&count](RegisterRun) { ++count; });
  return count;
}

constexpr std::array<RegisterRun, CountStateRuns()> kStateRuns = [] {
  std::array<RegisterRun, CountStateRuns()> runs = {};
  std::size_t index = 0;
  ForEachStateRun([&](RegisterRun run) { runs[index++] = run; });
  return runs;
}();

}  // namespace

// A bitwise comparison that stops at the first differing run. Unnamed registers bridged into a run
// take part too, so a change there also counts as a difference.
bool DrawStateRegisters::ValuesMatch(const RegisterFile& regs) const {
  const std::uint32_t* values = regs.values().data();
  for (const RegisterRun& run : kStateRuns) {
    // The copy is indexed from kStateFirst, the register file by absolute number.
    if (std::memcmp(state_ + (run.first - kStateFirst), values + run.first,
                    sizeof(std::uint32_t) * run.count)) {
      return false;
    }
  }
  return !std::memcmp(constants_, values + kConstantsFirst, sizeof(constants_));
}

void DrawStateRegisters::Store(const RegisterFile& regs) {
  // Kept with the revision as an identity to compare, which lets Matches return early; the values
  // are never read through this pointer.
  file_ = &regs;
  revision_ = regs.draw_state_revision();
  const std::uint32_t* values = regs.values().data();
  for (const RegisterRun& run : kStateRuns) {
    // Must cover the runs ValuesMatch compares. Words between runs keep their initial zeros and
    // are never looked at.
    std::memcpy(state_ + (run.first - kStateFirst), values + run.first,
                sizeof(std::uint32_t) * run.count);
  }
  std::memcpy(constants_, values + kConstantsFirst, sizeof(constants_));
}

}  // namespace qel::graphics::draw_util
