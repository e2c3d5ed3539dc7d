#pragma once

// Camera and bone signal recordings: short timed recordings of the camera's
// yaw and of item poses, written under "logs" by detached writer threads.
//
// Threads: the camera signal has its own lock; the bone signal's buffer
// belongs to the interpolation thread, its request is an atomic.

#include <cstdint>

namespace sorvane::native_scene {

// The yaw of a row-major view matrix in degrees: atan2(m[2], m[10]).
float ViewYawDegrees(const float (&view)[16]);

// Starts (or restarts) a camera-signal recording of `seconds`.
void RecordCameraSignal(double seconds);
// Whether a camera-signal recording runs with its end after `t` (host
// seconds); a stale answer near the end adds or skips one sample.
bool CamSignalRunningAt(double t);
// One camera-signal sample (the camera sampler: kind 0, play time 0).
// Beyond 200,000 samples they are dropped.
void AddCamSignalSample(double t, double play_t, float yaw_deg, std::uint8_t kind);
// Once per frame assembly: the guest view (kind 2) and, when the smoother
// presented one, the presented view with its play time (kind 1). At or
// after the end time the samples go to a writer thread
// ("logs/cam_signal_<seconds>.csv").
void CamSigFrameTick(double t, const float (&guest_view)[16], const float* presented_view,
                     double play_t);

// Requests a bone-signal recording of `seconds`; the next interpolation
// pass starts it (restarting one that runs).
void RecordBoneSignal(double seconds);
// Once per interpolation pass before any item: whether records are
// collected during this pass. At or after the end time the buffer goes to
// a writer thread ("logs/bone_signal_<seconds>.bin").
bool BoneSigTick(double now);
// One packed record (29 + 4 x count bytes); beyond 200 MiB records are
// dropped. Interpolation thread, while BoneSigTick returned true.
void AppendBoneSignalRecord(std::uint8_t kind, std::uint64_t key, double t, double t2,
                            const float* values, std::uint32_t count);
// The frame assembly's automatic arming (setting
// sorvane_native_render_scene_bonesig_auto): a first window 30 s after the
// first call, then every 90 s, three at most, each min(30, setting) s.
void MaybeAutoArmBoneSignal(double now_s);

// --- Tests.

// Detached signal writers still running.
int SignalWritersRunningForTesting();

}  // namespace sorvane::native_scene
