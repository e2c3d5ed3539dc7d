/*
 * Builds small guest programs, translates them to SPIR-V and checks the resulting modules for the
 * translator tests. Execs and their ALU instructions are gathered into a program, which is
 * analysed and translated under a modification key packed from a plain struct, then validated and
 * disassembled. During translation the probe hands ALU instructions to a callback if one is set.
 * CountingAlu fits that callback and emits code that counts in guest memory, so a running shader
 * can record which instructions it executed.
 */
#include "spirv_translator_test_util.h"

#include <gtest/gtest.h>

#include <bit>

#include "qel/core/string_buffer.h"
#include "qel_test/spirv_check.h"

namespace qel::test {

namespace graphics = qel::graphics;

void SpirvProbeTranslator::AddToSharedMemoryWord(std::uint32_t word, spv::Id value) {
  graphics::SpirvBuilder& b = builder();
  EnsureBuildPointAvailable();
  std::vector<spv::Id> indices;
  // With several blocks the buffer variable is an array, so a leading index picks block 0; the
  // word has to lie in that first block.
  if (shared_memory_block_count() > 1) {
    indices.push_back(b.makeIntConstant(0));
  }
  indices.push_back(b.makeIntConstant(0));
  indices.push_back(b.makeIntConstant(int(word)));
  // The pointer must have the storage class the variable was declared with: StorageBuffer is core
  // from SPIR-V 1.3 (0x00010300), older modules use Uniform.
  spv::StorageClass storage_class = features().spirv_version >= 0x00010300
                                        ? spv::StorageClassStorageBuffer
                                        : spv::StorageClassUniform;
  spv::Id pointer = b.createAccessChain(storage_class, buffers_shared_memory(), indices);
  // A plain load, add and store, not an atomic, so a count is exact as long as invocations do not
  // update the same word at once.
  b.createStore(
      b.createBinOp(spv::OpIAdd, type_uint_, b.createLoad(pointer, spv::NoPrecision), value),
      pointer);
}

void SpirvProbeTranslator::ProcessAluInstruction(
    const graphics::ParsedAluInstruction& instr,
    std::uint8_t memexport_eM_potentially_written_before) {
  if (on_alu) {
    on_alu(*this, instr);
    return;
  }
  SpirvShaderTranslator::ProcessAluInstruction(instr, memexport_eM_potentially_written_before);
}

void CountingAlu(SpirvProbeTranslator& t, const graphics::ParsedAluInstruction& instr) {
  if (instr.vector_and_constant_result.storage_target != graphics::ResultTarget::kRegister) {
    return;
  }
  graphics::SpirvBuilder& b = t.builder();
  std::uint32_t word = instr.vector_and_constant_result.storage_index;
  spv::Id value = b.makeUintConstant(1);
  // The load below is emitted before AddToSharedMemoryWord prepares a build point, so this branch
  // has to prepare its own. The signed loop address is bitcast because the addition works on
  // uints.
  if (instr.vector_opcode == graphics::ucode::AluVectorOpcode(1)) {
    t.EnsureBuildPointAvailable();
    value = b.createUnaryOp(
        spv::OpBitcast, t.type_uint_,
        b.createCompositeExtract(b.createLoad(t.var_main_loop_address_, spv::NoPrecision),
                                 t.type_int_, 0));
  }
  t.AddToSharedMemoryWord(word, value);
  // The word is read back after the addition, so the comparison sees the new count: with a scalar
  // destination of 3 and a word starting at 0, additions of 1 give false, false, true.
  if (instr.scalar_opcode == graphics::ucode::AluScalarOpcode(27)) {
    std::vector<spv::Id> indices;
    if (t.shared_memory_block_count() > 1) {
      indices.push_back(b.makeIntConstant(0));
    }
    indices.push_back(b.makeIntConstant(0));
    indices.push_back(b.makeIntConstant(int(word)));
    spv::StorageClass storage_class = t.features().spirv_version >= 0x00010300
                                          ? spv::StorageClassStorageBuffer
                                          : spv::StorageClassUniform;
    spv::Id count = b.createLoad(
        b.createAccessChain(storage_class, t.buffers_shared_memory(), indices), spv::NoPrecision);
    b.createStore(b.createBinOp(spv::OpUGreaterThanEqual, t.type_bool_, count,
                                b.makeUintConstant(instr.scalar_result.storage_index)),
                  t.var_main_predicate_);
    // The predicate has just changed, so instructions that follow must not stay in a block opened
    // under its old value.
    t.MarkPredicateWritten();
    t.CloseInstructionPredication();
  }
}

SpirvTranslated TranslateSpirv(SpirvShaderTranslator& translator,
                               graphics::xenos::ShaderType type, const ucode::Program& program,
                               std::uint64_t modification) {
  SpirvTranslated result;
  std::vector<std::uint32_t> words = program.Build();
  result.shader = std::make_unique<graphics::SpirvShader>(type, 0x5EED, words.data(),
                                                          words.size(), std::endian::little);
  string::StringBuffer buffer;
  result.shader->AnalyzeUcode(buffer);
  // The pointer comes from the shader, so it is to be used no longer than result.shader lives.
  result.translation = result.shader->GetOrCreateTranslation(modification);
  result.valid = translator.TranslateAnalyzedShader(*result.translation);
  // This also runs after a failed translation; tests of fatal errors still expect a module that
  // validates.
  result.words = SpirvWords(result.translation->translated_binary());
  result.validation = ValidateSpirv(result.words);
  result.disassembly = DisassembleSpirv(result.words);
  return result;
}

std::uint64_t SpirvVertexKey::value() const {
  SpirvShaderTranslator::Modification m;
  m.vertex.interpolator_mask = interpolator_mask;
  m.vertex.export_point_parameters = export_point_parameters;
  m.vertex.dynamic_register_count = register_count;
  m.vertex.user_clip_plane_count = clip_planes;
  m.vertex.user_clip_planes_as_cull = clip_planes_as_cull;
  m.vertex.kill_vertex_cull_distance = kill_as_cull;
  m.vertex.clip_plane_mode_bits = clip_plane_mode;
  m.vertex.host_vertex_shader_type = std::uint32_t(host_type);
  m.vertex.tessellation_mode = tessellation_mode;
  return m.value;
}

std::uint64_t SpirvPixelKey::value() const {
  SpirvShaderTranslator::Modification m;
  m.pixel.interpolator_mask = interpolator_mask;
  m.pixel.dynamic_register_count = register_count;
  m.pixel.depth_stencil_mode = depth_stencil_mode;
  return m.value;
}

SpirvCfProgram& SpirvCfProgram::Exec(const ExecSpec& spec, const std::vector<ucode::Alu>& alus) {
  std::uint32_t sequence = 0;
  for (std::size_t i = 0; i < alus.size(); ++i) {
    // Two bits per instruction, the first in the lowest, so 16 instructions fill the 32-bit
    // sequence.
    sequence |= std::uint32_t(ucode::Slot::kAlu) << (2 * i);
  }
  // The address counts whole instructions over the program: execs of 3 and then 2 instructions
  // start at 0 and 3.
  ucode::ExecFields fields{.first_instruction = next_instruction_,
                           .count = std::uint32_t(alus.size()),
                           .sequence = sequence};
  switch (spec.kind) {
    case Kind::kExec:
      program_.Add(ucode::Exec(fields, spec.end));
      break;
    case Kind::kCondExec:
      program_.Add(ucode::CondExec(fields, spec.bool_constant, spec.condition, spec.end));
      break;
    case Kind::kPredExec:
      program_.Add(ucode::CondExecPred(fields, spec.condition, spec.end));
      break;
  }
  for (const ucode::Alu& alu : alus) {
    program_.AddInstruction(alu.Encode());
  }
  next_instruction_ += std::uint32_t(alus.size());
  return *this;
}

ucode::Alu SpirvWriteRegister(std::uint32_t reg) {
  ucode::Alu alu;
  alu.vector_opcode = 0;
  alu.vector_dest = reg;
  alu.vector_mask = 0b1111;
  return alu;
}

ucode::Program SpirvProgramOf(const std::vector<ucode::Alu>& alus) {
  SpirvCfProgram program;
  program.Exec({.end = true}, alus);
  return program.program();
}

}  // namespace qel::test
