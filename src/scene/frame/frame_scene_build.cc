#include "scene/frame/frame_scene_build.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "capture/capture_stats.h"
#include "capture/guest/guarded_guest_read.h"
#include "capture/hooks/scene_link.h"
#include "capture/hooks/scene_switch.h"
#include "capture/published_camera.h"
#include "capture/recording/capture_store.h"
#include "capture/recording/draw_completion.h"
#include "capture/recording/front_end_screens.h"
#include "capture/renderer_link.h"
#include "capture/scene_frame.h"
#include "capture/stores/native_palette.h"
#include "capture/stores/native_scene_settings.h"
#include "qel/core/byte_order.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/kernel/guest_presence.h"
#include "scene/body_query_link.h"
#include "scene/diagnostics/scene_recording.h"
#include "scene/diagnostics/signal_recordings.h"
#include "scene/diagnostics/vertex_snapshots.h"
#include "scene/frame/camera_sampler.h"
#include "scene/frame/captured_constants.h"
#include "scene/frame/drone_camera.h"
#include "scene/frame/item_interpolation.h"
#include "scene/frame/item_repair.h"
#include "scene/frame/retention.h"
#include "scene/frame/synthetic_pan.h"
#include "scene/frame_key_table.h"
#include "scene/overlay_publication.h"
#include "scene/pose_ring.h"
#include "scene/scene_clock.h"
#include "scene/scene_state_owner.h"
#include "scene/vr_camera_link.h"

namespace sorvane::native_scene {

namespace {

using native_render::FrameEvent;
using native_render::FrameEventKind;

constexpr float kPortraitAspect = 1.2f;
constexpr std::uint64_t kDynamicMeshFrames = 1800;
constexpr std::size_t kMaxPublishedKeys = 4096;
constexpr std::size_t kMaxPendingEntries = 2048;
constexpr std::size_t kMaxShadowDrawnEntries = 4096;
constexpr std::uint64_t kShadowDrawnBuilds = 60;
constexpr std::size_t kMaxPortraitSceneItems = 48;
constexpr std::size_t kPrefetchEvents = 8;
constexpr std::int64_t kWorldFailureWindowNs = 4'000'000'000;
constexpr int kWorldFailureLinesPerWindow = 8;
// The projection that turns a camera pose into its bare view matrix.
constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
constexpr std::int64_t kSlowFrameNs = 4'500'000;
constexpr std::int64_t kSlowFrameCeilingNs = 100'000'000;
constexpr std::int64_t kBucketBoundsNs[4] = {3'600'000, 4'500'000, 6'000'000, 10'000'000};

// FNV-1a over the key's four bytes, low byte first.
struct Fnv1a {
  std::size_t operator()(std::uint32_t key) const {
    constexpr std::uint64_t kPrime = 0x100000001B3ull;
    std::uint64_t h = 0xCBF29CE484222325ull;
    h = (h ^ (key & 0xFF)) * kPrime;
    h = (h ^ ((key >> 8) & 0xFF)) * kPrime;
    h = (h ^ ((key >> 16) & 0xFF)) * kPrime;
    h = (h ^ (key >> 24)) * kPrime;
    return std::size_t(h);
  }
};
template <typename T> using KeyMap = std::unordered_map<std::uint32_t, T, Fnv1a>;

// Per-thread scratch, cleared at every build and kept allocated.
struct Scratch {
  std::vector<CapturedItem> captured;
  std::vector<SelectionRecord> selection;  // this frame's outline records
  std::unordered_set<std::uint32_t> flagged;  // shadow-pass contexts of the frame
  FrameKeyTable seen;                         // value unused
  FrameKeyTable published_keys;               // key -> index in `items`
  // Per captured item: its index in `items` once moved there, else -1.
  std::vector<std::int32_t> placed;
  // Unresolved dynamic items, resolved by the item repair.
  KeyMap<std::size_t> pending_garments;  // by mesh
  KeyMap<std::size_t> pending_skinned;   // by ctx
  KeyMap<std::size_t> pending_rigid;     // by ctx
  KeyMap<CapturedItem> deferred_world;   // by ctx
  std::vector<std::uint32_t> hidden;
  // Positions in `items` of the static items not yet tested for deferral.
  std::vector<std::uint32_t> unchecked;
  // Range lists of the last returned item list, for this frame's static
  // items (AppendMeshContext).
  std::vector<std::vector<DrawRange>> spare_draws;

  void Clear(std::size_t count) {
    seen.Clear(count);
    published_keys.Clear(std::min(count, kMaxPublishedKeys));
    placed.assign(captured.size(), -1);
    pending_garments.clear();
    pending_skinned.clear();
    pending_rigid.clear();
    deferred_world.clear();
    hidden.clear();
    unchecked.clear();
    pending_garments.reserve(std::min(count, kMaxPendingEntries));
    pending_skinned.reserve(std::min(count, kMaxPendingEntries));
    pending_rigid.reserve(std::min(count, kMaxPendingEntries));
    deferred_world.reserve(std::min(count, kMaxPendingEntries));
  }
};
thread_local Scratch scratch;

struct BuildCounters {
  SceneBuildStats stats;
  std::atomic<int> slow_frame_budget{kSlowFrameLinesPerWindow};
};
BuildCounters& counters() { return SceneState::Record<BuildCounters>(); }

bool KeepGuestCamera(const float (&)[16], const float (&)[16], float (&)[16], float (&)[3], double,
                     CameraPose&) {
  return false;
}
struct SmootherRecord {
  // The smoothing step, SmoothSceneCamera; only tests replace it, before the
  // builds they run.
  std::atomic<CameraSmoother> camera_smoother{&SmoothSceneCamera};
};
SmootherRecord& smoother_record() { return SceneState::Record<SmootherRecord>(); }

// Process-wide state of the guest render thread.
struct BuildState {
  std::int64_t previous_call_ns = -1;
  std::int64_t previous_build_ns = 0, previous_2d_ns = 0, previous_spline_ns = 0,
               previous_palette_ns = 0, previous_ptail_ns = 0;
  std::int64_t previous_capture_ns = 0;
  std::int64_t frame_2d_ns = 0, frame_spline_ns = 0, frame_palette_ns = 0, frame_ptail_ns = 0;
  float previous_view_proj[16] = {};
  bool have_previous_view_proj = false;
  std::int64_t world_failure_window_ns = -1;
  int world_failure_lines = 0;
  std::uint64_t build_counter = 0;
  std::unordered_map<std::uint32_t, std::uint64_t> shadow_drawn;  // ctx -> build
};
struct BuildRecords {
  BuildState state;
};
BuildRecords& build_records() { return SceneState::Record<BuildRecords>(); }

void AddTiming(std::atomic<std::uint64_t>& sum, std::atomic<std::uint64_t>& count,
               std::atomic<std::uint64_t>& maximum, std::int64_t ns) {
  const std::uint64_t v = ns > 0 ? std::uint64_t(ns) : 0;
  sum.fetch_add(v, std::memory_order_relaxed);
  count.fetch_add(1, std::memory_order_relaxed);
  NoteMaximum(maximum, v);
}

double Ms(std::int64_t ns) { return double(ns) / 1e6; }

bool ThinnedLine(std::uint64_t n, std::uint64_t first, std::uint64_t every) {
  return n <= first || n % every == 0;
}

void LoadFloats(const std::uint8_t* be, float* out, int n) {
  for (int i = 0; i < n; ++i) {
    out[i] = std::bit_cast<float>(qel::LoadBigEndian<std::uint32_t>(be + 4 * i));
  }
}

// The camera object's view, projection and view-projection.
struct CameraBlock {
  std::uint32_t address = 0;
  float view[16] = {};
  float proj[16] = {};
  float view_proj[16] = {};
};

enum class ViewTest { kMain, kPortrait, kNone };

// Tests the view record of a draw-list event; every read is guarded and one
// that faults disqualifies the event.
ViewTest TestView(const std::uint8_t* base, std::uint32_t view, CameraBlock& camera) {
  if (view == 0) return ViewTest::kNone;
  std::uint8_t word[4];
  if (!ReadGuestBytes(base, view + kViewCamera, word, sizeof(word))) return ViewTest::kNone;
  camera.address = qel::LoadBigEndian<std::uint32_t>(word);
  if (camera.address <= 0xFFFF) return ViewTest::kNone;
  std::uint8_t block[192];
  if (!ReadGuestBytes(base, camera.address + kCameraView, block, sizeof(block))) {
    return ViewTest::kNone;
  }
  LoadFloats(block, camera.view, 16);
  LoadFloats(block + (kCameraProjection - kCameraView), camera.proj, 16);
  LoadFloats(block + (kCameraViewProj - kCameraView), camera.view_proj, 16);
  if (camera.proj[11] != 1.0f) return ViewTest::kNone;  // camera + 140
  const float m00 = std::fabs(camera.proj[0]), m11 = std::fabs(camera.proj[5]);
  // A portrait render-to-texture pass is a sound camera with a narrow
  // aspect; a degenerate or NaN projection is no pass at all.
  if (!(m00 > 1e-6f)) return ViewTest::kNone;
  return m11 >= kPortraitAspect * m00 ? ViewTest::kMain : ViewTest::kPortrait;
}

std::uint64_t IndexSum(const CapturedItem& item) {
  std::uint64_t sum = 0;
  for (const DrawRange& d : item.draws) sum += d.index_count;
  return sum;
}

// The per-draw pose and lighting of an item, which the merge of a caster
// copy with a main-pass copy keeps from the main pass.
void SwapPose(CapturedItem& a, CapturedItem& b) {
  std::swap(a.bones, b.bones);
  std::swap(a.world, b.world);
  std::swap(a.char_lighting, b.char_lighting);
  std::swap(a.palette_anchor, b.palette_anchor);
}

}  // namespace

void MergeDynamicItem(CapturedItem& o, const CapturedItem& n) {
  const bool more = IndexSum(n) > IndexSum(o);
  const bool same = n.skinned == o.skinned && n.ropa == o.ropa && n.mesh == o.mesh;
  if (!n.caster && o.caster) {
    if (more) {
      o = n;
    } else if (same) {
      CapturedItem pose = n;
      SwapPose(o, pose);
      o.caster = 0;
    }
  } else if (!n.caster || o.caster) {
    if (more) o = n;
  } else if (more) {
    // N a caster copy with more geometry, O the main pass: N's geometry,
    // O's pose when they are the same mesh.
    if (!same) {
      o = n;
    } else {
      CapturedItem merged = n;
      SwapPose(merged, o);
      merged.caster = 0;
      o = std::move(merged);
    }
  }
}

namespace {

void TakeOverCapture(Scratch& s) {
  CaptureStore& store = GetCaptureStore();
  s.captured.clear();
  s.flagged.clear();
  {
    std::lock_guard lock(store.mutex);
    std::swap(s.captured, store.items);
    std::swap(s.flagged, store.ortho_contexts);
    store.pending.clear();
    store.family.clear();
  }
  // The selection captures are taken here for the selection outline.
  s.selection = TakeSelectionList();
  if (!TakeEdgePassSeen()) s.selection.clear();
}

// Defers the static items built since the last call whose mesh was drawn
// dynamically within 1800 frames, keeping the others in order: one lock
// of the capture for a run of static events, where the test of each item
// on its own took thousands a frame. Runs before anything else reads or
// appends to `items`, so the run is its tail.
void DeferDynamicallyDrawn(std::uint64_t frame, FrameScene& scene, Scratch& s) {
  if (s.unchecked.empty()) return;
  constexpr std::uint32_t kDeferred = 0x80000000u;
  {
    CaptureStore& store = GetCaptureStore();
    std::lock_guard lock(store.mutex);
    for (std::uint32_t& position : s.unchecked) {
      const auto it = store.last_direct_draw.find(scene.items[position].mesh);
      if (it != store.last_direct_draw.end() && frame - it->second <= kDynamicMeshFrames) {
        position |= kDeferred;
      }
    }
  }
  std::size_t kept = s.unchecked.front() & ~kDeferred;
  for (const std::uint32_t entry : s.unchecked) {
    const std::size_t position = entry & ~kDeferred;
    CapturedItem& item = scene.items[position];
    if ((entry & kDeferred) != 0) {
      counters().stats.world_deferred.fetch_add(1, std::memory_order_relaxed);
      const std::uint32_t ctx = item.ctx;
      s.deferred_world.insert_or_assign(ctx, std::move(item));
    } else if (kept++ != position) {
      scene.items[kept - 1] = std::move(item);
    }
  }
  scene.items.resize(kept);
  s.unchecked.clear();
}

void StaticWorldItem(const std::uint8_t* base, std::uint32_t key, std::uint64_t frame,
                     std::int64_t now_ns, FrameScene& scene, Scratch& s) {
  if (!s.seen.Insert(key, 0).second) return;
  if (!s.hidden.empty()) {
    const std::uint32_t stagger = ((key >> 4) * 433u >> 8) + std::uint32_t(frame);
    if (stagger % 4 != 0 && std::binary_search(s.hidden.begin(), s.hidden.end(), key)) {
      scene.culled_keys.push_back(key);
      counters().stats.world_culled.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  if (!QEL_FLAG(sorvane_native_render_scene_world_items)) return;
  // Built in place: a steady frame builds thousands of these.
  if (!AppendMeshContext(base, key, scene.items, s.spare_draws)) {
    counters().stats.world_build_failures.fetch_add(1, std::memory_order_relaxed);
    if (build_records().state.world_failure_window_ns < 0 ||
        now_ns - build_records().state.world_failure_window_ns > kWorldFailureWindowNs) {
      build_records().state.world_failure_window_ns = now_ns;
      build_records().state.world_failure_lines = 0;
    }
    if (build_records().state.world_failure_lines < kWorldFailureLinesPerWindow) {
      ++build_records().state.world_failure_lines;
      QEL_LOG_INFO(qel::log::core(), "native-scene: world item build FAILED ctx={:08X}", key);
    }
    return;
  }
  CapturedItem& item = scene.items.back();
  item.ctx = key;
  if (item.skinned) {
    scene.items.pop_back();
    counters().stats.world_skinned_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (item.pos_fmt != 57) {
    scene.items.pop_back();
    counters().stats.world_format_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Deferred or kept by DeferDynamicallyDrawn.
  s.unchecked.push_back(std::uint32_t(scene.items.size() - 1));
}

void DynamicItem(std::uint32_t key, std::uint32_t index, FrameScene& scene, Scratch& s) {
  s.seen.Insert(key, 0);
  if (index == 0) return;
  if (index - 1 >= s.captured.size()) {
    counters().stats.bad_dynamic_index.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::size_t position = index - 1;
  // The captured item is moved into `items` at its first publication; a
  // later event naming the same capture reads the published copy.
  const bool moved = s.placed[position] >= 0;
  const CapturedItem& n =
      moved ? scene.items[std::size_t(s.placed[position])] : s.captured[position];
  if (n.pending) {
    if (n.ropa) {
      s.pending_garments.emplace(n.mesh, position);
    } else if (n.skinned && n.ctx != 0 && n.fam != kNotCharacter) {
      s.pending_skinned.emplace(n.ctx, position);
    } else if (!n.skinned && n.ctx != 0 && !IsCaptureExcluded(n)) {
      s.pending_rigid.emplace(n.ctx, position);
    }
    (n.skinned ? counters().stats.pending_skinned : counters().stats.pending_unskinned)
        .fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!QEL_FLAG(sorvane_native_render_scene_dynamic_items)) {
    counters().stats.dynamic_disabled.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const auto [slot, inserted] = s.published_keys.Insert(key, std::uint32_t(scene.items.size()));
  if (inserted) {
    if (moved) {
      CapturedItem copy = n;
      scene.items.push_back(std::move(copy));
    } else {
      s.placed[position] = std::int32_t(scene.items.size());
      scene.items.push_back(std::move(s.captured[position]));
    }
    return;
  }
  counters().stats.merged.fetch_add(1, std::memory_order_relaxed);
  if (moved && std::size_t(s.placed[position]) == slot) return;  // merging with itself
  CapturedItem& target = scene.items[slot];
  if (moved) {
    const CapturedItem copy = n;
    MergeDynamicItem(target, copy);
  } else {
    MergeDynamicItem(target, s.captured[position]);
  }
}

void Multiply(const float (&a)[16], const float (&b)[16], float (&out)[16]) {
  float r[16];
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      float v = 0.0f;
      for (int k = 0; k < 4; ++k) v += a[4 * i + k] * b[4 * k + j];
      r[4 * i + j] = v;
    }
  }
  std::memcpy(out, r, sizeof(r));
}

// The guest frame interval and the slow-frame line, which splits the
// previous frame's capture and build time to show where a stall went.
void NoteFrameInterval(std::int64_t now_ns) {
  if (build_records().state.previous_call_ns >= 0) {
    const std::int64_t dt = now_ns - build_records().state.previous_call_ns;
    AddTiming(counters().stats.interval_sum, counters().stats.interval_count, counters().stats.interval_max, dt);
    int bucket = 4;
    for (int b = 0; b < 4; ++b) {
      if (dt < kBucketBoundsNs[b]) {
        bucket = b;
        break;
      }
    }
    counters().stats.interval_buckets[bucket].fetch_add(1, std::memory_order_relaxed);
    if (dt >= kSlowFrameNs && dt < kSlowFrameCeilingNs &&
        counters().slow_frame_budget.load(std::memory_order_relaxed) > 0) {
      counters().slow_frame_budget.fetch_sub(1, std::memory_order_relaxed);
      const std::int64_t parts = build_records().state.previous_2d_ns + build_records().state.previous_spline_ns +
                                 build_records().state.previous_palette_ns + build_records().state.previous_ptail_ns;
      const std::int64_t walk = std::max<std::int64_t>(0, build_records().state.previous_build_ns - parts);
      const std::int64_t rest = dt - (build_records().state.previous_capture_ns + build_records().state.previous_build_ns);
      QEL_LOG_DEBUG(qel::log::core(),
                    "native-scene: slow guest frame dt={:.2f}ms prev[cap={:.2f} build={:.2f} "
                    "(2d={:.2f} spl={:.2f} pal={:.2f} ptail={:.2f} walk={:.2f}) rest={:.2f}]ms",
                    Ms(dt), Ms(build_records().state.previous_capture_ns), Ms(build_records().state.previous_build_ns),
                    Ms(build_records().state.previous_2d_ns), Ms(build_records().state.previous_spline_ns),
                    Ms(build_records().state.previous_palette_ns), Ms(build_records().state.previous_ptail_ns), Ms(walk), Ms(rest));
    }
  }
  build_records().state.previous_call_ns = now_ns;
  const std::int64_t capture_ns = std::int64_t(TakeCaptureTime());
  build_records().state.previous_capture_ns = capture_ns;
  AddTiming(counters().stats.capture_sum, counters().stats.capture_count, counters().stats.capture_max, capture_ns);
  build_records().state.frame_2d_ns = build_records().state.frame_spline_ns = build_records().state.frame_palette_ns = build_records().state.frame_ptail_ns = 0;
}

// Times the build on every exit once a main view was found; the next
// call's slow-frame line reads these as the previous frame's parts.
struct BuildTimer {
  std::int64_t start_ns;
  ~BuildTimer() {
    const std::int64_t build = SceneClockNs() - start_ns;
    AddTiming(counters().stats.build_sum, counters().stats.build_count, counters().stats.build_max, build);
    build_records().state.previous_build_ns = build;
    build_records().state.previous_2d_ns = build_records().state.frame_2d_ns;
    build_records().state.previous_spline_ns = build_records().state.frame_spline_ns;
    build_records().state.previous_palette_ns = build_records().state.frame_palette_ns;
    build_records().state.previous_ptail_ns = build_records().state.frame_ptail_ns;
  }
};

// A character-only scene outside gameplay while the front end is
// not steady is a portrait render-to-texture pass of the menus.
bool IsPortraitPass(const std::uint8_t* base, const FrameScene& scene, const CameraBlock& camera) {
  if (qel::kernel::guest_presence::GameplayContextValue() != 0) return false;
  if (scene.items.size() > kMaxPortraitSceneItems) return false;
  if (IsFrontEndSteady(base)) return false;
  for (const CapturedItem& item : scene.items) {
    if (item.fam == kNotCharacter) return false;
  }
  const std::uint64_t n = counters().stats.portrait_publish_skipped.fetch_add(1, std::memory_order_relaxed);
  if (ThinnedLine(n, 7, 256)) {
    QEL_LOG_INFO(qel::log::core(),
                 "native-scene: portrait-pass publish skipped ({} char items, cam "
                 "({:.1f},{:.1f},{:.1f}), proj m00={:.3f} m11={:.3f}) (n={})",
                 scene.items.size(), scene.cam[0], scene.cam[1], scene.cam[2], camera.proj[0],
                 camera.proj[5], n);
  }
  return true;
}

// Flags as casters the items whose contexts were drawn in one of the game's
// shadow passes within the last 60 builds.
void MarkShadowDrawn(FrameScene& scene, const Scratch& s) {
  BuildState& state = build_records().state;
  const std::uint64_t build = ++state.build_counter;
  if (state.shadow_drawn.size() > kMaxShadowDrawnEntries) state.shadow_drawn.clear();
  for (std::uint32_t key : s.flagged) state.shadow_drawn[key] = build;
  // No shadow pass within the history: nothing to flag among the items.
  if (state.shadow_drawn.empty()) return;
  for (CapturedItem& item : scene.items) {
    const auto it = state.shadow_drawn.find(item.ctx);
    if (it != state.shadow_drawn.end() && build - it->second <= kShadowDrawnBuilds) {
      item.caster_ctx = 1;
    }
  }
}

}  // namespace

SceneBuildStats& scene_build_stats() { return counters().stats; }

void RefillSlowFrameBudget() {
  counters().slow_frame_budget.store(kSlowFrameLinesPerWindow, std::memory_order_relaxed);
}

void SetCameraSmootherForTesting(CameraSmoother smoother) {
  smoother_record().camera_smoother.store(smoother != nullptr ? smoother : &KeepGuestCamera);
}

void BuildFrameScene(std::uint8_t* base, const FrameEvent* events, std::size_t count) {
  if (!BeginSceneBuild()) return;
  const std::uint64_t frame = AdvanceSceneFrameNumber();
  const std::int64_t start_ns = SceneClockNs();
  // One request for the capture's reset and the scene history's.
  if (TakeSceneHistoryResetRequest()) {
    build_records().state.shadow_drawn.clear();
    GetPoseRingStore().clear();
  }
  NoteFrameInterval(start_ns);
  if (events == nullptr) count = 0;
  BuildTimer timer{start_ns};
  counters().stats.builds.fetch_add(1, std::memory_order_relaxed);

  CopyRecordingPendingRanges(base);
  // Overlays and splines are published even when no main view follows.
  std::int64_t t = SceneClockNs();
  Publish2dDraws(base);
  std::int64_t t2 = SceneClockNs();
  build_records().state.frame_2d_ns = t2 - t;
  AddTiming(counters().stats.overlay_sum, counters().stats.overlay_count, counters().stats.overlay_max, build_records().state.frame_2d_ns);
  PublishSplines();
  t = SceneClockNs();
  build_records().state.frame_spline_ns = t - t2;
  AddTiming(counters().stats.spline_sum, counters().stats.spline_count, counters().stats.spline_max, build_records().state.frame_spline_ns);

  // The frame's captured items become this build's; the capture starts the
  // next frame empty.
  Scratch& s = scratch;
  TakeOverCapture(s);
  s.Clear(count);

  // The main view is the first perspective view whose camera passes; a
  // nearly square one is a portrait render-to-texture pass, skipped.
  CameraBlock camera;
  std::uint32_t main_view = 0;
  for (std::size_t i = 0; i < count && main_view == 0; ++i) {
    if (events[i].kind != FrameEventKind::kSceneDrawList) continue;
    CameraBlock candidate;
    const ViewTest test = TestView(base, events[i].c, candidate);
    if (test == ViewTest::kMain) {
      main_view = events[i].c;
      camera = candidate;
    } else if (test == ViewTest::kPortrait) {
      const std::uint64_t n = counters().stats.portrait_views.fetch_add(1, std::memory_order_relaxed);
      if (ThinnedLine(n, 3, 256)) {
        const float m00 = std::fabs(candidate.proj[0]);
        const float aspect = m00 > 1e-6f ? std::fabs(candidate.proj[5]) / m00 : 0.0f;
        QEL_LOG_DEBUG(qel::log::core(),
                      "native-scene: aux perspective view skipped (portrait RTT pass, proj "
                      "aspect {:.2f}) (n={})",
                      aspect, n);
      }
    }
  }
  if (main_view == 0) {
    counters().stats.no_main_view.fetch_add(1, std::memory_order_relaxed);
    return;
  }

  FrameScene scene;
  scene.vr_view_valid =
      CurrentVrCameraLink().get_overridden_view_matrix(camera.address, scene.vr_view);
  scene.items = TakeRecycledSceneItems(s.spare_draws);
  scene.items.reserve(count);

  // The main view's scene list (and any kind past the quad-list draw) gives
  // static world items, captured entries of other views only mark their key
  // seen, other draw-list entries are skipped and the rest are dynamic
  // items. Static keys the renderer proved hidden in its last frame are
  // rebuilt only one frame in four while culling is on.
  const bool perf = QEL_FLAG(sorvane_native_render_scene_perf_items);
  const std::int64_t loop_start = perf ? SceneClockNs() : 0;
  if (perf) counters().stats.perf_events.fetch_add(count, std::memory_order_relaxed);
  if (QEL_FLAG(sorvane_native_render_scene_occlusion_cull_build)) {
    if (!CurrentRendererLink().get_native_covered_draws(s.hidden)) s.hidden.clear();
    scene.culled_keys.reserve(s.hidden.size());
  }
  const auto is_static = [main_view](const FrameEvent& e) {
    return (e.kind == FrameEventKind::kSceneDrawList && e.c == main_view &&
            e.b == kMainSceneListOffset) ||
           e.kind > FrameEventKind::kQuadListDraw;
  };
  for (std::size_t i = 0; i < count; ++i) {
    // A steady frame walks thousands of keys and contexts scattered over
    // memory: their lines are asked for some events ahead.
    if (i + kPrefetchEvents < count) {
      const FrameEvent& ahead = events[i + kPrefetchEvents];
      s.seen.Prefetch(ahead.a);
      if (is_static(ahead)) PrefetchMeshContext(base, ahead.a);
    }
    const FrameEvent& e = events[i];
    if (is_static(e)) {
      StaticWorldItem(base, e.a, frame, start_ns, scene, s);
    } else if (e.kind == FrameEventKind::kSceneDrawList) {
      continue;
    } else if (e.kind == FrameEventKind::kWorldPathCapture && e.b != main_view) {
      s.seen.Insert(e.a, 0);
    } else {
      DeferDynamicallyDrawn(frame, scene, s);
      DynamicItem(e.a, e.c, scene, s);
    }
  }
  DeferDynamicallyDrawn(frame, scene, s);
  if (perf) {
    AddTiming(counters().stats.items_loop_sum, counters().stats.items_loop_count, counters().stats.items_loop_max,
              SceneClockNs() - loop_start);
  }

  // The authoritative character palettes go in before the repairs check
  // what was served.
  if (QEL_FLAG(sorvane_native_render_scene_dynamic_items)) {
    t = SceneClockNs();
    const std::uint32_t served = native_palette::ServeAuthoritativePalettesImpl(base, scene.items);
    build_records().state.frame_palette_ns = SceneClockNs() - t;
    AddTiming(counters().stats.palette_sum, counters().stats.palette_count, counters().stats.palette_max, build_records().state.frame_palette_ns);
    counters().stats.palettes_served.fetch_add(served, std::memory_order_relaxed);
  }
  {
    RepairInput repair;
    repair.base = base;
    repair.frame = frame;
    repair.pending_garments.reserve(s.pending_garments.size());
    for (const auto& [mesh, position] : s.pending_garments) {
      repair.pending_garments.emplace_back(mesh, &s.captured[position]);
    }
    for (const auto& [ctx, position] : s.pending_skinned) {
      repair.pending_skinned.emplace_back(ctx, &s.captured[position]);
    }
    for (const auto& [ctx, position] : s.pending_rigid) {
      repair.pending_rigid.emplace_back(ctx, &s.captured[position]);
    }
    for (auto& [ctx, item] : s.deferred_world) repair.deferred_world.emplace_back(ctx, &item);
    RepairItems(repair, scene.items);
  }

  // Nothing to draw: the previous scene stays published.
  if (scene.items.empty()) {
    counters().stats.empty_scenes.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  MarkSelection(s.selection, scene);

  // The guest camera, its staleness, and the VR view in place of the guest
  // view when VR overrides it; `cam` is the eye of whichever view is used.
  std::memcpy(scene.view_proj, camera.view_proj, sizeof(scene.view_proj));
  std::memcpy(scene.proj, camera.proj, sizeof(scene.proj));
  if (build_records().state.have_previous_view_proj &&
      std::memcmp(build_records().state.previous_view_proj, scene.view_proj, sizeof(scene.view_proj)) == 0) {
    const std::uint64_t streak =
        counters().stats.view_stale_streak.fetch_add(1, std::memory_order_relaxed) + 1;
    NoteMaximum(counters().stats.view_stale_max, streak);
  } else {
    counters().stats.view_changes.fetch_add(1, std::memory_order_relaxed);
    counters().stats.view_stale_streak.store(0, std::memory_order_relaxed);
  }
  std::memcpy(build_records().state.previous_view_proj, scene.view_proj, sizeof(scene.view_proj));
  build_records().state.have_previous_view_proj = true;
  float view[16];
  std::memcpy(view, camera.view, sizeof(view));
  if (scene.vr_view_valid) {
    std::memcpy(view, scene.vr_view, sizeof(view));
    Multiply(view, scene.proj, scene.view_proj);
  }
  for (int r = 0; r < 3; ++r) {
    scene.cam[r] =
        -(view[4 * r] * view[12] + view[4 * r + 1] * view[13] + view[4 * r + 2] * view[14]);
  }
  // Vehicle retention tests against the guest camera, before smoothing.
  const bool pan_engaged = SyntheticPanEngaged();
  RetainVehicles(frame, camera.view_proj, pan_engaged, scene.items);
  SnapshotVertices(base, scene.items);
  ServeFades(base, scene.items);

  // The camera is tracked whether or not it is smoothed: the
  // drone camera and the VR view reach the game through it.
  const double now_s = double(start_ns) / 1e9;
  SetTrackedCamera(base, camera.address);
  CameraPose smoothed_pose;
  bool have_smoothed = false;
  if (QEL_FLAG(sorvane_native_render_scene_smooth_camera)) {
    const CameraSmoother smooth = smoother_record().camera_smoother.load(std::memory_order_relaxed);
    MaybeAutoArmBoneSignal(now_s);
    LogAttach(now_s, scene.items);
    CameraPose& pose = smoothed_pose;
    have_smoothed = smooth(view, scene.proj, scene.view_proj, scene.cam, now_s, pose);
    if (have_smoothed) InterpolateDynamicItems(base, scene, now_s);
    if (have_smoothed && scene.vr_view_valid) {
      CurrentBodyQueryLink().publish_render_smoothed_body_anchor(
          pose.time, QEL_FLAG(sorvane_native_render_scene_smooth_camera_filter_ms));
      float position[3];
      PoseToViewProjection(pose, kIdentity, scene.vr_view, position);
    }
  }

  // On an output wider than the guest projection's aspect, fx < 1 narrows
  // the x scale so that the extra width shows more scene, unstretched.
  float fx = 1.0f;
  const double w = qel::graphics::GetNativeGuestOutputWideAspect();
  const float p0 = std::fabs(scene.proj[0]), p5 = std::fabs(scene.proj[5]);
  if (w > 0.0 && qel::graphics::IsNativeGuestOutputActive() && p0 > 1e-6f && p5 > 1e-6f &&
      w > 0.01 + double(p5) / double(p0)) {
    fx = float((double(p5) / double(p0)) / w);
  }
  // The camera signal's presented camera is the smoother's pose, at its play time.
  if (have_smoothed) {
    float presented[16];
    float position[3];
    PoseToViewProjection(smoothed_pose, kIdentity, presented, position);
    CamSigFrameTick(now_s, view, presented, smoothed_pose.time);
  } else {
    CamSigFrameTick(now_s, view, nullptr, 0.0);
  }
  RetainStatics(frame, camera.view_proj, scene.view_proj, fx, pan_engaged, scene.items);
  RunSyntheticPan(now_s, view, scene.proj, have_smoothed ? &smoothed_pose : nullptr, scene);

  UpdateFreecam(scene, view, now_s);

  // Widened last: everything above works on the guest's own projection.
  if (fx != 1.0f) {
    for (int r = 0; r < 4; ++r) {
      scene.view_proj[4 * r] *= fx;
      scene.proj[4 * r] *= fx;
    }
  }

  // Captured scene constants, sun override, popup blur and photo effects.
  ApplyCapturedConstants(scene, base);

  // The capture measures against this camera position; its once-per-frame
  // latches clear so that those sets are captured again next frame.
  PublishCameraPosition({scene.cam[0], scene.cam[1], scene.cam[2]});
  ClearOncePerFrameCaptureFlags();

  // The portrait skip is decided before the recorded frame is
  // labelled, so that a skipped frame is recorded with generation 0 (the
  // recordings' call point takes `recorded_generation`).
  StretchGuard(scene.items);
  const bool skip = IsPortraitPass(base, scene, camera);
  const std::uint64_t recorded_generation = skip ? 0 : counters().stats.published + 1;
  AdvanceRecordingFrame(recorded_generation, scene.view_proj, scene.cam, s.captured, scene.items);
  t = SceneClockNs();
  native_palette::MaybeLog();
  build_records().state.frame_ptail_ns = SceneClockNs() - t;
  AddTiming(counters().stats.ptail_sum, counters().stats.ptail_count, counters().stats.ptail_max, build_records().state.frame_ptail_ns);

  // A portrait pass leaves the previous scene published.
  if (skip) return;

  MarkShadowDrawn(scene, s);

  // The publication time feeds the renderer's statistics.
  counters().stats.last_publish_ns.store(SceneClockNs(), std::memory_order_relaxed);
  PublishFrameScene(std::move(scene));
  counters().stats.published.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace sorvane::native_scene
