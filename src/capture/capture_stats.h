#pragma once

// The capture's statistics: monotonic counters that the native renderer's
// frame statistics read, and the time the capture spends per guest frame.
//
// Every field is atomic: the capture counts on the guest render thread and
// on the threads that decode meshes, the renderer reads on its own thread.
// Counters only grow; the capture time is taken (read and zeroed) by the
// scene assembly once a frame.

#include <atomic>
#include <cstdint>

namespace sorvane::native_scene {

struct CaptureStats {
  std::atomic<std::uint64_t> pointer_chain_failures{0};  // a guest pointer chain broke
  std::atomic<std::uint64_t> decode_failures{0};         // a mesh did not decode
  std::atomic<std::uint64_t> bounds_failures{0};         // a bounding box out of range
  std::atomic<std::uint64_t> no_draw_ranges{0};          // an item without draw ranges
  std::atomic<std::uint64_t> cache_hits{0};              // decode-cache hits
  std::atomic<std::uint64_t> decodes{0};                 // meshes decoded
  std::atomic<std::uint64_t> key_mismatches{0};          // the GPU draw had another key
  std::atomic<std::uint64_t> worlds_from_context{0};     // world read from the MeshContext
  std::atomic<std::uint64_t> pending_items{0};           // items left for their GPU draw
  std::atomic<std::uint64_t> skinned_seen{0};            // skinned items seen
  std::atomic<std::uint64_t> skinned_captured{0};        // skinned states captured

  // Nanoseconds spent capturing since the scene assembly last took it.
  std::atomic<std::uint64_t> capture_time_ns{0};

  // With `sorvane_native_render_scene_perf_items` on: decode-cache lookup
  // time (total and longest), revalidation, decode and texture-fetch time.
  std::atomic<std::uint64_t> lookup_time_ns{0};
  std::atomic<std::uint64_t> lookup_time_max_ns{0};
  std::atomic<std::uint64_t> revalidate_time_ns{0};
  std::atomic<std::uint64_t> decode_time_ns{0};
  std::atomic<std::uint64_t> fetch_time_ns{0};
};

// The process's one set; lives until exit.
CaptureStats& capture_stats();

// A stamp of the monotonic clock in nanoseconds: the capture's time stamps,
// AddCaptureTime and the perf timings.
std::int64_t CaptureClockNs();

// Tests replace the clock behind CaptureClockNs with a function of their own
// (any thread may call it); null restores the steady clock.
using CaptureClockSource = std::int64_t (*)();
void SetCaptureClockForTesting(CaptureClockSource source);

// Adds the nanoseconds elapsed since `start_ns` (a CaptureClockNs stamp) to
// the capture time; every exit of a mesh-draw capture calls it.
void AddCaptureTime(std::int64_t start_ns);

// The capture time since the last call, zeroing it (the scene assembly,
// once a frame).
std::uint64_t TakeCaptureTime();

// Raises `maximum` to `value` when `value` is larger.
void NoteMaximum(std::atomic<std::uint64_t>& maximum, std::uint64_t value);

}  // namespace sorvane::native_scene
