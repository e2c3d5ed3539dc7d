// Writes the Direct3D 12 built-in shaders, assembled with the project's DXBC
// assembler, as shader-model 5.1 containers into one C++ header: no HLSL
// compiler exists on this host, and no bytecode is kept in the sources.
//
// Usage: qel_d3d12_shader_generator <output header>
//
// Each shader becomes "inline constexpr std::uint32_t <name>[]" in namespace
// qel::ui::d3d12::shaders. Add shaders by adding a set to kShaderSets.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "d3d12_downscale_shaders.h"
#include "d3d12_pipeline_shaders.h"
#include "d3d12_render_target_shaders.h"
#include "d3d12_resolve_shaders.h"
#include "d3d12_shader_container.h"
#include "d3d12_swap_shaders.h"
#include "d3d12_texture_load_shaders.h"
#include "qel/graphics/dxbc.h"
#include "qel/graphics/dxbc_container.h"

namespace {

namespace dxbc = qel::graphics::dxbc;
using dxbc::Dest;
using dxbc::Src;
using qel::tools::d3d12::BindingClass;
using qel::tools::d3d12::BuildContainer;
using qel::tools::d3d12::NamedShader;
using qel::tools::d3d12::ResourceBinding;
using qel::tools::d3d12::ShaderParts;

// The presenters' root constants, cb0 (b0, space 0).
constexpr const char* kPushConstantsName = "push_consts_pl";

// A Texture2D of float4 at t0 in space 0.
ResourceBinding Texture2DAtT0(const char* name) {
  return {.name = name, .binding_class = BindingClass::kShaderResource};
}

// A sampler at s0 in space 0.
ResourceBinding SamplerAtS0(const char* name) {
  return {.name = name, .binding_class = BindingClass::kSampler};
}

// cb0 (b0, space 0): 16 bytes of root constants.
void DeclarePushConstants(dxbc::Assembler& a) {
  a.OpDclConstantBuffer(Src::Range(dxbc::OperandType::kConstantBuffer, 0, 0, 0), 1);
}

// The guest output rectangle as a four-vertex triangle strip. Constants:
// xy offset and zw size, in normalized device coordinates; vertex v is the
// corner offset + size * (v & 1, (v >> 1) & 1).
std::vector<uint32_t> GuestOutputPaintVertexShader() {
  ShaderParts parts;
  parts.type = dxbc::ProgramType::kVertex;
  parts.inputs = {{"SV_VertexID", 0, dxbc::SignatureSystemValue::kVertexID,
                   dxbc::SignatureComponentType::kUInt32, 0, 0b0001, 0b0001}};
  parts.outputs = {{"SV_Position", 0, dxbc::SignatureSystemValue::kPosition,
                    dxbc::SignatureComponentType::kFloat32, 0, 0b1111, 0b0000}};
  parts.constant_buffers = {{kPushConstantsName,
                             0,
                             0,
                             {{"pl_triangle_strip_rect_offset", 0, "float2"},
                              {"pl_triangle_strip_rect_size", 8, "float2"}}}};
  dxbc::Assembler a(parts.code, parts.stat);
  a.OpDclGlobalFlags(dxbc::kGlobalFlagRefactoringAllowed);
  DeclarePushConstants(a);
  a.OpDclInputSGV(Dest::V1D(0, 0b0001), dxbc::Name::kVertexID);
  a.OpDclOutputSIV(Dest::O(0), dxbc::Name::kPosition);
  a.OpDclTemps(1);
  a.OpAnd(Dest::R(0, 0b0001), Src::V1D(0, dxbc::kSwizzleXXXX), Src::LU(1));
  a.OpUBFE(Dest::R(0, 0b0010), Src::LU(1), Src::LU(1), Src::V1D(0, dxbc::kSwizzleXXXX));
  a.OpUToF(Dest::R(0, 0b0011), Src::R(0));
  a.OpMAd(Dest::O(0, 0b0011), Src::R(0), Src::CB(0, 0, 0, dxbc::MakeSwizzle(2, 3, 2, 3)),
          Src::CB(0, 0, 0));
  a.OpMov(Dest::O(0, 0b1100), Src::LF(0.0f, 0.0f, 0.0f, 1.0f));
  a.OpRet();
  return BuildContainer(parts);
}

// The dithering offsets: (M - 127.5) / 65280 for each entry M of the
// presenters' matrix, as the x of 256 four-component entries.
#define QEL_DITHER_ENTRY(m) m
constexpr int kDitherMatrix[256] = {
#include "ui/presenter_dither_matrix.inc"
};
#undef QEL_DITHER_ENTRY

// The guest output at the pixel's place in the output rectangle, sampled
// bilinearly at level 0 from t0 with s0, alpha 1. Constants: xy the
// rectangle's integer offset in render-target pixels, zw 1 / its size. With
// dither, an offset of less than half an 8-bit step from the 16 x 16 table
// is added to red, green and blue, clamped to 0 to 1.
std::vector<uint32_t> GuestOutputBilinearPixelShader(bool dither) {
  ShaderParts parts;
  parts.type = dxbc::ProgramType::kPixel;
  parts.inputs = {{"SV_Position", 0, dxbc::SignatureSystemValue::kPosition,
                   dxbc::SignatureComponentType::kFloat32, 0, 0b1111, 0b0011}};
  parts.outputs = {{"SV_Target", 0, dxbc::SignatureSystemValue::kUndefined,
                    dxbc::SignatureComponentType::kFloat32, 0, 0b1111, 0b0000}};
  parts.constant_buffers = {
      {kPushConstantsName,
       0,
       0,
       {{"pl_bilinear_output_offset", 0, "int2"}, {"pl_bilinear_output_size_inv", 8, "float2"}}}};
  parts.bindings = {SamplerAtS0("pl_bilinear_sampler"), Texture2DAtT0("pl_bilinear_source")};
  dxbc::Assembler a(parts.code, parts.stat);
  a.OpDclGlobalFlags(dxbc::kGlobalFlagRefactoringAllowed);
  if (dither) {
    std::vector<uint32_t> table(256 * 4, 0);
    for (size_t i = 0; i < 256; ++i) {
      table[i * 4] = std::bit_cast<uint32_t>(float((kDitherMatrix[i] - 127.5) / 65280.0));
    }
    a.OpDclImmediateConstantBuffer(table.data(), uint32_t(table.size()));
  }
  DeclarePushConstants(a);
  a.OpDclSampler(Src::Range(dxbc::OperandType::kSampler, 0, 0, 0));
  a.OpDclResource(dxbc::ResourceDimension::kTexture2D,
                  dxbc::ResourceReturnTypeX4Token(dxbc::ResourceReturnType::kFloat),
                  Src::Range(dxbc::OperandType::kResource, 0, 0, 0));
  a.OpDclInputPSSIV(dxbc::InterpolationMode::kLinearNoPerspective, Dest::V1D(0, 0b0011),
                    dxbc::Name::kPosition);
  a.OpDclOutput(Dest::O(0));
  a.OpDclTemps(dither ? 2 : 1);
  // p = uint2(int2(position) - offset).
  a.OpFToI(Dest::R(0, 0b0011), Src::V1D(0));
  a.OpIAdd(Dest::R(0, 0b0011), Src::R(0), -Src::CB(0, 0, 0));
  if (dither) {
    // Table index (p.y & 15) * 16 + (p.x & 15).
    a.OpAnd(Dest::R(1, 0b0011), Src::R(0), Src::LU(15));
    a.OpIMAd(Dest::R(1, 0b0001), Src::R(1, dxbc::kSwizzleYYYY), Src::LU(16),
             Src::R(1, dxbc::kSwizzleXXXX));
  }
  a.OpUToF(Dest::R(0, 0b0011), Src::R(0));
  a.OpAdd(Dest::R(0, 0b0011), Src::R(0), Src::LF(0.5f));
  a.OpMul(Dest::R(0, 0b0011), Src::R(0), Src::CB(0, 0, 0, dxbc::MakeSwizzle(2, 3, 2, 3)));
  a.OpSampleL(Dest::R(0, 0b0111), Src::R(0), 2, Src::T(0, 0), Src::S(0, 0), Src::LF(0.0f));
  if (dither) {
    a.OpAdd(Dest::O(0, 0b0111), Src::R(0),
            Src::ICB(dxbc::Index::Relative(1, 0), dxbc::kSwizzleXXXX), true);
  } else {
    a.OpMov(Dest::O(0, 0b0111), Src::R(0));
  }
  a.OpMov(Dest::O(0, 0b1000), Src::LF(1.0f));
  a.OpRet();
  return BuildContainer(parts);
}

// The immediate drawer's vertices: position in the coordinate space (origin
// top left, y down) to clip space with 1 / the space's size from the root
// constants; the texture coordinate and colour pass through.
std::vector<uint32_t> ImmediateVertexShader() {
  ShaderParts parts;
  parts.type = dxbc::ProgramType::kVertex;
  parts.inputs = {{"POSITION", 0, dxbc::SignatureSystemValue::kUndefined,
                   dxbc::SignatureComponentType::kFloat32, 0, 0b0011, 0b0011},
                  {"TEXCOORD", 0, dxbc::SignatureSystemValue::kUndefined,
                   dxbc::SignatureComponentType::kFloat32, 1, 0b0011, 0b0011},
                  {"COLOR", 0, dxbc::SignatureSystemValue::kUndefined,
                   dxbc::SignatureComponentType::kFloat32, 2, 0b1111, 0b1111}};
  parts.outputs = {{"TEXCOORD", 0, dxbc::SignatureSystemValue::kUndefined,
                    dxbc::SignatureComponentType::kFloat32, 0, 0b0011, 0b1100},
                   {"COLOR", 0, dxbc::SignatureSystemValue::kUndefined,
                    dxbc::SignatureComponentType::kFloat32, 1, 0b1111, 0b0000},
                   {"SV_Position", 0, dxbc::SignatureSystemValue::kPosition,
                    dxbc::SignatureComponentType::kFloat32, 2, 0b1111, 0b0000}};
  parts.constant_buffers = {
      {kPushConstantsName, 0, 0, {{"pl_coordinate_space_size_inv", 0, "float2"}}}};
  dxbc::Assembler a(parts.code, parts.stat);
  a.OpDclGlobalFlags(dxbc::kGlobalFlagRefactoringAllowed);
  DeclarePushConstants(a);
  a.OpDclInput(Dest::V1D(0, 0b0011));
  a.OpDclInput(Dest::V1D(1, 0b0011));
  a.OpDclInput(Dest::V1D(2));
  a.OpDclOutput(Dest::O(0, 0b0011));
  a.OpDclOutput(Dest::O(1));
  a.OpDclOutputSIV(Dest::O(2), dxbc::Name::kPosition);
  a.OpDclTemps(1);
  a.OpMov(Dest::O(0, 0b0011), Src::V1D(1));
  a.OpMov(Dest::O(1), Src::V1D(2));
  // p * inv * (2, -2) + (-1, 1).
  a.OpMul(Dest::R(0, 0b0011), Src::V1D(0, dxbc::MakeSwizzle(0, 1, 0, 1)),
          Src::CB(0, 0, 0, dxbc::MakeSwizzle(0, 1, 0, 1)));
  a.OpMAd(Dest::O(2, 0b0011), Src::R(0), Src::LF(2.0f, -2.0f, 0.0f, 0.0f),
          Src::LF(-1.0f, 1.0f, 0.0f, 0.0f));
  a.OpMov(Dest::O(2, 0b1100), Src::LF(0.0f, 0.0f, 0.0f, 1.0f));
  a.OpRet();
  return BuildContainer(parts);
}

// The immediate drawer's pixels: the texture (t0 with s0) at level 0 times
// the vertex colour.
std::vector<uint32_t> ImmediatePixelShader() {
  ShaderParts parts;
  parts.type = dxbc::ProgramType::kPixel;
  parts.inputs = {{"TEXCOORD", 0, dxbc::SignatureSystemValue::kUndefined,
                   dxbc::SignatureComponentType::kFloat32, 0, 0b0011, 0b0011},
                  {"COLOR", 0, dxbc::SignatureSystemValue::kUndefined,
                   dxbc::SignatureComponentType::kFloat32, 1, 0b1111, 0b1111}};
  parts.outputs = {{"SV_Target", 0, dxbc::SignatureSystemValue::kUndefined,
                    dxbc::SignatureComponentType::kFloat32, 0, 0b1111, 0b0000}};
  parts.constant_buffers = {
      {kPushConstantsName, 0, 0, {{"pl_coordinate_space_size_inv", 0, "float2"}}}};
  parts.bindings = {SamplerAtS0("pl_immediate_texture_pl_sampler"),
                    Texture2DAtT0("pl_immediate_texture")};
  dxbc::Assembler a(parts.code, parts.stat);
  a.OpDclGlobalFlags(dxbc::kGlobalFlagRefactoringAllowed);
  a.OpDclSampler(Src::Range(dxbc::OperandType::kSampler, 0, 0, 0));
  a.OpDclResource(dxbc::ResourceDimension::kTexture2D,
                  dxbc::ResourceReturnTypeX4Token(dxbc::ResourceReturnType::kFloat),
                  Src::Range(dxbc::OperandType::kResource, 0, 0, 0));
  a.OpDclInputPS(dxbc::InterpolationMode::kLinear, Dest::V1D(0, 0b0011));
  a.OpDclInputPS(dxbc::InterpolationMode::kLinear, Dest::V1D(1));
  a.OpDclOutput(Dest::O(0));
  a.OpDclTemps(1);
  a.OpSampleL(Dest::R(0), Src::V1D(0), 2, Src::T(0, 0), Src::S(0, 0), Src::LF(0.0f));
  a.OpMul(Dest::O(0), Src::R(0), Src::V1D(1));
  a.OpRet();
  return BuildContainer(parts);
}

// The presenters' and the immediate drawer's shaders.
std::vector<NamedShader> PresentationShaders() {
  return {
      {"guest_output_paint_vs", GuestOutputPaintVertexShader()},
      {"guest_output_bilinear_ps", GuestOutputBilinearPixelShader(false)},
      {"guest_output_bilinear_dither_ps", GuestOutputBilinearPixelShader(true)},
      {"immediate_vs", ImmediateVertexShader()},
      {"immediate_ps", ImmediatePixelShader()},
  };
}

// Every set of shaders, in the order of the header. A file of shaders adds
// its set here.
std::vector<NamedShader> (*const kShaderSets[])() = {
    PresentationShaders,
    qel::tools::d3d12::PipelineShaders,
    qel::tools::d3d12::ResolveShaders,
    qel::tools::d3d12::SwapShaders,
    qel::tools::d3d12::DownscaleShaders,
    qel::tools::d3d12::RenderTargetShaders,
    qel::tools::d3d12::TextureLoadShaders,
    qel::tools::d3d12::TextureLoadDecompressShaders,
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output header>\n", argv[0]);
    return 2;
  }
  std::string text =
      "// Generated by qel_d3d12_shader_generator from runtime/tools/"
      "d3d12_shader_generator.cc; do not edit.\n"
      "#pragma once\n\n#include <cstdint>\n\nnamespace qel::ui::d3d12::shaders {\n";
  char hex[16];
  for (auto shader_set : kShaderSets) {
    for (const NamedShader& shader : shader_set()) {
      const std::vector<uint32_t>& words = shader.container;
      text += "\ninline constexpr std::uint32_t ";
      text += shader.name;
      text += "[] = {";
      for (size_t i = 0; i < words.size(); ++i) {
        text += i % 8 ? " " : "\n    ";
        std::snprintf(hex, sizeof(hex), "0x%08X,", words[i]);
        text += hex;
      }
      text += "\n};\n";
    }
  }
  text += "\n}  // namespace qel::ui::d3d12::shaders\n";
  // Written to a temporary file and renamed, so that an interrupted build
  // leaves no half header behind.
  std::string temporary = std::string(argv[1]) + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      std::fprintf(stderr, "could not write %s\n", temporary.c_str());
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), argv[1]) != 0) {
    std::fprintf(stderr, "could not rename %s to %s\n", temporary.c_str(), argv[1]);
    return 1;
  }
  return 0;
}
