#include "d3d12_render_target_shaders.h"

#include "qel/graphics/dxbc.h"

namespace qel::tools::d3d12 {

namespace {

namespace dxbc = qel::graphics::dxbc;
using dxbc::Dest;
using dxbc::Src;

// Vertex v at x = (v & 1) * 4 - 1, y = 1 - ((v >> 1) & 1) * 4: vertices 0,
// 1 and 2 make a triangle covering the whole viewport.
std::vector<uint32_t> ClearVertexShader() {
  ShaderParts parts;
  parts.type = dxbc::ProgramType::kVertex;
  parts.inputs = {{"SV_VertexID", 0, dxbc::SignatureSystemValue::kVertexID,
                   dxbc::SignatureComponentType::kUInt32, 0, 0b0001, 0b0001}};
  parts.outputs = {{"SV_Position", 0, dxbc::SignatureSystemValue::kPosition,
                    dxbc::SignatureComponentType::kFloat32, 0, 0b1111, 0b0000}};
  dxbc::Assembler a(parts.code, parts.stat);
  a.OpDclGlobalFlags(dxbc::kGlobalFlagRefactoringAllowed);
  DeclareResources(a, parts);
  a.OpDclInputSGV(Dest::V1D(0, 0b0001), dxbc::Name::kVertexID);
  a.OpDclOutputSIV(Dest::O(0), dxbc::Name::kPosition);
  a.OpDclTemps(1);
  // r0.x = v & 1, r0.y = (v >> 1) & 1.
  a.OpAnd(Dest::R(0, 0b0001), Src::V1D(0, dxbc::kSwizzleXXXX), Src::LU(1));
  a.OpUBFE(Dest::R(0, 0b0010), Src::LU(1), Src::LU(1), Src::V1D(0, dxbc::kSwizzleXXXX));
  a.OpUToF(Dest::R(0, 0b0011), Src::R(0));
  a.OpMAd(Dest::O(0, 0b0011), Src::R(0), Src::LF(4.0f, -4.0f, 0.0f, 0.0f),
          Src::LF(-1.0f, 1.0f, 0.0f, 0.0f));
  a.OpMov(Dest::O(0, 0b1100), Src::LF(0.0f, 0.0f, 0.0f, 1.0f));
  a.OpRet();
  return BuildContainer(parts);
}

// Render target 0 gets the two words of PlClearConstants at b0 as they are.
std::vector<uint32_t> ClearPixelShader() {
  ShaderParts parts;
  parts.type = dxbc::ProgramType::kPixel;
  parts.outputs = {{"SV_Target", 0, dxbc::SignatureSystemValue::kUndefined,
                    dxbc::SignatureComponentType::kUInt32, 0, 0b0011, 0b1100}};
  parts.constant_buffers = {{"PlClearConstants", 0, 0, {{"pl_clear_value", 0, "uint2"}}}};
  dxbc::Assembler a(parts.code, parts.stat);
  a.OpDclGlobalFlags(dxbc::kGlobalFlagRefactoringAllowed);
  DeclareResources(a, parts);
  a.OpDclOutput(Dest::O(0, 0b0011));
  a.OpMov(Dest::O(0, 0b0011), Src::CB(0, 0, 0));
  a.OpRet();
  return BuildContainer(parts);
}

}  // namespace

std::vector<NamedShader> RenderTargetShaders() {
  return {
      {"render_target_clear_vs", ClearVertexShader()},
      {"render_target_clear_ps", ClearPixelShader()},
  };
}

}  // namespace qel::tools::d3d12
