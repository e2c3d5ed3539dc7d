#pragma once

// The native renderer's registration with the graphics backend and its
// frame render callback.
//
// RenderScene is called once per presented guest frame, on the "GPU
// Commands" thread, with a command recorder open on the output image. True
// means it recorded the whole output image (the backend skips the emulated
// one); false means it declined and nothing it recorded may be relied on.
// It declines with the scene switch off, on a backend number other than 1
// (Direct3D 12) or 2 (Vulkan), while no guest memory base is known, on the
// yield rules, without a published non-empty scene, and while the pipeline
// set is not ready or has failed. Every decline marks the VR touch panel
// hidden.

#include <cstdint>

#include "qel/graphics/native_guest_output.h"

namespace sorvane::native_scene {

// Registers RenderScene and PostProcessGuestOutput with the backend (user
// pointers null), makes the Direct3D 12 layer's compiler answer from the
// program's shader table, and logs "native-scene: guest output renderer
// registered (scene on)" or "(scene off)". Called by the hook layer's
// install through the RendererLink.
void Install();

// Registers the renderer's side of the capture's RendererLink. Start-up,
// before the hook layer is installed.
void InstallRendererLink();

bool RenderScene(const qel::graphics::NativeGuestOutputRenderContext& context, void* user);

// The post-processor of the emulated output (the settings-menu backdrop
// blur).
void PostProcessGuestOutput(const qel::graphics::NativeGuestOutputRenderContext& context,
                            void* user);

// Frames completed natively; read at a frame's start as its native frame
// number. Any thread.
std::uint64_t NativeFrameCounter();

// Sum, count and maximum of a duration in nanoseconds. Any thread.
struct FrameTimeStat {
  std::uint64_t sum_ns = 0;
  std::uint64_t count = 0;
  std::uint64_t max_ns = 0;
};
// The whole native frame, its shadows, its 2D overlay and its post chain.
FrameTimeStat FrameTimeStatistic();
FrameTimeStat ShadowTimeStatistic();
FrameTimeStat OverlayTimeStatistic();
FrameTimeStat PostTimeStatistic();

}  // namespace sorvane::native_scene
