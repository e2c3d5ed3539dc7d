#pragma once

// Ending a thread from a fiber on Windows (fiber_win.cc, for Thread::Exit).

namespace qel::thread::internal {

// Ends the calling thread. Called on a created fiber, it first goes back to
// the thread's own fiber, so that the thread-exit hooks (thread-local
// destructors among them) run on the thread's own stack, not on a fiber
// stack that may be freed. Never returns.
[[noreturn]] void EndCurrentThread(unsigned long exit_code);

}  // namespace qel::thread::internal
