// Memory export: the collected eM values converted to the stream's element
// format and byte order and written to guest memory through the
// shared-memory UAV, as eA describes the stream.

#include <array>
#include <utility>
#include <vector>

#include "graphics/dxbc/shader_translator.h"

namespace qel::graphics {

using dxbc::Dest;
using dxbc::Src;

namespace {

// Formats packed into one dword or less from integers.
struct PackedExportFormat {
  // Format numbers that share this layout. They become case labels of one switch, so a number may
  // appear in one row only and must differ from the constants below.
  std::vector<std::uint32_t> numbers;
  // Field widths in bits from x to w, with x in the lowest bits. The first zero ends the packing.
  std::array<std::uint32_t, 4> widths;
  // Log2 of the element's size in bytes.
  std::int32_t size_log2;
};

// In each row the widths add up to 8 << size_log2 bits, for example 5 + 6 + 5 = 16 with a
// size_log2 of 1. A new row must keep this, as the store takes its element size from size_log2
// alone.
const std::vector<PackedExportFormat>& PackedExportFormats() {
  static const std::vector<PackedExportFormat> formats = {
      {{2, 8, 9}, {8, 0, 0, 0}, 0},
      {{3}, {5, 5, 5, 1}, 1},
      {{4}, {5, 6, 5, 0}, 1},
      {{5}, {5, 5, 6, 0}, 1},
      {{6, 14, 50}, {8, 8, 8, 8}, 2},
      {{7, 54}, {10, 10, 10, 2}, 2},
      {{10}, {8, 8, 0, 0}, 1},
      {{15}, {4, 4, 4, 4}, 1},
      {{16, 55}, {11, 11, 10, 0}, 2},
      {{17, 56}, {10, 11, 11, 0}, 2},
      {{24}, {16, 0, 0, 0}, 1},
      {{25}, {16, 16, 0, 0}, 2},
  };
  return formats;
}

// These have their own cases because they fill more than one dword or hold floats, which the
// integer conversion and single-dword packing for the table do not cover.
constexpr std::uint32_t kFormat16x4 = 26;
constexpr std::uint32_t kFormat16Float = 30;
constexpr std::uint32_t kFormat16x2Float = 31;
constexpr std::uint32_t kFormat16x4Float = 32;
constexpr std::uint32_t kFormat32Float = 36;
constexpr std::uint32_t kFormat32x2Float = 37;
constexpr std::uint32_t kFormat32x4Float = 38;

}  // namespace

// Bits 0 to 4 of eM_pending select eM0 to eM4 while the shader is translated; whether each was
// really written is tested again in the emitted code, from the bits in m's y. The values are
// converted in place, so after an export the eM temporaries no longer hold what the shader wrote.
void DxbcShaderTranslator::ExportToMemory(std::uint8_t eM_pending) {
  eM_pending &= 0b11111;
  if (!eM_pending) {
    return;
  }
  std::vector<std::uint32_t> data;
  for (std::uint32_t k = 0; k < 5; ++k) {
    // An eM that was never given a temporary is left out of data, though its bit stays set in
    // eM_pending.
    if ((eM_pending & (1u << k)) && system_temps_memexport_data_[k] != kUnassigned) {
      data.push_back(k);
    }
  }
  if (data.empty()) {
    return;
  }
  const std::uint32_t m = system_temp_memexport_enabled_and_eM_written_;
  const std::uint32_t ea = system_temp_memexport_address_;
  auto eM = [this](std::uint32_t k) { return system_temps_memexport_data_[k]; };
  auto component = [](std::uint32_t temp, std::uint32_t c) { return Src::R(temp, c * 0x55); };

  a_.OpIf(true, Src::R(m, dxbc::kSwizzleXXXX));
  // x format, signed, integer, w the element size's log2.
  const std::uint32_t control = PushSystemTemp();
  const std::uint32_t scratch = PushSystemTemp();
  const Src cx = component(control, 0), cy = component(control, 1), cz = component(control, 2),
            cw = component(control, 3);

  // The record: eA.x marked 01 in its top bits, y-w floats with the biased
  // exponent 150 holding integers in their mantissas.
  a_.OpUShR(Dest::R(control), Src::R(ea), Src::LU(30, 23, 23, 23));
  // The shift by 23 keeps the sign as well, so a negative float fails too. With exponent 150 the
  // float is 2^23 plus its mantissa: 0x4B000005 is 8388613 and carries the integer 5.
  a_.OpIEq(Dest::R(control), Src::R(control), Src::LU(1, 0x96, 0x96, 0x96));
  // Folds z into x and w into y, then y into x, so x is nonzero only if all four components match.
  a_.OpAnd(Dest::R(control, 0b0011), Src::R(control), Src::R(control, dxbc::MakeSwizzle(2, 3, 2, 3)));
  a_.OpAnd(Dest::R(control, 0b0001), cx, cy);
  a_.OpIf(true, cx);
  {
    const Src ea_z = component(ea, 2);
    // Red and blue swapped.
    a_.OpIBFE(Dest::R(control, 0b0001), Src::LU(1), Src::LU(19), ea_z);
    // The swap comes before conversion because the fields can differ in width. Each movc reads its
    // sources before writing, so x and z trade places without a scratch.
    for (std::uint32_t k : data) {
      a_.OpMovC(Dest::R(eM(k), 0b0101), cx, Src::R(eM(k), dxbc::MakeSwizzle(2, 1, 0, 3)),
                Src::R(eM(k)));
    }
    // Format in bits 8 to 13, the signed flag in bit 16 and the integer flag in bit 17. This
    // replaces the swap flag in x, which is no longer needed.
    a_.OpUBFE(Dest::R(control, 0b0111), Src::LU(6, 1, 1, 0), Src::LU(8, 16, 17, 0), ea_z);
    // A format that no case below handles keeps this -1, which matches no case in the store's
    // switch, so nothing is written for it.
    a_.OpMov(Dest::R(control, 0b1000), Src::LI(-1));

    // Integer conversion of the components of nonzero width.
    auto convert = [&](const std::array<std::uint32_t, 4>& widths) {
      std::uint32_t present = 0;
      float signed_min[4] = {}, signed_max[4] = {}, signed_scale[4] = {};
      float unsigned_max[4] = {}, unsigned_scale[4] = {};
      for (std::uint32_t i = 0; i < 4; ++i) {
        const std::uint32_t w = widths[i];
        if (!w) {
          continue;
        }
        present |= 1u << i;
        // For a width of 8 the signed limits are -128 and 127 with a scale of 127, and the
        // unsigned ones 255 and 255. Lanes of zero width stay 0 here and are kept out of the
        // writes by the present mask.
        signed_min[i] = -float(1ull << (w - 1));
        signed_max[i] = float((1ull << (w - 1)) - 1);
        signed_scale[i] = w >= 3 ? float((1ull << (w - 1)) - 1) : 1.0f;
        unsigned_max[i] = float((1ull << w) - 1);
        unsigned_scale[i] = w >= 2 ? float((1ull << w) - 1) : 1.0f;
      }
      auto lf = [](const float (&v)[4]) { return Src::LF(v[0], v[1], v[2], v[3]); };
      for (std::uint32_t k : data) {
        const Dest value = Dest::R(eM(k), present);
        const Src value_src = Src::R(eM(k));
        // NaN becomes 0.
        a_.OpEq(Dest::R(scratch, present), value_src, value_src);
        // Done before clamping, since max with a NaN returns the other operand: a signed 8-bit
        // integer would otherwise come out as -128.
        a_.OpAnd(value, value_src, Src::R(scratch));
      }
      a_.OpIf(true, cy);
      {
        a_.OpIf(true, cz);
        for (std::uint32_t k : data) {
          // The clamp must precede packing, which keeps just the low bits of a field: an unclamped
          // 300 would be stored in 8 bits as 44.
          a_.OpMax(Dest::R(eM(k), present), Src::R(eM(k)), lf(signed_min));
          a_.OpMin(Dest::R(eM(k), present), Src::R(eM(k)), lf(signed_max));
        }
        a_.OpElse();
        for (std::uint32_t k : data) {
          a_.OpMax(Dest::R(eM(k), present), Src::R(eM(k)), Src::LF(-1.0f));
          a_.OpMin(Dest::R(eM(k), present), Src::R(eM(k)), Src::LF(1.0f));
          a_.OpMul(Dest::R(eM(k), present), Src::R(eM(k)), lf(signed_scale));
        }
        a_.OpEndIf();
        // Half away from zero: 0.5 with the value's sign, then truncation.
        for (std::uint32_t k : data) {
          // For a normalised 8-bit -0.3, the scaled -38.1 becomes -38.6 and truncates to -38,
          // whose low byte is 0xDA. The upper limit 127 becomes 127.5 and still truncates to 127,
          // so rounding can't leave the clamped range.
          a_.OpBFI(Dest::R(scratch, present), Src::LU(31), Src::LU(0), Src::LF(0.5f),
                   Src::R(eM(k)));
          a_.OpAdd(Dest::R(eM(k), present), Src::R(eM(k)), Src::R(scratch));
          a_.OpFToI(Dest::R(eM(k), present), Src::R(eM(k)));
        }
      }
      a_.OpElse();
      {
        a_.OpIf(true, cz);
        for (std::uint32_t k : data) {
          a_.OpMax(Dest::R(eM(k), present), Src::R(eM(k)), Src::LF(0.0f));
          a_.OpMin(Dest::R(eM(k), present), Src::R(eM(k)), lf(unsigned_max));
        }
        a_.OpElse();
        for (std::uint32_t k : data) {
          a_.OpMov(Dest::R(eM(k), present), Src::R(eM(k)), true);
          a_.OpMul(Dest::R(eM(k), present), Src::R(eM(k)), lf(unsigned_scale));
        }
        a_.OpEndIf();
        for (std::uint32_t k : data) {
          // No sign to copy here, as the values are at least 0: 0.5 in 8 bits scales to 127.5,
          // becomes 128.0 and is stored as 128.
          a_.OpAdd(Dest::R(eM(k), present), Src::R(eM(k)), Src::LF(0.5f));
          a_.OpFToU(Dest::R(eM(k), present), Src::R(eM(k)));
        }
      }
      a_.OpEndIf();
    };

    a_.OpSwitch(cx);
    for (const PackedExportFormat& format : PackedExportFormats()) {
      for (std::uint32_t number : format.numbers) {
        a_.OpCase(Src::LU(number));
      }
      convert(format.widths);
      for (std::uint32_t k : data) {
        // x is already at bit 0, and the others are inserted above it. With widths 5, 6, 5 y goes
        // to bit 5 and z to bit 11, so x = 31, y = 0, z = 1 gives 0x081F. Each insert takes just
        // the field's width, dropping the sign extension of a negative value; in elements under 32
        // bits, x's own can remain above the element until the store masks it.
        std::uint32_t offset = format.widths[0];
        for (std::uint32_t i = 1; i < 4 && format.widths[i]; ++i) {
          a_.OpBFI(Dest::R(eM(k), 0b0001), Src::LU(format.widths[i]), Src::LU(offset),
                   component(eM(k), i), component(eM(k), 0));
          offset += format.widths[i];
        }
      }
      a_.OpMov(Dest::R(control, 0b1000), Src::LI(format.size_log2));
      a_.OpEndCase();
    }
    a_.OpCase(Src::LU(kFormat16x4));
    convert({16, 16, 16, 16});
    for (std::uint32_t k : data) {
      // One instruction builds both dwords, x from x and y, y from z and w. Split in two, the
      // first write could destroy a source of the second.
      a_.OpBFI(Dest::R(eM(k), 0b0011), Src::LU(16), Src::LU(16),
               Src::R(eM(k), dxbc::MakeSwizzle(1, 3, 1, 3)),
               Src::R(eM(k), dxbc::MakeSwizzle(0, 2, 0, 2)));
    }
    a_.OpMov(Dest::R(control, 0b1000), Src::LI(3));
    a_.OpEndCase();
    const std::pair<std::uint32_t, std::uint32_t> half_formats[] = {
        {kFormat16Float, 1}, {kFormat16x2Float, 2}, {kFormat16x4Float, 4}};
    for (const auto& [number, count] : half_formats) {
      a_.OpCase(Src::LU(number));
      for (std::uint32_t k : data) {
        // The half lands in the low 16 bits of each component, ready for the same pairing as the
        // 16-bit integers.
        a_.OpF32ToF16(Dest::R(eM(k), (1u << count) - 1), Src::R(eM(k)));
        if (count == 2) {
          a_.OpBFI(Dest::R(eM(k), 0b0001), Src::LU(16), Src::LU(16), component(eM(k), 1),
                   component(eM(k), 0));
        } else if (count == 4) {
          a_.OpBFI(Dest::R(eM(k), 0b0011), Src::LU(16), Src::LU(16),
                   Src::R(eM(k), dxbc::MakeSwizzle(1, 3, 1, 3)),
                   Src::R(eM(k), dxbc::MakeSwizzle(0, 2, 0, 2)));
        }
      }
      a_.OpMov(Dest::R(control, 0b1000), Src::LI(count == 1 ? 1 : (count == 2 ? 2 : 3)));
      a_.OpEndCase();
    }
    const std::pair<std::uint32_t, std::int32_t> float_formats[] = {
        {kFormat32Float, 2}, {kFormat32x2Float, 3}, {kFormat32x4Float, 4}};
    for (const auto& [number, size_log2] : float_formats) {
      a_.OpCase(Src::LU(number));
      // The float32 bits are stored as they are, so only the size is needed.
      a_.OpMov(Dest::R(control, 0b1000), Src::LI(size_log2));
      a_.OpEndCase();
    }
    a_.OpEndSwitch();

    // Byte order: 4 swaps dword pairs and 5 reverses the dwords, both then
    // as 2; 1 and 2 swap the bytes of each half, 2 and 3 the halves.
    a_.OpUBFE(Dest::R(control, 0b0001), Src::LU(3), Src::LU(0), ea_z);
    a_.OpIEq(Dest::R(control, 0b0110), cx, Src::LU(0, 4, 5, 0));
    for (std::uint32_t k : data) {
      a_.OpMovC(Dest::R(eM(k)), cy, Src::R(eM(k), dxbc::MakeSwizzle(1, 0, 3, 2)), Src::R(eM(k)));
      a_.OpMovC(Dest::R(eM(k)), cz, Src::R(eM(k), dxbc::MakeSwizzle(3, 2, 1, 0)), Src::R(eM(k)));
    }
    a_.OpOr(Dest::R(control, 0b0010), cy, cz);
    a_.OpMovC(Dest::R(control, 0b0001), cy, Src::LU(2), cx);
    // For 0x11223344, order 1 gives 0x22114433, order 2 0x44332211 and order 3 0x33441122. Other
    // values left in x match no case and change nothing.
    a_.OpSwitch(cx);
    a_.OpCase(Src::LU(1));
    a_.OpCase(Src::LU(2));
    for (std::uint32_t k : data) {
      a_.OpAnd(Dest::R(scratch), Src::R(eM(k)), Src::LU(0x00FF00FF));
      a_.OpUShR(Dest::R(eM(k)), Src::R(eM(k)), Src::LU(8));
      a_.OpAnd(Dest::R(eM(k)), Src::R(eM(k)), Src::LU(0x00FF00FF));
      // The two masked halves share no bits, so multiplying by 256 and adding acts as a shift and
      // an or.
      a_.OpUMAd(Dest::R(eM(k)), Src::R(scratch), Src::LU(256), Src::R(eM(k)));
    }
    a_.OpEndCase();
    a_.OpEndSwitch();
    // A second switch, because order 2 needs both steps while 1 and 3 need one each.
    a_.OpSwitch(cx);
    a_.OpCase(Src::LU(2));
    a_.OpCase(Src::LU(3));
    for (std::uint32_t k : data) {
      a_.OpUShR(Dest::R(scratch), Src::R(eM(k)), Src::LU(16));
      a_.OpBFI(Dest::R(eM(k)), Src::LU(16), Src::LU(16), Src::R(eM(k)), Src::R(scratch));
    }
    a_.OpEndCase();
    a_.OpEndSwitch();

    // Addresses: x index, y count, z base in dwords. Each element's dword
    // address, from the base's 30 bits, stays below 2^31, so none wraps at
    // 4 GiB back into the shared memory; what lies outside it is dropped.
    a_.OpAnd(Dest::R(control, 0b0011), Src::R(ea, dxbc::MakeSwizzle(1, 3, 1, 3)),
             Src::LU(0x7FFFFF));
    // If the index is already past the count, so are the later positions, and the whole store is
    // skipped. Both are 23-bit values, so the signed comparison holds and adding up to 4 can't
    // overflow.
    a_.OpILT(Dest::R(control, 0b0100), cx, cy);
    a_.OpIf(true, cz);
    {
      // Drops the 01 marker from the base. z held the condition that the if above has already
      // consumed.
      a_.OpAnd(Dest::R(control, 0b0100), component(ea, 0), Src::LU(0x3FFFFFFF));
      // eM1-eM4: lane k - 1 of the position and allowed temporaries.
      std::uint32_t position_1_4 = kUnassigned, allowed_1_4 = kUnassigned;
      // Tests eM_pending, not data; the pop at the end repeats this same condition so that pushes
      // and pops stay balanced.
      if (eM_pending & 0b11110) {
        position_1_4 = PushSystemTemp();
        allowed_1_4 = PushSystemTemp();
        a_.OpIAdd(Dest::R(position_1_4), cx, Src::LU(1, 2, 3, 4));
        a_.OpILT(Dest::R(allowed_1_4), Src::R(position_1_4), cy);
        // Bits 1 to 4 of m's y tell which of eM1 to eM4 were written at run time; an unwritten one
        // leaves its element in memory untouched.
        a_.OpAnd(Dest::R(scratch), Src::R(m, dxbc::kSwizzleYYYY), Src::LU(2, 4, 8, 16));
        a_.OpINE(Dest::R(scratch), Src::R(scratch), Src::LU(0));
        a_.OpAnd(Dest::R(allowed_1_4), Src::R(allowed_1_4), Src::R(scratch));
      }
      // eM0: its position is the index in the control's x, allowed in y.
      if (eM_pending & 1) {
        // Overwrites the count in y, so it must follow the comparison of positions 1 to 4 with it.
        // eM0's own index was checked by the enclosing if.
        a_.OpAnd(Dest::R(control, 0b0010), Src::R(m, dxbc::kSwizzleYYYY), Src::LU(1));
      }
      auto position_of = [&](std::uint32_t k) {
        return k ? component(position_1_4, k - 1) : cx;
      };
      auto allowed_of = [&](std::uint32_t k) {
        return k ? component(allowed_1_4, k - 1) : cy;
      };
      constexpr std::uint32_t kSharedMemoryDwords = 1u << 27;
      const Src sx = component(scratch, 0), sy = component(scratch, 1), sz = component(scratch, 2),
                sw = component(scratch, 3);
      const std::uint32_t uav = UseSharedMemoryUav();
      a_.OpSwitch(cw);
      for (std::uint32_t size_log2 = 0; size_log2 <= 4; ++size_log2) {
        a_.OpCase(Src::LU(size_log2));
        for (std::uint32_t k : data) {
          a_.OpIf(true, allowed_of(k));
          const Src position = position_of(k);
          if (size_log2 <= 1) {
            // Bytes beside the element in its dword may belong to other
            // invocations: and out its bits, then or in the value.
            const std::uint32_t element_mask = size_log2 ? 0xFFFF : 0xFF;
            // Four bytes or two halves to a dword: byte position 7 is dword 1 with a shift of 24,
            // and 16-bit position 3 is dword 1 with a shift of 16.
            a_.OpUShR(Dest::R(scratch, 0b0010), position, Src::LU(2 - size_log2));
            a_.OpIAdd(Dest::R(scratch, 0b0010), sy, cz);
            a_.OpULT(Dest::R(scratch, 0b1000), sy, Src::LU(kSharedMemoryDwords));
            a_.OpIf(true, sw);
            a_.OpAnd(Dest::R(scratch, 0b0001), position, Src::LU(size_log2 ? 1 : 3));
            a_.OpIShL(Dest::R(scratch, 0b0001), sx, Src::LU(size_log2 ? 4 : 3));
            // The bounds check above works in dwords, while the UAV operations take byte
            // addresses.
            a_.OpIShL(Dest::R(scratch, 0b0010), sy, Src::LU(2));
            a_.OpIShL(Dest::R(scratch, 0b0100), Src::LU(element_mask), sx);
            a_.OpNot(Dest::R(scratch, 0b0100), sz);
            a_.OpAtomicAnd(Dest::U(uav, 0, 0b0001), sy, 1, sz);
            // Removes any sign extension above the element, which the atomic or would otherwise
            // put into its neighbours.
            a_.OpAnd(Dest::R(scratch, 0b0100), component(eM(k), 0), Src::LU(element_mask));
            a_.OpIShL(Dest::R(scratch, 0b0100), sz, sx);
            a_.OpAtomicOr(Dest::U(uav, 0, 0b0001), sy, 1, sz);
            a_.OpEndIf();
          } else {
            const std::uint32_t words = 1u << (size_log2 - 2);
            const std::uint32_t mask = (1u << words) - 1;
            if (size_log2 > 2) {
              a_.OpIShL(Dest::R(scratch, 0b0010), position, Src::LU(size_log2 - 2));
              a_.OpIAdd(Dest::R(scratch, 0b0010), sy, cz);
            } else {
              a_.OpIAdd(Dest::R(scratch, 0b0010), position, cz);
            }
            // The whole element inside, or the dwords of it that are.
            a_.OpULT(Dest::R(scratch, 0b1000), sy, Src::LU(kSharedMemoryDwords - words + 1));
            a_.OpIf(true, sw);
            a_.OpIShL(Dest::R(scratch, 0b0100), sy, Src::LU(2));
            a_.OpStoreRaw(Dest::U(uav, 0, mask), sz, Src::R(eM(k)));
            if (words > 1) {
              a_.OpElse();
              // The base need not be a multiple of the element size, so an element can straddle
              // the end. Each dword is tested by itself; for an element wholly outside, none
              // passes.
              for (std::uint32_t j = 0; j < words; ++j) {
                a_.OpIAdd(Dest::R(scratch, 0b0100), sy, Src::LU(j));
                a_.OpULT(Dest::R(scratch, 0b1000), sz, Src::LU(kSharedMemoryDwords));
                a_.OpIf(true, sw);
                a_.OpIShL(Dest::R(scratch, 0b0100), sz, Src::LU(2));
                a_.OpStoreRaw(Dest::U(uav, 0, 0b0001), sz, component(eM(k), j));
                a_.OpEndIf();
              }
            }
            a_.OpEndIf();
          }
          a_.OpEndIf();
        }
        a_.OpEndCase();
      }
      a_.OpEndSwitch();
      if (eM_pending & 0b11110) {
        PopSystemTemp(2);
      }
    }
    a_.OpEndIf();
  }
  a_.OpEndIf();
  // Releases control and scratch, after the optional pair pushed later has been popped.
  PopSystemTemp(2);
  a_.OpEndIf();
}

}  // namespace qel::graphics
