/*
 * Keeps a 512 MB GPU buffer that mirrors guest physical memory, with a guest address serving
 * directly as the buffer offset. Initialize creates the buffer, either reserved with heaps mapped
 * in on demand or fully committed, then the descriptors for its views and the upload pool.
 * UploadRanges copies guest pages in through that pool, and the transition code tracks one state
 * for the whole buffer so that copies and shader access are ordered. For traces, GPU-written
 * ranges are copied to a readback buffer in one step and written out in a second, once the GPU has
 * finished the copies.
 */
#include "graphics/d3d12/shared_memory.h"

#include <cstring>
#include <type_traits>

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/deferred_command_list.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/memory/xmemory.h"
#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel/ui/d3d12/d3d12_upload_buffer_pool.h"
#include "qel/ui/d3d12/d3d12_util.h"

// Read in Initialize, where the buffer kind is fixed for the buffer's lifetime, hence the restart
// requirement.
QEL_DEFINE_BOOL(d3d12_tiled_shared_memory, true, "GPU/D3D12", "Use tiled shared memory on D3D12")
    .lifecycle(qel::cvar::Lifecycle::kRequiresRestart);

namespace qel::graphics::d3d12 {

namespace {

// Sizes the buffer and its views and bounds tile mapping. 0x20000000 >> 20 gives the 512 shown in
// log messages.
constexpr std::uint32_t kBufferSize = 0x20000000;
constexpr std::uint32_t kBufferSizeMB = kBufferSize >> 20;

// Direct3D 12 accepts only this shape for a buffer: the byte size in Width, the other dimensions
// and the mip count at 1, unknown format, one sample and row-major layout. Only size and flags
// vary, so the main buffer and the trace readback buffer share it.
D3D12_RESOURCE_DESC BufferDesc(std::uint64_t size, D3D12_RESOURCE_FLAGS flags) {
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  desc.Alignment = 0;
  desc.Width = size;
  desc.Height = 1;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.Format = DXGI_FORMAT_UNKNOWN;
  desc.SampleDesc.Count = 1;
  desc.SampleDesc.Quality = 0;
  desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  desc.Flags = flags;
  return desc;
}


}  // namespace

D3D12SharedMemory::D3D12SharedMemory(D3D12CommandProcessor& command_processor,
                                     memory::Memory& memory, TraceWriter& trace_writer)
    : SharedMemory(memory), command_processor_(command_processor), trace_writer_(trace_writer) {}

// Passing true skips ShutdownCommon; the base class destructor still runs after this one.
D3D12SharedMemory::~D3D12SharedMemory() { Shutdown(true); }

// Every failure path calls Shutdown before returning false, so a partly built object is taken
// apart and its pointers are null again. Both ways of creating the buffer start it in the copy
// destination state, which is what buffer_state_ records afterwards.
bool D3D12SharedMemory::Initialize() {
  if (!InitializeCommon()) {
    QEL_LOG_ERROR(log::gpu(), "Shared memory: Failed to register with guest memory");
    Shutdown();
    return false;
  }
  const ui::d3d12::D3D12Provider& provider = *command_processor_.GetD3D12Provider();
  ID3D12Device* device = provider.GetDevice();

  const D3D12_RESOURCE_DESC buffer_desc =
      BufferDesc(kBufferSize, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
  // Graphics debuggers cannot capture tiled resources.
  const bool analysis_attached = provider.GetGraphicsAnalysis() != nullptr;
  // All three conditions must hold; otherwise the whole 512 MB is committed up front and no tile
  // heaps are needed.
  tiled_ = QEL_FLAG(d3d12_tiled_shared_memory) && provider.GetTiledResourcesTier() > 0 &&
           !analysis_attached;
  if (tiled_) {
    // A reserved resource takes address space only. Its tiles have no memory until
    // AllocateSparseHostGpuMemoryRange maps a heap to them.
    if (FAILED(device->CreateReservedResource(&buffer_desc, D3D12_RESOURCE_STATE_COPY_DEST,
                                              nullptr, __uuidof(std::remove_pointer_t<decltype(buffer_)>), reinterpret_cast<void**>(&buffer_)))) {
      QEL_LOG_ERROR(log::gpu(), "Shared memory: Failed to create the {} MB tiled buffer",
                    kBufferSizeMB);
      Shutdown();
      return false;
    }
    InitializeSparseHostGpuMemory(kSparseGranularityLog2);
  } else {
    QEL_LOG_INFO(log::gpu(),
                 "Direct3D 12 tiled resources are not used for shared memory emulation - video "
                 "memory usage may increase significantly because a full {} MB buffer will be "
                 "created",
                 kBufferSizeMB);
    if (analysis_attached) {
      QEL_LOG_INFO(log::gpu(),
                   "This is caused by PIX being attached, which doesn't support tiled "
                   "resources yet.");
    }
    D3D12_HEAP_PROPERTIES heap = {};
    heap.Type = D3D12_HEAP_TYPE_DEFAULT;
    if (FAILED(device->CreateCommittedResource(
            &heap, provider.GetHeapFlagCreateNotZeroed(), &buffer_desc,
            D3D12_RESOURCE_STATE_COPY_DEST, nullptr, __uuidof(std::remove_pointer_t<decltype(buffer_)>), reinterpret_cast<void**>(&buffer_)))) {
      QEL_LOG_ERROR(log::gpu(), "Shared memory: Failed to create the {} MB buffer",
                    kBufferSizeMB);
      Shutdown();
      return false;
    }
  }
  // Must match the initial state given to the create calls above, because the next transition
  // barrier uses it as its "before" state.
  buffer_state_ = D3D12_RESOURCE_STATE_COPY_DEST;
  buffer_gpu_address_ = buffer_->GetGPUVirtualAddress();
  uav_writes_commit_needed_ = false;

  D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {};
  heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
  heap_desc.NumDescriptors = std::uint32_t(SharedMemoryViewIndex::kCount);
  // Not shader-visible, because these descriptors are only the source of CPU-side copies in
  // WriteView, and Direct3D 12 doesn't allow copying from a shader-visible heap.
  heap_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_NONE;
  if (FAILED(device->CreateDescriptorHeap(&heap_desc, __uuidof(std::remove_pointer_t<decltype(view_heap_)>), reinterpret_cast<void**>(&view_heap_)))) {
    QEL_LOG_ERROR(log::gpu(), "Shared memory: Failed to create the descriptor heap for buffer views");
    Shutdown();
    return false;
  }
  view_heap_->GetCPUDescriptorHandleForHeapStart(&view_heap_start_);
  const std::uint32_t increment = provider.GetViewDescriptorSize();
  auto at = [&](SharedMemoryViewIndex index) {
    D3D12_CPU_DESCRIPTOR_HANDLE handle = view_heap_start_;
    handle.ptr += SIZE_T(std::uint32_t(index)) * increment;
    return handle;
  };
  // Each view spans the entire buffer, so typed views take the element count, the byte size
  // divided by the element size: 0x20000000 >> 2 is 134217728 R32 elements, >> 3 is 67108864 and
  // >> 4 is 33554432. The slots have to agree with the index arithmetic in
  // WriteUintPow2SRVDescriptor and WriteUintPow2UAVDescriptor.
  ui::d3d12::util::CreateBufferRawSRV(device, at(SharedMemoryViewIndex::kRawSRV), buffer_, kBufferSize);
  ui::d3d12::util::CreateBufferTypedSRV(device, at(SharedMemoryViewIndex::kR32UintSRV), buffer_,
                                  DXGI_FORMAT_R32_UINT, kBufferSize >> 2);
  ui::d3d12::util::CreateBufferTypedSRV(device, at(SharedMemoryViewIndex::kR32G32UintSRV), buffer_,
                                  DXGI_FORMAT_R32G32_UINT, kBufferSize >> 3);
  ui::d3d12::util::CreateBufferTypedSRV(device, at(SharedMemoryViewIndex::kR32G32B32A32UintSRV),
                                  buffer_, DXGI_FORMAT_R32G32B32A32_UINT, kBufferSize >> 4);
  ui::d3d12::util::CreateBufferRawUAV(device, at(SharedMemoryViewIndex::kRawUAV), buffer_, kBufferSize);
  ui::d3d12::util::CreateBufferTypedUAV(device, at(SharedMemoryViewIndex::kR32UintUAV), buffer_,
                                  DXGI_FORMAT_R32_UINT, kBufferSize >> 2);
  ui::d3d12::util::CreateBufferTypedUAV(device, at(SharedMemoryViewIndex::kR32G32UintUAV), buffer_,
                                  DXGI_FORMAT_R32G32_UINT, kBufferSize >> 3);
  ui::d3d12::util::CreateBufferTypedUAV(device, at(SharedMemoryViewIndex::kR32G32B32A32UintUAV),
                                  buffer_, DXGI_FORMAT_R32G32B32A32_UINT, kBufferSize >> 4);

  // Rounds the pool's page size up to a multiple of the shared memory page size, so that whole
  // guest pages fit evenly. With 4096-byte pages, for example, 10000 would become (10000 + 4095) /
  // 4096 * 4096 = 12288.
  const std::uint32_t page_size = std::uint32_t(1) << page_size_log2();
  upload_buffer_pool_ = std::make_unique<ui::d3d12::D3D12UploadBufferPool>(
      provider, (kUploadPageSize + page_size - 1) / page_size * page_size);
  return true;
}

// Works on a partly initialized object and can run again, since each resource is checked or
// emptied and its pointer reset. It doesn't wait for the GPU, so submissions that use the buffer
// or its heaps must have finished before the call.
void D3D12SharedMemory::Shutdown(bool from_destructor) {
  ResetTraceDownload();
  upload_buffer_pool_.reset();
  if (view_heap_) {
    view_heap_->Release();
    view_heap_ = nullptr;
  }
  view_heap_start_ = {};
  // The buffer goes first so that it no longer refers to the heaps.
  if (buffer_) {
    buffer_->Release();
    buffer_ = nullptr;
  }
  buffer_gpu_address_ = 0;
  for (ID3D12Heap* heap : tile_heaps_) heap->Release();
  tile_heaps_.clear();
  tiled_ = false;
  if (!from_destructor) ShutdownCommon();
}

void D3D12SharedMemory::ClearCache() {
  SharedMemory::ClearCache();
  if (upload_buffer_pool_) upload_buffer_pool_->ClearCache();
}

// UploadRanges tags its upload memory with the current submission number; passing the completed
// number here lets the pool reuse memory the GPU has finished reading.
void D3D12SharedMemory::CompletedSubmissionUpdated() {
  if (upload_buffer_pool_) {
    upload_buffer_pool_->Reclaim(command_processor_.GetCompletedSubmission());
  }
}

// Backs part of the reserved buffer with a new heap. Offset and length count units of 1 <<
// kSparseGranularityLog2 bytes, the same shift Initialize gives to InitializeSparseHostGpuMemory.
// An empty range succeeds without creating anything.
bool D3D12SharedMemory::AllocateSparseHostGpuMemoryRange(std::uint32_t offset_allocations,
                                                         std::uint32_t length_allocations) {
  if (!length_allocations) return true;
  if (!buffer_) return false;
  const ui::d3d12::D3D12Provider& provider = *command_processor_.GetD3D12Provider();
  // Widened before the shift so that neither the byte values nor their sum can wrap in 32 bits and
  // slip past the bounds check. A range that ends exactly at kBufferSize is accepted.
  const std::uint64_t offset_bytes = std::uint64_t(offset_allocations) << kSparseGranularityLog2;
  const std::uint64_t length_bytes = std::uint64_t(length_allocations) << kSparseGranularityLog2;
  if (offset_bytes + length_bytes > kBufferSize) {
    QEL_LOG_ERROR(log::gpu(), "Shared memory: Tile heap range {:#x}+{:#x} is outside the buffer",
                  offset_bytes, length_bytes);
    return false;
  }
  D3D12_HEAP_DESC heap_desc = {};
  heap_desc.SizeInBytes = length_bytes;
  heap_desc.Properties.Type = D3D12_HEAP_TYPE_DEFAULT;
  heap_desc.Alignment = 0;
  // Denying both classes of texture leaves a heap for buffers only, which hardware of resource
  // heap tier 1 needs, as it can't mix resource categories in one heap.
  heap_desc.Flags = D3D12_HEAP_FLAGS(provider.GetHeapFlagCreateNotZeroed() |
                                     D3D12_HEAP_FLAG_DENY_RT_DS_TEXTURES |
                                     D3D12_HEAP_FLAG_DENY_NON_RT_DS_TEXTURES);
  ID3D12Heap* heap = nullptr;
  if (FAILED(provider.GetDevice()->CreateHeap(&heap_desc, __uuidof(std::remove_pointer_t<decltype(heap)>), reinterpret_cast<void**>(&heap)))) {
    QEL_LOG_ERROR(log::gpu(), "Shared memory: Failed to create a tile heap");
    return false;
  }
  // From here the list owns the heap. It stays alive until Shutdown, since the buffer's tiles keep
  // using it.
  tile_heaps_.push_back(heap);

  D3D12_TILED_RESOURCE_COORDINATE region_start = {};
  // Mappings are counted in tiles, not in bytes or allocation units; for a buffer, X alone selects
  // the first tile.
  region_start.X = UINT(offset_bytes >> kTileSizeLog2);
  region_start.Y = 0;
  region_start.Z = 0;
  region_start.Subresource = 0;
  D3D12_TILE_REGION_SIZE region_size = {};
  region_size.NumTiles = UINT(length_bytes >> kTileSizeLog2);
  region_size.UseBox = FALSE;
  D3D12_TILE_RANGE_FLAGS range_flags = D3D12_TILE_RANGE_FLAG_NONE;
  UINT heap_range_start = 0;
  UINT range_tile_count = region_size.NumTiles;
  // This host's queue interface takes no heap argument: the mapping names
  // the tile range, and the heap made for it backs that range.
  provider.GetDirectQueue()->UpdateTileMappings(buffer_, 1, &region_start, &region_size, 1,
                                                &range_flags, &heap_range_start,
                                                &range_tile_count, D3D12_TILE_MAPPING_FLAG_NONE);
  // The queue orders the mapping before later submissions; an await of
  // everything must also cover it.
  command_processor_.SetQueueOperationsDoneSinceSubmissionSignal();
  return true;
}

// Records copies of guest pages into the buffer; ranges are pairs of first page and page count.
// The copies go into the deferred list and run with the current submission. If the pool fails
// partway, the result is false, but pages handled before that stay marked valid and their copies
// stay recorded.
bool D3D12SharedMemory::UploadRanges(const std::vector<Range>& upload_page_ranges) {
  if (upload_page_ranges.empty()) return true;
  if (!buffer_ || !upload_buffer_pool_) {
    QEL_LOG_ERROR(log::gpu(), "Shared memory: No GPU buffer to upload {} page ranges into",
                  upload_page_ranges.size());
    return false;
  }
  // A transition out of the UAV state also orders earlier shader writes before these copies, so no
  // separate UAV barrier remains due.
  if (buffer_state_ != D3D12_RESOURCE_STATE_COPY_DEST) {
    command_processor_.PushTransitionBarrier(buffer_, buffer_state_,
                                             D3D12_RESOURCE_STATE_COPY_DEST);
    buffer_state_ = D3D12_RESOURCE_STATE_COPY_DEST;
    uav_writes_commit_needed_ = false;
  }
  // Called even without a transition here, so that barriers pushed earlier are also recorded ahead
  // of the copies.
  command_processor_.SubmitBarriers();

  const std::uint32_t page_size_log2_value = page_size_log2();
  const std::uint64_t submission = command_processor_.GetCurrentSubmission();
  DeferredCommandList& list = command_processor_.GetDeferredCommandList();
  for (const Range& range : upload_page_ranges) {
    std::uint32_t page_start = range.first;
    std::uint32_t page_count = range.second;
    // Tells the trace about the whole range once, however many pieces the upload is split into.
    // Page numbers become byte addresses by the shift: with a shift of 12, page 3 is 0x3000.
    trace_writer_.WriteMemoryRead(page_start << page_size_log2_value,
                                  std::uint64_t(page_count) << page_size_log2_value, nullptr);
    // The pool may grant less than was asked for, so a range can take several copies. With 4 KB
    // pages, 5 pages from page 10 and a first grant of 3 give a copy of 0x3000 bytes at 0xA000,
    // then one of 0x2000 bytes at 0xD000.
    while (page_count) {
      ID3D12Resource* upload_buffer = nullptr;
      std::size_t upload_offset = 0;
      std::size_t upload_size = 0;
      std::uint8_t* mapping = upload_buffer_pool_->RequestPartial(
          submission, std::size_t(page_count) << page_size_log2_value,
          std::size_t(1) << page_size_log2_value, &upload_buffer, &upload_offset, &upload_size,
          nullptr);
      if (!mapping) {
        QEL_LOG_ERROR(log::gpu(), "Shared memory: Failed to get an upload buffer");
        return false;
      }
      // A grant is whole pages: never more than remain.
      std::uint32_t granted_pages = std::uint32_t(upload_size >> page_size_log2_value);
      if (!granted_pages || granted_pages > page_count) granted_pages = page_count;
      const std::uint32_t start = page_start << page_size_log2_value;
      const std::uint32_t size = granted_pages << page_size_log2_value;
      // Marked valid before the guest memory is read. In the other order, an invalidation arriving
      // between the copy and the mark would be overwritten, and the stale page would count as
      // current.
      MakeRangeValid(start, size, false);
      // The mask keeps the address within the 512 MB physical range.
      std::memcpy(mapping, memory().TranslatePhysical(start & 0x1FFFFFFF), size);
      list.D3DCopyBufferRegion(buffer_, start, upload_buffer, upload_offset, size);
      page_start += granted_pages;
      page_count -= granted_pages;
    }
  }
  return true;
}

// Moves the whole buffer to new_state and updates the tracked state. Barriers are only pushed
// here; SubmitBarriers has to follow before commands that rely on them, as in
// InitializeTraceSubmitDownloads.
void D3D12SharedMemory::CommitUAVWritesAndTransitionBuffer(D3D12_RESOURCE_STATES new_state) {
  if (buffer_state_ == new_state) {
    // Going from UAV to UAV involves no transition, so pending shader writes need an explicit UAV
    // barrier to be ordered before the next access. Clearing the flag avoids a second barrier when
    // nothing was written in between.
    if (new_state == D3D12_RESOURCE_STATE_UNORDERED_ACCESS && uav_writes_commit_needed_) {
      command_processor_.PushUAVBarrier(buffer_);
      uav_writes_commit_needed_ = false;
    }
    return;
  }
  command_processor_.PushTransitionBarrier(buffer_, buffer_state_, new_state);
  buffer_state_ = new_state;
  // Leaving the UAV state orders the writes.
  uav_writes_commit_needed_ = false;
}

// Copies one prebuilt descriptor to the caller's handle, at start + index * descriptor size.
// Before Initialize succeeds or after Shutdown there is no heap, and the destination is left
// untouched.
void D3D12SharedMemory::WriteView(D3D12_CPU_DESCRIPTOR_HANDLE handle,
                                  SharedMemoryViewIndex index) {
  if (!view_heap_) return;
  const ui::d3d12::D3D12Provider& provider = *command_processor_.GetD3D12Provider();
  D3D12_CPU_DESCRIPTOR_HANDLE source = view_heap_start_;
  source.ptr += SIZE_T(std::uint32_t(index)) * provider.GetViewDescriptorSize();
  provider.GetDevice()->CopyDescriptorsSimple(1, handle, source,
                                              D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
}

void D3D12SharedMemory::WriteRawSRVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle) {
  WriteView(handle, SharedMemoryViewIndex::kRawSRV);
}

void D3D12SharedMemory::WriteRawUAVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle) {
  WriteView(handle, SharedMemoryViewIndex::kRawUAV);
}

void D3D12SharedMemory::WriteUintPow2SRVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle,
                                                   std::uint32_t element_size_bytes_pow2) {
  // Only 4, 8 and 16-byte elements (powers 2, 3 and 4) have views; for other sizes the handle
  // isn't written. The powers map to indices 1, 2 and 3, so the typed SRVs must stay consecutive
  // in SharedMemoryViewIndex, in order of size.
  if (element_size_bytes_pow2 < 2 || element_size_bytes_pow2 > 4) return;
  WriteView(handle, SharedMemoryViewIndex(element_size_bytes_pow2 - 1));
}

void D3D12SharedMemory::WriteUintPow2UAVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle,
                                                   std::uint32_t element_size_bytes_pow2) {
  if (element_size_bytes_pow2 < 2 || element_size_bytes_pow2 > 4) return;
  // Powers 2, 3 and 4 map to indices 5, 6 and 7, the typed UAVs, which must likewise stay
  // consecutive.
  WriteView(handle, SharedMemoryViewIndex(element_size_bytes_pow2 + 3));
}

// First half of a trace download: records copies of the gathered ranges into a new readback
// buffer. False means nothing is pending, either because there was nothing to download or because
// the buffer couldn't be created. After true, the submission has to finish on the GPU before
// InitializeTraceCompleteDownloads reads the data.
bool D3D12SharedMemory::InitializeTraceSubmitDownloads() {
  ResetTraceDownload();
  PrepareForTraceDownload();
  if (!trace_download_page_count_ || !buffer_) {
    ResetTraceDownload();
    return false;
  }
  const ui::d3d12::D3D12Provider& provider = *command_processor_.GetD3D12Provider();
  const std::uint64_t size = std::uint64_t(trace_download_page_count_) << page_size_log2();
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = D3D12_HEAP_TYPE_READBACK;
  const D3D12_RESOURCE_DESC desc = BufferDesc(size, D3D12_RESOURCE_FLAG_NONE);
  // Resources in a readback heap must be created in the copy destination state and stay in it, so
  // this buffer never needs a barrier.
  if (FAILED(provider.GetDevice()->CreateCommittedResource(
          &heap, provider.GetHeapFlagCreateNotZeroed(), &desc, D3D12_RESOURCE_STATE_COPY_DEST,
          nullptr, __uuidof(std::remove_pointer_t<decltype(trace_download_buffer_)>), reinterpret_cast<void**>(&trace_download_buffer_)))) {
    QEL_LOG_ERROR(log::gpu(),
                  "Shared memory: Failed to create a {} KB GPU-written memory download buffer "
                  "for frame tracing",
                  size >> 10);
    ResetTraceDownload();
    return false;
  }
  TransitionToCopySourceState();
  command_processor_.SubmitBarriers();
  DeferredCommandList& list = command_processor_.GetDeferredCommandList();
  // Ranges here are byte offsets and byte lengths, unlike the page ranges of UploadRanges, and
  // they are packed without gaps. For {0x1000, 0x2000} and {0x8000, 0x1000}, the data lands at 0
  // and 0x2000 of the readback buffer.
  std::uint64_t download_offset = 0;
  for (const Range& range : trace_download_ranges_) {
    list.D3DCopyBufferRegion(trace_download_buffer_, download_offset, buffer_, range.first,
                             range.second);
    download_offset += range.second;
  }
  return true;
}

// Second half: hands the downloaded bytes to the trace writer. Does nothing if no download was
// submitted.
void D3D12SharedMemory::InitializeTraceCompleteDownloads() {
  if (!trace_download_buffer_) return;
  void* mapping = nullptr;
  const D3D12_RANGE read_range = {0, SIZE_T(std::uint64_t(trace_download_page_count_)
                                            << page_size_log2())};
  if (FAILED(trace_download_buffer_->Map(0, &read_range, &mapping)) || !mapping) {
    QEL_LOG_ERROR(log::gpu(),
                  "Shared memory: Failed to map the GPU-written memory download buffer for frame "
                  "tracing");
  } else {
    // Walks the same ranges in the same order as the submit step, so the running offset finds each
    // one's packed data. The ranges must not change between the two calls.
    std::uint64_t download_offset = 0;
    for (const Range& range : trace_download_ranges_) {
      trace_writer_.WriteMemoryRead(range.first, range.second,
                                    static_cast<const std::uint8_t*>(mapping) + download_offset);
      download_offset += range.second;
    }
    // An empty range tells Direct3D that the CPU wrote nothing to the mapped memory.
    const D3D12_RANGE written_range = {0, 0};
    trace_download_buffer_->Unmap(0, &written_range);
  }
  // Reached after a failed map too, so the buffer and ranges are dropped either way and the
  // download isn't retried.
  ResetTraceDownload();
}

// Releases the readback buffer and the range list together, since the buffer's layout means
// nothing without the ranges. Can be called when no download exists, as Shutdown and the start of
// a new download do.
void D3D12SharedMemory::ResetTraceDownload() {
  if (trace_download_buffer_) {
    trace_download_buffer_->Release();
    trace_download_buffer_ = nullptr;
  }
  ReleaseTraceDownloadRanges();
}

}  // namespace qel::graphics::d3d12
