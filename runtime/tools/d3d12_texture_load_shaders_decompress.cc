// The texture loads that decode 4 x 4 blocks. A thread reads its blocks as
// the other loads do (two source elements: four 8-byte or two 16-byte
// blocks of one block row), works out each block's palette once, then
// writes the four texel rows of all its blocks, row by row: texel (tx, ty)
// of slice z at host_offset + (z * height_texels + ty) * host_pitch + tx *
// bytes per texel. A thread's part of a texel row is always whole 16-byte
// elements of the scratch buffer; the rows past height_texels are never
// written (the footprint ends there), so the last block row of a texture
// whose height is not a multiple of 4 writes only the rows it has.
//
// Everything is integer arithmetic with truncating division, the divisions
// by 3, 5 and 7 as a multiplication and a shift that is exact over the
// weighted sums of 8-bit values (at most 7 * 255).

#include <string>

#include "d3d12_texture_load_shaders.h"

namespace qel::tools::d3d12 {
namespace {

using dxbc::Dest;
using dxbc::Src;
using internal::Swap;

Src LU(uint32_t value) { return Src::LU(value); }
Src R(uint32_t reg, uint32_t component) { return Src::R(reg).Select(component); }
Dest D(uint32_t reg, uint32_t component) { return Dest::R(reg, 1u << component); }

const Src kHostOffset = Src::CB(0, 0, 1, dxbc::kSwizzleWWWW);
const Src kHostPitch = Src::CB(0, 0, 2, dxbc::kSwizzleXXXX);
const Src kHeightTexels = Src::CB(0, 0, 2, dxbc::kSwizzleYYYY);

enum class Decoder {
  kDXT1,
  kDXT3,
  kDXT5,
  kDXN,
  kDXT3A,
  kDXT3AAs1111,
  kDXT5A,
  kCTX1,
};

struct Decompressor {
  const char* name;
  Decoder decoder;
  uint32_t guest_bpb_log2;
  uint32_t blocks_log2;
  uint32_t texel_bytes_log2;
};

const Decompressor kDecompressors[] = {
    {"dxt1_rgba8", Decoder::kDXT1, 3, 2, 2},
    {"dxt3_rgba8", Decoder::kDXT3, 4, 1, 2},
    {"dxt5_rgba8", Decoder::kDXT5, 4, 1, 2},
    {"dxn_rg8", Decoder::kDXN, 4, 1, 1},
    {"dxt3a", Decoder::kDXT3A, 3, 2, 0},
    {"dxt3a_as_1111_bgra4", Decoder::kDXT3AAs1111, 3, 2, 1},
    {"dxt5a_r8", Decoder::kDXT5A, 3, 2, 0},
    {"ctx1", Decoder::kCTX1, 3, 2, 1},
};

// Word k (0 or 1) of 8-byte block b (0-3) in r8/r9; the first word is the
// one at the lower address.
Src Word8(uint32_t block, uint32_t word) { return R(8 + block / 2, 2 * (block % 2) + word); }
// Word k (0-3) of 16-byte block b (0 or 1).
Src Word16(uint32_t block, uint32_t word) { return R(8 + block, word); }

// dst = v / divisor per component, for v up to 7 * 255 and the divisors 3,
// 5 and 7.
void EmitDivide(dxbc::Assembler& a, const Dest& dst, const Src& v, uint32_t divisor) {
  const uint32_t magic = divisor == 3 ? 21846 : divisor == 5 ? 13108 : 9363;
  a.OpIMAd(dst, v, LU(magic), LU(0));
  Src d = Src::R(dst.index[0].index);
  a.OpUShR(dst, d, LU(16));
}

// Palette of the R5G6B5 colour block whose first word is `w0`, into
// r<dst>: entries 0-3 as RGBA8 words (red in bits 0-7). DXT1 blocks get
// alpha 255 and, when c0 <= c1, the three-colour entries (entry 3 zero);
// the others alpha 0 and always four colours. r2-r7 are scratch.
void EmitColorPalette(dxbc::Assembler& a, const Src& w0, uint32_t dst, bool dxt1) {
  // r2.xyz = c0, r3.xyz = c1, each channel widened to 8 bits.
  a.OpUBFE(Dest::R(2, 0b0111), Src::LU(5, 6, 5, 0), Src::LU(11, 5, 0, 0), w0);
  a.OpUBFE(Dest::R(3, 0b0111), Src::LU(5, 6, 5, 0), Src::LU(27, 21, 16, 0), w0);
  for (uint32_t reg : {2u, 3u}) {
    a.OpIShL(Dest::R(4, 0b0111), Src::R(reg), Src::LU(3, 2, 3, 0));
    a.OpUShR(Dest::R(reg, 0b0111), Src::R(reg), Src::LU(2, 4, 2, 0));
    a.OpOr(Dest::R(reg, 0b0111), Src::R(reg), Src::R(4));
  }
  // r4.xyz = (2 * c0 + c1) / 3, r5.xyz = (c0 + 2 * c1) / 3.
  a.OpIMAd(Dest::R(4, 0b0111), Src::R(2), LU(2), Src::R(3));
  EmitDivide(a, Dest::R(4, 0b0111), Src::R(4), 3);
  a.OpIMAd(Dest::R(5, 0b0111), Src::R(3), LU(2), Src::R(2));
  EmitDivide(a, Dest::R(5, 0b0111), Src::R(5), 3);
  auto pack = [&](uint32_t component, uint32_t from) {
    a.OpBFI(D(dst, component), LU(8), LU(8), R(from, 1), R(from, 0));
    a.OpBFI(D(dst, component), LU(8), LU(16), R(from, 2), R(dst, component));
  };
  pack(0, 2);
  pack(1, 3);
  pack(2, 4);
  pack(3, 5);
  if (!dxt1) return;
  a.OpOr(Dest::R(dst), Src::R(dst), LU(0xFF000000));
  // Three colours unless c0 > c1: entry 2 the mean, entry 3 transparent
  // black.
  a.OpAnd(D(6, 0), w0, LU(0xFFFF));
  a.OpUShR(D(6, 1), w0, LU(16));
  a.OpULT(D(6, 0), R(6, 1), R(6, 0));
  a.OpIAdd(Dest::R(4, 0b0111), Src::R(2), Src::R(3));
  a.OpUShR(Dest::R(4, 0b0111), Src::R(4), LU(1));
  a.OpBFI(D(6, 2), LU(8), LU(8), R(4, 1), R(4, 0));
  a.OpBFI(D(6, 2), LU(8), LU(16), R(4, 2), R(6, 2));
  a.OpOr(D(6, 2), R(6, 2), LU(0xFF000000));
  a.OpMovC(D(dst, 2), R(6, 0), R(dst, 2), R(6, 2));
  a.OpMovC(D(dst, 3), R(6, 0), R(dst, 3), LU(0));
}

// Palette of a CTX1 block into r<dst>: entries 0-3 as R8G8 (x in bits 0-7,
// y in 8-15). r2 and r3 are scratch.
void EmitCTX1Palette(dxbc::Assembler& a, const Src& w0, uint32_t dst) {
  // r2 = (x0, x1, y0, y1): endpoint 0 is (byte 1, byte 0), endpoint 1
  // (byte 3, byte 2).
  a.OpUBFE(Dest::R(2), LU(8), Src::LU(8, 24, 0, 16), w0);
  // r3 = the points at 1/3 and 2/3: (x2, x3, y2, y3).
  a.OpIMAd(Dest::R(3), Src::R(2), LU(2), Src::R(2, dxbc::MakeSwizzle(1, 0, 3, 2)));
  EmitDivide(a, Dest::R(3), Src::R(3), 3);
  a.OpBFI(Dest::R(dst, 0b0011), LU(8), LU(8), Src::R(2, dxbc::MakeSwizzle(2, 3, 2, 3)), Src::R(2));
  a.OpBFI(Dest::R(dst, 0b1100), LU(8), LU(8), Src::R(3, dxbc::MakeSwizzle(0, 0, 2, 3)),
          Src::R(3, dxbc::MakeSwizzle(0, 0, 0, 1)));
}

// r<dst> = the palette entries of texels 0-3 of `row`, the 2-bit indices in
// `indices` at 8 * row + 2 * column. r2-r6 are scratch.
void EmitSelectRow(dxbc::Assembler& a, uint32_t palette, const Src& indices, uint32_t row,
                   uint32_t dst) {
  a.OpUBFE(Dest::R(2), LU(2), Src::LU(8 * row, 8 * row + 2, 8 * row + 4, 8 * row + 6), indices);
  a.OpAnd(Dest::R(3), Src::R(2), LU(1));
  a.OpAnd(Dest::R(4), Src::R(2), LU(2));
  a.OpMovC(Dest::R(5), Src::R(3), R(palette, 1), R(palette, 0));
  a.OpMovC(Dest::R(6), Src::R(3), R(palette, 3), R(palette, 2));
  a.OpMovC(Dest::R(dst), Src::R(4), Src::R(6), Src::R(5));
}

// r<dst> = the 4-bit explicit alphas of texels 0-3 of `row`: the 64-bit
// block in (w0, w1), texel i in bits 4i-4i+3.
void EmitExplicitAlphaRow(dxbc::Assembler& a, const Src& w0, const Src& w1, uint32_t row,
                          uint32_t dst) {
  const uint32_t o = 16 * (row & 1);
  a.OpUBFE(Dest::R(dst), LU(4), Src::LU(o, o + 4, o + 8, o + 12), row < 2 ? w0 : w1);
}

// r5 = the interpolated alphas of texels 0-3 of `row`: the block in (w0,
// w1), a0 byte 0, a1 byte 1, the 3-bit index of texel i in bits 16 + 3i
// to 18 + 3i. r2-r7 are scratch.
void EmitInterpolatedAlphaRow(dxbc::Assembler& a, const Src& w0, const Src& w1, uint32_t row) {
  // r7.x = a0, r7.y = a1, r7.z = seven interpolated values (a0 > a1).
  a.OpUBFE(Dest::R(7, 0b0011), LU(8), Src::LU(0, 8, 0, 0), w0);
  a.OpULT(D(7, 2), R(7, 1), R(7, 0));
  // r2.x = the row's 12 index bits, r2 = the four indices.
  switch (row) {
    case 0:
      a.OpUBFE(D(2, 0), LU(12), LU(16), w0);
      break;
    case 1:
      // Bits 28-39: the row straddles the two words.
      a.OpUShR(D(2, 0), w0, LU(28));
      a.OpBFI(D(2, 0), LU(8), LU(4), w1, R(2, 0));
      break;
    case 2:
      a.OpUBFE(D(2, 0), LU(12), LU(8), w1);
      break;
    default:
      a.OpUShR(D(2, 0), w1, LU(20));
      break;
  }
  a.OpUBFE(Dest::R(2), LU(3), Src::LU(0, 3, 6, 9), R(2, 0));
  // r4 = k - 1; r5 = ((8 - k) * a0 + (k - 1) * a1) / 7, r6 = ((6 - k) * a0
  // + (k - 1) * a1) / 5 (meaningless where the weights are negative, and
  // replaced there).
  a.OpIAdd(Dest::R(4), Src::R(2), Src::LI(-1));
  a.OpIMAd(Dest::R(6), Src::R(4), R(7, 1), LU(0));
  a.OpIAdd(Dest::R(3), -Src::R(2), LU(8));
  a.OpIMAd(Dest::R(5), Src::R(3), R(7, 0), Src::R(6));
  EmitDivide(a, Dest::R(5), Src::R(5), 7);
  a.OpIAdd(Dest::R(3), -Src::R(2), LU(6));
  a.OpIMAd(Dest::R(6), Src::R(3), R(7, 0), Src::R(6));
  EmitDivide(a, Dest::R(6), Src::R(6), 5);
  a.OpIEq(Dest::R(3), Src::R(2), LU(6));
  a.OpMovC(Dest::R(6), Src::R(3), LU(0), Src::R(6));
  a.OpIEq(Dest::R(3), Src::R(2), LU(7));
  a.OpMovC(Dest::R(6), Src::R(3), LU(255), Src::R(6));
  a.OpMovC(Dest::R(5), R(7, 2), Src::R(5), Src::R(6));
  a.OpIEq(Dest::R(3), Src::R(2), LU(0));
  a.OpMovC(Dest::R(5), Src::R(3), R(7, 0), Src::R(5));
  a.OpIEq(Dest::R(3), Src::R(2), LU(1));
  a.OpMovC(Dest::R(5), Src::R(3), R(7, 1), Src::R(5));
}

// r<dst>.<component> = the four bytes of r<from> packed, x lowest.
void EmitPackBytes(dxbc::Assembler& a, uint32_t from, uint32_t dst, uint32_t component) {
  a.OpBFI(D(dst, component), LU(8), LU(8), R(from, 1), R(from, 0));
  a.OpBFI(D(dst, component), LU(8), LU(16), R(from, 2), R(dst, component));
  a.OpBFI(D(dst, component), LU(8), LU(24), R(from, 3), R(dst, component));
}

// r<dst>.<2 * pair>, .<2 * pair + 1> = the four 16-bit values of r<from>
// packed in twos, x lowest.
void EmitPackHalves(dxbc::Assembler& a, uint32_t from, uint32_t dst, uint32_t pair) {
  const uint32_t mask = pair ? 0b1100 : 0b0011;
  a.OpBFI(Dest::R(dst, mask), LU(16), LU(16), Src::R(from, dxbc::MakeSwizzle(1, 3, 1, 3)),
          Src::R(from, dxbc::MakeSwizzle(0, 2, 0, 2)));
}

std::vector<uint32_t> DecompressShader(const Decompressor& d) {
  ShaderParts parts = internal::TextureLoadShaderParts(d.guest_bpb_log2);
  dxbc::Assembler a(parts.code, parts.stat);
  internal::EmitTextureLoadRead(a, parts, {d.guest_bpb_log2, d.blocks_log2, Swap::kAll}, false,
                                false);
  const uint32_t blocks = 1u << d.blocks_log2;

  // Palettes kept through the rows: r10 to r13, one per block.
  switch (d.decoder) {
    case Decoder::kDXT1:
      for (uint32_t b = 0; b < blocks; ++b) EmitColorPalette(a, Word8(b, 0), 10 + b, true);
      break;
    case Decoder::kDXT3:
    case Decoder::kDXT5:
      for (uint32_t b = 0; b < blocks; ++b) EmitColorPalette(a, Word16(b, 2), 10 + b, false);
      break;
    case Decoder::kCTX1:
      for (uint32_t b = 0; b < blocks; ++b) EmitCTX1Palette(a, Word8(b, 0), 10 + b);
      break;
    default:
      break;
  }

  // r1.x = the destination element of the thread's first texel in row 0,
  // r1.y = elements per row.
  a.OpIShL(D(1, 1), R(0, 1), LU(2));
  a.OpIMAd(D(1, 0), R(0, 2), kHeightTexels, R(1, 1));
  a.OpIMAd(D(1, 0), R(1, 0), kHostPitch, kHostOffset);
  a.OpIShL(D(1, 2), R(0, 0), LU(2 + d.texel_bytes_log2));
  a.OpIAdd(D(1, 0), R(1, 0), R(1, 2));
  a.OpUShR(D(1, 0), R(1, 0), LU(4));
  a.OpUShR(D(1, 1), kHostPitch, LU(4));
  // r1.w = the first texel row of the block row.
  a.OpIShL(D(1, 3), R(0, 1), LU(2));

  // Stores of one row: r14 (and r15) at r1.x onwards.
  auto store = [&](uint32_t element, uint32_t reg) {
    if (element) {
      a.OpIAdd(D(1, 2), R(1, 0), LU(element));
      a.OpStoreUAVTyped(Dest::U(0, 0), R(1, 2), 1, Src::R(reg));
    } else {
      a.OpStoreUAVTyped(Dest::U(0, 0), R(1, 0), 1, Src::R(reg));
    }
  };

  for (uint32_t row = 0; row < 4; ++row) {
    if (row) {
      // Rows past the texture's height are outside the footprint.
      a.OpIAdd(D(1, 2), R(1, 3), LU(row));
      a.OpUGE(D(1, 2), R(1, 2), kHeightTexels);
      a.OpRetC(true, R(1, 2));
      a.OpIAdd(D(1, 0), R(1, 0), R(1, 1));
    }
    switch (d.decoder) {
      case Decoder::kDXT1:
        for (uint32_t b = 0; b < blocks; ++b) {
          EmitSelectRow(a, 10 + b, Word8(b, 1), row, 14);
          store(b, 14);
        }
        break;
      case Decoder::kDXT3:
      case Decoder::kDXT5:
        for (uint32_t b = 0; b < blocks; ++b) {
          EmitSelectRow(a, 10 + b, Word16(b, 3), row, 14);
          if (d.decoder == Decoder::kDXT3) {
            EmitExplicitAlphaRow(a, Word16(b, 0), Word16(b, 1), row, 5);
            a.OpIMAd(Dest::R(5), Src::R(5), LU(17), LU(0));
          } else {
            EmitInterpolatedAlphaRow(a, Word16(b, 0), Word16(b, 1), row);
          }
          a.OpBFI(Dest::R(14), LU(8), LU(24), Src::R(5), Src::R(14));
          store(b, 14);
        }
        break;
      case Decoder::kDXN:
        for (uint32_t b = 0; b < blocks; ++b) {
          // Red from the first half, green from the second.
          EmitInterpolatedAlphaRow(a, Word16(b, 0), Word16(b, 1), row);
          a.OpMov(Dest::R(15), Src::R(5));
          EmitInterpolatedAlphaRow(a, Word16(b, 2), Word16(b, 3), row);
          a.OpBFI(Dest::R(15), LU(8), LU(8), Src::R(5), Src::R(15));
          EmitPackHalves(a, 15, 14, b);
        }
        store(0, 14);
        break;
      case Decoder::kDXT3A:
        for (uint32_t b = 0; b < blocks; ++b) {
          EmitExplicitAlphaRow(a, Word8(b, 0), Word8(b, 1), row, 5);
          a.OpIMAd(Dest::R(5), Src::R(5), LU(17), LU(0));
          EmitPackBytes(a, 5, 14, b);
        }
        store(0, 14);
        break;
      case Decoder::kDXT3AAs1111:
        for (uint32_t b = 0; b < blocks; ++b) {
          // B4G4R4A4 with blue in bits 0-3: alpha bit 1 is blue, 2 green,
          // 3 red, 0 alpha, each 0 or 15.
          EmitExplicitAlphaRow(a, Word8(b, 0), Word8(b, 1), row, 5);
          const uint32_t nibble_of_bit[4] = {3, 0, 1, 2};
          for (uint32_t bit = 0; bit < 4; ++bit) {
            a.OpUBFE(Dest::R(6), LU(1), LU(bit), Src::R(5));
            a.OpIMAd(Dest::R(7), Src::R(6), LU(0xFu << (4 * nibble_of_bit[bit])),
                     bit ? Src::R(7) : LU(0));
          }
          EmitPackHalves(a, 7, 14 + b / 2, b % 2);
        }
        store(0, 14);
        store(1, 15);
        break;
      case Decoder::kDXT5A:
        for (uint32_t b = 0; b < blocks; ++b) {
          EmitInterpolatedAlphaRow(a, Word8(b, 0), Word8(b, 1), row);
          EmitPackBytes(a, 5, 14, b);
        }
        store(0, 14);
        break;
      case Decoder::kCTX1:
        for (uint32_t b = 0; b < blocks; ++b) {
          EmitSelectRow(a, 10 + b, Word8(b, 1), row, 7);
          EmitPackHalves(a, 7, 14 + b / 2, b % 2);
        }
        store(0, 14);
        store(1, 15);
        break;
    }
  }
  a.OpRet();
  return BuildContainer(parts);
}

}  // namespace

std::vector<NamedShader> TextureLoadDecompressShaders() {
  std::vector<NamedShader> shaders;
  for (const Decompressor& d : kDecompressors) {
    shaders.push_back({std::string("texture_load_") + d.name + "_cs", DecompressShader(d)});
  }
  return shaders;
}

}  // namespace qel::tools::d3d12
