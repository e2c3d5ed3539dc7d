/*
 * Builds the pipelines for the 2D overlay, its movie variant and the two spline passes, and stores
 * them in GpuState(). Both Ensure functions rebuild on each call: they compile shaders, fill a
 * descriptor from a helper, create the pipelines and release the shaders. A failure of a required
 * pipeline calls SetSceneFailure and returns false, while a missing movie pipeline is only a
 * warning.
 */
#include "renderer/overlay_pipelines.h"

#include <initializer_list>

#include "qel/core/logging.h"
#include "renderer/gpu_state.h"
#include "renderer/pipeline_set.h"
#include "renderer/post_pipelines.h"
#include "renderer/shader_table.h"

namespace sorvane::native_scene {

namespace nrhi = qel::graphics::nrhi;
using Pso = nrhi::GraphicsPipelineDesc;

namespace {

constexpr std::uint32_t kVertex = nrhi::ShaderDesc::kStageVertex;
constexpr std::uint32_t kPixel = nrhi::ShaderDesc::kStagePixel;

// 28 bytes: the game's 2D position in its 1280 x 720 movie space, uv and
// an unsigned-normalised byte colour.
constexpr nrhi::InputElementDesc k2dVertex[] = {
    {"POSITION", 0, 0, nrhi::Format::RGBA32_FLOAT, 0},
    {"TEXCOORD", 0, 1, nrhi::Format::RG32_FLOAT, 16},
    {"COLOR", 0, 2, nrhi::Format::RGBA8_UNORM, 24},
};
// 28 bytes: world position (w = 1), uv along the band and the fade.
constexpr nrhi::InputElementDesc kSplineVertex[] = {
    {"POSITION", 0, 0, nrhi::Format::RGBA32_FLOAT, 0},
    {"TEXCOORD", 0, 1, nrhi::Format::RG32_FLOAT, 16},
    {"TEXCOORD", 1, 2, nrhi::Format::R32_FLOAT, 24},
};
// Shared by both layouts: 16 bytes of position, 8 of uv and 4 more at offset 24. Changing an
// element means changing this too.
constexpr std::uint32_t kVertexStride = 28;

// Null entries are skipped, so a failure path can pass the whole set when only some shaders
// compiled.
void DestroyShaders(nrhi::Device& device, std::initializer_list<nrhi::Shader*> shaders) {
  for (nrhi::Shader* shader : shaders) {
    if (shader) device.DestroyShader(shader);
  }
}

// Clears the caller's pointer as well, so a failed rebuild leaves null rather than a destroyed
// pipeline.
void DropPipeline(nrhi::Device& device, nrhi::Pipeline*& pipeline) {
  if (pipeline) device.DestroyPipeline(pipeline);
  pipeline = nullptr;
}

// Straight alpha over the frame, with coverage accumulating in alpha.
Pso Overlay2dDesc(nrhi::Shader* vertex, nrhi::Shader* pixel, nrhi::Format format) {
  Pso desc;
  desc.binding_layout = GpuState().scene_layout;
  desc.vertex_shader = vertex;
  desc.pixel_shader = pixel;
  desc.input_elements = k2dVertex;
  desc.input_element_count = 3;
  desc.vertex_stride = kVertexStride;
  desc.blend_enable = true;
  desc.src_color_blend = Pso::kBlendSrcAlpha;
  desc.dst_color_blend = Pso::kBlendInvSrcAlpha;
  desc.color_blend_op = Pso::kBlendOpAdd;
  // Factor One rather than SrcAlpha makes alpha add up as coverage: 0.5 drawn over 0.5 gives 0.5 +
  // 0.5 x 0.5 = 0.75.
  desc.src_alpha_blend = Pso::kBlendOne;
  desc.dst_alpha_blend = Pso::kBlendInvSrcAlpha;
  desc.alpha_blend_op = Pso::kBlendOpAdd;
  desc.color_write_mask = Pso::kWriteAll;
  // With no depth test, draw order alone decides what ends up on top.
  desc.depth_test = false;
  desc.depth_write = false;
  desc.cull_mode = Pso::kCullNone;
  desc.depth_clip = true;
  desc.color_format = format;
  desc.depth_format = nrhi::Format::NONE;
  desc.sample_count = 1;
  return desc;
}

// Drawn into the scene's targets after the opaque pass: tested against its
// depth, never writing it.
Pso SplineDesc(nrhi::Shader* vertex, nrhi::Shader* pixel, nrhi::Format scene_format) {
  Pso desc;
  desc.binding_layout = GpuState().scene_layout;
  desc.vertex_shader = vertex;
  desc.pixel_shader = pixel;
  desc.input_elements = kSplineVertex;
  desc.input_element_count = 3;
  desc.vertex_stride = kVertexStride;
  // Blending is on, but the factors are left to EnsureSplinePsos, which sets them differently for
  // each pass.
  desc.blend_enable = true;
  desc.color_write_mask = Pso::kWriteAll;
  desc.depth_test = true;
  desc.depth_write = false;
  desc.depth_compare = Pso::kCompareLessEqual;
  desc.cull_mode = Pso::kCullNone;
  desc.depth_clip = true;
  desc.color_format = scene_format;
  desc.depth_format = nrhi::Format::D32_FLOAT;
  // Must match the sample count of the scene targets this is drawn into.
  desc.sample_count = GpuState().msaa_samples;
  return desc;
}

}  // namespace

VariantDefines SceneVariantDefines(bool hdr, bool showcase) {
  VariantDefines variant;
  // Packs the macros from the front: with showcase alone, SHOWCASE goes to index 0. The joined
  // string is made from the same array, so the two agree.
  int count = 0;
  if (hdr) variant.macros[count++] = {"HDR", "1"};
  if (showcase) variant.macros[count++] = {"SHOWCASE", "1"};
  variant.defines = JoinShaderDefines(variant.macros);
  return variant;
}

bool Ensure2dPso(const NativeGuestOutputRenderContext& context) {
  nrhi::Device& device = *context.device;
  const nrhi::Format format = context.output->GetFormat();
  // Compiled before the old pipeline is dropped, so a shader error keeps the previous pso_2d.
  nrhi::Shader* vertex = CreateProgramShader(device, kVertex, "overlay2d.hlsl", "vs_main", nullptr);
  nrhi::Shader* pixel = CreateProgramShader(device, kPixel, "overlay2d.hlsl", "ps_main", nullptr);
  if (!vertex || !pixel) {
    DestroyShaders(device, {vertex, pixel});
    QEL_LOG_ERROR(qel::log::core(), "native-scene: 2D shader compile failed");
    SetSceneFailure();
    return false;
  }
  DropPipeline(device, GpuState().pso_2d);
  GpuState().pso_2d = device.CreateGraphicsPipeline(Overlay2dDesc(vertex, pixel, format));

  nrhi::Shader* video = CreateProgramShader(device, kPixel, "overlay2d.hlsl", "ps_yuv2d", nullptr);
  if (!video) {
    // A video pipeline left from an earlier build would draw with a stale
    // key; without one the frame callback yields movies.
    DropPipeline(device, GpuState().pso_video);
    QEL_LOG_WARN(qel::log::core(), "native-scene: ps_yuv2d compile failed - movies yield");
  } else {
    DropPipeline(device, GpuState().pso_video);
    // Only the pixel shader differs from pso_2d, so movie quads use the same vertex layout and
    // blending.
    GpuState().pso_video = device.CreateGraphicsPipeline(Overlay2dDesc(vertex, video, format));
    if (!GpuState().pso_video) {
      QEL_LOG_WARN(qel::log::core(), "native-scene: FMV 2D PSO creation failed - movies yield");
    }
    device.DestroyShader(video);
  }
  // The vertex shader serves both pipelines, so it is released only after the second one has been
  // attempted.
  DestroyShaders(device, {vertex, pixel});
  if (!GpuState().pso_2d) {
    QEL_LOG_ERROR(qel::log::core(), "native-scene: 2D PSO creation failed");
    SetSceneFailure();
    return false;
  }
  return true;
}

bool EnsureSplinePsos(const NativeGuestOutputRenderContext& context) {
  nrhi::Device& device = *context.device;
  // Dropped before compiling, unlike the 2D pipeline, so after a failed compile both are null.
  DropPipeline(device, GpuState().pso_spline_darken);
  DropPipeline(device, GpuState().pso_spline_default);
  // Has to outlive both CreateShader calls below, whose descriptors are built from its macros and
  // string. The vertex shader is compiled without it.
  const VariantDefines variant = SceneVariantDefines(GpuState().hdr_mode, IsShowcaseActive());
  const ShaderTable& table = NativeShaderTable();
  const char* text = FindShaderText(table, "spline.hlsl");
  nrhi::Shader* vertex = CreateProgramShader(device, kVertex, "spline.hlsl", "vs_main", nullptr);
  nrhi::Shader* glow = device.CreateShader(MakeShaderDesc(
      table, kPixel, "spline.hlsl", text, "ps_default", variant.macros, variant.defines.c_str()));
  nrhi::Shader* darken = device.CreateShader(MakeShaderDesc(
      table, kPixel, "spline.hlsl", text, "ps_darken", variant.macros, variant.defines.c_str()));
  if (!vertex || !glow || !darken) {
    DestroyShaders(device, {vertex, glow, darken});
    QEL_LOG_ERROR(qel::log::core(), "native-scene: spline shader compile failed");
    SetSceneFailure();
    return false;
  }
  // The colour format has to be that of the target being drawn into, which in HDR mode is the
  // scene's own format instead of the output's.
  const nrhi::Format scene_format = GpuState().hdr_mode
                                        ? static_cast<nrhi::Format>(GpuState().hdr_format)
                                        : context.output->GetFormat();
  Pso darken_desc = SplineDesc(vertex, darken, scene_format);
  // Darken blends by source alpha, so alpha 0 leaves the scene as it was and alpha 1 replaces it.
  darken_desc.src_color_blend = Pso::kBlendSrcAlpha;
  darken_desc.dst_color_blend = Pso::kBlendInvSrcAlpha;
  darken_desc.src_alpha_blend = Pso::kBlendSrcAlpha;
  darken_desc.dst_alpha_blend = Pso::kBlendInvSrcAlpha;
  Pso glow_desc = SplineDesc(vertex, glow, scene_format);
  // Glow adds to what is there, whatever its alpha: 0.3 over 0.4 gives 0.7.
  glow_desc.src_color_blend = Pso::kBlendOne;
  glow_desc.dst_color_blend = Pso::kBlendOne;
  glow_desc.src_alpha_blend = Pso::kBlendOne;
  glow_desc.dst_alpha_blend = Pso::kBlendOne;
  GpuState().pso_spline_darken = device.CreateGraphicsPipeline(darken_desc);
  GpuState().pso_spline_default = device.CreateGraphicsPipeline(glow_desc);
  DestroyShaders(device, {vertex, glow, darken});
  // If just one was created, it stays in GpuState() until the next call drops it.
  if (!GpuState().pso_spline_darken || !GpuState().pso_spline_default) {
    QEL_LOG_ERROR(qel::log::core(), "native-scene: spline PSO creation failed");
    SetSceneFailure();
    return false;
  }
  return true;
}

}  // namespace sorvane::native_scene
