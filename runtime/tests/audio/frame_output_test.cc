// Guest frames turned into stream data, the whole frames that answer a
// device request and the budget a callback may wait for late frames.

#include "audio/sdl/frame_output.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "qel/audio/audio_driver.h"
#include "qel/core/byte_order.h"

namespace {

using qel::audio::kFrameBytes;
using qel::audio::kFrameSamples;

// A guest frame (planar, big-endian) whose channel c, sample s holds f(c, s).
template <typename F>
std::vector<std::uint8_t> GuestFrame(F f) {
  std::vector<std::uint8_t> frame(kFrameBytes);
  for (std::size_t c = 0; c < 6; ++c) {
    for (std::size_t s = 0; s < kFrameSamples; ++s) {
      // Channels lie one after another, 1024 bytes (256 floats) each: channel 2, sample 3 goes to
      // byte 2 * 1024 + 4 * 3 = 2060.
      qel::StoreBigEndian<float>(frame.data() + 1024 * c + 4 * s, f(c, s));
    }
  }
  return frame;
}

TEST(FrameOutput, SixChannelsAreTheSwappedInputInterleaved) {
  // Distinct bit patterns everywhere, including a NaN payload and a
  // denormal, which must pass unchanged.
  const auto frame = GuestFrame([](std::size_t c, std::size_t s) {
    if (c == 3 && s == 7) return std::bit_cast<float>(0x7FC01234u);
    if (c == 5 && s == 255) return std::bit_cast<float>(0x00000001u);
    // Channels are 1000 apart but span just 63.75, so their values never overlap: channel 0 runs
    // from -3 to 60.75, channel 1 from 997 to 1060.75. A mixed-up index therefore shows.
    return static_cast<float>(c) * 1000.0f + static_cast<float>(s) * 0.25f - 3.0f;
  });
  std::vector<float> out(qel::audio::sdl::kSixChannelFrameFloats);
  qel::audio::sdl::ConvertFrameSixChannel(frame.data(), out.data());
  for (std::size_t s = 0; s < kFrameSamples; ++s) {
    for (std::size_t c = 0; c < 6; ++c) {
      SCOPED_TRACE(testing::Message() << "channel " << c << " sample " << s);
      // Compared as bits, because a NaN is unequal even to itself as a float. Channel 3, sample 7
      // is stored at byte 3 * 1024 + 28 = 3100 and expected at out[45].
      EXPECT_EQ(std::bit_cast<std::uint32_t>(out[6 * s + c]),
                qel::LoadBigEndian<std::uint32_t>(frame.data() + 1024 * c + 4 * s));
    }
  }
}

TEST(FrameOutput, TheStereoMixWeighsCentreHalfAndDropsTheLowFrequencies) {
  // A side is (front + centre / 2 + back) / 2.5. The first row gives left (1 + 0.5 + 0.5) / 2.5 =
  // 0.8 and right (0 + 0.5 + 0.5) / 2.5 = 0.4, with lfe adding nothing.
  struct Case {
    float fl, fr, c, lfe, bl, br;
    float left, right;
  } cases[] = {
      {1.0f, 0.0f, 1.0f, 1.0f, 0.5f, 0.5f, 0.8f, 0.4f},
      {0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f},
      // No clamping.
      {2.5f, -2.5f, 0.0f, 0.0f, 2.5f, -2.5f, 2.0f, -2.0f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.fl << " " << k.fr << " " << k.c << " " << k.bl);
    const float values[6] = {k.fl, k.fr, k.c, k.lfe, k.bl, k.br};
    const auto frame = GuestFrame([&](std::size_t c, std::size_t) { return values[c]; });
    std::vector<float> out(qel::audio::sdl::kStereoFrameFloats);
    qel::audio::sdl::DownmixFrameStereo(frame.data(), out.data());
    for (std::size_t s = 0; s < kFrameSamples; ++s) {
      ASSERT_FLOAT_EQ(out[2 * s], k.left) << "sample " << s;
      ASSERT_FLOAT_EQ(out[2 * s + 1], k.right) << "sample " << s;
    }
  }
}

TEST(FrameOutput, TheStereoMixKeepsEachSampleInPlace) {
  // Ramps of opposite sign on the two front channels expose a shifted sample as well as swapped
  // sides: sample 5 must give 2 on the left and -2 on the right.
  const auto frame = GuestFrame([](std::size_t c, std::size_t s) {
    return c == 0 ? static_cast<float>(s) : c == 1 ? -static_cast<float>(s) : 0.0f;
  });
  std::vector<float> out(qel::audio::sdl::kStereoFrameFloats);
  qel::audio::sdl::DownmixFrameStereo(frame.data(), out.data());
  for (std::size_t s = 0; s < kFrameSamples; ++s) {
    ASSERT_FLOAT_EQ(out[2 * s], static_cast<float>(s) / 2.5f) << s;
    ASSERT_FLOAT_EQ(out[2 * s + 1], -static_cast<float>(s) / 2.5f) << s;
  }
}

TEST(FrameOutput, ARequestIsAnsweredInWholeFrames) {
  // The division rounds up, so one byte past a frame costs another whole frame (6145 gives 2),
  // while zero and negative requests give none.
  struct Case {
    int needed;
    std::size_t frame_bytes;
    std::size_t frames;
  } cases[] = {{1, 6144, 1}, {6144, 6144, 1}, {6145, 6144, 2}, {0, 6144, 0},
               {-6144, 6144, 0}, {2049, 2048, 2}, {24576, 6144, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.needed);
    EXPECT_EQ(qel::audio::sdl::FramesForRequest(c.needed, c.frame_bytes), c.frames);
  }
}

TEST(FrameOutput, TheWaitBudgetIsHalfAFramePerFrameUpTo15Milliseconds) {
  // Half a frame is 128 samples at 48000 Hz, 2,666,666 ns rounded down. Rounding comes after
  // multiplying: three frames give 8,000,000, not 7,999,998. Six would give 16 ms and meet the
  // limit, which must also hold for a huge count.
  struct Case {
    std::size_t frames;
    std::uint64_t budget_ns;
  } cases[] = {{0, 0}, {1, 2'666'666}, {3, 8'000'000}, {5, 13'333'333},
               {6, 15'000'000}, {1'000'000'000, 15'000'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    EXPECT_EQ(qel::audio::sdl::WaitBudgetNanoseconds(c.frames), c.budget_ns);
  }
}

}  // namespace
