// Memory export: the flush of the pending eM registers into the guest
// memory stream that eA describes, converting each value to the stream's
// element format and byte order. Every check runs on the GPU; nothing is
// known about the stream at translation time.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <glslang/SPIRV/GLSL.std.450.h>

#include "graphics/spirv/shader_translator.h"

namespace qel::graphics {

namespace {

// Emits the SPIR-V that packs pending exports and stores them in guest memory, together with the
// conditions that limit which invocations may export. ExportToMemory loads the data registers,
// packs them in a switch on the stream's format, joins the cases with phis, swaps the bytes and
// stores each element that was written and fits. The two start methods narrow the export condition
// through AndMemExportCondition, and the compute one also fills the starting registers. Plain C++
// branches choose what is emitted, while IfBuilder and SwitchBuilder branches run on the GPU, so
// ids made inside them reach later code through phis.
enum class ExportConversion { kFixed, kFixed64, kHalf, kFloat };

// One packing, shared by the format numbers listed in it. The flush turns each row into one switch
// case, so a number may stand in one row only: SPIR-V forbids duplicate case literals. For fixed
// point the widths add up to the element's size in bits, as {5, 6, 5} does to 16.
struct ExportFormat {
  std::vector<std::uint32_t> numbers;
  ExportConversion conversion;
  // Fixed point: the component widths from bit 0 up; half float: the
  // component count in widths.size().
  std::vector<std::uint32_t> widths;
  // Log2 of the element's size in bytes, from 0 for one byte to 4 for four dwords. It picks the
  // store case and with it the number of words written.
  std::uint32_t element_size_log2;
};

// The table is built once, on the first call, and returned by reference. A row's first number
// opens its case and the rest are added as literals, so numbers must not be empty. The kFloat rows
// have no widths because their values are only bitcast.
const std::vector<ExportFormat>& ExportFormats() {
  static const std::vector<ExportFormat> formats = {
      {{2, 8, 9}, ExportConversion::kFixed, {8}, 0},
      {{3}, ExportConversion::kFixed, {5, 5, 5, 1}, 1},
      {{4}, ExportConversion::kFixed, {5, 6, 5}, 1},
      {{5}, ExportConversion::kFixed, {5, 5, 6}, 1},
      {{6, 14, 50}, ExportConversion::kFixed, {8, 8, 8, 8}, 2},
      {{7, 54}, ExportConversion::kFixed, {10, 10, 10, 2}, 2},
      {{10}, ExportConversion::kFixed, {8, 8}, 1},
      {{15}, ExportConversion::kFixed, {4, 4, 4, 4}, 1},
      {{16, 55}, ExportConversion::kFixed, {11, 11, 10}, 2},
      {{17, 56}, ExportConversion::kFixed, {10, 11, 11}, 2},
      {{24}, ExportConversion::kFixed, {16}, 1},
      {{25}, ExportConversion::kFixed, {16, 16}, 2},
      {{26}, ExportConversion::kFixed64, {16, 16, 16, 16}, 3},
      {{30}, ExportConversion::kHalf, {16}, 1},
      {{31}, ExportConversion::kHalf, {16, 16}, 2},
      {{32}, ExportConversion::kHalf, {16, 16, 16, 16}, 3},
      {{36}, ExportConversion::kFloat, {}, 2},
      {{37}, ExportConversion::kFloat, {}, 3},
      {{38}, ExportConversion::kFloat, {}, 4},
  };
  return formats;
}

}  // namespace

// Bit i of export_eM stands for element i of var_main_memexport_data_. The emitted checks nest
// from the outside in: export allowed, pixel not killed, eA valid, element written and inside the
// stream. Without writable memory or an eA variable nothing is emitted.
void SpirvShaderTranslator::ExportToMemory(std::uint8_t export_eM) {
  if (!export_eM || !IsSharedMemoryWritable() || !var_main_memexport_address_) {
    return;
  }
  // A register without a variable has no value to load, so its bit is dropped. If that empties the
  // mask, not even the branches are emitted.
  for (std::uint32_t i = 0; i < var_main_memexport_data_.size(); ++i) {
    if (!var_main_memexport_data_[i]) {
      export_eM &= ~std::uint8_t(1u << i);
    }
  }
  if (!export_eM) {
    return;
  }
  SpirvBuilder& b = *builder_;
  EnsureBuildPointAvailable();
  std::vector<std::uint32_t> registers;
  for (std::uint32_t i = 0; i < var_main_memexport_data_.size(); ++i) {
    if (export_eM & (1u << i)) {
      registers.push_back(i);
    }
  }

  // Held by pointer because the branch is emitted only if a condition id exists. It must outlive
  // the code it guards, which runs down to the matching makeEndIf at the end.
  std::unique_ptr<SpirvBuilder::IfBuilder> if_allowed;
  if (main_memexport_allowed_) {
    if_allowed = std::make_unique<SpirvBuilder::IfBuilder>(
        main_memexport_allowed_, spv::SelectionControlDontFlattenMask, b);
  }
  std::unique_ptr<SpirvBuilder::IfBuilder> if_not_killed;
  // The kill flag is read at the time of the flush: a pixel killed earlier writes nothing, while a
  // later kill does not take back what was stored.
  if (var_main_kill_pixel_) {
    if_not_killed = std::make_unique<SpirvBuilder::IfBuilder>(
        b.createUnaryOp(spv::OpLogicalNot, type_bool_,
                        b.createLoad(var_main_kill_pixel_, spv::NoPrecision)),
        spv::SelectionControlDontFlattenMask, b);
  }

  auto uint4_constant = [&](std::uint32_t x, std::uint32_t y, std::uint32_t z, std::uint32_t w) {
    return b.makeCompositeConstant(type_uint4_,
                                   {b.makeUintConstant(x), b.makeUintConstant(y),
                                    b.makeUintConstant(z), b.makeUintConstant(w)});
  };
  // The floats of eA are read as raw bits: x carries the base, y the index of the first element, z
  // the format word and w the element count.
  spv::Id e = b.createUnaryOp(spv::OpBitcast, type_uint4_,
                              b.createLoad(var_main_memexport_address_, spv::NoPrecision));
  // The top two bits of x must be 1, and the sign and exponent bits of y, z and w must be 150.
  // That is the biased exponent of 2^23, where floats are 1 apart and the 23 mantissa bits form a
  // plain integer: index 5 is 8388613.0, bits 0x4B000005, which shifted right by 23 gives 150. An
  // eA that is still all zero fails and skips the flush.
  spv::Id valid = b.createUnaryOp(
      spv::OpAll, type_bool_,
      b.createBinOp(spv::OpIEqual, type_bool_vectors_[3],
                    b.createBinOp(spv::OpShiftRightLogical, type_uint4_, e,
                                  uint4_constant(30, 23, 23, 23)),
                    uint4_constant(1, 150, 150, 150)));
  SpirvBuilder::IfBuilder if_valid(valid, spv::SelectionControlDontFlattenMask, b, 2, 1);

  // OpSelect takes a scalar condition for vectors only from SPIR-V 1.4.
  auto select = [&](spv::Id condition, std::uint32_t count, spv::Id type, spv::Id if_true,
                    spv::Id if_false) {
    // A one-component condition is repeated to the width of the operands. Conditions that are
    // already vectors, and scalar operands, go through unchanged.
    if (count > 1 && features_.spirv_version < 0x00010400 &&
        b.getNumComponents(condition) == 1) {
      condition = b.createCompositeConstruct(type_bool_vectors_[count - 1],
                                             std::vector<spv::Id>(count, condition));
    }
    return b.createTriOp(spv::OpSelect, type, condition, if_true, if_false);
  };
  // Makes the constant as a scalar and as vectors of two to four components. Entry n - 1 has n
  // components, the same indexing as type_float_vectors_.
  auto float_set = [&](float value) {
    std::array<spv::Id, 4> set;
    set[0] = b.makeFloatConstant(value);
    for (std::uint32_t n = 2; n <= 4; ++n) {
      set[n - 1] = b.makeCompositeConstant(type_float_vectors_[n - 1],
                                           std::vector<spv::Id>(n, set[0]));
    }
    return set;
  };

  // Loaded ahead of the format switch so that these ids dominate the cases that use them. Position
  // r in values, record.packed and packed_values refers to registers[r].
  std::vector<spv::Id> values;
  for (std::uint32_t i : registers) {
    values.push_back(b.createLoad(var_main_memexport_data_[i], spv::NoPrecision));
  }
  spv::Id z = b.createCompositeExtract(e, type_uint_, 2);
  auto z_bit = [&](std::uint32_t bit) {
    return b.createBinOp(spv::OpINotEqual, type_bool_,
                         b.createBinOp(spv::OpBitwiseAnd, type_uint_, z, b.makeUintConstant(bit)),
                         const_uint_0_);
  };
  // Bit 19 of z exchanges the first and third components before packing, so (1, 2, 3, 4) is packed
  // as (3, 2, 1, 4). The shuffle needs two vector operands, but its literals index only the first.
  spv::Id swap_xz = z_bit(1u << 19);
  for (spv::Id& value : values) {
    value = select(swap_xz, 4, type_float4_,
                   b.createOp(spv::OpVectorShuffle, type_float4_,
                              {{true, value}, {true, value}, {false, 2}, {false, 1}, {false, 0},
                               {false, 3}}),
                   value);
  }
  spv::Id is_signed = z_bit(1u << 16);
  // Bit 17 is inverted: when it is clear, values are fractions to be scaled to the component's
  // range; when set, they are taken as plain numbers.
  spv::Id is_normalized = b.createUnaryOp(spv::OpLogicalNot, type_bool_, z_bit(1u << 17));
  std::array<spv::Id, 4> minus_one = float_set(-1.0f);
  std::array<spv::Id, 4> minus_half = float_set(-0.5f);
  std::array<spv::Id, 4> plus_half = float_set(0.5f);

  // Packed values by format case.
  struct CaseRecord {
    std::vector<spv::Id> packed;
    std::uint32_t element_size_log2;
    // The block from which this case leaves for the merge block; the phis must name it as the
    // parent of the case's value.
    spv::Id block;
  };
  std::vector<CaseRecord> records;
  // The format number is in bits 8 to 13 of z.
  spv::Id format = b.createTriOp(spv::OpBitFieldUExtract, type_uint_, z, b.makeUintConstant(8),
                                 b.makeUintConstant(6));
  // Taken before the switch opens, since this block ends in the OpSwitch. There is no default
  // case, so an unlisted format branches from here straight to the merge block, and the phis need
  // this block as the parent of that edge.
  spv::Id switch_header = b.getBuildPoint()->getId();
  {
    SpirvBuilder::SwitchBuilder format_switch(format, spv::SelectionControlDontFlattenMask, b);
    for (const ExportFormat& row : ExportFormats()) {
      format_switch.makeBeginCase(row.numbers[0]);
      for (std::size_t k = 1; k < row.numbers.size(); ++k) {
        format_switch.addCurrentCaseLiteral(row.numbers[k]);
      }
      CaseRecord record;
      record.element_size_log2 = row.element_size_log2;
      for (spv::Id value : values) {
        spv::Id packed = spv::NoResult;
        switch (row.conversion) {
          case ExportConversion::kFixed:
          case ExportConversion::kFixed64: {
            std::uint32_t n = std::uint32_t(row.widths.size());
            spv::Id float_type = type_float_vectors_[n - 1];
            spv::Id int_type = type_int_vectors_[n - 1];
            spv::Id uint_type = type_uint_vectors_[n - 1];
            spv::Id v = value;
            // SPIR-V has no one-component vectors, so a single component is extracted as a scalar,
            // two or three are swizzled out and four use the value as it is.
            if (n == 1) {
              v = b.createCompositeExtract(value, type_float_, 0);
            } else if (n < 4) {
              std::vector<unsigned> channels;
              for (std::uint32_t c = 0; c < n; ++c) {
                channels.push_back(c);
              }
              v = b.createRvalueSwizzle(spv::NoPrecision, float_type, value, channels);
            }
            // NaN becomes 0 first, because neither FClamp nor the conversions to integer define a
            // result for it.
            v = b.createTriOp(spv::OpSelect, float_type,
                              b.createUnaryOp(spv::OpIsNan, type_bool_vectors_[n - 1], v),
                              const_float_vectors_0_[n - 1], v);
            // The largest code of each component: 2^width - 1 unsigned and 2^(width - 1) - 1
            // signed. Widths {10, 10, 10, 2} give 1023, 1023, 1023 and 3, or 511, 511, 511 and 1.
            auto scale_constant = [&](bool for_signed) {
              std::vector<spv::Id> parts;
              for (std::uint32_t width : row.widths) {
                parts.push_back(b.makeFloatConstant(
                    float((1u << (for_signed ? width - 1 : width)) - 1)));
              }
              return n == 1 ? parts[0] : b.makeCompositeConstant(float_type, parts);
            };
            // The clamp comes before the scaling, so input out of range ends at the component's
            // limit: 1.7 in 8 unsigned bits becomes 255. Values that are not normalized skip both
            // steps and come through the phi unchanged.
            auto normalize = [&](spv::Id input, bool for_signed) {
              SpirvBuilder::IfBuilder if_normalized(is_normalized,
                                                    spv::SelectionControlDontFlattenMask, b);
              spv::Id scaled = b.createNoContractionBinOp(
                  spv::OpFMul, float_type,
                  b.createTriBuiltinCall(float_type, ext_inst_glsl_std_450_, GLSLstd450FClamp,
                                         input,
                                         for_signed ? minus_one[n - 1]
                                                    : const_float_vectors_0_[n - 1],
                                         const_float_vectors_1_[n - 1]),
                  scale_constant(for_signed));
              if_normalized.makeEndIf();
              return if_normalized.createMergePhi(scaled, input);
            };
            // Signedness is known only at run time, so both conversions are emitted. The signed
            // result is bitcast to unsigned because the two sides of the phi must have one type.
            SpirvBuilder::IfBuilder if_signed(is_signed, spv::SelectionControlDontFlattenMask,
                                              b);
            spv::Id signed_value = normalize(v, true);
            // Rounding half away from zero.
            signed_value = b.createNoContractionBinOp(
                spv::OpFAdd, float_type, signed_value,
                b.createTriOp(spv::OpSelect, float_type,
                              b.createBinOp(spv::OpFOrdLessThan, type_bool_vectors_[n - 1],
                                            signed_value, const_float_vectors_0_[n - 1]),
                              minus_half[n - 1], plus_half[n - 1]));
            // The conversion truncates toward zero, which completes the rounding. In 8 signed bits
            // -0.5 scales to -63.5, moves to -64.0 and converts to -64, or 0xFFFFFFC0.
            spv::Id signed_result = b.createUnaryOp(
                spv::OpBitcast, uint_type,
                b.createUnaryOp(spv::OpConvertFToS, int_type, signed_value));
            if_signed.makeBeginElse();
            spv::Id unsigned_value = normalize(v, false);
            // Without negative values adding one half is enough: 0.5 in 8 unsigned bits scales to
            // 127.5, moves to 128.0 and converts to 128.
            spv::Id unsigned_result = b.createUnaryOp(
                spv::OpConvertFToU, uint_type,
                b.createNoContractionBinOp(spv::OpFAdd, float_type, unsigned_value,
                                           plus_half[n - 1]));
            if_signed.makeEndIf();
            spv::Id c = if_signed.createMergePhi(signed_result, unsigned_result);
            auto component = [&](std::uint32_t k) {
              return n == 1 ? c : b.createCompositeExtract(c, type_uint_, k);
            };
            // The inserts work on 32-bit words, so four 16-bit components need two of them, the
            // earlier component in the low half: 0x1111 and 0x2222 make 0x22221111.
            if (row.conversion == ExportConversion::kFixed64) {
              spv::Id low = b.createQuadOp(spv::OpBitFieldInsert, type_uint_, component(0),
                                           component(1), b.makeUintConstant(16),
                                           b.makeUintConstant(16));
              spv::Id high = b.createQuadOp(spv::OpBitFieldInsert, type_uint_, component(2),
                                            component(3), b.makeUintConstant(16),
                                            b.makeUintConstant(16));
              packed = b.createCompositeConstruct(type_uint4_,
                                                  {low, high, const_uint_0_, const_uint_0_});
            } else {
              // Component 0 goes in unmasked; the inserts that follow overwrite the sign bits a
              // negative value has just above its width. For {5, 6, 5} they land at offsets 5 and
              // 11.
              spv::Id word = component(0);
              std::uint32_t offset = row.widths[0];
              for (std::uint32_t k = 1; k < n; ++k) {
                word = b.createQuadOp(spv::OpBitFieldInsert, type_uint_, word, component(k),
                                      b.makeUintConstant(offset),
                                      b.makeUintConstant(row.widths[k]));
                offset += row.widths[k];
              }
              packed = b.createCompositeConstruct(
                  type_uint4_, {word, const_uint_0_, const_uint_0_, const_uint_0_});
            }
            break;
          }
          case ExportConversion::kHalf: {
            std::uint32_t n = std::uint32_t(row.widths.size());
            // PackHalf2x16 takes two floats and puts the first in the low 16 bits, so a lone
            // component is paired with 0. Only the four-component format fills the second word.
            spv::Id xy = n == 1 ? b.createCompositeConstruct(
                                      type_float2_,
                                      {b.createCompositeExtract(value, type_float_, 0),
                                       const_float_0_})
                                : b.createRvalueSwizzle(spv::NoPrecision, type_float2_, value,
                                                        {0, 1});
            spv::Id h0 = b.createUnaryBuiltinCall(type_uint_, ext_inst_glsl_std_450_,
                                                  GLSLstd450PackHalf2x16, xy);
            spv::Id h1 = const_uint_0_;
            if (n == 4) {
              h1 = b.createUnaryBuiltinCall(
                  type_uint_, ext_inst_glsl_std_450_, GLSLstd450PackHalf2x16,
                  b.createRvalueSwizzle(spv::NoPrecision, type_float2_, value, {2, 3}));
            }
            packed = b.createCompositeConstruct(type_uint4_,
                                                {h0, h1, const_uint_0_, const_uint_0_});
            break;
          }
          case ExportConversion::kFloat:
            // The four words are kept for each float format; the row's element size decides
            // whether one, two or four of them are stored.
            packed = b.createUnaryOp(spv::OpBitcast, type_uint4_, value);
            break;
        }
        record.packed.push_back(packed);
      }
      // Read after packing, not at the start of the case: the branches inside the fixed-point
      // conversion move the build point, so the case ends in a different block from the one it
      // began in.
      record.block = b.getBuildPoint()->getId();
      records.push_back(std::move(record));
    }
    format_switch.makeEndSwitch();
  }
  // An unlisted format reaches the stores with size 5, which stores nothing.
  std::vector<spv::Id> packed_values;
  // Phis must come first in their block, so these and the size phi are added right after the
  // switch ends, before any other instruction. Each has one pair for the header edge and one for
  // each case.
  for (std::size_t r = 0; r < registers.size(); ++r) {
    auto phi = std::make_unique<spv::Instruction>(b.getUniqueId(), type_uint4_, spv::OpPhi);
    phi->addIdOperand(const_uint4_0_);
    phi->addIdOperand(switch_header);
    for (const CaseRecord& record : records) {
      phi->addIdOperand(record.packed[r]);
      phi->addIdOperand(record.block);
    }
    packed_values.push_back(phi->getResultId());
    b.getBuildPoint()->addInstruction(std::move(phi));
  }
  spv::Id element_size_log2;
  {
    auto phi = std::make_unique<spv::Instruction>(b.getUniqueId(), type_uint_, spv::OpPhi);
    phi->addIdOperand(b.makeUintConstant(5));
    phi->addIdOperand(switch_header);
    for (const CaseRecord& record : records) {
      phi->addIdOperand(b.makeUintConstant(record.element_size_log2));
      phi->addIdOperand(record.block);
    }
    element_size_log2 = phi->getResultId();
    b.getBuildPoint()->addInstruction(std::move(phi));
  }

  // The low three bits of z choose the byte order. The swap works on whole packed elements, so it
  // has to come after packing and before narrow elements are shifted into place.
  spv::Id endian = b.createTriOp(spv::OpBitFieldUExtract, type_uint_, z, const_uint_0_,
                                 b.makeUintConstant(3));
  for (spv::Id& packed : packed_values) {
    packed = EndianSwap128Uint4(packed, endian);
  }
  spv::Id index = b.createTriOp(spv::OpBitFieldUExtract, type_uint_,
                                b.createCompositeExtract(e, type_uint_, 1), const_uint_0_,
                                b.makeUintConstant(23));
  spv::Id count = b.createTriOp(spv::OpBitFieldUExtract, type_uint_,
                                b.createCompositeExtract(e, type_uint_, 3), const_uint_0_,
                                b.makeUintConstant(23));
  // Both fields are below 2^23, so the signed difference cannot overflow, and an index at or past
  // the end clamps to 0.
  spv::Id remaining = b.createTriBuiltinCall(
      type_int_, ext_inst_glsl_std_450_, GLSLstd450SClamp,
      b.createBinOp(spv::OpISub, type_int_, b.createUnaryOp(spv::OpBitcast, type_int_, count),
                    b.createUnaryOp(spv::OpBitcast, type_int_, index)),
      const_int_0_, b.makeIntConstant(5));
  // Keeps the written bits of the registers that still fit. With index 10 and count 13 three
  // elements remain, so bits 0 to 2 survive and registers 3 and 4 are dropped. Extracting zero
  // bits gives 0, so a full stream stores nothing.
  spv::Id written = b.createTriOp(
      spv::OpBitFieldUExtract, type_uint_,
      b.createLoad(var_main_memexport_data_written_, spv::NoPrecision), const_uint_0_,
      b.createUnaryOp(spv::OpBitcast, type_uint_, remaining));
  // Addresses in dwords from the base's 30 bits: below 2^31 for every
  // element index, so none wraps at 4 GiB back into the shared memory, and
  // the stores drop what lies outside it.
  spv::Id base_dwords =
      b.createBinOp(spv::OpBitwiseAnd, type_uint_, b.createCompositeExtract(e, type_uint_, 0),
                    b.makeUintConstant(0x3FFFFFFF));

  auto as_int = [&](spv::Id value) { return b.createUnaryOp(spv::OpBitcast, type_int_, value); };
  {
    SpirvBuilder::SwitchBuilder size_switch(element_size_log2,
                                            spv::SelectionControlDontFlattenMask, b);
    // The shape of a store depends on the element size, which is known only at run time, so stores
    // for the exported registers are emitted once per size.
    for (std::uint32_t size_log2 = 0; size_log2 <= 4; ++size_log2) {
      size_switch.makeBeginCase(size_log2);
      for (std::size_t r = 0; r < registers.size(); ++r) {
        std::uint32_t i = registers[r];
        // Register i belongs to stream position index + i whatever happened to the registers
        // before it, so an unwritten one leaves its element untouched and does not move the others
        // up.
        SpirvBuilder::IfBuilder if_written(
            b.createBinOp(spv::OpINotEqual, type_bool_,
                          b.createBinOp(spv::OpBitwiseAnd, type_uint_, written,
                                        b.makeUintConstant(1u << i)),
                          const_uint_0_),
            spv::SelectionControlDontFlattenMask, b, 2, 1);
        spv::Id packed = packed_values[r];
        auto word = [&](std::uint32_t k) { return b.createCompositeExtract(packed, type_uint_, k); };
        // The element's position in the stream.
        spv::Id position = b.createBinOp(spv::OpIAdd, type_uint_, index, b.makeUintConstant(i));
        if (size_log2 <= 1) {
          // Bytes and halves of a dword: the neighbours stay.
          spv::Id shift = b.createQuadOp(spv::OpBitFieldInsert, type_uint_, const_uint_0_,
                                         position, b.makeUintConstant(size_log2 ? 4 : 3),
                                         b.makeUintConstant(size_log2 ? 1 : 2));
          // The insert puts the low bits of the position at bit 3 or 4, which multiplies them by 8
          // or 16. Byte position 6 gives shift 16, dword 1 and mask 0xFF0000; 16-bit position 5
          // gives shift 16, dword 2 and mask 0xFFFF0000.
          StoreUint32ToSharedMemory(
              b.createBinOp(spv::OpShiftLeftLogical, type_uint_, word(0), shift),
              as_int(b.createBinOp(
                  spv::OpIAdd, type_uint_, base_dwords,
                  b.createBinOp(spv::OpShiftRightLogical, type_uint_, position,
                                b.makeUintConstant(size_log2 ? 1 : 2)))),
              b.createBinOp(spv::OpShiftLeftLogical, type_uint_,
                            b.makeUintConstant(size_log2 ? 0xFFFF : 0xFF), shift));
        } else {
          // Elements of 8 and 16 bytes span two and four dwords, so position 3 starts 6 or 12
          // dwords after the base. Elements of 4 bytes need no scaling.
          if (size_log2 > 2) {
            position = b.createBinOp(spv::OpShiftLeftLogical, type_uint_, position,
                                     b.makeUintConstant(size_log2 - 2));
          }
          spv::Id first = as_int(b.createBinOp(spv::OpIAdd, type_uint_, base_dwords, position));
          for (std::uint32_t k = 0; k < (1u << (size_log2 - 2)); ++k) {
            StoreUint32ToSharedMemory(
                word(k), k ? b.createBinOp(spv::OpIAdd, type_int_, first,
                                           b.makeIntConstant(int(k)))
                           : first);
          }
        }
        if_written.makeEndIf();
      }
    }
    size_switch.makeEndSwitch();
  }

  // Closed from the inside out, as selections must nest. Code emitted after the flush lands in the
  // outermost merge block and runs whatever the checks decided.
  if_valid.makeEndIf();
  if (if_not_killed) {
    if_not_killed->makeEndIf();
  }
  if (if_allowed) {
    if_allowed->makeEndIf();
  }
}

// The low two bits of the host vertex index tell the four vertices apart: of 8 to 11 only 8
// passes. Other vertex shader types get no condition here.
void SpirvShaderTranslator::StartExpandedVertexMemExportCondition() {
  using Type = Shader::HostVertexShaderType;
  Type type = GetSpirvShaderModification().host_vertex_shader_type();
  if ((type != Type::kPointListAsTriangleStrip && type != Type::kRectangleListAsTriangleStrip) ||
      !IsSharedMemoryWritable()) {
    return;
  }
  // Of the four host vertices of an expanded point or rectangle, only the
  // first exports, once for the guest vertex.
  SpirvBuilder& b = *builder_;
  AndMemExportCondition(b.createBinOp(
      spv::OpIEqual, type_bool_,
      b.createBinOp(spv::OpBitwiseAnd, type_uint_,
                    b.createUnaryOp(spv::OpBitcast, type_uint_,
                                    b.createLoad(input_vertex_index_, spv::NoPrecision)),
                    b.makeUintConstant(3)),
      const_uint_0_));
}

// The order of steps matters: the range check and the line-loop replacement work on the position
// in the draw, the index load turns that into a guest index, and the reset test needs the loaded
// index before GuestVertexIndexValue is applied.
void SpirvShaderTranslator::StartMemExportComputeIndex() {
  SpirvBuilder& b = *builder_;
  // Flag bits with their meaning in the memory-export compute form.
  constexpr std::uint32_t kFlagPrimitiveReset = 1u << 3;
  // Overrides the general index load flag: with both set, the position itself serves as the index.
  constexpr std::uint32_t kFlagNoIndexLoad = 1u << 4;
  constexpr std::uint32_t kFlagIndexInR1 = 1u << 5;
  constexpr std::uint32_t kFlagTrianglePatches = 1u << 6;
  constexpr std::uint32_t kFlagQuadPatches = 1u << 7;

  // One invocation per guest vertex, the dispatch laid out 0xFFFF wide.
  spv::Id id = b.createLoad(input_vertex_index_, spv::NoPrecision);
  // Invocation (4, 2, 0) is vertex 4 + 2 * 65535 = 131074. The factor for z, 4294836225, still
  // fits in 32 unsigned bits.
  spv::Id index = b.createBinOp(
      spv::OpIAdd, type_uint_,
      b.createBinOp(spv::OpIAdd, type_uint_, b.createCompositeExtract(id, type_uint_, 0),
                    b.createBinOp(spv::OpIMul, type_uint_,
                                  b.createCompositeExtract(id, type_uint_, 1),
                                  b.makeUintConstant(0xFFFF))),
      b.createBinOp(spv::OpIMul, type_uint_, b.createCompositeExtract(id, type_uint_, 2),
                    b.makeUintConstant(0xFFFFu * 0xFFFFu)));
  // Invocations past the vertex count lose the right to export and go on as vertex 0, so the index
  // load below does not start from a position beyond the draw.
  spv::Id in_range = b.createBinOp(
      spv::OpULessThan, type_bool_, index,
      LoadSystemConstant(kSystemConstantComputeMemExportVertexCount, type_uint_));
  AndMemExportCondition(in_range);
  index = b.createTriOp(spv::OpSelect, type_uint_, in_range, index, const_uint_0_);
  // Saved before the next two steps, because patch corners are found by position in the draw and
  // not by the index value loaded there.
  spv::Id patch_index = index;
  // The position that closes a line loop becomes 0, the first vertex again. This must precede the
  // load, since it replaces a position and not an index.
  index = b.createTriOp(
      spv::OpSelect, type_uint_,
      b.createBinOp(spv::OpINotEqual, type_bool_, index,
                    LoadSystemConstant(kSystemConstantLineLoopClosingIndex, type_uint_)),
      index, const_uint_0_);
  spv::Id load = b.createBinOp(spv::OpLogicalAnd, type_bool_,
                               SystemFlagSet(sys_flag_vertex_index_load),
                               b.createUnaryOp(spv::OpLogicalNot, type_bool_,
                                               SystemFlagSet(kFlagNoIndexLoad)));
  // Each call emits its own branch; when loading is off, the phi hands the position back.
  auto load_index = [&](spv::Id position) {
    SpirvBuilder::IfBuilder if_load(load, spv::SelectionControlDontFlattenMask, b);
    spv::Id loaded = LoadIndexFromGuestIndexBuffer(position);
    if_load.makeEndIf();
    return if_load.createMergePhi(loaded, position);
  };
  index = load_index(index);
  if (IsSharedMemoryWritable()) {
    spv::Id reset = LoadSystemConstant(kSystemConstantVertexIndexReset, type_uint_);
    // With 32-bit indices only the low 24 bits are compared with the reset value, otherwise the
    // whole index. A match stops the export only while the primitive reset flag is set.
    spv::Id differs = b.createTriOp(
        spv::OpSelect, type_bool_, SystemFlagSet(sys_flag_vertex_index_load_32bit),
        b.createBinOp(spv::OpINotEqual, type_bool_,
                      b.createBinOp(spv::OpBitwiseAnd, type_uint_, index,
                                    b.makeUintConstant(0xFFFFFF)),
                      reset),
        b.createBinOp(spv::OpINotEqual, type_bool_, index, reset));
    AndMemExportCondition(
        b.createBinOp(spv::OpLogicalOr, type_bool_,
                      b.createUnaryOp(spv::OpLogicalNot, type_bool_,
                                      SystemFlagSet(kFlagPrimitiveReset)),
                      differs));
  }
  // Placed after the conditions, which a shader without registers needs as well.
  if (!var_main_registers_) {
    return;
  }
  bool two_registers = register_count() >= 2;
  spv::Id value = GuestVertexIndexValue(index);
  auto one_if = [&](spv::Id condition) {
    return b.createTriOp(spv::OpSelect, type_float_, condition, const_float_1_, const_float_0_);
  };

  SpirvBuilder::IfBuilder if_patched(
      b.createBinOp(spv::OpLogicalOr, type_bool_, SystemFlagSet(kFlagTrianglePatches),
                    SystemFlagSet(kFlagQuadPatches)),
      spv::SelectionControlDontFlattenMask, b);
  {
    spv::Id triangles = SystemFlagSet(kFlagTrianglePatches);
    spv::Id size = b.createTriOp(spv::OpSelect, type_uint_, triangles, b.makeUintConstant(3),
                                 b.makeUintConstant(4));
    // Position 7 in triangle patches gives k = 1 and first = 6, so the corners are at positions 6,
    // 7 and 8.
    spv::Id k = b.createBinOp(spv::OpUMod, type_uint_, patch_index, size);
    spv::Id first = b.createBinOp(spv::OpISub, type_uint_, patch_index, k);
    auto control_point = [&](std::uint32_t j) {
      spv::Id position = j ? b.createBinOp(spv::OpIAdd, type_uint_, first, b.makeUintConstant(j))
                           : first;
      return GuestVertexIndexValue(load_index(position));
    };
    // Emitted before the triangle test because both sides use these three. The fourth corner is
    // loaded only in the quad branch, as a triangle has none.
    std::array<spv::Id, 3> points = {control_point(0), control_point(1), control_point(2)};
    auto k_is = [&](std::uint32_t value_k) {
      return b.createBinOp(spv::OpIEqual, type_bool_, k, b.makeUintConstant(value_k));
    };
    SpirvBuilder::IfBuilder if_triangles(triangles, spv::SelectionControlDontFlattenMask, b);
    // Corners 0, 1 and 2 get (0, 0, 1), (0, 1, 0) and (1, 0, 0) in r0, and the three control point
    // indices go to r1.
    StoreRegisterComponent(0, 0, one_if(k_is(2)));
    StoreRegisterComponent(0, 1, one_if(k_is(1)));
    StoreRegisterComponent(0, 2, one_if(k_is(0)));
    if (two_registers) {
      for (std::uint32_t c = 0; c < 3; ++c) {
        StoreRegisterComponent(1, c, points[c]);
      }
    }
    if_triangles.makeBeginElse();
    // Corners 0 to 3 get (0, 0), (1, 0), (1, 1) and (0, 1) in r0.xy. The control point indices
    // take r0.z and then r1.xyz.
    StoreRegisterComponent(
        0, 0, one_if(b.createBinOp(spv::OpLogicalOr, type_bool_, k_is(1), k_is(2))));
    StoreRegisterComponent(
        0, 1, one_if(b.createBinOp(spv::OpLogicalOr, type_bool_, k_is(2), k_is(3))));
    StoreRegisterComponent(0, 2, points[0]);
    if (two_registers) {
      StoreRegisterComponent(1, 0, points[1]);
      StoreRegisterComponent(1, 1, points[2]);
      StoreRegisterComponent(1, 2, control_point(3));
    }
    if_triangles.makeEndIf();
  }
  if_patched.makeBeginElse();
  // With a single register the r1 flag is not consulted and the index goes to r0.x.
  if (two_registers) {
    SpirvBuilder::IfBuilder if_r1(SystemFlagSet(kFlagIndexInR1),
                                  spv::SelectionControlDontFlattenMask, b);
    StoreRegisterComponent(1, 0, value);
    if_r1.makeBeginElse();
    StoreRegisterComponent(0, 0, value);
    if_r1.makeEndIf();
  } else {
    StoreRegisterComponent(0, 0, value);
  }
  if_patched.makeEndIf();
}

}  // namespace qel::graphics
