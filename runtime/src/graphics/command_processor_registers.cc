// Register writes of the command stream: where values are stored, the
// registers whose writes have side effects (the scratch mirror, the
// coherency request, the display controller's gamma ramps), runs of
// registers from memory and from the ring, the base MakeCoherent, and the
// shader constant bookkeeping the GPU backends share.

#include <algorithm>
#include <array>

#include "graphics/constant_registers.h"
#include "graphics/pipeline/texture/cache.h"
#include "qel/core/byte_order.h"
#include "qel/core/logging.h"
#include "qel/core/memory.h"
#include "qel/core/ring_buffer.h"
#include "qel/graphics/command_processor.h"
#include "qel/graphics/register_file.h"

namespace qel::graphics {

namespace {

constexpr std::uint32_t kPhysicalAddressMask = 0x1FFFFFFF;
// Bit 31 of COHER_STATUS_HOST: a guest write through WriteRegister sets it and MakeCoherent clears
// it, so it marks a request not yet handled.
constexpr std::uint32_t kCoherencyPending = 0x80000000;

// The range writers take an index relative to one of these groups; fetch index 6, for instance, is
// register 0x4806. The shader constant numbers have to agree with the ranges in
// constant_registers.h, so the two sets change together.
constexpr std::uint32_t kAluConstantBase = 0x4000;
constexpr std::uint32_t kFetchConstantBase = 0x4800;
constexpr std::uint32_t kBoolConstantBase = 0x4900;
constexpr std::uint32_t kLoopConstantBase = 0x4908;
constexpr std::uint32_t kRegistersBase = 0x2000;

// Whether a number names a register of the table, for the unknown-register
// line; looked up inline on every register write of the command stream.
constexpr auto kNamedRegisters = [] {
  std::array<bool, RegisterFile::kRegisterCount> named{};
#define QEL_GPU_REGISTER(number, type, name) named[number] = true;
#include "qel/graphics/register_table.inc"
#undef QEL_GPU_REGISTER
  return named;
}();

// DC_LUT_WRITE_EN_MASK: bit 2 enables component 0 (bits 20-29 of a
// DC_LUT_30_COLOR word), bit 1 component 1, bit 0 component 2.
bool ComponentEnabled(std::uint32_t write_enable_mask, std::uint32_t component) {
  // Component 0 moves bit 2 down and component 2 leaves bit 0 in place, so a mask of 4 enables
  // component 0 alone. The component has to be 0 to 2.
  return (write_enable_mask >> (2 - component)) & 1;
}

}  // namespace

// Every register with a side effect lies below this number; the render
// state and shader constants above it are only stored.
constexpr std::uint32_t kFirstPlainRegister = 0x2000;
// WriteRegister returns before the side effects for anything from this limit up, so a register
// that gains a side effect must lie below it and belongs in this check.
static_assert(SCRATCH_REG7 < kFirstPlainRegister && COHER_STATUS_HOST < kFirstPlainRegister &&
              DC_LUT_RW_INDEX < kFirstPlainRegister && DC_LUT_SEQ_COLOR < kFirstPlainRegister &&
              DC_LUT_PWL_DATA < kFirstPlainRegister && DC_LUT_30_COLOR < kFirstPlainRegister);

// The common write stays a short leaf: the command stream makes one per
// register value. Everything rarer is out of line.
void CommandProcessor::WriteRegister(std::uint32_t index, std::uint32_t value) {
  if (index >= RegisterFile::kRegisterCount) [[unlikely]] {
    WriteExtendedRegister(index, value);
    return;
  }
  // Stored before the side effects run, since they read the register file. COHER_STATUS_HOST is
  // then stored a second time with its pending bit.
  register_file_->set_u32(index, value);
  if (!kNamedRegisters[index]) [[unlikely]] {
    LogUnknownRegisterWrite(index, value);
  }
  if (index >= kFirstPlainRegister) [[likely]] return;
  WriteRegisterSideEffects(index, value);
}

void CommandProcessor::WriteExtendedRegister(std::uint32_t index, std::uint32_t value) {
  // insert_or_assign reports true only when the number is not in the map yet, so repeated writes
  // replace the value without another warning.
  if (extended_registers_.insert_or_assign(index, value).second) {
    QEL_LOG_WARN(log::gpu(),
                 "CommandProcessor::WriteRegister index out of bounds: {} (stored as extended "
                 "register)",
                 index);
  }
}

void CommandProcessor::LogUnknownRegisterWrite(std::uint32_t index, std::uint32_t value) {
  QEL_LOG_DEBUG(log::gpu(), "GPU: Write to unknown register ({:04X} = {:08X})", index, value);
}

void CommandProcessor::WriteRegisterSideEffects(std::uint32_t index, std::uint32_t value) {
  RegisterFile& regs = *register_file_;
  if (index >= SCRATCH_REG0 && index <= SCRATCH_REG7) {
    const std::uint32_t scratch = index - SCRATCH_REG0;
    // A cleared bit in SCRATCH_UMSK turns off the memory copy alone; the register itself has kept
    // the value already.
    if (!((regs.u32(SCRATCH_UMSK) >> scratch) & 1)) return;
    // Four bytes per scratch register: with SCRATCH_ADDR at 0x1000, register 3 is mirrored at
    // 0x100C. The highest address the check below admits is 0x1FFFFFFC, whose four bytes end
    // exactly at the mask.
    const std::uint32_t address = (regs.u32(SCRATCH_ADDR) + 4 * scratch) & kPhysicalAddressMask;
    // A word that would cross the end of physical memory would be written
    // past the view.
    if (address > kPhysicalAddressMask - 3) {
      QEL_LOG_ERROR(log::gpu(),
                    "Scratch register {} mirror at 0x{:08X} crosses the end of physical memory; "
                    "not written",
                    scratch, address);
      return;
    }
    StoreBigEndian<std::uint32_t>(TranslatePhysical(address), value);
    return;
  }

  switch (index) {
    case COHER_STATUS_HOST:
      // Stored with set_u32 and not WriteRegister, which would come back to this case without end.
      regs.set_u32(index, value | kCoherencyPending);
      break;
    case DC_LUT_RW_INDEX:
      gamma_ramp_rw_component_ = 0;
      break;
    case DC_LUT_SEQ_COLOR: {
      // Three writes fill one entry, component by component. The counter moves on even when the
      // mask blocks a component, so the following write still lands on its own field.
      const std::uint32_t component = gamma_ramp_rw_component_;
      const bool enabled = ComponentEnabled(regs.u32(DC_LUT_WRITE_EN_MASK), component);
      if (enabled) {
        reg::DC_LUT_30_COLOR& entry =
            gamma_ramp_256_entry_table_[regs.u32(DC_LUT_RW_INDEX) & 0xFF];
        // Component 0 goes to bits 20-29, 1 to bits 10-19 and 2 to bits 0-9. The upper ten of the
        // value's low sixteen bits are used: 0xFFC0 for component 1 gives 0x3FF, placed at bit 10,
        // and the other fields stay.
        const std::uint32_t shift = 20 - 10 * component;
        entry.value = (entry.value & ~(0x3FFu << shift)) | (((value >> 6) & 0x3FF) << shift);
      }
      // The advance also resets the counter, by writing the index register. The notification comes
      // after it, so once the third component is in, the handler already sees the next index.
      if (++gamma_ramp_rw_component_ >= 3) AdvanceGammaRampIndex(0xFF);
      if (enabled) OnGammaRamp256EntryTableValueWritten();
      break;
    }
    case DC_LUT_PWL_DATA: {
      const std::uint32_t component = gamma_ramp_rw_component_;
      const bool enabled = ComponentEnabled(regs.u32(DC_LUT_WRITE_EN_MASK), component);
      if (enabled) {
        // The index wraps at 128 entries here. The value mask keeps the upper ten bits of both
        // 16-bit halves and clears the six low bits of each.
        gamma_ramp_pwl_rgb_[regs.u32(DC_LUT_RW_INDEX) & 0x7F][component].value =
            value & 0xFFC0FFC0;
      }
      if (++gamma_ramp_rw_component_ >= 3) AdvanceGammaRampIndex(0x7F);
      if (enabled) OnGammaRampPWLValueWritten();
      break;
    }
    case DC_LUT_30_COLOR: {
      const std::uint32_t mask = regs.u32(DC_LUT_WRITE_EN_MASK) & 7;
      if (mask) {
        reg::DC_LUT_30_COLOR& entry =
            gamma_ramp_256_entry_table_[regs.u32(DC_LUT_RW_INDEX) & 0xFF];
        // Here a mask bit lines up with its field directly: bit 2 covers bits 20-29, which is
        // component 0. A mask of 5 replaces bits 20-29 and 0-9 and keeps bits 10-19.
        for (std::uint32_t bit = 0; bit < 3; ++bit) {
          if (!((mask >> bit) & 1)) continue;
          const std::uint32_t field = 0x3FFu << (10 * bit);
          entry.value = (entry.value & ~field) | (value & field);
        }
      }
      // One write carries the whole entry, so the index advances even with a mask of 0; only the
      // notification depends on the mask.
      gamma_ramp_rw_component_ = 0;
      AdvanceGammaRampIndex(0xFF);
      if (mask) OnGammaRamp256EntryTableValueWritten();
      break;
    }
    default:
      break;
  }
}

void CommandProcessor::OnGammaRamp256EntryTableValueWritten() {}

void CommandProcessor::OnGammaRampPWLValueWritten() {}

// The index register's low bits wrap within the table; the written index
// also starts the next entry at component 0.
void CommandProcessor::AdvanceGammaRampIndex(std::uint32_t entry_mask) {
  const std::uint32_t index = register_file_->u32(DC_LUT_RW_INDEX);
  // Bits above the table index are kept: 0x1FF with a mask of 0xFF becomes 0x100. Going through
  // WriteRegister is what resets the component counter; a direct store after a third component
  // would leave it at 3.
  WriteRegister(DC_LUT_RW_INDEX, (index & ~entry_mask) | ((index + 1) & entry_mask));
}

// Takes big-endian words and sends each through WriteRegister in ascending order, so side effects
// happen as if the registers had been written singly. A count of 0 does nothing.
void CommandProcessor::WriteRegistersFromMem(std::uint32_t start_index,
                                             const std::uint32_t* base,
                                             std::uint32_t num_registers) {
  for (std::uint32_t i = 0; i < num_registers; ++i) {
    WriteRegister(start_index + i, LoadBigEndian<std::uint32_t>(base + i));
  }
}

void CommandProcessor::WriteRegisterRangeFromRing(memory::RingBuffer* ring, std::uint32_t base,
                                                  std::uint32_t num_registers) {
  if (num_registers == 0) return;
  // A run may wrap at the ring's end and come back as two spans. Ten registers with six words left
  // give a first span of 24 bytes, so six go to base and the other four to base + 6.
  const memory::RingBuffer::ReadRange range = ring->BeginRead(std::size_t{num_registers} * 4);
  const std::uint32_t first_count = range.first_length / 4;
  WriteRegistersFromMem(base, reinterpret_cast<const std::uint32_t*>(range.first), first_count);
  if (range.second) {
    WriteRegistersFromMem(base + first_count, reinterpret_cast<const std::uint32_t*>(range.second),
                          range.second_length / 4);
  }
  ring->EndRead(range);
}

void CommandProcessor::WriteALURangeFromRing(memory::RingBuffer* ring, std::uint32_t index,
                                             std::uint32_t num_registers) {
  WriteRegisterRangeFromRing(ring, index + kAluConstantBase, num_registers);
}
void CommandProcessor::WriteFetchRangeFromRing(memory::RingBuffer* ring, std::uint32_t index,
                                               std::uint32_t num_registers) {
  WriteRegisterRangeFromRing(ring, index + kFetchConstantBase, num_registers);
}
void CommandProcessor::WriteBoolRangeFromRing(memory::RingBuffer* ring, std::uint32_t index,
                                              std::uint32_t num_registers) {
  WriteRegisterRangeFromRing(ring, index + kBoolConstantBase, num_registers);
}
void CommandProcessor::WriteLoopRangeFromRing(memory::RingBuffer* ring, std::uint32_t index,
                                              std::uint32_t num_registers) {
  WriteRegisterRangeFromRing(ring, index + kLoopConstantBase, num_registers);
}
void CommandProcessor::WriteREGISTERSRangeFromRing(memory::RingBuffer* ring, std::uint32_t index,
                                                   std::uint32_t num_registers) {
  WriteRegisterRangeFromRing(ring, index + kRegistersBase, num_registers);
}

void CommandProcessor::WriteALURangeFromMem(std::uint32_t index, const std::uint32_t* base,
                                            std::uint32_t num_registers) {
  WriteRegistersFromMem(index + kAluConstantBase, base, num_registers);
}
void CommandProcessor::WriteFetchRangeFromMem(std::uint32_t index, const std::uint32_t* base,
                                              std::uint32_t num_registers) {
  WriteRegistersFromMem(index + kFetchConstantBase, base, num_registers);
}
void CommandProcessor::WriteBoolRangeFromMem(std::uint32_t index, const std::uint32_t* base,
                                             std::uint32_t num_registers) {
  WriteRegistersFromMem(index + kBoolConstantBase, base, num_registers);
}
void CommandProcessor::WriteLoopRangeFromMem(std::uint32_t index, const std::uint32_t* base,
                                             std::uint32_t num_registers) {
  WriteRegistersFromMem(index + kLoopConstantBase, base, num_registers);
}
void CommandProcessor::WriteREGISTERSRangeFromMem(std::uint32_t index, const std::uint32_t* base,
                                                  std::uint32_t num_registers) {
  WriteRegistersFromMem(index + kRegistersBase, base, num_registers);
}

// Uses the same limit as WriteRegister to pick between the file and the map. A number past the
// limit that was never written reads as 0, and the lookup adds no entry for it.
std::uint32_t CommandProcessor::ReadRegisterValue(std::uint32_t index) const {
  if (index < RegisterFile::kRegisterCount) return register_file_->u32(index);
  const auto it = extended_registers_.find(index);
  return it != extended_registers_.end() ? it->second : 0;
}

// Answers a pending coherency request by logging it and clearing the whole status register; no
// memory is touched here. The final store goes straight to the register file because WriteRegister
// would set the pending bit again.
void CommandProcessor::MakeCoherent() {
  RegisterFile& regs = *register_file_;
  const std::uint32_t status = regs.u32(COHER_STATUS_HOST);
  if (!(status & kCoherencyPending)) return;
  const char* action = "N/A";
  if ((status & 0x03000000) == 0x03000000) {
    action = "VC | TC";
  } else if (status & 0x02000000) {
    action = "TC";
  } else if (status & 0x01000000) {
    action = "VC";
  }
  const std::uint32_t base = regs.u32(COHER_BASE_HOST);
  const std::uint32_t size = regs.u32(COHER_SIZE_HOST);
  QEL_LOG_TRACE(log::gpu(), "Make {:08X} -> {:08X} ({}b) coherent, action = {}", base,
                base + size, size, action);
  // The guest polls this register with WAIT_REG_MEM to see its request done.
  regs.set_u32(COHER_STATUS_HOST, 0);
}

void CommandProcessor::OnShaderConstantWritten(std::uint32_t index, TextureCache* texture_cache) {
  if (constant_registers::ClassOf(index) == constant_registers::RegisterClass::kOther) return;
  ShaderConstantsWritten(index, index, texture_cache);
}

// Bulk route for a run within one constant class. False means that nothing was stored and the
// caller has to write the registers one by one; an empty run counts as done. Skipping
// WriteRegister loses no side effect, as the constant ranges lie above kFirstPlainRegister.
bool CommandProcessor::WriteShaderConstantsFromMem(std::uint32_t start_index,
                                                   const std::uint32_t* base,
                                                   std::uint32_t num_registers,
                                                   TextureCache* texture_cache) {
  using constant_registers::ClassOf;
  if (!num_registers) return true;
  // The sum can wrap and still land in the same class: 0x4100 with a count of 0xFFFFFF01 gives
  // 0x4000, which only the comparison with start_index catches.
  const std::uint32_t last_index = start_index + num_registers - 1;
  // Not wrapping around, and within one range: a run across ranges takes
  // the per-register path with the same reactions.
  if (ClassOf(start_index) == constant_registers::RegisterClass::kOther ||
      last_index < start_index || ClassOf(last_index) != ClassOf(start_index)) {
    return false;
  }
  std::uint32_t* destination = register_file_->WritableRange(start_index, num_registers);
  // Runs of a constant or two (the common per-draw write) are swapped in
  // place: cheaper than the call into the bulk copy.
  if (num_registers <= 8) {
    for (std::uint32_t i = 0; i < num_registers; ++i) {
      destination[i] = LoadBigEndian<std::uint32_t>(base + i);
    }
  } else if (((reinterpret_cast<std::uintptr_t>(destination) |
               reinterpret_cast<std::uintptr_t>(base)) &
              31) == 0) {
    memory::copy_and_swap_32_aligned(destination, base, num_registers);
  } else {
    memory::copy_and_swap_32_unaligned(destination, base, num_registers);
  }
  ShaderConstantsWritten(start_index, last_index, texture_cache);
  return true;
}

// Marks the vertex or pixel constant buffer out of date if the current map uses a written
// constant. Both indices must lie in the float range. A constant is four registers, so the offset
// shifted right by 2 is its number.
void CommandProcessor::FloatConstantsWritten(std::uint32_t first_index,
                                                    std::uint32_t last_index) {
  using namespace constant_registers;
  // Between frames the maps are empty: the next frame's draws upload what
  // they read anyway.
  if (!frame_open_) return;
  // The vertex and the pixel constants the registers cover; a buffer
  // already out of date needs no look at the map.
  if (first_index < kPixelFloatConstantsFirst &&
      (current_constant_buffers_up_to_date_ & kVertexFloatConstantsUpToDate)) {
    // A run can straddle both halves: 0x43FC to 0x4403 is cut to 0x43FF here and checks vertex
    // constant 255, then starts at 0x4400 below and checks pixel constant 0.
    const std::uint32_t vertex_last = std::min(last_index, kPixelFloatConstantsFirst - 1);
    if (AnyConstantUsed(current_float_constant_map_vertex_,
                        (first_index - kFloatConstantsFirst) >> 2,
                        (vertex_last - kFloatConstantsFirst) >> 2)) {
      current_constant_buffers_up_to_date_ &= ~kVertexFloatConstantsUpToDate;
    }
  }
  if (last_index >= kPixelFloatConstantsFirst &&
      (current_constant_buffers_up_to_date_ & kPixelFloatConstantsUpToDate)) {
    const std::uint32_t pixel_first = std::max(first_index, kPixelFloatConstantsFirst);
    if (AnyConstantUsed(current_float_constant_map_pixel_,
                        (pixel_first - kPixelFloatConstantsFirst) >> 2,
                        (last_index - kPixelFloatConstantsFirst) >> 2)) {
      current_constant_buffers_up_to_date_ &= ~kPixelFloatConstantsUpToDate;
    }
  }
}

// Copies straight from the ring into the register file, without WriteRegister. On false no
// register has changed, and the caller has to write the run another way.
bool CommandProcessor::WriteFloatConstantsFromRing(memory::RingBuffer* ring,
                                                   std::uint32_t first_index,
                                                   std::uint32_t num_registers) {
  using namespace constant_registers;
  if (!num_registers || first_index < kFloatConstantsFirst ||
      first_index + num_registers - 1 > kFloatConstantsLast) {
    return false;
  }
  const std::size_t bytes = std::size_t{num_registers} * 4;
  const memory::RingBuffer::ReadRange range = ring->BeginRead(bytes);
  // A run that ends at the ring's end is still whole in the first span.
  if (range.first_length != bytes) return false;
  const auto* source = reinterpret_cast<const std::uint32_t*>(range.first);
  std::uint32_t* destination = register_file_->WritableRange(first_index, num_registers);
  if (num_registers <= 8) {
    for (std::uint32_t i = 0; i < num_registers; ++i) {
      destination[i] = LoadBigEndian<std::uint32_t>(source + i);
    }
  } else {
    memory::copy_and_swap_32_unaligned(destination, source, num_registers);
  }
  ring->EndRead(range);
  FloatConstantsWritten(first_index, first_index + num_registers - 1);
  return true;
}

// The class comes from first_index alone, so the caller must keep the run within one range and
// have the values stored already.
void CommandProcessor::ShaderConstantsWritten(std::uint32_t first_index, std::uint32_t last_index,
                                              TextureCache* texture_cache) {
  using namespace constant_registers;
  switch (ClassOf(first_index)) {
    case RegisterClass::kFloatConstants:
      FloatConstantsWritten(first_index, last_index);
      break;
    case RegisterClass::kFetchConstants:
      current_constant_buffers_up_to_date_ &= ~kFetchConstantsUpToDate;
      // Six words per texture fetch constant, two per vertex fetch constant.
      if (texture_cache) {
        // A fetch constant touched in part counts: registers 0x4805 and 0x4806 are words 5 and 6,
        // so textures 0 and 1 are notified, and by the pairs below vertex slots 2 and 3 lose
        // residency.
        for (std::uint32_t fetch = (first_index - kFetchConstantsFirst) / 6;
             fetch <= std::min<std::uint32_t>((last_index - kFetchConstantsFirst) / 6, 31);
             ++fetch) {
          texture_cache->TextureFetchConstantWritten(fetch);
        }
      }
      InvalidateVertexBufferResidencyRange((first_index - kFetchConstantsFirst) >> 1,
                                           (last_index - kFetchConstantsFirst) >> 1);
      break;
    case RegisterClass::kBoolLoopConstants:
      current_constant_buffers_up_to_date_ &= ~kBoolLoopConstantsUpToDate;
      break;
    case RegisterClass::kOther:
      break;
  }
}

// Clears the bits in both words and sets the kept ranges to UINT32_MAX pairs. The narrower
// functions below clear bits alone and leave the ranges.
void CommandProcessor::InvalidateAllVertexBufferResidency() {
  vertex_buffers_resident_[0] = 0;
  vertex_buffers_resident_[1] = 0;
  vertex_buffers_resident_ranges_.fill({UINT32_MAX, UINT32_MAX});
}

void CommandProcessor::InvalidateVertexBufferResidency(std::uint32_t slot) {
  if (slot >= kVertexBufferCount) return;
  // Sixty-four slots per word: slot 70 is bit 6 of the second word.
  vertex_buffers_resident_[slot >> 6] &= ~(std::uint64_t(1) << (slot & 63));
}

// The ends may come in either order. A range starting past the last slot is ignored, and one that
// runs over it is cut at kVertexBufferCount - 1.
void CommandProcessor::InvalidateVertexBufferResidencyRange(std::uint32_t first,
                                                            std::uint32_t last) {
  const std::uint32_t low = std::min(first, last);
  if (low >= kVertexBufferCount) return;
  const std::uint32_t high = std::min(std::max(first, last), kVertexBufferCount - 1);
  for (std::uint32_t slot = low; slot <= high; ++slot) InvalidateVertexBufferResidency(slot);
}

}  // namespace qel::graphics
