#pragma once

// The camera on the host clock. The game publishes a new camera pose on its
// own simulation tick, irregularly and more slowly than the host renders, so
// a scene drawn with the last guest frame's pose judders while the camera
// pans. A detached sampler thread copies the game's active view camera out
// of guest memory about a thousand times a second and stamps each new pose
// with host time; once per scene build SmoothCamera turns the stamped poses
// into a ring and reconstructs the pose a little in the past on a smoothly
// advancing play clock, optionally averaged over a boxcar window. A one-time
// self-check against the guest's own view-projection turns smoothing off for
// the rest of the run when the reconstruction disagrees.
//
// Threads: the sampler thread and the guest render thread share only the
// sample queue (its own mutex, held by the drain only for a swap) and the
// tracked camera with the guest memory base (relaxed atomics: a stale value
// costs a skipped or wasted sample). SmoothCameraState is confined to the
// guest render thread. EnsureCamSampler may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "scene/scene_math.h"

namespace sorvane::native_scene {

// --- The game's camera object (big-endian, fixed by the game).

inline constexpr std::uint32_t kCameraObjectView = 32;        // 16 floats, row-major
inline constexpr std::uint32_t kCameraObjectProjection = 96;  // 16 floats, row-major

// --- The tracked camera.

// The guest address of the game's active view camera (0: none) and the guest
// memory base it lives in; set by the scene assembly every guest frame while
// smoothing is on, read by the sampler and the SetViewMatrix override.
void SetTrackedCamera(std::uint8_t* base, std::uint32_t camera);
std::uint32_t TrackedCamera();

// --- Samples.

// One sampled pose, host byte order.
struct CameraSample {
  double time = 0.0;  // host seconds
  float view[16] = {};
  float projection[16] = {};
};

inline constexpr std::size_t kMaxQueuedCameraSamples = 256;

// The sampler's output: at most 256 pending samples; one that would be the
// 257th is dropped until the next drain.
struct CameraSampleQueue {
  std::mutex mutex;
  std::vector<CameraSample> samples;  // guarded by mutex
};
CameraSampleQueue& GetCameraSampleQueue();

// Host time in seconds: the performance counter converted to nanoseconds
// exactly (the scene clock), over 1e9.
double HostSeconds();

// The synthetic pan mode the scene assembly last applied; mode 3 makes the
// sampler feed the smoother an even pan at uneven times.
void SetSamplerSyntheticPanMode(int mode);

// Starts the sampler thread on the first call in the process; later calls
// (from any thread) return at once. The thread is detached and runs until
// the process ends or StopCamSampler.
void EnsureCamSampler();
// The sampler thread's body: sleep about 1 ms (idling while the native scene
// is off), one pass, until stopped.
void CamSamplerThread();
// Stops the sampler thread, if one runs, and waits until it has ended; the
// scene's test reset calls it before it makes the records the thread reads
// again. The next EnsureCamSampler after that reset starts a new thread.
void StopCamSampler();
// One sampler pass after its sleep: the synthetic pass in pan mode 3, else
// one sample of the tracked camera.
void RunCamSamplerPass();

// --- Smoothing.

inline constexpr int kSmoothPoseRing = 64;

// The smoother's state, one for the process, on the guest render thread.
struct SmoothCameraState {
  CameraPose ring[kSmoothPoseRing];
  std::int32_t head = 0;   // newest entry
  std::int32_t count = 0;  // valid entries; -1: smoothing disabled for the run
  double last_ingested_time = 0.0;
  double sample_interval = 0.005;  // estimate, seconds
  bool playing = false;
  double play_time = 0.0;       // the host time whose pose is rendered
  double last_call_time = 0.0;  // `now` of the previous call that reached playback
  float last_guest_view[16] = {};
  bool self_check_done = false;
  CameraPose last_smoothed_pose;
  bool smoothed_valid = false;
  std::vector<CameraSample> drained;  // the queue's swapped-out samples, storage kept
};
SmoothCameraState& GetSmoothCameraState();

// Drains the sampler's queue into the pose ring, ingests this frame's pose
// when the guest view changed, and reconstructs the pose at the play clock.
// True with the smoothed view x `projection` and camera position written to
// the outputs; false, outputs untouched, when fewer than three poses exist,
// the newest is over 0.1 s old, or smoothing was disabled by the self-check.
// `frame_view_proj` (the guest's own view-projection) serves only the
// self-check.
bool SmoothCamera(const float (&guest_view)[16], const float (&projection)[16],
                  const float (&frame_view_proj)[16], const float (&frame_position)[3], double now,
                  float (&out_view_proj)[16], float (&out_position)[3]);

// The scene assembly's smoothing step: makes sure the sampler runs, then
// SmoothCamera with `view_proj` and `cam` as the frame's own camera. True:
// `view_proj` and `cam` hold the smoothed camera and `pose` the pose
// rendered, whose time is the play time; false: all three untouched.
bool SmoothSceneCamera(const float (&view)[16], const float (&proj)[16], float (&view_proj)[16],
                       float (&cam)[3], double now_s, CameraPose& pose);

// --- Tests.

// Replaces the start of the sampler thread (null: a real detached thread).
void SetCamSamplerLauncherForTesting(void (*launch)());
// Replaces the sampler's guarded guest read (null: ReadGuestBytes).
void SetCamSamplerReaderForTesting(bool (*read)(const std::uint8_t* base, std::uint32_t address,
                                                void* destination, std::size_t size));

}  // namespace sorvane::native_scene
