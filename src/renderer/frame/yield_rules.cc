/*
 * Decides for each frame whether the native renderer draws or leaves the output to the emulated
 * image, and overrides backend settings while a condition lasts. The rules share one RuleState and
 * work largely on edges: a latch records that a hold was taken, so that it is given back once. A
 * Yield function or TakeoverAndSettle returning true asks for the frame to be declined.
 * YieldForPresenceAndMenus has to run before DecideWarming and TakeoverAndSettle, because it
 * refreshes the loading state and arms the takeover they read.
 */
#include "renderer/frame/yield_rules.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "capture/recording/front_end_screens.h"
#include "capture/renderer_link.h"
#include "capture/stores/prewarm_queue.h"
#include "qel/core/logging.h"
#include "qel/graphics/command_processor.h"
#include "qel/kernel/guest_presence.h"
#include "renderer/frame/movie_yield.h"
#include "renderer/frame/setting_hold.h"
#include "renderer/frame_stats.h"
#include "renderer/gpu_state.h"
#include "renderer/hooks/vr_frame_hooks.h"
#include "renderer/pipeline_set.h"
#include "renderer/renderer_state_owner.h"
#include "renderer/resources/prewarm.h"
#include "renderer/resources/resource_census.h"
#include "renderer/resources/texture_lifetime.h"
#include "renderer/scene_debug_mode.h"
#include "renderer/scene_queries.h"
#include "renderer/static_sun_map.h"
#include "scene/frame/frame_scene_build.h"
#include "scene/overlay_publication.h"
#include "scene/scene_clock.h"

namespace sorvane::native_scene {

namespace {

using qel::graphics::NativeGuestOutputRenderContext;

constexpr std::int64_t kMs = 1'000'000;
// A pause menu over the world stays native while scenes keep coming.
constexpr std::int64_t kPausePublishWindowNs = 300 * kMs;
// The display card is native this long (the emulated pipeline, no longer
// suppressed, composes it meanwhile), then the output yields to it.
constexpr std::int64_t kCardWindowNs = 250 * kMs;
// Used in the log line alone; the wait itself is measured with kCardWindowNs, so the two have to
// change together.
constexpr std::int64_t kCardPreRollMs = 250;
constexpr std::int64_t kMovieSlotFreshNs = 500 * kMs;
// The settle window after a takeover and its extension while work defers.
constexpr std::uint64_t kSettleFrames = 120;
// In frames: a settle pass that still defers work keeps the window open at least this far past the
// current frame.
constexpr std::uint64_t kSettleExtension = 8;
// Portrait renders run in suppress mode 3: the portrait passes execute, the
// scene and post band stays suppressed.
constexpr std::int32_t kPortraitSuppressMode = 3;
// Written by the character editor rule together with suppression off.
constexpr std::int32_t kEditorSuppressMode = 0;

// The state between frames; "GPU Commands" only unless atomic.
struct RuleState {
  bool editor_latch = false;
  // The gameplay context value of the last YieldForMenus; 0 means menus, loading or a pause.
  std::uint32_t presence = 0;
  bool menu_context = false;
  // Set at the first nonzero presence and not cleared by later menus, so it tells a boot from a
  // return to the menus.
  bool gameplay_seen = false;
  bool native_pause = false;
  // True while the menu rule counts as one holder of SuppressDrawsHold; the card and editor
  // latches stand for holders of their own.
  bool unsuppress_latch = false;
  bool unsuppress_lifted = false;  // the lift line was written
  bool portrait_latch = false;
  bool compile_override = false;
  bool menus_loading = false;
  bool loading_natively = false;
  // Lowest scene generation that may end the warm-up; older scenes date from before or during the
  // menus.
  std::uint64_t takeover_threshold = 0;
  bool warming = false;
  // First native frame number without a settle pass; the window is the frames below it.
  std::uint64_t settle_end = 0;
  std::uint64_t takeover_frame = 0;
  bool card_latch = false;
  bool card_lifted = false;
  // Scene clock time at which the card latched; the pre-roll is measured from here.
  std::int64_t card_preroll_ns = 0;
  bool photo_editor_open = false;
  bool photo_editor_native = false;
  bool movie_playing = false;
  std::uint64_t movie_start_frame = 0;
  bool movie_native = false;
  std::array<MovieFrameSlot, kMovieFrameSlotCount> movie_slots{};
};
// The rules' state and the suppress-mode holds of the editor and the portrait
// window; the reset gives back what they hold.
struct YieldRulesStore {
  RuleState state;
  std::atomic<bool> card_yielded{false};
  // Scene clock time of the last return from the yielded card; -1 until there has been one.
  std::atomic<std::int64_t> card_resume_ns{-1};
  SettingHold<std::int32_t> editor_mode{&FLAGS_native_render_suppress_mode_storage_,
                                        kEditorSuppressMode};
  // A second hold on the same setting as editor_mode, with its own count and saved value. The two
  // don't know of each other, so where they overlap the inner one has to be released first.
  SettingHold<std::int32_t> portrait_mode{&FLAGS_native_render_suppress_mode_storage_,
                                          kPortraitSuppressMode};
  ~YieldRulesStore() {
    // The editor goes first because it can latch over an open portrait window. Starting from mode
    // 1, the portrait saves 1 and sets 3, then the editor saves 3 and sets 0. Releasing the editor
    // gives 3 and the portrait then gives 1. In the other order the portrait would find 0, leave
    // it alone, and the mode would end at 3.
    editor_mode.GiveAll();
    portrait_mode.GiveAll();
  }
};

YieldRulesStore& Store() { return RendererStore<YieldRulesStore>(); }
SettingHold<std::int32_t>& EditorModeHold() { return Store().editor_mode; }
SettingHold<std::int32_t>& PortraitModeHold() { return Store().portrait_mode; }

qel::cvar::Scalar<bool>& SuppressSetting() {
  return FLAGS_native_render_suppress_emulated_draws_storage_();
}
qel::cvar::Scalar<std::int32_t>& SuppressModeSetting() {
  return FLAGS_native_render_suppress_mode_storage_();
}

// Takes queue.mutex itself, so don't call it with that lock held.
std::size_t PrewarmQueueLength() {
  PrewarmQueue& queue = GetPrewarmQueue();
  std::lock_guard lock(queue.mutex);
  return queue.registration_requests.size();
}

// The character editor: the full emulated output while its detector holds.
bool YieldForCasEditor(const std::uint8_t* base) {
  if (!base || !QEL_FLAG(sorvane_native_render_scene_cas_yield)) return false;
  const bool detector = IsFrontEndSteady(base);
  // Only a change of the detector takes or gives the holds, which keeps the editor at one holder
  // however many frames it lasts.
  if (detector != Store().state.editor_latch) {
    Store().state.editor_latch = detector;
    if (detector) {
      SetEnvironmentEditorUiPasses(base, false);
      // Read before the Takes, which may overwrite both settings; the log line shows the old
      // values.
      const bool saved_suppress = SuppressSetting().load();
      const std::int32_t saved_mode = SuppressModeSetting().load();
      SuppressDrawsHold().Take();
      EditorModeHold().Take();
      QEL_LOG_INFO(qel::log::core(),
                   "native-scene: create-a-skater/frontend latched - FULL emulated output enabled "
                   "({}; suppress_draws {}->0 mode {}->0)",
                   "CAS FE/_nis detector", saved_suppress ? 1 : 0, saved_mode);
      return true;
    }
    SuppressDrawsHold().Give();
    EditorModeHold().Give();
    QEL_LOG_INFO(qel::log::core(),
                 "native-scene: create-a-skater/frontend latch released - gameplay resumed; "
                 "native suppression restored");
    // Returning false lets the remaining rules judge this same frame with the holds already given
    // back.
    return false;
  }
  if (!detector) return false;
  SetEnvironmentEditorUiPasses(base, false);
  // Take writes the setting for the first holder alone, so a value changed while the editor is up
  // is put back to the override here on every latched frame. Give then finds the override in place
  // and can restore what was saved.
  if (SuppressSetting().load()) SuppressSetting().store(false);
  if (SuppressModeSetting().load() != kEditorSuppressMode) {
    SuppressModeSetting().store(kEditorSuppressMode);
  }
  return true;
}

// The reason for leaving is taken from the stored presence, so YieldForMenus has to update that
// field before it calls this.
void LogPauseChange(bool entering) {
  const std::size_t draws_2d = Published2dDraws().size();
  const std::uint64_t other = FrameCount(FrameCounter::k2dOther).load(std::memory_order_relaxed);
  const std::uint64_t dropped =
      FrameCount(FrameCounter::k2dDropped).load(std::memory_order_relaxed);
  if (entering) {
    QEL_LOG_INFO(qel::log::core(),
                 "native-scene: pause menu over live world - staying NATIVE (2d stats at entry: "
                 "draws_2d={} other={} dropped={})",
                 draws_2d, other, dropped);
  } else {
    QEL_LOG_INFO(qel::log::core(),
                 "native-scene: leaving native pause ({}; 2d stats at exit: draws_2d={} other={} "
                 "dropped={})",
                 Store().state.presence != 0 ? "gameplay resumed"
                                             : "scene publishes went stale - loading/frontend",
                 draws_2d, other, dropped);
  }
}

// Lifts suppression in two cases, both with presence 0: the menu flag is on, or the park editor's
// UI is latched over a native pause. It reads native_pause, so it has to run after the pause
// decision of the frame.
void UpdateMenuUnsuppress() {
  const bool lift =
      Store().state.presence == 0 && (QEL_FLAG(sorvane_native_render_scene_menu_unsuppress) ||
                                      (IsParkEditorUiLatched() && Store().state.native_pause));
  if (lift && !Store().state.unsuppress_latch) {
    // Sampled before Take, which would turn the setting off. False means suppression was already
    // off and both log lines are skipped.
    Store().state.unsuppress_lifted = SuppressSetting().load();
    // Taken even when suppression is already off: if another rule's holder turned it off and
    // leaves first, this one keeps it off.
    SuppressDrawsHold().Take();
    if (Store().state.unsuppress_lifted) {
      const bool park = IsParkEditorUiLatched() && Store().state.native_pause;
      QEL_LOG_INFO(qel::log::core(),
                   "native-scene: menu context - emulated draw suppression OFF (one-shot "
                   "render-to-texture passes execute{}; restored on gameplay)",
                   park ? "; VRPARK_UI live-world editor" : "");
    }
    Store().state.unsuppress_latch = true;
  } else if (!lift && Store().state.unsuppress_latch) {
    SuppressDrawsHold().Give();
    if (Store().state.unsuppress_lifted) {
      QEL_LOG_INFO(qel::log::core(),
                   "native-scene: leaving menu context - emulated draw suppression restored");
    }
    Store().state.unsuppress_lifted = false;
    Store().state.unsuppress_latch = false;
  }
}

// Keeps the portrait suppress mode and synchronous compilation for as long as the window is open.
// With a scope of 0 the window is the whole menu context; with another scope it also needs
// PortraitRttWindowActive. Each override has its own latch, so each is taken and given once per
// window.
void UpdatePortraitWindow() {
  const bool hold =
      Store().state.presence == 0 && QEL_FLAG(sorvane_native_render_scene_menu_rtt_passes) &&
      (QEL_FLAG(sorvane_native_render_scene_menu_rtt_scope) == 0 || PortraitRttWindowActive());
  if (hold) {
    if (!Store().state.portrait_latch) {
      std::int32_t saved_mode = 0;
      // False when the mode was already 3; the holder still counts, so the latch below is set
      // either way.
      if (PortraitModeHold().Take(&saved_mode)) {
        QEL_LOG_INFO(qel::log::core(),
                     "native-scene: portrait window - suppress mode {} -> 3 (portrait RTT passes "
                     "execute, scene/postfx band stays suppressed; restored when the window "
                     "closes)",
                     saved_mode);
      }
      Store().state.portrait_latch = true;
    }
    if (!Store().state.compile_override) {
      // Read before Take switches the setting, so the line is logged only when compilation really
      // was asynchronous.
      const bool was_async = QEL_FLAG(async_shader_compilation);
      SyncCompilationHold().Take();
      if (was_async) {
        QEL_LOG_INFO(qel::log::core(),
                     "native-scene: menu context - shader compilation synchronous (one-shot "
                     "portrait renders can't skip still-compiling pieces)");
      }
      Store().state.compile_override = true;
    }
    return;
  }
  if (Store().state.portrait_latch) {
    const std::int32_t saved_mode = PortraitModeHold().saved();
    // False when the hold had changed nothing or the mode is no longer 3; the current value then
    // stays and no line is logged.
    if (PortraitModeHold().Give()) {
      QEL_LOG_INFO(qel::log::core(),
                   "native-scene: portrait window closed - suppress mode {} restored", saved_mode);
    }
    Store().state.portrait_latch = false;
  }
  if (Store().state.compile_override) {
    SyncCompilationHold().Give();
    Store().state.compile_override = false;
  }
}

// Acts on the change alone, so the resets below run once per entry into the menus and not on every
// menu frame. The log line reads loading_natively, which the caller has to set first.
void EnterOrLeaveMenus(bool menus_loading) {
  if (menus_loading == Store().state.menus_loading) return;
  Store().state.menus_loading = menus_loading;
  if (!menus_loading) {
    const PrewarmCounters counters = ReadPrewarmCounters();
    QEL_LOG_INFO(qel::log::core(),
                 "native-scene: gameplay (prewarm: {} meshes decoded, {} dropped, {} still queued)",
                 counters.committed, counters.dropped, PrewarmQueueLength());
    return;
  }
  QEL_LOG_INFO(qel::log::core(), "native-scene: menus/loading - {} (presence context)",
               Store().state.loading_natively ? "rendering the loading screen NATIVELY"
                                              : "yielding to emulated output");
  ResetCaptureState();
  RequestSceneHistoryReset();
  ResetStaticSunMap();
  // The registration stamps are shared with other users of the queue, so they are cleared under
  // its mutex.
  PrewarmQueue& queue = GetPrewarmQueue();
  std::lock_guard lock(queue.mutex);
  queue.stamps.clear();
}

// Every menu or loading frame: VR editor states off, takeover armed at the
// next scene, pipelines built ahead of gameplay, decodes committed while the
// emulated output shows.
bool MenusAndLoadingFrame(const NativeGuestOutputRenderContext& context,
                          std::uint64_t native_frame) {
  const VrLatchesCleared cleared = CurrentVrFrameHooks().clear_vr_presentation_latches();
  if (cleared.park_latch) {
    QEL_LOG_INFO(qel::log::core(), "VRPARK_UI latch cleared by real loading/frontend state");
  }
  if (cleared.challenge_ui) {
    QEL_LOG_INFO(qel::log::core(), "VRCHALLENGE_UI disabled by real loading/frontend state");
  }
  // Set again on every menu frame; TakeoverAndSettle clears it once a large enough new scene
  // arrives.
  SetRendererWarmUp(true);
  const std::shared_ptr<const FrameScene> scene = GetPublishedFrameScene();
  // Recomputed on each menu frame, so the last one counts. With generation 41 published the
  // threshold is 42, and scene 41 can't end the warm-up; with no scene yet, generation 1 will do.
  Store().state.takeover_threshold = scene ? scene->generation + 1 : 1;
  // A lambda because it is asked twice: a frame in which EnsurePipeline succeeds can go straight
  // on to the prewarm below.
  const auto pipelines_built = [] { return GpuState().pso_opaque != nullptr; };
  if (!HasSceneFailure() && !pipelines_built()) EnsurePipeline(context);
  // A natively drawn loading screen isn't declined, and the prewarm commit below is left to frames
  // that show the emulated output.
  if (Store().state.loading_natively) return false;
  if (QEL_FLAG(sorvane_native_render_scene_prewarm_budget_ms) > 0 && !HasSceneFailure() &&
      pipelines_built()) {
    SetPrewarmDevice(context.device);
    EnsurePrewarmWorkers();
    PrewarmCommit(context, native_frame, true);
  }
  return true;
}

// Refreshes the menu state in a fixed order: presence, pause, the two setting overrides, then
// loading. Each step reads fields written by the ones before it.
bool YieldForMenus(const NativeGuestOutputRenderContext& context, std::uint64_t native_frame) {
  Store().state.presence = qel::kernel::guest_presence::GameplayContextValue();
  Store().state.menu_context = Store().state.presence == 0;
  if (!Store().state.menu_context) Store().state.gameplay_seen = true;

  const std::int64_t published = scene_build_stats().last_publish_ns.load();
  // Presence is 0 in a pause as well as in loading, so fresh scene publishes tell them apart. A
  // scene published 120 ms ago means a live world behind the menu; at 300 ms the window is over
  // and the frame counts as menus or loading. A negative stamp means no publish.
  const bool pause =
      Store().state.menu_context &&
      (QEL_FLAG(sorvane_native_render_scene_boot_native) || Store().state.gameplay_seen) &&
      QEL_FLAG(sorvane_native_render_scene_pause_native) && published >= 0 &&
      SceneClockNs() - published < kPausePublishWindowNs;
  if (pause != Store().state.native_pause) {
    Store().state.native_pause = pause;
    LogPauseChange(pause);
  }
  UpdateMenuUnsuppress();
  UpdatePortraitWindow();

  const bool menus_loading = Store().state.menu_context && !Store().state.native_pause;
  // False outside menus and loading. Without the boot flag, the loading screen turns native only
  // after gameplay has been seen once.
  Store().state.loading_natively =
      menus_loading &&
      (QEL_FLAG(sorvane_native_render_scene_boot_native) || Store().state.gameplay_seen) &&
      QEL_FLAG(sorvane_native_render_scene_loading_native);
  EnterOrLeaveMenus(menus_loading);
  if (!menus_loading) return false;
  return MenusAndLoadingFrame(context, native_frame);
}

// Call it only with card_latch set, so that its Give matches the Take made when the card latched.
void ReleaseDisplayCard(bool log) {
  Store().state.card_latch = false;
  SuppressDrawsHold().Give();
  Store().state.card_lifted = false;
  // The resume time is stamped only if the output had really yielded; a card that goes away during
  // the pre-roll leaves it unchanged.
  if (Store().card_yielded.exchange(false)) {
    Store().card_resume_ns.store(SceneClockNs());
    if (log) {
      QEL_LOG_INFO(qel::log::core(),
                   "native-scene: photo display card gone - native output resumes (suppression "
                   "restored)");
    }
  }
}

// Runs in two stages. When the card appears, suppression is lifted but the frame stays native;
// after the pre-roll the frames are declined. With the card latched at 0 ms and still stamped, the
// frame at 100 ms is native and the one at 250 ms yields.
bool YieldForPhotoDisplay() {
  if (!QEL_FLAG(sorvane_native_render_scene_photo_display_yield)) {
    // With the rule switched off during a card, the hold is still given back, without a log line.
    if (Store().state.card_latch) ReleaseDisplayCard(false);
    return false;
  }
  const std::int64_t now = SceneClockNs();
  const std::int64_t stamp = ActivityStampNs(ActivityStamp::kPhotoCard);
  // The same 250 ms serves as the greatest age of the card's stamp and as the length of the
  // pre-roll.
  const bool card_up = stamp >= 0 && PhotoFlowActive() && now - stamp < kCardWindowNs;
  if (!card_up) {
    if (Store().state.card_latch) ReleaseDisplayCard(true);
    return false;
  }
  if (!Store().state.card_latch) {
    Store().state.card_latch = true;
    Store().state.card_preroll_ns = now;
    Store().state.card_lifted = SuppressSetting().load();
    SuppressDrawsHold().Take();
    QEL_LOG_INFO(qel::log::core(),
                 "native-scene: photo display card up - emulated pre-roll (suppression lifted; "
                 "yielding to the emulated output in {} ms so the game's own card compose + "
                 "display chain render there)",
                 kCardPreRollMs);
  }
  if (now - Store().state.card_preroll_ns < kCardWindowNs) return false;
  // The exchange logs the first yielded frame only and lets ReleaseDisplayCard know that there was
  // one.
  if (!Store().card_yielded.exchange(true)) {
    QEL_LOG_INFO(qel::log::core(), "native-scene: photo display - yielded to the emulated output");
  }
  return true;
}

bool YieldForPhotoEditor(const std::uint8_t* base) {
  // Cleared first, so the early return below reports the editor as not drawn natively.
  Store().state.photo_editor_native = false;
  const bool native = QEL_FLAG(sorvane_native_render_scene_photo_native);
  const bool yield = QEL_FLAG(sorvane_native_render_scene_photo_yield);
  if (!native && !yield) return false;
  const char* reason = PhotoModeActiveReason(base);
  const bool open = reason != nullptr;
  if (open != Store().state.photo_editor_open) {
    Store().state.photo_editor_open = open;
    if (open) {
      QEL_LOG_INFO(qel::log::core(), "native-scene: photo editor - {} ({})",
                   native ? "staying NATIVE (ported postfx chain)"
                          : "yielding to emulated output (the game's postfx applies the photo "
                            "effects)",
                   reason);
    } else {
      QEL_LOG_INFO(qel::log::core(), "native-scene: photo editor closed");
    }
  }
  Store().state.photo_editor_native = native && open;
  // The native flag wins: with both flags on the editor is drawn natively and nothing is yielded.
  return !native && open && yield;
}

// A warm-up budget of 0 or less, or any scene debug mode, turns off both the takeover gate and the
// settle passes.
bool TakeoverActive(std::int32_t debug_mode) {
  return QEL_FLAG(sorvane_native_render_scene_warmup_budget_ms) > 0 && debug_mode == kSceneDebugOff;
}

std::uint64_t MinItems() {
  // Clamped before the cast: -1 would otherwise become the largest 64-bit value, which no scene
  // could reach.
  return static_cast<std::uint64_t>(
      std::max<std::int32_t>(QEL_FLAG(sorvane_native_render_scene_warmup_min_items), 0));
}

// Warms the resources of every scene item ahead of drawing, all against one deadline, and keeps
// the settle window open while work is deferred.
void RunSettlePass(const NativeGuestOutputRenderContext& context, const std::uint8_t* base,
                   const FrameScene& scene, std::uint64_t native_frame) {
  const std::int64_t start = StoreNanoseconds();
  // Measured on the StoreNanoseconds clock, not the scene clock; a budget of 4 gives a deadline
  // 4,000,000 ns after the start.
  const std::int64_t deadline =
      start + std::int64_t(QEL_FLAG(sorvane_native_render_scene_warmup_budget_ms)) * kMs;
  WarmCounters counters;
  for (const DrawItem& item : scene.items) {
    WarmItemResources(context, base, native_frame, item, deadline, counters);
  }
  if (counters.deferred > 0) {
    const std::int32_t max_frames = QEL_FLAG(sorvane_native_render_scene_settle_max_frames);
    // Zero or less means no cap. With a cap of 600 and a takeover at frame 1000, the window can be
    // extended up to frame 1592, since 1592 + 8 = 1600.
    if (max_frames <= 0 || native_frame + kSettleExtension <=
                               Store().state.takeover_frame + std::uint64_t(max_frames)) {
      // The max keeps the window from shrinking. With an end of 1120, deferred work at frame 1050
      // changes nothing, while at 1115 it moves the end to 1123.
      Store().state.settle_end =
          std::max(Store().state.settle_end, native_frame + kSettleExtension);
    } else if (Store().state.settle_end <= native_frame + 1) {
      QEL_LOG_INFO(qel::log::core(),
                   "native-scene: settle pass CAPPED {} frames after takeover with {} deferred "
                   "(revalidation churn?) - draw-path budgets resume",
                   native_frame - Store().state.takeover_frame, counters.deferred);
    }
  }
  // One flush for the whole pass, needed only if something was warmed.
  if (counters.warmed > 0) context.cmd->FlushBarriers();
  WindowCount(WindowCounter::kSettleDecoded).fetch_add(counters.warmed, std::memory_order_relaxed);
  WindowCount(WindowCounter::kSettleDeferred)
      .fetch_add(counters.deferred, std::memory_order_relaxed);
  const std::int64_t elapsed = StoreNanoseconds() - start;
  // A negative difference counts as 0, as the unsigned cast would turn it into a huge duration.
  WindowStatistic(WindowStat::kSettle).Add(elapsed > 0 ? std::uint64_t(elapsed) : 0);
}

}  // namespace

bool YieldForPresenceAndMenus(const NativeGuestOutputRenderContext& context,
                              const std::uint8_t* base, std::uint64_t native_frame) {
  // Reads the live value, because the stored presence isn't refreshed until YieldForMenus runs.
  if (qel::kernel::guest_presence::GameplayContextValue() == 0) {
    SetEnvironmentEditorUiPasses(base, false);
  }
  // While the editor holds the output YieldForMenus is skipped, so presence, pause and the
  // portrait window keep the state of the frame before.
  if (YieldForCasEditor(base)) return true;
  return YieldForMenus(context, native_frame);
}

bool YieldForPhotoScreens(const std::uint8_t* base) {
  // The card comes before the editor; on a yielded frame the editor's state isn't updated.
  if (YieldForPhotoDisplay()) return true;
  return YieldForPhotoEditor(base);
}

// Native loading counts as warming, and afterwards warming goes on until a usable scene is there.
// It reads the previous frame's result before replacing it, so without the boot flag it can only
// continue a warm-up, not start one.
bool DecideWarming(const std::uint8_t* base) {
  bool warming = Store().state.loading_natively;
  if (!Store().state.loading_natively &&
      (Store().state.warming || QEL_FLAG(sorvane_native_render_scene_boot_native)) &&
      QEL_FLAG(sorvane_native_render_scene_warmup_budget_ms) > 0 && RendererWarmUp()) {
    const std::shared_ptr<const FrameScene> scene = GetPublishedFrameScene();
    // The same test as in TakeoverAndSettle: a new enough scene that has the minimum of items, or
    // any items at all while the front end is steady. Keep the two alike, or warming could end on
    // a frame the takeover still declines.
    const bool ready =
        scene && scene->generation >= Store().state.takeover_threshold &&
        (scene->items.size() >= MinItems() || (!scene->items.empty() && IsFrontEndSteady(base)));
    warming = !ready;
  }
  Store().state.warming = warming;
  return warming;
}

bool YieldForMovieRule(std::uint64_t native_frame) {
  // Copied once per frame, so the accessors return the same slots that this decision was based on.
  Store().state.movie_slots = ReadMovieFrameSlots();
  const std::int64_t now = SceneClockNs();
  bool playing = false;
  for (const MovieFrameSlot& slot : Store().state.movie_slots) {
    // Slots start zeroed: an empty one has no publish time.
    if (slot.published_ns > 0 && now - slot.published_ns < kMovieSlotFreshNs) playing = true;
  }
  // Only the change to playing sets the start frame; a movie that keeps publishing within 500 ms
  // keeps its first one.
  if (playing && !Store().state.movie_playing) Store().state.movie_start_frame = native_frame;
  Store().state.movie_playing = playing;
  // Drawing natively needs the video pipeline as well as the flag; without either, YieldForMovie
  // decides.
  if (QEL_FLAG(sorvane_native_render_scene_fmv_native) && GpuState().pso_video) {
    Store().state.movie_native = playing;
    return false;
  }
  Store().state.movie_native = false;
  return YieldForMovie();
}

// Holds the output back after the menus until a scene is worth showing, then runs settle passes
// for the first frames. The caller draws on false; settle_ran tells it whether resources were
// warmed in this frame.
bool TakeoverAndSettle(const NativeGuestOutputRenderContext& context, const std::uint8_t* base,
                       const FrameScene& scene, std::uint64_t native_frame, std::int32_t debug_mode,
                       bool& settle_ran) {
  settle_ran = false;
  if (!TakeoverActive(debug_mode)) return false;
  if (RendererWarmUp()) {
    const bool fresh = scene.generation >= Store().state.takeover_threshold;
    // A scene below the threshold counts as too small whatever its size, since it was published
    // before the menus ended.
    const bool too_small = !fresh || scene.items.size() < MinItems();
    const bool editor = fresh && !scene.items.empty() && IsFrontEndSteady(base);
    if (too_small && !editor) {
      PrewarmCommit(context, native_frame, false);
      return true;
    }
    // A small scene let through by the steady front end is drawn, but it leaves the warm-up on and
    // opens no settle window; a later scene of full size does that.
    if (!too_small) {
      SetRendererWarmUp(false);
      // A takeover at frame 500 settles frames 500 to 619, starting with this one through the
      // check below.
      Store().state.settle_end = native_frame + kSettleFrames;
      Store().state.takeover_frame = native_frame;
      const PrewarmCounters counters = ReadPrewarmCounters();
      QEL_LOG_INFO(qel::log::core(),
                   "native-scene: taking over natively ({} items; prewarm {} done / {} dropped / "
                   "{} queued)",
                   scene.items.size(), counters.committed, counters.dropped, PrewarmQueueLength());
    }
  }
  if (native_frame < Store().state.settle_end) {
    RunSettlePass(context, base, scene, native_frame);
    settle_ran = true;
  }
  return false;
}

bool IsMenuContext() { return Store().state.menu_context; }
bool GameplaySeen() { return Store().state.gameplay_seen; }
bool IsNativePause() { return Store().state.native_pause; }
bool IsLoadingNatively() { return Store().state.loading_natively; }
// Presence starts at 0, so this is true before the first YieldForMenus, when IsMenuContext is
// still false. It is also true in a native pause.
bool IsMenuOrLoadingFrame() {
  return Store().state.loading_natively || Store().state.presence == 0;
}
bool IsWarming() { return Store().state.warming; }
bool PhotoEditorDrawnNatively() { return Store().state.photo_editor_native; }
bool PhotoDisplayYielded() { return Store().card_yielded.load(); }
std::int64_t PhotoDisplayResumeNs() { return Store().card_resume_ns.load(); }
bool MoviePlaying() { return Store().state.movie_playing; }
std::uint64_t MovieStartFrame() { return Store().state.movie_start_frame; }
// The reference points into the store; the next YieldForMovieRule overwrites the slots and a
// renderer reset ends their life.
const std::array<MovieFrameSlot, kMovieFrameSlotCount>& FrameMovieSlots() {
  return Store().state.movie_slots;
}
bool MovieDrawnNatively() { return Store().state.movie_native; }
std::uint64_t TakeoverThreshold() { return Store().state.takeover_threshold; }
std::uint64_t SettleEndFrame() { return Store().state.settle_end; }

}  // namespace sorvane::native_scene
