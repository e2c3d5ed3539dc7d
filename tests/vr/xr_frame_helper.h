#pragma once

// What the frame loop does before a submission, done directly on the null
// runtime through the bridge's function table: the eye swapchains for an
// output size, the session run, one frame waited and begun.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "null_openxr/null_openxr.h"
#include "vr/openxr_bridge.h"

namespace sorvane::vr::test {

inline void MakeEyeSwapchains(std::uint32_t output_width, std::uint32_t output_height) {
  Bridge& b = GetBridge();
  b.eye_width = std::min(b.max_eye_width, output_width >= 4 ? output_width >> 1 : 1);
  b.eye_height = std::min(b.max_eye_height, output_height);
  for (EyeSwapchain& eye : b.eyes) {
    auto info = XrStruct<XrSwapchainCreateInfo>(XR_TYPE_SWAPCHAIN_CREATE_INFO);
    info.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT;
    info.format = b.swapchain_format;
    info.sampleCount = 1;
    info.width = b.eye_width;
    info.height = b.eye_height;
    info.faceCount = 1;
    info.arraySize = 1;
    info.mipCount = 1;
    ASSERT_EQ(b.xr.createSwapchain(b.session, &info, &eye.swapchain), XR_SUCCESS);
    std::uint32_t count = 0;
    ASSERT_EQ(b.xr.enumerateSwapchainImages(eye.swapchain, 0, &count, nullptr), XR_SUCCESS);
    std::vector<XrSwapchainImageVulkan2KHR> images(
        count, XrStruct<XrSwapchainImageVulkan2KHR>(XR_TYPE_SWAPCHAIN_IMAGE_VULKAN2_KHR));
    ASSERT_EQ(
        b.xr.enumerateSwapchainImages(eye.swapchain, count, &count,
                                      reinterpret_cast<XrSwapchainImageBaseHeader*>(images.data())),
        XR_SUCCESS);
    eye.images.clear();
    for (const XrSwapchainImageVulkan2KHR& image : images) {
      eye.images.push_back(reinterpret_cast<std::uint64_t>(image.image));
    }
    eye.image_count = count;
  }
  b.source_width = output_width;
  b.source_height = output_height;
}

// Runs the session when it is not running, then waits for and begins a
// frame; stereo_views_ready as given (the frame loop sets it once the eye
// views are located).
inline void BeginXrFrame(bool stereo_views_ready) {
  Bridge& b = GetBridge();
  if (!b.session_running) {
    auto begin = XrStruct<XrSessionBeginInfo>(XR_TYPE_SESSION_BEGIN_INFO);
    begin.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
    ASSERT_EQ(b.xr.beginSession(b.session, &begin), XR_SUCCESS);
    b.session_running = true;
  }
  auto wait = XrStruct<XrFrameWaitInfo>(XR_TYPE_FRAME_WAIT_INFO);
  auto state = XrStruct<XrFrameState>(XR_TYPE_FRAME_STATE);
  ASSERT_EQ(b.xr.waitFrame(b.session, &wait, &state), XR_SUCCESS);
  auto begin = XrStruct<XrFrameBeginInfo>(XR_TYPE_FRAME_BEGIN_INFO);
  ASSERT_EQ(b.xr.beginFrame(b.session, &begin), XR_SUCCESS);
  b.frame_begun = true;
  b.predicted_display_time = state.predictedDisplayTime;
  b.should_render = state.shouldRender != XR_FALSE;
  b.stereo_views_ready = stereo_views_ready;
  const std::vector<XrView>& located = NullXrScriptState().located_views;
  for (int e = 0; e < 2; ++e) {
    b.views[e].pose = located[e].pose;
    b.views[e].fov = located[e].fov;
  }
}

}  // namespace sorvane::vr::test
