/*
 * Counts the capture's events and time in one set of atomics, made on first use, and reads time
 * from a clock that tests can swap.
 */
#include "capture/capture_stats.h"

#include <chrono>

namespace sorvane::native_scene {

namespace {
std::atomic<CaptureClockSource> clock_source_{nullptr};
}  // namespace

CaptureStats& capture_stats() {
  static CaptureStats stats;
  return stats;
}

std::int64_t CaptureClockNs() {
  if (const CaptureClockSource source = clock_source_.load(std::memory_order_relaxed)) {
    return source();
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SetCaptureClockForTesting(CaptureClockSource source) {
  clock_source_.store(source, std::memory_order_relaxed);
}

void AddCaptureTime(std::int64_t start_ns) {
  const std::int64_t elapsed = CaptureClockNs() - start_ns;
  // A clock swapped between the two stamps can run backwards, and a negative span cast to unsigned
  // would add an enormous time.
  if (elapsed <= 0) return;
  capture_stats().capture_time_ns.fetch_add(static_cast<std::uint64_t>(elapsed),
                                            std::memory_order_relaxed);
}

std::uint64_t TakeCaptureTime() {
  return capture_stats().capture_time_ns.exchange(0, std::memory_order_relaxed);
}

void NoteMaximum(std::atomic<std::uint64_t>& maximum, std::uint64_t value) {
  std::uint64_t current = maximum.load(std::memory_order_relaxed);
  // A failed exchange reloads `current`, so the loop ends once another thread has stored something
  // as large.
  while (value > current &&
         !maximum.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
  }
}

}  // namespace sorvane::native_scene
