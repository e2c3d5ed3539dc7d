// Bindings as the resolve-downscale root signature gives them: b0 the
// constants, t0 the scaled resolve data from the range's start and u0 the
// unscaled destination, both raw buffers. One group of 1024 threads per
// 32 x 32-pixel tile (1024 consecutive pixels of guest memory); each thread
// writes one destination dword (up to four 8- or 16-bit pixels gathered in
// registers) or, at 64bpp, one pixel's two dwords, so no thread shares a
// dword with another.
//
// The scaled layout is the one the scaled resolve copies write: the guest's
// 16-byte group at G becomes sx * sy groups from G * sx * sy; a run of n
// guest pixels (16 bytes, or 8 pixels at 8bpp, whose groups hold two runs)
// becomes n * sx host pixels split into sx host runs of n, host run rx of
// host row ry of the block in group rx * sy + ry, at the run's place within
// the group.

#include "d3d12_downscale_shaders.h"

namespace qel::tools::d3d12 {
namespace {

using dxbc::Dest;
using dxbc::Src;

std::vector<uint32_t> ResolveDownscaleShader() {
  ShaderParts parts;
  parts.type = dxbc::ProgramType::kCompute;
  parts.constant_buffers = {{"PlResolveDownscaleConstants",
                             0,
                             0,
                             {{"pl_downscale_scale_x", 0, "uint"},
                              {"pl_downscale_scale_y", 4, "uint"},
                              {"pl_downscale_pixel_size_log2", 8, "uint"},
                              {"pl_downscale_tile_count", 12, "uint"},
                              {"pl_downscale_half_pixel_offset", 16, "uint"}}}};
  parts.bindings = {
      {.name = "pl_resolve_source",
       .binding_class = BindingClass::kShaderResource,
       .dimension = dxbc::ResourceDimension::kRawBuffer},
      {.name = "pl_resolve_dest",
       .binding_class = BindingClass::kUnorderedAccess,
       .dimension = dxbc::ResourceDimension::kRawBuffer},
  };
  parts.thread_group = {1024, 1, 1};
  dxbc::Assembler a(parts.code, parts.stat);
  a.OpDclGlobalFlags(dxbc::kGlobalFlagRefactoringAllowed);
  DeclareResources(a, parts);
  a.OpDclInput(Dest::VThreadGroupID(0b0001));
  a.OpDclInput(Dest::VThreadIDInGroup(0b0001));
  a.OpDclTemps(7);
  auto r = [](uint32_t reg, uint32_t component) {
    return Src::R(reg).Select(component);
  };
  const Src scale_x = Src::CB(0, 0, 0, dxbc::kSwizzleXXXX);
  const Src scale_y = Src::CB(0, 0, 0, dxbc::kSwizzleYYYY);
  const Src size_log2 = Src::CB(0, 0, 0, dxbc::kSwizzleZZZZ);
  const Src tile_count = Src::CB(0, 0, 0, dxbc::kSwizzleWWWW);
  const Src half_pixel = Src::CB(0, 0, 1, dxbc::kSwizzleXXXX);
  const Src group = Src::VThreadGroupID(dxbc::kSwizzleXXXX);
  const Src thread = Src::VThreadIDInGroup(dxbc::kSwizzleXXXX);
  const Src source = Src::T(0, 0, dxbc::kSwizzleXXXX);

  // Groups past the tile count write nothing.
  a.OpUGE(Dest::R(0, 0b0001), group, tile_count);
  a.OpRetC(true, r(0, 0));
  // r0.y = log2 of a thread's bytes, r0.w = the tile's bytes, r0.z = the
  // thread's first destination byte; threads past the tile write nothing.
  a.OpUMax(Dest::R(0, 0b0010), size_log2, Src::LU(2));
  a.OpIShL(Dest::R(0, 0b0100), thread, r(0, 1));
  a.OpIShL(Dest::R(0, 0b1000), Src::LU(1024), size_log2);
  a.OpUGE(Dest::R(0, 0b0001), r(0, 2), r(0, 3));
  a.OpRetC(true, r(0, 0));
  a.OpIMAd(Dest::R(0, 0b0100), group, r(0, 3), r(0, 2));
  // r1.x = log2 of a run's bytes, r1.y = log2 of its pixels, r1.zw = the
  // sample taken within a pixel's block: the first, or the centre.
  a.OpMovC(Dest::R(1, 0b0001), size_log2, Src::LU(4), Src::LU(3));
  a.OpIAdd(Dest::R(1, 0b0010), r(1, 0), -size_log2);
  a.OpUShR(Dest::R(2, 0b0011), Src::CB(0, 0, 0, dxbc::MakeSwizzle(0, 1, 0, 1)), Src::LU(1));
  a.OpMovC(Dest::R(1, 0b1100), half_pixel, Src::R(2, dxbc::MakeSwizzle(0, 0, 0, 1)),
           Src::LU(0));
  // r2.x = run byte mask, r2.y = run pixel mask, r2.z = sx * sy,
  // r2.w = a pixel's bit mask (all ones from 32bpp up).
  a.OpIShL(Dest::R(2, 0b0011), Src::LU(1), Src::R(1, dxbc::MakeSwizzle(0, 1, 0, 1)));
  a.OpIAdd(Dest::R(2, 0b0011), Src::R(2), Src::LU(0xFFFFFFFFu));
  a.OpIMAd(Dest::R(2, 0b0100), scale_x, scale_y, Src::LU(0));
  a.OpIShL(Dest::R(3, 0b0001), Src::LU(8), size_log2);
  a.OpIAdd(Dest::R(3, 0b0001), Src::LU(32), -r(3, 0));
  a.OpUShR(Dest::R(2, 0b1000), Src::LU(0xFFFFFFFFu), r(3, 0));
  // r5.x = pixels per thread, r5.y = the byte of a run's start in its group.
  a.OpIAdd(Dest::R(5, 0b0001), r(0, 1), -size_log2);
  a.OpIShL(Dest::R(5, 0b0001), Src::LU(1), r(5, 0));
  a.OpXor(Dest::R(5, 0b0010), r(2, 0), Src::LU(15));
  a.OpMov(Dest::R(4, 0b0011), Src::LU(0));
  for (uint32_t i = 0; i < 4; ++i) {
    if (i) {
      a.OpULT(Dest::R(3, 0b0001), Src::LU(i), r(5, 0));
      a.OpIf(true, r(3, 0));
    }
    // r3.x = the pixel's guest byte D.
    a.OpIShL(Dest::R(3, 0b0001), Src::LU(i), size_log2);
    a.OpIAdd(Dest::R(3, 0b0001), r(0, 2), r(3, 0));
    // h = its pixel index in the run * sx + the sample's column: host run
    // h >> log2 n, host pixel h & (n - 1) within it.
    a.OpAnd(Dest::R(3, 0b0010), r(3, 0), r(2, 0));
    a.OpUShR(Dest::R(3, 0b0010), r(3, 1), size_log2);
    a.OpIMAd(Dest::R(3, 0b0010), r(3, 1), scale_x, r(1, 2));
    a.OpUShR(Dest::R(3, 0b0100), r(3, 1), r(1, 1));
    a.OpAnd(Dest::R(3, 0b0010), r(3, 1), r(2, 1));
    a.OpIShL(Dest::R(3, 0b0010), r(3, 1), size_log2);
    // + (host run * sy + sample row) * 16 + the run's byte in the group
    // + (D & ~15) * sx * sy: r3.y = the sample's source byte S.
    a.OpIMAd(Dest::R(3, 0b0100), r(3, 2), scale_y, r(1, 3));
    a.OpIShL(Dest::R(3, 0b0100), r(3, 2), Src::LU(4));
    a.OpIAdd(Dest::R(3, 0b0010), r(3, 1), r(3, 2));
    a.OpAnd(Dest::R(3, 0b0100), r(3, 0), r(5, 1));
    a.OpIAdd(Dest::R(3, 0b0010), r(3, 1), r(3, 2));
    a.OpAnd(Dest::R(3, 0b0100), r(3, 0), Src::LU(~15u));
    a.OpIMAd(Dest::R(3, 0b0010), r(3, 2), r(2, 2), r(3, 1));
    // The sample's bits, moved to the pixel's place in the thread's dword.
    a.OpAnd(Dest::R(3, 0b0100), r(3, 1), Src::LU(~3u));
    a.OpLdRaw(Dest::R(6, 0b0001), r(3, 2), source);
    a.OpAnd(Dest::R(3, 0b1000), r(3, 1), Src::LU(3));
    a.OpIShL(Dest::R(3, 0b1000), r(3, 3), Src::LU(3));
    a.OpUShR(Dest::R(6, 0b0001), r(6, 0), r(3, 3));
    a.OpAnd(Dest::R(6, 0b0001), r(6, 0), r(2, 3));
    a.OpAnd(Dest::R(3, 0b1000), r(3, 0), Src::LU(3));
    a.OpIShL(Dest::R(3, 0b1000), r(3, 3), Src::LU(3));
    a.OpIShL(Dest::R(6, 0b0001), r(6, 0), r(3, 3));
    a.OpOr(Dest::R(4, 0b0001), r(4, 0), r(6, 0));
    if (i) a.OpEndIf();
  }
  // 64bpp: one pixel, whose second dword follows the first (S is 8-aligned).
  a.OpIEq(Dest::R(3, 0b0001), size_log2, Src::LU(3));
  a.OpIf(true, r(3, 0));
  a.OpIAdd(Dest::R(3, 0b0010), r(3, 1), Src::LU(4));
  a.OpLdRaw(Dest::R(4, 0b0010), r(3, 1), source);
  a.OpStoreRaw(Dest::U(0, 0, 0b0011), r(0, 2), Src::R(4));
  a.OpElse();
  a.OpStoreRaw(Dest::U(0, 0, 0b0001), r(0, 2), r(4, 0));
  a.OpEndIf();
  a.OpRet();
  return BuildContainer(parts);
}

}  // namespace

std::vector<NamedShader> DownscaleShaders() {
  return {{"resolve_downscale_cs", ResolveDownscaleShader()}};
}

}  // namespace qel::tools::d3d12
