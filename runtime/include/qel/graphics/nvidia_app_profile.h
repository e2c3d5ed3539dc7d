#pragma once

// Optional helpers for NVIDIA graphics cards, reaching NVIDIA's driver
// libraries at run time so that everything runs unchanged without them.
//
// SampleGpuClocks reads the clocks, utilisation, performance state and
// throttle reasons of the first NVIDIA GPU through the NVIDIA management
// library, loaded once per process by its soname from the system's library
// path (never from a path of ours or of the guest's) and kept until exit.
// A library that is missing, or fails its set-up, is never tried again.
//
// ApplyNvidiaMaxPerformanceProfile writes "power management mode = prefer
// maximum performance" into the driver's application profile of the running
// executable, under the setting nvidia_prefer_max_performance, where the
// driver has a settings interface for it.
//
// Threads: any; the one-time set-up of SampleGpuClocks is thread-safe.

#include <cstdint>

#include "qel/core/cvar.h"

QEL_DECLARE_BOOL(nvidia_prefer_max_performance);

namespace qel::graphics {

struct GpuClockSample {
  // False when nothing could be read; every other field is then 0.
  bool valid = false;
  std::uint32_t sm_clock_mhz = 0;
  std::uint32_t memory_clock_mhz = 0;
  std::uint32_t gpu_utilization_percent = 0;
  std::uint32_t memory_utilization_percent = 0;
  // P0 = 0.
  std::uint32_t performance_state = 0;
  // As the management library reports it.
  std::uint64_t clock_throttle_reasons = 0;
};

GpuClockSample SampleGpuClocks();

// Failures are logged ("core") and otherwise ignored.
void ApplyNvidiaMaxPerformanceProfile();

namespace testing {
// How often SampleGpuClocks tried to load the management library.
int NvmlLoadAttempts();
}  // namespace testing

}  // namespace qel::graphics
