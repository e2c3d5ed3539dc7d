// One stereo frame of two resident items drawn by the scene item draw in
// debug view 2 (one solid colour per mesh) on both devices, each eye into
// its half of the output, compared with the reference coverage of the same
// matrices.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "capture/capture_state.h"
#include "capture/recording/draw_completion.h"
#include "gpu_scene_release.h"
#include "qel_test/native_frame_harness.h"
#include "qel_test/reference_raster.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/vulkan_environment.h"
#include "renderer/frame/shader_table_compiler.h"
#include "renderer/frame_stats.h"
#include "renderer/gpu_state.h"
#include "renderer/pipeline_set.h"
#include "renderer/renderer_state.h"
#include "renderer/resources/prewarm.h"
#include "renderer/resources/texture_serving.h"
#include "renderer/scene/scene_item_draw.h"
#include "renderer/scene/scene_pass.h"
#include "renderer/scene_pipelines.h"
#include "renderer/shader_table.h"
#include "scene/frame/frame_scene.h"
#include "scene/frame/scene_state.h"
#include "scene/overlay_publication.h"
#include "scene_material_reference.h"

namespace sorvane::native_scene::test {
namespace {

namespace nrhi = qel::graphics::nrhi;
using qel::test::NativeFrameHarness;
using Backend = NativeFrameHarness::Backend;

// The output is 64 by 32 pixels, so an eye's half is a 32 by 32 square: eye 0 owns columns 0 to 31
// and eye 1 owns 32 to 63. The pixel loops, the reference corners and the read-back size are all
// derived from these constants.
constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 32;
constexpr std::uint32_t kEye = kWidth / 2;

// The fields add up to 12 + 8 + 8 + 4 + 4 + 12 + 8 = 56 bytes without padding. These bytes are
// copied raw into the vertex buffer, so the order and size of the fields must stay in step with
// the stride asserted below.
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

// An item: a unit quad placed by its world matrix (scale, then offset).
struct Synthetic {
  std::uint32_t mesh;
  float scale[2];
  float offset[3];
};
// The items stay apart in both eyes: unshifted, the first spans x -0.70 to -0.20 and the second
// 0.20 to 0.60, and an eye's shift moves both by the same 0.15. The reference can therefore draw
// them in order without a depth test. Keep them apart and inside -1 to 1 when changing these
// numbers.
const Synthetic kItems[] = {{0x10000, {0.25f, 0.5f}, {-0.45f, 0.1f, 0.5f}},
                            {0x20000, {0.2f, 0.3f}, {0.4f, -0.2f, 0.3f}}};
const float kQuad[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
// Two triangles share the diagonal from corner 0 to corner 2. Six 16-bit indices make the 12 bytes
// of the index view.
const std::uint16_t kIndices[6] = {0, 1, 2, 0, 2, 3};
// Each eye sees the world shifted in x by its offset (orthographic, w 1).
const float kEyeShift[2] = {0.15f, -0.15f};

// Builds an identity matrix with the eye's shift in element 12, the same slot that holds the x
// offset in an item's world matrix. An item centred at x -0.45 thus lands at -0.30 for eye 0 and
// at -0.60 for eye 1.
void EyeViewProj(std::uint32_t eye, float (&m)[16]) {
  const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  std::memcpy(m, identity, sizeof(m));
  m[12] = kEyeShift[eye];
}

// Runs its tests once per backend. A test fills a FrameScene, puts its meshes into the global mesh
// store, lets RenderScenePass draw between the harness's BeginFrame and EndFrame, and compares the
// texels read back. The mesh store, the shader table and the renderer state are process-wide,
// which is why both ends of a test reset them.
class SceneItemDrawPixelsTest : public qel::test::VulkanTest,
                                public ::testing::WithParamInterface<Backend> {
 protected:
  // State left by an earlier test is cleared and the shader table installed before the harness
  // creates its device.
  void SetUp() override {
    VulkanTest::SetUp();
    Reset();
    shader_table::Install(&NativeShaderTable());
    harness_ = std::make_unique<NativeFrameHarness>(GetParam());
    device_ = harness_->device();
    ASSERT_NE(device_, nullptr);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp stopped at its assertion, so the device can still
    // be null here. The scene's GPU objects must go first, because device_ belongs to the harness
    // destroyed on the next line.
    if (device_) Release();
    harness_.reset();
    Reset();
    shader_table::Install(nullptr);
    VulkanTest::TearDown();
  }
  static void Reset() {
    SetPipelineStepsForTesting(nullptr);
    ResetRendererStateForTesting();
    ResetSceneStateForTesting();
    ResetCaptureStateForTesting();
    ResetRendererStateForTesting();
  }
  void Release() {
    ReleaseGpuSceneObjects(device_);
  }

  // The item's decoded mesh, resident as a worker commit leaves it.
  void MakeResident(std::uint32_t mesh) {
    // Position z and the texture coordinates keep their zero defaults, so the quad is flat at z 0
    // with its normal along +z. Depth comes from the world matrix or the projection.
    std::vector<Vertex> vertices(4);
    for (int i = 0; i < 4; ++i) {
      vertices[i].position[0] = kQuad[i][0];
      vertices[i].position[1] = kQuad[i][1];
      vertices[i].normal[2] = 1.0f;
    }
    MeshEntry entry;
    nrhi::BufferDesc desc;
    // Upload memory can be mapped, which lets the vertices and indices be written directly below
    // without a copy command.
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
    // The tests give the item this same value as its fp. With unequal values the draw would treat
    // the mesh as out of date and ask for a new decode.
    entry.fingerprint = mesh;
    GpuState().mesh_store[mesh] = std::move(entry);
  }

  std::unique_ptr<NativeFrameHarness> harness_;
  nrhi::Device* device_ = nullptr;
};

TEST_P(SceneItemDrawPixelsTest, EachEyeHalfShowsTheReferenceColours) {
  qel::test::ScopedSetting hdr("sorvane_native_render_scene_hdr", "false");
  // With multisampling, a pixel on a quad's edge can blend two colours. The comparison below
  // therefore leaves out pixels near an edge.
  qel::test::ScopedSetting msaa("sorvane_native_render_scene_msaa", "4");
  qel::test::ScopedSetting splines("sorvane_native_render_scene_splines", "false");

  FrameScene scene;
  scene.view_proj[0] = scene.view_proj[5] = scene.view_proj[10] = scene.view_proj[15] = 1.0f;
  for (const Synthetic& s : kItems) {
    MakeResident(s.mesh);
    DrawItem item;
    item.mesh = s.mesh;
    item.fp = s.mesh;
    item.ib_count = 6;
    item.world[0] = s.scale[0];
    item.world[5] = s.scale[1];
    item.world[10] = 1.0f;
    item.world[12] = s.offset[0];
    item.world[13] = s.offset[1];
    item.world[14] = s.offset[2];
    item.world[15] = 1.0f;
    item.bounds_min[0] = item.bounds_min[1] = -1.0f;
    item.bounds_max[0] = item.bounds_max[1] = 1.0f;
    // The fields are primitive kind, base vertex, first index and index count: a triangle list
    // over all six indices.
    item.draws.push_back({4, 0, 0, 6});
    scene.items.push_back(item);
  }

  const NativeGuestOutputRenderContext* context = harness_->BeginFrame(kWidth, kHeight);
  ASSERT_NE(context, nullptr);
  ASSERT_TRUE(EnsurePipeline(*context));
  ScenePassFrame frame;
  frame.context = context;
  frame.scene = &scene;
  frame.debug_mode = 2;
  frame.vr = true;
  // The eye matrices go in beside the scene's own identity view_proj. The 0.15 shift exists only
  // in them, so a draw that used the scene's matrix would put the quads 2.4 pixels off.
  frame.eye_width = static_cast<float>(kEye);
  for (std::uint32_t eye = 0; eye < 2; ++eye) EyeViewProj(eye, frame.eye_view_proj[eye]);
  RenderScenePass(frame);
  // Items are counted once, not once per eye; two items in two eyes still give 2.
  EXPECT_EQ(frame.drawn_items, 2u);
  // EndFrame is told that the output is in kGuestOutput. The pass reports the state it left the
  // texture in, and a barrier is recorded only when that differs.
  if (frame.output_state != nrhi::ResourceState::kGuestOutput) {
    context->cmd->TransitionTexture(context->output, frame.output_state,
                                    nrhi::ResourceState::kGuestOutput);
  }
  const std::vector<std::vector<std::uint8_t>> texels =
      harness_->EndFrame({{context->output, nrhi::ResourceState::kGuestOutput}});
  ASSERT_EQ(texels.size(), 1u);
  ASSERT_EQ(texels[0].size(), kWidth * kHeight * 4u);

  // The reference: each item's quad through each eye into that eye's half.
  qel::test::ReferenceRaster raster(kWidth, kHeight, 0);
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    for (std::uint32_t i = 0; i < 2; ++i) {
      const Synthetic& s = kItems[i];
      qel::test::RasterPoint corners[4];
      for (int k = 0; k < 4; ++k) {
        const double x = kQuad[k][0] * s.scale[0] + s.offset[0] + kEyeShift[eye];
        const double y = kQuad[k][1] * s.scale[1] + s.offset[1];
        // Clip space maps to the eye's half with y turned over, since row 0 is the top. For item
        // 0, corner 0, eye 0: x is -0.25 - 0.45 + 0.15 = -0.55, giving column 7.2; y is -0.5 + 0.1
        // = -0.4, giving row 22.4. For eye 1, x is -0.85 and the column is 32 + 2.4 = 34.4.
        corners[k] = {kEye * eye + (x * 0.5 + 0.5) * kEye, (0.5 - y * 0.5) * kHeight};
      }
      raster.DrawQuad(corners[0], corners[1], corners[2], corners[3], i + 1);
    }
  }
  float colours[3][3] = {};
  // Entry 0 stays unused, so that a raster value indexes its colour directly.
  for (std::uint32_t i = 0; i < 2; ++i) DebugMeshColor(kItems[i].mesh, colours[i + 1]);
  auto texel = [&](std::uint32_t x, std::uint32_t y) {
    std::uint32_t word;
    std::memcpy(&word, &texels[0][(y * kWidth + x) * 4], 4);
    return word;
  };
  // The background is sampled from the picture itself, so the test requires it to be even but
  // fixes no value for it. The check on the next line makes sure no item covers that corner.
  const std::uint32_t background = texel(0, 0);
  ASSERT_EQ(raster.at(0, 0), 0u);
  int counted[2][3] = {};
  // The outermost rows and columns are left out so that the 3 by 3 neighbourhood stays inside the
  // raster.
  for (std::uint32_t y = 1; y + 1 < kHeight; ++y) {
    for (std::uint32_t x = 1; x + 1 < kWidth; ++x) {
      const std::uint32_t here = raster.at(x, y);
      bool uniform = true;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) uniform &= raster.at(x + dx, y + dy) == here;
      }
      // Only pixels whose eight neighbours carry the same number are compared; coverage rules and
      // blending at edges may differ between the devices and the reference.
      if (!uniform) continue;
      ++counted[x / kEye][here];
      if (here == 0) {
        EXPECT_EQ(texel(x, y), background) << "pixel " << x << "," << y;
        continue;
      }
      for (int c = 0; c < 3; ++c) {
        // A texel packs 10 bits per channel with channel 0 lowest, and the top two bits are
        // ignored. The tolerance of 2/255 is about 8 of the 1023 steps.
        const float got = ((texel(x, y) >> (10 * c)) & 1023) / 1023.0f;
        EXPECT_NEAR(got, colours[here][c], 2.0f / 255.0f)
            << "pixel " << x << "," << y << " channel " << c;
      }
    }
  }
  // Guards against a comparison that passes because it looked at nothing. Item 1 covers about 8 by
  // 16 pixels in an eye and item 2 about 6 by 10; the minimums sit below what remains after the
  // edges are dropped.
  for (int half = 0; half < 2; ++half) {
    SCOPED_TRACE(half);
    EXPECT_GT(counted[half][0], 50);
    EXPECT_GT(counted[half][1], 20);
    EXPECT_GT(counted[half][2], 10);
  }
}

// A proxy-world item (family 11) some 21 m from the camera, drawn by the
// scene item draw with the frame constants the scene pass stages from the
// captured fog and environment rows: the pixels follow the family's formula,
// linear = albedo x proxy world scale, under the fog tail and exposure.
TEST_P(SceneItemDrawPixelsTest, AProxyWorldItemIsScaledByTheProxyWorldScale) {
  qel::test::ScopedSetting hdr("sorvane_native_render_scene_hdr", "false");
  qel::test::ScopedSetting msaa("sorvane_native_render_scene_msaa", "4");
  qel::test::ScopedSetting splines("sorvane_native_render_scene_splines", "false");
  namespace ref = material_reference;
  constexpr float kExposure = 0.3f, kMaterial = 0.8f, kDistance = 21.0f;
  constexpr std::uint32_t kMesh = 0x30000;

  FrameScene scene;
  // Orthographic: world x and y are clip x and y, depth 0.5.
  scene.view_proj[0] = scene.view_proj[5] = scene.view_proj[15] = 1.0f;
  // Element 10 stays zero, so z does not affect depth, and 0.5 is the depth of every vertex.
  scene.view_proj[14] = 0.5f;
  scene.cam[2] = -kDistance;
  scene.shadow_rows_valid = true;
  // These two values come back in the reference slice below: the exposure in the w of kSSun, the
  // material scale in the x of kSEnv.
  scene.shadow_rows[10][0] = kExposure;
  scene.shadow_rows[11][1] = kMaterial;
  const float fog[8] = {0.045f, -0.1f, 1.0f, 0.25f, 0.12f, 0.08f, 0.05f, 0.6f};
  std::memcpy(scene.fog, fog, sizeof(fog));
  const float env[4] = {0.55f, 0.3f, 1.4f, 0.7f};
  std::memcpy(scene.env_rows, env, sizeof(env));
  // With an identity world matrix the quad fills the whole clip square. All pixels are covered, so
  // this test needs no edge filter.
  MakeResident(kMesh);
  DrawItem item;
  item.mesh = kMesh;
  item.fp = kMesh;
  item.ib_count = 6;
  item.env_kind = 11;
  item.world[0] = item.world[5] = item.world[10] = item.world[15] = 1.0f;
  item.bounds_min[0] = item.bounds_min[1] = -1.0f;
  item.bounds_max[0] = item.bounds_max[1] = 1.0f;
  item.draws.push_back({4, 0, 0, 6});
  scene.items.push_back(item);

  const NativeGuestOutputRenderContext* context = harness_->BeginFrame(kWidth, kHeight);
  ASSERT_NE(context, nullptr);
  ASSERT_TRUE(EnsurePipeline(*context));
  ScenePassFrame frame;
  frame.context = context;
  frame.scene = &scene;
  RenderScenePass(frame);
  EXPECT_EQ(frame.drawn_items, 1u);
  if (frame.output_state != nrhi::ResourceState::kGuestOutput) {
    context->cmd->TransitionTexture(context->output, frame.output_state,
                                    nrhi::ResourceState::kGuestOutput);
  }
  const std::vector<std::vector<std::uint8_t>> texels =
      harness_->EndFrame({{context->output, nrhi::ResourceState::kGuestOutput}});
  ASSERT_EQ(texels.size(), 1u);
  ASSERT_EQ(texels[0].size(), kWidth * kHeight * 4u);

  // The frame slice by its rows' meaning: fog ramp and colour from the
  // capture, the proxy world scale from the environment rows.
  ref::Row slice[41] = {};
  slice[ref::kSSun] = {0.0f, 0.0f, 0.0f, kExposure};
  slice[ref::kSEnv] = {kMaterial, env[0], env[1], env[2]};
  // The fourth environment value travels in the w of the fog row, while the first three follow the
  // material scale in kSEnv.
  slice[ref::kSFogp] = {fog[0], fog[1], fog[2], env[3]};
  slice[ref::kSFogc] = {fog[4], fog[5], fog[6], fog[7]};
  int checked = 0;
  for (std::uint32_t y = 1; y + 1 < kHeight; ++y) {
    for (std::uint32_t x = 1; x + 1 < kWidth; ++x) {
      ref::Pixel pixel;
      // The family reaches the reference as a negative w, -11 for env_kind 11.
      pixel.cam_pos = {0.0f, 0.0f, -kDistance, -11.0f};
      pixel.s = slice;
      pixel.diffuse = {1.0f, 1.0f, 1.0f, 1.0f};
      // Sampling is at pixel centres: column 31 gives 31.5 / 64 * 2 - 1 = -0.015625. Because the
      // projection is orthographic, these clip coordinates are also the world x and y.
      const float ndc_x = (x + 0.5f) / kWidth * 2.0f - 1.0f;
      const float ndc_y = 1.0f - (y + 0.5f) / kHeight * 2.0f;
      // The position is relative to the camera: the quad lies at z 0 and the camera at z -21,
      // hence +21. Towards the corners the true distance grows slightly, to about 21.05.
      pixel.rel_pos = {ndc_x, ndc_y, kDistance};
      const std::optional<ref::Row> expected = ref::Material(pixel);
      ASSERT_TRUE(expected.has_value());
      std::uint32_t word;
      std::memcpy(&word, &texels[0][(y * kWidth + x) * 4], 4);
      for (int c = 0; c < 3; ++c) {
        const float got = ((word >> (10 * c)) & 1023) / 1023.0f;
        EXPECT_NEAR(got, (*expected)[c], 2.0f / 255.0f)
            << "pixel " << x << "," << y << " channel " << c;
      }
      if (HasFailure()) return;  // one pixel tells the fault
      ++checked;
    }
  }
  // The loops visit 62 by 30 = 1860 pixels when nothing fails.
  EXPECT_GT(checked, 1000);
}

INSTANTIATE_TEST_SUITE_P(Backends, SceneItemDrawPixelsTest,
                         ::testing::Values(Backend::kVulkan, Backend::kD3D12),
                         [](const ::testing::TestParamInfo<Backend>& param) {
                           // The name becomes part of the test's name, so a filter can pick one
                           // backend.
                           return param.param == Backend::kVulkan ? "Vulkan" : "D3D12";
                         });

}  // namespace
}  // namespace sorvane::native_scene::test
