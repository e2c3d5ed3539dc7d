#pragma once

// From guest frames (qel/audio/audio_driver.h: planar big-endian floats, six
// channels) to what the SDL stream plays, and the sizes and wait budgets of
// the device callback. Pure functions, on any thread.

#include <cstddef>
#include <cstdint>

namespace qel::audio::sdl {

// Floats of one converted frame.
inline constexpr std::size_t kSixChannelFrameFloats = 6 * 256;
inline constexpr std::size_t kStereoFrameFloats = 2 * 256;

// Output float 6 * s + c is channel c, sample s, byte-swapped, unchanged.
void ConvertFrameSixChannel(const std::uint8_t* guest_frame, float* out);
// Left = (FL + BL + C / 2) / 2.5, right = (FR + BR + C / 2) / 2.5, in single
// precision, without clamping; the low-frequency channel is dropped.
void DownmixFrameStereo(const std::uint8_t* guest_frame, float* out);

// Whole frames that answer a request of `needed_bytes` (0 for none).
std::size_t FramesForRequest(int needed_bytes, std::size_t frame_bytes);
// How long one callback may wait for late guest frames: half a frame's
// duration per frame needed, at most 15 ms.
std::uint64_t WaitBudgetNanoseconds(std::size_t frames);

}  // namespace qel::audio::sdl
