#pragma once

// Marks a host frame that a guest longjmp must not skip.
//
// The translated game's longjmp is a host longjmp: it leaves every native
// frame between the guest's longjmp and its setjmp without unwinding them, as
// the console's own longjmp leaves guest frames. That is sound for translated
// code, which keeps nothing in its host frames beyond what the setjmp site
// restores. A host frame that does keep something across a guest call
// (destructors to run, a binding, a lock, a saved register it puts back) must
// not be skipped: it carries a GuestJmpBarrier for the length of the call.
//
// Each barrier raises the calling thread's barrier depth while it lives. A
// setjmp site records the depth at which it ran; a longjmp at any other depth
// would skip (or land below) a barrier and ends the process instead.
//
// Threads: the depth belongs to the calling thread; barriers are scoped
// objects and never move between threads. A fiber switch saves the outgoing
// fiber's depth and gives the incoming fiber its own (ExchangeDepth).

#include <cstdint>

namespace qel::runtime {

class GuestJmpBarrier {
 public:
  GuestJmpBarrier() noexcept;
  ~GuestJmpBarrier();
  GuestJmpBarrier(const GuestJmpBarrier&) = delete;
  GuestJmpBarrier& operator=(const GuestJmpBarrier&) = delete;

  // The number of barriers live on the calling thread's current stack.
  static std::uint32_t Depth() noexcept;
  // Sets the calling thread's depth and returns the previous one; for the
  // fiber switch only, which carries a depth per stack.
  static std::uint32_t ExchangeDepth(std::uint32_t depth) noexcept;
};

}  // namespace qel::runtime
