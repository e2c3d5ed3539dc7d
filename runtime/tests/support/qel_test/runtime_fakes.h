#pragma once

// Graphics, audio and input systems for tests of the runtime's set-up: each
// notes its calls in a shared log ("input.Setup", "graphics.Shutdown", ...,
// "audio.~") and answers with the status a test chooses.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qel/system/system_interfaces.h"

namespace qel::test {

using CallLog = std::vector<std::string>;

class FakeGraphicsSystem : public system::IGraphicsSystem {
 public:
  explicit FakeGraphicsSystem(CallLog* log) : log_(log) {}
  ~FakeGraphicsSystem() override;

  std::uint32_t SetupPresentation(ui::WindowedAppContext* app_context) override;
  std::uint32_t SetupGuestGpu(runtime::FunctionDispatcher* function_dispatcher,
                              system::KernelState* kernel_state) override;
  bool has_presentation() const override { return has_presentation_; }
  void Shutdown() override;

  std::uint32_t presentation_status = 0;
  std::uint32_t guest_gpu_status = 0;
  bool has_presentation_ = false;
  // What SetupGuestGpu was given.
  runtime::FunctionDispatcher* seen_dispatcher = nullptr;
  system::KernelState* seen_kernel_state = nullptr;

 private:
  CallLog* log_;
};

class FakeAudioSystem : public system::IAudioSystem {
 public:
  FakeAudioSystem(CallLog* log, std::uint32_t setup_status)
      : log_(log), setup_status_(setup_status) {}
  ~FakeAudioSystem() override;
  std::uint32_t Setup(system::KernelState* kernel_state) override;
  void Shutdown() override;

 private:
  CallLog* log_;
  std::uint32_t setup_status_;
};

class FakeInputSystem : public system::IInputSystem {
 public:
  FakeInputSystem(CallLog* log, std::uint32_t setup_status)
      : log_(log), setup_status_(setup_status) {}
  ~FakeInputSystem() override;
  std::uint32_t Setup() override;
  void Shutdown() override;

 private:
  CallLog* log_;
  std::uint32_t setup_status_;
};

}  // namespace qel::test
