// The stereo submission over the null runtime: which eyes are copied, the
// layer the frame ends with, the blit's constants, the eye images' pixels on
// lavapipe against a reference of the blit, and the failures that switch VR
// off.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "openxr_fixture.h"
#include "qel_test/log_capture.h"
#include "vr/openxr_binding.h"
#include "vr/vr_shared_state.h"
#include "xr_frame_helper.h"

namespace sorvane::vr::test {
namespace {

namespace nrhi = qel::graphics::nrhi;

// Drives the bridge's frame submission against a scripted null runtime and judges it by the
// runtime's record of calls, layers and swapchain images. The submitting tests size the eyes with
// MakeEyeSwapchains, open an XR frame with BeginXrFrame and hand a render context to Submitted;
// where pixels matter, FillOutput first uploads them and EyePixels reads the copied eye back. The
// bridge, the runtime's script and its record are shared state, so a test that goes through
// several cases has to put them back itself between the cases.
class SubmissionTest : public OpenXrTest {
 protected:
  void SetUp() override {
    OpenXrTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the code below would go on and dereference ctx_ after a failed setup.
    if (HasFatalFailure()) return;
    // Eyes narrower than the output's halves, so the copy filters.
    NullXrScriptState().views = {NullXrView{3, 4096, 3, 4}, NullXrView{3, 4096, 3, 4}};
    ASSERT_TRUE(BridgeInitialize(*ctx_));
  }
  void TearDown() override {
    // The wait hook is global. Clearing it here keeps a timeout test that stopped half way from
    // handing its failing wait to the base teardown or to later tests.
    SetXrCopyWaitForTesting(nullptr);
    OpenXrTest::TearDown();
  }

  // Fills the open frame's output with the texels (A2B10G10R10, rows
  // packed) and leaves it in `after`; ends and submits the frame.
  void FillOutput(const std::vector<std::uint32_t>& texels, std::uint32_t width,
                  std::uint32_t height, nrhi::ResourceState after) {
    nrhi::Device& device = *harness_.device();
    // Rows in the staging buffer start on 256-byte boundaries: 8 texels need 32 bytes and get a
    // pitch of 256, and 64 texels need exactly 256 and stay there.
    const std::uint32_t pitch = (width * 4 + 255) & ~255u;
    nrhi::BufferDesc desc;
    desc.size = std::uint64_t{pitch} * height;
    desc.memory = nrhi::MemoryKind::kUpload;
    desc.usage = nrhi::BufferDesc::kUsageCopySource;
    nrhi::Buffer* staging = device.CreateBuffer(desc);
    ASSERT_NE(staging, nullptr);
    auto* mapped = static_cast<std::uint8_t*>(device.MapBuffer(staging));
    for (std::uint32_t y = 0; y < height; ++y) {
      // The source rows are packed and the destination rows are a pitch apart, so each row is
      // copied alone; the padding behind it stays unwritten.
      std::memcpy(mapped + std::size_t{y} * pitch, &texels[y * width], width * 4);
    }
    device.UnmapBuffer(staging);
    ctx_->cmd->TransitionTexture(ctx_->output, nrhi::ResourceState::kGuestOutput,
                                 nrhi::ResourceState::kCopyDest);
    ctx_->cmd->CopyBufferToTexture(ctx_->output, 0, 0, staging, 0, pitch, width, height, 1);
    ctx_->cmd->TransitionTexture(ctx_->output, nrhi::ResourceState::kCopyDest, after);
    ctx_->cmd->FlushBarriers();
    // EndFrame closes the context and ctx_ becomes null below, so the tests submit this copy
    // instead.
    frame_ = *ctx_;
    harness_.EndFrame();
    ctx_ = nullptr;
    // The recorded copy reads from the staging buffer, so it must live until EndFrame has
    // submitted the commands.
    device.DestroyBuffer(staging);
  }

  // The eye image the runtime holds after the frame ended.
  std::vector<std::uint8_t> EyePixels(int eye) {
    const NullXrRecord& r = NullXrRecordState();
    const XrSwapchain swapchain = GetBridge().eyes[eye].swapchain;
    // The record is searched by handle, because the bridge knows the swapchain but not which image
    // the runtime was given last. An eye must have been released before this is called, as
    // last_released is -1 until then.
    for (const NullXrSwapchain& s : r.swapchains) {
      if (s.handle != swapchain) continue;
      auto queue = handles_.AcquireQueue();
      return NullXrReadImage(swapchain, static_cast<std::uint32_t>(s.last_released));
    }
    // An unknown swapchain gives no pixels, which the callers notice through their size checks.
    return {};
  }

  qel::graphics::NativeGuestOutputRenderContext frame_;
};

// Channels 0 to 2 are the ten-bit red, green and blue, from the low bits up; a green of 1000 gives
// 1000 / 1023, about 0.978. Alpha has only two bits and must not be read through this.
float Channel(std::uint32_t texel, int c) { return ((texel >> (10 * c)) & 1023u) / 1023.0f; }

float SrgbToLinear(float c) {
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}
// The inverse of SrgbToLinear. Both switch branches at the same point, since 0.04045 / 12.92 is
// about 0.0031308.
float LinearToSrgb(float c) {
  return c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}

TEST_F(SubmissionTest, BlitConstantsFollowTheOutputWidth) {
  Bridge& b = GetBridge();
  struct Row {
    std::uint32_t width;
    bool stereo;
    // The odd width shows that an eye's half is rounded down to whole texels: 2561 / 2 gives 1280,
    // so the scale is 1280 / 2561 and not 0.5. The right eye starts at texel 1280 and the last
    // column belongs to neither eye.
    float scale;
  } rows[] = {{2560, true, 0.5f}, {2561, true, 1280.0f / 2561.0f}, {2560, false, 1.0f}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.width);
    b.source_width = row.width;
    b.stereo_views_ready = row.stereo;
    const XrBlitConstants left = BridgeBlitConstants(b, 0);
    const XrBlitConstants right = BridgeBlitConstants(b, 1);
    EXPECT_FLOAT_EQ(left.scale_x, row.scale);
    EXPECT_FLOAT_EQ(left.offset_x, 0.0f);
    // In mono the second eye has no offset either, so both would sample the whole output.
    EXPECT_FLOAT_EQ(right.offset_x, row.stereo ? row.scale : 0.0f);
    // The runtime's first format is R8G8B8A8_SRGB: the copy decodes.
    EXPECT_FLOAT_EQ(left.decode_srgb, 1.0f);
    EXPECT_FLOAT_EQ(left.pad, 0.0f);
  }
}

TEST_F(SubmissionTest, AFrameWithNothingToShowEndsWithoutLayers) {
  // Declined by the renderer, not to be rendered, or without an output.
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    MakeEyeSwapchains(8, 4);
    NullXrScriptState().should_render = c != 1;
    BeginXrFrame(true);
    qel::graphics::NativeGuestOutputRenderContext context = *ctx_;
    if (c == 2) context.output = nullptr;
    Submitted(context, c != 0);
    const NullXrRecord& r = NullXrRecordState();
    ASSERT_FALSE(r.frame_ends.empty());
    EXPECT_EQ(r.frame_ends.back().result, XR_SUCCESS);
    EXPECT_TRUE(r.frame_ends.back().layers.empty());
    // A frame without layers still has to be ended, and with the display time predicted for it.
    EXPECT_EQ(r.frame_ends.back().display_time, GetBridge().predicted_display_time);
    EXPECT_EQ(NullXrCallCount("xrAcquireSwapchainImage"), 0);
    EXPECT_FALSE(GetBridge().frame_begun);
    EXPECT_FALSE(GetBridge().disabled);
    // The next case creates its own pair of swapchains, so this one is destroyed and its handles
    // are forgotten first.
    for (EyeSwapchain& eye : GetBridge().eyes) {
      GetBridge().xr.destroySwapchain(eye.swapchain);
      eye = EyeSwapchain{};
    }
  }
  // Nothing begun: nothing ended.
  const std::size_t ends = NullXrRecordState().frame_ends.size();
  // The last case left frame_begun false. An xrEndFrame without a begun frame would break OpenXR's
  // call order, so none may be made.
  Submitted(*ctx_, true);
  EXPECT_EQ(NullXrRecordState().frame_ends.size(), ends);
}

TEST_F(SubmissionTest, StereoCopiesBothHalvesIntoOneProjectionLayer) {
  // Eight texels across, four per eye, sharply different at the middle; two
  // rows.
  constexpr std::uint32_t kWidth = 8, kHeight = 2;
  std::vector<std::uint32_t> texels;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      // Red runs 100, 250, 400, 550 in the left half and 660, 600, 540, 480 in the right, and blue
      // jumps from 40 to 1000 at the middle, so a texel leaking across the halves shows up most in
      // blue. Green falls to 150 at the lowest, so no channel leaves its ten bits.
      const std::uint32_t r = x < 4 ? 100 + 150 * x : 900 - 60 * x;
      const std::uint32_t g = 1000 - 100 * x - 150 * y;
      const std::uint32_t b = x < 4 ? 40 : 1000;
      texels.push_back(r | g << 10 | b << 20 | 3u << 30);
    }
  }
  // The frame the fixture opened is ended first, so that a new one can begin with an output of
  // this test's size.
  harness_.EndFrame();
  ctx_ = harness_.BeginFrame(kWidth, kHeight);
  ASSERT_NE(ctx_, nullptr);
  MakeEyeSwapchains(kWidth, kHeight);
  Bridge& b = GetBridge();
  // Four source texels shrink to three pixels, which forces the copy to interpolate.
  ASSERT_EQ(b.eye_width, 3u);
  BeginXrFrame(true);
  // The output rests readable, as the renderer leaves it: no barrier.
  const std::uint64_t transitions = b.binding->source_transitions();
  FillOutput(texels, kWidth, kHeight, nrhi::ResourceState::kGuestOutput);
  Submitted(frame_, true);
  ASSERT_FALSE(b.disabled);
  EXPECT_EQ(b.binding->source_transitions(), transitions);

  const NullXrRecord& r = NullXrRecordState();
  ASSERT_FALSE(r.frame_ends.empty());
  const NullXrFrameEnd& end = r.frame_ends.back();
  EXPECT_EQ(end.result, XR_SUCCESS);
  EXPECT_EQ(end.blend_mode, XR_ENVIRONMENT_BLEND_MODE_OPAQUE);
  ASSERT_EQ(end.layers.size(), 1u);
  const NullXrLayer& layer = end.layers[0];
  EXPECT_EQ(layer.type, XR_TYPE_COMPOSITION_LAYER_PROJECTION);
  EXPECT_EQ(layer.flags, 0u);
  EXPECT_EQ(layer.space, "local");
  ASSERT_EQ(layer.views.size(), 2u);
  for (int e = 0; e < 2; ++e) {
    SCOPED_TRACE(e);
    // The record names swapchains by number, so each view must point at the image of its own eye.
    EXPECT_EQ(layer.views[e].sub_image.swapchain, e);
    EXPECT_EQ(layer.views[e].sub_image.rect.extent.width, 3);
    EXPECT_EQ(layer.views[e].sub_image.rect.extent.height, 2);
    EXPECT_EQ(layer.views[e].sub_image.rect.offset.x, 0);
    EXPECT_FLOAT_EQ(layer.views[e].pose.position.x, e == 0 ? -0.032f : 0.032f);
    EXPECT_FLOAT_EQ(layer.views[e].fov.angleRight, 0.8f);
  }
  EXPECT_EQ(NullXrCallCount("xrAcquireSwapchainImage"), 2);
  EXPECT_EQ(NullXrCallCount("xrReleaseSwapchainImage"), 2);
  EXPECT_FALSE(b.copy_pending);
  EXPECT_FALSE(b.frame_begun);

  // The reference: each eye samples its own half, clamped half a texel
  // inside it, bilinearly; decodes sRGB; the sRGB image encodes again.
  for (int e = 0; e < 2; ++e) {
    SCOPED_TRACE(e);
    const std::vector<std::uint8_t> pixels = EyePixels(e);
    ASSERT_EQ(pixels.size(), 3u * kHeight * 4u);
    const float scale = 0.5f, offset = e * 0.5f;
    // The eye is as high as the output, so row y samples the centre of source row y and the
    // reference needs no vertical filtering.
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < 3; ++x) {
        const float uv = (x + 0.5f) / 3.0f;
        // For the left eye's last pixel uv is 5/6 and u is 0.4167, which makes tx 2.833: texels 2
        // and 3 are mixed and texel 4 is not touched. The right eye's first pixel has tx 4.167 and
        // mixes texels 4 and 5.
        const float u =
            std::clamp(uv * scale + offset, offset + 0.5f / kWidth, offset + scale - 0.5f / kWidth);
        const float tx = u * kWidth - 0.5f;
        const int x0 = static_cast<int>(std::floor(tx));
        const float f = tx - x0;
        for (int c = 0; c < 3; ++c) {
          const float a = Channel(texels[y * kWidth + std::clamp(x0, 0, 7)], c);
          const float bb = Channel(texels[y * kWidth + std::clamp(x0 + 1, 0, 7)], c);
          const float filtered = a + (bb - a) * f;
          // Filtering happens on the encoded values, before decoding. The two conversions then
          // cancel out, so the stored byte is close to the filtered value itself.
          const float stored = LinearToSrgb(SrgbToLinear(filtered));
          const float got = pixels[(y * 3 + x) * 4 + c] / 255.0f;
          // One step of an eight-bit channel is allowed for rounding in the filter and the sRGB
          // encoding.
          EXPECT_NEAR(got, stored, 1.0f / 255.0f) << "x " << x << " y " << y << " c " << c;
        }
        EXPECT_EQ(pixels[(y * 3 + x) * 4 + 3], 255);
      }
    }
  }

  // An output left as a render target is made readable for the copy and
  // given back in its layout.
  ctx_ = harness_.BeginFrame(kWidth, kHeight);
  ASSERT_NE(ctx_, nullptr);
  BeginXrFrame(true);
  FillOutput(texels, kWidth, kHeight, nrhi::ResourceState::kRenderTarget);
  Submitted(frame_, true);
  ASSERT_FALSE(b.disabled);
  // The count rises by one for the whole copy, although the output is moved to a readable layout
  // and back again.
  EXPECT_EQ(b.binding->source_transitions(), transitions + 1);
  qel::graphics::vulkan::NativeRhiVulkanImage output;
  ASSERT_TRUE(qel::graphics::vulkan::GetNativeRhiVulkanImage(frame_.output, &output));
  EXPECT_EQ(output.layout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  EXPECT_EQ(EyePixels(1).size(), 3u * kHeight * 4u);
  // A frame for the fixture to end: the validation log is checked there.
  ctx_ = harness_.BeginFrame(kWidth, kHeight);
}

TEST_F(SubmissionTest, MonoDrawsEyeZeroOntoAHeadLockedQuad) {
  MakeEyeSwapchains(8, 4);
  Bridge& b = GetBridge();
  // The quad's height follows the output's aspect.
  b.source_width = 3840;
  // Only the bridge's idea of the source size changes here; the eye image keeps its width of 3, so
  // the quad's shape cannot come from the swapchain.
  b.source_height = 1080;
  BeginXrFrame(false);
  Submitted(*ctx_, true);
  ASSERT_FALSE(b.disabled);
  const NullXrRecord& r = NullXrRecordState();
  ASSERT_FALSE(r.frame_ends.empty());
  ASSERT_EQ(r.frame_ends.back().layers.size(), 1u);
  const NullXrLayer& quad = r.frame_ends.back().layers[0];
  EXPECT_EQ(quad.type, XR_TYPE_COMPOSITION_LAYER_QUAD);
  EXPECT_EQ(quad.space, "view");
  EXPECT_EQ(quad.eye_visibility, XR_EYE_VISIBILITY_BOTH);
  EXPECT_EQ(quad.sub_image.swapchain, 0);
  EXPECT_EQ(quad.sub_image.rect.extent.width, 3);
  EXPECT_FLOAT_EQ(quad.pose.orientation.w, 1.0f);
  EXPECT_FLOAT_EQ(quad.pose.position.x, 0.0f);
  // OpenXR looks down negative z, so the quad floats two metres in front of the head.
  EXPECT_FLOAT_EQ(quad.pose.position.z, -2.0f);
  EXPECT_FLOAT_EQ(quad.size.width, 3.0f);
  // The width is fixed at 3 and the height follows from it: 3 * 1080 / 3840 = 0.84375.
  EXPECT_FLOAT_EQ(quad.size.height, 0.84375f);
  // Only eye 0 was acquired, waited and released.
  EXPECT_EQ(NullXrCallCount("xrAcquireSwapchainImage"), 1);
  EXPECT_EQ(NullXrCallCount("xrWaitSwapchainImage"), 1);
  EXPECT_EQ(NullXrCallCount("xrReleaseSwapchainImage"), 1);
  EXPECT_EQ(r.swapchains[1].last_released, -1);
}

// Written by the wait hook, whose lambda captures nothing, and read once Submitted has returned.
std::uint32_t waited_timeout = 0;

TEST_F(SubmissionTest, FailuresSwitchVrOff) {
  struct Row {
    const char* name;
    bool timeout;
    const char* line;
  } rows[] = {
      {"bad index", false, "Sorvane VR disabled: Invalid XR swapchain index. Restart to retry."},
      {"timeout", true, "Sorvane VR disabled: XR GPU copy timed out. Restart to retry."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each case starts over: the bridge gives its handles back before the runtime that issued them
    // is reset, and then the device and the disabled flag, which the previous case left set, are
    // put back by hand.
    BridgeShutdown();
    ResetNullXr();
    NullXrScriptState().physical_device = handles_.physical_device;
    Bridge& b = GetBridge();
    b.disabled = false;
    ASSERT_TRUE(BridgeInitialize(*ctx_));
    MakeEyeSwapchains(8, 4);
    BeginXrFrame(true);
    if (row.timeout) {
      SetXrCopyWaitForTesting([](GraphicsBinding&, std::uint32_t timeout_ms) {
        waited_timeout = timeout_ms;
        return false;
      });
    } else {
      NullXrScriptState().acquire_index = 3;
    }
    {
      std::lock_guard lock(BridgeMutex());
      // Set so that the check below can see the failure path clear it.
      Tracking().head_valid = true;
    }
    // Releases are compared with a count taken just before, as earlier cases also add to it.
    const int releases = GamepadReleaseCount();
    qel::test::LogCapture log;
    Submitted(*ctx_, true);
    EXPECT_TRUE(log.Contains(row.line));
    EXPECT_TRUE(b.disabled);
    EXPECT_GT(GamepadReleaseCount(), releases);
    EXPECT_FALSE(Tracking().head_valid);
    if (row.timeout) {
      EXPECT_EQ(waited_timeout, 5000u);
      // The copy may still run: everything it uses stays.
      EXPECT_TRUE(b.copy_pending);
      EXPECT_NE(b.instance, XR_NULL_HANDLE);
      ASSERT_TRUE(b.binding);
      EXPECT_TRUE(b.binding->has_blit_pipeline());
      // Cleared before the shutdown below, which would otherwise meet the failing wait as well.
      SetXrCopyWaitForTesting(nullptr);
    } else {
      EXPECT_EQ(b.instance, XR_NULL_HANDLE);
      // A bad index leaves no copy running, so everything can be destroyed at once and no runtime
      // object of any kind may remain.
      for (const auto& [kind, count] : NullXrRecordState().live) EXPECT_EQ(count, 0) << kind;
    }
    // Off for the run.
    const std::size_t calls = NullXrRecordState().calls.size();
    // A further submission must not make a single runtime call once VR is off.
    Submitted(*ctx_, true);
    EXPECT_EQ(NullXrRecordState().calls.size(), calls);
    BridgeShutdown();
  }
}

TEST_F(SubmissionTest, TheBackendsShutdownCallShutsTheBridgeDown) {
  MakeEyeSwapchains(8, 4);
  BeginXrFrame(true);
  // An empty context that was not rendered stands for the backend's shutdown. It must not set the
  // disabled flag, or the bridge could not be initialised again at the end of this test.
  Submitted(qel::graphics::NativeGuestOutputRenderContext{}, false);
  Bridge& b = GetBridge();
  EXPECT_FALSE(b.disabled);
  EXPECT_EQ(b.instance, XR_NULL_HANDLE);
  EXPECT_FALSE(b.binding);
  // The begun frame was ended first, with no layers.
  ASSERT_FALSE(NullXrRecordState().frame_ends.empty());
  EXPECT_TRUE(NullXrRecordState().frame_ends.back().layers.empty());
  for (const auto& [kind, count] : NullXrRecordState().live) EXPECT_EQ(count, 0) << kind;
  // The next frame brings it up again.
  EXPECT_TRUE(BridgeInitialize(*ctx_));
}

}  // namespace
}  // namespace sorvane::vr::test
