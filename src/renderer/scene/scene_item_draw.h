#pragma once

// The scene pass's item drawer: one draw item into the targets the pass has
// bound. It makes the item's decoded mesh resident (asking the prewarm
// workers, or decoding inline within the frame's budget), picks the opaque
// pipeline by culling need, serves the diffuse and lightmap textures
// (hiding an item for its first 20 frames while its diffuse decodes),
// places the transform, uploads the bone palette, and issues one indexed
// draw per sub-draw, twice in a stereo frame, each eye into its half.
//
// Threads: the "GPU Commands" thread, inside the scene pass; the stores
// and rings without locks. The counters are atomic (the frame statistics
// read and reset them elsewhere).

#include <atomic>
#include <cstdint>
#include <vector>

#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/native_rhi.h"
#include "renderer/hooks/matrix.h"
#include "renderer/hooks/vr_frame_views.h"
#include "renderer/hooks/vr_item_hooks.h"
#include "renderer/scene_debug_mode.h"
#include "scene/frame/frame_scene.h"

namespace sorvane::native_scene {

struct GpuSceneState;
struct ReflectorRecord;

GpuSceneState& GpuState();

// What the pass hands the drawer for a frame; the drawer updates
// `inline_decodes`, `current_pipeline` and `draws_issued` as it goes.
struct SceneItemContext {
  // The renderer's GPU state (renderer/gpu_state.h), for the drawers down
  // the chain.
  GpuSceneState& gpu = GpuState();
  bool perf_items = false;
  VrFrameViews vr_views;
  // Read once per pass, so that no item takes a lock for them.
  VrItemHooks vr_item_hooks;
  // Inline mesh decodes allowed this frame; 0 or less: unlimited.
  std::int32_t mesh_decode_budget = 0;
  std::int32_t inline_decodes = 0;
  const std::uint8_t* guest_memory = nullptr;
  std::uint64_t frame_number = 0;
  std::int32_t debug_view = 0;
  const FrameScene* scene = nullptr;
  bool depth_test = true;
  qel::graphics::nrhi::Pipeline* current_pipeline = nullptr;
  qel::graphics::nrhi::Cmd* cmd = nullptr;
  bool skater_detected = false;
  bool skater_on_foot = false;
  bool body_transform_valid = false;
  Matrix body_transform = kIdentityMatrix;
  float shoulder_offset_a = 0.0f;
  float shoulder_offset_b = 0.0f;
  bool render_body_active = false;
  // The frame callback's render-owned-scene-ready flag.
  bool render_scene_ready = false;
  // The render-owned body has run 30 consecutive frames: garments may be
  // fitted to it.
  bool wardrobe_ready = false;
  // (frame_number mod 8) x 1 MiB: this frame's slice of the upload rings.
  std::uint32_t ring_slice_base = 0;
  const qel::graphics::NativeGuestOutputRenderContext* output = nullptr;
  // Sub-draws issued this frame (once for both eyes).
  std::uint32_t draws_issued = 0;
  // Reflective items are recorded into `reflectors` for the reflection
  // G-buffer this frame.
  bool collect_reflectors = false;
  std::vector<ReflectorRecord>* reflectors = nullptr;
  // Seconds within the current hour (legacy water's animation).
  float shader_time = 0.0f;
  // The shadow block's baked-shade map, the shadow atlas when rendered this
  // frame and the static sun map; null: none.
  qel::graphics::nrhi::TextureView* baked_shade = nullptr;
  qel::graphics::nrhi::TextureView* shadow_atlas = nullptr;
  qel::graphics::nrhi::TextureView* static_sun = nullptr;
};

// A reflective item as the drawer drew it, redrawn into the reflection
// G-buffer: its root constants (before the stereo step), the views it bound
// at the macro slot and the decal and normal-map pair, and its mesh, found
// again by key and fingerprint.
struct ReflectorRecord {
  float constants[52] = {};
  qel::graphics::nrhi::TextureView* macro = nullptr;
  qel::graphics::nrhi::TextureView* decal = nullptr;
  qel::graphics::nrhi::TextureView* normal = nullptr;
  std::uint32_t mesh = 0;
  std::uint64_t fp = 0;
  const DrawItem* item = nullptr;
};

// Whether the drawer records the item for the reflection G-buffer, given
// its shading family code (`cam_pos`.w) and `overlay`.w: water, or the
// environment families 5, 6 and 13 on their reflective branch; never a
// skinned item.
bool IsReflectorItem(const DrawItem& item, float family_code, float overlay_w);

void DrawSceneItem(SceneItemContext& ctx, const DrawItem& item);

// The scene pass's item draw: `user` is the frame's SceneItemContext.
void DrawSceneItemForPass(const DrawItem& item, void* user);

// The 52 root-constant words of an item: world rows, world x view x
// projection rows, tint, camera position (w: shading family code), material
// tint, overlay and misc.
inline constexpr std::uint32_t kItemConstantWords = 52;
static_assert(sizeof(ReflectorRecord::constants) == kItemConstantWords * sizeof(float));
inline constexpr std::uint32_t kItemWorldWord = 0;
inline constexpr std::uint32_t kItemMvpWord = 16;
inline constexpr std::uint32_t kItemTintWord = 32;
inline constexpr std::uint32_t kItemCamPosWord = 36;
inline constexpr std::uint32_t kItemMatTintWord = 40;
inline constexpr std::uint32_t kItemOverlayWord = 44;
inline constexpr std::uint32_t kItemMiscWord = 48;
// The character lighting block: 288 bytes in a 512-byte span of the ring.
inline constexpr std::uint32_t kCharacterBlockBytes = 288;
inline constexpr std::uint32_t kCharacterBlockSpan = 512;

// The solid colour of debug view 2: one per mesh key.
void DebugMeshColor(std::uint32_t mesh, float rgb[3]);

enum class ItemDrawCounter : std::uint8_t {
  kMeshesDeferred,
  kInlineDecodeNsSum,
  kInlineDecodeNsMax,
  kInlineDecodes,
  kDecodeFailures,
  kHeldForTexture,
  kPalettesWithoutRoom,
  kCharacterBlocks,
  kWaterDraws,
  kFlatReflectors,
  kReflectivePairs,
  // Per-item profiling: the sum and maximum of each stage, and the items
  // profiled (the count of every stage).
  kMeshStageNs,
  kTextureStageNs,
  kConstantsStageNs,
  kSubmitStageNs,
  kMeshStageNsMax,
  kTextureStageNsMax,
  kConstantsStageNsMax,
  kSubmitStageNsMax,
  kProfiledItems,
  kCount,
};
std::atomic<std::uint64_t>& ItemDrawCount(ItemDrawCounter which);

}  // namespace sorvane::native_scene
