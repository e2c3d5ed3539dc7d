// The resolution-scaled resolve space of the Direct3D 12 texture cache and
// the swap texture. The scaled copy of guest byte a starts at a x area in a
// space of 512 MiB x area: reserved buffers of 2 GiB, each starting a
// gigabyte after the previous one, backed by 16 MiB tile heaps where
// resolves land. One range at a time is reached through one buffer; a
// gigabyte last reached through another buffer needs an aliasing barrier.

#include <algorithm>
#include <cstring>

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/texture_cache.h"
#include "qel/core/logging.h"
#include "qel/graphics/register_file.h"
#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel/ui/d3d12/d3d12_util.h"

namespace qel::graphics::d3d12 {

namespace {

// Keeps the memory behind resolution-scaled guest data and gives shaders access to one range of it
// at a time. InitializeScaledResolve sizes the heap table and forgets the gigabyte owners;
// EnsureScaledResolveMemoryCommitted then creates the buffers and heaps a range needs.
// MakeScaledResolveRangeCurrent picks one buffer that spans the range and records it as the owner
// of the gigabytes touched. The transition, UAV marking and view methods find their buffer through
// that record, so a range must be committed, then made current, before they are used.
// RequestSwapTexture stands apart: it loads the texture of the first fetch constant and describes
// a view of it.
constexpr std::uint64_t kGigabyte = std::uint64_t(1) << 30;

// The index is signed so that the buffer before gigabyte 0 comes in as -1 and becomes 0 instead of
// wrapping to a huge number. At the other end, the last buffer also serves the gigabyte after the
// one it starts in.
std::uint32_t ClampIndex(std::int64_t index, std::uint32_t last) {
  return std::uint32_t(std::clamp<std::int64_t>(index, 0, last));
}

// Takes the log2 of the element size: 2 means 4 bytes and gives R32_UINT. Beyond 4, or 16 bytes,
// there is no matching format.
DXGI_FORMAT UintPow2Format(std::uint32_t element_size_bytes_log2) {
  switch (element_size_bytes_log2) {
    case 0:
      return DXGI_FORMAT_R8_UINT;
    case 1:
      return DXGI_FORMAT_R16_UINT;
    case 2:
      return DXGI_FORMAT_R32_UINT;
    case 3:
      return DXGI_FORMAT_R32G32_UINT;
    case 4:
      return DXGI_FORMAT_R32G32B32A32_UINT;
    default:
      return DXGI_FORMAT_UNKNOWN;
  }
}

}  // namespace

// The product needs 64 bits: at a 3x3 scale the space is 4.5 GiB. The cast comes first so that no
// step is done in 32 bits.
std::uint64_t D3D12TextureCache::GetScaledResolveSpaceSize() const {
  return std::uint64_t(SharedMemory::kBufferSize) * draw_resolution_scale_x() *
         draw_resolution_scale_y();
}

std::uint32_t D3D12TextureCache::GetScaledResolveLastBufferIndex() const {
  // Since buffers overlap by a gigabyte, one fewer is needed than the gigabytes begun. At 2x2 the
  // space is 2 GiB, (2 GiB - 1) >> 30 is 1, and buffer 0 is enough. At 3x3 it is 4.5 GiB, the
  // shift gives 4, and the last index is 3 if the buffer limit allows. The lower bound of 1 covers
  // spaces of up to a gigabyte.
  const std::uint64_t count = std::max<std::uint64_t>(1, (GetScaledResolveSpaceSize() - 1) >> 30);
  return std::uint32_t(std::min<std::uint64_t>(count, kScaledResolveBufferCount) - 1);
}

void D3D12TextureCache::InitializeScaledResolve() {
  scaled_resolve_heap_count_ = 0;
  if (!IsDrawResolutionScaled()) return;
  // With no owner recorded, the first use of a gigabyte needs no aliasing barrier.
  std::fill(std::begin(scaled_resolve_1gb_buffer_indices_),
            std::end(scaled_resolve_1gb_buffer_indices_), kScaledResolveNoOwner);
  // One slot per 16 MiB heap: a 2x2 scale, with its 2 GiB space, has 128 slots.
  const std::size_t heap_slots =
      std::size_t(GetScaledResolveSpaceSize() >> kScaledResolveHeapSizeLog2);
  // The table holds plain COM pointers, which resize would drop without releasing. Heaps past the
  // new end must be released first.
  for (std::size_t i = heap_slots; i < scaled_resolve_heaps_.size(); ++i) {
    if (scaled_resolve_heaps_[i]) scaled_resolve_heaps_[i]->Release();
  }
  scaled_resolve_heaps_.resize(heap_slots, nullptr);
}

// Creates just the missing buffers and heaps, so repeating a call for a committed range costs
// little. After a failure, what was created stays in the tables and a later call goes on from
// there. An empty range succeeds without touching anything, even when the resolution isn't scaled.
bool D3D12TextureCache::EnsureScaledResolveMemoryCommitted(
    std::uint32_t start_unscaled, std::uint32_t length_unscaled,
    std::uint32_t length_scaled_alignment_log2) {
  if (!length_unscaled) return true;
  // Comparing with the remaining size avoids a 32-bit overflow of start plus length; the first
  // test keeps the subtraction from wrapping.
  if (start_unscaled > SharedMemory::kBufferSize ||
      length_unscaled > SharedMemory::kBufferSize - start_unscaled) {
    return false;
  }
  if (!IsDrawResolutionScaled() || scaled_resolve_heaps_.empty()) return false;
  const std::uint64_t space_size = GetScaledResolveSpaceSize();
  const std::uint32_t area = draw_resolution_scale_x() * draw_resolution_scale_y();
  // A log2 of 0 gives a mask of 0 and no rounding; 4 gives 15, for multiples of 16 bytes.
  const std::uint64_t alignment_mask = (std::uint64_t(1) << length_scaled_alignment_log2) - 1;
  const std::uint64_t first = std::uint64_t(start_unscaled) * area;
  // The rounding must not reach past the space, whose heaps and buffers
  // end there.
  const std::uint64_t last =
      std::min(((std::uint64_t(start_unscaled) + length_unscaled - 1) * area + alignment_mask) &
                   ~alignment_mask,
               space_size - 1);
  const std::uint32_t last_buffer = GetScaledResolveLastBufferIndex();
  const std::int64_t first_gigabyte = std::int64_t(first >> 30);
  const std::int64_t last_gigabyte = std::int64_t(last >> 30);

  const ui::d3d12::D3D12Provider& provider = *command_processor_.GetD3D12Provider();
  ID3D12Device* device = provider.GetDevice();

  // Starts one gigabyte early because a gigabyte is reachable through the buffer starting at it
  // and the one before. A range inside gigabyte 2 needs buffers 1 and 2. Both must exist before
  // the heap loop, which maps each new heap into both and never returns to a heap already present.
  for (std::uint32_t i = ClampIndex(first_gigabyte - 1, last_buffer),
                     end = ClampIndex(last_gigabyte, last_buffer);
       i <= end; ++i) {
    if (scaled_resolve_buffers_[i]) continue;
    D3D12_RESOURCE_DESC desc = {};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    desc.Alignment = 0;
    // The last buffer is cut at the end of the space. At 3x3, buffer 3 starts at 3 GiB and is 1.5
    // GiB wide instead of 2.
    desc.Width = std::min(std::uint64_t(1) << kScaledResolveBufferSizeLog2,
                          space_size - std::uint64_t(i) * kGigabyte);
    desc.Height = 1;
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 1;
    desc.Format = DXGI_FORMAT_UNKNOWN;
    desc.SampleDesc.Count = 1;
    desc.SampleDesc.Quality = 0;
    // Direct3D 12 requires the row-major layout for buffers, reserved ones included.
    desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
    ID3D12Resource* resource = nullptr;
    // A reserved resource takes only address space; memory arrives with the tile mappings below.
    if (FAILED(device->CreateReservedResource(&desc, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, nullptr,
                                              __uuidof(ID3D12Resource),
                                              reinterpret_cast<void**>(&resource))) ||
        !resource) {
      QEL_LOG_ERROR(log::gpu(),
                    "D3D12TextureCache: Failed to create a 2 GB tiled buffer for draw resolution "
                    "scaling");
      return false;
    }
    auto buffer = std::make_unique<ScaledResolveBuffer>();
    buffer->resource = resource;
    // Must match the state given at creation, since the first transition uses it as the state
    // before.
    buffer->resource_state = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
    buffer->uav_barrier_pending = false;
    scaled_resolve_buffers_[i] = std::move(buffer);
  }

  // With 16 MiB heaps and Direct3D's 64 KiB tiles, a heap has 256 tiles, and a gigabyte has 16384
  // tiles in 64 heaps.
  constexpr std::uint32_t kTilesPerHeap =
      std::uint32_t(1) << (kScaledResolveHeapSizeLog2 - kScaledResolveTileSizeLog2);
  constexpr std::uint32_t kTilesPerGigabyte = std::uint32_t(1) << (30 - kScaledResolveTileSizeLog2);
  constexpr std::uint32_t kHeapsPerGigabyte = std::uint32_t(1) << (30 - kScaledResolveHeapSizeLog2);
  bool mapped = false;
  // Memory is committed in whole heaps, so a range of a few bytes still gets 16 MiB. The end is
  // inclusive because last is an offset within the space, not a size.
  for (std::uint64_t j = first >> kScaledResolveHeapSizeLog2,
                     end = last >> kScaledResolveHeapSizeLog2;
       j <= end && j < scaled_resolve_heaps_.size(); ++j) {
    if (scaled_resolve_heaps_[j]) continue;
    D3D12_HEAP_DESC heap_desc = {};
    heap_desc.SizeInBytes = std::uint64_t(1) << kScaledResolveHeapSizeLog2;
    heap_desc.Properties.Type = D3D12_HEAP_TYPE_DEFAULT;
    heap_desc.Alignment = 0;
    // Denying both kinds of textures leaves a heap for buffers only, which devices of the lowest
    // resource heap tier need.
    heap_desc.Flags = D3D12_HEAP_FLAGS(provider.GetHeapFlagCreateNotZeroed() |
                                       D3D12_HEAP_FLAG_DENY_RT_DS_TEXTURES |
                                       D3D12_HEAP_FLAG_DENY_NON_RT_DS_TEXTURES);
    ID3D12Heap* heap = nullptr;
    if (FAILED(device->CreateHeap(&heap_desc, __uuidof(ID3D12Heap),
                                  reinterpret_cast<void**>(&heap))) ||
        !heap) {
      QEL_LOG_ERROR(log::gpu(), "D3D12TextureCache: Failed to create a scaled resolve tile heap");
      // Heaps handled earlier in this loop have already queued mappings, so an await must cover
      // them even though the call fails.
      if (mapped) command_processor_.SetQueueOperationsDoneSinceSubmissionSignal();
      return false;
    }
    scaled_resolve_heaps_[j] = heap;
    ++scaled_resolve_heap_count_;
    const std::int64_t gigabyte = std::int64_t(j / kHeapsPerGigabyte);
    const std::uint32_t buffers[2] = {ClampIndex(gigabyte, last_buffer),
                                      ClampIndex(gigabyte - 1, last_buffer)};
    for (std::uint32_t b = 0; b < 2; ++b) {
      // Clamping can make both the same buffer, as in gigabyte 0, and then one mapping is enough.
      if (b && buffers[1] == buffers[0]) break;
      const std::uint32_t buffer_index = buffers[b];
      D3D12_TILED_RESOURCE_COORDINATE region_start = {};
      // Tile offsets count from the start of the buffer. Heap 130 lies in gigabyte 2 and starts at
      // tile 33280, which is tile 512 of buffer 2 and tile 16896 of buffer 1.
      region_start.X = UINT(j * kTilesPerHeap - std::uint64_t(buffer_index) * kTilesPerGigabyte);
      region_start.Y = 0;
      region_start.Z = 0;
      region_start.Subresource = 0;
      D3D12_TILE_REGION_SIZE region_size = {};
      region_size.NumTiles = kTilesPerHeap;
      region_size.UseBox = FALSE;
      D3D12_TILE_RANGE_FLAGS range_flags = D3D12_TILE_RANGE_FLAG_NONE;
      UINT heap_range_start = 0;
      UINT range_tile_count = kTilesPerHeap;
      // This host's queue interface takes no heap argument: the mapping
      // names the tile range, and the heap made for it backs that range.
      provider.GetDirectQueue()->UpdateTileMappings(
          scaled_resolve_buffers_[buffer_index]->resource, 1, &region_start, &region_size, 1,
          &range_flags, &heap_range_start, &range_tile_count, D3D12_TILE_MAPPING_FLAG_NONE);
      mapped = true;
    }
  }
  // The queue orders the mappings before later submissions; an await of
  // everything must also cover them.
  if (mapped) command_processor_.SetQueueOperationsDoneSinceSubmissionSignal();
  return true;
}

// Selects one buffer through which the whole range can be reached, and makes it the owner of the
// gigabytes in the range. It commits no memory, so EnsureScaledResolveMemoryCommitted has to come
// first. Unlike there, an empty range is an error. On failure the previous current range and the
// owners stay as they were.
bool D3D12TextureCache::MakeScaledResolveRangeCurrent(std::uint32_t start_unscaled,
                                                      std::uint32_t length_unscaled,
                                                      std::uint32_t length_scaled_alignment_log2) {
  if (start_unscaled > SharedMemory::kBufferSize - 1 || !length_unscaled ||
      length_unscaled > SharedMemory::kBufferSize - start_unscaled) {
    return false;
  }
  if (!IsDrawResolutionScaled()) return false;
  const std::uint32_t area = draw_resolution_scale_x() * draw_resolution_scale_y();
  const std::uint64_t alignment_mask = (std::uint64_t(1) << length_scaled_alignment_log2) - 1;
  const std::uint64_t first = std::uint64_t(start_unscaled) * area;
  // Rounded up to the alignment: 100 guest bytes at an area of 9 are 900 bytes, and an alignment
  // log2 of 4 makes that 912.
  const std::uint64_t length =
      (std::uint64_t(length_unscaled) * area + alignment_mask) & ~alignment_mask;
  const std::uint32_t last_buffer = GetScaledResolveLastBufferIndex();
  const std::int64_t first_gigabyte = std::int64_t(first >> 30);
  // The upper bound keeps the loops below inside the owner table when rounding carries the end
  // past the last gigabyte.
  const std::int64_t last_gigabyte = std::min<std::int64_t>(
      std::int64_t((first + length - 1) >> 30), kScaledResolveGigabyteCount - 1);

  // A buffer is usable only if it reaches both ends of the range. For gigabytes 1 to 2, the first
  // is in buffers 1 and 0 and the last in 2 and 1, so only buffer 1 remains.
  auto is_candidate_of_last = [&](std::uint32_t buffer) {
    return buffer == ClampIndex(last_gigabyte, last_buffer) ||
           buffer == ClampIndex(last_gigabyte - 1, last_buffer);
  };
  std::uint32_t candidates[2];
  std::uint32_t candidate_count = 0;
  const std::uint32_t first_candidate = ClampIndex(first_gigabyte, last_buffer);
  if (is_candidate_of_last(first_candidate)) candidates[candidate_count++] = first_candidate;
  const std::uint32_t second_candidate = ClampIndex(first_gigabyte - 1, last_buffer);
  if (is_candidate_of_last(second_candidate) &&
      (!candidate_count || second_candidate != candidates[0])) {
    candidates[candidate_count++] = second_candidate;
  }
  // The range spans more gigabytes than one buffer covers, such as 1 to 3 with four buffers.
  if (!candidate_count) return false;

  std::uint32_t chosen = candidates[0];
  // Two candidates remain when the range lies in a single gigabyte. The one already owning it is
  // preferred, which saves an aliasing barrier; a tie goes to the buffer starting at that
  // gigabyte.
  if (candidate_count == 2) {
    std::uint32_t owned[2] = {};
    for (std::int64_t g = first_gigabyte; g <= last_gigabyte; ++g) {
      const std::uint32_t owner = scaled_resolve_1gb_buffer_indices_[g];
      if (owner == candidates[0]) ++owned[0];
      if (owner == candidates[1]) ++owned[1];
    }
    if (owned[1] > owned[0]) chosen = candidates[1];
  }
  ScaledResolveBuffer* chosen_buffer = scaled_resolve_buffers_[chosen].get();
  // No buffer here means the range was not committed first.
  if (!chosen_buffer) return false;

  for (std::int64_t g = first_gigabyte; g <= last_gigabyte; ++g) {
    std::uint32_t& owner = scaled_resolve_1gb_buffer_indices_[g];
    if (owner == chosen) continue;
    if (owner != kScaledResolveNoOwner) {
      ScaledResolveBuffer* owner_buffer = scaled_resolve_buffers_[owner].get();
      if (owner_buffer) {
        // Both buffers map the same heaps, so the GPU must be told that access moves from one to
        // the other before the new one is used.
        command_processor_.PushAliasingBarrier(owner_buffer->resource, chosen_buffer->resource);
        // The aliasing barrier stands in for the UAV barrier the old buffer was still waiting for.
        owner_buffer->uav_barrier_pending = false;
      }
    }
    owner = chosen;
  }
  // Kept relative to the whole scaled space, not to the chosen buffer; the view methods subtract
  // the buffer's start.
  scaled_resolve_current_range_start_scaled_ = first;
  scaled_resolve_current_range_length_scaled_ = length;
  return true;
}

namespace {

// The buffer that owns the gigabyte the current range starts in.
template <typename Buffers>
std::uint32_t CurrentBufferIndex(const Buffers& buffers, const std::uint32_t* owners,
                                 std::uint64_t current_start) {
  // Looking up the first gigabyte is enough, since MakeScaledResolveRangeCurrent gives the whole
  // range one owner. UINT32_MAX tells callers there is no usable buffer, and they then do nothing.
  const std::uint64_t gigabyte = current_start >> 30;
  if (gigabyte >= D3D12TextureCache::kScaledResolveGigabyteCount) return UINT32_MAX;
  const std::uint32_t owner = owners[gigabyte];
  if (owner >= D3D12TextureCache::kScaledResolveBufferCount || !buffers[owner]) return UINT32_MAX;
  return owner;
}

}  // namespace

// State is tracked for the buffer as a whole, so this also changes the state of its parts outside
// the current range.
void D3D12TextureCache::TransitionCurrentScaledResolveRange(D3D12_RESOURCE_STATES state) {
  const std::uint32_t index =
      CurrentBufferIndex(scaled_resolve_buffers_, scaled_resolve_1gb_buffer_indices_,
                         scaled_resolve_current_range_start_scaled_);
  if (index == UINT32_MAX) return;
  ScaledResolveBuffer& buffer = *scaled_resolve_buffers_[index];
  // A transition does not order UAV writes when the buffer stays in the unordered access state, so
  // pending writes get their own barrier first.
  if (buffer.uav_barrier_pending) {
    buffer.uav_barrier_pending = false;
    command_processor_.PushUAVBarrier(buffer.resource);
  }
  const D3D12_RESOURCE_STATES old_state = buffer.resource_state;
  buffer.resource_state = state;
  command_processor_.PushTransitionBarrier(buffer.resource, old_state, state);
}

// To be called after work that writes the current range. It only sets a flag; the barrier is
// pushed by the next TransitionCurrentScaledResolveRange. In other states there can be no UAV
// writes to wait for.
void D3D12TextureCache::MarkScaledResolveUAVWritesPending() {
  const std::uint32_t index =
      CurrentBufferIndex(scaled_resolve_buffers_, scaled_resolve_1gb_buffer_indices_,
                         scaled_resolve_current_range_start_scaled_);
  if (index == UINT32_MAX) return;
  ScaledResolveBuffer& buffer = *scaled_resolve_buffers_[index];
  if (buffer.resource_state == D3D12_RESOURCE_STATE_UNORDERED_ACCESS) {
    buffer.uav_barrier_pending = true;
  }
}

void D3D12TextureCache::CreateCurrentScaledResolveRangeUintPow2SRV(
    D3D12_CPU_DESCRIPTOR_HANDLE handle, std::uint32_t element_size_bytes_log2) {
  const std::uint32_t index =
      CurrentBufferIndex(scaled_resolve_buffers_, scaled_resolve_1gb_buffer_indices_,
                         scaled_resolve_current_range_start_scaled_);
  if (index == UINT32_MAX) return;
  const std::uint32_t log2 = std::min(element_size_bytes_log2, 4u);
  // Offset and length are in elements, and the offset is from the buffer's start. A range starting
  // at 2.25 GiB in buffer 1 is 1.25 GiB into it, or element 335544320 with 4-byte elements. The
  // shift drops a partial last element, which a suitable length alignment avoids.
  ui::d3d12::util::CreateBufferTypedSRV(
      command_processor_.GetD3D12Provider()->GetDevice(), handle,
      scaled_resolve_buffers_[index]->resource, UintPow2Format(element_size_bytes_log2),
      std::uint32_t(scaled_resolve_current_range_length_scaled_ >> log2),
      (scaled_resolve_current_range_start_scaled_ - std::uint64_t(index) * kGigabyte) >> log2);
}

// Works like the SRV version, but the buffer must be in the unordered access state when the view
// is used, with MarkScaledResolveUAVWritesPending called after the writes.
void D3D12TextureCache::CreateCurrentScaledResolveRangeUintPow2UAV(
    D3D12_CPU_DESCRIPTOR_HANDLE handle, std::uint32_t element_size_bytes_log2) {
  const std::uint32_t index =
      CurrentBufferIndex(scaled_resolve_buffers_, scaled_resolve_1gb_buffer_indices_,
                         scaled_resolve_current_range_start_scaled_);
  if (index == UINT32_MAX) return;
  const std::uint32_t log2 = std::min(element_size_bytes_log2, 4u);
  ui::d3d12::util::CreateBufferTypedUAV(
      command_processor_.GetD3D12Provider()->GetDevice(), handle,
      scaled_resolve_buffers_[index]->resource, UintPow2Format(element_size_bytes_log2),
      std::uint32_t(scaled_resolve_current_range_length_scaled_ >> log2),
      (scaled_resolve_current_range_start_scaled_ - std::uint64_t(index) * kGigabyte) >> log2);
}

// Returns null, with the outputs untouched, unless the first fetch constant describes a valid 2D
// texture with a base page that can be created and loaded.
ID3D12Resource* D3D12TextureCache::RequestSwapTexture(D3D12_SHADER_RESOURCE_VIEW_DESC& srv_desc_out,
                                                      xenos::TextureFormat& format_out,
                                                      std::uint32_t* width_out,
                                                      std::uint32_t* height_out) {
  xenos::pl_gpu_texture_fetch_t fetch;
  std::memcpy(&fetch, &register_file().values()[SHADER_CONSTANT_FETCH_00_0], sizeof(fetch));
  TextureKey key;
  BindingInfoFromFetchConstant(fetch, key, nullptr);
  if (!key.is_valid || key.GetDimension() != xenos::DataDimension::k2D || !key.base_page) {
    return nullptr;
  }
  Texture* found = FindOrCreateTexture(key);
  if (!found || !LoadTextureData(*found)) return nullptr;
  D3D12Texture& texture = *static_cast<D3D12Texture*>(found);
  texture.MarkAsUsed();
  // This state permits reads from compute and other non-pixel stages; a pixel shader would need a
  // further transition.
  TransitionTexture(texture, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);

  srv_desc_out = {};
  srv_desc_out.Format = GetDXGIUnsignedFormat(texture.key());
  srv_desc_out.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
  // Combines the guest's swizzle with the one the host format needs. The extra bit marks the
  // mapping as set on purpose, apart from a zeroed field.
  srv_desc_out.Shader4ComponentMapping =
      GuestToHostSwizzle(fetch.swizzle(), GetHostFormatSwizzle(texture.key())) |
      D3D12_SHADER_COMPONENT_MAPPING_ALWAYS_SET_BIT_AVOIDING_ZEROMEM_MISTAKES;
  srv_desc_out.Texture2D.MostDetailedMip = 0;
  srv_desc_out.Texture2D.MipLevels = 1;
  srv_desc_out.Texture2D.PlaneSlice = 0;
  srv_desc_out.Texture2D.ResourceMinLODClamp = 0.0f;
  format_out = key.GetFormat();
  // The size is the key's own, without the draw resolution scale that CreateTexture applies to the
  // resource of a scaled_resolve key.
  if (width_out) *width_out = key.GetWidth();
  if (height_out) *height_out = key.GetHeight();
  return texture.resource();
}

}  // namespace qel::graphics::d3d12
