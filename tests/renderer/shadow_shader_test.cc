// The shadow shaders on both native devices (Vulkan on lavapipe, Direct3D
// 12 on vkd3d, validation on): the casters and the tile blur drawn into
// RG16_UNORM targets and read back texel by texel, and the three receivers
// written by a probe over a synthetic atlas and static map, each against a
// C++ reference of the same arithmetic.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qel_test/native_frame_harness.h"
#include "qel_test/vulkan_environment.h"
#include "renderer/binding_layouts.h"
#include "renderer/frame/shader_table_compiler.h"
#include "renderer/gpu_state.h"
#include "renderer/pipeline_set.h"
#include "renderer/renderer_state.h"
#include "renderer/scene_pipelines.h"
#include "renderer/shader_table.h"
#include "renderer/shadow_pipelines.h"
#include "shadow_test_shader_table.h"

namespace sorvane::native_scene {
namespace {

namespace nrhi = qel::graphics::nrhi;
using qel::test::NativeFrameHarness;
using Backend = NativeFrameHarness::Backend;

// Scene layout parameters.
constexpr std::uint32_t kParamConstants = 0;  // b0
// The indices are positions in the scene binding layout, not register numbers. They must stay in
// step with SceneBindingLayoutDesc, as the draws below bind by them.
constexpr std::uint32_t kParamDiffuse = 1;    // t0
constexpr std::uint32_t kParamBones = 3;      // t2
constexpr std::uint32_t kParamSlice = 6;      // b1
// One parameter can cover several registers: this one is set as a pair of views and the next as a
// run of three.
constexpr std::uint32_t kParamCubeAtlas = 7;  // t6, t7
constexpr std::uint32_t kParamMaps = 8;       // t8, t9, t10
constexpr std::uint32_t kParamCharacter = 9;  // b2

// Mirrors the vertex layout that kSceneVertexElements describes to the pipelines. Reordering a
// field here would feed the shaders wrong attributes without any compile error.
struct SceneVertex {
  float position[3];
  float uv[2];
  float uv2[2];
  std::uint8_t weights[4];
  std::uint8_t indices[4];
  float normal[3];
  float uv3[2];
};
// 12 + 8 + 8 + 4 + 4 + 12 + 8 = 56 with no padding; the size doubles as the stride of every vertex
// buffer bound below.
static_assert(sizeof(SceneVertex) == 56);


// The 52 floats of cbuffer C.
struct DrawConstants {
  // Vectors multiply from the left, so a translation sits in the last row. With both matrices at
  // identity, vertex positions are already clip positions, which the caster tests rely on.
  float world[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  float mvp[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  float tint[4] = {};
  float cam_pos[4] = {};
  float mat_tint[4] = {};
  // The first component carries the receivers' extra bias; its sign picks the kind of receiver, as
  // Bias below shows.
  float overlay[4] = {};
  float misc[4] = {};
};
// Two matrices of 16 floats and five vectors of 4 make 52, the count given to SetRootConstants.
static_assert(sizeof(DrawConstants) == 52 * 4);

// Converts to 16 bits as a UNORM target stores it: clamp, scale, round to nearest. 0.25 gives
// 16383.75 and so 16384; the clamp keeps the result from wrapping past 65535.
std::uint16_t Unorm16(float value) {
  return static_cast<std::uint16_t>(std::lround(std::clamp(value, 0.0f, 1.0f) * 65535.0f));
}

// An RG16 image on the CPU.
struct Rg16Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint16_t> texels;  // two per texel

  // Everything starts at 65535, that is (1, 1), which equals the casters' clear value. A texel
  // that is not set afterwards therefore counts as untouched by any caster.
  Rg16Image(std::uint32_t w, std::uint32_t h) : width(w), height(h), texels(2 * w * h, 65535) {}
  // Red and green lie side by side: texel (3, 1) of a 24-wide image uses entries 54 and 55.
  // Coordinates are not range-checked.
  void Set(std::uint32_t x, std::uint32_t y, float r, float g) {
    texels[2 * (y * width + x)] = Unorm16(r);
    texels[2 * (y * width + x) + 1] = Unorm16(g);
  }
  // Reads return the quantised value, so the reference works from the same numbers the device
  // samples and not from the floats passed to Set.
  float R(std::uint32_t x, std::uint32_t y) const { return texels[2 * (y * width + x)] / 65535.0f; }
  float G(std::uint32_t x, std::uint32_t y) const {
    return texels[2 * (y * width + x) + 1] / 65535.0f;
  }
};

// A small deterministic generator for the synthetic maps.
struct Lcg {
  std::uint32_t state;
  std::uint32_t Next() {
    // Unsigned arithmetic wraps at 32 bits, so a seed gives the same sequence on every platform.
    // The low 8 bits are dropped because they repeat with short periods in such generators.
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
  float Unit() { return (Next() & 0xFFFF) / 65535.0f; }
};

// Holds one device per test with the shadow pipelines built on it. A test begins a frame, uploads
// its inputs in that frame's command list, draws, and calls EndFrame to get the target's bytes;
// just then may it call ReleaseFrameObjects, since the device reads those objects until the frame
// is done.
class ShadowShaderTest : public qel::test::VulkanTest,
                         public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    ResetRendererStateForTesting();
    shader_table::Install(&ShadowTestShaderTable());
    harness_ = std::make_unique<NativeFrameHarness>(GetParam());
    device_ = harness_->device();
    ASSERT_NE(device_, nullptr);
    layout_ = device_->CreateBindingLayout(SceneBindingLayoutDesc());
    ASSERT_NE(layout_, nullptr);
    // Must precede the pipeline build below, which takes the casters' binding layout from the
    // shared state.
    GpuState().scene_layout = layout_;
    qel::graphics::NativeGuestOutputRenderContext context;
    context.device = device_;
    ASSERT_TRUE(EnsureShadowPsosFrom(
        context, {&ShadowTestShaderTable(), "shadow_entries.hlsl", "shadow_blur.hlsl"}));

    nrhi::BufferDesc upload;
    upload.size = 4096;
    upload.memory = nrhi::MemoryKind::kUpload;
    bones_ = device_->CreateBuffer(upload);
    ASSERT_NE(bones_, nullptr);
    // Mapped memory has no defined contents at first. The vertices here carry zero weights and
    // bone indices, but the buffer is bound for scene draws all the same, so it is given known
    // bytes.
    std::memset(device_->MapBuffer(bones_), 0, 4096);
    nrhi::TextureDesc cube;
    cube.kind = nrhi::TextureDesc::kKindCube;
    cube.format = nrhi::Format::RGBA8_UNORM;
    cube_ = device_->CreateTexture(cube);
    ASSERT_NE(cube_, nullptr);
    nrhi::TextureViewDesc cube_view;
    cube_view.kind = nrhi::TextureViewDesc::kKindCube;
    cube_view_ = device_->CreateTextureView(cube_, cube_view);
    ASSERT_NE(cube_view_, nullptr);
    cube_ready_ = false;
  }

  void TearDown() override {
    // SetUp may have stopped at any of its assertions. Without a device there is nothing to
    // destroy, and a failed build can leave pipelines null.
    if (device_) {
      for (nrhi::Pipeline* pipeline :
           {GpuState().shadow.caster, GpuState().shadow.caster_clip, GpuState().shadow.blur}) {
        if (pipeline) device_->DestroyPipeline(pipeline);
      }
      device_->DestroyTextureView(cube_view_);
      device_->DestroyTexture(cube_);
      device_->DestroyBuffer(bones_);
    }
    // The device belongs to the harness, so the objects made from it have to be destroyed above
    // this line.
    harness_.reset();
    ResetRendererStateForTesting();
    shader_table::Install(nullptr);
    VulkanTest::TearDown();
  }

  // Any non-empty `defines` selects the SHOWCASE list, whatever the text says, and the text itself
  // is handed on as well. The two must therefore describe the same definitions. The empty entry
  // ends the list.
  nrhi::Shader* MakeShader(std::uint32_t stage, const char* entry, const char* defines = "") {
    const nrhi::ShaderDefine showcase[] = {{"SHOWCASE", "1"}, {}};
    const ShaderTable& table = ShadowTestShaderTable();
    const nrhi::ShaderDesc desc = MakeShaderDesc(
        table, stage, "shadow_entries.hlsl", FindShaderText(table, "shadow_entries.hlsl"), entry,
        *defines ? showcase : nullptr, defines);
    return device_->CreateShader(desc);
  }

  // The receivers' probe into an RGBA32_FLOAT target.
  nrhi::Pipeline* ProbePipeline(bool showcase) {
    nrhi::Shader* vertex = MakeShader(nrhi::ShaderDesc::kStageVertex, "vs_main");
    nrhi::Shader* pixel = MakeShader(nrhi::ShaderDesc::kStagePixel, "ps_receive_probe",
                                     showcase ? "SHOWCASE=1" : "");
    // An ASSERT cannot be used in a function that returns a value, so failure is recorded here and
    // the null result is left for the caller to assert on.
    EXPECT_TRUE(vertex && pixel);
    if (!vertex || !pixel) return nullptr;
    nrhi::GraphicsPipelineDesc desc;
    desc.binding_layout = layout_;
    desc.vertex_shader = vertex;
    desc.pixel_shader = pixel;
    desc.input_elements = kSceneVertexElements;
    desc.input_element_count = kSceneVertexElementCount;
    desc.vertex_stride = sizeof(SceneVertex);
    // Float channels hold the three receiver results without quantisation, which the 1e-3
    // tolerance and the exact comparisons with 1 depend on.
    desc.color_format = nrhi::Format::RGBA32_FLOAT;
    nrhi::Pipeline* pipeline = device_->CreateGraphicsPipeline(desc);
    // The pipeline keeps what it needs of its shaders, so these references can go whether or not
    // the creation succeeded.
    device_->DestroyShader(vertex);
    device_->DestroyShader(pixel);
    EXPECT_NE(pipeline, nullptr);
    return pipeline;
  }

  // An upload buffer holding `bytes` (copy source unless said), destroyed
  // with the frame's objects.
  nrhi::Buffer* Upload(const void* bytes, std::size_t size,
                       std::uint32_t usage = nrhi::BufferDesc::kUsageCopySource) {
    nrhi::BufferDesc desc;
    // Small inputs still get a buffer of 256 bytes, while the copy below takes just `size` bytes;
    // the rest stays unwritten.
    desc.size = std::max<std::size_t>(size, 256);
    desc.memory = nrhi::MemoryKind::kUpload;
    desc.usage = usage;
    nrhi::Buffer* buffer = device_->CreateBuffer(desc);
    EXPECT_NE(buffer, nullptr);
    if (!buffer) return nullptr;
    std::memcpy(device_->MapBuffer(buffer), bytes, size);
    // Registering the buffer puts its release in ReleaseFrameObjects, so callers must not destroy
    // it themselves.
    frame_buffers_.push_back(buffer);
    return buffer;
  }

  nrhi::Buffer* VertexBuffer(const std::vector<SceneVertex>& vertices) {
    nrhi::BufferDesc desc;
    // One quad of six vertices takes 6 * 56 = 336 bytes, so quad n starts at byte 336 * n. The
    // draws select their quad by that offset.
    desc.size = std::max<std::size_t>(vertices.size() * sizeof(SceneVertex), 256);
    desc.memory = nrhi::MemoryKind::kUpload;
    desc.usage = nrhi::BufferDesc::kUsageVertexIndex;
    nrhi::Buffer* buffer = device_->CreateBuffer(desc);
    EXPECT_NE(buffer, nullptr);
    if (!buffer) return nullptr;
    std::memcpy(device_->MapBuffer(buffer), vertices.data(), vertices.size() * sizeof(SceneVertex));
    frame_buffers_.push_back(buffer);
    return buffer;
  }

  // A sampled texture of the given mips (tightly packed rows of `texel`
  // bytes each), uploaded in the frame's command list.
  struct Sampled {
    nrhi::Texture* texture = nullptr;
    nrhi::TextureView* view = nullptr;
  };
  Sampled Texture(nrhi::Cmd* cmd, nrhi::Format format, std::uint32_t width, std::uint32_t height,
                  const std::vector<std::vector<std::uint8_t>>& mips) {
    // `mips` must hold at least one level, each with exactly width * height * texel bytes for its
    // own size; nothing here checks the lengths.
    const std::uint32_t texel = NativeFrameHarness::BytesPerTexel(format);
    nrhi::TextureDesc desc;
    desc.width = width;
    desc.height = height;
    desc.mip_count = static_cast<std::uint32_t>(mips.size());
    desc.format = format;
    desc.initial_state = nrhi::ResourceState::kCopyDest;
    Sampled sampled;
    sampled.texture = device_->CreateTexture(desc);
    EXPECT_NE(sampled.texture, nullptr);
    if (!sampled.texture) return sampled;
    for (std::uint32_t mip = 0; mip < mips.size(); ++mip) {
      // Each level halves the one before and stops at 1, so a 16-wide texture goes 16, 8, 4, 2, 1.
      const std::uint32_t w = std::max(1u, width >> mip);
      const std::uint32_t h = std::max(1u, height >> mip);
      // Direct3D 12 wants buffer rows at multiples of 256 bytes. A 24-texel RG16 row has 96 bytes
      // and is padded to 256, while a 768-texel row has 3072 and stays as it is.
      const std::uint32_t pitch = (w * texel + 255) & ~255u;
      std::vector<std::uint8_t> staged(pitch * h);
      for (std::uint32_t y = 0; y < h; ++y) {
        // The source rows are tight and the staged ones padded, hence two different strides and a
        // copy row by row.
        std::memcpy(&staged[y * pitch], &mips[mip][y * w * texel], w * texel);
      }
      // Every level gets a buffer of its own, which is why the copy offset below can be zero. The
      // buffers outlive this call because the copy has merely been recorded.
      nrhi::Buffer* buffer = Upload(staged.data(), staged.size());
      cmd->CopyBufferToTexture(sampled.texture, mip, 0, buffer, 0, pitch, w, h, 1);
    }
    // A single transition after the last copy covers all levels; the texture must be readable
    // before the draw that follows in the same command list.
    cmd->TransitionTexture(sampled.texture, nrhi::ResourceState::kCopyDest,
                           nrhi::ResourceState::kPixelShaderRead);
    cmd->FlushBarriers();
    sampled.view = device_->CreateTextureView(sampled.texture, nrhi::TextureViewDesc{});
    EXPECT_NE(sampled.view, nullptr);
    frame_textures_.push_back(sampled);
    return sampled;
  }

  Sampled Rg16Texture(nrhi::Cmd* cmd, const Rg16Image& image) {
    // Two bytes for each channel value. The bytes are copied in host order, which matches the
    // device on little-endian machines.
    std::vector<std::uint8_t> bytes(image.texels.size() * 2);
    std::memcpy(bytes.data(), image.texels.data(), bytes.size());
    return Texture(cmd, nrhi::Format::RG16_UNORM, image.width, image.height, {bytes});
  }

  // The grey cube only fills the atlas table's first slot.
  void PrepareCube(nrhi::Cmd* cmd) {
    // The cube outlives the frame, so its state change happens once. Repeating it would name
    // kCopyDest as the earlier state of a texture that has already left it. Call it before the
    // first BindScene that passes an atlas.
    if (cube_ready_) return;
    cmd->TransitionTexture(cube_, nrhi::ResourceState::kCopyDest,
                           nrhi::ResourceState::kPixelShaderRead);
    cmd->FlushBarriers();
    cube_ready_ = true;
  }

  void ReleaseFrameObjects() {
    // Views go before the textures they look into.
    for (const Sampled& sampled : frame_textures_) {
      device_->DestroyTextureView(sampled.view);
      device_->DestroyTexture(sampled.texture);
    }
    for (nrhi::Buffer* buffer : frame_buffers_) device_->DestroyBuffer(buffer);
    // Emptying the lists matters for tests that run several frames, where the next call would
    // otherwise destroy the same objects again.
    frame_textures_.clear();
    frame_buffers_.clear();
  }

  static void Target(nrhi::Cmd* cmd, nrhi::Texture* target, std::uint32_t width,
                     std::uint32_t height) {
    // No depth target is bound, in line with pipelines whose depth format is NONE. Nothing is
    // cleared here either: the caster tests clear beforehand, and the other passes cover the whole
    // target.
    cmd->SetRenderTargets(target, nullptr);
    nrhi::Viewport viewport;
    viewport.width = static_cast<float>(width);
    viewport.height = static_cast<float>(height);
    cmd->SetViewport(viewport);
    nrhi::ScissorRect scissor;
    scissor.right = static_cast<std::int32_t>(width);
    scissor.bottom = static_cast<std::int32_t>(height);
    cmd->SetScissor(scissor);
  }

  // Binds the scene tables a scene-vertex draw reads.
  void BindScene(nrhi::Cmd* cmd, const DrawConstants& constants, nrhi::Buffer* slice,
                 nrhi::TextureView* diffuse, nrhi::TextureView* atlas, nrhi::TextureView* sun) {
    // The layout comes first, because changing it discards earlier bindings. A null argument
    // leaves its parameter unbound, which is how the casters skip the slice and the maps.
    cmd->SetBindingLayout(layout_);
    cmd->SetRootConstants(kParamConstants, 52, &constants, 0);
    cmd->SetShaderResourceBuffer(kParamBones, bones_, 0);
    if (diffuse) cmd->SetTextureView(kParamDiffuse, diffuse);
    if (slice) {
      cmd->SetConstantBuffer(kParamSlice, slice, 0);
      // The character constants are taken from the same buffer as the slice, so one upload feeds
      // both parameters.
      cmd->SetConstantBuffer(kParamCharacter, slice, 0);
    }
    // The atlas shares its parameter with the cube and cannot be bound alone; the cube has to be
    // readable by then, which PrepareCube sees to.
    if (atlas) cmd->SetTextureViewPair(kParamCubeAtlas, cube_view_, atlas);
    if (sun) {
      // The same static map fills all three slots of the parameter.
      nrhi::TextureView* const maps[3] = {sun, sun, sun};
      cmd->SetTextureViews(kParamMaps, maps, 3);
    }
  }

  static std::vector<float> Floats(const std::vector<std::uint8_t>& bytes) {
    std::vector<float> values(bytes.size() / 4);
    std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
  }
  // The values are 16-bit integers as stored in a UNORM target, not half-precision floats. Red
  // sits at even indices and green at odd ones.
  static std::vector<std::uint16_t> Halves(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint16_t> values(bytes.size() / 2);
    std::memcpy(values.data(), bytes.data(), values.size() * 2);
    return values;
  }

  // Owns the device, so the raw pointers below are valid just as long as this is set.
  std::unique_ptr<NativeFrameHarness> harness_;
  nrhi::Device* device_ = nullptr;
  nrhi::BindingLayout* layout_ = nullptr;
  nrhi::Buffer* bones_ = nullptr;
  nrhi::Texture* cube_ = nullptr;
  nrhi::TextureView* cube_view_ = nullptr;
  bool cube_ready_ = false;
  // What the current frame uploaded, filled by Texture, Upload and VertexBuffer and emptied by
  // ReleaseFrameObjects.
  std::vector<Sampled> frame_textures_;
  std::vector<nrhi::Buffer*> frame_buffers_;
};

// Two triangles covering clip x0..x1, y0..y1 (y up) at depth z, uv 0..1
// left to right, top to bottom.
void AddQuad(std::vector<SceneVertex>& vertices, float x0, float y0, float x1, float y1, float z) {
  const float corners[4][4] = {{x0, y1, 0, 0}, {x1, y1, 1, 0}, {x0, y0, 0, 1}, {x1, y0, 1, 1}};
  // Both triangles share the diagonal between corners 1 and 2, so the quad has no gap and no pixel
  // is drawn twice. The two triangles wind the same way.
  for (int index : {0, 1, 2, 2, 1, 3}) {
    SceneVertex vertex = {};
    vertex.position[0] = corners[index][0];
    vertex.position[1] = corners[index][1];
    vertex.position[2] = z;
    vertex.uv[0] = corners[index][2];
    vertex.uv[1] = corners[index][3];
    vertex.normal[2] = 1.0f;
    vertices.push_back(vertex);
  }
}

// Pixel x0..x1, y0..y1 of a size-wide, size-high target in clip space.
void AddPixelQuad(std::vector<SceneVertex>& vertices, float width, float height, float x0, float y0,
                  float x1, float y1, float z) {
  // Pixel rows count downwards and clip y upwards, so the lower pixel edge y1 becomes the clip
  // bottom. In a 16-pixel target, pixels 2 to 10 give x from -0.75 to 0.25 and y from -0.25 to
  // 0.75. Edges fall between pixel centres, so coverage is exactly pixels 2 to 9.
  AddQuad(vertices, 2.0f * x0 / width - 1.0f, 1.0f - 2.0f * y1 / height, 2.0f * x1 / width - 1.0f,
          1.0f - 2.0f * y0 / height, z);
}

// Draws two overlapping quads in both orders and expects the same image. That holds just if the
// blend keeps the smaller depth, as no depth buffer is bound to do it.
TEST_P(ShadowShaderTest, CastersKeepTheNearestDepthAndLeaveUntouchedTexelsAtTheClear) {
  constexpr std::uint32_t kSize = 16;
  const auto* context = harness_->BeginFrame(8, 8);
  ASSERT_NE(context, nullptr);
  nrhi::Cmd* cmd = context->cmd;
  // Far then near into one target, near then far into the other.
  std::vector<SceneVertex> vertices;
  AddPixelQuad(vertices, kSize, kSize, 2, 2, 10, 10, 0.6f);
  AddPixelQuad(vertices, kSize, kSize, 6, 6, 14, 14, 0.3f);
  nrhi::Buffer* buffer = VertexBuffer(vertices);
  ASSERT_NE(buffer, nullptr);
  nrhi::Texture* targets[2] = {harness_->CreateTarget(kSize, kSize, nrhi::Format::RG16_UNORM),
                               harness_->CreateTarget(kSize, kSize, nrhi::Format::RG16_UNORM)};
  ASSERT_TRUE(targets[0] && targets[1]);
  // Depth 1 is the far end and green 1 means uncovered. Both are the largest values, so any caster
  // wins the minimum against them.
  const float clear[4] = {1.0f, 1.0f, 0.0f, 0.0f};
  const std::uint32_t quad_bytes = 6 * sizeof(SceneVertex);
  for (int t = 0; t < 2; ++t) {
    cmd->ClearColor(targets[t], clear);
    Target(cmd, targets[t], kSize, kSize);
    BindScene(cmd, DrawConstants{}, nullptr, nullptr, nullptr, nullptr);
    cmd->SetPipeline(GpuState().shadow.caster);
    cmd->SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
    for (int q = 0; q < 2; ++q) {
      // The first target takes quads 0, 1 and the second 1, 0, so the nearer quad is drawn last in
      // one and first in the other.
      const int quad = t == 0 ? q : 1 - q;
      cmd->SetVertexBuffer(buffer, quad * quad_bytes, quad_bytes, sizeof(SceneVertex));
      cmd->Draw(6, 0);
    }
  }
  const auto texels = harness_->EndFrame({{targets[0], nrhi::ResourceState::kRenderTarget},
                                          {targets[1], nrhi::ResourceState::kRenderTarget}});
  ASSERT_EQ(texels.size(), 2u);
  for (int t = 0; t < 2; ++t) {
    SCOPED_TRACE(t == 0 ? "far first" : "near first");
    const std::vector<std::uint16_t> got = Halves(texels[t]);
    ASSERT_EQ(got.size(), 2u * kSize * kSize);
    for (std::uint32_t y = 0; y < kSize; ++y) {
      for (std::uint32_t x = 0; x < kSize; ++x) {
        // The near quad is tested first because it wins in the overlap, pixels 6 to 9 in both
        // directions.
        const bool near = x >= 6 && x < 14 && y >= 6 && y < 14;
        const bool far = x >= 2 && x < 10 && y >= 2 && y < 10;
        const std::uint16_t depth = near ? Unorm16(0.3f) : far ? Unorm16(0.6f) : 65535;
        const std::uint16_t uncovered = near || far ? 0 : 65535;
        // Depth is interpolated and then rounded to 16 bits, so two steps are allowed. Coverage is
        // a written constant and has to match exactly.
        ASSERT_NEAR(got[2 * (y * kSize + x)], depth, 2) << x << "," << y;
        ASSERT_EQ(got[2 * (y * kSize + x) + 1], uncovered) << x << "," << y;
      }
    }
  }
  ReleaseFrameObjects();
  for (nrhi::Texture* target : targets) device_->DestroyTexture(target);
}

TEST_P(ShadowShaderTest, TheClipCasterDiscardsLowAlphaTwoMipsCoarser) {
  // Diffuse alpha for mips 0-1 and for mips 2 on, and whether the caster
  // draws: with the +2 bias only the coarse mips decide, and 30/255 is the
  // lowest alpha kept.
  const struct {
    std::uint8_t fine_alpha;
    std::uint8_t coarse_alpha;
    bool drawn;
  } cases[] = {
      {255, 0, false}, {0, 255, true}, {29, 29, false}, {30, 30, true},
  };
  // Diffuse texture and quad are both 16 wide with uv from 0 to 1, so one texel falls on one pixel
  // and the plain level is 0. The bias of 2 then lands on level 2, the 4 x 4 one and the first
  // with the coarse alpha.
  constexpr std::uint32_t kTile = 16;
  const std::uint32_t width = kTile * std::size(cases);
  const auto* context = harness_->BeginFrame(8, 8);
  ASSERT_NE(context, nullptr);
  nrhi::Cmd* cmd = context->cmd;
  nrhi::Texture* target = harness_->CreateTarget(width, kTile, nrhi::Format::RG16_UNORM);
  ASSERT_NE(target, nullptr);
  const float clear[4] = {1.0f, 1.0f, 0.0f, 0.0f};
  cmd->ClearColor(target, clear);
  std::vector<SceneVertex> vertices;
  for (std::uint32_t i = 0; i < std::size(cases); ++i) {
    // Each case has its own tile of the target, so all four are drawn and read back in one frame.
    AddPixelQuad(vertices, float(width), kTile, float(i * kTile), 0, float((i + 1) * kTile), kTile,
                 0.25f);
  }
  nrhi::Buffer* buffer = VertexBuffer(vertices);
  ASSERT_NE(buffer, nullptr);
  std::vector<Sampled> diffuse;
  for (const auto& row : cases) {
    std::vector<std::vector<std::uint8_t>> mips;
    for (std::uint32_t mip = 0; (kTile >> mip) > 0; ++mip) {
      const std::uint32_t side = kTile >> mip;
      // Colour stays at 200 in every case and just the alpha byte changes, so a difference between
      // cases can come from alpha alone.
      std::vector<std::uint8_t> texels(side * side * 4, 200);
      for (std::uint32_t t = 0; t < side * side; ++t) {
        // Opposite fine and coarse values in the first two cases show which levels are read. The
        // last two bracket the cut: 29/255 is about 0.1137 and is dropped, 30/255 about 0.1176 and
        // is kept.
        texels[4 * t + 3] = mip < 2 ? row.fine_alpha : row.coarse_alpha;
      }
      mips.push_back(std::move(texels));
    }
    diffuse.push_back(Texture(cmd, nrhi::Format::RGBA8_UNORM, kTile, kTile, mips));
    ASSERT_NE(diffuse.back().view, nullptr);
  }
  Target(cmd, target, width, kTile);
  const std::uint32_t quad_bytes = 6 * sizeof(SceneVertex);
  for (std::uint32_t i = 0; i < std::size(cases); ++i) {
    // Rebinds everything for each tile since the diffuse view differs; the uploads were all
    // recorded before the first draw.
    BindScene(cmd, DrawConstants{}, nullptr, diffuse[i].view, nullptr, nullptr);
    cmd->SetPipeline(GpuState().shadow.caster_clip);
    cmd->SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
    cmd->SetVertexBuffer(buffer, i * quad_bytes, quad_bytes, sizeof(SceneVertex));
    cmd->Draw(6, 0);
  }
  const auto texels = harness_->EndFrame({{target, nrhi::ResourceState::kRenderTarget}});
  ASSERT_EQ(texels.size(), 1u);
  const std::vector<std::uint16_t> got = Halves(texels[0]);
  ASSERT_EQ(got.size(), 2u * width * kTile);
  for (std::uint32_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    for (std::uint32_t y = 0; y < kTile; ++y) {
      for (std::uint32_t x = i * kTile; x < (i + 1) * kTile; ++x) {
        const std::size_t at = 2 * (y * width + x);
        ASSERT_NEAR(got[at], cases[i].drawn ? Unorm16(0.25f) : 65535, 2) << x << "," << y;
        // A discarded pixel keeps the clear in both channels; a drawn one has coverage 0, the
        // casters' mark for covered.
        ASSERT_EQ(got[at + 1], cases[i].drawn ? 0 : 65535) << x << "," << y;
      }
    }
  }
  ReleaseFrameObjects();
  device_->DestroyTexture(target);
}

// The blur's constants.
struct BlurPass {
  const char* name;
  float c0[4];  // direction, tap count, raw source
  float c1[4];  // weights
  float c2[4];  // tile first and last column, last row
};

// The blur as the game's passes compute it, for texel (x, y).
std::array<float, 2> ReferenceBlur(const Rg16Image& source, const BlurPass& pass, int x, int y) {
  // A raw source comes straight from the casters, where green 0 means covered. The blur's output
  // uses the opposite sense, so raw coverage is inverted on reading and later passes read it as it
  // is.
  const bool raw = pass.c0[3] > 0.0f;
  const auto coverage = [&](int qx, int qy) {
    return raw ? 1.0f - source.G(qx, qy) : source.G(qx, qy);
  };
  const int taps = static_cast<int>(pass.c0[2]);
  const float centre_coverage = coverage(x, y);
  float sum = 0.0f;
  float depth_sum = 0.0f;
  float hard = 0.0f;
  for (int k = -2; k <= 2; ++k) {
    // The loop spans the widest kernel, and the tap count trims it: 2 leaves five taps, 1 leaves
    // three, and 0 just the centre.
    if (std::abs(k) > taps) continue;
    // A tap beyond the tile repeats its edge texel: at column 8 of tile 8 to 15, the tap at -2
    // reads column 8. Rows are clamped from 0 to the last row.
    const int qx = std::clamp(x + int(pass.c0[0]) * k, int(pass.c2[0]), int(pass.c2[1]));
    const int qy = std::clamp(y + int(pass.c0[1]) * k, 0, int(pass.c2[2]));
    const float c = coverage(qx, qy);
    // Weights depend on the distance alone, so 0.4, 0.2 and 0.1 add up to 0.4 + 2 * 0.2 + 2 * 0.1
    // = 1.
    sum += pass.c1[std::abs(k)] * c;
    // Counts covered neighbours for the dilation, however slight their coverage. A clamped tap can
    // land on the centre again, which changes nothing, because the sum is used just when the
    // centre is uncovered.
    if (k != 0 && c > 0.001f) {
      depth_sum += source.R(qx, qy);
      hard += 1.0f;
    }
  }
  float depth = source.R(x, y);
  // An uncovered texel next to covered ones takes their mean depth, so that filtered lookups
  // across the edge do not mix in the clear depth. A covered texel keeps its own.
  if (centre_coverage <= 0.001f && hard > 0.0f) depth = depth_sum / hard;
  return {depth, std::clamp(sum, 0.0f, 1.0f)};
}

TEST_P(ShadowShaderTest, TheBlurConvertsBlursAndDilatesWithinTheTile) {
  constexpr std::uint32_t kWidth = 24;
  constexpr std::uint32_t kHeight = 8;
  // Raw caster output: row 0 untouched, row 1 uncovered with depths of its
  // own, the rest a mix; the converted source has fractional coverage.
  Rg16Image raw(kWidth, kHeight);
  Rg16Image converted(kWidth, kHeight);
  // The pattern depends on the seed and on the order of the draws from the generator, so adding or
  // moving a call changes every texel after it.
  Lcg lcg{7};
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const float depth = 0.1f + 0.85f * lcg.Unit();
      // Row 0 matches neither condition and keeps the image's initial (1, 1), which stands for
      // texels no caster touched.
      if (y == 1) raw.Set(x, y, depth, 1.0f);
      // Two of the five remainders give green 0, so about two texels in five are covered.
      if (y >= 2) raw.Set(x, y, depth, lcg.Next() % 5 < 2 ? 0.0f : 1.0f);
      const float levels[4] = {0.0f, 0.25f, 0.5f, 1.0f};
      converted.Set(x, y, depth, levels[lcg.Next() % 4]);
    }
  }
  // Tile columns 8..15 hold every row; column 7 (outside) is covered while
  // column 8 is not, so a tap that left the tile would show.
  for (std::uint32_t y = 2; y < kHeight; ++y) {
    raw.Set(7, y, 0.2f, 0.0f);
    raw.Set(8, y, 0.8f, 1.0f);
    // Column 16 does on the right what column 7 does on the left: covered at a depth of its own,
    // just outside the tile.
    raw.Set(16, y, 0.2f, 0.0f);
  }
  // The shorter kernels carry large weights in the places they must not use, such as 0.9 for the
  // second tap of the one-tap pass. A shader that ignored the tap count would miss by far more
  // than the tolerance.
  const BlurPass passes[] = {
      {"raw, two taps", {1, 0, 2, 1}, {0.4f, 0.2f, 0.1f, 0}, {8, 15, kHeight - 1, 0}},
      {"raw, one tap", {1, 0, 1, 1}, {0.5f, 0.25f, 0.9f, 0}, {8, 15, kHeight - 1, 0}},
      {"raw, convert only", {1, 0, 0, 1}, {1.0f, 0.3f, 0.2f, 0}, {8, 15, kHeight - 1, 0}},
      {"converted, vertical", {0, 1, 2, 0}, {0.4f, 0.2f, 0.1f, 0}, {0, 7, kHeight - 1, 0}},
  };
  for (const BlurPass& pass : passes) {
    SCOPED_TRACE(pass.name);
    // Uses the same flag as the reference and the shader, so the image and its reading of green
    // cannot disagree.
    const Rg16Image& source = pass.c0[3] > 0 ? raw : converted;
    const auto* context = harness_->BeginFrame(8, 8);
    ASSERT_NE(context, nullptr);
    nrhi::Cmd* cmd = context->cmd;
    const Sampled texture = Rg16Texture(cmd, source);
    ASSERT_NE(texture.view, nullptr);
    nrhi::Texture* target = harness_->CreateTarget(kWidth, kHeight, nrhi::Format::RG16_UNORM);
    ASSERT_NE(target, nullptr);
    Target(cmd, target, kWidth, kHeight);
    cmd->SetBindingLayout(layout_);
    cmd->SetPipeline(GpuState().shadow.blur);
    // Three vectors packed in the order c0, c1, c2. They go into the parameter that holds the 52
    // scene constants elsewhere, and 12 floats are all the blur gets.
    float constants[12];
    std::memcpy(constants, pass.c0, 16);
    std::memcpy(constants + 4, pass.c1, 16);
    std::memcpy(constants + 8, pass.c2, 16);
    cmd->SetRootConstants(kParamConstants, 12, constants, 0);
    cmd->SetTextureView(kParamDiffuse, texture.view);
    cmd->SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
    // Three vertices without a vertex buffer: the pipeline has no input elements.
    cmd->Draw(3, 0);
    const auto texels = harness_->EndFrame({{target, nrhi::ResourceState::kRenderTarget}});
    ASSERT_EQ(texels.size(), 1u);
    const std::vector<std::uint16_t> got = Halves(texels[0]);
    ASSERT_EQ(got.size(), 2u * kWidth * kHeight);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        // Texels outside the tile are compared too. There every tap is clamped into the tile,
        // while the depth and the covered test still start from the texel itself.
        const std::array<float, 2> want = ReferenceBlur(source, pass, int(x), int(y));
        const std::size_t at = 2 * (y * kWidth + x);
        ASSERT_NEAR(got[at], Unorm16(want[0]), 2) << x << "," << y;
        ASSERT_NEAR(got[at + 1], Unorm16(want[1]), 2) << x << "," << y;
      }
    }
    if (pass.c0[3] > 0) {
      // Rows 0 and 1 hold no covered texel and the raw passes run along rows, so nothing can reach
      // them from row 2.
      for (std::uint32_t x = 8; x <= 15; ++x) {
        // Untouched turns into depth 1, coverage 0; uncovered without a
        // covered neighbour keeps its own depth.
        EXPECT_EQ(got[2 * x], 65535);
        EXPECT_EQ(got[2 * x + 1], 0);
        EXPECT_NEAR(got[2 * (kWidth + x)], raw.texels[2 * (kWidth + x)], 2);
        EXPECT_EQ(got[2 * (kWidth + x) + 1], 0);
      }
    }
    ReleaseFrameObjects();
    device_->DestroyTexture(target);
  }
}

// --- The receivers.

// Rows of the frame slice S the receivers read.
enum SliceRow {
  // The first three rows are planes: with a world position they give light x, light y and depth
  // for cascade 1.
  kShX = 0,
  kShY = 1,
  kShZ = 2,
  // Scale in the first two components and offset in the last two, taking cascade 1 coordinates to
  // those of cascade 2; the next row does so for cascade 3.
  kShC1 = 3,
  kShC2 = 4,
  // World bias, an on switch that counts when above zero, then the atlas width and height in
  // texels.
  kShMisc = 6,
  kShSun = 7,
  // One bias for each cascade, and a switch in the fourth component that turns the character
  // treatment on.
  kShChar = 14,
  // Components 1 and 2 are the layer values left and right of the screen column in component 3.
  kShV2 = 15,
  // Above 0.5 the first component selects the soft filters. The others are the penumbra's growth
  // with distance, its upper limit, and the extra bias that grows with slope.
  kShPcss = 34,
  // Search radius, factor from depth difference to distance, units per tile, and the smallest
  // filter radius in texels.
  kShPcss2 = 35,
  kNsmX = 36,
  kNsmY = 37,
  kNsmZ = 38,
  // Strength, which also switches the static map off at zero, then units per tile, factor from
  // depth difference to distance, and the smallest filter radius.
  kNsmP = 39,
  // Constant bias, slope bias, an entry not read here, and the tile size in texels.
  kNsmP2 = 40,
  // 41 rows of 16 bytes make 656, which has to fit the 1024 bytes uploaded in the receiver test.
  kSliceRows = 41,
};
using Slice = std::array<std::array<float, 4>, kSliceRows>;

struct Vec2 {
  float x = 0.0f;
  float y = 0.0f;
};
struct Vec3 {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
};

float Row(const std::array<float, 4>& row, Vec3 p) {
  return row[0] * p.x + row[1] * p.y + row[2] * p.z + row[3];
}
// The larger of the two distances, since tiles are square: below 1 the point lies inside the tile.
float MaxAbs(Vec2 v) { return std::max(std::fabs(v.x), std::fabs(v.y)); }
float Saturate(float v) { return std::clamp(v, 0.0f, 1.0f); }

// What a reference result may differ from the device by: `bound` from the
// filtering weights and tap positions, `ambiguous` when a hard decision
// lies within that reach (the pixel is not compared).
struct Reach {
  bool ambiguous = false;
  double bound = 0.0;
};

// A bilinear tap and the spread of the four texels it mixes.
struct Tap {
  double r = 0.0;
  double g = 0.0;
  double r_spread = 0.0;
  double g_spread = 0.0;
  // Texels the device's tap may stand from ours: weights within 2^-12,
  // positions within `shift` texels.
  double slack = 0.0;
};

// Texels a tap may move: interpolated positions and, for rotated taps,
// the angle's rounding.
constexpr double kPositionSlack = 3e-4;
// The rounding error of an angle moves a tap in proportion to its radius, so this is multiplied by
// the radius in texels before it is used.
constexpr double kAngleSlack = 2e-4;  // radians

// Filters by hand as a clamped linear sampler would, and also reports how far the four texels lie
// apart. Where they agree, a small shift of the tap cannot change the result, and the spread of
// zero says so.
Tap Bilinear(const Rg16Image& image, Vec2 uv, double shift) {
  // Texel centres lie at half positions: u = 0.5 on 64 texels gives 31.5, an even mix of texels 31
  // and 32.
  const float x = uv.x * image.width - 0.5f;
  const float y = uv.y * image.height - 0.5f;
  // Floor and not truncation, since u = 0 gives -0.5. That has to yield texel -1 with fraction
  // 0.5, and both neighbours then clamp to texel 0.
  const int x0 = static_cast<int>(std::floor(x));
  const int y0 = static_cast<int>(std::floor(y));
  const double fx = x - x0;
  const double fy = y - y0;
  const auto at = [&](int dx, int dy, int channel) {
    const int cx = std::clamp(x0 + dx, 0, int(image.width) - 1);
    const int cy = std::clamp(y0 + dy, 0, int(image.height) - 1);
    return channel == 0 ? double(image.R(cx, cy)) : double(image.G(cx, cy));
  };
  Tap tap;
  for (int channel = 0; channel < 2; ++channel) {
    const double a = at(0, 0, channel), b = at(1, 0, channel);
    const double c = at(0, 1, channel), d = at(1, 1, channel);
    const double value = (a * (1 - fx) + b * fx) * (1 - fy) + (c * (1 - fx) + d * fx) * fy;
    const double spread = std::max({a, b, c, d}) - std::min({a, b, c, d});
    (channel == 0 ? tap.r : tap.g) = value;
    (channel == 0 ? tap.r_spread : tap.g_spread) = spread;
  }
  // 1/4096 + 0.0003 is about 0.00054 texels for a tap that is not rotated; a rotated one adds its
  // shift.
  tap.slack = 1.0 / 4096.0 + kPositionSlack + shift;
  return tap;
}

bool AtLeast(const Tap& tap, double reference, Reach& reach) {
  // The margin is the spread times the slack, plus slightly more than one 16-bit step of about
  // 1.5e-5. With a spread of 0.8 and a slack of 0.00054 it comes to roughly 0.00045. The
  // comparison is still answered, and the caller drops the pixel.
  if (std::fabs(tap.r - reference) < tap.r_spread * tap.slack + 2e-5) reach.ambiguous = true;
  return tap.r >= reference;
}

void Threshold(float value, float edge, Reach& reach) {
  // For decisions on computed coordinates rather than on map texels, where no spread applies.
  if (std::fabs(value - edge) < 1e-5f) reach.ambiguous = true;
}

// A covered texel at or beyond the reference, or an uncovered one: lit.
double AtlasScore(const Tap& tap, double reference, double weight, Reach& reach) {
  if (AtLeast(tap, reference, reach)) return 1.0;
  // A lit tap returns exactly 1 and adds no error. A shadowed one returns a filtered coverage,
  // whose error counts by the tap's share in the final mean.
  reach.bound += weight * tap.g_spread * tap.slack;
  // A blocker with half coverage darkens by half, and one with coverage 0 leaves the tap lit even
  // though its depth lies in front.
  return std::clamp(1.0 - tap.g, 0.0, 1.0);
}

// The reference for the three probe channels: Exact, Soft and Static each set a lit fraction and
// return how far it can be relied on. It holds references, so the slice and the images have to
// outlive it.
struct Receivers {
  const Slice& s;
  const Rg16Image& atlas;
  const Rg16Image& sun_map;
  bool showcase = false;

  struct Cascade {
    // Zero means that no cascade covers the point, which every caller treats as lit. Valid indices
    // run from 1 to 3.
    int index = 0;
    Vec2 luv;
    // Size relative to cascade 1, used to keep a filter radius the same in world terms: a cascade
    // twice as wide takes half the radius in its own units.
    Vec2 scale{1.0f, 1.0f};
  };

  Cascade Select(Vec3 p, Reach& reach) const {
    const Vec2 l{Row(s[kShX], p), Row(s[kShY], p)};
    const Vec2 l2{l.x * s[kShC2][0] + s[kShC2][2], l.y * s[kShC2][1] + s[kShC2][3]};
    const Vec2 l1{l.x * s[kShC1][0] + s[kShC1][2], l.y * s[kShC1][1] + s[kShC1][3]};
    Cascade cascade;
    // Runs from the widest to the finest, and each match overwrites the one before, so the finest
    // cascade that holds the point wins. With the base slice, x = 1.5 gives 0.375 in cascade 3 and
    // 0.75 in cascade 2 but 1.5 in cascade 1, so cascade 2 is chosen.
    const std::pair<Vec2, Cascade> order[] = {
        {l2, {3, l2, {s[kShC2][0], s[kShC2][1]}}},
        {l1, {2, l1, {s[kShC1][0], s[kShC1][1]}}},
        {l, {1, l, {1.0f, 1.0f}}},
    };
    for (const auto& [coords, candidate] : order) {
      // Flags a point near the border of any cascade, even one that a finer cascade would
      // override. That drops a few more pixels than needed but cannot let a doubtful one through.
      Threshold(MaxAbs(coords), 0.99f, reach);
      if (MaxAbs(coords) < 0.99f) cascade = candidate;
    }
    return cascade;
  }

  // The three tiles sit side by side, so -1 to 1 spans a third of u. Index 2 with x = 0 gives (2 *
  // 2 - 1) / 6 = 0.5, the middle of the atlas. v is flipped, so light y = 1 lies at the top.
  static Vec2 AtlasCoord(const Cascade& cascade) {
    const float c = float(cascade.index);
    return {cascade.luv.x / 6.0f + (2.0f * c - 1.0f) / 6.0f, 0.5f - 0.5f * cascade.luv.y};
  }

  // Keeps taps half a texel inside their tile. Any closer and the linear filter would mix in the
  // neighbouring cascade, whose depths belong to another area.
  Vec2 TileClamp(Vec2 uv, int index) const {
    const float c = float(index);
    const float half_u = 0.5f / s[kShMisc][2];
    const float half_v = 0.5f / s[kShMisc][3];
    return {std::clamp(uv.x, (2.0f * c - 2.0f) / 6.0f + half_u, 2.0f * c / 6.0f - half_u),
            std::clamp(uv.y, half_v, 1.0f - half_v)};
  }

  // The sign of `extra` selects the rule. Negative takes the fixed values, positive takes the
  // character biases if their switch is on, and all else, zero included, adds `extra` to the world
  // bias. `character` tells Exact to use its nine taps.
  float Bias(int index, float extra, bool& character) const {
    character = extra > 0.0f && s[kShChar][3] > 0.0f;
    if (character) return index == 3 ? s[kShChar][2] : index == 2 ? s[kShChar][1] : s[kShChar][0];
    if (extra < 0.0f) return index == 1 ? 0.007f : 0.015f;
    return s[kShMisc][0] + extra;
  }

  // The tangent of the angle between normal and sun, from the cosine alone. The floor of 0.12
  // limits it to about 8.3 at grazing angles. A zero normal counts as facing the sun and gives 0,
  // and the sign of the normal does not matter.
  float Slope(Vec3 n) const {
    float cosine = 1.0f;
    const float length2 = n.x * n.x + n.y * n.y + n.z * n.z;
    if (length2 > 0.0001f) {
      const float length = std::sqrt(length2);
      cosine = std::fabs((n.x * s[kShSun][0] + n.y * s[kShSun][1] + n.z * s[kShSun][2]) / length);
    }
    return std::sqrt(Saturate(1.0f - cosine * cosine)) / std::max(cosine, 0.12f);
  }

  bool DynamicShadowsOn(Vec2 screen) const {
    if (!showcase) return true;
    const float value = screen.x < s[kShV2][3] ? s[kShV2][1] : s[kShV2][2];
    // Smaller values mean that no mask is set, and shadows stay on.
    if (value < 255.5f) return true;
    const int mask = int(std::floor(value + 0.5f)) - 256;
    // After 256 is taken off, bit 8 decides: 264 leaves 8 and is on, while 1271 leaves 1015, which
    // lacks that bit, and is off.
    return (mask & 8) != 0;
  }

  Reach Exact(Vec3 p, float extra, double& value) const {
    Reach reach;
    // Set before any early return, so a disabled or uncovered receiver reads as fully lit.
    value = 1.0;
    if (s[kShMisc][1] <= 0.0f) return reach;
    const Cascade cascade = Select(p, reach);
    if (cascade.index == 0) return reach;
    const Vec2 uv = AtlasCoord(cascade);
    bool character;
    const float bias = Bias(cascade.index, extra, character);
    if (character) {
      // The character path clamps its reference to 0..1 before comparing; the single-tap path
      // below does not.
      const float reference = Saturate(Row(s[kShZ], p) - bias);
      int count = 0;
      for (int y = -1; y <= 1; ++y) {
        for (int x = -1; x <= 1; ++x) {
          // For an atlas of 768 x 256 the steps of 1/1536 and 1/512 are half a texel in each
          // direction, so the nine taps span one texel.
          const Vec2 at = TileClamp({uv.x + x / 1536.0f, uv.y + y / 512.0f}, cascade.index);
          // Counts depth comparisons alone, without coverage, so the result is a multiple of one
          // ninth.
          count += AtLeast(Bilinear(atlas, at, 0.0), reference, reach) ? 1 : 0;
        }
      }
      value = count / 9.0;
      return reach;
    }
    // This tap needs no clamp: Select admits coordinates below 0.99, which leaves 1.28 texels to
    // the edge of a 256-texel tile.
    value = AtlasScore(Bilinear(atlas, uv, 0.0), Row(s[kShZ], p) - bias, 1.0, reach);
    return reach;
  }

  Reach Soft(Vec3 p, float extra, Vec3 n, Vec2 screen, double& value) const {
    value = 1.0;
    // The layer switch is looked at before the fallback to Exact. Exact itself ignores it, so the
    // first probe channel is not affected by the split.
    if (!DynamicShadowsOn(screen)) return {};
    if (s[kShPcss][0] <= 0.5f) return Exact(p, extra, value);
    Reach reach;
    if (s[kShMisc][1] <= 0.0f) return reach;
    const Cascade cascade = Select(p, reach);
    if (cascade.index == 0) return reach;
    const Vec2 uv = AtlasCoord(cascade);
    bool character;
    float bias = Bias(cascade.index, extra, character);
    // The soft filter reads texels further from the receiver, so it adds a bias that grows with
    // the slope on top of the one Exact uses.
    bias += s[kShPcss][3] * (1.0f + Slope(n));
    const float reference = Row(s[kShZ], p) - bias;
    const Vec2 units{s[kShPcss2][2] * cascade.scale.x, s[kShPcss2][2] * cascade.scale.y};
    // Interleaved gradient noise over the pixel position: neighbouring pixels turn the tap pattern
    // by different angles, and a given pixel by the same one each time. `screen` has to be the
    // pixel centre, as the shader sees it.
    const float inner = 0.06711056f * screen.x + 0.00583715f * screen.y;
    const float spin = 52.9829189f * (inner - std::floor(inner));
    const float angle = 6.2831853f * (spin - std::floor(spin));
    const float cos_a = std::cos(angle);
    const float sin_a = std::sin(angle);
    // Rotates first and scales afterwards, because the radius differs in u and v: the atlas is
    // three tiles wide and one high.
    const auto rotated = [&](int k, Vec2 radius) {
      const float ox = kDisk[k].x, oy = kDisk[k].y;
      return Vec2{(ox * cos_a - oy * sin_a) * radius.x, (ox * sin_a + oy * cos_a) * radius.y};
    };
    // A search radius of 0.03 units is 0.005 in u, or 3.84 of 768 texels, and so adds about 0.0008
    // texels of slack.
    const auto shift = [&](Vec2 radius) {
      return kAngleSlack * std::max(radius.x * atlas.width, radius.y * atlas.height);
    };

    const Vec2 search{s[kShPcss2][0] * units.x / 6.0f, s[kShPcss2][0] * units.y * 0.5f};
    // Stored depths are not negative, so -1 can stand for no blocker found.
    double blocker = -1.0;
    const Tap centre = Bilinear(atlas, TileClamp(uv, cascade.index), 0.0);
    // Keeps the largest depth in front of the reference, which is the blocker closest to the
    // receiver and gives the narrowest penumbra.
    if (!AtLeast(centre, reference, reach)) blocker = std::max(blocker, centre.r);
    // Every second disk point, so with the centre the search makes seven taps where the filter
    // makes thirteen.
    for (int k = 0; k < 12; k += 2) {
      const Vec2 o = rotated(k, search);
      const Tap tap =
          Bilinear(atlas, TileClamp({uv.x + o.x, uv.y + o.y}, cascade.index), shift(search));
      if (!AtLeast(tap, reference, reach)) blocker = std::max(blocker, tap.r);
    }
    // Without a blocker the value stays exactly 1 and no filtering is done; a doubtful comparison
    // in the search is still reported.
    if (blocker < 0.0) return reach;

    const float distance = std::max(reference - float(blocker), 0.0f) * s[kShPcss2][1];
    // With the base slice, a reference of 0.55 and a blocker at 0.35 give 0.2 * 10 = 2 and a
    // penumbra of 2 * 0.01 = 0.02, under the limit of 0.04.
    const float penumbra = std::min(distance * s[kShPcss][1], s[kShPcss][2]);
    // The minimum is given in texels. 2 texels of 256 give 4/256 units, and dividing by 6 and
    // multiplying by the 768 columns comes back to 2 texels.
    const float floor_radius = 2.0f * s[kShPcss2][3] / s[kShMisc][3];
    const Vec2 radius{std::max(penumbra * units.x, floor_radius) / 6.0f,
                      std::max(penumbra * units.y, floor_radius) * 0.5f};
    // The centre tap from the search is used again as the first of the thirteen equal shares.
    double sum = AtlasScore(centre, reference, 1.0 / 13.0, reach);
    for (int k = 0; k < 12; ++k) {
      const Vec2 o = rotated(k, radius);
      const Tap tap =
          Bilinear(atlas, TileClamp({uv.x + o.x, uv.y + o.y}, cascade.index), shift(radius));
      sum += AtlasScore(tap, reference, 1.0 / 13.0, reach);
    }
    value = sum / 13.0;
    return reach;
  }

  Tap StaticTap(Vec2 uv, float tile) const {
    // Half a texel in u: the map is three tiles wide, so 0.5 / (3 * size) is 0.1666667 / size. The
    // clamp keeps the filter within its tile, here numbered from 0 and not from 1 as in the atlas.
    const float h = 0.1666667f / s[kNsmP2][3];
    const float half_v = 0.5f / s[kNsmP2][3];
    const Vec2 clamped{std::clamp(uv.x, tile / 3.0f + h, tile / 3.0f + 0.3333333f - h),
                       std::clamp(uv.y, half_v, 1.0f - half_v)};
    return Bilinear(sun_map, clamped, 0.0);
  }

  // `force_count` (13 or 26) replaces the filter's own tap count.
  Reach Static(Vec3 p, Vec3 n, Vec2 screen, float footprint, double& value,
               int force_count = 0) const {
    Reach reach;
    value = 1.0;
    if (s[kNsmP][0] <= 0.0f || !DynamicShadowsOn(screen)) return reach;
    const Vec2 f{Row(s[kNsmX], p), Row(s[kNsmY], p)};
    const float edge = MaxAbs(f);
    Threshold(edge, 0.99f, reach);
    if (edge >= 0.99f) return reach;
    // Shadows fade out towards the border: full up to 0.90, none from 0.97. Between 0.97 and 0.99
    // the map is still read, but its weight is zero.
    const float fade = Saturate((0.97f - edge) / 0.07f);
    // Starts from the tile that shows the whole map. Scale 6 is tried before scale 2, so the
    // finest that holds the point is taken: 0.1 fits tile 0 at 0.6, while 0.3 gives 1.8 there and
    // falls to tile 1 at 0.6.
    float tile = 2.0f, scale = 1.0f;
    // Both borders are checked ahead of the choice, so a point near either one is flagged even if
    // that branch is not reached.
    Threshold(MaxAbs({f.x * 6, f.y * 6}), 0.99f, reach);
    Threshold(MaxAbs({f.x * 2, f.y * 2}), 0.99f, reach);
    if (MaxAbs({f.x * 6.0f, f.y * 6.0f}) < 0.99f) {
      tile = 0.0f;
      scale = 6.0f;
    } else if (MaxAbs({f.x * 2.0f, f.y * 2.0f}) < 0.99f) {
      tile = 1.0f;
      scale = 2.0f;
    }
    const Vec2 c{f.x * scale, f.y * scale};
    const float units = s[kNsmP][1] * scale;
    const Vec2 uv{c.x / 6.0f + (2.0f * tile + 1.0f) / 6.0f, 0.5f - 0.5f * c.y};
    const float reference = Row(s[kNsmZ], p) - (s[kNsmP2][0] + s[kNsmP2][1] * Slope(n));
    const double strength = s[kNsmP][0];

    if (s[kShPcss][0] <= 0.5f) {
      const double lit = AtLeast(StaticTap(uv, tile), reference, reach) ? 1.0 : 0.0;
      // Strength limits the darkening: a blocked point with strength 0.8 and no fade is left at
      // 0.2.
      value = 1.0 - fade * strength * (1.0 - lit);
      return reach;
    }
    const Vec2 search{s[kShPcss2][0] * units / 6.0f, s[kShPcss2][0] * units * 0.5f};
    double blocker = -1.0;
    const Tap centre = StaticTap(uv, tile);
    if (!AtLeast(centre, reference, reach)) blocker = std::max(blocker, centre.r);
    // Every third disk point without rotation, so five taps with the centre.
    for (int k = 0; k < 12; k += 3) {
      const Tap tap =
          StaticTap({uv.x + kDisk[k].x * search.x, uv.y + kDisk[k].y * search.y}, tile);
      if (!AtLeast(tap, reference, reach)) blocker = std::max(blocker, tap.r);
    }
    if (blocker < 0.0) return reach;
    const float distance = std::max(reference - float(blocker), 0.0f) * s[kNsmP][2];
    const float penumbra = std::min(distance * s[kShPcss][1], s[kShPcss][2]);
    // The filter spans at least two pixels' worth of the map, which the scale converts into units
    // of the chosen tile.
    const float filter_floor = std::max(s[kNsmP][3], 2.0f * footprint * scale);
    const float radius = std::max(penumbra * units, filter_floor);
    const float limit = 0.3f * units;
    // Exact equality is not doubtful here, as it arises from the same plain inputs on both sides;
    // one of the cases below relies on that. Near misses are dropped.
    if (radius != limit && std::fabs(radius - limit) < 1e-5f) reach.ambiguous = true;
    // The comparison is strict, so a radius equal to the limit keeps 13 taps.
    const int count = force_count ? force_count : radius > limit ? 26 : 13;
    // As wide as twice the constant bias, with a small floor so that a zero bias does not divide
    // by zero.
    const float window = std::max(2.0f * s[kNsmP2][0], 0.00001f);
    double sum = 0.0;
    for (int j = 0; j < count; ++j) {
      // A golden-angle spiral: the square root gives each tap an equal share of the disk's area.
      // The first of 13 lies at sqrt(0.5 / 13), about 0.2 of the radius.
      const float fraction = std::sqrt((j + 0.5f) / count);
      const float angle = j * 2.399963f;
      const Vec2 at{uv.x + std::cos(angle) * fraction * radius / 6.0f,
                    uv.y + std::sin(angle) * fraction * radius * 0.5f};
      const Tap tap = StaticTap(at, tile);
      // A ramp instead of a hard step: half a window in front gives 0, equal depth 0.5, half a
      // window behind 1.
      sum += std::clamp((tap.r - reference) / window + 0.5, 0.0, 1.0);
      // The ramp turns a depth error into a lit error by 1 / window, so a narrow window makes the
      // bound grow quickly.
      reach.bound += tap.r_spread * tap.slack / window / count;
    }
    value = 1.0 - fade * strength * (1.0 - sum / count);
    // Fade and strength shrink the error just as they shrink the shadow.
    reach.bound *= fade * strength;
    return reach;
  }

  // Twelve offsets inside the unit circle. The searches step through them by two or three, so
  // their order affects which blockers are found and must match the shader's.
  static constexpr Vec2 kDisk[12] = {
      {-0.326212f, -0.405805f}, {-0.840144f, -0.073580f}, {-0.695914f, 0.457137f},
      {-0.203345f, 0.620716f},  {0.962340f, -0.194983f},  {0.473434f, -0.480026f},
      {0.519456f, 0.767022f},   {0.185461f, -0.893124f},  {0.507431f, 0.064425f},
      {0.896420f, 0.412458f},   {-0.321940f, -0.932615f}, {-0.791559f, -0.597705f},
  };
};

// The probe's quad: world x from -4.2 to 4.2 left to right, y from 4.2 to
// -4.2 top to bottom, z 0, over a kProbe-square target.
constexpr std::uint32_t kProbe = 64;
// Wider than the widest cascade of the base slice, which ends at 0.99 / 0.25 = 3.96, so the
// outermost pixels test the uncovered path.
constexpr float kExtent = 4.2f;
constexpr std::uint32_t kTile = 256;        // atlas tile T
constexpr std::uint32_t kStaticSize = 64;   // static map S

Vec3 ProbeWorld(std::uint32_t i, std::uint32_t j) {
  // World position at the pixel centre: column 0 gives -4.2 + 8.4 / 128 = -4.134. It has to agree
  // with the world matrix that the receiver test passes to the shader.
  const float a = (i + 0.5f) / kProbe;
  const float b = (j + 0.5f) / kProbe;
  return {-kExtent + 2.0f * kExtent * a, kExtent - 2.0f * kExtent * b, 0.0f};
}

// Texels of the atlas: noise of 2 x 2 blocks over five kinds (covered
// blockers, a half-covered blocker, an uncovered low texel, covered far
// texels, the clear), with a blocking border four texels wide in every
// tile. Every depth lies at least 0.08 from every reference depth.
Rg16Image NoiseAtlas() {
  Rg16Image atlas(3 * kTile, kTile);
  // Pairs of depth and coverage in the blurred sense, where 1 is covered, unlike the casters' raw
  // output.
  const float kinds[5][2] = {{0.2f, 1.0f}, {0.35f, 0.5f}, {0.2f, 0.0f}, {0.9f, 1.0f}, {1.0f, 0.0f}};
  for (std::uint32_t y = 0; y < kTile; ++y) {
    for (std::uint32_t x = 0; x < 3 * kTile; ++x) {
      const std::uint32_t tx = x % kTile;
      const bool border = tx < 4 || tx >= kTile - 4 || y < 4 || y >= kTile - 4;
      // Halving the coordinates makes the 2 x 2 blocks, and the tile number varies the noise
      // between cascades, so reading the wrong tile gives different values. The products wrap as
      // unsigned numbers.
      std::uint32_t hash = (x / 2) * 73856093u ^ (y / 2) * 19349663u ^ (x / kTile) * 83492791u;
      hash = (hash ^ (hash >> 13)) * 0x5bd1e995u;
      const float* kind = kinds[border ? 0 : (hash >> 7) % 5];
      atlas.Set(x, y, kind[0], kind[1]);
    }
  }
  return atlas;
}

Rg16Image UniformMap(std::uint32_t width, std::uint32_t height, float depth, float coverage) {
  Rg16Image image(width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) image.Set(x, y, depth, coverage);
  }
  return image;
}

// Static maps: blocks of 4 x 4 at 0.3 or 0.8 for hard compares, or a gentle
// wave around the reference depths for the soft filter's window.
Rg16Image BlockStaticMap() {
  Rg16Image map(3 * kStaticSize, kStaticSize);
  for (std::uint32_t y = 0; y < kStaticSize; ++y) {
    for (std::uint32_t x = 0; x < 3 * kStaticSize; ++x) {
      // About two blocks in five are near at 0.3. The reference depths of the base slice lie well
      // between 0.3 and 0.8, so the comparison is clear except where a tap straddles two blocks.
      // The static receiver ignores green.
      map.Set(x, y, ((x / 4) * 7 + (y / 4) * 3) % 5 < 2 ? 0.3f : 0.8f, 0.0f);
    }
  }
  return map;
}
Rg16Image WaveStaticMap() {
  Rg16Image map(3 * kStaticSize, kStaticSize);
  constexpr double kTwoPi = 6.283185307179586;
  for (std::uint32_t y = 0; y < kStaticSize; ++y) {
    for (std::uint32_t x = 0; x < 3 * kStaticSize; ++x) {
      // Depths from 0.52 to 0.58 with a period of 12 texels. Differences from the reference can
      // then fall inside the compare window of 0.1, giving fractions and not just 0 or 1.
      map.Set(x, y, float(0.55 + 0.03 * std::sin(kTwoPi * x / 12) * std::cos(kTwoPi * y / 12)),
              0.0f);
    }
  }
  return map;
}

Slice BaseSlice() {
  // A common starting point with soft filtering, the character switch and the static map off; a
  // case turns on just what it tests.
  Slice s{};
  // Light x and y are world x and y, so cascade 1 reaches 0.99 world units from the centre,
  // cascade 2 1.98 and cascade 3 3.96.
  s[kShX] = {1, 0, 0, 0};
  s[kShY] = {0, 1, 0, 0};
  // The slight tilt gives the pixels different reference depths, which a constant would not.
  s[kShZ] = {0.01f, 0.005f, 0, 0.56f};
  s[kShC1] = {0.5f, 0.5f, 0, 0};
  s[kShC2] = {0.25f, 0.25f, 0, 0};
  s[kShMisc] = {0.02f, 1, 3.0f * kTile, float(kTile)};
  const float sun_length = std::sqrt(0.2f * 0.2f + 0.1f * 0.1f + 0.97f * 0.97f);
  s[kShSun] = {0.2f / sun_length, 0.1f / sun_length, 0.97f / sun_length, 1};
  s[kShChar] = {0.03f, 0.04f, 0.05f, 0};
  s[kShV2] = {1, 0, 0, 0};
  s[kShPcss] = {0, 0.01f, 0.04f, 0.002f};
  s[kShPcss2] = {0.03f, 10, 1, 2};
  s[kNsmX] = {0.28f, 0, 0, 0};
  s[kNsmY] = {0, 0.28f, 0, 0};
  s[kNsmZ] = {0.01f, -0.005f, 0, 0.62f};
  // Strength 0 leaves the static channel at 1 unless a case raises it.
  s[kNsmP] = {0, 0.28f, 10, 0.05f};
  s[kNsmP2] = {0.05f, 0.01f, 0, float(kStaticSize)};
  return s;
}

enum class AtlasKind { kNoise, kFar };
// The order is the index into static_maps in the receiver test, so the two lists must change
// together.
enum class StaticKind { kBlocks, kWave, kFar, kBlocked };

// The probe's three results at each pixel, and the reference's.
struct ProbeResult {
  std::vector<float> got;  // four per pixel
  std::vector<double> want[3];
  // False where the reference could not decide or its error bound was too large; such pixels must
  // not support a claim about the reference values.
  std::vector<bool> compared[3];
  std::vector<double> want_other_count;  // static, with the other tap count
};

struct ReceiverCase {
  const char* name;
  // Edits a fresh copy of the base slice; `extra` starts at 0.
  void (*setup)(Slice& s, float& extra);
  AtlasKind atlas;
  StaticKind sun;
  bool showcase;
  // Extra checks over the results.
  void (*check)(const ProbeResult& result);
};

// Not of unit length, so the slope is right just if the shader normalises it as Slope does.
constexpr float kProbeNormal[3] = {0.3f, 0.2f, 0.93f};

std::size_t Pixel(std::uint32_t i, std::uint32_t j) { return j * kProbe + i; }

// Values of channel `c` the reference could vouch for.
std::vector<double> Compared(const ProbeResult& result, int c) {
  std::vector<double> values;
  for (std::size_t p = 0; p < result.want[c].size(); ++p) {
    if (result.compared[c][p]) values.push_back(result.want[c][p]);
  }
  return values;
}

// Both ends are exclusive, so a search for exactly 1 needs a range such as 0.99 to 1.01. An empty
// list gives false.
bool AnyBetween(const std::vector<double>& values, double low, double high) {
  return std::any_of(values.begin(), values.end(),
                     [&](double v) { return v > low && v < high; });
}

void ExpectEveryPixelLit(const ProbeResult& result, int c) {
  for (std::size_t p = 0; p < result.want[c].size(); ++p) {
    // Looks at the device's values and demands exactly 1, on every pixel and without tolerance,
    // since these paths return before any filtering or have all their taps lit.
    ASSERT_EQ(result.got[4 * p + c], 1.0f) << "pixel " << p << " channel " << c;
  }
}

// The two tap counts' static results must part by well over the tolerance
// on many pixels for the count to show.
void ExpectTapCountsToDiffer(const ProbeResult& result) {
  int apart = 0;
  int counted = 0;
  for (std::size_t p = 0; p < result.want[2].size(); ++p) {
    if (!result.compared[2][p]) continue;
    // Three times the comparison tolerance of 1e-3, so on these pixels a wrong tap count would
    // also fail the main comparison.
    if (std::fabs(result.want[2][p] - result.want_other_count[p]) > 3e-3) ++apart;
    ++counted;
  }
  ASSERT_GT(counted, 0);
  EXPECT_GT(apart, counted / 4) << apart << " of " << counted;
}

const ReceiverCase kReceiverCases[] = {
    {"hard: world bias plus extra bias and coverage (character rows off)",
     [](Slice& s, float& extra) {
       // Gives a bias of 0.02 + 0.01 = 0.03, as the character switch is off.
       extra = 0.01f;
       s[kShChar][3] = 0.0f;
       s[kNsmP][0] = 0.8f;
     },
     AtlasKind::kNoise, StaticKind::kBlocks, false,
     [](const ProbeResult& result) {
       const std::vector<double> exact = Compared(result, 0);
       // Lit, shadowed, and the half-covered blocker's 1 - coverage.
       EXPECT_TRUE(AnyBetween(exact, 0.99, 1.01));
       EXPECT_TRUE(AnyBetween(exact, -0.01, 0.01));
       EXPECT_TRUE(AnyBetween(exact, 0.45, 0.55));
       EXPECT_TRUE(AnyBetween(Compared(result, 2), 0.1, 0.3));  // 1 - 0.8
     }},
    {"hard: dynamic-object bias literals",
     [](Slice&, float& extra) { extra = -1.0f; }, AtlasKind::kNoise, StaticKind::kBlocks, false,
     nullptr},
    {"hard: character nine taps",
     [](Slice& s, float& extra) {
       extra = 0.01f;
       s[kShChar][3] = 1.0f;
     },
     AtlasKind::kNoise, StaticKind::kBlocks, false,
     [](const ProbeResult& result) {
       const std::vector<double> exact = Compared(result, 0);
       int ninths = 0;
       for (double v : exact) {
         // Recovers the number of lit taps and skips 0 and 9, which a single hard comparison could
         // give as well.
         const double k = v * 9.0;
         if (k > 0.5 && k < 8.5 && std::fabs(k - std::round(k)) < 1e-6) ++ninths;
       }
       EXPECT_GT(ninths, 20);
     }},
    {"soft: world receiver, both maps",
     [](Slice& s, float& extra) {
       extra = 0.01f;
       s[kShPcss][0] = 1.0f;
       s[kNsmP][0] = 0.8f;
     },
     AtlasKind::kNoise, StaticKind::kWave, false,
     [](const ProbeResult& result) {
       EXPECT_TRUE(AnyBetween(Compared(result, 1), 0.05, 0.95));
       // The range starts at 0.25 because strength 0.8 leaves 0.2 in full shadow; values inside it
       // prove partial shadow.
       EXPECT_TRUE(AnyBetween(Compared(result, 2), 0.25, 0.95));
     }},
    {"soft: character rows",
     [](Slice& s, float& extra) {
       extra = 0.02f;
       s[kShChar][3] = 1.0f;
       s[kShPcss][0] = 1.0f;
     },
     AtlasKind::kNoise, StaticKind::kBlocks, false, nullptr},
    {"soft: dynamic-object bias literals",
     [](Slice& s, float& extra) {
       extra = -1.0f;
       s[kShPcss][0] = 1.0f;
     },
     AtlasKind::kNoise, StaticKind::kBlocks, false, nullptr},
    {"shadows off: every atlas receiver lit",
     [](Slice& s, float& extra) {
       extra = 0.01f;
       // Turns the atlas receivers off while the soft switch stays on, so both have to honour the
       // off switch themselves.
       s[kShMisc][1] = 0.0f;
       s[kShPcss][0] = 1.0f;
     },
     AtlasKind::kNoise, StaticKind::kBlocks, false,
     [](const ProbeResult& result) {
       ExpectEveryPixelLit(result, 0);
       ExpectEveryPixelLit(result, 1);
     }},
    {"0.995 in every cascade: uncovered",
     [](Slice& s, float& extra) {
       extra = 0.01f;
       // Light x is 0.995 everywhere, and the offsets repeat it: 0.5 * 0.995 + 0.4975 and 0.25 *
       // 0.995 + 0.74625 are both 0.995, just past the 0.99 limit of each cascade.
       s[kShX] = {0, 0, 0, 0.995f};
       s[kShC1] = {0.5f, 0.5f, 0.4975f, 0};
       s[kShC2] = {0.25f, 0.25f, 0.74625f, 0};
       s[kShPcss][0] = 1.0f;
     },
     AtlasKind::kNoise, StaticKind::kBlocks, false,
     [](const ProbeResult& result) {
       ExpectEveryPixelLit(result, 0);
       ExpectEveryPixelLit(result, 1);
     }},
    {"no blocker: both soft receivers exactly 1, fade band included",
     [](Slice& s, float& extra) {
       extra = 0.01f;
       // Static reference depths 0.52..0.58 below the map's 0.6, some
       // within half the compare window of it.
       s[kNsmZ] = {0.005f, -0.0025f, 0, 0.6f};
       s[kShPcss][0] = 1.0f;
       s[kNsmP][0] = 1.0f;
     },
     AtlasKind::kFar, StaticKind::kFar, false,
     [](const ProbeResult& result) {
       ExpectEveryPixelLit(result, 1);
       ExpectEveryPixelLit(result, 2);
     }},
    {"static fade: 0.143 at edge 0.96, 1 at 0.90",
     [](Slice& s, float&) {
       // f.x = 0.555 + 0.01 (column + 0.5).
       const float per_column = 2.0f * kExtent / kProbe;
       const float a = 0.01f / per_column;
       s[kNsmX] = {a, 0, 0, 0.555f + a * kExtent};
       // Keeps f.y at zero, so the distance to the edge follows the column alone.
       s[kNsmY] = {0, 0, 0, 0};
       s[kNsmP][0] = 1.0f;
     },
     AtlasKind::kNoise, StaticKind::kBlocked, false,
     [](const ProbeResult& result) {
       for (std::uint32_t j : {0u, kProbe / 2}) {
         // Column 40 lies at 0.555 + 0.405 = 0.96, where the fade is 0.01 / 0.07 = 1/7; column 34
         // at 0.90 is fully dark, and column 44 at 1.00 is outside the map.
         EXPECT_NEAR(result.got[4 * Pixel(40, j) + 2], 1.0 - 1.0 / 7.0, 1e-3);  // edge 0.96
         EXPECT_NEAR(result.got[4 * Pixel(34, j) + 2], 0.0, 1e-3);              // edge 0.90
         EXPECT_EQ(result.got[4 * Pixel(44, j) + 2], 1.0f);                     // edge 1.00
       }
     }},
    {"static: a radius of exactly 0.3 tile units takes 13 taps",
     [](Slice& s, float&) {
       s[kShPcss][0] = 1.0f;
       // f.x stays between about 0.5 and 0.9: twice that is past 0.99, so every pixel uses the
       // whole-map tile at scale 1, and none reaches the fade.
       s[kNsmX] = {0.2f / kExtent, 0, 0, 0.7f};
       s[kNsmY] = {0, 0.05f, 0, 0};
       // One unit per tile puts the limit at 0.3, and the minimum radius is the same 0.3. The
       // penumbra is capped at 0.04 and the footprint is far smaller, so the radius equals the
       // limit exactly.
       s[kNsmP] = {1.0f, 1.0f, 10.0f, 0.3f};
     },
     AtlasKind::kFar, StaticKind::kWave, false, ExpectTapCountsToDiffer},
    {"static: a radius above 0.3 tile units takes 26 taps",
     [](Slice& s, float&) {
       s[kShPcss][0] = 1.0f;
       s[kNsmX] = {0.2f / kExtent, 0, 0, 0.7f};
       s[kNsmY] = {0, 0.05f, 0, 0};
       // Above the limit by 1e-4, ten times the margin within which Static would call the pixel
       // ambiguous.
       s[kNsmP] = {1.0f, 1.0f, 10.0f, 0.3001f};
     },
     AtlasKind::kFar, StaticKind::kWave, false, ExpectTapCountsToDiffer},
    {"showcase: layer 8 off left of the split",
     [](Slice& s, float& extra) {
       extra = 0.01f;
       // Left of column 32 the mask is 1015, every low bit but 8; on the right it is 8 alone.
       // Swapped sides or a wrong bit would both show.
       s[kShV2] = {1, 256.0f + (1023 & ~8), 256.0f + 8, float(kProbe / 2)};
       s[kShPcss][0] = 1.0f;
       s[kNsmP][0] = 0.8f;
     },
     AtlasKind::kNoise, StaticKind::kWave, true,
     [](const ProbeResult& result) {
       bool right_shadowed[2] = {false, false};
       for (std::uint32_t j = 0; j < kProbe; ++j) {
         for (std::uint32_t i = 0; i < kProbe; ++i) {
           // Starts at channel 1, as the exact receiver does not look at the layers.
           for (int c = 1; c <= 2; ++c) {
             const float got = result.got[4 * Pixel(i, j) + c];
             if (i < kProbe / 2) {
               ASSERT_EQ(got, 1.0f) << i << "," << j << " channel " << c;
             } else if (got < 0.9f) {
               // One shadowed pixel per channel is enough, to show that the left side is lit
               // because of its layer and not for lack of a blocker.
               right_shadowed[c - 1] = true;
             }
           }
         }
       }
       EXPECT_TRUE(right_shadowed[0]);
       EXPECT_TRUE(right_shadowed[1]);
     }},
};

// Draws each case once and compares the device's three receivers with the C++ reference pixel by
// pixel, leaving out pixels where rounding alone could change the answer. The case's own check
// then makes sure that the intended path was really taken.
TEST_P(ShadowShaderTest, ReceiversMatchTheirReferences) {
  nrhi::Pipeline* probes[2] = {ProbePipeline(false), ProbePipeline(true)};
  ASSERT_TRUE(probes[0] && probes[1]);
  const Rg16Image noise_atlas = NoiseAtlas();
  const Rg16Image far_atlas = UniformMap(3 * kTile, kTile, 0.9f, 1.0f);
  const Rg16Image static_maps[4] = {
      BlockStaticMap(), WaveStaticMap(), UniformMap(3 * kStaticSize, kStaticSize, 0.6f, 0.0f),
      UniformMap(3 * kStaticSize, kStaticSize, 0.1f, 0.0f)};

  // The quad's model corners (0..1) through world = the probe's extent and
  // mvp = straight onto the target.
  DrawConstants constants;
  // Maps corner (0, 0) to the top left at (-4.2, 4.2) and (1, 1) to the opposite corner. The third
  // row turns the vertex normal (0, 0, 1) into kProbeNormal; model z is 0, so that row does not
  // move the positions.
  const float world[4][4] = {{2 * kExtent, 0, 0, 0},
                             {0, -2 * kExtent, 0, 0},
                             {kProbeNormal[0], kProbeNormal[1], kProbeNormal[2], 0},
                             {-kExtent, kExtent, 0, 1}};
  const float mvp[4][4] = {{2, 0, 0, 0}, {0, -2, 0, 0}, {0, 0, 0, 0}, {-1, 1, 0.5f, 1}};
  std::memcpy(constants.world, world, sizeof(world));
  std::memcpy(constants.mvp, mvp, sizeof(mvp));
  std::vector<SceneVertex> quad;
  for (int corner : {0, 1, 2, 2, 1, 3}) {
    SceneVertex vertex = {};
    // Bit 0 of the corner number is x and bit 1 is y.
    vertex.position[0] = float(corner & 1);
    vertex.position[1] = float(corner >> 1);
    vertex.normal[2] = 1.0f;
    quad.push_back(vertex);
  }

  for (const ReceiverCase& row : kReceiverCases) {
    SCOPED_TRACE(row.name);
    Slice slice = BaseSlice();
    float extra = 0.0f;
    row.setup(slice, extra);
    const Rg16Image& atlas = row.atlas == AtlasKind::kNoise ? noise_atlas : far_atlas;
    const Rg16Image& sun_map = static_maps[static_cast<int>(row.sun)];
    // The reference gets the same `extra` as an argument, so the two sides have to be fed from
    // this one value.
    constants.overlay[0] = extra;

    const auto* context = harness_->BeginFrame(8, 8);
    ASSERT_NE(context, nullptr);
    nrhi::Cmd* cmd = context->cmd;
    // Needed before the atlas is bound, since the cube goes into the same parameter.
    PrepareCube(cmd);
    const Sampled atlas_texture = Rg16Texture(cmd, atlas);
    const Sampled sun_texture = Rg16Texture(cmd, sun_map);
    ASSERT_TRUE(atlas_texture.view && sun_texture.view);
    // Larger than the rows in use; the remaining bytes are zero.
    std::vector<std::uint8_t> slice_bytes(1024, 0);
    std::memcpy(slice_bytes.data(), slice.data(), sizeof(slice));
    nrhi::Buffer* slice_buffer = Upload(slice_bytes.data(), slice_bytes.size(), nrhi::BufferDesc::kUsageGeneral);
    nrhi::Buffer* vertices = VertexBuffer(quad);
    ASSERT_TRUE(slice_buffer && vertices);
    nrhi::Texture* target = harness_->CreateTarget(kProbe, kProbe, nrhi::Format::RGBA32_FLOAT);
    ASSERT_NE(target, nullptr);
    Target(cmd, target, kProbe, kProbe);
    BindScene(cmd, constants, slice_buffer, nullptr, atlas_texture.view, sun_texture.view);
    cmd->SetPipeline(probes[row.showcase ? 1 : 0]);
    cmd->SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
    cmd->SetVertexBuffer(vertices, 0, 6 * sizeof(SceneVertex), sizeof(SceneVertex));
    cmd->Draw(6, 0);
    const auto texels = harness_->EndFrame({{target, nrhi::ResourceState::kRenderTarget}});
    ASSERT_EQ(texels.size(), 1u);

    ProbeResult result;
    result.got = Floats(texels[0]);
    ASSERT_EQ(result.got.size(), 4u * kProbe * kProbe);
    const Receivers receivers{slice, atlas, sun_map, row.showcase};
    const Vec3 normal{kProbeNormal[0], kProbeNormal[1], kProbeNormal[2]};
    // The static map's coordinates are affine in the pixel: their width is
    // the sum of the steps along both axes.
    const float step = 2.0f * kExtent / kProbe;
    // The step in the map between neighbouring pixels, taken for the wider of the two axes. It is
    // one value for the whole quad because the mapping has no perspective.
    const float footprint =
        std::max(std::fabs(slice[kNsmX][0]) * step + std::fabs(slice[kNsmX][1]) * step,
                 std::fabs(slice[kNsmY][0]) * step + std::fabs(slice[kNsmY][1]) * step);
    int mismatches = 0;
    for (std::uint32_t j = 0; j < kProbe; ++j) {
      for (std::uint32_t i = 0; i < kProbe; ++i) {
        const Vec3 p = ProbeWorld(i, j);
        const Vec2 screen{i + 0.5f, j + 0.5f};
        double want[3];
        const Reach reach[3] = {receivers.Exact(p, extra, want[0]),
                                receivers.Soft(p, extra, normal, screen, want[1]),
                                receivers.Static(p, normal, screen, footprint, want[2])};
        double other = want[2];
        int count_used = 0;
        // The tap count matters in the soft filter alone; otherwise `other` stays equal to the
        // result.
        if (slice[kShPcss][0] > 0.5f) {
          // The same filter with the other tap count.
          double with13 = 0.0;
          receivers.Static(p, normal, screen, footprint, with13, 13);
          // Finds the count the filter chose by comparing with a forced run of 13. Where no
          // filtering took place both runs give the same value, and the pixel does not count as
          // differing.
          count_used = std::fabs(with13 - want[2]) < 1e-12 ? 13 : 26;
          receivers.Static(p, normal, screen, footprint, other, count_used == 13 ? 26 : 13);
        }
        result.want_other_count.push_back(other);
        for (int c = 0; c < 3; ++c) {
          // The bound has to stay below the tolerance of 1e-3 used for the comparison, or a
          // correct device could fail it.
          const bool compared = !reach[c].ambiguous && reach[c].bound <= 8e-4;
          result.want[c].push_back(want[c]);
          result.compared[c].push_back(compared);
          const float got = result.got[4 * Pixel(i, j) + c];
          // The counter goes up for every mismatch, but just the first eight are printed, so a
          // broken shader does not flood the log.
          if (compared && std::fabs(got - want[c]) > 1e-3 && ++mismatches <= 8) {
            ADD_FAILURE() << "pixel " << i << "," << j << " receiver " << c << ": got " << got
                          << ", want " << want[c];
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
    for (int c = 0; c < 3; ++c) {
      const auto compared = std::count(result.compared[c].begin(), result.compared[c].end(), true);
      // At least 2867 of the 4096 pixels must have been compared, so that a reference which gives
      // up too often cannot pass unnoticed.
      EXPECT_GE(compared, kProbe * kProbe * 7 / 10) << "receiver " << c;
    }
    if (row.check) row.check(result);
    ReleaseFrameObjects();
    device_->DestroyTexture(target);
  }
  for (nrhi::Pipeline* probe : probes) device_->DestroyPipeline(probe);
}

INSTANTIATE_TEST_SUITE_P(Backends, ShadowShaderTest,
                         ::testing::Values(Backend::kVulkan, Backend::kD3D12),
                         [](const ::testing::TestParamInfo<Backend>& param) {
                           // Used as the suffix of the test name, so it has to differ between the
                           // two backends.
                           return param.param == Backend::kVulkan ? "Vulkan" : "D3D12";
                         });

}  // namespace
}  // namespace sorvane::native_scene
