#include "graphics/d3d12/command_processor.h"

#include "qel/graphics/d3d12/d3d12_graphics_system.h"
#include "qel/ui/d3d12/d3d12_provider.h"

namespace qel::graphics::d3d12 {

D3D12CommandProcessor::D3D12CommandProcessor(D3D12GraphicsSystem* graphics_system,
                                             system::KernelState* kernel_state)
    : CommandProcessor(graphics_system, kernel_state),
      deferred_command_list_(*this, kDeferredCommandListInitialSize) {}

D3D12CommandProcessor::~D3D12CommandProcessor() = default;

void D3D12CommandProcessor::TracePlaybackWroteMemory(std::uint32_t /*base_ptr*/,
                                                     std::uint32_t /*length*/) {}

void D3D12CommandProcessor::RestoreEdramSnapshot(const void* /*snapshot*/) {}

void D3D12CommandProcessor::IssueSwap(std::uint32_t /*frontbuffer_ptr*/,
                                      std::uint32_t /*frontbuffer_width*/,
                                      std::uint32_t /*frontbuffer_height*/) {}

Shader* D3D12CommandProcessor::LoadShader(xenos::ShaderType /*shader_type*/,
                                          std::uint32_t /*guest_address*/,
                                          const std::uint32_t* /*host_address*/,
                                          std::uint32_t /*dword_count*/) {
  return nullptr;
}

bool D3D12CommandProcessor::IssueDraw(xenos::PrimitiveType /*primitive_type*/,
                                      std::uint32_t /*index_count*/,
                                      IndexBufferInfo* /*index_buffer_info*/,
                                      bool /*major_mode_explicit*/) {
  return false;
}

bool D3D12CommandProcessor::IssueCopy() { return false; }

ui::d3d12::D3D12Provider* D3D12CommandProcessor::GetD3D12Provider() const {
  return static_cast<ui::d3d12::D3D12Provider*>(graphics_system_->provider());
}

bool D3D12CommandProcessor::PushTransitionBarrier(ID3D12Resource* resource,
                                                  D3D12_RESOURCE_STATES old_state,
                                                  D3D12_RESOURCE_STATES new_state,
                                                  std::uint32_t subresource) {
  if (old_state == new_state) return false;
  D3D12_RESOURCE_BARRIER& barrier = pending_barriers_.emplace_back();
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  barrier.Flags = D3D12_RESOURCE_BARRIER_FLAG_NONE;
  barrier.Transition.pResource = resource;
  barrier.Transition.Subresource = subresource;
  barrier.Transition.StateBefore = old_state;
  barrier.Transition.StateAfter = new_state;
  return true;
}

void D3D12CommandProcessor::SubmitBarriers() {
  if (pending_barriers_.empty()) return;
  deferred_command_list_.D3DResourceBarrier(static_cast<std::uint32_t>(pending_barriers_.size()),
                                            pending_barriers_.data());
  pending_barriers_.clear();
}

std::uint32_t D3D12CommandProcessor::BeginGpuTimestampedDraw(std::uint32_t /*bucket*/) {
  return kUntimed;
}

void D3D12CommandProcessor::EndGpuTimestampedDraw(std::uint32_t /*slot*/) {}

}  // namespace qel::graphics::d3d12
