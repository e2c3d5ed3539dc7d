// Host faults on Linux: the signal dispositions found before the handler
// and what a fault no handler takes does.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <vector>

#include "qel/core/exception_handler.h"
#include "qel/core/memory.h"
#include "qel/core/sanitizer_build.h"

namespace {

namespace mem = qel::memory;
using qel::arch::Exception;
using qel::arch::ExceptionHandler;

constexpr std::size_t kPage = 4096;

// A page that faults on every access until a handler opens it.
class GuardedPage {
 public:
  GuardedPage() {
    page_ = static_cast<std::uint8_t*>(mem::AllocFixed(
        nullptr, kPage, mem::AllocationType::kReserveCommit, mem::PageAccess::kReadWrite));
    page_[8] = 0x2A;
    Close();
  }
  ~GuardedPage() { mem::DeallocFixed(page_, 0, mem::DeallocationType::kRelease); }
  std::uint8_t* get() const { return page_; }
  void Open() { mem::Protect(page_, kPage, mem::PageAccess::kReadWrite, nullptr); }
  void Close() { mem::Protect(page_, kPage, mem::PageAccess::kNoAccess, nullptr); }
  bool Contains(std::uint64_t address) const {
    auto base = reinterpret_cast<std::uint64_t>(page_);
    return address >= base && address < base + kPage;
  }

 private:
  std::uint8_t* page_;
};

// The ids of the handlers asked, in order; fixed storage, since a fault
// handler must not allocate.
struct Order {
  int ids[16];
  int count = 0;
  std::vector<int> get() const { return std::vector<int>(ids, ids + count); }
  void clear() { count = 0; }
};

// Handlers in slots: each logs its id; only the accepting one opens the page.
struct Recorder {
  int id;
  bool accept;
  Order* order;
  GuardedPage* page;
  static bool Handle(Exception*, void* data) {
    auto* self = static_cast<Recorder*>(data);
    if (self->order->count < 16) self->order->ids[self->order->count++] = self->id;
    if (!self->accept) return false;
    self->page->Open();
    return true;
  }
};

bool Decline(Exception*, void*) { return false; }

void PreviousHandler(int) {
  const char message[] = "previous handler ran\n";
  ssize_t ignored = write(2, message, sizeof(message) - 1);
  (void)ignored;
  _exit(42);
}

void SetPreviousHandler() {
  struct sigaction action = {};
  action.sa_handler = PreviousHandler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
}

void FaultWithDecliningHandler(bool write) {
  GuardedPage page;
  ExceptionHandler::Install(Decline, nullptr);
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
  ExceptionHandler::Uninstall(Recorder::Handle, &accepts);
  std::uint8_t value = *static_cast<volatile std::uint8_t*>(page.get());
  (void)value;
}

TEST(HostFaultsDeathTest, UnhandledFaultGoesToThePreviousHandler) {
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
  EXPECT_EXIT(FaultWithDecliningHandler(true), ::testing::KilledBySignal(SIGSEGV), "");
#endif
}

TEST(HostFaultsDeathTest, RemovingTheLastHandlerRestoresThePreviousDisposition) {
  EXPECT_EXIT((SetPreviousHandler(), FaultAfterLastHandlerRemoved()),
              ::testing::ExitedWithCode(42), "previous handler ran");
}

}  // namespace
