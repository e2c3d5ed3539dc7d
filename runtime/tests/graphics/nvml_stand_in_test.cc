// Clock samples through a stand-in NVIDIA management library, which this
// test executable finds by soname on the library path its test sets.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>

#include "qel/graphics/nvidia_app_profile.h"

namespace {

int StandInInitCalls() {
  void* library = dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return -1;
  auto calls = reinterpret_cast<int (*)()>(dlsym(library, "qel_fake_nvml_init_calls"));
  const int result = calls ? calls() : -1;
  dlclose(library);
  return result;
}

TEST(NvmlStandIn, AFailedMemoryClockReadStillGivesAValidSample) {
  const qel::graphics::GpuClockSample sample = qel::graphics::SampleGpuClocks();
  ASSERT_TRUE(sample.valid) << "the stand-in was not loaded";
  EXPECT_EQ(sample.sm_clock_mhz, 1500u);
  EXPECT_EQ(sample.memory_clock_mhz, 0u);
  EXPECT_EQ(sample.gpu_utilization_percent, 37u);
  EXPECT_EQ(sample.memory_utilization_percent, 12u);
  EXPECT_EQ(sample.performance_state, 2u);
  EXPECT_EQ(sample.clock_throttle_reasons, 0x0000000100000004ull);
  // Set up once for the process.
  EXPECT_TRUE(qel::graphics::SampleGpuClocks().valid);
  EXPECT_EQ(StandInInitCalls(), 1);
  EXPECT_EQ(qel::graphics::testing::NvmlLoadAttempts(), 1);
}

// In a fresh process, whose one-time set-up has not run yet.
[[noreturn]] void SampleWithAFailingSetUp() {
  setenv("QEL_FAKE_NVML_INIT_RESULT", "999", 1);
  const bool first = qel::graphics::SampleGpuClocks().valid;
  const bool second = qel::graphics::SampleGpuClocks().valid;
  const int attempts = qel::graphics::testing::NvmlLoadAttempts();
  const int init_calls = StandInInitCalls();
  std::exit(!first && !second && attempts == 1 && init_calls == 1 ? 0 : 1);
}

TEST(NvmlStandInDeathTest, AFailedSetUpIsNeverRetried) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SampleWithAFailingSetUp(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
