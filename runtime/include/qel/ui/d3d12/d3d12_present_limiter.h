#pragma once

// The host-side present pacing of the Direct3D 12 presenter: holds a present
// back to a fixed cadence of host ticks. Sleeps while more than the margin
// remains, yields until the spin window and busy-waits inside it. The
// schedule advances by whole intervals from the previous target, so a late
// present does not push the later ones back; one more than an interval late
// restarts the schedule from the present moment.
//
// The clock and the waits are functions, so that tests pace a fake clock.
// One painting thread at a time.

#include <chrono>
#include <cstdint>
#include <functional>

namespace qel::ui::d3d12 {

class PresentLimiter {
 public:
  struct Clock {
    std::uint64_t frequency = 0;  // ticks per second
    std::function<std::uint64_t()> ticks;
    std::function<void(std::chrono::microseconds)> sleep;
    std::function<void()> yield;
  };

  // The host's tick counter, qel::thread::Sleep and MaybeYield.
  static Clock HostClock();

  explicit PresentLimiter(Clock clock) : clock_(std::move(clock)) {}

  // Ticks between presents at fps (taken as at least 1), at least one.
  static std::uint64_t Interval(std::uint64_t frequency, double fps);

  // Waits until next_tick (0: now) and moves it one interval on.
  void Wait(double fps, std::int32_t sleep_margin_us, std::int32_t spin_us,
            std::uint64_t& next_tick) const;

 private:
  Clock clock_;
};

}  // namespace qel::ui::d3d12
