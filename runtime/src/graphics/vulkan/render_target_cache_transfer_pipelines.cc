// The graphics pipelines of render-target ownership transfers: the fixed
// vertex shader, the key's fragment shader, and per-sample derivatives on
// devices that cannot shade per sample.

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <array>
#include <bit>
#include <cstdint>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/render_target_cache.h"
#include "graphics/vulkan/render_target_cache_transfer.h"
#include "qel/core/logging.h"

// Chooses between NOT_EQUAL and ALWAYS as the depth comparison of transfers that write depth. It
// is read when a pipeline is created, so a later change does not affect keys already cached.
QEL_DECLARE_BOOL(depth_transfer_not_equal_test);

namespace qel::graphics::vulkan {

// Feeds in the same two fields that operator== compares, so equal keys hash alike.
std::size_t TransferPipelineKey::Hasher::operator()(const TransferPipelineKey& value) const {
  // Having the state on the stack needs its full definition, which xxhash.h gives only under
  // XXH_STATIC_LINKING_ONLY.
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  XXH3_64bits_update(&state, &value.render_pass, sizeof(value.render_pass));
  XXH3_64bits_update(&state, &value.shader.key, sizeof(value.shader.key));
  return std::size_t(XXH3_64bits_digest(&state));
}

// Derives all key-dependent fixed state without touching Vulkan, so it can be checked without a
// device. For a 2x destination with neither native 2x nor sample-rate shading it gives 4
// rasterization samples and two pipelines, for samples 0 and 3, with masks 0b0001 and 0b1000.
TransferPipelineState DescribeTransferPipelines(const TransferPipelineFacts& facts,
                                                TransferPipelineKey key) {
  TransferPipelineState state;
  const std::uint32_t dest_samples = key.shader.dest_samples;
  const bool emulated_2x = dest_samples == 1 && !facts.native_2x_msaa;
  // dest_samples is an enumeration value, not a count: 0 is 1x, 1 is 2x and 2 is 4x. A 2x
  // destination the device cannot attach natively is rasterized at 4 samples.
  state.rasterization_samples = dest_samples == 0 ? 1 : (dest_samples == 1 && facts.native_2x_msaa ? 2 : 4);
  state.sample_masks.fill(UINT32_MAX);
  if (dest_samples != 0) {
    if (facts.sample_rate_shading) {
      state.sample_shading = true;
      // One pipeline shades every sample; the mask limits emulated 2x to samples 0 and 3, the two
      // of the four that stand for guest samples.
      if (emulated_2x) state.sample_masks[0] = 0b1001;
    } else {
      state.specialized = true;
      state.pipeline_count = dest_samples == 1 ? 2 : 4;
      // Emulated 2x uses sample 3 as its second one, matching the mask 0b1001 above. Only the
      // first pipeline_count entries count, so the last two are ignored for 2x.
      state.samples = {0, emulated_2x ? 3u : 1u, 2, 3};
      for (std::uint32_t i = 0; i < state.pipeline_count; ++i) {
        state.sample_masks[i] = 1u << state.samples[i];
      }
    }
  }
  const std::uint32_t kind = key.shader.kind;
  // The kind field has 4 bits and can hold values past the table's 10 entries; those are treated
  // as colour output. GetTransferPipelines falls back to entry 1, also a colour output, so the
  // state and the layout agree.
  const TransferOutputKind output = kind < std::uint32_t(TransferKind::kCount)
                                        ? kTransferKindInfos[kind].output
                                        : TransferOutputKind::kColor;
  switch (output) {
    case TransferOutputKind::kDepth:
      state.depth_test = true;
      state.depth_write = true;
      state.depth_compare_not_equal = facts.depth_transfer_not_equal_test;
      // Without stencil export the fragment shader cannot supply stencil values, so a depth
      // transfer leaves stencil alone and the stencil bit kinds have to write it.
      state.stencil_test = facts.stencil_export;
      break;
    case TransferOutputKind::kStencilBit:
      state.stencil_test = true;
      state.stencil_bit = true;
      break;
    case TransferOutputKind::kColor:
      break;
  }
  // Colour attachments used: bits 3-6 of the render pass key.
  const std::uint32_t colors_used = (key.render_pass >> 3) & 0xF;
  // Counts up to the highest used slot, so gaps are included: 0b0101 gives 3, with the unused slot
  // 1 still needing a blend state.
  state.color_attachment_count = colors_used ? std::uint32_t(std::bit_width(colors_used)) : 0;
  // A slot past the last attachment leaves the value at UINT32_MAX, and no colour is written.
  if (output == TransferOutputKind::kColor &&
      key.shader.dest_color_slot < state.color_attachment_count) {
    state.color_write_attachment = key.shader.dest_color_slot;
  }
  return state;
}

// Returns the key's four-element array, creating its pipelines on first use, or null on failure.
// Elements past pipeline_count are null handles. The pointer refers to the map entry itself, so it
// must not be used after DestroyTransferObjects has cleared the map.
const VkPipeline* VulkanRenderTargetCache::GetTransferPipelines(TransferPipelineKey key) {
  const auto found = transfer_pipelines_.find(key);
  if (found != transfer_pipelines_.end()) {
    // A null first element marks a key that failed before; it is answered with null, without
    // another attempt.
    return found->second[0] != VK_NULL_HANDLE ? found->second.data() : nullptr;
  }
  const ui::vulkan::VulkanDevice& vulkan_device = device();
  const ui::vulkan::VulkanDevice::Properties& properties = vulkan_device.properties();
  const ui::vulkan::VulkanDevice::Functions& dfn = vulkan_device.functions();
  const VkDevice vk_device = vulkan_device.device();
  // Stores the failure as an all-null array, so that later draws with this key do not repeat the
  // creation and its error log.
  auto fail = [&]() -> const VkPipeline* {
    transfer_pipelines_.emplace(key, std::array<VkPipeline, 4>{});
    return nullptr;
  };

  RenderPassKey render_pass_key;
  render_pass_key.key = key.render_pass;
  const bool dynamic_rendering = command_processor_.UsesDynamicRendering();
  VkRenderPass render_pass = VK_NULL_HANDLE;
  // With dynamic rendering the handle stays null and the attachment formats chained to the
  // pipeline take its place.
  if (!dynamic_rendering) {
    render_pass = GetHostRenderTargetsRenderPass(render_pass_key);
    if (render_pass == VK_NULL_HANDLE) return fail();
  }
  const VkShaderModule fragment_shader = GetTransferShader(key.shader);
  if (fragment_shader == VK_NULL_HANDLE) return fail();

  TransferPipelineFacts facts;
  facts.sample_rate_shading = properties.sampleRateShading;
  facts.native_2x_msaa = msaa_2x_attachments_supported();
  facts.stencil_export = vulkan_device.extensions().ext_shader_stencil_export;
  facts.depth_transfer_not_equal_test = QEL_FLAG(depth_transfer_not_equal_test);
  const TransferPipelineState state = DescribeTransferPipelines(facts, key);
  const TransferKindInfo& kind_info =
      kTransferKindInfos[key.shader.kind < std::uint32_t(TransferKind::kCount) ? key.shader.kind
                                                                                : 1];

  // The specialisation info points at this local, and Vulkan reads it during each creation call.
  // The value 0 serves the first pipeline, as samples[0] is 0; the loop at the end changes it for
  // the others.
  std::uint32_t sample_value = 0;
  const VkSpecializationMapEntry specialization_entry = {0, 0, sizeof(std::uint32_t)};
  VkSpecializationInfo specialization = {1, &specialization_entry, sizeof(sample_value),
                                         &sample_value};
  VkPipelineShaderStageCreateInfo stages[2] = {};
  for (VkPipelineShaderStageCreateInfo& stage : stages) {
    stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stage.pName = "main";
  }
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = transfer_passthrough_vertex_shader_;
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = fragment_shader;
  if (state.specialized) stages[1].pSpecializationInfo = &specialization;

  const VkVertexInputBindingDescription binding = {0, 8, VK_VERTEX_INPUT_RATE_VERTEX};
  const VkVertexInputAttributeDescription attribute = {0, 0, VK_FORMAT_R32G32_SFLOAT, 0};
  VkPipelineVertexInputStateCreateInfo vertex_input = {};
  vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  vertex_input.vertexBindingDescriptionCount = 1;
  vertex_input.pVertexBindingDescriptions = &binding;
  vertex_input.vertexAttributeDescriptionCount = 1;
  vertex_input.pVertexAttributeDescriptions = &attribute;
  VkPipelineInputAssemblyStateCreateInfo input_assembly = {};
  input_assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  input_assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo viewport = {};
  viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo rasterization = {};
  rasterization.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  rasterization.polygonMode = VK_POLYGON_MODE_FILL;
  rasterization.cullMode = VK_CULL_MODE_NONE;
  rasterization.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  rasterization.lineWidth = 1.0f;
  // A local copy for the same reason as sample_value: multisample keeps a pointer to it, and the
  // loop below rewrites it before each derivative is created.
  VkSampleMask sample_mask = state.sample_masks[0];
  VkPipelineMultisampleStateCreateInfo multisample = {};
  multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  multisample.rasterizationSamples = VkSampleCountFlagBits(state.rasterization_samples);
  multisample.sampleShadingEnable = state.sample_shading ? VK_TRUE : VK_FALSE;
  multisample.minSampleShading = 1.0f;
  // Without a mask pointer Vulkan treats all samples as enabled, which is all that a
  // single-sampled destination needs.
  if (state.rasterization_samples > 1) multisample.pSampleMask = &sample_mask;
  VkPipelineDepthStencilStateCreateInfo depth_stencil = {};
  depth_stencil.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
  depth_stencil.depthTestEnable = state.depth_test ? VK_TRUE : VK_FALSE;
  depth_stencil.depthWriteEnable = state.depth_write ? VK_TRUE : VK_FALSE;
  depth_stencil.depthCompareOp =
      state.depth_compare_not_equal ? VK_COMPARE_OP_NOT_EQUAL : VK_COMPARE_OP_ALWAYS;
  if (state.stencil_test) {
    depth_stencil.stencilTestEnable = VK_TRUE;
    depth_stencil.front.failOp = VK_STENCIL_OP_KEEP;
    depth_stencil.front.passOp = VK_STENCIL_OP_REPLACE;
    // Under NOT_EQUAL, a sample whose depth already matches fails the depth test, yet its stencil
    // may still differ. Replacing on depth failure too keeps the stencil from being skipped along
    // with the depth.
    depth_stencil.front.depthFailOp = VK_STENCIL_OP_REPLACE;
    depth_stencil.front.compareOp = VK_COMPARE_OP_ALWAYS;
    depth_stencil.front.compareMask = 0;
    depth_stencil.front.writeMask = 0xFF;
    // For stencil bit draws, a reference of all ones sets whichever bit the dynamic write mask
    // selects. Such a draw can set a bit but not clear it; the fragment shader discards the
    // samples that should not get it.
    depth_stencil.front.reference = 0xFF;
    depth_stencil.back = depth_stencil.front;
  }
  std::array<VkPipelineColorBlendAttachmentState, 4> blend_attachments = {};
  // The other attachments keep a write mask of 0, so colour slots used by the render pass but not
  // targeted stay unchanged. UINT32_MAX, meaning none, fails this check as well.
  if (state.color_write_attachment < 4) {
    blend_attachments[state.color_write_attachment].colorWriteMask =
        VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
        VK_COLOR_COMPONENT_A_BIT;
  }
  VkPipelineColorBlendStateCreateInfo blend = {};
  blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  blend.attachmentCount = state.color_attachment_count;
  blend.pAttachments = blend_attachments.data();
  const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                           VK_DYNAMIC_STATE_STENCIL_WRITE_MASK};
  VkPipelineDynamicStateCreateInfo dynamic = {};
  dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
  // The stencil write mask is the last entry, so leaving it off the count makes the static 0xFF
  // apply. Stencil bit pipelines include it, and draws with them have to set the mask first.
  dynamic.dynamicStateCount = state.stencil_bit ? 3 : 2;
  dynamic.pDynamicStates = dynamic_states;

  VkPipelineRenderingCreateInfo rendering = {};
  rendering.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
  VkFormat rendering_color_format = VK_FORMAT_UNDEFINED;
  // The depth format is given for stencil too, since both aspects belong to one image. With depth
  // in use no colour format is declared; otherwise the single colour format is the ownership
  // transfer one, which has to match the view being rendered to.
  if (render_pass_key.depth_and_color_used & 1) {
    const VkFormat depth_format =
        GetDepthVulkanFormat(xenos::DepthRenderTargetFormat(render_pass_key.depth_format));
    rendering.depthAttachmentFormat = depth_format;
    rendering.stencilAttachmentFormat = depth_format;
  } else {
    rendering_color_format = GetColorOwnershipTransferVulkanFormat(
        render_pass_key.color_format(0), xenos::MsaaSamples(render_pass_key.msaa_samples));
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &rendering_color_format;
  }

  VkGraphicsPipelineCreateInfo pipeline_info = {};
  pipeline_info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  if (dynamic_rendering) pipeline_info.pNext = &rendering;
  // Vulkan accepts a pipeline as a base for derivatives only if it was created with this flag.
  pipeline_info.flags = state.specialized ? VK_PIPELINE_CREATE_ALLOW_DERIVATIVES_BIT : 0;
  pipeline_info.stageCount = 2;
  pipeline_info.pStages = stages;
  pipeline_info.pVertexInputState = &vertex_input;
  pipeline_info.pInputAssemblyState = &input_assembly;
  pipeline_info.pViewportState = &viewport;
  pipeline_info.pRasterizationState = &rasterization;
  pipeline_info.pMultisampleState = &multisample;
  pipeline_info.pDepthStencilState = &depth_stencil;
  pipeline_info.pColorBlendState = &blend;
  pipeline_info.pDynamicState = &dynamic;
  pipeline_info.layout = transfer_pipeline_layouts_[std::size_t(kind_info.layout)];
  pipeline_info.renderPass = render_pass;
  pipeline_info.subpass = 0;
  pipeline_info.basePipelineHandle = VK_NULL_HANDLE;
  // Has to stay -1, as the derivatives name their base by handle and Vulkan does not allow both
  // ways at once.
  pipeline_info.basePipelineIndex = -1;

  std::array<VkPipeline, 4> pipelines = {};
  if (dfn.vkCreateGraphicsPipelines(vk_device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr,
                                    &pipelines[0]) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::gpu(),
                  "VulkanRenderTargetCache: Failed to create the render target ownership "
                  "transfer pipeline for render pass 0x{:08X}, shader 0x{:08X}",
                  key.render_pass, key.shader.key);
    return fail();
  }
  // The remaining per-sample pipelines differ from the first only in the specialised sample index
  // and the sample mask. Native 2x, for example, creates one more, with sample 1 and mask 0b0010.
  if (state.specialized) {
    pipeline_info.flags = VK_PIPELINE_CREATE_DERIVATIVE_BIT;
    pipeline_info.basePipelineHandle = pipelines[0];
    for (std::uint32_t i = 1; i < state.pipeline_count; ++i) {
      sample_value = state.samples[i];
      sample_mask = state.sample_masks[i];
      if (dfn.vkCreateGraphicsPipelines(vk_device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr,
                                        &pipelines[i]) != VK_SUCCESS) {
        QEL_LOG_ERROR(log::gpu(),
                      "VulkanRenderTargetCache: Failed to create the render target ownership "
                      "transfer pipeline for render pass 0x{:08X}, shader 0x{:08X}, sample {}",
                      key.render_pass, key.shader.key, i);
        // Releases the pipelines already made, the base included, so that a key is cached either
        // with its full set or as failed. A partial set would leave some samples without a
        // transfer.
        for (std::uint32_t j = 0; j < i; ++j) dfn.vkDestroyPipeline(vk_device, pipelines[j], nullptr);
        return fail();
      }
    }
  }
  return transfer_pipelines_.emplace(key, pipelines).first->second.data();
}

// Destroys the cached pipelines and fragment shader modules, which the GPU must no longer be
// using. The pipeline layouts and the shared vertex shader are not touched here. Without a device
// only the maps are emptied.
void VulkanRenderTargetCache::DestroyTransferObjects() {
  const ui::vulkan::VulkanDevice* vulkan_device = command_processor_.GetVulkanDevice();
  if (vulkan_device) {
    const ui::vulkan::VulkanDevice::Functions& dfn = vulkan_device->functions();
    for (const auto& entry : transfer_pipelines_) {
      for (VkPipeline pipeline : entry.second) {
        // Skips the unused elements of single-pipeline and 2x keys, and the all-null arrays of
        // failed ones.
        if (pipeline != VK_NULL_HANDLE) {
          dfn.vkDestroyPipeline(vulkan_device->device(), pipeline, nullptr);
        }
      }
    }
    for (const auto& entry : transfer_shaders_) {
      if (entry.second != VK_NULL_HANDLE) {
        dfn.vkDestroyShaderModule(vulkan_device->device(), entry.second, nullptr);
      }
    }
  }
  // Clearing also forgets the recorded failures, so those keys are attempted again on their next
  // use.
  transfer_pipelines_.clear();
  transfer_shaders_.clear();
}

}  // namespace qel::graphics::vulkan
