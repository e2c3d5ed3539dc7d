// Bindings as the texture cache's load root signature gives them: b0 the
// ten load constants (declared as 48 bytes), t0 the guest data as a typed
// buffer of uint2 (8-bit blocks) or uint4 elements, u0 the scratch buffer
// as uint4 elements. Groups of 4 x 32 threads; each thread reads two
// source elements (16 or 32 guest bytes: 16, 8, 4 or 2 blocks along x of
// one block row) and writes the converted blocks at their place in the
// host footprint, rows of host_pitch bytes, slices of size_blocks.y rows.
//
// Guest addressing: linear rows of guest_pitch bytes and slices of
// z_stride rows, or the 2D or 3D tiled layout over a pitch of
// guest_pitch blocks (3D: a height of z_stride block rows). 8-bit blocks
// are contiguous only 8 at a time in the tiled layout, hence the 8-byte
// elements of that kind. The scaled variants read the layout the scaled
// resolve copies write: each 16-byte guest group at G becomes sx * sy
// groups from G * sx * sy, the source element of scaled column run rx and
// row ry of a guest run at (rx * sy + ry) * 16 within them.

#include "d3d12_texture_load_shaders.h"

#include <bit>
#include <string>

namespace qel::tools::d3d12 {
namespace {

using dxbc::Dest;
using dxbc::Src;

enum class Conversion {
  kCopy,
  kRepack16,
  // Bytes of each 32-bit word moved: the kRepack16 fields over whole words.
  kRepack32,
  // Each 4:2:2 word into two RGBA8 texels: red Cr, green Y, blue and alpha
  // Cb, with no colour-space conversion. Cr Y1 Cb Y0 from byte 3 down, or
  // Y1 Cr Y0 Cb.
  kExpandCrY1CbY0,
  kExpandY1CrY0Cb,
  kWiden,
  kWidenSigned,
  kDepthUnorm24,
  kDepthFloat24,
};

using internal::Swap;

struct Kind {
  uint32_t index;
  const char* name;
  uint32_t guest_bpb_log2;
  uint32_t blocks_log2;
  uint32_t host_bpb_log2;
  Swap swap;
  Conversion conversion;
  // kRepack16: per 16-bit half, t & keep | (t & left) << left_shift |
  // (t & right) >> right_shift. kWiden*: red is 10 bits (else 11, and blue
  // 10).
  uint32_t keep = 0;
  uint32_t left = 0;
  uint32_t left_shift = 0;
  uint32_t right = 0;
  uint32_t right_shift = 0;
  bool red10 = false;
  bool has_scaled = true;
};

const Kind kKinds[] = {
    {0, "8bpb", 0, 4, 0, Swap::kNone, Conversion::kCopy},
    {1, "16bpb", 1, 4, 1, Swap::k16, Conversion::kCopy},
    {2, "32bpb", 2, 3, 2, Swap::kAll, Conversion::kCopy},
    {3, "64bpb", 3, 2, 3, Swap::kAll, Conversion::kCopy},
    {4, "128bpb", 4, 1, 4, Swap::kAll, Conversion::kCopy},
    {5, "r5g5b5a1_b5g5r5a1", 1, 4, 1, Swap::k16, Conversion::kRepack16, 0x83E0, 0x001F, 10, 0x7C00,
     10},
    {6, "r5g6b5_b5g6r5", 1, 4, 1, Swap::k16, Conversion::kRepack16, 0x07E0, 0x001F, 11, 0xF800, 11},
    {7, "r5g5b6_b5g6r5_swizzled", 1, 4, 1, Swap::k16, Conversion::kRepack16, 0, 0x001F, 11, 0xFFE0,
     5},
    // Into B4G4R4A4 (blue in bits 0-3): red and blue of the guest's 4:4:4:4
    // trade places.
    {8, "rgba4_bgra4", 1, 4, 1, Swap::k16, Conversion::kRepack16, 0xF0F0, 0x000F, 8, 0x0F00, 8},
    // 4:2:2 kept as the host's 2 x 1 blocks: G8R8_G8B8 takes the bytes
    // (Y0, Cr, Y1, Cb), R8G8_B8G8 (Cr, Y0, Cb, Y1).
    {10, "gbgr8_grgb8", 2, 3, 2, Swap::kAll, Conversion::kRepack32, 0x00FF00FF, 0x0000FF00, 16,
     0xFF000000, 16, false, false},
    {11, "gbgr8_rgb8", 2, 3, 3, Swap::kAll, Conversion::kExpandCrY1CbY0, 0, 0, 0, 0, 0, false,
     false},
    {12, "bgrg8_rgbg8", 2, 3, 2, Swap::kAll, Conversion::kRepack32, 0xFF00FF00, 0x000000FF, 16,
     0x00FF0000, 16, false, false},
    {13, "bgrg8_rgb8", 2, 3, 3, Swap::kAll, Conversion::kExpandY1CrY0Cb, 0, 0, 0, 0, 0, false,
     false},
    {14, "r10g11b11_rgba16", 2, 3, 3, Swap::kAll, Conversion::kWiden, 0, 0, 0, 0, 0, true},
    {15, "r10g11b11_rgba16_snorm", 2, 3, 3, Swap::kAll, Conversion::kWidenSigned, 0, 0, 0, 0, 0,
     true},
    {16, "r11g11b10_rgba16", 2, 3, 3, Swap::kAll, Conversion::kWiden},
    {17, "r11g11b10_rgba16_snorm", 2, 3, 3, Swap::kAll, Conversion::kWidenSigned},
    {33, "depth_unorm24", 2, 3, 2, Swap::kAll, Conversion::kDepthUnorm24},
    {34, "depth_float24", 2, 3, 2, Swap::kAll, Conversion::kDepthFloat24},
};

Src LU(uint32_t value) { return Src::LU(value); }
Src R(uint32_t reg, uint32_t component) { return Src::R(reg).Select(component); }
Dest D(uint32_t reg, uint32_t component) { return Dest::R(reg, 1u << component); }

// Constants.
const Src kInfo = Src::CB(0, 0, 0, dxbc::kSwizzleXXXX);
const Src kGuestOffset = Src::CB(0, 0, 0, dxbc::kSwizzleYYYY);
const Src kGuestPitch = Src::CB(0, 0, 0, dxbc::kSwizzleZZZZ);
const Src kGuestZStride = Src::CB(0, 0, 0, dxbc::kSwizzleWWWW);
const Src kSizeX = Src::CB(0, 0, 1, dxbc::kSwizzleXXXX);
const Src kSizeY = Src::CB(0, 0, 1, dxbc::kSwizzleYYYY);
const Src kHostOffset = Src::CB(0, 0, 1, dxbc::kSwizzleWWWW);
const Src kHostPitch = Src::CB(0, 0, 2, dxbc::kSwizzleXXXX);

// r1.w = the tiled offset of block (r1.x, r1.y, r1.z), 2D or 3D by bit 1
// of the info; r2 to r4 are scratch.
void EmitTiledOffset(dxbc::Assembler& a, uint32_t bpb_log2) {
  const Src x = R(1, 0), y = R(1, 1), z = R(1, 2);
  // r2.x = macro tiles per row.
  a.OpIAdd(D(2, 0), kGuestPitch, LU(31));
  a.OpUShR(D(2, 0), R(2, 0), LU(5));
  a.OpAnd(D(2, 1), kInfo, LU(2));
  a.OpIf(true, R(2, 1));
  {
    // r4.x = 2 * macro tiles per column, r4.y = slab.
    a.OpIAdd(D(4, 0), kGuestZStride, LU(31));
    a.OpUShR(D(4, 0), R(4, 0), LU(5));
    a.OpIShL(D(4, 0), R(4, 0), LU(1));
    a.OpUShR(D(4, 1), z, LU(2));
    a.OpUShR(D(2, 1), y, LU(4));
    a.OpIMAd(D(2, 1), R(4, 0), R(4, 1), R(2, 1));
    a.OpUShR(D(2, 2), x, LU(5));
    a.OpIMAd(D(2, 1), R(2, 1), R(2, 0), R(2, 2));
    a.OpIShL(D(2, 1), R(2, 1), LU(bpb_log2 + 6));
    a.OpAnd(D(2, 1), R(2, 1), LU(0x0FFFFFFF));
    a.OpIShL(D(2, 1), R(2, 1), LU(2));
    a.OpAnd(D(2, 2), x, LU(7));
    a.OpUShR(D(2, 3), y, LU(1));
    a.OpBFI(D(2, 2), LU(2), LU(3), R(2, 3), R(2, 2));
    a.OpIShL(D(2, 2), R(2, 2), LU(bpb_log2));
  }
  a.OpElse();
  {
    a.OpUShR(D(2, 1), y, LU(5));
    a.OpUShR(D(2, 2), x, LU(5));
    a.OpIMAd(D(2, 1), R(2, 0), R(2, 1), R(2, 2));
    a.OpIShL(D(2, 1), R(2, 1), LU(bpb_log2 + 7));
    a.OpAnd(D(2, 2), x, LU(7));
    a.OpUShR(D(2, 3), y, LU(1));
    a.OpBFI(D(2, 2), LU(3), LU(3), R(2, 3), R(2, 2));
    a.OpIShL(D(2, 2), R(2, 2), LU(bpb_log2));
  }
  a.OpEndIf();
  // r2.y = macro offset, r2.z = micro offset: the micro offset with bit 4
  // taken by the row parity.
  a.OpUShR(D(2, 3), R(2, 2), LU(4));
  a.OpIShL(D(2, 3), R(2, 3), LU(5));
  a.OpBFI(D(2, 3), LU(1), LU(4), y, R(2, 3));
  a.OpBFI(D(2, 3), LU(4), LU(0), R(2, 2), R(2, 3));
  // r3.x = the offset before the bank and pipe swizzle; r3.y the bank bit,
  // r3.z the pipe term.
  a.OpIAdd(D(3, 0), R(2, 1), R(2, 3));
  a.OpAnd(D(2, 1), kInfo, LU(2));
  a.OpIf(true, R(2, 1));
  {
    a.OpAnd(D(4, 2), z, LU(3));
    a.OpIShL(D(4, 2), R(4, 2), LU(bpb_log2 + 6));
    a.OpIAdd(D(3, 0), R(3, 0), R(4, 2));
    a.OpUShR(D(3, 1), y, LU(3));
    a.OpIAdd(D(3, 1), R(3, 1), R(4, 1));
    a.OpMov(D(3, 2), R(3, 1));
  }
  a.OpElse();
  {
    a.OpUShR(D(3, 1), y, LU(4));
    a.OpUShR(D(3, 2), y, LU(3));
  }
  a.OpEndIf();
  a.OpUShR(D(4, 3), R(3, 0), LU(9));
  a.OpIShL(D(3, 3), R(4, 3), LU(12));
  a.OpBFI(D(3, 3), LU(1), LU(11), R(3, 1), R(3, 3));
  a.OpUShR(D(4, 3), R(3, 0), LU(6));
  a.OpBFI(D(3, 3), LU(3), LU(8), R(4, 3), R(3, 3));
  a.OpUShR(D(4, 3), x, LU(3));
  a.OpIMAd(D(4, 3), R(3, 2), LU(2), R(4, 3));
  a.OpBFI(D(3, 3), LU(2), LU(6), R(4, 3), R(3, 3));
  a.OpBFI(D(1, 3), LU(6), LU(0), R(3, 0), R(3, 3));
}

// Converts the words in `in` (one uint4 register) in place or into
// out_first and out_first + 1 for the widenings.
void EmitConvert(dxbc::Assembler& a, const Kind& kind, uint32_t in, uint32_t out_first) {
  const Src v = Src::R(in);
  switch (kind.conversion) {
    case Conversion::kCopy:
      return;
    case Conversion::kRepack16:
    case Conversion::kRepack32: {
      auto both = [&kind](uint32_t mask) {
        return LU(kind.conversion == Conversion::kRepack16 ? mask | (mask << 16) : mask);
      };
      a.OpAnd(Dest::R(14), v, both(kind.keep));
      a.OpAnd(Dest::R(15), v, both(kind.left));
      a.OpIShL(Dest::R(15), Src::R(15), LU(kind.left_shift));
      a.OpOr(Dest::R(14), Src::R(14), Src::R(15));
      a.OpAnd(Dest::R(15), v, both(kind.right));
      a.OpUShR(Dest::R(15), Src::R(15), LU(kind.right_shift));
      a.OpOr(Dest::R(in), Src::R(14), Src::R(15));
      return;
    }
    case Conversion::kExpandCrY1CbY0:
    case Conversion::kExpandY1CrY0Cb: {
      // r3 = texel 0, r4 = texel 1 of each word, r2 = Cb in bytes 2 and 3.
      const bool cr_high = kind.conversion == Conversion::kExpandCrY1CbY0;
      const uint32_t cr = cr_high ? 24 : 16, y0 = cr_high ? 0 : 8, y1 = cr_high ? 16 : 24,
                     cb = cr_high ? 8 : 0;
      a.OpUBFE(Dest::R(2), LU(8), LU(cb), v);
      a.OpIMAd(Dest::R(2), Src::R(2), LU(0x0101), LU(0));
      a.OpUBFE(Dest::R(3), LU(8), LU(cr), v);
      a.OpMov(Dest::R(4), Src::R(3));
      a.OpUShR(Dest::R(5), v, LU(y0));
      a.OpBFI(Dest::R(3), LU(8), LU(8), Src::R(5), Src::R(3));
      a.OpUShR(Dest::R(5), v, LU(y1));
      a.OpBFI(Dest::R(4), LU(8), LU(8), Src::R(5), Src::R(4));
      a.OpBFI(Dest::R(3), LU(16), LU(16), Src::R(2), Src::R(3));
      a.OpBFI(Dest::R(4), LU(16), LU(16), Src::R(2), Src::R(4));
      a.OpMov(Dest::R(out_first, 0b0101), Src::R(3, dxbc::MakeSwizzle(0, 0, 1, 1)));
      a.OpMov(Dest::R(out_first, 0b1010), Src::R(4, dxbc::MakeSwizzle(0, 0, 1, 1)));
      a.OpMov(Dest::R(out_first + 1, 0b0101), Src::R(3, dxbc::MakeSwizzle(2, 2, 3, 3)));
      a.OpMov(Dest::R(out_first + 1, 0b1010), Src::R(4, dxbc::MakeSwizzle(2, 2, 3, 3)));
      return;
    }
    case Conversion::kWiden:
    case Conversion::kWidenSigned: {
      const bool is_signed = kind.conversion == Conversion::kWidenSigned;
      const uint32_t n[3] = {kind.red10 ? 10u : 11u, 11u, kind.red10 ? 11u : 10u};
      const uint32_t offset[3] = {0, n[0], n[0] + 11};
      // Channel c widened to 16 bits into register dst.
      auto widen = [&](uint32_t c, uint32_t dst) {
        const Src d = Src::R(dst);
        if (!is_signed) {
          a.OpUBFE(Dest::R(dst), LU(n[c]), LU(offset[c]), v);
          a.OpIShL(Dest::R(2), d, LU(16 - n[c]));
          a.OpUShR(Dest::R(dst), d, LU(2 * n[c] - 16));
          a.OpOr(Dest::R(dst), d, Src::R(2));
        } else {
          // The most negative code is -1 as the next one is; the magnitude
          // widens with its top bits repeated.
          a.OpIBFE(Dest::R(dst), LU(n[c]), LU(offset[c]), v);
          a.OpIMax(Dest::R(dst), d, Src::LI(1 - (1 << (n[c] - 1))));
          a.OpIMax(Dest::R(2), d, -d);
          a.OpIShL(Dest::R(6), Src::R(2), LU(n[c] == 11 ? 5 : 6));
          a.OpUShR(Dest::R(2), Src::R(2), LU(n[c] == 11 ? 5 : 3));
          a.OpOr(Dest::R(2), Src::R(2), Src::R(6));
          a.OpIAdd(Dest::R(6), LU(0), -Src::R(2));
          a.OpILT(Dest::R(7), d, LU(0));
          a.OpMovC(Dest::R(dst), Src::R(7), Src::R(6), Src::R(2));
        }
        a.OpAnd(Dest::R(dst), d, LU(0xFFFF));
      };
      // r3 = red | green << 16, r4 = blue | alpha << 16.
      widen(0, 3);
      widen(1, 15);
      a.OpBFI(Dest::R(3), LU(16), LU(16), Src::R(15), Src::R(3));
      widen(2, 4);
      a.OpOr(Dest::R(4), Src::R(4), LU(is_signed ? 0x7FFF0000u : 0xFFFF0000u));
      a.OpMov(Dest::R(out_first, 0b0101), Src::R(3, dxbc::MakeSwizzle(0, 0, 1, 1)));
      a.OpMov(Dest::R(out_first, 0b1010), Src::R(4, dxbc::MakeSwizzle(0, 0, 1, 1)));
      a.OpMov(Dest::R(out_first + 1, 0b0101), Src::R(3, dxbc::MakeSwizzle(2, 2, 3, 3)));
      a.OpMov(Dest::R(out_first + 1, 0b1010), Src::R(4, dxbc::MakeSwizzle(2, 2, 3, 3)));
      return;
    }
    case Conversion::kDepthUnorm24:
      // d / 0xFFFFFF as (d + d * 2^-24) * 2^-24: both scalings are exact, so
      // the one rounded addition gives the float that converts back to d
      // (d + (d >> 23) scaled by 2^-24 lowers odd codes below 2^23 by one).
      a.OpUShR(Dest::R(14), v, LU(8));
      a.OpUToF(Dest::R(14), Src::R(14));
      a.OpMul(Dest::R(15), Src::R(14), Src::LF(0x1p-24f));
      a.OpAdd(Dest::R(14), Src::R(14), Src::R(15));
      a.OpMul(Dest::R(in), Src::R(14), Src::LF(0x1p-24f));
      return;
    case Conversion::kDepthFloat24: {
      // r14 = the 24 bits, r15 = exponent, r2 = mantissa.
      a.OpUShR(Dest::R(14), v, LU(8));
      a.OpUShR(Dest::R(15), Src::R(14), LU(20));
      a.OpAnd(Dest::R(2), Src::R(14), LU(0xFFFFF));
      a.OpIAdd(Dest::R(3), Src::R(15), LU(112));
      a.OpIShL(Dest::R(3), Src::R(3), LU(23));
      a.OpIShL(Dest::R(4), Src::R(2), LU(3));
      a.OpOr(Dest::R(3), Src::R(3), Src::R(4));
      // Denormals: r4 = leading zeros of the mantissa (firstbit_hi counts
      // from the top), one component at a time: this host's Direct3D 12
      // layer writes invalid code for vectors of it.
      for (uint32_t i = 0; i < 4; ++i) {
        a.OpFirstBitHi(D(4, i), R(2, i));
      }
      a.OpIAdd(Dest::R(6), -Src::R(4), LU(124));
      a.OpIShL(Dest::R(6), Src::R(6), LU(23));
      a.OpIAdd(Dest::R(7), Src::R(4), Src::LI(-11));
      a.OpIShL(Dest::R(7), Src::R(2), Src::R(7));
      a.OpAnd(Dest::R(7), Src::R(7), LU(0xFFFFF));
      a.OpIShL(Dest::R(7), Src::R(7), LU(3));
      a.OpOr(Dest::R(6), Src::R(6), Src::R(7));
      a.OpMovC(Dest::R(3), Src::R(15), Src::R(3), Src::R(6));
      a.OpMovC(Dest::R(in), Src::R(14), Src::R(3), LU(0));
      return;
    }
  }
}

}  // namespace

namespace internal {

ShaderParts TextureLoadShaderParts(uint32_t guest_bpb_log2) {
  ShaderParts parts;
  parts.type = dxbc::ProgramType::kCompute;
  parts.constant_buffers = {{"push_consts_pl",
                             0,
                             0,
                             {{"pl_texture_load_is_tiled_3d_endian_scale", 0, "uint"},
                              {"pl_texture_load_guest_offset", 4, "uint"},
                              {"pl_texture_load_guest_pitch_aligned", 8, "uint"},
                              {"pl_texture_load_guest_z_stride_block_rows_aligned", 12, "uint"},
                              {"pl_texture_load_size_blocks", 16, "uint3"},
                              {"pl_texture_load_host_offset", 28, "uint"},
                              {"pl_texture_load_host_pitch", 32, "uint"},
                              {"pl_texture_load_height_texels", 36, "uint"}}}};
  const bool eight_byte_units = guest_bpb_log2 == 0;
  parts.bindings = {
      {.name = "pl_texture_load_source",
       .binding_class = BindingClass::kShaderResource,
       .dimension = dxbc::ResourceDimension::kBuffer,
       .return_type = dxbc::ResourceReturnType::kUInt,
       .component_count = eight_byte_units ? 2u : 4u},
      {.name = "pl_texture_load_dest",
       .binding_class = BindingClass::kUnorderedAccess,
       .dimension = dxbc::ResourceDimension::kBuffer,
       .return_type = dxbc::ResourceReturnType::kUInt,
       .component_count = 4},
  };
  parts.thread_group = {4, 32, 1};
  return parts;
}

void EmitTextureLoadRead(dxbc::Assembler& a, const ShaderParts& parts, const LoadShape& shape,
                         bool scaled, bool exact_float) {
  const bool eight_byte_units = shape.guest_bpb_log2 == 0;
  a.OpDclGlobalFlags(exact_float ? 0 : dxbc::kGlobalFlagRefactoringAllowed);
  DeclareResources(a, parts);
  a.OpDclInput(Dest::VThreadID(0b0111));
  a.OpDclTemps(16);

  const uint32_t unit_bytes_log2 = eight_byte_units ? 3 : 4;
  const uint32_t unit_blocks_log2 = unit_bytes_log2 - shape.guest_bpb_log2;

  // r0.xyz = the thread's first block; threads past the size write nothing.
  a.OpMov(Dest::R(0, 0b0111), Src::VThreadID());
  a.OpIShL(D(0, 0), R(0, 0), LU(shape.blocks_log2));
  a.OpUGE(D(0, 3), R(0, 0), kSizeX);
  a.OpRetC(true, R(0, 3));
  a.OpUGE(D(0, 3), R(0, 1), kSizeY);
  a.OpRetC(true, R(0, 3));
  if (scaled) {
    // r5.xy = the scale.
    a.OpUBFE(D(5, 0), LU(3), LU(4), kInfo);
    a.OpUBFE(D(5, 1), LU(3), LU(7), kInfo);
  }

  // Two source elements: r8 (and r9), or r8.xy and r8.zw of 8 bytes each.
  for (uint32_t unit = 0; unit < 2; ++unit) {
    if (scaled) {
      // r1.xyz = the guest block of the element's run, r5.zw = the run's
      // column and row among its scaled copies.
      // The quotient goes apart from the dividend: the host layer computes
      // the remainder after writing the quotient.
      a.OpUShR(D(2, 0), R(0, 0), LU(unit_blocks_log2));
      a.OpIAdd(D(2, 0), R(2, 0), LU(unit));
      a.OpUDiv(D(1, 0), D(5, 2), R(2, 0), R(5, 0));
      a.OpIShL(D(1, 0), R(1, 0), LU(unit_blocks_log2));
      a.OpUDiv(D(1, 1), D(5, 3), R(0, 1), R(5, 1));
      a.OpMov(D(1, 2), R(0, 2));
      EmitTiledOffset(a, shape.guest_bpb_log2);
      a.OpAnd(D(2, 0), R(1, 3), LU(~15u));
      a.OpIMAd(D(2, 1), R(5, 0), R(5, 1), LU(0));
      a.OpIMAd(D(2, 0), R(2, 0), R(2, 1), kGuestOffset);
      a.OpIMAd(D(2, 2), R(5, 2), R(5, 1), R(5, 3));
      a.OpIMAd(D(2, 0), R(2, 2), LU(16), R(2, 0));
      a.OpAnd(D(2, 3), R(1, 3), LU(15));
      a.OpIAdd(D(6, 0), R(2, 0), R(2, 3));
    } else {
      a.OpIAdd(D(1, 0), R(0, 0), LU(unit << unit_blocks_log2));
      a.OpMov(D(1, 1), R(0, 1));
      a.OpMov(D(1, 2), R(0, 2));
      a.OpAnd(D(6, 0), kInfo, LU(1));
      a.OpIf(true, R(6, 0));
      EmitTiledOffset(a, shape.guest_bpb_log2);
      a.OpElse();
      a.OpIMAd(D(1, 3), R(1, 2), kGuestZStride, R(1, 1));
      a.OpIShL(D(2, 0), R(1, 0), LU(shape.guest_bpb_log2));
      a.OpIMAd(D(1, 3), R(1, 3), kGuestPitch, R(2, 0));
      a.OpEndIf();
      a.OpIAdd(D(6, 0), R(1, 3), kGuestOffset);
    }
    a.OpUShR(D(6, 1), R(6, 0), LU(unit_bytes_log2));
    if (eight_byte_units) {
      a.OpLd(Dest::R(8, unit ? 0b1100 : 0b0011), R(6, 1), 0b0001,
             Src::T(0, 0, dxbc::MakeSwizzle(0, 1, 0, 1)));
    } else {
      a.OpLd(Dest::R(8 + unit), R(6, 1), 0b0001, Src::T(0, 0));
    }
  }
  const uint32_t word_registers = eight_byte_units ? 1 : 2;

  if (shape.swap != Swap::kNone) {
    // r2.y: swap bytes within 16-bit halves, r2.z: swap the halves.
    a.OpUBFE(D(2, 0), LU(2), LU(2), kInfo);
    a.OpIEq(D(2, 1), R(2, 0), LU(1));
    if (shape.swap == Swap::kAll) {
      a.OpIEq(D(2, 2), R(2, 0), LU(2));
      a.OpOr(D(2, 1), R(2, 1), R(2, 2));
      a.OpIEq(D(2, 3), R(2, 0), LU(3));
      a.OpOr(D(2, 2), R(2, 2), R(2, 3));
    }
    for (uint32_t i = 0; i < word_registers; ++i) {
      const uint32_t w = 8 + i;
      a.OpAnd(Dest::R(14), Src::R(w), LU(0x00FF00FF));
      a.OpIShL(Dest::R(14), Src::R(14), LU(8));
      a.OpUShR(Dest::R(15), Src::R(w), LU(8));
      a.OpAnd(Dest::R(15), Src::R(15), LU(0x00FF00FF));
      a.OpOr(Dest::R(14), Src::R(14), Src::R(15));
      a.OpMovC(Dest::R(w), Src::R(2, dxbc::kSwizzleYYYY), Src::R(14), Src::R(w));
      if (shape.swap == Swap::kAll) {
        a.OpIShL(Dest::R(14), Src::R(w), LU(16));
        a.OpUShR(Dest::R(15), Src::R(w), LU(16));
        a.OpOr(Dest::R(14), Src::R(14), Src::R(15));
        a.OpMovC(Dest::R(w), Src::R(2, dxbc::kSwizzleZZZZ), Src::R(14), Src::R(w));
      }
    }
  }
}

}  // namespace internal

namespace {

std::vector<uint32_t> TextureLoadShader(const Kind& kind, bool scaled) {
  ShaderParts parts = internal::TextureLoadShaderParts(kind.guest_bpb_log2);
  dxbc::Assembler a(parts.code, parts.stat);
  // The depth conversion's rounding must stay as written.
  internal::EmitTextureLoadRead(a, parts, {kind.guest_bpb_log2, kind.blocks_log2, kind.swap},
                                scaled, kind.conversion == Conversion::kDepthUnorm24);
  const bool eight_byte_units = kind.guest_bpb_log2 == 0;
  const uint32_t word_registers = eight_byte_units ? 1 : 2;

  // The outputs: the word registers, or r10 to r13 for the widenings.
  const bool widens = kind.conversion == Conversion::kWiden ||
                      kind.conversion == Conversion::kWidenSigned ||
                      kind.conversion == Conversion::kExpandCrY1CbY0 ||
                      kind.conversion == Conversion::kExpandY1CrY0Cb;
  for (uint32_t i = 0; i < word_registers; ++i) {
    EmitConvert(a, kind, 8 + i, 10 + 2 * i);
  }
  const uint32_t first_output = widens ? 10 : 8;
  const uint32_t output_count = ((1u << (kind.blocks_log2 + kind.host_bpb_log2)) + 15) / 16;

  // r1.x = the first destination element.
  a.OpIMAd(D(1, 0), R(0, 2), kSizeY, R(0, 1));
  a.OpIMAd(D(1, 0), R(1, 0), kHostPitch, kHostOffset);
  a.OpIShL(D(1, 1), R(0, 0), LU(kind.host_bpb_log2));
  a.OpIAdd(D(1, 0), R(1, 0), R(1, 1));
  a.OpUShR(D(1, 0), R(1, 0), LU(4));
  for (uint32_t i = 0; i < output_count; ++i) {
    if (i) a.OpIAdd(D(1, 0), R(1, 0), LU(1));
    a.OpStoreUAVTyped(Dest::U(0, 0), R(1, 0), 1, Src::R(first_output + i));
  }
  a.OpRet();
  return BuildContainer(parts);
}

}  // namespace

std::vector<NamedShader> TextureLoadShaders() {
  std::vector<NamedShader> shaders;
  for (const Kind& kind : kKinds) {
    for (bool scaled : {false, true}) {
      if (scaled && !kind.has_scaled) continue;
      std::string name =
          std::string("texture_load_") + kind.name + (scaled ? "_scaled" : "") + "_cs";
      shaders.push_back({std::move(name), TextureLoadShader(kind, scaled)});
    }
  }
  return shaders;
}

}  // namespace qel::tools::d3d12
