// Whole native frames through the frame callback on both devices with a
// scripted VR bridge and body: once the render-owned body is posed, the
// local skater's shadow in the atlas takes the pose the body gives its
// shadow palette, not the pose the game drew. The raw atlas is read back.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "capture/guest/guarded_guest_read.h"
#include "gpu_scene_release.h"
#include "native_frame_fixture.h"
#include "qel_test/native_frame_harness.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/vulkan_environment.h"
#include "renderer/frame/shader_table_compiler.h"
#include "renderer/frame_stats.h"
#include "renderer/hooks/vr_frame_link.h"
#include "renderer/renderer_state.h"
#include "renderer/resources/texture_serving.h"
#include "renderer/scene/scene_item_draw.h"
#include "renderer/scene/scene_pass.h"
#include "renderer/scene_pipelines.h"
#include "scene/body_query_link.h"
#include "scene/frame/scene_state.h"
#include "scene/overlay_publication.h"
#include "vr/body/body_render_ops.h"
#include "vr/body/body_state.h"
#include "vr/body/presentation/scene_item_vr.h"
#include "vr/body/presentation/vr_presentation.h"

namespace sorvane::native_scene::test {
namespace {

using vr::body_ik::BodyRenderOps;
using vr::body_ik::RegisterBodyRenderOps;
using vr::body_ik::ResetBodyStateForTesting;

using qel::test::NativeFrameHarness;
using Backend = NativeFrameHarness::Backend;

constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 32;
constexpr std::uint32_t kTile = 64;
constexpr std::uint32_t kSkater = 0x4100;
constexpr std::uint32_t kMesh = 0x50000;
// The body's shadow pose moves the skater along the light's x by this much
// (clip units of the tile).
constexpr float kShadowPoseShift = 0.5f;
// Enough frames for the presentation gate to see a stable body.
constexpr int kMaxFrames = 40;

struct Vertex {
  float position[3] = {};
  float uv[2] = {};
  float uv2[2] = {};
  std::uint8_t weights[4] = {};
  std::uint8_t indices[4] = {};
  float normal[3] = {};
  float uv3[2] = {};
};
static_assert(sizeof(Vertex) == kSceneVertexStride);

// A quad of half-size 0.25 about the origin, every vertex on bone 0.
const float kQuad[4][2] = {{-0.25f, -0.25f}, {0.25f, -0.25f}, {0.25f, 0.25f}, {-0.25f, 0.25f}};
const std::uint16_t kIndices[6] = {0, 1, 2, 0, 2, 3};

// The scripted bridge: stereo with valid views and a tracking carrier.
VrFrameRecord StereoBegin(const NativeGuestOutputRenderContext&, const float*, const float*,
                          const float*, bool) {
  VrFrameRecord record;
  record.stereo = true;
  record.views_valid = true;
  record.eye_width = static_cast<float>(kWidth / 2);
  for (VrEyeFrame& eye : record.eyes) eye.view_proj = kIdentityMatrix;
  record.has_camera_override = true;
  record.camera_override = kIdentityMatrix;
  return record;
}

int finalized_frames = 0;
int shadow_palettes = 0;

bool IsSkater(std::uint32_t ctx) { return ctx == kSkater; }

// The scripted body: it begins and finalizes whenever asked, and its shadow
// pose moves bone 0.
void RegisterScriptedBody() {
  BodyRenderOps body;
  body.is_skater_sample_source = &IsSkater;
  body.begin_render_owned_upper_body_internal = [](const Matrix&, bool, bool) { return true; };
  body.finalize_render_owned_upper_body_internal = [] {
    ++finalized_frames;
    return true;
  };
  RegisterBodyRenderOps(body);
  BodyQueryLink query;
  query.is_skater_sample_source = &IsSkater;
  query.is_skater_body_palette = [](std::uint32_t ctx, std::uint32_t) { return ctx == kSkater; };
  RegisterBodyQueryLink(query);
  VrFrameLink bridge;
  bridge.begin = &StereoBegin;
  RegisterVrFrameLink(bridge);
  RegisterVrFrameHooks({PresentVrFrame, ClearVrPresentationLatches});
  VrItemHooks items{VrIdentityOf, AdjustVrItemWorld, AdjustVrItemPalette, ApplyVrHeadRules};
  items.prepare_shadow_palette = [](std::uint32_t ctx, std::uint32_t mesh, float* bones,
                                    std::uint32_t count) {
    if (ctx != kSkater || mesh != kMesh || count < 1) return false;
    ++shadow_palettes;
    bones[3] += kShadowPoseShift;
    return true;
  };
  RegisterVrItemHooks(items);
}

void UnregisterScriptedBody() {
  RegisterBodyRenderOps({});
  RegisterBodyQueryLink({});
  RegisterVrFrameLink({});
  RegisterVrFrameHooks({});
  RegisterVrItemHooks({});
}

class VrShadowPixelsTest : public qel::test::VulkanTest,
                           public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    InstallGuardedReadHandler();
    Reset();
    shader_table::Install(&NativeShaderTable());
    harness_ = std::make_unique<NativeFrameHarness>(GetParam());
    device_ = harness_->device();
    ASSERT_NE(device_, nullptr);
    finalized_frames = 0;
    shadow_palettes = 0;
    RegisterScriptedBody();
  }
  void TearDown() override {
    UnregisterScriptedBody();
    if (device_) ReleaseGpuSceneObjects(device_);
    harness_.reset();
    Reset();
    UninstallGuardedReadHandler();
    VulkanTest::TearDown();
  }
  static void Reset() {
    ResetRendererState();
    ResetSceneStateForTesting();
    ResetBodyStateForTesting();
  }

  // The skater's mesh, resident as a worker commit leaves it.
  void MakeResident() {
    std::vector<Vertex> vertices(4);
    for (int i = 0; i < 4; ++i) {
      vertices[i].position[0] = kQuad[i][0];
      vertices[i].position[1] = kQuad[i][1];
      vertices[i].weights[0] = 255;
      vertices[i].normal[2] = 1.0f;
    }
    MeshEntry entry;
    nrhi::BufferDesc desc;
    desc.memory = nrhi::MemoryKind::kUpload;
    desc.usage = nrhi::BufferDesc::kUsageVertexIndex;
    desc.size = sizeof(Vertex) * 4;
    entry.vertex_buffer = device_->CreateBuffer(desc);
    desc.size = sizeof(kIndices);
    entry.index_buffer = device_->CreateBuffer(desc);
    ASSERT_NE(entry.vertex_buffer, nullptr);
    ASSERT_NE(entry.index_buffer, nullptr);
    std::memcpy(device_->MapBuffer(entry.vertex_buffer), vertices.data(), sizeof(Vertex) * 4);
    std::memcpy(device_->MapBuffer(entry.index_buffer), kIndices, sizeof(kIndices));
    entry.vertex_view = {entry.vertex_buffer, 0, sizeof(Vertex) * 4, kSceneVertexStride};
    entry.index_view = {entry.index_buffer, 0, sizeof(kIndices)};
    entry.fingerprint = kMesh;
    GpuState().mesh_store[kMesh] = std::move(entry);
  }

  // The local skater alone, one bone at the identity, under light rows that
  // map world x and y to the tiles' clip x and y at depth 0.5.
  static void PublishSkaterScene() {
    FrameScene scene;
    scene.view_proj[0] = scene.view_proj[5] = scene.view_proj[10] = scene.view_proj[15] = 1.0f;
    scene.shadow_rows_valid = true;
    const float x[4] = {1, 0, 0, 0}, y[4] = {0, 1, 0, 0}, z[4] = {0, 0, 0, 0.5f};
    const float cascade[4] = {1, 1, 0, 0};
    std::memcpy(scene.shadow_rows[0], x, sizeof(x));
    std::memcpy(scene.shadow_rows[1], cascade, sizeof(cascade));
    std::memcpy(scene.shadow_rows[2], cascade, sizeof(cascade));
    std::memcpy(scene.shadow_rows[3], y, sizeof(y));
    std::memcpy(scene.shadow_rows[4], z, sizeof(z));
    scene.shadow_rows[10][0] = 1.0f;  // exposure
    DrawItem item;
    item.ctx = kSkater;
    item.mesh = kMesh;
    item.fp = kMesh;
    item.ib_count = 6;
    item.skinned = 1;
    item.fade = 1.0f;
    item.bones = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    item.world[0] = item.world[5] = item.world[10] = item.world[15] = 1.0f;
    item.bounds_min[0] = item.bounds_min[1] = -0.25f;
    item.bounds_max[0] = item.bounds_max[1] = 0.25f;
    item.draws.push_back({4, 0, 0, 6});
    scene.items.push_back(item);
    PublishFrameScene(std::move(scene));
  }

  static qel::test::GuestAddressSpace& GuestSpace() {
    static qel::test::GuestAddressSpace space;
    return space;
  }

  std::unique_ptr<NativeFrameHarness> harness_;
  nrhi::Device* device_ = nullptr;
};

// Whether the caster covers the texel of tile 0 at clip x `u`, y 0: the
// caster writes (light depth, 0) over the (1, 1) clear.
bool Covered(const std::vector<std::uint8_t>& atlas, float u) {
  const auto px = static_cast<std::uint32_t>((u * 0.5f + 0.5f) * kTile);
  const std::uint32_t py = kTile / 2;
  std::uint16_t depth, uncovered;
  std::memcpy(&depth, &atlas[(py * 3 * kTile + px) * 4], 2);
  std::memcpy(&uncovered, &atlas[(py * 3 * kTile + px) * 4 + 2], 2);
  EXPECT_TRUE(depth == 0xFFFF || (depth > 0x7000 && depth < 0x9000)) << depth;
  return uncovered == 0 && depth < 0xFFFF;
}

TEST_P(VrShadowPixelsTest, TheLocalSkatersShadowFollowsThePosedBody) {
  qel::test::ScopedSetting scene_on("sorvane_native_render_scene", "true");
  qel::test::ScopedSetting overlay("sorvane_native_render_scene_2d", "false");
  qel::test::ScopedSetting hdr("sorvane_native_render_scene_hdr", "false");
  qel::test::ScopedSetting msaa("sorvane_native_render_scene_msaa", "1");
  qel::test::ScopedSetting splines("sorvane_native_render_scene_splines", "false");
  qel::test::ScopedSetting tile("sorvane_native_render_scene_shadow_tile", "64");
  QueueMeshPrewarm(GuestSpace().base(), 0x1000);
  ASSERT_NO_FATAL_FAILURE(MakeResident());
  PublishSkaterScene();

  // Frames until the body is posed; each shadow before that is the game's.
  std::vector<std::uint8_t> atlas;
  bool posed_frame = false;
  for (int frame = 0; frame < kMaxFrames && !posed_frame; ++frame) {
    SCOPED_TRACE(frame);
    const NativeGuestOutputRenderContext* context = harness_->BeginFrame(kWidth, kHeight);
    ASSERT_NE(context, nullptr);
    const int finalized_before = finalized_frames;
    ASSERT_TRUE(RenderScene(*context, nullptr));
    posed_frame = finalized_frames > finalized_before;
    nrhi::Texture* raw = GpuState().shadow_targets.atlas_raw;
    ASSERT_NE(raw, nullptr);
    ASSERT_TRUE(GpuState().shadow_targets.atlas_in_shader_read);
    std::vector<std::vector<std::uint8_t>> texels =
        harness_->EndFrame({{raw, nrhi::ResourceState::kPixelShaderRead}});
    ASSERT_EQ(texels.size(), 1u);
    ASSERT_EQ(texels[0].size(), 3u * kTile * kTile * 4u);
    atlas = std::move(texels[0]);
    if (!posed_frame) {
      EXPECT_TRUE(Covered(atlas, 0.0f));
      EXPECT_FALSE(Covered(atlas, kShadowPoseShift));
    }
  }
  ASSERT_TRUE(posed_frame) << "the body was never posed";
  EXPECT_GE(shadow_palettes, 1);
  // The posed frame's shadow: moved with the body's shadow pose.
  EXPECT_FALSE(Covered(atlas, 0.0f));
  EXPECT_TRUE(Covered(atlas, kShadowPoseShift));
}

INSTANTIATE_TEST_SUITE_P(Backends, VrShadowPixelsTest,
                         ::testing::Values(Backend::kVulkan, Backend::kD3D12),
                         [](const ::testing::TestParamInfo<Backend>& param) {
                           return param.param == Backend::kVulkan ? "Vulkan" : "D3D12";
                         });

}  // namespace
}  // namespace sorvane::native_scene::test
