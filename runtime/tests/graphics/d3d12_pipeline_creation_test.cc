// Direct3D 12 pipeline states made by the pipeline cache: what the
// description turns into over the recording fake device (including what
// vkd3d cannot show: rasterizer-ordered views, two-sample emulation), and
// pipelines created on vkd3d and lavapipe with the validation layer on.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../ui/d3d12/d3d12_test_fixture.h"
#include "d3d12_pipeline_cache_test_util.h"
#include "d3d12_shaders.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"

namespace qel::test {
namespace {

namespace shaders = ui::d3d12::shaders;
using RuntimeDescription = PipelineCacheTestAccess::RuntimeDescription;
using HostType = graphics::Shader::HostVertexShaderType;

// Checks which Direct3D 12 pipeline descriptions come out of guest registers, shader translations
// and draw parameters, and that a real driver accepts some of them. In the fake device tests, Make
// builds the cache, LoadShaders fills the shared shader pointers, register writes set the guest
// state, and Configure passes a Draw to ConfigurePipeline and returns the recorded pipeline for
// comparison. Settings and device capabilities are put in place before Make, and the steps that
// use the cache run in a lambda given to Gpu. The last test uses a full backend and calls
// ConfigurePipeline itself.
template <std::size_t kSize>
bool IsShader(const D3D12_SHADER_BYTECODE& bytecode, const std::uint32_t (&code)[kSize]) {
  return bytecode.BytecodeLength == sizeof(code) && bytecode.pShaderBytecode &&
         !std::memcmp(bytecode.pShaderBytecode, code, sizeof(code));
}
// Overload for shaders held as bytes at run time, such as a translation's binary. The length is
// compared first, so memcmp does not read past either buffer, and a null bytecode pointer gives
// false even when both lengths are zero.
bool IsShader(const D3D12_SHADER_BYTECODE& bytecode, const std::vector<std::uint8_t>& code) {
  return bytecode.BytecodeLength == code.size() && bytecode.pShaderBytecode &&
         !std::memcmp(bytecode.pShaderBytecode, code.data(), code.size());
}

class D3D12PipelineCreationTest : public D3D12PipelineCacheTest {
 protected:
  // One draw's arguments to ConfigurePipeline. The defaults describe a triangle list with a pixel
  // shader, depth and stencil off, and colour target 0 bound with all four channels written.
  struct Draw {
    bool pixel_shader = true;
    // Bit 0 enables stencil, bit 1 the depth test and bit 2 depth writes; the depth comparison
    // starts at bit 4. For example, 0b110 | (1u << 4) is a less-than test with writes.
    std::uint32_t depth_control = 0;
    // Four bits for each colour target, target 0 lowest: 0x35 writes channels 0x5 of target 0 and
    // 0x3 of target 1.
    std::uint32_t color_mask = 0xF;
    // Bit 0 stands for the depth buffer and bit 1 + n for colour target n, so 0b10 is colour
    // target 0 alone and 0b11 adds depth.
    std::uint32_t bound = 0b10;
    // Indexed like the bits of bound: entry 0 is the depth format and entry 1 + n the format of
    // colour target n.
    std::uint32_t formats[5] = {};
    graphics::PrimitiveProcessor::ProcessingResult result = TriangleListResult();
  };
  // Needs the cache that Make builds and has to run before Configure, which reads these members.
  // Tests that call Make for each row call this again each time, so that the pointers belong to
  // the current cache.
  void LoadShaders() {
    vertex_shader_ = LoadVertex();
    pixel_shader_ = LoadPixel();
    vertex_ = VertexTranslation(vertex_shader_);
    pixel_ = PixelTranslation(pixel_shader_);
  }
  // The fake pipeline ConfigurePipeline made for the draw, or null.
  FakeD3D12PipelineState* Configure(const Draw& draw, bool* configured = nullptr) {
    // The handle is opaque to the caller. It is turned into the pipeline state by
    // GetPipelineStateByHandle, and just after ConfigurePipeline has succeeded.
    void* handle = nullptr;
    ID3D12RootSignature* root_signature = nullptr;
    const bool done = cache().ConfigurePipeline(
        vertex_, draw.pixel_shader ? pixel_ : nullptr, draw.result, draw.depth_control,
        draw.color_mask, draw.bound, draw.formats, &handle, &root_signature);
    // Lets a caller tell a refused draw from one that was accepted but has no pipeline state,
    // since both return null.
    if (configured) *configured = done;
    return done ? FakeOf(PipelineCache::GetPipelineStateByHandle(handle)) : nullptr;
  }

  D3D12Shader* vertex_shader_ = nullptr;
  D3D12Shader* pixel_shader_ = nullptr;
  Translation* vertex_ = nullptr;
  Translation* pixel_ = nullptr;
};

TEST_F(D3D12PipelineCreationTest, NoRasterizationHasNoPixelShaderDepthOrStencil) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    LoadShaders();
    SetDrawable();
    // Comes after SetDrawable so that this value is the one in force when the draw is configured.
    Reg(graphics::RB_MODECONTROL, 0);
    Draw draw;
    draw.pixel_shader = false;
    draw.bound = 0b11;
    // Asks for stencil, the depth test, depth writes and a less-equal comparison, with a depth
    // buffer bound. The disabled states expected below therefore come from the mode register and
    // not from an idle depth setup.
    draw.depth_control = 0b111 | (3u << 4);
    FakeD3D12PipelineState* pipeline = Configure(draw);
    ASSERT_NE(pipeline, nullptr);
    const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc = pipeline->graphics();
    EXPECT_EQ(desc.PS.BytecodeLength, 0u);
    EXPECT_FALSE(desc.DepthStencilState.DepthEnable);
    EXPECT_FALSE(desc.DepthStencilState.StencilEnable);
    EXPECT_EQ(desc.NumRenderTargets, 0u);
    EXPECT_EQ(desc.RasterizerState.CullMode, D3D12_CULL_MODE_NONE);
    // The vertex stage stays even though nothing is rasterized.
    EXPECT_TRUE(IsShader(desc.VS, vertex_->translated_binary()));
    EXPECT_EQ(desc.PrimitiveTopologyType, D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE);
    // Without a pixel shader, the name has no PS part.
    EXPECT_EQ(pipeline->name(),
              fmt::format("VS {:016X}", vertex_shader_->ucode_data_hash()));
  });
}

TEST_F(D3D12PipelineCreationTest, SampleCountsAndTheTwoSampleEmulation) {
  struct Row {
    const char* name;
    const char* path;
    bool native_2x;
    // Base-two logarithm of the guest sample count: 0, 1 and 2 mean one, two and four samples.
    std::uint32_t samples_log2;
    std::uint32_t count;
    // Two samples emulated on a four-sample target use mask 0x9, binary 1001, which leaves samples
    // 0 and 3 active. The other rows keep all mask bits set.
    std::uint32_t mask;
    // Nonzero in the interlock rows, which have no multisampled target and set the rasterizer's
    // sample count instead. Zero means that nothing is forced.
    std::uint32_t forced;
  };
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
    // Both settings last for one row and are set before Make, so each row gets a cache built for
    // its own path and two-sample support.
    ScopedSetting path("render_target_path_d3d12", row.path);
    ScopedSetting native("native_2x_msaa", row.native_2x ? "true" : "false");
    FakeD3D12DeviceCaps caps;
    caps.rasterizer_ordered_views = true;
    // Two samples are offered by the device in all rows, so the emulated row comes from the
    // setting and not from a missing capability.
    caps.sample_counts = {1, 2, 4};
    ASSERT_TRUE(Make(caps));
    Gpu([&] {
      // Confirms that the setting took effect; otherwise the two-sample rows could test the wrong
      // branch.
      ASSERT_EQ(render_targets().msaa_2x_supported(), row.native_2x);
      LoadShaders();
      SetDrawable();
      // The sample count field starts at bit 16, above the pitch of 1280. Two samples give 1280 |
      // 0x10000.
      Reg(graphics::RB_SURFACE_INFO, 1280 | (row.samples_log2 << 16));
      Draw draw;
      draw.bound = 0b10;
      FakeD3D12PipelineState* pipeline = Configure(draw);
      ASSERT_NE(pipeline, nullptr);
      const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc = pipeline->graphics();
      EXPECT_EQ(desc.SampleDesc.Count, row.count);
      EXPECT_EQ(desc.SampleMask, row.mask);
      EXPECT_EQ(desc.RasterizerState.ForcedSampleCount, row.forced);
      if (row.forced) {
        // The interlock path draws into no render target.
        EXPECT_EQ(desc.NumRenderTargets, 0u);
        EXPECT_EQ(desc.DSVFormat, DXGI_FORMAT_UNKNOWN);
      } else {
        EXPECT_EQ(desc.NumRenderTargets, 1u);
        EXPECT_EQ(desc.RTVFormats[0], DXGI_FORMAT_R8G8B8A8_UNORM);
      }
    });
  }
}

TEST_F(D3D12PipelineCreationTest, InterlockDrawsWithoutAPixelShaderTakeTheDepthOnlyOne) {
  ScopedSetting path("render_target_path_d3d12", "rov");
  FakeD3D12DeviceCaps caps;
  caps.rasterizer_ordered_views = true;
  ASSERT_TRUE(Make(caps));
  Gpu([&] {
    // Shows that the cache built the shader at all, so a failure further down means that the draw
    // did not pick it.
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

TEST_F(D3D12PipelineCreationTest, UnsupportedDescriptionsGiveNullSilently) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    LoadShaders();
    SetDrawable();
    Draw draw;
    RuntimeDescription base;
    // Takes a valid description from the cache without creating a pipeline. Each row then spoils a
    // copy of it.
    ASSERT_TRUE(PipelineCacheTestAccess::Describe(cache(), vertex_, pixel_, draw.result, 0, 0xF,
                                                  0b10, draw.formats, base));
    // Both shaders are translated beforehand, so that the refusals below come from the altered
    // fields and not from a missing translation.
    ASSERT_TRUE(PipelineCacheTestAccess::Translate(cache(), *vertex_));
    ASSERT_TRUE(PipelineCacheTestAccess::Translate(cache(), *pixel_));
    struct Row {
      const char* name;
      std::uint32_t host_type;
      // Read according to the host type: a primitive topology for type 0 and a tessellation mode
      // for the domain types. The last two rows use topology 2 so that the sample count or the
      // colour format is what gets refused.
      std::uint32_t topology_or_tessellation;
      // The value 3 stands for 2^3 = 8 samples.
      std::uint32_t sample_count_log2;
      std::uint32_t color_format;
    };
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
      RuntimeDescription runtime = base;
      // The host type is a field packed inside the modification value, so it is unpacked, changed
      // and stored back, which leaves the other fields as they were.
      Modification modification(runtime.description.vs_modification);
      modification.vertex.host_vertex_shader_type = row.host_type;
      runtime.description.vs_modification = modification.value;
      runtime.description.state.topology_or_tessellation = row.topology_or_tessellation;
      runtime.description.state.sample_count_log2 = row.sample_count_log2;
      runtime.description.targets[0].color_format = row.color_format;
      // Counted before the attempt and compared after it, to show that the description is refused
      // before the device is asked for a pipeline.
      const std::uint32_t made = device_->uses("CreateGraphicsPipelineState");
      LogCapture log;
      EXPECT_EQ(PipelineCacheTestAccess::Create(cache(), runtime), nullptr);
      EXPECT_EQ(device_->uses("CreateGraphicsPipelineState"), made);
      EXPECT_EQ(log.Count(spdlog::level::err, ""), 0);
    }
    // And the untranslated: logged.
    D3D12Shader* other = LoadPixel({.constant = 3});
    // The other pixel shader was loaded with a different constant and never passed to Translate.
    // Its translation and its hash are replaced together to keep the description consistent, while
    // the vertex shader stays translated, so the message has to name the pixel shader.
    RuntimeDescription untranslated = base;
    untranslated.pixel_shader = PixelTranslation(other);
    untranslated.description.ps_ucode_hash = other->ucode_data_hash();
    LogCapture log;
    EXPECT_EQ(PipelineCacheTestAccess::Create(cache(), untranslated), nullptr);
    EXPECT_EQ(log.Count(spdlog::level::err,
                        fmt::format("Pixel shader {:016X} not translated",
                                    other->ucode_data_hash())),
              1);
  });
}

TEST_F(D3D12PipelineCreationTest, DepthStencilStateAndFormats) {
  struct Row {
    const char* name;
    std::uint32_t depth_control;
    std::uint32_t depth_format;
    bool depth_enable;
    D3D12_DEPTH_WRITE_MASK write_mask;
    // Compared, like the write mask, just for rows with depth enabled. The zero in the first two
    // rows is a filler and not an expected function.
    D3D12_COMPARISON_FUNC func;
    bool stencil_enable;
    DXGI_FORMAT dsv;
  };
  // Stencil on: fail zero (1), pass replace (2), depth-fail incr-clamp (3),
  // compare less-equal (3).
  const std::uint32_t kStencil = 0b1 | (3u << 8) | (1u << 11) | (2u << 14) | (3u << 17);
  // An always-passing test without writes has no effect, so depth is switched off. In the first
  // row that leaves the depth buffer unused and its format unknown; in the second, stencil still
  // needs it, so the format stays. "Never" keeps depth enabled, because it rejects pixels. Depth
  // format 0 becomes the D24 format and 1 the D32 float one.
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
      // The read mask sits in bits 8 to 15 and the write mask in bits 16 to 23. They have no bits
      // in common, so swapping them would show.
      Reg(graphics::RB_STENCILREFMASK, (0xF0u << 8) | (0x0Fu << 16));
      Draw draw;
      draw.bound = 0b11;
      draw.depth_control = row.depth_control;
      draw.formats[0] = row.depth_format;
      FakeD3D12PipelineState* pipeline = Configure(draw);
      ASSERT_NE(pipeline, nullptr);
      const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc = pipeline->graphics();
      const D3D12_DEPTH_STENCIL_DESC& ds = desc.DepthStencilState;
      EXPECT_EQ(bool(ds.DepthEnable), row.depth_enable);
      if (row.depth_enable) {
        EXPECT_EQ(ds.DepthWriteMask, row.write_mask);
        EXPECT_EQ(ds.DepthFunc, row.func);
      }
      EXPECT_EQ(bool(ds.StencilEnable), row.stencil_enable);
      if (row.stencil_enable) {
        EXPECT_EQ(ds.StencilReadMask, 0xF0);
        EXPECT_EQ(ds.StencilWriteMask, 0x0F);
        EXPECT_EQ(ds.FrontFace.StencilFailOp, D3D12_STENCIL_OP_ZERO);
        EXPECT_EQ(ds.FrontFace.StencilPassOp, D3D12_STENCIL_OP_REPLACE);
        EXPECT_EQ(ds.FrontFace.StencilDepthFailOp, D3D12_STENCIL_OP_INCR_SAT);
        EXPECT_EQ(ds.FrontFace.StencilFunc, D3D12_COMPARISON_FUNC_LESS_EQUAL);
        // No back-face stencil: the back face copies the front.
        EXPECT_EQ(ds.BackFace.StencilPassOp, D3D12_STENCIL_OP_REPLACE);
        EXPECT_EQ(ds.BackFace.StencilFunc, D3D12_COMPARISON_FUNC_LESS_EQUAL);
      }
      EXPECT_EQ(desc.DSVFormat, row.dsv);
    }
  });
}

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
  // The first two rows differ in the rounding setting alone. Each of the last three changes one
  // condition of the rounding row: depth enabled, float24 depth format, or conversion in the pixel
  // shader. Losing any one of them leaves the draw without a pixel shader.
  const Row rows[] = {
      {"rounding", "true", "true", 0b110 | (1u << 4), 1, 'R'},
      {"truncating", "true", "false", 0b110 | (1u << 4), 1, 'T'},
      {"depth off", "true", "true", 0, 1, '-'},
      {"unorm24 depth", "true", "true", 0b110 | (1u << 4), 0, '-'},
      {"not converted", "false", "true", 0b110 | (1u << 4), 1, '-'},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Fixes the render target path, because on the interlock path a draw without a pixel shader
    // takes the depth-only shader instead.
    ScopedSetting path("render_target_path_d3d12", "rtv");
    ScopedSetting convert("depth_float24_convert_in_pixel_shader", row.convert);
    ScopedSetting round("depth_float24_round", row.round);
    // Built again for each row, after the settings, so that the cache sees this row's conversion
    // and rounding.
    ASSERT_TRUE(Make());
    Gpu([&] {
      LoadShaders();
      SetDrawable();
      Draw draw;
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

TEST_F(D3D12PipelineCreationTest, BlendRasterizerAndName) {
  // The two factors differ so that the depth bias check can tell which one is used: 0.125 * 3 =
  // 0.375, where the horizontal factor would give 0.25.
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
    RegFloat(graphics::PA_SU_POLY_OFFSET_FRONT_SCALE, 2.0f);
    // Bit 16 disables clipping, which shows up below as DepthClipEnable being false.
    Reg(graphics::PA_CL_CLIP_CNTL, 1u << 16);
    // Target 0: constant colour, one minus destination alpha, reverse
    // subtract; alpha: saturated source alpha, zero, minimum.
    Reg(graphics::RB_BLENDCONTROL0,
        12 | (11u << 8) | (4u << 5) | (16u << 16) | (0u << 24) | (2u << 21));
    Draw draw;
    // Binds colour targets 0 and 1 without depth. Their formats are entries 1 and 2, and the
    // expected results show 14 becoming R32_FLOAT and 3 becoming R16G16B16A16_FLOAT.
    draw.bound = 0b110;
    draw.formats[1] = 14;
    draw.formats[2] = 3;
    draw.color_mask = 0x35;
    // Source factor one for colour and alpha, with the zero bits elsewhere meaning a zero
    // destination factor and addition. That returns the source unchanged, which is why blending is
    // expected to be off for target 1.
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
    // Needed because the two targets blend differently; without it, Direct3D 12 applies the state
    // of target 0 to all of them.
    EXPECT_TRUE(desc.BlendState.IndependentBlendEnable);
    EXPECT_EQ(desc.NumRenderTargets, 2u);
    EXPECT_EQ(desc.RTVFormats[0], DXGI_FORMAT_R32_FLOAT);
    EXPECT_EQ(desc.RTVFormats[1], DXGI_FORMAT_R16G16B16A16_FLOAT);
    // Fields of RB_BLENDCONTROL0 and their results: colour source 12 is the blend factor, colour
    // destination 11 is inverse destination alpha and operation 4 is reverse subtract; alpha
    // source 16 is saturated source alpha, destination 0 is zero and operation 2 is minimum.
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
    EXPECT_EQ(t1.RenderTargetWriteMask, 0x3);
    EXPECT_EQ(pipeline->name(), fmt::format("VS {:016X}, PS {:016X}",
                                            vertex_shader_->ucode_data_hash(),
                                            pixel_shader_->ucode_data_hash()));
  });
}

TEST_F(D3D12PipelineCreationTest, TessellationTakesTheBuiltInStages) {
  using graphics::xenos::TessellationMode;
  // Each shader is kept as a pointer with its size in bytes, because the built-in arrays have
  // different lengths and could not share one array type.
  struct Row {
    HostType type;
    TessellationMode mode;
    const std::uint32_t* vs;
    std::size_t vs_size;
    const std::uint32_t* hs;
    std::size_t hs_size;
  };
// Expands to two initializers, the pointer and the byte size. The size has to be taken from the
// array's name, since sizeof on the stored pointer would give the size of a pointer.
#define QEL_SHADER(name) shaders::name, sizeof(shaders::name)
  // The vertex stage depends on whether the mode is adaptive. The hull shader depends on the
  // domain, the mode and the control points: three or four for the control-point types, one for
  // the patch types. Adaptive rows use patch types, as the control-point ones are refused.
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
      // Joins type and mode into one number, because two rows share a type and differ in mode.
      SCOPED_TRACE(std::uint32_t(row.type) * 10 + std::uint32_t(row.mode));
      // The host type is part of the translation's modification, so each row needs its own
      // translation of the same guest shader. Configure picks it up through vertex_.
      vertex_ = TranslationOf(vertex_shader_,
                              cache().shader_translator().GetDefaultVertexShaderModification(
                                  0, row.type));
      Draw draw;
      draw.result.host_vertex_shader_type = row.type;
      draw.result.tessellation_mode = row.mode;
      draw.result.host_primitive_type = graphics::xenos::PrimitiveType::kTrianglePatch;
      FakeD3D12PipelineState* pipeline = Configure(draw);
      ASSERT_NE(pipeline, nullptr);
      const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc = pipeline->graphics();
      EXPECT_EQ(desc.PrimitiveTopologyType, D3D12_PRIMITIVE_TOPOLOGY_TYPE_PATCH);
      // Under tessellation the translated guest vertex shader runs as the domain shader, and
      // built-in shaders fill the vertex and hull stages.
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

TEST_F(D3D12PipelineCacheVkd3dTest, TranslatedAndTessellatedPipelinesAreCreated) {
  auto backend = std::make_unique<D3D12BackendFixture>(std::move(provider_));
  ASSERT_TRUE(backend->ok());
  D3D12BackendCommandProcessor& processor = backend->processor();
  backend->OnGpuThread([&] {
    PipelineCache& cache = *processor.pipeline_cache();
    // This fixture has no SetDrawable, so the registers are written by hand. The mode has to be
    // nonzero here, because 0 would mean no rasterization, and a surface value of 1280 leaves the
    // sample field at zero, which is one sample.
    processor.WriteRegister(graphics::RB_MODECONTROL, 4);
    processor.WriteRegister(graphics::RB_SURFACE_INFO, 1280);
    processor.WriteRegister(graphics::VGT_DRAW_INITIATOR, 4);
    // The guest programs are put into big-endian order before loading, and LoadShader is given
    // their length in 32-bit words, not bytes.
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
    const Row rows[] = {
        {HostType::kVertex, graphics::xenos::TessellationMode::kDiscrete},
        {HostType::kTriangleDomainCPIndexed, graphics::xenos::TessellationMode::kDiscrete},
        {HostType::kQuadDomainPatchIndexed, graphics::xenos::TessellationMode::kContinuous},
        {HostType::kTriangleDomainPatchIndexed, graphics::xenos::TessellationMode::kAdaptive},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(std::uint32_t(row.type));
      // Translations are fetched by modification, so each host type gets its own from the one
      // loaded vertex shader. The pixel shader's modification is the same for all rows.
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
      // Created inside the loop, so that an error is counted against the row that caused it.
      LogCapture log;
      // A failed ASSERT returns from this lambda alone: the remaining rows are skipped, but the
      // backend is still destroyed below.
      ASSERT_TRUE(cache.ConfigurePipeline(vertex, pixel, result, 0, 0xF, 0b10, formats, &handle,
                                          &root_signature));
      EXPECT_NE(root_signature, nullptr);
      EXPECT_NE(PipelineCache::GetPipelineStateByHandle(handle), nullptr);
      EXPECT_EQ(log.Count(spdlog::level::err, ""), 0);
    }
  });
  backend.reset();
}

}  // namespace
}  // namespace qel::test
