#pragma once

// The native scene renderer's GPU-side state: one process-wide aggregate,
// `gpu_state`, holding the device of the frame being drawn, the shared
// binding layout, the key the pipeline families were built for and the
// sticky failure flag. The drawing, target and decoding code adds its own
// blocks here as it comes. It is the renderer's instance, a member of the
// folder's state owner (renderer/renderer_state.h resets it with the rest),
// reached through `GpuState()` or the context a call chain carries.
//
// Threads: everything but `scene_failed` is touched only on the "GPU
// Commands" thread, inside the native frame callback and what it calls.
// `scene_failed` is also cleared on the UI thread (the F5 switch), so it is
// a relaxed atomic: a stale read delays a retry by one frame at most.

#include <atomic>
#include <cstdint>
#include <unordered_map>

#include "qel/core/cvar.h"
#include "qel/graphics/native_rhi.h"
#include "renderer/render_targets.h"
#include "renderer/resource_stores.h"
#include "renderer/shadow_pipelines.h"

// Hide the local skater's head around the headset in first person while
// keeping its shadow; read by the frame callback every frame.
QEL_DECLARE_BOOL(sorvane_vr_hide_head_mesh);

namespace sorvane::native_scene {

// Where a guest texture object currently points: its last stable fetch
// words (host order) and their texture key. `demoted`: word 1 fell below
// 4096 (no longer memory), so polls and requests wait and the last
// texture keeps being served.
struct TextureRoute {
  std::uint32_t words[6] = {};
  std::uint64_t key = 0;
  std::uint8_t demoted = 0;
};

// The texture last adopted for one slot of one mesh, kept while the game
// briefly binds a smaller one.
struct DetailHold {
  std::uint64_t held_key = 0;          // 0 = none
  std::uint64_t held_area = 0;         // width x height of that texture
  std::uint64_t hold_start_frame = 0;  // 0 = no downgrade hold running
};

// Guest texture object -> its route.
using TextureRoutes = std::unordered_map<std::uint32_t, TextureRoute, StoreKeyHash>;
// Hold key (slot index | mesh key << 3) -> the slot's hold.
using DetailHolds = std::unordered_map<std::uint64_t, DetailHold, StoreKeyHash>;
// Diffuse texture object -> frame of its first request, until it is served.
using FirstRequests = std::unordered_map<std::uint32_t, std::uint64_t, StoreKeyHash>;
// Ad and decal site (mesh key x 2, + 1 for the decal words) -> the texture
// key last served there.
using DecalPlaceholders = std::unordered_map<std::uint64_t, std::uint64_t, StoreKeyHash>;

struct GpuSceneState {
  // Set by every frame before any other use, so that destroys made outside
  // a frame reach the device that made the object.
  qel::graphics::nrhi::Device* device = nullptr;
  // Shared by the scene, resolve, blur, outline, 2D, spline and shadow
  // pipelines; made once, lives as long as the device.
  qel::graphics::nrhi::BindingLayout* scene_layout = nullptr;

  // The eight scene pipelines.
  qel::graphics::nrhi::Pipeline* pso_opaque = nullptr;
  qel::graphics::nrhi::Pipeline* pso_opaque_cull_back = nullptr;
  qel::graphics::nrhi::Pipeline* pso_opaque_no_depth = nullptr;
  qel::graphics::nrhi::Pipeline* pso_blend = nullptr;
  qel::graphics::nrhi::Pipeline* pso_blend_zwrite = nullptr;
  qel::graphics::nrhi::Pipeline* pso_blend_cull_front = nullptr;
  qel::graphics::nrhi::Pipeline* pso_blend_cull_back = nullptr;
  // The selected items' mask for the selection outline (R8, one sample).
  qel::graphics::nrhi::Pipeline* pso_outline_mask = nullptr;
  // MSAA resolve (none below two samples) and the 2D overlay pipeline.
  qel::graphics::nrhi::Pipeline* pso_resolve = nullptr;
  qel::graphics::nrhi::Pipeline* pso_2d = nullptr;
  // The shadow casters and the shadow tile blur.
  ShadowPipelines shadow;

  // The HDR scene plane (HDR on only) and its shader view.
  qel::graphics::nrhi::Texture* hdr_plane = nullptr;
  qel::graphics::nrhi::TextureView* hdr_plane_view = nullptr;
  // Split position and left/right visibility of the showcase view.
  float showcase_split[3] = {};

  // Built-in fallbacks: 1x1 white (0xFFFFFFFF) and a 1x1 grey cube
  // (0x80808080 faces); made once, each with its own ready flag.
  TextureEntry white_texture;
  bool white_texture_ready = false;
  TextureEntry neutral_cube;
  bool neutral_cube_ready = false;

  // Per-draw constants and palettes; CPU-transformed 56-byte vertices; the
  // 28-byte 2D overlay vertices.
  UploadRing constant_ring;
  UploadRing vertex_ring;
  UploadRing overlay_ring;
  // Bytes used in this frame's slice of the overlay ring (its users keep it).
  std::uint32_t overlay_ring_used = 0;

  // Decoded guest meshes, 2D textures and cube textures, and the recent
  // prewarmed vertex snapshots per mesh.
  MeshStore mesh_store;
  TextureStore tex_store;
  CubeStore cube_store;
  MeshHistory mesh_history;
  // Texture serving per draw: the routes of guest texture objects, the
  // per-slot holds, the first requests still waiting and the ad and decal
  // sites' last served keys.
  TextureRoutes tex_routes;
  DetailHolds detail_holds;
  FirstRequests tex_first_request;
  DecalPlaceholders decal_placeholders;

  // The popup blur chain (blur, blit, downsample), the settings-menu blur
  // and the selection outline (mask and edge composite); the intermediates
  // in `blur_outline` exist only while these do.
  qel::graphics::nrhi::Pipeline* pso_blur = nullptr;
  qel::graphics::nrhi::Pipeline* pso_blit = nullptr;
  qel::graphics::nrhi::Pipeline* pso_down = nullptr;
  qel::graphics::nrhi::Pipeline* pso_menu_gauss = nullptr;
  qel::graphics::nrhi::Pipeline* pso_outline_edge = nullptr;
  // Shadow atlas and maps with the frame constant buffer, the targets sized
  // to the output, and the blur and outline intermediates.
  ShadowTargets shadow_targets;
  OutputTargets output_targets;
  // Full-motion video over the 2D layer (none: movies yield to the emulated
  // output) and the two in-world spline pipelines.
  qel::graphics::nrhi::Pipeline* pso_video = nullptr;
  qel::graphics::nrhi::Pipeline* pso_spline_darken = nullptr;
  qel::graphics::nrhi::Pipeline* pso_spline_default = nullptr;
  BlurOutlineTargets blur_outline;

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

// The renderer's instance, made on first use.
GpuSceneState& GpuState();

// Writes into this frame's 1 MiB slice (`gpu_state.frame_slot`) of a ring:
// the offset from the ring's start where `size` bytes of `data` went, or
// -1 when the ring is not mapped or the write would pass the end of the
// slice (the write is then skipped for that draw and nothing moves).
// Constants and CPU-transformed vertices start at multiples of 256 bytes;
// overlay vertices are appended contiguously.
std::int64_t WriteConstantRing(const void* data, std::uint32_t size);
std::int64_t WriteVertexRing(const void* data, std::uint32_t size);
std::int64_t WriteOverlayRing(const void* data, std::uint32_t size);

}  // namespace sorvane::native_scene
