#pragma once

// The interfaces behind which the graphics, audio and input systems sit. The
// application creates the implementations (the graphics system directly, the
// others through the factories of qel::RuntimeConfig); the runtime owns them
// from its set-up until its shutdown and calls them on its set-up thread.
//
// A status is a console status code: 0x40000000 or more (either of the two top
// bits set) is a failure (qel::XSucceeded in qel/core/status.h).

#include <cstdint>

// IInputSystem sits in core so that the input area can implement it.
#include "qel/core/input_system_interface.h"

namespace qel::runtime {
class FunctionDispatcher;
}  // namespace qel::runtime

namespace qel::ui {
class WindowedAppContext;
}  // namespace qel::ui

namespace qel::system {

class KernelState;

class IGraphicsSystem {
 public:
  virtual ~IGraphicsSystem() = default;
  // Creates the presentation side for the application's window context.
  virtual std::uint32_t SetupPresentation(ui::WindowedAppContext* app_context) = 0;
  // Starts the emulated GPU for the guest.
  virtual std::uint32_t SetupGuestGpu(runtime::FunctionDispatcher* function_dispatcher,
                                      KernelState* kernel_state) = 0;
  // True when presentation is already set up.
  virtual bool has_presentation() const = 0;
  // Stops the GPU and presentation.
  virtual void Shutdown() = 0;
};

class IAudioSystem {
 public:
  virtual ~IAudioSystem() = default;
  virtual std::uint32_t Setup(KernelState* kernel_state) = 0;
  virtual void Shutdown() = 0;
};

}  // namespace qel::system
