#pragma once

// An upper bound of the bottom edge of the current draw, in guest pixels.
//
// Before a draw binds its render targets, the render-target cache needs to
// know how many rows of EDRAM the draw can touch: it hands only those rows
// to the draw's targets and leaves the rest to other buffers. Normally the
// scissor and the viewport bound the draw. When the guest has switched
// clipping off, the viewport no longer does; then the estimator can run the
// draw's vertex shader on the CPU (ShaderInterpreter) for every vertex and
// take the largest projected y.
//
// Ownership and threads: the render-target cache owns one and calls it on
// the GPU command thread inside its Update.

#include <cstdint>

#include "graphics/shader_interpreter.h"
#include "qel/core/cvar.h"

QEL_DECLARE_BOOL(execute_unclipped_draw_vs_on_cpu);
QEL_DECLARE_BOOL(execute_unclipped_draw_vs_on_cpu_with_scissor);

namespace qel::graphics {

class DrawExtentEstimator {
 public:
  // The bound of a draw that cannot be examined.
  static constexpr std::uint32_t kMaxY = 8192;

  DrawExtentEstimator(const RegisterFile& register_file, const memory::Memory& memory,
                      TraceWriter* trace_writer)
      : register_file_(register_file),
        memory_(memory),
        trace_writer_(trace_writer),
        interpreter_(register_file, memory, trace_writer) {}

  // An exclusive upper bound of the pixel rows the current draw can cover.
  // The vertex shader (analysed) runs on the CPU only for unclipped draws,
  // when try_to_estimate_vertex_max_y and the settings allow it.
  std::uint32_t EstimateMaxY(bool try_to_estimate_vertex_max_y, const Shader& vertex_shader);
  // The bound from running the vertex shader over the draw's vertices;
  // kMaxY when the draw cannot be examined (immediate indices,
  // tessellation, texture fetches, indices outside guest memory, a shader
  // that does not end).
  std::uint32_t EstimateVertexMaxY(const Shader& vertex_shader);
  // Whether the latest EstimateMaxY ran the vertex shader: its result then
  // depends on guest memory and float constants, not only on registers.
  bool last_estimate_read_vertices() const { return last_estimate_read_vertices_; }

 private:
  // Keeps what a vertex exported of its position and point size.
  class PositionYExportSink : public ShaderInterpreter::ExportSink {
   public:
    void Export(ucode::ExportRegister export_register, const float* value,
                std::uint32_t value_mask) override;
    void Reset() { *this = PositionYExportSink(); }

    bool has_position_y = false;
    bool has_position_w = false;
    bool has_point_size = false;
    bool has_vertex_kill = false;
    float position_y = 0.0f;
    float position_w = 0.0f;
    float point_size = 0.0f;
    std::uint32_t vertex_kill = 0;
  };

  const RegisterFile& register_file_;
  const memory::Memory& memory_;
  TraceWriter* trace_writer_;
  ShaderInterpreter interpreter_;
  bool last_estimate_read_vertices_ = false;
};

}  // namespace qel::graphics
