// The kernel's XMA library: allocate and free hardware contexts, build a
// context record from an initialisation record, edit single fields, and
// start, stop and reset contexts through the XMA decoder's registers. The
// exports edit records without the context's lock; the decoder merges its
// own changes with theirs.
//
// Registered at static initialisation in the order of this file.

#include <chrono>
#include <cstdint>
#include <cstring>

#include "kernel/xboxkrnl/xboxkrnl_audio_exports.h"
#include "qel/audio/audio_system.h"
#include "qel/audio/xma_context_data.h"
#include "qel/audio/xma_decoder.h"
#include "qel/audio/xma_register_file.h"
#include "qel/core/byte_order.h"
#include "qel/core/cvar.h"
#include "qel/core/endian_store.h"
#include "qel/core/logging.h"
#include "qel/core/status.h"
#include "qel/core/thread.h"
#include "qel/kernel/export_marshal.h"
#include "qel/memory/mapped_ptr.h"
#include "qel/memory/xmemory.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xobject.h"

// Here it only gates the debug line of XMACreateContext.
QEL_DECLARE_BOOL(log_noisy);

namespace qel::kernel::xboxkrnl {

// The initialisation record XMAInitializeContext reads (big-endian).
struct XMA_CONTEXT_INIT {
  endian_store<std::uint32_t> input_buffer_0_ptr;
  endian_store<std::uint32_t> input_buffer_0_packet_count;
  endian_store<std::uint32_t> input_buffer_1_ptr;
  endian_store<std::uint32_t> input_buffer_1_packet_count;
  endian_store<std::uint32_t> input_buffer_read_offset;
  endian_store<std::uint32_t> output_buffer_ptr;
  endian_store<std::uint32_t> output_buffer_block_count;
  endian_store<std::uint32_t> work_buffer;  // not read
  endian_store<std::uint32_t> subframe_decode_count;
  endian_store<std::uint32_t> channel_count;
  endian_store<std::uint32_t> sample_rate;
  endian_store<std::uint32_t> loop_start;
  endian_store<std::uint32_t> loop_end;
  // The last four members are single bytes, so they need no byte swapping.
  std::uint8_t loop_count;
  std::uint8_t loop_subframe_end;
  std::uint8_t loop_subframe_skip;
  std::uint8_t padding;
};
// Thirteen 4-byte words put loop_count at 52 (0x34), and the four bytes after them bring the size
// to 56. The guest fills in this record, so the layout must not shift.
static_assert(sizeof(XMA_CONTEXT_INIT) == 56);
static_assert(offsetof(XMA_CONTEXT_INIT, loop_count) == 0x34);

namespace {

// The value GetPhysicalAddress results are compared with to detect an address that has no physical
// counterpart.
constexpr std::uint32_t kNoPhysicalAddress = 0xFFFFFFFF;
// Register indices count 32-bit words; multiplying by 4 turns them into the byte offsets
// WriteRegister is given.
constexpr std::uint32_t kKickBase = audio::XmaRegister::Context0Kick * 4;
constexpr std::uint32_t kLockBase = audio::XmaRegister::Context0Lock * 4;
constexpr std::uint32_t kClearBase = audio::XmaRegister::Context0Clear * 4;

// Null when there is no audio system, so callers must check it before use.
audio::XmaDecoder* RuntimeXmaDecoder() {
  audio::AudioSystem* audio_system = RuntimeAudioSystem();
  return audio_system ? audio_system->xma_decoder() : nullptr;
}

// Requires a kernel state to exist; unlike RuntimeAudioSystem, it does not check for null.
memory::Memory* GuestMemory() { return system::kernel_state()->memory(); }

std::uint32_t PhysicalAddress(std::uint32_t address) {
  return GuestMemory()->GetPhysicalAddress(address);
}

// Writes the context's bit to its register of the group at byte offset
// `base` of the window. A record outside the array reaches no register.
void StoreXmaContextIndexedRegister(std::uint32_t base, std::uint32_t context_ptr) {
  audio::XmaDecoder* decoder = RuntimeXmaDecoder();
  if (decoder == nullptr) return;
  const std::uint32_t physical = PhysicalAddress(context_ptr);
  const std::uint32_t array = decoder->register_value(audio::XmaRegister::ContextArrayAddress);
  // Unsigned on purpose: a record below the array wraps to a huge difference and fails the same
  // range check as one beyond its end.
  const std::uint32_t difference = physical - array;
  if (physical == kNoPhysicalAddress ||
      difference >= audio::kXmaContextCount * audio::kXmaContextBytes) {
    QEL_LOG_ERROR(log::krnl(), "XMA: context {:08X} is not one of the decoder's", context_ptr);
    return;
  }
  // Records are 64 bytes and each register covers 32 of them, or 2048 bytes. A difference of 0x8C0
  // is context 35: 0x8C0 >> 11 selects register 1 (base + 4), and 35 & 31 selects bit 3. The value
  // is byte-swapped before the write, so 0x00000008 goes out as 0x08000000.
  decoder->WriteRegister(base + 4 * (difference >> 11),
                         ByteSwap(1u << ((difference >> 6) & 31)));
}

// Reads, changes and writes back one record; nothing for a null context.
template <typename Edit>
void EditRecord(MappedPtr<void> context, Edit edit) {
  if (!context) return;
  audio::XMA_CONTEXT_DATA data = audio::XMA_CONTEXT_DATA::Load(context.get());
  edit(data);
  data.Store(context.get());
}

// A null context yields a record made of zero words, so the getters below return 0 for it.
audio::XMA_CONTEXT_DATA ReadRecord(MappedPtr<void> context) {
  return context ? audio::XMA_CONTEXT_DATA::Load(context.get())
                 : audio::XMA_CONTEXT_DATA::FromWords({});
}

// Shared by both input buffer setters. It stores the physical address and the packet count but
// leaves the valid flag alone; the guest raises that with a separate call.
std::uint32_t SetInputBuffer(MappedPtr<void> context, std::uint32_t buffer, std::uint32_t address,
                             std::uint32_t packet_count) {
  const std::uint32_t physical = PhysicalAddress(address);
  // Checked before the edit, so a bad address leaves the record unchanged. Address 0 gets no
  // special treatment here, unlike in XMAInitializeContext.
  if (physical == kNoPhysicalAddress) {
    QEL_LOG_ERROR(log::krnl(), "XMASetInputBuffer{}: Invalid buffer virtual address {:08X}",
                  buffer, address);
    return X_STATUS_XMA_FAILED;
  }
  EditRecord(context, [&](audio::XMA_CONTEXT_DATA& data) {
    if (buffer == 0) {
      // The packet count keeps its low 12 bits: 4095 is the largest value, and 4096 would be
      // stored as 0.
      data.input_buffer_0_address = physical;
      data.input_buffer_0_packet_count = packet_count & 0xFFF;
    } else {
      data.input_buffer_1_address = physical;
      data.input_buffer_1_packet_count = packet_count & 0xFFF;
    }
  });
  return 0;
}

}  // namespace

// Allocates a context and hands its guest address to the caller. The output word becomes 0 on
// either failure, whether the decoder is absent or has no context to give.
std::uint32_t XMACreateContext_entry(MappedPtr<endian_store<std::uint32_t>> context_out) {
  if (QEL_FLAG(log_noisy).load()) QEL_LOG_DEBUG(log::krnl(), "XMACreateContext called!");
  audio::XmaDecoder* decoder = RuntimeXmaDecoder();
  if (decoder == nullptr) {
    if (context_out) *context_out = 0u;
    QEL_LOG_WARN(log::krnl(), "XMACreateContext: audio/XMA subsystem unavailable");
    return X_STATUS_NOT_IMPLEMENTED;
  }
  const std::uint32_t context = decoder->AllocateContext();
  if (context_out) *context_out = context;
  return context != 0 ? 0 : qel::X_STATUS_NO_MEMORY;
}

// Reports success even without a decoder, when there is nothing to release.
std::uint32_t XMAReleaseContext_entry(MappedPtr<void> context) {
  if (audio::XmaDecoder* decoder = RuntimeXmaDecoder()) {
    decoder->ReleaseContext(context.guest_address());
  }
  return 0;
}

// Rebuilds a context record from scratch out of the guest's initialisation record, then writes the
// context's bit to its clear register. The valid flags are not set here, so the guest still has to
// mark its buffers valid.
std::uint32_t XMAInitializeContext_entry(MappedPtr<void> context,
                                         MappedPtr<XMA_CONTEXT_INIT> init) {
  if (!context || !init) return X_STATUS_INVALID_PARAMETER;
  // An input buffer may be absent, so address 0 is passed through as 0. The output buffer address
  // is always translated.
  const struct {
    std::uint32_t address;
    const char* line;
    bool zero_allowed;
  } buffers[] = {
      {init->input_buffer_0_ptr, "XMAInitializeContext: Invalid input buffer 0 virtual address {:08X}", true},
      {init->input_buffer_1_ptr, "XMAInitializeContext: Invalid input buffer 1 virtual address {:08X}", true},
      {init->output_buffer_ptr, "XMAInitializeContext: Invalid output buffer virtual address {:08X}", false},
  };
  std::uint32_t physical[3];
  // All three addresses are resolved before the record is touched, so a failure leaves the old
  // context intact.
  for (int i = 0; i < 3; ++i) {
    physical[i] = buffers[i].address == 0 && buffers[i].zero_allowed
                      ? 0
                      : PhysicalAddress(buffers[i].address);
    if (physical[i] == kNoPhysicalAddress) {
      QEL_LOG_ERROR(log::krnl(), fmt::runtime(buffers[i].line), buffers[i].address);
      return X_STATUS_XMA_FAILED;
    }
  }

  std::memset(context.get(), 0, audio::kXmaContextBytes);
  audio::XMA_CONTEXT_DATA data = audio::XMA_CONTEXT_DATA::FromWords({});
  data.input_buffer_0_address = physical[0];
  // The masks here and below cut each value to the width kept for it, so that an oversized guest
  // value loses its high bits: a block count of 33 & 0x1F becomes 1.
  data.input_buffer_0_packet_count = init->input_buffer_0_packet_count & 0xFFF;
  data.input_buffer_1_address = physical[1];
  data.input_buffer_1_packet_count = init->input_buffer_1_packet_count & 0xFFF;
  data.input_buffer_read_offset = init->input_buffer_read_offset & 0x3FFFFFF;
  data.output_buffer_address = physical[2];
  data.output_buffer_block_count = init->output_buffer_block_count & 0x1F;
  data.output_subframes_per_step = init->subframe_decode_count & 0xF;
  data.stereo = init->channel_count != 0u ? 1 : 0;
  // Taken as a two-bit index, not as a frequency in hertz.
  data.sample_rate_index = init->sample_rate & 3;
  data.loop_start = init->loop_start & 0x3FFFFFF;
  data.loop_end = init->loop_end & 0x3FFFFFF;
  data.loop_count = init->loop_count;
  data.loop_frame_last_subframe = init->loop_subframe_end & 7;
  data.loop_frame_first_subframe = init->loop_subframe_skip & 7;
  data.Store(context.get());

  // Comes after the record is stored, so the register write finds the new contents in place.
  StoreXmaContextIndexedRegister(kClearBase, context.guest_address());
  return 0;
}

// The loop data is read with the layout of a context record, and only its five loop fields are
// copied. A null pointer on either side changes nothing and still returns 0.
std::uint32_t XMASetLoopData_entry(MappedPtr<void> context, MappedPtr<void> loop_data) {
  if (!loop_data) return 0;
  const audio::XMA_CONTEXT_DATA loop = audio::XMA_CONTEXT_DATA::Load(loop_data.get());
  EditRecord(context, [&](audio::XMA_CONTEXT_DATA& data) {
    data.loop_start = loop.loop_start;
    data.loop_end = loop.loop_end;
    data.loop_count = loop.loop_count;
    data.loop_frame_last_subframe = loop.loop_frame_last_subframe;
    data.loop_frame_first_subframe = loop.loop_frame_first_subframe;
  });
  return 0;
}

std::uint32_t XMAGetInputBufferReadOffset_entry(MappedPtr<void> context) {
  return ReadRecord(context).input_buffer_read_offset;
}

// Keeps the low 26 bits of the offset, the same width XMAInitializeContext uses.
std::uint32_t XMASetInputBufferReadOffset_entry(MappedPtr<void> context, std::uint32_t offset) {
  EditRecord(context, [&](auto& data) { data.input_buffer_read_offset = offset & 0x3FFFFFF; });
  return 0;
}

std::uint32_t XMASetInputBuffer0_entry(MappedPtr<void> context, std::uint32_t buffer,
                                       std::uint32_t packet_count) {
  return SetInputBuffer(context, 0, buffer, packet_count);
}

std::uint32_t XMAIsInputBuffer0Valid_entry(MappedPtr<void> context) {
  return ReadRecord(context).input_buffer_0_valid;
}

// Changes the flag alone. The address and packet count should already be set through
// XMASetInputBuffer0, as the flag marks them ready for use.
std::uint32_t XMASetInputBuffer0Valid_entry(MappedPtr<void> context) {
  EditRecord(context, [](auto& data) { data.input_buffer_0_valid = 1; });
  return 0;
}

std::uint32_t XMASetInputBuffer1_entry(MappedPtr<void> context, std::uint32_t buffer,
                                       std::uint32_t packet_count) {
  return SetInputBuffer(context, 1, buffer, packet_count);
}

std::uint32_t XMAIsInputBuffer1Valid_entry(MappedPtr<void> context) {
  return ReadRecord(context).input_buffer_1_valid;
}

std::uint32_t XMASetInputBuffer1Valid_entry(MappedPtr<void> context) {
  EditRecord(context, [](auto& data) { data.input_buffer_1_valid = 1; });
  return 0;
}

std::uint32_t XMAIsOutputBufferValid_entry(MappedPtr<void> context) {
  return ReadRecord(context).output_buffer_valid;
}

std::uint32_t XMASetOutputBufferValid_entry(MappedPtr<void> context) {
  EditRecord(context, [](auto& data) { data.output_buffer_valid = 1; });
  return 0;
}

std::uint32_t XMAGetOutputBufferReadOffset_entry(MappedPtr<void> context) {
  return ReadRecord(context).output_buffer_read_offset;
}

// Keeps five bits, the same width as the output block count, so offsets run from 0 to 31.
std::uint32_t XMASetOutputBufferReadOffset_entry(MappedPtr<void> context, std::uint32_t offset) {
  EditRecord(context, [&](auto& data) { data.output_buffer_read_offset = offset & 0x1F; });
  return 0;
}

std::uint32_t XMAGetOutputBufferWriteOffset_entry(MappedPtr<void> context) {
  return ReadRecord(context).output_buffer_write_offset;
}

std::uint32_t XMAGetPacketMetadata_entry(MappedPtr<void> context) {
  return ReadRecord(context).packet_metadata;
}

// Starts the context by writing its bit to the kick register. Success is returned even when the
// record is not one of the decoder's; that case is only logged.
std::uint32_t XMAEnableContext_entry(MappedPtr<void> context) {
  StoreXmaContextIndexedRegister(kKickBase, context.guest_address());
  return 0;
}

// Writes the lock bit first and then asks the decoder to block on the context. The second argument
// of BlockOnContext is true when the guest passed wait as 0, and a false result becomes
// X_STATUS_XMA_FAILED.
std::uint32_t XMADisableContext_entry(MappedPtr<void> context, std::uint32_t wait) {
  StoreXmaContextIndexedRegister(kLockBase, context.guest_address());
  audio::XmaDecoder* decoder = RuntimeXmaDecoder();
  if (decoder == nullptr) return X_STATUS_XMA_FAILED;
  return decoder->BlockOnContext(context.guest_address(), wait == 0) ? 0 : X_STATUS_XMA_FAILED;
}

// Polls the record once a millisecond until no input buffer is valid or the work buffer address is
// 0. It has no timeout, so it relies on another thread changing the record. A null context reads
// as zeros and returns at once.
std::uint32_t XMABlockWhileInUse_entry(MappedPtr<void> context) {
  for (;;) {
    // Reloaded on every round, because the loop can end only by seeing a change in guest memory.
    const audio::XMA_CONTEXT_DATA data = ReadRecord(context);
    if (!data.IsAnyInputBufferValid() || data.work_buffer_address == 0) return 0;
    thread::Sleep(std::chrono::milliseconds(1));
  }
}

QEL_EXPORT(XMACreateContext, XMACreateContext_entry);
QEL_EXPORT(XMAReleaseContext, XMAReleaseContext_entry);
QEL_EXPORT(XMAInitializeContext, XMAInitializeContext_entry);
QEL_EXPORT(XMASetLoopData, XMASetLoopData_entry);
QEL_EXPORT(XMAGetInputBufferReadOffset, XMAGetInputBufferReadOffset_entry);
QEL_EXPORT(XMASetInputBufferReadOffset, XMASetInputBufferReadOffset_entry);
QEL_EXPORT(XMASetInputBuffer0, XMASetInputBuffer0_entry);
QEL_EXPORT(XMAIsInputBuffer0Valid, XMAIsInputBuffer0Valid_entry);
QEL_EXPORT(XMASetInputBuffer0Valid, XMASetInputBuffer0Valid_entry);
QEL_EXPORT(XMASetInputBuffer1, XMASetInputBuffer1_entry);
QEL_EXPORT(XMAIsInputBuffer1Valid, XMAIsInputBuffer1Valid_entry);
QEL_EXPORT(XMASetInputBuffer1Valid, XMASetInputBuffer1Valid_entry);
QEL_EXPORT(XMAIsOutputBufferValid, XMAIsOutputBufferValid_entry);
QEL_EXPORT(XMASetOutputBufferValid, XMASetOutputBufferValid_entry);
QEL_EXPORT(XMAGetOutputBufferReadOffset, XMAGetOutputBufferReadOffset_entry);
QEL_EXPORT(XMASetOutputBufferReadOffset, XMASetOutputBufferReadOffset_entry);
QEL_EXPORT(XMAGetOutputBufferWriteOffset, XMAGetOutputBufferWriteOffset_entry);
QEL_EXPORT(XMAGetPacketMetadata, XMAGetPacketMetadata_entry);
QEL_EXPORT(XMAEnableContext, XMAEnableContext_entry);
QEL_EXPORT(XMADisableContext, XMADisableContext_entry);
QEL_EXPORT(XMABlockWhileInUse, XMABlockWhileInUse_entry);

}  // namespace qel::kernel::xboxkrnl
