#pragma once

// The scene pass of the native frame: it prepares the scene's targets,
// fills the frame's lighting and shadow constants from the frame scene,
// sorts the scene's items into the lists the frame draws, publishes the
// guest draws that the native frame covers, draws the opaque and
// transparent items and the splines, and resolves the multisampled scene.
//
// Threads: the "GPU Commands" thread. The item lists are per thread and
// keep their capacity between frames; the covered-draw set is swapped into
// the published one under its lock; the spline records are copied under
// the publication's lock, which is released before drawing.

#include <cstdint>
#include <utility>
#include <vector>

#include "qel/graphics/native_guest_output.h"
#include "renderer/frame_stats.h"
#include "renderer/hooks/vr_frame_views.h"
#include "renderer/scene_debug_mode.h"
#include "renderer/static_sun_map.h"
#include "scene/frame/frame_scene.h"

namespace sorvane::native_scene {

// What the frame callback hands the pass and what the pass leaves for the
// later steps.
struct ScenePassFrame {
  const qel::graphics::NativeGuestOutputRenderContext* context = nullptr;
  const FrameScene* scene = nullptr;
  std::uint64_t native_frame = 0;
  bool warming = false;
  std::int32_t debug_mode = 0;  // sorvane_native_render_scene_debug, read once a frame
  // Stereo VR frame: per-eye view-projections, eye width in pixels.
  bool vr = false;
  float eye_view_proj[2][16] = {};
  float eye_width = 0.0f;
  float eye_position[2][3] = {};
  // The VR camera's world transform from a body anchor, when the frame has one.
  bool has_camera_override = false;
  Matrix camera_override = kIdentityMatrix;
  bool atlas_drawn = false;
  // The static sun map of this frame, when valid: its rows, radius, depth
  // extent and tile size go into the frame block.
  bool static_map_valid = false;
  StaticSunMapResult static_map;
  bool settle_ran = false;
  // The VR body this frame: the local skater found (and on foot), the
  // render-owned upper body finalized, the wardrobe settled, the body
  // transform and the two shoulder offsets.
  bool skater_found = false;
  bool skater_on_foot = false;
  bool render_body_active = false;
  bool wardrobe_ready = false;
  bool body_transform_valid = false;
  Matrix body_transform = kIdentityMatrix;
  float shoulder_offsets[2] = {};
  // The guest memory the item draw reads.
  const std::uint8_t* guest_memory = nullptr;

  // Out: the output's state as the pass leaves it, the counts, the start of
  // the post part (the spline step) and whether a post pass ran.
  qel::graphics::nrhi::ResourceState output_state =
      qel::graphics::nrhi::ResourceState::kGuestOutput;
  std::uint32_t drawn_items = 0;
  std::uint32_t drawn_splines = 0;
  std::uint32_t occluded_items = 0;
  std::uint32_t faded_items = 0;
  std::int64_t post_start_ns = 0;
};

// Records the whole pass into the context's command list; an output of
// no pixels records nothing.
void RenderScenePass(ScenePassFrame& frame);

// The lists of one frame.
struct SceneItemLists {
  // (squared distance of the bounds centre, item), front to back once sorted.
  std::vector<std::pair<float, const DrawItem*>> opaque;
  std::vector<const DrawItem*> transparent;
  // Guest draw keys the grid proved hidden; sorted once published.
  std::vector<std::uint32_t> covered;
  std::uint32_t visited = 0;
  std::uint32_t occluded = 0;
  std::uint32_t faded = 0;
  std::uint32_t repaired = 0;
};

// The pass's own lists of the calling thread.
SceneItemLists& ThisThreadSceneLists();

// The item loop, the covered-draw publication and the opaque sort of one
// frame, into `lists` (cleared first, capacity kept). `occlusion_usable`
// says whether the grid may hide static items this frame.
void BuildSceneItemLists(const ScenePassFrame& frame, bool occlusion_usable,
                         SceneItemLists& lists);

// True when the item is a character drawn alpha-faded this frame (never
// with a debug mode, never the player's own VR body).
bool IsAlphaFadedCharacter(const DrawItem& item, std::int32_t debug_mode);

// The item draw the pass calls for every drawn item, with `user`; the
// default is DrawSceneItem. Null puts the default back (tests, benchmarks).
void SetSceneItemDrawForTesting(SceneItemDraw draw, void* user);

// The frame-constant block layout: 41 rows of four floats, then zeros.
inline constexpr std::uint32_t kFrameConstantBlockSize = 768;
enum FrameConstantRow : std::uint8_t {
  kRowShX, kRowShY, kRowShZ, kRowShC1, kRowShC2, kRowShColor, kRowShMisc, kRowShSun, kRowShEnv,
  kRowShFogP, kRowShFogC, kRowDynSun, kRowDynAmb, kRowDynMisc, kRowShChar, kRowShV2, kRowDynWsX,
  kRowDynWsY, kRowDynWsZ, kRowWatP0, kRowOcMean = kRowWatP0 + 4, kRowOcW0, kRowOcP0 = kRowOcW0 + 6,
  kRowOrf = kRowOcP0 + 3, kRowShPcss, kRowShPcss2, kRowNsmX, kRowNsmY, kRowNsmZ, kRowNsmP,
  kRowNsmP2, kFrameConstantRows,
};
static_assert(kFrameConstantRows == 41);

}  // namespace sorvane::native_scene
