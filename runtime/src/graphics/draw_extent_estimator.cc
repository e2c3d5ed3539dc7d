/*
 * Bounds the rows a draw can touch, working from register state. EstimateMaxY derives a bottom
 * edge from the window and screen scissors, then tightens it with the viewport's lower edge or,
 * for an unclipped draw, with EstimateVertexMaxY. That method walks the draw's indices, runs the
 * vertex shader for each through the interpreter and collects the exports in a sink that is
 * cleared between vertices. A draw it cannot examine yields kMaxY, so the answer errs upwards and
 * the scissor still applies.
 */
#include "graphics/draw_extent_estimator.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "graphics/bit_fields.h"
#include "qel/graphics/texture_format.h"
#include "qel/graphics/trace_writer.h"
#include "qel/memory/address_layout.h"
#include "qel/memory/xmemory.h"
#include "qel/ui/immediate_drawer.h"

QEL_DEFINE_BOOL(execute_unclipped_draw_vs_on_cpu, true, "GPU",
                "Execute unclipped draw vertex shader on CPU");
QEL_DEFINE_BOOL(execute_unclipped_draw_vs_on_cpu_with_scissor, false, "GPU",
                "Execute unclipped draw VS on CPU with scissor");

namespace qel::graphics {

namespace {

using internal::Bits;
using internal::SignedBits;


}  // namespace

// Merges by component mask, so y and w may arrive in separate exports of the same vertex. The
// flags are needed because 0.0 is also a legitimate exported value.
void DrawExtentEstimator::PositionYExportSink::Export(ucode::ExportRegister export_register,
                                                      const float* value,
                                                      std::uint32_t value_mask) {
  if (export_register == ucode::ExportRegister::kVSPosition) {
    if (value_mask & 0b0010) {
      has_position_y = true;
      position_y = value[1];
    }
    if (value_mask & 0b1000) {
      has_position_w = true;
      position_w = value[3];
    }
  } else if (export_register == ucode::ExportRegister::kVSPointSizeEdgeFlagKillVertex) {
    if (value_mask & 0b0001) {
      has_point_size = true;
      point_size = value[0];
    }
    if (value_mask & 0b0100) {
      has_vertex_kill = true;
      vertex_kill = std::bit_cast<std::uint32_t>(value[2]);
    }
  }
}

std::uint32_t DrawExtentEstimator::EstimateVertexMaxY(const Shader& vertex_shader) {
  const RegisterFile& regs = register_file_;
  const std::uint32_t draw_initiator = regs[VGT_DRAW_INITIATOR];
  const std::uint32_t index_count = draw_initiator >> 16;
  if (index_count == 0) {
    return 0;
  }
  const std::uint32_t source_select = Bits(draw_initiator, 6, 2);
  // Sources 1 and 3 both leave here. That leaves 0, which reads the index buffer, and 2, where the
  // loop counter itself serves as the index.
  if (source_select & 1) {
    return kMaxY;  // immediate indices
  }
  const std::uint32_t primitive_type = Bits(draw_initiator, 0, 6);
  if ((Bits(draw_initiator, 8, 2) != 0 || primitive_type >= 0x10) &&
      Bits(regs[VGT_OUTPUT_PATH_CNTL], 0, 2) == 1) {
    return kMaxY;  // tessellated
  }
  if (vertex_shader.uses_texture_fetch_instruction_results()) {
    return kMaxY;
  }

  const bool index_buffer = source_select == 0;
  const bool indices_32bit = (draw_initiator & (1u << 11)) != 0;
  const std::uint32_t index_size = indices_32bit ? 4 : 2;
  const std::uint32_t buffer_address = regs[VGT_DMA_BASE] & ~(index_size - 1);
  const std::uint32_t buffer_count = Bits(regs[VGT_DMA_SIZE], 0, 24);
  auto endian = xenos::Endian(regs[VGT_DMA_SIZE] >> 30);
  if (!indices_32bit) {
    // A 32-bit swap of 16-bit indices is read as the 16-bit one, or none.
    endian = endian == xenos::Endian::k8in32    ? xenos::Endian::k8in16
             : endian == xenos::Endian::k16in32 ? xenos::Endian::kNone
                                                : endian;
  }
  const std::uint8_t* indices = nullptr;
  if (index_buffer) {
    // Only entries that exist in the buffer are range-checked and traced. The loop uses index 0
    // beyond them: a count of 6 over a buffer of 4 reads four entries, then takes index 0 twice.
    const std::uint32_t read_count = std::min(buffer_count, index_count);
    const std::uint32_t physical_address = buffer_address & 0x1FFFFFFF;
    if (std::uint64_t(physical_address) + std::uint64_t(read_count) * index_size > memory::kPhysicalMemorySize) {
      return kMaxY;  // past the physical memory: not examined
    }
    if (trace_writer_) {
      trace_writer_->WriteMemoryRead(buffer_address, std::uint64_t(read_count) * index_size);
    }
    indices = memory_.TranslatePhysical(physical_address);
  }

  const std::uint32_t vte = regs[PA_CL_VTE_CNTL];
  const float y_scale = (vte & (1u << 2)) ? regs.f32(PA_CL_VPORT_YSCALE) : 1.0f;
  const float y_offset = (vte & (1u << 3)) ? regs.f32(PA_CL_VPORT_YOFFSET) : 0.0f;
  const bool position_divided = (vte & (1u << 8)) != 0;
  const bool point_list = primitive_type == 1;
  const std::uint32_t point_minmax = regs[PA_SU_POINT_MINMAX];
  // The limits are full sizes in eighths and are halved after clamping, while the default is
  // already a half size in sixteenths. A raw minimum of 8 means size 1.0, and a raw default of 16
  // means half size 1.0.
  const float point_size_min = float(Bits(point_minmax, 0, 16)) * 0.125f;
  const float point_size_max = float(Bits(point_minmax, 16, 16)) * 0.125f;
  const float point_default_half_size = float(Bits(regs[PA_SU_POINT_SIZE], 0, 16)) * 0.0625f;
  const bool reset_enabled = (regs[PA_SU_SC_MODE_CNTL] & (1u << 21)) != 0;
  const std::uint32_t reset_index = Bits(regs[VGT_MULTI_PRIM_IB_RESET_INDX], 0, 24);
  const std::uint32_t index_offset = regs[VGT_INDX_OFFSET];
  const std::uint32_t min_index = Bits(regs[VGT_MIN_VTX_INDX], 0, 24);
  const std::uint32_t max_index = Bits(regs[VGT_MAX_VTX_INDX], 0, 24);

  PositionYExportSink sink;
  interpreter_.SetShader(vertex_shader);
  interpreter_.SetExportSink(&sink);
  float max_y = -FLT_MAX;
  bool examined = true;
  for (std::uint32_t i = 0; i < index_count; ++i) {
    std::uint32_t index = i;
    if (index_buffer) {
      index = 0;
      if (i < buffer_count) {
        if (indices_32bit) {
          std::uint32_t raw;
          std::memcpy(&raw, indices + std::size_t(i) * 4, 4);
          index = xenos::GpuSwap(raw, endian);
        } else {
          std::uint16_t raw;
          std::memcpy(&raw, indices + std::size_t(i) * 2, 2);
          index = xenos::GpuSwap(raw, endian) & 0xFFFF;
        }
      }
      index &= 0xFFFFFF;
      // Compared before the offset and the clamp, so the reset value is matched against the index
      // as stored, after its byte swap.
      if (reset_enabled && index == reset_index) {
        continue;
      }
    }
    // The sum wraps at 24 bits before clamping: 0xFFFFFF plus an offset of 2 becomes 1. A 24-bit
    // result also converts to float exactly, which the register write below relies on.
    const std::uint32_t vertex_index =
        std::min(std::max((index + index_offset) & 0xFFFFFF, min_index), max_index);
    sink.Reset();
    interpreter_.temp_register(0)[0] = float(vertex_index);
    if (!interpreter_.Execute()) {
      // Breaks instead of returning, because the sink is a local and must be detached from the
      // interpreter before this method ends.
      examined = false;  // a shader that does not end
      break;
    }
    // Dropping the sign bit makes an exported -0.0 count as not killed.
    if ((sink.has_vertex_kill && (sink.vertex_kill & 0x7FFFFFFF) != 0) || !sink.has_position_y) {
      continue;
    }
    float y = sink.position_y;
    if (!position_divided) {
      if (!sink.has_position_w) {
        continue;
      }
      y /= sink.position_w;
    }
    y = y * y_scale + y_offset;
    if (point_list) {
      float half_size = point_default_half_size;
      if (sink.has_point_size) {
        // Compared as integers of their bit patterns: a negative size gives
        // the minimum.
        const std::int32_t size_bits = std::bit_cast<std::int32_t>(sink.point_size);
        const std::int32_t min_bits = std::bit_cast<std::int32_t>(point_size_min);
        const std::int32_t max_bits = std::bit_cast<std::int32_t>(point_size_max);
        half_size = std::bit_cast<float>(std::min(std::max(size_bits, min_bits), max_bits)) * 0.5f;
      }
      y += half_size;
    }
    // A NaN fails this comparison and so leaves the maximum unchanged.
    if (y > max_y) {
      max_y = y;
    }
  }
  interpreter_.SetExportSink(nullptr);
  if (!examined) {
    return kMaxY;
  }

  // From here the bound is in 1/256 pixel, so 128 is half a pixel and a whole-pixel window offset
  // is multiplied by 256.
  std::int32_t fixed = ui::FloatToD3D11Fixed16p8(max_y);
  if (!(regs[PA_SU_VTX_CNTL] & 1)) {
    fixed += 128;
  }
  if (regs[PA_SU_SC_MODE_CNTL] & (1u << 16)) {
    fixed += SignedBits(regs[PA_SC_WINDOW_OFFSET], 16, 15) * 256;
  }
  fixed = std::max(fixed, 0);
  // The extra half pixel makes a row count as soon as the extent passes its top edge: 2561 + 128 +
  // 127 = 2816, which gives 11 rows.
  if (Bits(regs[RB_SURFACE_INFO], 16, 2) != 0) {
    fixed += 128;
  }
  // Counts a row only if the extent passes its centre. 10.5 is 2688, and 2688 + 127 = 2815 gives
  // 10, while 2689 gives 11.
  return std::uint32_t(fixed + 127) >> 8;
}

std::uint32_t DrawExtentEstimator::EstimateMaxY(bool try_to_estimate_vertex_max_y,
                                                const Shader& vertex_shader) {
  // Cleared first so that the early returns below report a result that depends on registers alone.
  last_estimate_read_vertices_ = false;
  const RegisterFile& regs = register_file_;
  const std::uint32_t window_offset = regs[PA_SC_WINDOW_OFFSET];
  const std::int32_t window_y = SignedBits(window_offset, 16, 15);
  const bool window_offset_disabled = (regs[PA_SC_WINDOW_SCISSOR_TL] & (1u << 31)) != 0;
  const std::uint32_t window_br = regs[PA_SC_WINDOW_SCISSOR_BR];
  const std::uint32_t screen_br = regs[PA_SC_SCREEN_SCISSOR_BR];
  std::int32_t bottom = std::int32_t(Bits(window_br, 16, 14));
  if (!window_offset_disabled) {
    bottom += window_y;
  }
  bottom = std::min(bottom, SignedBits(screen_br, 16, 15));
  const std::uint32_t scissor_max = std::uint32_t(std::max(bottom, 0));

  if (regs[PA_CL_CLIP_CNTL] & (1u << 16)) {
    if (!try_to_estimate_vertex_max_y || !QEL_FLAG(execute_unclipped_draw_vs_on_cpu)) {
      return scissor_max;
    }
    if (!QEL_FLAG(execute_unclipped_draw_vs_on_cpu_with_scissor)) {
      // Only a draw the scissor does not already limit is worth running.
      if (bottom >= 0 && bottom < 8192) {
        return scissor_max;
      }
      std::int32_t right = std::int32_t(Bits(window_br, 0, 14));
      if (!window_offset_disabled) {
        right += SignedBits(window_offset, 0, 15);
      }
      right = std::min(right, SignedBits(screen_br, 0, 15));
      if (right >= 0 && right < 8192) {
        return scissor_max;
      }
    }
    // Set before the call, so it is true even when the vertex estimate gives up early with kMaxY.
    last_estimate_read_vertices_ = true;
    return std::min(EstimateVertexMaxY(vertex_shader), scissor_max);
  }

  float y = 0.0f;
  if (regs[PA_SU_SC_MODE_CNTL] & (1u << 16)) {
    y += float(window_y);
  }
  if (!(regs[PA_SU_VTX_CNTL] & 1)) {
    y += 0.5f;
  }
  const std::uint32_t vte = regs[PA_CL_VTE_CNTL];
  if (vte & (1u << 3)) {
    y += regs.f32(PA_CL_VPORT_YOFFSET);
  }
  // The scale may be negative for a flipped y axis, so its magnitude gives the lower edge: offset
  // 360 and scale -360 give 720.
  y += (vte & (1u << 2)) ? std::fabs(regs.f32(PA_CL_VPORT_YSCALE)) : 1.0f;
  // Written as a negated comparison so that NaN also becomes 0; converting NaN to an integer would
  // be undefined.
  if (!(y > 0.0f)) {
    y = 0.0f;
  }
  return std::uint32_t(std::min(float(scissor_max), y));
}

}  // namespace qel::graphics
