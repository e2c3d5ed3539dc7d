// The NVIDIA helpers on a host without NVIDIA's libraries (the stand-in
// library has its own test executable).

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include "qel/graphics/nvidia_app_profile.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"

namespace {

int LoadedObjects() {
  int count = 0;
  dl_iterate_phdr(
      [](dl_phdr_info*, std::size_t, void* data) {
        // Runs once for each loaded object; returning 0 keeps the walk going, since any other
        // value would end it early and give a short count.
        ++*static_cast<int*>(data);
        return 0;
      },
      &count);
  return count;
}

TEST(NvidiaHelpers, WithoutTheLibraryEverySampleIsInvalidAndItIsNotTriedAgain) {
  // With a real library present the samples could be valid and the expectations below would not
  // hold, so the test probes for it and steps aside.
  if (void* library = dlopen("libnvidia-ml.so.1", RTLD_NOW)) {
    dlclose(library);
    GTEST_SKIP() << "an NVIDIA management library is installed on this host";
  }
  for (int i = 0; i < 3; ++i) {
    const qel::graphics::GpuClockSample sample = qel::graphics::SampleGpuClocks();
    EXPECT_FALSE(sample.valid);
    EXPECT_EQ(sample.sm_clock_mhz, 0u);
    EXPECT_EQ(sample.clock_throttle_reasons, 0u);
  }
  // Three samples but one load attempt: the first failure has to be remembered.
  EXPECT_EQ(qel::graphics::testing::NvmlLoadAttempts(), 1);
}

TEST(NvidiaHelpers, TheProfileWriteLoadsNothingAndSaysNothing) {
  for (const char* enabled : {"true", "false"}) {
    SCOPED_TRACE(enabled);
    qel::test::ScopedSetting setting("nvidia_prefer_max_performance", enabled);
    // Counted just before the call, so a library that the call loads and keeps open would raise
    // the second count.
    const int before = LoadedObjects();
    qel::test::LogCapture log;
    qel::graphics::ApplyNvidiaMaxPerformanceProfile();
    EXPECT_EQ(LoadedObjects(), before);
    EXPECT_TRUE(log.lines().empty());
  }
}

}  // namespace
