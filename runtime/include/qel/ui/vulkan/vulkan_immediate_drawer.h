#pragma once

// The Vulkan immediate drawer: textured, vertex-coloured triangles and lines
// with optional scissors, drawn by the UI (the ImGui drawer) into the Vulkan
// presenter's render pass while it paints.
//
// Its pipelines are made for the presenter's render pass format at the first
// Begin that sees it. Every texture has a combined image sampler set of its
// own from pools of 64 that the drawer manages; its pixels travel through a
// dedicated upload buffer, recorded at End into the presenter's UI setup
// command buffer, which runs before the paint's command buffer. What the GPU
// may still read is released by the presenter's UI submission indices.
//
// Made by the Vulkan provider; the application attaches it to the Vulkan
// presenter with SetPresenter. UI thread only, no locks. Textures outlive
// the drawer as inert objects when their owners keep them longer.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "qel/ui/immediate_drawer.h"
#include "qel/ui/vulkan/ui_samplers.h"
#include "qel/ui/vulkan/vulkan_device.h"
#include "qel/ui/vulkan/vulkan_upload_buffer_pool.h"

namespace qel::ui::vulkan {

class VulkanImmediateDrawer final : public ImmediateDrawer {
 public:
  static constexpr std::uint32_t kDescriptorSetsPerPool = 64;
  static constexpr std::uint32_t kNoDescriptor = UINT32_MAX;
  static constexpr std::size_t kVertexIndexPoolPageSize = 0x200000;

  class VulkanImmediateTexture final : public ImmediateTexture {
   public:
    struct Resource {
      VkImage image = VK_NULL_HANDLE;
      // Dedicated to the image.
      VkDeviceMemory memory = VK_NULL_HANDLE;
      VkImageView view = VK_NULL_HANDLE;
      std::uint32_t descriptor_index = kNoDescriptor;
    };

    VulkanImmediateTexture(std::uint32_t width, std::uint32_t height)
        : ImmediateTexture(width, height) {}
    ~VulkanImmediateTexture() override;

    // Null when creation failed or the drawer is gone: then the texture is
    // inert and draws as the blank texture.
    VulkanImmediateDrawer* immediate_drawer() const { return immediate_drawer_; }
    const Resource& resource() const { return resource_; }
    // Whether its pixels still wait for an End with a setup command buffer.
    bool upload_pending() const { return pending_upload_index_ != SIZE_MAX; }
    std::uint64_t last_usage_submission_index() const { return last_usage_submission_index_; }

   private:
    friend class VulkanImmediateDrawer;

    VulkanImmediateDrawer* immediate_drawer_ = nullptr;
    // Position in the drawer's texture list.
    std::size_t immediate_drawer_index_ = 0;
    Resource resource_;
    std::size_t pending_upload_index_ = SIZE_MAX;
    std::uint64_t last_usage_submission_index_ = 0;
  };

  // Null on failure, after a log line.
  static std::unique_ptr<VulkanImmediateDrawer> Create(const VulkanDevice* vulkan_device,
                                                       const UISamplers* ui_samplers);
  ~VulkanImmediateDrawer() override;

  // data may be null: the texture is then opaque white.
  std::unique_ptr<ImmediateTexture> CreateTexture(std::uint32_t width, std::uint32_t height,
                                                  ImmediateTextureFilter filter, bool is_repeated,
                                                  const std::uint8_t* data) override;
  // The context must be the Vulkan presenter's VulkanUIDrawContext.
  void Begin(UIDrawContext& ui_draw_context, float coordinate_space_width,
             float coordinate_space_height) override;
  void BeginDrawBatch(const ImmediateDrawBatch& batch) override;
  void Draw(const ImmediateDraw& draw) override;
  void EndDrawBatch() override;
  void End() override;

  // Observers for tests and diagnostics.
  std::uint32_t blank_texture_descriptor_index() const {
    return blank_texture_.descriptor_index;
  }
  std::size_t descriptor_pool_count() const { return texture_descriptor_pools_.size(); }
  std::size_t pending_upload_count() const { return texture_uploads_pending_.size(); }
  std::size_t submitted_upload_buffer_count() const { return texture_upload_buffers_submitted_.size(); }
  std::size_t textures_awaiting_release_count() const { return textures_pending_release_.size(); }
  std::uint64_t current_submission_index() const { return current_submission_index_; }
  std::uint64_t completed_submission_index() const { return completed_submission_index_; }
  VkFormat pipeline_render_pass_format() const { return pipeline_render_pass_format_; }

 protected:
  void OnLeavePresenter() override;

 private:
  struct PendingTextureUpload {
    // Null for the blank texture.
    VulkanImmediateTexture* texture;
    // Null when the texture has no pixel data.
    VkBuffer buffer;
    VkDeviceMemory buffer_memory;
    VkImage image;
    std::uint32_t width;
    std::uint32_t height;
  };

  struct SubmittedTextureUploadBuffer {
    VkBuffer buffer;
    VkDeviceMemory buffer_memory;
    std::uint64_t submission_index;
  };

  struct TextureDescriptorPool {
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet sets[kDescriptorSetsPerPool] = {};
    std::uint32_t index = 0;
    std::uint32_t unallocated_count = kDescriptorSetsPerPool;
    // Bit i: set i is free for reuse.
    std::uint64_t recycled_bits = 0;
    TextureDescriptorPool* unallocated_next = nullptr;
    TextureDescriptorPool* recycled_next = nullptr;
  };

  VulkanImmediateDrawer(const VulkanDevice* vulkan_device, const UISamplers* ui_samplers)
      : vulkan_device_(vulkan_device), ui_samplers_(ui_samplers) {}
  bool Initialize();
  bool EnsurePipelinesCreatedForCurrentRenderPass(VkRenderPass render_pass, VkFormat format);
  bool CreateTextureResource(std::uint32_t width, std::uint32_t height,
                             ImmediateTextureFilter filter, bool is_repeated,
                             const std::uint8_t* data, VulkanImmediateTexture::Resource& resource,
                             std::size_t& pending_upload_index);
  void DestroyTextureResource(VulkanImmediateTexture::Resource& resource);
  std::uint32_t AllocateTextureDescriptor();
  void FreeTextureDescriptor(std::uint32_t descriptor_index);
  VkDescriptorSet GetTextureDescriptor(std::uint32_t descriptor_index) const;
  void OnImmediateTextureDestroyed(VulkanImmediateTexture& texture);
  // Waits for the current submission on the attached presenter's UI
  // timeline.
  void AwaitCurrentSubmission();
  // The presenter's UI setup command buffer of this paint, asked for once;
  // null when it gave none.
  VkCommandBuffer AcquireSetupCommandBuffer();

  const VulkanDevice* vulkan_device_;
  const UISamplers* ui_samplers_;
  VkDescriptorSetLayout texture_descriptor_set_layout_ = VK_NULL_HANDLE;
  std::vector<std::unique_ptr<TextureDescriptorPool>> texture_descriptor_pools_;
  TextureDescriptorPool* texture_descriptor_pool_unallocated_first_ = nullptr;
  TextureDescriptorPool* texture_descriptor_pool_recycled_first_ = nullptr;
  VulkanImmediateTexture::Resource blank_texture_;
  bool blank_texture_upload_pending_ = false;
  std::vector<VulkanImmediateTexture*> textures_;
  std::vector<PendingTextureUpload> texture_uploads_pending_;
  std::deque<SubmittedTextureUploadBuffer> texture_upload_buffers_submitted_;
  std::vector<std::pair<VulkanImmediateTexture::Resource, std::uint64_t>>
      textures_pending_release_;
  std::unique_ptr<VulkanUploadBufferPool> vertex_buffer_pool_;
  VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
  VkFormat pipeline_render_pass_format_ = VK_FORMAT_UNDEFINED;
  VkPipeline pipeline_triangle_ = VK_NULL_HANDLE;
  VkPipeline pipeline_line_ = VK_NULL_HANDLE;
  std::uint64_t current_submission_index_ = 0;
  std::uint64_t completed_submission_index_ = 0;
  // Between Begin and End: the paint's command buffer, null when Begin could
  // not prepare drawing.
  VkCommandBuffer command_buffer_ = VK_NULL_HANDLE;
  // Between Begin and End: where this paint's uploads are recorded, once
  // asked for.
  VkCommandBuffer setup_command_buffer_ = VK_NULL_HANDLE;
  bool setup_command_buffer_requested_ = false;
  VkRect2D bound_scissor_ = {};
  VkPipeline bound_pipeline_ = VK_NULL_HANDLE;
  std::uint32_t bound_texture_descriptor_index_ = kNoDescriptor;
  bool batch_open_ = false;
  bool batch_has_index_buffer_ = false;
  // Of the open batch, so that no draw reads past its data.
  std::uint32_t batch_vertex_count_ = 0;
  std::uint32_t batch_index_count_ = 0;
};

}  // namespace qel::ui::vulkan
