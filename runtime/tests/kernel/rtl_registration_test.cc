// The run-time library exports as the title sees them: registered in the
// kernel's order, each a function row of xboxkrnl, and the stubs and the
// exports that only log leaving the guest as it was.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/xboxkrnl/xboxkrnl_module.h"
#include "qel/system/export_registry.h"
#include "qel/system/export_resolver.h"
#include "qel_test/export_call.h"
#include "qel_test/guest_buffer.h"
#include "qel_test/log_capture.h"

namespace {

// Each row feeds the tests below: its name is looked up among the registered exports, and a row
// with implemented false also yields the log line its stub must write. Adding an export means
// adding a row and adjusting the counts that the first test pins.
struct RtlExport {
  const char* name;
  // True does not mean that the export does its work: RtlCaptureContext, RtlUnwind and
  // __C_specific_handler carry true yet only log, so the stub test lists them separately.
  bool implemented;  // false: a logging stub
  bool built;        // false: not registered yet (it needs services still missing)
};

// Every export of the run-time library file, in its registration order.
constexpr RtlExport kRtlExports[] = {
    {"RtlAnsiStringToUnicodeString", false, true},
    {"RtlAppendStringToString", false, true},
    {"RtlAppendUnicodeStringToString", false, true},
    {"RtlAppendUnicodeToString", false, true},
    {"RtlCompareUnicodeString", false, true},
    {"RtlCompareUnicodeStringN", false, true},
    {"RtlCompareUtf8ToUnicode", false, true},
    {"RtlCreateUnicodeString", false, true},
    {"RtlDowncaseUnicodeChar", false, true},
    {"RtlGetCallersAddress", false, true},
    {"RtlGetStackLimits", false, true},
    {"RtlLookupFunctionEntry", false, true},
    {"RtlMultiByteToUnicodeSize", false, true},
    {"RtlUnicodeToMultiByteSize", false, true},
    {"RtlUnicodeToUtf8", false, true},
    {"RtlUnicodeToUtf8Size", false, true},
    {"RtlUnwind2", false, true},
    {"RtlUpcaseUnicodeChar", false, true},
    {"RtlVirtualUnwind", false, true},
    {"RtlImageDirectoryEntryToData", false, true},
    {"RtlCaptureStackBackTrace", false, true},
    {"RtlSetVectoredExceptionHandler", false, true},
    {"RtlClearVectoredExceptionHandler", false, true},
    {"RtlCompareMemory", true, true},
    {"RtlCompareMemoryUlong", true, true},
    {"RtlFillMemoryUlong", true, true},
    {"RtlUpperChar", true, true},
    {"RtlLowerChar", true, true},
    {"RtlCompareString", true, true},
    {"RtlCompareStringN", true, true},
    {"RtlInitAnsiString", true, true},
    {"RtlFreeAnsiString", true, true},
    {"RtlInitUnicodeString", true, true},
    {"RtlFreeUnicodeString", true, true},
    {"RtlCopyString", true, true},
    {"RtlCopyUnicodeString", true, true},
    {"RtlUnicodeStringToAnsiString", true, true},
    {"RtlMultiByteToUnicodeN", true, true},
    {"RtlUnicodeToMultiByteN", true, true},
    {"RtlImageNtHeader", true, true},
    {"RtlImageXexHeaderField", true, true},
    {"RtlEnterCriticalSection", true, true},
    {"RtlInitializeCriticalSection", true, true},
    {"RtlInitializeCriticalSectionAndSpinCount", true, true},
    {"RtlLeaveCriticalSection", true, true},
    {"RtlTryEnterCriticalSection", true, true},
    {"RtlTimeToTimeFields", true, true},
    {"RtlTimeFieldsToTime", true, true},
    {"RtlComputeCrc32", true, true},
    {"RtlCaptureContext", true, true},
    {"RtlUnwind", true, true},
    {"__C_specific_handler", true, true},
};

// Gives the symbol name a stub logs: "RtlUnwind2" becomes "__imp__RtlUnwind2".
std::string ImpName(std::string_view name) { return "__imp__" + std::string(name); }

// Literal numbers pin the table: 52 rows, 23 of them stubs, which leaves 29 marked implemented.
// Without them a dropped row would silently shrink what the other tests cover.
TEST(RtlExportRegistration, TheFileHoldsFiftyTwoExports) {
  EXPECT_EQ(std::size(kRtlExports), 52u);
  std::size_t stubs = 0;
  for (const RtlExport& e : kRtlExports) {
    stubs += e.implemented ? 0 : 1;
  }
  EXPECT_EQ(stubs, 23u);
}

TEST(RtlExportRegistration, EachIsAFunctionRowOfXboxkrnl) {
  qel::runtime::ExportResolver resolver;
  qel::kernel::xboxkrnl::XboxkrnlModule::RegisterExportTable(&resolver);
  std::vector<std::string> names;
  // The counter is wider than the 16-bit ordinal, so it can reach a bound the ordinal type cannot
  // hold. Ordinals without a row give a null pointer and are skipped.
  for (std::uint32_t ordinal = 0; ordinal < qel::runtime::kExportOrdinalCount; ++ordinal) {
    if (const qel::runtime::Export* row =
            resolver.GetExportByOrdinal("xboxkrnl.exe", static_cast<std::uint16_t>(ordinal))) {
      // An export registered with another type stays out of the list, so its name then fails the
      // search below.
      if (row->type == qel::runtime::Export::Type::kFunction) {
        names.push_back(row->name);
      }
    }
  }
  for (const RtlExport& e : kRtlExports) {
    SCOPED_TRACE(e.name);
    EXPECT_NE(std::find(names.begin(), names.end(), e.name), names.end());
  }
  // These two names are not in kRtlExports. They must be function rows too, and a lookup by name
  // must also yield a function for them.
  for (const char* name : {"RtlNtStatusToDosError", "HalReturnToFirmware"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());
    EXPECT_NE(qel::ppc::LookupExportFunction(name), nullptr);
  }
}

// The stubs log "__imp__<Export> STUB"; the three exception exports their own
// line. Neither touches a register or guest memory.
TEST(RtlExportRegistration, StubsAndLogOnlyExportsLogOneWarningAndLeaveTheGuestAsItWas) {
  // The table marks these three as implemented, so the loop over stubs passes them by; their
  // wording differs from the stubs' as well, hence the lines written out here.
  struct LogOnly {
    const char* name;
    const char* line;
  } log_only[] = {
      {"RtlCaptureContext", "[STUB] RtlCaptureContext called - not implemented"},
      {"RtlUnwind", "[STUB] RtlUnwind called - not implemented"},
      {"__C_specific_handler", "[STUB] __C_specific_handler called - not implemented"},
  };
  std::vector<std::pair<std::string, std::string>> expected;
  for (const RtlExport& e : kRtlExports) {
    if (!e.implemented) {
      expected.emplace_back(e.name, ImpName(e.name) + " STUB");
    }
  }
  for (const LogOnly& e : log_only) {
    expected.emplace_back(e.name, e.line);
  }
  qel::test::LogCapture log;
  // The three arguments passed below, 0x1000 to 0x3000, are addresses inside this buffer, so a
  // write through one of them would show in the snapshot. The non-zero fill makes stored zeros
  // visible too.
  qel::test::GuestBuffer memory(0x10000, 0xA5);
  const std::vector<std::uint8_t> memory_before = memory.Snapshot();
  for (const auto& [name, line] : expected) {
    SCOPED_TRACE(name);
    // The capture spans the whole loop; without clearing it, the second export would already see
    // two lines.
    log.Clear();
    PPCContext ctx = qel::test::ExportCallContext({0x1000, 0x2000, 0x3000});
    const PPCContext before = ctx;
    ASSERT_TRUE(qel::test::CallExport(name, memory, ctx));
    // Comparing the whole context byte for byte covers its registers without naming them.
    EXPECT_EQ(std::memcmp(&ctx, &before, sizeof(ctx)), 0) << "a register changed";
    EXPECT_EQ(ctx.r3, 0x1000u);
    EXPECT_EQ(memory.Snapshot(), memory_before) << "guest memory changed";
    const auto lines = log.lines();
    // Fatal on purpose: the checks below index lines[0], which must exist.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_EQ(lines[0].category, "krnl");
    EXPECT_EQ(lines[0].message, line);
  }
}

}  // namespace
