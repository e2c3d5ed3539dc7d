// Host platform services on Linux: sockets over socketpair, a debug break
// without a tracer, and the signal a rethrown exception ends with.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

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

TEST(MessageBox, WithoutADisplayGoesToStandardError) {
  qel::test::ScopedEnv no_x11("DISPLAY", nullptr);
  qel::test::ScopedEnv no_wayland("WAYLAND_DISPLAY", nullptr);
  // Type 3 is past the three named kinds and falls back to the neutral word "message".
  struct Case {
    int type;
    const char* expected;
  } cases[] = {
      {0, "QelGlue (info): first line\n"},
      {1, "QelGlue (warning): first line\n"},
      {2, "QelGlue (error): first line\n"},
      {3, "QelGlue (message): first line\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ::testing::internal::CaptureStderr();
    qel::ShowSimpleMessageBox(static_cast<qel::SimpleMessageBoxType>(c.type), "first line");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expected);
  }
}

TEST(DynamicLibrary, MissingLibraryGivesAClearErrorAndEmptiesTheHolder) {
  qel::test::TempDir dir;
  DynamicLibrary library;
  // A good library is loaded first, so that is_open() being false below shows that a failed Load
  // also gives up what was held before.
  ASSERT_TRUE(library.Load(QEL_TEST_LIBRARY_PATH));
  std::string missing = (dir / "libqel_missing.so").string();
  EXPECT_FALSE(library.Load(missing));
  EXPECT_FALSE(library.is_open());
  EXPECT_NE(library.error().find("libqel_missing.so"), std::string::npos) << library.error();
  EXPECT_NE(library.error().find("No such file"), std::string::npos) << library.error();

  // Not a library at all.
  auto bogus = dir.WriteFile("libqel_bogus.so", "not an ELF file");
  EXPECT_FALSE(library.Load(bogus));
  // Only the presence of a message is checked, because its wording is up to the system loader.
  EXPECT_FALSE(library.error().empty());
}

TEST(DebugBreak, WithoutATracerLogsAndReturns) {
  // With a tracer attached the break would stop in it instead of logging and returning.
  if (qel::debug::IsDebuggerAttached()) GTEST_SKIP() << "a debugger is attached";
  qel::test::LogCapture capture;
  qel::debug::Break();
  EXPECT_EQ(capture.Count(spdlog::level::warn, "without an attached debugger", "core"), 1);
}

// Gives each test a connected pair of stream sockets. A value of -1 marks an end as closed, so a
// test that closes one itself has to store -1; otherwise TearDown would close that number again,
// perhaps after it had been reused.
class Sockets : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  int fds_[2] = {-1, -1};
};

TEST_F(Sockets, IoctlTranslatesTheConsoleCommands) {
  std::uint32_t on = 1;
  ASSERT_EQ(qel::net::socket_ioctl(fds_[0], qel::net::kGuestFIONBIO, &on), 0);
  char byte;
  // Had the command been ignored, this call would wait without end, as nothing has been sent yet.
  EXPECT_EQ(recv(fds_[0], &byte, 1, 0), -1);  // non-blocking now: nothing to read
  ASSERT_EQ(send(fds_[1], "hello", 5, 0), 5);
  // Preset to a value other than the answer, so the 5 must come from the call.
  std::uint32_t pending = 0xFFFF;
  ASSERT_EQ(qel::net::socket_ioctl(fds_[0], qel::net::kGuestFIONREAD, &pending), 0);
  EXPECT_EQ(pending, 5u);
}

TEST_F(Sockets, OtherCommandsAreRefused) {
  qel::test::LogCapture capture;
  // A socket of 0 in the table stands for fds_[0], filled in by the loop. The last row, cut to 32
  // bits, would be 0 and pass for a descriptor, so the full width has to be checked.
  struct Case {
    std::uint64_t socket;
    std::uint32_t command;
    bool null_argument;
  } cases[] = {
      {0, 0x5421, false},       // the host's own FIONBIO number
      {0, 0x541B, false},       // the host's own FIONREAD number
      {0, 0x40047307, false},   // SIOCATMARK
      {0, 0x8004667E, true},    // null argument
      {0x100000000ull, 0x8004667E, false},  // not a descriptor
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.command);
    std::uint64_t socket = c.socket ? c.socket : static_cast<std::uint64_t>(fds_[0]);
    std::uint32_t argument = 1;
    EXPECT_EQ(qel::net::socket_ioctl(socket, c.command, c.null_argument ? nullptr : &argument), -1);
  }
  // Each of the five refusals logs one error.
  EXPECT_EQ(capture.Count(spdlog::level::err, "socket_ioctl", "core"), 5);
}

TEST_F(Sockets, CloseReportsTheHostResult) {
  EXPECT_EQ(qel::net::socket_close(static_cast<std::uint64_t>(fds_[0])), 0);
  // No descriptor is opened between the two calls, so this test has not given the number a new
  // owner.
  EXPECT_EQ(qel::net::socket_close(static_cast<std::uint64_t>(fds_[0])), -1);  // already closed
  fds_[0] = -1;
  // A value that a 32-bit cut would turn into a live descriptor.
  EXPECT_EQ(qel::net::socket_close((1ull << 32) | static_cast<std::uint64_t>(fds_[1])), -1);
  char byte = 'x';
  // MSG_NOSIGNAL turns the write to a closed peer into an error result; without it SIGPIPE would
  // end the test program.
  EXPECT_EQ(send(fds_[1], &byte, 1, MSG_NOSIGNAL), -1);  // the peer is gone, fds_[1] is alive
}

// The rethrow takes no argument: it relies on what the filter has just stored, so the two calls
// must run in this order and on the same thread.
void FilterAndRethrow(std::uint32_t code) {
  qel::platform::SehExceptionRecord record{code, {1, 0x1000}};
  qel::platform::seh_filter(code, &record);
  qel::platform::seh_rethrow();
}

TEST(StructuredExceptionsDeathTest, RethrowEndsWithTheMatchingSignal) {
  struct Case {
    std::uint32_t code;
    int signal;
  } cases[] = {{0xC0000005, SIGSEGV}, {0xC000001D, SIGILL}, {0xC0000094, SIGFPE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.code);
    // The call runs in a child process, which the signal ends. The empty pattern accepts whatever
    // it prints.
    EXPECT_EXIT(FilterAndRethrow(c.code), ::testing::KilledBySignal(c.signal), "");
  }
}

}  // namespace
