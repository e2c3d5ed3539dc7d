// Debug and exception exports through their shims: thread naming reaches the
// guest thread and its host thread, bug checks log their STOP line, and every
// break returns to the guest when no debugger is attached.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/debug.h"
#include "qel/core/thread.h"
#include "qel/core/wait_handle.h"
#include "qel/memory/xmemory.h"
#include "qel/system/export_registry.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xthread.h"
#include "qel_test/export_call.h"
#include "qel_test/guest_buffer.h"
#include "qel_test/guest_runtime.h"
#include "qel_test/log_capture.h"
#include "runtime_export_call.h"

namespace {

using qel::system::object_ref;
using qel::system::XThread;
using qel::system::XHostThread;
using qel::test::CallRuntimeExport;
using qel::test::GuestRuntime;
using qel::test::LogCapture;

// Put in the first word of a record, this code turns RtlRaiseException into a request to name a
// thread. The other codes used below end in a debug break.
constexpr std::uint32_t kSetThreadName = 0x406D1388;
constexpr std::uint32_t kCppThrow = 0xE06D7363;
// Stands in the thread id parameter for whichever guest thread makes the call. On a host thread
// that runs no guest thread it names nothing.
constexpr std::uint32_t kCallingThread = 0xFFFFFFFF;
// The bug check test compares this with the whole message, so it must match the logged text to the
// letter.
constexpr const char* kBreakLine = "Debug break without an attached debugger; continuing";

// Gives each test its own guest runtime and one 0x200-byte guest block. Record rewrites that block
// on every call, so a record's address stays the same and its contents last only until the next
// Record call.
class DebugExports : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    // GTEST_SKIP returns from SetUp, so the block is not allocated and the test body does not run.
    if (qel::debug::IsDebuggerAttached()) GTEST_SKIP() << "breaks would stop in the debugger";
    block_ = guest_.memory().SystemHeapAlloc(0x200);
    ASSERT_NE(block_, 0u);
  }

  // An exception record with `code` and the thread-naming parameters; the
  // name, when given, is stored NUL-terminated behind it. Returns the record's
  // guest address.
  std::uint32_t Record(std::uint32_t code, const std::string* name, std::uint32_t thread_id) {
    // The record fills bytes 0 to 35 of the block and the name starts at byte 256, which leaves
    // 256 bytes for the name and its NUL.
    const std::uint32_t name_address = block_ + 0x100;
    guest_.Write32(block_, code);
    guest_.Write32(block_ + 4, 0);
    guest_.Write32(block_ + 8, 0);
    guest_.Write32(block_ + 12, 0x82000000);
    // The count of 4 covers the words at offsets 20 to 32. The name pointer is the second of them
    // and the thread id the third.
    guest_.Write32(block_ + 16, 4);
    guest_.Write32(block_ + 20, 0x1000);
    // Without a name the pointer is 0, so text left in the block by an earlier call is not
    // reached.
    guest_.Write32(block_ + 24, name ? name_address : 0);
    guest_.Write32(block_ + 28, thread_id);
    guest_.Write32(block_ + 32, 0);
    if (name) {
      std::uint8_t* text = guest_.memory().TranslateVirtual(name_address);
      std::memcpy(text, name->c_str(), name->size() + 1);
    }
    return block_;
  }

  // The full name carries the thread's handle as eight upper-case hex digits: "Render" on handle
  // 0xF8000010 gives "Render (F8000010)".
  std::string ExpectedName(const std::string& name, const XThread& thread) {
    char handle[16];
    std::snprintf(handle, sizeof(handle), "%08X", thread.handle());
    return name + " (" + handle + ")";
  }

  GuestRuntime guest_;
  std::uint32_t block_ = 0;
};

// The host's own record of the calling thread's name.
std::string HostThreadName() {
  // thread-self resolves to the thread that opens the file, so this must run on the thread whose
  // name is wanted. If the file cannot be opened, the result is an empty string.
  std::ifstream comm("/proc/thread-self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST_F(DebugExports, NamingTheCallingThreadReachesItsHostThread) {
  // Cleaning works on bytes, not characters: the two UTF-8 bytes C3 BC become two question marks.
  // In the last row 0x01, 0x1F, 0x80 and 0xFF are replaced, while space, 0x7E and 0x7F stay. The
  // second name is split into two literals because a following "b" would be read as another hex
  // digit.
  struct Case {
    std::string name;
    std::string cleaned;
  } cases[] = {
      {"Main\tThread", "Main?Thread"},
      {"a\xC3\xBC"
       "b",
       "a??b"},
      {"Render", "Render"},
      {std::string("\x01\x1F \x7E\x7F\x80\xFF", 7), "?? ~\x7F??"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cleaned);
    const std::uint32_t record = Record(kSetThreadName, &c.name, kCallingThread);
    std::string host_name;
    // The raise has to happen inside this thread's own function, because kCallingThread means the
    // caller. The lambda holds the locals by reference, so the wait below must finish before they
    // are read or go out of scope.
    object_ref<XThread> thread(new XHostThread(guest_.kernel_state(), 0, 0, [&] {
      CallRuntimeExport(guest_, "RtlRaiseException", {record});
      host_name = HostThreadName();
      return 0;
    }));
    ASSERT_EQ(thread->Create(), qel::X_STATUS_SUCCESS);
    ASSERT_NE(thread->thread(), nullptr);
    ASSERT_EQ(qel::thread::Wait(thread->thread(), false), qel::thread::WaitResult::kSuccess);
    const std::string expected = ExpectedName(c.cleaned, *thread);
    EXPECT_EQ(thread->name(), expected);
    EXPECT_EQ(thread->thread()->name(), expected);
    // The host keeps only the start of the name. "Main?Thread" with its handle is 22 characters
    // long and is cut to the limit, whereas both name() calls return it in full.
    EXPECT_EQ(host_name, expected.substr(0, qel::thread::kMaxThreadNameLength));
  }
}

TEST_F(DebugExports, NamingAThreadByIdNamesThatThreadOnly) {
  LogCapture capture;
  // Registered threads that were never started.
  object_ref<XThread> first(new XThread(guest_.kernel_state(), 0, 0, 0, 0, 0, false, false));
  object_ref<XThread> second(new XThread(guest_.kernel_state(), 0, 0, 0, 0, 0, false, false));
  const std::string name = "Audio";
  // Both Record calls write the same bytes to the same address, so this context shows the
  // registers the export starts with. Naming returns nothing, hence r3 must still hold the
  // record's address.
  const PPCContext before =
      qel::test::ExportCallContext({Record(kSetThreadName, &name, second->thread_id())});
  const PPCContext after = CallRuntimeExport(guest_, "RtlRaiseException",
                                             {Record(kSetThreadName, &name, second->thread_id())});
  EXPECT_EQ(after.r3, before.r3);
  EXPECT_EQ(second->name(), ExpectedName("Audio", *second));
  EXPECT_EQ(first->name(), "");
  EXPECT_EQ(
      capture.Count(spdlog::level::debug,
                    "SetThreadName(" + std::to_string(second->thread_id()) + ", Audio)", "krnl"),
      1);
}

TEST_F(DebugExports, NamingAThreadThatDoesNotExistChangesAndLogsNothing) {
  object_ref<XThread> thread(new XThread(guest_.kernel_state()));
  const std::string name = "Ghost";
  // Starts after the thread is built, because the check below wants no lines at all and not just
  // no naming line.
  LogCapture capture;
  // No thread with that id; and the calling host thread runs no guest thread.
  for (const std::uint32_t id : {thread->thread_id() + 1000, kCallingThread}) {
    SCOPED_TRACE(id);
    // Drops the previous id's lines, so that a stray line fails only the pass that logged it.
    capture.Clear();
    CallRuntimeExport(guest_, "RtlRaiseException", {Record(kSetThreadName, &name, id)});
    EXPECT_EQ(thread->name(), "");
    EXPECT_TRUE(capture.lines().empty());
  }
}

TEST_F(DebugExports, NamingWithoutANameLogsAndChangesNothing) {
  object_ref<XThread> thread(new XThread(guest_.kernel_state()));
  LogCapture capture;
  CallRuntimeExport(guest_, "RtlRaiseException",
                    {Record(kSetThreadName, nullptr, thread->thread_id())});
  EXPECT_EQ(thread->name(), "");
  EXPECT_EQ(capture.Count(spdlog::level::debug, "SetThreadName called with null name_ptr", "krnl"),
            1);
  // The naming code counts as handled even when the name is missing, so it does not go on to the
  // break.
  EXPECT_EQ(capture.Count(kBreakLine), 0);
}

TEST_F(DebugExports, RaisingWithoutARecordLogsAnErrorAndReturns) {
  LogCapture capture;
  // With record address 0 the export logs its error and then still breaks. The comparison takes in
  // every byte of the context, so both contexts must be built from the same argument.
  const PPCContext before = qel::test::ExportCallContext({0});
  const PPCContext after = CallRuntimeExport(guest_, "RtlRaiseException", {0});
  EXPECT_EQ(std::memcmp(&after, &before, sizeof(after)), 0) << "a register changed";
  EXPECT_EQ(capture.Count(spdlog::level::err, "without an exception record", "krnl"), 1);
  EXPECT_EQ(capture.Count(spdlog::level::warn, kBreakLine, "core"), 1);
}

TEST_F(DebugExports, BugChecksLogTheirStopLineThenBreakAndReturn) {
  // The KeBugCheck row puts 7 in the four argument registers after the code and still expects
  // zeros in the line. KeBugCheckEx prints all four, padded to eight digits: 0xABC becomes
  // 0x00000ABC.
  struct Case {
    const char* export_name;
    std::uint32_t args[5];  // KeBugCheck reads the first only
    const char* stop_line;
  } cases[] = {
      {"KeBugCheck",
       {0x1234, 7, 7, 7, 7},
       "*** STOP: 0x00001234 (0x00000000, 0x00000000, 0x00000000, 0x00000000)"},
      {"KeBugCheckEx",
       {0xDEADBEEF, 1, 0x80000000, 0xFFFFFFFF, 0xABC},
       "*** STOP: 0xDEADBEEF (0x00000001, 0x80000000, 0xFFFFFFFF, 0x00000ABC)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.export_name);
    LogCapture capture;
    const auto& a = c.args;
    const PPCContext before = qel::test::ExportCallContext({a[0], a[1], a[2], a[3], a[4]});
    const PPCContext after =
        CallRuntimeExport(guest_, c.export_name, {a[0], a[1], a[2], a[3], a[4]});
    EXPECT_EQ(std::memcmp(&after, &before, sizeof(after)), 0) << "a register changed";
    const auto lines = capture.lines();
    // The STOP line must come first, since an attached debugger would stop at the break that
    // follows it. The assertion also guards the indexing below.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, spdlog::level::debug);
    EXPECT_EQ(lines[0].category, "krnl");
    EXPECT_EQ(lines[0].message, c.stop_line);
    EXPECT_EQ(lines[1].message, kBreakLine);
  }
}

TEST_F(DebugExports, BreaksWithoutADebuggerReturnToTheGuest) {
  // DbgBreakPoint is given the record address too, which puts a known value in r3 that must
  // survive the call. A code of 0 in a real record is a different case from a record address of 0.
  struct Case {
    const char* name;
    const char* export_name;
    std::uint32_t code;  // RtlRaiseException only
  } cases[] = {
      {"DbgBreakPoint", "DbgBreakPoint", 0},
      {"a thrown guest exception", "RtlRaiseException", kCppThrow},
      {"an unrecognised exception", "RtlRaiseException", 0xC0000005},
      {"a code of 0", "RtlRaiseException", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    const std::uint32_t record = Record(c.code, nullptr, 0);
    const PPCContext before = qel::test::ExportCallContext({record});
    const PPCContext after = CallRuntimeExport(guest_, c.export_name, {record});
    EXPECT_EQ(std::memcmp(&after, &before, sizeof(after)), 0) << "a register changed";
    EXPECT_EQ(capture.Count(spdlog::level::warn, kBreakLine, "core"), 1);
  }
}

}  // namespace
