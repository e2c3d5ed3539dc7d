// The post-effect constants, captured into the record of the pass that the
// bound shader's name names.

#include "capture/recording/post_effect_constants.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "capture/recording/render_state_notes.h"
#include "capture_state_fixture.h"
#include "qel_test/log_capture.h"

namespace sorvane::native_scene {
namespace {

// Gives each test one page for the shader constants and one for the device block, filled so that a
// captured value tells where it came from. Register r holds (r, 0.5, -1, 2r), so a first component
// of 31 means register 31.
class PostEffectConstantsTest : public test::CaptureStateTest {
 protected:
  static constexpr std::uint32_t kConstants = 0x40040000;
  static constexpr std::uint32_t kDevice = 0x40050000;

  void SetUp() override {
    CaptureStateTest::SetUp();
    space_.Commit(kConstants, 0x1000);
    space_.Commit(kDevice, 0x1000);
    for (std::uint32_t r = 0; r < 32; ++r) {
      WriteRow(kConstants + 16 * r, float(r), 0.5f, -1.0f, float(r) * 2.0f);
    }
    // The 48 fetch words carry their index in the low bits and are read back as eight groups of
    // six: fetch[7][5] is word 7 * 6 + 5 = 47, or 0x2F.
    for (std::uint32_t w = 0; w < 48; ++w) space_.Write32(kDevice + 0x480 + 4 * w, 0xF0000000 + w);
  }
};

// A name may hold the text of several passes, and the earlier one wins: the first case holds both
// postfx_visualfxPS and postfx_uberPS and gives 0, not 4.
TEST_F(PostEffectConstantsTest, PassesByNameInTableOrder) {
  // Padding for the length limit: 98 characters plus the 13 of postfx_uberPS end at 111 and match,
  // while 99 push the last letter to 112 and the match is lost.
  const std::string long_prefix(100, 'a');
  struct Case {
    std::string name;
    int pass;
  } cases[] = {
      {"shaders\\postfx_visualfxPS+postfx_uberPS", 0},
      {"bloom_dof_motionblur_dof_dowsample", 1},
      {"bloom_dof_tap9dofMotionBlurPS", 2},
      {"x\\bloom_dof_tap9dofPS", 3},
      {"postfx_uberPS", 4},
      {"postfx_basictex_fisheye_vs", 5},
      {"postfx_basictex", -1},
      {"", -1},
      {long_prefix.substr(0, 98) + "postfx_uberPS", 4},  // ends at character 111
      {long_prefix.substr(0, 99) + "postfx_uberPS", -1},
  };
  std::vector<std::uint32_t> shaders;
  for (const Case& c : cases) shaders.push_back(test::WriteShader(image_, c.name));
  Load(image_);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(PfxPassOfShader(base(), shaders[i]), cases[i].pass);
  }
  EXPECT_EQ(PfxPassOfShader(base(), 0xFFFF), -1);
}

TEST_F(PostEffectConstantsTest, PixelAndVertexCapturesFillThePassOfTheBoundShader) {
  const std::uint32_t plain = test::WriteShader(image_, "shaders\\plainVS");
  const std::uint32_t uber = test::WriteShader(image_, "shaders\\postfx_uberPS");
  Load(image_);
  SetShaderObject(ShaderStage::kVertex, plain);
  SetShaderObject(ShaderStage::kPixel, uber);  // the vertex shader is no pass: the pixel one
  qel::test::LogCapture log;

  const std::int64_t pixel_time = FakeNow();
  CapturePfxConstants(base(), kConstants, kDevice, ShaderStage::kPixel);
  const PfxConstantRecord& record = PfxConstants(4);
  EXPECT_EQ(record.captured_ns, pixel_time);
  EXPECT_EQ(record.vertex_captured, 0);
  EXPECT_EQ(record.pixel[31][0], 31.0f);
  EXPECT_EQ(record.pixel[31][3], 62.0f);
  EXPECT_EQ(record.pixel[0][2], -1.0f);
  EXPECT_EQ(record.fetch[0][0], 0xF0000000u);
  EXPECT_EQ(record.fetch[7][5], 0xF000002Fu);

  // A vertex capture later keeps the capture time; a pixel capture without
  // a fetch-state block keeps the fetch constants.
  Advance(5'000'000);
  // Changes the first fetch word so that a new copy would show. It still reads 0xF0000000 at the
  // end, as neither the vertex capture nor the pixel capture with device 0 touches the fetch
  // constants.
  space_.Write32(kDevice + 0x480, 0);
  // The bank starts one register in, so vertex[0] is register 1 and vertex[7] is register 8.
  CapturePfxConstants(base(), kConstants + 16, kDevice, ShaderStage::kVertex);
  EXPECT_EQ(record.vertex_captured, 1);
  EXPECT_EQ(record.vertex[0][0], 1.0f);
  EXPECT_EQ(record.vertex[7][0], 8.0f);
  EXPECT_EQ(record.captured_ns, pixel_time);
  CapturePfxConstants(base(), kConstants, 0, ShaderStage::kPixel);
  EXPECT_EQ(record.captured_ns, FakeNow());
  EXPECT_EQ(record.fetch[0][0], 0xF0000000u);

  // The first hit is logged once for each stage of the pass; the second pixel capture adds no
  // line, which leaves two in all.
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "native-scene: pfx capture first hit pass=4 PS bank=40040000", "core"),
            1);
  EXPECT_EQ(log.Count("native-scene: pfx capture first hit pass=4 VS bank=40040010"), 1);
  EXPECT_EQ(log.Count("pfx capture first hit"), 2);
  for (int pass = 0; pass < kPfxPassCount; ++pass) {
    if (pass != 4) {
      EXPECT_EQ(PfxConstants(pass).captured_ns, -1) << pass;
    }
  }
}

TEST_F(PostEffectConstantsTest, NoPassOrNoReadableBlockCapturesNothing) {
  const std::uint32_t plain = test::WriteShader(image_, "shaders\\plainPS");
  const std::uint32_t fisheye = test::WriteShader(image_, "postfx_basictex_fisheyePS");
  Load(image_);
  SetShaderObject(ShaderStage::kVertex, plain);
  SetShaderObject(ShaderStage::kPixel, plain);
  CapturePfxConstants(base(), kConstants, kDevice, ShaderStage::kPixel);
  for (int pass = 0; pass < kPfxPassCount; ++pass) EXPECT_EQ(PfxConstants(pass).captured_ns, -1);

  // The vertex shader now names pass 5, so what stops the captures below is the memory and not the
  // name.
  SetShaderObject(ShaderStage::kVertex, fisheye);
  // The 32 registers run into the hole after the block's page.
  CapturePfxConstants(base(), kConstants + 0x1000 - 16 * 31, kDevice, ShaderStage::kPixel);
  // Here the registers are readable but the fetch words are not: 0xC00 + 0x480 = 0x1080 lies past
  // the 0x1000 bytes of the device page.
  CapturePfxConstants(base(), kConstants, kDevice + 0xC00, ShaderStage::kPixel);
  CapturePfxConstants(base(), 0x50000000, kDevice, ShaderStage::kVertex);
  EXPECT_EQ(PfxConstants(5).captured_ns, -1);
  EXPECT_EQ(PfxConstants(5).vertex_captured, 0);
  // Would be 1 if the registers had been stored before the fetch words turned out unreadable: a
  // failed capture stores no part of the block.
  EXPECT_EQ(PfxConstants(5).pixel[1][0], 0.0f);
}

}  // namespace
}  // namespace sorvane::native_scene
