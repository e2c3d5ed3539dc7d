// The raw XMA frame codec: its size checks and texts through FFmpeg's log,
// the WMA Pro packets it repacks frames into (seen through a recording
// seam), and its frames against libavcodec's xma2 over whole streams.

#include "audio/xma_frames_codec.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/xma_context.h"
#include "qel/core/bit_stream.h"
#include "qel_test/xma_stream_writer.h"

namespace {

using qel::audio::XmaFramesCodec;

// Samples per channel in one frame. The tests size their planes, the offsets into the reference
// and ConvertFrame's output buffers by it: 512 samples of two bytes make the 1024-byte mono
// buffer.
constexpr int kSamples = 512;

// FFmpeg's error lines while it lives.
class FfmpegLogCapture {
 public:
  FfmpegLogCapture() {
    lines_ = &captured_;
    av_log_set_callback(&Callback);
  }
  ~FfmpegLogCapture() {
    // FFmpeg's own callback goes back in before lines_ is cleared, so later log calls no longer
    // come here.
    av_log_set_callback(av_log_default_callback);
    lines_ = nullptr;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return captured_;
  }

 private:
  static void Callback(void*, int level, const char* format, va_list args) {
    // FFmpeg's levels grow as severity falls, so this drops warnings and chatter and keeps errors
    // and worse.
    if (level > AV_LOG_ERROR) return;
    char text[1024];
    // Only the message itself is formatted, without the context prefix FFmpeg's default callback
    // adds, so tests can compare whole lines. The newline stays in; text beyond 1023 characters is
    // cut.
    std::vsnprintf(text, sizeof(text), format, args);
    std::lock_guard lock(mutex_);
    if (lines_) lines_->push_back(text);
  }
  static inline std::mutex mutex_;
  static inline std::vector<std::string>* lines_ = nullptr;
  std::vector<std::string> captured_;
};

// Keeps every packet; gives no frames.
class RecordingWmaPro final : public qel::audio::WmaProDecoder {
 public:
  explicit RecordingWmaPro(std::vector<std::vector<std::uint8_t>>* packets) : packets_(packets) {}
  int Open(int, int) override { return 0; }
  void Flush() override {}
  int SendPacket(const std::uint8_t* packet) override {
    // The interface passes no size: each packet is read as exactly kWmaProPacketBytes and copied,
    // so the record does not depend on the caller's buffer.
    packets_->emplace_back(packet, packet + qel::audio::kWmaProPacketBytes);
    return 0;
  }
  int ReceiveFrame(float* const[2]) override { return AVERROR(EAGAIN); }

 private:
  std::vector<std::vector<std::uint8_t>>* packets_;
};

std::uint64_t Bits(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t count) {
  // BitStream wants a mutable pointer; the cast is sound here because the stream is only
  // positioned and peeked.
  qel::stream::BitStream bits(const_cast<std::uint8_t*>(bytes.data()), bytes.size() * 8);
  bits.SetOffset(offset);
  return bits.Peek(count);
}

struct Decoded {
  std::vector<float> planes[2];
};

// Frame by frame through a fresh codec: each frame's samples, or none.
std::vector<Decoded> DecodeFrames(const qel::test::XmaStreamWriter& writer, int channels, int rate,
                                  std::vector<int>* statuses = nullptr) {
  auto codec = qel::audio::CreateXmaFramesDecoder();
  EXPECT_EQ(codec->Open(rate, channels), 0);
  std::vector<Decoded> frames;
  for (std::size_t i = 0; i < writer.frame_count(); ++i) {
    const std::vector<std::uint8_t> packet = writer.FramePacket(i);
    EXPECT_EQ(codec->SendPacket(packet.data(), static_cast<int>(packet.size())), 0) << i;
    Decoded frame;
    // Both planes are sized and zeroed even for mono, so a failed frame can look like silence;
    // callers check the statuses to tell them apart.
    frame.planes[0].resize(kSamples);
    frame.planes[1].resize(kSamples);
    float* const planes[2] = {frame.planes[0].data(), frame.planes[1].data()};
    const int status = codec->ReceiveFrame(planes);
    if (statuses) statuses->push_back(status);
    frames.push_back(std::move(frame));
  }
  return frames;
}

TEST(XmaFramesCodec, PacketsWhoseSizesDoNotAddUpAreRefused) {
  std::vector<std::vector<std::uint8_t>> packets;
  XmaFramesCodec codec(std::make_unique<RecordingWmaPro>(&packets));
  ASSERT_EQ(codec.Open(48000, 2), 0);
  packets.clear();
  struct Case {
    std::vector<std::uint8_t> bytes;
    int status;
    const char* line;
  } cases[] = {
      {{0x00, 0x00}, AVERROR_INVALIDDATA, "XMA Frame is to small, 2 bytes\n"},
      // Padding start 1, padding end 2, a frame of 30 bits in 6 bytes.
      {{0x28, 0x00, 0x1E, 0x00, 0x00, 0x00}, AVERROR_INVALIDDATA,
       "XMA Frame sizing incorrent: \n   s->buf_bit_size != (8 + padding_start + "
       "xma_frame_len + padding_end)\n=> 48 != 8 + (1 + 30 + 2)\n"},
      // 3 bytes: no paddings and a 16-bit frame add up.
      {{0x00, 0x00, 0x20}, 0, nullptr},
  };
  // The cases share one codec, so the last also shows that refused packets do not keep it from
  // accepting a good one.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes.size() << " bytes");
    FfmpegLogCapture log;
    packets.clear();
    EXPECT_EQ(codec.SendPacket(c.bytes.data(), static_cast<int>(c.bytes.size())), c.status);
    if (c.line) {
      EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
      EXPECT_TRUE(packets.empty());
    } else {
      EXPECT_TRUE(log.lines().empty());
      EXPECT_EQ(packets.size(), 1u);
    }
  }
}

TEST(XmaFramesCodec, ALongFrameIsRepackedIntoTwoWmaProPackets) {
  std::vector<std::vector<std::uint8_t>> packets;
  XmaFramesCodec codec(std::make_unique<RecordingWmaPro>(&packets));
  ASSERT_EQ(codec.Open(48000, 1), 0);
  // The silent frame that primes the decoder went first, in one packet.
  ASSERT_EQ(packets.size(), 1u);
  // The 21 header bits are a 4-bit sequence number, 2 bits and a 15-bit count of bits continuing
  // an earlier frame. The frame's own 15-bit length comes next, here 31.
  EXPECT_EQ(Bits(packets[0], 0, 21), 0u);
  EXPECT_EQ(Bits(packets[0], 21, 15), 31u);
  packets.clear();

  // A 20,000-bit frame with a recognisable bit pattern, padding start 3.
  constexpr std::uint32_t kLength = 20000;
  constexpr std::uint32_t kPaddingStart = 3;
  // Rounds the padded frame up to whole bytes: 20003 % 8 is 3, so 5 bits are added. With the
  // leading byte the frame takes 1 + 20008 / 8 = 2502 bytes.
  constexpr std::uint32_t kPaddingEnd = (8 - (kPaddingStart + kLength) % 8) % 8;
  std::vector<std::uint8_t> frame(1 + (kPaddingStart + kLength + kPaddingEnd) / 8, 0);
  frame[0] = static_cast<std::uint8_t>((kPaddingStart << 5) | (kPaddingEnd << 2));
  qel::stream::BitStream bits(frame.data(), frame.size() * 8);
  bits.SetOffset(8 + kPaddingStart);
  bits.Write(kLength, 15);
  // From bit 15 on this gives three ones, three zeros and so on, so a bit lost or doubled at the
  // packet boundary shows up as a mismatch.
  for (std::uint32_t i = 15; i < kLength; ++i) bits.Write((i * 7 / 3) & 1, 1);
  ASSERT_EQ(codec.SendPacket(frame.data(), static_cast<int>(frame.size())), 0);

  ASSERT_EQ(packets.size(), 2u);
  const std::uint32_t first_part = qel::audio::kWmaProPacketPayloadBits;
  // Sequence numbers count on from the priming packet; the second packet
  // says how many bits end the frame begun in the first.
  EXPECT_EQ(Bits(packets[0], 0, 4), 1u);
  EXPECT_EQ(Bits(packets[0], 4, 17), 0u);
  EXPECT_EQ(Bits(packets[1], 0, 4), 2u);
  EXPECT_EQ(Bits(packets[1], 4, 2), 0u);
  EXPECT_EQ(Bits(packets[1], 6, 15), kLength - first_part);
  for (std::uint32_t i = 0; i < kLength; ++i) {
    // The frame's last bit is expected clear in the output, whatever the source holds.
    const std::uint64_t expected = i == kLength - 1 ? 0 : Bits(frame, 8 + kPaddingStart + i, 1);
    const std::uint64_t got = i < first_part ? Bits(packets[0], 21 + i, 1)
                                             : Bits(packets[1], 21 + i - first_part, 1);
    ASSERT_EQ(got, expected) << "bit " << i;
  }
  // Nothing after the frame.
  EXPECT_EQ(Bits(packets[1], 21 + kLength - first_part, 32), 0u);
}

TEST(XmaFramesCodec, FramesMatchTheReferenceFromTheSecondOnAndTheFirstComesOut) {
  constexpr int kChannels = 2;
  constexpr int kRate = 48000;
  qel::test::XmaStreamWriter writer(kChannels, kRate);
  for (std::uint32_t i = 0; i < 400; ++i) writer.AddFrame(i, 10 + static_cast<int>(i % 20));
  const std::vector<std::uint8_t> packets = writer.Packets();
  // Several frames per packet and at least one that straddles two.
  ASSERT_GE(packets.size() / 2048, 3u);
  bool straddles = false;
  for (std::size_t i = 0; i < writer.frame_count(); ++i) {
    const std::uint32_t begin = writer.FrameOffset(i);
    // Offsets count bits over the stream and a packet is 2048 bytes, or 16384 bits. A 500-bit
    // frame at 16000 ends at bit 16499, so its ends fall in packets 0 and 1.
    straddles |= begin / 16384 != (begin + writer.frame_bits(i) - 1) / 16384;
  }
  ASSERT_TRUE(straddles);

  const auto reference = qel::test::XmaReferenceDecode(packets, kChannels, kRate);
  // The loop below reads up to 399 * 512 samples per channel for 400 frames; a shorter reference
  // must stop the test here.
  ASSERT_GE(reference[0].size(), (writer.frame_count() - 1) * kSamples);
  std::vector<int> statuses;
  const std::vector<Decoded> ours = DecodeFrames(writer, kChannels, kRate, &statuses);
  for (std::size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i);
    ASSERT_EQ(statuses[i], 0);
    // The reference gives no samples for the first frame, so frame i is compared with its block i
    // - 1: frame 3 with samples 1024 to 1535. For frame 0 only the status is checked.
    if (i == 0) continue;
    bool nonzero = false;
    for (int c = 0; c < kChannels; ++c) {
      for (int s = 0; s < kSamples; ++s) {
        const float expected = reference[c][(i - 1) * kSamples + s];
        ASSERT_EQ(ours[i].planes[c][s], expected) << "channel " << c << " sample " << s;
        nonzero |= expected != 0.0f;
      }
    }
    // Guards against a match that proves nothing because both sides are silent.
    EXPECT_TRUE(nonzero);
  }
}

TEST(XmaFramesCodec, TheFirstFrameAfterAFlushComesOut) {
  qel::test::XmaStreamWriter writer(1, 44100);
  writer.AddFrame(1);
  writer.AddFrame(2);
  auto codec = qel::audio::CreateXmaFramesDecoder();
  ASSERT_EQ(codec->Open(44100, 1), 0);
  float plane[2][kSamples];
  float* const planes[2] = {plane[0], plane[1]};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto packet = writer.FramePacket(0);
    ASSERT_EQ(codec->SendPacket(packet.data(), static_cast<int>(packet.size())), 0);
    EXPECT_EQ(codec->ReceiveFrame(planes), 0);
    // One packet gives one frame; a second call must ask for more input rather than repeat it.
    EXPECT_EQ(codec->ReceiveFrame(planes), AVERROR(EAGAIN));
    // The second round sends the same frame to the flushed codec, which must again deliver it at
    // once, as after Open.
    codec->Flush();
  }
}

TEST(XmaFramesCodec, SilentFramesGiveZeros) {
  for (int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    qel::test::XmaStreamWriter writer(channels, 32000);
    for (int i = 0; i < 3; ++i) writer.AddSilentFrame();
    std::vector<int> statuses;
    const std::vector<Decoded> frames = DecodeFrames(writer, channels, 32000, &statuses);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      ASSERT_EQ(statuses[i], 0) << i;
      for (int c = 0; c < channels; ++c) {
        EXPECT_EQ(frames[i].planes[c], std::vector<float>(kSamples, 0.0f)) << i;
      }
    }
  }
}

TEST(XmaFramesCodec, AStartTrimStillGives512Samples) {
  qel::test::XmaStreamWriter plain(2, 24000);
  plain.AddFrame(5);
  qel::test::XmaStreamWriter trimmed(2, 24000);
  trimmed.AddTrimmedFrame(5, 100);
  std::vector<int> statuses;
  const Decoded whole = DecodeFrames(plain, 2, 24000)[0];
  const Decoded cut = DecodeFrames(trimmed, 2, 24000, &statuses)[0];
  ASSERT_EQ(statuses[0], 0);
  // Without this, two silent results would pass the comparisons below, which show that the
  // 100-sample trim changes nothing in the output.
  EXPECT_NE(whole.planes[0], std::vector<float>(kSamples, 0.0f));
  EXPECT_EQ(cut.planes[0], whole.planes[0]);
  EXPECT_EQ(cut.planes[1], whole.planes[1]);
}

TEST(XmaFramesCodec, ConvertFrameSaturatesAndSwaps) {
  float left[kSamples] = {};
  float right[kSamples] = {};
  left[0] = 1.5f;
  left[1] = -1.0f;
  left[2] = -2.0f;
  left[3] = 0.5f;
  right[0] = -1.0f;
  const float* const planes[2] = {left, right};
  std::uint8_t mono[1024];
  qel::audio::XmaContext::ConvertFrame(planes, false, mono);
  // The values fit a scale of 32767 with saturation to 16 bits, high byte first: 1.5 stops at
  // 0x7FFF, -1.0 is -32767 or 0x8001, -2.0 stops at 0x8000, and 0.5 gives 16383.5, rounded to
  // 0x4000.
  const std::uint8_t expected_mono[] = {0x7F, 0xFF, 0x80, 0x01, 0x80, 0x00, 0x40, 0x00, 0, 0};
  EXPECT_EQ(std::memcmp(mono, expected_mono, sizeof(expected_mono)), 0);
  std::uint8_t stereo[2048];
  qel::audio::XmaContext::ConvertFrame(planes, true, stereo);
  // Stereo interleaves left and right sample by sample: left[0], right[0], left[1], right[1].
  const std::uint8_t expected_stereo[] = {0x7F, 0xFF, 0x80, 0x01, 0x80, 0x01, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(stereo, expected_stereo, sizeof(expected_stereo)), 0);
}

}  // namespace
