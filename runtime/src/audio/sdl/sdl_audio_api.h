#pragma once

// The thin seam between the SDL output driver and the host's SDL: the few
// audio calls the driver makes, shaped as a playback stream that pulls data
// through a get-callback.
//
// SdlAudioApi() is the host's: SDL2, where a device opened with
// SDL_OpenAudioDevice (the requested format, no format change) calls back
// for a whole buffer; the seam keeps an SDL_AudioStream of the same format
// per device, asks the get-callback for what the buffer needs beyond what
// the stream holds, hands the buffer out of the stream and zeroes a
// shortfall. The device's preferred format comes from
// SDL_GetDefaultAudioInfo (drivers without a device list refuse it); its
// buffer size is the opened device's. The hint
// "SDL_AUDIO_DEVICE_SAMPLE_FRAMES", when it holds a positive number, is the
// buffer size requested at open. The audio subsystem is SDL's counted one.
//
// Tests wrap or replace the seam to see or steer what the driver does.
//
// Threads: the get-callback runs on SDL's audio thread; PutStreamData is
// called only from inside it. Everything else runs on the thread that
// initialises or shuts the driver down.

#include <cstdint>
#include <string>

namespace qel::audio::sdl {

// A playback stream on a device; opaque to the driver.
struct AudioStream;
using AudioDeviceId = std::uint32_t;

struct AudioSpec {
  enum class Format : std::uint8_t { kFloat32LittleEndian, kSigned16LittleEndian, kOther };
  Format format = Format::kFloat32LittleEndian;
  int channels = 0;
  int freq = 0;
};

// `additional_amount` is what the device needs beyond what the stream holds
// (may be 0 or less), `total_amount` what it asked for, both in bytes.
using AudioStreamCallback = void (*)(void* userdata, AudioStream* stream, int additional_amount,
                                     int total_amount);

class AudioApi {
 public:
  virtual ~AudioApi() = default;

  virtual void SetHint(const char* name, const char* value, bool override_priority) = 0;
  virtual void SetAppName(const char* name) = 0;
  virtual bool InitAudioSubsystem() = 0;
  virtual void QuitAudioSubsystem() = 0;
  // A stream of `spec` on the default playback device, paused; null on
  // failure.
  virtual AudioStream* OpenDeviceStream(const AudioSpec& spec, AudioStreamCallback callback,
                                        void* userdata) = 0;
  // 0 on failure.
  virtual AudioDeviceId GetStreamDevice(AudioStream* stream) = 0;
  // The device's format; with `sample_frames`, also its buffer size.
  virtual bool GetDeviceFormat(AudioDeviceId device, AudioSpec* spec, int* sample_frames) = 0;
  virtual bool ResumeDevice(AudioDeviceId device) = 0;
  virtual bool PutStreamData(AudioStream* stream, const void* data, int length) = 0;
  // Stops the device (no callback runs after this returns) and frees both.
  virtual void DestroyStream(AudioStream* stream) = 0;
  virtual std::string GetError() = 0;
};

// The host's SDL; lives for the process.
AudioApi& SdlAudioApi();

}  // namespace qel::audio::sdl
