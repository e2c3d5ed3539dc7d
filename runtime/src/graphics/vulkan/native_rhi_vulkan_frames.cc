// The Vulkan native device's frames: the entry points the command processor's
// swap calls around the native renderer, the output texture wrapping the
// presenter's image, the white fallback texture, and the periodic memory and
// slow-frame reports.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "graphics/vulkan/native_rhi_vulkan_device.h"
#include "qel/core/logging.h"

namespace qel::graphics::vulkan {

namespace {

// Begin and end bracket the recording of one native frame, on the thread that calls begin. Begin
// first settles what was given up earlier, then picks the constant ring's region, resets the
// command list and returns it together with a wrapper for the presenter's image. End closes the
// open pass, runs the clears still pending and adds up the phase times gathered since begin. The
// white fallback is built inside begin and tried again at each frame until its view exists. The
// clock and the slow-frame rate limit are process-wide; the ring, wrappers and phase figures
// belong to the device.
constexpr std::uint64_t kDrainLimitPerFrame = 256;
constexpr std::uint64_t kMemoryReportInterval = 600;
constexpr std::size_t kMaxOutputTextures = 6;
constexpr std::uint64_t kSlowFrameMicroseconds = 4000;
constexpr std::uint64_t kSlowReportWindowNs = 5000000000ull;
constexpr std::uint32_t kSlowReportsPerWindow = 8;

std::uint64_t SteadyNow() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::atomic<NativeRhiClock> clock_source{nullptr};

// Process-wide: every device's slow frames share the rate limit.
std::atomic<std::uint64_t> slow_window_start{0};
std::atomic<std::uint32_t> slow_reports_in_window{0};

// Indexed by FramePhase, so the order must follow the enum. A phase added without a name here
// would leave a null pointer that the slow-frame report then formats.
const char* const kPhaseNames[kFramePhaseCount] = {
    "pass_open", "flush", "copies", "table_miss", "set0_miss",
    "view_destroy", "view_create", "const", "pso", "drain"};

}  // namespace

void SetNativeRhiVulkanClock(NativeRhiClock clock) { clock_source.store(clock); }

std::uint64_t NativeRhiVulkanNow() {
  // Loaded once: a test restoring the null clock on another thread cannot slip in between the
  // check and the call.
  NativeRhiClock clock = clock_source.load();
  return clock ? clock() : SteadyNow();
}

nrhi::Cmd* NativeRhiBeginFrame(nrhi::Device* device, VkImage image, VkImageView view,
                               bool written_before, std::uint32_t width, std::uint32_t height,
                               nrhi::Texture** output_texture) {
  // A null device or one of another backend gives null here, and the caller gets no command list.
  auto* vulkan = dynamic_cast<NrDeviceVulkan*>(device);
  if (!vulkan) return nullptr;
  return vulkan->BeginFrame(image, view, written_before, width, height, output_texture);
}

void NativeRhiEndFrame(nrhi::Device* device) {
  if (auto* vulkan = dynamic_cast<NrDeviceVulkan*>(device)) vulkan->EndFrame();
}

// The order of the first steps matters: giving back objects touches the caches and the command
// list, so it comes before anything of the new frame is latched. The wrapper handed out through
// output is reused for the same image, but is deleted once its size or view changes or the map is
// trimmed, so it must not be kept across frames.
nrhi::Cmd* NrDeviceVulkan::BeginFrame(VkImage image, VkImageView view, bool written_before,
                                      std::uint32_t width, std::uint32_t height,
                                      nrhi::Texture** output) {
  // Cleared before the destroy steps, so that time they add to the phases counts towards this
  // frame.
  phase_stats_ = FramePhaseStats();
  // Stored before the inbox is emptied: from here on this thread is the one allowed to walk the
  // caches.
  recording_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  CarryOutDeferredDestroys();
  ProcessPendingViewDestroys();
  // The limit spreads a large backlog over several frames: 600 finished records take three, as
  // 256, 256 and 88.
  DrainRetiredObjects(GetCompletedSubmission(), kDrainLimitPerFrame);
  ++frame_counter_;
  if (frame_counter_ % kMemoryReportInterval == 0) LogMemoryReport();

  // The counter was just raised, so the first frame uses region 1. Frame 9 gives 9 % 8 = 1, offset
  // 2097152, the region frame 1 used; the largest offset, 7 times 2 MiB, fits 32 bits.
  ring_region_base_ = static_cast<std::uint32_t>((frame_counter_ % 8) * kRingRegionBytes);
  ring_used_ = 0;
  ring_hops_ = 0;
  // Takes in the previous frame's byte count, which the next line clears.
  ring_peak_bytes_ = std::max(ring_peak_bytes_, ring_frame_bytes_);
  ring_frame_bytes_ = 0;

  cmd_.ResetFrameState();
  processor_->SubmitBarriers(true);
  if (!white_view_) EnsureWhiteTexture();

  // A new image gets a null entry. The reference stays valid while other entries are erased, as
  // map nodes do not move.
  NrTextureVulkan*& entry = output_textures_[image];
  // The handle alone does not identify the image, since Vulkan may reuse a destroyed image's
  // handle; a changed size or view also forces a new wrapper.
  if (entry && (entry->desc.width != width || entry->desc.height != height ||
                entry->attachment_view != view)) {
    ReleaseOutputTexture(entry);
    entry = nullptr;
  }
  if (!entry) {
    auto* wrapper = new NrTextureVulkan();
    wrapper->image = image;
    wrapper->desc.width = width;
    wrapper->desc.height = height;
    wrapper->desc.format = nrhi::Format::RGB10A2_UNORM;
    wrapper->desc.usage = nrhi::TextureDesc::kUsageRenderTarget;
    wrapper->format = VK_FORMAT_A2B10G10R10_UNORM_PACK32;
    wrapper->attachment_view = view;
    // Image and view are the presenter's; the wrapper only borrows them.
    wrapper->owns_view = false;
    wrapper->external = true;
    entry = wrapper;
  }
  NrTextureVulkan* current = entry;
  // A seventh image empties the map down to the current one, rather than dropping just the oldest.
  if (output_textures_.size() > kMaxOutputTextures) {
    for (auto it = output_textures_.begin(); it != output_textures_.end();) {
      if (it->first == image) {
        ++it;
        continue;
      }
      if (it->second) ReleaseOutputTexture(it->second);
      it = output_textures_.erase(it);
    }
  }
  // The tracked layout is set afresh each frame, because the presenter uses the image in between.
  // UNDEFINED lets the first transition discard the contents, which is right only when nothing was
  // written before.
  current->layout =
      written_before ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_UNDEFINED;
  // A clear left from earlier must not run on this frame's image; flag and list entry go together.
  current->clear_pending = false;
  pending_clears_.erase(std::remove(pending_clears_.begin(), pending_clears_.end(), current),
                        pending_clears_.end());
  if (output) *output = current;
  return &cmd_;
}

// Drops every reference the device holds before the wrapper is deleted; image and view are left
// alone. The caller must then replace or erase the map entry, which still holds the old pointer.
void NrDeviceVulkan::ReleaseOutputTexture(NrTextureVulkan* texture) {
  ForgetFramebuffersOfView(texture->attachment_view);
  cmd_.ForgetTarget(texture);
  pending_clears_.erase(std::remove(pending_clears_.begin(), pending_clears_.end(), texture),
                        pending_clears_.end());
  delete texture;
}

void NrDeviceVulkan::EndFrame() {
  cmd_.CloseRenderPass();
  std::vector<NrTextureVulkan*> pending;
  // The walk runs on a local list, so the member is already empty for new clears and cannot change
  // under the iteration.
  pending.swap(pending_clears_);
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    // An entry whose flag is down has no clear left to run.
    if ((*it)->clear_pending) RunClearPass(*it);
  }
  processor_->SubmitBarriers(true);

  std::uint64_t total = 0;
  for (const FramePhaseStats::Phase& phase : phase_stats_.phases) total += phase.microseconds;
  // The sum covers the timed phases only, not the whole length of the frame.
  if (total < kSlowFrameMicroseconds) return;
  std::uint64_t now = NativeRhiVulkanNow();
  // The report that opens a window counts as the first. Later ones raise the count to 2, 3 and so
  // on up to 8, which is still logged; the ninth gives 8 + 1 = 9 and is dropped.
  if (now - slow_window_start.load() > kSlowReportWindowNs) {
    slow_window_start.store(now);
    slow_reports_in_window.store(1);
  } else if (slow_reports_in_window.fetch_add(1) + 1 > kSlowReportsPerWindow) {
    return;
  }
  std::string text = fmt::format("nrhi-vulkan: SLOW frame {}us:", total);
  for (std::uint32_t i = 0; i < kFramePhaseCount; ++i) {
    text += fmt::format(" {}={}us/{}", kPhaseNames[i], phase_stats_.phases[i].microseconds,
                        phase_stats_.phases[i].count);
  }
  QEL_LOG_INFO(log::core(), "{}", text);
}

void NrDeviceVulkan::LogMemoryReport() {
  if (!allocator_) return;
  VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
  vmaGetHeapBudgets(allocator_, budgets);
  const VkPhysicalDeviceMemoryProperties& memory = allocator_->memory_properties;
  char heaps[512] = {};
  std::size_t length = 0;
  for (std::uint32_t heap = 0; heap < memory.memoryHeapCount; ++heap) {
    // Stops when 64 bytes or fewer remain, that is from length 448 on; the first heap is always
    // written.
    if (heap && length + 64 >= sizeof(heaps)) break;
    int written = std::snprintf(
        heaps + length, sizeof(heaps) - length, "%sheap%u%s use=%lluMB budget=%lluMB",
        heap ? " | " : "", heap,
        memory.memoryHeaps[heap].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT ? "(DL)" : "",
        static_cast<unsigned long long>(budgets[heap].usage >> 20),
        static_cast<unsigned long long>(budgets[heap].budget >> 20));
    if (written < 0) break;
    // snprintf returns the length the text would have had, so a cut-off entry could push length
    // past the array. The clamp keeps it at 511 at most, on the terminating zero.
    length = std::min(length + static_cast<std::size_t>(written), sizeof(heaps) - 1);
  }
  NativeRhiVulkanMemoryCounters& counters = GetNativeRhiVulkanMemoryCounters();
  QEL_LOG_INFO(log::core(),
               "nrhi-vulkan mem: {} | bufs upload dl={}MB host={}MB, default dl={}MB host={}MB | "
               "retired={} | ring peak={}KB ovf={}",
               heaps, counters.upload_device_local.load() >> 20, counters.upload_host.load() >> 20,
               counters.default_device_local.load() >> 20, counters.default_host.load() >> 20,
               RetiredObjectCount(), ring_peak_bytes_ >> 10, ring_overflows_);
}

// Leaves white_view_ null on any failure, which makes the next frame call it again; each failure
// path therefore also resets the handles it made.
void NrDeviceVulkan::EnsureWhiteTexture() {
  if (!allocator_) return;
  VkImageCreateInfo image_info = {};
  image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  image_info.imageType = VK_IMAGE_TYPE_2D;
  image_info.format = VK_FORMAT_R8G8B8A8_UNORM;
  image_info.extent = {1, 1, 1};
  image_info.mipLevels = 1;
  image_info.arrayLayers = 1;
  image_info.samples = VK_SAMPLE_COUNT_1_BIT;
  image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
  image_info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  VmaAllocationCreateInfo image_allocation;
  image_allocation.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
  if (vmaCreateImage(allocator_, &image_info, &image_allocation, &white_image_,
                     &white_allocation_, nullptr) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(), "nrhi-vulkan: white fallback image creation failed");
    white_image_ = VK_NULL_HANDLE;
    return;
  }
  VkBufferCreateInfo buffer_info = {};
  buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  buffer_info.size = 4;
  buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  VmaAllocationCreateInfo staging_allocation;
  staging_allocation.usage = VMA_MEMORY_USAGE_AUTO;
  staging_allocation.flags =
      VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
  // Coherent memory lets the write below reach the GPU without a flush.
  staging_allocation.requiredFlags =
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  VmaAllocationInfo staging;
  if (vmaCreateBuffer(allocator_, &buffer_info, &staging_allocation, &white_staging_,
                      &white_staging_allocation_, &staging) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(), "nrhi-vulkan: white fallback staging buffer creation failed");
    // Nothing recorded uses the image yet: it goes now, and the next frame
    // starts again from nothing.
    vmaDestroyImage(allocator_, white_image_, white_allocation_);
    white_image_ = VK_NULL_HANDLE;
    white_allocation_ = nullptr;
    white_staging_ = VK_NULL_HANDLE;
    white_staging_allocation_ = nullptr;
    return;
  }
  // One RGBA8 texel with all four channels at 255, opaque white.
  std::memset(staging.pMappedData, 0xFF, 4);
  VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  processor_->PushImageMemoryBarrier(white_image_, range, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                     VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                                     VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_QUEUE_FAMILY_IGNORED,
                                     VK_QUEUE_FAMILY_IGNORED, true);
  // The barrier must be recorded before the copy, which needs the image in the transfer layout.
  processor_->SubmitBarriers(true);
  VkBufferImageCopy region = {};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {1, 1, 1};
  processor_->CmdVkCopyBufferToImage(white_staging_, white_image_,
                                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  // Makes the copied texel visible to fragment shader reads; no other shader stage is covered.
  processor_->PushImageMemoryBarrier(
      white_image_, range, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
      VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
      VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, true);
  processor_->SubmitBarriers(true);
  VkImageViewCreateInfo view_info = {};
  view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  view_info.image = white_image_;
  view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  view_info.format = VK_FORMAT_R8G8B8A8_UNORM;
  view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0,
                                VK_REMAINING_ARRAY_LAYERS};
  // On success the staging buffer stays in white_staging_, because the recorded copy has yet to
  // read it.
  if (vulkan_device_->functions().vkCreateImageView(vulkan_device_->device(), &view_info, nullptr,
                                                    &white_view_) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(), "nrhi-vulkan: white fallback view creation failed");
    white_view_ = VK_NULL_HANDLE;
    // The copy into the image is recorded in this submission: image and
    // staging buffer wait in the retire list, and the next frame starts
    // again from nothing rather than leaking them.
    RetiredObject record;
    record.image = white_image_;
    record.image_allocation = white_allocation_;
    record.buffer = white_staging_;
    record.buffer_allocation = white_staging_allocation_;
    RetireObject(record);
    white_image_ = VK_NULL_HANDLE;
    white_allocation_ = nullptr;
    white_staging_ = VK_NULL_HANDLE;
    white_staging_allocation_ = nullptr;
  }
}

}  // namespace qel::graphics::vulkan
