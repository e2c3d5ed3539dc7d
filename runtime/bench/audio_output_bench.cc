// Audio output: one device callback of the SDL output driver that plays 64
// queued guest frames down-mixed to stereo into an SDL audio stream (frame
// queue, conversion, stream puts and credit pacing), against a plain loop
// that swaps and mixes each sample of the same guest frames and puts each
// frame into a stream of its own. The 64 frames last 341 ms; ours should
// take well under 1% of that (3.4 ms), which the figure's median shows.

#include <SDL.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "audio/sdl/sdl_audio_api.h"
#include "audio/sdl/sdl_audio_driver.h"
#include "qel/audio/audio_driver.h"
#include "qel/core/byte_order.h"
#include "qel/core/wait_handle.h"
#include "qel_bench/figure.h"
#include "qel_test/guest_memory.h"

namespace qel::bench {
namespace {

constexpr int kFrames = 64;
constexpr int kStereoFrameBytes = 2 * 256 * 4;

// Streams without a device: the callback is made by the benchmark, as the
// device would make it, and a stereo device is reported.
class StreamOnlyApi final : public audio::sdl::AudioApi {
 public:
  void SetHint(const char*, const char*, bool) override {}
  void SetAppName(const char*) override {}
  bool InitAudioSubsystem() override { return true; }
  void QuitAudioSubsystem() override {}
  audio::sdl::AudioStream* OpenDeviceStream(const audio::sdl::AudioSpec& spec,
                                            audio::sdl::AudioStreamCallback,
                                            void*) override {
    SDL_FreeAudioStream(stream_);
    stream_ = SDL_NewAudioStream(AUDIO_F32LSB, static_cast<Uint8>(spec.channels), spec.freq,
                                 AUDIO_F32LSB, static_cast<Uint8>(spec.channels), spec.freq);
    return reinterpret_cast<audio::sdl::AudioStream*>(stream_);
  }
  audio::sdl::AudioDeviceId GetStreamDevice(audio::sdl::AudioStream*) override { return 1; }
  bool GetDeviceFormat(audio::sdl::AudioDeviceId, audio::sdl::AudioSpec* spec,
                       int* sample_frames) override {
    *spec = {audio::sdl::AudioSpec::Format::kFloat32LittleEndian, 2, 48000};
    if (sample_frames) *sample_frames = 256;
    return true;
  }
  bool ResumeDevice(audio::sdl::AudioDeviceId) override { return true; }
  bool PutStreamData(audio::sdl::AudioStream* stream, const void* data, int length) override {
    return SDL_AudioStreamPut(reinterpret_cast<SDL_AudioStream*>(stream), data, length) == 0;
  }
  void DestroyStream(audio::sdl::AudioStream*) override {}
  std::string GetError() override { return SDL_GetError(); }

  ~StreamOnlyApi() override { SDL_FreeAudioStream(stream_); }
  SDL_AudioStream* stream() const { return stream_; }

 private:
  SDL_AudioStream* stream_ = nullptr;
};

// Guest memory with 64 frames of random samples, made once (guest memory
// installs a process-wide handler). Never destroyed.
struct Frames {
  test::GuestMemory guest;
  std::vector<std::uint32_t> addresses;
  bool ok = false;

  Frames() {
    if (!guest.ok()) return;
    std::mt19937 random(7);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    for (int f = 0; f < kFrames; ++f) {
      const std::uint32_t address = guest->SystemHeapAlloc(audio::kFrameBytes);
      if (address == 0) return;
      for (std::uint32_t i = 0; i < audio::kFrameBytes; i += 4) {
        StoreBigEndian<float>(guest->TranslateVirtual(address + i), sample(random));
      }
      addresses.push_back(address);
    }
    ok = true;
  }

  // Left and right of frame 0, sample `s`, as the mix defines them.
  std::pair<float, float> Expected(std::size_t s) {
    auto at = [&](std::size_t c) {
      return LoadBigEndian<float>(guest->TranslateVirtual(addresses[0] + 1024 * c + 4 * s));
    };
    const float half = 0.5f * at(2);
    const float gain = 1.0f / 2.5f;
    return {((at(4) + at(0)) + half) * gain, ((at(5) + at(1)) + half) * gain};
  }
};

Frames& TheFrames() {
  static Frames* frames = new Frames;
  return *frames;
}

// Whether the stream starts with frame 0's mix, then holds all 64 frames.
bool StreamHoldsTheMix(SDL_AudioStream* stream, Frames& frames) {
  if (SDL_AudioStreamAvailable(stream) != kFrames * kStereoFrameBytes) return false;
  std::vector<float> played(2 * 256);
  if (SDL_AudioStreamGet(stream, played.data(), kStereoFrameBytes) != kStereoFrameBytes) {
    return false;
  }
  for (std::size_t s = 0; s < 256; ++s) {
    const auto [left, right] = frames.Expected(s);
    if (std::fabs(played[2 * s] - left) > 1e-6f || std::fabs(played[2 * s + 1] - right) > 1e-6f) {
      return false;
    }
  }
  return true;
}

void Ours(benchmark::State& state) {
  Frames& frames = TheFrames();
  if (!frames.ok) {
    state.SkipWithError("the guest frames could not be made");
    return;
  }
  StreamOnlyApi api;
  auto semaphore = thread::Semaphore::Create(0, 1 << 20);
  audio::sdl::SDLAudioDriver driver(&frames.guest.memory(), semaphore.get(), &api);
  if (!driver.Initialize() || driver.channel_count() != 2 || api.stream() == nullptr) {
    state.SkipWithError("the driver did not open a stereo stream");
    return;
  }
  auto* stream = reinterpret_cast<audio::sdl::AudioStream*>(api.stream());
  bool holds_mix = true;
  for (auto _ : state) {
    state.PauseTiming();
    SDL_AudioStreamClear(api.stream());
    for (std::uint32_t address : frames.addresses) driver.SubmitFrame(address);
    state.ResumeTiming();
    audio::sdl::SDLAudioDriver::SDLCallback(&driver, stream, kFrames * kStereoFrameBytes,
                                            kFrames * kStereoFrameBytes);
    state.PauseTiming();
    holds_mix = holds_mix && StreamHoldsTheMix(api.stream(), frames);
    state.ResumeTiming();
  }
  driver.Shutdown();
  if (!holds_mix) state.SkipWithError("the stream did not hold the 64 mixed frames");
}

void Baseline(benchmark::State& state) {
  Frames& frames = TheFrames();
  if (!frames.ok) {
    state.SkipWithError("the guest frames could not be made");
    return;
  }
  SDL_AudioStream* stream = SDL_NewAudioStream(AUDIO_F32LSB, 2, 48000, AUDIO_F32LSB, 2, 48000);
  if (stream == nullptr) {
    state.SkipWithError("no SDL audio stream");
    return;
  }
  std::vector<const std::uint8_t*> sources;
  for (std::uint32_t address : frames.addresses) {
    sources.push_back(frames.guest->TranslateVirtual(address));
  }
  bool holds_mix = true;
  float out[2 * 256];
  for (auto _ : state) {
    state.PauseTiming();
    SDL_AudioStreamClear(stream);
    state.ResumeTiming();
    for (const std::uint8_t* frame : sources) {
      for (std::size_t s = 0; s < 256; ++s) {
        const float half = 0.5f * LoadBigEndian<float>(frame + 2048 + 4 * s);
        const float gain = 1.0f / 2.5f;
        out[2 * s] = ((LoadBigEndian<float>(frame + 4096 + 4 * s) +
                       LoadBigEndian<float>(frame + 4 * s)) +
                      half) *
                     gain;
        out[2 * s + 1] = ((LoadBigEndian<float>(frame + 5120 + 4 * s) +
                           LoadBigEndian<float>(frame + 1024 + 4 * s)) +
                          half) *
                         gain;
      }
      SDL_AudioStreamPut(stream, out, kStereoFrameBytes);
    }
    state.PauseTiming();
    holds_mix = holds_mix && StreamHoldsTheMix(stream, frames);
    state.ResumeTiming();
  }
  SDL_FreeAudioStream(stream);
  if (!holds_mix) state.SkipWithError("the stream did not hold the 64 mixed frames");
}

[[maybe_unused]] const FigureBenchmarks kFigure = RegisterFigure(
    {"audio output", "audio_output", Measure::kTime, AtMost(1.2)}, Ours, Baseline);

}  // namespace
}  // namespace qel::bench
