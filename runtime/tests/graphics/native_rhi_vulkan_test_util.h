#pragma once

// The Vulkan native device's tests: their shaders (SPIR-V made at build
// time) and a pipeline helper; the processor is the test support's.

#include <cstdint>
#include <vector>

#include "qel/graphics/native_rhi.h"
#include "qel_test/native_rhi_test_processor.h"

namespace qel::test {

// Descriptions of the tests' shaders (SPIR-V made at build time): a
// full-screen triangle without vertex input, a vertex shader reading
// sixteen attributes (locations 0-15, four floats each), a pixel shader
// writing one colour and one writing nothing.
graphics::nrhi::ShaderDesc FullscreenVertexShader();
graphics::nrhi::ShaderDesc SixteenInputVertexShader();
graphics::nrhi::ShaderDesc ColorPixelShader();
graphics::nrhi::ShaderDesc DepthOnlyPixelShader();
// A triangle over the upper half of the image (clip-space y >= 0).
graphics::nrhi::ShaderDesc UpperHalfVertexShader();
// Column x of the target samples table slot x (set 1, bindings 0-3) with the
// sampler at set 0 binding 1.
graphics::nrhi::ShaderDesc TableOfFourPixelShader();
// Attribute 0 (two floats) as the clip-space position.
graphics::nrhi::ShaderDesc PositionVertexShader();
// Every module's words, for the SPIR-V validator.
std::vector<std::vector<std::uint32_t>> NativeRhiTestShaderModules();

// Makes a binding layout with one constant buffer and one sampler, both
// shaders and a pipeline drawing into `color`, then gives the pixel shader
// back: one pipeline and one shader stay held. False when any step fails.
bool NativeRhiPipelineForTests(graphics::nrhi::Device* device, graphics::nrhi::Format color);

}  // namespace qel::test
