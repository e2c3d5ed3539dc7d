// Pipeline descriptions: the fixed-function state of a draw packed into the
// 60-byte pipeline key, and which keys the host device can build.

#include <xxhash.h>

#include <algorithm>
#include <cstring>

#include "graphics/util/draw.h"
#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/pipeline_cache.h"
#include "graphics/vulkan/render_target_cache.h"
#include "qel/core/cvar.h"

// Turns guest register state, translated shaders and primitive processing results into a
// zero-filled, byte-comparable key, and tests such keys against device features.
// GetStateDescription does the packing: shaders and topology first, then rasterizer state, then
// depth, stencil and blending, with early exits that leave the later fields zero.
// GetCurrentStateDescriptionOrLast puts a one-entry memo in front of it, keyed by a snapshot from
// GetStateDescriptionInputs that has to cover whatever the packing reads.
// ArePipelineRequirementsMet works from a finished key alone, without looking at registers.
QEL_DEFINE_BOOL(vulkan_tessellation_wireframe, false, "GPU/Vulkan",
                "Render tessellation as wireframe");

namespace qel::graphics::vulkan {

// Raw bytes are compared, so padding and unused bits count too. This works because
// GetStateDescription clears the whole object before setting fields; a description built without
// that clearing could differ from an equal one.
bool PipelineDescription::operator==(const PipelineDescription& other) const {
  return std::memcmp(this, &other, sizeof(*this)) == 0;
}

// Hashes the same bytes that operator== compares, so equal descriptions always hash alike. A
// change to one of the two has to be carried over to the other.
std::size_t PipelineDescription::Hasher::operator()(
    const PipelineDescription& description) const {
  return static_cast<std::size_t>(XXH3_64bits(&description, sizeof(description)));
}

// A null device returns early and leaves the fields at whatever their initializers gave them.
PipelineDeviceFeatures::PipelineDeviceFeatures(const ui::vulkan::VulkanDevice* device) {
  if (!device) return;
  const ui::vulkan::VulkanDevice::Properties& properties = device->properties();
  geometry_shader = properties.geometryShader;
  depth_clamp = properties.depthClamp;
  fill_mode_non_solid = properties.fillModeNonSolid;
  point_polygons = properties.pointPolygons;
  constant_alpha_color_blend_factors = properties.constantAlphaColorBlendFactors;
}

namespace internal {

namespace {

// Guest blend factor (5 bits) to VkBlendFactor; the guest's 2 and 3 and the
// unused 17-31 have no host meaning and become zero.
constexpr std::uint8_t kBlendFactorMap[32] = {
    0, 1, 0, 0, 2, 3, 6, 7, 4, 5, 8, 9, 10, 11, 12, 13, 14,
};

// Types 1 to 6 count as tessellated. ArePipelineRequirementsMet repeats this range on the type
// stored in the shader modification, so the two ranges must change together.
bool IsTessellated(Shader::HostVertexShaderType type) {
  const auto value = static_cast<std::uint32_t>(type);
  return value >= 1 && value <= 6;
}

// The registers GetStateDescription reads itself.
constexpr Register kStateDescriptionRegisters[StateDescriptionInputs::kRegisterCount] = {
    PA_CL_CLIP_CNTL,    VGT_DRAW_INITIATOR, VGT_OUTPUT_PATH_CNTL, PA_SU_SC_MODE_CNTL,
    RB_BLENDCONTROL0,   RB_BLENDCONTROL1,   RB_BLENDCONTROL2,     RB_BLENDCONTROL3,
};

}  // namespace

// Unpacks one guest blend register: the low half holds the colour source factor (bits 0-4),
// operation (5-7) and destination factor (8-12), and the high half holds the same layout for
// alpha. For example, 0x07060706 gives source 6, destination 7 and operation 0 for both halves,
// and the table maps 6 and 7 to the same numbers on the host.
void WriteRenderTargetDescription(const PipelineDeviceFeatures& features,
                                  std::uint32_t blend_control, std::uint32_t write_mask,
                                  PipelineRenderTarget& render_target_out) {
  // Clears every bit of the packed value first, so the early return below leaves the destination
  // factors, operations and write mask at zero.
  render_target_out.value = 0;
  if (!write_mask) {
    // One, zero, add for both: the blend state of a target that is not
    // written, so that such targets share pipelines.
    render_target_out.src_color_blend_factor = 1;
    render_target_out.src_alpha_blend_factor = 1;
    return;
  }
  auto color_factor = [&](std::uint32_t guest) -> std::uint32_t {
    // Without constant-alpha colour factors the colour constant stands in;
    // the command processor puts the alpha constant in every component.
    if (!features.constant_alpha_color_blend_factors) {
      // Guest 14 and 15 would map to 12 and 13, the host's constant-alpha factors. 10 and 11 are
      // the constant-colour pair. The alpha factors further down go straight through the table,
      // since the feature limits colour factors only.
      if (guest == 14) return 10;
      if (guest == 15) return 11;
    }
    return kBlendFactorMap[guest & 31];
  };
  render_target_out.src_color_blend_factor = color_factor(blend_control & 31);
  render_target_out.dst_color_blend_factor = color_factor((blend_control >> 8) & 31);
  render_target_out.color_blend_op = (blend_control >> 5) & 7;
  render_target_out.src_alpha_blend_factor = kBlendFactorMap[(blend_control >> 16) & 31];
  render_target_out.dst_alpha_blend_factor = kBlendFactorMap[(blend_control >> 24) & 31];
  render_target_out.alpha_blend_op = (blend_control >> 21) & 7;
  render_target_out.color_write_mask = write_mask & 0xF;
}

// Returns false only when the host primitive type has no topology for the chosen vertex path, and
// the output is then partly filled and must not be used. Any register newly read here must also be
// added to kStateDescriptionRegisters, or GetCurrentStateDescriptionOrLast may return a stale
// description.
bool GetStateDescription(const RegisterFile& regs, const PipelineDeviceFeatures& features,
                         bool edram_fragment_shader_interlock, bool tessellation_wireframe,
                         const VulkanShader::VulkanTranslation& vertex_shader,
                         const VulkanShader::VulkanTranslation* pixel_shader,
                         const PrimitiveProcessor::ProcessingResult& result,
                         std::uint32_t normalized_depth_control,
                         std::uint32_t normalized_color_mask, std::uint32_t render_pass_key,
                         PipelineDescription& description_out) {
  PipelineDescription& d = description_out;
  // Clears padding as well as fields, which the bytewise comparison and hash depend on. The early
  // returns below also rely on it for the fields they skip.
  std::memset(&d, 0, sizeof(d));
  d.vertex_shader_hash = vertex_shader.shader().ucode_data_hash();
  d.vertex_shader_modification = vertex_shader.modification();
  if (pixel_shader) {
    d.pixel_shader_hash = pixel_shader->shader().ucode_data_hash();
    d.pixel_shader_modification = pixel_shader->modification();
    const SpirvShaderTranslator::Modification pixel_modification(pixel_shader->modification());
    const std::uint32_t mode = pixel_modification.pixel.depth_stencil_mode;
    // Sample rate shading is requested for depth modes 2 and 3 only if the shader does not write
    // depth itself.
    if ((mode == 2 || mode == 3) && !pixel_shader->shader().writes_depth()) {
      d.sample_rate_shading = 1;
    }
  }
  d.render_pass_key = render_pass_key;

  const bool tessellated = IsTessellated(result.host_vertex_shader_type);
  const SpirvShaderTranslator::Modification vertex_modification(vertex_shader.modification());
  const std::uint32_t vertex_host_type = vertex_modification.vertex.host_vertex_shader_type;
  using xenos::PrimitiveType;
  PipelinePrimitiveTopology topology;
  PipelineGeometryShader geometry_shader = PipelineGeometryShader::kNone;
  // Tessellation is decided by the processing result, while the strip expansion test below uses
  // the type in the vertex shader modification.
  if (tessellated) {
    switch (result.host_primitive_type) {
      case PrimitiveType::kTriangleList:
      case PrimitiveType::kQuadList:
      case PrimitiveType::kTrianglePatch:
      case PrimitiveType::kQuadPatch:
        break;
      default:
        return false;
    }
    topology = PipelinePrimitiveTopology::kPatchList;
    d.tessellation_mode = static_cast<std::uint32_t>(result.tessellation_mode);
  } else if (vertex_host_type == 9 || vertex_host_type == 10) {
    // Points or rectangles expanded to strips by the vertex shader.
    if (result.host_primitive_type != PrimitiveType::kTriangleStrip ||
        !result.host_primitive_reset_enabled) {
      // Each expanded point or rectangle is its own strip, so primitive restart has to be on;
      // without it neighbouring strips would join up.
      return false;
    }
    topology = PipelinePrimitiveTopology::kTriangleStrip;
  } else {
    switch (result.host_primitive_type) {
      case PrimitiveType::kPointList:
        topology = PipelinePrimitiveTopology::kPointList;
        geometry_shader = PipelineGeometryShader::kPointList;
        break;
      case PrimitiveType::kLineList:
        topology = PipelinePrimitiveTopology::kLineList;
        break;
      case PrimitiveType::kLineStrip:
        topology = PipelinePrimitiveTopology::kLineStrip;
        break;
      case PrimitiveType::kTriangleList:
        topology = PipelinePrimitiveTopology::kTriangleList;
        break;
      case PrimitiveType::kTriangleStrip:
        topology = PipelinePrimitiveTopology::kTriangleStrip;
        break;
      case PrimitiveType::kRectangleList:
        // A rectangle arrives as three vertices, so it is fed as a triangle and the geometry
        // shader completes it.
        topology = PipelinePrimitiveTopology::kTriangleList;
        geometry_shader = PipelineGeometryShader::kRectangleList;
        break;
      case PrimitiveType::kQuadList:
        // Line lists with adjacency hand the geometry shader four vertices per primitive, which is
        // exactly one quad.
        topology = PipelinePrimitiveTopology::kLineListWithAdjacency;
        geometry_shader = PipelineGeometryShader::kQuadList;
        break;
      default:
        return false;
    }
  }
  d.primitive_topology = static_cast<std::uint32_t>(topology);
  d.geometry_shader = static_cast<std::uint32_t>(geometry_shader);
  d.primitive_restart = result.host_primitive_reset_enabled ? 1 : 0;
  // When the device lacks depth clamping the bit stays zero, so the description never asks for it
  // and still passes the requirements check.
  d.depth_clamp_enable = (features.depth_clamp && (regs[PA_CL_CLIP_CNTL] & (1u << 16))) ? 1 : 0;

  const std::uint32_t guest_type = regs[VGT_DRAW_INITIATOR] & 0x3F;
  // Decides whether culling, fill mode and separate back-face stencil apply. It follows the guest
  // primitive type rather than the host topology: a guest type outside the list below, such as 8,
  // stays non-polygonal even if it is drawn as triangles, unless it is tessellated.
  bool polygonal = tessellated;
  if ((guest_type == 0x11 || guest_type == 0x12) && (regs[VGT_OUTPUT_PATH_CNTL] & 3) == 1) {
    polygonal = true;
  }
  switch (guest_type) {
    case 4:
    case 5:
    case 6:
    case 7:
    case 13:
    case 14:
    case 15:
      polygonal = true;
      break;
    default:
      break;
  }

  // With nothing to rasterize, the remaining state has no effect. Leaving it zero lets draws that
  // differ only in culling, depth or blending share a pipeline, and the description is still
  // valid.
  if (!draw_util::IsRasterizationPotentiallyDone(regs, polygonal)) {
    d.rasterization_discard = 1;
    return true;
  }
  if (polygonal) {
    const std::uint32_t mode_cntl = regs[PA_SU_SC_MODE_CNTL];
    const bool cull_front = mode_cntl & 1;
    const bool cull_back = (mode_cntl >> 1) & 1;
    d.cull_front = cull_front;
    d.cull_back = cull_back;
    d.front_face_clockwise = (mode_cntl >> 2) & 1;
    std::uint32_t polygon_mode = 0;
    // Without non-solid fill the mode stays 0, so even the wireframe option falls back to solid.
    if (features.fill_mode_non_solid) {
      // The host has one polygon mode for both faces, so a culled face must not influence it: a
      // culled front counts as 2, solid, and a culled back copies the front. With mode_cntl 0x4A
      // the back is culled, the front field is 2 and the back field is 0; both values become 2 and
      // the result is solid, although the back field alone would have asked for points.
      const std::uint32_t front = cull_front ? 2 : std::min((mode_cntl >> 5) & 7u, 2u);
      const std::uint32_t back = cull_back ? front : std::min((mode_cntl >> 8) & 7u, 2u);
      // Points are drawn as lines.
      if (std::min(front, back) < 2 && ((mode_cntl >> 3) & 3) == 1) polygon_mode = 1;
      // Applied after the guest's own mode, so it overrides a solid fill, but only for tessellated
      // draws.
      if (tessellated && tessellation_wireframe) polygon_mode = 1;
    }
    d.polygon_mode = polygon_mode;
  }

  // Depth, stencil and blending are the shader's on the interlock path.
  if (edram_fragment_shader_interlock) return true;

  // Bit 2 of the render pass key marks a depth attachment. Without one, the depth and stencil
  // fields stay zero whatever the guest registers say.
  if (render_pass_key & (1u << 2)) {
    const std::uint32_t dc = normalized_depth_control;
    // Bit 1 enables the test, bit 2 enables writes and bits 4-6 hold the comparison. For example,
    // 0x36 tests and writes with comparison 3, less or equal.
    if (dc & 2) {
      d.depth_write_enable = (dc >> 2) & 1;
      d.depth_compare_op = (dc >> 4) & 7;
    } else {
      // 7 is the always-pass comparison. Depth writes stay off from the initial clear, even if the
      // guest's write bit is set.
      d.depth_compare_op = 7;
    }
    // With stencil off, its operations are left zero, so leftover guest values do not split
    // otherwise equal pipelines.
    if (dc & 1) {
      d.stencil_test_enable = 1;
      d.stencil_front_fail_op = (dc >> 11) & 7;
      d.stencil_front_pass_op = (dc >> 14) & 7;
      d.stencil_front_depth_fail_op = (dc >> 17) & 7;
      d.stencil_front_compare_op = (dc >> 8) & 7;
      // Separate back-face state needs both polygons and bit 7. Otherwise the front values are
      // copied, so both faces behave alike and ignored back bits stay out of the key.
      if (polygonal && (dc & (1u << 7))) {
        d.stencil_back_fail_op = (dc >> 23) & 7;
        d.stencil_back_pass_op = (dc >> 26) & 7;
        d.stencil_back_depth_fail_op = (dc >> 29) & 7;
        d.stencil_back_compare_op = (dc >> 20) & 7;
      } else {
        d.stencil_back_fail_op = d.stencil_front_fail_op;
        d.stencil_back_pass_op = d.stencil_front_pass_op;
        d.stencil_back_depth_fail_op = d.stencil_front_depth_fail_op;
        d.stencil_back_compare_op = d.stencil_front_compare_op;
      }
    }
  }

  static constexpr Register kBlendControls[4] = {RB_BLENDCONTROL0, RB_BLENDCONTROL1,
                                                 RB_BLENDCONTROL2, RB_BLENDCONTROL3};
  for (std::uint32_t i = 0; i < 4; ++i) {
    // Bits 3 to 6 of the render pass key mark colour targets 0 to 3. An absent target keeps its
    // all-zero entry, unlike a present but unwritten one, which gets the one, zero, add state.
    if (!(render_pass_key & (1u << (3 + i)))) continue;
    // The colour mask holds four bits per target: 0x00F0 writes all components of target 1 and
    // none of target 0.
    WriteRenderTargetDescription(features, regs[kBlendControls[i]],
                                 (normalized_color_mask >> (4 * i)) & 0xF, d.render_targets[i]);
  }
  return true;
}

// Records what GetStateDescription depends on, apart from the device features, which are therefore
// assumed to stay the same while a remembered description is in use. Extra inputs only cost a
// missed reuse; a missing one would return a wrong description.
void GetStateDescriptionInputs(const RegisterFile& regs, bool edram_fragment_shader_interlock,
                               bool tessellation_wireframe,
                               const VulkanShader::VulkanTranslation& vertex_shader,
                               const VulkanShader::VulkanTranslation* pixel_shader,
                               const PrimitiveProcessor::ProcessingResult& result,
                               std::uint32_t normalized_depth_control,
                               std::uint32_t normalized_color_mask, std::uint32_t render_pass_key,
                               StateDescriptionInputs& inputs_out) {
  StateDescriptionInputs& in = inputs_out;
  in.vertex_shader_hash = vertex_shader.shader().ucode_data_hash();
  in.vertex_shader_modification = vertex_shader.modification();
  in.pixel_shader_hash = pixel_shader ? pixel_shader->shader().ucode_data_hash() : 0;
  in.pixel_shader_modification = pixel_shader ? pixel_shader->modification() : 0;
  // Bit 0 tells a missing pixel shader from one whose hash and modification are zero. Bit 1
  // carries writes_depth, which the sample rate shading choice reads.
  in.pixel_shader = pixel_shader ? 1u | (pixel_shader->shader().writes_depth() ? 2u : 0u) : 0u;
  in.host_vertex_shader_type = std::uint32_t(result.host_vertex_shader_type);
  in.host_primitive_type = std::uint32_t(result.host_primitive_type);
  in.tessellation_mode = std::uint32_t(result.tessellation_mode);
  in.host_primitive_reset_enabled = result.host_primitive_reset_enabled ? 1 : 0;
  in.normalized_depth_control = normalized_depth_control;
  in.normalized_color_mask = normalized_color_mask;
  in.render_pass_key = render_pass_key;
  // The rasterization test is the draw utilities': its result for both
  // kinds of primitive stands for the registers it reads.
  in.flags = (edram_fragment_shader_interlock ? 1u : 0u) | (tessellation_wireframe ? 2u : 0u) |
             (draw_util::IsRasterizationPotentiallyDone(regs, false) ? 4u : 0u) |
             (draw_util::IsRasterizationPotentiallyDone(regs, true) ? 8u : 0u);
  for (std::uint32_t i = 0; i < StateDescriptionInputs::kRegisterCount; ++i) {
    in.registers[i] = regs[kStateDescriptionRegisters[i]];
  }
  // The caller passes an uninitialized struct and compares it with memcmp, so this otherwise
  // unused field has to be given a fixed value too.
  in.zero = 0;
}

// The vertex stage check reads the host type from the modification in the key, so no shader object
// is needed.
bool ArePipelineRequirementsMet(const PipelineDeviceFeatures& features,
                                const PipelineDescription& description) {
  const SpirvShaderTranslator::Modification vertex_modification(
      description.vertex_shader_modification);
  const std::uint32_t host_type = vertex_modification.vertex.host_vertex_shader_type;
  if (host_type >= 1 && host_type <= 6) {
    if (!(features.guest_shader_vertex_stages & VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT)) {
      return false;
    }
  } else if (!(features.guest_shader_vertex_stages & VK_SHADER_STAGE_VERTEX_BIT)) {
    return false;
  }
  if (description.geometry_shader && !features.geometry_shader) return false;
  // Triangle fans are refused whatever the features; GetStateDescription never selects this
  // topology.
  if (description.primitive_topology ==
      static_cast<std::uint32_t>(PipelinePrimitiveTopology::kTriangleFan)) {
    return false;
  }
  if (description.depth_clamp_enable && !features.depth_clamp) return false;
  // Mode 2, points, needs its own feature on top of non-solid fill, which the next check requires
  // for any mode but 0.
  if (description.polygon_mode == 2 && !features.point_polygons) return false;
  if (description.polygon_mode != 0 && !features.fill_mode_non_solid) return false;
  if (!features.constant_alpha_color_blend_factors) {
    for (std::uint32_t i = 0; i < 4; ++i) {
      // Only targets in the render pass are checked, as the entries of the others are unused.
      if (!(description.render_pass_key & (1u << (3 + i)))) continue;
      const PipelineRenderTarget& target = description.render_targets[i];
      const std::uint32_t src = target.src_color_blend_factor;
      const std::uint32_t dst = target.dst_color_blend_factor;
      // 12 and 13 are the constant-alpha factors that WriteRenderTargetDescription replaces when
      // the feature is missing, so this catches keys packed under other features. The alpha
      // factors are not restricted and are not checked.
      if (src == 12 || src == 13 || dst == 12 || dst == 13) return false;
    }
  }
  return true;
}

}  // namespace internal

// Packs the description afresh on each call and leaves the remembered one untouched. A null vertex
// shader fails, while a null pixel shader is allowed.
bool VulkanPipelineCache::GetCurrentStateDescription(
    const VulkanShader::VulkanTranslation* vertex_shader,
    const VulkanShader::VulkanTranslation* pixel_shader,
    const PrimitiveProcessor::ProcessingResult& primitive_processing_result,
    std::uint32_t normalized_depth_control, std::uint32_t normalized_color_mask,
    std::uint32_t render_pass_key, PipelineDescription& description_out) const {
  if (!vertex_shader) return false;
  return internal::GetStateDescription(
      command_processor_.GetRegisterFile(), device_features_, IsFragmentShaderInterlockPath(),
      QEL_FLAG(vulkan_tessellation_wireframe), *vertex_shader, pixel_shader,
      primitive_processing_result, normalized_depth_control, normalized_color_mask,
      render_pass_key, description_out);
}

// Gives the same result as GetCurrentStateDescription but skips the packing when the inputs equal
// those of the last successful call. Only one entry is kept, so two alternating states never hit
// it.
bool VulkanPipelineCache::GetCurrentStateDescriptionOrLast(
    const VulkanShader::VulkanTranslation* vertex_shader,
    const VulkanShader::VulkanTranslation* pixel_shader,
    const PrimitiveProcessor::ProcessingResult& primitive_processing_result,
    std::uint32_t normalized_depth_control, std::uint32_t normalized_color_mask,
    std::uint32_t render_pass_key, PipelineDescription& description_out) {
  if (!vertex_shader) return false;
  const RegisterFile& regs = command_processor_.GetRegisterFile();
  const bool interlock = IsFragmentShaderInterlockPath();
  const bool wireframe = QEL_FLAG(vulkan_tessellation_wireframe);
  internal::StateDescriptionInputs inputs;
  internal::GetStateDescriptionInputs(regs, interlock, wireframe, *vertex_shader, pixel_shader,
                                      primitive_processing_result, normalized_depth_control,
                                      normalized_color_mask, render_pass_key, inputs);
  // The valid flag is tested first, because the stored inputs mean nothing until a description has
  // been built successfully.
  if (last_state_description_valid_ &&
      std::memcmp(&inputs, &last_state_description_inputs_, sizeof(inputs)) == 0) {
    description_out = last_state_description_;
    ++state_description_reuse_count_;
    return true;
  }
  // Dropped before rebuilding, so a failed build leaves nothing to reuse and the next call packs
  // again, even with identical inputs.
  last_state_description_valid_ = false;
  if (!internal::GetStateDescription(regs, device_features_, interlock, wireframe, *vertex_shader,
                                     pixel_shader, primitive_processing_result,
                                     normalized_depth_control, normalized_color_mask,
                                     render_pass_key, description_out)) {
    return false;
  }
  // Inputs and description are stored as a pair and only after success; the flag is set last.
  last_state_description_inputs_ = inputs;
  last_state_description_ = description_out;
  last_state_description_valid_ = true;
  return true;
}

void VulkanPipelineCache::WritePipelineRenderTargetDescription(
    std::uint32_t blend_control, std::uint32_t write_mask,
    PipelineRenderTarget& render_target_out) const {
  internal::WriteRenderTargetDescription(device_features_, blend_control, write_mask,
                                         render_target_out);
}

bool VulkanPipelineCache::ArePipelineRequirementsMet(
    const PipelineDescription& description) const {
  return internal::ArePipelineRequirementsMet(device_features_, description);
}

}  // namespace qel::graphics::vulkan
