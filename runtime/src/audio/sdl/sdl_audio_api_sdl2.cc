// The audio seam over SDL2 (SDL3's playback streams are not packaged here).

#include <SDL.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "audio/sdl/sdl_audio_api.h"

namespace qel::audio::sdl {

// SDL2 calls back for whole device buffers; the stream in between lets the
// driver answer in whole guest frames, as with SDL3's get-callback.
struct AudioStream {
  // Stays 0 until the device has been opened; DestroyStream closes a device only when this is set.
  SDL_AudioDeviceID device = 0;
  // Input and output formats are the same, so this only buffers bytes between guest-sized frames
  // and device-sized buffers.
  SDL_AudioStream* fifo = nullptr;
  AudioStreamCallback callback = nullptr;
  void* userdata = nullptr;
};

namespace {

constexpr const char* kSampleFramesHint = "SDL_AUDIO_DEVICE_SAMPLE_FRAMES";

// Anything other than signed 16-bit, kOther included, is opened as 32-bit float.
SDL_AudioFormat ToSdlFormat(AudioSpec::Format format) {
  return format == AudioSpec::Format::kSigned16LittleEndian ? AUDIO_S16LSB : AUDIO_F32LSB;
}

AudioSpec::Format FromSdlFormat(SDL_AudioFormat format) {
  switch (format) {
    case AUDIO_F32LSB:
      return AudioSpec::Format::kFloat32LittleEndian;
    case AUDIO_S16LSB:
      return AudioSpec::Format::kSigned16LittleEndian;
    default:
      return AudioSpec::Format::kOther;
  }
}

// The buffer size the hint asks for; 0 leaves it to SDL.
Uint16 RequestedSampleFrames() {
  const char* hint = SDL_GetHint(kSampleFramesHint);
  if (hint == nullptr) return 0;
  const long frames = std::strtol(hint, nullptr, 10);
  // The size must fit SDL's 16-bit field: 70000 would narrow to 4464, so it counts as no request.
  // Text without a leading number parses as 0 and ends the same way.
  return frames > 0 && frames <= 0xFFFF ? static_cast<Uint16>(frames) : 0;
}

// SDL's device callback, on its audio thread. With an 8192-byte buffer and 4096 bytes held, it
// asks for 4096; one six-channel frame of 6144 raises the stream to 10240, and 2048 remain after
// the buffer is filled.
void SDLCALL PullBuffer(void* userdata, Uint8* buffer, int length) {
  auto* stream = static_cast<AudioStream*>(userdata);
  const int held = SDL_AudioStreamAvailable(stream->fifo);
  // Called even when the stream already holds enough and the difference is 0 or negative, so the
  // driver still gets its turn to release pending credits.
  stream->callback(stream->userdata, stream, length - held, length);
  int got = SDL_AudioStreamGet(stream->fifo, buffer, length);
  // A failed read counts as nothing read, which makes the whole buffer silent and keeps a negative
  // offset out of the memset.
  if (got < 0) got = 0;
  // Float silence is all zero bits.
  if (got < length) std::memset(buffer + got, 0, static_cast<std::size_t>(length - got));
}

class Sdl2AudioApi final : public AudioApi {
 public:
  void SetHint(const char* name, const char* value, bool override_priority) override {
    SDL_SetHintWithPriority(name, value, override_priority ? SDL_HINT_OVERRIDE : SDL_HINT_NORMAL);
  }
  void SetAppName(const char* name) override { SDL_SetHint(SDL_HINT_APP_NAME, name); }
  bool InitAudioSubsystem() override { return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0; }
  void QuitAudioSubsystem() override { SDL_QuitSubSystem(SDL_INIT_AUDIO); }

  // Builds the buffering stream first, because the device's callback needs it, and undoes the
  // earlier steps on failure. SDL opens devices paused, so PullBuffer does not run before
  // ResumeDevice. The caller owns the result and returns it through DestroyStream.
  AudioStream* OpenDeviceStream(const AudioSpec& spec, AudioStreamCallback callback,
                                void* userdata) override {
    const SDL_AudioFormat format = ToSdlFormat(spec.format);
    auto* stream = new AudioStream{0, nullptr, callback, userdata};
    stream->fifo = SDL_NewAudioStream(format, static_cast<Uint8>(spec.channels), spec.freq, format,
                                      static_cast<Uint8>(spec.channels), spec.freq);
    if (stream->fifo == nullptr) {
      delete stream;
      return nullptr;
    }
    SDL_AudioSpec desired{};
    desired.freq = spec.freq;
    desired.format = format;
    desired.channels = static_cast<Uint8>(spec.channels);
    desired.samples = RequestedSampleFrames();
    desired.callback = &PullBuffer;
    desired.userdata = stream;
    SDL_AudioSpec obtained{};
    // No changes allowed: SDL converts to whatever the device plays.
    stream->device = SDL_OpenAudioDevice(nullptr, 0, &desired, &obtained, 0);
    if (stream->device == 0) {
      SDL_FreeAudioStream(stream->fifo);
      delete stream;
      return nullptr;
    }
    std::lock_guard lock(mutex_);
    // Kept because GetDeviceFormat answers buffer size queries from the values SDL actually
    // granted, which can differ from the size requested.
    opened_[stream->device] = obtained;
    return stream;
  }

  AudioDeviceId GetStreamDevice(AudioStream* stream) override {
    return stream ? stream->device : 0;
  }

  // Answers from two sources. With `sample_frames` it reports what the given open device was
  // opened with; without it, `device` is ignored and the default playback device's preferred
  // format is returned, which may have another channel count than the open stream.
  bool GetDeviceFormat(AudioDeviceId device, AudioSpec* spec, int* sample_frames) override {
    if (sample_frames) {
      std::lock_guard lock(mutex_);
      const auto it = opened_.find(device);
      if (it == opened_.end()) {
        SDL_SetError("audio device %u is not open", device);
        return false;
      }
      *spec = {FromSdlFormat(it->second.format), it->second.channels, it->second.freq};
      *sample_frames = it->second.samples;
      return true;
    }
    char* name = nullptr;
    SDL_AudioSpec preferred{};
    if (SDL_GetDefaultAudioInfo(&name, &preferred, 0) != 0) return false;
    // SDL allocates the name for the caller, so it is freed here although nothing uses it.
    SDL_free(name);
    *spec = {FromSdlFormat(preferred.format), preferred.channels, preferred.freq};
    return true;
  }

  bool ResumeDevice(AudioDeviceId device) override {
    SDL_PauseAudioDevice(device, 0);
    // SDL_PauseAudioDevice returns nothing, so the device status is the way to learn whether
    // playback started.
    if (SDL_GetAudioDeviceStatus(device) == SDL_AUDIO_PLAYING) return true;
    SDL_SetError("audio device %u does not play", device);
    return false;
  }

  bool PutStreamData(AudioStream* stream, const void* data, int length) override {
    return SDL_AudioStreamPut(stream->fifo, data, length) == 0;
  }

  void DestroyStream(AudioStream* stream) override {
    if (stream == nullptr) return;
    if (stream->device != 0) {
      // Closing comes first: it ends the callbacks, which read both the stream object and its
      // fifo. Freeing either one earlier would leave PullBuffer with a dangling pointer.
      SDL_CloseAudioDevice(stream->device);
      std::lock_guard lock(mutex_);
      opened_.erase(stream->device);
    }
    SDL_FreeAudioStream(stream->fifo);
    delete stream;
  }

  std::string GetError() override { return SDL_GetError(); }

 private:
  std::mutex mutex_;
  // The format each open device was opened with; guarded by mutex_.
  std::map<AudioDeviceId, SDL_AudioSpec> opened_;
};

}  // namespace

AudioApi& SdlAudioApi() {
  // Allocated once and never deleted, so it stays usable while other static objects are destroyed
  // at exit.
  static Sdl2AudioApi* api = new Sdl2AudioApi;
  return *api;
}

}  // namespace qel::audio::sdl
