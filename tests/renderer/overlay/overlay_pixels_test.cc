// The overlays after the scene on both native devices: one frame with the
// captured popup blur, a textured 2D quad and a movie quad substituted from
// its YUV planes, read back against a C++ reference.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "renderer/overlay/overlay_draw.h"
#include "renderer/overlay/overlay_textures.h"
#include "renderer/overlay/scene_overlays.h"
#include "renderer/overlay_pipelines.h"
#include "renderer/post_pipelines.h"
#include "renderer/renderer_state.h"
#include "renderer/resources/prewarm.h"
#include "scene/scene_clock.h"
#include "shader_pixels_fixture.h"

namespace sorvane::native_scene::test {
namespace {

// Renders one frame twice on a real device and checks the second pixel by pixel against colours
// computed on the CPU. Quad and SetFetch build 2D draw records, and Serve plants textures in the
// renderer's store under the keys those records carry, so the draws find their texels without
// guest memory. The test then runs the blur and the 2D list over a cleared output and rebuilds the
// result from the blur tint, a bilinear sample and the YUV conversion. The fake tick counter and
// GpuState() are shared state, which TearDown resets between runs.
constexpr nrhi::Format kOutput = nrhi::Format::RGB10A2_UNORM;
// 16 guest pixels of the 1280 x 720 movie space a pixel.
constexpr std::uint32_t kWidth = 80;
// Both axes shrink by 16 (1280 / 80 and 720 / 45), so quad edges at x = 480 and x = 800 fall
// exactly on pixel columns 30 and 50.
constexpr std::uint32_t kHeight = 45;

// Stands still unless the test moves it, which makes the blur's easing repeatable.
std::uint64_t fake_ticks = 0;
std::uint64_t FakeTicks() { return fake_ticks; }

// Copied byte for byte into the record, so field order and size matter: 16 + 8 + 4 = 28 bytes with
// no padding.
struct Vertex2d {
  float position[4];
  float uv[2];
  std::uint8_t color[4];
};

// A published 2D draw of the rectangle (x0, y0)-(x1, y1) in movie space,
// uv 0..1, under the game's orthographic projection.
Draw2dRecord Quad(float x0, float y0, float x1, float y1, const float (&color_mul)[4]) {
  const Vertex2d a = {{x0, y0, 0, 1}, {0, 0}, {255, 255, 255, 255}};
  const Vertex2d b = {{x1, y0, 0, 1}, {1, 0}, {255, 255, 255, 255}};
  const Vertex2d c = {{x0, y1, 0, 1}, {0, 1}, {255, 255, 255, 255}};
  const Vertex2d d = {{x1, y1, 0, 1}, {1, 1}, {255, 255, 255, 255}};
  // Two triangles sharing the b-c edge, both with the same winding.
  const Vertex2d vertices[6] = {a, b, c, b, d, c};
  // Four rows of projection, four of identity, then the colour multiplier: 36 floats. The first
  // row maps x = 480 to 480 * 2 / 1280 - 1 = -0.25, which is column 30 of 80; the second flips y,
  // so y = 0 lands at +1, the top.
  const float rows[36] = {2.0f / 1280,
                          0,
                          0,
                          -1,
                          0,
                          -2.0f / 720,
                          0,
                          1,
                          0,
                          0,
                          0,
                          0,
                          0,
                          0,
                          0,
                          1,
                          1,
                          0,
                          0,
                          0,
                          0,
                          1,
                          0,
                          0,
                          0,
                          0,
                          1,
                          0,
                          0,
                          0,
                          0,
                          1,
                          color_mul[0],
                          color_mul[1],
                          color_mul[2],
                          color_mul[3]};
  Draw2dRecord r;
  r.a1 = 4;
  r.primitives = 6;
  r.stride = kOverlayVertexStride;
  r.zero = 24;
  // The constants are held as raw 32-bit words, so the floats go in by bit pattern, not by numeric
  // conversion.
  for (int i = 0; i < 36; ++i) r.constants[i] = std::bit_cast<std::uint32_t>(rows[i]);
  // The record carries its own copy of the vertices, so it stays usable after the local array is
  // gone.
  r.vertex_bytes.resize(sizeof(vertices));
  std::memcpy(r.vertex_bytes.data(), vertices, sizeof(vertices));
  return r;
}

// Fills the first three of a plane's six fetch words. Sizes are stored minus one, with height
// starting at bit 13: 2 x 2 packs to 1 | (1 << 13) = 8193. A size of zero would wrap, and a width
// above 8192 would spill into the height bits.
void SetFetch(Draw2dRecord& r, int plane, std::uint32_t address, std::uint32_t w, std::uint32_t h) {
  r.fetch[6 * plane] = 2;
  r.fetch[6 * plane + 1] = address;
  r.fetch[6 * plane + 2] = (w - 1) | ((h - 1) << 13);
}

// BT.601 studio range, as the video pixel stage converts.
Rgba Yuv(float y, float u, float v) {
  // Luma 16 maps to 0 and 235 to 1. The test's planes 150, 100, 170 give luma 0.612 and roughly
  // (0.878, 0.519, 0.394), so no channel reaches the clamp.
  const float luma = (y - 16.0f / 255.0f) * (255.0f / 219.0f);
  const float cb = u - 0.5f;
  const float cr = v - 0.5f;
  auto sat = [](float x) { return std::clamp(x, 0.0f, 1.0f); };
  return {sat(luma + 1.596f * cr), sat(luma - 0.813f * cr - 0.391f * cb), sat(luma + 2.018f * cb),
          1.0f};
}

// Owns the cleanup of the renderer state that the test fills by hand.
class OverlayPixelsTest : public ShaderPixelsTest {
 protected:
  void TearDown() override {
    // The test body opens a resolve frame on each pass and leaves the closing to this call, which
    // also covers an early return from a failed assertion.
    EndResolve2dFrame();
    ResetRendererStateForTesting();
    SetSceneTickSourceForTesting(nullptr, 0);
    // The ring buffer has to go while the device still exists, so this precedes the base class
    // TearDown; device_ is checked because it may be null here.
    if (device_ && GpuState().overlay_ring.buffer) {
      device_->DestroyBuffer(GpuState().overlay_ring.buffer);
    }
    GpuState().tex_store.clear();
    ShaderPixelsTest::TearDown();
  }

  // A store entry serving `texels` under the key of `fetch`.
  void Serve(const std::uint32_t* fetch, std::uint32_t w, std::uint32_t h, nrhi::Format format,
             const std::vector<std::uint8_t>& texels) {
    // The key is computed from the fetch words, so SetFetch must have run on them first. An entry
    // whose view could not be created is stored as not valid.
    TextureEntry entry;
    entry.texture = Upload(w, h, format, texels);
    entry.view = View(entry.texture);
    entry.valid = entry.view ? 1 : 0;
    std::memcpy(entry.words, fetch, sizeof(entry.words));
    // The largest frame number keeps the entry from coming due for a poll during the test.
    entry.next_poll_frame = std::numeric_limits<std::uint64_t>::max();
    GpuState().tex_store[TextureKey(fetch)] = entry;
  }
};

TEST_P(OverlayPixelsTest, BlurTexturedQuadAndMovieQuadMatchTheReference) {
  // This first frame draws nothing; it only supplies the context the pipelines are created with.
  qel::graphics::NativeGuestOutputRenderContext context = *harness_->BeginFrame(kWidth, kHeight);
  ASSERT_TRUE(EnsureBlurPsos(context));
  ASSERT_TRUE(Ensure2dPso(context));
  ASSERT_TRUE(GpuState().pso_blur && GpuState().pso_down && GpuState().pso_blit &&
              GpuState().pso_2d && GpuState().pso_video);
  harness_->EndFrame();
  for (int i = 0; i < 2; ++i) {
    GpuState().blur_outline.popup[i] =
        Target(BlurOutlineTargets::kPopupWidth, BlurOutlineTargets::kPopupHeight, kOutput);
    GpuState().blur_outline.popup_views[i] = View(GpuState().blur_outline.popup[i]);
    ASSERT_NE(GpuState().blur_outline.popup_views[i], nullptr);
  }
  nrhi::BufferDesc ring;
  ring.size = UploadRing::kSize;
  ring.memory = nrhi::MemoryKind::kUpload;
  ring.usage = nrhi::BufferDesc::kUsageVertexIndex;
  GpuState().overlay_ring.buffer = device_->CreateBuffer(ring);
  ASSERT_NE(GpuState().overlay_ring.buffer, nullptr);
  GpuState().overlay_ring.mapped =
      static_cast<std::uint8_t*>(device_->MapBuffer(GpuState().overlay_ring.buffer));

  // A 2 x 2 element texture and a movie frame's planes.
  const std::vector<std::uint8_t> element = {250, 20,  40,  255, 30,  200, 60, 255,
                                             90,  100, 230, 255, 200, 180, 10, 255};
  // Colour is scaled per channel, and the last value sets the blend weight: the element's texels
  // all have alpha 255, so the quad covers the blur at exactly one half.
  const float element_mul[4] = {1.0f, 0.8f, 0.6f, 0.5f};
  Draw2dRecord textured = Quad(0, 0, 480, 720, element_mul);
  SetFetch(textured, 0, 0x10000000, 2, 2);
  Serve(textured.fetch, 2, 2, nrhi::Format::RGBA8_UNORM, element);
  const float movie_mul[4] = {1, 1, 1, 1};
  Draw2dRecord movie = Quad(800, 0, 1280, 720, movie_mul);
  // Each plane is a single value, so the expected movie colour is the same at every pixel, however
  // the half-size chroma planes are filtered.
  const std::uint8_t planes[3] = {150, 100, 170};
  for (int p = 0; p < 3; ++p) {
    const std::uint32_t size = p == 0 ? 32 : 16;
    SetFetch(movie, p, 0x20000000 + 0x100000 * p, size, size);
    Serve(movie.fetch + 6 * p, size, size, nrhi::Format::R8_UNORM,
          std::vector<std::uint8_t>(size * size, planes[p]));
  }
  ASSERT_TRUE(IsMovieQuadCandidate(movie));

  FrameScene scene;
  scene.blur_scale = 4.0f;
  const float tint[3] = {0.5f, 0.8f, 1.0f};
  std::copy(tint, tint + 3, scene.blur_fade);
  const float background[4] = {0.6f, 0.4f, 0.2f, 1.0f};
  // With 10,000,000 ticks a second, the 500,000 added after each frame make the 50 ms step.
  fake_ticks = 10'000'000;
  SetSceneTickSourceForTesting(&FakeTicks, 10'000'000);

  // Two frames 50 ms apart: the first starts the blur from nothing, the
  // second is read.
  Image image;
  for (int frame_index = 0; frame_index < 2; ++frame_index) {
    context = *harness_->BeginFrame(kWidth, kHeight);
    nrhi::Cmd* cmd = context.cmd;
    cmd->TransitionTexture(context.output, nrhi::ResourceState::kGuestOutput,
                           nrhi::ResourceState::kRenderTarget);
    cmd->FlushBarriers();
    cmd->ClearColor(context.output, background);
    Resolve2dFrame resolve;
    resolve.context = &context;
    resolve.native_frame = 5;
    // Opened before the 2D list is drawn, so that its textures resolve within this frame.
    BeginResolve2dFrame(resolve);
    OverlayFrame frame;
    frame.context = &context;
    frame.scene = &scene;
    frame.native_frame = 5;
    frame.movie_native = true;
    frame.output_state = nrhi::ResourceState::kRenderTarget;
    frame.output_view = View(context.output);
    // Each frame writes its vertices from the start of the ring.
    GpuState().overlay_ring_used = 0;
    // The blur must precede the 2D list: the textured quad blends over the blurred colour, and the
    // reference is computed in that order.
    DrawScreenBlurOverlay(frame);
    Draw2dOverlayList(frame, {textured, movie});
    EXPECT_EQ(frame.overlay_draws, 2u);
    // The movie quad counts in both totals: as one of the two overlay draws and as the one video
    // quad.
    EXPECT_EQ(frame.video_quads, 1u);
    // Starts from the state recorded in the frame, not from a fixed one, so it still matches if
    // the overlay drawing changed the output's state.
    cmd->TransitionTexture(context.output, frame.output_state, nrhi::ResourceState::kGuestOutput);
    cmd->FlushBarriers();
    const auto texels = harness_->EndFrame({{context.output, nrhi::ResourceState::kGuestOutput}});
    ASSERT_EQ(texels.size(), 1u);
    image = Decode(texels[0], kWidth, kHeight, kOutput);
    fake_ticks += 500'000;
  }

  // The uniform background through the downsample and both blur passes:
  // each pass multiplies by the tint, eased 1 - e^-1 of the way from white.
  const float k = 1.0f - std::exp(-1.0f);
  Rgba blurred{};
  for (int c = 0; c < 3; ++c) {
    // For red, tint 0.5 eases to 1 - 0.5 * 0.632 = 0.684; two passes turn the background's 0.6
    // into 0.6 * 0.684 * 0.684 = 0.281.
    const float eased = 1.0f + (tint[c] - 1.0f) * k;
    blurred[c] = background[c] * eased * eased;
  }
  const Image source = [&] {
    Image texture;
    texture.width = texture.height = 2;
    for (std::size_t i = 0; i < element.size(); i += 4) {
      texture.texels.push_back(
          {element[i] / 255.0f, element[i + 1] / 255.0f, element[i + 2] / 255.0f, 1.0f});
    }
    return texture;
  }();
  const Rgba video = Yuv(planes[0] / 255.0f, planes[1] / 255.0f, planes[2] / 255.0f);
  int failures = 0;
  // Stops after eight bad pixels to keep a broken frame's log short.
  for (std::uint32_t y = 0; y < kHeight && failures < 8; ++y) {
    for (std::uint32_t x = 0; x < kWidth && failures < 8; ++x) {
      // Columns 30 to 49 lie under neither quad and show the blur alone.
      Rgba expected = blurred;
      if (x < 30) {
        // Samples at the pixel centre, with the 30 columns and 45 rows of the quad spanning uv 0
        // to 1.
        const Rgba tex = source.Bilinear((x + 0.5f) / 30.0f, (y + 0.5f) / kHeight);
        for (int c = 0; c < 3; ++c) {
          const float src = tex[c] * element_mul[c];
          expected[c] = src * element_mul[3] + blurred[c] * (1.0f - element_mul[3]);
        }
      } else if (x >= 50) {
        expected = video;
      }
      const Rgba& got = image.At(x, y);
      bool off = false;
      // Allows two 8-bit steps of error per colour channel; alpha is not compared.
      for (int c = 0; c < 3; ++c) off |= std::fabs(got[c] - expected[c]) > 2.0f / 255.0f;
      if (off) {
        ++failures;
        ExpectNear(got, expected, "pixel " + std::to_string(x) + "," + std::to_string(y));
      }
    }
  }
  // Fails the test on any counted pixel, whatever tolerance ExpectNear applies.
  EXPECT_EQ(failures, 0);
}

// The same body and reference run once per backend, so both must agree with the CPU result.
INSTANTIATE_TEST_SUITE_P(Backends, OverlayPixelsTest,
                         ::testing::Values(Backend::kVulkan, Backend::kD3D12), BackendName);

}  // namespace
}  // namespace sorvane::native_scene::test
