#pragma once

// The output side of one guest render client.
//
// The audio system (qel/audio/audio_system.h) creates one driver per client
// slot through its concrete system and hands it every frame the guest
// submits. A driver paces the guest through the slot's semaphore: it
// releases one count for every frame it has taken off the guest's hands.
//
// Guest frame layout, shared by every driver: 256 sample frames of six
// channels (front left, front right, centre, low frequency, back left, back
// right), 32-bit floats, big-endian, one channel after the other, so channel
// c, sample s lies at byte 1024 * c + 4 * s of the 6,144-byte frame; played
// at 48,000 sample frames per second.
//
// Threads: SubmitFrame runs on the submitting guest thread under the global
// critical region; drivers are created and destroyed by their audio system.

#include <cstddef>
#include <cstdint>

namespace qel::memory {
class Memory;
}  // namespace qel::memory

namespace qel::audio {

inline constexpr std::size_t kFrameSamples = 256;
inline constexpr std::size_t kFrameChannels = 6;
inline constexpr std::size_t kFrameChannelBytes = kFrameSamples * sizeof(float);
inline constexpr std::size_t kFrameBytes = kFrameChannels * kFrameChannelBytes;
inline constexpr std::uint32_t kOutputSampleRate = 48000;

class AudioDriver {
 public:
  explicit AudioDriver(memory::Memory* memory) : memory_(memory) {}
  virtual ~AudioDriver() = default;
  AudioDriver(const AudioDriver&) = delete;
  AudioDriver& operator=(const AudioDriver&) = delete;

  // Takes the guest frame at `samples_ptr` (the layout above).
  virtual void SubmitFrame(std::uint32_t samples_ptr) = 0;

 protected:
  memory::Memory* memory_;  // not owned
};

// The device buffer size, in sample frames, that the output driver found
// when the buffer size was left to the device; 0 until one was found. Read
// by the settings dialog; no lock (a plain process-wide value).
int AutoDeviceSampleFrames();
void SetAutoDeviceSampleFrames(int sample_frames);

}  // namespace qel::audio
