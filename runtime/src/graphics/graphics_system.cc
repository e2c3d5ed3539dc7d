#include "qel/graphics/graphics_system.h"

#include "qel/core/logging.h"

namespace qel::graphics {

GraphicsSystem::GraphicsSystem() = default;

GraphicsSystem::~GraphicsSystem() = default;

void GraphicsSystem::SetInterruptCallback(std::uint32_t callback, std::uint32_t user_data) {
  interrupt_callback_ = callback;
  interrupt_callback_data_ = user_data;
  QEL_LOG_INFO(log::gpu(), "SetInterruptCallback({:08X}, {:08X})", callback, user_data);
}

}  // namespace qel::graphics
