/*
 * Sets up a complete runtime for a test, with or without kernel modules, a graphics system and an
 * input factory. The two shorter constructors delegate to the third, which fills the config and
 * runs Setup, and the accessors then work on that runtime's guest memory.
 */
#include "qel_test/guest_runtime.h"

#include <gtest/gtest.h>

#include <utility>

#include "qel/core/byte_order.h"
#include "qel/kernel/kernel_init.h"
#include "qel/memory/xmemory.h"
#include "qel/system/runtime_config.h"

namespace qel::test {

GuestRuntime::GuestRuntime(Kernel kernel, RuntimeConfig::InputFactory input_factory)
    : GuestRuntime(kernel, nullptr, std::move(input_factory)) {}

GuestRuntime::GuestRuntime(Kernel kernel, std::unique_ptr<system::IGraphicsSystem> graphics_system)
    : GuestRuntime(kernel, std::move(graphics_system), RuntimeConfig::InputFactory{}) {}

// The runtime is given the path of folder_, so that member has to be constructed before runtime_.
GuestRuntime::GuestRuntime(Kernel kernel, std::unique_ptr<system::IGraphicsSystem> graphics_system,
                           RuntimeConfig::InputFactory input_factory)
    : runtime_(std::make_unique<Runtime>(folder_.path(), "", "", "")) {
  RuntimeConfig config;
  // Tool mode drops the graphics system: only a runtime without one uses it.
  config.tool_mode = graphics_system == nullptr;
  // Moved after tool_mode is decided, since a moved-from pointer is null and would turn tool mode
  // on.
  config.graphics_system = std::move(graphics_system);
  config.input_factory = std::move(input_factory);
  if (kernel == Kernel::kWithModules) config.kernel_init = &kernel::InitializeKernel;
  const X_STATUS status = runtime_->Setup(std::move(config));
  // A success status is not enough: the kernel state must exist as well.
  ok_ = status == X_STATUS_SUCCESS && runtime_->kernel_state() != nullptr;
  EXPECT_TRUE(ok_) << "the runtime could not be set up, status " << std::hex << status;
}

// Ends the runtime explicitly, so that folder_ still exists while it shuts down.
GuestRuntime::~GuestRuntime() { runtime_.reset(); }

std::uint32_t GuestRuntime::Read32(std::uint32_t address) {
  return LoadBigEndian<std::uint32_t>(memory().TranslateVirtual(address));
}

void GuestRuntime::Write32(std::uint32_t address, std::uint32_t value) {
  StoreBigEndian<std::uint32_t>(memory().TranslateVirtual(address), value);
}

std::uint8_t GuestRuntime::Read8(std::uint32_t address) {
  return *memory().TranslateVirtual(address);
}

void GuestRuntime::Write8(std::uint32_t address, std::uint8_t value) {
  *memory().TranslateVirtual(address) = value;
}

}  // namespace qel::test
