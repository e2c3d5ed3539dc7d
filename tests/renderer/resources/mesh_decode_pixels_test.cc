// Guest meshes whose indices name vertices at and past their vertex count,
// decoded on each device and drawn by the scene pass in debug view 2 (one
// solid colour per mesh): only their valid triangles reach the output,
// compared pixel by pixel with the reference coverage. Undropped, such an
// index fetches past the vertex buffer and draws a stray triangle over the
// item beside it.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "capture/capture_state.h"
#include "capture/recording/draw_completion.h"
#include "gpu_scene_release.h"
#include "qel/core/byte_order.h"
#include "qel_test/log_capture.h"
#include "qel_test/native_frame_harness.h"
#include "qel_test/reference_raster.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/vulkan_environment.h"
#include "renderer/frame/shader_table_compiler.h"
#include "renderer/frame_stats.h"
#include "renderer/gpu_state.h"
#include "renderer/pipeline_set.h"
#include "renderer/renderer_state.h"
#include "renderer/resources/mesh_decode.h"
#include "renderer/resources/prewarm.h"
#include "renderer/resources/texture_lifetime.h"
#include "renderer/resources/texture_serving.h"
#include "renderer/scene/scene_item_draw.h"
#include "renderer/scene/scene_pass.h"
#include "renderer/scene_pipelines.h"
#include "renderer/shader_table.h"
#include "scene/frame/frame_scene.h"
#include "scene/frame/scene_state.h"
#include "scene/overlay_publication.h"
#include "scene/skinned_samples.h"

namespace sorvane::native_scene::test {
namespace {

namespace nrhi = qel::graphics::nrhi;
using qel::test::NativeFrameHarness;
using Backend = NativeFrameHarness::Backend;

constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 32;
constexpr std::uint32_t kStride = 12;  // three big-endian floats
constexpr std::uint32_t kList = 4;
constexpr std::uint32_t kStrip = 6;

// A guest mesh of four vertices, world coordinates being clip space; its
// first four indices (list or strip) cover the quad the corners make.
struct GuestQuad {
  // Key into the mesh store and, in Decode, the fingerprint as well; the three must differ or one
  // quad's entry would replace another's.
  std::uint32_t mesh;
  std::uint32_t prim;
  float corners[4][2];  // vertex order; the quad's outline is 0, 1, 3, 2 for a strip
  std::vector<std::uint16_t> indices;
};

// A's stray triangles would reach the clip-space origin, across B; C's
// stray strip triangle would reach down to it from C's top edge.
const GuestQuad kQuads[] = {
    {0x10000, kList, {{-0.9f, -0.5f}, {-0.3f, -0.5f}, {-0.3f, 0.5f}, {-0.9f, 0.5f}},
     {0, 1, 2, 0, 2, 3, 1, 4, 2, 0, 60000, 3}},
    {0x20000, kList, {{-0.2f, -0.8f}, {0.5f, -0.8f}, {0.5f, -0.1f}, {-0.2f, -0.1f}},
     {0, 1, 2, 0, 2, 3}},
    {0x30000, kStrip, {{0.2f, 0.1f}, {0.8f, 0.1f}, {0.2f, 0.8f}, {0.8f, 0.8f}},
     {0, 1, 2, 3, 60000}},
};

class MeshDecodePixelsTest : public qel::test::VulkanTest,
                             public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    Reset();
    shader_table::Install(&NativeShaderTable());
    harness_ = std::make_unique<NativeFrameHarness>(GetParam());
    device_ = harness_->device();
    ASSERT_NE(device_, nullptr);
  }
  void TearDown() override {
    // Needs a live device, so it runs before harness_.reset(), after which device_ dangles.
    // device_ is null when SetUp got no device.
    if (device_) ReleaseGpuSceneObjects(device_);
    harness_.reset();
    Reset();
    shader_table::Install(nullptr);
    VulkanTest::TearDown();
  }
  // Runs at both ends of a test, since the renderer, scene, capture and sample state is global and
  // would otherwise carry over into the next test.
  static void Reset() {
    SetPipelineStepsForTesting(nullptr);
    ResetRendererStateForTesting();
    ResetSceneStateForTesting();
    ResetCaptureStateForTesting();
    ResetRendererStateForTesting();
    ClearSkinnedSamples();
  }

  // Decodes the quad's guest bytes into the mesh store and returns its item.
  DrawItem Decode(const GuestQuad& quad) {
    std::vector<std::uint8_t> vertices(4 * kStride);
    for (int i = 0; i < 4; ++i) {
      // Depth 0.5 is mid-range, and with identity matrices the corners are clip coordinates as
      // they stand.
      const float position[3] = {quad.corners[i][0], quad.corners[i][1], 0.5f};
      for (int axis = 0; axis < 3; ++axis) {
        qel::StoreBigEndian<std::uint32_t>(&vertices[i * kStride + 4 * axis],
                                           std::bit_cast<std::uint32_t>(position[axis]));
      }
    }
    std::vector<std::uint8_t> indices(quad.indices.size() * 2);
    for (std::size_t i = 0; i < quad.indices.size(); ++i) {
      qel::StoreBigEndian<std::uint16_t>(&indices[2 * i], quad.indices[i]);
    }
    DrawItem item;
    item.mesh = quad.mesh;
    item.fp = quad.mesh;
    item.stride = kStride;
    item.vb_bytes = static_cast<std::uint32_t>(vertices.size());
    item.ib_count = static_cast<std::uint32_t>(quad.indices.size());
    item.pos_fmt = 57;
    item.world[0] = item.world[5] = item.world[10] = item.world[15] = 1.0f;
    for (int axis = 0; axis < 3; ++axis) {
      // The box holds each corner (0.9 is the largest coordinate) and the depth of 0.5.
      item.bounds_min[axis] = -1.0f;
      item.bounds_max[axis] = 1.0f;
    }
    // One sub-draw over all indices, the bad ones included; the decode checks indices by sub-draw.
    item.draws.push_back({quad.prim, 0, 0, item.ib_count});
    MeshEntry entry;
    // EXPECT rather than ASSERT: this function returns a value, and ASSERT_TRUE needs a void one.
    EXPECT_TRUE(DecodeMesh(device_, nullptr, item, entry, vertices.data(), indices.data()));
    entry.fingerprint = item.fp;
    // The returned item carries only the id, so the entry with its buffers moves into the store
    // for the scene pass to find.
    GpuState().mesh_store[item.mesh] = std::move(entry);
    return item;
  }

  std::unique_ptr<NativeFrameHarness> harness_;
  nrhi::Device* device_ = nullptr;
};

TEST_P(MeshDecodePixelsTest, OnlyTrianglesInsideTheVertexBufferAreDrawn) {
  qel::test::ScopedSetting hdr("sorvane_native_render_scene_hdr", "false");
  // With four samples a pixel on an edge mixes colours, so the comparison below skips edges.
  qel::test::ScopedSetting msaa("sorvane_native_render_scene_msaa", "4");
  qel::test::ScopedSetting splines("sorvane_native_render_scene_splines", "false");

  FrameScene scene;
  scene.view_proj[0] = scene.view_proj[5] = scene.view_proj[10] = scene.view_proj[15] = 1.0f;
  {
    // The capture covers only the decodes, so nothing the scene pass logs enters the counts.
    qel::test::LogCapture log;
    for (const GuestQuad& quad : kQuads) scene.items.push_back(Decode(quad));
    // One line for each mesh that lost triangles.
    EXPECT_EQ(log.Count(spdlog::level::warn, "native-scene: mesh 00010000 dropped 2 triangles"),
              1);
    // Indices 0, 1, 2, 3, 60000 form three strip triangles, and only the last, 2, 3, 60000, is
    // out.
    EXPECT_EQ(log.Count(spdlog::level::warn, "native-scene: mesh 00030000 dropped 1 triangles"),
              1);
    // Two lines over all three meshes, so the second quad, whose indices are all inside, logged
    // none.
    EXPECT_EQ(log.Count(spdlog::level::warn, "naming vertices outside"), 2);
  }

  const NativeGuestOutputRenderContext* context = harness_->BeginFrame(kWidth, kHeight);
  ASSERT_NE(context, nullptr);
  ASSERT_TRUE(EnsurePipeline(*context));
  ScenePassFrame frame;
  frame.context = context;
  frame.scene = &scene;
  frame.debug_mode = 2;
  RenderScenePass(frame);
  EXPECT_EQ(frame.drawn_items, 3u);
  // The pass may leave the output in another state. EndFrame is told kGuestOutput, so the
  // transition has to be recorded before it.
  if (frame.output_state != nrhi::ResourceState::kGuestOutput) {
    context->cmd->TransitionTexture(context->output, frame.output_state,
                                    nrhi::ResourceState::kGuestOutput);
  }
  const std::vector<std::vector<std::uint8_t>> texels =
      harness_->EndFrame({{context->output, nrhi::ResourceState::kGuestOutput}});
  ASSERT_EQ(texels.size(), 1u);
  // 64 * 32 texels of 4 bytes with no row padding, 8192 bytes; the texel lambda depends on that
  // layout.
  ASSERT_EQ(texels[0].size(), kWidth * kHeight * 4u);

  // The reference: each mesh's quad and nothing else.
  qel::test::ReferenceRaster raster(kWidth, kHeight, 0);
  float colours[4][3] = {};
  for (std::uint32_t i = 0; i < 3; ++i) {
    const GuestQuad& quad = kQuads[i];
    qel::test::RasterPoint corners[4];
    for (int k = 0; k < 4; ++k) {
      // Clip space to pixels with y turned downwards: the corner (-0.9, -0.5) lands at ((-0.45 +
      // 0.5) * 64, (0.5 + 0.25) * 32) = (3.2, 24).
      corners[k] = {(quad.corners[k][0] * 0.5 + 0.5) * kWidth,
                    (0.5 - quad.corners[k][1] * 0.5) * kHeight};
    }
    // DrawQuad takes corners around the outline. A strip's vertices zigzag, so the last two change
    // places; in vertex order the outline would cross itself.
    if (quad.prim == kStrip) {
      raster.DrawQuad(corners[0], corners[1], corners[3], corners[2], i + 1);
    } else {
      raster.DrawQuad(corners[0], corners[1], corners[2], corners[3], i + 1);
    }
    DebugMeshColor(quad.mesh, colours[i + 1]);
  }
  auto texel = [&](std::uint32_t x, std::uint32_t y) {
    std::uint32_t word;
    std::memcpy(&word, &texels[0][(y * kWidth + x) * 4], 4);
    return word;
  };
  const std::uint32_t background = texel(0, 0);
  // Texel (0, 0) can stand for the background only if no quad covers it, which the reference
  // confirms.
  ASSERT_EQ(raster.at(0, 0), 0u);
  int counted[4] = {};
  int wrong = 0;
  // Leaves out the border so the 3 by 3 neighbourhood stays inside the raster.
  for (std::uint32_t y = 1; y + 1 < kHeight; ++y) {
    for (std::uint32_t x = 1; x + 1 < kWidth; ++x) {
      const std::uint32_t here = raster.at(x, y);
      bool uniform = true;
      // A pixel counts only if all nine reference pixels carry one id. Near an edge, blended
      // samples or a rounding difference would be reported as errors.
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) uniform &= raster.at(x + dx, y + dy) == here;
      }
      if (!uniform) continue;
      ++counted[here];
      bool matches = true;
      if (here == 0) {
        matches = texel(x, y) == background;
      } else {
        for (int c = 0; c < 3; ++c) {
          // Channels are 10 bits each from the low end: c = 1 reads bits 10 to 19. The tolerance
          // of 2/255 is about 8 steps of 1023.
          const float got = ((texel(x, y) >> (10 * c)) & 1023) / 1023.0f;
          matches &= std::fabs(got - colours[here][c]) <= 2.0f / 255.0f;
        }
      }
      // wrong counts each mismatch, but only the first eight are printed. The order matters:
      // ++wrong is reached only when matches is false.
      if (!matches && ++wrong <= 8) {
        ADD_FAILURE() << "pixel " << x << "," << y << " of reference " << here << " reads 0x"
                      << std::hex << texel(x, y);
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  // Without these the test could pass with hardly a pixel compared. The first quad spans 19.2 by
  // 16 pixels, far more than 20 even without its rim.
  EXPECT_GT(counted[0], 200);
  for (int i = 1; i <= 3; ++i) EXPECT_GT(counted[i], 20) << "mesh " << i;
}

INSTANTIATE_TEST_SUITE_P(Backends, MeshDecodePixelsTest,
                         ::testing::Values(Backend::kVulkan, Backend::kD3D12),
                         [](const ::testing::TestParamInfo<Backend>& param) {
                           return param.param == Backend::kVulkan ? "Vulkan" : "D3D12";
                         });

}  // namespace
}  // namespace sorvane::native_scene::test
