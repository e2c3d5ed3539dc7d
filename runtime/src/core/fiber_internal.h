#pragma once

// What the host thread layer needs of the fibers.

namespace qel::thread::internal {

// True while the calling thread runs a fiber made by Fiber::Create.
bool OnCreatedFiber();

// For a thread the runtime did not start, which can only end on its own
// stack: switches from the running created fiber back to the thread's
// converted fiber, which then ends the thread with `exit_code`. Returns only
// when the thread has no converted fiber to return to.
void ReturnToRootFiberForExit(int exit_code);

// The calling thread ends, on its own stack: frees a created fiber that was
// destroyed while it ran and detaches the thread's converted fiber, which
// may then be destroyed from any thread.
void EndThreadFibers();

}  // namespace qel::thread::internal
