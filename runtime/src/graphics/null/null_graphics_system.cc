/*
 * Joins the null backend together by creating its provider and its command processor.
 */
#include "qel/graphics/null/null_graphics_system.h"

#include "graphics/null/null_graphics_provider.h"
#include "qel/graphics/null/null_command_processor.h"

namespace qel::graphics::null {

NullGraphicsSystem::NullGraphicsSystem() = default;

NullGraphicsSystem::~NullGraphicsSystem() = default;

// The provider is the same with or without presentation, since its presenter needs no device or
// window.
void NullGraphicsSystem::CreateProvider(bool /*with_presentation*/) {
  provider_ = std::make_unique<NullGraphicsProvider>();
}

std::unique_ptr<CommandProcessor> NullGraphicsSystem::CreateCommandProcessor() {
  return std::make_unique<NullCommandProcessor>(this, kernel_state_);
}

}  // namespace qel::graphics::null
