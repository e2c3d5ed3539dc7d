// The Direct3D 12 native rendering device: committed resources on the
// provider's device, views in four descriptor heaps of its own, the
// live-object registry, the deferred releases and their worker, and the
// entry points that make and destroy the device.
//
// Nothing is released at once: destroyed objects wait, stamped with the
// current submission, until a frame begin sees that submission completed;
// then the release worker makes the Release calls, so that freeing large
// resources never stalls the "GPU Commands" thread.

#include "qel/graphics/native_rhi_d3d12.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "graphics/d3d12/native_rhi_d3d12_device.h"
#include "graphics/d3d12/native_rhi_d3d12_internal.h"
#include "qel/core/logging.h"

namespace qel::graphics::d3d12 {

namespace {

// Page size of the upload pool that Initialize makes for constants. It matches the largest range a
// Direct3D 12 constant buffer view may cover: 4096 constants of 16 bytes, 65536 in all.
constexpr std::size_t kConstantPageSize = 65536;

// vkd3d passes descriptions to the driver unchecked, and the software
// driver crashes on some (a zero width): refuse what Direct3D 12 would.
bool IsCreatableTexture(const nrhi::TextureDesc& desc) {
  // Volume textures are held to 2048 texels in each of their three dimensions, the other kinds to
  // 16384 in width and height.
  constexpr std::uint32_t kMax2D = 16384;
  constexpr std::uint32_t kMax3D = 2048;
  // ToDxgiFormat answers DXGI_FORMAT_UNKNOWN for whatever its table lacks, so this one test also
  // refuses format values outside the enumeration.
  if (ToDxgiFormat(desc.format) == DXGI_FORMAT_UNKNOWN) return false;
  if (desc.kind > nrhi::TextureDesc::kKind3D) return false;
  const bool is_3d = desc.kind == nrhi::TextureDesc::kKind3D;
  const std::uint32_t limit = is_3d ? kMax3D : kMax2D;
  if (!desc.width || !desc.height || desc.width > limit || desc.height > limit) return false;
  if (is_3d && (!desc.depth || desc.depth > kMax3D)) return false;
  if (desc.kind == nrhi::TextureDesc::kKindCube && desc.width != desc.height) return false;
  // Counts the mips down to a single texel along the longest side. A 256x64 texture starts at 256,
  // halves eight times and so allows 9 mips; a side of 100 goes 50, 25, 12, 6, 3, 1 and allows 7.
  // Depth counts for 3D textures alone.
  std::uint32_t largest = std::max(desc.width, desc.height);
  if (is_3d) largest = std::max(largest, desc.depth);
  std::uint32_t full_chain = 1;
  while (largest > 1) {
    largest >>= 1;
    ++full_chain;
  }
  // Direct3D 12 would take zero mips as a request for the full chain. It is refused here, because
  // CreateTextureView later computes with the count in the description and needs the real number.
  if (!desc.mip_count || desc.mip_count > full_chain) return false;
  switch (desc.sample_count) {
    case 1:
      break;
    case 2:
    case 4:
    case 8:
    case 16:
      // Multisampled textures are single-mip 2D ones.
      if (desc.kind != nrhi::TextureDesc::kKind2D || desc.mip_count != 1) return false;
      break;
    default:
      return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tables.

DXGI_FORMAT ToDxgiFormat(nrhi::Format format) {
  // The unknown result doubles as the "not supported" answer that IsCreatableTexture tests.
  // D32_FLOAT maps to the depth format, which a shader resource view cannot use, so
  // CreateTextureView puts R32_FLOAT in its place.
  switch (format) {
    case nrhi::Format::RGBA8_UNORM:
      return DXGI_FORMAT_R8G8B8A8_UNORM;
    case nrhi::Format::RGBA8_UINT:
      return DXGI_FORMAT_R8G8B8A8_UINT;
    case nrhi::Format::R8_UNORM:
      return DXGI_FORMAT_R8_UNORM;
    case nrhi::Format::RG8_UNORM:
      return DXGI_FORMAT_R8G8_UNORM;
    case nrhi::Format::B5G6R5_UNORM:
      return DXGI_FORMAT_B5G6R5_UNORM;
    case nrhi::Format::RG16_UNORM:
      return DXGI_FORMAT_R16G16_UNORM;
    case nrhi::Format::RGB10A2_UNORM:
      return DXGI_FORMAT_R10G10B10A2_UNORM;
    case nrhi::Format::R32_FLOAT:
      return DXGI_FORMAT_R32_FLOAT;
    case nrhi::Format::RG32_FLOAT:
      return DXGI_FORMAT_R32G32_FLOAT;
    case nrhi::Format::RGB32_FLOAT:
      return DXGI_FORMAT_R32G32B32_FLOAT;
    case nrhi::Format::RGBA32_FLOAT:
      return DXGI_FORMAT_R32G32B32A32_FLOAT;
    case nrhi::Format::D32_FLOAT:
      return DXGI_FORMAT_D32_FLOAT;
    case nrhi::Format::BC1_UNORM:
      return DXGI_FORMAT_BC1_UNORM;
    case nrhi::Format::BC2_UNORM:
      return DXGI_FORMAT_BC2_UNORM;
    case nrhi::Format::BC3_UNORM:
      return DXGI_FORMAT_BC3_UNORM;
    case nrhi::Format::BC4_UNORM:
      return DXGI_FORMAT_BC4_UNORM;
    case nrhi::Format::BC5_UNORM:
      return DXGI_FORMAT_BC5_UNORM;
    case nrhi::Format::RGBA16_FLOAT:
      return DXGI_FORMAT_R16G16B16A16_FLOAT;
    case nrhi::Format::R11G11B10_FLOAT:
      return DXGI_FORMAT_R11G11B10_FLOAT;
    default:
      return DXGI_FORMAT_UNKNOWN;
  }
}

// The kGuestOutput state has no fixed counterpart: the caller supplies the one to use, as
// CreateTexture does with output_state_. States without a case of their own become COMMON.
D3D12_RESOURCE_STATES ToD3D12State(nrhi::ResourceState state,
                                   D3D12_RESOURCE_STATES output_state) {
  switch (state) {
    case nrhi::ResourceState::kRenderTarget:
      return D3D12_RESOURCE_STATE_RENDER_TARGET;
    case nrhi::ResourceState::kDepthWrite:
      return D3D12_RESOURCE_STATE_DEPTH_WRITE;
    case nrhi::ResourceState::kPixelShaderRead:
      return D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
    case nrhi::ResourceState::kCopySource:
      return D3D12_RESOURCE_STATE_COPY_SOURCE;
    case nrhi::ResourceState::kCopyDest:
      return D3D12_RESOURCE_STATE_COPY_DEST;
    case nrhi::ResourceState::kGenericRead:
      return D3D12_RESOURCE_STATE_GENERIC_READ;
    case nrhi::ResourceState::kGuestOutput:
      return output_state;
    default:
      return D3D12_RESOURCE_STATE_COMMON;
  }
}

// ---------------------------------------------------------------------------
// The device: creation and destruction.

NrDeviceD3D12::NrDeviceD3D12(D3D12CommandProcessor& command_processor,
                             const ui::d3d12::D3D12Provider& provider)
    : command_processor_(command_processor),
      provider_(provider),
      device_(provider.GetDevice()),
      cmd_(*this) {}

// Makes the heaps, then finds the adapter, then the constant pool, and starts the worker last. A
// failure therefore returns before any thread runs, and the destructor can tell from worker_ not
// being joinable that there is nothing to drain.
bool NrDeviceD3D12::Initialize() {
  auto make_heap = [this](D3D12_DESCRIPTOR_HEAP_TYPE type, std::uint32_t count,
                          bool shader_visible, ID3D12DescriptorHeap*& heap) {
    D3D12_DESCRIPTOR_HEAP_DESC desc = {};
    desc.Type = type;
    desc.NumDescriptors = count;
    desc.Flags = shader_visible ? D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE
                                : D3D12_DESCRIPTOR_HEAP_FLAG_NONE;
    desc.NodeMask = 0;
    if (FAILED(device_->CreateDescriptorHeap(&desc, __uuidof(ID3D12DescriptorHeap),
                                             reinterpret_cast<void**>(&heap)))) {
      // The destructor releases each heap pointer that is not null, so a failed creation must
      // leave null behind.
      heap = nullptr;
      QEL_LOG_ERROR(log::core(),
                    "nrhi-d3d12: descriptor heap creation failed (type {}, {} descriptors)",
                    static_cast<std::uint32_t>(type), count);
      return false;
    }
    return true;
  };
  // The device relies on all four heaps: without one it is not made.
  if (!make_heap(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, kStagingViewCapacity, false,
                 staging_view_heap_) ||
      !make_heap(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, kShaderVisibleViewCapacity, true,
                 shader_visible_view_heap_) ||
      !make_heap(D3D12_DESCRIPTOR_HEAP_TYPE_RTV, kRenderTargetCapacity, false, rtv_heap_) ||
      !make_heap(D3D12_DESCRIPTOR_HEAP_TYPE_DSV, kDepthStencilCapacity, false, dsv_heap_)) {
    return false;
  }
  // Descriptor sizes differ between devices and heap types. They are read once here, as the step
  // from one index to the next when a handle is computed.
  view_increment_ = device_->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  rtv_increment_ = device_->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
  dsv_increment_ = device_->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_DSV);

  // The adapter is optional. Without a factory, without the newer factory interface or without a
  // match, adapter_ stays null, Initialize still succeeds and GetCounts reports has_adapter as
  // false.
  if (IDXGIFactory2* factory = provider_.GetDXGIFactory()) {
    IDXGIFactory4* factory_4 = nullptr;
    if (SUCCEEDED(factory->QueryInterface(__uuidof(IDXGIFactory4),
                                          reinterpret_cast<void**>(&factory_4)))) {
      // The LUID picks the adapter this device was created on, which on a machine with several
      // need not be the first one.
      const LUID luid = device_->GetAdapterLuid();
      if (FAILED(factory_4->EnumAdapterByLuid(luid, __uuidof(IDXGIAdapter3),
                                              reinterpret_cast<void**>(&adapter_)))) {
        adapter_ = nullptr;
      }
      // Gives back the reference QueryInterface added; the adapter found above has its own and
      // stays valid.
      factory_4->Release();
    }
  }

  constant_pool_ = std::make_unique<ui::d3d12::D3D12UploadBufferPool>(provider_, kConstantPageSize);
  worker_ = std::thread([this] { ReleaseWorker(); });
  return true;
}

// Tears down in dependency order: objects the application still holds are destroyed into the
// deferred queue, the queue goes to the worker, the worker is joined, and the output textures,
// constant pool and heaps follow. Submissions are not waited for here, so the GPU must have
// finished with all of this before the device is deleted.
NrDeviceD3D12::~NrDeviceD3D12() {
  ReleaseHeldObjects();
  if (adapter_) {
    adapter_->Release();
    adapter_ = nullptr;
  }
  if (worker_.joinable()) {
    // ReleaseHeldObjects returns early when nothing is live, yet views destroyed since the last
    // frame begin may still be pending. This call takes care of them.
    DissolveDestroyedViews();
    {
      std::lock_guard lock(mutex_);
      // The largest possible value lies above every real submission stamp, so the whole queue
      // moves to the worker, whatever has been completed.
      DrainRetiredLocked(std::numeric_limits<std::uint64_t>::max());
    }
    {
      std::lock_guard lock(worker_mutex_);
      // Set under the worker's mutex: otherwise the change could fall between the worker's test of
      // the condition and its going to sleep, the wake would be lost and the join would hang.
      worker_stop_ = true;
    }
    worker_wake_.notify_all();
    // The worker finishes the releases it was given first.
    worker_.join();
  }
  // DestroyTexture refuses external textures, so the device disposes of its output textures
  // itself. The worker has ended by now, which is why the resources are released directly on this
  // thread.
  for (auto& [resource, texture] : output_textures_) {
    if (texture) {
      texture->resource_->Release();
      delete texture;
    }
  }
  output_textures_.clear();
  constant_pool_.reset();
  for (ID3D12DescriptorHeap* heap :
       {dsv_heap_, rtv_heap_, shader_visible_view_heap_, staging_view_heap_}) {
    if (heap) heap->Release();
  }
}

// Destroys what the application never gave back, going through the ordinary destroy calls so that
// slots and resources take the usual deferred path. The destructor must call this while the worker
// still runs, since the releases queued here are drained afterwards.
void NrDeviceD3D12::ReleaseHeldObjects() {
  std::vector<NrBufferD3D12*> buffers;
  std::vector<NrTextureD3D12*> textures;
  std::vector<NrTextureViewD3D12*> views;
  std::vector<NrShaderD3D12*> shaders;
  std::vector<NrPipelineD3D12*> pipelines;
  {
    // Works on copies of the live sets. The destroy calls take this mutex themselves and erase
    // from the sets, which would invalidate an iteration over the sets directly.
    std::lock_guard lock(mutex_);
    buffers.assign(live_buffers_.begin(), live_buffers_.end());
    textures.assign(live_textures_.begin(), live_textures_.end());
    views.assign(live_views_.begin(), live_views_.end());
    shaders.assign(live_shaders_.begin(), live_shaders_.end());
    pipelines.assign(live_pipelines_.begin(), live_pipelines_.end());
  }
  if (buffers.empty() && textures.empty() && views.empty() && shaders.empty() &&
      pipelines.empty()) {
    return;
  }
  QEL_LOG_INFO(log::core(),
               "nrhi-d3d12: releasing app-held objects at device destruction (buffers={} "
               "textures={} views={} pipelines={} shaders={})",
               buffers.size(), textures.size(), views.size(), pipelines.size(), shaders.size());
  // Views before their textures: dissolving a view reads its texture.
  for (NrTextureViewD3D12* view : views) DestroyTextureView(view);
  // DestroyTextureView only queues a view. This retires the slots, drops the cached tables and
  // deletes the view objects while their textures still exist.
  DissolveDestroyedViews();
  for (NrPipelineD3D12* pipeline : pipelines) DestroyPipeline(pipeline);
  for (NrShaderD3D12* shader : shaders) DestroyShader(shader);
  for (NrTextureD3D12* texture : textures) DestroyTexture(texture);
  for (NrBufferD3D12* buffer : buffers) DestroyBuffer(buffer);
}

// Body of the release thread. It sleeps until there is work or a stop request, takes the whole
// queue in one swap and makes the Release calls without the lock, so a slow release does not block
// a thread that is queueing more.
void NrDeviceD3D12::ReleaseWorker() {
  std::vector<std::pair<ID3D12Resource*, ID3D12PipelineState*>> batch;
  for (;;) {
    {
      std::unique_lock lock(worker_mutex_);
      worker_wake_.wait(lock, [this] { return worker_stop_ || !worker_queue_.empty(); });
      // Tests the queue and not the stop flag. If a stop arrives with work queued, that batch is
      // released first; the next pass finds the flag set and the queue empty, and ends the thread.
      if (worker_queue_.empty()) return;
      // The batch is empty at this point, so the queue is left empty. The two vectors trade places
      // on each pass and keep their capacity.
      batch.swap(worker_queue_);
    }
    for (auto& [resource, pipeline_state] : batch) {
      // An entry may carry a resource, a pipeline state or both; the destroy calls for buffers and
      // textures leave the pipeline state null.
      if (resource) resource->Release();
      if (pipeline_state) pipeline_state->Release();
    }
    batch.clear();
  }
}

// Moves finished entries from the deferred queue to the worker and returns how many moved;
// descriptor slots are not in that number. The caller must hold mutex_. The worker's mutex is
// taken inside it, and the worker itself takes no other lock, so the two cannot deadlock.
std::size_t NrDeviceD3D12::DrainRetiredLocked(std::uint64_t completed) {
  std::size_t moved = 0;
  {
    std::lock_guard lock(worker_mutex_);
    std::size_t kept = 0;
    // Compacts the queue in place. With completed at 5 and entries stamped 3, 6, 4, the first and
    // last go to the worker and 6 moves to the front, leaving one entry. An entry stamped 5 would
    // stay, as the comparison is strict. The write index never passes the read index, so no unread
    // entry is overwritten.
    for (std::size_t i = 0; i < deferred_releases_.size(); ++i) {
      const DeferredRelease& entry = deferred_releases_[i];
      if (entry.submission < completed) {
        worker_queue_.emplace_back(entry.resource, entry.pipeline_state);
        ++moved;
      } else {
        deferred_releases_[kept++] = entry;
      }
    }
    deferred_releases_.resize(kept);
  }
  // Wakes the worker after its mutex has been let go, so that it does not wake merely to wait for
  // the lock, and not at all when nothing was queued.
  if (moved) worker_wake_.notify_one();
  // Descriptor slots retired by DestroyTexture and DissolveDestroyedViews are handed the same
  // completion value as the resources, so both follow one measure of what the GPU has finished.
  staging_views_.Drain(completed, false);
  shader_visible_views_.Drain(completed, true);
  render_targets_.Drain(completed, false);
  depth_stencils_.Drain(completed, false);
  return moved;
}

// Second half of DestroyTextureView: drops each cached descriptor table that names a destroyed
// view, retires the slots and then deletes the views. It takes mutex_ itself, so the caller must
// not hold it, unlike with DrainRetiredLocked.
void NrDeviceD3D12::DissolveDestroyedViews() {
  std::vector<NrTextureViewD3D12*> views;
  {
    std::lock_guard lock(mutex_);
    views.swap(pending_views_);
  }
  if (views.empty()) return;
  const std::unordered_set<NrTextureViewD3D12*> destroyed(views.begin(), views.end());
  const std::uint64_t submission = GetCurrentSubmission();
  std::lock_guard lock(mutex_);
  // The cache is keyed by view addresses. Its entries must go before the views are deleted, or a
  // new view allocated at the same address could match an old table and bind the wrong texture.
  for (auto it = table_cache_.begin(); it != table_cache_.end();) {
    const TableKey& key = it->first;
    // Only the first key.count pointers of a key are in use, so the search stops there.
    const bool uses_destroyed =
        std::any_of(key.views.begin(), key.views.begin() + key.count,
                    [&](NrTextureViewD3D12* view) { return destroyed.count(view) != 0; });
    if (uses_destroyed) {
      // Commands of the current submission may still refer to this table, so its range of slots is
      // retired with that stamp and not made free at once.
      shader_visible_views_.Retire(it->second.first, it->second.count, submission);
      it = table_cache_.erase(it);
    } else {
      ++it;
    }
  }
  for (NrTextureViewD3D12* view : views) {
    staging_views_.Retire(view->staging_index_, 1, submission);
    delete view;
  }
}

// Takes a snapshot under mutex_, so the figures belong together. The deferred count covers entries
// still waiting for their submission, not those already handed to the worker.
internal::NativeRhiCounts NrDeviceD3D12::GetCounts() {
  internal::NativeRhiCounts counts;
  std::lock_guard lock(mutex_);
  counts.output_textures = output_textures_.size();
  counts.deferred_releases = deferred_releases_.size();
  counts.pending_views = pending_views_.size();
  counts.table_cache_entries = table_cache_.size();
  counts.frames = frame_counter_;
  counts.has_adapter = adapter_ != nullptr;
  return counts;
}

// ---------------------------------------------------------------------------
// Buffers.

nrhi::Buffer* NrDeviceD3D12::CreateBuffer(const nrhi::BufferDesc& desc) {
  D3D12_HEAP_PROPERTIES heap = {};
  D3D12_RESOURCE_STATES state;
  switch (desc.memory) {
    case nrhi::MemoryKind::kUpload:
      heap.Type = D3D12_HEAP_TYPE_UPLOAD;
      // Direct3D 12 prescribes the state of such heaps: upload resources are created in
      // GENERIC_READ and readback ones in COPY_DEST, and both stay there for life.
      state = D3D12_RESOURCE_STATE_GENERIC_READ;
      break;
    case nrhi::MemoryKind::kReadback:
      heap.Type = D3D12_HEAP_TYPE_READBACK;
      state = D3D12_RESOURCE_STATE_COPY_DEST;
      break;
    default:
      heap.Type = D3D12_HEAP_TYPE_DEFAULT;
      // Buffers in COMMON are promoted implicitly by their first use, so device-local ones need no
      // special starting state.
      state = D3D12_RESOURCE_STATE_COMMON;
      break;
  }
  // Direct3D 12 accepts a buffer only in this shape: the size in Width, the other dimensions, mips
  // and samples at 1, no format and row-major layout.
  D3D12_RESOURCE_DESC resource_desc = {};
  resource_desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  resource_desc.Width = desc.size;
  resource_desc.Height = 1;
  resource_desc.DepthOrArraySize = 1;
  resource_desc.MipLevels = 1;
  resource_desc.Format = DXGI_FORMAT_UNKNOWN;
  resource_desc.SampleDesc.Count = 1;
  resource_desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  resource_desc.Flags = D3D12_RESOURCE_FLAG_NONE;
  ID3D12Resource* resource = nullptr;
  // The size is tested first, so that a zero-sized buffer is refused without reaching the driver.
  if (desc.size == 0 ||
      FAILED(device_->CreateCommittedResource(&heap, provider_.GetHeapFlagCreateNotZeroed(),
                                              &resource_desc, state, nullptr,
                                              __uuidof(ID3D12Resource),
                                              reinterpret_cast<void**>(&resource)))) {
    QEL_LOG_ERROR(log::core(), "nrhi-d3d12: buffer creation failed ({} bytes)", desc.size);
    return nullptr;
  }
  auto* buffer = new NrBufferD3D12(resource, desc.size, desc.memory);
  std::lock_guard lock(mutex_);
  // Registered so that ReleaseHeldObjects can find the buffer if the application never destroys
  // it.
  live_buffers_.insert(buffer);
  return buffer;
}

// Maps at most once: later calls return the stored pointer until UnmapBuffer clears it. A failed
// Map stores null, so the next call tries again.
void* NrDeviceD3D12::MapBuffer(nrhi::Buffer* buffer) {
  if (!buffer) return nullptr;
  auto* ours = static_cast<NrBufferD3D12*>(buffer);
  if (ours->mapping_) return ours->mapping_;
  // Device-local memory has no CPU address.
  if (ours->memory_ != nrhi::MemoryKind::kUpload && ours->memory_ != nrhi::MemoryKind::kReadback) {
    return nullptr;
  }
  // The range states what the CPU will read. An empty one, for upload memory, says nothing is
  // read; readback memory names the whole buffer so that what the GPU wrote becomes visible.
  D3D12_RANGE read_range = {0, 0};
  if (ours->memory_ == nrhi::MemoryKind::kReadback) read_range.End = SIZE_T(ours->size_);
  void* mapping = nullptr;
  if (FAILED(ours->resource_->Map(0, &read_range, &mapping))) mapping = nullptr;
  ours->mapping_ = mapping;
  return mapping;
}

void NrDeviceD3D12::UnmapBuffer(nrhi::Buffer* buffer) {
  if (!buffer) return;
  auto* ours = static_cast<NrBufferD3D12*>(buffer);
  if (!ours->mapping_) return;
  // One Unmap balances the single Map, however often MapBuffer was called. The null range means
  // that any part of the buffer may have been written.
  ours->resource_->Unmap(0, nullptr);
  ours->mapping_ = nullptr;
}

void NrDeviceD3D12::DestroyBuffer(nrhi::Buffer* buffer) {
  if (!buffer) return;
  auto* ours = static_cast<NrBufferD3D12*>(buffer);
  {
    // The wrapper is deleted at once, while its resource goes to the deferred queue with the
    // current submission's stamp, because commands already recorded may still use it. The caller's
    // pointer is invalid afterwards.
    std::lock_guard lock(mutex_);
    live_buffers_.erase(ours);
    deferred_releases_.push_back({ours->resource_, nullptr, GetCurrentSubmission()});
  }
  delete ours;
}

// ---------------------------------------------------------------------------
// Textures and views.

nrhi::Texture* NrDeviceD3D12::CreateTexture(const nrhi::TextureDesc& desc) {
  if (!IsCreatableTexture(desc)) {
    QEL_LOG_ERROR(log::core(), "nrhi-d3d12: texture creation failed ({}x{} fmt {})", desc.width,
                  desc.height, static_cast<std::uint32_t>(desc.format));
    return nullptr;
  }
  const bool render_target = (desc.usage & nrhi::TextureDesc::kUsageRenderTarget) != 0;
  const bool depth_stencil = (desc.usage & nrhi::TextureDesc::kUsageDepthStencil) != 0;
  const DXGI_FORMAT format = ToDxgiFormat(desc.format);
  D3D12_RESOURCE_DESC resource_desc = {};
  resource_desc.Dimension = desc.kind == nrhi::TextureDesc::kKind3D
                                ? D3D12_RESOURCE_DIMENSION_TEXTURE3D
                                : D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  resource_desc.Width = desc.width;
  resource_desc.Height = desc.height;
  // The six faces of a cube are array slices, while a volume passes its depth in the same field.
  std::uint32_t depth_or_array_size = 1;
  if (desc.kind == nrhi::TextureDesc::kKindCube) {
    depth_or_array_size = 6;
  } else if (desc.kind == nrhi::TextureDesc::kKind3D) {
    depth_or_array_size = desc.depth;
  }
  // IsCreatableTexture has already limited depth to 2048 and mips to 15 (for a side of 16384), so
  // these clamps do not change a value that gets here.
  resource_desc.DepthOrArraySize = static_cast<UINT16>(std::min<std::uint32_t>(
      depth_or_array_size, std::numeric_limits<UINT16>::max()));
  resource_desc.MipLevels =
      static_cast<UINT16>(std::min<std::uint32_t>(desc.mip_count, std::numeric_limits<UINT16>::max()));
  resource_desc.SampleDesc.Count = desc.sample_count;
  resource_desc.SampleDesc.Quality = 0;
  resource_desc.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
  resource_desc.Format = format;
  // Direct3D 12 accepts an optimized clear value only for render targets and depth buffers. For
  // other textures the pointer must stay null.
  D3D12_CLEAR_VALUE clear_value = {};
  const D3D12_CLEAR_VALUE* clear = nullptr;
  if (render_target) {
    resource_desc.Flags |= D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
    clear_value.Format = format;
    std::memcpy(clear_value.Color, desc.clear_color, sizeof(clear_value.Color));
    clear = &clear_value;
  }
  if (depth_stencil) {
    resource_desc.Flags |= D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL;
    // Color and DepthStencil share storage in the clear value, so anything the render target
    // branch wrote is wiped first. The format must be a typed one even where the resource itself
    // becomes typeless.
    clear_value = {};
    clear_value.Format = DXGI_FORMAT_D32_FLOAT;
    clear_value.DepthStencil.Depth = desc.clear_depth;
    clear = &clear_value;
    // Typeless, so that shaders can also read it as R32_FLOAT.
    if (desc.format == nrhi::Format::D32_FLOAT) resource_desc.Format = DXGI_FORMAT_R32_TYPELESS;
  }
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  ID3D12Resource* resource = nullptr;
  if (FAILED(device_->CreateCommittedResource(
          &heap, provider_.GetHeapFlagCreateNotZeroed(), &resource_desc,
          ToD3D12State(desc.initial_state, output_state_), clear, __uuidof(ID3D12Resource),
          reinterpret_cast<void**>(&resource)))) {
    QEL_LOG_ERROR(log::core(), "nrhi-d3d12: texture creation failed ({}x{} fmt {})", desc.width,
                  desc.height, static_cast<std::uint32_t>(desc.format));
    return nullptr;
  }
  // The texture keeps the typed format and not the typeless one the resource may have been given,
  // since views take their default format from it.
  auto* texture = new NrTextureD3D12(resource, desc, format);
  // The lock covers only the slot allocation: once taken, the slot belongs to this texture and can
  // be written without it. A full heap does not fail the creation; the texture is returned without
  // a render target view. The depth branch below works the same way.
  if (render_target) {
    std::uint32_t index;
    bool allocated;
    {
      std::lock_guard lock(mutex_);
      allocated = render_targets_.Allocate(index);
    }
    if (allocated) {
      texture->render_target_index_ = static_cast<std::int32_t>(index);
      device_->CreateRenderTargetView(resource, nullptr, RenderTargetHandle(texture->render_target_index_));
    }
  }
  if (depth_stencil) {
    std::uint32_t index;
    bool allocated;
    {
      std::lock_guard lock(mutex_);
      allocated = depth_stencils_.Allocate(index);
    }
    if (allocated) {
      texture->depth_stencil_index_ = static_cast<std::int32_t>(index);
      // Unlike the render target view, this one needs a description: the resource may be typeless,
      // and a view must then name a concrete format.
      D3D12_DEPTH_STENCIL_VIEW_DESC dsv = {};
      dsv.Format = DXGI_FORMAT_D32_FLOAT;
      dsv.ViewDimension = desc.sample_count >= 2 ? D3D12_DSV_DIMENSION_TEXTURE2DMS
                                                 : D3D12_DSV_DIMENSION_TEXTURE2D;
      device_->CreateDepthStencilView(resource, &dsv,
                                      DepthStencilHandle(texture->depth_stencil_index_));
    }
  }
  std::lock_guard lock(mutex_);
  live_textures_.insert(texture);
  return texture;
}

void NrDeviceD3D12::DestroyTexture(nrhi::Texture* texture) {
  if (!texture) return;
  auto* ours = static_cast<NrTextureD3D12*>(texture);
  // The frame's output texture stays the device's; freeing it here would
  // leave the output map pointing at freed memory.
  if (ours->external_) {
    QEL_LOG_ERROR(log::core(), "nrhi-d3d12: the output texture is not the caller's to destroy");
    return;
  }
  {
    // The descriptor slots and the resource get one stamp, so they become reusable at the same
    // drain. A negative index means the texture had no such view and has no slot to give back.
    std::lock_guard lock(mutex_);
    live_textures_.erase(ours);
    const std::uint64_t submission = GetCurrentSubmission();
    if (ours->render_target_index_ >= 0) {
      render_targets_.Retire(static_cast<std::uint32_t>(ours->render_target_index_), 1,
                             submission);
    }
    if (ours->depth_stencil_index_ >= 0) {
      depth_stencils_.Retire(static_cast<std::uint32_t>(ours->depth_stencil_index_), 1,
                             submission);
    }
    deferred_releases_.push_back({ours->resource_, nullptr, submission});
  }
  delete ours;
}

nrhi::TextureView* NrDeviceD3D12::CreateTextureView(nrhi::Texture* texture,
                                                    const nrhi::TextureViewDesc& desc) {
  if (!texture) return nullptr;
  auto* ours = static_cast<NrTextureD3D12*>(texture);
  std::uint32_t index;
  {
    std::lock_guard lock(mutex_);
    if (!staging_views_.Allocate(index)) {
      QEL_LOG_ERROR(log::core(), "nrhi-d3d12: staging view heap exhausted");
      return nullptr;
    }
  }
  D3D12_SHADER_RESOURCE_VIEW_DESC srv = {};
  // NONE stands for the texture's own format. Depth is read as R32_FLOAT in both branches, which
  // the typeless resource permits and a depth format would not.
  if (desc.format == nrhi::Format::NONE) {
    srv.Format = ours->desc_.format == nrhi::Format::D32_FLOAT ? DXGI_FORMAT_R32_FLOAT
                                                               : ours->dxgi_format_;
  } else if (desc.format == nrhi::Format::D32_FLOAT) {
    srv.Format = DXGI_FORMAT_R32_FLOAT;  // depth is only read as its red channel
  } else {
    srv.Format = ToDxgiFormat(desc.format);
  }
  // Values 0 to 3 pick a source channel and 4 gives zero; anything larger is folded into 5, so it
  // cannot spill into the next three-bit field.
  auto component = [](std::uint8_t swizzle) -> std::uint32_t {
    return swizzle <= 4 ? swizzle : 5;  // 4 forces 0, 5 forces 1
  };
  // Packs three bits per channel. The identity swizzle 0, 1, 2, 3 gives 0 + 8 + 128 + 1536, and
  // bit 12 adds 4096 for 5768, Direct3D's default mapping. That bit must be set in a valid
  // mapping; it tells one from zeroed memory.
  srv.Shader4ComponentMapping = component(desc.swizzle[0]) | (component(desc.swizzle[1]) << 3) |
                                (component(desc.swizzle[2]) << 6) |
                                (component(desc.swizzle[3]) << 9) | (1u << 12);
  // For kAllMips, the mips from the first one on: a texture of 10 viewed from mip 3 gives 7. The
  // comparison keeps the unsigned subtraction from wrapping when first_mip lies beyond the chain,
  // giving 0. An explicit count is passed on as it is.
  const std::uint32_t mip_count =
      desc.mip_count == nrhi::TextureViewDesc::kAllMips
          ? (ours->desc_.mip_count > desc.first_mip ? ours->desc_.mip_count - desc.first_mip : 0)
          : desc.mip_count;
  switch (desc.kind) {
    case nrhi::TextureViewDesc::kKind3D:
      srv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE3D;
      srv.Texture3D.MostDetailedMip = desc.first_mip;
      srv.Texture3D.MipLevels = mip_count;
      break;
    case nrhi::TextureViewDesc::kKindCube:
      srv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURECUBE;
      srv.TextureCube.MostDetailedMip = desc.first_mip;
      srv.TextureCube.MipLevels = mip_count;
      break;
    case nrhi::TextureViewDesc::kKind2DMultisample:
      // Multisampled textures have a single mip, and this view type has no mip fields to fill.
      srv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2DMS;
      break;
    default:
      srv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
      srv.Texture2D.MostDetailedMip = desc.first_mip;
      srv.Texture2D.MipLevels = mip_count;
      break;
  }
  device_->CreateShaderResourceView(ours->resource_, &srv,
                                    CpuHandle(staging_view_heap_, view_increment_, index));
  auto* view = new NrTextureViewD3D12(index, ours);
  std::lock_guard lock(mutex_);
  live_views_.insert(view);
  return view;
}

void NrDeviceD3D12::DestroyTextureView(nrhi::TextureView* view) {
  if (!view) return;
  // Tables that hold it may still be bound this frame: it goes at the next
  // frame begin.
  std::lock_guard lock(mutex_);
  // Leaving the live set keeps ReleaseHeldObjects from destroying the view a second time. The
  // pending list is not checked for duplicates, so a view may be passed here only once.
  live_views_.erase(static_cast<NrTextureViewD3D12*>(view));
  pending_views_.push_back(static_cast<NrTextureViewD3D12*>(view));
}

// Halves the requested count until the device reports a quality level for it. If 8 is asked for
// and only 4 is supported, 8 fails and 4 is returned. When nothing from 2 up is accepted, the
// result is 1.
std::uint32_t NrDeviceD3D12::GetSupportedSampleCount(nrhi::Format format,
                                                     std::uint32_t requested) {
  std::uint32_t count = requested;
  while (count >= 2) {
    D3D12_FEATURE_DATA_MULTISAMPLE_QUALITY_LEVELS levels = {};
    levels.Format = ToDxgiFormat(format);
    levels.SampleCount = count;
    levels.Flags = D3D12_MULTISAMPLE_QUALITY_LEVELS_FLAG_NONE;
    if (SUCCEEDED(device_->CheckFeatureSupport(D3D12_FEATURE_MULTISAMPLE_QUALITY_LEVELS, &levels,
                                               sizeof(levels))) &&
        levels.NumQualityLevels >= 1) {
      break;
    }
    count /= 2;
  }
  // Counts below 2 are not put to the device; a request of zero becomes 1, so the result can go
  // straight into a texture description.
  return count ? count : 1;
}

// ---------------------------------------------------------------------------
// Exported.

nrhi::Device* CreateNativeRhiDevice(D3D12CommandProcessor* command_processor) {
  // Returns null when the processor, its provider or the provider's device is missing, or when
  // Initialize fails. On success the caller owns the device and gives it back through
  // DestroyNativeRhiDevice.
  if (!command_processor) return nullptr;
  const ui::d3d12::D3D12Provider* provider = command_processor->GetD3D12Provider();
  if (!provider || !provider->GetDevice()) {
    QEL_LOG_ERROR(log::core(), "nrhi-d3d12: no Direct3D 12 provider for the native device");
    return nullptr;
  }
  // Held by a unique_ptr so that a failed Initialize runs the destructor, which releases the heaps
  // made up to then.
  auto device = std::make_unique<NrDeviceD3D12>(*command_processor, *provider);
  if (!device->Initialize()) return nullptr;
  return device.release();
}

void DestroyNativeRhiDevice(nrhi::Device* device) {
  // The cast is unchecked, so the pointer must have come from CreateNativeRhiDevice. Null is
  // allowed, as deleting it does nothing.
  delete static_cast<NrDeviceD3D12*>(device);
}

ID3D12Resource* GetNativeRhiD3D12Resource(nrhi::Buffer* buffer) {
  // Lends the pointer without adding a reference: a caller that keeps it beyond the buffer's
  // destruction needs one of its own. The texture overload does the same.
  return buffer ? static_cast<NrBufferD3D12*>(buffer)->resource_ : nullptr;
}

ID3D12Resource* GetNativeRhiD3D12Resource(nrhi::Texture* texture) {
  return texture ? static_cast<NrTextureD3D12*>(texture)->resource_ : nullptr;
}

namespace internal {

std::int32_t GetRenderTargetDescriptorIndex(nrhi::Texture* texture) {
  // A null texture answers -1, a value no heap slot has; DestroyTexture likewise reads a negative
  // index as "no view".
  return texture ? static_cast<NrTextureD3D12*>(texture)->render_target_index_ : -1;
}

std::int32_t GetDepthStencilDescriptorIndex(nrhi::Texture* texture) {
  return texture ? static_cast<NrTextureD3D12*>(texture)->depth_stencil_index_ : -1;
}

std::int32_t GetStagingDescriptorIndex(nrhi::TextureView* view) {
  return view ? static_cast<std::int32_t>(static_cast<NrTextureViewD3D12*>(view)->staging_index_)
              : -1;
}

NativeRhiHeaps GetNativeRhiHeaps(nrhi::Device* device) {
  // A null device yields a value-initialized result, so callers need no check of their own;
  // GetNativeRhiCounts follows the same rule.
  return device ? static_cast<NrDeviceD3D12*>(device)->GetHeaps() : NativeRhiHeaps{};
}

NativeRhiCounts GetNativeRhiCounts(nrhi::Device* device) {
  return device ? static_cast<NrDeviceD3D12*>(device)->GetCounts() : NativeRhiCounts{};
}

}  // namespace internal

}  // namespace qel::graphics::d3d12
