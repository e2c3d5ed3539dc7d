// Groups of 16 x 8 pixels. Bindings as the gamma ramp root signature gives
// them: b0 the output size, u0 the destination image, t1 the front buffer
// and t0 the ramp: the 256-entry table as R10G10B10A2_UNORM elements (red
// in bits 0-9), or the PWL ramp as 128 segments of three R16G16_UINT
// {base, delta} elements, one per channel.

#include "d3d12_swap_shaders.h"

namespace qel::tools::d3d12 {
namespace {

using dxbc::Dest;
using dxbc::Src;

std::vector<uint32_t> GammaRampShader(bool pwl, bool luma) {
  ShaderParts parts;
  parts.type = dxbc::ProgramType::kCompute;
  parts.constant_buffers = {
      {"PlApplyGammaRampConstants", 0, 0, {{"pl_apply_gamma_size", 0, "uint2"}}}};
  parts.bindings = {
      {.name = "pl_apply_gamma_ramp",
       .binding_class = BindingClass::kShaderResource,
       .dimension = dxbc::ResourceDimension::kBuffer,
       .return_type = pwl ? dxbc::ResourceReturnType::kUInt : dxbc::ResourceReturnType::kFloat,
       .component_count = pwl ? 2u : 4u,
       .register_index = 0},
      {.name = "pl_apply_gamma_source",
       .binding_class = BindingClass::kShaderResource,
       .dimension = dxbc::ResourceDimension::kTexture2D,
       .register_index = 1},
      {.name = "pl_apply_gamma_dest",
       .binding_class = BindingClass::kUnorderedAccess,
       .dimension = dxbc::ResourceDimension::kTexture2D,
       .register_index = 0},
  };
  parts.thread_group = {16, 8, 1};
  dxbc::Assembler a(parts.code, parts.stat);
  a.OpDclGlobalFlags(dxbc::kGlobalFlagRefactoringAllowed);
  DeclareResources(a, parts);
  a.OpDclInput(Dest::VThreadID(0b0011));
  a.OpDclTemps(4);
  const Src ramp = Src::T(0, 0), source = Src::T(1, 1);
  const uint32_t kXYXY = dxbc::MakeSwizzle(0, 1, 0, 1);
  // Nothing outside the output.
  a.OpUGE(Dest::R(0, 0b0011), Src::VThreadID(kXYXY), Src::CB(0, 0, 0, kXYXY));
  a.OpOr(Dest::R(0, 0b0001), Src::R(0, dxbc::kSwizzleXXXX), Src::R(0, dxbc::kSwizzleYYYY));
  a.OpRetC(true, Src::R(0, dxbc::kSwizzleXXXX));
  // r0 = (x, y, level 0).
  a.OpMov(Dest::R(0, 0b0011), Src::VThreadID(kXYXY));
  a.OpMov(Dest::R(0, 0b1100), Src::LU(0));
  a.OpLd(Dest::R(1, 0b0111), Src::R(0), 0b1111, source);
  if (pwl) {
    // 10-bit codes s; for channel c, segment s >> 3 of the channel, and
    // base + (s & 7) * delta / 8, scaled so that 65472 is 1.
    a.OpMAd(Dest::R(1, 0b0111), Src::R(1), Src::LF(1023.0f), Src::LF(0.5f));
    a.OpFToU(Dest::R(1, 0b0111), Src::R(1));
    a.OpUShR(Dest::R(2, 0b0111), Src::R(1), Src::LU(3));
    a.OpIMAd(Dest::R(2, 0b0111), Src::R(2), Src::LU(3), Src::LU(0, 1, 2, 0));
    a.OpAnd(Dest::R(1, 0b0111), Src::R(1), Src::LU(7));
    a.OpUToF(Dest::R(1, 0b0111), Src::R(1));
    a.OpMul(Dest::R(1, 0b0111), Src::R(1), Src::LF(0.125f));
    for (uint32_t c = 0; c < 3; ++c) {
      a.OpLd(Dest::R(3, 0b0011), Src::R(2).Select(c), 0b0001, ramp);
      a.OpUToF(Dest::R(3, 0b0011), Src::R(3));
      a.OpMAd(Dest::R(3, 0b0001), Src::R(1).Select(c), Src::R(3, dxbc::kSwizzleYYYY),
              Src::R(3, dxbc::kSwizzleXXXX));
      a.OpMul(Dest::R(1, 1u << c), Src::R(3, dxbc::kSwizzleXXXX), Src::LF(1.52737048e-05f),
              true);
    }
  } else {
    // 8-bit codes; red takes the table's blue, green its green, blue its red.
    a.OpMAd(Dest::R(1, 0b0111), Src::R(1), Src::LF(255.0f), Src::LF(0.5f));
    a.OpFToU(Dest::R(1, 0b0111), Src::R(1));
    a.OpLd(Dest::R(2, 0b0001), Src::R(1, dxbc::kSwizzleXXXX), 0b0001,
           ramp.Swizzle(dxbc::kSwizzleZZZZ));
    a.OpLd(Dest::R(2, 0b0010), Src::R(1, dxbc::kSwizzleYYYY), 0b0001,
           ramp.Swizzle(dxbc::kSwizzleYYYY));
    a.OpLd(Dest::R(2, 0b0100), Src::R(1, dxbc::kSwizzleZZZZ), 0b0001,
           ramp.Swizzle(dxbc::kSwizzleXXXX));
    a.OpMov(Dest::R(1, 0b0111), Src::R(2));
  }
  if (luma) {
    a.OpDP4(Dest::R(1, 0b1000), Src::R(1, dxbc::MakeSwizzle(0, 1, 2, 2)),
            Src::LF(0.299f, 0.587f, 0.114f, 0.0f));
  } else {
    a.OpMov(Dest::R(1, 0b1000), Src::LF(1.0f));
  }
  a.OpStoreUAVTyped(Dest::U(0, 0), Src::R(0), 2, Src::R(1));
  a.OpRet();
  return BuildContainer(parts);
}

}  // namespace

std::vector<NamedShader> SwapShaders() {
  return {
      {"apply_gamma_table_cs", GammaRampShader(false, false)},
      {"apply_gamma_table_fxaa_luma_cs", GammaRampShader(false, true)},
      {"apply_gamma_pwl_cs", GammaRampShader(true, false)},
      {"apply_gamma_pwl_fxaa_luma_cs", GammaRampShader(true, true)},
  };
}

}  // namespace qel::tools::d3d12
