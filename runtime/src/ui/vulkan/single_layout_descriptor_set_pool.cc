/*
 * Gives out descriptor sets of one layout by index, growing pool by pool. Allocate first reuses an
 * index from descriptor_sets_free_ and otherwise takes a new set through AllocateFromCurrentPool,
 * which opens a pool when there is none and moves a used-up one to full_pools_. Retired pools are
 * kept until the destructor, because descriptor_sets_ still holds the sets they gave.
 */
#include "qel/ui/vulkan/single_layout_descriptor_set_pool.h"

#include "qel/core/logging.h"

namespace qel::ui::vulkan {

SingleLayoutDescriptorSetPool::SingleLayoutDescriptorSetPool(
    const VulkanDevice* vulkan_device, std::uint32_t sets_per_pool, std::uint32_t pool_size_count,
    const VkDescriptorPoolSize* descriptor_counts, VkDescriptorSetLayout descriptor_set_layout)
    : vulkan_device_(vulkan_device),
      sets_per_pool_(sets_per_pool),
      descriptor_set_layout_(descriptor_set_layout) {
  pool_sizes_.reserve(pool_size_count);
  for (std::uint32_t i = 0; i < pool_size_count; ++i) {
    VkDescriptorPoolSize size = descriptor_counts[i];
    // The caller gives the counts for one set: 3 descriptors with 16 sets per pool make room for
    // 48.
    size.descriptorCount *= sets_per_pool;
    pool_sizes_.push_back(size);
  }
}

SingleLayoutDescriptorSetPool::~SingleLayoutDescriptorSetPool() {
  const VulkanDevice::Functions& dfn = vulkan_device_->functions();
  const VkDevice device = vulkan_device_->device();
  if (current_pool_) dfn.vkDestroyDescriptorPool(device, current_pool_, nullptr);
  for (VkDescriptorPool pool : full_pools_) dfn.vkDestroyDescriptorPool(device, pool, nullptr);
}

VkDescriptorSet SingleLayoutDescriptorSetPool::AllocateFromCurrentPool() {
  const VulkanDevice::Functions& dfn = vulkan_device_->functions();
  const VkDevice device = vulkan_device_->device();
  if (current_pool_ && !current_pool_sets_remaining_) {
    full_pools_.push_back(current_pool_);
    current_pool_ = VK_NULL_HANDLE;
  }
  if (!current_pool_) {
    VkDescriptorPoolCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    info.maxSets = sets_per_pool_;
    info.poolSizeCount = static_cast<std::uint32_t>(pool_sizes_.size());
    info.pPoolSizes = pool_sizes_.data();
    if (dfn.vkCreateDescriptorPool(device, &info, nullptr, &current_pool_) != VK_SUCCESS) {
      // Null makes the next call try to create a pool again.
      current_pool_ = VK_NULL_HANDLE;
      QEL_LOG_ERROR(log::core(), "SingleLayoutDescriptorSetPool: Failed to create a descriptor pool");
      return VK_NULL_HANDLE;
    }
    current_pool_sets_remaining_ = sets_per_pool_;
  }
  VkDescriptorSetAllocateInfo info = {};
  info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  info.descriptorPool = current_pool_;
  info.descriptorSetCount = 1;
  info.pSetLayouts = &descriptor_set_layout_;
  VkDescriptorSet set;
  if (dfn.vkAllocateDescriptorSets(device, &info, &set) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(), "SingleLayoutDescriptorSetPool: Failed to allocate a descriptor set");
    // The count drops only after a successful allocation, so a full count means that no set came
    // from this pool.
    if (current_pool_sets_remaining_ == sets_per_pool_) {
      // It never gave a set: nothing refers to it.
      dfn.vkDestroyDescriptorPool(device, current_pool_, nullptr);
    } else {
      full_pools_.push_back(current_pool_);
    }
    current_pool_ = VK_NULL_HANDLE;
    return VK_NULL_HANDLE;
  }
  --current_pool_sets_remaining_;
  return set;
}

// Returns an index into descriptor_sets_, or SIZE_MAX on failure. A reused index refers to the
// same set as before, so the caller should expect old descriptors in it.
std::size_t SingleLayoutDescriptorSetPool::Allocate() {
  if (!descriptor_sets_free_.empty()) {
    std::size_t index = descriptor_sets_free_.back();
    descriptor_sets_free_.pop_back();
    return index;
  }
  // Read before the call, which changes both fields. A pool with none remaining does not count:
  // the first call already replaces it with a fresh one, so a second try would gain nothing.
  bool pool_had_given_sets =
      current_pool_ && current_pool_sets_remaining_ && current_pool_sets_remaining_ < sets_per_pool_;
  VkDescriptorSet set = AllocateFromCurrentPool();
  // A pool that gave sets before may be fragmented or exhausted below its
  // count: it is retired, and a fresh pool gets one try.
  if (!set && pool_had_given_sets) set = AllocateFromCurrentPool();
  if (!set) return SIZE_MAX;
  descriptor_sets_.push_back(set);
  return descriptor_sets_.size() - 1;
}

}  // namespace qel::ui::vulkan
