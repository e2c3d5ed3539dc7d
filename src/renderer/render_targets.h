#pragma once

// The native renderer's own textures and buffers besides its pipelines: the
// upload rings, the shadow atlas and maps with the frame constant buffer,
// the two fallback textures, the targets sized to the output and the blur
// and outline intermediates. Five builders, run by EnsurePipeline every
// frame, create them when missing and recreate them when their size,
// format or sample count changes. A missing essential resource sets the
// sticky scene failure, a missing optional one turns its effect off, and a
// missing HDR target latches HDR off for the rest of the process.
//
// Threads: the "GPU Commands" thread only, like gpu_state; objects the GPU
// may still read are released through the device's deferred destroys.

#include <cstdint>

#include "qel/graphics/native_rhi.h"

namespace sorvane::native_scene {

using qel::graphics::NativeGuestOutputRenderContext;

// The shadow cascade atlas, the world-shadow map, the static sun-shadow map
// and the frame constant buffer (shadow and lighting slices, b1).
struct ShadowTargets {
  // Cascade tile size T of the three atlas textures (3T x T each).
  std::uint32_t tile_size = 0;
  qel::graphics::nrhi::Texture* atlas_raw = nullptr;      // drawn into, copied from
  qel::graphics::nrhi::Texture* atlas_scratch = nullptr;  // the blur's first pass
  qel::graphics::nrhi::Texture* atlas_blurred = nullptr;  // sampled, copied from
  qel::graphics::nrhi::TextureView* atlas_raw_view = nullptr;
  qel::graphics::nrhi::TextureView* atlas_scratch_view = nullptr;
  qel::graphics::nrhi::TextureView* atlas_blurred_view = nullptr;
  // The atlas textures rest in the shader-read state; false when made.
  bool atlas_in_shader_read = false;

  // 512 x 512, made once.
  qel::graphics::nrhi::Texture* world_map = nullptr;
  qel::graphics::nrhi::TextureView* world_map_view = nullptr;
  bool world_map_in_shader_read = false;
  bool world_map_primed = false;

  // The size asked for and the size the device gave (halved on failure);
  // the map is 3 x actual by actual.
  std::uint32_t static_requested_size = 0;
  std::uint32_t static_actual_size = 0;
  qel::graphics::nrhi::Texture* static_map = nullptr;
  qel::graphics::nrhi::TextureView* static_map_view = nullptr;
  bool static_map_in_shader_read = false;
  // Radius the static map's contents were drawn for; 0 = nothing cached.
  float static_cache_radius = 0.0f;

  static constexpr std::uint32_t kFrameConstantsSize = 0x1800;
  qel::graphics::nrhi::Buffer* frame_constants = nullptr;
  std::uint8_t* frame_constants_mapped = nullptr;
};

// The scene depth, the multisampled colour target and the key they were
// built for. The HDR scene plane is gpu_state.hdr_plane.
struct OutputTargets {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool hdr = false;
  std::uint32_t hdr_format = 0;  // 0 while HDR is off
  std::uint32_t samples = 0;
  std::uint32_t output_format = 0;

  qel::graphics::nrhi::Texture* depth = nullptr;
  // Views of `depth` the post passes make for themselves; dropped whenever
  // the depth target is rebuilt.
  qel::graphics::nrhi::TextureView* post_depth_views[3] = {};
  // Two samples or more only.
  qel::graphics::nrhi::Texture* msaa_color = nullptr;
  qel::graphics::nrhi::TextureView* msaa_color_view = nullptr;
  bool msaa_color_valid = false;
};

// The popup blur pair (the blur's fixed internal size), the settings-menu
// blur pair (half the output) and the selection outline mask; each exists
// only while the pipelines that use it do.
struct BlurOutlineTargets {
  static constexpr std::uint32_t kPopupWidth = 1152;
  static constexpr std::uint32_t kPopupHeight = 640;
  qel::graphics::nrhi::Texture* popup[2] = {};
  qel::graphics::nrhi::TextureView* popup_views[2] = {};
  std::uint32_t popup_format = 0;

  qel::graphics::nrhi::Texture* menu[2] = {};
  qel::graphics::nrhi::TextureView* menu_views[2] = {};
  std::uint32_t menu_width = 0;
  std::uint32_t menu_height = 0;
  std::uint32_t menu_format = 0;

  qel::graphics::nrhi::Texture* outline_mask = nullptr;
  qel::graphics::nrhi::TextureView* outline_mask_view = nullptr;
  bool outline_mask_valid = false;
  std::uint32_t outline_width = 0;
  std::uint32_t outline_height = 0;
};

// The three 8 MiB upload rings, made and mapped once. A failure sets the
// sticky flag; rings made already stay.
bool EnsureUploadRings(const NativeGuestOutputRenderContext& context);

// The shadow atlas (following the tile setting, or the output height in
// auto mode), the world-shadow map, the static sun-shadow map (following
// its size setting, halved while the device refuses it) and the frame
// constant buffer, which is made even with shadows off.
bool EnsureShadowResources(const NativeGuestOutputRenderContext& context);

// The white texture and the grey cube, uploaded through the context's
// command list once.
bool EnsureFallbackTextures(const NativeGuestOutputRenderContext& context);

// Depth, multisampled colour and HDR scene plane for the output size, HDR
// mode, HDR format, sample count and output format. A failed HDR target
// latches HDR off and fails this frame only (not sticky).
bool EnsureOutputSizedTargets(const NativeGuestOutputRenderContext& context);

// The blur and outline intermediates; a failure drops the effect's
// pipeline instead, so this always returns true.
bool EnsureBlurOutlineTargets(const NativeGuestOutputRenderContext& context);

// The cascade tile size for a `sorvane_native_render_scene_shadow_tile`
// value: the value itself, or below 1 (auto) 512 per started 720 rows of
// output, 4096 from eight on.
std::uint32_t ShadowTileSize(std::int32_t setting, std::uint32_t output_height);

// The static map's size for a `sorvane_native_render_scene_shadow_static_size`
// value: clamped to 1024..8192 and halved until three tiles fit in 16384
// texels, the common 2D limit.
std::uint32_t StaticShadowSize(std::int32_t setting);

}  // namespace sorvane::native_scene
