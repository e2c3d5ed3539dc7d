#pragma once

// XMA streams for tests, made without an encoder: frames written in the WMA
// Pro bitstream layout that XMA uses (15-bit length prefix, one 512-sample
// subframe per channel, decode flags 0x10D6), either silent or with a few
// small coefficients coded with the codec's own codewords, laid bit after
// bit into 2048-byte XMA packets with their headers, so that frames and
// frame lengths straddle packets wherever they happen to fall.
//
// XmaReferenceDecode decodes such packets whole with libavcodec's xma2
// decoder (skip_manual set, drained at the end): the reference the runtime's
// decoders are held to. Like the runtime's, xma2 keeps the first frame to
// itself, so its output starts with the second frame.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel::test {

class XmaStreamWriter {
 public:
  // `channels` 1 or 2; `sample_rate` one of the four XMA rates.
  XmaStreamWriter(int channels, int sample_rate);

  // A frame whose channels carry a few non-zero coefficients chosen by
  // `seed` (any value), louder with `gain` (a quantisation step, -31..30).
  void AddFrame(std::uint32_t seed, int gain = 20);
  void AddSilentFrame();
  // A frame with coefficients whose header asks to trim `trim_start`
  // (1..1023) samples from its start.
  void AddTrimmedFrame(std::uint32_t seed, std::uint32_t trim_start);

  // Drops the frame added last.
  void PopFrame() { frames_.pop_back(); }

  std::size_t frame_count() const { return frames_.size(); }
  // Where the next frame would begin, in bits of the stream's payloads end
  // to end (2044 bytes per packet).
  std::uint32_t next_stream_bit() const;
  std::uint32_t frame_bits(std::size_t index) const { return frames_[index].length; }
  // The frame as the raw frame codec takes it: a byte of paddings (none
  // before, what rounds up after), then the frame.
  std::vector<std::uint8_t> FramePacket(std::size_t index) const;

  // The packets of the whole stream.
  std::vector<std::uint8_t> Packets() const;
  // Where frame `index` begins in Packets(), in bits from the start of the
  // buffer (packet headers counted), as XMA records hold read offsets.
  std::uint32_t FrameOffset(std::size_t index) const;

 private:
  struct Frame {
    std::vector<bool> bits;  // whole frame, the last ("more frames") bit 0
    std::uint32_t length = 0;
  };
  Frame Build(bool coefficients, std::uint32_t seed, int gain, std::uint32_t trim_start) const;
  // Stream bit positions of each frame's start, packet payloads end to end.
  std::vector<std::uint32_t> Starts() const;

  int channels_;
  int sample_rate_;
  int scale_bands_;
  std::vector<Frame> frames_;
};

// Planar float samples per channel, from libavcodec's xma2 over `packets`.
std::vector<std::vector<float>> XmaReferenceDecode(const std::vector<std::uint8_t>& packets,
                                                   int channels, int sample_rate);

}  // namespace qel::test
