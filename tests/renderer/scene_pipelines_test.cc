// The scene pipeline family on the recording device: the eight pipelines'
// states for each key, the shaders and variant rows they are made from,
// what a rebuild destroys, and which failures stop the frame.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "native_frame_fixture.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "renderer/scene_pipelines.h"

namespace sorvane::native_scene::test {
namespace {

using Desc = nrhi::GraphicsPipelineDesc;

// Stands in for each of the other steps and reports success, so what EnsurePipeline returns in
// these tests depends on EnsureScenePsoFamily.
bool Ready(const NativeGuestOutputRenderContext&) { return true; }

// The scene family alone, in its place in the frame.
const PipelineSteps kSceneOnly = {
    {EnsureScenePsoFamily, Ready, Ready, Ready, Ready, Ready, Ready},
    Ready,
    Ready,
    Ready,
    Ready,
    Ready,
    Ready,
};

// The eight in creation order: the gpu_state member each lands in and the
// states it must have.
struct Expected {
  const char* name;
  // A pointer to member rather than an address: it is applied to GpuState() at the moment of each
  // check, so one constant table works across resets and devices.
  nrhi::Pipeline* GpuSceneState::*slot;
  bool blend;
  bool depth_test;
  bool depth_write;
  std::uint32_t cull;
  // Selects the target the pipeline must be made for: R8_UNORM with one sample when set, else the
  // scene format and sample count of the key.
  bool outline_mask;
};
// The index is part of the contract. Entry i is compared with the i-th recorded description, with
// the i-th object a rebuild destroys, and with the creation index told to fail, so a change in
// creation order has to be made here and in the failure rows too.
constexpr Expected kExpected[] = {
    {"opaque", &GpuSceneState::pso_opaque, false, true, true, Desc::kCullNone, false},
    {"opaque culled", &GpuSceneState::pso_opaque_cull_back, false, true, true, Desc::kCullFront,
     false},
    {"blended", &GpuSceneState::pso_blend, true, true, false, Desc::kCullNone, false},
    {"blended depth-writing", &GpuSceneState::pso_blend_zwrite, true, true, true, Desc::kCullNone,
     false},
    {"blended culled back", &GpuSceneState::pso_blend_cull_back, true, true, false, Desc::kCullBack,
     false},
    {"blended culled front", &GpuSceneState::pso_blend_cull_front, true, true, false,
     Desc::kCullFront, false},
    {"depthless", &GpuSceneState::pso_opaque_no_depth, false, false, false, Desc::kCullNone, false},
    {"outline mask", &GpuSceneState::pso_outline_mask, false, false, false, Desc::kCullNone, true},
};

class ScenePipelinesTest : public NativeFrameTest {
 protected:
  void SetUp() override {
    NativeFrameTest::SetUp();
    // Passed by address, which is why kSceneOnly is a namespace-scope constant that outlives each
    // test.
    SetPipelineStepsForTesting(&kSceneOnly);
  }
};

// Goes through EnsurePipeline, unlike the other tests here, which call the family step directly.
// Each row has its own device and so its own records, which lets the shader and pipeline counts be
// exact.
TEST_F(ScenePipelinesTest, MakesTheEightForEachKeyFromTheVariantRows) {
  struct Row {
    bool hdr;
    // Set together with hdr in the last row. There it changes the format from RGBA16_FLOAT to
    // R11G11B10_FLOAT but adds no define, so both HDR formats expect HDR=1.
    bool packed;
    bool showcase;
    const char* msaa;
    nrhi::Format scene_format;
    std::uint32_t samples;
    // The pixel shader's defines in their exact order, HDR before SHOWCASE, joined by a semicolon.
    // The sample count does not appear in them.
    const char* defines;
  } rows[] = {
      {false, false, false, "1", nrhi::Format::RGB10A2_UNORM, 1, ""},
      {true, false, false, "4", nrhi::Format::RGBA16_FLOAT, 4, "HDR=1"},
      {false, false, true, "8", nrhi::Format::RGB10A2_UNORM, 8, "SHOWCASE=1"},
      {true, true, true, "2", nrhi::Format::R11G11B10_FLOAT, 2, "HDR=1;SHOWCASE=1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("defines \"") + row.defines + "\"");
    // The previous row's device ended with its loop pass, so no pointer it handed out may remain
    // in the renderer's state.
    ResetRendererState();
    // Set again after the reset, so that this row runs the scene step alone whatever the reset
    // leaves installed.
    SetPipelineStepsForTesting(&kSceneOnly);
    qel::test::RecordingNrhiDevice device;
    NativeGuestOutputRenderContext context = Context();
    context.device = &device;
    // The output has the same format in every row, while the HDR rows expect other formats for the
    // scene: the scene format follows the settings, not the output.
    context.output = device.MakeOutputTexture(64, 64, nrhi::Format::RGB10A2_UNORM);
    qel::test::ScopedSetting hdr("sorvane_native_render_scene_hdr", row.hdr ? "true" : "false");
    qel::test::ScopedSetting packed("sorvane_native_render_scene_hdr_packed",
                                    row.packed ? "true" : "false");
    qel::test::ScopedSetting msaa("sorvane_native_render_scene_msaa", row.msaa);
    SetShowcaseWanted(row.showcase);
    qel::test::LogCapture log;
    // Fatal on failure, because the checks below index into what the device recorded.
    ASSERT_TRUE(EnsurePipeline(context));
    EXPECT_FALSE(HasSceneFailure());
    EXPECT_EQ(log.Count(spdlog::level::warn, "native-scene:"), 0);

    // The vertex shader never takes defines; both come from the program's
    // rows (a Vulkan device refuses a description without SPIR-V).
    const auto& shaders = device.shader_descs();
    // Two shaders serve all eight pipelines; a count above two would mean that something is
    // compiled again for each pipeline.
    ASSERT_EQ(shaders.size(), 2u);
    EXPECT_EQ(shaders[0].stage, nrhi::ShaderDesc::kStageVertex);
    EXPECT_EQ(shaders[0].entry_point, "vs_main");
    EXPECT_EQ(shaders[0].defines, "");
    EXPECT_EQ(shaders[1].stage, nrhi::ShaderDesc::kStagePixel);
    EXPECT_EQ(shaders[1].entry_point, "ps_main");
    EXPECT_EQ(shaders[1].defines, row.defines);
    for (const auto& shader : shaders) {
      EXPECT_EQ(shader.name, "scene.hlsl");
      EXPECT_FALSE(shader.hlsl_source.empty());
      EXPECT_NE(shader.spirv_code, nullptr);
      EXPECT_GT(shader.spirv_size, 0u);
    }

    const auto& descs = device.pipeline_descs();
    // Has to hold before the loop, which uses one index for both the recorded descriptions and
    // kExpected.
    ASSERT_EQ(descs.size(), std::size(kExpected));
    for (std::size_t i = 0; i < descs.size(); ++i) {
      const Expected& expected = kExpected[i];
      const Desc& desc = descs[i];
      SCOPED_TRACE(expected.name);
      EXPECT_NE(GpuState().*expected.slot, nullptr);
      EXPECT_EQ(desc.binding_layout, GpuState().scene_layout);
      EXPECT_EQ(desc.input_element_count, kSceneVertexElementCount);
      // Compares addresses: each description must point at the shared array itself. Its contents
      // are therefore checked once, after the rows.
      EXPECT_EQ(desc.input_elements, kSceneVertexElements);
      // The last element starts at byte 48 and holds two floats, 48 + 8 = 56.
      EXPECT_EQ(desc.vertex_stride, 56u);
      EXPECT_EQ(desc.blend_enable, expected.blend);
      // Factors matter just where blending is on. Colour is weighted by source alpha, but alpha
      // itself is added unweighted: source alpha 0.25 over destination alpha 0.5 gives 0.25 + 0.5
      // * 0.75 = 0.625.
      if (expected.blend) {
        EXPECT_EQ(desc.src_color_blend, Desc::kBlendSrcAlpha);
        EXPECT_EQ(desc.dst_color_blend, Desc::kBlendInvSrcAlpha);
        EXPECT_EQ(desc.color_blend_op, Desc::kBlendOpAdd);
        EXPECT_EQ(desc.src_alpha_blend, Desc::kBlendOne);
        EXPECT_EQ(desc.dst_alpha_blend, Desc::kBlendInvSrcAlpha);
        EXPECT_EQ(desc.alpha_blend_op, Desc::kBlendOpAdd);
      }
      EXPECT_EQ(desc.color_write_mask, Desc::kWriteAll);
      EXPECT_EQ(desc.depth_test, expected.depth_test);
      EXPECT_EQ(desc.depth_write, expected.depth_write);
      if (expected.depth_test) {
        EXPECT_EQ(desc.depth_compare, Desc::kCompareLess);
      }
      // A pipeline without a depth test must also be made without a depth format, so it fits
      // passes that bind no depth target.
      EXPECT_EQ(desc.depth_format,
                expected.depth_test ? nrhi::Format::D32_FLOAT : nrhi::Format::NONE);
      EXPECT_EQ(desc.cull_mode, expected.cull);
      EXPECT_TRUE(desc.depth_clip);
      EXPECT_EQ(desc.color_format,
                expected.outline_mask ? nrhi::Format::R8_UNORM : row.scene_format);
      // The mask stays at one sample even in the row where the scene has eight.
      EXPECT_EQ(desc.sample_count, expected.outline_mask ? 1u : row.samples);
    }
  }

  // The vertex layout: locations 0 to 6 in order, 56 bytes.
  struct Element {
    const char* semantic;
    // Counts within a semantic name, not over the layout: TEXCOORD 2 sits at location 6, after
    // NORMAL.
    std::uint32_t index;
    nrhi::Format format;
    // Tightly packed, each offset being the previous one plus its size: 12 + 8 = 20, 20 + 8 = 28,
    // 28 + 4 = 32, 32 + 4 = 36, 36 + 12 = 48.
    std::uint32_t offset;
  } elements[] = {
      {"POSITION", 0, nrhi::Format::RGB32_FLOAT, 0},
      {"TEXCOORD", 0, nrhi::Format::RG32_FLOAT, 12},
      {"TEXCOORD", 1, nrhi::Format::RG32_FLOAT, 20},
      {"BLENDWEIGHT", 0, nrhi::Format::RGBA8_UNORM, 28},
      {"BLENDINDICES", 0, nrhi::Format::RGBA8_UINT, 32},
      {"NORMAL", 0, nrhi::Format::RGB32_FLOAT, 36},
      {"TEXCOORD", 2, nrhi::Format::RG32_FLOAT, 48},
  };
  // Bounded by the renderer's own count, so an element added there needs a row in the table above.
  for (std::uint32_t i = 0; i < kSceneVertexElementCount; ++i) {
    SCOPED_TRACE(testing::Message() << "element " << i);
    EXPECT_STREQ(kSceneVertexElements[i].semantic_name, elements[i].semantic);
    EXPECT_EQ(kSceneVertexElements[i].semantic_index, elements[i].index);
    EXPECT_EQ(kSceneVertexElements[i].location, i);
    EXPECT_EQ(kSceneVertexElements[i].format, elements[i].format);
    EXPECT_EQ(kSceneVertexElements[i].offset, elements[i].offset);
  }
}

TEST_F(ScenePipelinesTest, ARebuildDestroysTheEightAndTheShadersStayOnlyInThePipelines) {
  const NativeGuestOutputRenderContext context = Context();
  // The step is called directly, with nothing before it to make the layout its pipelines refer to.
  GpuState().scene_layout = device_.CreateBindingLayout(nrhi::BindingLayoutDesc{});
  device_.ClearRecords();
  ASSERT_TRUE(EnsureScenePsoFamily(context));
  std::vector<const void*> first;
  // Keeps the old pointers, since the second build overwrites the slots.
  for (const Expected& expected : kExpected) first.push_back(GpuState().*expected.slot);
  // The shaders went right after the pipelines were made.
  ASSERT_EQ(device_.destroyed().size(), 2u);
  EXPECT_EQ(device_.CallCount("DestroyShader"), 2u);

  // Starts the records afresh, so index 0 of the destroyed list is the first object the rebuild
  // releases.
  device_.ClearRecords();
  ASSERT_TRUE(EnsureScenePsoFamily(context));
  const auto& destroyed = device_.destroyed();
  // Ten objects: the eight old pipelines in creation order, then the two shaders of the second
  // build.
  ASSERT_EQ(destroyed.size(), first.size() + 2);
  for (std::size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(kExpected[i].name);
    EXPECT_EQ(destroyed[i], first[i]);
    EXPECT_NE(GpuState().*kExpected[i].slot, first[i]);
  }
}

TEST_F(ScenePipelinesTest, OnlyTheOpaqueBlendedAndDepthlessPipelinesAreRequired) {
  constexpr const char* kCullBack = "native-scene: cull-back PSO creation failed";
  constexpr const char* kOutline = "native-scene: outline mask PSO creation failed";
  constexpr const char* kRequired = "native-scene: PSO creation failed";
  struct Row {
    std::uint32_t failing;  // creation index, kExpected order
    bool result;
    // Null both for a required pipeline, which logs an error instead, and for indices 3 to 5,
    // whose failure is tolerated without a warning.
    const char* warning;
  } rows[] = {
      {0, false, nullptr}, {1, true, kCullBack}, {2, false, nullptr}, {3, true, nullptr},
      {4, true, nullptr},  {5, true, nullptr},   {6, false, nullptr}, {7, true, kOutline},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(kExpected[row.failing].name);
    ResetRendererState();
    qel::test::RecordingNrhiDevice device;
    // The index counts pipelines from zero on this new device, so it has to be set before the step
    // runs.
    device.FailCreation(qel::test::NrhiObject::kPipeline, row.failing);
    NativeGuestOutputRenderContext context = Context();
    context.device = &device;
    GpuState().scene_layout = device.CreateBindingLayout(nrhi::BindingLayoutDesc{});
    qel::test::LogCapture log;
    EXPECT_EQ(EnsureScenePsoFamily(context), row.result);
    EXPECT_EQ(HasSceneFailure(), !row.result);
    EXPECT_EQ(log.Count(spdlog::level::err, kRequired, "core"), row.result ? 0 : 1);
    // Counts by the common prefix, so a second, unexpected warning would show up here; the next
    // check tells which warning it was.
    EXPECT_EQ(log.Count(spdlog::level::warn, "native-scene:", "core"), row.warning ? 1 : 0);
    if (row.warning) {
      EXPECT_EQ(log.Count(spdlog::level::warn, row.warning, "core"), 1);
    }
    // All eight were attempted; only the failing one is missing.
    EXPECT_EQ(device.CallCount("CreateGraphicsPipeline"), 8u);
    for (std::uint32_t i = 0; i < std::size(kExpected); ++i) {
      // Holds in both directions. With index 2 failing the step returns false, yet the other seven
      // slots are filled.
      EXPECT_EQ(GpuState().*kExpected[i].slot == nullptr, i == row.failing) << kExpected[i].name;
    }
    EXPECT_EQ(device.CallCount("DestroyShader"), 2u);
  }
}

TEST_F(ScenePipelinesTest, AMissingShaderStopsBeforeAnyPipeline) {
  // Creation order: 0 is the vertex shader, 1 the pixel shader.
  for (std::uint32_t failing : {0u, 1u}) {
    SCOPED_TRACE(failing == 0 ? "vertex" : "pixel");
    ResetRendererState();
    qel::test::RecordingNrhiDevice device;
    device.FailCreation(qel::test::NrhiObject::kShader, failing);
    NativeGuestOutputRenderContext context = Context();
    context.device = &device;
    qel::test::LogCapture log;
    EXPECT_FALSE(EnsureScenePsoFamily(context));
    EXPECT_TRUE(HasSceneFailure());
    EXPECT_EQ(log.Count(spdlog::level::err, "native-scene: shader compile failed", "core"), 1);
    EXPECT_EQ(device.CallCount("CreateGraphicsPipeline"), 0u);
    // The shader that was made does not leak.
    EXPECT_EQ(device.CallCount("CreateShader"), 2u);
    // One and not two: the creation that failed left nothing to destroy.
    EXPECT_EQ(device.CallCount("DestroyShader"), 1u);
    for (const Expected& expected : kExpected) EXPECT_EQ(GpuState().*expected.slot, nullptr);
  }
}

}  // namespace
}  // namespace sorvane::native_scene::test
