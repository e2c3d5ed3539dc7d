// The 64-byte description of a draw's pipeline state, read from the
// registers, and the geometry shaders that expand points, rectangles and
// quads.

#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/pipeline_cache.h"
#include "graphics/d3d12/render_target_cache.h"
#include "graphics/util/draw.h"
#include "qel/graphics/register_file.h"

namespace qel::graphics::d3d12 {

namespace {

using Factor = PipelineCache::PipelineBlendFactor;

// Guest blend factors 0-31; the unlisted ones give zero. Constant colour
// and constant alpha (12-15) share the one host blend constant.
constexpr Factor kColorBlendFactors[32] = {
    Factor::kZero,          Factor::kOne,          Factor::kZero,          Factor::kZero,
    Factor::kSrcColor,      Factor::kInvSrcColor,  Factor::kSrcAlpha,      Factor::kInvSrcAlpha,
    Factor::kDestColor,     Factor::kInvDestColor, Factor::kDestAlpha,     Factor::kInvDestAlpha,
    Factor::kBlendFactor,   Factor::kInvBlendFactor, Factor::kBlendFactor, Factor::kInvBlendFactor,
    Factor::kSrcAlphaSat,
};
// The same with colour factors turned into the matching alpha ones.
constexpr Factor kAlphaBlendFactors[32] = {
    Factor::kZero,          Factor::kOne,          Factor::kZero,          Factor::kZero,
    Factor::kSrcAlpha,      Factor::kInvSrcAlpha,  Factor::kSrcAlpha,      Factor::kInvSrcAlpha,
    Factor::kDestAlpha,     Factor::kInvDestAlpha, Factor::kDestAlpha,     Factor::kInvDestAlpha,
    Factor::kBlendFactor,   Factor::kInvBlendFactor, Factor::kBlendFactor, Factor::kInvBlendFactor,
    Factor::kSrcAlphaSat,
};

// Indexed by colour target, the same i that selects bit 1 + i of bound_render_targets and nibble i
// of the colour mask.
constexpr std::uint32_t kBlendControlRegisters[4] = {RB_BLENDCONTROL0, RB_BLENDCONTROL1,
                                                     RB_BLENDCONTROL2, RB_BLENDCONTROL3};

// Gives every target with an empty write mask the same blend fields, whatever its blend register
// holds, so such draws compare equal.
void SetBlendingOff(PipelineCache::PackedTarget& target) {
  target.src_blend = std::uint32_t(Factor::kOne);
  target.dest_blend = std::uint32_t(Factor::kZero);
  target.blend_op = 0;
  target.src_blend_alpha = std::uint32_t(Factor::kOne);
  target.dest_blend_alpha = std::uint32_t(Factor::kZero);
  target.blend_op_alpha = 0;
}

}  // namespace

// Copies the bit fields out as one integer, unused bits included. A key must therefore be zeroed
// before its fields are set, or two equal keys could give different values and miss each other in
// geometry_shaders_.
std::uint32_t PipelineCache::GeometryShaderKey::value() const {
  std::uint32_t bits;
  std::memcpy(&bits, this, sizeof(bits));
  return bits;
}

namespace {

// Every register GetCurrentStateDescription and the draw utilities it calls
// read; a register added there must be added here.
constexpr std::uint32_t kDescriptionRegisters[] = {
    VGT_DRAW_INITIATOR,
    VGT_OUTPUT_PATH_CNTL,
    RB_MODECONTROL,
    SQ_PROGRAM_CNTL,
    RB_SURFACE_INFO,
    PA_SU_SC_MODE_CNTL,
    PA_SU_POLY_OFFSET_FRONT_SCALE,
    PA_SU_POLY_OFFSET_FRONT_OFFSET,
    PA_SU_POLY_OFFSET_BACK_SCALE,
    PA_SU_POLY_OFFSET_BACK_OFFSET,
    RB_DEPTH_INFO,
    PA_CL_CLIP_CNTL,
    RB_STENCILREFMASK,
    RB_STENCILREFMASK_BF,
    RB_BLENDCONTROL0,
    RB_BLENDCONTROL1,
    RB_BLENDCONTROL2,
    RB_BLENDCONTROL3,
};

}  // namespace

// Records, undecoded, what GetCurrentStateDescription works from: its shaders, the processed
// primitive, the normalized masks, the formats, two settings and the raw registers. A new source
// of state in that method needs an entry here too.
void PipelineCache::GetDescriptionInputs(
    D3D12Shader::D3D12Translation* vertex_shader, D3D12Shader::D3D12Translation* pixel_shader,
    const PrimitiveProcessor::ProcessingResult& primitive_processing_result,
    std::uint32_t normalized_depth_control, std::uint32_t normalized_color_mask,
    std::uint32_t bound_render_targets, const std::uint32_t* render_target_formats,
    DescriptionInputs& inputs_out) const {
  const RegisterFile& regs = register_file_;
  DescriptionInputs& inputs = inputs_out;
  inputs.vertex_translation = vertex_shader;
  inputs.pixel_translation = pixel_shader;
  inputs.host_primitive_type = std::uint32_t(primitive_processing_result.host_primitive_type);
  inputs.host_vertex_shader_type =
      std::uint32_t(primitive_processing_result.host_vertex_shader_type);
  inputs.tessellation_mode = std::uint32_t(primitive_processing_result.tessellation_mode);
  inputs.host_index_format = std::uint32_t(primitive_processing_result.host_index_format);
  inputs.host_primitive_reset_enabled = primitive_processing_result.host_primitive_reset_enabled;
  inputs.normalized_depth_control = normalized_depth_control;
  inputs.normalized_color_mask = normalized_color_mask;
  inputs.bound_render_targets = bound_render_targets;
  // The flag tells a null array from an array of zeros, since both leave zeros in the copy below.
  inputs.render_target_formats_given = render_target_formats != nullptr;
  for (std::uint32_t i = 0; i < 5; ++i) {
    inputs.render_target_formats[i] = render_target_formats ? render_target_formats[i] : 0;
  }
  inputs.interlock = IsPixelShaderInterlockPath();
  inputs.tessellation_wireframe = QEL_FLAG(d3d12_tessellation_wireframe);
  // Ties the table to the array in DescriptionInputs: adding a register to one without resizing
  // the other stops the build.
  static_assert(std::size(kDescriptionRegisters) == std::size(DescriptionInputs{}.registers));
  for (std::size_t i = 0; i < std::size(kDescriptionRegisters); ++i) {
    inputs.registers[i] = regs[kDescriptionRegisters[i]];
  }
}

// Fills the description in stages: shaders and topology, then rasterizer state, then depth,
// stencil and colour targets. A draw that ends at an early stage returns true with the later
// fields still zero. On false the output is only partly filled and must not be used.
bool PipelineCache::GetCurrentStateDescription(
    D3D12Shader::D3D12Translation* vertex_shader, D3D12Shader::D3D12Translation* pixel_shader,
    const PrimitiveProcessor::ProcessingResult& primitive_processing_result,
    std::uint32_t normalized_depth_control, std::uint32_t normalized_color_mask,
    std::uint32_t bound_render_targets, const std::uint32_t* render_target_formats,
    PipelineRuntimeDescription& runtime_description_out, bool asynchronous) {
  const RegisterFile& regs = register_file_;
  PipelineRuntimeDescription& runtime = runtime_description_out;
  // The early returns and the skipped branches below rely on this: whatever they do not set has to
  // read as zero, not as a leftover from an earlier draw.
  std::memset(&runtime, 0, sizeof(runtime));
  PipelineDescription& description = runtime.description;

  const std::uint32_t guest_primitive_type = regs[VGT_DRAW_INITIATOR] & 0x3F;
  // Polygonal primitives have a front and a back face. Culling, wireframe and separate back
  // stencil apply to them alone; for the rest the face bits of the registers are ignored.
  bool polygonal = false;
  switch (guest_primitive_type) {
    case 4:
    case 5:
    case 6:
    case 7:
    case 13:
    case 14:
    case 15:
      polygonal = true;
      break;
    case 17:
    case 18:
      polygonal = (regs[VGT_OUTPUT_PATH_CNTL] & 0x3) == 1;
      break;
    default:
      break;
  }
  const bool rasterization = draw_util::IsRasterizationPotentiallyDone(regs, polygonal);
  // A pixel shader is refused when nothing can be rasterized, so for such a draw the caller has to
  // pass null to get a vertex-only description.
  if (pixel_shader && !rasterization) return false;

  const std::uint32_t host_vertex_shader_type =
      std::uint32_t(primitive_processing_result.host_vertex_shader_type);
  // This changes three things below: which root signature is asked for, what
  // topology_or_tessellation means, and whether the tessellation wireframe setting applies.
  const bool tessellated = host_vertex_shader_type >= 1 && host_vertex_shader_type <= 6;

  runtime.root_signature = command_processor_.GetRootSignature(
      static_cast<const DxbcShader*>(&vertex_shader->shader()),
      (pixel_shader && !asynchronous) ? static_cast<const DxbcShader*>(&pixel_shader->shader())
                                      : nullptr,
      tessellated);
  if (!runtime.root_signature) return false;

  runtime.vertex_shader = vertex_shader;
  description.vs_ucode_hash = vertex_shader->shader().ucode_data_hash();
  description.vs_modification = vertex_shader->modification();

  PackedState& state = description.state;
  // Direct3D 12 needs the strip cut value to match the index width: 1 stands for 16-bit indices, 2
  // for 32-bit ones, and 0 leaves primitive restart off.
  if (primitive_processing_result.host_primitive_reset_enabled) {
    state.strip_cut =
        primitive_processing_result.host_index_format == xenos::IndexFormat::kInt32 ? 2 : 1;
  }
  const std::uint32_t host_primitive_type =
      std::uint32_t(primitive_processing_result.host_primitive_type);
  // The topology field has two meanings. Tessellated draws store their tessellation mode in it and
  // get no expansion shader; others store 0 for points, 1 for lines or 2 for triangles, which is
  // the input class of the expansion shader if there is one.
  PipelineGeometryShader expansion = PipelineGeometryShader::kNone;
  if (tessellated) {
    state.topology_or_tessellation = std::uint32_t(primitive_processing_result.tessellation_mode);
  } else {
    switch (host_primitive_type) {
      case 1:
        state.topology_or_tessellation = 0;
        expansion = PipelineGeometryShader::kPointList;
        break;
      case 2:
      case 3:
      case 21:
        state.topology_or_tessellation = 1;
        break;
      case 13:
        // Quads reach the expansion shader as lines with adjacency.
        state.topology_or_tessellation = 1;
        expansion = PipelineGeometryShader::kQuadList;
        break;
      case 8:
        state.topology_or_tessellation = 2;
        expansion = PipelineGeometryShader::kRectangleList;
        break;
      default:
        state.topology_or_tessellation = 2;
        break;
    }
  }
  state.expansion_shader = std::uint32_t(expansion);
  // The key comes from the two shaders' modifications, so the expansion shader's inputs follow
  // what the vertex shader outputs. Without a pixel shader a modification of 0 is used, which asks
  // for no point coordinates.
  if (expansion != PipelineGeometryShader::kNone) {
    GeometryShaderKey key;
    if (GetGeometryShaderKey(
            expansion, DxbcShaderTranslator::Modification(description.vs_modification),
            DxbcShaderTranslator::Modification(pixel_shader ? pixel_shader->modification() : 0),
            key)) {
      // This points into the cache entry and is no copy, so the entry has to outlive the runtime
      // description.
      runtime.geometry_shader = &GetGeometryShader(key);
    }
  }

  if (!rasterization) {
    // Cull value 3 marks a draw without rasterization; the code below stores only 0 to 2.
    // Returning here keeps depth, blend and target state from telling such draws apart.
    state.cull = 3;
    return true;
  }

  if (pixel_shader) {
    runtime.pixel_shader = pixel_shader;
    description.ps_ucode_hash = pixel_shader->shader().ucode_data_hash();
    description.ps_modification = pixel_shader->modification();
  }

  const std::uint32_t mode_cntl = regs[PA_SU_SC_MODE_CNTL];
  // Declared outside the block below because the choice of stencil masks further down needs it as
  // well.
  const bool cull_front = polygonal && (mode_cntl & 0b01);
  if (polygonal) {
    state.front_ccw = (mode_cntl & (1u << 2)) ? 0 : 1;
    const bool cull_back = mode_cntl & 0b10;
    state.cull = cull_front ? 1 : (cull_back ? 2 : 0);
    // A culled face has no say in the fill mode. The host has one fill mode for both faces, so a
    // single visible face that is not filled turns wireframe on for both: with nothing culled,
    // front type 2 and back type 1 give wireframe.
    const bool front_wireframe = !cull_front && ((mode_cntl >> 5) & 0x7) != 2;
    const bool back_wireframe = !cull_back && ((mode_cntl >> 8) & 0x7) != 2;
    state.wireframe =
        (((mode_cntl >> 3) & 0x3) == 1 && (front_wireframe || back_wireframe)) ? 1 : 0;
  }

  const bool interlock = IsPixelShaderInterlockPath();
  if (!interlock) {
    float scale = 0.0f;
    float offset = 0.0f;
    draw_util::GetPreferredFacePolygonOffset(regs, polygonal, scale, offset);
    // The magnitude is rounded up and the sign put back afterwards, so a small bias of either sign
    // never rounds to nothing. With the 16777215 scale, an offset of 0.000001 gives 16.8, hence 17
    // units, and its negative gives -17. With the other scale it gives 2.1, rounded to 3, then 24.
    const double magnitude = std::fabs(double(offset));
    const double units = (regs[RB_DEPTH_INFO] & (1u << 16)) ? std::ceil(magnitude * 2097152.0) * 8.0
                                                            : std::ceil(magnitude * 16777215.0);
    // Out-of-range offsets saturate rather than wrapping into the other sign.
    const double clamped = std::isnan(units) ? 0.0 : std::fmin(units, 2147483647.0);
    // The clamp keeps this conversion and the negation below within 32 bits. NaN needed its own
    // test, because fmin would have returned the other operand, the largest bias.
    const std::int32_t signed_units = std::int32_t(clamped);
    description.depth_bias_units = offset < 0.0f ? -signed_units : signed_units;
    // The guest's slope scale is in sixteenths, so 16.0 becomes 1.0.
    description.depth_bias_slope = scale * 0.0625f;
  }

  // This can only turn wireframe on, and it comes before the interlock return so that both paths
  // honour it.
  if (tessellated && QEL_FLAG(d3d12_tessellation_wireframe)) state.wireframe = 1;
  // The register bit disables clipping, so it is inverted.
  state.depth_clip = (regs[PA_CL_CLIP_CNTL] & (1u << 16)) ? 0 : 1;

  const std::uint32_t msaa_samples_log2 = (regs[RB_SURFACE_INFO] >> 16) & 0x3;
  if (interlock) {
    // Two-sample guest surfaces are drawn with four host samples.
    state.sample_count_log2 = msaa_samples_log2 == 1 ? 2 : msaa_samples_log2;
    // The interlock path ends here: depth, stencil and target fields stay zero and cannot split
    // its pipelines.
    return true;
  }

  PackedStencil& stencil = description.stencil;
  const std::uint32_t dc = normalized_depth_control;
  if (bound_render_targets & 1) {
    // With the depth test off, compare 7 (always pass) and no writes are stored in place of the
    // register's fields, so unused compare bits make no difference. An unbound depth buffer gets
    // the same values.
    if (dc & (1u << 1)) {
      state.depth_compare = (dc >> 4) & 0x7;
      state.depth_write = (dc >> 2) & 1;
    } else {
      state.depth_compare = 7;
      state.depth_write = 0;
    }
    if (dc & 1) {
      state.stencil_test = 1;
      const bool back_stencil = polygonal && (dc & (1u << 7));
      // Direct3D 12's basic depth-stencil state has one pair of masks for both faces. The front
      // register supplies it unless front faces are culled and back stencil is on, when only back
      // faces can reach the test. The register's low 8 bits are not stored, so draws that differ
      // only there share a description.
      const std::uint32_t ref_mask =
          (back_stencil && cull_front) ? regs[RB_STENCILREFMASK_BF] : regs[RB_STENCILREFMASK];
      state.stencil_read_mask = (ref_mask >> 8) & 0xFF;
      stencil.stencil_write_mask = (ref_mask >> 16) & 0xFF;
      // The register orders the fields compare, fail, pass, depth fail, from bit 8 up in steps of
      // 3, so pass and depth fail are easy to swap. The back fields repeat this 12 bits higher.
      stencil.front_fail = (dc >> 11) & 0x7;
      stencil.front_depth_fail = (dc >> 17) & 0x7;
      stencil.front_pass = (dc >> 14) & 0x7;
      stencil.front_compare = (dc >> 8) & 0x7;
      if (back_stencil) {
        stencil.back_fail = (dc >> 23) & 0x7;
        stencil.back_depth_fail = (dc >> 29) & 0x7;
        stencil.back_pass = (dc >> 26) & 0x7;
        stencil.back_compare = (dc >> 20) & 0x7;
      } else {
        // Without separate back state, back faces must behave as front ones do; zeros here would
        // be a different set of operations.
        stencil.back_fail = stencil.front_fail;
        stencil.back_depth_fail = stencil.front_depth_fail;
        stencil.back_pass = stencil.front_pass;
        stencil.back_compare = stencil.front_compare;
      }
    }
  } else {
    state.depth_compare = 7;
  }
  // depth_stencil_off reads the fields set above, so this must follow them. The depth format is
  // recorded only when the buffer is used, so that it does not split pipelines otherwise.
  const bool depth_stencil_used = (bound_render_targets & 1) && !description.depth_stencil_off();
  if (depth_stencil_used && render_target_formats) {
    state.depth_float24 = render_target_formats[0] & 1;
  }

  bool any_color = false;
  for (std::uint32_t i = 0; i < 4; ++i) {
    if (!(bound_render_targets & (1u << (1 + i)))) continue;
    any_color = true;
    PackedTarget& target = description.targets[i];
    target.bound = 1;
    target.color_format = render_target_formats ? (render_target_formats[1 + i] & 0xF) : 0;
    // Four bits per target: a mask of 0x00F0 gives target 1 all its channels and the others none.
    target.write_mask = (normalized_color_mask >> (4 * i)) & 0xF;
    if (!target.write_mask) {
      // Nothing is written: the blend state must not split pipelines.
      SetBlendingOff(target);
      continue;
    }
    // The low half holds the colour equation and the high half the alpha one, each as source
    // factor, operation and destination factor. For 0x07060706 both halves give source factor 6,
    // operation 0 and destination factor 7: source alpha against inverse source alpha.
    const std::uint32_t blend = regs[kBlendControlRegisters[i]];
    target.src_blend = std::uint32_t(kColorBlendFactors[blend & 0x1F]);
    target.dest_blend = std::uint32_t(kColorBlendFactors[(blend >> 8) & 0x1F]);
    target.blend_op = (blend >> 5) & 0x7;
    // Direct3D 12 rejects colour factors in the alpha equation, hence the second table.
    target.src_blend_alpha = std::uint32_t(kAlphaBlendFactors[(blend >> 16) & 0x1F]);
    target.dest_blend_alpha = std::uint32_t(kAlphaBlendFactors[(blend >> 24) & 0x1F]);
    target.blend_op_alpha = (blend >> 21) & 0x7;
  }

  // With no target in use the count stays 0, so the guest's sample setting does not split such
  // pipelines.
  if (depth_stencil_used || any_color) state.sample_count_log2 = msaa_samples_log2;
  return true;
}

// Reduces the two modifications to what changes the generated code, so that many shader pairs
// share one geometry shader. It fails only for kNone and then leaves key_out untouched.
bool PipelineCache::GetGeometryShaderKey(PipelineGeometryShader geometry_shader_type,
                                         DxbcShaderTranslator::Modification vertex_modification,
                                         DxbcShaderTranslator::Modification pixel_modification,
                                         GeometryShaderKey& key_out) {
  if (geometry_shader_type == PipelineGeometryShader::kNone) return false;
  // value() reads the unused bits too, so they must be zero.
  std::memset(&key_out, 0, sizeof(key_out));
  key_out.expansion = std::uint32_t(geometry_shader_type);
  // The count is enough because the expansion shaders see interpolators packed from register 0: a
  // mask of 0b1011 gives 3, in registers 0 to 2.
  key_out.interpolator_count =
      std::uint32_t(std::popcount(std::uint32_t(vertex_modification.vertex.interpolator_mask)));
  key_out.user_clip_plane_count = vertex_modification.vertex.user_clip_plane_count;
  key_out.user_clip_plane_cull = vertex_modification.vertex.user_clip_plane_cull;
  key_out.vertex_kill_and = vertex_modification.vertex.vertex_kill_and;
  key_out.point_size_output = vertex_modification.vertex.output_point_size;
  key_out.point_coordinates = pixel_modification.pixel.param_gen_point;
  key_out.point_clip_mode = vertex_modification.vertex.clip_control_bits;
  return true;
}

// Builds the shader on the first request for a key, directly in the new map entry; later requests
// return that entry as it is.
const std::vector<std::uint32_t>& PipelineCache::GetGeometryShader(GeometryShaderKey key) {
  auto [it, inserted] = geometry_shaders_.try_emplace(key.value());
  if (inserted) CreateDxbcGeometryShader(key, it->second);
  return it->second;
}

}  // namespace qel::graphics::d3d12
