/*
 * Encodes PM4 packets and stores them as big-endian dwords in a block of guest memory used as a
 * ring. The pm4 functions compute header words; the builder's packet methods write a header and
 * then the body, all through Dword, which stores, wraps and counts. Each packet method returns the
 * write index after its last dword. A header's body count must match the dwords that follow, or a
 * reader would take the next packet from the wrong place.
 */
#include "qel_test/pm4_builder.h"

#include <gtest/gtest.h>

#include "qel/core/byte_order.h"

namespace qel::test {

namespace pm4 {

// A primitive type of 4, source select 2 and 3 indices, with the rest zero, encode as 0x00030084.
// The index count has only the upper 16 bits to live in.
std::uint32_t DrawInitiator::Encode() const {
  return (primitive_type & 0x3F) | ((source_select & 3) << 6) | ((major_mode & 3) << 8) |
         (index_32bit ? 1u << 11 : 0) | (index_count << 16);
}

// The count is stored less one in 14 bits, so 0x4000 values is the limit. Three values from
// register 0x2000 give 0x00022000, or 0x0002A000 with one_register set.
std::uint32_t Type0Header(std::uint32_t first_register, std::uint32_t value_count,
                          bool one_register) {
  // The expectation fails the test but does not stop the function: a count of zero would wrap and
  // be encoded as 0x3FFF, announcing 16384 values.
  EXPECT_GE(value_count, 1u) << "a type-0 packet carries at least one value";
  return (((value_count - 1) & 0x3FFF) << 16) | (one_register ? 0x8000u : 0) |
         (first_register & 0x7FFF);
}

// Each register has 11 bits, so numbers above 0x7FF are cut. Registers 0x10 and 0x20 give
// 0x40010010.
std::uint32_t Type1Header(std::uint32_t register_a, std::uint32_t register_b) {
  return 0x40000000u | ((register_b & 0x7FF) << 11) | (register_a & 0x7FF);
}

// As in type 0, the body count is stored less one. Opcode 0x2D with two body dwords gives
// 0xC0012D00, and predication sets the lowest bit: 0xC0012D01.
std::uint32_t Type3Header(std::uint32_t opcode, std::uint32_t body_count, bool predicated) {
  EXPECT_GE(body_count, 1u) << "a type-3 packet carries at least one body dword";
  return 0xC0000000u | (((body_count - 1) & 0x3FFF) << 16) | ((opcode & 0x7F) << 8) |
         (predicated ? 1u : 0);
}

}  // namespace pm4

namespace {

constexpr std::uint32_t kSwapMarker = 0x53574150;  // "SWAP"

// Dword-aligned addresses leave the two low bits free for the endian mode: address 0x1000 with
// mode 2 becomes 0x1002. Low bits already in the address are dropped.
std::uint32_t Addressed(std::uint32_t guest_address, pm4::Endian endian) {
  return (guest_address & ~3u) | static_cast<std::uint32_t>(endian);
}

}  // namespace

// A start index past the end is wrapped, so 18 in a block of 16 starts at 2. The test for zero
// avoids a modulo by zero; such a builder fails the test, and Dword then writes nothing.
Pm4Builder::Pm4Builder(std::uint8_t* host_base, std::uint32_t guest_base,
                       std::uint32_t capacity_dwords, std::uint32_t write_index)
    : host_base_(host_base),
      guest_base_(guest_base),
      capacity_(capacity_dwords),
      write_index_(capacity_dwords ? write_index % capacity_dwords : 0) {
  EXPECT_NE(capacity_dwords, 0u) << "a PM4 block of no dwords";
}

// Applies to one packet: the next Header3 uses up the flag. Packets of types 0, 1 and 2 do not go
// through Header3 and leave it pending.
Pm4Builder& Pm4Builder::Predicated() {
  predicate_next_ = true;
  return *this;
}

std::uint32_t Pm4Builder::Dword(std::uint32_t value) {
  if (capacity_ == 0) return 0;
  // written_ counts dwords whatever the start index, so wrapping is no overrun in itself. In a
  // block of 16 started at 14, the dwords go to 14, 15, 0 and on to 13; the 17th fails the test
  // and overwrites the one at 14, still inside the block.
  if (written_ >= capacity_) {
    ADD_FAILURE() << "the PM4 stream overran its block of " << capacity_ << " dwords";
  }
  StoreBigEndian<std::uint32_t>(host_base_ + std::size_t{write_index_} * 4, value);
  write_index_ = (write_index_ + 1) % capacity_;
  ++written_;
  return write_index_;
}

std::uint32_t Pm4Builder::Dwords(std::span<const std::uint32_t> values) {
  for (std::uint32_t value : values) Dword(value);
  return write_index_;
}

std::uint32_t Pm4Builder::Header3(std::uint32_t opcode, std::uint32_t body_count) {
  const bool predicated = predicate_next_;
  // Cleared before the header goes out, so that a packet after this one is not predicated by
  // accident.
  predicate_next_ = false;
  return Dword(pm4::Type3Header(opcode, body_count, predicated));
}

std::uint32_t Pm4Builder::Type0(std::uint32_t first_register,
                                std::span<const std::uint32_t> values, bool one_register) {
  Dword(pm4::Type0Header(first_register, static_cast<std::uint32_t>(values.size()),
                         one_register));
  return Dwords(values);
}

std::uint32_t Pm4Builder::Type1(std::uint32_t register_a, std::uint32_t value_a,
                                std::uint32_t register_b, std::uint32_t value_b) {
  Dword(pm4::Type1Header(register_a, register_b));
  Dword(value_a);
  return Dword(value_b);
}

std::uint32_t Pm4Builder::Type2() { return Dword(pm4::kType2Header); }

// The count comes from the span, so header and body agree; an empty body fails the test in
// Type3Header.
std::uint32_t Pm4Builder::Type3(std::uint32_t opcode, std::span<const std::uint32_t> body) {
  Header3(opcode, static_cast<std::uint32_t>(body.size()));
  return Dwords(body);
}

// Takes body_count + 1 dwords of the block, the header included.
std::uint32_t Pm4Builder::Nop(std::uint32_t body_count) {
  Header3(pm4::kNop, body_count);
  for (std::uint32_t i = 0; i < body_count; ++i) Dword(0);
  return write_index_;
}

std::uint32_t Pm4Builder::MeInit(std::span<const std::uint32_t> payload) {
  return Type3(pm4::kMeInit, payload);
}

std::uint32_t Pm4Builder::RegRmw(std::uint32_t target_register, std::uint32_t and_mask,
                                 std::uint32_t or_mask, bool and_is_register,
                                 bool or_is_register) {
  // The register number keeps 13 bits; the two flags sit above it in bits 31 and 30 and tell how
  // the mask operands are to be read.
  return Type3(pm4::kRegRmw, {(target_register & 0x1FFF) | (and_is_register ? 1u << 31 : 0) |
                                  (or_is_register ? 1u << 30 : 0),
                              and_mask, or_mask});
}

std::uint32_t Pm4Builder::DrawIndx(const pm4::DrawInitiator& initiator, std::uint32_t dma_base,
                                   std::uint32_t dma_size, pm4::Endian dma_endian,
                                   std::span<const std::uint32_t> extra) {
  // Source select 0 means the indices are fetched from memory, which adds a base and a size dword.
  // Without extra dwords the body is then 4 long, otherwise 2.
  const bool dma = initiator.source_select == 0;
  Header3(pm4::kDrawIndx, 2 + (dma ? 2 : 0) + static_cast<std::uint32_t>(extra.size()));
  Dword(0);  // the viz query token
  Dword(initiator.Encode());
  if (dma) {
    Dword(dma_base);
    // The size has 24 bits and the endian mode the top two: size 6 with mode 2 gives 0x80000006.
    Dword((dma_size & 0xFFFFFF) | (static_cast<std::uint32_t>(dma_endian) << 30));
  }
  return Dwords(extra);
}

// Unlike DrawIndx there is no leading token, so the body is 1 dword, or 3 with a memory index
// source.
std::uint32_t Pm4Builder::DrawIndx2(const pm4::DrawInitiator& initiator, std::uint32_t dma_base,
                                    std::uint32_t dma_size, pm4::Endian dma_endian) {
  const bool dma = initiator.source_select == 0;
  Header3(pm4::kDrawIndx2, 1 + (dma ? 2 : 0));
  Dword(initiator.Encode());
  if (dma) {
    Dword(dma_base);
    Dword((dma_size & 0xFFFFFF) | (static_cast<std::uint32_t>(dma_endian) << 30));
  }
  return write_index_;
}

std::uint32_t Pm4Builder::VizQuery(std::uint32_t id, bool end) {
  // The id has six bits and bit 8 marks the end: ending query 5 gives 0x105.
  return Type3(pm4::kVizQuery, {(id & 0x3F) | (end ? 1u << 8 : 0)});
}

std::uint32_t Pm4Builder::WaitForIdle(std::uint32_t value) {
  return Type3(pm4::kWaitForIdle, {value});
}

std::uint32_t Pm4Builder::ImLoad(std::uint32_t shader_type, std::uint32_t guest_address,
                                 std::uint32_t dword_count) {
  // The shader type travels in the two low bits of the address, which therefore has to be
  // dword-aligned; the length keeps 16 bits.
  return Type3(pm4::kImLoad, {(guest_address & ~3u) | (shader_type & 3), dword_count & 0xFFFF});
}

std::uint32_t Pm4Builder::ImLoadImmediate(std::uint32_t shader_type,
                                          std::span<const std::uint32_t> ucode) {
  // The type and length dwords count towards the body. With its limit of 0x4000 dwords, at most
  // 0x3FFE dwords of microcode fit, fewer than the 16-bit length could state.
  Header3(pm4::kImLoadImmediate, 2 + static_cast<std::uint32_t>(ucode.size()));
  Dword(shader_type);
  Dword(static_cast<std::uint32_t>(ucode.size()) & 0xFFFF);
  return Dwords(ucode);
}

std::uint32_t Pm4Builder::SetConstant(pm4::ConstantType type, std::uint32_t offset,
                                      std::span<const std::uint32_t> values) {
  return SetConstantRaw(static_cast<std::uint32_t>(type), offset, values);
}

// Takes the type as a number, so a test can also send one that pm4::ConstantType does not name.
std::uint32_t Pm4Builder::SetConstantRaw(std::uint32_t type, std::uint32_t offset,
                                         std::span<const std::uint32_t> values) {
  Header3(pm4::kSetConstant, 1 + static_cast<std::uint32_t>(values.size()));
  // The type sits in bits 16 to 23 and the offset in the low 11, so an offset of 0x800 wraps to 0.
  Dword(((type & 0xFF) << 16) | (offset & 0x7FF));
  return Dwords(values);
}

std::uint32_t Pm4Builder::LoadAluConstant(std::uint32_t guest_address, pm4::ConstantType type,
                                          std::uint32_t offset, std::uint32_t dword_count) {
  return LoadAluConstantRaw(guest_address, static_cast<std::uint32_t>(type), offset,
                            dword_count);
}

std::uint32_t Pm4Builder::LoadAluConstantRaw(std::uint32_t guest_address, std::uint32_t type,
                                             std::uint32_t offset, std::uint32_t dword_count) {
  // The length is cut to 12 bits, so 0x1000 dwords would be sent as 0. The address goes out
  // unchanged.
  return Type3(pm4::kLoadAluConstant,
               {guest_address, ((type & 0xFF) << 16) | (offset & 0x7FF), dword_count & 0xFFF});
}

std::uint32_t Pm4Builder::IndirectBuffer(std::uint32_t guest_address, std::uint32_t dword_count,
                                         bool prefetch) {
  // Prefetch changes the opcode alone; the body is the same, with a 20-bit length.
  return Type3(prefetch ? pm4::kIndirectBufferPfd : pm4::kIndirectBuffer,
               {guest_address, dword_count & 0xFFFFF});
}

std::uint32_t Pm4Builder::InvalidateState(std::uint32_t value) {
  return Type3(pm4::kInvalidateState, {value});
}

std::uint32_t Pm4Builder::WaitRegMem(bool memory_space, pm4::Compare compare,
                                     std::uint32_t poll_address, std::uint32_t reference,
                                     std::uint32_t mask, std::uint32_t wait) {
  // Bit 4 selects memory over a register as the thing polled. The poll address is sent as given,
  // without Addressed, so any endian bits are up to the caller.
  return Type3(pm4::kWaitRegMem,
               {static_cast<std::uint32_t>(compare) | (memory_space ? 0x10u : 0), poll_address,
                reference, mask, wait});
}

std::uint32_t Pm4Builder::MemWrite(std::uint32_t guest_address, pm4::Endian endian,
                                   std::span<const std::uint32_t> values) {
  Header3(pm4::kMemWrite, 1 + static_cast<std::uint32_t>(values.size()));
  // One address dword serves the whole span, so the body is one longer than the values.
  Dword(Addressed(guest_address, endian));
  return Dwords(values);
}

std::uint32_t Pm4Builder::RegToMem(std::uint32_t source_register, std::uint32_t guest_address,
                                   pm4::Endian endian) {
  return Type3(pm4::kRegToMem, {source_register, Addressed(guest_address, endian)});
}

std::uint32_t Pm4Builder::CondWrite(bool poll_memory, pm4::Compare compare,
                                    std::uint32_t poll_address, std::uint32_t reference,
                                    std::uint32_t mask, bool write_memory,
                                    std::uint32_t write_address, std::uint32_t data) {
  // Bit 4 belongs to the poll and bit 8 to the write: comparison 3 with both in memory gives
  // 0x113. Neither address gets endian bits here.
  return Type3(pm4::kCondWrite,
               {static_cast<std::uint32_t>(compare) | (poll_memory ? 0x10u : 0) |
                    (write_memory ? 0x100u : 0),
                poll_address, reference, mask, write_address, data});
}

std::uint32_t Pm4Builder::EventWrite(std::uint32_t initiator,
                                     std::span<const std::uint32_t> extra) {
  Header3(pm4::kEventWrite, 1 + static_cast<std::uint32_t>(extra.size()));
  Dword(initiator);
  return Dwords(extra);
}

std::uint32_t Pm4Builder::EventWriteShd(std::uint32_t initiator, std::uint32_t guest_address,
                                        pm4::Endian endian, std::uint32_t data,
                                        bool use_counter) {
  // Bit 31 asks for the counter, yet the data dword is still sent, so the body stays at three
  // dwords.
  return Type3(pm4::kEventWriteShd, {(initiator & 0x3F) | (use_counter ? 1u << 31 : 0),
                                     Addressed(guest_address, endian), data});
}

std::uint32_t Pm4Builder::EventWriteExt(std::uint32_t initiator, std::uint32_t guest_address) {
  return Type3(pm4::kEventWriteExt, {initiator, guest_address});
}

std::uint32_t Pm4Builder::EventWriteZpd(std::uint32_t initiator) {
  return Type3(pm4::kEventWriteZpd, {initiator});
}

std::uint32_t Pm4Builder::Interrupt(std::uint32_t cpu_mask) {
  return Type3(pm4::kInterrupt, {cpu_mask});
}

std::uint32_t Pm4Builder::SetConstant2(std::uint32_t first_register,
                                       std::span<const std::uint32_t> values) {
  Header3(pm4::kSetConstant2, 1 + static_cast<std::uint32_t>(values.size()));
  // Holds a full 16-bit register number where SetConstant has a type and an offset.
  Dword(first_register & 0xFFFF);
  return Dwords(values);
}

// Laid out like SetConstant2; only the opcode differs.
std::uint32_t Pm4Builder::SetShaderConstants(std::uint32_t first_register,
                                             std::span<const std::uint32_t> values) {
  Header3(pm4::kSetShaderConstants, 1 + static_cast<std::uint32_t>(values.size()));
  Dword(first_register & 0xFFFF);
  return Dwords(values);
}

std::uint32_t Pm4Builder::ContextUpdate(std::uint32_t value) {
  return Type3(pm4::kContextUpdate, {value});
}

// The high half goes first: 0x0000000100000002 is sent as 1, then 2. SetBinSelect keeps the same
// order.
std::uint32_t Pm4Builder::SetBinMask(std::uint64_t mask) {
  return Type3(pm4::kSetBinMask,
               {static_cast<std::uint32_t>(mask >> 32), static_cast<std::uint32_t>(mask)});
}

std::uint32_t Pm4Builder::SetBinSelect(std::uint64_t select) {
  return Type3(pm4::kSetBinSelect,
               {static_cast<std::uint32_t>(select >> 32), static_cast<std::uint32_t>(select)});
}

std::uint32_t Pm4Builder::SetBinMaskLo(std::uint32_t value) {
  return Type3(pm4::kSetBinMaskLo, {value});
}
std::uint32_t Pm4Builder::SetBinMaskHi(std::uint32_t value) {
  return Type3(pm4::kSetBinMaskHi, {value});
}
std::uint32_t Pm4Builder::SetBinSelectLo(std::uint32_t value) {
  return Type3(pm4::kSetBinSelectLo, {value});
}
std::uint32_t Pm4Builder::SetBinSelectHi(std::uint32_t value) {
  return Type3(pm4::kSetBinSelectHi, {value});
}

std::uint32_t Pm4Builder::Swap(std::uint32_t frontbuffer_ptr, std::uint32_t width,
                               std::uint32_t height, std::span<const std::uint32_t> extra) {
  // Four fixed dwords, the marker among them, come before the extra ones; a change to either must
  // change this count too.
  Header3(pm4::kSwap, 4 + static_cast<std::uint32_t>(extra.size()));
  Dword(kSwapMarker);
  Dword(frontbuffer_ptr);
  Dword(width);
  Dword(height);
  return Dwords(extra);
}

}  // namespace qel::test
