#include "renderer/gpu_state.h"

#include <cstring>

QEL_DEFINE_BOOL(sorvane_vr_hide_head_mesh, true, "Sorvane VR",
                "Hide the local skater head around the HMD in first person while keeping its "
                "shadow");

namespace sorvane::native_scene {

GpuSceneState gpu_state;

namespace {

std::int64_t WriteRing(UploadRing& ring, std::uint32_t& used, std::uint32_t align, const void* data,
                       std::uint32_t size) {
  if (!ring.mapped) return -1;
  const std::uint64_t start = (std::uint64_t{used} + align - 1) / align * align;
  if (start + size > UploadRing::kSliceSize) return -1;
  const std::uint64_t offset =
      std::uint64_t{gpu_state.frame_slot & 7} * UploadRing::kSliceSize + start;
  if (size > 0) std::memcpy(ring.mapped + offset, data, size);
  // Each write's size rounded up to the step, so the next starts aligned.
  used = static_cast<std::uint32_t>(start + size);
  return static_cast<std::int64_t>(offset);
}

}  // namespace

std::int64_t WriteConstantRing(const void* data, std::uint32_t size) {
  return WriteRing(gpu_state.constant_ring, gpu_state.constant_ring_used, 256, data, size);
}

std::int64_t WriteVertexRing(const void* data, std::uint32_t size) {
  return WriteRing(gpu_state.vertex_ring, gpu_state.vertex_ring_used, 256, data, size);
}

std::int64_t WriteOverlayRing(const void* data, std::uint32_t size) {
  return WriteRing(gpu_state.overlay_ring, gpu_state.overlay_ring_used, 1, data, size);
}

void ResetGpuSceneStateForTesting() {
  gpu_state.device = nullptr;
  gpu_state.scene_layout = nullptr;
  gpu_state.pso_opaque = nullptr;
  gpu_state.pso_opaque_cull_back = nullptr;
  gpu_state.pso_opaque_no_depth = nullptr;
  gpu_state.pso_blend = nullptr;
  gpu_state.pso_blend_zwrite = nullptr;
  gpu_state.pso_blend_cull_front = nullptr;
  gpu_state.pso_blend_cull_back = nullptr;
  gpu_state.pso_outline_mask = nullptr;
  gpu_state.pso_resolve = nullptr;
  gpu_state.pso_2d = nullptr;
  gpu_state.pso_video = nullptr;
  gpu_state.pso_spline_darken = nullptr;
  gpu_state.pso_spline_default = nullptr;
  gpu_state.shadow = ShadowPipelines{};
  gpu_state.hdr_plane = nullptr;
  gpu_state.hdr_plane_view = nullptr;
  for (float& value : gpu_state.showcase_split) value = 0.0f;
  gpu_state.white_texture = TextureEntry{};
  gpu_state.white_texture_ready = false;
  gpu_state.neutral_cube = TextureEntry{};
  gpu_state.neutral_cube_ready = false;
  gpu_state.constant_ring = UploadRing{};
  gpu_state.vertex_ring = UploadRing{};
  gpu_state.overlay_ring = UploadRing{};
  gpu_state.overlay_ring_used = 0;
  gpu_state.pso_blur = nullptr;
  gpu_state.pso_blit = nullptr;
  gpu_state.pso_down = nullptr;
  gpu_state.pso_menu_gauss = nullptr;
  gpu_state.pso_outline_edge = nullptr;
  gpu_state.shadow_targets = ShadowTargets{};
  gpu_state.output_targets = OutputTargets{};
  gpu_state.blur_outline = BlurOutlineTargets{};
  gpu_state.mesh_store.clear();
  gpu_state.tex_store.clear();
  gpu_state.cube_store.clear();
  gpu_state.mesh_history.clear();
  gpu_state.tex_routes.clear();
  gpu_state.detail_holds.clear();
  gpu_state.tex_first_request.clear();
  gpu_state.decal_placeholders.clear();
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
