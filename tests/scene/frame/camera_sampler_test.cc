// The camera sampler over a guest address space, one pass at a time on a
// fake 10 MHz clock, and the smoother over queued samples.

#include "scene/frame/camera_sampler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include "camera_test_views.h"
#include "guest_space_fixture.h"
#include "qel_test/log_capture.h"
#include "qel_test/poll.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/temp_dir.h"
#include "scene/diagnostics/native_diagnostics.h"
#include "scene/diagnostics/signal_recordings.h"
#include "scene/frame/scene_state.h"
#include "scene/frame/synthetic_pan.h"
#include "scene/scene_clock.h"
#include "scene/vr_camera_link.h"

namespace sorvane::native_scene {
namespace {

using test::kProjection;
using test::YawView;

// Drives the camera sampler by hand against a camera object in emulated guest memory, then feeds
// the smoother queued poses at chosen times. A test sets up guest memory, the VR hook and the fake
// clock, runs passes one at a time, and reads the shared sample queue back under its mutex. The
// smoothing tests skip the sampler and push samples straight into that queue, so pose times and
// positions are exact inputs. Scene state, the clock and the VR hook are process-wide, so the
// fixture resets them around each test, and many table rows reset the scene state again.
constexpr std::uint32_t kCamera = 0x40710000;
// The fixture commits one page at kCamera and nothing here, so a guarded read of this address
// fails.
constexpr std::uint32_t kUncommitted = 0x50000000;

// One tick is 100 ns. Atomic because it is a plain global that a tick source may read from another
// thread.
std::atomic<std::uint64_t> fake_ticks{0};
std::uint64_t FakeTicks() { return fake_ticks.load(); }
// Whole ticks only: 1,000,000 ns adds 10,000 ticks, and a remainder below 100 ns is dropped.
void AdvanceNs(std::int64_t ns) { fake_ticks.fetch_add(std::uint64_t(ns / 100)); }
// Tests compare sample times with this by EXPECT_EQ. Tick counts here stay near 1e10, far below
// 2^53, so the conversion to double is exact and the one division rounds the same way each time.
double Now() { return double(fake_ticks.load()) / 1e7; }

// The VR bridge's view of the camera, when it has one.
bool vr_overrides = false;
float vr_view[16];
// Counted before the link decides whether to answer, so a test can show that a pass did not even
// ask for the VR view.
int vr_asked = 0;
bool OverriddenView(std::uint32_t, float (&out)[16]) {
  ++vr_asked;
  if (!vr_overrides) return false;
  std::memcpy(out, vr_view, sizeof(out));
  return true;
}

// A guarded read after which the game rewrites the camera's first byte, so
// the second copy differs from the first.
std::uint8_t* torn_target = nullptr;
bool TornRead(const std::uint8_t* base, std::uint32_t address, void* out, std::size_t size) {
  // The flip must follow the read: the first copy holds the original byte, the second the changed
  // one. The result of the real read is passed on, so the pass sees a successful but inconsistent
  // read, not a fault.
  const bool read = ReadGuestBytes(base, address, out, size);
  *torn_target ^= 0x01;
  return read;
}

// Fixture with one plausible tracked camera, a clock that moves only when told to, and a VR link
// that declines until a test sets vr_overrides. A single pass right after SetUp therefore queues
// one sample.
class CameraSamplerTest : public test::GuestSpaceTest {
 protected:
  void SetUp() override {
    // The base class must come first, as Commit, WriteCamera and base() need its guest space.
    GuestSpaceTest::SetUp();
    ResetSceneStateForTesting();
    // Starts the clock at 1000 s: 10,000,000 ticks a second times 1000.
    fake_ticks = 10'000'000ull * 1000;
    SetSceneTickSourceForTesting(&FakeTicks, 10'000'000);
    vr_overrides = false;
    vr_asked = 0;
    VrCameraLink vr;
    vr.get_overridden_view_matrix = &OverriddenView;
    RegisterVrCameraLink(vr);
    space_.Commit(kCamera, 0x1000);
    YawView(10.0, 1.0f, 2.0f, 3.0f, view_);
    WriteCamera(view_, kProjection);
    SetTrackedCamera(base(), kCamera);
  }
  // Hooks are removed before the base class takes the guest space down, so nothing global is left
  // pointing at this test's functions or memory.
  void TearDown() override {
    RegisterVrCameraLink({});
    SetCamSamplerReaderForTesting(nullptr);
    SetCamSamplerLauncherForTesting(nullptr);
    SetSceneTickSourceForTesting(nullptr, 0);
    ResetSceneStateForTesting();
    GuestSpaceTest::TearDown();
  }

  // Stores both matrices element by element, four bytes apart, at the offsets the sampler reads.
  // It changes guest memory only; a pass has to run before the queue shows it.
  void WriteCamera(const float (&view)[16], const float (&projection)[16]) {
    for (int i = 0; i < 16; ++i) {
      WriteFloat(kCamera + kCameraObjectView + 4 * i, view[i]);
      WriteFloat(kCamera + kCameraObjectProjection + 4 * i, projection[i]);
    }
  }
  // One pass a millisecond.
  void Passes(int n) {
    for (int i = 0; i < n; ++i) {
      RunCamSamplerPass();
      // The clock moves after the pass, so pass k runs at start + k ms and the first one runs
      // exactly at a Now() taken just before the call.
      AdvanceNs(1'000'000);
    }
  }
  // Returns a copy taken under the lock and leaves the queue as it was, so later calls still see
  // the earlier samples.
  static std::vector<CameraSample> Queued() {
    CameraSampleQueue& queue = GetCameraSampleQueue();
    std::lock_guard lock(queue.mutex);
    return queue.samples;
  }

  float view_[16];
};

TEST_F(CameraSamplerTest, HostTimeIsTheCounterInExactNanoseconds) {
  struct Row {
    std::uint64_t ticks;
    std::uint64_t frequency;
    std::int64_t ns;
  };
  // Each result is whole seconds plus the remainder's share: 12 ticks past 5 s at 24 MHz add 12 *
  // 1e9 / 24e6 = 500 ns. Multiplying the billion-second tick count by 1e9 directly would need
  // about 2.4e25, beyond 64 bits. A frequency of 0 gives 0 instead of a division by zero.
  const Row rows[] = {
      {123'456'789, 10'000'000, 12'345'678'900},
      {24'000'000ull * 5 + 12, 24'000'000, 5'000'000'500},
      {1, 24'000'000, 41},  // 41.67 ns, truncated
      // A billion seconds: neither part's product overflows.
      {24'000'000ull * 1'000'000'000 + 23'999'999, 24'000'000, 1'000'000'000'999'999'958},
      {19'200'000ull * 3 + 7, 19'200'000, 3'000'000'364},
      {5, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.ticks << " at " << row.frequency);
    EXPECT_EQ(TicksToNanoseconds(row.ticks, row.frequency), row.ns);
  }
  // Static so that the lambda can read it without a capture and still convert to a plain function
  // pointer. Six ticks at 24 MHz are the 250 ns expected below.
  static std::uint64_t ticks = 24'000'000ull * 7 + 6;
  SetSceneTickSourceForTesting([] { return ticks; }, 24'000'000);
  EXPECT_EQ(HostSeconds(), 7'000'000'250 / 1e9);
}

TEST_F(CameraSamplerTest, AStillCameraIsSampledOnceAtTheFirstPassThatSeesIt) {
  const double first = Now();
  Passes(5);
  std::vector<CameraSample> samples = Queued();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].time, first);
  EXPECT_EQ(std::memcmp(samples[0].view, view_, sizeof(view_)), 0);
  EXPECT_EQ(std::memcmp(samples[0].projection, kProjection, sizeof(kProjection)), 0);

  YawView(11.0, 1.0f, 2.0f, 3.0f, view_);
  WriteCamera(view_, kProjection);
  const double moved = Now();
  // Three passes over the moved camera add one sample, stamped with the first of them; the two
  // repeats are skipped as unchanged.
  Passes(3);
  samples = Queued();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[1].time, moved);
}

TEST_F(CameraSamplerTest, AcceptedSamplesJoinARunningCameraSignal) {
  qel::test::TempDir root;
  ResetSceneStateForTesting();
  SetTrackedCamera(base(), kCamera);
  SetDiagnosticsRootForTesting(root.path());
  SetWallClockForTesting([]() -> long long { return 1700000000; });
  Passes(1);  // before the recording: not in it
  RecordCameraSignal(1.0);
  // The camera has to move here, because a second pass over an unchanged view would queue nothing
  // to record.
  YawView(30.0, 1.0f, 2.0f, 3.0f, view_);
  WriteCamera(view_, kProjection);
  const double sampled = Now();
  Passes(1);
  CamSigFrameTick(Now() + 2.0, view_, nullptr, 0.0);  // past the end: written
  // The file is written in the background, so reading it before the writer count drops to zero
  // could find it missing or incomplete.
  ASSERT_TRUE(qel::test::PollUntil([] { return SignalWritersRunningForTesting() == 0; }));
  const std::string text =
      qel::test::TempDir::ReadFile(root.path() / "logs" / "cam_signal_1700000000.csv");
  char line[96];
  // The leading newline anchors the match to the start of a line, where 0 is the kind column. The
  // yaw goes through ViewYawDegrees, so the expected text is rounded from the same float view.
  std::snprintf(line, sizeof(line), "\n0,%.6f,0.000000,%.5f\n", sampled,
                double(ViewYawDegrees(view_)));
  EXPECT_NE(text.find(line), std::string::npos) << text;
  // One kind-0 line: the sample before the recording is not in it.
  EXPECT_EQ(text.find("\n0,", text.find(line) + 1), std::string::npos) << text;
  // Done here because locals are destroyed before TearDown runs, and root should still exist while
  // the recording state is reset.
  ResetSceneStateForTesting();
}

TEST_F(CameraSamplerTest, SkipsTornFaultingAndImplausibleSamples) {
  struct Row {
    const char* name;
    std::function<void()> prepare;
    bool queued;
  };
  // Scales the view's first three elements, which multiplies their squared length by factor
  // squared: 0.94 gives 0.8836 and is rejected, 0.96 gives 0.9216 and passes. The rows thus
  // bracket both ends of the accepted band. The inner lambda copies factor, since it runs after
  // this call has returned.
  const auto scale_first_row = [this](float factor) {
    return [this, factor] {
      float view[16];
      std::memcpy(view, view_, sizeof(view));
      for (int i = 0; i < 3; ++i) view[i] *= factor;
      WriteCamera(view, kProjection);
    };
  };
  const Row rows[] = {
      {"plausible", [] {}, true},
      {"torn",
       [this] {
         // Byte 60 is where element 15 of the view begins (4 * 15). The target must be set before
         // TornRead is installed, which dereferences it on each read.
         torn_target = space_.at(kCamera + kCameraObjectView + 60);
         SetCamSamplerReaderForTesting(&TornRead);
       },
       false},
      {"faulting", [this] { SetTrackedCamera(base(), kUncommitted); }, false},
      {"no camera", [this] { SetTrackedCamera(base(), 0); }, false},
      {"no memory base", [] { SetTrackedCamera(nullptr, kCamera); }, false},
      {"projection [2][3] not 1",
       [this] {
         float projection[16];
         std::memcpy(projection, kProjection, sizeof(projection));
         // Element [2][3] is index 2 * 4 + 3 = 11.
         projection[11] = 0.999f;
         WriteCamera(view_, projection);
       },
       false},
      {"first row squared 0.884", scale_first_row(0.94f), false},
      {"first row squared 0.922", scale_first_row(0.96f), true},
      {"first row squared 1.082", scale_first_row(1.04f), true},
      {"first row squared 1.124", scale_first_row(1.06f), false},
      {"the VR view in place of the game's",
       [] {
         vr_overrides = true;
         YawView(40.0, 0.0f, 0.0f, 0.0f, vr_view);
       },
       true},
      {"an implausible VR view",
       [] {
         vr_overrides = true;
         std::memset(vr_view, 0, sizeof(vr_view));
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row starts from a working camera and an empty queue, and prepare then spoils or
    // replaces one thing. It has to run last, or the restoring calls would undo it.
    ResetSceneStateForTesting();
    SetCamSamplerReaderForTesting(nullptr);
    vr_overrides = false;
    WriteCamera(view_, kProjection);
    SetTrackedCamera(base(), kCamera);
    row.prepare();
    Passes(1);
    const std::vector<CameraSample> samples = Queued();
    ASSERT_EQ(samples.size(), row.queued ? 1u : 0u);
    if (row.queued && vr_overrides) {
      EXPECT_EQ(std::memcmp(samples[0].view, vr_view, sizeof(vr_view)), 0);
    }
  }
}

TEST_F(CameraSamplerTest, TheQueueHoldsAtMost256Samples) {
  for (int i = 0; i < 300; ++i) {
    // Moving x by 0.01 each pass keeps the unchanged-camera check from skipping any, and lets the
    // position tell which sample was kept: index 255 sits at 2.55. Nothing drains the queue here,
    // so it fills.
    YawView(10.0, float(i) * 0.01f, 2.0f, 3.0f, view_);
    WriteCamera(view_, kProjection);
    Passes(1);
  }
  const std::vector<CameraSample> samples = Queued();
  ASSERT_EQ(samples.size(), kMaxQueuedCameraSamples);
  // The newest kept is the 256th; the later ones were dropped.
  float position[3];
  ViewMatrixPosition(samples.back().view, position);
  EXPECT_NEAR(position[0], 2.55f, 1e-4f);
}

TEST_F(CameraSamplerTest, TheSyntheticPanSamplesAt4_5_6_4_6_5Milliseconds) {
  {
    // The basis is shared state with its own mutex. It is filled in before the pan mode is
    // switched on, and its start time equals start below because the clock does not move in
    // between.
    std::lock_guard lock(SyntheticPanMutex());
    SyntheticPanBasis& basis = GetSyntheticPanBasis();
    basis = SyntheticPanBasis{};
    basis.right[0] = basis.up[1] = basis.forward[2] = 1.0f;
    std::memcpy(basis.proj, kProjection, sizeof(basis.proj));
    basis.start_time = Now();
  }
  SetSamplerSyntheticPanMode(3);
  const double start = Now();
  Passes(60);
  const std::vector<CameraSample> samples = Queued();
  ASSERT_EQ(samples.size(), 12u);  // at 0, 4, 9, 15, 19, 25, 30, ... 55 ms
  // One cycle of gaps adds up to 30 ms. Sixty passes cover 0 to 59 ms, so the last sample falls at
  // 55 ms and the one due at 60 ms is not reached.
  const double expected_ms[6] = {4, 5, 6, 4, 6, 5};
  EXPECT_EQ(samples[0].time, start);
  for (std::size_t i = 1; i < samples.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR((samples[i].time - samples[i - 1].time) * 1e3, expected_ms[(i - 1) % 6], 1e-6);
    EXPECT_EQ(std::memcmp(samples[i].projection, kProjection, sizeof(kProjection)), 0);
  }
  // Neither the game's camera nor the VR view is read meanwhile.
  EXPECT_EQ(vr_asked, 0);
  // The pan turns at the rate's 90 degrees a second.
  float expected[16];
  {
    std::lock_guard lock(SyntheticPanMutex());
    // SyntheticPanView takes no basis argument, so the lock is held across the call. The last
    // sample, 55 ms in, is expected at 90 * 0.055 = 4.95 degrees.
    SyntheticPanView(90.0 * (samples[11].time - start), expected);
    GetSyntheticPanBasis() = SyntheticPanBasis{};
  }
  for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(samples[11].view[i], expected[i]) << i;
}

TEST_F(CameraSamplerTest, WithTheSceneOffThePassReadsNothing) {
  qel::test::ScopedSetting scene_off("sorvane_native_render_scene", "false");
  // Covers the game camera and the synthetic pan. The tracked camera is plausible in both rounds,
  // so only the setting holds the samples back.
  for (const int mode : {0, 3}) {
    SCOPED_TRACE(mode);
    SetSamplerSyntheticPanMode(mode);
    Passes(10);
    EXPECT_TRUE(Queued().empty());
    EXPECT_EQ(vr_asked, 0);
  }
}

std::atomic<int> launches{0};
void CountLaunch() { launches.fetch_add(1); }

TEST_F(CameraSamplerTest, TwoThreadsStartOneSampler) {
  qel::test::LogCapture log;
  // The counter stands in for the real launcher, so no sampler thread runs alongside the test.
  SetCamSamplerLauncherForTesting(&CountLaunch);
  launches = 0;
  std::atomic<int> ready{0};
  auto start = [&] {
    ready.fetch_add(1);
    // Each thread announces itself and spins until both have, so the two calls to EnsureCamSampler
    // start as close together as possible.
    while (ready.load() < 2) {
    }
    EnsureCamSampler();
  };
  std::thread a(start), b(start);
  a.join();
  b.join();
  EnsureCamSampler();
  EXPECT_EQ(launches.load(), 1);
  EXPECT_EQ(log.Count("native-scene: camera sampler thread started (~1 kHz)"), 1);
}

// --- Smoothing.

class SmoothCameraTest : public CameraSamplerTest {
 protected:
  void SetUp() override {
    CameraSamplerTest::SetUp();
    Restart();
  }
  // A fresh smoother that sees unchanged guest views and has passed its
  // check, unless a case asks otherwise.
  void Restart() {
    ResetSceneStateForTesting();
    SmoothCameraState& s = GetSmoothCameraState();
    YawView(0.0, 0.0f, 0.0f, 0.0f, guest_view_);
    // Makes the view passed by Smooth(now) count as unchanged. An unchanged guest view does not
    // join the ring even when samples run dry, so Push alone supplies poses.
    std::memcpy(s.last_guest_view, guest_view_, sizeof(guest_view_));
    s.self_check_done = true;
  }

  // Goes straight into the queue, past the sampler's plausibility checks and its size limit. The
  // smoother picks the sample up on the next Smooth call.
  static void Push(double time, double yaw_deg, float x) {
    CameraSample sample;
    sample.time = time;
    YawView(yaw_deg, x, 0.0f, 0.0f, sample.view);
    std::memcpy(sample.projection, kProjection, sizeof(kProjection));
    CameraSampleQueue& queue = GetCameraSampleQueue();
    std::lock_guard lock(queue.mutex);
    queue.samples.push_back(sample);
  }
  bool Smooth(double now) { return Smooth(now, guest_view_, 0.0f); }
  // Multiplies view by projection the way the game's own matrix is built, so the reconstruction
  // check would agree. guest_x must repeat the x given to guest_view, as the position is passed
  // separately.
  bool Smooth(double now, const float (&guest_view)[16], float guest_x) {
    float frame_view_proj[16];
    test::Multiply(guest_view, kProjection, frame_view_proj);
    const float frame_position[3] = {guest_x, 0.0f, 0.0f};
    return SmoothCamera(guest_view, kProjection, frame_view_proj, frame_position, now, view_proj_,
                        position_);
  }
  // The ring's position along x at `t`, interpolated linearly between the
  // poses pushed at `times` with `xs`.
  static float LinearX(const std::vector<double>& times, const std::vector<float>& xs, double t) {
    // Clamps before the first and after the last pose. In between, the first time not below t
    // closes the segment, so times must rise strictly or the division would be by zero.
    if (t <= times.front()) return xs.front();
    for (std::size_t i = 1; i < times.size(); ++i) {
      if (t <= times[i]) {
        return float(xs[i - 1] +
                     (xs[i] - xs[i - 1]) * (t - times[i - 1]) / (times[i] - times[i - 1]));
      }
    }
    return xs.back();
  }

  float guest_view_[16];
  float view_proj_[16] = {};
  float position_[3] = {};
};

TEST_F(SmoothCameraTest, NeedsThreePosesAndANewestAtMost100msOld) {
  const double t0 = 1000.0;
  Push(t0, 0.0, 0.0f);
  Push(t0 + 0.005, 0.0, 0.01f);
  EXPECT_FALSE(Smooth(t0 + 0.01));
  Push(t0 + 0.010, 0.0, 0.02f);
  EXPECT_TRUE(Smooth(t0 + 0.05));
  EXPECT_TRUE(GetSmoothCameraState().smoothed_valid);
  // The newest pose is at t0 + 0.010, so these two calls find it 99.5 and 100.5 ms old. Staying
  // off exactly 100 ms keeps rounding at times near 1000 s from deciding the result.
  EXPECT_TRUE(Smooth(t0 + 0.1095));
  EXPECT_FALSE(Smooth(t0 + 0.1105));
  EXPECT_FALSE(GetSmoothCameraState().smoothed_valid);
  EXPECT_FALSE(GetSmoothCameraState().playing);
  // The first pose after the stillness restarts the ring.
  Push(t0 + 0.2, 0.0, 0.03f);
  EXPECT_FALSE(Smooth(t0 + 0.2));
  EXPECT_EQ(GetSmoothCameraState().count, 1);
}

TEST_F(SmoothCameraTest, TheFramePoseJoinsOnlyAStarvedRing) {
  const double t0 = 1000.0;
  for (int i = 0; i < 3; ++i) Push(t0 + 0.005 * i, 0.0, 0.01f * float(i));
  float guest[16];
  YawView(0.5, 0.05f, 0.0f, 0.0f, guest);
  Smooth(t0 + 0.059, guest, 0.05f);  // 49 ms after the newest sample
  EXPECT_EQ(GetSmoothCameraState().count, 3);
  // The view changes again so that it still counts as new if the previous call remembered the 0.5
  // degree one.
  YawView(0.6, 0.06f, 0.0f, 0.0f, guest);
  Smooth(t0 + 0.061, guest, 0.06f);  // 51 ms
  const SmoothCameraState& s = GetSmoothCameraState();
  EXPECT_EQ(s.count, 4);
  EXPECT_EQ(s.ring[s.head].time, t0 + 0.061);
  EXPECT_EQ(s.ring[s.head].position[0], 0.06f);
  EXPECT_EQ(s.last_ingested_time, t0 + 0.061);
}

TEST_F(SmoothCameraTest, CutsResetTheRingAndPlaybackResumesAtThreePosesWithoutBoxcar) {
  struct Row {
    const char* name;
    double yaw_deg;
    float x;
    bool cut;
  };
  // Moves are measured from the third pose at x = 0.02, so 4.92 is a step of 4.9 and 5.12 one of
  // 5.1. The limits lie between each pair of rows.
  const Row rows[] = {
      {"turn of 51 degrees", 51.0, 0.03f, false},
      {"turn of 53 degrees", 53.0, 0.03f, true},
      {"move of 4.9 units", 0.0, 4.92f, false},
      {"move of 5.1 units", 0.0, 5.12f, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Restart();
    const double t0 = 1000.0;
    for (int i = 0; i < 3; ++i) Push(t0 + 0.005 * i, 0.0, 0.01f * float(i));
    ASSERT_TRUE(Smooth(t0 + 0.01));
    const double t = t0 + 0.015;
    Push(t, row.yaw_deg, row.x);
    EXPECT_EQ(Smooth(t), !row.cut);
    EXPECT_EQ(GetSmoothCameraState().count, row.cut ? 1 : 4);
    if (!row.cut) continue;
    // After the cut: poses 20 ms apart moving 1 then 4 units, so that a
    // window across the middle pose would average away from the line.
    Push(t + 0.02, row.yaw_deg, row.x + 1.0f);
    EXPECT_FALSE(Smooth(t + 0.02));
    // This step is 3.99 units, and the one before it 1, so neither counts as another cut and the
    // ring reaches three poses.
    Push(t + 0.04, row.yaw_deg, row.x + 5.0f - 0.01f);
    ASSERT_TRUE(Smooth(t + 0.04));
    const double play = GetSmoothCameraState().play_time;
    EXPECT_EQ(GetSmoothCameraState().last_smoothed_pose.time, play);
    EXPECT_NEAR(position_[0],
                LinearX({t, t + 0.02, t + 0.04}, {row.x, row.x + 1.0f, row.x + 4.99f}, play),
                1e-4f);
  }
}

TEST_F(SmoothCameraTest, TheFilterSettingSetsTheWindow) {
  // Twelve poses 20 ms apart on a curve.
  const double t0 = 1000.0;
  std::vector<double> times;
  std::vector<float> xs;
  for (int i = 0; i < 12; ++i) {
    times.push_back(t0 + 0.02 * i);
    // The largest step is 0.05 * (121 - 100) = 1.05 units, well below a cut, so all twelve poses
    // stay in one ring.
    xs.push_back(0.05f * float(i * i));
  }
  const double newest = times.back();
  auto run = [&](const char* filter_ms, float(&position)[3]) {
    qel::test::ScopedSetting filter("sorvane_native_render_scene_smooth_camera_filter_ms",
                                    filter_ms);
    // A fresh state starts the play clock on its target. Without it the clock would carry on from
    // the previous window and only creep toward the new delay.
    Restart();
    for (std::size_t i = 0; i < times.size(); ++i) Push(times[i], 0.0, xs[i]);
    EXPECT_TRUE(Smooth(newest));
    std::memcpy(position, position_, sizeof(position));
    const SmoothCameraState& s = GetSmoothCameraState();
    return newest - s.play_time - s.sample_interval;  // the delay beyond one interval
  };
  float single[3], wide[3], widest[3], narrower[3];
  // No window: one interpolation, two intervals back.
  run("0", single);
  // The state survives the return from run, so the interval it measured can be read here. The
  // later runs push the same poses, which makes it valid for them too.
  const double interval = GetSmoothCameraState().sample_interval;
  EXPECT_NEAR(single[0], LinearX(times, xs, newest - 2.0 * interval), 1e-4f);
  // A window of 200 ms and the cap of a larger setting.
  EXPECT_NEAR(run("200", wide), 0.1, 1e-9);
  EXPECT_NEAR(run("500", widest), 0.1, 1e-9);
  EXPECT_EQ(std::memcmp(wide, widest, sizeof(wide)), 0);
  EXPECT_NEAR(run("150", narrower), 0.075, 1e-9);
  EXPECT_NE(narrower[0], wide[0]);
  // A window across the curve's bend averages above the line through it.
  EXPECT_GT(wide[0], LinearX(times, xs, newest - 0.1 - interval) + 1e-3f);
}

TEST_F(SmoothCameraTest, ThePlayClockSnapsLargeErrorsAndCorrectsSmallOnes) {
  struct Row {
    const char* name;
    const char* filter_ms;
    double step;           // seconds between the two calls
    double expected_play;  // relative to the newest pose
  };
  // The first call plays two intervals (10 ms) back with no window; the
  // second predicts play + step against the new target.
  const Row rows[] = {
      // target -0.105, predicted +0.04: an error of -0.145 snaps.
      {"snap", "200", 0.05, -0.105},
      // target -0.03, predicted 0: 6 % of -0.03.
      {"correct", "50", 0.01, -0.0018},
      // On target: unchanged.
      {"on target", "0", 0.0, -0.01},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Restart();
    const double t0 = 1000.0;
    for (int i = 0; i < 8; ++i) Push(t0 + 0.005 * i, 0.0, 0.001f * float(i));
    const double newest = t0 + 0.035;
    {
      qel::test::ScopedSetting filter("sorvane_native_render_scene_smooth_camera_filter_ms", "0");
      ASSERT_TRUE(Smooth(newest));
    }
    EXPECT_NEAR(GetSmoothCameraState().play_time - newest, -0.01, 1e-9);
    qel::test::ScopedSetting filter("sorvane_native_render_scene_smooth_camera_filter_ms",
                                    row.filter_ms);
    // Even with a step of 0.05 the newest pose is only 50 ms old, and the unchanged guest view
    // adds none. The target stays tied to that pose: half of 50 ms plus one 5 ms interval gives
    // -0.03.
    ASSERT_TRUE(Smooth(newest + row.step));
    EXPECT_NEAR(GetSmoothCameraState().play_time - newest, row.expected_play, 1e-9);
  }
}

TEST_F(SmoothCameraTest, AFailedFirstCheckDisablesSmoothingForTheRun) {
  struct Row {
    const char* name;
    float factor;  // on the guest view-projection's [0][0]
    bool bad;
  };
  const Row rows[] = {
      {"agrees", 1.0f, false}, {"0.5 % off", 1.005f, false}, {"2 % off", 1.02f, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Uses the bare reset rather than Restart, which would mark the check as already done.
    ResetSceneStateForTesting();
    qel::test::LogCapture log;
    const double t0 = 1000.0;
    for (int i = 0; i < 3; ++i) Push(t0 + 0.005 * i, 10.0, 0.01f * float(i));
    float guest[16], frame_view_proj[16];
    YawView(10.0, 0.02f, 0.0f, 0.0f, guest);
    test::Multiply(guest, kProjection, frame_view_proj);
    frame_view_proj[0] *= row.factor;
    const float frame_position[3] = {0.02f, 0.0f, 0.0f};
    EXPECT_EQ(SmoothCamera(guest, kProjection, frame_view_proj, frame_position, t0 + 0.01,
                           view_proj_, position_),
              !row.bad);
    EXPECT_EQ(log.Count("native-scene: smooth-camera reconstruction check max_rel="), 1);
    EXPECT_EQ(log.Count(" (BAD - smoothing disabled this run)"), row.bad ? 1 : 0);
    // Later calls, with more poses and another guest view: checked once only.
    for (int i = 3; i < 6; ++i) Push(t0 + 0.005 * i, 10.0, 0.01f * float(i));
    // frame_view_proj is deliberately not rebuilt, so it no longer matches this view. The call
    // still succeeds in the rows that passed, which shows that the check is not repeated.
    YawView(10.0, 0.05f, 0.0f, 0.0f, guest);
    EXPECT_EQ(SmoothCamera(guest, kProjection, frame_view_proj, frame_position, t0 + 0.025,
                           view_proj_, position_),
              !row.bad);
    // A negative count marks smoothing as disabled, and pushing more poses does not bring it back.
    EXPECT_EQ(GetSmoothCameraState().count < 0, row.bad);
    EXPECT_EQ(log.Count("native-scene: smooth-camera reconstruction check max_rel="), 1);
  }
}

TEST_F(SmoothCameraTest, TheOutputIsTheSmoothedPoseTimesTheProjection) {
  const double t0 = 1000.0;
  // Three identical poses make the smoothed pose the same whatever the play time or window, so
  // what is tested is the product and its order, view times projection.
  for (int i = 0; i < 3; ++i) Push(t0 + 0.005 * i, 20.0, 1.0f);
  ASSERT_TRUE(Smooth(t0 + 0.01));
  float view[16], expected[16];
  YawView(20.0, 1.0f, 0.0f, 0.0f, view);
  test::Multiply(view, kProjection, expected);
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(view_proj_[i], expected[i], 1e-5f) << i;
  EXPECT_NEAR(position_[0], 1.0f, 1e-5f);
}

}  // namespace
}  // namespace sorvane::native_scene
