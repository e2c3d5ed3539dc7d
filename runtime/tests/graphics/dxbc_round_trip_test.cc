// Containers built with the assembler, parsed and converted to SPIR-V by the
// host's Direct3D 12 shader layer (vkd3d-compiler) and validated (spirv-val).

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "qel/graphics/dxbc.h"
#include "qel/graphics/dxbc_checksum.h"
#include "qel/graphics/dxbc_container.h"
#include "qel_test/dxbc_shaders.h"
#include "qel_test/dxbc_tools.h"
#include "qel_test/temp_dir.h"

namespace qel::graphics::dxbc {
namespace {

using test::BuildDxbcContainer;
using test::DxbcConvertsToValidSpirv;
using test::DxbcShaderParts;

// Assembles whole shaders, wraps them in containers and checks that the converter accepts them, or
// rejects them when the checksum is damaged. An assembler fills the code and statistics of a
// DxbcShaderParts, BuildDxbcContainer turns those parts into words, and the conversion helpers
// hand the words to the external tools. Signatures are written by hand beside the code, so
// registers and masks must agree with the declarations. Two tests build on containers directly to
// exercise the checksum, while the others stress control flow and the encoders of pixel, compute
// and geometry shaders.
TEST(DxbcRoundTrip, VertexAndPixelShadersConvertToValidSpirv) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  EXPECT_TRUE(DxbcConvertsToValidSpirv(BuildDxbcContainer(test::FullscreenTriangleVertexShader())));
  EXPECT_TRUE(DxbcConvertsToValidSpirv(BuildDxbcContainer(test::TexturedPixelShader())));
}

TEST(DxbcRoundTrip, FlippedChecksumByteIsRejected) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  for (const DxbcShaderParts& parts :
       {test::FullscreenTriangleVertexShader(), test::TexturedPixelShader()}) {
    std::vector<uint32_t> container = BuildDxbcContainer(parts);
    // The checksum occupies bytes 4 to 19, so these are its first byte, one in the middle and its
    // last. A comparison that skipped part of the 16 bytes would let one of them through.
    for (size_t byte : {4u, 11u, 19u}) {
      SCOPED_TRACE(::testing::Message() << "program type " << static_cast<uint32_t>(parts.type)
                                        << ", checksum byte " << byte);
      // Each flip starts from a fresh copy, so exactly one bit differs from the valid container.
      std::vector<uint32_t> corrupt = container;
      reinterpret_cast<uint8_t*>(corrupt.data())[byte] ^= 0x01;
      test::TempDir dir;
      test::ProcessResult result = test::ConvertDxbcToSpirv(corrupt, dir / "out.spv");
      EXPECT_NE(result.exit_code, 0);
      // A nonzero exit code alone could come from some other parse failure; the message ties the
      // rejection to the checksum.
      EXPECT_NE(result.output.find("Invalid DXBC checksum"), std::string::npos) << result.output;
    }
  }
}

// A container whose size is any number of bytes: an extra chunk (which the
// parser skips) of `padding` bytes at the end.
std::vector<uint8_t> WithTrailingChunk(const std::vector<uint32_t>& container, size_t padding) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(container.data());
  uint32_t count;
  std::memcpy(&count, bytes + 28, 4);
  size_t old_table_end = 32 + 4 * size_t(count);
  std::vector<uint8_t> out(bytes, bytes + 32);
  out.resize(32 + 4 * (count + 1));
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t offset;
    std::memcpy(&offset, bytes + 32 + 4 * i, 4);
    // The table grows by one 4-byte entry, which pushes every existing chunk back by 4. With 5
    // chunks the table ended at byte 52 and now ends at 56, so a chunk that began at 52 is found
    // at 56.
    offset += 4;
    std::memcpy(&out[32 + 4 * i], &offset, 4);
  }
  out.insert(out.end(), bytes + old_table_end, bytes + container.size() * 4);
  // Taken before the chunk is appended, so it points at the new chunk's own header.
  uint32_t extra_offset = uint32_t(out.size());
  std::memcpy(&out[32 + 4 * count], &extra_offset, 4);
  // A chunk header is its tag and the size of its data; the 8 header bytes are not counted in that
  // size.
  uint32_t header[2] = {MakeFourCC('Q', 'P', 'A', 'D'), uint32_t(padding)};
  out.insert(out.end(), reinterpret_cast<uint8_t*>(header), reinterpret_cast<uint8_t*>(header) + 8);
  for (size_t i = 0; i < padding; ++i) {
    // A varying fill, reduced modulo 256: 1, 38, 75 and so on, reaching 4 at i = 7. Mistakes in
    // the position of hashed bytes would go unnoticed with a constant fill.
    out.push_back(uint8_t(i * 37 + 1));
  }
  uint32_t size = uint32_t(out.size());
  uint32_t new_count = count + 1;
  std::memcpy(&out[24], &size, 4);
  std::memcpy(&out[28], &new_count, 4);
  uint32_t checksum[4];
  // Must come after the size, count and offsets are final, because the checksum covers them as
  // well. Changing any of those fields later would make it stale.
  CalculateDXBCChecksum(out.data(), out.size(), checksum);
  std::memcpy(&out[4], checksum, 16);
  return out;
}

TEST(DxbcRoundTrip, ChecksumAcceptedForEveryPayloadLengthModulo64) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  std::vector<uint32_t> container = BuildDxbcContainer(test::FullscreenTriangleVertexShader());
  bool seen[64] = {};
  // The original container is whole words, and each step adds one byte to its length, so 64
  // consecutive paddings reach every remainder once.
  for (size_t padding = 0; padding < 64; ++padding) {
    std::vector<uint8_t> bytes = WithTrailingChunk(container, padding);
    // The first 20 bytes, the tag and the checksum itself, are not hashed. A file of 148 bytes
    // hashes 128, remainder 0.
    size_t residue = (bytes.size() - 20) % 64;
    SCOPED_TRACE(::testing::Message() << "hashed length mod 64 = " << residue);
    seen[residue] = true;
    test::TempDir dir;
    // The explicit length is needed because the data is binary: a view built from the pointer
    // alone would stop at the first zero byte.
    std::filesystem::path input = dir.WriteFile(
        "padded.dxbc", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // The compiler is run directly because ConvertDxbcToSpirv is given 32-bit words elsewhere, and
    // most of these inputs are not a whole number of words long.
    test::ProcessResult result =
        test::RunProcess(test::FindExecutable("vkd3d-compiler"),
                         {"-x", "dxbc-tpf", "-b", "spirv-binary", "-o",
                          (dir / "out.spv").string(), input.string()});
    EXPECT_EQ(result.exit_code, 0) << result.output;
  }
  // Guards the test itself: if the container layout changed so that some remainder was no longer
  // produced, the loop above would still pass.
  for (size_t residue = 0; residue < 64; ++residue) {
    EXPECT_TRUE(seen[residue]) << residue;
  }
}

DxbcShaderParts PixelShaderWithBody(const std::function<void(Assembler&)>& body) {
  DxbcShaderParts parts;
  parts.type = ProgramType::kPixel;
  parts.inputs = {{"TEXCOORD", 0, SignatureSystemValue::kUndefined,
                   SignatureComponentType::kFloat32, 0, 0b0011, 0b0011}};
  parts.outputs = {{"SV_Target", 0, SignatureSystemValue::kUndefined,
                    SignatureComponentType::kFloat32, 0, 0b1111, 0}};
  Assembler a(parts.code, parts.stat);
  a.OpDclInputPS(InterpolationMode::kLinear, Dest::V1D(0, 0b0011));
  a.OpDclOutput(Dest::O(0));
  a.OpDclTemps(2);
  // Bodies often write just one component of o0, or leave early, so all four get a value first.
  a.OpMov(Dest::O(0), Src::LF(0.0f));
  a.OpFToU(Dest::R(0, 0b0001), Src::V1D(0, kSwizzleXXXX));
  a.OpMov(Dest::R(1, 0b0010), Src::LU(0));
  body(a);
  a.OpRet();
  return parts;
}

// The shapes of flow control that generators build, written through the
// assembler's control-flow ops: each must survive this host's converter.
TEST(DxbcRoundTrip, ControlFlowShapesConvertToValidSpirv) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  // r1.y serves as the program counter. It starts at 0 from the shared prologue, so label 0 runs
  // first.
  const Src pc = Src::R(1, kSwizzleYYYY);
  const Dest pc_dest = Dest::R(1, 0b0010);
  const Src test_value = Src::R(0, kSwizzleXXXX);
  struct Case {
    const char* name;
    std::function<void(Assembler&)> body;
  } cases[] = {
      {"main loop with an if chain per label",
       [&](Assembler& a) {
         a.OpLoop();
         // With false the test passes on zero, so this is the block for label 0. It sets the
         // counter to 1 and continues; on the next pass this test fails and control reaches the
         // block below.
         a.OpIf(false, pc);
         a.OpMov(Dest::O(0, 0b0001), Src::LF(1.0f));
         a.OpMov(pc_dest, Src::LU(1));
         a.OpContinue();  // a jump
         a.OpEndIf();
         // Label 1 is entered when 1 >= counter, an unsigned comparison whose result is all ones
         // or zero. With the counter at 1 it holds, o0.y is written and the loop ends.
         a.OpUGE(Dest::R(0, 0b0100), Src::LU(1), pc);
         a.OpIf(true, Src::R(0, kSwizzleZZZZ));
         a.OpMov(Dest::O(0, 0b0010), Src::LF(1.0f));
         a.OpBreak();  // the end of the shader inside a block
         a.OpEndIf();
         a.OpBreak();
         a.OpEndLoop();
       }},
      {"main loop with a switch on the program counter",
       [&](Assembler& a) {
         a.OpLoop();
         a.OpSwitch(pc);
         a.OpCase(Src::LU(0));
         a.OpMov(Dest::O(0, 0b0001), Src::LF(1.0f));
         a.OpMov(pc_dest, Src::LU(5));
         // Inside a switch, continue still refers to the enclosing loop, so it starts the next
         // dispatch. The OpEndCase after it can't be reached but still ends the case.
         a.OpContinue();
         a.OpEndCase();
         a.OpCase(Src::LU(5));
         a.OpIf(true, test_value);
         a.OpMov(pc_dest, Src::LU(0));
         a.OpContinue();
         a.OpEndIf();
         // Matches no case, so the next pass falls out of the switch and reaches the break that
         // ends the loop. With r0.x nonzero the counter goes from 5 back to 0 instead, a backward
         // jump.
         a.OpMov(pc_dest, Src::LU(0xFFFFFFFF));
         a.OpContinue();
         a.OpEndCase();
         a.OpEndSwitch();
         a.OpBreak();
         a.OpEndLoop();
       }},
      {"switch with shared labels, default and an early exit",
       [&](Assembler& a) {
         a.OpSwitch(test_value);
         // Two labels in a row share one body: values 0 and 3 both run the code below.
         a.OpCase(Src::LU(0));
         a.OpCase(Src::LU(3));
         a.OpIf(true, Src::R(1, kSwizzleYYYY));
         // OpEndCase leaves the switch without closing a block, so it can also stand inside an if
         // as an early exit. The if still needs its own OpEndIf.
         a.OpEndCase();
         a.OpEndIf();
         a.OpMov(Dest::O(0, 0b0001), Src::LF(1.0f));
         a.OpEndCase();
         a.OpDefault();
         a.OpMov(Dest::O(0, 0b0010), Src::LF(1.0f));
         a.OpEndCase();
         a.OpEndSwitch();
       }},
      {"nested loops with conditional and unconditional breaks",
       [&](Assembler& a) {
         a.OpLoop();
         a.OpLoop();
         // Leaves the inner loop when r0.x is zero. Starting from 3, the decrement below runs
         // three times before this fires.
         a.OpBreakC(false, test_value);
         a.OpIAdd(Dest::R(0, 0b0001), test_value, Src::LI(-1));
         a.OpContinueC(true, Src::R(1, kSwizzleYYYY));
         a.OpEndLoop();
         // Leaves the outer loop after one pass. The second break is unreachable, a shape the
         // converter has to accept.
         a.OpBreak();
         a.OpBreak();
         a.OpEndLoop();
       }},
      {"loop inside a switch case",
       [&](Assembler& a) {
         a.OpSwitch(test_value);
         a.OpCase(Src::LU(1));
         a.OpLoop();
         a.OpIAdd(Dest::R(0, 0b0001), test_value, Src::LI(-1));
         // Applies to the loop, the innermost construct, and not to the switch around it. Entering
         // with r0.x = 1, the decrement gives 0 and the loop ends in its first pass; OpEndCase
         // then leaves the switch.
         a.OpBreakC(false, test_value);
         a.OpContinue();
         a.OpEndLoop();
         a.OpEndCase();
         a.OpEndSwitch();
       }},
      {"early returns",
       [&](Assembler& a) {
         a.OpIf(true, test_value);
         a.OpRet();
         a.OpEndIf();
         // A conditional return outside any block: it returns when r1.y is zero, and the code
         // after it still has to convert as reachable.
         a.OpRetC(false, Src::R(1, kSwizzleYYYY));
         a.OpMov(Dest::O(0, 0b0100), Src::LF(1.0f));
         a.OpIf(false, test_value);
         a.OpRet();
         a.OpElse();
         a.OpMov(Dest::O(0, 0b1000), Src::LF(1.0f));
         a.OpEndIf();
       }},
      {"discard and umad",
       [&](Assembler& a) {
         a.OpDiscard(true, test_value);
         // Computes r0.x * 3 + 4, so 2 gives 10. The result is an unsigned integer and has to be
         // converted before it goes to the float output.
         a.OpUMAd(Dest::R(0, 0b0010), test_value, Src::LU(3), Src::LU(4));
         a.OpUToF(Dest::O(0, 0b0010), Src::R(0, kSwizzleYYYY));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(DxbcConvertsToValidSpirv(BuildDxbcContainer(PixelShaderWithBody(c.body))));
  }
}

// Every encoder the backends' generated shaders use, in shaders the
// converter must parse instruction by instruction.
TEST(DxbcRoundTrip, ComputeShaderEncodersConvert) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  DxbcShaderParts p;
  p.type = ProgramType::kCompute;
  Assembler a(p.code, p.stat);
  a.OpDclGlobalFlags(kGlobalFlagAllResourcesBound);
  a.OpDclConstantBuffer(Src::Range(OperandType::kConstantBuffer, 0, 0, 0), 2,
                        ConstantBufferAccessPattern::kDynamicIndexed);
  a.OpDclResourceRaw(Src::Range(OperandType::kResource, 0, 0, 0));
  a.OpDclUnorderedAccessViewRaw(0, Src::Range(OperandType::kUnorderedAccessView, 0, 0, 0));
  a.OpDclUnorderedAccessViewTyped(ResourceDimension::kBuffer, 0,
                                  ResourceReturnTypeX4Token(ResourceReturnType::kUInt),
                                  Src::Range(OperandType::kUnorderedAccessView, 1, 1, 1));
  a.OpDclInput(Dest::VThreadID(0b0111));
  // Returns the position in p.code of the word with the count, so a temporary number can be
  // written now and the real one patched in once the body is known. An index stays valid while the
  // vector grows; a pointer would not.
  uint32_t temps = a.OpDclTemps(0);
  a.OpDclIndexableTemp(0, 4, 4);
  a.OpDclThreadGroup(8, 8, 1);
  // Turns the thread number into a byte address with 16 bytes per thread, room for the four words
  // loaded next: thread 3 reads from byte 48.
  a.OpIShL(Dest::R(0, 0b0001), Src::VThreadID(kSwizzleXXXX), Src::LU(4));
  a.OpLdRaw(Dest::R(1), Src::R(0, kSwizzleXXXX), Src::T(0, 0));
  a.OpLdRaw(Dest::R(2, 0b0011), Src::R(0, kSwizzleXXXX), Src::T(0, 0));
  // Width comes before offset: 8 bits starting at bit 4, so 0xABCD gives 0xBC.
  a.OpUBFE(Dest::R(2, 0b0100), Src::LU(8), Src::LU(4), Src::R(1, kSwizzleXXXX));
  a.OpIBFE(Dest::R(2, 0b0100), Src::LU(8), Src::LU(4), Src::R(2, kSwizzleZZZZ));
  // Inserts the low 4 bits of r1.y at bits 8 to 11 of r1.z and keeps the other bits of r1.z.
  a.OpBFI(Dest::R(2, 0b1000), Src::LU(4), Src::LU(8), Src::R(1, kSwizzleYYYY),
          Src::R(1, kSwizzleZZZZ));
  a.OpMovC(Dest::R(1, 0b0011), Src::R(2, kSwizzleZZZZ), Src::R(2), -Src::R(2).Abs());
  a.OpIMAd(Dest::R(1, 0b0100), Src::R(1, kSwizzleXXXX), Src::LI(-3),
           Src::CB(0, 0, 1, kSwizzleXXXX));
  // Two destinations, quotient then remainder: 23 / 7 puts 3 in r2.x and 2 in r2.y.
  a.OpUDiv(Dest::R(2, 0b0001), Dest::R(2, 0b0010), Src::R(1, kSwizzleXXXX), Src::LU(7));
  // The high half of the product goes to the null operand, and only the low half is kept.
  a.OpUMul(Dest::Null(), Dest::R(2, 0b0100), Src::R(1, kSwizzleXXXX), Src::LU(7));
  a.OpMov(Dest::X(0, Index::Relative(0, 0, 1)), Src::R(1));
  a.OpMov(Dest::R(1), Src::X(0, Index::Relative(0, 0)));
  a.OpMov(Dest::R(1, 0b0001), Src::CB(0, 0, Index::Relative(2, 1, 1), kSwizzleWWWW));
  a.OpFirstBitHi(Dest::R(1, 0b0010), Src::R(1, kSwizzleXXXX));
  a.OpFirstBitLo(Dest::R(1, 0b0100), Src::R(1, kSwizzleXXXX));
  a.OpBFRev(Dest::R(1, 0b1000), Src::R(1, kSwizzleXXXX));
  a.OpStoreRaw(Dest::U(0, 0, 0b1111), Src::R(0, kSwizzleXXXX), Src::R(1));
  a.OpStoreRaw(Dest::U(0, 0, 0b0001), Src::LU(0), Src::LU(5));
  a.OpAtomicOr(Dest::U(0, 0, 0b0001), Src::R(0, kSwizzleXXXX), 1, Src::R(2, kSwizzleXXXX));
  a.OpAtomicAnd(Dest::U(0, 0, 0b0001), Src::LU(16), 1, Src::LU(0xFF));
  a.OpLdUAVTyped(Dest::R(1), Src::R(0, kSwizzleXXXX), 1, Src::U(1, 1));
  a.OpStoreUAVTyped(Dest::U(1, 1), Src::VThreadID(kSwizzleXXXX), 1, Src::R(1));
  a.OpStoreUAVTyped(Dest::U(1, 1), Src::LU(3), 1, Src::LU(1, 2, 3, 4));
  a.OpRet();
  // The body uses r0 to r2. Adding a register above r2 means raising this count.
  p.code[temps] = 3;
  EXPECT_TRUE(DxbcConvertsToValidSpirv(BuildDxbcContainer(p)));
}

TEST(DxbcRoundTrip, PixelShaderEncodersConvert) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  DxbcShaderParts p;
  p.type = ProgramType::kPixel;
  // The last two values of an entry are the components present and those used. SV_Position has all
  // four but only .xy is read, matching its declaration below.
  p.inputs = {{"TEXCOORD", 0, SignatureSystemValue::kUndefined, SignatureComponentType::kFloat32,
               0, 0b1111, 0b1111},
              {"SV_Position", 0, SignatureSystemValue::kPosition,
               SignatureComponentType::kFloat32, 1, 0b1111, 0b0011},
              {"SV_IsFrontFace", 0, SignatureSystemValue::kIsFrontFace,
               SignatureComponentType::kUInt32, 2, 0b0001, 0b0001}};
  // For outputs the last mask lists components that are not written, hence 0 for full targets and
  // 0b1110 for depth, which has only .x. Depth has no numbered register either.
  p.outputs = {{"SV_Target", 0, SignatureSystemValue::kUndefined,
                SignatureComponentType::kFloat32, 0, 0b1111, 0},
               {"SV_Target", 1, SignatureSystemValue::kUndefined,
                SignatureComponentType::kFloat32, 1, 0b1111, 0},
               {"SV_Depth", 0, SignatureSystemValue::kUndefined, SignatureComponentType::kFloat32,
                kSignatureNoRegister, 0b0001, 0b1110}};
  Assembler a(p.code, p.stat);
  a.OpDclSampler(Src::Range(OperandType::kSampler, 0, 0, 0));
  a.OpDclResource(ResourceDimension::kTexture2DArray,
                  ResourceReturnTypeX4Token(ResourceReturnType::kFloat),
                  Src::Range(OperandType::kResource, 0, 0, 0));
  a.OpDclResource(ResourceDimension::kTexture2DMS,
                  ResourceReturnTypeX4Token(ResourceReturnType::kUInt),
                  Src::Range(OperandType::kResource, 1, 1, 1));
  a.OpDclResource(ResourceDimension::kTexture3D,
                  ResourceReturnTypeX4Token(ResourceReturnType::kFloat),
                  Src::Range(OperandType::kResource, 2, 2, 2));
  a.OpDclInputPS(InterpolationMode::kLinearCentroid, Dest::V1D(0));
  a.OpDclInputPSSIV(InterpolationMode::kLinearNoPerspective, Dest::V1D(1, 0b0011),
                    Name::kPosition);
  a.OpDclInputPSSGV(Dest::V1D(2, 0b0001), Name::kIsFrontFace);
  a.OpDclOutput(Dest::O(0));
  a.OpDclOutput(Dest::O(1));
  a.OpDclOutput(Dest::ODepth());
  a.OpDclTemps(4);
  a.OpSampleD(Dest::R(0), Src::V1D(0, MakeSwizzle(0, 1, 2, 2)), 3, Src::T(0, 0), Src::S(0, 0),
              Src::LF(0.01f, 0.0f, 0.0f, 0.0f), Src::LF(0.0f, 0.01f, 0.0f, 0.0f), 2, -1, 2, 0);
  // Sampling a 2D array takes three coordinates, x, y and slice. The level-of-detail query that
  // follows takes two, as the slice plays no part in it.
  a.OpSampleL(Dest::R(1), Src::V1D(0), 3, Src::T(0, 0), Src::S(0, 0), Src::LF(1.0f), 1, 1);
  a.OpLOD(Dest::R(1, 0b0011), Src::V1D(0), 2, Src::T(0, 0), Src::S(0, 0));
  a.OpFToI(Dest::R(2, 0b0011), Src::V1D(1));
  a.OpLdMS(Dest::R(3), Src::R(2, MakeSwizzle(0, 1, 1, 1)), 0b0011, Src::T(1, 1), Src::LU(1), 1,
           -1);
  // The 3D load below reads all of r2: x, y and z as the texel and w as the mip level. The
  // conversion above filled only .xy, so .zw needs a value first.
  a.OpMov(Dest::R(2, 0b1100), Src::LI(0));
  // -8 and 7 are the two ends of the range for texel offsets, which are signed 4-bit fields.
  a.OpLd(Dest::R(2), Src::R(2), 0b1111, Src::T(2, 2), -8, 7, 3);
  a.OpDerivRTXCoarse(Dest::R(1, 0b0100), Src::V1D(0, kSwizzleXXXX));
  a.OpDerivRTYCoarse(Dest::R(1, 0b1000), Src::V1D(0, kSwizzleYYYY));
  a.OpDerivRTXFine(Dest::R(1, 0b0001), Src::V1D(0, kSwizzleZZZZ));
  // Discards when the front-face input is zero, that is, for back faces.
  a.OpDiscard(false, Src::V1D(2, kSwizzleXXXX));
  a.OpSinCos(Dest::R(1, 0b0001), Dest::R(1, 0b0010), Src::R(1, kSwizzleXXXX));
  // A one-value immediate is repeated in all four components, so this is the average of r0's
  // components.
  a.OpDP4(Dest::R(1, 0b0100), Src::R(0), Src::LF(0.25f));
  a.OpDP2(Dest::R(1, 0b1000), Src::R(0), Src::R(1), true);
  a.OpRSQ(Dest::R(0, 0b0001), Src::R(0, kSwizzleXXXX).Abs());
  a.OpSqrt(Dest::R(0, 0b0010), Src::R(0, kSwizzleYYYY).Abs());
  a.OpLog(Dest::R(0, 0b0100), Src::R(0, kSwizzleZZZZ));
  a.OpExp(Dest::R(0, 0b1000), -Src::R(0, kSwizzleWWWW));
  a.OpRcp(Dest::R(0, 0b0001), Src::R(0, kSwizzleXXXX));
  a.OpFrc(Dest::R(0, 0b0010), Src::R(0, kSwizzleYYYY));
  a.OpRoundNE(Dest::R(0, 0b0100), Src::R(0, kSwizzleZZZZ));
  a.OpRoundNI(Dest::R(0, 0b1000), Src::R(0, kSwizzleWWWW));
  a.OpRoundZ(Dest::R(0, 0b0001), Src::R(0, kSwizzleXXXX));
  a.OpF32ToF16(Dest::R(3, 0b0011), Src::R(0));
  a.OpF16ToF32(Dest::R(3, 0b0011), Src::R(3));
  a.OpDiv(Dest::R(0), Src::R(0), Src::R(1));
  a.OpMin(Dest::R(0), Src::R(0), Src::LF(1.0f));
  a.OpMax(Dest::R(0), Src::R(0), Src::LF(0.0f), true);
  // Comparisons write all ones or zero per component, so from here r3 holds integer bits, which
  // the integer ops below go on to use.
  a.OpEq(Dest::R(3), Src::R(0), Src::R(1));
  a.OpNE(Dest::R(3), Src::R(0), Src::R(1));
  a.OpLT(Dest::R(3), Src::R(0), Src::R(1));
  a.OpGE(Dest::R(3), Src::R(0), Src::R(1));
  a.OpIEq(Dest::R(3), Src::R(3), Src::R(2));
  a.OpINE(Dest::R(3), Src::R(3), Src::R(2));
  a.OpILT(Dest::R(3), Src::R(3), Src::R(2));
  a.OpULT(Dest::R(3), Src::R(3), Src::R(2));
  a.OpUGE(Dest::R(3), Src::R(3), Src::R(2));
  a.OpIMax(Dest::R(3), Src::R(3), Src::R(2));
  a.OpIMin(Dest::R(3), Src::R(3), Src::R(2));
  a.OpUMax(Dest::R(3), Src::R(3), Src::R(2));
  a.OpUMin(Dest::R(3), Src::R(3), Src::R(2));
  a.OpUShR(Dest::R(3), Src::R(3), Src::LU(1));
  a.OpXor(Dest::R(3), Src::R(3), Src::R(2));
  a.OpOr(Dest::R(3), Src::R(3), Src::R(2));
  a.OpNot(Dest::R(3), Src::R(3));
  // Subtraction is an add with a negated source: r3 - r2.
  a.OpIAdd(Dest::R(3), Src::R(3), -Src::R(2));
  // r3 and r2 have to be float again before the final add and multiply-add write the float
  // targets.
  a.OpIToF(Dest::R(3), Src::R(3));
  a.OpFToU(Dest::R(2), Src::R(3));
  a.OpUToF(Dest::R(2), Src::R(2));
  a.OpAdd(Dest::O(0), Src::R(0), Src::R(2));
  a.OpMAd(Dest::O(1), Src::R(3), Src::LF(0.5f), Src::R(1), true);
  a.OpMov(Dest::ODepth(), Src::R(0, kSwizzleZZZZ), true);
  a.OpRet();
  EXPECT_TRUE(DxbcConvertsToValidSpirv(BuildDxbcContainer(p)));
}

TEST(DxbcRoundTrip, GeometryShaderEncodersConvert) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  DxbcShaderParts p;
  p.type = ProgramType::kGeometry;
  p.output_format = SignatureFormat::kWithStream;
  p.inputs = {{"TEXCOORD", 0, SignatureSystemValue::kUndefined, SignatureComponentType::kFloat32,
               0, 0b1111, 0b1111},
              {"SV_Position", 0, SignatureSystemValue::kPosition,
               SignatureComponentType::kFloat32, 1, 0b1111, 0b1111}};
  p.outputs = {{"TEXCOORD", 0, SignatureSystemValue::kUndefined,
                SignatureComponentType::kFloat32, 0, 0b1111, 0},
               {"SV_Position", 0, SignatureSystemValue::kPosition,
                SignatureComponentType::kFloat32, 1, 0b1111, 0}};
  Assembler a(p.code, p.stat);
  a.OpDclGlobalFlags(kGlobalFlagAllResourcesBound);
  // In a declaration the first index is the number of vertices, 3 for a triangle, and the second
  // the register. In the body the first index picks a vertex, 0 to 2.
  a.OpDclInput(Dest::V2D(3, 0));
  a.OpDclInputSIV(Dest::V2D(3, 1), Name::kPosition);
  uint32_t temps = a.OpDclTemps(0);
  a.OpDclInputPrimitive(Primitive::kTriangle);
  a.OpDclStream(Dest::M(0));
  a.OpDclOutputTopology(PrimitiveTopology::kTriangleStrip);
  a.OpDclOutput(Dest::O(0));
  a.OpDclOutputSIV(Dest::O(1), Name::kPosition);
  uint32_t max_vertices = a.OpDclMaxOutputVertexCount(0);
  // Nothing for a primitive with a NaN position.
  a.OpNE(Dest::R(0), Src::V2D(0, 1), Src::V2D(0, 1));
  a.OpOr(Dest::R(0, 0b0011), Src::R(0, MakeSwizzle(0, 1, 0, 1)),
         Src::R(0, MakeSwizzle(2, 3, 2, 3)));
  a.OpOr(Dest::R(0, 0b0001), Src::R(0, kSwizzleXXXX), Src::R(0, kSwizzleYYYY));
  a.OpRetC(true, Src::R(0, kSwizzleXXXX));
  a.OpDP2(Dest::R(0, 0b0001), Src::V2D(1, 1), Src::V2D(2, 1));
  for (uint32_t v : {0u, 1u, 2u}) {
    // Both outputs are written again before each emit, because their contents are undefined once a
    // vertex has been emitted.
    a.OpMov(Dest::O(0), Src::V2D(v, 0));
    a.OpMov(Dest::O(1), Src::V2D(v, 1));
    a.OpEmitStream(Dest::M(0));
  }
  a.OpAdd(Dest::O(0), Src::V2D(1, 0), Src::R(0, kSwizzleXXXX));
  a.OpMov(Dest::O(1), Src::V2D(2, 1));
  a.OpEmitStream(Dest::M(0));
  a.OpCutStream(Dest::M(0));
  a.OpRet();
  // Fills in the two numbers declared as 0 above: one temporary, and four vertices, three from the
  // loop and one after it.
  p.code[temps] = 1;
  p.code[max_vertices] = 4;
  // Patching the code words bypasses the assembler, so the matching statistics have to be set by
  // hand. The emit and cut counts need no such step, as the assembler keeps them while it encodes.
  p.stat.temp_register_count = 1;
  p.stat.gs_max_output_vertex_count = 4;
  EXPECT_EQ(p.stat.emit_instruction_count, 4u);
  EXPECT_EQ(p.stat.cut_instruction_count, 1u);
  EXPECT_TRUE(DxbcConvertsToValidSpirv(BuildDxbcContainer(p)));
}

}  // namespace
}  // namespace qel::graphics::dxbc
