// The old XMA frame decoder (the default, under xma_use_old_decoder): one
// locked pass per kick decodes whole frames of the current input buffer
// straight into the output ring until the ring has no room for another
// frame, the buffer ends or something goes wrong. A frame cut by a packet
// boundary is carried across passes in split_frame_*, a skip across a
// buffer switch in packets_to_skip_, a due buffer switch in stream_done_.
// The record is written back whole.

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
}

#include "audio/xma_context.h"
#include "qel/core/bit_stream.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/core/ring_buffer.h"

QEL_DECLARE_BOOL(log_noisy);

namespace qel::audio {

namespace {

// Lies above the largest value a 15-bit length can hold, so it never collides with a length read
// from the stream. It also exceeds the bits in a packet, so taking the smaller of it and the bits
// left copies just what is left.
constexpr std::uint32_t kLengthCutOff = 0x8000;
constexpr std::uint32_t kNoFrameLength = 0x7FFF;
constexpr std::uint32_t kMinimumReadOffset = 32;
constexpr std::uint32_t kLastValidFirstFrameOffset = 16352;
constexpr std::uint32_t kLastCountedFirstFrameOffset = 16320;

// Packet starts are absolute bit offsets in the input buffer, as the record's read offset is:
// packet 3 starts at bit 3 * 16384 = 49152.
std::uint32_t PacketStart(std::uint64_t packet) {
  return static_cast<std::uint32_t>(packet * kXmaPacketBits);
}

// Bits of `source` from its offset appended at `to`'s offset.
void AppendBits(stream::BitStream& source, stream::BitStream& to, std::uint32_t count) {
  // Both streams move on by what was copied. Chunks hold at most 32 bits: 70 bits go over as 32,
  // 32 and 6.
  while (count > 0) {
    const std::uint32_t chunk = std::min<std::uint32_t>(count, 32);
    to.Write(source.Read(chunk), chunk);
    count -= chunk;
  }
}

// Walks the frames of the packet holding `offset` from its first frame:
// `visit(position)` before each frame; false from it stops the walk.
template <typename Visit>
void WalkFrames(const std::uint8_t* buffer, std::uint32_t packet, Visit visit) {
  const std::uint8_t* at = buffer + packet * kXmaPacketBytes;
  const XmaPacketHeader header = XmaPacketHeader::Read(at);
  stream::BitStream bits(const_cast<std::uint8_t*>(at), kXmaPacketBits);
  bits.SetOffset(header.first_frame_bit());
  for (;;) {
    // The visit comes before the length is checked, so a frame cut off by the packet's end is
    // still visited; the walk then stops behind it.
    if (!visit(PacketStart(packet) + static_cast<std::uint32_t>(bits.offset_bits()))) return;
    const std::size_t left = bits.BitsRemaining();
    if (left < kXmaFrameLengthBits) return;
    const auto length = static_cast<std::uint32_t>(bits.Peek(kXmaFrameLengthBits));
    // A length no longer than its own field would not move the walk on, and zero would wrap in the
    // length - 1 below. A length beyond the bits left belongs to a frame that goes on in another
    // packet.
    if (length == kNoFrameLength || length <= kXmaFrameLengthBits || length > left) return;
    bits.Advance(length - 1);
    // The last bit of a frame tells whether another one follows it in this packet.
    if (bits.Read(1) == 0) return;
  }
}

}  // namespace

namespace xma_old {

std::int64_t GetFramePacketNumber(std::uint32_t size, std::uint32_t offset) {
  // A packet is 16384 bits, hence the shift by 14. An offset exactly at the buffer's end is
  // already outside and gives -1.
  return offset < size * 8 ? static_cast<std::int64_t>(offset >> 14) : -1;
}

// An offset counts only when a frame starts exactly there, which takes a walk from the packet's
// first frame. With frames at 32 and 1032, offset 1032 is accepted; for 1000 the walk stops at
// 1032 without a match. The packet has to lie wholly inside the buffer before its header is read.
bool ValidFrameOffset(const std::uint8_t* buffer, std::uint32_t size, std::uint32_t offset) {
  const std::int64_t packet = GetFramePacketNumber(size, offset);
  if (packet < 0 || (packet + 1) * kXmaPacketBytes > size) return false;
  const XmaPacketHeader header = XmaPacketHeader::Read(buffer + packet * kXmaPacketBytes);
  if (header.first_frame_offset > kLastValidFirstFrameOffset) return false;
  bool found = false;
  WalkFrames(buffer, static_cast<std::uint32_t>(packet), [&](std::uint32_t position) {
    found = position == offset;
    return !found && position < offset;
  });
  return found;
}

// The index is the number of frames that start before `offset`: 0 for the packet's first frame, 2
// for its third. Negative values mean no frame: -1 for offset 0, -2 for a packet outside the
// buffer or one whose first frame lies beyond its end. It does not check that a frame starts at
// `offset`; ValidFrameOffset has to do that first.
FrameNumber GetFrameNumber(const std::uint8_t* buffer, std::uint32_t size, std::uint32_t offset) {
  const std::int64_t packet = GetFramePacketNumber(size, offset);
  if (packet < 0 || (packet + 1) * kXmaPacketBytes > size) return {-2, packet};
  if (offset == 0) return {-1, packet};
  const XmaPacketHeader header = XmaPacketHeader::Read(buffer + packet * kXmaPacketBytes);
  if (header.first_frame_bit() > kXmaPacketBits) return {-2, packet};
  std::int64_t frame = 0;
  WalkFrames(buffer, static_cast<std::uint32_t>(packet), [&](std::uint32_t position) {
    if (position >= offset) return false;
    ++frame;
    return true;
  });
  return {frame, packet};
}

// Returns 0 when the offset of the next frame can't be had from this one: the length is unreadable
// or out of range, the frame's last bit says none follows, or the next position falls into a later
// packet. DecodeOldFrame then takes the position from a packet header instead.
std::uint32_t GetNextFrame(const std::uint8_t* buffer, std::uint32_t size, std::uint32_t offset) {
  const std::uint32_t size_bits = size * 8;
  if (offset >= size_bits || size_bits - offset <= 14) return 0;
  stream::BitStream bits(const_cast<std::uint8_t*>(buffer), size_bits);
  bits.SetOffset(offset);
  const auto length = static_cast<std::uint32_t>(bits.Peek(kXmaFrameLengthBits));
  if (length < 16 || length > 32766 || length > size_bits - offset) return 0;
  bits.Advance(length - 1);
  if (bits.Read(1) == 0) return 0;
  const std::uint32_t next = offset + length;
  // What lies at a later packet's start is its header, not a frame. A frame at 16000 with 500 bits
  // ends at 16500, in packet 1, so the result is 0.
  if ((next >> 14) > (offset >> 14) && next < size_bits) return 0;
  return next;
}

PacketFrameCount GetPacketFrameCount(const std::uint8_t* packet) {
  const XmaPacketHeader header = XmaPacketHeader::Read(packet);
  if (header.first_frame_offset > kLastCountedFirstFrameOffset) return {false, 0};
  stream::BitStream bits(const_cast<std::uint8_t*>(packet), kXmaPacketBits);
  bits.SetOffset(header.first_frame_bit());
  PacketFrameCount result{false, 0};
  while (bits.BitsRemaining() > 14) {
    const auto length = static_cast<std::uint32_t>(bits.Peek(kXmaFrameLengthBits));
    // Counted before the length is checked, so a frame that goes on in another packet is included.
    // With `incomplete` set, the last frame counted is therefore the cut one, which is what
    // DecodeOldFrame tests for.
    ++result.count;
    if (length == kNoFrameLength || length < 16 || length > bits.BitsRemaining()) {
      result.incomplete = true;
      break;
    }
    bits.Advance(length - 1);
    if (bits.Read(1) == 0) break;
  }
  return result;
}

}  // namespace xma_old

// A zero split_frame_length_ means that no cut frame is waiting; any other value makes the next
// pass append input to frame_packet_ instead of looking for a frame start.
void XmaContext::ClearOldDecoderState() {
  packets_to_skip_ = 0;
  stream_done_ = false;
  split_frame_length_ = 0;
  split_frame_partial_length_ = 0;
  split_frame_padding_ = 0;
  loop_without_frame_ = false;
}

void XmaContext::DropLoopWithoutFrameOld(XMA_CONTEXT_DATA& data) {
  QEL_LOG_ERROR(log::apu(),
                "XmaContext {} old: no frame of the loop from {} to {} decodes; dropping input "
                "buffer {}",
                id_, static_cast<std::uint32_t>(data.loop_start),
                static_cast<std::uint32_t>(data.loop_end),
                static_cast<std::uint32_t>(data.current_input_buffer));
  // Cleared so that the first loop-back after the switch isn't taken for a second one without a
  // frame.
  loop_without_frame_ = false;
  SwapInputBuffer(data);
}

bool XmaContext::WorkOldFrameDecoder() {
  // Once per kick: the guest kicks again when it has input or room.
  enabled_.store(false);
  std::uint8_t* guest = guest_record();
  XMA_CONTEXT_DATA data = XMA_CONTEXT_DATA::Load(guest);
  DecodeOldFrame(data);
  // Runs whichever way DecodeOldFrame returned, so a buffer switch or an offset set just before an
  // early return still reaches the guest.
  data.Store(guest);
  return true;
}

// A positive number of packets left over is applied by a later pass to the buffer that is current
// then. From packet 3 of 4, a count of 3 reaches 6: one move enters the other buffer and 2 stay in
// packets_to_skip_. Reaching exactly `packet_count` leaves 0, and the result is still -1. The sum
// is 64 bits wide so that it can't wrap.
std::int64_t XmaContext::AdvancePacketsOld(std::uint32_t packet, std::uint32_t count,
                                           std::uint32_t packet_count) {
  const std::uint64_t reached = std::uint64_t{packet} + count;
  if (reached < packet_count) {
    packets_to_skip_ = 0;
    return static_cast<std::int64_t>(reached);
  }
  // The move into the other buffer counts as one.
  packets_to_skip_ = static_cast<std::int32_t>(reached - packet_count);
  return -1;
}

// True means the end has been dealt with, either by going back to the loop's start or by giving
// the buffer up, so the caller must not switch buffers again. A loop whose start is not before its
// end is ignored.
bool XmaContext::TrySetupNextLoopOld(XMA_CONTEXT_DATA& data, bool end_of_buffer) {
  if (data.loop_count == 0 || data.loop_start >= data.loop_end) return false;
  if (!end_of_buffer && data.input_buffer_read_offset < data.loop_end) return false;
  if (loop_without_frame_) {
    DropLoopWithoutFrameOld(data);
    return true;
  }
  data.input_buffer_read_offset = data.loop_start;
  if (data.loop_count != kXmaLoopForever) --data.loop_count;
  loop_without_frame_ = true;
  return true;
}

// Meant for the moment after a buffer switch: it reads the header of the first packet in the
// buffer that is now current, and falls back to 32 when there is no such packet to read.
std::uint32_t XmaContext::GetPacketFirstFrameOffsetOld(const XMA_CONTEXT_DATA& data) {
  if (!data.IsCurrentInputBufferValid() ||
      data.InputBufferPacketCount(data.current_input_buffer) == 0) {
    return kMinimumReadOffset;
  }
  const std::uint8_t* buffer = GetCurrentInputBuffer(data);
  return buffer ? XmaPacketHeader::Read(buffer).first_frame_bit() : kMinimumReadOffset;
}

void XmaContext::EndInputBufferOld(XMA_CONTEXT_DATA& data, memory::RingBuffer& ring,
                                   BufferEnd end, bool looped_back, bool streaming) {
  // A loop takes precedence over the buffer switch. When this step has already looped back, the
  // read offset stands at the loop's start and must stay there for the next pass.
  if (looped_back || TrySetupNextLoopOld(data, true)) return;
  if (streaming) {
    SwapInputBuffer(data);
    // Only after a whole frame is the next position a frame start. With a skip or a cut frame
    // pending, the next pass works out its own place from packets_to_skip_ or split_frame_*.
    if (end == BufferEnd::kAfterFrame) {
      data.input_buffer_read_offset = GetPacketFirstFrameOffsetOld(data);
    }
  } else {
    // The switch is put off: the next pass that gets past its first checks does it and decodes
    // nothing.
    stream_done_ = true;
  }
  // Equal offsets mean a full ring only if something was written in this pass; without that they
  // could as well mean an empty one.
  if (end != BufferEnd::kSkipPending && written_blocks_ != 0 &&
      ring.read_offset() == ring.write_offset()) {
    data.output_buffer_valid = 0;
  }
}

void XmaContext::DecodeOldFrame(XMA_CONTEXT_DATA& data) {
  if (!data.output_buffer_valid || !data.IsAnyInputBufferValid()) return;
  const std::uint8_t* input = data.IsCurrentInputBufferValid() ? GetCurrentInputBuffer(data) : nullptr;
  if (input == nullptr) {
    QEL_LOG_ERROR(log::apu(), "XmaContext {} old: input buffer pointer is invalid", id_);
    return;
  }
  if (data.output_buffer_block_count == 0) {
    QEL_LOG_ERROR(log::apu(), "XmaContext {} old: output_buffer_block_count is 0", id_);
    return;
  }
  if (stream_done_) {
    stream_done_ = false;
    packets_to_skip_ = 0;
    SwapInputBuffer(data);
    return;
  }

  const std::uint32_t packet_count = data.InputBufferPacketCount(data.current_input_buffer);
  const std::uint32_t size = packet_count * kXmaPacketBytes;
  const std::uint32_t size_bits = size * 8;
  memory::RingBuffer ring(nullptr, 0);
  if (!PrepareOutputRingBuffer(data, &ring)) return;
  written_blocks_ = 0;
  const std::uint32_t frame_bytes = data.stereo ? 2048 : 1024;
  const std::uint32_t free_bytes = static_cast<std::uint32_t>(std::max(free_output_blocks_, 0)) *
                                   kXmaBlockBytes;
  // Rounded down to whole frames, as a frame is never written in part: 5120 free bytes take two
  // stereo frames of 2048, so 4096 count.
  std::uint32_t space = free_bytes - free_bytes % frame_bytes;
  const bool streaming = data.input_buffer_0_packet_count == 1 && data.input_buffer_1_packet_count == 1;
  // Every frame of a packet needs the packet's frame count, a walk over all
  // of its frames: the last packet counted in this pass is counted once.
  const std::uint8_t* counted_packet = nullptr;
  xma_old::PacketFrameCount counted{false, 0};

  // A step decodes a frame (the space shrinks), moves on by a packet at
  // least, or ends the pass; only a loop-back moves back, and a second one
  // with no frame decoded since ends the pass. The steps are bounded by the
  // frames the space takes and the buffer's packets.
  while (space != 0 && data.IsAnyInputBufferValid()) {
    bool looped_back = false;
    if (data.loop_count != 0 && data.loop_start < data.loop_end &&
        data.input_buffer_read_offset >= data.loop_end) {
      // Back at the loop's start with no frame decoded since the last time:
      // the loop would go round for ever.
      if (loop_without_frame_) return DropLoopWithoutFrameOld(data);
      data.input_buffer_read_offset = data.loop_start;
      if (data.loop_count != kXmaLoopForever) --data.loop_count;
      looped_back = true;
      loop_without_frame_ = true;
    }
    std::uint32_t read = data.input_buffer_read_offset;
    if (read > size_bits) {
      QEL_LOG_ERROR(log::apu(), "XmaContext {} old: input offset {} exceeds buffer size {}", id_,
                    read, size_bits);
      SwapInputBuffer(data);
      return;
    }
    // Left by an earlier pass whose skip ran over its buffer's end. The skip starts at the packet
    // holding the read offset and may run over this buffer too, in which case the rest stays
    // pending.
    if (packets_to_skip_ != 0) {
      if (read >= size_bits) return;
      const std::int64_t reached = AdvancePacketsOld(read >> 14, static_cast<std::uint32_t>(packets_to_skip_), packet_count);
      if (reached < 0) {
        return EndInputBufferOld(data, ring, BufferEnd::kSkipPending, looped_back, streaming);
      }
      read = data.input_buffer_read_offset = PacketStart(reached);
    }

    std::int64_t frame_index;
    std::int64_t packet_index;
    bool last_in_packet = false;
    if (split_frame_length_ == 0) {
      // At a packet's start the header comes first, so the offset moves on to the first frame that
      // starts in the packet. Bits before that belong to a frame begun earlier.
      if ((read & (kXmaPacketBits - 1)) == 0) {
        if ((read >> 14) >= packet_count) return;
        const XmaPacketHeader header = XmaPacketHeader::Read(input + (read >> 14) * kXmaPacketBytes);
        if (header.first_frame_bit() >= kXmaPacketBits + 1) {
          SwapInputBuffer(data);
          return;
        }
        read = data.input_buffer_read_offset = read + header.first_frame_bit();
      }
      if (!xma_old::ValidFrameOffset(input, size, read)) {
        if (QEL_FLAG(log_noisy).load()) {
          QEL_LOG_DEBUG(log::apu(), "XmaContext {} old: invalid read offset {}", id_, read);
        }
        SwapInputBuffer(data);
        return;
      }
      const xma_old::FrameNumber number = xma_old::GetFrameNumber(input, size, read);
      frame_index = number.frame;
      packet_index = number.packet;
      if (frame_index < 0 || packet_index < 0) return;
      const std::uint8_t* packet = input + packet_index * kXmaPacketBytes;
      if (packet != counted_packet) {
        counted = xma_old::GetPacketFrameCount(packet);
        counted_packet = packet;
      }
      const xma_old::PacketFrameCount count = counted;
      PrepareDecoder(data.sample_rate_index, data.stereo);
      last_in_packet = frame_index >= static_cast<std::int64_t>(count.count) - 1;

      // The stream ends with this packet, not with the buffer, so BitsRemaining tells how much of
      // the frame the packet can hold.
      stream::BitStream bits(const_cast<std::uint8_t*>(input), PacketStart(packet_index + 1));
      bits.SetOffset(read);
      const auto left = static_cast<std::uint32_t>(bits.BitsRemaining());
      split_frame_partial_length_ = left;
      split_frame_length_ = left >= kXmaFrameLengthBits
                                ? static_cast<std::uint32_t>(bits.Peek(kXmaFrameLengthBits))
                                : kLengthCutOff;
      std::memset(frame_packet_, 0, sizeof(frame_packet_));
      // Byte 0 is kept free for the codec's header byte. The value returned is the bit position in
      // byte 1 where the frame begins; appending the rest and building the header byte both rely
      // on it.
      split_frame_padding_ = static_cast<std::uint8_t>(
          bits.Copy(frame_packet_ + 1, std::min(left, split_frame_length_)));
      // A frame (or its length) that goes on in the stream's next packet.
      if ((count.incomplete && last_in_packet) || split_frame_length_ == kLengthCutOff) {
        const XmaPacketHeader header = XmaPacketHeader::Read(packet);
        const std::int64_t reached = AdvancePacketsOld(static_cast<std::uint32_t>(packet_index),
                                                       header.skip_count + 1, packet_count);
        if (reached < 0) {
          return EndInputBufferOld(data, ring, BufferEnd::kSkipPending, looped_back, streaming);
        }
        // split_frame_length_ stays set, so the next step takes the other branch and reads on
        // behind that packet's header. Of a 600-bit frame with 200 bits left here, it appends the
        // other 400.
        data.input_buffer_read_offset = PacketStart(reached);
        continue;
      }
    } else {
      if (read >= size_bits) return;
      packet_index = read >> 14;
      // Marks a frame finished from an earlier packet. Its start isn't at the read offset, so the
      // next frame is looked up in this packet's header further down.
      frame_index = -1;
      stream::BitStream source(const_cast<std::uint8_t*>(input), PacketStart(packet_index + 1));
      source.SetOffset(PacketStart(packet_index) + kXmaPacketHeaderBits);
      stream::BitStream frame(frame_packet_ + 1, (sizeof(frame_packet_) - 1) * 8);
      frame.SetOffset(split_frame_padding_ + split_frame_partial_length_);
      // The length has to be completed before it can be read. With 6 of its 15 bits saved, 9 are
      // appended first; if they give 500, another 485 bits follow.
      if (split_frame_length_ == kLengthCutOff) {
        const std::uint32_t missing = kXmaFrameLengthBits - split_frame_partial_length_;
        AppendBits(source, frame, missing);
        split_frame_partial_length_ += missing;
        stream::BitStream length(frame_packet_ + 1, (sizeof(frame_packet_) - 1) * 8);
        length.SetOffset(split_frame_padding_);
        split_frame_length_ = static_cast<std::uint32_t>(length.Peek(kXmaFrameLengthBits));
      }
      if (split_frame_length_ > split_frame_partial_length_) {
        AppendBits(source, frame, split_frame_length_ - split_frame_partial_length_);
      }
    }

    // Decode the frame in frame_packet_.
    const std::uint32_t length = split_frame_length_;
    const std::uint32_t padding = split_frame_padding_;
    // Rounded up to whole bytes plus the header byte, which holds the unused bits at the front and
    // at the back. Padding 3 and length 500 give 64 bytes and 512 - 500 - 3 - 8 = 1 bit at the
    // end, so the header byte is 3 << 5 | 1 << 2 = 100.
    const std::uint32_t packet_size = (padding + length + 7) / 8 + 1;
    const std::uint32_t padding_end = packet_size * 8 - length - padding - 8;
    if (padding_end > 7 || packet_size > sizeof(frame_packet_)) return;
    frame_packet_[0] = static_cast<std::uint8_t>((padding << 5) | (padding_end << 2));
    // Reset before the codec runs, so that no way out below leaves this frame behind as a cut one
    // for the next pass.
    split_frame_length_ = 0;
    split_frame_partial_length_ = 0;
    split_frame_padding_ = 0;
    if (decoder_->SendPacket(frame_packet_, static_cast<int>(packet_size)) < 0) return;
    float planes[2][kXmaFrameSamples];
    float* const outputs[2] = {planes[0], planes[1]};
    const int status = decoder_->ReceiveFrame(outputs);
    // In FFmpeg this status asks for more input and is no decoding error, so the input buffer is
    // kept.
    if (status == AVERROR(EAGAIN)) return;
    if (status < 0) {
      char text[AV_ERROR_MAX_STRING_SIZE];
      av_make_error_string(text, sizeof(text), status);
      QEL_LOG_ERROR(log::apu(), "XmaContext {} old: decoding failed: {} ({})", id_, text, status);
      SwapInputBuffer(data);
      data.input_buffer_read_offset = kMinimumReadOffset;
      data.frame_decoder_status = kXmaStatusWaitingForInput;
      return;
    }
    // The loop has yielded a frame, so going back once more is allowed.
    loop_without_frame_ = false;
    const float* const inputs[2] = {planes[0], planes[1]};
    ConvertFrame(inputs, data.stereo, pcm_buffer_);
    ring.Write(pcm_buffer_, frame_bytes);
    written_blocks_ += frame_bytes / kXmaBlockBytes;
    data.output_buffer_write_offset = ring.write_offset() / kXmaBlockBytes;

    std::uint32_t next = xma_old::GetNextFrame(input, size, std::max(read, kMinimumReadOffset));
    if (last_in_packet) {
      const XmaPacketHeader header = XmaPacketHeader::Read(input + packet_index * kXmaPacketBytes);
      const std::int64_t reached = AdvancePacketsOld(static_cast<std::uint32_t>(packet_index),
                                                     header.skip_count + 1, packet_count);
      if (reached < 0) {
        return EndInputBufferOld(data, ring, BufferEnd::kAfterFrame, looped_back, streaming);
      }
      packet_index = reached;
      // The packet's last frame is done, so the next one is found through the header of the packet
      // reached, which skip_count may put several packets on.
      next = XmaPacketHeader::Read(input + reached * kXmaPacketBytes).first_frame_bit() +
             PacketStart(reached);
    }
    if (next == 0 || frame_index == -1) {
      if (packet_index >= static_cast<std::int64_t>(packet_count)) {
        return EndInputBufferOld(data, ring, BufferEnd::kPastLastPacket, looped_back, streaming);
      }
      next = XmaPacketHeader::Read(input + packet_index * kXmaPacketBytes).first_frame_bit() +
             PacketStart(packet_index);
    }
    // Each step has to move forward, or the same frame would be decoded and written again until
    // the ring is full.
    if (next <= read) {
      if (QEL_FLAG(log_noisy).load()) {
        QEL_LOG_DEBUG(log::apu(), "XmaContext {} old: non-advancing offset {} <= {}", id_, next,
                      read);
      }
      return;
    }
    data.input_buffer_read_offset = next;
    space -= frame_bytes;
  }
  // After a write, equal offsets mean that the ring is full; the output buffer is marked invalid,
  // and passes return at once until it is valid again.
  if (written_blocks_ != 0 && ring.read_offset() == ring.write_offset()) {
    data.output_buffer_valid = 0;
  }
}

}  // namespace qel::audio
