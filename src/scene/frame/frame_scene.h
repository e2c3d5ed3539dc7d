#pragma once

// The frame scene: the one record through which a guest frame reaches the
// native renderer (the camera, every item to draw, and the lighting, fog,
// water, sky, blur and photo post-effect constants captured in that frame),
// and the process-wide slot that publishes the newest one.
//
// The frame scene assembly fills a FrameScene on the guest render thread at
// each guest frame end and publishes it; from then on the record is
// immutable. The render callback, the VR body and the diagnostics take the
// newest one with GetPublishedFrameScene and read it without a lock, as long
// as they hold the pointer; a later publication never disturbs them.
//
// Conventions: matrices are 16 floats, row-major, used with row vectors
// (translation in elements 12..14); values are in host byte order; flags are
// one-byte bools.
//
// Threads: one writer (the assembly, on the guest render thread) and any
// number of readers. The scene mutex guards only the slot, and is held only
// to swap or copy the pointer, never while a record is filled or read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "capture/draw_item.h"

namespace sorvane::native_scene {

// The six passes of the game's photo-editor post-effect chain, in chain
// order: 0 visualfx, 1 dof_down, 2 dof_mb, 3 dof, 4 uber, 5 fisheye.
inline constexpr int kPhotoFxPassCount = 6;

struct FrameScene {
  // Number of the publication: 1 for the first scene of the process, one
  // more for each later one. Set by PublishFrameScene.
  std::uint64_t generation = 0;
  // World to clip of the render camera, and its world position.
  float view_proj[16] = {};
  float cam[3] = {};
  // The guest camera's projection.
  float proj[16] = {};
  // The view the VR bridge last wrote for this camera; valid: VR drives it.
  float vr_view[16] = {};
  bool vr_view_valid = false;

  // Distance fog in capture order: ramp scale, ramp bias, ramp exponent, one
  // further word, colour r, g, b, transmittance scale.
  float fog[8] = {0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};

  // The game's world-material shadow bank, register n = pixel constant n: 0
  // light-space X row, 1 and 2 cascade scale (xy) and offset (zw), 3
  // light-space Y row, 4 depth row, 5 x depth bias, 6 xyz sun direction, 8
  // rgb shadow colour, 10 x scene exposure, 11 y material multiplier.
  bool shadow_rows_valid = false;
  bool shadow_rows_fresh = false;  // captured within the last 120 guest frames
  float shadow_rows[12][4] = {};

  // Tree lightmap scale and floor, tree tint multiplier, proxy-world scale.
  float env_rows[4] = {0.3435f, 0.02f, 1.0f, 0.45f};

  // Flowing water: material rows 0..2, then (-, mask threshold, specular
  // power, alpha floor); and the animation time.
  bool water_valid = false;
  float water_rows[4][4] = {};
  float water_time = 0.0f;

  // Ocean: colour mean, six weight rows (red, green, blue, components 0 and
  // 1 each), material rows 0..2.
  bool ocean_valid = false;
  float ocean_rows[10][4] = {};
  // x multiplier, y and z the world-height alpha fade bounds, w carried.
  bool ocean_refl_valid = false;
  float ocean_refl_row[4] = {};

  // Scroll time and multiplier.
  bool scroll_valid = false;
  float scroll_rows[2] = {};

  // Dynamic objects: sun direction xyz, scene exposure, flat ambient rgb,
  // bounce scale, material multiplier, static world-shadow floor.
  bool dynobj_rows_valid = false;
  float dynobj_rows[10] = {};
  // Their static world-shadow transform rows x, y and depth.
  bool dynobj_shadow_valid = false;
  float dynobj_shadow_rows[3][4] = {};

  // Character shadow receive biases, finest cascade first.
  float char_shadow_bias[3] = {};

  // World height of the camera-relative sky dome.
  float sky_height = 165.0f;
  // Sun direction xyz (as the sky shader receives it), sun angular scale,
  // pre-tone multiplier, scene exposure.
  bool sky_valid = false;
  float sky_rows[6] = {};

  // Popup background blur: kernel scale (0: no blur this frame) and the
  // three fade values.
  float blur_scale = 0.0f;
  float blur_fade[3] = {1.0f, 1.0f, 1.0f};

  // Selection outline colour: (55, 165, 255, 255) / 255 unless the game's
  // own outline draw gave one.
  float outline_color[4] = {55.0f / 255.0f, 165.0f / 255.0f, 1.0f, 1.0f};

  // The photo-editor post-effect passes: live when all six captures are
  // fresh this frame; pixel constants c0..c31 and vertex constants c0..c7 of
  // each pass, in chain order.
  bool photo_fx_live = false;
  float photo_fx_ps[kPhotoFxPassCount][32][4] = {};
  float photo_fx_vs[kPhotoFxPassCount][8][4] = {};
  float photo_vignette[4] = {};
  std::uint64_t photo_vignette_extra = 0;
  float photo_grain[4] = {};
  std::uint64_t photo_grain_extra = 0;

  // The items to draw, in publication order.
  std::vector<DrawItem> items;
  // Context keys of static world items that the occlusion cull did not
  // rebuild this frame; the render callback reports them as covered.
  std::vector<std::uint32_t> culled_keys;
};

// Everything before `items` is one block of fixed-size values, moved by a
// plain copy; the two vectors own their storage. Pinned in declaration order.
static_assert(std::is_standard_layout_v<FrameScene>);
static_assert(offsetof(FrameScene, generation) == 0);
static_assert(offsetof(FrameScene, view_proj) == 8);
static_assert(offsetof(FrameScene, cam) == 72);
static_assert(offsetof(FrameScene, proj) == 84);
static_assert(offsetof(FrameScene, vr_view) == 148);
static_assert(offsetof(FrameScene, vr_view_valid) == 212);
static_assert(offsetof(FrameScene, fog) == 216);
static_assert(offsetof(FrameScene, shadow_rows_valid) == 248);
static_assert(offsetof(FrameScene, shadow_rows_fresh) == 249);
static_assert(offsetof(FrameScene, shadow_rows) == 252);
static_assert(offsetof(FrameScene, env_rows) == 444);
static_assert(offsetof(FrameScene, water_valid) == 460);
static_assert(offsetof(FrameScene, water_rows) == 464);
static_assert(offsetof(FrameScene, water_time) == 528);
static_assert(offsetof(FrameScene, ocean_valid) == 532);
static_assert(offsetof(FrameScene, ocean_rows) == 536);
static_assert(offsetof(FrameScene, ocean_refl_valid) == 696);
static_assert(offsetof(FrameScene, ocean_refl_row) == 700);
static_assert(offsetof(FrameScene, scroll_valid) == 716);
static_assert(offsetof(FrameScene, scroll_rows) == 720);
static_assert(offsetof(FrameScene, dynobj_rows_valid) == 728);
static_assert(offsetof(FrameScene, dynobj_rows) == 732);
static_assert(offsetof(FrameScene, dynobj_shadow_valid) == 772);
static_assert(offsetof(FrameScene, dynobj_shadow_rows) == 776);
static_assert(offsetof(FrameScene, char_shadow_bias) == 824);
static_assert(offsetof(FrameScene, sky_height) == 836);
static_assert(offsetof(FrameScene, sky_valid) == 840);
static_assert(offsetof(FrameScene, sky_rows) == 844);
static_assert(offsetof(FrameScene, blur_scale) == 868);
static_assert(offsetof(FrameScene, blur_fade) == 872);
static_assert(offsetof(FrameScene, outline_color) == 884);
static_assert(offsetof(FrameScene, photo_fx_live) == 900);
static_assert(offsetof(FrameScene, photo_fx_ps) == 904);
static_assert(offsetof(FrameScene, photo_fx_vs) == 3976);
static_assert(offsetof(FrameScene, photo_vignette) == 4744);
static_assert(offsetof(FrameScene, photo_vignette_extra) == 4760);
static_assert(offsetof(FrameScene, photo_grain) == 4768);
static_assert(offsetof(FrameScene, photo_grain_extra) == 4784);
static_assert(offsetof(FrameScene, items) == 4792);
static_assert(offsetof(FrameScene, culled_keys) == 4816);
static_assert(sizeof(FrameScene) == 4840);

// --- The published slot.

// Sets the scene's generation to the next number (the first is 1), moves
// the record into a new shared object (its vectors are moved, no item is
// copied) and swaps it into the slot; the previous scene lives on while a
// reader holds it, and its last holder, on whichever thread, hands its item
// list back for TakeRecycledSceneItems. Returns the generation. Guest render
// thread.
std::uint64_t PublishFrameScene(FrameScene&& scene);

// The item list of a published scene that every holder has released,
// emptied, with its storage: the next assembly fills it, so that a steady
// frame neither allocates nor frees its item list. An empty list without
// storage when none came back since the last take. Guest render thread.
std::vector<DrawItem> TakeRecycledSceneItems();
// The same, the range lists of its items kept in `spare_draws` (with their
// storage and old ranges; at most as many lists as the item list held) for
// AppendMeshContext to fill. Guest render thread.
std::vector<DrawItem> TakeRecycledSceneItems(std::vector<std::vector<DrawRange>>& spare_draws);

// The newest published scene, or null when the slot is empty. Any thread.
std::shared_ptr<const FrameScene> GetPublishedFrameScene();

// Empties the slot. Any thread.
void DropPublishedFrameScene();

// The first step of each frame scene assembly: true when the native scene
// (`sorvane_native_render_scene`) is on; when it is off, empties the slot
// and returns false, so that a switch made anywhere (a setting, the debug
// dialog) leaves readers without a scene by the next guest frame.
bool BeginSceneBuild();

// Registers the scene's side of the capture's SceneLink (the slot's drop,
// the 2D lists' drop, the frame scene build, the drone camera's focus and
// the loading query).
// Start-up, before the hook layer is installed.
void InstallSceneLink();

}  // namespace sorvane::native_scene
