/*
 * Decodes one guest audio context: packets are read from two alternating guest input buffers and
 * leave as big-endian 16-bit PCM in a guest ring buffer. Work takes the lock and runs one pass of
 * the path the cvar selects. In the frame assembly path, Decode gathers one frame's bits, decodes
 * them into pcm_buffer_ and sets pending_subframes_; Consume then copies those blocks to the ring
 * over one or more steps. The pass works on a host copy of the guest record and merges it back at
 * the end, since the guest may write the record meanwhile.
 */
#include "audio/xma_context.h"

extern "C" {
#include <libavutil/error.h>
}

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "qel/core/bit_stream.h"
#include "qel/core/byte_order.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/core/ring_buffer.h"
#include "qel/core/wait_handle.h"
#include "qel/memory/address_layout.h"
#include "qel/memory/xmemory.h"

QEL_DEFINE_BOOL(xma_use_old_decoder, true, "Audio",
                "Use the older XMA decoder path. It avoids the crackle that the frame assembly "
                "decoder causes in the game's one-shot sound effects.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

QEL_DECLARE_BOOL(log_noisy);

namespace qel::audio {

namespace {

// A read offset is a bit position within a whole input buffer. With 16384-bit packets the low 14
// bits locate a bit in its packet and the rest number the packet: offset 33000 is packet 2, bit
// 232.
constexpr std::uint32_t kPacketOffsetMask = kXmaPacketBits - 1;
constexpr std::uint32_t kPacketIndexShift = 14;
// A first frame that begins this late cannot hold a frame length.
constexpr std::uint32_t kLastFrameStartBit = 16353;
// Largest first_frame_offset that GetNextPacketReadOffset accepts as a frame beginning in the
// packet.
constexpr std::uint32_t kLastScanFrameOffset = 16320;
// All 15 length bits set. GetPacketInfo ends its walk on this value and Decode waits for input, so
// it is not taken as a size.
constexpr std::uint32_t kNoFrameLength = 0x7FFF;
// A packet's first 32 bits are its header, so no frame starts lower. The same value is also the
// "nothing found" result of GetNextPacketReadOffset.
constexpr std::uint32_t kMinimumReadOffset = 32;
// Frames of at least their own length field that fit in one packet.
constexpr std::uint32_t kMaximumFramesPerPacket = kXmaPacketBits / kXmaFrameLengthBits;

std::uint32_t PacketStart(std::uint32_t packet_index) { return packet_index << kPacketIndexShift; }

// Merges one guest word: `update` turns the guest's current host-order value
// into the new one; writes only a change, retrying when the guest raced.
template <typename Update>
void MergeWord(std::uint8_t* guest, std::size_t word, Update update) {
  // atomic_ref needs the word to be suitably aligned. The exchange compares raw guest-order
  // values, so only what goes into and comes out of `update` is swapped.
  std::atomic_ref<std::uint32_t> target(*reinterpret_cast<std::uint32_t*>(guest + 4 * word));
  std::uint32_t expected = target.load();
  for (;;) {
    const std::uint32_t current = ByteSwap(expected);
    const std::uint32_t merged = update(current);
    // A failed exchange reloads `expected` with the word as it is now, so `update` runs again on
    // fresh bits. It may run several times and must therefore have no side effects.
    if (merged == current || target.compare_exchange_weak(expected, ByteSwap(merged))) return;
  }
}

}  // namespace

XmaContext::XmaContext(DecoderFactory factory)
    : completion_event_(thread::Event::CreateAutoResetEvent(false)), factory_(std::move(factory)) {}

XmaContext::~XmaContext() = default;

// Returns 0 on success and 1 if there is no factory or it yields no decoder. PrepareDecoder
// dereferences decoder_ without a test, so only a context that got 0 here may go on to decode.
int XmaContext::Setup(std::uint32_t id, memory::Memory* memory, std::uint32_t guest_ptr) {
  id_ = id;
  memory_ = memory;
  guest_ptr_ = guest_ptr;
  decoder_ = factory_ ? factory_() : nullptr;
  if (!decoder_) {
    QEL_LOG_ERROR(log::apu(), "XmaContext {}: Codec not found", id_);
    return 1;
  }
  return 0;
}

std::uint8_t* XmaContext::guest_record() const { return memory_->TranslateVirtual(guest_ptr_); }

// Maps a guest range to host memory, or returns null if it runs past the end of physical memory.
// The mask drops the address bits above the physical size; the sum is made in 64 bits so that a
// large size cannot wrap around and pass the test.
std::uint8_t* XmaContext::PhysicalRange(std::uint32_t address, std::uint32_t size) const {
  const std::uint32_t physical = address & (memory::kPhysicalMemorySize - 1);
  if (static_cast<std::uint64_t>(physical) + size > memory::kPhysicalMemorySize) return nullptr;
  return memory_->TranslatePhysical(physical);
}

void XmaContext::Enable() {
  std::lock_guard lock(lock_);
  enabled_.store(true);
}

// Taking the lock makes this wait for a pass that already holds it.
void XmaContext::Disable() {
  std::lock_guard lock(lock_);
  enabled_.store(false);
}

// Tells whether the context is idle. With `poll` a busy context gives false at once; otherwise the
// call waits for the current holder. The lock is free again on return, so another pass may start
// right after.
bool XmaContext::Block(bool poll) {
  if (lock_.try_lock()) {
    lock_.unlock();
    return true;
  }
  if (poll) return false;
  std::lock_guard lock(lock_);
  return true;
}

// Wipes the whole guest record, under the lock so that a running pass cannot merge its results
// into the cleared words afterwards.
void XmaContext::Release() {
  std::lock_guard lock(lock_);
  allocated_.store(false);
  std::memset(guest_record(), 0, kXmaContextBytes);
}

// Expects lock_ to be held, and changes only the host copy of the record: the caller has to store
// it. Fields not named here, such as the buffer addresses, keep their values.
void XmaContext::ClearLocked(XMA_CONTEXT_DATA& data) {
  // The two decoder paths start from different offsets: the old one at 0, the frame assembly one
  // just past the packet header.
  data.input_buffer_read_offset = QEL_FLAG(xma_use_old_decoder).load() ? 0 : kMinimumReadOffset;
  data.output_buffer_read_offset = 0;
  data.input_buffer_0_valid = 0;
  data.input_buffer_1_valid = 0;
  data.output_buffer_write_offset = 0;
  data.output_buffer_valid = 0;
  // Blocks left from a decoded frame are forgotten, or the next pass would output them ahead of
  // the new stream.
  pending_subframes_ = 0;
  loop_frame_subframe_limit_ = 0;
  loop_start_pending_ = false;
  ClearOldDecoderState();
  std::memset(frame_packet_, 0, sizeof(frame_packet_));
}

void XmaContext::Clear() {
  std::lock_guard lock(lock_);
  if (QEL_FLAG(log_noisy).load()) QEL_LOG_DEBUG(log::apu(), "XmaContext: reset context {}", id_);
  XMA_CONTEXT_DATA data = XMA_CONTEXT_DATA::Load(guest_record());
  // Flushing drops what the decoder carries over from earlier frames; a decoder that was not
  // opened yet has nothing to drop.
  if (decoder_ && decoder_->is_open()) decoder_->Flush();
  ClearLocked(data);
  data.Store(guest_record());
}

bool XmaContext::Work() {
  if (!allocated_.load() || !enabled_.load()) return false;
  std::lock_guard lock(lock_);
  // Read on every pass, so a hot reload of the cvar takes effect at the next one.
  if (QEL_FLAG(xma_use_old_decoder).load()) return WorkOldFrameDecoder();
  return WorkFrameAssembly();
}

// Returns false and leaves the guest record alone if the output is not marked valid, the ring lies
// outside memory, or there are no input packets and no pending blocks. If the ring merely lacks
// room for a step, the result is also false but the record is still merged.
bool XmaContext::WorkFrameAssembly() {
  std::uint8_t* guest = guest_record();
  XMA_CONTEXT_DATA data = XMA_CONTEXT_DATA::Load(guest);
  // StoreContextMerged compares against this copy to tell what the pass changed from what was
  // already so.
  const XMA_CONTEXT_DATA snapshot = data;
  if (!data.output_buffer_valid) return false;

  memory::RingBuffer ring(nullptr, 0);
  if (!PrepareOutputRingBuffer(data, &ring)) return false;

  bool result = false;
  if (data.input_buffer_0_packet_count != 0 || data.input_buffer_1_packet_count != 0) {
    // The room one step may use: blocks copied plus blocks counted off at a frame's end. With 2
    // subframes per step and 1 skip block, 3 must be free. Consume copies at most 2 of them, so a
    // step in this loop cannot write over unread data.
    const std::int32_t minimum = static_cast<std::int32_t>(
        std::max<std::uint32_t>(data.output_subframes_per_step, 1) + data.frame_end_skip_blocks);
    if (minimum <= free_output_blocks_) {
      written_blocks_ = 0;
      // A pass writes at most the free blocks and steps over (drops) at most
      // the frames two packets can hold: input whose frames do not decode
      // must not keep the decoder thread from the other contexts. The next
      // pass goes on from where this one stopped.
      const std::uint32_t step_limit =
          static_cast<std::uint32_t>(free_output_blocks_) + 2 * kMaximumFramesPerPacket;
      // With 15-bit lengths a 16384-bit packet holds at most 1092 frames, so 8 free blocks give a
      // limit of 8 + 2184 = 2192 steps.
      for (std::uint32_t step = 1;; ++step) {
        const XMA_CONTEXT_DATA::Words before = data.words();
        const std::int32_t free_before = free_output_blocks_;
        const std::uint8_t pending_before = pending_subframes_;
        // Decode returns at once while blocks are pending, so one decoded frame is followed by as
        // many Consume steps as it takes to empty it.
        Decode(data);
        Consume(ring, data);
        if (!data.IsAnyInputBufferValid() || data.decoder_status == kXmaStatusWaitingForInput ||
            free_output_blocks_ < minimum) {
          break;
        }
        // A step that changed nothing (a read offset past its buffer, for
        // one) would repeat for ever.
        if (data.words() == before && free_output_blocks_ == free_before &&
            pending_subframes_ == pending_before) {
          break;
        }
        if (step == step_limit) break;
      }
      data.output_buffer_write_offset = ring.write_offset() / kXmaBlockBytes;
      result = true;
      // The ring is full: the guest has to consume before more is written.
      // Equal offsets after a pass that wrote nothing are an empty ring.
      if (written_blocks_ != 0 && ring.read_offset() == ring.write_offset()) {
        data.output_buffer_valid = 0;
      }
    }
  } else {
    // Without input packets only the rest of an earlier frame can still go out, one step of it per
    // pass.
    if (pending_subframes_ == 0) return false;
    Consume(ring, data);
    data.output_buffer_write_offset = ring.write_offset() / kXmaBlockBytes;
    result = true;
  }
  StoreContextMerged(data, snapshot, guest);
  return result;
}

// Lays the ring over guest memory and works out free_output_blocks_. Equal offsets are taken as an
// empty ring; a full one is marked by the cleared output_buffer_valid instead. With 8 blocks, read
// at 2 and write at 6, there are 2 - 6 + 8 = 4 free.
bool XmaContext::PrepareOutputRingBuffer(XMA_CONTEXT_DATA& data, memory::RingBuffer* ring) {
  const std::uint32_t size = data.output_buffer_block_count * kXmaBlockBytes;
  std::uint8_t* buffer = PhysicalRange(data.output_buffer_address, size);
  if (buffer == nullptr) {
    QEL_LOG_ERROR(log::apu(), "XmaContext {}: output buffer {:08X} of {} bytes is outside memory",
                  id_, data.output_buffer_address, size);
    return false;
  }
  *ring = memory::RingBuffer(buffer, size);
  // A ring of no blocks has no room (and nothing to divide by).
  if (size == 0) {
    free_output_blocks_ = 0;
    return true;
  }
  // The modulo brings guest offsets at or past the ring's end back inside it.
  ring->set_read_offset((data.output_buffer_read_offset * kXmaBlockBytes) % size);
  ring->set_write_offset((data.output_buffer_write_offset * kXmaBlockBytes) % size);
  const std::uint32_t read = ring->read_offset();
  const std::uint32_t write = ring->write_offset();
  const std::uint32_t free_bytes = read == write ? size : read > write ? read - write
                                                                       : read - write + size;
  free_output_blocks_ = static_cast<std::int32_t>(free_bytes / kXmaBlockBytes);
  return true;
}

// Writes back only the bits a pass owns and keeps the guest's current value for the rest. If the
// guest marks input buffer 1 valid during a pass that began with it invalid, clear_input_1 is
// false and the new bit survives; copying our whole word would erase it.
void XmaContext::StoreContextMerged(const XMA_CONTEXT_DATA& data,
                                    const XMA_CONTEXT_DATA& snapshot, std::uint8_t* guest) {
  const XMA_CONTEXT_DATA::Words ours = data.words();
  constexpr std::uint32_t kLoopCount = 0xFFu << 12;
  constexpr std::uint32_t kWriteOffset = 0x1Fu << 27;
  constexpr std::uint32_t kInput0Valid = 1u << 20;
  constexpr std::uint32_t kInput1Valid = 1u << 21;
  constexpr std::uint32_t kHighBit = 1u << 31;
  // The decoder can clear a valid bit, never set one.
  const bool clear_input_0 = snapshot.input_buffer_0_valid && !data.input_buffer_0_valid;
  const bool clear_input_1 = snapshot.input_buffer_1_valid && !data.input_buffer_1_valid;
  MergeWord(guest, 0, [&](std::uint32_t current) {
    std::uint32_t merged = (current & ~(kLoopCount | kWriteOffset)) |
                           (ours[0] & (kLoopCount | kWriteOffset));
    if (clear_input_0) merged &= ~kInput0Valid;
    if (clear_input_1) merged &= ~kInput1Valid;
    return merged;
  });
  // As with the input bits, this is cleared only if the pass itself cleared it.
  if (snapshot.output_buffer_valid && !data.output_buffer_valid) {
    MergeWord(guest, 1, [](std::uint32_t current) { return current & ~kHighBit; });
  }
  // Word 2 takes all but its top bit from the pass and word 4 takes only its top bit; the other
  // bits stay as the guest has them now.
  MergeWord(guest, 2,
            [&](std::uint32_t current) { return (current & kHighBit) | (ours[2] & ~kHighBit); });
  MergeWord(guest, 4,
            [&](std::uint32_t current) { return (current & ~kHighBit) | (ours[4] & kHighBit); });
}

// Gives up the current buffer and moves to the other one, whether or not that is valid. It resets
// the read offset, so a caller with a better offset must set it after this call.
void XmaContext::SwapInputBuffer(XMA_CONTEXT_DATA& data) {
  data.SetInputBufferValid(data.current_input_buffer, false);
  data.current_input_buffer ^= 1;
  data.input_buffer_read_offset = kMinimumReadOffset;
}

// Jumps back to the loop's start when the read offset is exactly at its end, and returns true only
// then. Both ends are raised to 32, so a loop_end of 0 matches offset 32. loop_start_pending_
// stays set until a frame decodes, which lets Decode notice a loop that yields nothing.
bool XmaContext::UpdateLoopStatus(XMA_CONTEXT_DATA& data) {
  if (data.loop_count == 0) return false;
  if (data.input_buffer_read_offset != std::max<std::uint32_t>(data.loop_end, kMinimumReadOffset)) {
    return false;
  }
  data.input_buffer_read_offset = std::max<std::uint32_t>(data.loop_start, kMinimumReadOffset);
  loop_start_pending_ = true;
  if (data.loop_count != kXmaLoopForever) --data.loop_count;
  return true;
}

std::uint32_t XmaContext::GetCurrentInputBufferSize(const XMA_CONTEXT_DATA& data) {
  return data.InputBufferPacketCount(data.current_input_buffer) * kXmaPacketBytes;
}

// Returns null, after logging, when the buffer's packets do not all lie inside physical memory;
// callers have to test for it.
std::uint8_t* XmaContext::InputBuffer(const XMA_CONTEXT_DATA& data, std::uint32_t buffer) {
  const std::uint32_t address = data.InputBufferAddress(buffer);
  const std::uint32_t size = data.InputBufferPacketCount(buffer) * kXmaPacketBytes;
  std::uint8_t* host = PhysicalRange(address, size);
  if (host == nullptr) {
    QEL_LOG_ERROR(log::apu(), "XmaContext {}: input buffer {} at {:08X} of {} bytes is outside "
                  "memory", id_, buffer, address, size);
  }
  return host;
}

std::uint8_t* XmaContext::GetCurrentInputBuffer(const XMA_CONTEXT_DATA& data) {
  return InputBuffer(data, data.current_input_buffer);
}

// Walks the chain of frames in one packet to count them and to find the one at `frame_offset`. A
// current_frame_size left at 0 tells Decode that the length could not be read from this packet
// alone. The first frame must begin inside the packet, which Decode checks beforehand.
XmaContext::kPacketInfo XmaContext::GetPacketInfo(const std::uint8_t* packet,
                                                  std::uint32_t frame_offset) {
  kPacketInfo info;
  const XmaPacketHeader header = XmaPacketHeader::Read(packet);
  const std::uint32_t first = header.first_frame_bit();
  // The offset lies in the tail of a frame begun in an earlier packet, so the size is what remains
  // of that tail. Decode moves its offset up to the first frame before calling and does not come
  // this way.
  if (frame_offset < first) info.current_frame_size = first - frame_offset;

  stream::BitStream bits(const_cast<std::uint8_t*>(packet), kXmaPacketBits);
  bits.SetOffset(first);
  std::uint32_t counted = 0;
  for (;;) {
    const std::size_t left = bits.BitsRemaining();
    if (left < kXmaFrameLengthBits) {
      // A frame starts here; its length continues in the next packet.
      if (left > 0) {
        // Only the index is recorded; with fewer than 15 bits left the size cannot be known here.
        if (bits.offset_bits() == frame_offset) info.current_frame = static_cast<std::uint8_t>(counted);
        ++counted;
      }
      break;
    }
    const auto length = static_cast<std::uint32_t>(bits.Peek(kXmaFrameLengthBits));
    if (length == 0 || length == kNoFrameLength) break;
    if (bits.offset_bits() == frame_offset) {
      info.current_frame = static_cast<std::uint8_t>(counted);
      info.current_frame_size = length;
    }
    ++counted;
    // The frame runs on into another packet, so nothing can follow it in this one.
    if (length > left) break;
    // A frame's last bit says whether another follows. For a 600-bit frame this skips 599 bits and
    // reads the 600th, which leaves the stream at the next frame's length.
    bits.Advance(length - 1);
    if (bits.Read(1) == 0) break;
  }
  // The header may count more frames than the walk reached. The larger count wins, and an offset
  // whose size was not found is given the first index past those walked.
  if (header.metadata == 1 && header.frame_count > counted) {
    if (info.current_frame_size == 0) info.current_frame = static_cast<std::uint8_t>(counted);
    counted = header.frame_count;
  }
  info.frame_count = static_cast<std::uint8_t>(counted);
  return info;
}

// Finds a packet by an index that may run past the current buffer; `packet_count` must be that
// buffer's count. With 4 packets, index 5 means packet 1 of the other buffer. If that buffer is
// not valid, has a null address or is too short, the handle comes back without being marked valid.
XmaContext::kPacketHandle XmaContext::GetPacketHandle(const XMA_CONTEXT_DATA& data,
                                                      std::uint32_t packet_index,
                                                      std::uint32_t packet_count) {
  kPacketHandle handle;
  std::uint32_t buffer = data.current_input_buffer;
  if (packet_index >= packet_count) {
    buffer ^= 1;
    packet_index -= packet_count;
  }
  if (!data.IsInputBufferValid(buffer)) return handle;
  if (data.InputBufferAddress(buffer) == 0) {
    QEL_LOG_ERROR(log::apu(), "XmaContext {}: Buffer marked valid but has null pointer!", id_);
    return handle;
  }
  const std::uint32_t count = data.InputBufferPacketCount(buffer);
  if (packet_index >= count) {
    QEL_LOG_ERROR(log::apu(), "XmaContext {}: Packet {} is outside buffer {} packet count {}", id_,
                  packet_index, buffer, count);
    return handle;
  }
  handle.buffer_index = static_cast<std::uint8_t>(buffer);
  handle.packet_index = packet_index;
  handle.valid = true;
  return handle;
}

std::uint8_t* XmaContext::GetNextPacket(const XMA_CONTEXT_DATA& data,
                                        std::uint32_t next_packet_index,
                                        std::uint32_t packet_count) {
  const kPacketHandle handle = GetPacketHandle(data, next_packet_index, packet_count);
  if (!handle.valid) return nullptr;
  std::uint8_t* buffer = InputBuffer(data, handle.buffer_index);
  return buffer ? buffer + handle.packet_index * kXmaPacketBytes : nullptr;
}

// Scans from `packet_index` for a packet in which a frame begins and returns that frame's bit
// offset in the buffer. A first frame at bit 100 of packet 2 gives 32768 + 100 = 32868. A first
// frame at bit 32 of packet 0 gives 32, the same as finding nothing, so callers have to treat that
// result with care.
std::uint32_t XmaContext::GetNextPacketReadOffset(const std::uint8_t* buffer,
                                                  std::uint32_t packet_index,
                                                  std::uint32_t packet_count) {
  for (; packet_index < packet_count; ++packet_index) {
    const XmaPacketHeader header = XmaPacketHeader::Read(buffer + packet_index * kXmaPacketBytes);
    if (header.first_frame_offset <= kLastScanFrameOffset) {
      return header.first_frame_bit() + PacketStart(packet_index);
    }
  }
  return kMinimumReadOffset;
}

// Resolves the index first, so the result may be an offset in the other buffer. Decode must then
// swap buffers before using it.
std::uint32_t XmaContext::GetNextPacketReadOffset(const XMA_CONTEXT_DATA& data,
                                                  std::uint32_t next_packet_index,
                                                  std::uint32_t packet_count) {
  const kPacketHandle handle = GetPacketHandle(data, next_packet_index, packet_count);
  if (!handle.valid) return kMinimumReadOffset;
  const std::uint8_t* buffer = InputBuffer(data, handle.buffer_index);
  if (buffer == nullptr) return kMinimumReadOffset;
  // The scan stops at the end of the buffer the packet was found in; it does not cross into the
  // other one.
  return GetNextPacketReadOffset(buffer, handle.packet_index,
                                 data.InputBufferPacketCount(handle.buffer_index));
}

// Reopens the decoder only if rate or channel count changed, since opening it for each frame would
// lose what it carries between frames. Returns 0 if kept, 1 if reopened, -1 on failure.
int XmaContext::PrepareDecoder(std::uint32_t sample_rate_index, bool stereo) {
  const int rate = static_cast<int>(XmaSampleRate(sample_rate_index));
  const int channels = stereo ? 2 : 1;
  if (decoder_->is_open() && decoder_->sample_rate() == rate && decoder_->channels() == channels) {
    return 0;
  }
  if (QEL_FLAG(log_noisy).load()) {
    QEL_LOG_DEBUG(log::apu(), "XmaContext {}: Codec reinit: rate {} -> {}, channels {} -> {}",
                  id_, decoder_->sample_rate(), rate, decoder_->channels(), channels);
  }
  if (decoder_->Open(rate, channels) < 0) {
    QEL_LOG_ERROR(log::apu(), "XmaContext: Failed to reopen FFmpeg context");
    return -1;
  }
  return 1;
}

// Fills the byte ahead of the frame bits with the padding counts for both ends, and returns the
// packet's size in bytes. For 1000 frame bits after 3 bits of padding, the end needs 5, the byte
// is (3 << 5) | (5 << 2) = 0x74, and the size is 126 + 1 = 127.
int XmaContext::PreparePacket(std::uint32_t frame_bits, std::uint32_t padding_start) {
  const std::uint32_t padding_end = (0u - (padding_start + frame_bits)) & 7;
  frame_packet_[0] = static_cast<std::uint8_t>((padding_start << 5) | (padding_end << 2));
  return static_cast<int>((padding_start + frame_bits + 7) / 8 + 1);
}

// Returns true only when a frame was decoded and its PCM is in pcm_buffer_.
bool XmaContext::DecodePacket(int packet_size) {
  char text[AV_ERROR_MAX_STRING_SIZE];
  int status = decoder_->SendPacket(frame_packet_, packet_size);
  if (status < 0) {
    av_make_error_string(text, sizeof(text), status);
    QEL_LOG_ERROR(log::apu(), "XmaContext {}: Error sending packet for decoding: {} ({})", id_,
                  text, status);
    return false;
  }
  float planes[2][kXmaFrameSamples];
  float* const outputs[2] = {planes[0], planes[1]};
  status = decoder_->ReceiveFrame(outputs);
  // The decoder took the packet but has no frame to give yet. That is not an error, so nothing is
  // logged.
  if (status == AVERROR(EAGAIN)) return false;
  if (status < 0) {
    av_make_error_string(text, sizeof(text), status);
    QEL_LOG_ERROR(log::apu(), "XmaContext {}: Error during decoding: {} ({})", id_, text, status);
    return false;
  }
  const float* const inputs[2] = {planes[0], planes[1]};
  ConvertFrame(inputs, decoder_->channels() == 2, pcm_buffer_);
  return true;
}

// Turns one frame of floats into big-endian 16-bit samples, interleaved for stereo. A sample of
// 1.0 becomes 32767, stored as the bytes 7F FF.
void XmaContext::ConvertFrame(const float* const planes[2], bool stereo, std::uint8_t* out) {
  const __m128 scale = _mm_set1_ps(32767.0f);
  // Clamped first: a value outside 32 bits would convert to INT_MIN.
  const __m128 low = _mm_set1_ps(-32768.0f);
  const __m128 high = _mm_set1_ps(32767.0f);
  auto convert = [&](const float* samples) {
    // The operand order matters: _mm_max_ps returns its second operand when one is NaN, so a NaN
    // sample becomes -32768.
    const __m128 scaled = _mm_mul_ps(_mm_loadu_ps(samples), scale);
    return _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(scaled, low), high));
  };
  auto swap16 = [](__m128i v) { return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)); };
  if (!stereo) {
    for (std::uint32_t s = 0; s < kXmaFrameSamples; s += 8) {
      const __m128i packed = _mm_packs_epi32(convert(planes[0] + s), convert(planes[0] + s + 4));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * s), swap16(packed));
    }
    return;
  }
  for (std::uint32_t s = 0; s < kXmaFrameSamples; s += 4) {
    const __m128i left = convert(planes[0] + s);
    const __m128i right = convert(planes[1] + s);
    // Unpacking gives L0 R0 L1 R1 and L2 R2 L3 R3, and packing joins them in that order. Four
    // samples per channel fill 16 bytes, hence the output offset of 4 * s.
    const __m128i pairs =
        _mm_packs_epi32(_mm_unpacklo_epi32(left, right), _mm_unpackhi_epi32(left, right));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * s), swap16(pairs));
  }
}

// Copies one step's worth of pending blocks to the ring and updates the free count. The caller
// makes sure there is room; nothing here tests for it.
void XmaContext::Consume(memory::RingBuffer& ring, XMA_CONTEXT_DATA& data) {
  const std::uint32_t remaining = pending_subframes_;
  if (remaining == 0) return;
  // A frame has 4 blocks in mono and 8 in stereo, and those not pending are done with. In stereo
  // with 6 pending, the next block is number 2.
  const std::uint32_t current = (4u << data.stereo) - remaining;
  const std::uint32_t per_step = std::max<std::uint32_t>(data.output_subframes_per_step, 1);
  std::uint32_t count;
  if (loop_frame_subframe_limit_ != 0) {
    const std::uint32_t limit = loop_frame_subframe_limit_;
    // The limit cuts the frame short: blocks from it onwards are dropped, and the end-of-frame
    // skip is counted here because the normal exit below is not reached.
    if (current >= limit) {
      free_output_blocks_ -= static_cast<std::int32_t>(data.frame_end_skip_blocks);
      pending_subframes_ = 0;
      loop_frame_subframe_limit_ = 0;
      return;
    }
    count = std::min({remaining, per_step, limit - current});
  } else {
    count = std::min(remaining, per_step);
  }
  ring.Write(pcm_buffer_ + current * kXmaBlockBytes, count * kXmaBlockBytes);
  written_blocks_ += count;
  free_output_blocks_ -= static_cast<std::int32_t>(count);
  // The skip blocks are only taken off the free count, once the frame's last block is out; no data
  // is written for them.
  if (count == remaining) free_output_blocks_ -= static_cast<std::int32_t>(data.frame_end_skip_blocks);
  pending_subframes_ = static_cast<std::uint8_t>(remaining - count);
}

// Handles at most one frame. Each exit either moves the read offset or changes buffers, sets the
// waiting status, or leaves everything as it was, which the loop in WorkFrameAssembly takes as its
// sign to stop.
void XmaContext::Decode(XMA_CONTEXT_DATA& data) {
  if (!data.IsAnyInputBufferValid() || pending_subframes_ != 0) return;
  if (!data.IsCurrentInputBufferValid()) {
    // The current buffer is used up but the other may be valid, so try that one.
    SwapInputBuffer(data);
    if (!data.IsCurrentInputBufferValid()) return;
  }
  std::uint8_t* input = GetCurrentInputBuffer(data);
  if (input == nullptr) {
    SwapInputBuffer(data);
    return;
  }
  std::memset(payload_buffer_, 0, sizeof(payload_buffer_));
  const bool loop_start_was_pending = loop_start_pending_;
  // Has to run before the offset is checked and split into packet and bit, because it may replace
  // the offset.
  const bool looped = UpdateLoopStatus(data);
  // Back at the loop's start with no frame decoded since the last time: no
  // frame of the loop decodes, and with loop count 255 it would go round
  // for ever.
  if (looped && loop_start_was_pending) {
    QEL_LOG_ERROR(log::apu(),
                  "XmaContext {}: No frame of the loop from {} to {} decodes; dropping input "
                  "buffer {}",
                  id_, static_cast<std::uint32_t>(data.loop_start),
                  static_cast<std::uint32_t>(data.loop_end),
                  static_cast<std::uint32_t>(data.current_input_buffer));
    loop_start_pending_ = false;
    SwapInputBuffer(data);
    return;
  }

  if (data.output_buffer_block_count == 0) {
    QEL_LOG_ERROR(log::apu(), "XmaContext {}: Error - Received 0 for output_buffer_block_count!",
                  id_);
    return;
  }
  if (data.input_buffer_read_offset < kMinimumReadOffset) {
    data.input_buffer_read_offset = kMinimumReadOffset;
  }
  const std::uint32_t input_size = GetCurrentInputBufferSize(data);
  const std::uint32_t packet_count = data.InputBufferPacketCount(data.current_input_buffer);
  // This also catches a packet count of zero, where the size is 0. The offset is left alone, so
  // the pass ends for lack of progress.
  if (data.input_buffer_read_offset >= input_size * 8) {
    QEL_LOG_ERROR(log::apu(), "XmaContext {}: Invalid packet index. Input read offset: {}", id_,
                  static_cast<std::uint32_t>(data.input_buffer_read_offset));
    return;
  }

  const std::uint32_t packet_index = data.input_buffer_read_offset >> kPacketIndexShift;
  // Header and frame bits are both read from this copy, so they stay consistent even if the guest
  // rewrites the packet meanwhile.
  std::memcpy(packet_copy_, input + packet_index * kXmaPacketBytes, kXmaPacketBytes);
  const XmaPacketHeader header = XmaPacketHeader::Read(packet_copy_);
  const std::uint32_t first = header.first_frame_bit();
  std::uint32_t relative = data.input_buffer_read_offset & kPacketOffsetMask;

  // No frame of this stream begins here (a first frame past the packet's
  // end says the same): go on at the next packet that has one.
  if (header.skip_count == kXmaNoFrameSkipCount || first >= kXmaPacketBits) {
    const std::uint32_t offset = GetNextPacketReadOffset(data, packet_index + 1, packet_count);
    if (packet_index + 1 < packet_count && offset != kMinimumReadOffset) {
      data.input_buffer_read_offset = offset;
    } else {
      // The offset belongs to the other buffer, or is 32 if no frame was found. It is set after
      // the swap, which would otherwise overwrite it.
      SwapInputBuffer(data);
      data.input_buffer_read_offset = offset;
    }
    return;
  }
  // Bits before the first frame belong to a frame from an earlier packet and cannot be decoded
  // from here, so start at the first whole one.
  if (relative < first) {
    data.input_buffer_read_offset = PacketStart(packet_index) + first;
    relative = first;
  }

  const kPacketInfo info = GetPacketInfo(packet_copy_, relative);
  // The header tells how many packets to pass over to reach this stream's next one: packet 3 with
  // a skip count of 2 leads to packet 6.
  const std::uint32_t next_packet_index = packet_index + header.skip_count + 1;
  std::uint32_t frame_size = info.current_frame_size;
  bool have_next_payload = false;
  if (frame_size == 0) {
    // The frame's length itself continues in the stream's next packet.
    std::uint8_t* next = GetNextPacket(data, next_packet_index, packet_count);
    if (next == nullptr) {
      SwapInputBuffer(data);
      return;
    }
    std::memcpy(payload_buffer_, packet_copy_ + 4, kXmaPayloadBytes);
    // The two payloads are joined without their 4-byte headers, so a length or frame that crosses
    // the border reads as one run of bits.
    std::memcpy(payload_buffer_ + kXmaPayloadBytes, next + 4, kXmaPayloadBytes);
    have_next_payload = true;
    stream::BitStream payload(payload_buffer_, sizeof(payload_buffer_) * 8);
    payload.SetOffset(relative - kXmaPacketHeaderBits);
    frame_size = static_cast<std::uint32_t>(payload.Peek(kXmaFrameLengthBits));
    if (frame_size == kNoFrameLength) {
      data.decoder_status = kXmaStatusWaitingForInput;
      return;
    }
  }

  const std::uint32_t bits =
      GetAmountOfBitsToRead(kXmaPacketBits - relative, frame_size);
  if (bits == 0) {
    QEL_LOG_ERROR(log::apu(), "XmaContext {}: There are no bits to copy!", id_);
    SwapInputBuffer(data);
    return;
  }
  const bool last_in_packet = info.isLastFrameInPacket();
  // Only a packet's last frame goes on into the stream's next packet. One
  // that reaches its packet's end while the header counts more frames has
  // no next frame in the packet: the offset past it would wrap to the
  // packet's start and the pass would cycle through the same frames.
  if (!last_in_packet && relative + bits >= kXmaPacketBits) {
    QEL_LOG_ERROR(log::apu(),
                  "XmaContext {}: Frame at {} runs to the end of packet {}, which counts {} "
                  "frames; dropping input buffer {}",
                  id_, static_cast<std::uint32_t>(data.input_buffer_read_offset), packet_index,
                  static_cast<std::uint32_t>(info.frame_count),
                  static_cast<std::uint32_t>(data.current_input_buffer));
    SwapInputBuffer(data);
    return;
  }
  // The frame continues in the next packet. If that is not available yet the read offset stays
  // put, so a later pass can take up the same frame once the guest has supplied more input.
  if (last_in_packet && bits < frame_size && !have_next_payload) {
    std::uint8_t* next = GetNextPacket(data, next_packet_index, packet_count);
    if (next == nullptr) {
      data.decoder_status = kXmaStatusWaitingForInput;
      return;
    }
    std::memcpy(payload_buffer_ + kXmaPayloadBytes, next + 4, kXmaPayloadBytes);
  }
  std::memcpy(payload_buffer_, packet_copy_ + 4, kXmaPayloadBytes);
  // Frames differ in length, so bits of a longer earlier frame must not remain behind this one.
  std::memset(frame_packet_, 0, sizeof(frame_packet_));
  stream::BitStream payload(payload_buffer_, sizeof(payload_buffer_) * 8);
  // Offsets in the packet count its header but the payload buffer has none: bit 132 of the packet
  // is bit 100 here.
  payload.SetOffset(relative - kXmaPacketHeaderBits);
  const auto padding_start = static_cast<std::uint32_t>(payload.Copy(frame_packet_ + 1, frame_size));
  std::memset(pcm_buffer_, 0, sizeof(pcm_buffer_));

  PrepareDecoder(data.sample_rate_index, data.stereo);
  // Byte 0 was left free for the padding counts. They can be written only now, because Copy's
  // result supplies the leading one.
  const int packet_size = PreparePacket(frame_size, padding_start);
  if (DecodePacket(packet_size)) {
    // Marks the whole frame as ready for Consume. After a failed decode it stays 0, so nothing is
    // output for that frame.
    pending_subframes_ = static_cast<std::uint8_t>(4u << data.stereo);
    loop_frame_subframe_limit_ =
        looped ? static_cast<std::uint8_t>((data.loop_frame_last_subframe + 1) << data.stereo) : 0;
    if (loop_start_pending_) {
      // Blocks ahead of the loop's first subframe count as already output. In stereo a first
      // subframe of 1 skips 2 of the 8 blocks, so 6 stay pending and Consume begins at block 2. A
      // skip as large as the frame is ignored.
      const std::uint32_t skipped = data.loop_frame_first_subframe << data.stereo;
      if (skipped < pending_subframes_) {
        pending_subframes_ = static_cast<std::uint8_t>(pending_subframes_ - skipped);
      }
      loop_start_pending_ = false;
    }
  }

  // On past the frame, decoded or not.
  if (!last_in_packet) {
    data.input_buffer_read_offset =
        PacketStart(packet_index) + ((data.input_buffer_read_offset + bits) & kPacketOffsetMask);
    return;
  }
  // The frame was the packet's last, so the next one begins in a later packet of the stream,
  // possibly in the other buffer.
  const std::uint32_t offset = GetNextPacketReadOffset(data, next_packet_index, packet_count);
  if (next_packet_index < packet_count && offset != kMinimumReadOffset) {
    data.input_buffer_read_offset = offset;
    return;
  }
  // Nothing more to read in this buffer. An offset found above refers to the other one, so it is
  // put in place only after the swap.
  SwapInputBuffer(data);
  if (offset != kMinimumReadOffset) {
    data.input_buffer_read_offset = offset;
  } else if (!data.IsAnyInputBufferValid()) {
    data.input_buffer_read_offset = kMinimumReadOffset;
  } else if (const std::uint8_t* buffer =
                 data.InputBufferPacketCount(data.current_input_buffer) != 0
                     ? GetCurrentInputBuffer(data)
                     : nullptr) {
    // A result of 32 may mean that no frame was found or that one starts right after packet 0's
    // header, so the new buffer's first header is read to decide.
    const XmaPacketHeader next_header = XmaPacketHeader::Read(buffer);
    if (next_header.first_frame_bit() < kLastFrameStartBit) {
      data.input_buffer_read_offset = next_header.first_frame_bit();
    } else {
      // No frame can start in this buffer's first packet either, so it is given up as well and the
      // current buffer changes back.
      data.SetInputBufferValid(data.current_input_buffer, false);
      data.current_input_buffer ^= 1;
      data.input_buffer_read_offset = kMinimumReadOffset;
    }
  }
}

}  // namespace qel::audio
