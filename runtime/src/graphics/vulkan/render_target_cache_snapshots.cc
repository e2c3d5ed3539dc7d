// EDRAM snapshots: the whole EDRAM downloaded for a GPU trace at its start,
// and a snapshot restored when a trace is replayed. Both need the EDRAM
// buffer's layout at a draw resolution scale of 1.

#include <cstring>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/render_target_cache.h"
#include "qel/core/logging.h"
#include "qel/graphics/trace_writer.h"
#include "qel/ui/vulkan/vulkan_upload_buffer_pool.h"
#include "qel/ui/vulkan/vulkan_util.h"

namespace qel::graphics::vulkan {

namespace {

// Equals 2048 tiles of kSnapshotTileBytes: 2048 * 5120 = 10485760 = 0xA00000.
constexpr std::uint32_t kEdramSnapshotSize = 0xA00000;
// 80 x 16 words of 4 bytes.
constexpr std::uint32_t kSnapshotTileBytes = 5120;
// One row of a tile, 80 words of 4 bytes; 16 such rows make up kSnapshotTileBytes.
constexpr std::uint32_t kSnapshotTileRowBytes = 320;

}  // namespace

// Records the copy of the EDRAM into a new readback buffer; nothing can be read until the GPU has
// executed it, which is when InitializeTraceCompleteDownloads takes over. False means that no
// download is pending, and each failure after the allocation starts drops the buffer again.
bool VulkanRenderTargetCache::InitializeTraceSubmitDownloads() {
  // Drops what an earlier download left, so that the early return below cannot leave an old buffer
  // for InitializeTraceCompleteDownloads to write out.
  ResetTraceDownload();
  if (draw_resolution_scale_x() >= 2 || draw_resolution_scale_y() >= 2) return false;
  if (!ui::vulkan::util::CreateDedicatedAllocationBuffer(
          &device(), kEdramSnapshotSize, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
          ui::vulkan::util::MemoryPurpose::kReadback, edram_snapshot_download_buffer_,
          edram_snapshot_download_buffer_memory_, &edram_snapshot_download_memory_type_,
          &edram_snapshot_download_allocation_size_)) {
    QEL_LOG_ERROR(log::gpu(),
                  "VulkanRenderTargetCache: Failed to create an EDRAM snapshot download buffer");
    ResetTraceDownload();
    return false;
  }
  // On the host render target path the current contents are in images, so the whole tile range is
  // dumped to the EDRAM buffer first. This has to come before the switch to transfer reads and the
  // copy below, or the snapshot would miss what was drawn.
  if (path_ == Path::kHostRenderTargets && !DumpRenderTargets(0, kEdramTileCount, 1, kEdramTileCount)) {
    QEL_LOG_ERROR(log::gpu(), "VulkanRenderTargetCache: Failed to dump host render targets for trace");
    ResetTraceDownload();
    return false;
  }
  // The usage change and the barrier submission both precede the copy, so that it reads finished
  // writes.
  UseEdramBuffer(EdramBufferUsage::kTransferRead);
  command_processor_.SubmitBarriers(true);
  const VkBufferCopy region = {0, 0, kEdramSnapshotSize};
  command_processor_.deferred_command_buffer().CmdVkCopyBuffer(
      edram_buffer_, edram_snapshot_download_buffer_, 1, &region);
  // Makes the copied bytes visible to host reads. A fence wait alone does not do that for device
  // writes, so the mapping in InitializeTraceCompleteDownloads relies on this barrier.
  command_processor_.PushBufferMemoryBarrier(
      edram_snapshot_download_buffer_, 0, VK_WHOLE_SIZE, VK_PIPELINE_STAGE_TRANSFER_BIT,
      VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
  return true;
}

// Call it once the submission holding the copy has finished on the GPU, as nothing here waits for
// it. The buffer is released on success and on a failed mapping alike, so a second call returns at
// once.
void VulkanRenderTargetCache::InitializeTraceCompleteDownloads() {
  if (edram_snapshot_download_buffer_memory_ == VK_NULL_HANDLE) return;
  const ui::vulkan::VulkanDevice& vulkan_device = device();
  void* mapping = nullptr;
  if (vulkan_device.functions().vkMapMemory(vulkan_device.device(),
                                            edram_snapshot_download_buffer_memory_, 0,
                                            VK_WHOLE_SIZE, 0, &mapping) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::gpu(),
                  "VulkanRenderTargetCache: Failed to map the EDRAM snapshot download buffer");
  } else {
    // Invalidates only when the memory type is not host-coherent.
    ui::vulkan::util::InvalidateMappedMemoryRange(
        &vulkan_device, edram_snapshot_download_buffer_memory_,
        edram_snapshot_download_memory_type_, 0,
        std::min(edram_snapshot_download_allocation_size_, VkDeviceSize(kEdramSnapshotSize)));
    // The mapping is valid only until the unmap below, so the writer has to be done with the
    // pointer when it returns. Without a writer the data is dropped.
    if (trace_writer_) trace_writer_->WriteEdramSnapshot(mapping);
    vulkan_device.functions().vkUnmapMemory(vulkan_device.device(),
                                            edram_snapshot_download_buffer_memory_);
  }
  ResetTraceDownload();
}

// Uploads a snapshot of kEdramSnapshotSize bytes, either straight into the EDRAM buffer or, on the
// host render target path, into one render target spanning the whole EDRAM. Failures leave the
// EDRAM as it was and are not reported to the caller; a scale above 1 is not even logged.
void VulkanRenderTargetCache::RestoreEdramSnapshot(const void* snapshot) {
  if (draw_resolution_scale_x() > 1 || draw_resolution_scale_y() > 1) return;
  if (!snapshot) {
    QEL_LOG_ERROR(log::gpu(), "VulkanRenderTargetCache: No EDRAM snapshot to restore");
    return;
  }
  // Created by the first restore and kept for later ones.
  if (!edram_snapshot_restore_pool_) {
    edram_snapshot_restore_pool_ = std::make_unique<ui::vulkan::VulkanUploadBufferPool>(
        &device(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, kEdramSnapshotSize);
  }
  VkBuffer upload_buffer;
  VkDeviceSize upload_offset;
  // The current submission is passed along because the GPU reads this memory only when the
  // recorded copy executes, after this function has returned.
  std::uint8_t* mapping =
      edram_snapshot_restore_pool_->Request(command_processor_.GetCurrentSubmission(),
                                            kEdramSnapshotSize, 1, upload_buffer, upload_offset);
  if (!mapping) {
    QEL_LOG_ERROR(log::gpu(),
                  "VulkanRenderTargetCache: Failed to get a buffer for restoring an EDRAM "
                  "snapshot");
    return;
  }
  DeferredCommandBuffer& commands = command_processor_.deferred_command_buffer();
  // The buffer keeps the snapshot's own tile order, so the bytes go over unchanged, with no
  // rearranging into image rows.
  if (path_ == Path::kPixelShaderInterlock) {
    std::memcpy(mapping, snapshot, kEdramSnapshotSize);
    UseEdramBuffer(EdramBufferUsage::kTransferWrite);
    command_processor_.SubmitBarriers(true);
    const VkBufferCopy region = {upload_offset, 0, kEdramSnapshotSize};
    commands.CmdVkCopyBuffer(upload_buffer, edram_buffer_, 1, &region);
    return;
  }

  RenderTarget* full_edram =
      PrepareFullEdram1280xRenderTargetForSnapshotRestoration(xenos::ColorRenderTargetFormat::k_32_FLOAT);
  // The host cannot make an image that large: the snapshot is not restored.
  if (!full_edram) return;
  auto* render_target = static_cast<VulkanRenderTarget*>(full_edram);
  // Tiles of 80 x 16 words become rows of the linear image, `pitch` tiles
  // across.
  const std::uint32_t pitch = render_target->key().pitch_tiles_at_32bpp;
  // With a pitch of 16 and 2048 tiles the image is 1280 x 2048 texels. The pitch has to divide the
  // tile count exactly: then width * height * 4 is the snapshot size and the rows written below
  // fill the upload precisely.
  const std::uint32_t width = pitch * 80;
  const std::uint32_t height = (kEdramTileCount / pitch) * 16;
  const auto* source = static_cast<const std::uint8_t*>(snapshot);
  for (std::uint32_t tile = 0; tile < kEdramTileCount; ++tile) {
    const std::uint32_t tile_row = tile / pitch;
    const std::uint32_t tile_column = tile % pitch;
    for (std::uint32_t row = 0; row < 16; ++row) {
      // A tile is contiguous in the snapshot, but its rows lie a whole image row apart in the
      // upload. At a pitch of 16, tile 17 is at tile row 1, column 1: its first row is read from
      // 17 * 5120 = 87040 and written to 16 * 1280 * 4 + 320 = 82240.
      std::memcpy(mapping + (std::size_t(tile_row) * 16 + row) * width * 4 +
                      tile_column * kSnapshotTileRowBytes,
                  source + std::size_t(tile) * kSnapshotTileBytes + row * kSnapshotTileRowBytes,
                  kSnapshotTileRowBytes);
    }
  }
  const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0,
                                         VK_REMAINING_ARRAY_LAYERS};
  // Reads the target's current stage, access and layout as the source side, so it has to come
  // before SetUsage, which replaces them with the transfer state. In the other order the barrier
  // would name the wrong old layout.
  command_processor_.PushImageMemoryBarrier(
      render_target->image(), range, render_target->current_stage_mask(),
      VK_PIPELINE_STAGE_TRANSFER_BIT, render_target->current_access_mask(),
      VK_ACCESS_TRANSFER_WRITE_BIT, render_target->current_layout(),
      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  render_target->SetUsage(VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  command_processor_.SubmitBarriers(true);
  VkBufferImageCopy region = {};
  region.bufferOffset = upload_offset;
  // Vulkan counts the row length and image height in texels, not bytes.
  region.bufferRowLength = width;
  region.bufferImageHeight = height;
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {width, height, 1};
  commands.CmdVkCopyBufferToImage(upload_buffer, render_target->image(),
                                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
}

// Logs the state of the last render target update, one line for the framebuffer and one for each
// attached target, and changes nothing. With no framebuffer the size is shown as 0x0, and the path
// is 1 for pixel shader interlock and 0 otherwise.
void VulkanRenderTargetCache::DebugLogLastUpdateRenderTargetsForTeamProfileBackgroundDraw(
    std::uint64_t frame) const {
  const std::uint32_t framebuffer_width =
      last_update_framebuffer_ ? last_update_framebuffer_->host_extent.width : 0;
  const std::uint32_t framebuffer_height =
      last_update_framebuffer_ ? last_update_framebuffer_->host_extent.height : 0;
  QEL_LOG_WARN(log::gpu(),
               "Team profile BG Vulkan RT trace: frame={}, path={}, render_pass_key={:08X}, "
               "pitch_tiles_32bpp={}, framebuffer={}x{}",
               frame, path_ == Path::kPixelShaderInterlock ? 1 : 0,
               last_update_render_pass_key_.key, last_update_framebuffer_pitch_tiles_at_32bpp_,
               framebuffer_width, framebuffer_height);
  // Empty slots are skipped, so the slot numbers in the log can have gaps. A 64bpp target covers
  // twice the tiles per row: a pitch of 16 at 32bpp is logged as pitch_tiles=32.
  for (std::uint32_t slot = 0; slot < kSlotCount; ++slot) {
    const auto* render_target =
        static_cast<const VulkanRenderTarget*>(last_update_framebuffer_attachments_[slot]);
    if (!render_target) continue;
    const RenderTargetKey key = render_target->key();
    const std::uint32_t pitch_32bpp = key.pitch_tiles_at_32bpp;
    QEL_LOG_WARN(
        log::gpu(),
        "Team profile BG Vulkan RT attachment: slot={}, kind={}, base_tiles={}, pitch_tiles={}, "
        "pitch_tiles_32bpp={}, width={}, format={}, msaa={}, image={:016X}, stage={:X}, "
        "access={:X}, layout={}",
        slot, key.is_depth ? "depth" : "color", std::uint32_t(key.base_tiles),
        pitch_32bpp * (key.is_64bpp() ? 2 : 1), pitch_32bpp, key.GetWidth(),
        key.GetFormatName(), std::uint32_t(key.msaa_samples),
        std::uint64_t(reinterpret_cast<std::uintptr_t>(render_target->image())),
        render_target->current_stage_mask(), render_target->current_access_mask(),
        std::uint32_t(render_target->current_layout()));
  }
}

}  // namespace qel::graphics::vulkan
