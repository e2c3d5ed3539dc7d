#pragma once

// The native scene's diagnostics share this ground: the folder that
// relative folders (the snapshot folder, "logs") resolve against, which is
// the process's working folder, and the wall clock that names their files.
// The diagnostics themselves:
// - scene/diagnostics/scene_recording.h: scene recordings of what the capture saw;
// - scene/diagnostics/capture_triggers.h: the once-a-frame capture triggers (the
//   mesh-count trigger, hotkeys and pad chords, the A/B screenshots, the
//   post-effect sweep, the trigger file, the photo compose trace) ending in
//   a snapshot;
// - scene/diagnostics/guest_memory_snapshot.h: the snapshot's dump of guest memory;
// - scene/diagnostics/signal_recordings.h: the camera and bone signal recordings.
// Text files end their lines with LF.
//
// Threads: any; the test root has its own lock, the wall clock is an
// atomic.

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace sorvane::native_scene {

// `path` resolved against the folder relative folders resolve against (the
// working folder, or the tests' root).
std::filesystem::path DiagnosticsPath(const std::filesystem::path& path);

// Seconds since 1970-01-01 UTC: the names of snapshots and signal files.
long long DiagnosticsUnixSeconds();

// --- Tests.

// Seconds since 1970 for file names (null: the system clock).
void SetWallClockForTesting(long long (*seconds)());
// The folder that relative folders resolve against (empty: the working
// folder).
void SetDiagnosticsRootForTesting(const std::filesystem::path& root);

namespace internal {

inline constexpr std::uint64_t kMiB = 1024 * 1024;

static_assert(std::endian::native == std::endian::little,
              "records and files are written as host little-endian images");

// Appends the bytes of `value` as the host holds them (little-endian).
template <typename T> void PutLittle(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

}  // namespace internal

}  // namespace sorvane::native_scene
