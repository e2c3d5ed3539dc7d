/*
 * Polls the tracked guest camera from a thread of its own and plays its motion back smoothed,
 * slightly behind the newest pose. Each pass stamps a new view with the host time and puts it in a
 * mutex-guarded queue; SmoothCamera swaps that queue out, feeds a ring of poses, and evaluates the
 * ring at a play clock that trails it. When the ring is too short, too old or switched off by the
 * self-check, the caller keeps the guest camera. State lives in SceneState records, so the thread
 * has to be stopped before those are reset.
 */
#include "scene/frame/camera_sampler.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "capture/guest/guarded_guest_read.h"
#include "capture/stores/native_scene_settings.h"
#include "qel/core/byte_order.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/core/thread.h"
#include "scene/diagnostics/signal_recordings.h"
#include "scene/frame/synthetic_pan.h"
#include "scene/scene_clock.h"
#include "scene/scene_state_owner.h"
#include "scene/vr_camera_link.h"

namespace sorvane::native_scene {

namespace {

// One read covers both matrices so that they come from the same copy. LoadFloats takes 64 bytes at
// the projection's offset from the view, so that offset may be 64 at most.
constexpr std::size_t kCameraBlockBytes = 128;  // view and projection
constexpr std::int64_t kSamplePeriodNs = 1'000'000;
constexpr int kSyntheticPanMode = 3;
// One cycle of six adds up to 30 ms, a mean of 5 ms per sample.
constexpr std::int64_t kSyntheticIntervalsNs[6] = {4'000'000, 5'000'000, 6'000'000,
                                                   4'000'000, 6'000'000, 5'000'000};

// Smoothing constants (seconds unless named otherwise).
constexpr double kStaleNewest = 0.1;
constexpr double kFramePoseSilence = 0.05;
constexpr double kCutGap = 0.1;
constexpr float kCutDot = 0.9f;               // |dot| below: a turn of more than about 52 degrees
constexpr float kCutDistanceSquared = 25.0f;  // 5 units
// Only gaps strictly between these two bounds feed the running mean of the sample interval, so a
// near-duplicate or a stall doesn't distort the play delay.
constexpr double kIntervalMinGap = 0.0005;
constexpr double kIntervalMaxGap = 0.05;
constexpr double kMaxFrameStep = 0.05;
constexpr double kMaxWindow = 0.2;
constexpr double kSnapError = 0.1;
constexpr double kClockCorrection = 0.06;
// Floor for a segment's length, so that PoseAt never divides by zero.
constexpr double kMinSegment = 0.0005;
constexpr double kMinWindow = 0.0005;
constexpr int kBoxcarTaps = 16;
constexpr double kSelfCheckTolerance = 0.01;

// Atomics, because the setters may run on another thread than the sampler that reads them. A zero
// camera or a null base means there is nothing to sample.
struct TrackingRecords {
  std::atomic<std::uint32_t> tracked_camera{0};
  std::atomic<std::uint8_t*> tracked_base{nullptr};
  std::atomic<int> synthetic_pan_mode{0};
  std::atomic<bool> sampler_started{false};
};
TrackingRecords& tracking() { return SceneState::Record<TrackingRecords>(); }
std::atomic<void (*)()> sampler_launcher{nullptr};
using GuestReader = bool (*)(const std::uint8_t*, std::uint32_t, void*, std::size_t);
std::atomic<GuestReader> sampler_reader{&ReadGuestBytes};

// The queue crosses threads under its own mutex. The smoothing state has no lock, so calls of
// SmoothCamera must not overlap each other or other users of that state.
struct SampleRecords {
  CameraSampleQueue sample_queue;
  SmoothCameraState smooth_state;
};
SampleRecords& samples() { return SceneState::Record<SampleRecords>(); }

// The sampler thread's own state (or the test thread's, which runs passes in
// its place).
struct SamplerState {
  bool have_accepted_view = false;
  float accepted_view[16] = {};
  bool synthetic_due_set = false;
  std::int64_t synthetic_due_ns = 0;
  std::uint32_t synthetic_counter = 0;
};
struct SamplerRecord {
  SamplerState sampler;
};
SamplerRecord& sampler_record() { return SceneState::Record<SamplerRecord>(); }

// Reads 64 bytes. The swap is done on the integer and the result reinterpreted, so a float with
// swapped bytes never exists as a float.
void LoadFloats(const std::uint8_t* be, float* out) {
  for (int i = 0; i < 16; ++i) {
    out[i] = std::bit_cast<float>(qel::LoadBigEndian<std::uint32_t>(be + 4 * i));
  }
}

// Appends under the queue's mutex unless 256 are pending.
void Enqueue(const CameraSample& sample) {
  // A full queue drops the new sample and keeps the old ones. With a new view every millisecond
  // and nobody draining, it fills in about a quarter of a second and then stops growing.
  std::lock_guard lock(samples().sample_queue.mutex);
  if (samples().sample_queue.samples.size() < kMaxQueuedCameraSamples) {
    samples().sample_queue.samples.push_back(sample);
  }
}

// While a camera-signal recording runs (its end time after `time`), each
// accepted sample joins it as kind 0 with play time 0 and the yaw of its
// view.
void OfferCameraSignalSample(double time, const float (&view)[16]) {
  if (CamSignalRunningAt(time)) AddCamSignalSample(time, 0.0, ViewYawDegrees(view), 0);
}

// An even pan fed at uneven times (4, 5, 6, 4, 6, 5 ms), to tell the
// smoother's judder from the game's.
void SyntheticPass() {
  const std::int64_t now_ns = SceneClockNs();
  if (!sampler_record().sampler.synthetic_due_set) {
    sampler_record().sampler.synthetic_due_ns = now_ns;
    sampler_record().sampler.synthetic_due_set = true;
  }
  if (now_ns < sampler_record().sampler.synthetic_due_ns) return;
  const std::int64_t interval = kSyntheticIntervalsNs[sampler_record().sampler.synthetic_counter % 6];
  CameraSample sample;
  // The yaw is computed from the same instant that stamps the sample, so however uneven the
  // spacing, the samples lie on one even motion.
  sample.time = double(now_ns) / 1e9;
  {
    std::lock_guard lock(SyntheticPanMutex());
    const SyntheticPanBasis& basis = GetSyntheticPanBasis();
    const double yaw = TriangleWave(
        (sample.time - basis.start_time) * QEL_FLAG(sorvane_native_render_scene_synthetic_pan_rate),
        QEL_FLAG(sorvane_native_render_scene_synthetic_pan_amp));
    SyntheticPanView(yaw, sample.view);
    std::memcpy(sample.projection, basis.proj, sizeof(sample.projection));
  }
  Enqueue(sample);
  ++sampler_record().sampler.synthetic_counter;
  // A late pass drops the missed time and does not catch up in a burst. With a due time of 100 ms,
  // an interval of 4 and a pass at 120, the next due time is 120, not 104.
  sampler_record().sampler.synthetic_due_ns = std::max(now_ns, sampler_record().sampler.synthetic_due_ns + interval);
}

bool PlausibleSample(const CameraSample& sample) {
  if (sample.projection[11] != 1.0f) return false;  // not the game's perspective projection
  const float* row = sample.view;
  // The view's first row must be close to unit length: (0.6, 0, 0.8) gives 1.0 and passes, zeroed
  // memory gives 0 and fails. A NaN fails both comparisons and is refused too.
  const float length2 = row[0] * row[0] + row[1] * row[1] + row[2] * row[2];
  return length2 >= 0.9f && length2 <= 1.1f;
}

void SampleTrackedCamera() {
  const std::uint32_t camera = tracking().tracked_camera.load(std::memory_order_relaxed);
  const std::uint8_t* base = tracking().tracked_base.load(std::memory_order_relaxed);
  if (camera == 0 || base == nullptr) return;
  // Twice: copies that differ caught the game writing the camera.
  const GuestReader read = sampler_reader.load(std::memory_order_relaxed);
  std::uint8_t first[kCameraBlockBytes], second[kCameraBlockBytes];
  if (!read(base, camera + kCameraObjectView, first, sizeof(first)) ||
      !read(base, camera + kCameraObjectView, second, sizeof(second)) ||
      std::memcmp(first, second, sizeof(first)) != 0) {
    return;
  }
  CameraSample sample;
  sample.time = HostSeconds();
  LoadFloats(first, sample.view);
  LoadFloats(first + (kCameraObjectProjection - kCameraObjectView), sample.projection);
  // The override goes in before the plausibility and repeat tests, so both judge the view that
  // will be queued. The projection stays the one read from the guest.
  if (float overridden[16]; CurrentVrCameraLink().get_overridden_view_matrix(camera, overridden)) {
    std::memcpy(sample.view, overridden, sizeof(sample.view));
  }
  if (!PlausibleSample(sample)) return;
  // Each distinct pose is stamped once, at the first pass that sees it.
  if (sampler_record().sampler.have_accepted_view &&
      std::memcmp(sampler_record().sampler.accepted_view, sample.view, sizeof(sample.view)) == 0) {
    return;
  }
  // Remembered before queueing, so a view that a full queue drops is not offered again while the
  // camera stands still. A change of projection alone makes no new sample.
  std::memcpy(sampler_record().sampler.accepted_view, sample.view, sizeof(sample.view));
  sampler_record().sampler.have_accepted_view = true;
  OfferCameraSignalSample(sample.time, sample.view);
  Enqueue(sample);
}

// Until the counter passes now + 1 ms, in whole-millisecond sleeps.
// The detached sampler thread's stop request and its answer: it reads the
// scene's records, so a reset of them first stops it.
std::atomic<bool> sampler_stop{false};
std::atomic<bool> sampler_running{false};

// Sleeps again until the scene clock itself has advanced by the period, since one sleep may not
// match that clock. A stop request ends the wait early.
void SleepOneMillisecond() {
  const std::int64_t until = SceneClockNs() + kSamplePeriodNs;
  while (SceneClockNs() < until && !sampler_stop.load()) {
    qel::thread::Sleep(std::chrono::milliseconds(1));
  }
}

void LaunchSamplerThread() {
  sampler_stop.store(false);
  // Set before the thread exists, so a StopCamSampler that follows at once still waits for it.
  sampler_running.store(true);
  std::thread(&CamSamplerThread).detach();
}

// --- The pose ring.

float Dot(const float (&a)[4], const float (&b)[4]) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
}

// Restarts the ring with a single pose and stops the play clock. SmoothCamera then declines until
// three poses have gathered, so a cut shows the guest camera and is never blended across.
void ResetRing(SmoothCameraState& s, const CameraPose& pose) {
  s.ring[0] = pose;
  s.head = 0;
  s.count = 1;
  s.playing = false;
  s.last_ingested_time = pose.time;
}

enum class PoseSource { kSampler, kFrame };

// Keeps the times in the ring strictly increasing, which PoseAt relies on. A negative count means
// smoothing is off, and the pose is ignored.
void Ingest(SmoothCameraState& s, const CameraPose& pose, PoseSource source) {
  if (s.count < 0) return;
  if (s.count == 0) {
    ResetRing(s, pose);
    return;
  }
  const CameraPose& newest = s.ring[s.head];
  const double dt = pose.time - newest.time;
  // The sampler normally supplies the poses; the frame's fills in only when
  // it has been silent.
  if (source == PoseSource::kFrame && !(dt > kFramePoseSilence)) return;
  float distance2 = 0.0f;
  for (int i = 0; i < 3; ++i) {
    const float d = pose.position[i] - newest.position[i];
    distance2 += d * d;
  }
  // Cuts and teleports snap.
  if (std::fabs(Dot(pose.rotation, newest.rotation)) < kCutDot || dt > kCutGap ||
      distance2 > kCutDistanceSquared) {
    ResetRing(s, pose);
    return;
  }
  // Comes after the cut test, so a repeated or older pose is dropped unless it is itself a cut,
  // which restarts the ring.
  if (!(dt > 0.0)) return;
  if (dt > kIntervalMinGap && dt < kIntervalMaxGap) {
    // Running mean with a tenth of weight for the new gap: 4 ms followed by a 6 ms gap gives 4.2
    // ms.
    s.sample_interval = 0.9 * s.sample_interval + 0.1 * dt;
  }
  s.head = (s.head + 1) % kSmoothPoseRing;
  s.ring[s.head] = pose;
  s.count = std::min(s.count + 1, kSmoothPoseRing);
  s.last_ingested_time = pose.time;
}

CameraPose PoseOfView(double time, const float (&view)[16]) {
  CameraPose pose;
  pose.time = time;
  MatrixToQuaternion(view, pose.rotation);
  ViewMatrixPosition(view, pose.position);
  return pose;
}

int Older(int index) { return (index + kSmoothPoseRing - 1) % kSmoothPoseRing; }

// The pose at `tau` (at most the newest time) on the ring's segments.
CameraPose PoseAt(const SmoothCameraState& s, double tau) {
  int k = s.head;
  int n = Older(k);
  // Walks back from the newest segment until one starts at or before `tau`. N poses have N - 1
  // segments, so with three poses it steps back once at most and never reaches unused slots.
  for (int segment = 1; tau < s.ring[n].time && segment < s.count - 1; ++segment) {
    k = n;
    n = Older(n);
  }
  const CameraPose& a = s.ring[n];
  const CameraPose& b = s.ring[k];
  const double span = std::max(b.time - a.time, kMinSegment);
  // The clamp holds the oldest reachable pose when `tau` lies before it, so nothing is
  // extrapolated.
  const float u = float(std::clamp((tau - a.time) / span, 0.0, 1.0));
  CameraPose pose;
  pose.time = tau;
  QuaternionSlerp(a.rotation, b.rotation, u, pose.rotation);
  for (int i = 0; i < 3; ++i) {
    pose.position[i] = a.position[i] + (b.position[i] - a.position[i]) * u;
  }
  return pose;
}

// The mean of 16 taps over the window centred on `play`.
CameraPose BoxcarPose(const SmoothCameraState& s, double play, double window) {
  const double newest = s.ring[s.head].time;
  double rotation[4] = {}, position[3] = {};
  float first[4] = {};
  for (int i = 0; i < kBoxcarTaps; ++i) {
    // Taps sit at the middle of 16 equal slices: a 16 ms window puts them from 7.5 ms before
    // `play` to 7.5 ms after, 1 ms apart. Those past the newest pose repeat it.
    const double tau = std::min(play - 0.5 * window + (i + 0.5) * window / kBoxcarTaps, newest);
    CameraPose tap = PoseAt(s, tau);
    if (i == 0) {
      std::memcpy(first, tap.rotation, sizeof(first));
    } else if (Dot(tap.rotation, first) < 0.0f) {
      // A quaternion and its negative are the same rotation. Without a common sign the taps would
      // cancel in the sum.
      for (float& c : tap.rotation) c = -c;
    }
    for (int c = 0; c < 4; ++c) rotation[c] += tap.rotation[c];
    for (int c = 0; c < 3; ++c) position[c] += tap.position[c];
  }
  const double length = std::max(std::sqrt(rotation[0] * rotation[0] + rotation[1] * rotation[1] +
                                           rotation[2] * rotation[2] + rotation[3] * rotation[3]),
                                 1e-12);
  CameraPose pose;
  pose.time = play;
  for (int c = 0; c < 4; ++c) pose.rotation[c] = float(rotation[c] / length);
  for (int c = 0; c < 3; ++c) pose.position[c] = float(position[c] / kBoxcarTaps);
  return pose;
}

// The one-time comparison of this frame's reconstructed view-projection with
// the guest's own; a disagreement disables smoothing for the run.
void SelfCheck(SmoothCameraState& s, const CameraPose& frame, const float (&projection)[16],
               const float (&frame_view_proj)[16]) {
  s.self_check_done = true;
  float mine[16], position[3];
  PoseToViewProjection(frame, projection, mine, position);
  double max_rel = 0.0;
  for (int i = 0; i < 16; ++i) {
    const double guest = frame_view_proj[i];
    // Relative for large elements, absolute below 1: 201 against 200 and 0.505 against 0.5 both
    // give 0.005, and near-zero elements don't blow up.
    const double rel = std::fabs(double(mine[i]) - guest) / std::max(std::fabs(guest), 1.0);
    // A NaN on either side counts as a disagreement.
    if (!(rel <= max_rel)) max_rel = rel;
  }
  const bool bad = !(max_rel <= kSelfCheckTolerance);
  QEL_LOG_INFO(qel::log::core(),
               "native-scene: smooth-camera reconstruction check max_rel={:.6f}{}", max_rel,
               bad ? " (BAD - smoothing disabled this run)" : "");
  // A count of -1 makes Ingest ignore every later pose and keeps SmoothCamera below its minimum of
  // three, so it returns false from here on.
  if (bad) s.count = -1;
}

}  // namespace

void SetTrackedCamera(std::uint8_t* base, std::uint32_t camera) {
  tracking().tracked_base.store(base, std::memory_order_relaxed);
  tracking().tracked_camera.store(camera, std::memory_order_relaxed);
}

std::uint32_t TrackedCamera() { return tracking().tracked_camera.load(std::memory_order_relaxed); }

CameraSampleQueue& GetCameraSampleQueue() { return samples().sample_queue; }

double HostSeconds() { return double(SceneClockNs()) / 1e9; }

void SetSamplerSyntheticPanMode(int mode) {
  tracking().synthetic_pan_mode.store(mode, std::memory_order_relaxed);
}

void EnsureCamSampler() {
  // The exchange lets one caller through, however many arrive together; the later ones return at
  // once.
  if (tracking().sampler_started.exchange(true)) return;
  void (*launch)() = sampler_launcher.load();
  (launch ? launch : &LaunchSamplerThread)();
  QEL_LOG_INFO(qel::log::core(), "native-scene: camera sampler thread started (~1 kHz)");
}

void CamSamplerThread() {
  qel::thread::set_current_thread_name("Camera Sampler");
  while (!sampler_stop.load()) {
    SleepOneMillisecond();
    // While the renderer is off the thread only looks at the setting about four times a second, so
    // a stop may have to wait out one 250 ms sleep.
    while (!QEL_FLAG(sorvane_native_render_scene) && !sampler_stop.load()) {
      qel::thread::Sleep(std::chrono::milliseconds(250));
      SleepOneMillisecond();
    }
    if (sampler_stop.load()) break;
    RunCamSamplerPass();
  }
  // Must stay the last step: once it is seen, StopCamSampler returns and the records may be reset.
  sampler_running.store(false);
}

// Blocks until the thread has left its loop, or returns at once if none runs. Calling it from the
// sampler thread would wait forever.
void StopCamSampler() {
  sampler_stop.store(true);
  while (sampler_running.load()) qel::thread::Sleep(std::chrono::milliseconds(1));
  sampler_stop.store(false);
}

void RunCamSamplerPass() {
  if (!QEL_FLAG(sorvane_native_render_scene)) return;
  if (tracking().synthetic_pan_mode.load(std::memory_order_relaxed) == kSyntheticPanMode) {
    SyntheticPass();
    return;
  }
  // Forgets the schedule, so switching to the synthetic pan again emits a sample on its first
  // pass.
  sampler_record().sampler.synthetic_due_set = false;
  SampleTrackedCamera();
}

SmoothCameraState& GetSmoothCameraState() { return samples().smooth_state; }

// Returns false with both outputs untouched when it can't smooth; otherwise writes the smoothed
// view-projection and position. `now` must be on the HostSeconds clock, as it is compared with the
// sample times.
bool SmoothCamera(const float (&guest_view)[16], const float (&projection)[16],
                  const float (&frame_view_proj)[16], const float (&frame_position)[3], double now,
                  float (&out_view_proj)[16], float (&out_position)[3]) {
  SmoothCameraState& s = samples().smooth_state;
  // Drain, holding the mutex only for the swap.
  {
    std::lock_guard lock(samples().sample_queue.mutex);
    s.drained.swap(samples().sample_queue.samples);
  }
  for (const CameraSample& sample : s.drained) {
    Ingest(s, PoseOfView(sample.time, sample.view), PoseSource::kSampler);
  }
  // This buffer becomes the live queue at the next swap, so anything left in it would be ingested
  // a second time.
  s.drained.clear();

  // This frame's pose, when the guest view changed: checked once against
  // the guest's view-projection, then a stand-in for a silent sampler.
  if (std::memcmp(guest_view, s.last_guest_view, sizeof(s.last_guest_view)) != 0) {
    std::memcpy(s.last_guest_view, guest_view, sizeof(s.last_guest_view));
    CameraPose frame;
    frame.time = now;
    MatrixToQuaternion(guest_view, frame.rotation);
    std::memcpy(frame.position, frame_position, sizeof(frame.position));
    if (!s.self_check_done) SelfCheck(s, frame, projection, frame_view_proj);
    Ingest(s, frame, PoseSource::kFrame);
  }

  // Too few poses, or the newest too old: the guest camera this frame.
  if (s.count < 3 || now - s.ring[s.head].time > kStaleNewest) {
    // Makes the next usable frame start its clock at the target, not go on from an outdated play
    // time.
    s.playing = false;
    s.smoothed_valid = false;
    return false;
  }
  // The play clock runs a delay behind the newest pose, following it
  // smoothly and snapping only on large errors.
  const double step = s.playing ? std::clamp(now - s.last_call_time, 0.0, kMaxFrameStep) : 0.0;
  s.last_call_time = now;
  const double filter_ms = QEL_FLAG(sorvane_native_render_scene_smooth_camera_filter_ms);
  const double window = std::min(std::max(filter_ms, 0.0) * 0.001, kMaxWindow);
  const double interval = s.sample_interval;
  const double newest = s.ring[s.head].time;
  // Half a window plus one interval keeps the averaging window behind the newest pose. A 40 ms
  // window at 4 ms intervals trails by 24 ms; with no window it is two intervals, 8 ms.
  const double target = newest - std::max(0.5 * window + interval, 2.0 * interval);
  double play;
  if (s.playing) {
    const double predicted = s.play_time + step;
    const double error = target - predicted;
    // An error of 10 ms is corrected by 0.6 ms per call, too little to show as a jump; one of 150
    // ms goes straight to the target.
    play = std::fabs(error) > kSnapError ? target : predicted + kClockCorrection * error;
  } else {
    play = target;
    s.playing = true;
  }
  play = std::min(play, newest);

  // Exactly three poses are too few to average over.
  CameraPose pose =
      s.count != 3 && window > kMinWindow ? BoxcarPose(s, play, window) : PoseAt(s, play);
  pose.time = play;
  PoseToViewProjection(pose, projection, out_view_proj, out_position);
  s.play_time = play;
  s.last_smoothed_pose = pose;
  s.smoothed_valid = true;
  return true;
}

bool SmoothSceneCamera(const float (&view)[16], const float (&proj)[16], float (&view_proj)[16],
                       float (&cam)[3], double now_s, CameraPose& pose) {
  EnsureCamSampler();
  float frame_view_proj[16], frame_position[3];
  // SmoothCamera gets `view_proj` and `cam` as outputs, so the guest's values are passed in as
  // copies. On false the caller's arrays still hold the guest camera and `pose` is unchanged.
  std::memcpy(frame_view_proj, view_proj, sizeof(frame_view_proj));
  std::memcpy(frame_position, cam, sizeof(frame_position));
  if (!SmoothCamera(view, proj, frame_view_proj, frame_position, now_s, view_proj, cam)) {
    return false;
  }
  pose = samples().smooth_state.last_smoothed_pose;
  return true;
}

void SetCamSamplerLauncherForTesting(void (*launch)()) { sampler_launcher.store(launch); }

void SetCamSamplerReaderForTesting(GuestReader read) {
  // Null restores the real guest read, so the pointer that the sampler loads is always callable.
  sampler_reader.store(read ? read : &ReadGuestBytes);
}

}  // namespace sorvane::native_scene
