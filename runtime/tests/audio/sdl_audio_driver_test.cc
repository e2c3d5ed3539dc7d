// The SDL output driver over a fake seam: its start-up steps and their
// failures, and device callbacks the test makes itself on its own thread,
// standing in for SDL's audio thread.

#include "audio/sdl/sdl_audio_driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio/sdl/sdl_audio_api.h"
#include "qel/core/byte_order.h"
#include "qel/core/wait_handle.h"
#include "semaphore_drain.h"
#include "qel_test/guest_memory.h"
#include "qel_test/log_capture.h"

namespace {

using qel::audio::sdl::AudioApi;
using qel::audio::sdl::AudioDeviceId;
using qel::audio::sdl::AudioSpec;
using qel::audio::sdl::AudioStream;
using qel::audio::sdl::AudioStreamCallback;
using qel::audio::sdl::SDLAudioDriver;

// Answers as a device would and keeps what the driver put into its stream.
class FakeAudioApi final : public AudioApi {
 public:
  // The start-up step that is to fail. The steps before it succeed, so a test can see what has to
  // be undone from each point.
  enum class Failure { kNone, kInit, kOpen, kDevice, kResume };

  Failure failure = Failure::kNone;
  int device_channels = 6;
  bool fail_puts = false;

  std::vector<int> opened_channels;
  // One entry per accepted PutStreamData call, so its size counts the frames put, silence
  // included.
  std::vector<std::vector<float>> puts;
  int quits = 0;
  int destroyed = 0;

  void SetHint(const char*, const char*, bool) override {}
  void SetAppName(const char*) override {}
  bool InitAudioSubsystem() override { return failure != Failure::kInit; }
  void QuitAudioSubsystem() override { ++quits; }
  AudioStream* OpenDeviceStream(const AudioSpec& spec, AudioStreamCallback, void*) override {
    // A refused open is not listed in opened_channels.
    if (failure == Failure::kOpen) return nullptr;
    opened_channels.push_back(spec.channels);
    return Stream();
  }
  AudioDeviceId GetStreamDevice(AudioStream*) override {
    // Device id 0 stands for failure, as in SDL; the driver must not go on with it.
    return failure == Failure::kDevice ? 0 : 7;
  }
  bool GetDeviceFormat(AudioDeviceId, AudioSpec* spec, int* sample_frames) override {
    *spec = {AudioSpec::Format::kFloat32LittleEndian, device_channels, 48000};
    // The buffer size is optional: a caller that wants just the format passes null.
    if (sample_frames) *sample_frames = 512;
    return true;
  }
  bool ResumeDevice(AudioDeviceId) override { return failure != Failure::kResume; }
  bool PutStreamData(AudioStream*, const void* data, int length) override {
    // A refused put leaves no entry, so puts holds just what the stream accepted.
    if (fail_puts) return false;
    // The data is copied, since the caller's buffer need not outlive the call. length is in bytes:
    // 6144 gives 1536 floats.
    std::vector<float> floats(static_cast<std::size_t>(length) / sizeof(float));
    std::memcpy(floats.data(), data, floats.size() * sizeof(float));
    puts.push_back(std::move(floats));
    return true;
  }
  void DestroyStream(AudioStream*) override { ++destroyed; }
  std::string GetError() override { return "fake failure"; }

  // An address to hand around as an opaque stream; the fake never reads through it. A reopened
  // stream gets the same pointer, so reopening is seen in opened_channels and destroyed instead.
  AudioStream* Stream() { return reinterpret_cast<AudioStream*>(&stream_token_); }

 private:
  int stream_token_ = 0;
};


class SDLAudioDriverTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(guest_.ok()); }

  // A guest frame whose channel c holds `values[c]` in every sample.
  std::uint32_t Frame(const float (&values)[6]) {
    const std::uint32_t address = guest_->SystemHeapAlloc(qel::audio::kFrameBytes);
    for (std::size_t c = 0; c < 6; ++c) {
      for (std::size_t s = 0; s < 256; ++s) {
        qel::StoreBigEndian<float>(guest_->TranslateVirtual(address + 1024 * c + 4 * s),
                                   values[c]);
      }
    }
    return address;
  }
  std::unique_ptr<SDLAudioDriver> Started() {
    auto driver = std::make_unique<SDLAudioDriver>(&guest_.memory(), semaphore_.get(), &api_);
    EXPECT_TRUE(driver->Initialize());
    return driver;
  }
  void Callback(SDLAudioDriver& driver, int additional) {
    // Called directly on the test's thread, so everything the callback does is finished on return
    // and can be checked without waiting. The first argument is the user data, here the driver.
    SDLAudioDriver::SDLCallback(&driver, api_.Stream(), additional, additional);
  }

  qel::test::GuestMemory guest_;
  FakeAudioApi api_;
  // Starts empty, so what DrainSemaphore counts is exactly what the driver released.
  std::unique_ptr<qel::thread::Semaphore> semaphore_ = qel::thread::Semaphore::Create(0, 16);
};

TEST_F(SDLAudioDriverTest, EachStartUpFailureIsLoggedAndUndoneByShutdown) {
  // The counts follow how far start-up got. A failed init leaves nothing to undo, a failed open
  // leaves the subsystem to quit, and the two later failures leave a stream to destroy as well.
  struct Case {
    FakeAudioApi::Failure failure;
    const char* line;
    int quits;
    int destroyed;
  } cases[] = {
      {FakeAudioApi::Failure::kInit, "SDL_InitSubSystem(SDL_INIT_AUDIO) failed: fake failure", 0,
       0},
      {FakeAudioApi::Failure::kOpen, "SDL_OpenAudioDeviceStream() failed: fake failure", 1, 0},
      {FakeAudioApi::Failure::kDevice, "SDL_GetAudioStreamDevice() failed: fake failure", 1, 1},
      {FakeAudioApi::Failure::kResume, "SDL_ResumeAudioDevice() failed: fake failure", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A new fake for each case, so that the counters start from zero.
    FakeAudioApi api;
    api.failure = c.failure;
    qel::test::LogCapture log;
    SDLAudioDriver driver(&guest_.memory(), semaphore_.get(), &api);
    EXPECT_FALSE(driver.Initialize());
    EXPECT_EQ(log.Count(spdlog::level::err, c.line, "apu"), 1);
    driver.Shutdown();
    // The second call must change nothing: a stream destroyed twice would make the counts 2
    // instead of 1.
    driver.Shutdown();
    EXPECT_EQ(api.quits, c.quits);
    EXPECT_EQ(api.destroyed, c.destroyed);
  }
}

TEST_F(SDLAudioDriverTest, RequestsAreAnsweredInWholeFramesAndOnlyFramesEarnCredits) {
  auto driver = Started();
  ASSERT_EQ(driver->channel_count(), 6);
  const float first[6] = {1, 2, 3, 4, 5, 6};
  const float second[6] = {-1, -2, -3, -4, -5, -6};
  driver->SubmitFrame(Frame(first));
  driver->SubmitFrame(Frame(second));

  // One byte is enough to get a whole frame of 6 * 256 = 1536 floats.
  Callback(*driver, 1);
  ASSERT_EQ(api_.puts.size(), 1u);
  ASSERT_EQ(api_.puts[0].size(), 1536u);
  for (std::size_t i = 0; i < 1536; ++i) ASSERT_EQ(api_.puts[0][i], first[i % 6]) << i;

  // Two frames for 6145 bytes: the second queued frame, then silence.
  Callback(*driver, 6145);
  ASSERT_EQ(api_.puts.size(), 3u);
  // Index 5 is the last channel of sample 0, so -6 identifies the second frame.
  EXPECT_EQ(api_.puts[1][5], second[5]);
  EXPECT_EQ(api_.puts[2], std::vector<float>(1536, 0.0f));
  // Three puts but two credits: the frame of silence did not come from the guest and earns none.
  EXPECT_EQ(qel::test::DrainSemaphore(semaphore_.get()), 2);

  // Nothing asked: nothing put.
  Callback(*driver, 0);
  Callback(*driver, -100);
  EXPECT_EQ(api_.puts.size(), 3u);
  driver->Shutdown();
  EXPECT_EQ(api_.destroyed, 1);
  EXPECT_EQ(api_.quits, 1);
}

TEST_F(SDLAudioDriverTest, ACallbackThatNeedsNothingStillHandsOverPendingCredits) {
  // Replaced before Started, because the driver is given the raw pointer when it is constructed.
  // With count and limit both 1 it is full, so a release fails.
  semaphore_ = qel::thread::Semaphore::Create(1, 1);
  auto driver = Started();
  const float values[6] = {0.5f, 0, 0, 0, 0, 0};
  driver->SubmitFrame(Frame(values));
  Callback(*driver, 6144);
  EXPECT_EQ(api_.puts.size(), 1u);
  // The frame was played but its credit found no room, so the driver keeps it instead of losing
  // it.
  EXPECT_EQ(driver->pending_credits(), 1u);

  // Taking the initial count makes room for the pending credit.
  ASSERT_EQ(qel::test::DrainSemaphore(semaphore_.get()), 1);
  // Zero bytes needed puts no data, yet the callback still tries the release again. Without that,
  // a guest waiting for the credit would submit nothing more.
  Callback(*driver, 0);
  EXPECT_EQ(api_.puts.size(), 1u);
  EXPECT_EQ(driver->pending_credits(), 0u);
  EXPECT_EQ(qel::test::DrainSemaphore(semaphore_.get()), 1);
  driver->Shutdown();
}

TEST_F(SDLAudioDriverTest, AStereoDeviceGetsAStereoStreamAndTheDownmix) {
  // Set before Started, since Initialize asks for the format and decides on the channels.
  api_.device_channels = 2;
  auto driver = Started();
  EXPECT_EQ(api_.opened_channels, (std::vector<int>{6, 2}));
  // The six-channel stream is destroyed when the stereo one replaces it, well before Shutdown.
  EXPECT_EQ(api_.destroyed, 1);
  ASSERT_EQ(driver->channel_count(), 2);

  const float values[6] = {1.0f, 0.0f, 1.0f, 1.0f, 0.5f, 0.5f};
  driver->SubmitFrame(Frame(values));
  // 2048 bytes are one stereo frame: 256 samples * 2 channels * 4 bytes. The checks below cover
  // its first pair of floats and its last, 510 and 511.
  Callback(*driver, 2048);
  ASSERT_EQ(api_.puts.size(), 1u);
  ASSERT_EQ(api_.puts[0].size(), 512u);
  EXPECT_FLOAT_EQ(api_.puts[0][0], 0.8f);
  EXPECT_FLOAT_EQ(api_.puts[0][1], 0.4f);
  EXPECT_FLOAT_EQ(api_.puts[0][510], 0.8f);
  EXPECT_FLOAT_EQ(api_.puts[0][511], 0.4f);
  driver->Shutdown();
}

TEST_F(SDLAudioDriverTest, AFailedPutEndsTheCallbackWithoutACredit) {
  auto driver = Started();
  const float values[6] = {1, 1, 1, 1, 1, 1};
  driver->SubmitFrame(Frame(values));
  driver->SubmitFrame(Frame(values));
  api_.fail_puts = true;
  qel::test::LogCapture log;
  // Room for two frames is asked for, but the first refused put ends the callback: carrying on
  // would log the error twice.
  Callback(*driver, 2 * 6144);
  EXPECT_EQ(log.Count(spdlog::level::err, "SDL_PutAudioStreamData() failed: fake failure"), 1);
  EXPECT_EQ(qel::test::DrainSemaphore(semaphore_.get()), 0);

  // The second frame is still queued and plays next.
  api_.fail_puts = false;
  Callback(*driver, 6144);
  ASSERT_EQ(api_.puts.size(), 1u);
  // 1.0 tells a guest frame from silence, which would be 0.
  EXPECT_EQ(api_.puts[0][0], 1.0f);
  EXPECT_EQ(qel::test::DrainSemaphore(semaphore_.get()), 1);
  driver->Shutdown();
}

}  // namespace
