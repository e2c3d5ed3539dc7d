/*
 * Connects the Direct3D 12 backend to the graphics system: it tests for the API, creates the
 * provider and builds the command processor, whose title text then serves as the name.
 */
#include "qel/graphics/d3d12/d3d12_graphics_system.h"

#include "graphics/d3d12/command_processor.h"

#include "qel/core/logging.h"
#include "qel/ui/d3d12/d3d12_provider.h"

namespace qel::graphics::d3d12 {

D3D12GraphicsSystem::D3D12GraphicsSystem() = default;

D3D12GraphicsSystem::~D3D12GraphicsSystem() = default;

bool D3D12GraphicsSystem::IsAvailable() { return ui::d3d12::D3D12Provider::IsD3D12APIAvailable(); }

void D3D12GraphicsSystem::CreateProvider(bool /*with_presentation*/) {
  // Destroys the old provider before creating its successor; assignment alone would let both exist
  // for a moment.
  provider_.reset();
  provider_ = ui::d3d12::D3D12Provider::Create();
}

std::unique_ptr<CommandProcessor> D3D12GraphicsSystem::CreateCommandProcessor() {
  return std::make_unique<D3D12CommandProcessor>(this, kernel_state_);
}

std::string D3D12GraphicsSystem::name() const {
  // Null yields the plain API name.
  const auto* processor = static_cast<const D3D12CommandProcessor*>(command_processor());
  return processor ? processor->GetWindowTitleText() : "Direct3D 12";
}

}  // namespace qel::graphics::d3d12
