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

// FXAA over the gamma pass's output, whose alpha holds the luma: bindings
// as the FXAA root signature gives them (b0 the size and its reciprocal,
// u0 the guest output, t0 the input with the static sampler s0).
std::vector<uint32_t> FxaaShader(bool extreme) {
  const float edge_threshold = extreme ? 0.063f : 0.166f;
  const float edge_threshold_min = extreme ? 0.0312f : 0.0833f;
  const float span = extreme ? 12.0f : 8.0f;
  ShaderParts parts;
  parts.type = dxbc::ProgramType::kCompute;
  parts.constant_buffers = {{"PlFxaaConstants",
                             0,
                             0,
                             {{"pl_fxaa_size", 0, "uint2"}, {"pl_fxaa_size_inv", 8, "float2"}}}};
  parts.bindings = {
      {.name = "pl_fxaa_sampler", .binding_class = BindingClass::kSampler},
      {.name = "pl_fxaa_source",
       .binding_class = BindingClass::kShaderResource,
       .dimension = dxbc::ResourceDimension::kTexture2D},
      {.name = "pl_fxaa_dest",
       .binding_class = BindingClass::kUnorderedAccess,
       .dimension = dxbc::ResourceDimension::kTexture2D},
  };
  parts.thread_group = {16, 8, 1};
  dxbc::Assembler a(parts.code, parts.stat);
  a.OpDclGlobalFlags(dxbc::kGlobalFlagRefactoringAllowed);
  DeclareResources(a, parts);
  a.OpDclInput(Dest::VThreadID(0b0011));
  a.OpDclTemps(11);
  const Src texture = Src::T(0, 0), sampler = Src::S(0, 0);
  const uint32_t kXYXY = dxbc::MakeSwizzle(0, 1, 0, 1), kZWZW = dxbc::MakeSwizzle(2, 3, 2, 3);
  auto r = [](uint32_t reg, uint32_t swizzle = dxbc::kSwizzleXYZW) { return Src::R(reg, swizzle); };
  auto sample = [&](const Dest& dest, const Src& address, uint32_t component_swizzle) {
    a.OpSampleL(dest, address, 2, texture.Swizzle(component_swizzle), sampler, Src::LF(0.0f));
  };
  a.OpUGE(Dest::R(0, 0b0011), Src::VThreadID(kXYXY), Src::CB(0, 0, 0, kXYXY));
  a.OpOr(Dest::R(0, 0b0001), r(0, dxbc::kSwizzleXXXX), r(0, dxbc::kSwizzleYYYY));
  a.OpRetC(true, r(0, dxbc::kSwizzleXXXX));
  // r0.xy = uv of the pixel's centre; r1 = M.
  a.OpUToF(Dest::R(0, 0b0011), Src::VThreadID(kXYXY));
  a.OpAdd(Dest::R(0, 0b0011), r(0), Src::LF(0.5f));
  a.OpMul(Dest::R(0, 0b0011), r(0), Src::CB(0, 0, 0, kZWZW));
  sample(Dest::R(1), r(0), dxbc::kSwizzleXYZW);
  // r3 = luma of NW, NE, SW, SE.
  a.OpMAd(Dest::R(2), Src::CB(0, 0, 0, kZWZW), Src::LF(-1.0f, -1.0f, 1.0f, -1.0f), r(0, kXYXY));
  sample(Dest::R(3, 0b0001), r(2), dxbc::kSwizzleWWWW);
  sample(Dest::R(3, 0b0010), r(2, kZWZW), dxbc::kSwizzleWWWW);
  a.OpMAd(Dest::R(2), Src::CB(0, 0, 0, kZWZW), Src::LF(-1.0f, 1.0f, 1.0f, 1.0f), r(0, kXYXY));
  sample(Dest::R(3, 0b0100), r(2), dxbc::kSwizzleWWWW);
  sample(Dest::R(3, 0b1000), r(2, kZWZW), dxbc::kSwizzleWWWW);
  // r4.x = minimum, r4.y = maximum of the five.
  a.OpMin(Dest::R(4, 0b0001), r(3, dxbc::kSwizzleXXXX), r(3, dxbc::kSwizzleYYYY));
  a.OpMin(Dest::R(4, 0b0001), r(4, dxbc::kSwizzleXXXX), r(3, dxbc::kSwizzleZZZZ));
  a.OpMin(Dest::R(4, 0b0001), r(4, dxbc::kSwizzleXXXX), r(3, dxbc::kSwizzleWWWW));
  a.OpMin(Dest::R(4, 0b0001), r(4, dxbc::kSwizzleXXXX), r(1, dxbc::kSwizzleWWWW));
  a.OpMax(Dest::R(4, 0b0010), r(3, dxbc::kSwizzleXXXX), r(3, dxbc::kSwizzleYYYY));
  a.OpMax(Dest::R(4, 0b0010), r(4, dxbc::kSwizzleYYYY), r(3, dxbc::kSwizzleZZZZ));
  a.OpMax(Dest::R(4, 0b0010), r(4, dxbc::kSwizzleYYYY), r(3, dxbc::kSwizzleWWWW));
  a.OpMax(Dest::R(4, 0b0010), r(4, dxbc::kSwizzleYYYY), r(1, dxbc::kSwizzleWWWW));
  // An edge when max - min >= max(minimum threshold, max * threshold).
  a.OpAdd(Dest::R(4, 0b0100), r(4, dxbc::kSwizzleYYYY), -r(4, dxbc::kSwizzleXXXX));
  a.OpMul(Dest::R(4, 0b1000), r(4, dxbc::kSwizzleYYYY), Src::LF(edge_threshold));
  a.OpMax(Dest::R(4, 0b1000), r(4, dxbc::kSwizzleWWWW), Src::LF(edge_threshold_min));
  a.OpGE(Dest::R(4, 0b0100), r(4, dxbc::kSwizzleZZZZ), r(4, dxbc::kSwizzleWWWW));
  a.OpIf(true, r(4, dxbc::kSwizzleZZZZ));
  {
    // r5 = (NW + NE, SW + SE, NW + SW, NE + SE).
    a.OpAdd(Dest::R(5), r(3, dxbc::MakeSwizzle(0, 2, 0, 1)), r(3, dxbc::MakeSwizzle(1, 3, 2, 3)));
    // r6.xy = direction, r6.z = reduction.
    a.OpAdd(Dest::R(6, 0b0001), r(5, dxbc::kSwizzleYYYY), -r(5, dxbc::kSwizzleXXXX));
    a.OpAdd(Dest::R(6, 0b0010), r(5, dxbc::kSwizzleZZZZ), -r(5, dxbc::kSwizzleWWWW));
    a.OpAdd(Dest::R(6, 0b0100), r(5, dxbc::kSwizzleXXXX), r(5, dxbc::kSwizzleYYYY));
    a.OpMul(Dest::R(6, 0b0100), r(6, dxbc::kSwizzleZZZZ), Src::LF(0.25f * 0.125f));
    a.OpMax(Dest::R(6, 0b0100), r(6, dxbc::kSwizzleZZZZ), Src::LF(1.0f / 128.0f));
    a.OpMin(Dest::R(6, 0b1000), r(6, dxbc::kSwizzleXXXX).Abs(), r(6, dxbc::kSwizzleYYYY).Abs());
    a.OpAdd(Dest::R(6, 0b1000), r(6, dxbc::kSwizzleWWWW), r(6, dxbc::kSwizzleZZZZ));
    a.OpDiv(Dest::R(6, 0b1000), Src::LF(1.0f), r(6, dxbc::kSwizzleWWWW));
    a.OpMul(Dest::R(6, 0b0011), r(6), r(6, dxbc::kSwizzleWWWW));
    a.OpMax(Dest::R(6, 0b0011), r(6), Src::LF(-span));
    a.OpMin(Dest::R(6, 0b0011), r(6), Src::LF(span));
    a.OpMul(Dest::R(6, 0b0011), r(6), Src::CB(0, 0, 0, kZWZW));
    // r8 = A, the mean at 1/3 - 1/2 and 2/3 - 1/2 along the direction.
    a.OpMAd(Dest::R(7), r(6, kXYXY),
            Src::LF(1.0f / 3.0f - 0.5f, 1.0f / 3.0f - 0.5f, 2.0f / 3.0f - 0.5f,
                    2.0f / 3.0f - 0.5f),
            r(0, kXYXY));
    sample(Dest::R(8, 0b0111), r(7), dxbc::kSwizzleXYZW);
    sample(Dest::R(9, 0b0111), r(7, kZWZW), dxbc::kSwizzleXYZW);
    a.OpAdd(Dest::R(8, 0b0111), r(8), r(9));
    a.OpMul(Dest::R(8, 0b0111), r(8), Src::LF(0.5f));
    // r9 = B, with the samples at -1/2 and 1/2 along it.
    a.OpMAd(Dest::R(7), r(6, kXYXY), Src::LF(-0.5f, -0.5f, 0.5f, 0.5f), r(0, kXYXY));
    sample(Dest::R(9, 0b0111), r(7), dxbc::kSwizzleXYZW);
    sample(Dest::R(10, 0b0111), r(7, kZWZW), dxbc::kSwizzleXYZW);
    a.OpAdd(Dest::R(9, 0b0111), r(9), r(10));
    a.OpMul(Dest::R(9, 0b0111), r(9), Src::LF(0.25f));
    a.OpMAd(Dest::R(9, 0b0111), r(8), Src::LF(0.5f), r(9));
    // A when B's luma leaves the neighbourhood's range.
    a.OpDP4(Dest::R(10, 0b0001), r(9, dxbc::MakeSwizzle(0, 1, 2, 2)),
            Src::LF(0.299f, 0.587f, 0.114f, 0.0f));
    a.OpLT(Dest::R(10, 0b0010), r(10, dxbc::kSwizzleXXXX), r(4, dxbc::kSwizzleXXXX));
    a.OpLT(Dest::R(10, 0b0100), r(4, dxbc::kSwizzleYYYY), r(10, dxbc::kSwizzleXXXX));
    a.OpOr(Dest::R(10, 0b0010), r(10, dxbc::kSwizzleYYYY), r(10, dxbc::kSwizzleZZZZ));
    a.OpMovC(Dest::R(1, 0b0111), r(10, dxbc::kSwizzleYYYY), r(8), r(9));
  }
  a.OpEndIf();
  a.OpMov(Dest::R(1, 0b1000), Src::LF(1.0f));
  a.OpStoreUAVTyped(Dest::U(0, 0), Src::VThreadID(kXYXY), 2, r(1));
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
      {"fxaa_cs", FxaaShader(false)},
      {"fxaa_extreme_cs", FxaaShader(true)},
  };
}

}  // namespace qel::tools::d3d12
