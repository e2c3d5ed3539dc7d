// The movie yield over the decoder heartbeat and the overlay's movie quads,
// the front-end screen stack test and the editor UI passes.

#include "renderer/frame/movie_yield.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "capture/capture_state.h"
#include "capture/capture_stats.h"
#include "capture/guest/guarded_guest_read.h"
#include "capture/hooks/scene_switch.h"
#include "qel/graphics/native_guest_output.h"
#include "qel_test/guest_address_space.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "renderer/frame/setting_hold.h"
#include "renderer/renderer_state.h"
#include "scene/scene_clock.h"

namespace sorvane::native_scene {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr const char* kPlaying =
    "native-scene: FMV playing - yielding to emulated output (MovieDecoder heartbeat; "
    "substitution did not engage)";
constexpr const char* kEnded = "native-scene: FMV ended - native output resumes";

std::int64_t now_ns = 0;
std::int64_t NowNs() { return now_ns; }
std::uint64_t NowTicks() { return static_cast<std::uint64_t>(now_ns); }

class MovieYieldTest : public testing::Test {
 protected:
  void SetUp() override {
    now_ns = 10'000 * kMs;
    SetCaptureClockForTesting(&NowNs);
    SetSceneTickSourceForTesting(&NowTicks, 1'000'000'000);
    ResetCaptureStateForTesting();
    ResetRendererStateForTesting();
  }
  void TearDown() override {
    ResetRendererStateForTesting();
    SetCaptureClockForTesting(nullptr);
    SetSceneTickSourceForTesting(nullptr, 0);
  }
};

// How a run of frames goes: a frame every 10 ms for `frames_ms`, a
// heartbeat every 33 ms until `heartbeat_ms` (from the start), a movie quad
// seen every frame until `seen_ms`, and one drawn natively every frame
// while `drawn` holds.
struct MovieRun {
  std::int64_t frames_ms;
  std::int64_t heartbeat_ms;
  std::int64_t seen_ms;
  bool drawn;
};

// The times (ms from the start) at which the answer changed.
std::vector<std::int64_t> Changes(const MovieRun& run) {
  const std::int64_t start = now_ns;
  std::int64_t next_heartbeat = start;
  bool last = false;
  std::vector<std::int64_t> changes;
  for (std::int64_t t = 0; t <= run.frames_ms; t += 10) {
    now_ns = start + t * kMs;
    if (t < run.heartbeat_ms && now_ns >= next_heartbeat) {
      StampMovieHeartbeat();
      next_heartbeat += 33 * kMs;
    }
    if (t < run.seen_ms) NoteMovieQuadSeen(now_ns);
    if (run.drawn) NoteMovieQuadDrawnNatively(now_ns);
    const bool answer = YieldForMovie();
    if (answer != last) changes.push_back(t);
    last = answer;
  }
  return changes;
}

TEST_F(MovieYieldTest, YieldsFromFourTenthsIntoAHeartbeatRunUntilHalfASecondAfterIt) {
  struct Row {
    const char* name;
    MovieRun run;
    std::vector<std::int64_t> changes;
    int playing_lines;
    int ended_lines;
  } rows[] = {
      // Heartbeats land on the first frame at or after each 33 ms mark: the
      // last of a 2 s run at 1980 ms, of a 0.3 s run at 270 ms.
      {"quads never drawn natively", {3000, 2000, 3000, false}, {400, 2480}, 1, 1},
      {"quads drawn natively", {3000, 2000, 3000, true}, {}, 0, 0},
      {"no movie quad seen", {3000, 2000, 0, false}, {}, 0, 0},
      {"quads stop: yields until their 0.5 s lapse", {3000, 2000, 1000, false}, {400, 1490}, 1, 1},
      {"heartbeats for 0.3 s keep the run open 0.5 s", {1000, 300, 1000, false}, {400, 770}, 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetRendererStateForTesting();
    ResetCaptureStateForTesting();
    qel::test::LogCapture log;
    EXPECT_EQ(Changes(row.run), row.changes);
    EXPECT_EQ(log.Count(spdlog::level::info, kPlaying, "core"), row.playing_lines);
    EXPECT_EQ(log.Count(spdlog::level::info, kEnded, "core"), row.ended_lines);
    now_ns += 10'000 * kMs;
  }
}

TEST_F(MovieYieldTest, NoMovieOrTheSettingOffIsFalseAndSilent) {
  qel::test::LogCapture log;
  NoteMovieQuadSeen(now_ns);
  EXPECT_FALSE(YieldForMovie());

  // Mid-yield, the setting off answers false and leaves the state: back on,
  // the same run yields again without a new line.
  EXPECT_EQ(Changes({600, 600, 600, false}), (std::vector<std::int64_t>{400}));
  {
    qel::test::ScopedSetting off("sorvane_native_render_scene_fmv_yield", "false");
    EXPECT_FALSE(YieldForMovie());
  }
  EXPECT_TRUE(YieldForMovie());
  EXPECT_EQ(log.Count(kPlaying), 1);
  EXPECT_EQ(log.Count(kEnded), 0);
}

constexpr std::uint32_t kManagerPointer = 0x830CFE14;
constexpr std::uint32_t kManager = 0x40000000;
constexpr std::uint32_t kStack = 0x40010000;

class FrontEndStackTest : public MovieYieldTest {
 protected:
  void SetUp() override {
    MovieYieldTest::SetUp();
    InstallGuardedReadHandler();
    space_.Commit(kManagerPointer, 4);
    space_.Commit(kManager, 0x1000);
    space_.Commit(kStack, 0x1000);
  }
  void TearDown() override {
    UninstallGuardedReadHandler();
    MovieYieldTest::TearDown();
  }
  // A stack of `bytes` bytes at kStack holding `screens` (the rest 0).
  void WriteStack(std::uint32_t bytes, const std::vector<std::uint32_t>& screens,
                  std::uint32_t begin = kStack) {
    space_.Write32(kManagerPointer, kManager);
    space_.Write32(kManager + 528, begin);
    space_.Write32(kManager + 532, begin + bytes);
    for (std::uint32_t i = 0; i * 20 < 0x1000 - 20; ++i) {
      space_.Write32(kStack + i * 20, i < screens.size() ? screens[i] : 0);
    }
  }

  qel::test::GuestAddressSpace space_;
};

TEST_F(FrontEndStackTest, OnlyAUsableStackWithAScreenOtherThanTheRootCounts) {
  std::vector<std::uint32_t> last_of_16(16, 0);
  last_of_16[15] = 9;
  std::vector<std::uint32_t> last_of_21(21, 0);
  last_of_21[20] = 9;
  struct Row {
    const char* name;
    std::uint32_t bytes;
    std::vector<std::uint32_t> screens;
    bool expect;
  } rows[] = {
      {"root only", 20, {0}, false},
      {"root and an editor screen", 40, {0, 7}, true},
      {"16 entries, the last non-root", 320, last_of_16, true},
      {"21 entries are unusable", 420, last_of_21, false},
      {"a non-root screen past the end", 20, {0, 7}, false},
      {"19 bytes", 19, {7}, false},
      {"empty", 0, {7}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteStack(row.bytes, row.screens);
    EXPECT_EQ(HasNonRootFrontEndScreen(space_.base()), row.expect);
  }
  EXPECT_FALSE(HasNonRootFrontEndScreen(nullptr));
  WriteStack(40, {0, 7});
  space_.Write32(kManagerPointer, 0);
  EXPECT_FALSE(HasNonRootFrontEndScreen(space_.base()));
  // A stack on pages never committed.
  WriteStack(40, {0, 7}, 0x50000000);
  EXPECT_FALSE(HasNonRootFrontEndScreen(space_.base()));
}

TEST_F(FrontEndStackTest, EditorPassesLiftSuppressionOnceAndRestoreOnlyWhatTheyChanged) {
  constexpr const char* kEnabled = "VRPARK_UI enabled - native stereo retained";
  constexpr const char* kDisabled = "VRPARK_UI disabled - gameplay suppression restored";
  WriteStack(60, {0, 7, 31});
  qel::cvar::Scalar<bool>& suppress = FLAGS_native_render_suppress_emulated_draws_storage_();
  {
    qel::test::ScopedScalar<bool> scoped(suppress, true);
    qel::test::LogCapture log;
    // Off without having been on: nothing.
    SetEnvironmentEditorUiPasses(space_.base(), false);
    EXPECT_EQ(log.Count("VRPARK_UI"), 0);
    EXPECT_TRUE(suppress.load());

    SetEnvironmentEditorUiPasses(space_.base(), true);
    SetEnvironmentEditorUiPasses(space_.base(), true);
    EXPECT_EQ(log.Count(spdlog::level::info,
                        "VRPARK_UI enabled - native stereo retained, emulated FE/RTT passes "
                        "execute (FE=[0,7,31])",
                        "core"),
              1);
    EXPECT_EQ(log.Count(kEnabled), 1);
    EXPECT_TRUE(EnvironmentEditorUiPassesActive());
    EXPECT_FALSE(suppress.load());
    SetEnvironmentEditorUiPasses(space_.base(), false);
    SetEnvironmentEditorUiPasses(space_.base(), false);
    EXPECT_EQ(log.Count(spdlog::level::info, kDisabled, "core"), 1);
    EXPECT_TRUE(suppress.load());
  }
  {
    // Suppression already off stays off; no usable stack lists nothing.
    qel::test::ScopedScalar<bool> scoped(suppress, false);
    WriteStack(420, {7});
    qel::test::LogCapture log;
    SetEnvironmentEditorUiPasses(space_.base(), true);
    EXPECT_EQ(log.Count("(FE=[])"), 1);
    SetEnvironmentEditorUiPasses(space_.base(), false);
    EXPECT_FALSE(suppress.load());
  }
}

}  // namespace
}  // namespace sorvane::native_scene
