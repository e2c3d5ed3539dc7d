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
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "qel_test/native_frame_harness.h"
#include "qel_test/vulkan_environment.h"
#include "renderer/binding_layouts.h"
#include "renderer/gpu_state.h"
#include "renderer/pipeline_set.h"
#include "renderer/shader_table.h"
#include "renderer/shader_table_compiler.h"
#include "renderer/shadow_pipelines.h"
#include "shadow_test_shader_table.h"

namespace sorvane::native_scene {
namespace {

namespace nrhi = qel::graphics::nrhi;
using qel::test::NativeFrameHarness;
using Backend = NativeFrameHarness::Backend;

// Scene layout parameters.
constexpr std::uint32_t kParamConstants = 0;  // b0
constexpr std::uint32_t kParamDiffuse = 1;    // t0
constexpr std::uint32_t kParamBones = 3;      // t2
constexpr std::uint32_t kParamSlice = 6;      // b1
constexpr std::uint32_t kParamCubeAtlas = 7;  // t6, t7
constexpr std::uint32_t kParamMaps = 8;       // t8, t9, t10
constexpr std::uint32_t kParamCharacter = 9;  // b2

struct SceneVertex {
  float position[3];
  float uv[2];
  float uv2[2];
  std::uint8_t weights[4];
  std::uint8_t indices[4];
  float normal[3];
  float uv3[2];
};
static_assert(sizeof(SceneVertex) == 56);

const nrhi::InputElementDesc kSceneElements[] = {
    {"POSITION", 0, 0, nrhi::Format::RGB32_FLOAT, 0},
    {"TEXCOORD", 0, 1, nrhi::Format::RG32_FLOAT, 12},
    {"TEXCOORD", 1, 2, nrhi::Format::RG32_FLOAT, 20},
    {"BLENDWEIGHT", 0, 3, nrhi::Format::RGBA8_UNORM, 28},
    {"BLENDINDICES", 0, 4, nrhi::Format::RGBA8_UINT, 32},
    {"NORMAL", 0, 5, nrhi::Format::RGB32_FLOAT, 36},
    {"TEXCOORD", 2, 6, nrhi::Format::RG32_FLOAT, 48},
};

// The 52 floats of cbuffer C.
struct DrawConstants {
  float world[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  float mvp[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  float tint[4] = {};
  float cam_pos[4] = {};
  float mat_tint[4] = {};
  float overlay[4] = {};
  float misc[4] = {};
};
static_assert(sizeof(DrawConstants) == 52 * 4);

std::uint16_t Unorm16(float value) {
  return static_cast<std::uint16_t>(std::lround(std::clamp(value, 0.0f, 1.0f) * 65535.0f));
}

// An RG16 image on the CPU.
struct Rg16Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint16_t> texels;  // two per texel

  Rg16Image(std::uint32_t w, std::uint32_t h) : width(w), height(h), texels(2 * w * h, 65535) {}
  void Set(std::uint32_t x, std::uint32_t y, float r, float g) {
    texels[2 * (y * width + x)] = Unorm16(r);
    texels[2 * (y * width + x) + 1] = Unorm16(g);
  }
  float R(std::uint32_t x, std::uint32_t y) const { return texels[2 * (y * width + x)] / 65535.0f; }
  float G(std::uint32_t x, std::uint32_t y) const {
    return texels[2 * (y * width + x) + 1] / 65535.0f;
  }
};

// A small deterministic generator for the synthetic maps.
struct Lcg {
  std::uint32_t state;
  std::uint32_t Next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
  float Unit() { return (Next() & 0xFFFF) / 65535.0f; }
};

class ShadowShaderTest : public qel::test::VulkanTest,
                         public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    ResetGpuSceneStateForTesting();
    ResetPipelineSetForTesting();
    shader_table::Install(&ShadowTestShaderTable());
    harness_ = std::make_unique<NativeFrameHarness>(GetParam());
    device_ = harness_->device();
    ASSERT_NE(device_, nullptr);
    layout_ = device_->CreateBindingLayout(SceneBindingLayoutDesc());
    ASSERT_NE(layout_, nullptr);
    gpu_state.scene_layout = layout_;
    qel::graphics::NativeGuestOutputRenderContext context;
    context.device = device_;
    ASSERT_TRUE(EnsureShadowPsosFrom(
        context, {&ShadowTestShaderTable(), "shadow_entries.hlsl", "shadow_blur.hlsl"}));

    nrhi::BufferDesc upload;
    upload.size = 4096;
    upload.memory = nrhi::MemoryKind::kUpload;
    bones_ = device_->CreateBuffer(upload);
    ASSERT_NE(bones_, nullptr);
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
    if (device_) {
      for (nrhi::Pipeline* pipeline :
           {gpu_state.shadow.caster, gpu_state.shadow.caster_clip, gpu_state.shadow.blur}) {
        if (pipeline) device_->DestroyPipeline(pipeline);
      }
    }
    harness_.reset();
    ResetGpuSceneStateForTesting();
    shader_table::Install(nullptr);
    VulkanTest::TearDown();
  }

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
    EXPECT_TRUE(vertex && pixel);
    if (!vertex || !pixel) return nullptr;
    nrhi::GraphicsPipelineDesc desc;
    desc.binding_layout = layout_;
    desc.vertex_shader = vertex;
    desc.pixel_shader = pixel;
    desc.input_elements = kSceneElements;
    desc.input_element_count = std::size(kSceneElements);
    desc.vertex_stride = sizeof(SceneVertex);
    desc.color_format = nrhi::Format::RGBA32_FLOAT;
    nrhi::Pipeline* pipeline = device_->CreateGraphicsPipeline(desc);
    device_->DestroyShader(vertex);
    device_->DestroyShader(pixel);
    EXPECT_NE(pipeline, nullptr);
    return pipeline;
  }

  // An upload buffer holding `bytes`, destroyed with the fixture's frame
  // list.
  nrhi::Buffer* Upload(const void* bytes, std::size_t size) {
    nrhi::BufferDesc desc;
    desc.size = std::max<std::size_t>(size, 256);
    desc.memory = nrhi::MemoryKind::kUpload;
    desc.usage = nrhi::BufferDesc::kUsageCopySource;
    nrhi::Buffer* buffer = device_->CreateBuffer(desc);
    EXPECT_NE(buffer, nullptr);
    if (!buffer) return nullptr;
    std::memcpy(device_->MapBuffer(buffer), bytes, size);
    frame_buffers_.push_back(buffer);
    return buffer;
  }

  nrhi::Buffer* VertexBuffer(const std::vector<SceneVertex>& vertices) {
    nrhi::BufferDesc desc;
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
      const std::uint32_t w = std::max(1u, width >> mip);
      const std::uint32_t h = std::max(1u, height >> mip);
      const std::uint32_t pitch = (w * texel + 255) & ~255u;
      std::vector<std::uint8_t> staged(pitch * h);
      for (std::uint32_t y = 0; y < h; ++y) {
        std::memcpy(&staged[y * pitch], &mips[mip][y * w * texel], w * texel);
      }
      nrhi::Buffer* buffer = Upload(staged.data(), staged.size());
      cmd->CopyBufferToTexture(sampled.texture, mip, 0, buffer, 0, pitch, w, h, 1);
    }
    cmd->TransitionTexture(sampled.texture, nrhi::ResourceState::kCopyDest,
                           nrhi::ResourceState::kPixelShaderRead);
    cmd->FlushBarriers();
    sampled.view = device_->CreateTextureView(sampled.texture, nrhi::TextureViewDesc{});
    EXPECT_NE(sampled.view, nullptr);
    frame_textures_.push_back(sampled);
    return sampled;
  }

  Sampled Rg16Texture(nrhi::Cmd* cmd, const Rg16Image& image) {
    std::vector<std::uint8_t> bytes(image.texels.size() * 2);
    std::memcpy(bytes.data(), image.texels.data(), bytes.size());
    return Texture(cmd, nrhi::Format::RG16_UNORM, image.width, image.height, {bytes});
  }

  // The grey cube only fills the atlas table's first slot.
  void PrepareCube(nrhi::Cmd* cmd) {
    if (cube_ready_) return;
    cmd->TransitionTexture(cube_, nrhi::ResourceState::kCopyDest,
                           nrhi::ResourceState::kPixelShaderRead);
    cmd->FlushBarriers();
    cube_ready_ = true;
  }

  void ReleaseFrameObjects() {
    for (const Sampled& sampled : frame_textures_) {
      device_->DestroyTextureView(sampled.view);
      device_->DestroyTexture(sampled.texture);
    }
    for (nrhi::Buffer* buffer : frame_buffers_) device_->DestroyBuffer(buffer);
    frame_textures_.clear();
    frame_buffers_.clear();
  }

  static void Target(nrhi::Cmd* cmd, nrhi::Texture* target, std::uint32_t width,
                     std::uint32_t height) {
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
    cmd->SetBindingLayout(layout_);
    cmd->SetRootConstants(kParamConstants, 52, &constants, 0);
    cmd->SetShaderResourceBuffer(kParamBones, bones_, 0);
    if (diffuse) cmd->SetTextureView(kParamDiffuse, diffuse);
    if (slice) {
      cmd->SetConstantBuffer(kParamSlice, slice, 0);
      cmd->SetConstantBuffer(kParamCharacter, slice, 0);
    }
    if (atlas) cmd->SetTextureViewPair(kParamCubeAtlas, cube_view_, atlas);
    if (sun) {
      nrhi::TextureView* const maps[3] = {sun, sun, sun};
      cmd->SetTextureViews(kParamMaps, maps, 3);
    }
  }

  static std::vector<float> Floats(const std::vector<std::uint8_t>& bytes) {
    std::vector<float> values(bytes.size() / 4);
    std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
  }
  static std::vector<std::uint16_t> Halves(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint16_t> values(bytes.size() / 2);
    std::memcpy(values.data(), bytes.data(), values.size() * 2);
    return values;
  }

  std::unique_ptr<NativeFrameHarness> harness_;
  nrhi::Device* device_ = nullptr;
  nrhi::BindingLayout* layout_ = nullptr;
  nrhi::Buffer* bones_ = nullptr;
  nrhi::Texture* cube_ = nullptr;
  nrhi::TextureView* cube_view_ = nullptr;
  bool cube_ready_ = false;
  std::vector<Sampled> frame_textures_;
  std::vector<nrhi::Buffer*> frame_buffers_;
};

// Two triangles covering clip x0..x1, y0..y1 (y up) at depth z, uv 0..1
// left to right, top to bottom.
void AddQuad(std::vector<SceneVertex>& vertices, float x0, float y0, float x1, float y1, float z) {
  const float corners[4][4] = {{x0, y1, 0, 0}, {x1, y1, 1, 0}, {x0, y0, 0, 1}, {x1, y0, 1, 1}};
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
  AddQuad(vertices, 2.0f * x0 / width - 1.0f, 1.0f - 2.0f * y1 / height, 2.0f * x1 / width - 1.0f,
          1.0f - 2.0f * y0 / height, z);
}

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
  const float clear[4] = {1.0f, 1.0f, 0.0f, 0.0f};
  const std::uint32_t quad_bytes = 6 * sizeof(SceneVertex);
  for (int t = 0; t < 2; ++t) {
    cmd->ClearColor(targets[t], clear);
    Target(cmd, targets[t], kSize, kSize);
    BindScene(cmd, DrawConstants{}, nullptr, nullptr, nullptr, nullptr);
    cmd->SetPipeline(gpu_state.shadow.caster);
    cmd->SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
    for (int q = 0; q < 2; ++q) {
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
        const bool near = x >= 6 && x < 14 && y >= 6 && y < 14;
        const bool far = x >= 2 && x < 10 && y >= 2 && y < 10;
        const std::uint16_t depth = near ? Unorm16(0.3f) : far ? Unorm16(0.6f) : 65535;
        const std::uint16_t uncovered = near || far ? 0 : 65535;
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
      std::vector<std::uint8_t> texels(side * side * 4, 200);
      for (std::uint32_t t = 0; t < side * side; ++t) {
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
    BindScene(cmd, DrawConstants{}, nullptr, diffuse[i].view, nullptr, nullptr);
    cmd->SetPipeline(gpu_state.shadow.caster_clip);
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
    if (std::abs(k) > taps) continue;
    const int qx = std::clamp(x + int(pass.c0[0]) * k, int(pass.c2[0]), int(pass.c2[1]));
    const int qy = std::clamp(y + int(pass.c0[1]) * k, 0, int(pass.c2[2]));
    const float c = coverage(qx, qy);
    sum += pass.c1[std::abs(k)] * c;
    if (k != 0 && c > 0.001f) {
      depth_sum += source.R(qx, qy);
      hard += 1.0f;
    }
  }
  float depth = source.R(x, y);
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
  Lcg lcg{7};
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const float depth = 0.1f + 0.85f * lcg.Unit();
      if (y == 1) raw.Set(x, y, depth, 1.0f);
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
    raw.Set(16, y, 0.2f, 0.0f);
  }
  const BlurPass passes[] = {
      {"raw, two taps", {1, 0, 2, 1}, {0.4f, 0.2f, 0.1f, 0}, {8, 15, kHeight - 1, 0}},
      {"raw, one tap", {1, 0, 1, 1}, {0.5f, 0.25f, 0.9f, 0}, {8, 15, kHeight - 1, 0}},
      {"raw, convert only", {1, 0, 0, 1}, {1.0f, 0.3f, 0.2f, 0}, {8, 15, kHeight - 1, 0}},
      {"converted, vertical", {0, 1, 2, 0}, {0.4f, 0.2f, 0.1f, 0}, {0, 7, kHeight - 1, 0}},
  };
  for (const BlurPass& pass : passes) {
    SCOPED_TRACE(pass.name);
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
    cmd->SetPipeline(gpu_state.shadow.blur);
    float constants[12];
    std::memcpy(constants, pass.c0, 16);
    std::memcpy(constants + 4, pass.c1, 16);
    std::memcpy(constants + 8, pass.c2, 16);
    cmd->SetRootConstants(kParamConstants, 12, constants, 0);
    cmd->SetTextureView(kParamDiffuse, texture.view);
    cmd->SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
    cmd->Draw(3, 0);
    const auto texels = harness_->EndFrame({{target, nrhi::ResourceState::kRenderTarget}});
    ASSERT_EQ(texels.size(), 1u);
    const std::vector<std::uint16_t> got = Halves(texels[0]);
    ASSERT_EQ(got.size(), 2u * kWidth * kHeight);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const std::array<float, 2> want = ReferenceBlur(source, pass, int(x), int(y));
        const std::size_t at = 2 * (y * kWidth + x);
        ASSERT_NEAR(got[at], Unorm16(want[0]), 2) << x << "," << y;
        ASSERT_NEAR(got[at + 1], Unorm16(want[1]), 2) << x << "," << y;
      }
    }
    if (pass.c0[3] > 0) {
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

INSTANTIATE_TEST_SUITE_P(Backends, ShadowShaderTest,
                         ::testing::Values(Backend::kVulkan, Backend::kD3D12),
                         [](const ::testing::TestParamInfo<Backend>& param) {
                           return param.param == Backend::kVulkan ? "Vulkan" : "D3D12";
                         });

}  // namespace
}  // namespace sorvane::native_scene
