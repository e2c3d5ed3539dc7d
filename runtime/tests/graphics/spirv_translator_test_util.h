#pragma once

// Helpers of the SPIR-V translator tests: guest shaders built from
// microcode and translated (with the module checked by the validator),
// keys, control flow built exec by exec, and a translator whose ALU hook
// can run test code inside the translated program.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "graphics/spirv/shader.h"
#include "graphics/spirv/shader_translator.h"
#include "qel/graphics/shader.h"
#include "qel_test/ucode_builder.h"

namespace qel::test {

using graphics::SpirvShaderTranslator;
using SpirvFeatures = SpirvShaderTranslator::Features;

// The translator with its hooks reachable; `on_alu`, when set, replaces
// the ALU translation.
class SpirvProbeTranslator : public SpirvShaderTranslator {
 public:
  explicit SpirvProbeTranslator(const Features& features = Features(true),
                                bool fragment_shader_interlock = false,
                                bool native_2x_msaa_with_attachments = true,
                                std::uint32_t draw_resolution_scale_x = 1,
                                std::uint32_t draw_resolution_scale_y = 1)
      : SpirvShaderTranslator(features, native_2x_msaa_with_attachments, true,
                              fragment_shader_interlock, draw_resolution_scale_x,
                              draw_resolution_scale_y) {}

  std::function<void(SpirvProbeTranslator&, const graphics::ParsedAluInstruction&)> on_alu;

  using SpirvShaderTranslator::builder;
  using SpirvShaderTranslator::buffers_shared_memory;
  using SpirvShaderTranslator::CloseInstructionPredication;
  using SpirvShaderTranslator::EnsureBuildPointAvailable;
  using SpirvShaderTranslator::GetStorageAddressingIndex;
  using SpirvShaderTranslator::GetUnmodifiedOperandComponents;
  using SpirvShaderTranslator::LoadOperandStorage;
  using SpirvShaderTranslator::StoreResult;
  using SpirvShaderTranslator::MarkPredicateWritten;
  using SpirvShaderTranslator::register_count;
  using SpirvShaderTranslator::shared_memory_block_count;
  using SpirvShaderTranslator::type_bool_;
  using SpirvShaderTranslator::type_float_;
  using SpirvShaderTranslator::type_int_;
  using SpirvShaderTranslator::type_uint_;
  // The fragment stage.
  using SpirvShaderTranslator::input_fragment_coordinates_;
  using SpirvShaderTranslator::input_sample_id_;
  using SpirvShaderTranslator::main_memexport_allowed;
  using SpirvShaderTranslator::output_fragment_data_;
  using SpirvShaderTranslator::type_float4_;
  using SpirvShaderTranslator::var_main_loop_address_;
  using SpirvShaderTranslator::var_main_predicate_;
  // Guest memory.
  using SpirvShaderTranslator::EndianSwap128Uint4;
  using SpirvShaderTranslator::EndianSwap32Uint;
  using SpirvShaderTranslator::LoadUint32FromSharedMemory;
  using SpirvShaderTranslator::StoreUint32ToSharedMemory;
  using SpirvShaderTranslator::type_uint4_;

  // The keys StartTranslation was called with, in order.
  std::vector<std::uint64_t> started_keys;

  // Adds `value` (a uint id) to word `word` of guest memory (an in-shader
  // counter).
  void AddToSharedMemoryWord(std::uint32_t word, spv::Id value);

 protected:
  void StartTranslation() override {
    started_keys.push_back(current_translation().modification());
    SpirvShaderTranslator::StartTranslation();
  }
  void ProcessAluInstruction(const graphics::ParsedAluInstruction& instr,
                             std::uint8_t memexport_eM_potentially_written_before) override;
};

// The probe's counting ALU for programs that run: an instruction writing a
// register adds 1 to guest memory word <its register> (aL when its vector
// opcode is mul, 1); one whose scalar
// opcode is setp_eq (27) then sets the predicate to whether that word has
// reached <its scalar destination>. Export writes are left alone.
void CountingAlu(SpirvProbeTranslator& translator, const graphics::ParsedAluInstruction& instr);

// A translated guest shader.
struct SpirvTranslated {
  std::unique_ptr<graphics::SpirvShader> shader;
  graphics::Shader::Translation* translation = nullptr;
  bool valid = false;
  std::vector<std::uint32_t> words;
  std::string disassembly;
  // The validator's messages; empty for a valid module.
  std::string validation;
};

SpirvTranslated TranslateSpirv(SpirvShaderTranslator& translator,
                               graphics::xenos::ShaderType type, const ucode::Program& program,
                               std::uint64_t modification);

// Keys.
struct SpirvVertexKey {
  std::uint32_t interpolator_mask = 0;
  bool export_point_parameters = false;
  std::uint32_t register_count = 0;
  std::uint32_t clip_planes = 0;
  bool clip_planes_as_cull = false;
  bool kill_as_cull = false;
  std::uint32_t clip_plane_mode = 0;
  graphics::Shader::HostVertexShaderType host_type = graphics::Shader::HostVertexShaderType::kVertex;
  std::uint32_t tessellation_mode = 0;
  std::uint64_t value() const;
};
struct SpirvPixelKey {
  std::uint32_t interpolator_mask = 0;
  std::uint32_t register_count = 0;
  std::uint32_t depth_stencil_mode = 0;
  std::uint64_t value() const;
};

// Control flow built exec by exec: each exec takes the next ALU
// instructions of the instruction section.
class SpirvCfProgram {
 public:
  enum class Kind { kExec, kCondExec, kPredExec };
  struct ExecSpec {
    Kind kind = Kind::kExec;
    std::uint32_t bool_constant = 0;
    bool condition = true;
    bool end = false;
  };
  SpirvCfProgram& Exec(const ExecSpec& spec, const std::vector<ucode::Alu>& alus);
  SpirvCfProgram& Add(const ucode::Cf& cf) {
    program_.Add(cf);
    return *this;
  }
  const ucode::Program& program() const { return program_; }

 private:
  ucode::Program program_;
  std::uint32_t next_instruction_ = 0;
};

// An ALU instruction writing all of r<reg> (add r<reg>, r0, r0).
ucode::Alu SpirvWriteRegister(std::uint32_t reg);
// One exec_end running the ALU instructions.
ucode::Program SpirvProgramOf(const std::vector<ucode::Alu>& alus);

}  // namespace qel::test
