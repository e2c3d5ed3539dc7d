// The pipeline set: the sample count the MSAA setting asks for, which
// changes rebuild the families, the photo chain's fate, the showcase's
// self-disabling, the sticky failure, the shared binding layout and the
// output view.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "capture/stores/native_scene_settings.h"
#include "native_frame_fixture.h"
#include "qel/core/cvar.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "renderer/binding_layouts.h"

namespace sorvane::native_scene::test {
namespace {

// What a family builder saw when it ran.
struct Build {
  int family = 0;
  bool hdr = false;
  std::uint32_t hdr_format = 0;
  std::uint32_t samples = 0;
  bool showcase = false;
};
// Kept at namespace scope because the family recorders are plain functions with no object to write
// to. SetUp and TearDown both empty it, so that one test's builds don't count in the next.
std::vector<Build> builds;
// Families are numbered 0 to 6, so -1 matches none of them and lets the whole run succeed.
int failing_family = -1;

// Reads GpuState and not the settings, so an entry shows the key that was in force when the family
// ran. The entry is pushed before the result is chosen, so a failing family is recorded too: with
// failing_family = 3 the list ends at four entries.
template <int kFamily> bool RecordFamily(const NativeGuestOutputRenderContext&) {
  builds.push_back({kFamily, GpuState().hdr_mode, GpuState().hdr_format, GpuState().msaa_samples,
                    IsShowcaseActive()});
  return kFamily != failing_family;
}

bool TargetsReady(const NativeGuestOutputRenderContext&) { return true; }

// A recorder's place in the first list has to equal its template argument, because the tests
// compare builds[i].family with i to check the build order.
const PipelineSteps kRecordingSteps = {
    {RecordFamily<0>, RecordFamily<1>, RecordFamily<2>, RecordFamily<3>, RecordFamily<4>,
     RecordFamily<5>, RecordFamily<6>},
    TargetsReady,
    TargetsReady,
    TargetsReady,
    TargetsReady,
    TargetsReady,
    TargetsReady,
};

class PipelineSetTest : public NativeFrameTest {
 protected:
  void SetUp() override {
    NativeFrameTest::SetUp();
    // Installed once the base fixture is set up, so that EnsurePipeline runs the recorders in
    // place of the real builders and the device sees no family work.
    SetPipelineStepsForTesting(&kRecordingSteps);
    builds.clear();
    failing_family = -1;
  }
  void TearDown() override {
    builds.clear();
    failing_family = -1;
    NativeFrameTest::TearDown();
  }

  // Fills the photo chain with nine pipelines of the device.
  std::vector<const void*> MakePhotoChain() {
    const nrhi::BindingLayoutDesc layout;
    const nrhi::ShaderDesc shader;
    nrhi::GraphicsPipelineDesc desc;
    desc.binding_layout = device_.CreateBindingLayout(layout);
    desc.vertex_shader = device_.CreateShader(shader);
    desc.pixel_shader = device_.CreateShader(shader);
    PhotoFxChain& chain = PhotoFxChainState();
    std::vector<const void*> pipelines;
    // The loop variable is a reference to the chain's own pointer, so the new pipeline lands in
    // its slot. The returned list keeps slot order, which lets a test compare it directly with the
    // device's list of destroyed objects.
    for (nrhi::Pipeline*& pipeline : chain.pipelines) {
      pipeline = device_.CreateGraphicsPipeline(desc);
      pipelines.push_back(pipeline);
    }
    chain.ready = true;
    // Forgets the creations above, so that a later count of DestroyPipeline calls starts at zero.
    device_.ClearRecords();
    return pipelines;
  }
};

// The setting is first rounded down to 1, 2, 4 or 8 and then lowered to a count the device
// supports. On a device with {1, 4}, a setting of 8 gives 4, and a setting of 2 gives 1, as the
// count isn't raised to 4.
TEST_F(PipelineSetTest, TheMsaaSettingAsksForASampleCountTheDeviceLowers) {
  struct Row {
    std::int32_t setting;
    bool only_one_and_four;
    std::uint32_t samples;
  } rows[] = {
      {3, false, 2}, {6, false, 4}, {8, false, 8}, {1, false, 1}, {8, true, 4}, {2, true, 1},
  };
  qel::test::ScopedSetting hdr("sorvane_native_render_scene_hdr", "false");
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.setting << (row.only_one_and_four ? " {1,4}" : ""));
    // Each row has its own device, so state built on the previous one has to go first. The steps
    // are installed again after the reset, so that the row doesn't depend on what the reset does
    // to them.
    ResetRendererState();
    SetPipelineStepsForTesting(&kRecordingSteps);
    qel::test::RecordingNrhiDevice device;
    // Has to come before EnsurePipeline, which is where the requested count meets the device's
    // list.
    if (row.only_one_and_four) device.SetSupportedSampleCounts({1, 4});
    NativeGuestOutputRenderContext context = Context();
    context.device = &device;
    context.output = device.MakeOutputTexture(64, 64, nrhi::Format::RGBA8_UNORM);
    qel::test::ScopedSetting msaa("sorvane_native_render_scene_msaa", std::to_string(row.setting));
    qel::test::LogCapture log;
    ASSERT_TRUE(EnsurePipeline(context));
    EXPECT_EQ(GpuState().msaa_samples, row.samples);
    EXPECT_EQ(log.Count(spdlog::level::info,
                        "native-scene: pipelines created (MSAA x" + std::to_string(row.samples) +
                            ", classic)",
                        "core"),
              1);
  }
  // These calls take no device, so they show the rounding alone: 7 drops to 4, and a negative
  // setting counts as 1.
  EXPECT_EQ(RequestedMsaaSamples(3), 2u);
  EXPECT_EQ(RequestedMsaaSamples(7), 4u);
  EXPECT_EQ(RequestedMsaaSamples(-5), 1u);
}

TEST_F(PipelineSetTest, ThePackedHdrFormatRebuildsEveryFamilyOnlyWithHdrOn) {
  qel::test::ScopedSetting packed("sorvane_native_render_scene_hdr_packed", "true");
  {
    qel::test::ScopedSetting hdr("sorvane_native_render_scene_hdr", "false");
    ASSERT_TRUE(EnsurePipeline(Context()));
    EXPECT_EQ(builds.size(), 7u);
    builds.clear();
    // Shadows the outer value until the block ends. With HDR off the packed choice isn't part of
    // what the families are built for, so the second call finds nothing to do.
    qel::test::ScopedSetting unpacked("sorvane_native_render_scene_hdr_packed", "false");
    ASSERT_TRUE(EnsurePipeline(Context()));
    EXPECT_TRUE(builds.empty());
  }

  struct Step {
    const char* packed;
    std::uint32_t format;
  } steps[] = {{"true", 19}, {"false", 18}, {"true", 19}};
  // Turning HDR on is a change by itself, so the first step rebuilds although the packed setting
  // is "true" as before. The later steps rebuild because the format number changes.
  qel::test::ScopedSetting hdr("sorvane_native_render_scene_hdr", "true");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.packed);
    builds.clear();
    qel::test::ScopedSetting toggle("sorvane_native_render_scene_hdr_packed", step.packed);
    ASSERT_TRUE(EnsurePipeline(Context()));
    ASSERT_EQ(builds.size(), 7u);
    for (int family = 0; family < 7; ++family) {
      EXPECT_EQ(builds[family].family, family);
      EXPECT_TRUE(builds[family].hdr);
      EXPECT_EQ(builds[family].hdr_format, step.format);
    }
  }
  // The steady path builds nothing.
  builds.clear();
  qel::test::ScopedSetting same("sorvane_native_render_scene_hdr_packed", "true");
  ASSERT_TRUE(EnsurePipeline(Context()));
  EXPECT_TRUE(builds.empty());
}

TEST_F(PipelineSetTest, AShowcaseToggleKeepsThePhotoChainAndAnMsaaChangeDropsIt) {
  qel::test::ScopedSetting hdr("sorvane_native_render_scene_hdr", "true");
  qel::test::ScopedSetting msaa("sorvane_native_render_scene_msaa", "4");
  ASSERT_TRUE(EnsurePipeline(Context()));
  // Made after the first EnsurePipeline, so that the initial build can't touch the chain and
  // whatever happens to it comes from the two changes below.
  const std::vector<const void*> chain = MakePhotoChain();
  builds.clear();

  qel::test::LogCapture log;
  SetShowcaseWanted(true);
  ASSERT_TRUE(EnsurePipeline(Context()));
  EXPECT_EQ(builds.size(), 7u);
  EXPECT_TRUE(builds.back().showcase);
  EXPECT_TRUE(PhotoFxChainState().ready);
  // The recording families create no pipelines, so a destroyed one could only have come from the
  // photo chain.
  EXPECT_EQ(device_.CallCount("DestroyPipeline"), 0u);
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "native-scene: pipelines created (MSAA x4, HDR, showcase variants)", "core"),
            1);

  builds.clear();
  qel::test::ScopedSetting more("sorvane_native_render_scene_msaa", "8");
  ASSERT_TRUE(EnsurePipeline(Context()));
  EXPECT_EQ(builds.size(), 7u);
  EXPECT_FALSE(PhotoFxChainState().ready);
  // The comparison covers order as well as content: the nine pipelines go in slot order, once
  // each. The slots must then be null, or a later teardown would destroy the same pointers again.
  EXPECT_EQ(device_.destroyed(), chain);
  for (nrhi::Pipeline* pipeline : PhotoFxChainState().pipelines) EXPECT_EQ(pipeline, nullptr);
}

TEST_F(PipelineSetTest, AFamilyFailureSwitchesAnActiveShowcaseOff) {
  qel::test::ScopedSetting showcase("sorvane_native_render_scene_showcase", "true");
  SetShowcaseWanted(true);
  failing_family = 3;
  qel::test::LogCapture log;
  EXPECT_FALSE(EnsurePipeline(Context()));
  // Families 0, 1 and 2 succeed and 3 fails, and the run stops there without reaching 4 to 6.
  EXPECT_EQ(builds.size(), 4u);
  EXPECT_TRUE(builds.back().showcase);
  EXPECT_FALSE(QEL_FLAG(sorvane_native_render_scene_showcase));
  // The setting, the wish and the active state all have to drop. If one stayed on, the next frame
  // could ask for the same failing variants again.
  EXPECT_FALSE(IsShowcaseWanted());
  EXPECT_FALSE(IsShowcaseActive());
  EXPECT_EQ(log.Count("pipelines created"), 0);

  // The next build makes the plain variants.
  failing_family = -1;
  builds.clear();
  // Succeeds without a ResetSceneFailure call, so a failure under an active showcase doesn't leave
  // the sticky flag set.
  ASSERT_TRUE(EnsurePipeline(Context()));
  ASSERT_EQ(builds.size(), 7u);
  EXPECT_FALSE(builds.front().showcase);
}

TEST_F(PipelineSetTest, TheStickyFlagStopsEveryBuildBeforeTheDevice) {
  SetSceneFailure();
  EXPECT_FALSE(EnsurePipeline(Context()));
  EXPECT_TRUE(device_.calls().empty());
  EXPECT_TRUE(builds.empty());
  // The check comes so early that even the context's device hasn't been stored yet.
  EXPECT_EQ(GpuState().device, nullptr);
}

TEST_F(PipelineSetTest, AFailedBindingLayoutSetsTheStickyFlag) {
  device_.FailCreation(qel::test::NrhiObject::kBindingLayout, 0);
  qel::test::LogCapture log;
  EXPECT_FALSE(EnsurePipeline(Context()));
  EXPECT_TRUE(HasSceneFailure());
  EXPECT_EQ(log.Count(spdlog::level::err, "native-scene: root signature creation failed", "core"),
            1);
  ASSERT_EQ(device_.layout_descs().size(), 1u);
  const nrhi::BindingLayoutDesc& asked = device_.layout_descs()[0];
  const nrhi::BindingLayoutDesc expected = SceneBindingLayoutDesc();
  // Asserted, not expected, because the loop below indexes both arrays up to this count. The
  // refused request is still recorded, which is what makes it readable here.
  ASSERT_EQ(asked.param_count, expected.param_count);
  for (std::uint32_t i = 0; i < expected.param_count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(asked.params[i].kind, expected.params[i].kind);
    EXPECT_EQ(asked.params[i].shader_register, expected.params[i].shader_register);
    EXPECT_EQ(asked.params[i].count, expected.params[i].count);
    EXPECT_EQ(asked.params[i].visibility, expected.params[i].visibility);
  }
  ASSERT_EQ(asked.sampler_count, expected.sampler_count);
  for (std::uint32_t i = 0; i < expected.sampler_count; ++i) {
    // Samplers are compared as raw bytes, so a field added to their struct is covered without a
    // change here.
    EXPECT_EQ(std::memcmp(&asked.samplers[i], &expected.samplers[i], sizeof(asked.samplers[i])), 0);
  }
  EXPECT_EQ(asked.flags, expected.flags);
  EXPECT_TRUE(builds.empty());

  // Cleared, the next frame retries and keeps the layout for good.
  device_.ClearRecords();
  ResetSceneFailure();
  // The first call makes the layout, as the scripted refusal was for creation 0 alone. The second
  // finds it in place, so the count below stays at one.
  ASSERT_TRUE(EnsurePipeline(Context()));
  ASSERT_TRUE(EnsurePipeline(Context()));
  EXPECT_EQ(device_.CallCount("CreateBindingLayout"), 1u);
  EXPECT_NE(GpuState().scene_layout, nullptr);
}

TEST_F(PipelineSetTest, ANewOutputTextureGetsANewViewAndTheSameOneKeepsIt) {
  ASSERT_TRUE(EnsurePipeline(Context()));
  ASSERT_EQ(device_.view_descs().size(), 1u);
  const qel::test::RecordedViewDesc& made = device_.view_descs()[0];
  EXPECT_EQ(made.texture, output_);
  EXPECT_EQ(made.desc.kind, nrhi::TextureViewDesc::kKind2D);
  EXPECT_EQ(made.desc.format, nrhi::Format::NONE);
  EXPECT_EQ(made.desc.first_mip, 0u);
  EXPECT_EQ(made.desc.mip_count, 1u);
  nrhi::TextureView* first = OutputView();
  ASSERT_NE(first, nullptr);

  ASSERT_TRUE(EnsurePipeline(Context()));
  EXPECT_EQ(device_.CallCount("CreateTextureView"), 1u);
  EXPECT_EQ(OutputView(), first);

  // Another output image of the same format: a new view, the old one gone,
  // and no family rebuilt.
  builds.clear();
  output_ = device_.MakeOutputTexture(1280, 720, nrhi::Format::RGB10A2_UNORM);
  ASSERT_TRUE(EnsurePipeline(Context()));
  EXPECT_EQ(device_.CallCount("CreateTextureView"), 2u);
  // The list holds exactly one entry, so replacing the output cost the old view and nothing else.
  EXPECT_EQ(device_.destroyed(), std::vector<const void*>{first});
  EXPECT_NE(OutputView(), first);
  EXPECT_NE(OutputView(), nullptr);
  EXPECT_TRUE(builds.empty());

  // A new output format rebuilds the families.
  output_ = device_.MakeOutputTexture(1280, 720, nrhi::Format::RGBA8_UNORM);
  ASSERT_TRUE(EnsurePipeline(Context()));
  EXPECT_EQ(builds.size(), 7u);
}

}  // namespace
}  // namespace sorvane::native_scene::test

namespace sorvane::native_scene::test {
namespace {

TEST(HideHeadMeshSetting, OnByDefaultAndTrueOnlyForItsThreeTexts) {
  EXPECT_TRUE(QEL_FLAG(sorvane_vr_hide_head_mesh));
  const std::vector<std::string> vr = qel::cvar::ListFlagsByCategory("Sorvane VR");
  EXPECT_NE(std::find(vr.begin(), vr.end(), "sorvane_vr_hide_head_mesh"), vr.end());
  struct Row {
    const char* text;
    bool value;
  } rows[] = {{"1", true},     {"yes", true}, {"true", true},
              {"True", false}, {"on", false}, {"", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // Texts that read as false are still accepted by the setter. The match is exact and case
    // sensitive: "true" turns the flag on, while "True" and "on" turn it off.
    ASSERT_TRUE(qel::cvar::SetFlagByName("sorvane_vr_hide_head_mesh", row.text));
    EXPECT_EQ(QEL_FLAG(sorvane_vr_hide_head_mesh), row.value);
  }
  // The last row leaves the flag off and a plain TEST has no fixture to undo that, so the default
  // is put back for the tests that follow.
  qel::cvar::ResetToDefault("sorvane_vr_hide_head_mesh");
}

}  // namespace
}  // namespace sorvane::native_scene::test
