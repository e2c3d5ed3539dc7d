#pragma once

// What the wait engine needs of the host thread layer.

namespace qel::thread::internal {

class ThreadObject;

// An uninterruptible region: while the calling thread is inside one (they
// nest), a suspension or termination aimed at it waits until it leaves the
// outermost region. The dispatcher lock is only taken inside one, so a
// suspended or terminated thread never holds it. Async-signal-safe.
void EnterUninterruptibleRegion() noexcept;
void LeaveUninterruptibleRegion() noexcept;

// Called by a waiting thread each time its sleep is interrupted: acts on a
// suspension or termination aimed at it that its signal has not carried out
// (a wait woken by Dispatcher::Interrupt). Outside any region only.
void CheckRequests() noexcept;

// The calling thread's engine record, made on first use for threads the
// runtime did not start. Owned by the thread; valid until it ends.
ThreadObject* CurrentThreadObject();

}  // namespace qel::thread::internal
