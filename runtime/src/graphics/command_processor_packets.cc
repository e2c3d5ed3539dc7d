// PM4 packet execution: the primary ring between the read and the write
// pointer, indirect buffers, the four packet types and the type-3 opcodes,
// with what each does to registers, guest memory, interrupts and the
// backend. Packets are decoded in place from guest physical memory.
//
// Guest memory is shared with the guest without a lock: the guest orders its
// accesses with the write pointer, WAIT_REG_MEM, the read-pointer write-back
// and interrupts. Every range a packet names is checked against the end of
// physical memory before it is touched; sizes are summed in 64 bits.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "graphics/constant_registers.h"
#include "qel/core/byte_order.h"
#include "qel/core/logging.h"
#include "qel/core/memory.h"
#include "qel/core/ring_buffer.h"
#include "qel/core/thread.h"
#include "qel/graphics/command_processor.h"
#include "qel/graphics/graphics_system.h"
#include "qel/graphics/pm4.h"
#include "qel/graphics/register_file.h"
#include "qel/memory/xmemory.h"

namespace qel::graphics {

namespace {

constexpr std::uint32_t kPhysicalAddressMask = 0x1FFFFFFF;
// Also clears the two low bits, which carry the endian mode in the addresses of single-value reads
// and writes.
constexpr std::uint32_t kDwordAddressMask = 0x1FFFFFFC;
constexpr std::uint64_t kPhysicalMemoryEnd = 0x20000000;
// The raw bytes CD CD CD CD: memory a debug heap filled and never wrote.
constexpr std::uint32_t kUninitializedPacket = 0xCDCDCDCD;
// The two report dwords the guest sets to ask for an occlusion count.
constexpr std::uint8_t kSampleCountRequested[4] = {0xFF, 0xFF, 0xFE, 0xED};
constexpr std::uint32_t kInterruptSourceCommandProcessor = 1;
// Bits of the interrupt mask above the sixth are ignored.
constexpr std::uint32_t kInterruptCpuCount = 6;

// Makes no bounds check; callers compare the body size with AvailableBytes first. Offsets and ring
// sizes are multiples of four, so a dword never straddles the wrap.
std::uint32_t ReadDword(memory::RingBuffer* reader) {
  const std::uint32_t value = LoadBigEndian<std::uint32_t>(reader->buffer() + reader->read_offset());
  reader->AdvanceRead(4);
  return value;
}

void SkipDwords(memory::RingBuffer* reader, std::uint32_t count) {
  reader->AdvanceRead(std::size_t{count} * 4);
}

// Equal offsets count as nothing left. With a capacity of 4096, read 4000 and write 100, it gives
// 196. It is called after the header is read: an indirect buffer starts with both offsets at 0,
// and only the step to 4 makes the remainder countable.
std::uint32_t AvailableBytes(const memory::RingBuffer& reader) {
  const std::uint32_t read = reader.read_offset();
  const std::uint32_t write = reader.write_offset();
  return write >= read ? write - read : write + reader.capacity() - read;
}

// Guest value addresses are dword-aligned, which leaves the two low bits free for the swap mode.
xenos::Endian EndianOf(std::uint32_t address) { return xenos::Endian(address & 3); }

// Compare functions of WAIT_REG_MEM and COND_WRITE, unsigned.
bool CompareSatisfied(std::uint32_t function, std::uint32_t value, std::uint32_t reference) {
  // Callers pass the whole wait_info dword; only its three low bits select the function. Function
  // 0 is never satisfied, so a wait on it ends only at shutdown.
  switch (function & 7) {
    case 1: return value < reference;
    case 2: return value <= reference;
    case 3: return value == reference;
    case 4: return value != reference;
    case 5: return value >= reference;
    case 6: return value > reference;
    case 7: return true;
    default: return false;
  }
}

// Has no bounds check: the type must be below kConstantTypeCount, which both callers test first.
std::uint32_t ConstantBase(std::uint32_t constant_type) {
  return pm4::kConstantTypeBases[constant_type];
}

// The fewest body dwords each fixed-layout opcode reads. A shorter packet
// would make its handler read the packets after it (or, at the end of a
// batch, stale ring contents), so it is dropped instead.
std::uint32_t MinimumBodyCount(std::uint32_t opcode) {
  switch (opcode) {
    case pm4::PM4_REG_RMW:
    case pm4::PM4_LOAD_ALU_CONSTANT:
    case pm4::PM4_EVENT_WRITE_SHD:
      return 3;
    case pm4::PM4_IM_LOAD:
    case pm4::PM4_IM_LOAD_IMMEDIATE:
    case pm4::PM4_INDIRECT_BUFFER_PFD:
    case pm4::PM4_INDIRECT_BUFFER:
    case pm4::PM4_REG_TO_MEM:
    case pm4::PM4_SET_BIN_MASK:
    case pm4::PM4_SET_BIN_SELECT:
    case pm4::PM4_EVENT_WRITE_EXT:
      return 2;
    case pm4::PM4_WAIT_REG_MEM:
      return 5;
    case pm4::PM4_COND_WRITE:
      return 6;
    case pm4::PM4_PL_SWAP:
      return 4;
    // Draws also land here with a minimum of one dword and check their further dwords themselves,
    // since their length depends on the initiator.
    default:
      return 1;
  }
}

// Names the opcodes whose minimum is above one dword. An opcode given a larger minimum in
// MinimumBodyCount wants its name here too, or its log line reads just "PM4".
const char* OpcodeName(std::uint32_t opcode) {
  switch (opcode) {
    case pm4::PM4_REG_RMW: return "PM4_REG_RMW";
    case pm4::PM4_LOAD_ALU_CONSTANT: return "PM4_LOAD_ALU_CONSTANT";
    case pm4::PM4_EVENT_WRITE_SHD: return "PM4_EVENT_WRITE_SHD";
    case pm4::PM4_IM_LOAD: return "PM4_IM_LOAD";
    case pm4::PM4_IM_LOAD_IMMEDIATE: return "PM4_IM_LOAD_IMMEDIATE";
    case pm4::PM4_INDIRECT_BUFFER_PFD:
    case pm4::PM4_INDIRECT_BUFFER: return "PM4_INDIRECT_BUFFER";
    case pm4::PM4_REG_TO_MEM: return "PM4_REG_TO_MEM";
    case pm4::PM4_SET_BIN_MASK: return "PM4_TYPE3_0x50";
    case pm4::PM4_SET_BIN_SELECT: return "PM4_TYPE3_0x51";
    case pm4::PM4_EVENT_WRITE_EXT: return "PM4_EVENT_WRITE_EXT";
    case pm4::PM4_WAIT_REG_MEM: return "PM4_WAIT_REG_MEM";
    case pm4::PM4_COND_WRITE: return "PM4_COND_WRITE";
    case pm4::PM4_PL_SWAP: return "PM4_PL_SWAP";
    default: return "PM4";
  }
}

// The packet loop's error lines, out of its line so that the common path
// keeps a small frame.
[[gnu::cold, gnu::noinline]] void LogOverflow(std::uint32_t type, std::uint32_t available,
                                              std::uint64_t needed) {
  const auto bytes = static_cast<std::uint32_t>(needed);
  switch (type) {
    case 0:
      QEL_LOG_ERROR(log::gpu(),
                    "ExecutePacketType0 overflow (read count {:08X}, packet count {:08X})",
                    available, bytes);
      break;
    case 1:
      QEL_LOG_ERROR(log::gpu(),
                    "ExecutePacketType1 overflow (read count {:08X}, packet count {:08X})",
                    available, bytes);
      break;
    default:
      QEL_LOG_ERROR(log::gpu(),
                    "ExecutePacketType3 overflow (read count {:08X}, packet count {:08X})",
                    available, bytes);
      break;
  }
}

[[gnu::cold, gnu::noinline]] void LogUninitializedPacket() {
  QEL_LOG_WARN(log::gpu(), "GPU packet is CDCDCDCD - probably read uninitialized memory!");
}

[[gnu::cold, gnu::noinline]] void LogPacketTooSmall(std::uint32_t opcode, std::uint32_t count,
                                                    std::uint32_t minimum) {
  QEL_LOG_ERROR(log::gpu(), "{}: Packet too small ({} body dwords, at least {} needed); dropped",
                OpcodeName(opcode), count, minimum);
}

[[gnu::cold, gnu::noinline]] void LogUnimplementedOpcode(std::uint32_t opcode,
                                                         std::uint32_t count) {
  QEL_LOG_INFO(log::gpu(), "Unimplemented GPU OPCODE: 0x{:02X}\t\tCOUNT: {}\n", opcode, count);
}

[[gnu::cold, gnu::noinline]] void LogStateValue(std::uint32_t opcode, std::uint32_t value) {
  if (opcode == pm4::PM4_WAIT_FOR_IDLE) {
    QEL_LOG_INFO(log::gpu(), "GPU wait for idle = {:08X}", value);
  } else {
    QEL_LOG_INFO(log::gpu(), "GPU context update = {:08X}", value);
  }
}

[[gnu::cold, gnu::noinline]] void LogBufferFailure(const char* failure_message) {
  QEL_LOG_ERROR(log::gpu(), "{}", failure_message);
}

}  // namespace

// The helpers of the packet loop are inline: only this file uses them.
inline std::uint32_t CommandProcessor::ReaderAddress(const memory::RingBuffer& reader) const {
  return static_cast<std::uint32_t>(reader.buffer() - memory_->physical_membase()) +
         reader.read_offset();
}

// With a capacity of 4096, a read offset of 0 means the header sat at 4092.
inline std::uint32_t CommandProcessor::HeaderAddress(const memory::RingBuffer& reader) const {
  // The reader is past the header and may have wrapped to the start.
  const std::uint32_t offset =
      reader.read_offset() >= 4 ? reader.read_offset() - 4 : reader.capacity() - 4;
  return static_cast<std::uint32_t>(reader.buffer() - memory_->physical_membase()) + offset;
}

// Expects a masked address; leftover high bits would make it fail. A range that ends exactly at
// 0x20000000 passes. Callers answer a failure by dropping the one packet or buffer and carrying on
// with the stream.
bool CommandProcessor::CheckPhysicalRange(const char* what, std::uint32_t address,
                                          std::uint64_t length) const {
  if (std::uint64_t{address} + length <= kPhysicalMemoryEnd) return true;
  QEL_LOG_ERROR(log::gpu(),
                "{}: 0x{:X} bytes at 0x{:08X} cross the end of physical memory; packet dropped",
                what, length, address);
  return false;
}

inline void CommandProcessor::TracePacketStart(std::uint32_t address, std::uint32_t count) {
  // The record copies the packet from guest memory as one block; it never
  // reads past the end of physical memory.
  Trace([&](TraceWriter& writer) {
    // At 0x1FFFFFF8 two dwords fit, so a longer packet is recorded as two.
    const std::uint64_t fits = (kPhysicalMemoryEnd - address) / 4;
    writer.WritePacketStart(address,
                            static_cast<std::uint32_t>(std::min<std::uint64_t>(count, fits)));
  });
}

// Runs one batch; both indices count dwords. The end hook and the end record also come after a
// skipped or failed batch, so starts and ends stay paired, and the write index is returned
// whatever happened.
std::uint32_t CommandProcessor::ExecutePrimaryBuffer(std::uint32_t read_index,
                                                     std::uint32_t write_index) {
  {
    // The streaming file is opened here, before anything of the batch runs, so that its first
    // records cover a whole batch. OpenTrace relies on this lock being held.
    std::lock_guard lock(trace_mutex_);
    if (!trace_writer_.is_open() && trace_state_ == TraceState::kStreaming) {
      OpenTrace(trace_stream_path_ / fmt::format("{:08X}_stream.qtr", TitleId()));
    }
  }
  const std::uint32_t ring = primary_buffer_ptr_.load();
  const std::uint32_t size = primary_buffer_size_.load();
  // Only the sum is masked, so it stays within the physical range while the ring's own upper bits
  // are put back. The result is used for the trace record, not for reading.
  const std::uint32_t start = ((ring + read_index * 4) & kPhysicalAddressMask) |
                              (ring & ~kPhysicalAddressMask);
  Trace([&](TraceWriter& writer) {
    writer.WritePrimaryBufferStart(start, write_index - read_index);
  });
  const std::uint32_t ring_address = ring & kPhysicalAddressMask;
  // Draws and indirect buffers are counted against limits per batch, so the use starts from zero
  // here and not in nested buffers.
  batch_use_ = {};
  // A restored state can name any ring; one that is empty or not whole
  // inside physical memory is not read.
  if (size == 0 || size % 4 != 0 || std::uint64_t{ring_address} + size > kPhysicalMemoryEnd) {
    QEL_LOG_ERROR(log::gpu(), "Ring buffer at 0x{:08X} of 0x{:X} bytes is unusable; batch skipped",
                  ring_address, size);
  } else {
    memory::RingBuffer reader(memory_->TranslatePhysical(ring_address), size);
    // An index at or past the ring's end folds back: index 0x2000 in a ring of 0x8000 bytes is
    // offset 0. The product is formed in 64 bits so that it cannot wrap before the remainder is
    // taken.
    reader.set_read_offset(static_cast<std::uint32_t>((std::uint64_t{read_index} * 4) % size));
    reader.set_write_offset(static_cast<std::uint32_t>((std::uint64_t{write_index} * 4) % size));
    // ExecuteBuffer runs a packet before it compares the offsets, so an empty range has to be kept
    // out here.
    if (reader.read_offset() != reader.write_offset()) {
      ExecuteBuffer(&reader, "**** PRIMARY RINGBUFFER: Failed to execute packet.");
    }
  }
  OnPrimaryBufferEnd();
  Trace([](TraceWriter& writer) { writer.WritePrimaryBufferEnd(); });
  return write_index;
}

// Inline into the packet loop, its only caller: the dispatch costs no call
// of its own per packet.
[[gnu::always_inline]] inline bool CommandProcessor::ExecutePacket(memory::RingBuffer* reader) {
  // The header is consumed before the dispatch; each handler finds the reader at the first body
  // dword.
  const std::uint32_t packet = ReadDword(reader);
  if (packet == kUninitializedPacket) [[unlikely]] {
    // Only a warning: the word is then decoded like any other header.
    LogUninitializedPacket();
  }
  // A zero word is taken as one dword of padding. Decoded as type 0 it would claim the dword after
  // it as a value for register 0.
  if (packet == 0) {
    TracePacketStart(HeaderAddress(*reader), 1);
    return true;
  }
  // The two packets of nearly every draw, unpredicated, skip the general
  // type-3 checks: their one-dword minimum is every count's, and neither
  // is a swap.
  constexpr std::uint32_t kHotMask = 0xC0007F01;
  constexpr std::uint32_t kSetConstant = 0xC0000000 | (pm4::PM4_SET_CONSTANT << 8);
  constexpr std::uint32_t kDrawIndx = 0xC0000000 | (pm4::PM4_DRAW_INDX << 8);
  // The mask keeps the packet type, the opcode and the predicate bit. The count is left out, so
  // packets of any length match, while a predicated one has bit 0 set and falls through to the
  // general path.
  const std::uint32_t hot = packet & kHotMask;
  if (hot == kSetConstant || hot == kDrawIndx) [[likely]] {
    return ExecuteHotPacketType3(reader, packet, hot == kSetConstant);
  }
  // The type has four values, so the default case is type 3.
  switch (pm4::PacketType(packet)) {
    case 0:
      return ExecutePacketType0(reader, packet);
    case 1:
      return ExecutePacketType1(reader, packet);
    case 2:
      return ExecutePacketType2(reader, packet);
    default:
      return ExecutePacketType3(reader, packet);
  }
}

// What ExecutePacketType3 does for an unpredicated SET_CONSTANT or DRAW_INDX.
[[gnu::always_inline]] inline bool CommandProcessor::ExecuteHotPacketType3(
    memory::RingBuffer* reader, std::uint32_t packet, bool set_constant) {
  const std::uint32_t count = pm4::PacketCount(packet);
  const std::uint32_t available = AvailableBytes(*reader);
  // The body is not all there, so the place of the next header is unknown; false gives up the rest
  // of this buffer.
  if (available < std::uint64_t{count} * 4) [[unlikely]] {
    LogOverflow(3, available, std::uint64_t{count} * 4);
    return false;
  }
  // Without a trace there is nothing to record per packet: the pair of a
  // float-constant write and its draw may run as one.
  if (set_constant && float_constant_draw_armed_ &&
      !trace_open_.load(std::memory_order_relaxed) && !draw_limits_set_ &&
      ExecuteFloatConstantDraw(reader, count)) {
    return true;
  }
  // Set only once the combined path has declined, because that path sets the address of the draw
  // packet instead.
  current_packet_address_ = HeaderAddress(*reader);
  TracePacketStart(current_packet_address_, count + 1);
  const bool result = set_constant ? ExecutePacketType3_SET_CONSTANT(reader, packet, count)
                                   : ExecutePacketType3_DRAW_INDX(reader, packet, count);
  Trace([](TraceWriter& writer) { writer.WritePacketEnd(); });
  return result;
}

// Nearly every draw of a scene is a few float constants and an auto-indexed
// draw of state that did not change: the backend repeats its previous draw
// without the register, shader and state checks. What the two packets do
// otherwise is done here, in the same order; the draw packet runs on its
// own when the backend does not take it.
[[gnu::always_inline]] inline bool CommandProcessor::ExecuteFloatConstantDraw(
    memory::RingBuffer* reader, std::uint32_t count) {
  // The SET_CONSTANT body, then DRAW_INDX's header, viz query dword and
  // initiator, before the end of the ring and of what was written.
  constexpr std::uint32_t kDrawDwords = 3;
  // For count 5, an offset dword and four values, this is eight dwords or 32 bytes.
  const std::uint32_t bytes = (count + kDrawDwords) * 4;
  const std::uint32_t read = reader->read_offset();
  // The body is read through a plain pointer that does not wrap, so all of it must lie in one
  // piece. Nothing has been consumed or written yet, and every false up to the register write
  // leaves the reader ready for the general path.
  if (std::uint64_t{read} + bytes > reader->capacity() || AvailableBytes(*reader) < bytes) {
    return false;
  }
  const auto* body = reinterpret_cast<const std::uint32_t*>(reader->buffer() + read);
  // Unpredicated, two body dwords: no index buffer to read.
  constexpr std::uint32_t kDrawHeader = 0xC0000000 | (1u << 16) | (pm4::PM4_DRAW_INDX << 8);
  // The dword right after the constants has to be exactly this header; any other count, opcode or
  // flag bit declines.
  if (LoadBigEndian<std::uint32_t>(body + count) != kDrawHeader) return false;
  const std::uint32_t offset_type = LoadBigEndian<std::uint32_t>(body);
  // The dword in between, the viz query token, is passed over, as it is in the general draw path.
  const std::uint32_t initiator = LoadBigEndian<std::uint32_t>(body + count + 2);
  // ALU constants, auto-indexed.
  using constant_registers::kFloatConstantsFirst;
  using constant_registers::kFloatConstantsLast;
  // The low 11 bits are the offset within the float constants; the first body dword holds offset
  // and type, so one less than count remains for values.
  const std::uint32_t first = kFloatConstantsFirst + (offset_type & 0x7FF);
  const std::uint32_t values = count - 1;
  // Accepts constant type 0, source select 2 and at least one value, with the last one still
  // inside the float constant registers. Anything else needs the general path's handling.
  if ((offset_type & 0x00FF0000) != 0 || ((initiator >> 6) & 3) != 2 || values == 0 ||
      first + values - 1 > kFloatConstantsLast) {
    return false;
  }
  // From here on registers change, so the function may no longer return false: the general path
  // would then write the same constants a second time.
  std::uint32_t* destination = register_file_->WritableRange(first, values);
  // Short runs, up to two four-component constants, are swapped inline; only longer ones go to the
  // bulk copy.
  if (values <= 8) {
    for (std::uint32_t i = 0; i < values; ++i) {
      destination[i] = LoadBigEndian<std::uint32_t>(body + 1 + i);
    }
  } else {
    memory::copy_and_swap_32_unaligned(destination, body + 1, values);
  }
  // One notification for the whole run; the second argument is the last register, not one past it.
  FloatConstantsWritten(first, first + values - 1);
  // Stored before the backend is asked, as the general path does; if the draw is not taken, its
  // packet stores the same value again.
  register_file_->set_u32(VGT_DRAW_INITIATOR, initiator);
  // The reader still stands at the SET_CONSTANT body, so count dwords further on is the draw's
  // header, the address the backend should see.
  current_packet_address_ = ReaderAddress(*reader) + count * 4;
  const FloatConstantDrawOutcome outcome = IssueFloatConstantDraw();
  if (outcome == FloatConstantDrawOutcome::kNotTaken) {
    // The constants are written; the draw packet comes next.
    reader->AdvanceRead(std::size_t{count} * 4);
    return true;
  }
  reader->AdvanceRead(bytes);
  // Both packets are already consumed. A failed draw is logged and the stream goes on, as in the
  // general path.
  if (outcome == FloatConstantDrawOutcome::kFailed) [[unlikely]] {
    QEL_LOG_ERROR(log::gpu(), "PM4_DRAW_INDX({}, {}, 2): Failed in backend", initiator >> 16,
                  initiator & 0x3F);
  }
  return true;
}

// Runs at least one packet before comparing offsets, which a fresh indirect buffer needs because
// its offsets start out equal. The loop ends only on exact equality, so a handler has to leave the
// reader at the next header or the end is stepped over. A false result abandons the rest of this
// buffer.
bool CommandProcessor::ExecuteBuffer(memory::RingBuffer* reader, const char* failure_message) {
  do {
    if (!ExecutePacket(reader)) [[unlikely]] {
      LogBufferFailure(failure_message);
      return false;
    }
  } while (reader->read_offset() != reader->write_offset());
  return true;
}

void CommandProcessor::ExecuteIndirectBuffer(std::uint32_t ptr, std::uint32_t count) {
  const std::uint32_t address = ptr & kPhysicalAddressMask;
  if (count == 0) return;
  if (!CheckPhysicalRange("Indirect buffer", address, std::uint64_t{count} * 4)) return;
  // Once one buffer is over the limit, the later ones are dropped as well. With a limit of 1000
  // and 900 used, a buffer of 200 sets the cut, and one of 50 after it is not run although it
  // would fit. This keeps the executed part an unbroken beginning of the batch.
  if (!batch_use_.indirect_buffers_cut &&
      batch_use_.indirect_buffer_dwords + count > batch_limits_.indirect_buffer_dwords) {
    batch_use_.indirect_buffers_cut = true;
    QEL_LOG_ERROR(log::gpu(),
                  "Indirect buffer at 0x{:08X} would pass the batch's {} dwords of indirect "
                  "buffers; it and the batch's later ones are dropped",
                  address, batch_limits_.indirect_buffer_dwords);
  }
  if (batch_use_.indirect_buffers_cut) return;
  batch_use_.indirect_buffer_dwords += count;
  Trace([&](TraceWriter& writer) { writer.WriteIndirectBufferStart(ptr, count); });
  // The read offset wraps back to the write offset 0 once the whole buffer
  // has been read.
  memory::RingBuffer reader(memory_->TranslatePhysical(address), std::size_t{count} * 4);
  // Compared with kMaxIndirectBufferDepth before a nested buffer is entered; it has to come down
  // again whether or not the buffer succeeds.
  ++indirect_buffer_depth_;
  // The result is dropped on purpose of scope: a failure ends this buffer, and the buffer that
  // called it continues after the packet.
  ExecuteBuffer(&reader, "**** INDIRECT RINGBUFFER: Failed to execute packet.");
  --indirect_buffer_depth_;
  Trace([](TraceWriter& writer) { writer.WriteIndirectBufferEnd(); });
}

// Runs a stretch of packets from guest memory without a ring. It changes the same unlocked state
// as the worker's loop, so it belongs on that thread.
void CommandProcessor::ExecutePacket(std::uint32_t ptr, std::uint32_t count) {
  const std::uint32_t address = ptr & kPhysicalAddressMask;
  if (count == 0) return;
  if (!CheckPhysicalRange("ExecutePacket", address, std::uint64_t{count} * 4)) return;
  // At depth 0 this is a batch of its own with fresh limits; inside an indirect buffer it counts
  // toward the batch already running.
  if (indirect_buffer_depth_ == 0) batch_use_ = {};
  memory::RingBuffer reader(memory_->TranslatePhysical(address), std::size_t{count} * 4);
  ++indirect_buffer_depth_;
  ExecuteBuffer(&reader, "**** ExecutePacket: Failed to execute packet.");
  --indirect_buffer_depth_;
}

// Writes count values to consecutive registers, or all of them to one register when the header
// says so.
bool CommandProcessor::ExecutePacketType0(memory::RingBuffer* reader, std::uint32_t packet) {
  const std::uint32_t count = pm4::PacketCount(packet);
  const std::uint32_t available = AvailableBytes(*reader);
  if (available < std::uint64_t{count} * 4) [[unlikely]] {
    LogOverflow(0, available, std::uint64_t{count} * 4);
    return false;
  }
  const std::uint32_t header_address = HeaderAddress(*reader);
  TracePacketStart(header_address, count + 1);
  const std::uint32_t first = pm4::Type0BaseRegister(packet);
  if (pm4::Type0OneRegister(packet)) {
    // Each value is written separately, since a register that acts on every write has to see all
    // of them and not just the last.
    for (std::uint32_t i = 0; i < count; ++i) WriteRegister(first, ReadDword(reader));
  } else {
    // Consecutive registers: read in place, in at most two spans.
    WriteRegisterRangeFromRing(reader, first, count);
  }
  Trace([](TraceWriter& writer) { writer.WritePacketEnd(); });
  return true;
}

bool CommandProcessor::ExecutePacketType1(memory::RingBuffer* reader, std::uint32_t packet) {
  const std::uint32_t available = AvailableBytes(*reader);
  if (available < 8) [[unlikely]] {
    LogOverflow(1, available, 8);
    return false;
  }
  const std::uint32_t header_address = HeaderAddress(*reader);
  // Three dwords: the header and one value for each of the two registers it names.
  TracePacketStart(header_address, 3);
  // Both values are read before the first register write, so the reader is past the packet when
  // side effects run.
  const std::uint32_t value_a = ReadDword(reader);
  const std::uint32_t value_b = ReadDword(reader);
  WriteRegister(pm4::Type1RegisterA(packet), value_a);
  WriteRegister(pm4::Type1RegisterB(packet), value_b);
  Trace([](TraceWriter& writer) { writer.WritePacketEnd(); });
  return true;
}

// A filler packet: the header is all of it, so nothing more is consumed.
bool CommandProcessor::ExecutePacketType2(memory::RingBuffer* reader, std::uint32_t /*packet*/) {
  const std::uint32_t header_address = HeaderAddress(*reader);
  TracePacketStart(header_address, 1);
  return true;
}

// The checks run in a fixed order: the body must be present, then predication may skip it, then
// its size is tested, then the opcode is dispatched. Each way out after the start record also
// writes the end record, which keeps the trace paired.
bool CommandProcessor::ExecutePacketType3(memory::RingBuffer* reader, std::uint32_t packet) {
  const std::uint32_t opcode = pm4::Type3Opcode(packet);
  const std::uint32_t count = pm4::PacketCount(packet);
  const std::uint32_t available = AvailableBytes(*reader);
  if (available < std::uint64_t{count} * 4) [[unlikely]] {
    LogOverflow(3, available, std::uint64_t{count} * 4);
    return false;
  }
  current_packet_address_ = HeaderAddress(*reader);
  const std::uint32_t packet_address = current_packet_address_;
  TracePacketStart(packet_address, opcode == pm4::PM4_INDIRECT_BUFFER ? 2 : count + 1);

  // A predicated packet runs only in the bins selected; a predicated swap
  // never does.
  if (pm4::Type3Predicated(packet) &&
      ((bin_select_ & bin_mask_) == 0 || opcode == pm4::PM4_PL_SWAP)) {
    // A skipped packet still has to be stepped over, or its body would be decoded as headers.
    SkipDwords(reader, count);
    Trace([](TraceWriter& writer) { writer.WritePacketEnd(); });
    return true;
  }

  const std::uint32_t minimum = MinimumBodyCount(opcode);
  // Unlike an overflow, the packet lies whole in the buffer and its length is known, so it alone
  // is dropped and the buffer continues.
  if (count < minimum) [[unlikely]] {
    LogPacketTooSmall(opcode, count, minimum);
    SkipDwords(reader, count);
    Trace([](TraceWriter& writer) { writer.WritePacketEnd(); });
    return true;
  }

  bool result = true;
  switch (opcode) {
    case pm4::PM4_ME_INIT:
      result = ExecutePacketType3_ME_INIT(reader, packet, count);
      break;
    case pm4::PM4_NOP:
      result = ExecutePacketType3_NOP(reader, packet, count);
      break;
    case pm4::PM4_INTERRUPT:
      result = ExecutePacketType3_INTERRUPT(reader, packet, count);
      break;
    case pm4::PM4_PL_SWAP:
      result = ExecutePacketType3_PL_SWAP(reader, packet, count);
      break;
    case pm4::PM4_INDIRECT_BUFFER:
    case pm4::PM4_INDIRECT_BUFFER_PFD:
      result = ExecutePacketType3_INDIRECT_BUFFER(reader, packet, count);
      break;
    case pm4::PM4_WAIT_REG_MEM:
      result = ExecutePacketType3_WAIT_REG_MEM(reader, packet, count);
      break;
    case pm4::PM4_REG_RMW:
      result = ExecutePacketType3_REG_RMW(reader, packet, count);
      break;
    case pm4::PM4_REG_TO_MEM:
      result = ExecutePacketType3_REG_TO_MEM(reader, packet, count);
      break;
    case pm4::PM4_MEM_WRITE:
      result = ExecutePacketType3_MEM_WRITE(reader, packet, count);
      break;
    case pm4::PM4_COND_WRITE:
      result = ExecutePacketType3_COND_WRITE(reader, packet, count);
      break;
    case pm4::PM4_EVENT_WRITE:
      result = ExecutePacketType3_EVENT_WRITE(reader, packet, count);
      break;
    case pm4::PM4_EVENT_WRITE_SHD:
      result = ExecutePacketType3_EVENT_WRITE_SHD(reader, packet, count);
      break;
    case pm4::PM4_EVENT_WRITE_EXT:
      result = ExecutePacketType3_EVENT_WRITE_EXT(reader, packet, count);
      break;
    case pm4::PM4_EVENT_WRITE_ZPD:
      result = ExecutePacketType3_EVENT_WRITE_ZPD(reader, packet, count);
      break;
    case pm4::PM4_DRAW_INDX:
      result = ExecutePacketType3_DRAW_INDX(reader, packet, count);
      break;
    case pm4::PM4_DRAW_INDX_2:
      result = ExecutePacketType3_DRAW_INDX_2(reader, packet, count);
      break;
    case pm4::PM4_SET_CONSTANT:
      result = ExecutePacketType3_SET_CONSTANT(reader, packet, count);
      break;
    case pm4::PM4_SET_CONSTANT2:
      result = ExecutePacketType3_SET_CONSTANT2(reader, packet, count);
      break;
    case pm4::PM4_LOAD_ALU_CONSTANT:
      result = ExecutePacketType3_LOAD_ALU_CONSTANT(reader, packet, count);
      break;
    case pm4::PM4_SET_SHADER_CONSTANTS:
      result = ExecutePacketType3_SET_SHADER_CONSTANTS(reader, packet, count);
      break;
    case pm4::PM4_IM_LOAD:
      result = ExecutePacketType3_IM_LOAD(reader, packet, count);
      break;
    case pm4::PM4_IM_LOAD_IMMEDIATE:
      result = ExecutePacketType3_IM_LOAD_IMMEDIATE(reader, packet, count);
      break;
    case pm4::PM4_INVALIDATE_STATE:
      result = ExecutePacketType3_INVALIDATE_STATE(reader, packet, count);
      break;
    case pm4::PM4_VIZ_QUERY:
      result = ExecutePacketType3_VIZ_QUERY(reader, packet, count);
      break;
    // The value is read whether or not the line is logged.
    case pm4::PM4_WAIT_FOR_IDLE:
      LogStateValue(opcode, ReadDword(reader));
      break;
    case pm4::PM4_CONTEXT_UPDATE:
      LogStateValue(opcode, ReadDword(reader));
      break;
    case pm4::PM4_SET_BIN_MASK: {
      // The high half comes first in the packet. Reading it in its own statement fixes the order,
      // which the two operands of | would not guarantee. High 1 and low 2 make 0x0000000100000002.
      const std::uint64_t high = ReadDword(reader);
      bin_mask_ = (high << 32) | ReadDword(reader);
      break;
    }
    case pm4::PM4_SET_BIN_SELECT: {
      const std::uint64_t high = ReadDword(reader);
      bin_select_ = (high << 32) | ReadDword(reader);
      break;
    }
    case pm4::PM4_SET_BIN_MASK_LO:
      // Each half is replaced on its own; the other 32 bits keep their value.
      bin_mask_ = (bin_mask_ & 0xFFFFFFFF00000000ull) | ReadDword(reader);
      break;
    case pm4::PM4_SET_BIN_MASK_HI:
      bin_mask_ = (bin_mask_ & 0xFFFFFFFFull) | (std::uint64_t{ReadDword(reader)} << 32);
      break;
    case pm4::PM4_SET_BIN_SELECT_LO:
      bin_select_ = (bin_select_ & 0xFFFFFFFF00000000ull) | ReadDword(reader);
      break;
    case pm4::PM4_SET_BIN_SELECT_HI:
      bin_select_ = (bin_select_ & 0xFFFFFFFFull) | (std::uint64_t{ReadDword(reader)} << 32);
      break;
    default:
      LogUnimplementedOpcode(opcode, count);
      SkipDwords(reader, count);
      // The body is skipped and the trace record closed, but false still ends the buffer: packets
      // after an unknown opcode are not run.
      result = false;
      break;
  }

  Trace([](TraceWriter& writer) { writer.WritePacketEnd(); });
  // Comes after the end record so that the swap packet lies entirely on one side of the trace
  // boundary. Predicated swaps have returned earlier and do not count as frames.
  if (opcode == pm4::PM4_PL_SWAP) AdvanceFrameTrace();
  return result;
}

// Called at each executed swap. With a file open it marks the frame's end, and closes the file if
// one frame was asked for; with none open, a pending frame request starts its file. A request made
// during one frame therefore records the next. Streaming files stay open until EndTracing.
void CommandProcessor::AdvanceFrameTrace() {
  std::lock_guard lock(trace_mutex_);
  if (trace_writer_.is_open()) {
    trace_writer_.WriteEvent(EventCommand::Type::kSwap);
    trace_writer_.Flush();
    if (trace_state_ == TraceState::kSingleFrame) {
      trace_state_ = TraceState::kDisabled;
      trace_writer_.Close();
      trace_open_.store(false, std::memory_order_release);
    }
  } else if (trace_state_ == TraceState::kSingleFrame) {
    // The swap has already raised the counter, so one is taken off: with the counter at 11 the
    // file name ends in _10.
    OpenTrace(trace_frame_path_ / fmt::format("{:08X}_{}.qtr", TitleId(), counter() - 1));
  }
}

bool CommandProcessor::ExecutePacketType3_ME_INIT(memory::RingBuffer* reader,
                                                  std::uint32_t /*packet*/, std::uint32_t count) {
  // Resized to this packet's length, so a later ME_INIT replaces the old payload completely.
  me_init_payload_.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) me_init_payload_[i] = ReadDword(reader);
  return true;
}

bool CommandProcessor::ExecutePacketType3_NOP(memory::RingBuffer* reader,
                                              std::uint32_t /*packet*/, std::uint32_t count) {
  SkipDwords(reader, count);
  return true;
}

bool CommandProcessor::ExecutePacketType3_INTERRUPT(memory::RingBuffer* reader,
                                                    std::uint32_t /*packet*/,
                                                    std::uint32_t /*count*/) {
  const std::uint32_t cpu_mask = ReadDword(reader);
  for (std::uint32_t cpu = 0; cpu < kInterruptCpuCount; ++cpu) {
    // A mask of 5 raises the interrupt for CPU 0 and then for CPU 2.
    if ((cpu_mask >> cpu) & 1) {
      graphics_system_->DispatchInterruptCallback(kInterruptSourceCommandProcessor, cpu);
    }
  }
  return true;
}

bool CommandProcessor::ExecutePacketType3_PL_SWAP(memory::RingBuffer* reader,
                                                  std::uint32_t /*packet*/, std::uint32_t count) {
  // Dword 0 is the kernel's "SWAP" marker.
  SkipDwords(reader, 1);
  const std::uint32_t frontbuffer_ptr = ReadDword(reader);
  const std::uint32_t frontbuffer_width = ReadDword(reader);
  const std::uint32_t frontbuffer_height = ReadDword(reader);
  // MinimumBodyCount guarantees at least four dwords, so the subtraction cannot wrap.
  SkipDwords(reader, count - 4);
  IssueSwap(frontbuffer_ptr, frontbuffer_width, frontbuffer_height);
  // Raised after the swap is issued, so a counter fence later in the stream carries the new
  // number.
  increment_counter();
  return true;
}

bool CommandProcessor::ExecutePacketType3_INDIRECT_BUFFER(memory::RingBuffer* reader,
                                                          std::uint32_t /*packet*/,
                                                          std::uint32_t /*count*/) {
  const std::uint32_t address = ReadDword(reader) & kPhysicalAddressMask;
  // The length is the low 20 bits, at most 1048575 dwords; the bits above are not part of it.
  const std::uint32_t dword_count = ReadDword(reader) & 0xFFFFF;
  if (indirect_buffer_depth_ >= kMaxIndirectBufferDepth) {
    QEL_LOG_ERROR(log::gpu(),
                  "Indirect buffer at 0x{:08X} nested deeper than {} levels; buffer stopped",
                  address, kMaxIndirectBufferDepth);
    // Ends the buffer that holds this packet, while the levels above go on. This bounds the
    // recursion when a buffer refers to itself.
    return false;
  }
  ExecuteIndirectBuffer(address, dword_count);
  return true;
}

std::uint32_t CommandProcessor::ReadPollValue(std::uint32_t wait_info,
                                              std::uint32_t poll_address) {
  // Bit 4 selects guest memory, otherwise the address is a register index. For memory the low two
  // bits give the byte order and are masked off for the load.
  if (wait_info & 0x10) {
    const std::uint32_t address = poll_address & kDwordAddressMask;
    Trace([&](TraceWriter& writer) { writer.WriteMemoryRead(address, 4); });
    // A word the guest writes while the GPU polls it: one atomic load,
    // ordered before what the stream does once the wait ends. The address
    // is dword-aligned in a page-aligned view.
    const std::uint32_t raw =
        std::atomic_ref<std::uint32_t>(
            *reinterpret_cast<std::uint32_t*>(memory_->TranslatePhysical(address)))
            .load(std::memory_order_acquire);
    return xenos::GpuSwap(raw, EndianOf(poll_address));
  }
  return ReadRegisterValue(poll_address);
}

// The mask limits the target to 0x1FFFFFFC at most, so four bytes always fit and no range check is
// needed. The low address bits select how the value is swapped before it is stored.
void CommandProcessor::WriteGuestValue(std::uint32_t address, std::uint32_t value) {
  const std::uint32_t target = address & kDwordAddressMask;
  const std::uint32_t raw = xenos::GpuSwap(value, EndianOf(address));
  std::memcpy(memory_->TranslatePhysical(target), &raw, 4);
  Trace([&](TraceWriter& writer) { writer.WriteMemoryWrite(target, 4); });
}

// Polls until the masked value satisfies the comparison. The mask applies to the value alone: with
// mask 0xFF, value 0x1234 equals reference 0x34, but a reference with bits outside the mask can
// never be equal. The body is read once, so only the polled value is fetched again.
bool CommandProcessor::ExecutePacketType3_WAIT_REG_MEM(memory::RingBuffer* reader,
                                                       std::uint32_t /*packet*/,
                                                       std::uint32_t /*count*/) {
  const std::uint32_t wait_info = ReadDword(reader);
  const std::uint32_t poll_address = ReadDword(reader);
  const std::uint32_t reference = ReadDword(reader);
  const std::uint32_t mask = ReadDword(reader);
  const std::uint32_t wait = ReadDword(reader);
  for (;;) {
    std::uint32_t value;
    if (!(wait_info & 0x10) && poll_address == COHER_STATUS_HOST) {
      // The guest waits for its coherency request to be completed.
      MakeCoherent();
      value = ReadRegisterValue(poll_address);
    } else {
      value = ReadPollValue(wait_info, poll_address);
    }
    if (CompareSatisfied(wait_info, value & mask, reference)) return true;
    // The interval is in 1/256 milliseconds for this code: 0x200 sleeps 2 ms when vsync is on, and
    // anything below 0x100 only yields.
    if (wait < 0x100) {
      thread::MaybeYield();
    } else {
      PrepareForWait();
      if (QEL_FLAG(vsync).load()) {
        thread::Sleep(std::chrono::milliseconds(wait >> 8));
      } else {
        thread::MaybeYield();
      }
      thread::SyncMemory();
      ReturnFromWait();
    }
    // The way out when the condition never comes true. Without it Shutdown would wait forever for
    // a worker stuck here.
    if (!worker_running()) return false;
  }
}

bool CommandProcessor::ExecutePacketType3_REG_RMW(memory::RingBuffer* reader,
                                                  std::uint32_t /*packet*/,
                                                  std::uint32_t /*count*/) {
  // Bit 31 makes the AND operand a register index and bit 30 does so for the OR operand; otherwise
  // the dwords are the masks themselves.
  const std::uint32_t info = ReadDword(reader);
  const std::uint32_t and_value = ReadDword(reader);
  const std::uint32_t or_value = ReadDword(reader);
  const std::uint32_t target = info & 0x1FFF;
  const std::uint32_t and_mask =
      (info & 0x80000000) ? ReadRegisterValue(and_value & 0x1FFF) : and_value;
  const std::uint32_t or_mask =
      (info & 0x40000000) ? ReadRegisterValue(or_value & 0x1FFF) : or_value;
  // AND comes first, so the OR can set bits that were just cleared: 0x12 with AND 0xF0 and OR 0x01
  // becomes 0x11.
  WriteRegister(target, (ReadRegisterValue(target) & and_mask) | or_mask);
  return true;
}

bool CommandProcessor::ExecutePacketType3_REG_TO_MEM(memory::RingBuffer* reader,
                                                     std::uint32_t /*packet*/,
                                                     std::uint32_t /*count*/) {
  const std::uint32_t source = ReadDword(reader);
  const std::uint32_t address = ReadDword(reader);
  WriteGuestValue(address, ReadRegisterValue(source));
  return true;
}

bool CommandProcessor::ExecutePacketType3_MEM_WRITE(memory::RingBuffer* reader,
                                                    std::uint32_t /*packet*/,
                                                    std::uint32_t count) {
  const std::uint32_t address = ReadDword(reader);
  // One dword is the address, the others are values: a count of 3 writes at the address and at
  // address + 4, and a count of 1 writes nothing.
  for (std::uint32_t i = 0; i + 1 < count; ++i) {
    // Adding whole dwords keeps the endian mode in the low bits.
    WriteGuestValue(address + 4 * i, ReadDword(reader));
  }
  return true;
}

// The same test as WAIT_REG_MEM, made once and without waiting. All six dwords are read first, so
// the reader is at the next packet even when the condition fails.
bool CommandProcessor::ExecutePacketType3_COND_WRITE(memory::RingBuffer* reader,
                                                     std::uint32_t /*packet*/,
                                                     std::uint32_t /*count*/) {
  const std::uint32_t wait_info = ReadDword(reader);
  const std::uint32_t poll_address = ReadDword(reader);
  const std::uint32_t reference = ReadDword(reader);
  const std::uint32_t mask = ReadDword(reader);
  const std::uint32_t write_address = ReadDword(reader);
  const std::uint32_t data = ReadDword(reader);
  const std::uint32_t value = ReadPollValue(wait_info, poll_address);
  if (!CompareSatisfied(wait_info, value & mask, reference)) return true;
  // Bit 8 makes the target a guest memory address; without it, the target is a register index.
  if (wait_info & 0x100) {
    WriteGuestValue(write_address, data);
  } else {
    WriteRegister(write_address, data);
  }
  return true;
}

bool CommandProcessor::ExecutePacketType3_EVENT_WRITE(memory::RingBuffer* reader,
                                                      std::uint32_t /*packet*/,
                                                      std::uint32_t count) {
  // Only the six event bits go into the register; any further body dwords are stepped over.
  WriteRegister(VGT_EVENT_INITIATOR, ReadDword(reader) & 0x3F);
  SkipDwords(reader, count - 1);
  return true;
}

// Writes the event register first and the fence value after it, so a guest that polls the address
// sees the value only once the event has been handled here.
bool CommandProcessor::ExecutePacketType3_EVENT_WRITE_SHD(memory::RingBuffer* reader,
                                                          std::uint32_t /*packet*/,
                                                          std::uint32_t /*count*/) {
  const std::uint32_t initiator = ReadDword(reader);
  const std::uint32_t address = ReadDword(reader);
  const std::uint32_t data = ReadDword(reader);
  WriteRegister(VGT_EVENT_INITIATOR, initiator & 0x3F);
  // Bit 31: a fence of the frame counter rather than the packet's data.
  WriteGuestValue(address, (initiator & 0x80000000) ? counter() : data);
  return true;
}

bool CommandProcessor::ExecutePacketType3_EVENT_WRITE_EXT(memory::RingBuffer* reader,
                                                          std::uint32_t /*packet*/,
                                                          std::uint32_t /*count*/) {
  const std::uint32_t initiator = ReadDword(reader);
  const std::uint32_t address = ReadDword(reader) & kDwordAddressMask;
  // Checked before the event register is written, so a dropped packet leaves no partial effect.
  if (!CheckPhysicalRange("PM4_EVENT_WRITE_EXT", address, 12)) return true;
  WriteRegister(VGT_EVENT_INITIATOR, initiator & 0x3F);
  // The screen extents report, always big-endian 16-bit values.
  static constexpr std::uint16_t kExtents[6] = {0, 1024, 0, 1024, 0, 1};
  std::uint8_t* target = memory_->TranslatePhysical(address);
  // The low address bits select no swap here: 1024 is stored as the bytes 04 00 whatever they
  // were.
  for (std::uint32_t i = 0; i < 6; ++i) StoreBigEndian<std::uint16_t>(target + 2 * i, kExtents[i]);
  Trace([&](TraceWriter& writer) { writer.WriteMemoryWrite(address, 12); });
  return true;
}

// Answers an occlusion query with the configured count instead of measuring samples. The whole
// 32-byte report is cleared, and the count is filled in only where the guest had left its request
// marker.
bool CommandProcessor::ExecutePacketType3_EVENT_WRITE_ZPD(memory::RingBuffer* reader,
                                                          std::uint32_t /*packet*/,
                                                          std::uint32_t /*count*/) {
  const std::uint32_t initiator = ReadDword(reader);
  WriteRegister(VGT_EVENT_INITIATOR, initiator & 0x3F);
  const std::int32_t fake_count = QEL_FLAG(query_occlusion_fake_sample_count).load();
  if (fake_count < 0 || memory_ == nullptr) return true;
  const std::uint32_t address = register_file_->u32(RB_SAMPLE_COUNT_ADDR) & kPhysicalAddressMask;
  constexpr std::uint32_t kReportBytes = 32;
  if (!CheckPhysicalRange("PM4_EVENT_WRITE_ZPD", address, kReportBytes)) return true;
  std::uint8_t* report = memory_->TranslatePhysical(address);
  auto requested = [&](std::uint32_t dword) {
    return std::memcmp(report + 4 * dword, kSampleCountRequested, 4) == 0;
  };
  // Has to be evaluated before the memset, which erases the markers it looks for. Either pair of
  // neighbouring dwords is enough.
  const bool is_requested = (requested(4) && requested(5)) || (requested(2) && requested(3));
  std::memset(report, 0, kReportBytes);
  if (is_requested) {
    const std::uint32_t value = static_cast<std::uint32_t>(fake_count);
    // Built byte by byte so that it does not depend on the host's byte order: 1000 is stored as E8
    // 03 00 00, at offsets 0 and 16.
    const std::uint8_t little_endian[4] = {
        static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
        static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    std::memcpy(report, little_endian, 4);
    std::memcpy(report + 16, little_endian, 4);
  }
  return true;
}

bool CommandProcessor::ExecutePacketType3_DRAW_INDX(memory::RingBuffer* reader,
                                                    std::uint32_t packet, std::uint32_t count) {
  // The viz query token is not read.
  const std::uint32_t viz_query_condition = ReadDword(reader);
  // The count is at least one, so one less is a valid remainder; an empty remainder is reported by
  // the shared draw code.
  return ExecutePacketType3Draw(reader, packet, "PM4_DRAW_INDX", viz_query_condition, count - 1);
}

bool CommandProcessor::ExecutePacketType3_DRAW_INDX_2(memory::RingBuffer* reader,
                                                      std::uint32_t packet, std::uint32_t count) {
  // This form has no viz query dword; its body begins with the initiator.
  return ExecutePacketType3Draw(reader, packet, "PM4_DRAW_INDX_2", 0, count);
}

// Shared by both draw opcodes. count_remaining follows the unread body dwords, and each return of
// true comes after they are consumed. False is kept for packets that end before a dword the draw
// needs; a draw that fails in the backend is only logged.
bool CommandProcessor::ExecutePacketType3Draw(memory::RingBuffer* reader, std::uint32_t /*packet*/,
                                              const char* opcode_name,
                                              std::uint32_t /*viz_query_condition*/,
                                              std::uint32_t count_remaining) {
  if (count_remaining == 0) {
    QEL_LOG_ERROR(log::gpu(), "{}: Packet too small, can't read VGT_DRAW_INITIATOR",
                  opcode_name);
    return false;
  }
  const std::uint32_t initiator = ReadDword(reader);
  // A plain register no backend watches: stored without the virtual write.
  register_file_->set_u32(VGT_DRAW_INITIATOR, initiator);
  --count_remaining;

  // The initiator packs the draw: 0x00060084 is 6 indices (bits 16 to 31), source select 2 (bits 6
  // and 7) and primitive type 4 (bits 0 to 5).
  const std::uint32_t source_select = (initiator >> 6) & 3;
  IndexBufferInfo index_buffer_info;
  bool indexed = false;
  switch (source_select) {
    case 1:
      QEL_LOG_ERROR(log::gpu(),
                    "{}: Using immediate vertex indices, which are not supported yet. Report the "
                    "game to Pellin developers!",
                    opcode_name);
      SkipDwords(reader, count_remaining);
      return true;
    case 3:
      SkipDwords(reader, count_remaining);
      return true;
    case 2:
      break;
    default: {
      if (count_remaining == 0) {
        QEL_LOG_ERROR(log::gpu(), "{}: Packet too small, can't read VGT_DMA_BASE", opcode_name);
        return false;
      }
      const std::uint32_t base = ReadDword(reader);
      WriteRegister(VGT_DMA_BASE, base);
      --count_remaining;
      if (count_remaining == 0) {
        QEL_LOG_ERROR(log::gpu(), "{}: Packet too small, can't read VGT_DMA_SIZE", opcode_name);
        return false;
      }
      const std::uint32_t size = ReadDword(reader);
      WriteRegister(VGT_DMA_SIZE, size);
      --count_remaining;
      // 0 means 16-bit indices and 1 means 32-bit ones.
      const std::uint32_t format = (initiator >> 11) & 1;
      index_buffer_info.format = xenos::IndexFormat(format);
      index_buffer_info.endianness = xenos::Endian(size >> 30);
      index_buffer_info.count = initiator >> 16;
      // Aligned down to the index size: the low bit is cleared for 16-bit indices, the low two for
      // 32-bit ones.
      index_buffer_info.guest_base = base & ~(format ? 3u : 1u);
      // The low 24 bits count indices, and the shift turns them into bytes: 300 indices are 600
      // bytes at 16 bits and 1200 at 32. The top two bits of the same dword are the byte order.
      index_buffer_info.length = std::uint64_t{size & 0xFFFFFF} << (format + 1);
      indexed = true;
      break;
    }
  }
  // Done before the early returns below, so a culled or cut draw also leaves the reader at the
  // next packet.
  SkipDwords(reader, count_remaining);

  // Both bits: the draw is culled by a visibility query.
  const std::uint32_t viz_query = register_file_->u32(PA_SC_VIZ_QUERY);
  if ((viz_query & 0x81) == 0x81) return true;

  const std::uint32_t primitive_type = initiator & 0x3F;
  const std::uint32_t major_mode = (initiator >> 8) & 3;
  // Primitive types from 0x10 up count as explicit even when the mode bits are 0.
  const bool major_mode_explicit = primitive_type >= 0x10 || major_mode != 0;
  const std::uint32_t index_count = initiator >> 16;
  // Without draw limits nothing is counted: the default stream pays no
  // arithmetic for a cut that cannot come.
  if (draw_limits_set_) [[unlikely]] {
    if (!batch_use_.draws_cut) {
      // A draw that reaches a limit exactly still runs; the first one past it sets the cut, and
      // the batch's later draws are dropped even if they would fit. The error is therefore logged
      // once per batch.
      const bool too_many = batch_use_.draws + 1 > batch_limits_.draws;
      if (too_many || batch_use_.draw_vertices + index_count > batch_limits_.draw_vertices) {
        batch_use_.draws_cut = true;
        QEL_LOG_ERROR(log::gpu(),
                      "{}: the draw of {} vertices would pass the batch's {} {}; it and the "
                      "batch's later draws are dropped",
                      opcode_name, index_count,
                      too_many ? batch_limits_.draws : batch_limits_.draw_vertices,
                      too_many ? "draws" : "vertices of draws");
      }
    }
    if (batch_use_.draws_cut) return true;
    // Counted only for draws that go on to the backend; culled draws have returned before this.
    ++batch_use_.draws;
    batch_use_.draw_vertices += index_count;
  }
  if (!IssueDraw(xenos::PrimitiveType(primitive_type), index_count,
                 indexed ? &index_buffer_info : nullptr, major_mode_explicit)) {
    QEL_LOG_ERROR(log::gpu(),
                  "{}({}, {}, {}): Failed in backend (major_mode={}, explicit_major={}, "
                  "path_select={}, tess_mode={}, edram_mode={})",
                  opcode_name, index_count, primitive_type, source_select, major_mode,
                  major_mode_explicit, register_file_->u32(VGT_OUTPUT_PATH_CNTL) & 3,
                  register_file_->u32(VGT_HOS_CNTL) & 3, register_file_->u32(RB_MODECONTROL) & 7);
  }
  return true;
}

// The first dword holds an offset in its low 11 bits and the constant type in bits 16 to 23; the
// type's base register plus the offset is where the remaining dwords go.
bool CommandProcessor::ExecutePacketType3_SET_CONSTANT(memory::RingBuffer* reader,
                                                       std::uint32_t /*packet*/,
                                                       std::uint32_t count) {
  const std::uint32_t offset_type = ReadDword(reader);
  const std::uint32_t offset = offset_type & 0x7FF;
  const std::uint32_t constant_type = (offset_type >> 16) & 0xFF;
  if (constant_type >= pm4::kConstantTypeCount) {
    // An unknown type has no base register, so its values are skipped and the stream goes on.
    SkipDwords(reader, count - 1);
    return true;
  }
  const std::uint32_t first = offset + ConstantBase(constant_type);
  // A refusal has to leave the reader untouched, because the general write below reads the same
  // values again.
  if (direct_float_constant_writes_ && WriteFloatConstantsFromRing(reader, first, count - 1)) {
    return true;
  }
  WriteRegisterRangeFromRing(reader, first, count - 1);
  return true;
}

bool CommandProcessor::ExecutePacketType3_SET_CONSTANT2(memory::RingBuffer* reader,
                                                        std::uint32_t /*packet*/,
                                                        std::uint32_t count) {
  // Here the low 16 bits are the register index itself; no type base is added.
  const std::uint32_t first = ReadDword(reader) & 0xFFFF;
  WriteRegisterRangeFromRing(reader, first, count - 1);
  return true;
}

bool CommandProcessor::ExecutePacketType3_SET_SHADER_CONSTANTS(memory::RingBuffer* reader,
                                                               std::uint32_t packet,
                                                               std::uint32_t count) {
  return ExecutePacketType3_SET_CONSTANT2(reader, packet, count);
}

// Like SET_CONSTANT, but the values come from guest memory and not from the packet. All three
// dwords are read before anything is rejected, so a dropped load leaves the reader in place for
// the next packet.
bool CommandProcessor::ExecutePacketType3_LOAD_ALU_CONSTANT(memory::RingBuffer* reader,
                                                            std::uint32_t /*packet*/,
                                                            std::uint32_t /*count*/) {
  const std::uint32_t address = ReadDword(reader) & kPhysicalAddressMask;
  const std::uint32_t offset_type = ReadDword(reader);
  // At most 4095 dwords.
  const std::uint32_t size = ReadDword(reader) & 0xFFF;
  const std::uint32_t constant_type = (offset_type >> 16) & 0xFF;
  if (constant_type >= pm4::kConstantTypeCount) return true;
  if (!CheckPhysicalRange("PM4_LOAD_ALU_CONSTANT", address, std::uint64_t{size} * 4)) return true;
  const std::uint32_t first = (offset_type & 0x7FF) + ConstantBase(constant_type);
  Trace([&](TraceWriter& writer) { writer.WriteMemoryRead(address, std::uint64_t{size} * 4); });
  WriteRegistersFromMem(first,
                        reinterpret_cast<const std::uint32_t*>(memory_->TranslatePhysical(address)),
                        size);
  return true;
}

// Loads microcode from guest memory and makes the result the active shader of its kind for later
// draws. The low two bits of the address dword are the shader type, the rest is the address.
bool CommandProcessor::ExecutePacketType3_IM_LOAD(memory::RingBuffer* reader,
                                                  std::uint32_t /*packet*/,
                                                  std::uint32_t /*count*/) {
  const std::uint32_t address_type = ReadDword(reader);
  const std::uint32_t size = ReadDword(reader) & 0xFFFF;
  const std::uint32_t shader_type = address_type & 3;
  // Only vertex and pixel shaders exist; the backends keep one table each.
  if (shader_type > 1) return false;
  const std::uint32_t address = address_type & kDwordAddressMask;
  if (!CheckPhysicalRange("PM4_IM_LOAD", address, std::uint64_t{size} * 4)) return true;
  Trace([&](TraceWriter& writer) { writer.WriteMemoryRead(address, std::uint64_t{size} * 4); });
  // The shader is given the address with its upper bits kept, while the data pointer uses the
  // masked one.
  Shader* shader = LoadShader(
      xenos::ShaderType(shader_type), address_type & ~3u,
      reinterpret_cast<const std::uint32_t*>(memory_->TranslatePhysical(address)), size);
  (shader_type == 0 ? active_vertex_shader_ : active_pixel_shader_) = shader;
  return true;
}

bool CommandProcessor::ExecutePacketType3_IM_LOAD_IMMEDIATE(memory::RingBuffer* reader,
                                                            std::uint32_t /*packet*/,
                                                            std::uint32_t count) {
  const std::uint32_t shader_type = ReadDword(reader);
  const std::uint32_t size = ReadDword(reader) & 0xFFFF;
  // An unknown type ends the buffer: false is returned with the microcode still unread, so the
  // position is not at a packet header.
  if (shader_type > 1) return false;
  // The minimum of two body dwords keeps the subtraction from wrapping. Without this test a size
  // larger than the packet would take later packets as microcode.
  if (size > count - 2) {
    QEL_LOG_ERROR(log::gpu(),
                  "PM4_IM_LOAD_IMMEDIATE: {} dwords of microcode in a packet of {} body dwords; "
                  "dropped",
                  size, count);
    SkipDwords(reader, count - 2);
    return true;
  }
  // Taken after the two leading dwords, so it is the guest address of the first microcode dword.
  const std::uint32_t guest_address = ReaderAddress(*reader);
  const std::uint32_t* microcode =
      reinterpret_cast<const std::uint32_t*>(reader->buffer() + reader->read_offset());
  // Microcode that wraps past the end of the ring is made one block first.
  std::vector<std::uint32_t> unwrapped;
  // With a capacity of 4096, an offset of 4080 and 8 dwords the end would be 4112, so the last
  // four dwords lie at the start of the ring.
  if (std::uint64_t{reader->read_offset()} + std::uint64_t{size} * 4 > reader->capacity()) {
    unwrapped.resize(size);
    // Reads through a copy, so the packet's reader does not move and the one skip at the end
    // serves both cases.
    memory::RingBuffer copy = *reader;
    copy.Read(reinterpret_cast<std::uint8_t*>(unwrapped.data()), std::size_t{size} * 4);
    microcode = unwrapped.data();
  }
  // The unwrapped words live only until this handler returns, so LoadShader must be finished with
  // the pointer by then.
  Shader* shader = LoadShader(xenos::ShaderType(shader_type), guest_address, microcode, size);
  (shader_type == 0 ? active_vertex_shader_ : active_pixel_shader_) = shader;
  // Skips the whole declared body, including dwords that follow the microcode.
  SkipDwords(reader, count - 2);
  return true;
}

// Its dword is consumed and no state is changed.
bool CommandProcessor::ExecutePacketType3_INVALIDATE_STATE(memory::RingBuffer* reader,
                                                           std::uint32_t /*packet*/,
                                                           std::uint32_t /*count*/) {
  SkipDwords(reader, 1);
  return true;
}

bool CommandProcessor::ExecutePacketType3_VIZ_QUERY(memory::RingBuffer* reader,
                                                    std::uint32_t /*packet*/,
                                                    std::uint32_t /*count*/) {
  const std::uint32_t value = ReadDword(reader);
  const std::uint32_t id = value & 0x3F;
  // Bit 8 tells the end of a query from its beginning.
  if (value & 0x100) {
    WriteRegister(VGT_EVENT_INITIATOR, 8);
    QEL_LOG_INFO(log::gpu(), "End viz query ID {:02X}", id);
    const std::uint32_t status = id < 32 ? PA_SC_VIZ_QUERY_STATUS_0 : PA_SC_VIZ_QUERY_STATUS_1;
    // Ending a query marks it as visible without counting anything. ID 37 sets bit 5 of the second
    // status register; the OR keeps the bits of the other queries.
    register_file_->set_u32(status, register_file_->u32(status) | (1u << (id & 31)));
  } else {
    WriteRegister(VGT_EVENT_INITIATOR, 7);
    QEL_LOG_INFO(log::gpu(), "Begin viz query ID {:02X}", id);
  }
  return true;
}

}  // namespace qel::graphics
