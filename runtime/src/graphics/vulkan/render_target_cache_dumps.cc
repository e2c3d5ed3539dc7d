// EDRAM dumps: the contents of host render targets written into the EDRAM
// buffer, in the guest's EDRAM formats, before resolves read it.

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/render_target_cache.h"
#include "qel/core/logging.h"
#include "qel/graphics/draw_bucket.h"
#include "qel/ui/vulkan/vulkan_util.h"

namespace qel::graphics::vulkan {

namespace {

// The conversions of the dump shaders; every helper is used by some key.
constexpr const char kDumpShaderHelpers[] = R"(
uint Unorm(float value, float scale) { return uint(value * scale + 0.5); }
// The guest's piecewise-linear gamma curve of a linear value.
float LinearToPwlGamma(float c) {
  float scale, offset;
  if (c >= 512.0 / 1023.0) {
    scale = 127.875;
    offset = 128.0 / 255.0;
  } else if (c >= 128.0 / 1023.0) {
    scale = 255.75;
    offset = 64.0 / 255.0;
  } else if (c >= 64.0 / 1023.0) {
    scale = 511.5;
    offset = 32.0 / 255.0;
  } else {
    scale = 1023.0;
    offset = 0.0;
  }
  return trunc(c * scale) / 255.0 + offset;
}
// The 10-bit 7e3 code nearest to the value clamped to [0, 31.875] (NaN to
// 0), ties to the even code.
uint Float32To7e3(float f) {
  f = f > 0.0 ? min(f, 31.875) : 0.0;
  uint bits = floatBitsToUint(f);
  if (bits < 0x3E800000u) {
    // Below the smallest normal 2^-2: a denormal, the implicit one made
    // explicit and shifted down.
    uint shift = min(125u - min(bits >> 23u, 125u), 24u);
    bits = ((bits & 0x7FFFFFu) | 0x800000u) >> shift;
    if (f == 0.0) {
      bits = 0u;
    }
  } else {
    bits -= 0x3E000000u;
  }
  bits += 0x7FFFu + ((bits >> 16u) & 1u);
  return (bits >> 16u) & 0x3FFu;
}
uint Snorm16(float c) {
  c = c >= -1.0 ? min(c, 1.0) : -1.0;
  return uint(int(roundEven(c * 32767.0))) & 0xFFFFu;
}
uint Half(float c) { return packHalf2x16(vec2(c, 0.0)); }
// The 20e4 code of a depth already clamped to [0, 1], or with the remap of
// one kept in [0, 0.5] (float24 host depth is stored halved, so that its
// whole range fits the host's precision), doubled on the way.
uint DepthTo20e4(float value, bool round_to_nearest_even, bool remap_from_0_to_0_5) {
  if (!(value > 0.0)) {
    return 0u;
  }
  uint bits = floatBitsToUint(value);
  if (bits > (remap_from_0_to_0_5 ? 0x3F7FFFF7u : 0x3FFFFFF7u)) {
    return 0xFFFFFFu;
  }
  if (bits >= (remap_from_0_to_0_5 ? 0x38000000u : 0x38800000u)) {
    bits -= remap_from_0_to_0_5 ? 0x37800000u : 0x38000000u;
  } else {
    uint shift = min((remap_from_0_to_0_5 ? 112u : 113u) - (bits >> 23u), 24u);
    bits = ((bits & 0x7FFFFFu) | 0x800000u) >> shift;
  }
  if (round_to_nearest_even) {
    bits += 3u + ((bits >> 3u) & 1u);
  }
  return bits >> 3u;
}
)";

}  // namespace

std::string VulkanRenderTargetCache::GetDumpShaderSource(DumpPipelineKey key) const {
  const bool is_64bpp = key.is_64bpp();
  const xenos::MsaaSamples msaa_samples = xenos::MsaaSamples(key.msaa_samples);
  bool source_is_uint = false;
  if (!key.is_depth) {
    GetColorOwnershipTransferVulkanFormat(xenos::ColorRenderTargetFormat(key.resource_format),
                                          msaa_samples, &source_is_uint);
  }
  const std::uint32_t tile_width = (is_64bpp ? 40 : 80) * draw_resolution_scale_x();
  const std::uint32_t tile_height = 16 * draw_resolution_scale_y();
  const bool multisampled = msaa_samples != xenos::MsaaSamples::k1X;
  const char* const texture_type = multisampled ? "texture2DMS" : "texture2D";

  std::string source;
  source += "#version 450\n#extension GL_EXT_samplerless_texture_functions : require\n";
  source += "layout(local_size_x = 40, local_size_y = 16, local_size_z = 1) in;\n";
  source += fmt::format(
      "layout(set = 0, binding = 0, std430) writeonly buffer PlEdram {{ {} edram[]; }} "
      "pl_edram;\n",
      is_64bpp ? "uvec2" : "uint");
  source += fmt::format("layout(set = 1, binding = 0) uniform {}{} pl_edram_dump_source;\n",
                        source_is_uint ? "u" : "", texture_type);
  if (key.is_depth) {
    source += fmt::format("layout(set = 1, binding = 1) uniform u{} pl_edram_dump_stencil;\n",
                          texture_type);
  }
  source +=
      "layout(push_constant) uniform PlEdramDumpPushConstants { uint pitches; uint offsets; } "
      "pl_edram_dump_push_constants;\n";
  source += kDumpShaderHelpers;
  source += "void main() {\n";
  source += "  uint pitches = pl_edram_dump_push_constants.pitches;\n";
  source += "  uint offsets = pl_edram_dump_push_constants.offsets;\n";
  source += fmt::format("  const uint W = {}u;\n  const uint H = {}u;\n", tile_width, tile_height);
  source += R"(  uvec2 id = gl_GlobalInvocationID.xy;
  uint tile_column = id.x / W;
  uint x = id.x % W;
  uint tile_row = id.y / H;
  uint y = id.y % H;
  uint dest_tile = (offsets & 0xFFFu) + tile_row * (pitches & 0x3FFu) + tile_column;
  uint dest_x = x;
)";
  if (key.is_depth) {
    // Depth keeps the halves of every tile row exchanged.
    source += "  dest_x = x < W / 2u ? x + W / 2u : x - W / 2u;\n";
  }
  source += R"(  uint element = (dest_tile & 2047u) * W * H + y * W + dest_x;
  // Relative to the target's base within EDRAM, so a range that wrapped
  // past tile 2047 reads the target's own tiles.
  uint source_tile = (dest_tile - ((offsets >> 12u) & 0x7FFu)) & 2047u;
  uint source_pitch = (pitches >> 10u) & 0x3FFu;
  uint sample_x = (source_tile % source_pitch) * W + x;
  uint sample_y = (source_tile / source_pitch) * H + y;
)";
  switch (msaa_samples) {
    case xenos::MsaaSamples::k1X:
      source += "  ivec2 pixel = ivec2(sample_x, sample_y);\n  const int sample_index = 0;\n";
      break;
    case xenos::MsaaSamples::k2X: {
      // Two guest samples are native samples 1 and 0, or samples 0 and 3 of
      // a 4-sample image.
      const bool native = msaa_2x_attachments_supported();
      source += "  ivec2 pixel = ivec2(sample_x, sample_y >> 1u);\n";
      source += fmt::format("  int sample_index = (sample_y & 1u) != 0u ? {} : {};\n",
                            native ? 0 : 3, native ? 1 : 0);
      break;
    }
    default:
      source +=
          "  ivec2 pixel = ivec2(sample_x >> 1u, sample_y >> 1u);\n"
          "  int sample_index = int((sample_x & 1u) | ((sample_y & 1u) << 1u));\n";
      break;
  }
  source += fmt::format("  {}vec4 texel = texelFetch(pl_edram_dump_source, pixel, sample_index);\n",
                        source_is_uint ? "u" : "");
  std::string words;
  if (key.is_depth) {
    source += "  uint stencil = texelFetch(pl_edram_dump_stencil, pixel, sample_index).x;\n";
    if (xenos::DepthRenderTargetFormat(key.resource_format) ==
        xenos::DepthRenderTargetFormat::kD24FS8) {
      source += fmt::format("  uint depth24 = DepthTo20e4(texel.x, {}, true);\n",
                            depth_float24_round() ? "true" : "false");
    } else {
      source += "  uint depth24 = uint(roundEven(texel.x * 16777215.0));\n";
    }
    words = "(stencil & 0xFFu) | (depth24 << 8u)";
  } else {
    const auto format = xenos::ColorRenderTargetFormat(key.resource_format);
    switch (format) {
      case xenos::ColorRenderTargetFormat::k_8_8_8_8_GAMMA:
        if (gamma_render_target_as_unorm16()) {
          source +=
              "  texel.rgb = vec3(LinearToPwlGamma(texel.r), LinearToPwlGamma(texel.g), "
              "LinearToPwlGamma(texel.b));\n";
        }
        [[fallthrough]];
      case xenos::ColorRenderTargetFormat::k_8_8_8_8:
        words =
            "Unorm(texel.r, 255.0) | (Unorm(texel.g, 255.0) << 8u) | "
            "(Unorm(texel.b, 255.0) << 16u) | (Unorm(texel.a, 255.0) << 24u)";
        break;
      case xenos::ColorRenderTargetFormat::k_2_10_10_10:
      case xenos::ColorRenderTargetFormat::k_2_10_10_10_AS_10_10_10_10:
        words =
            "Unorm(texel.r, 1023.0) | (Unorm(texel.g, 1023.0) << 10u) | "
            "(Unorm(texel.b, 1023.0) << 20u) | (Unorm(texel.a, 3.0) << 30u)";
        break;
      case xenos::ColorRenderTargetFormat::k_2_10_10_10_FLOAT:
      case xenos::ColorRenderTargetFormat::k_2_10_10_10_FLOAT_AS_16_16_16_16:
        source += "  float alpha = texel.a >= 0.0 ? min(texel.a, 1.0) : 0.0;\n";
        words =
            "Float32To7e3(texel.r) | (Float32To7e3(texel.g) << 10u) | "
            "(Float32To7e3(texel.b) << 20u) | (Unorm(alpha, 3.0) << 30u)";
        break;
      case xenos::ColorRenderTargetFormat::k_16_16:
      case xenos::ColorRenderTargetFormat::k_16_16_16_16:
      case xenos::ColorRenderTargetFormat::k_16_16_FLOAT:
      case xenos::ColorRenderTargetFormat::k_16_16_16_16_FLOAT: {
        const char* convert;
        if (source_is_uint) {
          convert = "";
        } else if (format == xenos::ColorRenderTargetFormat::k_16_16_FLOAT ||
                   format == xenos::ColorRenderTargetFormat::k_16_16_16_16_FLOAT ||
                   IsColor16FormatFloatLike(format)) {
          convert = "Half";
        } else {
          convert = "Snorm16";
        }
        const char* mask = source_is_uint ? " & 0xFFFFu" : "";
        auto pair = [&](const char* a, const char* b) {
          return fmt::format("({}(texel.{}){}) | ({}(texel.{}){}) << 16u", convert, a, mask,
                             convert, b, mask);
        };
        words = is_64bpp ? fmt::format("uvec2({}, {})", pair("r", "g"), pair("b", "a"))
                         : pair("r", "g");
        break;
      }
      case xenos::ColorRenderTargetFormat::k_32_FLOAT:
        words = source_is_uint ? "texel.r" : "floatBitsToUint(texel.r)";
        break;
      case xenos::ColorRenderTargetFormat::k_32_32_FLOAT:
        words = source_is_uint ? "texel.rg" : "floatBitsToUint(texel.rg)";
        break;
      default:
        words = is_64bpp ? "uvec2(0u)" : "0u";
        break;
    }
  }
  source += fmt::format("  pl_edram.edram[element] = {};\n}}\n", words);
  return source;
}

VkPipeline VulkanRenderTargetCache::GetDumpPipeline(DumpPipelineKey key) {
  auto it = dump_pipelines_.find(key);
  if (it != dump_pipelines_.end()) return it->second;
  const char* const format_name =
      key.is_depth
          ? xenos::GetDepthRenderTargetFormatName(xenos::DepthRenderTargetFormat(key.resource_format))
          : xenos::GetColorRenderTargetFormatName(
                xenos::ColorRenderTargetFormat(key.resource_format));
  VkPipeline pipeline = VK_NULL_HANDLE;
  std::vector<std::uint32_t> spirv;
  std::string error;
  if (command_processor_.CompileGlslToSpirv(VK_SHADER_STAGE_COMPUTE_BIT,
                                            GetDumpShaderSource(key).c_str(), spirv, error)) {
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

bool VulkanRenderTargetCache::DumpRenderTargets(std::uint32_t dump_base,
                                                std::uint32_t dump_row_length_used,
                                                std::uint32_t dump_rows,
                                                std::uint32_t dump_pitch) {
  std::vector<ResolveCopyDumpRectangle> rectangles;
  GetResolveCopyRectanglesToDump(dump_base, dump_row_length_used, dump_rows, dump_pitch,
                                 rectangles);
  if (rectangles.empty()) return true;

  for (const ResolveCopyDumpRectangle& rectangle : rectangles) {
    static_cast<VulkanRenderTarget*>(rectangle.render_target)->SetTemporarySortIndex(UINT32_MAX);
  }
  UseEdramBuffer(EdramBufferUsage::kComputeShaderWrite);

  struct Invocation {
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
    command_processor_.PushImageMemoryBarrier(
        render_target->image(), range, render_target->current_stage_mask(),
        VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, render_target->current_access_mask(),
        VK_ACCESS_SHADER_READ_BIT, render_target->current_layout(),
        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    render_target->SetUsage(VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT,
                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    if (render_target->temporary_sort_index() == UINT32_MAX) {
      render_target->SetTemporarySortIndex(next_sort_index++);
    }
    invocations.push_back({&rectangle, DumpPipelineKey(target_key)});
  }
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
      const std::uint32_t offsets =
          ((dump_base + dispatch.offset_tiles) & 0xFFF) | (std::uint32_t(target_key.base_tiles) << 12);
      if (!offsets_pushed || offsets != last_offsets) {
        commands.CmdVkPushConstants(layout, VK_SHADER_STAGE_COMPUTE_BIT, sizeof(std::uint32_t),
                                    sizeof(offsets), &offsets);
        offsets_pushed = true;
        last_offsets = offsets;
      }
      command_processor_.SubmitBarriers(true);
      commands.CmdVkDispatch((dispatch.width_tiles * tile_width_samples + 39) / 40,
                             dispatch.height_rows * draw_resolution_scale_y(), 1);
    }
    MarkEdramBufferModified(EdramBufferModificationStatus::kModifiedUnordered);
  }
  return all_pipelines_available;
}

}  // namespace qel::graphics::vulkan
