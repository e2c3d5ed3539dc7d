#pragma once

// Transient descriptor sets of any layout built from a fixed group of
// descriptor types, allocated from pages of VkDescriptorPool. A page holds
// given numbers of descriptors of each type and of sets, and is full as soon
// as any one of them runs out. Sets are never freed one by one: Reset
// destroys every pool at once, after every submission that uses the sets has
// completed.
//
// The most recently used page absorbs most allocations without touching the
// ordered map of other pages with room, which is searched from the page with
// the most free descriptors of any type and only as far as a page can still
// hold the largest requested count. A set that would exhaust a type of a
// fresh page gets a pool of its own, so pages stay usable for small sets.
//
// Used by the Vulkan GPU backend's command thread only; no locks.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "qel/ui/vulkan/vulkan_device.h"

namespace qel::ui::vulkan {

class LinkedTypeDescriptorSetAllocator {
 public:
  // Every type of the page counts appears once with a non-zero count;
  // sets_per_page is not zero. The counts are copied.
  LinkedTypeDescriptorSetAllocator(const VulkanDevice* vulkan_device,
                                   const VkDescriptorPoolSize* page_descriptor_counts,
                                   std::uint32_t page_descriptor_type_count,
                                   std::uint32_t sets_per_page);
  ~LinkedTypeDescriptorSetAllocator();
  LinkedTypeDescriptorSetAllocator(const LinkedTypeDescriptorSetAllocator&) = delete;
  LinkedTypeDescriptorSetAllocator& operator=(const LinkedTypeDescriptorSetAllocator&) = delete;

  // descriptor_counts: per type the layout uses (each type once), how many
  // descriptors of it the layout has. Null on failure, after a log line.
  VkDescriptorSet Allocate(VkDescriptorSetLayout descriptor_set_layout,
                           const VkDescriptorPoolSize* descriptor_counts,
                           std::uint32_t descriptor_type_count);
  // Destroys every pool; every set allocated so far becomes invalid.
  void Reset();

 private:
  struct Page {
    VkDescriptorPool pool = VK_NULL_HANDLE;
    // Free descriptors per page type, in the order of the page counts.
    std::unique_ptr<VkDescriptorPoolSize[]> free_descriptors;
    std::uint32_t free_sets = 0;
  };

  // One set's counts, each with the index of its type among the page types.
  struct Request {
    const VkDescriptorPoolSize* counts;
    std::uint32_t type_count;
    // kNoPageType for a type the pages lack.
    const std::uint32_t* page_type_indices;
  };
  static constexpr std::uint32_t kNoPageType = UINT32_MAX;

  static bool Fits(const Page& page, const Request& request);
  // The allocation exhausts a set or a type of the page.
  static bool FillsUp(const Page& page, const Request& request);
  static void Take(Page& page, const Request& request);
  std::uint32_t LargestFreeCount(const Page& page) const;
  VkDescriptorSet AllocateFromPool(VkDescriptorPool pool, VkDescriptorSetLayout layout) const;
  // Makes a pool for one set sized for it; null on failure.
  VkDescriptorPool CreateOneSetPool(const VkDescriptorPoolSize* counts,
                                    std::uint32_t type_count) const;
  // Files the latest page, if any, under its largest free count.
  void FileLatestPage();

  const VulkanDevice* vulkan_device_;
  std::unique_ptr<VkDescriptorPoolSize[]> page_descriptor_counts_;
  std::uint32_t page_descriptor_type_count_;
  std::uint32_t sets_per_page_;
  // Pools no longer allocated from: full, failed, or made for one set.
  std::vector<VkDescriptorPool> full_pages_;
  // Pages with room other than the latest, by their largest free count.
  std::multimap<std::uint32_t, Page> usable_pages_;
  // Absent while its pool is null.
  Page latest_page_;
};

}  // namespace qel::ui::vulkan
