// Scheduling of guest threads: the console's six hardware threads, guest
// priorities and affinities, suspension and delays. The guest-visible values
// live in the thread's X_KTHREAD and PCR; priorities and processor masks
// reach the host thread only where the settings below allow it.

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>

#include "qel/core/clock.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/core/thread.h"
#include "qel/memory/xmemory.h"
#include "qel/system/xthread.h"
#include "system/threads/alertable_wait.h"

QEL_DEFINE_BOOL(ignore_thread_priorities, true, "Kernel",
                "Ignores game-specified thread priorities");
QEL_DEFINE_BOOL(ignore_thread_affinities, true, "Kernel",
                "Ignores game-specified thread affinities");

namespace qel::system {

namespace {

// The console's hardware threads.
constexpr std::uint32_t kGuestProcessorCount = 6;

// The last round-robin choice. A plain load and store, as on the console:
// threads created at the same moment may pick the same processor.
std::atomic<std::uint8_t> round_robin_cpu{0};

std::int32_t HostPriorityFor(std::int32_t guest_priority) {
  if (guest_priority > 14) return 2;
  if (guest_priority > 0) return 1;
  if (guest_priority == 0) return 0;
  if (guest_priority >= -14) return -1;
  return -2;
}

}  // namespace

std::uint8_t XThread::CpuFromMask(std::uint8_t mask) {
  if (mask != 0) return static_cast<std::uint8_t>(7 - std::countl_zero(mask));
  const auto next = static_cast<std::uint8_t>(
      (round_robin_cpu.load(std::memory_order_relaxed) + 1) % kGuestProcessorCount);
  round_robin_cpu.store(next, std::memory_order_relaxed);
  return next;
}

void XThread::SetActiveCpu(std::uint8_t cpu_index) {
  if (X_KTHREAD* record = guest_thread_record(); record && guest_thread_) {
    record->current_cpu = cpu_index;
  }
  if (pcr_address_ != 0) memory()->TranslateVirtual<X_KPCR*>(pcr_address_)->current_cpu = cpu_index;

  if (thread::logical_processor_count() < kGuestProcessorCount) {
    QEL_LOG_WARN(log::sys(), "Too few processor cores - scheduling will be wonky");
    return;
  }
  if (!QEL_FLAG(ignore_thread_affinities) && thread_) {
    thread_->set_affinity_mask(std::uint64_t{1} << cpu_index);
  }
}

std::uint8_t XThread::active_cpu() const {
  if (X_KTHREAD* record = guest_thread_record(); record && guest_thread_) {
    return record->current_cpu;
  }
  if (pcr_address_ != 0) return memory()->TranslateVirtual<X_KPCR*>(pcr_address_)->current_cpu;
  return 0;
}

void XThread::SetAffinity(std::uint32_t affinity) {
  SetActiveCpu(CpuFromMask(static_cast<std::uint8_t>(affinity & 0xFF)));
}

std::int32_t XThread::QueryPriority() { return thread_ ? thread_->priority() : 0; }

void XThread::SetPriority(std::int32_t increment) {
  priority_ = increment;
  if (X_KTHREAD* record = guest_thread_record()) {
    record->priority = static_cast<std::uint8_t>(std::clamp(increment, 0, 31));
  }
  if (!QEL_FLAG(ignore_thread_priorities) && thread_) {
    thread_->set_priority(HostPriorityFor(increment));
  }
}

X_STATUS XThread::Suspend(std::uint32_t* out_suspend_count) {
  X_KTHREAD* record = guest_thread_record();
  if (!record) return X_STATUS_UNSUCCESSFUL;
  std::atomic_ref<std::uint8_t> count(record->suspend_count);
  const std::uint8_t previous = count.fetch_add(1);
  if (out_suspend_count) *out_suspend_count = previous;
  // Past 255 the byte wraps to 0: the thread counts as running again.
  if (count.load() == 0) return X_STATUS_SUCCESS;
  return thread_ && thread_->Suspend() ? X_STATUS_SUCCESS : X_STATUS_UNSUCCESSFUL;
}

X_STATUS XThread::Resume(std::uint32_t* out_suspend_count) {
  X_KTHREAD* record = guest_thread_record();
  if (!record) return X_STATUS_UNSUCCESSFUL;
  std::atomic_ref<std::uint8_t> count(record->suspend_count);
  // A resume of a running thread leaves the count at 0: wrapping it to 255
  // would make the next suspension look like the 256th and never stop the
  // thread.
  std::uint8_t previous = count.load();
  while (previous != 0 && !count.compare_exchange_weak(previous, previous - 1)) {
  }
  if (out_suspend_count) *out_suspend_count = previous;
  return thread_ && thread_->Resume() ? X_STATUS_SUCCESS : X_STATUS_UNSUCCESSFUL;
}

std::uint32_t XThread::suspend_count() {
  X_KTHREAD* record = guest_thread_record();
  return record ? std::atomic_ref<std::uint8_t>(record->suspend_count).load() : 0;
}

X_STATUS XThread::Delay(std::uint32_t /*processor_mode*/, std::uint32_t alertable,
                        std::int64_t interval) {
  const std::uint32_t millis =
      chrono::Clock::ScaleGuestDurationMillis(interval < 0 ? TimeoutTicksToMs(interval) : 0);
  const std::chrono::microseconds duration(std::int64_t{millis} * 1000);
  if (alertable) {
    const auto start = std::chrono::steady_clock::now();
    std::chrono::microseconds left = duration;
    while (thread::AlertableSleep(left) == thread::SleepResult::kAlerted) {
      if (internal::WakeEndsAlertableWait()) return X_STATUS_USER_APC;
      left = internal::RemainingWait(start, std::chrono::milliseconds(millis));
      if (left.count() == 0) break;
    }
    return X_STATUS_SUCCESS;
  }
  if (millis != 0) {
    thread::Sleep(duration);
  } else if (priority_ < 0) {
    thread::Sleep(std::chrono::microseconds(100));
  } else {
    thread::MaybeYield();
  }
  return X_STATUS_SUCCESS;
}

}  // namespace qel::system
