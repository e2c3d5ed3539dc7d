// The Vulkan native device's binding layouts, shaders and pipelines, and the
// render passes pipelines are built against.
//
// Binding model: set 0 holds one dynamic buffer binding per constant,
// constant-buffer and shader-resource-buffer parameter, in parameter order,
// then one immutable sampler per static sampler; each texture table is a set
// of its own (table k is set k + 1). Shaders arrive as SPIR-V; nothing is
// compiled here.

#include <algorithm>
#include <atomic>
#include <bit>

#include "graphics/vulkan/native_rhi_vulkan_device.h"
#include "qel/core/logging.h"

namespace qel::graphics::vulkan {

namespace {

// Turns the renderer's API-neutral descriptions into Vulkan objects. A binding layout yields the
// pipeline layout, shaders yield modules, and a graphics pipeline copies what it needs from both
// into one record before BuildPipeline runs twice over it, for triangle lists and for strips.
// BuildPipeline takes its render pass from GetRenderPass, which keeps a cache in render_passes_
// keyed by formats, sample count and clear flags. The layout must therefore exist before the
// pipeline, and a layout whose creation failed yields no pipeline. Failures come back as null,
// mostly with a log entry, and what was already made stays tracked or is released.
constexpr std::uint32_t kSpirvMagic = 0x07230203;

VkBlendFactor BlendFactor(std::uint32_t factor) {
  switch (factor) {
    case nrhi::GraphicsPipelineDesc::kBlendZero:
      return VK_BLEND_FACTOR_ZERO;
    case nrhi::GraphicsPipelineDesc::kBlendSrcAlpha:
      return VK_BLEND_FACTOR_SRC_ALPHA;
    case nrhi::GraphicsPipelineDesc::kBlendInvSrcAlpha:
      return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    default:
      return VK_BLEND_FACTOR_ONE;
  }
}

// Anything other than MIN is treated as ADD. Vulkan ignores both blend factors for MIN and
// compares the raw source and destination values.
VkBlendOp BlendOp(std::uint32_t op) {
  return op == nrhi::GraphicsPipelineDesc::kBlendOpMin ? VK_BLEND_OP_MIN : VK_BLEND_OP_ADD;
}

// Values other than the two named here compare as ALWAYS, so an unrecognised one lets each
// fragment pass rather than hiding the geometry.
VkCompareOp CompareOp(std::uint32_t compare) {
  switch (compare) {
    case nrhi::GraphicsPipelineDesc::kCompareLess:
      return VK_COMPARE_OP_LESS;
    case nrhi::GraphicsPipelineDesc::kCompareLessEqual:
      return VK_COMPARE_OP_LESS_OR_EQUAL;
    default:
      return VK_COMPARE_OP_ALWAYS;
  }
}

// An unrecognised mode culls nothing. Which side counts as front is decided by the frontFace
// setting in BuildPipeline, so the two must be changed together.
VkCullModeFlags CullMode(std::uint32_t cull) {
  switch (cull) {
    case nrhi::GraphicsPipelineDesc::kCullFront:
      return VK_CULL_MODE_FRONT_BIT;
    case nrhi::GraphicsPipelineDesc::kCullBack:
      return VK_CULL_MODE_BACK_BIT;
    default:
      return VK_CULL_MODE_NONE;
  }
}

// Stands in for a null string in log messages only; the result must not be used as a real entry
// point name.
const char* OrUnknown(const char* text) { return text ? text : "?"; }

// The first pipeline of the process that wants depth clamp on a device
// without it says so; later ones fall back silently.
std::atomic<bool> depth_clamp_fallback_reported{false};

}  // namespace

// Builds the samplers first, then the set 0 layout, then one set layout per texture table, and
// finally the pipeline layout that joins them. Each stage uses handles from the ones before. A
// failure on the way is logged and remembered instead of returning at once, so the null result
// comes only at the end, while the partly filled object remains in binding_layouts_ for later
// destruction.
nrhi::BindingLayout* NrDeviceVulkan::CreateBindingLayout(const nrhi::BindingLayoutDesc& desc) {
  VkDevice device = vulkan_device_->device();
  const ui::vulkan::VulkanDevice::Functions& f = vulkan_device_->functions();
  const ui::vulkan::VulkanDevice::Properties& properties = vulkan_device_->properties();
  auto* layout = new NrBindingLayoutVulkan();
  // Kept by the device whatever happens below: it holds what was made.
  binding_layouts_.push_back(layout);

  // Samplers beyond the interface's maximum are dropped without a message. The clamped count must
  // be used from here on, because layout->samplers has exactly this many entries.
  std::uint32_t sampler_count =
      std::min(desc.sampler_count, nrhi::BindingLayoutDesc::kMaxSamplers);
  for (std::uint32_t i = 0; i < sampler_count; ++i) {
    const nrhi::StaticSamplerDesc& sampler = desc.samplers[i];
    VkSamplerCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    VkFilter filter = sampler.filter == nrhi::StaticSamplerDesc::kFilterPoint ? VK_FILTER_NEAREST
                                                                              : VK_FILTER_LINEAR;
    info.magFilter = filter;
    info.minFilter = filter;
    info.mipmapMode = sampler.filter == nrhi::StaticSamplerDesc::kFilterPoint
                          ? VK_SAMPLER_MIPMAP_MODE_NEAREST
                          : VK_SAMPLER_MIPMAP_MODE_LINEAR;
    VkSamplerAddressMode address = sampler.address_mode == nrhi::StaticSamplerDesc::kAddressWrap
                                       ? VK_SAMPLER_ADDRESS_MODE_REPEAT
                                       : VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.addressModeU = address;
    info.addressModeV = address;
    info.addressModeW = address;
    // Anisotropy is enabled only when the device has the feature, since Vulkan forbids it
    // otherwise; the sampler then stays plain linear. The requested value is held between 1 and
    // the device limit: with a limit of 16, a request of 0 becomes 1 and a request of 32 becomes
    // 16.
    if (sampler.filter == nrhi::StaticSamplerDesc::kFilterAnisotropic &&
        properties.samplerAnisotropy) {
      info.anisotropyEnable = VK_TRUE;
      info.maxAnisotropy = std::min(std::max(static_cast<float>(sampler.max_anisotropy), 1.0f),
                                    properties.maxSamplerAnisotropy);
    }
    info.minLod = 0.0f;
    // High enough that no real mip chain reaches it, so the sampler itself does not cut off the
    // smaller mips.
    info.maxLod = 1000.0f;
    info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    VkSampler created = VK_NULL_HANDLE;
    if (f.vkCreateSampler(device, &info, nullptr, &created) != VK_SUCCESS) {
      QEL_LOG_ERROR(log::core(), "nrhi-vulkan: immutable sampler creation failed");
      created = VK_NULL_HANDLE;
    }
    // A failed sampler is stored as null rather than skipped, so that index i still means static
    // sampler i when the bindings are written below.
    layout->samplers.push_back(created);
  }

  std::vector<VkDescriptorSetLayoutBinding> set0_bindings;
  // Both stages see each binding. This is also why the totals counted below can be compared
  // directly with the per-stage limits.
  constexpr VkShaderStageFlags kStages = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
  std::uint32_t uniform_count = 0, storage_count = 0, sampled_image_count = 0;
  bool within_limits = true;
  // Parameters past the maximum are ignored, and param_count records the clamped number for later
  // users of the layout.
  layout->param_count = std::min(desc.param_count, nrhi::BindingLayoutDesc::kMaxParams);
  for (std::uint32_t i = 0; i < layout->param_count; ++i) {
    const nrhi::BindingParamDesc& param = desc.params[i];
    NrBindingLayoutVulkan::Param& record = layout->params[i];
    record.kind = param.kind;
    switch (param.kind) {
      case nrhi::BindingParamDesc::kKindConstants:
      case nrhi::BindingParamDesc::kKindConstantBuffer:
      case nrhi::BindingParamDesc::kKindShaderResourceBuffer: {
        bool storage = param.kind == nrhi::BindingParamDesc::kKindShaderResourceBuffer;
        VkDescriptorType type = storage ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC
                                        : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
        // Buffers are numbered by their own counter, not by parameter index, so tables in between
        // leave no gaps. For constants, table, resource buffer, table, the buffers get bindings 0
        // and 1 in set 0, and the tables become sets 1 and 2.
        record.set0_binding = layout->set0_buffer_count++;
        record.descriptor_type = type;
        (storage ? storage_count : uniform_count) += 1;
        VkDescriptorSetLayoutBinding binding = {};
        binding.binding = record.set0_binding;
        binding.descriptorType = type;
        binding.descriptorCount = 1;
        binding.stageFlags = kStages;
        set0_bindings.push_back(binding);
        if (param.kind == nrhi::BindingParamDesc::kKindConstants) {
          layout->root_constant_param = static_cast<std::int32_t>(i);
          // The count is in 32-bit values and the stored size is in bytes: 16 constants give 64
          // bytes.
          layout->root_constant_bytes = param.count * 4;
        }
        break;
      }
      // A table takes no binding in set 0. Its ordinal indexes table_layouts, and its set number
      // is one higher because set 0 comes first.
      case nrhi::BindingParamDesc::kKindTextureTable:
        record.table_ordinal = layout->table_count++;
        record.set = record.table_ordinal + 1;
        record.texture_count = param.count;
        sampled_image_count += param.count;
        // The command list keeps eight slots per table.
        within_limits = within_limits && param.count <= nrhi::Cmd::kMaxTextureViews;
        break;
      default:
        break;
    }
  }
  // Runs only after the parameter loop, since the sampler bindings start where the buffers end and
  // that count must be final. With two buffers and three samplers, the samplers get bindings 2, 3
  // and 4. The pointers taken into layout->samplers stay valid because nothing is appended to that
  // vector any more.
  for (std::uint32_t i = 0; i < sampler_count; ++i) {
    VkDescriptorSetLayoutBinding binding = {};
    binding.binding = layout->set0_buffer_count + i;
    binding.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
    binding.descriptorCount = 1;
    binding.stageFlags = kStages;
    // A sampler that could not be made leaves an ordinary sampler binding.
    if (layout->samplers[i]) binding.pImmutableSamplers = &layout->samplers[i];
    set0_bindings.push_back(binding);
  }

  VkDescriptorSetLayoutCreateInfo set_info = {};
  set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  set_info.bindingCount = static_cast<std::uint32_t>(set0_bindings.size());
  set_info.pBindings = set0_bindings.data();
  if (f.vkCreateDescriptorSetLayout(device, &set_info, nullptr, &layout->set0_layout) !=
      VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(), "nrhi-vulkan: set-0 descriptor set layout creation failed");
    layout->set0_layout = VK_NULL_HANDLE;
  }
  // Tracks whether each set layout exists. The pipeline layout must not be created from a null
  // handle, so one failure here rules it out.
  bool all_sets = layout->set0_layout != VK_NULL_HANDLE;
  for (std::uint32_t i = 0; i < layout->param_count; ++i) {
    const NrBindingLayoutVulkan::Param& record = layout->params[i];
    if (record.kind != nrhi::BindingParamDesc::kKindTextureTable) continue;
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    // At this point within_limits reflects only table sizes. One oversized table stops the slots
    // from being listed for each table, which keeps a huge count from filling the vector, and the
    // test below then fails all of them without calling the driver.
    for (std::uint32_t slot = 0; slot < record.texture_count && within_limits; ++slot) {
      VkDescriptorSetLayoutBinding binding = {};
      binding.binding = slot;
      binding.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
      binding.descriptorCount = 1;
      binding.stageFlags = kStages;
      bindings.push_back(binding);
    }
    VkDescriptorSetLayoutCreateInfo table_info = {};
    table_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    table_info.bindingCount = static_cast<std::uint32_t>(bindings.size());
    table_info.pBindings = bindings.data();
    VkDescriptorSetLayout table = VK_NULL_HANDLE;
    if (!within_limits ||
        f.vkCreateDescriptorSetLayout(device, &table_info, nullptr, &table) != VK_SUCCESS) {
      QEL_LOG_ERROR(log::core(),
                    "nrhi-vulkan: texture-table descriptor set layout creation failed");
      table = VK_NULL_HANDLE;
      all_sets = false;
    }
    // Exactly one entry is pushed per table, null on failure, so that table k stays at index k and
    // the number of entries agrees with table_count.
    layout->table_layouts.push_back(table);
  }

  // The device's limits are checked here rather than left to the driver,
  // which need not report them (a layout beyond them is undefined).
  std::uint32_t set_count = 1 + layout->table_count;
  // The set count includes set 0, so a device with maxBoundDescriptorSets of 4 allows three
  // texture tables. Dynamic buffers are counted separately for uniform and storage use because
  // Vulkan limits them separately.
  within_limits = within_limits && set_count <= properties.maxBoundDescriptorSets &&
                  uniform_count <= properties.maxDescriptorSetUniformBuffersDynamic &&
                  storage_count <= properties.maxDescriptorSetStorageBuffersDynamic &&
                  storage_count <= properties.maxPerStageDescriptorStorageBuffers &&
                  sampled_image_count <= properties.maxPerStageDescriptorSampledImages &&
                  sampler_count <= properties.maxPerStageDescriptorSamplers;
  // The position in this array is the set number: set 0 first, then table k at index k + 1,
  // matching record.set above.
  std::vector<VkDescriptorSetLayout> sets;
  sets.push_back(layout->set0_layout);
  sets.insert(sets.end(), layout->table_layouts.begin(), layout->table_layouts.end());
  VkPipelineLayoutCreateInfo pipeline_info = {};
  pipeline_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  pipeline_info.setLayoutCount = set_count;
  pipeline_info.pSetLayouts = sets.data();
  // The order of the tests matters: the driver is called only when all set layouts exist and the
  // limits hold.
  if (!all_sets || !within_limits ||
      f.vkCreatePipelineLayout(device, &pipeline_info, nullptr, &layout->pipeline_layout) !=
          VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(), "nrhi-vulkan: pipeline layout creation failed");
    layout->pipeline_layout = VK_NULL_HANDLE;
    return nullptr;
  }
  return layout;
}

// Also accepts a layout whose creation stopped halfway, which is why each handle is tested before
// it is destroyed. It frees the object but does not take it out of binding_layouts_, so the caller
// must not use that entry afterwards. As usual in Vulkan, the GPU must have finished with the
// objects.
void NrDeviceVulkan::DestroyBindingLayout(NrBindingLayoutVulkan* layout) {
  VkDevice device = vulkan_device_->device();
  const ui::vulkan::VulkanDevice::Functions& f = vulkan_device_->functions();
  for (VkSampler sampler : layout->samplers) {
    if (sampler) f.vkDestroySampler(device, sampler, nullptr);
  }
  for (VkDescriptorSetLayout table : layout->table_layouts) {
    if (table) f.vkDestroyDescriptorSetLayout(device, table, nullptr);
  }
  if (layout->set0_layout) f.vkDestroyDescriptorSetLayout(device, layout->set0_layout, nullptr);
  if (layout->pipeline_layout) {
    f.vkDestroyPipelineLayout(device, layout->pipeline_layout, nullptr);
  }
  delete layout;
}

// Checks the blob, creates the module and registers the shader in live_shaders_. Vulkan reads the
// code during vkCreateShaderModule only, so the caller may free the blob once this returns.
nrhi::Shader* NrDeviceVulkan::CreateShader(const nrhi::ShaderDesc& desc) {
  const char* name = OrUnknown(desc.name);
  const char* entry = OrUnknown(desc.entry_point);
  if (!desc.spirv_code || !desc.spirv_size) {
    QEL_LOG_ERROR(log::core(), "nrhi-vulkan: no SPIR-V blob for {}:{}", name, entry);
    return nullptr;
  }
  VkShaderModuleCreateInfo info = {};
  info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  // The size is in bytes although pCode points to 32-bit words.
  info.codeSize = static_cast<std::size_t>(desc.spirv_size);
  info.pCode = desc.spirv_code;
  VkShaderModule module = VK_NULL_HANDLE;
  // Code that is not whole words of a SPIR-V module never reaches the
  // driver, which would read past it or parse garbage.
  bool is_spirv = desc.spirv_size % 4 == 0 && desc.spirv_size >= 20 &&
                  desc.spirv_code[0] == kSpirvMagic;
  // A blob that fails the check short-circuits past the driver and shares its error path. The
  // 20-byte minimum is the five-word SPIR-V header, so a blob of 22 bytes fails for not being
  // whole words and one of 16 for being too short.
  if (!is_spirv || vulkan_device_->functions().vkCreateShaderModule(
                       vulkan_device_->device(), &info, nullptr, &module) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(), "nrhi-vulkan: shader module creation failed ({}:{})", name,
                  entry);
    return nullptr;
  }
  auto* shader = new NrShaderVulkan();
  shader->module = module;
  shader->stage = desc.stage;
  // Tests the original pointer, not the "?" used for logging. Without a name the stored entry
  // point is left as constructed.
  if (desc.entry_point) shader->entry_point = desc.entry_point;
  // The lock covers only the shared set; module creation above runs outside it, so a slow driver
  // call does not hold up other users of the mutex.
  std::lock_guard lock(mutex_);
  live_shaders_.insert(shader);
  return shader;
}

// Copies the description into a pipeline record, then builds both topology variants from that
// record. Either both variants exist or the caller gets null. A missing layout or shader returns
// null without a log entry.
nrhi::Pipeline* NrDeviceVulkan::CreateGraphicsPipeline(const nrhi::GraphicsPipelineDesc& desc) {
  if (!desc.binding_layout || !desc.vertex_shader || !desc.pixel_shader) return nullptr;
  // The casts are unchecked, so the layout and shaders must have been created by this Vulkan
  // backend.
  auto* layout = static_cast<NrBindingLayoutVulkan*>(desc.binding_layout);
  auto* vertex = static_cast<NrShaderVulkan*>(desc.vertex_shader);
  auto* pixel = static_cast<NrShaderVulkan*>(desc.pixel_shader);
  auto* pipeline = new NrPipelineVulkan();
  // Module handles and entry names are copied because BuildPipeline reads everything from the
  // record and never sees the shader objects.
  pipeline->vertex_module = vertex->module;
  pipeline->pixel_module = pixel->module;
  pipeline->vertex_entry = vertex->entry_point;
  pipeline->pixel_entry = pixel->entry_point;
  pipeline->pipeline_layout = layout->pipeline_layout;
  if (desc.input_elements) {
    for (std::uint32_t i = 0; i < desc.input_element_count; ++i) {
      const nrhi::InputElementDesc& element = desc.input_elements[i];
      pipeline->input_elements.push_back({element.location, element.format, element.offset});
    }
  }
  pipeline->vertex_stride = desc.vertex_stride;
  pipeline->blend_enable = desc.blend_enable;
  pipeline->src_color_blend = desc.src_color_blend;
  pipeline->dst_color_blend = desc.dst_color_blend;
  pipeline->color_blend_op = desc.color_blend_op;
  pipeline->src_alpha_blend = desc.src_alpha_blend;
  pipeline->dst_alpha_blend = desc.dst_alpha_blend;
  pipeline->alpha_blend_op = desc.alpha_blend_op;
  pipeline->color_write_mask = desc.color_write_mask;
  pipeline->depth_test = desc.depth_test;
  pipeline->depth_write = desc.depth_write;
  pipeline->depth_compare = desc.depth_compare;
  pipeline->cull_mode = desc.cull_mode;
  pipeline->depth_clip = desc.depth_clip;
  pipeline->color_format = desc.color_format;
  pipeline->depth_format = desc.depth_format;
  pipeline->sample_count = desc.sample_count;

  // The topology is fixed in each Vulkan pipeline here, not dynamic state, so lists and strips
  // need one each. All record fields must be filled in before this call.
  pipeline->list_pipeline = BuildPipeline(*pipeline, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
  if (!pipeline->list_pipeline) {
    QEL_LOG_ERROR(log::core(), "nrhi-vulkan: graphics pipeline creation failed");
    // No Vulkan object belongs to the record yet, so deleting it is enough. After the strip
    // failure below the list pipeline already exists, and a plain delete would leak it.
    delete pipeline;
    return nullptr;
  }
  pipeline->strip_pipeline = BuildPipeline(*pipeline, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP);
  if (!pipeline->strip_pipeline) {
    QEL_LOG_ERROR(log::core(), "nrhi-vulkan: strip pipeline creation failed");
    DestroyPipeline(pipeline);
    return nullptr;
  }
  // The pipeline is registered only once it is complete, so live_pipelines_ never receives a
  // half-built one from here.
  std::lock_guard lock(mutex_);
  live_pipelines_.insert(pipeline);
  return pipeline;
}

// Translates the record into Vulkan's fixed-function state and creates one pipeline for the given
// topology. It changes nothing in the record; the caller stores the returned handle and owns it.
// The state structures are linked by pointer, so they must all stay in scope until
// vkCreateGraphicsPipelines returns.
VkPipeline NrDeviceVulkan::BuildPipeline(const NrPipelineVulkan& pipeline,
                                         VkPrimitiveTopology topology) {
  ScopedPhaseTimer timer(phase_stats_, FramePhase::kPso);
  const ui::vulkan::VulkanDevice::Properties& properties = vulkan_device_->properties();
  // Without a layout or with a sample count Vulkan has no name for, there
  // is nothing valid to build.
  if (!pipeline.pipeline_layout || !std::has_single_bit(pipeline.sample_count)) {
    // A sample count of 0 or 3 ends here, while 1, 2, 4 and so on pass. Whether the device
    // supports that count for the format is not tested.
    return VK_NULL_HANDLE;
  }

  VkPipelineShaderStageCreateInfo stages[2] = {};
  stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = pipeline.vertex_module;
  stages[0].pName = pipeline.vertex_entry.c_str();
  stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = pipeline.pixel_module;
  stages[1].pName = pipeline.pixel_entry.c_str();

  // More elements than the interface allows give no vertex input at all.
  VkVertexInputBindingDescription binding = {};
  // Declared outside the block below because vertex_input keeps a pointer to its data. The pointer
  // is taken only after the last push_back, which could otherwise move the storage.
  std::vector<VkVertexInputAttributeDescription> attributes;
  VkPipelineVertexInputStateCreateInfo vertex_input = {};
  vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  std::size_t element_count = pipeline.input_elements.size();
  // With no elements the vertex state stays empty and the stride is unused; such a vertex shader
  // has to produce its positions itself, for example from the vertex index.
  if (element_count >= 1 && element_count <= nrhi::GraphicsPipelineDesc::kMaxInputElements) {
    binding.binding = 0;
    binding.stride = pipeline.vertex_stride;
    binding.inputRate = VK_VERTEX_INPUT_RATE_VERTEX;
    // All attributes come from the single buffer at binding 0, interleaved, with offsets counted
    // from the start of each vertex.
    for (const NrPipelineVulkan::InputElement& element : pipeline.input_elements) {
      VkVertexInputAttributeDescription attribute = {};
      attribute.location = element.location;
      attribute.binding = 0;
      attribute.format = NativeFormatToVulkan(element.format);
      attribute.offset = element.offset;
      attributes.push_back(attribute);
    }
    vertex_input.vertexBindingDescriptionCount = 1;
    vertex_input.pVertexBindingDescriptions = &binding;
    vertex_input.vertexAttributeDescriptionCount = static_cast<std::uint32_t>(attributes.size());
    vertex_input.pVertexAttributeDescriptions = attributes.data();
  }

  VkPipelineInputAssemblyStateCreateInfo input_assembly = {};
  input_assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  input_assembly.topology = topology;

  // Only the counts are fixed here. The rectangles are dynamic state, so the command buffer must
  // set both viewport and scissor before drawing.
  VkPipelineViewportStateCreateInfo viewport = {};
  viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dynamic = {};
  dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
  dynamic.dynamicStateCount = 2;
  dynamic.pDynamicStates = dynamic_states;

  VkPipelineRasterizationStateCreateInfo rasterization = {};
  rasterization.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  rasterization.polygonMode = VK_POLYGON_MODE_FILL;
  rasterization.cullMode = CullMode(pipeline.cull_mode);
  // Clockwise triangles, as they land in the framebuffer, are the front. Flipping the viewport
  // vertically reverses the winding and with it the side that is culled.
  rasterization.frontFace = VK_FRONT_FACE_CLOCKWISE;
  rasterization.lineWidth = 1.0f;
  // In Vulkan, enabling depth clamp also turns off clipping against the near and far planes, which
  // is what depth_clip=false asks for. Setting it without the device feature is invalid, hence the
  // fallback. The atomic exchange returns the old value, so only one thread logs even when several
  // build pipelines at once.
  if (!pipeline.depth_clip) {
    if (properties.depthClamp) {
      rasterization.depthClampEnable = VK_TRUE;
    } else if (!depth_clamp_fallback_reported.exchange(true)) {
      QEL_LOG_ERROR(log::core(),
                    "nrhi-vulkan: pipeline wants depth clamp (depth_clip=false) but the device "
                    "has no depthClamp feature; using depth clipping");
    }
  }

  VkPipelineMultisampleStateCreateInfo multisample = {};
  multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  // The cast works because Vulkan's sample bits have the value of the count itself: 4 samples is
  // VK_SAMPLE_COUNT_4_BIT, which is 4. The single-bit check above is what makes it valid.
  multisample.rasterizationSamples = static_cast<VkSampleCountFlagBits>(pipeline.sample_count);

  VkPipelineDepthStencilStateCreateInfo depth_stencil = {};
  depth_stencil.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
  // Vulkan writes no depth while the test is off, whatever the write flag says. A pipeline that
  // wants to write depth unconditionally needs the test on with a comparison that maps to ALWAYS.
  depth_stencil.depthTestEnable = pipeline.depth_test;
  depth_stencil.depthWriteEnable = pipeline.depth_write;
  depth_stencil.depthCompareOp = CompareOp(pipeline.depth_compare);

  VkPipelineColorBlendAttachmentState blend = {};
  blend.blendEnable = pipeline.blend_enable;
  blend.srcColorBlendFactor = BlendFactor(pipeline.src_color_blend);
  blend.dstColorBlendFactor = BlendFactor(pipeline.dst_color_blend);
  blend.colorBlendOp = BlendOp(pipeline.color_blend_op);
  blend.srcAlphaBlendFactor = BlendFactor(pipeline.src_alpha_blend);
  blend.dstAlphaBlendFactor = BlendFactor(pipeline.dst_alpha_blend);
  blend.alphaBlendOp = BlendOp(pipeline.alpha_blend_op);
  // Vulkan defines four channel bits, red, green, blue and alpha; higher bits are dropped. A mask
  // of 0 writes no colour at all.
  blend.colorWriteMask = pipeline.color_write_mask & 0xF;
  VkPipelineColorBlendStateCreateInfo color_blend = {};
  color_blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  // The attachment count has to equal the subpass's colour count. GetRenderPass leaves that at
  // zero when there is no colour format, so a depth-only pipeline must do so here as well.
  if (pipeline.color_format != nrhi::Format::NONE) {
    color_blend.attachmentCount = 1;
    color_blend.pAttachments = &blend;
  }

  VkFormat color_format = pipeline.color_format == nrhi::Format::NONE
                              ? VK_FORMAT_UNDEFINED
                              : NativeFormatToVulkan(pipeline.color_format);
  VkFormat depth_format = pipeline.depth_format == nrhi::Format::NONE
                              ? VK_FORMAT_UNDEFINED
                              : NativeFormatToVulkan(pipeline.depth_format);
  // The clear flags may be false even if drawing happens in a clearing pass: load operations do
  // not affect render pass compatibility. Formats and sample counts do, so a pipeline works only
  // with passes that share those.
  VkRenderPass render_pass =
      GetRenderPass(color_format, depth_format, pipeline.sample_count, false, false);
  if (!render_pass) return VK_NULL_HANDLE;

  VkGraphicsPipelineCreateInfo info = {};
  info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  info.stageCount = 2;
  info.pStages = stages;
  info.pVertexInputState = &vertex_input;
  info.pInputAssemblyState = &input_assembly;
  info.pViewportState = &viewport;
  info.pRasterizationState = &rasterization;
  info.pMultisampleState = &multisample;
  info.pDepthStencilState = &depth_stencil;
  info.pColorBlendState = &color_blend;
  info.pDynamicState = &dynamic;
  info.layout = pipeline.pipeline_layout;
  info.renderPass = render_pass;
  info.subpass = 0;
  VkPipeline created = VK_NULL_HANDLE;
  VkResult result = vulkan_device_->functions().vkCreateGraphicsPipelines(
      vulkan_device_->device(), VK_NULL_HANDLE, 1, &info, nullptr, &created);
  if (result != VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(), "nrhi-vulkan: vkCreateGraphicsPipelines failed ({}, vs '{}' ps '{}')",
                  static_cast<int>(result), pipeline.vertex_entry, pipeline.pixel_entry);
    return VK_NULL_HANDLE;
  }
  return created;
}

// Returns the cached pass for this combination or creates and stores it. The handle stays owned by
// the cache and callers must not destroy it. Each clear combination gets its own pass, because the
// load operation is baked in.
VkRenderPass NrDeviceVulkan::GetRenderPass(VkFormat color, VkFormat depth, std::uint32_t samples,
                                           bool clear_color, bool clear_depth) {
  RenderPassKey key{color, depth, samples, clear_color, clear_depth};
  auto found = render_passes_.find(key);
  if (found != render_passes_.end()) return found->second;

  VkAttachmentDescription attachments[2] = {};
  // Both references start as unused and are overwritten only for formats that are present.
  VkAttachmentReference color_reference = {VK_ATTACHMENT_UNUSED, VK_IMAGE_LAYOUT_UNDEFINED};
  VkAttachmentReference depth_reference = {VK_ATTACHMENT_UNUSED, VK_IMAGE_LAYOUT_UNDEFINED};
  std::uint32_t attachment_count = 0;
  // Fills the next free attachment slot and points the reference at it. Slots are packed: with
  // colour and depth, colour is 0 and depth is 1, but with depth alone depth is 0. Framebuffer
  // views and clear values must follow the same order.
  auto add = [&](VkFormat format, bool clear, VkImageLayout layout,
                 VkAttachmentReference& reference) {
    VkAttachmentDescription& attachment = attachments[attachment_count];
    attachment.format = format;
    attachment.samples = static_cast<VkSampleCountFlagBits>(samples);
    // Without a clear the earlier contents are loaded, so they must be defined; several passes can
    // then draw onto the same image in turn.
    attachment.loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // Equal initial and final layouts mean the pass performs no transition. The image must already
    // be in this layout when the pass begins, and it is left in it.
    attachment.initialLayout = layout;
    attachment.finalLayout = layout;
    reference = {attachment_count++, layout};
  };
  if (color != VK_FORMAT_UNDEFINED) {
    add(color, clear_color, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, color_reference);
  }
  if (depth != VK_FORMAT_UNDEFINED) {
    add(depth, clear_depth, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, depth_reference);
  }
  VkSubpassDescription subpass = {};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  if (color != VK_FORMAT_UNDEFINED) {
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &color_reference;
  }
  if (depth != VK_FORMAT_UNDEFINED) subpass.pDepthStencilAttachment = &depth_reference;

  constexpr VkPipelineStageFlags kStages = VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                                           VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT |
                                           VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  constexpr VkAccessFlags kAccess = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT |
                                    VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
                                    VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                                    VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
  // One dependency orders the pass after earlier attachment work and the other orders later
  // attachment work after it, so consecutive passes on the same targets see each other's results.
  // Only attachment stages are covered: sampling the result in a shader or copying it needs a
  // barrier of its own.
  VkSubpassDependency dependencies[2] = {};
  dependencies[0].srcSubpass = VK_SUBPASS_EXTERNAL;
  dependencies[0].dstSubpass = 0;
  dependencies[1].srcSubpass = 0;
  dependencies[1].dstSubpass = VK_SUBPASS_EXTERNAL;
  for (VkSubpassDependency& dependency : dependencies) {
    dependency.srcStageMask = kStages;
    dependency.dstStageMask = kStages;
    dependency.srcAccessMask = kAccess;
    dependency.dstAccessMask = kAccess;
  }

  VkRenderPassCreateInfo info = {};
  info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
  info.attachmentCount = attachment_count;
  info.pAttachments = attachments;
  info.subpassCount = 1;
  info.pSubpasses = &subpass;
  info.dependencyCount = 2;
  info.pDependencies = dependencies;
  VkRenderPass render_pass = VK_NULL_HANDLE;
  // The sample count is tested before the call, so an invalid one takes the failure path without
  // reaching the driver.
  if (!std::has_single_bit(samples) ||
      vulkan_device_->functions().vkCreateRenderPass(vulkan_device_->device(), &info, nullptr,
                                                     &render_pass) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(), "nrhi-vulkan: render pass creation failed");
    return VK_NULL_HANDLE;
  }
  // Only successful passes are cached. A failed combination is tried, and logged, again on the
  // next request.
  render_passes_.emplace(key, render_pass);
  return render_pass;
}

}  // namespace qel::graphics::vulkan
