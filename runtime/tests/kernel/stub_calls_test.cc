// Calling the stub exports of xboxkrnl, xam and xbdm: one warning line each,
// and the guest exactly as it was.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qel/core/log_setup.h"
#include "qel/core/logging.h"
#include "qel/system/export_registry.h"
#include "qel/system/ppc_context.h"
#include "qel_test/guest_buffer.h"
#include "qel_test/log_capture.h"
#include "stub_export_names.h"

// The two xam stubs the translated title calls directly, declared as its
// code declares them.
extern "C" void __imp__XNetLogonGetTitleID(PPCContext& ctx, std::uint8_t* base);
extern "C" void __imp__XNetLogonGetMachineID(PPCContext& ctx, std::uint8_t* base);
extern "C" void __imp__KeEnableFpuExceptions(PPCContext& ctx, std::uint8_t* base);
extern "C" void __imp__DmGo(PPCContext& ctx, std::uint8_t* base);

namespace {

// One stub as the tests need it: what to call, the text its log line begins with and the file that
// line must point to. Since the name carries the prefix, name + " STUB" is the whole expected
// message.
struct Stub {
  std::string name;  // "__imp__<Export>"
  PPCFunc* function;
  // Points at a string literal, so nothing owns it and it outlives the vector. Stubs of one module
  // hold the very same pointer, and the line order check relies on that.
  const char* source;  // path ending of the file that defines it
};

// Every stub, in the order of the registry (that is, of its module's list).
std::vector<Stub> AllStubs() {
  struct Module {
    std::span<const char* const> names;
    const char* source;
  } modules[] = {
      {qel::test::XboxkrnlStubNames(), "/kernel/xboxkrnl/xboxkrnl_exports.inc"},
      {qel::test::XamStubNames(), "/kernel/xam/xam_exports.inc"},
      {qel::test::XbdmStubNames(), "/kernel/xbdm/xbdm_exports.inc"},
  };
  // std::less<> lets find take a string_view, so the walk over the registry builds no std::string
  // for each lookup. The keys carry the prefix because the registry names do.
  std::map<std::string, const char*, std::less<>> source_of;
  for (const Module& module : modules) {
    for (const char* export_name : module.names) {
      source_of.emplace(std::string("__imp__") + export_name, module.source);
    }
  }
  std::vector<Stub> stubs;
  // Walking the registry instead of the lists keeps registration order and supplies the function
  // pointers. Entries in none of the lists are skipped, KeEnableFpuExceptions among them. A listed
  // name that never registered is missing from the result and lowers the count checked in
  // EveryStubIsFound.
  for (const auto& [name, function] : qel::ppc::GetPPCFuncRegistry()) {
    if (const auto it = source_of.find(std::string_view(name)); it != source_of.end()) {
      stubs.push_back({name, function, it->second});
    }
  }
  return stubs;
}

// A context whose every byte differs from its neighbours, so any write shows.
PPCContext PatternContext(std::uint64_t r3) {
  PPCContext ctx;
  auto* bytes = reinterpret_cast<std::uint8_t*>(&ctx);
  // The bytes run 7, 66, 125, 184, 243, 46 and so on modulo 256. As 59 is odd, the sequence
  // repeats only after 256 bytes.
  for (std::size_t i = 0; i < sizeof(ctx); ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 59 + 7);
  }
  // Set after the fill, which would overwrite it. r1 is the stack pointer in the PowerPC calling
  // convention, and 0xF000 lies inside a 0x10000-byte guest buffer.
  ctx.r1 = 0xF000;
  ctx.r3 = r3;
  return ctx;
}

// Compares raw bytes, so a new register in PPCContext is covered without a change here. It only
// means something when one side is a copy of the other taken just before the call.
bool SameContext(const PPCContext& a, const PPCContext& b) {
  return std::memcmp(&a, &b, sizeof(PPCContext)) == 0;
}

using qel::test::LocationSink;

// The terms are xboxkrnl, xam and xbdm, 1891 in all. The later loops over AllStubs would pass on
// an empty list, so this count is what shows that they cover anything.
TEST(StubCalls, EveryStubIsFound) { EXPECT_EQ(AllStubs().size(), 465u + 1171u + 255u); }

TEST(StubCalls, EachLogsOneWarningInKrnlAndLeavesTheGuestAsItWas) {
  qel::test::LogCapture capture;
  qel::test::GuestBuffer memory(0x10000, 0xA5);
  // Puts a recognizable value where r1 points, so the stack slot differs from the 0xA5 fill around
  // it.
  memory.Write64(0xF000, 0x0123456789ABCDEFull);
  const std::vector<std::uint8_t> memory_before = memory.Snapshot();
  for (const Stub& stub : AllStubs()) {
    SCOPED_TRACE(stub.name);
    // Drops the previous stub's line; the check for exactly one line depends on it.
    capture.Clear();
    // r3 holds both the first argument and the return value in the PowerPC convention. A stub that
    // leaves it alone therefore hands the caller its own first argument back as the result.
    PPCContext ctx = PatternContext(0x00000000DEADBEEFull);
    const PPCContext before = ctx;
    stub.function(ctx, memory.base());
    EXPECT_TRUE(SameContext(ctx, before)) << "a register changed";
    EXPECT_EQ(ctx.r3, 0x00000000DEADBEEFull);
    // Stops the test at the first change: all stubs share this memory, so each later comparison
    // would fail too and hide which stub did it.
    ASSERT_EQ(memory.Snapshot(), memory_before) << "guest memory changed";
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_EQ(lines[0].category, "krnl");
    EXPECT_EQ(lines[0].message, stub.name + " STUB");
  }
}

TEST(StubCalls, LineNamesTheStubsOwnFileLineAndFunction) {
  auto sink = std::make_shared<LocationSink>();
  qel::GetLoggerRaw(qel::log::krnl());  // early logging: the row has a logger
  qel::AddSink(qel::log::krnl(), sink);
  qel::SetCategoryLevel(qel::log::krnl(), spdlog::level::info);
  qel::test::GuestBuffer memory;
  // Fetched once and used for both the calls and the checks, so that line i belongs to stub i.
  const std::vector<Stub> stubs = AllStubs();
  for (const Stub& stub : stubs) {
    PPCContext ctx = PatternContext(1);
    stub.function(ctx, memory.base());
  }
  // Taken out before the snapshot is read, so the list can no longer grow and the sink does not
  // stay attached to the category.
  qel::RemoveSink(qel::log::krnl(), sink);

  const auto lines = sink->Snapshot();
  ASSERT_EQ(lines.size(), stubs.size());
  for (std::size_t i = 0; i < stubs.size(); ++i) {
    SCOPED_TRACE(stubs[i].name);
    // Only the ending is compared, because the leading directories depend on where the sources are
    // built.
    EXPECT_TRUE(std::string_view(lines[i].file).ends_with(stubs[i].source)) << lines[i].file;
    EXPECT_EQ(lines[i].function, stubs[i].name);
    EXPECT_EQ(lines[i].message, stubs[i].name + " STUB");
    // One stub per row of its list, in registration order: lines grow within
    // a list.
    if (i > 0 && stubs[i - 1].source == stubs[i].source) {
      EXPECT_GT(lines[i].line, lines[i - 1].line) << "after " << stubs[i - 1].name;
    } else {
      // The first stub of a list has no predecessor in its file, so a real line number is all that
      // can be asked of it.
      EXPECT_GT(lines[i].line, 0);
    }
  }
}

TEST(StubCalls, KrnlAtErrorOrAboveSilencesEveryStub) {
  // All three rank above warn, the level the stubs log at, so each one must filter their lines
  // out.
  const spdlog::level::level_enum levels[] = {spdlog::level::err, spdlog::level::critical,
                                              spdlog::level::off};
  qel::test::GuestBuffer memory;
  const std::vector<Stub> stubs = AllStubs();
  for (const spdlog::level::level_enum level : levels) {
    SCOPED_TRACE(spdlog::level::to_string_view(level).data());
    qel::test::LogCapture capture;
    // Has to follow the construction of the capture, which opens every category down to trace and
    // would undo a level set earlier.
    qel::SetCategoryLevel(qel::log::krnl(), level);
    for (const Stub& stub : stubs) {
      PPCContext ctx = PatternContext(0x42);
      const PPCContext before = ctx;
      stub.function(ctx, memory.base());
      // With its line filtered out, a stub must still leave the registers alone.
      EXPECT_TRUE(SameContext(ctx, before)) << stub.name;
    }
    EXPECT_EQ(capture.Count("STUB"), 0);
  }
}

TEST(StubCalls, EveryCallOfAStubLogsAgain) {
  qel::test::LogCapture capture;
  qel::test::GuestBuffer memory;
  PPCContext ctx = PatternContext(9);
  // The running total must equal i: after the third call it is 3, where a warning given once per
  // stub would still show 1.
  for (int i = 1; i <= 10; ++i) {
    __imp__XNetLogonGetTitleID(ctx, memory.base());
    EXPECT_EQ(capture.Count(spdlog::level::warn, "__imp__XNetLogonGetTitleID STUB", "krnl"), i);
  }
}

TEST(StubCalls, TitleIdKeepsTheConstantTheTitlePassed) {
  qel::test::LogCapture capture;
  qel::test::GuestBuffer memory;
  for (const std::uint64_t title_constant : {9u, 5u, 2u}) {
    SCOPED_TRACE(title_constant);
    PPCContext ctx = PatternContext(title_constant);
    __imp__XNetLogonGetTitleID(ctx, memory.base());
    EXPECT_EQ(ctx.r3, title_constant);
    // The low word on its own is what guest code working with 32-bit values reads, so 9 must still
    // be 9 there.
    EXPECT_EQ(static_cast<std::uint32_t>(ctx.r3), title_constant);
  }
}

TEST(StubCalls, MachineIdKeepsTheBufferAddressAsASuccessStatus) {
  qel::test::LogCapture capture;
  qel::test::GuestBuffer memory(0x10000, 0xBE);  // guest stacks are filled with 0xBE
  constexpr std::uint32_t kStackBuffer = 0xFE40;
  memory.Write64(kStackBuffer, 0x1122334455667788ull);
  PPCContext ctx = PatternContext(kStackBuffer);
  __imp__XNetLogonGetMachineID(ctx, memory.base());
  EXPECT_EQ(ctx.r3, kStackBuffer);
  // An NT status is a failure when it is negative as a signed 32-bit number. 0xFE40 is 65088, so a
  // caller that tests the sign takes the untouched address for success.
  EXPECT_GE(static_cast<std::int32_t>(static_cast<std::uint32_t>(ctx.r3)), 0);
  // The title gets that success although its buffer still holds what was there before the call.
  EXPECT_EQ(memory.Read64(kStackBuffer), 0x1122334455667788ull);
  EXPECT_EQ(capture.Count(spdlog::level::warn, "__imp__XNetLogonGetMachineID STUB", "krnl"), 1);
}

TEST(StubCalls, KeEnableFpuExceptionsIsSilentAndChangesNothing) {
  // The last two values have bits in the upper half of the register. Cutting 0xFFFFFFFF00000001 to
  // 32 bits would leave 1, and the 64-bit comparison would show it.
  const std::uint64_t arguments[] = {0, 1, 0xFFFFFFFFull, 0xFFFFFFFF00000001ull,
                                     0x123456789ABCDEF0ull};
  qel::test::GuestBuffer memory(0x10000, 0x5A);
  const std::vector<std::uint8_t> memory_before = memory.Snapshot();
  for (const std::uint64_t argument : arguments) {
    SCOPED_TRACE(argument);
    qel::test::LogCapture capture;  // every category open down to trace
    PPCContext ctx = PatternContext(argument);
    const PPCContext before = ctx;
    __imp__KeEnableFpuExceptions(ctx, memory.base());
    EXPECT_TRUE(SameContext(ctx, before));
    EXPECT_EQ(ctx.r3, argument);
    EXPECT_EQ(memory.Snapshot(), memory_before);
    // The streamed message is evaluated only when the check fails, so lines()[0] is read only if
    // there is a line.
    EXPECT_TRUE(capture.lines().empty()) << capture.lines()[0].message;
  }
}

// Run alone in its process (ctest runs each case on its own), so these are
// the first stub calls there: the "krnl" category comes into being once.
TEST(StubCalls, FirstCallsOnTwoThreadsAtOnceRegisterKrnlOnceAndBothLog) {
  qel::test::LogCapture capture;
  // Each thread builds its buffer and context first and then waits here for the other, so the two
  // stub calls start as close together as possible.
  std::latch start(2);
  // Guest memory and context are local to each thread and the results go to separate variables,
  // which leaves the logging as the part both calls share.
  auto caller = [&start](PPCFunc* stub, std::uint64_t r3, std::uint64_t* r3_after) {
    qel::test::GuestBuffer memory;
    PPCContext ctx = PatternContext(r3);
    start.arrive_and_wait();
    stub(ctx, memory.base());
    *r3_after = ctx.r3;
  };
  std::uint64_t first_r3 = 0;
  std::uint64_t second_r3 = 0;
  std::thread first(caller, &__imp__XNetLogonGetTitleID, 9, &first_r3);
  std::thread second(caller, &__imp__DmGo, 0x7EFFFF00, &second_r3);
  // Both joins come before the checks, since the threads write first_r3 and second_r3 without a
  // lock.
  first.join();
  second.join();

  int krnl_rows = 0;
  for (const qel::LogCategoryEntry& entry : qel::GetAllCategories()) {
    // The comparison adds 1 for a match and 0 otherwise, so two rows of that name would give 2.
    krnl_rows += entry.name == "krnl";
  }
  EXPECT_EQ(krnl_rows, 1);
  EXPECT_EQ(capture.Count(spdlog::level::warn, "__imp__XNetLogonGetTitleID STUB", "krnl"), 1);
  EXPECT_EQ(capture.Count(spdlog::level::warn, "__imp__DmGo STUB", "krnl"), 1);
  EXPECT_EQ(first_r3, 9u);
  EXPECT_EQ(second_r3, 0x7EFFFF00u);
}

}  // namespace
