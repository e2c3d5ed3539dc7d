/*
 * Turns packed shader microcode instructions into plain records, and answers questions about those
 * records, such as which components are really written or whether half of an ALU instruction does
 * nothing. Each parse function takes one instruction and fills a record owned by the caller, with
 * separate groups for control flow, fetches and ALU work. Fetches and ALU instructions share the
 * same operand and result forms, with swizzles resolved to absolute components, so the queries
 * need not know the encoding. Nothing is remembered between calls, so the caller must supply the
 * full fetch that a vertex mini fetch depends on. Some paths leave fields unwritten, so a reused
 * record can carry old values over.
 */
#include "qel/graphics/parsed_ucode.h"

#include <algorithm>

#include "qel/core/logging.h"

namespace qel::graphics {

using ucode::AluScalarOpcode;
using ucode::AluVectorOpcode;
using ucode::ControlFlowOpcode;
using ucode::FetchOpcode;

// The enum's numeric values index the string, so its order must follow the enum: four components,
// then the constants 0 and 1. Other values print as '?'.
char GetSwizzleSourceChar(SwizzleSource source) {
  static constexpr char kChars[] = "xyzw01";
  std::uint32_t index = std::uint32_t(source);
  return index < 6 ? kChars[index] : '?';
}

// ---------------------------------------------------------------------------
// Records.

std::uint32_t InstructionResult::GetTargetComponentCount() const {
  // The count says how many low bits of the write mask mean anything for the target; a target of
  // kNone makes any mask count as empty.
  switch (storage_target) {
    case ResultTarget::kNone:
      return 0;
    case ResultTarget::kDepth:
      return 1;
    case ResultTarget::kPointSizeEdgeFlagKillVertex:
      return 3;
    default:
      return 4;
  }
}

std::uint32_t InstructionResult::GetUsedWriteMask() const {
  // For a depth target the limit is (1 << 1) - 1, so an encoded mask of 0b1111 is cut to 0b0001.
  return encoded_write_mask & ((1u << GetTargetComponentCount()) - 1);
}

// The bits returned name source components, not destinations: writing x and y from a swizzle that
// starts zz gives 0b0100. Constants 0 and 1 add no bits.
std::uint32_t InstructionResult::GetUsedResultComponents() const {
  std::uint32_t used_write_mask = GetUsedWriteMask();
  std::uint32_t used_components = 0;
  for (std::uint32_t i = 0; i < 4; ++i) {
    if ((used_write_mask & (1u << i)) && IsSwizzleSourceComponent(components[i])) {
      used_components |= 1u << std::uint32_t(components[i]);
    }
  }
  return used_components;
}

// Here the bits are destination positions. With all four components written from x, 1, 0, w, the
// return value is 0b0110 and constant_values_out is 0b0010, so a set bit in the first but not the
// second means a constant 0.
std::uint32_t InstructionResult::GetUsedConstantComponents(
    std::uint32_t& constant_values_out) const {
  std::uint32_t used_write_mask = GetUsedWriteMask();
  std::uint32_t constant_components = 0;
  constant_values_out = 0;
  for (std::uint32_t i = 0; i < 4; ++i) {
    if (!(used_write_mask & (1u << i)) || IsSwizzleSourceComponent(components[i])) {
      continue;
    }
    constant_components |= 1u << i;
    if (components[i] == SwizzleSource::k1) {
      constant_values_out |= 1u << i;
    }
  }
  return constant_components;
}

// Looks at all four components, including those the write mask leaves out.
bool InstructionResult::IsStandardSwizzle() const {
  return components[0] == SwizzleSource::kX && components[1] == SwizzleSource::kY &&
         components[2] == SwizzleSource::kZ && components[3] == SwizzleSource::kW;
}

// The result has one bit for each position where both operands read the same value. A difference
// in storage, addressing, negation or absolute value affects the whole operand, so it gives 0 at
// once.
std::uint32_t InstructionOperand::GetIdenticalComponents(const InstructionOperand& other) const {
  if (storage_source != other.storage_source || storage_index != other.storage_index ||
      storage_addressing != other.storage_addressing || is_negated != other.is_negated ||
      is_absolute_value != other.is_absolute_value) {
    return 0;
  }
  // Positions past an operand's count repeat its last component: a lone x compared with xyzw gives
  // 0b0001, and with xxxx gives 0b1111. The max keeps a count of 0 from wrapping below zero.
  std::uint32_t last = std::max(component_count, 1u) - 1;
  std::uint32_t other_last = std::max(other.component_count, 1u) - 1;
  std::uint32_t identical = 0;
  for (std::uint32_t i = 0; i < 4; ++i) {
    if (components[std::min(i, last)] == other.components[std::min(i, other_last)]) {
      identical |= 1u << i;
    }
  }
  return identical;
}

// An operand with fewer than four components does not qualify, even if those it has are in order.
bool InstructionOperand::IsStandardSwizzle() const {
  return component_count == 4 && components[0] == SwizzleSource::kX &&
         components[1] == SwizzleSource::kY && components[2] == SwizzleSource::kZ &&
         components[3] == SwizzleSource::kW;
}

// First finds the components the opcode can make nonzero, then keeps those the destination swizzle
// reads. Both masks are in terms of the fetch's own output, before the swizzle, which is why they
// can be combined directly. Opcodes that only set state fall to the default and give 0.
std::uint32_t ParsedTextureFetchInstruction::GetNonZeroResultComponents() const {
  std::uint32_t components = 0;
  switch (opcode) {
    case FetchOpcode::kTextureFetch:
    case FetchOpcode::kGetTextureGradients:
      components = 0b1111;
      break;
    case FetchOpcode::kGetTextureBorderColorFrac:
    case FetchOpcode::kGetTextureComputedLod:
      components = 0b0001;
      break;
    case FetchOpcode::kGetTextureWeights:
      // The x, y and z bits follow the dimension, and w is the weight between mip levels. 2D and
      // cube fetches leave out z, and 1D leaves out y and z.
      switch (dimension) {
        case xenos::FetchOpDimension::k1D:
          components = 0b1001;
          break;
        case xenos::FetchOpDimension::k2D:
        case xenos::FetchOpDimension::kCube:
          components = 0b1011;
          break;
        case xenos::FetchOpDimension::k3DOrStacked:
          components = 0b1111;
          break;
      }
      // Without mip blending there is no weight between levels.
      if (attributes.mip_filter == xenos::TextureFilter::kPoint ||
          attributes.mip_filter == xenos::TextureFilter::kBaseMap) {
        // For a 2D fetch this turns 0b1011 into 0b0011.
        components &= ~0b1000u;
      }
      break;
    default:
      break;
  }
  return components & result.GetUsedResultComponents();
}

namespace {

// Matches register 0 read as plain xyzw, with no modifiers and no relative addressing.
bool IsDefaultNopRegisterOperand(const InstructionOperand& operand) {
  return operand.storage_source == OperandStorage::kRegister && operand.storage_index == 0 &&
         operand.storage_addressing == OperandAddressing::kStatic && !operand.is_negated &&
         !operand.is_absolute_value && operand.IsStandardSwizzle();
}

// Covers the destination alone; callers have already checked the write mask and the clamp.
bool IsDefaultNopRegisterResult(const InstructionResult& result) {
  return result.storage_index == 0 && result.storage_addressing == OperandAddressing::kStatic;
}

}  // namespace

// Recognizes the exact filler encoding, a max of register 0 with itself that writes nothing, and
// not every vector half without effect. A max of other registers with an empty mask fails here,
// though IsNop may still accept the instruction.
bool ParsedAluInstruction::IsVectorOpDefaultNop() const {
  if (vector_opcode != AluVectorOpcode::kMax ||
      vector_and_constant_result.encoded_write_mask != 0 ||
      vector_and_constant_result.is_clamped) {
    return false;
  }
  // The count test comes first, so a record with fewer than two vector operands is rejected before
  // they are examined.
  if (vector_operand_count < 2 || !IsDefaultNopRegisterOperand(vector_operands[0]) ||
      !IsDefaultNopRegisterOperand(vector_operands[1])) {
    return false;
  }
  if (!vector_and_constant_result.IsStandardSwizzle()) {
    return false;
  }
  if (vector_and_constant_result.storage_target == ResultTarget::kRegister) {
    return IsDefaultNopRegisterResult(vector_and_constant_result);
  }
  // In an export, an empty vector max is the no-operation filler only beside
  // a scalar half that does something.
  return !IsScalarOpDefaultNop();
}

// The filler form of the scalar half. It does not consult the vector half, so the call from
// IsVectorOpDefaultNop cannot recurse.
bool ParsedAluInstruction::IsScalarOpDefaultNop() const {
  if (scalar_opcode != AluScalarOpcode::kRetainPrev || scalar_result.encoded_write_mask != 0 ||
      scalar_result.is_clamped) {
    return false;
  }
  // Only a register destination has an index and addressing to compare; for an export, the opcode,
  // mask and clamp checks above are enough.
  if (scalar_result.storage_target == ResultTarget::kRegister) {
    return IsDefaultNopRegisterResult(scalar_result);
  }
  return true;
}

// Judges effect, not encoding, so the operands do not matter. An empty write mask is not enough
// for the vector half: an opcode that changes other state must be kept even when it writes no
// component. On the scalar side, any opcode but kRetainPrev makes the answer false.
bool ParsedAluInstruction::IsNop() const {
  return scalar_opcode == AluScalarOpcode::kRetainPrev &&
         scalar_result.GetUsedWriteMask() == 0 &&
         vector_and_constant_result.GetUsedWriteMask() == 0 &&
         ucode::GetAluVectorOpcodeInfo(vector_opcode).changed_state == 0;
}

// Finds the float constant that serves as the addend in a multiply-add to the export address. The
// result must use all four source components and must not be clamped. Any other shape gives
// 0xFFFFFFFF, which callers must test for before using the value as an index.
std::uint32_t ParsedAluInstruction::GetMemExportStreamConstant() const {
  const InstructionResult& result = vector_and_constant_result;
  if (result.storage_target == ResultTarget::kExportAddress &&
      vector_opcode == AluVectorOpcode::kMad && result.GetUsedResultComponents() == 0b1111 &&
      !result.is_clamped && vector_operand_count >= 3) {
    // Operand 2 is the c in a * b + c. It must be a fixed, unmodified constant, because a relative
    // index could not be known from the instruction alone.
    const InstructionOperand& c = vector_operands[2];
    if (c.storage_source == OperandStorage::kFloatConstant &&
        c.storage_addressing == OperandAddressing::kStatic && !c.is_negated &&
        !c.is_absolute_value && c.IsStandardSwizzle()) {
      return c.storage_index;
    }
  }
  return 0xFFFFFFFFu;
}

// ---------------------------------------------------------------------------
// Control flow.

void ParseControlFlowExec(const ucode::ControlFlowExecInstruction& cf, std::uint32_t cf_index,
                          ParsedExecInstruction& instr) {
  // The caller's control flow index is stored unchanged, here and in the other control flow
  // parsers.
  instr.dword_index = cf_index;
  instr.opcode = cf.opcode();
  instr.instruction_address = cf.address();
  instr.instruction_count = cf.count();
  instr.is_yield = cf.is_yield();
  instr.sequence = cf.sequence();
  // The boolean constant index and the condition are left unwritten, since they mean nothing for
  // this type.
  instr.type = ParsedExecInstruction::Type::kUnconditional;
  instr.is_end = cf.opcode() == ControlFlowOpcode::kExecEnd;
  instr.opcode_name = instr.is_end ? "exece" : "exec";
  instr.is_predicate_clean = cf.is_predicate_clean();
}

void ParseControlFlowCondExec(const ucode::ControlFlowCondExecInstruction& cf,
                              std::uint32_t cf_index, ParsedExecInstruction& instr) {
  instr.dword_index = cf_index;
  instr.opcode = cf.opcode();
  instr.instruction_address = cf.address();
  instr.instruction_count = cf.count();
  instr.is_yield = cf.is_yield();
  instr.sequence = cf.sequence();
  instr.type = ParsedExecInstruction::Type::kConditional;
  // The body runs depending on this boolean constant, and condition holds the value it is compared
  // with.
  instr.bool_constant_index = cf.bool_address();
  instr.condition = cf.condition();
  switch (cf.opcode()) {
    case ControlFlowOpcode::kCondExecEnd:
    case ControlFlowOpcode::kCondExecPredCleanEnd:
      instr.opcode_name = "cexece";
      // Only the ending forms write is_end here, so the record must arrive with it false.
      instr.is_end = true;
      break;
    // Takes the forms that do not end the shader, whether predicate-clean or not.
    default:
      instr.opcode_name = "cexec";
      break;
  }
  // The predicate-clean forms keep the caller's initial value (true).
  if (cf.opcode() == ControlFlowOpcode::kCondExec ||
      cf.opcode() == ControlFlowOpcode::kCondExecEnd) {
    instr.is_predicate_clean = false;
  }
}

void ParseControlFlowCondExecPred(const ucode::ControlFlowCondExecPredInstruction& cf,
                                  std::uint32_t cf_index, ParsedExecInstruction& instr) {
  instr.dword_index = cf_index;
  instr.opcode = cf.opcode();
  instr.instruction_address = cf.address();
  instr.instruction_count = cf.count();
  instr.is_yield = cf.is_yield();
  instr.sequence = cf.sequence();
  // The type, not the name, tells this from an unconditional exec, as both are called exec or
  // exece. The condition is tested against the predicate, so no boolean constant index is stored.
  instr.type = ParsedExecInstruction::Type::kPredicated;
  instr.condition = cf.condition();
  if (cf.opcode() == ControlFlowOpcode::kCondExecPredEnd) {
    instr.opcode_name = "exece";
    // As with the conditional form, is_end is not written when the opcode does not end the shader.
    instr.is_end = true;
  } else {
    instr.opcode_name = "exec";
  }
  // Read from the instruction itself, whereas the conditional form derives it from the opcode.
  instr.is_predicate_clean = cf.is_predicate_clean();
}

void ParseControlFlowLoopStart(const ucode::ControlFlowLoopStartInstruction& cf,
                               std::uint32_t cf_index, ParsedLoopStartInstruction& instr) {
  instr.dword_index = cf_index;
  instr.loop_constant_index = cf.loop_id();
  instr.is_repeat = cf.is_repeat();
  // Where control goes when the loop body is not entered at all; the loop end's address leads back
  // to the body instead.
  instr.loop_skip_address = cf.address();
}

void ParseControlFlowLoopEnd(const ucode::ControlFlowLoopEndInstruction& cf,
                             std::uint32_t cf_index, ParsedLoopEndInstruction& instr) {
  instr.dword_index = cf_index;
  instr.is_predicated_break = cf.is_predicated_break();
  // Meaningful only when is_predicated_break is set; it is stored either way.
  instr.predicate_condition = cf.condition();
  instr.loop_constant_index = cf.loop_id();
  instr.loop_body_address = cf.address();
}

namespace {

// Shared by calls and jumps, whose records are separate types with the same field names. Parsed
// must provide a Type with unconditional, predicated and conditional values.
template <typename Parsed>
void ParseCondTarget(const ucode::ControlFlowCondTargetInstruction& cf, std::uint32_t cf_index,
                     Parsed& instr) {
  instr.dword_index = cf_index;
  instr.target_address = cf.address();
  // Tested first, so an unconditional target wins over the predicated flag. The early return
  // leaves the condition and the boolean constant index as they were.
  if (cf.is_unconditional()) {
    instr.type = Parsed::Type::kUnconditional;
    return;
  }
  if (cf.is_predicated()) {
    instr.type = Parsed::Type::kPredicated;
  } else {
    instr.type = Parsed::Type::kConditional;
    // Stored only for this type; a predicated target tests the predicate instead of a constant.
    instr.bool_constant_index = cf.bool_address();
  }
  instr.condition = cf.condition();
}

}  // namespace

void ParseControlFlowCondCall(const ucode::ControlFlowCondCallInstruction& cf,
                              std::uint32_t cf_index, ParsedCallInstruction& instr) {
  ParseCondTarget(cf, cf_index, instr);
}

void ParseControlFlowReturn(const ucode::ControlFlowReturnInstruction&, std::uint32_t cf_index,
                            ParsedReturnInstruction& instr) {
  // The instruction parameter is unnamed because nothing but the position is recorded for a
  // return.
  instr.dword_index = cf_index;
}

void ParseControlFlowCondJmp(const ucode::ControlFlowCondJmpInstruction& cf,
                             std::uint32_t cf_index, ParsedJumpInstruction& instr) {
  ParseCondTarget(cf, cf_index, instr);
}

void ParseControlFlowAlloc(const ucode::ControlFlowAllocInstruction& cf, std::uint32_t cf_index,
                           bool is_vertex_shader, ParsedAllocInstruction& instr) {
  instr.dword_index = cf_index;
  instr.type = cf.alloc_type();
  instr.count = cf.size();
  // The stage comes from the caller, not from the instruction, and is kept beside the alloc type.
  instr.is_vertex_shader = is_vertex_shader;
}

// ---------------------------------------------------------------------------
// Fetches.

namespace {

// Each destination component has a 3-bit selector, lowest bits first. The selectors are absolute,
// unlike the ALU's relative ones. A swizzle of 0xF48 holds 0, 1, 5, 7 for x to w, which gives x,
// y, constant 1 and an unwritten w, with a write mask of 0b0111.
void ParseFetchInstructionResult(const ucode::FetchInstruction& op, InstructionResult& result) {
  result.storage_target = ResultTarget::kRegister;
  result.storage_index = op.dest();
  result.storage_addressing =
      op.is_dest_relative() ? OperandAddressing::kLoopRelative : OperandAddressing::kStatic;
  result.is_clamped = false;
  // Starts with all four components written, and selector 7 clears bits below. Fetches have no
  // separate mask field here, so the swizzle decides what is written.
  result.encoded_write_mask = 0b1111;
  std::uint32_t swizzle = op.dest_swizzle();
  for (std::uint32_t i = 0; i < 4; ++i) {
    std::uint32_t selector = (swizzle >> (3 * i)) & 0b111;
    switch (selector) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 5:
        // The direct cast works because selectors 0 to 3 and 5 equal the enum's values for x, y,
        // z, w and constant 1.
        result.components[i] = SwizzleSource(selector);
        break;
      case 4:
      case 6:
        result.components[i] = SwizzleSource::k0;
        break;
      default:  // 7: the component keeps its value.
        result.components[i] = SwizzleSource::k0;
        // The cleared bit is what marks the component as unwritten; the 0 stored above just gives
        // it a defined value.
        result.encoded_write_mask &= ~(1u << i);
        break;
    }
  }
}

}  // namespace

// Returns true for a full fetch, which tells the caller to keep this instruction as
// previous_full_fetch for the mini fetches that follow. A full fetch does not read that argument.
bool ParseVertexFetchInstruction(const ucode::VertexFetchInstruction& op,
                                 const ucode::VertexFetchInstruction& previous_full_fetch,
                                 ParsedVertexFetchInstruction& instr) {
  bool is_full_fetch = !op.is_mini_fetch();
  instr.opcode = FetchOpcode::kVertexFetch;
  instr.opcode_name = is_full_fetch ? "vfetch_full" : "vfetch_mini";
  instr.is_mini_fetch = !is_full_fetch;
  instr.is_predicated = op.is_predicated();
  instr.predicate_condition = op.predicate_condition();

  ParseFetchInstructionResult(op, instr.result);

  // A mini fetch reads the same element as the full fetch before it.
  const ucode::VertexFetchInstruction& source = is_full_fetch ? op : previous_full_fetch;
  instr.operand_count = 2;
  InstructionOperand& index = instr.operands[0];
  // Resetting first drops modifiers and components left from an earlier use of the record.
  index = InstructionOperand();
  index.storage_source = OperandStorage::kRegister;
  index.storage_index = source.src();
  index.storage_addressing =
      source.is_src_relative() ? OperandAddressing::kLoopRelative : OperandAddressing::kStatic;
  // The vertex index is a single value, so one swizzle selector is enough.
  index.component_count = 1;
  index.components[0] = SwizzleSource(source.src_swizzle());
  InstructionOperand& fetch_constant = instr.operands[1];
  fetch_constant = InstructionOperand();
  fetch_constant.storage_source = OperandStorage::kVertexFetchConstant;
  fetch_constant.storage_index = source.fetch_constant_index();

  ParsedVertexFetchInstruction::Attributes& attributes = instr.attributes;
  // Format, offset and number flags come from op itself, while stride and index rounding come from
  // source. A mini fetch can therefore read another attribute of the same element: it has its own
  // offset but shares the element's address.
  attributes.data_format = op.data_format();
  attributes.offset = op.offset();
  attributes.stride = source.stride();
  attributes.exp_adjust = op.exp_adjust();
  attributes.prefetch_count = op.prefetch_count();
  attributes.mode_flag = op.mode_flag() ? 1 : 0;
  attributes.is_index_rounded = source.is_index_rounded();
  attributes.is_signed = op.is_signed();
  attributes.is_integer = op.is_integer();
  return is_full_fetch;
}

// The opcode decides the name, the coordinate count and whether there is a result and a fetch
// constant; the common code after the switch then fills the record from those. Opcodes that set
// state for later fetches have neither a result nor a fetch constant.
void ParseTextureFetchInstruction(const ucode::TextureFetchInstruction& op,
                                  ParsedTextureFetchInstruction& instr) {
  struct Info {
    const char* names[4];  // by dimension; one name for all when [1] is null
    bool has_result;
    bool has_fetch_constant;
  };
  Info info{};
  // Indexed by the dimension's numeric value, in the same order as the names: 1D, 2D, 3D or
  // stacked, cube. A 2D fetch reads two coordinates, while 3D and cube fetches read three.
  std::uint32_t coordinate_count_by_dimension[4] = {1, 2, 3, 3};
  std::uint32_t coordinate_count = 0;
  xenos::FetchOpDimension dimension = op.dimension();
  switch (op.opcode_value()) {
    case std::uint32_t(FetchOpcode::kTextureFetch):
      info = {{"tfetch1D", "tfetch2D", "tfetch3D", "tfetchCube"}, true, true};
      coordinate_count = coordinate_count_by_dimension[std::uint32_t(dimension)];
      break;
    case std::uint32_t(FetchOpcode::kGetTextureBorderColorFrac):
      info = {{"getBCF1D", "getBCF2D", "getBCF3D", "getBCFCube"}, true, true};
      coordinate_count = coordinate_count_by_dimension[std::uint32_t(dimension)];
      break;
    case std::uint32_t(FetchOpcode::kGetTextureComputedLod):
      info = {{"getCompTexLOD1D", "getCompTexLOD2D", "getCompTexLOD3D", "getCompTexLODCube"},
              true,
              true};
      coordinate_count = coordinate_count_by_dimension[std::uint32_t(dimension)];
      break;
    case std::uint32_t(FetchOpcode::kGetTextureGradients):
      info = {{"getGradients", nullptr, nullptr, nullptr}, true, true};
      // Two coordinates whatever the dimension, so the table is not used.
      coordinate_count = 2;
      break;
    case std::uint32_t(FetchOpcode::kGetTextureWeights):
      info = {{"getWeights1D", "getWeights2D", "getWeights3D", "getWeightsCube"}, true, true};
      coordinate_count = coordinate_count_by_dimension[std::uint32_t(dimension)];
      break;
    case std::uint32_t(FetchOpcode::kSetTextureLod):
      info = {{"setTexLOD", nullptr, nullptr, nullptr}, false, false};
      // The operand is the level of detail itself rather than a position.
      coordinate_count = 1;
      break;
    case std::uint32_t(FetchOpcode::kSetTextureGradientsHorz):
      info = {{"setGradientH", nullptr, nullptr, nullptr}, false, false};
      // Three gradient components are read, whatever the dimension field says.
      coordinate_count = 3;
      break;
    case std::uint32_t(FetchOpcode::kSetTextureGradientsVert):
      info = {{"setGradientV", nullptr, nullptr, nullptr}, false, false};
      coordinate_count = 3;
      break;
    default:
      // An unknown opcode leaves the record exactly as it came in, so the caller cannot tell it
      // from a parsed one by a return value.
      return;
  }

  instr.opcode = op.opcode();
  instr.opcode_name = info.names[1] ? info.names[std::uint32_t(dimension)] : info.names[0];
  instr.dimension = dimension;
  instr.is_predicated = op.is_predicated();
  instr.predicate_condition = op.predicate_condition();

  if (info.has_result) {
    ParseFetchInstructionResult(op, instr.result);
  } else {
    instr.result = InstructionResult();
    // With this target GetUsedWriteMask gives 0, so later queries see no write whatever mask the
    // record holds.
    instr.result.storage_target = ResultTarget::kNone;
  }

  InstructionOperand& coordinates = instr.operands[0];
  coordinates = InstructionOperand();
  coordinates.storage_source = OperandStorage::kRegister;
  coordinates.storage_index = op.src();
  coordinates.storage_addressing =
      op.is_src_relative() ? OperandAddressing::kLoopRelative : OperandAddressing::kStatic;
  coordinates.component_count = coordinate_count;
  // Components past the count keep their defaults; readers should go by component_count.
  for (std::uint32_t k = 0; k < coordinate_count; ++k) {
    coordinates.components[k] = SwizzleSource(op.src_swizzle_component(k));
  }
  // Set before the early return, so that state-setting opcodes end with one operand. Their
  // attributes are left as they were.
  instr.operand_count = 1;
  if (!info.has_fetch_constant) {
    return;
  }

  InstructionOperand& fetch_constant = instr.operands[1];
  fetch_constant = InstructionOperand();
  fetch_constant.storage_source = OperandStorage::kTextureFetchConstant;
  fetch_constant.storage_index = op.fetch_constant();
  instr.operand_count = 2;

  ParsedTextureFetchInstruction::Attributes& attributes = instr.attributes;
  attributes.fetch_valid_only = op.fetch_valid_only();
  attributes.unnormalized_coordinates = op.unnormalized_coordinates();
  attributes.mag_filter = op.mag_filter();
  attributes.min_filter = op.min_filter();
  attributes.mip_filter = op.mip_filter();
  attributes.aniso_filter = op.aniso_filter();
  attributes.vol_mag_filter = op.vol_mag_filter();
  attributes.vol_min_filter = op.vol_min_filter();
  attributes.use_computed_lod = op.use_computed_lod();
  attributes.use_register_lod = op.use_register_lod();
  attributes.use_register_gradients = op.use_register_gradients();
  // Fixed point with four fraction bits: a raw 24 becomes 1.5.
  attributes.lod_bias = float(op.lod_bias_raw()) / 16.0f;
  // Offsets are stored in half steps, so a raw 3 becomes 1.5. The division is done in float to
  // keep the half.
  attributes.offset_x = float(op.offset_x_raw()) / 2.0f;
  attributes.offset_y = float(op.offset_y_raw()) / 2.0f;
  attributes.offset_z = float(op.offset_z_raw()) / 2.0f;
}

// ---------------------------------------------------------------------------
// ALU.

namespace {

// Components of an operand read from its swizzle byte: each 2-bit field is
// relative to its own position.
void ParseAluSwizzle(std::uint32_t swizzle, std::uint32_t component_count,
                     InstructionOperand& operand) {
  operand.component_count = component_count;
  // Field i is bits 2i and 2i + 1 of the swizzle byte.
  auto field = [swizzle](std::uint32_t i) { return (swizzle >> (2 * i)) & 3; };
  switch (component_count) {
    case 1:
      // A single component uses the top field, which is relative to w, hence the + 3. A field of 0
      // selects w, and a field of 1 wraps round to x.
      operand.components[0] = SwizzleSource((field(3) + 3) & 3);
      break;
    case 2:
      operand.components[0] = SwizzleSource((field(3) + 3) & 3);
      // The second component uses the lowest field, which is relative to x and so needs no
      // addition. A swizzle byte of 0 therefore reads w and then x.
      operand.components[1] = SwizzleSource(field(0));
      break;
    default:
      for (std::uint32_t i = 0; i < 4; ++i) {
        // A byte of 0 is the plain xyzw. To read xxxx the byte is 0x6C: its fields 0, 3, 2, 1 plus
        // their positions 0 to 3 all come to 0 modulo 4.
        operand.components[i] = SwizzleSource((field(i) + i) & 3);
      }
      break;
  }
}

// Each of the two constants has its own relative flag, but one flag for the whole instruction
// chooses between the address register and the loop index. Two relative constants therefore share
// the same kind of addressing.
OperandAddressing ConstantAddressing(const ucode::AluInstruction& op, bool is_first_constant) {
  bool relative = is_first_constant ? op.is_const_0_relative() : op.is_const_1_relative();
  if (!relative) {
    return OperandAddressing::kStatic;
  }
  return op.is_const_address_register_relative() ? OperandAddressing::kAddressRegisterRelative
                                                 : OperandAddressing::kLoopRelative;
}

// Operand A (0), B (1) or C (2).
void ParseAluOperand(const ucode::AluInstruction& op, unsigned operand_index,
                     std::uint32_t component_count, InstructionOperand& operand) {
  // Clears whatever the slot held, as the branches below rely on defaults for the rest.
  operand = InstructionOperand();
  operand.is_negated = op.src_negate(operand_index);
  std::uint32_t byte = op.src_reg(operand_index);
  if (op.src_is_register(operand_index)) {
    operand.storage_source = OperandStorage::kRegister;
    // A register byte packs its modifiers with the index: 0xC5 is register 5, loop-relative
    // (0x40), with absolute value (0x80).
    operand.storage_index = byte & 0x3F;
    operand.is_absolute_value = (byte & 0x80) != 0;
    operand.storage_addressing =
        (byte & 0x40) ? OperandAddressing::kLoopRelative : OperandAddressing::kStatic;
  } else {
    operand.storage_source = OperandStorage::kFloatConstant;
    // A constant index takes all eight bits, leaving no room for modifiers. Absolute value and
    // addressing therefore come from flags of the instruction, and the absolute flag applies to
    // all its constants.
    operand.storage_index = byte;
    operand.is_absolute_value = op.abs_constants();
    operand.storage_addressing = ConstantAddressing(op, op.src_is_first_constant(operand_index));
  }
  ParseAluSwizzle(op.src_swizzle(operand_index), component_count, operand);
}

}  // namespace

// Decodes both halves of a paired instruction. The export target is settled first because both
// halves share it; each half then gets its own result, write mask and operands. The shader stage
// is needed because the same export number means different things in vertex and pixel shaders.
void ParseAluInstruction(const ucode::AluInstruction& op, xenos::ShaderType shader_type,
                         ParsedAluInstruction& instr) {
  instr.is_predicated = op.is_predicated();
  instr.predicate_condition = op.predicate_condition();

  bool is_export = op.is_export();
  ResultTarget target = ResultTarget::kRegister;
  std::uint32_t export_index = 0;
  if (is_export) {
    // For an export the vector destination field holds the export number, for the scalar half as
    // well.
    std::uint32_t export_register = op.vector_dest();
    if (export_register == std::uint32_t(ucode::ExportRegister::kExportAddress)) {
      // Address and data exports are tested before the stage-specific ranges, so they are
      // recognized in either stage.
      target = ResultTarget::kExportAddress;
    } else if (export_register >= std::uint32_t(ucode::ExportRegister::kExportData0) &&
               export_register <= std::uint32_t(ucode::ExportRegister::kExportData4)) {
      target = ResultTarget::kExportData;
      // Rebased so that the first data register has index 0.
      export_index = export_register - std::uint32_t(ucode::ExportRegister::kExportData0);
    } else if (shader_type == xenos::ShaderType::kPixel &&
               export_register <= std::uint32_t(ucode::ExportRegister::kPSColor3)) {
      target = ResultTarget::kColor;
      // Color exports start at 0, so the export number is the color index.
      export_index = export_register;
    } else if (shader_type == xenos::ShaderType::kPixel &&
               export_register == std::uint32_t(ucode::ExportRegister::kPSDepth)) {
      target = ResultTarget::kDepth;
    } else if (shader_type == xenos::ShaderType::kVertex &&
               export_register <= std::uint32_t(ucode::ExportRegister::kVSInterpolator15)) {
      target = ResultTarget::kInterpolator;
      // Interpolators also start at 0, so no rebasing is needed.
      export_index = export_register;
    } else if (shader_type == xenos::ShaderType::kVertex &&
               export_register == std::uint32_t(ucode::ExportRegister::kVSPosition)) {
      target = ResultTarget::kPosition;
    } else if (shader_type == xenos::ShaderType::kVertex &&
               export_register ==
                   std::uint32_t(ucode::ExportRegister::kVSPointSizeEdgeFlagKillVertex)) {
      target = ResultTarget::kPointSizeEdgeFlagKillVertex;
    } else {
      QEL_LOG_ERROR(qel::log::gpu(),
                    "ShaderTranslator::ParseAluInstruction: Unsupported write to export {}",
                    export_register);
      // Parsing goes on, but a target of kNone makes the used write masks empty, so later queries
      // treat the export as writing nothing.
      target = ResultTarget::kNone;
    }
  }

  // Vector half.
  instr.vector_opcode = op.vector_opcode();
  const ucode::AluVectorOpcodeInfo& vector_info = ucode::GetAluVectorOpcodeInfo(op.vector_opcode());
  instr.vector_opcode_name = vector_info.name;
  InstructionResult& vector_result = instr.vector_and_constant_result;
  vector_result = InstructionResult();
  vector_result.storage_target = target;
  if (is_export) {
    vector_result.storage_index = export_index;
    // The destination field was read as an export number, so the relative flag is not consulted.
    vector_result.storage_addressing = OperandAddressing::kStatic;
  } else {
    vector_result.storage_index = op.vector_dest();
    vector_result.storage_addressing = op.is_vector_dest_relative()
                                           ? OperandAddressing::kLoopRelative
                                           : OperandAddressing::kStatic;
  }
  vector_result.is_clamped = op.vector_clamp();
  std::uint32_t vector_mask = op.vector_write_mask();
  std::uint32_t scalar_mask = op.scalar_write_mask();
  if (is_export) {
    // Components both halves write receive 1; with A0 bit 14, components
    // neither writes receive 0.
    std::uint32_t ones = vector_mask & scalar_mask;
    std::uint32_t zeros = op.export_write_zeros() ? (~vector_mask & ~scalar_mask & 0b1111) : 0;
    // With a vector mask of 0b0011, a scalar mask of 0b0110 and zero writing on, ones is 0b0010
    // and zeros is 0b1000. The vector result then has mask 0b1011 and components x, 1, z, 0, and
    // the scalar half is left with 0b0100 below.
    vector_result.encoded_write_mask = (vector_mask & ~scalar_mask) | ones | zeros;
    for (std::uint32_t i = 0; i < 4; ++i) {
      std::uint32_t bit = 1u << i;
      vector_result.components[i] = (zeros & bit)  ? SwizzleSource::k0
                                    : (ones & bit) ? SwizzleSource::k1
                                                   : SwizzleSource(i);
    }
  } else {
    // Outside exports each half has its own destination, so overlapping masks keep their plain
    // meaning and no constants are put in.
    vector_result.encoded_write_mask = vector_mask;
  }
  instr.vector_operand_count = vector_info.GetOperandCount();
  // Slots past the opcode's operand count are reset too, so no operand survives from an earlier
  // instruction.
  for (std::uint32_t i = 0; i < 3; ++i) {
    if (i < instr.vector_operand_count) {
      ParseAluOperand(op, i, 4, instr.vector_operands[i]);
    } else {
      instr.vector_operands[i] = InstructionOperand();
    }
  }

  // Scalar half.
  instr.scalar_opcode = op.scalar_opcode();
  const ucode::AluScalarOpcodeInfo& scalar_info = ucode::GetAluScalarOpcodeInfo(op.scalar_opcode());
  instr.scalar_opcode_name = scalar_info.name;
  InstructionResult& scalar_result = instr.scalar_result;
  scalar_result = InstructionResult();
  scalar_result.storage_target = target;
  if (is_export) {
    scalar_result.storage_index = export_index;
    scalar_result.storage_addressing = OperandAddressing::kStatic;
    // Components claimed by both halves go to the vector result as constant 1, so they are removed
    // here. The two export masks then never overlap.
    scalar_result.encoded_write_mask = scalar_mask & ~vector_mask;
  } else {
    scalar_result.storage_index = op.scalar_dest();
    scalar_result.storage_addressing = op.is_scalar_dest_relative()
                                           ? OperandAddressing::kLoopRelative
                                           : OperandAddressing::kStatic;
    scalar_result.encoded_write_mask = scalar_mask;
  }
  scalar_result.is_clamped = op.scalar_clamp();

  // Both slots are cleared up front because the cases below may fill two, one or none of them.
  instr.scalar_operands[0] = InstructionOperand();
  instr.scalar_operands[1] = InstructionOperand();
  instr.scalar_operand_count = scalar_info.operand_count;
  if (scalar_info.operand_count == 1) {
    // One-operand scalar opcodes read operand C, the third source. The opcode table decides
    // whether they take one component or two from it.
    ParseAluOperand(op, 2, scalar_info.is_two_component ? 2 : 1, instr.scalar_operands[0]);
  } else if (scalar_info.operand_count == 2) {
    // The constant-and-register forms: a float constant in operand C's byte
    // and a register packed into spare bits of the swizzle and opcode.
    std::uint32_t c_swizzle = op.src_swizzle(2);
    InstructionOperand& constant = instr.scalar_operands[0];
    constant.storage_source = OperandStorage::kFloatConstant;
    constant.storage_index = op.src_reg(2);
    constant.storage_addressing = ConstantAddressing(op, op.src_is_first_constant(2));
    constant.is_negated = op.src_negate(2);
    constant.is_absolute_value = op.abs_constants();
    constant.component_count = 1;
    // The same w-relative top field that ParseAluSwizzle uses for a single component.
    constant.components[0] = SwizzleSource((((c_swizzle >> 6) & 3) + 3) & 3);

    InstructionOperand& reg = instr.scalar_operands[1];
    reg.storage_source = OperandStorage::kRegister;
    // Bits 2 to 5 come from the middle of the swizzle, bit 0 from the opcode's lowest bit and bit
    // 1 from the flag that elsewhere marks C as a register. A swizzle of 0x14, an odd opcode and
    // the flag set give 20 + 1 + 2, register 23. In this form the flag is index data, so C's byte
    // is read as a constant whatever its value.
    reg.storage_index = (c_swizzle & 0b111100) | (std::uint32_t(op.scalar_opcode()) & 1) |
                        (std::uint32_t(op.src_is_register(2)) << 1);
    reg.storage_addressing = OperandAddressing::kStatic;
    // The encoding has one negate flag for C and one absolute flag for constants, and both are
    // applied to the register as well as to the constant.
    reg.is_negated = op.src_negate(2);
    reg.is_absolute_value = op.abs_constants();
    reg.component_count = 1;
    // The lowest field is relative to x, so it is the component number as it stands.
    reg.components[0] = SwizzleSource(c_swizzle & 3);
  }
}

}  // namespace qel::graphics
