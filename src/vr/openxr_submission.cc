// The stereo submission: after the backend has submitted the native frame,
// the output is copied into the eye swapchains (both halves of a
// side-by-side frame, or the whole output onto a head-locked quad) and the
// OpenXR frame the frame loop began is ended. Runs on the graphics
// backend's command thread.

#include <mutex>
#include <stdexcept>

#include "qel/core/logging.h"
#include "qel/graphics/native_rhi.h"
#include "vr/openxr_binding.h"
#include "vr/openxr_bridge.h"
#include "vr/vr_shared_state.h"

namespace sorvane::vr {

namespace {

// While this is null, WaitForCopy uses the binding's own wait; a test can set it to force a
// timeout without a slow GPU.
XrCopyWait copy_wait_for_testing = nullptr;

bool WaitForCopy(GraphicsBinding& binding, std::uint32_t timeout_ms) {
  return copy_wait_for_testing != nullptr ? copy_wait_for_testing(binding, timeout_ms)
                                          : binding.WaitForBlit(timeout_ms);
}

XrSwapchainSubImage EyeSubImage(const Bridge& b, int eye) {
  XrSwapchainSubImage sub{};
  sub.swapchain = b.eyes[eye].swapchain;
  sub.imageRect.offset = {0, 0};
  sub.imageRect.extent = {static_cast<std::int32_t>(b.eye_width),
                          static_cast<std::int32_t>(b.eye_height)};
  sub.imageArrayIndex = 0;
  return sub;
}

}  // namespace

void SetXrCopyWaitForTesting(XrCopyWait wait) { copy_wait_for_testing = wait; }

// Maps the eye's image onto its part of the source. A 3840-wide frame gives scale 0.5 and offsets
// 0 and 0.5. The halving is in integers, so a 2001-wide frame gives 1000 / 2001 for both eyes and
// the last column goes unused. Without stereo views or a known width, the default scale and offset
// stand, which also avoids a division by zero.
XrBlitConstants BridgeBlitConstants(const Bridge& b, int eye) {
  XrBlitConstants c;
  if (b.stereo_views_ready && b.source_width != 0) {
    const float half = static_cast<float>(b.source_width / 2) / static_cast<float>(b.source_width);
    c.scale_x = half;
    c.offset_x = static_cast<float>(eye) * half;
  }
  c.decode_srgb = b.binding && b.binding->IsSrgbFormat(b.swapchain_format) ? 1.0f : 0.0f;
  return c;
}

// Does nothing unless a frame was begun. Otherwise it ends that frame even when there is no
// picture to show, because OpenXR expects each begun frame to be ended.
void BridgeSubmitFrame(const qel::graphics::NativeGuestOutputRenderContext& ctx, bool submitted) {
  Bridge& b = GetBridge();
  if (!b.frame_begun) return;
  // Stays empty when there is no binding, which is why later steps test queue.mutex() before
  // unlocking or locking.
  std::unique_lock<std::mutex> queue;
  if (b.binding) queue = b.binding->LockQueue();

  XrCompositionLayerProjectionView views[2] = {
      XrStruct<XrCompositionLayerProjectionView>(XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW),
      XrStruct<XrCompositionLayerProjectionView>(XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW)};
  auto projection = XrStruct<XrCompositionLayerProjection>(XR_TYPE_COMPOSITION_LAYER_PROJECTION);
  auto quad = XrStruct<XrCompositionLayerQuad>(XR_TYPE_COMPOSITION_LAYER_QUAD);
  // Null means an empty frame. Otherwise it points at projection or quad, and projection points at
  // views, so these locals have to stay in scope until xrEndFrame.
  const XrCompositionLayerBaseHeader* layer = nullptr;

  if (submitted && b.should_render && ctx.output != nullptr && b.binding) {
    const int eye_count = b.stereo_views_ready ? 2 : 1;
    GraphicsBinding::BlitTarget targets[2];
    // All needed images are acquired and waited for first, so that one SubmitBlit can fill both
    // eyes.
    for (int e = 0; e < eye_count; ++e) {
      EyeSwapchain& eye = b.eyes[e];
      auto acquire = XrStruct<XrSwapchainImageAcquireInfo>(XR_TYPE_SWAPCHAIN_IMAGE_ACQUIRE_INFO);
      CheckXrResult(b.xr.acquireSwapchainImage(eye.swapchain, &acquire, &eye.image_index),
                    "xrAcquireSwapchainImage");
      // The acquired and waited flags record how far each eye got; the release loop relies on them
      // and so skips the second eye in quad mode.
      eye.acquired = true;
      auto wait = XrStruct<XrSwapchainImageWaitInfo>(XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO);
      wait.timeout = XR_INFINITE_DURATION;
      CheckXrResult(b.xr.waitSwapchainImage(eye.swapchain, &wait), "xrWaitSwapchainImage");
      eye.waited = true;
      // The index comes from the runtime, so it is checked before it is used on the image list.
      if (eye.image_index >= eye.images.size()) {
        throw std::runtime_error("Invalid XR swapchain index");
      }
      targets[e].image = eye.images[eye.image_index];
      const XrBlitConstants c = BridgeBlitConstants(b, e);
      targets[e].constants[0] = c.scale_x;
      targets[e].constants[1] = c.offset_x;
      targets[e].constants[2] = c.decode_srgb;
      targets[e].constants[3] = c.pad;
      views[e].pose = b.views[e].pose;
      views[e].fov = b.views[e].fov;
      views[e].subImage = EyeSubImage(b, e);
    }
    b.binding->SubmitBlit(b, ctx, targets, static_cast<std::uint32_t>(eye_count));
    // Cleared only after the wait succeeds. On a timeout it stays true, which tells Submitted that
    // the GPU may still be using the images.
    b.copy_pending = true;
    // The queue is free while the copy runs.
    if (queue.mutex() != nullptr) queue.unlock();
    if (!WaitForCopy(*b.binding, kXrCopyTimeoutMs)) {
      throw std::runtime_error("XR GPU copy timed out");
    }
    b.copy_pending = false;
    // Releasing the images and ending the frame run under the queue lock again.
    if (queue.mutex() != nullptr) queue.lock();
    for (EyeSwapchain& eye : b.eyes) {
      if (!eye.acquired || !eye.waited) continue;
      auto release = XrStruct<XrSwapchainImageReleaseInfo>(XR_TYPE_SWAPCHAIN_IMAGE_RELEASE_INFO);
      CheckXrResult(b.xr.releaseSwapchainImage(eye.swapchain, &release), "xrReleaseSwapchainImage");
      eye.acquired = false;
      eye.waited = false;
    }
    if (b.stereo_views_ready) {
      projection.layerFlags = 0;
      projection.space = b.local_space;
      projection.viewCount = 2;
      projection.views = views;
      layer = reinterpret_cast<const XrCompositionLayerBaseHeader*>(&projection);
    } else {
      // A flat screen 2 m ahead, 3 m wide, with the output's aspect.
      quad.layerFlags = 0;
      quad.space = b.view_space;
      quad.eyeVisibility = XR_EYE_VISIBILITY_BOTH;
      quad.subImage = EyeSubImage(b, 0);
      // Identity rotation; negative z is forward in OpenXR, so the quad faces the viewer.
      quad.pose.orientation = {0.0f, 0.0f, 0.0f, 1.0f};
      quad.pose.position = {0.0f, 0.0f, -2.0f};
      quad.size.width = 3.0f;
      // A 1920 by 1080 output gives 3 * 1080 / 1920 = 1.6875 m. With no known width the quad is a
      // 3 m square.
      quad.size.height = b.source_width != 0 ? 3.0f * static_cast<float>(b.source_height) /
                                                   static_cast<float>(b.source_width)
                                             : 3.0f;
      layer = reinterpret_cast<const XrCompositionLayerBaseHeader*>(&quad);
    }
  }

  auto end = XrStruct<XrFrameEndInfo>(XR_TYPE_FRAME_END_INFO);
  end.displayTime = b.predicted_display_time;
  end.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
  // Zero layers is a valid submission and shows nothing from this application for the frame.
  end.layerCount = layer != nullptr ? 1 : 0;
  end.layers = layer != nullptr ? &layer : nullptr;
  CheckXrResult(b.xr.endFrame(b.session, &end), "xrEndFrame");
  // From here a repeated call returns at the top until the frame loop begins another frame.
  b.frame_begun = false;
}

void Submitted(const qel::graphics::NativeGuestOutputRenderContext& ctx, bool submitted) {
  Bridge& b = GetBridge();
  // Comes before the disabled test, so a bridge that skipped its shutdown because of a pending
  // copy still gets one when the device goes away.
  if (ctx.device == nullptr) {
    // The backend is shutting down: nothing of its device may outlive this.
    BridgeShutdown();
    return;
  }
  if (b.disabled) return;
  try {
    BridgeSubmitFrame(ctx, submitted);
  } catch (const std::exception& e) {
    ReleaseGamepad();
    // Nothing in this function clears the flag, so one failure stops all later submissions here.
    b.disabled = true;
    InvalidateTracking();
    // Unwinding has already dropped the queue lock held by BridgeSubmitFrame. Teardown is skipped
    // while a copy is pending, since it could destroy resources the GPU is still reading or
    // writing.
    if (!b.copy_pending) BridgeShutdown();
    QEL_LOG_ERROR(qel::log::core(), "Sorvane VR disabled: {}. Restart to retry.", e.what());
  }
}

}  // namespace sorvane::vr
