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

// The 32-bit float host depth of a rectangle of a depth render target with
// 1, 2 or 4 samples, stored into the EDRAM buffer (a uint4 view) where its
// samples lie in a render target of base tile 0, for ownership transfers to
// compare with. 8 x 8 groups; each thread stores 8 consecutive samples of
// one row. Constants: the rectangle (x / 8, y / 8 and width / 8 - 1 in 10
// bits each) and the target (pitch in tiles in bits 0-9, the draw
// resolution scale in 10-12 and 13-15, native 2x in 16).
std::vector<uint32_t> HostDepthStoreShader(uint32_t samples) {
  ShaderParts parts;
  parts.type = dxbc::ProgramType::kCompute;
  parts.constant_buffers = {{"PlHostDepthStoreConstants",
                             0,
                             0,
                             {{"pl_host_depth_store_rectangle", 0, "uint"},
                              {"pl_host_depth_store_render_target", 4, "uint"}}}};
  parts.bindings = {
      {.name = "pl_host_depth_store_source",
       .binding_class = BindingClass::kShaderResource,
       .dimension = samples > 1 ? dxbc::ResourceDimension::kTexture2DMS
                                : dxbc::ResourceDimension::kTexture2D,
       .return_type = dxbc::ResourceReturnType::kFloat,
       .component_count = 1,
       .register_index = 0},
      {.name = "pl_host_depth_store_dest",
       .binding_class = BindingClass::kUnorderedAccess,
       .dimension = dxbc::ResourceDimension::kBuffer,
       .return_type = dxbc::ResourceReturnType::kUInt,
       .component_count = 4,
       .register_index = 0},
  };
  parts.thread_group = {8, 8, 1};
  dxbc::Assembler a(parts.code, parts.stat);
  a.OpDclGlobalFlags(dxbc::kGlobalFlagRefactoringAllowed);
  DeclareResources(a, parts);
  a.OpDclInput(Dest::VThreadID(0b0011));
  a.OpDclTemps(7);
  const Src rectangle = Src::CB(0, 0, 0, dxbc::kSwizzleXXXX);
  const Src target = Src::CB(0, 0, 0, dxbc::kSwizzleYYYY);
  const Src id_x = Src::VThreadID(dxbc::kSwizzleXXXX);
  const Src id_y = Src::VThreadID(dxbc::kSwizzleYYYY);
  // r0.xy = scale, r0.z = the rectangle's width in 8-sample groups.
  a.OpUBFE(Dest::R(0, 0b0001), Src::LU(3), Src::LU(10), target);
  a.OpUBFE(Dest::R(0, 0b0010), Src::LU(3), Src::LU(13), target);
  a.OpUBFE(Dest::R(0, 0b0100), Src::LU(10), Src::LU(20), rectangle);
  a.OpIAdd(Dest::R(0, 0b0100), Src::R(0, dxbc::kSwizzleZZZZ), Src::LU(1));
  a.OpIMAd(Dest::R(0, 0b0100), Src::R(0, dxbc::kSwizzleZZZZ), Src::R(0, dxbc::kSwizzleXXXX),
           Src::LU(0));
  // A 4x thread covers 4 pixels, half a group.
  if (samples == 4) {
    a.OpUShR(Dest::R(0, 0b1000), id_x, Src::LU(1));
    a.OpUGE(Dest::R(0, 0b1000), Src::R(0, dxbc::kSwizzleWWWW), Src::R(0, dxbc::kSwizzleZZZZ));
  } else {
    a.OpUGE(Dest::R(0, 0b1000), id_x, Src::R(0, dxbc::kSwizzleZZZZ));
  }
  a.OpRetC(true, Src::R(0, dxbc::kSwizzleWWWW));
  // r1.xy = the rectangle's origin in host pixels.
  a.OpAnd(Dest::R(1, 0b0001), rectangle, Src::LU(0x3FF));
  a.OpUBFE(Dest::R(1, 0b0010), Src::LU(10), Src::LU(10), rectangle);
  a.OpIShL(Dest::R(1, 0b0011), Src::R(1), Src::LU(3));
  a.OpIMAd(Dest::R(1, 0b0011), Src::R(1), Src::R(0), Src::LU(0));
  // r2 = the first pixel (zw 0: level 0), r3.xy = its sample grid position,
  // r3.z = the sample row r of 2x and 4x.
  a.OpMov(Dest::R(2, 0b1100), Src::LU(0));
  if (samples == 1) {
    a.OpIShL(Dest::R(2, 0b0001), id_x, Src::LU(3));
    a.OpMov(Dest::R(2, 0b0010), id_y);
  } else {
    a.OpIShL(Dest::R(2, 0b0001), id_x, Src::LU(samples == 4 ? 2 : 3));
    a.OpUShR(Dest::R(2, 0b0010), id_y, Src::LU(1));
    a.OpAnd(Dest::R(3, 0b0100), id_y, Src::LU(1));
  }
  a.OpIAdd(Dest::R(2, 0b0011), Src::R(2), Src::R(1));
  const Src source = Src::T(0, 0, dxbc::kSwizzleXXXX);
  // r4 and r5: the 8 depths.
  auto depth_dest = [](uint32_t i) { return Dest::R(4 + i / 4, 1u << (i % 4)); };
  if (samples == 1) {
    for (uint32_t i = 0; i < 8; ++i) {
      a.OpLd(depth_dest(i), Src::R(2), 0b1111, source, int32_t(i));
    }
    a.OpMov(Dest::R(3, 0b0011), Src::R(2));
  } else if (samples == 2) {
    // Guest samples 0 and 1 are native 2x samples 1 and 0, or samples 0
    // and 3 of four.
    a.OpAnd(Dest::R(6, 0b0001), target, Src::LU(1u << 16));
    a.OpMovC(Dest::R(6, 0b0010), Src::R(3, dxbc::kSwizzleZZZZ), Src::LU(0), Src::LU(1));
    a.OpMovC(Dest::R(6, 0b0100), Src::R(3, dxbc::kSwizzleZZZZ), Src::LU(3), Src::LU(0));
    a.OpMovC(Dest::R(6, 0b0001), Src::R(6, dxbc::kSwizzleXXXX), Src::R(6, dxbc::kSwizzleYYYY),
             Src::R(6, dxbc::kSwizzleZZZZ));
    for (uint32_t i = 0; i < 8; ++i) {
      a.OpLdMS(depth_dest(i), Src::R(2), 0b1111, source, Src::R(6, dxbc::kSwizzleXXXX),
               int32_t(i));
    }
    a.OpMov(Dest::R(3, 0b0001), Src::R(2, dxbc::kSwizzleXXXX));
    a.OpIMAd(Dest::R(3, 0b0010), Src::R(2, dxbc::kSwizzleYYYY), Src::LU(2),
             Src::R(3, dxbc::kSwizzleZZZZ));
  } else {
    // Samples 2r and 2r + 1 of each of 4 pixels.
    a.OpIShL(Dest::R(6, 0b0001), Src::R(3, dxbc::kSwizzleZZZZ), Src::LU(1));
    a.OpIAdd(Dest::R(6, 0b0010), Src::R(6, dxbc::kSwizzleXXXX), Src::LU(1));
    for (uint32_t j = 0; j < 4; ++j) {
      a.OpLdMS(depth_dest(2 * j), Src::R(2), 0b1111, source, Src::R(6, dxbc::kSwizzleXXXX),
               int32_t(j));
      a.OpLdMS(depth_dest(2 * j + 1), Src::R(2), 0b1111, source,
               Src::R(6, dxbc::kSwizzleYYYY), int32_t(j));
    }
    a.OpIShL(Dest::R(3, 0b0001), Src::R(2, dxbc::kSwizzleXXXX), Src::LU(1));
    a.OpIMAd(Dest::R(3, 0b0010), Src::R(2, dxbc::kSwizzleYYYY), Src::LU(2),
             Src::R(3, dxbc::kSwizzleZZZZ));
  }
  // r1.xy = tile width and height in samples, r1.zw = the tile column and
  // row with r2.xy the sample within the tile.
  a.OpIMAd(Dest::R(1, 0b0011), Src::R(0), Src::LU(80, 16, 0, 0), Src::LU(0));
  a.OpUDiv(Dest::R(1, 0b1100), Dest::R(2, 0b0011), Src::R(3, dxbc::MakeSwizzle(0, 1, 0, 1)),
           Src::R(1, dxbc::MakeSwizzle(0, 1, 0, 1)));
  // Tile = row * pitch + column.
  a.OpAnd(Dest::R(6, 0b0001), target, Src::LU(0x3FF));
  a.OpIMAd(Dest::R(1, 0b0100), Src::R(1, dxbc::kSwizzleWWWW), Src::R(6, dxbc::kSwizzleXXXX),
           Src::R(1, dxbc::kSwizzleZZZZ));
  // Address = tile * 1280 * sx * sy + row in tile * tile width + column.
  a.OpIMAd(Dest::R(0, 0b0001), Src::R(0, dxbc::kSwizzleXXXX), Src::R(0, dxbc::kSwizzleYYYY),
           Src::LU(0));
  a.OpIMAd(Dest::R(0, 0b0001), Src::R(0, dxbc::kSwizzleXXXX), Src::LU(1280), Src::LU(0));
  a.OpIMAd(Dest::R(0, 0b0001), Src::R(1, dxbc::kSwizzleZZZZ), Src::R(0, dxbc::kSwizzleXXXX),
           Src::R(2, dxbc::kSwizzleXXXX));
  a.OpIMAd(Dest::R(0, 0b0001), Src::R(2, dxbc::kSwizzleYYYY), Src::R(1, dxbc::kSwizzleXXXX),
           Src::R(0, dxbc::kSwizzleXXXX));
  // In uint4 elements: the 8 samples start on an 8-sample boundary.
  a.OpUShR(Dest::R(0, 0b0001), Src::R(0, dxbc::kSwizzleXXXX), Src::LU(2));
  a.OpIAdd(Dest::R(0, 0b0010), Src::R(0, dxbc::kSwizzleXXXX), Src::LU(1));
  a.OpStoreUAVTyped(Dest::U(0, 0), Src::R(0, dxbc::kSwizzleXXXX), 1, Src::R(4));
  a.OpStoreUAVTyped(Dest::U(0, 0), Src::R(0, dxbc::kSwizzleYYYY), 1, Src::R(5));
  a.OpRet();
  return BuildContainer(parts);
}

// Ownership transfer draws: POSITION (clip-space x, y) to SV_Position
// (x, y, 0, 1).
std::vector<uint32_t> TransferVertexShader() {
  ShaderParts parts;
  parts.type = dxbc::ProgramType::kVertex;
  parts.inputs = {{"POSITION", 0, dxbc::SignatureSystemValue::kUndefined,
                   dxbc::SignatureComponentType::kFloat32, 0, 0b0011, 0b0011}};
  parts.outputs = {{"SV_Position", 0, dxbc::SignatureSystemValue::kPosition,
                    dxbc::SignatureComponentType::kFloat32, 0, 0b1111, 0b0000}};
  dxbc::Assembler a(parts.code, parts.stat);
  a.OpDclGlobalFlags(dxbc::kGlobalFlagRefactoringAllowed);
  DeclareResources(a, parts);
  a.OpDclInput(Dest::V1D(0, 0b0011));
  a.OpDclOutputSIV(Dest::O(0), dxbc::Name::kPosition);
  a.OpMov(Dest::O(0, 0b0011), Src::V1D(0));
  a.OpMov(Dest::O(0, 0b1100), Src::LF(0.0f, 0.0f, 0.0f, 1.0f));
  a.OpRet();
  return BuildContainer(parts);
}

}  // namespace

std::vector<NamedShader> RenderTargetShaders() {
  return {
      {"render_target_clear_vs", ClearVertexShader()},
      {"render_target_clear_ps", ClearPixelShader()},
      {"host_depth_store_1xmsaa_cs", HostDepthStoreShader(1)},
      {"host_depth_store_2xmsaa_cs", HostDepthStoreShader(2)},
      {"host_depth_store_4xmsaa_cs", HostDepthStoreShader(4)},
      {"render_target_transfer_vs", TransferVertexShader()},
  };
}

}  // namespace qel::tools::d3d12
