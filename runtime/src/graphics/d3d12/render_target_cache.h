#pragma once

// The Direct3D 12 side of the render-target cache. The base tracks which
// guest render target owns which part of EDRAM; this class decides once, in
// Initialize, whether guest render targets become host render targets or
// are written into an EDRAM buffer by rasterizer-ordered pixel shaders, and
// takes the command processor's lifecycle calls. It owns the EDRAM buffer
// (the guest EDRAM in its tiled layout, scaled by the draw resolution), its
// eight views and the barrier tracking of it. On the host path every guest
// render target is a texture of its own with the views drawing, transfers,
// dumps and clears need (render_target_cache_host.cc). A trace start
// downloads the EDRAM, and a trace player restores it
// (render_target_cache_snapshots.cc).
//
// Owned by the D3D12CommandProcessor; "GPU Commands" thread only.

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "graphics/d3d12/render_target_cache_dump_shaders.h"
#include "graphics/d3d12/render_target_cache_transfer_shaders.h"
#include "graphics/pipeline/render_target/cache.h"
#include "qel/core/cvar.h"
#include "qel/ui/d3d12/d3d12_api.h"
#include "qel/ui/d3d12/d3d12_cpu_descriptor_pool.h"

QEL_DECLARE_STRING(render_target_path_d3d12);

namespace qel::ui::d3d12 {
class D3D12UploadBufferPool;
}  // namespace qel::ui::d3d12

namespace qel::memory {
class Memory;
}  // namespace qel::memory

namespace qel::graphics::d3d12 {

class D3D12CommandProcessor;
class D3D12SharedMemory;
class D3D12TextureCache;

class D3D12RenderTargetCache : public RenderTargetCache {
 public:
  // The largest host render target side.
  static constexpr std::uint32_t kMaxRenderTargetSize = 16384;
  // The guest's 10 MiB at a draw resolution scale of 1.
  static constexpr std::uint32_t kEdramSizeBytes = 0xA00000;

  // Ordered by the strength of the barrier each needs.
  enum class EdramBufferModificationStatus : std::uint32_t {
    kUnmodified,
    // Rasterizer-ordered pixel shaders wrote it: later interlocked draws
    // need no barrier unless they overlap.
    kAsROV,
    // Compute work wrote it: any later access needs a UAV barrier.
    kAsUnordered,
  };
  // Slots of the EDRAM view heap.
  enum class EdramBufferDescriptorIndex : std::uint32_t {
    kRawSRV,
    kR32UintSRV,
    kR32G32UintSRV,
    kR32G32B32A32UintSRV,
    kRawUAV,
    kR32UintUAV,
    kR32G32UintUAV,
    kR32G32B32A32UintUAV,
    kCount,
  };

  using Descriptor = ui::d3d12::D3D12CpuDescriptorPool::Descriptor;

  // One guest render target on the host path. Holds one reference to its
  // texture and its views' slots, given back when it is destroyed.
  class D3D12RenderTarget final : public RenderTarget {
   public:
    // Takes a reference to the resource.
    D3D12RenderTarget(RenderTargetKey key, ID3D12Resource* resource, Descriptor&& descriptor_draw,
                      Descriptor&& descriptor_transfer_separate, Descriptor&& descriptor_srv,
                      Descriptor&& descriptor_srv_stencil, D3D12_RESOURCE_STATES resource_state);
    ~D3D12RenderTarget() override;
    D3D12RenderTarget(const D3D12RenderTarget&) = delete;
    D3D12RenderTarget& operator=(const D3D12RenderTarget&) = delete;

    ID3D12Resource* resource() const { return resource_; }
    // The RTV (colour) or DSV (depth) of draws.
    const Descriptor& descriptor_draw() const { return descriptor_draw_; }
    // An RTV in the transfer format where that differs from the draw format;
    // empty otherwise.
    const Descriptor& descriptor_transfer_separate() const {
      return descriptor_transfer_separate_;
    }
    // Colour in the transfer format, depth in the depth format.
    const Descriptor& descriptor_srv() const { return descriptor_srv_; }
    // Depth only: the stencil plane.
    const Descriptor& descriptor_srv_stencil() const { return descriptor_srv_stencil_; }
    D3D12_RESOURCE_STATES resource_state() const { return resource_state_; }
    // The state before.
    D3D12_RESOURCE_STATES SetResourceState(D3D12_RESOURCE_STATES new_state) {
      const D3D12_RESOURCE_STATES old_state = resource_state_;
      resource_state_ = new_state;
      return old_state;
    }

    // Scratch of transfer and dump recording; kNoTemporaryIndex for none.
    static constexpr std::uint32_t kNoTemporaryIndex = UINT32_MAX;
    std::uint32_t temporary_srv_index() const { return temporary_srv_index_; }
    void set_temporary_srv_index(std::uint32_t index) { temporary_srv_index_ = index; }
    std::uint32_t temporary_stencil_srv_index() const { return temporary_stencil_srv_index_; }
    void set_temporary_stencil_srv_index(std::uint32_t index) {
      temporary_stencil_srv_index_ = index;
    }
    std::uint32_t temporary_sort_index() const { return temporary_sort_index_; }
    void set_temporary_sort_index(std::uint32_t index) { temporary_sort_index_ = index; }

   private:
    ID3D12Resource* resource_;
    Descriptor descriptor_draw_;
    Descriptor descriptor_transfer_separate_;
    Descriptor descriptor_srv_;
    Descriptor descriptor_srv_stencil_;
    D3D12_RESOURCE_STATES resource_state_;
    std::uint32_t temporary_srv_index_ = kNoTemporaryIndex;
    std::uint32_t temporary_stencil_srv_index_ = kNoTemporaryIndex;
    std::uint32_t temporary_sort_index_ = 0;
  };

  D3D12RenderTargetCache(const RegisterFile& register_file, const memory::Memory& memory,
                         TraceWriter& trace_writer, std::uint32_t draw_resolution_scale_x,
                         std::uint32_t draw_resolution_scale_y,
                         D3D12CommandProcessor& command_processor, bool bindless_resources_used);
  ~D3D12RenderTargetCache() override;

  // Chooses the path; false after an error line, with everything released.
  bool Initialize();
  void Shutdown(bool from_destructor = false);

  Path GetPath() const override { return path_; }
  // Also forgets the binding remembered for the command list.
  void ClearCache() override;
  bool bindless_resources_used() const { return bindless_resources_used_; }
  ID3D12Resource* edram_buffer() const { return edram_buffer_; }
  std::uint32_t edram_buffer_size() const { return edram_buffer_size_; }
  D3D12_RESOURCE_STATES edram_buffer_state() const { return edram_buffer_state_; }
  EdramBufferModificationStatus edram_buffer_modification_status() const {
    return edram_buffer_modification_status_;
  }
  bool gamma_render_target_as_unorm16() const { return gamma_render_target_as_unorm16_; }
  bool depth_float24_round() const { return depth_float24_round_; }
  bool depth_float24_convert_in_pixel_shader() const {
    return depth_float24_convert_in_pixel_shader_;
  }
  bool msaa_2x_supported() const { return msaa_2x_supported_; }
  bool stencil_reference_output() const { return stencil_reference_output_; }
  // The resolve copies, in copy shader index order.
  static constexpr std::uint32_t kResolveCopyPipelineCount = 9;
  ID3D12PipelineState* resolve_copy_pipeline(std::uint32_t index) const {
    return index < kResolveCopyPipelineCount ? resolve_copy_pipelines_[index] : nullptr;
  }
  // Interlock path only: the EDRAM clears of resolves, 32bpp and 64bpp.
  ID3D12RootSignature* resolve_rov_clear_root_signature() const {
    return resolve_rov_clear_root_signature_;
  }
  ID3D12PipelineState* resolve_rov_clear_32bpp_pipeline() const {
    return resolve_rov_clear_32bpp_pipeline_;
  }
  ID3D12PipelineState* resolve_rov_clear_64bpp_pipeline() const {
    return resolve_rov_clear_64bpp_pipeline_;
  }
  // Root constants of the resolve copy root signature: 5 unscaled (the
  // destination base last), 4 when resolution-scaled.
  std::uint32_t resolve_copy_root_constant_count() const {
    return resolve_copy_root_constant_count_;
  }
  ID3D12RootSignature* resolve_copy_root_signature() const {
    return resolve_copy_root_signature_;
  }

  void WriteEdramRawSRVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle);
  void WriteEdramRawUAVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle);
  // element_size_bytes_pow2 2, 3 or 4; any other writes nothing.
  void WriteEdramUintPow2SRVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle,
                                       std::uint32_t element_size_bytes_pow2);
  void WriteEdramUintPow2UAVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle,
                                       std::uint32_t element_size_bytes_pow2);

  // Barrier tracking of the EDRAM buffer for resolves, dumps and transfers.
  void TransitionEdramBuffer(D3D12_RESOURCE_STATES new_state);
  void CommitEdramBufferUAVWrites(EdramBufferModificationStatus commit_status);
  void MarkEdramBufferModified(EdramBufferModificationStatus modification_status);
  // Orders interlocked draws after writes: a UAV barrier when any are left.
  void RequestPixelShaderInterlockBarrier() override;

  void CompletedSubmissionUpdated();
  void BeginSubmission();

  // The EDRAM of a trace start, in two steps around one submission: the
  // copy into a download buffer recorded (true) in the open submission,
  // then, once that has completed, the snapshot handed to the trace writer.
  // Unscaled draw resolution only.
  bool InitializeTraceSubmitDownloads();
  void InitializeTraceCompleteDownloads();
  // Records the upload of kEdramSizeBytes of snapshot in the open
  // submission: into the EDRAM buffer on the interlock path, into one
  // 1280-sample-wide k_32_FLOAT target owning all of EDRAM on the host path.
  // Unscaled draw resolution only.
  void RestoreEdramSnapshot(const void* snapshot);
  // Copies what host render targets hold of the tiles into the EDRAM
  // buffer (render_target_cache_dumps.cc); false when a target could not be
  // dumped (its pipeline failed) or no descriptors were left; true also
  // when no target owns the range.
  bool DumpRenderTargets(std::uint32_t dump_base, std::uint32_t dump_row_length_used,
                         std::uint32_t dump_rows, std::uint32_t dump_pitch);
  using DumpPipelineKey = d3d12::DumpPipelineKey;
  // The dump pipeline of a key, made on first request; a failure is logged
  // once, cached as null and never retried.
  ID3D12PipelineState* GetOrCreateDumpPipeline(DumpPipelineKey key);
  // What the dump shaders are generated for.
  DumpShaderOptions GetDumpShaderOptions() const;
  // The guest copy of the current registers out of EDRAM
  // (render_target_cache_resolve.cc): into shared memory, or the scaled
  // resolve memory when the draw resolution is scaled, then the clears.
  // The written guest range goes out (0, 0 when nothing was copied); false
  // when the copy could not be done (the clears may still have been).
  bool Resolve(const memory::Memory& memory, D3D12SharedMemory& shared_memory,
               D3D12TextureCache& texture_cache, std::uint32_t& written_address_out,
               std::uint32_t& written_length_out);
  // The pools of per-submission uploads; null until first needed.
  ui::d3d12::D3D12UploadBufferPool* edram_snapshot_restore_pool() const {
    return edram_snapshot_restore_pool_.get();
  }
  ui::d3d12::D3D12UploadBufferPool* transfer_vertex_buffer_pool() const {
    return transfer_vertex_buffer_pool_.get();
  }

  // Host formats of guest render targets; the colour ones follow the
  // gamma-as-unorm16 flag. UNKNOWN for a format without a host form.
  DXGI_FORMAT GetColorResourceDXGIFormat(xenos::ColorRenderTargetFormat format) const;
  DXGI_FORMAT GetColorDrawDXGIFormat(xenos::ColorRenderTargetFormat format) const;
  // The format of transfers, dumps and clears; is_integer_out, when given,
  // is always written.
  DXGI_FORMAT GetColorOwnershipTransferDXGIFormat(xenos::ColorRenderTargetFormat format,
                                                  bool* is_integer_out = nullptr) const;
  static DXGI_FORMAT GetDepthResourceDXGIFormat(xenos::DepthRenderTargetFormat format);
  static DXGI_FORMAT GetDepthDSVDXGIFormat(xenos::DepthRenderTargetFormat format);
  static DXGI_FORMAT GetDepthSRVDepthDXGIFormat(xenos::DepthRenderTargetFormat format);
  static DXGI_FORMAT GetDepthSRVStencilDXGIFormat(xenos::DepthRenderTargetFormat format);

  bool Update(bool is_rasterization_done, std::uint32_t normalized_depth_control,
              std::uint32_t normalized_color_mask, const Shader& vertex_shader) override;
  // The host texture of a key, or null (an unknown format is logged).
  // Public for the tests; the base calls it on demand.
  RenderTarget* CreateRenderTarget(RenderTargetKey key) override;
  // Depth first, then colours 0-3, null where none. Transitions every call;
  // records OMSetRenderTargets only when the binding changed. Public for the
  // tests; the draw path reaches it through Update.
  void SetCommandListRenderTargets(RenderTarget* const* render_targets);
  // The host path's descriptor pools (null on the interlock path) and the
  // single- and multisampled null RTVs filling gaps between bound targets.
  ui::d3d12::D3D12CpuDescriptorPool* descriptor_pool_color() const {
    return descriptor_pool_color_.get();
  }
  ui::d3d12::D3D12CpuDescriptorPool* descriptor_pool_depth() const {
    return descriptor_pool_depth_.get();
  }
  ui::d3d12::D3D12CpuDescriptorPool* descriptor_pool_view() const {
    return descriptor_pool_view_.get();
  }
  const Descriptor& null_rtv_descriptor_ss() const { return null_rtv_descriptor_ss_; }
  const Descriptor& null_rtv_descriptor_ms() const { return null_rtv_descriptor_ms_; }

  // Root parameters of ownership transfer draws, each used one taking the
  // next root parameter index in bit order.
  enum TransferUsedRootParameter : std::uint32_t {
    kTransferUsedRootParameterStencilMaskConstant,
    kTransferUsedRootParameterColorSRV,
    kTransferUsedRootParameterDepthSRV,
    kTransferUsedRootParameterStencilSRV,
    kTransferUsedRootParameterAddressConstant,
    kTransferUsedRootParameterHostDepthSRV,
    kTransferUsedRootParameterHostDepthAddressConstant,
  };
  static constexpr std::uint32_t kTransferRootSignatureCount = 8;
  // The used-parameter bits of each transfer root signature.
  static constexpr std::uint32_t kTransferUsedRootParameters[kTransferRootSignatureCount] = {
      0x12, 0x14, 0x1C, 0x13, 0x19, 0x72, 0x74, 0x7C};
  // Host path objects (null on the interlock path).
  ID3D12RootSignature* host_depth_store_root_signature() const {
    return host_depth_store_root_signature_;
  }
  // 1, 2 and 4 samples at index 0-2.
  ID3D12PipelineState* host_depth_store_pipeline(std::uint32_t samples_log2) const {
    return samples_log2 < 3 ? host_depth_store_pipelines_[samples_log2] : nullptr;
  }
  ID3D12RootSignature* transfer_root_signature(std::uint32_t index) const {
    return index < kTransferRootSignatureCount ? transfer_root_signatures_[index] : nullptr;
  }
  ID3D12RootSignature* dump_root_signature_color() const { return dump_root_signature_color_; }
  ID3D12RootSignature* dump_root_signature_depth() const { return dump_root_signature_depth_; }
  ID3D12RootSignature* uint32_rtv_clear_root_signature() const {
    return uint32_rtv_clear_root_signature_;
  }
  // The ownership transfer pipelines of a key: one, or eight for
  // stencil-bit modes (pipeline b writes stencil bit b); null when their
  // creation failed, which is logged once and never retried. Valid while the
  // cache lives; host path only.
  ID3D12PipelineState* const* GetOrCreateTransferPipelines(TransferShaderKey key);
  // What the transfer shaders are generated for.
  TransferShaderOptions GetTransferShaderOptions() const;
  // Format 0 k_32_FLOAT, 1 k_32_32_FLOAT; samples 1, 2, 4 at index 0-2.
  ID3D12PipelineState* uint32_rtv_clear_pipeline(std::uint32_t format_index,
                                                 std::uint32_t samples_log2) const {
    return format_index < 2 && samples_log2 < 3
               ? uint32_rtv_clear_pipelines_[format_index][samples_log2]
               : nullptr;
  }

  // Copies, for each of the render_target_count destinations (null ones
  // skipped), the tiles of its transfer list from their old owners, storing
  // first the host depth a depth destination is about to overwrite; then,
  // when both the clear values (one 64-bit guest value per destination) and
  // the rectangle (guest pixels) are given, clears each destination there.
  // The destinations are left bound one by one: the cached command-list
  // binding is marked not current. Public for the tests; Update and resolve
  // clears call it.
  void PerformTransfersAndResolveClears(std::uint32_t render_target_count,
                                        RenderTarget* const* render_targets,
                                        const std::vector<Transfer>* render_target_transfers,
                                        const std::uint64_t* render_target_resolve_clear_values,
                                        const Transfer::Rectangle* resolve_clear_rectangle);
  bool are_current_command_list_render_targets_valid() const {
    return are_current_command_list_render_targets_valid_;
  }
  // The colour a resolve clears a colour target of the format to, given as
  // the view of the clear takes it (numbers for the integer transfer views);
  // false when a 32-bit float word is not exactly a float of that value, so
  // that the clear must be drawn with the bit-exact clearing pipeline.
  static bool GetResolveClearColor(xenos::ColorRenderTargetFormat format, std::uint64_t value,
                                   bool gamma_render_target_as_unorm16, float (&color_out)[4]);
  // The host depth of a resolve clear of a depth target (the stencil is the
  // low byte of the value).
  static float GetResolveClearDepth(xenos::DepthRenderTargetFormat format, std::uint64_t value);

 protected:
  bool IsGammaFormatHostStorageSeparate() const override {
    return gamma_render_target_as_unorm16_;
  }
  std::uint32_t GetMaxRenderTargetWidth() const override { return kMaxRenderTargetSize; }
  std::uint32_t GetMaxRenderTargetHeight() const override { return kMaxRenderTargetSize; }
  bool IsHostDepthEncodingDifferent(xenos::DepthRenderTargetFormat format) const override;

 private:
  // Heaps of the host path's CPU descriptor pools.
  static constexpr std::uint32_t kDescriptorPoolPageSizeLog2 = 11;
  static constexpr std::size_t kTransferVertexBufferPoolPageSize = 2 * 1024 * 1024;

  // The pools and the null RTVs; false (and nothing kept) when a null RTV
  // cannot be had.
  bool InitializeHostDescriptors();
  void ShutdownHostDescriptors();
  // The root signatures and pipelines of the host path after the
  // descriptors; false after an error line (the caller releases).
  bool InitializeHostObjects();
  void ShutdownHostObjects();

  void WriteEdramView(D3D12_CPU_DESCRIPTOR_HANDLE handle, EdramBufferDescriptorIndex index);
  bool CheckNative2xMsaa() const;
  ID3D12RootSignature* CreateResolveCopyRootSignature();
  bool InitializePixelShaderInterlockClears(bool draw_resolution_scaled);

  D3D12CommandProcessor& command_processor_;
  TraceWriter& trace_writer_;
  bool bindless_resources_used_;
  Path path_ = Path::kHostRenderTargets;
  bool initialized_ = false;

  ID3D12Resource* edram_buffer_ = nullptr;
  std::uint32_t edram_buffer_size_ = 0;
  D3D12_RESOURCE_STATES edram_buffer_state_ = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
  EdramBufferModificationStatus edram_buffer_modification_status_ =
      EdramBufferModificationStatus::kUnmodified;
  ID3D12DescriptorHeap* edram_buffer_descriptor_heap_ = nullptr;
  D3D12_CPU_DESCRIPTOR_HANDLE edram_buffer_descriptor_heap_start_ = {};
  ID3D12RootSignature* resolve_copy_root_signature_ = nullptr;
  std::uint32_t resolve_copy_root_constant_count_ = 0;
  ID3D12PipelineState* resolve_copy_pipelines_[kResolveCopyPipelineCount] = {};
  ID3D12RootSignature* resolve_rov_clear_root_signature_ = nullptr;
  ID3D12PipelineState* resolve_rov_clear_32bpp_pipeline_ = nullptr;
  ID3D12PipelineState* resolve_rov_clear_64bpp_pipeline_ = nullptr;

  bool stencil_reference_output_ = false;
  bool gamma_render_target_as_unorm16_ = false;
  bool depth_float24_round_ = false;
  bool depth_float24_convert_in_pixel_shader_ = false;
  bool msaa_2x_supported_ = false;

  // Host path only. Shared: the render targets' descriptors hold them too.
  std::shared_ptr<ui::d3d12::D3D12CpuDescriptorPool> descriptor_pool_color_;
  std::shared_ptr<ui::d3d12::D3D12CpuDescriptorPool> descriptor_pool_depth_;
  std::shared_ptr<ui::d3d12::D3D12CpuDescriptorPool> descriptor_pool_view_;
  Descriptor null_rtv_descriptor_ss_;
  Descriptor null_rtv_descriptor_ms_;
  ID3D12RootSignature* host_depth_store_root_signature_ = nullptr;
  ID3D12PipelineState* host_depth_store_pipelines_[3] = {};
  ID3D12RootSignature* transfer_root_signatures_[kTransferRootSignatureCount] = {};
  ID3D12RootSignature* dump_root_signature_color_ = nullptr;
  ID3D12RootSignature* dump_root_signature_depth_ = nullptr;
  ID3D12RootSignature* uint32_rtv_clear_root_signature_ = nullptr;
  ID3D12PipelineState* uint32_rtv_clear_pipelines_[2][3] = {};

  // Ownership transfer pipelines by shader key, failures cached as null;
  // the words of the shader being created, reused by every key.
  void ShutdownTransferPipelines();
  std::unordered_map<TransferShaderKey, ID3D12PipelineState*, TransferShaderKey::Hasher>
      transfer_pipelines_;
  std::unordered_map<TransferShaderKey, std::array<ID3D12PipelineState*, 8>,
                     TransferShaderKey::Hasher>
      transfer_stencil_bit_pipelines_;
  std::vector<std::uint32_t> transfer_shader_words_;

  // Dumps: pipelines by key (failures cached as null) and the scratch of
  // one dump, reused from call to call.
  struct DumpInvocation {
    ResolveCopyDumpRectangle rectangle;
    DumpPipelineKey pipeline_key;
    DumpInvocation(const ResolveCopyDumpRectangle& dump_rectangle, DumpPipelineKey key)
        : rectangle(dump_rectangle), pipeline_key(key) {}
    bool operator<(const DumpInvocation& other) const;
  };
  void ShutdownDumpPipelines();
  std::unordered_map<DumpPipelineKey, ID3D12PipelineState*, DumpPipelineKey::Hasher>
      dump_pipelines_;
  std::vector<DumpInvocation> dump_invocations_;
  std::vector<D3D12_CPU_DESCRIPTOR_HANDLE> dump_descriptors_;
  std::vector<std::uint32_t> dump_shader_words_;

  // Resolves through the dump of the span when every target of it can be
  // dumped and copied (render_target_cache_resolve.cc).
  struct DirectResolvePipelineKey {
    DumpPipelineKey dump_key;
    std::uint32_t copy_shader_index;
    bool scaled;
    bool operator==(const DirectResolvePipelineKey& other) const {
      return dump_key == other.dump_key && copy_shader_index == other.copy_shader_index &&
             scaled == other.scaled;
    }
    struct Hasher {
      std::size_t operator()(const DirectResolvePipelineKey& value) const {
        return std::hash<std::uint64_t>()(std::uint64_t(value.dump_key.key) |
                                          std::uint64_t(value.copy_shader_index) << 32) ^
               std::size_t(value.scaled);
      }
    };
  };
  bool TryResolveCopyDirectly(const draw_util::ResolveInfo& resolve_info,
                              std::uint32_t copy_shader_index, bool scaled);
  ID3D12PipelineState* GetOrCreateDirectResolvePipeline(DirectResolvePipelineKey key);
  std::unordered_map<DirectResolvePipelineKey, ID3D12PipelineState*,
                     DirectResolvePipelineKey::Hasher>
      direct_resolve_pipelines_;
  std::vector<ResolveCopyDispatch> direct_resolve_dispatches_;
  // One transfer as drawn: the invocations of one destination are sorted so
  // that each key's pipeline and root signature are set once.
  struct TransferInvocation {
    Transfer transfer;
    TransferShaderKey shader_key;
    bool operator<(const TransferInvocation& other) const;
  };
  // Scratch of PerformTransfersAndResolveClears, reused by every call.
  std::vector<TransferInvocation> current_transfer_invocations_;
  std::vector<D3D12_CPU_DESCRIPTOR_HANDLE> transfer_descriptors_cpu_;
  std::vector<std::pair<D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_GPU_DESCRIPTOR_HANDLE>>
      transfer_descriptors_one_use_;

  // Exists from a trace start's submitted download to its completion.
  ID3D12Resource* edram_snapshot_download_buffer_ = nullptr;
  std::unique_ptr<ui::d3d12::D3D12UploadBufferPool> edram_snapshot_restore_pool_;
  // Host path: the vertices of ownership transfer draws.
  std::unique_ptr<ui::d3d12::D3D12UploadBufferPool> transfer_vertex_buffer_pool_;
  std::vector<ResolveCopyDumpRectangle> dump_rectangles_;

  // What the command list has bound: depth, then colours 0-3; valid until
  // a submission opens or other targets are bound.
  RenderTarget* current_command_list_render_targets_[kSlotCount] = {};
  bool are_current_command_list_render_targets_valid_ = false;
};

}  // namespace qel::graphics::d3d12
