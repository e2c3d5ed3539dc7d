#pragma once

// Helpers of the DXBC translator tests: translators with chosen options,
// guest shaders built from microcode and translated, keys, and a translator
// whose ALU hook runs test code inside the translated shader (the ALU
// translation of its own is not needed by these tests).

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "graphics/dxbc/shader.h"
#include "graphics/dxbc/shader_translator.h"
#include "qel/graphics/shader.h"
#include "qel_test/dxbc_reader.h"
#include "qel_test/ucode_builder.h"

namespace qel::test {

using graphics::DxbcShaderTranslator;
using Vendor = ui::GraphicsProvider::GpuVendorID;

struct DxbcTranslatorOptions {
  Vendor vendor = Vendor::kAMD;
  bool bindless = false;
  bool rov = false;
  bool pwl_gamma = false;
  bool msaa_2x = true;
  std::uint32_t scale_x = 1;
  std::uint32_t scale_y = 1;
  bool source_map = false;
};

// Runs `on_alu` for every guest ALU instruction, inside the main loop.
class ProbeTranslator : public DxbcShaderTranslator {
 public:
  explicit ProbeTranslator(const DxbcTranslatorOptions& options = {})
      : DxbcShaderTranslator(options.vendor, options.bindless, options.rov, options.pwl_gamma,
                             options.msaa_2x, options.scale_x, options.scale_y,
                             options.source_map) {}

  std::function<void(ProbeTranslator&, const graphics::ParsedAluInstruction&)> on_alu;
  // Without on_alu: the translator's own ALU translation, or nothing.
  bool translate_alu = false;

  using DxbcShaderTranslator::CloseInstructionPredication;
  using DxbcShaderTranslator::code_assembler;
  using DxbcShaderTranslator::emit_source_map;
  using DxbcShaderTranslator::instruction_disassembly_buffer;
  using DxbcShaderTranslator::LoadOperand;
  using DxbcShaderTranslator::MarkPredicateWritten;
  using DxbcShaderTranslator::PopSystemTemp;
  using DxbcShaderTranslator::PushSystemTemp;
  using DxbcShaderTranslator::register_count;
  using DxbcShaderTranslator::shader_code;
  using DxbcShaderTranslator::StoreResult;
  using DxbcShaderTranslator::system_temp_ps_pc_p0_a0;
  using DxbcShaderTranslator::system_temp_result;
  using DxbcShaderTranslator::SystemConstantSrc;
  using DxbcShaderTranslator::UseEdramUav;
  using DxbcShaderTranslator::UseSharedMemorySrv;
  using DxbcShaderTranslator::UseSharedMemoryUav;
  using DxbcShaderTranslator::UpdateInstructionPredicationAndEmitDisassembly;

 protected:
  void ProcessAluInstruction(const graphics::ParsedAluInstruction& instr,
                             std::uint8_t memexport_eM_potentially_written_before) override {
    if (on_alu) {
      on_alu(*this, instr);
    } else if (translate_alu) {
      DxbcShaderTranslator::ProcessAluInstruction(instr, memexport_eM_potentially_written_before);
    }
  }
};

// A translated guest shader.
struct DxbcTranslated {
  std::unique_ptr<graphics::DxbcShader> shader;
  graphics::Shader::Translation* translation = nullptr;
  bool valid = false;
  std::vector<std::uint32_t> container;

  std::span<const std::uint32_t> Chunk(std::uint32_t fourcc) const {
    return FindDxbcChunk(container, fourcc);
  }
  // Declarations and code.
  std::vector<DxbcInstruction> Program() const;
  // The instructions after the declarations.
  std::vector<DxbcInstruction> Code() const;
  bool HasError(std::string_view text, bool fatal = true) const;
};

DxbcTranslated TranslateDxbc(DxbcShaderTranslator& translator, graphics::xenos::ShaderType type,
                             const ucode::Program& program, std::uint64_t modification);

// Keys.
struct VertexKey {
  std::uint32_t interpolator_mask = 0xFFFF;
  std::uint32_t clip_planes = 0;
  bool clip_planes_cull = false;
  bool kill_as_cull = false;
  bool point_size = false;
  std::uint32_t register_count = 0;
  graphics::Shader::HostVertexShaderType host_type = graphics::Shader::HostVertexShaderType::kVertex;
  std::uint64_t value() const;
};
struct PixelKey {
  std::uint32_t interpolator_mask = 0xFFFF;
  std::uint32_t centroid_mask = 0;
  bool param_gen = false;
  std::uint32_t param_gen_interpolator = 0;
  bool point = false;
  std::uint32_t register_count = 0;
  DxbcShaderTranslator::DepthStencilMode depth_stencil =
      DxbcShaderTranslator::DepthStencilMode::kNoModifiers;
  std::uint64_t value() const;
};

// A stand-in for the ALU translation, enough to move values through guest
// control flow: the instruction's predication and source-map comment, then
// vector operand A moved through the result register into the vector
// result; a scalar setp_eq (27) writes the predicate from A.x == 0.
void StandInAlu(ProbeTranslator& translator, const graphics::ParsedAluInstruction& instr);

// Microcode.
// One exec_end running the ALU instructions.
ucode::Program ProgramOf(const std::vector<ucode::Alu>& alus);

// Control flow built instruction by instruction: each exec takes the next
// ALU instructions of the instruction section.
class CfProgram {
 public:
  enum class Kind { kExec, kCondExec, kPredExec };
  struct ExecSpec {
    Kind kind = Kind::kExec;
    std::uint32_t bool_constant = 0;
    bool condition = true;
    bool end = false;
  };
  CfProgram& Exec(const ExecSpec& spec, const std::vector<ucode::Alu>& alus);
  CfProgram& Add(const ucode::Cf& cf) {
    program_.Add(cf);
    return *this;
  }
  const ucode::Program& program() const { return program_; }

 private:
  ucode::Program program_;
  std::uint32_t next_instruction_ = 0;
};
// add r<reg>, r0, r0 into all components.
ucode::Alu WriteRegister(std::uint32_t reg);
// An export: color targets 0-3, interpolators 0-15, 61 depth, 62 position,
// 63 point size / edge flag / kill, 32 eA, 33-37 eM.
ucode::Alu WriteExport(std::uint32_t export_register, std::uint32_t mask = 0b1111);
// mad eA, r0, r1, c<stream constant> then a write of eM<index>.
std::vector<ucode::Alu> MemExport(std::uint32_t eM_index, std::uint32_t stream_constant = 12);

// Opcodes of the instructions, for sequence checks.
std::vector<std::uint32_t> OpcodesOf(std::span<const DxbcInstruction> instructions);
// Whether `needle` appears in order (not necessarily adjacent) in `haystack`.
bool ContainsInOrder(std::span<const std::uint32_t> haystack,
                     std::span<const std::uint32_t> needle);
std::vector<DxbcOperand> OperandsOf(const DxbcInstruction& instruction);
// The instructions of the guest's blocks: after the main loop's opening
// (loop and switch/case 0, or loop and if_z), before its closing.
std::vector<DxbcInstruction> GuestBlocks(const DxbcTranslated& shader, bool switch_form);
// Decodes instructions appended to a code vector since `from`.
std::vector<DxbcInstruction> CodeSince(const std::vector<std::uint32_t>& code, std::size_t from,
                                       std::vector<std::uint32_t>& storage);

}  // namespace qel::test
