/*
 * Runs the deadline as a timed wait on a condition variable, so that disarming wakes the detached
 * thread at once instead of leaving it asleep for the rest of the delay. The two sides meet in
 * State, which each holds through its own shared_ptr. A wait that runs out leads to formatting the
 * line, writing it and ending the process, in that order.
 */
#include "ui/qel_app/shutdown_watchdog.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

namespace qel::internal {

namespace {

// The size of the buffer the line is formatted into, with its terminator.
constexpr std::size_t kLineBufferSize = 160;

}  // namespace

struct ShutdownWatchdog::State {
  std::mutex mutex;
  std::condition_variable disarmed_changed;
  bool disarmed = false;  // guarded by mutex
};

ShutdownWatchdog::ShutdownWatchdog(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<ShutdownWatchdog> ShutdownWatchdog::Start(std::string label,
                                                          std::chrono::milliseconds delay) {
  auto state = std::make_shared<State>();
  std::thread([state, label = std::move(label), delay] {
    {
      std::unique_lock lock(state->mutex);
      // The predicate is tested before sleeping and after each wake, so an early disarm is not
      // missed and a spurious wake does not count as one.
      if (state->disarmed_changed.wait_for(lock, delay, [&state] { return state->disarmed; })) {
        return;
      }
    }
    WriteShutdownWatchdogLine(FormatShutdownWatchdogLine(label));
    EndProcessFromWatchdog();
  }).detach();
  return std::unique_ptr<ShutdownWatchdog>(new ShutdownWatchdog(std::move(state)));
}

ShutdownWatchdog::~ShutdownWatchdog() {
  {
    std::lock_guard lock(state_->mutex);
    state_->disarmed = true;
  }
  state_->disarmed_changed.notify_all();
}

std::string FormatShutdownWatchdogLine(std::string_view label) {
  char buffer[kLineBufferSize];
  const std::string terminated(label);
  const int written =
      std::snprintf(buffer, sizeof(buffer),
                    "%s watchdog terminating process after shutdown timeout\n", terminated.c_str());
  // snprintf reports the untruncated length: a 200-character label gives 253, of which 159 are
  // kept.
  if (written < 0) return {};
  return std::string(buffer,
                     std::min<std::size_t>(static_cast<std::size_t>(written), sizeof(buffer) - 1));
}

}  // namespace qel::internal
