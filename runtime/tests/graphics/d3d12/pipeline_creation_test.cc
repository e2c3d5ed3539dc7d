// Direct3D 12 pipeline states made by the pipeline cache: what the
// description turns into over the recording fake device (including what
// vkd3d cannot show: rasterizer-ordered views, two-sample emulation), and
// pipelines created on vkd3d and lavapipe with the validation layer on.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "../../ui/d3d12/d3d12_test_fixture.h"
#include "pipeline_cache_test_util.h"
#include "d3d12_shaders.h"
#include "graphics/shader_interpreter.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"

namespace qel::test {
namespace {

namespace shaders = ui::d3d12::shaders;
using RuntimeDescription = PipelineCacheTestAccess::RuntimeDescription;
using HostType = graphics::Shader::HostVertexShaderType;

// The array is taken by reference so that its length survives: sizeof(code) is then kSize * 4
// bytes, the unit BytecodeLength counts in. Lengths are compared first, so memcmp reads no further
// than both blobs reach.
template <std::size_t kSize>
bool IsShader(const D3D12_SHADER_BYTECODE& bytecode, const std::uint32_t (&code)[kSize]) {
  return bytecode.BytecodeLength == sizeof(code) && bytecode.pShaderBytecode &&
         !std::memcmp(bytecode.pShaderBytecode, code, sizeof(code));
}
// For translated or generated blobs, whose size() is already in bytes. A stage left out of the
// pipeline has a null pointer and so matches nothing, not even an empty vector.
bool IsShader(const D3D12_SHADER_BYTECODE& bytecode, const std::vector<std::uint8_t>& code) {
  return bytecode.BytecodeLength == code.size() && bytecode.pShaderBytecode &&
         !std::memcmp(bytecode.pShaderBytecode, code.data(), code.size());
}

// A test calls Make first, then, inside Gpu, LoadShaders, the register writes and Configure. Make
// replaces the backend and its cache, so the four pointers kept here must be fetched again with
// LoadShaders after it; tests that loop over settings do so for each row.
class D3D12PipelineCreationTest : public D3D12PipelineCacheTest {
 protected:
  // The defaults describe a draw with a pixel shader, depth and stencil off, and all four channels
  // of colour target 0 written. color_mask holds four bits per target, target 0 lowest.
  struct Draw {
    bool pixel_shader = true;
    std::uint32_t depth_control = 0;
    std::uint32_t color_mask = 0xF;
    // Bit 0 stands for the depth target and bit 1 + i for colour target i. formats is indexed the
    // same way: formats[0] is the depth format, formats[1] that of colour target 0.
    std::uint32_t bound = 0b10;
    std::uint32_t formats[5] = {};
    graphics::PrimitiveProcessor::ProcessingResult result = TriangleListResult();
  };
  // VertexTranslation and PixelTranslation only get or create the entries; the code is not
  // translated yet. ConfigurePipeline sees to that on its way, while a test that goes straight to
  // Create has to call Translate itself.
  void LoadShaders() {
    vertex_shader_ = LoadVertex();
    pixel_shader_ = LoadPixel();
    vertex_ = VertexTranslation(vertex_shader_);
    pixel_ = PixelTranslation(pixel_shader_);
  }
  // The fake pipeline ConfigurePipeline made for the draw, or null.
  FakeD3D12PipelineState* Configure(const Draw& draw, bool* configured = nullptr) {
    // The cache hands out an opaque handle. GetPipelineStateByHandle turns it into the D3D12
    // interface, and FakeOf finds the same pointer among the pipelines the fake device made, which
    // gives access to the recorded description.
    void* handle = nullptr;
    ID3D12RootSignature* root_signature = nullptr;
    const bool done = cache().ConfigurePipeline(
        vertex_, draw.pixel_shader ? pixel_ : nullptr, draw.result, draw.depth_control,
        draw.color_mask, draw.bound, draw.formats, &handle, &root_signature);
    // Configure returns null both for a refused draw and for a handle without a pipeline state;
    // this flag tells the two apart.
    if (configured) *configured = done;
    return done ? FakeOf(PipelineCache::GetPipelineStateByHandle(handle)) : nullptr;
  }

  D3D12Shader* vertex_shader_ = nullptr;
  D3D12Shader* pixel_shader_ = nullptr;
  // What Configure draws with. The tessellation test replaces it per row with another translation
  // of the same shader.
  Translation* vertex_ = nullptr;
  Translation* pixel_ = nullptr;
};

// The draw asks for depth, stencil and both targets, and none of them may reach the pipeline: the
// mode register alone has to turn them off.
TEST_F(D3D12PipelineCreationTest, NoRasterizationHasNoPixelShaderDepthOrStencil) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    LoadShaders();
    SetDrawable();
    // Replaces the 4 that SetDrawable wrote, so it has to come after that call.
    Reg(graphics::RB_MODECONTROL, 0);
    Draw draw;
    draw.pixel_shader = false;
    draw.bound = 0b11;
    // Bit 0 enables stencil, bit 1 the depth test and bit 2 depth writes; the depth comparison
    // starts at bit 4.
    draw.depth_control = 0b111 | (3u << 4);
    FakeD3D12PipelineState* pipeline = Configure(draw);
    ASSERT_NE(pipeline, nullptr);
    const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc = pipeline->graphics();
    EXPECT_EQ(desc.PS.BytecodeLength, 0u);
    EXPECT_FALSE(desc.DepthStencilState.DepthEnable);
    EXPECT_FALSE(desc.DepthStencilState.StencilEnable);
    EXPECT_EQ(desc.NumRenderTargets, 0u);
    EXPECT_EQ(desc.RasterizerState.CullMode, D3D12_CULL_MODE_NONE);
    EXPECT_TRUE(IsShader(desc.VS, vertex_->translated_binary()));
    EXPECT_EQ(desc.PrimitiveTopologyType, D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE);
    // Without a pixel shader the name holds the vertex shader's hash only, padded to 16 upper-case
    // hexadecimal digits. BlendRasterizerAndName checks the form with both hashes.
    EXPECT_EQ(pipeline->name(),
              fmt::format("VS {:016X}", vertex_shader_->ucode_data_hash()));
  });
}

// On the render target path the guest's sample count ends up in SampleDesc. On the interlock path
// no target is bound, so SampleDesc stays at one sample and the rasterizer's rate comes from
// ForcedSampleCount instead.
TEST_F(D3D12PipelineCreationTest, SampleCountsAndTheTwoSampleEmulation) {
  struct Row {
    const char* name;
    const char* path;
    bool native_2x;
    std::uint32_t samples_log2;
    std::uint32_t count;
    std::uint32_t mask;
    std::uint32_t forced;
  };
  // In the emulated row the guest asks for 1 << 1 = 2 samples, but native two-sample targets are
  // off, so the pipeline gets four samples and mask 0x9, binary 1001, which leaves only samples 0
  // and 3 written. The interlock path likewise runs two guest samples at a forced count of 4, with
  // no mask needed.
  const Row rows[] = {
      {"one sample", "rtv", false, 0, 1, 0xFFFFFFFF, 0},
      {"two native", "rtv", true, 1, 2, 0xFFFFFFFF, 0},
      {"two emulated", "rtv", false, 1, 4, 0x9, 0},
      {"four", "rtv", false, 2, 4, 0xFFFFFFFF, 0},
      {"interlock two", "rov", false, 1, 1, 0xFFFFFFFF, 4},
      {"interlock one", "rov", false, 0, 1, 0xFFFFFFFF, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both settings are made before Make, so that the backend is built under them, and they stay
    // in scope until the row's draw is done.
    ScopedSetting path("render_target_path_d3d12", row.path);
    ScopedSetting native("native_2x_msaa", row.native_2x ? "true" : "false");
    FakeD3D12DeviceCaps caps;
    caps.rasterizer_ordered_views = true;
    // The device offers two samples in all rows, so where they are emulated it is the setting that
    // decides, not the hardware.
    caps.sample_counts = {1, 2, 4};
    ASSERT_TRUE(Make(caps));
    Gpu([&] {
      // Checks the premise of the row before anything is drawn. A failed ASSERT inside the lambda
      // returns from the lambda only, so the loop still goes on to the next row.
      ASSERT_EQ(render_targets().msaa_2x_supported(), row.native_2x);
      LoadShaders();
      SetDrawable();
      // The low bits keep the 1280 surface width, and the base-2 logarithm of the sample count
      // goes in from bit 16: four samples are 2 << 16. It overwrites the one-sample value from
      // SetDrawable and so must follow it.
      Reg(graphics::RB_SURFACE_INFO, 1280 | (row.samples_log2 << 16));
      Draw draw;
      draw.bound = 0b10;
      FakeD3D12PipelineState* pipeline = Configure(draw);
      ASSERT_NE(pipeline, nullptr);
      const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc = pipeline->graphics();
      EXPECT_EQ(desc.SampleDesc.Count, row.count);
      EXPECT_EQ(desc.SampleMask, row.mask);
      EXPECT_EQ(desc.RasterizerState.ForcedSampleCount, row.forced);
      // Only the interlock rows expect a forced count, so a non-zero value also serves to tell the
      // two paths apart.
      if (row.forced) {
        // The interlock path draws into no render target.
        EXPECT_EQ(desc.NumRenderTargets, 0u);
        EXPECT_EQ(desc.DSVFormat, DXGI_FORMAT_UNKNOWN);
      } else {
        EXPECT_EQ(desc.NumRenderTargets, 1u);
        // Colour format 0, the default in Draw, maps to this DXGI format.
        EXPECT_EQ(desc.RTVFormats[0], DXGI_FORMAT_R8G8B8A8_UNORM);
      }
    });
  }
}

// The render target path can leave the pixel stage empty, as the Float24 test shows. The interlock
// path binds no depth-stencil view, so a draw without a guest pixel shader gets the cache's own
// depth-only one.
TEST_F(D3D12PipelineCreationTest, InterlockDrawsWithoutAPixelShaderTakeTheDepthOnlyOne) {
  ScopedSetting path("render_target_path_d3d12", "rov");
  FakeD3D12DeviceCaps caps;
  caps.rasterizer_ordered_views = true;
  ASSERT_TRUE(Make(caps));
  Gpu([&] {
    // Tells a built-in shader that was never made from a pipeline that fails to use it.
    ASSERT_FALSE(cache().depth_only_pixel_shader().empty());
    LoadShaders();
    SetDrawable();
    Draw draw;
    draw.pixel_shader = false;
    draw.bound = 0;
    FakeD3D12PipelineState* pipeline = Configure(draw);
    ASSERT_NE(pipeline, nullptr);
    EXPECT_TRUE(IsShader(pipeline->graphics().PS, cache().depth_only_pixel_shader()));
  });
}

// Starts from a description that can be created, spoils one aspect per row and passes it directly
// to pipeline creation, without ConfigurePipeline, so that values no ordinary draw here yields can
// be tried.
TEST_F(D3D12PipelineCreationTest, UnsupportedDescriptionsGiveNullSilently) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    LoadShaders();
    SetDrawable();
    Draw draw;
    RuntimeDescription base;
    ASSERT_TRUE(PipelineCacheTestAccess::Describe(cache(), vertex_, pixel_, draw.result, 0, 0xF,
                                                  0b10, draw.formats, base));
    // Creation does not translate. Without these two calls every row would get its null from the
    // untranslated shader, log an error, and say nothing about the field it means to test.
    ASSERT_TRUE(PipelineCacheTestAccess::Translate(cache(), *vertex_));
    ASSERT_TRUE(PipelineCacheTestAccess::Translate(cache(), *pixel_));
    // topology_or_tessellation is one field with two readings: a topology when host_type is 0, and
    // a tessellation mode for the domain shader types.
    struct Row {
      const char* name;
      std::uint32_t host_type;
      std::uint32_t topology_or_tessellation;
      std::uint32_t sample_count_log2;
      std::uint32_t color_format;
    };
    // The last two rows keep host type 0 and topology 2, so that only the named field can be the
    // cause: a sample count of 1 << 3 = 8, or colour format 8.
    const Row rows[] = {
        {"line domain by control point", 1, 0, 0, 0},
        {"line domain by patch", 2, 1, 0, 0},
        {"adaptive triangles by control point", 3, 2, 0, 0},
        {"adaptive quads by control point", 5, 2, 0, 0},
        {"tessellation mode 3", 4, 3, 0, 0},
        {"host type 7", 7, 0, 0, 0},
        {"topology 3", 0, 3, 0, 0},
        {"eight samples", 0, 2, 3, 0},
        {"unknown colour format", 0, 2, 0, 8},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      // A fresh copy per row keeps one row's bad values from leaking into the next.
      RuntimeDescription runtime = base;
      // Modification views the 64-bit value as bit fields. Only the host shader type changes and
      // the other bits stay as Describe left them; the result has to be stored back, since this is
      // a local copy.
      Modification modification(runtime.description.vs_modification);
      modification.vertex.host_vertex_shader_type = row.host_type;
      runtime.description.vs_modification = modification.value;
      runtime.description.state.topology_or_tessellation = row.topology_or_tessellation;
      runtime.description.state.sample_count_log2 = row.sample_count_log2;
      // Target 0 is the one the base description has bound, so its format is the one that counts.
      runtime.description.targets[0].color_format = row.color_format;
      // The device's count grows over the whole test, so it is compared with its value just before
      // the call. An unchanged count shows that the description was refused before it reached the
      // device.
      const std::uint32_t made = device_->uses("CreateGraphicsPipelineState");
      // Made anew for each row, ahead of the call, so that only this row's messages are counted;
      // the empty text below stands for an error with any wording.
      LogCapture log;
      EXPECT_EQ(PipelineCacheTestAccess::Create(cache(), runtime), nullptr);
      EXPECT_EQ(device_->uses("CreateGraphicsPipelineState"), made);
      EXPECT_EQ(log.Count(spdlog::level::err, ""), 0);
    }
    // And the untranslated: logged.
    D3D12Shader* other = LoadPixel({.constant = 3});
    // The constant 3 changes the microcode, so the shader loaded above is separate from pixel_ and
    // its translation has not been done.
    RuntimeDescription untranslated = base;
    untranslated.pixel_shader = PixelTranslation(other);
    // Kept in step with the swapped shader, so that the missing translation is the only thing
    // wrong with the description.
    untranslated.description.ps_ucode_hash = other->ucode_data_hash();
    LogCapture log;
    EXPECT_EQ(PipelineCacheTestAccess::Create(cache(), untranslated), nullptr);
    EXPECT_EQ(log.Count(spdlog::level::err,
                        fmt::format("Pixel shader {:016X} not translated",
                                    other->ucode_data_hash())),
              1);
  });
}

// Follows the guest's depth control, format and stencil masks into the D3D12 state, including the
// case where a depth test that can neither reject nor write anything is dropped, and the depth
// view with it.
TEST_F(D3D12PipelineCreationTest, DepthStencilStateAndFormats) {
  // write_mask and func are compared only when depth_enable is true, so the rows with depth off
  // can hold zeros there.
  struct Row {
    const char* name;
    std::uint32_t depth_control;
    std::uint32_t depth_format;
    bool depth_enable;
    D3D12_DEPTH_WRITE_MASK write_mask;
    D3D12_COMPARISON_FUNC func;
    bool stencil_enable;
    DXGI_FORMAT dsv;
  };
  // Stencil on: fail zero (1), pass replace (2), depth-fail incr-clamp (3),
  // compare less-equal (3).
  const std::uint32_t kStencil = 0b1 | (3u << 8) | (1u << 11) | (2u << 14) | (3u << 17);
  // In depth_control the comparison sits at bits 4 to 6, and D3D12 numbers the same functions one
  // higher: 1 becomes LESS (2), 6 becomes GREATER_EQUAL (7), and "never" is 0 and so adds no bits
  // to 0b110. In the first two rows comparison 7 without writes turns the depth test off; only
  // enabled stencil then keeps a depth-stencil format in the pipeline.
  const Row rows[] = {
      {"always without writes is off", 0b010 | (7u << 4), 0, false, D3D12_DEPTH_WRITE_MASK_ZERO,
       D3D12_COMPARISON_FUNC(0), false, DXGI_FORMAT_UNKNOWN},
      {"always without writes, stencil on", 0b010 | (7u << 4) | kStencil, 1, false,
       D3D12_DEPTH_WRITE_MASK_ZERO, D3D12_COMPARISON_FUNC(0), true,
       DXGI_FORMAT_D32_FLOAT_S8X24_UINT},
      {"less with writes", 0b110 | (1u << 4), 0, true, D3D12_DEPTH_WRITE_MASK_ALL,
       D3D12_COMPARISON_FUNC_LESS, false, DXGI_FORMAT_D24_UNORM_S8_UINT},
      {"greater-equal, no writes", 0b010 | (6u << 4), 1, true, D3D12_DEPTH_WRITE_MASK_ZERO,
       D3D12_COMPARISON_FUNC_GREATER_EQUAL, false, DXGI_FORMAT_D32_FLOAT_S8X24_UINT},
      {"never", 0b110, 0, true, D3D12_DEPTH_WRITE_MASK_ALL, D3D12_COMPARISON_FUNC_NEVER, false,
       DXGI_FORMAT_D24_UNORM_S8_UINT},
  };
  ASSERT_TRUE(Make());
  Gpu([&] {
    LoadShaders();
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      SetDrawable();
      // The read mask lies at bits 8 to 15 and the write mask at bits 16 to 23. They are given
      // complementary values, so that a mix-up of the two would show.
      Reg(graphics::RB_STENCILREFMASK, (0xF0u << 8) | (0x0Fu << 16));
      Draw draw;
      // The depth target is bound in all rows, so an unknown DSV format comes from the depth and
      // stencil state and not from a missing target.
      draw.bound = 0b11;
      draw.depth_control = row.depth_control;
      draw.formats[0] = row.depth_format;
      FakeD3D12PipelineState* pipeline = Configure(draw);
      ASSERT_NE(pipeline, nullptr);
      const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc = pipeline->graphics();
      const D3D12_DEPTH_STENCIL_DESC& ds = desc.DepthStencilState;
      EXPECT_EQ(bool(ds.DepthEnable), row.depth_enable);
      // D3D12 ignores the write mask and function while the depth test is off, so their values do
      // not matter then.
      if (row.depth_enable) {
        EXPECT_EQ(ds.DepthWriteMask, row.write_mask);
        EXPECT_EQ(ds.DepthFunc, row.func);
      }
      EXPECT_EQ(bool(ds.StencilEnable), row.stencil_enable);
      if (row.stencil_enable) {
        EXPECT_EQ(ds.StencilReadMask, 0xF0);
        EXPECT_EQ(ds.StencilWriteMask, 0x0F);
        // The guest operations in kStencil also map to D3D12 values one higher: 1 to ZERO (2), 2
        // to REPLACE (3) and 3 to INCR_SAT (4). Three different operations are used so that
        // swapped fail, pass and depth-fail fields are caught.
        EXPECT_EQ(ds.FrontFace.StencilFailOp, D3D12_STENCIL_OP_ZERO);
        EXPECT_EQ(ds.FrontFace.StencilPassOp, D3D12_STENCIL_OP_REPLACE);
        EXPECT_EQ(ds.FrontFace.StencilDepthFailOp, D3D12_STENCIL_OP_INCR_SAT);
        EXPECT_EQ(ds.FrontFace.StencilFunc, D3D12_COMPARISON_FUNC_LESS_EQUAL);
        // No back-face stencil: the back face copies the front.
        EXPECT_EQ(ds.BackFace.StencilPassOp, D3D12_STENCIL_OP_REPLACE);
        EXPECT_EQ(ds.BackFace.StencilFunc, D3D12_COMPARISON_FUNC_LESS_EQUAL);
      }
      // Depth format 0 gives the 24-bit normalized format. Format 1, the guest's 24-bit float, has
      // no D3D12 counterpart and is held in 32-bit float.
      EXPECT_EQ(desc.DSVFormat, row.dsv);
    }
  });
}

// Since float24 depth is held in a 32-bit float buffer, its values have to be brought to 24-bit
// precision in a pixel shader. A draw that has none gets a built-in one for the purpose, but only
// if conversion is on, depth is in use and the format is float24.
TEST_F(D3D12PipelineCreationTest, Float24DepthWithoutAPixelShaderTakesTheBuiltInOne) {
  struct Row {
    const char* name;
    const char* convert;
    const char* round;
    std::uint32_t depth_control;
    std::uint32_t depth_format;
    // 'R' rounding, 'T' truncating, '-' none.
    char shader;
  };
  // The first two rows differ only in the rounding setting. The other three each drop one of the
  // conditions, depth use, float24 format or conversion, and expect an empty pixel stage.
  const Row rows[] = {
      {"rounding", "true", "true", 0b110 | (1u << 4), 1, 'R'},
      {"truncating", "true", "false", 0b110 | (1u << 4), 1, 'T'},
      {"depth off", "true", "true", 0, 1, '-'},
      {"unorm24 depth", "true", "true", 0b110 | (1u << 4), 0, '-'},
      {"not converted", "false", "true", 0b110 | (1u << 4), 1, '-'},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedSetting path("render_target_path_d3d12", "rtv");
    ScopedSetting convert("depth_float24_convert_in_pixel_shader", row.convert);
    ScopedSetting round("depth_float24_round", row.round);
    ASSERT_TRUE(Make());
    Gpu([&] {
      LoadShaders();
      SetDrawable();
      Draw draw;
      // Configure then passes a null pixel translation, which is what makes room for the built-in
      // shader.
      draw.pixel_shader = false;
      draw.bound = 0b11;
      draw.depth_control = row.depth_control;
      draw.formats[0] = row.depth_format;
      FakeD3D12PipelineState* pipeline = Configure(draw);
      ASSERT_NE(pipeline, nullptr);
      const D3D12_SHADER_BYTECODE& ps = pipeline->graphics().PS;
      switch (row.shader) {
        case 'R':
          EXPECT_TRUE(IsShader(ps, shaders::float24_rounding_ps));
          break;
        case 'T':
          EXPECT_TRUE(IsShader(ps, shaders::float24_truncating_ps));
          break;
        default:
          EXPECT_EQ(ps.BytecodeLength, 0u);
          break;
      }
    });
  }
}

// One draw to two colour targets with different blending, formats and write masks, along with
// culling, clipping and depth bias, so that state put in the wrong slot is noticed.
TEST_F(D3D12PipelineCreationTest, BlendRasterizerAndName) {
  // The two scales differ so that the depth bias shows which one is used: 2.0 / 16 = 0.125, times
  // 3, is 0.375, while the smaller scale would give 0.25.
  ScopedSetting scale_x("draw_resolution_scale_x", "2");
  ScopedSetting scale_y("draw_resolution_scale_y", "3");
  FakeD3D12DeviceCaps caps;
  caps.tiled_resources_tier = 1;
  ASSERT_TRUE(Make(caps));
  Gpu([&] {
    LoadShaders();
    SetDrawable();
    // Counter-clockwise is front (bit 2 clear), cull back, offset on.
    Reg(graphics::PA_SU_SC_MODE_CNTL, 0b10 | (1u << 11));
    // The register holds the float's bit pattern; written as an integer through Reg, 2.0f would
    // turn into the bits of 2.
    RegFloat(graphics::PA_SU_POLY_OFFSET_FRONT_SCALE, 2.0f);
    // Bit 16 disables clipping in the guest, which is why DepthClipEnable is expected to be false
    // below.
    Reg(graphics::PA_CL_CLIP_CNTL, 1u << 16);
    // Target 0: constant colour, one minus destination alpha, reverse
    // subtract; alpha: saturated source alpha, zero, minimum.
    Reg(graphics::RB_BLENDCONTROL0,
        12 | (11u << 8) | (4u << 5) | (16u << 16) | (0u << 24) | (2u << 21));
    // bound 0b110 is colour targets 0 and 1 without depth, so their formats go in entries 1 and 2.
    // The mask 0x35 splits into 0x5 (red and blue) for target 0 and 0x3 (red and green) for target
    // 1.
    Draw draw;
    draw.bound = 0b110;
    draw.formats[1] = 14;
    draw.formats[2] = 3;
    draw.color_mask = 0x35;
    // Factor one for the source and zero for the destination, with add as the operation, in both
    // the colour half and the alpha half from bit 16. The result equals the source, so the
    // pipeline may leave blending off.
    Reg(graphics::RB_BLENDCONTROL1, 1 | (1u << 16));
    FakeD3D12PipelineState* pipeline = Configure(draw);
    ASSERT_NE(pipeline, nullptr);
    const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc = pipeline->graphics();
    EXPECT_EQ(desc.RasterizerState.CullMode, D3D12_CULL_MODE_BACK);
    EXPECT_TRUE(desc.RasterizerState.FrontCounterClockwise);
    EXPECT_FALSE(desc.RasterizerState.DepthClipEnable);
    EXPECT_EQ(desc.RasterizerState.FillMode, D3D12_FILL_MODE_SOLID);
    // 2.0 / 16 times the larger scale.
    EXPECT_FLOAT_EQ(desc.RasterizerState.SlopeScaledDepthBias, 0.125f * 3.0f);
    // Without it D3D12 would apply the state of target 0 to all targets and ignore what target 1
    // holds.
    EXPECT_TRUE(desc.BlendState.IndependentBlendEnable);
    EXPECT_EQ(desc.NumRenderTargets, 2u);
    EXPECT_EQ(desc.RTVFormats[0], DXGI_FORMAT_R32_FLOAT);
    EXPECT_EQ(desc.RTVFormats[1], DXGI_FORMAT_R16G16B16A16_FLOAT);
    // From the value written to RB_BLENDCONTROL0: colour source 12 at bit 0, operation 4 at bit 5
    // and destination 11 at bit 8; alpha source 16 at bit 16, operation 2 at bit 21 and
    // destination 0 at bit 24.
    const D3D12_RENDER_TARGET_BLEND_DESC& t0 = desc.BlendState.RenderTarget[0];
    EXPECT_TRUE(t0.BlendEnable);
    EXPECT_EQ(t0.SrcBlend, D3D12_BLEND_BLEND_FACTOR);
    EXPECT_EQ(t0.DestBlend, D3D12_BLEND_INV_DEST_ALPHA);
    EXPECT_EQ(t0.BlendOp, D3D12_BLEND_OP_REV_SUBTRACT);
    EXPECT_EQ(t0.SrcBlendAlpha, D3D12_BLEND_SRC_ALPHA_SAT);
    EXPECT_EQ(t0.DestBlendAlpha, D3D12_BLEND_ZERO);
    EXPECT_EQ(t0.BlendOpAlpha, D3D12_BLEND_OP_MIN);
    EXPECT_EQ(t0.RenderTargetWriteMask, 0x5);
    // One, zero, add: blending off.
    const D3D12_RENDER_TARGET_BLEND_DESC& t1 = desc.BlendState.RenderTarget[1];
    EXPECT_FALSE(t1.BlendEnable);
    // The write mask still applies when blending is off.
    EXPECT_EQ(t1.RenderTargetWriteMask, 0x3);
    EXPECT_EQ(pipeline->name(), fmt::format("VS {:016X}, PS {:016X}",
                                            vertex_shader_->ucode_data_hash(),
                                            pixel_shader_->ucode_data_hash()));
  });
}

// With tessellation the guest's vertex shader runs as the domain shader, and the vertex and hull
// stages are filled with built-in shaders. The tessellation mode and the host shader type together
// pick which ones.
TEST_F(D3D12PipelineCreationTest, TessellationTakesTheBuiltInStages) {
  using graphics::xenos::TessellationMode;
  // The built-in shaders are arrays of different lengths, which one row type cannot hold, so a row
  // keeps a pointer and a byte count for each.
  struct Row {
    HostType type;
    TessellationMode mode;
    const std::uint32_t* vs;
    std::size_t vs_size;
    const std::uint32_t* hs;
    std::size_t hs_size;
  };
// A macro, because sizeof has to see the array itself; passed through a pointer parameter it would
// give the size of the pointer. One use fills two neighbouring fields of Row.
#define QEL_SHADER(name) shaders::name, sizeof(shaders::name)
  // Control-point types take the hull shader with 3 or 4 control points, patch types the one with
  // a single point. The adaptive mode also changes the vertex shader, which the other modes share.
  const Row rows[] = {
      {HostType::kTriangleDomainCPIndexed, TessellationMode::kDiscrete,
       QEL_SHADER(tessellation_indexed_vs), QEL_SHADER(tessellation_discrete_triangle_3cp_hs)},
      {HostType::kTriangleDomainPatchIndexed, TessellationMode::kContinuous,
       QEL_SHADER(tessellation_indexed_vs), QEL_SHADER(tessellation_continuous_triangle_1cp_hs)},
      {HostType::kQuadDomainCPIndexed, TessellationMode::kContinuous,
       QEL_SHADER(tessellation_indexed_vs), QEL_SHADER(tessellation_continuous_quad_4cp_hs)},
      {HostType::kQuadDomainPatchIndexed, TessellationMode::kDiscrete,
       QEL_SHADER(tessellation_indexed_vs), QEL_SHADER(tessellation_discrete_quad_1cp_hs)},
      {HostType::kTriangleDomainPatchIndexed, TessellationMode::kAdaptive,
       QEL_SHADER(tessellation_adaptive_vs), QEL_SHADER(tessellation_adaptive_triangle_hs)},
      {HostType::kQuadDomainPatchIndexed, TessellationMode::kAdaptive,
       QEL_SHADER(tessellation_adaptive_vs), QEL_SHADER(tessellation_adaptive_quad_hs)},
  };
#undef QEL_SHADER
  ASSERT_TRUE(Make());
  Gpu([&] {
    LoadShaders();
    SetDrawable();
    for (const Row& row : rows) {
      SCOPED_TRACE(std::uint32_t(row.type) * 10 + std::uint32_t(row.mode));
      // The host shader type is part of the modification, so each type needs its own translation
      // of the one guest shader. The second and fifth rows have the same type and thus the same
      // translation; only the mode sets their pipelines apart.
      vertex_ = TranslationOf(vertex_shader_,
                              cache().shader_translator().GetDefaultVertexShaderModification(
                                  0, row.type));
      Draw draw;
      // The draw has to name the same host type as the translation chosen above, since the two
      // describe one draw.
      draw.result.host_vertex_shader_type = row.type;
      draw.result.tessellation_mode = row.mode;
      draw.result.host_primitive_type = graphics::xenos::PrimitiveType::kTrianglePatch;
      FakeD3D12PipelineState* pipeline = Configure(draw);
      ASSERT_NE(pipeline, nullptr);
      const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc = pipeline->graphics();
      EXPECT_EQ(desc.PrimitiveTopologyType, D3D12_PRIMITIVE_TOPOLOGY_TYPE_PATCH);
      EXPECT_TRUE(IsShader(desc.DS, vertex_->translated_binary()));
      EXPECT_EQ(desc.VS.BytecodeLength, row.vs_size);
      EXPECT_EQ(desc.HS.BytecodeLength, row.hs_size);
      EXPECT_EQ(std::memcmp(desc.VS.pShaderBytecode, row.vs, row.vs_size), 0);
      EXPECT_EQ(std::memcmp(desc.HS.pShaderBytecode, row.hs, row.hs_size), 0);
    }
  });
}

// On vkd3d and lavapipe, validation on.
class D3D12PipelineCacheVkd3dTest : public D3D12Test {};

// The fake device accepts what it is given, whereas here a real driver has to take the translated
// and built-in shaders, their linkage between stages and the root signature. Success means
// non-null objects and no error in the log.
TEST_F(D3D12PipelineCacheVkd3dTest, TranslatedAndTessellatedPipelinesAreCreated) {
  // The provider is moved out of the fixture, so from here on the backend owns it and provider_
  // must not be used.
  auto backend = std::make_unique<D3D12BackendFixture>(std::move(provider_));
  ASSERT_TRUE(backend->ok());
  D3D12BackendCommandProcessor& processor = backend->processor();
  backend->OnGpuThread([&] {
    PipelineCache& cache = *processor.pipeline_cache();
    processor.WriteRegister(graphics::RB_MODECONTROL, 4);
    processor.WriteRegister(graphics::RB_SURFACE_INFO, 1280);
    processor.WriteRegister(graphics::VGT_DRAW_INITIATOR, 4);
    // GuestProgram builds words in host order, while LoadShader expects the guest's big-endian
    // order.
    const std::vector<std::uint32_t> vs_words = BigEndian(GuestProgram(true));
    const std::vector<std::uint32_t> ps_words = BigEndian(GuestProgram(false));
    D3D12Shader* vs = cache.LoadShader(graphics::xenos::ShaderType::kVertex, vs_words.data(),
                                       std::uint32_t(vs_words.size()));
    D3D12Shader* ps = cache.LoadShader(graphics::xenos::ShaderType::kPixel, ps_words.data(),
                                       std::uint32_t(ps_words.size()));
    struct Row {
      HostType type;
      graphics::xenos::TessellationMode mode;
    };
    // A plain draw first, then one row for each of the three tessellation modes, covering both
    // triangle and quad domains.
    const Row rows[] = {
        {HostType::kVertex, graphics::xenos::TessellationMode::kDiscrete},
        {HostType::kTriangleDomainCPIndexed, graphics::xenos::TessellationMode::kDiscrete},
        {HostType::kQuadDomainPatchIndexed, graphics::xenos::TessellationMode::kContinuous},
        {HostType::kTriangleDomainPatchIndexed, graphics::xenos::TessellationMode::kAdaptive},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(std::uint32_t(row.type));
      auto* vertex = static_cast<Translation*>(vs->GetOrCreateTranslation(
          cache.shader_translator().GetDefaultVertexShaderModification(0, row.type)));
      auto* pixel = static_cast<Translation*>(ps->GetOrCreateTranslation(
          cache.shader_translator().GetDefaultPixelShaderModification(0)));
      graphics::PrimitiveProcessor::ProcessingResult result = TriangleListResult();
      result.host_vertex_shader_type = row.type;
      result.tessellation_mode = row.mode;
      const std::uint32_t formats[5] = {};
      void* handle = nullptr;
      ID3D12RootSignature* root_signature = nullptr;
      LogCapture log;
      // Only colour target 0 is bound and depth control is 0, so no depth format comes into play.
      ASSERT_TRUE(cache.ConfigurePipeline(vertex, pixel, result, 0, 0xF, 0b10, formats, &handle,
                                          &root_signature));
      EXPECT_NE(root_signature, nullptr);
      EXPECT_NE(PipelineCache::GetPipelineStateByHandle(handle), nullptr);
      EXPECT_EQ(log.Count(spdlog::level::err, ""), 0);
    }
  });
  backend.reset();
}


// A fetch-free full-screen triangle: the position is c1 + i c2 + i^2 c3 of
// the vertex index i in r0.x, giving (-1, -1), (3, -1) and (-1, 3).
std::vector<std::uint32_t> FullScreenVertexProgram() {
  // With the constants of the drawing test, x is -1 + 8i - 4i^2, which gives -1, 3, -1 for i = 0,
  // 1, 2, and y is -1 - 2i + 2i^2, which gives -1, -1, 3. z stays 0 and w stays 1.
  ucode::Program program;
  std::vector<ucode::Alu> alus(3);
  alus[0].vector_opcode = 1;  // mul r1, r0.xxxx, r0.xxxx
  alus[0].vector_dest = 1;
  alus[0].vector_mask = 0b1111;
  alus[0].src = {ucode::AluOperand::Register(0, "xxxx"), ucode::AluOperand::Register(0, "xxxx"),
                 ucode::AluOperand::Register(0)};
  // r2 gets the constant and linear part, c1 + i c2. It and r1, the square of i, must both be
  // ready before the last instruction adds them up.
  alus[1].vector_opcode = 11;  // mad r2, r0.xxxx, c2, c1
  alus[1].vector_dest = 2;
  alus[1].vector_mask = 0b1111;
  alus[1].src = {ucode::AluOperand::Register(0, "xxxx"), ucode::AluOperand::Constant(2),
                 ucode::AluOperand::Constant(1)};
  alus[2].vector_opcode = 11;  // mad oPos, r1, c3, r2
  // As an export, destination 62 is the position. No interpolator is written, because the pixel
  // program paired with it reads constants only.
  alus[2].is_export = true;
  alus[2].vector_dest = 62;
  alus[2].vector_mask = 0b1111;
  alus[2].src = {ucode::AluOperand::Register(1), ucode::AluOperand::Constant(3),
                 ucode::AluOperand::Register(2)};
  // count has to match the number of instructions added below. sequence has two bits per
  // instruction, and zeros mark all three as ALU instructions rather than fetches.
  program.Add(ucode::Exec({.first_instruction = 0, .count = 3, .sequence = 0}, true));
  for (const ucode::Alu& alu : alus) program.AddInstruction(alu.Encode());
  return program.Build();
}

// Colour 0 = c0 * c1.
std::vector<std::uint32_t> ProductPixelProgram() {
  // A product needs two constants to arrive in the right places, so it tests more than exporting a
  // single one would.
  ucode::Program program;
  ucode::Alu mul;
  mul.vector_opcode = 1;
  mul.is_export = true;
  mul.vector_dest = 0;
  mul.vector_mask = 0b1111;
  // The multiplication takes two operands; the register only fills the third source slot.
  mul.src = {ucode::AluOperand::Constant(0), ucode::AluOperand::Constant(1),
             ucode::AluOperand::Register(0)};
  program.Add(ucode::Exec({.first_instruction = 0, .count = 1, .sequence = 0}, true));
  program.AddInstruction(mul.Encode());
  return program.Build();
}

// Catches what the interpreted pixel shader exports and keeps colour 0, dropping exports to other
// registers.
class ColorSink final : public graphics::ShaderInterpreter::ExportSink {
 public:
  // Four floats are copied from value whatever the mask says. That suits ProductPixelProgram,
  // which writes all four components.
  void Export(graphics::ucode::ExportRegister export_register, const float* value,
              std::uint32_t /*value_mask*/) override {
    if (std::uint32_t(export_register) == 0) std::memcpy(color, value, sizeof(color));
  }
  float color[4] = {};
};

// Null entries are skipped, so a list may include objects that were not created.
template <typename Interface>
void ReleaseAll(std::initializer_list<Interface*> objects) {
  for (Interface* object : objects) {
    if (object) object->Release();
  }
}

// Runs one pixel shader twice, through the interpreter and as a translated pipeline on the GPU,
// and compares the colours. The command list is recorded by hand, so the buffers, views and root
// arguments below have to match the layout the cache's root signature expects.
TEST_F(D3D12PipelineCacheVkd3dTest, ABuilderMadePairDrawsTheInterpretedColour) {
  auto backend = std::make_unique<D3D12BackendFixture>(std::move(provider_));
  ASSERT_TRUE(backend->ok());
  D3D12BackendCommandProcessor& processor = backend->processor();
  // The product is (0.25, 0.5, 0.75, 1.0): four different, non-zero values, so swapped channels
  // and pixels left at the black clear colour both fail the comparison.
  const float kPixelConstants[2][4] = {{0.5f, 0.25f, 1.0f, 2.0f}, {0.5f, 2.0f, 0.75f, 0.5f}};
  const float kVertexConstants[3][4] = {
      {-1.0f, -1.0f, 0.0f, 1.0f}, {8.0f, -2.0f, 0.0f, 0.0f}, {-4.0f, 2.0f, 0.0f, 0.0f}};
  backend->OnGpuThread([&] {
    PipelineCache& cache = *processor.pipeline_cache();
    const ui::d3d12::D3D12Provider& provider = *processor.GetD3D12Provider();
    ID3D12Device* device = provider.GetDevice();
    processor.WriteRegister(graphics::RB_MODECONTROL, 4);
    processor.WriteRegister(graphics::RB_SURFACE_INFO, 8);
    processor.WriteRegister(graphics::VGT_DRAW_INITIATOR, 4);
    // The low bits place the pixel shader's constants at 256 in the register file and the field
    // from bit 12 gives their extent. The shader's c0 is therefore SHADER_CONSTANT_256_X and the
    // three registers after it.
    processor.WriteRegister(graphics::SQ_PS_CONST, 256 | (255u << 12));
    // Source times one plus destination times zero: no blending.
    processor.WriteRegister(graphics::RB_BLENDCONTROL0, 1 | (1u << 16));
    // These register writes feed the interpreter, which reads the register file; the GPU gets the
    // same array through the upload buffer further down. Four registers make one constant, so c1.y
    // goes to offset 4 * 1 + 1 = 5.
    for (std::uint32_t c = 0; c < 2; ++c) {
      for (std::uint32_t i = 0; i < 4; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &kPixelConstants[c][i], 4);
        processor.WriteRegister(graphics::SHADER_CONSTANT_256_X + 4 * c + i, bits);
      }
    }
    const std::vector<std::uint32_t> vs_words = BigEndian(FullScreenVertexProgram());
    const std::vector<std::uint32_t> ps_words = BigEndian(ProductPixelProgram());
    D3D12Shader* vs = cache.LoadShader(graphics::xenos::ShaderType::kVertex, vs_words.data(),
                                       std::uint32_t(vs_words.size()));
    D3D12Shader* ps = cache.LoadShader(graphics::xenos::ShaderType::kPixel, ps_words.data(),
                                       std::uint32_t(ps_words.size()));
    auto* vertex = static_cast<Translation*>(vs->GetOrCreateTranslation(
        cache.shader_translator().GetDefaultVertexShaderModification(0)));
    auto* pixel = static_cast<Translation*>(ps->GetOrCreateTranslation(
        cache.shader_translator().GetDefaultPixelShaderModification(0)));
    const std::uint32_t formats[5] = {};
    void* handle = nullptr;
    ID3D12RootSignature* root_signature = nullptr;
    ASSERT_TRUE(cache.ConfigurePipeline(vertex, pixel, TriangleListResult(), 0, 0xF, 0b10,
                                        formats, &handle, &root_signature));
    // The test does not release the pipeline or the root signature, unlike the objects it creates
    // itself.
    ID3D12PipelineState* pipeline = PipelineCache::GetPipelineStateByHandle(handle);
    ASSERT_NE(pipeline, nullptr);

    // The interpreter's colour of the pixel shader.
    graphics::ShaderInterpreter interpreter(processor.register_file(),
                                            backend->runtime().memory(), nullptr);
    // The sink has to be attached before Execute and outlive it. One run stands for all pixels,
    // since the program depends on nothing but constants.
    ColorSink sink;
    interpreter.SetShader(*ps);
    interpreter.SetExportSink(&sink);
    ASSERT_TRUE(interpreter.Execute());

    // Constants: the system constants, the vertex and the pixel float
    // constants (only those the shader uses, in order), zeros for the rest.
    constexpr std::uint64_t kSlot = 4096;
    D3D12_HEAP_PROPERTIES upload_heap = {};
    upload_heap.Type = D3D12_HEAP_TYPE_UPLOAD;
    D3D12_HEAP_PROPERTIES default_heap = {};
    default_heap.Type = D3D12_HEAP_TYPE_DEFAULT;
    D3D12_HEAP_PROPERTIES readback_heap = {};
    readback_heap.Type = D3D12_HEAP_TYPE_READBACK;
    // D3D12 demands this shape for a buffer: height, depth, mip levels and sample count of 1, a
    // row-major layout, and the unknown format that the zeroed description already has.
    auto buffer_desc = [](std::uint64_t size, D3D12_RESOURCE_FLAGS flags) {
      D3D12_RESOURCE_DESC desc = {};
      desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
      desc.Width = size;
      desc.Height = 1;
      desc.DepthOrArraySize = 1;
      desc.MipLevels = 1;
      desc.SampleDesc.Count = 1;
      desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
      desc.Flags = flags;
      return desc;
    };
    ID3D12Resource* constants = nullptr;
    ID3D12Resource* memory_srv = nullptr;
    ID3D12Resource* memory_uav = nullptr;
    ID3D12Resource* target = nullptr;
    ID3D12Resource* readback = nullptr;
    ID3D12DescriptorHeap* view_heap = nullptr;
    ID3D12DescriptorHeap* rtv_heap = nullptr;
    // Four slots: system constants, vertex floats, pixel floats and zeros. A slot of 4096 bytes is
    // a multiple of 256, the alignment D3D12 requires of a constant buffer view's address.
    const D3D12_RESOURCE_DESC constants_desc = buffer_desc(4 * kSlot, D3D12_RESOURCE_FLAG_NONE);
    // Neither program fetches from memory, but the root signature has a table for the shared
    // memory views, so small buffers are made to give it valid descriptors.
    const D3D12_RESOURCE_DESC memory_desc = buffer_desc(256, D3D12_RESOURCE_FLAG_NONE);
    const D3D12_RESOURCE_DESC memory_uav_desc =
        buffer_desc(256, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
    // Eight rows of 256 bytes. A row of pixels takes only 8 * 4 = 32 bytes, but D3D12 requires the
    // row pitch of a texture copy to be a multiple of 256.
    const D3D12_RESOURCE_DESC readback_desc = buffer_desc(256 * 8, D3D12_RESOURCE_FLAG_NONE);
    D3D12_RESOURCE_DESC target_desc = {};
    target_desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    target_desc.Width = 8;
    target_desc.Height = 8;
    target_desc.DepthOrArraySize = 1;
    target_desc.MipLevels = 1;
    // Must agree with the render target format in the pipeline, which colour format 0 leads to.
    target_desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    target_desc.SampleDesc.Count = 1;
    target_desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
    // Room for the SRV followed by the UAV. The heap has to be shader-visible to be bound on a
    // command list; the render target heap is only read while recording and need not be.
    D3D12_DESCRIPTOR_HEAP_DESC view_heap_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 2,
                                                 D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    D3D12_DESCRIPTOR_HEAP_DESC rtv_heap_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 1,
                                                D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
    const IID resource_iid = __uuidof(ID3D12Resource);
    ASSERT_EQ(device->CreateCommittedResource(&upload_heap, D3D12_HEAP_FLAG_NONE,
                                              &constants_desc, D3D12_RESOURCE_STATE_GENERIC_READ,
                                              nullptr, resource_iid,
                                              reinterpret_cast<void**>(&constants)),
              S_OK);
    ASSERT_EQ(device->CreateCommittedResource(&upload_heap, D3D12_HEAP_FLAG_NONE, &memory_desc,
                                              D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                              resource_iid,
                                              reinterpret_cast<void**>(&memory_srv)),
              S_OK);
    // Upload heaps do not allow unordered access, so this buffer goes in the default heap, unlike
    // the one behind the SRV.
    ASSERT_EQ(device->CreateCommittedResource(&default_heap, D3D12_HEAP_FLAG_NONE,
                                              &memory_uav_desc,
                                              D3D12_RESOURCE_STATE_UNORDERED_ACCESS, nullptr,
                                              resource_iid,
                                              reinterpret_cast<void**>(&memory_uav)),
              S_OK);
    // The colour stays zero, the same as the black used to clear the target; a different clear
    // colour would draw a warning from the validation layer.
    D3D12_CLEAR_VALUE clear = {};
    clear.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    ASSERT_EQ(device->CreateCommittedResource(&default_heap, D3D12_HEAP_FLAG_NONE, &target_desc,
                                              D3D12_RESOURCE_STATE_RENDER_TARGET, &clear,
                                              resource_iid, reinterpret_cast<void**>(&target)),
              S_OK);
    ASSERT_EQ(device->CreateCommittedResource(&readback_heap, D3D12_HEAP_FLAG_NONE,
                                              &readback_desc, D3D12_RESOURCE_STATE_COPY_DEST,
                                              nullptr, resource_iid,
                                              reinterpret_cast<void**>(&readback)),
              S_OK);
    ASSERT_EQ(device->CreateDescriptorHeap(&view_heap_desc, __uuidof(ID3D12DescriptorHeap),
                                           reinterpret_cast<void**>(&view_heap)),
              S_OK);
    ASSERT_EQ(device->CreateDescriptorHeap(&rtv_heap_desc, __uuidof(ID3D12DescriptorHeap),
                                           reinterpret_cast<void**>(&rtv_heap)),
              S_OK);

    std::uint8_t* mapping = nullptr;
    ASSERT_EQ(constants->Map(0, nullptr, reinterpret_cast<void**>(&mapping)), S_OK);
    // Clears all four slots, which leaves the last one as the zeros for the fetch, bool and loop
    // constants.
    std::memset(mapping, 0, 4 * kSlot);
    graphics::DxbcShaderTranslator::SystemConstants system = {};
    // The alpha test always passes.
    system.flags = 7u << graphics::DxbcShaderTranslator::kSysFlag_AlphaTestFunction_Shift;
    // A scale of one with the offset left at zero passes the exported position through; a scale of
    // zero would collapse the triangle to a point.
    system.ndc_scale[0] = system.ndc_scale[1] = system.ndc_scale[2] = 1.0f;
    // The range is wide enough for the vertex indices 0 to 2 to pass unchanged.
    system.vertex_index_min_max[0] = 0;
    system.vertex_index_min_max[1] = 0xFFFFFF;
    // The bias is a factor on the exported colour, so it has to be one and not the zero left by
    // the initialisation.
    for (float& bias : system.color_exp_bias) bias = 1.0f;
    std::memcpy(mapping, &system, sizeof(system));
    // The constants are packed: the vertex program does not use c0, so c1 comes first at byte 0 of
    // the slot, then c2 at 16 and c3 at 32.
    std::memcpy(mapping + kSlot, kVertexConstants, sizeof(kVertexConstants));
    std::memcpy(mapping + 2 * kSlot, kPixelConstants, sizeof(kPixelConstants));
    constants->Unmap(0, nullptr);

    const UINT view_increment =
        device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    D3D12_CPU_DESCRIPTOR_HANDLE view_cpu = view_heap->GetCPUDescriptorHandleForHeapStart();
    D3D12_SHADER_RESOURCE_VIEW_DESC srv = {};
    srv.Format = DXGI_FORMAT_R32_TYPELESS;
    srv.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
    srv.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    // Raw views count 32-bit elements: 64 * 4 = 256 bytes, the whole buffer. The UAV below is
    // sized the same way.
    srv.Buffer.NumElements = 64;
    srv.Buffer.Flags = D3D12_BUFFER_SRV_FLAG_RAW;
    device->CreateShaderResourceView(memory_srv, &srv, view_cpu);
    D3D12_UNORDERED_ACCESS_VIEW_DESC uav = {};
    uav.Format = DXGI_FORMAT_R32_TYPELESS;
    uav.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
    uav.Buffer.NumElements = 64;
    uav.Buffer.Flags = D3D12_BUFFER_UAV_FLAG_RAW;
    // The UAV takes the second descriptor, right after the SRV, in the order the table at root
    // parameter 5 is laid out. The step between descriptors depends on the device and must be
    // queried.
    view_cpu.ptr += view_increment;
    device->CreateUnorderedAccessView(memory_uav, nullptr, &uav, view_cpu);
    const D3D12_CPU_DESCRIPTOR_HANDLE rtv = rtv_heap->GetCPUDescriptorHandleForHeapStart();
    device->CreateRenderTargetView(target, nullptr, rtv);

    const D3D12_GPU_VIRTUAL_ADDRESS base = constants->GetGPUVirtualAddress();
    // The readback buffer is mapped straight after this call, which relies on the commands having
    // finished on the GPU by the time it returns.
    RunD3D12Commands(provider, [&](ID3D12GraphicsCommandList* list) {
      const float black[4] = {};
      list->ClearRenderTargetView(rtv, black, 0, nullptr);
      list->OMSetRenderTargets(1, &rtv, FALSE, nullptr);
      const D3D12_VIEWPORT viewport = {0.0f, 0.0f, 8.0f, 8.0f, 0.0f, 1.0f};
      const D3D12_RECT scissor = {0, 0, 8, 8};
      list->RSSetViewports(1, &viewport);
      list->RSSetScissorRects(1, &scissor);
      // The heap has to be set before the descriptor table that points into it, and the root
      // signature before all root arguments, since setting a new one discards them.
      list->SetDescriptorHeaps(1, &view_heap);
      list->SetGraphicsRootSignature(root_signature);
      // Bindful order: fetch, vertex floats, pixel floats, system,
      // bool and loop constants, then the shared memory table.
      list->SetGraphicsRootConstantBufferView(0, base + 3 * kSlot);
      // Parameters follow the root signature and not the slot order: vertex floats are in slot 1,
      // pixel floats in slot 2 and system constants in slot 0, while parameters 0 and 4 share the
      // zeros in slot 3.
      list->SetGraphicsRootConstantBufferView(1, base + kSlot);
      list->SetGraphicsRootConstantBufferView(2, base + 2 * kSlot);
      list->SetGraphicsRootConstantBufferView(3, base);
      list->SetGraphicsRootConstantBufferView(4, base + 3 * kSlot);
      list->SetGraphicsRootDescriptorTable(5, view_heap->GetGPUDescriptorHandleForHeapStart());
      list->SetPipelineState(pipeline);
      list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
      // No vertex buffer is bound, as the positions come from the vertex index alone. The triangle
      // covers the whole viewport, its long edge just touching the corner at (1, 1), so all 64
      // pixels are drawn.
      list->DrawInstanced(3, 1, 0, 0);
      // The target was created as a render target and must become a copy source before
      // CopyTextureRegion reads it; the readback buffer is in the copy destination state from the
      // start.
      D3D12_RESOURCE_BARRIER barrier = {};
      barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
      barrier.Transition.pResource = target;
      barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
      barrier.Transition.StateBefore = D3D12_RESOURCE_STATE_RENDER_TARGET;
      barrier.Transition.StateAfter = D3D12_RESOURCE_STATE_COPY_SOURCE;
      list->ResourceBarrier(1, &barrier);
      D3D12_TEXTURE_COPY_LOCATION source = {};
      source.pResource = target;
      source.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
      D3D12_TEXTURE_COPY_LOCATION destination = {};
      destination.pResource = readback;
      destination.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
      destination.PlacedFootprint.Footprint = {DXGI_FORMAT_R8G8B8A8_UNORM, 8, 8, 1, 256};
      list->CopyTextureRegion(&destination, 0, 0, 0, &source, nullptr);
    });

    std::uint8_t* pixels = nullptr;
    ASSERT_EQ(readback->Map(0, nullptr, reinterpret_cast<void**>(&pixels)), S_OK);
    // Nine points, taking in the corners, edges and middle, are enough to notice a triangle that
    // does not fill the target.
    for (std::uint32_t y : {0u, 4u, 7u}) {
      for (std::uint32_t x : {0u, 3u, 7u}) {
        SCOPED_TRACE(testing::Message() << x << ", " << y);
        for (std::uint32_t c = 0; c < 4; ++c) {
          // The target stores values from 0 to 1 in 8 bits, hence the clamp and the factor of 255.
          // Green is 0.5 * 255 = 127.5, which may be stored as 127 or 128, so a difference of one
          // is allowed. At x = 3, y = 4 it is read from byte 4 * 256 + 3 * 4 + 1 = 1037.
          const float expected = std::clamp(sink.color[c], 0.0f, 1.0f) * 255.0f;
          EXPECT_NEAR(float(pixels[y * 256 + x * 4 + c]), expected, 1.0f) << c;
        }
      }
    }
    readback->Unmap(0, nullptr);
    // Released only after the commands have run, because D3D12 does not keep resources alive for
    // work still in progress on the GPU.
    ReleaseAll<ID3D12Resource>({constants, memory_srv, memory_uav, target, readback});
    ReleaseAll<ID3D12DescriptorHeap>({view_heap, rtv_heap});
  });
  backend.reset();
}

}  // namespace
}  // namespace qel::test
