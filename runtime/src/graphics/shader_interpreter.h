#pragma once

// A CPU interpreter of guest vertex shaders, one vertex at a time, straight
// from the microcode words, with the console's arithmetic.
//
// It runs control flow (exec clauses, conditional execution, loops, calls,
// jumps, allocs), vertex fetches from guest memory and every vector and
// scalar ALU operation by the console's rules: a multiplication by zero is
// +0 whatever the other factor, denormal operands read as zeros of their
// sign, comparisons with NaN are false except "not equal", and max, min and
// selections take their second choice when NaN is involved. Texture fetches
// produce zeros. Each export (position, point size, interpolators, memory
// export registers) goes to an ExportSink the caller chooses; the
// interpreter itself kills nothing and writes no guest memory.
//
// It serves the draw extent estimator (the bottom row a draw can reach) and
// is the CPU reference against which the shader translators are checked.
//
// Use: set the shader and the sink, put the inputs into the temporary
// registers (the vertex index into r0.x for a vertex shader), Execute, read
// the exports from the sink. Temporaries carry over from run to run; all
// other state (address register, predicate, loop and call stacks, the last
// vertex fetch, the previous scalar result) starts afresh in every Execute.
//
// A run ends at an end instruction whose clause has run, at the end of the
// microcode words (control flow, a clause or a target that lies beyond
// them), or after kMaxControlFlowSteps control-flow instructions (a loop of
// jumps that never ends). Nothing outside the words is read; vertex data is
// read only inside the fetch constant's range of guest physical memory.
//
// Threads: one thread at a time (the GPU command thread in the runtime).
// Execute allocates nothing; it calls only the sink and the trace writer.

#include <cstddef>
#include <cstdint>

#include "qel/graphics/register_file.h"
#include "qel/graphics/shader.h"
#include "qel/graphics/ucode.h"

namespace qel::memory {
class Memory;
}  // namespace qel::memory

namespace qel::graphics {

class TraceWriter;

class ShaderInterpreter {
 public:
  // Receives the exports of a run. Both operations do nothing by default.
  class ExportSink {
   public:
    virtual ~ExportSink() = default;
    // An alloc control-flow instruction: the export type and its size field.
    virtual void AllocExport(ucode::AllocType /*type*/, std::uint32_t /*size*/) {}
    // One export instruction: four values (x, y, z, w) and the components
    // it writes (bit 0 x to bit 3 w).
    virtual void Export(ucode::ExportRegister /*export_register*/, const float* /*value*/,
                        std::uint32_t /*value_mask*/) {}
  };

  // Control-flow instructions one Execute runs at most.
  static constexpr std::uint32_t kMaxControlFlowSteps = 1u << 20;
  static constexpr std::uint32_t kTemporaryRegisterCount = 64;

  // The register file gives the float, fetch, boolean and loop constants and
  // SQ_VS_CONST / SQ_PS_CONST; guest memory the vertex data; the trace
  // writer (or null) records every vertex word read.
  ShaderInterpreter(const RegisterFile& register_file, const memory::Memory& memory,
                    TraceWriter* trace_writer);

  // The words stay the caller's until the next SetShader.
  void SetShader(xenos::ShaderType shader_type, const std::uint32_t* ucode_dwords,
                 std::size_t ucode_dword_count);
  void SetShader(const Shader& shader) {
    SetShader(shader.type(), shader.ucode_dwords(), shader.ucode_dword_count());
  }
  void SetExportSink(ExportSink* export_sink) { export_sink_ = export_sink; }

  // Four floats: x, y, z, w.
  float* temp_register(std::uint32_t index) { return temp_registers_[index & 63]; }
  const float* temp_register(std::uint32_t index) const { return temp_registers_[index & 63]; }

  // Runs the shader from control-flow instruction 0 until it ends. False
  // when the step budget stopped it.
  bool Execute();

 private:
  struct LoopLevel {
    std::uint32_t constant;
    std::uint32_t iteration;
  };

  // Runs the fetch and ALU instructions of one exec; false when the clause
  // lies beyond the words (the run ends).
  bool ExecuteClause(const ucode::ControlFlowExecBase& exec);
  void ExecuteVertexFetchInstruction(const ucode::VertexFetchInstruction& instruction);
  void ExecuteAluInstruction(const ucode::AluInstruction& instruction);
  void StoreFetchResult(std::uint32_t dest, bool is_dest_relative, std::uint32_t swizzle,
                        const float* values);
  void GetFloatConstant(std::uint32_t index, bool is_relative, bool relative_address_is_a0,
                        float* out) const;
  // The value of one ALU operand after its swizzle, denormal flushing,
  // absolute value (registers) and negation, with a0 as it is now.
  void ReadAluOperand(const ucode::AluInstruction& instruction, std::uint32_t operand,
                      float* out) const;
  float ExecuteScalarOperation(const ucode::AluInstruction& instruction);
  void ExecuteVectorOperation(const ucode::AluInstruction& instruction, float* result);
  // Whether a conditional control-flow instruction's boolean constant
  // matches its condition.
  bool BoolConstantMatches(std::uint32_t bool_address, bool condition) const;
  // The loop index of the innermost active loop, or 0.
  std::int32_t GetLoopAddress() const;

  const RegisterFile& register_file_;
  const memory::Memory& memory_;
  TraceWriter* trace_writer_;
  ExportSink* export_sink_ = nullptr;

  xenos::ShaderType shader_type_ = xenos::ShaderType::kVertex;
  const std::uint32_t* ucode_ = nullptr;
  std::size_t ucode_dword_count_ = 0;

  float temp_registers_[kTemporaryRegisterCount][4] = {};

  // Per-run state.
  ucode::VertexFetchInstruction last_vertex_fetch_;
  std::uint32_t last_vertex_fetch_address_ = 0;
  float previous_scalar_ = 0.0f;
  std::uint32_t call_stack_depth_ = 0;
  std::uint32_t call_return_addresses_[4] = {};
  std::uint32_t loop_stack_depth_ = 0;
  LoopLevel loop_stack_[4] = {};
  std::int32_t address_register_ = 0;
  bool predicate_ = false;
};

}  // namespace qel::graphics
