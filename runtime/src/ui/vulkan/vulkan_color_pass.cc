/*
 * Builds the two Vulkan objects behind a pass that draws to a single one-sample color image: a
 * render pass with one subpass and a graphics pipeline for that subpass. Both functions fill
 * Vulkan create-info structures on the stack from a caller's description and hand them to the
 * device's function table. The render pass comes first, as its handle goes into the pipeline
 * description. Each returns a null handle on failure, keeps no state and leaves the new object for
 * the caller to destroy.
 */
#include "qel/ui/vulkan/vulkan_color_pass.h"

namespace qel::ui::vulkan::util {

namespace {

// Copies one side of the pass's synchronization into Vulkan's form. The subpass indices are
// separate arguments because the same description type serves both directions, into the pass and
// out of it.
VkSubpassDependency SubpassDependency(const ColorPassDependency& dependency,
                                      std::uint32_t src_subpass, std::uint32_t dst_subpass) {
  VkSubpassDependency result = {};
  result.srcSubpass = src_subpass;
  result.dstSubpass = dst_subpass;
  result.srcStageMask = dependency.src_stages;
  result.dstStageMask = dependency.dst_stages;
  result.srcAccessMask = dependency.src_access;
  result.dstAccessMask = dependency.dst_access;
  result.dependencyFlags = dependency.flags;
  return result;
}

}  // namespace

VkRenderPass CreateColorRenderPass(const VulkanDevice* vulkan_device,
                                   const ColorRenderPassDesc& desc) {
  VkAttachmentDescription attachment = {};
  attachment.format = desc.format;
  attachment.samples = VK_SAMPLE_COUNT_1_BIT;
  attachment.loadOp = desc.load_op;
  attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  // An undefined initial layout lets the driver drop the image's old contents, so a load_op of
  // VK_ATTACHMENT_LOAD_OP_LOAD would have nothing defined to read.
  attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  attachment.finalLayout = desc.final_layout;
  VkAttachmentReference color = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass = {};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &color;
  // The first entry orders earlier work before subpass 0 and the second orders subpass 0 before
  // later work. The layout changes fall inside these dependencies, so their stages and access
  // masks have to cover the image's uses on both sides.
  const VkSubpassDependency dependencies[2] = {
      SubpassDependency(desc.before, VK_SUBPASS_EXTERNAL, 0),
      SubpassDependency(desc.after, 0, VK_SUBPASS_EXTERNAL),
  };
  VkRenderPassCreateInfo info = {};
  info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
  info.attachmentCount = 1;
  info.pAttachments = &attachment;
  info.subpassCount = 1;
  info.pSubpasses = &subpass;
  info.dependencyCount = 2;
  info.pDependencies = dependencies;
  VkRenderPass render_pass;
  if (vulkan_device->functions().vkCreateRenderPass(vulkan_device->device(), &info, nullptr,
                                                    &render_pass) != VK_SUCCESS) {
    return VK_NULL_HANDLE;
  }
  return render_pass;
}

VkPipeline CreateColorPassPipeline(const VulkanDevice* vulkan_device,
                                   const ColorPassPipelineDesc& desc) {
  VkPipelineShaderStageCreateInfo stages[2] = {};
  stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = desc.vertex_shader;
  stages[0].pName = "main";
  stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = desc.fragment_shader;
  stages[1].pName = "main";
  // Used when the caller gives no vertex input: zero bindings and attributes, for vertex shaders
  // that read no attributes.
  VkPipelineVertexInputStateCreateInfo no_vertex_input = {};
  no_vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  VkPipelineInputAssemblyStateCreateInfo input_assembly = {};
  input_assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  input_assembly.topology = desc.topology;
  VkPipelineViewportStateCreateInfo viewport = {};
  viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  // Only the counts are set here. The rectangles are dynamic state, so a command buffer has to set
  // viewport and scissor before it draws with this pipeline.
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo rasterization = {};
  rasterization.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  rasterization.polygonMode = VK_POLYGON_MODE_FILL;
  rasterization.cullMode = VK_CULL_MODE_NONE;
  rasterization.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  rasterization.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo multisample = {};
  multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendAttachmentState blend_attachment = {};
  // For other modes the zeroed structure leaves blending off, and the shader's color replaces the
  // target's. With blending on, a source color of 1.0 at alpha 0.25 over a target of 0.2 gives 1.0
  // * 0.25 + 0.2 * 0.75 = 0.4.
  if (desc.blend == ColorPassBlend::kAlphaOver) {
    blend_attachment.blendEnable = VK_TRUE;
    blend_attachment.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    blend_attachment.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend_attachment.colorBlendOp = VK_BLEND_OP_ADD;
    blend_attachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    blend_attachment.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    blend_attachment.alphaBlendOp = VK_BLEND_OP_ADD;
  }
  blend_attachment.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                    VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  VkPipelineColorBlendStateCreateInfo blend = {};
  blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  blend.attachmentCount = 1;
  blend.pAttachments = &blend_attachment;
  const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dynamic = {};
  dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
  dynamic.dynamicStateCount = 2;
  dynamic.pDynamicStates = dynamic_states;
  // pDepthStencilState stays null, which suits a subpass without a depth attachment.
  VkGraphicsPipelineCreateInfo info = {};
  info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  info.flags = desc.flags;
  info.stageCount = 2;
  info.pStages = stages;
  info.pVertexInputState = desc.vertex_input ? desc.vertex_input : &no_vertex_input;
  info.pInputAssemblyState = &input_assembly;
  info.pViewportState = &viewport;
  info.pRasterizationState = &rasterization;
  info.pMultisampleState = &multisample;
  info.pColorBlendState = &blend;
  info.pDynamicState = &dynamic;
  info.layout = desc.layout;
  info.renderPass = desc.render_pass;
  info.subpass = 0;
  info.basePipelineHandle = desc.base_pipeline;
  // -1 marks the index as unused, so a derivative pipeline takes its parent from base_pipeline.
  info.basePipelineIndex = -1;
  VkPipeline pipeline;
  if (vulkan_device->functions().vkCreateGraphicsPipelines(vulkan_device->device(),
                                                           VK_NULL_HANDLE, 1, &info, nullptr,
                                                           &pipeline) != VK_SUCCESS) {
    return VK_NULL_HANDLE;
  }
  return pipeline;
}

}  // namespace qel::ui::vulkan::util
