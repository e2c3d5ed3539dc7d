// Hardware-layer exports: the return to firmware ends the process through
// the normal exit with code 0; the others log their use and leave the guest
// as it was.

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qel/core/log_setup.h"
#include "qel/core/logging.h"
#include "qel/system/export_registry.h"
#include "qel_test/export_call.h"
#include "qel_test/guest_buffer.h"
#include "qel_test/log_capture.h"

namespace {

constexpr const char* kHalStubs[] = {
    "HalGetCurrentAVPack",
    "HalGpioControl",
    "HalOpenCloseODDTray",
    "HalReadWritePCISpace",
    "HalRegisterPowerDownNotification",
    "HalRegisterSMCNotification",
    "HalSendSMCMessage",
    "HalSetAudioEnable",
    "HalIsExecutingPowerDownDpc",
    "HalGetPowerUpCause",
    "HalRegisterPowerDownCallback",
    "HalRegisterBackgroundModeTransitionCallback",
    "HalClampUnclampOutputDACs",
    "HalPowerDownToBackgroundMode",
    "HalNotifyAddRemoveBackgroundTask",
    "HalCallBackgroundModeNotificationRoutines",
    "HalGetMemoryInformation",
    "HalNotifyBackgroundModeTransitionComplete",
    "HalFinalizePowerLossRecovery",
    "HalSetPowerLossRecovery",
    "HalRegisterXamPowerDownCallback",
    "HalRegisterHdDvdRomNotification",
    "HalGetNotedArgonErrors",
    "HalReadArgonEeprom",
    "HalWriteArgonEeprom",
    "HalConfigureVeDevice",
};

std::string ImpName(const char* name) { return std::string("__imp__") + name; }

// Runs in the child of a death test: the error line goes to standard error,
// where the parent matches it, and an exit handler announces that the exit
// was the normal one.
[[noreturn]] void ReturnToFirmware(std::uint32_t routine) {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_pattern("[%l] [%n] %v");
  qel::GetLoggerRaw(qel::log::krnl());
  qel::AddSink(sink);
  std::atexit([] { std::fputs("exit handlers ran\n", stderr); });
  qel::test::GuestBuffer memory(0x1000);
  PPCContext ctx = qel::test::ExportCallContext({routine});
  qel::test::CallExport("HalReturnToFirmware", memory, ctx);
  std::fputs("returned to the guest\n", stderr);
  std::abort();
}

TEST(HalReturnToFirmwareDeathTest, EndsTheProcessWithExitCodeZeroWhateverTheRoutine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const std::uint32_t routine : {0u, 1u, 2u, 5u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(routine);
    EXPECT_EXIT(ReturnToFirmware(routine), ::testing::ExitedWithCode(0),
                "\\[error\\] \\[krnl\\] Game requested shutdown via HalReturnToFirmware\n"
                ".*exit handlers ran");
  }
}

TEST(HalExports, EachStubLogsOneWarningAndLeavesTheGuestAsItWas) {
  qel::test::LogCapture capture;
  qel::test::GuestBuffer memory(0x10000, 0x5A);
  const std::vector<std::uint8_t> memory_before = memory.Snapshot();
  for (const char* name : kHalStubs) {
    SCOPED_TRACE(name);
    capture.Clear();
    PPCContext ctx = qel::test::ExportCallContext({0x1234, 0x5678});
    const PPCContext before = ctx;
    ASSERT_TRUE(qel::test::CallExport(name, memory, ctx));
    EXPECT_EQ(std::memcmp(&ctx, &before, sizeof(ctx)), 0) << "a register changed";
    EXPECT_EQ(ctx.r3, 0x1234u);
    EXPECT_EQ(memory.Snapshot(), memory_before) << "guest memory changed";
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_EQ(lines[0].category, "krnl");
    EXPECT_EQ(lines[0].message, ImpName(name) + " STUB");
  }
}

}  // namespace
