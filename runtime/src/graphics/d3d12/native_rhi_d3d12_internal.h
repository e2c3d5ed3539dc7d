#pragma once

// What tests and the backend's own files may see of the Direct3D 12 native
// device beyond its public entry points.

#include <cstddef>
#include <cstdint>

#include "qel/graphics/native_rhi.h"
#include "qel/ui/d3d12/d3d12_api.h"

namespace qel::graphics::d3d12::internal {

// The steady clock (nanoseconds) that frame maintenance is measured with;
// null restores the host's. Also restarts the slow-maintenance log window.
using NativeRhiClock = std::uint64_t (*)();
void SetNativeRhiClock(NativeRhiClock clock);

// Descriptor slots of a texture or view of the device: -1 for none.
std::int32_t GetRenderTargetDescriptorIndex(nrhi::Texture* texture);
std::int32_t GetDepthStencilDescriptorIndex(nrhi::Texture* texture);
std::int32_t GetStagingDescriptorIndex(nrhi::TextureView* view);

struct NativeRhiCounts {
  std::size_t output_textures = 0;
  std::size_t deferred_releases = 0;
  std::size_t pending_views = 0;
  std::size_t table_cache_entries = 0;
  std::uint64_t frames = 0;
  // Whether the device found its DXGI adapter (for the memory report).
  bool has_adapter = false;
};
NativeRhiCounts GetNativeRhiCounts(nrhi::Device* device);

// Where the device's descriptors are, to check the handles it records.
struct NativeRhiHeaps {
  ID3D12DescriptorHeap* shader_visible_view_heap = nullptr;
  std::uint64_t render_target_start = 0;
  std::uint64_t depth_stencil_start = 0;
  std::uint64_t shader_visible_gpu_start = 0;
  std::uint32_t view_increment = 0;
  std::uint32_t render_target_increment = 0;
  std::uint32_t depth_stencil_increment = 0;
};
NativeRhiHeaps GetNativeRhiHeaps(nrhi::Device* device);

// The root parameter kinds of a binding layout as built (0 constants, 1
// constant buffer, 2 shader-resource buffer, 3 table) with their register
// and count, so that a caller can tell which constants became buffers.
struct NativeRhiRootParameter {
  std::uint32_t kind = 0;
  std::uint32_t shader_register = 0;
  std::uint32_t count = 0;
  // The constants of a kind-0 parameter that moved into a root constant
  // buffer (kind is then 1).
  bool constants_in_buffer = false;
};
std::uint32_t GetNativeRhiRootParameters(nrhi::BindingLayout* layout,
                                         NativeRhiRootParameter parameters[12]);

}  // namespace qel::graphics::d3d12::internal
