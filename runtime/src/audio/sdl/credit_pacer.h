#pragma once

// Hands consumed-frame credits back to a client's semaphore no faster than
// slightly above real time, so that a device that pulls data too fast (a
// Bluetooth headset in a broken state) cannot run the guest's audio clock,
// and whatever follows it, ahead of real time.
//
// Credits earned go to a pending count. With pacing on, an allowance grows
// by 187.5 x 1.01 credits per second of the caller's clock (at most 64) and
// each released credit uses one up; with pacing off everything pending goes
// at once. A release the semaphore refuses (it would pass its maximum) keeps
// the credits pending for the next call.
//
// Threads: one thread at a time (the SDL audio thread); no lock.

#include <cstddef>
#include <cstdint>

namespace qel::thread {
class Semaphore;
}  // namespace qel::thread

namespace qel::audio::sdl {

class CreditPacer {
 public:
  static constexpr double kInitialAllowance = 4.0;
  static constexpr double kMaximumAllowance = 64.0;
  // Frames per second at 48 kHz, and the headroom above it.
  static constexpr double kRealTimeCredits = 48000.0 / 256.0;
  static constexpr double kHeadroom = 1.01;

  explicit CreditPacer(double allowance = kInitialAllowance) : allowance_(allowance) {}

  // Adds `count` credits and releases what may go now (`now_ns` on a
  // monotonic clock); the number released.
  std::size_t Release(std::uint32_t count, std::uint64_t now_ns, bool pacing,
                      thread::Semaphore* semaphore);

  std::uint64_t pending() const { return pending_; }
  double allowance() const { return allowance_; }

 private:
  double allowance_;
  std::uint64_t last_release_ns_ = 0;  // 0: never
  std::uint64_t pending_ = 0;
};

}  // namespace qel::audio::sdl
