#pragma once

// The GPU copy of guest physical memory: one 512 MiB Vulkan buffer whose
// byte offsets are guest physical addresses, either sparse (backed on demand
// in units of at least 4 MiB) or one dedicated allocation. The page tracking
// is the base's; this class uploads invalid ranges through pooled upload
// pages, queues the barriers between the ways the GPU uses the buffer, and
// downloads GPU-written ranges for frame traces.
//
// Owned by the VulkanCommandProcessor; "GPU Commands" thread only.

#include <cstdint>
#include <memory>
#include <vector>

#include "graphics/shared_memory.h"
#include "qel/core/cvar.h"
#include "qel/graphics/trace_writer.h"
#include "qel/ui/vulkan/vulkan_device.h"

QEL_DECLARE_BOOL(vulkan_sparse_shared_memory);

namespace qel::ui::vulkan {
class VulkanUploadBufferPool;
}  // namespace qel::ui::vulkan

namespace qel::graphics::vulkan {

class VulkanCommandProcessor;

class VulkanSharedMemory : public SharedMemory {
 public:
  // How the GPU next uses the buffer; the value decides the barrier Use
  // queues.
  enum class Usage : std::uint32_t {
    // Index and vertex fetch, shader reads and transfer reads.
    kGpuRead = 0,
    // Guest draws that read and export to memory.
    kDrawReadWrite = 1,
    kComputeStore = 2,
    kUploadTarget = 3,
  };

  // Upload pages are this size, rounded up to the base's page size.
  static constexpr std::uint32_t kUploadPageSize = 0x200000;
  // Sparse units are at least 4 MiB, so at most 128 cover the buffer.
  static constexpr std::uint32_t kMinSparseGranularityLog2 = 22;

  VulkanSharedMemory(VulkanCommandProcessor& command_processor, memory::Memory& memory,
                     TraceWriter& trace_writer, VkPipelineStageFlags guest_shader_pipeline_stages);
  ~VulkanSharedMemory() override;

  // False after an error line; what was made is released.
  bool Initialize();
  void Shutdown(bool from_destructor = false);

  // Upload pages of completed submissions return to the pool.
  void CompletedSubmissionUpdated();
  // Flushes the CPU writes of upload pages.
  void EndSubmission();

  // Declares the next GPU use and the byte range it will write ((0, 0):
  // none) and queues the barrier the previous use needs. The caller submits
  // the barriers before recording the access.
  void Use(Usage usage, std::pair<std::uint32_t, std::uint32_t> written_range = {0, 0});
  void GetUsageMasks(Usage usage, VkPipelineStageFlags& stage_mask,
                     VkAccessFlags& access_mask) const;

  // Frame traces: records the copy of GPU-written ranges into a readback
  // buffer (false when there is nothing to download or on failure), then,
  // once that submission completed, hands them to the trace writer.
  bool InitializeTraceSubmitDownloads();
  void InitializeTraceCompleteDownloads();

  VkBuffer buffer() const { return buffer_; }
  bool is_sparse() const { return sparse_granularity_log2_ != kNotSparse; }
  std::uint32_t sparse_granularity_log2() const { return sparse_granularity_log2_; }
  Usage last_usage() const { return last_usage_; }
  // Whether Use(usage) without a written range would change nothing.
  bool IsCurrentUse(Usage usage) const {
    return last_usage_ == usage && !last_written_range_start_ && !last_written_range_length_;
  }
  std::pair<std::uint32_t, std::uint32_t> last_written_range() const {
    return {last_written_range_start_, last_written_range_length_};
  }

 protected:
  bool AllocateSparseHostGpuMemoryRange(std::uint32_t offset_allocations,
                                        std::uint32_t length_allocations) override;
  bool UploadRanges(const std::vector<Range>& upload_page_ranges) override;

 private:
  void ResetTraceDownload();

  VulkanCommandProcessor& command_processor_;
  TraceWriter& trace_writer_;
  VkPipelineStageFlags guest_shader_pipeline_stages_;
  VkBuffer buffer_ = VK_NULL_HANDLE;
  std::uint32_t buffer_memory_type_ = UINT32_MAX;
  // One allocation for a dedicated buffer, one per sparse allocation.
  std::vector<VkDeviceMemory> buffer_memory_;
  std::uint32_t sparse_granularity_log2_ = kNotSparse;
  Usage last_usage_ = Usage::kUploadTarget;
  std::uint32_t last_written_range_start_ = 0;
  std::uint32_t last_written_range_length_ = 0;
  std::unique_ptr<ui::vulkan::VulkanUploadBufferPool> upload_buffer_pool_;
  std::vector<VkBufferCopy> upload_regions_;
  VkBuffer trace_download_buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory trace_download_buffer_memory_ = VK_NULL_HANDLE;
};

}  // namespace qel::graphics::vulkan
