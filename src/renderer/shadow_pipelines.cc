/*
 * Compiles five shaders from a table and builds three graphics pipelines from them into
 * GpuState().shadow. EnsureShadowPsos picks the program's own table and file names and hands over
 * to EnsureShadowPsosFrom, which compiles, then replaces the pipelines, then releases the shaders.
 * The pipelines take their binding layout from GpuState().scene_layout, so that has to be in place
 * before the call.
 */
#include "renderer/shadow_pipelines.h"

#include <cstdint>
#include <iterator>

#include "qel/core/logging.h"
#include "renderer/gpu_state.h"
#include "renderer/pipeline_set.h"
#include "renderer/scene_pipelines.h"
#include "renderer/shader_table.h"

namespace sorvane::native_scene {

namespace nrhi = qel::graphics::nrhi;

namespace {

nrhi::Shader* MakeShader(nrhi::Device& device, const ShaderTable& table, std::uint32_t stage,
                         const char* file, const char* entry) {
  const nrhi::ShaderDesc desc =
      MakeShaderDesc(table, stage, file, FindShaderText(table, file), entry, nullptr, "");
  return device.CreateShader(desc);
}

nrhi::GraphicsPipelineDesc CasterDesc(nrhi::Shader* vertex, nrhi::Shader* pixel) {
  using Desc = nrhi::GraphicsPipelineDesc;
  Desc desc;
  desc.binding_layout = GpuState().scene_layout;
  desc.vertex_shader = vertex;
  desc.pixel_shader = pixel;
  desc.input_elements = kSceneVertexElements;
  desc.input_element_count = kSceneVertexElementCount;
  desc.vertex_stride = kSceneVertexStride;
  // Against the (1, 1) clear: nearest depth, and 0 wherever a caster drew.
  desc.blend_enable = true;
  // The static sun map pass binds no depth target, so this blend does the depth test's work: a
  // texel hit by depth 0.4 and then 0.6 keeps 0.4, in whatever order the casters are drawn.
  desc.src_color_blend = Desc::kBlendOne;
  desc.dst_color_blend = Desc::kBlendOne;
  desc.color_blend_op = Desc::kBlendOpMin;
  desc.src_alpha_blend = Desc::kBlendOne;
  desc.dst_alpha_blend = Desc::kBlendOne;
  desc.alpha_blend_op = Desc::kBlendOpMin;
  desc.color_write_mask = Desc::kWriteRed | Desc::kWriteGreen;
  desc.cull_mode = Desc::kCullNone;
  // Casters outside the light's depth window clamp to its ends, as the
  // game's shadow passes accept.
  desc.depth_clip = false;
  desc.color_format = nrhi::Format::RG16_UNORM;
  return desc;
}

// Skips null entries, because the compile failure path passes an array with holes in it.
void DestroyShaders(nrhi::Device& device, nrhi::Shader* const (&shaders)[5]) {
  for (nrhi::Shader* shader : shaders) {
    if (shader) device.DestroyShader(shader);
  }
}

}  // namespace

bool EnsureShadowPsos(const qel::graphics::NativeGuestOutputRenderContext& context) {
  return EnsureShadowPsosFrom(context, {&NativeShaderTable(), "scene.hlsl", "shadow_blur.hlsl"});
}

bool EnsureShadowPsosFrom(const qel::graphics::NativeGuestOutputRenderContext& context,
                          const ShadowShaderSource& source) {
  nrhi::Device& device = *context.device;
  const ShaderTable& table = *source.table;
  constexpr std::uint32_t kVertex = nrhi::ShaderDesc::kStageVertex;
  constexpr std::uint32_t kPixel = nrhi::ShaderDesc::kStagePixel;
  // The order matters below: 0 is the vertex stage both casters share, 1 and 2 are their pixel
  // stages, 3 and 4 belong to the blur.
  nrhi::Shader* const shaders[5] = {
      MakeShader(device, table, kVertex, source.scene_file, "vs_main"),
      MakeShader(device, table, kPixel, source.scene_file, "ps_shadow_caster"),
      MakeShader(device, table, kPixel, source.scene_file, "ps_shadow_caster_clip"),
      MakeShader(device, table, kVertex, source.blur_file, "vs_main"),
      MakeShader(device, table, kPixel, source.blur_file, "ps_main"),
  };
  for (nrhi::Shader* shader : shaders) {
    if (shader) continue;
    // One missing shader gives up the whole set. This happens before the pipelines are touched, so
    // an earlier set stays in GpuState().shadow.
    DestroyShaders(device, shaders);
    QEL_LOG_ERROR(qel::log::core(), "native-scene: shadow shader compile failed");
    SetSceneFailure();
    return false;
  }

  ShadowPipelines& psos = GpuState().shadow;
  for (nrhi::Pipeline** pipeline : {&psos.caster, &psos.caster_clip, &psos.blur}) {
    if (*pipeline) device.DestroyPipeline(*pipeline);
    *pipeline = nullptr;
  }
  psos.caster = device.CreateGraphicsPipeline(CasterDesc(shaders[0], shaders[1]));
  psos.caster_clip = device.CreateGraphicsPipeline(CasterDesc(shaders[0], shaders[2]));
  nrhi::GraphicsPipelineDesc blur;
  blur.binding_layout = GpuState().scene_layout;
  blur.vertex_shader = shaders[3];
  blur.pixel_shader = shaders[4];
  blur.color_format = nrhi::Format::RG16_UNORM;
  psos.blur = device.CreateGraphicsPipeline(blur);
  // Released on success and failure alike; from here on the pipelines must not depend on the
  // shader objects.
  DestroyShaders(device, shaders);

  // After a partial failure the pipelines that did build stay stored, and the next call destroys
  // them in the loop above. RenderStaticSunMap therefore tests both caster pointers itself.
  if (psos.caster && psos.caster_clip && psos.blur) return true;
  QEL_LOG_ERROR(qel::log::core(), "native-scene: shadow PSO creation failed");
  SetSceneFailure();
  return false;
}

}  // namespace sorvane::native_scene
