// EDRAM dumps: the contents of host render targets written into the EDRAM
// buffer, in the guest's EDRAM formats, before resolves read it.

#include <algorithm>
#include <vector>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/render_target_cache.h"
#include "graphics/vulkan/render_target_cache_dump_shaders.h"
#include "qel/core/logging.h"
#include "qel/graphics/draw_bucket.h"
#include "qel/ui/vulkan/vulkan_util.h"

namespace qel::graphics::vulkan {

// Writes host render targets back into the EDRAM buffer with compute dispatches.
// DumpRenderTargets() collects the rectangles to copy, moves their images to a shader-readable
// layout, sorts the work so that pipelines and descriptor sets change less often, and records the
// dispatches. GetDumpPipeline() supplies a cached pipeline per key, and on a miss compiles the
// SPIR-V that GetDumpShader() generates from the cache's current settings. Those settings aren't
// part of the key, so a cached pipeline stays right as long as they don't change.
std::vector<std::uint32_t> VulkanRenderTargetCache::GetDumpShader(DumpPipelineKey key) const {
  DumpShaderOptions options;
  options.draw_resolution_scale_x = draw_resolution_scale_x();
  options.draw_resolution_scale_y = draw_resolution_scale_y();
  options.native_2x_msaa = msaa_2x_attachments_supported();
  options.depth_float24_round = depth_float24_round();
  options.gamma_as_unorm16 = gamma_render_target_as_unorm16();
  // The shader's sampled type has to match the view in the target's descriptor set.
  // CreateRenderTarget() picks that view with the same function, so the two agree.
  options.color_is_uint = [this](xenos::ColorRenderTargetFormat format,
                                 xenos::MsaaSamples samples) {
    bool is_uint = false;
    GetColorOwnershipTransferVulkanFormat(format, samples, &is_uint);
    return is_uint;
  };
  options.color16_float_like = [this](xenos::ColorRenderTargetFormat format) {
    return IsColor16FormatFloatLike(format);
  };
  return BuildDumpShader(options, xenos::MsaaSamples(key.msaa_samples), key.resource_format,
                         key.is_depth);
}

// Returns VK_NULL_HANDLE on failure. The failure is stored in the map as well, so a key that
// failed is neither retried nor logged again.
VkPipeline VulkanRenderTargetCache::GetDumpPipeline(DumpPipelineKey key) {
  auto it = dump_pipelines_.find(key);
  if (it != dump_pipelines_.end()) return it->second;
  const char* const format_name =
      key.is_depth
          ? xenos::GetDepthRenderTargetFormatName(xenos::DepthRenderTargetFormat(key.resource_format))
          : xenos::GetColorRenderTargetFormatName(
                xenos::ColorRenderTargetFormat(key.resource_format));
  VkPipeline pipeline = VK_NULL_HANDLE;
  const std::vector<std::uint32_t> spirv = GetDumpShader(key);
  if (!spirv.empty()) {
    // Depth has its own layout because its set 1 carries a second image, the stencil.
    pipeline = ui::vulkan::util::CreateComputePipeline(
        &device(), key.is_depth ? dump_pipeline_layout_depth_ : dump_pipeline_layout_color_,
        spirv.data(), spirv.size() * sizeof(std::uint32_t));
  }
  if (pipeline == VK_NULL_HANDLE) {
    QEL_LOG_ERROR(log::gpu(),
                  "VulkanRenderTargetCache: Failed to create a render target dumping pipeline for "
                  "{}-sample render targets with format {}",
                  1u << key.msaa_samples, format_name);
  }
  dump_pipelines_.emplace(key, pipeline);
  return pipeline;
}

// Returns true when there was nothing to dump, and false when a pipeline was unavailable; the
// remaining rectangles are still dumped in that case.
bool VulkanRenderTargetCache::DumpRenderTargets(std::uint32_t dump_base,
                                                std::uint32_t dump_row_length_used,
                                                std::uint32_t dump_rows,
                                                std::uint32_t dump_pitch) {
  std::vector<ResolveCopyDumpRectangle> rectangles;
  GetResolveCopyRectanglesToDump(dump_base, dump_row_length_used, dump_rows, dump_pitch,
                                 rectangles);
  if (rectangles.empty()) return true;
  // Clears deferred over these tiles must be in the images before they are
  // read.
  FlushDeferredResolveClearsBeforeEdramRead(dump_base, dump_pitch * dump_rows);

  // UINT32_MAX marks a target as not yet numbered. A target may own several rectangles, so the
  // marks are all reset before the loop below hands out numbers.
  for (const ResolveCopyDumpRectangle& rectangle : rectangles) {
    static_cast<VulkanRenderTarget*>(rectangle.render_target)->SetTemporarySortIndex(UINT32_MAX);
  }
  UseEdramBuffer(EdramBufferUsage::kComputeShaderWrite);

  struct Invocation {
    // Points into `rectangles`, which must not grow or shrink while invocations exist.
    const ResolveCopyDumpRectangle* rectangle;
    DumpPipelineKey key;
  };
  std::vector<Invocation> invocations;
  invocations.reserve(rectangles.size());
  std::uint32_t next_sort_index = 0;
  for (const ResolveCopyDumpRectangle& rectangle : rectangles) {
    auto* render_target = static_cast<VulkanRenderTarget*>(rectangle.render_target);
    const RenderTargetKey target_key = render_target->key();
    const VkImageSubresourceRange range = {
        target_key.is_depth ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT |
                                                 VK_IMAGE_ASPECT_STENCIL_BIT)
                            : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT),
        0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    // The barrier takes its source state from the target's recorded usage, so SetUsage() has to
    // come after it. If the target turns up again, its next barrier then starts from the
    // shader-read state.
    command_processor_.PushImageMemoryBarrier(
        render_target->image(), range, render_target->current_stage_mask(),
        VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, render_target->current_access_mask(),
        VK_ACCESS_SHADER_READ_BIT, render_target->current_layout(),
        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    render_target->SetUsage(VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT,
                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // Numbers follow first appearance, so all rectangles of one target share a number.
    if (render_target->temporary_sort_index() == UINT32_MAX) {
      render_target->SetTemporarySortIndex(next_sort_index++);
    }
    invocations.push_back({&rectangle, DumpPipelineKey(target_key)});
  }
  // Pipeline key first, then target, then position: equal pipelines become neighbours, and within
  // them equal source sets, which the redundancy checks below turn into fewer commands.
  std::sort(invocations.begin(), invocations.end(),
            [](const Invocation& a, const Invocation& b) {
              if (a.key.key != b.key.key) return a.key.key < b.key.key;
              const std::uint32_t a_index =
                  static_cast<const VulkanRenderTarget*>(a.rectangle->render_target)
                      ->temporary_sort_index();
              const std::uint32_t b_index =
                  static_cast<const VulkanRenderTarget*>(b.rectangle->render_target)
                      ->temporary_sort_index();
              if (a_index != b_index) return a_index < b_index;
              if (a.rectangle->first_row != b.rectangle->first_row) {
                return a.rectangle->first_row < b.rectangle->first_row;
              }
              return a.rectangle->first_row_start < b.rectangle->first_row_start;
            });

  command_processor_.BeginGpuTimestampedDraw(perf::DrawBucket::kCopyDump);
  DeferredCommandBuffer& commands = command_processor_.deferred_command_buffer();
  bool all_pipelines_available = true;
  bool edram_set_bound = false;
  VkPipelineLayout last_layout = VK_NULL_HANDLE;
  VkDescriptorSet last_source_set = VK_NULL_HANDLE;
  bool pitches_pushed = false, offsets_pushed = false;
  std::uint32_t last_pitches = 0, last_offsets = 0;
  const std::uint32_t row_length = std::min(dump_row_length_used, dump_pitch);
  for (const Invocation& invocation : invocations) {
    const VkPipeline pipeline = GetDumpPipeline(invocation.key);
    if (pipeline == VK_NULL_HANDLE) {
      all_pipelines_available = false;
      continue;
    }
    const auto* render_target =
        static_cast<const VulkanRenderTarget*>(invocation.rectangle->render_target);
    const RenderTargetKey target_key = render_target->key();
    const VkPipelineLayout layout =
        target_key.is_depth ? dump_pipeline_layout_depth_ : dump_pipeline_layout_color_;
    command_processor_.BindExternalComputePipeline(pipeline);
    // One binding of set 0 lasts for the loop. Vulkan keeps it across the colour and depth layouts
    // provided both have identical set 0 layouts and push constant ranges; the same compatibility
    // lets the pushed values persist.
    if (!edram_set_bound) {
      commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1,
                                       &edram_storage_buffer_descriptor_set_, 0, nullptr);
      edram_set_bound = true;
    }
    // The color and depth layouts differ in set 1, so a layout change
    // disturbs its binding.
    const VkDescriptorSet source_set = render_target->GetDescriptorSetTransferSource();
    if (source_set != last_source_set || layout != last_layout) {
      commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE, layout, 1, 1, &source_set,
                                       0, nullptr);
      last_source_set = source_set;
    }
    last_layout = layout;
    // A 64 bpp target spans twice the tiles for the same width: 16 tiles at 32 bpp become 32. With
    // a dump pitch of 16 the packed word is 16 | (32 << 10) = 0x8010.
    const std::uint32_t source_pitch =
        target_key.pitch_tiles_at_32bpp * (target_key.is_64bpp() ? 2 : 1);
    const std::uint32_t pitches = (dump_pitch & 0x3FF) | (source_pitch << 10);
    if (!pitches_pushed || pitches != last_pitches) {
      commands.CmdVkPushConstants(layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(pitches),
                                  &pitches);
      pitches_pushed = true;
      last_pitches = pitches;
    }
    ResolveCopyDumpRectangle::Dispatch dispatches[ResolveCopyDumpRectangle::kMaxDispatches];
    const std::uint32_t dispatch_count =
        invocation.rectangle->GetDispatches(dump_pitch, row_length, dispatches);
    const std::uint32_t tile_width_samples =
        (target_key.is_64bpp() ? 40 : 80) * draw_resolution_scale_x();
    for (std::uint32_t i = 0; i < dispatch_count; ++i) {
      const ResolveCopyDumpRectangle::Dispatch& dispatch = dispatches[i];
      // Destination tile in the low 12 bits, target base above. Dump base 100, dispatch offset 8
      // and target base 100 give 108 | (100 << 12).
      const std::uint32_t offsets =
          ((dump_base + dispatch.offset_tiles) & 0xFFF) | (std::uint32_t(target_key.base_tiles) << 12);
      if (!offsets_pushed || offsets != last_offsets) {
        commands.CmdVkPushConstants(layout, VK_SHADER_STAGE_COMPUTE_BIT, sizeof(std::uint32_t),
                                    sizeof(offsets), &offsets);
        offsets_pushed = true;
        last_offsets = offsets;
      }
      // The image barriers pushed earlier have to be recorded before the dispatch that reads the
      // images.
      command_processor_.SubmitBarriers(true);
      // Three 32 bpp tiles at scale 1 are 240 samples, or 6 groups; three 64 bpp tiles take 3. A
      // tile row is 16 samples high per unit of scale, exactly one group, so rows are just
      // multiplied by the vertical scale.
      commands.CmdVkDispatch((dispatch.width_tiles * tile_width_samples + 39) / 40,
                             dispatch.height_rows * draw_resolution_scale_y(), 1);
    }
    // Reached after a rectangle's dispatches are recorded; a rectangle skipped for want of a
    // pipeline doesn't mark the buffer.
    MarkEdramBufferModified(EdramBufferModificationStatus::kModifiedUnordered);
  }
  return all_pipelines_available;
}

}  // namespace qel::graphics::vulkan
