// Transient descriptor sets, texture set layouts and guest pipeline
// layouts, the scratch GPU buffer, external pipelines and the dynamic
// viewport and scissor of the Vulkan command processor.

#include <cmath>
#include <cstring>

#include "graphics/vulkan/command_processor.h"
#include "qel/core/logging.h"
#include "qel/ui/vulkan/linked_type_descriptor_set_allocator.h"
#include "qel/ui/vulkan/vulkan_util.h"

namespace qel::graphics::vulkan {

void VulkanCommandProcessor::CreateDescriptorSetAllocators() {
  const ui::vulkan::VulkanDevice* vulkan_device = GetVulkanDevice();
  // Pages sized for a frame's worth of small sets each.
  const VkDescriptorPoolSize uniform_page = {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 16384};
  // Dividing by the buffers in one constants set gives the sets that use up the page's
  // descriptors. With 5 buffers a set it would be 3276 sets, taking 16380 of the 16384.
  uniform_buffer_pool_ = std::make_unique<ui::vulkan::LinkedTypeDescriptorSetAllocator>(
      vulkan_device, &uniform_page, 1, 16384 / kConstantBufferCount);
  // A compute pair takes two storage buffers and the other layouts one, so 1024 descriptors serve
  // 1024 single sets or 512 pairs.
  const VkDescriptorPoolSize storage_page = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1024};
  storage_buffer_pool_ = std::make_unique<ui::vulkan::LinkedTypeDescriptorSetAllocator>(
      vulkan_device, &storage_page, 1, 1024);
  const VkDescriptorPoolSize texture_page[] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 16384},
                                               {VK_DESCRIPTOR_TYPE_SAMPLER, 16384}};
  texture_sampler_pool_ = std::make_unique<ui::vulkan::LinkedTypeDescriptorSetAllocator>(
      vulkan_device, texture_page, 2, 4096);
}

// Takes a set of this layout from its free list before asking the pool for a new one, then queues
// it under the current frame. The caller may use it until that frame completes and
// ReclaimSingleTransientDescriptors puts it back. A recycled set still holds its old descriptors,
// so it has to be written before it is bound. VK_NULL_HANDLE, with nothing queued, means the pool
// is absent or could not allocate.
VkDescriptorSet VulkanCommandProcessor::AllocateSingleTransientDescriptor(
    SingleTransientDescriptorLayout layout) {
  std::vector<VkDescriptorSet>& free_sets =
      single_transient_descriptors_free_[std::uint32_t(layout)];
  VkDescriptorSet set;
  if (!free_sets.empty()) {
    set = free_sets.back();
    free_sets.pop_back();
  } else {
    if (!storage_buffer_pool_) return VK_NULL_HANDLE;
    const VkDescriptorPoolSize count = {
        VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
        layout == SingleTransientDescriptorLayout::kStorageBufferPairCompute ? 2u : 1u};
    set = storage_buffer_pool_->Allocate(GetSingleTransientDescriptorLayout(layout), &count, 1);
    if (set == VK_NULL_HANDLE) return VK_NULL_HANDLE;
  }
  // Entries go in with the current frame number, which keeps the queue in frame order. The reclaim
  // relies on that order, as it stops at the first unfinished entry.
  single_transient_descriptors_used_.push_back({frame_current_, layout, set});
  return set;
}

// Moves the sets of completed frames from the front of the queue to the free list of their layout.
// With frame_completed_ at 7, entries of frames 6, 7, 7 and 8 give back three sets; the last one
// stays, as the GPU may still read it.
void VulkanCommandProcessor::ReclaimSingleTransientDescriptors() {
  while (!single_transient_descriptors_used_.empty() &&
         single_transient_descriptors_used_.front().frame <= frame_completed_) {
    // A reference into the queue, so the set has to be copied to the free list before pop_front
    // destroys the entry.
    const UsedSingleTransientDescriptor& used = single_transient_descriptors_used_.front();
    single_transient_descriptors_free_[std::uint32_t(used.layout)].push_back(used.set);
    single_transient_descriptors_used_.pop_front();
  }
}

// No handle given out earlier may outlive the pool resets, so the free lists, the used queue and
// the draw's own descriptors are dropped first. A handle left in a free list would be handed out
// again as if it were still allocated. The GPU must have finished with the sets by the time this
// is called.
void VulkanCommandProcessor::ClearTransientDescriptorPools() {
  for (auto& free_sets : single_transient_descriptors_free_) free_sets.clear();
  single_transient_descriptors_used_.clear();
  ClearDrawBindingsDescriptors();
  if (texture_sampler_pool_) texture_sampler_pool_->Reset();
  if (storage_buffer_pool_) storage_buffer_pool_->Reset();
  if (uniform_buffer_pool_) uniform_buffer_pool_->Reset();
}

// Finds or creates the set layout for one stage: the sampled images first, the samplers right
// after them. Shaders with equal counts share a layout, and a stage without either gets the common
// empty one. A failed creation returns VK_NULL_HANDLE and is not cached, so a later call tries
// again.
VkDescriptorSetLayout VulkanCommandProcessor::GetTextureDescriptorSetLayout(
    bool is_vertex, std::size_t texture_count, std::size_t sampler_count) {
  if (!texture_count && !sampler_count) return descriptor_set_layout_empty_;
  // The texture count takes bits 0 to 15, the sampler count bits 16 to 30 and the vertex stage bit
  // 31: 3 textures and 2 samplers of a vertex shader give 0x80020003. The counts must fit their
  // fields, or two different layouts would share a key.
  const std::uint32_t key = std::uint32_t(texture_count & 0xFFFF) |
                            (std::uint32_t(sampler_count & 0x7FFF) << 16) |
                            (is_vertex ? 0x80000000u : 0);
  auto found = descriptor_set_layouts_textures_.find(key);
  if (found != descriptor_set_layouts_textures_.end()) return found->second;

  const VkShaderStageFlags stages =
      is_vertex ? guest_shader_vertex_stages_ : VkShaderStageFlags(VK_SHADER_STAGE_FRAGMENT_BIT);
  // A member reused between calls to keep its storage. The create info points into it, so it must
  // stay unchanged until the layout has been created.
  descriptor_set_layout_bindings_temp_.clear();
  descriptor_set_layout_bindings_temp_.reserve(texture_count + sampler_count);
  for (std::size_t i = 0; i < texture_count + sampler_count; ++i) {
    VkDescriptorSetLayoutBinding& binding = descriptor_set_layout_bindings_temp_.emplace_back();
    binding.binding = std::uint32_t(i);
    // With 3 textures and 2 samplers, bindings 0 to 2 are images and bindings 3 and 4 are
    // samplers.
    binding.descriptorType =
        i < texture_count ? VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLER;
    binding.descriptorCount = 1;
    binding.stageFlags = stages;
    binding.pImmutableSamplers = nullptr;
  }
  VkDescriptorSetLayoutCreateInfo layout_info = {};
  layout_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  layout_info.bindingCount = std::uint32_t(descriptor_set_layout_bindings_temp_.size());
  layout_info.pBindings = descriptor_set_layout_bindings_temp_.data();
  const ui::vulkan::VulkanDevice* vulkan_device = GetVulkanDevice();
  VkDescriptorSetLayout layout;
  if (vulkan_device->functions().vkCreateDescriptorSetLayout(vulkan_device->device(), &layout_info,
                                                             nullptr, &layout) != VK_SUCCESS) {
    return VK_NULL_HANDLE;
  }
  descriptor_set_layouts_textures_.emplace(key, layout);
  return layout;
}

// Returns the layout cached under the four counts, or builds it from the set layouts of both
// stages. The pointer leads into pipeline_layouts_ and stays the map's property. Null means a
// failure that was logged but not remembered, so the next draw with these counts tries again.
const VulkanPipelineCache::PipelineLayoutProvider* VulkanCommandProcessor::GetPipelineLayout(
    std::size_t texture_count_pixel, std::size_t sampler_count_pixel,
    std::size_t texture_count_vertex, std::size_t sampler_count_vertex) {
  // Sixteen bits for each count, pixel below vertex: 2 pixel textures, 1 pixel sampler, 3 vertex
  // textures and no vertex sampler give 0x0000000300010002.
  const std::uint64_t key = std::uint64_t(texture_count_pixel & 0xFFFF) |
                            (std::uint64_t(sampler_count_pixel & 0xFFFF) << 16) |
                            (std::uint64_t(texture_count_vertex & 0xFFFF) << 32) |
                            (std::uint64_t(sampler_count_vertex & 0xFFFF) << 48);
  auto found = pipeline_layouts_.find(key);
  if (found != pipeline_layouts_.end()) return &found->second;

  const VkDescriptorSetLayout textures_vertex =
      GetTextureDescriptorSetLayout(true, texture_count_vertex, sampler_count_vertex);
  if (textures_vertex == VK_NULL_HANDLE) {
    QEL_LOG_ERROR(log::gpu(),
                  "Failed to obtain a Vulkan descriptor set layout for {} sampled images and {} "
                  "samplers for guest vertex shaders",
                  texture_count_vertex, sampler_count_vertex);
    return nullptr;
  }
  const VkDescriptorSetLayout textures_pixel =
      GetTextureDescriptorSetLayout(false, texture_count_pixel, sampler_count_pixel);
  if (textures_pixel == VK_NULL_HANDLE) {
    QEL_LOG_ERROR(log::gpu(),
                  "Failed to obtain a Vulkan descriptor set layout for {} sampled images and {} "
                  "samplers for guest pixel shaders",
                  texture_count_pixel, sampler_count_pixel);
    return nullptr;
  }
  // The position in this array is the set number, so the order must agree with the shaders and
  // with the code binding the sets: 0 shared memory and EDRAM, 1 constants, 2 vertex textures, 3
  // pixel textures.
  const VkDescriptorSetLayout set_layouts[] = {descriptor_set_layout_shared_memory_and_edram_,
                                               descriptor_set_layout_constants_, textures_vertex,
                                               textures_pixel};
  VkPipelineLayoutCreateInfo layout_info = {};
  layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout_info.setLayoutCount = std::uint32_t(std::size(set_layouts));
  layout_info.pSetLayouts = set_layouts;
  const ui::vulkan::VulkanDevice* vulkan_device = GetVulkanDevice();
  VkPipelineLayout pipeline_layout;
  if (vulkan_device->functions().vkCreatePipelineLayout(vulkan_device->device(), &layout_info,
                                                        nullptr, &pipeline_layout) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::gpu(),
                  "Failed to create a Vulkan pipeline layout for guest drawing with {} pixel "
                  "shader and {} vertex shader textures",
                  texture_count_pixel, texture_count_vertex);
    return nullptr;
  }
  return &pipeline_layouts_
              .emplace(std::piecewise_construct, std::forward_as_tuple(key),
                       std::forward_as_tuple(pipeline_layout, textures_vertex, textures_pixel))
              .first->second;
}

VulkanCommandProcessor::ScratchBufferAcquisition&
VulkanCommandProcessor::ScratchBufferAcquisition::operator=(
    ScratchBufferAcquisition&& other) noexcept {
  if (this == &other) return *this;
  // Gives back the buffer held so far before taking over the other one. The exchanges leave the
  // source empty, so its own Release then does nothing.
  Release();
  command_processor_ = std::exchange(other.command_processor_, nullptr);
  buffer_ = std::exchange(other.buffer_, VK_NULL_HANDLE);
  stage_mask_ = std::exchange(other.stage_mask_, 0);
  access_mask_ = std::exchange(other.access_mask_, 0);
  return *this;
}

// Hands the buffer back together with the stage and access of its last use, from which the next
// acquisition builds the source side of its barrier. A holder that changes how it uses the buffer
// must therefore update the masks before releasing. A second call finds command_processor_ null
// and does nothing.
void VulkanCommandProcessor::ScratchBufferAcquisition::Release() {
  if (!command_processor_) return;
  VulkanCommandProcessor& processor = *command_processor_;
  processor.scratch_buffer_last_stage_mask_ = stage_mask_;
  processor.scratch_buffer_last_access_mask_ = access_mask_;
  processor.scratch_buffer_last_usage_submission_ = processor.GetCurrentSubmission();
  processor.scratch_buffer_used_ = false;
  command_processor_ = nullptr;
  buffer_ = VK_NULL_HANDLE;
}

// Lends out the one scratch buffer, replacing it when it is too small. There is one holder at a
// time: the result is empty when the buffer is already lent, the size is zero, no submission is
// open or the creation fails, so callers have to check buffer() before recording with it.
VulkanCommandProcessor::ScratchBufferAcquisition VulkanCommandProcessor::AcquireScratchGpuBuffer(
    VkDeviceSize size, VkPipelineStageFlags stage_mask, VkAccessFlags access_mask) {
  if (!submission_open_ || !size || scratch_buffer_used_) return {};
  const std::uint64_t submission_current = GetCurrentSubmission();

  if (scratch_buffer_ != VK_NULL_HANDLE && size <= scratch_buffer_size_) {
    // An earlier holder may have used the buffer in this same submission, so that use has to
    // finish first. The barrier covers the whole buffer because the extent of the earlier use is
    // not kept.
    PushBufferMemoryBarrier(scratch_buffer_, 0, VK_WHOLE_SIZE, scratch_buffer_last_stage_mask_,
                            stage_mask, scratch_buffer_last_access_mask_, access_mask);
    scratch_buffer_last_stage_mask_ = stage_mask;
    scratch_buffer_last_access_mask_ = access_mask;
    scratch_buffer_last_usage_submission_ = submission_current;
    scratch_buffer_used_ = true;
    return ScratchBufferAcquisition(*this, scratch_buffer_, stage_mask, access_mask);
  }

  // Rounded up to a whole number of increments, so slightly larger requests do not each create a
  // new buffer. With an increment of 16 MB, a request of 17 MB would give 32 MB and one of exactly
  // 16 MB would stay as it is.
  const VkDeviceSize new_size = (size + kScratchBufferSizeIncrement - 1) /
                                kScratchBufferSizeIncrement * kScratchBufferSizeIncrement;
  const ui::vulkan::VulkanDevice* vulkan_device = GetVulkanDevice();
  VkBuffer new_buffer;
  VkDeviceMemory new_memory;
  if (!ui::vulkan::util::CreateDedicatedAllocationBuffer(
          vulkan_device, new_size,
          // The draw path copies guest indices into it and draws from them.
          VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
              VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT,
          ui::vulkan::util::MemoryPurpose::kDeviceLocal, new_buffer, new_memory)) {
    QEL_LOG_ERROR(log::gpu(), "VulkanCommandProcessor: Failed to create a {} MB scratch GPU buffer",
                  new_size >> 20);
    return {};
  }
  // The old buffer may be destroyed at once only when its last submission has completed. With
  // submission 10 completed and the last use in 12, buffer and memory are queued under 12 instead;
  // a last use in 10 lets them go now.
  if (scratch_buffer_ != VK_NULL_HANDLE) {
    if (GetCompletedSubmission() < scratch_buffer_last_usage_submission_) {
      destroy_buffers_.emplace_back(scratch_buffer_last_usage_submission_, scratch_buffer_);
      destroy_memory_.emplace_back(scratch_buffer_last_usage_submission_, scratch_buffer_memory_);
    } else {
      vulkan_device->functions().vkDestroyBuffer(vulkan_device->device(), scratch_buffer_,
                                                 nullptr);
      vulkan_device->functions().vkFreeMemory(vulkan_device->device(), scratch_buffer_memory_,
                                              nullptr);
    }
  }
  // The members change only once the new buffer exists, so a failed creation leaves the old one in
  // place for smaller requests.
  scratch_buffer_ = new_buffer;
  scratch_buffer_memory_ = new_memory;
  scratch_buffer_size_ = new_size;
  scratch_buffer_last_usage_submission_ = submission_current;
  scratch_buffer_used_ = true;
  return ScratchBufferAcquisition(*this, new_buffer, stage_mask, access_mask);
}

// Destroys the buffer without looking at the submissions, so the GPU must be done with it and no
// acquisition may be outstanding. The size and masks are cleared as well, so nothing of the old
// buffer carries over to the next one.
void VulkanCommandProcessor::DestroyScratchBuffer() {
  scratch_buffer_size_ = 0;
  scratch_buffer_last_stage_mask_ = 0;
  scratch_buffer_last_access_mask_ = 0;
  scratch_buffer_last_usage_submission_ = 0;
  const ui::vulkan::VulkanDevice* vulkan_device = GetVulkanDevice();
  if (scratch_buffer_ != VK_NULL_HANDLE) {
    vulkan_device->functions().vkDestroyBuffer(vulkan_device->device(), scratch_buffer_, nullptr);
    scratch_buffer_ = VK_NULL_HANDLE;
  }
  if (scratch_buffer_memory_ != VK_NULL_HANDLE) {
    vulkan_device->functions().vkFreeMemory(vulkan_device->device(), scratch_buffer_memory_,
                                            nullptr);
    scratch_buffer_memory_ = VK_NULL_HANDLE;
  }
}

void VulkanCommandProcessor::BindExternalGraphicsPipeline(VkPipeline pipeline,
                                                          bool keep_dynamic_depth_bias,
                                                          bool keep_dynamic_blend_constants,
                                                          bool keep_dynamic_stencil_mask_ref) {
  // A pipeline with static state of its own leaves the matching dynamic values undefined for later
  // draws, so a caller keeps only the states its pipeline also declares dynamic. The marking comes
  // before the early return below and so happens even when the pipeline is already bound.
  if (!keep_dynamic_depth_bias) dynamic_state_dirty_[kDynamicStateDepthBias] = true;
  if (!keep_dynamic_blend_constants) dynamic_state_dirty_[kDynamicStateBlendConstants] = true;
  if (!keep_dynamic_stencil_mask_ref) {
    for (DynamicState state :
         {kDynamicStateStencilCompareMaskFront, kDynamicStateStencilCompareMaskBack,
          kDynamicStateStencilWriteMaskFront, kDynamicStateStencilWriteMaskBack,
          kDynamicStateStencilReferenceFront, kDynamicStateStencilReferenceBack}) {
      dynamic_state_dirty_[state] = true;
    }
  }
  if (current_external_graphics_pipeline_ == pipeline) return;
  deferred_command_buffer_.CmdVkBindPipeline(VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  current_external_graphics_pipeline_ = pipeline;
  // Both share the graphics bind point, so the guest pipeline is no longer bound. Leaving it
  // remembered would let a guest draw take this pipeline for its own.
  current_guest_graphics_pipeline_ = VK_NULL_HANDLE;
  current_guest_graphics_pipeline_layout_ = nullptr;
}

// Compute has its own bind point, so the remembered graphics pipelines stay valid here.
void VulkanCommandProcessor::BindExternalComputePipeline(VkPipeline pipeline) {
  if (current_external_compute_pipeline_ == pipeline) return;
  deferred_command_buffer_.CmdVkBindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  current_external_compute_pipeline_ = pipeline;
}

void VulkanCommandProcessor::SetViewport(const VkViewport& viewport) {
  bool& dirty = dynamic_state_dirty_[kDynamicStateViewport];
  if (!dirty) {
    // A NaN never compares equal, so it always counts as a change.
    dirty = !(dynamic_viewport_.x == viewport.x && dynamic_viewport_.y == viewport.y &&
              dynamic_viewport_.width == viewport.width &&
              dynamic_viewport_.height == viewport.height &&
              dynamic_viewport_.minDepth == viewport.minDepth &&
              dynamic_viewport_.maxDepth == viewport.maxDepth);
  }
  if (!dirty) return;
  // The values last recorded, for the comparison above. IssueFullDraw reads them too, to refuse
  // repeating a draw with a NaN in its viewport.
  dynamic_viewport_ = viewport;
  deferred_command_buffer_.CmdVkSetViewport(0, 1, &dynamic_viewport_);
  dirty = false;
}

void VulkanCommandProcessor::SetScissor(const VkRect2D& scissor) {
  bool& dirty = dynamic_state_dirty_[kDynamicStateScissor];
  if (!dirty) {
    // Integers need no NaN handling, so any difference in the four fields is enough to record the
    // scissor again.
    dirty = dynamic_scissor_.offset.x != scissor.offset.x ||
            dynamic_scissor_.offset.y != scissor.offset.y ||
            dynamic_scissor_.extent.width != scissor.extent.width ||
            dynamic_scissor_.extent.height != scissor.extent.height;
  }
  if (!dirty) return;
  dynamic_scissor_ = scissor;
  deferred_command_buffer_.CmdVkSetScissor(0, 1, &dynamic_scissor_);
  dirty = false;
}

}  // namespace qel::graphics::vulkan
