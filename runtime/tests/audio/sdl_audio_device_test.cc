// The SDL output driver on the host's SDL2, its audio driver chosen through
// SDL_AUDIODRIVER: "dummy" (a device that pulls data and plays nothing) and
// "disk" (a device that writes what it plays to SDL_DISKAUDIOFILE).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/sdl/sdl_audio_api.h"
#include "audio/sdl/sdl_audio_driver.h"
#include "qel/audio/audio_driver.h"
#include "qel/core/byte_order.h"
#include "qel/core/wait_handle.h"
#include "qel_test/guest_memory.h"
#include "qel_test/log_capture.h"
#include "qel_test/poll.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/temp_dir.h"

namespace {

using qel::audio::sdl::AudioApi;
using qel::audio::sdl::AudioDeviceId;
using qel::audio::sdl::AudioSpec;
using qel::audio::sdl::AudioStream;
using qel::audio::sdl::AudioStreamCallback;
using qel::audio::sdl::SDLAudioDriver;

// One six-channel frame as the device gets it: 6 channels * 256 samples.
constexpr std::size_t kFrameFloats = 1536;

// The host's seam, with what the driver opened noted and, when asked, a
// device format query that reports a stereo device.
class RecordingAudioApi final : public AudioApi {
 public:
  bool report_stereo = false;
  // One entry per open, in order, so a reopened stream shows as a second entry.
  std::vector<int> opened_channels;
  // Set by GetStreamDevice; after a reopen it holds the newer device, the one OpenedSampleFrames
  // asks about.
  AudioDeviceId last_device = 0;

  void SetHint(const char* name, const char* value, bool override_priority) override {
    host_.SetHint(name, value, override_priority);
  }
  void SetAppName(const char* name) override { host_.SetAppName(name); }
  bool InitAudioSubsystem() override { return host_.InitAudioSubsystem(); }
  void QuitAudioSubsystem() override { host_.QuitAudioSubsystem(); }
  AudioStream* OpenDeviceStream(const AudioSpec& spec, AudioStreamCallback callback,
                                void* userdata) override {
    // Noted before the host is asked, so an open that the host refuses is listed too.
    opened_channels.push_back(spec.channels);
    return host_.OpenDeviceStream(spec, callback, userdata);
  }
  AudioDeviceId GetStreamDevice(AudioStream* stream) override {
    return last_device = host_.GetStreamDevice(stream);
  }
  bool GetDeviceFormat(AudioDeviceId device, AudioSpec* spec, int* sample_frames) override {
    // A query that also wants the buffer size still goes to the host, so the made-up stereo answer
    // never replaces a real buffer size.
    if (report_stereo && sample_frames == nullptr) {
      *spec = {AudioSpec::Format::kFloat32LittleEndian, 2, 48000};
      return true;
    }
    return host_.GetDeviceFormat(device, spec, sample_frames);
  }
  bool ResumeDevice(AudioDeviceId device) override { return host_.ResumeDevice(device); }
  bool PutStreamData(AudioStream* stream, const void* data, int length) override {
    return host_.PutStreamData(stream, data, length);
  }
  void DestroyStream(AudioStream* stream) override { host_.DestroyStream(stream); }
  std::string GetError() override { return host_.GetError(); }

  // The opened device's buffer size in sample frames; 0 when not open.
  int OpenedSampleFrames() {
    AudioSpec spec;
    int frames = 0;
    // Asks the host directly rather than through the override above, so report_stereo has no
    // influence here. A failed query gives 0 whatever was written to frames.
    return host_.GetDeviceFormat(last_device, &spec, &frames) ? frames : 0;
  }

 private:
  AudioApi& host_ = qel::audio::sdl::SdlAudioApi();
};

std::vector<float> ReadFloats(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file may be read while the device is still writing it. The division drops an incomplete
  // float at the end: 4098 bytes give 1024 floats.
  std::vector<float> floats(bytes.size() / sizeof(float));
  std::memcpy(floats.data(), bytes.data(), floats.size() * sizeof(float));
  return floats;
}

class SdlAudioDeviceTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    // This value lives outside the fixture, so a size recorded by an earlier test would otherwise
    // still be there.
    qel::audio::SetAutoDeviceSampleFrames(0);
  }

  // A guest frame whose channel c, sample s holds 1 + c + s / 256.
  std::uint32_t Frame() {
    const std::uint32_t address = guest_->SystemHeapAlloc(qel::audio::kFrameBytes);
    for (std::size_t c = 0; c < 6; ++c) {
      for (std::size_t s = 0; s < 256; ++s) {
        qel::StoreBigEndian<float>(guest_->TranslateVirtual(address + 1024 * c + 4 * s),
                                   Expected(c, s));
      }
    }
    return address;
  }
  static float Expected(std::size_t c, std::size_t s) {
    // Values run from 1 to just under 7 and are never zero, which lets a test tell the frame from
    // silence. Multiples of 1/256 are exact in a float, so they can be compared with ==: channel
    // 2, sample 128 is 3.5.
    return 1.0f + static_cast<float>(c) + static_cast<float>(s) / 256.0f;
  }
  std::unique_ptr<SDLAudioDriver> Driver() {
    // The driver gets plain pointers to fixture members. Tests keep it in a local variable, so it
    // is destroyed before the members it points to.
    return std::make_unique<SDLAudioDriver>(&guest_.memory(), semaphore_.get(), &api_);
  }
  // Whether the device consumed a frame (its credit came back).
  bool CreditArrives() {
    // Takes one credit per call. The device consumes on its own schedule, hence the long limit; a
    // credit that is already there returns at once.
    return qel::thread::Wait(semaphore_.get(), false, std::chrono::seconds(10)) ==
           qel::thread::WaitResult::kSuccess;
  }

  qel::test::GuestMemory guest_;
  RecordingAudioApi api_;
  // Starts at zero, so a wait that succeeds proves that a credit was released after the fixture
  // was built.
  std::unique_ptr<qel::thread::Semaphore> semaphore_ = qel::thread::Semaphore::Create(0, 16);
};

TEST_F(SdlAudioDeviceTest, WithoutAFormatQuerySixChannelsStay) {
  // Must be set before Initialize, which is where SDL's audio subsystem starts and picks its
  // driver.
  qel::test::ScopedEnv driver_name("SDL_AUDIODRIVER", "dummy");
  qel::test::LogCapture log;
  auto driver = Driver();
  ASSERT_TRUE(driver->Initialize());
  // The failed query is a warning and not an error: start-up goes on with the six-channel stream
  // that is already open, as the single entry in opened_channels confirms.
  EXPECT_EQ(log.Count(spdlog::level::warn, "SDL_GetAudioDeviceFormat() failed", "apu"), 1);
  EXPECT_EQ(driver->channel_count(), 6);
  EXPECT_EQ(api_.opened_channels, std::vector<int>{6});
  driver->SubmitFrame(Frame());
  EXPECT_TRUE(CreditArrives());
  driver->Shutdown();
}

TEST_F(SdlAudioDeviceTest, AStereoDeviceIsReopenedWithTwoChannelsAndPlays) {
  qel::test::ScopedEnv driver_name("SDL_AUDIODRIVER", "dummy");
  api_.report_stereo = true;
  auto driver = Driver();
  ASSERT_TRUE(driver->Initialize());
  EXPECT_EQ(driver->channel_count(), 2);
  // The driver opens with six channels first, since it needs an open device to ask for the format,
  // and opens again with two once the answer is stereo.
  EXPECT_EQ(api_.opened_channels, (std::vector<int>{6, 2}));
  driver->SubmitFrame(Frame());
  EXPECT_TRUE(CreditArrives());
  driver->Shutdown();
}

TEST_F(SdlAudioDeviceTest, TheBufferSizeSettingIsRequestedElseTheDevicesIsRecorded) {
  qel::test::ScopedEnv driver_name("SDL_AUDIODRIVER", "dummy");
  {
    SCOPED_TRACE("left to the device");
    auto driver = Driver();
    ASSERT_TRUE(driver->Initialize());
    // Read before Shutdown, because the query needs the device to be open.
    const int opened = api_.OpenedSampleFrames();
    EXPECT_GT(opened, 0);
    EXPECT_EQ(qel::audio::AutoDeviceSampleFrames(), opened);
    driver->Shutdown();
  }
  {
    SCOPED_TRACE("1024 requested");
    // The block above left its device's size here; without this reset the final check for 0 would
    // fail.
    qel::audio::SetAutoDeviceSampleFrames(0);
    qel::test::ScopedSetting frames("audio_device_sample_frames", "1024");
    auto driver = Driver();
    ASSERT_TRUE(driver->Initialize());
    EXPECT_EQ(api_.OpenedSampleFrames(), 1024);
    // Still 0: a size that came from the setting is not recorded as the device's own choice.
    EXPECT_EQ(qel::audio::AutoDeviceSampleFrames(), 0);
    driver->Shutdown();
  }
}

class DiskDeviceTest : public SdlAudioDeviceTest {
 protected:
  // The order of these members matters. file_ is built from folder_, and file_name_ from file_,
  // while both environment variables and the setting are in place before a test body creates its
  // driver.
  qel::test::TempDir folder_;
  std::filesystem::path file_ = folder_ / "played.raw";
  qel::test::ScopedEnv driver_name_{"SDL_AUDIODRIVER", "disk"};
  qel::test::ScopedEnv file_name_{"SDL_DISKAUDIOFILE", file_.c_str()};
  // Short device buffers keep the file growing quickly.
  qel::test::ScopedSetting frames_{"audio_device_sample_frames", "256"};
};

TEST_F(DiskDeviceTest, ASubmittedFramePlaysAfterTheLeadingSilence) {
  auto driver = Driver();
  ASSERT_TRUE(driver->Initialize());
  // Silence first: the device plays before the guest has a frame.
  ASSERT_TRUE(qel::test::PollUntil(
      [&] { return std::filesystem::exists(file_) && std::filesystem::file_size(file_) > 0; }));
  driver->SubmitFrame(Frame());
  ASSERT_TRUE(CreditArrives());

  std::optional<std::size_t> start;
  std::vector<float> played;
  // Each try reads the whole file again and looks for the first non-zero float. It succeeds once a
  // full frame of 1536 floats follows that point, so the comparison below cannot run past the end
  // of played.
  EXPECT_TRUE(qel::test::PollUntil([&] {
    played = ReadFloats(file_);
    for (std::size_t i = 0; i < played.size(); ++i) {
      if (played[i] != 0.0f) {
        start = i;
        break;
      }
    }
    return start && played.size() >= *start + kFrameFloats;
  }));
  driver->Shutdown();
  ASSERT_TRUE(start);
  // Holds because the frame was submitted after the file already had content, which could only be
  // silence.
  EXPECT_GT(*start, 0u);
  // Silence comes in whole frames too.
  EXPECT_EQ(*start % kFrameFloats, 0u);
  // The file holds interleaved samples: channel 2 of sample 10 is 62 floats after the start of the
  // frame.
  for (std::size_t s = 0; s < 256; ++s) {
    for (std::size_t c = 0; c < 6; ++c) {
      ASSERT_EQ(played[*start + 6 * s + c], Expected(c, s)) << "channel " << c << " sample " << s;
    }
  }
}

TEST_F(DiskDeviceTest, MutedFramesPlayAsZerosAndStillEarnCredits) {
  // In place before the driver is created, so it covers the whole life of the stream.
  qel::test::ScopedSetting mute("audio_mute", "true");
  auto driver = Driver();
  ASSERT_TRUE(driver->Initialize());
  driver->SubmitFrame(Frame());
  ASSERT_TRUE(CreditArrives());
  // Two more device buffers written after the credit: the frame's is among
  // what was written by then.
  const std::uintmax_t buffer_bytes = 256 * 6 * sizeof(float);
  // The file may not exist yet, and file_size would throw then. The wait below asks for 2 * 6144
  // bytes more than this size.
  const std::uintmax_t at_credit =
      std::filesystem::exists(file_) ? std::filesystem::file_size(file_) : 0;
  EXPECT_TRUE(qel::test::PollUntil(
      [&] { return std::filesystem::file_size(file_) >= at_credit + 2 * buffer_bytes; }));
  driver->Shutdown();
  // Read after Shutdown, when the device no longer adds to the file.
  const std::vector<float> played = ReadFloats(file_);
  // Without this check an empty file would pass the comparison below, with zero zeros among zero
  // floats.
  ASSERT_FALSE(played.empty());
  EXPECT_EQ(std::count(played.begin(), played.end(), 0.0f),
            static_cast<std::ptrdiff_t>(played.size()));
}

}  // namespace
