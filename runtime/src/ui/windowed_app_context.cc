#include "qel/ui/windowed_app_context.h"

#include <utility>

#include "qel/core/logging.h"
#include "qel/core/thread.h"
#include "qel/ui/window.h"

namespace qel::ui {

WindowedAppContext::WindowedAppContext() : ui_thread_id_(thread::current_thread_system_id()) {}

WindowedAppContext::~WindowedAppContext() {
  quit_requested_.store(true, std::memory_order_release);
  notification_suppressed_.store(true, std::memory_order_release);
  // Still part of the destructor: a function that throws here ends the
  // process.
  ExecutePendingFunctionsFromUIThread(true);
  WaitForNotifiersToLeave();
}

bool WindowedAppContext::IsInUIThread() const {
  return thread::current_thread_system_id() == ui_thread_id_;
}

bool WindowedAppContext::CallInUIThreadDeferred(std::function<void()> function) {
  {
    std::lock_guard lock(pending_functions_mutex_);
    if (!accepting_functions_) return false;
    pending_functions_.push_back(std::move(function));
    if (notification_suppressed_.load(std::memory_order_acquire)) return true;
    // Counted while accepting, under the lock: once the final pass has
    // stopped accepting, no new wake-up request can begin.
    ++notifiers_in_flight_;
  }
  NotifyUILoopOfPendingFunctions();
  {
    std::lock_guard lock(pending_functions_mutex_);
    if (--notifiers_in_flight_ == 0) notifiers_left_.notify_all();
  }
  return true;
}

bool WindowedAppContext::CallInUIThread(std::function<void()> function) {
  if (IsInUIThread()) {
    function();
    return true;
  }
  return CallInUIThreadDeferred(std::move(function));
}

bool WindowedAppContext::CallInUIThreadSynchronous(std::function<void()> function) {
  if (IsInUIThread()) {
    function();
    return true;
  }
  thread::Fence fence;
  bool queued = CallInUIThreadDeferred([&fence, function = std::move(function)]() {
    function();
    fence.Signal();
  });
  if (queued) fence.Wait();
  return queued;
}

void WindowedAppContext::ExecutePendingFunctionsFromUIThread(bool is_final) {
  std::unique_lock lock(pending_functions_mutex_);
  while (!pending_functions_.empty()) {
    std::function<void()> function = std::move(pending_functions_.front());
    pending_functions_.pop_front();
    // Never called under the lock: the function may queue more work, which
    // this pass then runs after what was queued before it.
    lock.unlock();
    function();
    lock.lock();
  }
  // Cleared only once the queue is empty under the lock, so every function
  // that was accepted has run.
  if (is_final) accepting_functions_ = false;
}

void WindowedAppContext::QuitFromUIThread() {
  bool was_quit_requested = quit_requested_.exchange(true, std::memory_order_acq_rel);
  ExecutePendingFunctionsFromUIThread(true);
  if (!was_quit_requested) PlatformQuitFromUIThread();
}

void WindowedAppContext::ShutdownFromUIThread() {
  QuitFromUIThread();
  WaitForNotifiersToLeave();
}

void WindowedAppContext::WaitForNotifiersToLeave() {
  std::unique_lock lock(pending_functions_mutex_);
  notifiers_left_.wait(lock, [this] { return notifiers_in_flight_ == 0; });
}

std::unique_ptr<Window> WindowedAppContext::CreatePlatformWindow(
    std::string_view title, std::uint32_t /*desired_logical_width*/,
    std::uint32_t /*desired_logical_height*/) {
  QEL_LOG_ERROR(log::core(), "Window '{}' not created: this application context has no windows",
                title);
  return nullptr;
}

}  // namespace qel::ui
