#pragma once

// Destroys what the scene's frames made on a test device and left in the
// renderer's GPU state (resident meshes, pipelines, upload rings, targets),
// before the device goes; the state is reset after it.

#include "qel/graphics/native_rhi.h"
#include "renderer/gpu_state.h"

namespace sorvane::native_scene::test {

inline void ReleaseGpuSceneObjects(qel::graphics::nrhi::Device* device) {
  namespace nrhi = qel::graphics::nrhi;
  for (auto& [key, mesh] : gpu_state.mesh_store) {
    device->DestroyBuffer(mesh.vertex_buffer);
    device->DestroyBuffer(mesh.index_buffer);
  }
  gpu_state.mesh_store.clear();
  nrhi::Pipeline* const pipelines[] = {gpu_state.pso_opaque,
                                       gpu_state.pso_opaque_cull_back,
                                       gpu_state.pso_opaque_no_depth,
                                       gpu_state.pso_blend,
                                       gpu_state.pso_blend_zwrite,
                                       gpu_state.pso_blend_cull_front,
                                       gpu_state.pso_blend_cull_back,
                                       gpu_state.pso_outline_mask,
                                       gpu_state.pso_resolve,
                                       gpu_state.pso_2d,
                                       gpu_state.pso_video,
                                       gpu_state.pso_spline_darken,
                                       gpu_state.pso_spline_default,
                                       gpu_state.pso_blur,
                                       gpu_state.pso_blit,
                                       gpu_state.pso_down,
                                       gpu_state.pso_menu_gauss,
                                       gpu_state.pso_outline_edge,
                                       gpu_state.shadow.caster,
                                       gpu_state.shadow.caster_clip,
                                       gpu_state.shadow.blur};
  for (nrhi::Pipeline* pipeline : pipelines) {
    if (pipeline) device->DestroyPipeline(pipeline);
  }
  for (UploadRing* ring :
       {&gpu_state.constant_ring, &gpu_state.vertex_ring, &gpu_state.overlay_ring}) {
    if (ring->buffer) device->DestroyBuffer(ring->buffer);
  }
  ShadowTargets& shadow = gpu_state.shadow_targets;
  OutputTargets& output = gpu_state.output_targets;
  BlurOutlineTargets& blur = gpu_state.blur_outline;
  for (nrhi::TextureView* view :
       {shadow.atlas_raw_view, shadow.atlas_scratch_view, shadow.atlas_blurred_view,
        shadow.world_map_view, shadow.static_map_view, gpu_state.white_texture.view,
        gpu_state.neutral_cube.view, output.msaa_color_view, gpu_state.hdr_plane_view,
        blur.popup_views[0], blur.popup_views[1], blur.menu_views[0], blur.menu_views[1],
        blur.outline_mask_view, output.post_depth_views[0], output.post_depth_views[1],
        output.post_depth_views[2]}) {
    if (view) device->DestroyTextureView(view);
  }
  for (nrhi::Texture* texture :
       {shadow.atlas_raw, shadow.atlas_scratch, shadow.atlas_blurred, shadow.world_map,
        shadow.static_map, gpu_state.white_texture.texture, gpu_state.neutral_cube.texture,
        output.depth, output.msaa_color, gpu_state.hdr_plane, blur.popup[0], blur.popup[1],
        blur.menu[0], blur.menu[1], blur.outline_mask}) {
    if (texture) device->DestroyTexture(texture);
  }
  if (shadow.frame_constants) device->DestroyBuffer(shadow.frame_constants);
}

}  // namespace sorvane::native_scene::test
