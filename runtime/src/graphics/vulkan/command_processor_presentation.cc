// The objects every swap uses to copy the guest front buffer with the guest's
// gamma ramps applied, and optionally FXAA: the ramp buffers and their
// views, descriptor layouts, pool and sets, pipeline layouts, the render pass
// and the graphics and compute pipelines. The swap picks among them. Also
// the resolve readback's downscale pipeline.

#include <fmt/format.h>

#include <cstring>
#include <string>
#include <vector>

#include "apply_gamma_pwl_comp.h"
#include "apply_gamma_pwl_frag.h"
#include "apply_gamma_pwl_luma_comp.h"
#include "apply_gamma_pwl_luma_frag.h"
#include "apply_gamma_table_comp.h"
#include "apply_gamma_table_frag.h"
#include "apply_gamma_table_luma_comp.h"
#include "apply_gamma_table_luma_frag.h"
#include "apply_gamma_vert.h"
#include "graphics/vulkan/command_processor.h"
#include "qel/core/logging.h"
#include "qel/ui/vulkan/vulkan_color_pass.h"
#include "qel/ui/vulkan/vulkan_util.h"
#include "resolve_downscale_comp.h"

namespace qel::graphics::vulkan {

namespace {

// Per ramp copy: the 256-entry table (10:10:10:2) then the PWL ramp (128
// segments per channel, 16:16 base and delta).
constexpr VkDeviceSize kGammaRampTableSize = 256 * 4;
// 384 texels of 4 bytes, 1536 bytes in all. The shader finds channel c of a segment at segment * 3
// + c, so the three channels of a segment lie next to each other.
constexpr VkDeviceSize kGammaRampPwlSize = 128 * 3 * 4;
// 1024 + 1536 = 2560 bytes, so copy 1 has its table at 2560 and its PWL ramp at 3584. Both sizes
// are multiples of 256, the largest texel buffer offset alignment a Vulkan device may require; a
// change of layout has to keep view offsets aligned.
constexpr VkDeviceSize kGammaRampCopySize = kGammaRampTableSize + kGammaRampPwlSize;

// FXAA over an image whose alpha holds luma; the constants are prepended.
constexpr const char* kFxaaBody = R"(
layout(local_size_x = 16, local_size_y = 8, local_size_z = 1) in;
layout(push_constant) uniform PlFxaaConstants {
  uvec2 pl_fxaa_size;
  vec2 pl_fxaa_size_inv;
};
layout(set = 0, binding = 0) uniform sampler2D pl_fxaa_source;
layout(set = 1, binding = 0, rgb10_a2) uniform writeonly image2D pl_fxaa_dest;
float PlLuma(vec3 rgb) { return dot(rgb, vec3(0.299, 0.587, 0.114)); }
void main() {
  uvec2 pixel = gl_GlobalInvocationID.xy;
  if (any(greaterThanEqual(pixel, pl_fxaa_size))) return;
  vec2 uv = (vec2(pixel) + 0.5) * pl_fxaa_size_inv;
  vec2 texel = pl_fxaa_size_inv;
  vec4 m = textureLod(pl_fxaa_source, uv, 0.0);
  float luma_nw = textureLod(pl_fxaa_source, uv + vec2(-1.0, -1.0) * texel, 0.0).a;
  float luma_ne = textureLod(pl_fxaa_source, uv + vec2(1.0, -1.0) * texel, 0.0).a;
  float luma_sw = textureLod(pl_fxaa_source, uv + vec2(-1.0, 1.0) * texel, 0.0).a;
  float luma_se = textureLod(pl_fxaa_source, uv + vec2(1.0, 1.0) * texel, 0.0).a;
  float luma_min = min(m.a, min(min(luma_nw, luma_ne), min(luma_sw, luma_se)));
  float luma_max = max(m.a, max(max(luma_nw, luma_ne), max(luma_sw, luma_se)));
  vec3 result = m.rgb;
  if (luma_max - luma_min >= max(PL_FXAA_EDGE_THRESHOLD_MIN, luma_max * PL_FXAA_EDGE_THRESHOLD)) {
    vec2 dir = vec2(-((luma_nw + luma_ne) - (luma_sw + luma_se)),
                    (luma_nw + luma_sw) - (luma_ne + luma_se));
    float reduce = max((luma_nw + luma_ne + luma_sw + luma_se) * (0.25 * 0.125), 1.0 / 128.0);
    dir = clamp(dir / (min(abs(dir.x), abs(dir.y)) + reduce), vec2(-PL_FXAA_SPAN),
                vec2(PL_FXAA_SPAN)) * texel;
    vec3 a = 0.5 * (textureLod(pl_fxaa_source, uv + dir * (1.0 / 3.0 - 0.5), 0.0).rgb +
                    textureLod(pl_fxaa_source, uv + dir * (2.0 / 3.0 - 0.5), 0.0).rgb);
    vec3 b = a * 0.5 + 0.25 * (textureLod(pl_fxaa_source, uv - dir * 0.5, 0.0).rgb +
                               textureLod(pl_fxaa_source, uv + dir * 0.5, 0.0).rgb);
    float luma_b = PlLuma(b);
    result = (luma_b < luma_min || luma_b > luma_max) ? a : b;
  }
  imageStore(pl_fxaa_dest, ivec2(pixel), vec4(result, 1.0));
}
)";

// The version directive has to be the first line, with the defines ahead of the body that uses
// them. Fixed decimals make each number a GLSL float literal, 8 becoming "8.0". The body is passed
// as an argument and not as part of the format string, since its braces would otherwise be parsed
// as replacement fields.
std::string FxaaSource(float edge_threshold, float edge_threshold_min, float span) {
  return fmt::format(
      "#version 450\n#define PL_FXAA_EDGE_THRESHOLD {:.4f}\n#define PL_FXAA_EDGE_THRESHOLD_MIN "
      "{:.4f}\n#define PL_FXAA_SPAN {:.1f}\n{}",
      edge_threshold, edge_threshold_min, span, kFxaaBody);
}

// The gamma application with the source's red and blue exchanged, for
// devices whose image views cannot swizzle components: the same lookups as
// the embedded shaders, fed the sample's .bgr. Options are prepended.
constexpr const char* kApplyGammaRedBlueFallbackBody = R"(
#extension GL_EXT_samplerless_texture_functions : require
#ifdef PL_PWL
layout(set = 0, binding = 0) uniform utextureBuffer pl_apply_gamma_ramp;
#else
layout(set = 0, binding = 0) uniform textureBuffer pl_apply_gamma_ramp;
#endif
layout(set = 1, binding = 0) uniform texture2D pl_apply_gamma_source;
#ifdef PL_COMPUTE
layout(local_size_x = 16, local_size_y = 8, local_size_z = 1) in;
#ifdef PL_LUMA
layout(set = 2, binding = 0, rgba16f) uniform writeonly image2D pl_apply_gamma_dest;
#else
layout(set = 2, binding = 0, rgb10_a2) uniform writeonly image2D pl_apply_gamma_dest;
#endif
layout(push_constant) uniform PlApplyGammaRampConstants {
  uvec2 pl_apply_gamma_size;
};
#else
layout(location = 0) out vec4 pl_apply_gamma_color;
#endif
#ifdef PL_PWL
vec3 PlApplyGamma(vec3 source) {
  uvec3 s = uvec3(source * 1023.0 + 0.5);
  vec3 result;
  for (int c = 0; c < 3; ++c) {
    uvec2 pwl = texelFetch(pl_apply_gamma_ramp, int((s[c] >> 3u) * 3u + uint(c))).xy;
    float value = float(pwl.x) + float(s[c] & 7u) * float(pwl.y) * 0.125;
    result[c] = clamp(value * 1.52737048e-05, 0.0, 1.0);
  }
  return result;
}
#else
vec3 PlApplyGamma(vec3 source) {
  uvec3 s = uvec3(source * 255.0 + 0.5);
  return vec3(texelFetch(pl_apply_gamma_ramp, int(s.r)).b,
              texelFetch(pl_apply_gamma_ramp, int(s.g)).g,
              texelFetch(pl_apply_gamma_ramp, int(s.b)).r);
}
#endif
void main() {
#ifdef PL_COMPUTE
  uvec2 pixel = gl_GlobalInvocationID.xy;
  if (any(greaterThanEqual(pixel, pl_apply_gamma_size))) return;
#else
  uvec2 pixel = uvec2(gl_FragCoord.xy);
#endif
  vec3 rgb = PlApplyGamma(texelFetch(pl_apply_gamma_source, ivec2(pixel), 0).bgr);
#ifdef PL_LUMA
  vec4 color = vec4(rgb, dot(rgb, vec3(0.299, 0.587, 0.114)));
#else
  vec4 color = vec4(rgb, 1.0);
#endif
#ifdef PL_COMPUTE
  imageStore(pl_apply_gamma_dest, ivec2(pixel), color);
#else
  pl_apply_gamma_color = color;
#endif
}
)";

}  // namespace

// Builds one of eight variants of the shared body by prepending defines after the version line.
// The choice also fixes the interface: compute adds the destination image at set 2 and an 8-byte
// push constant, so it needs the compute pipeline layout. Luma in compute switches the destination
// to rgba16f, because two bits of alpha in rgb10_a2 could not carry it.
std::string VulkanCommandProcessor::GetApplyGammaRedBlueFallbackSource(bool compute, bool pwl,
                                                                       bool luma) {
  std::string source = "#version 450\n";
  if (compute) source += "#define PL_COMPUTE\n";
  if (pwl) source += "#define PL_PWL\n";
  if (luma) source += "#define PL_LUMA\n";
  source += kApplyGammaRedBlueFallbackBody;
  return source;
}

// Both texts are built on the first call and live until the process ends, so the returned
// reference stays valid. The extreme form smooths weaker edges over a wider span. With lumas from
// 0.45 to 0.5 the contrast is 0.05: the normal threshold is max(0.0833, 0.083), so the pixel is
// left alone, while the extreme one is max(0.0312, 0.0315), so it is smoothed.
const std::string& VulkanCommandProcessor::GetFxaaSource(bool extreme) {
  static const std::string normal = FxaaSource(0.166f, 0.0833f, 8.0f);
  static const std::string extreme_quality = FxaaSource(0.063f, 0.0312f, 12.0f);
  return extreme ? extreme_quality : normal;
}

// The size is in bytes although the code is given as words, so callers holding a vector multiply
// its size by four. Nothing is logged here: a null handle tells the caller, which knows the
// object's name. The caller owns the module that is returned.
VkShaderModule VulkanCommandProcessor::CreatePresentationShaderModule(const std::uint32_t* code,
                                                                     std::size_t size_bytes) {
  const ui::vulkan::VulkanDevice* vulkan_device = GetVulkanDevice();
  VkShaderModuleCreateInfo info = {};
  info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  info.codeSize = size_bytes;
  info.pCode = code;
  VkShaderModule module;
  if (vulkan_device->functions().vkCreateShaderModule(vulkan_device->device(), &info, nullptr,
                                                      &module) != VK_SUCCESS) {
    return VK_NULL_HANDLE;
  }
  return module;
}

// Takes over the module and destroys it whether or not the pipeline was made. A null module gives
// a null pipeline, which lets callers pass the result of CreatePresentationShaderModule directly
// and check for failure once.
VkPipeline VulkanCommandProcessor::CreatePresentationComputePipeline(VkShaderModule module,
                                                                    VkPipelineLayout layout) {
  if (module == VK_NULL_HANDLE) return VK_NULL_HANDLE;
  const ui::vulkan::VulkanDevice* vulkan_device = GetVulkanDevice();
  VkComputePipelineCreateInfo info = {};
  info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = module;
  // The entry point name has to match the shader's; the GLSL texts in this file define main.
  info.stage.pName = "main";
  info.layout = layout;
  VkPipeline pipeline;
  const VkResult result = vulkan_device->functions().vkCreateComputePipelines(
      vulkan_device->device(), VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
  // Vulkan lets a module go as soon as pipeline creation has returned, so this comes before the
  // result is looked at and covers the failure path too.
  vulkan_device->functions().vkDestroyShaderModule(vulkan_device->device(), module, nullptr);
  return result == VK_SUCCESS ? pipeline : VK_NULL_HANDLE;
}

// The modules are only borrowed, unlike in the compute counterpart, because one vertex module
// serves several pipelines. The layout and the render pass are read from members, so both must
// have been created before the first call.
VkPipeline VulkanCommandProcessor::CreateApplyGammaGraphicsPipeline(
    VkShaderModule vertex_module, VkShaderModule fragment_module) {
  ui::vulkan::util::ColorPassPipelineDesc desc;
  desc.vertex_shader = vertex_module;
  desc.fragment_shader = fragment_module;
  desc.layout = swap_apply_gamma_pipeline_layout_;
  desc.render_pass = swap_apply_gamma_render_pass_;
  return ui::vulkan::util::CreateColorPassPipeline(GetVulkanDevice(), desc);
}

namespace {

// Compiles one red/blue fallback text; a warning naming the object on
// failure.
bool CompileRedBlueFallback(const VulkanCommandProcessor& processor, const char* name,
                            VkShaderStageFlags stage, bool pwl, bool luma,
                            std::vector<std::uint32_t>& spirv) {
  // The stage alone decides whether the compute variant of the text is requested, so the two
  // cannot disagree. The source string is a temporary that lives until the call expression ends,
  // long enough for its c_str() to be read by the compiler.
  std::string error;
  if (!processor.CompileGlslToSpirv(stage,
                                    VulkanCommandProcessor::GetApplyGammaRedBlueFallbackSource(
                                        stage == VK_SHADER_STAGE_COMPUTE_BIT, pwl, luma)
                                        .c_str(),
                                    spirv, error)) {
    QEL_LOG_WARN(log::gpu(), "Failed to compile {} shader to SPIR-V: {}", name, error);
    return false;
  }
  return true;
}

}  // namespace

// Accepts a null handle and leaves null behind, so it can be called on a slot that was never
// filled, or twice on the same one.
void VulkanCommandProcessor::DestroyPresentationPipeline(VkPipeline& pipeline) {
  const ui::vulkan::VulkanDevice* vulkan_device = GetVulkanDevice();
  if (pipeline != VK_NULL_HANDLE) {
    vulkan_device->functions().vkDestroyPipeline(vulkan_device->device(), pipeline, nullptr);
  }
  pipeline = VK_NULL_HANDLE;
}

// The vertex module stays the caller's and must outlive this call. Failures are logged and leave
// that slot null without being returned, so setup goes on. No luma variant is made here; those
// exist as fallbacks in compute form only.
void VulkanCommandProcessor::CreateSwapRedBlueFallbackGraphicsPipelines(
    VkShaderModule vertex_module) {
  const ui::vulkan::VulkanDevice* vulkan_device = GetVulkanDevice();
  const auto& dfn = vulkan_device->functions();
  const VkDevice device = vulkan_device->device();
  // One row per pipeline: the name used in warnings, the ramp kind, and the member that receives
  // the handle.
  struct Fallback {
    const char* name;
    bool pwl;
    VkPipeline* pipeline;
  };
  const Fallback fallbacks[] = {
      {"swap gamma table red/blue fallback", false, &swap_apply_gamma_table_fallback_pipeline_},
      {"swap gamma PWL red/blue fallback", true, &swap_apply_gamma_pwl_fallback_pipeline_},
  };
  for (const Fallback& fallback : fallbacks) {
    // Releases what the slot held, so a repeated run does not leak it, and makes sure that a later
    // failure in this iteration leaves null.
    DestroyPresentationPipeline(*fallback.pipeline);
    std::vector<std::uint32_t> spirv;
    // The last flag is luma, off for both graphics fallbacks. A failed compile has been logged by
    // the helper, and the loop moves on so one bad variant does not cost the other.
    if (!CompileRedBlueFallback(*this, fallback.name, VK_SHADER_STAGE_FRAGMENT_BIT, fallback.pwl,
                                false, spirv)) {
      continue;
    }
    const VkShaderModule fragment_module =
        CreatePresentationShaderModule(spirv.data(), spirv.size() * sizeof(std::uint32_t));
    if (fragment_module == VK_NULL_HANDLE) {
      QEL_LOG_WARN(log::gpu(), "Failed to create {} shader module", fallback.name);
      continue;
    }
    *fallback.pipeline = CreateApplyGammaGraphicsPipeline(vertex_module, fragment_module);
    // The fragment module belongs to this iteration, since CreateApplyGammaGraphicsPipeline does
    // not take it over. It goes before the result is checked, so both outcomes release it.
    dfn.vkDestroyShaderModule(device, fragment_module, nullptr);
    if (*fallback.pipeline == VK_NULL_HANDLE) {
      QEL_LOG_WARN(log::gpu(), "Failed to create {} pipeline", fallback.name);
    }
  }
}

// Covers all four combinations of ramp kind and luma, the luma ones writing the alpha that FXAA
// reads. As in the graphics form, a failure leaves a null slot and a warning. The compute pipeline
// layout must exist already.
void VulkanCommandProcessor::CreateSwapRedBlueFallbackComputePipelines() {
  struct Fallback {
    const char* name;
    bool pwl;
    bool luma;
    VkPipeline* pipeline;
  };
  const Fallback fallbacks[] = {
      {"swap gamma table compute red/blue fallback", false, false,
       &swap_apply_gamma_table_fallback_compute_pipeline_},
      {"swap gamma PWL compute red/blue fallback", true, false,
       &swap_apply_gamma_pwl_fallback_compute_pipeline_},
      {"swap gamma table FXAA-luma compute red/blue fallback", false, true,
       &swap_apply_gamma_table_luma_fallback_compute_pipeline_},
      {"swap gamma PWL FXAA-luma compute red/blue fallback", true, true,
       &swap_apply_gamma_pwl_luma_fallback_compute_pipeline_},
  };
  for (const Fallback& fallback : fallbacks) {
    DestroyPresentationPipeline(*fallback.pipeline);
    std::vector<std::uint32_t> spirv;
    if (!CompileRedBlueFallback(*this, fallback.name, VK_SHADER_STAGE_COMPUTE_BIT, fallback.pwl,
                                fallback.luma, spirv)) {
      continue;
    }
    *fallback.pipeline = CreatePresentationComputePipeline(
        CreatePresentationShaderModule(spirv.data(), spirv.size() * sizeof(std::uint32_t)),
        swap_apply_gamma_compute_pipeline_layout_);
    // A module that could not be created arrives here as a null pipeline as well, so this one
    // warning stands for both failures.
    if (*fallback.pipeline == VK_NULL_HANDLE) {
      QEL_LOG_WARN(log::gpu(), "Failed to create {} pipeline", fallback.name);
    }
  }
}

// The order follows the dependencies: ramp buffers, their views, set layouts, pool and sets,
// sampler, pipeline layouts, render pass, then pipelines. False means a required object is
// missing; whatever was made before it stays in the members for ShutdownPresentationResources to
// release. The compute, FXAA, fallback and downscale pipelines are optional and only warn.
bool VulkanCommandProcessor::InitializePresentationResources() {
  const ui::vulkan::VulkanDevice* vulkan_device = GetVulkanDevice();
  const auto& dfn = vulkan_device->functions();
  const VkDevice device = vulkan_device->device();
  const bool swizzles = vulkan_device->properties().imageViewFormatSwizzle;
  // UINT32_MAX is no frame index, so neither ramp counts as present in any copy yet.
  gamma_ramp_256_entry_table_current_frame_ = UINT32_MAX;
  gamma_ramp_pwl_current_frame_ = UINT32_MAX;

  // The ramps: preferably three copies in one mapped device-local buffer
  // (one per frame in flight), else one device-local copy fed from an
  // upload buffer of three.
  {
    VkBufferCreateInfo buffer_info = {};
    buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    // With three frames in flight this is 3 * 2560 = 7680 bytes. Transfer usage is not needed,
    // because in this arrangement the processor writes the ramps through the mapping.
    buffer_info.size = kGammaRampCopySize * kMaxFramesInFlight;
    buffer_info.usage = VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT;
    buffer_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (dfn.vkCreateBuffer(device, &buffer_info, nullptr, &gamma_ramp_buffer_) == VK_SUCCESS) {
      VkMemoryRequirements requirements;
      dfn.vkGetBufferMemoryRequirements(device, gamma_ramp_buffer_, &requirements);
      const auto& types = vulkan_device->memory_types();
      // Each mask has one bit per memory type, so the AND leaves the types this buffer may use
      // that are both in device memory and mappable. Zero is an ordinary result, for instance on
      // devices with separate memory and no such window, and leads to the upload path.
      const std::uint32_t allowed =
          requirements.memoryTypeBits & types.device_local & types.host_visible;
      // Types without host caching are preferred, and a cached one is taken only if nothing else
      // is left. With allowed 0b1100 and type 3 cached, uncached is 0b0100 and type 2 is picked.
      const std::uint32_t uncached = allowed & ~types.host_cached;
      const std::uint32_t chosen = uncached ? uncached : allowed;
      bool made = false;
      // Guards the bit scan below, whose result is undefined for zero.
      if (chosen) {
        VkMemoryAllocateInfo allocate_info = {};
        allocate_info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        allocate_info.allocationSize = requirements.size;
        // The lowest set bit is taken: Vulkan lists memory types so that, among comparable ones,
        // the earlier performs at least as well.
        allocate_info.memoryTypeIndex = std::uint32_t(__builtin_ctz(chosen));
        // Declared outside the condition because the allocation call reads it through pNext, so it
        // has to be alive until then. It is chained only when the extension is enabled.
        VkMemoryDedicatedAllocateInfo dedicated_info = {};
        dedicated_info.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
        if (vulkan_device->extensions().khr_dedicated_allocation) {
          dedicated_info.buffer = gamma_ramp_buffer_;
          allocate_info.pNext = &dedicated_info;
        }
        // The chain stops at the first failure, so binding needs the allocation and mapping needs
        // the binding. The buffer counts as made only when all three succeed.
        if (dfn.vkAllocateMemory(device, &allocate_info, nullptr, &gamma_ramp_buffer_memory_) ==
                VK_SUCCESS &&
            dfn.vkBindBufferMemory(device, gamma_ramp_buffer_, gamma_ramp_buffer_memory_, 0) ==
                VK_SUCCESS &&
            dfn.vkMapMemory(device, gamma_ramp_buffer_memory_, 0, VK_WHOLE_SIZE, 0,
                            &gamma_ramp_mapping_) == VK_SUCCESS) {
          // Kept for whoever writes through the mapping: the type was not chosen for being
          // coherent, and flushing non-coherent memory depends on the type and on the allocation
          // size.
          gamma_ramp_mapped_memory_type_ = allocate_info.memoryTypeIndex;
          gamma_ramp_mapped_memory_size_ = allocate_info.allocationSize;
          made = true;
        }
      }
      // Undoes a partial attempt completely. The null buffer handle is what sends the code below
      // to the upload arrangement, so it must not survive a failed allocation, binding or mapping.
      if (!made) {
        if (gamma_ramp_buffer_memory_ != VK_NULL_HANDLE) {
          dfn.vkFreeMemory(device, gamma_ramp_buffer_memory_, nullptr);
          gamma_ramp_buffer_memory_ = VK_NULL_HANDLE;
        }
        dfn.vkDestroyBuffer(device, gamma_ramp_buffer_, nullptr);
        gamma_ramp_buffer_ = VK_NULL_HANDLE;
        gamma_ramp_mapping_ = nullptr;
      }
    } else {
      // The handle is reset explicitly since its value is not to be relied on after a failed
      // creation, and it is tested next.
      gamma_ramp_buffer_ = VK_NULL_HANDLE;
    }
  }
  // From here on the number of copies tells the arrangements apart: one per frame in flight when
  // the shaders read the mapped buffer directly, a single one when it is filled by transfers.
  if (gamma_ramp_buffer_ != VK_NULL_HANDLE) {
    gamma_ramp_buffer_copies_ = kMaxFramesInFlight;
  } else {
    gamma_ramp_buffer_copies_ = 1;
    // Here the shaders' buffer cannot be written by the processor, hence the transfer destination
    // usage. One copy is enough because the updates are ordered on the GPU, with the per-frame
    // copies kept in the upload buffer instead.
    if (!ui::vulkan::util::CreateDedicatedAllocationBuffer(
            vulkan_device, kGammaRampCopySize,
            VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
            ui::vulkan::util::MemoryPurpose::kDeviceLocal, gamma_ramp_buffer_,
            gamma_ramp_buffer_memory_)) {
      QEL_LOG_ERROR(log::gpu(), "Failed to create the gamma ramp buffer");
      return false;
    }
    // Three copies again, so writing a new ramp need not touch one that a frame in flight is still
    // copying from. The memory type and size reported are those of this buffer, as it is the one
    // that gets mapped in this arrangement.
    if (!ui::vulkan::util::CreateDedicatedAllocationBuffer(
            vulkan_device, kGammaRampCopySize * kMaxFramesInFlight,
            VK_BUFFER_USAGE_TRANSFER_SRC_BIT, ui::vulkan::util::MemoryPurpose::kUpload,
            gamma_ramp_upload_buffer_, gamma_ramp_upload_buffer_memory_,
            &gamma_ramp_mapped_memory_type_, &gamma_ramp_mapped_memory_size_)) {
      QEL_LOG_ERROR(log::gpu(), "Failed to create the gamma ramp upload buffer");
      return false;
    }
    // Mapped once for the whole lifetime and released with the memory. On failure the pointer is
    // cleared, so it cannot be taken for a valid mapping, and setup fails because the ramps could
    // not be filled any other way.
    if (dfn.vkMapMemory(device, gamma_ramp_upload_buffer_memory_, 0, VK_WHOLE_SIZE, 0,
                        &gamma_ramp_upload_mapping_) != VK_SUCCESS) {
      gamma_ramp_upload_mapping_ = nullptr;
      QEL_LOG_ERROR(log::gpu(), "Failed to map the gamma ramp upload buffer");
      return false;
    }
  }

  // Views: the table views of every copy, then the PWL views.
  {
    VkBufferViewCreateInfo view_info = {};
    view_info.sType = VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO;
    view_info.buffer = gamma_ramp_buffer_;
    // Tables take the even view indices and PWL ramps the odd ones: with three copies, 0, 2 and 4
    // against 1, 3 and 5. The descriptor sets written below use the same numbering.
    for (std::uint32_t i = 0; i < gamma_ramp_buffer_copies_; ++i) {
      // In this format R is the lowest ten bits. The shader text reads red from .b and blue from
      // .r, so a table entry holds blue in bits 0-9 and red in bits 20-29.
      view_info.format = VK_FORMAT_A2B10G10R10_UNORM_PACK32;
      view_info.offset = kGammaRampCopySize * i;
      view_info.range = kGammaRampTableSize;
      if (dfn.vkCreateBufferView(device, &view_info, nullptr, &gamma_ramp_buffer_views_[i * 2]) !=
          VK_SUCCESS) {
        QEL_LOG_ERROR(log::gpu(), "Failed to create a 256-entry table gamma ramp buffer view");
        return false;
      }
    }
    for (std::uint32_t i = 0; i < gamma_ramp_buffer_copies_; ++i) {
      // Unsigned integers, not normalized values: the shader needs the raw base in x and delta in
      // y to interpolate before it scales the result. This view starts right after the table of
      // the same copy.
      view_info.format = VK_FORMAT_R16G16_UINT;
      view_info.offset = kGammaRampCopySize * i + kGammaRampTableSize;
      view_info.range = kGammaRampPwlSize;
      if (dfn.vkCreateBufferView(device, &view_info, nullptr,
                                 &gamma_ramp_buffer_views_[i * 2 + 1]) != VK_SUCCESS) {
        QEL_LOG_ERROR(log::gpu(), "Failed to create a PWL gamma ramp buffer view");
        return false;
      }
    }
  }

  // Descriptor set layouts of one binding each.
  {
    // One row per layout, with the member to fill and the message to log if that fails.
    struct LayoutSpec {
      VkDescriptorType type;
      VkShaderStageFlags stages;
      VkDescriptorSetLayout* layout;
      const char* error;
    };
    // The ramp and source layouts are visible to both fragment and compute stages, so the same
    // sets serve either form of the gamma pass. The combined sampler and the storage image are
    // used by compute alone.
    const LayoutSpec specs[] = {
        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
         VK_SHADER_STAGE_FRAGMENT_BIT | VK_SHADER_STAGE_COMPUTE_BIT,
         &swap_descriptor_set_layout_sampled_image_,
         "Failed to create the presentation sampled image descriptor set layout"},
        {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER,
         VK_SHADER_STAGE_FRAGMENT_BIT | VK_SHADER_STAGE_COMPUTE_BIT,
         &swap_descriptor_set_layout_uniform_texel_buffer_,
         "Failed to create the presentation uniform texel buffer descriptor set layout"},
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_SHADER_STAGE_COMPUTE_BIT,
         &swap_descriptor_set_layout_combined_image_sampler_,
         "Failed to create the presentation combined image sampler descriptor set layout"},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_SHADER_STAGE_COMPUTE_BIT,
         &swap_descriptor_set_layout_storage_image_,
         "Failed to create the presentation storage image descriptor set layout"},
    };
    for (const LayoutSpec& spec : specs) {
      VkDescriptorSetLayoutBinding binding = {};
      binding.binding = 0;
      binding.descriptorType = spec.type;
      binding.descriptorCount = 1;
      binding.stageFlags = spec.stages;
      VkDescriptorSetLayoutCreateInfo layout_info = {};
      layout_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
      layout_info.bindingCount = 1;
      layout_info.pBindings = &binding;
      // A failed slot is nulled so that shutdown does not destroy an undefined handle; layouts
      // made in earlier iterations are left for it to release.
      if (dfn.vkCreateDescriptorSetLayout(device, &layout_info, nullptr, spec.layout) !=
          VK_SUCCESS) {
        *spec.layout = VK_NULL_HANDLE;
        QEL_LOG_ERROR(log::gpu(), "{}", spec.error);
        return false;
      }
    }
  }

  // The pool and its sets: two ramp sets per copy, and per frame in flight
  // one of each image set.
  {
    // A table set and a PWL set for each copy: six with the mapped buffer, two with the single
    // copy.
    const std::uint32_t ramp_sets = gamma_ramp_buffer_copies_ * 2;
    // Storage images count twice per frame because the gamma pass and the FXAA pass each write a
    // destination of their own.
    const VkDescriptorPoolSize pool_sizes[] = {
        {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, ramp_sets},
        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, kMaxFramesInFlight},
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kMaxFramesInFlight},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, kMaxFramesInFlight * 2},
    };
    // The four image sets per frame are the gamma source, the gamma destination, the FXAA source
    // and the FXAA destination. With three frames that makes 6 + 12 = 18 sets, or 2 + 12 = 14 with
    // a single ramp copy. Adding a kind of set means raising both this and the matching pool size.
    swap_descriptor_set_count_ = ramp_sets + kMaxFramesInFlight * 4;
    VkDescriptorPoolCreateInfo pool_info = {};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool_info.maxSets = swap_descriptor_set_count_;
    pool_info.poolSizeCount = std::uint32_t(std::size(pool_sizes));
    pool_info.pPoolSizes = pool_sizes;
    swap_descriptor_texel_buffer_count_ = ramp_sets;
    if (dfn.vkCreateDescriptorPool(device, &pool_info, nullptr, &swap_descriptor_pool_) !=
        VK_SUCCESS) {
      swap_descriptor_pool_ = VK_NULL_HANDLE;
      QEL_LOG_ERROR(log::gpu(), "Failed to create the presentation descriptor pool");
      return false;
    }
    // Allocates several sets of one layout. The log message comes from the caller, as the calls
    // differ in what the sets are for.
    auto allocate = [&](VkDescriptorSetLayout layout, std::uint32_t count, VkDescriptorSet* sets,
                        const char* error) {
      // Vulkan wants one layout per set, so the same handle is repeated. The array fits the
      // largest request, the ramp sets, since there are at most kMaxFramesInFlight copies with two
      // sets each.
      VkDescriptorSetLayout layouts[kMaxFramesInFlight * 2];
      for (std::uint32_t i = 0; i < count; ++i) layouts[i] = layout;
      VkDescriptorSetAllocateInfo allocate_info = {};
      allocate_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
      allocate_info.descriptorPool = swap_descriptor_pool_;
      allocate_info.descriptorSetCount = count;
      allocate_info.pSetLayouts = layouts;
      if (dfn.vkAllocateDescriptorSets(device, &allocate_info, sets) != VK_SUCCESS) {
        QEL_LOG_ERROR(log::gpu(), "{}", error);
        return false;
      }
      return true;
    };
    // The first failure ends the chain, and sets allocated until then are released together with
    // the pool. The arrays for images hold one set per frame in flight, so a frame can rewrite its
    // own without touching those still in use.
    if (!allocate(swap_descriptor_set_layout_uniform_texel_buffer_, ramp_sets,
                  swap_descriptors_gamma_ramp_,
                  "Failed to allocate the gamma ramp descriptor sets") ||
        !allocate(swap_descriptor_set_layout_sampled_image_, kMaxFramesInFlight,
                  swap_descriptors_source_,
                  "Failed to allocate the presentation source image descriptor sets") ||
        !allocate(swap_descriptor_set_layout_combined_image_sampler_, kMaxFramesInFlight,
                  swap_descriptors_fxaa_source_,
                  "Failed to allocate the presentation FXAA source image descriptor sets") ||
        !allocate(swap_descriptor_set_layout_storage_image_, kMaxFramesInFlight,
                  swap_descriptors_destination_,
                  "Failed to allocate the presentation destination storage image descriptor "
                  "sets") ||
        !allocate(swap_descriptor_set_layout_storage_image_, kMaxFramesInFlight,
                  swap_descriptors_fxaa_destination_,
                  "Failed to allocate the presentation FXAA destination storage image "
                  "descriptor sets")) {
      return false;
    }
    // Ramp sets are pointed at their views once, because the views stay the same until shutdown;
    // only the buffer contents change. Set i gets view i, so even sets are tables and odd ones PWL
    // ramps. The image sets receive nothing here.
    VkWriteDescriptorSet writes[kMaxFramesInFlight * 2] = {};
    for (std::uint32_t i = 0; i < ramp_sets; ++i) {
      writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
      writes[i].dstSet = swap_descriptors_gamma_ramp_[i];
      writes[i].descriptorCount = 1;
      writes[i].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
      writes[i].pTexelBufferView = &gamma_ramp_buffer_views_[i];
    }
    dfn.vkUpdateDescriptorSets(device, ramp_sets, writes, 0, nullptr);
  }

  {
    // The FXAA shader samples between texels along the edge, which needs linear filtering.
    // Clamping keeps samples just outside the image from wrapping to the opposite side, and with a
    // LOD range of 0 only the base level is read.
    VkSamplerCreateInfo sampler_info = {};
    sampler_info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    sampler_info.magFilter = VK_FILTER_LINEAR;
    sampler_info.minFilter = VK_FILTER_LINEAR;
    sampler_info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sampler_info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler_info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler_info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler_info.maxAnisotropy = 1.0f;
    sampler_info.minLod = 0.0f;
    sampler_info.maxLod = 0.0f;
    sampler_info.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
    if (dfn.vkCreateSampler(device, &sampler_info, nullptr, &swap_fxaa_sampler_) != VK_SUCCESS) {
      swap_fxaa_sampler_ = VK_NULL_HANDLE;
      QEL_LOG_ERROR(log::gpu(), "Failed to create the presentation FXAA sampler");
      return false;
    }
  }

  {
    // The position in the list becomes the set number in the shaders, so the order of the handles
    // matters as much as which ones are passed.
    auto make_layout = [&](std::initializer_list<VkDescriptorSetLayout> set_layouts,
                           std::uint32_t push_constant_size, VkPipelineLayout& layout,
                           const char* error) {
      const std::vector<VkDescriptorSetLayout> sets(set_layouts);
      // Filled in even when the size is 0, which Vulkan would not accept for a range; the count of
      // 0 below then keeps it from being read.
      VkPushConstantRange range = {VK_SHADER_STAGE_COMPUTE_BIT, 0, push_constant_size};
      VkPipelineLayoutCreateInfo layout_info = {};
      layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
      layout_info.setLayoutCount = std::uint32_t(sets.size());
      layout_info.pSetLayouts = sets.data();
      layout_info.pushConstantRangeCount = push_constant_size ? 1 : 0;
      layout_info.pPushConstantRanges = &range;
      if (dfn.vkCreatePipelineLayout(device, &layout_info, nullptr, &layout) != VK_SUCCESS) {
        layout = VK_NULL_HANDLE;
        QEL_LOG_ERROR(log::gpu(), "{}", error);
        return false;
      }
      return true;
    };
    // Ramp is set 0 and source set 1 in both gamma layouts, with the compute form adding its
    // destination as set 2. Its 8 bytes of constants are the image size as a uvec2. FXAA has
    // source and destination as sets 0 and 1, and its 16 bytes are the size followed by the
    // inverse size as a vec2.
    if (!make_layout({swap_descriptor_set_layout_uniform_texel_buffer_,
                      swap_descriptor_set_layout_sampled_image_},
                     0, swap_apply_gamma_pipeline_layout_,
                     "Failed to create the gamma ramp application pipeline layout") ||
        !make_layout({swap_descriptor_set_layout_uniform_texel_buffer_,
                      swap_descriptor_set_layout_sampled_image_,
                      swap_descriptor_set_layout_storage_image_},
                     8, swap_apply_gamma_compute_pipeline_layout_,
                     "Failed to create the gamma ramp application compute pipeline layout") ||
        !make_layout({swap_descriptor_set_layout_combined_image_sampler_,
                      swap_descriptor_set_layout_storage_image_},
                     16, swap_fxaa_pipeline_layout_,
                     "Failed to create the FXAA compute pipeline layout")) {
      return false;
    }
  }

  {
    // Writes of the previous use of the output image, and of this pass, are
    // ordered against the next color writes.
    ui::vulkan::util::ColorPassDependency color_writes;
    color_writes.src_stages = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    color_writes.src_access = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    color_writes.dst_stages = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    color_writes.dst_access = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    color_writes.flags = VK_DEPENDENCY_BY_REGION_BIT;
    ui::vulkan::util::ColorRenderPassDesc pass;
    // Images drawn to by the graphics gamma path must have this same format, as a framebuffer has
    // to match its render pass.
    pass.format = VK_FORMAT_A2B10G10R10_UNORM_PACK32;
    // The image is left as a color attachment, so any other use after the pass needs its own
    // transition.
    pass.final_layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    pass.before = color_writes;
    pass.after = color_writes;
    // Has to come before the graphics pipelines, which are created against this pass through the
    // member.
    swap_apply_gamma_render_pass_ = ui::vulkan::util::CreateColorRenderPass(vulkan_device, pass);
    if (swap_apply_gamma_render_pass_ == VK_NULL_HANDLE) {
      QEL_LOG_ERROR(log::gpu(), "Failed to create the gamma ramp application render pass");
      return false;
    }
  }

  // Graphics gamma pipelines from the embedded shaders.
  {
    // Entry i here is paired with entry i of the pipeline list below, so the two orders must stay
    // the same: table, PWL, table with luma, PWL with luma. The sizes are in bytes, as sizeof is
    // applied to the arrays themselves.
    const std::pair<const std::uint32_t*, std::size_t> fragment_code[] = {
        {apply_gamma_table_frag, sizeof(apply_gamma_table_frag)},
        {apply_gamma_pwl_frag, sizeof(apply_gamma_pwl_frag)},
        {apply_gamma_table_luma_frag, sizeof(apply_gamma_table_luma_frag)},
        {apply_gamma_pwl_luma_frag, sizeof(apply_gamma_pwl_luma_frag)},
    };
    // Starts as all null, which lets the cleanup run over the whole array however many modules
    // were created.
    VkShaderModule fragment_modules[4] = {};
    bool fragment_ok = true;
    for (std::size_t i = 0; i < 4; ++i) {
      fragment_modules[i] =
          CreatePresentationShaderModule(fragment_code[i].first, fragment_code[i].second);
      // The loop goes on after a failure, and the flag remembers it. Cleanup then handles every
      // case in the same way.
      fragment_ok = fragment_ok && fragment_modules[i] != VK_NULL_HANDLE;
    }
    // Called on each way out of this block, since the graphics pipeline helper does not take over
    // its modules.
    auto destroy_fragment_modules = [&] {
      for (VkShaderModule module : fragment_modules) {
        if (module != VK_NULL_HANDLE) dfn.vkDestroyShaderModule(device, module, nullptr);
      }
    };
    if (!fragment_ok) {
      destroy_fragment_modules();
      QEL_LOG_ERROR(log::gpu(), "Failed to create the gamma ramp application pixel shader modules");
      return false;
    }
    const VkShaderModule vertex_module =
        CreatePresentationShaderModule(apply_gamma_vert, sizeof(apply_gamma_vert));
    if (vertex_module == VK_NULL_HANDLE) {
      destroy_fragment_modules();
      QEL_LOG_ERROR(log::gpu(), "Failed to create the gamma ramp application vertex shader module");
      return false;
    }
    VkPipeline* pipelines[4] = {&swap_apply_gamma_table_pipeline_,
                                &swap_apply_gamma_pwl_pipeline_,
                                &swap_apply_gamma_table_luma_pipeline_,
                                &swap_apply_gamma_pwl_luma_pipeline_};
    bool pipelines_ok = true;
    for (std::size_t i = 0; i < 4; ++i) {
      *pipelines[i] = CreateApplyGammaGraphicsPipeline(vertex_module, fragment_modules[i]);
      // All four are attempted before the outcome is judged, so the modules can be released in one
      // place first.
      pipelines_ok = pipelines_ok && *pipelines[i] != VK_NULL_HANDLE;
    }
    // Without image-view swizzles the source's red and blue cannot be
    // exchanged by its view: the shaders do it.
    if (!swizzles) CreateSwapRedBlueFallbackGraphicsPipelines(vertex_module);
    // Comes after the fallback pipelines, which still need the vertex module destroyed just below.
    destroy_fragment_modules();
    dfn.vkDestroyShaderModule(device, vertex_module, nullptr);
    // Checked once the modules are gone, so this return leaks nothing. Any of the four missing is
    // fatal, while a missing red/blue fallback has only been logged.
    if (!pipelines_ok) {
      QEL_LOG_ERROR(log::gpu(), "Failed to create the gamma ramp application pipelines");
      return false;
    }
  }

  // Compute forms: optional, the graphics path covers for them.
  {
    // As for the descriptor layouts, a row names what to build and where to put it, but the
    // message is a warning.
    struct ComputeSpec {
      const std::uint32_t* code;
      std::size_t size;
      VkPipeline* pipeline;
      const char* warning;
    };
    const ComputeSpec specs[] = {
        {apply_gamma_table_comp, sizeof(apply_gamma_table_comp),
         &swap_apply_gamma_table_compute_pipeline_,
         "Failed to create the 256-entry table gamma ramp application compute pipeline, keeping "
         "graphics fallback"},
        {apply_gamma_table_luma_comp, sizeof(apply_gamma_table_luma_comp),
         &swap_apply_gamma_table_luma_compute_pipeline_,
         "Failed to create the 256-entry table gamma ramp application compute pipeline with luma "
         "output"},
        {apply_gamma_pwl_comp, sizeof(apply_gamma_pwl_comp),
         &swap_apply_gamma_pwl_compute_pipeline_,
         "Failed to create the PWL gamma ramp application compute pipeline"},
        {apply_gamma_pwl_luma_comp, sizeof(apply_gamma_pwl_luma_comp),
         &swap_apply_gamma_pwl_luma_compute_pipeline_,
         "Failed to create the PWL gamma ramp application compute pipeline with luma output"},
    };
    for (const ComputeSpec& spec : specs) {
      *spec.pipeline = CreatePresentationComputePipeline(
          CreatePresentationShaderModule(spec.code, spec.size),
          swap_apply_gamma_compute_pipeline_layout_);
      // The null left in the member is the sign that this form is not available, and setup
      // continues with the remaining ones.
      if (*spec.pipeline == VK_NULL_HANDLE) QEL_LOG_WARN(log::gpu(), "{}", spec.warning);
    }
  }

  // Separate from the graphics fallbacks because those needed the vertex module while it was
  // alive. These need just the compute layout, and a device with swizzles avoids the compilation
  // altogether.
  if (!swizzles) CreateSwapRedBlueFallbackComputePipelines();

  // FXAA, compiled from text.
  for (bool extreme : {false, true}) {
    // A reference to the member, so the assignment below stores the result for the swap and for
    // shutdown.
    VkPipeline& pipeline = extreme ? swap_fxaa_extreme_pipeline_ : swap_fxaa_pipeline_;
    std::vector<std::uint32_t> spirv;
    std::string error;
    if (!CompileGlslToSpirv(VK_SHADER_STAGE_COMPUTE_BIT, GetFxaaSource(extreme).c_str(), spirv,
                            error)) {
      if (extreme) {
        QEL_LOG_WARN(log::gpu(), "Failed to compile extreme FXAA compute shader to SPIR-V: {}",
                     error);
      } else {
        QEL_LOG_WARN(log::gpu(), "Failed to compile FXAA compute shader to SPIR-V: {}", error);
      }
      // The two qualities are independent: failing to compile the normal one does not keep the
      // extreme one from being tried.
      continue;
    }
    // The module is handed over and destroyed inside. The layout's 16 bytes of push constants are
    // what the text's constant block takes up.
    pipeline = CreatePresentationComputePipeline(
        CreatePresentationShaderModule(spirv.data(), spirv.size() * sizeof(std::uint32_t)),
        swap_fxaa_pipeline_layout_);
    if (pipeline == VK_NULL_HANDLE) {
      QEL_LOG_WARN(log::gpu(), "{}",
                   extreme ? "Failed to create the extreme-quality FXAA compute pipeline"
                           : "Failed to create the FXAA compute pipeline");
    }
  }

  // The scaled resolve readback's downscale: optional, scaled results are
  // then not read back.
  {
    // Borrowed from the processor's transient descriptor layouts, so shutdown here destroys the
    // pipeline layout built on it but not this handle.
    const VkDescriptorSetLayout set_layout = GetSingleTransientDescriptorLayout(
        SingleTransientDescriptorLayout::kStorageBufferPairCompute);
    // Six 32-bit values, 24 bytes; the shader's constant block has to fit within them.
    const VkPushConstantRange range = {VK_SHADER_STAGE_COMPUTE_BIT, 0, 6 * sizeof(std::uint32_t)};
    VkPipelineLayoutCreateInfo layout_info = {};
    layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &range;
    if (dfn.vkCreatePipelineLayout(device, &layout_info, nullptr,
                                   &resolve_downscale_pipeline_layout_) != VK_SUCCESS) {
      resolve_downscale_pipeline_layout_ = VK_NULL_HANDLE;
      QEL_LOG_WARN(log::gpu(), "Failed to create Vulkan resolve-downscale pipeline layout");
    } else {
      resolve_downscale_pipeline_ = CreatePresentationComputePipeline(
          CreatePresentationShaderModule(resolve_downscale_comp, sizeof(resolve_downscale_comp)),
          resolve_downscale_pipeline_layout_);
      // Without the pipeline the layout has no use, so it is dropped right away. After this block
      // there is never a layout without its pipeline.
      if (resolve_downscale_pipeline_ == VK_NULL_HANDLE) {
        QEL_LOG_WARN(log::gpu(), "Failed to create Vulkan resolve-downscale readback pipeline");
        dfn.vkDestroyPipelineLayout(device, resolve_downscale_pipeline_layout_, nullptr);
        resolve_downscale_pipeline_layout_ = VK_NULL_HANDLE;
      }
    }
  }
  // Reached also when optional pipelines are missing, so true does not mean that each pipeline
  // member is filled.
  return true;
}

// Works through the objects roughly in reverse order of creation. Each handle is tested and then
// nulled, so this also cleans up after an initialization that stopped halfway, and may run twice.
// Vulkan requires that no submission still uses these objects, so the GPU has to be done with them
// before the call.
void VulkanCommandProcessor::ShutdownPresentationResources() {
  const ui::vulkan::VulkanDevice* vulkan_device = GetVulkanDevice();
  const auto& dfn = vulkan_device->functions();
  const VkDevice device = vulkan_device->device();
  // The pipeline is null if its creation failed, and its layout is then null too, so both steps
  // have nothing to do.
  DestroyPresentationPipeline(resolve_downscale_pipeline_);
  if (resolve_downscale_pipeline_layout_ != VK_NULL_HANDLE) {
    dfn.vkDestroyPipelineLayout(device, resolve_downscale_pipeline_layout_, nullptr);
    resolve_downscale_pipeline_layout_ = VK_NULL_HANDLE;
  }
  DestroyPresentationPipeline(swap_fxaa_extreme_pipeline_);
  DestroyPresentationPipeline(swap_fxaa_pipeline_);
  // The red/blue fallbacks exist only on devices without view swizzles; elsewhere these calls find
  // null and do nothing.
  DestroyPresentationPipeline(swap_apply_gamma_pwl_luma_fallback_compute_pipeline_);
  DestroyPresentationPipeline(swap_apply_gamma_table_luma_fallback_compute_pipeline_);
  DestroyPresentationPipeline(swap_apply_gamma_pwl_fallback_compute_pipeline_);
  DestroyPresentationPipeline(swap_apply_gamma_table_fallback_compute_pipeline_);
  DestroyPresentationPipeline(swap_apply_gamma_pwl_fallback_pipeline_);
  DestroyPresentationPipeline(swap_apply_gamma_table_fallback_pipeline_);
  DestroyPresentationPipeline(swap_apply_gamma_pwl_luma_compute_pipeline_);
  DestroyPresentationPipeline(swap_apply_gamma_pwl_compute_pipeline_);
  DestroyPresentationPipeline(swap_apply_gamma_table_luma_compute_pipeline_);
  DestroyPresentationPipeline(swap_apply_gamma_table_compute_pipeline_);
  DestroyPresentationPipeline(swap_apply_gamma_pwl_luma_pipeline_);
  DestroyPresentationPipeline(swap_apply_gamma_table_luma_pipeline_);
  DestroyPresentationPipeline(swap_apply_gamma_pwl_pipeline_);
  DestroyPresentationPipeline(swap_apply_gamma_table_pipeline_);
  if (swap_apply_gamma_render_pass_ != VK_NULL_HANDLE) {
    dfn.vkDestroyRenderPass(device, swap_apply_gamma_render_pass_, nullptr);
    swap_apply_gamma_render_pass_ = VK_NULL_HANDLE;
  }
  // Addresses are listed so the loop can null the members themselves, not copies of the handles.
  for (VkPipelineLayout* layout : {&swap_fxaa_pipeline_layout_,
                                   &swap_apply_gamma_compute_pipeline_layout_,
                                   &swap_apply_gamma_pipeline_layout_}) {
    if (*layout != VK_NULL_HANDLE) dfn.vkDestroyPipelineLayout(device, *layout, nullptr);
    *layout = VK_NULL_HANDLE;
  }
  if (swap_fxaa_sampler_ != VK_NULL_HANDLE) {
    dfn.vkDestroySampler(device, swap_fxaa_sampler_, nullptr);
    swap_fxaa_sampler_ = VK_NULL_HANDLE;
  }
  // The sets go with their pool.
  if (swap_descriptor_pool_ != VK_NULL_HANDLE) {
    dfn.vkDestroyDescriptorPool(device, swap_descriptor_pool_, nullptr);
    swap_descriptor_pool_ = VK_NULL_HANDLE;
  }
  // These go after the pool whose sets were allocated with them, and after the pipeline layouts
  // that were built from them.
  for (VkDescriptorSetLayout* layout : {&swap_descriptor_set_layout_storage_image_,
                                        &swap_descriptor_set_layout_combined_image_sampler_,
                                        &swap_descriptor_set_layout_uniform_texel_buffer_,
                                        &swap_descriptor_set_layout_sampled_image_}) {
    if (*layout != VK_NULL_HANDLE) dfn.vkDestroyDescriptorSetLayout(device, *layout, nullptr);
    *layout = VK_NULL_HANDLE;
  }
  // Views are destroyed before the buffer they look into. The walk covers the whole array: with a
  // single ramp copy the entries beyond the first two were not created and are skipped as null.
  for (VkBufferView& view : gamma_ramp_buffer_views_) {
    if (view != VK_NULL_HANDLE) dfn.vkDestroyBufferView(device, view, nullptr);
    view = VK_NULL_HANDLE;
  }
  // Present only in the arrangement with a separate upload buffer. Buffer and memory are tested
  // apart, as setup may have stopped between them.
  if (gamma_ramp_upload_buffer_ != VK_NULL_HANDLE) {
    dfn.vkDestroyBuffer(device, gamma_ramp_upload_buffer_, nullptr);
    gamma_ramp_upload_buffer_ = VK_NULL_HANDLE;
  }
  if (gamma_ramp_upload_buffer_memory_ != VK_NULL_HANDLE) {
    // Unmapped with the memory.
    dfn.vkFreeMemory(device, gamma_ramp_upload_buffer_memory_, nullptr);
    gamma_ramp_upload_buffer_memory_ = VK_NULL_HANDLE;
  }
  // The pointer died with the memory, so it is cleared even though nothing has to be unmapped by
  // hand.
  gamma_ramp_upload_mapping_ = nullptr;
  if (gamma_ramp_buffer_ != VK_NULL_HANDLE) {
    dfn.vkDestroyBuffer(device, gamma_ramp_buffer_, nullptr);
    gamma_ramp_buffer_ = VK_NULL_HANDLE;
  }
  // Freeing also ends the persistent mapping that exists when this buffer is the mapped one, so
  // its pointer is cleared below.
  if (gamma_ramp_buffer_memory_ != VK_NULL_HANDLE) {
    dfn.vkFreeMemory(device, gamma_ramp_buffer_memory_, nullptr);
    gamma_ramp_buffer_memory_ = VK_NULL_HANDLE;
  }
  gamma_ramp_mapping_ = nullptr;
  // Back to values that describe no mapping: UINT32_MAX is not a memory type index, and a size of
  // 0 or a copy count of 0 cannot come from a completed setup.
  gamma_ramp_mapped_memory_type_ = UINT32_MAX;
  gamma_ramp_mapped_memory_size_ = 0;
  gamma_ramp_buffer_copies_ = 0;
}

}  // namespace qel::graphics::vulkan
