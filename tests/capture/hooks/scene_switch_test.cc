// The scene switch and its drops, the one-shot requests, the settings-menu
// blur and its log budget, the decode-cache reset, the activity stamps and
// the movie-frame publication.

#include "capture/capture_state.h"
#include "capture/hooks/scene_switch.h"
#include "capture/stores/native_scene_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_stats.h"
#include "capture/hooks/scene_link.h"
#include "capture/renderer_link.h"
#include "capture/stores/mesh_decode_cache.h"
#include "guest_space_fixture.h"
#include "qel/core/cvar.h"
#include "qel/graphics/native_guest_output.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"

namespace sorvane::native_scene {
namespace {

// Nanoseconds. The capture clock is set as a plain function pointer, which can carry no fixture,
// so the time sits in a global. It is atomic because the last movie test stores to it from a
// writer thread.
std::atomic<std::int64_t> fake_now{0};
std::int64_t FakeClock() { return fake_now.load(); }

// What the links were asked, in order.
std::vector<std::string> calls;
void ResetFailure() { calls.emplace_back("reset failure"); }
void DropScene() { calls.emplace_back("drop scene"); }
void Drop2d() { calls.emplace_back("drop 2d"); }

// The settings, links, clock and capture state under test belong to the process, not to the
// fixture, so SetUp and TearDown both put them back and no test depends on the one before it.
// Links are not installed here: a test that wants the drops recorded calls InstallLinks itself.
class SceneSwitchTest : public test::GuestSpaceTest {
 protected:
  void SetUp() override {
    test::GuestSpaceTest::SetUp();
    ResetCaptureStateForTesting();
    SetRendererWarmUp(false);
    calls.clear();
    fake_now = 1'000'000'000;
    SetCaptureClockForTesting(&FakeClock);
  }
  void TearDown() override {
    SetCaptureClockForTesting(nullptr);
    RegisterSceneLink({});
    RegisterRendererLink({});
    SetRendererWarmUp(false);
    // The request is kept by the graphics library and stays set when the blur is switched off, so
    // without this line the blur test would hand it on to the next test.
    qel::graphics::RequestNativeGuestOutputPostProcess(false);
    ResetCaptureStateForTesting();
    test::GuestSpaceTest::TearDown();
  }
  void InstallLinks() {
    SceneLink scene;
    scene.drop_published_scene = &DropScene;
    scene.drop_2d_lists = &Drop2d;
    RegisterSceneLink(scene);
    RendererLink renderer;
    renderer.reset_scene_failure = &ResetFailure;
    RegisterRendererLink(renderer);
  }
};

TEST_F(SceneSwitchTest, TheSwitchIsRefusedWhileTheHookLayerIsOff) {
  qel::test::ScopedSetting hook_layer("sorvane_native_render", "false");
  qel::test::ScopedSetting scene("sorvane_native_render_scene", "false");
  InstallLinks();
  qel::test::LogCapture log;
  // The call returns the state after it, so false alone could also mean a switch from native to
  // emulated. The warning, the empty call list and the missing requests below are what show a
  // refusal.
  EXPECT_FALSE(ToggleSceneEnabled());
  EXPECT_EQ(log.Count(spdlog::level::warn, "native-scene: renderer toggle ignored", "core"), 1);
  EXPECT_FALSE(IsSceneEnabled());
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(RendererWarmUp());
  EXPECT_FALSE(TakeSceneHistoryResetRequest());
}

TEST_F(SceneSwitchTest, OnlyTheSwitchToNativeDropsAndWarmsUp) {
  qel::test::ScopedSetting hook_layer("sorvane_native_render", "true");
  qel::test::ScopedSetting scene("sorvane_native_render_scene", "false");
  InstallLinks();
  qel::test::LogCapture log;

  EXPECT_TRUE(ToggleSceneEnabled());
  EXPECT_TRUE(IsSceneEnabled());
  // The comparison is of the whole list, so it fixes the order as well as the set: the failure is
  // reset first, then the published scene goes, then the 2D lists.
  EXPECT_EQ(calls, (std::vector<std::string>{"reset failure", "drop scene", "drop 2d"}));
  EXPECT_TRUE(RendererWarmUp());
  // Taking the request also clears it. The check after the second toggle relies on that: a request
  // seen there could come only from the switch back.
  EXPECT_TRUE(TakeSceneHistoryResetRequest());

  // Clears what the switch to native left behind, so the checks below see only what the switch to
  // emulated does.
  SetRendererWarmUp(false);
  calls.clear();
  EXPECT_FALSE(ToggleSceneEnabled());
  EXPECT_FALSE(IsSceneEnabled());
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(RendererWarmUp());
  EXPECT_FALSE(TakeSceneHistoryResetRequest());

  const auto lines = log.lines();
  std::vector<std::string> switched;
  for (const auto& line : lines) {
    if (line.message.find("native-scene: switched to the") != std::string::npos) {
      switched.push_back(line.message);
    }
  }
  // An assertion that ends the test, because the lines below index both elements.
  ASSERT_EQ(switched.size(), 2u);
  EXPECT_NE(switched[0].find("switched to the NATIVE renderer (runtime toggle)"),
            std::string::npos);
  EXPECT_NE(switched[1].find("switched to the EMULATED renderer (runtime toggle)"),
            std::string::npos);
}

// SetUp installs no links, so the callbacks are unset here. The toggle has to skip them and still
// raise the warm-up and the history reset, which do not depend on them.
TEST_F(SceneSwitchTest, TheSwitchToNativeWithoutLinksStillWarmsUp) {
  qel::test::ScopedSetting hook_layer("sorvane_native_render", "true");
  qel::test::ScopedSetting scene("sorvane_native_render_scene", "false");
  EXPECT_TRUE(ToggleSceneEnabled());
  EXPECT_TRUE(RendererWarmUp());
  EXPECT_TRUE(TakeSceneHistoryResetRequest());
}

// Each request is a flag and not a counter: two requests before a take give one true, and the next
// take gives false.
TEST_F(SceneSwitchTest, ARequestMadeTwiceIsTakenOnce) {
  struct Row {
    const char* name;
    void (*request)();
    bool (*take)();
  };
  const Row rows[] = {
      {"texture-cache flush", &RequestTextureCacheFlush, &TakeTextureCacheFlushRequest},
      {"mesh-cache flush", &RequestMeshCacheFlush, &TakeMeshCacheFlushRequest},
      {"scene-ring dump", &RequestSceneRingDump, &TakeSceneRingDumpRequest},
      {"scene-history reset", &RequestSceneHistoryReset, &TakeSceneHistoryResetRequest},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(row.take());
    row.request();
    row.request();
    // The others stay untouched.
    for (const Row& other : rows) {
      // Rows are told apart by their address in the array. The row's own flag must not be taken
      // here, since that would use up the request which the check after this loop expects.
      if (&other != &row) {
        EXPECT_FALSE(other.take()) << other.name;
      }
    }
    EXPECT_TRUE(row.take());
    EXPECT_FALSE(row.take());
  }
}

TEST_F(SceneSwitchTest, TheBlurRequestsThePostProcessAndReopensItsLogBudget) {
  qel::test::LogCapture log;
  // Starts from a withdrawn request, so that finding it set below proves that arming the blur set
  // it.
  qel::graphics::RequestNativeGuestOutputPostProcess(false);

  SetSettingsMenuBlur(true);
  EXPECT_TRUE(IsSettingsMenuBlurArmed());
  EXPECT_TRUE(qel::graphics::IsNativeGuestOutputPostProcessRequested());
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "native-scene: settings-menu blur ON (post-processor armed)", "core"),
            1);
  // Uses up the whole budget, and the next take is refused. Only from an empty budget can the
  // later takes show whether switching off or arming again has refilled it.
  for (std::uint32_t i = 0; i < kBlurLogBudget; ++i) EXPECT_TRUE(TakeBlurLogSlot()) << i;
  EXPECT_FALSE(TakeBlurLogSlot());

  // Off keeps the request (the post-processor eases out and withdraws it)
  // and does not reopen the budget.
  SetSettingsMenuBlur(false);
  EXPECT_FALSE(IsSettingsMenuBlurArmed());
  EXPECT_TRUE(qel::graphics::IsNativeGuestOutputPostProcessRequested());
  EXPECT_FALSE(TakeBlurLogSlot());
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "native-scene: settings-menu blur off (post-processor disarms after "
                      "ease-out)",
                      "core"),
            1);

  // Armed again after the post-processor withdrew it: requested again,
  // budget open again.
  qel::graphics::RequestNativeGuestOutputPostProcess(false);
  SetSettingsMenuBlur(true);
  EXPECT_TRUE(qel::graphics::IsNativeGuestOutputPostProcessRequested());
  EXPECT_TRUE(TakeBlurLogSlot());
}

TEST_F(SceneSwitchTest, ResettingTheCaptureStateEmptiesTheDecodeCache) {
  // Few entries among many buckets, and a full table.
  const std::size_t counts[] = {3, 400};
  for (const std::size_t count : counts) {
    SCOPED_TRACE(count);
    MeshDecodeCache& cache = GetMeshDecodeCache();
    {
      // The inner block lets go of the mutex before the reset runs. If it were still held, a reset
      // that locks the cache too would hang on its own thread.
      std::lock_guard lock(cache.mutex);
      cache.entries.reserve(1024);
      // Indexing creates the entry. Keys are 16 apart and so distinct: a count of 3 gives
      // 0x40000000, 0x40000010 and 0x40000020.
      for (std::uint32_t i = 0; i < count; ++i) cache.entries[0x40000000u + i * 16].item.mesh = i;
    }
    ResetCaptureState();
    std::lock_guard lock(cache.mutex);
    EXPECT_TRUE(cache.entries.empty());
  }
}

TEST_F(SceneSwitchTest, EachStampSetsItsOwnTimeAndUnsetStampsAreNeverRunning) {
  struct Row {
    void (*stamp)();
    ActivityStamp which;
  };
  const Row rows[] = {
      {&StampPhotoCaptureBegin, ActivityStamp::kPhotoCaptureBegin},
      {&StampPhotoCaptureEnd, ActivityStamp::kPhotoCaptureEnd},
      {&StampPhotoReplayHeartbeat, ActivityStamp::kPhotoReplayHeartbeat},
      {&StampPhotoActivity, ActivityStamp::kPhotoActivity},
      {&StampMovieHeartbeat, ActivityStamp::kMovieHeartbeat},
      {&StampPhotoCard, ActivityStamp::kPhotoCard},
  };
  // Unset, even a clock just past zero sees no activity in any window.
  for (const Row& row : rows) {
    EXPECT_EQ(ActivityStampNs(row.which), -1);
    // An unset stamp reads -1, so plain subtraction at time 0 would give an age of 1 ns, well
    // inside the three-second window. Unset therefore has to be tested for apart from the age.
    EXPECT_FALSE(IsStampWithin(row.which, 0, 3'000'000'000));
    EXPECT_FALSE(IsStampWithin(row.which, 100, 3'000'000'000));
  }
  // Stamps get 5'000, 6'000 and so on up to 10'000. As no two are equal, a stamp function that
  // wrote to another's place would show up in the final loop.
  std::int64_t now = 5'000;
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.which));
    fake_now = now;
    row.stamp();
    EXPECT_EQ(ActivityStampNs(row.which), now);
    // The window excludes its end: with a length of 500, an age of 499 is inside and an age of 500
    // is outside.
    EXPECT_TRUE(IsStampWithin(row.which, now + 499, 500));
    EXPECT_FALSE(IsStampWithin(row.which, now + 500, 500));
    now += 1'000;
  }
  // Each kept its own time.
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(ActivityStampNs(rows[i].which), 5'000 + static_cast<std::int64_t>(i) * 1'000);
  }
}

TEST_F(SceneSwitchTest, GameplayIsFreshOnlyInPhotoModeWithARecentPhotoCard) {
  struct Row {
    bool photo_mode;
    bool card_seen;
    std::int64_t card_age_ns;
    bool fresh;
  };
  // The limit is 250 ms and is itself excluded: 249'999'999 ns is still fresh and 250'000'000 ns
  // is not.
  const Row rows[] = {
      {false, true, 0, false},         {true, false, 0, false},          {true, true, 0, true},
      {true, true, 249'999'999, true}, {true, true, 250'000'000, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << row.photo_mode << " " << row.card_seen << " " << row.card_age_ns);
    // Without a reset for each row, the card stamped by the first row would still be there for the
    // second, which needs a card that was not seen.
    ResetCaptureStateForTesting();
    SetPhotoModeActive(row.photo_mode);
    fake_now = 2'000'000'000;
    if (row.card_seen) StampPhotoCard();
    fake_now += row.card_age_ns;
    EXPECT_EQ(IsGameplayFresh(), row.fresh);
  }
}

// --- Movie frames.

constexpr std::uint32_t kMovieBase = 0x40000000;
constexpr std::uint32_t kObject = kMovieBase;  // holders at +0x0C, +0x44, +0x7C
constexpr std::uint32_t kHolders = kMovieBase + 0x100;
constexpr std::uint32_t kTextures = kMovieBase + 0x200;  // three, 0x40 apart
constexpr std::uint32_t kUncommitted = 0x50000000;
// Holder field of each plane, in Y, U, V order.
constexpr std::uint32_t kHolderField[3] = {0x0C, 0x7C, 0x44};

// Builds the chain of guest pointers that OnMovieFrame follows for each plane: a field of the
// frame object gives the holder, the holder gives the texture, and six fetch words start at +0x1C
// of the texture.
class MovieFrameTest : public SceneSwitchTest {
 protected:
  void SetUp() override {
    SceneSwitchTest::SetUp();
    // One range serves two layouts. The first ends below +0x2C0, and the one that the last test
    // writes 0x800 further on ends below +0xAC0, so neither leaves the committed 0x1000 bytes.
    space_.Commit(kMovieBase, 0x1000);
    WriteLayout();
  }
  // Holders and textures of a whole frame of key 0x1000; a frame object
  // `shift` bytes further has its own.
  void WriteLayout(std::uint32_t shift = 0) {
    for (std::uint32_t plane = 0; plane < 3; ++plane) {
      // For U (plane 1) the field at +0x7C receives 0x40000104, and that holder receives the
      // texture address 0x40000240. V's field, at +0x44, lies before U's, so reading the fields in
      // address order would swap the two colour planes.
      space_.Write32(shift + kObject + kHolderField[plane], shift + kHolders + plane * 4);
      space_.Write32(shift + kHolders + plane * 4, shift + kTextures + plane * 0x40);
    }
    SetFrame(0x1000, shift);
  }
  // A frame whose planes have base addresses key, key + 0x100, key + 0x200.
  void SetFrame(std::uint32_t key, std::uint32_t shift = 0) {
    for (std::uint32_t plane = 0; plane < 3; ++plane) {
      const std::uint32_t fetch = shift + kTextures + plane * 0x40 + 0x1C;
      // The low two bits are the fetch type, and 2 is the one that gets published. The words are
      // 0x12, 0x22 and 0x32, so each plane can be recognised.
      space_.Write32(fetch, 0x10 * (plane + 1) | 2u);
      space_.Write32(fetch + 4, key + plane * 0x100);
      for (std::uint32_t word = 2; word < 6; ++word) {
        // Each value names its plane and word, for example 0x103 for word 3 of U, so words mixed
        // up between planes cannot pass unnoticed.
        space_.Write32(fetch + word * 4, plane << 8 | word);
      }
    }
  }
  // The planes and the time have to be in place before the call, which reads both.
  void Publish(std::uint32_t key, std::int64_t at) {
    SetFrame(key);
    fake_now = at;
    OnMovieFrame(base(), kObject);
  }
};

TEST_F(MovieFrameTest, AFramePublishesItsThreePlanesInOrder) {
  fake_now = 7'000;
  OnMovieFrame(base(), kObject);
  const auto slots = ReadMovieFrameSlots();
  EXPECT_EQ(slots[0].key, 0x1000u);
  for (std::uint32_t plane = 0; plane < 3; ++plane) {
    SCOPED_TRACE(plane);
    EXPECT_EQ(slots[0].planes[plane][0], 0x10 * (plane + 1) | 2u);
    EXPECT_EQ(slots[0].planes[plane][1], 0x1000 + plane * 0x100);
    for (std::uint32_t word = 2; word < 6; ++word) {
      EXPECT_EQ(slots[0].planes[plane][word], plane << 8 | word);
    }
  }
  EXPECT_EQ(slots[0].pad, 0u);
  EXPECT_EQ(slots[0].published_ns, 7'000);
  // Key 0 marks a slot that holds no frame.
  EXPECT_EQ(slots[1].key, 0u);
  EXPECT_EQ(ActivityStampNs(ActivityStamp::kMovieHeartbeat), 7'000);
}

TEST_F(MovieFrameTest, AFrameThatDoesNotReadWholePublishesNothing) {
  struct Row {
    const char* name;
    std::uint32_t address;
    std::uint32_t value;
  };
  const std::uint32_t u_fetch = kTextures + 1 * 0x40 + 0x1C;
  const std::uint32_t v_fetch = kTextures + 2 * 0x40 + 0x1C;
  // Each row spoils one word of an otherwise good frame. 0x20 and 0x33 differ from the good words
  // in their low two bits, which become 0 and 3. A Y base address of 0 would give key 0, the mark
  // of an empty slot.
  const Row rows[] = {
      {"U plane of fetch type 0", u_fetch, 0x20},
      {"V plane of fetch type 3", v_fetch, 0x33},
      {"Y plane without a base address", kTextures + 0x1C + 4, 0},
      {"V holder below the read floor", kObject + 0x44, 0xFFF0},
      {"U holder on an uncommitted page", kObject + 0x7C, kUncommitted},
      {"Y texture on an uncommitted page", kHolders, kUncommitted},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetCaptureStateForTesting();
    // Guest memory is not part of the capture state, so the word spoiled by the previous row must
    // be written afresh or it would hide what this row tests.
    WriteLayout();
    space_.Write32(row.address, row.value);
    OnMovieFrame(base(), kObject);
    const auto slots = ReadMovieFrameSlots();
    for (const MovieFrameSlot& slot : slots) EXPECT_EQ(slot.key, 0u);
    // A rejected frame does not count as movie activity either: the heartbeat stays unset.
    EXPECT_EQ(ActivityStampNs(ActivityStamp::kMovieHeartbeat), -1);
  }
}

TEST_F(MovieFrameTest, FiveKeysFillFourSlotsAndTheFifthReplacesTheOldest) {
  qel::test::LogCapture log;
  Publish(0x1000, 1);
  Publish(0x2000, 2);
  Publish(0x3000, 3);
  Publish(0x4000, 4);
  // A repeated key refreshes its own slot and logs nothing; the oldest is
  // now the second key's.
  Publish(0x1000, 5);
  EXPECT_EQ(log.Count("native-scene: FMV planes published"), 4);
  // The slots now hold times 5, 2, 3 and 4. The smallest is in slot 1, so key 0x5000 replaces
  // 0x2000 there and the other slots keep their places.
  Publish(0x5000, 6);
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "native-scene: FMV planes published (y=[00000012 00005000] "
                      "u=[00000022 00005100] v=[00000032 00005200])",
                      "core"),
            1);
  EXPECT_EQ(log.Count("native-scene: FMV planes published"), 5);

  const auto slots = ReadMovieFrameSlots();
  const std::uint32_t keys[] = {0x1000, 0x5000, 0x3000, 0x4000};
  const std::int64_t times[] = {5, 6, 3, 4};
  for (int i = 0; i < kMovieFrameSlotCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(slots[i].key, keys[i]);
    EXPECT_EQ(slots[i].published_ns, times[i]);
  }
  EXPECT_EQ(ActivityStampNs(ActivityStamp::kMovieHeartbeat), 6);
}

TEST_F(MovieFrameTest, NewFrameBufferSetsLogEightLinesAProcess) {
  qel::test::LogCapture log;
  // Twelve different keys, each a new set of buffers, of which the first eight are logged.
  // Counting starts at 1 because key 0 would have no Y base address and would not be published.
  for (std::uint32_t i = 1; i <= 12; ++i) Publish(i * 0x10000, i);
  EXPECT_EQ(log.Count("native-scene: FMV planes published"), 8);
}

// A guest thread publishing while the renderer's thread copies the slots:
// every slot it sees is whole (its key is its Y plane's base address).
TEST_F(MovieFrameTest, AReaderSeesWholeSlotsWhileFramesPublish) {
  // Both frames are written before the thread starts, and the writer merely alternates between the
  // two objects. Guest memory stays still during the run, so a mixed slot could come only from the
  // way slots are stored and copied.
  constexpr std::uint32_t kSecond = 0x800;
  WriteLayout(kSecond);
  SetFrame(0x7000, kSecond);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      fake_now = 1 + i;
      OnMovieFrame(base(), kObject + (i % 2 == 0 ? 0 : kSecond));
    }
    done = true;
  });
  int torn = 0;
  while (!done) {
    for (const MovieFrameSlot& slot : ReadMovieFrameSlots()) {
      // An empty slot passes with key and Y base both 0. For a filled one the V base must be key +
      // 0x200, so a slot with the key of one frame and the V plane of the other is counted.
      if (slot.key != slot.planes[0][1] ||
          (slot.key != 0 && slot.planes[2][1] != slot.key + 0x200)) {
        ++torn;
      }
    }
    (void)ActivityStampNs(ActivityStamp::kMovieHeartbeat);
  }
  // The thread uses locals of this test by reference, so it must end before they do. Joining also
  // makes the slots final for the checks below.
  writer.join();
  EXPECT_EQ(torn, 0);
  const auto slots = ReadMovieFrameSlots();
  EXPECT_EQ(slots[0].key, 0x1000u);
  EXPECT_EQ(slots[1].key, 0x7000u);
  // Even turns publish the first object and odd turns the second, at time 1 + i. The last even
  // turn is 1998 and the last odd one 1999, hence 1999 and 2000.
  EXPECT_EQ(slots[0].published_ns, 1999);
  EXPECT_EQ(slots[1].published_ns, 2000);
}

}  // namespace
}  // namespace sorvane::native_scene
