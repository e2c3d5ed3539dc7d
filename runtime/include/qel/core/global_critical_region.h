#pragma once

// The global critical region: one process-wide recursive lock that serialises
// guest reservation sequences (load-and-reserve / store-conditional in the
// translated code) with the runtime's shared kernel and emulation tables.
//
// Any thread may take it, and its holder may take it again; each lock needs
// one unlock. It comes first in every lock order: code may take other locks
// while holding it, never the reverse.
//
// Contract with translated code: the program locks and unlocks the very
// std::recursive_mutex that mutex() returns, with the standard library's own
// calls, so it stays a plain std::recursive_mutex shared across the library
// boundary, created on first use and never destroyed before the process ends.
//
//   auto lock = qel::thread::global_critical_region::AcquireDirect();

#include <mutex>

namespace qel::thread {

class global_critical_region {
 public:
  static std::recursive_mutex& mutex();

  // Locks the region (blocking); the lock is released with the result.
  std::unique_lock<std::recursive_mutex> Acquire() {
    return std::unique_lock<std::recursive_mutex>(mutex());
  }
  static std::unique_lock<std::recursive_mutex> AcquireDirect() {
    return std::unique_lock<std::recursive_mutex>(mutex());
  }
};

}  // namespace qel::thread
