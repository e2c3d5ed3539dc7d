#pragma once

// The shutdown watchdog: ends the process when a shutdown stalls (a guest
// thread that does not end when the title is terminated, so that the module
// wait thread cannot be joined).
//
// Start arms it on a detached thread of its own. When the delay has passed
// and the returned object is still alive, the thread writes one line,
// "<label> watchdog terminating process after shutdown timeout", to the
// host's diagnostic output and ends the process at once with exit code 0,
// running no destructors or exit handlers. Destroying the object disarms it:
// a teardown that finished in time lets the process go on (a test binary, a
// restart) without being ended later.
//
// Threads: Start and the destructor on any one thread; the watchdog thread
// is never joined.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace qel::internal {

class ShutdownWatchdog {
 public:
  static std::unique_ptr<ShutdownWatchdog> Start(std::string label,
                                                 std::chrono::milliseconds delay);
  ~ShutdownWatchdog();
  ShutdownWatchdog(const ShutdownWatchdog&) = delete;
  ShutdownWatchdog& operator=(const ShutdownWatchdog&) = delete;

 private:
  struct State;
  explicit ShutdownWatchdog(std::shared_ptr<State> state);

  // Shared with the watchdog thread, which may outlive this object.
  std::shared_ptr<State> state_;
};

// The watchdog's line for `label`, as formatted into its 160-byte buffer:
// at most 159 characters, so that a long label cuts the end of the text
// (and its line break) off.
std::string FormatShutdownWatchdogLine(std::string_view label);

// Host part. Writes the line to the host's diagnostic output: standard error
// when it is open. Safe while other threads are stalled (takes no lock of
// the program's own).
void WriteShutdownWatchdogLine(std::string_view line);
// Ends the process at once with exit code 0.
[[noreturn]] void EndProcessFromWatchdog();

}  // namespace qel::internal
