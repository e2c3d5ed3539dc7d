/*
 * Sets up and tears down the Vulkan objects behind the emulated EDRAM and orders GPU access to the
 * EDRAM buffer. Initialize lets ChoosePath pick host render targets or fragment shader interlock,
 * then creates the objects common to both paths and those of the chosen one; a failure after the
 * choice goes through Shutdown, which skips null handles. At run time, UseEdramBuffer switches the
 * buffer between kinds of access, MarkEdramBufferModified notes writes, and
 * CommitEdramBufferShaderWrites orders writes within one kind. These three share the current usage
 * and modification status.
 */
#include "graphics/vulkan/render_target_cache.h"

#include <algorithm>
#include <bit>
#include <string>

#include <fmt/format.h>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/render_target_cache_shaders.h"
#include "transfer_passthrough_vs.h"
#include "qel/core/logging.h"
#include "qel/graphics/flags.h"
#include "qel/ui/vulkan/single_layout_descriptor_set_pool.h"
#include "qel/ui/vulkan/vulkan_instance.h"
#include "qel/ui/vulkan/vulkan_upload_buffer_pool.h"
#include "qel/ui/vulkan/vulkan_util.h"

// Only the value "fsi" has an effect, and only on a device that can run that path; any other value
// starts from host render targets, which ChoosePath may still leave if the device falls short.
QEL_DEFINE_STRING(render_target_path_vulkan, "", "GPU/Vulkan",
                  "Vulkan render target implementation path")
    .lifecycle(qel::cvar::Lifecycle::kInitOnly);
QEL_DEFINE_BOOL(vulkan_direct_resolve_fast32, false, "GPU/Vulkan",
                "Resolve single-sampled 32bpp color render targets with a single compute dispatch "
                "reading the host render target directly, instead of the render target dump -> "
                "EDRAM buffer -> copy round trip (requires direct_host_resolve)");
QEL_DEFINE_BOOL(vulkan_deferred_resolve_clears, false, "GPU/Vulkan",
                "Defer resolve clears of host render targets and replay them inside the next "
                "render pass binding the render target, instead of a dedicated render pass with "
                "an attachment clear per resolve");
// Consulted last in ChoosePath: it matters only when transfers on the host path cannot be
// bit-exact and the interlock path is impossible. Without it, initialization fails in that case.
QEL_DEFINE_BOOL(vulkan_allow_inexact_rt_transfers, false, "GPU/Vulkan",
                "Allow the host render target path on devices lacking integer sampled-image MSAA "
                "or UINT transfer format support, degrading render target ownership transfers "
                "from bit-exact to approximate (for non-conformant drivers such as "
                "Vulkan-on-D3D12, where the fragment shader interlock path is unavailable)")
    .lifecycle(qel::cvar::Lifecycle::kInitOnly);

namespace qel::graphics::vulkan {

namespace {

// The size at 1x1 draw resolution; Initialize multiplies it by both scales.
constexpr std::uint32_t kEdramSizeBytes = 10 * 1024 * 1024;
constexpr std::size_t kTransferVertexBufferPageSize = 2 * 1024 * 1024;

const char* Availability(bool available) { return available ? "available" : "unavailable"; }

// Set and push-constant masks of the ownership-transfer pipeline layouts:
// set bit 0 the host depth buffer, 1 host depth and stencil textures, 2
// depth and stencil textures, 3 the colour texture; push-constant bit 0
// host_depth_address, 1 address, 2 stencil_mask.
struct TransferPipelineLayoutInfo {
  std::uint32_t set_mask;
  std::uint32_t push_constant_mask;
};
// The position in this table is the index into transfer_pipeline_layouts_, so entries must not be
// reordered on their own. As an example, {10, 3} has set bits 1 and 3, the host depth textures and
// the colour texture, and push-constant bits 0 and 1, host_depth_address and address. {8, 6} binds
// the colour texture alone and takes address and stencil_mask.
constexpr TransferPipelineLayoutInfo kTransferPipelineLayoutInfos[] = {
    {8, 2}, {4, 2}, {8, 6}, {4, 6}, {10, 3}, {9, 3}, {6, 3}, {5, 3},
};

}  // namespace

// Decides the path from the given capabilities and settings alone, without creating anything. It
// starts from the requested path, then moves from host render targets to interlock when a needed
// format or bit-exact transfers are lacking, and fails when interlock is not possible either.
// Transfers that are merely inexact can be let through by a setting. choice_out is written only on
// success, so the caller's old value survives a failure.
bool VulkanRenderTargetCache::ChoosePath(const DeviceCapabilities& device,
                                         std::uint32_t shared_memory_binding_count,
                                         const PathSettings& settings, PathChoice& choice_out) {
  const ui::vulkan::VulkanDevice::Properties& properties = device.properties;
  PathChoice choice;
  // Both features are required because a render target is drawn to as an attachment and also read
  // as a texture, for example by the transfer and dump shaders.
  auto color_works = [&device](VkFormat format) {
    constexpr VkFormatFeatureFlags kNeeded =
        VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
    return (device.format_features(format) & kNeeded) == kNeeded;
  };

  // Either kind of interlock will do, but all the other conditions must hold. The storage buffer
  // limit must be strictly above the shared memory bindings, as the EDRAM buffer needs one more:
  // with 4 shared memory bindings the device has to allow at least 5.
  const bool fsi_possible =
      (properties.fragmentShaderSampleInterlock || properties.fragmentShaderPixelInterlock) &&
      properties.fragmentStoresAndAtomics && properties.sampleRateShading &&
      properties.standardSampleLocations &&
      properties.maxPerStageDescriptorStorageBuffers > shared_memory_binding_count;

  // A request for interlock on a device that cannot run it is not an error; the choice falls
  // through to host render targets.
  if (settings.render_target_path == "fsi" && fsi_possible) {
    choice.path = Path::kPixelShaderInterlock;
    choice.gamma_render_target_as_unorm16 = false;
  } else {
    choice.path = Path::kHostRenderTargets;
    choice.gamma_render_target_as_unorm16 = settings.gamma_render_target_as_unorm16;
  }

  {
    // Only recorded here. A device without this format is not refused, and the path does not
    // depend on it.
    constexpr VkFormatFeatureFlags kNeeded =
        VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
    choice.depth_unorm24_supported =
        (device.format_features(VK_FORMAT_D24_UNORM_S8_UINT) & kNeeded) == kNeeded;
  }

  // SNORM is preferred and SFLOAT is the substitute. The format counts as unavailable only when
  // both fail, and that alone does not reject the device, since the interlock path has no host
  // attachments.
  bool r16g16_available = true;
  if (!color_works(VK_FORMAT_R16G16_SNORM)) {
    if (color_works(VK_FORMAT_R16G16_SFLOAT)) {
      choice.r16g16_snorm_uses_sfloat = true;
      QEL_LOG_WARN(log::gpu(),
                   "VulkanRenderTargetCache: R16G16_SNORM render target support is unavailable; "
                   "falling back to R16G16_SFLOAT for k_16_16");
    } else {
      r16g16_available = false;
    }
  }
  bool r16g16b16a16_available = true;
  if (!color_works(VK_FORMAT_R16G16B16A16_SNORM)) {
    if (color_works(VK_FORMAT_R16G16B16A16_SFLOAT)) {
      choice.r16g16b16a16_snorm_uses_sfloat = true;
      QEL_LOG_WARN(log::gpu(),
                   "VulkanRenderTargetCache: R16G16B16A16_SNORM render target support is "
                   "unavailable; falling back to R16G16B16A16_SFLOAT for k_16_16_16_16");
    } else {
      r16g16b16a16_available = false;
    }
  }

  // Both checks concern host attachments, so they are skipped when interlock was already chosen.
  // The gamma check is reached only if the 16-bit formats are there, and only if gamma is to be
  // stored as UNORM16.
  if (choice.path == Path::kHostRenderTargets) {
    if (!r16g16_available || !r16g16b16a16_available) {
      if (!fsi_possible) {
        QEL_LOG_ERROR(log::gpu(),
                      "VulkanRenderTargetCache: Host render target 16-bit formats are unsupported "
                      "(R16G16: {}, R16G16B16A16: {}), and fragment shader interlock fallback is "
                      "unavailable",
                      Availability(r16g16_available), Availability(r16g16b16a16_available));
        return false;
      }
      QEL_LOG_WARN(log::gpu(),
                   "VulkanRenderTargetCache: Host render target 16-bit formats are unsupported "
                   "(R16G16: {}, R16G16B16A16: {}); switching to fragment shader interlock path "
                   "for D3D12 parity",
                   Availability(r16g16_available), Availability(r16g16b16a16_available));
      choice.path = Path::kPixelShaderInterlock;
    } else if (choice.gamma_render_target_as_unorm16 &&
               !color_works(VK_FORMAT_R16G16B16A16_UNORM)) {
      if (!fsi_possible) {
        QEL_LOG_ERROR(log::gpu(),
                      "VulkanRenderTargetCache: R16G16B16A16_UNORM render target support is "
                      "unavailable for k_8_8_8_8_GAMMA linear storage, and fragment shader "
                      "interlock fallback is unavailable");
        return false;
      }
      QEL_LOG_WARN(log::gpu(),
                   "VulkanRenderTargetCache: R16G16B16A16_UNORM render target support is "
                   "unavailable for k_8_8_8_8_GAMMA linear storage; switching to fragment shader "
                   "interlock path for D3D12 parity");
      choice.path = Path::kPixelShaderInterlock;
    }
  }

  // Worked out on either path, but acted on only for host render targets, through bit_exact below.
  // Both formats of a pair are required, so one missing format turns the whole pair off.
  choice.uint16_transfer_formats_supported =
      color_works(VK_FORMAT_R16G16_UINT) && color_works(VK_FORMAT_R16G16B16A16_UINT);
  if (!choice.uint16_transfer_formats_supported) {
    QEL_LOG_WARN(log::gpu(),
                 "VulkanRenderTargetCache: R16G16/R16G16B16A16 UINT ownership transfer formats "
                 "are not supported");
  }
  choice.uint32_transfer_formats_supported =
      color_works(VK_FORMAT_R32_UINT) && color_works(VK_FORMAT_R32G32_UINT);
  if (!choice.uint32_transfer_formats_supported) {
    QEL_LOG_WARN(log::gpu(),
                 "VulkanRenderTargetCache: R32/R32G32 UINT ownership transfer formats are not "
                 "supported");
  }
  const VkSampleCountFlags color_counts = properties.framebufferColorSampleCounts;
  const VkSampleCountFlags integer_counts = properties.sampledImageIntegerSampleCounts;
  // Only warns; the same condition clears bit_exact further down, and that is what can change the
  // path.
  if ((color_counts & VK_SAMPLE_COUNT_4_BIT) && !(integer_counts & VK_SAMPLE_COUNT_4_BIT)) {
    QEL_LOG_WARN(log::gpu(),
                 "VulkanRenderTargetCache: 4x integer sampled-image support is unavailable");
  }

  if (settings.native_2x_msaa) {
    // A sample count survives the AND only if every kind of attachment and sampled image supports
    // it. If colour gives 1, 2 and 4 samples (mask 7) but depth gives 1 and 4 (mask 5), the result
    // is 5, the 2x bit is gone and native 2x is off. With native_2x_msaa off, both flags keep
    // their initial values from PathChoice.
    const VkSampleCountFlags all_counts =
        properties.framebufferColorSampleCounts & properties.framebufferDepthSampleCounts &
        properties.framebufferStencilSampleCounts & properties.sampledImageColorSampleCounts &
        properties.sampledImageDepthSampleCounts & properties.sampledImageStencilSampleCounts;
    choice.msaa_2x_attachments_supported = (all_counts & VK_SAMPLE_COUNT_2_BIT) != 0;
    // Rendering without attachments has its own limit, so this can differ from the answer for
    // attachments.
    choice.msaa_2x_no_attachments_supported =
        (properties.framebufferNoAttachmentsSampleCounts & VK_SAMPLE_COUNT_2_BIT) != 0;
  }
  QEL_LOG_INFO(log::gpu(),
               "VulkanRenderTargetCache: Using {} render target path, native 2x MSAA attachments "
               "{}, native 2x MSAA no-attachments {}",
               choice.path == Path::kPixelShaderInterlock ? "fragment shader interlock/FSI"
                                                          : "host/FBO",
               Availability(choice.msaa_2x_attachments_supported),
               Availability(choice.msaa_2x_no_attachments_supported));

  // A transfer is exact only if raw bits can be written through UINT formats and read back through
  // integer sampled images at each sample count in use. Single sampling is a must, 4x is checked
  // if colour framebuffers offer it, and 2x only if native 2x was accepted above.
  bool bit_exact = choice.uint16_transfer_formats_supported &&
                   choice.uint32_transfer_formats_supported &&
                   (color_counts & VK_SAMPLE_COUNT_1_BIT) && (integer_counts & VK_SAMPLE_COUNT_1_BIT);
  if ((color_counts & VK_SAMPLE_COUNT_4_BIT) && !(integer_counts & VK_SAMPLE_COUNT_4_BIT)) {
    bit_exact = false;
  }
  if (choice.msaa_2x_attachments_supported &&
      (!(color_counts & VK_SAMPLE_COUNT_2_BIT) || !(integer_counts & VK_SAMPLE_COUNT_2_BIT))) {
    bit_exact = false;
  }
  // The order of the ways out matters: interlock is preferred even when inexact transfers are
  // allowed, so the setting takes effect only where interlock is impossible.
  if (choice.path == Path::kHostRenderTargets && !bit_exact) {
    if (fsi_possible) {
      QEL_LOG_WARN(log::gpu(),
                   "VulkanRenderTargetCache: Host render target ownership transfers can't be "
                   "bit-exact on this device; switching to fragment shader interlock path for "
                   "D3D12 parity");
      choice.path = Path::kPixelShaderInterlock;
    } else if (settings.allow_inexact_rt_transfers) {
      QEL_LOG_WARN(log::gpu(),
                   "VulkanRenderTargetCache: Proceeding with non-bit-exact host render target "
                   "ownership transfers (vulkan_allow_inexact_rt_transfers); emulated rendering "
                   "may be inaccurate on this device");
    } else {
      QEL_LOG_ERROR(log::gpu(),
                    "VulkanRenderTargetCache: Bit-exact host render target ownership transfers "
                    "require UINT transfer formats and integer sampled-image MSAA support, and "
                    "fragment shader interlock fallback is unavailable");
      return false;
    }
  }

  // Placed after all the fallbacks so that it applies equally whether interlock was asked for or
  // was switched to on the way, when the gamma and 2x fields may already have been set for host
  // targets.
  if (choice.path == Path::kPixelShaderInterlock) {
    // The shader does the whole output merger: no host attachments, and
    // gamma is applied in the shader.
    choice.gamma_render_target_as_unorm16 = false;
    choice.msaa_2x_attachments_supported = false;
    choice.msaa_2x_no_attachments_supported = false;
  }
  // The single place where the result leaves the function; the failing returns above do not touch
  // it.
  choice_out = choice;
  return true;
}

VulkanRenderTargetCache::VulkanRenderTargetCache(const RegisterFile& register_file,
                                                 const memory::Memory& memory,
                                                 TraceWriter* trace_writer,
                                                 std::uint32_t draw_resolution_scale_x,
                                                 std::uint32_t draw_resolution_scale_y,
                                                 VulkanCommandProcessor& command_processor)
    : RenderTargetCache(register_file, memory, trace_writer, draw_resolution_scale_x,
                        draw_resolution_scale_y),
      command_processor_(command_processor),
      trace_writer_(trace_writer) {}

// Passes true so that ShutdownCommon is left out; the base class destructor follows this one.
VulkanRenderTargetCache::~VulkanRenderTargetCache() { Shutdown(true); }

// Dereferences the pointer, so a device must exist. The teardown code takes the pointer from the
// command processor itself and tests it, as it may run without one.
const ui::vulkan::VulkanDevice& VulkanRenderTargetCache::device() const {
  return *command_processor_.GetVulkanDevice();
}

// Wraps vkCreatePipelineLayout for the layouts in this class. The order of set_layouts gives the
// set numbers the shaders use, and the single push-constant range starts at offset 0.
bool VulkanRenderTargetCache::CreatePipelineLayout(const VkDescriptorSetLayout* set_layouts,
                                                   std::uint32_t set_count,
                                                   VkShaderStageFlags push_constant_stages,
                                                   std::uint32_t push_constants_size,
                                                   VkPipelineLayout& layout_out) const {
  VkPushConstantRange push_constant_range = {};
  push_constant_range.stageFlags = push_constant_stages;
  push_constant_range.size = push_constants_size;
  VkPipelineLayoutCreateInfo info = {};
  info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  info.setLayoutCount = set_count;
  info.pSetLayouts = set_layouts;
  // Vulkan does not accept a push-constant range of size 0, so a size of 0 means no range at all.
  info.pushConstantRangeCount = push_constants_size ? 1 : 0;
  info.pPushConstantRanges = push_constants_size ? &push_constant_range : nullptr;
  return device().functions().vkCreatePipelineLayout(device().device(), &info, nullptr,
                                                     &layout_out) == VK_SUCCESS;
}

// Returns a null handle both when there is no shader code and when creation fails; Initialize
// treats either as fatal.
VkPipeline VulkanRenderTargetCache::CreateEdramComputePipeline(
    VkPipelineLayout layout, const render_target_shaders::ShaderCode& code,
    const char* debug_name) const {
  if (!code.words) return VK_NULL_HANDLE;
  const VkPipeline pipeline =
      ui::vulkan::util::CreateComputePipeline(&device(), layout, code.words, code.size_bytes);
  // Debug names wait for a naming entry point of the device's own table.
  (void)debug_name;
  return pipeline;
}

// Builds everything in order of dependency: path, set layouts, descriptor pools, EDRAM buffer and
// its set, resolve copy pipelines, then the objects of one path. When ChoosePath fails there is
// nothing to undo and it returns at once; each later failure calls Shutdown first, so a false
// result leaves no partly built objects from here behind.
bool VulkanRenderTargetCache::Initialize(std::uint32_t shared_memory_binding_count) {
  const ui::vulkan::VulkanDevice& vulkan_device = device();
  const ui::vulkan::VulkanDevice::Functions& dfn = vulkan_device.functions();
  const VkDevice vk_device = vulkan_device.device();

  DeviceCapabilities capabilities;
  capabilities.properties = vulkan_device.properties();
  // Asks about optimal tiling only, and captures the device by reference, which is fine as the
  // callback is used only within this function.
  capabilities.format_features = [&vulkan_device](VkFormat format) {
    VkFormatProperties format_properties = {};
    vulkan_device.vulkan_instance()->functions().vkGetPhysicalDeviceFormatProperties(
        vulkan_device.physical_device(), format, &format_properties);
    return format_properties.optimalTilingFeatures;
  };
  PathSettings settings;
  settings.render_target_path = QEL_FLAG(render_target_path_vulkan).get();
  settings.gamma_render_target_as_unorm16 = QEL_FLAG(gamma_render_target_as_unorm16);
  settings.native_2x_msaa = QEL_FLAG(native_2x_msaa);
  settings.allow_inexact_rt_transfers = QEL_FLAG(vulkan_allow_inexact_rt_transfers);
  if (!ChoosePath(capabilities, shared_memory_binding_count, settings, choice_)) return false;
  path_ = choice_.path;

  // Layouts shared by both paths.
  {
    VkDescriptorSetLayoutBinding bindings[2] = {};
    // Both bindings are visible to fragment and compute shaders because the same layouts serve the
    // ownership transfers, which run as fragment shaders, and the dumps, resolves and depth
    // stores, which run as compute.
    for (std::uint32_t i = 0; i < 2; ++i) {
      bindings[i].binding = i;
      bindings[i].descriptorCount = 1;
      bindings[i].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT | VK_SHADER_STAGE_COMPUTE_BIT;
    }
    VkDescriptorSetLayoutCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    info.pBindings = bindings;
    // The first two layouts see only bindings[0], whose type is changed between the calls. Raising
    // the count to 2 later brings in bindings[1] for the pair of images.
    info.bindingCount = 1;
    bindings[0].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    if (dfn.vkCreateDescriptorSetLayout(vk_device, &info, nullptr,
                                        &descriptor_set_layout_storage_buffer_) != VK_SUCCESS) {
      QEL_LOG_ERROR(log::gpu(),
                    "VulkanRenderTargetCache: Failed to create the descriptor set layout with one "
                    "storage buffer");
      Shutdown();
      return false;
    }
    bindings[0].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    if (dfn.vkCreateDescriptorSetLayout(vk_device, &info, nullptr,
                                        &descriptor_set_layout_sampled_image_) != VK_SUCCESS) {
      QEL_LOG_ERROR(log::gpu(),
                    "VulkanRenderTargetCache: Failed to create the descriptor set layout with one "
                    "sampled image");
      Shutdown();
      return false;
    }
    bindings[1].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    info.bindingCount = 2;
    if (dfn.vkCreateDescriptorSetLayout(vk_device, &info, nullptr,
                                        &descriptor_set_layout_sampled_image_x2_) != VK_SUCCESS) {
      QEL_LOG_ERROR(log::gpu(),
                    "VulkanRenderTargetCache: Failed to create the descriptor set layout with two "
                    "sampled images");
      Shutdown();
      return false;
    }
  }
  {
    // The size is reused for the second pool with a count of 2, as each of its sets holds two
    // images. Both pools are given a set layout, so the layouts are created before them and
    // destroyed after them.
    VkDescriptorPoolSize size = {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1};
    descriptor_set_pool_sampled_image_ = std::make_unique<ui::vulkan::SingleLayoutDescriptorSetPool>(
        &vulkan_device, kDescriptorSetsPerPoolPage, 1, &size, descriptor_set_layout_sampled_image_);
    size.descriptorCount = 2;
    descriptor_set_pool_sampled_image_x2_ =
        std::make_unique<ui::vulkan::SingleLayoutDescriptorSetPool>(
            &vulkan_device, kDescriptorSetsPerPoolPage, 1, &size,
            descriptor_set_layout_sampled_image_x2_);
  }

  // The EDRAM buffer: 32-bit arithmetic, as the scales are bounded.
  edram_buffer_size_ = VkDeviceSize(
      kEdramSizeBytes * (draw_resolution_scale_x() * draw_resolution_scale_y()));
  // At a 2x2 draw scale the size is 10 MiB x 4 = 40 MiB. The transfer usages allow the buffer to
  // be copied from and to, and the storage usage lets shaders read and write it.
  if (!ui::vulkan::util::CreateDedicatedAllocationBuffer(
          &vulkan_device, edram_buffer_size_,
          VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
              VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
          ui::vulkan::util::MemoryPurpose::kDeviceLocal, edram_buffer_, edram_buffer_memory_)) {
    QEL_LOG_ERROR(log::gpu(), "VulkanRenderTargetCache: Failed to create the EDRAM buffer");
    Shutdown();
    return false;
  }
  // This is the source side of the first barrier that UseEdramBuffer records, so it has to match
  // the path: interlock shaders write the buffer from the fragment stage, while host render
  // targets only read it there.
  edram_buffer_usage_ = path_ == Path::kPixelShaderInterlock
                            ? EdramBufferUsage::kFragmentShaderReadWrite
                            : EdramBufferUsage::kFragmentShaderRead;
  edram_buffer_modification_status_ = EdramBufferModificationStatus::kUnmodified;

  {
    // A pool for exactly one set. The set names the whole EDRAM buffer and is written once, so the
    // buffer must be created before this and must not be replaced while the set is in use.
    VkDescriptorPoolSize size = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
    VkDescriptorPoolCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    info.maxSets = 1;
    info.poolSizeCount = 1;
    info.pPoolSizes = &size;
    if (dfn.vkCreateDescriptorPool(vk_device, &info, nullptr,
                                   &edram_storage_buffer_descriptor_pool_) != VK_SUCCESS) {
      QEL_LOG_ERROR(log::gpu(),
                    "VulkanRenderTargetCache: Failed to create the EDRAM buffer storage buffer "
                    "descriptor pool");
      Shutdown();
      return false;
    }
    VkDescriptorSetAllocateInfo allocate_info = {};
    allocate_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    allocate_info.descriptorPool = edram_storage_buffer_descriptor_pool_;
    allocate_info.descriptorSetCount = 1;
    allocate_info.pSetLayouts = &descriptor_set_layout_storage_buffer_;
    if (dfn.vkAllocateDescriptorSets(vk_device, &allocate_info,
                                     &edram_storage_buffer_descriptor_set_) != VK_SUCCESS) {
      // The set is never freed on its own: it goes with its pool, and Shutdown only clears the
      // handle.
      edram_storage_buffer_descriptor_set_ = VK_NULL_HANDLE;
      QEL_LOG_ERROR(log::gpu(),
                    "VulkanRenderTargetCache: Failed to allocate the EDRAM buffer storage buffer "
                    "descriptor set");
      Shutdown();
      return false;
    }
    VkDescriptorBufferInfo buffer_info = {edram_buffer_, 0, VK_WHOLE_SIZE};
    VkWriteDescriptorSet write = {};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = edram_storage_buffer_descriptor_set_;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    write.pBufferInfo = &buffer_info;
    dfn.vkUpdateDescriptorSets(vk_device, 1, &write, 0, nullptr);
  }

  // Scaling along one axis is enough: 2x1 selects the scaled shaders just as 2x2 does.
  const bool scaled = draw_resolution_scale_x() > 1 || draw_resolution_scale_y() > 1;
  {
    // Scaled resolves write the scaled resolve buffer range bound for them
    // and so take no destination base.
    resolve_copy_push_constants_size_ = scaled ? 16 : 20;
    // The array order is the set numbering: set 0 is the EDRAM buffer, set 1 a storage buffer
    // whose layout comes from the command processor.
    const VkDescriptorSetLayout set_layouts[] = {
        descriptor_set_layout_storage_buffer_,
        command_processor_.GetSingleTransientDescriptorLayout(
            VulkanCommandProcessor::SingleTransientDescriptorLayout::kStorageBufferCompute)};
    if (!CreatePipelineLayout(set_layouts, 2, VK_SHADER_STAGE_COMPUTE_BIT,
                              resolve_copy_push_constants_size_, resolve_copy_pipeline_layout_)) {
      QEL_LOG_ERROR(log::gpu(),
                    "VulkanRenderTargetCache: Failed to create the resolve copy pipeline layout");
      Shutdown();
      return false;
    }
    // The array position, the entry of kResolveCopyShaderInfo and the shader index are all the
    // same number, so the three orders must stay in step. These pipelines are made for both paths,
    // and a single failure makes Initialize fail.
    for (std::size_t i = 0; i < resolve_copy_pipelines_.size(); ++i) {
      const char* name = draw_util::kResolveCopyShaderInfo[i].debug_name;
      resolve_copy_pipelines_[i] = CreateEdramComputePipeline(
          resolve_copy_pipeline_layout_,
          render_target_shaders::ResolveCopy(draw_util::ResolveCopyShaderIndex(i), scaled), name);
      if (resolve_copy_pipelines_[i] == VK_NULL_HANDLE) {
        QEL_LOG_ERROR(log::gpu(),
                      "VulkanRenderTargetCache: Failed to create the resolve copy pipeline {}",
                      name);
        Shutdown();
        return false;
      }
    }
  }

  if (path_ == Path::kPixelShaderInterlock) {
    // On this path both are fixed to true and the depth_float24 flags are not read, as depth is
    // handled in the pixel shader.
    depth_float24_round_ = true;
    depth_float24_convert_in_pixel_shader_ = true;
    // The clear shaders write only the EDRAM buffer, so a single set is enough, with 16 bytes of
    // push constants.
    if (!CreatePipelineLayout(&descriptor_set_layout_storage_buffer_, 1,
                              VK_SHADER_STAGE_COMPUTE_BIT, 16,
                              resolve_fsi_clear_pipeline_layout_)) {
      QEL_LOG_ERROR(log::gpu(),
                    "VulkanRenderTargetCache: Failed to create the resolve EDRAM buffer clear "
                    "pipeline layout");
      Shutdown();
      return false;
    }
    // There is one clear pipeline per pixel size, and the scaled or unscaled shader is chosen here
    // once, since the draw scale does not change afterwards.
    resolve_fsi_clear_32bpp_pipeline_ =
        CreateEdramComputePipeline(resolve_fsi_clear_pipeline_layout_,
                                   render_target_shaders::EdramClear(false, scaled),
                                   "Resolve Clear 32bpp");
    if (resolve_fsi_clear_32bpp_pipeline_ == VK_NULL_HANDLE) {
      QEL_LOG_ERROR(log::gpu(),
                    "VulkanRenderTargetCache: Failed to create the 32bpp resolve EDRAM buffer "
                    "clear pipeline");
      Shutdown();
      return false;
    }
    resolve_fsi_clear_64bpp_pipeline_ =
        CreateEdramComputePipeline(resolve_fsi_clear_pipeline_layout_,
                                   render_target_shaders::EdramClear(true, scaled),
                                   "Resolve Clear 64bpp");
    if (resolve_fsi_clear_64bpp_pipeline_ == VK_NULL_HANDLE) {
      QEL_LOG_ERROR(log::gpu(),
                    "VulkanRenderTargetCache: Failed to create the 64bpp resolve EDRAM buffer "
                    "clear pipeline");
      Shutdown();
      return false;
    }

    // The subpass has no attachments at all: the pixel shader reads and writes the EDRAM storage
    // buffer itself.
    VkSubpassDescription subpass = {};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    VkSubpassDependency dependencies[2] = {};
    // Dependency 0 goes from outside into the subpass and dependency 1 from the subpass to the
    // outside. Together they make EDRAM writes by fragment shaders in one pass visible to fragment
    // shaders in the next. They cover only the fragment stage, so moving to compute or transfer
    // use still needs UseEdramBuffer.
    for (std::uint32_t i = 0; i < 2; ++i) {
      VkSubpassDependency& dependency = dependencies[i];
      dependency.srcSubpass = i ? 0 : VK_SUBPASS_EXTERNAL;
      dependency.dstSubpass = i ? VK_SUBPASS_EXTERNAL : 0;
      dependency.srcStageMask = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
      dependency.dstStageMask = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
      dependency.srcAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
      dependency.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
      dependency.dependencyFlags = VK_DEPENDENCY_BY_REGION_BIT;
    }
    VkRenderPassCreateInfo render_pass_info = {};
    render_pass_info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    render_pass_info.subpassCount = 1;
    render_pass_info.pSubpasses = &subpass;
    render_pass_info.dependencyCount = 2;
    render_pass_info.pDependencies = dependencies;
    if (dfn.vkCreateRenderPass(vk_device, &render_pass_info, nullptr, &fsi_render_pass_) !=
        VK_SUCCESS) {
      // Shutdown destroys any render pass handle that is not null, so it is cleared before the
      // call.
      fsi_render_pass_ = VK_NULL_HANDLE;
      QEL_LOG_ERROR(log::gpu(),
                    "VulkanRenderTargetCache: Failed to create the fragment shader interlock "
                    "render backend render pass");
      Shutdown();
      return false;
    }
    const ui::vulkan::VulkanDevice::Properties& properties = vulkan_device.properties();
    VkFramebufferCreateInfo framebuffer_info = {};
    framebuffer_info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    framebuffer_info.renderPass = fsi_render_pass_;
    // Without attachments, the framebuffer alone limits the drawing area. It is made once, as
    // large as the scaled maximum pitch in both directions, but never beyond the device limits,
    // which a high draw scale could otherwise exceed.
    framebuffer_info.width =
        std::min(kMaxSurfacePitch * draw_resolution_scale_x(), properties.maxFramebufferWidth);
    framebuffer_info.height =
        std::min(kMaxSurfacePitch * draw_resolution_scale_y(), properties.maxFramebufferHeight);
    framebuffer_info.layers = 1;
    if (dfn.vkCreateFramebuffer(vk_device, &framebuffer_info, nullptr,
                                &fsi_framebuffer_.framebuffer) != VK_SUCCESS) {
      fsi_framebuffer_.framebuffer = VK_NULL_HANDLE;
      QEL_LOG_ERROR(log::gpu(),
                    "VulkanRenderTargetCache: Failed to create the fragment shader interlock "
                    "render backend framebuffer");
      Shutdown();
      return false;
    }
    // Keeps the size after clamping, which can be smaller than the scaled maximum.
    fsi_framebuffer_.host_extent = {framebuffer_info.width, framebuffer_info.height};
  } else {
    depth_float24_round_ = QEL_FLAG(depth_float24_round);
    depth_float24_convert_in_pixel_shader_ = QEL_FLAG(depth_float24_convert_in_pixel_shader);
    {
      // Set 0 is the EDRAM buffer and set 1 the pair of sampled images.
      const VkDescriptorSetLayout set_layouts[] = {descriptor_set_layout_storage_buffer_,
                                                   descriptor_set_layout_sampled_image_x2_};
      if (!CreatePipelineLayout(set_layouts, 2, VK_SHADER_STAGE_COMPUTE_BIT, 8,
                                host_depth_store_pipeline_layout_)) {
        QEL_LOG_ERROR(log::gpu(),
                      "VulkanRenderTargetCache: Failed to create the host depth storing pipeline "
                      "layout");
        Shutdown();
        return false;
      }
      // The index is the base-2 logarithm of the sample count: 0, 1 and 2 stand for 1, 2 and 4
      // samples. For index 2 the name becomes "Host Depth Store 4xMSAA".
      for (std::uint32_t i = 0; i < host_depth_store_pipelines_.size(); ++i) {
        const std::string name = fmt::format("Host Depth Store {}xMSAA", 1u << i);
        host_depth_store_pipelines_[i] = CreateEdramComputePipeline(
            host_depth_store_pipeline_layout_, render_target_shaders::HostDepthStore(i),
            name.c_str());
        if (host_depth_store_pipelines_[i] == VK_NULL_HANDLE) {
          QEL_LOG_ERROR(log::gpu(),
                        "VulkanRenderTargetCache: Failed to create the {}-sample host depth "
                        "storing pipeline",
                        1u << i);
          Shutdown();
          return false;
        }
      }
    }
    // Exists on this path only, so the submission events test it for null. Its memory is reclaimed
    // by submission number, not by frame.
    transfer_vertex_buffer_pool_ = std::make_unique<ui::vulkan::VulkanUploadBufferPool>(
        &vulkan_device, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, kTransferVertexBufferPageSize);
    {
      VkShaderModuleCreateInfo module_info = {};
      module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
      // The size is in bytes, as Vulkan expects, while pCode points to 32-bit words; sizeof works
      // here because the shader is an array and not a pointer.
      module_info.codeSize = sizeof(transfer_passthrough_vs);
      module_info.pCode = transfer_passthrough_vs;
      if (dfn.vkCreateShaderModule(vk_device, &module_info, nullptr,
                                   &transfer_passthrough_vertex_shader_) != VK_SUCCESS) {
        transfer_passthrough_vertex_shader_ = VK_NULL_HANDLE;
        QEL_LOG_ERROR(log::gpu(),
                      "VulkanRenderTargetCache: Failed to create the render target ownership "
                      "transfer vertex shader");
        Shutdown();
        return false;
      }
    }
    for (std::uint32_t i = 0; i < kTransferPipelineLayoutCount; ++i) {
      const TransferPipelineLayoutInfo& layout_info = kTransferPipelineLayoutInfos[i];
      // The array position is the bit number in set_mask. Bits 1 and 2 share one layout because
      // both are a pair of depth and stencil textures.
      const VkDescriptorSetLayout set_layouts_by_bit[] = {
          descriptor_set_layout_storage_buffer_, descriptor_set_layout_sampled_image_x2_,
          descriptor_set_layout_sampled_image_x2_, descriptor_set_layout_sampled_image_};
      VkDescriptorSetLayout set_layouts[4];
      std::uint32_t set_count = 0;
      for (std::uint32_t bit = 0; bit < 4; ++bit) {
        // Sets are packed without gaps, in bit order. For mask 10, bit 1 becomes set 0 and bit 3
        // becomes set 1, so the transfer shaders have to number their sets the same way. Mask 8
        // has only the colour texture, which is then set 0.
        if (layout_info.set_mask & (1u << bit)) set_layouts[set_count++] = set_layouts_by_bit[bit];
      }
      // Four bytes for each bit that is set: mask 2 gives 4 bytes, while 3 and 6 both give 8.
      const std::uint32_t push_constants_size =
          4 * std::uint32_t(std::popcount(layout_info.push_constant_mask));
      if (!CreatePipelineLayout(set_layouts, set_count, VK_SHADER_STAGE_FRAGMENT_BIT,
                                push_constants_size, transfer_pipeline_layouts_[i])) {
        QEL_LOG_ERROR(log::gpu(),
                      "VulkanRenderTargetCache: Failed to create the render target ownership "
                      "transfer pipeline layout {}",
                      i);
        Shutdown();
        return false;
      }
    }
    {
      // Set 0 is the EDRAM buffer and set 1 the render target being dumped: one image for colour,
      // two for depth and stencil. Only set 1 is changed between the two layouts.
      VkDescriptorSetLayout set_layouts[] = {descriptor_set_layout_storage_buffer_,
                                             descriptor_set_layout_sampled_image_};
      if (!CreatePipelineLayout(set_layouts, 2, VK_SHADER_STAGE_COMPUTE_BIT, 8,
                                dump_pipeline_layout_color_)) {
        QEL_LOG_ERROR(log::gpu(),
                      "VulkanRenderTargetCache: Failed to create the color render target dumping "
                      "pipeline layout");
        Shutdown();
        return false;
      }
      set_layouts[1] = descriptor_set_layout_sampled_image_x2_;
      if (!CreatePipelineLayout(set_layouts, 2, VK_SHADER_STAGE_COMPUTE_BIT, 8,
                                dump_pipeline_layout_depth_)) {
        QEL_LOG_ERROR(log::gpu(),
                      "VulkanRenderTargetCache: Failed to create the depth render target dumping "
                      "pipeline layout");
        Shutdown();
        return false;
      }
    }
  }

  // Forgets the remembered render pass, framebuffer and attachments, so that the first update
  // after initialization cannot match objects from an earlier one.
  last_update_render_pass_key_ = RenderPassKey();
  last_update_render_pass_ = VK_NULL_HANDLE;
  last_update_framebuffer_pitch_tiles_at_32bpp_ = 0;
  std::fill(std::begin(last_update_framebuffer_attachments_),
            std::end(last_update_framebuffer_attachments_), nullptr);
  last_update_framebuffer_ = nullptr;
  last_update_rendering_attachments_ = RenderingAttachments();
  last_update_rendering_attachments_built_ = false;

  // Comes after all the Vulkan objects exist, so the common part starts on a complete cache.
  InitializeCommon();
  return true;
}

// Releases the buffer and memory for downloading an EDRAM snapshot. The fields are reset even
// without a device, and it can be called repeatedly or when nothing was allocated. The GPU must be
// done with the buffer by then.
void VulkanRenderTargetCache::ResetTraceDownload() {
  const ui::vulkan::VulkanDevice* vulkan_device = command_processor_.GetVulkanDevice();
  if (vulkan_device) {
    const ui::vulkan::VulkanDevice::Functions& dfn = vulkan_device->functions();
    if (edram_snapshot_download_buffer_ != VK_NULL_HANDLE) {
      dfn.vkDestroyBuffer(vulkan_device->device(), edram_snapshot_download_buffer_, nullptr);
    }
    if (edram_snapshot_download_buffer_memory_ != VK_NULL_HANDLE) {
      dfn.vkFreeMemory(vulkan_device->device(), edram_snapshot_download_buffer_memory_, nullptr);
    }
  }
  edram_snapshot_download_buffer_ = VK_NULL_HANDLE;
  edram_snapshot_download_buffer_memory_ = VK_NULL_HANDLE;
  // UINT32_MAX is no valid memory type index and so stands for no allocation.
  edram_snapshot_download_memory_type_ = UINT32_MAX;
  edram_snapshot_download_allocation_size_ = 0;
}

// Lets both pools reuse memory whose submission has completed. Either pool may be missing: the
// transfer pool is made only for host render targets, and Initialize does not create the restore
// pool.
void VulkanRenderTargetCache::CompletedSubmissionUpdated() {
  const std::uint64_t completed = command_processor_.GetCompletedSubmission();
  if (edram_snapshot_restore_pool_) edram_snapshot_restore_pool_->Reclaim(completed);
  if (transfer_vertex_buffer_pool_) transfer_vertex_buffer_pool_->Reclaim(completed);
}

// Data written by the CPU into either pool has to be flushed before the GPU reads it in this
// submission.
void VulkanRenderTargetCache::EndSubmission() {
  if (edram_snapshot_restore_pool_) edram_snapshot_restore_pool_->FlushWrites();
  if (transfer_vertex_buffer_pool_) transfer_vertex_buffer_pool_->FlushWrites();
}

// Undoes Initialize from any stage and can be called again, as handles are tested and then
// cleared. It does not wait for the GPU, and Vulkan forbids destroying objects that pending work
// still uses, so the caller must make sure that work has finished. Objects that others depend on
// go late: pipelines before their layouts, descriptor pools before their set layouts.
void VulkanRenderTargetCache::Shutdown(bool from_destructor) {
  const ui::vulkan::VulkanDevice* vulkan_device = command_processor_.GetVulkanDevice();
  ResetTraceDownload();
  DropDeferredResolveClears();
  // The base's targets go first: their destructors return descriptor sets
  // to the pools below.
  DestroyAllRenderTargets(true);
  if (!vulkan_device) return;
  const ui::vulkan::VulkanDevice::Functions& dfn = vulkan_device->functions();
  const VkDevice vk_device = vulkan_device->device();
  auto destroy_layout = [&](VkPipelineLayout& layout) {
    if (layout != VK_NULL_HANDLE) {
      dfn.vkDestroyPipelineLayout(vk_device, layout, nullptr);
      layout = VK_NULL_HANDLE;
    }
  };

  auto destroy_pipeline = [&](VkPipeline& pipeline) {
    if (pipeline != VK_NULL_HANDLE) {
      dfn.vkDestroyPipeline(vk_device, pipeline, nullptr);
      pipeline = VK_NULL_HANDLE;
    }
  };
  destroy_pipeline(resolve_fsi_clear_64bpp_pipeline_);
  destroy_pipeline(resolve_fsi_clear_32bpp_pipeline_);
  DestroyDirectResolveObjects();
  if (fsi_framebuffer_.framebuffer != VK_NULL_HANDLE) {
    dfn.vkDestroyFramebuffer(vk_device, fsi_framebuffer_.framebuffer, nullptr);
    // Assigning a fresh value clears the extent together with the handle.
    fsi_framebuffer_ = Framebuffer();
  }
  if (fsi_render_pass_ != VK_NULL_HANDLE) {
    dfn.vkDestroyRenderPass(vk_device, fsi_render_pass_, nullptr);
    fsi_render_pass_ = VK_NULL_HANDLE;
  }
  destroy_layout(resolve_fsi_clear_pipeline_layout_);
  destroy_layout(dump_pipeline_layout_depth_);
  destroy_layout(dump_pipeline_layout_color_);
  DestroyTransferObjects();
  for (VkPipelineLayout& layout : transfer_pipeline_layouts_) destroy_layout(layout);
  if (transfer_passthrough_vertex_shader_ != VK_NULL_HANDLE) {
    dfn.vkDestroyShaderModule(vk_device, transfer_passthrough_vertex_shader_, nullptr);
    transfer_passthrough_vertex_shader_ = VK_NULL_HANDLE;
  }
  transfer_vertex_buffer_pool_.reset();
  edram_snapshot_restore_pool_.reset();
  for (VkPipeline& pipeline : host_depth_store_pipelines_) destroy_pipeline(pipeline);
  destroy_layout(host_depth_store_pipeline_layout_);
  // The pipelines are held in a container that may be empty, and null entries are skipped by the
  // helper. The container is cleared right after, so no destroyed handle can be found in it.
  for (auto& entry : dump_pipelines_) destroy_pipeline(entry.second);
  dump_pipelines_.clear();
  DestroyFramebuffersAndRenderPasses();
  for (VkPipeline& pipeline : resolve_copy_pipelines_) destroy_pipeline(pipeline);
  destroy_layout(resolve_copy_pipeline_layout_);
  // Destroying the pool frees the set allocated from it, so the set handle is only cleared. The
  // pool goes before the EDRAM buffer that its set refers to.
  if (edram_storage_buffer_descriptor_pool_ != VK_NULL_HANDLE) {
    dfn.vkDestroyDescriptorPool(vk_device, edram_storage_buffer_descriptor_pool_, nullptr);
    edram_storage_buffer_descriptor_pool_ = VK_NULL_HANDLE;
    edram_storage_buffer_descriptor_set_ = VK_NULL_HANDLE;
  }
  if (edram_buffer_ != VK_NULL_HANDLE) {
    dfn.vkDestroyBuffer(vk_device, edram_buffer_, nullptr);
    edram_buffer_ = VK_NULL_HANDLE;
  }
  if (edram_buffer_memory_ != VK_NULL_HANDLE) {
    dfn.vkFreeMemory(vk_device, edram_buffer_memory_, nullptr);
    edram_buffer_memory_ = VK_NULL_HANDLE;
  }
  // The pools come before the layouts destroyed just below, which they were created with.
  descriptor_set_pool_sampled_image_x2_.reset();
  descriptor_set_pool_sampled_image_.reset();
  for (VkDescriptorSetLayout* layout :
       {&descriptor_set_layout_sampled_image_x2_, &descriptor_set_layout_sampled_image_,
        &descriptor_set_layout_storage_buffer_}) {
    if (*layout != VK_NULL_HANDLE) {
      dfn.vkDestroyDescriptorSetLayout(vk_device, *layout, nullptr);
      *layout = VK_NULL_HANDLE;
    }
  }
  if (!from_destructor) ShutdownCommon();
}

// Used by Shutdown and ClearCache. The last_update_ fields must be reset along with the
// containers, as last_update_framebuffer_ could otherwise point to an erased entry and
// last_update_render_pass_ could name a destroyed object. The GPU must no longer be using any of
// them.
void VulkanRenderTargetCache::DestroyFramebuffersAndRenderPasses() {
  const ui::vulkan::VulkanDevice* vulkan_device = command_processor_.GetVulkanDevice();
  if (vulkan_device) {
    const ui::vulkan::VulkanDevice::Functions& dfn = vulkan_device->functions();
    for (const auto& entry : framebuffers_) {
      dfn.vkDestroyFramebuffer(vulkan_device->device(), entry.second.framebuffer, nullptr);
    }
    for (const auto& entry : render_passes_) {
      // An entry may hold a null render pass, which has nothing to destroy but is still removed
      // from the container below.
      if (entry.second != VK_NULL_HANDLE) {
        dfn.vkDestroyRenderPass(vulkan_device->device(), entry.second, nullptr);
      }
    }
  }
  framebuffers_.clear();
  last_update_framebuffer_ = nullptr;
  render_passes_.clear();
  last_update_render_pass_ = VK_NULL_HANDLE;
  last_update_rendering_attachments_built_ = false;
}

void VulkanRenderTargetCache::ClearCache() {
  // Framebuffers refer to views of images the base may now free.
  DropDeferredResolveClears();
  // Has to precede the base's ClearCache, which is the step that may free the images. As this
  // destroys the objects directly, no pending submission may still use them.
  DestroyFramebuffersAndRenderPasses();
  RenderTargetCache::ClearCache();
}

// Gives the pipeline stage and access that belong to a usage; both sides of a barrier are built
// from it. There is no default case, so the callers set the masks to 0 beforehand. A new usage
// needs a case here, or its barriers would have empty masks.
void VulkanRenderTargetCache::GetEdramBufferUsageMasks(EdramBufferUsage usage,
                                                       VkPipelineStageFlags& stage_mask_out,
                                                       VkAccessFlags& access_mask_out) {
  switch (usage) {
    case EdramBufferUsage::kFragmentShaderRead:
      stage_mask_out = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
      access_mask_out = VK_ACCESS_SHADER_READ_BIT;
      break;
    case EdramBufferUsage::kFragmentShaderReadWrite:
      stage_mask_out = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
      access_mask_out = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
      break;
    case EdramBufferUsage::kComputeShaderRead:
      stage_mask_out = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
      access_mask_out = VK_ACCESS_SHADER_READ_BIT;
      break;
    case EdramBufferUsage::kComputeShaderWrite:
      stage_mask_out = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
      access_mask_out = VK_ACCESS_SHADER_WRITE_BIT;
      break;
    case EdramBufferUsage::kTransferRead:
      stage_mask_out = VK_PIPELINE_STAGE_TRANSFER_BIT;
      access_mask_out = VK_ACCESS_TRANSFER_READ_BIT;
      break;
    case EdramBufferUsage::kTransferWrite:
      stage_mask_out = VK_PIPELINE_STAGE_TRANSFER_BIT;
      access_mask_out = VK_ACCESS_TRANSFER_WRITE_BIT;
      break;
  }
}

// Must be called before commands that access the buffer in a new way. Going from
// kComputeShaderWrite to kTransferRead, for example, makes compute shader writes visible to
// transfer reads. The barrier describes the old usage as its source, so the recorded usage must
// match what the earlier commands really did.
void VulkanRenderTargetCache::UseEdramBuffer(EdramBufferUsage new_usage) {
  // No barrier is placed for an unchanged usage. Two dispatches in a row that write the same area
  // therefore need CommitEdramBufferShaderWrites between them.
  if (edram_buffer_usage_ == new_usage) return;
  VkPipelineStageFlags src_stage_mask = 0, dst_stage_mask = 0;
  VkAccessFlags src_access_mask = 0, dst_access_mask = 0;
  GetEdramBufferUsageMasks(edram_buffer_usage_, src_stage_mask, src_access_mask);
  GetEdramBufferUsageMasks(new_usage, dst_stage_mask, dst_access_mask);
  // The status is cleared only if the call reports true; otherwise earlier writes stay marked as
  // uncommitted. The usage changes in both cases.
  if (command_processor_.PushBufferMemoryBarrier(edram_buffer_, 0, VK_WHOLE_SIZE, src_stage_mask,
                                                 dst_stage_mask, src_access_mask,
                                                 dst_access_mask)) {
    edram_buffer_modification_status_ = EdramBufferModificationStatus::kUnmodified;
  }
  edram_buffer_usage_ = new_usage;
}

// Call it after recording writes, while the buffer is still in the writing usage. For usages other
// than the two shader-writing ones it does nothing, transfer writes included.
void VulkanRenderTargetCache::MarkEdramBufferModified(
    EdramBufferModificationStatus modification_status) {
  switch (edram_buffer_usage_) {
    case EdramBufferUsage::kFragmentShaderReadWrite:
      // Taking the maximum means a weaker status never hides a stronger one: once
      // kModifiedUnordered is set, only a barrier takes it back.
      edram_buffer_modification_status_ =
          std::max(edram_buffer_modification_status_, modification_status);
      break;
    case EdramBufferUsage::kComputeShaderWrite:
      // Compute writes have no interlock to order them, so they count as unordered whatever the
      // caller passed.
      edram_buffer_modification_status_ = EdramBufferModificationStatus::kModifiedUnordered;
      break;
    default:
      break;
  }
}

// Orders earlier shader writes before later accesses of the same usage, which UseEdramBuffer does
// not do. commit_status is a threshold: if the current status ranks below it, nothing is done and
// the writes stay pending.
void VulkanRenderTargetCache::CommitEdramBufferShaderWrites(
    EdramBufferModificationStatus commit_status) {
  if (edram_buffer_modification_status_ < commit_status) return;
  VkPipelineStageFlags stage_mask = 0;
  VkAccessFlags access_mask = 0;
  GetEdramBufferUsageMasks(edram_buffer_usage_, stage_mask, access_mask);
  // Only the two shader-writing usages get a barrier. For the others, only the status is reset and
  // the notification below is sent.
  if (edram_buffer_usage_ == EdramBufferUsage::kFragmentShaderReadWrite ||
      edram_buffer_usage_ == EdramBufferUsage::kComputeShaderWrite) {
    // Write-to-write ordering: the masks are equal on purpose.
    command_processor_.PushBufferMemoryBarrier(edram_buffer_, 0, VK_WHOLE_SIZE, stage_mask,
                                               stage_mask, access_mask, access_mask,
                                               VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED,
                                               false);
  }
  edram_buffer_modification_status_ = EdramBufferModificationStatus::kUnmodified;
  // Reports that the whole buffer has been synchronized, which the barrier above does by covering
  // VK_WHOLE_SIZE.
  PixelShaderInterlockFullEdramBarrierPlaced();
}

// Passes the current status as its own threshold, so the early return in
// CommitEdramBufferShaderWrites cannot trigger and any pending write is committed. Without pending
// writes it returns first, which avoids a needless barrier.
void VulkanRenderTargetCache::RequestPixelShaderInterlockBarrier() {
  if (edram_buffer_modification_status_ == EdramBufferModificationStatus::kUnmodified) return;
  CommitEdramBufferShaderWrites(edram_buffer_modification_status_);
}

}  // namespace qel::graphics::vulkan
