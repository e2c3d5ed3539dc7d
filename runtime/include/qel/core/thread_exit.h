#pragma once

// Work a thread leaves to be done when it ends, for state kept per thread
// that must be given back. Use it in place of a thread_local object with a
// destructor: the Windows build's C++ runtime keeps thread_local objects in
// blocks the thread library frees at thread end, and may run their
// destructors after that, on freed memory.
//
// Threads: CallAtThreadExit from any thread, for the calling thread. The
// callbacks run on that thread as it ends (its thread-local storage may be
// gone by then: give them what they need in `argument`), newest first. A
// callback registered while the process exits may not run.

namespace qel::thread {

void CallAtThreadExit(void (*callback)(void* argument), void* argument);

}  // namespace qel::thread
