// Completion of the guest's overlapped requests, at once or deferred to the
// "Kernel Dispatch" thread.

#include <chrono>
#include <cstdlib>
#include <exception>

#include "qel/core/global_critical_region.h"
#include "qel/core/log_setup.h"
#include "qel/core/logging.h"
#include "qel/core/thread.h"
#include "qel/core/wait_handle.h"
#include "qel/memory/xmemory.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xevent.h"
#include "qel/system/xthread.h"

namespace qel::system {

namespace {

// Deferred completions are held back this long, as the console's services
// answer no sooner.
constexpr std::chrono::milliseconds kDeferralDelay{100};
constexpr std::uint32_t kDispatchStackSize = 0x20000;

[[noreturn]] void DispatchFatal(const std::string& message) {
  QEL_LOG_CRITICAL(log::core(), "{}", message);
  // Abort runs no destructors or exit handlers, so the message has to be flushed first.
  FlushLogging();
  std::abort();
}

}  // namespace

object_ref<XHostThread> KernelState::dispatch_thread() const { return dispatch_thread_; }

// The common end of the immediate and deferred paths. The result fields are written before the
// event is set or the routine queued, so a guest woken by either finds them filled in. A zero or
// unresolved event handle skips only the event; the routine is still considered.
void KernelState::CompleteOverlappedEx(std::uint32_t overlapped, X_RESULT result,
                                       X_RESULT extended_error, std::uint32_t length) {
  auto* record = memory_->TranslateVirtual<XAM_OVERLAPPED*>(overlapped);
  record->result = result;
  record->extended_error = extended_error;
  record->length = length;
  if (const std::uint32_t event_handle = record->event) {
    if (object_ref<XEvent> event = object_table_.LookupObject<XEvent>(event_handle)) {
      event->Set(0, false);
    }
  }
  if (const std::uint32_t routine = record->completion_routine) {
    // The context field names the thread that gets the routine as an APC, so it must be filled in
    // before this point. The immediate and deferred forms store the requesting thread there;
    // CompleteOverlapped uses what the record already holds.
    const std::uint32_t thread_handle = record->context;
    if (object_ref<XThread> thread = object_table_.LookupObject<XThread>(thread_handle)) {
      thread->EnqueueApc(routine, result, length, overlapped);
    }
  }
}

void KernelState::CompleteOverlapped(std::uint32_t overlapped, X_RESULT result) {
  CompleteOverlappedEx(overlapped, result, result, 0);
}

void KernelState::CompleteOverlappedImmediateEx(std::uint32_t overlapped, X_RESULT result,
                                                X_RESULT extended_error, std::uint32_t length) {
  memory_->TranslateVirtual<XAM_OVERLAPPED*>(overlapped)->context =
      XThread::GetCurrentThreadHandle();
  CompleteOverlappedEx(overlapped, result, extended_error, length);
}

void KernelState::CompleteOverlappedImmediate(std::uint32_t overlapped, X_RESULT result) {
  memory_->TranslateVirtual<XAM_OVERLAPPED*>(overlapped)->context =
      XThread::GetCurrentThreadHandle();
  // The length tells success from failure here: result 0 gives length 0, while result 5 gives
  // extended error 5 and length 0xFFFFFFFF.
  CompleteOverlappedEx(overlapped, result, result, result == 0 ? 0 : 0xFFFFFFFF);
}

// The other deferred overloads wrap their arguments and end here. The request is marked pending on
// the calling thread; the rest runs later on the dispatch thread in a fixed order: pre_callback,
// delay, completion, CompleteOverlappedEx, post_callback.
void KernelState::CompleteOverlappedDeferredEx(DeferredCompletion completion,
                                               std::uint32_t overlapped,
                                               DeferredCallback pre_callback,
                                               DeferredCallback post_callback) {
  QEL_LOG_DEBUG(log::sys(), "CompleteOverlappedDeferredEx: queuing for overlapped {:08X}",
                overlapped);
  auto* record = memory_->TranslateVirtual<XAM_OVERLAPPED*>(overlapped);
  // Both fields are written before the item is queued. Written later, the pending mark could
  // overwrite a finished result. The thread handle must also be taken here, since inside the item
  // the current thread is the dispatch thread.
  record->result = X_ERROR_IO_PENDING;
  record->context = XThread::GetCurrentThreadHandle();

  auto item = [this, overlapped, completion = std::move(completion),
               pre_callback = std::move(pre_callback),
               post_callback = std::move(post_callback)]() mutable {
    QEL_LOG_DEBUG(log::sys(), "Deferred overlapped {:08X}: running pre_callback", overlapped);
    if (pre_callback) pre_callback();
    QEL_LOG_DEBUG(log::sys(), "Deferred overlapped {:08X}: sleeping {}ms", overlapped,
                  kDeferralDelay.count());
    // The sleep occupies the dispatch thread, so delays add up: three requests queued together
    // complete no sooner than about 100, 200 and 300 ms later.
    thread::Sleep(kDeferralDelay);
    QEL_LOG_DEBUG(log::sys(), "Deferred overlapped {:08X}: running completion", overlapped);
    X_RESULT extended_error = 0;
    std::uint32_t length = 0;
    // An empty completion has nothing to report: it completes as a failure
    // rather than leaving the request pending for ever.
    const X_RESULT result = completion ? completion(extended_error, length) : X_STATUS_UNSUCCESSFUL;
    if (!completion) extended_error = result;
    QEL_LOG_DEBUG(log::sys(), "Deferred overlapped {:08X}: completing with result {:08X}",
                  overlapped, result);
    CompleteOverlappedEx(overlapped, result, extended_error, length);
    if (post_callback) {
      QEL_LOG_DEBUG(log::sys(), "Deferred overlapped {:08X}: running post_callback", overlapped);
      post_callback();
    }
  };
  auto global_lock = global_critical_region_.Acquire();
  dispatch_queue_.emplace_back(std::move(item));
  dispatch_cond_.notify_all();
}

void KernelState::CompleteOverlappedDeferred(MoveOnlyFunction<X_RESULT()> completion,
                                             std::uint32_t overlapped,
                                             DeferredCallback pre_callback,
                                             DeferredCallback post_callback) {
  CompleteOverlappedDeferredEx(
      DeferredCompletion([completion = std::move(completion)](X_RESULT& extended_error,
                                                              std::uint32_t& length) mutable {
        // The wrapper itself is never empty, so the check for an empty completion in the general
        // overload cannot catch this case and is repeated here.
        const X_RESULT result = completion ? completion() : X_STATUS_UNSUCCESSFUL;
        extended_error = result;
        length = 0;
        return result;
      }),
      overlapped, std::move(pre_callback), std::move(post_callback));
}

void KernelState::CompleteOverlappedDeferredEx(MoveOnlyFunction<void()> completion,
                                               std::uint32_t overlapped, X_RESULT result,
                                               X_RESULT extended_error, std::uint32_t length,
                                               DeferredCallback pre_callback,
                                               DeferredCallback post_callback) {
  CompleteOverlappedDeferredEx(
      DeferredCompletion([completion = std::move(completion), result, extended_error, length](
                             X_RESULT& out_extended_error, std::uint32_t& out_length) mutable {
        // The completion is only a side effect here: the result was chosen by the caller, and an
        // empty completion still reports it.
        if (completion) completion();
        out_extended_error = extended_error;
        out_length = length;
        return result;
      }),
      overlapped, std::move(pre_callback), std::move(post_callback));
}

void KernelState::CompleteOverlappedDeferred(MoveOnlyFunction<void()> completion,
                                             std::uint32_t overlapped, X_RESULT result,
                                             DeferredCallback pre_callback,
                                             DeferredCallback post_callback) {
  CompleteOverlappedDeferredEx(std::move(completion), overlapped, result, result, 0,
                               std::move(pre_callback), std::move(post_callback));
}

void KernelState::StartDispatchThread() {
  // The exchange lets one caller through; while the flag is set, further calls return at once. It
  // is set before the thread exists because DispatchLoop tests it on entry and would otherwise
  // leave immediately.
  if (dispatch_thread_running_.exchange(true)) return;
  dispatch_thread_ = object_ref<XHostThread>(
      new XHostThread(this, kDispatchStackSize, 0, [this] { return DispatchLoop(); }));
  dispatch_thread_->set_name("Kernel Dispatch");
  const X_STATUS status = dispatch_thread_->Create();
  if (status >= 0x40000000) {
    dispatch_thread_running_.store(false);
    dispatch_thread_.reset();
    DispatchFatal(
        fmt::format("[FATAL] Failed to create kernel dispatch thread (status {:#x})", status));
  }
}

// Runs items one at a time in queue order. Each is moved out under the lock but run and destroyed
// outside it, so a completion can queue more work and other threads can use the registries during
// its delay.
int KernelState::DispatchLoop() {
  while (dispatch_thread_running_.load()) {
    MoveOnlyFunction<void()> item;
    {
      auto global_lock = global_critical_region_.Acquire();
      if (dispatch_queue_.empty()) {
        dispatch_cond_.wait(global_lock, [this] {
          return !dispatch_queue_.empty() || !dispatch_thread_running_.load();
        });
        // Once woken from the wait, a stop takes precedence over an item that arrived with it.
        if (!dispatch_thread_running_.load()) return 0;
      }
      item = std::move(dispatch_queue_.front());
      dispatch_queue_.pop_front();
      if (internal::LogNoisyEnabled()) {
        QEL_LOG_DEBUG(log::sys(), "Dispatch thread processing queued item ({} remaining)",
                      dispatch_queue_.size());
      }
    }
    try {
      // An exception from an item ends the process through DispatchFatal; the loop does not go on
      // to the next item.
      item();
    } catch (const std::exception& e) {
      DispatchFatal(
          fmt::format("[FATAL] Dispatch thread: deferred completion threw '{}'", e.what()));
    } catch (...) {
      DispatchFatal("[FATAL] Dispatch thread: deferred completion threw non-std exception");
    }
    if (internal::LogNoisyEnabled()) QEL_LOG_DEBUG(log::sys(), "Dispatch thread completed item");
  }
  return 0;
}

void KernelState::StopDispatchThread() {
  if (!dispatch_thread_) return;
  {
    auto global_lock = global_critical_region_.Acquire();
    // Changing the flag under the lock keeps the stop from falling between the loop's test of its
    // condition and its sleep, where the wake-up would be lost.
    dispatch_thread_running_.store(false);
    dispatch_cond_.notify_all();
  }
  // Waits without the lock, which the loop needs in order to leave its wait. An item already
  // running finishes first, its delay included, so this must not be called from a deferred
  // callback.
  if (thread::Thread* host = dispatch_thread_->thread()) thread::Wait(host, false);
  dispatch_thread_.reset();
  auto global_lock = global_critical_region_.Acquire();
  // Items the loop did not reach are dropped without running, so none carries over to a thread
  // started later.
  dispatch_queue_.clear();
}

}  // namespace qel::system
