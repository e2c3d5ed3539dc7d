#pragma once

// What the host fault tests share: a guarded page and the order in which
// handlers were asked.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qel/core/exception_handler.h"
#include "qel/core/memory.h"

namespace exception_handler_test {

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

}  // namespace exception_handler_test
