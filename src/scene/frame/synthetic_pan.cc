/*
 * Swings the scene camera from the pose it had when the pan was switched on. RunSyntheticPan
 * captures that pose on a change to a running mode; modes 1 and 2 then write a computed yaw into
 * the scene, while mode 3 leaves the scene's camera alone and measures the smoothed pose against
 * the ideal one. Static items met during the pan are gathered and appended to frames that lack
 * them. The basis is shared under SyntheticPanMutex; the rest of the state sits in one record
 * without that lock.
 */
#include "scene/frame/synthetic_pan.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "scene/frame/camera_sampler.h"
#include "scene/frame/retention.h"
#include "scene/item_identity.h"
#include "scene/scene_state_owner.h"

namespace sorvane::native_scene {

namespace {

std::mutex synthetic_pan_mutex;
SyntheticPanBasis synthetic_pan_basis;  // guarded by synthetic_pan_mutex

constexpr double kRadiansPerDegree = 0.017453292519943295;
constexpr double kMaxStep = 0.05;
constexpr std::uint64_t kLogFrames = 600;
constexpr std::size_t kMaxUnion = 19999;
constexpr const char* kModeNames[] = {"off", "time-based", "fixed-step", "through-smoother"};

struct PanState {
  int applied = 0;
  double start = 0.0;
  float eye[3] = {};
  float proj[16] = {};
  double previous_build = 0.0;
  double step_average = 0.0;
  bool have_average = false;
  double angle = 0.0;
  double dt_sum = 0.0, dt_squares = 0.0, dt_min = 0.0, dt_max = 0.0;
  std::uint64_t dt_count = 0;
  double error_squares = 0.0, error_max = 0.0;
  std::uint64_t error_count = 0;
  std::uint64_t frames = 0;
  std::unordered_map<std::uint64_t, DrawItem> union_items;
};
struct PanRecords {
  PanState pan;
  std::atomic<bool> engaged{false};
  bool warned_mode3 = false;
};
PanRecords& pan_records() { return SceneState::Record<PanRecords>(); }
thread_local std::unordered_set<std::uint64_t> seen;

// Beyond the logged figures this clears the step average and the angle, so mode 2 starts again
// from yaw 0.
void ZeroStatistics() {
  pan_records().pan.step_average = 0.0;
  pan_records().pan.have_average = false;
  pan_records().pan.angle = 0.0;
  pan_records().pan.dt_sum = pan_records().pan.dt_squares = pan_records().pan.dt_min = pan_records().pan.dt_max = 0.0;
  pan_records().pan.dt_count = 0;
  pan_records().pan.error_squares = pan_records().pan.error_max = 0.0;
  pan_records().pan.error_count = 0;
  pan_records().pan.frames = 0;
}

// The yaw of the ideal pan at host time `t` (mode 1's law).
double TimeYaw(double t) {
  // At 30 degrees per second and amplitude 45, two seconds in gives 60, which the wave folds to 2
  // * 45 - 60 = 30. The rate multiplies the whole elapsed time, so changing it mid-pan makes the
  // yaw jump.
  return TriangleWave(QEL_FLAG(sorvane_native_render_scene_synthetic_pan_rate) * (t - pan_records().pan.start),
                      QEL_FLAG(sorvane_native_render_scene_synthetic_pan_amp));
}

void ApplyYaw(double yaw, FrameScene& scene) {
  float view[16];
  {
    std::lock_guard lock(SyntheticPanMutex());
    SyntheticPanView(yaw, view);
  }
  CameraPose pose;
  MatrixToQuaternion(view, pose.rotation);
  std::memcpy(pose.position, pan_records().pan.eye, sizeof(pose.position));
  PoseToViewProjection(pose, pan_records().pan.proj, scene.view_proj, scene.cam);
}

void LogStatistics(int mode) {
  // The sums run since the pan was engaged and are not cleared by logging. A frame with no time
  // step adds nothing to them but counts in n; the floor of 1 avoids a division by zero.
  const double n = double(std::max<std::uint64_t>(pan_records().pan.frames, 1));
  const double mean = pan_records().pan.dt_sum / n;
  const double sd = std::sqrt(std::max(0.0, pan_records().pan.dt_squares / n - mean * mean));
  if (mode == 3) {
    const double rms =
        pan_records().pan.error_count > 0 ? std::sqrt(pan_records().pan.error_squares / double(pan_records().pan.error_count)) : 0.0;
    QEL_LOG_INFO(qel::log::core(),
                 "native-scene synthetic-pan: mode=3 frames={} "
                 "build_dt_ms[avg/min/max/sd]={:.2f}/{:.2f}/{:.2f}/{:.2f} "
                 "smoother_err_deg[rms/max]={:.4f}/{:.4f} (n={}) union={}",
                 pan_records().pan.frames, mean * 1e3, pan_records().pan.dt_min * 1e3, pan_records().pan.dt_max * 1e3, sd * 1e3, rms,
                 pan_records().pan.error_max, pan_records().pan.error_count, pan_records().pan.union_items.size());
  } else {
    QEL_LOG_INFO(qel::log::core(),
                 "native-scene synthetic-pan: mode={} frames={} "
                 "build_dt_ms[avg/min/max/sd]={:.2f}/{:.2f}/{:.2f}/{:.2f} union={}",
                 mode, pan_records().pan.frames, mean * 1e3, pan_records().pan.dt_min * 1e3, pan_records().pan.dt_max * 1e3, sd * 1e3,
                 pan_records().pan.union_items.size());
  }
}

}  // namespace

std::mutex& SyntheticPanMutex() { return synthetic_pan_mutex; }

SyntheticPanBasis& GetSyntheticPanBasis() { return synthetic_pan_basis; }

// Starts at 0 going up. For amplitude 45 the period is 180: 30 stays 30, 100 gives 90 - 100 = -10,
// 170 gives 170 - 180 = -10, and -30 becomes 150, then -30 again. An amplitude of 0 or less, or
// NaN, returns x unfolded, so the yaw does not turn back.
double TriangleWave(double x, double amplitude) {
  if (!(amplitude > 0.0)) return x;
  const double period = 4.0 * amplitude;
  double r = std::fmod(x, period);
  if (r < 0.0) r += period;
  if (r < amplitude) return r;
  if (r < 3.0 * amplitude) return 2.0 * amplitude - r;
  return r - period;
}

// Reads the basis without locking: the caller holds SyntheticPanMutex, and taking it here too
// would deadlock. Mixing rows 0 and 2 while row 1 stays is a turn about the world's second axis.
// Yaw 0 gives the captured rows; at 90, row 0 is the negated forward row and row 2 the right one.
void SyntheticPanView(double yaw_deg, float (&out)[16]) {
  const double theta = yaw_deg * kRadiansPerDegree;
  const float c = static_cast<float>(std::cos(theta));
  const float s = static_cast<float>(std::sin(theta));
  const SyntheticPanBasis& basis = synthetic_pan_basis;
  for (int j = 0; j < 3; ++j) {
    out[j] = basis.right[j] * c - basis.forward[j] * s;
    out[4 + j] = basis.up[j];
    out[8 + j] = basis.right[j] * s + basis.forward[j] * c;
  }
  out[3] = out[7] = out[11] = 0.0f;
  // Needs the turned rows. The point's dot product with each column is negated, so the point lands
  // on the view origin at every yaw and the eye stays in place.
  const float* p = basis.point;
  for (int j = 0; j < 3; ++j)
    out[12 + j] = -(p[0] * out[j] + p[1] * out[4 + j] + p[2] * out[8 + j]);
  out[15] = 1.0f;
}

bool SyntheticPanEngaged() { return pan_records().engaged.load(std::memory_order_relaxed); }

void RunSyntheticPan(double now_s, const float (&view)[16], const float (&proj)[16],
                     const CameraPose* smoothed, FrameScene& scene) {
  int mode = std::clamp(int(QEL_FLAG(sorvane_native_render_scene_synthetic_pan)), 0, 3);
  if (mode == 3 && !QEL_FLAG(sorvane_native_render_scene_smooth_camera)) {
    if (!pan_records().warned_mode3) {
      pan_records().warned_mode3 = true;
      QEL_LOG_WARN(qel::log::core(),
                   "native-scene synthetic-pan: mode 3 needs smooth_camera ON; running mode 1 "
                   "instead");
    }
    mode = 1;
  }
  // A change from one running mode to another captures the camera afresh and restarts the
  // statistics and the union. That includes mode 3 falling back to 1 when smoothing is switched
  // off.
  if (mode != pan_records().pan.applied) {
    if (mode > 0) {
      {
        std::lock_guard lock(SyntheticPanMutex());
        SyntheticPanBasis& basis = GetSyntheticPanBasis();
        for (int k = 0; k < 3; ++k) {
          basis.right[k] = view[k];
          basis.up[k] = view[4 + k];
          basis.forward[k] = view[8 + k];
        }
        ViewMatrixPosition(view, basis.point);
        std::memcpy(basis.eye, basis.point, sizeof(basis.eye));
        std::memcpy(basis.proj, proj, sizeof(basis.proj));
        basis.start_time = now_s;
      }
      ViewMatrixPosition(view, pan_records().pan.eye);
      std::memcpy(pan_records().pan.proj, proj, sizeof(pan_records().pan.proj));
      pan_records().pan.start = now_s;
      pan_records().pan.previous_build = now_s;
      ZeroStatistics();
      pan_records().pan.union_items.clear();
      pan_records().pan.applied = mode;
      QEL_LOG_INFO(qel::log::core(),
                   "native-scene synthetic-pan: ENGAGED mode={} ({}) rate={:.1f} deg/s "
                   "amp=+-{:.1f} deg",
                   mode, kModeNames[mode], QEL_FLAG(sorvane_native_render_scene_synthetic_pan_rate),
                   QEL_FLAG(sorvane_native_render_scene_synthetic_pan_amp));
    } else {
      pan_records().pan.applied = 0;
      pan_records().pan.union_items.clear();
      QEL_LOG_INFO(qel::log::core(), "native-scene synthetic-pan: off (guest camera restored)");
    }
    // Comes after the basis is filled, so whoever learns of the pan finds the pose ready.
    pan_records().engaged.store(pan_records().pan.applied > 0, std::memory_order_relaxed);
    SetSamplerSyntheticPanMode(pan_records().pan.applied);
  }
  if (pan_records().pan.applied == 0) return;

  // A stall of 0.4 s counts as 0.05. A clock that went back gives a negative step, which the tests
  // for dt > 0 leave out.
  const double dt = std::min(now_s - pan_records().pan.previous_build, kMaxStep);
  pan_records().pan.previous_build = now_s;
  if (dt > 0.0) {
    pan_records().pan.dt_min = pan_records().pan.dt_count == 0 ? dt : std::min(pan_records().pan.dt_min, dt);
    pan_records().pan.dt_max = std::max(pan_records().pan.dt_max, dt);
    pan_records().pan.dt_sum += dt;
    pan_records().pan.dt_squares += dt * dt;
    ++pan_records().pan.dt_count;
  }
  const double rate = QEL_FLAG(sorvane_native_render_scene_synthetic_pan_rate);
  if (mode == 1) {
    ApplyYaw(TimeYaw(now_s), scene);
  } else if (mode == 2) {
    if (dt > 0.0) {
      // The first step seeds the average. After that, a 36 ms frame against 16 ms gives 0.995 * 16
      // + 0.005 * 36 = 16.1 ms, so a hitch hardly shows in the yaw.
      pan_records().pan.step_average = pan_records().pan.have_average ? 0.995 * pan_records().pan.step_average + 0.005 * dt : dt;
      pan_records().pan.have_average = true;
    }
    pan_records().pan.angle += rate * pan_records().pan.step_average;
    ApplyYaw(TriangleWave(pan_records().pan.angle, QEL_FLAG(sorvane_native_render_scene_synthetic_pan_amp)),
             scene);
  } else if (smoothed != nullptr) {
    float ideal[16];
    {
      std::lock_guard lock(SyntheticPanMutex());
      // The ideal yaw is taken at the pose's own time, not now_s, so the smoother's delay does not
      // count as error.
      SyntheticPanView(TimeYaw(smoothed->time), ideal);
    }
    float q[4];
    MatrixToQuaternion(ideal, q);
    const float* r = smoothed->rotation;
    // q and -q are the same rotation, hence the absolute value; the cap at 1 keeps acos from NaN
    // when rounding overshoots. A dot of 0.9999 makes an error of about 1.62 degrees.
    const double dot = std::fabs(double(q[0]) * r[0] + double(q[1]) * r[1] +
                                 double(q[2]) * r[2] + double(q[3]) * r[3]);
    const double error = 2.0 * std::acos(std::min(1.0, dot)) * 57.29577951308232;
    pan_records().pan.error_squares += error * error;
    pan_records().pan.error_max = std::max(pan_records().pan.error_max, error);
    ++pan_records().pan.error_count;
  }

  seen.clear();
  const std::size_t drawn = scene.items.size();
  for (std::size_t i = 0; i < drawn; ++i) {
    const DrawItem& item = scene.items[i];
    if (!IsStaticItem(item)) continue;
    const std::uint64_t hash = ItemIdentityHash(item);
    seen.insert(hash);
    auto it = pan_records().pan.union_items.find(hash);
    if (it == pan_records().pan.union_items.end()) {
      if (pan_records().pan.union_items.size() > kMaxUnion) continue;
      pan_records().pan.union_items.emplace(hash, item);
    } else if (std::memcmp(it->second.world, item.world, sizeof(item.world)) != 0) {
      it->second = item;
    }
  }
  // Entries have no age here and stay until the next mode change. With 500 gathered and 480 of
  // them met this frame, the other 20 are appended.
  for (const auto& [hash, item] : pan_records().pan.union_items) {
    if (seen.count(hash) == 0) scene.items.push_back(item);
  }
  if (++pan_records().pan.frames % kLogFrames == 0) LogStatistics(mode);
}

}  // namespace sorvane::native_scene
