/*
 * Checks how guest registers are turned into host draw state: depth control, colour masks,
 * primitive counts, viewports, scissors and memory export ranges. Most tests fill a RegisterFile,
 * call one draw_util function and compare the result with numbers worked out by hand. Two tests
 * cover remembered state instead: GetHostViewportInfo, which keeps its latest result and counts
 * reuses, and DrawStateRegisters, which tells whether a register file still holds the words it
 * stored. Those two depend on call order, since each call or Store changes what the next
 * comparison is made against.
 */
#include "graphics/util/draw.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "qel/graphics/register_file.h"
#include "qel/graphics/shader.h"
#include "qel_test/analyzed_shader.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/ucode_builder.h"

namespace {

namespace graphics = qel::graphics;
namespace draw_util = graphics::draw_util;
namespace build = qel::test::ucode;
using graphics::RegisterFile;
using graphics::xenos::PrimitiveType;

// Value for RB_MODECONTROL; the tests also use 5 for depth only and 6 for copy.
constexpr std::uint32_t kEdramColorDepth = 4;

// One exec of the given ALU instructions, analysed.
std::unique_ptr<graphics::Shader> AnalyzeAlu(graphics::xenos::ShaderType type,
                                             const std::vector<build::Alu>& instructions) {
  build::Program program;
  program.Add(build::Exec({.first_instruction = 0,
                           .count = std::uint32_t(instructions.size()),
                           .sequence = 0},  // all ALU
                          true));
  for (const build::Alu& alu : instructions) program.AddInstruction(alu.Encode());
  return qel::test::MakeAnalyzedShader(program.Build(), type);
}

// No sources are set, because the tests ask only whether the shader writes the colour target, not
// what it writes.
build::Alu ExportColor(std::uint32_t target) {
  build::Alu alu;
  alu.is_export = true;
  alu.vector_dest = target;
  alu.vector_mask = 0b1111;
  return alu;
}

TEST(DrawUtil, DepthControlRasterizationAndPolygonOffset) {
  RegisterFile regs;
  regs[graphics::RB_MODECONTROL] = kEdramColorDepth;
  regs[graphics::RB_SURFACE_INFO] = 1280;
  // 0x72 has the depth test on (bit 1), function 7, which always passes, in bits 4 to 6, and no
  // depth write (bit 2). Such a test changes nothing, so bit 1 is dropped and 0x70 remains. 0x76
  // also writes depth and has to stay as it is.
  for (auto [depth_control, expected] : {std::pair{0x72u, 0x70u}, {0x76u, 0x76u}}) {
    regs[graphics::RB_DEPTHCONTROL] = depth_control;
    EXPECT_EQ(draw_util::GetNormalizedDepthControl(regs), expected) << depth_control;
  }
  regs[graphics::RB_MODECONTROL] = 6;  // copy: no EDRAM depth
  EXPECT_EQ(draw_util::GetNormalizedDepthControl(regs), 0u);
  EXPECT_FALSE(draw_util::IsRasterizationPotentiallyDone(regs, false));

  regs[graphics::RB_MODECONTROL] = kEdramColorDepth;
  // Culling concerns polygons, so the same state rules out a polygon draw but not another kind. A
  // surface pitch of 0 then rules out the other kind as well.
  regs[graphics::PA_SU_SC_MODE_CNTL] = 0b11;  // both faces culled
  EXPECT_FALSE(draw_util::IsRasterizationPotentiallyDone(regs, true));
  EXPECT_TRUE(draw_util::IsRasterizationPotentiallyDone(regs, false));
  regs[graphics::RB_SURFACE_INFO] = 0;
  EXPECT_FALSE(draw_util::IsRasterizationPotentiallyDone(regs, false));

  regs.set_f32(graphics::PA_SU_POLY_OFFSET_BACK_SCALE, 3.0f);
  regs.set_f32(graphics::PA_SU_POLY_OFFSET_BACK_OFFSET, 4.0f);
  // This write also clears the cull bits from above, so both faces are candidates. The front pair
  // is still zero and the back pair is returned; once the front pair is nonzero it takes
  // precedence.
  regs[graphics::PA_SU_SC_MODE_CNTL] = (1u << 11) | (1u << 12);
  float scale, offset;
  draw_util::GetPreferredFacePolygonOffset(regs, true, scale, offset);
  EXPECT_EQ(scale, 3.0f);
  EXPECT_EQ(offset, 4.0f);
  regs.set_f32(graphics::PA_SU_POLY_OFFSET_FRONT_SCALE, 1.0f);
  regs.set_f32(graphics::PA_SU_POLY_OFFSET_FRONT_OFFSET, 2.0f);
  draw_util::GetPreferredFacePolygonOffset(regs, true, scale, offset);
  EXPECT_EQ(scale, 1.0f);
  EXPECT_EQ(offset, 2.0f);
  draw_util::GetPreferredFacePolygonOffset(regs, false, scale, offset);
  EXPECT_EQ(scale, 0.0f) << "lines take the front pair only with bit 13";
  regs[graphics::PA_SU_SC_MODE_CNTL] |= 1u << 13;
  draw_util::GetPreferredFacePolygonOffset(regs, false, scale, offset);
  EXPECT_EQ(offset, 2.0f);
}

TEST(DrawUtil, ColorMasksAndPixelShaderNeed) {
  RegisterFile regs;
  regs[graphics::RB_MODECONTROL] = kEdramColorDepth;
  regs[graphics::RB_COLOR_INFO] = 14 << 16;  // k_32_FLOAT
  struct Case {
    std::uint32_t mask;
    std::uint32_t expected;
  };
  // k_32_FLOAT has red alone. 0xE masks red and enables only channels the format lacks, which
  // amounts to no write. 0x1 enables all the format has and is widened to 0xF.
  for (const Case& c : {Case{0xE, 0}, Case{0x1, 0xF}}) {
    regs[graphics::RB_COLOR_MASK] = c.mask;
    EXPECT_EQ(draw_util::GetNormalizedColorMask(regs, 0b1), c.expected) << c.mask;
  }
  // Target 1 as k_16_16 (two components), not written by the shader.
  regs[graphics::RB_COLOR1_INFO] = 4 << 16;
  // Each target has one nibble: 1 for target 0 and 3 for target 1. Both cover their whole format,
  // so both widen to 0xF. Leaving target 1 out of the second argument clears its nibble.
  regs[graphics::RB_COLOR_MASK] = 0x31;
  EXPECT_EQ(draw_util::GetNormalizedColorMask(regs, 0b11), 0xFFu);
  EXPECT_EQ(draw_util::GetNormalizedColorMask(regs, 0b01), 0xFu);

  auto writes_color = AnalyzeAlu(graphics::xenos::ShaderType::kPixel, {ExportColor(0)});
  regs[graphics::RB_COLOR_MASK] = 0xE;  // k_32_FLOAT: red masked
  EXPECT_FALSE(draw_util::IsPixelShaderNeededWithRasterization(*writes_color, regs, true));
  // An alpha test that can reject pixels depends on the shader's output, so the shader is needed
  // even though no colour gets through. Function 7 rejects nothing and removes that reason.
  regs[graphics::RB_COLORCONTROL] = (1u << 3) | 3;  // alpha test, function 3
  EXPECT_TRUE(draw_util::IsPixelShaderNeededWithRasterization(*writes_color, regs, true));
  regs[graphics::RB_COLORCONTROL] = (1u << 3) | 7;  // alpha test "always"
  EXPECT_FALSE(draw_util::IsPixelShaderNeededWithRasterization(*writes_color, regs, true));
  regs[graphics::RB_COLOR_MASK] = 0x1;
  EXPECT_TRUE(draw_util::IsPixelShaderNeededWithRasterization(*writes_color, regs, true));
  // The colour mask of 0x1, which made the shader necessary just above, stops counting once the
  // mode writes no colour.
  regs[graphics::RB_MODECONTROL] = 5;  // depth only
  EXPECT_FALSE(draw_util::IsPixelShaderNeededWithRasterization(*writes_color, regs, true));
}

TEST(DrawUtil, PrimitiveCountEstimates) {
  using P = PrimitiveType;
  struct Case {
    P type;
    std::uint32_t vertices, primitives;
  };
  // Lists divide and drop the remainder, so 7 line vertices give 3 lines. Strips subtract the
  // shared vertices first: 5 - 2 = 3 triangles, (6 - 2) / 2 = 2 quads. Counts too short for one
  // primitive must give 0, as an unsigned subtraction would wrap for a strip of 0 or 1 vertices. A
  // rectangle takes 3 vertices.
  const Case cases[] = {
      {P::kTriangleStrip, 1, 0}, {P::kTriangleStrip, 5, 3}, {P::kQuadStrip, 3, 0},
      {P::kQuadStrip, 6, 2},     {P::kLineStrip, 0, 0},     {P::kLineList, 7, 3},
      {P::kTriangleList, 7, 2},  {P::kQuadList, 9, 2},      {P::kPointList, 4, 4},
      {P::kRectangleList, 6, 2}, {P::kNone, 9, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(draw_util::EstimatePrimitiveCount(c.type, c.vertices), c.primitives)
        << std::uint32_t(c.type) << " x" << c.vertices;
  }
}

// Starts from a 1280 by 720 viewport, 640 ± 640 across and 360 ± 360 down, with the six scale and
// offset enables on. PA_CL_CLIP_CNTL is left alone here, so a test sets it when the clip space
// matters.
class Viewport : public ::testing::Test {
 protected:
  void SetUp() override {
    regs_[graphics::PA_CL_VTE_CNTL] = 0b111111;
    regs_.set_f32(graphics::PA_CL_VPORT_XSCALE, 640.0f);
    regs_.set_f32(graphics::PA_CL_VPORT_XOFFSET, 640.0f);
    regs_.set_f32(graphics::PA_CL_VPORT_YSCALE, -360.0f);
    regs_.set_f32(graphics::PA_CL_VPORT_YOFFSET, 360.0f);
    regs_.set_f32(graphics::PA_CL_VPORT_ZSCALE, 1.0f);
    regs_.set_f32(graphics::PA_CL_VPORT_ZOFFSET, 0.0f);
  }
  // Uses one scale for both axes and passes a depth control of 0, so the depth buffer format does
  // not affect the results.
  draw_util::ViewportInfo Get(std::uint32_t scale = 1, std::uint32_t x_max = 8192,
                              bool allow_reverse_z = false) {
    draw_util::ViewportInfo info;
    draw_util::GetHostViewportInfo(regs_, scale, scale, false, x_max, 8192, allow_reverse_z, 0,
                                   false, false, false, info);
    return info;
  }
  RegisterFile regs_;
};

TEST_F(Viewport, AGuestViewportBecomesAHostRectangleAndTransform) {
  // Without the half-pixel shift the edges and offsets below come out as whole numbers.
  qel::test::ScopedSetting no_half_pixel("half_pixel_offset", "false");
  regs_.set_f32(graphics::PA_CL_VPORT_XSCALE, -100.0f);
  regs_.set_f32(graphics::PA_CL_VPORT_XOFFSET, 300.0f);
  // 300 ± 100 spans 200 to 400. The negative scale does not give a negative width; the mirroring
  // moves into ndc_scale as -1.
  const draw_util::ViewportInfo info = Get(1, 1280);
  EXPECT_EQ(info.left, 200u);
  EXPECT_EQ(info.width, 200u);
  EXPECT_EQ(info.ndc_scale[0], -1.0f);
  EXPECT_EQ(info.ndc_offset[0], 0.0f);
  // The y axis: 0 to 720, scale -1.
  EXPECT_EQ(info.top, 0u);
  EXPECT_EQ(info.height, 720u);
  EXPECT_EQ(info.ndc_scale[1], -1.0f);

  // Scaled resolution doubles the host rectangle.
  const draw_util::ViewportInfo scaled = Get(2, 2560);
  EXPECT_EQ(scaled.left, 400u);
  EXPECT_EQ(scaled.width, 400u);
}

TEST_F(Viewport, HalfPixelOffsetIsHalfAHostPixelWhenScaled) {
  regs_.set_f32(graphics::PA_CL_VPORT_XSCALE, 100.0f);
  regs_.set_f32(graphics::PA_CL_VPORT_XOFFSET, 100.0f);
  struct Case {
    std::uint32_t scale;
    bool scaled_setting;
    float pixel_offset;
  };
  // The offsets are in guest pixels. At scale 2 the setting asks for half a host pixel, which is
  // 0.25 of a guest pixel, and the expected NDC offset is 0.25 * 2 / 200 = 0.0025. With the
  // setting off it stays at 0.5 and gives 0.005. At scale 1 guest and host pixels are the same
  // size.
  const Case cases[] = {{2, true, 0.25f}, {2, false, 0.5f}, {1, true, 0.5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "scale " << c.scale << " setting " << c.scaled_setting);
    qel::test::ScopedSetting scaled("draw_resolution_scaled_half_pixel_offset",
                                    c.scaled_setting ? "true" : "false");
    const draw_util::ViewportInfo info = Get(c.scale, 8192);
    // Centre 100 + offset, radius 100: left truncates to 0, right to 200.
    EXPECT_FLOAT_EQ(info.ndc_offset[0], c.pixel_offset * 2.0f / 200.0f);
  }
  regs_[graphics::PA_SU_VTX_CNTL] = 1;  // pixel centres at integers
  EXPECT_FLOAT_EQ(Get(2, 8192).ndc_offset[0], 0.0f);
}

TEST_F(Viewport, UnclippedDrawsCoverTheWholeTargetUpTo8192) {
  // Bit 16 turns clipping off, so the 1280 by 720 viewport no longer bounds the rectangle. The
  // limit of 20000 is above both expected widths, which shows that the cap is 8192 guest pixels
  // times the scale.
  regs_[graphics::PA_CL_CLIP_CNTL] = 1u << 16;
  const draw_util::ViewportInfo info = Get(1, 20000);
  EXPECT_EQ(info.left, 0u);
  EXPECT_EQ(info.width, 8192u);
  EXPECT_EQ(info.z_min, 0.0f);
  EXPECT_EQ(info.z_max, 1.0f);
  EXPECT_EQ(Get(2, 20000).width, 16384u);
}

TEST_F(Viewport, DepthRangesAreClampedAndReversedRangesFlipped) {
  regs_[graphics::PA_CL_CLIP_CNTL] = 1u << 19;  // Direct3D clip space
  regs_.set_f32(graphics::PA_CL_VPORT_ZOFFSET, 0.8f);
  regs_.set_f32(graphics::PA_CL_VPORT_ZSCALE, -0.6f);
  // Depth runs from 0.8 at z = 0 to 0.8 - 0.6 = 0.2 at z = 1. When reversed ranges are not allowed
  // the bounds are put in rising order, and 1 - z sends z = 0 back to 0.8. When they are allowed,
  // z_min is the larger bound and z passes unchanged.
  const draw_util::ViewportInfo info = Get();
  EXPECT_FLOAT_EQ(info.z_min, 0.2f);
  EXPECT_FLOAT_EQ(info.z_max, 0.8f);
  EXPECT_EQ(info.ndc_scale[2], -1.0f);
  EXPECT_EQ(info.ndc_offset[2], 1.0f);
  const draw_util::ViewportInfo reversed = Get(1, 8192, true);
  EXPECT_FLOAT_EQ(reversed.z_min, 0.8f);
  EXPECT_EQ(reversed.ndc_scale[2], 1.0f);

  // OpenGL clip space: -1 to 1 maps through 0.5 z + 0.5; the range clamps.
  regs_[graphics::PA_CL_CLIP_CNTL] = 0;
  regs_.set_f32(graphics::PA_CL_VPORT_ZOFFSET, 0.5f);
  regs_.set_f32(graphics::PA_CL_VPORT_ZSCALE, 0.75f);
  // 0.5 - 0.75 = -0.25 and 0.5 + 0.75 = 1.25 both leave the depth range and are cut to 0 and 1.
  const draw_util::ViewportInfo gl = Get();
  EXPECT_EQ(gl.z_min, 0.0f);
  EXPECT_EQ(gl.z_max, 1.0f);
  EXPECT_EQ(gl.ndc_scale[2], 0.5f);

  // Flipped y for hosts whose origin is at the bottom.
  draw_util::ViewportInfo flipped;
  draw_util::GetHostViewportInfo(regs_, 1, 1, true, 8192, 8192, false, 0, false, false, false,
                                 flipped);
  EXPECT_EQ(flipped.ndc_scale[1], -gl.ndc_scale[1]);
}

// Everything GetHostViewportInfo takes besides the registers.
struct ViewportParameters {
  std::uint32_t scale = 1;
  bool origin_bottom_left = false;
  std::uint32_t x_max = 8192;
  std::uint32_t y_max = 8192;
  bool allow_reverse_z = false;
  std::uint32_t normalized_depth_control = 0;
  bool convert_z_to_float24 = false;
  bool full_float24_in_0_to_1 = false;
  bool pixel_shader_writes_depth = false;
  // A setting changed by the case, when named.
  const char* setting = nullptr;
  // Has to be set whenever setting is, since GetViewport passes the two on together.
  const char* setting_value = nullptr;
};

draw_util::ViewportInfo GetViewport(const RegisterFile& regs, const ViewportParameters& p) {
  // Lives until the function returns, so the setting covers the viewport computation and is
  // restored before the next call. It stays empty when the case names no setting.
  std::unique_ptr<qel::test::ScopedSetting> setting;
  if (p.setting) setting = std::make_unique<qel::test::ScopedSetting>(p.setting, p.setting_value);
  draw_util::ViewportInfo info;
  draw_util::GetHostViewportInfo(regs, p.scale, p.scale, p.origin_bottom_left, p.x_max, p.y_max,
                                 p.allow_reverse_z, p.normalized_depth_control,
                                 p.convert_z_to_float24, p.full_float24_in_0_to_1,
                                 p.pixel_shader_writes_depth, info);
  return info;
}

// Compares bytes, which is stricter than comparing fields: 0.0 and -0.0 count as different. A kept
// result has to come back exactly as it was computed.
bool SameViewport(const draw_util::ViewportInfo& a, const draw_util::ViewportInfo& b) {
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

TEST(DrawUtil, RepeatedViewportsAreKeptAndEveryInputIsSeen) {
  using R = RegisterFile;
  using P = ViewportParameters;
  // The members are plain function pointers, so the lambdas below cannot capture. A null setup
  // means that the common registers already let the change show.
  struct Case {
    const char* name;
    // Makes the input matter; then changes it.
    void (*setup)(R&, P&);
    void (*change)(R&, P&);
  };
  // A setup is there where the change alone would be hidden. For the z offset, scale 1 spans -1 to
  // 1 and is cut to 0 to 1; an offset of 0.25 gives -0.75 to 1.25 and the same 0 to 1. With scale
  // 0.5 the upper bound moves from 0.5 to 0.75. The two window offset cases swap roles, each
  // setting first what the other changes.
  const Case cases[] = {
      {"vte", nullptr, [](R& r, P&) { r[graphics::PA_CL_VTE_CNTL] = 0b111110; }},
      {"x scale", nullptr, [](R& r, P&) { r.set_f32(graphics::PA_CL_VPORT_XSCALE, 320.0f); }},
      {"y scale", nullptr, [](R& r, P&) { r.set_f32(graphics::PA_CL_VPORT_YSCALE, -180.0f); }},
      {"z scale", nullptr, [](R& r, P&) { r.set_f32(graphics::PA_CL_VPORT_ZSCALE, 0.5f); }},
      {"x offset", nullptr, [](R& r, P&) { r.set_f32(graphics::PA_CL_VPORT_XOFFSET, 600.0f); }},
      {"y offset", nullptr, [](R& r, P&) { r.set_f32(graphics::PA_CL_VPORT_YOFFSET, 300.0f); }},
      {"z offset", [](R& r, P&) { r.set_f32(graphics::PA_CL_VPORT_ZSCALE, 0.5f); },
       [](R& r, P&) { r.set_f32(graphics::PA_CL_VPORT_ZOFFSET, 0.25f); }},
      {"window offset enable", [](R& r, P&) { r[graphics::PA_SC_WINDOW_OFFSET] = 8 | (8u << 16); },
       [](R& r, P&) { r[graphics::PA_SU_SC_MODE_CNTL] = 1u << 16; }},
      {"window offset", [](R& r, P&) { r[graphics::PA_SU_SC_MODE_CNTL] = 1u << 16; },
       [](R& r, P&) { r[graphics::PA_SC_WINDOW_OFFSET] = 8 | (8u << 16); }},
      {"pixel centres", nullptr, [](R& r, P&) { r[graphics::PA_SU_VTX_CNTL] = 1; }},
      {"clip control", nullptr, [](R& r, P&) { r[graphics::PA_CL_CLIP_CNTL] = 1u << 19; }},
      {"depth format",
       [](R&, P& p) {
         // Bit 1 marks depth as in use. Without it, or without the full-range flag, the change of
         // format would leave the viewport the same.
         p.normalized_depth_control = 0b10;
         p.full_float24_in_0_to_1 = true;
       },
       [](R& r, P&) { r[graphics::RB_DEPTH_INFO] = 1u << 16; }},
      {"resolution scale", nullptr, [](R&, P& p) { p.scale = 2; }},
      {"x limit", nullptr, [](R&, P& p) { p.x_max = 1000; }},
      {"y limit", nullptr, [](R&, P& p) { p.y_max = 500; }},
      {"origin", nullptr, [](R&, P& p) { p.origin_bottom_left = true; }},
      {"reverse z",
       [](R& r, P&) {
         // Gives a falling range, 0.75 down to 0.25. With a rising one the flag would have nothing
         // to alter.
         r[graphics::PA_CL_CLIP_CNTL] = 1u << 19;
         r.set_f32(graphics::PA_CL_VPORT_ZSCALE, -0.5f);
         r.set_f32(graphics::PA_CL_VPORT_ZOFFSET, 0.75f);
       },
       [](R&, P& p) { p.allow_reverse_z = true; }},
      {"depth used",
       [](R& r, P& p) {
         // The format and the full-range flag are in place but have no effect while depth is
         // unused, so setting bit 1 is what brings them in.
         r[graphics::RB_DEPTH_INFO] = 1u << 16;
         p.full_float24_in_0_to_1 = true;
       },
       [](R&, P& p) { p.normalized_depth_control = 0b10; }},
      {"float24 rounding",
       [](R& r, P& p) {
         // The upper bound is 0.3, which has no short binary form, so rounding to float24 moves
         // it. A bound such as 0.5 would survive the rounding and hide the flag.
         r[graphics::RB_DEPTH_INFO] = 1u << 16;
         r[graphics::PA_CL_CLIP_CNTL] = 1u << 19;
         r.set_f32(graphics::PA_CL_VPORT_ZSCALE, 0.3f);
         p.normalized_depth_control = 0b10;
       },
       [](R&, P& p) { p.convert_z_to_float24 = true; }},
      {"full float24",
       [](R& r, P& p) {
         r[graphics::RB_DEPTH_INFO] = 1u << 16;
         p.normalized_depth_control = 0b10;
       },
       [](R&, P& p) { p.full_float24_in_0_to_1 = true; }},
      {"shader depth",
       [](R& r, P&) {
         // Narrows the range to 0 to 0.5, so that the flag has a bound below 1 to act on.
         r[graphics::PA_CL_CLIP_CNTL] = 1u << 19;
         r.set_f32(graphics::PA_CL_VPORT_ZSCALE, 0.5f);
       },
       [](R&, P& p) { p.pixel_shader_writes_depth = true; }},
      {"half pixel setting", nullptr,
       [](R&, P& p) {
         p.setting = "half_pixel_offset";
         p.setting_value = "false";
       }},
      {"scaled half pixel setting", [](R&, P& p) { p.scale = 2; },
       [](R&, P& p) {
         // Needs the scale of 2 from the setup: at scale 1 half a host pixel and half a guest
         // pixel are the same.
         p.setting = "draw_resolution_scaled_half_pixel_offset";
         p.setting_value = "false";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegisterFile regs;
    regs[graphics::PA_CL_VTE_CNTL] = 0b111111;
    regs.set_f32(graphics::PA_CL_VPORT_XSCALE, 640.0f);
    regs.set_f32(graphics::PA_CL_VPORT_XOFFSET, 640.0f);
    regs.set_f32(graphics::PA_CL_VPORT_YSCALE, -360.0f);
    regs.set_f32(graphics::PA_CL_VPORT_YOFFSET, 360.0f);
    regs.set_f32(graphics::PA_CL_VPORT_ZSCALE, 1.0f);
    ViewportParameters before;
    if (c.setup) c.setup(regs, before);
    // Both copies are taken after the setup, so the two inputs differ only in what the change
    // touches.
    RegisterFile changed_regs = regs;
    ViewportParameters after = before;
    c.change(changed_regs, after);

    const draw_util::ViewportInfo first = GetViewport(regs, before);
    // Read after the first call because that call may itself be a reuse: cases without a setup
    // share the same input, and the previous case ended on it.
    const std::uint64_t reused = draw_util::GetHostViewportInfoReuseCount();
    EXPECT_TRUE(SameViewport(GetViewport(regs, before), first));
    EXPECT_EQ(draw_util::GetHostViewportInfoReuseCount(), reused + 1) << "a repeat is kept";
    const draw_util::ViewportInfo second = GetViewport(changed_regs, after);
    EXPECT_FALSE(SameViewport(second, first)) << "the input makes a difference";
    EXPECT_TRUE(SameViewport(GetViewport(changed_regs, after), second));
    EXPECT_TRUE(SameViewport(GetViewport(regs, before), first)) << "and back";
    // Repeating each input adds one reuse, two in all. Going back to the first input adds none,
    // since only the latest result is kept and it has to be computed again.
    EXPECT_EQ(draw_util::GetHostViewportInfoReuseCount(), reused + 2);
  }
}

TEST(DrawUtil, ScissorCombinesWindowAndScreenScissors) {
  RegisterFile regs;
  regs[graphics::RB_SURFACE_INFO] = 600;
  // Both offsets are signed 15-bit fields, so -8 is masked before it is packed.
  regs[graphics::PA_SC_WINDOW_OFFSET] = (std::uint32_t(-8) & 0x7FFF) | (16u << 16);
  regs[graphics::PA_SC_WINDOW_SCISSOR_TL] = 10 | (20u << 16);
  regs[graphics::PA_SC_WINDOW_SCISSOR_BR] = 700 | (400u << 16);
  regs[graphics::PA_SC_SCREEN_SCISSOR_TL] = 0;
  regs[graphics::PA_SC_SCREEN_SCISSOR_BR] = 1280 | (300u << 16);
  draw_util::Scissor scissor;
  // The offset moves the window scissor from (10, 20)-(700, 400) to (2, 36)-(692, 416). The screen
  // scissor cuts the bottom to 300, giving a height of 264, and the pitch cuts the right edge to
  // 600, giving 598. Without the pitch clamp the width is 692 - 2 = 690.
  draw_util::GetScissor(regs, scissor);
  EXPECT_EQ(scissor.left, 2u);
  EXPECT_EQ(scissor.top, 36u);
  EXPECT_EQ(scissor.width, 598u) << "clamped to the pitch";
  EXPECT_EQ(scissor.height, 264u);
  draw_util::GetScissor(regs, scissor, false);
  EXPECT_EQ(scissor.width, 690u);
  regs[graphics::PA_SC_WINDOW_SCISSOR_TL] |= 1u << 31;  // no window offset
  draw_util::GetScissor(regs, scissor);
  EXPECT_EQ(scissor.left, 10u);
  EXPECT_EQ(scissor.top, 20u);
}

TEST(DrawUtil, MemExportRangesMergeByBase) {
  // Two export streams, eA = r0 * r1 + c12 and c13.
  build::Alu address;
  address.vector_opcode = 11;  // mad
  address.is_export = true;
  address.vector_dest = 32;
  address.vector_mask = 0b1111;
  address.src = {build::AluOperand::Register(0), build::AluOperand::Register(1),
                 build::AluOperand::Constant(12)};
  // Copies the whole address export, so the streams differ only in the constant added last.
  build::Alu second = address;
  second.src[2] = build::AluOperand::Constant(13);
  build::Alu third = address;
  third.src[2] = build::AluOperand::Constant(14);
  build::Alu data;
  data.is_export = true;
  data.vector_dest = 33;
  data.vector_mask = 0b1111;
  auto shader = AnalyzeAlu(graphics::xenos::ShaderType::kVertex, {address, second, third, data});
  ASSERT_EQ(shader->memexport_stream_constants().size(), 3u);

  RegisterFile regs;
  regs[graphics::SQ_VS_CONST] = 2;  // the constants are at 14, 15 and 16
  // Fills words 0, 2 and 3 of a stream constant with base, format and count. The base is in dwords
  // and has to stay below bit 30, where the fixed pattern begins.
  auto set_stream = [&](std::uint32_t constant, std::uint32_t base, std::uint32_t format,
                        std::uint32_t count) {
    const std::uint32_t index = graphics::SHADER_CONSTANT_000_X + 4 * constant;
    regs[index] = 0x40000000 | base;
    regs[index + 2] = 0x4B000000 | (format << 8);
    regs[index + 3] = 0x4B000000 | count;
  };
  set_stream(14, 0x1000, 6, 16);   // k_8_8_8_8, 64 bytes
  set_stream(15, 0x1000, 26, 16);  // k_16_16_16_16, 128 bytes
  set_stream(16, 0x2000, 18, 4);   // k_DXT1: not a colour format
  qel::test::LogCapture log;
  std::vector<draw_util::MemExportRange> ranges;
  // Both usable streams start at 0x1000, so they become one range with the larger size, 128 bytes,
  // and not the sum of 192. The return value counts streams, not ranges, and leaves out the
  // unsupported one.
  EXPECT_EQ(draw_util::AddMemExportRanges(regs, *shader, ranges), 2u);
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0].base_address_dwords, 0x1000u);
  EXPECT_EQ(ranges[0].size_bytes, 128u);
  EXPECT_EQ(log.Count(spdlog::level::err, "Unsupported memexport format k_DXT1", "gpu"), 1);

  // A stream constant that does not describe a stream is skipped quietly.
  regs[graphics::SHADER_CONSTANT_000_X + 4 * 15 + 3] = 0x4B000000;
  ranges.clear();
  // A count of zero takes constant 15 out, and the range shrinks to the 64 bytes of constant 14.
  EXPECT_EQ(draw_util::AddMemExportRanges(regs, *shader, ranges), 1u);
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0].size_bytes, 64u);

  // Streams at the end of physical memory: the part inside is the range, a
  // stream wholly outside (0xFFFFFFF0, and one whose end passes 4 GiB) is
  // known but adds none.
  set_stream(14, 0x1FFFFFF0 >> 2, 6, 16);  // 64 bytes, 16 inside
  set_stream(15, 0xFFFFFFF0 >> 2, 26, 16);
  set_stream(16, 0x20000000 >> 2, 6, 1);
  ranges.clear();
  // Physical memory ends at 0x20000000, 16 bytes after the first stream's start. The second, 128
  // bytes from 0xFFFFFFF0, would end at 0x70 if the sum wrapped in 32 bits and could pass for one
  // inside memory. The third starts exactly at the end, so no byte of it is inside.
  EXPECT_EQ(draw_util::AddMemExportRanges(regs, *shader, ranges), 3u);
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0].base_address_dwords, 0x1FFFFFF0u >> 2);
  EXPECT_EQ(ranges[0].size_bytes, 16u);
}

// A change of any named register a draw's state is derived from is seen;
// a float constant is not part of it.
TEST(DrawUtil, DrawStateRegistersSeeEveryNamedStateAndFetchRegister) {
  using Snapshot = draw_util::DrawStateRegisters;
  RegisterFile regs;
  Snapshot snapshot;
  snapshot.Store(regs);
  ASSERT_TRUE(snapshot.Matches(regs));
  std::uint32_t named = 0;
  const std::pair<std::uint32_t, std::uint32_t> ranges[] = {
      {Snapshot::kStateFirst, Snapshot::kStateEnd},
      {Snapshot::kConstantsFirst, Snapshot::kConstantsEnd}};
  for (const auto& [first, end] : ranges) {
    for (std::uint32_t index = first; index < end; ++index) {
      // Indices without a name are passed over; the test makes no demand about them.
      if (!RegisterFile::GetRegisterInfo(index)) continue;
      ++named;
      SCOPED_TRACE(RegisterFile::GetRegisterInfo(index)->name);
      // Flipping a bit changes the word whatever it held. The Store after the check brings the
      // snapshot level again, so in each pass exactly one register differs and a miss can be
      // traced to it.
      regs[index] ^= 0x80000000u;
      ASSERT_FALSE(snapshot.Matches(regs));
      snapshot.Store(regs);
      ASSERT_TRUE(snapshot.Matches(regs));
    }
  }
  // Keeps the loop from passing merely because it found few named registers to try.
  EXPECT_GT(named, 400u);
  for (const std::uint32_t index : {std::uint32_t(graphics::SHADER_CONSTANT_000_X),
                                    std::uint32_t(graphics::SHADER_CONSTANT_511_W)}) {
    regs[index] ^= 1;
    EXPECT_TRUE(snapshot.Matches(regs)) << "float constant " << index;
  }

  // Another file with the same words matches by value; a later store into
  // it through a setter or a written range is still seen.
  RegisterFile other(regs);
  ASSERT_TRUE(snapshot.Matches(other));
  other.set_u32(graphics::PA_SU_SC_MODE_CNTL, other.u32(graphics::PA_SU_SC_MODE_CNTL) ^ 4);
  EXPECT_FALSE(snapshot.Matches(other));
  snapshot.Store(other);
  ASSERT_TRUE(snapshot.Matches(other));
  // Changes the second word of the range through the returned storage, without a setter call for
  // that register.
  other.WritableRange(Snapshot::kConstantsFirst, 2)[1] ^= 1;
  EXPECT_FALSE(snapshot.Matches(other));
  // The first file, unchanged but no longer holding the stored words, is
  // compared by value again.
  EXPECT_FALSE(snapshot.Matches(regs));
}

}  // namespace
