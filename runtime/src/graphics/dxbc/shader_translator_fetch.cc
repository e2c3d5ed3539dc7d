// Vertex fetches: guest vertex data read straight from the mirror of guest
// memory with raw loads, its byte order undone and its format unpacked in
// the shader, so no vertex buffer is ever converted on the CPU.

#include <bit>
#include <cmath>

#include "graphics/dxbc/shader_translator.h"
#include "qel/graphics/ucode.h"

namespace qel::graphics {

using dxbc::Dest;
using dxbc::Src;

namespace {

// The count becomes a write mask for unpacking, so a format not listed here yields 0 and every
// component read from it ends up as 0.
std::uint32_t VertexFormatComponentCount(xenos::VertexFormat format) {
  using F = xenos::VertexFormat;
  switch (format) {
    case F::k_32:
    case F::k_32_FLOAT:
      return 1;
    case F::k_16_16:
    case F::k_16_16_FLOAT:
    case F::k_32_32:
    case F::k_32_32_FLOAT:
      return 2;
    case F::k_10_11_11:
    case F::k_11_11_10:
    case F::k_32_32_32_FLOAT:
      return 3;
    case F::k_8_8_8_8:
    case F::k_2_10_10_10:
    case F::k_16_16_16_16:
    case F::k_16_16_16_16_FLOAT:
    case F::k_32_32_32_32:
    case F::k_32_32_32_32_FLOAT:
      return 4;
    default:
      return 0;
  }
}

// Bit fields of the packed formats; width 0 for the others.
struct VertexFormatFields {
  // A nonzero first width is what marks a format as packed. Offsets count from the lowest bit of
  // the component's own source word.
  std::uint32_t widths[4];
  std::uint32_t offsets[4];
  // The loaded word each component comes from.
  std::uint32_t source_swizzle;
  bool is_float16;
};

VertexFormatFields GetVertexFormatFields(xenos::VertexFormat format) {
  using F = xenos::VertexFormat;
  switch (format) {
    case F::k_8_8_8_8:
      return {{8, 8, 8, 8}, {0, 8, 16, 24}, dxbc::kSwizzleXXXX, false};
    case F::k_2_10_10_10:
      return {{10, 10, 10, 2}, {0, 10, 20, 30}, dxbc::kSwizzleXXXX, false};
    case F::k_10_11_11:
      return {{11, 11, 10, 0}, {0, 11, 22, 0}, dxbc::kSwizzleXXXX, false};
    case F::k_11_11_10:
      // The lowest bits belong to x: 10 bits from 0, then 11 from 10 and 11 from 21, filling the
      // 32 bits of one word.
      return {{10, 11, 11, 0}, {0, 10, 21, 0}, dxbc::kSwizzleXXXX, false};
    case F::k_16_16:
      return {{16, 16, 0, 0}, {0, 16, 0, 0}, dxbc::kSwizzleXXXX, false};
    case F::k_16_16_FLOAT:
      return {{16, 16, 0, 0}, {0, 16, 0, 0}, dxbc::kSwizzleXXXX, true};
    case F::k_16_16_16_16:
      // The offsets restart at 0 for z because x and y come from the first loaded word, z and w
      // from the second.
      return {{16, 16, 16, 16}, {0, 16, 0, 16}, dxbc::MakeSwizzle(0, 0, 1, 1), false};
    case F::k_16_16_16_16_FLOAT:
      return {{16, 16, 16, 16}, {0, 16, 0, 16}, dxbc::MakeSwizzle(0, 0, 1, 1), true};
    default:
      return {{0, 0, 0, 0}, {0, 0, 0, 0}, dxbc::kSwizzleXYZW, false};
  }
}

// These formats need no bit extraction but still need conversion to float, unlike the 32-bit float
// formats, whose loaded words are already the values.
bool IsVertexFormatInteger32(xenos::VertexFormat format) {
  using F = xenos::VertexFormat;
  return format == F::k_32 || format == F::k_32_32 || format == F::k_32_32_32_32;
}

}  // namespace

// Emits the whole fetch in order: address, range mask, raw load, byte swap, unpacking, store. The
// result temporary first holds the raw words, with w and x as scratch before loading, and then the
// unpacked floats in the same components.
void DxbcShaderTranslator::ProcessVertexFetchInstruction(
    const ParsedVertexFetchInstruction& instr) {
  // The text has to be in the buffer before the predication update, which is what emits it.
  if (emit_source_map_) {
    instruction_disassembly_buffer_.Reset();
    instr.Disassemble(instruction_disassembly_buffer_);
  }
  UpdateInstructionPredicationAndEmitDisassembly(instr.is_predicated, instr.predicate_condition);

  const InstructionResult& result = instr.result;
  const ParsedVertexFetchInstruction::Attributes& attributes = instr.attributes;
  const xenos::VertexFormat format = attributes.data_format;
  // Format components the written components read (constants read none).
  const std::uint32_t used_components = result.GetUsedResultComponents();
  const std::uint32_t needed_words = xenos::GetVertexFormatNeededWords(format, used_components);
  // With no words to load and no address to leave behind, a mini fetch is done here. A full fetch
  // has to go on, since later mini fetches use its address.
  if (!needed_words && instr.is_mini_fetch) {
    StoreResult(result, Src::LF(0.0f));
    return;
  }

  const std::uint32_t r = system_temp_result_;
  const Src r_w = Src::R(r, dxbc::kSwizzleWWWW);
  const std::uint32_t fetch_constant_index = instr.operands[1].storage_index;
  // Two dwords per fetch constant, two constants per register.
  auto fetch_dword = [&](std::uint32_t dword) {
    // Multiplying by 0x55 repeats a two-bit component index in all four swizzle positions. For
    // constant 5 and dword 1 this is register 2, component 2 + 1 = 3, swizzle 0xFF.
    return Src::CB(UseConstantBuffer(cbuffer_index_fetch_constants_),
                   std::uint32_t(CbufferRegister::kFetchConstants), fetch_constant_index >> 1,
                   (((fetch_constant_index & 1) << 1) + dword) * 0x55);
  };
  const std::uint32_t address_temp = system_temp_grad_v_vfetch_address_;
  const Dest address = Dest::R(address_temp, 0b1000);
  const Src address_src = Src::R(address_temp, dxbc::kSwizzleWWWW);

  // The address in dwords: a mini fetch reads the vertex of the full fetch
  // before it.
  if (!instr.is_mini_fetch) {
    // Without a stride the index has no effect, so its operand isn't loaded and the base address
    // is used alone. The shift turns bytes into dwords.
    if (!attributes.stride) {
      a_.OpUShR(address, fetch_dword(0), Src::LU(2));
    } else {
      bool index_pushed = false;
      const Src index = LoadOperand(instr.operands[0], 0b0001, index_pushed).Select(0);
      // Both paths round down before the integer conversion, which truncates toward zero and would
      // turn -0.5 into 0 instead of -1. An index of 2.5 becomes 3 when rounded and 2 otherwise.
      if (attributes.is_index_rounded) {
        a_.OpAdd(address, index, Src::LF(0.5f));
        a_.OpRoundNI(address, address_src);
      } else {
        a_.OpRoundNI(address, index);
      }
      if (index_pushed) {
        PopSystemTemp();
      }
      a_.OpFToI(address, address_src);
      a_.OpUShR(Dest::R(r, 0b1000), fetch_dword(0), Src::LU(2));
      // Index times stride plus base, all in dwords: index 3, stride 6 and base 0x100 give 0x112.
      a_.OpIMAd(address, address_src, Src::LI(std::int32_t(attributes.stride)), r_w);
    }
  }
  if (!needed_words) {
    StoreResult(result, Src::LF(0.0f));
    return;
  }

  // The mask is nonzero here because both kinds of fetch have returned otherwise; a zero mask
  // would give a word index of 32.
  const std::uint32_t first_word = std::uint32_t(std::countr_zero(needed_words));
  const std::int32_t first_word_offset = attributes.offset + std::int32_t(first_word);
  Src first_word_address = address_src;
  if (first_word_offset) {
    // The offset sum goes to the result's w, not back to the address temporary, so a following
    // mini fetch still starts from the vertex address without this attribute's offset.
    a_.OpIAdd(Dest::R(r, 0b1000), address_src, Src::LI(first_word_offset));
    first_word_address = r_w;
  }
  // Words outside the shared memory read as zero: word k lies inside when
  // the first word's dword address is below the end by more than the words
  // between them (an address wrapped at 4 GiB is outside too). Each load's
  // address is clamped to the end, where the view itself reads zero.
  constexpr std::uint32_t kSharedMemoryDwords = 1u << 27;
  const std::uint32_t inside = PushSystemTemp();
  const std::uint32_t load_address = PushSystemTemp();
  {
    std::uint32_t limits[4] = {};
    for (std::uint32_t k = first_word; k < 4; ++k) {
      // For needed words 0b0110 the first word is 1, so y is compared with 2^27 and z with 2^27 -
      // 1. Entries before the first word stay 0 and are masked out of the comparison.
      limits[k] = kSharedMemoryDwords - (k - first_word);
    }
    a_.OpULT(Dest::R(inside, needed_words), first_word_address.Select(0),
             Src::LU(limits[0], limits[1], limits[2], limits[3]));
  }
  const Src load_address_src = Src::R(load_address, dxbc::kSwizzleXXXX);

  // Guest memory is the SRV unless the backend bound it as the UAV.
  a_.OpAnd(Dest::R(r, 0b0001), SystemConstantSrc(SystemConstant::kFlags, dxbc::kSwizzleXXXX),
           Src::LU(kSysFlag_SharedMemoryIsUAV));
  a_.OpIf(false, Src::R(r, dxbc::kSwizzleXXXX));
  const std::uint32_t srv = UseSharedMemorySrv();
  const std::uint32_t uav = UseSharedMemoryUav();
  for (std::uint32_t branch = 0; branch < 2; ++branch) {
    if (branch) {
      a_.OpElse();
    }
    auto resource = [&](std::uint32_t swizzle) {
      return branch ? Src::U(uav, 0, swizzle) : Src::T(srv, 0, swizzle);
    };
    // Both branches are emitted but only one runs, so each starts again from the first word's
    // address and can't rely on the w written in the other.
    Src word_address = first_word_address;
    std::uint32_t address_word = first_word;
    std::uint32_t remaining = needed_words;
    while (remaining) {
      // Each pass takes one run of adjacent words. For 0b1011 the first run starts at 0 with
      // length 2, leaving 0b1000 for a second run at 3 with length 1.
      const std::uint32_t start = std::uint32_t(std::countr_zero(remaining));
      const std::uint32_t length = std::uint32_t(std::countr_one(remaining >> start));
      remaining &= ~(((1u << length) - 1) << start);
      if (start != address_word) {
        // The result's w can hold the address between runs because runs go upward: only the last
        // one can load word 3 and overwrite it.
        a_.OpIAdd(Dest::R(r, 0b1000), word_address,
                  Src::LI(std::int32_t(start) - std::int32_t(address_word)));
        word_address = r_w;
        address_word = start;
      }
      // The clamp must come before the shift to bytes. A dword address of 0x40000000 would
      // otherwise wrap to byte 0 and read valid memory.
      a_.OpUMin(Dest::R(load_address, 0b0001), word_address, Src::LU(kSharedMemoryDwords));
      a_.OpIShL(Dest::R(load_address, 0b0001), load_address_src, Src::LU(2));
      const std::uint32_t run_mask = ((1u << length) - 1) << start;
      if (!start || length == 1) {
        a_.OpLdRaw(Dest::R(r, run_mask), load_address_src,
                   resource(start ? dxbc::kSwizzleXXXX : dxbc::kSwizzleXYZW));
      } else {
        // A longer run that doesn't start at x is loaded into the low components and then moved
        // up. For 0b0110 the swizzle sends x to y and y to z.
        const std::uint32_t t = PushSystemTemp();
        a_.OpLdRaw(Dest::R(t, (1u << length) - 1), load_address_src,
                   resource(dxbc::kSwizzleXYZW));
        std::uint32_t swizzle = 0;
        for (std::uint32_t i = 0; i < 4; ++i) {
          if (run_mask & (1u << i)) {
            swizzle |= (i - start) << (2 * i);
          }
        }
        a_.OpMov(Dest::R(r, run_mask), Src::R(t, swizzle));
        PopSystemTemp();
      }
    }
  }
  a_.OpEndIf();
  // The comparison left all ones or zero in each component, so this keeps words inside the memory
  // and zeroes the others.
  a_.OpAnd(Dest::R(r, needed_words), Src::R(r), Src::R(inside));
  PopSystemTemp(2);

  // The guest's byte order, the mode from the fetch constant's second dword:
  // 1 and 2 swap the bytes of each half, 2 and 3 the halves.
  {
    const std::uint32_t swap_temp = PushSystemTemp();
    std::uint32_t mode_temp = swap_temp;
    std::uint32_t mode_component = 0;
    // The mode is tested by two switches and must survive the first, so it needs a component the
    // swap doesn't write. The lowest unneeded one serves, such as z for 0b0011; with all four
    // needed, it gets its own temporary.
    if (needed_words == 0b1111) {
      mode_temp = PushSystemTemp();
    } else {
      mode_component = std::uint32_t(std::countr_one(needed_words));
    }
    const Src mode = Src::R(mode_temp, mode_component * 0x55);
    const Dest value = Dest::R(r, needed_words);
    const Src value_src = Src::R(r);
    const Dest swap = Dest::R(swap_temp, needed_words);
    const Src swap_src = Src::R(swap_temp);
    a_.OpAnd(Dest::R(mode_temp, 1u << mode_component), fetch_dword(1), Src::LU(3));
    // Mode 0 matches no case in either switch and mode 2 matches both. In mode 2, 0x11223344
    // becomes 0x22114433 here and 0x44332211 after the second switch, a full byte reversal.
    a_.OpSwitch(mode);
    a_.OpCase(Src::LU(1));
    a_.OpCase(Src::LU(2));
    a_.OpAnd(swap, value_src, Src::LU(0x00FF00FF));
    a_.OpUShR(value, value_src, Src::LU(8));
    a_.OpAnd(value, value_src, Src::LU(0x00FF00FF));
    a_.OpUMAd(value, swap_src, Src::LU(256), value_src);
    a_.OpEndCase();
    a_.OpEndSwitch();
    a_.OpSwitch(mode);
    a_.OpCase(Src::LU(2));
    a_.OpCase(Src::LU(3));
    a_.OpUShR(swap, value_src, Src::LU(16));
    a_.OpBFI(value, Src::LU(16), Src::LU(16), value_src, swap_src);
    a_.OpEndCase();
    a_.OpEndSwitch();
    PopSystemTemp(mode_temp == swap_temp ? 1 : 2);
  }

  // Unpacking into floats.
  const std::uint32_t format_count = VertexFormatComponentCount(format);
  const std::uint32_t format_mask = (1u << format_count) - 1;
  const std::uint32_t used_format = used_components & format_mask;
  const VertexFormatFields fields = GetVertexFormatFields(format);
  const bool is_bitfield = fields.widths[0] != 0;
  const bool is_integer32 = IsVertexFormatInteger32(format);
  if (used_format) {
    const Dest unpacked = Dest::R(r, used_format);
    const Src unpacked_src = Src::R(r);
    if (is_bitfield) {
      const Src widths =
          Src::LU(fields.widths[0], fields.widths[1], fields.widths[2], fields.widths[3]);
      const Src offsets =
          Src::LU(fields.offsets[0], fields.offsets[1], fields.offsets[2], fields.offsets[3]);
      const Src words = Src::R(r, fields.source_swizzle);
      // Half floats are extracted without sign extension even when marked signed, as their sign is
      // part of the 16 bits being converted.
      if (attributes.is_signed && !fields.is_float16) {
        a_.OpIBFE(unpacked, widths, offsets, words);
      } else {
        a_.OpUBFE(unpacked, widths, offsets, words);
      }
      if (fields.is_float16) {
        a_.OpF16ToF32(unpacked, unpacked_src);
      }
    }
    if ((is_bitfield && !fields.is_float16) || is_integer32) {
      if (attributes.is_signed) {
        a_.OpIToF(unpacked, unpacked_src);
      } else {
        a_.OpUToF(unpacked, unpacked_src);
      }
      // Integer attributes keep their whole values, so an unsigned 8-bit 255 stays 255.0, while a
      // normalized one becomes 1.0.
      if (!attributes.is_integer) {
        float scale[4] = {}, offset[4] = {};
        for (std::uint32_t i = 0; i < 4; ++i) {
          if (is_integer32) {
            // 2^-32, 2^-31 and 2^-32 for the offset.
            scale[i] = attributes.is_signed ? 0x1.0p-31f : 0x1.0p-32f;
            offset[i] = 0x1.0p-32f;
            continue;
          }
          // Width 0 is replaced to keep the shift by width - 1 valid. Such components are outside
          // the write mask, so their scale is never applied.
          const std::uint32_t width = fields.widths[i] ? fields.widths[i] : 1;
          const float full = float((1ull << width) - 1);
          if (!attributes.is_signed) {
            scale[i] = 1.0f / full;
          } else if (!attributes.mode_flag) {
            // For 8 bits this divides by 127, so 127 gives 1 and -128 falls slightly below -1,
            // which the later maximum corrects.
            scale[i] = 1.0f / float((1ull << (width - 1)) - 1);
          } else {
            // This maps x to (2x + 1) / full. For 8 bits, 127 gives 1, -128 gives -1 and 0 gives
            // 1/255, so there is no exact zero and no clamp is needed.
            scale[i] = 2.0f / full;
            offset[i] = 1.0f / full;
          }
        }
        const Src scale_src = Src::LF(scale[0], scale[1], scale[2], scale[3]);
        if (attributes.is_signed && attributes.mode_flag) {
          a_.OpMAd(unpacked, unpacked_src, scale_src,
                   Src::LF(offset[0], offset[1], offset[2], offset[3]));
        } else {
          a_.OpMul(unpacked, unpacked_src, scale_src);
          // Signed 32-bit integers skip the clamp because their lowest value, -2^31, scales to
          // exactly -1.
          if (attributes.is_signed && !is_integer32) {
            a_.OpMax(unpacked, unpacked_src, Src::LF(-1.0f));
          }
        }
      }
    }
    // The exponent applies to float and integer formats too, after any normalization: an
    // adjustment of -2 multiplies by 0.25.
    if (attributes.exp_adjust) {
      a_.OpMul(unpacked, unpacked_src, Src::LF(std::ldexp(1.0f, attributes.exp_adjust)));
    }
  }
  // What the format does not have reads as 0.
  if (const std::uint32_t beyond = used_components & ~format_mask) {
    // Without this, those components could still hold scratch data such as the address in w.
    a_.OpMov(Dest::R(r, beyond), Src::LF(0.0f));
  }

  StoreResult(result, Src::R(r));
}

}  // namespace qel::graphics
