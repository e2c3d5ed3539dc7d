#pragma once

// Parsed microcode: the one decoded form of guest shader instructions that
// the analysis, the disassembly text and the host translators work on.
//
// Each parse function decodes one instruction (the views of
// qel/graphics/ucode.h) into a caller-provided plain record and never fails;
// the default member values of the records are the initial states the parse
// functions expect. Each record can write itself as one line of disassembly
// text. Records own nothing; any thread.

#include <cstddef>
#include <cstdint>

#include "qel/graphics/ucode.h"

namespace qel::string {
class StringBuffer;
}  // namespace qel::string

namespace qel::graphics {

enum class ResultTarget : std::uint32_t {
  kNone = 0,
  kRegister = 1,
  kInterpolator = 2,
  kPosition = 3,
  // Point size, edge flag and kill vertex.
  kPointSizeEdgeFlagKillVertex = 4,
  kExportAddress = 5,
  kExportData = 6,
  kColor = 7,
  kDepth = 8,
};

enum class OperandStorage : std::uint32_t {
  kRegister = 0,
  kFloatConstant = 1,
  kVertexFetchConstant = 2,
  kTextureFetchConstant = 3,
};

enum class OperandAddressing : std::uint32_t {
  kStatic = 0,
  // Relative to the address register a0.
  kAddressRegisterRelative = 1,
  // Relative to the loop counter aL.
  kLoopRelative = 2,
};

enum class SwizzleSource : std::uint32_t {
  kX = 0,
  kY = 1,
  kZ = 2,
  kW = 3,
  k0 = 4,
  k1 = 5,
};

constexpr bool IsSwizzleSourceComponent(SwizzleSource source) {
  return source <= SwizzleSource::kW;
}

// The letter of a selection in disassembly text: "xyzw01".
char GetSwizzleSourceChar(SwizzleSource source);

// A destination.
struct InstructionResult {
  ResultTarget storage_target = ResultTarget::kNone;
  // Register number, interpolator, color target or eM number.
  std::uint32_t storage_index = 0;
  // Static or aL-relative only.
  OperandAddressing storage_addressing = OperandAddressing::kStatic;
  // Saturated to [0, 1].
  bool is_clamped = false;
  // 4 bits, x lowest.
  std::uint32_t encoded_write_mask = 0;
  // What each written component receives.
  SwizzleSource components[4] = {SwizzleSource::kX, SwizzleSource::kY, SwizzleSource::kZ,
                                 SwizzleSource::kW};

  // Components the target has: 0 for none, 1 for depth, 3 for the
  // point-size export, 4 otherwise.
  std::uint32_t GetTargetComponentCount() const;
  // The encoded mask restricted to the target's components.
  std::uint32_t GetUsedWriteMask() const;
  // The source components actually consumed: bit s for each used component
  // whose selection is component s.
  std::uint32_t GetUsedResultComponents() const;
  // The used components that receive a constant (selection 0 or 1); bit i
  // of `constant_values_out` is set when component i receives 1.
  std::uint32_t GetUsedConstantComponents(std::uint32_t& constant_values_out) const;
  bool IsStandardSwizzle() const;
};

// A source.
struct InstructionOperand {
  OperandStorage storage_source = OperandStorage::kRegister;
  std::uint32_t storage_index = 0;
  OperandAddressing storage_addressing = OperandAddressing::kStatic;
  bool is_negated = false;
  bool is_absolute_value = false;
  // 1-4; the first component_count components are meaningful.
  std::uint32_t component_count = 0;
  SwizzleSource components[4] = {SwizzleSource::kX, SwizzleSource::kY, SwizzleSource::kZ,
                                 SwizzleSource::kW};

  // Bit i set when component min(i, count - 1) of both operands reads the
  // same source; 0 when the operands name different storage or modifiers.
  std::uint32_t GetIdenticalComponents(const InstructionOperand& other) const;
  // Four components x, y, z, w.
  bool IsStandardSwizzle() const;
};

struct ParsedExecInstruction {
  enum class Type : std::uint32_t {
    kUnconditional = 0,
    kConditional = 1,  // on a boolean constant
    kPredicated = 2,
  };

  // The control-flow instruction number.
  std::uint32_t dword_index = 0;
  ucode::ControlFlowOpcode opcode = ucode::ControlFlowOpcode::kExec;
  // "exec", "exece", "cexec" or "cexece".
  const char* opcode_name = nullptr;
  // Triple number of the first instruction.
  std::uint32_t instruction_address = 0;
  std::uint32_t instruction_count = 0;
  Type type = Type::kUnconditional;
  std::uint32_t bool_constant_index = 0;
  bool condition = false;
  bool is_end = false;
  bool is_predicate_clean = true;
  bool is_yield = false;
  // 12 bits, two per instruction, first instruction lowest.
  std::uint32_t sequence = 0;

  void Disassemble(string::StringBuffer& out) const;
};

struct ParsedLoopStartInstruction {
  std::uint32_t dword_index = 0;
  std::uint32_t loop_constant_index = 0;
  bool is_repeat = false;
  // Control-flow instruction number the loop is left to.
  std::uint32_t loop_skip_address = 0;

  void Disassemble(string::StringBuffer& out) const;
};

struct ParsedLoopEndInstruction {
  std::uint32_t dword_index = 0;
  bool is_predicated_break = false;
  bool predicate_condition = false;
  std::uint32_t loop_constant_index = 0;
  // Control-flow instruction number of the loop body's start.
  std::uint32_t loop_body_address = 0;

  void Disassemble(string::StringBuffer& out) const;
};

struct ParsedCallInstruction {
  using Type = ParsedExecInstruction::Type;

  std::uint32_t dword_index = 0;
  std::uint32_t target_address = 0;
  Type type = Type::kUnconditional;
  std::uint32_t bool_constant_index = 0;
  bool condition = false;

  void Disassemble(string::StringBuffer& out) const;
};

struct ParsedJumpInstruction {
  using Type = ParsedExecInstruction::Type;

  std::uint32_t dword_index = 0;
  std::uint32_t target_address = 0;
  Type type = Type::kUnconditional;
  std::uint32_t bool_constant_index = 0;
  bool condition = false;

  void Disassemble(string::StringBuffer& out) const;
};

struct ParsedReturnInstruction {
  std::uint32_t dword_index = 0;

  void Disassemble(string::StringBuffer& out) const;
};

struct ParsedAllocInstruction {
  std::uint32_t dword_index = 0;
  ucode::AllocType type = ucode::AllocType::kNone;
  // The size field.
  std::uint32_t count = 0;
  bool is_vertex_shader = false;

  void Disassemble(string::StringBuffer& out) const;
};

struct ParsedVertexFetchInstruction {
  ucode::FetchOpcode opcode = ucode::FetchOpcode::kVertexFetch;
  // "vfetch_full" or "vfetch_mini".
  const char* opcode_name = nullptr;
  bool is_mini_fetch = false;
  bool is_predicated = false;
  bool predicate_condition = false;
  InstructionResult result;
  // The index register, then the vertex fetch constant.
  std::size_t operand_count = 0;
  InstructionOperand operands[2];

  struct Attributes {
    xenos::VertexFormat data_format = xenos::VertexFormat::kUndefined;
    // In words.
    std::int32_t offset = 0;
    // In words.
    std::uint32_t stride = 0;
    std::int32_t exp_adjust = 0;
    // The stored field (the prefetch count minus 1).
    std::uint32_t prefetch_count = 0;
    // F1 bit 14, 0 or 1.
    std::uint32_t mode_flag = 0;
    bool is_index_rounded = false;
    bool is_signed = false;
    bool is_integer = false;
  };
  Attributes attributes;

  void Disassemble(string::StringBuffer& out) const;
};

struct ParsedTextureFetchInstruction {
  // kVertexFetch here means the opcode was not decoded (an unknown fetch
  // opcode leaves the record as initialised).
  ucode::FetchOpcode opcode = ucode::FetchOpcode::kVertexFetch;
  const char* opcode_name = nullptr;
  xenos::FetchOpDimension dimension = xenos::FetchOpDimension::k1D;
  bool is_predicated = false;
  bool predicate_condition = false;
  // Target none for the texture-state setters.
  InstructionResult result;
  // The coordinate register, then the texture fetch constant.
  std::size_t operand_count = 0;
  InstructionOperand operands[2];

  struct Attributes {
    bool fetch_valid_only = true;
    bool unnormalized_coordinates = false;
    xenos::TextureFilter mag_filter = xenos::TextureFilter::kUseFetchConst;
    xenos::TextureFilter min_filter = xenos::TextureFilter::kUseFetchConst;
    xenos::TextureFilter mip_filter = xenos::TextureFilter::kUseFetchConst;
    xenos::AnisoFilter aniso_filter = xenos::AnisoFilter::kUseFetchConst;
    xenos::TextureFilter vol_mag_filter = xenos::TextureFilter::kUseFetchConst;
    xenos::TextureFilter vol_min_filter = xenos::TextureFilter::kUseFetchConst;
    bool use_computed_lod = true;
    bool use_register_lod = false;
    bool use_register_gradients = false;
    float lod_bias = 0.0f;
    float offset_x = 0.0f;
    float offset_y = 0.0f;
    float offset_z = 0.0f;
  };
  Attributes attributes;

  // The result components the fetch can return non-zero, restricted to the
  // used result components.
  std::uint32_t GetNonZeroResultComponents() const;

  void Disassemble(string::StringBuffer& out) const;
};

struct ParsedAluInstruction {
  ucode::AluVectorOpcode vector_opcode = ucode::AluVectorOpcode::kAdd;
  ucode::AluScalarOpcode scalar_opcode = ucode::AluScalarOpcode::kAdds;
  const char* vector_opcode_name = nullptr;
  const char* scalar_opcode_name = nullptr;
  bool is_predicated = false;
  bool predicate_condition = false;
  InstructionResult vector_and_constant_result;
  InstructionResult scalar_result;
  std::uint32_t vector_operand_count = 0;
  InstructionOperand vector_operands[3];
  std::uint32_t scalar_operand_count = 0;
  InstructionOperand scalar_operands[2];

  // The encoding the shader compiler emits for "no vector operation":
  // max r0, r0, r0 into r0 with an empty mask.
  bool IsVectorOpDefaultNop() const;
  // retain_prev into r0 with an empty mask.
  bool IsScalarOpDefaultNop() const;
  // Writes nothing and changes no state.
  bool IsNop() const;
  // The float constant holding the memory-export stream description when
  // this instruction is the "mad eA, ..., cN" that sets up the export
  // address; 0xFFFFFFFF otherwise.
  std::uint32_t GetMemExportStreamConstant() const;

  void Disassemble(string::StringBuffer& out) const;
};

// Control flow. Each copies the dword index (the control-flow instruction
// number) and decodes its fields.
void ParseControlFlowExec(const ucode::ControlFlowExecInstruction& cf, std::uint32_t cf_index,
                          ParsedExecInstruction& instr);
void ParseControlFlowCondExec(const ucode::ControlFlowCondExecInstruction& cf,
                              std::uint32_t cf_index, ParsedExecInstruction& instr);
void ParseControlFlowCondExecPred(const ucode::ControlFlowCondExecPredInstruction& cf,
                                  std::uint32_t cf_index, ParsedExecInstruction& instr);
void ParseControlFlowLoopStart(const ucode::ControlFlowLoopStartInstruction& cf,
                               std::uint32_t cf_index, ParsedLoopStartInstruction& instr);
void ParseControlFlowLoopEnd(const ucode::ControlFlowLoopEndInstruction& cf,
                             std::uint32_t cf_index, ParsedLoopEndInstruction& instr);
void ParseControlFlowCondCall(const ucode::ControlFlowCondCallInstruction& cf,
                              std::uint32_t cf_index, ParsedCallInstruction& instr);
void ParseControlFlowReturn(const ucode::ControlFlowReturnInstruction& cf, std::uint32_t cf_index,
                            ParsedReturnInstruction& instr);
void ParseControlFlowCondJmp(const ucode::ControlFlowCondJmpInstruction& cf,
                             std::uint32_t cf_index, ParsedJumpInstruction& instr);
void ParseControlFlowAlloc(const ucode::ControlFlowAllocInstruction& cf, std::uint32_t cf_index,
                           bool is_vertex_shader, ParsedAllocInstruction& instr);

// Decodes a vertex fetch; a mini fetch takes its index operand, fetch
// constant, stride and index rounding from `previous_full_fetch`. Returns
// true for a full fetch: the caller then keeps a copy of its words as the new
// previous full fetch.
bool ParseVertexFetchInstruction(const ucode::VertexFetchInstruction& op,
                                 const ucode::VertexFetchInstruction& previous_full_fetch,
                                 ParsedVertexFetchInstruction& instr);
// Opcodes the decoder does not know leave the record untouched.
void ParseTextureFetchInstruction(const ucode::TextureFetchInstruction& op,
                                  ParsedTextureFetchInstruction& instr);
// An unsupported export register is logged and gives target none.
void ParseAluInstruction(const ucode::AluInstruction& op, xenos::ShaderType shader_type,
                         ParsedAluInstruction& instr);

// Disassembly text of one destination or source.
void DisassembleResultOperand(const InstructionResult& result, string::StringBuffer& out);
void DisassembleSourceOperand(const InstructionOperand& operand, string::StringBuffer& out);

}  // namespace qel::graphics
