#pragma once

// Colour passes: render passes of one colour attachment and one subpass,
// and the graphics pipelines that draw in them with one sample, no depth or
// stencil, filled polygons without culling, all channels written and the
// viewport and scissor set while drawing. The presenter's guest output and
// swap chain passes, the immediate drawer's overlays and the GPU backend's
// gamma application are all of this shape. Stateless; any thread. Failures
// are told by a null result only: the caller names what failed.

#include <cstdint>

#include "qel/ui/vulkan/vulkan_device.h"

namespace qel::ui::vulkan::util {

// One side of the pass's ordering against the work outside it.
struct ColorPassDependency {
  VkPipelineStageFlags src_stages = 0;
  VkAccessFlags src_access = 0;
  VkPipelineStageFlags dst_stages = 0;
  VkAccessFlags dst_access = 0;
  VkDependencyFlags flags = 0;
};

struct ColorRenderPassDesc {
  VkFormat format = VK_FORMAT_UNDEFINED;
  // Whatever the image held is never kept: the initial layout is undefined.
  VkAttachmentLoadOp load_op = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  VkImageLayout final_layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  // The subpass after the work before the pass, and the work after it
  // after the subpass.
  ColorPassDependency before;
  ColorPassDependency after;
};

// Null on failure.
VkRenderPass CreateColorRenderPass(const VulkanDevice* vulkan_device,
                                   const ColorRenderPassDesc& desc);

enum class ColorPassBlend : std::uint32_t {
  // The colour replaces what is there.
  kNone,
  // Source alpha over the destination; alphas add up.
  kAlphaOver,
};

struct ColorPassPipelineDesc {
  VkShaderModule vertex_shader = VK_NULL_HANDLE;
  VkShaderModule fragment_shader = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  // Subpass 0 of it.
  VkRenderPass render_pass = VK_NULL_HANDLE;
  VkPrimitiveTopology topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  // Null: no vertex input, the vertex shader makes its vertices.
  const VkPipelineVertexInputStateCreateInfo* vertex_input = nullptr;
  ColorPassBlend blend = ColorPassBlend::kNone;
  // Derivatives: VK_PIPELINE_CREATE_ALLOW_DERIVATIVES_BIT on the base, and
  // VK_PIPELINE_CREATE_DERIVATIVE_BIT with the base's handle on the others.
  VkPipelineCreateFlags flags = 0;
  VkPipeline base_pipeline = VK_NULL_HANDLE;
};

// Null on failure.
VkPipeline CreateColorPassPipeline(const VulkanDevice* vulkan_device,
                                   const ColorPassPipelineDesc& desc);

}  // namespace qel::ui::vulkan::util
