/*
 * Runs after a guest draw and harvests what the renderer needs from the shader constants still
 * bound for it. OnDrawDone routes the draw by kind and pass mask: scene constants, 2D draws, post
 * effects, blur, outlines and splines, and lastly the completion of captured items that wait for
 * the draw's buffer pair. Scene constants go into Published records, each family closed once taken
 * until ClearOncePerFrameCaptureFlags reopens it. Lists are handed over by the Take functions,
 * which leave them empty. Item completion works on the capture store under its mutex.
 */
#include "capture/recording/draw_completion.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>

#include "capture/capture_state_owner.h"
#include "capture/capture_stats.h"
#include "capture/guest/guarded_guest_read.h"
#include "capture/guest/guest_value_reads.h"
#include "capture/guest/vertex_constants.h"
#include "capture/published_camera.h"
#include "capture/recording/capture_store.h"
#include "capture/recording/char_lighting.h"
#include "capture/recording/draw_recording.h"
#include "capture/recording/post_effect_constants.h"
#include "capture/recording/render_state_notes.h"
#include "capture/recording/shader_classes.h"
#include "capture/recording/skinned_state.h"
#include "capture/renderer_link.h"
#include "capture/scene_frame.h"
#include "capture/stores/native_scene_settings.h"
#include "qel/core/byte_order.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"

namespace sorvane::native_scene {

namespace {

// A record that readers on other threads copy whole: the render thread
// replaces it under its own lock, never held with another.
template <typename T> class Published {
 public:
  // Get and Set lock separately, so a capture that alters a copy and puts it back depends on there
  // being one writer.
  T Get() {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void Set(const T& value) {
    std::lock_guard lock(mutex_);
    value_ = value;
  }

 private:
  std::mutex mutex_;
  T value_{};
};

// Indexes `family_done`. AllFamiliesDone waits for every entry before kFamilyCount, so a family
// that no capture marks would defeat that early exit.
enum Family : int {
  kFog,
  kWorldLighting,
  kSky,
  kTree,
  kProxyworld,
  kDynamicObject,
  kWater,
  kOcean,
  kOceanReflection,
  kScroll,
  kFamilyCount
};

constexpr int kMaxWaterRejectionLines = 4;
constexpr int kMaxFogLinesPerWindow = 8;
constexpr std::int64_t kFogWindowSeconds = 5;
constexpr int kMaxBlurBurstLines = 20;
constexpr int kMaxBlurLines = 100;
constexpr std::int64_t kBlurBurstGapNs = 1'000'000'000;

struct CompletionRecords {
  Published<SkyCapture> sky;
  Published<FogCapture> fog;
  Published<WaterCapture> water;
  Published<ScrollCapture> scroll;
  Published<OceanCapture> ocean;
  Published<OceanReflectionCapture> ocean_reflection;
  Published<WorldLightingCapture> world_lighting;
  Published<TreeLightingCapture> tree_lighting;
  Published<DynamicObjectCapture> dynamic_object;
  Published<BlurRampCapture> blur_ramp;
  Published<OutlineCapture> outline;

  // Set when a family's constants are accepted, or for the sky as soon as its draw is recognised.
  // A refused draw of another family leaves its flag clear, so later draws in the frame may try
  // again.
  std::atomic<bool> family_done[kFamilyCount] = {};

  // Opens the world-outline capture: CaptureSelection ignores world outlines until a sky outline
  // was drawn. TakeEdgePassSeen closes it again.
  std::atomic<bool> sky_seen{false};
  std::atomic<bool> edge_pass_seen{false};
  std::atomic<bool> blur_seen{false};

  // Per-process log-once flags and budgets.
  std::atomic<bool> logged_water{false};
  std::atomic<bool> logged_scroll{false};
  std::atomic<bool> logged_ocean{false};
  std::atomic<bool> logged_ocean_reflection{false};
  std::atomic<bool> logged_dynamic_object{false};
  std::atomic<int> water_rejections_logged{0};
  // A negative start means that no window has been opened yet.
  std::atomic<std::int64_t> fog_window_start_s{-1};
  std::atomic<int> fog_window_lines{0};
  std::int64_t last_blur_ns = -1;  // render thread only
  int blur_burst_lines = 0;
  int blur_lines_total = 0;

  // The 2D mutex: the 2D and spline lists.
  std::mutex lists_2d_mutex;
  std::vector<Draw2dRecord> list_2d;
  std::vector<SplineRecord> list_splines;
  // Guarded by the capture mutex.
  std::vector<SelectionRecord> selection;

  DrawCompletionStats stats;
};
CompletionRecords& records() { return CaptureState::Record<CompletionRecords>(); }

constexpr std::uint32_t kFetchSlot0 = 0x4C8;
constexpr std::uint32_t kFetchSlot1 = 0x4E0;
// The 18 words read from here are 72 bytes and end at 0x4C8, where slot 0 begins. Slots 0 and 1
// are six words each, hence the 24 bytes between them.
constexpr std::uint32_t kFetch2d = 0x480;
constexpr std::uint32_t kBufferAddress = 0x18;
constexpr std::uint32_t kBufferSizeWord = 0x20;
constexpr std::size_t kMaxFamilyInserts = 255;  // inserted while at most this many
constexpr float kNear = 25.0f;                  // 5 units, squared

using Reg = float[4];

// Registers first..first + count - 1 of the block; false when they cannot
// be read.
bool ReadRegs(const std::uint8_t* base, std::uint32_t block, std::uint32_t first,
              std::uint32_t count, Reg* out) {
  std::uint8_t raw[256 * 16];
  // Keeps the read inside `raw` and inside a block of 256 registers. `out` must have room for
  // `count` registers.
  if (count == 0 || first + count > 256) return false;
  if (!ReadGuestBytes(base, block + 16 * first, raw, 16 * count)) return false;
  for (std::uint32_t i = 0; i < 4 * count; ++i) {
    out[i / 4][i % 4] = std::bit_cast<float>(qel::LoadBigEndian<std::uint32_t>(raw + 4 * i));
  }
  return true;
}

// `count` must not exceed 1024, the words that `raw` holds; the largest request here is the 612
// words of a spline.
bool ReadWords(const std::uint8_t* base, std::uint32_t address, std::uint32_t* out,
               std::uint32_t count) {
  std::uint8_t raw[256 * 16];
  if (!ReadGuestBytes(base, address, raw, 4 * count)) return false;
  for (std::uint32_t i = 0; i < count; ++i) out[i] = qel::LoadBigEndian<std::uint32_t>(raw + 4 * i);
  return true;
}

float Len2(const float* v) { return v[0] * v[0] + v[1] * v[1] + v[2] * v[2]; }
// As with Open below, a NaN fails both comparisons and so counts as out of range.
bool In(float v, float lo, float hi) { return v >= lo && v <= hi; }  // closed
bool Open(float v, float lo, float hi) { return v > lo && v < hi; }  // open
// Relaxed order is enough because the flag merely skips work; the data itself passes through the
// locks of the Published records.
bool Done(Family f) { return records().family_done[f].load(std::memory_order_relaxed); }
void MarkDone(Family f) { records().family_done[f].store(true, std::memory_order_relaxed); }

bool AllFamiliesDone() {
  for (const auto& f : records().family_done) {
    if (!f.load(std::memory_order_relaxed)) return false;
  }
  return true;
}

// Each call uses up one line of the budget, so call it last, when the line is otherwise due. Eight
// lines pass in a five-second window and the ninth is refused.
bool FogLogAllowed() {
  const std::int64_t now_s = CaptureClockNs() / 1'000'000'000;
  std::int64_t start = records().fog_window_start_s.load(std::memory_order_relaxed);
  if (start < 0 || now_s - start >= kFogWindowSeconds) {
    // The exchange lets one caller open the new window, so the line count is not reset twice.
    if (records().fog_window_start_s.compare_exchange_strong(start, now_s)) {
      records().fog_window_lines.store(0, std::memory_order_relaxed);
    }
  }
  return records().fog_window_lines.fetch_add(1, std::memory_order_relaxed) < kMaxFogLinesPerWindow;
}

// Takes c5 and c6 of the vertex constants. Values in range are published only from a draw of the
// environment family; from other draws they are at most logged, and the fog stays open for a later
// draw of the frame.
void CaptureFog(const std::uint8_t* base, std::uint32_t vs) {
  Reg c[2];
  if (!ReadRegs(base, vs, 5, 2, c)) return;
  const float* c5 = c[0];
  const float* c6 = c[1];
  const bool ranges = c5[0] >= 0.0f && c5[0] < 0.1f && std::fabs(c5[1]) < 16.0f && c5[2] > 0.0f &&
                      c5[2] <= 8.0f && In(c6[0], 0, 4) && In(c6[1], 0, 4) && In(c6[2], 0, 4) &&
                      std::fabs(c6[3]) <= 1.0f;
  if (!ranges) return;
  FogCapture current = records().fog.Get();
  if (IsEnvironmentFamilyDraw(base)) {
    std::memcpy(current.params, c5, sizeof(current.params));
    std::memcpy(current.color, c6, sizeof(current.color));
    current.valid = true;
    records().fog.Set(current);
    MarkDone(kFog);
    return;
  }
  const float d[3] = {c6[0] - current.color[0], c6[1] - current.color[1], c6[2] - current.color[2]};
  // The squared distance 0.01 is a colour difference of 0.1. The budget is asked second, so that
  // small differences do not spend it.
  if (Len2(d) > 0.01f && FogLogAllowed()) {
    QEL_LOG_INFO(qel::log::core(),
                 "native-scene: fog capture REJECTED by family gate (prevented flash): "
                 "vs_obj={:08X} ps_obj={:08X} color=({:.3f},{:.3f},{:.3f}) vs current "
                 "({:.3f},{:.3f},{:.3f})",
                 CurrentVertexShader(), CurrentPixelShader(), c6[0], c6[1], c6[2], current.color[0],
                 current.color[1], current.color[2]);
  }
}

void CaptureWater(const std::uint8_t* base, std::uint32_t ps) {
  Reg c[5];
  // Five registers from c11, so c[0] is c11 and c[4] is c15.
  if (!ReadRegs(base, ps, 11, 5, c)) return;
  WaterCapture w;
  std::memcpy(w.p0, c[0], 16);
  std::memcpy(w.speed, c[1], 16);
  std::memcpy(w.scale, c[2], 16);
  w.mult = c[3][0];
  w.thr = c[3][1];
  w.pow = c[3][2];
  w.floor = c[3][3];
  w.t = c[4][0];
  bool ok = w.t >= 0.0f && w.t < 1e7f && In(w.thr, 0, 1) && In(w.pow, 1, 1000) &&
            In(w.floor, 0, 1) && w.p0[1] > 0.0f && w.p0[1] <= 8.0f;
  // Stops at the first component out of range, since `ok` is part of the loop condition.
  for (int i = 0; i < 4 && ok; ++i) {
    ok = std::fabs(w.p0[i]) <= 8.0f && std::fabs(w.speed[i]) <= 64.0f &&
         std::fabs(w.scale[i]) <= 256.0f;
  }
  if (!ok) {
    // This budget is for the whole process and is not refilled per frame.
    if (records().water_rejections_logged.fetch_add(1, std::memory_order_relaxed) < kMaxWaterRejectionLines) {
      QEL_LOG_INFO(qel::log::core(),
                   "native-scene: water m_params REJECTED by range gate: mult={:.3g} thr={:.3g} "
                   "pow={:.3g} floor={:.3g} t={:.3g}",
                   w.mult, w.thr, w.pow, w.floor, w.t);
    }
    return;
  }
  w.valid = true;
  records().water.Set(w);
  MarkDone(kWater);
  if (!records().logged_water.exchange(true)) {
    QEL_LOG_INFO(qel::log::core(),
                 "native-scene: water m_params captured: p0=({:.3g},{:.3g},{:.3g},{:.3g}) "
                 "speed=({:.3g},{:.3g},{:.3g},{:.3g}) scale=({:.3g},{:.3g},{:.3g},{:.3g}) "
                 "thr={:.3g} pow={:.3g} floor={:.3g} t={:.2f}",
                 w.p0[0], w.p0[1], w.p0[2], w.p0[3], w.speed[0], w.speed[1], w.speed[2], w.speed[3],
                 w.scale[0], w.scale[1], w.scale[2], w.scale[3], w.thr, w.pow, w.floor, w.t);
  }
}

// The time comes from the vertex constants (c9.x) and the multiplier from the pixel constants
// (c3.y), so both blocks must be readable.
void CaptureScroll(const std::uint8_t* base, std::uint32_t vs, std::uint32_t ps) {
  Reg c9, c3;
  if (!ReadRegs(base, vs, 9, 1, &c9) || !ReadRegs(base, ps, 3, 1, &c3)) return;
  const float t = c9[0], mult = c3[1];
  if (!(mult > 0.0f && mult <= 8.0f && t >= 0.0f && t < 1e7f)) return;
  records().scroll.Set({t, mult, true});
  MarkDone(kScroll);
  if (!records().logged_scroll.exchange(true)) {
    QEL_LOG_INFO(qel::log::core(), "native-scene: scroll rows captured: t={:.2f} mult={:.3g}", t,
                 mult);
  }
}

void CaptureOcean(const std::uint8_t* base, std::uint32_t ps) {
  Reg c[18];  // c0..c17; c0 and c1 unused
  // Reading into c + 2 keeps array indices equal to register numbers in the code below.
  if (!ReadRegs(base, ps, 2, 16, c + 2)) return;
  const float* c13 = c[13];
  const float* c14 = c[14];
  bool ok = c13[1] > 0.0f && c13[1] <= 8.0f && In(c13[2], 0, 8) && c13[3] > 0.0f &&
            c13[3] <= 4096.0f && c14[0] > 0.01f && c14[0] <= 1000.0f && c14[1] > 0.01f &&
            c14[1] <= 1000.0f && c14[2] > 0.001f && c14[2] <= 100.0f;
  for (int i = 0; i < 4 && ok; ++i) ok = std::fabs(c[2][i]) <= 2.0f;
  if (!ok) return;
  OceanCapture o;
  // Components y and z of c2 change places here: values[1] takes z and values[2] takes y.
  o.values[0] = c[2][0];
  o.values[1] = c[2][2];
  o.values[2] = c[2][1];
  o.values[3] = 0.0f;
  const int order[9] = {3, 4, 7, 8, 5, 6, 12, 13, 14};
  // Packs nine registers behind the first four floats, 40 floats in all. For i = 2 it copies c7 to
  // values[12] through values[15].
  for (int i = 0; i < 9; ++i) std::memcpy(o.values + 4 + 4 * i, c[order[i]], 16);
  o.valid = true;
  records().ocean.Set(o);
  MarkDone(kOcean);
  if (!records().logged_ocean.exchange(true)) {
    QEL_LOG_INFO(qel::log::core(),
                 "native-scene: ocean rows captured: mult={:.3g} tonedown={:.3g} uvscale={:.3g} "
                 "ward=({:.3g},{:.3g},{:.3g})",
                 c13[1], c13[2], c13[3], c14[0], c14[1], c14[2]);
  }
}

void CaptureOceanReflection(const std::uint8_t* base, std::uint32_t ps) {
  Reg c3;
  if (!ReadRegs(base, ps, 3, 1, &c3)) return;
  // The two fade values must differ by more than 1e-4, so a reader never receives a range of zero
  // width.
  if (!(c3[0] > 0.0f && c3[0] <= 8.0f && std::fabs(c3[1] - c3[2]) > 1e-4f)) return;
  records().ocean_reflection.Set({c3[0], {c3[1], c3[2]}, c3[3], true});
  MarkDone(kOceanReflection);
  if (!records().logged_ocean_reflection.exchange(true)) {
    QEL_LOG_INFO(qel::log::core(),
                 "native-scene: oceanreflection row captured: mult={:.3g} fade=({:.3g},{:.3g})",
                 c3[0], c3[1], c3[2]);
  }
}

// Recognises the lighting layout by relations between registers, as the shader family alone does
// not prove that c0 to c11 hold it. The tests run in sequence, and the first failure leaves the
// previous record and an open family.
void CaptureWorldLighting(const std::uint8_t* base, std::uint32_t ps, const CameraPosition& cam) {
  Reg c[12];
  if (!ReadRegs(base, ps, 0, 12, c)) return;
  const float l0 = Len2(c[0]);
  if (!(l0 > 0.01f && l0 < 4.0f)) return;
  // c3 must match c0 in squared length to within 5 percent.
  if (!(std::fabs(l0 - Len2(c[3])) < 0.05f * l0)) return;
  if (!(c[1][0] > 0.0f && c[1][0] < 1.0f && std::fabs(c[1][1] - c[1][0]) < 1e-4f)) return;
  if (!(c[2][0] > 0.0f && c[1][0] > c[2][0] && std::fabs(c[2][1] - c[2][0]) < 1e-4f)) return;
  if (!(std::fabs(c[4][0]) < 0.02f && std::fabs(c[4][2]) < 0.02f &&
        Open(std::fabs(c[4][1]), 0.005f, 1.0f))) {
    return;
  }
  if (!(In(c[8][0], 0, 0.4f) && In(c[8][1], 0, 0.4f) && In(c[8][2], 0, 0.4f))) return;
  // The cross product of c0 and c3, which c6 has to oppose.
  const float n[3] = {c[0][1] * c[3][2] - c[0][2] * c[3][1], c[0][2] * c[3][0] - c[0][0] * c[3][2],
                      c[0][0] * c[3][1] - c[0][1] * c[3][0]};
  const float nl = std::sqrt(Len2(n));
  const float sl = std::sqrt(Len2(c[6]));
  // Rejects parallel vectors, whose cross product vanishes, and a c6 far from unit length. It also
  // keeps the division below away from zero.
  if (!(nl > 1e-6f && sl > 0.9f && sl < 1.1f)) return;
  const float dot = n[0] * c[6][0] + n[1] * c[6][1] + n[2] * c[6][2];
  // A cosine below -0.9 means that the two vectors are more than about 154 degrees apart.
  if (!(dot / (nl * sl) < -0.9f)) return;
  // c7 must lie within 5 units of the published camera, which rules out constants set for another
  // viewpoint.
  const float d[3] = {c[7][0] - cam.x, c[7][1] - cam.y, c[7][2] - cam.z};
  if (!(Len2(d) < kNear)) return;
  if (!(c[10][0] > 0.1f && c[10][0] < 16.0f && c[11][1] > 0.0f && c[11][1] < 16.0f)) return;
  WorldLightingCapture w = records().world_lighting.Get();
  // rows[40] is c10.x of the previous capture (4 * 10), so the comparison has to come before the
  // copy. A change from 2.00 to 2.05 is logged, as 0.05 exceeds 2 percent of 2.05.
  if (w.valid && std::fabs(c[10][0] - w.rows[40]) > 0.02f * c[10][0]) {
    QEL_LOG_INFO(qel::log::core(), "native-scene: world scene exposure changed {:.3f} -> {:.3f}",
                 w.rows[40], c[10][0]);
  }
  std::memcpy(w.rows, c, sizeof(w.rows));
  w.valid = true;
  w.scene_frame = SceneFrameNumber();
  records().world_lighting.Set(w);
  MarkDone(kWorldLighting);
}

// Classifies by the vertex shader first and by the pixel shader only if that gave nothing. A draw
// has one class and can therefore fill at most one of the three families.
void CaptureDefaultPs(const std::uint8_t* base, std::uint32_t ps) {
  if (Done(kTree) && Done(kProxyworld) && Done(kDynamicObject)) return;
  std::uint8_t cls = ClassifyDefaultPsShader(base, CurrentVertexShader());
  if (cls == kNotDefaultPs) cls = ClassifyDefaultPsShader(base, CurrentPixelShader());
  Reg c[16];
  if (cls == kNotDefaultPs || !ReadRegs(base, ps, 0, 16, c)) return;
  if (cls == kTreeDefaultPs && !Done(kTree)) {
    if (c[4][1] > 0.0f && c[4][1] < 8.0f && c[0][1] >= 0.0f && c[0][1] < 1.0f && c[0][0] > 0.0f &&
        c[0][0] < 4.0f) {
      // The tree and proxyworld values share one record, so it is fetched and altered instead of
      // built afresh, which would erase the other family's value.
      TreeLightingCapture t = records().tree_lighting.Get();
      t.tree[0] = c[0][0];
      t.tree[1] = c[0][1];
      t.tree[2] = c[4][1];
      records().tree_lighting.Set(t);
      MarkDone(kTree);
    }
  } else if (cls == kProxyWorldDefaultPs && !Done(kProxyworld)) {
    if (c[3][1] > 0.0f && c[3][1] < 4.0f) {
      TreeLightingCapture t = records().tree_lighting.Get();
      t.proxyworld = c[3][1];
      records().tree_lighting.Set(t);
      MarkDone(kProxyworld);
    }
  } else if (cls == kDynamicObjectDefaultPs && !Done(kDynamicObject)) {
    // c9 must be close to unit length: its squared length has to lie between 0.9 and 1.1.
    const float s = Len2(c[9]);
    if (!(c[14][1] > 0.0f && c[14][1] < 16.0f && c[13][0] > 0.1f && c[13][0] < 16.0f && s > 0.9f &&
          s < 1.1f)) {
      return;
    }
    DynamicObjectCapture o = records().dynamic_object.Get();
    std::memcpy(o.sun, c[9], 12);
    o.expo = c[13][0];
    std::memcpy(o.amb, c[15], 12);
    o.bounce = c[15][3];
    o.mult = c[14][1];
    o.floor = c[8][3];
    o.valid = true;
    // The twelve floats of c5 to c7 are judged apart from the rest. If one is not finite or too
    // large, or c5.xyz and c6.xyz are all but zero, the other fields are still published and the
    // rows keep their previous state.
    bool rows_ok = true;
    float sum = 0.0f;
    for (int i = 0; i < 12; ++i) {
      // Walks the registers component by component: i = 5 is c6.y.
      const float v = c[5 + i / 4][i % 4];
      rows_ok = rows_ok && std::isfinite(v) && std::fabs(v) <= 1e6f;
    }
    for (int i = 0; i < 3; ++i) sum += std::fabs(c[5][i]) + std::fabs(c[6][i]);
    if (rows_ok && sum > 1e-6f) {
      std::memcpy(o.rows, c + 5, sizeof(o.rows));
      o.rows_valid = true;
    }
    records().dynamic_object.Set(o);
    if (!records().logged_dynamic_object.exchange(true)) {
      QEL_LOG_INFO(qel::log::core(),
                   "native-scene: dynamicobject rows captured sun=({:.3f},{:.3f},{:.3f}) "
                   "expo={:.2f} amb=({:.3f},{:.3f},{:.3f}) bounce={:.3f} mult={:.2f} floor={:.3f}",
                   o.sun[0], o.sun[1], o.sun[2], o.expo, o.amb[0], o.amb[1], o.amb[2], o.bounce,
                   o.mult, o.floor);
    }
    MarkDone(kDynamicObject);
  }
}

// The scene-constant families of a plain indexed draw, each taken once per
// frame from the first draw that matches it.
void CaptureSceneConstants(const std::uint8_t* base, std::uint32_t vs, std::uint32_t ps) {
  const CameraPosition cam = PublishedCameraPosition();
  // Without a known camera the distance tests below have no meaning, so nothing is captured.
  if (!cam.known() || AllFamiliesDone()) return;
  Reg c4;
  if (!ReadRegs(base, vs, 4, 1, &c4)) return;
  const float d[3] = {c4[0] - cam.x, c4[1] - cam.y, c4[2] - cam.z};
  // The sky is recognised by its position: within 5 units of the camera horizontally, but 50 to
  // 2000 units above it. Such a draw fails the nearness test further down, so it is not examined
  // for the other families.
  if (!Done(kSky) && d[0] * d[0] + d[2] * d[2] < kNear && d[1] > 50.0f && d[1] < 2000.0f) {
    // Marked before the pixel constants are checked. The height is taken from this draw in any
    // case, and if its sun or parameters are refused, the earlier ones stay for the frame.
    MarkDone(kSky);
    SkyCapture s = records().sky.Get();
    s.height = c4[1];
    s.height_valid = true;
    Reg p[5];
    if (ps != 0 && ReadRegs(base, ps, 0, 5, p)) {
      const float l = Len2(p[0]);
      if (l > 0.8f && l < 1.2f && Open(p[4][0], 0.001f, 100) && Open(p[4][1], 0.001f, 100) &&
          Open(p[3][0], 0.01f, 100)) {
        std::memcpy(s.sun, p[0], 12);
        s.params[0] = p[4][0];
        s.params[1] = p[4][1];
        s.params[2] = p[3][0];
        s.valid = true;
      }
    }
    records().sky.Set(s);
  }
  // From here on c4 must lie within 5 units of the camera in all three axes, which drops draws
  // made from other viewpoints.
  if (!(Len2(d) < kNear)) return;
  if (!Done(kFog)) CaptureFog(base, vs);
  if (ps == 0) return;
  // The Done flag is tested first in these lines, so the shader lookup is skipped once a family is
  // taken.
  if (!Done(kWater) && IsFlowingWaterDraw(base)) CaptureWater(base, ps);
  if (!Done(kScroll) && IsScrollIncandescentDraw(base)) CaptureScroll(base, vs, ps);
  if (!Done(kOcean) && ShaderNameContains(base, "\\ocean_default")) CaptureOcean(base, ps);
  if (!Done(kOceanReflection) && ShaderNameContains(base, "\\oceanreflection")) {
    CaptureOceanReflection(base, ps);
  }
  if (!Done(kWorldLighting) && IsEnvironmentFamilyDraw(base)) {
    CaptureWorldLighting(base, ps, cam);
  }
  CaptureDefaultPs(base, ps);
}

// Keeps the vertex address and stride, the fetch words and the first nine vertex registers (36
// words); the vertices themselves are not copied here.
void Capture2d(const std::uint8_t* base, std::uint32_t vs, std::uint32_t a1, std::uint32_t a2,
               std::uint32_t a3, std::uint32_t a4, std::uint32_t mask) {
  const std::uint32_t fetch_state = CurrentFetchStateBlock();
  // Accepts a stride that is a multiple of 4 from 8 to 256 bytes and 1 to 65536 primitives.
  if ((a3 & 3) != 0 || a3 < 8 || a3 > 256 || a2 < 1 || a2 > 65536 || a4 < kGuestReadFloor ||
      fetch_state == 0) {
    return;
  }
  Draw2dRecord r;
  r.a1 = a1;
  r.primitives = a2;
  r.stride = a3;
  r.vertex_data = a4;
  r.pass_mask = mask;
  if (!ReadWords(base, fetch_state + kFetch2d, r.fetch, 18) ||
      !ReadWords(base, vs, r.constants, 36)) {
    return;
  }
  // Taken after the guest reads, so the list is not locked while they run. A full list drops the
  // newest record and counts it.
  std::lock_guard lock(records().lists_2d_mutex);
  if (records().list_2d.size() >= kMax2dRecords) {
    records().stats.dropped_2d.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  records().list_2d.push_back(std::move(r));
}

void CaptureBlurRamp(const std::uint8_t* base, std::uint32_t ps) {
  // Set before any test, so TakeBlurSeen reports the pass even when its constants are unreadable
  // or refused.
  records().blur_seen.store(true, std::memory_order_relaxed);
  Reg c[2];
  if (ps == 0 || !ReadRegs(base, ps, 0, 2, c)) return;
  // The first two components must be exactly equal and in (0, 8]. Otherwise the published ramp is
  // held as it was.
  const bool accepted = c[0][0] > 0.0f && c[0][0] <= 8.0f && c[0][0] == c[0][1];
  if (accepted) {
    BlurRampCapture b = records().blur_ramp.Get();
    b.k = c[0][0];
    // The colour is replaced only when all three components are in [0, 1]; a new k can thus be
    // published with the earlier colour.
    if (In(c[1][0], 0, 1) && In(c[1][1], 0, 1) && In(c[1][2], 0, 1)) std::memcpy(b.c1, c[1], 12);
    records().blur_ramp.Set(b);
  }
  const std::int64_t now = CaptureClockNs();
  // The gap runs from the previous blur draw, whether or not that one was logged. An uninterrupted
  // blur therefore logs 20 lines at most, and the process total of 100 allows five full bursts.
  if (records().last_blur_ns < 0 || now - records().last_blur_ns > kBlurBurstGapNs) records().blur_burst_lines = 0;
  records().last_blur_ns = now;
  if (records().blur_burst_lines < kMaxBlurBurstLines && records().blur_lines_total < kMaxBlurLines) {
    ++records().blur_burst_lines;
    ++records().blur_lines_total;
    QEL_LOG_DEBUG(qel::log::core(),
                  "native-scene: blur ramp k=({:.3f},{:.3f}) c1=({:.3f},{:.3f},{:.3f}) {}", c[0][0],
                  c[0][1], c[1][0], c[1][1], c[1][2], accepted ? "accepted" : "held");
  }
}

// Handles three outline shaders: a sky outline opens the capture, a later world outline adds or
// counts a selection record, and an edge-detect draw supplies the outline colour.
void CaptureSelection(const std::uint8_t* base, std::uint32_t kind, std::uint32_t vs,
                      std::uint32_t ps) {
  std::uint8_t cls = ClassifyOutlineShader(base, CurrentVertexShader());
  if (cls == kNotOutlineShader) cls = ClassifyOutlineShader(base, CurrentPixelShader());
  if (kind == kDrawIndexed && cls == kSkyOutlineShader) {
    records().sky_seen.store(true, std::memory_order_relaxed);
  } else if (kind == kDrawIndexed && cls == kWorldOutlineShader &&
             records().sky_seen.load(std::memory_order_relaxed)) {
    Reg c[12];  // c5..c16
    if (!ReadRegs(base, vs, 5, 12, c)) return;
    // Slides a window of four registers over c5 to c16, looking for a matrix whose w components
    // are 0, 0, 0, 1. For k = 8 the window is c13 to c16, the last that fits. The first match
    // decides, and the xyz of its fourth register is the translation.
    for (int k = 0; k <= 8; ++k) {
      // Either sign of zero: == compares them equal.
      if (c[3 + k][3] != 1.0f || c[k][3] != 0.0f || c[1 + k][3] != 0.0f || c[2 + k][3] != 0.0f) {
        continue;
      }
      const float* t = c[3 + k];
      if (!(std::fabs(t[0]) < 100000.0f && std::fabs(t[1]) < 100000.0f &&
            std::fabs(t[2]) < 100000.0f)) {
        // Ends the search: a matrix of the right shape with an absurd translation is not passed
        // over in favour of a later one.
        return;
      }
      const std::uint32_t ib = CurrentIndexBuffer();
      const std::uint32_t vb = CurrentStreamZero().buffer;
      std::lock_guard lock(GetCaptureStore().mutex);
      // The same buffers with a translation within 0.05 on each axis are taken as the same object
      // drawn again, which raises its hit count.
      for (SelectionRecord& r : records().selection) {
        if (r.index_buffer == ib && r.vertex_buffer == vb &&
            std::fabs(r.translation[0] - t[0]) <= 0.05f &&
            std::fabs(r.translation[1] - t[1]) <= 0.05f &&
            std::fabs(r.translation[2] - t[2]) <= 0.05f) {
          ++r.hits;
          return;
        }
      }
      // A full list ignores new objects, while those already in it go on counting hits above.
      if (records().selection.size() < kMaxSelectionRecords) {
        records().selection.push_back({ib, vb, {t[0], t[1], t[2]}, 1});
      }
      return;
    }
  } else if (cls == kEdgeDetectShader) {
    // Noted even if the colour is refused below; in that case the published outline colour stays.
    records().edge_pass_seen.store(true, std::memory_order_relaxed);
    Reg c0;
    if (ps != 0 && ReadRegs(base, ps, 0, 1, &c0) && In(c0[0], 0, 8) && In(c0[1], 0, 8) &&
        In(c0[2], 0, 8)) {
      OutlineCapture o;
      std::memcpy(o.color, c0, 16);
      records().outline.Set(o);
    }
  }
}

void CaptureSpline(const std::uint8_t* base, std::uint32_t vs, std::uint32_t a2) {
  if (a2 < kMinSplineVertices || a2 > kMaxSplineVertices) return;
  std::uint8_t kind = ClassifySplineShader(base, CurrentVertexShader());
  if (kind == kNotSplineShader) kind = ClassifySplineShader(base, CurrentPixelShader());
  const std::uint32_t buffer = CurrentStreamZero().buffer;
  if (kind == kNotSplineShader || buffer < kGuestReadFloor) return;
  std::uint32_t address = 0, size = 0;
  if (!ReadGuestU32(base, buffer + kBufferAddress, address) ||
      !ReadGuestU32(base, buffer + kBufferSizeWord, size)) {
    return;
  }
  // Clears the two low bits of the word to get a four-byte aligned address.
  address &= ~3u;
  // Each vertex takes 12 bytes, so 100 vertices need a buffer of at least 1200.
  if (address < kGuestReadFloor || size < 12 * a2) return;
  SplineRecord r;
  r.kind = kind;
  r.vertex_count = a2;
  const std::uint32_t fetch_state = CurrentFetchStateBlock();
  // With no fetch-state block the record goes on with its default fetch words; a block that is
  // present but unreadable drops the record.
  if (fetch_state != 0 && !ReadWords(base, fetch_state + kFetchSlot0, r.fetch, 6)) return;
  // 612 words are 153 registers, c0 to c152.
  if (!ReadWords(base, vs, r.constants, 612)) return;
  r.vertices.resize(12 * std::size_t{a2});
  if (!ReadGuestBytes(base, address, r.vertices.data(), r.vertices.size())) return;
  // Counted before the limit is tested, so the statistic can exceed the number of records kept.
  records().stats.spline_captures.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(records().lists_2d_mutex);
  if (records().list_splines.size() < kMaxSplineRecords) records().list_splines.push_back(std::move(r));
}

// Squared distance; the limits it is compared with are squares too, such as 2.25 for 1.5 units.
float Distance2(const float* a, const float* b) {
  const float d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
  return Len2(d);
}

// Enters an item for the lighting step of CompleteItems. A size of 255 still admits one more, so
// the map holds 256 at most. The caller holds the capture mutex, and `p` must be a valid position.
void InsertFamily(CaptureStore& store, DrawKey key, std::size_t p) {
  if (store.items[p].fam != kNotCharacter && store.family.size() <= kMaxFamilyInserts) {
    store.family.emplace(key, p);
  }
}

// Removes the one entry that pairs this key with this position. Erasing by key would also drop
// other instances that share the buffers.
void ErasePending(CaptureStore& store, DrawKey key, std::size_t p) {
  auto [lo, hi] = store.pending.equal_range(key);
  for (auto it = lo; it != hi; ++it) {
    if (it->second == p) {
      store.pending.erase(it);
      return;
    }
  }
}

// A draw that completes no pending item: refreshes the palette of the
// nearest skinned item captured in a shadow pass.
void RefreshCaster(const std::uint8_t* base, std::uint32_t vs, CaptureStore& store, DrawKey key) {
  auto [lo, hi] = store.pending.equal_range(key);
  std::size_t picked = SIZE_MAX;
  // With the flag on, the candidate is the caster whose first bone is nearest to the draw's,
  // within 1.5 units. With it off, the earliest suitable caster in the item list is picked and the
  // distance is checked only afterwards.
  if (QEL_FLAG(sorvane_native_render_scene_caster_refresh_all)) {
    const std::uint32_t r = FindPaletteRegister(base, vs);
    Reg c[3];
    if (r == 0 || !ReadRegs(base, vs, r, 3, c)) return;
    // The palette holds three registers per bone with the translation in their w components, which
    // match bones[3], [7] and [11] of an item.
    const float q[3] = {c[0][3], c[1][3], c[2][3]};
    float best = 2.25f;
    for (auto it = lo; it != hi; ++it) {
      if (it->second >= store.items.size()) continue;
      const CapturedItem& item = store.items[it->second];
      if (!item.caster || !item.skinned || item.bones.size() < 12) continue;
      const float t[3] = {item.bones[3], item.bones[7], item.bones[11]};
      const float d = Distance2(t, q);
      if (d < best) {
        best = d;
        picked = it->second;
      }
    }
  } else {
    for (auto it = lo; it != hi; ++it) {
      // Entries hold positions and not pointers, so one past the end of the list is skipped.
      if (it->second >= store.items.size()) continue;
      const CapturedItem& item = store.items[it->second];
      if (item.caster && item.skinned && !item.ropa && it->second < picked) picked = it->second;
    }
  }
  if (picked == SIZE_MAX) return;
  CapturedItem& w = store.items[picked];
  const std::uint32_t r = FindPaletteRegister(base, vs);
  if (r == 0) return;
  // Works on a copy, so a failed read, a different bone count or a palette that is too far away
  // leaves the stored item intact.
  CapturedItem copy = w;
  if (!CaptureSkinnedState(base, vs, r, copy)) return;
  if (copy.bones.size() < 12 || copy.bones.size() != w.bones.size() || w.bones.size() < 12) return;
  const float a[3] = {copy.bones[3], copy.bones[7], copy.bones[11]};
  const float b[3] = {w.bones[3], w.bones[7], w.bones[11]};
  // More than 1.5 units between the old and new first bone is taken as a different instance of the
  // mesh.
  if (Distance2(a, b) > 2.25f) return;
  copy.caster = IsOrthoPass(base, vs) ? 1 : 0;
  copy.pending = 0;
  copy.dbg_src = 2;
  w = std::move(copy);
  InsertFamily(store, key, picked);
  // A draw in an orthographic pass leaves the item a caster and keeps its entry, so a later draw
  // can refresh it again. Any other draw settles it.
  if (!w.caster) ErasePending(store, key, picked);
}

// Completes a pending item: a skinned one takes the draw's palette, a rigid
// one its world (the MeshContext's when the draw's disagrees), cached by
// context so that a later draw of the mesh completes the instance it is.
void CompletePending(const std::uint8_t* base, std::uint32_t vs, CaptureStore& store, DrawKey key,
                     std::size_t y) {
  auto [lo, hi] = store.pending.equal_range(key);
  // `y`, the earliest waiting item, is the default choice; the search below may replace it for a
  // rigid draw.
  std::size_t p = y;
  const bool aux = IsAuxPerspectivePass(base, vs);
  float m[16];
  // In an auxiliary perspective pass the draw's constants are not used for the world, which leaves
  // the MeshContext as the source.
  const bool have_m = !aux && WorldFromVertexConstants(base, vs, m);
  if (!store.items[y].skinned && have_m) {
    // Several instances can wait under one key. The one whose cached world lies nearest to the
    // draw's, within 0.5 units, is completed. The translation is at elements 12 to 14.
    float best = 0.25f;
    for (auto it = lo; it != hi; ++it) {
      if (it->second >= store.items.size()) continue;
      const CapturedItem& item = store.items[it->second];
      if (!item.pending || item.skinned || item.ctx == 0) continue;
      auto cached = store.world_by_context.find(item.ctx);
      // A cache entry counts only if the context still has the same mesh; otherwise its world
      // belongs to something else.
      if (cached == store.world_by_context.end() || cached->second.mesh != item.mesh) continue;
      const float d = Distance2(cached->second.world + 12, m + 12);
      if (d < best) {
        best = d;
        p = it->second;
      }
    }
  }
  CapturedItem& w = store.items[p];
  if (w.skinned) {
    const std::uint32_t r = FindPaletteRegister(base, vs);
    if (r == 0 || !CaptureSkinnedState(base, vs, r, w)) return;
    w.caster = IsOrthoPass(base, vs) ? 1 : 0;
  } else {
    float g[16];
    const bool have_g = ReadMeshContextWorld(base, w.ctx, g);
    CaptureStats& cs = capture_stats();
    if (have_m && have_g) {
      // Up to 0.25 units apart the draw's world wins; beyond that the MeshContext's does. An
      // offset of 0.2 gives 0.04 and keeps the draw's, while 0.3 gives 0.09 and does not.
      if (Distance2(m + 12, g + 12) <= 0.0625f) {
        std::memcpy(w.world, m, sizeof(m));
      } else {
        std::memcpy(w.world, g, sizeof(g));
        cs.worlds_from_context.fetch_add(1, std::memory_order_relaxed);
      }
    } else if (have_m) {
      std::memcpy(w.world, m, sizeof(m));
    } else if (have_g) {
      std::memcpy(w.world, g, sizeof(g));
      cs.worlds_from_context.fetch_add(1, std::memory_order_relaxed);
    } else {
      // With neither world available the item stays pending for a later draw of the key.
      return;
    }
    w.caster = 0;
    if (w.ctx != 0) {
      // Feeds the nearest-instance search above the next time this context waits, in this frame or
      // a later one.
      WorldCacheEntry& entry = store.world_by_context[w.ctx];
      entry.mesh = w.mesh;
      std::memcpy(entry.world, w.world, sizeof(entry.world));
      entry.scene_frame = SceneFrameNumber();
    }
  }
  w.pending = 0;
  w.dbg_src = 2;
  InsertFamily(store, key, p);
  // A skinned item completed in an orthographic pass keeps its map entry with `pending` at 0. That
  // entry is how RefreshCaster finds it when the mesh is drawn again.
  if (!w.caster) ErasePending(store, key, p);
}

// Completes the items waiting for this plain indexed draw.
void CompleteItems(const std::uint8_t* base, std::uint32_t vs, DrawKey key, std::uint32_t mask) {
  // The mutex is held to the end, and the functions called below touch the store without locking
  // it themselves.
  CaptureStore& store = GetCaptureStore();
  std::lock_guard lock(store.mutex);
  const std::uint32_t fetch_state = CurrentFetchStateBlock();
  // Once the map is full, no snapshot is stored, not even a newer one for a known key.
  if (mask == 0 && QEL_FLAG(sorvane_native_render_scene) && fetch_state != 0 &&
      store.fetch_snapshots.size() < kMaxFetchSnapshots) {
    FetchSnapshot snapshot;
    // Both slots must be read before the store, so a snapshot does not combine a new slot with an
    // empty one.
    if (ReadWords(base, fetch_state + kFetchSlot0, snapshot.slot0, 6) &&
        ReadWords(base, fetch_state + kFetchSlot1, snapshot.slot1, 6)) {
      store.fetch_snapshots[key] = snapshot;
    }
  }

  // Runs before the completion below, so an item that this draw enters into the family map is
  // first visited here at the next draw of its key.
  auto [flo, fhi] = store.family.equal_range(key);
  if (flo != fhi) {
    const std::uint32_t r = FindPaletteRegister(base, vs);
    Reg rows[2] = {};
    const bool have_rows = r != 0 && ReadRegs(base, vs, r, 2, rows);
    for (auto it = flo; it != fhi; ++it) {
      if (it->second >= store.items.size()) continue;
      CapturedItem& item = store.items[it->second];
      // Characters that share a mesh share the key, so the palette tells them apart: the item's
      // first bone row must equal the first or second palette register to within 1e-4 per
      // component. If the registers cannot be read, the item is skipped.
      if (r != 0 && item.bones.size() > 3) {
        bool match = false;
        for (int row = 0; row < 2 && have_rows && !match; ++row) {
          match = true;
          for (int i = 0; i < 4; ++i) {
            match = match && std::fabs(item.bones[i] - rows[row][i]) <= 1e-4f;
          }
        }
        if (!match) continue;
      }
      CaptureCharLighting(base, item);
    }
  }

  auto [lo, hi] = store.pending.equal_range(key);
  std::size_t y = SIZE_MAX;
  for (auto it = lo; it != hi; ++it) {
    // Picks the lowest position still pending. Completed casters remain in the map, so the flag
    // has to be tested too.
    if (it->second < store.items.size() && store.items[it->second].pending && it->second < y) {
      y = it->second;
    }
  }
  if (y == SIZE_MAX) {
    RefreshCaster(base, vs, store, key);
  } else {
    CompletePending(base, vs, store, key, y);
  }
}

}  // namespace

SkyCapture PublishedSky() { return records().sky.Get(); }
FogCapture PublishedFog() { return records().fog.Get(); }
WaterCapture PublishedWater() { return records().water.Get(); }
ScrollCapture PublishedScroll() { return records().scroll.Get(); }
OceanCapture PublishedOcean() { return records().ocean.Get(); }
OceanReflectionCapture PublishedOceanReflection() { return records().ocean_reflection.Get(); }
WorldLightingCapture PublishedWorldLighting() { return records().world_lighting.Get(); }
TreeLightingCapture PublishedTreeLighting() { return records().tree_lighting.Get(); }
DynamicObjectCapture PublishedDynamicObject() { return records().dynamic_object.Get(); }
BlurRampCapture PublishedBlurRamp() { return records().blur_ramp.Get(); }
OutlineCapture PublishedOutline() { return records().outline.Get(); }

// Clears the flags but not the records: a family with no matching draw in the new frame keeps its
// last captured values.
void ClearOncePerFrameCaptureFlags() {
  for (auto& f : records().family_done) f.store(false, std::memory_order_relaxed);
}
bool TakeEdgePassSeen() {
  // Makes the next world-outline capture wait for a new sky outline.
  records().sky_seen.store(false, std::memory_order_relaxed);
  return records().edge_pass_seen.exchange(false, std::memory_order_relaxed);
}
bool TakeBlurSeen() { return records().blur_seen.exchange(false, std::memory_order_relaxed); }
void ResetBlurRampFade() {
  BlurRampCapture b = records().blur_ramp.Get();
  // Puts the colour back to white; k is kept.
  for (float& f : b.c1) f = 1.0f;
  records().blur_ramp.Set(b);
}

std::vector<SelectionRecord> TakeSelectionList() {
  // This list is under the capture mutex, a plain one, so the caller must not already hold it.
  std::lock_guard lock(GetCaptureStore().mutex);
  return std::exchange(records().selection, {});
}
std::vector<SplineRecord> TakeSplineList() {
  std::lock_guard lock(records().lists_2d_mutex);
  return std::exchange(records().list_splines, {});
}
std::vector<Draw2dRecord> Take2dList() {
  std::lock_guard lock(records().lists_2d_mutex);
  return std::exchange(records().list_2d, {});
}

DrawCompletionStats& draw_completion_stats() { return records().stats; }

void OnDrawDone(const std::uint8_t* base, std::uint32_t kind, std::uint32_t a1, std::uint32_t a2,
                std::uint32_t a3, std::uint32_t a4) {
  // Comes before every early return, so even a draw without a vertex-constant block counts as
  // having reached the GPU.
  RaiseCaptureGeneration();
  const std::uint32_t mask = CurrentPassMask();
  if (mask != 0) records().stats.special_pass_draws.fetch_add(1, std::memory_order_relaxed);
  const DrawKey key = MakeDrawKey(CurrentStreamZero().buffer, CurrentIndexBuffer());
  SetLastDrawKey(kind != kDrawIndexed || mask != 0 ? 0 : key);
  const std::uint32_t vs = CurrentVertexConstantBlock();
  const std::uint32_t ps = CurrentPixelConstantBlock();
  // Nothing below works without vertex constants; this return also skips the draw recording and
  // the completion of items.
  if (vs == 0) return;
  const bool scene = QEL_FLAG(sorvane_native_render_scene);

  if (kind == kDrawIndexed && mask == 0 && scene) CaptureSceneConstants(base, vs, ps);

  if (mask != 0) {
    if (scene && QEL_FLAG(sorvane_native_render_scene_2d)) {
      // In a special pass only draws with caller-supplied vertices are taken as 2D; the other
      // kinds are counted and left out.
      if (kind != kDrawUser) {
        records().stats.non_2d_in_2d_pass.fetch_add(1, std::memory_order_relaxed);
      } else {
        Capture2d(base, vs, a1, a2, a3, a4, mask);
      }
    }
  } else {
    const std::uint32_t vs_obj = CurrentVertexShader();
    const std::uint32_t ps_obj = CurrentPixelShader();
    // Either shader may identify a post-effect pass. Both constant blocks are then captured, the
    // pixel one only if it is bound.
    if (scene && PostEffectCaptureArmed() &&
        (PfxPassOfShader(base, vs_obj) >= 0 || PfxPassOfShader(base, ps_obj) >= 0)) {
      const std::uint32_t fetch_state = CurrentFetchStateBlock();
      if (ps != 0) CapturePfxConstants(base, ps, fetch_state, ShaderStage::kPixel);
      CapturePfxConstants(base, vs, fetch_state, ShaderStage::kVertex);
    }
    if (kind == kDrawUser && scene &&
        (IsHorizontalBlurShader(base, vs_obj) || IsHorizontalBlurShader(base, ps_obj))) {
      CaptureBlurRamp(base, ps);
    }
    if (scene && QEL_FLAG(sorvane_native_render_scene_selection_outline)) {
      CaptureSelection(base, kind, vs, ps);
    }
    if (kind == kDrawPrimitive && scene && QEL_FLAG(sorvane_native_render_scene_splines)) {
      CaptureSpline(base, vs, a2);
    }
  }

  // Reached with a special-pass mask as well as without one, and for all draw kinds, so it stands
  // outside the branches above.
  RecordDrawIfActive(base, kind, a1, a2, a3, a4, mask);

  // Items wait under a key that includes the index buffer, so the other draw kinds complete
  // nothing.
  if (kind != kDrawIndexed) return;
  CompleteItems(base, vs, key, mask);
}

// Bypasses the tests and the size limit of Capture2d.
void Append2dRecordForTesting(Draw2dRecord record) {
  std::lock_guard lock(records().lists_2d_mutex);
  records().list_2d.push_back(std::move(record));
}
void AppendSplineRecordForTesting(SplineRecord record) {
  std::lock_guard lock(records().lists_2d_mutex);
  records().list_splines.push_back(std::move(record));
}
void SetPublishedWorldLightingForTesting(const WorldLightingCapture& capture) {
  records().world_lighting.Set(capture);
}
void SetPublishedDynamicObjectForTesting(const DynamicObjectCapture& capture) {
  records().dynamic_object.Set(capture);
}
void SetPublishedSkyForTesting(const SkyCapture& capture) { records().sky.Set(capture); }
void SetPublishedBlurRampForTesting(const BlurRampCapture& capture) { records().blur_ramp.Set(capture); }
void MarkBlurSeenForTesting() { records().blur_seen.store(true, std::memory_order_relaxed); }

}  // namespace sorvane::native_scene
