/*
 * Writes XMA streams bit by bit, and decodes XMA packets with libavcodec as a reference. Adding a
 * frame builds its bits at once; Packets then lays the frames end to end and cuts them into
 * 2048-byte packets, so a frame may cross from one packet into the next. FramePacket wraps a
 * single frame on its own instead. Starts supplies the bit positions that Packets and FrameOffset
 * rely on. The same settings, seed and gain give the same frame again.
 */
#include "qel_test/xma_stream_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace qel::test {

namespace {

constexpr std::uint32_t kPacketBytes = 2048;
// 2044 bytes after the 4-byte header, or 16352 bits.
constexpr std::uint32_t kPayloadBits = (kPacketBytes - 4) * 8;
constexpr int kSubframeSamples = 512;

struct Code {
  std::uint32_t bits;
  int length;
};

// Codewords of the codec's tables: a zero scale-factor difference, three
// four-coefficient vectors that begin with a 1 (so no run of three zeros
// switches the decoder to run-level mode between them), the all-zero vector
// and the end of the run-level coded rest.
constexpr Code kScaleFactorZeroDelta = {0x1, 1};
struct Vector4 {
  Code code;
  std::array<int, 4> values;
};
constexpr Vector4 kVectors[] = {
    {{0x35, 6}, {1, 0, 0, 1}},
    {{0x38, 6}, {1, 0, 1, 0}},
    {{0x2d, 6}, {1, 1, 0, 0}},
};
constexpr Code kZeroVector = {0x19, 5};
constexpr Code kEndOfBlock = {0x2b, 7};
// Upper band frequencies of the scale-factor bands.
constexpr int kCriticalFrequencies[] = {
    100,  200,  300,  400,  510,  630,  770,  920,   1080,  1270,  1480,  1720,  2000,  2320,
    2700, 3150, 3700, 4400, 5300, 6400, 7700, 9500, 12000, 15500, 20675, 28575, 41375, 63875};
constexpr int kMaximumBands = 29;

// Bands of a 512-sample subframe at `rate`, as the decoder counts them.
int ScaleFactorBands(int rate) {
  int offsets[kMaximumBands + 1] = {0};
  int band = 1;
  for (int x = 0; x < kMaximumBands - 1 && offsets[band - 1] < kSubframeSamples; ++x) {
    // Scales the frequency to the subframe and rounds to a multiple of four. At 48000, 100 gives 2
    // + 2 = 4, while 200 gives 4 + 2 = 6, cut to 4, and so adds no band.
    int offset = (kSubframeSamples * 2 * kCriticalFrequencies[x]) / rate + 2;
    offset &= ~3;
    if (offset > offsets[band - 1]) offsets[band++] = offset;
    if (offset >= kSubframeSamples) break;
  }
  // The first offset is the 0 at the start, so there is one band fewer than offsets.
  return band - 1;
}

// Writes the highest bit first; bits of value above length are dropped.
void Put(std::vector<bool>& bits, std::uint32_t value, int length) {
  for (int i = length - 1; i >= 0; --i) bits.push_back((value >> i) & 1);
}

// A small pseudo-random sequence from the seed.
std::uint32_t Next(std::uint32_t& state) {
  // The product wraps at 32 bits. The upper half is returned because the low bits of such a
  // generator repeat after short periods.
  state = state * 1664525u + 1013904223u;
  return state >> 16;
}

}  // namespace

XmaStreamWriter::XmaStreamWriter(int channels, int sample_rate)
    : channels_(channels), sample_rate_(sample_rate), scale_bands_(ScaleFactorBands(sample_rate)) {}

void XmaStreamWriter::AddFrame(std::uint32_t seed, int gain) {
  frames_.push_back(Build(true, seed, gain, 0));
}

void XmaStreamWriter::AddSilentFrame() { frames_.push_back(Build(false, 0, 0, 0)); }

void XmaStreamWriter::AddTrimmedFrame(std::uint32_t seed, std::uint32_t trim_start) {
  frames_.push_back(Build(true, seed, 20, trim_start));
}

XmaStreamWriter::Frame XmaStreamWriter::Build(bool coefficients, std::uint32_t seed, int gain,
                                              std::uint32_t trim_start) const {
  const bool stereo = channels_ == 2;
  std::vector<bool> bits;
  Put(bits, 0, 15);     // length, filled in below
  Put(bits, 0b10, 2);   // tile header: one layout, one full-length subframe
  if (stereo) Put(bits, 0, 1);  // no post-processing transform
  Put(bits, 0, 8);      // dynamic range gain
  // A trim_start of 0 gives an untrimmed frame. Other values must be below 1024 to fit the ten
  // bits.
  if (trim_start) {
    Put(bits, 0b11, 2);
    Put(bits, trim_start, 10);
    Put(bits, 0, 1);
  } else {
    Put(bits, 0, 1);
  }
  Put(bits, 0b00, 2);  // no extended header, reserved bit
  if (stereo) Put(bits, 0b010, 3);  // no channel transform
  for (int c = 0; c < channels_; ++c) Put(bits, coefficients ? 1 : 0, 1);
  if (coefficients) {
    Put(bits, 0, 1);  // every coefficient may be vector coded
    // Keeps six bits, so a negative gain goes out in two's complement: -1 becomes 0x3F.
    Put(bits, static_cast<std::uint32_t>(gain) & 0x3F, 6);
    if (stereo) {
      Put(bits, 0, 3);
      for (int c = 0; c < channels_; ++c) Put(bits, 0, 1);
    }
    for (int c = 0; c < channels_; ++c) {
      Put(bits, 0b00, 2);  // scale factor step 1
      // One bit per band, so the number of bands must match the decoder's count, or everything
      // after it is read from the wrong position.
      for (int b = 0; b < scale_bands_; ++b) {
        Put(bits, kScaleFactorZeroDelta.bits, kScaleFactorZeroDelta.length);
      }
    }
    // The multiplication moves neighbouring seeds far apart, and the 17 keeps seed 0 from starting
    // at 0.
    std::uint32_t state = seed * 2654435761u + 17;
    for (int c = 0; c < channels_; ++c) {
      Put(bits, 0, 1);  // the first run-level table
      // One to four vectors, so 4 to 16 leading coefficients. The channels draw from one running
      // state and so continue the sequence.
      const std::uint32_t groups = 1 + Next(state) % 4;
      for (std::uint32_t g = 0; g < groups; ++g) {
        const Vector4& vector = kVectors[Next(state) % std::size(kVectors)];
        Put(bits, vector.code.bits, vector.code.length);
        for (int value : vector.values) {
          // Sign bits follow their codeword in the order of its nonzero values, and a zero has
          // none.
          if (value != 0) Put(bits, Next(state) & 1, 1);  // sign
        }
      }
      // The zero vector switches the decoder to run-level mode, where the end code then closes the
      // channel.
      Put(bits, kZeroVector.bits, kZeroVector.length);
      Put(bits, kEndOfBlock.bits, kEndOfBlock.length);
    }
  }
  Put(bits, 0b00, 2);  // the bit the decoder passes over, "more frames"
  Frame frame;
  // The length counts its own 15 bits and the two closing ones, so it can be filled in only after
  // the last Put.
  frame.length = static_cast<std::uint32_t>(bits.size());
  for (int i = 0; i < 15; ++i) bits[i] = (frame.length >> (14 - i)) & 1;
  frame.bits = std::move(bits);
  return frame;
}

std::vector<std::uint8_t> XmaStreamWriter::FramePacket(std::size_t index) const {
  const Frame& frame = frames_[index];
  // Unused bits in the last byte: a frame of 61 bits leaves 3, giving a first byte of 12 and a
  // packet of 9 bytes.
  const std::uint32_t padding_end = (8 - frame.length % 8) % 8;
  std::vector<std::uint8_t> packet(1 + (frame.length + 7) / 8, 0);
  packet[0] = static_cast<std::uint8_t>(padding_end << 2);
  for (std::uint32_t i = 0; i < frame.length; ++i) {
    if (frame.bits[i]) packet[1 + i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  }
  return packet;
}

std::vector<std::uint32_t> XmaStreamWriter::Starts() const {
  std::vector<std::uint32_t> starts;
  std::uint32_t at = 0;
  for (const Frame& frame : frames_) {
    starts.push_back(at);
    at += frame.length;
  }
  // One entry more than there are frames, the end of the stream. Frames of 100 and 60 bits give 0,
  // 100 and 160; no frames give just 0.
  starts.push_back(at);
  return starts;
}

std::uint32_t XmaStreamWriter::next_stream_bit() const { return Starts().back(); }

std::uint32_t XmaStreamWriter::FrameOffset(std::size_t index) const {
  const std::uint32_t start = Starts()[index];
  const std::uint32_t packet = start / kPayloadBits;
  // Skips the 32 header bits of the packet: start 16400 is bit 48 of packet 1, so 16384 + 32 + 48
  // = 16464.
  return packet * kPacketBytes * 8 + 32 + start % kPayloadBits;
}

std::vector<std::uint8_t> XmaStreamWriter::Packets() const {
  const std::vector<std::uint32_t> starts = Starts();
  const std::uint32_t total = starts.back();
  const std::uint32_t packet_count = std::max<std::uint32_t>(1, (total + kPayloadBits - 1) / kPayloadBits);
  // The stream's bits end to end; past the last frame all ones (a length of
  // 0x7FFF ends a packet's frames).
  std::vector<bool> stream(packet_count * kPayloadBits, true);
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    const Frame& frame = frames_[i];
    std::copy(frame.bits.begin(), frame.bits.end(), stream.begin() + starts[i]);
    // The last bit says whether the next frame begins in the same packet.
    const std::uint32_t last = starts[i] + frame.length - 1;
    // A frame that ends exactly with the payload, at bit 16351, gets 0 here, as does the last
    // frame.
    const bool followed = i + 1 < frames_.size() && last / kPayloadBits == (last + 1) / kPayloadBits;
    stream[last] = followed;
  }

  std::vector<std::uint8_t> packets(packet_count * kPacketBytes, 0);
  for (std::uint32_t p = 0; p < packet_count; ++p) {
    const std::uint32_t begin = p * kPayloadBits;
    const std::uint32_t end = begin + kPayloadBits;
    std::uint32_t frames_here = 0;
    std::uint32_t first = std::min(end, total) - begin;  // no frame begins: to the data's end
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      // A frame counts for the packet it begins in, even if it ends in a later one.
      if (starts[i] >= begin && starts[i] < end) {
        if (frames_here++ == 0) first = starts[i] - begin;
      }
    }
    std::uint8_t* packet = packets.data() + p * kPacketBytes;
    // Six bits of frame count, then the 15-bit position of the first frame split over three bytes.
    // Two frames, the first at bit 100, give 0x08, 0x03 and 0x20.
    packet[0] = static_cast<std::uint8_t>((std::min<std::uint32_t>(frames_here, 63) << 2) | (first >> 13));
    packet[1] = static_cast<std::uint8_t>(first >> 5);
    packet[2] = static_cast<std::uint8_t>((first & 0x1F) << 3);
    packet[3] = 0;
    for (std::uint32_t i = 0; i < kPayloadBits; ++i) {
      if (stream[begin + i]) packet[4 + i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    }
  }
  return packets;
}

std::vector<std::vector<float>> XmaReferenceDecode(const std::vector<std::uint8_t>& packets,
                                                   int channels, int sample_rate) {
  std::vector<std::vector<float>> planes(static_cast<std::size_t>(channels));
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_XMA2);
  AVCodecContext* context = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!context) {
    ADD_FAILURE() << "no xma2 decoder";
    return planes;
  }
  context->sample_rate = sample_rate;
  av_channel_layout_default(&context->ch_layout, channels);
  // Makes libavcodec keep the samples it would otherwise skip, and report the skip as side data.
  context->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
  // One stream, no channel mask (an XMA2WAVEFORMATEX of 34 bytes).
  context->extradata = static_cast<std::uint8_t*>(av_mallocz(34 + AV_INPUT_BUFFER_PADDING_SIZE));
  context->extradata_size = 34;
  context->extradata[0] = 1;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  EXPECT_EQ(avcodec_open2(context, codec, nullptr), 0);
  auto drain = [&] {
    // One packet can yield several frames or none, so this reads until the decoder has no more to
    // give.
    while (avcodec_receive_frame(context, frame) == 0) {
      for (int c = 0; c < channels; ++c) {
        const auto* samples = reinterpret_cast<const float*>(frame->extended_data[c]);
        planes[c].insert(planes[c].end(), samples, samples + frame->nb_samples);
      }
      av_frame_unref(frame);
    }
  };
  // Whole packets only; a shorter rest at the end is left out.
  for (std::size_t at = 0; at + kPacketBytes <= packets.size(); at += kPacketBytes) {
    av_new_packet(packet, kPacketBytes);
    std::copy_n(packets.begin() + static_cast<std::ptrdiff_t>(at), kPacketBytes, packet->data);
    EXPECT_EQ(avcodec_send_packet(context, packet), 0);
    av_packet_unref(packet);
    drain();
  }
  // A null packet starts the flush, and the last drain collects frames the decoder still held
  // back.
  avcodec_send_packet(context, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return planes;
}

}  // namespace qel::test
