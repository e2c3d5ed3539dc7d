#pragma once

// The base of the host shader translators (DXBC, SPIR-V): it walks an
// analysed guest shader's control flow in order, decodes every control-flow,
// fetch and ALU instruction into the parsed records of
// qel/graphics/parsed_ucode.h and hands each to a virtual hook; the derived
// translator emits host code from the hooks and returns the finished bytecode
// from CompleteTranslation.
//
// Errors: problems are recorded with EmitTranslationError and never stop the
// traversal; a fatal one makes the translation invalid. Malformed microcode
// is reported here as well: an exec that reaches past the end of the
// microcode, a loop, call or jump whose target lies outside the control flow
// and a vertex fetch constant outside 0-95 are fatal errors, and the hooks of
// the instructions concerned are not called (so derived translators never see
// a target without a label); an unknown fetch opcode is a non-fatal error and
// reaches ProcessTextureFetchInstruction as a record with only the defaults
// (opcode kVertexFetch, no name), which a derived translator must treat as
// invalid.
//
// Threads: one translator object serves one thread at a time and is reused
// for many shaders; every TranslateAnalyzedShader starts with Reset and ends
// with PostTranslation, and the current translation is fixed between them.
// The shader and its analysis are only read.

#include <cstdint>
#include <string_view>
#include <vector>

#include "qel/graphics/parsed_ucode.h"
#include "qel/graphics/shader.h"
#include "qel/graphics/ucode.h"

namespace qel::graphics {

class ShaderTranslator {
 public:
  virtual ~ShaderTranslator();
  ShaderTranslator(const ShaderTranslator&) = delete;
  ShaderTranslator& operator=(const ShaderTranslator&) = delete;

  virtual std::uint64_t GetDefaultVertexShaderModification(
      std::uint32_t dynamic_addressable_register_count,
      Shader::HostVertexShaderType host_vertex_shader_type =
          Shader::HostVertexShaderType::kVertex) const;
  virtual std::uint64_t GetDefaultPixelShaderModification(
      std::uint32_t dynamic_addressable_register_count) const;

  // Translates the translation's shader for the translation's modification
  // key into the translation; true when the result is valid. A shader that
  // has not been analysed is refused (logged, false, translation untouched).
  bool TranslateAnalyzedShader(Shader::Translation& translation);

 protected:
  ShaderTranslator() = default;

  // Clears the per-translation state; a derived Reset calls this one.
  virtual void Reset();
  // Registers a shader with dynamic register addressing may reach.
  virtual std::uint32_t GetModificationRegisterCount() const { return 64; }

  // Records an error of the current translation and logs it.
  virtual void EmitTranslationError(std::string_view message, bool is_fatal = true);

  virtual void StartTranslation() {}
  // The translated bytecode.
  virtual std::vector<std::uint8_t> CompleteTranslation() { return {}; }
  virtual void PostTranslation() {}

  // All control-flow instructions below the analysed bound, in order.
  virtual void PreProcessControlFlowInstructions(
      std::vector<ucode::ControlFlowInstruction> instructions) {
    (void)instructions;
  }
  virtual void ProcessLabel(std::uint32_t cf_index) { (void)cf_index; }
  virtual void ProcessControlFlowNopInstruction(std::uint32_t cf_index) { (void)cf_index; }
  virtual void ProcessControlFlowInstructionBegin(std::uint32_t cf_index) { (void)cf_index; }
  virtual void ProcessControlFlowInstructionEnd(std::uint32_t cf_index) { (void)cf_index; }
  virtual void ProcessExecInstructionBegin(const ParsedExecInstruction& instr) { (void)instr; }
  virtual void ProcessExecInstructionEnd(const ParsedExecInstruction& instr) { (void)instr; }
  virtual void ProcessLoopStartInstruction(const ParsedLoopStartInstruction& instr) {
    (void)instr;
  }
  virtual void ProcessLoopEndInstruction(const ParsedLoopEndInstruction& instr) { (void)instr; }
  virtual void ProcessCallInstruction(const ParsedCallInstruction& instr) { (void)instr; }
  virtual void ProcessReturnInstruction(const ParsedReturnInstruction& instr) { (void)instr; }
  virtual void ProcessJumpInstruction(const ParsedJumpInstruction& instr) { (void)instr; }
  // eM registers that may hold data not yet exported at this alloc.
  virtual void ProcessAllocInstruction(const ParsedAllocInstruction& instr,
                                       std::uint8_t memexport_eM_potentially_written_before) {
    (void)instr;
    (void)memexport_eM_potentially_written_before;
  }
  virtual void ProcessVertexFetchInstruction(const ParsedVertexFetchInstruction& instr) {
    (void)instr;
  }
  virtual void ProcessTextureFetchInstruction(const ParsedTextureFetchInstruction& instr) {
    (void)instr;
  }
  // eM registers that may have been written before this instruction.
  virtual void ProcessAluInstruction(const ParsedAluInstruction& instr,
                                     std::uint8_t memexport_eM_potentially_written_before) {
    (void)instr;
    (void)memexport_eM_potentially_written_before;
  }

  // Valid between Reset and PostTranslation.
  Shader::Translation& current_translation() const { return *current_translation_; }
  Shader& current_shader() const { return current_translation_->shader(); }
  bool is_vertex_shader() const { return current_shader().is_vertex_shader(); }
  bool is_pixel_shader() const { return current_shader().is_pixel_shader(); }
  std::uint32_t register_count() const { return register_count_; }
  std::uint32_t current_cf_index() const { return cf_index_; }

 private:
  void TranslateControlFlowInstruction(const ucode::ControlFlowInstruction& cf);
  void TranslateExecInstructions(const ParsedExecInstruction& instr);
  // False (with a fatal error) when a target lies outside the control flow.
  bool CheckControlFlowTarget(std::uint32_t target);
  std::uint8_t GetMemExportPotentiallyWrittenBefore(std::uint32_t cf_index) const;

  Shader::Translation* current_translation_ = nullptr;
  std::vector<Shader::Error> errors_;
  std::uint32_t register_count_ = 0;
  std::uint32_t cf_index_ = 0;
  std::uint32_t cf_count_ = 0;
  ucode::VertexFetchInstruction previous_full_vertex_fetch_;
};

}  // namespace qel::graphics
