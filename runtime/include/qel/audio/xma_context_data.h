#pragma once

// The console's XMA decoder as the guest sees it: the 64-byte context record,
// the packets its input buffers hold, and the output format.
//
// The record is sixteen 32-bit words, big-endian in guest memory. Code works
// on a host-order copy (XMA_CONTEXT_DATA, read with Load, written back with
// Store); bit numbers below are those of the host-order word, bit 0 the least
// significant. Addresses in words 5 to 8 are guest physical addresses.
//
// Input: 2048-byte packets, each starting with a 32-bit big-endian header
// (frame count 6 bits, first-frame offset 15 bits: bits after the header
// that still belong to a frame begun earlier, metadata 3 bits, skip count 8
// bits: packets of other streams before this stream's next one, 255: no
// frame of this stream begins here). Frames are bit-contiguous across the
// stream's packets; each starts with its 15-bit length in bits (counting
// itself) and ends with a bit that is 1 when another frame follows in the
// same packet. A length of 0 or 0x7FFF ends the frames of a packet.
//
// Output: a ring of 256-byte blocks of 16-bit big-endian samples, stereo
// interleaved. One frame is 512 samples per channel: four blocks mono, eight
// stereo; one block is a subframe.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace qel::audio {

inline constexpr std::uint32_t kXmaPacketBytes = 2048;
inline constexpr std::uint32_t kXmaPacketBits = kXmaPacketBytes * 8;
inline constexpr std::uint32_t kXmaPacketHeaderBits = 32;
inline constexpr std::uint32_t kXmaPayloadBytes = kXmaPacketBytes - 4;
inline constexpr std::uint32_t kXmaFrameLengthBits = 15;
inline constexpr std::uint32_t kXmaFrameSamples = 512;
inline constexpr std::uint32_t kXmaBlockBytes = 256;
inline constexpr std::uint32_t kXmaContextCount = 320;
inline constexpr std::uint32_t kXmaContextBytes = 64;
// skip count: no frame of the stream begins in the packet.
inline constexpr std::uint8_t kXmaNoFrameSkipCount = 255;
// loop_count: loops for ever, never decremented.
inline constexpr std::uint32_t kXmaLoopForever = 255;
// decoder_status after a frame that continues into a packet not yet there.
inline constexpr std::uint32_t kXmaStatusWaitingForInput = 4;

// The rate of a sample-rate index (an index above 3 counts as 3).
std::uint32_t XmaSampleRate(std::uint32_t sample_rate_index);

struct XMA_CONTEXT_DATA {
  // Word 0.
  std::uint32_t input_buffer_0_packet_count : 12;
  std::uint32_t loop_count : 8;
  std::uint32_t input_buffer_0_valid : 1;
  std::uint32_t input_buffer_1_valid : 1;
  std::uint32_t output_buffer_block_count : 5;
  std::uint32_t output_buffer_write_offset : 5;
  // Word 1.
  std::uint32_t input_buffer_1_packet_count : 12;
  std::uint32_t unknown_1_12 : 2;
  std::uint32_t loop_frame_last_subframe : 3;
  std::uint32_t loop_frame_first_subframe : 3;
  std::uint32_t output_subframes_per_step : 4;
  std::uint32_t frame_end_skip_blocks : 3;
  std::uint32_t sample_rate_index : 2;
  std::uint32_t stereo : 1;
  std::uint32_t unknown_1_30 : 1;
  std::uint32_t output_buffer_valid : 1;
  // Word 2.
  std::uint32_t input_buffer_read_offset : 26;
  std::uint32_t decoder_status : 5;
  std::uint32_t unknown_2_31 : 1;
  // Word 3.
  std::uint32_t loop_start : 26;
  std::uint32_t frame_decoder_status : 5;
  std::uint32_t unknown_3_31 : 1;
  // Word 4.
  std::uint32_t loop_end : 26;
  std::uint32_t packet_metadata : 5;
  std::uint32_t current_input_buffer : 1;
  // Words 5 to 8.
  std::uint32_t input_buffer_0_address;
  std::uint32_t input_buffer_1_address;
  std::uint32_t output_buffer_address;
  std::uint32_t work_buffer_address;
  // Word 9.
  std::uint32_t output_buffer_read_offset : 5;
  std::uint32_t unknown_9_5 : 27;
  std::uint32_t unknown_10_15[6];

  using Words = std::array<std::uint32_t, 16>;

  // The record at `guest` (big-endian words) in host order.
  static XMA_CONTEXT_DATA Load(const void* guest);
  // Writes all sixteen words back, big-endian.
  void Store(void* guest) const;

  Words words() const { return std::bit_cast<Words>(*this); }
  static XMA_CONTEXT_DATA FromWords(const Words& words) {
    return std::bit_cast<XMA_CONTEXT_DATA>(words);
  }

  bool IsInputBufferValid(std::uint32_t buffer) const {
    return buffer == 0 ? input_buffer_0_valid : input_buffer_1_valid;
  }
  bool IsCurrentInputBufferValid() const { return IsInputBufferValid(current_input_buffer); }
  bool IsAnyInputBufferValid() const { return input_buffer_0_valid || input_buffer_1_valid; }
  std::uint32_t InputBufferAddress(std::uint32_t buffer) const {
    return buffer == 0 ? input_buffer_0_address : input_buffer_1_address;
  }
  std::uint32_t InputBufferPacketCount(std::uint32_t buffer) const {
    return buffer == 0 ? input_buffer_0_packet_count : input_buffer_1_packet_count;
  }
  void SetInputBufferValid(std::uint32_t buffer, bool valid) {
    // Bit-field assignments of their own: clang cannot assign through a
    // conditional of two bit-fields.
    if (buffer == 0) {
      input_buffer_0_valid = valid ? 1 : 0;
    } else {
      input_buffer_1_valid = valid ? 1 : 0;
    }
  }
};
static_assert(sizeof(XMA_CONTEXT_DATA) == 64);

// The fields of a packet header (its first four bytes).
struct XmaPacketHeader {
  std::uint32_t frame_count;
  std::uint32_t first_frame_offset;  // bits after the 32-bit header
  std::uint32_t metadata;
  std::uint32_t skip_count;

  static XmaPacketHeader Read(const std::uint8_t* packet) {
    return {static_cast<std::uint32_t>(packet[0] >> 2),
            (static_cast<std::uint32_t>(packet[0] & 3) << 13) |
                (static_cast<std::uint32_t>(packet[1]) << 5) |
                (static_cast<std::uint32_t>(packet[2]) >> 3),
            static_cast<std::uint32_t>(packet[2] & 7), packet[3]};
  }
  // Bit offset of the first frame that begins in the packet, from its start.
  std::uint32_t first_frame_bit() const { return first_frame_offset + kXmaPacketHeaderBits; }
};

}  // namespace qel::audio
