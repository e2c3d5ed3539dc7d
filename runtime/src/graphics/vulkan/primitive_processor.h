#pragma once

// The Vulkan form of the guest primitive and index converter: it tells the
// base which primitive types the device draws natively and supplies the two
// kinds of GPU index memory the base asks for, the built-in index buffer
// (filled once, copied to the GPU in the first submission) and per-frame
// upload memory for indices converted on the CPU, found again by handle.
//
// Owned by the VulkanCommandProcessor, which forwards its submission and
// frame events; "GPU Commands" thread.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include "qel/core/cvar.h"
#include "qel/graphics/primitive_processor.h"
#include "qel/ui/vulkan/vulkan_device.h"

QEL_DECLARE_BOOL(vulkan_force_expand_point_sprites_in_vs);
QEL_DECLARE_BOOL(vulkan_force_expand_rectangle_lists_in_vs);
QEL_DECLARE_BOOL(vulkan_force_convert_quad_lists_to_triangle_lists);

namespace qel::ui::vulkan {
class VulkanUploadBufferPool;
}  // namespace qel::ui::vulkan

namespace qel::graphics::vulkan {

class VulkanCommandProcessor;

class VulkanPrimitiveProcessor : public PrimitiveProcessor {
 public:
  // The pages of converted index memory.
  static constexpr std::size_t kFrameIndexBufferPoolPageSize = 0xBFFDC0;

  VulkanPrimitiveProcessor(const RegisterFile& register_file, memory::Memory& memory,
                           TraceWriter& trace_writer, SharedMemory& shared_memory,
                           VulkanCommandProcessor& command_processor);
  ~VulkanPrimitiveProcessor() override;

  bool Initialize();
  void Shutdown(bool from_destructor = false);
  void ClearCache();

  void CompletedSubmissionUpdated();
  void BeginSubmission();
  void BeginFrame();
  void EndSubmission();
  void EndFrame();

  VkBuffer builtin_index_buffer() const { return builtin_index_buffer_; }
  std::uint64_t builtin_index_buffer_size() const { return builtin_index_buffer_size_; }
  // Whether the upload copy of the built-in indices still exists.
  bool builtin_index_buffer_upload_alive() const {
    return builtin_index_buffer_upload_ != VK_NULL_HANDLE;
  }
  // The buffer and offset of a converted index buffer of this frame.
  std::pair<VkBuffer, VkDeviceSize> GetConvertedIndexBuffer(std::size_t handle) const {
    return frame_index_buffers_[handle];
  }

  using PrimitiveProcessor::MemoryInvalidationCallback;

 protected:
  bool InitializeBuiltinIndexBuffer(std::size_t size_bytes,
                                    std::function<void(void*)> fill_callback) override;
  void* RequestHostConvertedIndexBufferForCurrentFrame(
      xenos::IndexFormat format, std::uint32_t index_count, bool coalign_for_simd,
      std::uint32_t coalignment_original_address, std::size_t& backend_handle_out) override;

 private:
  void DestroyBuiltinIndexBufferUpload();

  VulkanCommandProcessor& command_processor_;
  std::uint64_t builtin_index_buffer_size_ = 0;
  VkBuffer builtin_index_buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory builtin_index_buffer_memory_ = VK_NULL_HANDLE;
  VkBuffer builtin_index_buffer_upload_ = VK_NULL_HANDLE;
  VkDeviceMemory builtin_index_buffer_upload_memory_ = VK_NULL_HANDLE;
  // UINT64_MAX: filled, the copy not recorded yet.
  std::uint64_t builtin_index_buffer_upload_submission_ = UINT64_MAX;
  std::unique_ptr<ui::vulkan::VulkanUploadBufferPool> frame_index_buffer_pool_;
  // Position = handle.
  std::deque<std::pair<VkBuffer, VkDeviceSize>> frame_index_buffers_;
};

}  // namespace qel::graphics::vulkan
