/*
 * Builds the pipelines for the multisample resolve, the blur chain and the outline edge, and
 * offers the shader creation they share. Each builder compiles its shaders, drops the old
 * pipelines, makes the new ones into the GPU state and destroys the shaders again. None checks
 * whether its pipelines are still current; EnsurePipeline decides when to call them, after the
 * binding layout exists and the new key is stored. A shader failure stops the whole scene, whereas
 * a failed blur or outline pipeline only leaves that effect without its pipelines.
 */
#include "renderer/post_pipelines.h"

#include <initializer_list>
#include <string>

#include "qel/core/logging.h"
#include "renderer/gpu_state.h"
#include "renderer/pipeline_set.h"
#include "renderer/shader_table.h"

namespace sorvane::native_scene {

namespace nrhi = qel::graphics::nrhi;

namespace {

constexpr std::uint32_t kVertex = nrhi::ShaderDesc::kStageVertex;
constexpr std::uint32_t kPixel = nrhi::ShaderDesc::kStagePixel;

nrhi::Format OutputFormat(const NativeGuestOutputRenderContext& context) {
  return context.output->GetFormat();
}

// No vertex input, no depth, one sample, blending off: the fullscreen
// passes' common state.
nrhi::GraphicsPipelineDesc FullscreenDesc(nrhi::Shader* vertex, nrhi::Shader* pixel,
                                          nrhi::Format format) {
  nrhi::GraphicsPipelineDesc desc;
  desc.binding_layout = GpuState().scene_layout;
  desc.vertex_shader = vertex;
  desc.pixel_shader = pixel;
  desc.color_write_mask = nrhi::GraphicsPipelineDesc::kWriteAll;
  desc.depth_test = false;
  desc.depth_write = false;
  desc.depth_compare = nrhi::GraphicsPipelineDesc::kCompareLess;
  desc.cull_mode = nrhi::GraphicsPipelineDesc::kCullNone;
  desc.depth_clip = true;
  desc.color_format = format;
  desc.depth_format = nrhi::Format::NONE;
  desc.sample_count = 1;
  return desc;
}

void DestroyShaders(nrhi::Device& device, std::initializer_list<nrhi::Shader*> shaders) {
  for (nrhi::Shader* shader : shaders) {
    if (shader) device.DestroyShader(shader);
  }
}

// Takes the pointer by reference and nulls it, so the GPU state keeps no handle to a destroyed
// pipeline and a repeated drop does nothing.
void DropPipeline(nrhi::Device& device, nrhi::Pipeline*& pipeline) {
  if (pipeline) device.DestroyPipeline(pipeline);
  pipeline = nullptr;
}

}  // namespace

// The caller owns the returned shader and has to destroy it; null means it could not be made. A
// non-null macro list must end with an empty entry.
nrhi::Shader* CreateProgramShader(nrhi::Device& device, std::uint32_t stage, const char* file,
                                  const char* entry, const nrhi::ShaderDefine* macros) {
  const ShaderTable& table = NativeShaderTable();
  // Held in a local because the description is given its c_str(), which has to stay valid until
  // CreateShader returns.
  const std::string defines = JoinShaderDefines(macros);
  const nrhi::ShaderDesc desc = MakeShaderDesc(table, stage, file, FindShaderText(table, file),
                                               entry, macros, defines.c_str());
  return device.CreateShader(desc);
}

bool EnsureResolvePso(const NativeGuestOutputRenderContext& context) {
  nrhi::Device& device = *context.device;
  // Dropped before the sample check, so that going from 4 samples to 1 leaves a null pointer
  // rather than a pipeline built for 4.
  DropPipeline(device, GpuState().pso_resolve);
  // With a single sample there is nothing to resolve, so having no pipeline counts as success.
  if (GpuState().msaa_samples < 2) return true;

  // The macro below points into this string, so it must live until both shaders are made. At 4
  // samples the list is SAMPLES=4 followed by the empty end entry.
  const std::string samples = std::to_string(GpuState().msaa_samples);
  const nrhi::ShaderDefine macros[] = {{"SAMPLES", samples.c_str()}, {}};
  nrhi::Shader* vertex = CreateProgramShader(device, kVertex, "resolve.hlsl", "vs_main", macros);
  nrhi::Shader* pixel = CreateProgramShader(device, kPixel, "resolve.hlsl", "ps_main", macros);
  if (!vertex || !pixel) {
    DestroyShaders(device, {vertex, pixel});
    QEL_LOG_ERROR(qel::log::core(), "native-scene: resolve shader compile failed");
    SetSceneFailure();
    return false;
  }
  // The resolve writes a single-sample image in the scene's own format, hence the HDR format with
  // HDR on and the output's format otherwise.
  const nrhi::Format format = GpuState().hdr_mode ? static_cast<nrhi::Format>(GpuState().hdr_format)
                                                  : OutputFormat(context);
  GpuState().pso_resolve = device.CreateGraphicsPipeline(FullscreenDesc(vertex, pixel, format));
  DestroyShaders(device, {vertex, pixel});
  if (!GpuState().pso_resolve) {
    QEL_LOG_ERROR(qel::log::core(), "native-scene: resolve PSO creation failed");
    SetSceneFailure();
    return false;
  }
  return true;
}

bool EnsureBlurPsos(const NativeGuestOutputRenderContext& context) {
  nrhi::Device& device = *context.device;
  nrhi::Shader* vertex = CreateProgramShader(device, kVertex, "blur.hlsl", "vs_main", nullptr);
  nrhi::Shader* blur = CreateProgramShader(device, kPixel, "blur.hlsl", "ps_main", nullptr);
  nrhi::Shader* blit = CreateProgramShader(device, kPixel, "blur.hlsl", "ps_blit", nullptr);
  nrhi::Shader* down = CreateProgramShader(device, kPixel, "blur.hlsl", "ps_down", nullptr);
  nrhi::Shader* gauss = CreateProgramShader(device, kPixel, "blur.hlsl", "ps_menu_gauss", nullptr);
  if (!vertex || !blur || !blit || !down || !gauss) {
    DestroyShaders(device, {vertex, blur, blit, down, gauss});
    QEL_LOG_ERROR(qel::log::core(), "native-scene: blur shader compile failed");
    SetSceneFailure();
    return false;
  }
  // Entry i here is made from entry i of the pixel shader list below, so the two lists have to
  // keep the same order.
  nrhi::Pipeline** const pipelines[] = {&GpuState().pso_blur, &GpuState().pso_blit,
                                        &GpuState().pso_down, &GpuState().pso_menu_gauss};
  nrhi::Shader* const pixels[] = {blur, blit, down, gauss};
  const nrhi::Format format = OutputFormat(context);
  // The old pipelines go only after all five shaders compiled, and before their pointers are
  // overwritten, which would otherwise leak them.
  for (nrhi::Pipeline** pipeline : pipelines) DropPipeline(device, *pipeline);
  for (int i = 0; i < 4; ++i) {
    *pipelines[i] = device.CreateGraphicsPipeline(FullscreenDesc(vertex, pixels[i], format));
  }
  DestroyShaders(device, {vertex, blur, blit, down, gauss});
  for (nrhi::Pipeline** pipeline : pipelines) {
    if (*pipeline) continue;
    // The chain needs all four; without one the blur is off until the next
    // rebuild.
    QEL_LOG_ERROR(qel::log::core(), "native-scene: blur PSO creation failed");
    // Drops the ones that were made too, so the four pointers are either all set or all null. The
    // break keeps it to one log line, and the builder still returns true without setting the
    // failure flag.
    for (nrhi::Pipeline** other : pipelines) DropPipeline(device, *other);
    break;
  }
  return true;
}

bool EnsureOutlineEdgePso(const NativeGuestOutputRenderContext& context) {
  nrhi::Device& device = *context.device;
  nrhi::Shader* vertex = CreateProgramShader(device, kVertex, "outline.hlsl", "vs_main", nullptr);
  nrhi::Shader* pixel = CreateProgramShader(device, kPixel, "outline.hlsl", "ps_main", nullptr);
  if (!vertex || !pixel) {
    DestroyShaders(device, {vertex, pixel});
    QEL_LOG_ERROR(qel::log::core(), "native-scene: outline shader compile failed");
    SetSceneFailure();
    return false;
  }
  DropPipeline(device, GpuState().pso_outline_edge);
  nrhi::GraphicsPipelineDesc desc = FullscreenDesc(vertex, pixel, OutputFormat(context));
  // Added onto the frame; the frame's alpha stays.
  desc.blend_enable = true;
  // Colour is source plus frame: an edge of 0.3 over 0.5 gives 0.8. Alpha is source times 0 plus
  // frame times 1, so a frame alpha of 1.0 stays 1.0 whatever the shader outputs.
  desc.src_color_blend = nrhi::GraphicsPipelineDesc::kBlendOne;
  desc.dst_color_blend = nrhi::GraphicsPipelineDesc::kBlendOne;
  desc.color_blend_op = nrhi::GraphicsPipelineDesc::kBlendOpAdd;
  desc.src_alpha_blend = nrhi::GraphicsPipelineDesc::kBlendZero;
  desc.dst_alpha_blend = nrhi::GraphicsPipelineDesc::kBlendOne;
  desc.alpha_blend_op = nrhi::GraphicsPipelineDesc::kBlendOpAdd;
  GpuState().pso_outline_edge = device.CreateGraphicsPipeline(desc);
  DestroyShaders(device, {vertex, pixel});
  // A missing edge pipeline only warns: the pointer stays null, the failure flag is not set, and
  // the remaining families are still built.
  if (!GpuState().pso_outline_edge) {
    QEL_LOG_WARN(qel::log::core(), "native-scene: outline edge PSO creation failed");
  }
  return true;
}

}  // namespace sorvane::native_scene
