#pragma once

// Runs each fuzz input on one worker thread, made once, the caller waiting
// for it, as the native scene's guarded reads run on guest threads in the
// game: a read that faults leaves the fault handler with a jump, and under
// AddressSanitizer that jump costs a parse of /proc/self/maps on the main
// thread (the C library's stack query reads it), which would slow fuzzing a
// hundredfold.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>

namespace sorvane::fuzz {

class InputThread {
 public:
  using Body = void (*)(std::span<const std::uint8_t> input);

  explicit InputThread(Body body) : body_(body), thread_([this] { Loop(); }) {}

  void Run(std::span<const std::uint8_t> input) {
    std::unique_lock lock(mutex_);
    input_ = input;
    pending_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !pending_; });
  }

 private:
  [[noreturn]] void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return pending_; });
      body_(input_);
      pending_ = false;
      changed_.notify_all();
    }
  }

  const Body body_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::span<const std::uint8_t> input_;  // guarded by mutex_
  bool pending_ = false;                 // guarded by mutex_
  std::thread thread_;                   // runs until the process exits
};

}  // namespace sorvane::fuzz
