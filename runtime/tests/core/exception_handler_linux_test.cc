// Host faults on Linux: the signal dispositions found before the handler
// and what a fault no handler takes does.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <vector>

#include "exception_handler_fixture.h"
#include "qel/core/exception_handler.h"
#include "qel/core/memory.h"
#include "qel/core/sanitizer_build.h"

namespace {

using namespace exception_handler_test;

// Handlers in slots: each logs its id; only the accepting one opens the page.
struct Recorder {
  int id;
  bool accept;
  Order* order;
  GuardedPage* page;
  static bool Handle(Exception*, void* data) {
    auto* self = static_cast<Recorder*>(data);
    // Ids past the sixteenth are dropped, as the array is fixed.
    if (self->order->count < 16) self->order->ids[self->order->count++] = self->id;
    if (!self->accept) return false;
    // The page must be open before the fault is reported as handled, or the repeated access would
    // fault again.
    self->page->Open();
    return true;
  }
};

bool Decline(Exception*, void*) { return false; }

void PreviousHandler(int) {
  const char message[] = "previous handler ran\n";
  // Only write and _exit are used, as both may be called from a signal handler. Returning instead
  // would run the faulting access again.
  ssize_t ignored = write(2, message, sizeof(message) - 1);
  (void)ignored;
  _exit(42);
}

void SetPreviousHandler() {
  // Zeroed flags leave SA_SIGINFO unset, so the one-argument sa_handler form applies.
  struct sigaction action = {};
  action.sa_handler = PreviousHandler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
}

void FaultWithDecliningHandler(bool write) {
  GuardedPage page;
  ExceptionHandler::Install(Decline, nullptr);
  // volatile keeps the compiler from dropping an access whose result is unused.
  volatile std::uint8_t* p = page.get();
  if (write) {
    *p = 1;
  } else {
    std::uint8_t value = *p;
    (void)value;
  }
}

void FaultAfterLastHandlerRemoved() {
  GuardedPage page;
  Order order;
  Recorder accepts{0, true, &order, &page};
  ExceptionHandler::Install(Recorder::Handle, &accepts);
  // Removal needs the same function and data pair. Were the recorder still installed, it would
  // open the page and the read would succeed, so the child would not exit with 42.
  ExceptionHandler::Uninstall(Recorder::Handle, &accepts);
  std::uint8_t value = *static_cast<volatile std::uint8_t*>(page.get());
  (void)value;
}

TEST(HostFaultsDeathTest, UnhandledFaultGoesToThePreviousHandler) {
  // The statement runs in a child process, so the signal setup never touches the test runner. The
  // previous handler must be set before Install so that it is the one found.
  EXPECT_EXIT((SetPreviousHandler(), FaultWithDecliningHandler(false)),
              ::testing::ExitedWithCode(42), "previous handler ran");
}

TEST(HostFaultsDeathTest, UnhandledFaultEndsTheProcess) {
#if defined(QEL_ADDRESS_SANITIZER)
  // The sanitizer's own handler came first; it reports the fault and exits.
  EXPECT_EXIT(FaultWithDecliningHandler(true), ::testing::ExitedWithCode(1), "AddressSanitizer");
#elif defined(QEL_THREAD_SANITIZER)
  EXPECT_EXIT(FaultWithDecliningHandler(true), ::testing::ExitedWithCode(66), "ThreadSanitizer");
#else
  // With no earlier handler, the default action for SIGSEGV ends the child.
  EXPECT_EXIT(FaultWithDecliningHandler(true), ::testing::KilledBySignal(SIGSEGV), "");
#endif
}

TEST(HostFaultsDeathTest, RemovingTheLastHandlerRestoresThePreviousDisposition) {
  EXPECT_EXIT((SetPreviousHandler(), FaultAfterLastHandlerRemoved()),
              ::testing::ExitedWithCode(42), "previous handler ran");
}

}  // namespace
