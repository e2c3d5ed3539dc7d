#include "renderer/gpu_state.h"

QEL_DEFINE_BOOL(sorvane_vr_hide_head_mesh, true, "Sorvane VR",
                "Hide the local skater head around the HMD in first person while keeping its "
                "shadow");

namespace sorvane::native_scene {

GpuSceneState gpu_state;

void ResetGpuSceneStateForTesting() {
  gpu_state.device = nullptr;
  gpu_state.scene_layout = nullptr;
  gpu_state.scene_failed.store(false, std::memory_order_relaxed);
  gpu_state.hdr_post_failed = false;
  gpu_state.native_render_logged = false;
  gpu_state.pipeline_output_format = 0;
  gpu_state.hdr_mode = false;
  gpu_state.hdr_format = static_cast<std::uint32_t>(qel::graphics::nrhi::Format::RGBA16_FLOAT);
  gpu_state.msaa_samples = 1;
  gpu_state.frame_slot = 0;
  gpu_state.constant_ring_used = 0;
  gpu_state.vertex_ring_used = 0;
}

}  // namespace sorvane::native_scene
