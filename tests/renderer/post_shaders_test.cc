// The resolve, popup blur, menu blur and outline composite shaders, built
// by their builders, drawn on both native devices and read back against
// C++ references; and the selection outline's two passes over a cube.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "renderer/post_pipelines.h"
#include "renderer/scene/selection_outline.h"
#include "qel_test/scoped_setting.h"
#include "shader_pixels_fixture.h"
#include "test_shader_table.h"

namespace sorvane::native_scene::test {
namespace {

constexpr nrhi::Format kOutput = nrhi::Format::RGB10A2_UNORM;

// RGBA8 texels of a pattern with distinct neighbours and corners.
std::vector<std::uint8_t> Pattern(std::uint32_t width, std::uint32_t height) {
  // Rows run top to bottom with four bytes per texel and no padding. Red steps by 37 across and 11
  // down, while blue switches between 20 and 220 in blocks three wide and two high. Texel (1, 0)
  // is {37, 95, 20, 255} and texel (3, 0) is {111, 105, 220, 255}.
  std::vector<std::uint8_t> texels;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      texels.push_back(static_cast<std::uint8_t>((x * 37 + y * 11) % 256));
      texels.push_back(static_cast<std::uint8_t>((x * 5 + y * 53 + 90) % 256));
      texels.push_back(static_cast<std::uint8_t>(((x / 3 + y / 2) % 2) * 200 + 20));
      texels.push_back(255);
    }
  }
  return texels;
}

Image ImageOf(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba8) {
  Image image;
  image.width = width;
  image.height = height;
  // Four bytes make one texel, so the input length must be a multiple of four. Dividing by 255 is
  // what a UNORM read does on the GPU, so byte 51 becomes 0.2 on both sides.
  for (std::size_t i = 0; i < rgba8.size(); i += 4) {
    image.texels.push_back({rgba8[i] / 255.0f, rgba8[i + 1] / 255.0f, rgba8[i + 2] / 255.0f,
                            rgba8[i + 3] / 255.0f});
  }
  return image;
}

// The centre of pixel (x, y) of a width x height target in uv.
float CentreU(std::uint32_t x, std::uint32_t width) { return (x + 0.5f) / width; }

// Adds nothing to its base; it gives the parameterised tests a suite name to be instantiated under
// for the two backends.
class PostShadersTest : public ShaderPixelsTest {};

TEST_P(PostShadersTest, ResolveGivesTheMeanOfTheSamples) {
  qel::graphics::NativeGuestOutputRenderContext context = Begin();
  // Set before the builder runs, because with one sample it would succeed without making a
  // pipeline.
  GpuState().msaa_samples = 4;
  ASSERT_TRUE(EnsureResolvePso(context));
  ASSERT_NE(GpuState().pso_resolve, nullptr);
  // The builder ran inside a frame of its own. Drawing starts with a fresh Begin below, which also
  // renews the context.
  harness_->EndFrame();

  // Four samples cleared to A, those right of x = 2.5 (inside pixel 2)
  // drawn over with B by a four-sample blit of a B texel.
  const std::vector<std::uint8_t> b_texel = {255, 0, 51, 255};
  nrhi::Texture* b_texture = Upload(1, 1, nrhi::Format::RGBA8_UNORM, b_texel);
  nrhi::TextureView* b_view = View(b_texture);
  nrhi::Shader* vertex = CreateProgramShader(*device_, nrhi::ShaderDesc::kStageVertex,
                                             "blur.hlsl", "vs_main", nullptr);
  nrhi::Shader* blit = CreateProgramShader(*device_, nrhi::ShaderDesc::kStagePixel, "blur.hlsl",
                                           "ps_blit", nullptr);
  ASSERT_TRUE(vertex && blit);
  nrhi::GraphicsPipelineDesc desc;
  desc.binding_layout = GpuState().scene_layout;
  desc.vertex_shader = vertex;
  desc.pixel_shader = blit;
  desc.color_format = kOutput;
  // Has to equal the sample count of the texture drawn into, or the pipeline can't be used with
  // it.
  desc.sample_count = 4;
  nrhi::Pipeline* fill = Pipeline(desc);
  ASSERT_NE(fill, nullptr);

  nrhi::TextureDesc ms_desc;
  ms_desc.width = 8;
  ms_desc.height = 2;
  ms_desc.sample_count = 4;
  ms_desc.format = kOutput;
  ms_desc.usage = nrhi::TextureDesc::kUsageRenderTarget;
  ms_desc.initial_state = nrhi::ResourceState::kRenderTarget;
  nrhi::Texture* ms = Texture(ms_desc);
  ASSERT_NE(ms, nullptr);
  // A multisampled texture needs its own view kind, since the resolve shader reads single samples
  // and doesn't filter.
  nrhi::TextureView* ms_view = View(ms, nrhi::TextureViewDesc::kKind2DMultisample);
  nrhi::Texture* target = Target(8, 2, kOutput);
  ASSERT_NE(target, nullptr);

  context = Begin();
  nrhi::Cmd* cmd = context.cmd;
  const float a[4] = {0.2f, 0.4f, 0.6f, 1.0f};
  cmd->ClearColor(ms, a);
  Bind(cmd, ms);
  nrhi::Viewport right;
  // The triangle covers the whole viewport and is cut off at its edge, so coverage starts at x =
  // 2.5 and runs to 2.5 + 5.5 = 8. That edge passes through the centre of pixel 2.
  right.x = 2.5f;
  right.width = 5.5f;
  right.height = 2.0f;
  cmd->SetViewport(right);
  cmd->SetBindingLayout(GpuState().scene_layout);
  cmd->SetPipeline(fill);
  // The source is a single texel, so the blit gives B whatever coordinate it samples at.
  cmd->SetTextureView(kParamTexture0, b_view);
  cmd->SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
  cmd->Draw(3, 0);
  // The samples were just written, so the texture must change to a readable state, and the barrier
  // must be flushed, before the resolve draws from it.
  cmd->TransitionTexture(ms, nrhi::ResourceState::kRenderTarget,
                         nrhi::ResourceState::kPixelShaderRead);
  cmd->FlushBarriers();
  Fullscreen(cmd, GpuState().pso_resolve, target, {}, ms_view);
  cmd->TransitionTexture(ms, nrhi::ResourceState::kPixelShaderRead,
                         nrhi::ResourceState::kRenderTarget);
  const Image image = EndAndRead(target);
  ASSERT_EQ(image.texels.size(), 16u);

  // The standard four-sample pattern, in sixteenths of a pixel.
  const float sample_x[4] = {-2.0f, 6.0f, -6.0f, 2.0f};
  const Rgba b = {1.0f, 0.0f, 0.2f, 1.0f};
  for (std::uint32_t y = 0; y < 2; ++y) {
    for (std::uint32_t x = 0; x < 8; ++x) {
      Rgba expected{};
      for (float offset : sample_x) {
        // For pixel 2 the centre is 2.5, so the samples at +6/16 and +2/16 are covered and the
        // other two aren't. Red is then (0.2 + 0.2 + 1 + 1) / 4 = 0.6. Pixel 1 reaches 1.875 at
        // most and stays A, while pixel 3 starts at 3.125 and is wholly B.
        const bool covered = x + 0.5f + offset / 16.0f > 2.5f;
        for (int c = 0; c < 4; ++c) expected[c] += (covered ? b[c] : a[c]) / 4.0f;
      }
      ExpectNear(image.At(x, y), expected, "pixel " + std::to_string(x) + "," + std::to_string(y));
    }
  }
  // Pixel 2 is the half-covered one.
  EXPECT_NEAR(image.At(2, 0)[0], 0.6f, 2.0f / 255.0f);
  device_->DestroyShader(vertex);
  device_->DestroyShader(blit);
}

TEST_P(PostShadersTest, PopupBlurAtKernelScaleEightMatchesTheGamesGaussian) {
  qel::graphics::NativeGuestOutputRenderContext context = Begin();
  ASSERT_TRUE(EnsureBlurPsos(context));
  ASSERT_NE(GpuState().pso_blur, nullptr);
  harness_->EndFrame();

  struct Row {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
    float dir[2];
    float tint[3];
  } rows[] = {
      {"along x, gameplay", 1152, 2, {1.0f, 0.0f}, {1.0f, 1.0f, 1.0f}},
      {"along y, pause menu", 2, 640, {0.0f, 1.0f}, {0.35f, 0.33f, 0.32f}},
  };
  // Weight of the centre tap, then of the taps 1 to 5 steps away on either side. The centre plus
  // twice the others comes to 1, so a flat area keeps its brightness before the tint.
  const float weights[6] = {0.2005654f, 0.1769984f, 0.1216491f,
                            0.0651141f, 0.0271436f, 0.0088122f};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::uint8_t> texels = Pattern(row.width, row.height);
    const Image source = ImageOf(row.width, row.height, texels);
    nrhi::Texture* texture = Upload(row.width, row.height, nrhi::Format::RGBA8_UNORM, texels);
    nrhi::TextureView* view = View(texture);
    nrhi::Texture* target = Target(row.width, row.height, kOutput);
    ASSERT_TRUE(view && target);
    context = Begin();
    Fullscreen(context.cmd, GpuState().pso_blur, target,
               {row.dir[0], row.dir[1], 8.0f, 0.0f, row.tint[0], row.tint[1], row.tint[2], 0.0f},
               view);
    const Image image = EndAndRead(target);
    ASSERT_EQ(image.texels.size(), source.texels.size());
    // One step is 0.0003125 * 8 = 0.0025 in uv. That is 2.88 texels across the 1152-wide source
    // and 1.6 texels down the 640-high one, so the outermost taps lie 14.4 and 8 texels away.
    const float step_u = row.dir[0] * 0.0003125f * 8.0f;
    const float step_v = row.dir[1] * 0.0003125f * 8.0f;
    // Counts channels that are off and ends both loops once eight have been seen, so that a wrong
    // shader doesn't report thousands of pixels.
    int failures = 0;
    for (std::uint32_t y = 0; y < row.height && failures < 8; ++y) {
      for (std::uint32_t x = 0; x < row.width && failures < 8; ++x) {
        const float u = CentreU(x, row.width);
        const float v = CentreU(y, row.height);
        Rgba expected{};
        for (int k = -5; k <= 5; ++k) {
          // Taps fall between texels and, near the border, outside the image. For x = 0 the tap at
          // k = -5 has a negative u, so the reference has to treat the edge as the sampler does.
          const Rgba tap = source.Bilinear(u + k * step_u, v + k * step_v);
          for (int c = 0; c < 3; ++c) expected[c] += weights[std::abs(k)] * tap[c];
        }
        // The tint comes after the sum, in the reference as in the constants passed above. The
        // gameplay row uses 1, 1, 1 and so shows the blur by itself.
        for (int c = 0; c < 3; ++c) expected[c] *= row.tint[c];
        const Rgba& got = image.At(x, y);
        for (int c = 0; c < 3; ++c) {
          if (std::fabs(got[c] - expected[c]) > 2.0f / 255.0f) ++failures;
        }
        // From the first miss on, the pixels still visited go through ExpectNear as well, which
        // puts their position and values in the log.
        if (failures) {
          ExpectNear(got, expected, "pixel " + std::to_string(x) + "," + std::to_string(y));
        }
      }
    }
    EXPECT_EQ(failures, 0);
  }
}

TEST_P(PostShadersTest, MenuGaussAndDownsampleFollowTheirRadiusAndRectangle) {
  qel::graphics::NativeGuestOutputRenderContext context = Begin();
  ASSERT_TRUE(EnsureBlurPsos(context));
  ASSERT_NE(GpuState().pso_menu_gauss, nullptr);
  harness_->EndFrame();
  constexpr std::uint32_t kWidth = 32;
  constexpr std::uint32_t kHeight = 16;
  const std::vector<std::uint8_t> texels = Pattern(kWidth, kHeight);
  const Image source = ImageOf(kWidth, kHeight, texels);
  nrhi::Texture* texture = Upload(kWidth, kHeight, nrhi::Format::RGBA8_UNORM, texels);
  nrhi::TextureView* view = View(texture);
  ASSERT_NE(view, nullptr);

  struct Row {
    const char* name;
    bool down;
    std::uint32_t width;
    std::uint32_t height;
    // Eight floats read in two ways. The first two are the sampling step. The Gaussian takes
    // floats 2 and 3 as sigma and radius; the downsample skips those and takes the last four as
    // the scale and offset of the source rectangle.
    std::vector<float> constants;  // dir, tint
  } rows[] = {
      {"gauss radius 0", false, kWidth, kHeight, {1.0f / kWidth, 0.0f, 2.0f, 0.0f, 0, 0, 0, 0}},
      {"gauss radius 3", false, kWidth, kHeight,
       {0.0f, 1.0f / kHeight, 1.2f, 3.0f, 0, 0, 0, 0}},
      {"down, whole source", true, 8, 4,
       {1.0f / kWidth, 1.0f / kHeight, 0, 0, 1.0f, 1.0f, 0.0f, 0.0f}},
      {"down, a cropped band", true, 8, 4,
       {1.0f / kWidth, 1.0f / kHeight, 0, 0, 0.5f, 0.75f, 0.25f, 0.125f}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    nrhi::Texture* target = Target(row.width, row.height, kOutput);
    ASSERT_NE(target, nullptr);
    context = Begin();
    Fullscreen(context.cmd, row.down ? GpuState().pso_down : GpuState().pso_menu_gauss, target,
               row.constants, view);
    const Image image = EndAndRead(target);
    ASSERT_EQ(image.texels.size(), static_cast<std::size_t>(row.width) * row.height);
    const float* dir = row.constants.data();
    // Used by the downsample rows alone; the Gaussian rows pass zeros here.
    const float* rect = row.constants.data() + 4;
    for (std::uint32_t y = 0; y < row.height; ++y) {
      for (std::uint32_t x = 0; x < row.width; ++x) {
        const float u = CentreU(x, row.width);
        const float v = CentreU(y, row.height);
        Rgba expected{};
        if (row.down) {
          for (int j = 0; j < 4; ++j) {
            for (int i = 0; i < 4; ++i) {
              // Averages a 4 x 4 grid of taps one source texel apart. For the whole source at x =
              // 0, u = 0.0625 is 2 texels in, so the taps sit at 0.5, 1.5, 2.5 and 3.5, the
              // centres of texels 0 to 3. The cropped row maps u to 0.25..0.75 and v to
              // 0.125..0.875, where vertical taps fall between texels.
              const Rgba tap = source.Bilinear(u * rect[0] + rect[2] + (i - 1.5f) * dir[0],
                                               v * rect[1] + rect[3] + (j - 1.5f) * dir[1]);
              for (int c = 0; c < 3; ++c) expected[c] += tap[c] / 16.0f;
            }
          }
        } else {
          // The lower bound keeps the exponent below from dividing by zero.
          const float sigma = std::max(dir[2], 0.001f);
          const int radius = static_cast<int>(dir[3]);
          expected = source.Bilinear(u, v);
          float sum = 0.0f;
          for (int k = 1; k <= radius; ++k) {
            // With sigma 1.2 and radius 3 the weights are about 0.707, 0.249 and 0.044. The centre
            // tap has weight 1, so the total to divide by is about 1 + 2 * 1.0 = 3.
            const float g = std::exp(-0.5f * k * k / (sigma * sigma));
            const Rgba plus = source.Bilinear(u + k * dir[0], v + k * dir[1]);
            const Rgba minus = source.Bilinear(u - k * dir[0], v - k * dir[1]);
            for (int c = 0; c < 3; ++c) expected[c] += g * (plus[c] + minus[c]);
            sum += g;
          }
          for (int c = 0; c < 3; ++c) expected[c] /= 1.0f + 2.0f * sum;
          // Radius 0 is the source itself.
          if (radius == 0) {
            // Exact equality holds because source and target have the same size, so a sample at a
            // pixel centre hits one texel and nothing is blended in. This checks the reference,
            // not the shader.
            EXPECT_EQ(expected, source.At(x, y));
          }
        }
        ExpectNear(image.At(x, y), expected,
                   "pixel " + std::to_string(x) + "," + std::to_string(y));
      }
    }
  }
}

// The added light follows m * (1 - m), which is zero for an empty and for a full mask. A uniform
// mask gives the same m wherever the shader samples it, so one expected colour serves the whole
// target.
TEST_P(PostShadersTest, OutlineCompositeAddsOnlyWhereTheMaskIsPartial) {
  qel::graphics::NativeGuestOutputRenderContext context = Begin();
  ASSERT_TRUE(EnsureOutlineEdgePso(context));
  ASSERT_NE(GpuState().pso_outline_edge, nullptr);
  harness_->EndFrame();
  const float base[4] = {0.1f, 0.2f, 0.3f, 1.0f};
  const float colour[4] = {0.2f, 0.1f, 0.05f, 1.0f};
  struct Row {
    const char* name;
    std::uint8_t mask;
  } rows[] = {{"all 0", 0}, {"all 1", 255}, {"half", 128}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    nrhi::Texture* mask = Upload(4, 4, nrhi::Format::R8_UNORM, std::vector<std::uint8_t>(16, row.mask));
    nrhi::TextureView* view = View(mask);
    nrhi::Texture* target = Target(8, 8, kOutput);
    ASSERT_TRUE(view && target);
    context = Begin();
    // The composite blends onto what is there, so the target needs a known colour first.
    context.cmd->ClearColor(target, base);
    Fullscreen(context.cmd, GpuState().pso_outline_edge, target,
               {colour[0], colour[1], colour[2], colour[3]}, view);
    const Image image = EndAndRead(target);
    const float m = row.mask / 255.0f;
    const float band = std::clamp(6.4f * m * (1.0f - m), 0.0f, 1.0f);
    const float core = band * band * band;
    if (row.mask == 128) {
      // For 128, m is about 0.502 and 6.4 * m * (1 - m) about 1.6, which the clamp cuts to 1.
      EXPECT_EQ(band, 1.0f);
    }
    Rgba expected{};
    // In the half row red becomes 0.1 + 0.2 + 0.5 = 0.8 and blue 0.3 + 0.05 + 0.5 = 0.85. The 0.5
    // is a white core added to the three channels alike.
    for (int c = 0; c < 3; ++c) expected[c] = std::min(1.0f, base[c] + colour[c] * band + 0.5f * core);
    for (std::size_t i = 0; i < image.texels.size(); ++i) {
      ExpectNear(image.texels[i], expected, "texel " + std::to_string(i));
    }
    // The frame's alpha stays.
    EXPECT_EQ(image.texels[0][3], 1.0f);
  }
}

// 56-byte scene vertices of a unit cube about the origin.
std::vector<std::uint8_t> CubeVertices() {
  // Just the position, the first 12 bytes of a vertex, is filled; the other 44 stay zero.
  std::vector<std::uint8_t> bytes(8 * 56, 0);
  for (int i = 0; i < 8; ++i) {
    // Bits 0, 1 and 2 of the index pick the sign of x, y and z. Vertex 5 is binary 101, so it lies
    // at (0.5, -0.5, 0.5). CubeIndices depends on this numbering.
    const float position[3] = {(i & 1) ? 0.5f : -0.5f, (i & 2) ? 0.5f : -0.5f,
                               (i & 4) ? 0.5f : -0.5f};
    std::memcpy(&bytes[i * 56], position, sizeof(position));
  }
  return bytes;
}

std::vector<std::uint16_t> CubeIndices() {
  // Six indices per face, two triangles each, 36 in total. The faces come in the order -z, +z, -y,
  // +y, -x, +x.
  return {0, 1, 3, 0, 3, 2, 4, 6, 7, 4, 7, 5, 0, 4, 5, 0, 5, 1,
          2, 3, 7, 2, 7, 6, 0, 2, 6, 0, 6, 4, 1, 5, 7, 1, 7, 3};
}

TEST_P(PostShadersTest, MaskAndEdgePassesOutlineACubesSilhouette) {
  constexpr std::uint32_t kWidth = 96;
  constexpr std::uint32_t kHeight = 54;
  qel::test::ScopedSetting on("sorvane_native_render_scene_selection_outline", "true");
  qel::graphics::NativeGuestOutputRenderContext context = Begin();
  ASSERT_TRUE(EnsureOutlineEdgePso(context));
  harness_->EndFrame();

  // The mask pipeline stands in for the scene family's outline-mask one.
  shader_table::Install(&TestShaderTable());
  auto test_shader = [&](std::uint32_t stage, const char* entry) {
    return device_->CreateShader(MakeShaderDesc(TestShaderTable(), stage, "outline_mask.hlsl",
                                                FindShaderText(TestShaderTable(),
                                                               "outline_mask.hlsl"),
                                                entry, nullptr, ""));
  };
  nrhi::Shader* vertex = test_shader(nrhi::ShaderDesc::kStageVertex, "vs_main");
  nrhi::Shader* pixel = test_shader(nrhi::ShaderDesc::kStagePixel, "ps_main");
  // The usual table goes back before the assertion below, so that a failed shader doesn't leave
  // the test table installed for whatever runs next.
  shader_table::Install(&NativeShaderTable());
  ASSERT_TRUE(vertex && pixel);
  // The stride of 56 steps over the rest of the vertex, so position is the one element the mask
  // needs. The pipeline description points at this variable, which must live until the pipeline is
  // created.
  const nrhi::InputElementDesc position = {"POSITION", 0, 0, nrhi::Format::RGB32_FLOAT, 0};
  nrhi::GraphicsPipelineDesc desc;
  desc.binding_layout = GpuState().scene_layout;
  desc.vertex_shader = vertex;
  desc.pixel_shader = pixel;
  desc.input_elements = &position;
  desc.input_element_count = 1;
  desc.vertex_stride = 56;
  // Has to match the format of the mask texture made below.
  desc.color_format = nrhi::Format::R8_UNORM;
  GpuState().pso_outline_mask = device_->CreateGraphicsPipeline(desc);
  ASSERT_NE(GpuState().pso_outline_mask, nullptr);
  device_->DestroyShader(vertex);
  device_->DestroyShader(pixel);

  // No target builder runs in this test, so the texture, its view, the size and the valid flag are
  // filled in by hand and have to agree with one another.
  BlurOutlineTargets& targets = GpuState().blur_outline;
  targets.outline_mask = Target(kWidth, kHeight, nrhi::Format::R8_UNORM);
  ASSERT_NE(targets.outline_mask, nullptr);
  targets.outline_mask_view = View(targets.outline_mask);
  targets.outline_mask_valid = true;
  targets.outline_width = kWidth;
  targets.outline_height = kHeight;

  constexpr std::uint32_t kMesh = 0x8300'0000;
  const std::vector<std::uint8_t> vertices = CubeVertices();
  const std::vector<std::uint16_t> indices = CubeIndices();
  MeshEntry& mesh = GpuState().mesh_store[kMesh];
  mesh.vertex_buffer = VertexBuffer(vertices.data(), vertices.size());
  // Indices are 16 bits wide, hence two bytes each: 36 of them take 72 bytes.
  mesh.index_buffer = VertexBuffer(indices.data(), indices.size() * 2);
  ASSERT_TRUE(mesh.vertex_buffer && mesh.index_buffer);
  mesh.vertex_view = {mesh.vertex_buffer, 0, static_cast<std::uint32_t>(vertices.size()), 56};
  mesh.index_view = {mesh.index_buffer, 0, static_cast<std::uint32_t>(indices.size() * 2)};
  // The draw item below carries the same number, so that the item and the stored mesh agree.
  mesh.fingerprint = 77;

  // Turned a little about y so that the silhouette is no whole-pixel box,
  // then into an orthographic view.
  FrameScene scene;
  DrawItem item;
  item.mesh = kMesh;
  item.fp = 77;
  item.selected = 1;
  const float angle = 0.5f;
  // The translation (0.1, 0.05, 0) sits in the last four floats, so positions multiply from the
  // left as rows. view_proj below is laid out the same way.
  const float world[16] = {std::cos(angle), 0, -std::sin(angle), 0, 0, 1, 0, 0,
                           std::sin(angle), 0, std::cos(angle),  0, 0.1f, 0.05f, 0, 1};
  std::memcpy(item.world, world, sizeof(world));
  item.draws = {{4, 0, 0, 36}};
  scene.items.push_back(item);
  // Scales x by 0.6 and maps z to z * 0.25 + 0.5, which keeps the cube's depth between about 0.33
  // and 0.67, inside the 0 to 1 range. On the 96 x 54 target the cube is centred near pixel (51,
  // 26) and covers about 39 x 27 pixels.
  const float view_proj[16] = {0.6f, 0, 0, 0, 0, 1.0f, 0, 0, 0, 0, 0.25f, 0, 0, 0, 0.5f, 1};
  std::memcpy(scene.view_proj, view_proj, sizeof(view_proj));
  const float colour[4] = {55.0f / 255.0f, 165.0f / 255.0f, 1.0f, 1.0f};
  std::memcpy(scene.outline_color, colour, sizeof(colour));

  nrhi::Texture* frame = Target(kWidth, kHeight, kOutput);
  ASSERT_NE(frame, nullptr);
  nrhi::Viewport viewport;
  viewport.width = kWidth;
  viewport.height = kHeight;
  const nrhi::ScissorRect scissor = {0, 0, kWidth, kHeight};
  const float base[4] = {0.1f, 0.1f, 0.1f, 1.0f};
  context = Begin();
  context.cmd->ClearColor(frame, base);
  context.cmd->SetBindingLayout(GpuState().scene_layout);
  // The mask has to be drawn before the edges, which sample it. The binding layout is set on the
  // command list ahead of both.
  ASSERT_TRUE(RenderSelectionMask(context, scene, viewport, scissor, false, frame, nullptr,
                                  false));
  RenderSelectionEdges(context, scene, frame, viewport, scissor);
  // Both textures are handed over as render targets, so the edge pass must have returned the mask
  // to that state after sampling it.
  const std::vector<std::vector<std::uint8_t>> texels =
      harness_->EndFrame({{frame, nrhi::ResourceState::kRenderTarget},
                          {targets.outline_mask, nrhi::ResourceState::kRenderTarget}});
  ASSERT_EQ(texels.size(), 2u);
  const Image image = Decode(texels[0], kWidth, kHeight, kOutput);
  const Image mask = Decode(texels[1], kWidth, kHeight, nrhi::Format::R8_UNORM);

  // The mask holds the cube: full inside, empty far outside.
  EXPECT_EQ(mask.At(kWidth / 2, kHeight / 2)[0], 1.0f);
  // Pixel (2, 2) lies well outside the cube, whose left edge is near x = 31 and whose top edge is
  // near y = 12.
  EXPECT_EQ(mask.At(2, 2)[0], 0.0f);
  int band_pixels = 0;
  float strongest = 0.0f;
  // The reference starts from the mask as it was drawn, not from an ideal cube, so differences in
  // how a backend rasterises the edge don't count against the outline shader.
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const float u = CentreU(x, kWidth);
      const float v = CentreU(y, kHeight);
      float m = 0.0f;
      for (int j = -2; j <= 2; ++j) {
        for (int i = -2; i <= 2; ++i) {
          // The taps are spaced for 1152 x 640, so on this small mask a step is about 0.067 texel.
          // Just inside a straight vertical edge the outward taps lose 0.067 and 0.133, which
          // makes m about 0.96 and the band about 0.25.
          m += mask.Bilinear(u + i * 0.8f / 1152.0f, v + j * 0.8f / 640.0f)[0];
        }
      }
      m /= 25.0f;
      const float band = std::clamp(6.4f * m * (1.0f - m), 0.0f, 1.0f);
      const float core = band * band * band;
      Rgba expected{};
      for (int c = 0; c < 3; ++c) {
        expected[c] = std::min(1.0f, base[c] + colour[c] * band + 0.5f * core);
      }
      ExpectNear(image.At(x, y), expected, "pixel " + std::to_string(x) + "," + std::to_string(y));
      if (band > 0.0f) ++band_pixels;
      // Blue is measured because the outline colour is strongest there, at 1.0.
      strongest = std::max(strongest, image.At(x, y)[2] - base[2]);
    }
  }
  // A contour, not a fill: some pixels on the silhouette, most untouched.
  EXPECT_GT(band_pixels, 40);
  // The band is about one pixel wide on either side of the edge. Around a 39 x 27 shape that makes
  // roughly 2 * 2 * (39 + 27) = 264 pixels, well between 40 and 96 * 54 / 4 = 1296.
  EXPECT_LT(band_pixels, static_cast<int>(kWidth * kHeight / 4));
  EXPECT_GT(strongest, 0.1f);
}

INSTANTIATE_TEST_SUITE_P(Backends, PostShadersTest,
                         ::testing::Values(Backend::kVulkan, Backend::kD3D12), BackendName);

}  // namespace
}  // namespace sorvane::native_scene::test
