#include "qel_test/fake_d3d12_device.h"

#include <algorithm>

namespace qel::test {

namespace {

constexpr std::uint64_t kPitchAlignment = D3D12_TEXTURE_DATA_PITCH_ALIGNMENT;          // 256
constexpr std::uint64_t kPlacementAlignment = D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT;  // 512

std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

struct FormatBlock {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t bytes;
};

// Bytes per block and block size of the formats the tests use; 0 bytes for
// formats the fake does not know.
FormatBlock BlockOf(DXGI_FORMAT format) {
  switch (format) {
    case DXGI_FORMAT_BC1_UNORM:
    case DXGI_FORMAT_BC4_UNORM:
      return {4, 4, 8};
    case DXGI_FORMAT_BC2_UNORM:
    case DXGI_FORMAT_BC3_UNORM:
    case DXGI_FORMAT_BC5_UNORM:
      return {4, 4, 16};
    case DXGI_FORMAT_R8_UNORM:
    case DXGI_FORMAT_R8_UINT:
      return {1, 1, 1};
    case DXGI_FORMAT_R8G8_UNORM:
    case DXGI_FORMAT_R16_UINT:
    case DXGI_FORMAT_R16_FLOAT:
    case DXGI_FORMAT_B5G6R5_UNORM:
      return {1, 1, 2};
    case DXGI_FORMAT_R8G8B8A8_UNORM:
    case DXGI_FORMAT_R8G8B8A8_UINT:
    case DXGI_FORMAT_B8G8R8A8_UNORM:
    case DXGI_FORMAT_R10G10B10A2_UNORM:
    case DXGI_FORMAT_R11G11B10_FLOAT:
    case DXGI_FORMAT_R16G16_UNORM:
    case DXGI_FORMAT_R32_FLOAT:
    case DXGI_FORMAT_R32_UINT:
    case DXGI_FORMAT_R32_TYPELESS:
    case DXGI_FORMAT_D32_FLOAT:
      return {1, 1, 4};
    case DXGI_FORMAT_R16G16B16A16_FLOAT:
    case DXGI_FORMAT_R32G32_FLOAT:
      return {1, 1, 8};
    case DXGI_FORMAT_R32G32B32_FLOAT:
      return {1, 1, 12};
    case DXGI_FORMAT_R32G32B32A32_FLOAT:
      return {1, 1, 16};
    default:
      return {1, 1, 0};
  }
}

}  // namespace

void FakeD3D12Device::Footprints(const D3D12_RESOURCE_DESC& desc, UINT first, UINT count,
                                 UINT64 base_offset, D3D12_PLACED_SUBRESOURCE_FOOTPRINT* layouts,
                                 UINT* row_counts, UINT64* row_sizes, UINT64* total_bytes) {
  if (desc.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER) {
    if (layouts && count) {
      layouts[0].Offset = base_offset;
      layouts[0].Footprint = {DXGI_FORMAT_UNKNOWN, static_cast<UINT>(desc.Width), 1, 1,
                              static_cast<UINT>(AlignUp(desc.Width, kPitchAlignment))};
    }
    if (row_counts && count) row_counts[0] = 1;
    if (row_sizes && count) row_sizes[0] = desc.Width;
    if (total_bytes) *total_bytes = desc.Width;
    return;
  }
  const FormatBlock block = BlockOf(desc.Format);
  const std::uint32_t mips = std::max<std::uint32_t>(desc.MipLevels, 1);
  const bool is_3d = desc.Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE3D;
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
  for (UINT i = 0; i < count; ++i) {
    const std::uint32_t mip = (first + i) % mips;
    const std::uint64_t width =
        AlignUp(std::max<std::uint64_t>(desc.Width >> mip, 1), block.width);
    const std::uint32_t height = static_cast<std::uint32_t>(
        AlignUp(std::max<std::uint32_t>(desc.Height >> mip, 1), block.height));
    const std::uint32_t depth =
        is_3d ? std::max<std::uint32_t>(desc.DepthOrArraySize >> mip, 1) : 1;
    const std::uint32_t rows = height / block.height;
    const std::uint64_t row_size = width / block.width * block.bytes;
    const std::uint64_t pitch = AlignUp(row_size, kPitchAlignment);
    if (layouts) {
      layouts[i].Offset = base_offset + offset;
      layouts[i].Footprint = {desc.Format, static_cast<UINT>(width), height, depth,
                              static_cast<UINT>(pitch)};
    }
    if (row_counts) row_counts[i] = rows;
    if (row_sizes) row_sizes[i] = row_size;
    // The last row of the last slice is not padded to the pitch.
    total = offset + pitch * (std::uint64_t(rows) * depth - 1) + row_size;
    offset = AlignUp(offset + pitch * rows * depth, kPlacementAlignment);
  }
  if (total_bytes) *total_bytes = total;
}


namespace {

// Where a copy location's texels are: the memory of its resource, and the
// footprint they are laid out by (a texture's own layout is the one its
// subresources would have copied to a buffer from offset 0).
struct Located {
  FakeD3D12Resource* resource;
  D3D12_SUBRESOURCE_FOOTPRINT footprint;
  std::uint64_t offset;
};

bool Locate(const D3D12_TEXTURE_COPY_LOCATION& location, Located& out) {
  out.resource = static_cast<FakeD3D12Resource*>(location.pResource);
  if (!out.resource) return false;
  if (location.Type == D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT) {
    out.footprint = location.PlacedFootprint.Footprint;
    out.offset = location.PlacedFootprint.Offset;
    return true;
  }
  const D3D12_RESOURCE_DESC desc = static_cast<ID3D12Resource*>(out.resource)->GetDesc();
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT placed;
  FakeD3D12Device::Footprints(desc, location.SubresourceIndex, 1, 0, &placed, nullptr, nullptr,
                              nullptr);
  // The offset of this subresource within the whole layout.
  std::vector<D3D12_PLACED_SUBRESOURCE_FOOTPRINT> all(location.SubresourceIndex + 1);
  FakeD3D12Device::Footprints(desc, 0, location.SubresourceIndex + 1, 0, all.data(), nullptr,
                              nullptr, nullptr);
  out.footprint = placed.Footprint;
  out.offset = all.back().Offset;
  return true;
}

void CopyRegion(const Located& destination, std::uint32_t x, std::uint32_t y, std::uint32_t z,
                const Located& source, const D3D12_BOX* box) {
  const FormatBlock block = BlockOf(source.footprint.Format == DXGI_FORMAT_UNKNOWN
                                        ? destination.footprint.Format
                                        : source.footprint.Format);
  if (!block.bytes) return;
  D3D12_BOX region = {0, 0, 0, source.footprint.Width, source.footprint.Height,
                      source.footprint.Depth};
  if (box) region = *box;
  const std::uint64_t row_bytes = std::uint64_t(region.right - region.left) / block.width *
                                  block.bytes;
  const std::uint32_t rows = (region.bottom - region.top + block.height - 1) / block.height;
  std::uint8_t* destination_memory = destination.resource->Touch();
  std::uint8_t* source_memory = source.resource->Touch();
  for (std::uint32_t slice = 0; slice < region.back - region.front; ++slice) {
    for (std::uint32_t row = 0; row < rows; ++row) {
      const std::uint64_t from =
          source.offset + std::uint64_t(region.front + slice) * source.footprint.RowPitch *
                              (source.footprint.Height / block.height) +
          std::uint64_t(region.top / block.height + row) * source.footprint.RowPitch +
          std::uint64_t(region.left / block.width) * block.bytes;
      const std::uint64_t to =
          destination.offset + std::uint64_t(z + slice) * destination.footprint.RowPitch *
                                   (destination.footprint.Height / block.height) +
          std::uint64_t(y / block.height + row) * destination.footprint.RowPitch +
          std::uint64_t(x / block.width) * block.bytes;
      if (from + row_bytes > source.resource->size() ||
          to + row_bytes > destination.resource->size()) {
        continue;  // out of bounds: the fake copies nothing there
      }
      std::memcpy(destination_memory + to, source_memory + from, row_bytes);
    }
  }
}

}  // namespace

void STDMETHODCALLTYPE FakeD3D12CommandQueue::ExecuteCommandLists(UINT count,
                                                                   ID3D12CommandList* const* lists) {
  for (UINT i = 0; i < count; ++i) {
    ++executed_lists_;
    auto* list = static_cast<FakeD3D12CommandList*>(lists[i]);
    for (const FakeD3D12Call& call : list->calls()) {
      if (call.name == "CopyBufferRegion") {
        auto* destination = reinterpret_cast<FakeD3D12Resource*>(call.args[0]);
        auto* source = reinterpret_cast<FakeD3D12Resource*>(call.args[2]);
        const std::uint64_t size = call.args[4];
        if (call.args[1] + size <= destination->size() && call.args[3] + size <= source->size()) {
          std::memcpy(destination->Touch() + call.args[1], source->Touch() + call.args[3], size);
        }
      } else if (call.name == "CopyResource") {
        auto* destination = reinterpret_cast<FakeD3D12Resource*>(call.args[0]);
        auto* source = reinterpret_cast<FakeD3D12Resource*>(call.args[1]);
        std::memcpy(destination->Touch(), source->Touch(),
                    std::min(destination->size(), source->size()));
      } else if (call.name == "CopyTextureRegion") {
        const auto destination = call.DataAt<D3D12_TEXTURE_COPY_LOCATION>(0);
        const auto source = call.DataAt<D3D12_TEXTURE_COPY_LOCATION>(48);
        D3D12_BOX box;
        const bool has_box = call.data.size() >= 96 + sizeof(D3D12_BOX);
        if (has_box) box = call.DataAt<D3D12_BOX>(96);
        Located to, from;
        if (Locate(destination, to) && Locate(source, from)) {
          CopyRegion(to, static_cast<std::uint32_t>(call.args[1]),
                     static_cast<std::uint32_t>(call.args[2]),
                     static_cast<std::uint32_t>(call.args[3]), from, has_box ? &box : nullptr);
        }
      }
    }
  }
}

HRESULT STDMETHODCALLTYPE FakeD3D12Device::CreateCommandQueue(const D3D12_COMMAND_QUEUE_DESC* /*desc*/,
                                                              REFIID riid, void** queue) {
  Record("CreateCommandQueue");
  if (!queue) return E_POINTER;
  *queue = nullptr;
  if (HRESULT injected = Injected("CreateCommandQueue"); FAILED(injected)) return injected;
  auto* made = new FakeD3D12CommandQueue();
  const HRESULT result = made->QueryInterface(riid, queue);
  made->Release();
  return result;
}

FakeD3D12Device::~FakeD3D12Device() {
  for (FakeD3D12Resource* resource : resources_) resource->Release();
  for (FakeD3D12Fence* fence : fences_) fence->Release();
}

HRESULT FakeD3D12Device::Injected(const char* name) const {
  auto failure = failures_.find(name);
  auto use = uses_.find(name);
  if (failure != failures_.end() && use != uses_.end() && use->second == failure->second.first) {
    return failure->second.second;
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeD3D12Device::CreateCommandList(
    UINT /*node_mask*/, D3D12_COMMAND_LIST_TYPE /*type*/, ID3D12CommandAllocator* /*allocator*/,
    ID3D12PipelineState* /*initial_state*/, REFIID riid, void** command_list) {
  Record("CreateCommandList");
  if (!command_list) return E_POINTER;
  *command_list = nullptr;
  if (HRESULT injected = Injected("CreateCommandList"); FAILED(injected)) return injected;
  auto* list = new FakeD3D12CommandList();
  const HRESULT result = list->QueryInterface(riid, command_list);
  list->Release();
  return result;
}

HRESULT STDMETHODCALLTYPE FakeD3D12Device::CheckFeatureSupport(D3D12_FEATURE feature, void* data,
                                                               UINT data_size) {
  Record("CheckFeatureSupport");
  if (HRESULT injected = Injected("CheckFeatureSupport"); FAILED(injected)) return injected;
  if (!data) return E_INVALIDARG;
  // Numbers newer than vkd3d's enumeration come in too (OPTIONS7 and 8):
  // read the value's bits, not the out-of-range enumerator.
  std::uint32_t number;
  std::memcpy(&number, &feature, sizeof(number));
  switch (number) {
    case D3D12_FEATURE_D3D12_OPTIONS: {
      if (data_size != sizeof(D3D12_FEATURE_DATA_D3D12_OPTIONS)) return E_INVALIDARG;
      auto* options = static_cast<D3D12_FEATURE_DATA_D3D12_OPTIONS*>(data);
      *options = {};
      options->ResourceBindingTier = D3D12_RESOURCE_BINDING_TIER(caps_.resource_binding_tier);
      options->TiledResourcesTier = D3D12_TILED_RESOURCES_TIER(caps_.tiled_resources_tier);
      options->ROVsSupported = caps_.rasterizer_ordered_views;
      options->PSSpecifiedStencilRefSupported = caps_.ps_specified_stencil_reference;
      options->MaxGPUVirtualAddressBitsPerResource = caps_.virtual_address_bits_per_resource;
      return S_OK;
    }
    case D3D12_FEATURE_D3D12_OPTIONS2: {
      if (data_size != sizeof(D3D12_FEATURE_DATA_D3D12_OPTIONS2)) return E_INVALIDARG;
      auto* options = static_cast<D3D12_FEATURE_DATA_D3D12_OPTIONS2*>(data);
      *options = {};
      options->ProgrammableSamplePositionsTier =
          D3D12_PROGRAMMABLE_SAMPLE_POSITIONS_TIER(caps_.programmable_sample_positions_tier);
      return S_OK;
    }
    case D3D12_FEATURE_GPU_VIRTUAL_ADDRESS_SUPPORT: {
      if (data_size != sizeof(D3D12_FEATURE_DATA_GPU_VIRTUAL_ADDRESS_SUPPORT)) return E_INVALIDARG;
      auto* support = static_cast<D3D12_FEATURE_DATA_GPU_VIRTUAL_ADDRESS_SUPPORT*>(data);
      support->MaxGPUVirtualAddressBitsPerResource = caps_.virtual_address_bits_per_resource;
      support->MaxGPUVirtualAddressBitsPerProcess = caps_.virtual_address_bits_per_resource;
      return S_OK;
    }
    case D3D12_FEATURE_MULTISAMPLE_QUALITY_LEVELS: {
      if (data_size != sizeof(D3D12_FEATURE_DATA_MULTISAMPLE_QUALITY_LEVELS)) return E_INVALIDARG;
      auto* levels = static_cast<D3D12_FEATURE_DATA_MULTISAMPLE_QUALITY_LEVELS*>(data);
      const bool supported = std::find(caps_.sample_counts.begin(), caps_.sample_counts.end(),
                                       levels->SampleCount) != caps_.sample_counts.end();
      levels->NumQualityLevels = supported ? 1 : 0;
      return S_OK;
    }
    default:
      if (number == static_cast<std::uint32_t>(kD3D12FeatureD3D12Options7) && caps_.options7 &&
          data_size == sizeof(D3D12_FEATURE_DATA_D3D12_OPTIONS7)) {
        *static_cast<D3D12_FEATURE_DATA_D3D12_OPTIONS7*>(data) = {};
        return S_OK;
      }
      if (number == static_cast<std::uint32_t>(kD3D12FeatureD3D12Options8) &&
          data_size == sizeof(D3D12_FEATURE_DATA_D3D12_OPTIONS8)) {
        static_cast<D3D12_FEATURE_DATA_D3D12_OPTIONS8*>(data)->UnalignedBlockTexturesSupported =
            caps_.unaligned_block_textures;
        return S_OK;
      }
      return E_INVALIDARG;
  }
}

UINT STDMETHODCALLTYPE FakeD3D12Device::GetDescriptorHandleIncrementSize(
    D3D12_DESCRIPTOR_HEAP_TYPE type) {
  Record("GetDescriptorHandleIncrementSize");
  return type == D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER ? 16 : 32;
}

HRESULT STDMETHODCALLTYPE FakeD3D12Device::CreateCommittedResource(
    const D3D12_HEAP_PROPERTIES* heap, D3D12_HEAP_FLAGS /*heap_flags*/,
    const D3D12_RESOURCE_DESC* desc, D3D12_RESOURCE_STATES /*initial_state*/,
    const D3D12_CLEAR_VALUE* /*clear_value*/, REFIID riid, void** resource) {
  Record("CreateCommittedResource");
  if (resource) *resource = nullptr;
  if (HRESULT injected = Injected("CreateCommittedResource"); FAILED(injected)) return injected;
  if (!heap || !desc) return E_INVALIDARG;
  std::uint64_t size = desc->Width;
  if (desc->Dimension != D3D12_RESOURCE_DIMENSION_BUFFER) {
    const UINT subresources =
        std::max<UINT>(desc->MipLevels, 1) *
        (desc->Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE3D ? 1 : desc->DepthOrArraySize);
    Footprints(*desc, 0, subresources, 0, nullptr, nullptr, nullptr, &size);
  }
  auto* made = new FakeD3D12Resource(*desc, *heap, size, next_address_);
  next_address_ = AlignUp(next_address_ + std::max<std::uint64_t>(size, 1), 65536);
  made->AddRef();
  resources_.push_back(made);
  if (!resource) {
    made->Release();
    return S_FALSE;
  }
  const HRESULT result = made->QueryInterface(riid, resource);
  made->Release();
  return result;
}

HRESULT STDMETHODCALLTYPE FakeD3D12Device::CreateFence(UINT64 initial_value,
                                                       D3D12_FENCE_FLAGS /*flags*/, REFIID riid,
                                                       void** fence) {
  Record("CreateFence");
  if (fence) *fence = nullptr;
  if (HRESULT injected = Injected("CreateFence"); FAILED(injected)) return injected;
  if (!fence) return E_POINTER;
  auto* made = new FakeD3D12Fence(initial_value);
  made->AddRef();
  fences_.push_back(made);
  const HRESULT result = made->QueryInterface(riid, fence);
  made->Release();
  return result;
}

}  // namespace qel::test
