#pragma once

// Long-lived descriptor sets of one layout, named by a dense index, from
// pools of a fixed number of sets. A returned index is handed out again (last
// in, first out) before any new set is allocated; a returned set keeps what
// was written to it. The pool only grows; indices stay valid for its life.
//
// Used by the Vulkan GPU backend's render-target and texture caches, one
// thread at a time; no locks.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qel/ui/vulkan/vulkan_device.h"

namespace qel::ui::vulkan {

class SingleLayoutDescriptorSetPool {
 public:
  // descriptor_counts: the layout's count of each type; the layout is not
  // owned.
  SingleLayoutDescriptorSetPool(const VulkanDevice* vulkan_device, std::uint32_t sets_per_pool,
                                std::uint32_t pool_size_count,
                                const VkDescriptorPoolSize* descriptor_counts,
                                VkDescriptorSetLayout descriptor_set_layout);
  ~SingleLayoutDescriptorSetPool();
  SingleLayoutDescriptorSetPool(const SingleLayoutDescriptorSetPool&) = delete;
  SingleLayoutDescriptorSetPool& operator=(const SingleLayoutDescriptorSetPool&) = delete;

  // SIZE_MAX on failure, after a log line; never the index of a set that was
  // not allocated.
  std::size_t Allocate();
  VkDescriptorSet GetSet(std::size_t index) const { return descriptor_sets_[index]; }
  void Recycle(std::size_t index) { descriptor_sets_free_.push_back(index); }

 private:
  // One set from the current pool, making one when there is none.
  // Null when the pool cannot be made or give a set.
  VkDescriptorSet AllocateFromCurrentPool();

  const VulkanDevice* vulkan_device_;
  std::uint32_t sets_per_pool_;
  std::vector<VkDescriptorPoolSize> pool_sizes_;
  VkDescriptorSetLayout descriptor_set_layout_;
  std::vector<VkDescriptorPool> full_pools_;
  VkDescriptorPool current_pool_ = VK_NULL_HANDLE;
  std::uint32_t current_pool_sets_remaining_ = 0;
  std::vector<VkDescriptorSet> descriptor_sets_;
  std::vector<std::size_t> descriptor_sets_free_;
};

}  // namespace qel::ui::vulkan
