// Writes the Direct3D 12 built-in shaders, assembled with the project's DXBC
// assembler, as shader-model 5.1 containers into one C++ header: no HLSL
// compiler exists on this host, and no bytecode is kept in the sources.
//
// Usage: qel_d3d12_shader_generator <output header>
//
// Each shader becomes "inline constexpr std::uint32_t <name>[]" in namespace
// qel::ui::d3d12::shaders. Add a shader by adding a builder to kShaders.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "qel/graphics/dxbc.h"
#include "qel/graphics/dxbc_container.h"

namespace {

namespace dxbc = qel::graphics::dxbc;
using dxbc::Dest;
using dxbc::Src;

// One variable of the root constant buffer.
struct ConstantVariable {
  const char* name;
  uint32_t offset;
  // "float2" or "int2".
  const char* type;
};

struct ShaderParts {
  dxbc::ProgramType type = dxbc::ProgramType::kVertex;
  std::vector<dxbc::SignatureElement> inputs;
  std::vector<dxbc::SignatureElement> outputs;
  // The root constants (cb0, b0 space 0) and, when named, the Texture2D of
  // float4 at t0 and its sampler at s0, all in space 0.
  const char* constant_buffer_name = "push_consts_pl";
  std::vector<ConstantVariable> constants;
  const char* texture_name = nullptr;
  const char* sampler_name = nullptr;
  std::vector<uint32_t> code;
  dxbc::Statistics stat = {};
};

// The resource definitions in the layout of shader model 5.1 (RD11): the
// creator, types, the constant buffer's variables, the buffer, the binding
// names and the bindings (sampler, texture, constant buffer).
void WriteResourceDefinitions(std::vector<uint32_t>& o, const ShaderParts& parts) {
  constexpr uint32_t kHeaderWords = 15, kCbufferWords = 6, kVariableWords = 10,
                     kBindingWords = 10, kTypeWords = 9;
  const size_t start = o.size();
  auto offset = [&] { return uint32_t((o.size() - start) * 4); };
  auto name = [&](const char* text) {
    uint32_t at = offset();
    dxbc::AppendString(o, text);
    return at;
  };
  auto append = [&](std::initializer_list<uint32_t> words) {
    o.insert(o.end(), words.begin(), words.end());
  };
  // Shader model 5.1, program kind in the high half.
  const uint32_t target =
      0x0501 | (parts.type == dxbc::ProgramType::kPixel ? 0xFFFF0000u : 0xFFFE0000u);
  o.resize(start + kHeaderWords, 0);
  const uint32_t header[kHeaderWords] = {
      0, 0, 0, 0, target, 0x2500, kHeaderWords * 4, 0x25441313, kHeaderWords * 4,
      kCbufferWords * 4, kVariableWords * 4, kBindingWords * 4, kTypeWords * 4, 12, 0};
  std::copy(std::begin(header), std::end(header), o.begin() + start);
  dxbc::AppendString(o, "qel d3d12 shader generator");

  // Two-component vectors: class 1, base type 3 (float) or 2 (int).
  const uint32_t float2_name = name("float2"), int2_name = name("int2");
  const uint32_t float2_type = offset();
  append({1 | (3u << 16), 1 | (2u << 16), 0, 0, 0, 0, 0, 0, float2_name});
  const uint32_t int2_type = offset();
  append({1 | (2u << 16), 1 | (2u << 16), 0, 0, 0, 0, 0, 0, int2_name});

  std::vector<uint32_t> variable_names;
  for (const ConstantVariable& variable : parts.constants) {
    variable_names.push_back(name(variable.name));
  }
  const uint32_t variables_offset = offset();
  uint32_t buffer_size = 0;
  for (size_t i = 0; i < parts.constants.size(); ++i) {
    const ConstantVariable& variable = parts.constants[i];
    bool is_int = std::string_view(variable.type) == "int2";
    // Used (2); no texture or sampler slots.
    append({variable_names[i], variable.offset, 8, 2, is_int ? int2_type : float2_type, 0,
            0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0});
    buffer_size = std::max(buffer_size, variable.offset + 8);
  }
  buffer_size = (buffer_size + 15) & ~15u;
  const uint32_t buffer_name = name(parts.constant_buffer_name);
  const uint32_t cbuffers_offset = offset();
  append({buffer_name, uint32_t(parts.constants.size()), variables_offset, buffer_size, 0, 0});

  const uint32_t sampler_name = parts.sampler_name ? name(parts.sampler_name) : 0;
  const uint32_t texture_name = parts.texture_name ? name(parts.texture_name) : 0;
  const uint32_t bindings_offset = offset();
  uint32_t binding_count = 0;
  if (parts.sampler_name) {
    // Sampler (3) at s0.
    append({sampler_name, 3, 0, 0, 0, 0, 1, 0, 0, 0});
    ++binding_count;
  }
  if (parts.texture_name) {
    // Texture (2) of float (5) components, 2D (4), not multisampled, four
    // components (flags 12), at t0.
    append({texture_name, 2, 5, 4, 0xFFFFFFFFu, 0, 1, 12, 0, 0});
    ++binding_count;
  }
  // Constant buffer (0) at b0, user-packed (1).
  append({buffer_name, 0, 0, 0, 0, 0, 1, 1, 0, 0});
  ++binding_count;

  o[start + 0] = 1;
  o[start + 1] = cbuffers_offset;
  o[start + 2] = binding_count;
  o[start + 3] = bindings_offset;
}

// RDEF, ISGN, OSGN, SHEX and STAT, with the checksum.
std::vector<uint32_t> BuildContainer(const ShaderParts& parts) {
  std::vector<uint32_t> words;
  dxbc::ContainerWriter writer(words, 5);

  writer.BeginChunk(dxbc::kChunkRDEF);
  WriteResourceDefinitions(words, parts);
  writer.EndChunk();

  writer.BeginChunk(dxbc::kChunkISGN);
  dxbc::WriteSignature(words, parts.inputs);
  writer.EndChunk();

  writer.BeginChunk(dxbc::kChunkOSGN);
  dxbc::WriteSignature(words, parts.outputs);
  writer.EndChunk();

  writer.BeginChunk(dxbc::kChunkSHEX);
  words.push_back(dxbc::VersionToken(parts.type));
  words.push_back(uint32_t(2 + parts.code.size()));
  words.insert(words.end(), parts.code.begin(), parts.code.end());
  writer.EndChunk();

  writer.BeginChunk(dxbc::kChunkSTAT);
  dxbc::AppendStatistics(words, parts.stat);
  writer.EndChunk();

  writer.Finish();
  return words;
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
  parts.constants = {{"pl_triangle_strip_rect_offset", 0, "float2"},
                     {"pl_triangle_strip_rect_size", 8, "float2"}};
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
  parts.constants = {{"pl_bilinear_output_offset", 0, "int2"},
                     {"pl_bilinear_output_size_inv", 8, "float2"}};
  parts.texture_name = "pl_bilinear_source";
  parts.sampler_name = "pl_bilinear_sampler";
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
  parts.constants = {{"pl_coordinate_space_size_inv", 0, "float2"}};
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
  parts.constants = {{"pl_coordinate_space_size_inv", 0, "float2"}};
  parts.texture_name = "pl_immediate_texture";
  parts.sampler_name = "pl_immediate_texture_pl_sampler";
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

struct Shader {
  const char* name;
  std::vector<uint32_t> (*build)();
};

const Shader kShaders[] = {
    {"guest_output_paint_vs", GuestOutputPaintVertexShader},
    {"guest_output_bilinear_ps", [] { return GuestOutputBilinearPixelShader(false); }},
    {"guest_output_bilinear_dither_ps", [] { return GuestOutputBilinearPixelShader(true); }},
    {"immediate_vs", ImmediateVertexShader},
    {"immediate_ps", ImmediatePixelShader},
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
  for (const Shader& shader : kShaders) {
    std::vector<uint32_t> words = shader.build();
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
