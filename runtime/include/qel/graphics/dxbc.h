#pragma once

// Direct3D shader-model 5.1 program assembler.
//
// `dxbc::Assembler` appends complete instructions and declarations, in the
// published Direct3D 10/11 tokenized program format, to a code vector owned by
// its user, and counts them into a statistics record owned by its user (the
// content of a container's STAT chunk). It is the only producer of Direct3D
// shader bytecode on this host: the shader translator writes every translated
// shader with it, and the Direct3D 12 backend its own small shaders.
//
// The encoder is thin and allocation-light: it never validates operands and
// never fails. Only the program token stream is produced here (the body of
// the SHEX chunk after its version and length tokens); the container is
// dxbc_container.h's.
//
// Threads: an Assembler is a pair of references with no state of its own; use
// it on the thread that owns the code vector and the statistics.

#include <bit>
#include <cstdint>
#include <vector>

namespace qel::graphics::dxbc {

// Published operand type numbers.
enum class OperandType : uint32_t {
  kTemp = 0,
  kInput = 1,
  kOutput = 2,
  kIndexableTemp = 3,
  kImmediate32 = 4,
  kImmediate64 = 5,
  kSampler = 6,
  kResource = 7,
  kConstantBuffer = 8,
  kImmediateConstantBuffer = 9,
  kLabel = 10,
  kInputPrimitiveID = 11,
  kOutputDepth = 12,
  kNull = 13,
  kRasterizer = 14,
  kOutputCoverageMask = 15,
  kStream = 16,
  kFunctionBody = 17,
  kFunctionTable = 18,
  kInterface = 19,
  kFunctionInput = 20,
  kFunctionOutput = 21,
  kOutputControlPointID = 22,
  kInputForkInstanceID = 23,
  kInputJoinInstanceID = 24,
  kInputControlPoint = 25,
  kOutputControlPoint = 26,
  kInputPatchConstant = 27,
  kInputDomainPoint = 28,
  kThisPointer = 29,
  kUnorderedAccessView = 30,
  kThreadGroupSharedMemory = 31,
  kInputThreadID = 32,
  kInputThreadGroupID = 33,
  kInputThreadIDInGroup = 34,
  kInputCoverageMask = 35,
  kInputThreadIDInGroupFlattened = 36,
  kInputGSInstanceID = 37,
  kOutputDepthGreaterEqual = 38,
  kOutputDepthLessEqual = 39,
  kCycleCounter = 40,
  kOutputStencilRef = 41,
  kInnerCoverage = 42,
};

// Published opcode numbers of the instructions and declarations this system
// emits, with the conditional flow forms the control-flow ops use and the
// atomic family EmitAtomicOp takes.
enum class Opcode : uint32_t {
  kAdd = 0,
  kAnd = 1,
  kBreak = 2,
  kBreakC = 3,
  kCase = 6,
  kContinue = 7,
  kContinueC = 8,
  kDefault = 10,
  kDerivRTX = 11,
  kDerivRTY = 12,
  kDiscard = 13,
  kDiv = 14,
  kDP2 = 15,
  kDP3 = 16,
  kDP4 = 17,
  kElse = 18,
  kEndIf = 21,
  kEndLoop = 22,
  kEndSwitch = 23,
  kEq = 24,
  kExp = 25,
  kFrc = 26,
  kFToI = 27,
  kFToU = 28,
  kGE = 29,
  kIAdd = 30,
  kIf = 31,
  kIEq = 32,
  kIGE = 33,
  kILT = 34,
  kIMAd = 35,
  kIMax = 36,
  kIMin = 37,
  kIMul = 38,
  kINE = 39,
  kINeg = 40,
  kIShL = 41,
  kIShR = 42,
  kIToF = 43,
  kLd = 45,
  kLdMS = 46,
  kLog = 47,
  kLoop = 48,
  kLT = 49,
  kMAd = 50,
  kMin = 51,
  kMax = 52,
  kCustomData = 53,
  kMov = 54,
  kMovC = 55,
  kMul = 56,
  kNE = 57,
  kNot = 59,
  kOr = 60,
  kResInfo = 61,
  kRet = 62,
  kRetC = 63,
  kRoundNE = 64,
  kRoundNI = 65,
  kRoundPI = 66,
  kRoundZ = 67,
  kRSQ = 68,
  kSample = 69,
  kSampleC = 70,
  kSampleCLZ = 71,
  kSampleL = 72,
  kSampleD = 73,
  kSampleB = 74,
  kSqrt = 75,
  kSwitch = 76,
  kSinCos = 77,
  kUDiv = 78,
  kULT = 79,
  kUGE = 80,
  kUMul = 81,
  kUMAd = 82,
  kUMax = 83,
  kUMin = 84,
  kUShR = 85,
  kUToF = 86,
  kXor = 87,
  kDclResource = 88,
  kDclConstantBuffer = 89,
  kDclSampler = 90,
  kDclOutputTopology = 92,
  kDclInputPrimitive = 93,
  kDclMaxOutputVertexCount = 94,
  kDclInput = 95,
  kDclInputSGV = 96,
  kDclInputSIV = 97,
  kDclInputPS = 98,
  kDclInputPSSGV = 99,
  kDclInputPSSIV = 100,
  kDclOutput = 101,
  kDclOutputSIV = 103,
  kDclTemps = 104,
  kDclIndexableTemp = 105,
  kDclGlobalFlags = 106,
  kLOD = 108,
  kGather4 = 109,
  kSampleInfo = 111,
  kHSDecls = 113,
  kHSControlPointPhase = 114,
  kHSForkPhase = 115,
  kHSJoinPhase = 116,
  kEmitStream = 117,
  kCutStream = 118,
  kBufInfo = 121,
  kDerivRTXCoarse = 122,
  kDerivRTXFine = 123,
  kDerivRTYCoarse = 124,
  kDerivRTYFine = 125,
  kGather4C = 126,
  kRcp = 129,
  kF32ToF16 = 130,
  kF16ToF32 = 131,
  kCountBits = 134,
  kFirstBitHi = 135,
  kFirstBitLo = 136,
  kFirstBitSHi = 137,
  kUBFE = 138,
  kIBFE = 139,
  kBFI = 140,
  kBFRev = 141,
  kDclStream = 143,
  kDclInputControlPointCount = 147,
  kDclOutputControlPointCount = 148,
  kDclTessellatorDomain = 149,
  kDclTessellatorPartitioning = 150,
  kDclTessellatorOutputPrimitive = 151,
  kDclHSMaxTessFactor = 152,
  kDclHSForkPhaseInstanceCount = 153,
  kDclThreadGroup = 155,
  kDclUnorderedAccessViewTyped = 156,
  kDclUnorderedAccessViewRaw = 157,
  kDclUnorderedAccessViewStructured = 158,
  kDclResourceRaw = 161,
  kDclResourceStructured = 162,
  kLdUAVTyped = 163,
  kStoreUAVTyped = 164,
  kLdRaw = 165,
  kStoreRaw = 166,
  kLdStructured = 167,
  kStoreStructured = 168,
  kAtomicAnd = 169,
  kAtomicOr = 170,
  kAtomicXor = 171,
  kAtomicCmpStore = 172,
  kAtomicIAdd = 173,
  kAtomicIMax = 174,
  kAtomicIMin = 175,
  kAtomicUMax = 176,
  kAtomicUMin = 177,
  kSync = 190,
};

// Published system-value names of declarations (dcl_*_siv / _sgv).
enum class Name : uint32_t {
  kUndefined = 0,
  kPosition = 1,
  kClipDistance = 2,
  kCullDistance = 3,
  kRenderTargetArrayIndex = 4,
  kViewportArrayIndex = 5,
  kVertexID = 6,
  kPrimitiveID = 7,
  kInstanceID = 8,
  kIsFrontFace = 9,
  kSampleIndex = 10,
  kFinalQuadUEq0EdgeTessFactor = 11,
  kFinalQuadVEq0EdgeTessFactor = 12,
  kFinalQuadUEq1EdgeTessFactor = 13,
  kFinalQuadVEq1EdgeTessFactor = 14,
  kFinalQuadUInsideTessFactor = 15,
  kFinalQuadVInsideTessFactor = 16,
  kFinalTriUEq0EdgeTessFactor = 17,
  kFinalTriVEq0EdgeTessFactor = 18,
  kFinalTriWEq0EdgeTessFactor = 19,
  kFinalTriInsideTessFactor = 20,
};

enum class InterpolationMode : uint32_t {
  kUndefined = 0,
  kConstant = 1,
  kLinear = 2,
  kLinearCentroid = 3,
  kLinearNoPerspective = 4,
  kLinearNoPerspectiveCentroid = 5,
  kLinearSample = 6,
  kLinearNoPerspectiveSample = 7,
};

enum class ResourceDimension : uint32_t {
  kUnknown = 0,
  kBuffer = 1,
  kTexture1D = 2,
  kTexture2D = 3,
  kTexture2DMS = 4,
  kTexture3D = 5,
  kTextureCube = 6,
  kTexture1DArray = 7,
  kTexture2DArray = 8,
  kTexture2DMSArray = 9,
  kTextureCubeArray = 10,
  kRawBuffer = 11,
  kStructuredBuffer = 12,
};

enum class ResourceReturnType : uint32_t {
  kUNorm = 1,
  kSNorm = 2,
  kSInt = 3,
  kUInt = 4,
  kFloat = 5,
  kMixed = 6,
  kDouble = 7,
  kContinued = 8,
  kUnused = 9,
};

// The return type token of a resource declaration: 4 bits per component.
constexpr uint32_t ResourceReturnTypeX4Token(ResourceReturnType type) {
  uint32_t t = static_cast<uint32_t>(type);
  return t | (t << 4) | (t << 8) | (t << 12);
}

enum class SamplerMode : uint32_t {
  kDefault = 0,
  kComparison = 1,
  kMono = 2,
};

enum class ConstantBufferAccessPattern : uint32_t {
  kImmediateIndexed = 0,
  kDynamicIndexed = 1,
};

// dcl_inputprimitive.
enum class Primitive : uint32_t {
  kUndefined = 0,
  kPoint = 1,
  kLine = 2,
  kTriangle = 3,
  kLineWithAdjacency = 6,
  kTriangleWithAdjacency = 7,
};

// dcl_outputtopology.
enum class PrimitiveTopology : uint32_t {
  kUndefined = 0,
  kPointList = 1,
  kLineList = 2,
  kLineStrip = 3,
  kTriangleList = 4,
  kTriangleStrip = 5,
};

// dcl_tessellator_domain.
enum class TessellatorDomain : uint32_t {
  kUndefined = 0,
  kIsoline = 1,
  kTriangle = 2,
  kQuad = 3,
};

// dcl_tessellator_partitioning.
enum class TessellatorPartitioning : uint32_t {
  kUndefined = 0,
  kInteger = 1,
  kPow2 = 2,
  kFractionalOdd = 3,
  kFractionalEven = 4,
};

// dcl_tessellator_output_primitive.
enum class TessellatorOutputPrimitive : uint32_t {
  kUndefined = 0,
  kPoint = 1,
  kLine = 2,
  kTriangleCW = 3,
  kTriangleCCW = 4,
};

// dcl_globalFlags bits, already in their place in the opcode token.
constexpr uint32_t kGlobalFlagRefactoringAllowed = 1u << 11;
constexpr uint32_t kGlobalFlagForceEarlyDepthStencil = 1u << 13;
constexpr uint32_t kGlobalFlagEnableRawAndStructuredBuffers = 1u << 14;
constexpr uint32_t kGlobalFlagAllResourcesBound = 1u << 19;

// UAV declaration flags, already in their place in the opcode token.
constexpr uint32_t kUAVFlagGloballyCoherent = 1u << 16;
constexpr uint32_t kUAVFlagRasterizerOrdered = 1u << 17;

// sync flags, already in their place in the opcode token.
constexpr uint32_t kSyncThreadsInGroup = 1u << 11;
constexpr uint32_t kSyncThreadGroupSharedMemory = 1u << 12;
constexpr uint32_t kSyncUnorderedAccessViewMemoryGroup = 1u << 13;
constexpr uint32_t kSyncUnorderedAccessViewMemoryGlobal = 1u << 14;

// Four 2-bit component selectors, position x in bits 0-1.
constexpr uint32_t kSwizzleXYZW = 0xE4;
constexpr uint32_t kSwizzleXXXX = 0x00;
constexpr uint32_t kSwizzleYYYY = 0x55;
constexpr uint32_t kSwizzleZZZZ = 0xAA;
constexpr uint32_t kSwizzleWWWW = 0xFF;
// Builds a swizzle from four component numbers (0-3 = x-w).
constexpr uint32_t MakeSwizzle(uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
  return (x & 3) | ((y & 3) << 2) | ((z & 3) << 4) | ((w & 3) << 6);
}

// One operand index: an immediate, a temporary register component, or both
// (immediate + r#.c).
struct Index {
  static constexpr uint32_t kNoRelative = UINT32_MAX;

  uint32_t index = 0;
  // (temporary register number << 2) | component, or kNoRelative.
  uint32_t relative_register = kNoRelative;

  // Implicit, so that an absolute index reads as a plain number.
  constexpr Index(uint32_t immediate = 0) : index(immediate) {}
  // r<reg>.<component> + offset.
  static constexpr Index Relative(uint32_t reg, uint32_t component, uint32_t offset = 0) {
    Index i(offset);
    i.relative_register = (reg << 2) | (component & 3);
    return i;
  }

  bool is_relative() const { return relative_register != kNoRelative; }
  // The published index representation: 0 immediate32, 2 relative, 3
  // immediate32 plus relative.
  uint32_t GetRepresentation() const {
    if (!is_relative()) return 0;
    return index != 0 ? 3 : 2;
  }
  uint32_t GetLength() const {
    if (!is_relative()) return 1;
    return index != 0 ? 3 : 2;
  }
  void Write(std::vector<uint32_t>& code) const;
};

// Fields shared by destination and source operands.
struct OperandAddress {
  OperandType type = OperandType::kTemp;
  uint32_t index_dimension = 0;  // 0-3: how many of `index` are written
  Index index[3];                // outermost first

  uint32_t GetIndexLength() const;
  // The type, dimension and index representation bits of the operand token.
  uint32_t GetOperandTokenTypeAndIndex() const;
  void WriteIndices(std::vector<uint32_t>& code) const;
};

// A destination operand.
struct Dest : OperandAddress {
  uint32_t write_mask = 0;  // bits 0-3 = x, y, z, w

  Dest() = default;
  Dest(OperandType operand_type, uint32_t mask, uint32_t dimension, Index index_1d = {},
       Index index_2d = {}, Index index_3d = {}) {
    type = operand_type;
    write_mask = mask;
    index_dimension = dimension;
    index[0] = index_1d;
    index[1] = index_2d;
    index[2] = index_3d;
  }

  static Dest R(Index reg, uint32_t mask = 0b1111) {
    return Dest(OperandType::kTemp, mask, 1, reg);
  }
  static Dest O(Index reg, uint32_t mask = 0b1111) {
    return Dest(OperandType::kOutput, mask, 1, reg);
  }
  // x<array>[index].
  static Dest X(uint32_t array, Index reg, uint32_t mask = 0b1111) {
    return Dest(OperandType::kIndexableTemp, mask, 2, array, reg);
  }
  // Inputs, for declarations.
  static Dest V1D(Index reg, uint32_t mask = 0b1111) {
    return Dest(OperandType::kInput, mask, 1, reg);
  }
  static Dest V2D(Index outer, Index inner, uint32_t mask = 0b1111) {
    return Dest(OperandType::kInput, mask, 2, outer, inner);
  }
  static Dest VPrim() { return Dest(OperandType::kInputPrimitiveID, 0b0001, 0); }
  // Hull shaders: the control point a control-point phase invocation writes,
  // and the instance of a fork phase.
  static Dest VOutputControlPointID() {
    return Dest(OperandType::kOutputControlPointID, 0b0001, 0);
  }
  static Dest VForkInstanceID() { return Dest(OperandType::kInputForkInstanceID, 0b0001, 0); }
  static Dest VCoverage() { return Dest(OperandType::kInputCoverageMask, 0b0001, 0); }
  static Dest VThreadID(uint32_t mask = 0b0111) {
    return Dest(OperandType::kInputThreadID, mask, 0);
  }
  static Dest VThreadGroupID(uint32_t mask = 0b0111) {
    return Dest(OperandType::kInputThreadGroupID, mask, 0);
  }
  static Dest VThreadIDInGroup(uint32_t mask = 0b0111) {
    return Dest(OperandType::kInputThreadIDInGroup, mask, 0);
  }
  static Dest VDomain(uint32_t mask) { return Dest(OperandType::kInputDomainPoint, mask, 0); }
  // vicp[control_point][reg].
  static Dest VICP(Index control_point, Index reg, uint32_t mask = 0b1111) {
    return Dest(OperandType::kInputControlPoint, mask, 2, control_point, reg);
  }
  static Dest ODepth() { return Dest(OperandType::kOutputDepth, 0b0001, 0); }
  static Dest ODepthLE() { return Dest(OperandType::kOutputDepthLessEqual, 0b0001, 0); }
  static Dest OMask() { return Dest(OperandType::kOutputCoverageMask, 0b0001, 0); }
  static Dest OStencilRef() { return Dest(OperandType::kOutputStencilRef, 0b0001, 0); }
  static Dest Null() { return Dest(OperandType::kNull, 0, 0); }
  // u<id>[index] (shader model 5.1 two-dimensional UAV operand).
  static Dest U(uint32_t id, Index index, uint32_t mask = 0b1111) {
    return Dest(OperandType::kUnorderedAccessView, mask, 2, id, index);
  }
  static Dest M(uint32_t stream) { return Dest(OperandType::kStream, 0, 1, stream); }

  // The component mask the sources of an ALU op must supply for this
  // destination.
  uint32_t GetMask() const;
  uint32_t GetLength() const { return 1 + GetIndexLength(); }
  void Write(std::vector<uint32_t>& code, bool in_dcl = false) const;
};

// A source operand.
struct Src : OperandAddress {
  // Sentinel index bound of a declaration range "to unbounded".
  static constexpr uint32_t kUnboundedRange = UINT32_MAX;

  uint32_t swizzle = kSwizzleXYZW;
  bool absolute = false;
  bool negate = false;
  // Raw 32-bit patterns of an immediate32 operand, x to w.
  uint32_t immediate[4] = {};

  Src() = default;
  Src(OperandType operand_type, uint32_t components, uint32_t dimension, Index index_1d = {},
      Index index_2d = {}, Index index_3d = {}) {
    type = operand_type;
    swizzle = components;
    index_dimension = dimension;
    index[0] = index_1d;
    index[1] = index_2d;
    index[2] = index_3d;
  }

  static Src R(Index reg, uint32_t swizzle = kSwizzleXYZW) {
    return Src(OperandType::kTemp, swizzle, 1, reg);
  }
  static Src V1D(Index reg, uint32_t swizzle = kSwizzleXYZW) {
    return Src(OperandType::kInput, swizzle, 1, reg);
  }
  static Src V2D(Index outer, Index inner, uint32_t swizzle = kSwizzleXYZW) {
    return Src(OperandType::kInput, swizzle, 2, outer, inner);
  }
  static Src X(uint32_t array, Index reg, uint32_t swizzle = kSwizzleXYZW) {
    return Src(OperandType::kIndexableTemp, swizzle, 2, array, reg);
  }
  // cb<id>[range slot][element].
  static Src CB(uint32_t id, Index slot, Index element, uint32_t swizzle = kSwizzleXYZW) {
    return Src(OperandType::kConstantBuffer, swizzle, 3, id, slot, element);
  }
  // t<id>[slot], s<id>[slot], u<id>[slot].
  static Src T(uint32_t id, Index slot, uint32_t swizzle = kSwizzleXYZW) {
    return Src(OperandType::kResource, swizzle, 2, id, slot);
  }
  static Src S(uint32_t id, Index slot) {
    return Src(OperandType::kSampler, kSwizzleXYZW, 2, id, slot);
  }
  static Src U(uint32_t id, Index slot, uint32_t swizzle = kSwizzleXYZW) {
    return Src(OperandType::kUnorderedAccessView, swizzle, 2, id, slot);
  }
  // The range operand of a shader model 5.1 resource declaration:
  // <type><id>[lower:upper]; pass kUnboundedRange as upper for "to unbounded".
  static Src Range(OperandType type, uint32_t id, uint32_t lower, uint32_t upper) {
    return Src(type, kSwizzleXYZW, 3, id, lower, upper);
  }
  static Src VPrim() { return Src(OperandType::kInputPrimitiveID, kSwizzleXXXX, 0); }
  static Src VOutputControlPointID() {
    return Src(OperandType::kOutputControlPointID, kSwizzleXXXX, 0);
  }
  static Src VForkInstanceID() {
    return Src(OperandType::kInputForkInstanceID, kSwizzleXXXX, 0);
  }
  static Src VCoverage() { return Src(OperandType::kInputCoverageMask, kSwizzleXXXX, 0); }
  static Src VThreadID(uint32_t swizzle = kSwizzleXYZW) {
    return Src(OperandType::kInputThreadID, swizzle, 0);
  }
  static Src VThreadGroupID(uint32_t swizzle = kSwizzleXYZW) {
    return Src(OperandType::kInputThreadGroupID, swizzle, 0);
  }
  static Src VThreadIDInGroup(uint32_t swizzle = kSwizzleXYZW) {
    return Src(OperandType::kInputThreadIDInGroup, swizzle, 0);
  }
  static Src VDomain(uint32_t swizzle = kSwizzleXYZW) {
    return Src(OperandType::kInputDomainPoint, swizzle, 0);
  }
  static Src VICP(Index control_point, Index reg, uint32_t swizzle = kSwizzleXYZW) {
    return Src(OperandType::kInputControlPoint, swizzle, 2, control_point, reg);
  }
  // icb[index]: an entry of the immediate constant buffer.
  static Src ICB(Index index, uint32_t swizzle = kSwizzleXYZW) {
    return Src(OperandType::kImmediateConstantBuffer, swizzle, 1, index);
  }

  // Immediates: raw bit patterns, unsigned, signed and float values.
  static Src LP(uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
    Src src(OperandType::kImmediate32, kSwizzleXYZW, 0);
    src.immediate[0] = x;
    src.immediate[1] = y;
    src.immediate[2] = z;
    src.immediate[3] = w;
    return src;
  }
  static Src LP(uint32_t xyzw) { return LP(xyzw, xyzw, xyzw, xyzw); }
  static Src LU(uint32_t x, uint32_t y, uint32_t z, uint32_t w) { return LP(x, y, z, w); }
  static Src LU(uint32_t xyzw) { return LP(xyzw); }
  static Src LI(int32_t x, int32_t y, int32_t z, int32_t w) {
    return LP(uint32_t(x), uint32_t(y), uint32_t(z), uint32_t(w));
  }
  static Src LI(int32_t xyzw) { return LP(uint32_t(xyzw)); }
  static Src LF(float x, float y, float z, float w) {
    return LP(FloatBits(x), FloatBits(y), FloatBits(z), FloatBits(w));
  }
  static Src LF(float xyzw) { return LP(FloatBits(xyzw)); }

  // Copies with another swizzle or modifiers.
  Src Swizzle(uint32_t new_swizzle) const {
    Src src(*this);
    src.swizzle = new_swizzle;
    return src;
  }
  // Reads the given swizzle of what this operand's swizzle already selects.
  Src SwizzleSwizzled(uint32_t outer) const;
  // Replicates one component (0-3) of what this operand selects.
  Src Select(uint32_t component) const {
    uint32_t c = (swizzle >> ((component & 3) * 2)) & 3;
    return Swizzle(c * 0x55);
  }
  Src Abs() const {
    Src src(*this);
    src.absolute = true;
    src.negate = false;
    return src;
  }
  Src operator-() const {
    Src src(*this);
    src.negate = !src.negate;
    return src;
  }

  // Dwords that Write appends with the same mask and vector flag.
  uint32_t GetLength(uint32_t mask, bool force_vector = false) const;
  // `is_integer` says how negate and absolute fold into immediates; `mask` is
  // the set of destination components this source feeds.
  void Write(std::vector<uint32_t>& code, bool is_integer, uint32_t mask,
             bool force_vector = false, bool in_dcl = false) const;
  // Writes the operand as four components in select-one mode picking
  // `component` (0-3), whatever its type: a gather's sampler operand.
  void WriteSelectOne(std::vector<uint32_t>& code, uint32_t component) const;

 private:
  static uint32_t FloatBits(float value) { return std::bit_cast<uint32_t>(value); }
  uint32_t GetModifiedImmediate(uint32_t swizzle_index, bool is_integer) const;
};

// The STAT chunk: 37 counters, written unchanged into the container.
struct Statistics {
  uint32_t instruction_count;
  uint32_t temp_register_count;
  uint32_t def_count;
  uint32_t dcl_count;
  uint32_t float_instruction_count;
  uint32_t int_instruction_count;
  uint32_t uint_instruction_count;
  uint32_t static_flow_control_count;
  uint32_t dynamic_flow_control_count;
  uint32_t macro_instruction_count;
  uint32_t temp_array_count;
  uint32_t array_instruction_count;
  uint32_t cut_instruction_count;
  uint32_t emit_instruction_count;
  uint32_t texture_normal_instructions;
  uint32_t texture_load_instructions;
  uint32_t texture_comp_instructions;
  uint32_t texture_bias_instructions;
  uint32_t texture_gradient_instructions;
  uint32_t mov_instruction_count;
  uint32_t movc_instruction_count;
  uint32_t conversion_instruction_count;
  uint32_t reserved_22;
  uint32_t input_primitive;
  uint32_t gs_output_topology;
  uint32_t gs_max_output_vertex_count;
  uint32_t reserved_26;
  uint32_t lod_instructions;
  uint32_t reserved_28;
  uint32_t reserved_29;
  uint32_t control_points;
  uint32_t hs_output_primitive;
  uint32_t hs_partitioning;
  uint32_t tessellator_domain;
  uint32_t barrier_instructions;
  uint32_t interlocked_instructions;
  uint32_t texture_store_instructions;
};
static_assert(sizeof(Statistics) == 148, "the STAT chunk is 37 dwords");

// Appends instructions and declarations to a code vector. Both referenced
// objects are owned by the user and must outlive the assembler.
//
// Flow control is shaped for the Direct3D 12 layer of this host (vkd3d 1.2),
// which turns an unconditional continue, or a break or ret followed by
// anything but endif, else, case, default or endswitch, into invalid SPIR-V,
// aborts on a continue followed by a break, handles no conditional break
// inside a switch, and needs every switch case, the last included, to end in
// a plain break. So:
// - OpBreak and OpContinue always come out in their conditional form on an
//   all-ones operand (breakc_nz, continuec_nz), which means the same to every
//   consumer and may be followed by anything. OpBreak leaves a loop; it must
//   not be used directly inside a switch.
// - A switch case ends with OpEndCase (the plain break), directly followed by
//   case, default or endswitch (or by endif or else, to leave the switch from
//   inside an if).
// - OpRet is the plain ret: the last instruction of a program, or directly
//   followed by endif, else, case, default or endswitch. Return early
//   elsewhere with OpRetC.
class Assembler {
 public:
  Assembler(std::vector<uint32_t>& code, Statistics& stat) : code_(code), stat_(stat) {}

  std::vector<uint32_t>& code() const { return code_; }
  Statistics& stat() const { return stat_; }

  // ALU: one destination, one source.
  void OpExp(const Dest& dest, const Src& src, bool saturate = false);
  void OpFrc(const Dest& dest, const Src& src, bool saturate = false);
  void OpFToI(const Dest& dest, const Src& src);
  void OpFToU(const Dest& dest, const Src& src);
  void OpIToF(const Dest& dest, const Src& src);
  void OpLog(const Dest& dest, const Src& src, bool saturate = false);
  void OpMov(const Dest& dest, const Src& src, bool saturate = false);
  void OpNot(const Dest& dest, const Src& src);
  void OpRoundNE(const Dest& dest, const Src& src, bool saturate = false);
  void OpRoundNI(const Dest& dest, const Src& src, bool saturate = false);
  void OpRoundZ(const Dest& dest, const Src& src, bool saturate = false);
  void OpRSQ(const Dest& dest, const Src& src, bool saturate = false);
  void OpSqrt(const Dest& dest, const Src& src, bool saturate = false);
  void OpUToF(const Dest& dest, const Src& src);
  void OpDerivRTXCoarse(const Dest& dest, const Src& src, bool saturate = false);
  void OpDerivRTXFine(const Dest& dest, const Src& src, bool saturate = false);
  void OpDerivRTYCoarse(const Dest& dest, const Src& src, bool saturate = false);
  void OpDerivRTX(const Dest& dest, const Src& src, bool saturate = false);
  void OpDerivRTY(const Dest& dest, const Src& src, bool saturate = false);
  void OpDerivRTYFine(const Dest& dest, const Src& src, bool saturate = false);
  void OpRoundPI(const Dest& dest, const Src& src, bool saturate = false);
  void OpINeg(const Dest& dest, const Src& src);
  void OpCountBits(const Dest& dest, const Src& src);
  // Counts from the most significant bit, as firstbit_hi does; for a
  // negative value it finds the first clear bit.
  void OpFirstBitSHi(const Dest& dest, const Src& src);
  void OpRcp(const Dest& dest, const Src& src, bool saturate = false);
  void OpF32ToF16(const Dest& dest, const Src& src);
  void OpF16ToF32(const Dest& dest, const Src& src);
  void OpFirstBitHi(const Dest& dest, const Src& src);
  void OpFirstBitLo(const Dest& dest, const Src& src);
  void OpBFRev(const Dest& dest, const Src& src);

  // ALU: one destination, two sources.
  void OpAdd(const Dest& dest, const Src& a, const Src& b, bool saturate = false);
  void OpAnd(const Dest& dest, const Src& a, const Src& b);
  void OpDiv(const Dest& dest, const Src& a, const Src& b, bool saturate = false);
  void OpEq(const Dest& dest, const Src& a, const Src& b);
  void OpGE(const Dest& dest, const Src& a, const Src& b);
  void OpIAdd(const Dest& dest, const Src& a, const Src& b);
  void OpIEq(const Dest& dest, const Src& a, const Src& b);
  void OpIGE(const Dest& dest, const Src& a, const Src& b);
  void OpILT(const Dest& dest, const Src& a, const Src& b);
  void OpIMax(const Dest& dest, const Src& a, const Src& b);
  void OpIMin(const Dest& dest, const Src& a, const Src& b);
  void OpINE(const Dest& dest, const Src& a, const Src& b);
  void OpIShL(const Dest& dest, const Src& value, const Src& shift);
  void OpIShR(const Dest& dest, const Src& value, const Src& shift);
  void OpLT(const Dest& dest, const Src& a, const Src& b);
  void OpMin(const Dest& dest, const Src& a, const Src& b, bool saturate = false);
  void OpMax(const Dest& dest, const Src& a, const Src& b, bool saturate = false);
  void OpMul(const Dest& dest, const Src& a, const Src& b, bool saturate = false);
  void OpNE(const Dest& dest, const Src& a, const Src& b);
  void OpOr(const Dest& dest, const Src& a, const Src& b);
  void OpULT(const Dest& dest, const Src& a, const Src& b);
  void OpUGE(const Dest& dest, const Src& a, const Src& b);
  void OpUMax(const Dest& dest, const Src& a, const Src& b);
  void OpUMin(const Dest& dest, const Src& a, const Src& b);
  void OpUShR(const Dest& dest, const Src& value, const Src& shift);
  void OpXor(const Dest& dest, const Src& a, const Src& b);

  // ALU: three and four sources.
  void OpIMAd(const Dest& dest, const Src& mul1, const Src& mul2, const Src& add);
  void OpMAd(const Dest& dest, const Src& mul1, const Src& mul2, const Src& add,
             bool saturate = false);
  void OpMovC(const Dest& dest, const Src& test, const Src& src_nz, const Src& src_z,
              bool saturate = false);
  // umad is written as imad: the low 32 bits of the result are the same, and
  // this host's Direct3D 12 layer rejects the umad opcode.
  void OpUMAd(const Dest& dest, const Src& mul1, const Src& mul2, const Src& add);
  void OpUBFE(const Dest& dest, const Src& width, const Src& offset, const Src& src);
  void OpIBFE(const Dest& dest, const Src& width, const Src& offset, const Src& src);
  void OpBFI(const Dest& dest, const Src& width, const Src& offset, const Src& from,
             const Src& to);

  // ALU: two destinations.
  void OpSinCos(const Dest& dest_sin, const Dest& dest_cos, const Src& src,
                bool saturate = false);
  void OpUDiv(const Dest& dest_quotient, const Dest& dest_remainder, const Src& a,
              const Src& b);
  void OpUMul(const Dest& dest_hi, const Dest& dest_lo, const Src& a, const Src& b);
  void OpIMul(const Dest& dest_hi, const Dest& dest_lo, const Src& a, const Src& b);

  // Dot products: the sources supply xy (dp2), xyz (dp3) or xyzw (dp4)
  // whatever the destination mask.
  void OpDP2(const Dest& dest, const Src& a, const Src& b, bool saturate = false);
  void OpDP3(const Dest& dest, const Src& a, const Src& b, bool saturate = false);
  void OpDP4(const Dest& dest, const Src& a, const Src& b, bool saturate = false);

  // Flow control.
  void OpIf(bool test_nonzero, const Src& src);
  void OpElse();
  void OpEndIf();
  void OpLoop();
  void OpEndLoop();
  void OpSwitch(const Src& src);
  void OpCase(const Src& src);
  void OpDefault();
  // The closing break of a switch case (see the class comment).
  void OpEndCase();
  void OpEndSwitch();
  // Leaves the innermost loop: breakc_nz on all ones (see the class comment).
  void OpBreak();
  void OpBreakC(bool test_nonzero, const Src& src);
  // Next iteration of the innermost loop: continuec_nz on all ones.
  void OpContinue();
  void OpContinueC(bool test_nonzero, const Src& src);
  // The plain ret (see the class comment).
  void OpRet();
  void OpRetC(bool test_nonzero, const Src& src);
  void OpDiscard(bool test_nonzero, const Src& src);

  // Memory and textures. Offsets u, v, w are signed immediate texel offsets
  // (-8 to 7).
  void OpLd(const Dest& dest, const Src& address, uint32_t address_mask, const Src& resource,
            int32_t offset_u = 0, int32_t offset_v = 0, int32_t offset_w = 0);
  void OpLdMS(const Dest& dest, const Src& address, uint32_t address_mask, const Src& resource,
              const Src& sample_index, int32_t offset_u = 0, int32_t offset_v = 0);
  void OpLdRaw(const Dest& dest, const Src& byte_offset, const Src& resource);
  void OpStoreRaw(const Dest& dest, const Src& byte_offset, const Src& value);
  void OpLdUAVTyped(const Dest& dest, const Src& address, uint32_t address_component_count,
                    const Src& uav);
  void OpStoreUAVTyped(const Dest& dest, const Src& address, uint32_t address_component_count,
                       const Src& value);
  void OpSampleL(const Dest& dest, const Src& address, uint32_t address_component_count,
                 const Src& resource, const Src& sampler, const Src& lod, int32_t offset_u = 0,
                 int32_t offset_v = 0, int32_t offset_w = 0);
  void OpSampleD(const Dest& dest, const Src& address, uint32_t address_component_count,
                 const Src& resource, const Src& sampler, const Src& x_derivatives,
                 const Src& y_derivatives, uint32_t derivative_component_count,
                 int32_t offset_u = 0, int32_t offset_v = 0, int32_t offset_w = 0);
  void OpLOD(const Dest& dest, const Src& address, uint32_t address_component_count,
             const Src& resource, const Src& sampler);
  void OpSample(const Dest& dest, const Src& address, uint32_t address_component_count,
                const Src& resource, const Src& sampler, int32_t offset_u = 0, int32_t offset_v = 0,
                int32_t offset_w = 0);
  void OpSampleB(const Dest& dest, const Src& address, uint32_t address_component_count,
                 const Src& resource, const Src& sampler, const Src& bias, int32_t offset_u = 0,
                 int32_t offset_v = 0, int32_t offset_w = 0);
  // Depth comparisons against `reference`: with derivatives (sample_c) and
  // at level 0 (sample_c_lz).
  void OpSampleC(const Dest& dest, const Src& address, uint32_t address_component_count,
                 const Src& resource, const Src& sampler, const Src& reference,
                 int32_t offset_u = 0, int32_t offset_v = 0, int32_t offset_w = 0);
  void OpSampleCLZ(const Dest& dest, const Src& address, uint32_t address_component_count,
                   const Src& resource, const Src& sampler, const Src& reference,
                   int32_t offset_u = 0, int32_t offset_v = 0, int32_t offset_w = 0);
  // The four texels of a bilinear footprint: component `component` (0-3) of
  // each (gather4), or their comparisons against `reference` (gather4_c).
  void OpGather4(const Dest& dest, const Src& address, uint32_t address_component_count,
                 const Src& resource, const Src& sampler, uint32_t component, int32_t offset_u = 0,
                 int32_t offset_v = 0);
  void OpGather4C(const Dest& dest, const Src& address, uint32_t address_component_count,
                  const Src& resource, const Src& sampler, const Src& reference,
                  int32_t offset_u = 0, int32_t offset_v = 0);
  // Width, height, depth or array size, and mip levels of a texture at the
  // level `mip_level`; `uint_result` returns integers instead of floats.
  void OpResInfo(const Dest& dest, const Src& mip_level, const Src& resource,
                 bool uint_result = true);
  // The sample count of a multisampled texture, as an integer.
  void OpSampleInfo(const Dest& dest, const Src& resource);
  // The element count of a buffer view.
  void OpBufInfo(const Dest& dest, const Src& resource);
  // Structured buffers: up to four consecutive words of element `index` at
  // `byte_offset` within it (the resource swizzle picks the words).
  void OpLdStructured(const Dest& dest, const Src& index, const Src& byte_offset,
                      const Src& resource);
  void OpStoreStructured(const Dest& dest, const Src& index, const Src& byte_offset,
                         const Src& value);
  // An atomic of the atomic_and family without a returned value.
  void EmitAtomicOp(Opcode opcode, const Dest& dest, const Src& address,
                    uint32_t address_component_count, const Src& value);
  void OpAtomicAnd(const Dest& dest, const Src& address, uint32_t address_component_count,
                   const Src& value) {
    EmitAtomicOp(Opcode::kAtomicAnd, dest, address, address_component_count, value);
  }
  void OpAtomicOr(const Dest& dest, const Src& address, uint32_t address_component_count,
                  const Src& value) {
    EmitAtomicOp(Opcode::kAtomicOr, dest, address, address_component_count, value);
  }

  // Geometry-shader streams.
  void OpEmitStream(const Dest& stream);
  void OpCutStream(const Dest& stream);

  // Compute-shader barriers: sync with kSync* flags.
  void OpSync(uint32_t flags);

  // Declarations (counted as instructions of none of the statistics).
  void OpDclGlobalFlags(uint32_t flags);
  void OpDclConstantBuffer(const Src& operand, uint32_t size_vectors,
                           ConstantBufferAccessPattern access_pattern =
                               ConstantBufferAccessPattern::kImmediateIndexed,
                           uint32_t space = 0);
  void OpDclSampler(const Src& operand, SamplerMode mode = SamplerMode::kDefault,
                    uint32_t space = 0);
  void OpDclResource(ResourceDimension dimension, uint32_t return_type_token,
                     const Src& operand, uint32_t space = 0);
  void OpDclResourceRaw(const Src& operand, uint32_t space = 0);
  void OpDclUnorderedAccessViewTyped(ResourceDimension dimension, uint32_t flags,
                                     uint32_t return_type_token, const Src& operand,
                                     uint32_t space = 0);
  void OpDclUnorderedAccessViewRaw(uint32_t flags, const Src& operand, uint32_t space = 0);
  void OpDclResourceStructured(const Src& operand, uint32_t stride, uint32_t space = 0);
  void OpDclUnorderedAccessViewStructured(uint32_t flags, const Src& operand, uint32_t stride,
                                          uint32_t space = 0);
  void OpDclInput(const Dest& operand);
  void OpDclInputSGV(const Dest& operand, Name name);
  void OpDclInputSIV(const Dest& operand, Name name);
  void OpDclInputPS(InterpolationMode interpolation, const Dest& operand);
  void OpDclInputPSSGV(const Dest& operand, Name name);
  void OpDclInputPSSIV(InterpolationMode interpolation, const Dest& operand, Name name);
  void OpDclOutput(const Dest& operand);
  void OpDclOutputSIV(const Dest& operand, Name name);
  // Returns the position of the count dword, for patching once the body is
  // known.
  uint32_t OpDclTemps(uint32_t count);
  void OpDclIndexableTemp(uint32_t index, uint32_t count, uint32_t component_count);
  void OpDclThreadGroup(uint32_t x, uint32_t y, uint32_t z);
  void OpDclStream(const Dest& operand);
  // Returns the position of the count dword.
  uint32_t OpDclMaxOutputVertexCount(uint32_t count);
  void OpDclInputPrimitive(Primitive primitive);
  void OpDclOutputTopology(PrimitiveTopology topology);
  void OpDclInputControlPointCount(uint32_t count);
  void OpDclTessellatorDomain(TessellatorDomain domain);
  // Hull shaders: the program is hs_decls with the declarations of the whole
  // shader, then at most one control-point phase, then fork phases, then
  // join phases; each phase has its own inputs, outputs and temporaries and
  // ends in ret.
  void OpHSDecls();
  void OpHSControlPointPhase();
  void OpHSForkPhase();
  void OpHSJoinPhase();
  void OpDclOutputControlPointCount(uint32_t count);
  void OpDclTessellatorPartitioning(TessellatorPartitioning partitioning);
  void OpDclTessellatorOutputPrimitive(TessellatorOutputPrimitive primitive);
  void OpDclHSMaxTessFactor(float factor);
  void OpDclHSForkPhaseInstanceCount(uint32_t count);
  // dcl_immediateConstantBuffer: the table that icb[] reads, four 32-bit
  // components per entry (the size must be a multiple of 4).
  void OpDclImmediateConstantBuffer(const uint32_t* data, uint32_t dword_count);

 private:
  // Grows the code vector once, geometrically, to take `length` more dwords.
  void Reserve(uint32_t length);
  static uint32_t OpcodeToken(Opcode opcode, uint32_t length, uint32_t controls = 0) {
    return static_cast<uint32_t>(opcode) | controls | (length << 24);
  }

  void EmitAluOp(Opcode opcode, uint32_t src_are_integer, const Dest& dest, const Src& src,
                 bool saturate = false);
  void EmitAluOp(Opcode opcode, uint32_t src_are_integer, const Dest& dest, const Src& src0,
                 const Src& src1, bool saturate = false);
  void EmitAluOp(Opcode opcode, uint32_t src_are_integer, const Dest& dest, const Src& src0,
                 const Src& src1, const Src& src2, bool saturate = false);
  void EmitAluOp(Opcode opcode, uint32_t src_are_integer, const Dest& dest, const Src& src0,
                 const Src& src1, const Src& src2, const Src& src3, bool saturate = false);
  void EmitAluOp(Opcode opcode, uint32_t src_are_integer, const Dest& dest0, const Dest& dest1,
                 const Src& src, bool saturate = false);
  void EmitAluOp(Opcode opcode, uint32_t src_are_integer, const Dest& dest0, const Dest& dest1,
                 const Src& src0, const Src& src1, bool saturate = false);
  void EmitFlowOp(Opcode opcode, const Src& src, bool test_nonzero = false);
  void EmitFlowOp(Opcode opcode);
  // A sampling op: dest, address, resource, sampler (a gather's selecting
  // `sampler_component`, else componentless when negative), then `extra`
  // (a scalar, when not null), with the offsets in a sample-controls token.
  void EmitSampleOp(Opcode opcode, const Dest& dest, const Src& address,
                    uint32_t address_component_count, const Src& resource, const Src& sampler,
                    int32_t sampler_component, const Src* extra, int32_t offset_u, int32_t offset_v,
                    int32_t offset_w);
  void EmitDclOp(Opcode opcode, uint32_t controls = 0);

  std::vector<uint32_t>& code_;
  Statistics& stat_;
};

}  // namespace qel::graphics::dxbc
