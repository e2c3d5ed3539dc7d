/*
 * Runs two timed recordings that end as files under "logs": camera yaw samples as CSV and packed
 * bone records as binary. A request sets a length, samples pile up in memory, and the first tick
 * at or after the end swaps the buffer into a heap object and passes it to a detached writer
 * thread, which owns it from then on. Camera samples and their reset are guarded by cam_mutex,
 * while the bone side takes its request through an atomic and keeps its buffer to the ticking
 * thread. If CamSigFrameTick or BoneSigTick is not called again after the end, that recording is
 * not written.
 */
#include "scene/diagnostics/signal_recordings.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "scene/diagnostics/native_diagnostics.h"
#include "scene/scene_clock.h"
#include "scene/scene_state_owner.h"

namespace sorvane::native_scene {

namespace {

namespace fs = std::filesystem;

constexpr float kDegreesPerRadian = 57.29578f;

constexpr std::size_t kMaxCamSamples = 200000;
// Used only to size the reservation: 10 s asks for 14,000 samples, and from about 143 s on the cap
// above decides.
constexpr double kCamSamplesPerSecond = 1400.0;
// 200 MiB, with 16 MiB reserved at the start of a recording.
constexpr std::size_t kMaxBoneBytes = 0xC800000;
constexpr std::size_t kBoneReserve = 0x1000000;
// One byte of kind, 8 of key, two 8-byte times and a 4-byte count; the offsets in
// AppendBoneSignalRecord follow from this.
constexpr std::size_t kBoneRecordHead = 29;

struct CamSignalSample {
  double t;
  double play_t;
  float yaw_deg;
  std::uint8_t kind;
};

// A `next` of 0 means no window has been scheduled yet; `count` is the number of windows already
// started.
struct AutoArm {
  std::atomic<double> next{0.0};
  std::atomic<int> count{0};
};
struct SignalRecords {
  std::mutex cam_mutex;
  std::vector<CamSignalSample> cam_samples;  // guarded by cam_mutex
  // 0 means no recording. Atomic, so the running check can be made without the lock.
  std::atomic<double> cam_end{0.0};

  // Seconds asked for and not yet picked up by BoneSigTick; 0 means no request.
  std::atomic<double> bone_request{0.0};
  std::vector<std::uint8_t> bone_buffer;  // the interpolation thread's
  double bone_end = 0.0;                  // the interpolation thread's

  AutoArm auto_arm;
};
SignalRecords& signals() { return SceneState::Record<SignalRecords>(); }

// At file scope rather than in SignalRecords, so a detached writer can count itself down without
// reaching into the scene state.
std::atomic<int> writers_running{0};

double NowSeconds() { return static_cast<double>(SceneClockNs()) / 1e9; }

// Creates "logs/<stem>_<seconds><ext>" under the root exclusively, with
// "_1", "_2", ... when a writer of the same second has the name; null
// (and the path tried) when it cannot.
std::FILE* CreateSignalFile(const char* stem, const char* ext, fs::path& path) {
  const fs::path logs = DiagnosticsPath("logs");
  std::error_code error;
  fs::create_directories(logs, error);
  const long long seconds = DiagnosticsUnixSeconds();
  for (int n = 0; n < 100; ++n) {
    char name[96];
    if (n == 0) {
      std::snprintf(name, sizeof(name), "%s_%lld%s", stem, seconds, ext);
    } else {
      std::snprintf(name, sizeof(name), "%s_%lld_%d%s", stem, seconds, n, ext);
    }
    path = logs / name;
    // The "x" mode makes the existence test and the creation one step, so two writers in the same
    // second cannot open the same file. With stem "cam_signal" and second 100 they get
    // cam_signal_100.csv and cam_signal_100_1.csv.
    if (std::FILE* file = std::fopen(path.string().c_str(), "wbx")) return file;
    // If the name is not taken, the open failed for another reason, and further numbers would not
    // help.
    if (!fs::exists(path, error)) break;
  }
  return nullptr;
}

// Takes over `data`: the body must free it when the thread starts, and `drop` frees it when it
// does not.
void StartWriter(void (*body)(void*), void* data, void (*drop)(void*)) {
  // Counted before the thread exists, so the count cannot read 0 between this call and the start
  // of the body.
  writers_running.fetch_add(1);
  try {
    std::thread([body, data] {
      body(data);
      writers_running.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    writers_running.fetch_sub(1);
    QEL_LOG_ERROR(qel::log::core(), "native-scene: signal writer could not start ({}); dropped",
                  e.what());
    drop(data);
  }
}

void WriteCamSignal(void* data) {
  // Owns the samples from the first statement on, so the early returns free them too.
  std::unique_ptr<std::vector<CamSignalSample>> samples(
      static_cast<std::vector<CamSignalSample>*>(data));
  fs::path path;
  std::FILE* file = CreateSignalFile("cam_signal", ".csv", path);
  if (file == nullptr) {
    QEL_LOG_ERROR(qel::log::core(), "native-scene cam-signal: cannot create {}", path.string());
    return;
  }
  bool ok = std::fputs("kind,t,play_t,yaw_deg\n", file) >= 0;
  for (const CamSignalSample& s : *samples) {
    if (!ok) break;
    ok = std::fprintf(file, "%d,%.6f,%.6f,%.5f\n", s.kind, s.t, s.play_t,
                      static_cast<double>(s.yaw_deg)) > 0;
  }
  // fclose comes first in the expression so that the file is closed even after a failed write, and
  // its result counts because buffered data may fail only here.
  ok = (std::fclose(file) == 0) && ok;
  if (!ok) {
    QEL_LOG_ERROR(qel::log::core(), "native-scene cam-signal: cannot write {}", path.string());
    return;
  }
  QEL_LOG_INFO(qel::log::core(), "native-scene cam-signal: wrote {} entries -> {}", samples->size(),
               path.string());
}

void WriteBoneSignal(void* data) {
  std::unique_ptr<std::vector<std::uint8_t>> buffer(static_cast<std::vector<std::uint8_t>*>(data));
  fs::path path;
  std::FILE* file = CreateSignalFile("bone_signal", ".bin", path);
  if (file == nullptr) {
    QEL_LOG_ERROR(qel::log::core(), "native-scene bone-signal: cannot create {}", path.string());
    return;
  }
  bool ok = std::fwrite("BSIG1\n", 1, 6, file) == 6;
  if (ok && !buffer->empty())
    ok = std::fwrite(buffer->data(), 1, buffer->size(), file) == buffer->size();
  ok = (std::fclose(file) == 0) && ok;
  if (!ok) {
    QEL_LOG_ERROR(qel::log::core(), "native-scene bone-signal: cannot write {}", path.string());
    return;
  }
  QEL_LOG_INFO(qel::log::core(), "native-scene bone-signal: wrote {} bytes -> {}",
               buffer->size() + 6, path.string());
}

}  // namespace

float ViewYawDegrees(const float (&view)[16]) {
  // Entries 2 and 10 being equal and positive give 45 degrees; 1 and 0 give 90.
  return std::atan2(view[2], view[10]) * kDegreesPerRadian;
}

void RecordCameraSignal(double seconds) {
  {
    std::lock_guard lock(signals().cam_mutex);
    // A restart throws away the samples of a recording still running but keeps the vector's
    // capacity.
    signals().cam_samples.clear();
    // No more than the samples a recording keeps.
    const double wanted = std::min(kCamSamplesPerSecond * seconds, double(kMaxCamSamples));
    if (wanted > 0 && signals().cam_samples.capacity() < static_cast<std::size_t>(wanted)) {
      signals().cam_samples.reserve(static_cast<std::size_t>(wanted));
    }
  }
  // Set after the buffer is empty. A length of 0 gives an end already reached, so the tick that
  // notices it writes a file holding just the header.
  signals().cam_end.store(NowSeconds() + seconds, std::memory_order_relaxed);
  QEL_LOG_INFO(qel::log::core(),
               "native-scene cam-signal: recording {} s; pan the camera with the stick at a steady "
               "rate NOW",
               seconds);
}

bool CamSignalRunningAt(double t) {
  const double end = signals().cam_end.load(std::memory_order_relaxed);
  return end > 0.0 && t < end;
}

void AddCamSignalSample(double t, double play_t, float yaw_deg, std::uint8_t kind) {
  std::lock_guard lock(signals().cam_mutex);
  if (signals().cam_samples.size() >= kMaxCamSamples) return;
  signals().cam_samples.push_back({t, play_t, yaw_deg, kind});
}

void CamSigFrameTick(double t, const float (&guest_view)[16], const float* presented_view,
                     double play_t) {
  const double end = signals().cam_end.load(std::memory_order_relaxed);
  if (!(end > 0.0)) return;
  if (t < end) {
    std::lock_guard lock(signals().cam_mutex);
    if (signals().cam_samples.size() >= kMaxCamSamples) return;
    signals().cam_samples.push_back({t, 0.0, ViewYawDegrees(guest_view), 2});
    if (presented_view != nullptr) {
      float presented[16];
      // ViewYawDegrees takes a reference to an array of 16, which a bare pointer cannot bind to,
      // hence the copy.
      std::memcpy(presented, presented_view, sizeof(presented));
      signals().cam_samples.push_back({t, play_t, ViewYawDegrees(presented), 1});
    }
    return;
  }
  auto taken = std::make_unique<std::vector<CamSignalSample>>();
  {
    std::lock_guard lock(signals().cam_mutex);
    // The swap holds the lock for a moment only; the slow file writing happens later on memory no
    // sampler can reach.
    taken->swap(signals().cam_samples);
    // Back to 0 so that the next tick returns early instead of starting a second writer.
    signals().cam_end.store(0.0, std::memory_order_relaxed);
  }
  StartWriter(&WriteCamSignal, taken.release(),
              [](void* data) { delete static_cast<std::vector<CamSignalSample>*>(data); });
}

void RecordBoneSignal(double seconds) {
  // Just the latest request counts: a second one before the next tick replaces the first.
  signals().bone_request.store(seconds, std::memory_order_release);
  QEL_LOG_INFO(qel::log::core(),
               "native-scene bone-signal: recording {} s; dozor past the camera at a steady speed "
               "NOW",
               seconds);
}

bool BoneSigTick(double now) {
  // Reads and clears in one step, so a request arriving right after is kept for the next tick.
  const double request = signals().bone_request.exchange(0.0, std::memory_order_acq_rel);
  if (request > 0.0) {
    signals().bone_buffer.clear();
    if (signals().bone_buffer.capacity() < kBoneReserve) signals().bone_buffer.reserve(kBoneReserve);
    // The window is measured from this tick and not from the request: 5 s picked up at 100 ends at
    // 105.
    signals().bone_end = now + request;
  }
  if (!(signals().bone_end > 0.0)) return false;
  if (now < signals().bone_end) return true;
  auto taken = std::make_unique<std::vector<std::uint8_t>>();
  // Leaves an empty vector without capacity, which is why a start checks the capacity and reserves
  // again.
  taken->swap(signals().bone_buffer);
  signals().bone_end = 0.0;
  StartWriter(&WriteBoneSignal, taken.release(),
              [](void* data) { delete static_cast<std::vector<std::uint8_t>*>(data); });
  return false;
}

void AppendBoneSignalRecord(std::uint8_t kind, std::uint64_t key, double t, double t2,
                            const float* values, std::uint32_t count) {
  // Tested before the append, so a record that begins within the limit is kept whole.
  if (signals().bone_buffer.size() > kMaxBoneBytes) return;
  // Without values the head is still written, with a count of 0 that matches the missing payload.
  if (values == nullptr) count = 0;
  const std::size_t at = signals().bone_buffer.size();
  // Twelve values take 29 + 48 = 77 bytes. The fields that follow are unaligned, so they are
  // copied with memcpy.
  signals().bone_buffer.resize(at + kBoneRecordHead + 4 * std::size_t{count});
  std::uint8_t* p = signals().bone_buffer.data() + at;
  p[0] = kind;
  std::memcpy(p + 1, &key, 8);
  std::memcpy(p + 9, &t, 8);
  std::memcpy(p + 17, &t2, 8);
  std::memcpy(p + 25, &count, 4);
  if (count) std::memcpy(p + kBoneRecordHead, values, 4 * std::size_t{count});
}

// With the setting at 45 and a first call at 100 s, windows become due at 130, 220 and 310 s if
// calls come without gaps, each cut to 30 s.
void MaybeAutoArmBoneSignal(double now_s) {
  const double seconds = QEL_FLAG(sorvane_native_render_scene_bonesig_auto);
  if (!(seconds > 0.0)) return;
  constexpr double kFirstDelay = 30.0, kRepeatDelay = 90.0, kMaxWindow = 30.0;
  constexpr int kMaxWindows = 3;
  if (signals().auto_arm.next.load(std::memory_order_relaxed) == 0.0) {
    signals().auto_arm.next.store(now_s + kFirstDelay, std::memory_order_relaxed);
  }
  if (now_s < signals().auto_arm.next.load(std::memory_order_relaxed)) return;
  if (signals().auto_arm.count.load(std::memory_order_relaxed) >= kMaxWindows) return;
  const int n = signals().auto_arm.count.fetch_add(1, std::memory_order_relaxed) + 1;
  // Counted from the actual start, so a late call pushes the following window back as well.
  signals().auto_arm.next.store(now_s + kRepeatDelay, std::memory_order_relaxed);
  QEL_LOG_INFO(qel::log::core(), "native-scene: auto bone-signal recording {} ({} s)", n, seconds);
  RecordBoneSignal(std::min(kMaxWindow, seconds));
}

int SignalWritersRunningForTesting() { return writers_running.load(); }

}  // namespace sorvane::native_scene
