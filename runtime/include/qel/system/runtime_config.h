#pragma once

// What the application hands the runtime's set-up besides the image
// description: the graphics system, the factories of the audio and input
// systems, the kernel-initialisation function, a configuration file to apply
// and the tool-mode switch.
//
// Move-only; Runtime::Setup consumes it. A moved-from configuration has empty
// functions and no graphics system. Destroying one destroys the graphics
// system it still owns.

#include <filesystem>
#include <functional>
#include <memory>

#include "qel/system/system_interfaces.h"

namespace qel {

class Runtime;

struct RuntimeConfig {
  using AudioFactory =
      std::function<std::unique_ptr<system::IAudioSystem>(runtime::FunctionDispatcher*)>;
  using InputFactory = std::function<std::unique_ptr<system::IInputSystem>(bool tool_mode)>;
  using KernelInit = std::function<void(Runtime*, system::KernelState*)>;

  RuntimeConfig() = default;
  ~RuntimeConfig() = default;
  RuntimeConfig(RuntimeConfig&& other) noexcept;
  RuntimeConfig& operator=(RuntimeConfig&& other) noexcept;
  RuntimeConfig(const RuntimeConfig&) = delete;
  RuntimeConfig& operator=(const RuntimeConfig&) = delete;

  std::unique_ptr<system::IGraphicsSystem> graphics_system;  // may be null
  AudioFactory audio_factory;                                // may be empty
  InputFactory input_factory;                                // may be empty
  // The application passes the kernel's initialisation, which loads the
  // kernel modules; may be empty.
  KernelInit kernel_init;
  std::filesystem::path config_path;  // applied during set-up; may be empty
  bool tool_mode = false;             // run without a GPU (tools)
};

}  // namespace qel
