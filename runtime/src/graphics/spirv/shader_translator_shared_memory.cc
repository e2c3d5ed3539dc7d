// Guest memory as the translated shaders see it: 32-bit loads and stores by
// dword address in the shared-memory binding (one buffer, or two or four
// when the host's storage buffer range is smaller), and the guest's byte
// order swaps selected by a run-time endian mode.

#include <cstdint>

#include "graphics/spirv/shader_translator.h"

namespace qel::graphics {

namespace {

// Dwords a single binding spans: the guest's 512 MiB.
constexpr std::uint32_t kSharedMemoryDwordCount = 1u << 27;

}  // namespace

// The StorageBuffer class is core from SPIR-V 1.3. Earlier modules reach storage buffers through
// the Uniform class, and pointers built by the load and store below must use whichever class
// applies.
spv::StorageClass SpirvShaderTranslator::SharedMemoryStorageClass() const {
  return features_.spirv_version >= 0x00010300 ? spv::StorageClassStorageBuffer
                                               : spv::StorageClassUniform;
}

// Emits a load of one dword and returns its id, without any byte swap. The single-binding form
// guards the access with a range check, while the split form selects the buffer with a switch;
// both give 0 for an address beyond the guest's memory. The build point afterwards is the merge
// block, not the block the caller was in.
spv::Id SpirvShaderTranslator::LoadUint32FromSharedMemory(spv::Id address_dwords_int) {
  SpirvBuilder& b = *builder_;
  EnsureBuildPointAvailable();
  spv::StorageClass storage_class = SharedMemoryStorageClass();
  std::uint32_t count_log2 = shared_memory_block_count_log2_;
  if (!count_log2) {
    // Addresses outside the guest's memory read 0 rather than past the
    // buffer's end.
    spv::Id address_uint = b.createUnaryOp(spv::OpBitcast, type_uint_, address_dwords_int);
    // The comparison is unsigned, so a negative address becomes a huge number and fails the same
    // single test.
    spv::Id in_range = b.createBinOp(spv::OpULessThan, type_bool_, address_uint,
                                     b.makeUintConstant(kSharedMemoryDwordCount));
    SpirvBuilder::IfBuilder if_in_range(in_range, spv::SelectionControlMaskNone, b);
    id_vector_temp_ = {const_int_0_, address_dwords_int};
    spv::Id value = b.createLoad(
        b.createAccessChain(storage_class, buffers_shared_memory_, id_vector_temp_),
        spv::NoPrecision);
    if_in_range.makeEndIf();
    // The load exists only on the taken side, so the phi supplies 0 for the path that skipped it.
    return if_in_range.createMergePhi(value, const_uint_0_);
  }
  spv::Id address_uint = b.createUnaryOp(spv::OpBitcast, type_uint_, address_dwords_int);
  // The top bits of the 27-bit dword address select the buffer and the rest index into it. With
  // four buffers the shift is 25, so address 0x05000001 goes to buffer 2, dword 0x01000001.
  spv::Id buffer_index = b.createBinOp(spv::OpShiftRightLogical, type_uint_, address_uint,
                                       b.makeUintConstant(27 - count_log2));
  spv::Id dword_index = b.createBinOp(spv::OpBitwiseAnd, type_int_, address_dwords_int,
                                      b.makeIntConstant(int((1u << (27 - count_log2)) - 1)));
  // The phi is built by hand while the switch is emitted. Its first pair covers the jump from the
  // current block straight to the merge when no case matches, so it must be recorded before the
  // switch opens. With two buffers, address 0x08000000 gives buffer index 2, matches no case and
  // yields 0.
  auto phi = std::make_unique<spv::Instruction>(b.getUniqueId(), type_uint_, spv::OpPhi);
  phi->addIdOperand(const_uint_0_);
  phi->addIdOperand(b.getBuildPoint()->getId());
  SpirvBuilder::SwitchBuilder switch_buffer(buffer_index, spv::SelectionControlDontFlattenMask,
                                            b);
  for (std::uint32_t i = 0; i < (1u << count_log2); ++i) {
    switch_buffer.makeBeginCase(i);
    // Each case indexes the binding array with a constant, so the shader needs no dynamic indexing
    // of storage buffers.
    id_vector_temp_ = {b.makeIntConstant(int(i)), const_int_0_, dword_index};
    spv::Id value = b.createLoad(
        b.createAccessChain(storage_class, buffers_shared_memory_, id_vector_temp_),
        spv::NoPrecision);
    phi->addIdOperand(value);
    // The parent is the block that the case ends in, read after the load has been emitted.
    phi->addIdOperand(b.getBuildPoint()->getId());
  }
  switch_buffer.makeEndSwitch();
  spv::Id result = phi->getResultId();
  // SPIR-V requires phis at the start of their block, so this goes in before anything else is
  // added to the merge block.
  b.getBuildPoint()->addInstruction(std::move(phi));
  return result;
}

// Stores one dword, or only the bits set in replace_mask_uint when that id is nonzero. The value
// must already be in guest byte order, as no swap is done here. Addressing follows
// LoadUint32FromSharedMemory.
void SpirvShaderTranslator::StoreUint32ToSharedMemory(spv::Id value_uint,
                                                      spv::Id address_dwords_int,
                                                      spv::Id replace_mask_uint) {
  SpirvBuilder& b = *builder_;
  EnsureBuildPointAvailable();
  spv::StorageClass storage_class = SharedMemoryStorageClass();
  spv::Id keep_mask = 0;
  // With mask 0x0000FFFF, value 0xAAAA1234 is cut to 0x00001234. The atomics then turn 0xBEEF5678
  // in memory into 0xBEEF0000 and finally 0xBEEF1234. Without the cut, the OR would set bits
  // outside the mask.
  if (replace_mask_uint) {
    keep_mask = b.createUnaryOp(spv::OpNot, type_uint_, replace_mask_uint);
    value_uint = b.createBinOp(spv::OpBitwiseAnd, type_uint_, value_uint, replace_mask_uint);
  }
  auto store = [&](spv::Id pointer) {
    if (!replace_mask_uint) {
      b.createStore(value_uint, pointer);
      return;
    }
    // Device scope, no memory semantics: two separate atomics, so that
    // bits outside the mask written by other invocations survive.
    spv::Id scope = b.makeUintConstant(spv::ScopeDevice);
    spv::Id semantics = const_uint_0_;
    b.createQuadOp(spv::OpAtomicAnd, type_uint_, pointer, scope, semantics, keep_mask);
    b.createQuadOp(spv::OpAtomicOr, type_uint_, pointer, scope, semantics, value_uint);
  };
  std::uint32_t count_log2 = shared_memory_block_count_log2_;
  spv::Id address_uint = b.createUnaryOp(spv::OpBitcast, type_uint_, address_dwords_int);
  if (!count_log2) {
    // Addresses outside the guest's memory store nothing.
    spv::Id in_range = b.createBinOp(spv::OpULessThan, type_bool_, address_uint,
                                     b.makeUintConstant(kSharedMemoryDwordCount));
    SpirvBuilder::IfBuilder if_in_range(in_range, spv::SelectionControlMaskNone, b);
    id_vector_temp_ = {const_int_0_, address_dwords_int};
    store(b.createAccessChain(storage_class, buffers_shared_memory_, id_vector_temp_));
    if_in_range.makeEndIf();
    return;
  }
  spv::Id buffer_index = b.createBinOp(spv::OpShiftRightLogical, type_uint_, address_uint,
                                       b.makeUintConstant(27 - count_log2));
  spv::Id dword_index = b.createBinOp(spv::OpBitwiseAnd, type_int_, address_dwords_int,
                                      b.makeIntConstant(int((1u << (27 - count_log2)) - 1)));
  // An address past the last buffer matches no case, so here too nothing is stored.
  SpirvBuilder::SwitchBuilder switch_buffer(buffer_index, spv::SelectionControlDontFlattenMask,
                                            b);
  for (std::uint32_t i = 0; i < (1u << count_log2); ++i) {
    switch_buffer.makeBeginCase(i);
    id_vector_temp_ = {b.makeIntConstant(int(i)), const_int_0_, dword_index};
    store(b.createAccessChain(storage_class, buffers_shared_memory_, id_vector_temp_));
  }
  switch_buffer.makeEndSwitch();
}

// Takes a 32-bit unsigned scalar or a vector of them and swaps each component alike. Modes 1, 2
// and 3 are 8-in-16, 8-in-32 and 16-in-32; any other value passes through unchanged. Mode 2 has no
// code of its own: it takes both conditional steps in turn.
spv::Id SpirvShaderTranslator::EndianSwap32Uint(spv::Id value, spv::Id endian) {
  SpirvBuilder& b = *builder_;
  EnsureBuildPointAvailable();
  spv::Id type = b.getTypeId(value);
  int width = b.isVectorType(type) ? b.getNumTypeComponents(type) : 1;
  // Shift and mask operands must have as many components as the value, so the scalar is repeated
  // for vectors.
  auto constant = [&](std::uint32_t c) {
    spv::Id scalar = b.makeUintConstant(c);
    if (width == 1) {
      return scalar;
    }
    id_vector_temp_.assign(std::size_t(width), scalar);
    return b.makeCompositeConstant(type, id_vector_temp_);
  };
  spv::Id const_8 = constant(8);
  spv::Id const_00ff00ff = constant(0x00FF00FF);
  spv::Id const_16 = constant(16);
  auto endian_is = [&](std::uint32_t mode) {
    return b.createBinOp(spv::OpIEqual, type_bool_, endian, b.makeUintConstant(mode));
  };

  // 8-in-16, alone or as the first half of 8-in-32.
  spv::Id is_8in16 = endian_is(1);
  spv::Id is_8in32 = endian_is(2);
  {
    SpirvBuilder::IfBuilder if_8in16(
        b.createBinOp(spv::OpLogicalOr, type_bool_, is_8in16, is_8in32),
        spv::SelectionControlMaskNone, b);
    // 0x11223344 gives low 0x22004400 and high 0x00110033, together 0x22114433.
    spv::Id low = b.createBinOp(spv::OpShiftLeftLogical, type,
                                b.createBinOp(spv::OpBitwiseAnd, type, value, const_00ff00ff),
                                const_8);
    spv::Id high = b.createBinOp(spv::OpBitwiseAnd, type,
                                 b.createBinOp(spv::OpShiftRightLogical, type, value, const_8),
                                 const_00ff00ff);
    spv::Id swapped = b.createBinOp(spv::OpBitwiseOr, type, low, high);
    if_8in16.makeEndIf();
    // The second step works on this merged value, which is what lets mode 2 combine both swaps.
    value = if_8in16.createMergePhi(swapped, value);
  }
  // 16-in-32, alone or as the second half of 8-in-32.
  {
    SpirvBuilder::IfBuilder if_16in32(
        b.createBinOp(spv::OpLogicalOr, type_bool_, is_8in32, endian_is(3)),
        spv::SelectionControlMaskNone, b);
    // The offset and count of OpBitFieldInsert are scalars even for a vector value, so const_16
    // cannot serve here.
    spv::Id const_int_16 = b.makeIntConstant(16);
    // The upper half moves down and the old lower half is inserted above it: 0x22114433 becomes
    // 0x44332211, completing the 8-in-32 swap of 0x11223344.
    spv::Id swapped = b.createQuadOp(
        spv::OpBitFieldInsert, type, b.createBinOp(spv::OpShiftRightLogical, type, value, const_16),
        value, const_int_16, const_int_16);
    if_16in32.makeEndIf();
    value = if_16in32.createMergePhi(swapped, value);
  }
  return value;
}

// Reduces the two wide modes to a reordering of dwords followed by an 8-in-32 swap, and leaves
// modes 0 to 3 to EndianSwap32Uint. In mode 4, the leading pair 0x00112233, 0x44556677 becomes
// 0x77665544, 0x33221100.
spv::Id SpirvShaderTranslator::EndianSwap128Uint4(spv::Id value, spv::Id endian) {
  SpirvBuilder& b = *builder_;
  EnsureBuildPointAvailable();
  auto shuffle = [&](std::uint32_t w0, std::uint32_t w1, std::uint32_t w2, std::uint32_t w3) {
    auto op = std::make_unique<spv::Instruction>(b.getUniqueId(), type_uint4_,
                                                 spv::OpVectorShuffle);
    // Both operands are the same vector, and the indices 0 to 3 pick from the first. They are
    // literals in the instruction, not ids, hence addImmediateOperand.
    op->addIdOperand(value);
    op->addIdOperand(value);
    for (std::uint32_t w : {w0, w1, w2, w3}) {
      op->addImmediateOperand(w);
    }
    spv::Id id = op->getResultId();
    b.getBuildPoint()->addInstruction(std::move(op));
    return id;
  };
  // Scalar conditions select whole vectors from SPIR-V 1.4; before that the
  // condition is a vector of the same width.
  auto select = [&](spv::Id condition, spv::Id if_true, spv::Id if_false) {
    if (features_.spirv_version < 0x00010400) {
      id_vector_temp_.assign(4, condition);
      condition = b.createCompositeConstruct(type_bool_vectors_[3], id_vector_temp_);
    }
    return b.createTriOp(spv::OpSelect, type_uint4_, condition, if_true, if_false);
  };
  spv::Id is_8in64 =
      b.createBinOp(spv::OpIEqual, type_bool_, endian, b.makeUintConstant(4));
  spv::Id is_8in128 =
      b.createBinOp(spv::OpIEqual, type_bool_, endian, b.makeUintConstant(5));
  // At most one of the two selects changes the value, since the mode cannot be both 4 and 5.
  value = select(is_8in64, shuffle(1, 0, 3, 2), value);
  value = select(is_8in128, shuffle(3, 2, 1, 0), value);
  // Modes 4 and 5 still need the bytes within each dword reversed, so they are passed on as mode
  // 2. The unmapped number would match no step in EndianSwap32Uint and leave the bytes in place.
  spv::Id mode = b.createTriOp(
      spv::OpSelect, type_uint_, b.createBinOp(spv::OpLogicalOr, type_bool_, is_8in64, is_8in128),
      b.makeUintConstant(2), endian);
  return EndianSwap32Uint(value, mode);
}

}  // namespace qel::graphics
