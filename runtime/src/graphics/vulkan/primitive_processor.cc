/*
 * Supplies the GPU index memory behind primitive conversion and ties its lifetime to submissions
 * and frames. The built-in index buffer is filled through a mapped upload copy, transferred to
 * device memory by the first BeginSubmission, and the upload copy is freed once that submission
 * completes. Converted indices come from a pool whose pages are tagged with the current frame,
 * flushed at EndSubmission and reclaimed at BeginFrame. The handles given out for them are
 * positions in a list that EndFrame empties, so a handle is good only within its frame.
 */
#include "graphics/vulkan/primitive_processor.h"

#include "graphics/vulkan/command_processor.h"
#include "qel/core/logging.h"
#include "qel/ui/vulkan/vulkan_upload_buffer_pool.h"
#include "qel/ui/vulkan/vulkan_util.h"

// The three flags can only take native support away: each is combined with the device's geometry
// shader support in Initialize, so on a device without geometry shaders they change nothing.
QEL_DEFINE_BOOL(vulkan_force_expand_point_sprites_in_vs, false, "GPU/Vulkan",
                "Force Vulkan point sprite expansion in the vertex shader, even when geometry "
                "shaders are available")
    .lifecycle(qel::cvar::Lifecycle::kInitOnly);
QEL_DEFINE_BOOL(vulkan_force_expand_rectangle_lists_in_vs, false, "GPU/Vulkan",
                "Force Vulkan rectangle list expansion in the vertex shader, even when geometry "
                "shaders are available")
    .lifecycle(qel::cvar::Lifecycle::kInitOnly);
QEL_DEFINE_BOOL(vulkan_force_convert_quad_lists_to_triangle_lists, false, "GPU/Vulkan",
                "Force Vulkan quad list conversion to triangle lists in primitive processing, even "
                "when geometry shaders are available")
    .lifecycle(qel::cvar::Lifecycle::kInitOnly);

namespace qel::graphics::vulkan {

VulkanPrimitiveProcessor::VulkanPrimitiveProcessor(const RegisterFile& register_file,
                                                   memory::Memory& memory,
                                                   TraceWriter& trace_writer,
                                                   SharedMemory& shared_memory,
                                                   VulkanCommandProcessor& command_processor)
    : PrimitiveProcessor(register_file, memory, trace_writer, shared_memory),
      command_processor_(command_processor) {}

// Passes true so that ShutdownCommon is skipped here; the base class destructor runs right after
// this one.
VulkanPrimitiveProcessor::~VulkanPrimitiveProcessor() { Shutdown(true); }

bool VulkanPrimitiveProcessor::Initialize() {
  const ui::vulkan::VulkanDevice* vulkan_device = command_processor_.GetVulkanDevice();
  const auto& properties = vulkan_device->properties();
  // Quads, point sprites and rectangles are drawn by geometry shaders when
  // the device has them.
  const bool geometry = properties.geometryShader;
  // With geometry shaders present and this flag set, quad_lists is false and the base is told to
  // convert quads, while point sprites and rectangles keep their own answers.
  const bool quad_lists = geometry && !QEL_FLAG(vulkan_force_convert_quad_lists_to_triangle_lists);
  const bool point_sprites = geometry && !QEL_FLAG(vulkan_force_expand_point_sprites_in_vs);
  const bool rectangle_lists = geometry && !QEL_FLAG(vulkan_force_expand_rectangle_lists_in_vs);
  // Vulkan draws neither triangle fans nor line loops the guest's way.
  if (!InitializeCommon(properties.fullDrawIndexUint32, false, false, quad_lists, point_sprites,
                        rectangle_lists)) {
    Shutdown();
    return false;
  }
  // Created only after the common part succeeded; until then
  // RequestHostConvertedIndexBufferForCurrentFrame returns null and the frame and submission
  // events skip the pool.
  frame_index_buffer_pool_ = std::make_unique<ui::vulkan::VulkanUploadBufferPool>(
      vulkan_device, VK_BUFFER_USAGE_INDEX_BUFFER_BIT, kFrameIndexBufferPoolPageSize);
  return true;
}

// Can run on a half-initialized object and more than once, because each handle is tested and then
// set to null. It does not wait for the GPU, so no pending submission may still use these buffers
// when it is called.
void VulkanPrimitiveProcessor::Shutdown(bool from_destructor) {
  const ui::vulkan::VulkanDevice* vulkan_device = command_processor_.GetVulkanDevice();
  frame_index_buffers_.clear();
  frame_index_buffer_pool_.reset();
  DestroyBuiltinIndexBufferUpload();
  if (builtin_index_buffer_ != VK_NULL_HANDLE) {
    vulkan_device->functions().vkDestroyBuffer(vulkan_device->device(), builtin_index_buffer_,
                                               nullptr);
    builtin_index_buffer_ = VK_NULL_HANDLE;
  }
  if (builtin_index_buffer_memory_ != VK_NULL_HANDLE) {
    vulkan_device->functions().vkFreeMemory(vulkan_device->device(), builtin_index_buffer_memory_,
                                            nullptr);
    builtin_index_buffer_memory_ = VK_NULL_HANDLE;
  }
  if (!from_destructor) ShutdownCommon();
}

void VulkanPrimitiveProcessor::ClearCache() {
  if (frame_index_buffer_pool_) frame_index_buffer_pool_->ClearCache();
}

// Shared by Shutdown, the mapping failure path and CompletedSubmissionUpdated. The null handle it
// leaves behind is also what stops BeginSubmission from recording the copy again.
void VulkanPrimitiveProcessor::DestroyBuiltinIndexBufferUpload() {
  const ui::vulkan::VulkanDevice* vulkan_device = command_processor_.GetVulkanDevice();
  if (builtin_index_buffer_upload_ != VK_NULL_HANDLE) {
    vulkan_device->functions().vkDestroyBuffer(vulkan_device->device(),
                                               builtin_index_buffer_upload_, nullptr);
    builtin_index_buffer_upload_ = VK_NULL_HANDLE;
  }
  if (builtin_index_buffer_upload_memory_ != VK_NULL_HANDLE) {
    vulkan_device->functions().vkFreeMemory(vulkan_device->device(),
                                            builtin_index_buffer_upload_memory_, nullptr);
    builtin_index_buffer_upload_memory_ = VK_NULL_HANDLE;
  }
}

// Creates the device-local buffer and a host-visible upload buffer of the same size, lets
// fill_callback write the indices into the mapped upload copy, and leaves the GPU copy to
// BeginSubmission. On failure everything created so far is released and the handles are null
// again. The callback gets the start of the mapping and may write up to size_bytes.
bool VulkanPrimitiveProcessor::InitializeBuiltinIndexBuffer(
    std::size_t size_bytes, std::function<void(void*)> fill_callback) {
  const ui::vulkan::VulkanDevice* vulkan_device = command_processor_.GetVulkanDevice();
  const auto& dfn = vulkan_device->functions();
  const VkDevice device = vulkan_device->device();
  builtin_index_buffer_size_ = size_bytes;
  // Also a copy source, so that the patterns can be read back.
  if (!ui::vulkan::util::CreateDedicatedAllocationBuffer(
          vulkan_device, size_bytes,
          VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
              VK_BUFFER_USAGE_INDEX_BUFFER_BIT,
          ui::vulkan::util::MemoryPurpose::kDeviceLocal, builtin_index_buffer_,
          builtin_index_buffer_memory_)) {
    QEL_LOG_ERROR(log::gpu(),
                  "Vulkan primitive processor: Failed to create the built-in index buffer GPU "
                  "resource with {} bytes",
                  size_bytes);
    return false;
  }
  std::uint32_t upload_memory_type;
  VkDeviceSize upload_memory_size;
  if (!ui::vulkan::util::CreateDedicatedAllocationBuffer(
          vulkan_device, size_bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
          ui::vulkan::util::MemoryPurpose::kUpload, builtin_index_buffer_upload_,
          builtin_index_buffer_upload_memory_, &upload_memory_type, &upload_memory_size)) {
    QEL_LOG_ERROR(log::gpu(),
                  "Vulkan primitive processor: Failed to create the built-in index buffer upload "
                  "resource with {} bytes",
                  size_bytes);
    // Set to null so that a later Shutdown does not try to destroy an upload buffer that was never
    // created.
    builtin_index_buffer_upload_ = VK_NULL_HANDLE;
    builtin_index_buffer_upload_memory_ = VK_NULL_HANDLE;
    dfn.vkDestroyBuffer(device, builtin_index_buffer_, nullptr);
    builtin_index_buffer_ = VK_NULL_HANDLE;
    dfn.vkFreeMemory(device, builtin_index_buffer_memory_, nullptr);
    builtin_index_buffer_memory_ = VK_NULL_HANDLE;
    return false;
  }
  void* mapping;
  if (dfn.vkMapMemory(device, builtin_index_buffer_upload_memory_, 0, VK_WHOLE_SIZE, 0,
                      &mapping) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::gpu(),
                  "Vulkan primitive processor: Failed to map the built-in index buffer upload "
                  "resource with {} bytes",
                  size_bytes);
    DestroyBuiltinIndexBufferUpload();
    dfn.vkDestroyBuffer(device, builtin_index_buffer_, nullptr);
    builtin_index_buffer_ = VK_NULL_HANDLE;
    dfn.vkFreeMemory(device, builtin_index_buffer_memory_, nullptr);
    builtin_index_buffer_memory_ = VK_NULL_HANDLE;
    return false;
  }
  fill_callback(mapping);
  // The flush must come after the callback's writes and before the unmap, since a range can be
  // flushed only while it is mapped. Without it, writes to non-coherent memory might not reach the
  // GPU.
  ui::vulkan::util::FlushMappedMemoryRange(vulkan_device, builtin_index_buffer_upload_memory_,
                                           upload_memory_type, 0, upload_memory_size);
  dfn.vkUnmapMemory(device, builtin_index_buffer_upload_memory_);
  // Marks the copy as still to be recorded, which is what BeginSubmission looks for.
  builtin_index_buffer_upload_submission_ = UINT64_MAX;
  return true;
}

void VulkanPrimitiveProcessor::BeginSubmission() {
  if (builtin_index_buffer_upload_ == VK_NULL_HANDLE ||
      builtin_index_buffer_upload_submission_ != UINT64_MAX) {
    return;
  }
  // Nothing has used the built-in buffer yet, and the host wrote the upload
  // copy before any submission: no barrier before the copy.
  command_processor_.EndRenderPass();
  const VkBufferCopy region = {0, 0, builtin_index_buffer_size_};
  command_processor_.deferred_command_buffer().CmdVkCopyBuffer(
      builtin_index_buffer_upload_, builtin_index_buffer_, 1, &region);
  // Makes the copied indices visible to index fetches in draws recorded after this point,
  // including those of the same submission.
  command_processor_.PushBufferMemoryBarrier(
      builtin_index_buffer_, 0, VK_WHOLE_SIZE, VK_PIPELINE_STAGE_TRANSFER_BIT,
      VK_PIPELINE_STAGE_VERTEX_INPUT_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_INDEX_READ_BIT);
  // Ends the pending state, so the copy is recorded once, and names the submission that must
  // complete before the upload copy may be freed.
  builtin_index_buffer_upload_submission_ = command_processor_.GetCurrentSubmission();
}

void VulkanPrimitiveProcessor::CompletedSubmissionUpdated() {
  // If the copy was recorded in submission 5, the upload buffer goes when the completed number
  // reaches 5. While the copy is still pending the stored number is UINT64_MAX, which no real
  // submission reaches, so the buffer stays.
  if (builtin_index_buffer_upload_ != VK_NULL_HANDLE &&
      command_processor_.GetCompletedSubmission() >= builtin_index_buffer_upload_submission_) {
    DestroyBuiltinIndexBufferUpload();
  }
}

void VulkanPrimitiveProcessor::BeginFrame() {
  if (frame_index_buffer_pool_) {
    // This pool counts in frames, not submissions: Request tags memory with the current frame, so
    // reclaiming has to be given the completed frame.
    frame_index_buffer_pool_->Reclaim(command_processor_.GetCompletedFrame());
  }
}

void VulkanPrimitiveProcessor::EndSubmission() {
  // Indices written by the CPU during this submission have to be flushed before the GPU reads
  // them.
  if (frame_index_buffer_pool_) frame_index_buffer_pool_->FlushWrites();
}

// The cache and the handle list are emptied together, because a cached conversion kept past this
// point could name a position that the next frame fills with another buffer.
void VulkanPrimitiveProcessor::EndFrame() {
  ClearPerFrameCache();
  frame_index_buffers_.clear();
}

void* VulkanPrimitiveProcessor::RequestHostConvertedIndexBufferForCurrentFrame(
    xenos::IndexFormat format, std::uint32_t index_count, bool coalign_for_simd,
    std::uint32_t coalignment_original_address, std::size_t& backend_handle_out) {
  if (!frame_index_buffer_pool_) return nullptr;
  const std::size_t index_size = format == xenos::IndexFormat::kInt32 ? 4 : 2;
  VkBuffer buffer;
  VkDeviceSize offset;
  // Asks for 16 spare bytes when co-aligning, enough for the largest shift of 15, and aligns the
  // start to the index size.
  std::uint8_t* mapping = frame_index_buffer_pool_->Request(
      command_processor_.GetCurrentFrame(),
      index_size * index_count + (coalign_for_simd ? 16 : 0), index_size, buffer, offset);
  if (!mapping) return nullptr;
  if (coalign_for_simd) {
    // Moves the start forward until its low four address bits equal those of the guest address, so
    // that source and destination reach 16-byte boundaries together. A guest address ending in 4
    // and a mapping ending in 8 give (4 - 8) & 15 = 12, and 8 + 12 = 20 ends in 4 again. The
    // buffer offset moves by the same amount, so the GPU reads where the CPU writes.
    const std::uintptr_t shift =
        (std::uintptr_t(coalignment_original_address) - reinterpret_cast<std::uintptr_t>(mapping)) &
        15;
    mapping += shift;
    offset += shift;
  }
  // The size before the append is the position of the new entry, so the first handle of a frame is
  // 0.
  backend_handle_out = frame_index_buffers_.size();
  frame_index_buffers_.emplace_back(buffer, offset);
  return mapping;
}

}  // namespace qel::graphics::vulkan
