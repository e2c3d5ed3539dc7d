#pragma once

// The UI thread and its queue of work posted by other threads.
//
// The context belongs to the thread that constructs it, the UI thread:
// windows, menus, presenters' window side, ImGui drawers and dialogs are
// touched only there. Any thread hands work to the UI thread through the
// CallInUIThread* operations; functions run one at a time, in the order they
// were queued. A host implementation runs the platform's message loop, wakes
// it from other threads (NotifyUILoopOfPendingFunctions) and ends it
// (PlatformQuitFromUIThread).
//
// Quitting runs a final pass: everything accepted until the queue is empty
// runs, then the context refuses new work (the CallInUIThread* operations
// return false, except those that run inline on the UI thread). Nothing
// accepted is ever dropped.
//
// A host implementation calls ShutdownFromUIThread first in its destructor,
// so that no other thread is still inside its NotifyUILoopOfPendingFunctions
// when its own members go away.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace qel::ui {

class Window;

class WindowedAppContext {
 public:
  virtual ~WindowedAppContext();
  WindowedAppContext(const WindowedAppContext&) = delete;
  WindowedAppContext& operator=(const WindowedAppContext&) = delete;

  bool IsInUIThread() const;

  // Any thread. Queues the function behind those pending; it never runs
  // inside this call. False when the context no longer accepts work (the
  // function is destroyed without being called).
  bool CallInUIThreadDeferred(std::function<void()> function);
  // Any thread. On the UI thread the function runs at once (true);
  // elsewhere as CallInUIThreadDeferred.
  bool CallInUIThread(std::function<void()> function);
  // Any thread. On the UI thread the function runs at once (true);
  // elsewhere the caller blocks until the UI thread has run it, or gets
  // false at once when the context refuses it. Must not be called by a
  // thread that the UI thread waits for.
  bool CallInUIThreadSynchronous(std::function<void()> function);

  // UI thread. Runs the queue until it is empty, including functions queued
  // meanwhile; the final pass then stops accepting work. Modal loops on the
  // UI thread call it with false to keep the queue running.
  void ExecutePendingFunctionsFromUIThread(bool is_final = false);

  // UI thread. Sets the quit flag, runs the final pass and, the first time,
  // ends the platform's message loop.
  void QuitFromUIThread();
  // Modal wait loops stop waiting when it turns true. Never cleared.
  bool IsQuitRequested() const { return quit_requested_.load(std::memory_order_acquire); }

  // Wakes the UI loop so that it runs a non-final pass soon. Any thread, any
  // number of times; one wake-up may serve many queued functions.
  virtual void NotifyUILoopOfPendingFunctions() = 0;

 protected:
  WindowedAppContext();

  // Makes the platform's message loop end; called at most once.
  virtual void PlatformQuitFromUIThread() = 0;

  // The platform window for Window::Create, with the startup size already
  // chosen. The base has no windows: it logs an error and returns null.
  virtual std::unique_ptr<Window> CreatePlatformWindow(std::string_view title,
                                                       std::uint32_t desired_logical_width,
                                                       std::uint32_t desired_logical_height);

  // UI thread, from the host implementation's destructor: quits (if not yet)
  // and waits until no other thread is inside NotifyUILoopOfPendingFunctions.
  void ShutdownFromUIThread();

 private:
  friend class Window;

  void WaitForNotifiersToLeave();

  const std::uint32_t ui_thread_id_;
  // Written on the UI thread only.
  std::atomic<bool> quit_requested_{false};
  // Set by the destructor: from then on queued functions wake nothing.
  std::atomic<bool> notification_suppressed_{false};

  std::mutex pending_functions_mutex_;
  // Guarded by pending_functions_mutex_.
  std::deque<std::function<void()>> pending_functions_;
  bool accepting_functions_ = true;  // cleared by the final pass, never set again
  // Callers of CallInUIThreadDeferred between queueing and the end of their
  // wake-up request; shutdown waits for 0 on notifiers_left_.
  std::uint32_t notifiers_in_flight_ = 0;
  std::condition_variable notifiers_left_;
};

}  // namespace qel::ui
