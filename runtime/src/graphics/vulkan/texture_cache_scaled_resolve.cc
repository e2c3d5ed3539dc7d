// The buffer of resolution-scaled resolve results: guest physical memory
// times the draw resolution scale area, sparse where the device allows so
// that only the pages resolves touch take memory.

#include <algorithm>
#include <bit>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/texture_cache.h"
#include "qel/core/logging.h"
#include "qel/ui/vulkan/vulkan_util.h"

namespace qel::graphics::vulkan {

namespace {

// 512 MiB of guest physical memory per unit of scale area.
constexpr std::uint32_t kGuestAddressSpaceLog2 = 29;
// Held in 64 bits because scaled sizes outgrow 32: at a 3x3 scale the buffer spans 9 * 512 MiB =
// 4.5 GiB.
constexpr std::uint64_t kGuestAddressSpace = std::uint64_t(1) << kGuestAddressSpaceLog2;

constexpr VkBufferUsageFlags kScaledResolveBufferUsage =
    VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT;

// Rounds up, so that 1 << result is never below the value: 4 gives bit_width(3) = 2, 5 gives
// bit_width(4) = 3. Both 0 and 1 give 0.
std::uint32_t CeilLog2(std::uint64_t value) {
  return value <= 1 ? 0 : std::uint32_t(std::bit_width(value - 1));
}

}  // namespace

// Tries a sparse buffer first and falls back to one with all its memory allocated up front. Only
// the failure of the fallback makes it return false. It expects scaled_resolve_buffer_ to be null
// on entry, as ShutdownScaledResolveBuffer leaves it, since the null handle is what selects the
// fallback.
bool VulkanTextureCache::InitializeScaledResolveBuffer() {
  const ui::vulkan::VulkanDevice& device = vulkan_device();
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  const VkDevice vk_device = device.device();
  const VkDeviceSize size =
      VkDeviceSize(draw_resolution_scale_x()) * draw_resolution_scale_y() * kGuestAddressSpace;

  if (device.properties().sparseResidencyBuffer) {
    VkBufferCreateInfo buffer_info = {};
    buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    buffer_info.flags = VK_BUFFER_CREATE_SPARSE_BINDING_BIT | VK_BUFFER_CREATE_SPARSE_RESIDENCY_BIT;
    buffer_info.size = size;
    buffer_info.usage = kScaledResolveBufferUsage;
    buffer_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer buffer;
    // A failure here is not an error yet: the member handle stays null and the dedicated path
    // below takes over.
    if (dfn.vkCreateBuffer(vk_device, &buffer_info, nullptr, &buffer) == VK_SUCCESS) {
      VkMemoryRequirements requirements;
      dfn.vkGetBufferMemoryRequirements(vk_device, buffer, &requirements);
      // The lowest allowed device-local type.
      const std::uint32_t allowed =
          requirements.memoryTypeBits & device.memory_types().device_local;
      // Without a device-local type the sparse buffer is given up before any member refers to it.
      if (!allowed) {
        dfn.vkDestroyBuffer(vk_device, buffer, nullptr);
      } else {
        scaled_resolve_buffer_ = buffer;
        // The lowest set bit is the type index: a mask of 0b1100 gives type 2. The mask is known
        // to be nonzero here.
        scaled_resolve_memory_type_ = std::uint32_t(std::countr_zero(allowed));
        // At 2x2 the size is 2 GiB, log2 31, so 31 - 10 = 21 loses to 22 and 512 pages of 4 MiB
        // result. At 3x3, 4.5 GiB rounds up to log2 33, giving 576 pages of 8 MiB. A larger buffer
        // alignment raises the page size further, as bind offsets must be multiples of it.
        const std::uint32_t size_log2 = CeilLog2(size);
        const std::uint32_t alignment_log2 =
            CeilLog2(std::max<VkDeviceSize>(requirements.alignment, 1));
        // Pages of at least 4 MiB and at most 1024 of them.
        const std::uint32_t page_log2 = std::min(
            size_log2, std::max({std::uint32_t(22), alignment_log2, size_log2 - 10}));
        scaled_resolve_page_size_log2_ = std::int32_t(page_log2);
        const std::uint64_t page_count = (size + (std::uint64_t(1) << page_log2) - 1) >> page_log2;
        // Every page gets its bit, also the last ones of a count that is
        // not a multiple of 64.
        scaled_resolve_page_bitmap_.assign(std::size_t((page_count + 63) / 64), 0);
        scaled_resolve_buffer_sparse_ = true;
      }
    }
  }

  // Reached with a null handle when the device has no sparse residency or when any step of the
  // sparse path gave up.
  if (!scaled_resolve_buffer_) {
    VkBuffer buffer;
    VkDeviceMemory memory;
    std::uint32_t memory_type;
    if (!ui::vulkan::util::CreateDedicatedAllocationBuffer(
            &device, size, kScaledResolveBufferUsage, ui::vulkan::util::MemoryPurpose::kDeviceLocal,
            buffer, memory, &memory_type)) {
      QEL_LOG_ERROR(log::gpu(),
                    "VulkanTextureCache: Failed to create a scaled resolve buffer with {} MB "
                    "address space",
                    size >> 20);
      return false;
    }
    scaled_resolve_buffer_ = buffer;
    // Kept in the same list as the sparse allocations, so shutdown frees both kinds in one way.
    scaled_resolve_allocations_.push_back(memory);
    scaled_resolve_memory_type_ = memory_type;
    // There are no pages in this mode. EnsureScaledResolveBufferAllocated returns on the cleared
    // sparse flag before it would shift by this -1.
    scaled_resolve_page_size_log2_ = -1;
    scaled_resolve_page_bitmap_.clear();
    scaled_resolve_buffer_sparse_ = false;
  }
  scaled_resolve_buffer_size_ = size;
  // The first write after this takes the read-to-write branch of UseScaledResolveBufferForWrite.
  scaled_resolve_written_ = false;
  scaled_resolve_pending_offset_ = 0;
  scaled_resolve_pending_length_ = 0;
  return true;
}

// Destroys the buffer before the memory bound to it, then returns every field to its empty state,
// so a second call does nothing more. It does not wait for the device: submitted work that uses
// the buffer must have finished.
void VulkanTextureCache::ShutdownScaledResolveBuffer() {
  const ui::vulkan::VulkanDevice& device = vulkan_device();
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  if (scaled_resolve_buffer_) {
    dfn.vkDestroyBuffer(device.device(), scaled_resolve_buffer_, nullptr);
    scaled_resolve_buffer_ = VK_NULL_HANDLE;
  }
  for (VkDeviceMemory memory : scaled_resolve_allocations_) {
    dfn.vkFreeMemory(device.device(), memory, nullptr);
  }
  scaled_resolve_allocations_.clear();
  scaled_resolve_page_bitmap_.clear();
  scaled_resolve_buffer_size_ = 0;
  scaled_resolve_buffer_sparse_ = false;
  scaled_resolve_memory_type_ = UINT32_MAX;
  scaled_resolve_page_size_log2_ = -1;
  scaled_resolve_written_ = false;
  scaled_resolve_pending_offset_ = 0;
  scaled_resolve_pending_length_ = 0;
}

// Backs the pages under a byte range of the scaled buffer with memory. On failure the runs bound
// earlier in the same call stay bound and marked, so a later call asks only for what is still
// absent.
bool VulkanTextureCache::EnsureScaledResolveBufferAllocated(std::uint64_t offset,
                                                            std::uint64_t length) {
  // The length test also protects the end computation below, where offset + length - 1 would wrap
  // for an empty range at 0.
  if (!length || !scaled_resolve_buffer_sparse_) return true;
  const std::uint32_t page_log2 = std::uint32_t(scaled_resolve_page_size_log2_);
  // Counts bitmap bits, a multiple of 64 that can exceed the real number of pages. It only guards
  // the vector index; the clamp of the end keeps the loop inside the buffer.
  const std::uint64_t page_count = std::uint64_t(scaled_resolve_page_bitmap_.size()) * 64;
  // With 4 MiB pages, offset 0x3FF000 and length 0x2000 end at byte 0x400FFF, so first is 0 and
  // end is 2: a range that straddles a boundary needs both pages.
  const std::uint64_t first = offset >> page_log2;
  const std::uint64_t end =
      std::min(((offset + length - 1) >> page_log2) + 1,
               (scaled_resolve_buffer_size_ + (std::uint64_t(1) << page_log2) - 1) >> page_log2);
  auto allocated = [&](std::uint64_t page) {
    return page < page_count &&
           ((scaled_resolve_page_bitmap_[std::size_t(page >> 6)] >> (page & 63)) & 1);
  };
  const ui::vulkan::VulkanDevice& device = vulkan_device();
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  std::uint64_t page = first;
  while (page < end) {
    if (allocated(page)) {
      ++page;
      continue;
    }
    // Neighbouring absent pages share one allocation and one bind, since devices limit the number
    // of allocations. If pages 0 to 3 are wanted and 1 is present, the runs are [0, 1) and [2, 4).
    std::uint64_t run_end = page + 1;
    while (run_end < end && !allocated(run_end)) ++run_end;
    VkMemoryAllocateInfo allocate_info = {};
    allocate_info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate_info.allocationSize = (run_end - page) << page_log2;
    allocate_info.memoryTypeIndex = scaled_resolve_memory_type_;
    VkDeviceMemory memory;
    if (dfn.vkAllocateMemory(device.device(), &allocate_info, nullptr, &memory) != VK_SUCCESS) {
      QEL_LOG_ERROR(log::gpu(),
                    "VulkanTextureCache: Failed to allocate sparse memory for the scaled resolve "
                    "buffer");
      return false;
    }
    // Recorded before the bind, so that the list owns the memory from the moment it exists.
    scaled_resolve_allocations_.push_back(memory);
    VkSparseMemoryBind bind = {};
    bind.resourceOffset = page << page_log2;
    bind.size = allocate_info.allocationSize;
    bind.memory = memory;
    bind.memoryOffset = 0;
    command_processor_.SparseBindBuffer(
        scaled_resolve_buffer_, 1, &bind,
        VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT);
    // Marked only once memory is obtained; pages of a failed allocation stay clear and are tried
    // again.
    for (std::uint64_t marked = page; marked < run_end; ++marked) {
      scaled_resolve_page_bitmap_[std::size_t(marked >> 6)] |= std::uint64_t(1) << (marked & 63);
    }
    page = run_end;
  }
  return true;
}

// Turns a guest byte range into a range of the scaled buffer by multiplying both ends by the scale
// area. At 3x3 with an alignment log2 of 4, start 0x1000 and length 0x101 become offset 0x9000 and
// length 0x909, rounded up to 0x910. When it returns false the outputs are left untouched.
bool VulkanTextureCache::GetScaledResolveRange(std::uint32_t start_unscaled,
                                               std::uint32_t length_unscaled,
                                               std::uint32_t length_scaled_alignment_log2,
                                               std::uint64_t& offset_out,
                                               std::uint64_t& length_out) const {
  if (!IsDrawResolutionScaled()) return false;
  // An empty range succeeds whatever its start is, even past the guest memory.
  if (!length_unscaled) {
    offset_out = 0;
    length_out = 0;
    return true;
  }
  // Compared by subtraction because start + length could wrap in 32 bits. The first test keeps the
  // subtraction from going below zero.
  if (start_unscaled > kGuestAddressSpace || length_unscaled > kGuestAddressSpace - start_unscaled) {
    return false;
  }
  const std::uint64_t area = std::uint64_t(draw_resolution_scale_x()) * draw_resolution_scale_y();
  const std::uint64_t offset = std::uint64_t(start_unscaled) * area;
  if (offset > scaled_resolve_buffer_size_) return false;
  // The shift is capped at 63, as shifting a 64-bit value by 64 is undefined. An alignment log2 of
  // 0 gives a zero mask and leaves the length as it is.
  const std::uint64_t alignment_mask =
      (std::uint64_t(1) << std::min<std::uint32_t>(length_scaled_alignment_log2, 63)) - 1;
  const std::uint64_t length = (area * length_unscaled + alignment_mask) & ~alignment_mask;
  // Checked after rounding, which can push a range at the end of the buffer past it. With no
  // buffer the size is 0, so every nonempty range is refused here or above.
  if (length > scaled_resolve_buffer_size_ - offset) return false;
  offset_out = offset;
  length_out = length;
  return true;
}

bool VulkanTextureCache::EnsureScaledResolveMemoryCommitted(
    std::uint32_t start_unscaled, std::uint32_t length_unscaled,
    std::uint32_t length_scaled_alignment_log2) {
  if (!IsDrawResolutionScaled()) return false;
  if (!length_unscaled) return EnsureScaledResolveBufferAllocated(0, 0);
  std::uint64_t offset, length;
  if (!GetScaledResolveRange(start_unscaled, length_unscaled, length_scaled_alignment_log2, offset,
                             length)) {
    return false;
  }
  return EnsureScaledResolveBufferAllocated(offset, length);
}

// Reports the same compute stage and access masks that the two barrier methods below use; a change
// to one must be made in the other.
void VulkanTextureCache::GetScaledResolveUsageMasks(VkPipelineStageFlags& stage_mask,
                                                    VkAccessFlags& access_mask,
                                                    bool written) const {
  stage_mask = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
  access_mask = written ? VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT
                        : VK_ACCESS_SHADER_READ_BIT;
}

// Orders a coming compute write after earlier accesses and must be called before that write is
// recorded. scaled_resolve_written_ tells whether the last use was a write, and the pending range
// is the union of writes since the last read.
void VulkanTextureCache::UseScaledResolveBufferForWrite(std::uint64_t offset,
                                                        std::uint64_t length) {
  if (!scaled_resolve_buffer_) return;
  // A range that starts past the end is reduced to an empty one rather than rejected.
  offset = std::min<std::uint64_t>(offset, scaled_resolve_buffer_size_);
  length = std::min<std::uint64_t>(length, scaled_resolve_buffer_size_ - offset);
  constexpr VkAccessFlags kReadWrite = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
  const bool pending = scaled_resolve_pending_length_ != 0;
  if (scaled_resolve_written_) {
    // Both ranges are half-open, so touching is not overlapping: with [0x100, 0x200) pending, a
    // write at 0x200 is free of it.
    const bool overlaps = pending && offset < scaled_resolve_pending_offset_ +
                                                  scaled_resolve_pending_length_ &&
                          scaled_resolve_pending_offset_ < offset + length;
    if (pending &&
        (overlaps || !FLAGS_vulkan_scaled_resolve_write_barrier_overlap_only_storage_())) {
      // Equal masks on both sides still order two writes: never skipped.
      command_processor_.PushBufferMemoryBarrier(
          scaled_resolve_buffer_, scaled_resolve_pending_offset_, scaled_resolve_pending_length_,
          VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, kReadWrite,
          kReadWrite, VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, false);
    }
  } else {
    // Reads are not tracked by range, so the change from reading to writing has to cover the whole
    // buffer.
    command_processor_.PushBufferMemoryBarrier(
        scaled_resolve_buffer_, 0, VK_WHOLE_SIZE, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
        VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT, kReadWrite);
    scaled_resolve_written_ = true;
  }
  // Left only after the state has become written, so an empty write still makes the next read
  // issue a barrier.
  if (!length) return;
  // One span stands for all writes, gaps included: [0, 0x100) and [0x1000, 0x1100) merge into [0,
  // 0x1100), and a later write at 0x800 then counts as overlapping.
  if (pending) {
    const std::uint64_t start = std::min(scaled_resolve_pending_offset_, offset);
    const std::uint64_t end =
        std::max(scaled_resolve_pending_offset_ + scaled_resolve_pending_length_, offset + length);
    scaled_resolve_pending_offset_ = start;
    scaled_resolve_pending_length_ = end - start;
  } else {
    scaled_resolve_pending_offset_ = offset;
    scaled_resolve_pending_length_ = length;
  }
}

// Makes earlier writes visible to compute reads. Repeated reads cost nothing, because the first
// one clears the state that the early return tests.
void VulkanTextureCache::UseScaledResolveBufferForRead() {
  const bool pending = scaled_resolve_pending_length_ != 0;
  if (!scaled_resolve_buffer_ || (!scaled_resolve_written_ && !pending)) return;
  const VkAccessFlags src_access =
      scaled_resolve_written_ ? VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT
                              : VK_ACCESS_SHADER_READ_BIT;
  // The whole buffer is the fallback for a written state without a known range, which an empty
  // write leaves behind.
  VkDeviceSize offset = 0, size = VK_WHOLE_SIZE;
  if (pending) {
    offset = scaled_resolve_pending_offset_;
    size = scaled_resolve_pending_length_;
  }
  command_processor_.PushBufferMemoryBarrier(
      scaled_resolve_buffer_, offset, size, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
      VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, src_access, VK_ACCESS_SHADER_READ_BIT);
  scaled_resolve_written_ = false;
  scaled_resolve_pending_offset_ = 0;
  scaled_resolve_pending_length_ = 0;
}

bool VulkanTextureCache::MaterializeScaledResolveToSharedMemory(std::uint32_t start_unscaled,
                                                                std::uint32_t length_unscaled,
                                                                std::uint32_t pixel_size_log2) {
  return command_processor_.DownscaleScaledResolveToSharedMemory(start_unscaled, length_unscaled,
                                                                 pixel_size_log2);
}

}  // namespace qel::graphics::vulkan
