/*
 * Builds the scene pipelines from one vertex and one pixel shader, with a table whose rows name
 * the state slot to fill and the blend, depth, cull and target choices. A rebuild empties the
 * slots, compiles the shader pair for the current HDR and showcase state, creates a pipeline for
 * each row, and then releases the shaders. Binding layout, HDR mode, HDR format and sample count
 * are read from the shared GPU state, so they must be settled before the call.
 */
#include "renderer/scene_pipelines.h"

#include "qel/core/logging.h"
#include "renderer/gpu_state.h"
#include "renderer/pipeline_set.h"
#include "renderer/shader_table.h"

namespace sorvane::native_scene {

namespace nrhi = qel::graphics::nrhi;

// The offsets leave no gaps: 12 bytes of position, two 8-byte coordinates, 4 bytes each of weights
// and indices, 12 of normal and 8 more of coordinates end at 56, the stride. Resizing one element
// shifts those after it. Weights arrive as fractions from 0 to 1, indices as whole numbers.
const nrhi::InputElementDesc kSceneVertexElements[kSceneVertexElementCount] = {
    {"POSITION", 0, 0, nrhi::Format::RGB32_FLOAT, 0},
    {"TEXCOORD", 0, 1, nrhi::Format::RG32_FLOAT, 12},
    {"TEXCOORD", 1, 2, nrhi::Format::RG32_FLOAT, 20},
    {"BLENDWEIGHT", 0, 3, nrhi::Format::RGBA8_UNORM, 28},
    {"BLENDINDICES", 0, 4, nrhi::Format::RGBA8_UINT, 32},
    {"NORMAL", 0, 5, nrhi::Format::RGB32_FLOAT, 36},
    {"TEXCOORD", 2, 6, nrhi::Format::RG32_FLOAT, 48},
};

namespace {

constexpr const char* kSceneFile = "scene.hlsl";

using Desc = nrhi::GraphicsPipelineDesc;

enum class Blend { kOff, kAlpha };
// `kTest` compares without writing, so such a draw does not hide what is drawn behind it later;
// `kNone` leaves the descriptor's depth fields at their defaults.
enum class Depth { kNone, kTest, kTestWrite };
// The outline mask renders one 8-bit channel at one sample.
enum class Target { kScene, kOutlineMask };

// The slot is a pointer to member, so the same row finds its pipeline both when the old one is
// destroyed and when the new one is stored.
struct PipelineRow {
  nrhi::Pipeline* GpuSceneState::*slot;
  Blend blend;
  Depth depth;
  std::uint32_t cull;
  Target target;
};

// Cull "front" is the interface's clockwise faces, which are the game's
// back faces.
constexpr PipelineRow kRows[] = {
    {&GpuSceneState::pso_opaque, Blend::kOff, Depth::kTestWrite, Desc::kCullNone, Target::kScene},
    {&GpuSceneState::pso_opaque_cull_back, Blend::kOff, Depth::kTestWrite, Desc::kCullFront,
     Target::kScene},
    {&GpuSceneState::pso_blend, Blend::kAlpha, Depth::kTest, Desc::kCullNone, Target::kScene},
    {&GpuSceneState::pso_blend_zwrite, Blend::kAlpha, Depth::kTestWrite, Desc::kCullNone,
     Target::kScene},
    {&GpuSceneState::pso_blend_cull_back, Blend::kAlpha, Depth::kTest, Desc::kCullBack,
     Target::kScene},
    {&GpuSceneState::pso_blend_cull_front, Blend::kAlpha, Depth::kTest, Desc::kCullFront,
     Target::kScene},
    {&GpuSceneState::pso_opaque_no_depth, Blend::kOff, Depth::kNone, Desc::kCullNone,
     Target::kScene},
    {&GpuSceneState::pso_outline_mask, Blend::kOff, Depth::kNone, Desc::kCullNone,
     Target::kOutlineMask},
};

// `macros` and `defines` describe the same variant in two forms and must agree. The caller owns
// the returned shader and has to check it for null.
nrhi::Shader* CreateSceneShader(nrhi::Device& device, std::uint32_t stage, const char* entry,
                                const nrhi::ShaderDefine* macros, const char* defines) {
  const ShaderTable& table = NativeShaderTable();
  const nrhi::ShaderDesc desc = MakeShaderDesc(
      table, stage, kSceneFile, FindShaderText(table, kSceneFile), entry, macros, defines);
  return device.CreateShader(desc);
}

Desc PipelineDesc(const PipelineRow& row, nrhi::Shader* vertex, nrhi::Shader* pixel,
                  nrhi::Format scene_format) {
  Desc desc;
  desc.binding_layout = GpuState().scene_layout;
  desc.vertex_shader = vertex;
  desc.pixel_shader = pixel;
  desc.input_elements = kSceneVertexElements;
  desc.input_element_count = kSceneVertexElementCount;
  desc.vertex_stride = kSceneVertexStride;
  // Colour is source * a + target * (1 - a): 1.0 at alpha 0.25 over 0.2 gives 0.4. Alpha uses a
  // source factor of one instead, so 0.5 over 0.5 gives 0.75.
  if (row.blend == Blend::kAlpha) {
    desc.blend_enable = true;
    desc.src_color_blend = Desc::kBlendSrcAlpha;
    desc.dst_color_blend = Desc::kBlendInvSrcAlpha;
    desc.color_blend_op = Desc::kBlendOpAdd;
    desc.src_alpha_blend = Desc::kBlendOne;
    desc.dst_alpha_blend = Desc::kBlendInvSrcAlpha;
    desc.alpha_blend_op = Desc::kBlendOpAdd;
  }
  desc.color_write_mask = Desc::kWriteAll;
  if (row.depth != Depth::kNone) {
    desc.depth_test = true;
    desc.depth_write = row.depth == Depth::kTestWrite;
    // The comparison is strict: a fragment at exactly the stored depth is rejected, so of two
    // coincident surfaces the first drawn stays.
    desc.depth_compare = Desc::kCompareLess;
    desc.depth_format = nrhi::Format::D32_FLOAT;
  }
  desc.cull_mode = row.cull;
  desc.depth_clip = true;
  // The mask's format and sample count are fixed here and do not follow the scene's.
  if (row.target == Target::kOutlineMask) {
    desc.color_format = nrhi::Format::R8_UNORM;
    desc.sample_count = 1;
  } else {
    desc.color_format = scene_format;
    desc.sample_count = GpuState().msaa_samples;
  }
  return desc;
}

}  // namespace

bool EnsureScenePsoFamily(const NativeGuestOutputRenderContext& context) {
  nrhi::Device& device = *context.device;
  for (const PipelineRow& row : kRows) {
    nrhi::Pipeline*& pipeline = GpuState().*row.slot;
    if (pipeline) device.DestroyPipeline(pipeline);
    // Nulled at once, so a return on a shader failure leaves no slot pointing at a destroyed
    // pipeline.
    pipeline = nullptr;
  }

  // The variant defines, HDR first, as the table's rows name them.
  nrhi::ShaderDefine macros[3] = {};
  int macro_count = 0;
  if (GpuState().hdr_mode) macros[macro_count++] = {"HDR", "1"};
  if (IsShowcaseActive()) macros[macro_count++] = {"SHOWCASE", "1"};
  // Has to list the same defines as `macros`, in the same order. With HDR off and the showcase
  // active, one macro is set and the text is "SHOWCASE=1".
  const char* defines = GpuState().hdr_mode ? (IsShowcaseActive() ? "HDR=1;SHOWCASE=1" : "HDR=1")
                                            : (IsShowcaseActive() ? "SHOWCASE=1" : "");

  // The vertex shader takes no defines; the variants differ in the pixel shader alone.
  nrhi::Shader* vertex =
      CreateSceneShader(device, nrhi::ShaderDesc::kStageVertex, "vs_main", nullptr, "");
  nrhi::Shader* pixel = CreateSceneShader(device, nrhi::ShaderDesc::kStagePixel, "ps_main",
                                          macro_count ? macros : nullptr, defines);
  if (!vertex || !pixel) {
    // One of the two may have been created, and nothing else would release it.
    if (vertex) device.DestroyShader(vertex);
    if (pixel) device.DestroyShader(pixel);
    QEL_LOG_ERROR(qel::log::core(), "native-scene: shader compile failed");
    SetSceneFailure();
    return false;
  }

  const nrhi::Format scene_format = GpuState().hdr_mode
                                        ? static_cast<nrhi::Format>(GpuState().hdr_format)
                                        : context.output->GetFormat();
  for (const PipelineRow& row : kRows) {
    // A failed creation is stored as null and the loop goes on; which slots are indispensable is
    // decided below.
    GpuState().*row.slot =
        device.CreateGraphicsPipeline(PipelineDesc(row, vertex, pixel, scene_format));
  }
  // The pipelines hold what they need of the shaders.
  device.DestroyShader(vertex);
  device.DestroyShader(pixel);

  if (!GpuState().pso_opaque_cull_back) {
    QEL_LOG_WARN(qel::log::core(), "native-scene: cull-back PSO creation failed");
  }
  if (!GpuState().pso_outline_mask) {
    QEL_LOG_WARN(qel::log::core(), "native-scene: outline mask PSO creation failed");
  }
  // Pipelines that were created stay in their slots after this failure; the next call destroys
  // them.
  if (!GpuState().pso_opaque || !GpuState().pso_blend || !GpuState().pso_opaque_no_depth) {
    QEL_LOG_ERROR(qel::log::core(), "native-scene: PSO creation failed");
    SetSceneFailure();
    return false;
  }
  return true;
}

}  // namespace sorvane::native_scene
