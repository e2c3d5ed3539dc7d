#pragma once

// Small Direct3D shader containers built with the project's DXBC assembler,
// for tests that need real shader bytecode (round trips through the host's
// shader tools, pipelines of the Direct3D 12 backend).

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "qel/graphics/dxbc.h"
#include "qel/graphics/dxbc_container.h"

namespace qel::test {

// What a test shader's container holds besides the header.
struct DxbcShaderParts {
  graphics::dxbc::ProgramType type = graphics::dxbc::ProgramType::kVertex;
  std::vector<graphics::dxbc::SignatureElement> inputs;
  std::vector<graphics::dxbc::SignatureElement> outputs;
  // OSG5 for geometry shaders, OSGN otherwise.
  graphics::dxbc::SignatureFormat output_format = graphics::dxbc::SignatureFormat::kBasic;
  // Hull and domain shaders: the patch constants (a PCSG chunk).
  std::vector<graphics::dxbc::SignatureElement> patch_constants;
  // Program tokens: declarations and code, without the version and length.
  std::vector<uint32_t> code;
  graphics::dxbc::Statistics stat = {};
};

// A shader-model 5.1 container with the chunks RDEF (no resources
// described), ISGN, OSGN or OSG5, PCSG for hull and domain shaders, SHEX
// and STAT, checksum included.
std::vector<uint32_t> BuildDxbcContainer(const DxbcShaderParts& parts);

// Vertex shader: the full-screen triangle's corner for SV_VertexID 0-2 in
// o0 ("SV_Position") and its texture coordinate in o1.xy ("TEXCOORD").
DxbcShaderParts FullscreenTriangleVertexShader();

// Pixel shader: reads v1.xy ("TEXCOORD", after "SV_Position" in v0, as the
// vertex shader writes them), samples t0 with s0 at level 0, scales the
// texel by cb0[0][0] and writes "SV_Target" 0.
DxbcShaderParts TexturedPixelShader();

// Compute shader, 16 threads in one group: thread i stores the 32-bit word
// 3 * i + 7 at byte 4 * i of the raw UAV u0 (space 0).
inline constexpr uint32_t kRawBufferFillThreads = 16;
DxbcShaderParts RawBufferFillComputeShader();

// Compute shader, 16 threads in one group: thread i adds word i of the raw
// SRV t0 and element i of the typed (uint) buffer SRV t1 and stores the sum
// as element i of the typed (uint) buffer UAV u0 (all in space 0).
DxbcShaderParts BufferViewsSumComputeShader();

// Partners of translated shaders, laid out as the translator lays out the
// other stage: interpolator i is "TEXCOORD" i in register i, the position
// "SV_Position" in the register after the interpolators.
//
// Vertex shader: the full-screen triangle of SV_VertexID 0-2 at depth z
// (w 1), interpolator i holding values[i] at every vertex. With z_per_x the
// depth is z + z_per_x * x in clip space (z at the viewport's centre).
DxbcShaderParts InterpolatorVertexShader(std::span<const std::array<float, 4>> values, float z,
                                         float z_per_x = 0.0f);
// Pixel shader: reads interpolators 0 to count - 1 with constant
// interpolation and stores interpolator i at byte 16 * i of the raw UAV u0
// (the runner's shared memory); writes "SV_Target" 0 as interpolator 0.
DxbcShaderParts InterpolatorStorePixelShader(std::uint32_t count);

}  // namespace qel::test
