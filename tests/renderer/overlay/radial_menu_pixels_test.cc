// The radial menu overlay drawn into both halves of a stereo output on both
// native devices, sampled against a C++ projection of the same menu.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "renderer/overlay/radial_menu_overlay.h"
#include "renderer/overlay_pipelines.h"
#include "renderer/render_targets.h"
#include "renderer/renderer_state.h"
#include "shader_pixels_fixture.h"

namespace sorvane::native_scene::test {
namespace {

// Draws the radial menu mesh through a real device and compares sampled pixels with colours worked
// out on the CPU. The test builds the 2D pipeline, the white texture and the mapped ring first,
// because Frame hands them to the draw. Frame clears the output, draws with one projection per eye
// and reads the image back. Classify then says what a menu point should show, and Over gives the
// colour for it. A second frame leaves too little room in the buffer and must keep the clear
// colour.
constexpr nrhi::Format kOutput = nrhi::Format::RGB10A2_UNORM;
constexpr std::uint32_t kEye = 64;
constexpr std::uint32_t kWidth = 2 * kEye;
constexpr std::uint32_t kHeight = 64;
// The outer radius 0.207 becomes 1.035 in clip space, so the ring runs just past an eye's edges
// while the corners still show background.
constexpr float kScale = 5.0f;                 // world units per menu unit
// The opposite shifts move the two pictures 6.4 pixels apart, well beyond the 1.5-pixel margin, so
// swapped eye matrices put samples in the wrong class.
constexpr float kEyeShift[2] = {0.1f, -0.1f};  // clip x offset of each eye
constexpr float kClearColour[4] = {0.1f, 0.2f, 0.3f, 1.0f};

// Blends a packed colour over the clear colour. Red is in the low byte and alpha in the top one,
// so an alpha of 0 gives the clear colour back unchanged.
Rgba Over(std::uint32_t colour) {
  const float r = (colour & 0xFF) / 255.0f, g = ((colour >> 8) & 0xFF) / 255.0f;
  const float b = ((colour >> 16) & 0xFF) / 255.0f, a = (colour >> 24) / 255.0f;
  return {r * a + kClearColour[0] * (1 - a), g * a + kClearColour[1] * (1 - a),
          b * a + kClearColour[2] * (1 - a), 1.0f};
}

// The first four values index expected[] and seen[] in the test, so their order must match those
// arrays. kUnsure stays last because it has no entry there.
enum class Class { kBackground, kFill, kHighlight, kHub, kUnsure };

// The class of the menu point (x, y) with sector 2 highlighted: unsure
// within `margin` of an edge, on the labels or on the pointer.
Class Classify(float x, float y, float margin) {
  // Centre, character count and cell size of the label lines. These repeat the menu's layout by
  // hand and must follow it when a label moves or changes length.
  struct Box {
    float x, y, chars, size;
  } labels[] = {{0, 0.148f, 6, 0.00265f},        {0, 0.122f, 6, 0.00265f},
                {0.135f, 0.040f, 4, 0.00265f},   {0.135f, 0.014f, 5, 0.00265f},
                {0.083f, -0.122f, 3, 0.00265f},  {0.083f, -0.148f, 6, 0.00265f},
                {-0.083f, -0.122f, 8, 0.00215f}, {-0.083f, -0.148f, 5, 0.00265f},
                {-0.135f, 0.040f, 6, 0.00265f},  {-0.135f, 0.014f, 7, 0.00245f}};
  for (const Box& b : labels) {
    // A character advances five cells, and one more cell is added on both sides for the slant. Six
    // characters at 0.00265 give 0.03975 + 0.00265 = 0.0424.
    const float half = (5 * b.size * b.chars) / 2 + b.size;
    if (std::fabs(x - b.x) < half + margin && y > b.y - 4 * b.size - margin &&
        y < b.y + 5 * b.size + margin) {
      return Class::kUnsure;
    }
  }
  const float r = std::hypot(x, y);
  auto near = [&](float edge) { return std::fabs(r - edge) < margin; };
  // With the test's margin of 0.009375 these bands merge from 0.0406 to 0.0674, so hub samples
  // come from inside 0.0406 and sector samples from outside 0.0674.
  if (near(0.05f) || near(0.052f) || near(0.058f) || near(0.203f) || near(0.207f)) {
    return Class::kUnsure;
  }
  if (r < 0.0095f + margin && x > -margin) return Class::kUnsure;  // the pointer arc, to the right
  if (r < 0.05f) return Class::kHub;
  if (r < 0.058f || r > 0.207f) return Class::kBackground;
  // With x first, the angle is 0 straight up and grows toward +x, which matches sector 0 at the
  // top.
  const float a = std::atan2(x, y);
  for (int g = 0; g < 5; ++g) {
    // The remainder wraps the difference into half a turn either way. Sector 4 is centred at
    // 5.0265 but atan2 returns -1.2566 there; the raw difference is a full turn and wraps to 0.
    const float off = std::fabs(std::remainder(a - g * 1.2566371f, 2 * 3.14159265f));
    // The angle times the radius is a length, so the margin means the same distance at any radius.
    // Mid-gap the edge is 0.0565 rad away, so a gap counts as background only beyond a radius of
    // about 0.166.
    if (std::fabs(off - 0.5717699f) * r < margin) return Class::kUnsure;
    if (off < 0.5717699f) return g == 2 ? Class::kHighlight : Class::kFill;
  }
  return Class::kBackground;  // the gaps between sectors
}

class RadialMenuPixelsTest : public ShaderPixelsTest {
 protected:
  void TearDown() override {
    ResetRendererStateForTesting();
    if (device_ && GpuState().overlay_ring.buffer) {
      device_->DestroyBuffer(GpuState().overlay_ring.buffer);
    }
    ShaderPixelsTest::TearDown();
  }

  // One frame: clear, draw the menu with the slice's cursor at `used`, read back.
  Image Frame(const RadialMenuSnapshot& snapshot, std::uint32_t used, bool* drawn) {
    auto context = *harness_->BeginFrame(kWidth, kHeight);
    nrhi::Cmd* cmd = context.cmd;
    cmd->TransitionTexture(context.output, nrhi::ResourceState::kGuestOutput,
                           nrhi::ResourceState::kRenderTarget);
    cmd->FlushBarriers();
    cmd->ClearColor(context.output, kClearColour);
    OverlayDrawContext draw;
    draw.cmd = cmd;
    draw.buffer = GpuState().overlay_ring.buffer;
    draw.mapped = GpuState().overlay_ring.mapped;
    // The cursor points at this call's own copy of `used`, so whatever the draw adds to it does
    // not carry over into the next frame.
    draw.cursor = &used;
    for (int eye = 0; eye < 2; ++eye) {
      // Row vectors: clip = (x + shift, y, 0.5, 1).
      float* m = draw.eye_proj[eye];
      m[0] = m[5] = m[15] = 1.0f;
      m[12] = kEyeShift[eye];
      // Depth comes from this constant alone, so the menu's origin z of 1 does not affect where it
      // lands or whether it is clipped.
      m[14] = 0.5f;
    }
    draw.eye_width = static_cast<float>(kEye);
    draw.output_height = static_cast<float>(kHeight);
    draw.full_viewport = {0, 0, static_cast<float>(kWidth), static_cast<float>(kHeight), 0, 1};
    draw.full_scissor = {0, 0, static_cast<std::int32_t>(kWidth),
                         static_cast<std::int32_t>(kHeight)};
    cmd->SetBindingLayout(GpuState().scene_layout);
    cmd->SetRenderTargets(context.output, nullptr);
    // The draw refuses a mesh past the rest of the slice itself.
    *drawn = DrawRadialMenuOverlay(draw, snapshot, white_);
    cmd->TransitionTexture(context.output, nrhi::ResourceState::kRenderTarget,
                           nrhi::ResourceState::kGuestOutput);
    cmd->FlushBarriers();
    const auto texels = harness_->EndFrame({{context.output, nrhi::ResourceState::kGuestOutput}});
    EXPECT_EQ(texels.size(), 1u);
    return texels.empty() ? Image{} : Decode(texels[0], kWidth, kHeight, kOutput);
  }

  nrhi::TextureView* white_ = nullptr;
};

TEST_P(RadialMenuPixelsTest, BothEyesShowTheProjectedSectorsHubAndBackground) {
  // Ensure2dPso needs a frame context, so this frame exists only to create the pipeline before the
  // frames that are measured.
  auto context = *harness_->BeginFrame(kWidth, kHeight);
  ASSERT_TRUE(Ensure2dPso(context));
  harness_->EndFrame();
  white_ = View(Upload(1, 1, nrhi::Format::RGBA8_UNORM, {255, 255, 255, 255}));
  ASSERT_NE(white_, nullptr);
  nrhi::BufferDesc ring;
  ring.size = UploadRing::kSize;
  ring.memory = nrhi::MemoryKind::kUpload;
  ring.usage = nrhi::BufferDesc::kUsageVertexIndex;
  GpuState().overlay_ring.buffer = device_->CreateBuffer(ring);
  ASSERT_NE(GpuState().overlay_ring.buffer, nullptr);
  GpuState().overlay_ring.mapped =
      static_cast<std::uint8_t*>(device_->MapBuffer(GpuState().overlay_ring.buffer));

  RadialMenuSnapshot menu;
  menu.open = true;
  menu.highlighted = 2;
  menu.origin[2] = 1.0f;
  menu.axis_x[0] = 1.0f;
  menu.axis_y[1] = 1.0f;
  menu.scale = kScale;
  // Turns the pointer arc to the right, the side that Classify leaves out. Another direction would
  // put the arc on samples expected to show plain hub.
  menu.pointer[0] = 0.3f;

  bool drawn = false;
  // Starting at 4096 rather than 0 makes the draw work from a cursor that is already part way into
  // the slice.
  const Image image = Frame(menu, 4096, &drawn);
  ASSERT_TRUE(drawn);
  const Rgba expected[] = {Over(0), Over(kRadialSectorFill), Over(kRadialSectorFillHighlighted),
                           Over(kRadialHubFill)};
  // 2 / 64 / 5 = 0.00625 menu units, which makes the margin passed to Classify 0.009375.
  const float pixel = 2.0f / kEye / kScale;  // one pixel in menu units
  for (int eye = 0; eye < 2; ++eye) {
    int seen[4] = {};
    for (std::uint32_t sy = 0; sy < 8; ++sy) {
      for (std::uint32_t sx = 0; sx < 8; ++sx) {
        // An 8 x 8 grid, offset so the samples cross the hub and the ring.
        const std::uint32_t px = 2 + 8 * sx + (5 * sy) % 6, py = 2 + 8 * sy + (3 * sx) % 6;
        // Samples are taken at pixel centres, and y is flipped because rows count downward while
        // clip y points up.
        const float nx = (px + 0.5f) / kEye * 2 - 1, ny = 1 - (py + 0.5f) / kHeight * 2;
        // Undoes the eye's shift and the scale to get back to menu units: in eye 0, clip x 0.1 is
        // menu x 0.
        const Class c = Classify((nx - kEyeShift[eye]) / kScale, ny / kScale, 1.5f * pixel);
        if (c == Class::kUnsure) continue;
        const int k = static_cast<int>(c);
        ++seen[k];
        ExpectNear(image.At(eye * kEye + px, py),
                   c == Class::kBackground
                       ? Rgba{kClearColour[0], kClearColour[1], kClearColour[2], 1}
                       : expected[k],
                   "eye " + std::to_string(eye) + " pixel " + std::to_string(px) + "," +
                       std::to_string(py),
                   3.0f / 255.0f);
      }
    }
    // Unsure samples are skipped without a check, so this makes sure that the four real classes
    // were each compared at least once per eye.
    for (int k = 0; k < 4; ++k) EXPECT_GT(seen[k], 0) << "eye " << eye << " class " << k;
  }

  // A mesh that does not fit the rest of the slice is not drawn.
  const std::uint32_t need =
      static_cast<std::uint32_t>(BuildRadialMenuMesh(menu).size() * sizeof(OverlayVertex));
  // The cursor leaves need - 4 bytes free, so the mesh misses by a single four-byte word.
  const Image skipped = Frame(menu, kOverlayRegionBytes - need + 4, &drawn);
  EXPECT_FALSE(drawn);
  // The middle row crosses the hub and the ring in both eyes, so a mesh drawn in spite of the
  // refusal would show up here.
  for (std::uint32_t x = 0; x < kWidth; x += 7) {
    ExpectNear(skipped.At(x, kHeight / 2),
               Rgba{kClearColour[0], kClearColour[1], kClearColour[2], 1},
               "skipped " + std::to_string(x));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, RadialMenuPixelsTest,
                         ::testing::Values(Backend::kVulkan, Backend::kD3D12), BackendName);

}  // namespace
}  // namespace sorvane::native_scene::test
