// The frame callback's yield rules, driven through whole frames on the
// recording device with a stepped clock, the presence context and the
// game's front-end screen stack in guest memory.

#include "renderer/frame/yield_rules.h"
#include "renderer/renderer_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "capture/capture_state.h"
#include "capture/capture_stats.h"
#include "capture/hooks/scene_switch.h"
#include "capture/recording/front_end_screens.h"
#include "capture/renderer_link.h"
#include "native_frame_fixture.h"
#include "qel/graphics/command_processor.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "renderer/frame/setting_hold.h"
#include "renderer/frame_stats.h"
#include "renderer/resources/texture_lifetime.h"
#include "scene/frame/frame_scene_build.h"
#include "scene/scene_clock.h"

namespace sorvane::native_scene::test {
namespace {

// Whole frames run through RenderScene here, and each test checks which of them are drawn natively
// (true) and which yield to the emulated output (false), along with the backend settings and log
// lines that go with the choice. A test shapes the inputs first (scene, presence value, screen
// stack in guest memory, activity stamps), then calls Frame and reads the renderer's state back.
// The fixture's clock moves only when a test adds to now_ns, so ages are exact. Table tests call
// Restore at the top of each row, because settings and renderer state outlive a row.
constexpr std::int64_t kMs = 1'000'000;
constexpr std::uint32_t kManagerPointer = 0x830CFE14;
constexpr std::uint32_t kManager = 0x40000000;
constexpr std::uint32_t kStack = 0x40010000;
constexpr std::uint32_t kEditorScreen = 15;

// Both clocks read this one value, so capture stamps and scene ticks agree. Restore does not
// rewind it, so a stamp left by an earlier row could still look recent.
std::int64_t now_ns = 0;
std::int64_t NowNs() { return now_ns; }
// Registered with 1'000'000'000 ticks a second, which makes one tick one nanosecond.
std::uint64_t NowTicks() { return static_cast<std::uint64_t>(now_ns); }

class YieldRulesTest : public NativeFrameTest {
 protected:
  void SetUp() override {
    NativeFrameTest::SetUp();
    now_ns = 100'000 * kMs;
    SetCaptureClockForTesting(&NowNs);
    SetSceneTickSourceForTesting(&NowTicks, 1'000'000'000);
    Restore();
    qel::test::GuestAddressSpace& space = GuestSpace();
    space.Commit(kManagerPointer, 4);
    space.Commit(kManager, 0x1000);
    space.Commit(kStack, 0x1000);
    SetStack({0});
    // Comes after the pages are committed and the stack is written. From here on Restore finds a
    // kept base and keeps it again after its reset.
    KeepGuestMemoryBase();
  }
  void TearDown() override {
    // Detaches the manager, so this test's screen stack cannot be reached through the pointer
    // afterwards. The test clocks are removed only after the last Restore.
    GuestSpace().Write32(kManagerPointer, 0);
    Restore();
    SetCaptureClockForTesting(nullptr);
    SetSceneTickSourceForTesting(nullptr, 0);
    NativeFrameTest::TearDown();
  }
  void Restore() {
    ResetRendererStores();
    // The capture's records go back to their start, the kept guest base with them.
    const bool base_kept = KeptGuestMemoryBase() != nullptr;
    ResetCaptureStateForTesting();
    if (base_kept) KeepGuestMemoryBase();
    SetRendererWarmUp(false);
    SetPhotoFlowActive(false);
    // Wipes the previous row's publish stamp. Otherwise a row that opens a menu soon after could
    // pass for a pause over a live world.
    scene_build_stats().last_publish_ns.store(-1);
    // The tests count on the values this gives: suppression on, mode 2 and asynchronous
    // compilation on. A row that ended while a rule held one of them would otherwise start the
    // next row at the override.
    for (const char* name : {"native_render_suppress_emulated_draws", "native_render_suppress_mode",
                             "async_shader_compilation"}) {
      qel::cvar::ResetToDefault(name);
    }
  }

  // The front-end manager's screen stack.
  static void SetStack(const std::vector<std::uint32_t>& screens) {
    qel::test::GuestAddressSpace& space = GuestSpace();
    space.Write32(kManagerPointer, kManager);
    // The manager holds a begin pointer at +528 and an end pointer, one past the last entry, at
    // +532. Entries are 20 bytes with the screen id in the first word: {0, 15} puts 15 at kStack +
    // 20 and the end at kStack + 40. The committed page has room for 204 entries.
    space.Write32(kManager + 528, kStack);
    space.Write32(kManager + 532, kStack + 20 * static_cast<std::uint32_t>(screens.size()));
    for (std::uint32_t i = 0; i < screens.size(); ++i) space.Write32(kStack + 20 * i, screens[i]);
  }
  // In these tests 1 stands for gameplay and 0 for menus, pause or loading. The value takes effect
  // in the rules at the next Frame.
  static void SetPresence(std::uint32_t value) {
    qel::kernel::guest_presence::NotifyContext(0, qel::kernel::guest_presence::kPresenceContextId,
                                               value);
  }
  // Sets the publish age to zero without publishing a scene, so a test can keep the world live and
  // leave the scene as it is.
  static void StampPublish() { scene_build_stats().last_publish_ns.store(now_ns); }
  bool Frame() { return RenderScene(Context(), nullptr); }

  static bool Suppress() { return QEL_FLAG(native_render_suppress_emulated_draws); }
  static std::int32_t Mode() { return QEL_FLAG(native_render_suppress_mode); }
};

TEST_F(YieldRulesTest, TheCharacterEditorDeclinesEveryFrameAndRestoresInOneFrame) {
  qel::test::ScopedSetting cas("sorvane_native_render_scene_cas_yield", "true");
  PublishScene(40);
  qel::test::LogCapture log;
  ASSERT_TRUE(Frame());
  SetStack({0, kEditorScreen});
  for (int frame = 0; frame < 5; ++frame) {
    SCOPED_TRACE(frame);
    // A user's change does not survive the next editor frame.
    if (frame > 0) QEL_FLAG(native_render_suppress_mode).store(1);
    EXPECT_FALSE(Frame());
    EXPECT_FALSE(Suppress());
    EXPECT_EQ(Mode(), 0);
  }
  // Five editor frames give one line: it belongs to the entry, not to the frame.
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "native-scene: create-a-skater/frontend latched - FULL emulated output "
                      "enabled (CAS FE/_nis detector; suppress_draws 1->0 mode 2->0)",
                      "core"),
            1);
  SetStack({0});
  EXPECT_TRUE(Frame());
  EXPECT_TRUE(Suppress());
  // The value put back is the 2 read at the latch, not the 1 stored during the later editor
  // frames.
  EXPECT_EQ(Mode(), 2);
  EXPECT_EQ(log.Count("create-a-skater/frontend latch released - gameplay resumed"), 1);
}

TEST_F(YieldRulesTest, ANativePauseEndsWhenPublishesStaleFor300Ms) {
  PublishScene(40);
  // A pause counts as native only over a world already being played, so one gameplay frame has to
  // run before presence drops to 0.
  ASSERT_TRUE(Frame());  // gameplay seen
  SetPresence(0);
  qel::test::LogCapture log;
  StampPublish();
  for (const std::int64_t ms : {0, 100, 200, 299}) {
    SCOPED_TRACE(ms);
    // The listed values are ages since the publish, while the clock needs steps: 0, 100, 100 and
    // 99 ms add up to 0, 100, 200 and 299.
    now_ns += ms == 0 ? 0 : (ms == 299 ? 99 : 100) * kMs;
    EXPECT_TRUE(Frame());
    EXPECT_TRUE(IsNativePause());
    EXPECT_FALSE(IsLoadingNatively());
  }
  now_ns += kMs;  // 300 ms after the last publish
  Frame();
  // The limit is inclusive: at 299 ms the pause still stands, at exactly 300 ms it is over and the
  // same frame already counts as loading.
  EXPECT_FALSE(IsNativePause());
  EXPECT_TRUE(IsLoadingNatively());
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "native-scene: pause menu over live world - staying NATIVE (2d stats at "
                      "entry: draws_2d=0 other=0 dropped=0)",
                      "core"),
            1);
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "native-scene: leaving native pause (scene publishes went stale - "
                      "loading/frontend; 2d stats at exit",
                      "core"),
            1);
  EXPECT_EQ(log.Count("native-scene: menus/loading - rendering the loading screen NATIVELY"), 1);
  // Menus arm the takeover at the next scene.
  EXPECT_TRUE(RendererWarmUp());
  EXPECT_EQ(TakeoverThreshold(), 2u);
}

TEST_F(YieldRulesTest, MenusBeforeGameplayYieldUnlessBootIsNative) {
  struct Row {
    const char* name;
    const char* boot_native;
    const char* loading_native;
    bool gameplay_first;
    bool native;
  } rows[] = {
      {"boot native off, before gameplay", "false", "true", false, false},
      {"boot native off, after gameplay", "false", "true", true, true},
      {"boot native on", "true", "true", false, true},
      {"loading native off", "true", "false", true, false},
  };
  // A menu frame is native only if native loading is on and either native boot is on or gameplay
  // has been seen. The last row shows that neither of the latter two helps when native loading is
  // off.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Restore();
    ResetRendererStores();
    qel::test::ScopedSetting boot("sorvane_native_render_scene_boot_native", row.boot_native);
    qel::test::ScopedSetting loading("sorvane_native_render_scene_loading_native",
                                     row.loading_native);
    PublishScene(40);
    SetPresence(1);
    // Presence 1 and a published scene are not enough to count as gameplay; a frame has to run
    // while they hold. Rows without this frame are still before gameplay.
    if (row.gameplay_first) {
      ASSERT_TRUE(Frame());
    }
    SetPresence(0);
    // Several frames, because the answer must hold for as long as the menu is up and not just on
    // entry.
    for (int frame = 0; frame < 3; ++frame) {
      EXPECT_EQ(Frame(), row.native);
      EXPECT_EQ(IsLoadingNatively(), row.native);
      EXPECT_TRUE(IsMenuOrLoadingFrame());
    }
  }
}

TEST_F(YieldRulesTest, TheDisplayCardIsNativeFor250MsThenYields) {
  qel::test::ScopedSetting card("sorvane_native_render_scene_photo_display_yield", "true");
  PublishScene(40);
  StampPhotoActivity();
  qel::test::LogCapture log;
  const std::int64_t start = now_ns;
  std::vector<bool> results;
  // Nine frames, 50 ms apart: those at 0 to 200 ms are native, and those at 250 to 400 ms yield,
  // so the switch falls on exactly 250 ms.
  for (std::int64_t ms = 0; ms <= 400; ms += 50) {
    now_ns = start + ms * kMs;
    // Stamped again before each frame, so the card does not age out and only the time since it
    // first appeared decides.
    StampPhotoCard();
    results.push_back(Frame());
    // Suppression is lifted from the first card frame, while the output is still native. The
    // emulated output is thus already drawing when the frame yields to it.
    EXPECT_FALSE(Suppress());
  }
  EXPECT_EQ(results, (std::vector<bool>{true, true, true, true, true, false, false, false, false}));
  EXPECT_TRUE(PhotoDisplayYielded());
  EXPECT_EQ(log.Count("native-scene: photo display - yielded to the emulated output"), 1);
  EXPECT_EQ(log.Count("photo display card up - emulated pre-roll (suppression lifted; yielding to "
                      "the emulated output in 250 ms"),
            1);

  // The card's stamp ages: still up below 250 ms, gone at 250 ms.
  now_ns += 249 * kMs;
  // The last card stamp was at 400 ms, so this frame sees it 249 ms old. The next, at 650 ms, sees
  // 250 and resumes natively at once.
  EXPECT_FALSE(Frame());
  now_ns += kMs;
  EXPECT_TRUE(Frame());
  EXPECT_TRUE(Suppress());
  EXPECT_FALSE(PhotoDisplayYielded());
  EXPECT_EQ(PhotoDisplayResumeNs(), now_ns);
  EXPECT_EQ(log.Count("native-scene: photo display card gone - native output resumes"), 1);
}

TEST_F(YieldRulesTest, AfterLoadingOnlyAFreshLargeEnoughSceneIsTaken) {
  constexpr const char* kTakeover = "native-scene: taking over natively (";
  struct Row {
    const char* name;
    const char* boot_native;
    bool fresh;  // a scene published after the menus
    std::size_t items;
    bool editor;
    bool frame_result;
    bool warming;
    bool taken;
  } rows[] = {
      {"fresh and large", "true", true, 40, false, true, false, true},
      {"fresh, under the minimum", "true", true, 10, false, true, true, false},
      {"fresh, under the minimum, editor", "true", true, 10, true, true, false, false},
      {"stale and large", "true", false, 40, false, true, true, false},
      {"stale, editor", "true", false, 10, true, true, true, false},
      {"no warm-up: under the minimum declines", "false", true, 10, false, false, false, false},
      {"no warm-up: stale declines", "false", false, 40, false, false, false, false},
      {"no warm-up: editor draws", "false", true, 10, true, true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Restore();
    SetStack({0});
    qel::test::ScopedSetting boot("sorvane_native_render_scene_boot_native", row.boot_native);
    qel::test::ScopedSetting loading("sorvane_native_render_scene_loading_native", "false");
    // A fresh row starts with a scene of 3 items and gets its real one after the menus. A stale
    // row has its full scene from the start and publishes nothing later, so only its age can hold
    // it back.
    PublishScene(row.fresh ? 3 : row.items);
    SetPresence(1);
    ASSERT_TRUE(Frame());
    SetPresence(0);
    EXPECT_FALSE(Frame());
    // The declined menu frame arms the warm-up. The first gameplay frame above did not need it,
    // which is why even 3 items were drawn there.
    ASSERT_TRUE(RendererWarmUp());
    if (row.fresh) PublishScene(row.items);
    if (row.editor) SetStack({0, kEditorScreen});
    SetPresence(1);
    qel::test::LogCapture log;
    // With native boot on, a scene that is not accepted yet gives a native warming frame; with it
    // off, the frame is declined. The editor waives the minimum size but not the freshness, as the
    // two editor rows with native boot on show.
    EXPECT_EQ(Frame(), row.frame_result);
    EXPECT_EQ(IsWarming(), row.warming);
    // An editor frame may draw a small scene without counting as the takeover, so the warm-up
    // stays armed for the gameplay scene.
    EXPECT_EQ(RendererWarmUp(), !row.taken);
    EXPECT_EQ(log.Count(kTakeover), row.taken ? 1 : 0);
    if (row.taken) {
      EXPECT_GT(SettleEndFrame(), 0u);
    }
  }
}

TEST_F(YieldRulesTest, ASettingAlreadyAtItsOverrideIsNeitherChangedNorRestored) {
  qel::test::ScopedSetting unsuppress("sorvane_native_render_scene_menu_unsuppress", "true");
  // Scope 0 opens the portrait window for any menu, so the mode and compilation holds are taken
  // here as well as the suppression one.
  qel::test::ScopedSetting scope("sorvane_native_render_scene_menu_rtt_scope", "0");
  PublishScene(40);
  // These three stores put each setting at its override before the menu opens. The holds then have
  // nothing to save, and a later restore would wrongly undo the user's change.
  QEL_FLAG(native_render_suppress_emulated_draws).store(false);
  QEL_FLAG(native_render_suppress_mode).store(3);
  QEL_FLAG(async_shader_compilation).store(false);
  qel::test::LogCapture log;
  SetPresence(0);
  Frame();
  // The user changes all three while the menu holds them.
  QEL_FLAG(native_render_suppress_emulated_draws).store(true);
  QEL_FLAG(native_render_suppress_mode).store(1);
  QEL_FLAG(async_shader_compilation).store(true);
  Frame();
  SetPresence(1);
  Frame();
  EXPECT_TRUE(Suppress());
  EXPECT_EQ(Mode(), 1);
  EXPECT_TRUE(QEL_FLAG(async_shader_compilation));
  EXPECT_EQ(log.Count("emulated draw suppression OFF"), 0);
  EXPECT_EQ(log.Count("emulated draw suppression restored"), 0);
  EXPECT_EQ(log.Count("native-scene: portrait window"), 0);
  EXPECT_EQ(log.Count("shader compilation synchronous"), 0);
}

TEST_F(YieldRulesTest, MenuUnsuppressAndTheDisplayCardRestoreOnlyWhenBothAreGone) {
  qel::test::ScopedSetting unsuppress("sorvane_native_render_scene_menu_unsuppress", "true");
  qel::test::ScopedSetting card("sorvane_native_render_scene_photo_display_yield", "true");
  for (const bool menu_first : {true, false}) {
    SCOPED_TRACE(menu_first ? "menu released first" : "card released first");
    Restore();
    PublishScene(40);
    SetPresence(1);
    ASSERT_TRUE(Frame());
    // A pause over the live world with the display card up: both hold.
    SetPresence(0);
    StampPhotoActivity();
    // A publish at this instant makes the menu a pause over a live world, which is drawn natively
    // and holds the suppression setting next to the card.
    StampPublish();
    StampPhotoCard();
    ASSERT_TRUE(Frame());
    ASSERT_TRUE(IsNativePause());
    EXPECT_FALSE(Suppress());
    EXPECT_EQ(SuppressDrawsHold().holders(), 2);

    if (menu_first) {
      SetPresence(1);
    } else {
      // 250 ms is enough to end the card but not the pause, and the new publish stamp starts the
      // pause's 300 ms afresh.
      now_ns += 250 * kMs;
      StampPublish();
    }
    Frame();
    // One holder is left in either order, so suppression must stay lifted.
    EXPECT_FALSE(Suppress());
    if (menu_first) {
      now_ns += 250 * kMs;
    } else {
      SetPresence(1);
    }
    EXPECT_TRUE(Frame());
    EXPECT_TRUE(Suppress());
    EXPECT_EQ(SuppressDrawsHold().holders(), 0);
  }
}

TEST_F(YieldRulesTest, ThePortraitWindowHoldsModeThreeAndSynchronousCompilation) {
  struct Row {
    const char* name;
    const char* scope;
    std::vector<std::uint32_t> stack;  // 0, 17, 24, 56 and 59 never open the window
    bool held;
  } rows[] = {
      {"scope 0 holds for the whole menu", "0", {0, 17}, true},
      {"scope 1, a portrait screen", "1", {0, 9}, true},
      {"scope 1, steady-safe screens", "1", {0, 17}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Restore();
    qel::test::ScopedSetting scope("sorvane_native_render_scene_menu_rtt_scope", row.scope);
    // With native boot off and no gameplay since Restore, the menu frame is declined. The holds
    // must be taken even on such a frame.
    qel::test::ScopedSetting boot("sorvane_native_render_scene_boot_native", "false");
    SetStack(row.stack);
    qel::test::LogCapture log;
    SetPresence(0);
    EXPECT_FALSE(Frame());
    EXPECT_EQ(Mode(), row.held ? 3 : 2);
    EXPECT_EQ(QEL_FLAG(async_shader_compilation), !row.held);
    SetPresence(1);
    // With native boot off, a stale or small scene would be declined after the menu. A new one of
    // 40 items lets the closing frame draw.
    PublishScene(40);
    EXPECT_TRUE(Frame());
    EXPECT_EQ(Mode(), 2);
    EXPECT_TRUE(QEL_FLAG(async_shader_compilation));
    EXPECT_EQ(log.Count("native-scene: portrait window - suppress mode 2 -> 3"), row.held ? 1 : 0);
    EXPECT_EQ(log.Count("native-scene: portrait window closed - suppress mode 2 restored"),
              row.held ? 1 : 0);
  }
}

TEST_F(YieldRulesTest, AMovieTheOverlayCannotSubstituteDeclinesFrames) {
  struct Row {
    const char* name;
    const char* fmv_native;
    bool video_pipeline;
    bool declines;
  } rows[] = {
      {"native movies off", "false", true, true},
      {"no video pipeline", "true", false, true},
      {"drawn natively: the movie yield is not asked", "true", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Restore();
    qel::test::ScopedSetting fmv("sorvane_native_render_scene_fmv_native", row.fmv_native);
    PublishScene(40);
    ASSERT_TRUE(Frame());
    // The video pipeline stands or not as the row says (a built pipeline
    // of the set stands in for it).
    ASSERT_NE(GpuState().pso_opaque, nullptr);
    GpuState().pso_video = row.video_pipeline ? GpuState().pso_opaque : nullptr;
    std::vector<bool> results;
    // Heartbeats 50 ms apart form one run. Frames 0 to 7 see it at 0 to 350 ms and draw; frames 8
    // and 9, at 400 and 450 ms, are the ones that may yield.
    for (int frame = 0; frame < 10; ++frame) {
      StampMovieHeartbeat();
      NoteMovieQuadSeen(now_ns);
      results.push_back(Frame());
      now_ns += 50 * kMs;
    }
    // Drops the borrowed pipeline before the next row's Restore, so the alias does not outlive the
    // row.
    GpuState().pso_video = nullptr;
    // 0.4 s into the heartbeat run the frame yields.
    const bool d = row.declines;
    EXPECT_EQ(results, (std::vector<bool>{true, true, true, true, true, true, true, true, !d, !d}));
    EXPECT_EQ(MovieDrawnNatively(), false);  // no movie slot was published
  }
}

// Not reset between rows, so the readings keep rising through both.
std::int64_t store_ns = 0;
// Every reading is 10 ms after the one before: each decode of the settle
// pass finds its deadline passed.
std::int64_t SteppingStoreClock() { return store_ns += 10 * kMs; }

TEST_F(YieldRulesTest, TheSettlePassExtendsWhileWorkDefersUpToItsCap) {
  constexpr const char* kCapped = "native-scene: settle pass CAPPED ";
  struct Row {
    const char* max_frames;
    int frames;
    bool capped;
  } rows[] = {{"130", 140, true}, {"0", 300, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.max_frames);
    Restore();
    ResetRendererState();
    KeepGuestMemoryBase();
    qel::test::ScopedSetting max_frames("sorvane_native_render_scene_settle_max_frames",
                                        row.max_frames);
    // Matches the four items published below, so the first gameplay frame can already take over.
    qel::test::ScopedSetting min_items("sorvane_native_render_scene_warmup_min_items", "4");
    qel::test::ScopedSetting loading("sorvane_native_render_scene_loading_native", "false");
    SetPresence(0);
    EXPECT_FALSE(Frame());
    FrameScene scene;
    scene.items.resize(4);
    // A mesh on each item gives the settle pass something to decode. With the stepping clock those
    // decodes keep being deferred, which is what extends the pass.
    for (DrawItem& item : scene.items) item.mesh = 0x1234;
    PublishFrameScene(std::move(scene));
    SetPresence(1);
    SetStoreClockForTesting(&SteppingStoreClock);
    WindowCount(WindowCounter::kSettleDeferred).store(0);
    qel::test::LogCapture log;
    for (int frame = 0; frame < row.frames; ++frame) ASSERT_TRUE(Frame()) << frame;
    SetStoreClockForTesting(nullptr);
    EXPECT_EQ(log.Count("native-scene: taking over natively (4 items;"), 1);
    EXPECT_GT(WindowCount(WindowCounter::kSettleDeferred).load(), 0u);
    if (row.capped) {
      // Extended to takeover + 130, capped at its last frame.
      EXPECT_EQ(SettleEndFrame(), 130u);
      EXPECT_EQ(log.Count(spdlog::level::info,
                          "native-scene: settle pass CAPPED 129 frames after takeover with 4 "
                          "deferred",
                          "core"),
                1);
    } else {
      // Without a cap, each frame that defers work moves the end to 8 frames past itself: the last
      // of 300 frames is number 299, so the end is 307.
      EXPECT_EQ(SettleEndFrame(), static_cast<std::uint64_t>(row.frames - 1 + 8));
      EXPECT_EQ(log.Count(kCapped), 0);
    }
  }
}

}  // namespace
}  // namespace sorvane::native_scene::test
