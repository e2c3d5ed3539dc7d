#pragma once

// The Vulkan native device's classes, shared by its source files (resources
// and retirement in native_rhi_vulkan.cc; binding layouts, shaders and
// pipelines in native_rhi_vulkan_pipelines.cc) and by the tests, which drive
// the per-frame steps (pending view destroys, the retire-list drain)
// directly until the frame entry points call them.
//
// Ownership: NrDeviceVulkan owns every object it hands out until the program
// gives it back; a given-up GPU object waits in the retire list until the
// processor's completed submission passes the submission it was given up in.
//
// Threads: the device mutex guards the five live-object sets, the retire
// list, the pending view destroys and the destroy inbox, so buffers,
// textures, views and shaders may be created, and every object destroyed,
// beside frame recording (whatever is given back on another thread is
// destroyed at the next frame begin). Binding layouts, pipeline creation,
// the command list and the caches belong to the thread that records native
// frames.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "qel/graphics/native_rhi.h"
#include "qel/graphics/native_rhi_vulkan.h"
#include "qel/ui/vulkan/vma.h"
#include "qel/ui/vulkan/vulkan_device.h"

namespace qel::graphics::vulkan {

// The Vulkan format of an interface format; UNDEFINED for NONE and numbers
// above the last.
VkFormat NativeFormatToVulkan(nrhi::Format format);
// Bytes per block (4 for NONE and unknown numbers, as copies assume).
std::uint32_t NativeFormatBlockBytes(nrhi::Format format);
bool NativeFormatIsBlockCompressed(nrhi::Format format);

// Bytes of requested buffer sizes, by heap and memory locality; readback
// buffers and textures are not counted. Process-wide.
struct NativeRhiVulkanMemoryCounters {
  std::atomic<std::uint64_t> upload_device_local{0};
  std::atomic<std::uint64_t> upload_host{0};
  std::atomic<std::uint64_t> default_device_local{0};
  std::atomic<std::uint64_t> default_host{0};
};
NativeRhiVulkanMemoryCounters& GetNativeRhiVulkanMemoryCounters();

enum class FramePhase : std::uint32_t {
  kPassOpen,
  kFlush,
  kCopies,
  kTableMiss,
  kSet0Miss,
  kViewDestroy,
  kViewCreate,
  kConst,
  kPso,
  kDrain,
};
inline constexpr std::uint32_t kFramePhaseCount = 10;

struct FramePhaseStats {
  struct Phase {
    std::uint64_t microseconds = 0;
    std::uint32_t count = 0;
  };
  Phase phases[kFramePhaseCount];
};

// The clock of the phase timers and the slow-frame report: nanoseconds of
// the steady clock unless a test gives its own (null restores it). Any
// thread.
using NativeRhiClock = std::uint64_t (*)();
void SetNativeRhiVulkanClock(NativeRhiClock clock);
std::uint64_t NativeRhiVulkanNow();

// Adds the time it lived, in whole microseconds, and one count to its
// phase.
class ScopedPhaseTimer {
 public:
  ScopedPhaseTimer(FramePhaseStats& stats, FramePhase phase)
      : phase_(stats.phases[static_cast<std::uint32_t>(phase)]), start_(NativeRhiVulkanNow()) {}
  ~ScopedPhaseTimer() {
    phase_.microseconds += (NativeRhiVulkanNow() - start_) / 1000;
    ++phase_.count;
  }
  ScopedPhaseTimer(const ScopedPhaseTimer&) = delete;
  ScopedPhaseTimer& operator=(const ScopedPhaseTimer&) = delete;

 private:
  FramePhaseStats::Phase& phase_;
  std::uint64_t start_;
};

// One object or cache entry given up; a null handle means nothing of that
// kind.
struct RetiredObject {
  std::uint64_t submission = 0;
  VkBuffer buffer = VK_NULL_HANDLE;
  VmaAllocation buffer_allocation = nullptr;
  VkImage image = VK_NULL_HANDLE;
  VmaAllocation image_allocation = nullptr;
  VkImageView image_view = VK_NULL_HANDLE;
  VkPipeline list_pipeline = VK_NULL_HANDLE;
  VkPipeline strip_pipeline = VK_NULL_HANDLE;
  VkShaderModule shader_module = VK_NULL_HANDLE;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  VkDescriptorSet descriptor_set = VK_NULL_HANDLE;
  VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
};

class NrBufferVulkan final : public nrhi::Buffer {
 public:
  std::uint64_t GetSize() const override { return size; }
  ~NrBufferVulkan() override = default;

  VkBuffer buffer = VK_NULL_HANDLE;
  VmaAllocation allocation = nullptr;
  void* mapped = nullptr;  // null unless host-visible
  std::uint64_t size = 0;  // as requested
  std::uint32_t heap_kind = 0;
  std::uint32_t usage_kind = 0;
  bool device_local = false;
};

class NrTextureVulkan final : public nrhi::Texture {
 public:
  std::uint32_t GetWidth() const override { return desc.width; }
  std::uint32_t GetHeight() const override { return desc.height; }
  nrhi::Format GetFormat() const override { return desc.format; }
  ~NrTextureVulkan() override = default;

  VkImage image = VK_NULL_HANDLE;
  VmaAllocation allocation = nullptr;  // null for an image the device does not own
  nrhi::TextureDesc desc;
  VkFormat format = VK_FORMAT_UNDEFINED;
  VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT;
  VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
  // Made on first use as an attachment; an output texture's is the
  // presenter's.
  VkImageView attachment_view = VK_NULL_HANDLE;
  bool owns_view = true;
  bool external = false;  // an output texture
  bool clear_pending = false;
  float clear_color[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  float clear_depth = 1.0f;
};

class NrTextureViewVulkan final : public nrhi::TextureView {
 public:
  ~NrTextureViewVulkan() override = default;

  VkImageView view = VK_NULL_HANDLE;
  NrTextureVulkan* texture = nullptr;
};

class NrBindingLayoutVulkan final : public nrhi::BindingLayout {
 public:
  ~NrBindingLayoutVulkan() override = default;

  struct Param {
    std::uint32_t kind = 0;
    std::uint32_t set0_binding = 0;     // buffer kinds
    std::uint32_t descriptor_type = 0;  // buffer kinds, a VkDescriptorType
    std::uint32_t set = 0;              // tables: ordinal + 1
    std::uint32_t table_ordinal = 0;    // tables
    std::uint32_t texture_count = 0;    // tables
  };

  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
  VkDescriptorSetLayout set0_layout = VK_NULL_HANDLE;
  // The table with ordinal k is set k + 1.
  std::vector<VkDescriptorSetLayout> table_layouts;
  // In description order; null where creation failed.
  std::vector<VkSampler> samplers;
  Param params[nrhi::BindingLayoutDesc::kMaxParams];
  std::uint32_t param_count = 0;
  std::uint32_t set0_buffer_count = 0;
  std::uint32_t table_count = 0;
  std::int32_t root_constant_param = -1;
  std::uint32_t root_constant_bytes = 0;
};

class NrShaderVulkan final : public nrhi::Shader {
 public:
  ~NrShaderVulkan() override = default;

  VkShaderModule module = VK_NULL_HANDLE;
  std::uint32_t stage = 0;
  std::string entry_point = "main";
};

class NrPipelineVulkan final : public nrhi::Pipeline {
 public:
  ~NrPipelineVulkan() override = default;

  struct InputElement {
    std::uint32_t location = 0;
    nrhi::Format format = nrhi::Format::NONE;
    std::uint32_t offset = 0;
  };

  VkPipeline list_pipeline = VK_NULL_HANDLE;
  VkPipeline strip_pipeline = VK_NULL_HANDLE;
  // Borrowed from the shaders.
  VkShaderModule vertex_module = VK_NULL_HANDLE;
  VkShaderModule pixel_module = VK_NULL_HANDLE;
  std::string vertex_entry;
  std::string pixel_entry;
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
  std::vector<InputElement> input_elements;
  std::uint32_t vertex_stride = 0;
  bool blend_enable = false;
  std::uint32_t src_color_blend = 0;
  std::uint32_t dst_color_blend = 0;
  std::uint32_t color_blend_op = 0;
  std::uint32_t src_alpha_blend = 0;
  std::uint32_t dst_alpha_blend = 0;
  std::uint32_t alpha_blend_op = 0;
  std::uint8_t color_write_mask = 0;
  bool depth_test = false;
  bool depth_write = false;
  std::uint32_t depth_compare = 0;
  std::uint32_t cull_mode = 0;
  bool depth_clip = true;
  nrhi::Format color_format = nrhi::Format::NONE;
  nrhi::Format depth_format = nrhi::Format::NONE;
  std::uint32_t sample_count = 1;
};

class NrDeviceVulkan;

// The device's one command list: latches layout, pipeline, bindings and
// targets, opens a render pass at the first draw that needs one and records
// into the processor's current submission. The recording thread's only.
class NrCmdVulkan final : public nrhi::Cmd {
 public:
  static constexpr std::uint32_t kRootConstantCount = 64;

  explicit NrCmdVulkan(NrDeviceVulkan* device) : device_(device) {}
  ~NrCmdVulkan() override = default;
  NrCmdVulkan(const NrCmdVulkan&) = delete;
  NrCmdVulkan& operator=(const NrCmdVulkan&) = delete;

  // nrhi::Cmd, in slot order.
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

  // Frame boundaries.
  void ResetFrameState();
  void CloseRenderPass();
  // Drops a texture the device is letting go from the latched targets.
  void ForgetTarget(const NrTextureVulkan* texture);
  // Drops a pipeline the device is letting go: draws without a new one are
  // skipped instead of reading it.
  void ForgetPipeline(const NrPipelineVulkan* pipeline);
  bool render_pass_open() const { return render_pass_open_; }
  const std::uint32_t* root_constants() const { return root_constants_; }
  const NrTextureVulkan* color_target() const { return color_target_; }
  const NrTextureVulkan* depth_target() const { return depth_target_; }
  // Draws dropped because no root constants could be placed.
  std::uint64_t dropped_draws() const { return dropped_draws_; }

 private:
  friend class NrDeviceVulkan;

  bool EnsureRenderPassOpen();
  // Moves a texture to a layout through the processor's barrier batch.
  void MoveTexture(NrTextureVulkan* texture, VkImageLayout layout, VkPipelineStageFlags dst_stages,
                   VkAccessFlags dst_access);
  void SetBuffer(std::uint32_t parameter, nrhi::Buffer* buffer, std::uint64_t offset);

  NrDeviceVulkan* device_;
  NrBindingLayoutVulkan* layout_ = nullptr;
  NrPipelineVulkan* pipeline_ = nullptr;
  VkPipeline bound_pipeline_ = VK_NULL_HANDLE;
  std::uint32_t topology_ = 0;
  std::uint32_t root_constants_[kRootConstantCount] = {};
  bool root_constants_dirty_ = true;
  std::int32_t root_constant_offset_ = -1;
  NrBufferVulkan* set0_buffers_[nrhi::BindingLayoutDesc::kMaxParams] = {};
  std::uint32_t set0_offsets_[nrhi::BindingLayoutDesc::kMaxParams] = {};
  bool set0_dirty_ = true;
  VkDescriptorSet bound_set0_ = VK_NULL_HANDLE;
  NrTextureViewVulkan* tables_[nrhi::BindingLayoutDesc::kMaxParams][nrhi::Cmd::kMaxTextureViews] =
      {};
  bool table_dirty_[nrhi::BindingLayoutDesc::kMaxParams] = {};
  NrTextureVulkan* color_target_ = nullptr;
  NrTextureVulkan* depth_target_ = nullptr;
  bool render_pass_open_ = false;
  std::uint64_t dropped_draws_ = 0;
};

class NrDeviceVulkan final : public nrhi::Device {
 public:
  // The root-constant ring: eight 2 MiB regions, one per frame in flight,
  // and 64 KiB beyond the last.
  static constexpr VkDeviceSize kRingRegionBytes = 2 * 1024 * 1024;
  static constexpr VkDeviceSize kRingBytes = 8 * kRingRegionBytes + 64 * 1024;
  // General-usage buffers are bound through dynamic offsets up to 64 KiB
  // past any offset the program uses.
  static constexpr VkDeviceSize kGeneralBufferSlack = 65536;

  struct RenderPassKey {
    VkFormat color = VK_FORMAT_UNDEFINED;
    VkFormat depth = VK_FORMAT_UNDEFINED;
    std::uint32_t samples = 1;
    bool clear_color = false;
    bool clear_depth = false;
    auto Tie() const { return std::tie(color, depth, samples, clear_color, clear_depth); }
    bool operator<(const RenderPassKey& other) const { return Tie() < other.Tie(); }
  };
  struct FramebufferKey {
    VkImageView color = VK_NULL_HANDLE;
    VkImageView depth = VK_NULL_HANDLE;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    auto Tie() const { return std::tie(color, depth, width, height); }
    bool operator<(const FramebufferKey& other) const { return Tie() < other.Tie(); }
  };
  struct Set0Key {
    const NrBindingLayoutVulkan* layout = nullptr;
    std::vector<VkBuffer> buffers;  // bindings 0 to n - 1
    bool operator<(const Set0Key& other) const {
      return std::tie(layout, buffers) < std::tie(other.layout, other.buffers);
    }
  };
  struct TableKey {
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    std::vector<const NrTextureViewVulkan*> views;  // null for an empty slot
    bool operator<(const TableKey& other) const {
      return std::tie(layout, views) < std::tie(other.layout, other.views);
    }
  };
  struct CachedSet {
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
  };

  explicit NrDeviceVulkan(NativeRhiVulkanProcessor* processor);
  ~NrDeviceVulkan() override;
  NrDeviceVulkan(const NrDeviceVulkan&) = delete;
  NrDeviceVulkan& operator=(const NrDeviceVulkan&) = delete;

  // nrhi::Device, in slot order.
  nrhi::Backend GetBackend() const override { return nrhi::Backend::kVulkan; }
  nrhi::Buffer* CreateBuffer(const nrhi::BufferDesc& desc) override;
  nrhi::Texture* CreateTexture(const nrhi::TextureDesc& desc) override;
  void* MapBuffer(nrhi::Buffer* buffer) override;
  void UnmapBuffer(nrhi::Buffer* buffer) override;
  void InvalidateBufferRange(nrhi::Buffer* buffer, std::uint64_t offset,
                             std::uint64_t size) override;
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
  std::uint64_t GetCurrentSubmission() override;
  std::uint64_t GetCompletedSubmission() override;

  // Per-frame steps (called at frame begin).
  // Retires the views given up since the last call, with the table
  // descriptor sets whose keys name them.
  void ProcessPendingViewDestroys();
  // Destroys, in order, at most `limit` records retired before `completed`.
  void DrainRetiredObjects(std::uint64_t completed, std::uint64_t limit);

  // Shared with the command list and the frames.
  void RetireObject(RetiredObject record);
  // Null (after a log line) when the pass cannot be made.
  VkRenderPass GetRenderPass(VkFormat color, VkFormat depth, std::uint32_t samples,
                             bool clear_color, bool clear_depth);
  void ForgetFramebuffersOfView(VkImageView view);

  // The command list's needs (native_rhi_vulkan_cmd.cc).
  VkImageView GetAttachmentView(NrTextureVulkan* texture);
  VkFramebuffer GetFramebuffer(VkRenderPass render_pass, VkImageView color, VkImageView depth,
                               std::uint32_t width, std::uint32_t height);
  bool AllocateDescriptorSet(VkDescriptorSetLayout layout, CachedSet& allocated);
  // The ring offset of a slice holding the command list's root constants;
  // -1 when none can be placed (no ring, or every region of the frame
  // full).
  std::int64_t AllocateConstantSlice(std::uint32_t bytes, const void* constants);
  void QueuePendingClear(NrTextureVulkan* texture, const float* color, const float* depth);
  void FlushPendingClear(NrTextureVulkan* texture);
  // The pass of a flushed clear: opens and closes a pass on the texture alone.
  void RunClearPass(NrTextureVulkan* texture);
  VkDescriptorSet LookUpSet0(const NrBindingLayoutVulkan& layout, NrBufferVulkan* const* buffers);
  VkDescriptorSet LookUpTable(const NrBindingLayoutVulkan& layout, std::uint32_t param,
                              NrTextureViewVulkan* const* views);

  // Objects given back on a thread other than the recording one wait here
  // until the next frame begin: their destruction walks the recording
  // thread's caches and command list. Views wait in the pending list.
  std::size_t DestroyInboxCount() const;
  void CarryOutDeferredDestroys();

  // Frames (native_rhi_vulkan_frames.cc).
  nrhi::Cmd* BeginFrame(VkImage image, VkImageView view, bool written_before,
                        std::uint32_t width, std::uint32_t height, nrhi::Texture** output);
  void EndFrame();
  void EnsureWhiteTexture();
  void ReleaseOutputTexture(NrTextureVulkan* texture);
  void LogMemoryReport();

  // Accessors, for the other files of the device and for tests.
  NrCmdVulkan& cmd() { return cmd_; }
  std::uint64_t frame_counter() const { return frame_counter_; }
  VkImageView white_view() const { return white_view_; }
  const std::map<VkImage, NrTextureVulkan*>& output_textures() const { return output_textures_; }
  const std::map<FramebufferKey, VkFramebuffer>& framebuffers() const { return framebuffers_; }
  const std::map<Set0Key, CachedSet>& set0_sets() const { return set0_sets_; }
  const std::map<TableKey, CachedSet>& table_sets() const { return table_sets_; }
  std::uint32_t ring_region_base() const { return ring_region_base_; }
  std::uint32_t ring_hops() const { return ring_hops_; }
  std::uint64_t ring_overflows() const { return ring_overflows_; }
  NativeRhiVulkanProcessor* processor() const { return processor_; }
  const ui::vulkan::VulkanDevice* vulkan_device() const { return vulkan_device_; }
  VmaAllocator allocator() const { return allocator_; }
  VkBuffer ring_buffer() const { return ring_buffer_; }
  void* ring_mapped() const { return ring_mapped_; }
  FramePhaseStats& phase_stats() { return phase_stats_; }
  std::size_t RetiredObjectCount() const;
  std::size_t PendingViewDestroyCount() const;
  // Pipelines and shaders made and not yet given back (or still in the
  // inbox).
  std::size_t LivePipelineAndShaderCount() const;
  const std::map<RenderPassKey, VkRenderPass>& render_passes() const { return render_passes_; }
  const std::vector<NrBindingLayoutVulkan*>& binding_layouts() const { return binding_layouts_; }

 private:
  friend class NrCmdVulkan;

  // One object given back on another thread; the others null.
  struct DeferredDestroy {
    NrTextureVulkan* texture = nullptr;
    NrBufferVulkan* buffer = nullptr;
    NrPipelineVulkan* pipeline = nullptr;
    NrShaderVulkan* shader = nullptr;
  };

  // Whether the caller may walk the recording thread's caches.
  bool OnRecordingThread() const {
    return std::this_thread::get_id() == recording_thread_.load(std::memory_order_relaxed);
  }
  void DestroyRecord(const RetiredObject& record);
  VkPipeline BuildPipeline(const NrPipelineVulkan& pipeline, VkPrimitiveTopology topology);
  void DestroyBindingLayout(NrBindingLayoutVulkan* layout);

  FramePhaseStats phase_stats_;
  NativeRhiVulkanProcessor* processor_;
  const ui::vulkan::VulkanDevice* vulkan_device_;
  NrCmdVulkan cmd_{this};
  VmaAllocator allocator_ = nullptr;

  VkBuffer ring_buffer_ = VK_NULL_HANDLE;
  VmaAllocation ring_allocation_ = nullptr;
  void* ring_mapped_ = nullptr;

  std::uint64_t frame_counter_ = 0;

  std::uint32_t ring_region_base_ = 0;
  std::uint32_t ring_used_ = 0;
  std::uint32_t ring_hops_ = 0;
  std::uint64_t ring_overflows_ = 0;
  std::uint32_t ring_frame_bytes_ = 0;
  std::uint32_t ring_peak_bytes_ = 0;
  bool ring_exhausted_reported_ = false;

  VkImage white_image_ = VK_NULL_HANDLE;
  VmaAllocation white_allocation_ = nullptr;
  VkImageView white_view_ = VK_NULL_HANDLE;
  VkBuffer white_staging_ = VK_NULL_HANDLE;
  VmaAllocation white_staging_allocation_ = nullptr;

  // Guards the live-object sets, the retire list, the pending view destroys
  // and the destroy inbox.
  mutable std::mutex mutex_;
  std::vector<RetiredObject> retired_;
  std::unordered_set<NrBufferVulkan*> live_buffers_;
  std::unordered_set<NrTextureVulkan*> live_textures_;
  std::unordered_set<NrTextureViewVulkan*> live_views_;
  std::unordered_set<NrPipelineVulkan*> live_pipelines_;
  std::unordered_set<NrShaderVulkan*> live_shaders_;
  std::vector<NrTextureViewVulkan*> pending_view_destroys_;
  std::vector<DeferredDestroy> destroy_inbox_;

  // The thread that made the device, then the one that began the last
  // frame.
  std::atomic<std::thread::id> recording_thread_{std::this_thread::get_id()};

  // The recording thread's.
  std::map<RenderPassKey, VkRenderPass> render_passes_;
  std::map<FramebufferKey, VkFramebuffer> framebuffers_;
  std::vector<VkDescriptorPool> descriptor_pools_;
  std::map<Set0Key, CachedSet> set0_sets_;
  std::map<TableKey, CachedSet> table_sets_;
  std::vector<NrBindingLayoutVulkan*> binding_layouts_;
  std::map<VkImage, NrTextureVulkan*> output_textures_;
  std::vector<NrTextureVulkan*> pending_clears_;
};

}  // namespace qel::graphics::vulkan
