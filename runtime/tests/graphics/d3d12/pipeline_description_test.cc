// Pipeline descriptions of the Direct3D 12 pipeline cache read from the
// registers of a draw, over the recording fake device.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pipeline_cache_test_util.h"
#include "qel_test/scoped_setting.h"

namespace qel::test {
namespace {

using Description = PipelineCache::PipelineDescription;
using RuntimeDescription = PipelineCacheTestAccess::RuntimeDescription;
using graphics::xenos::PrimitiveType;

// Each test writes guest registers with Reg, fills a Draw with the values that are passed as
// arguments, and has Describe turn both into a RuntimeDescription that is compared with expected
// numbers. LoadShaders has to run inside Gpu before the first Describe, since the two translations
// it stores are used by all later calls. The Word overloads copy a packed target or state into one
// 32-bit word, so that a comparison also covers bits that no field check names.
std::uint32_t Word(const PipelineCache::PackedTarget& target) {
  std::uint32_t bits;
  std::memcpy(&bits, &target, sizeof(bits));
  return bits;
}
// The copy takes the first four bytes, so the struct must be at least that large; going through
// memcpy reads bit-fields as a word without breaking the aliasing rules.
std::uint32_t Word(const PipelineCache::PackedState& state) {
  std::uint32_t bits;
  std::memcpy(&bits, &state, sizeof(bits));
  return bits;
}

class D3D12PipelineDescriptionTest : public D3D12PipelineCacheTest {
 protected:
  // The inputs of Describe that do not come from registers. The defaults describe a triangle list
  // with a pixel shader that writes all four channels of colour target 0, with no depth.
  struct Draw {
    bool pixel_shader = true;
    std::uint32_t depth_control = 0;
    std::uint32_t color_mask = 0xF;
    // Bit 0 depth, bit 1 + i colour target i.
    std::uint32_t bound = 0b10;
    // Indexed like the bits of bound: entry 0 is the depth format and entry 1 + i that of colour
    // target i.
    std::uint32_t formats[5] = {};
    graphics::PrimitiveProcessor::ProcessingResult result = TriangleListResult();
  };
  // Loads and translates a vertex and a pixel shader once per backend.
  void LoadShaders() {
    vertex_ = VertexTranslation(LoadVertex());
    pixel_ = PixelTranslation(LoadPixel());
    ASSERT_TRUE(PipelineCacheTestAccess::Translate(cache(), *vertex_));
    ASSERT_TRUE(PipelineCacheTestAccess::Translate(cache(), *pixel_));
  }
  // Returns false when the draw cannot be described, so out is read only after a true result.
  // Without pixel_shader a null translation is passed, which is how a draw that does not rasterize
  // is described.
  bool Describe(const Draw& draw, RuntimeDescription& out) {
    return PipelineCacheTestAccess::Describe(cache(), vertex_, draw.pixel_shader ? pixel_ : nullptr,
                                             draw.result, draw.depth_control, draw.color_mask,
                                             draw.bound, draw.formats, out);
  }

  Translation* vertex_ = nullptr;
  Translation* pixel_ = nullptr;
};

// Depth, stencil, polygon offset and all five targets are switched on deliberately, so the zeros
// expected below show that they are ignored and not merely absent.
TEST_F(D3D12PipelineDescriptionTest, WithoutRasterizationOnlyCullIsSet) {
  struct Row {
    const char* name;
    std::uint32_t mode_control;
    std::uint32_t su_mode_cntl;
  };
  const Row rows[] = {
      {"no EDRAM mode", 0, 0},
      {"both faces culled", 4, 0b11},
  };
  ASSERT_TRUE(Make());
  Gpu([&] {
    LoadShaders();
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      // Comes before the row's own registers so that it cannot overwrite them.
      SetDrawable();
      Reg(graphics::RB_MODECONTROL, row.mode_control);
      Reg(graphics::PA_SU_SC_MODE_CNTL, row.su_mode_cntl);
      RegFloat(graphics::PA_SU_POLY_OFFSET_FRONT_OFFSET, 0.5f);
      Draw draw;
      draw.bound = 0b11111;
      draw.depth_control = 0b111 | (1u << 4);
      RuntimeDescription with_pixel;
      // A pixel shader is refused when nothing is rasterized; the same draw succeeds once it is
      // dropped.
      EXPECT_FALSE(Describe(draw, with_pixel));
      draw.pixel_shader = false;
      RuntimeDescription runtime;
      ASSERT_TRUE(Describe(draw, runtime));
      const Description& d = runtime.description;
      // A front cull is 1 and a back cull 2, so 3 is a separate value for no rasterization. Both
      // rows must reach it, one through the mode and one through culling.
      EXPECT_EQ(d.state.cull, 3u);
      EXPECT_EQ(runtime.pixel_shader, nullptr);
      EXPECT_NE(runtime.root_signature, nullptr);
      EXPECT_EQ(d.vs_ucode_hash, vertex_->shader().ucode_data_hash());
      EXPECT_EQ(d.vs_modification, vertex_->modification());
      // An absent pixel shader is stored as zeros, so such draws do not differ by a shader that
      // has no effect.
      EXPECT_EQ(d.ps_ucode_hash, 0u);
      EXPECT_EQ(d.ps_modification, 0u);
      EXPECT_EQ(d.depth_bias_units, 0);
      // Triangles, culled: nothing but the topology and the cull field.
      PipelineCache::PackedState expected = {};
      expected.topology_or_tessellation = 2;
      expected.cull = 3;
      // Comparing the whole word catches any other state field that was filled in for a draw
      // without rasterization.
      EXPECT_EQ(Word(d.state), Word(expected));
      for (const PipelineCache::PackedTarget& target : d.targets) EXPECT_EQ(Word(target), 0u);
    }
  });
}

TEST_F(D3D12PipelineDescriptionTest, AMaskedTargetHasBlendingOffAndDoesNotSplit) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    LoadShaders();
    SetDrawable();
    Draw draw;
    draw.bound = 0b110;
    draw.formats[1] = 0;
    draw.formats[2] = 6;
    // Target 0 writes RGB, target 1 nothing.
    draw.color_mask = 0x07;
    // Source alpha, one minus source alpha, add; alpha: one, zero, max.
    const std::uint32_t blend = 4 | (5u << 8) | (1u << 16) | (0u << 24) | (3u << 21);
    // Both targets get the same blend register, so the difference between t0 and t1 below comes
    // from the write mask alone.
    Reg(graphics::RB_BLENDCONTROL0, blend);
    Reg(graphics::RB_BLENDCONTROL1, blend);
    RuntimeDescription first;
    ASSERT_TRUE(Describe(draw, first));
    const PipelineCache::PackedTarget& t0 = first.description.targets[0];
    EXPECT_EQ(t0.bound, 1u);
    EXPECT_EQ(t0.write_mask, 0x7u);
    // Guest factors 4 and 5 become 2 and 3 in the colour table; the alpha factors 1 and 0 and the
    // operation 3 keep their numbers.
    EXPECT_EQ(t0.src_blend, 2u);
    EXPECT_EQ(t0.dest_blend, 3u);
    EXPECT_EQ(t0.blend_op, 0u);
    EXPECT_EQ(t0.src_blend_alpha, 1u);
    EXPECT_EQ(t0.dest_blend_alpha, 0u);
    EXPECT_EQ(t0.blend_op_alpha, 3u);
    const PipelineCache::PackedTarget& t1 = first.description.targets[1];
    EXPECT_EQ(t1.bound, 1u);
    // The format is kept although nothing is written, because the target is still bound.
    EXPECT_EQ(t1.color_format, 6u);
    EXPECT_EQ(t1.write_mask, 0u);
    // The blend bits of a masked target take one fixed pattern in place of the register's factors.
    EXPECT_EQ(Word(t1) & PipelineCache::PackedTarget::kBlendMask,
              PipelineCache::PackedTarget::kBlendingOff);
    // Another blend state of the masked target gives the same bytes.
    Reg(graphics::RB_BLENDCONTROL1, 10 | (11u << 8) | (1u << 5));
    RuntimeDescription second;
    ASSERT_TRUE(Describe(draw, second));
    // A byte comparison includes any padding, so the description has to be fully initialised for
    // equal states to match. If the ignored blend register leaked in, two draws with the same
    // result would need two pipelines.
    EXPECT_EQ(std::memcmp(&first.description, &second.description, sizeof(Description)), 0);
    // Unbound targets stay zero.
    EXPECT_EQ(Word(first.description.targets[2]), 0u);
    EXPECT_EQ(Word(first.description.targets[3]), 0u);
  });
}

// Alpha needs its own table because factors that differ for colour can coincide for alpha: guest 4
// and 6 give 2 and 4 for colour, but both give 4 for alpha. In the same way 14 and 15 share the
// results of 12 and 13 in both tables.
TEST_F(D3D12PipelineDescriptionTest, GuestBlendFactorsMapThroughBothTables) {
  // Guest factor, colour table, alpha table.
  struct Row {
    std::uint32_t guest;
    std::uint32_t color;
    std::uint32_t alpha;
  };
  std::vector<Row> rows = {
      {0, 0, 0},   {1, 1, 1},   {2, 0, 0},   {3, 0, 0},   {4, 2, 4},   {5, 3, 5},
      {6, 4, 4},   {7, 5, 5},   {8, 6, 8},   {9, 7, 9},   {10, 8, 8},  {11, 9, 9},
      {12, 10, 10}, {13, 11, 11}, {14, 10, 10}, {15, 11, 11}, {16, 12, 12},
  };
  // The factor fields are five bits wide, so 17 to 31 complete the range; these, like 2 and 3,
  // fall back to 0.
  for (std::uint32_t guest = 17; guest < 32; ++guest) rows.push_back({guest, 0, 0});
  ASSERT_TRUE(Make());
  Gpu([&] {
    LoadShaders();
    SetDrawable();
    for (const Row& row : rows) {
      SCOPED_TRACE(row.guest);
      // Puts the same guest factor in all four fields, colour source and destination in the low
      // half and alpha in the high half, so one draw checks both tables.
      Reg(graphics::RB_BLENDCONTROL2,
          row.guest | (row.guest << 8) | (row.guest << 16) | (row.guest << 24));
      Draw draw;
      draw.bound = 0b1000;
      // The four write bits of target 2. Without them the target would count as masked and its
      // factors would be replaced by the blending-off pattern.
      draw.color_mask = 0xF00;
      RuntimeDescription runtime;
      ASSERT_TRUE(Describe(draw, runtime));
      const PipelineCache::PackedTarget& target = runtime.description.targets[2];
      EXPECT_EQ(target.src_blend, row.color);
      EXPECT_EQ(target.dest_blend, row.color);
      EXPECT_EQ(target.src_blend_alpha, row.alpha);
      EXPECT_EQ(target.dest_blend_alpha, row.alpha);
    }
  });
}

// For unorm24 the offset is multiplied by 2^24: 1e-6 gives about 16.78, stored as 17, and the
// negative offset gives -17. The float format turns the same offset into 24 units. The slope is
// the guest scale divided by 16 in both formats, so 2.0 becomes 0.125 and -1.0 becomes -0.0625.
TEST_F(D3D12PipelineDescriptionTest, DepthBiasInUnitsOfTheDepthFormat) {
  struct Row {
    const char* name;
    std::uint32_t depth_info;
    float offset;
    float scale;
    std::int32_t units;
    float slope;
  };
  const Row rows[] = {
      {"unorm24", 0, 1e-6f, 2.0f, 17, 0.125f},
      {"float24", 1u << 16, 1e-6f, 2.0f, 24, 0.125f},
      {"negative unorm24", 0, -1e-6f, -1.0f, -17, -0.0625f},
      {"none", 0, 0.0f, 0.0f, 0, 0.0f},
  };
  ASSERT_TRUE(Make());
  Gpu([&] {
    LoadShaders();
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      SetDrawable();
      // Front polygon offset enabled.
      Reg(graphics::PA_SU_SC_MODE_CNTL, 1u << 11);
      // Bit 16 selects the float depth format, the one difference between the first two rows.
      Reg(graphics::RB_DEPTH_INFO, row.depth_info);
      RegFloat(graphics::PA_SU_POLY_OFFSET_FRONT_OFFSET, row.offset);
      RegFloat(graphics::PA_SU_POLY_OFFSET_FRONT_SCALE, row.scale);
      Draw draw;
      draw.bound = 0b11;
      // Depth test and depth write are on and, with bit 0 of bound set, a depth target is present.
      draw.depth_control = 0b110 | (1u << 4);
      RuntimeDescription runtime;
      ASSERT_TRUE(Describe(draw, runtime));
      EXPECT_EQ(runtime.description.depth_bias_units, row.units);
      EXPECT_FLOAT_EQ(runtime.description.depth_bias_slope, row.slope);
    }
  });
}

// Four decisions are covered: whether depth applies at all, where the back face's operations come
// from, which register supplies the stencil masks, and whether the float24 flag is set.
TEST_F(D3D12PipelineDescriptionTest, DepthAndStencilFromTheDepthControl) {
  struct Row {
    const char* name;
    std::uint32_t bound;
    std::uint32_t depth_control;
    std::uint32_t su_mode_cntl;
    std::uint32_t depth_format;
    std::uint32_t depth_compare;
    std::uint32_t depth_write;
    std::uint32_t stencil_test;
    std::uint32_t read_mask;
    std::uint32_t write_mask;
    // Front fail, depth fail, pass, compare; back the same.
    std::uint32_t front[4];
    std::uint32_t back[4];
    std::uint32_t depth_float24;
  };
  // Stencil on, depth test on with less-equal and writes; front ops fail 1,
  // pass 2, depth-fail 3, compare 4; back ops 5, 6, 7, compare 6.
  const std::uint32_t kStencil = 0b111 | (3u << 4) | (4u << 8) | (1u << 11) | (2u << 14) |
                                 (3u << 17) | (6u << 20) | (5u << 23) | (6u << 26) | (7u << 29);
  // With depth unbound or its test off, the compare becomes 7, writes stop and the float24 flag
  // stays 0 despite format 1. Bit 7 of the depth control enables separate back operations; without
  // it the back face copies the front. Both faces share one pair of masks, taken from the front
  // register (0x12, 0x34) unless the front face is culled, when the back register's 0x56 and 0x78
  // are used.
  const Row rows[] = {
      {"depth not bound", 0b10, kStencil, 0, 1, 7, 0, 0, 0, 0, {}, {}, 0},
      {"test off", 0b11, 0b100, 0, 1, 7, 0, 0, 0, 0, {}, {}, 0},
      {"front stencil", 0b11, kStencil, 0, 1, 3, 1, 1, 0x12, 0x34, {1, 3, 2, 4}, {1, 3, 2, 4}, 1},
      {"back stencil", 0b11, kStencil | (1u << 7), 0, 0, 3, 1, 1, 0x12, 0x34, {1, 3, 2, 4},
       {5, 7, 6, 6}, 0},
      {"back stencil, front culled", 0b11, kStencil | (1u << 7), 0b01, 1, 3, 1, 1, 0x56, 0x78,
       {1, 3, 2, 4}, {5, 7, 6, 6}, 1},
  };
  ASSERT_TRUE(Make());
  Gpu([&] {
    LoadShaders();
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      SetDrawable();
      Reg(graphics::PA_SU_SC_MODE_CNTL, row.su_mode_cntl);
      // The read mask sits in bits 8 to 15 and the write mask in bits 16 to 23. The two registers
      // hold different values so that the result shows which one was used.
      Reg(graphics::RB_STENCILREFMASK, (0x12u << 8) | (0x34u << 16));
      Reg(graphics::RB_STENCILREFMASK_BF, (0x56u << 8) | (0x78u << 16));
      Draw draw;
      draw.bound = row.bound;
      draw.depth_control = row.depth_control;
      draw.formats[0] = row.depth_format;
      RuntimeDescription runtime;
      ASSERT_TRUE(Describe(draw, runtime));
      const Description& d = runtime.description;
      EXPECT_EQ(d.state.depth_compare, row.depth_compare);
      EXPECT_EQ(d.state.depth_write, row.depth_write);
      EXPECT_EQ(d.state.stencil_test, row.stencil_test);
      EXPECT_EQ(d.state.stencil_read_mask, row.read_mask);
      EXPECT_EQ(d.stencil.stencil_write_mask, row.write_mask);
      EXPECT_EQ(d.stencil.front_fail, row.front[0]);
      EXPECT_EQ(d.stencil.front_depth_fail, row.front[1]);
      EXPECT_EQ(d.stencil.front_pass, row.front[2]);
      EXPECT_EQ(d.stencil.front_compare, row.front[3]);
      EXPECT_EQ(d.stencil.back_fail, row.back[0]);
      EXPECT_EQ(d.stencil.back_depth_fail, row.back[1]);
      EXPECT_EQ(d.stencil.back_pass, row.back[2]);
      EXPECT_EQ(d.stencil.back_compare, row.back[3]);
      EXPECT_EQ(d.state.depth_float24, row.depth_float24);
    }
  });
}

// Points, rectangles and quads need a geometry shader to expand them, while strips do not. Quads
// are the odd case: they carry topology 1, the same as the line strip, and not the 2 of triangles.
// The strip cut is 0 without restart, 1 for 16-bit indices and 2 for 32-bit ones.
TEST_F(D3D12PipelineDescriptionTest, PrimitiveFieldsAndExpansion) {
  using Expansion = PipelineCache::PipelineGeometryShader;
  struct Row {
    const char* name;
    PrimitiveType host_type;
    bool reset;
    graphics::xenos::IndexFormat index_format;
    std::uint32_t strip_cut;
    std::uint32_t topology;
    Expansion expansion;
  };
  using graphics::xenos::IndexFormat;
  const Row rows[] = {
      {"points", PrimitiveType::kPointList, false, IndexFormat::kInt16, 0, 0,
       Expansion::kPointList},
      {"line strip, 16-bit restart", PrimitiveType::kLineStrip, true, IndexFormat::kInt16, 1, 1,
       Expansion::kNone},
      {"triangle strip, 32-bit restart", PrimitiveType::kTriangleStrip, true, IndexFormat::kInt32,
       2, 2, Expansion::kNone},
      {"rectangles", PrimitiveType::kRectangleList, false, IndexFormat::kInt16, 0, 2,
       Expansion::kRectangleList},
      {"quads", PrimitiveType::kQuadList, false, IndexFormat::kInt16, 0, 1, Expansion::kQuadList},
  };
  ASSERT_TRUE(Make());
  Gpu([&] {
    LoadShaders();
    SetDrawable();
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      Draw draw;
      draw.result.host_primitive_type = row.host_type;
      draw.result.host_primitive_reset_enabled = row.reset;
      draw.result.host_index_format = row.index_format;
      RuntimeDescription runtime;
      ASSERT_TRUE(Describe(draw, runtime));
      const Description& d = runtime.description;
      EXPECT_EQ(d.state.strip_cut, row.strip_cut);
      EXPECT_EQ(d.state.topology_or_tessellation, row.topology);
      EXPECT_EQ(d.state.expansion_shader, std::uint32_t(row.expansion));
      // The shader pointer and the expansion field must agree, since the field is what the
      // description records of the shader.
      EXPECT_EQ(runtime.geometry_shader != nullptr, row.expansion != Expansion::kNone);
    }
    // One generated shader per key: the three expansions here.
    EXPECT_EQ(PipelineCacheTestAccess::geometry_shader_count(cache()), 3u);
  });
}

TEST_F(D3D12PipelineDescriptionTest, InterlockTwoSamplesAreFourAndOnlyStateIsKept) {
  // Set before Make, because the render target path is settled when the backend is built.
  ScopedSetting path("render_target_path_d3d12", "rov");
  FakeD3D12DeviceCaps caps;
  // The interlock path depends on this device capability, and the path check below makes sure that
  // the test really runs on it.
  caps.rasterizer_ordered_views = true;
  ASSERT_TRUE(Make(caps));
  Gpu([&] {
    ASSERT_EQ(render_targets().GetPath(), graphics::RenderTargetCache::Path::kPixelShaderInterlock);
    LoadShaders();
    struct Row {
      std::uint32_t samples_log2;
      std::uint32_t expected;
    };
    // Two guest samples (log2 of 1) are described as four (log2 of 2), while one and four keep
    // their counts.
    for (const Row row : {Row{0, 0}, Row{1, 2}, Row{2, 2}}) {
      SCOPED_TRACE(row.samples_log2);
      SetDrawable();
      Reg(graphics::RB_SURFACE_INFO, 1280 | (row.samples_log2 << 16));
      Reg(graphics::PA_SU_SC_MODE_CNTL, 1u << 11);
      // The offset and the depth control are set to values that would show up in the description
      // on the other path, so the zeros below prove they were left out.
      RegFloat(graphics::PA_SU_POLY_OFFSET_FRONT_OFFSET, 0.25f);
      Draw draw;
      draw.bound = 0;
      draw.depth_control = 0b111;
      RuntimeDescription runtime;
      ASSERT_TRUE(Describe(draw, runtime));
      const Description& d = runtime.description;
      EXPECT_EQ(d.state.sample_count_log2, row.expected);
      // Depth, stencil and bias are the shader's on this path.
      EXPECT_EQ(d.depth_bias_units, 0);
      // Zero here, unlike the 7 that the other path stores when depth is off.
      EXPECT_EQ(d.state.depth_compare, 0u);
      EXPECT_EQ(d.state.stencil_test, 0u);
      EXPECT_EQ(d.state.depth_clip, 1u);
    }
  });
}

// Bit 0 culls the front, bit 1 the back, and bit 2 makes clockwise the front, so 0b110 gives cull
// 2 and front_ccw 0. Bit 3 turns on polygon modes, with the front mode from bit 5 and the back
// mode from bit 8, where 1 means lines.
TEST_F(D3D12PipelineDescriptionTest, FacesAndWireframeOfPolygons) {
  struct Row {
    const char* name;
    std::uint32_t su_mode_cntl;
    std::uint32_t cull;
    std::uint32_t front_ccw;
    std::uint32_t wireframe;
  };
  const Row rows[] = {
      {"counter-clockwise, no cull", 0, 0, 1, 0},
      {"clockwise, cull back", 0b110, 2, 0, 0},
      {"cull front", 0b001, 1, 1, 0},
      {"wireframe both faces", (1u << 3) | (1u << 5) | (1u << 8), 0, 1, 1},
      {"wireframe of the culled face only", 0b10 | (1u << 3) | (1u << 5) | (2u << 8), 2, 1, 1},
      {"polygon mode lines off", (1u << 3) | (2u << 5) | (2u << 8), 0, 1, 0},
  };
  ASSERT_TRUE(Make());
  Gpu([&] {
    LoadShaders();
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      SetDrawable();
      Reg(graphics::PA_SU_SC_MODE_CNTL, row.su_mode_cntl);
      // The defaults are enough: these fields come from the mode register and the triangle list,
      // with no depth needed.
      Draw draw;
      RuntimeDescription runtime;
      ASSERT_TRUE(Describe(draw, runtime));
      EXPECT_EQ(runtime.description.state.cull, row.cull);
      EXPECT_EQ(runtime.description.state.front_ccw, row.front_ccw);
      EXPECT_EQ(runtime.description.state.wireframe, row.wireframe);
    }
  });
}

}  // namespace
}  // namespace qel::test
