/*
 * Keeps a GPU buffer that mirrors guest physical memory, copies guest pages into it and reads
 * GPU-written ranges back for traces. Initialize tries a sparse buffer, whose memory is bound
 * piece by piece, and falls back to one fully allocated buffer. Work on the buffer is preceded by
 * Use, which compares the new usage and the last written range with the remembered state and
 * pushes a barrier when needed. UploadRanges then records copies from pooled upload buffers into
 * the deferred command buffer. A trace download takes two steps, with the GPU finishing the
 * recorded copy between them.
 */
#include "graphics/vulkan/shared_memory.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "graphics/vulkan/command_processor.h"
#include "qel/core/logging.h"
#include "qel/graphics/draw_bucket.h"
#include "qel/ui/vulkan/vulkan_upload_buffer_pool.h"
#include "qel/ui/vulkan/vulkan_util.h"

// Read only in Initialize, when the kind of buffer is chosen, so a change has no effect on a
// buffer that already exists.
QEL_DEFINE_BOOL(vulkan_sparse_shared_memory, true, "GPU/Vulkan",
                "Use sparse shared memory on Vulkan")
    .lifecycle(qel::cvar::Lifecycle::kRequiresRestart);

namespace qel::graphics::vulkan {

namespace {

constexpr std::uint32_t kBufferSizeMb = SharedMemory::kBufferSize >> 20;

// The lowest device-local type the buffer allows; UINT32_MAX for none.
std::uint32_t DeviceLocalMemoryType(const ui::vulkan::VulkanDevice& device,
                                    std::uint32_t allowed_type_bits) {
  // The lowest set bit is the type index: allowed 0b1100 and device-local 0b0110 leave 0b0100,
  // which is index 2. Zero needs its own case because countr_zero would return 32 for it, not the
  // UINT32_MAX that callers test for.
  const std::uint32_t types = allowed_type_bits & device.memory_types().device_local;
  return types ? std::uint32_t(std::countr_zero(types)) : UINT32_MAX;
}

}  // namespace

// Makes no Vulkan calls; the buffer and the upload pool exist only after Initialize has succeeded.
// The guest shader stages are kept for the barrier masks built in GetUsageMasks.
VulkanSharedMemory::VulkanSharedMemory(VulkanCommandProcessor& command_processor,
                                       memory::Memory& memory, TraceWriter& trace_writer,
                                       VkPipelineStageFlags guest_shader_pipeline_stages)
    : SharedMemory(memory),
      command_processor_(command_processor),
      trace_writer_(trace_writer),
      guest_shader_pipeline_stages_(guest_shader_pipeline_stages) {}

VulkanSharedMemory::~VulkanSharedMemory() { Shutdown(true); }

// On failure this calls Shutdown before returning false, so no buffer or memory is left behind.
// Failing to get a sparse buffer is not an error for the caller, as the full allocation is tried
// next.
bool VulkanSharedMemory::Initialize() {
  if (!InitializeCommon()) {
    QEL_LOG_ERROR(log::gpu(), "Shared memory: Failed to watch guest physical memory");
    Shutdown();
    return false;
  }
  const ui::vulkan::VulkanDevice* device = command_processor_.GetVulkanDevice();
  const auto& dfn = device->functions();
  const VkDevice vk_device = device->device();

  // Shared by both creation attempts; the fallback only clears the sparse flags and keeps size,
  // usage and sharing mode.
  VkBufferCreateInfo buffer_create_info = {};

  buffer_create_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  buffer_create_info.flags = VK_BUFFER_CREATE_SPARSE_BINDING_BIT |
                             VK_BUFFER_CREATE_SPARSE_RESIDENCY_BIT;
  buffer_create_info.size = kBufferSize;
  buffer_create_info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                             VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
  buffer_create_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;

  // Set before the attempt, so every path that ends without a sparse buffer leaves the marker in
  // place.
  sparse_granularity_log2_ = kNotSparse;
  if (QEL_FLAG(vulkan_sparse_shared_memory).load() &&
      device->properties().sparseResidencyBuffer) {
    if (dfn.vkCreateBuffer(vk_device, &buffer_create_info, nullptr, &buffer_) != VK_SUCCESS) {
      buffer_ = VK_NULL_HANDLE;
      QEL_LOG_ERROR(log::gpu(), "Shared memory: Failed to create the {} MB Vulkan sparse buffer",
                    kBufferSizeMb);
    } else {
      VkMemoryRequirements requirements;
      dfn.vkGetBufferMemoryRequirements(vk_device, buffer_, &requirements);
      buffer_memory_type_ = DeviceLocalMemoryType(*device, requirements.memoryTypeBits);
      // Vulkan alignments are powers of two, so the trailing zero count is the logarithm: 65536
      // gives 16. The maximum with 1 turns a zero alignment into log2 0, where countr_zero would
      // give 64.
      const std::uint32_t alignment_log2 =
          std::uint32_t(std::countr_zero(std::max(requirements.alignment, VkDeviceSize(1))));
      if (buffer_memory_type_ == UINT32_MAX) {
        QEL_LOG_ERROR(log::gpu(),
                      "Shared memory: Failed to get a device-local Vulkan memory type for the "
                      "sparse buffer");
        dfn.vkDestroyBuffer(vk_device, buffer_, nullptr);
        buffer_ = VK_NULL_HANDLE;
      } else if (alignment_log2 >= kBufferSizeLog2) {
        // A unit as large as the whole buffer gains nothing over a dedicated
        // allocation.
        dfn.vkDestroyBuffer(vk_device, buffer_, nullptr);
        buffer_ = VK_NULL_HANDLE;
      } else {
        // Raising the unit to the minimum keeps it a multiple of the required alignment, since
        // both are powers of two. It has to be set before any range is allocated, because
        // AllocateSparseHostGpuMemoryRange scales its offsets and sizes by it.
        sparse_granularity_log2_ = std::max(alignment_log2, kMinSparseGranularityLog2);
        InitializeSparseHostGpuMemory(sparse_granularity_log2_);
      }
    }
  }

  // A null buffer here covers every reason for not going sparse: the setting is off, the device
  // lacks the feature, creation failed, no memory type fits, or the alignment is too large.
  if (buffer_ == VK_NULL_HANDLE) {
    QEL_LOG_INFO(log::gpu(),
                 "Vulkan sparse binding is not used for shared memory emulation - video memory "
                 "usage may increase significantly because a full {} MB buffer will be created",
                 kBufferSizeMb);
    // Both bits must go together: Vulkan does not allow residency without binding, and a buffer
    // with sparse binding cannot be bound by vkBindBufferMemory.
    buffer_create_info.flags &=
        ~VkBufferCreateFlags(VK_BUFFER_CREATE_SPARSE_BINDING_BIT |
                             VK_BUFFER_CREATE_SPARSE_RESIDENCY_BIT);
    if (dfn.vkCreateBuffer(vk_device, &buffer_create_info, nullptr, &buffer_) != VK_SUCCESS) {
      buffer_ = VK_NULL_HANDLE;
      QEL_LOG_ERROR(log::gpu(), "Shared memory: Failed to create the {} MB Vulkan buffer",
                    kBufferSizeMb);
      Shutdown();
      return false;
    }
    VkMemoryRequirements requirements;
    dfn.vkGetBufferMemoryRequirements(vk_device, buffer_, &requirements);
    // Queried again because a buffer made with other flags may report different memory types; the
    // value from a sparse attempt is not reused.
    buffer_memory_type_ = DeviceLocalMemoryType(*device, requirements.memoryTypeBits);
    if (buffer_memory_type_ == UINT32_MAX) {
      QEL_LOG_ERROR(log::gpu(),
                    "Shared memory: Failed to get a device-local Vulkan memory type for the "
                    "buffer");
      Shutdown();
      return false;
    }
    VkMemoryAllocateInfo allocate_info = {};
    allocate_info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate_info.allocationSize = requirements.size;
    allocate_info.memoryTypeIndex = buffer_memory_type_;
    // Declared outside the condition because pNext points to it and it must still exist when
    // vkAllocateMemory runs.
    VkMemoryDedicatedAllocateInfo dedicated_info = {};
    dedicated_info.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
    if (device->extensions().khr_dedicated_allocation) {
      dedicated_info.buffer = buffer_;
      allocate_info.pNext = &dedicated_info;
    }
    VkDeviceMemory memory = VK_NULL_HANDLE;
    if (dfn.vkAllocateMemory(vk_device, &allocate_info, nullptr, &memory) != VK_SUCCESS) {
      QEL_LOG_ERROR(log::gpu(),
                    "Shared memory: Failed to allocate {} MB of memory for the Vulkan buffer",
                    kBufferSizeMb);
      Shutdown();
      return false;
    }
    // Recorded before binding, so that if the bind fails, Shutdown finds the memory and frees it.
    buffer_memory_.push_back(memory);
    if (dfn.vkBindBufferMemory(vk_device, buffer_, memory, 0) != VK_SUCCESS) {
      QEL_LOG_ERROR(log::gpu(), "Shared memory: Failed to bind memory to the Vulkan buffer");
      Shutdown();
      return false;
    }
  }

  // With this state and an empty written range, a first upload needs no barrier, while a first use
  // of another kind gets one over the whole buffer.
  last_usage_ = Usage::kUploadTarget;
  last_written_range_start_ = 0;
  last_written_range_length_ = 0;

  // The pool's page size is rounded up to a multiple of the shared memory page, so a pool page
  // holds whole pages. With 0x1000-byte pages, 0x1800 would become 0x2000 and 0x2000 would stay as
  // it is.
  const std::size_t page_size = std::size_t(1) << page_size_log2();
  upload_buffer_pool_ = std::make_unique<ui::vulkan::VulkanUploadBufferPool>(
      device, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
      (std::size_t(kUploadPageSize) + page_size - 1) & ~(page_size - 1));
  return true;
}

// May run on a partly initialized object and may run twice, since each handle is checked and then
// cleared. Vulkan requires that no pending GPU work still uses the buffer or its memory when they
// are destroyed, and nothing here waits for that.
void VulkanSharedMemory::Shutdown(bool from_destructor) {
  ResetTraceDownload();
  upload_buffer_pool_.reset();
  const ui::vulkan::VulkanDevice* device = command_processor_.GetVulkanDevice();
  if (buffer_ != VK_NULL_HANDLE) {
    device->functions().vkDestroyBuffer(device->device(), buffer_, nullptr);
    buffer_ = VK_NULL_HANDLE;
  }
  for (VkDeviceMemory memory : buffer_memory_) {
    device->functions().vkFreeMemory(device->device(), memory, nullptr);
  }
  buffer_memory_.clear();
  sparse_granularity_log2_ = kNotSparse;
  // The base's destructor does the common part after ours.
  if (!from_destructor) ShutdownCommon();
}

// Lets the pool take back upload pages by completed submission number. The pool is null before
// Initialize succeeds and after Shutdown, hence the check.
void VulkanSharedMemory::CompletedSubmissionUpdated() {
  if (upload_buffer_pool_) upload_buffer_pool_->Reclaim(command_processor_.GetCompletedSubmission());
}

// Upload data is written by the CPU through mapped memory, so it has to be flushed before the
// submission that copies from it reaches the GPU.
void VulkanSharedMemory::EndSubmission() {
  if (upload_buffer_pool_) upload_buffer_pool_->FlushWrites();
}

// Gives the stages and accesses a usage stands for. Use calls it for both sides of a barrier, so
// each mask must cover all the work done under that usage, or that work goes unsynchronized.
void VulkanSharedMemory::GetUsageMasks(Usage usage, VkPipelineStageFlags& stage_mask,
                                       VkAccessFlags& access_mask) const {
  switch (usage) {
    case Usage::kComputeStore:
      stage_mask = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
      access_mask = VK_ACCESS_SHADER_WRITE_BIT;
      return;
    case Usage::kUploadTarget:
      stage_mask = VK_PIPELINE_STAGE_TRANSFER_BIT;
      access_mask = VK_ACCESS_TRANSFER_WRITE_BIT;
      return;
    case Usage::kDrawReadWrite:
      stage_mask = VK_PIPELINE_STAGE_VERTEX_INPUT_BIT | guest_shader_pipeline_stages_;
      access_mask = VK_ACCESS_INDEX_READ_BIT | VK_ACCESS_SHADER_READ_BIT |
                    VK_ACCESS_SHADER_WRITE_BIT;
      return;
    case Usage::kGpuRead:
      break;
  }
  // Reached by kGpuRead, and placed after the switch so that both outputs are set for any value.
  // It joins all the readers, which lets draws, compute and copies follow one another under this
  // usage without barriers.
  stage_mask = VK_PIPELINE_STAGE_VERTEX_INPUT_BIT | guest_shader_pipeline_stages_ |
               VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
  access_mask = VK_ACCESS_INDEX_READ_BIT | VK_ACCESS_SHADER_READ_BIT |
                VK_ACCESS_TRANSFER_READ_BIT;
}

// Declares how the buffer is about to be used and which bytes, as start and length, that use will
// write. The range does not affect this call's barrier; it is stored for the next one. After an
// upload that wrote 0x2000 bytes at 0x1000, another upload gets a barrier over just those bytes,
// and a switch to kGpuRead gets one over the whole buffer. Repeating a usage with no pending write
// pushes nothing.
void VulkanSharedMemory::Use(Usage usage, std::pair<std::uint32_t, std::uint32_t> written_range) {
  if (usage != last_usage_ || last_written_range_length_ != 0) {
    VkPipelineStageFlags src_stage_mask, dst_stage_mask;
    VkAccessFlags src_access_mask, dst_access_mask;
    GetUsageMasks(last_usage_, src_stage_mask, src_access_mask);
    GetUsageMasks(usage, dst_stage_mask, dst_access_mask);
    VkDeviceSize offset, size;
    if (usage == last_usage_) {
      offset = last_written_range_start_;
      size = last_written_range_length_;
    } else {
      offset = 0;
      size = VK_WHOLE_SIZE;
      last_usage_ = usage;
    }
    // Not skipped when the masks are equal: a written range must still be
    // made visible to the next use of the same kind.
    command_processor_.PushBufferMemoryBarrier(buffer_, offset, size, src_stage_mask,
                                               dst_stage_mask, src_access_mask, dst_access_mask,
                                               VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED,
                                               false);
  }
  // The start is clamped first and the length then limited to what remains, so the stored range
  // cannot pass the end of the buffer and the subtraction cannot wrap. A start at or beyond the
  // end leaves length 0, meaning no pending write.
  last_written_range_start_ = std::min(written_range.first, kBufferSize);
  last_written_range_length_ =
      std::min(written_range.second, kBufferSize - last_written_range_start_);
}

// Backs part of the sparse buffer with new memory. Offset and length count allocation units, not
// bytes: with a granularity log2 of 16, offset 3 and length 2 bind 0x20000 bytes at 0x30000. An
// empty range succeeds without allocating.
bool VulkanSharedMemory::AllocateSparseHostGpuMemoryRange(std::uint32_t offset_allocations,
                                                          std::uint32_t length_allocations) {
  if (length_allocations == 0) return true;
  const ui::vulkan::VulkanDevice* device = command_processor_.GetVulkanDevice();
  VkMemoryAllocateInfo allocate_info = {};
  allocate_info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  allocate_info.allocationSize = VkDeviceSize(length_allocations) << sparse_granularity_log2_;
  allocate_info.memoryTypeIndex = buffer_memory_type_;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  if (device->functions().vkAllocateMemory(device->device(), &allocate_info, nullptr, &memory) !=
      VK_SUCCESS) {
    QEL_LOG_ERROR(log::gpu(), "Shared memory: Failed to allocate sparse buffer memory");
    return false;
  }
  // From here the list owns the memory; it stays allocated until Shutdown, as ranges are not
  // released one by one.
  buffer_memory_.push_back(memory);
  VkSparseMemoryBind bind = {};
  bind.resourceOffset = VkDeviceSize(offset_allocations) << sparse_granularity_log2_;
  bind.size = allocate_info.allocationSize;
  bind.memory = memory;
  bind.memoryOffset = 0;
  // These are the stages that must wait for the bind, as they may touch the newly backed range.
  // The tessellation stage is added only when the device supports it, because Vulkan forbids
  // naming it otherwise.
  VkPipelineStageFlags wait_stages =
      VK_PIPELINE_STAGE_VERTEX_INPUT_BIT | VK_PIPELINE_STAGE_VERTEX_SHADER_BIT |
      VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT |
      VK_PIPELINE_STAGE_TRANSFER_BIT;
  if (device->properties().tessellationShader) {
    wait_stages |= VK_PIPELINE_STAGE_TESSELLATION_EVALUATION_SHADER_BIT;
  }
  command_processor_.SparseBindBuffer(buffer_, 1, &bind, wait_stages);
  return true;
}

// Copies the given ranges of pages, each a first page and a count, from guest memory to the
// buffer. Ranges must be in ascending order, since the written span is taken from the first and
// last alone. Returns false if an upload buffer could not be had, in which case part of the pages
// may already have been uploaded.
bool VulkanSharedMemory::UploadRanges(const std::vector<Range>& upload_page_ranges) {
  if (upload_page_ranges.empty()) return true;
  command_processor_.BeginGpuTimestampedDraw(perf::DrawBucket::kSMUpload);
  const std::uint32_t page_size_log2_local = page_size_log2();
  const Range& first = upload_page_ranges.front();
  const Range& last = upload_page_ranges.back();
  // One span covers all ranges and the gaps between them. With 0x1000-byte pages, ranges {2, 3}
  // and {10, 1} give start 0x2000 and length (10 + 1 - 2) pages, or 0x9000 bytes.
  Use(Usage::kUploadTarget,
      {first.first << page_size_log2_local,
       (last.first + last.second - first.first) << page_size_log2_local});
  // The barrier must be recorded ahead of the copies below, or they would not be ordered after
  // earlier uses of the buffer.
  command_processor_.SubmitBarriers(true);

  DeferredCommandBuffer& command_buffer = command_processor_.deferred_command_buffer();
  const std::uint64_t submission = command_processor_.GetCurrentSubmission();
  upload_regions_.clear();
  VkBuffer upload_buffer_previous = VK_NULL_HANDLE;
  bool uploaded_all = true;
  for (const Range& range : upload_page_ranges) {
    std::uint32_t page = range.first;
    std::uint32_t page_count = range.second;
    trace_writer_.WriteMemoryRead(page << page_size_log2_local,
                                  std::uint64_t(page_count) << page_size_log2_local);
    while (page_count != 0) {
      VkBuffer upload_buffer = VK_NULL_HANDLE;
      VkDeviceSize upload_offset = 0, upload_size = 0;
      // May grant less than was asked for, so the loop repeats until the range is used up, and one
      // range can be spread over several upload buffers.
      std::uint8_t* mapping = upload_buffer_pool_->RequestPartial(
          submission, std::size_t(page_count) << page_size_log2_local,
          std::size_t(1) << page_size_log2_local, upload_buffer, upload_offset, upload_size);
      if (mapping == nullptr || upload_size == 0) {
        QEL_LOG_ERROR(log::gpu(), "Shared memory: Failed to get a Vulkan upload buffer");
        uploaded_all = false;
        break;
      }
      const std::uint32_t address = page << page_size_log2_local;
      // Marked valid before the bytes are read: in the opposite order, a guest write landing
      // between the copy and the mark would be hidden, and the stale page would count as current.
      MakeRangeValid(address, std::uint32_t(upload_size), false);
      std::memcpy(mapping, memory().TranslatePhysical(address & (kBufferSize - 1)),
                  std::size_t(upload_size));
      // A Vulkan copy command takes a single source buffer, so regions are gathered until the
      // source changes and then recorded together. The test for emptiness skips the first pass,
      // when there is no previous buffer.
      if (upload_buffer != upload_buffer_previous && !upload_regions_.empty()) {
        command_buffer.CmdVkCopyBuffer(upload_buffer_previous, buffer_,
                                       std::uint32_t(upload_regions_.size()),
                                       upload_regions_.data());
        upload_regions_.clear();
      }
      upload_buffer_previous = upload_buffer;
      upload_regions_.push_back({upload_offset, VkDeviceSize(address), upload_size});
      // With 0x1000-byte pages and 3 pages left, a grant of 0x2000 bytes finishes 2 pages and
      // leaves 1 for the next pass. The minimum below keeps the unsigned count from wrapping if
      // the grant exceeds the request.
      const std::uint32_t pages_done = std::uint32_t(upload_size >> page_size_log2_local);
      page += pages_done;
      page_count -= std::min(pages_done, page_count);
    }
    if (!uploaded_all) break;
  }
  // Also runs after a failed request: the pages gathered before it are already marked valid, so
  // their copies must still be recorded.
  if (!upload_regions_.empty()) {
    command_buffer.CmdVkCopyBuffer(upload_buffer_previous, buffer_,
                                   std::uint32_t(upload_regions_.size()), upload_regions_.data());
    upload_regions_.clear();
  }
  return uploaded_all;
}

// First half of a trace download: records a copy of the GPU-written ranges into a readback buffer.
// False means there was nothing to download or no buffer could be made. After true, the submission
// holding the copy must finish on the GPU before InitializeTraceCompleteDownloads is called.
bool VulkanSharedMemory::InitializeTraceSubmitDownloads() {
  ResetTraceDownload();
  PrepareForTraceDownload();
  if (trace_download_page_count_ == 0) return false;
  const ui::vulkan::VulkanDevice* device = command_processor_.GetVulkanDevice();
  const VkDeviceSize size = VkDeviceSize(trace_download_page_count_) << page_size_log2();
  if (!ui::vulkan::util::CreateDedicatedAllocationBuffer(
          device, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
          ui::vulkan::util::MemoryPurpose::kReadback, trace_download_buffer_,
          trace_download_buffer_memory_)) {
    QEL_LOG_ERROR(log::gpu(),
                  "Shared memory: Failed to create a {} KB GPU-written memory download buffer "
                  "for frame tracing",
                  size >> 10);
    ResetTraceDownload();
    return false;
  }
  // Makes earlier shader or upload writes visible to the copy, which reads the buffer as a
  // transfer source.
  Use(Usage::kGpuRead);
  command_processor_.SubmitBarriers(true);
  std::vector<VkBufferCopy> regions;
  regions.reserve(trace_download_ranges_.size());
  VkDeviceSize download_offset = 0;
  // These ranges are in bytes, unlike the page ranges given to UploadRanges. They are packed
  // without gaps: {0x1000, 0x2000} and {0x8000, 0x1000} land at offsets 0 and 0x2000.
  for (const Range& range : trace_download_ranges_) {
    regions.push_back({VkDeviceSize(range.first), download_offset, VkDeviceSize(range.second)});
    download_offset += range.second;
  }
  command_processor_.deferred_command_buffer().CmdVkCopyBuffer(
      buffer_, trace_download_buffer_, std::uint32_t(regions.size()), regions.data());
  // Makes the copied bytes available to CPU reads. It is only pushed here, so it still has to be
  // recorded before the submission ends.
  command_processor_.PushBufferMemoryBarrier(
      trace_download_buffer_, 0, VK_WHOLE_SIZE, VK_PIPELINE_STAGE_TRANSFER_BIT,
      VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
  return true;
}

// Second half of the download: hands the copied bytes to the trace writer. Does nothing if no
// download buffer exists, and releases the buffer and ranges at the end even when mapping fails.
void VulkanSharedMemory::InitializeTraceCompleteDownloads() {
  if (trace_download_buffer_memory_ == VK_NULL_HANDLE) return;
  const ui::vulkan::VulkanDevice* device = command_processor_.GetVulkanDevice();
  void* mapping = nullptr;
  if (device->functions().vkMapMemory(device->device(), trace_download_buffer_memory_, 0,
                                      VK_WHOLE_SIZE, 0, &mapping) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::gpu(),
                  "Shared memory: Failed to map the GPU-written memory download buffer for frame "
                  "tracing");
  } else {
    // Readback memory may not be coherent.
    VkMappedMemoryRange mapped_range = {};
    mapped_range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
    mapped_range.memory = trace_download_buffer_memory_;
    mapped_range.offset = 0;
    mapped_range.size = VK_WHOLE_SIZE;
    device->functions().vkInvalidateMappedMemoryRanges(device->device(), 1, &mapped_range);
    std::size_t download_offset = 0;
    // Walks the ranges in the order used to pack them, since the running offset is all that ties a
    // range to its bytes; the list must not change between the two halves.
    for (const Range& range : trace_download_ranges_) {
      trace_writer_.WriteMemoryRead(range.first, range.second,
                                    static_cast<const std::uint8_t*>(mapping) + download_offset);
      download_offset += range.second;
    }
    device->functions().vkUnmapMemory(device->device(), trace_download_buffer_memory_);
  }
  ResetTraceDownload();
}

// Drops whatever a download holds, complete or not, and may be called when there is none. Both
// halves and Shutdown rely on it, and the ranges go too, so they must be read beforehand.
void VulkanSharedMemory::ResetTraceDownload() {
  const ui::vulkan::VulkanDevice* device = command_processor_.GetVulkanDevice();
  if (trace_download_buffer_ != VK_NULL_HANDLE) {
    device->functions().vkDestroyBuffer(device->device(), trace_download_buffer_, nullptr);
    trace_download_buffer_ = VK_NULL_HANDLE;
  }
  if (trace_download_buffer_memory_ != VK_NULL_HANDLE) {
    device->functions().vkFreeMemory(device->device(), trace_download_buffer_memory_, nullptr);
    trace_download_buffer_memory_ = VK_NULL_HANDLE;
  }
  ReleaseTraceDownloadRanges();
}

}  // namespace qel::graphics::vulkan
