#pragma once

// The console's XMA decoder hardware: guest XMA contexts decoded into guest
// output rings. The audio system owns it and sets it up, pauses, resumes and
// shuts it down with itself; the kernel's XMA exports reach it through the
// audio system.
//
// Threads: Setup, Shutdown, Pause and Resume run on the audio system's
// thread, one at a time.

#include <cstdint>

namespace qel::runtime {
class FunctionDispatcher;
}  // namespace qel::runtime

namespace qel::system {
class KernelState;
}  // namespace qel::system

namespace qel::audio {

class XmaDecoder {
 public:
  explicit XmaDecoder(runtime::FunctionDispatcher* function_dispatcher);
  ~XmaDecoder();
  XmaDecoder(const XmaDecoder&) = delete;
  XmaDecoder& operator=(const XmaDecoder&) = delete;

  // 0, or the status of what could not be set up.
  std::uint32_t Setup(system::KernelState* kernel_state);
  void Shutdown();
  void Pause();
  void Resume();

  bool paused() const { return paused_; }

 private:
  runtime::FunctionDispatcher* function_dispatcher_;  // not owned
  bool paused_ = false;
};

}  // namespace qel::audio
