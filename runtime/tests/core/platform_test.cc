/*
 * Tests loading of shared libraries and the filter for structured exceptions. The library tests
 * follow one test library through Load, LoadIfResident, moves and Close, checking after each step
 * which holder still answers for symbols. The exception tests pass codes to seh_filter and read
 * the outcome from its result and from seh_thread_state(), which keeps its values between calls
 * and is therefore cleared before each table case.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "qel/core/debug.h"
#include "qel/core/dynamic_library.h"
#include "qel/core/message_box.h"
#include "qel/core/seh.h"
#include "qel/core/socket.h"
#include "qel_test/log_capture.h"
#include "qel_test/temp_dir.h"

namespace {

using qel::platform::DynamicLibrary;

TEST(DynamicLibrary, LoadsByAbsolutePathAndFindsSymbols) {
  DynamicLibrary library;
  EXPECT_FALSE(library.is_open());
  // An empty holder answers a symbol request with null, both before the first Load and after
  // Close.
  EXPECT_EQ(library.GetRawSymbol("qel_test_library_answer"), nullptr);
  ASSERT_TRUE(library.Load(QEL_TEST_LIBRARY_PATH)) << library.error();
  EXPECT_TRUE(library.error().empty());
  auto answer = library.GetSymbol<int (*)()>("qel_test_library_answer");
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(library.GetRawSymbol("qel_no_such_symbol"), nullptr);
  EXPECT_EQ(library.GetRawSymbol(nullptr), nullptr);

  DynamicLibrary moved(std::move(library));
  // The move hands the library over, so the source reads as closed and only the target still finds
  // symbols.
  EXPECT_FALSE(library.is_open());
  EXPECT_NE(moved.GetRawSymbol("qel_test_library_answer"), nullptr);
  EXPECT_TRUE(moved.Close());
  EXPECT_FALSE(moved.is_open());
  EXPECT_EQ(moved.GetRawSymbol("qel_test_library_answer"), nullptr);
  EXPECT_TRUE(moved.Close());  // nothing held: nothing to refuse
}

TEST(DynamicLibrary, ResidentOnlyNeverLoads) {
  DynamicLibrary library;
  // The test library is not loaded by anyone here.
  EXPECT_FALSE(library.LoadIfResident(QEL_TEST_LIBRARY_PATH));
  EXPECT_NE(library.error().find("not loaded"), std::string::npos);
  DynamicLibrary holder;
  ASSERT_TRUE(holder.Load(QEL_TEST_LIBRARY_PATH));
  // The same call that failed above succeeds now, because holder has brought the library into the
  // process.
  ASSERT_TRUE(library.LoadIfResident(QEL_TEST_LIBRARY_PATH));
  EXPECT_NE(library.GetRawSymbol("qel_test_library_answer"), nullptr);

  // Move assignment unloads the target's own library first.
  DynamicLibrary other;
  ASSERT_TRUE(other.Load(QEL_TEST_LIBRARY_PATH));
  // Both sides refer to the same library, and holder keeps it loaded while the target gives up its
  // own reference and takes over the other.
  other = std::move(library);
  EXPECT_TRUE(other.is_open());
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wself-move"
  // Moving onto itself is what this checks.
  other = std::move(other);
#pragma GCC diagnostic pop
  EXPECT_TRUE(other.is_open());
}

TEST(StructuredExceptions, FilterAcceptsTheFaultCodes) {
  namespace p = qel::platform;
  // Result 1 means the code is accepted and recorded; 0 means it is turned away and the thread
  // state stays untouched.
  struct Case {
    std::uint32_t code;
    int result;
  } cases[] = {
      {0xC0000005, 1}, {0xC0000006, 1}, {0xC000001D, 1}, {0xC000008E, 1},
      {0xC0000094, 1}, {0xC00000FD, 1}, {0x80000003, 0}, {0x406D1388, 0},
      {0xC0000409, 0}, {0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.code);
    // Cleared for each case; otherwise a refused code would still show the values of the accepted
    // one before it.
    p::seh_thread_state() = {};
    p::SehExceptionRecord record{c.code, {1, 0xDEAD}};
    EXPECT_EQ(p::seh_filter(c.code, &record), c.result);
    EXPECT_EQ(p::seh_thread_state().exception_code, c.result ? c.code : 0u);
    EXPECT_EQ(p::seh_thread_state().exception_information[1], c.result ? 0xDEADu : 0u);
  }
  // Without a record the information words keep their earlier values.
  p::SehExceptionRecord earlier{0xC0000005, {1, 0xDEAD}};
  ASSERT_EQ(p::seh_filter(0xC0000005, &earlier), 1);
  // A null record is allowed, but only the code is updated, so the information words may belong to
  // an earlier exception.
  EXPECT_EQ(p::seh_filter(0xC0000094, nullptr), 1);
  EXPECT_EQ(p::seh_thread_state().exception_code, 0xC0000094u);
  EXPECT_EQ(p::seh_thread_state().exception_information[1], 0xDEADu);

  EXPECT_FALSE(p::seh_active());
  p::seh_active() = true;
  // The flag is separate for each thread: it was set to true on this one, yet a new thread starts
  // with false.
  std::thread([] { EXPECT_FALSE(qel::platform::seh_active()); }).join();
  p::seh_initialize();
  EXPECT_TRUE(p::g_seh_initialized.load());
}

}  // namespace
