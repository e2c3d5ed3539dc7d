// Render-target ownership transfers and the render-target update: the host
// side of a draw's (or a resolve clear's) change of EDRAM tile ownership.
//
// The base lists, per destination, the tile ranges whose contents live in
// another host render target; here each destination gets one render pass in
// which fragment shaders read the sources and write the destination's host
// values of the same guest bits. Host depth that the destination itself is
// about to lose is saved into the EDRAM buffer first, so that a later
// transfer back can restore it at full precision.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/render_target_cache.h"
#include "qel/graphics/draw_bucket.h"
#include "qel/graphics/register_file.h"
#include "qel/ui/vulkan/vulkan_upload_buffer_pool.h"

namespace qel::graphics::vulkan {

namespace {

using VulkanRenderTarget = VulkanRenderTargetCache::VulkanRenderTarget;

// Both test stages are named because depth and stencil can be read and written before or after the
// fragment shader, depending on the pipeline.
constexpr VkPipelineStageFlags kDepthAttachmentStages =
    VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
constexpr VkAccessFlags kDepthAttachmentAccess =
    VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
constexpr VkAccessFlags kColorAttachmentAccess =
    VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;

// The downcast is unchecked, so each target handed in must have been made by this cache. Null
// stays null, which the transfer loop relies on when a transfer has no host depth source.
VulkanRenderTarget* AsVulkan(RenderTargetCache::RenderTarget* render_target) {
  return static_cast<VulkanRenderTarget*>(render_target);
}

// v rounded up to a power of two; 0 stays 0.
std::uint32_t RoundUpToPowerOfTwo(std::uint32_t v) {
  if (!v) return 0;
  // The decrement keeps exact powers in place: 1024 becomes 1023, fills to 1023 and returns as
  // 1024, while 1280 becomes 1279, fills to 2047 and returns as 2048. An input above 0x80000000
  // wraps round to 0.
  --v;
  v |= v >> 1;
  v |= v >> 2;
  v |= v >> 4;
  v |= v >> 8;
  v |= v >> 16;
  return v + 1;
}

// The pitch of a render target in 32-bit tile columns of its own samples.
std::uint32_t PitchTilesOfSamples(RenderTargetCache::RenderTargetKey key) {
  // A 64bpp sample takes two 32-bit columns, so a key pitch of 20 tiles gives 20 for a 32bpp
  // target and 40 for a 64bpp one.
  return std::uint32_t(key.pitch_tiles_at_32bpp) * (key.is_64bpp() ? 2 : 1);
}

}  // namespace

// Orders invocations so that those sharing a pipeline, and then a source, end up side by side and
// can be drawn as one batch. The sort indices are scratch values stored on the sources, so they
// must be assigned for the current destination before sorting. The host depth source is not
// compared; the batching loop checks it itself.
bool VulkanRenderTargetCache::TransferInvocation::operator<(const TransferInvocation& other) const {
  if (shader_key.key != other.shader_key.key) return shader_key.key < other.shader_key.key;
  const std::uint32_t sort_index = AsVulkan(transfer.source)->temporary_sort_index();
  const std::uint32_t other_sort_index = AsVulkan(other.transfer.source)->temporary_sort_index();
  if (sort_index != other_sort_index) return sort_index < other_sort_index;
  return transfer.start_tiles < other.transfer.start_tiles;
}

// Works in a fixed order: land deferred clears, save host depth that is about to be overwritten,
// queue the barriers, then run one render pass per slot that needs it, with the transfers first
// and the resolve clear after them. The transfer array needs an entry for each slot, even when
// just a clear is wanted, because the slot checks index it. Every transfer must have a non-null
// source.
void VulkanRenderTargetCache::PerformTransfersAndResolveClears(
    std::uint32_t render_target_count, RenderTarget* const* render_targets,
    const std::vector<Transfer>* render_target_transfers,
    const std::uint64_t* render_target_resolve_clear_values,
    const Transfer::Rectangle* resolve_clear_rectangle) {
  // Both pointers are needed for a clear. If either is null, the call performs transfers alone.
  const bool resolve_clear_needed = render_target_resolve_clear_values && resolve_clear_rectangle;
  // With a resolve clear, each non-null slot gets a pass even if it has no transfers. Without one,
  // a slot needs at least one transfer.
  auto slot_needs_pass = [&](std::uint32_t i) {
    return render_targets[i] && (!render_target_transfers[i].empty() || resolve_clear_needed);
  };
  bool work_needed = resolve_clear_needed;
  for (std::uint32_t i = 0; !work_needed && i < render_target_count; ++i) {
    work_needed = slot_needs_pass(i);
  }
  // Most draws transfer nothing: they take none of the set-up below.
  if (!work_needed) return;
  command_processor_.BeginGpuTimestampedDraw(perf::DrawBucket::kRtTransfer);
  if (!render_target_count) return;

  const std::uint32_t scale_x = draw_resolution_scale_x();
  const std::uint32_t scale_y = draw_resolution_scale_y();
  // Only the clear itself is in host pixels; the cutout of the transfers
  // stays in guest pixels.
  VkRect2D clear_rectangle_scaled = {};
  if (resolve_clear_needed) {
    // Guest pixels become host pixels by plain multiplication: an x of 80 at a scale of 2 starts
    // at host pixel 160.
    clear_rectangle_scaled.offset.x = std::int32_t(resolve_clear_rectangle->x_pixels * scale_x);
    clear_rectangle_scaled.offset.y = std::int32_t(resolve_clear_rectangle->y_pixels * scale_y);
    clear_rectangle_scaled.extent.width = resolve_clear_rectangle->width_pixels * scale_x;
    clear_rectangle_scaled.extent.height = resolve_clear_rectangle->height_pixels * scale_y;
  }
  auto push_barrier = [&](VulkanRenderTarget& render_target, VkPipelineStageFlags stage_mask,
                          VkAccessFlags access_mask, VkImageLayout layout) {
    // A depth image is moved with both its aspects together, so that depth and stencil stay in one
    // tracked layout.
    const VkImageSubresourceRange range = {
        render_target.key().is_depth
            ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)
            : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT),
        0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    command_processor_.PushImageMemoryBarrier(
        render_target.image(), range, render_target.current_stage_mask(), stage_mask,
        render_target.current_access_mask(), access_mask, render_target.current_layout(), layout);
    // The target remembers its last queued state, and the next barrier takes its old stage, access
    // and layout from there. This must come after the push above, which still needs the previous
    // values, and no barrier may bypass it, or the chain of layouts breaks.
    render_target.SetUsage(stage_mask, access_mask, layout);
  };
  auto attachment_barrier = [&](VulkanRenderTarget& render_target) {
    if (render_target.key().is_depth) {
      push_barrier(render_target, kDepthAttachmentStages, kDepthAttachmentAccess,
                   VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    } else {
      push_barrier(render_target, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                   kColorAttachmentAccess, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    }
  };
  auto read_barrier = [&](VulkanRenderTarget& render_target) {
    // The transfers sample their sources in fragment shaders, so this is the one stage that has to
    // wait for earlier writes.
    push_barrier(render_target, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT,
                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  };

  // Clears deferred earlier must land before the transfers read or
  // overwrite these targets.
  if (!render_targets_with_deferred_resolve_clears_.empty()) {
    // Destinations, sources and host depth sources are all flushed here, before any barrier of
    // this call is queued and before the first render pass is entered.
    for (std::uint32_t i = 0; i < render_target_count; ++i) {
      if (!slot_needs_pass(i)) continue;
      FlushDeferredResolveClears(*AsVulkan(render_targets[i]));
      for (const Transfer& transfer : render_target_transfers[i]) {
        FlushDeferredResolveClears(*AsVulkan(transfer.source));
        if (transfer.host_depth_source) {
          FlushDeferredResolveClears(*AsVulkan(transfer.host_depth_source));
        }
      }
    }
  }

  // Host depth of the first depth destination that its own transfers will
  // overwrite goes into the EDRAM buffer, where the transfer shaders of the
  // kinds that read a host-depth copy find it.
  bool host_depth_store_set_up = false;
  // Scratch space shared by the depth store, the stencil clear and the vertex filling. Each use
  // consumes its rectangles before the next call overwrites them. The size allows for a range
  // being split further by the cutout.
  Transfer::Rectangle rectangles[Transfer::kMaxRectanglesWithCutout];
  for (std::uint32_t i = 0; i < render_target_count; ++i) {
    if (!render_targets[i] || !render_targets[i]->key().is_depth) continue;
    VulkanRenderTarget& depth_target = *AsVulkan(render_targets[i]);
    const RenderTargetKey depth_key = depth_target.key();
    const auto depth_samples = xenos::MsaaSamples(depth_key.msaa_samples);
    const VkPipeline store_pipeline = host_depth_store_pipelines_[depth_key.msaa_samples];
    DeferredCommandBuffer& commands = command_processor_.deferred_command_buffer();
    for (const Transfer& transfer : render_target_transfers[i]) {
      // Just the transfers whose host depth is in the destination itself need the copy: that image
      // will be bound as the depth attachment, so the shaders can't sample it at the same time.
      // Host depth in another target is read straight from its image.
      if (transfer.host_depth_source != &depth_target || store_pipeline == VK_NULL_HANDLE) {
        continue;
      }
      // Pipeline, descriptor sets, pitch constant and barriers are the same for all transfers of
      // this target, so they are set up once, when the first transfer that needs them turns up.
      if (!host_depth_store_set_up) {
        command_processor_.BindExternalComputePipeline(store_pipeline);
        const VkDescriptorSet sets[] = {edram_storage_buffer_descriptor_set_,
                                        depth_target.GetDescriptorSetTransferSource()};
        commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE,
                                         host_depth_store_pipeline_layout_, 0, 2, sets, 0, nullptr);
        // Packs the pitch into bits 0 to 9, the scales into bits 10 to 12 and 13 to 15, and the 2x
        // MSAA support flag into bit 16. A pitch of 16 at scale 2x2 with support gives 0x10 +
        // 0x800 + 0x4000 + 0x10000 = 0x14810. The masks cut off a pitch above 1023 or a scale
        // above 7.
        const std::uint32_t render_target_constant =
            (std::uint32_t(depth_key.pitch_tiles_at_32bpp) & 0x3FF) | ((scale_x & 0x7) << 10) |
            ((scale_y & 0x7) << 13) | (msaa_2x_attachments_supported() ? 1u << 16 : 0u);
        // This goes in the second dword. The first holds the rectangle and is pushed anew for each
        // dispatch, while this one stays valid across them.
        commands.CmdVkPushConstants(host_depth_store_pipeline_layout_, VK_SHADER_STAGE_COMPUTE_BIT,
                                    sizeof(std::uint32_t), sizeof(render_target_constant),
                                    &render_target_constant);
        // These two barriers are just queued. They reach the command buffer with the submission
        // ahead of the first dispatch.
        UseEdramBuffer(EdramBufferUsage::kComputeShaderWrite);
        push_barrier(depth_target, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT,
                     VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        host_depth_store_set_up = true;
      }
      // Depth is 32 bits per pixel, hence the undoubled pitch and the false for 64bpp. The clear
      // rectangle is cut out, since host depth there is about to be replaced and need not be
      // saved.
      const std::uint32_t rectangle_count =
          Transfer::GetRangeRectangles(transfer.start_tiles, transfer.end_tiles,
                                       depth_key.base_tiles, depth_key.pitch_tiles_at_32bpp,
                                       depth_samples, false, rectangles, resolve_clear_rectangle);
      for (std::uint32_t r = 0; r < rectangle_count; ++r) {
        HostDepthStoreRectangleConstant rectangle_constant;
        std::uint32_t group_count_x = 0, group_count_y = 0;
        GetHostDepthStoreRectangleInfo(rectangles[r], depth_samples, rectangle_constant,
                                       group_count_x, group_count_y);
        commands.CmdVkPushConstants(host_depth_store_pipeline_layout_, VK_SHADER_STAGE_COMPUTE_BIT,
                                    0, sizeof(rectangle_constant.constant),
                                    &rectangle_constant.constant);
        // Queued barriers have to be recorded before the dispatch that depends on them: the image
        // must be readable and the buffer writable by then.
        command_processor_.SubmitBarriers(true);
        commands.CmdVkDispatch(group_count_x, group_count_y, 1);
        MarkEdramBufferModified(EdramBufferModificationStatus::kModifiedUnordered);
      }
    }
    // Only the first depth destination is examined.
    break;
  }

  // All barriers of all destinations are queued now and submitted together
  // at the first render pass entry. A target that an earlier slot reads
  // keeps its shader-read state until its own pass.
  auto read_by_earlier_slot = [&](const RenderTarget* render_target, std::uint32_t slot) {
    // Only slots before the given one count, because the passes run in slot order. For slot 0 the
    // answer is therefore false.
    for (std::uint32_t j = 0; j < slot; ++j) {
      for (const Transfer& transfer : render_target_transfers[j]) {
        if (transfer.source == render_target || transfer.host_depth_source == render_target) {
          return true;
        }
      }
    }
    return false;
  };
  auto written_by_earlier_slot = [&](const RenderTarget* render_target, std::uint32_t slot) {
    for (std::uint32_t j = 0; j < slot; ++j) {
      // A slot that is merely cleared does not count as written here; it must have transfers of
      // its own.
      if (render_targets[j] == render_target && !render_target_transfers[j].empty()) return true;
    }
    return false;
  };
  // Suppose slot 0 holds D and reads C, while slot 1 holds C and reads D. Slot 0 queues D as
  // attachment and C as readable. Slot 1 queues nothing: C must stay readable for the first pass,
  // and D must first be written. The barriers that swap their roles are pushed in the second loop,
  // just before slot 1's pass.
  for (std::uint32_t i = 0; i < render_target_count; ++i) {
    if (!slot_needs_pass(i)) continue;
    VulkanRenderTarget& dest = *AsVulkan(render_targets[i]);
    if (!read_by_earlier_slot(&dest, i)) attachment_barrier(dest);
    for (const Transfer& transfer : render_target_transfers[i]) {
      if (!written_by_earlier_slot(transfer.source, i)) read_barrier(*AsVulkan(transfer.source));
      if (transfer.host_depth_source && transfer.host_depth_source != &dest &&
          !written_by_earlier_slot(transfer.host_depth_source, i)) {
        read_barrier(*AsVulkan(transfer.host_depth_source));
      }
    }
  }
  // The compute writes must be visible to the fragment shaders that read the saved depth, so the
  // buffer changes its use together with the images.
  if (host_depth_store_set_up) UseEdramBuffer(EdramBufferUsage::kFragmentShaderRead);

  const ui::vulkan::VulkanDevice& vulkan_device = device();
  const ui::vulkan::VulkanDevice::Properties& properties = vulkan_device.properties();
  DeferredCommandBuffer& commands = command_processor_.deferred_command_buffer();

  // What is bound across all destinations of this call.
  constexpr auto kNoLayout = std::uint32_t(TransferLayoutKind::kCount);
  // The count is not a real layout kind, so the first batch always sees a change of layout and
  // starts with nothing bound.
  std::uint32_t last_layout_kind = kNoLayout;
  // One bit per descriptor set that is bound and still current under the last layout. Clearing a
  // bit is how the code below requests a rebind.
  std::uint32_t bound_descriptor_sets = 0;
  // Host-depth images, depth-stencil source images, colour source image.
  VkDescriptorSet last_image_sets[3] = {};
  // Validity is tracked apart from the values. An address that happens to equal the initial 0 is
  // still pushed the first time, because its bit here is clear.
  std::uint32_t valid_push_constant_dwords = 0;
  std::uint32_t last_host_depth_address = 0, last_address = 0;

  for (std::uint32_t i = 0; i < render_target_count; ++i) {
    if (!slot_needs_pass(i)) continue;
    VulkanRenderTarget& dest = *AsVulkan(render_targets[i]);
    const std::vector<Transfer>& transfers = render_target_transfers[i];
    const RenderTargetKey dest_key = dest.key();
    const auto dest_samples = xenos::MsaaSamples(dest_key.msaa_samples);
    // It may have become a shader-read source of an earlier slot meanwhile.
    attachment_barrier(dest);

    // The pass has the destination as its sole attachment. A colour target sits at colour index 0
    // whatever slot it came from, which is why the shader key and the clear below also use colour
    // slot 0.
    RenderPassKey pass_key;
    pass_key.msaa_samples = dest_key.msaa_samples;
    const RenderTarget* framebuffer_targets[kSlotCount] = {};
    if (dest_key.is_depth) {
      pass_key.depth_and_color_used = 1;
      pass_key.depth_format = dest_key.resource_format;
      framebuffer_targets[0] = &dest;
    } else {
      pass_key.depth_and_color_used = 1 << 1;
      pass_key.set_color_format(0, xenos::ColorRenderTargetFormat(dest_key.resource_format));
      // This flag goes together with the transfer view chosen as the colour attachment further
      // down; change the two together.
      pass_key.color_rts_use_transfer_formats = 1;
      framebuffer_targets[1] = &dest;
    }
    const VkRenderPass render_pass = GetHostRenderTargetsRenderPass(pass_key);
    // A slot without a render pass or framebuffer is skipped as a whole, transfers and clear
    // alike, and the remaining slots go on.
    if (render_pass == VK_NULL_HANDLE) continue;
    const Framebuffer* framebuffer = GetHostRenderTargetsFramebuffer(
        pass_key, dest_key.pitch_tiles_at_32bpp, framebuffer_targets);
    if (!framebuffer) continue;
    const VkImageView attachment_view =
        dest_key.is_depth ? dest.view_depth_stencil() : dest.view_color_transfer();

    if (!transfers.empty()) {
      // A fragment shader can output a stencil value only with the stencil export extension.
      // Without it, stencil is rebuilt in a second set of draws, one bit at a time.
      const bool stencil_bit_passes =
          dest_key.is_depth && !vulkan_device.extensions().ext_shader_stencil_export;
      const bool dest_is_64bpp = dest_key.is_64bpp();
      const std::uint32_t dest_pitch_tiles = PitchTilesOfSamples(dest_key);
      // Returns the number of rectangles, and with a null output it only counts. Buffers are sized
      // by the counting call and filled by a second one, so both must use these same arguments for
      // the sizes to agree.
      auto range_rectangles = [&](const Transfer& transfer, Transfer::Rectangle* out) {
        return Transfer::GetRangeRectangles(transfer.start_tiles, transfer.end_tiles,
                                            dest_key.base_tiles, dest_pitch_tiles, dest_samples,
                                            dest_is_64bpp, out, resolve_clear_rectangle);
      };

      // The vector is a member so that its storage is reused between destinations and calls;
      // nothing in it outlives this destination.
      std::vector<TransferInvocation>& invocations = current_transfer_invocations_;
      invocations.clear();
      invocations.reserve(transfers.size() * (stencil_bit_passes ? 2 : 1));
      std::uint32_t stencil_clear_rectangle_count = 0;
      // Pass 0 makes the colour or depth invocations. Pass 1 exists only when stencil has to be
      // written by bits, and adds a second invocation for each transfer.
      for (std::uint32_t pass = 0; pass < (stencil_bit_passes ? 2u : 1u); ++pass) {
        for (const Transfer& transfer : transfers) {
          // UINT32_MAX marks a target as not yet numbered. All marks are set before any number is
          // given out, because one target may serve several transfers.
          AsVulkan(transfer.source)->SetTemporarySortIndex(UINT32_MAX);
          if (transfer.host_depth_source) {
            AsVulkan(transfer.host_depth_source)->SetTemporarySortIndex(UINT32_MAX);
          }
        }
        // Numbers follow first use. If the transfers read A with host depth D, then B alone, then
        // A again, pass 0 gives D 0, A 1 and B 2. Pass 1 leaves out host depth and gives A 0 and B
        // 1. The sort runs after both passes and sees the last numbers given, which still keep the
        // two uses of A together.
        std::uint32_t next_sort_index = 0;
        for (const Transfer& transfer : transfers) {
          VulkanRenderTarget& source = *AsVulkan(transfer.source);
          VulkanRenderTarget* host_depth_source = AsVulkan(transfer.host_depth_source);
          if (!pass && host_depth_source &&
              host_depth_source->temporary_sort_index() == UINT32_MAX) {
            host_depth_source->SetTemporarySortIndex(next_sort_index++);
          }
          if (source.temporary_sort_index() == UINT32_MAX) {
            source.SetTemporarySortIndex(next_sort_index++);
          }
          const RenderTargetKey source_key = source.key();
          TransferShaderKey shader_key;
          shader_key.dest_samples = dest_key.msaa_samples;
          shader_key.dest_color_slot = 0;
          shader_key.dest_format = dest_key.resource_format;
          shader_key.source_samples = source_key.msaa_samples;
          shader_key.source_format = source_key.resource_format;
          // The sample count matters only when a host depth image is sampled. It stays 0 without
          // host depth and for the copy in the EDRAM buffer, so that such invocations don't split
          // into needless extra keys.
          shader_key.host_depth_samples = host_depth_source && host_depth_source != &dest
                                              ? host_depth_source->key().msaa_samples
                                              : 0;
          TransferKind kind;
          if (pass) {
            kind = source_key.is_depth ? TransferKind::kDepthIntoStencilBit
                                       : TransferKind::kColorIntoStencilBit;
            // Counted in pass 1 alone, so the total stays 0, and the stencil clear is skipped,
            // when no bit draws are made.
            stencil_clear_rectangle_count += range_rectangles(transfer, nullptr);
          } else if (!dest_key.is_depth) {
            kind =
                source_key.is_depth ? TransferKind::kDepthIntoColor : TransferKind::kColorIntoColor;
          } else if (!host_depth_source) {
            kind =
                source_key.is_depth ? TransferKind::kDepthIntoDepth : TransferKind::kColorIntoDepth;
          } else if (host_depth_source != &dest) {
            kind = source_key.is_depth ? TransferKind::kDepthWithHostDepthIntoDepth
                                       : TransferKind::kColorWithHostDepthIntoDepth;
          } else {
            // The host depth belongs to the destination itself, so the shader reads the copy that
            // the compute dispatches above put into the EDRAM buffer.
            kind = source_key.is_depth ? TransferKind::kDepthWithHostDepthCopyIntoDepth
                                       : TransferKind::kColorWithHostDepthCopyIntoDepth;
          }
          shader_key.kind = std::uint32_t(kind);
          TransferInvocation& invocation = invocations.emplace_back();
          invocation.transfer = transfer;
          invocation.shader_key = shader_key;
          // Stencil bits come from the source's words alone.
          if (pass) invocation.transfer.host_depth_source = nullptr;
        }
      }
      std::sort(invocations.begin(), invocations.end());
      for (const TransferInvocation& invocation : invocations) {
        // This also catches sources that an earlier slot wrote and the first barrier loop left
        // alone. It has to happen before the render pass is entered, since these layout changes
        // can't be made inside it.
        read_barrier(*AsVulkan(invocation.transfer.source));
        if (!invocation.transfer.host_depth_source) continue;
        const auto kind = invocation.shader_key.transfer_kind();
        if (kind == TransferKind::kColorWithHostDepthCopyIntoDepth ||
            kind == TransferKind::kDepthWithHostDepthCopyIntoDepth) {
          UseEdramBuffer(EdramBufferUsage::kFragmentShaderRead);
        } else {
          read_barrier(*AsVulkan(invocation.transfer.host_depth_source));
        }
      }

      command_processor_.SubmitBarriersAndEnterRenderTargetCacheRenderPass(
          render_pass, framebuffer, attachment_view, dest_key.is_depth);

      // Every stencil-bit area starts at 0: each bit draw only sets its bit.
      if (stencil_clear_rectangle_count) {
        VkClearAttachment* clear_attachment;
        VkClearRect* clear_rects;
        // The command is recorded first and filled in through the returned pointers. No other
        // command is recorded until the attachment and all its rectangles are written.
        commands.CmdClearAttachmentsEmplace(1, clear_attachment, stencil_clear_rectangle_count,
                                            clear_rects);
        *clear_attachment = {};
        clear_attachment->aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
        clear_attachment->colorAttachment = 0;
        clear_attachment->clearValue.depthStencil = {0.0f, 0};
        std::uint32_t written = 0;
        for (const Transfer& transfer : transfers) {
          // Walks the same transfers that were counted in pass 1, so the rectangles fill the
          // reserved array exactly; the bound in the loop below keeps writes inside it. The cutout
          // is left out here and gets its stencil from the resolve clear.
          const std::uint32_t count = range_rectangles(transfer, rectangles);
          for (std::uint32_t r = 0; r < count && written < stencil_clear_rectangle_count; ++r) {
            VkClearRect& clear_rect = clear_rects[written++];
            clear_rect.rect.offset.x = std::int32_t(rectangles[r].x_pixels * scale_x);
            clear_rect.rect.offset.y = std::int32_t(rectangles[r].y_pixels * scale_y);
            clear_rect.rect.extent.width = rectangles[r].width_pixels * scale_x;
            clear_rect.rect.extent.height = rectangles[r].height_pixels * scale_y;
            clear_rect.baseArrayLayer = 0;
            clear_rect.layerCount = 1;
          }
        }
      }

      // A power-of-two viewport makes the corners exact binary fractions.
      const std::uint32_t viewport_width = std::min(
          properties.maxViewportDimensions[0], RoundUpToPowerOfTwo(framebuffer->host_extent.width));
      const std::uint32_t viewport_height =
          std::min(properties.maxViewportDimensions[1],
                   RoundUpToPowerOfTwo(framebuffer->host_extent.height));
      VkViewport viewport = {};
      viewport.width = float(viewport_width);
      viewport.height = float(viewport_height);
      viewport.minDepth = 0.0f;
      viewport.maxDepth = 1.0f;
      command_processor_.SetViewport(viewport);
      VkRect2D scissor = {};
      // The viewport is usually larger than the framebuffer after rounding up, so the scissor is
      // what limits drawing to the real extent.
      scissor.extent = framebuffer->host_extent;
      command_processor_.SetScissor(scissor);
      // The size of one guest pixel in clip space, which spans 2 units. At scale 2 with a 2560
      // wide framebuffer, the viewport is 4096 and the step 4 / 4096 = 1 / 1024. Guest x 80 then
      // becomes 0.078125 - 1 = -0.921875, which lands on host pixel 160.
      const float ndc_per_pixel_x = float(scale_x * 2) / float(viewport_width);
      const float ndc_per_pixel_y = float(scale_y * 2) / float(viewport_height);
      // With sample rate shading one pipeline handles all samples. Otherwise there is one for each
      // sample, so MSAA values 0, 1 and 2 give 1, 2 and 4 pipelines.
      const std::uint32_t pipeline_count =
          properties.sampleRateShading ? 1u : 1u << dest_key.msaa_samples;

      for (std::size_t batch_begin = 0; batch_begin < invocations.size();) {
        const TransferInvocation& first = invocations[batch_begin];
        std::size_t batch_end = batch_begin + 1;
        // Sorting has put equal keys and sources next to each other, so looking at neighbours is
        // enough. Host depth is compared here because it decides which image is bound, and a batch
        // has a single set of bindings.
        while (batch_end < invocations.size() &&
               invocations[batch_end].shader_key == first.shader_key &&
               invocations[batch_end].transfer.source == first.transfer.source &&
               invocations[batch_end].transfer.host_depth_source ==
                   first.transfer.host_depth_source) {
          ++batch_end;
        }
        const std::size_t begin = batch_begin;
        // The loop header does not advance, so this must happen before any of the continues below,
        // or a skipped batch would be tried again forever.
        batch_begin = batch_end;

        std::uint32_t rectangle_count = 0;
        for (std::size_t j = begin; j < batch_end; ++j) {
          rectangle_count += range_rectangles(invocations[j].transfer, nullptr);
        }
        // Ranges that lie wholly inside the cutout produce no rectangles, and the resolve clear
        // covers them instead.
        if (!rectangle_count) continue;
        VkBuffer vertex_buffer;
        VkDeviceSize vertex_buffer_offset;
        // Each rectangle takes 6 vertices of 2 floats, or 48 bytes, so 3 rectangles request 144
        // bytes. If no memory is returned, this batch is not drawn and the next one is tried.
        auto* vertices = reinterpret_cast<float*>(transfer_vertex_buffer_pool_->Request(
            command_processor_.GetCurrentSubmission(),
            std::size_t(rectangle_count) * 6 * 2 * sizeof(float), sizeof(float), vertex_buffer,
            vertex_buffer_offset));
        if (!vertices) continue;
        for (std::size_t j = begin; j < batch_end; ++j) {
          const std::uint32_t count = range_rectangles(invocations[j].transfer, rectangles);
          for (std::uint32_t r = 0; r < count; ++r) {
            const Transfer::Rectangle& rectangle = rectangles[r];
            const float x0 = float(rectangle.x_pixels) * ndc_per_pixel_x - 1.0f;
            const float y0 = float(rectangle.y_pixels) * ndc_per_pixel_y - 1.0f;
            const float x1 = x0 + float(rectangle.width_pixels) * ndc_per_pixel_x;
            const float y1 = y0 + float(rectangle.height_pixels) * ndc_per_pixel_y;
            // Two triangles that share the diagonal from the lower left to the upper right corner
            // in this coordinate order, as a plain list without indices.
            const float corners[12] = {x0, y0, x0, y1, x1, y0, x1, y0, x0, y1, x1, y1};
            std::copy(std::begin(corners), std::end(corners), vertices);
            vertices += 12;
          }
        }
        commands.CmdVkBindVertexBuffers(0, 1, &vertex_buffer, &vertex_buffer_offset);

        TransferPipelineKey pipeline_key;
        pipeline_key.render_pass = pass_key.key;
        pipeline_key.shader = first.shader_key;
        const VkPipeline* pipelines = GetTransferPipelines(pipeline_key);
        if (!pipelines) continue;
        command_processor_.BindExternalGraphicsPipeline(pipelines[0]);

        const TransferKindInfo& kind_info = kTransferKindInfos[first.shader_key.kind];
        const auto layout_kind = std::uint32_t(kind_info.layout);
        const TransferLayoutInfo& layout_info = kTransferLayoutInfos[layout_kind];
        const VkPipelineLayout pipeline_layout = transfer_pipeline_layouts_[layout_kind];
        // Bindings and constants made under one pipeline layout are not relied on under another.
        // The remembered sets and addresses keep their values; only the marks that say they are in
        // force are dropped.
        if (layout_kind != last_layout_kind) {
          last_layout_kind = layout_kind;
          bound_descriptor_sets = 0;
          valid_push_constant_dwords = 0;
        }
        auto use_image_set = [&](std::uint32_t used_bit, std::uint32_t image_set,
                                 VkDescriptorSet set) {
          // A set that the current layout does not use is ignored, so its remembered value stays
          // as it was. A changed set is only noted here; the loop over the four bits below does
          // the binding.
          if (!(layout_info.used_descriptor_sets & used_bit)) return;
          if (last_image_sets[image_set] != set) {
            bound_descriptor_sets &= ~used_bit;
            last_image_sets[image_set] = set;
          }
        };
        const VkDescriptorSet source_set =
            AsVulkan(first.transfer.source)->GetDescriptorSetTransferSource();
        if (first.transfer.host_depth_source) {
          use_image_set(
              kTransferUsedDescriptorSetHostDepthImages, 0,
              AsVulkan(first.transfer.host_depth_source)->GetDescriptorSetTransferSource());
        }
        // The source's set is offered for both roles, and the layout's bits decide whether it is
        // taken as depth and stencil images or as a colour image.
        use_image_set(kTransferUsedDescriptorSetDepthStencilImages, 1, source_set);
        use_image_set(kTransferUsedDescriptorSetColorImage, 2, source_set);
        // Where the other target's samples lie relative to the destination.
        auto address_of = [&](const RenderTarget& other) {
          const RenderTargetKey other_key = other.key();
          // Bits 0 to 9 hold the destination pitch, bits 10 to 19 the other pitch and bits 20 to
          // 31 the base difference. Pitches 16 and 32 with bases 100 and 80 give 0x10 + 0x8000 +
          // 0x1400000 = 0x1408010. With the bases swapped the difference is -20, which remains as
          // 0xFEC in the top 12 bits, so it has to be read as a signed value.
          return dest_pitch_tiles | (PitchTilesOfSamples(other_key) << 10) |
                 ((std::uint32_t(dest_key.base_tiles) - std::uint32_t(other_key.base_tiles)) << 20);
        };
        if ((layout_info.used_push_constant_dwords &
             kTransferUsedPushConstantDwordHostDepthAddress) &&
            first.transfer.host_depth_source) {
          const std::uint32_t value = address_of(*first.transfer.host_depth_source);
          if (value != last_host_depth_address) {
            valid_push_constant_dwords &= ~kTransferUsedPushConstantDwordHostDepthAddress;
            last_host_depth_address = value;
          }
        }
        if (layout_info.used_push_constant_dwords & kTransferUsedPushConstantDwordAddress) {
          const std::uint32_t value = address_of(*first.transfer.source);
          if (value != last_address) {
            valid_push_constant_dwords &= ~kTransferUsedPushConstantDwordAddress;
            last_address = value;
          }
        }
        for (std::uint32_t bit = 0; bit < 4; ++bit) {
          const std::uint32_t used_bit = 1u << bit;
          if (!(layout_info.used_descriptor_sets & used_bit) ||
              (bound_descriptor_sets & used_bit)) {
            continue;
          }
          // Bit 0 stands for the EDRAM buffer, and bits 1 to 3 for the three remembered image sets
          // in order.
          const VkDescriptorSet set =
              bit ? last_image_sets[bit - 1] : edram_storage_buffer_descriptor_set_;
          // Set numbers are packed: a set's index is the count of used sets with lower bits. With
          // used bits 0101, the set of bit 2 is bound at index 1.
          commands.CmdVkBindDescriptorSets(
              VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout,
              std::uint32_t(std::popcount(layout_info.used_descriptor_sets & (used_bit - 1))), 1,
              &set, 0, nullptr);
          bound_descriptor_sets |= used_bit;
        }
        const std::uint32_t used_dwords = layout_info.used_push_constant_dwords;
        if ((used_dwords & kTransferUsedPushConstantDwordHostDepthAddress) &&
            !(valid_push_constant_dwords & kTransferUsedPushConstantDwordHostDepthAddress)) {
          commands.CmdVkPushConstants(pipeline_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                                      sizeof(std::uint32_t), &last_host_depth_address);
          valid_push_constant_dwords |= kTransferUsedPushConstantDwordHostDepthAddress;
        }
        if ((used_dwords & kTransferUsedPushConstantDwordAddress) &&
            !(valid_push_constant_dwords & kTransferUsedPushConstantDwordAddress)) {
          // The address follows the host depth address if the layout has one, at byte 4, and
          // otherwise moves down to byte 0.
          commands.CmdVkPushConstants(
              pipeline_layout, VK_SHADER_STAGE_FRAGMENT_BIT,
              sizeof(std::uint32_t) *
                  ((used_dwords & kTransferUsedPushConstantDwordHostDepthAddress) ? 1 : 0),
              sizeof(std::uint32_t), &last_address);
          valid_push_constant_dwords |= kTransferUsedPushConstantDwordAddress;
        }

        const std::uint32_t vertex_count = 6 * rectangle_count;
        const bool stencil_bit = (used_dwords & kTransferUsedPushConstantDwordStencilMask) != 0;
        // The mask comes after the dwords in use below its bit, so with one such dword it is
        // pushed at byte 4.
        const std::uint32_t stencil_mask_offset =
            sizeof(std::uint32_t) *
            std::uint32_t(
                std::popcount(used_dwords & (kTransferUsedPushConstantDwordStencilMask - 1)));
        for (std::uint32_t k = 0; k < pipeline_count; ++k) {
          // The first pipeline was already bound before the descriptor sets, so only later ones
          // are bound here. A null handle ends the per-sample draws of this batch.
          if (k) {
            if (pipelines[k] == VK_NULL_HANDLE) break;
            command_processor_.BindExternalGraphicsPipeline(pipelines[k]);
          }
          if (!stencil_bit) {
            commands.CmdVkDraw(vertex_count, 1, 0, 0);
            continue;
          }
          // The shader constant and the stencil write mask must name the same bit, so that each
          // draw leaves the other seven alone. A source stencil of 0x85 ends up with bits 0, 2 and
          // 7 set by the draws for b = 0, 2 and 7, and the rest keep the 0 of the clear.
          for (std::uint32_t b = 0; b < 8; ++b) {
            const std::uint32_t stencil_mask = 1u << b;
            commands.CmdVkPushConstants(pipeline_layout, VK_SHADER_STAGE_FRAGMENT_BIT,
                                        stencil_mask_offset, sizeof(stencil_mask), &stencil_mask);
            commands.CmdVkSetStencilWriteMask(VK_STENCIL_FACE_FRONT_AND_BACK, stencil_mask);
            commands.CmdVkDraw(vertex_count, 1, 0, 0);
          }
        }
        // The mask dword changed behind the tracking.
        if (stencil_bit) valid_push_constant_dwords &= ~kTransferUsedPushConstantDwordStencilMask;
      }
    }

    // The clear follows the transfers and fills the area they cut out. For a slot without
    // transfers, this is where its pass is first entered and its queued barriers are submitted.
    if (resolve_clear_needed) {
      command_processor_.SubmitBarriersAndEnterRenderTargetCacheRenderPass(
          render_pass, framebuffer, attachment_view, dest_key.is_depth);
      VkClearAttachment clear_attachment = {};
      if (dest_key.is_depth) {
        clear_attachment.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
        clear_attachment.clearValue.depthStencil =
            GetResolveClearDepthStencilValue(dest_key, render_target_resolve_clear_values[i]);
      } else {
        clear_attachment.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        clear_attachment.colorAttachment = 0;
        clear_attachment.clearValue.color =
            GetResolveClearColorValue(dest_key, render_target_resolve_clear_values[i], true);
      }
      VkClearRect clear_rect = {};
      // The rectangle was scaled once for all slots, as every target of the call is cleared over
      // the same guest area. It has to lie within the framebuffer, because attachment clears
      // ignore the scissor.
      clear_rect.rect = clear_rectangle_scaled;
      clear_rect.baseArrayLayer = 0;
      clear_rect.layerCount = 1;
      commands.CmdVkClearAttachments(1, &clear_attachment, 1, &clear_rect);
    }
  }
}

// Prepares the render targets for a draw: the base class settles which targets are bound and what
// must be transferred, then the contents are moved and the render pass and framebuffer are chosen.
// Returns false if the base update, the render pass or the framebuffer fails. Attachment barriers
// at the end are queued, not submitted, so whoever records the draw must submit them.
bool VulkanRenderTargetCache::Update(bool is_rasterization_done,
                                     std::uint32_t normalized_depth_control,
                                     std::uint32_t normalized_color_mask,
                                     const Shader& vertex_shader) {
  // This has to come first, because the bound targets and transfer lists read below are results of
  // the base update.
  if (!RenderTargetCache::Update(is_rasterization_done, normalized_depth_control,
                                 normalized_color_mask, vertex_shader)) {
    return false;
  }
  const std::uint32_t surface_info = register_file_[RB_SURFACE_INFO];
  const std::uint32_t msaa_samples = (surface_info >> 16) & 0x3;

  if (GetPath() == Path::kPixelShaderInterlock) {
    UseEdramBuffer(EdramBufferUsage::kFragmentShaderReadWrite);
    // Writes marked as unordered have no ordering against the interlocked accesses of this draw,
    // so they are committed before the buffer is marked as modified by the interlock.
    CommitEdramBufferShaderWrites(EdramBufferModificationStatus::kModifiedUnordered);
    MarkEdramBufferModified(EdramBufferModificationStatus::kModifiedInFragmentInterlock);
    RenderPassKey pass_key;
    pass_key.msaa_samples = msaa_samples;
    last_update_render_pass_key_ = pass_key;
    last_update_render_pass_ = fsi_render_pass_;
    last_update_framebuffer_ = &fsi_framebuffer_;
    last_update_rendering_attachments_ = RenderingAttachments();
    // No attachments belong to this path, so the flag is cleared to stop a later update from
    // treating them as reusable.
    last_update_rendering_attachments_built_ = false;
    return true;
  }

  RenderTarget* const* bound = last_update_render_targets();
  const std::vector<Transfer>* transfers = last_update_transfers();
  for (std::uint32_t i = 0; i < kSlotCount; ++i) {
    if (bound[i] && !transfers[i].empty()) {
      // One call handles all slots, so finding a single slot with transfers is enough and the loop
      // ends. The null clear arguments ask for transfers alone.
      PerformTransfersAndResolveClears(kSlotCount, bound, transfers, nullptr, nullptr);
      break;
    }
  }

  RenderPassKey pass_key;
  pass_key.msaa_samples = msaa_samples;
  if (bound[0]) {
    pass_key.depth_and_color_used = 1;
    pass_key.depth_format = bound[0]->key().resource_format;
  }
  for (std::uint32_t i = 0; i < 4; ++i) {
    if (!bound[1 + i]) continue;
    // Bit 0 is depth and bits 1 to 4 are the colour slots. Depth with colours 0 and 2 gives 1 + 2
    // + 8 = 11.
    pass_key.depth_and_color_used |= 1u << (1 + i);
    pass_key.set_color_format(i,
                              xenos::ColorRenderTargetFormat(bound[1 + i]->key().resource_format));
  }

  VkRenderPass render_pass;
  const Framebuffer* framebuffer = nullptr;
  // The attachments of the last update stay when the render pass, the
  // framebuffer and the targets are all the ones it bound: views of a
  // target never change while it exists.
  bool same_as_last_update = false;
  // The handle is checked as well as the key, since an equal key alone does not show that a render
  // pass was ever obtained.
  if (pass_key == last_update_render_pass_key_ && last_update_render_pass_ != VK_NULL_HANDLE) {
    render_pass = last_update_render_pass_;
    framebuffer = last_update_framebuffer_;
    // Even with an equal key, the attachments may be kept only if the last update actually built
    // them.
    same_as_last_update = last_update_rendering_attachments_built_;
  } else {
    render_pass = GetHostRenderTargetsRenderPass(pass_key);
    if (render_pass == VK_NULL_HANDLE) return false;
  }
  const std::uint32_t surface_pitch = surface_info & 0x3FFF;
  // At 4x MSAA a pixel is two samples wide, so the pitch is doubled before it is rounded up to
  // whole tiles. With W samples to a tile, a pitch of W + 1 takes 2 tiles at 1x and 3 tiles at 4x;
  // a pitch of 0 gives 0.
  const std::uint32_t pitch_tiles_at_32bpp =
      ((surface_pitch << (msaa_samples >= std::uint32_t(xenos::MsaaSamples::k4X) ? 1 : 0)) +
       kEdramTileWidthSamples - 1) /
      kEdramTileWidthSamples;
  // A newly fetched render pass leaves the framebuffer null and so always leads to a lookup.
  // Otherwise the old framebuffer is kept only while the pitch and all slot pointers, null ones
  // included, are unchanged.
  if (!framebuffer || pitch_tiles_at_32bpp != last_update_framebuffer_pitch_tiles_at_32bpp_ ||
      !std::equal(bound, bound + kSlotCount, last_update_framebuffer_attachments_)) {
    framebuffer = GetHostRenderTargetsFramebuffer(pass_key, pitch_tiles_at_32bpp, bound);
    if (!framebuffer) return false;
    same_as_last_update = false;
  }
  if (!same_as_last_update) {
    // Reached only once both the render pass and the framebuffer are valid, so a failure above
    // leaves the previous record untouched.
    SetLastUpdate(pass_key, render_pass, pitch_tiles_at_32bpp, bound, framebuffer);
  }

  for (std::uint32_t i = 0; i < kSlotCount; ++i) {
    if (!bound[i]) continue;
    VulkanRenderTarget& render_target = *AsVulkan(bound[i]);
    // Slot 0 is the depth target and the other slots are colour, the same order the render pass
    // key is built in.
    const bool is_depth = i == 0;
    const VkImageSubresourceRange range = {
        is_depth ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)
                 : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT),
        0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    const VkPipelineStageFlags stage_mask =
        is_depth ? kDepthAttachmentStages
                 : VkPipelineStageFlags(VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
    const VkAccessFlags access_mask = is_depth ? kDepthAttachmentAccess : kColorAttachmentAccess;
    const VkImageLayout layout = is_depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                                          : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // Already an attachment since an earlier draw: no barrier to push.
    if (render_target.current_stage_mask() == stage_mask &&
        render_target.current_access_mask() == access_mask &&
        render_target.current_layout() == layout) {
      continue;
    }
    command_processor_.PushImageMemoryBarrier(
        render_target.image(), range, render_target.current_stage_mask(), stage_mask,
        render_target.current_access_mask(), access_mask, render_target.current_layout(), layout);
    // Keeps the tracked state in step with the queued barrier, so the next draw with this target
    // finds it as an attachment and skips the barrier.
    render_target.SetUsage(stage_mask, access_mask, layout);
  }
  return true;
}

}  // namespace qel::graphics::vulkan
