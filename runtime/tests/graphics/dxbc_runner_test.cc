// The shared DXBC runner on vkd3d and lavapipe: what it runs and what it
// refuses.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include "qel_test/dxbc_runner.h"
#include "qel_test/dxbc_shaders.h"
#include "qel_test/dxbc_tools.h"
#include "qel_test/temp_dir.h"

namespace {

namespace dxbc = qel::graphics::dxbc;
using dxbc::Dest;
using dxbc::Src;

// The full-screen triangle of SV_VertexID 0-2 at depth z.
qel::test::DxbcShaderParts FlatTriangleVertexShader(float z) {
  qel::test::DxbcShaderParts parts;
  parts.type = dxbc::ProgramType::kVertex;
  // The last two masks say which components the register has and which the shader uses; the vertex
  // ID is a single uint in x.
  parts.inputs = {{"SV_VertexID", 0, dxbc::SignatureSystemValue::kVertexID,
                   dxbc::SignatureComponentType::kUInt32, 0, 0b0001, 0b0001}};
  // In an output signature the second mask marks components that are not written, so 0b0000
  // promises that all four are. The two moves into o0 below keep that promise, first xy and then
  // zw.
  parts.outputs = {{"SV_Position", 0, dxbc::SignatureSystemValue::kPosition,
                    dxbc::SignatureComponentType::kFloat32, 0, 0b1111, 0b0000}};
  dxbc::Assembler a(parts.code, parts.stat);
  a.OpDclInputSGV(Dest::V1D(0, 0b0001), dxbc::Name::kVertexID);
  a.OpDclOutputSIV(Dest::O(0), dxbc::Name::kPosition);
  a.OpDclTemps(1);
  // (-1, 1), (3, 1), (-1, -3): corners ((id << 1) & 2, id & 2) * (2, -2) + (-1, 1).
  a.OpIShL(Dest::R(0, 0b0001), Src::V1D(0, dxbc::kSwizzleXXXX), Src::LU(1));
  // Ids 0, 1 and 2 shift to 0, 2 and 4, and the AND leaves 0, 2 and 0 as the x factor.
  a.OpAnd(Dest::R(0, 0b0001), Src::R(0, dxbc::kSwizzleXXXX), Src::LU(2));
  // This reads v0 again because r0.x already holds the shifted value. Ids 0, 1 and 2 give 0, 0 and
  // 2 as the y factor.
  a.OpAnd(Dest::R(0, 0b0010), Src::V1D(0, dxbc::kSwizzleXXXX), Src::LU(2));
  a.OpUToF(Dest::R(0, 0b0011), Src::R(0));
  // Id 1 gives 2 * 2 - 1 = 3 for x and 0 * -2 + 1 = 1 for y. The long edge from (3, 1) to (-1, -3)
  // passes through the clip-space corner (1, -1), so every pixel centre of the target lies inside
  // the one triangle.
  a.OpMAd(Dest::O(0, 0b0011), Src::R(0), Src::LF(2.0f, -2.0f, 0.0f, 0.0f),
          Src::LF(-1.0f, 1.0f, 0.0f, 0.0f));
  // With w at 1 the perspective divide leaves z as it is, which lets the tests compare the depth
  // they read back with z exactly.
  a.OpMov(Dest::O(0, 0b1100), Src::LF(0.0f, 0.0f, z, 1.0f));
  a.OpRet();
  return parts;
}

// All four values are exact in binary floating point, so the tests compare with no tolerance. The
// negative channel and the one above 1 would expose a target that clamps to the range 0 to 1.
constexpr float kColor[4] = {0.25f, 0.5f, -0.75f, 2.0f};

// Writes kColor; with edram_add, also adds edram_add and the pixel's index
// (y * width + x) to EDRAM word index through u1, declared rasterizer-ordered.
qel::test::DxbcShaderParts ColorPixelShader(std::uint32_t edram_add, std::uint32_t width) {
  qel::test::DxbcShaderParts parts;
  parts.type = dxbc::ProgramType::kPixel;
  // The position is marked as read in x and y only when the EDRAM path needs it; this has to agree
  // with the input declaration below, which is made under the same condition.
  parts.inputs = {{"SV_Position", 0, dxbc::SignatureSystemValue::kPosition,
                   dxbc::SignatureComponentType::kFloat32, 0, 0b1111,
                   std::uint8_t(edram_add ? 0b0011 : 0b0000)}};
  parts.outputs = {{"SV_Target", 0, dxbc::SignatureSystemValue::kUndefined,
                    dxbc::SignatureComponentType::kFloat32, 0, 0b1111, 0b0000}};
  dxbc::Assembler a(parts.code, parts.stat);
  // An edram_add of 0 leaves out the view, the position input and the temporary, so the shader
  // then does nothing but write its colour.
  if (edram_add) {
    a.OpDclUnorderedAccessViewTyped(
        dxbc::ResourceDimension::kBuffer, dxbc::kUAVFlagRasterizerOrdered,
        dxbc::ResourceReturnTypeX4Token(dxbc::ResourceReturnType::kUInt),
        Src::Range(dxbc::OperandType::kUnorderedAccessView, 1, 1, 1));
    a.OpDclInputPSSIV(dxbc::InterpolationMode::kLinearNoPerspective, Dest::V1D(0, 0b0011),
                      dxbc::Name::kPosition);
  }
  a.OpDclOutput(Dest::O(0));
  if (edram_add) {
    a.OpDclTemps(1);
    // SV_Position holds pixel centres, and the conversion truncates: 2.5 becomes column 2.
    a.OpFToU(Dest::R(0, 0b0011), Src::V1D(0));
    // r0.x becomes y * width + x and stays the word index until the store. At width 5, pixel (2,
    // 1) gives 1 * 5 + 2 = 7.
    a.OpUMAd(Dest::R(0, 0b0001), Src::R(0, dxbc::kSwizzleYYYY), Src::LU(width),
             Src::R(0, dxbc::kSwizzleXXXX));
    // The loaded word goes to r0.y so that the index in r0.x survives for both the addition and
    // the store address.
    a.OpLdUAVTyped(Dest::R(0, 0b0010), Src::R(0, dxbc::kSwizzleXXXX), 1,
                   Src::U(1, 1, dxbc::kSwizzleXXXX));
    a.OpIAdd(Dest::R(0, 0b0010), Src::R(0, dxbc::kSwizzleYYYY), Src::R(0, dxbc::kSwizzleXXXX));
    // The constant marks that the shader ran on this word, while the index added before it shows
    // which pixel wrote it.
    a.OpIAdd(Dest::R(0, 0b0010), Src::R(0, dxbc::kSwizzleYYYY), Src::LU(edram_add));
    a.OpStoreUAVTyped(Dest::U(1, 1), Src::R(0, dxbc::kSwizzleXXXX), 1,
                      Src::R(0, dxbc::kSwizzleYYYY));
  }
  a.OpMov(Dest::O(0), Src::LF(kColor[0], kColor[1], kColor[2], kColor[3]));
  a.OpRet();
  return parts;
}

class DxbcRunnerRunsTest : public qel::test::DxbcRunnerTest {
 protected:
  void SetUp() override {
    // The check comes before the base class's set-up because GTEST_SKIP returns from this
    // function: without the tools nothing further is set up, and GoogleTest does not run the test
    // body.
    if (std::string missing = qel::test::MissingDxbcTools(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    DxbcRunnerTest::SetUp();
  }
};

TEST_F(DxbcRunnerRunsTest, AssembledShaderRewritesTheBuffer) {
  std::vector<std::uint32_t> shader =
      qel::test::BuildDxbcContainer(qel::test::RawBufferFillComputeShader());
  constexpr std::uint32_t kThreads = qel::test::kRawBufferFillThreads;
  constexpr std::uint32_t kMarker = 0xDEADBEEF;
  struct Case {
    std::uint32_t words;
    std::uint32_t groups;
  };
  // Words past the threads keep their contents.
  const Case cases[] = {{kThreads, 1}, {kThreads + 9, 1}, {kThreads * 2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.words << " words, " << c.groups << " groups");
    // Every word starts as the marker, which lies far above any 3 * i + 7 reached here, so a word
    // the shader skipped cannot pass for one it wrote.
    std::vector<std::uint32_t> words(c.words, kMarker);
    // The vector is both input and output: its contents go to the buffer, and the result comes
    // back in the same place.
    ASSERT_TRUE(runner_->RunCompute(shader, c.groups, words));
    ASSERT_EQ(words.size(), c.words);
    for (std::uint32_t i = 0; i < c.words; ++i) {
      SCOPED_TRACE(i);
      // The index runs on across groups, so with two groups the second one continues at word
      // kThreads. In the case with 9 spare words, those 9 must still hold the marker.
      EXPECT_EQ(words[i], i < kThreads * c.groups ? 3 * i + 7 : kMarker);
    }
  }
}

TEST_F(DxbcRunnerRunsTest, RefusesWhatCannotRun) {
  std::vector<std::uint32_t> shader =
      qel::test::BuildDxbcContainer(qel::test::RawBufferFillComputeShader());
  // The copy leaves the good container for the other cases, which must be refused for their
  // arguments and not for their shader.
  std::vector<std::uint32_t> broken = shader;
  // A wrong checksum: vkd3d-compiler rejects the container.
  broken[1] ^= 1;
  // The value 5 differs from what the fill shader would store in the first word, 3 * 0 + 7 = 7, so
  // a dispatch that ran by mistake would show in the final comparison.
  std::vector<std::uint32_t> words(qel::test::kRawBufferFillThreads, 5);
  std::vector<std::uint32_t> none;
  struct Case {
    const char* name;
    const std::vector<std::uint32_t>* shader;
    std::uint32_t groups;
    std::vector<std::uint32_t>* words;
  };
  // Each row spoils one argument and keeps the others usable. Direct3D 12 allows at most 65535
  // groups in a dimension, so 65536 is the first count past the limit.
  const Case cases[] = {
      {"bad checksum", &broken, 1, &words},
      {"no words", &shader, 1, &none},
      {"no groups", &shader, 0, &words},
      {"more groups than a dispatch has", &shader, 65536, &words},
  };
  // The cases share one words vector, so the single comparison after the loop covers every refusal
  // that was given it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(runner_->RunCompute(*c.shader, c.groups, *c.words));
  }
  // Nothing ran: the words are as they were.
  EXPECT_EQ(words, std::vector<std::uint32_t>(qel::test::kRawBufferFillThreads, 5));
}

TEST_F(DxbcRunnerRunsTest, AssembledPairFillsTargetAndDepth) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    float z;
  };
  // The depths are exact in binary (0.9921875 is 127/128) and differ from the clear depth of 1.
  // Direct3D 12 aligns the rows of a texture copied to a buffer to 256 bytes, and rows of floats
  // at these widths do not fill that, so padding left in the result would appear as wrong values.
  const Case cases[] = {{4, 4, 0.375f}, {7, 3, 0.0f}, {20, 2, 0.9921875f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " at " << c.z);
    std::vector<std::uint32_t> vs = qel::test::BuildDxbcContainer(FlatTriangleVertexShader(c.z));
    std::vector<std::uint32_t> ps = qel::test::BuildDxbcContainer(ColorPixelShader(0, c.width));
    qel::test::DxbcRunner::Draw draw;
    draw.vertex_shader = vs;
    draw.pixel_shader = ps;
    draw.width = c.width;
    draw.height = c.height;
    // A red of 9 is not a value the shader writes, so a pixel the triangle missed would fail the
    // colour comparison.
    draw.clear_color[0] = 9.0f;
    draw.clear_depth = 1.0f;
    ASSERT_TRUE(runner_->RunDraw(draw));
    // Colour comes back as four floats per pixel and depth as one. These sizes are asserted first
    // because the loop below indexes by them.
    ASSERT_EQ(draw.color.size(), std::size_t(c.width) * c.height * 4);
    ASSERT_EQ(draw.depth.size(), std::size_t(c.width) * c.height);
    for (std::size_t i = 0; i < draw.depth.size(); ++i) {
      SCOPED_TRACE(i);
      for (std::uint32_t channel = 0; channel < 4; ++channel) {
        EXPECT_EQ(draw.color[i * 4 + channel], kColor[channel]);
      }
      EXPECT_EQ(draw.depth[i], c.z);
    }
  }
}

// vkd3d runs the rasterizer-ordered view as a plain one (it logs
// "Unhandled UAV flags"); one word per pixel has no overlap to order.
TEST_F(DxbcRunnerRunsTest, RasterizerOrderedViewAddsOneWordPerPixel) {
  constexpr std::uint32_t kWidth = 5;
  constexpr std::uint32_t kHeight = 3;
  // The sum is nonzero, which turns on the shader's EDRAM path, and far larger than the starting
  // values (at most 7 * 15 + 3 = 108), so an addition that was lost or made twice is plain to see.
  constexpr std::uint32_t kAdd = 0x1000;
  std::vector<std::uint32_t> vs = qel::test::BuildDxbcContainer(FlatTriangleVertexShader(0.5f));
  std::vector<std::uint32_t> ps = qel::test::BuildDxbcContainer(ColorPixelShader(kAdd, kWidth));
  qel::test::DxbcRunner::Draw draw;
  draw.vertex_shader = vs;
  draw.pixel_shader = ps;
  draw.width = kWidth;
  draw.height = kHeight;
  // One word more than the pixels: the shader must leave it.
  draw.edram.resize(kWidth * kHeight + 1);
  // Each word starts with a different value, so a read or write at the wrong index gives a wrong
  // sum.
  for (std::uint32_t i = 0; i < draw.edram.size(); ++i) draw.edram[i] = 7 * i + 3;
  // This shader does not touch shared memory; the word is here to check that it comes back
  // unchanged.
  draw.shared_memory = {0x12345678};
  // vkd3d's notes go to the process's standard error.
  qel::test::TempDir temp;
  const std::filesystem::path log_path = temp / "stderr.txt";
  // Text still buffered from before must reach the real standard error, not the log file.
  std::fflush(stderr);
  // The duplicate keeps the original standard error open while descriptor 2 points at the file; it
  // is the only way back to it.
  const int saved_stderr = dup(STDERR_FILENO);
  ASSERT_GE(saved_stderr, 0);
  const int log_file = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(log_file, 0);
  // Redirecting the descriptor itself, and not a C++ stream, also catches what libraries write in
  // this process.
  dup2(log_file, STDERR_FILENO);
  // Descriptor 2 now refers to the same open file, so this one can go.
  close(log_file);
  ::testing::AssertionResult ran = runner_->RunDraw(draw);
  // Flushing before the switch back puts buffered notes into the log, where the search below
  // expects them.
  std::fflush(stderr);
  dup2(saved_stderr, STDERR_FILENO);
  close(saved_stderr);
  // The result is checked only here because a failed ASSERT returns at once; any earlier and the
  // process would be left with its standard error in the file.
  ASSERT_TRUE(ran);
  // The log must hold the note, which confirms that this run took the path described above the
  // test.
  EXPECT_NE(qel::test::TempDir::ReadFile(log_path).find("Unhandled UAV flags"), std::string::npos);
  for (std::uint32_t i = 0; i < draw.edram.size(); ++i) {
    SCOPED_TRACE(i);
    // Word 7 starts at 7 * 7 + 3 = 52 and ends at 52 + 7 + 0x1000 = 4155. Word 15, past the 15
    // pixels, stays at 108.
    EXPECT_EQ(draw.edram[i], i < kWidth * kHeight ? 7 * i + 3 + i + kAdd : 7 * i + 3);
  }
  EXPECT_EQ(draw.shared_memory, std::vector<std::uint32_t>{0x12345678});
  for (std::size_t i = 0; i < draw.depth.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(draw.color[i * 4 + 1], kColor[1]);
    EXPECT_EQ(draw.depth[i], 0.5f);
  }
}

TEST_F(DxbcRunnerRunsTest, RefusesDrawsThatCannotRun) {
  std::vector<std::uint32_t> vs = qel::test::BuildDxbcContainer(FlatTriangleVertexShader(0.5f));
  std::vector<std::uint32_t> ps = qel::test::BuildDxbcContainer(ColorPixelShader(0, 4));
  std::vector<std::uint32_t> broken = ps;
  // Words 1 to 4 of a DXBC container hold its checksum, so this flips a checksum bit and leaves
  // the shader code intact.
  broken[2] ^= 0x100;
  struct Case {
    const char* name;
    std::function<void(qel::test::DxbcRunner::Draw&)> change;
  };
  const Case cases[] = {
      {"bad pixel shader checksum", [&](auto& d) { d.pixel_shader = broken; }},
      {"no width", [](auto& d) { d.width = 0; }},
      {"too tall", [](auto& d) { d.height = 257; }},
      {"no EDRAM words", [](auto& d) { d.edram.clear(); }},
      {"hull shader without a domain shader",
       [&](auto& d) {
         // The vertex shader serves as a container that is merely present. The control point count
         // is set as well, so that the absent domain shader is what is wrong with the patch
         // set-up.
         d.hull_shader = vs;
         d.patch_control_points = 3;
       }},
      {"patches of no control points",
       [&](auto& d) {
         // Both tessellation stages are present here and patch_control_points keeps its default.
         d.hull_shader = vs;
         d.domain_shader = vs;
       }},
      {"fewer indices than vertices", [](auto& d) { d.indices = {0, 1}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Draw for each case keeps one case's change from reaching the next.
    qel::test::DxbcRunner::Draw draw;
    draw.vertex_shader = vs;
    draw.pixel_shader = ps;
    c.change(draw);
    EXPECT_FALSE(runner_->RunDraw(draw));
    // A refused draw must leave its output empty, so a caller cannot mistake old or partial
    // contents for a result.
    EXPECT_TRUE(draw.color.empty());
  }
}

// Writes kColor to the samples of `sample_mask` through oMask, or, with
// per_sample, (sample index, 0.5, 0, 1) to every sample.
qel::test::DxbcShaderParts SamplesPixelShader(std::uint32_t sample_mask, bool per_sample) {
  qel::test::DxbcShaderParts parts;
  parts.type = dxbc::ProgramType::kPixel;
  // Reading SV_SampleIndex makes Direct3D run the pixel shader once per sample, which is what lets
  // each sample get its own colour. In this mode sample_mask is ignored.
  if (per_sample) {
    parts.inputs = {{"SV_SampleIndex", 0, dxbc::SignatureSystemValue::kSampleIndex,
                     dxbc::SignatureComponentType::kUInt32, 0, 0b0001, 0b0001}};
  }
  parts.outputs = {{"SV_Target", 0, dxbc::SignatureSystemValue::kUndefined,
                    dxbc::SignatureComponentType::kFloat32, 0, 0b1111, 0b0000}};
  if (!per_sample) {
    // Coverage is written to oMask, which is no numbered output register, hence
    // kSignatureNoRegister. Its one component is x, and 0b1110 marks the other three as not
    // written.
    parts.outputs.push_back({"SV_Coverage", 0, dxbc::SignatureSystemValue::kUndefined,
                             dxbc::SignatureComponentType::kUInt32, dxbc::kSignatureNoRegister,
                             0b0001, 0b1110});
  }
  dxbc::Assembler a(parts.code, parts.stat);
  if (per_sample) {
    a.OpDclInputPSSGV(Dest::V1D(0, 0b0001), dxbc::Name::kSampleIndex);
  }
  a.OpDclOutput(Dest::O(0));
  if (per_sample) {
    a.OpDclTemps(1);
    a.OpUToF(Dest::R(0, 0b0001), Src::V1D(0, dxbc::kSwizzleXXXX));
    // The write mask leaves out x, so the sample index converted just above stays in r0.x and the
    // literal's first 0 is dropped.
    a.OpMov(Dest::R(0, 0b1110), Src::LF(0.0f, 0.5f, 0.0f, 1.0f));
    a.OpMov(Dest::O(0), Src::R(0));
  } else {
    a.OpDclOutput(Dest::OMask());
    a.OpMov(Dest::O(0), Src::LF(kColor[0], kColor[1], kColor[2], kColor[3]));
    // Bit n of oMask stands for sample n. The hardware combines it with the triangle's own
    // coverage, and samples whose bit is 0 keep both their colour and their depth.
    a.OpMov(Dest::OMask(), Src::LU(sample_mask));
  }
  a.OpRet();
  return parts;
}

TEST_F(DxbcRunnerRunsTest, FourSamplesComeBackSampleBySample) {
  constexpr std::uint32_t kWidth = 3;
  constexpr std::uint32_t kHeight = 2;
  constexpr float kZ = 0.25f;
  // Every channel differs from the matching one in kColor, so each channel alone tells a covered
  // sample from a cleared one.
  constexpr float kClear[4] = {9.0f, 8.0f, 7.0f, 6.0f};
  std::vector<std::uint32_t> vs = qel::test::BuildDxbcContainer(FlatTriangleVertexShader(kZ));
  struct Case {
    std::uint32_t mask;
    bool per_sample;
  };
  // The first two masks are complements, so each sample is covered once and left out once. The
  // last case numbers the samples through red, which shows their order, and its mask of 0 is
  // unused.
  const Case cases[] = {{0b0110, false}, {0b1001, false}, {0b1111, false}, {0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mask " << c.mask << (c.per_sample ? ", per sample" : ""));
    std::vector<std::uint32_t> ps =
        qel::test::BuildDxbcContainer(SamplesPixelShader(c.mask, c.per_sample));
    qel::test::DxbcRunner::Draw draw;
    draw.vertex_shader = vs;
    draw.pixel_shader = ps;
    draw.width = kWidth;
    draw.height = kHeight;
    draw.sample_count = 4;
    std::memcpy(draw.clear_color, kClear, sizeof(kClear));
    ASSERT_TRUE(runner_->RunDraw(draw));
    // That is 3 * 2 pixels of 4 samples with 4 channels, 96 floats, and 24 depths.
    ASSERT_EQ(draw.color.size(), std::size_t(kWidth) * kHeight * 4 * 4);
    ASSERT_EQ(draw.depth.size(), std::size_t(kWidth) * kHeight * 4);
    for (std::uint32_t pixel = 0; pixel < kWidth * kHeight; ++pixel) {
      for (std::uint32_t sample = 0; sample < 4; ++sample) {
        SCOPED_TRACE(::testing::Message() << "pixel " << pixel << ", sample " << sample);
        // The samples of one pixel lie side by side. Pixel 2, sample 3 is entry 2 * 4 + 3 = 11,
        // with its colour at floats 44 to 47.
        const std::size_t i = std::size_t(pixel) * 4 + sample;
        if (c.per_sample) {
          EXPECT_EQ(draw.color[i * 4], float(sample));
          EXPECT_EQ(draw.color[i * 4 + 1], 0.5f);
          EXPECT_EQ(draw.depth[i], kZ);
          continue;
        }
        // With mask 0b0110, sample 1 gives 0b0011 & 1 = 1 and is covered; sample 3 gives 0 and
        // keeps the clear values.
        const bool covered = (c.mask >> sample) & 1;
        for (std::uint32_t channel = 0; channel < 4; ++channel) {
          EXPECT_EQ(draw.color[i * 4 + channel], covered ? kColor[channel] : kClear[channel]);
        }
        // The test sets no clear depth, so 1.0 here relies on the default in Draw.
        EXPECT_EQ(draw.depth[i], covered ? kZ : 1.0f);
      }
    }
  }
}

// Reads each binding the translator uses and stores what it read into the
// shared memory UAV from byte 16 on: b0-b4 at their last registers (b1 the
// pixel shader's), word 1
// of t0, a 2D array (t1), a 3D texture (t2) and a cube map (t3) through a
// point sampler (s0), and the 2D array's layer 0 through a linear one (s1).
qel::test::DxbcShaderParts BindingsPixelShader() {
  qel::test::DxbcShaderParts parts;
  parts.type = dxbc::ProgramType::kPixel;
  parts.outputs = {{"SV_Target", 0, dxbc::SignatureSystemValue::kUndefined,
                    dxbc::SignatureComponentType::kFloat32, 0, 0b1111, 0b0000}};
  dxbc::Assembler a(parts.code, parts.stat);
  // These are sizes in registers of four 32-bit words. The reads below use the last register of
  // each, so a buffer bound too short would give a wrong value.
  const std::uint32_t sizes[5] = {1, 256, 10, 48, 1};
  for (std::uint32_t b = 0; b < 5; ++b) {
    a.OpDclConstantBuffer(Src::Range(dxbc::OperandType::kConstantBuffer, b, b, b), sizes[b]);
  }
  a.OpDclSampler(Src::Range(dxbc::OperandType::kSampler, 0, 0, 0));
  a.OpDclSampler(Src::Range(dxbc::OperandType::kSampler, 1, 1, 1));
  a.OpDclResourceRaw(Src::Range(dxbc::OperandType::kResource, 0, 0, 0));
  const std::uint32_t float4 = dxbc::ResourceReturnTypeX4Token(dxbc::ResourceReturnType::kFloat);
  a.OpDclResource(dxbc::ResourceDimension::kTexture2DArray, float4,
                  Src::Range(dxbc::OperandType::kResource, 1, 1, 1));
  a.OpDclResource(dxbc::ResourceDimension::kTexture3D, float4,
                  Src::Range(dxbc::OperandType::kResource, 2, 2, 2));
  a.OpDclResource(dxbc::ResourceDimension::kTextureCube, float4,
                  Src::Range(dxbc::OperandType::kResource, 3, 3, 3));
  a.OpDclUnorderedAccessViewRaw(0, Src::Range(dxbc::OperandType::kUnorderedAccessView, 0, 0, 0));
  a.OpDclOutput(Dest::O(0));
  a.OpDclTemps(1);
  // The four moves take x, y, z and w from b0 to b3 in turn, so a single store carries one value
  // from each buffer and also checks the component order.
  a.OpMov(Dest::R(0, 0b0001), Src::CB(0, 0, 0, dxbc::kSwizzleXXXX));
  a.OpMov(Dest::R(0, 0b0010), Src::CB(1, 1, 255, dxbc::kSwizzleYYYY));
  a.OpMov(Dest::R(0, 0b0100), Src::CB(2, 2, 9, dxbc::kSwizzleZZZZ));
  a.OpMov(Dest::R(0, 0b1000), Src::CB(3, 3, 47, dxbc::kSwizzleWWWW));
  // Raw stores take byte offsets: 16 is word 4, so this fills words 4 to 7 and leaves the first
  // four as they were. r0 is free for reuse afterwards.
  a.OpStoreRaw(Dest::U(0, 0), Src::LU(16), Src::R(0));
  a.OpMov(Dest::R(0, 0b0001), Src::CB(4, 4, 0, dxbc::kSwizzleXXXX));
  // Byte offset 4 is word 1. It lands in r0.y beside the b4 value, and the two go out together as
  // words 8 and 9.
  a.OpLdRaw(Dest::R(0, 0b0010), Src::LU(4), Src::T(0, 0, dxbc::kSwizzleXXXX));
  a.OpStoreRaw(Dest::U(0, 0, 0b0011), Src::LU(32), Src::R(0));
  // On a 2x2 layer, 0.75 and 0.25 are the centres of column 1 and row 0, and the third coordinate
  // is the layer number, not a fraction. The explicit level 0 avoids any dependence on
  // derivatives.
  a.OpSampleL(Dest::R(0), Src::LF(0.75f, 0.25f, 1.0f, 0.0f), 3, Src::T(1, 1), Src::S(0, 0),
              Src::LF(0.0f));
  a.OpStoreRaw(Dest::U(0, 0), Src::LU(48), Src::R(0));
  // In a 3D texture the third coordinate is normalized too: 0.75 of two slices is the centre of
  // slice 1.
  a.OpSampleL(Dest::R(0), Src::LF(0.25f, 0.75f, 0.75f, 0.0f), 3, Src::T(2, 2), Src::S(0, 0),
              Src::LF(0.0f));
  a.OpStoreRaw(Dest::U(0, 0), Src::LU(64), Src::R(0));
  // A cube map is sampled by direction; this one points straight at the middle of the -Z face.
  a.OpSampleL(Dest::R(0), Src::LF(0.0f, 0.0f, -1.0f, 0.0f), 3, Src::T(3, 3), Src::S(0, 0),
              Src::LF(0.0f));
  a.OpStoreRaw(Dest::U(0, 0), Src::LU(80), Src::R(0));
  // The point (0.5, 0.5) is equally far from the four texel centres, so linear filtering weighs
  // each by a quarter.
  a.OpSampleL(Dest::R(0), Src::LF(0.5f, 0.5f, 0.0f, 0.0f), 3, Src::T(1, 1), Src::S(1, 1),
              Src::LF(0.0f));
  // The last store covers bytes 96 to 111, words 24 to 27, so the shared memory must hold at least
  // 28 words.
  a.OpStoreRaw(Dest::U(0, 0), Src::LU(96), Src::R(0));
  a.OpMov(Dest::O(0), Src::LF(1.0f));
  a.OpRet();
  return parts;
}

TEST_F(DxbcRunnerRunsTest, BindsAsTheTranslatorDeclares) {
  using Texture = qel::test::DxbcRunner::Texture;
  std::vector<std::uint32_t> vs = qel::test::BuildDxbcContainer(FlatTriangleVertexShader(0.5f));
  std::vector<std::uint32_t> ps = qel::test::BuildDxbcContainer(BindingsPixelShader());
  qel::test::DxbcRunner::Draw draw;
  draw.vertex_shader = vs;
  draw.pixel_shader = ps;
  draw.width = 1;
  draw.height = 1;
  auto word = [](float f) { return std::bit_cast<std::uint32_t>(f); };
  // The last register of each buffer is the one read.
  draw.constant_buffers[0] = {word(1.5f)};
  // b1 is each stage's own: the vertex shader's is not the one read here.
  draw.constant_buffers[1].assign(256 * 4, word(-7.0f));
  // The filler differs from the vertex stage's -7, so a failure tells a wrong stage (-7) from a
  // wrong register (-1).
  draw.pixel_float_constants.assign(256 * 4, word(-1.0f));
  // Four words make a register, so register 255's y is word 255 * 4 + 1 = 1021.
  draw.pixel_float_constants[255 * 4 + 1] = word(2.5f);
  draw.constant_buffers[2].assign(10 * 4, 0);
  draw.constant_buffers[2][9 * 4 + 2] = word(3.5f);
  draw.constant_buffers[3].assign(48 * 4, 0);
  draw.constant_buffers[3][47 * 4 + 3] = word(4.5f);
  draw.constant_buffers[4] = {word(5.5f)};
  draw.shared_memory = {0x11111111, 0xCAFEF00D, 0x33333333, 0x44444444};
  // The four words above stay and 24 filler words follow, up to the end of the shader's last
  // store.
  draw.shared_memory.resize(28, 0xEEEEEEEE);
  // Texel values name their place: 100 * layer + 10 * y + x (+ 0.25 * channel).
  auto texels = [](std::uint32_t width, std::uint32_t height, std::uint32_t layers) {
    std::vector<float> values;
    for (std::uint32_t l = 0; l < layers; ++l) {
      for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
          for (std::uint32_t c = 0; c < 4; ++c) {
            // Layer 1, row 0, column 1 holds 101, 101.25, 101.5 and 101.75, all exact as floats.
            values.push_back(float(100 * l + 10 * y + x) + 0.25f * float(c));
          }
        }
      }
    }
    return values;
  };
  // The order gives the registers t1, t2 and t3, since t0 is the shared memory. The cube map
  // states one layer but supplies texels for its six faces, numbered 0 to 500 in hundreds.
  draw.textures = {
      {Texture::Dimension::k2DArray, 2, 2, 2, texels(2, 2, 2)},
      {Texture::Dimension::k3D, 2, 2, 2, texels(2, 2, 2)},
      {Texture::Dimension::kCube, 1, 1, 1, texels(1, 1, 6)},
  };
  // The first entry is s0, the point sampler, and the second is s1, the linear one.
  draw.samplers = {{false, false}, {true, false}};
  ASSERT_TRUE(runner_->RunDraw(draw));
  // Words 0 to 3 are the untouched input, 4 to 8 come from b0 to b4, and 9 is word 1 read back
  // through t0.
  const std::uint32_t expected_head[] = {0x11111111, 0xCAFEF00D, 0x33333333, 0x44444444,
                                         word(1.5f),  word(2.5f), word(3.5f), word(4.5f),
                                         word(5.5f),  0xCAFEF00D};
  for (std::uint32_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(draw.shared_memory[i], expected_head[i]);
  }
  struct Fetch {
    const char* name;
    std::uint32_t word;
    float base;
  };
  // Layer 1, x 1, y 0; slice 1, x 0, y 1; the -Z face (6th); the mean of
  // layer 0's four texels.
  const Fetch fetches[] = {
      {"2D array", 12, 101.0f}, {"3D", 16, 110.0f}, {"cube", 20, 500.0f}, {"linear", 24, 5.5f}};
  for (const Fetch& f : fetches) {
    SCOPED_TRACE(f.name);
    for (std::uint32_t c = 0; c < 4; ++c) {
      // The word numbers are the shader's byte offsets divided by 4: 48 is word 12. For the linear
      // fetch, (0 + 1 + 10 + 11) / 4 = 5.5, and the channel steps pass through the mean unchanged.
      EXPECT_EQ(std::bit_cast<float>(draw.shared_memory[f.word + c]), f.base + 0.25f * float(c));
    }
  }
  EXPECT_EQ(draw.color[0], 1.0f);
}

TEST_F(DxbcRunnerRunsTest, RefusesBindingsThatDoNotFit) {
  using Texture = qel::test::DxbcRunner::Texture;
  std::vector<std::uint32_t> vs = qel::test::BuildDxbcContainer(FlatTriangleVertexShader(0.5f));
  std::vector<std::uint32_t> ps = qel::test::BuildDxbcContainer(ColorPixelShader(0, 4));
  struct Case {
    const char* name;
    std::function<void(qel::test::DxbcRunner::Draw&)> change;
  };
  // The sizes sit right at the edge: 16385 words are 65540 bytes, one word past 64 KiB, and 15
  // floats are one short of 2 * 2 * 4 = 16. The cube map does have the 2 * 1 * 6 * 4 = 48 floats
  // its size calls for, so only its shape is at fault.
  const Case cases[] = {
      {"two samples", [](auto& d) { d.sample_count = 2; }},
      {"no colour targets", [](auto& d) { d.color_target_count = 0; }},
      {"five colour targets", [](auto& d) { d.color_target_count = 5; }},
      {"two colour targets of four samples",
       [](auto& d) {
         // Two targets and four samples each run on their own in other tests; it is the
         // combination that must be refused.
         d.color_target_count = 2;
         d.sample_count = 4;
       }},
      {"a constant buffer past 64 KiB",
       [](auto& d) { d.constant_buffers[1].resize(16385); }},
      {"pixel float constants past 64 KiB",
       [](auto& d) { d.pixel_float_constants.resize(16385); }},
      {"texels short of the size",
       [](auto& d) { d.textures = {{Texture::Dimension::k2DArray, 2, 2, 1, std::vector<float>(15)}}; }},
      {"a cube map that is not square",
       [](auto& d) { d.textures = {{Texture::Dimension::kCube, 2, 1, 1, std::vector<float>(48)}}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qel::test::DxbcRunner::Draw draw;
    draw.vertex_shader = vs;
    draw.pixel_shader = ps;
    c.change(draw);
    EXPECT_FALSE(runner_->RunDraw(draw));
    EXPECT_TRUE(draw.color.empty());
  }
}

// Writes (i, i + 0.5, -i, 1) to target i of `count`.
qel::test::DxbcShaderParts TargetsPixelShader(std::uint32_t count) {
  qel::test::DxbcShaderParts parts;
  parts.type = dxbc::ProgramType::kPixel;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The semantic index and the register are both i, so SV_Target i is written through o[i],
    // matching the declarations and moves below.
    parts.outputs.push_back({"SV_Target", i, dxbc::SignatureSystemValue::kUndefined,
                             dxbc::SignatureComponentType::kFloat32, i, 0b1111, 0b0000});
  }
  dxbc::Assembler a(parts.code, parts.stat);
  for (std::uint32_t i = 0; i < count; ++i) {
    a.OpDclOutput(Dest::O(i));
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    // Target 2 gets (2, 2.5, -2, 1). The values name their target, so swapped or repeated targets
    // would show.
    a.OpMov(Dest::O(i), Src::LF(float(i), float(i) + 0.5f, -float(i), 1.0f));
  }
  a.OpRet();
  return parts;
}

TEST_F(DxbcRunnerRunsTest, ColourTargetsComeBackTargetByTarget) {
  constexpr std::uint32_t kWidth = 3;
  constexpr std::uint32_t kHeight = 2;
  std::vector<std::uint32_t> vs = qel::test::BuildDxbcContainer(FlatTriangleVertexShader(0.5f));
  for (std::uint32_t count = 1; count <= 4; ++count) {
    SCOPED_TRACE(::testing::Message() << count << " targets");
    // The shader is rebuilt for each count so that it writes exactly the targets the draw has.
    std::vector<std::uint32_t> ps = qel::test::BuildDxbcContainer(TargetsPixelShader(count));
    qel::test::DxbcRunner::Draw draw;
    draw.vertex_shader = vs;
    draw.pixel_shader = ps;
    draw.width = kWidth;
    draw.height = kHeight;
    draw.color_target_count = count;
    ASSERT_TRUE(runner_->RunDraw(draw));
    ASSERT_EQ(draw.color.size(), std::size_t(kWidth) * kHeight * 4 * count);
    for (std::uint32_t target = 0; target < count; ++target) {
      for (std::uint32_t pixel = 0; pixel < kWidth * kHeight; ++pixel) {
        SCOPED_TRACE(::testing::Message() << "target " << target << ", pixel " << pixel);
        // The targets follow one another whole, each with all its pixels. Target 1, pixel 2 starts
        // at float (1 * 6 + 2) * 4 = 32.
        const float* rgba = &draw.color[(std::size_t(target) * kWidth * kHeight + pixel) * 4];
        EXPECT_EQ(rgba[0], float(target));
        EXPECT_EQ(rgba[1], float(target) + 0.5f);
        // For target 0 this compares with -0.0, which equals 0.0, so the sign of zero does not
        // matter.
        EXPECT_EQ(rgba[2], -float(target));
        EXPECT_EQ(rgba[3], 1.0f);
      }
    }
  }
}

}  // namespace
