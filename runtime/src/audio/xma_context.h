#pragma once

// One of the XMA decoder's 320 hardware contexts. Work reads the context's
// guest record (qel/audio/xma_context_data.h), finds the next frame in the
// guest's input buffers, hands that one frame to the raw XMA frame codec,
// converts the 512 samples per channel to 16-bit big-endian and writes them,
// block by block, into the guest's output ring. It follows frames across
// packets and from one input buffer to the other, handles loops, and writes
// back only the record fields the decoder owns, merged word by word into
// guest memory so that what the guest changed meanwhile survives.
//
// Corrupt input gives its input buffer back with an error line, as other
// invalid data does: a frame that runs past its packet's end while the
// header counts more frames, or a loop none of whose frames decodes. A pass
// takes a bounded number of steps whatever the record and buffers hold.
//
// The setting xma_use_old_decoder (on by default) selects the older frame
// decoder instead, which shares this class, its lock, codec and buffers.
//
// Threads: Work, Enable, Disable, Clear and Release take the context's lock
// (Work runs on the decoder's worker and on a kicking guest thread); Block
// only probes it. The allocated and enabled flags are read without it. The
// guest edits its record at any time, without the lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "audio/xma_frame_decoder.h"
#include "qel/audio/xma_context_data.h"

namespace qel::memory {
class Memory;
class RingBuffer;
}  // namespace qel::memory

namespace qel::thread {
class Event;
}  // namespace qel::thread

namespace qel::audio {

class XmaContext {
 public:
  using DecoderFactory = std::function<std::unique_ptr<XmaFrameDecoder>()>;

  // Frame positions within a packet.
  struct kPacketInfo {
    std::uint8_t frame_count = 0;
    std::uint8_t current_frame = 0;
    std::uint32_t current_frame_size = 0;  // bits; 0 when unknown
    bool isLastFrameInPacket() const {
      return frame_count == 0 || current_frame == frame_count - 1;
    }
  };
  // A located packet.
  struct kPacketHandle {
    std::uint8_t buffer_index = 0;
    std::uint32_t packet_index = 0;
    bool valid = false;
  };

  // `factory` makes the context's codec at Setup (the real one by default).
  explicit XmaContext(DecoderFactory factory = CreateXmaFramesDecoder);
  ~XmaContext();
  XmaContext(const XmaContext&) = delete;
  XmaContext& operator=(const XmaContext&) = delete;

  // 0, or 1 (logged) when no codec could be made.
  int Setup(std::uint32_t id, memory::Memory* memory, std::uint32_t guest_ptr);

  // One decoding pass; true when it ran (the worker then signals the
  // completion event).
  bool Work();
  void Enable();
  void Disable();
  // Whether the context is idle: true at once when its lock is free; with
  // `poll`, false when it is held, else after waiting for it.
  bool Block(bool poll);
  // Resets the record's positions and valid bits and the codec.
  void Clear();
  // Frees the context: not allocated, record zeroed.
  void Release();

  std::uint32_t id() const { return id_; }
  std::uint32_t guest_ptr() const { return guest_ptr_; }
  bool is_allocated() const { return allocated_.load(); }
  bool is_enabled() const { return enabled_.load(); }
  void set_is_allocated(bool allocated) { allocated_.store(allocated); }
  thread::Event* completion_event() const { return completion_event_.get(); }

  // One decoded frame (512 planar floats per channel) as 16-bit big-endian
  // samples, stereo interleaved, with the current rounding mode: 1024 or
  // 2048 bytes.
  static void ConvertFrame(const float* const planes[2], bool stereo, std::uint8_t* out);

 private:
  // The frame-assembly decoder.
  bool WorkFrameAssembly();
  // The old frame decoder (xma_context_old.cc): one pass per kick.
  bool WorkOldFrameDecoder();
  void DecodeOldFrame(XMA_CONTEXT_DATA& data);
  // How a pass of the old decoder ends at the end of its input buffer.
  enum class BufferEnd { kSkipPending, kAfterFrame, kPastLastPacket };
  void EndInputBufferOld(XMA_CONTEXT_DATA& data, memory::RingBuffer& ring, BufferEnd end,
                         bool looped_back, bool streaming);
  // Moves `count` packets on from `packet`; the packet reached, or -1 after
  // keeping the moves still due beyond the buffer in packets_to_skip_.
  std::int64_t AdvancePacketsOld(std::uint32_t packet, std::uint32_t count,
                                 std::uint32_t packet_count);
  bool TrySetupNextLoopOld(XMA_CONTEXT_DATA& data, bool end_of_buffer);
  // A second loop-back with no frame decoded since the first: logged, and
  // the current input buffer is given back.
  void DropLoopWithoutFrameOld(XMA_CONTEXT_DATA& data);
  std::uint32_t GetPacketFirstFrameOffsetOld(const XMA_CONTEXT_DATA& data);
  void ClearOldDecoderState();
  void Decode(XMA_CONTEXT_DATA& data);
  void Consume(memory::RingBuffer& ring, XMA_CONTEXT_DATA& data);
  static void StoreContextMerged(const XMA_CONTEXT_DATA& data, const XMA_CONTEXT_DATA& snapshot,
                                 std::uint8_t* guest);
  // The ring over the output buffer, and free_output_blocks_; false (logged)
  // when the buffer lies outside guest physical memory.
  bool PrepareOutputRingBuffer(XMA_CONTEXT_DATA& data, memory::RingBuffer* ring);
  int PrepareDecoder(std::uint32_t sample_rate_index, bool stereo);
  // The codec packet for `frame_bits` bits in frame_packet_ after the header
  // byte, whose first bit lies at `padding_start`; its size in bytes.
  int PreparePacket(std::uint32_t frame_bits, std::uint32_t padding_start);
  bool DecodePacket(int packet_size);
  kPacketInfo GetPacketInfo(const std::uint8_t* packet, std::uint32_t frame_offset);
  kPacketHandle GetPacketHandle(const XMA_CONTEXT_DATA& data, std::uint32_t packet_index,
                                std::uint32_t packet_count);
  std::uint8_t* GetNextPacket(const XMA_CONTEXT_DATA& data, std::uint32_t next_packet_index,
                              std::uint32_t packet_count);
  std::uint32_t GetNextPacketReadOffset(const XMA_CONTEXT_DATA& data,
                                        std::uint32_t next_packet_index,
                                        std::uint32_t packet_count);
  std::uint32_t GetNextPacketReadOffset(const std::uint8_t* buffer, std::uint32_t packet_index,
                                        std::uint32_t packet_count);
  void SwapInputBuffer(XMA_CONTEXT_DATA& data);
  bool UpdateLoopStatus(XMA_CONTEXT_DATA& data);
  static std::uint32_t GetCurrentInputBufferSize(const XMA_CONTEXT_DATA& data);
  // Null (logged) when the buffer does not lie in guest physical memory.
  std::uint8_t* GetCurrentInputBuffer(const XMA_CONTEXT_DATA& data);
  std::uint8_t* InputBuffer(const XMA_CONTEXT_DATA& data, std::uint32_t buffer);
  static std::uint32_t GetAmountOfBitsToRead(std::uint32_t remaining, std::uint32_t frame_size) {
    return remaining < frame_size ? remaining : frame_size;
  }
  // Host pointer of a guest physical range, null when it does not fit.
  std::uint8_t* PhysicalRange(std::uint32_t address, std::uint32_t size) const;
  std::uint8_t* guest_record() const;
  void ClearLocked(XMA_CONTEXT_DATA& data);

  memory::Memory* memory_ = nullptr;
  std::unique_ptr<thread::Event> completion_event_;
  std::uint32_t id_ = 0;
  std::uint32_t guest_ptr_ = 0;
  std::mutex lock_;
  std::atomic<bool> allocated_{false};
  std::atomic<bool> enabled_{false};

  // Everything below is guarded by lock_.
  DecoderFactory factory_;
  std::unique_ptr<XmaFrameDecoder> decoder_;
  std::uint8_t packet_copy_[kXmaPacketBytes] = {};
  std::uint8_t payload_buffer_[2 * kXmaPayloadBytes] = {};
  std::uint8_t frame_packet_[4097] = {};
  std::uint8_t pcm_buffer_[2 * kXmaFrameSamples * 2] = {};
  std::int32_t free_output_blocks_ = 0;
  std::uint32_t written_blocks_ = 0;  // blocks written into the ring this pass
  std::uint8_t pending_subframes_ = 0;
  std::uint8_t loop_frame_subframe_limit_ = 0;
  bool loop_start_pending_ = false;
  // The old frame decoder's state (reset by Clear).
  std::int32_t packets_to_skip_ = 0;
  bool stream_done_ = false;
  std::uint32_t split_frame_length_ = 0;  // 0x8000: the length itself was cut off
  std::uint32_t split_frame_partial_length_ = 0;
  std::uint8_t split_frame_padding_ = 0;
  bool loop_without_frame_ = false;  // looped back; no frame decoded since
};

// Frame positions in an input buffer (`size` bytes), for the old decoder.
namespace xma_old {
// The packet of `offset`, or -1 past the buffer.
std::int64_t GetFramePacketNumber(std::uint32_t size, std::uint32_t offset);
bool ValidFrameOffset(const std::uint8_t* buffer, std::uint32_t size, std::uint32_t offset);
struct FrameNumber {
  std::int64_t frame;
  std::int64_t packet;
};
FrameNumber GetFrameNumber(const std::uint8_t* buffer, std::uint32_t size, std::uint32_t offset);
std::uint32_t GetNextFrame(const std::uint8_t* buffer, std::uint32_t size, std::uint32_t offset);
struct PacketFrameCount {
  bool incomplete;
  std::uint32_t count;
};
PacketFrameCount GetPacketFrameCount(const std::uint8_t* packet);
}  // namespace xma_old

}  // namespace qel::audio
