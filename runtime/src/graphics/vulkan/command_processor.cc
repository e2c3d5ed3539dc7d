/*
 * Brings up and tears down the Vulkan side of guest GPU emulation, and passes register writes,
 * shader loads, cache clears and trace work on to the objects that handle them. SetupContext
 * builds those objects in dependency order: descriptor layouts and shared memory first, then the
 * primitive processor, render target cache, pipeline cache and texture cache, and last the one
 * long-lived descriptor set that points at their buffers. ShutdownContext waits for the GPU, then
 * releases everything in roughly the opposite order and resets the submission and frame counters.
 * Several entry points can run outside that span, so they test the cache pointers before use. The
 * settings at the top steer this backend; some are read just once, during setup.
 */
#include "graphics/vulkan/command_processor.h"

#include <algorithm>
#include <bit>

#include "graphics/vulkan/pipeline_cache.h"
#include "graphics/vulkan/primitive_processor.h"
#include "graphics/vulkan/render_target_cache.h"
#include "graphics/vulkan/shared_memory.h"
#include "graphics/vulkan/texture_cache.h"
#include "qel/core/logging.h"
#include "qel/core/memory.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/register_file.h"
#include "qel/graphics/vulkan/vulkan_graphics_system.h"
#include "qel/ui/vulkan/linked_type_descriptor_set_allocator.h"
#include "qel/ui/vulkan/vulkan_provider.h"
#include "qel/ui/vulkan/vulkan_upload_buffer_pool.h"

QEL_DEFINE_BOOL(vulkan_readback_resolve, false, "GPU/Vulkan",
                "Read render-to-texture results on the CPU");
// The constructor hands this setting's name to the base class as a string, so renaming the setting
// means changing that string too; the compiler will not notice a mismatch.
QEL_DEFINE_BOOL(vulkan_readback_memexport, false, "GPU/Vulkan",
                "Read data written by memory export in shaders on the CPU");
QEL_DEFINE_BOOL(vulkan_async_skip_incomplete_frames, true, "GPU/Vulkan",
                "When async shader compilation is enabled, skip presenting frames that used "
                "placeholder pipelines to avoid visible flashing");
QEL_DEFINE_INT32(vulkan_async_placeholder_max_consecutive_skips, 120, "GPU/Vulkan",
                 "Maximum consecutive frames to skip because they used async placeholder "
                 "pipelines before presenting incomplete output anyway (0 for unlimited)")
    .range(0, 3600);
QEL_DEFINE_INT32(vulkan_debug_log_resolve_decisions_remaining, 0, "GPU/Vulkan",
                 "Log Vulkan render-target resolve/readback decisions for this many copy commands")
    .range(0, 10000)
    .debug_only();
QEL_DEFINE_INT32(vulkan_debug_log_team_profile_background_draws_remaining, 0, "GPU/Vulkan",
                 "Log Vulkan draws that sample the team profile background texture "
                 "(team_profile_background) for this many draws")
    .range(0, 10000)
    .debug_only();
// This and the two address bounds below are signed 32-bit settings, so 2147483647 (0x7FFFFFFF) is
// the largest value they can express. Zero is not a real limit for the length or the maximum
// address: it switches that filter off.
QEL_DEFINE_INT32(vulkan_readback_resolve_max_length, 0, "GPU/Vulkan",
                 "Maximum resolve byte length eligible for Vulkan CPU readback (0 disables the "
                 "length filter)")
    .range(0, 2147483647);
QEL_DEFINE_INT32(vulkan_readback_resolve_min_address, 0, "GPU/Vulkan",
                 "Minimum guest address eligible for Vulkan CPU resolve readback")
    .range(0, 2147483647);
QEL_DEFINE_INT32(vulkan_readback_resolve_max_address, 0, "GPU/Vulkan",
                 "Maximum exclusive guest address eligible for Vulkan CPU resolve readback (0 "
                 "disables the address filter)")
    .range(0, 2147483647);
QEL_DEFINE_BOOL(vulkan_submit_on_primary_buffer_end, true, "GPU/Vulkan",
                "Submit command buffer when PM4 primary buffer ends");
QEL_DEFINE_INT32(vulkan_gpu_timestamp_trace_frames, 0, "GPU/Vulkan",
                 "Log every GPU timestamp bucket interval (start/end/duration) for this many "
                 "frames, for auditing the time attribution")
    .range(0, 100);
QEL_DEFINE_BOOL(vulkan_dynamic_rendering, true, "GPU/Vulkan",
                "Use VK_KHR_dynamic_rendering for Vulkan GPU emulation when supported by the "
                "device (falls back to render passes otherwise)");
QEL_DEFINE_BOOL(vulkan_skip_inert_no_pixel_draws, false, "GPU/Vulkan",
                "Skip Vulkan no-pixel-shader draws that have no color, depth, stencil or "
                "occlusion side effects");
QEL_DEFINE_BOOL(vulkan_reuse_transient_texture_descriptors, false, "GPU/Vulkan",
                "Reuse texture/sampler descriptor sets within a frame when the bindings are "
                "unchanged instead of allocating and writing new ones for every draw");
// SetupContext combines this with the device's extension support and bakes the result into the
// constant buffer set layout. Changing it afterwards has no effect on a layout that already
// exists.
QEL_DEFINE_BOOL(vulkan_push_constants_descriptors, false, "GPU/Vulkan",
                "Use VK_KHR_push_descriptor for the guest constant buffer descriptor set instead "
                "of allocating and writing a transient descriptor set whenever constants change "
                "(requires driver support; applied at startup)");
QEL_DEFINE_BOOL(vulkan_reuse_unchanged_draw_bindings, false, "GPU/Vulkan",
                "Skip the per-draw sampler cache walks and texture descriptor gathering/hashing "
                "entirely when the previous draw in the same submission used the same shaders "
                "with identical sampler parameters and texture binding views");
QEL_DEFINE_BOOL(vulkan_gpu_timestamp_buckets, false, "GPU/Vulkan",
                "Measure per-bucket GPU times (guest draws, resolves, render target dumps) with "
                "timestamp queries and report them in the FPS overlay");
QEL_DEFINE_INT32(vulkan_gpu_clock_log_interval_frames, 0, "GPU/Vulkan",
                 "How often (in guest frames) to log the GPU clock/P-state telemetry line; "
                 "P-state changes and large clock swings log immediately; 0 (default) disables "
                 "sampling and logging")
    .range(0, 36000)
    .debug_only();

namespace qel::graphics::vulkan {

namespace {

// Without sparse residency the scaled resolve buffer (512 MiB of guest
// memory per unit of scale area) is one allocation: a scale it cannot have
// falls back to 1 x 1 for every cache, so that the caches agree.
bool DrawResolutionScaleFitsDevice(const ui::vulkan::VulkanDevice& device, std::uint32_t scale_x,
                                   std::uint32_t scale_y) {
  if (device.properties().sparseResidencyBuffer) return true;
  // The cast comes first so that both the product and the shift are done in 64 bits. At 512 MiB
  // per unit of area, 2x2 gives 4 units or 2 GiB, logged below as 2048 MB, and 3x3 gives 4.5 GiB,
  // which would not fit in 32 bits.
  const VkDeviceSize size = VkDeviceSize(scale_x) * scale_y << SharedMemory::kBufferSizeLog2;
  VkPhysicalDeviceMemoryProperties memory_properties;
  device.vulkan_instance()->functions().vkGetPhysicalDeviceMemoryProperties(
      device.physical_device(), &memory_properties);
  // A single allocation comes from a single heap, so the largest device-local heap is what counts,
  // not the sum of them. This is the heap's total size, not what is free at the moment.
  VkDeviceSize heap_size = 0;
  for (std::uint32_t i = 0; i < memory_properties.memoryHeapCount; ++i) {
    if (memory_properties.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) {
      heap_size = std::max(heap_size, memory_properties.memoryHeaps[i].size);
    }
  }
  // A reported limit of 0 is taken as no known limit, leaving the heap size as the only test. With
  // a 4 GiB limit and an 8 GiB heap, a 2x2 scale (2 GiB) passes and a 3x3 scale (4.5 GiB) is
  // turned down.
  const VkDeviceSize max_allocation = device.properties().maxMemoryAllocationSize;
  if (size <= heap_size && (!max_allocation || size <= max_allocation)) return true;
  QEL_LOG_WARN(log::gpu(),
               "Vulkan draw resolution scale {}x{} needs a {} MB scaled resolve buffer the device "
               "cannot allocate, reducing to 1x1",
               scale_x, scale_y, size >> 20);
  return false;
}

// 512 MiB. The shared memory descriptors cover exactly this many bytes, split evenly over one, two
// or four bindings.
constexpr std::uint32_t kSharedMemorySize = 0x20000000;


}  // namespace

// Sorts device features into two kinds. Missing shader stores and atomics always end setup, as
// there is no other path for them. Missing geometry shaders or non-solid fill end it only when the
// matching require setting is on; otherwise a warning is logged and setup goes on. Checking stops
// at the first fatal gap, so the log may not list all of them.
bool VulkanCommandProcessor::CheckDeviceFeatures(
    const ui::vulkan::VulkanDevice::Properties& properties) {
  if (!properties.fragmentStoresAndAtomics) {
    QEL_LOG_ERROR(log::gpu(),
                  "Vulkan fragmentStoresAndAtomics is required for GPU emulation and D3D12 "
                  "parity, but unsupported by the selected device");
    return false;
  }
  if (!properties.vertexPipelineStoresAndAtomics) {
    QEL_LOG_ERROR(log::gpu(),
                  "Vulkan vertexPipelineStoresAndAtomics is required for GPU emulation and D3D12 "
                  "parity, but unsupported by the selected device");
    return false;
  }
  if (!properties.geometryShader) {
    if (QEL_FLAG(vulkan_require_geometry_shader)) {
      QEL_LOG_ERROR(log::gpu(),
                    "Vulkan geometryShader is required for GPU emulation "
                    "(vulkan_require_geometry_shader=true), but unsupported by the selected "
                    "device");
      return false;
    }
    QEL_LOG_WARN(log::gpu(),
                 "Vulkan geometryShader is not supported by the device; primitive fallback "
                 "conversion/expansion paths will be used");
  }
  if (!properties.fillModeNonSolid) {
    if (QEL_FLAG(vulkan_require_fill_mode_non_solid)) {
      QEL_LOG_ERROR(log::gpu(),
                    "Vulkan fillModeNonSolid is required for GPU emulation "
                    "(vulkan_require_fill_mode_non_solid=true), but unsupported by the selected "
                    "device");
      return false;
    }
    QEL_LOG_WARN(log::gpu(),
                 "Vulkan fillModeNonSolid is not supported by the device; line/point polygon "
                 "modes will fall back to solid fill");
  }
  return true;
}

// Picks the smallest of 1, 2 or 4 equal pieces that lets the device address the whole buffer. A
// range of 0x20000000 or more needs one, 0x10000000 needs two, and 0x0FFFFFFF already needs four.
// Four pieces of 128 MiB are enough for every conforming device, since Vulkan guarantees a storage
// buffer range of at least 2^27 bytes. SetupContext sizes an array by this maximum, so a larger
// result would need a larger array there.
std::uint32_t VulkanCommandProcessor::SharedMemoryBindingCount(
    std::uint32_t max_storage_buffer_range) {
  if (max_storage_buffer_range >= kSharedMemorySize) return 1;
  if (max_storage_buffer_range >= kSharedMemorySize / 2) return 2;
  return 4;
}

VulkanCommandProcessor::VulkanCommandProcessor(VulkanGraphicsSystem* graphics_system,
                                               system::KernelState* kernel_state)
    : CommandProcessor(graphics_system, kernel_state),
      deferred_command_buffer_(*this, 1024 * 1024) {
  // Must match the name of the memory export readback setting defined at the top.
  backend_memexport_setting_name_ = "vulkan_readback_memexport";
  direct_float_constant_writes_ = true;
}

// ShutdownContext has destroyed the Vulkan objects by now; the caches'
// destructors only release host memory.
VulkanCommandProcessor::~VulkanCommandProcessor() = default;

// The cast is unchecked. It relies on the graphics system's provider being the Vulkan one, which
// the constructor's parameter type suggests but the base class pointer used here cannot show.
const ui::vulkan::VulkanProvider& VulkanCommandProcessor::GetVulkanProvider() const {
  return *static_cast<const ui::vulkan::VulkanProvider*>(graphics_system_->provider());
}

const ui::vulkan::VulkanDevice* VulkanCommandProcessor::GetVulkanDevice() const {
  return GetVulkanProvider().vulkan_device();
}

// Works in two steps: vertex buffer residency is dropped at once, so later draws cannot rely on
// it, while the caches themselves are only marked for clearing. A caller must not expect their
// objects to be gone on return.
void VulkanCommandProcessor::ClearCaches() {
  CommandProcessor::ClearCaches();
  InvalidateAllVertexBufferResidency();
  // The caches are cleared at the end of the frame, once the GPU no longer
  // uses what they hold.
  cache_clear_requested_ = true;
}

// Does nothing before shared memory is created or after it is released; there are no pages to
// invalidate then.
void VulkanCommandProcessor::InvalidateGpuMemory() {
  if (shared_memory_) shared_memory_->InvalidateAllPages();
}

// The base class goes first, then the pipeline cache receives the same root, title and blocking
// mode. Without a pipeline cache, a call reaches the base class alone, and nothing here remembers
// the arguments for a cache created later.
void VulkanCommandProcessor::InitializeShaderStorage(const std::filesystem::path& storage_root,
                                                     std::uint32_t title_id, bool blocking) {
  CommandProcessor::InitializeShaderStorage(storage_root, title_id, blocking);
  if (pipeline_cache_) pipeline_cache_->InitializeShaderStorage(storage_root, title_id, blocking);
}

// Both objects are told of the written range, as each may hold data derived from guest memory: the
// shared memory its copy, the primitive processor what it has converted. Telling just one would
// let the other serve stale data for the replayed draws.
void VulkanCommandProcessor::TracePlaybackWroteMemory(std::uint32_t base_ptr,
                                                      std::uint32_t length) {
  if (shared_memory_) shared_memory_->MemoryInvalidationCallback(base_ptr, length, true);
  if (primitive_processor_) primitive_processor_->MemoryInvalidationCallback(base_ptr, length, true);
}

// The restore needs an open submission to record into. If one cannot be started, the snapshot is
// dropped without an error, since the method returns nothing.
void VulkanCommandProcessor::RestoreEdramSnapshot(const void* snapshot) {
  if (!BeginSubmission(true)) return;
  if (render_target_cache_) render_target_cache_->RestoreEdramSnapshot(snapshot);
}

// Creates everything the backend needs before the first submission. Each failure logs its cause
// and returns false at once, leaving what was already made in the members, where ShutdownContext
// looks for it. The order matters: later objects take references to earlier ones, and the last
// descriptor set needs both the shared memory buffer and, on one path, the EDRAM buffer.
bool VulkanCommandProcessor::SetupContext() {
  if (!CommandProcessor::SetupContext()) {
    QEL_LOG_ERROR(log::gpu(), "Failed to initialize base command processor context");
    return false;
  }
  const ui::vulkan::VulkanDevice* vulkan_device = GetVulkanDevice();
  const ui::vulkan::VulkanDevice::Functions& dfn = vulkan_device->functions();
  const VkDevice device = vulkan_device->device();
  const ui::vulkan::VulkanDevice::Properties& properties = vulkan_device->properties();

  // Residency recorded for an earlier context would refer to a shared memory buffer that no longer
  // exists.
  InvalidateAllVertexBufferResidency();

  // Two views of the same guest stages: pipeline stages for synchronization, shader stages for
  // descriptor visibility. They have to be extended together, as the tessellation case below does.
  // The shared memory and the texture cache are both given the pipeline mask, so it must be
  // complete before they are created.
  guest_shader_pipeline_stages_ =
      VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
  guest_shader_vertex_stages_ = VK_SHADER_STAGE_VERTEX_BIT;
  if (properties.tessellationShader) {
    guest_shader_pipeline_stages_ |= VK_PIPELINE_STAGE_TESSELLATION_CONTROL_SHADER_BIT |
                                     VK_PIPELINE_STAGE_TESSELLATION_EVALUATION_SHADER_BIT;
    guest_shader_vertex_stages_ |=
        VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT | VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT;
  }

  // Pages of 2 MiB, each constant buffer aligned as the device needs.
  const std::size_t uniform_alignment =
      std::max<std::size_t>(std::size_t(properties.minUniformBufferOffsetAlignment), 1);
  // Rounds 2 MiB up to a multiple of the alignment. With an alignment of 256 the result stays
  // 2097152, as it already is a multiple. The lower bound of 1 above keeps the division valid if
  // the device reports 0.
  const std::size_t constant_page_size =
      (std::size_t(2 * 1024 * 1024) + uniform_alignment - 1) / uniform_alignment *
      uniform_alignment;
  constant_upload_pool_ = std::make_unique<ui::vulkan::VulkanUploadBufferPool>(
      vulkan_device, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, constant_page_size);
  constant_buffer_alignment_ = std::size_t(properties.minUniformBufferOffsetAlignment);
  constants_update_device_ = vulkan_device;
  CreateDescriptorSetAllocators();

  // This structure is reused for the layouts that follow, so fields set for one carry over to the
  // next unless overwritten. Here the binding count is still 0, which makes a valid layout with no
  // bindings.
  VkDescriptorSetLayoutCreateInfo layout_info = {};
  layout_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  if (dfn.vkCreateDescriptorSetLayout(device, &layout_info, nullptr,
                                      &descriptor_set_layout_empty_) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::gpu(), "Failed to create an empty Vulkan descriptor set layout");
    return false;
  }

  // Needs both the extension and the setting. The choice is fixed here because it decides the flag
  // of the constant buffer layout, and a push descriptor layout cannot be used to allocate
  // ordinary sets.
  push_descriptors_for_constants_ =
      vulkan_device->extensions().khr_push_descriptor && QEL_FLAG(vulkan_push_constants_descriptors);
  if (push_descriptors_for_constants_) {
    QEL_LOG_INFO(log::gpu(),
                 "VulkanCommandProcessor: using push descriptors for guest constant buffers");
  }

  {
    // Every constant buffer is visible to every guest stage, although the
    // vertex floats serve only vertex stages and the pixel floats only the
    // fragment stage: lavapipe numbers a stage's uniform buffers over the
    // bindings visible to it, and with a binding hidden ahead of the fetch
    // constants its uniform inlining reads constant buffer slot -1 before
    // the draw of a vertex shader whose fetch addresses come from them.
    VkShaderStageFlags constant_stages = guest_shader_vertex_stages_ | VK_SHADER_STAGE_FRAGMENT_BIT;
    // The geometry stage is in neither of the stage masks set above, so it is added for the
    // constant buffers alone; the shared memory layout further down does not include it.
    if (properties.geometryShader) constant_stages |= VK_SHADER_STAGE_GEOMETRY_BIT;
    if (properties.tessellationShader) constant_stages |= VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT;
    VkDescriptorSetLayoutBinding bindings[kConstantBufferCount];
    for (std::uint32_t i = 0; i < kConstantBufferCount; ++i) {
      bindings[i] = {};
      bindings[i].binding = i;
      bindings[i].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
      bindings[i].descriptorCount = 1;
      bindings[i].stageFlags = constant_stages;
    }
    // The flag has to match how the constants are bound later: pushed straight into the command
    // buffer, or through a set allocated from a pool.
    layout_info.flags = push_descriptors_for_constants_
                            ? VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR
                            : 0;
    layout_info.bindingCount = kConstantBufferCount;
    layout_info.pBindings = bindings;
    if (dfn.vkCreateDescriptorSetLayout(device, &layout_info, nullptr,
                                        &descriptor_set_layout_constants_) != VK_SUCCESS) {
      QEL_LOG_ERROR(log::gpu(),
                    "Failed to create a Vulkan descriptor set layout for guest draw constant "
                    "buffers");
      return false;
    }
    // Cleared because the structure is reused: the layouts created after this one are for ordinary
    // sets, and with the push flag left on, the shared memory set below could not be allocated.
    layout_info.flags = 0;
    // Prepares one write per constant buffer that never has to be rebuilt. Each points into the
    // member array of buffer infos, so changing an info there changes what the write delivers. The
    // destination set stays null here; pushed descriptors ignore it, while an ordinary set update
    // must fill it in first.
    for (std::uint32_t i = 0; i < kConstantBufferCount; ++i) {
      VkWriteDescriptorSet& write = constant_buffer_writes_[i];
      write = {};
      write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
      write.dstBinding = i;
      write.descriptorCount = 1;
      write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
      write.pBufferInfo = &current_constant_buffer_infos_[i];
    }
  }

  {
    // Both compute layouts come from this one array: index 0 of the member array uses just the
    // first binding, index 1 uses both. Hence the binding count changes between the two calls and
    // the bindings do not.
    VkDescriptorSetLayoutBinding bindings[2];
    for (std::uint32_t i = 0; i < 2; ++i) {
      bindings[i] = {};
      bindings[i].binding = i;
      bindings[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
      bindings[i].descriptorCount = 1;
      bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    layout_info.pBindings = bindings;
    layout_info.bindingCount = 1;
    if (dfn.vkCreateDescriptorSetLayout(device, &layout_info, nullptr,
                                        &descriptor_set_layout_single_transient_[0]) !=
        VK_SUCCESS) {
      QEL_LOG_ERROR(log::gpu(),
                    "Failed to create a Vulkan descriptor set layout for a storage buffer bound "
                    "to the compute shader");
      return false;
    }
    layout_info.bindingCount = 2;
    if (dfn.vkCreateDescriptorSetLayout(device, &layout_info, nullptr,
                                        &descriptor_set_layout_single_transient_[1]) !=
        VK_SUCCESS) {
      QEL_LOG_ERROR(log::gpu(),
                    "Failed to create a Vulkan descriptor set layout for two storage buffers "
                    "bound to the compute shader");
      return false;
    }
  }

  shared_memory_ =
      std::make_unique<VulkanSharedMemory>(*this, *memory_, trace_writer(),
                                                   guest_shader_pipeline_stages_);
  if (!shared_memory_->Initialize()) {
    QEL_LOG_ERROR(log::gpu(), "Failed to initialize shared memory");
    return false;
  }

  primitive_processor_ = std::make_unique<VulkanPrimitiveProcessor>(
      *register_file_, *memory_, trace_writer(), *shared_memory_, *this);
  if (!primitive_processor_->Initialize()) {
    QEL_LOG_ERROR(log::gpu(), "Failed to initialize the geometric primitive processor");
    return false;
  }

  // Has to be known before the render target cache is initialized, which receives it, and before
  // the shared memory layout and set are built. All of them must agree on the number of pieces.
  shared_memory_binding_count_ = SharedMemoryBindingCount(properties.maxStorageBufferRange);

  // The scale is settled here once and then given to both the render target cache and the texture
  // cache. On a false result the values left in the two variables are still used, after the
  // warning names them.
  std::uint32_t draw_resolution_scale_x = 1;
  std::uint32_t draw_resolution_scale_y = 1;
  if (!TextureCache::GetConfigDrawResolutionScale(draw_resolution_scale_x,
                                                  draw_resolution_scale_y)) {
    QEL_LOG_WARN(log::gpu(),
                 "The requested draw resolution scale is not supported by the emulator, "
                 "reducing to {}x{}",
                 draw_resolution_scale_x, draw_resolution_scale_y);
  }
  // The memory check is skipped at 1x1. A failed check drops both axes together, so a 3x1 request
  // that does not fit becomes 1x1, not 2x1.
  if ((draw_resolution_scale_x > 1 || draw_resolution_scale_y > 1) &&
      !DrawResolutionScaleFitsDevice(*vulkan_device, draw_resolution_scale_x,
                                     draw_resolution_scale_y)) {
    draw_resolution_scale_x = 1;
    draw_resolution_scale_y = 1;
  }
  if (draw_resolution_scale_x > 1 || draw_resolution_scale_y > 1) {
    QEL_LOG_WARN(log::gpu(),
                 "Vulkan draw resolution scaling is experimental and may not affect all titles "
                 "correctly");
  }

  if (!CheckDeviceFeatures(properties)) return false;

  render_target_cache_ = std::make_unique<VulkanRenderTargetCache>(
      *register_file_, *memory_, &trace_writer(), draw_resolution_scale_x,
      draw_resolution_scale_y, *this);
  if (!render_target_cache_->Initialize(shared_memory_binding_count_)) {
    QEL_LOG_ERROR(log::gpu(), "Failed to initialize the render target cache");
    return false;
  }
  // The path is read only after the cache has been initialized. On the pixel shader interlock path
  // the fragment shader accesses the EDRAM as a storage buffer, so the layout, the pool and the
  // set below each grow by one descriptor. All three test this same value and have to stay in
  // step.
  const bool edram_bound = render_target_cache_->GetPath() ==
                           VulkanRenderTargetCache::Path::kPixelShaderInterlock;

  {
    // Binding 0 is an array holding every piece of the shared memory, visible to vertex and
    // fragment work. Binding 1, the EDRAM, is for the fragment stage alone and is left out through
    // the binding count when that path is not in use.
    VkDescriptorSetLayoutBinding bindings[2] = {};
    bindings[0].binding = 0;
    bindings[0].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    bindings[0].descriptorCount = shared_memory_binding_count_;
    bindings[0].stageFlags = guest_shader_vertex_stages_ | VK_SHADER_STAGE_FRAGMENT_BIT;
    bindings[1].binding = 1;
    bindings[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    bindings[1].descriptorCount = 1;
    bindings[1].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    layout_info.bindingCount = edram_bound ? 2 : 1;
    layout_info.pBindings = bindings;
    if (dfn.vkCreateDescriptorSetLayout(device, &layout_info, nullptr,
                                        &descriptor_set_layout_shared_memory_and_edram_) !=
        VK_SUCCESS) {
      QEL_LOG_ERROR(log::gpu(),
                    "Failed to create a Vulkan descriptor set layout for the shared memory and "
                    "the EDRAM");
      return false;
    }
  }

  pipeline_cache_ = std::make_unique<VulkanPipelineCache>(*this);
  if (!pipeline_cache_->Initialize()) {
    QEL_LOG_ERROR(log::gpu(), "Failed to initialize the graphics pipeline cache");
    return false;
  }

  texture_cache_ =
      VulkanTextureCache::Create(*register_file_, *shared_memory_, draw_resolution_scale_x,
                                 draw_resolution_scale_y, *this, guest_shader_pipeline_stages_);
  if (!texture_cache_) {
    QEL_LOG_ERROR(log::gpu(), "Failed to initialize the texture cache");
    return false;
  }

  {
    VkDescriptorPoolSize pool_size = {};
    pool_size.type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    // Exactly enough for the single set: with four shared memory pieces and the EDRAM bound that
    // is 5 descriptors, and with one piece and no EDRAM it is 1. Adding a storage buffer to the
    // layout means raising this too.
    pool_size.descriptorCount = shared_memory_binding_count_ + (edram_bound ? 1 : 0);
    VkDescriptorPoolCreateInfo pool_info = {};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &pool_size;
    if (dfn.vkCreateDescriptorPool(device, &pool_info, nullptr,
                                   &shared_memory_and_edram_descriptor_pool_) != VK_SUCCESS) {
      QEL_LOG_ERROR(log::gpu(),
                    "Failed to create the Vulkan descriptor pool for shared memory and EDRAM");
      return false;
    }
    // The set is allocated once and kept for the life of the context. It is not freed on its own;
    // destroying its pool in ShutdownContext releases it.
    VkDescriptorSetAllocateInfo allocate_info = {};
    allocate_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    allocate_info.descriptorPool = shared_memory_and_edram_descriptor_pool_;
    allocate_info.descriptorSetCount = 1;
    allocate_info.pSetLayouts = &descriptor_set_layout_shared_memory_and_edram_;
    if (dfn.vkAllocateDescriptorSets(device, &allocate_info,
                                     &shared_memory_and_edram_descriptor_set_) != VK_SUCCESS) {
      QEL_LOG_ERROR(log::gpu(),
                    "Failed to allocate the Vulkan descriptor set for shared memory and EDRAM");
      return false;
    }
    // Room for the largest case: four shared memory pieces, then the EDRAM right after however
    // many pieces are in use.
    VkDescriptorBufferInfo buffer_infos[4 + 1];
    // Consecutive pieces with no gap or overlap. With four bindings each is 0x08000000 bytes, at
    // offsets 0, 0x08000000, 0x10000000 and 0x18000000, so the array index is the guest offset
    // divided by the piece size.
    const VkDeviceSize binding_size = kSharedMemorySize / shared_memory_binding_count_;
    for (std::uint32_t i = 0; i < shared_memory_binding_count_; ++i) {
      buffer_infos[i].buffer = shared_memory_->buffer();
      buffer_infos[i].offset = binding_size * i;
      buffer_infos[i].range = binding_size;
    }
    VkWriteDescriptorSet writes[2] = {};
    writes[0].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    writes[0].dstSet = shared_memory_and_edram_descriptor_set_;
    writes[0].dstBinding = 0;
    writes[0].descriptorCount = shared_memory_binding_count_;
    writes[0].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    writes[0].pBufferInfo = buffer_infos;
    std::uint32_t write_count = 1;
    if (edram_bound) {
      VkDescriptorBufferInfo& edram_info = buffer_infos[shared_memory_binding_count_];
      edram_info.buffer = render_target_cache_->edram_buffer();
      edram_info.offset = 0;
      edram_info.range = VK_WHOLE_SIZE;
      // Copies the structure type, target set and descriptor type from the first write, then
      // replaces the three fields that differ.
      writes[1] = writes[0];
      writes[1].dstBinding = 1;
      writes[1].descriptorCount = 1;
      writes[1].pBufferInfo = &edram_info;
      write_count = 2;
    }
    dfn.vkUpdateDescriptorSets(device, write_count, writes, 0, nullptr);
  }

  // A failure here cleans up its own partly created resources at once, unlike the earlier steps.
  if (!InitializePresentationResources()) {
    ShutdownPresentationResources();
    return false;
  }

  // Without host queries the guest gets fake sample counts. Timestamps only
  // turn their measurements off when unavailable.
  InitializeOcclusionQueryResources();
  gpu_timestamps_available_ = InitializeGpuTimestampResources();

  // The constants are zeroed and marked as not matching any inputs, and no earlier draw counts as
  // repeatable. The first draw of the context must therefore compute its state in full instead of
  // reusing something from before.
  std::memset(&system_constants_, 0, sizeof(system_constants_));
  system_constant_inputs_valid_ = false;
  repeated_draw_.valid = false;
  return true;
}

// Undoes SetupContext and returns the counters to their starting values. The wait for the GPU
// comes first, because nearly everything after it destroys objects that submitted work could still
// be using. Handles are set to null and lists emptied as they go, so nothing destroyed here stays
// reachable through the members.
void VulkanCommandProcessor::ShutdownContext() {
  repeated_draw_.valid = false;
  if (GetVulkanDevice()) {
    // Its end is submitted before the wait, so the pool is idle below.
    EndActiveHostOcclusionQuery();
    // Waiting for the current submission also covers every earlier one.
    CheckSubmissionFenceAndDeviceLoss(GetCurrentSubmission());
  }
  // The program drops what it kept of the backend's objects while the
  // native device still exists; the zero context says that no frame goes
  // with the call.
  InvokeNativeGuestOutputSubmissionCallback(NativeGuestOutputRenderContext{}, false);
  InvalidateAllVertexBufferResidency();
  ShutdownGpuTimestampResources();
  ShutdownOcclusionQueryResources();
  // The wait above has completed every submission, so whatever the native
  // device still holds or has retired is no longer in use.
  if (native_rhi_device_) {
    DestroyNativeRhiDevice(native_rhi_device_);
    native_rhi_device_ = nullptr;
  }
  DestroyScratchBuffer();
  ShutdownReadback();
  ShutdownSwap();
  ShutdownPresentationResources();

  const ui::vulkan::VulkanDevice* vulkan_device = GetVulkanDevice();
  const ui::vulkan::VulkanDevice::Functions& dfn = vulkan_device->functions();
  const VkDevice device = vulkan_device->device();

  if (shared_memory_and_edram_descriptor_pool_ != VK_NULL_HANDLE) {
    dfn.vkDestroyDescriptorPool(device, shared_memory_and_edram_descriptor_pool_, nullptr);
    shared_memory_and_edram_descriptor_pool_ = VK_NULL_HANDLE;
  }
  // Only the handle is forgotten; the set itself went away with its pool.
  shared_memory_and_edram_descriptor_set_ = VK_NULL_HANDLE;

  // The reverse of the creation order in SetupContext. The texture cache and the primitive
  // processor were built with references to the shared memory, so it has to outlive them both.
  texture_cache_.reset();
  if (pipeline_cache_) pipeline_cache_->Shutdown();
  pipeline_cache_.reset();
  render_target_cache_.reset();
  if (primitive_processor_) primitive_processor_->Shutdown();
  primitive_processor_.reset();
  if (shared_memory_) shared_memory_->Shutdown();
  shared_memory_.reset();

  ClearTransientDescriptorPools();
  // The maps hold plain Vulkan handles that clearing would not destroy, so each is destroyed first
  // and the map emptied after. The same pattern repeats for the layouts and for the lists below.
  for (const auto& entry : pipeline_layouts_) {
    dfn.vkDestroyPipelineLayout(device, entry.second.GetPipelineLayout(), nullptr);
  }
  pipeline_layouts_.clear();
  for (const auto& entry : descriptor_set_layouts_textures_) {
    dfn.vkDestroyDescriptorSetLayout(device, entry.second, nullptr);
  }
  descriptor_set_layouts_textures_.clear();
  uniform_buffer_pool_.reset();
  storage_buffer_pool_.reset();
  texture_sampler_pool_.reset();

  // Skips a layout that was never created, as after a setup that stopped early, and nulls the
  // handle after destroying it.
  auto destroy_layout = [&](VkDescriptorSetLayout& layout) {
    if (layout == VK_NULL_HANDLE) return;
    dfn.vkDestroyDescriptorSetLayout(device, layout, nullptr);
    layout = VK_NULL_HANDLE;
  };
  destroy_layout(descriptor_set_layout_shared_memory_and_edram_);
  destroy_layout(descriptor_set_layout_single_transient_[0]);
  destroy_layout(descriptor_set_layout_single_transient_[1]);
  destroy_layout(descriptor_set_layout_constants_);
  destroy_layout(descriptor_set_layout_empty_);

  constant_upload_pool_.reset();

  // Recorded but unsubmitted work is discarded, not submitted: the barriers, sparse binds and
  // deferred commands may name buffers and images that are already destroyed.
  pending_barriers_buffer_memory_barriers_.clear();
  pending_barriers_image_memory_barriers_.clear();
  pending_barriers_.clear();
  current_pending_barrier_ = {};
  PassStateChanged();
  sparse_bind_wait_stage_mask_ = 0;
  sparse_buffer_binds_.clear();
  sparse_memory_binds_.clear();
  deferred_command_buffer_.Reset();

  // The command pools have to be destroyed with callbacks compatible with those they were created
  // with, as Vulkan requires; passing null here would return driver memory to the wrong allocator.
  for (const auto& submitted : command_buffers_submitted_) {
    dfn.vkDestroyCommandPool(device, submitted.second.pool, command_pool_allocator_.callbacks());
  }
  command_buffers_submitted_.clear();
  DestroyWritableCommandBuffers();

  // Whatever was queued goes now: everything has completed, or the device
  // is lost.
  for (const auto& entry : destroy_framebuffers_) {
    dfn.vkDestroyFramebuffer(device, entry.second, nullptr);
  }
  destroy_framebuffers_.clear();
  // Views go after the framebuffers that use them and before the images they look into. Memory
  // comes last, once the buffers and images bound to it are gone.
  for (const auto& entry : destroy_image_views_) {
    dfn.vkDestroyImageView(device, entry.second, nullptr);
  }
  destroy_image_views_.clear();
  for (const auto& entry : destroy_buffers_) dfn.vkDestroyBuffer(device, entry.second, nullptr);
  destroy_buffers_.clear();
  for (const auto& entry : destroy_images_) dfn.vkDestroyImage(device, entry.second, nullptr);
  destroy_images_.clear();
  for (const auto& entry : destroy_memory_) dfn.vkFreeMemory(device, entry.second, nullptr);
  destroy_memory_.clear();

  // Frame 1 is current and frame 0 is the last completed, so the first frame of a new context does
  // not look finished already.
  frame_completed_ = 0;
  closed_frame_submissions_.fill(0);
  frame_current_ = 1;
  frame_open_ = false;

  // A semaphore or fence may be in flight, attached to the submission being built, or free for
  // reuse. Each of those lists is emptied in turn; a handle must be in just one of them, or it
  // would be destroyed twice.
  for (const auto& entry : submissions_in_flight_semaphores_) {
    dfn.vkDestroySemaphore(device, entry.second, nullptr);
  }
  submissions_in_flight_semaphores_.clear();
  for (VkFence fence : submissions_in_flight_fences_) dfn.vkDestroyFence(device, fence, nullptr);
  submissions_in_flight_fences_.clear();
  submissions_in_flight_count_.store(0, std::memory_order_release);
  for (VkSemaphore semaphore : current_submission_wait_semaphores_) {
    dfn.vkDestroySemaphore(device, semaphore, nullptr);
  }
  current_submission_wait_semaphores_.clear();
  current_submission_wait_stage_masks_.clear();
  for (VkSemaphore semaphore : semaphores_free_) {
    dfn.vkDestroySemaphore(device, semaphore, nullptr);
  }
  semaphores_free_.clear();
  for (VkFence fence : fences_free_) dfn.vkDestroyFence(device, fence, nullptr);
  fences_free_.clear();
  // Submission numbering, the open flag, the device loss flag and the wait statistics all start
  // over, so that a new context is not judged by the state of the old one.
  submission_completed_.store(0, std::memory_order_release);
  submission_open_ = false;
  device_lost_ = false;
  blocking_fence_wait_count_ = 0;
  last_awaited_submission_ = 0;

  // Last, mirroring SetupContext, where the base class is set up first.
  CommandProcessor::ShutdownContext();
}

// The base class stores the value first, and only then is the constant tracking told of the index,
// so whatever reacts to the change finds the new value in the register file.
void VulkanCommandProcessor::WriteRegister(std::uint32_t index, std::uint32_t value) {
  CommandProcessor::WriteRegister(index, value);
  OnShaderConstantWritten(index, texture_cache_.get());
}

// The bulk constant path is tried first. Only when it returns false does the base class take the
// whole range, so each range goes through one path and is not written twice.
void VulkanCommandProcessor::WriteRegistersFromMem(std::uint32_t start_index,
                                                   const std::uint32_t* base,
                                                   std::uint32_t num_registers) {
  if (!WriteShaderConstantsFromMem(start_index, base, num_registers, texture_cache_.get())) {
    CommandProcessor::WriteRegistersFromMem(start_index, base, num_registers);
  }
}

// Nothing is uploaded here. Overwriting the recorded frame index is cheap enough to do for each of
// the many table entries a guest may write in a row.
void VulkanCommandProcessor::OnGammaRamp256EntryTableValueWritten() {
  gamma_ramp_256_entry_table_current_frame_ = UINT32_MAX;
}

void VulkanCommandProcessor::OnGammaRampPWLValueWritten() {
  gamma_ramp_pwl_current_frame_ = UINT32_MAX;
}

// The guest address is not used: the pipeline cache gets just the type, the code in host memory
// and its length in dwords. There is no null test, so shaders can be loaded only once SetupContext
// has created the cache.
Shader* VulkanCommandProcessor::LoadShader(xenos::ShaderType shader_type,
                                           std::uint32_t /*guest_address*/,
                                           const std::uint32_t* host_address,
                                           std::uint32_t dword_count) {
  return pipeline_cache_->LoadShader(shader_type, host_address, dword_count);
}

// Captures the GPU's current contents for the trace in three steps: record the copies into a
// submission, wait until the GPU has run them, then read the results. If neither cache has
// anything to copy, the wait is skipped.
void VulkanCommandProcessor::InitializeTrace() {
  CommandProcessor::InitializeTrace();
  if (!BeginSubmission(true)) return;
  const bool render_target_cache_downloading =
      render_target_cache_ && render_target_cache_->InitializeTraceSubmitDownloads();
  // Evaluated separately from the render target result, not joined with it in one condition, as a
  // short circuit would then leave the shared memory copies unrecorded.
  const bool shared_memory_downloading =
      shared_memory_ && shared_memory_->InitializeTraceSubmitDownloads();
  if (!render_target_cache_downloading && !shared_memory_downloading) return;
  // Ends the submission with the copies and waits for it.
  CheckSubmissionFenceAndDeviceLoss(GetCurrentSubmission());
  // Runs only for a cache that recorded copies, and only after the wait above; before it the
  // copied data would not be complete.
  if (render_target_cache_downloading) render_target_cache_->InitializeTraceCompleteDownloads();
  if (shared_memory_downloading) shared_memory_->InitializeTraceCompleteDownloads();
}

}  // namespace qel::graphics::vulkan
