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

}  // namespace
