#pragma once

// The native scene's diagnostics:
// - scene recordings: what the capture saw over a number of guest frames
//   (draw records, guest buffers, per recorded frame the camera and the
//   items), written as "<base>.draws.bin", "<base>.buffers.bin" and
//   "<base>.scene.jsonl" for offline tools;
// - capture triggers, once a guest frame at the end of the frame-end hook:
//   the automatic mesh-count trigger, the capture hotkeys and pad chords,
//   the A/B screenshot comparison, the post-effect sweep, the trigger file
//   and the photo compose trace; an armed collection gathers the frames'
//   capture events and ends in a snapshot (metadata, a dump of committed
//   readable guest memory and the recording of the same frames);
// - camera and bone signal recordings: short timed recordings of the
//   camera's yaw and of item poses, written by detached writer threads;
// - helpers that the frame assembly and the camera sampler share: the
//   synthetic pan (a test camera that sweeps its yaw back and forth about a
//   fixed basis), the yaw of a view matrix, and the identity hash of a
//   captured item.
//
// Relative folders (the snapshot folder, "logs") resolve against the
// process's working folder. Text files end their lines with LF.
//
// Threads: the recording is guarded by its mutex (recording_state.h); the
// feeding functions and the triggers run on the guest render thread, under
// the capture's frame event mutex at the frame end (lock order: that mutex,
// then the recording's). The camera signal has its own lock; the bone
// signal's buffer belongs to the interpolation thread, its request is an
// atomic. SyntheticPanView reads the process-wide SyntheticPanBasis, which
// the synthetic-pan lock (SyntheticPanMutex) guards: the frame assembly and
// the camera sampler hold it around every read or write of the basis and
// around their calls of SyntheticPanView. Nothing else is locked while it is
// held.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "capture/draw_item.h"
#include "capture/native_render.h"

namespace sorvane::native_scene {

// The camera the synthetic pan turns: right, up and forward rows, the eye,
// the projection, the point P whose translation row the pan view carries,
// and when the pan started (host seconds).
struct SyntheticPanBasis {
  float right[3] = {};
  float up[3] = {};
  float forward[3] = {};
  float eye[3] = {};
  float proj[16] = {};
  float point[3] = {};
  double start_time = 0.0;
};

// The synthetic-pan lock and the basis it guards.
std::mutex& SyntheticPanMutex();
SyntheticPanBasis& GetSyntheticPanBasis();  // guarded by SyntheticPanMutex()

// A triangle wave of amplitude `amplitude` and period 4 x amplitude: 0 at
// x = 0, amplitude at x = amplitude, -amplitude at 3 x amplitude, 0 again at
// 4 x amplitude. An amplitude of 0 or less returns x unchanged.
double TriangleWave(double x, double amplitude);

// The view matrix of the basis turned by `yaw_deg` degrees about its up
// row: row 0 = R cos - F sin, row 1 = U, row 2 = R sin + F cos (fourth
// column 0), row 3 = -(Px row0 + Py row1 + Pz row2) per column and 1. The
// caller holds SyntheticPanMutex().
void SyntheticPanView(double yaw_deg, float (&out)[16]);

// The yaw of a row-major view matrix in degrees: atan2(m[2], m[10]).
float ViewYawDegrees(const float (&view)[16]);

// A 64-bit FNV-1a-style hash of the item's mesh, vertex and index buffer
// objects and the bit patterns of its world translation (x, y, z): the key
// of the frame assembly's per-item map.
std::uint64_t ItemIdentityHash(const DrawItem& item);

// --- Scene recordings.

// Drops whatever was collected and starts a collection that records every
// `stride`-th frame (below 1 counts as 1), with its counters at 0.
void BeginRecording(std::int32_t stride);

// Stops collecting and writes "<dir>/<base>.draws.bin", ".buffers.bin" and
// ".scene.jsonl" (replacing existing files), then empties the collections;
// the counters and the stride stay. A file that cannot be written is
// logged as an error naming it; the summary line names the files written.
void WriteRecording(const std::filesystem::path& dir, const std::string& base);

// One item as a JSON object without spaces: keys in a fixed order, hex
// values as lower-case strings, floats as printf's %g.
void WriteDrawJson(std::ostream& out, const DrawItem& item);

// The frame assembly's two call points while a collection runs. At the
// start of the frame: copies the 2D draws' queued vertex ranges (each wholly
// committed and readable, within the byte limit) into buffers and points
// their draw records at them, then empties the queue. At the end of the
// frame: advances the frame counter and, on every stride-th frame, appends
// a recorded frame.
void CopyRecordingPendingRanges(const std::uint8_t* base);
void AdvanceRecordingFrame(std::uint64_t generation, const float (&view_proj)[16],
                           const float (&cam)[3], const std::vector<DrawItem>& dynitems,
                           const std::vector<DrawItem>& items);

// --- Capture triggers and the guest memory snapshot.

// Once per guest frame after the frame scene build, with the guest memory
// base, the frame-end hook's frame number (1 for the first frame) and the
// frame's capture events; a collected frame's events are moved out.
void OnCaptureFrameEnd(std::uint8_t* membase, std::uint64_t frame,
                       std::vector<native_render::FrameEvent>& events);

// Whether a snapshot has been written since the program started.
bool IsGuestSnapshotWritten();

// The snapshot folder setting ("native_render_snapshots" when empty); a
// relative folder lies under the working folder.
std::filesystem::path GetSnapshotDir();

// Ends a post-effect sweep: the four settings it changed get their saved
// values back and the sweep setting goes off.
void RestorePostSweep();

// Takes a screenshot of the program's window with `tag` ending its name.
// Set by the application at install (null: no screenshots).
using ScreenshotTaker = void (*)(const char* tag);
void SetScreenshotTaker(ScreenshotTaker taker);

// --- Camera and bone signal recordings.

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

// `path` resolved against the folder relative folders resolve against (the
// working folder, or the tests' root).
std::filesystem::path DiagnosticsPath(const std::filesystem::path& path);

// --- Tests.

// The host key test (default qel::ui::IsHostKeyDown).
void SetHostKeyReaderForTesting(bool (*is_down)(std::uint32_t virtual_key));
// Seconds since 1970 for file names (null: the system clock).
void SetWallClockForTesting(long long (*seconds)());
// The folder that relative folders resolve against (empty: the working
// folder).
void SetDiagnosticsRootForTesting(const std::filesystem::path& root);
// The post sweep's test that the world scene's post-effect constants were
// captured (null: the capture's records).
void SetWorldSceneCapturedForTesting(bool (*captured)());
// Detached signal writers still running.
int SignalWritersRunningForTesting();

}  // namespace sorvane::native_scene
