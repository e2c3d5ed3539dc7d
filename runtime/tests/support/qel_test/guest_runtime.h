#pragma once

// A runtime set up on a fresh temporary game folder, for tests that need
// guest memory and the kernel state together: guest memory, the export
// resolver, the function dispatcher, the file system and the kernel state,
// without audio, with the kernel modules only when asked for, with a
// graphics system only when one is given (set up for the guest without a
// window, as a headless run does) and an input system only when a factory is
// given (called in tool mode, that is without a graphics system). Big-endian
// accessors go through the runtime's own translation.
//
// Only one may live at a time (the runtime and its guest memory are
// process-wide; a GuestMemory must not live beside it). Construction records a
// test failure when set-up fails; fixtures check ok().

#include <cstdint>
#include <memory>

#include "qel/memory/xmemory.h"
#include "qel/system/runtime.h"
#include "qel/system/runtime_config.h"
#include "qel/system/system_interfaces.h"
#include "qel_test/temp_dir.h"

namespace qel::system {
class KernelState;
}  // namespace qel::system

namespace qel::test {

class GuestRuntime {
 public:
  enum class Kernel {
    kBare,         // no kernel initialisation: no kernel modules, no XAM apps
    kWithModules,  // qel::kernel::InitializeKernel
  };

  explicit GuestRuntime(Kernel kernel = Kernel::kBare,
                        RuntimeConfig::InputFactory input_factory = {});
  // The runtime takes the graphics system, starts it with SetupGuestGpu and
  // shuts it down before guest memory goes.
  GuestRuntime(Kernel kernel, std::unique_ptr<system::IGraphicsSystem> graphics_system);
  ~GuestRuntime();
  GuestRuntime(const GuestRuntime&) = delete;
  GuestRuntime& operator=(const GuestRuntime&) = delete;

  bool ok() const { return ok_; }
  Runtime& runtime() { return *runtime_; }
  memory::Memory& memory() { return *runtime_->memory(); }
  system::KernelState* kernel_state() { return runtime_->kernel_state(); }
  // The game data folder.
  const TempDir& folder() const { return folder_; }

  std::uint32_t Read32(std::uint32_t address);
  void Write32(std::uint32_t address, std::uint32_t value);
  std::uint8_t Read8(std::uint32_t address);
  void Write8(std::uint32_t address, std::uint8_t value);

 private:
  GuestRuntime(Kernel kernel, std::unique_ptr<system::IGraphicsSystem> graphics_system,
               RuntimeConfig::InputFactory input_factory);

  TempDir folder_;
  std::unique_ptr<Runtime> runtime_;
  bool ok_ = false;
};

}  // namespace qel::test
