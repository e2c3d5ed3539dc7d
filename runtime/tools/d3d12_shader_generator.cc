// Writes the Direct3D 12 built-in shaders, assembled with the project's DXBC
// assembler, as shader-model 5.1 containers into one C++ header: no HLSL
// compiler exists on this host, and no bytecode is kept in the sources.
//
// Usage: qel_d3d12_shader_generator <output header>
//
// Each shader becomes "inline constexpr std::uint32_t <name>[]" in namespace
// qel::ui::d3d12::shaders. Add a shader by adding a builder to kShaders.

#include <bit>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "qel/graphics/dxbc.h"
#include "qel/graphics/dxbc_container.h"

namespace {

namespace dxbc = qel::graphics::dxbc;
using dxbc::Dest;
using dxbc::Src;

struct ShaderParts {
  dxbc::ProgramType type = dxbc::ProgramType::kVertex;
  std::vector<dxbc::SignatureElement> inputs;
  std::vector<dxbc::SignatureElement> outputs;
  std::vector<uint32_t> code;
  dxbc::Statistics stat = {};
};

// RDEF (no bindings described: the declarations carry the interface), ISGN,
// OSGN, SHEX and STAT, with the checksum.
std::vector<uint32_t> BuildContainer(const ShaderParts& parts) {
  std::vector<uint32_t> words;
  dxbc::ContainerWriter writer(words, 5);

  writer.BeginChunk(dxbc::kChunkRDEF);
  // Shader model 5.1, program kind in the high half.
  uint32_t target = 0x0501 | (parts.type == dxbc::ProgramType::kPixel ? 0xFFFF0000u : 0xFFFE0000u);
  // Counts and offsets of constant buffers and bindings (none), the target,
  // the flags, the creator's offset, then the "RD11" header of the
  // descriptions' sizes.
  for (uint32_t word : {0u, 0u, 0u, 0u, target, 0x2500u, 60u, 0x25441313u, 60u, 24u, 40u, 40u,
                        36u, 12u, 0u}) {
    words.push_back(word);
  }
  dxbc::AppendString(words, "qel d3d12 shader generator");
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

struct Shader {
  const char* name;
  std::vector<uint32_t> (*build)();
};

const Shader kShaders[] = {
    {"guest_output_paint_vs", GuestOutputPaintVertexShader},
    {"guest_output_bilinear_ps", [] { return GuestOutputBilinearPixelShader(false); }},
    {"guest_output_bilinear_dither_ps", [] { return GuestOutputBilinearPixelShader(true); }},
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
