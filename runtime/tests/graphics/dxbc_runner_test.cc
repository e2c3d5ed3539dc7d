// The shared DXBC runner on vkd3d and lavapipe: what it runs and what it
// refuses.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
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
  parts.inputs = {{"SV_VertexID", 0, dxbc::SignatureSystemValue::kVertexID,
                   dxbc::SignatureComponentType::kUInt32, 0, 0b0001, 0b0001}};
  parts.outputs = {{"SV_Position", 0, dxbc::SignatureSystemValue::kPosition,
                    dxbc::SignatureComponentType::kFloat32, 0, 0b1111, 0b0000}};
  dxbc::Assembler a(parts.code, parts.stat);
  a.OpDclInputSGV(Dest::V1D(0, 0b0001), dxbc::Name::kVertexID);
  a.OpDclOutputSIV(Dest::O(0), dxbc::Name::kPosition);
  a.OpDclTemps(1);
  // (-1, 1), (3, 1), (-1, -3): corners ((id << 1) & 2, id & 2) * (2, -2) + (-1, 1).
  a.OpIShL(Dest::R(0, 0b0001), Src::V1D(0, dxbc::kSwizzleXXXX), Src::LU(1));
  a.OpAnd(Dest::R(0, 0b0001), Src::R(0, dxbc::kSwizzleXXXX), Src::LU(2));
  a.OpAnd(Dest::R(0, 0b0010), Src::V1D(0, dxbc::kSwizzleXXXX), Src::LU(2));
  a.OpUToF(Dest::R(0, 0b0011), Src::R(0));
  a.OpMAd(Dest::O(0, 0b0011), Src::R(0), Src::LF(2.0f, -2.0f, 0.0f, 0.0f),
          Src::LF(-1.0f, 1.0f, 0.0f, 0.0f));
  a.OpMov(Dest::O(0, 0b1100), Src::LF(0.0f, 0.0f, z, 1.0f));
  a.OpRet();
  return parts;
}

constexpr float kColor[4] = {0.25f, 0.5f, -0.75f, 2.0f};

// Writes kColor; with edram_add, also adds edram_add and the pixel's index
// (y * width + x) to EDRAM word index through u1, declared rasterizer-ordered.
qel::test::DxbcShaderParts ColorPixelShader(std::uint32_t edram_add, std::uint32_t width) {
  qel::test::DxbcShaderParts parts;
  parts.type = dxbc::ProgramType::kPixel;
  parts.inputs = {{"SV_Position", 0, dxbc::SignatureSystemValue::kPosition,
                   dxbc::SignatureComponentType::kFloat32, 0, 0b1111,
                   std::uint8_t(edram_add ? 0b0011 : 0b0000)}};
  parts.outputs = {{"SV_Target", 0, dxbc::SignatureSystemValue::kUndefined,
                    dxbc::SignatureComponentType::kFloat32, 0, 0b1111, 0b0000}};
  dxbc::Assembler a(parts.code, parts.stat);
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
    a.OpFToU(Dest::R(0, 0b0011), Src::V1D(0));
    a.OpUMAd(Dest::R(0, 0b0001), Src::R(0, dxbc::kSwizzleYYYY), Src::LU(width),
             Src::R(0, dxbc::kSwizzleXXXX));
    a.OpLdUAVTyped(Dest::R(0, 0b0010), Src::R(0, dxbc::kSwizzleXXXX), 1,
                   Src::U(1, 1, dxbc::kSwizzleXXXX));
    a.OpIAdd(Dest::R(0, 0b0010), Src::R(0, dxbc::kSwizzleYYYY), Src::R(0, dxbc::kSwizzleXXXX));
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
    std::vector<std::uint32_t> words(c.words, kMarker);
    ASSERT_TRUE(runner_->RunCompute(shader, c.groups, words));
    ASSERT_EQ(words.size(), c.words);
    for (std::uint32_t i = 0; i < c.words; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(words[i], i < kThreads * c.groups ? 3 * i + 7 : kMarker);
    }
  }
}

TEST_F(DxbcRunnerRunsTest, RefusesWhatCannotRun) {
  std::vector<std::uint32_t> shader =
      qel::test::BuildDxbcContainer(qel::test::RawBufferFillComputeShader());
  std::vector<std::uint32_t> broken = shader;
  // A wrong checksum: vkd3d-compiler rejects the container.
  broken[1] ^= 1;
  std::vector<std::uint32_t> words(qel::test::kRawBufferFillThreads, 5);
  std::vector<std::uint32_t> none;
  struct Case {
    const char* name;
    const std::vector<std::uint32_t>* shader;
    std::uint32_t groups;
    std::vector<std::uint32_t>* words;
  };
  const Case cases[] = {
      {"bad checksum", &broken, 1, &words},
      {"no words", &shader, 1, &none},
      {"no groups", &shader, 0, &words},
      {"more groups than a dispatch has", &shader, 65536, &words},
  };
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
    draw.clear_color[0] = 9.0f;
    draw.clear_depth = 1.0f;
    ASSERT_TRUE(runner_->RunDraw(draw));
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
  for (std::uint32_t i = 0; i < draw.edram.size(); ++i) draw.edram[i] = 7 * i + 3;
  draw.shared_memory = {0x12345678};
  // vkd3d's notes go to the process's standard error.
  qel::test::TempDir temp;
  const std::filesystem::path log_path = temp / "stderr.txt";
  std::fflush(stderr);
  const int saved_stderr = dup(STDERR_FILENO);
  ASSERT_GE(saved_stderr, 0);
  const int log_file = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(log_file, 0);
  dup2(log_file, STDERR_FILENO);
  close(log_file);
  ::testing::AssertionResult ran = runner_->RunDraw(draw);
  std::fflush(stderr);
  dup2(saved_stderr, STDERR_FILENO);
  close(saved_stderr);
  ASSERT_TRUE(ran);
  EXPECT_NE(qel::test::TempDir::ReadFile(log_path).find("Unhandled UAV flags"), std::string::npos);
  for (std::uint32_t i = 0; i < draw.edram.size(); ++i) {
    SCOPED_TRACE(i);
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

}  // namespace
