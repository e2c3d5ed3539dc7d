// One native frame through the scene pass on both devices: a cube drawn by
// the test item draw through the scene pipeline and a glowing spline in
// front of it, multisampled and resolved into the output, compared with the
// reference coverage at face interiors and the background.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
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
#include "renderer/scene/scene_pass.h"
#include "renderer/scene_pipelines.h"
#include "renderer/shader_table.h"
#include "scene/body_query_link.h"
#include "scene/frame/frame_scene.h"
#include "scene/frame/scene_state.h"
#include "scene/overlay_publication.h"

namespace sorvane::native_scene::test {
namespace {

namespace nrhi = qel::graphics::nrhi;
using qel::test::NativeFrameHarness;
using Backend = NativeFrameHarness::Backend;

constexpr std::uint32_t kSize = 64;

// The fields follow the vertex layout of the scene pipeline: 12 + 8 + 8 + 4 + 4 + 12 + 8 = 56
// bytes. The assert below catches a changed size but not two fields swapped.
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

// The per-draw block C.
struct Constants {
  // Two matrices and five vectors make 32 + 20 = 52 words, the number passed to SetRootConstants.
  // What DrawCube does not set keeps these defaults, an identity world and zero vectors.
  float world[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  float mvp[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  float tint[4] = {};
  float cam_pos[4] = {};
  float mat_tint[4] = {};
  float overlay[4] = {};
  float misc[4] = {};
};
static_assert(sizeof(Constants) == 52 * 4);

// The cube's clip transform: turned about y and x, scaled into the view,
// orthographic (w 1) with depth 0.5 + z / 4.
void CubeTransform(float (&m)[16]) {
  // A corner lies sqrt(3) = 1.73 from the centre, so with s = 0.45 no turn takes x or y past 0.78,
  // and a depth of 0.5 plus or minus 0.43 stays within 0 to 1. Nothing is clipped.
  const float a = 0.6f, b = 0.5f, s = 0.45f;
  const float ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b);
  // Rotation R = Ry(a) then Rx(b), row-vector convention: v' = v R.
  const float r[3][3] = {{ca, sa * sb, -sa * cb}, {0, cb, sb}, {sa, -ca * sb, ca * cb}};
  // The three input axes are the rows, as v' = v R has it; their fourth column stays 0, so w is 1
  // at each corner and the reference below can skip the divide.
  for (int i = 0; i < 3; ++i) {
    m[i * 4 + 0] = s * r[i][0];
    m[i * 4 + 1] = s * r[i][1];
    m[i * 4 + 2] = 0.25f * r[i][2];
    m[i * 4 + 3] = 0.0f;
  }
  m[12] = 0.0f;
  m[13] = 0.0f;
  m[14] = 0.5f;
  m[15] = 1.0f;
}

// Used for both the vertex buffer and the reference raster, so the two cannot drift apart: 6 faces
// of 2 triangles, 36 corners in all.
std::vector<std::array<float, 3>> CubeTriangles() {
  static const int faces[6][4] = {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1},
                                  {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}};
  std::vector<std::array<float, 3>> corners;
  for (int i = 0; i < 8; ++i) {
    // Bit 0 of the index picks x, bit 1 y and bit 2 z: corner 5 is (1, -1, 1).
    corners.push_back({(i & 1) ? 1.0f : -1.0f, (i & 2) ? 1.0f : -1.0f, (i & 4) ? 1.0f : -1.0f});
  }
  std::vector<std::array<float, 3>> out;
  for (const auto& f : faces) {
    // Splits the quad along f[0] to f[2], which needs the four corners listed around the face: {0,
    // 1, 3, 2} gives 0, 1, 3 and 0, 3, 2.
    for (int index : {f[0], f[1], f[2], f[0], f[2], f[3]}) out.push_back(corners[index]);
  }
  return out;
}

// Runs each test on a device made by the frame harness. Control goes from the test to
// RenderScenePass, which calls back into DrawCube with the fixture as user pointer; cmd_, the
// buffers and tint_ are read there and have to be set before the pass starts.
class ScenePassPixelsTest : public qel::test::VulkanTest,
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
    // Buffers and scene objects belong to the harness's device, so they go before
    // harness_.reset(). gtest calls TearDown even after a failed SetUp, hence the null test.
    if (device_) Release();
    harness_.reset();
    Reset();
    shader_table::Install(nullptr);
    VulkanTest::TearDown();
  }
  // Runs both before and after a test, because this state is process-wide: nothing published or
  // registered by one test may be seen by the next.
  static void Reset() {
    SetPipelineStepsForTesting(nullptr);
    ResetRendererStateForTesting();
    ResetSceneStateForTesting();
    ResetCaptureStateForTesting();
    RegisterBodyQueryLink({});
  }
  void Release() {
    if (vertices_) device_->DestroyBuffer(vertices_);
    if (palette_) device_->DestroyBuffer(palette_);
    ReleaseGpuSceneObjects(device_);
  }

  // The cube's vertices and an empty palette.
  void MakeCube() {
    const std::vector<std::array<float, 3>> triangles = CubeTriangles();
    std::vector<Vertex> vertices(triangles.size());
    for (std::size_t i = 0; i < triangles.size(); ++i) {
      std::memcpy(vertices[i].position, triangles[i].data(), 12);
      vertices[i].normal[2] = 1.0f;
    }
    vertex_count_ = static_cast<std::uint32_t>(vertices.size());
    vertex_bytes_ = vertex_count_ * sizeof(Vertex);
    nrhi::BufferDesc desc;
    desc.size = vertex_bytes_;
    desc.memory = nrhi::MemoryKind::kUpload;
    desc.usage = nrhi::BufferDesc::kUsageVertexIndex;
    vertices_ = device_->CreateBuffer(desc);
    // A fatal assert leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    ASSERT_NE(vertices_, nullptr);
    std::memcpy(device_->MapBuffer(vertices_), vertices.data(), vertex_bytes_);
    nrhi::BufferDesc palette;
    palette.size = 256;
    palette.memory = nrhi::MemoryKind::kUpload;
    palette_ = device_->CreateBuffer(palette);
    ASSERT_NE(palette_, nullptr);
    std::memset(device_->MapBuffer(palette_), 0, 256);
  }

  // The test item draw: the cube through the bound scene pipeline.
  static void DrawCube(const DrawItem&, void* user) {
    // The item argument is ignored: the place comes from CubeTransform, and an item in the scene
    // only decides whether the pass calls this at all.
    auto* self = static_cast<ScenePassPixelsTest*>(user);
    nrhi::Cmd& cmd = *self->cmd_;
    Constants constants;
    CubeTransform(constants.mvp);
    std::memcpy(constants.tint, self->tint_, sizeof(constants.tint));
    cmd.SetRootConstants(0, 52, &constants, 0);
    // White in the texture slots leaves the tint as it is, so the cube's pixels can be compared
    // with tint_ itself.
    nrhi::TextureView* white = GpuState().white_texture.view;
    cmd.SetTextureView(1, white);
    cmd.SetTextureView(2, white);
    cmd.SetShaderResourceBuffer(3, self->palette_, 0);
    cmd.SetTextureView(4, white);
    cmd.SetTextureViewPair(5, white, white);
    cmd.SetVertexBuffer(self->vertices_, 0, self->vertex_bytes_, kSceneVertexStride);
    cmd.SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
    cmd.Draw(self->vertex_count_, 0);
  }

  std::unique_ptr<NativeFrameHarness> harness_;
  nrhi::Device* device_ = nullptr;
  nrhi::Cmd* cmd_ = nullptr;
  nrhi::Buffer* vertices_ = nullptr;
  nrhi::Buffer* palette_ = nullptr;  // an unskinned draw reads no bone
  std::uint32_t vertex_bytes_ = 0;
  std::uint32_t vertex_count_ = 0;
  // Three different channels, so a swap shows; red at 0.9 also goes over 1 under the glow and
  // tests the clamp.
  float tint_[4] = {0.9f, 0.5f, 0.1f, 1.0f};
};

TEST_P(ScenePassPixelsTest, TheCubeFrameMatchesTheReferenceCoverage) {
  qel::test::ScopedSetting hdr("sorvane_native_render_scene_hdr", "false");
  qel::test::ScopedSetting msaa("sorvane_native_render_scene_msaa", "4");
  const bool spline = true;
  qel::test::ScopedSetting splines("sorvane_native_render_scene_splines", "true");
  // A quad strip from A to B, widened by D, at depth 0.1 (in front of the
  // cube); the curve's control points and rows make it exact.
  const float a[3] = {-0.8f, -0.8f, 0.1f}, b[3] = {0.8f, -0.8f, 0.1f}, d[3] = {0.0f, 0.5f, 0.0f};
  constexpr float kGain = 0.04f;  // adds sqrt(0.04) = 0.2
  {
    SplineRecord record;
    record.kind = 2;
    record.vertex_count = 4;
    // Three floats a vertex: the first runs from 0 to 1 along the strip and the third from 0 to 1
    // across it.
    const float in[4][3] = {{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {1, 0, 1}};
    // As in guest memory: big-endian words.
    for (const auto& vertex : in) {
      for (float value : vertex) {
        const std::uint32_t word = std::bit_cast<std::uint32_t>(value);
        for (int shift = 24; shift >= 0; shift -= 8) record.vertices.push_back(word >> shift);
      }
    }
    auto set = [&](int row, float x, float y, float z, float w) {
      const float v[4] = {x, y, z, w};
      std::memcpy(&record.constants[row * 4], v, 16);
    };
    set(4, 1, 0, 0, 0);
    set(5, 0, 1, 0, 0);
    set(6, 0, 0, 1, 0);
    // Three control points on A and the fourth at 6B - 5A: with cubic B-spline weights 1/6, 4/6,
    // 1/6 the curve starts at A and ends at (5A + 6B - 5A) / 6 = B. In x the fourth is 8.8, and (5
    // * -0.8 + 8.8) / 6 = 0.8.
    for (int row : {7, 8, 9}) set(row, a[0], a[1], a[2], 1);
    set(10, 6 * b[0] - 5 * a[0], 6 * b[1] - 5 * a[1], 6 * b[2] - 5 * a[2], 1);
    set(149, kGain, 0, 0, 0);
    set(150, -1, 0, 1, 0);  // fade 1 at every distance
    set(152, d[0], d[1], d[2], 0);
    // The frame below is given no spline list; the pass finds the record among the published ones,
    // so this has to come before RenderScenePass.
    AppendSplineRecordForTesting(record);
    PublishSplines();
    ASSERT_EQ(PublishedSplines().size(), 1u);
  }

  ASSERT_NO_FATAL_FAILURE(MakeCube());
  const std::vector<std::array<float, 3>> triangles = CubeTriangles();

  const NativeGuestOutputRenderContext* context = harness_->BeginFrame(kSize, kSize);
  ASSERT_NE(context, nullptr);
  ASSERT_TRUE(EnsurePipeline(*context));
  ASSERT_NE(GpuState().pso_opaque, nullptr);
  cmd_ = context->cmd;
  SetSceneItemDrawForTesting(&DrawCube, this);

  FrameScene scene;
  // World is clip space for the spline.
  scene.view_proj[0] = scene.view_proj[5] = scene.view_proj[10] = scene.view_proj[15] = 1.0f;
  scene.items.resize(1);
  scene.items[0].world[0] = scene.items[0].world[5] = scene.items[0].world[10] = 1.0f;
  scene.items[0].world[15] = 1.0f;
  ScenePassFrame frame;
  frame.context = context;
  frame.scene = &scene;
  RenderScenePass(frame);
  EXPECT_EQ(frame.drawn_items, 1u);
  EXPECT_EQ(frame.drawn_splines, spline ? 1u : 0u);
  // The multisampled colour target shows that the pass drew with samples and resolved them, not
  // straight into the output.
  const bool resolved = GpuState().output_targets.msaa_color != nullptr;
  // The pass reports the state it left the output in, and the read-back below expects
  // kGuestOutput. The check avoids a barrier with equal before and after states, which D3D12
  // rejects.
  if (frame.output_state != nrhi::ResourceState::kGuestOutput) {
    context->cmd->TransitionTexture(context->output, frame.output_state,
                                    nrhi::ResourceState::kGuestOutput);
  }
  const std::vector<std::vector<std::uint8_t>> texels =
      harness_->EndFrame({{context->output, nrhi::ResourceState::kGuestOutput}});
  ASSERT_EQ(texels.size(), 1u);
  ASSERT_EQ(texels[0].size(), kSize * kSize * 4u);
  // Both devices offer four samples of the output format.
  EXPECT_TRUE(resolved);

  // The reference: every triangle of the cube in output pixels.
  float m[16];
  CubeTransform(m);
  qel::test::ReferenceRaster raster(kSize, kSize, 0);
  for (std::size_t i = 0; i < triangles.size(); i += 3) {
    qel::test::RasterTriangle triangle;
    for (int k = 0; k < 3; ++k) {
      const auto& p = triangles[i + k];
      const float x = p[0] * m[0] + p[1] * m[4] + p[2] * m[8] + m[12];
      const float y = p[0] * m[1] + p[1] * m[5] + p[2] * m[9] + m[13];
      // Clip y points up and pixel rows count down, hence the minus: x = -0.8 becomes 0.1 * 64 =
      // 6.4 and y = -0.8 becomes 0.9 * 64 = 57.6.
      triangle[k] = {(x * 0.5 + 0.5) * kSize, (0.5 - y * 0.5) * kSize};
    }
    // Front and back faces paint the same value 1, so only the outline counts and no depth sort is
    // needed.
    raster.DrawTriangle(triangle, 1);
  }
  ASSERT_GT(raster.painted_count(), kSize * kSize / 8);
  const auto pixel = [](const float* p) {
    return qel::test::RasterPoint{(p[0] * 0.5 + 0.5) * kSize, (0.5 - p[1] * 0.5) * kSize};
  };
  // Only x and y reach the raster, so z is left 0. In pixels the strip covers x 6.4 to 57.6 and y
  // 41.6 to 57.6.
  const float ad[3] = {a[0] + d[0], a[1] + d[1], 0}, bd[3] = {b[0] + d[0], b[1] + d[1], 0};
  qel::test::ReferenceRaster glow(kSize, kSize, 0);
  if (spline) glow.DrawQuad(pixel(a), pixel(ad), pixel(bd), pixel(b), 1);
  const float background[3] = {0.25f, 0.35f, 0.55f};
  int interiors = 0, backgrounds = 0, glowing = 0;
  // The outermost pixels are left out because the neighbour test reads one step to each side.
  for (std::uint32_t y = 1; y + 1 < kSize; ++y) {
    for (std::uint32_t x = 1; x + 1 < kSize; ++x) {
      const std::uint32_t here = raster.at(x, y);
      const std::uint32_t lit = glow.at(x, y);
      // Away from every edge: the pixel and its eight neighbours agree.
      bool uniform = true;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          uniform &= raster.at(x + dx, y + dy) == here && glow.at(x + dx, y + dy) == lit;
        }
      }
      // Edge pixels hold a mix of their four samples, which a yes-or-no reference cannot predict.
      if (!uniform) continue;
      std::uint32_t word;
      std::memcpy(&word, &texels[0][(y * kSize + x) * 4], 4);
      const float expected[3] = {here ? tint_[0] : background[0], here ? tint_[1] : background[1],
                                 here ? tint_[2] : background[2]};
      for (int c = 0; c < 3; ++c) {
        // Ten bits a channel from the low end: red at bit 0, green at 10, blue at 20.
        const float got = ((word >> (10 * c)) & 1023) / 1023.0f;
        // The glow is added to what lies below and the sum stops at 1: background red 0.25 + 0.2 =
        // 0.45, cube red 0.9 + 0.2 gives 1.
        const float want = std::min(1.0f, expected[c] + (lit ? std::sqrt(kGain) : 0.0f));
        EXPECT_NEAR(got, want, 2.0f / 255.0f)
            << "pixel " << x << "," << y << " channel " << c;
      }
      ++(here ? interiors : backgrounds);
      if (lit) ++glowing;
    }
  }
  // Without these counts a frame where every pixel was skipped would pass.
  EXPECT_GT(interiors, 100);
  EXPECT_GT(backgrounds, 100);
  EXPECT_EQ(glowing > 100, spline);
}

// The texel at (x, y) of a 10-bit output as unorm channels.
std::array<float, 3> OutputTexel(const std::vector<std::uint8_t>& texels, std::uint32_t x,
                                 std::uint32_t y) {
  std::uint32_t word;
  std::memcpy(&word, &texels[(y * kSize + x) * 4], 4);
  return {((word >> 0) & 1023) / 1023.0f, ((word >> 10) & 1023) / 1023.0f,
          ((word >> 20) & 1023) / 1023.0f};
}

constexpr std::uint32_t kLocalSkater = 0x4100;

// The game fades the local skater out when its camera comes close; in VR
// with the first-person body the player's own garments stay drawn, and
// every other faded item still goes.
TEST_P(ScenePassPixelsTest, TheFirstPersonBodyStaysWhenTheGameFadesTheLocalSkater) {
  qel::test::ScopedSetting hdr("sorvane_native_render_scene_hdr", "false");
  qel::test::ScopedSetting msaa("sorvane_native_render_scene_msaa", "4");
  qel::test::ScopedSetting splines("sorvane_native_render_scene_splines", "false");
  qel::test::ScopedSetting fade("sorvane_native_render_scene_entity_fade", "true");
  BodyQueryLink link;
  link.is_skater_sample_source = [](std::uint32_t ctx) { return ctx == kLocalSkater; };
  RegisterBodyQueryLink(link);
  struct Row {
    const char* name;
    bool vr;
    std::uint32_t ctx;
    std::uint8_t ropa;
    bool first_person_body;
    bool drawn;
  };
  // Each later row changes one thing in the first, so all four conditions are needed to keep a
  // faded item: VR, the local skater's context, ropa set and the setting on.
  const Row rows[] = {
      {"the player's own garment in VR", true, kLocalSkater, 1, true, true},
      {"without the first-person body", true, kLocalSkater, 1, false, false},
      {"outside VR", false, kLocalSkater, 1, true, false},
      {"another skater's garment", true, 0x4200, 1, true, false},
      {"the local skater's piece that is no garment", true, kLocalSkater, 0, true, false},
  };
  ASSERT_NO_FATAL_FAILURE(MakeCube());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qel::test::ScopedSetting body("sorvane_vr_first_person_body",
                                  row.first_person_body ? "true" : "false");
    const NativeGuestOutputRenderContext* context = harness_->BeginFrame(kSize, kSize);
    ASSERT_NE(context, nullptr);
    ASSERT_TRUE(EnsurePipeline(*context));
    cmd_ = context->cmd;
    SetSceneItemDrawForTesting(&DrawCube, this);
    FrameScene scene;
    scene.view_proj[0] = scene.view_proj[5] = scene.view_proj[10] = scene.view_proj[15] = 1.0f;
    DrawItem& item = scene.items.emplace_back();
    item.world[0] = item.world[5] = item.world[10] = item.world[15] = 1.0f;
    item.fam = 1;
    item.ctx = row.ctx;
    item.ropa = row.ropa;
    item.fade = 0.0f;  // faded out by the game
    ScenePassFrame frame;
    frame.context = context;
    frame.scene = &scene;
    frame.vr = row.vr;
    frame.eye_width = kSize / 2.0f;
    RenderScenePass(frame);
    EXPECT_EQ(frame.drawn_items, row.drawn ? 1u : 0u);
    EXPECT_EQ(frame.faded_items, row.drawn ? 0u : 1u);
    if (frame.output_state != nrhi::ResourceState::kGuestOutput) {
      context->cmd->TransitionTexture(context->output, frame.output_state,
                                      nrhi::ResourceState::kGuestOutput);
    }
    const std::vector<std::vector<std::uint8_t>> texels =
        harness_->EndFrame({{context->output, nrhi::ResourceState::kGuestOutput}});
    ASSERT_EQ(texels.size(), 1u);
    ASSERT_EQ(texels[0].size(), kSize * kSize * 4u);
    // The cube covers the centre; the corner is background either way.
    const float background[3] = {0.25f, 0.35f, 0.55f};
    // CubeTransform has no x or y offset, so the cube's middle is at clip 0, pixel 32. Without
    // splines the expected colours are the plain tint or background.
    const std::array<float, 3> centre = OutputTexel(texels[0], kSize / 2, kSize / 2);
    const std::array<float, 3> corner = OutputTexel(texels[0], 1, 1);
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(centre[c], row.drawn ? tint_[c] : background[c], 2.0f / 255.0f) << c;
      EXPECT_NEAR(corner[c], background[c], 2.0f / 255.0f) << c;
    }
  }
  RegisterBodyQueryLink({});
}

// An output of no pixels after the pipelines and targets were made for a
// full-sized one: nothing reaches the device, no viewport and no draw (the
// validation layer and vkd3d refuse a zero-sized viewport).
TEST_P(ScenePassPixelsTest, AnEmptyOutputRecordsNoViewportAndNoDraw) {
  qel::test::ScopedSetting hdr("sorvane_native_render_scene_hdr", "false");
  qel::test::ScopedSetting msaa("sorvane_native_render_scene_msaa", "4");
  qel::test::ScopedSetting splines("sorvane_native_render_scene_splines", "false");
  ASSERT_NO_FATAL_FAILURE(MakeCube());
  const NativeGuestOutputRenderContext* context = harness_->BeginFrame(kSize, kSize);
  ASSERT_NE(context, nullptr);
  ASSERT_TRUE(EnsurePipeline(*context));
  // Targets of a full-sized frame exist at this point, so the pass cannot stop merely for lack of
  // them; it has to notice the empty size.
  ASSERT_NE(GpuState().output_targets.depth, nullptr);
  cmd_ = context->cmd;
  SetSceneItemDrawForTesting(&DrawCube, this);
  // A copy, so the harness still ends its own 64 by 64 frame.
  NativeGuestOutputRenderContext empty = *context;
  empty.output_width = 0;
  empty.output_height = 0;
  FrameScene scene;
  scene.view_proj[0] = scene.view_proj[5] = scene.view_proj[10] = scene.view_proj[15] = 1.0f;
  // One drawable item, so that the 0 counted below comes from the empty size and not from an empty
  // scene.
  DrawItem& item = scene.items.emplace_back();
  item.world[0] = item.world[5] = item.world[10] = item.world[15] = 1.0f;
  ScenePassFrame frame;
  frame.context = &empty;
  frame.scene = &scene;
  RenderScenePass(frame);
  EXPECT_EQ(frame.drawn_items, 0u);
  // The output is still in the state the harness expects, so EndFrame can follow without a
  // transition.
  EXPECT_EQ(frame.output_state, nrhi::ResourceState::kGuestOutput);
  // The frame ends cleanly: the harness fails the test on any message.
  harness_->EndFrame();
}

INSTANTIATE_TEST_SUITE_P(Backends, ScenePassPixelsTest,
                         ::testing::Values(Backend::kVulkan, Backend::kD3D12),
                         [](const ::testing::TestParamInfo<Backend>& param) {
                           return param.param == Backend::kVulkan ? "Vulkan" : "D3D12";
                         });

}  // namespace
}  // namespace sorvane::native_scene::test
