/*
 * Walks the renderer's global GPU state and hands each non-null object to the device that made it.
 * Mesh buffers go first, then pipelines and upload rings, and last the render targets, whose views
 * are destroyed ahead of their textures. Apart from the mesh store, which is emptied, the state
 * keeps its old pointers, so the function must run once, on a live device, and the state must be
 * reset before anything uses it or calls this again.
 */
#pragma once

// Destroys what the scene's frames made on a test device and left in the
// renderer's GPU state (resident meshes, pipelines, upload rings, targets),
// before the device goes; the state is reset after it.

#include "qel/graphics/native_rhi.h"
#include "renderer/gpu_state.h"

namespace sorvane::native_scene::test {

inline void ReleaseGpuSceneObjects(qel::graphics::nrhi::Device* device) {
  namespace nrhi = qel::graphics::nrhi;
  for (auto& [key, mesh] : GpuState().mesh_store) {
    device->DestroyBuffer(mesh.vertex_buffer);
    device->DestroyBuffer(mesh.index_buffer);
  }
  // Emptying the store drops the handles destroyed just above, so no later lookup can return a
  // dead buffer.
  GpuState().mesh_store.clear();
  nrhi::Pipeline* const pipelines[] = {GpuState().pso_opaque,
                                       GpuState().pso_opaque_cull_back,
                                       GpuState().pso_opaque_no_depth,
                                       GpuState().pso_blend,
                                       GpuState().pso_blend_zwrite,
                                       GpuState().pso_blend_cull_front,
                                       GpuState().pso_blend_cull_back,
                                       GpuState().pso_outline_mask,
                                       GpuState().pso_resolve,
                                       GpuState().pso_2d,
                                       GpuState().pso_video,
                                       GpuState().pso_spline_darken,
                                       GpuState().pso_spline_default,
                                       GpuState().pso_blur,
                                       GpuState().pso_blit,
                                       GpuState().pso_down,
                                       GpuState().pso_menu_gauss,
                                       GpuState().pso_outline_edge,
                                       GpuState().shadow.caster,
                                       GpuState().shadow.caster_clip,
                                       GpuState().shadow.blur};
  // A test builds only the pipelines its draws need, so an entry may still be null and is skipped.
  for (nrhi::Pipeline* pipeline : pipelines) {
    if (pipeline) device->DestroyPipeline(pipeline);
  }
  for (UploadRing* ring :
       {&GpuState().constant_ring, &GpuState().vertex_ring, &GpuState().overlay_ring}) {
    // The ring's mapped pointer refers to this buffer's memory, so it can't be written through
    // from here on.
    if (ring->buffer) device->DestroyBuffer(ring->buffer);
  }
  ShadowTargets& shadow = GpuState().shadow_targets;
  OutputTargets& output = GpuState().output_targets;
  BlurOutlineTargets& blur = GpuState().blur_outline;
  // Views refer to the textures destroyed in the next loop, so they go first. The three post depth
  // views have no texture array of their own in the list below.
  for (nrhi::TextureView* view :
       {shadow.atlas_raw_view, shadow.atlas_scratch_view, shadow.atlas_blurred_view,
        shadow.world_map_view, shadow.static_map_view, GpuState().white_texture.view,
        GpuState().neutral_cube.view, output.msaa_color_view, GpuState().hdr_plane_view,
        blur.popup_views[0], blur.popup_views[1], blur.menu_views[0], blur.menu_views[1],
        blur.outline_mask_view, output.post_depth_views[0], output.post_depth_views[1],
        output.post_depth_views[2]}) {
    if (view) device->DestroyTextureView(view);
  }
  for (nrhi::Texture* texture :
       {shadow.atlas_raw, shadow.atlas_scratch, shadow.atlas_blurred, shadow.world_map,
        shadow.static_map, GpuState().white_texture.texture, GpuState().neutral_cube.texture,
        output.depth, output.msaa_color, GpuState().hdr_plane, blur.popup[0], blur.popup[1],
        blur.menu[0], blur.menu[1], blur.outline_mask}) {
    if (texture) device->DestroyTexture(texture);
  }
  // This one is a buffer kept among the shadow targets, so neither the view loop nor the texture
  // loop reaches it.
  if (shadow.frame_constants) device->DestroyBuffer(shadow.frame_constants);
}

}  // namespace sorvane::native_scene::test
