// The pipeline cache's built-in shaders, assembled into shader-model 5.1
// containers. The tessellation shaders bind only the translator's system
// constant buffer (b0, space 0), declared in their resource definitions
// with the members they read at the translator's offsets.

#include "d3d12_pipeline_shaders.h"

#include <cstddef>

#include "graphics/dxbc/shader_translator.h"

namespace qel::tools::d3d12 {
namespace {

using dxbc::Dest;
using dxbc::Src;
using SV = dxbc::SignatureSystemValue;
using CT = dxbc::SignatureComponentType;
using SystemConstants = graphics::DxbcShaderTranslator::SystemConstants;

// The members of the system constant buffer that these shaders read.
constexpr ConstantVariable kTessellationFactorRange = {
    "pl_tessellation_factor_range", offsetof(SystemConstants, tessellation_factor_range),
    "float2"};
constexpr ConstantVariable kVertexIndexEndian = {
    "pl_vertex_index_endian", offsetof(SystemConstants, vertex_index_endian), "uint"};
constexpr ConstantVariable kVertexIndexOffset = {
    "pl_vertex_index_offset", offsetof(SystemConstants, vertex_index_offset), "uint"};
constexpr ConstantVariable kVertexIndexMinMax = {
    "pl_vertex_index_min_max", offsetof(SystemConstants, vertex_index_min_max), "uint2"};

// The system constant buffer at b0 in space 0, as translated shaders bind it.
ConstantBuffer SystemConstantBuffer(std::vector<ConstantVariable> members) {
  return {"pl_system_cbuffer", 0, 0, std::move(members)};
}

// cb0[0][register].component of a member.
Src Constant(const ConstantVariable& member, std::uint32_t component = 0) {
  return Src::CB(0, 0, member.offset / 16).Select((member.offset % 16) / 4 + component);
}

// r<temp>.x = the 32-bit value in r<temp>.x with its bytes swapped by the
// index endianness: bytes within each half for 1 and 2, then the halves for
// 2 and 3. Uses r<temp>.yzw.
void SwapByIndexEndian(dxbc::Assembler& a, std::uint32_t temp) {
  const Src value = Src::R(temp, dxbc::kSwizzleXXXX);
  const Dest value_dest = Dest::R(temp, 0b0001);
  // y, z, w = endian 1, 2, 3; then y = swap the bytes in the halves, z =
  // swap the halves, and w is scratch.
  a.OpIEq(Dest::R(temp, 0b1110), Constant(kVertexIndexEndian), Src::LU(0, 1, 2, 3));
  a.OpOr(Dest::R(temp, 0b0010), Src::R(temp, dxbc::kSwizzleYYYY),
         Src::R(temp, dxbc::kSwizzleZZZZ));
  a.OpOr(Dest::R(temp, 0b0100), Src::R(temp, dxbc::kSwizzleZZZZ),
         Src::R(temp, dxbc::kSwizzleWWWW));
  a.OpIf(true, Src::R(temp, dxbc::kSwizzleYYYY));
  {
    a.OpIShL(Dest::R(temp, 0b1000), value, Src::LU(8));
    a.OpAnd(Dest::R(temp, 0b1000), Src::R(temp, dxbc::kSwizzleWWWW), Src::LU(0xFF00FF00u));
    a.OpUShR(value_dest, value, Src::LU(8));
    a.OpAnd(value_dest, value, Src::LU(0x00FF00FFu));
    a.OpOr(value_dest, value, Src::R(temp, dxbc::kSwizzleWWWW));
  }
  a.OpEndIf();
  a.OpIf(true, Src::R(temp, dxbc::kSwizzleZZZZ));
  {
    a.OpUShR(Dest::R(temp, 0b1000), value, Src::LU(16));
    a.OpBFI(value_dest, Src::LU(16), Src::LU(16), value, Src::R(temp, dxbc::kSwizzleWWWW));
  }
  a.OpEndIf();
}

// dest.x = float(((r<temp>.x + index offset) & 0xFFFFFF) clamped to the
// index range).
void IndexToFloat(dxbc::Assembler& a, const Dest& dest, std::uint32_t temp) {
  const Src value = Src::R(temp, dxbc::kSwizzleXXXX);
  const Dest value_dest = Dest::R(temp, 0b0001);
  a.OpIAdd(value_dest, value, Constant(kVertexIndexOffset));
  a.OpAnd(value_dest, value, Src::LU(0xFFFFFF));
  a.OpUMax(value_dest, value, Constant(kVertexIndexMinMax, 0));
  a.OpUMin(value_dest, value, Constant(kVertexIndexMinMax, 1));
  a.OpUToF(dest, value);
}

std::vector<std::uint32_t> TessellationVertexShader(bool adaptive) {
  ShaderParts parts;
  parts.type = dxbc::ProgramType::kVertex;
  parts.inputs = {{"SV_VertexID", 0, SV::kVertexID, CT::kUInt32, 0, 0b0001, 0b0001}};
  parts.outputs = {
      {adaptive ? "PLTESSFACTOR" : "PLVERTEXID", 0, SV::kUndefined, CT::kFloat32, 0, 0b0001,
       0b1110}};
  if (adaptive) {
    parts.constant_buffers = {SystemConstantBuffer({kTessellationFactorRange, kVertexIndexEndian})};
  } else {
    parts.constant_buffers = {
        SystemConstantBuffer({kVertexIndexEndian, kVertexIndexOffset, kVertexIndexMinMax})};
  }
  dxbc::Assembler a(parts.code, parts.stat);
  a.OpDclGlobalFlags(dxbc::kGlobalFlagRefactoringAllowed);
  DeclareResources(a, parts);
  a.OpDclInputSGV(Dest::V1D(0, 0b0001), dxbc::Name::kVertexID);
  a.OpDclOutput(Dest::O(0, 0b0001));
  a.OpDclTemps(1);
  a.OpMov(Dest::R(0, 0b0001), Src::V1D(0, dxbc::kSwizzleXXXX));
  SwapByIndexEndian(a, 0);
  if (adaptive) {
    // In adaptive mode the index buffer carries the edge factors as floats,
    // one less than the factor. max before min: NaN becomes the minimum.
    a.OpAdd(Dest::R(0, 0b0001), Src::R(0, dxbc::kSwizzleXXXX), Src::LF(1.0f));
    a.OpMax(Dest::R(0, 0b0001), Src::R(0, dxbc::kSwizzleXXXX),
            Constant(kTessellationFactorRange, 0));
    a.OpMin(Dest::O(0, 0b0001), Src::R(0, dxbc::kSwizzleXXXX),
            Constant(kTessellationFactorRange, 1));
  } else {
    IndexToFloat(a, Dest::O(0, 0b0001), 0);
  }
  a.OpRet();
  return BuildContainer(parts);
}

enum class Domain { kTriangle, kQuad };
enum class Factors { kAdaptive, kDiscrete, kContinuous };

// The patch constant outputs of a domain: edges in o0 up, then inside.
std::vector<dxbc::SignatureElement> PatchConstants(Domain domain) {
  std::vector<dxbc::SignatureElement> elements;
  const std::uint32_t edges = domain == Domain::kTriangle ? 3 : 4;
  const std::uint32_t insides = domain == Domain::kTriangle ? 1 : 2;
  const SV edge = domain == Domain::kTriangle ? SV::kFinalTriEdgeTessFactor
                                              : SV::kFinalQuadEdgeTessFactor;
  const SV inside = domain == Domain::kTriangle ? SV::kFinalTriInsideTessFactor
                                                : SV::kFinalQuadInsideTessFactor;
  for (std::uint32_t i = 0; i < edges; ++i) {
    elements.push_back({"SV_TessFactor", i, edge, CT::kFloat32, i, 0b0001, 0b1110});
  }
  for (std::uint32_t i = 0; i < insides; ++i) {
    elements.push_back(
        {"SV_InsideTessFactor", i, inside, CT::kFloat32, edges + i, 0b0001, 0b1110});
  }
  return elements;
}

// control_points: of the input patch (the output has as many, except that
// adaptive patches give one).
std::vector<std::uint32_t> HullShader(Domain domain, Factors factors,
                                      std::uint32_t control_points) {
  const bool adaptive = factors == Factors::kAdaptive;
  const std::uint32_t output_control_points = adaptive ? 1 : control_points;
  ShaderParts parts;
  parts.type = dxbc::ProgramType::kHull;
  parts.inputs = {{adaptive ? "PLTESSFACTOR" : "PLVERTEXID", 0, SV::kUndefined, CT::kFloat32, 0,
                   0b0001, 0b0001}};
  parts.outputs = {{"PLVERTEXID", 0, SV::kUndefined, CT::kFloat32, 0, 0b0001, 0b1110}};
  parts.patch_constants = PatchConstants(domain);
  if (adaptive) {
    parts.constant_buffers = {SystemConstantBuffer({kVertexIndexOffset, kVertexIndexMinMax})};
  } else {
    parts.constant_buffers = {SystemConstantBuffer({kTessellationFactorRange})};
  }
  dxbc::Assembler a(parts.code, parts.stat);
  a.OpHSDecls();
  a.OpDclInputControlPointCount(control_points);
  a.OpDclOutputControlPointCount(output_control_points);
  a.OpDclTessellatorDomain(domain == Domain::kTriangle ? dxbc::TessellatorDomain::kTriangle
                                                       : dxbc::TessellatorDomain::kQuad);
  a.OpDclTessellatorPartitioning(factors == Factors::kDiscrete
                                     ? dxbc::TessellatorPartitioning::kInteger
                                     : dxbc::TessellatorPartitioning::kFractionalEven);
  a.OpDclTessellatorOutputPrimitive(dxbc::TessellatorOutputPrimitive::kTriangleCW);
  a.OpDclHSMaxTessFactor(64.0f);
  a.OpDclGlobalFlags(dxbc::kGlobalFlagRefactoringAllowed);
  DeclareResources(a, parts);

  // The control points.
  a.OpHSControlPointPhase();
  if (adaptive) {
    // The patch's one control point is its index in the patch-indexed
    // domain shader.
    a.OpDclInput(Dest::VPrim());
    a.OpDclOutput(Dest::O(0, 0b0001));
    a.OpDclTemps(1);
    a.OpMov(Dest::R(0, 0b0001), Src::VPrim());
    IndexToFloat(a, Dest::O(0, 0b0001), 0);
  } else {
    a.OpDclInput(Dest::V2D(control_points, 0, 0b0001));
    a.OpDclOutput(Dest::O(0, 0b0001));
    if (control_points > 1) {
      a.OpDclInput(Dest::VOutputControlPointID());
      a.OpDclTemps(1);
      a.OpMov(Dest::R(0, 0b0001), Src::VOutputControlPointID());
      a.OpMov(Dest::O(0, 0b0001), Src::V2D(dxbc::Index::Relative(0, 0), 0, dxbc::kSwizzleXXXX));
    } else {
      a.OpMov(Dest::O(0, 0b0001), Src::V2D(0, 0, dxbc::kSwizzleXXXX));
    }
  }
  a.OpRet();

  // The factors, all in one fork phase.
  a.OpHSForkPhase();
  a.OpDclHSForkPhaseInstanceCount(1);
  const std::uint32_t edges = domain == Domain::kTriangle ? 3 : 4;
  const std::uint32_t insides = domain == Domain::kTriangle ? 1 : 2;
  if (adaptive) {
    a.OpDclInput(Dest::VICP(control_points, 0, 0b0001));
  }
  const dxbc::Name edge_names[] = {
      dxbc::Name::kFinalTriUEq0EdgeTessFactor, dxbc::Name::kFinalTriVEq0EdgeTessFactor,
      dxbc::Name::kFinalTriWEq0EdgeTessFactor, dxbc::Name::kFinalQuadUEq0EdgeTessFactor,
      dxbc::Name::kFinalQuadVEq0EdgeTessFactor, dxbc::Name::kFinalQuadUEq1EdgeTessFactor,
      dxbc::Name::kFinalQuadVEq1EdgeTessFactor};
  const dxbc::Name* edge_name = domain == Domain::kTriangle ? edge_names : edge_names + 3;
  for (std::uint32_t i = 0; i < edges; ++i) {
    a.OpDclOutputSIV(Dest::O(i, 0b0001), edge_name[i]);
  }
  if (domain == Domain::kTriangle) {
    a.OpDclOutputSIV(Dest::O(3, 0b0001), dxbc::Name::kFinalTriInsideTessFactor);
  } else {
    a.OpDclOutputSIV(Dest::O(4, 0b0001), dxbc::Name::kFinalQuadUInsideTessFactor);
    a.OpDclOutputSIV(Dest::O(5, 0b0001), dxbc::Name::kFinalQuadVInsideTessFactor);
  }
  if (adaptive) {
    auto factor = [](std::uint32_t point) {
      return Src::VICP(point, 0, dxbc::kSwizzleXXXX);
    };
    a.OpDclTemps(1);
    if (domain == Domain::kTriangle) {
      // Edge i lies opposite corner i, whose factor the index buffer gives
      // with control point i + 1.
      for (std::uint32_t i = 0; i < 3; ++i) {
        a.OpMov(Dest::O(i, 0b0001), factor((i + 1) % 3));
      }
      a.OpMin(Dest::R(0, 0b0001), factor(0), factor(1));
      a.OpMin(Dest::O(3, 0b0001), Src::R(0, dxbc::kSwizzleXXXX), factor(2));
    } else {
      for (std::uint32_t i = 0; i < 4; ++i) {
        a.OpMov(Dest::O(i, 0b0001), factor((i + 3) % 4));
      }
      a.OpMin(Dest::O(4, 0b0001), factor(0), factor(2));
      a.OpMin(Dest::O(5, 0b0001), factor(1), factor(3));
    }
  } else {
    for (std::uint32_t i = 0; i < edges + insides; ++i) {
      a.OpMov(Dest::O(i, 0b0001), Constant(kTessellationFactorRange, 1));
    }
  }
  a.OpRet();
  return BuildContainer(parts);
}

// The host depth reduced to the guest's 20e4 depth and back, kept halved in
// the host buffer: max(z, 0) then min(z, 0.5), so NaN becomes 0, encoded
// rounding to nearest even (written as SV_Depth) or truncating (written as
// SV_DepthLessEqual: truncation never raises the depth).
std::vector<std::uint32_t> Float24DepthPixelShader(bool round_to_nearest_even) {
  ShaderParts parts;
  parts.type = dxbc::ProgramType::kPixel;
  parts.inputs = {{"SV_Position", 0, SV::kPosition, CT::kFloat32, 0, 0b1111, 0b0100}};
  parts.outputs = {{round_to_nearest_even ? "SV_Depth" : "SV_DepthLessEqual", 0,
                    SV::kUndefined, CT::kFloat32, dxbc::kSignatureNoRegister, 0b0001, 0b1110}};
  dxbc::Assembler a(parts.code, parts.stat);
  a.OpDclGlobalFlags(dxbc::kGlobalFlagRefactoringAllowed);
  a.OpDclInputPSSIV(dxbc::InterpolationMode::kLinearNoPerspective, Dest::V1D(0, 0b0100),
                    dxbc::Name::kPosition);
  const Dest depth = round_to_nearest_even ? Dest::ODepth() : Dest::ODepthLE();
  a.OpDclOutput(depth);
  a.OpDclTemps(1);
  a.OpMax(Dest::R(0, 0b0001), Src::V1D(0, dxbc::kSwizzleZZZZ), Src::LF(0.0f));
  a.OpMin(Dest::R(0, 0b0001), Src::R(0, dxbc::kSwizzleXXXX), Src::LF(0.5f));
  graphics::DxbcShaderTranslator::PreClampedDepthTo20e4(a, 0, 1, 0, 0, 0, 2,
                                                         round_to_nearest_even, true);
  graphics::DxbcShaderTranslator::Depth20e4To32(a, depth, 0, 1, 0, 0, 2, 0, 3, true);
  a.OpRet();
  return BuildContainer(parts);
}

}  // namespace

std::vector<NamedShader> PipelineShaders() {
  return {
      {"tessellation_adaptive_vs", TessellationVertexShader(true)},
      {"tessellation_indexed_vs", TessellationVertexShader(false)},
      {"tessellation_adaptive_triangle_hs", HullShader(Domain::kTriangle, Factors::kAdaptive, 3)},
      {"tessellation_adaptive_quad_hs", HullShader(Domain::kQuad, Factors::kAdaptive, 4)},
      {"tessellation_discrete_triangle_3cp_hs",
       HullShader(Domain::kTriangle, Factors::kDiscrete, 3)},
      {"tessellation_discrete_triangle_1cp_hs",
       HullShader(Domain::kTriangle, Factors::kDiscrete, 1)},
      {"tessellation_discrete_quad_4cp_hs", HullShader(Domain::kQuad, Factors::kDiscrete, 4)},
      {"tessellation_discrete_quad_1cp_hs", HullShader(Domain::kQuad, Factors::kDiscrete, 1)},
      {"tessellation_continuous_triangle_3cp_hs",
       HullShader(Domain::kTriangle, Factors::kContinuous, 3)},
      {"tessellation_continuous_triangle_1cp_hs",
       HullShader(Domain::kTriangle, Factors::kContinuous, 1)},
      {"tessellation_continuous_quad_4cp_hs",
       HullShader(Domain::kQuad, Factors::kContinuous, 4)},
      {"tessellation_continuous_quad_1cp_hs",
       HullShader(Domain::kQuad, Factors::kContinuous, 1)},
      {"float24_truncating_ps", Float24DepthPixelShader(false)},
      {"float24_rounding_ps", Float24DepthPixelShader(true)},
  };
}

}  // namespace qel::tools::d3d12
