/*
 * Imitates a D3D12 device on the CPU, so that rendering code can be tested by the calls it makes
 * and the bytes it leaves in memory. Creation methods count and log themselves through Record, ask
 * Injected whether this use should fail, and then make fake objects, most of which the device
 * keeps a reference to until it is destroyed. The queue replays the copies, clears and query
 * resolves of a command list on resource memory, finding views through the device's descriptor
 * heaps. Resource creation, copies and clears share the texture layout that Footprints computes.
 */
#include "qel_test/fake_d3d12_device.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <type_traits>

namespace qel::test {

namespace {

// Rows of a copyable texture layout start at multiples of the first value, subresources at
// multiples of the second.
constexpr std::uint64_t kPitchAlignment = D3D12_TEXTURE_DATA_PITCH_ALIGNMENT;          // 256
constexpr std::uint64_t kPlacementAlignment = D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT;  // 512

// Rounds up by division instead of masking, so the alignment need not be a power of two, but it
// must not be zero. 300 aligned to 256 is 555 / 256 = 2 units, so 512; an exact multiple such as
// 512 stays as it is.
std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Flattens one argument of a D3D12 call to a 64-bit word for the call log: a pointer by its
// address, a CPU descriptor handle by its ptr, a number or enum by its value. Clear also uses it
// to compare a view's resource with the address logged in a call.
template <typename T>
std::uint64_t Word(T value) {
  if constexpr (std::is_pointer_v<T>) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(value));
  } else if constexpr (std::is_same_v<T, D3D12_CPU_DESCRIPTOR_HANDLE>) {
    return static_cast<std::uint64_t>(value.ptr);
  } else {
    return static_cast<std::uint64_t>(value);
  }
}

// Width and height are in texels. Uncompressed formats count as 1x1 blocks, so the layout and copy
// code needs no separate path for them.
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
      // With zero bytes per block, Footprints computes empty rows and a total of 0, and CopyRegion
      // returns without copying.
      return {1, 1, 0};
  }
}

// Samplers are smaller than views, as on most devices.
std::uint32_t IncrementOf(D3D12_DESCRIPTOR_HEAP_TYPE type) {
  // Handle arithmetic only works if everyone uses the same step, so heap creation, descriptor
  // copies and the size reported to callers all come from here. The third view of a heap lies 64
  // bytes after its start, the third sampler 32.
  return type == D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER ? 16 : 32;
}

}  // namespace

// Lays subresources out one after another, in the manner of GetCopyableFootprints. Each output
// pointer may be null, and callers use this to ask for the total or the layouts alone. base_offset
// is added to the reported offsets but not to the total. The device uses the same layout for a
// texture's own memory, so a change here also moves where copies and clears write.
void FakeD3D12Device::Footprints(const D3D12_RESOURCE_DESC& desc, UINT first, UINT count,
                                 UINT64 base_offset, D3D12_PLACED_SUBRESOURCE_FOOTPRINT* layouts,
                                 UINT* row_counts, UINT64* row_sizes, UINT64* total_bytes) {
  if (desc.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER) {
    // A buffer is a single subresource, so only the first entry of each array is filled, whatever
    // the count.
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
  // A MipLevels of 0 is taken as one level, which also keeps the modulo below from dividing by
  // zero.
  const std::uint32_t mips = std::max<std::uint32_t>(desc.MipLevels, 1);
  const bool is_3d = desc.Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE3D;
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
  for (UINT i = 0; i < count; ++i) {
    // Subresources are numbered mip first, then array slice, and slices have equal sizes, so only
    // the mip matters here. With 3 mips, subresource 7 is mip 1 of slice 2.
    const std::uint32_t mip = (first + i) % mips;
    // A mip smaller than a block still occupies a whole one: mip 3 of a 20 texel wide BC1 texture
    // is 2 texels, rounded up to 4. The lower bound of 1 covers chains where one side reaches zero
    // before the other.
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
    // The total is taken before this padding, so it ends at the last byte used. A 20x20 BC1
    // texture has 5 rows of 40 bytes at a pitch of 256: the total is 4 * 256 + 40 = 1064, while
    // mip 1 starts at 1280 rounded up to 1536.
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

// A subresource of a texture, laid out as in its own memory.
void LocateSubresource(FakeD3D12Resource* resource, UINT index, Located& out) {
  out.resource = resource;
  const D3D12_RESOURCE_DESC desc = static_cast<ID3D12Resource*>(resource)->GetDesc();
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT placed;
  // Gives the shape of this one subresource, but places it at offset 0 because it is the first one
  // asked for. Its real offset depends on the sizes of the subresources before it, so the second
  // call lays out everything from 0 to index and only the last offset is used.
  FakeD3D12Device::Footprints(desc, index, 1, 0, &placed, nullptr, nullptr, nullptr);
  // The offset of this subresource within the whole layout.
  std::vector<D3D12_PLACED_SUBRESOURCE_FOOTPRINT> all(index + 1);
  FakeD3D12Device::Footprints(desc, 0, index + 1, 0, all.data(), nullptr, nullptr, nullptr);
  out.footprint = placed.Footprint;
  out.offset = all.back().Offset;
}

// Brings both kinds of copy location to one form. A placed footprint states its layout and offset
// itself, while a subresource index has to be looked up in the texture's own layout. Returns false
// for a null resource, in which case the caller skips the copy.
bool Locate(const D3D12_TEXTURE_COPY_LOCATION& location, Located& out) {
  out.resource = static_cast<FakeD3D12Resource*>(location.pResource);
  if (!out.resource) return false;
  if (location.Type == D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT) {
    out.footprint = location.PlacedFootprint.Footprint;
    out.offset = location.PlacedFootprint.Offset;
    return true;
  }
  LocateSubresource(out.resource, location.SubresourceIndex, out);
  return true;
}

// Copies a box of texels row by row between two layouts whose pitches may differ. x, y and z place
// the box in the destination, in texels; a null box means the whole source. Coordinates are
// divided by the block size to get block positions. For BC1 and a box from (4, 4) to (12, 8), a
// row is 8 / 4 * 8 = 16 bytes, there is one row of blocks, and reading starts one pitch plus 8
// bytes into the slice.
void CopyRegion(const Located& destination, std::uint32_t x, std::uint32_t y, std::uint32_t z,
                const Located& source, const D3D12_BOX* box) {
  // One block size serves both sides. It comes from the source unless that has no format, as with
  // a footprint made for a buffer.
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
      // The bounds are tested for each row, so a region that is partly outside still copies the
      // rows that fit.
      if (from + row_bytes > source.resource->size() ||
          to + row_bytes > destination.resource->size()) {
        continue;  // out of bounds: the fake copies nothing there
      }
      std::memcpy(destination_memory + to, source_memory + from, row_bytes);
    }
  }
}

}  // namespace

// Carries the lists out before returning, so the results are in resource memory as soon as this
// call ends. Calls are replayed in recorded order and later ones see what earlier ones wrote. Work
// is chosen by the recorded name; a name with no branch here changes no memory. The recorded
// arguments are turned back into object pointers, so those objects must still exist at this point.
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
        // The words are destination, destination offset, source, source offset and size. A copy
        // that does not fit on either side is dropped whole, not shortened.
        if (call.args[1] + size <= destination->size() && call.args[3] + size <= source->size()) {
          std::memcpy(destination->Touch() + call.args[1], source->Touch() + call.args[3], size);
        }
      } else if (call.name == "CopyResource") {
        auto* destination = reinterpret_cast<FakeD3D12Resource*>(call.args[0]);
        auto* source = reinterpret_cast<FakeD3D12Resource*>(call.args[1]);
        // Copies only as many bytes as both resources have, so differing sizes do not overrun the
        // smaller one.
        std::memcpy(destination->Touch(), source->Touch(),
                    std::min(destination->size(), source->size()));
      } else if (call.name == "CopyTextureRegion") {
        // The recorded data holds the two location structures back to back, at bytes 0 and 48, and
        // the optional box at 96. These offsets must match what the command list stores. Whether
        // there was a box is known only from the length of the data.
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
      } else if (call.name == "ClearUnorderedAccessViewUint" ||
                 call.name == "ClearUnorderedAccessViewFloat" ||
                 call.name == "ClearRenderTargetView") {
        Clear(call);
      } else if (call.name == "ResolveQueryData") {
        ResolveQueryData(call);
      }
    }
  }
}

HRESULT STDMETHODCALLTYPE FakeD3D12Device::CreateCommandQueue(const D3D12_COMMAND_QUEUE_DESC* desc,
                                                              REFIID riid, void** queue) {
  Record("CreateCommandQueue");
  if (!queue) return E_POINTER;
  *queue = nullptr;
  if (HRESULT injected = Injected("CreateCommandQueue"); FAILED(injected)) return injected;
  if (!desc) return E_INVALIDARG;
  // A new object starts with one reference. QueryInterface adds the caller's, and the Release
  // gives up the first one, so on success the caller is the sole owner, and on failure the queue
  // is destroyed right here.
  auto* made = new FakeD3D12CommandQueue(this, *desc);
  const HRESULT result = made->QueryInterface(riid, queue);
  made->Release();
  return result;
}

// Gives back the one reference the device kept on each object it made. Until then these objects
// outlive the caller's own Release, which keeps the resource pointers held in descriptors and
// recorded calls valid while the device exists. Objects the caller still references survive this.
FakeD3D12Device::~FakeD3D12Device() {
  for (FakeD3D12Resource* resource : resources_) resource->Release();
  for (FakeD3D12Fence* fence : fences_) fence->Release();
  for (FakeD3D12DescriptorHeap* heap : heaps_) heap->Release();
  for (FakeD3D12PipelineState* pipeline : pipelines_) pipeline->Release();
  for (FakeD3D12RootSignature* root_signature : root_signatures_) root_signature->Release();
  for (FakeD3D12CommandAllocator* allocator : allocators_) allocator->Release();
  for (FakeD3D12QueryHeap* heap : query_heaps_) heap->Release();
  for (FakeD3D12Heap* heap : tile_heaps_) heap->Release();
}

// Returns the result a test planned for a given use of a method, or S_OK. The plan holds a use
// number and a result, and the number is compared with the count kept by Record. Record must
// therefore run first: a plan for use 2 fails exactly the second call, and the third succeeds
// again.
HRESULT FakeD3D12Device::Injected(const char* name) const {
  std::lock_guard<std::mutex> lock(bookkeeping_mutex_);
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
  // The list is not kept by the device, so the caller ends up with the only reference. The node
  // mask, type, allocator and initial state have no influence on it.
  auto* list = new FakeD3D12CommandList();
  const HRESULT result = list->QueryInterface(riid, command_list);
  list->Release();
  return result;
}

// Answers from caps_, so a test chooses the hardware it wants to imitate. As in D3D12, the size
// must match the structure of the feature exactly, otherwise the answer is E_INVALIDARG. The
// option structures for D3D12_OPTIONS and OPTIONS2 are zeroed first, so whatever caps_ does not
// cover reads as unsupported.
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
      // An unsupported sample count is still a successful query; the caller learns of it from zero
      // quality levels.
      const bool supported = std::find(caps_.sample_counts.begin(), caps_.sample_counts.end(),
                                       levels->SampleCount) != caps_.sample_counts.end();
      levels->NumQualityLevels = supported ? 1 : 0;
      return S_OK;
    }
    default:
      // These two cannot be case labels of the enumeration, so they are compared as numbers. With
      // caps_.options7 off, or a wrong size, the OPTIONS7 query ends in E_INVALIDARG, which is
      // also how a runtime that does not know the feature answers.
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
  Record("GetDescriptorHandleIncrementSize", {Word(type)});
  return IncrementOf(type);
}

// Creates a resource with its own byte size and GPU address. A buffer is as large as its width; a
// texture gets the total that Footprints computes, so the offsets used by copies and clears fall
// inside it. The resource is also entered in resources_, whose order is the creation order.
HRESULT STDMETHODCALLTYPE FakeD3D12Device::CreateCommittedResource(
    const D3D12_HEAP_PROPERTIES* heap, D3D12_HEAP_FLAGS heap_flags,
    const D3D12_RESOURCE_DESC* desc, D3D12_RESOURCE_STATES initial_state,
    const D3D12_CLEAR_VALUE* clear_value, REFIID riid, void** resource) {
  Record("CreateCommittedResource",
         {Word(heap), Word(heap_flags), Word(desc), Word(initial_state), Word(clear_value)}, desc,
         desc ? sizeof(*desc) : 0);
  if (resource) *resource = nullptr;
  if (HRESULT injected = Injected("CreateCommittedResource"); FAILED(injected)) return injected;
  if (!heap || !desc) return E_INVALIDARG;
  std::uint64_t size = desc->Width;
  if (desc->Dimension != D3D12_RESOURCE_DIMENSION_BUFFER) {
    // For a 3D texture DepthOrArraySize is a depth, which Footprints already counts inside each
    // mip. An array of 6 slices with 3 mips has 18 subresources, a volume of depth 6 with 3 mips
    // only 3.
    const UINT subresources =
        std::max<UINT>(desc->MipLevels, 1) *
        (desc->Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE3D ? 1 : desc->DepthOrArraySize);
    Footprints(*desc, 0, subresources, 0, nullptr, nullptr, nullptr, &size);
  }
  auto* made = new FakeD3D12Resource(*desc, *heap, size, next_address_);
  if (clear_value) made->set_clear_value(*clear_value);
  // The size before the push is the index this resource is about to get, so this picks out one
  // resource by creation order. Reserved resources take up indices as well.
  if (resources_.size() == map_failure_index_) made->FailNextMap(map_failure_result_);
  // Addresses advance in steps of 65536, and an empty resource counts as one byte, so no two
  // resources share an address. From an aligned address, 70000 bytes move the next one on by
  // 131072.
  next_address_ = AlignUp(next_address_ + std::max<std::uint64_t>(size, 1), 65536);
  // This reference belongs to resources_ and is dropped in the destructor. The creation reference
  // is released below, once the caller has its own.
  made->AddRef();
  resources_.push_back(made);
  // D3D12 allows a null result pointer for checking parameters and answers S_FALSE. The fake has
  // made the resource by now, and it stays in resources_, where it counts as an index.
  if (!resource) {
    made->Release();
    return S_FALSE;
  }
  const HRESULT result = made->QueryInterface(riid, resource);
  made->Release();
  return result;
}

HRESULT STDMETHODCALLTYPE FakeD3D12Device::CreateReservedResource(
    const D3D12_RESOURCE_DESC* desc, D3D12_RESOURCE_STATES initial_state,
    const D3D12_CLEAR_VALUE* clear_value, REFIID riid, void** resource) {
  Record("CreateReservedResource", {Word(desc), Word(initial_state), Word(clear_value)}, desc,
         desc ? sizeof(*desc) : 0);
  if (resource) *resource = nullptr;
  if (HRESULT injected = Injected("CreateReservedResource"); FAILED(injected)) return injected;
  // Only buffers can be reserved here. The resource gets its full width as size at once, without
  // tiles being mapped first.
  if (!desc || desc->Dimension != D3D12_RESOURCE_DIMENSION_BUFFER) return E_INVALIDARG;
  if (!resource) return E_POINTER;
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  auto* made = new FakeD3D12Resource(*desc, heap, desc->Width, next_address_);
  next_address_ = AlignUp(next_address_ + std::max<std::uint64_t>(desc->Width, 1), 65536);
  made->AddRef();
  resources_.push_back(made);
  const HRESULT result = made->QueryInterface(riid, resource);
  made->Release();
  return result;
}

HRESULT STDMETHODCALLTYPE FakeD3D12Device::CreateHeap(const D3D12_HEAP_DESC* desc, REFIID riid,
                                                      void** heap) {
  Record("CreateHeap", {Word(desc)}, desc, desc ? sizeof(*desc) : 0);
  if (heap) *heap = nullptr;
  if (HRESULT injected = Injected("CreateHeap"); FAILED(injected)) return injected;
  if (!desc || !desc->SizeInBytes) return E_INVALIDARG;
  if (!heap) return E_POINTER;
  // References are handled as for resources: one stays with the device in tile_heaps_, one goes to
  // the caller.
  auto* made = new FakeD3D12Heap(*desc);
  made->AddRef();
  tile_heaps_.push_back(made);
  const HRESULT result = made->QueryInterface(riid, heap);
  made->Release();
  return result;
}

HRESULT STDMETHODCALLTYPE FakeD3D12Device::CreateFence(UINT64 initial_value,
                                                       D3D12_FENCE_FLAGS /*flags*/, REFIID riid,
                                                       void** fence) {
  Record("CreateFence", {initial_value});
  if (fence) *fence = nullptr;
  if (HRESULT injected = Injected("CreateFence"); FAILED(injected)) return injected;
  if (!fence) return E_POINTER;
  // The device keeps a reference to the fence in fences_, so the fence remains after the caller
  // releases it.
  auto* made = new FakeD3D12Fence(initial_value);
  made->AddRef();
  fences_.push_back(made);
  const HRESULT result = made->QueryInterface(riid, fence);
  made->Release();
  return result;
}

}  // namespace qel::test

namespace qel::test {

namespace {

// Converts a clear color channel to 8 bits, rounding to nearest: 0.5 becomes 127.5 and then 128.
// Values outside 0 to 1 are clamped.
std::uint8_t UnormByte(float value) {
  if (!(value > 0.0f)) return 0;  // NaN too
  if (value >= 1.0f) return 255;
  return static_cast<std::uint8_t>(std::lround(value * 255.0f));
}

// The bytes of one element of the format cleared to the values (unsigned
// integers, or float bit patterns for float clears); 0 for formats the
// fake does not clear.
std::size_t ClearTexel(DXGI_FORMAT format, const std::uint32_t bits[4], bool is_float,
                       std::uint8_t texel[16]) {
  // The same 16 bytes seen as floats, copied because reading them through a cast pointer would
  // break the aliasing rules. They mean something only when is_float is set.
  float floats[4];
  std::memcpy(floats, bits, sizeof(floats));
  switch (format) {
    case DXGI_FORMAT_R32_UINT:
    case DXGI_FORMAT_R32_SINT:
    case DXGI_FORMAT_R32_TYPELESS:
      // An integer clear on a float format, or the reverse, yields 0, and Clear then leaves the
      // resource alone. The other formats apply the same test.
      if (is_float) return 0;
      std::memcpy(texel, bits, 4);
      return 4;
    case DXGI_FORMAT_R32_FLOAT:
      if (!is_float) return 0;
      std::memcpy(texel, bits, 4);
      return 4;
    case DXGI_FORMAT_R32G32B32A32_UINT:
    case DXGI_FORMAT_R32G32B32A32_FLOAT:
      if (is_float != (format == DXGI_FORMAT_R32G32B32A32_FLOAT)) return 0;
      std::memcpy(texel, bits, 16);
      return 16;
    case DXGI_FORMAT_R8G8B8A8_UINT:
      if (is_float) return 0;
      // Keeps the low 8 bits of each value without clamping, so 0x1FF is stored as 0xFF.
      for (int i = 0; i < 4; ++i) texel[i] = static_cast<std::uint8_t>(bits[i]);
      return 4;
    case DXGI_FORMAT_R8G8B8A8_UNORM:
    case DXGI_FORMAT_B8G8R8A8_UNORM:
      if (!is_float) return 0;
      for (int i = 0; i < 4; ++i) texel[i] = UnormByte(floats[i]);
      // Colors arrive in the order red, green, blue, alpha, while this format stores blue first.
      if (format == DXGI_FORMAT_B8G8R8A8_UNORM) std::swap(texel[0], texel[2]);
      return 4;
    default:
      return 0;
  }
}

// Writes the texel over [first, first + count) elements of a buffer, or the
// parts of them the rects (in elements, left to right) cover.
void FillBuffer(FakeD3D12Resource* buffer, std::uint64_t first, std::uint64_t count,
                std::uint64_t element_size, const std::uint8_t* texel, std::size_t texel_size,
                const std::vector<D3D12_RECT>& rects) {
  // Spans are element ranges relative to first. No rects means the whole view, but rects that are
  // all empty or outside the view leave no span, so nothing is written. A rect from -2 to 5 on a
  // view of 4 elements becomes the span 0 to 4.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  if (rects.empty()) spans.emplace_back(0, count);
  for (const D3D12_RECT& rect : rects) {
    const std::uint64_t left = std::uint64_t(std::max<LONG>(rect.left, 0));
    const std::uint64_t right = std::min<std::uint64_t>(std::max<LONG>(rect.right, 0), count);
    if (left < right) spans.emplace_back(left, right);
  }
  std::uint8_t* memory = buffer->Touch();
  for (const auto& [left, right] : spans) {
    for (std::uint64_t element = first + left; element < first + right; ++element) {
      const std::uint64_t at = element * element_size;
      if (at + element_size > buffer->size()) return;
      // An element of a structured buffer can be larger than the texel, which is then repeated: a
      // 4 byte texel fills a 16 byte element four times. The minimum cuts the last copy so that it
      // does not run into the next element.
      for (std::uint64_t byte = 0; byte < element_size; byte += texel_size) {
        std::memcpy(memory + at + byte, texel, std::min<std::uint64_t>(texel_size, element_size - byte));
      }
    }
  }
}

void FillSubresource(FakeD3D12Resource* texture, UINT subresource, std::uint32_t first_slice,
                     std::uint32_t slices, const std::uint8_t* texel, std::size_t texel_size,
                     const std::vector<D3D12_RECT>& rects) {
  // Clears rects in one subresource, in texels clamped to its footprint; no rects means all of it.
  // first_slice and slices select depth slices and matter only for volumes, since Clear passes 0
  // and 1 for arrays and calls this once for each array slice.
  Located located;
  LocateSubresource(texture, subresource, located);
  const D3D12_SUBRESOURCE_FOOTPRINT& footprint = located.footprint;
  std::vector<D3D12_RECT> areas = rects;
  if (areas.empty()) {
    areas.push_back({0, 0, LONG(footprint.Width), LONG(footprint.Height)});
  }
  std::uint8_t* memory = texture->Touch();
  for (const D3D12_RECT& rect : areas) {
    const std::uint32_t left = std::uint32_t(std::max<LONG>(rect.left, 0));
    const std::uint32_t top = std::uint32_t(std::max<LONG>(rect.top, 0));
    const std::uint32_t right = std::min<std::uint32_t>(std::max<LONG>(rect.right, 0), footprint.Width);
    const std::uint32_t bottom =
        std::min<std::uint32_t>(std::max<LONG>(rect.bottom, 0), footprint.Height);
    for (std::uint32_t z = first_slice; z < first_slice + slices && z < footprint.Depth; ++z) {
      for (std::uint32_t y = top; y < bottom; ++y) {
        for (std::uint32_t x = left; x < right; ++x) {
          const std::uint64_t at = located.offset +
                                   std::uint64_t(z) * footprint.RowPitch * footprint.Height +
                                   std::uint64_t(y) * footprint.RowPitch + std::uint64_t(x) * texel_size;
          if (at + texel_size > texture->size()) return;
          std::memcpy(memory + at, texel, texel_size);
        }
      }
    }
  }
}

}  // namespace

// The queue keeps the device alive, because it asks it for capabilities and descriptors later on.
// The device keeps no list of its queues; a reference in each direction would stop both from ever
// being destroyed.
FakeD3D12CommandQueue::FakeD3D12CommandQueue(FakeD3D12Device* device,
                                             const D3D12_COMMAND_QUEUE_DESC& desc)
    : device_(device), desc_(desc) {
  device_->AddRef();
}

FakeD3D12CommandQueue::~FakeD3D12CommandQueue() { device_->Release(); }

HRESULT STDMETHODCALLTYPE FakeD3D12CommandQueue::GetTimestampFrequency(UINT64* frequency) {
  if (!frequency) return E_INVALIDARG;
  *frequency = device_->caps().timestamp_frequency;
  return S_OK;
}

// Replays one recorded clear. It finds the view through its descriptor handle, turns the clear
// value into the bytes of one texel, works out which mip and slices the view covers, and leaves
// the writing to FillBuffer or FillSubresource. A clear that does not match its view is skipped
// silently, so a test sees unchanged memory instead of an error.
void FakeD3D12CommandQueue::Clear(const FakeD3D12Call& call) {
  const bool render_target = call.name == "ClearRenderTargetView";
  const bool is_float = call.name != "ClearUnorderedAccessViewUint";
  D3D12_CPU_DESCRIPTOR_HANDLE handle;
  // The argument layouts differ: a render target clear has its handle in word 0 and the rect count
  // in word 2, an unordered access clear has the CPU handle in word 1, the resource in word 2 and
  // the rect count in word 4.
  handle.ptr = static_cast<SIZE_T>(render_target ? call.args[0] : call.args[1]);
  const FakeD3D12Descriptor* view = device_->DescriptorAt(handle);
  const FakeD3D12DescriptorKind wanted = render_target
                                             ? FakeD3D12DescriptorKind::kRenderTargetView
                                             : FakeD3D12DescriptorKind::kUnorderedAccessView;
  // The view is looked up when the list executes, so the slot must still hold a view of the right
  // kind by then. The recorded data must have at least the 16 bytes of the clear value.
  if (!view || view->kind != wanted || !view->resource || call.data.size() < 16) return;
  // The unordered-access clears name the resource again: it must be the
  // view's.
  if (!render_target && call.args[2] != Word(view->resource)) return;
  std::uint32_t bits[4];
  std::memcpy(bits, call.data.data(), sizeof(bits));
  const std::size_t rect_count = call.args[render_target ? 2 : 4];
  std::vector<D3D12_RECT> rects;
  // Rects follow the 16 byte clear value. The second condition stops at the end of the recorded
  // data, so a count larger than the stored rects does not read past it: 48 bytes of data hold two
  // rects.
  for (std::size_t i = 0; i < rect_count && 16 + (i + 1) * sizeof(D3D12_RECT) <= call.data.size();
       ++i) {
    rects.push_back(call.DataAt<D3D12_RECT>(16 + i * sizeof(D3D12_RECT)));
  }
  auto* resource = static_cast<FakeD3D12Resource*>(view->resource);
  const D3D12_RESOURCE_DESC desc = static_cast<ID3D12Resource*>(resource)->GetDesc();
  DXGI_FORMAT format = render_target ? view->render_target.Format : view->unordered_access.Format;
  // The view's format decides how the texel is encoded, as a view may reinterpret the resource.
  // The resource's own format is used only when the view names none.
  if (!view->has_desc || format == DXGI_FORMAT_UNKNOWN) format = desc.Format;
  std::uint8_t texel[16];
  const std::size_t texel_size = ClearTexel(format, bits, is_float, texel);
  if (!texel_size) return;
  const std::uint32_t mips = std::max<std::uint32_t>(desc.MipLevels, 1);
  if (desc.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER) {
    if (render_target) return;
    const D3D12_BUFFER_UAV& buffer = view->unordered_access.Buffer;
    // Without a description the view covers the whole buffer, taken as elements of one texel each.
    if (!view->has_desc) {
      FillBuffer(resource, 0, desc.Width / texel_size, texel_size, texel, texel_size, rects);
      return;
    }
    // A zero stride means a typed view, where the element is one texel. FirstElement and
    // NumElements count in this unit, so a stride of 16 and a first element of 2 start at byte 32.
    const std::uint64_t element_size =
        buffer.StructureByteStride ? buffer.StructureByteStride : texel_size;
    FillBuffer(resource, buffer.FirstElement, buffer.NumElements, element_size, texel, texel_size,
               rects);
    return;
  }
  // These defaults stand for mip 0 of a single slice. A view with a description overrides what its
  // dimension defines, and dimensions without a case below clear nothing. A view without one stays
  // at mip 0 and takes all slices.
  std::uint32_t mip = 0, first_slice = 0, slices = 1;
  if (view->has_desc) {
    if (render_target) {
      const D3D12_RENDER_TARGET_VIEW_DESC& rtv = view->render_target;
      switch (rtv.ViewDimension) {
        case D3D12_RTV_DIMENSION_TEXTURE2D: mip = rtv.Texture2D.MipSlice; break;
        case D3D12_RTV_DIMENSION_TEXTURE2DARRAY:
          mip = rtv.Texture2DArray.MipSlice;
          first_slice = rtv.Texture2DArray.FirstArraySlice;
          slices = rtv.Texture2DArray.ArraySize;
          break;
        default: return;
      }
    } else {
      const D3D12_UNORDERED_ACCESS_VIEW_DESC& uav = view->unordered_access;
      switch (uav.ViewDimension) {
        case D3D12_UAV_DIMENSION_TEXTURE2D: mip = uav.Texture2D.MipSlice; break;
        case D3D12_UAV_DIMENSION_TEXTURE2DARRAY:
          mip = uav.Texture2DArray.MipSlice;
          first_slice = uav.Texture2DArray.FirstArraySlice;
          slices = uav.Texture2DArray.ArraySize;
          break;
        case D3D12_UAV_DIMENSION_TEXTURE3D:
          mip = uav.Texture3D.MipSlice;
          first_slice = uav.Texture3D.FirstWSlice;
          slices = uav.Texture3D.WSize;
          break;
        default: return;
      }
    }
  } else {
    // The whole resource: every array slice, or every depth slice.
    slices = desc.DepthOrArraySize;
  }
  if (mip >= mips) return;
  // The slices of a volume all belong to one subresource, the mip itself, so they are passed on as
  // a depth range.
  if (desc.Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE3D) {
    FillSubresource(resource, mip, first_slice, slices, texel, texel_size, rects);
    return;
  }
  for (std::uint32_t slice = first_slice;
       slice < first_slice + slices && slice < desc.DepthOrArraySize; ++slice) {
    // Array slices are separate subresources with the mips of each slice stored together. With 3
    // mips, mip 1 of slice 2 is 1 + 2 * 3 = 7.
    FillSubresource(resource, mip + slice * mips, 0, 1, texel, texel_size, rects);
  }
}

// Copies stored query results into the destination buffer. Words 2 and 3 are the first query and
// the count, word 5 the byte offset in the destination. With 8 byte results, queries 4 to 6 are
// read from byte 32 on and fill 24 bytes.
void FakeD3D12CommandQueue::ResolveQueryData(const FakeD3D12Call& call) {
  auto* heap = reinterpret_cast<FakeD3D12QueryHeap*>(call.args[0]);
  auto* destination = reinterpret_cast<FakeD3D12Resource*>(call.args[4]);
  if (!heap || !destination) return;
  const std::uint64_t size = heap->result_size();
  const std::uint64_t start = call.args[2];
  const std::uint64_t count = call.args[3];
  const std::uint64_t offset = call.args[5];
  // A range outside the heap or the buffer writes nothing at all.
  if (start + count > heap->desc().Count || offset + count * size > destination->size()) return;
  std::memcpy(destination->Touch() + offset, heap->results().data() + start * size, count * size);
}

// Counts a use of the method, and logs it if recording is on. The count goes up in either case,
// because Injected needs it even when a test has turned the log off. The data is copied byte for
// byte, so a logged description can be read after the caller's is gone, but pointers inside it
// still lead to the caller's memory.
void FakeD3D12Device::Record(const char* name, std::vector<std::uint64_t> args, const void* data,
                             std::size_t size) {
  std::lock_guard<std::mutex> lock(bookkeeping_mutex_);
  ++uses_[name];
  if (!recording_) return;
  calls_.push_back(name);
  FakeD3D12Call call{name, std::move(args), {}};
  // Callers pass whatever they were given, including null, since they log before they validate.
  if (data && size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    call.data.assign(bytes, bytes + size);
  }
  recorded_.push_back(std::move(call));
}

// Shared ending of the creation methods that do not adjust references themselves. The creation
// reference goes to the kept list and QueryInterface adds one for the caller, so nothing is
// released here. The object stays in the list even if the caller passed no pointer, which gives
// S_FALSE, or asked for an interface it does not have.
template <typename Object>
HRESULT FakeD3D12Device::HandOut(Object* made, std::vector<Object*>& kept, REFIID riid,
                                 void** object) {
  {
    std::lock_guard<std::mutex> lock(bookkeeping_mutex_);
    kept.push_back(made);  // the creation reference stays the device's
  }
  if (!object) return S_FALSE;
  return made->QueryInterface(riid, object);
}

HRESULT STDMETHODCALLTYPE FakeD3D12Device::QueryInterface(REFIID riid, void** object) {
  // The removed-device data is a member of the device and lives exactly as long, so the reference
  // is taken on the device. With the capability off, the request goes to the base class like any
  // other.
  if (object && caps_.removed_extended_data &&
      std::memcmp(&riid, &__uuidof(ID3D12DeviceRemovedExtendedData), sizeof(IID)) == 0) {
    AddRef();
    *object = static_cast<ID3D12DeviceRemovedExtendedData*>(&removed_data_);
    return S_OK;
  }
  return FakeD3D12Object<ID3D12Device>::QueryInterface(riid, object);
}

// Builds the linked list of breadcrumb nodes from the lists in caps. The nodes and wide names live
// in this object and are rebuilt on each call, while the narrow names, histories and last values
// point straight into caps. The output therefore holds only until the next call or a change of
// caps.
HRESULT STDMETHODCALLTYPE FakeD3D12Device::RemovedData::GetAutoBreadcrumbsOutput(
    D3D12_DRED_AUTO_BREADCRUMBS_OUTPUT* output) {
  if (!output) return E_INVALIDARG;
  const std::vector<FakeD3D12DeviceCaps::Breadcrumbs>& lists = device_.caps().breadcrumbs;
  breadcrumb_nodes_.assign(lists.size(), {});
  wide_names_.clear();
  // Each list needs at most two wide names, so adding names never moves those whose pointers are
  // already in a node.
  wide_names_.reserve(lists.size() * 2);
  auto widen = [this](const std::string& name) -> const WCHAR* {
    if (name.empty()) return nullptr;
    // Each char becomes one WCHAR without any decoding, so this suits plain ASCII names. The
    // terminator has to be added by hand. An empty name is reported as null, as for an unnamed
    // object.
    wide_names_.emplace_back(name.begin(), name.end());
    wide_names_.back().push_back(0);
    return wide_names_.back().data();
  };
  for (std::size_t i = 0; i < lists.size(); ++i) {
    D3D12_AUTO_BREADCRUMB_NODE& node = breadcrumb_nodes_[i];
    node.pCommandListDebugNameA = lists[i].command_list_name.empty() ? nullptr : lists[i].command_list_name.c_str();
    node.pCommandListDebugNameW = widen(lists[i].command_list_name);
    node.pCommandQueueDebugNameA = lists[i].command_queue_name.empty() ? nullptr : lists[i].command_queue_name.c_str();
    node.pCommandQueueDebugNameW = widen(lists[i].command_queue_name);
    node.pCommandList = lists[i].command_list;
    node.pCommandQueue = lists[i].command_queue;
    node.BreadcrumbCount = static_cast<UINT32>(lists[i].history.size());
    node.pLastBreadcrumbValue = &lists[i].last_value;
    node.pCommandHistory = lists[i].history.data();
    // The vector has its final size before the loop, so the address of the next node is stable
    // even though it is not filled in yet. The last node ends the chain with null.
    node.pNext = i + 1 < lists.size() ? &breadcrumb_nodes_[i + 1] : nullptr;
  }
  output->pHeadAutoBreadcrumbNode = breadcrumb_nodes_.empty() ? nullptr : &breadcrumb_nodes_[0];
  return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeD3D12Device::RemovedData::GetPageFaultAllocationOutput(
    D3D12_DRED_PAGE_FAULT_OUTPUT* output) {
  if (!output) return E_INVALIDARG;
  // Turns one list of allocations into a chain of nodes. Existing and freed allocations need
  // separate node vectors, since both chains are returned together and the second call would
  // otherwise overwrite the first.
  auto chain = [](const std::vector<FakeD3D12DeviceCaps::Allocation>& allocations,
                  std::vector<D3D12_DRED_ALLOCATION_NODE>& nodes) {
    nodes.assign(allocations.size(), {});
    for (std::size_t i = 0; i < allocations.size(); ++i) {
      nodes[i].ObjectNameA = allocations[i].name.c_str();
      nodes[i].ObjectNameW = nullptr;
      nodes[i].AllocationType = allocations[i].type;
      nodes[i].pNext = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
    }
    return nodes.empty() ? nullptr : &nodes[0];
  };
  output->PageFaultVA = device_.caps().page_fault_address;
  output->pHeadExistingAllocationNode = chain(device_.caps().page_fault_existing, existing_nodes_);
  output->pHeadRecentFreedAllocationNode = chain(device_.caps().page_fault_freed, freed_nodes_);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeD3D12Device::CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE type,
                                                                  REFIID riid,
                                                                  void** command_allocator) {
  Record("CreateCommandAllocator", {Word(type)});
  if (command_allocator) *command_allocator = nullptr;
  if (HRESULT injected = Injected("CreateCommandAllocator"); FAILED(injected)) return injected;
  return HandOut(new FakeD3D12CommandAllocator(type), allocators_, riid, command_allocator);
}

HRESULT STDMETHODCALLTYPE FakeD3D12Device::CreateGraphicsPipelineState(
    const D3D12_GRAPHICS_PIPELINE_STATE_DESC* desc, REFIID riid, void** pipeline_state) {
  Record("CreateGraphicsPipelineState", {Word(desc)}, desc, desc ? sizeof(*desc) : 0);
  if (pipeline_state) *pipeline_state = nullptr;
  if (HRESULT injected = Injected("CreateGraphicsPipelineState"); FAILED(injected)) {
    return injected;
  }
  // The only demand on the description is a root signature; shaders are not required or examined.
  if (!desc || !desc->pRootSignature) return E_INVALIDARG;
  return HandOut(new FakeD3D12PipelineState(*desc), pipelines_, riid, pipeline_state);
}

HRESULT STDMETHODCALLTYPE FakeD3D12Device::CreateComputePipelineState(
    const D3D12_COMPUTE_PIPELINE_STATE_DESC* desc, REFIID riid, void** pipeline_state) {
  Record("CreateComputePipelineState", {Word(desc)}, desc, desc ? sizeof(*desc) : 0);
  if (pipeline_state) *pipeline_state = nullptr;
  if (HRESULT injected = Injected("CreateComputePipelineState"); FAILED(injected)) {
    return injected;
  }
  if (!desc || !desc->pRootSignature || !desc->CS.pShaderBytecode) return E_INVALIDARG;
  return HandOut(new FakeD3D12PipelineState(*desc), pipelines_, riid, pipeline_state);
}

// Gives each heap its own range of made-up CPU and GPU handles. These are numbers and not
// addresses, so descriptors can only be reached through DescriptorAt.
HRESULT STDMETHODCALLTYPE FakeD3D12Device::CreateDescriptorHeap(
    const D3D12_DESCRIPTOR_HEAP_DESC* desc, REFIID riid, void** descriptor_heap) {
  Record("CreateDescriptorHeap", {Word(desc)}, desc, desc ? sizeof(*desc) : 0);
  if (descriptor_heap) *descriptor_heap = nullptr;
  if (HRESULT injected = Injected("CreateDescriptorHeap"); FAILED(injected)) return injected;
  if (!desc || !desc->NumDescriptors) return E_INVALIDARG;
  // Only view and sampler heaps can be shader visible.
  if ((desc->Flags & D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE) &&
      desc->Type != D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV &&
      desc->Type != D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER) {
    return E_INVALIDARG;
  }
  const std::uint32_t increment = IncrementOf(desc->Type);
  // Ranges advance in steps of 65536 and never overlap, so a handle belongs to at most one heap.
  // From an aligned base, 100 views need 3200 bytes and the next heap starts 65536 further on.
  const std::uint64_t base = next_descriptor_handle_;
  next_descriptor_handle_ =
      AlignUp(base + std::uint64_t(desc->NumDescriptors) * increment, 65536);
  // The GPU range is the CPU range moved by a constant, which keeps the two kinds of handle apart
  // when one is passed in place of the other.
  return HandOut(new FakeD3D12DescriptorHeap(*desc, increment, base, base + kGpuDescriptorOffset),
                 heaps_, riid, descriptor_heap);
}

HRESULT STDMETHODCALLTYPE FakeD3D12Device::CreateRootSignature(UINT node_mask,
                                                               const void* bytecode,
                                                               SIZE_T bytecode_length,
                                                               REFIID riid,
                                                               void** root_signature) {
  // The bytecode itself is logged, so a test can pass the data of this call to
  // DecodeFakeRootSignature if it was made by FakeSerializeRootSignature.
  Record("CreateRootSignature", {Word(node_mask), Word(bytecode), Word(bytecode_length)},
         bytecode, bytecode_length);
  if (root_signature) *root_signature = nullptr;
  if (HRESULT injected = Injected("CreateRootSignature"); FAILED(injected)) return injected;
  if (!bytecode || !bytecode_length) return E_INVALIDARG;
  return HandOut(new FakeD3D12RootSignature(bytecode, bytecode_length), root_signatures_, riid,
                 root_signature);
}

HRESULT STDMETHODCALLTYPE FakeD3D12Device::CreateQueryHeap(const D3D12_QUERY_HEAP_DESC* desc,
                                                           REFIID riid, void** heap) {
  Record("CreateQueryHeap", {Word(desc)}, desc, desc ? sizeof(*desc) : 0);
  if (heap) *heap = nullptr;
  if (HRESULT injected = Injected("CreateQueryHeap"); FAILED(injected)) return injected;
  if (!desc || !desc->Count) return E_INVALIDARG;
  return HandOut(new FakeD3D12QueryHeap(*desc), query_heaps_, riid, heap);
}

// Searches the heaps in creation order and returns null if none contains the handle. Heaps stay in
// the list until the device is destroyed, so handles of a heap the caller has released are still
// found.
FakeD3D12DescriptorHeap* FakeD3D12Device::HeapOf(std::uint64_t cpu_handle) const {
  for (FakeD3D12DescriptorHeap* heap : heaps_) {
    if (heap->AtCpu(cpu_handle)) return heap;
  }
  return nullptr;
}

FakeD3D12Descriptor* FakeD3D12Device::DescriptorAt(D3D12_CPU_DESCRIPTOR_HANDLE handle) const {
  FakeD3D12DescriptorHeap* heap = HeapOf(handle.ptr);
  return heap ? heap->AtCpu(handle.ptr) : nullptr;
}

FakeD3D12Descriptor* FakeD3D12Device::DescriptorAt(D3D12_GPU_DESCRIPTOR_HANDLE handle) const {
  for (FakeD3D12DescriptorHeap* heap : heaps_) {
    if (FakeD3D12Descriptor* descriptor = heap->AtGpu(handle.ptr)) return descriptor;
  }
  return nullptr;
}

void STDMETHODCALLTYPE FakeD3D12Device::CreateConstantBufferView(
    const D3D12_CONSTANT_BUFFER_VIEW_DESC* desc, D3D12_CPU_DESCRIPTOR_HANDLE descriptor) {
  // The view methods follow one pattern: log the call, find the slot, reset it, then fill it in. A
  // handle outside every heap is logged and otherwise ignored.
  Record("CreateConstantBufferView", {Word(desc), Word(descriptor)}, desc,
         desc ? sizeof(*desc) : 0);
  FakeD3D12Descriptor* slot = DescriptorAt(descriptor);
  if (!slot) return;
  *slot = {};
  // The slot was reset to its defaults just before, so nothing of an earlier view of another kind
  // remains in it.
  slot->kind = FakeD3D12DescriptorKind::kConstantBufferView;
  slot->has_desc = desc != nullptr;
  if (desc) slot->constant_buffer = *desc;
}

void STDMETHODCALLTYPE FakeD3D12Device::CreateShaderResourceView(
    ID3D12Resource* resource, const D3D12_SHADER_RESOURCE_VIEW_DESC* desc,
    D3D12_CPU_DESCRIPTOR_HANDLE descriptor) {
  Record("CreateShaderResourceView", {Word(resource), Word(desc), Word(descriptor)}, desc,
         desc ? sizeof(*desc) : 0);
  FakeD3D12Descriptor* slot = DescriptorAt(descriptor);
  if (!slot) return;
  *slot = {};
  slot->kind = FakeD3D12DescriptorKind::kShaderResourceView;
  slot->resource = resource;
  // A null description is remembered, not refused. Clear reads this flag to decide whether to use
  // the view's description or that of the whole resource.
  slot->has_desc = desc != nullptr;
  if (desc) slot->shader_resource = *desc;
}

void STDMETHODCALLTYPE FakeD3D12Device::CreateUnorderedAccessView(
    ID3D12Resource* resource, ID3D12Resource* counter_resource,
    const D3D12_UNORDERED_ACCESS_VIEW_DESC* desc, D3D12_CPU_DESCRIPTOR_HANDLE descriptor) {
  Record("CreateUnorderedAccessView",
         {Word(resource), Word(counter_resource), Word(desc), Word(descriptor)}, desc,
         desc ? sizeof(*desc) : 0);
  FakeD3D12Descriptor* slot = DescriptorAt(descriptor);
  if (!slot) return;
  *slot = {};
  slot->kind = FakeD3D12DescriptorKind::kUnorderedAccessView;
  slot->resource = resource;
  slot->counter = counter_resource;
  slot->has_desc = desc != nullptr;
  if (desc) slot->unordered_access = *desc;
}

void STDMETHODCALLTYPE FakeD3D12Device::CreateRenderTargetView(
    ID3D12Resource* resource, const D3D12_RENDER_TARGET_VIEW_DESC* desc,
    D3D12_CPU_DESCRIPTOR_HANDLE descriptor) {
  Record("CreateRenderTargetView", {Word(resource), Word(desc), Word(descriptor)}, desc,
         desc ? sizeof(*desc) : 0);
  FakeD3D12Descriptor* slot = DescriptorAt(descriptor);
  if (!slot) return;
  *slot = {};
  slot->kind = FakeD3D12DescriptorKind::kRenderTargetView;
  slot->resource = resource;
  slot->has_desc = desc != nullptr;
  if (desc) slot->render_target = *desc;
}

void STDMETHODCALLTYPE FakeD3D12Device::CreateDepthStencilView(
    ID3D12Resource* resource, const D3D12_DEPTH_STENCIL_VIEW_DESC* desc,
    D3D12_CPU_DESCRIPTOR_HANDLE descriptor) {
  Record("CreateDepthStencilView", {Word(resource), Word(desc), Word(descriptor)}, desc,
         desc ? sizeof(*desc) : 0);
  FakeD3D12Descriptor* slot = DescriptorAt(descriptor);
  if (!slot) return;
  *slot = {};
  slot->kind = FakeD3D12DescriptorKind::kDepthStencilView;
  slot->resource = resource;
  slot->has_desc = desc != nullptr;
  if (desc) slot->depth_stencil = *desc;
}

void STDMETHODCALLTYPE FakeD3D12Device::CreateSampler(const D3D12_SAMPLER_DESC* desc,
                                                      D3D12_CPU_DESCRIPTOR_HANDLE descriptor) {
  Record("CreateSampler", {Word(desc), Word(descriptor)}, desc, desc ? sizeof(*desc) : 0);
  FakeD3D12Descriptor* slot = DescriptorAt(descriptor);
  // A sampler has no default description, so a null one leaves the slot as it was.
  if (!slot || !desc) return;
  *slot = {};
  slot->kind = FakeD3D12DescriptorKind::kSampler;
  slot->has_desc = true;
  slot->sampler = *desc;
}

void STDMETHODCALLTYPE FakeD3D12Device::CopyDescriptors(
    UINT dst_range_count, const D3D12_CPU_DESCRIPTOR_HANDLE* dst_range_starts,
    const UINT* dst_range_sizes, UINT src_range_count,
    const D3D12_CPU_DESCRIPTOR_HANDLE* src_range_starts, const UINT* src_range_sizes,
    D3D12_DESCRIPTOR_HEAP_TYPE type) {
  Record("CopyDescriptors",
         {Word(dst_range_count), Word(dst_range_starts), Word(dst_range_sizes),
          Word(src_range_count), Word(src_range_starts), Word(src_range_sizes), Word(type)});
  // Both sides as one sequence of handles each; a null size array means
  // ranges of one.
  std::vector<std::uint64_t> sources, destinations;
  const std::uint32_t increment = IncrementOf(type);
  for (UINT i = 0; i < src_range_count; ++i) {
    const UINT size = src_range_sizes ? src_range_sizes[i] : 1;
    for (UINT j = 0; j < size; ++j) sources.push_back(src_range_starts[i].ptr + j * increment);
  }
  for (UINT i = 0; i < dst_range_count; ++i) {
    const UINT size = dst_range_sizes ? dst_range_sizes[i] : 1;
    for (UINT j = 0; j < size; ++j) {
      destinations.push_back(dst_range_starts[i].ptr + j * increment);
    }
  }
  // Ranges on the two sides may be divided differently, since only the order of the handles
  // counts. Destination ranges of 2 and 1 take the three descriptors of a single source range.
  // Excess handles on the longer side are ignored, as are pairs where either handle is in no heap.
  for (std::size_t i = 0; i < std::min(sources.size(), destinations.size()); ++i) {
    D3D12_CPU_DESCRIPTOR_HANDLE from, to;
    from.ptr = static_cast<SIZE_T>(sources[i]);
    to.ptr = static_cast<SIZE_T>(destinations[i]);
    FakeD3D12Descriptor* source = DescriptorAt(from);
    FakeD3D12Descriptor* destination = DescriptorAt(to);
    if (source && destination) *destination = *source;
  }
}

void STDMETHODCALLTYPE FakeD3D12Device::CopyDescriptorsSimple(
    UINT count, D3D12_CPU_DESCRIPTOR_HANDLE dst_start, D3D12_CPU_DESCRIPTOR_HANDLE src_start,
    D3D12_DESCRIPTOR_HEAP_TYPE type) {
  // The work is done by CopyDescriptors, but the log should show only the call the tested code
  // made. Recording is therefore switched off around the inner call, after this one was logged,
  // and the inner use is subtracted again so that planned failures and counts for CopyDescriptors
  // are not shifted. The former setting is restored at the end, as recording may have been off
  // already.
  const bool recording = recording_;
  Record("CopyDescriptorsSimple", {Word(count), Word(dst_start), Word(src_start), Word(type)});
  recording_ = false;
  CopyDescriptors(1, &dst_start, &count, 1, &src_start, &count, type);
  uses_["CopyDescriptors"]--;
  recording_ = recording;
}

// Copies the description together with the shader code, input elements and semantic names it
// points to, because D3D12 lets the caller free those after creation. The root signature pointer
// is taken over as it is.
FakeD3D12PipelineState::FakeD3D12PipelineState(const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc)
    : graphics_(desc) {
  graphics_.VS = Keep(desc.VS);
  graphics_.PS = Keep(desc.PS);
  graphics_.DS = Keep(desc.DS);
  graphics_.HS = Keep(desc.HS);
  graphics_.GS = Keep(desc.GS);
  // These two would still point into the caller's memory, so they are emptied instead of copied.
  graphics_.StreamOutput = {};
  graphics_.CachedPSO = {};
  const UINT elements = desc.InputLayout.pInputElementDescs ? desc.InputLayout.NumElements : 0;
  semantic_names_.reserve(elements);
  for (UINT i = 0; i < elements; ++i) {
    D3D12_INPUT_ELEMENT_DESC element = desc.InputLayout.pInputElementDescs[i];
    semantic_names_.emplace_back(element.SemanticName ? element.SemanticName : "");
    input_elements_.push_back(element);
  }
  // The names are linked only after all strings are in place. A short string keeps its characters
  // inside the string object, so a pointer taken earlier would break if the vector moved its
  // elements.
  for (UINT i = 0; i < elements; ++i) input_elements_[i].SemanticName = semantic_names_[i].c_str();
  graphics_.InputLayout.pInputElementDescs = elements ? input_elements_.data() : nullptr;
  graphics_.InputLayout.NumElements = elements;
}

FakeD3D12PipelineState::FakeD3D12PipelineState(const D3D12_COMPUTE_PIPELINE_STATE_DESC& desc)
    : compute_(true), compute_desc_(desc) {
  compute_desc_.CS = Keep(desc.CS);
  compute_desc_.CachedPSO = {};
}

// Stores a copy of the shader code in the pipeline and returns a description pointing to that
// copy, valid as long as the pipeline. A missing or empty shader becomes a null pointer with
// length 0, which is how an unused stage looks.
D3D12_SHADER_BYTECODE FakeD3D12PipelineState::Keep(const D3D12_SHADER_BYTECODE& shader) {
  if (!shader.pShaderBytecode || !shader.BytecodeLength) return {};
  const auto* bytes = static_cast<const std::uint8_t*>(shader.pShaderBytecode);
  bytecode_.emplace_back(bytes, bytes + shader.BytecodeLength);
  return {bytecode_.back().data(), bytecode_.back().size()};
}

namespace {

// Shared by the whole process, because the create function is a plain function pointer with no
// object to keep state in.
std::mutex dxc_classes_mutex;
std::vector<GUID> dxc_classes_asked;  // guarded by dxc_classes_mutex

}  // namespace

HRESULT WINAPI FakeD3DDisassemble(const void* data, SIZE_T data_size, UINT /*flags*/,
                                  const char* /*comments*/, ID3DBlob** disassembly) {
  if (!disassembly) return E_POINTER;
  *disassembly = nullptr;
  if (!data || !data_size) return E_INVALIDARG;
  // The text depends only on the size: 12 bytes of input give "disassembly of 12 bytes". The blob
  // holds just these characters, without a terminator.
  const std::string text = "disassembly of " + std::to_string(data_size) + " bytes";
  *disassembly = new FakeD3DBlob(std::vector<std::uint8_t>(text.begin(), text.end()));
  return S_OK;
}

HRESULT WINAPI FakeDxcCreateInstance(REFGUID class_id, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  {
    std::lock_guard lock(dxc_classes_mutex);
    // The class is noted before the object is made, so a request counts even if the interface
    // asked for turns out not to be available.
    dxc_classes_asked.push_back(class_id);
  }
  // An object with no methods beyond IUnknown. The private destructor leaves Release as the way to
  // destroy it.
  class Plain final : public FakeD3D12Object<IUnknown> {
   private:
    ~Plain() override = default;
  };
  auto* made = new Plain();
  const HRESULT result = made->QueryInterface(riid, object);
  made->Release();
  return result;
}

// Returns the classes asked for since the last call and empties the list. As the list outlives a
// single test, a test can call this first to drop what others left behind.
std::vector<GUID> TakeFakeDxcClassesAsked() {
  std::lock_guard lock(dxc_classes_mutex);
  return std::exchange(dxc_classes_asked, {});
}

namespace {

constexpr std::uint32_t kFakeRootSignatureMagic = 0x46525331;  // "FRS1"

// Appends the word in the byte order of the host, which is enough because the reader runs in the
// same process.
void PutWord(std::vector<std::uint8_t>& bytes, std::uint32_t word) {
  const std::size_t at = bytes.size();
  bytes.resize(at + 4);
  std::memcpy(bytes.data() + at, &word, 4);
}

}  // namespace

// Writes a root signature as a run of 32-bit words that DecodeFakeRootSignature reads back in the
// same order, so the two must be changed together. Four header words are followed by the
// parameters, each with its type and visibility first. A table adds its range count and five words
// per range, any other parameter three words. One table with one range plus one constants
// parameter takes 4 + 8 + 5 = 17 words, or 68 bytes.
HRESULT WINAPI FakeSerializeRootSignature(const D3D12_ROOT_SIGNATURE_DESC* desc,
                                          D3D_ROOT_SIGNATURE_VERSION version, ID3DBlob** blob,
                                          ID3DBlob** error_blob) {
  if (error_blob) *error_blob = nullptr;
  if (!desc || !blob || version != D3D_ROOT_SIGNATURE_VERSION_1_0) return E_INVALIDARG;
  std::vector<std::uint8_t> bytes;
  PutWord(bytes, kFakeRootSignatureMagic);
  PutWord(bytes, desc->Flags);
  // Of the static samplers only the number is written, not their contents.
  PutWord(bytes, desc->NumStaticSamplers);
  PutWord(bytes, desc->NumParameters);
  for (UINT i = 0; i < desc->NumParameters; ++i) {
    const D3D12_ROOT_PARAMETER& parameter = desc->pParameters[i];
    PutWord(bytes, parameter.ParameterType);
    PutWord(bytes, parameter.ShaderVisibility);
    switch (parameter.ParameterType) {
      case D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE:
        PutWord(bytes, parameter.DescriptorTable.NumDescriptorRanges);
        for (UINT r = 0; r < parameter.DescriptorTable.NumDescriptorRanges; ++r) {
          const D3D12_DESCRIPTOR_RANGE& range = parameter.DescriptorTable.pDescriptorRanges[r];
          PutWord(bytes, range.RangeType);
          PutWord(bytes, range.NumDescriptors);
          PutWord(bytes, range.BaseShaderRegister);
          PutWord(bytes, range.RegisterSpace);
          PutWord(bytes, range.OffsetInDescriptorsFromTableStart);
        }
        break;
      case D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS:
        PutWord(bytes, parameter.Constants.ShaderRegister);
        PutWord(bytes, parameter.Constants.RegisterSpace);
        PutWord(bytes, parameter.Constants.Num32BitValues);
        break;
      default:
        PutWord(bytes, parameter.Descriptor.ShaderRegister);
        PutWord(bytes, parameter.Descriptor.RegisterSpace);
        // Root descriptors have no value count. The zero keeps them at three words like constants,
        // so the reader needs only one branch for both.
        PutWord(bytes, 0);
        break;
    }
  }
  *blob = new FakeD3DBlob(std::move(bytes));
  return S_OK;
}

// Reads the words back into a description. Data that does not begin with the magic word gives an
// empty description. If the data ends too early, the parameters are dropped but the flags and
// sampler count read so far remain.
FakeRootSignatureDesc DecodeFakeRootSignature(const std::vector<std::uint8_t>& bytes) {
  FakeRootSignatureDesc desc{D3D12_ROOT_SIGNATURE_FLAG_NONE, 0, {}};
  std::size_t at = 0;
  bool ok = true;
  auto word = [&]() -> std::uint32_t {
    std::uint32_t value = 0;
    // Past the end the reader returns 0 and clears ok, which stays cleared. Callers can read
    // several words in a row and check once.
    if (at + 4 > bytes.size()) {
      ok = false;
      return 0;
    }
    std::memcpy(&value, bytes.data() + at, 4);
    at += 4;
    return value;
  };
  if (word() != kFakeRootSignatureMagic || !ok) return desc;
  desc.flags = static_cast<D3D12_ROOT_SIGNATURE_FLAGS>(word());
  desc.static_sampler_count = word();
  const std::uint32_t count = word();
  // Testing ok here and in the range loop ends the work at the first missing word, even if a
  // damaged count promises billions of entries.
  for (std::uint32_t i = 0; i < count && ok; ++i) {
    FakeRootParameter parameter;
    parameter.type = static_cast<D3D12_ROOT_PARAMETER_TYPE>(word());
    parameter.visibility = static_cast<D3D12_SHADER_VISIBILITY>(word());
    if (parameter.type == D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE) {
      const std::uint32_t ranges = word();
      for (std::uint32_t r = 0; r < ranges && ok; ++r) {
        D3D12_DESCRIPTOR_RANGE range = {};
        range.RangeType = static_cast<D3D12_DESCRIPTOR_RANGE_TYPE>(word());
        range.NumDescriptors = word();
        range.BaseShaderRegister = word();
        range.RegisterSpace = word();
        range.OffsetInDescriptorsFromTableStart = word();
        parameter.ranges.push_back(range);
      }
    } else {
      parameter.shader_register = word();
      parameter.register_space = word();
      parameter.constant_count = word();
    }
    // A parameter cut off in the middle is not added.
    if (ok) desc.parameters.push_back(std::move(parameter));
  }
  if (!ok) desc.parameters.clear();
  return desc;
}

// Builds a provider over a fresh fake device and a direct queue. The device and queue pointers in
// the result carry no reference of their own; they stay valid through the references the provider
// holds, so they must not be used after it is gone. On failure the result has no provider.
FakeD3D12Provider CreateFakeD3D12Provider(const FakeD3D12DeviceCaps& caps,
                                          std::uint32_t adapter_vendor_id,
                                          FakeD3D12Tools tools) {
  FakeD3D12Provider made;
  auto* device = new FakeD3D12Device();
  // Set before anything can query the device, as its answers come from these values.
  device->caps() = caps;
  ID3D12CommandQueue* queue = nullptr;
  D3D12_COMMAND_QUEUE_DESC queue_desc = {};
  queue_desc.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
  if (FAILED(device->CreateCommandQueue(&queue_desc, __uuidof(ID3D12CommandQueue),
                                        reinterpret_cast<void**>(&queue)))) {
    device->Release();
    return made;
  }
  ui::d3d12::D3D12DeviceTools device_tools;
  // The serializer is supplied even when no tools are wanted; only the analysis, disassembly and
  // DXC entries depend on the tools argument.
  device_tools.serialize_root_signature = FakeSerializeRootSignature;
  FakeGraphicsAnalysis* analysis = nullptr;
  if (tools == FakeD3D12Tools::kPresent) {
    analysis = new FakeGraphicsAnalysis();
    device_tools.graphics_analysis = analysis;
    device_tools.disassemble = FakeD3DDisassemble;
    device_tools.dxbc_converter_create_instance = FakeDxcCreateInstance;
    device_tools.dxc_create_instance = FakeDxcCreateInstance;
  }
  ui::d3d12::D3D12DeviceDrawing drawing;
  drawing.lines_with_adjacency = caps.lines_with_adjacency;
  made.provider = ui::d3d12::D3D12Provider::CreateOverDevice(device, queue, adapter_vendor_id,
                                                             device_tools, drawing);
  // The raw pointers are filled in only if there is a provider to keep the objects alive.
  // Otherwise the releases below give up this function's references, and the result does not
  // mention the objects.
  if (made.provider) {
    made.device = device;
    made.queue = static_cast<FakeD3D12CommandQueue*>(queue);
    made.graphics_analysis = analysis;
  }
  // The provider took references of its own.
  if (analysis) analysis->Release();
  queue->Release();
  device->Release();
  return made;
}

}  // namespace qel::test
