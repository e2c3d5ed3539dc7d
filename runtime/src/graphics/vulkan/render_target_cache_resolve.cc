// Guest resolves: copies of EDRAM rectangles into guest memory (through an
// EDRAM dump and a copy shader, or straight from the host render target for
// the common single-sampled 32-bpp case) and the clears that come with
// them, performed at once or deferred into the next render pass that binds
// the render target anyway.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "graphics/util/draw.h"
#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/render_target_cache.h"
#include "graphics/vulkan/shared_memory.h"
#include "graphics/vulkan/texture_cache.h"
#include "qel/core/logging.h"
#include "qel/graphics/draw_bucket.h"
#include "qel/graphics/register_file.h"
#include "qel/ui/vulkan/vulkan_util.h"

namespace qel::graphics::vulkan {

namespace {

// Carries out a resolve in two stages, the copy first and then the clears, so that the copy reads
// what was drawn before the clear replaces it. Resolve tries the direct compute copy first and
// dumps host targets to the EDRAM buffer when that declines; with pixel shader interlock it goes
// straight to the EDRAM buffer. A clear that needs no ownership transfer is queued on its render
// target, and the target is listed in render_targets_with_deferred_resolve_clears_. Queued clears
// must reach the image before its tiles are read, which FlushDeferredResolveClearsBeforeEdramRead
// ensures, or before new drawing into it, which the pass-entry flush ensures.
constexpr std::uint32_t kEdramTiles = 2048;

// Per-process log budgets.
std::atomic<int> direct_resolve_fallback_lines_left{16};
// The two flags are raised with exchange(true) where they are used, so even with several threads a
// single caller sees the old false value and writes the line.
std::atomic<bool> first_direct_resolve_logged{false};
std::atomic<bool> first_deferred_clear_logged{false};

// Whether two tile ranges share a tile on the ring of EDRAM tiles.
bool TileRangesOverlapOnRing(std::uint32_t a_start, std::uint32_t a_count, std::uint32_t b_start,
                             std::uint32_t b_count) {
  // Reducing the starts and capping the counts first lets a range run past the last tile and
  // continue at tile 0. Two ranges then overlap exactly when one start lies within the other's
  // length, measured forward around the ring. For a = 2040 with 16 tiles and b = 4 with 2 tiles,
  // the distance is (4 + 2048 - 2040) % 2048 = 12, below 16, so they share tiles.
  a_start %= kEdramTiles;
  b_start %= kEdramTiles;
  a_count = std::min(a_count, kEdramTiles);
  b_count = std::min(b_count, kEdramTiles);
  // An empty range overlaps nothing, although its start may lie inside the other range, which the
  // distance test below would report as an overlap.
  if (!a_count || !b_count) return false;
  return (b_start + kEdramTiles - a_start) % kEdramTiles < a_count ||
         (a_start + kEdramTiles - b_start) % kEdramTiles < b_count;
}

// Converts a rectangle in guest pixels to host pixels by multiplying the offset and the size by
// the draw resolution scale. At a scale of 2x2, a 40x8 rectangle at (80, 16) becomes 80x16 at
// (160, 32). The result isn't clipped, so callers have to compare it with the framebuffer size
// themselves.
VkClearRect ScaledClearRect(const RenderTargetCache::Transfer::Rectangle& rectangle,
                            std::uint32_t scale_x, std::uint32_t scale_y) {
  VkClearRect rect = {};
  rect.rect.offset = {std::int32_t(rectangle.x_pixels * scale_x),
                      std::int32_t(rectangle.y_pixels * scale_y)};
  rect.rect.extent = {rectangle.width_pixels * scale_x, rectangle.height_pixels * scale_y};
  rect.baseArrayLayer = 0;
  rect.layerCount = 1;
  return rect;
}

// Each invocation handles one 32-bit sample. It finds the sample's EDRAM tile (80x16 samples),
// then places that tile once in the resolve region and once in the source target, whose base and
// pitch may differ. With region base 100, source base 90, both pitches 10 and first tile 100,
// invocation (85, 20) is in tile 111 at (5, 4): region pixel (85, 20), source pixel (85, 36).
// Pixels outside the copied rectangle write nothing. The push constant order must match the
// constants array filled in TryResolveCopyDirectly.
const char* const kDirectResolveCommon = R"(
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(set = 0, binding = 0, std430) writeonly buffer PlDest { uint pl_dest[]; };
layout(push_constant) uniform PlConstants {
  uint edram_info;
  uint coordinate_info;
  uint dest_info;
  uint dest_coordinate_info;
  uint dest_base;
  uint source_base_tiles;
  uint source_pitch_tiles;
  uint dispatch_first_tile;
  uint height_pixels;
  uint source_format_case;
};
#if PL_SOURCE_MSAA_SAMPLES > 1
#define PL_TEXTURE texture2DMS
#define PL_UTEXTURE utexture2DMS
#else
#define PL_TEXTURE texture2D
#define PL_UTEXTURE utexture2D
#endif

// The texel and host sample of a render-target sample position.
void PlSourceTexel(uvec2 p, out ivec2 texel, out int sample_index) {
#if PL_SOURCE_MSAA_SAMPLES == 4
  texel = ivec2(p >> 1u);
  sample_index = int((p.x & 1u) + 2u * (p.y & 1u));
#elif PL_SOURCE_MSAA_SAMPLES == 2
  // Guest sample 0 is host sample 1.
  texel = ivec2(p.x, p.y >> 1u);
  sample_index = int(1u - (p.y & 1u));
#else
  texel = ivec2(p);
  sample_index = 0;
#endif
}

uint PlEndianSwap(uint word, uint mode) {
  if (mode == 1u) return ((word & 0x00FF00FFu) << 8u) | ((word >> 8u) & 0x00FF00FFu);
  if (mode == 2u) {
    return (word << 24u) | ((word & 0xFF00u) << 8u) | ((word >> 8u) & 0xFF00u) | (word >> 24u);
  }
  if (mode == 3u) return (word << 16u) | (word >> 16u);
  return word;
}

// The byte offset of a 4-byte texel in the guest's 2D tiled layout.
uint PlTiledOffset(uint x, uint y, uint pitch) {
  uint macro_offset = ((x >> 5u) + (y >> 5u) * (pitch >> 5u)) << 9u;
  uint micro = ((x & 7u) + ((y & 14u) << 2u)) << 2u;
  uint offset = macro_offset + ((micro & ~15u) << 1u) + (micro & 15u) + ((y & 1u) << 4u);
  return ((offset & ~511u) << 3u) + ((y & 16u) << 7u) + ((offset & 448u) << 2u) +
         (((((y & 8u) >> 2u) + (x >> 3u)) & 3u) << 6u) + (offset & 63u);
}

uint PlSourceWord(ivec2 texel, int sample_index);

void main() {
  uvec2 s = gl_GlobalInvocationID.xy;
  uint region_pitch = edram_info & 0x3FFu;
  uint region_base = (edram_info >> 13u) & 0x7FFu;
  uint tile = dispatch_first_tile + (s.y >> 4u) * region_pitch + s.x / 80u;
  uvec2 in_tile = uvec2(s.x % 80u, s.y & 15u);
  uint region_tile = tile - region_base;
  uvec2 region_pixel = uvec2((region_tile % region_pitch) * 80u + in_tile.x,
                             (region_tile / region_pitch) * 16u + in_tile.y);
  ivec2 dest_pixel = ivec2(region_pixel) - ivec2(int((coordinate_info & 0xFu) << 3u),
                                                 int(((coordinate_info >> 4u) & 1u) << 3u));
  uint width = ((coordinate_info >> 5u) & 0x7FFu) << 3u;
  if (dest_pixel.x < 0 || dest_pixel.y < 0 || uint(dest_pixel.x) >= width ||
      uint(dest_pixel.y) >= height_pixels) {
    return;
  }
  uint source_tile = tile - source_base_tiles;
  uvec2 source_pixel = uvec2((source_tile % source_pitch_tiles) * 80u + in_tile.x,
                             (source_tile / source_pitch_tiles) * 16u + in_tile.y);
  ivec2 texel;
  int sample_index;
  PlSourceTexel(source_pixel, texel, sample_index);
  uint word = PlEndianSwap(PlSourceWord(texel, sample_index), dest_info & 7u);
  uvec2 dest_position = uvec2(dest_pixel) + uvec2(((dest_coordinate_info >> 20u) & 0xFu) << 3u,
                                                  ((dest_coordinate_info >> 24u) & 0xFu) << 3u);
  uint address = dest_base + PlTiledOffset(dest_position.x, dest_position.y,
                                           (dest_coordinate_info & 0x3FFu) << 5u);
  pl_dest[address >> 2u] = word;
}
)";

// Packs the fetched colour back into the guest's 32-bit word. Bit 24 of dest_info swaps the first
// and third components and leaves the second and alpha in place, so the 8-bit word 0x11223344
// becomes 0x11443322. Gamma encoding applies to red, green and blue, while alpha stays linear. In
// the encoder, a linear 0.5 falls in the third segment: 0.5 * 255.75 truncates to 127, and adding
// 64 gives code 191.
const char* const kDirectResolveColor = R"(
layout(set = 1, binding = 0) uniform PL_TEXTURE pl_source;
// The guest's PWL gamma code of a linear value from UNORM16 gamma storage
// (0 to 1): encoded exactly and truncated, as the guest does, from one
// unorm16 step above the stored value, since the host stored the nearest
// step, up to half a step below a code's point on the curve, and the
// product of even an exact point can land just under the code.
uint PlLinearToPwlGammaCode(float linear) {
  precise float v = min(linear + 1.0 / 65535.0, 1.0);
  float scale, offset;
  if (v < 64.0 / 1023.0) {
    scale = 1023.0;
    offset = 0.0;
  } else if (v < 128.0 / 1023.0) {
    scale = 511.5;
    offset = 32.0;
  } else if (v < 512.0 / 1023.0) {
    scale = 255.75;
    offset = 64.0;
  } else {
    scale = 127.875;
    offset = 128.0;
  }
  precise float scaled = v * scale;
  return uint(trunc(scaled) + offset);
}
uint PlSourceWord(ivec2 texel, int sample_index) {
#if PL_SOURCE_MSAA_SAMPLES > 1
  vec4 c = clamp(texelFetch(pl_source, texel, sample_index), 0.0, 1.0);
#else
  vec4 c = clamp(texelFetch(pl_source, texel, 0), 0.0, 1.0);
#endif
  uint word;
  if (source_format_case == 1u) {
    uvec3 rgb = uvec3(round(c.rgb * 1023.0));
    word = rgb.r | (rgb.g << 10u) | (rgb.b << 20u) | (uint(round(c.a * 3.0)) << 30u);
    if ((dest_info & (1u << 24u)) != 0u) {
      word = (word & 0xC00FFC00u) | ((word & 0x3FFu) << 20u) | ((word >> 20u) & 0x3FFu);
    }
  } else {
    uvec4 v = uvec4(round(c * 255.0));
    if (source_format_case == 2u) {
      v.rgb = uvec3(PlLinearToPwlGammaCode(c.r), PlLinearToPwlGammaCode(c.g),
                    PlLinearToPwlGammaCode(c.b));
    }
    word = v.r | (v.g << 8u) | (v.b << 16u) | (v.a << 24u);
    if ((dest_info & (1u << 24u)) != 0u) {
      word = (word & 0xFF00FF00u) | ((word & 0xFFu) << 16u) | ((word >> 16u) & 0xFFu);
    }
  }
  return word;
}
)";

// Rebuilds the guest's depth word with the 24-bit normalized depth in the upper bits and stencil
// in the low 8. Depth 1.0 with stencil 0x12 gives 0xFFFFFF12. Stencil needs a second, unsigned
// integer texture because depth and stencil are read through separate views, hence the two-image
// descriptor set layout for depth.
const char* const kDirectResolveDepth = R"(
layout(set = 1, binding = 0) uniform PL_TEXTURE pl_source;
layout(set = 1, binding = 1) uniform PL_UTEXTURE pl_stencil;
uint PlSourceWord(ivec2 texel, int sample_index) {
#if PL_SOURCE_MSAA_SAMPLES > 1
  float depth = texelFetch(pl_source, texel, sample_index).r;
  uint stencil = texelFetch(pl_stencil, texel, sample_index).r;
#else
  float depth = texelFetch(pl_source, texel, 0).r;
  uint stencil = texelFetch(pl_stencil, texel, 0).r;
#endif
  return (uint(round(clamp(depth, 0.0, 1.0) * 16777215.0)) << 8u) | (stencil & 0xFFu);
}
)";

}  // namespace

// Makes the limited log lines available again. The counters are at file scope rather than in the
// cache object, so a reset through one cache affects any other in the process.
void VulkanRenderTargetCache::ResetResolveLogBudgets() {
  direct_resolve_fallback_lines_left.store(16);
  first_direct_resolve_logged.store(false);
  first_deferred_clear_logged.store(false);
}

// Assembles one shader variant from the shared text and a colour or depth tail that defines
// PlSourceWord, which the shared text only declares. The sample count is 1 << msaa_samples, so
// enum values 0, 1 and 2 give 1, 2 and 4. It must be defined ahead of the shared text, which picks
// the texture types and sample mapping from it. At 4x, sample position (5, 3) maps to texel (2,
// 1), sample 3; at 2x it maps to texel (5, 1), sample 0.
std::string VulkanRenderTargetCache::GetDirectResolveFast32Source(bool is_depth,
                                                                  xenos::MsaaSamples msaa_samples) {
  std::string source = "#version 450\n";
  source += "#define PL_SOURCE_MSAA_SAMPLES ";
  source += std::to_string(1u << std::uint32_t(msaa_samples));
  source += "\n";
  source += kDirectResolveCommon;
  source += is_depth ? kDirectResolveDepth : kDirectResolveColor;
  return source;
}

// Creates the layout for colour or depth on first request and returns the cached handle
// afterwards. Set 0 is the destination buffer and set 1 the source image or images, matching the
// set numbers in the shader text. The 40 bytes of push constants are the ten 32-bit words of
// PlConstants, so the size has to change together with that block.
VkPipelineLayout VulkanRenderTargetCache::direct_resolve_pipeline_layout(bool is_depth) {
  const std::size_t kind = is_depth ? 1 : 0;
  if (direct_resolve_pipeline_layouts_attempted_[kind]) {
    return direct_resolve_pipeline_layouts_[kind];
  }
  // Marked before the attempt so that a failure is remembered too: later calls return the stored
  // null handle instead of trying again, until DestroyDirectResolveObjects clears the flag.
  direct_resolve_pipeline_layouts_attempted_[kind] = true;
  const VkDescriptorSetLayout set_layouts[] = {
      command_processor_.GetSingleTransientDescriptorLayout(
          VulkanCommandProcessor::SingleTransientDescriptorLayout::kStorageBufferCompute),
      is_depth ? descriptor_set_layout_sampled_image_x2_ : descriptor_set_layout_sampled_image_};
  if (set_layouts[0] == VK_NULL_HANDLE || set_layouts[1] == VK_NULL_HANDLE ||
      !CreatePipelineLayout(set_layouts, 2, VK_SHADER_STAGE_COMPUTE_BIT, 40,
                            direct_resolve_pipeline_layouts_[kind])) {
    direct_resolve_pipeline_layouts_[kind] = VK_NULL_HANDLE;
  }
  return direct_resolve_pipeline_layouts_[kind];
}

// Compiles and caches one compute pipeline per combination of colour or depth and sample count. A
// null result means that this combination can't be resolved directly, and TryResolveCopyDirectly
// then declines the copy so that Resolve uses the EDRAM dump.
VkPipeline VulkanRenderTargetCache::GetDirectResolveFast32Pipeline(
    bool is_depth, xenos::MsaaSamples msaa_samples) {
  // The cache has three sample-count entries per kind, so a value above 2 would index past them.
  if (std::uint32_t(msaa_samples) > 2) return VK_NULL_HANDLE;
  const std::size_t kind = is_depth ? 1 : 0;
  const std::size_t samples = std::size_t(msaa_samples);
  if (direct_resolve_pipelines_attempted_[kind][samples]) {
    return direct_resolve_pipelines_[kind][samples];
  }
  // Set before the layout, compile and creation steps, any of which may return early. The array
  // entry then stays null, and the costly compilation and its warning aren't repeated for each
  // resolve.
  direct_resolve_pipelines_attempted_[kind][samples] = true;
  const VkPipelineLayout layout = direct_resolve_pipeline_layout(is_depth);
  if (layout == VK_NULL_HANDLE) return VK_NULL_HANDLE;
  std::vector<std::uint32_t> spirv;
  std::string error;
  const std::string source = GetDirectResolveFast32Source(is_depth, msaa_samples);
  if (!command_processor_.CompileGlslToSpirv(VK_SHADER_STAGE_COMPUTE_BIT, source.c_str(), spirv,
                                             error)) {
    QEL_LOG_WARN(log::gpu(),
                 "VulkanRenderTargetCache: Failed to compile the direct fast 32bpp resolve shader "
                 "(depth={}, msaa={}): {}",
                 is_depth, std::uint32_t(msaa_samples), error);
    return VK_NULL_HANDLE;
  }
  const VkPipeline pipeline = ui::vulkan::util::CreateComputePipeline(
      &device(), layout, spirv.data(), spirv.size() * sizeof(std::uint32_t));
  if (pipeline == VK_NULL_HANDLE) {
    QEL_LOG_WARN(log::gpu(),
                 "VulkanRenderTargetCache: Failed to create the direct fast 32bpp resolve pipeline "
                 "(depth={}, msaa={})",
                 is_depth, std::uint32_t(msaa_samples));
    return VK_NULL_HANDLE;
  }
  QEL_LOG_INFO(log::gpu(),
               "VulkanRenderTargetCache: Direct fast 32bpp resolve pipeline created (depth={}, "
               "msaa={})",
               is_depth, std::uint32_t(msaa_samples));
  direct_resolve_pipelines_[kind][samples] = pipeline;
  return pipeline;
}

// Releases the pipelines and layouts and clears the attempted flags, so the getters can build
// everything anew afterwards. Vulkan requires that no pending command buffer still uses a pipeline
// when it is destroyed; nothing here waits for the GPU, so that is up to the caller.
void VulkanRenderTargetCache::DestroyDirectResolveObjects() {
  const ui::vulkan::VulkanDevice* vulkan_device = command_processor_.GetVulkanDevice();
  for (std::size_t kind = 0; kind < 2; ++kind) {
    for (std::size_t samples = 0; samples < 3; ++samples) {
      // Taken by reference so that the assignment below resets the array element itself. Otherwise
      // a second call would destroy the same handle twice.
      VkPipeline& pipeline = direct_resolve_pipelines_[kind][samples];
      if (pipeline != VK_NULL_HANDLE && vulkan_device) {
        vulkan_device->functions().vkDestroyPipeline(vulkan_device->device(), pipeline, nullptr);
      }
      pipeline = VK_NULL_HANDLE;
      direct_resolve_pipelines_attempted_[kind][samples] = false;
    }
    VkPipelineLayout& layout = direct_resolve_pipeline_layouts_[kind];
    if (layout != VK_NULL_HANDLE && vulkan_device) {
      vulkan_device->functions().vkDestroyPipelineLayout(vulkan_device->device(), layout, nullptr);
    }
    layout = VK_NULL_HANDLE;
    direct_resolve_pipeline_layouts_attempted_[kind] = false;
  }
}

// Copies from the host images to guest memory without passing through the EDRAM buffer. The
// conditions are checked for the whole resolve before any dispatch is recorded, so false means
// that no part was copied and the caller can take the other path from the start. Deferred clears
// may already have been flushed by then. On success the caller still has to mark the range as
// resolved and report the written address.
bool VulkanRenderTargetCache::TryResolveCopyDirectly(
    const draw_util::ResolveInfo& resolve_info, draw_util::ResolveCopyShaderIndex copy_shader,
    bool scaled, VulkanSharedMemory& shared_memory,
    const draw_util::ResolveCopyShaderConstants& copy_constants) {
  const bool is_depth = resolve_info.IsCopyingDepth();
  const draw_util::ResolveEdramInfo source_info = resolve_info.source_edram_info();
  // Logs why the direct path was declined, while the budget lasts, and returns false so that
  // callers can return its result directly. The exp_bias argument sign-extends bits 16 to 21 of
  // copy_dest_info: shifting left by 10 puts bit 21 at the top, and the arithmetic shift right by
  // 26 brings the field down, so a field of 0x3F prints as -1.
  auto fallback = [&](const char* reason) {
    if (direct_resolve_fallback_lines_left.fetch_sub(1) > 0) {
      QEL_LOG_INFO(
          log::gpu(),
          "VulkanRenderTargetCache: Direct resolve fallback ({}): copy_shader={}, "
          "scaled={}, depth={}, dest_array={}, source_msaa={}, source_format={}, "
          "dest_format={}, dest_number={}, exp_bias={}, sample_select={}, dest={:08X}+{:X}",
          reason, std::uint32_t(copy_shader), scaled, is_depth,
          (resolve_info.copy_dest_info >> 3) & 1, std::uint32_t(source_info.msaa_samples),
          std::uint32_t(source_info.format), std::uint32_t(resolve_info.copy_dest_format()),
          (resolve_info.copy_dest_info >> 13) & 7,
          std::int32_t(resolve_info.copy_dest_info << 10) >> 26,
          std::uint32_t(resolve_info.copy_dest_coordinate_info.copy_sample_select),
          resolve_info.copy_dest_extent_start, resolve_info.copy_dest_extent_length);
    } else {
      // Holds the spent counter near zero. Without this, each further fallback would lower it
      // again, and enough of them would wrap it round to a positive value and restart the logging.
      direct_resolve_fallback_lines_left.store(0);
    }
    return false;
  };
  if (direct_resolve_pipeline_layout(false) == VK_NULL_HANDLE) {
    return fallback("no-pipeline-layout");
  }
  if (!QEL_FLAG(vulkan_direct_resolve_fast32)) return fallback("cvar-disabled");
  // The shader moves one sample to one texel of a 2D tiled surface and does no averaging, scaling
  // or array slicing, so anything that needs those is declined. The sample count tested here is
  // the one the resolve declares for its source. The host target that owns the tiles may still be
  // 2x or 4x, which is why a pipeline is chosen per rectangle further down.
  if (copy_shader != draw_util::ResolveCopyShaderIndex::kFast32bpp1x2xMSAA || scaled ||
      ((resolve_info.copy_dest_info >> 3) & 1) || source_info.msaa_samples != 0) {
    return fallback("narrow-case-gates");
  }
  // The depth shader multiplies by 16777215 to get the guest's 24-bit value back, which relies on
  // the host image holding depth as 24-bit normalized values.
  if (is_depth && !depth_unorm24_supported()) return fallback("depth-host-encoding");
  std::uint32_t span_base, span_row_length, span_rows, span_pitch;
  resolve_info.GetCopyEdramTileSpan(span_base, span_row_length, span_rows, span_pitch);
  // The zero checks come first because span_rows - 1 would wrap for an empty span. The sum is the
  // end of the last row, and the shader doesn't wrap tile numbers around EDRAM, so a span past the
  // end is declined. With base 2000, pitch 10, 5 rows and a row length of 10, the end is 10 * 4 +
  // 2000 + 10 = 2050, above 2048.
  if (!span_rows || !span_pitch ||
      span_pitch * (span_rows - 1) + span_base + span_row_length > kEdramTiles) {
    return fallback("edram-wrap");
  }
  std::vector<ResolveCopyDumpRectangle> rectangles;
  GetResolveCopyRectanglesToDump(span_base, span_row_length, span_rows, span_pitch, rectangles);
  if (rectangles.empty()) return fallback("no-rectangles");
  // Clears still queued for these tiles have to be in the images before the copy samples them, or
  // guest memory would receive the contents from before the clear. The count covers full pitch for
  // the last row as well, which may flush slightly more than needed but doesn't miss a tile.
  FlushDeferredResolveClearsBeforeEdramRead(span_base, span_pitch * span_rows);
  // Goes through all the rectangles before any of them is copied. One unsuitable owner sends the
  // whole resolve to the dump path, so the two methods don't each write a part of the destination.
  for (const ResolveCopyDumpRectangle& rectangle : rectangles) {
    if (!rectangle.render_target) return fallback("null-render-target");
    const RenderTargetKey key = rectangle.render_target->key();
    // Tiles may be owned by a target of the other kind than the resolve asks for. Reading those
    // would mean reinterpreting bits between depth and colour, which the shader variants don't do,
    // and a 64-bpp target doesn't fit the single 32-bit word produced per sample.
    if (bool(key.is_depth) != is_depth || (!is_depth && key.is_64bpp())) {
      return fallback("rect-kind-or-64bpp");
    }
    if (key.msaa_samples == std::uint32_t(xenos::MsaaSamples::k2X) &&
        !msaa_2x_attachments_supported()) {
      return fallback("rect-msaa");
    }
    if (is_depth) {
      // The shader packs depth as a normalized integer, so a target in the other depth format
      // would need a different encoding.
      if (xenos::DepthRenderTargetFormat(key.resource_format) !=
          xenos::DepthRenderTargetFormat::kD24S8) {
        return fallback("rect-depth-format");
      }
      continue;
    }
    const auto format = xenos::ColorRenderTargetFormat(key.resource_format);
    // The 8-bit gamma format is accepted when the host stores linear UNORM16, since the shader
    // applies the guest's curve itself. The other formats let through are those that the shader
    // can pack as 8:8:8:8 or 10:10:10:2.
    if (format == xenos::ColorRenderTargetFormat::k_8_8_8_8_GAMMA) {
      if (!gamma_render_target_as_unorm16()) return fallback("gamma-srgb-view");
    } else if (format != xenos::ColorRenderTargetFormat::k_8_8_8_8 &&
               format != xenos::ColorRenderTargetFormat::k_2_10_10_10 &&
               format != xenos::ColorRenderTargetFormat::k_2_10_10_10_AS_10_10_10_10) {
      return fallback("rect-format");
    }
    // The shader reads normalized texels; an integer transfer view would
    // read as zero.
    bool is_integer = false;
    GetColorOwnershipTransferVulkanFormat(format, xenos::MsaaSamples(key.msaa_samples),
                                          &is_integer);
    if (is_integer) return fallback("rect-format");
  }
  const VkPipelineLayout layout = direct_resolve_pipeline_layout(is_depth);
  if (layout == VK_NULL_HANDLE) return fallback("pipeline-unavailable");
  // Pipelines are built for the sample counts in use before recording begins. The recording loop
  // can then take the cached handles without a failure branch, where giving up would leave a
  // partial copy.
  for (const ResolveCopyDumpRectangle& rectangle : rectangles) {
    if (GetDirectResolveFast32Pipeline(
            is_depth, xenos::MsaaSamples(rectangle.render_target->key().msaa_samples)) ==
        VK_NULL_HANDLE) {
      return fallback("pipeline-unavailable");
    }
  }

  if (!shared_memory.RequestRange(resolve_info.copy_dest_extent_start,
                                  resolve_info.copy_dest_extent_length)) {
    return false;
  }
  const VkDescriptorSet dest_set = command_processor_.AllocateSingleTransientDescriptor(
      VulkanCommandProcessor::SingleTransientDescriptorLayout::kStorageBufferCompute);
  if (dest_set == VK_NULL_HANDLE) return false;
  // The buffer is bound from dest_base, not from the start of the written extent, because the
  // shader's tiled offsets are relative to dest_base. The range still ends where the extent ends:
  // with dest_base 0x1000000 and an extent of 0x4000 bytes at 0x1002000, it is 0x6000 bytes. For
  // scale, texel (33, 0) at a pitch of 64 lies 4100 bytes past dest_base, in the second 4096-byte
  // macro tile.
  const std::uint32_t binding_offset = copy_constants.dest_base;
  VkDescriptorBufferInfo buffer_info = {};
  buffer_info.buffer = shared_memory.buffer();
  buffer_info.offset = binding_offset;
  buffer_info.range =
      resolve_info.copy_dest_extent_start + resolve_info.copy_dest_extent_length - binding_offset;
  VkWriteDescriptorSet write = {};
  write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  write.dstSet = dest_set;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  write.pBufferInfo = &buffer_info;
  device().functions().vkUpdateDescriptorSets(device().device(), 1, &write, 0, nullptr);

  // Queues a transition to a shader-readable layout for each source image. SetUsage records the
  // new state at once, so if a target owns two rectangles the second barrier starts from the
  // updated state, and whoever uses the image next builds a correct barrier from it.
  for (const ResolveCopyDumpRectangle& rectangle : rectangles) {
    auto& render_target = *static_cast<VulkanRenderTarget*>(rectangle.render_target);
    const VkImageSubresourceRange range = {
        is_depth ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)
                 : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT),
        0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    command_processor_.PushImageMemoryBarrier(
        render_target.image(), range, render_target.current_stage_mask(),
        VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, render_target.current_access_mask(),
        VK_ACCESS_SHADER_READ_BIT, render_target.current_layout(),
        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    render_target.SetUsage(VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT,
                           VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  }
  shared_memory.Use(VulkanSharedMemory::Usage::kComputeStore,
                    {resolve_info.copy_dest_extent_start, resolve_info.copy_dest_extent_length});
  command_processor_.BeginGpuTimestampedDraw(perf::DrawBucket::kCopyResolveFast32);
  // Submits the image barriers and the destination buffer barrier together. This has to precede
  // the first dispatch, which would otherwise read images in their old layout.
  command_processor_.SubmitBarriers(true);

  DeferredCommandBuffer& commands = command_processor_.deferred_command_buffer();
  std::uint32_t constants[10];
  // The first four words, edram_info to dest_coordinate_info, are the same in both copy paths, so
  // they are taken over as 16 raw bytes. This depends on those fields staying at the front of
  // ResolveCopyShaderConstants in that order. Word 4 comes out as 0 because the binding already
  // starts at dest_base. Words 5, 6 and 9 are set per rectangle and word 7 per dispatch.
  std::memcpy(constants, &copy_constants, 16);
  constants[4] = copy_constants.dest_base - binding_offset;
  constants[8] = resolve_info.height_div_8 * 8;
  VkPipeline last_pipeline = VK_NULL_HANDLE;
  VkDescriptorSet last_source_set = VK_NULL_HANDLE;
  for (const ResolveCopyDumpRectangle& rectangle : rectangles) {
    const auto& render_target = *static_cast<const VulkanRenderTarget*>(rectangle.render_target);
    const RenderTargetKey key = render_target.key();
    const VkPipeline pipeline =
        GetDirectResolveFast32Pipeline(is_depth, xenos::MsaaSamples(key.msaa_samples));
    // Rectangles with the same sample count share a pipeline, so it is bound again only when it
    // changes.
    if (pipeline != last_pipeline) {
      command_processor_.BindExternalComputePipeline(pipeline);
      // The destination set is bound once, with the first pipeline. The other pipelines used in
      // this resolve have the same layout, so Vulkan keeps set 0 bound across the later pipeline
      // changes.
      if (last_pipeline == VK_NULL_HANDLE) {
        commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &dest_set, 0,
                                         nullptr);
      }
      last_pipeline = pipeline;
    }
    const VkDescriptorSet source_set = render_target.GetDescriptorSetTransferSource();
    if (source_set != last_source_set) {
      commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE, layout, 1, 1, &source_set, 0,
                                       nullptr);
      last_source_set = source_set;
    }
    // The base and pitch come from the owning target, not from the resolve. The shader needs them
    // to turn an absolute EDRAM tile into a position in this particular image.
    constants[5] = key.base_tiles;
    constants[6] = key.pitch_tiles_at_32bpp;
    const auto format = xenos::ColorRenderTargetFormat(key.resource_format);
    // 1: 10:10:10:2; 2: linear UNORM16 gamma storage, encoded into the
    // guest's gamma bytes (the only gamma storage resolved directly).
    constants[9] = 0;
    if (!is_depth && (format == xenos::ColorRenderTargetFormat::k_2_10_10_10 ||
                      format == xenos::ColorRenderTargetFormat::k_2_10_10_10_AS_10_10_10_10)) {
      constants[9] = 1;
    } else if (!is_depth && format == xenos::ColorRenderTargetFormat::k_8_8_8_8_GAMMA) {
      constants[9] = 2;
    }
    ResolveCopyDumpRectangle::Dispatch dispatches[ResolveCopyDumpRectangle::kMaxDispatches];
    // A rectangle of tiles need not fill whole rows at both ends, so it is split into up to
    // kMaxDispatches plain rectangles that differ in their first tile and size.
    const std::uint32_t dispatch_count =
        rectangle.GetDispatches(span_pitch, span_row_length, dispatches);
    for (std::uint32_t i = 0; i < dispatch_count; ++i) {
      // offset_tiles counts from the start of the span, while the shader expects an absolute EDRAM
      // tile, hence the added base.
      constants[7] = dispatches[i].offset_tiles + span_base;
      commands.CmdVkPushConstants(layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(constants),
                                  constants);
      // A tile is 80x16 samples and a workgroup 8x8, which makes 10 groups across and 2 down per
      // tile. A part 4 tiles wide and 3 rows high takes 40x6 groups.
      commands.CmdVkDispatch(10 * dispatches[i].width_tiles, 2 * dispatches[i].height_rows, 1);
    }
  }
  if (!first_direct_resolve_logged.exchange(true)) {
    QEL_LOG_INFO(log::gpu(),
                 "VulkanRenderTargetCache: First direct fast 32bpp resolve performed (dest "
                 "{:08X}+{:X})",
                 resolve_info.copy_dest_extent_start, resolve_info.copy_dest_extent_length);
  }
  return true;
}

// Reads the resolve parameters from the registers, records the copy and then the clears. The
// written range stays zero unless a copy was recorded, so callers can tell from it whether guest
// memory changes. Some copy failures, such as an unknown shader or destination memory that can't
// be obtained, make the result false but still let the clears run; a failed dump or scaled range
// lookup returns before them. If resolve_info_out is given, it is filled once the parameters have
// been obtained.
bool VulkanRenderTargetCache::Resolve(const memory::Memory& memory,
                                      VulkanSharedMemory& shared_memory,
                                      VulkanTextureCache& texture_cache,
                                      std::uint32_t& written_address_out,
                                      std::uint32_t& written_length_out, bool /*diagnostic*/,
                                      draw_util::ResolveInfo* resolve_info_out) {
  written_address_out = 0;
  written_length_out = 0;
  const std::uint32_t scale_x = draw_resolution_scale_x();
  const std::uint32_t scale_y = draw_resolution_scale_y();
  const bool scaled = scale_x >= 2 || scale_y >= 2;
  if (!trace_writer_) {
    QEL_LOG_ERROR(log::gpu(), "VulkanRenderTargetCache: Resolve without a trace writer");
    return false;
  }
  const bool interlock = path_ == Path::kPixelShaderInterlock;
  // Both flags stay false with interlock, which doesn't use host render target formats. Otherwise
  // each is set when its format is held as snorm rather than float on the host and the full-range
  // option is off.
  const bool truncate_16 = !interlock && !choice_.r16g16_snorm_uses_sfloat &&
                           !QEL_FLAG(snorm16_render_target_full_range);
  const bool truncate_64 = !interlock && !choice_.r16g16b16a16_snorm_uses_sfloat &&
                           !QEL_FLAG(snorm16_render_target_full_range);
  draw_util::ResolveInfo resolve_info;
  if (!draw_util::GetResolveInfo(register_file_, memory, *trace_writer_, scale_x, scale_y,
                                 truncate_16, truncate_64, resolve_info)) {
    return false;
  }
  if (resolve_info_out) *resolve_info_out = resolve_info;
  // An empty rectangle counts as success: there is nothing to copy or clear, and the written range
  // remains zero.
  if (!resolve_info.coordinate_info.width_div_8 || !resolve_info.height_div_8) return true;

  DeferredCommandBuffer& commands = command_processor_.deferred_command_buffer();
  bool result = true;
  // A resolve may have no destination and serve just to clear, in which case the whole copy stage
  // is skipped.
  if (resolve_info.copy_dest_extent_length) {
    draw_util::ResolveCopyShaderConstants constants;
    std::uint32_t group_count_x = 0, group_count_y = 0;
    const draw_util::ResolveCopyShaderIndex copy_shader =
        resolve_info.GetCopyShader(scale_x, scale_y, constants, group_count_x, group_count_y);
    if (copy_shader == draw_util::ResolveCopyShaderIndex::kUnknown) {
      result = false;
    } else if (!interlock && QEL_FLAG(direct_host_resolve) &&
               TryResolveCopyDirectly(resolve_info, copy_shader, scaled, shared_memory,
                                      constants)) {
      texture_cache.MarkRangeAsResolved(resolve_info.copy_dest_extent_start,
                                        resolve_info.copy_dest_extent_length);
      written_address_out = resolve_info.copy_dest_extent_start;
      written_length_out = resolve_info.copy_dest_extent_length;
    } else {
      // With host render targets the current pixels are in images, while the copy shader reads the
      // EDRAM buffer, so the span has to be dumped there first. If that fails the buffer may hold
      // old contents, and copying from it would put wrong data in guest memory, so the method
      // stops here.
      if (!interlock) {
        std::uint32_t base, row_length, rows, pitch;
        resolve_info.GetCopyEdramTileSpan(base, row_length, rows, pitch);
        if (!DumpRenderTargets(base, row_length, rows, pitch)) {
          QEL_LOG_ERROR(log::gpu(),
                        "VulkanRenderTargetCache: Failed to dump host render targets for resolve");
          return false;
        }
      }
      const std::uint32_t dest_base = constants.dest_base;
      const std::uint32_t dest_length =
          resolve_info.copy_dest_extent_start + resolve_info.copy_dest_extent_length - dest_base;
      const std::uint32_t element_size_log2 =
          draw_util::kResolveCopyShaderInfo[std::size_t(copy_shader)].dest_bpe_log2;
      // Two ranges are kept because the shader addresses from dest_base but writes just the
      // extent: the binding covers the first and the barrier the second. When scaled, both are
      // translated to positions in the scaled resolve buffer. Unscaled, the binding uses guest
      // addresses directly, and the barrier pair stays unused.
      std::uint64_t binding_offset = dest_base, binding_range = dest_length;
      std::uint64_t barrier_offset = 0, barrier_length = 0;
      if (scaled && (!texture_cache.GetScaledResolveRange(dest_base, dest_length, element_size_log2,
                                                          binding_offset, binding_range) ||
                     !texture_cache.GetScaledResolveRange(
                         resolve_info.copy_dest_extent_start, resolve_info.copy_dest_extent_length,
                         element_size_log2, barrier_offset, barrier_length))) {
        QEL_LOG_ERROR(log::gpu(),
                      "VulkanRenderTargetCache: Failed to map scaled resolve destination range "
                      "(base={:08X}, length={:08X})",
                      dest_base, dest_length);
        return false;
      }
      // The destination has to be backed by memory before it is bound. The scaled buffer commits
      // it from dest_base onwards, while shared memory is asked for the written extent.
      const bool resident = scaled
                                ? texture_cache.EnsureScaledResolveMemoryCommitted(
                                      dest_base, dest_length, element_size_log2)
                                : shared_memory.RequestRange(resolve_info.copy_dest_extent_start,
                                                             resolve_info.copy_dest_extent_length);
      VkDescriptorSet dest_set = VK_NULL_HANDLE;
      if (!resident) {
        QEL_LOG_ERROR(log::gpu(),
                      "VulkanRenderTargetCache: Failed to obtain the resolve destination memory "
                      "region");
        result = false;
      } else {
        dest_set = command_processor_.AllocateSingleTransientDescriptor(
            VulkanCommandProcessor::SingleTransientDescriptorLayout::kStorageBufferCompute);
        if (dest_set == VK_NULL_HANDLE) result = false;
      }
      if (dest_set != VK_NULL_HANDLE) {
        VkDescriptorBufferInfo buffer_info = {};
        buffer_info.buffer =
            scaled ? texture_cache.scaled_resolve_buffer() : shared_memory.buffer();
        buffer_info.offset = binding_offset;
        buffer_info.range = binding_range;
        VkWriteDescriptorSet write = {};
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = dest_set;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        write.pBufferInfo = &buffer_info;
        device().functions().vkUpdateDescriptorSets(device().device(), 1, &write, 0, nullptr);
        if (scaled) {
          texture_cache.UseScaledResolveBufferForWrite(barrier_offset, barrier_length);
        } else {
          shared_memory.Use(
              VulkanSharedMemory::Usage::kComputeStore,
              {resolve_info.copy_dest_extent_start, resolve_info.copy_dest_extent_length});
        }
        UseEdramBuffer(EdramBufferUsage::kComputeShaderRead);
        command_processor_.BindExternalComputePipeline(resolve_copy_pipeline(copy_shader));
        command_processor_.BeginGpuTimestampedDraw(
            copy_shader == draw_util::ResolveCopyShaderIndex::kFast32bpp1x2xMSAA
                ? perf::DrawBucket::kCopyResolveFast32
            : copy_shader == draw_util::ResolveCopyShaderIndex::kFull32bpp
                ? perf::DrawBucket::kCopyResolveFull32
                : perf::DrawBucket::kCopyResolve);
        const VkDescriptorSet sets[] = {edram_storage_buffer_descriptor_set_, dest_set};
        commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE,
                                         resolve_copy_pipeline_layout_, 0, 2, sets, 0, nullptr);
        // The constants are copied so that dest_base can be made relative to the binding.
        // Unscaled, the binding offset is dest_base itself and the result is 0. In the scaled case
        // the 16-byte push leaves out everything after the first four words, so the adjusted value
        // isn't used.
        draw_util::ResolveCopyShaderConstants pushed = constants;
        pushed.dest_base = constants.dest_base - std::uint32_t(binding_offset);
        commands.CmdVkPushConstants(resolve_copy_pipeline_layout_, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                                    scaled ? 16 : 20, &pushed);
        // Comes after the destination and the EDRAM buffer have been given their new usages, so
        // that the barriers those calls need are in place before the dispatch.
        command_processor_.SubmitBarriers(true);
        commands.CmdVkDispatch(group_count_x, group_count_y, 1);
        texture_cache.MarkRangeAsResolved(resolve_info.copy_dest_extent_start,
                                          resolve_info.copy_dest_extent_length);
        written_address_out = resolve_info.copy_dest_extent_start;
        written_length_out = resolve_info.copy_dest_extent_length;
      }
    }
  }

  const bool clear_depth = resolve_info.is_depth_clear_enabled();
  // A colour clear needs bit 8 of the copy control register and a source selector in the low three
  // bits that names one of the colour targets 0 to 3. A value of 0x102 clears colour; 0x104
  // doesn't, as selector 4 is outside that range.
  const bool clear_color = ((resolve_info.rb_copy_control >> 8) & 1) &&
                           !resolve_info.IsCopyingDepth() && (resolve_info.rb_copy_control & 7) < 4;
  // The register named lo goes into the upper half of the 64-bit value. With rb_color_clear 0x11
  // and rb_color_clear_lo 0x22 the value is 0x0000002200000011.
  const std::uint64_t color_value = std::uint64_t(resolve_info.rb_color_clear) |
                                    (std::uint64_t(resolve_info.rb_color_clear_lo) << 32);
  if (clear_depth || clear_color) {
    if (interlock) {
      UseEdramBuffer(EdramBufferUsage::kComputeShaderWrite);
      CommitEdramBufferShaderWrites(EdramBufferModificationStatus::kModifiedInFragmentInterlock);
      commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE,
                                       resolve_fsi_clear_pipeline_layout_, 0, 1,
                                       &edram_storage_buffer_descriptor_set_, 0, nullptr);
      const auto [groups_x, groups_y] = resolve_info.GetClearShaderGroupCount(scale_x, scale_y);
      bool coordinate_info_pushed = false;
      if (clear_depth) {
        command_processor_.BindExternalComputePipeline(resolve_fsi_clear_32bpp_pipeline_);
        // The clear shader takes two value words, and the depth value is given for both. The
        // 32-bpp pipeline also serves colour, since at this level a clear just fills EDRAM words.
        const std::uint32_t words[] = {resolve_info.rb_depth_clear, resolve_info.rb_depth_clear,
                                       resolve_info.depth_edram_info.packed,
                                       resolve_info.coordinate_info.packed};
        commands.CmdVkPushConstants(resolve_fsi_clear_pipeline_layout_, VK_SHADER_STAGE_COMPUTE_BIT,
                                    0, sizeof(words), words);
        coordinate_info_pushed = true;
        command_processor_.SubmitBarriers(true);
        commands.CmdVkDispatch(groups_x, groups_y, 1);
      }
      if (clear_color) {
        command_processor_.BindExternalComputePipeline(resolve_info.color_edram_info.format_is_64bpp
                                                           ? resolve_fsi_clear_64bpp_pipeline_
                                                           : resolve_fsi_clear_32bpp_pipeline_);
        const std::uint32_t words[] = {resolve_info.rb_color_clear, resolve_info.rb_color_clear_lo,
                                       resolve_info.color_edram_info.packed,
                                       resolve_info.coordinate_info.packed};
        // After a depth clear the fourth word, coordinate_info, is already in place: push
        // constants persist across pipelines that share a layout. Pushing 12 bytes then replaces
        // the two value words and the EDRAM info. Without a depth clear the full 16 bytes are
        // needed.
        commands.CmdVkPushConstants(resolve_fsi_clear_pipeline_layout_, VK_SHADER_STAGE_COMPUTE_BIT,
                                    0, coordinate_info_pushed ? 12 : 16, words);
        command_processor_.SubmitBarriers(true);
        commands.CmdVkDispatch(groups_x, groups_y, 1);
      }
      MarkEdramBufferModified(EdramBufferModificationStatus::kModifiedUnordered);
    } else {
      command_processor_.BeginGpuTimestampedDraw(perf::DrawBucket::kCopyDump);
      Transfer::Rectangle clear_rectangle;
      RenderTarget* depth_target = nullptr;
      RenderTarget* color_target = nullptr;
      std::vector<Transfer> depth_transfers, color_transfers;
      // Finds the targets to clear, along with any transfers needed to bring over contents that
      // other targets own. False means that there is nothing to do here, and the output parameters
      // are then left alone.
      if (PrepareHostRenderTargetsResolveClear(resolve_info, clear_rectangle, depth_target,
                                               depth_transfers, color_target, color_transfers)) {
        // Deferral is limited to clears without transfers. A transfer has to read its source image
        // in its present state, so it can't wait while later drawing changes that image, and the
        // clear must follow its transfer.
        if (QEL_FLAG(vulkan_deferred_resolve_clears) && depth_transfers.empty() &&
            color_transfers.empty()) {
          if (depth_target) {
            DeferResolveClear(*static_cast<VulkanRenderTarget*>(depth_target), clear_rectangle,
                              resolve_info.rb_depth_clear);
          }
          if (color_target) {
            DeferResolveClear(*static_cast<VulkanRenderTarget*>(color_target), clear_rectangle,
                              color_value);
          }
          // Queued clears are replayed when a render pass is entered. If the current pass stayed
          // open, further draws to the same target would run without the clear, and the clear
          // would later erase them.
          command_processor_.EndRenderPass();
        } else if (depth_target || color_target) {
          deferred_resolve_clear_statistics_.immediate +=
              (depth_target ? 1 : 0) + (color_target ? 1 : 0);
          RenderTarget* const targets[] = {depth_target, color_target};
          // The lists are parallel, with depth at index 0 and colour at index 1, and either target
          // may be null. The transfer vectors are moved from here and aren't used afterwards.
          const std::vector<Transfer> transfers[] = {std::move(depth_transfers),
                                                     std::move(color_transfers)};
          const std::uint64_t values[] = {resolve_info.rb_depth_clear, color_value};
          PerformTransfersAndResolveClears(2, targets, transfers, values, &clear_rectangle);
        }
      }
    }
  }
  command_processor_.BeginGpuTimestampedDraw(perf::DrawBucket::kResolveGap);
  return result;
}

// Queues a clear on its target along with the EDRAM tiles it touches, so that a later read can
// tell whether it depends on the clear. The tile range covers whole rows even when the rectangle
// is narrower. That can cause an early flush but can't hide an overlap.
void VulkanRenderTargetCache::DeferResolveClear(VulkanRenderTarget& render_target,
                                                const Transfer::Rectangle& rectangle,
                                                std::uint64_t value) {
  const RenderTargetKey key = render_target.key();
  // A tile is 16 samples high, which is 16 pixel rows without multisampling and 8 at 2x or 4x,
  // where each pixel has two rows of samples. A 64-bpp target uses twice the tiles per row.
  const std::uint32_t tile_height =
      key.msaa_samples == std::uint32_t(xenos::MsaaSamples::k1X) ? 16 : 8;
  const std::uint32_t tile_pitch = key.pitch_tiles_at_32bpp * (key.is_64bpp() ? 2 : 1);
  const std::uint32_t first_row = rectangle.y_pixels / tile_height;
  // The last row is found from the last pixel covered, and the height is tested first because a
  // zero height at y 0 would wrap. For base 100, pitch 10, single-sampled, y 20 and height 30, the
  // rows are 20 / 16 = 1 to 49 / 16 = 3, giving first tile 110 and 30 tiles.
  const std::uint32_t last_row =
      rectangle.height_pixels ? (rectangle.y_pixels + rectangle.height_pixels - 1) / tile_height
                              : first_row;
  DeferredResolveClear clear;
  clear.rectangle = rectangle;
  clear.value = value;
  clear.first_tile = (key.base_tiles + first_row * tile_pitch) % kEdramTiles;
  clear.tile_count = std::min(tile_pitch * (last_row - first_row + 1), kEdramTiles);
  std::vector<DeferredResolveClear>& clears = render_target.deferred_resolve_clears();
  // Registers the target when its first clear is queued, which keeps it in the list once. The rule
  // is that a target is listed exactly while its own queue isn't empty, and the methods that empty
  // a queue also remove the entry.
  if (clears.empty()) render_targets_with_deferred_resolve_clears_.push_back(&render_target);
  // Appended in order, because overlapping clears of one target have to be replayed in the order
  // in which they were requested.
  clears.push_back(clear);
  const std::uint64_t deferred = ++deferred_resolve_clear_statistics_.deferred;
  if (!first_deferred_clear_logged.exchange(true)) {
    QEL_LOG_INFO(log::gpu(), "VulkanRenderTargetCache: First resolve clear deferred ({})",
                 key.GetDebugName());
  }
  if (deferred % 8192 == 0) {
    const DeferredResolveClearStatistics& s = deferred_resolve_clear_statistics_;
    QEL_LOG_INFO(log::gpu(),
                 "VulkanRenderTargetCache: deferred resolve clear stats: deferred={}, pass-entry "
                 "flushed={}, standalone flushed={}, immediate={}",
                 s.deferred, s.pass_entry_flushed, s.standalone_flushed, s.immediate);
  }
}

// Discards the queued clears of all targets without performing them, so it fits just where the
// contents of those targets no longer matter.
void VulkanRenderTargetCache::DropDeferredResolveClears() {
  for (VulkanRenderTarget* render_target : render_targets_with_deferred_resolve_clears_) {
    render_target->deferred_resolve_clears().clear();
  }
  render_targets_with_deferred_resolve_clears_.clear();
}

// Discards the clears of one target and takes it off the list. The list holds plain pointers, so a
// target has to be removed from it before it is destroyed, or the next flush would follow a
// dangling pointer.
void VulkanRenderTargetCache::ForgetDeferredResolveClears(VulkanRenderTarget& render_target) {
  render_target.deferred_resolve_clears().clear();
  auto& targets = render_targets_with_deferred_resolve_clears_;
  targets.erase(std::remove(targets.begin(), targets.end(), &render_target), targets.end());
}

// Performs a target's queued clears at once, in a render pass with that target as the sole
// attachment. The pass is left open on return, so a caller that needs to be outside it has to end
// it. The queue is emptied and the target unlisted even if the pass can't be set up.
void VulkanRenderTargetCache::FlushDeferredResolveClears(VulkanRenderTarget& render_target) {
  std::vector<DeferredResolveClear>& clears = render_target.deferred_resolve_clears();
  if (clears.empty()) return;
  command_processor_.BeginGpuTimestampedDraw(perf::DrawBucket::kRtTransfer);
  const RenderTargetKey key = render_target.key();
  RenderPassKey pass_key;
  pass_key.msaa_samples = key.msaa_samples;
  const RenderTarget* framebuffer_targets[kSlotCount] = {};
  // Slot 0 is depth and slots from 1 are colour, and the bits of depth_and_color_used follow the
  // same numbering. A colour target is therefore placed in slot 1 with bit 1, whichever slot it
  // had when drawn to.
  if (key.is_depth) {
    pass_key.depth_format = key.resource_format;
    pass_key.depth_and_color_used = 1;
    framebuffer_targets[0] = &render_target;
  } else {
    pass_key.set_color_format(0, xenos::ColorRenderTargetFormat(key.resource_format));
    pass_key.depth_and_color_used = 1 << 1;
    // Selects the transfer format for the attachment. The view passed when entering the pass and
    // the true argument of GetResolveClearColorValue have to agree with it, or the clear value
    // would be encoded for another format than the attachment's.
    pass_key.color_rts_use_transfer_formats = 1;
    framebuffer_targets[1] = &render_target;
  }
  const VkRenderPass render_pass = GetHostRenderTargetsRenderPass(pass_key);
  const Framebuffer* framebuffer =
      render_pass != VK_NULL_HANDLE
          ? GetHostRenderTargetsFramebuffer(pass_key, key.pitch_tiles_at_32bpp, framebuffer_targets)
          : nullptr;
  if (!framebuffer) {
    QEL_LOG_ERROR(log::gpu(),
                  "VulkanRenderTargetCache: Failed to get the render pass or framebuffer for "
                  "flushing {} deferred resolve clears of {}, dropping them",
                  clears.size(), key.GetDebugName());
  } else {
    const VkImageSubresourceRange range = {
        key.is_depth ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)
                     : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT),
        0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    const VkPipelineStageFlags stages =
        key.is_depth ? VkPipelineStageFlags(VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                                            VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT)
                     : VkPipelineStageFlags(VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
    const VkAccessFlags access = key.is_depth
                                     ? VkAccessFlags(VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                                                     VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT)
                                     : VkAccessFlags(VK_ACCESS_COLOR_ATTACHMENT_READ_BIT |
                                                     VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
    const VkImageLayout layout = key.is_depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                                              : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // Moves the image from its recorded usage to attachment usage, and SetUsage then stores the
    // new state. Both must happen before the pass is entered, since the transition is submitted
    // together with the entry.
    command_processor_.PushImageMemoryBarrier(
        render_target.image(), range, render_target.current_stage_mask(), stages,
        render_target.current_access_mask(), access, render_target.current_layout(), layout);
    render_target.SetUsage(stages, access, layout);
    command_processor_.SubmitBarriersAndEnterRenderTargetCacheRenderPass(
        render_pass, framebuffer,
        key.is_depth ? render_target.view_depth_stencil() : render_target.view_color_transfer(),
        key.is_depth);
    DeferredCommandBuffer& commands = command_processor_.deferred_command_buffer();
    for (const DeferredResolveClear& clear : clears) {
      VkClearAttachment attachment = {};
      if (key.is_depth) {
        attachment.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
        attachment.clearValue.depthStencil = GetResolveClearDepthStencilValue(key, clear.value);
      } else {
        attachment.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        attachment.colorAttachment = 0;
        attachment.clearValue.color = GetResolveClearColorValue(key, clear.value, true);
      }
      // Vulkan takes no clear rectangle beyond the render area.
      VkClearRect rect =
          ScaledClearRect(clear.rectangle, draw_resolution_scale_x(), draw_resolution_scale_y());
      const VkExtent2D extent = framebuffer->host_extent;
      // A rectangle that starts outside the framebuffer has nothing to clear. Testing this first
      // also keeps the unsigned subtractions below from wrapping. What remains is clipped: in a
      // 1280x720 framebuffer, 40 rows starting at 700 are cut to 20.
      if (std::uint32_t(rect.rect.offset.x) >= extent.width ||
          std::uint32_t(rect.rect.offset.y) >= extent.height) {
        continue;
      }
      rect.rect.extent.width =
          std::min(rect.rect.extent.width, extent.width - std::uint32_t(rect.rect.offset.x));
      rect.rect.extent.height =
          std::min(rect.rect.extent.height, extent.height - std::uint32_t(rect.rect.offset.y));
      // A queued rectangle may itself be empty, and Vulkan requires clear rectangles to have a
      // non-zero width and height.
      if (!rect.rect.extent.width || !rect.rect.extent.height) continue;
      commands.CmdVkClearAttachments(1, &attachment, 1, &rect);
    }
  }
  deferred_resolve_clear_statistics_.standalone_flushed += clears.size();
  clears.clear();
  auto& targets = render_targets_with_deferred_resolve_clears_;
  targets.erase(std::remove(targets.begin(), targets.end(), &render_target), targets.end());
}

// Call this before reading EDRAM contents from the host images. It flushes the targets with a
// queued clear touching the given tiles, including ranges that wrap past the last tile. A selected
// target has its whole queue flushed, not just the overlapping clears, which keeps their order.
void VulkanRenderTargetCache::FlushDeferredResolveClearsBeforeEdramRead(std::uint32_t first_tile,
                                                                        std::uint32_t tile_count) {
  if (!tile_count || render_targets_with_deferred_resolve_clears_.empty()) return;
  deferred_resolve_clear_scratch_.clear();
  // Targets are collected first and flushed in a second loop, because FlushDeferredResolveClears
  // erases from the list being walked here. The break adds a target once even if several of its
  // clears overlap.
  for (VulkanRenderTarget* render_target : render_targets_with_deferred_resolve_clears_) {
    for (const DeferredResolveClear& clear : render_target->deferred_resolve_clears()) {
      if (TileRangesOverlapOnRing(clear.first_tile, clear.tile_count, first_tile, tile_count)) {
        deferred_resolve_clear_scratch_.push_back(render_target);
        break;
      }
    }
  }
  for (VulkanRenderTarget* render_target : deferred_resolve_clear_scratch_) {
    FlushDeferredResolveClears(*render_target);
  }
}

// Replays queued clears as attachment clears at the start of a pass that was just entered, which
// avoids a pass of their own. It expects that pass to be open with the framebuffer of the last
// update bound, and no draws recorded in it yet. The extent is the framebuffer size, against which
// the rectangles are checked.
void VulkanRenderTargetCache::FlushDeferredResolveClearsIntoEnteredRenderPass(VkExtent2D extent) {
  if (render_targets_with_deferred_resolve_clears_.empty()) return;
  const std::uint32_t scale_x = draw_resolution_scale_x();
  const std::uint32_t scale_y = draw_resolution_scale_y();
  // The bound targets holding clears, by slot.
  VulkanRenderTarget* bound[kSlotCount] = {};
  for (std::uint32_t slot = 0; slot < kSlotCount; ++slot) {
    // Attachment entries are considered only for slots that the pass really uses, so a leftover
    // pointer in an unused slot doesn't count as bound.
    if (!(last_update_render_pass_key_.depth_and_color_used & (1u << slot))) continue;
    for (VulkanRenderTarget* render_target : render_targets_with_deferred_resolve_clears_) {
      if (render_target == last_update_framebuffer_attachments_[slot]) bound[slot] = render_target;
    }
  }
  // The sums are made in 64 bits so that a large offset plus size can't wrap and appear to fit.
  // Unlike the standalone flush, which clips, this path requires the complete rectangle to fit.
  auto fits = [&](const DeferredResolveClear& clear) {
    const VkClearRect rect = ScaledClearRect(clear.rectangle, scale_x, scale_y);
    return std::uint64_t(rect.rect.offset.x) + rect.rect.extent.width <= extent.width &&
           std::uint64_t(rect.rect.offset.y) + rect.rect.extent.height <= extent.height;
  };
  // A clear outside the framebuffer cannot be replayed here; keeping it for
  // later would apply it over the drawing of this pass, so the whole list
  // of that target goes first in a pass of its own.
  bool flushed_standalone = false;
  for (VulkanRenderTarget* render_target : bound) {
    if (!render_target || render_target->deferred_resolve_clears().empty()) continue;
    const auto& clears = render_target->deferred_resolve_clears();
    if (std::all_of(clears.begin(), clears.end(), fits)) continue;
    // The entered pass is ended once, before the first standalone flush, as each flush enters a
    // pass with a different framebuffer.
    if (!flushed_standalone) command_processor_.EndRenderPass();
    flushed_standalone = true;
    FlushDeferredResolveClears(*render_target);
  }
  if (flushed_standalone) {
    // The last standalone flush leaves its pass open, so it is ended before the original one is
    // entered again.
    command_processor_.EndRenderPass();
    if (last_update_framebuffer_) {
      // Enters the pass again, which replays what fits.
      command_processor_.SubmitBarriersAndEnterRenderTargetCacheRenderPass(
          last_update_render_pass_, last_update_framebuffer_);
    }
    // Entering the pass again has already run this method for the remaining targets. The recursion
    // ends there because the queues with clears that don't fit were emptied above.
    return;
  }
  DeferredCommandBuffer& commands = command_processor_.deferred_command_buffer();
  for (std::uint32_t slot = 0; slot < kSlotCount; ++slot) {
    VulkanRenderTarget* render_target = bound[slot];
    if (!render_target) continue;
    std::vector<DeferredResolveClear>& clears = render_target->deferred_resolve_clears();
    const RenderTargetKey key = render_target->key();
    for (const DeferredResolveClear& clear : clears) {
      VkClearAttachment attachment = {};
      // Depth is in slot 0 and colour attachments are numbered from 0, so slot 3 is attachment 2.
      // The false argument asks for the clear value in the drawing format, because this pass,
      // unlike the standalone one, isn't set up with transfer formats here.
      if (slot == 0) {
        attachment.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
        attachment.clearValue.depthStencil = GetResolveClearDepthStencilValue(key, clear.value);
      } else {
        attachment.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        attachment.colorAttachment = slot - 1;
        attachment.clearValue.color = GetResolveClearColorValue(key, clear.value, false);
      }
      const VkClearRect rect = ScaledClearRect(clear.rectangle, scale_x, scale_y);
      commands.CmdVkClearAttachments(1, &attachment, 1, &rect);
    }
    deferred_resolve_clear_statistics_.pass_entry_flushed += clears.size();
    // The queue has to be emptied and the target unlisted right after the replay. Otherwise the
    // next pass entry would clear again, over what this pass is about to draw.
    clears.clear();
    auto& targets = render_targets_with_deferred_resolve_clears_;
    targets.erase(std::remove(targets.begin(), targets.end(), render_target), targets.end());
  }
}

}  // namespace qel::graphics::vulkan
