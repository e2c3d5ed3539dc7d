/*
 * Turns one planar big-endian guest frame into interleaved host floats, either as six channels or
 * mixed down to stereo, four samples at a time. Two further helpers do the arithmetic of a device
 * callback: how many whole frames cover a byte request, and how long that many frames may be
 * waited for.
 */
#include "audio/sdl/frame_output.h"

#include <emmintrin.h>

#include <algorithm>

#include "qel/audio/audio_driver.h"

namespace qel::audio::sdl {

namespace {

constexpr std::size_t kChannelFloats = kFrameSamples;
constexpr std::uint64_t kMaximumWaitBudget = 15'000'000;
// Half of a 256-sample frame at 48 kHz, in ns, as the product over 96,000.
constexpr std::uint64_t kHalfFrameNumerator = 256'000'000'000ull;
constexpr std::uint64_t kHalfFrameDenominator = 96'000;

// Four big-endian floats of one channel, in host order (SSE2 only: the
// bytes of each 16-bit half, then the halves).
inline __m128 LoadSwapped(const std::uint8_t* at) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  // For 1.0f the bytes 3F 80 00 00 become 80 3F 00 00 here, and the two shuffles then swap the
  // halves to 00 00 80 3F, which is little-endian 1.0f.
  v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
  v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
  v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
  return _mm_castsi128_ps(v);
}

inline const std::uint8_t* Channel(const std::uint8_t* frame, std::size_t channel) {
  return frame + channel * kFrameChannelBytes;
}

}  // namespace

void ConvertFrameSixChannel(const std::uint8_t* guest_frame, float* out) {
  for (std::size_t s = 0; s < kChannelFloats; s += 4) {
    __m128 ch[kFrameChannels];
    for (std::size_t c = 0; c < kFrameChannels; ++c) {
      ch[c] = LoadSwapped(Channel(guest_frame, c) + 4 * s);
    }
    // Channels 0-3 of the four samples: a 4x4 transpose.
    __m128 c0 = ch[0], c1 = ch[1], c2 = ch[2], c3 = ch[3];
    _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
    const __m128 quads[4] = {c0, c1, c2, c3};
    alignas(16) float back_left[4];
    alignas(16) float back_right[4];
    _mm_store_ps(back_left, ch[4]);
    _mm_store_ps(back_right, ch[5]);
    for (std::size_t k = 0; k < 4; ++k) {
      float* sample = out + kFrameChannels * (s + k);
      // Writes floats 0-3 of the sample; the back pair fills 4 and 5. The store is unaligned
      // because samples lie six floats (24 bytes) apart.
      _mm_storeu_ps(sample, quads[k]);
      sample[4] = back_left[k];
      sample[5] = back_right[k];
    }
  }
}

void DownmixFrameStereo(const std::uint8_t* guest_frame, float* out) {
  // The weights 1 + 1 + 0.5 add up to 2.5, so three inputs at 1.0 give exactly full scale, not an
  // overshoot.
  const __m128 gain = _mm_set1_ps(1.0f / 2.5f);
  const __m128 half = _mm_set1_ps(0.5f);
  for (std::size_t s = 0; s < kChannelFloats; s += 4) {
    const std::size_t at = 4 * s;
    const __m128 front_left = LoadSwapped(Channel(guest_frame, 0) + at);
    const __m128 front_right = LoadSwapped(Channel(guest_frame, 1) + at);
    const __m128 centre = _mm_mul_ps(LoadSwapped(Channel(guest_frame, 2) + at), half);
    const __m128 back_left = LoadSwapped(Channel(guest_frame, 4) + at);
    const __m128 back_right = LoadSwapped(Channel(guest_frame, 5) + at);
    const __m128 left = _mm_mul_ps(_mm_add_ps(_mm_add_ps(back_left, front_left), centre), gain);
    const __m128 right = _mm_mul_ps(_mm_add_ps(_mm_add_ps(back_right, front_right), centre), gain);
    // Interleaves to L0 R0 L1 R1; the high halves below give L2 R2 L3 R3.
    _mm_storeu_ps(out + 2 * s, _mm_unpacklo_ps(left, right));
    _mm_storeu_ps(out + 2 * s + 4, _mm_unpackhi_ps(left, right));
  }
}

std::size_t FramesForRequest(int needed_bytes, std::size_t frame_bytes) {
  if (needed_bytes <= 0 || frame_bytes == 0) return 0;
  // Rounds up, so 8192 bytes in frames of 6144 take 2 frames; the excess stays in the stream for
  // the next request.
  return (static_cast<std::size_t>(needed_bytes) + frame_bytes - 1) / frame_bytes;
}

std::uint64_t WaitBudgetNanoseconds(std::size_t frames) {
  // Past the cap the product only grows; stop before it could overflow.
  if (frames > kMaximumWaitBudget) return kMaximumWaitBudget;
  // One frame gives 2,666,666 ns and five give 13,333,333; six would give 16,000,000 and are cut
  // to the cap.
  return std::min(frames * kHalfFrameNumerator / kHalfFrameDenominator, kMaximumWaitBudget);
}

}  // namespace qel::audio::sdl
