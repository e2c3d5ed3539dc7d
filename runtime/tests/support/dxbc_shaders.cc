/*
 * Builds small DXBC shader programs by hand, so that tests can get shader bytecode without running
 * a compiler. Each shader function fills a DxbcShaderParts with a program type, signatures where
 * the stage has them, and a token stream emitted through an Assembler bound to the parts' code and
 * stat. BuildDxbcContainer then wraps those parts in chunks and returns the finished words.
 * Signatures and declarations are written separately, so registers and masks have to agree between
 * the two, and also between a vertex shader and the pixel shader paired with it.
 */
#include "qel_test/dxbc_shaders.h"

namespace qel::test {

namespace dxbc = graphics::dxbc;

std::vector<uint32_t> BuildDxbcContainer(const DxbcShaderParts& parts) {
  std::vector<uint32_t> words;
  const bool patches =
      parts.type == dxbc::ProgramType::kHull || parts.type == dxbc::ProgramType::kDomain;
  // The count must equal the number of BeginChunk/EndChunk pairs below: resource definitions,
  // inputs, outputs, code and statistics make five, and hull and domain shaders add the patch
  // constant signature. A new chunk needs this number raised too.
  dxbc::ContainerWriter writer(words, patches ? 6 : 5);

  // Resource definitions: no constant buffers or bindings described.
  writer.BeginChunk(dxbc::kChunkRDEF);
  // For a vertex shader the switch yields 0xFFFE0501.
  uint32_t target = 0x0501;  // shader model 5.1, program kind in the high half
  switch (parts.type) {
    case dxbc::ProgramType::kPixel:
      target |= 0xFFFF0000u;
      break;
    case dxbc::ProgramType::kVertex:
      target |= 0xFFFE0000u;
      break;
    case dxbc::ProgramType::kGeometry:
      target |= 0x47530000u;  // "GS"
      break;
    case dxbc::ProgramType::kHull:
      target |= 0x48530000u;  // "HS"
      break;
    case dxbc::ProgramType::kDomain:
      target |= 0x44530000u;  // "DS"
      break;
    case dxbc::ProgramType::kCompute:
      target |= 0x43530000u;  // "CS"
      break;
  }
  // These fifteen words take 60 bytes, so the string appended next starts at byte 60 of the chunk,
  // the offset held in the seventh word. Adding or removing a word here moves the string and the
  // offset must follow.
  for (uint32_t word : {0u, 0u, 0u, 0u, target, 0x2500u, 60u, 0x25441313u, 60u, 24u, 40u, 40u,
                        36u, 12u, 0u}) {
    words.push_back(word);
  }
  dxbc::AppendString(words, "qel tests");
  writer.EndChunk();

  writer.BeginChunk(dxbc::kChunkISGN);
  dxbc::WriteSignature(words, parts.inputs);
  writer.EndChunk();

  // The chunk tag has to tell a reader which element layout follows, so it is picked from the same
  // output_format that WriteSignature gets.
  writer.BeginChunk(parts.output_format == dxbc::SignatureFormat::kWithStream ? dxbc::kChunkOSG5
                                                                              : dxbc::kChunkOSGN);
  dxbc::WriteSignature(words, parts.outputs, parts.output_format);
  writer.EndChunk();

  if (patches) {
    writer.BeginChunk(dxbc::kChunkPCSG);
    dxbc::WriteSignature(words, parts.patch_constants);
    writer.EndChunk();
  }

  writer.BeginChunk(dxbc::kChunkSHEX);
  words.push_back(dxbc::VersionToken(parts.type));
  // The length is in words and counts the version token and itself, hence the 2: ten words of code
  // give 12.
  words.push_back(uint32_t(2 + parts.code.size()));
  words.insert(words.end(), parts.code.begin(), parts.code.end());
  writer.EndChunk();

  writer.BeginChunk(dxbc::kChunkSTAT);
  dxbc::AppendStatistics(words, parts.stat);
  writer.EndChunk();

  writer.Finish();
  return words;
}

// Needs no vertex buffer: vertex IDs 0, 1 and 2 give uv (0,0), (2,0), (0,2) and positions (-1,1),
// (3,1), (-1,-3). The triangle overhangs the viewport, and its visible part carries uv from 0 to 1
// with v growing downwards.
DxbcShaderParts FullscreenTriangleVertexShader() {
  using dxbc::Dest;
  using dxbc::Src;
  DxbcShaderParts parts;
  parts.type = dxbc::ProgramType::kVertex;
  parts.inputs = {{"SV_VertexID", 0, dxbc::SignatureSystemValue::kVertexID,
                   dxbc::SignatureComponentType::kUInt32, 0, 0b0001, 0b0001}};
  // The last mask of an output element marks components that are never written, so TEXCOORD, which
  // writes only xy, has 0b1100 there. In input elements the same field marks the components that
  // are read.
  parts.outputs = {
      {"SV_Position", 0, dxbc::SignatureSystemValue::kPosition,
       dxbc::SignatureComponentType::kFloat32, 0, 0b1111, 0b0000},
      {"TEXCOORD", 0, dxbc::SignatureSystemValue::kUndefined,
       dxbc::SignatureComponentType::kFloat32, 1, 0b0011, 0b1100},
  };

  dxbc::Assembler a(parts.code, parts.stat);
  a.OpDclInputSGV(Dest::V1D(0, 0b0001), dxbc::Name::kVertexID);
  a.OpDclOutputSIV(Dest::O(0), dxbc::Name::kPosition);
  a.OpDclOutput(Dest::O(1, 0b0011));
  a.OpDclTemps(1);
  // uv = float2((id << 1) & 2, id & 2); position = uv * (2, -2) + (-1, 1).
  a.OpIShL(Dest::R(0, 0b0001), Src::V1D(0, dxbc::kSwizzleXXXX), Src::LU(1));
  a.OpAnd(Dest::R(0, 0b0001), Src::R(0, dxbc::kSwizzleXXXX), Src::LU(2));
  // Reads the vertex ID from the input again, because r0.x no longer holds it.
  a.OpAnd(Dest::R(0, 0b0010), Src::V1D(0, dxbc::kSwizzleXXXX), Src::LU(2));
  // The ID arithmetic is on integers, so both components are converted in place before the float
  // multiply-add uses them.
  a.OpUToF(Dest::R(0, 0b0011), Src::R(0));
  a.OpMov(Dest::O(1, 0b0011), Src::R(0));
  a.OpMAd(Dest::O(0, 0b0011), Src::R(0), Src::LF(2.0f, -2.0f, 0.0f, 0.0f),
          Src::LF(-1.0f, 1.0f, 0.0f, 0.0f));
  a.OpMov(Dest::O(0, 0b1100), Src::LF(0.0f, 0.0f, 0.0f, 1.0f));
  a.OpRet();
  return parts;
}

DxbcShaderParts TexturedPixelShader() {
  using dxbc::Dest;
  using dxbc::Src;
  DxbcShaderParts parts;
  parts.type = dxbc::ProgramType::kPixel;
  // The registers match the vertex shader's outputs: drivers that link
  // stages by register (vkd3d) find the coordinate where it was written.
  parts.inputs = {{"SV_Position", 0, dxbc::SignatureSystemValue::kPosition,
                   dxbc::SignatureComponentType::kFloat32, 0, 0b1111, 0b0000},
                  {"TEXCOORD", 0, dxbc::SignatureSystemValue::kUndefined,
                   dxbc::SignatureComponentType::kFloat32, 1, 0b0011, 0b0011}};
  parts.outputs = {{"SV_Target", 0, dxbc::SignatureSystemValue::kUndefined,
                    dxbc::SignatureComponentType::kFloat32, 0, 0b1111, 0b0000}};

  dxbc::Assembler a(parts.code, parts.stat);
  // One four-component constant is declared; the shader reads only its x, as a scale for all four
  // channels.
  a.OpDclConstantBuffer(Src::Range(dxbc::OperandType::kConstantBuffer, 0, 0, 0), 1);
  a.OpDclSampler(Src::Range(dxbc::OperandType::kSampler, 0, 0, 0));
  a.OpDclResource(dxbc::ResourceDimension::kTexture2D,
                  dxbc::ResourceReturnTypeX4Token(dxbc::ResourceReturnType::kFloat),
                  Src::Range(dxbc::OperandType::kResource, 0, 0, 0));
  a.OpDclInputPS(dxbc::InterpolationMode::kLinear, Dest::V1D(1, 0b0011));
  a.OpDclOutput(Dest::O(0));
  a.OpDclTemps(1);
  // An explicit level of 0 keeps the result independent of screen-space derivatives and of any
  // smaller mips.
  a.OpSampleL(Dest::R(0), Src::V1D(1), 2, Src::T(0, 0), Src::S(0, 0), Src::LF(0.0f));
  a.OpMul(Dest::O(0), Src::R(0), Src::CB(0, 0, 0, dxbc::kSwizzleXXXX), true);
  a.OpRet();
  return parts;
}

// Each thread writes id * 3 + 7 at byte offset id * 4, so thread 5 stores 22 at byte 20. Both
// signatures stay empty, as a compute shader has no stage inputs or outputs to link.
DxbcShaderParts RawBufferFillComputeShader() {
  using dxbc::Dest;
  using dxbc::Src;
  DxbcShaderParts parts;
  parts.type = dxbc::ProgramType::kCompute;
  dxbc::Assembler a(parts.code, parts.stat);
  a.OpDclUnorderedAccessViewRaw(0, Src::Range(dxbc::OperandType::kUnorderedAccessView, 0, 0, 0));
  a.OpDclInput(Dest::VThreadID(0b0001));
  a.OpDclTemps(1);
  a.OpDclThreadGroup(kRawBufferFillThreads, 1, 1);
  // Raw buffers are addressed in bytes, so the thread ID is shifted left by 2 to step one 32-bit
  // word per thread.
  a.OpIShL(Dest::R(0, 0b0001), Src::VThreadID(dxbc::kSwizzleXXXX), Src::LU(2));
  a.OpIMAd(Dest::R(0, 0b0010), Src::VThreadID(dxbc::kSwizzleXXXX), Src::LU(3), Src::LU(7));
  a.OpStoreRaw(Dest::U(0, 0, 0b0001), Src::R(0, dxbc::kSwizzleXXXX),
               Src::R(0, dxbc::kSwizzleYYYY));
  a.OpRet();
  return parts;
}

// Adds a word from a raw view to an element of a typed view and stores the sum through a typed
// unordered access view. In r0, x is the byte offset, y the raw word, z the typed element and w
// the sum, which wraps at 32 bits.
DxbcShaderParts BufferViewsSumComputeShader() {
  using dxbc::Dest;
  using dxbc::Src;
  DxbcShaderParts parts;
  parts.type = dxbc::ProgramType::kCompute;
  dxbc::Assembler a(parts.code, parts.stat);
  const uint32_t uint_return = dxbc::ResourceReturnTypeX4Token(dxbc::ResourceReturnType::kUInt);
  a.OpDclResourceRaw(Src::Range(dxbc::OperandType::kResource, 0, 0, 0));
  a.OpDclResource(dxbc::ResourceDimension::kBuffer, uint_return,
                  Src::Range(dxbc::OperandType::kResource, 1, 1, 1));
  a.OpDclUnorderedAccessViewTyped(dxbc::ResourceDimension::kBuffer, 0, uint_return,
                                  Src::Range(dxbc::OperandType::kUnorderedAccessView, 0, 0, 0));
  a.OpDclInput(Dest::VThreadID(0b0001));
  a.OpDclTemps(1);
  a.OpDclThreadGroup(kRawBufferFillThreads, 1, 1);
  a.OpIShL(Dest::R(0, 0b0001), Src::VThreadID(dxbc::kSwizzleXXXX), Src::LU(2));
  a.OpLdRaw(Dest::R(0, 0b0010), Src::R(0, dxbc::kSwizzleXXXX), Src::T(0, 0, dxbc::kSwizzleXXXX));
  // Typed views are indexed by element, so the unshifted thread ID is used: thread 5 reads byte 20
  // of t0 but element 5 of t1, and writes element 5 of u0.
  a.OpLd(Dest::R(0, 0b0100), Src::VThreadID(dxbc::kSwizzleXXXX), 0b0001,
         Src::T(1, 1, dxbc::kSwizzleXXXX));
  a.OpIAdd(Dest::R(0, 0b1000), Src::R(0, dxbc::kSwizzleYYYY), Src::R(0, dxbc::kSwizzleZZZZ));
  a.OpStoreUAVTyped(Dest::U(0, 0), Src::VThreadID(dxbc::kSwizzleXXXX), 1,
                    Src::R(0, dxbc::kSwizzleWWWW));
  a.OpRet();
  return parts;
}

// All three vertices output the same values, so a pixel shader sees them unchanged across the
// triangle. Depth is z + z_per_x * x in clip space, with w fixed at 1.
DxbcShaderParts InterpolatorVertexShader(std::span<const std::array<float, 4>> values, float z,
                                         float z_per_x) {
  using dxbc::Dest;
  using dxbc::Src;
  const uint32_t count = uint32_t(values.size());
  DxbcShaderParts parts;
  parts.type = dxbc::ProgramType::kVertex;
  parts.inputs = {{"SV_VertexID", 0, dxbc::SignatureSystemValue::kVertexID,
                   dxbc::SignatureComponentType::kUInt32, 0, 0b0001, 0b0001}};
  for (uint32_t i = 0; i < count; ++i) {
    parts.outputs.push_back({"TEXCOORD", i, dxbc::SignatureSystemValue::kUndefined,
                             dxbc::SignatureComponentType::kFloat32, i, 0b1111, 0b0000});
  }
  // Position follows the interpolators in register count, which is register 0 when values is
  // empty. InterpolatorStorePixelShader uses the same layout, so both need the same count.
  parts.outputs.push_back({"SV_Position", 0, dxbc::SignatureSystemValue::kPosition,
                           dxbc::SignatureComponentType::kFloat32, count, 0b1111, 0b0000});
  dxbc::Assembler a(parts.code, parts.stat);
  a.OpDclInputSGV(Dest::V1D(0, 0b0001), dxbc::Name::kVertexID);
  for (uint32_t i = 0; i < count; ++i) {
    a.OpDclOutput(Dest::O(i));
  }
  a.OpDclOutputSIV(Dest::O(count), dxbc::Name::kPosition);
  a.OpDclTemps(1);
  // (-1, 1), (3, 1), (-1, -3): ((id << 1) & 2, id & 2) * (2, -2) + (-1, 1).
  a.OpIShL(Dest::R(0, 0b0001), Src::V1D(0, dxbc::kSwizzleXXXX), Src::LU(1));
  a.OpAnd(Dest::R(0, 0b0001), Src::R(0, dxbc::kSwizzleXXXX), Src::LU(2));
  a.OpAnd(Dest::R(0, 0b0010), Src::V1D(0, dxbc::kSwizzleXXXX), Src::LU(2));
  a.OpUToF(Dest::R(0, 0b0011), Src::R(0));
  a.OpMAd(Dest::O(count, 0b0011), Src::R(0), Src::LF(2.0f, -2.0f, 0.0f, 0.0f),
          Src::LF(-1.0f, 1.0f, 0.0f, 0.0f));
  a.OpMov(Dest::O(count, 0b1100), Src::LF(0.0f, 0.0f, z, 1.0f));
  // Overwrites the z just moved. With z 0.5 and z_per_x 0.25 this computes r0.x * 0.5 + 0.25,
  // giving 0.25 at the left edge (x = -1), 0.5 in the centre and 0.75 at the right edge. The xxxx
  // swizzle matters because the z component would otherwise read r0.z, which is never written.
  if (z_per_x != 0.0f) {
    // Clip-space x is 2 * r0.x - 1.
    a.OpMAd(Dest::O(count, 0b0100), Src::R(0, dxbc::kSwizzleXXXX), Src::LF(2.0f * z_per_x),
            Src::LF(z - z_per_x));
  }
  for (uint32_t i = 0; i < count; ++i) {
    a.OpMov(Dest::O(i), Src::LF(values[i][0], values[i][1], values[i][2], values[i][3]));
  }
  a.OpRet();
  return parts;
}

// Copies each interpolator to a raw buffer, 16 bytes apiece, so a test can read back what arrived.
// Pixels all write the same offsets, so the contents are predictable only if every pixel receives
// equal values, as with InterpolatorVertexShader.
DxbcShaderParts InterpolatorStorePixelShader(uint32_t count) {
  using dxbc::Dest;
  using dxbc::Src;
  DxbcShaderParts parts;
  parts.type = dxbc::ProgramType::kPixel;
  for (uint32_t i = 0; i < count; ++i) {
    parts.inputs.push_back({"TEXCOORD", i, dxbc::SignatureSystemValue::kUndefined,
                            dxbc::SignatureComponentType::kFloat32, i, 0b1111, 0b1111});
  }
  parts.inputs.push_back({"SV_Position", 0, dxbc::SignatureSystemValue::kPosition,
                          dxbc::SignatureComponentType::kFloat32, count, 0b1111, 0b0000});
  parts.outputs = {{"SV_Target", 0, dxbc::SignatureSystemValue::kUndefined,
                    dxbc::SignatureComponentType::kFloat32, 0, 0b1111, 0b0000}};
  dxbc::Assembler a(parts.code, parts.stat);
  a.OpDclUnorderedAccessViewRaw(0, Src::Range(dxbc::OperandType::kUnorderedAccessView, 0, 0, 0));
  for (uint32_t i = 0; i < count; ++i) {
    // Constant interpolation passes one vertex's value through without arithmetic, so no rounding
    // can alter it.
    a.OpDclInputPS(dxbc::InterpolationMode::kConstant, Dest::V1D(i));
  }
  a.OpDclOutput(Dest::O(0));
  for (uint32_t i = 0; i < count; ++i) {
    // Interpolator 3 lands at bytes 48 to 63.
    a.OpStoreRaw(Dest::U(0, 0), Src::LU(16 * i), Src::V1D(i));
  }
  // With no interpolators v0 is not declared and may not be read, so the colour output, which is
  // still declared, gets zeros.
  if (count) {
    a.OpMov(Dest::O(0), Src::V1D(0));
  } else {
    a.OpMov(Dest::O(0), Src::LF(0.0f));
  }
  a.OpRet();
  return parts;
}

}  // namespace qel::test
