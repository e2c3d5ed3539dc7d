/*
 * Wraps functions of the translated game so that their calls also feed the capture stores. An
 * override saves the registers it needs, runs the body in its Slot and forwards values through
 * HookTargets before or after it; OverrideRows pairs guest addresses with overrides and slots.
 * Draw overrides gather FrameEvents under the frame event mutex, and OnFrameEnd paces the loop,
 * hands the events to the scene link and clears them. The suppression and pacing states have no
 * lock and belong to the render thread. Tests can replace the target table and the pacing host.
 */
#include "capture/hooks/native_render.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "capture/body_pass_link.h"
#include "capture/capture_state_owner.h"
#include "capture/capture_stats.h"
#include "capture/guest/guarded_guest_read.h"
#include "capture/guest/guest_value_reads.h"
#include "capture/hooks/native_lw.h"
#include "capture/hooks/scene_link.h"
#include "capture/hooks/scene_switch.h"
#include "capture/recording/capture_store.h"
#include "capture/recording/draw_completion.h"
#include "capture/recording/recording_notes.h"
#include "capture/renderer_link.h"
#include "capture/scene_frame.h"
#include "capture/stores/instance_registration.h"
#include "capture/stores/native_palette.h"
#include "capture/stores/native_scene_settings.h"
#include "capture/stores/texture_handle_map.h"
#include "qel/core/byte_order.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/memory/address_layout.h"
#include "qel/ui/window.h"

QEL_DEFINE_BOOL(sorvane_native_render, true, "Sorvane",
                "Enable the Sorvane data-driven native renderer hook layer")
    .lifecycle(qel::cvar::Lifecycle::kRequiresRestart);
QEL_DEFINE_INT32(sorvane_native_render_log_interval, 0, "Sorvane",
                 "Frames between native-render hook liveness log lines (0 = off)")
    .range(0, 100000);
QEL_DEFINE_DOUBLE(
    sorvane_guest_fps_cap, 0.0, "Sorvane",
    "Pace the guest render loop to this frame rate (0 = uncapped). The guest produces frames at "
    "irregular 2-9 ms intervals; the display (especially with G-Sync/VRR, which follows present "
    "times directly) turns that variance into visible irregular judder that no content smoothing "
    "can fix. An even cap a few fps below the display refresh (e.g. 140 on a 144 Hz panel) is the "
    "standard VRR recipe: every frame arrives on a steady beat. Precise pacing: coarse sleep to "
    "~1.5 ms before the target, then spin.")
    .range(0, 1000);
QEL_DEFINE_BOOL(
    sorvane_guest_fps_cap_auto, true, "Sorvane",
    "Derive the guest frame cap from the display the window is on: cap a safety margin below the "
    "refresh rate (4 fps or 5%, whichever is larger; see qel::ui::Window::AutoFrameCapHz), the "
    "VRR recipe above, without hand-tuning per monitor. Above the display refresh the extra "
    "frames cannot be shown anyway; refreshes beat-sample the frame stream and steady motion "
    "judders (measured: a mathematically perfect synthetic pan judders at 330 fps on a 144 Hz "
    "panel and is smooth capped below it). The margin must also absorb swap-to-present jitter: "
    "presents run with tearing allowed, so a present landing inside the panel's minimum refresh "
    "period tears even under VRR. Overrides sorvane_guest_fps_cap while the display refresh is "
    "known.");
QEL_DEFINE_BOOL(
    sorvane_autoexposure_pin, true, "Sorvane",
    "Pin the game's auto-exposure at its per-zone maximum. The game adapts world exposure from a "
    "GPU luminance measurement it reads back from memory; with resolve readbacks disabled (the "
    "native renderer's standard configuration) that measurement reads empty and exposure settles "
    "at the maximum anyway - but windows that temporarily enable readbacks (the photo shutter) "
    "can leak one real measurement of a bright frame, after which the frozen measurement drags "
    "exposure to the minimum clamp permanently (the stuck world darkening after photo missions). "
    "Pinning removes the dependence on measurement availability. Turn OFF only when running with "
    "full resolve readbacks enabled, where live per-frame measurements make the game's own "
    "adaptation behave as on console.");

namespace sorvane::native_render {

namespace {

using native_entity::EntityClass;
using native_scene::PassEdge;
using native_scene::ShaderStage;

// Guest addresses below this are treated as null by the draw-list and exposure overrides.
constexpr std::uint32_t kNullFloor = native_scene::kGuestReadFloor;
// Longer lists go to the body untouched. At 8 bytes an entry the limit is 800,000 bytes, so the
// 32-bit size computed from a count cannot overflow.
constexpr std::uint32_t kMaxListEntries = 100000;
constexpr std::uint32_t kListEntryBytes = 8;

// Guest registers are 64 bits wide but guest addresses 32, so the upper half is dropped.
std::uint32_t Low32(std::uint64_t reg) { return static_cast<std::uint32_t>(reg); }
// Read anew at each use. An override that acts on both sides of its body reads it once, so a
// change in between cannot split the pair.
bool HookLayerOn() { return QEL_FLAG(sorvane_native_render).load(); }

// --- Frame state.

struct FrameState {
  std::mutex mutex;                     // the frame event mutex
  std::vector<FrameEvent> events;       // guarded by mutex
  std::atomic<std::uint64_t> frame{0};  // written under mutex; read anywhere
};

// --- Draw-list suppression, render thread only.

struct SuppressionState {
  // MeshContext addresses of the items the renderer's last frame covered
  // (hidden items), sorted.
  std::vector<std::uint32_t> covered;
  // Starts at the largest 64-bit value, which the frame counter does not reach, so the first
  // dispatch that may suppress fetches the covered set.
  std::uint64_t covered_frame = ~std::uint64_t{0};  // guest frame of the last refresh
  std::vector<std::uint8_t> walk;                   // the entries as read for the walk
  std::vector<std::uint8_t> saved;                  // the entries before compaction
  // Set while guest memory holds a compacted list; `saved` must then stay as it is until it has
  // been copied back.
  bool restore_pending = false;
  std::uint32_t saved_address = 0;
  std::uint32_t saved_size = 0;
};
// --- Pacing and the timing breakdown, render thread only.

struct PacingState {
  // Host clock time in nanoseconds; 0 while there is no beat to keep.
  std::int64_t next_deadline = 0;
  std::int64_t last_frame_end = 0;
  std::uint64_t window_frames = 0;
  double frame_sum = 0, frame_max = 0;
  double build_sum = 0, build_max = 0;
  // Capture generation when the window opened; the difference at its end gives the draws per
  // frame.
  std::uint64_t window_start_generation = 0;
};
// The hook layer's records. Mutexes: the frame state's own (its events).
struct HookLayerRecords {
  std::atomic<bool> install_logged{false};
  std::atomic<bool> hook_layer_enabled{false};

  // Written by tests before guest calls, read by the overrides.
  HookTargets hook_targets = DefaultHookTargets();
  PacingHost pacing_host = DefaultPacingHost();

  FrameState frame_state;
  SuppressionState suppression;
  std::atomic<bool> unreadable_list_logged{false};

  // Auto-exposure, render thread only.
  std::int64_t last_repin_log_ns = -1;

  PacingState pacing;
};
HookLayerRecords& layer() { return native_scene::CaptureState::Record<HookLayerRecords>(); }

const HookTargets& Targets() { return layer().hook_targets; }

// The caller holds the frame event mutex. It is not recursive, so calling Append from such a place
// would deadlock.
void AppendLocked(const FrameEvent& event) { layer().frame_state.events.push_back(event); }
void Append(const FrameEvent& event) {
  std::lock_guard lock(layer().frame_state.mutex);
  AppendLocked(event);
}

// Taking the override itself as the template argument gives each override a slot of its own; one
// override used for two guest functions would make them share a body.
template <PPCFunc* Override> struct Slot { static inline std::atomic<PPCFunc*> body{nullptr}; };

// An empty slot runs nothing and leaves the registers alone; the override around it still forwards
// to its targets.
void RunBody(std::atomic<PPCFunc*>& slot, PPCContext& ctx, std::uint8_t* base) {
  if (PPCFunc* body = slot.load(std::memory_order_acquire)) body(ctx, base);
}

// The body slot of an override, by the override itself.
#define SORVANE_BODY(fn) Slot<&fn>::body
#define SORVANE_RUN_BODY(fn) RunBody(SORVANE_BODY(fn), ctx, base)

// --- Frame end.

void WaitUntil(std::int64_t deadline) {
  // Sleeping stops 2 ms early, which absorbs a late wake-up. With 5 ms left it sleeps 3 ms, then
  // yields until 50 us remain. The time left is worked out again after each step, so a sleep that
  // ends too soon is simply followed by another.
  const PacingHost& host = layer().pacing_host;
  for (;;) {
    const std::int64_t remaining = deadline - host.now_ns();
    if (remaining <= 0) return;
    if (remaining > 2'000'000) {
      host.sleep_ns(remaining - 2'000'000);
    } else if (remaining > 50'000) {
      host.yield();
    }
    // The last 50 us spin on the clock.
  }
}

void Pace() {
  double cap = QEL_FLAG(sorvane_guest_fps_cap).load();
  // A derived cap that is not positive leaves the manual setting in force.
  if (QEL_FLAG(sorvane_guest_fps_cap_auto).load()) {
    const float hz = qel::ui::Window::AutoFrameCapHz(layer().pacing_host.display_refresh_hz());
    if (hz > 0) cap = hz;
  }
  // A cap below 1 turns pacing off. Clearing the deadline makes a later cap start a new beat
  // instead of measuring from a stale time.
  if (cap < 1.0) {
    layer().pacing.next_deadline = 0;
    return;
  }
  // A cap of 140 gives 7,142,857 ns; the fraction of a nanosecond is cut.
  const auto period = static_cast<std::int64_t>((1.0 / cap) * 1'000'000'000.0);
  const std::int64_t now = layer().pacing_host.now_ns();
  // A frame late by up to a period goes on without waiting and keeps the beat: with a 10 ms
  // period, one that is 3 ms late leaves 7 ms to the next deadline. Beyond that, catching up would
  // let several frames through unpaced.
  if (layer().pacing.next_deadline == 0 || now > layer().pacing.next_deadline + period) {
    // No beat yet, or more than a period late: restart the beat from now.
    layer().pacing.next_deadline = now + period;
    return;
  }
  WaitUntil(layer().pacing.next_deadline);
  // From the old deadline, not from the wake-up, so oversleeping one frame
  // does not shift the next ones.
  layer().pacing.next_deadline += period;
}

// last_frame_end is left alone, so the first interval of the new window can still be measured.
void ResetBreakdownWindow(std::uint64_t generation) {
  layer().pacing.window_frames = 0;
  layer().pacing.frame_sum = layer().pacing.frame_max = 0;
  layer().pacing.build_sum = layer().pacing.build_max = 0;
  layer().pacing.window_start_generation = generation;
}

// Needs a window with at least one frame, since it divides by the count; OnFrameEnd calls it from
// 600 on. The generation is read before the probe sleeps, so draws captured meanwhile count
// towards the next window.
void LogBreakdown() {
  const std::uint64_t generation = Targets().capture_generation();
  const std::int64_t probe_start = layer().pacing_host.now_ns();
  // Measures how long a 1 ms sleep really takes on this host, which shows how coarse the sleeps in
  // WaitUntil are.
  layer().pacing_host.sleep_ns(1'000'000);
  const double sleep_ms = double(layer().pacing_host.now_ns() - probe_start) / 1'000'000.0;
  // The host has no query of the system timer's resolution.
  const double timer_res_ms = -1.0;
  const double frames = double(layer().pacing.window_frames);
  QEL_LOG_INFO(
      qel::log::core(),
      "native-render EMULATED breakdown: frame avg={:.2f}/max={:.2f}ms build "
      "avg={:.3f}/max={:.3f}ms draws/frame={} sleep1ms={:.2f}ms timer_res={:.2f}ms "
      "(600-frame window)",
      layer().pacing.frame_sum / frames / 1'000'000.0, layer().pacing.frame_max / 1'000'000.0,
      layer().pacing.build_sum / frames / 1'000'000.0, layer().pacing.build_max / 1'000'000.0,
      (generation - layer().pacing.window_start_generation) / layer().pacing.window_frames,
      sleep_ms, timer_res_ms);
  ResetBreakdownWindow(generation);
}

// --- Shared override forms.

void PalettePack(std::atomic<PPCFunc*>& slot, PPCContext& ctx, std::uint8_t* base) {
  // Makes r3 the current instance for as long as the body runs, so that whatever asks meanwhile,
  // as sub_827A52C8 does, gets it. Putting the previous one back keeps nested packs right. The
  // hook setting is not consulted, because sub_827A52C8 hands the instance to the body pass link
  // with the layer off too.
  const std::uint32_t previous = Targets().set_current_instance(Low32(ctx.r3));
  RunBody(slot, ctx, base);
  Targets().set_current_instance(previous);
}

void ClassBind(std::atomic<PPCFunc*>& slot, EntityClass kind, PPCContext& ctx, std::uint8_t* base) {
  // Taken before the body, because r3 is also the register in which a guest function returns its
  // result.
  const std::uint32_t entity = Low32(ctx.r3);
  RunBody(slot, ctx, base);
  if (HookLayerOn()) Targets().on_bind_class(entity, kind);
}

void RenderPass(std::atomic<PPCFunc*>& slot, std::uint32_t pass, PPCContext& ctx,
                std::uint8_t* base) {
  // Read once, so a begin gets its end even when the setting changes during the pass.
  const bool on = HookLayerOn();
  if (on) Targets().count_pass(pass, PassEdge::kBegin);
  RunBody(slot, ctx, base);
  if (on) Targets().count_pass(pass, PassEdge::kEnd);
}

// A guest function forwarded to with one register, before or after the call.
using BaseWordCall = void (*)(const std::uint8_t*, std::uint32_t);
using WordCall = void (*)(std::uint32_t);

// `value` is worked out by the caller before the body runs, so it is the register as the guest
// passed it. The target is called afterwards and sees guest memory as the body left it.
void AfterWithBase(std::atomic<PPCFunc*>& slot, BaseWordCall HookTargets::*call,
                   std::uint32_t value, PPCContext& ctx, std::uint8_t* base) {
  RunBody(slot, ctx, base);
  if (HookLayerOn()) (Targets().*call)(base, value);
}

void Before(std::atomic<PPCFunc*>& slot, void (*HookTargets::*call)(), PPCContext& ctx,
            std::uint8_t* base) {
  if (HookLayerOn()) (Targets().*call)();
  RunBody(slot, ctx, base);
}

// Writes `value` at guest `address` once a guarded read showed it readable.
bool WriteGuestFloatIfReadable(std::uint8_t* base, std::uint32_t address, float value) {
  std::uint32_t current = 0;
  // The value read is thrown away. The read tests the address, since the store below goes straight
  // to host memory and would fault on an uncommitted page.
  if (!native_scene::ReadGuestU32(base, address, current)) return false;
  qel::StoreBigEndian<std::uint32_t>(qel::TranslateGuestAddress(base, address),
                                     std::bit_cast<std::uint32_t>(value));
  return true;
}

// A steady clock, because deadlines and intervals would jump with the wall clock whenever the
// system time is set.
std::int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The overrides call these pointers without a null test, so a member added to HookTargets needs
// its line here before an override uses it.
HookTargets DefaultHookTargets() {
  HookTargets t{};
  t.capture_generation = &native_scene::CaptureGeneration;
  t.capture_mesh_draw = &native_scene::CaptureMeshDraw;
  t.capture_quad_list_draw = &native_scene::CaptureQuadListDraw;
  t.record_pointer_pair = &native_scene::RecordPointerPair;
  t.snapshot_at_pack_exit = &native_palette::SnapshotAtPackExit;
  t.get_current_instance = &native_palette::GetCurrentInstance;
  t.set_current_instance = &native_palette::SetCurrentInstance;
  t.snapshot_instances = &native_palette::SnapshotInstances;
  t.snapshot_model = &native_palette::SnapshotModel;
  t.snapshot_entity = &native_lw::SnapshotEntity;
  t.observe_bind_slot = &native_entity::ObserveBindSlot;
  t.count_bind = &native_entity::CountBind;
  t.on_unbind_context = &native_entity::OnUnbindContext;
  t.on_bind_contexts = &native_entity::OnBindContexts;
  t.on_bind_class = &native_entity::OnBindClass;
  t.capture_scene_object = &native_scene::CaptureSceneObject;
  t.on_add_render_instance = &native_scene::OnAddRenderInstance;
  t.stamp_photo_replay_heartbeat = &native_scene::StampPhotoReplayHeartbeat;
  t.stamp_photo_activity = &native_scene::StampPhotoActivity;
  t.stamp_photo_capture_begin = &native_scene::StampPhotoCaptureBegin;
  t.stamp_photo_capture_end = &native_scene::StampPhotoCaptureEnd;
  t.stamp_movie_heartbeat = &native_scene::StampMovieHeartbeat;
  t.on_movie_frame = &native_scene::OnMovieFrame;
  t.note_pfx_bank = &native_scene::NotePfxBank;
  t.set_current_index_buffer = &native_scene::SetCurrentIndexBuffer;
  t.set_stream_binding = &native_scene::SetStreamBinding;
  t.set_pass_target = &native_scene::SetPassTarget;
  t.set_viewport_record = &native_scene::SetViewportRecord;
  t.set_render_target = &native_scene::SetRenderTarget;
  t.on_draw_done = &native_scene::OnDrawDone;
  t.count_pass = &native_scene::CountPass;
  t.set_shader_object = &native_scene::SetShaderObject;
  t.on_render_state_upload = &native_scene::OnRenderStateUpload;
  t.capture_state_block_a = &native_scene::CaptureStateBlockA;
  t.capture_state_block_b = &native_scene::CaptureStateBlockB;
  return t;
}

void SetHookTargetsForTesting(const HookTargets& targets) { layer().hook_targets = targets; }

PacingHost DefaultPacingHost() {
  PacingHost host{};
  host.now_ns = &SteadyNowNs;
  host.sleep_ns = [](std::int64_t ns) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
  };
  host.yield = [] { std::this_thread::yield(); };
  host.display_refresh_hz = &qel::ui::Window::CachedDisplayRefreshHz;
  return host;
}

void SetPacingHostForTesting(const PacingHost& host) { layer().pacing_host = host; }

std::int64_t PacingDeadlineForTesting() { return layer().pacing.next_deadline; }

// With the setting off nothing happens and the enabled flag is not set. A second call logs nothing
// but runs the renderer link's install again.
void Install() {
  if (!HookLayerOn()) return;
  layer().hook_layer_enabled.store(true);
  if (!layer().install_logged.exchange(true)) {
    QEL_LOG_INFO(qel::log::core(), "native-render hook layer enabled");
  }
  // The native scene's side: its guest-output renderer and post-processor.
  native_scene::CurrentRendererLink().install();
}

bool IsHookLayerEnabled() { return layer().hook_layer_enabled.load(); }

// Code that holds this lock must not call FrameEventsSnapshot or Append on the same thread; both
// take it again.
std::mutex& internal::frame_event_mutex() { return layer().frame_state.mutex; }

std::uint64_t GuestFrameCounter() { return layer().frame_state.frame.load(); }

// Returns a copy of the events gathered since the last frame end, which empties the list.
std::vector<FrameEvent> FrameEventsSnapshot() {
  std::lock_guard lock(layer().frame_state.mutex);
  return layer().frame_state.events;
}

// Waits first and stamps the time afterwards, so the measured frame interval includes the pacing.
void OnFrameEnd(PPCContext&, std::uint8_t* base) {
  Pace();

  // The breakdown describes the emulated renderer, so it is gathered only with the native scene
  // off and the performance log on.
  const bool gathering = !QEL_FLAG(sorvane_native_render_scene).load() &&
                         QEL_FLAG(sorvane_native_render_scene_perf_log).load();
  const std::int64_t frame_end = layer().pacing_host.now_ns();
  // The first frame has no earlier stamp and adds no interval. The stamp is kept up to date
  // without gathering too, so switching it on does not produce one huge interval.
  if (gathering && layer().pacing.last_frame_end != 0) {
    const double interval = double(frame_end - layer().pacing.last_frame_end);
    layer().pacing.frame_sum += interval;
    layer().pacing.frame_max = std::max(layer().pacing.frame_max, interval);
  }
  layer().pacing.last_frame_end = frame_end;

  // One copy of the link serves the whole frame, and it is fetched before the event mutex is
  // taken.
  const native_scene::SceneLink link = native_scene::CurrentSceneLink();
  {
    // Held through the build and the frame-end call, as both are given the live event list.
    // Neither may append events or ask for a snapshot of them on this thread, which would lock the
    // mutex twice.
    std::lock_guard lock(layer().frame_state.mutex);
    // The counter moves before the build, so GuestFrameCounter already gives the ended frame's
    // number while its scene is built. The first frame is 1.
    const std::uint64_t frame = layer().frame_state.frame.load() + 1;
    layer().frame_state.frame.store(frame);
    const std::size_t meshes = layer().frame_state.events.size();

    const std::int64_t t0 = layer().pacing_host.now_ns();
    link.build_frame_scene(base, layer().frame_state.events.data(),
                           layer().frame_state.events.size());
    const std::int64_t t1 = layer().pacing_host.now_ns();
    if (gathering) {
      const double build = double(t1 - t0);
      layer().pacing.build_sum += build;
      layer().pacing.build_max = std::max(layer().pacing.build_max, build);
      ++layer().pacing.window_frames;
    }

    const std::int32_t interval = QEL_FLAG(sorvane_native_render_log_interval).load();
    // Testing for a positive interval first also keeps the remainder from dividing by zero. An
    // interval of 300 logs frames 300, 600 and so on.
    if (interval > 0 && frame % std::uint64_t(interval) == 0) {
      const bool snapshot_done = link.is_guest_snapshot_written();
      QEL_LOG_INFO(qel::log::core(), "native-render frame={} meshes={} snapshot_done={}", frame,
                   meshes, snapshot_done);
    }
    link.on_capture_frame_end(base, frame, layer().frame_state.events);
    layer().frame_state.events.clear();
  }

  // Outside the frame event mutex: the window's line sleeps for its probe.
  if (!gathering) {
    // Keeps the window empty while nothing is gathered, so a later one starts from the current
    // generation.
    ResetBreakdownWindow(Targets().capture_generation());
  } else if (layer().pacing.window_frames >= 600) {
    LogBreakdown();
  }
}

// --- The overrides.

void sub_82795AD8(PPCContext& ctx, std::uint8_t* base) {
  // The arguments and the generation are taken before the body, which may change both. A
  // generation that differs afterwards tells capture_mesh_draw that it moved while the body ran.
  const std::uint32_t mesh = Low32(ctx.r3);
  const std::uint32_t r4 = Low32(ctx.r4);
  const std::uint64_t before = Targets().capture_generation();
  SORVANE_RUN_BODY(sub_82795AD8);
  if (!HookLayerOn()) return;
  const bool changed = Targets().capture_generation() != before;
  // Captured before the event mutex is taken: that mutex comes first.
  const std::uint32_t key = Targets().capture_mesh_draw(base, mesh, false, changed);
  // Appended whatever the key, whereas kWorldPathCapture and kQuadListDraw events are left out
  // when theirs is 0.
  Append({FrameEventKind::kRenderMesh, mesh, r4, key});
}

// Records the MeshContexts of a draw list and may then give the body a shorter list. r5 is the
// first index and r6 the count. Entries whose MeshContext the renderer already covers are dropped
// by packing the others to the front in guest memory and lowering r6; after the body the saved
// bytes are copied back. A list that cannot be read goes to the body as it is, with no events
// recorded.
void sub_827FAF50(PPCContext& ctx, std::uint8_t* base) {
  if (!HookLayerOn()) {
    SORVANE_RUN_BODY(sub_827FAF50);
    return;
  }
  const std::uint32_t list = Low32(ctx.r3);
  const std::uint32_t r4 = Low32(ctx.r4);
  const std::uint32_t first_index = Low32(ctx.r5);
  const std::uint32_t original_count = Low32(ctx.r6);
  if (original_count < 1 || original_count > kMaxListEntries) {
    SORVANE_RUN_BODY(sub_827FAF50);
    return;
  }

  SuppressionState& s = layer().suppression;
  std::uint32_t array = 0;
  // r4 points to the word that holds the array's address. 0 marks a list that cannot be walked.
  if (!native_scene::ReadGuestU32(base, r4, array) || array < kNullFloor) array = 0;
  // Worked out in 64 bits, so a range that runs past 4 GiB is noticed instead of wrapping. An
  // array at 0x40001000 with first index 3 starts at 0x40001018.
  const std::uint64_t first = std::uint64_t(array) + std::uint64_t(first_index) * kListEntryBytes;
  const std::uint32_t size = original_count * kListEntryBytes;
  bool readable = false;
  if (array != 0 && first + size <= 0x1'0000'0000ull) {
    // The loops below read a host copy, so one guarded read covers all entries and the walk cannot
    // touch an unreadable page.
    s.walk.resize(size);
    readable = native_scene::ReadGuestBytes(base, std::uint32_t(first), s.walk.data(), size);
    if (!readable && !layer().unreadable_list_logged.exchange(true)) {
      QEL_LOG_ERROR(qel::log::core(),
                    "native-render: draw list {:08X} has unreadable entries at {:08X} (count "
                    "{}); left alone",
                    list, std::uint32_t(first), original_count);
    }
  }
  auto entry_context = [](const std::uint8_t* entries, std::uint32_t i) {
    // The MeshContext address is the second word of an entry.
    return qel::LoadBigEndian<std::uint32_t>(entries + i * kListEntryBytes + 4);
  };

  if (readable) {
    // One lock for the whole list keeps its events together. capture_mesh_draw therefore runs with
    // the mutex held here and must not append events itself.
    std::lock_guard lock(layer().frame_state.mutex);
    for (std::uint32_t i = 0; i < original_count; ++i) {
      const std::uint32_t context = entry_context(s.walk.data(), i);
      if (context < kNullFloor) continue;
      // r4 is recorded as its distance from the list object, not as an address.
      AppendLocked({FrameEventKind::kSceneDrawList, context, r4 - list, list});
      const std::uint32_t key = Targets().capture_mesh_draw(base, context, true, false);
      if (key != 0) AppendLocked({FrameEventKind::kWorldPathCapture, context, list, key});
    }
  }

  std::uint32_t count = original_count;
  // A nested dispatch while a restore is pending records but never
  // suppresses: the saved entries belong to the outer one.
  if (readable && !s.restore_pending &&
      QEL_FLAG(sorvane_native_render_scene_occlusion_cull_guest).load()) {
    const std::uint64_t frame = layer().frame_state.frame.load();
    // The covered set is fetched once per guest frame and reused by that frame's later dispatches.
    // When the renderer has no answer it is emptied, so nothing is dropped on old data.
    if (s.covered_frame != frame) {
      s.covered_frame = frame;
      const native_scene::RendererLink link = native_scene::CurrentRendererLink();
      if (!link.get_native_covered_draws(s.covered)) {
        s.covered.clear();
      }
      // The binary search below relies on this order.
      std::sort(s.covered.begin(), s.covered.end());
    }
    if (!s.covered.empty()) {
      // The loop reads from this copy while it writes the guest's array, and the same copy later
      // undoes the change.
      s.saved.assign(s.walk.begin(), s.walk.end());
      std::uint8_t* host = qel::TranslateGuestAddress(base, std::uint32_t(first));
      std::uint32_t kept = 0;
      std::uint32_t dropped = 0;
      for (std::uint32_t i = 0; i < original_count; ++i) {
        const std::uint32_t context = entry_context(s.saved.data(), i);
        if (context >= kNullFloor &&
            std::binary_search(s.covered.begin(), s.covered.end(), context)) {
          ++dropped;
          continue;
        }
        // Kept entries slide to the front in their old order. Of five with 1 and 3 covered, entry
        // 2 moves to place 1 and entry 4 to place 2; the count becomes 3, and the last two places
        // keep their bytes beyond the count the body gets.
        if (i != kept) {
          std::memcpy(host + kept * kListEntryBytes, s.saved.data() + i * kListEntryBytes,
                      kListEntryBytes);
        }
        ++kept;
      }
      // With nothing dropped no entry was moved either, so there is nothing to restore.
      if (dropped != 0) {
        s.restore_pending = true;
        s.saved_address = std::uint32_t(first);
        s.saved_size = size;
        native_scene::CurrentRendererLink().add_suppressed_emulated_draws(dropped);
        count = kept;
      } else {
        s.saved.clear();
      }
    }
  }

  if (count == original_count) {
    SORVANE_RUN_BODY(sub_827FAF50);
    return;
  }
  // The body learns the shorter length from r6 alone. It still runs, with a count of 0, when the
  // whole list is covered.
  ctx.r6 = count;
  SORVANE_RUN_BODY(sub_827FAF50);
  if (s.restore_pending) {
    // Undone before returning, so the guest finds its list whole. The flag stays set until here
    // because a dispatch nested in the body relies on it to leave `saved` alone.
    std::memcpy(qel::TranslateGuestAddress(base, s.saved_address), s.saved.data(), s.saved_size);
    s.restore_pending = false;
  }
}

void sub_82B82E08(PPCContext& ctx, std::uint8_t* base) {
  // The frame work comes first, so the pacing wait holds back the body itself.
  if (HookLayerOn()) OnFrameEnd(ctx, base);
  SORVANE_RUN_BODY(sub_82B82E08);
}

void sub_82C9A618(PPCContext& ctx, std::uint8_t* base) {
  // r4 is passed at its full 64 bits, without Low32; cutting it would lose the upper word.
  if (HookLayerOn()) Targets().record_pointer_pair(ctx.r4, Low32(ctx.r5));
  SORVANE_RUN_BODY(sub_82C9A618);
}

void sub_827E5B30(PPCContext& ctx, std::uint8_t* base) {
  AfterWithBase(SORVANE_BODY(sub_827E5B30), &HookTargets::snapshot_at_pack_exit, Low32(ctx.r3), ctx,
                base);
}

void sub_827A52C8(PPCContext& ctx, std::uint8_t* base) {
  const std::uint32_t first = Low32(ctx.r3);
  const std::uint32_t count = Low32(ctx.r4);
  // The patches are prepared before the body and applied once it is done, ahead of
  // snapshot_instances, which therefore reads memory with the patches in place. This happens with
  // the hook layer off too; the snapshot alone depends on the setting.
  const vr::body_ik::BodyPassLink link = vr::body_ik::CurrentBodyPassLink();
  // The body pass's scratch record lives for this call only.
  const vr::body_ik::BoneTransformPatchList patches = link.begin_bone_transforms(
      base, first, count, Low32(ctx.r5), Low32(ctx.r6), Targets().get_current_instance());
  SORVANE_RUN_BODY(sub_827A52C8);
  link.apply_bone_transform_patches(base, patches);
  if (HookLayerOn()) Targets().snapshot_instances(base, first, count);
}

void sub_827C1188(PPCContext& ctx, std::uint8_t* base) {
  AfterWithBase(SORVANE_BODY(sub_827C1188), &HookTargets::snapshot_entity, Low32(ctx.r3), ctx,
                base);
}

void sub_82781DE0(PPCContext& ctx, std::uint8_t* base) {
  PalettePack(SORVANE_BODY(sub_82781DE0), ctx, base);
}
void sub_827825B0(PPCContext& ctx, std::uint8_t* base) {
  PalettePack(SORVANE_BODY(sub_827825B0), ctx, base);
}
void sub_82782818(PPCContext& ctx, std::uint8_t* base) {
  PalettePack(SORVANE_BODY(sub_82782818), ctx, base);
}
void sub_82785778(PPCContext& ctx, std::uint8_t* base) {
  PalettePack(SORVANE_BODY(sub_82785778), ctx, base);
}

void sub_82783038(PPCContext& ctx, std::uint8_t* base) {
  // Both registers are saved first; the target then looks at guest memory as the body left it.
  const std::uint32_t entity = Low32(ctx.r3);
  const std::uint32_t slot = Low32(ctx.r4);
  SORVANE_RUN_BODY(sub_82783038);
  if (HookLayerOn()) Targets().observe_bind_slot(base, entity, slot);
}

void sub_827A6C50(PPCContext& ctx, std::uint8_t* base) {
  if (HookLayerOn()) Targets().count_bind(Low32(ctx.r4));
  SORVANE_RUN_BODY(sub_827A6C50);
}

void sub_827A6CE8(PPCContext& ctx, std::uint8_t* base) {
  // Reported ahead of the body, so the target is done with the context before the guest acts on
  // it.
  if (HookLayerOn()) Targets().on_unbind_context(Low32(ctx.r4));
  SORVANE_RUN_BODY(sub_827A6CE8);
}

void sub_827A6658(PPCContext& ctx, std::uint8_t* base) {
  AfterWithBase(SORVANE_BODY(sub_827A6658), &HookTargets::on_bind_contexts, Low32(ctx.r3), ctx,
                base);
}

// The five class binds take the entity from r3 and differ in the EntityClass they report.
void sub_827C1720(PPCContext& ctx, std::uint8_t* base) {
  ClassBind(SORVANE_BODY(sub_827C1720), EntityClass::kLw, ctx, base);
}
void sub_82783D68(PPCContext& ctx, std::uint8_t* base) {
  ClassBind(SORVANE_BODY(sub_82783D68), EntityClass::kSkater, ctx, base);
}
void sub_82785260(PPCContext& ctx, std::uint8_t* base) {
  ClassBind(SORVANE_BODY(sub_82785260), EntityClass::kColorized, ctx, base);
}
void sub_82793F70(PPCContext& ctx, std::uint8_t* base) {
  ClassBind(SORVANE_BODY(sub_82793F70), EntityClass::kCac, ctx, base);
}
void sub_82785528(PPCContext& ctx, std::uint8_t* base) {
  ClassBind(SORVANE_BODY(sub_82785528), EntityClass::kSkaterAux, ctx, base);
}

void sub_82963510(PPCContext& ctx, std::uint8_t* base) {
  AfterWithBase(SORVANE_BODY(sub_82963510), &HookTargets::capture_scene_object, Low32(ctx.r3), ctx,
                base);
}

void sub_825623F0(PPCContext& ctx, std::uint8_t* base) {
  Before(SORVANE_BODY(sub_825623F0), &HookTargets::stamp_photo_replay_heartbeat, ctx, base);
}

void sub_826147C8(PPCContext& ctx, std::uint8_t* base) {
  Before(SORVANE_BODY(sub_826147C8), &HookTargets::stamp_photo_activity, ctx, base);
}

void sub_824FD550(PPCContext& ctx, std::uint8_t* base) {
  // One reading of the setting covers both stamps, so a capture stamped as activity also gets its
  // end stamp. The begin stamp comes from sub_824FD4B0.
  const bool on = HookLayerOn();
  if (on) Targets().stamp_photo_activity();
  SORVANE_RUN_BODY(sub_824FD550);
  if (on) Targets().stamp_photo_capture_end();
}

void sub_824FD4B0(PPCContext& ctx, std::uint8_t* base) {
  Before(SORVANE_BODY(sub_824FD4B0), &HookTargets::stamp_photo_capture_begin, ctx, base);
}

// Lets the game's exposure update run, then writes the zone's maximum over its result, so the
// adapted value does not outlast this call. The zone's address is at +0x9A4 of the object in r3,
// its maximum at +0x80 of the zone. The reads of the zone and the object come before the first
// write, so a failure among them leaves everything as the body left it.
void sub_827F0D00(PPCContext& ctx, std::uint8_t* base) {
  const std::uint32_t object = Low32(ctx.r3);
  SORVANE_RUN_BODY(sub_827F0D00);
  if (!HookLayerOn() || object < kNullFloor || !QEL_FLAG(sorvane_autoexposure_pin).load()) return;

  using native_scene::ReadGuestU32;
  std::uint32_t zone = 0, zone_max_bits = 0, consumer_a = 0, consumer_b = 0;
  if (!ReadGuestU32(base, object + 0x9A4, zone) || zone < kNullFloor ||
      !ReadGuestU32(base, zone + 0x80, zone_max_bits) ||
      !ReadGuestU32(base, object + 0x9B4, consumer_a) ||
      !ReadGuestU32(base, object + 0x9C4, consumer_b)) {
    return;
  }
  const float zone_max = std::bit_cast<float>(zone_max_bits);
  // Written so that NaN fails as well. Without a usable maximum the game's own exposure stays.
  if (!(zone_max > 0.0f && zone_max <= 16.0f)) return;
  // The object's own fields are read guarded too before they are written:
  // the object may straddle an uncommitted page.
  std::uint32_t current_bits = 0, flags = 0;
  if (!ReadGuestU32(base, object + 0xCA8, current_bits) ||
      !ReadGuestU32(base, object + 0xD44, flags)) {
    return;
  }
  const float current = std::bit_cast<float>(current_bits);
  // Decides about logging only; the writes below happen either way. With a maximum of 2.0 the line
  // needs a current value below 1.96, and it comes at most once a minute.
  if (current > 0.0f && current < zone_max * 0.98f) {
    const std::int64_t now = layer().pacing_host.now_ns();
    if (layer().last_repin_log_ns < 0 || now - layer().last_repin_log_ns > 60'000'000'000) {
      layer().last_repin_log_ns = now;
      QEL_LOG_INFO(qel::log::core(),
                   "native-render: auto-exposure re-pinned at zone max {:.3f} (adaptation had "
                   "moved it to {:.3f}; luminance measurement unavailable without resolve "
                   "readbacks)",
                   zone_max, current);
    }
  }
  // These two fields are written whatever the flags say; the flags govern just the two consumers.
  WriteGuestFloatIfReadable(base, object + 0xCA8, zone_max);
  WriteGuestFloatIfReadable(base, object + 0xD40, zone_max);
  // Big-endian word at 0xD44: its first byte is 0xD44, its second 0xD45.
  const bool skip_b = (flags >> 24) != 0;
  // A flags word of 0x00010000 has 1 as its second byte, so consumer_a is skipped and consumer_b
  // is still considered.
  const bool skip_a = ((flags >> 16) & 0xFF) != 0;
  // The consumers come out of game data: followed only when they pass the
  // pointer rule and their target reads.
  if (!skip_a && native_scene::IsGuestDataPointer(consumer_a)) {
    WriteGuestFloatIfReadable(base, consumer_a + 0x30, zone_max);
  }
  if (!skip_b && native_scene::IsGuestDataPointer(consumer_b)) {
    WriteGuestFloatIfReadable(base, consumer_b + 0x38, zone_max);
  }
}

void sub_82A92DC8(PPCContext& ctx, std::uint8_t* base) {
  Before(SORVANE_BODY(sub_82A92DC8), &HookTargets::stamp_movie_heartbeat, ctx, base);
}

void sub_8263C498(PPCContext& ctx, std::uint8_t* base) {
  const std::uint32_t frame = Low32(ctx.r3);
  SORVANE_RUN_BODY(sub_8263C498);
  if (HookLayerOn()) Targets().on_movie_frame(base, frame);
}

void sub_82791290(PPCContext& ctx, std::uint8_t* base) {
  AfterWithBase(SORVANE_BODY(sub_82791290), &HookTargets::on_add_render_instance, Low32(ctx.r4),
                ctx, base);
}

void sub_82B83FE0(PPCContext& ctx, std::uint8_t* base) {
  if (HookLayerOn()) {
    // Mind the order: r4 to r6 come first and r3 last.
    Targets().note_pfx_bank(base, Low32(ctx.r4), Low32(ctx.r5), Low32(ctx.r6), Low32(ctx.r3));
  }
  SORVANE_RUN_BODY(sub_82B83FE0);
}

void sub_82B79190(PPCContext& ctx, std::uint8_t* base) {
  if (HookLayerOn()) {
    // One call feeds two records from the same r4, and both are set before the body runs.
    Targets().set_current_index_buffer(Low32(ctx.r4));
    Targets().set_pass_target(Low32(ctx.r4));
  }
  SORVANE_RUN_BODY(sub_82B79190);
}

void sub_82B78FF0(PPCContext& ctx, std::uint8_t* base) {
  if (HookLayerOn()) {
    // The same four registers go to both targets, so a change to what is passed has to suit the
    // two of them.
    Targets().set_stream_binding(Low32(ctx.r4), Low32(ctx.r5), Low32(ctx.r6), Low32(ctx.r7));
    Targets().set_viewport_record(Low32(ctx.r4), Low32(ctx.r5), Low32(ctx.r6), Low32(ctx.r7));
  }
  SORVANE_RUN_BODY(sub_82B78FF0);
}

void sub_82B7AD68(PPCContext& ctx, std::uint8_t* base) {
  // Saved up front because the body is free to reuse these registers, while on_draw_done is called
  // only after it returns.
  const std::uint32_t r4 = Low32(ctx.r4), r5 = Low32(ctx.r5), r6 = Low32(ctx.r6),
                      r7 = Low32(ctx.r7);
  SORVANE_RUN_BODY(sub_82B7AD68);
  if (HookLayerOn()) Targets().on_draw_done(base, native_scene::kDrawIndexed, r4, r5, r6, r7);
}

void sub_82B7A970(PPCContext& ctx, std::uint8_t* base) {
  const std::uint32_t r4 = Low32(ctx.r4), r5 = Low32(ctx.r5), r6 = Low32(ctx.r6),
                      r7 = Low32(ctx.r7);
  SORVANE_RUN_BODY(sub_82B7A970);
  if (!HookLayerOn()) return;
  Targets().on_draw_done(base, native_scene::kDrawPrimitive, r4, r5, r6, r7);
  std::uint32_t buffer = 0;
  // `buffer` is filled in by the capture and goes into the event. It matters only with a nonzero
  // key, since nothing is appended for 0.
  const std::uint32_t key = Targets().capture_quad_list_draw(base, r4, r5, r6, r7, buffer);
  if (key != 0) Append({FrameEventKind::kQuadListDraw, buffer, 0, key});
}

void sub_82B79FC0(PPCContext& ctx, std::uint8_t* base) {
  const std::uint32_t r4 = Low32(ctx.r4), r5 = Low32(ctx.r5), r6 = Low32(ctx.r6),
                      r7 = Low32(ctx.r7);
  SORVANE_RUN_BODY(sub_82B79FC0);
  if (!HookLayerOn()) return;
  // The body leaves its result in r3. A nonzero one takes the place of r7 in the report; with 0
  // the caller's r7 is passed.
  const std::uint32_t result = Low32(ctx.r3);
  Targets().on_draw_done(base, native_scene::kDrawUser, r4, r5, r6, result != 0 ? result : r7);
}

void sub_825D9168(PPCContext& ctx, std::uint8_t* base) {
  RenderPass(SORVANE_BODY(sub_825D9168), 0, ctx, base);
}
void sub_825D67D8(PPCContext& ctx, std::uint8_t* base) {
  RenderPass(SORVANE_BODY(sub_825D67D8), 1, ctx, base);
}
void sub_825D4490(PPCContext& ctx, std::uint8_t* base) {
  RenderPass(SORVANE_BODY(sub_825D4490), 2, ctx, base);
}
void sub_825D4E50(PPCContext& ctx, std::uint8_t* base) {
  RenderPass(SORVANE_BODY(sub_825D4E50), 3, ctx, base);
}
// Two guest functions report as pass 4, so its begin and end edges come from both.
void sub_82808388(PPCContext& ctx, std::uint8_t* base) {
  RenderPass(SORVANE_BODY(sub_82808388), 4, ctx, base);
}
void sub_82808708(PPCContext& ctx, std::uint8_t* base) {
  RenderPass(SORVANE_BODY(sub_82808708), 4, ctx, base);
}
void sub_82804168(PPCContext& ctx, std::uint8_t* base) {
  RenderPass(SORVANE_BODY(sub_82804168), 5, ctx, base);
}

void sub_82B7F150(PPCContext& ctx, std::uint8_t* base) {
  if (HookLayerOn()) {
    // r4 is reported twice, as the pixel shader object and as render target 0; sub_82B7F408 does
    // the same with the vertex stage and 1.
    Targets().set_shader_object(ShaderStage::kPixel, Low32(ctx.r4));
    Targets().set_render_target(0, Low32(ctx.r4));
  }
  SORVANE_RUN_BODY(sub_82B7F150);
}

void sub_82B7F408(PPCContext& ctx, std::uint8_t* base) {
  if (HookLayerOn()) {
    Targets().set_shader_object(ShaderStage::kVertex, Low32(ctx.r4));
    Targets().set_render_target(1, Low32(ctx.r4));
  }
  SORVANE_RUN_BODY(sub_82B7F408);
}

void sub_82B83C48(PPCContext& ctx, std::uint8_t* base) {
  if (HookLayerOn()) {
    Targets().on_render_state_upload(Low32(ctx.r4), Low32(ctx.r5), Low32(ctx.r6));
  }
  SORVANE_RUN_BODY(sub_82B83C48);
}

void sub_82B74310(PPCContext& ctx, std::uint8_t* base) {
  // Captured ahead of the body, so the target reads guest memory before the body can alter it.
  if (HookLayerOn()) Targets().capture_state_block_a(base, Low32(ctx.r4));
  SORVANE_RUN_BODY(sub_82B74310);
}

void sub_82B769C0(PPCContext& ctx, std::uint8_t* base) {
  if (HookLayerOn()) Targets().capture_state_block_b(base, Low32(ctx.r4));
  SORVANE_RUN_BODY(sub_82B769C0);
}

void sub_827C1D38(PPCContext& ctx, std::uint8_t* base) {
  AfterWithBase(SORVANE_BODY(sub_827C1D38), &HookTargets::snapshot_model, Low32(ctx.r3), ctx, base);
}

// The macro builds the guest address, the override and its slot from one number, so a row cannot
// mix two functions. The rows are static, so the returned span stays valid after the call. A new
// override needs its row here, placed by address.
std::span<const OverrideRow> OverrideRows() {
#define SORVANE_ROW(address, name) \
  { 0x##address, &sub_##address, &SORVANE_BODY(sub_##address), name }
  // Sorted by guest address.
  static const OverrideRow rows[] = {
      SORVANE_ROW(824FD4B0, "photo capture start"),
      SORVANE_ROW(824FD550, "photo capture"),
      SORVANE_ROW(825623F0, "photo replay tick"),
      SORVANE_ROW(825D4490, "special render pass 2"),
      SORVANE_ROW(825D4E50, "special render pass 3"),
      SORVANE_ROW(825D67D8, "special render pass 1"),
      SORVANE_ROW(825D9168, "special render pass 0"),
      SORVANE_ROW(826147C8, "photo activity"),
      SORVANE_ROW(8263C498, "movie frame"),
      SORVANE_ROW(82781DE0, "palette pack"),
      SORVANE_ROW(827825B0, "palette pack"),
      SORVANE_ROW(82782818, "palette pack"),
      SORVANE_ROW(82783038, "entity bind slot"),
      SORVANE_ROW(82783D68, "skater class bind"),
      SORVANE_ROW(82785260, "colorized class bind"),
      SORVANE_ROW(82785528, "skater-aux class bind"),
      SORVANE_ROW(82785778, "palette pack"),
      SORVANE_ROW(82791290, "render instance add"),
      SORVANE_ROW(82793F70, "cac class bind"),
      SORVANE_ROW(82795AD8, "mesh context draw"),
      SORVANE_ROW(827A52C8, "instance bone transforms"),
      SORVANE_ROW(827A6658, "entity constant-bind walk"),
      SORVANE_ROW(827A6C50, "entity bind"),
      SORVANE_ROW(827A6CE8, "entity unbind"),
      SORVANE_ROW(827C1188, "VorozeRerev entity tick"),
      SORVANE_ROW(827C1720, "VorozeRerev class bind"),
      SORVANE_ROW(827C1D38, "model palette pack"),
      SORVANE_ROW(827E5B30, "instance palette pack"),
      SORVANE_ROW(827F0D00, "auto-exposure update"),
      SORVANE_ROW(827FAF50, "draw-list dispatch"),
      SORVANE_ROW(82804168, "special render pass 5"),
      SORVANE_ROW(82808388, "special render pass 4"),
      SORVANE_ROW(82808708, "special render pass 4"),
      SORVANE_ROW(82963510, "scene object"),
      SORVANE_ROW(82A92DC8, "movie tick"),
      SORVANE_ROW(82B74310, "state block capture A"),
      SORVANE_ROW(82B769C0, "state block capture B"),
      SORVANE_ROW(82B78FF0, "vertex stream binding"),
      SORVANE_ROW(82B79190, "index buffer binding"),
      SORVANE_ROW(82B79FC0, "user-primitive draw"),
      SORVANE_ROW(82B7A970, "primitive draw"),
      SORVANE_ROW(82B7AD68, "indexed draw"),
      SORVANE_ROW(82B7F150, "pixel shader binding"),
      SORVANE_ROW(82B7F408, "vertex shader binding"),
      SORVANE_ROW(82B82E08, "guest frame end"),
      SORVANE_ROW(82B83C48, "render-state upload"),
      SORVANE_ROW(82B83FE0, "post-effect constant bank"),
      SORVANE_ROW(82C9A618, "pointer pair record"),
  };
#undef SORVANE_ROW
  return rows;
}

}  // namespace sorvane::native_render
