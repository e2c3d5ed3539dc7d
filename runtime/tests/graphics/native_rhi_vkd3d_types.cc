// The context's Direct3D 12 handles, declared by the interface header on its
// own, are the very types of the platform headers, whichever comes first.

#include "qel/graphics/native_rhi.h"

// Struct returns of the interfaces need the explicit ABI, and the platform
// header's min and max macros break the standard headers.
#define WIDL_EXPLICIT_AGGREGATE_RETURNS
#define NOMINMAX
#include <vkd3d.h>

#include <type_traits>

namespace native_rhi_vkd3d_types {

using Context = qel::graphics::NativeGuestOutputRenderContext;
static_assert(std::is_same_v<decltype(Context::d3d12_device), ID3D12Device*>);
static_assert(std::is_same_v<decltype(Context::d3d12_queue), ID3D12CommandQueue*>);
static_assert(std::is_same_v<decltype(Context::d3d12_output), ID3D12Resource*>);
static_assert(std::is_same_v<decltype(Context::d3d12_output_state), std::uint32_t>);

// The context a Direct3D 12 backend fills for its native renderer.
Context MakeD3D12Context(ID3D12Device* device, ID3D12CommandQueue* queue,
                         ID3D12Resource* output) {
  Context context;
  context.api = Context::kApiD3D12;
  context.d3d12_device = device;
  context.d3d12_queue = queue;
  context.d3d12_output = output;
  context.d3d12_output_state = D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
  return context;
}

std::uint32_t PixelShaderResourceState() { return D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE; }

}  // namespace native_rhi_vkd3d_types
