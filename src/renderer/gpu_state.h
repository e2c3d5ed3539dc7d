#pragma once

// The native scene renderer's GPU-side state: one process-wide aggregate,
// `gpu_state`, holding the device of the frame being drawn, the shared
// binding layout, the key the pipeline families were built for and the
// sticky failure flag. The drawing, target and decoding code adds its own
// blocks here as it comes.
//
// Threads: everything but `scene_failed` is touched only on the "GPU
// Commands" thread, inside the native frame callback and what it calls.
// `scene_failed` is also cleared on the UI thread (the F5 switch), so it is
// a relaxed atomic: a stale read delays a retry by one frame at most.

#include <atomic>
#include <cstdint>

#include "qel/core/cvar.h"
#include "qel/graphics/native_rhi.h"

// Hide the local skater's head around the headset in first person while
// keeping its shadow; read by the frame callback every frame.
QEL_DECLARE_BOOL(sorvane_vr_hide_head_mesh);

namespace sorvane::native_scene {

struct GpuSceneState {
  // Set by every frame before any other use, so that destroys made outside
  // a frame reach the device that made the object.
  qel::graphics::nrhi::Device* device = nullptr;
  // Shared by the scene, resolve, blur, outline, 2D, spline and shadow
  // pipelines; made once, lives as long as the device.
  qel::graphics::nrhi::BindingLayout* scene_layout = nullptr;

  // Set by any pipeline, target or ring creation that fails; while set, the
  // frame callback builds nothing and declines. Cleared only by
  // ResetSceneFailure.
  std::atomic<bool> scene_failed{false};
  // HDR post pipelines or an HDR target could not be made: HDR stays off
  // for the rest of the process.
  bool hdr_post_failed = false;
  // The "rendering natively" line has been written.
  bool native_render_logged = false;

  // The key the pipeline families were last built for.
  std::uint32_t pipeline_output_format = 0;  // nrhi::Format of the output texture
  bool hdr_mode = false;
  std::uint32_t hdr_format = static_cast<std::uint32_t>(qel::graphics::nrhi::Format::RGBA16_FLOAT);
  std::uint32_t msaa_samples = 1;

  // This frame's slot (native frame number & 7): its frame-constant block
  // and its 1 MiB slice of each upload ring.
  std::uint32_t frame_slot = 0;
  // Bytes used in this frame's slice of the constant and vertex rings.
  std::uint32_t constant_ring_used = 0;
  std::uint32_t vertex_ring_used = 0;
};

extern GpuSceneState gpu_state;

// Puts every member back to its start value (tests).
void ResetGpuSceneStateForTesting();

}  // namespace sorvane::native_scene
