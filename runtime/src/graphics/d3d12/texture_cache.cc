/*
 * Builds and tears down the Direct3D 12 texture cache, and resets the state that ends with a
 * submission or a cache clear. Create constructs the object and runs Initialize, which sets up
 * scaled memory, load pipelines and the null views; if a step fails, the destructor releases what
 * was already made. Teardown depends on order: textures give their view indices back to the view
 * cache, so they go before it both in the destructor and in ClearCache. Scale clamping is static,
 * so it can run before a cache exists.
 */
#include "graphics/d3d12/texture_cache.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "graphics/d3d12/command_processor.h"
#include "qel/core/logging.h"
#include "qel/ui/d3d12/d3d12_provider.h"

namespace qel::graphics::d3d12 {

std::unique_ptr<D3D12TextureCache> D3D12TextureCache::Create(
    const RegisterFile& register_file, SharedMemory& shared_memory,
    std::uint32_t draw_resolution_scale_x, std::uint32_t draw_resolution_scale_y,
    D3D12CommandProcessor& command_processor, bool bindless_resources_used) {
  // The constructor is protected, so std::make_unique could not call it.
  std::unique_ptr<D3D12TextureCache> cache(
      new D3D12TextureCache(register_file, shared_memory, draw_resolution_scale_x,
                            draw_resolution_scale_y, command_processor, bindless_resources_used));
  if (!cache->Initialize()) return nullptr;
  return cache;
}

D3D12TextureCache::D3D12TextureCache(const RegisterFile& register_file, SharedMemory& shared_memory,
                                     std::uint32_t draw_resolution_scale_x,
                                     std::uint32_t draw_resolution_scale_y,
                                     D3D12CommandProcessor& command_processor,
                                     bool bindless_resources_used)
    : TextureCache(register_file, shared_memory, draw_resolution_scale_x, draw_resolution_scale_y),
      command_processor_(command_processor),
      bindless_resources_used_(bindless_resources_used) {
  // Neither array has initialisers in the class, and a zero would read as view 0 or buffer 0, so
  // both are filled with UINT32_MAX, meaning none.
  for (D3D12TextureBinding& binding : d3d12_texture_bindings_) binding.Reset();
  std::fill(std::begin(scaled_resolve_1gb_buffer_indices_),
            std::end(scaled_resolve_1gb_buffer_indices_), kScaledResolveNoOwner);
}

// Release does not wait for the GPU, so submissions that use these objects must have completed.
// After a failed Initialize some members are still null, hence the checks.
D3D12TextureCache::~D3D12TextureCache() {
  // Textures go while the view cache they return their views to exists.
  DestroyAllTextures(true);

  // Buffers detach from the heaps before the heaps go.
  for (std::unique_ptr<ScaledResolveBuffer>& buffer : scaled_resolve_buffers_) buffer.reset();
  for (ID3D12Heap* heap : scaled_resolve_heaps_) {
    if (heap) heap->Release();
  }
  scaled_resolve_heaps_.clear();

  if (null_srv_descriptor_heap_) {
    null_srv_descriptor_heap_->Release();
    null_srv_descriptor_heap_ = nullptr;
  }
  for (ID3D12Resource** texture : {&null_texture_3d_, &null_texture_cube_}) {
    if (*texture) (*texture)->Release();
    *texture = nullptr;
  }
  ReleaseSRVDescriptorCache();

  for (ID3D12PipelineState*& pipeline : load_pipelines_scaled_) {
    if (pipeline) pipeline->Release();
    pipeline = nullptr;
  }
  for (ID3D12PipelineState*& pipeline : load_pipelines_) {
    if (pipeline) pipeline->Release();
    pipeline = nullptr;
  }
  if (load_root_signature_) {
    load_root_signature_->Release();
    load_root_signature_ = nullptr;
  }
}

bool D3D12TextureCache::Initialize() {
  const ui::d3d12::D3D12Provider* provider = command_processor_.GetD3D12Provider();
  if (!provider) {
    QEL_LOG_ERROR(log::gpu(), "D3D12TextureCache: No Direct3D 12 provider");
    return false;
  }
  ID3D12Device* device = provider->GetDevice();

  InitializeScaledResolve();

  if (!InitializeLoadPipelines()) return false;

  D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {};
  heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
  heap_desc.NumDescriptors = std::uint32_t(NullSRVDescriptorIndex::kCount);
  heap_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_NONE;
  heap_desc.NodeMask = 0;
  if (FAILED(device->CreateDescriptorHeap(&heap_desc, __uuidof(ID3D12DescriptorHeap),
                                          reinterpret_cast<void**>(&null_srv_descriptor_heap_))) ||
      !null_srv_descriptor_heap_) {
    null_srv_descriptor_heap_ = nullptr;
    QEL_LOG_ERROR(log::gpu(),
                  "D3D12TextureCache: Failed to create the descriptor heap for null SRVs");
    return false;
  }
  null_srv_descriptor_heap_start_ = null_srv_descriptor_heap_->GetCPUDescriptorHandleForHeapStart();
  const std::uint32_t increment = provider->GetViewDescriptorSize();

  D3D12_RESOURCE_DESC texture_desc = {};
  texture_desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE3D;
  texture_desc.Width = 1;
  texture_desc.Height = 1;
  texture_desc.DepthOrArraySize = 1;
  texture_desc.MipLevels = 1;
  texture_desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  texture_desc.SampleDesc.Count = 1;
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  // One description serves both textures: the 3D one is created first, then the fields that differ
  // are changed for the cube, a 2D array of six faces. With the order swapped, both would become
  // 2D arrays.
  for (ID3D12Resource** texture : {&null_texture_3d_, &null_texture_cube_}) {
    if (texture == &null_texture_cube_) {
      texture_desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
      texture_desc.DepthOrArraySize = 6;
    }
    // The memory may start with arbitrary contents, which does not matter because the null views
    // map every component to 0.
    if (FAILED(device->CreateCommittedResource(&heap, provider->GetHeapFlagCreateNotZeroed(),
                                               &texture_desc, D3D12_RESOURCE_STATE_COPY_DEST,
                                               nullptr,
                                               __uuidof(ID3D12Resource),
                                               reinterpret_cast<void**>(texture)))) {
      *texture = nullptr;
      QEL_LOG_ERROR(log::gpu(), "D3D12TextureCache: Failed to create a texture for null SRVs");
      return false;
    }
  }

  const std::pair<NullSRVDescriptorIndex, D3D12_SRV_DIMENSION> null_views[] = {
      {NullSRVDescriptorIndex::k2DArray, D3D12_SRV_DIMENSION_TEXTURE2DARRAY},
      {NullSRVDescriptorIndex::k3D, D3D12_SRV_DIMENSION_TEXTURE3D},
      {NullSRVDescriptorIndex::kCube, D3D12_SRV_DIMENSION_TEXTURECUBE},
  };
  for (const auto& [index, dimension] : null_views) {
    D3D12_CPU_DESCRIPTOR_HANDLE handle = null_srv_descriptor_heap_start_;
    // The enum value is the slot: kCube is 2, so its view lies two increments past the heap start.
    handle.ptr += std::size_t(index) * increment;
    CreateNullSRV(dimension, handle);
  }
  return true;
}

// For 3D and cube views the null textures must already exist, so Initialize creates them before it
// calls this.
void D3D12TextureCache::CreateNullSRV(D3D12_SRV_DIMENSION dimension,
                                      D3D12_CPU_DESCRIPTOR_HANDLE handle) const {
  ID3D12Device* device = command_processor_.GetD3D12Provider()->GetDevice();
  D3D12_SHADER_RESOURCE_VIEW_DESC desc = {};
  desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  desc.Shader4ComponentMapping = kNullViewComponentMapping;
  desc.ViewDimension = dimension;
  switch (dimension) {
    case D3D12_SRV_DIMENSION_TEXTURE3D:
      desc.Texture3D.MipLevels = 1;
      break;
    case D3D12_SRV_DIMENSION_TEXTURECUBE:
      desc.TextureCube.MipLevels = 1;
      break;
    default:
      // Any other dimension falls back to a 2D array. ViewDimension is rewritten so that it agrees
      // with the union member filled in below and null_srv_resource returns null, which makes this
      // a true null view.
      desc.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2DARRAY;
      desc.Texture2DArray.MipLevels = 1;
      desc.Texture2DArray.ArraySize = 1;
      break;
  }
  device->CreateShaderResourceView(null_srv_resource(desc.ViewDimension), &desc, handle);
}

bool D3D12TextureCache::ClampDrawResolutionScaleToMaxSupported(
    std::uint32_t& scale_x, std::uint32_t& scale_y, const ui::d3d12::D3D12Provider& provider) {
  // The scaled copy of guest memory is a tiled resource.
  if (!provider.GetTiledResourcesTier()) {
    // Taken before the overwrite, since the result tells whether the caller's scale was kept.
    const bool unchanged = scale_x <= 1 && scale_y <= 1;
    scale_x = 1;
    scale_y = 1;
    return unchanged;
  }
  const std::uint32_t address_bits = provider.GetVirtualAddressBitsPerResource();
  auto fits = [address_bits](std::uint32_t x, std::uint32_t y) {
    // Measures the last byte, not the size, so an exact power of two is not charged an extra bit:
    // 2 by 2 gives 2 GiB, whose last byte 0x7FFFFFFF needs 31 bits. The cast comes first because 3
    // by 3 would already overflow 32 bits.
    const std::uint64_t last_byte = (std::uint64_t(SharedMemory::kBufferSize) * x * y) - 1;
    return std::uint32_t(64 - std::countl_zero(last_byte)) <= address_bits;
  };
  if ((scale_x <= 1 && scale_y <= 1) || fits(scale_x, scale_y)) return true;
  // Takes one step at a time off the larger side, or off x on a tie. With 32 address bits, 3 by 3
  // is 4.5 GiB and needs 33 bits; 2 by 3 is 3 GiB and fits, so the outcome is 2 by 3 and false.
  while (!(scale_x <= 1 && scale_y <= 1) && !fits(scale_x, scale_y)) {
    if (scale_x < scale_y) {
      --scale_y;
    } else {
      --scale_x;
    }
  }
  return false;
}

void D3D12TextureCache::ClearCache() {
  TextureCache::ClearCache();
  // Every texture returned its views: the pages hold nothing in use.
  ReleaseSRVDescriptorCache();
}

// The free list and the count describe indices into the pages, so they are reset together with
// them; an index left behind would lead to a view in a released heap. Call this only once no
// texture holds an index.
void D3D12TextureCache::ReleaseSRVDescriptorCache() {
  srv_descriptor_cache_free_.clear();
  srv_descriptor_cache_allocated_ = 0;
  for (SRVDescriptorCachePage& page : srv_descriptor_cache_) {
    if (page.heap) page.heap->Release();
  }
  srv_descriptor_cache_.clear();
}

void D3D12TextureCache::BeginSubmission(std::uint64_t new_submission_index) {
  TextureCache::BeginSubmission(new_submission_index);
  // The pending flags and the gigabyte owners belong to scaled memory, which is not in use at a
  // scale of 1 by 1.
  if (!IsDrawResolutionScaled()) return;
  // Executing a command list orders every earlier UAV write, and the first
  // access of a gigabyte in the new list needs no aliasing barrier.
  for (std::unique_ptr<ScaledResolveBuffer>& buffer : scaled_resolve_buffers_) {
    if (buffer) buffer->uav_barrier_pending = false;
  }
  std::fill(std::begin(scaled_resolve_1gb_buffer_indices_),
            std::end(scaled_resolve_1gb_buffer_indices_), kScaledResolveNoOwner);
}

std::uint32_t D3D12TextureCache::GetMaxHostTextureWidthHeight(
    xenos::DataDimension dimension) const {
  switch (dimension) {
    case xenos::DataDimension::k1D:
    case xenos::DataDimension::k2D:
    case xenos::DataDimension::kCube:
      return kMaxTexture2DSize;
    case xenos::DataDimension::k3D:
      return kMaxTexture3DSize;
  }
  // Reached only for a value that no case names; the limit is then 0.
  return 0;
}

std::uint32_t D3D12TextureCache::GetMaxHostTextureDepthOrArraySize(
    xenos::DataDimension dimension) const {
  switch (dimension) {
    case xenos::DataDimension::k1D:
    case xenos::DataDimension::k2D:
      return kMaxTextureArraySize;
    case xenos::DataDimension::k3D:
      return kMaxTexture3DSize;
    // Counted in faces, not cubes: 2046 is 341 whole cubes of six, while 2048 is not divisible by
    // 6.
    case xenos::DataDimension::kCube:
      return kMaxTextureCubeArraySize;
  }
  return 0;
}

}  // namespace qel::graphics::d3d12
