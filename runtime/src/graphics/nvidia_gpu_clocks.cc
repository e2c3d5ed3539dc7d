// GPU clock samples through the NVIDIA management library.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "graphics/nvidia_host.h"
#include "qel/core/dynamic_library.h"
#include "qel/graphics/nvidia_app_profile.h"

namespace qel::graphics {

namespace {

// The library's entry points, as its public interface declares them: 0 is
// success, the device is an opaque handle.
using NvmlDevice = void*;
struct NvmlUtilization {
  unsigned int gpu;
  unsigned int memory;
};
using NvmlInit = int (*)();
using NvmlGetHandleByIndex = int (*)(unsigned int index, NvmlDevice* device);
using NvmlGetClockInfo = int (*)(NvmlDevice device, int clock_type, unsigned int* clock_mhz);
using NvmlGetUtilizationRates = int (*)(NvmlDevice device, NvmlUtilization* utilization);
using NvmlGetPerformanceState = int (*)(NvmlDevice device, int* state);
using NvmlGetThrottleReasons = int (*)(NvmlDevice device, unsigned long long* reasons);

constexpr int kClockSm = 1;
constexpr int kClockMemory = 2;

struct Nvml {
  platform::DynamicLibrary library;
  NvmlGetClockInfo get_clock_info = nullptr;
  NvmlGetUtilizationRates get_utilization_rates = nullptr;
  NvmlGetPerformanceState get_performance_state = nullptr;
  NvmlGetThrottleReasons get_throttle_reasons = nullptr;
  NvmlDevice device = nullptr;
  bool available = false;
};

std::atomic<int> load_attempts{0};

template <typename T>
T Symbol(const platform::DynamicLibrary& library, const char* name, const char* fallback) {
  T symbol = library.GetSymbol<T>(name);
  return symbol ? symbol : library.GetSymbol<T>(fallback);
}

// Set up at the first call (later first calls wait for it); kept until the
// process ends, and never shut down.
Nvml& GetNvml() {
  static Nvml nvml;
  static std::once_flag once;
  std::call_once(once, [] {
    load_attempts.fetch_add(1);
    if (!nvml.library.Load(internal::NvmlLibraryName())) return;
    const auto init = Symbol<NvmlInit>(nvml.library, "nvmlInit_v2", "nvmlInit");
    const auto get_handle = Symbol<NvmlGetHandleByIndex>(
        nvml.library, "nvmlDeviceGetHandleByIndex_v2", "nvmlDeviceGetHandleByIndex");
    nvml.get_clock_info = nvml.library.GetSymbol<NvmlGetClockInfo>("nvmlDeviceGetClockInfo");
    nvml.get_utilization_rates =
        nvml.library.GetSymbol<NvmlGetUtilizationRates>("nvmlDeviceGetUtilizationRates");
    nvml.get_performance_state =
        nvml.library.GetSymbol<NvmlGetPerformanceState>("nvmlDeviceGetPerformanceState");
    nvml.get_throttle_reasons = nvml.library.GetSymbol<NvmlGetThrottleReasons>(
        "nvmlDeviceGetCurrentClocksThrottleReasons");
    if (!init || !get_handle || !nvml.get_clock_info) return;
    if (init() != 0) return;
    NvmlDevice device = nullptr;
    if (get_handle(0, &device) != 0 || device == nullptr) return;
    nvml.device = device;
    nvml.available = true;
  });
  return nvml;
}

}  // namespace

// The entry points are C functions found by name: their C++ types here are
// ours, not the library's, so clang's check of the called function's type
// does not apply.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
GpuClockSample SampleGpuClocks() {
  Nvml& nvml = GetNvml();
  if (!nvml.available) return {};

  GpuClockSample sample;
  unsigned int sm_clock = 0;
  if (nvml.get_clock_info(nvml.device, kClockSm, &sm_clock) != 0) return {};
  sample.sm_clock_mhz = sm_clock;
  // A memory clock the driver does not report stays 0.
  unsigned int memory_clock = 0;
  if (nvml.get_clock_info(nvml.device, kClockMemory, &memory_clock) == 0) {
    sample.memory_clock_mhz = memory_clock;
  }
  NvmlUtilization utilization{};
  if (nvml.get_utilization_rates &&
      nvml.get_utilization_rates(nvml.device, &utilization) == 0) {
    sample.gpu_utilization_percent = utilization.gpu;
    sample.memory_utilization_percent = utilization.memory;
  }
  int state = -1;
  if (nvml.get_performance_state && nvml.get_performance_state(nvml.device, &state) == 0 &&
      state >= 0) {
    sample.performance_state = static_cast<std::uint32_t>(state);
  }
  unsigned long long reasons = 0;
  if (nvml.get_throttle_reasons && nvml.get_throttle_reasons(nvml.device, &reasons) == 0) {
    sample.clock_throttle_reasons = reasons;
  }
  sample.valid = true;
  return sample;
}

namespace testing {
int NvmlLoadAttempts() { return load_attempts.load(); }
}  // namespace testing

}  // namespace qel::graphics
