#pragma once

// The Direct3D 12 native device's classes, shared by its source files
// (creation, resources and retirement in native_rhi_d3d12.cc; binding
// layouts, shaders and pipelines in native_rhi_d3d12_pipelines.cc; the
// frame begin in native_rhi_d3d12_frames.cc; the command list in
// native_rhi_d3d12_cmd.cc).
//
// Ownership: NrDeviceD3D12 owns every object it hands out until the program
// gives it back. Nothing is released at once: a given-up GPU object waits,
// stamped with the current submission, until a frame begin sees that
// submission completed; then the release worker makes the Release calls, so
// that freeing large resources never stalls the "GPU Commands" thread.
//
// Threads: the device mutex guards the four descriptor allocators, the
// deferred-release list, the pending view destroys, the binding layouts and
// the live-object sets; it is taken before the worker mutex, which guards
// the release worker's queue. The frame begin, the command list and the
// descriptor table cache run on the "GPU Commands" thread.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/deferred_command_list.h"
#include "graphics/d3d12/native_rhi_d3d12_internal.h"
#include "qel/graphics/native_rhi.h"
#include "qel/ui/d3d12/d3d12_api.h"
#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel/ui/d3d12/d3d12_upload_buffer_pool.h"

namespace qel::graphics::d3d12 {

inline constexpr std::uint32_t kStagingViewCapacity = 16384;
inline constexpr std::uint32_t kShaderVisibleViewCapacity = 32768;
inline constexpr std::uint32_t kRenderTargetCapacity = 64;
inline constexpr std::uint32_t kDepthStencilCapacity = 8;
inline constexpr std::uint32_t kMaxParams = nrhi::BindingLayoutDesc::kMaxParams;
inline constexpr std::uint32_t kMaxTableViews = nrhi::Cmd::kMaxTextureViews;

// The DXGI format of an interface format; UNKNOWN for NONE and the rest.
DXGI_FORMAT ToDxgiFormat(nrhi::Format format);
// The Direct3D 12 state of an interface state; the guest output rests in
// output_state.
D3D12_RESOURCE_STATES ToD3D12State(nrhi::ResourceState state,
                                   D3D12_RESOURCE_STATES output_state);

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

}  // namespace qel::graphics::d3d12
