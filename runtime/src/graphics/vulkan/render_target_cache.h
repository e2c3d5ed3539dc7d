#pragma once

// The Vulkan render-target cache: the Vulkan half of the EDRAM emulation
// over the backend-independent RenderTargetCache.
//
// Its path is chosen once in Initialize from the device and the settings:
// host render targets (every guest render target a Vulkan image, drawn
// through render passes and framebuffers kept in two caches here) or the
// fragment-shader-interlock path (translated pixel shaders read and write
// the EDRAM storage buffer; one render pass without attachments). The cache
// owns the EDRAM buffer and tracks its last access, so barriers are
// recorded only when the access changes or shader writes must be made
// visible.
//
// Owned by the VulkanCommandProcessor, which creates it in its context
// setup and destroys it at context shutdown; every call comes from the
// "GPU Commands" thread, so nothing here takes a lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "graphics/pipeline/render_target/cache.h"
#include "graphics/vulkan/render_target_cache_transfer.h"
#include "qel/core/cvar.h"
#include "qel/ui/vulkan/vulkan_device.h"

QEL_DECLARE_STRING(render_target_path_vulkan);
QEL_DECLARE_BOOL(vulkan_direct_resolve_fast32);
QEL_DECLARE_BOOL(vulkan_deferred_resolve_clears);
QEL_DECLARE_BOOL(vulkan_allow_inexact_rt_transfers);

namespace qel::ui::vulkan {
class SingleLayoutDescriptorSetPool;
class VulkanUploadBufferPool;
}  // namespace qel::ui::vulkan

namespace qel::memory {
class Memory;
}  // namespace qel::memory

namespace qel::graphics::vulkan {

class VulkanCommandProcessor;
class VulkanSharedMemory;
class VulkanTextureCache;
namespace render_target_shaders {
struct ShaderCode;
}  // namespace render_target_shaders

class VulkanRenderTargetCache final : public RenderTargetCache {
 public:
  // A host framebuffer and its size in pixels.
  struct Framebuffer {
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    VkExtent2D host_extent = {};
  };

  // The attachments the last update bound, for dynamic rendering: a depth
  // or stencil record is present only with its sType set.
  struct RenderingAttachments {
    VkRenderingAttachmentInfo color[4] = {};
    std::uint32_t color_count = 0;
    VkRenderingAttachmentInfo depth = {};
    VkRenderingAttachmentInfo stencil = {};
  };

  // What the next access to the EDRAM buffer is.
  enum class EdramBufferUsage : std::uint32_t {
    kFragmentShaderRead = 0,
    kFragmentShaderReadWrite = 1,
    kComputeShaderRead = 2,
    kComputeShaderWrite = 3,
    kTransferRead = 4,
    kTransferWrite = 5,
  };
  // Ordered by how strong the pending barrier must be.
  enum class EdramBufferModificationStatus : std::uint32_t {
    kUnmodified = 0,
    // Written under the interlock: a barrier only before an overlapping
    // interlocked access.
    kModifiedInFragmentInterlock = 1,
    // Written without ordering: a barrier before any further access.
    kModifiedUnordered = 2,
  };

  // The key of a host render pass; a render pass and everything built on it
  // depend only on these bits.
  union RenderPassKey {
    struct {
      // xenos::MsaaSamples of the guest: 2x stays 2x here even when the host
      // emulates it with 4 samples.
      std::uint32_t msaa_samples : 2;
      std::uint32_t depth_and_color_used : 5;  // bit 0 depth, 1 + i colour i
      std::uint32_t depth_format : 1;          // xenos::DepthRenderTargetFormat
      std::uint32_t color_0_view_format : 4;   // xenos::ColorRenderTargetFormat
      std::uint32_t color_1_view_format : 4;
      std::uint32_t color_2_view_format : 4;
      std::uint32_t color_3_view_format : 4;
      // The colour attachments are in the ownership-transfer formats.
      std::uint32_t color_rts_use_transfer_formats : 1;
      std::uint32_t : 7;
    };
    std::uint32_t key = 0;

    bool operator==(const RenderPassKey& other) const { return key == other.key; }
    xenos::ColorRenderTargetFormat color_format(std::uint32_t index) const {
      return xenos::ColorRenderTargetFormat((key >> (8 + 4 * index)) & 0xF);
    }
    void set_color_format(std::uint32_t index, xenos::ColorRenderTargetFormat format) {
      const std::uint32_t shift = 8 + 4 * index;
      key = (key & ~(std::uint32_t(0xF) << shift)) | (std::uint32_t(format) << shift);
    }
    struct Hasher {
      std::size_t operator()(const RenderPassKey& value) const {
        return std::hash<std::uint32_t>()(value.key);
      }
    };
  };
  static_assert(sizeof(RenderPassKey) == 4);

  // A framebuffer is named by its render pass, pitch and the base tiles of
  // the targets it binds (0 for unused slots).
  struct FramebufferKey {
    RenderPassKey render_pass_key;
    // Pitch in tiles at 32 bpp (bits 0-7), depth base tiles (8-18), colour
    // 0 base tiles (19-29).
    std::uint32_t pitch_depth_color_0 = 0;
    // Colour 1 base tiles (bits 0-10), colour 2 (11-21).
    std::uint32_t color_1_2 = 0;
    // Colour 3 base tiles (bits 0-10).
    std::uint32_t color_3 = 0;

    // slot: 0 depth, 1 + i colour i.
    void SetBaseTiles(std::uint32_t slot, std::uint32_t base_tiles) {
      base_tiles &= 0x7FF;
      switch (slot) {
        case 0:
          pitch_depth_color_0 = (pitch_depth_color_0 & ~(0x7FFu << 8)) | (base_tiles << 8);
          break;
        case 1:
          pitch_depth_color_0 = (pitch_depth_color_0 & ~(0x7FFu << 19)) | (base_tiles << 19);
          break;
        case 2:
          color_1_2 = (color_1_2 & ~0x7FFu) | base_tiles;
          break;
        case 3:
          color_1_2 = (color_1_2 & ~(0x7FFu << 11)) | (base_tiles << 11);
          break;
        default:
          color_3 = base_tiles;
          break;
      }
    }
    bool operator==(const FramebufferKey& other) const {
      return render_pass_key == other.render_pass_key &&
             pitch_depth_color_0 == other.pitch_depth_color_0 && color_1_2 == other.color_1_2 &&
             color_3 == other.color_3;
    }
    struct Hasher {
      std::size_t operator()(const FramebufferKey& value) const;
    };
  };
  static_assert(sizeof(FramebufferKey) == 16);

  // A resolve clear kept until a render pass binds its render target.
  struct DeferredResolveClear {
    // Guest pixels at 1x resolution.
    Transfer::Rectangle rectangle;
    // Depth: RB_DEPTH_CLEAR; colour: RB_COLOR_CLEAR low, RB_COLOR_CLEAR_LO
    // high.
    std::uint64_t value;
    std::uint32_t first_tile;
    std::uint32_t tile_count;
  };
  static_assert(sizeof(DeferredResolveClear) == 32);

  class VulkanRenderTarget final : public RenderTarget {
   public:
    // Takes ownership of every handle given; the descriptor set index is
    // returned to the cache's pool on destruction.
    VulkanRenderTarget(RenderTargetKey key, VulkanRenderTargetCache& cache, VkImage image,
                       VkDeviceMemory memory, VkImageView view_depth_color,
                       VkImageView view_depth_stencil, VkImageView view_stencil,
                       VkImageView view_color_transfer_separate,
                       std::size_t descriptor_set_index_transfer_source)
        : RenderTarget(key),
          cache_(cache),
          image_(image),
          memory_(memory),
          view_depth_color_(view_depth_color),
          view_depth_stencil_(view_depth_stencil),
          view_stencil_(view_stencil),
          view_color_transfer_separate_(view_color_transfer_separate),
          descriptor_set_index_transfer_source_(descriptor_set_index_transfer_source) {}
    ~VulkanRenderTarget() override;

    VkImage image() const { return image_; }
    // Colour: the image format; depth: the depth aspect alone (sampling).
    VkImageView view_depth_color() const { return view_depth_color_; }
    VkImageView view_depth_stencil() const { return view_depth_stencil_; }
    VkImageView view_stencil() const { return view_stencil_; }
    // Null unless the transfer format differs from the image's.
    VkImageView view_color_transfer_separate() const { return view_color_transfer_separate_; }
    VkImageView view_color_transfer() const {
      return view_color_transfer_separate_ != VK_NULL_HANDLE ? view_color_transfer_separate_
                                                             : view_depth_color_;
    }
    // Binding 0 the transfer (or main) view, for depth binding 1 the stencil
    // view, both in the shader-read-only layout.
    VkDescriptorSet GetDescriptorSetTransferSource() const;

    // The last recorded use; updated by whoever records a barrier or a pass.
    VkPipelineStageFlags current_stage_mask() const { return current_stage_mask_; }
    VkAccessFlags current_access_mask() const { return current_access_mask_; }
    VkImageLayout current_layout() const { return current_layout_; }
    void SetUsage(VkPipelineStageFlags stage_mask, VkAccessFlags access_mask,
                  VkImageLayout layout) {
      current_stage_mask_ = stage_mask;
      current_access_mask_ = access_mask;
      current_layout_ = layout;
    }

    // Scratch of one dump or one destination's transfers: the order in
    // which they met the target; all ones when unset.
    std::uint32_t temporary_sort_index() const { return temporary_sort_index_; }
    void SetTemporarySortIndex(std::uint32_t index) { temporary_sort_index_ = index; }

    // In the order deferred; owned by the cache's resolve clears.
    std::vector<DeferredResolveClear>& deferred_resolve_clears() {
      return deferred_resolve_clears_;
    }
    const std::vector<DeferredResolveClear>& deferred_resolve_clears() const {
      return deferred_resolve_clears_;
    }

   private:
    VulkanRenderTargetCache& cache_;
    VkImage image_;
    VkDeviceMemory memory_;
    VkImageView view_depth_color_;
    VkImageView view_depth_stencil_;
    VkImageView view_stencil_;
    VkImageView view_color_transfer_separate_;
    std::size_t descriptor_set_index_transfer_source_;
    VkPipelineStageFlags current_stage_mask_ = 0;
    VkAccessFlags current_access_mask_ = 0;
    VkImageLayout current_layout_ = VK_IMAGE_LAYOUT_UNDEFINED;
    std::uint32_t temporary_sort_index_ = UINT32_MAX;
    std::vector<DeferredResolveClear> deferred_resolve_clears_;
  };

  // The key of an EDRAM dump pipeline; equality and hashing on the whole
  // word.
  union DumpPipelineKey {
    struct {
      std::uint32_t msaa_samples : 2;  // xenos::MsaaSamples
      // xenos::ColorRenderTargetFormat, or xenos::DepthRenderTargetFormat.
      std::uint32_t resource_format : 4;
      std::uint32_t is_depth : 1;
      std::uint32_t : 25;
    };
    std::uint32_t key = 0;

    DumpPipelineKey() = default;
    explicit DumpPipelineKey(RenderTargetKey render_target_key) {
      msaa_samples = render_target_key.msaa_samples;
      resource_format = render_target_key.resource_format;
      is_depth = render_target_key.is_depth;
    }
    bool is_64bpp() const {
      return !is_depth && (resource_format == 5 || resource_format == 7 || resource_format == 15);
    }
    bool operator==(const DumpPipelineKey& other) const { return key == other.key; }
    bool operator<(const DumpPipelineKey& other) const { return key < other.key; }
    struct Hasher {
      std::size_t operator()(const DumpPipelineKey& value) const {
        return std::hash<std::uint32_t>()(value.key);
      }
    };
  };
  static_assert(sizeof(DumpPipelineKey) == 4);

  // What the path choice reads of the device and of the settings.
  struct DeviceCapabilities {
    ui::vulkan::VulkanDevice::Properties properties;
    // The optimal-tiling features of a format.
    std::function<VkFormatFeatureFlags(VkFormat)> format_features;
  };
  struct PathSettings {
    std::string render_target_path;
    bool gamma_render_target_as_unorm16 = true;
    bool native_2x_msaa = true;
    bool allow_inexact_rt_transfers = false;
  };
  // The outcome of the path choice: the path and the capability flags.
  struct PathChoice {
    Path path = Path::kHostRenderTargets;
    bool depth_unorm24_supported = false;
    bool r16g16_snorm_uses_sfloat = false;
    bool r16g16b16a16_snorm_uses_sfloat = false;
    bool uint16_transfer_formats_supported = true;
    bool uint32_transfer_formats_supported = true;
    bool msaa_2x_attachments_supported = false;
    bool msaa_2x_no_attachments_supported = false;
    bool gamma_render_target_as_unorm16 = false;
  };
  // Steps that need nothing but the device: logs the warnings and the info
  // line, and on a device that can take neither path the error; false then.
  static bool ChoosePath(const DeviceCapabilities& device,
                         std::uint32_t shared_memory_binding_count, const PathSettings& settings,
                         PathChoice& choice_out);

  VulkanRenderTargetCache(const RegisterFile& register_file, const memory::Memory& memory,
                          TraceWriter* trace_writer, std::uint32_t draw_resolution_scale_x,
                          std::uint32_t draw_resolution_scale_y,
                          VulkanCommandProcessor& command_processor);
  ~VulkanRenderTargetCache() override;

  // Once, by the command processor's context setup. Chooses the path and
  // creates what it needs; on failure logs, releases what it created and
  // returns false.
  bool Initialize(std::uint32_t shared_memory_binding_count);
  // Destroys every Vulkan object; may run more than once.
  void Shutdown(bool from_destructor = false);
  void ClearCache() override;

  Path GetPath() const override { return path_; }

  // Returns the pages of the transfer vertex and snapshot-restore upload
  // pools that completed submissions used.
  void CompletedSubmissionUpdated();
  // Flushes the CPU writes of the same pools.
  void EndSubmission();
  // Destroys the trace download buffer and its memory.
  void ResetTraceDownload();
  // Host path only.
  ui::vulkan::VulkanUploadBufferPool* transfer_vertex_buffer_pool() const {
    return transfer_vertex_buffer_pool_.get();
  }

  // Capability flags, settled by Initialize.
  bool depth_unorm24_supported() const { return choice_.depth_unorm24_supported; }
  bool msaa_2x_attachments_supported() const { return choice_.msaa_2x_attachments_supported; }
  bool msaa_2x_no_attachments_supported() const {
    return choice_.msaa_2x_no_attachments_supported;
  }
  bool gamma_render_target_as_unorm16() const { return choice_.gamma_render_target_as_unorm16; }
  // Whether k_16_16 / k_16_16_16_16 targets are stored as SFLOAT.
  bool r16g16_snorm_uses_sfloat() const { return choice_.r16g16_snorm_uses_sfloat; }
  bool r16g16b16a16_snorm_uses_sfloat() const { return choice_.r16g16b16a16_snorm_uses_sfloat; }
  bool uint16_transfer_formats_supported() const {
    return choice_.uint16_transfer_formats_supported;
  }
  bool uint32_transfer_formats_supported() const {
    return choice_.uint32_transfer_formats_supported;
  }
  bool depth_float24_round() const { return depth_float24_round_; }
  bool depth_float24_convert_in_pixel_shader() const {
    return depth_float24_convert_in_pixel_shader_;
  }

  VkDescriptorSetLayout descriptor_set_layout_storage_buffer() const {
    return descriptor_set_layout_storage_buffer_;
  }
  VkDescriptorSetLayout descriptor_set_layout_sampled_image() const {
    return descriptor_set_layout_sampled_image_;
  }
  VkDescriptorSetLayout descriptor_set_layout_sampled_image_x2() const {
    return descriptor_set_layout_sampled_image_x2_;
  }
  VkBuffer edram_buffer() const { return edram_buffer_; }
  VkDeviceSize edram_buffer_size() const { return edram_buffer_size_; }
  VkDescriptorSet edram_storage_buffer_descriptor_set() const {
    return edram_storage_buffer_descriptor_set_;
  }
  VkPipelineLayout resolve_copy_pipeline_layout() const { return resolve_copy_pipeline_layout_; }
  VkPipeline resolve_copy_pipeline(draw_util::ResolveCopyShaderIndex index) const {
    return resolve_copy_pipelines_[std::size_t(index)];
  }
  VkPipelineLayout host_depth_store_pipeline_layout() const {
    return host_depth_store_pipeline_layout_;
  }
  // samples_log2: 0 to 2.
  VkPipeline host_depth_store_pipeline(std::uint32_t samples_log2) const {
    return host_depth_store_pipelines_[samples_log2];
  }
  VkShaderModule transfer_passthrough_vertex_shader() const {
    return transfer_passthrough_vertex_shader_;
  }
  std::uint32_t resolve_copy_push_constants_size() const {
    return resolve_copy_push_constants_size_;
  }
  VkRenderPass fsi_render_pass() const { return fsi_render_pass_; }
  const Framebuffer& fsi_framebuffer() const { return fsi_framebuffer_; }

  // The EDRAM buffer's barrier tracking.
  static void GetEdramBufferUsageMasks(EdramBufferUsage usage, VkPipelineStageFlags& stage_mask_out,
                                       VkAccessFlags& access_mask_out);
  void UseEdramBuffer(EdramBufferUsage new_usage);
  void MarkEdramBufferModified(EdramBufferModificationStatus modification_status);
  void CommitEdramBufferShaderWrites(EdramBufferModificationStatus commit_status);
  EdramBufferUsage edram_buffer_usage() const { return edram_buffer_usage_; }
  EdramBufferModificationStatus edram_buffer_modification_status() const {
    return edram_buffer_modification_status_;
  }

  // Host formats.
  VkFormat GetColorVulkanFormat(xenos::ColorRenderTargetFormat format) const;
  VkFormat GetDepthVulkanFormat(xenos::DepthRenderTargetFormat format) const;
  VkFormat GetColorOwnershipTransferVulkanFormat(xenos::ColorRenderTargetFormat format,
                                                 xenos::MsaaSamples msaa_samples,
                                                 bool* is_integer_out = nullptr) const;
  bool IsColor16FormatFloatLike(xenos::ColorRenderTargetFormat format) const;
  // The host sample count of a guest one.
  VkSampleCountFlagBits GetHostSampleCount(xenos::MsaaSamples msaa_samples,
                                           bool with_attachments) const;

  // Created on first request and kept; null when it cannot be created, also
  // on later requests for the same key.
  VkRenderPass GetHostRenderTargetsRenderPass(RenderPassKey key);
  // render_targets: depth, then colours 0-3; only the slots used by the key
  // are read. Null on failure (not remembered: retried next time).
  const Framebuffer* GetHostRenderTargetsFramebuffer(RenderPassKey render_pass_key,
                                                     std::uint32_t pitch_tiles_at_32bpp,
                                                     const RenderTarget* const* render_targets);
  std::size_t render_pass_count() const { return render_passes_.size(); }
  std::size_t framebuffer_count() const { return framebuffers_.size(); }

  // The state the render-target update leaves: what the draw binds.
  void SetLastUpdate(RenderPassKey render_pass_key, VkRenderPass render_pass,
                     std::uint32_t pitch_tiles_at_32bpp, const RenderTarget* const* render_targets,
                     const Framebuffer* framebuffer);
  RenderPassKey last_update_render_pass_key() const { return last_update_render_pass_key_; }
  VkRenderPass last_update_render_pass() const { return last_update_render_pass_; }
  const Framebuffer* last_update_framebuffer() const { return last_update_framebuffer_; }
  // Dynamic-rendering attachments of the render targets the last update
  // bound.
  const RenderingAttachments& GetLastUpdateRenderingAttachments() const {
    return last_update_rendering_attachments_;
  }
  void SetLastUpdateRenderingAttachments(const RenderingAttachments& attachments) {
    last_update_rendering_attachments_ = attachments;
    last_update_rendering_attachments_built_ = false;
  }
  // How many times the update's state was set (its attachments rebuilt);
  // an update binding what the last one bound keeps it. For tests.
  std::uint64_t last_update_set_count() const { return last_update_set_count_; }
  // Records, inside the render pass just entered, the deferred resolve
  // clears of the render targets it binds. A target with a clear reaching
  // beyond the extent has all its clears flushed in a pass of its own
  // first, and the pass is entered again, so no clear is replayed later
  // over newer drawing.
  void FlushDeferredResolveClearsIntoEnteredRenderPass(VkExtent2D extent);

  // EDRAM dumps: writes the contents of every host render target owning a
  // part of the range (base tile, row length used and rows, in rows of
  // `pitch` tiles) into the EDRAM buffer, recorded into the current
  // submission. False when a rectangle was skipped because its pipeline
  // could not be created; the other rectangles are dumped still.
  bool DumpRenderTargets(std::uint32_t dump_base, std::uint32_t dump_row_length_used,
                         std::uint32_t dump_rows, std::uint32_t dump_pitch);
  // Built on first use and kept, null included.
  VkPipeline GetDumpPipeline(DumpPipelineKey key);
  VkPipelineLayout dump_pipeline_layout(bool is_depth) const {
    return is_depth ? dump_pipeline_layout_depth_ : dump_pipeline_layout_color_;
  }
  // The SPIR-V of a dump pipeline's compute shader (empty on failure).
  std::vector<std::uint32_t> GetDumpShader(DumpPipelineKey key) const;

  // Trace downloads and snapshot restores, at a draw resolution scale of 1
  // only. Submit records the copy of the whole EDRAM into a readback buffer;
  // true when the completion half must run after the submission completed.
  bool InitializeTraceSubmitDownloads();
  void InitializeTraceCompleteDownloads();
  // Copies the 10 MiB snapshot into upload memory at once and records its
  // upload into the EDRAM buffer, or on the host path into a k_32_FLOAT
  // render target covering all of EDRAM.
  void RestoreEdramSnapshot(const void* snapshot);
  // Logs the render targets of the last update (warning level).
  void DebugLogLastUpdateRenderTargetsForTeamProfileBackgroundDraw(std::uint64_t frame) const;

  // Ownership transfers: the fragment shader of a key (built on first use
  // and kept, null included: a failure is logged once) and the pipelines of
  // a key, elements 0 to 2^dest_samples - 1 on devices without sample-rate
  // shading, else element 0 only; null when they cannot be made, also on
  // later requests.
  VkShaderModule GetTransferShader(TransferShaderKey key);
  const VkPipeline* GetTransferPipelines(TransferPipelineKey key);
  // What the transfer shader generator reads of the cache and the device.
  TransferShaderOptions GetTransferShaderOptions() const;
  VkPipelineLayout transfer_pipeline_layout(TransferLayoutKind kind) const {
    return transfer_pipeline_layouts_[std::size_t(kind)];
  }

  // Binds the draw's render targets: the base's update, then on the host
  // path the ownership transfers it listed, the render pass, the
  // framebuffer and the attachment barriers; on the interlock path the
  // EDRAM buffer ordered for interlocked fragment access. False when the
  // base fails or no render pass or framebuffer can be had; the last-update
  // state is then left as it was.
  bool Update(bool is_rasterization_done, std::uint32_t normalized_depth_control,
              std::uint32_t normalized_color_mask, const Shader& vertex_shader) override;
  // Records the copies that make each destination hold the EDRAM contents
  // of its transfers' tile ranges (one render pass per destination), and,
  // when both the values and the rectangle (1x guest pixels) are given, a
  // clear of every destination to its value in the same pass. Called by the
  // update with the five bound targets and by resolves with the depth and
  // colour targets to clear; public for the backend's tests.
  void PerformTransfersAndResolveClears(std::uint32_t render_target_count,
                                        RenderTarget* const* render_targets,
                                        const std::vector<Transfer>* render_target_transfers,
                                        const std::uint64_t* render_target_resolve_clear_values,
                                        const Transfer::Rectangle* resolve_clear_rectangle);
  // The host clear values of a guest clear value; with
  // use_transfer_format the colour one is for the attachment's
  // ownership-transfer view.
  VkClearColorValue GetResolveClearColorValue(RenderTargetKey key, std::uint64_t value,
                                              bool use_transfer_format) const;
  VkClearDepthStencilValue GetResolveClearDepthStencilValue(RenderTargetKey key,
                                                            std::uint64_t value) const;
  // Resolves (render_target_cache_resolve.cc). Resolve performs one guest
  // copy with its clears; written_address_out and written_length_out get
  // the guest range the copy may have written (0, 0 when nothing was
  // copied), and resolve_info_out, when given, the decoded resolve, whose
  // rectangle tells which bytes of the range the copy wrote. False when the
  // copy cannot be decoded or a copy step failed; clears still run unless
  // the dump or the scaled range mapping failed.
  bool Resolve(const memory::Memory& memory, VulkanSharedMemory& shared_memory,
               VulkanTextureCache& texture_cache, std::uint32_t& written_address_out,
               std::uint32_t& written_length_out, bool diagnostic,
               draw_util::ResolveInfo* resolve_info_out = nullptr);
  // The fast 32-bpp copy straight from host render targets; false when the
  // dump path must run.
  bool TryResolveCopyDirectly(const draw_util::ResolveInfo& resolve_info,
                              draw_util::ResolveCopyShaderIndex copy_shader, bool scaled,
                              VulkanSharedMemory& shared_memory,
                              const draw_util::ResolveCopyShaderConstants& copy_constants);
  // Built on first request for a kind and sample count and kept, null
  // included; null above two samples.
  VkPipeline GetDirectResolveFast32Pipeline(bool is_depth, xenos::MsaaSamples msaa_samples);
  // The GLSL text of a direct-resolve shader.
  static std::string GetDirectResolveFast32Source(bool is_depth, xenos::MsaaSamples msaa_samples);
  VkPipelineLayout direct_resolve_pipeline_layout(bool is_depth);
  void DeferResolveClear(VulkanRenderTarget& render_target, const Transfer::Rectangle& rectangle,
                         std::uint64_t value);
  // Records every deferred clear of the target in a render pass of its own.
  void FlushDeferredResolveClears(VulkanRenderTarget& render_target);
  // Flushes the targets whose deferred clears touch the tile range, taken
  // on the ring of 2048 EDRAM tiles.
  void FlushDeferredResolveClearsBeforeEdramRead(std::uint32_t first_tile,
                                                 std::uint32_t tile_count);
  struct DeferredResolveClearStatistics {
    std::uint64_t deferred = 0;
    std::uint64_t pass_entry_flushed = 0;
    std::uint64_t standalone_flushed = 0;
    std::uint64_t immediate = 0;
  };
  const DeferredResolveClearStatistics& deferred_resolve_clear_statistics() const {
    return deferred_resolve_clear_statistics_;
  }
  // Restores the per-process budget of direct-resolve fallback lines and
  // the first-time messages, for tests.
  static void ResetResolveLogBudgets();
  const std::vector<VulkanRenderTarget*>& render_targets_with_deferred_resolve_clears() const {
    return render_targets_with_deferred_resolve_clears_;
  }

  // How many transfer invocations the scratch vector can hold without
  // growing.
  std::size_t transfer_invocations_capacity() const {
    return current_transfer_invocations_.capacity();
  }

  // The base's render-target creation, public for the backend's tests and
  // the update.
  RenderTarget* CreateRenderTarget(RenderTargetKey key) override;
  std::uint32_t GetMaxRenderTargetWidth() const override;
  std::uint32_t GetMaxRenderTargetHeight() const override;
  using RenderTargetCache::GetRenderTargetHeight;

 protected:
  bool IsGammaFormatHostStorageSeparate() const override {
    return choice_.gamma_render_target_as_unorm16;
  }
  bool IsHostDepthEncodingDifferent(xenos::DepthRenderTargetFormat format) const override;
  void RequestPixelShaderInterlockBarrier() override;

 private:
  friend class VulkanRenderTarget;
  static constexpr std::uint32_t kTransferPipelineLayoutCount = 8;
  static constexpr std::uint32_t kDescriptorSetsPerPoolPage = 256;

  const ui::vulkan::VulkanDevice& device() const;
  bool CreatePipelineLayout(const VkDescriptorSetLayout* set_layouts, std::uint32_t set_count,
                            VkShaderStageFlags push_constant_stages,
                            std::uint32_t push_constants_size, VkPipelineLayout& layout_out) const;
  void DestroyFramebuffersAndRenderPasses();
  // Transfer shaders and pipelines.
  void DestroyTransferObjects();
  // Null on failure, not logged here.
  VkPipeline CreateEdramComputePipeline(VkPipelineLayout layout,
                                        const render_target_shaders::ShaderCode& code,
                                        const char* debug_name) const;
  RenderingAttachments BuildRenderingAttachments(const RenderTarget* const* render_targets) const;
  // Forgets deferred clears without recording them, and destroys the
  // direct-resolve objects when asked.
  void DropDeferredResolveClears();
  void ForgetDeferredResolveClears(VulkanRenderTarget& render_target);
  void DestroyDirectResolveObjects();

  VulkanCommandProcessor& command_processor_;
  TraceWriter* trace_writer_;

  Path path_ = Path::kHostRenderTargets;
  PathChoice choice_;
  bool depth_float24_round_ = false;
  bool depth_float24_convert_in_pixel_shader_ = false;

  VkDescriptorSetLayout descriptor_set_layout_storage_buffer_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout descriptor_set_layout_sampled_image_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout descriptor_set_layout_sampled_image_x2_ = VK_NULL_HANDLE;
  std::unique_ptr<ui::vulkan::SingleLayoutDescriptorSetPool> descriptor_set_pool_sampled_image_;
  std::unique_ptr<ui::vulkan::SingleLayoutDescriptorSetPool>
      descriptor_set_pool_sampled_image_x2_;

  VkBuffer edram_buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory edram_buffer_memory_ = VK_NULL_HANDLE;
  VkDeviceSize edram_buffer_size_ = 0;
  EdramBufferUsage edram_buffer_usage_ = EdramBufferUsage::kFragmentShaderRead;
  EdramBufferModificationStatus edram_buffer_modification_status_ =
      EdramBufferModificationStatus::kUnmodified;
  VkDescriptorPool edram_storage_buffer_descriptor_pool_ = VK_NULL_HANDLE;
  VkDescriptorSet edram_storage_buffer_descriptor_set_ = VK_NULL_HANDLE;

  VkPipelineLayout resolve_copy_pipeline_layout_ = VK_NULL_HANDLE;
  std::uint32_t resolve_copy_push_constants_size_ = 0;
  std::array<VkPipeline, std::size_t(draw_util::ResolveCopyShaderIndex::kCount)>
      resolve_copy_pipelines_ = {};
  VkPipelineLayout resolve_fsi_clear_pipeline_layout_ = VK_NULL_HANDLE;
  VkPipeline resolve_fsi_clear_32bpp_pipeline_ = VK_NULL_HANDLE;
  VkPipeline resolve_fsi_clear_64bpp_pipeline_ = VK_NULL_HANDLE;
  VkPipelineLayout host_depth_store_pipeline_layout_ = VK_NULL_HANDLE;
  // 1, 2 and 4 samples.
  std::array<VkPipeline, 3> host_depth_store_pipelines_ = {};
  VkShaderModule transfer_passthrough_vertex_shader_ = VK_NULL_HANDLE;
  std::array<VkPipelineLayout, kTransferPipelineLayoutCount> transfer_pipeline_layouts_ = {};
  VkPipelineLayout dump_pipeline_layout_color_ = VK_NULL_HANDLE;
  VkPipelineLayout dump_pipeline_layout_depth_ = VK_NULL_HANDLE;

  VkRenderPass fsi_render_pass_ = VK_NULL_HANDLE;
  Framebuffer fsi_framebuffer_;

  std::unique_ptr<ui::vulkan::VulkanUploadBufferPool> transfer_vertex_buffer_pool_;
  std::unique_ptr<ui::vulkan::VulkanUploadBufferPool> edram_snapshot_restore_pool_;
  VkBuffer edram_snapshot_download_buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory edram_snapshot_download_buffer_memory_ = VK_NULL_HANDLE;
  std::uint32_t edram_snapshot_download_memory_type_ = UINT32_MAX;
  VkDeviceSize edram_snapshot_download_allocation_size_ = 0;

  // Null values record keys whose creation failed.
  std::unordered_map<DumpPipelineKey, VkPipeline, DumpPipelineKey::Hasher> dump_pipelines_;
  // Null values record keys whose creation failed.
  std::unordered_map<RenderPassKey, VkRenderPass, RenderPassKey::Hasher> render_passes_;
  std::unordered_map<FramebufferKey, Framebuffer, FramebufferKey::Hasher> framebuffers_;
  // Null values record keys whose creation failed.
  std::unordered_map<TransferShaderKey, VkShaderModule, TransferShaderKey::Hasher>
      transfer_shaders_;
  // An entry with a null element 0 records a failed key.
  std::unordered_map<TransferPipelineKey, std::array<VkPipeline, 4>, TransferPipelineKey::Hasher>
      transfer_pipelines_;

  // One transfer draw: a copy of the transfer and its fragment shader.
  // Ordered by shader key, then by the source's sort number, then by the
  // first tile, so that equal pipelines and sources are adjacent.
  struct TransferInvocation {
    Transfer transfer;
    TransferShaderKey shader_key;
    bool operator<(const TransferInvocation& other) const;
  };
  // Reused by every destination of every call; cleared, never shrunk.
  std::vector<TransferInvocation> current_transfer_invocations_;

  RenderPassKey last_update_render_pass_key_;
  VkRenderPass last_update_render_pass_ = VK_NULL_HANDLE;
  std::uint32_t last_update_framebuffer_pitch_tiles_at_32bpp_ = 0;
  const RenderTarget* last_update_framebuffer_attachments_[kSlotCount] = {};
  const Framebuffer* last_update_framebuffer_ = nullptr;
  RenderingAttachments last_update_rendering_attachments_;
  // The attachments are SetLastUpdate's own for the targets above (not
  // the interlock path's, not set from outside).
  bool last_update_rendering_attachments_built_ = false;
  std::uint64_t last_update_set_count_ = 0;

  // Resolves and resolve clears.
  std::vector<VulkanRenderTarget*> render_targets_with_deferred_resolve_clears_;
  std::vector<VulkanRenderTarget*> deferred_resolve_clear_scratch_;
  DeferredResolveClearStatistics deferred_resolve_clear_statistics_;
  // Colour, then depth; made on first use.
  std::array<VkPipelineLayout, 2> direct_resolve_pipeline_layouts_ = {};
  std::array<bool, 2> direct_resolve_pipeline_layouts_attempted_ = {};
  // [is_depth][samples_log2].
  std::array<std::array<VkPipeline, 3>, 2> direct_resolve_pipelines_ = {};
  std::array<std::array<bool, 3>, 2> direct_resolve_pipelines_attempted_ = {};
};

}  // namespace qel::graphics::vulkan
