// The interlock render back end's arithmetic. Selections do not flatten:
// one shader serves every format, blend mode and sample count of a slot,
// and real branches skip the work that a draw's constants rule out.

#include "graphics/spirv/fsi_emitter.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <glslang/SPIRV/GLSL.std.450.h>

#include "graphics/spirv/shader_translator.h"

namespace qel::graphics {

namespace {

// The values a switch's segments end with, merged after it.
class SegmentPhi {
 public:
  // The parent is read from the build point at the time of the call, not at the segment's start,
  // because emitting the value may itself have opened blocks. Call it once per segment, after the
  // value is emitted and before the next segment begins, so that the recorded block is the one
  // that really branches to the merge.
  void Add(SpirvBuilder& b, spv::Id value) {
    operands_.emplace_back(value, b.getBuildPoint()->getId());
  }
  // Emits the merge of all the recorded pairs at the build point. SPIR-V wants phis ahead of a
  // block's other instructions and one pair per predecessor, so this has to follow makeEndSwitch
  // directly, with nothing but other phis between, and each segment, the default included, must
  // have added exactly one value.
  spv::Id Make(SpirvBuilder& b, spv::Id type) const {
    auto phi = std::make_unique<spv::Instruction>(b.getUniqueId(), type, spv::OpPhi);
    for (const auto& [value, parent] : operands_) {
      phi->addIdOperand(value);
      phi->addIdOperand(parent);
    }
    // The id is taken before the move, which leaves the pointer empty.
    spv::Id result = phi->getResultId();
    b.getBuildPoint()->addInstruction(std::move(phi));
    return result;
  }

 private:
  std::vector<std::pair<spv::Id, spv::Id>> operands_;
};

constexpr std::uint32_t kDontFlatten = spv::SelectionControlDontFlattenMask;

}  // namespace

// A one-component splat is the plain scalar constant, since SPIR-V has no vectors of one
// component. This lets FlushNaNClampAndInBlending serve colours and alphas with the same code.
spv::Id SpirvFsiEmitter::SplatFloat(float value, std::uint32_t n) {
  if (n == 1) {
    return Float(value);
  }
  std::vector<spv::Id> components(n, Float(value));
  return b_.makeCompositeConstant(FloatN(n), components);
}

// Takes a mask, not a bit index: a mask of 4 tests bit 2. With several bits in the mask the result
// is true if at least one of them is set.
spv::Id SpirvFsiEmitter::UintBit(spv::Id value, std::uint32_t mask) {
  return b_.createBinOp(spv::OpINotEqual, TypeBool(),
                        b_.createBinOp(spv::OpBitwiseAnd, TypeUint(), value, Uint(mask)),
                        Uint(0));
}

// Reorders a host coverage mask so that bit i stands for guest sample i. The msaa word selects the
// mapping: 1 for two samples, 2 for four, and other values pass the mask through unchanged. The
// signed input is bitcast first so that the shifts and bit-field operations work on unsigned
// values.
spv::Id SpirvFsiEmitter::GuestSampleMask(spv::Id host_mask_int, spv::Id msaa,
                                         bool msaa_2x_native) {
  spv::Id type_uint = TypeUint();
  spv::Id host = b_.createUnaryOp(spv::OpBitcast, type_uint, host_mask_int);
  SegmentPhi phi;
  SpirvBuilder::SwitchBuilder samples_switch(msaa, kDontFlatten, b_);
  samples_switch.makeBeginDefault();
  phi.Add(b_, host);
  samples_switch.makeBeginCase(1);
  spv::Id two;
  // Native path: reversing moves host bits 0 and 1 to bits 31 and 30, and the shift by 30 brings
  // them back swapped, dropping the higher ones, so 0b01 becomes 0b10. Otherwise bit 3 is
  // extracted and inserted over bits 1 to 31, which also clears the unused samples: 0b1001 becomes
  // 0b0011, and 0b0110 becomes 0.
  if (msaa_2x_native) {
    // Host sample 1 is guest sample 0.
    two = b_.createBinOp(spv::OpShiftRightLogical, type_uint,
                         b_.createUnaryOp(spv::OpBitReverse, type_uint, host), Uint(30));
  } else {
    // Four host samples stand for two: guest sample 1 is host sample 3.
    two = b_.createQuadOp(spv::OpBitFieldInsert, type_uint, host,
                          b_.createTriOp(spv::OpBitFieldUExtract, type_uint, host, Uint(3),
                                         Uint(1)),
                          Uint(1), Uint(31));
  }
  phi.Add(b_, two);
  // Reversing and shifting by 29 puts host bit 1 at bit 1 and host bit 2 at bit 0, and inserting
  // those two bits at offset 1 swaps the middle samples while bits 0 and 3 stay as they were. For
  // example, 0b0010 becomes 0b0100.
  samples_switch.makeBeginCase(2);
  // The host's samples 1 and 2 are the guest's 2 and 1.
  phi.Add(b_, b_.createQuadOp(
                  spv::OpBitFieldInsert, type_uint, host,
                  b_.createBinOp(spv::OpShiftRightLogical, type_uint,
                                 b_.createUnaryOp(spv::OpBitReverse, type_uint, host), Uint(29)),
                  Uint(1), Uint(2)));
  samples_switch.makeEndSwitch();
  return phi.Make(b_, type_uint);
}

// Works out where sample 0 of the current pixel lies, counted in dwords. The depth address is
// complete, with its base added and wrapped; the colour offsets have neither a base nor a wrap
// applied, which is left to whoever adds the render target's base. AddSampleOffset then steps from
// sample 0 to the pixel's other samples.
SpirvFsiEmitter::EdramOffsets SpirvFsiEmitter::LoadEdramOffsets(
    spv::Id frag_coord, spv::Id msaa, spv::Id tile_pitch_dwords, spv::Id depth_base_dwords,
    std::uint32_t scale_x, std::uint32_t scale_y, bool color_offsets) {
  spv::Id type_uint = TypeUint();
  spv::Id type_bool = TypeBool();
  // The conversion truncates, so a pixel centre such as 12.5 gives pixel 12.
  auto pixel = [&](std::uint32_t axis) {
    return b_.createUnaryOp(spv::OpConvertFToU, type_uint,
                            b_.createCompositeExtract(frag_coord, TypeFloat(), axis));
  };
  spv::Id px = pixel(0), py = pixel(1);
  // Doubles a coordinate once the msaa word reaches the given minimum. Two samples double the rows
  // alone, four double rows and columns; AddSampleOffset relies on the same layout when it puts
  // sample 1 a row below and sample 2 a column to the right.
  auto shift_if = [&](spv::Id value, std::uint32_t min_msaa) {
    spv::Id shift = b_.createTriOp(
        spv::OpSelect, type_uint,
        b_.createBinOp(spv::OpUGreaterThanEqual, type_bool, msaa, Uint(min_msaa)), Uint(1),
        Uint(0));
    return b_.createBinOp(spv::OpShiftLeftLogical, type_uint, value, shift);
  };
  spv::Id x_samples = shift_if(px, 2);
  spv::Id y_samples = shift_if(py, 1);
  // A tile is 80 by 16 samples of one dword each before scaling, 1280 dwords at scale 1. Columns
  // are split by half tiles rather than tiles because depth swaps the halves and a 64bpp surface
  // fits just half as many samples in a tile row.
  std::uint32_t half = 40 * scale_x;
  std::uint32_t tile_height = 16 * scale_y;
  std::uint32_t tile = 80 * scale_x * tile_height;
  // The quotient's low bit tells the half and its remaining bits the tile column. At scale 1, a
  // sample x of 130 gives quotient 3 and remainder 10: tile 1, right half, column 10 of that half.
  spv::Id xq = b_.createBinOp(spv::OpUDiv, type_uint, x_samples, Uint(half));
  spv::Id xr = b_.createBinOp(spv::OpUMod, type_uint, x_samples, Uint(half));
  spv::Id yq = b_.createBinOp(spv::OpUDiv, type_uint, y_samples, Uint(tile_height));
  spv::Id yr = b_.createBinOp(spv::OpUMod, type_uint, y_samples, Uint(tile_height));
  spv::Id row = b_.createBinOp(spv::OpIMul, type_uint, yr, Uint(80 * scale_x));
  spv::Id tile_row = b_.createBinOp(spv::OpIMul, type_uint, tile_pitch_dwords, yq);
  // The part shared by depth and 32bpp colour: tile row, tile column, row in the tile and column
  // in the half, with the half itself still left out. At scale 1, with sample position (130, 20)
  // and a tile pitch of P dwords, it is P + 1280 + 4 * 80 + 10 = P + 1610.
  spv::Id base32 = b_.createBinOp(
      spv::OpIAdd, type_uint,
      b_.createBinOp(
          spv::OpIAdd, type_uint,
          b_.createBinOp(spv::OpIAdd, type_uint, tile_row,
                         b_.createBinOp(spv::OpIMul, type_uint, Uint(tile),
                                        b_.createBinOp(spv::OpShiftRightLogical, type_uint, xq,
                                                       Uint(1)))),
          row),
      xr);
  spv::Id right_half = UintBit(xq, 1);
  // In the example above the sample is in the right half, so depth adds nothing to P + 1610, while
  // a sample in the left half would add 40. The modulo wraps the address at 2048 tiles, which is
  // 2621440 dwords at scale 1.
  EdramOffsets offsets;
  // Depth surfaces keep the left half of the pixel grid in the right half
  // of the tile.
  offsets.depth_address = b_.createBinOp(
      spv::OpUMod, type_uint,
      b_.createBinOp(spv::OpIAdd, type_uint, depth_base_dwords,
                     b_.createBinOp(spv::OpIAdd, type_uint, base32,
                                    b_.createTriOp(spv::OpSelect, type_uint, right_half,
                                                   Uint(0), Uint(half)))),
      Uint(tile * 2048));
  // Without colour offsets the function ends here, so no instructions are emitted for them and
  // their fields must not be used.
  if (!color_offsets) {
    return offsets;
  }
  // Colour keeps the halves in their natural order: the right half adds 40 at scale 1, giving P +
  // 1650 in the example.
  offsets.color_offset_32bpp = b_.createBinOp(
      spv::OpIAdd, type_uint, base32,
      b_.createTriOp(spv::OpSelect, type_uint, right_half, Uint(half), Uint(0)));
  // At two dwords per sample a half of 40 samples fills a whole 80-dword row, so each half tile
  // becomes a tile of its own: the quotient is used unshifted, and the tile row and the column
  // remainder are doubled. The example gives 2P + 3 * 1280 + 320 + 20 = 2P + 4180.
  offsets.color_offset_64bpp = b_.createBinOp(
      spv::OpIAdd, type_uint,
      b_.createBinOp(
          spv::OpIAdd, type_uint,
          b_.createBinOp(spv::OpShiftLeftLogical, type_uint, tile_row, Uint(1)),
          b_.createBinOp(spv::OpIAdd, type_uint,
                         b_.createBinOp(spv::OpIMul, type_uint, Uint(tile), xq), row)),
      b_.createBinOp(spv::OpShiftLeftLogical, type_uint, xr, Uint(1)));
  return offsets;
}

// Returns the signed address of one sample, given that of sample 0 as either a signed or an
// unsigned value. Pass 0 as is_64bpp for a surface that is known to have 32 bits per pixel, such
// as depth. The index is expected to be 0 to 3; anything above 2 is treated as 3.
spv::Id SpirvFsiEmitter::AddSampleOffset(spv::Id sample_0_address, std::uint32_t sample_index,
                                         spv::Id is_64bpp, std::uint32_t scale_x) {
  spv::Id type_int = TypeInt();
  if (b_.getTypeId(sample_0_address) != type_int) {
    sample_0_address = b_.createUnaryOp(spv::OpBitcast, type_int, sample_0_address);
  }
  // Even sample 0 goes through the bitcast above, so callers get a signed id for each index.
  if (sample_index == 0) {
    return sample_0_address;
  }
  // No wrap is needed after the addition if the base is tile-aligned: with several samples, sample
  // 0 sits on an even row, and with four also on an even column, so its neighbours stay in the
  // same half tile.
  int row = int(80 * scale_x);
  // Sample 1 is one row down, sample 2 one column right and sample 3 both. At scale 1 the offsets
  // are 80, 1 and 81 dwords, or 80, 2 and 82 with two dwords per sample.
  int offset_32bpp = sample_index == 1 ? row : sample_index == 2 ? 1 : row + 1;
  int offset_64bpp = sample_index == 1 ? row : sample_index == 2 ? 2 : row + 2;
  spv::Id offset = b_.makeIntConstant(offset_32bpp);
  // A row has the same length in dwords for both sizes, so sample 1 needs no select.
  if (is_64bpp && offset_64bpp != offset_32bpp) {
    offset = b_.createTriOp(spv::OpSelect, type_int, is_64bpp, b_.makeIntConstant(offset_64bpp),
                            offset);
  }
  return b_.createBinOp(spv::OpIAdd, type_int, sample_0_address, offset);
}

// Turns a depth into the 24-bit code kept in the buffer, in the low bits of the result;
// DepthStencilSample moves it up by 8. The format is picked by a branch in the shader, so a single
// shader handles both.
spv::Id SpirvFsiEmitter::StoredDepth(spv::Id depth, spv::Id is_float24) {
  SpirvBuilder::IfBuilder float24_if(is_float24, kDontFlatten, b_);
  spv::Id float24 = SpirvShaderTranslator::PreClampedDepthTo20e4(b_, depth, true, false, glsl_);
  float24_if.makeBeginElse();
  // The fixed-point path expects a depth from 0 to 1, as it does no clamping of its own: 1.0 gives
  // 0xFFFFFF, the largest code that fits. Ties round to even, so 0.5 scales to 8388607.5 and is
  // stored as 8388608.
  spv::Id scaled = b_.createNoContractionBinOp(spv::OpFMul, TypeFloat(), depth,
                                               Float(16777215.0f));
  spv::Id unorm24 = b_.createUnaryOp(
      spv::OpConvertFToU, TypeUint(),
      b_.createUnaryBuiltinCall(TypeFloat(), glsl_, GLSLstd450RoundEven, scaled));
  float24_if.makeEndIf();
  return float24_if.createMergePhi(float24, unorm24);
}

// Tests one sample and builds its new buffer word, which has the stencil in bits 0 to 7 and the
// depth code in bits 8 to 31. The new depth must already be a 24-bit code in the same format as
// the stored one, such as StoredDepth returns, since the two are compared as integers.
SpirvFsiEmitter::DepthStencilResult SpirvFsiEmitter::DepthStencilSample(
    const DepthStencilState& state, spv::Id old, spv::Id new_depth) {
  spv::Id type_uint = TypeUint();
  spv::Id type_bool = TypeBool();
  auto land = [&](spv::Id a, spv::Id c) {
    return b_.createBinOp(spv::OpLogicalAnd, type_bool, a, c);
  };
  auto lor = [&](spv::Id a, spv::Id c) { return b_.createBinOp(spv::OpLogicalOr, type_bool, a, c); };
  // Each flag admits one of the three possible orderings, so no flags means the test never passes
  // and all three mean it always does. The new value or the reference goes first and the stored
  // value second: less means that the new one is smaller.
  auto compare = [&](spv::Id less, spv::Id equal, spv::Id greater, spv::Id a, spv::Id c) {
    return lor(lor(land(less, b_.createBinOp(spv::OpULessThan, type_bool, a, c)),
                   land(equal, b_.createBinOp(spv::OpIEqual, type_bool, a, c))),
               land(greater, b_.createBinOp(spv::OpUGreaterThan, type_bool, a, c)));
  };
  spv::Id old_depth = b_.createBinOp(spv::OpShiftRightLogical, type_uint, old, Uint(8));
  // Computed ahead of the stencil branch because it is needed both inside it, to choose the
  // operation, and after it, for the final result.
  spv::Id depth_pass = compare(state.pass_if_less, state.pass_if_equal, state.pass_if_greater,
                               new_depth, old_depth);

  auto field = [&](spv::Id word, std::uint32_t offset, std::uint32_t count) {
    return b_.createTriOp(spv::OpBitFieldUExtract, type_uint, word, Uint(offset), Uint(count));
  };
  // The first stencil word holds the reference in bits 0 to 7, the read mask in 8 to 15 and the
  // write mask in 16 to 23.
  spv::Id reference = field(state.stencil_word_0, 0, 8);
  spv::Id read_mask = field(state.stencil_word_0, 8, 8);
  spv::Id write_mask = field(state.stencil_word_0, 16, 8);
  spv::Id func_ops = state.stencil_word_1;

  SpirvBuilder::IfBuilder stencil_if(state.stencil_test, kDontFlatten, b_);
  // The read mask has at most 8 bits, so this also strips the depth from the stored word. The
  // reference is masked in the same way before the comparison.
  spv::Id stored = b_.createBinOp(spv::OpBitwiseAnd, type_uint, old, read_mask);
  spv::Id stencil_pass =
      compare(UintBit(func_ops, 1), UintBit(func_ops, 2), UintBit(func_ops, 4),
              b_.createBinOp(spv::OpBitwiseAnd, type_uint, reference, read_mask), stored);
  // The second stencil word has the comparison flags in bits 0 to 2, followed by three 3-bit
  // operations: at 3 for a failed stencil test, at 6 for both tests passed and at 9 for a failed
  // depth test. The stencil result is looked at first, so a sample that fails both uses the one at
  // 3.
  spv::Id shift = b_.createTriOp(
      spv::OpSelect, type_uint, stencil_pass,
      b_.createTriOp(spv::OpSelect, type_uint, depth_pass, Uint(6), Uint(9)), Uint(3));
  spv::Id op = b_.createTriOp(spv::OpBitFieldUExtract, type_uint, func_ops, shift, Uint(3));
  // The clamping operations need the stencil on its own to find its limits. The others work on the
  // whole old word and leave the cleaning up to the write mask.
  spv::Id stencil = b_.createBinOp(spv::OpBitwiseAnd, type_uint, old, Uint(255));
  SegmentPhi value_phi;
  {
    SpirvBuilder::SwitchBuilder op_switch(op, kDontFlatten, b_);
    // Keep.
    op_switch.makeBeginDefault();
    // The operation has 3 bits and the cases cover 1 to 7, so the default is reached by 0 alone.
    value_phi.Add(b_, old);
    // Zero.
    op_switch.makeBeginCase(1);
    value_phi.Add(b_, Uint(0));
    // Replace.
    op_switch.makeBeginCase(2);
    value_phi.Add(b_, reference);
    // Increment and clamp.
    op_switch.makeBeginCase(3);
    // Limiting to 254 before adding keeps 255 at 255, while 10 becomes 11.
    value_phi.Add(b_, b_.createBinOp(
                          spv::OpIAdd, type_uint,
                          b_.createBinBuiltinCall(type_uint, glsl_, GLSLstd450UMin, stencil,
                                                  Uint(254)),
                          Uint(1)));
    // Decrement and clamp.
    op_switch.makeBeginCase(4);
    // Raising to at least 1 before subtracting keeps 0 at 0 instead of wrapping.
    value_phi.Add(b_, b_.createBinOp(
                          spv::OpISub, type_uint,
                          b_.createBinBuiltinCall(type_uint, glsl_, GLSLstd450UMax, stencil,
                                                  Uint(1)),
                          Uint(1)));
    // Invert.
    op_switch.makeBeginCase(5);
    value_phi.Add(b_, b_.createUnaryOp(spv::OpNot, type_uint, old));
    // Increment and wrap.
    op_switch.makeBeginCase(6);
    // A stencil of 255 carries into the depth bits here and leaves 0 in the low byte, which is the
    // wrapped value.
    value_phi.Add(b_, b_.createBinOp(spv::OpIAdd, type_uint, old, Uint(1)));
    // Decrement and wrap.
    op_switch.makeBeginCase(7);
    value_phi.Add(b_, b_.createBinOp(spv::OpISub, type_uint, old, Uint(1)));
    op_switch.makeEndSwitch();
  }
  // The merge has to come first in the block after the switch. Below, masked bits come from the
  // new value and the rest from the old word, depth included: with an old stencil of 0xAB, a value
  // of 0x12 and a write mask of 0x0F, the stencil becomes 0xA2.
  spv::Id value = value_phi.Make(b_, type_uint);
  // The write mask has at most 8 bits: carries, borrows and inverted bits
  // never reach the depth.
  spv::Id updated = b_.createBinOp(
      spv::OpBitwiseOr, type_uint, b_.createBinOp(spv::OpBitwiseAnd, type_uint, value, write_mask),
      b_.createBinOp(spv::OpBitwiseAnd, type_uint, old,
                     b_.createUnaryOp(spv::OpNot, type_uint, write_mask)));
  stencil_if.makeEndIf();
  // With the stencil test off, the stencil counts as passed and the old word goes on unchanged.
  // Both merges stand directly after makeEndIf, ahead of the instructions that use them.
  stencil_pass = stencil_if.createMergePhi(stencil_pass, b_.makeBoolConstant(true));
  updated = stencil_if.createMergePhi(updated, old);

  DepthStencilResult result;
  result.pass = land(depth_pass, stencil_pass);
  // The new depth goes in only if both tests pass and depth writes are on. The updated stencil is
  // part of the result either way, so the word must be stored even for a sample that fails, or its
  // fail operations would be lost.
  result.result = b_.createTriOp(
      spv::OpSelect, type_uint, land(result.pass, state.depth_write),
      b_.createQuadOp(spv::OpBitFieldInsert, type_uint, updated, new_depth, Uint(8), Uint(24)),
      updated);
  return result;
}

// For a fixed-point target, replaces NaN with 0 and clamps to the given range; for a
// floating-point one, returns the value untouched, so infinities and NaN carry on through the
// blending. The limits must have the value's own type, scalar or vector.
spv::Id SpirvFsiEmitter::FlushNaNClampAndInBlending(spv::Id value, spv::Id is_fixed_point,
                                                    spv::Id clamp_low, spv::Id clamp_high) {
  spv::Id type = b_.getTypeId(value);
  std::uint32_t n = std::uint32_t(b_.getNumTypeComponents(type));
  SpirvBuilder::IfBuilder fixed_if(is_fixed_point, kDontFlatten, b_);
  spv::Id type_bool = n == 1 ? TypeBool() : b_.makeVectorType(TypeBool(), int(n));
  // NaN has to go before the clamp, because FClamp leaves its result undefined for a NaN operand.
  spv::Id flushed = b_.createTriOp(spv::OpSelect, type,
                                   b_.createUnaryOp(spv::OpIsNan, type_bool, value),
                                   SplatFloat(0.0f, n), value);
  flushed = b_.createTriBuiltinCall(type, glsl_, GLSLstd450FClamp, flushed, clamp_low, clamp_high);
  fixed_if.makeEndIf();
  return fixed_if.createMergePhi(flushed, value);
}

// Multiplies a colour by the blend factor chosen at run time, then limits the product for
// fixed-point targets. The value is either the source or the destination colour. Factor 0 skips
// all the work, and a non-zero factor without a case of its own, such as 1, keeps the value as it
// is.
spv::Id SpirvFsiEmitter::ApplyColorBlendFactor(spv::Id value, spv::Id is_fixed_point,
                                               spv::Id clamp_low, spv::Id clamp_high,
                                               spv::Id factor, spv::Id source_color,
                                               spv::Id source_alpha, spv::Id destination_color,
                                               spv::Id destination_alpha, spv::Id constant_color,
                                               spv::Id constant_alpha) {
  spv::Id type_float3 = FloatN(3);
  spv::Id one3 = SplatFloat(1.0f, 3);
  spv::Id one = Float(1.0f);
  // NoContraction keeps the product from being fused with the addition or subtraction that later
  // combines the two terms, so each step rounds on its own.
  auto times3 = [&](spv::Id other) {
    return b_.createNoContractionBinOp(spv::OpFMul, type_float3, value, other);
  };
  auto times1 = [&](spv::Id other) {
    return b_.createNoContractionBinOp(spv::OpVectorTimesScalar, type_float3, value, other);
  };
  auto minus3 = [&](spv::Id x) {
    return b_.createNoContractionBinOp(spv::OpFSub, type_float3, one3, x);
  };
  auto minus1 = [&](spv::Id x) {
    return b_.createNoContractionBinOp(spv::OpFSub, TypeFloat(), one, x);
  };
  // A zero factor gives exact zeros, never zero times infinity.
  SpirvBuilder::IfBuilder factor_if(
      b_.createBinOp(spv::OpINotEqual, TypeBool(), factor, Uint(0)), kDontFlatten, b_);
  // Holds one entry for each factor case and one for the default. The switch is nested in the
  // branch above, so the phi belongs to the switch's merge block and not to that of the branch.
  SegmentPhi phi;
  {
    SpirvBuilder::SwitchBuilder factor_switch(factor, kDontFlatten, b_);
    factor_switch.makeBeginDefault();
    phi.Add(b_, value);
    // The operands are wrapped in functions because emitting an instruction places it in the
    // current block. Each must run after its own case has begun; evaluated while building the
    // table, they would all land in the default segment and be executed for each factor that
    // reaches it. From 4 to 15, even codes use the operand itself and odd ones use one minus it.
    const std::pair<std::uint32_t, std::function<spv::Id()>> cases[] = {
        {4, [&] { return times3(source_color); }},
        {5, [&] { return times3(minus3(source_color)); }},
        {6, [&] { return times1(source_alpha); }},
        {7, [&] { return times1(minus1(source_alpha)); }},
        {8, [&] { return times3(destination_color); }},
        {9, [&] { return times3(minus3(destination_color)); }},
        {10, [&] { return times1(destination_alpha); }},
        {11, [&] { return times1(minus1(destination_alpha)); }},
        {12, [&] { return times3(constant_color); }},
        {13, [&] { return times3(minus3(constant_color)); }},
        {14, [&] { return times1(constant_alpha); }},
        {15, [&] { return times1(minus1(constant_alpha)); }},
        {16,
         [&] {
           // NMin picks the other operand when one is NaN, so a NaN source alpha leaves one minus
           // the destination alpha as the factor.
           return times1(b_.createBinBuiltinCall(TypeFloat(), glsl_, GLSLstd450NMin, source_alpha,
                                                 minus1(destination_alpha)));
         }},
    };
    for (const auto& [literal, make] : cases) {
      factor_switch.makeBeginCase(literal);
      phi.Add(b_, make());
    }
    factor_switch.makeEndSwitch();
  }
  // The phi is made as an argument, and so before the fixed-point branch is opened; it has to be
  // the first thing in the switch's merge block.
  spv::Id product = FlushNaNClampAndInBlending(phi.Make(b_, type_float3), is_fixed_point,
                                               clamp_low, clamp_high);
  factor_if.makeEndIf();
  // A skipped factor arrives as zero from before the branch, without the clamp having been applied
  // to it.
  return factor_if.createMergePhi(product, SplatFloat(0.0f, 3));
}

// The scalar counterpart of ApplyColorBlendFactor, with the same factor codes, the same skip for 0
// and the same limits for fixed-point targets. No colour operands are needed.
spv::Id SpirvFsiEmitter::ApplyAlphaBlendFactor(spv::Id value, spv::Id is_fixed_point,
                                               spv::Id clamp_low, spv::Id clamp_high,
                                               spv::Id factor, spv::Id source_alpha,
                                               spv::Id destination_alpha,
                                               spv::Id constant_alpha) {
  spv::Id type_float = TypeFloat();
  spv::Id one = Float(1.0f);
  auto times = [&](spv::Id other) {
    return b_.createNoContractionBinOp(spv::OpFMul, type_float, value, other);
  };
  auto minus = [&](spv::Id x) { return b_.createNoContractionBinOp(spv::OpFSub, type_float, one, x); };
  SpirvBuilder::IfBuilder factor_if(
      b_.createBinOp(spv::OpINotEqual, TypeBool(), factor, Uint(0)), kDontFlatten, b_);
  SegmentPhi phi;
  {
    SpirvBuilder::SwitchBuilder factor_switch(factor, kDontFlatten, b_);
    factor_switch.makeBeginDefault();
    phi.Add(b_, value);
    // Colour factors stand for their alpha counterparts.
    const std::pair<std::uint32_t, spv::Id> operands[] = {
        {4, source_alpha}, {8, destination_alpha}, {12, constant_alpha}};
    // Each round covers four codes. Starting from 4, codes 4 and 6 multiply by the source alpha
    // and codes 5 and 7 by one minus it; the three rounds together fill 4 to 15. The extra literal
    // is added to the case begun last, so it must follow its makeBeginCase.
    for (const auto& [literal, operand] : operands) {
      factor_switch.makeBeginCase(literal);
      factor_switch.addCurrentCaseLiteral(literal + 2);
      phi.Add(b_, times(operand));
      factor_switch.makeBeginCase(literal + 1);
      factor_switch.addCurrentCaseLiteral(literal + 3);
      phi.Add(b_, times(minus(operand)));
    }
    factor_switch.makeBeginCase(16);
    phi.Add(b_, times(b_.createBinBuiltinCall(type_float, glsl_, GLSLstd450NMin, source_alpha,
                                              minus(destination_alpha))));
    factor_switch.makeEndSwitch();
  }
  spv::Id product = FlushNaNClampAndInBlending(phi.Make(b_, type_float), is_fixed_point,
                                               clamp_low, clamp_high);
  factor_if.makeEndIf();
  return factor_if.createMergePhi(product, Float(0.0f));
}

// Blends either a colour or an alpha. A source_color of 0 selects the alpha form, in which the
// colour operands are not used; the colour form still needs the alphas for its factors. For
// fixed-point targets each weighted term is limited, but their sum or difference is not, so it can
// leave the range until the colour is packed.
spv::Id SpirvFsiEmitter::BlendColorOrAlphaWithUnclampedResult(
    spv::Id is_fixed_point, spv::Id clamp_low, spv::Id clamp_high, spv::Id source_color,
    spv::Id source_alpha, spv::Id destination_color, spv::Id destination_alpha,
    spv::Id constant_color, spv::Id constant_alpha, spv::Id operation, spv::Id source_factor,
    spv::Id destination_factor) {
  bool is_color = source_color != 0;
  spv::Id type = is_color ? FloatN(3) : TypeFloat();
  spv::Id source = is_color ? source_color : source_alpha;
  spv::Id destination = is_color ? destination_color : destination_alpha;
  // The outer switch separates min and max from the operations that need factors. The factor code,
  // which is long, is thereby emitted once and shared by add, subtract and reverse subtract, which
  // an inner switch on the same word tells apart.
  SegmentPhi phi;
  SpirvBuilder::SwitchBuilder op_switch(operation, kDontFlatten, b_);
  op_switch.makeBeginDefault();
  {
    auto apply = [&](spv::Id value, spv::Id factor) {
      return is_color ? ApplyColorBlendFactor(value, is_fixed_point, clamp_low, clamp_high,
                                              factor, source_color, source_alpha,
                                              destination_color, destination_alpha,
                                              constant_color, constant_alpha)
                      : ApplyAlphaBlendFactor(value, is_fixed_point, clamp_low, clamp_high,
                                              factor, source_alpha, destination_alpha,
                                              constant_alpha);
    };
    // The factors may be any mix, so both terms are worked out before the operation is looked at
    // again.
    spv::Id source_term = apply(source, source_factor);
    spv::Id destination_term = apply(destination, destination_factor);
    SegmentPhi inner_phi;
    SpirvBuilder::SwitchBuilder inner_switch(operation, kDontFlatten, b_);
    inner_switch.makeBeginDefault();
    // Addition is the inner default, so it also serves operation words that have no case in either
    // switch.
    inner_phi.Add(b_, b_.createNoContractionBinOp(spv::OpFAdd, type, source_term,
                                                  destination_term));
    inner_switch.makeBeginCase(1);
    inner_phi.Add(b_, b_.createNoContractionBinOp(spv::OpFSub, type, source_term,
                                                  destination_term));
    // Reverse subtract: the destination term minus the source term.
    inner_switch.makeBeginCase(4);
    inner_phi.Add(b_, b_.createNoContractionBinOp(spv::OpFSub, type, destination_term,
                                                  source_term));
    inner_switch.makeEndSwitch();
    // By now the build point is the inner switch's merge block, not the block that the outer
    // default began with. Add records that later block, which is the real predecessor of the outer
    // merge.
    phi.Add(b_, inner_phi.Make(b_, type));
  }
  // Min and max ignore the factors.
  op_switch.makeBeginCase(2);
  // Takes the inputs as they came, so the limits for fixed-point targets are not applied on this
  // path or in the max case below.
  phi.Add(b_, b_.createBinBuiltinCall(type, glsl_, GLSLstd450FMin, source, destination));
  op_switch.makeBeginCase(3);
  phi.Add(b_, b_.createBinBuiltinCall(type, glsl_, GLSLstd450FMax, source, destination));
  op_switch.makeEndSwitch();
  return phi.Make(b_, type);
}

// Decodes one or two stored words into four float components, choosing the format at run time.
// Pass 0 as the second id when there is no second word; it is then read as zero. Components that a
// format lacks become 0 for green and blue and 1 for alpha.
std::array<spv::Id, 4> SpirvFsiEmitter::UnpackColor(const std::array<spv::Id, 2>& packed,
                                                    spv::Id format) {
  spv::Id type_uint = TypeUint();
  spv::Id type_int = TypeInt();
  spv::Id type_float = TypeFloat();
  std::array<SegmentPhi, 4> phis;
  // Feeds the four phis in step, so that each gets one value per case from the same parent block.
  auto add = [&](spv::Id r, spv::Id g, spv::Id bl, spv::Id a) {
    phis[0].Add(b_, r);
    phis[1].Add(b_, g);
    phis[2].Add(b_, bl);
    phis[3].Add(b_, a);
  };
  // Multiplies by a reciprocal computed here in the emitter instead of dividing in the shader. For
  // 8 bits the factor is 1/255, so code 51 gives about 0.2.
  auto unorm = [&](spv::Id word, std::uint32_t offset, std::uint32_t bits) {
    spv::Id code = b_.createTriOp(spv::OpBitFieldUExtract, type_uint, word, Uint(offset),
                                  Uint(bits));
    return b_.createNoContractionBinOp(spv::OpFMul, type_float,
                                       b_.createUnaryOp(spv::OpConvertUToF, type_float, code),
                                       Float(1.0f / float((1u << bits) - 1)));
  };
  // The signed 16-bit formats span -32 to 32, with 32767 standing for 32. Code -32768 would come
  // out slightly below -32, so the maximum brings it back and the two lowest codes decode alike.
  auto snorm16 = [&](spv::Id word, std::uint32_t offset) {
    spv::Id code = b_.createTriOp(spv::OpBitFieldSExtract, type_int,
                                  b_.createUnaryOp(spv::OpBitcast, type_int, word), Uint(offset),
                                  Uint(16));
    spv::Id value = b_.createNoContractionBinOp(
        spv::OpFMul, type_float, b_.createUnaryOp(spv::OpConvertSToF, type_float, code),
        Float(32.0f / 32767.0f));
    return b_.createBinBuiltinCall(type_float, glsl_, GLSLstd450FMax, value, Float(-32.0f));
  };
  // The low 16 bits of the word give x and the high 16 give y.
  auto halves = [&](spv::Id word, spv::Id& x, spv::Id& y) {
    spv::Id pair =
        b_.createUnaryBuiltinCall(FloatN(2), glsl_, GLSLstd450UnpackHalf2x16, word);
    x = b_.createCompositeExtract(pair, type_float, 0);
    y = b_.createCompositeExtract(pair, type_float, 1);
  };
  auto as_float = [&](spv::Id word) { return b_.createUnaryOp(spv::OpBitcast, type_float, word); };
  spv::Id zero = Float(0.0f), one = Float(1.0f);
  // A constant zero replaces the missing second word because the two-word cases are emitted
  // whatever the caller passes, and they need a valid id.
  spv::Id low = packed[0], high = packed[1] ? packed[1] : Uint(0);

  SpirvBuilder::SwitchBuilder format_switch(format, kDontFlatten, b_);
  // k_32_FLOAT and any unknown word.
  format_switch.makeBeginDefault();
  add(as_float(low), zero, zero, one);
  // k_8_8_8_8 and its gamma variant.
  for (std::uint32_t gamma = 0; gamma < 2; ++gamma) {
    format_switch.makeBeginCase(0x60 + gamma);
    std::array<spv::Id, 4> c;
    for (std::uint32_t i = 0; i < 4; ++i) {
      c[i] = unorm(low, 8 * i, 8);
      // Only the three colour components go through the gamma curve; alpha is stored linearly.
      if (gamma && i < 3) {
        c[i] = SpirvShaderTranslator::PWLGammaToLinear(b_, c[i], true, glsl_);
      }
    }
    add(c[0], c[1], c[2], c[3]);
  }
  // k_2_10_10_10 and k_2_10_10_10_AS_10_10_10_10.
  format_switch.makeBeginCase(0x62);
  format_switch.addCurrentCaseLiteral(0x6A);
  add(unorm(low, 0, 10), unorm(low, 10, 10), unorm(low, 20, 10), unorm(low, 30, 2));
  // k_2_10_10_10_FLOAT and k_2_10_10_10_FLOAT_AS_16_16_16_16.
  format_switch.makeBeginCase(0x43);
  format_switch.addCurrentCaseLiteral(0x4C);
  {
    std::array<spv::Id, 3> c;
    for (std::uint32_t i = 0; i < 3; ++i) {
      spv::Id code = b_.createTriOp(spv::OpBitFieldUExtract, type_uint, low, Uint(10 * i),
                                    Uint(10));
      // Each colour component is a 10-bit float with 7 mantissa and 3 exponent bits, while the top
      // two bits of the word are an ordinary fixed-point alpha.
      c[i] = SpirvShaderTranslator::Float7e3To32(b_, code, 0, false, glsl_);
    }
    add(c[0], c[1], c[2], unorm(low, 30, 2));
  }
  // k_16_16, k_16_16_16_16.
  format_switch.makeBeginCase(0x64);
  add(snorm16(low, 0), snorm16(low, 16), zero, one);
  format_switch.makeBeginCase(0x75);
  add(snorm16(low, 0), snorm16(low, 16), snorm16(high, 0), snorm16(high, 16));
  // k_16_16_FLOAT, k_16_16_16_16_FLOAT.
  format_switch.makeBeginCase(0x06);
  {
    spv::Id r, g;
    halves(low, r, g);
    add(r, g, zero, one);
  }
  format_switch.makeBeginCase(0x17);
  {
    spv::Id r, g, bl, a;
    halves(low, r, g);
    halves(high, bl, a);
    add(r, g, bl, a);
  }
  // k_32_32_FLOAT.
  format_switch.makeBeginCase(0x1F);
  add(as_float(low), as_float(high), zero, one);
  format_switch.makeEndSwitch();
  std::array<spv::Id, 4> result;
  // The four phis are made one after another, with nothing in between, so they all stand at the
  // head of the switch's merge block.
  for (std::uint32_t i = 0; i < 4; ++i) {
    result[i] = phis[i].Make(b_, type_float);
  }
  return result;
}

// The reverse of UnpackColor: limits a colour to what the format can hold and returns its low and
// high words. The high word is zero for the 8_8_8_8 and 2_10_10_10 families alone. The other
// one-word formats get the codes of further components there, so the caller must go by the format
// when deciding whether to store it.
std::array<spv::Id, 2> SpirvFsiEmitter::ClampAndPackColor(spv::Id color, spv::Id format) {
  spv::Id type_uint = TypeUint();
  spv::Id type_float = TypeFloat();
  spv::Id type_float4 = FloatN(4);
  spv::Id type_uint4 = b_.makeVectorType(type_uint, 4);
  spv::Id type_int4 = b_.makeVectorType(TypeInt(), 4);
  spv::Id type_bool4 = b_.makeVectorType(TypeBool(), 4);
  SegmentPhi low_phi, high_phi;
  auto add = [&](spv::Id low, spv::Id high) {
    low_phi.Add(b_, low);
    high_phi.Add(b_, high);
  };
  // The scalar type comes from the vector itself, so this serves float colours and integer codes
  // alike.
  auto component = [&](spv::Id vector, std::uint32_t i) {
    return b_.createCompositeExtract(vector, b_.getScalarTypeId(b_.getTypeId(vector)), i);
  };
  auto insert = [&](spv::Id base, spv::Id field, std::uint32_t offset, std::uint32_t bits) {
    return b_.createQuadOp(spv::OpBitFieldInsert, type_uint, base, field, Uint(offset),
                           Uint(bits));
  };
  // uint4(NClamp(v, 0, 1) * scale + 0.5): conversion truncates, so halves
  // round up.
  auto unorm = [&](spv::Id value, spv::Id scale) {
    // NClamp turns NaN into the lower limit, 0, so no separate NaN test is needed here. With a
    // scale of 255, 0.5 becomes 127.5 + 0.5 and is stored as 128, while 1.0 becomes 255.5 and
    // truncates to 255.
    spv::Id clamped = b_.createTriBuiltinCall(type_float4, glsl_, GLSLstd450NClamp, value,
                                              SplatFloat(0.0f, 4), SplatFloat(1.0f, 4));
    spv::Id scaled = b_.createNoContractionBinOp(spv::OpFMul, type_float4, clamped, scale);
    return b_.createUnaryOp(
        spv::OpConvertFToU, type_uint4,
        b_.createNoContractionBinOp(spv::OpFAdd, type_float4, scaled, SplatFloat(0.5f, 4)));
  };
  auto pack_8888 = [&](spv::Id value) {
    spv::Id q = unorm(value, SplatFloat(255.0f, 4));
    // The first code is at most 255 after the clamp, so it can serve as the base without a mask.
    spv::Id low = component(q, 0);
    for (std::uint32_t i = 1; i < 4; ++i) {
      low = insert(low, component(q, i), 8 * i, 8);
    }
    return low;
  };
  // Needed ahead of FClamp, whose result is undefined for NaN. The formats that go through NClamp
  // do without it.
  auto flush_nan = [&](spv::Id value) {
    return b_.createTriOp(spv::OpSelect, type_float4,
                          b_.createUnaryOp(spv::OpIsNan, type_bool4, value), SplatFloat(0.0f, 4),
                          value);
  };
  auto bits = [&](spv::Id value) { return b_.createUnaryOp(spv::OpBitcast, type_uint, value); };
  spv::Id zero = Uint(0);

  SpirvBuilder::SwitchBuilder format_switch(format, kDontFlatten, b_);
  // k_32_FLOAT, k_32_32_FLOAT and any unknown word: the bits as they are.
  format_switch.makeBeginDefault();
  // For k_32_FLOAT the high word holds the bits of green, which the format does not store. Nothing
  // is clamped here, so NaN and infinities are kept as well.
  add(bits(component(color, 0)), bits(component(color, 1)));
  format_switch.makeBeginCase(0x60);
  add(pack_8888(color), zero);
  format_switch.makeBeginCase(0x61);
  {
    std::vector<unsigned int> xyz = {0, 1, 2};
    // Applies the curve to red, green and blue; alpha is taken from the original colour and stays
    // linear, matching the decoding in UnpackColor.
    spv::Id rgb = SpirvShaderTranslator::LinearToPWLGamma(
        b_, b_.createRvalueSwizzle(spv::NoPrecision, FloatN(3), color, xyz), false, glsl_);
    spv::Id alpha = b_.createTriBuiltinCall(type_float, glsl_, GLSLstd450NClamp,
                                            component(color, 3), Float(0.0f), Float(1.0f));
    spv::Id gamma = b_.createCompositeConstruct(
        type_float4, {component(rgb, 0), component(rgb, 1), component(rgb, 2), alpha});
    add(pack_8888(gamma), zero);
  }
  format_switch.makeBeginCase(0x62);
  format_switch.addCurrentCaseLiteral(0x6A);
  {
    spv::Id scale = b_.makeCompositeConstant(
        type_float4, {Float(1023.0f), Float(1023.0f), Float(1023.0f), Float(3.0f)});
    // A single scale vector handles the uneven widths, with 1023 for the 10-bit fields and 3 for
    // the 2-bit alpha.
    spv::Id q = unorm(color, scale);
    spv::Id low = component(q, 0);
    low = insert(low, component(q, 1), 10, 10);
    low = insert(low, component(q, 2), 20, 10);
    low = insert(low, component(q, 3), 30, 2);
    add(low, zero);
  }
  format_switch.makeBeginCase(0x43);
  format_switch.addCurrentCaseLiteral(0x4C);
  {
    // Red's code is the base and needs no mask: the inserts of green, blue and alpha overwrite
    // bits 10 to 31 completely.
    spv::Id low =
        SpirvShaderTranslator::UnclampedFloat32To7e3(b_, component(color, 0), glsl_);
    for (std::uint32_t i = 1; i < 3; ++i) {
      low = insert(low, SpirvShaderTranslator::UnclampedFloat32To7e3(b_, component(color, i),
                                                                      glsl_),
                   10 * i, 10);
    }
    spv::Id alpha = b_.createTriBuiltinCall(type_float, glsl_, GLSLstd450NClamp,
                                            component(color, 3), Float(0.0f), Float(1.0f));
    // Rounds alpha in the same way as the fixed-point formats: 0.5 gives 1.5 + 0.5 and is stored
    // as 2.
    spv::Id alpha_code = b_.createUnaryOp(
        spv::OpConvertFToU, type_uint,
        b_.createNoContractionBinOp(
            spv::OpFAdd, type_float,
            b_.createNoContractionBinOp(spv::OpFMul, type_float, alpha, Float(3.0f)),
            Float(0.5f)));
    add(insert(low, alpha_code, 30, 2), zero);
  }
  format_switch.makeBeginCase(0x64);
  format_switch.addCurrentCaseLiteral(0x75);
  {
    // After NaN is flushed and the range limited to -32 to 32, the scale of 32767/32 maps the ends
    // to -32767 and 32767, so the conversion to a signed 16-bit code cannot overflow.
    spv::Id v = b_.createTriBuiltinCall(type_float4, glsl_, GLSLstd450FClamp, flush_nan(color),
                                        SplatFloat(-32.0f, 4), SplatFloat(32.0f, 4));
    v = b_.createNoContractionBinOp(spv::OpFMul, type_float4, v, SplatFloat(32767.0f / 32.0f, 4));
    // The half must carry the value's sign: -16 scales to -16383.5 and becomes -16384 with -0.5
    // added, whereas adding +0.5 would give -16383 and make rounding differ between the signs.
    spv::Id negative = b_.createBinOp(spv::OpFOrdLessThan, type_bool4, v, SplatFloat(0.0f, 4));
    v = b_.createNoContractionBinOp(
        spv::OpFAdd, type_float4, v,
        b_.createTriOp(spv::OpSelect, type_float4, negative, SplatFloat(-0.5f, 4),
                       SplatFloat(0.5f, 4)));
    // Truncation after adding a signed half rounds halves away from zero.
    spv::Id s = b_.createUnaryOp(spv::OpBitcast, type_uint4,
                                 b_.createUnaryOp(spv::OpConvertFToS, type_int4, v));
    // A negative code has its sign extended through all 32 bits. The insert replaces the upper 16,
    // so a first code of -1 followed by 5 packs to 0x0005FFFF.
    add(insert(component(s, 0), component(s, 1), 16, 16),
        insert(component(s, 2), component(s, 3), 16, 16));
  }
  format_switch.makeBeginCase(0x06);
  format_switch.addCurrentCaseLiteral(0x17);
  {
    // The limit of 65504 is the largest finite half float, so infinities and larger values are
    // stored as that number and not as a half infinity. NaN is stored as 0.
    spv::Id v = b_.createTriBuiltinCall(type_float4, glsl_, GLSLstd450FClamp, flush_nan(color),
                                        SplatFloat(-65504.0f, 4), SplatFloat(65504.0f, 4));
    std::vector<unsigned int> xy = {0, 1}, zw = {2, 3};
    // PackHalf2x16 puts the first component in the low 16 bits, the order that UnpackColor reads.
    add(b_.createUnaryBuiltinCall(type_uint, glsl_, GLSLstd450PackHalf2x16,
                                  b_.createRvalueSwizzle(spv::NoPrecision, FloatN(2), v, xy)),
        b_.createUnaryBuiltinCall(type_uint, glsl_, GLSLstd450PackHalf2x16,
                                  b_.createRvalueSwizzle(spv::NoPrecision, FloatN(2), v, zw)));
  }
  format_switch.makeEndSwitch();
  // Both phis are built at the head of the merge block, and the braced list evaluates them from
  // left to right, low word first.
  return {low_phi.Make(b_, type_uint), high_phi.Make(b_, type_uint)};
}

}  // namespace qel::graphics
