/*
 * Calls stub exports directly and checks that all a stub does is log one warning with its own name
 * in the "krnl" category. Each test attaches a capture or a sink, calls a stub with a patterned
 * register context, and looks at the recorded lines or compares state before and after. The logger
 * is shared by the whole process, while contexts and guest memory belong to the test or thread
 * that uses them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel/core/log_setup.h"
#include "qel/core/logging.h"
#include "qel/kernel/export_marshal.h"
#include "qel_test/guest_buffer.h"
#include "qel_test/log_capture.h"

// Stubs of exports nobody implements, defined as the export files define theirs.
QEL_EXPORT_STUB_FUNCTION(TestStubAlpha);
QEL_EXPORT_STUB_FUNCTION(TestStubGamma);
// Holds the line number of the stub defined directly below, so nothing may come between the two
// lines.
constexpr int kBetaLine = __LINE__ + 1;
QEL_EXPORT_STUB_FUNCTION(TestStubBeta);

namespace {

using qel::test::LocationSink;

// Gives the bytes 11, 48, 85 and so on, a pattern that repeats only after 256 bytes, so a register
// that is cleared or copied over another shows up. r1 is then replaced by an address inside the
// guest buffer.
PPCContext PatternContext() {
  PPCContext ctx;
  auto* bytes = reinterpret_cast<std::uint8_t*>(&ctx);
  for (std::size_t i = 0; i < sizeof(ctx); ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  }
  ctx.r1 = 0x3000;
  return ctx;
}

TEST(ExportStub, LogsItsImpNameAtWarningInKrnl) {
  qel::test::LogCapture capture;
  qel::test::GuestBuffer memory;
  PPCContext ctx = PatternContext();
  __imp__TestStubAlpha(ctx, memory.base());

  int matching = 0;
  for (const auto& line : capture.lines()) {
    if (line.message.find("TestStubAlpha") != std::string::npos) {
      ++matching;
      EXPECT_EQ(line.message, "__imp__TestStubAlpha STUB");
      EXPECT_EQ(line.level, spdlog::level::warn);
      EXPECT_EQ(line.category, "krnl");
    }
  }
  EXPECT_EQ(matching, 1);
}

TEST(ExportStub, LeavesRegistersAndGuestMemoryAsTheyWere) {
  qel::test::LogCapture capture;
  // A non-zero fill makes a write of zeros visible in the snapshot comparison too.
  qel::test::GuestBuffer memory(0x8000, 0xC3);
  const std::vector<std::uint8_t> memory_before = memory.Snapshot();
  PPCContext ctx = PatternContext();
  PPCContext before;
  std::memcpy(&before, &ctx, sizeof(ctx));

  __imp__TestStubGamma(ctx, memory.base());

  EXPECT_EQ(std::memcmp(&before, &ctx, sizeof(ctx)), 0);
  EXPECT_EQ(memory.Snapshot(), memory_before);
  EXPECT_EQ(capture.Count(spdlog::level::warn, "__imp__TestStubGamma STUB", "krnl"), 1);
}

TEST(ExportStub, LogsEveryCallWithoutALimit) {
  qel::test::LogCapture capture;
  qel::test::GuestBuffer memory;
  PPCContext ctx = PatternContext();
  for (int i = 0; i < 10; ++i) {
    __imp__TestStubAlpha(ctx, memory.base());
    // Checked after every call rather than once at the end, so a failure shows at which call the
    // lines stopped or doubled.
    EXPECT_EQ(capture.Count(spdlog::level::warn, "__imp__TestStubAlpha STUB", "krnl"), i + 1);
  }
}

TEST(ExportStub, KrnlLevelDecidesWhetherALineIsWritten) {
  // A stub logs at warn, so the line appears for levels up to and including warn and disappears
  // from err on. r3 must stay the same in both cases.
  struct Case {
    spdlog::level::level_enum level;
    int lines;
  } cases[] = {
      {spdlog::level::trace, 1}, {spdlog::level::debug, 1}, {spdlog::level::info, 1},
      {spdlog::level::warn, 1},  {spdlog::level::err, 0},   {spdlog::level::critical, 0},
      {spdlog::level::off, 0},
  };
  qel::test::GuestBuffer memory;
  for (const Case& c : cases) {
    SCOPED_TRACE(spdlog::level::to_string_view(c.level).data());
    qel::test::LogCapture capture;
    qel::SetCategoryLevel(qel::log::krnl(), c.level);
    PPCContext ctx = PatternContext();
    const std::uint64_t r3 = ctx.r3;
    __imp__TestStubAlpha(ctx, memory.base());
    EXPECT_EQ(capture.Count("__imp__TestStubAlpha STUB"), c.lines);
    EXPECT_EQ(ctx.r3, r3);
  }
}

TEST(ExportStub, LineCarriesTheStubsOwnSourceLocation) {
  auto sink = std::make_shared<LocationSink>();
  qel::GetLoggerRaw(qel::log::krnl());  // early logging: the row has a logger
  qel::AddSink(qel::log::krnl(), sink);
  qel::SetCategoryLevel(qel::log::krnl(), spdlog::level::info);
  qel::test::GuestBuffer memory;
  PPCContext ctx = PatternContext();
  __imp__TestStubBeta(ctx, memory.base());
  // Detached before the assertions, because a failing ASSERT returns at once and would leave the
  // sink on the shared logger.
  qel::RemoveSink(qel::log::krnl(), sink);

  const auto lines = sink->Snapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].file.find("export_stub_test.cc"), std::string::npos) << lines[0].file;
  EXPECT_EQ(lines[0].line, kBetaLine);
  EXPECT_EQ(lines[0].function, "__imp__TestStubBeta");
  EXPECT_EQ(lines[0].message, "__imp__TestStubBeta STUB");
}

TEST(ExportStub, ConcurrentCallsEachWriteTheirLine) {
  qel::test::LogCapture capture;
  constexpr int kCalls = 200;
  // Each thread builds its own memory and context, which leaves the logging as the only thing the
  // two share.
  auto caller = [](void (*stub)(PPCContext&, std::uint8_t*)) {
    qel::test::GuestBuffer memory;
    PPCContext ctx = PatternContext();
    for (int i = 0; i < kCalls; ++i) {
      stub(ctx, memory.base());
    }
  };
  std::thread first(caller, &__imp__TestStubAlpha);
  std::thread second(caller, &__imp__TestStubGamma);
  // Both threads must be joined before the count, or lines still being written would be missed.
  first.join();
  second.join();
  EXPECT_EQ(capture.Count(spdlog::level::warn, "__imp__TestStubAlpha STUB", "krnl"), kCalls);
  EXPECT_EQ(capture.Count(spdlog::level::warn, "__imp__TestStubGamma STUB", "krnl"), kCalls);
}

}  // namespace
