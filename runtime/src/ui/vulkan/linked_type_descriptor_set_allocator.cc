/*
 * Hands out Vulkan descriptor sets from pooled pages and tracks on the CPU what each page has
 * left. Allocate tries the latest page, then the filed pages from the most free descriptors down,
 * then creates a pool. A page sits in one place at a time: latest_page_, usable_pages_ under its
 * largest free count, or full_pages_ as a bare pool handle that is no longer allocated from. Sets
 * are not freed one by one; Reset, which the destructor also runs, destroys the pools and with
 * them the sets given out.
 */
#include "qel/ui/vulkan/linked_type_descriptor_set_allocator.h"

#include <algorithm>
#include <iterator>

#include "qel/core/logging.h"

namespace qel::ui::vulkan {

// Copies the counts, so the caller's array may go away. The device is kept as a pointer and must
// outlive this object, since the destructor calls through it.
LinkedTypeDescriptorSetAllocator::LinkedTypeDescriptorSetAllocator(
    const VulkanDevice* vulkan_device, const VkDescriptorPoolSize* page_descriptor_counts,
    std::uint32_t page_descriptor_type_count, std::uint32_t sets_per_page)
    : vulkan_device_(vulkan_device),
      page_descriptor_counts_(new VkDescriptorPoolSize[page_descriptor_type_count]),
      page_descriptor_type_count_(page_descriptor_type_count),
      sets_per_page_(sets_per_page) {
  std::copy_n(page_descriptor_counts, page_descriptor_type_count, page_descriptor_counts_.get());
}

LinkedTypeDescriptorSetAllocator::~LinkedTypeDescriptorSetAllocator() { Reset(); }

// Does not look at free_sets: a page about to give its last set is retired through FillsUp, so it
// is not offered here again.
bool LinkedTypeDescriptorSetAllocator::Fits(const Page& page, const Request& request) {
  for (std::uint32_t i = 0; i < request.type_count; ++i) {
    if (page.free_descriptors[request.page_type_indices[i]].descriptorCount <
        request.counts[i].descriptorCount) {
      return false;
    }
  }
  return true;
}

// Tells whether this request takes the page's last set or brings one of the requested types
// exactly to zero. With 5 samplers left, a request for 5 fills the page and a request for 4 does
// not. Such a page is retired even if other types still have room. Call it after Fits and before
// Take, as it compares the counts from before the request.
bool LinkedTypeDescriptorSetAllocator::FillsUp(const Page& page, const Request& request) {
  if (page.free_sets <= 1) return true;
  for (std::uint32_t i = 0; i < request.type_count; ++i) {
    if (page.free_descriptors[request.page_type_indices[i]].descriptorCount ==
        request.counts[i].descriptorCount) {
      return true;
    }
  }
  return false;
}

// Requires Fits to have passed: the counts are unsigned, and a larger request would wrap them.
void LinkedTypeDescriptorSetAllocator::Take(Page& page, const Request& request) {
  --page.free_sets;
  for (std::uint32_t i = 0; i < request.type_count; ++i) {
    page.free_descriptors[request.page_type_indices[i]].descriptorCount -=
        request.counts[i].descriptorCount;
  }
}

// Serves as the page's key in usable_pages_: if this count is below a request's largest count, the
// page cannot hold the request, whatever the types are.
std::uint32_t LinkedTypeDescriptorSetAllocator::LargestFreeCount(const Page& page) const {
  std::uint32_t largest = 0;
  for (std::uint32_t i = 0; i < page_descriptor_type_count_; ++i) {
    largest = std::max(largest, page.free_descriptors[i].descriptorCount);
  }
  return largest;
}

VkDescriptorSet LinkedTypeDescriptorSetAllocator::AllocateFromPool(
    VkDescriptorPool pool, VkDescriptorSetLayout layout) const {
  VkDescriptorSetAllocateInfo info = {};
  info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  info.descriptorPool = pool;
  info.descriptorSetCount = 1;
  info.pSetLayouts = &layout;
  VkDescriptorSet set;
  if (vulkan_device_->functions().vkAllocateDescriptorSets(vulkan_device_->device(), &info,
                                                           &set) != VK_SUCCESS) {
    return VK_NULL_HANDLE;
  }
  return set;
}

// The pool holds exactly the descriptors of one set, so once that set is taken the pool goes
// straight to full_pages_.
VkDescriptorPool LinkedTypeDescriptorSetAllocator::CreateOneSetPool(
    const VkDescriptorPoolSize* counts, std::uint32_t type_count) const {
  VkDescriptorPoolCreateInfo info = {};
  info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  info.maxSets = 1;
  info.poolSizeCount = type_count;
  info.pPoolSizes = counts;
  VkDescriptorPool pool;
  if (vulkan_device_->functions().vkCreateDescriptorPool(vulkan_device_->device(), &info, nullptr,
                                                         &pool) != VK_SUCCESS) {
    return VK_NULL_HANDLE;
  }
  return pool;
}

void LinkedTypeDescriptorSetAllocator::FileLatestPage() {
  if (!latest_page_.pool) return;
  // The key is read before the move, which takes the free_descriptors array away.
  std::uint32_t key = LargestFreeCount(latest_page_);
  usable_pages_.emplace(key, std::move(latest_page_));
  // The moved-from page may still hold the pool handle; clearing it keeps Reset from destroying
  // the same pool twice.
  latest_page_ = Page();
}

VkDescriptorSet LinkedTypeDescriptorSetAllocator::Allocate(
    VkDescriptorSetLayout descriptor_set_layout, const VkDescriptorPoolSize* descriptor_counts,
    std::uint32_t descriptor_type_count) {
  const VulkanDevice::Functions& dfn = vulkan_device_->functions();
  const VkDevice device = vulkan_device_->device();

  // Where each requested type is among the page types, found once.
  constexpr std::uint32_t kInlineTypes = 8;
  std::uint32_t inline_indices[kInlineTypes];
  std::vector<std::uint32_t> more_indices;
  std::uint32_t* page_type_indices = inline_indices;
  if (descriptor_type_count > kInlineTypes) {
    more_indices.resize(descriptor_type_count);
    page_type_indices = more_indices.data();
  }
  // A set too large for a page, or of a type pages lack, gets a pool of its
  // own.
  bool too_large = false;
  bool exhausts_fresh_page = sets_per_page_ == 1;
  std::uint32_t largest_request = 0;
  for (std::uint32_t i = 0; i < descriptor_type_count; ++i) {
    page_type_indices[i] = kNoPageType;
    // A type that pages lack keeps limit 0, so a nonzero count of it makes the request too large.
    std::uint32_t limit = 0;
    for (std::uint32_t j = 0; j < page_descriptor_type_count_; ++j) {
      if (page_descriptor_counts_[j].type == descriptor_counts[i].type) {
        page_type_indices[i] = j;
        limit = page_descriptor_counts_[j].descriptorCount;
        break;
      }
    }
    too_large |= descriptor_counts[i].descriptorCount > limit;
    // A count equal to the limit still fits a page but leaves nothing of that type. With 100 per
    // page, 101 is too large, 100 exhausts a fresh page and 99 leaves room.
    exhausts_fresh_page |= descriptor_counts[i].descriptorCount >= limit;
    largest_request = std::max(largest_request, descriptor_counts[i].descriptorCount);
  }
  const Request request = {descriptor_counts, descriptor_type_count, page_type_indices};
  if (too_large) {
    VkDescriptorPool pool = CreateOneSetPool(descriptor_counts, descriptor_type_count);
    if (!pool) {
      QEL_LOG_ERROR(log::core(),
                    "LinkedTypeDescriptorSetAllocator: Failed to create a dedicated descriptor "
                    "pool for a descriptor set that is too large for a pool page");
      return VK_NULL_HANDLE;
    }
    VkDescriptorSet set = AllocateFromPool(pool, descriptor_set_layout);
    if (!set) {
      QEL_LOG_ERROR(log::core(),
                    "LinkedTypeDescriptorSetAllocator: Failed to allocate descriptors in a "
                    "dedicated pool");
      dfn.vkDestroyDescriptorPool(device, pool, nullptr);
      return VK_NULL_HANDLE;
    }
    full_pages_.push_back(pool);
    return set;
  }

  // The latest page first.
  if (latest_page_.pool && Fits(latest_page_, request)) {
    VkDescriptorSet set = AllocateFromPool(latest_page_.pool, descriptor_set_layout);
    if (set && !FillsUp(latest_page_, request)) {
      Take(latest_page_, request);
      return set;
    }
    // Full now, or failed to give a set it had room for: not tried again.
    full_pages_.push_back(latest_page_.pool);
    latest_page_ = Page();
    if (set) return set;
  }

  // Then the other pages with room, most free descriptors first, as long as
  // one can hold the largest requested count.
  auto it = usable_pages_.end();
  while (it != usable_pages_.begin()) {
    --it;
    // The walk goes from the highest key down, so the pages still ahead have no larger counts.
    if (it->first < largest_request) break;
    if (!Fits(it->second, request)) continue;
    // Taken out of the map before use, because its key is its largest free count and Take may
    // change that.
    Page page = std::move(it->second);
    // erase returns the entry above the removed one, so the decrement at the top of the loop lands
    // on the next lower page.
    it = usable_pages_.erase(it);
    VkDescriptorSet set = AllocateFromPool(page.pool, descriptor_set_layout);
    if (!set || FillsUp(page, request)) {
      full_pages_.push_back(page.pool);
      if (set) return set;
      continue;
    }
    Take(page, request);
    // Files the former latest page first; assigning over it would lose its pool handle.
    FileLatestPage();
    latest_page_ = std::move(page);
    return set;
  }

  // A new pool: a page, or one for this set alone when it would exhaust a
  // fresh page.
  VkDescriptorPool pool;
  if (exhausts_fresh_page) {
    pool = CreateOneSetPool(descriptor_counts, descriptor_type_count);
  } else {
    VkDescriptorPoolCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    info.maxSets = sets_per_page_;
    info.poolSizeCount = page_descriptor_type_count_;
    info.pPoolSizes = page_descriptor_counts_.get();
    if (dfn.vkCreateDescriptorPool(device, &info, nullptr, &pool) != VK_SUCCESS) {
      pool = VK_NULL_HANDLE;
    }
  }
  if (!pool) {
    QEL_LOG_ERROR(log::core(), "LinkedTypeDescriptorSetAllocator: Failed to create a descriptor pool");
    return VK_NULL_HANDLE;
  }
  VkDescriptorSet set = AllocateFromPool(pool, descriptor_set_layout);
  if (!set) {
    QEL_LOG_ERROR(log::core(), "LinkedTypeDescriptorSetAllocator: Failed to allocate descriptors");
    dfn.vkDestroyDescriptorPool(device, pool, nullptr);
    return VK_NULL_HANDLE;
  }
  if (exhausts_fresh_page) {
    full_pages_.push_back(pool);
    return set;
  }
  // The new pool becomes the latest page only after it has given a set, so the failures above
  // never leave a destroyed pool in latest_page_.
  FileLatestPage();
  latest_page_.pool = pool;
  latest_page_.free_descriptors.reset(new VkDescriptorPoolSize[page_descriptor_type_count_]);
  std::copy_n(page_descriptor_counts_.get(), page_descriptor_type_count_,
              latest_page_.free_descriptors.get());
  latest_page_.free_sets = sets_per_page_;
  Take(latest_page_, request);
  return set;
}

// Destroying a pool frees its sets, so handles from earlier calls to Allocate are dead afterwards,
// and the GPU must be done with them. The containers are emptied too, which leaves the allocator
// ready for new requests and makes a second call do nothing.
void LinkedTypeDescriptorSetAllocator::Reset() {
  const VulkanDevice::Functions& dfn = vulkan_device_->functions();
  const VkDevice device = vulkan_device_->device();
  if (latest_page_.pool) dfn.vkDestroyDescriptorPool(device, latest_page_.pool, nullptr);
  latest_page_ = Page();
  for (auto& [key, page] : usable_pages_) dfn.vkDestroyDescriptorPool(device, page.pool, nullptr);
  usable_pages_.clear();
  for (VkDescriptorPool pool : full_pages_) dfn.vkDestroyDescriptorPool(device, pool, nullptr);
  full_pages_.clear();
}

}  // namespace qel::ui::vulkan
