#pragma once

// The Xenos shader microcode as a format: how the words group into
// control-flow pairs and instruction triples, every field of the control-flow,
// fetch and ALU instruction words, and the opcode tables.
//
// The guest stores microcode big-endian; a Shader keeps it as 32-bit words in
// host order, and every bit position here is of those host-order words (bit 0
// the least significant). The types below are thin views over the words: they
// own nothing, decode on access and never fail. Turning them into parsed
// records is the job of qel/graphics/parsed_ucode.h.
//
// Layout: the program starts with the control-flow section, two 48-bit
// control-flow instructions per triple of words; the remaining triples hold
// one ALU or fetch instruction each, addressed by triple number. Loop, call
// and jump targets count control-flow instructions (2 * triple + slot).
//
// Everything here is a pure function of its arguments: any thread.

#include <cstdint>

namespace qel::graphics::xenos {

enum class ShaderType : std::uint32_t {
  kVertex = 0,
  kPixel = 1,
};

// Vertex fetch data formats; only the listed values have a name.
enum class VertexFormat : std::uint32_t {
  kUndefined = 0,
  k_8_8_8_8 = 6,
  k_2_10_10_10 = 7,
  k_10_11_11 = 16,
  k_11_11_10 = 17,
  k_16_16 = 25,
  k_16_16_16_16 = 26,
  k_16_16_FLOAT = 31,
  k_16_16_16_16_FLOAT = 32,
  k_32 = 33,
  k_32_32 = 34,
  k_32_32_32_32 = 35,
  k_32_FLOAT = 36,
  k_32_32_FLOAT = 37,
  k_32_32_32_32_FLOAT = 38,
  k_32_32_32_FLOAT = 57,
};

// "FMT_8_8_8_8" and so on; null for a format without a name.
const char* GetVertexFormatName(VertexFormat format);

// The 32-bit words of one vertex element that a fetch must read to produce
// the used components (x = bit 0): bit n set = word n is needed.
std::uint32_t GetVertexFormatNeededWords(VertexFormat format, std::uint32_t used_components);

enum class FetchOpDimension : std::uint32_t {
  k1D = 0,
  k2D = 1,
  k3DOrStacked = 2,
  kCube = 3,
};

// Filter fields of texture fetches; kUseFetchConst leaves the fetch
// constant's setting in force.
enum class TextureFilter : std::uint32_t {
  kPoint = 0,
  kLinear = 1,
  kBaseMap = 2,
  kUseFetchConst = 3,
};

// Anisotropic filter field; 6 is named "keep" in the disassembly, 7 leaves
// the fetch constant's setting in force.
enum class AnisoFilter : std::uint32_t {
  kDisabled = 0,
  kMax_1_1 = 1,
  kMax_2_1 = 2,
  kMax_4_1 = 3,
  kMax_8_1 = 4,
  kMax_16_1 = 5,
  kUseFetchConst = 7,
};

}  // namespace qel::graphics::xenos

namespace qel::graphics::ucode {

namespace internal {
constexpr std::uint32_t Bits(std::uint32_t word, unsigned first, unsigned count) {
  return (word >> first) & ((count >= 32) ? ~std::uint32_t(0) : ((std::uint32_t(1) << count) - 1));
}
constexpr bool Bit(std::uint32_t word, unsigned position) { return ((word >> position) & 1) != 0; }
constexpr std::int32_t SignedBits(std::uint32_t word, unsigned first, unsigned count) {
  std::uint32_t value = Bits(word, first, count);
  std::uint32_t sign = std::uint32_t(1) << (count - 1);
  return std::int32_t(value ^ sign) - std::int32_t(sign);
}
}  // namespace internal

// ---------------------------------------------------------------------------
// Control flow.

enum class ControlFlowOpcode : std::uint32_t {
  kNop = 0,
  kExec = 1,
  kExecEnd = 2,
  kCondExec = 3,
  kCondExecEnd = 4,
  kCondExecPred = 5,
  kCondExecPredEnd = 6,
  kLoopStart = 7,
  kLoopEnd = 8,
  kCondCall = 9,
  kReturn = 10,
  kCondJmp = 11,
  kAlloc = 12,
  kCondExecPredClean = 13,
  kCondExecPredCleanEnd = 14,
  // Ignored by every consumer.
  kReserved15 = 15,
};

// Opcodes 1-6, 13 and 14: the ones that run a run of ALU and fetch
// instructions.
constexpr bool IsControlFlowOpcodeExec(ControlFlowOpcode opcode) {
  switch (opcode) {
    case ControlFlowOpcode::kExec:
    case ControlFlowOpcode::kExecEnd:
    case ControlFlowOpcode::kCondExec:
    case ControlFlowOpcode::kCondExecEnd:
    case ControlFlowOpcode::kCondExecPred:
    case ControlFlowOpcode::kCondExecPredEnd:
    case ControlFlowOpcode::kCondExecPredClean:
    case ControlFlowOpcode::kCondExecPredCleanEnd:
      return true;
    default:
      return false;
  }
}

// Opcodes 7, 8, 9 and 11, whose word0 bits 0-12 name a control-flow
// instruction.
constexpr bool DoesControlFlowOpcodeHaveTarget(ControlFlowOpcode opcode) {
  return opcode == ControlFlowOpcode::kLoopStart || opcode == ControlFlowOpcode::kLoopEnd ||
         opcode == ControlFlowOpcode::kCondCall || opcode == ControlFlowOpcode::kCondJmp;
}

enum class AllocType : std::uint32_t {
  kNone = 0,
  kVsPosition = 1,
  // Interpolators in a vertex shader, colors in a pixel shader.
  kVsInterpolatorsPsColors = 2,
  kMemory = 3,
};

// One 48-bit control-flow instruction: word0 holds bits 0-31, word1 bits
// 32-47 in its low 16 bits.
struct ControlFlowInstruction {
  std::uint32_t word0 = 0;
  std::uint32_t word1 = 0;

  constexpr ControlFlowOpcode opcode() const {
    return ControlFlowOpcode(internal::Bits(word1, 12, 4));
  }
};

// Unpacks the two control-flow instructions of one triple (three host-order
// words): instruction 2i into out[0], 2i+1 into out[1].
constexpr void UnpackControlFlowInstructions(const std::uint32_t* triple,
                                             ControlFlowInstruction* out) {
  out[0].word0 = triple[0];
  out[0].word1 = triple[1] & 0xFFFF;
  out[1].word0 = (triple[1] >> 16) | (triple[2] << 16);
  out[1].word1 = triple[2] >> 16;
}

// The typed views share the two words; construct one from the generic form
// once its opcode is known.

// Fields common to every exec-type opcode.
struct ControlFlowExecBase : ControlFlowInstruction {
  constexpr explicit ControlFlowExecBase(const ControlFlowInstruction& cf)
      : ControlFlowInstruction(cf) {}
  // Triple number of the first instruction.
  constexpr std::uint32_t address() const { return internal::Bits(word0, 0, 12); }
  constexpr std::uint32_t count() const { return internal::Bits(word0, 12, 3); }
  constexpr bool is_yield() const { return internal::Bit(word0, 15); }
  // Two bits per instruction, first instruction lowest: bit 0 = fetch,
  // bit 1 = serialize.
  constexpr std::uint32_t sequence() const { return internal::Bits(word0, 16, 12); }
};

// Opcodes 1 and 2.
struct ControlFlowExecInstruction : ControlFlowExecBase {
  using ControlFlowExecBase::ControlFlowExecBase;
  constexpr bool is_predicate_clean() const { return internal::Bit(word1, 9); }
};

// Opcodes 3, 4, 13 and 14.
struct ControlFlowCondExecInstruction : ControlFlowExecBase {
  using ControlFlowExecBase::ControlFlowExecBase;
  constexpr std::uint32_t bool_address() const { return internal::Bits(word1, 2, 8); }
  constexpr bool condition() const { return internal::Bit(word1, 10); }
};

// Opcodes 5 and 6: run when the predicate equals the condition.
struct ControlFlowCondExecPredInstruction : ControlFlowExecBase {
  using ControlFlowExecBase::ControlFlowExecBase;
  constexpr bool is_predicate_clean() const { return internal::Bit(word1, 9); }
  constexpr bool condition() const { return internal::Bit(word1, 10); }
};

// Opcode 7.
struct ControlFlowLoopStartInstruction : ControlFlowInstruction {
  constexpr explicit ControlFlowLoopStartInstruction(const ControlFlowInstruction& cf)
      : ControlFlowInstruction(cf) {}
  // Where the loop is left to.
  constexpr std::uint32_t address() const { return internal::Bits(word0, 0, 13); }
  constexpr bool is_repeat() const { return internal::Bit(word0, 13); }
  constexpr std::uint32_t loop_id() const { return internal::Bits(word0, 16, 5); }
};

// Opcode 8.
struct ControlFlowLoopEndInstruction : ControlFlowInstruction {
  constexpr explicit ControlFlowLoopEndInstruction(const ControlFlowInstruction& cf)
      : ControlFlowInstruction(cf) {}
  // Start of the loop body.
  constexpr std::uint32_t address() const { return internal::Bits(word0, 0, 13); }
  constexpr std::uint32_t loop_id() const { return internal::Bits(word0, 16, 5); }
  constexpr bool is_predicated_break() const { return internal::Bit(word0, 21); }
  constexpr bool condition() const { return internal::Bit(word1, 10); }
};

// Opcodes 9 and 11: unconditional when word0 bit 13 is set; else predicated
// when bit 14 is set; else conditional on a boolean constant.
struct ControlFlowCondTargetInstruction : ControlFlowInstruction {
  constexpr explicit ControlFlowCondTargetInstruction(const ControlFlowInstruction& cf)
      : ControlFlowInstruction(cf) {}
  constexpr std::uint32_t address() const { return internal::Bits(word0, 0, 13); }
  constexpr bool is_unconditional() const { return internal::Bit(word0, 13); }
  constexpr bool is_predicated() const { return internal::Bit(word0, 14); }
  constexpr std::uint32_t bool_address() const { return internal::Bits(word1, 2, 8); }
  constexpr bool condition() const { return internal::Bit(word1, 10); }
};

struct ControlFlowCondCallInstruction : ControlFlowCondTargetInstruction {
  using ControlFlowCondTargetInstruction::ControlFlowCondTargetInstruction;
};

struct ControlFlowCondJmpInstruction : ControlFlowCondTargetInstruction {
  using ControlFlowCondTargetInstruction::ControlFlowCondTargetInstruction;
};

// Opcode 10.
struct ControlFlowReturnInstruction : ControlFlowInstruction {
  constexpr explicit ControlFlowReturnInstruction(const ControlFlowInstruction& cf)
      : ControlFlowInstruction(cf) {}
};

// Opcode 12.
struct ControlFlowAllocInstruction : ControlFlowInstruction {
  constexpr explicit ControlFlowAllocInstruction(const ControlFlowInstruction& cf)
      : ControlFlowInstruction(cf) {}
  constexpr std::uint32_t size() const { return internal::Bits(word0, 0, 3); }
  constexpr AllocType alloc_type() const { return AllocType(internal::Bits(word1, 9, 2)); }
};

// ---------------------------------------------------------------------------
// Fetch instructions.

enum class FetchOpcode : std::uint32_t {
  kVertexFetch = 0,
  kTextureFetch = 1,
  kGetTextureBorderColorFrac = 16,
  kGetTextureComputedLod = 17,
  kGetTextureGradients = 18,
  kGetTextureWeights = 19,
  kSetTextureLod = 24,
  kSetTextureGradientsHorz = 25,
  kSetTextureGradientsVert = 26,
};

// True for the opcodes the decoder knows (0, 1, 16-19, 24-26).
constexpr bool IsFetchOpcodeKnown(std::uint32_t opcode) {
  return opcode <= 1 || (opcode >= 16 && opcode <= 19) || (opcode >= 24 && opcode <= 26);
}

// Fields shared by vertex and texture fetches (words F0, F1, F2).
struct FetchInstruction {
  std::uint32_t dword_0 = 0;
  std::uint32_t dword_1 = 0;
  std::uint32_t dword_2 = 0;

  static constexpr FetchInstruction FromWords(const std::uint32_t* words) {
    return FetchInstruction{words[0], words[1], words[2]};
  }

  constexpr std::uint32_t opcode_value() const { return internal::Bits(dword_0, 0, 5); }
  constexpr FetchOpcode opcode() const { return FetchOpcode(opcode_value()); }
  constexpr std::uint32_t src() const { return internal::Bits(dword_0, 5, 6); }
  constexpr bool is_src_relative() const { return internal::Bit(dword_0, 11); }
  constexpr std::uint32_t dest() const { return internal::Bits(dword_0, 12, 6); }
  constexpr bool is_dest_relative() const { return internal::Bit(dword_0, 18); }
  // Three bits per result component, x lowest: 0-3 source x-w, 4 and 6
  // constant 0, 5 constant 1, 7 unwritten.
  constexpr std::uint32_t dest_swizzle() const { return internal::Bits(dword_1, 0, 12); }
  constexpr bool is_predicated() const { return internal::Bit(dword_1, 31); }
  constexpr bool predicate_condition() const { return internal::Bit(dword_2, 31); }
};

struct VertexFetchInstruction : FetchInstruction {
  constexpr VertexFetchInstruction() = default;
  constexpr explicit VertexFetchInstruction(const FetchInstruction& fetch)
      : FetchInstruction(fetch) {}

  constexpr std::uint32_t fetch_constant() const { return internal::Bits(dword_0, 20, 5); }
  constexpr std::uint32_t fetch_constant_sub() const { return internal::Bits(dword_0, 25, 2); }
  // 0-95.
  constexpr std::uint32_t fetch_constant_index() const {
    return 3 * fetch_constant() + fetch_constant_sub();
  }
  // The stored field: the prefetch count minus 1.
  constexpr std::uint32_t prefetch_count() const { return internal::Bits(dword_0, 27, 3); }
  // The source component that holds the vertex index (0-3 = x-w).
  constexpr std::uint32_t src_swizzle() const { return internal::Bits(dword_0, 30, 2); }
  constexpr bool is_signed() const { return internal::Bit(dword_1, 12); }
  constexpr bool is_integer() const { return internal::Bit(dword_1, 13); }
  constexpr bool mode_flag() const { return internal::Bit(dword_1, 14); }
  constexpr bool is_index_rounded() const { return internal::Bit(dword_1, 15); }
  constexpr xenos::VertexFormat data_format() const {
    return xenos::VertexFormat(internal::Bits(dword_1, 16, 6));
  }
  constexpr std::int32_t exp_adjust() const { return internal::SignedBits(dword_1, 24, 6); }
  constexpr bool is_mini_fetch() const { return internal::Bit(dword_1, 30); }
  // In 32-bit words.
  constexpr std::uint32_t stride() const { return internal::Bits(dword_2, 0, 8); }
  constexpr std::int32_t offset() const { return internal::SignedBits(dword_2, 8, 23); }
};

struct TextureFetchInstruction : FetchInstruction {
  constexpr TextureFetchInstruction() = default;
  constexpr explicit TextureFetchInstruction(const FetchInstruction& fetch)
      : FetchInstruction(fetch) {}

  constexpr bool fetch_valid_only() const { return internal::Bit(dword_0, 19); }
  constexpr std::uint32_t fetch_constant() const { return internal::Bits(dword_0, 20, 5); }
  constexpr bool unnormalized_coordinates() const { return internal::Bit(dword_0, 25); }
  // Absolute component (0-3) read for coordinate `component` (0-2).
  constexpr std::uint32_t src_swizzle_component(unsigned component) const {
    return internal::Bits(dword_0, 26 + 2 * component, 2);
  }
  constexpr xenos::TextureFilter mag_filter() const {
    return xenos::TextureFilter(internal::Bits(dword_1, 12, 2));
  }
  constexpr xenos::TextureFilter min_filter() const {
    return xenos::TextureFilter(internal::Bits(dword_1, 14, 2));
  }
  constexpr xenos::TextureFilter mip_filter() const {
    return xenos::TextureFilter(internal::Bits(dword_1, 16, 2));
  }
  constexpr xenos::AnisoFilter aniso_filter() const {
    return xenos::AnisoFilter(internal::Bits(dword_1, 18, 3));
  }
  constexpr xenos::TextureFilter vol_mag_filter() const {
    return xenos::TextureFilter(internal::Bits(dword_1, 24, 2));
  }
  constexpr xenos::TextureFilter vol_min_filter() const {
    return xenos::TextureFilter(internal::Bits(dword_1, 26, 2));
  }
  constexpr bool use_computed_lod() const { return internal::Bit(dword_1, 28); }
  constexpr bool use_register_lod() const { return internal::Bit(dword_1, 29); }
  constexpr bool use_register_gradients() const { return internal::Bit(dword_2, 0); }
  // In units of 1/16.
  constexpr std::int32_t lod_bias_raw() const { return internal::SignedBits(dword_2, 2, 7); }
  constexpr xenos::FetchOpDimension dimension() const {
    return xenos::FetchOpDimension(internal::Bits(dword_2, 14, 2));
  }
  // In units of 1/2 texel.
  constexpr std::int32_t offset_x_raw() const { return internal::SignedBits(dword_2, 16, 5); }
  constexpr std::int32_t offset_y_raw() const { return internal::SignedBits(dword_2, 21, 5); }
  constexpr std::int32_t offset_z_raw() const { return internal::SignedBits(dword_2, 26, 5); }
};

// ---------------------------------------------------------------------------
// ALU instructions.

enum class AluVectorOpcode : std::uint32_t {
  kAdd = 0,
  kMul = 1,
  kMax = 2,
  kMin = 3,
  kSeq = 4,
  kSgt = 5,
  kSge = 6,
  kSne = 7,
  kFrc = 8,
  kTrunc = 9,
  kFloor = 10,
  kMad = 11,
  kCndEq = 12,
  kCndGe = 13,
  kCndGt = 14,
  kDp4 = 15,
  kDp3 = 16,
  kDp2Add = 17,
  kCube = 18,
  kMax4 = 19,
  kSetpEqPush = 20,
  kSetpNePush = 21,
  kSetpGtPush = 22,
  kSetpGePush = 23,
  kKillEq = 24,
  kKillGt = 25,
  kKillGe = 26,
  kKillNe = 27,
  kDst = 28,
  kMaxA = 29,
  kOpcode30 = 30,
  kOpcode31 = 31,
};

enum class AluScalarOpcode : std::uint32_t {
  kAdds = 0,
  kAddsPrev = 1,
  kMuls = 2,
  kMulsPrev = 3,
  kMulsPrev2 = 4,
  kMaxs = 5,
  kMins = 6,
  kSeqs = 7,
  kSgts = 8,
  kSges = 9,
  kSnes = 10,
  kFrcs = 11,
  kTruncs = 12,
  kFloors = 13,
  kExp = 14,
  kLogc = 15,
  kLog = 16,
  kRcpc = 17,
  kRcpf = 18,
  kRcp = 19,
  kRsqc = 20,
  kRsqf = 21,
  kRsq = 22,
  kMaxAs = 23,
  kMaxAsf = 24,
  kSubs = 25,
  kSubsPrev = 26,
  kSetpEq = 27,
  kSetpNe = 28,
  kSetpGt = 29,
  kSetpGe = 30,
  kSetpInv = 31,
  kSetpPop = 32,
  kSetpClr = 33,
  kSetpRstr = 34,
  kKillsEq = 35,
  kKillsGt = 36,
  kKillsGe = 37,
  kKillsNe = 38,
  kKillsOne = 39,
  kSqrt = 40,
  kOpcode41 = 41,
  // 42/43, 44/45 and 46/47 are one operation each: the low opcode bit is
  // bit 0 of the register operand.
  kMulsc0 = 42,
  kMulsc1 = 43,
  kAddsc0 = 44,
  kAddsc1 = 45,
  kSubsc0 = 46,
  kSubsc1 = 47,
  kSin = 48,
  kCos = 49,
  kRetainPrev = 50,
  // 51-63 have no operation; they are named "opcode_51" to "opcode_63".
};

// State an ALU operation changes besides its results (bit set).
enum AluChangedState : std::uint32_t {
  kAluChangesNothing = 0,
  kAluChangesAddressRegister = 1u << 0,
  kAluChangesPredicate = 1u << 1,
  kAluChangesPixelKill = 1u << 2,
};

struct AluVectorOpcodeInfo {
  const char* name;
  // Components read of operands A, B, C (x = 1 ... w = 8; 0 = not read).
  std::uint32_t operand_components_used[3];
  std::uint32_t changed_state;  // AluChangedState bits

  std::uint32_t GetOperandCount() const {
    if (operand_components_used[2]) return 3;
    if (operand_components_used[1]) return 2;
    if (operand_components_used[0]) return 1;
    return 0;
  }
};

struct AluScalarOpcodeInfo {
  const char* name;
  // 0; 1 = operand C; 2 = the constant-and-register pair.
  std::uint32_t operand_count;
  // A one-operand opcode that reads two components of operand C.
  bool is_two_component;
  std::uint32_t changed_state;  // AluChangedState bits
};

const AluVectorOpcodeInfo& GetAluVectorOpcodeInfo(AluVectorOpcode opcode);
const AluScalarOpcodeInfo& GetAluScalarOpcodeInfo(AluScalarOpcode opcode);

// Export registers (A0 bits 0-5 when A0 bit 15 is set).
enum class ExportRegister : std::uint32_t {
  kVSInterpolator0 = 0,
  kVSInterpolator15 = 15,
  kPSColor0 = 0,
  kPSColor3 = 3,
  kExportAddress = 32,
  kExportData0 = 33,
  kExportData4 = 37,
  kPSDepth = 61,
  kVSPosition = 62,
  kVSPointSizeEdgeFlagKillVertex = 63,
};

// One ALU instruction (words A0, A1, A2). Operands are numbered A = 0,
// B = 1, C = 2.
struct AluInstruction {
  std::uint32_t dword_0 = 0;
  std::uint32_t dword_1 = 0;
  std::uint32_t dword_2 = 0;

  static constexpr AluInstruction FromWords(const std::uint32_t* words) {
    return AluInstruction{words[0], words[1], words[2]};
  }

  // Register number, or export register when is_export().
  constexpr std::uint32_t vector_dest() const { return internal::Bits(dword_0, 0, 6); }
  constexpr bool is_vector_dest_relative() const { return internal::Bit(dword_0, 6); }
  constexpr bool abs_constants() const { return internal::Bit(dword_0, 7); }
  constexpr std::uint32_t scalar_dest() const { return internal::Bits(dword_0, 8, 6); }
  // Outside exports: the scalar destination is aL-relative. In an export:
  // components written by neither half are written as constant 0.
  constexpr bool is_scalar_dest_relative() const { return internal::Bit(dword_0, 14); }
  constexpr bool export_write_zeros() const { return internal::Bit(dword_0, 14); }
  constexpr bool is_export() const { return internal::Bit(dword_0, 15); }
  constexpr std::uint32_t vector_write_mask() const { return internal::Bits(dword_0, 16, 4); }
  constexpr std::uint32_t scalar_write_mask() const { return internal::Bits(dword_0, 20, 4); }
  constexpr bool vector_clamp() const { return internal::Bit(dword_0, 24); }
  constexpr bool scalar_clamp() const { return internal::Bit(dword_0, 25); }
  constexpr AluScalarOpcode scalar_opcode() const {
    return AluScalarOpcode(internal::Bits(dword_0, 26, 6));
  }

  constexpr std::uint32_t src_swizzle(unsigned operand) const {
    return internal::Bits(dword_1, 16 - 8 * operand, 8);
  }
  constexpr bool src_negate(unsigned operand) const {
    return internal::Bit(dword_1, 26 - operand);
  }
  constexpr bool predicate_condition() const { return internal::Bit(dword_1, 27); }
  constexpr bool is_predicated() const { return internal::Bit(dword_1, 28); }
  // Relative constant addressing uses a0 (true) or aL (false).
  constexpr bool is_const_address_register_relative() const {
    return internal::Bit(dword_1, 29);
  }
  constexpr bool is_const_1_relative() const { return internal::Bit(dword_1, 30); }
  constexpr bool is_const_0_relative() const { return internal::Bit(dword_1, 31); }

  // The operand byte: a register (bits 0-5 number, bit 6 aL-relative, bit 7
  // absolute) or a float constant number.
  constexpr std::uint32_t src_reg(unsigned operand) const {
    return internal::Bits(dword_2, 16 - 8 * operand, 8);
  }
  constexpr AluVectorOpcode vector_opcode() const {
    return AluVectorOpcode(internal::Bits(dword_2, 24, 5));
  }
  constexpr bool src_is_register(unsigned operand) const {
    return internal::Bit(dword_2, 31 - operand);
  }
  // Whether a constant operand uses the first (A1 bit 31) or the second
  // (A1 bit 30) relative-addressing flag: the first is taken by the first
  // constant among A, B, C.
  constexpr bool src_is_first_constant(unsigned operand) const {
    switch (operand) {
      case 0:
        return true;
      case 1:
        return src_is_register(0);
      default:
        return src_is_register(0) && src_is_register(1);
    }
  }
};

}  // namespace qel::graphics::ucode
