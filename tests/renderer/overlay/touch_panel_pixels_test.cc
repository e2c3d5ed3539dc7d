// The VR touch panel's frame step on both native devices: the panel drawn
// into each half of a stereo output where that eye's view-projection puts
// it (and where the identity does when the frame has no valid VR views),
// and nothing drawn, with the mark saying so, when the frame cannot draw it.

#include <gtest/gtest.h>

#include <string>

#include "renderer/overlay/radial_menu.h"
#include "renderer/overlay/scene_overlays.h"
#include "renderer/overlay/touch_panel.h"
#include "renderer/overlay_pipelines.h"
#include "renderer/renderer_state.h"
#include "scene/scene_clock.h"
#include "shader_pixels_fixture.h"

namespace sorvane::native_scene::test {
namespace {

constexpr nrhi::Format kOutput = nrhi::Format::RGB10A2_UNORM;
constexpr std::uint32_t kEye = 128;
constexpr std::uint32_t kWidth = 2 * kEye;
constexpr std::uint32_t kHeight = 128;
constexpr float kScale = 2.0f;                 // world units per panel unit
constexpr float kEyeShift[2] = {0.5f, -0.5f};  // clip x offset of each eye
constexpr float kClearColour[4] = {0.1f, 0.2f, 0.3f, 1.0f};
constexpr std::int64_t kMs = 1'000'000;

Rgba Over(std::uint32_t colour) {
  const float r = (colour & 0xFF) / 255.0f, g = ((colour >> 8) & 0xFF) / 255.0f;
  const float b = ((colour >> 16) & 0xFF) / 255.0f, a = (colour >> 24) / 255.0f;
  return {r * a + kClearColour[0] * (1 - a), g * a + kClearColour[1] * (1 - a),
          b * a + kClearColour[2] * (1 - a), 1.0f};
}
const Rgba kBackground = {kClearColour[0], kClearColour[1], kClearColour[2], 1.0f};

// The output column of eye `eye` at clip x `clip_x`, moved by `dx` pixels.
std::int32_t PixelX(int eye, float clip_x, std::int32_t dx) {
  return static_cast<std::int32_t>(eye * kEye + (clip_x + 1.0f) / 2.0f * kEye) + dx;
}

class TouchPanelPixelsTest : public ShaderPixelsTest {
 protected:
  void SetUp() override {
    ShaderPixelsTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
  }
  void TearDown() override {
    if (device_ && GpuState().overlay_ring.buffer) {
      device_->DestroyBuffer(GpuState().overlay_ring.buffer);
    }
    ShaderPixelsTest::TearDown();
  }

  struct Step {
    bool warming = false;
    std::uint32_t used = 4096;  // the frame's 2D vertices before the panel
    bool views_valid = true;
    std::int64_t age_ns = 0;  // of the controller side's last update
  };

  // One frame: clear, run the touch-panel step with the menu open, read back.
  Image Frame(const Step& step, bool* marked) {
    auto context = *harness_->BeginFrame(kWidth, kHeight);
    nrhi::Cmd* cmd = context.cmd;
    cmd->TransitionTexture(context.output, nrhi::ResourceState::kGuestOutput,
                           nrhi::ResourceState::kRenderTarget);
    cmd->FlushBarriers();
    cmd->ClearColor(context.output, kClearColour);
    {
      RadialMenuAccess access;  // the controller side's record
      RadialMenuState& s = access.state();
      s.open = true;
      s.highlighted = -1;
      s.origin[2] = 0.5f;
      s.axis_x[0] = 1.0f;
      s.axis_y[1] = 1.0f;
      s.scale = kScale;
      s.pointer[0] = 0.3f;  // the pointer arc lies right of the hub centre
      s.last_update_ns = SceneClockNs() - step.age_ns;
    }
    GpuState().overlay_ring_used = step.used;
    OverlayFrame frame;
    frame.context = &context;
    frame.warming = step.warming;
    frame.vr_stereo = true;
    frame.eye_width = static_cast<float>(kEye);
    frame.output_state = nrhi::ResourceState::kRenderTarget;
    frame.views_valid = step.views_valid;
    for (int eye = 0; eye < 2; ++eye) {
      // Row vectors: clip = (x + shift, y, z, 1).
      float* m = frame.eye_view_proj[eye];
      m[0] = m[5] = m[10] = m[15] = 1.0f;
      m[12] = kEyeShift[eye];
    }
    *marked = DrawTouchPanelPass(frame, true);
    EXPECT_EQ(ReadTouchPanelMark().visible, *marked);
    EXPECT_EQ(RadialMenuAccess().park_ui_active(), *marked);
    cmd->TransitionTexture(context.output, frame.output_state, nrhi::ResourceState::kGuestOutput);
    cmd->FlushBarriers();
    const auto texels = harness_->EndFrame({{context.output, nrhi::ResourceState::kGuestOutput}});
    EXPECT_EQ(texels.size(), 1u);
    return texels.empty() ? Image{} : Decode(texels[0], kWidth, kHeight, kOutput);
  }
};

TEST_P(TouchPanelPixelsTest, EachEyeShowsThePanelWhereItsViewProjectionPutsIt) {
  auto context = *harness_->BeginFrame(kWidth, kHeight);
  ASSERT_TRUE(Ensure2dPso(context));
  harness_->EndFrame();
  GpuState().white_texture.view =
      View(Upload(1, 1, nrhi::Format::RGBA8_UNORM, {255, 255, 255, 255}));
  ASSERT_NE(GpuState().white_texture.view, nullptr);
  nrhi::BufferDesc ring;
  ring.size = UploadRing::kSize;
  ring.memory = nrhi::MemoryKind::kUpload;
  ring.usage = nrhi::BufferDesc::kUsageVertexIndex;
  GpuState().overlay_ring.buffer = device_->CreateBuffer(ring);
  ASSERT_NE(GpuState().overlay_ring.buffer, nullptr);
  GpuState().overlay_ring.mapped =
      static_cast<std::uint8_t*>(device_->MapBuffer(GpuState().overlay_ring.buffer));

  struct Row {
    const char* name;
    Step step;
    bool marked;
    bool drawn;
    // Clip x of the panel centre in each eye.
    float centre[2];
  };
  const Row rows[] = {
      {"the eyes' views", {}, true, true, {kEyeShift[0], kEyeShift[1]}},
      {"no valid views: identity", {false, 4096, false, 0}, true, true, {0.0f, 0.0f}},
      {"warming", {true, 4096, true, 0}, false, false, {}},
      {"no room after the 2D vertices",
       {false, kOverlayRegionBytes - 349'999, true, 0},
       false,
       false,
       {}},
      {"controller side stale", {false, 4096, true, 151 * kMs}, true, false, {}},
  };
  // One pixel is 2 / kEye clip units; the panel's point (x, y) is at clip
  // (x, y) x kScale from its centre.
  const Rgba hub = Over(kRadialHubFill);
  const Rgba sector = Over(kRadialSectorFill);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    bool marked = false;
    const Image image = Frame(row.step, &marked);
    EXPECT_EQ(marked, row.marked);
    const std::int32_t cy = kHeight / 2;
    for (int eye = 0; eye < 2; ++eye) {
      const std::string where = "eye " + std::to_string(eye);
      if (!row.drawn) {
        for (std::uint32_t x = 0; x < kEye; x += 5) {
          for (std::uint32_t y = 0; y < kHeight; y += 9) {
            ExpectNear(image.At(eye * kEye + x, y), kBackground,
                       where + " pixel " + std::to_string(x) + "," + std::to_string(y));
          }
        }
        continue;
      }
      const float centre = row.centre[eye];
      // The hub just left of the centre (0.023 panel units), sector 0 above
      // it (0.08 up: between the hub and the labels).
      ExpectNear(image.At(PixelX(eye, centre, -3), cy), hub, where + " hub", 3.0f / 255.0f);
      ExpectNear(image.At(PixelX(eye, centre, -3), cy - 10), sector, where + " sector 0",
                 3.0f / 255.0f);
      // Outside the outer radius: a point 0.3 panel units to the side.
      const float off = centre + (centre > 0.0f ? -0.6f : 0.6f);
      ExpectNear(image.At(PixelX(eye, off, 0), cy), kBackground, where + " beside the panel");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, TouchPanelPixelsTest,
                         ::testing::Values(Backend::kVulkan, Backend::kD3D12), BackendName);

}  // namespace
}  // namespace sorvane::native_scene::test
