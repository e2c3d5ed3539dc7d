/*
 * Records 2D triangle and line batches, textured and vertex coloured, into the presenter's draw
 * command buffer, and owns the images, descriptors and pipelines they need. A paint runs as Begin,
 * then batches of Draw calls, then End; the texture uploads go into a separate setup command
 * buffer that executes before the draws. Textures belong to the caller but are tracked here by raw
 * pointer, so either side may be destroyed first. GPU objects are freed by comparing the
 * submission index that last used them with the completed one, and those indices mean something
 * only within one presenter.
 */
#include "qel/ui/vulkan/vulkan_immediate_drawer.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "immediate_fs.h"
#include "immediate_vs.h"
#include "qel/core/logging.h"
#include "qel/ui/vulkan/vulkan_color_pass.h"
#include "qel/ui/vulkan/vulkan_presenter.h"
#include "qel/ui/vulkan/vulkan_util.h"

namespace qel::ui::vulkan {

namespace {

// Shared by the image views, the layout barriers and the clear, so they cover the same
// subresources. The images have one mip level and one layer, which is what the REMAINING counts
// resolve to.
constexpr VkImageSubresourceRange kWholeColorImage = {
    VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};

}  // namespace

// The pointer is null once the drawer is gone, because its destructor detaches the textures that
// outlive it and has already freed their resources. Otherwise the drawer decides whether to free
// now or after the GPU is done.
VulkanImmediateDrawer::VulkanImmediateTexture::~VulkanImmediateTexture() {
  if (immediate_drawer_) immediate_drawer_->OnImmediateTextureDestroyed(*this);
}

// Returns null if any step of Initialize fails. The half-built drawer is then destroyed through
// the normal destructor, which is why that one tests the handles it might find unset.
std::unique_ptr<VulkanImmediateDrawer> VulkanImmediateDrawer::Create(
    const VulkanDevice* vulkan_device, const UISamplers* ui_samplers) {
  std::unique_ptr<VulkanImmediateDrawer> drawer(
      new VulkanImmediateDrawer(vulkan_device, ui_samplers));
  if (!drawer->Initialize()) return nullptr;
  return drawer;
}

// The order matters: creating the blank texture allocates a descriptor set, which needs the set
// layout, and the pipeline layout refers to the set layout as well. A failure returns at once and
// leaves the cleanup to the destructor.
bool VulkanImmediateDrawer::Initialize() {
  const VulkanDevice::Functions& dfn = vulkan_device_->functions();
  const VkDevice device = vulkan_device_->device();

  VkDescriptorSetLayoutBinding binding = {};
  binding.binding = 0;
  binding.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  binding.descriptorCount = 1;
  binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
  VkDescriptorSetLayoutCreateInfo set_layout_info = {};
  set_layout_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  set_layout_info.bindingCount = 1;
  set_layout_info.pBindings = &binding;
  if (dfn.vkCreateDescriptorSetLayout(device, &set_layout_info, nullptr,
                                      &texture_descriptor_set_layout_) != VK_SUCCESS) {
    // The output handle is not to be relied on after a failed creation, and the destructor
    // destroys whatever is not null here.
    texture_descriptor_set_layout_ = VK_NULL_HANDLE;
    QEL_LOG_ERROR(log::core(),
                  "VulkanImmediateDrawer: Failed to create the combined image sampler descriptor "
                  "set layout");
    return false;
  }

  // The index is not kept, unlike in CreateTexture, and the queue entry keeps its null texture
  // pointer. End recognizes the blank texture's upload by that null.
  std::size_t blank_upload_index;
  if (!CreateTextureResource(1, 1, ImmediateTextureFilter::kNearest, false, nullptr,
                             blank_texture_, blank_upload_index)) {
    QEL_LOG_ERROR(log::core(), "VulkanImmediateDrawer: Failed to create a blank texture");
    return false;
  }
  blank_texture_upload_pending_ = true;

  // Vertices and indices are both suballocated from this one pool, so its buffers need both
  // usages.
  vertex_buffer_pool_ = std::make_unique<VulkanUploadBufferPool>(
      vulkan_device_, VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
      kVertexIndexPoolPageSize);

  // Two floats, 8 bytes in the vertex stage: the inverse width and height of the coordinate space
  // that Begin pushes. The range has to match that push in stage, offset and size.
  VkPushConstantRange push_constants = {};
  push_constants.stageFlags = VK_SHADER_STAGE_VERTEX_BIT;
  push_constants.offset = 0;
  push_constants.size = sizeof(float) * 2;
  VkPipelineLayoutCreateInfo layout_info = {};
  layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout_info.setLayoutCount = 1;
  layout_info.pSetLayouts = &texture_descriptor_set_layout_;
  layout_info.pushConstantRangeCount = 1;
  layout_info.pPushConstantRanges = &push_constants;
  if (dfn.vkCreatePipelineLayout(device, &layout_info, nullptr, &pipeline_layout_) !=
      VK_SUCCESS) {
    pipeline_layout_ = VK_NULL_HANDLE;
    QEL_LOG_ERROR(log::core(), "VulkanImmediateDrawer: Failed to create the pipeline layout");
    return false;
  }

  batch_open_ = false;
  return true;
}

// Waits for the GPU first, then frees in dependency order. Texture resources go before the
// descriptor pools, because DestroyTextureResource marks their sets as recycled in those pools.
VulkanImmediateDrawer::~VulkanImmediateDrawer() {
  const VulkanDevice::Functions& dfn = vulkan_device_->functions();
  const VkDevice device = vulkan_device_->device();
  // With no presenter attached there is nothing to wait on here: OnLeavePresenter has its own wait
  // for the work of a presenter being left.
  if (presenter()) AwaitCurrentSubmission();
  if (pipeline_line_) dfn.vkDestroyPipeline(device, pipeline_line_, nullptr);
  if (pipeline_triangle_) dfn.vkDestroyPipeline(device, pipeline_triangle_, nullptr);
  if (pipeline_layout_) dfn.vkDestroyPipelineLayout(device, pipeline_layout_, nullptr);
  for (auto& [resource, submission] : textures_pending_release_) DestroyTextureResource(resource);
  textures_pending_release_.clear();
  for (const SubmittedTextureUploadBuffer& upload : texture_upload_buffers_submitted_) {
    dfn.vkDestroyBuffer(device, upload.buffer, nullptr);
    dfn.vkFreeMemory(device, upload.buffer_memory, nullptr);
  }
  texture_upload_buffers_submitted_.clear();
  // These were never recorded into a command buffer. The buffer handles are null for textures
  // created without pixels, while the submitted list above receives only entries that had a
  // buffer. The images are not freed here, as they belong to the texture resources.
  for (const PendingTextureUpload& upload : texture_uploads_pending_) {
    if (upload.buffer) dfn.vkDestroyBuffer(device, upload.buffer, nullptr);
    if (upload.buffer_memory) dfn.vkFreeMemory(device, upload.buffer_memory, nullptr);
  }
  texture_uploads_pending_.clear();
  // The texture objects are the caller's and may live longer than the drawer. Clearing the back
  // pointer keeps their destructors from calling into it.
  for (VulkanImmediateTexture* texture : textures_) {
    texture->immediate_drawer_ = nullptr;
    texture->pending_upload_index_ = SIZE_MAX;
    DestroyTextureResource(texture->resource_);
  }
  textures_.clear();
  if (blank_texture_.image) DestroyTextureResource(blank_texture_);
  for (const std::unique_ptr<TextureDescriptorPool>& pool : texture_descriptor_pools_) {
    dfn.vkDestroyDescriptorPool(device, pool->pool, nullptr);
  }
  texture_descriptor_pools_.clear();
  if (texture_descriptor_set_layout_) {
    dfn.vkDestroyDescriptorSetLayout(device, texture_descriptor_set_layout_, nullptr);
  }
  vertex_buffer_pool_.reset();
}

// Blocks until the GPU has finished the latest submission this drawer took part in. Index 0 stands
// for no submission yet, so there is no wait then. It relies on presenter() still being the one
// whose timeline the index comes from.
void VulkanImmediateDrawer::AwaitCurrentSubmission() {
  // Only a Vulkan presenter has submissions this drawer's work went into.
  auto* vulkan_presenter = dynamic_cast<VulkanPresenter*>(presenter());
  if (vulkan_presenter && current_submission_index_) {
    vulkan_presenter->ui_submission_tracker().AwaitSubmissionCompletion(current_submission_index_);
  }
}

// Textures.

std::unique_ptr<ImmediateTexture> VulkanImmediateDrawer::CreateTexture(
    std::uint32_t width, std::uint32_t height, ImmediateTextureFilter filter, bool is_repeated,
    const std::uint8_t* data) {
  // A texture object is returned even when its resources could not be created. It then stays
  // unattached to the drawer, and Draw shows the blank texture in its place, so callers need no
  // null check for this case.
  auto texture = std::make_unique<VulkanImmediateTexture>(width, height);
  std::size_t pending_upload_index;
  if (CreateTextureResource(width, height, filter, is_repeated, data, texture->resource_,
                            pending_upload_index)) {
    texture->immediate_drawer_ = this;
    // The position in the list is stored in the texture so that its removal takes constant time.
    // The same goes for the position in the upload queue.
    texture->immediate_drawer_index_ = textures_.size();
    textures_.push_back(texture.get());
    texture->pending_upload_index_ = pending_upload_index;
    // CreateTextureResource queued the upload with no owner, since it does not know the texture
    // object. Without this link End would take the entry for the blank texture's and leave this
    // texture marked as pending.
    texture_uploads_pending_[pending_upload_index].texture = texture.get();
  }
  return texture;
}

bool VulkanImmediateDrawer::CreateTextureResource(std::uint32_t width, std::uint32_t height,
                                                  ImmediateTextureFilter filter,
                                                  bool is_repeated, const std::uint8_t* data,
                                                  VulkanImmediateTexture::Resource& resource,
                                                  std::size_t& pending_upload_index) {
  // Builds image, view, descriptor and, if there are pixels, a filled upload buffer, then queues
  // the upload. No command is recorded here, so this also works outside a paint. A failing step
  // undoes the earlier ones, and the outputs are written only on success.
  const VulkanDevice::Functions& dfn = vulkan_device_->functions();
  const VkDevice device = vulkan_device_->device();

  VkImageCreateInfo image_info = {};
  image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  image_info.imageType = VK_IMAGE_TYPE_2D;
  image_info.format = VK_FORMAT_R8G8B8A8_UNORM;
  image_info.extent = {width, height, 1};
  image_info.mipLevels = 1;
  image_info.arrayLayers = 1;
  image_info.samples = VK_SAMPLE_COUNT_1_BIT;
  image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
  // The transfer usage serves both ways of filling the image at End, the buffer copy and the
  // clear.
  image_info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  image_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkImage image;
  VkDeviceMemory image_memory;
  // A zero size is refused here rather than by the driver.
  if (!width || !height ||
      !util::CreateDedicatedAllocationImage(vulkan_device_, image_info,
                                            util::MemoryPurpose::kDeviceLocal, image,
                                            image_memory)) {
    QEL_LOG_ERROR(log::core(),
                  "VulkanImmediateDrawer: Failed to create an image with dedicated memory for a "
                  "{}x{} texture",
                  width, height);
    return false;
  }

  VkImageViewCreateInfo view_info = {};
  view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  view_info.image = image;
  view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  view_info.format = VK_FORMAT_R8G8B8A8_UNORM;
  // Without pixels the texture is opaque white: through the swizzle where
  // the device has it, else through the clear at End.
  const VkComponentSwizzle swizzle =
      !data && vulkan_device_->properties().imageViewFormatSwizzle ? VK_COMPONENT_SWIZZLE_ONE
                                                                   : VK_COMPONENT_SWIZZLE_IDENTITY;
  view_info.components = {swizzle, swizzle, swizzle, swizzle};
  view_info.subresourceRange = kWholeColorImage;
  VkImageView view;
  if (dfn.vkCreateImageView(device, &view_info, nullptr, &view) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(),
                  "VulkanImmediateDrawer: Failed to create an image view for a {}x{} image",
                  width, height);
    dfn.vkDestroyImage(device, image, nullptr);
    dfn.vkFreeMemory(device, image_memory, nullptr);
    return false;
  }

  // Taken from a recycled set or a pool. From here on a failure has to give the descriptor back
  // too, which the fail lambda below does.
  const std::uint32_t descriptor_index = AllocateTextureDescriptor();
  if (descriptor_index == kNoDescriptor) {
    QEL_LOG_ERROR(log::core(), "VulkanImmediateDrawer: Failed to allocate a descriptor for an image");
    dfn.vkDestroyImageView(device, view, nullptr);
    dfn.vkDestroyImage(device, image, nullptr);
    dfn.vkFreeMemory(device, image_memory, nullptr);
    return false;
  }
  // The sampler is baked into the texture's descriptor, so filter and repeat mode are fixed at
  // creation. Linear without repeat, for instance, picks kLinearClamp.
  VkDescriptorImageInfo descriptor_image = {};
  descriptor_image.sampler = ui_samplers_->sampler(
      filter == ImmediateTextureFilter::kLinear
          ? (is_repeated ? UISamplers::kLinearRepeat : UISamplers::kLinearClamp)
          : (is_repeated ? UISamplers::kNearestRepeat : UISamplers::kNearestClamp));
  descriptor_image.imageView = view;
  // The layout the image will have when it is sampled, not the one it has now. End moves it there
  // in its second barrier, ahead of the paint's draws.
  descriptor_image.imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  VkWriteDescriptorSet write = {};
  write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  write.dstSet = GetTextureDescriptor(descriptor_index);
  write.dstBinding = 0;
  write.dstArrayElement = 0;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  write.pImageInfo = &descriptor_image;
  // A recycled set still holds the previous texture's view and sampler until this write. Updating
  // it is allowed because descriptors are freed only when the GPU no longer uses them.
  dfn.vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);

  VkBuffer upload_buffer = VK_NULL_HANDLE;
  VkDeviceMemory upload_memory = VK_NULL_HANDLE;
  if (data) {
    // Four bytes per pixel, tightly packed: 256x128 takes 131072 bytes. The first operand is
    // widened so that the product is computed in 64 bits; 32768x32768 needs 4294967296 bytes,
    // which would wrap to 0 in 32.
    const VkDeviceSize size = VkDeviceSize(width) * height * 4;
    std::uint32_t memory_type;
    VkDeviceSize memory_size;
    // Undoes everything created so far and returns false, so that a caller can return its result
    // directly. The buffer and its memory are captured by reference, so it sees their values at
    // the time of the failure.
    auto fail = [&](const char* message) {
      QEL_LOG_ERROR(log::core(), "VulkanImmediateDrawer: Failed to {} for a {}x{} image", message,
                    width, height);
      if (upload_buffer) dfn.vkDestroyBuffer(device, upload_buffer, nullptr);
      if (upload_memory) dfn.vkFreeMemory(device, upload_memory, nullptr);
      FreeTextureDescriptor(descriptor_index);
      dfn.vkDestroyImageView(device, view, nullptr);
      dfn.vkDestroyImage(device, image, nullptr);
      dfn.vkFreeMemory(device, image_memory, nullptr);
      return false;
    };
    if (!util::CreateDedicatedAllocationBuffer(vulkan_device_, size,
                                               VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                               util::MemoryPurpose::kUpload, upload_buffer,
                                               upload_memory, &memory_type, &memory_size)) {
      // The handles are reset so that fail does not destroy a buffer that was not created.
      upload_buffer = VK_NULL_HANDLE;
      upload_memory = VK_NULL_HANDLE;
      return fail("create an upload buffer");
    }
    void* mapping;
    if (dfn.vkMapMemory(device, upload_memory, 0, VK_WHOLE_SIZE, 0, &mapping) != VK_SUCCESS) {
      return fail("map upload buffer memory");
    }
    // The pixels are copied now, so the caller's data need not outlive this call although the GPU
    // copy happens later.
    std::memcpy(mapping, data, std::size_t(size));
    // Memory that is not host coherent needs an explicit flush for the device to see the write,
    // and it has to be done while the memory is still mapped.
    util::FlushMappedMemoryRange(vulkan_device_, upload_memory, memory_type, 0, memory_size,
                                 size);
    dfn.vkUnmapMemory(device, upload_memory);
  }

  resource.image = image;
  resource.memory = image_memory;
  resource.view = view;
  resource.descriptor_index = descriptor_index;
  // The index is the position the entry is about to get, so it must be read before the push. It is
  // valid until a removal moves the entry, and OnImmediateTextureDestroyed then corrects the moved
  // texture's copy.
  pending_upload_index = texture_uploads_pending_.size();
  texture_uploads_pending_.push_back(
      {nullptr, upload_buffer, upload_memory, image, width, height});
  return true;
}

// Frees immediately, so the caller must know that the GPU is done with the resource or never used
// it. The descriptor set is not returned to Vulkan, just marked for reuse.
void VulkanImmediateDrawer::DestroyTextureResource(VulkanImmediateTexture::Resource& resource) {
  const VulkanDevice::Functions& dfn = vulkan_device_->functions();
  const VkDevice device = vulkan_device_->device();
  if (resource.descriptor_index != kNoDescriptor) FreeTextureDescriptor(resource.descriptor_index);
  if (resource.view) dfn.vkDestroyImageView(device, resource.view, nullptr);
  if (resource.image) dfn.vkDestroyImage(device, resource.image, nullptr);
  if (resource.memory) dfn.vkFreeMemory(device, resource.memory, nullptr);
  resource = {};
}

// Takes the texture out of the drawer's lists and frees its resources or parks them until the GPU
// is done.
void VulkanImmediateDrawer::OnImmediateTextureDestroyed(VulkanImmediateTexture& texture) {
  const VulkanDevice::Functions& dfn = vulkan_device_->functions();
  const VkDevice device = vulkan_device_->device();
  if (texture.pending_upload_index_ != SIZE_MAX) {
    PendingTextureUpload& upload = texture_uploads_pending_[texture.pending_upload_index_];
    if (upload.buffer) dfn.vkDestroyBuffer(device, upload.buffer, nullptr);
    if (upload.buffer_memory) dfn.vkFreeMemory(device, upload.buffer_memory, nullptr);
    // The last entry fills the gap, and its texture is told the new position. With three entries
    // and index 0 removed, entry 2 moves to slot 0 and its texture's index becomes 0. The blank
    // texture's entry has no texture to update. Order does not matter, since the uploads touch
    // different images.
    if (texture.pending_upload_index_ + 1 != texture_uploads_pending_.size()) {
      upload = texture_uploads_pending_.back();
      if (upload.texture) upload.texture->pending_upload_index_ = texture.pending_upload_index_;
    }
    texture_uploads_pending_.pop_back();
    texture.pending_upload_index_ = SIZE_MAX;
  }

  // Same replacement by the last element, for the list of live textures.
  if (texture.immediate_drawer_index_ + 1 != textures_.size()) {
    VulkanImmediateTexture* moved = textures_.back();
    textures_[texture.immediate_drawer_index_] = moved;
    moved->immediate_drawer_index_ = texture.immediate_drawer_index_;
  }
  textures_.pop_back();

  // With a last usage of 7 and 5 completed, the GPU may still read the image, so its handles move
  // to the release list and Begin frees them once 7 is completed. The texture's own copy is
  // cleared to leave a single owner.
  if (texture.last_usage_submission_index_ > completed_submission_index_) {
    textures_pending_release_.emplace_back(texture.resource_,
                                           texture.last_usage_submission_index_);
    texture.resource_ = {};
  } else {
    DestroyTextureResource(texture.resource_);
  }
  texture.immediate_drawer_ = nullptr;
}

// Descriptors.

std::uint32_t VulkanImmediateDrawer::AllocateTextureDescriptor() {
  // Recycled sets are preferred, as they cost no Vulkan call. A pool is in this list exactly while
  // it has a recycled bit set. Bits 1100 give set 2 and leave 1000; taking set 3 next leaves none,
  // and the pool is unlinked. Bits are taken from the first pool only, so unlinking the head is
  // enough.
  if (TextureDescriptorPool* pool = texture_descriptor_pool_recycled_first_) {
    const std::uint32_t set = std::uint32_t(std::countr_zero(pool->recycled_bits));
    pool->recycled_bits &= ~(std::uint64_t(1) << set);
    if (!pool->recycled_bits) texture_descriptor_pool_recycled_first_ = pool->recycled_next;
    // The index packs pool and set into one number: set 5 of pool 2 becomes 2 *
    // kDescriptorSetsPerPool + 5. GetTextureDescriptor and FreeTextureDescriptor split it again by
    // division and remainder.
    return pool->index * kDescriptorSetsPerPool + set;
  }

  const VulkanDevice::Functions& dfn = vulkan_device_->functions();
  const VkDevice device = vulkan_device_->device();
  VkDescriptorSetAllocateInfo allocate_info = {};
  allocate_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  allocate_info.descriptorSetCount = 1;
  allocate_info.pSetLayouts = &texture_descriptor_set_layout_;
  while (TextureDescriptorPool* pool = texture_descriptor_pool_unallocated_first_) {
    // Sets of a pool are allocated in ascending order, so the next free slot follows from the
    // number left. A new pool has used slot 0 and has kDescriptorSetsPerPool - 1 left, which gives
    // slot 1 here.
    const std::uint32_t set = kDescriptorSetsPerPool - pool->unallocated_count;
    allocate_info.descriptorPool = pool->pool;
    if (dfn.vkAllocateDescriptorSets(device, &allocate_info, &pool->sets[set]) == VK_SUCCESS) {
      if (!--pool->unallocated_count) {
        texture_descriptor_pool_unallocated_first_ = pool->unallocated_next;
      }
      return pool->index * kDescriptorSetsPerPool + set;
    }
    // The pool is full after all: the next one, or a new one.
    pool->unallocated_count = 0;
    texture_descriptor_pool_unallocated_first_ = pool->unallocated_next;
  }

  VkDescriptorPoolSize pool_size = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                    kDescriptorSetsPerPool};
  VkDescriptorPoolCreateInfo pool_info = {};
  pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pool_info.maxSets = kDescriptorSetsPerPool;
  pool_info.poolSizeCount = 1;
  pool_info.pPoolSizes = &pool_size;
  auto pool = std::make_unique<TextureDescriptorPool>();
  if (dfn.vkCreateDescriptorPool(device, &pool_info, nullptr, &pool->pool) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(),
                  "VulkanImmediateDrawer: Failed to create a combined image sampler descriptor "
                  "pool with {} descriptors",
                  kDescriptorSetsPerPool);
    return kNoDescriptor;
  }
  allocate_info.descriptorPool = pool->pool;
  // The first set is allocated before the pool is registered, so a pool that cannot provide even
  // one is destroyed without having entered any list.
  if (dfn.vkAllocateDescriptorSets(device, &allocate_info, &pool->sets[0]) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(),
                  "VulkanImmediateDrawer: Failed to allocate a combined image sampler descriptor");
    dfn.vkDestroyDescriptorPool(device, pool->pool, nullptr);
    return kNoDescriptor;
  }
  // The pool's index is its position in the vector, which stays valid because pools are removed
  // only when the drawer is destroyed.
  pool->index = std::uint32_t(texture_descriptor_pools_.size());
  pool->unallocated_count = kDescriptorSetsPerPool - 1;
  pool->unallocated_next = texture_descriptor_pool_unallocated_first_;
  // The raw pointer is taken before the unique_ptr is moved into the vector. The pool itself stays
  // at its heap address when the vector grows, so the list links remain valid.
  texture_descriptor_pool_unallocated_first_ = pool.get();
  texture_descriptor_pools_.push_back(std::move(pool));
  return texture_descriptor_pools_.back()->index * kDescriptorSetsPerPool;
}

// Makes the set available to AllocateTextureDescriptor. The GPU must be done with it, since the
// next owner rewrites it. The index must be one that was handed out, not kNoDescriptor.
void VulkanImmediateDrawer::FreeTextureDescriptor(std::uint32_t descriptor_index) {
  TextureDescriptorPool& pool = *texture_descriptor_pools_[descriptor_index / kDescriptorSetsPerPool];
  // The pool is linked only when its first bit gets set. Linking it again while it is already in
  // the list would corrupt the chain.
  if (!pool.recycled_bits) {
    pool.recycled_next = texture_descriptor_pool_recycled_first_;
    texture_descriptor_pool_recycled_first_ = &pool;
  }
  pool.recycled_bits |= std::uint64_t(1) << (descriptor_index % kDescriptorSetsPerPool);
}

VkDescriptorSet VulkanImmediateDrawer::GetTextureDescriptor(std::uint32_t descriptor_index) const {
  return texture_descriptor_pools_[descriptor_index / kDescriptorSetsPerPool]
      ->sets[descriptor_index % kDescriptorSetsPerPool];
}

// Pipelines.

bool VulkanImmediateDrawer::EnsurePipelinesCreatedForCurrentRenderPass(VkRenderPass render_pass,
                                                                       VkFormat format) {
  // The pipelines are kept per format, not per render pass handle, so a new render pass of the
  // same format reuses them. For a known format the answer is whether both exist.
  if (format == pipeline_render_pass_format_) return pipeline_triangle_ && pipeline_line_;
  const VulkanDevice::Functions& dfn = vulkan_device_->functions();
  const VkDevice device = vulkan_device_->device();
  if (current_submission_index_ && pipeline_triangle_ && pipeline_line_) {
    // Earlier paints may still draw with the old ones.
    AwaitCurrentSubmission();
  }
  if (pipeline_line_) {
    dfn.vkDestroyPipeline(device, pipeline_line_, nullptr);
    pipeline_line_ = VK_NULL_HANDLE;
  }
  if (pipeline_triangle_) {
    dfn.vkDestroyPipeline(device, pipeline_triangle_, nullptr);
    pipeline_triangle_ = VK_NULL_HANDLE;
  }
  // Stored before the creation is tried, so after a failure later paints of this format get false
  // from the check at the top without trying again. A different format starts a new attempt.
  pipeline_render_pass_format_ = format;

  VkShaderModuleCreateInfo module_info = {};
  module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  module_info.codeSize = sizeof(immediate_vs);
  module_info.pCode = immediate_vs;
  VkShaderModule vertex_shader;
  if (dfn.vkCreateShaderModule(device, &module_info, nullptr, &vertex_shader) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(), "VulkanImmediateDrawer: Failed to create the vertex shader module");
    return false;
  }
  module_info.codeSize = sizeof(immediate_fs);
  module_info.pCode = immediate_fs;
  VkShaderModule fragment_shader;
  if (dfn.vkCreateShaderModule(device, &module_info, nullptr, &fragment_shader) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(),
                  "VulkanImmediateDrawer: Failed to create the fragment shader module");
    dfn.vkDestroyShaderModule(device, vertex_shader, nullptr);
    return false;
  }

  VkVertexInputBindingDescription vertex_binding = {0, sizeof(ImmediateVertex),
                                                    VK_VERTEX_INPUT_RATE_VERTEX};
  // Locations 0 and 1 read two floats each, location 2 the four colour bytes as normalized values,
  // so that 255 arrives as 1.0. The offsets come from the structure itself and follow changes to
  // its member order.
  const VkVertexInputAttributeDescription vertex_attributes[] = {
      {0, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(ImmediateVertex, x)},
      {1, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(ImmediateVertex, u)},
      {2, 0, VK_FORMAT_R8G8B8A8_UNORM, offsetof(ImmediateVertex, color)},
  };
  VkPipelineVertexInputStateCreateInfo vertex_input = {};
  vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  vertex_input.vertexBindingDescriptionCount = 1;
  vertex_input.pVertexBindingDescriptions = &vertex_binding;
  vertex_input.vertexAttributeDescriptionCount = 3;
  vertex_input.pVertexAttributeDescriptions = vertex_attributes;
  util::ColorPassPipelineDesc desc;
  desc.vertex_shader = vertex_shader;
  desc.fragment_shader = fragment_shader;
  desc.layout = pipeline_layout_;
  desc.render_pass = render_pass;
  desc.vertex_input = &vertex_input;
  desc.blend = util::ColorPassBlend::kAlphaOver;
  // The line list pipeline is the triangle list one's derivative.
  desc.flags = VK_PIPELINE_CREATE_ALLOW_DERIVATIVES_BIT;
  bool created = true;
  pipeline_triangle_ = util::CreateColorPassPipeline(vulkan_device_, desc);
  if (!pipeline_triangle_) {
    QEL_LOG_ERROR(log::core(), "VulkanImmediateDrawer: Failed to create the triangle list pipeline");
    created = false;
  } else {
    // The same description is reused with the shaders, layout, blending and vertex input
    // unchanged; the topology is what differs in the result.
    desc.flags = VK_PIPELINE_CREATE_DERIVATIVE_BIT;
    desc.topology = VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    desc.base_pipeline = pipeline_triangle_;
    pipeline_line_ = util::CreateColorPassPipeline(vulkan_device_, desc);
    if (!pipeline_line_) {
      QEL_LOG_ERROR(log::core(), "VulkanImmediateDrawer: Failed to create the line list pipeline");
      // Either both pipelines exist or neither does, so the triangle one is dropped if the line
      // one fails.
      dfn.vkDestroyPipeline(device, pipeline_triangle_, nullptr);
      pipeline_triangle_ = VK_NULL_HANDLE;
      created = false;
    }
  }
  // Pipelines do not need their shader modules once created, so the modules go whether or not the
  // creation succeeded.
  dfn.vkDestroyShaderModule(device, fragment_shader, nullptr);
  dfn.vkDestroyShaderModule(device, vertex_shader, nullptr);
  return created;
}

// Drawing.

VkCommandBuffer VulkanImmediateDrawer::AcquireSetupCommandBuffer() {
  // Asks the presenter at most once per paint and remembers the answer, null included. Draw relies
  // on this: when it uses a texture whose upload is pending, End has to get the same command
  // buffer to record that upload.
  if (!setup_command_buffer_requested_) {
    setup_command_buffer_requested_ = true;
    if (auto* context = dynamic_cast<VulkanUIDrawContext*>(ui_draw_context())) {
      setup_command_buffer_ = static_cast<VulkanPresenter&>(context->presenter())
                                  .AcquireUISetupCommandBufferFromUIThread();
    }
  }
  return setup_command_buffer_;
}

// Starts a paint: frees what the GPU has finished with, makes sure the pipelines fit the render
// pass and sets the state shared by the draws. When it cannot draw, command_buffer_ stays null and
// the batch and draw calls of this paint do nothing.
void VulkanImmediateDrawer::Begin(UIDrawContext& ui_draw_context, float coordinate_space_width,
                                  float coordinate_space_height) {
  ImmediateDrawer::Begin(ui_draw_context, coordinate_space_width, coordinate_space_height);
  command_buffer_ = VK_NULL_HANDLE;
  setup_command_buffer_ = VK_NULL_HANDLE;
  setup_command_buffer_requested_ = false;
  batch_open_ = false;
  auto* context = dynamic_cast<VulkanUIDrawContext*>(&ui_draw_context);
  if (!context) {
    QEL_LOG_ERROR(log::core(), "VulkanImmediateDrawer: Began a paint of another presenter");
    return;
  }
  // Read before anything below, as the current index tags this paint's resources and the completed
  // one decides what can be freed.
  current_submission_index_ = context->submission_index_current();
  completed_submission_index_ = context->submission_index_completed();

  const VulkanDevice::Functions& dfn = vulkan_device_->functions();
  const VkDevice device = vulkan_device_->device();
  for (std::size_t i = 0; i < textures_pending_release_.size();) {
    if (textures_pending_release_[i].second > completed_submission_index_) {
      ++i;
      continue;
    }
    DestroyTextureResource(textures_pending_release_[i].first);
    // The last element replaces the freed one and i is not advanced, so the moved element is
    // examined too.
    if (i + 1 != textures_pending_release_.size()) {
      textures_pending_release_[i] = textures_pending_release_.back();
    }
    textures_pending_release_.pop_back();
  }
  // Buffers are queued in the order of their submissions, so the first one that is not completed
  // ends the search.
  while (!texture_upload_buffers_submitted_.empty() &&
         texture_upload_buffers_submitted_.front().submission_index <=
             completed_submission_index_) {
    const SubmittedTextureUploadBuffer& upload = texture_upload_buffers_submitted_.front();
    dfn.vkDestroyBuffer(device, upload.buffer, nullptr);
    dfn.vkFreeMemory(device, upload.buffer_memory, nullptr);
    texture_upload_buffers_submitted_.pop_front();
  }
  vertex_buffer_pool_->Reclaim(completed_submission_index_);

  // Done before the command buffer is taken, so on failure the paint draws nothing. End can still
  // record pending uploads then.
  if (!EnsurePipelinesCreatedForCurrentRenderPass(context->render_pass(),
                                                  context->render_pass_format())) {
    return;
  }
  command_buffer_ = context->draw_command_buffer();
  VkViewport viewport = {0.0f, 0.0f, float(context->render_target_width()),
                         float(context->render_target_height()), 0.0f, 1.0f};
  dfn.vkCmdSetViewport(command_buffer_, 0, 1, &viewport);
  // Pushed once, as the size holds for the whole paint. A space of 1280 by 720 gives 1/1280 and
  // 1/720.
  const float coordinate_space_size_inv[2] = {1.0f / ImmediateDrawer::coordinate_space_width(),
                                              1.0f / ImmediateDrawer::coordinate_space_height()};
  dfn.vkCmdPushConstants(command_buffer_, pipeline_layout_, VK_SHADER_STAGE_VERTEX_BIT, 0,
                         sizeof(coordinate_space_size_inv), coordinate_space_size_inv);
  // The cached bindings describe the command buffer, so they are forgotten for each paint. Values
  // left from the last one would make Draw skip a bind that this paint needs.
  bound_scissor_ = {};
  bound_pipeline_ = VK_NULL_HANDLE;
  bound_texture_descriptor_index_ = kNoDescriptor;
}

// Copies the batch's data into pool memory and binds it. The batch is marked open only at the very
// end, so after an empty batch or a failed request its Draw calls are ignored instead of using the
// previous batch's buffers.
void VulkanImmediateDrawer::BeginDrawBatch(const ImmediateDrawBatch& batch) {
  batch_open_ = false;
  if (!command_buffer_ || batch.vertex_count <= 0 || !batch.vertices) return;
  const VulkanDevice::Functions& dfn = vulkan_device_->functions();
  const std::size_t vertices_size = std::size_t(batch.vertex_count) * sizeof(ImmediateVertex);
  VkBuffer vertex_buffer;
  VkDeviceSize vertex_offset;
  std::uint8_t* vertex_mapping = vertex_buffer_pool_->Request(
      current_submission_index_, vertices_size, sizeof(float), vertex_buffer, vertex_offset);
  if (!vertex_mapping) {
    QEL_LOG_ERROR(log::core(), "VulkanImmediateDrawer: Failed to get a buffer for {} vertices",
                  batch.vertex_count);
    return;
  }
  // The caller's arrays are copied here, so they need not stay alive until the GPU reads them.
  std::memcpy(vertex_mapping, batch.vertices, vertices_size);
  dfn.vkCmdBindVertexBuffers(command_buffer_, 0, 1, &vertex_buffer, &vertex_offset);

  // Indices are optional. Without them the draws take vertices in sequence, and Draw checks its
  // range against the vertex count instead of the index count.
  batch_has_index_buffer_ = batch.indices && batch.index_count > 0;
  if (batch_has_index_buffer_) {
    const std::size_t indices_size = std::size_t(batch.index_count) * sizeof(std::uint16_t);
    VkBuffer index_buffer;
    VkDeviceSize index_offset;
    std::uint8_t* index_mapping =
        vertex_buffer_pool_->Request(current_submission_index_, indices_size,
                                     sizeof(std::uint16_t), index_buffer, index_offset);
    if (!index_mapping) {
      QEL_LOG_ERROR(log::core(), "VulkanImmediateDrawer: Failed to get a buffer for {} indices",
                    batch.index_count);
      return;
    }
    std::memcpy(index_mapping, batch.indices, indices_size);
    dfn.vkCmdBindIndexBuffer(command_buffer_, index_buffer, index_offset, VK_INDEX_TYPE_UINT16);
  }
  batch_vertex_count_ = std::uint32_t(batch.vertex_count);
  batch_index_count_ = batch_has_index_buffer_ ? std::uint32_t(batch.index_count) : 0;
  batch_open_ = true;
}

void VulkanImmediateDrawer::Draw(const ImmediateDraw& draw) {
  if (!batch_open_ || !command_buffer_) return;
  // The GPU would read past the batch's data.
  const std::uint64_t first = batch_has_index_buffer_ ? draw.index_offset
                                                      : std::uint64_t(std::int64_t(draw.base_vertex));
  const std::uint64_t available = batch_has_index_buffer_ ? batch_index_count_ : batch_vertex_count_;
  // A batch of 6 indices accepts 3 from offset 3, but not from offset 4, as 7 is past the end. The
  // sum is in 64 bits. A negative base vertex needs its own test: -1 becomes the largest 64-bit
  // value, and adding 3 wraps to 2, which would pass. With indices a negative base is allowed,
  // since it is a signed addend.
  if ((!batch_has_index_buffer_ && draw.base_vertex < 0) || first + draw.count > available) {
    QEL_LOG_ERROR(log::core(),
                  "VulkanImmediateDrawer: Skipped a draw of {} from {} past the batch's {} {}",
                  draw.count, first, available, batch_has_index_buffer_ ? "indices" : "vertices");
    return;
  }
  VkPipeline pipeline;
  switch (draw.primitive) {
    case ImmediatePrimitiveType::kLines:
      pipeline = pipeline_line_;
      break;
    case ImmediatePrimitiveType::kTriangles:
      pipeline = pipeline_triangle_;
      break;
    default:
      return;
  }
  if (!pipeline) return;

  std::uint32_t left, top, width, height;
  // The scissor is worked out before the texture is chosen, so a draw rejected here does not
  // request a setup command buffer or mark a texture as used.
  if (!ScissorToRenderTarget(draw, left, top, width, height)) return;

  // Uploads recorded at End run before this paint's draws, in the setup
  // command buffer; without one a texture not uploaded yet is still in its
  // initial layout: the blank texture stands in, and nothing is drawn while
  // that one waits too.
  std::uint32_t descriptor_index = kNoDescriptor;
  // A null texture, one of another kind or one not attached to this drawer fails this test and
  // gets the blank texture, which leaves the vertex colours unchanged if multiplied by its white.
  auto* texture = dynamic_cast<VulkanImmediateTexture*>(draw.texture);
  if (texture && texture->immediate_drawer_ == this &&
      (!texture->upload_pending() || AcquireSetupCommandBuffer())) {
    // Marks the texture as used by this paint, so destroying it right after this call parks its
    // resources. The blank texture needs no such mark, as it lives as long as the drawer.
    texture->last_usage_submission_index_ = current_submission_index_;
    descriptor_index = texture->resource_.descriptor_index;
  } else if (!blank_texture_upload_pending_ || AcquireSetupCommandBuffer()) {
    descriptor_index = blank_texture_.descriptor_index;
  }
  if (descriptor_index == kNoDescriptor) return;

  const VulkanDevice::Functions& dfn = vulkan_device_->functions();
  const VkRect2D scissor = {{std::int32_t(left), std::int32_t(top)}, {width, height}};
  // State is set again only where it differs from the previous draw of this paint, so runs of
  // draws with the same scissor, pipeline and texture record little more than the draw itself.
  if (scissor.offset.x != bound_scissor_.offset.x || scissor.offset.y != bound_scissor_.offset.y ||
      scissor.extent.width != bound_scissor_.extent.width ||
      scissor.extent.height != bound_scissor_.extent.height) {
    bound_scissor_ = scissor;
    dfn.vkCmdSetScissor(command_buffer_, 0, 1, &scissor);
  }
  if (pipeline != bound_pipeline_) {
    bound_pipeline_ = pipeline;
    dfn.vkCmdBindPipeline(command_buffer_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  }
  if (descriptor_index != bound_texture_descriptor_index_) {
    bound_texture_descriptor_index_ = descriptor_index;
    VkDescriptorSet set = GetTextureDescriptor(descriptor_index);
    dfn.vkCmdBindDescriptorSets(command_buffer_, VK_PIPELINE_BIND_POINT_GRAPHICS,
                                pipeline_layout_, 0, 1, &set, 0, nullptr);
  }
  if (batch_has_index_buffer_) {
    // The first index counts from the start of the batch's indices, as the buffer was bound at the
    // batch's offset. The base vertex is added to the index values read.
    dfn.vkCmdDrawIndexed(command_buffer_, draw.count, 1, draw.index_offset, draw.base_vertex, 0);
  } else {
    dfn.vkCmdDraw(command_buffer_, draw.count, 1, std::uint32_t(draw.base_vertex), 0);
  }
}

void VulkanImmediateDrawer::EndDrawBatch() { batch_open_ = false; }

// Records the pending uploads, then closes the paint. Without a setup command buffer the uploads
// stay queued for a later End, and their textures keep counting as pending.
void VulkanImmediateDrawer::End() {
  VkCommandBuffer setup = VK_NULL_HANDLE;
  if (!texture_uploads_pending_.empty()) setup = AcquireSetupCommandBuffer();
  if (setup) {
    const VulkanDevice::Functions& dfn = vulkan_device_->functions();
    // One barrier per upload, submitted in two calls around the copies, so the images change
    // layout together instead of with a pipeline barrier call for each.
    std::vector<VkImageMemoryBarrier> barriers(texture_uploads_pending_.size());
    for (std::size_t i = 0; i < barriers.size(); ++i) {
      VkImageMemoryBarrier& barrier = barriers[i];
      barrier = {};
      barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
      barrier.srcAccessMask = 0;
      barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      // The old contents may be discarded, since the image is about to be filled entirely. Nothing
      // has accessed it before, so there is no earlier write to wait for either.
      barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
      barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
      barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barrier.image = texture_uploads_pending_[i].image;
      barrier.subresourceRange = kWholeColorImage;
    }
    dfn.vkCmdPipelineBarrier(setup, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                             VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr,
                             std::uint32_t(barriers.size()), barriers.data());
    for (std::size_t i = 0; i < barriers.size(); ++i) {
      const PendingTextureUpload& upload = texture_uploads_pending_[i];
      if (upload.buffer) {
        VkBufferImageCopy region = {};
        region.bufferOffset = 0;
        // Both are in texels and equal to the image size, matching the tightly packed copy made in
        // CreateTextureResource.
        region.bufferRowLength = upload.width;
        region.bufferImageHeight = upload.height;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageOffset = {0, 0, 0};
        region.imageExtent = {upload.width, upload.height, 1};
        dfn.vkCmdCopyBufferToImage(setup, upload.buffer, upload.image,
                                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        // The buffer must outlive the copy on the GPU, so ownership passes to the submitted queue.
        // Begin frees it once this submission is completed.
        texture_upload_buffers_submitted_.push_back(
            {upload.buffer, upload.buffer_memory, current_submission_index_});
      } else {
        // Done for images without pixels even where the view's swizzle already yields ones.
        const VkClearColorValue white = {{1.0f, 1.0f, 1.0f, 1.0f}};
        dfn.vkCmdClearColorImage(setup, upload.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                 &white, 1, &kWholeColorImage);
      }
      // The first barrier is reused with its image and range. The transfer write is made visible
      // to shader reads before the fragment stage samples the image.
      VkImageMemoryBarrier& barrier = barriers[i];
      barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
      barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
      barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
      if (upload.texture) {
        // The setup commands use the image even if no draw did, so destroying the texture after
        // this paint has to wait for the submission as well.
        upload.texture->last_usage_submission_index_ = current_submission_index_;
        upload.texture->pending_upload_index_ = SIZE_MAX;
      } else {
        blank_texture_upload_pending_ = false;
      }
    }
    dfn.vkCmdPipelineBarrier(setup, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr, 0, nullptr,
                             std::uint32_t(barriers.size()), barriers.data());
    // Cleared once the barriers are recorded. The textures no longer refer to positions in this
    // queue, since their indices were reset in the loop above.
    texture_uploads_pending_.clear();
  }
  // Comes after the last batch has written its vertices and indices, and runs whether or not there
  // were uploads.
  vertex_buffer_pool_->FlushWrites();
  command_buffer_ = VK_NULL_HANDLE;
  setup_command_buffer_ = VK_NULL_HANDLE;
  setup_command_buffer_requested_ = false;
  batch_open_ = false;
  ImmediateDrawer::End();
}

// Prepares for a presenter with its own submission numbering. It has to run while presenter() is
// still the one being left, since the wait goes through it. Uploads not yet recorded stay queued
// for the next presenter, and the pipelines stay for as long as the format matches.
void VulkanImmediateDrawer::OnLeavePresenter() {
  const VulkanDevice::Functions& dfn = vulkan_device_->functions();
  const VkDevice device = vulkan_device_->device();
  AwaitCurrentSubmission();
  // An old index would be compared with the next presenter's numbers: a usage of 40 would hold the
  // image until its submission 40, although the GPU is done with it. With 0 a destroyed texture is
  // freed at once.
  for (VulkanImmediateTexture* texture : textures_) texture->last_usage_submission_index_ = 0;
  for (const SubmittedTextureUploadBuffer& upload : texture_upload_buffers_submitted_) {
    dfn.vkDestroyBuffer(device, upload.buffer, nullptr);
    dfn.vkFreeMemory(device, upload.buffer_memory, nullptr);
  }
  texture_upload_buffers_submitted_.clear();
  // All their work was awaited, and the next presenter's indices would not
  // tell when it was done.
  for (auto& [resource, submission] : textures_pending_release_) DestroyTextureResource(resource);
  textures_pending_release_.clear();
  vertex_buffer_pool_->ChangeSubmissionTimeline();
  // 0 marks that nothing of this drawer is in flight, so AwaitCurrentSubmission does not wait
  // until the next Begin brings a new index.
  current_submission_index_ = 0;
  completed_submission_index_ = 0;
}

}  // namespace qel::ui::vulkan
