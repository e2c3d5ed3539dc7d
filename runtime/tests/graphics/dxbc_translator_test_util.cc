/*
 * Builds small guest programs, runs them through the translator and decodes the resulting
 * container into instructions and operands that tests can compare. Guest code comes from the ALU
 * builders, wrapped by ProgramOf or CfProgram, while the key structs pack the translation options
 * into one number. TranslateDxbc joins the two and keeps the container as words, from which
 * Program and Code decode afresh at each call. The remaining helpers cut out or compare stretches
 * of the decoded code.
 */
#include "dxbc_translator_test_util.h"

#include <algorithm>
#include <bit>

#include <gtest/gtest.h>

#include "qel/core/string_buffer.h"
#include "qel/graphics/dxbc_container.h"

namespace qel::test {

namespace {

// Declarations end where the first instruction of code begins: every
// translated shader's code starts after its last dcl_* token.
bool IsDeclaration(std::uint32_t opcode) {
  // An opcode outside these ranges ends the declarations for Code, so a further kind of
  // declaration has to be added here or it will be taken for the first instruction.
  return (opcode >= 88 && opcode <= 106) || opcode == 143 || (opcode >= 147 && opcode <= 161);
}

}  // namespace

std::vector<DxbcInstruction> DxbcTranslated::Program() const {
  return ReadDxbcProgram(Chunk(graphics::dxbc::kChunkSHEX));
}

std::vector<DxbcInstruction> DxbcTranslated::Code() const {
  std::vector<DxbcInstruction> program = Program();
  // Only the leading run of declarations is dropped. A program with nothing else gives an empty
  // result.
  auto first_code = std::find_if(program.begin(), program.end(), [](const DxbcInstruction& i) {
    return !IsDeclaration(i.opcode);
  });
  return std::vector<DxbcInstruction>(first_code, program.end());
}

bool DxbcTranslated::HasError(std::string_view text, bool fatal) const {
  for (const graphics::Shader::Error& error : translation->errors()) {
    // The whole message has to match, and so does the severity: the same text with the other
    // severity does not count.
    if (error.is_fatal == fatal && error.message == text) {
      return true;
    }
  }
  return false;
}

// Guest code is analyzed before the translation is requested and run. A failed translation is only
// recorded in valid, so tests of unsupported input can still look at the errors and the container.
DxbcTranslated TranslateDxbc(DxbcShaderTranslator& translator, graphics::xenos::ShaderType type,
                             const ucode::Program& program, std::uint64_t modification) {
  DxbcTranslated result;
  std::vector<std::uint32_t> words = program.Build();
  result.shader = std::make_unique<graphics::DxbcShader>(type, 0x5A17, words.data(), words.size(),
                                                         std::endian::little);
  string::StringBuffer disassembly;
  result.shader->AnalyzeUcode(disassembly);
  result.translation = result.shader->GetOrCreateTranslation(modification);
  result.valid = translator.TranslateAnalyzedShader(*result.translation);
  const std::vector<std::uint8_t>& bytes = result.translation->translated_binary();
  EXPECT_EQ(bytes.size() % 4, 0u);
  // Copying into a vector of words gives the decoder aligned storage. Bytes past the last full
  // word would be left out: 10 bytes give 2 words and 8 copied bytes, with the check above
  // reporting the mismatch.
  result.container.resize(bytes.size() / 4);
  std::copy(bytes.begin(), bytes.begin() + std::ptrdiff_t(result.container.size() * 4),
            reinterpret_cast<std::uint8_t*>(result.container.data()));
  return result;
}

// Goes with vertex shaders only, since it fills the vertex member of the modification; PixelKey
// fills the pixel member.
std::uint64_t VertexKey::value() const {
  DxbcShaderTranslator::Modification m;
  m.vertex.interpolator_mask = interpolator_mask;
  m.vertex.user_clip_plane_count = clip_planes;
  m.vertex.user_clip_plane_cull = clip_planes_cull;
  m.vertex.vertex_kill_and = kill_as_cull;
  m.vertex.output_point_size = point_size;
  m.vertex.dynamic_addressable_register_count = register_count;
  m.vertex.host_vertex_shader_type = std::uint32_t(host_type);
  return m.value;
}

std::uint64_t PixelKey::value() const {
  DxbcShaderTranslator::Modification m;
  m.pixel.interpolator_mask = interpolator_mask;
  m.pixel.interpolators_centroid = centroid_mask;
  m.pixel.param_gen_enable = param_gen;
  m.pixel.param_gen_interpolator = param_gen_interpolator;
  m.pixel.param_gen_point = point;
  m.pixel.dynamic_addressable_register_count = register_count;
  m.pixel.depth_stencil_mode = std::uint32_t(depth_stencil);
  return m.value;
}

// Emits a plain move of the first vector operand whatever the vector opcode is, so tests see the
// code around an instruction and not its arithmetic.
void StandInAlu(ProbeTranslator& p, const graphics::ParsedAluInstruction& instr) {
  if (p.emit_source_map()) {
    // The text has to be ready before the next call, which emits it; the reset removes the
    // previous instruction's text.
    p.instruction_disassembly_buffer().Reset();
    instr.Disassemble(p.instruction_disassembly_buffer());
  }
  p.UpdateInstructionPredicationAndEmitDisassembly(instr.is_predicated, instr.predicate_condition);
  using graphics::dxbc::Dest;
  using graphics::dxbc::Src;
  graphics::dxbc::Assembler& a = p.code_assembler();
  const graphics::InstructionResult& result = instr.vector_and_constant_result;
  const std::uint32_t r = p.system_temp_result();
  // Component x is always loaded because the predicate comparison below reads it, even if the
  // result does not use it: 0b0100 becomes 0b0101.
  std::uint32_t needed = result.GetUsedResultComponents() | 0b0001;
  bool pushed = false;
  Src value = p.LoadOperand(instr.vector_operands[0], needed, pushed);
  a.OpMov(Dest::R(r, needed), value);
  // The operand may sit in a system temporary taken by LoadOperand, so it is released only after
  // the move has read it.
  if (pushed) {
    p.PopSystemTemp();
  }
  p.StoreResult(result, Src::R(r), instr.GetMemExportStreamConstant() != UINT32_MAX);
  if (instr.scalar_opcode == graphics::ucode::AluScalarOpcode(27)) {
    // Sets z of this temporary to all ones where x equals 0.0, and to zero otherwise.
    a.OpEq(Dest::R(p.system_temp_ps_pc_p0_a0(), 0b0100), Src::R(r, graphics::dxbc::kSwizzleXXXX),
           Src::LF(0.0f));
    p.MarkPredicateWritten();
    // The condition opened for this instruction tested the old predicate, so later instructions
    // must not continue under it.
    p.CloseInstructionPredication();
  }
}

CfProgram& CfProgram::Exec(const ExecSpec& spec, const std::vector<ucode::Alu>& alus) {
  std::uint32_t sequence = 0;
  for (std::size_t i = 0; i < alus.size(); ++i) {
    // Two bits per instruction, the first in the lowest bits, so a clause can describe at most 16
    // instructions in this word.
    sequence |= std::uint32_t(ucode::Slot::kAlu) << (2 * i);
  }
  ucode::ExecFields fields{.first_instruction = next_instruction_,
                           .count = std::uint32_t(alus.size()),
                           .sequence = sequence};
  // Only the conditional kind reads the bool constant, and the unconditional kind ignores the
  // condition as well.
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
  // The next clause starts after these instructions: three added at index 5 make it start at 8.
  next_instruction_ += std::uint32_t(alus.size());
  return *this;
}

// One unconditional clause from instruction 0 that also ends the program.
ucode::Program ProgramOf(const std::vector<ucode::Alu>& alus) {
  ucode::Program program;
  std::vector<ucode::Slot> slots(alus.size(), ucode::Slot::kAlu);
  std::uint32_t sequence = 0;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    sequence |= std::uint32_t(slots[i]) << (2 * i);
  }
  program.Add(ucode::Exec({.first_instruction = 0,
                           .count = std::uint32_t(alus.size()),
                           .sequence = sequence},
                          true));
  for (const ucode::Alu& alu : alus) {
    program.AddInstruction(alu.Encode());
  }
  return program;
}

ucode::Alu WriteRegister(std::uint32_t reg) {
  ucode::Alu alu;
  alu.vector_opcode = 0;
  alu.vector_dest = reg;
  alu.vector_mask = 0b1111;
  return alu;
}

ucode::Alu WriteExport(std::uint32_t export_register, std::uint32_t mask) {
  ucode::Alu alu;
  alu.vector_opcode = 0;
  // Turns the destination into an export number instead of a guest register.
  alu.is_export = true;
  alu.vector_dest = export_register;
  alu.vector_mask = mask;
  return alu;
}

// The address goes to export 32 first, then the data to 33 plus the index, so index 0 writes
// export 33. The stream constant is the third source of the address instruction.
std::vector<ucode::Alu> MemExport(std::uint32_t eM_index, std::uint32_t stream_constant) {
  ucode::Alu address;
  address.vector_opcode = 11;
  address.is_export = true;
  address.vector_dest = 32;
  address.vector_mask = 0b1111;
  address.src = {ucode::AluOperand::Register(0), ucode::AluOperand::Register(1),
                 ucode::AluOperand::Constant(stream_constant)};
  return {address, WriteExport(33 + eM_index)};
}

std::vector<std::uint32_t> OpcodesOf(std::span<const DxbcInstruction> instructions) {
  std::vector<std::uint32_t> opcodes;
  for (const DxbcInstruction& instruction : instructions) {
    opcodes.push_back(instruction.opcode);
  }
  return opcodes;
}

bool ContainsInOrder(std::span<const std::uint32_t> haystack,
                     std::span<const std::uint32_t> needle) {
  // Counts the values matched so far. Others may lie between them: 1, 5, 2 contains 1, 2 but not
  // 2, 1. An empty needle is always found.
  std::size_t at = 0;
  for (std::uint32_t value : haystack) {
    if (at < needle.size() && value == needle[at]) {
      ++at;
    }
  }
  return at == needle.size();
}

std::vector<DxbcOperand> OperandsOf(const DxbcInstruction& instruction) {
  std::vector<DxbcOperand> operands;
  // A decoding failure is recorded without stopping the test, so the list may be shorter than
  // expected.
  EXPECT_TRUE(DecodeDxbcOperands(instruction, operands)) << "opcode " << instruction.opcode;
  return operands;
}

std::vector<DxbcInstruction> GuestBlocks(const DxbcTranslated& shader, bool switch_form) {
  constexpr std::uint32_t kLoop = 48, kEndLoop = 22;
  std::vector<DxbcInstruction> code = shader.Code();
  auto loop = std::find_if(code.begin(), code.end(),
                           [](const DxbcInstruction& i) { return i.opcode == kLoop; });
  // Searched from the back, so that the end of a loop nested inside the main one is not taken for
  // its end.
  auto end = std::find_if(code.rbegin(), code.rend(),
                          [](const DxbcInstruction& i) { return i.opcode == kEndLoop; });
  if (loop == code.end() || end == code.rend()) {
    ADD_FAILURE() << "no main loop";
    return {};
  }
  // switch, case 0 / if_z; and break, endswitch, breakc / endif, breakc.
  auto first = loop + (switch_form ? 3 : 2);
  // The base of the reverse iterator is one past the endloop. With the loop at 10 and the endloop
  // at 20, the switch form keeps 13 to 16 and drops the three closing instructions at 17 to 19.
  auto last = end.base() - 1 - (switch_form ? 3 : 2);
  if (first > last) {
    return {};
  }
  return std::vector<DxbcInstruction>(first, last);
}

std::vector<DxbcInstruction> CodeSince(const std::vector<std::uint32_t>& code, std::size_t from,
                                       std::vector<std::uint32_t>& storage) {
  // The decoder expects a version word and a length that counts both header words: 10 words taken
  // from 7 give 3 + 2 = 5. The buffer belongs to the caller so that the words outlive this call,
  // and from must not exceed the size of the code.
  storage = {0, std::uint32_t(code.size() - from + 2)};
  storage.insert(storage.end(), code.begin() + std::ptrdiff_t(from), code.end());
  return ReadDxbcProgram(storage);
}

}  // namespace qel::test
