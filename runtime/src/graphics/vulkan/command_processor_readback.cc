// Readback of GPU results into guest memory: the double-buffered readback
// buffers of resolves and memory exports and their eviction, the downscale
// of resolution-scaled resolves to guest resolution, the memory-export
// readback paths, and the one guarded copy into guest memory.
//
// The guest's CPU sees only real guest memory, so whatever the GPU wrote
// that the game may read back has to be copied there: at once (waiting for
// the GPU) or one use late (reading the slot the previous use filled).

#include <algorithm>
#include <cstring>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/shared_memory.h"
#include "graphics/vulkan/texture_cache.h"
#include "qel/core/logging.h"
#include "qel/memory/xmemory.h"
#include "qel/ui/vulkan/vulkan_util.h"

namespace qel::graphics::vulkan {

namespace {

// Brings GPU results to where the guest can read them. For memory exports, the fast path records a
// copy into one slot of a pair and delivers the other slot if its submission has completed;
// otherwise the full path copies into a temporary buffer and waits. Scaled resolves instead go
// through a compute downscale into an intermediate buffer and from there into shared memory. Slots
// grow on demand, remember the submission and length that filled them, and are evicted by age or
// count. Memory-export ranges are validated before recording, since the CPU side unpacks them by
// the same running offsets.
constexpr std::size_t kMaxReadbackBufferEntries = 256;
constexpr std::uint64_t kReadbackBufferMaxIdleFrames = 60;
constexpr std::uint64_t kGuestPhysicalMemorySize = 0x20000000;

std::uint64_t RoundUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

}  // namespace

// Coarse size classes let a slightly longer request reuse an existing buffer: 300,000 bytes become
// 512 KB and 5 MB becomes 16 MB. A result of 0 means failure and callers test for it; it comes
// back for a zero length and for lengths above 0xFF000000, which would round up to 4 GB.
std::uint32_t VulkanCommandProcessor::GetReadbackBufferSize(std::uint32_t length) {
  std::uint64_t size;
  if (length < (std::uint32_t(1) << 20)) {
    size = RoundUp(length, std::uint64_t(256) << 10);
  } else if (length < (std::uint32_t(4) << 20)) {
    size = RoundUp(length, std::uint64_t(1) << 20);
  } else {
    size = RoundUp(length, std::uint64_t(16) << 20);
  }
  return size <= UINT32_MAX ? std::uint32_t(size) : 0;
}

// Only the low 29 bits of the address count. A range may end exactly at 0x20000000: 0x100 bytes at
// 0x1FFFFF00 pass, 0x101 do not. A range that is too long is refused whole, not shortened.
bool VulkanCommandProcessor::CopyReadbackToGuestMemory(std::uint32_t address, const void* data,
                                                       std::uint32_t length) {
  const std::uint64_t physical_address = address & 0x1FFFFFFF;
  // Memory-export ranges come from guest constants: never past the end.
  if (physical_address + length > kGuestPhysicalMemorySize) {
    QEL_LOG_ERROR(log::gpu(),
                  "VulkanCommandProcessor: Refused a readback of 0x{:X} bytes to 0x{:08X}, past "
                  "the end of guest physical memory",
                  length, address);
    return false;
  }
  // Tested after the range check, so an empty copy succeeds even when guest memory is not mapped.
  if (!length) return true;
  std::uint8_t* destination =
      memory_ && memory_->physical_membase() ? memory_->TranslatePhysical(std::uint32_t(physical_address))
                                             : nullptr;
  if (!destination) return false;
  std::memcpy(destination, data, length);
  return true;
}

// Releases the slot at once or after the GPU is done with it. With the flag false, the caller must
// already know that no submission still uses the slot.
void VulkanCommandProcessor::DestroyReadbackSlot(ReadbackBuffer::Slot& slot,
                                                 bool when_submission_completed) {
  const ui::vulkan::VulkanDevice* vulkan_device = GetVulkanDevice();
  const ui::vulkan::VulkanDevice::Functions& dfn = vulkan_device->functions();
  const VkDevice device = vulkan_device->device();
  if (slot.mapping) dfn.vkUnmapMemory(device, slot.memory);
  if (when_submission_completed) {
    // The GPU may still be filling it.
    if (slot.buffer) DestroyWhenSubmissionCompleted(slot.buffer);
    if (slot.memory) DestroyWhenSubmissionCompleted(slot.memory);
  } else {
    if (slot.buffer) dfn.vkDestroyBuffer(device, slot.buffer, nullptr);
    if (slot.memory) dfn.vkFreeMemory(device, slot.memory, nullptr);
  }
  // Clearing the handles makes a second destroy of the same slot a no-op and lets
  // PrepareReadbackSlot see it as empty.
  slot = ReadbackBuffer::Slot();
}

// Makes the slot hold at least length bytes. The replacement is created and mapped before the old
// slot is touched, so a failure leaves the old one and its contents in place. Growing may wait for
// the GPU, so the memexport fast path begins the submission again afterwards.
bool VulkanCommandProcessor::PrepareReadbackSlot(ReadbackBuffer::Slot& slot,
                                                 std::uint32_t length) {
  const std::uint32_t size = GetReadbackBufferSize(length);
  if (slot.buffer && slot.mapping && size && slot.size >= size) return true;
  const ui::vulkan::VulkanDevice* vulkan_device = GetVulkanDevice();
  const ui::vulkan::VulkanDevice::Functions& dfn = vulkan_device->functions();
  const VkDevice device = vulkan_device->device();
  ReadbackBuffer::Slot created;
  if (!size || !ui::vulkan::util::CreateDedicatedAllocationBuffer(
                   vulkan_device, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                   ui::vulkan::util::MemoryPurpose::kReadback, created.buffer, created.memory,
                   &created.memory_type, &created.memory_size)) {
    QEL_LOG_ERROR(log::gpu(), "Failed to create a {} MB Vulkan resolve readback buffer",
                  size >> 20);
    return false;
  }
  created.size = size;
  if (dfn.vkMapMemory(device, created.memory, 0, VK_WHOLE_SIZE, 0, &created.mapping) !=
      VK_SUCCESS) {
    QEL_LOG_ERROR(log::gpu(), "Failed to map a Vulkan resolve readback buffer");
    created.mapping = nullptr;
    DestroyReadbackSlot(created, false);
    return false;
  }
  if (slot.buffer || slot.memory) {
    // The old one may be the target of work not yet done.
    if (!AwaitAllQueueOperationsCompletion()) {
      DestroyReadbackSlot(created, false);
      return false;
    }
    DestroyReadbackSlot(slot, false);
  }
  // Ownership of the handles passes to the slot here, and the fill record of the old buffer is
  // replaced along with them.
  slot = created;
  return true;
}

// Drops entries unused for more than 60 frames and, while the map holds over 256, whichever
// entries the iteration reaches first, whatever their age. At frame 100 the oldest kept frame is
// 40, so an entry last used at 39 goes and one used at 40 stays.
void VulkanCommandProcessor::EvictOldReadbackBuffers(ReadbackBufferMap& buffers) {
  // The subtraction is guarded because the counter is unsigned: up to frame 60 this yields 0, and
  // no entry is dropped for age.
  const std::uint64_t oldest_kept_frame = frame_current_ > kReadbackBufferMaxIdleFrames
                                              ? frame_current_ - kReadbackBufferMaxIdleFrames
                                              : 0;
  for (auto it = buffers.begin(); it != buffers.end();) {
    if (buffers.size() > kMaxReadbackBufferEntries || it->second.last_use_frame < oldest_kept_frame) {
      // An entry evicted for the count may have been filled in a submission
      // still running.
      for (ReadbackBuffer::Slot& slot : it->second.slots) DestroyReadbackSlot(slot, true);
      it = buffers.erase(it);
    } else {
      ++it;
    }
  }
}

void VulkanCommandProcessor::ShutdownReadback() {
  // Called with the GPU idle.
  for (ReadbackBufferMap* buffers : {&resolve_readback_buffers_, &memexport_readback_buffers_}) {
    for (auto& entry : *buffers) {
      for (ReadbackBuffer::Slot& slot : entry.second.slots) DestroyReadbackSlot(slot, false);
    }
    buffers->clear();
  }
  const ui::vulkan::VulkanDevice* vulkan_device = GetVulkanDevice();
  if (vulkan_device) {
    const ui::vulkan::VulkanDevice::Functions& dfn = vulkan_device->functions();
    if (resolve_downscale_buffer_) {
      dfn.vkDestroyBuffer(vulkan_device->device(), resolve_downscale_buffer_, nullptr);
    }
    if (resolve_downscale_buffer_memory_) {
      dfn.vkFreeMemory(vulkan_device->device(), resolve_downscale_buffer_memory_, nullptr);
    }
  }
  // Nulled together with the size, so that EnsureResolveDownscaleBuffer creates a new buffer if it
  // is called again.
  resolve_downscale_buffer_ = VK_NULL_HANDLE;
  resolve_downscale_buffer_memory_ = VK_NULL_HANDLE;
  resolve_downscale_buffer_size_ = 0;
  memexport_ranges_.clear();
}

// Grows the buffer that the downscale shader writes and the copy to shared memory reads. Old
// contents are not carried over.
bool VulkanCommandProcessor::EnsureResolveDownscaleBuffer(std::uint32_t length) {
  const std::uint32_t size = GetReadbackBufferSize(length);
  if (resolve_downscale_buffer_ && size && resolve_downscale_buffer_size_ >= size) return true;
  const ui::vulkan::VulkanDevice* vulkan_device = GetVulkanDevice();
  const ui::vulkan::VulkanDevice::Functions& dfn = vulkan_device->functions();
  const VkDevice device = vulkan_device->device();
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  if (!size || !ui::vulkan::util::CreateDedicatedAllocationBuffer(
                   vulkan_device, size,
                   VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                   ui::vulkan::util::MemoryPurpose::kDeviceLocal, buffer, memory)) {
    QEL_LOG_ERROR(log::gpu(), "Failed to create a {} MB Vulkan resolve downscale buffer",
                  size >> 20);
    return false;
  }
  // Earlier work may still use the old buffer, so it is destroyed only after the GPU is idle; if
  // the wait fails, the new one is discarded and the old one kept.
  if (resolve_downscale_buffer_) {
    if (!AwaitAllQueueOperationsCompletion()) {
      dfn.vkDestroyBuffer(device, buffer, nullptr);
      dfn.vkFreeMemory(device, memory, nullptr);
      return false;
    }
    dfn.vkDestroyBuffer(device, resolve_downscale_buffer_, nullptr);
    dfn.vkFreeMemory(device, resolve_downscale_buffer_memory_, nullptr);
  }
  resolve_downscale_buffer_ = buffer;
  resolve_downscale_buffer_memory_ = memory;
  resolve_downscale_buffer_size_ = size;
  return true;
}

// Records the dispatch but not the copy out of its result. The caller must have a submission open
// and the downscale buffer sized for length. Binding 0 is the scaled source, binding 1 the
// guest-sized output.
bool VulkanCommandProcessor::RecordResolveDownscale(std::uint64_t scaled_offset,
                                                    std::uint64_t scaled_length,
                                                    std::uint32_t length,
                                                    std::uint32_t pixel_size_log2,
                                                    std::uint32_t tile_count) {
  VulkanTextureCache& texture_cache = *texture_cache_;
  const VkDescriptorSet set =
      AllocateSingleTransientDescriptor(SingleTransientDescriptorLayout::kStorageBufferPairCompute);
  if (!set) return false;
  const ui::vulkan::VulkanDevice* vulkan_device = GetVulkanDevice();
  const VkDeviceSize alignment =
      std::max<VkDeviceSize>(vulkan_device->properties().minStorageBufferOffsetAlignment, 4);
  // A storage buffer offset must be a multiple of the device's alignment, so the binding starts at
  // the multiple below and the shader is told the rest. With alignment 256, offset 1000 binds at
  // 768 and passes 232; the bound range grows by the same 232 bytes.
  const VkDeviceSize bound_offset = scaled_offset / alignment * alignment;
  const std::uint32_t source_offset_bytes = std::uint32_t(scaled_offset - bound_offset);
  const VkDescriptorBufferInfo buffers[2] = {
      {texture_cache.scaled_resolve_buffer(), bound_offset, source_offset_bytes + scaled_length},
      {resolve_downscale_buffer_, 0, length},
  };
  VkWriteDescriptorSet writes[2] = {};
  for (std::uint32_t i = 0; i < 2; ++i) {
    writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    writes[i].dstSet = set;
    writes[i].dstBinding = i;
    writes[i].descriptorCount = 1;
    writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    writes[i].pBufferInfo = &buffers[i];
  }
  vulkan_device->functions().vkUpdateDescriptorSets(vulkan_device->device(), 2, writes, 0,
                                                    nullptr);

  texture_cache.UseScaledResolveBufferForRead();
  SubmitBarriers(true);
  BeginGpuTimestampedDraw(perf::DrawBucket::kResolveDownscale);
  // After the previous copy out of it and the previous downscale into it.
  PushBufferMemoryBarrier(resolve_downscale_buffer_, 0, length,
                          VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                          VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                          VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
                          VK_ACCESS_SHADER_WRITE_BIT);
  SubmitBarriers(true);
  BindExternalComputePipeline(resolve_downscale_pipeline_);
  const std::uint32_t scale_x = texture_cache.draw_resolution_scale_x();
  const std::uint32_t scale_y = texture_cache.draw_resolution_scale_y();
  const std::uint32_t constants[6] = {
      scale_x,
      scale_y,
      pixel_size_log2,
      tile_count,
      source_offset_bytes,
      (QEL_FLAG(readback_resolve_half_pixel_offset) && (scale_x > 1 || scale_y > 1)) ? 1u : 0u,
  };
  deferred_command_buffer_.CmdVkPushConstants(resolve_downscale_pipeline_layout_,
                                              VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(constants),
                                              constants);
  deferred_command_buffer_.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE,
                                                   resolve_downscale_pipeline_layout_, 0, 1, &set,
                                                   0, nullptr);
  deferred_command_buffer_.CmdVkDispatch(tile_count, 1, 1);
  // Takes effect with the caller's SubmitBarriers, which has to come before the copy that reads
  // the downscaled data.
  PushBufferMemoryBarrier(resolve_downscale_buffer_, 0, length,
                          VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                          VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
  return true;
}

// Replaces a range of shared memory with the downscaled copy of its scaled resolve, waiting for
// the GPU before it returns true.
bool VulkanCommandProcessor::DownscaleScaledResolveToSharedMemory(std::uint32_t address,
                                                                  std::uint32_t length,
                                                                  std::uint32_t pixel_size_log2) {
  if (!texture_cache_ || !shared_memory_ || !resolve_downscale_pipeline_ ||
      !resolve_downscale_pipeline_layout_ || pixel_size_log2 > 3 || !length) {
    return false;
  }
  // Whole 32 x 32-pixel tiles only.
  const std::uint32_t tile_count = length >> (pixel_size_log2 + 10);
  // A tile has 2^10 pixels, so with 4-byte pixels (log2 of 2) it takes 4096 bytes: 12288 bytes
  // make 3 tiles, while 14000 also shift down to 3 but fail the equality test and are refused.
  if (!tile_count || length != (tile_count << (pixel_size_log2 + 10))) return false;
  std::uint64_t scaled_offset = 0, scaled_length = 0;
  if (!texture_cache_->EnsureScaledResolveMemoryCommitted(address, length, 0) ||
      !texture_cache_->GetScaledResolveRange(address, length, 0, scaled_offset, scaled_length) ||
      !scaled_length || !texture_cache_->scaled_resolve_buffer()) {
    return false;
  }
  // The submission is begun twice because EnsureResolveDownscaleBuffer may wait for the GPU while
  // replacing the buffer, and the recording that follows needs an open one.
  if (!BeginSubmission(true) || !EnsureResolveDownscaleBuffer(length) ||
      !BeginSubmission(true) ||
      !RecordResolveDownscale(scaled_offset, scaled_length, length, pixel_size_log2, tile_count)) {
    return false;
  }
  shared_memory_->Use(VulkanSharedMemory::Usage::kUploadTarget, {address, length});
  SubmitBarriers(true);
  // The guest address serves directly as the byte offset into shared memory.
  const VkBufferCopy region = {0, address, length};
  deferred_command_buffer_.CmdVkCopyBuffer(resolve_downscale_buffer_, shared_memory_->buffer(), 1,
                                           &region);
  // The range is reported as written by the GPU only after the work has completed; after a failed
  // wait it stays unreported.
  if (!AwaitAllQueueOperationsCompletion()) return false;
  shared_memory_->RangeWrittenByGpu(address, length);
  return true;
}

// Packs the ranges one after another without gaps: lengths 64 and 32 go to offsets 0 and 64, for a
// total of 96. The buffer must hold total_length bytes, and AreMemexportRangesValid must have
// confirmed that the ranges add up to it.
void VulkanCommandProcessor::RecordMemexportRangesCopy(VkBuffer buffer,
                                                       std::uint32_t total_length) {
  shared_memory_->Use(VulkanSharedMemory::Usage::kGpuRead);
  SubmitBarriers(true);
  std::uint32_t offset = 0;
  for (const MemExportRange& range : memexport_ranges_) {
    // Vulkan does not allow a copy region of size zero. Skipping it leaves the offset unchanged,
    // which agrees with CopyMemexportRangesToGuestMemory.
    if (!range.length_bytes) continue;
    const VkBufferCopy region = {VkDeviceSize(range.base_address_dwords) << 2, offset,
                                 range.length_bytes};
    deferred_command_buffer_.CmdVkCopyBuffer(shared_memory_->buffer(), buffer, 1, &region);
    offset += range.length_bytes;
  }
  PushBufferMemoryBarrier(buffer, 0, total_length, VK_PIPELINE_STAGE_TRANSFER_BIT,
                          VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                          VK_ACCESS_HOST_READ_BIT);
  SubmitBarriers(true);
}

// Unpacks in the order in which RecordMemexportRangesCopy packed. The offset advances even when a
// copy is refused, so later ranges still find their own bytes.
void VulkanCommandProcessor::CopyMemexportRangesToGuestMemory(const std::uint8_t* data) {
  std::uint32_t offset = 0;
  for (const MemExportRange& range : memexport_ranges_) {
    CopyReadbackToGuestMemory(range.base_address_dwords << 2, data + offset, range.length_bytes);
    offset += range.length_bytes;
  }
}

namespace {

// The ranges are the guest's numbers: each must lie within guest physical
// memory and together they must make up the total the buffers are sized
// for.
bool AreMemexportRangesValid(const std::vector<VulkanCommandProcessor::MemExportRange>& ranges,
                             std::uint32_t total_length) {
  // Summed in 64 bits, so that many ranges cannot wrap around to a value that happens to match the
  // 32-bit total.
  std::uint64_t sum = 0;
  for (const auto& range : ranges) {
    const std::uint64_t start = std::uint64_t(range.base_address_dwords) << 2;
    if (start + range.length_bytes > kGuestPhysicalMemorySize) {
      QEL_LOG_ERROR(log::gpu(),
                    "VulkanCommandProcessor: Refused the memexport readback of 0x{:X} bytes at "
                    "0x{:X}, past the end of guest physical memory",
                    range.length_bytes, start);
      return false;
    }
    sum += range.length_bytes;
  }
  // A larger sum would copy past the end of the buffer, and a smaller one would leave part of it
  // unwritten.
  if (sum != total_length) {
    QEL_LOG_ERROR(log::gpu(),
                  "VulkanCommandProcessor: Refused a memexport readback of 0x{:X} bytes whose "
                  "ranges hold 0x{:X}",
                  total_length, sum);
    return false;
  }
  return true;
}

}  // namespace

// Gives the guest the data of the previous use of the same key when its copy has completed, and
// otherwise falls back to the full path. Returns true on every path, so a refused or failed
// readback is not reported to the caller.
bool VulkanCommandProcessor::IssueDraw_MemexportReadbackFastPath(std::uint32_t total_length) {
  if (!total_length || memexport_ranges_.empty()) return true;
  if (!AreMemexportRangesValid(memexport_ranges_, total_length) || !shared_memory_ ||
      !BeginSubmission(true)) {
    return true;
  }
  // Entries are told apart by first base address and total length: dword 0x1000 with 0x60 bytes
  // gives 0x0000100000000060.
  const std::uint64_t key =
      (std::uint64_t(memexport_ranges_.front().base_address_dwords) << 32) | total_length;
  ReadbackBuffer& readback = memexport_readback_buffers_[key];
  readback.last_use_frame = frame_current_;
  const std::uint32_t slot_index = readback.current_slot & 1;
  ReadbackBuffer::Slot& slot = readback.slots[slot_index];
  // Preparing the slot may wait for the GPU, hence the second begin. On failure current_slot is
  // not flipped, so the same slot is tried next time.
  if (!PrepareReadbackSlot(slot, total_length) || !BeginSubmission(true)) {
    return IssueDraw_MemexportReadbackFullPath(total_length);
  }
  RecordMemexportRangesCopy(slot.buffer, total_length);
  // Lets the next use, which sees this slot as the other one, tell whether the copy has finished
  // and how many bytes it holds.
  slot.filled_submission = GetCurrentSubmission();
  slot.filled_length = total_length;
  CheckSubmissionFenceAndDeviceLoss(0);

  // On the first use of a key the other slot is empty, so the full path runs. Later it is read
  // only if its submission has completed, because the GPU could still be writing it.
  ReadbackBuffer::Slot& other = readback.slots[slot_index ^ 1];
  if (other.buffer && other.memory && other.mapping && other.size >= total_length &&
      other.filled_length >= total_length && other.filled_submission &&
      other.filled_submission <= GetCompletedSubmission()) {
    ui::vulkan::util::InvalidateMappedMemoryRange(GetVulkanDevice(), other.memory,
                                                  other.memory_type, 0, other.memory_size);
    CopyMemexportRangesToGuestMemory(static_cast<const std::uint8_t*>(other.mapping));
  } else {
    IssueDraw_MemexportReadbackFullPath(total_length);
  }
  // Flipped even after the full path, so the slot just filled is the one read next time: slot 0 is
  // written and 1 read, then 1 written and 0 read.
  readback.current_slot = slot_index ^ 1;
  return true;
}

// Delivers the current data at the price of waiting for the GPU, through a buffer that lives for
// this call only. It repeats the checks itself, so it does not depend on a caller having made
// them.
bool VulkanCommandProcessor::IssueDraw_MemexportReadbackFullPath(std::uint32_t total_length) {
  if (!total_length || memexport_ranges_.empty()) return true;
  if (!AreMemexportRangesValid(memexport_ranges_, total_length) || !shared_memory_ ||
      !BeginSubmission(true)) {
    return true;
  }
  const ui::vulkan::VulkanDevice* vulkan_device = GetVulkanDevice();
  const ui::vulkan::VulkanDevice::Functions& dfn = vulkan_device->functions();
  const VkDevice device = vulkan_device->device();
  VkBuffer buffer;
  VkDeviceMemory memory;
  std::uint32_t memory_type;
  VkDeviceSize memory_size;
  if (!ui::vulkan::util::CreateDedicatedAllocationBuffer(
          vulkan_device, total_length, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
          ui::vulkan::util::MemoryPurpose::kReadback, buffer, memory, &memory_type,
          &memory_size)) {
    QEL_LOG_ERROR(log::gpu(), "Failed to create a Vulkan memexport readback buffer");
    return true;
  }
  RecordMemexportRangesCopy(buffer, total_length);
  // False while a submission is open or fences are pending.
  if (!AwaitAllQueueOperationsCompletion()) {
    QEL_LOG_ERROR(log::gpu(), "Failed to await completion of Vulkan memexport readback");
    // The copy may still be running.
    DestroyWhenSubmissionCompleted(buffer);
    DestroyWhenSubmissionCompleted(memory);
    return true;
  }
  void* mapping = nullptr;
  // A failed mapping only loses the readback: the buffer and memory are still destroyed below, the
  // GPU being done with them.
  if (dfn.vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &mapping) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::gpu(), "Failed to map a Vulkan memexport readback buffer");
  } else {
    ui::vulkan::util::InvalidateMappedMemoryRange(vulkan_device, memory, memory_type, 0,
                                                  memory_size, total_length);
    CopyMemexportRangesToGuestMemory(static_cast<const std::uint8_t*>(mapping));
    dfn.vkUnmapMemory(device, memory);
  }
  dfn.vkDestroyBuffer(device, buffer, nullptr);
  dfn.vkFreeMemory(device, memory, nullptr);
  return true;
}

}  // namespace qel::graphics::vulkan
