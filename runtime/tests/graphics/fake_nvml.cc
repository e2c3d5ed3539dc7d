// A stand-in for the NVIDIA management library, named as the real one and
// found through LD_LIBRARY_PATH by the tests that run with it (or loaded by
// its path before the code under test asks for it by name). One GPU whose
// memory clock cannot be read; its set-up fails with the status in
// QEL_FAKE_NVML_INIT_RESULT when that is set. Read at each call:
// QEL_FAKE_NVML_SM_CLOCK and QEL_FAKE_NVML_PSTATE replace the SM clock and
// the performance state; QEL_FAKE_NVML_FAIL_SM_CLOCK makes the SM clock
// unreadable.

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<int> init_calls{0};
int device_token = 0;
}  // namespace

extern "C" {

struct FakeNvmlUtilization {
  unsigned int gpu;
  unsigned int memory;
};

int nvmlInit_v2() {
  ++init_calls;
  const char* result = std::getenv("QEL_FAKE_NVML_INIT_RESULT");
  return result ? std::atoi(result) : 0;
}

int nvmlDeviceGetHandleByIndex_v2(unsigned int index, void** device) {
  if (index != 0) return 2;
  *device = &device_token;
  return 0;
}

int nvmlDeviceGetClockInfo(void* /*device*/, int clock_type, unsigned int* clock_mhz) {
  if (clock_type != 1) return 3;  // only the SM clock is reported
  if (std::getenv("QEL_FAKE_NVML_FAIL_SM_CLOCK")) return 999;
  const char* clock = std::getenv("QEL_FAKE_NVML_SM_CLOCK");
  *clock_mhz = clock ? unsigned(std::atoi(clock)) : 1500;
  return 0;
}

int nvmlDeviceGetUtilizationRates(void* /*device*/, FakeNvmlUtilization* utilization) {
  utilization->gpu = 37;
  utilization->memory = 12;
  return 0;
}

int nvmlDeviceGetPerformanceState(void* /*device*/, int* state) {
  const char* value = std::getenv("QEL_FAKE_NVML_PSTATE");
  *state = value ? std::atoi(value) : 2;
  return 0;
}

int nvmlDeviceGetCurrentClocksThrottleReasons(void* /*device*/, unsigned long long* reasons) {
  *reasons = 0x0000000100000004ull;
  return 0;
}

// For the tests: how often the library was set up.
int qel_fake_nvml_init_calls() { return init_calls.load(); }

}  // extern "C"
