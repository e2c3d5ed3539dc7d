// Host-independent parts of the thread services: the fence, the runtime's own
// thread ids, uninterruptible scopes, sleep durations and thread-name cutting.

#include "qel/core/thread.h"

#include "core/thread_host.h"
#include "core/thread_internal.h"

namespace qel::thread {

namespace {
// The runtime's own id of the calling thread; 0xFFFFFFFF while not set.
thread_local std::uint32_t current_thread_id_ = 0xFFFFFFFF;
}  // namespace

std::uint32_t current_thread_id() {
  return current_thread_id_ != 0xFFFFFFFF ? current_thread_id_ : current_thread_system_id();
}

void set_current_thread_id(std::uint32_t id) { current_thread_id_ = id; }

UninterruptibleScope::UninterruptibleScope() { internal::EnterUninterruptibleRegion(); }

UninterruptibleScope::~UninterruptibleScope() { internal::LeaveUninterruptibleRegion(); }

void Sleep(std::chrono::microseconds duration) {
  if (duration.count() <= 99) {
    MaybeYield();
    return;
  }
  // The host takes whole milliseconds as a 32-bit count: 100 to 999 us give 0,
  // a plain yield of the time slice.
  internal::HostSleepMillis(static_cast<std::uint32_t>(duration.count() / 1000));
}

void Fence::Signal() {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ |= kSignaled;
  cond_.notify_all();
}

void Fence::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++state_;
  cond_.wait(lock, [this] { return (state_ & kSignaled) != 0; });
  // The last waiter to leave rearms the fence for another round.
  if (state_ == (kSignaled | 1)) {
    state_ = 0;
  } else {
    --state_;
  }
}

namespace internal {

std::string CutThreadName(std::string_view name) {
  if (name.size() <= kMaxThreadNameLength) return std::string(name);
  std::size_t length = kMaxThreadNameLength;
  // Never leave half a UTF-8 sequence: back off over continuation bytes.
  while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  return std::string(name.substr(0, length));
}

}  // namespace internal

}  // namespace qel::thread
