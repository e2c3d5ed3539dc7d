// The Direct3D 12 native rendering device: committed resources on the
// provider's device, views in four descriptor heaps of its own, root
// signatures, shaders (with an on-disk bytecode cache) and pipelines, the
// command list that records into the command processor's deferred command
// list, and the frame begin on the guest output.
//
// Nothing is released at once: destroyed objects wait, stamped with the
// current submission, until a frame begin sees that submission completed;
// then the release worker makes the Release calls, so that freeing large
// resources never stalls the "GPU Commands" thread.

#include "qel/graphics/native_rhi_d3d12.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/native_rhi_d3d12_internal.h"
#include "qel/core/clock.h"
#include "qel/core/logging.h"
#include "qel/core/process.h"
#include "qel/graphics/dxbc_checksum.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/ui/d3d12/d3d12_layer.h"
#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel/ui/d3d12/d3d12_upload_buffer_pool.h"
#include "qel/ui/d3d12/d3d12_util.h"

namespace qel::graphics::d3d12 {

namespace {

constexpr std::uint32_t kStagingViewCapacity = 16384;
constexpr std::uint32_t kShaderVisibleViewCapacity = 32768;
constexpr std::uint32_t kRenderTargetCapacity = 64;
constexpr std::uint32_t kDepthStencilCapacity = 8;
constexpr std::uint32_t kMaxParams = nrhi::BindingLayoutDesc::kMaxParams;
constexpr std::uint32_t kMaxTableViews = nrhi::Cmd::kMaxTextureViews;
// More output resources than this prunes the map to the current one.
constexpr std::size_t kMaxOutputTextures = 6;
constexpr std::uint64_t kMemoryReportInterval = 600;
constexpr std::uint64_t kSlowMaintenanceNs = 1999999;
constexpr std::uint64_t kSlowLogWindowNs = 5000000001ull;
constexpr std::int32_t kSlowLogLinesPerWindow = 8;
constexpr std::size_t kMaxShaderDefines = 8;
constexpr std::size_t kConstantPageSize = 65536;

// ---------------------------------------------------------------------------
// Tables.

DXGI_FORMAT ToDxgiFormat(nrhi::Format format) {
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

std::uint64_t HostSteadyClock() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Process-wide: the clock, and the slow-maintenance log limiter. Only the
// "GPU Commands" thread runs frame begins.
internal::NativeRhiClock steady_clock_source = &HostSteadyClock;
std::uint64_t slow_log_window_start = 0;
std::int32_t slow_log_lines_in_window = 0;

std::uint64_t SteadyNow() { return steady_clock_source(); }

// ---------------------------------------------------------------------------
// Descriptor index allocation. Guarded by the device mutex.

class DescriptorAllocator {
 public:
  explicit DescriptorAllocator(std::uint32_t capacity) : capacity_(capacity) {}

  // One index: a freed one first, else the fresh tail.
  bool Allocate(std::uint32_t& index) {
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
      return true;
    }
    if (next_ >= capacity_) return false;
    index = next_++;
    return true;
  }

  // A contiguous range. Only single descriptors reuse freed indices; longer
  // ranges come from the fresh tail or from a retired range of the same
  // length.
  bool AllocateRange(std::uint32_t count, std::uint32_t& first) {
    if (count == 1 && !free_.empty()) return Allocate(first);
    if (count > 1) {
      auto found = free_ranges_.find(count);
      if (found != free_ranges_.end() && !found->second.empty()) {
        first = found->second.back();
        found->second.pop_back();
        return true;
      }
    }
    if (std::uint64_t(next_) + count > capacity_) return false;
    first = next_;
    next_ += count;
    return true;
  }

  void Retire(std::uint32_t first, std::uint32_t count, std::uint64_t submission) {
    retired_.push_back({first, count, submission});
  }

  // Frees what was retired in submissions below completed. Ranges keep their
  // length when keep_ranges is set (the shader-visible heap), so that a later
  // range of the same length can take them whole.
  void Drain(std::uint64_t completed, bool keep_ranges) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < retired_.size(); ++i) {
      const Retired& entry = retired_[i];
      if (entry.submission < completed) {
        if (keep_ranges && entry.count > 1) {
          free_ranges_[entry.count].push_back(entry.first);
        } else {
          for (std::uint32_t k = 0; k < entry.count; ++k) free_.push_back(entry.first + k);
        }
      } else {
        retired_[kept++] = entry;
      }
    }
    retired_.resize(kept);
  }

  std::uint32_t capacity() const { return capacity_; }

 private:
  struct Retired {
    std::uint32_t first;
    std::uint32_t count;
    std::uint64_t submission;
  };

  std::uint32_t capacity_;
  std::uint32_t next_ = 0;
  std::vector<std::uint32_t> free_;
  // Retired ranges of several descriptors, by length.
  std::map<std::uint32_t, std::vector<std::uint32_t>> free_ranges_;
  std::vector<Retired> retired_;
};

// ---------------------------------------------------------------------------
// Objects.

class NrDeviceD3D12;

class NrBufferD3D12 final : public nrhi::Buffer {
 public:
  NrBufferD3D12(ID3D12Resource* resource, std::uint64_t size, nrhi::MemoryKind memory)
      : resource_(resource),
        gpu_address_(resource->GetGPUVirtualAddress()),
        size_(size),
        memory_(memory) {}
  ~NrBufferD3D12() override = default;

  std::uint64_t GetSize() const override { return size_; }

  ID3D12Resource* resource_;
  D3D12_GPU_VIRTUAL_ADDRESS gpu_address_;
  void* mapping_ = nullptr;
  std::uint64_t size_;
  nrhi::MemoryKind memory_;
};

class NrTextureD3D12 final : public nrhi::Texture {
 public:
  NrTextureD3D12(ID3D12Resource* resource, const nrhi::TextureDesc& desc, DXGI_FORMAT format)
      : resource_(resource), desc_(desc), dxgi_format_(format) {}
  ~NrTextureD3D12() override = default;

  std::uint32_t GetWidth() const override { return desc_.width; }
  std::uint32_t GetHeight() const override { return desc_.height; }
  nrhi::Format GetFormat() const override { return desc_.format; }

  ID3D12Resource* resource_;
  nrhi::TextureDesc desc_;
  DXGI_FORMAT dxgi_format_;
  std::int32_t render_target_index_ = -1;
  std::int32_t depth_stencil_index_ = -1;
  bool external_ = false;
};

class NrTextureViewD3D12 final : public nrhi::TextureView {
 public:
  NrTextureViewD3D12(std::uint32_t staging_index, NrTextureD3D12* texture)
      : staging_index_(staging_index), texture_(texture) {}
  ~NrTextureViewD3D12() override = default;

  std::uint32_t staging_index_;
  NrTextureD3D12* texture_;
};

class NrBindingLayoutD3D12 final : public nrhi::BindingLayout {
 public:
  ~NrBindingLayoutD3D12() override {
    if (root_signature_) root_signature_->Release();
  }

  ID3D12RootSignature* root_signature_ = nullptr;
  std::uint32_t parameter_count_ = 0;
  internal::NativeRhiRootParameter parameters_[kMaxParams] = {};
  // The values of constants that live in a root constant buffer, kept on
  // the host and uploaded whole at each change ("GPU Commands" thread).
  std::vector<std::uint32_t> constant_copies_[kMaxParams];
};

class NrShaderD3D12 final : public nrhi::Shader {
 public:
  explicit NrShaderD3D12(ID3DBlob* blob) : blob_(blob) {}
  ~NrShaderD3D12() override {
    if (blob_) blob_->Release();
  }

  ID3DBlob* blob_;
};

class NrPipelineD3D12 final : public nrhi::Pipeline {
 public:
  NrPipelineD3D12(ID3D12PipelineState* state, bool uses_stencil)
      : state_(state), uses_stencil_(uses_stencil) {}
  ~NrPipelineD3D12() override = default;

  ID3D12PipelineState* state_;
  // Its state has the stencil test on, so it needs a stencil reference.
  bool uses_stencil_;
};

// The key of the descriptor table cache: ordered by count, then by the
// pointers in order; entries past the count are null.
struct TableKey {
  std::uint32_t count = 0;
  std::array<NrTextureViewD3D12*, kMaxTableViews> views = {};

  bool operator<(const TableKey& other) const {
    if (count != other.count) return count < other.count;
    return std::less<>()(views, other.views);
  }
};

struct TableRange {
  std::uint32_t first;
  std::uint32_t count;
};

class NrCmdD3D12 final : public nrhi::Cmd {
 public:
  explicit NrCmdD3D12(NrDeviceD3D12& device) : device_(device) {}
  ~NrCmdD3D12() override = default;

  void SetBindingLayout(nrhi::BindingLayout* layout) override;
  void SetPipeline(nrhi::Pipeline* pipeline) override;
  void SetRootConstants(std::uint32_t parameter, std::uint32_t count, const void* values,
                        std::uint32_t first) override;
  void SetConstantBuffer(std::uint32_t parameter, nrhi::Buffer* buffer,
                         std::uint64_t offset) override;
  void SetShaderResourceBuffer(std::uint32_t parameter, nrhi::Buffer* buffer,
                               std::uint64_t offset) override;
  void SetTextureView(std::uint32_t parameter, nrhi::TextureView* view) override;
  void SetTextureViewPair(std::uint32_t parameter, nrhi::TextureView* first,
                          nrhi::TextureView* second) override;
  void SetTextureViews(std::uint32_t parameter, nrhi::TextureView* const* views,
                       std::uint32_t count) override;
  void SetRenderTargets(nrhi::Texture* color, nrhi::Texture* depth) override;
  void ClearColor(nrhi::Texture* target, const float rgba[4]) override;
  void ClearDepth(nrhi::Texture* target, float depth) override;
  void SetViewport(const nrhi::Viewport& viewport) override;
  void SetScissor(const nrhi::ScissorRect& rect) override;
  void SetVertexBuffer(nrhi::Buffer* buffer, std::uint64_t offset, std::uint32_t size,
                       std::uint32_t stride) override;
  void SetIndexBuffer(nrhi::Buffer* buffer, std::uint64_t offset, std::uint32_t size) override;
  void SetPrimitiveTopology(std::uint32_t topology) override;
  void Draw(std::uint32_t vertex_count, std::uint32_t first_vertex) override;
  void DrawIndexed(std::uint32_t index_count, std::uint32_t first_index,
                   std::int32_t base_vertex) override;
  void CopyBufferToTexture(nrhi::Texture* destination, std::uint32_t mip,
                           std::uint32_t array_slice, nrhi::Buffer* source,
                           std::uint64_t source_offset, std::uint32_t row_pitch,
                           std::uint32_t width, std::uint32_t height,
                           std::uint32_t depth) override;
  void CopyTextureToBuffer(nrhi::Buffer* destination, std::uint64_t destination_offset,
                           std::uint32_t row_pitch, nrhi::Texture* source, std::uint32_t mip,
                           std::uint32_t width, std::uint32_t height) override;
  void TransitionTexture(nrhi::Texture* texture, nrhi::ResourceState before,
                         nrhi::ResourceState after) override;
  void FlushBarriers() override;
  void SetGpuTimestampBucket(std::uint8_t bucket) override;

  // Frame begin and SetBindingLayout.
  void ForgetBoundTables() {
    for (BoundTable& table : bound_tables_) table = {};
  }
  void ForgetTiming() { open_timing_slot_ = -1; }
  // Each frame binds its layout first.
  void ForgetLayout() { layout_ = nullptr; }

 private:
  struct BoundTable {
    std::array<NrTextureViewD3D12*, kMaxTableViews> views = {};
    std::uint32_t count = 0;
  };

  DeferredCommandList& list();
  void GetBinding(std::uint32_t parameter, nrhi::TextureView* const* views, std::uint32_t count);
  void WriteRootAddress(DeferredCommandList::Command command, std::uint32_t parameter,
                        std::uint64_t address);

  NrDeviceD3D12& device_;
  std::int32_t open_timing_slot_ = -1;
  BoundTable bound_tables_[kMaxParams];
  // The layout of SetBindingLayout, for the root constants' bounds and
  // buffers.
  NrBindingLayoutD3D12* layout_ = nullptr;
};

class NrDeviceD3D12 final : public nrhi::Device {
 public:
  explicit NrDeviceD3D12(D3D12CommandProcessor& command_processor,
                         const ui::d3d12::D3D12Provider& provider);
  ~NrDeviceD3D12() override;

  // Heaps and the worker; false after an error line.
  bool Initialize();

  nrhi::Backend GetBackend() const override { return nrhi::Backend::kD3D12; }
  nrhi::Buffer* CreateBuffer(const nrhi::BufferDesc& desc) override;
  nrhi::Texture* CreateTexture(const nrhi::TextureDesc& desc) override;
  void* MapBuffer(nrhi::Buffer* buffer) override;
  void UnmapBuffer(nrhi::Buffer* buffer) override;
  void InvalidateBufferRange(nrhi::Buffer* /*buffer*/, std::uint64_t /*offset*/,
                             std::uint64_t /*size*/) override {}
  void DestroyShader(nrhi::Shader* shader) override;
  void DestroyPipeline(nrhi::Pipeline* pipeline) override;
  void DestroyTextureView(nrhi::TextureView* view) override;
  void DestroyTexture(nrhi::Texture* texture) override;
  void DestroyBuffer(nrhi::Buffer* buffer) override;
  nrhi::TextureView* CreateTextureView(nrhi::Texture* texture,
                                       const nrhi::TextureViewDesc& desc) override;
  nrhi::BindingLayout* CreateBindingLayout(const nrhi::BindingLayoutDesc& desc) override;
  nrhi::Shader* CreateShader(const nrhi::ShaderDesc& desc) override;
  nrhi::Pipeline* CreateGraphicsPipeline(const nrhi::GraphicsPipelineDesc& desc) override;
  std::uint32_t GetSupportedSampleCount(nrhi::Format format, std::uint32_t requested) override;
  std::uint64_t GetCurrentSubmission() override {
    return command_processor_.GetCurrentSubmission();
  }
  std::uint64_t GetCompletedSubmission() override {
    return command_processor_.GetCompletedSubmission();
  }

  nrhi::Cmd* BeginFrame(ID3D12Resource* output, DXGI_FORMAT format, D3D12_RESOURCE_STATES state,
                        std::uint32_t width, std::uint32_t height,
                        nrhi::Texture** output_texture);

  internal::NativeRhiCounts GetCounts();
  internal::NativeRhiHeaps GetHeaps() const {
    internal::NativeRhiHeaps heaps;
    heaps.shader_visible_view_heap = shader_visible_view_heap_;
    heaps.render_target_start = rtv_heap_->GetCPUDescriptorHandleForHeapStart().ptr;
    heaps.depth_stencil_start = dsv_heap_->GetCPUDescriptorHandleForHeapStart().ptr;
    heaps.shader_visible_gpu_start =
        shader_visible_view_heap_->GetGPUDescriptorHandleForHeapStart().ptr;
    heaps.view_increment = view_increment_;
    heaps.render_target_increment = rtv_increment_;
    heaps.depth_stencil_increment = dsv_increment_;
    return heaps;
  }

 private:
  friend class NrCmdD3D12;

  struct DeferredRelease {
    ID3D12Resource* resource;
    ID3D12PipelineState* pipeline_state;
    std::uint64_t submission;
  };

  D3D12_CPU_DESCRIPTOR_HANDLE CpuHandle(ID3D12DescriptorHeap* heap, std::uint32_t increment,
                                        std::uint32_t index) const {
    D3D12_CPU_DESCRIPTOR_HANDLE handle = heap->GetCPUDescriptorHandleForHeapStart();
    handle.ptr += SIZE_T(increment) * index;
    return handle;
  }
  D3D12_CPU_DESCRIPTOR_HANDLE RenderTargetHandle(std::int32_t index) const {
    return CpuHandle(rtv_heap_, rtv_increment_, static_cast<std::uint32_t>(index));
  }
  D3D12_CPU_DESCRIPTOR_HANDLE DepthStencilHandle(std::int32_t index) const {
    return CpuHandle(dsv_heap_, dsv_increment_, static_cast<std::uint32_t>(index));
  }

  // Takes a new reference to the resource; the wrapper of one frame size.
  NrTextureD3D12* MakeOutputTexture(ID3D12Resource* resource, DXGI_FORMAT format,
                                    std::uint32_t width, std::uint32_t height);
  // Under the device mutex: retires the wrapper's descriptor, defers the
  // release of its resource and deletes it.
  void RetireOutputTextureLocked(NrTextureD3D12* texture, std::uint64_t submission);

  void DissolveDestroyedViews();
  // Destroys what the caller still holds, with one line when anything is.
  void ReleaseHeldObjects();
  // A new shader over the bytecode, counted as held.
  nrhi::Shader* TrackShader(ID3DBlob* code);
  // Under the device mutex; the number of entries handed to the worker.
  std::size_t DrainRetiredLocked(std::uint64_t completed);
  void ReleaseWorker();

  D3D12CommandProcessor& command_processor_;
  const ui::d3d12::D3D12Provider& provider_;
  ID3D12Device* device_;
  IDXGIAdapter3* adapter_ = nullptr;
  std::uint64_t frame_counter_ = 0;
  NrCmdD3D12 cmd_;

  ID3D12DescriptorHeap* staging_view_heap_ = nullptr;
  ID3D12DescriptorHeap* shader_visible_view_heap_ = nullptr;
  ID3D12DescriptorHeap* rtv_heap_ = nullptr;
  ID3D12DescriptorHeap* dsv_heap_ = nullptr;
  std::uint32_t view_increment_ = 0;
  std::uint32_t rtv_increment_ = 0;
  std::uint32_t dsv_increment_ = 0;

  // Guards the four allocators, the deferred-release list and the pending
  // destroyed views (which workers may add to); taken before worker_mutex_.
  std::mutex mutex_;

  std::thread worker_;
  // Guards worker_queue_ and worker_stop_.
  std::mutex worker_mutex_;
  std::condition_variable worker_wake_;
  std::vector<std::pair<ID3D12Resource*, ID3D12PipelineState*>> worker_queue_;
  bool worker_stop_ = false;

  DescriptorAllocator staging_views_{kStagingViewCapacity};
  DescriptorAllocator shader_visible_views_{kShaderVisibleViewCapacity};
  DescriptorAllocator render_targets_{kRenderTargetCapacity};
  DescriptorAllocator depth_stencils_{kDepthStencilCapacity};

  // Slices for root constants that live in buffers; pages come back at the
  // frame begin after their submission has completed ("GPU Commands").
  std::unique_ptr<ui::d3d12::D3D12UploadBufferPool> constant_pool_;
  std::vector<DeferredRelease> deferred_releases_;
  // Layouts have no destroy operation: they live as long as the device.
  // Guarded by mutex_.
  std::vector<std::unique_ptr<NrBindingLayoutD3D12>> layouts_;
  // "GPU Commands" thread; edited under mutex_ where descriptors retire.
  std::map<TableKey, TableRange> table_cache_;
  std::vector<NrTextureViewD3D12*> pending_views_;
  std::map<ID3D12Resource*, NrTextureD3D12*> output_textures_;
  // What the caller made and has not destroyed, released with the device.
  // Guarded by mutex_.
  std::unordered_set<NrBufferD3D12*> live_buffers_;
  std::unordered_set<NrTextureD3D12*> live_textures_;
  std::unordered_set<NrTextureViewD3D12*> live_views_;
  std::unordered_set<NrShaderD3D12*> live_shaders_;
  std::unordered_set<NrPipelineD3D12*> live_pipelines_;
  D3D12_RESOURCE_STATES output_state_ = D3D12_RESOURCE_STATE_COMMON;
};

// ---------------------------------------------------------------------------
// The device: creation and destruction.

NrDeviceD3D12::NrDeviceD3D12(D3D12CommandProcessor& command_processor,
                             const ui::d3d12::D3D12Provider& provider)
    : command_processor_(command_processor),
      provider_(provider),
      device_(provider.GetDevice()),
      cmd_(*this) {}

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
  view_increment_ = device_->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  rtv_increment_ = device_->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
  dsv_increment_ = device_->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_DSV);

  if (IDXGIFactory2* factory = provider_.GetDXGIFactory()) {
    IDXGIFactory4* factory_4 = nullptr;
    if (SUCCEEDED(factory->QueryInterface(__uuidof(IDXGIFactory4),
                                          reinterpret_cast<void**>(&factory_4)))) {
      const LUID luid = device_->GetAdapterLuid();
      if (FAILED(factory_4->EnumAdapterByLuid(luid, __uuidof(IDXGIAdapter3),
                                              reinterpret_cast<void**>(&adapter_)))) {
        adapter_ = nullptr;
      }
      factory_4->Release();
    }
  }

  constant_pool_ = std::make_unique<ui::d3d12::D3D12UploadBufferPool>(provider_, kConstantPageSize);
  worker_ = std::thread([this] { ReleaseWorker(); });
  return true;
}

NrDeviceD3D12::~NrDeviceD3D12() {
  ReleaseHeldObjects();
  if (adapter_) {
    adapter_->Release();
    adapter_ = nullptr;
  }
  if (worker_.joinable()) {
    DissolveDestroyedViews();
    {
      std::lock_guard lock(mutex_);
      DrainRetiredLocked(std::numeric_limits<std::uint64_t>::max());
    }
    {
      std::lock_guard lock(worker_mutex_);
      worker_stop_ = true;
    }
    worker_wake_.notify_all();
    // The worker finishes the releases it was given first.
    worker_.join();
  }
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

void NrDeviceD3D12::ReleaseHeldObjects() {
  std::vector<NrBufferD3D12*> buffers;
  std::vector<NrTextureD3D12*> textures;
  std::vector<NrTextureViewD3D12*> views;
  std::vector<NrShaderD3D12*> shaders;
  std::vector<NrPipelineD3D12*> pipelines;
  {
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
  DissolveDestroyedViews();
  for (NrPipelineD3D12* pipeline : pipelines) DestroyPipeline(pipeline);
  for (NrShaderD3D12* shader : shaders) DestroyShader(shader);
  for (NrTextureD3D12* texture : textures) DestroyTexture(texture);
  for (NrBufferD3D12* buffer : buffers) DestroyBuffer(buffer);
}

void NrDeviceD3D12::ReleaseWorker() {
  std::vector<std::pair<ID3D12Resource*, ID3D12PipelineState*>> batch;
  for (;;) {
    {
      std::unique_lock lock(worker_mutex_);
      worker_wake_.wait(lock, [this] { return worker_stop_ || !worker_queue_.empty(); });
      if (worker_queue_.empty()) return;
      batch.swap(worker_queue_);
    }
    for (auto& [resource, pipeline_state] : batch) {
      if (resource) resource->Release();
      if (pipeline_state) pipeline_state->Release();
    }
    batch.clear();
  }
}

std::size_t NrDeviceD3D12::DrainRetiredLocked(std::uint64_t completed) {
  std::size_t moved = 0;
  {
    std::lock_guard lock(worker_mutex_);
    std::size_t kept = 0;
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
  if (moved) worker_wake_.notify_one();
  staging_views_.Drain(completed, false);
  shader_visible_views_.Drain(completed, true);
  render_targets_.Drain(completed, false);
  depth_stencils_.Drain(completed, false);
  return moved;
}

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
  for (auto it = table_cache_.begin(); it != table_cache_.end();) {
    const TableKey& key = it->first;
    const bool uses_destroyed =
        std::any_of(key.views.begin(), key.views.begin() + key.count,
                    [&](NrTextureViewD3D12* view) { return destroyed.count(view) != 0; });
    if (uses_destroyed) {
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
      state = D3D12_RESOURCE_STATE_GENERIC_READ;
      break;
    case nrhi::MemoryKind::kReadback:
      heap.Type = D3D12_HEAP_TYPE_READBACK;
      state = D3D12_RESOURCE_STATE_COPY_DEST;
      break;
    default:
      heap.Type = D3D12_HEAP_TYPE_DEFAULT;
      state = D3D12_RESOURCE_STATE_COMMON;
      break;
  }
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
  live_buffers_.insert(buffer);
  return buffer;
}

void* NrDeviceD3D12::MapBuffer(nrhi::Buffer* buffer) {
  if (!buffer) return nullptr;
  auto* ours = static_cast<NrBufferD3D12*>(buffer);
  if (ours->mapping_) return ours->mapping_;
  // Device-local memory has no CPU address.
  if (ours->memory_ != nrhi::MemoryKind::kUpload && ours->memory_ != nrhi::MemoryKind::kReadback) {
    return nullptr;
  }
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
  ours->resource_->Unmap(0, nullptr);
  ours->mapping_ = nullptr;
}

void NrDeviceD3D12::DestroyBuffer(nrhi::Buffer* buffer) {
  if (!buffer) return;
  auto* ours = static_cast<NrBufferD3D12*>(buffer);
  {
    std::lock_guard lock(mutex_);
    live_buffers_.erase(ours);
    deferred_releases_.push_back({ours->resource_, nullptr, GetCurrentSubmission()});
  }
  delete ours;
}

// ---------------------------------------------------------------------------
// Textures and views.

// vkd3d passes descriptions to the driver unchecked, and the software
// driver crashes on some (a zero width): refuse what Direct3D 12 would.
bool IsCreatableTexture(const nrhi::TextureDesc& desc) {
  constexpr std::uint32_t kMax2D = 16384;
  constexpr std::uint32_t kMax3D = 2048;
  if (ToDxgiFormat(desc.format) == DXGI_FORMAT_UNKNOWN) return false;
  if (desc.kind > nrhi::TextureDesc::kKind3D) return false;
  const bool is_3d = desc.kind == nrhi::TextureDesc::kKind3D;
  const std::uint32_t limit = is_3d ? kMax3D : kMax2D;
  if (!desc.width || !desc.height || desc.width > limit || desc.height > limit) return false;
  if (is_3d && (!desc.depth || desc.depth > kMax3D)) return false;
  if (desc.kind == nrhi::TextureDesc::kKindCube && desc.width != desc.height) return false;
  std::uint32_t largest = std::max(desc.width, desc.height);
  if (is_3d) largest = std::max(largest, desc.depth);
  std::uint32_t full_chain = 1;
  while (largest > 1) {
    largest >>= 1;
    ++full_chain;
  }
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
  std::uint32_t depth_or_array_size = 1;
  if (desc.kind == nrhi::TextureDesc::kKindCube) {
    depth_or_array_size = 6;
  } else if (desc.kind == nrhi::TextureDesc::kKind3D) {
    depth_or_array_size = desc.depth;
  }
  resource_desc.DepthOrArraySize = static_cast<UINT16>(std::min<std::uint32_t>(
      depth_or_array_size, std::numeric_limits<UINT16>::max()));
  resource_desc.MipLevels =
      static_cast<UINT16>(std::min<std::uint32_t>(desc.mip_count, std::numeric_limits<UINT16>::max()));
  resource_desc.SampleDesc.Count = desc.sample_count;
  resource_desc.SampleDesc.Quality = 0;
  resource_desc.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
  resource_desc.Format = format;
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
  auto* texture = new NrTextureD3D12(resource, desc, format);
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
  if (desc.format == nrhi::Format::NONE) {
    srv.Format = ours->desc_.format == nrhi::Format::D32_FLOAT ? DXGI_FORMAT_R32_FLOAT
                                                               : ours->dxgi_format_;
  } else if (desc.format == nrhi::Format::D32_FLOAT) {
    srv.Format = DXGI_FORMAT_R32_FLOAT;  // depth is only read as its red channel
  } else {
    srv.Format = ToDxgiFormat(desc.format);
  }
  auto component = [](std::uint8_t swizzle) -> std::uint32_t {
    return swizzle <= 4 ? swizzle : 5;  // 4 forces 0, 5 forces 1
  };
  srv.Shader4ComponentMapping = component(desc.swizzle[0]) | (component(desc.swizzle[1]) << 3) |
                                (component(desc.swizzle[2]) << 6) |
                                (component(desc.swizzle[3]) << 9) | (1u << 12);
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
  live_views_.erase(static_cast<NrTextureViewD3D12*>(view));
  pending_views_.push_back(static_cast<NrTextureViewD3D12*>(view));
}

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
  return count ? count : 1;
}

// ---------------------------------------------------------------------------
// Binding layouts.

nrhi::BindingLayout* NrDeviceD3D12::CreateBindingLayout(const nrhi::BindingLayoutDesc& desc) {
  const std::uint32_t parameter_count = std::min(desc.param_count, kMaxParams);
  const std::uint32_t sampler_count = std::min(desc.sampler_count, nrhi::BindingLayoutDesc::kMaxSamplers);
  auto layout = std::make_unique<NrBindingLayoutD3D12>();
  layout->parameter_count_ = parameter_count;

  // vkd3d places root constants in Vulkan push constants and builds an
  // invalid pipeline layout when they do not fit: constants past the room
  // move, parameter by parameter in order, into root constant buffers at the
  // same registers, which HLSL cannot tell apart.
  const std::uint32_t room = ui::d3d12::layer::GetRootConstantRoom(device_);
  std::uint64_t constant_values = 0;
  for (std::uint32_t i = 0; i < parameter_count; ++i) {
    if (desc.params[i].kind == nrhi::BindingParamDesc::kKindConstants) {
      constant_values += desc.params[i].count;
    }
  }
  bool in_buffer[kMaxParams] = {};
  for (std::uint32_t i = 0; room && i < parameter_count && constant_values > room; ++i) {
    if (desc.params[i].kind != nrhi::BindingParamDesc::kKindConstants) continue;
    in_buffer[i] = true;
    constant_values -= desc.params[i].count;
  }

  D3D12_ROOT_PARAMETER parameters[kMaxParams] = {};
  D3D12_DESCRIPTOR_RANGE ranges[kMaxParams] = {};
  for (std::uint32_t i = 0; i < parameter_count; ++i) {
    const nrhi::BindingParamDesc& param = desc.params[i];
    D3D12_ROOT_PARAMETER& root = parameters[i];
    internal::NativeRhiRootParameter& built = layout->parameters_[i];
    switch (param.visibility) {
      case nrhi::BindingParamDesc::kVisibilityVertex:
        root.ShaderVisibility = D3D12_SHADER_VISIBILITY_VERTEX;
        break;
      case nrhi::BindingParamDesc::kVisibilityPixel:
        root.ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
        break;
      default:
        root.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
        break;
    }
    built.shader_register = param.shader_register;
    built.count = param.count;
    switch (param.kind) {
      case nrhi::BindingParamDesc::kKindConstants:
        if (in_buffer[i]) {
          root.ParameterType = D3D12_ROOT_PARAMETER_TYPE_CBV;
          root.Descriptor.ShaderRegister = param.shader_register;
          root.Descriptor.RegisterSpace = 0;
          built.kind = nrhi::BindingParamDesc::kKindConstantBuffer;
          built.constants_in_buffer = true;
          layout->constant_copies_[i].assign(param.count, 0);
        } else {
          root.ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
          root.Constants.ShaderRegister = param.shader_register;
          root.Constants.RegisterSpace = 0;
          root.Constants.Num32BitValues = param.count;
          built.kind = nrhi::BindingParamDesc::kKindConstants;
        }
        break;
      case nrhi::BindingParamDesc::kKindConstantBuffer:
        root.ParameterType = D3D12_ROOT_PARAMETER_TYPE_CBV;
        root.Descriptor.ShaderRegister = param.shader_register;
        root.Descriptor.RegisterSpace = 0;
        built.kind = param.kind;
        break;
      case nrhi::BindingParamDesc::kKindShaderResourceBuffer:
        root.ParameterType = D3D12_ROOT_PARAMETER_TYPE_SRV;
        root.Descriptor.ShaderRegister = param.shader_register;
        root.Descriptor.RegisterSpace = 0;
        built.kind = param.kind;
        break;
      default:
        ranges[i].RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
        ranges[i].NumDescriptors = param.count;
        ranges[i].BaseShaderRegister = param.shader_register;
        ranges[i].RegisterSpace = 0;
        ranges[i].OffsetInDescriptorsFromTableStart = 0;
        root.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
        root.DescriptorTable.NumDescriptorRanges = 1;
        root.DescriptorTable.pDescriptorRanges = &ranges[i];
        built.kind = nrhi::BindingParamDesc::kKindTextureTable;
        break;
    }
  }

  D3D12_STATIC_SAMPLER_DESC samplers[nrhi::BindingLayoutDesc::kMaxSamplers] = {};
  for (std::uint32_t i = 0; i < sampler_count; ++i) {
    const nrhi::StaticSamplerDesc& sampler = desc.samplers[i];
    D3D12_STATIC_SAMPLER_DESC& out = samplers[i];
    switch (sampler.filter) {
      case nrhi::StaticSamplerDesc::kFilterLinear:
        out.Filter = D3D12_FILTER_MIN_MAG_MIP_LINEAR;
        break;
      case nrhi::StaticSamplerDesc::kFilterAnisotropic:
        out.Filter = D3D12_FILTER_ANISOTROPIC;
        break;
      default:
        out.Filter = D3D12_FILTER_MIN_MAG_MIP_POINT;
        break;
    }
    const D3D12_TEXTURE_ADDRESS_MODE address = sampler.address_mode == nrhi::StaticSamplerDesc::kAddressWrap
                                                   ? D3D12_TEXTURE_ADDRESS_MODE_WRAP
                                                   : D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
    out.AddressU = address;
    out.AddressV = address;
    out.AddressW = address;
    out.MipLODBias = 0.0f;
    // Anisotropic filtering takes 1 to 16 (0 would be refused by the
    // driver below); the other filters ignore it.
    out.MaxAnisotropy = out.Filter == D3D12_FILTER_ANISOTROPIC
                            ? std::clamp<std::uint32_t>(sampler.max_anisotropy, 1, 16)
                            : sampler.max_anisotropy;
    // Not a comparison sampler: the function is never used.
    out.ComparisonFunc = D3D12_COMPARISON_FUNC_NEVER;
    out.BorderColor = D3D12_STATIC_BORDER_COLOR_TRANSPARENT_BLACK;
    out.MinLOD = 0.0f;
    out.MaxLOD = std::numeric_limits<float>::max();
    out.ShaderRegister = sampler.shader_register;
    out.RegisterSpace = 0;
    out.ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
  }

  D3D12_ROOT_SIGNATURE_DESC root_desc = {};
  root_desc.NumParameters = parameter_count;
  root_desc.pParameters = parameter_count ? parameters : nullptr;
  root_desc.NumStaticSamplers = sampler_count;
  root_desc.pStaticSamplers = sampler_count ? samplers : nullptr;
  root_desc.Flags = static_cast<D3D12_ROOT_SIGNATURE_FLAGS>(desc.flags);
  layout->root_signature_ = ui::d3d12::util::CreateRootSignature(provider_, root_desc);
  if (!layout->root_signature_) {
    QEL_LOG_ERROR(log::core(), "nrhi-d3d12: root signature creation failed");
    return nullptr;
  }
  nrhi::BindingLayout* made = layout.get();
  std::lock_guard lock(mutex_);
  layouts_.push_back(std::move(layout));
  return made;
}

// ---------------------------------------------------------------------------
// Shaders and the bytecode cache.

// FNV-1a, 64 bits, two lanes from different bases over the same bytes.
struct ShaderCacheKey {
  std::uint64_t first = 0x5A13D84ECE320FB4ull;
  std::uint64_t second = 0xE7E65698F719B945ull;

  // The text and its terminating zero.
  void AddText(const char* text) {
    const char* bytes = text ? text : "";
    const std::size_t length = std::strlen(bytes) + 1;
    for (std::size_t i = 0; i < length; ++i) {
      const auto byte = static_cast<std::uint8_t>(bytes[i]);
      first = (first ^ byte) * 0x100000001B3ull;
      second = (second ^ byte) * 0x100000001B3ull;
    }
  }
};

// The cache's files are written by other processes and by earlier runs:
// take one only when it is a whole container whose checksum holds.
bool IsUsableCachedBytecode(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHeaderSize = 32;
  if (size < kHeaderSize || std::memcmp(data, "DXBC", 4) != 0) return false;
  std::uint32_t total_size;
  std::memcpy(&total_size, data + 24, sizeof(total_size));
  if (total_size != size) return false;
  std::uint32_t checksum[4];
  CalculateDXBCChecksum(data, size, checksum);
  return std::memcmp(checksum, data + 4, sizeof(checksum)) == 0;
}

ID3DBlob* LoadCachedBytecode(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return nullptr;
  const std::streamoff size = file.tellg();
  if (size < 8) return nullptr;
  ID3DBlob* blob = nullptr;
  if (FAILED(ui::d3d12::layer::D3DCreateBlob(static_cast<SIZE_T>(size), &blob))) return nullptr;
  file.seekg(0);
  auto* data = static_cast<std::uint8_t*>(blob->GetBufferPointer());
  if (!file.read(reinterpret_cast<char*>(data), size) ||
      !IsUsableCachedBytecode(data, static_cast<std::size_t>(size))) {
    blob->Release();
    return nullptr;
  }
  return blob;
}

// Through a temporary file of this process renamed into place, so that a
// reader (possibly another process) sees no file or a whole one. Failures
// are not reported: the shader is good without its cache file.
void StoreCachedBytecode(const std::filesystem::path& folder, const std::filesystem::path& path,
                         ID3DBlob* blob) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  std::filesystem::path temporary = path;
  temporary += ".tmp" + std::to_string(platform::GetCurrentProcessId());
  bool written;
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file.write(static_cast<const char*>(blob->GetBufferPointer()),
               static_cast<std::streamsize>(blob->GetBufferSize()));
    written = static_cast<bool>(file);
  }
  if (written) {
    std::filesystem::rename(temporary, path, error);
    if (!error) return;
  }
  // Only a file of ours: a folder of that name belongs to someone else.
  if (!std::filesystem::is_directory(temporary, error)) std::filesystem::remove(temporary, error);
}

std::string BlobText(ID3DBlob* blob) {
  std::string_view text(static_cast<const char*>(blob->GetBufferPointer()), blob->GetBufferSize());
  while (!text.empty() && (text.back() == '\0' || text.back() == '\n')) text.remove_suffix(1);
  return std::string(text);
}

nrhi::Shader* NrDeviceD3D12::CreateShader(const nrhi::ShaderDesc& desc) {
  const char* profile = desc.stage == nrhi::ShaderDesc::kStageVertex ? "vs_5_0" : "ps_5_0";
  const char* name = desc.name ? desc.name : "?";
  const char* entry_point = desc.entry_point ? desc.entry_point : "";

  D3D_SHADER_MACRO defines[kMaxShaderDefines + 1] = {};
  bool has_defines = false;
  if (desc.defines && desc.defines[0].name) {
    has_defines = true;
    std::size_t count = 0;
    for (; count < kMaxShaderDefines && desc.defines[count].name; ++count) {
      defines[count].Name = desc.defines[count].name;
      defines[count].Definition = desc.defines[count].value;
    }
  }

  std::filesystem::path folder;
  std::filesystem::path cache_path;
  if (const char* directory = nrhi::GetShaderBytecodeCacheDirectory(); directory && *directory) {
    ShaderCacheKey key;
    key.AddText(profile);
    key.AddText(entry_point);
    for (const nrhi::ShaderDefine* define = desc.defines; define && define->name; ++define) {
      key.AddText(define->name);
      key.AddText(define->value);
    }
    key.AddText(desc.hlsl_source);
    char file_name[48];
    std::snprintf(file_name, sizeof(file_name), "%016llx%016llx.dxbc",
                  static_cast<unsigned long long>(key.first),
                  static_cast<unsigned long long>(key.second));
    folder = std::filesystem::path(directory);
    cache_path = folder / file_name;
    if (ID3DBlob* cached = LoadCachedBytecode(cache_path)) return TrackShader(cached);
  }

  const char* source = desc.hlsl_source ? desc.hlsl_source : "";
  const std::uint64_t start = chrono::Clock::QueryHostTickCount();
  ID3DBlob* code = nullptr;
  ID3DBlob* errors = nullptr;
  const HRESULT result = ui::d3d12::layer::D3DCompile(
      source, std::strlen(source), desc.name ? desc.name : "nrhi_shader",
      has_defines ? defines : nullptr, nullptr, entry_point, profile, 0, 0, &code, &errors);
  if (FAILED(result) || !code) {
    QEL_LOG_ERROR(log::core(), "nrhi-d3d12: shader compile failed ({} {}): {}", name, entry_point,
                  errors ? BlobText(errors) : std::string("no error blob"));
    if (errors) errors->Release();
    if (code) code->Release();
    return nullptr;
  }
  if (errors) errors->Release();
  const std::uint64_t elapsed_ms =
      (chrono::Clock::QueryHostTickCount() - start) * 1000 / chrono::Clock::QueryHostTickFrequency();
  if (!cache_path.empty()) StoreCachedBytecode(folder, cache_path, code);
  QEL_LOG_INFO(log::core(), "nrhi-d3d12: compiled {} {} in {} ms{}", name, entry_point, elapsed_ms,
               cache_path.empty() ? "" : " (cached to disk)");
  return TrackShader(code);
}

nrhi::Shader* NrDeviceD3D12::TrackShader(ID3DBlob* code) {
  auto* shader = new NrShaderD3D12(code);
  std::lock_guard lock(mutex_);
  live_shaders_.insert(shader);
  return shader;
}

void NrDeviceD3D12::DestroyShader(nrhi::Shader* shader) {
  if (!shader) return;
  auto* ours = static_cast<NrShaderD3D12*>(shader);
  {
    std::lock_guard lock(mutex_);
    live_shaders_.erase(ours);
  }
  // The GPU never reads the bytecode: it goes at once.
  delete ours;
}

// ---------------------------------------------------------------------------
// Pipelines.

D3D12_BLEND ToD3D12Blend(std::uint32_t factor) {
  switch (factor) {
    case nrhi::GraphicsPipelineDesc::kBlendZero:
      return D3D12_BLEND_ZERO;
    case nrhi::GraphicsPipelineDesc::kBlendSrcAlpha:
      return D3D12_BLEND_SRC_ALPHA;
    case nrhi::GraphicsPipelineDesc::kBlendInvSrcAlpha:
      return D3D12_BLEND_INV_SRC_ALPHA;
    default:
      return D3D12_BLEND_ONE;
  }
}

D3D12_BLEND_OP ToD3D12BlendOp(std::uint32_t operation) {
  return operation == nrhi::GraphicsPipelineDesc::kBlendOpMin ? D3D12_BLEND_OP_MIN
                                                               : D3D12_BLEND_OP_ADD;
}

nrhi::Pipeline* NrDeviceD3D12::CreateGraphicsPipeline(const nrhi::GraphicsPipelineDesc& desc) {
  if (!desc.binding_layout || !desc.vertex_shader || !desc.pixel_shader) return nullptr;
  auto* layout = static_cast<NrBindingLayoutD3D12*>(desc.binding_layout);
  auto* vertex_shader = static_cast<NrShaderD3D12*>(desc.vertex_shader);
  auto* pixel_shader = static_cast<NrShaderD3D12*>(desc.pixel_shader);

  D3D12_GRAPHICS_PIPELINE_STATE_DESC state = {};
  state.pRootSignature = layout->root_signature_;
  state.VS.pShaderBytecode = vertex_shader->blob_->GetBufferPointer();
  state.VS.BytecodeLength = vertex_shader->blob_->GetBufferSize();
  state.PS.pShaderBytecode = pixel_shader->blob_->GetBufferPointer();
  state.PS.BytecodeLength = pixel_shader->blob_->GetBufferSize();

  D3D12_RENDER_TARGET_BLEND_DESC& blend = state.BlendState.RenderTarget[0];
  blend.BlendEnable = desc.blend_enable ? TRUE : FALSE;
  blend.LogicOpEnable = FALSE;
  blend.SrcBlend = ToD3D12Blend(desc.src_color_blend);
  blend.DestBlend = ToD3D12Blend(desc.dst_color_blend);
  blend.BlendOp = ToD3D12BlendOp(desc.color_blend_op);
  blend.SrcBlendAlpha = ToD3D12Blend(desc.src_alpha_blend);
  blend.DestBlendAlpha = ToD3D12Blend(desc.dst_alpha_blend);
  blend.BlendOpAlpha = ToD3D12BlendOp(desc.alpha_blend_op);
  blend.LogicOp = D3D12_LOGIC_OP_NOOP;
  blend.RenderTargetWriteMask = desc.color_write_mask & 0xF;
  state.BlendState.AlphaToCoverageEnable = FALSE;
  state.BlendState.IndependentBlendEnable = FALSE;
  state.SampleMask = 0xFFFFFFFFu;

  state.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
  switch (desc.cull_mode) {
    case nrhi::GraphicsPipelineDesc::kCullFront:
      state.RasterizerState.CullMode = D3D12_CULL_MODE_FRONT;
      break;
    case nrhi::GraphicsPipelineDesc::kCullBack:
      state.RasterizerState.CullMode = D3D12_CULL_MODE_BACK;
      break;
    default:
      state.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
      break;
  }
  state.RasterizerState.FrontCounterClockwise = FALSE;
  state.RasterizerState.DepthClipEnable = desc.depth_clip ? TRUE : FALSE;

  state.DepthStencilState.DepthEnable = desc.depth_test ? TRUE : FALSE;
  state.DepthStencilState.DepthWriteMask =
      desc.depth_write ? D3D12_DEPTH_WRITE_MASK_ALL : D3D12_DEPTH_WRITE_MASK_ZERO;
  switch (desc.depth_compare) {
    case nrhi::GraphicsPipelineDesc::kCompareLess:
      state.DepthStencilState.DepthFunc = D3D12_COMPARISON_FUNC_LESS;
      break;
    case nrhi::GraphicsPipelineDesc::kCompareLessEqual:
      state.DepthStencilState.DepthFunc = D3D12_COMPARISON_FUNC_LESS_EQUAL;
      break;
    default:
      state.DepthStencilState.DepthFunc = D3D12_COMPARISON_FUNC_ALWAYS;
      break;
  }
  // Callers keep depth targets in the depth-write state. A translation
  // layer may begin the pass of a pipeline that tests depth without writing
  // it in a read-only depth layout, which that state does not give; moving
  // the target to depth-read for such draws would not do either, as the
  // pass still stores the attachment, a write that no barrier out of
  // depth-read orders. A stencil test that may write but keeps every value
  // (and D32 has no stencil) keeps the pass in the writable layout and
  // changes nothing drawn.
  const bool stencil_no_op =
      desc.depth_test && !desc.depth_write && desc.depth_format != nrhi::Format::NONE;
  state.DepthStencilState.StencilEnable = stencil_no_op ? TRUE : FALSE;
  if (stencil_no_op) {
    state.DepthStencilState.StencilReadMask = 0xFF;
    state.DepthStencilState.StencilWriteMask = 0xFF;
    for (D3D12_DEPTH_STENCILOP_DESC* face :
         {&state.DepthStencilState.FrontFace, &state.DepthStencilState.BackFace}) {
      face->StencilFailOp = D3D12_STENCIL_OP_KEEP;
      face->StencilDepthFailOp = D3D12_STENCIL_OP_KEEP;
      face->StencilPassOp = D3D12_STENCIL_OP_KEEP;
      face->StencilFunc = D3D12_COMPARISON_FUNC_ALWAYS;
    }
  }

  D3D12_INPUT_ELEMENT_DESC elements[nrhi::GraphicsPipelineDesc::kMaxInputElements] = {};
  if (desc.input_elements && desc.input_element_count >= 1 &&
      desc.input_element_count <= nrhi::GraphicsPipelineDesc::kMaxInputElements) {
    for (std::uint32_t i = 0; i < desc.input_element_count; ++i) {
      const nrhi::InputElementDesc& element = desc.input_elements[i];
      // The driver compares the names without checking them.
      if (!element.semantic_name) {
        QEL_LOG_ERROR(log::core(),
                      "nrhi-d3d12: graphics pipeline creation failed (input element {} has no "
                      "semantic name)",
                      i);
        return nullptr;
      }
      elements[i].SemanticName = element.semantic_name;
      elements[i].SemanticIndex = element.semantic_index;
      elements[i].Format = ToDxgiFormat(element.format);
      elements[i].InputSlot = 0;
      elements[i].AlignedByteOffset = element.offset;
      elements[i].InputSlotClass = D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA;
      elements[i].InstanceDataStepRate = 0;
    }
    state.InputLayout.pInputElementDescs = elements;
    state.InputLayout.NumElements = desc.input_element_count;
  }
  state.IBStripCutValue = D3D12_INDEX_BUFFER_STRIP_CUT_VALUE_DISABLED;
  state.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
  if (desc.color_format != nrhi::Format::NONE) {
    state.NumRenderTargets = 1;
    state.RTVFormats[0] = ToDxgiFormat(desc.color_format);
  }
  state.DSVFormat = ToDxgiFormat(desc.depth_format);
  state.SampleDesc.Count = desc.sample_count;
  state.SampleDesc.Quality = 0;

  ID3D12PipelineState* pipeline_state = nullptr;
  if (FAILED(device_->CreateGraphicsPipelineState(&state, __uuidof(ID3D12PipelineState),
                                                  reinterpret_cast<void**>(&pipeline_state)))) {
    QEL_LOG_ERROR(log::core(), "nrhi-d3d12: graphics pipeline creation failed");
    return nullptr;
  }
  auto* pipeline = new NrPipelineD3D12(pipeline_state, stencil_no_op);
  std::lock_guard lock(mutex_);
  live_pipelines_.insert(pipeline);
  return pipeline;
}

void NrDeviceD3D12::DestroyPipeline(nrhi::Pipeline* pipeline) {
  if (!pipeline) return;
  auto* ours = static_cast<NrPipelineD3D12*>(pipeline);
  {
    std::lock_guard lock(mutex_);
    live_pipelines_.erase(ours);
    deferred_releases_.push_back({nullptr, ours->state_, GetCurrentSubmission()});
  }
  delete ours;
}

// ---------------------------------------------------------------------------
// Frame begin.

NrTextureD3D12* NrDeviceD3D12::MakeOutputTexture(ID3D12Resource* resource, DXGI_FORMAT format,
                                                 std::uint32_t width, std::uint32_t height) {
  nrhi::TextureDesc desc;
  desc.width = width;
  desc.height = height;
  desc.format = format == DXGI_FORMAT_R8G8B8A8_UNORM      ? nrhi::Format::RGBA8_UNORM
                : format == DXGI_FORMAT_R10G10B10A2_UNORM ? nrhi::Format::RGB10A2_UNORM
                                                          : nrhi::Format::NONE;
  desc.usage = nrhi::TextureDesc::kUsageRenderTarget;
  resource->AddRef();
  auto* texture = new NrTextureD3D12(resource, desc, format);
  texture->external_ = true;
  return texture;
}

void NrDeviceD3D12::RetireOutputTextureLocked(NrTextureD3D12* texture,
                                              std::uint64_t submission) {
  if (texture->render_target_index_ >= 0) {
    render_targets_.Retire(static_cast<std::uint32_t>(texture->render_target_index_), 1,
                           submission);
  }
  deferred_releases_.push_back({texture->resource_, nullptr, submission});
  delete texture;
}

nrhi::Cmd* NrDeviceD3D12::BeginFrame(ID3D12Resource* output, DXGI_FORMAT format,
                                     D3D12_RESOURCE_STATES state, std::uint32_t width,
                                     std::uint32_t height, nrhi::Texture** output_texture) {
  output_state_ = state;
  cmd_.ForgetBoundTables();
  cmd_.ForgetTiming();
  cmd_.ForgetLayout();

  const std::uint64_t t0 = SteadyNow();
  std::size_t backlog;
  {
    std::lock_guard lock(mutex_);
    backlog = pending_views_.size();
  }
  DissolveDestroyedViews();
  const std::uint64_t t1 = SteadyNow();
  std::size_t drained;
  std::size_t retired;
  {
    std::lock_guard lock(mutex_);
    drained = DrainRetiredLocked(GetCompletedSubmission());
    retired = deferred_releases_.size();
  }
  constant_pool_->Reclaim(GetCompletedSubmission());

  ++frame_counter_;
  if (adapter_ && frame_counter_ % kMemoryReportInterval == 0) {
    DXGI_QUERY_VIDEO_MEMORY_INFO local = {};
    DXGI_QUERY_VIDEO_MEMORY_INFO non_local = {};
    if (SUCCEEDED(adapter_->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_LOCAL, &local)) &&
        SUCCEEDED(
            adapter_->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_NON_LOCAL, &non_local))) {
      QEL_LOG_INFO(log::core(),
                   "nrhi-d3d12 mem: local use={}MB budget={}MB | nonlocal use={}MB budget={}MB | "
                   "retired={}",
                   local.CurrentUsage >> 20, local.Budget >> 20, non_local.CurrentUsage >> 20,
                   non_local.Budget >> 20, retired);
    }
  }

  const std::uint64_t t2 = SteadyNow();
  if (t2 - t0 > kSlowMaintenanceNs) {
    bool skip = false;
    if (t2 - slow_log_window_start < kSlowLogWindowNs) {
      skip = ++slow_log_lines_in_window > kSlowLogLinesPerWindow;
    } else {
      slow_log_window_start = t2;
      slow_log_lines_in_window = 1;
    }
    if (!skip) {
      const std::uint64_t total_us = (t2 - t0) / 1000;
      const std::uint64_t drain_us = (t2 - t1) / 1000;
      QEL_LOG_INFO(log::core(),
                   "nrhi-d3d12: SLOW frame maintenance {}us: dissolve={}us/{} drain={}us/{} "
                   "backlog={}",
                   total_us, total_us - drain_us, backlog, drain_us, drained, retired);
    }
  }

  NrTextureD3D12*& entry = output_textures_[output];
  if (entry && entry->desc_.width == width && entry->desc_.height == height) {
    *output_texture = entry;
    return &cmd_;
  }
  if (entry) {
    std::lock_guard lock(mutex_);
    RetireOutputTextureLocked(entry, GetCurrentSubmission());
    entry = nullptr;
  }
  NrTextureD3D12* texture = MakeOutputTexture(output, format, width, height);
  entry = texture;
  {
    std::lock_guard lock(mutex_);
    std::uint32_t index;
    if (render_targets_.Allocate(index)) {
      texture->render_target_index_ = static_cast<std::int32_t>(index);
      device_->CreateRenderTargetView(output, nullptr, RenderTargetHandle(texture->render_target_index_));
    }
    if (output_textures_.size() > kMaxOutputTextures) {
      const std::uint64_t submission = GetCurrentSubmission();
      for (auto it = output_textures_.begin(); it != output_textures_.end();) {
        if (it->first == output) {
          ++it;
          continue;
        }
        if (it->second) RetireOutputTextureLocked(it->second, submission);
        it = output_textures_.erase(it);
      }
    }
  }
  *output_texture = texture;
  return &cmd_;
}

// ---------------------------------------------------------------------------
// The command list.

DeferredCommandList& NrCmdD3D12::list() {
  return device_.command_processor_.GetDeferredCommandList();
}

void NrCmdD3D12::WriteRootAddress(DeferredCommandList::Command command, std::uint32_t parameter,
                                  std::uint64_t address) {
  auto* arguments = static_cast<DeferredCommandList::RootAddressArguments*>(
      list().WriteCommand(command, sizeof(DeferredCommandList::RootAddressArguments)));
  arguments->parameter = parameter;
  arguments->address = address;
}

void NrCmdD3D12::SetBindingLayout(nrhi::BindingLayout* layout) {
  if (!layout) return;
  layout_ = static_cast<NrBindingLayoutD3D12*>(layout);
  list().D3DSetDescriptorHeaps(device_.shader_visible_view_heap_, nullptr);
  list().D3DSetGraphicsRootSignature(layout_->root_signature_);
  ForgetBoundTables();
}

void NrCmdD3D12::SetPipeline(nrhi::Pipeline* pipeline) {
  // A null state records nothing: the previous one stays bound.
  if (!pipeline) return;
  auto* ours = static_cast<NrPipelineD3D12*>(pipeline);
  list().D3DSetPipelineState(ours->state_);
  // The reference is dynamic state that some layers leave unset in a new
  // command list. Recorded with each such pipeline: the submission may be
  // new, and nothing here tracks that.
  if (ours->uses_stencil_) {
    *static_cast<std::uint32_t*>(list().WriteCommand(DeferredCommandList::Command::kOMSetStencilRef,
                                                     sizeof(std::uint32_t))) = 0;
  }
}

void NrCmdD3D12::SetRootConstants(std::uint32_t parameter, std::uint32_t count,
                                  const void* values, std::uint32_t first) {
  if (!count || !values) return;
  // Values past the parameter would land in other parameters' push
  // constants (or past the buffer): refuse them.
  if (!layout_ || parameter >= layout_->parameter_count_ ||
      layout_->parameters_[parameter].count < first ||
      layout_->parameters_[parameter].count - first < count ||
      (layout_->parameters_[parameter].kind != nrhi::BindingParamDesc::kKindConstants &&
       !layout_->parameters_[parameter].constants_in_buffer)) {
    QEL_LOG_ERROR(log::core(),
                  "nrhi-d3d12: root constants refused (parameter {}, {} values from {})",
                  parameter, count, first);
    return;
  }
  if (layout_->parameters_[parameter].constants_in_buffer) {
    std::vector<std::uint32_t>& copy = layout_->constant_copies_[parameter];
    std::memcpy(copy.data() + first, values, sizeof(std::uint32_t) * std::size_t(count));
    // A fresh slice each time: the slices of earlier draws must keep their
    // values until the GPU has read them.
    const std::size_t size = sizeof(std::uint32_t) * copy.size();
    D3D12_GPU_VIRTUAL_ADDRESS address = 0;
    std::uint8_t* mapping = device_.constant_pool_->Request(
        device_.GetCurrentSubmission(), size, D3D12_CONSTANT_BUFFER_DATA_PLACEMENT_ALIGNMENT,
        nullptr, nullptr, &address);
    if (!mapping) {
      QEL_LOG_ERROR(log::core(), "nrhi-d3d12: no upload space for {} root constants",
                    copy.size());
      return;
    }
    std::memcpy(mapping, copy.data(), size);
    WriteRootAddress(DeferredCommandList::Command::kSetGraphicsRootConstantBufferView, parameter,
                     address);
    return;
  }
  auto* arguments = static_cast<DeferredCommandList::Root32BitConstantsArguments*>(
      list().WriteCommand(DeferredCommandList::Command::kSetGraphicsRoot32BitConstants,
                          sizeof(DeferredCommandList::Root32BitConstantsArguments) +
                              sizeof(std::uint32_t) * std::uint64_t(count)));
  arguments->parameter = parameter;
  arguments->count = count;
  arguments->destination_offset = first;
  std::memcpy(arguments + 1, values, sizeof(std::uint32_t) * std::size_t(count));
}

void NrCmdD3D12::SetConstantBuffer(std::uint32_t parameter, nrhi::Buffer* buffer,
                                   std::uint64_t offset) {
  if (!buffer) return;
  WriteRootAddress(DeferredCommandList::Command::kSetGraphicsRootConstantBufferView, parameter,
                   static_cast<NrBufferD3D12*>(buffer)->gpu_address_ + offset);
}

void NrCmdD3D12::SetShaderResourceBuffer(std::uint32_t parameter, nrhi::Buffer* buffer,
                                         std::uint64_t offset) {
  if (!buffer) return;
  WriteRootAddress(DeferredCommandList::Command::kSetGraphicsRootShaderResourceView, parameter,
                   static_cast<NrBufferD3D12*>(buffer)->gpu_address_ + offset);
}

void NrCmdD3D12::SetTextureView(std::uint32_t parameter, nrhi::TextureView* view) {
  nrhi::TextureView* views[1] = {view};
  GetBinding(parameter, views, 1);
}

void NrCmdD3D12::SetTextureViewPair(std::uint32_t parameter, nrhi::TextureView* first,
                                    nrhi::TextureView* second) {
  nrhi::TextureView* views[2] = {first, second};
  GetBinding(parameter, views, 2);
}

void NrCmdD3D12::SetTextureViews(std::uint32_t parameter, nrhi::TextureView* const* views,
                                 std::uint32_t count) {
  if (count > kMaxTableViews || !views) return;
  GetBinding(parameter, views, count);
}

void NrCmdD3D12::GetBinding(std::uint32_t parameter, nrhi::TextureView* const* views,
                            std::uint32_t count) {
  if (parameter >= kMaxParams) return;
  BoundTable& bound = bound_tables_[parameter];
  if (count == 0 || !views[0]) return;
  TableKey key;
  key.count = count;
  for (std::uint32_t i = 0; i < count; ++i) {
    key.views[i] = static_cast<NrTextureViewD3D12*>(views[i]);
  }
  if (count == bound.count &&
      std::equal(key.views.begin(), key.views.begin() + count, bound.views.begin())) {
    return;  // already bound
  }
  auto found = device_.table_cache_.find(key);
  if (found == device_.table_cache_.end()) {
    std::uint32_t first;
    {
      std::lock_guard lock(device_.mutex_);
      if (!device_.shader_visible_views_.AllocateRange(count, first)) {
        QEL_LOG_ERROR(log::core(), "nrhi-d3d12: shader-visible view heap exhausted");
        return;
      }
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!key.views[i]) continue;
      device_.device_->CopyDescriptorsSimple(
          1,
          device_.CpuHandle(device_.shader_visible_view_heap_, device_.view_increment_, first + i),
          device_.CpuHandle(device_.staging_view_heap_, device_.view_increment_,
                            key.views[i]->staging_index_),
          D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    }
    found = device_.table_cache_.emplace(key, TableRange{first, count}).first;
  }
  const D3D12_GPU_DESCRIPTOR_HANDLE start =
      device_.shader_visible_view_heap_->GetGPUDescriptorHandleForHeapStart();
  WriteRootAddress(DeferredCommandList::Command::kSetGraphicsRootDescriptorTable, parameter,
                   start.ptr + std::uint64_t(found->second.first) * device_.view_increment_);
  bound.views = key.views;
  bound.count = count;
}

// A texture made without the target descriptor (no usage flag, or the
// allocator was exhausted) cannot be bound or cleared: its handle would
// point outside the heap.
bool HasTargetDescriptor(nrhi::Texture* texture, bool depth) {
  auto* ours = static_cast<NrTextureD3D12*>(texture);
  if ((depth ? ours->depth_stencil_index_ : ours->render_target_index_) >= 0) return true;
  QEL_LOG_ERROR(log::core(), "nrhi-d3d12: texture {}x{} has no {} descriptor", ours->desc_.width,
                ours->desc_.height, depth ? "depth-stencil" : "render-target");
  return false;
}

void NrCmdD3D12::SetRenderTargets(nrhi::Texture* color, nrhi::Texture* depth) {
  if ((color && !HasTargetDescriptor(color, false)) ||
      (depth && !HasTargetDescriptor(depth, true))) {
    return;
  }
  auto* arguments = static_cast<DeferredCommandList::OMSetRenderTargetsArguments*>(
      list().WriteCommand(DeferredCommandList::Command::kOMSetRenderTargets,
                          sizeof(DeferredCommandList::OMSetRenderTargetsArguments)));
  if (color) {
    arguments->render_target_count = 1;
    arguments->render_targets[0] =
        device_.RenderTargetHandle(static_cast<NrTextureD3D12*>(color)->render_target_index_).ptr;
  }
  if (depth) {
    arguments->depth_stencil = 1;
    arguments->depth_stencil_view =
        device_.DepthStencilHandle(static_cast<NrTextureD3D12*>(depth)->depth_stencil_index_).ptr;
  }
}

void NrCmdD3D12::ClearColor(nrhi::Texture* target, const float rgba[4]) {
  if (!target || !rgba || !HasTargetDescriptor(target, false)) return;
  auto* arguments = static_cast<DeferredCommandList::ClearRenderTargetViewArguments*>(
      list().WriteCommand(DeferredCommandList::Command::kClearRenderTargetView,
                          sizeof(DeferredCommandList::ClearRenderTargetViewArguments)));
  arguments->handle =
      device_.RenderTargetHandle(static_cast<NrTextureD3D12*>(target)->render_target_index_).ptr;
  std::memcpy(arguments->color, rgba, sizeof(arguments->color));
}

void NrCmdD3D12::ClearDepth(nrhi::Texture* target, float depth) {
  if (!target || !HasTargetDescriptor(target, true)) return;
  auto* arguments = static_cast<DeferredCommandList::ClearDepthStencilViewArguments*>(
      list().WriteCommand(DeferredCommandList::Command::kClearDepthStencilView,
                          sizeof(DeferredCommandList::ClearDepthStencilViewArguments)));
  arguments->handle =
      device_.DepthStencilHandle(static_cast<NrTextureD3D12*>(target)->depth_stencil_index_).ptr;
  arguments->clear_flags = D3D12_CLEAR_FLAG_DEPTH;
  arguments->depth = depth;
}

void NrCmdD3D12::SetViewport(const nrhi::Viewport& viewport) {
  auto* arguments = static_cast<D3D12_VIEWPORT*>(
      list().WriteCommand(DeferredCommandList::Command::kRSSetViewport, sizeof(D3D12_VIEWPORT)));
  arguments->TopLeftX = viewport.x;
  arguments->TopLeftY = viewport.y;
  arguments->Width = viewport.width;
  arguments->Height = viewport.height;
  arguments->MinDepth = viewport.min_depth;
  arguments->MaxDepth = viewport.max_depth;
}

void NrCmdD3D12::SetScissor(const nrhi::ScissorRect& rect) {
  auto* arguments = static_cast<D3D12_RECT*>(
      list().WriteCommand(DeferredCommandList::Command::kRSSetScissorRect, sizeof(D3D12_RECT)));
  arguments->left = rect.left;
  arguments->top = rect.top;
  arguments->right = rect.right;
  arguments->bottom = rect.bottom;
}

void NrCmdD3D12::SetVertexBuffer(nrhi::Buffer* buffer, std::uint64_t offset, std::uint32_t size,
                                 std::uint32_t stride) {
  if (!buffer) return;
  auto* arguments = static_cast<DeferredCommandList::IASetVertexBuffersArguments*>(
      list().WriteCommand(DeferredCommandList::Command::kIASetVertexBuffers,
                          sizeof(DeferredCommandList::IASetVertexBuffersArguments) +
                              sizeof(D3D12_VERTEX_BUFFER_VIEW)));
  arguments->start_slot = 0;
  arguments->view_count = 1;
  auto* view = reinterpret_cast<D3D12_VERTEX_BUFFER_VIEW*>(arguments + 1);
  view->BufferLocation = static_cast<NrBufferD3D12*>(buffer)->gpu_address_ + offset;
  view->SizeInBytes = size;
  view->StrideInBytes = stride;
}

void NrCmdD3D12::SetIndexBuffer(nrhi::Buffer* buffer, std::uint64_t offset, std::uint32_t size) {
  if (!buffer) return;
  auto* view = static_cast<D3D12_INDEX_BUFFER_VIEW*>(list().WriteCommand(
      DeferredCommandList::Command::kIASetIndexBuffer, sizeof(D3D12_INDEX_BUFFER_VIEW)));
  view->BufferLocation = static_cast<NrBufferD3D12*>(buffer)->gpu_address_ + offset;
  view->SizeInBytes = size;
  view->Format = DXGI_FORMAT_R16_UINT;
}

void NrCmdD3D12::SetPrimitiveTopology(std::uint32_t topology) {
  auto* arguments = static_cast<std::uint32_t*>(list().WriteCommand(
      DeferredCommandList::Command::kIASetPrimitiveTopology, sizeof(std::uint32_t)));
  *arguments = topology == kTopologyTriangleStrip ? D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP
                                                  : D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST;
}

void NrCmdD3D12::Draw(std::uint32_t vertex_count, std::uint32_t first_vertex) {
  auto* arguments = static_cast<DeferredCommandList::DrawInstancedArguments*>(
      list().WriteCommand(DeferredCommandList::Command::kDrawInstanced,
                          sizeof(DeferredCommandList::DrawInstancedArguments)));
  arguments->vertex_count_per_instance = vertex_count;
  arguments->instance_count = 1;
  arguments->start_vertex = first_vertex;
  arguments->start_instance = 0;
}

void NrCmdD3D12::DrawIndexed(std::uint32_t index_count, std::uint32_t first_index,
                             std::int32_t base_vertex) {
  auto* arguments = static_cast<DeferredCommandList::DrawIndexedInstancedArguments*>(
      list().WriteCommand(DeferredCommandList::Command::kDrawIndexedInstanced,
                          sizeof(DeferredCommandList::DrawIndexedInstancedArguments)));
  arguments->index_count_per_instance = index_count;
  arguments->instance_count = 1;
  arguments->start_index = first_index;
  arguments->base_vertex = base_vertex;
  arguments->start_instance = 0;
}

void NrCmdD3D12::CopyBufferToTexture(nrhi::Texture* destination, std::uint32_t mip,
                                     std::uint32_t array_slice, nrhi::Buffer* source,
                                     std::uint64_t source_offset, std::uint32_t row_pitch,
                                     std::uint32_t width, std::uint32_t height,
                                     std::uint32_t depth) {
  if (!destination || !source) return;
  auto* texture = static_cast<NrTextureD3D12*>(destination);
  auto* arguments = static_cast<DeferredCommandList::CopyTextureRegionArguments*>(
      list().WriteCommand(DeferredCommandList::Command::kCopyTextureRegion,
                          sizeof(DeferredCommandList::CopyTextureRegionArguments)));
  arguments->destination.pResource = texture->resource_;
  arguments->destination.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  arguments->destination.SubresourceIndex = mip + array_slice * texture->desc_.mip_count;
  arguments->source.pResource = static_cast<NrBufferD3D12*>(source)->resource_;
  arguments->source.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  arguments->source.PlacedFootprint.Offset = source_offset;
  arguments->source.PlacedFootprint.Footprint.Format = texture->dxgi_format_;
  arguments->source.PlacedFootprint.Footprint.Width = width;
  arguments->source.PlacedFootprint.Footprint.Height = height;
  arguments->source.PlacedFootprint.Footprint.Depth = depth;
  arguments->source.PlacedFootprint.Footprint.RowPitch = row_pitch;
}

void NrCmdD3D12::CopyTextureToBuffer(nrhi::Buffer* destination, std::uint64_t destination_offset,
                                     std::uint32_t row_pitch, nrhi::Texture* source,
                                     std::uint32_t mip, std::uint32_t width,
                                     std::uint32_t height) {
  if (!destination || !source) return;
  auto* texture = static_cast<NrTextureD3D12*>(source);
  auto* arguments = static_cast<DeferredCommandList::CopyTextureRegionArguments*>(
      list().WriteCommand(DeferredCommandList::Command::kCopyTextureRegion,
                          sizeof(DeferredCommandList::CopyTextureRegionArguments)));
  arguments->destination.pResource = static_cast<NrBufferD3D12*>(destination)->resource_;
  arguments->destination.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  arguments->destination.PlacedFootprint.Offset = destination_offset;
  arguments->destination.PlacedFootprint.Footprint.Format = texture->dxgi_format_;
  arguments->destination.PlacedFootprint.Footprint.Width = width;
  arguments->destination.PlacedFootprint.Footprint.Height = height;
  arguments->destination.PlacedFootprint.Footprint.Depth = 1;
  arguments->destination.PlacedFootprint.Footprint.RowPitch = row_pitch;
  arguments->source.pResource = texture->resource_;
  arguments->source.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  arguments->source.SubresourceIndex = mip;
}

void NrCmdD3D12::TransitionTexture(nrhi::Texture* texture, nrhi::ResourceState before,
                                   nrhi::ResourceState after) {
  if (!texture) return;
  device_.command_processor_.PushTransitionBarrier(
      static_cast<NrTextureD3D12*>(texture)->resource_,
      ToD3D12State(before, device_.output_state_), ToD3D12State(after, device_.output_state_),
      D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES);
}

void NrCmdD3D12::FlushBarriers() { device_.command_processor_.SubmitBarriers(); }

void NrCmdD3D12::SetGpuTimestampBucket(std::uint8_t bucket) {
  D3D12CommandProcessor& processor = device_.command_processor_;
  if (open_timing_slot_ != -1) {
    processor.EndGpuTimestampedDraw(static_cast<std::uint32_t>(open_timing_slot_));
    open_timing_slot_ = -1;
  }
  // 10 only ends the timing; 0-9 are the native buckets, the rest general.
  if (bucket == 10) return;
  const std::uint32_t processor_bucket = bucket < 10 ? bucket + 17u : 16u;
  open_timing_slot_ = static_cast<std::int32_t>(processor.BeginGpuTimestampedDraw(processor_bucket));
}

}  // namespace

// ---------------------------------------------------------------------------
// Exported.

nrhi::Device* CreateNativeRhiDevice(D3D12CommandProcessor* command_processor) {
  if (!command_processor) return nullptr;
  const ui::d3d12::D3D12Provider* provider = command_processor->GetD3D12Provider();
  if (!provider || !provider->GetDevice()) {
    QEL_LOG_ERROR(log::core(), "nrhi-d3d12: no Direct3D 12 provider for the native device");
    return nullptr;
  }
  auto device = std::make_unique<NrDeviceD3D12>(*command_processor, *provider);
  if (!device->Initialize()) return nullptr;
  return device.release();
}

void DestroyNativeRhiDevice(nrhi::Device* device) {
  delete static_cast<NrDeviceD3D12*>(device);
}

nrhi::Cmd* NativeRhiBeginFrame(nrhi::Device* device, ID3D12Resource* output, DXGI_FORMAT format,
                               D3D12_RESOURCE_STATES state, std::uint32_t width,
                               std::uint32_t height, nrhi::Texture** output_texture) {
  nrhi::Texture* texture = nullptr;
  nrhi::Cmd* cmd = nullptr;
  if (device && output) {
    cmd = static_cast<NrDeviceD3D12*>(device)->BeginFrame(output, format, state, width, height,
                                                            &texture);
  }
  if (output_texture) *output_texture = texture;
  return cmd;
}

ID3D12Resource* GetNativeRhiD3D12Resource(nrhi::Buffer* buffer) {
  return buffer ? static_cast<NrBufferD3D12*>(buffer)->resource_ : nullptr;
}

ID3D12Resource* GetNativeRhiD3D12Resource(nrhi::Texture* texture) {
  return texture ? static_cast<NrTextureD3D12*>(texture)->resource_ : nullptr;
}

namespace internal {

void SetNativeRhiClock(NativeRhiClock clock) {
  steady_clock_source = clock ? clock : &HostSteadyClock;
  slow_log_window_start = 0;
  slow_log_lines_in_window = 0;
}

std::int32_t GetRenderTargetDescriptorIndex(nrhi::Texture* texture) {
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
  return device ? static_cast<NrDeviceD3D12*>(device)->GetHeaps() : NativeRhiHeaps{};
}

NativeRhiCounts GetNativeRhiCounts(nrhi::Device* device) {
  return device ? static_cast<NrDeviceD3D12*>(device)->GetCounts() : NativeRhiCounts{};
}

std::uint32_t GetNativeRhiRootParameters(nrhi::BindingLayout* layout,
                                         NativeRhiRootParameter parameters[12]) {
  if (!layout) return 0;
  auto* ours = static_cast<NrBindingLayoutD3D12*>(layout);
  for (std::uint32_t i = 0; i < ours->parameter_count_; ++i) parameters[i] = ours->parameters_[i];
  return ours->parameter_count_;
}

}  // namespace internal

}  // namespace qel::graphics::d3d12
