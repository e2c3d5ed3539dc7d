/*
 * Wraps SPIR-V word arrays made at build time as shader descriptions, and builds a small pipeline
 * from two of them. Each public shader function passes one included array through a shared
 * template that fills in stage, name, entry point and size. The module list copies the same arrays
 * into vectors, while the pipeline helper hands the full-screen vertex and one-colour pixel
 * descriptions to the caller's device.
 */
#include "native_rhi_vulkan_test_util.h"

#include "nrhi_color_fs.h"
#include "nrhi_depth_only_fs.h"
#include "nrhi_fullscreen_vs.h"
#include "nrhi_position_vs.h"
#include "nrhi_sixteen_inputs_vs.h"
#include "nrhi_table_of_four_fs.h"
#include "nrhi_upper_half_vs.h"

namespace qel::test {

namespace {

// Taking the array by reference keeps its length in the type, so kWords is deduced and a plain
// pointer does not bind. The entry point is fixed to main, so a module with another entry name
// needs its own path.
template <std::size_t kWords>
graphics::nrhi::ShaderDesc ShaderFrom(const std::uint32_t (&code)[kWords], std::uint32_t stage,
                                      const char* name) {
  graphics::nrhi::ShaderDesc desc;
  desc.stage = stage;
  desc.name = name;
  desc.entry_point = "main";
  desc.spirv_code = code;
  // A size in bytes, not words: a module of 100 words gives 400.
  desc.spirv_size = sizeof(code);
  return desc;
}

template <std::size_t kWords>
std::vector<std::uint32_t> WordsOf(const std::uint32_t (&code)[kWords]) {
  return std::vector<std::uint32_t>(code, code + kWords);
}

}  // namespace

graphics::nrhi::ShaderDesc FullscreenVertexShader() {
  return ShaderFrom(nrhi_fullscreen_vs, graphics::nrhi::ShaderDesc::kStageVertex, "vs");
}

graphics::nrhi::ShaderDesc SixteenInputVertexShader() {
  return ShaderFrom(nrhi_sixteen_inputs_vs, graphics::nrhi::ShaderDesc::kStageVertex,
                    "vs_sixteen");
}

graphics::nrhi::ShaderDesc ColorPixelShader() {
  return ShaderFrom(nrhi_color_fs, graphics::nrhi::ShaderDesc::kStagePixel, "ps");
}

graphics::nrhi::ShaderDesc DepthOnlyPixelShader() {
  return ShaderFrom(nrhi_depth_only_fs, graphics::nrhi::ShaderDesc::kStagePixel, "ps_depth");
}

graphics::nrhi::ShaderDesc UpperHalfVertexShader() {
  return ShaderFrom(nrhi_upper_half_vs, graphics::nrhi::ShaderDesc::kStageVertex, "vs_upper");
}

graphics::nrhi::ShaderDesc TableOfFourPixelShader() {
  return ShaderFrom(nrhi_table_of_four_fs, graphics::nrhi::ShaderDesc::kStagePixel, "ps_table");
}

graphics::nrhi::ShaderDesc PositionVertexShader() {
  return ShaderFrom(nrhi_position_vs, graphics::nrhi::ShaderDesc::kStageVertex, "vs_position");
}

// The list is kept by hand: a shader added above stays out of validation until its array is named
// here too.
std::vector<std::vector<std::uint32_t>> NativeRhiTestShaderModules() {
  return {WordsOf(nrhi_fullscreen_vs), WordsOf(nrhi_sixteen_inputs_vs), WordsOf(nrhi_color_fs),
          WordsOf(nrhi_depth_only_fs), WordsOf(nrhi_upper_half_vs),
          WordsOf(nrhi_table_of_four_fs), WordsOf(nrhi_position_vs)};
}

bool NativeRhiPipelineForTests(graphics::nrhi::Device* device, graphics::nrhi::Format color) {
  graphics::nrhi::BindingLayoutDesc layout_desc;
  layout_desc.params[0].kind = graphics::nrhi::BindingParamDesc::kKindConstantBuffer;
  // Only slot 0 is filled in, so the count is 1; the sampler array and its count are paired the
  // same way.
  layout_desc.param_count = 1;
  layout_desc.samplers[0].filter = graphics::nrhi::StaticSamplerDesc::kFilterLinear;
  layout_desc.sampler_count = 1;
  graphics::nrhi::BindingLayout* layout = device->CreateBindingLayout(layout_desc);
  graphics::nrhi::Shader* vertex = device->CreateShader(FullscreenVertexShader());
  graphics::nrhi::Shader* pixel = device->CreateShader(ColorPixelShader());
  // A failed creation shows as null and is caught before any of these pointers goes into the
  // pipeline description.
  if (!layout || !vertex || !pixel) return false;
  graphics::nrhi::GraphicsPipelineDesc desc;
  desc.binding_layout = layout;
  desc.vertex_shader = vertex;
  desc.pixel_shader = pixel;
  desc.color_format = color;
  graphics::nrhi::Pipeline* pipeline = device->CreateGraphicsPipeline(desc);
  // The pipeline keeps working without the shader objects.
  device->DestroyShader(pixel);
  // Tested only after the pixel shader is destroyed, so that shader is given back whether or not
  // the pipeline was made.
  return pipeline != nullptr;
}

}  // namespace qel::test
