/*
 * Renders the scene colour pass of one frame. RenderScenePass chooses and clears the target,
 * writes and binds the frame constants, has the items split into opaque and transparent lists, and
 * draws both before the splines, the reflection G-buffer, the selection mask and the MSAA resolve.
 * The item context carries the bound pipeline between the pass and the item drawer, so both sides
 * must keep it current. Upload buffers are divided by frame slot, and writes and bindings must use
 * the same slot. Fade memory outlives the frame and lets the list builder bridge a one-frame
 * dropout.
 */
#include "renderer/scene/scene_pass.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "capture/recording/char_lighting.h"
#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "renderer/binding_layouts.h"
#include "renderer/frame_diagnostics.h"
#include "renderer/gpu_state.h"
#include "renderer/native_scene_hdr.h"
#include "renderer/native_scene_post.h"
#include "renderer/overlay/overlay_textures.h"
#include "renderer/renderer_state_owner.h"
#include "renderer/scene/native_scene_ssr.h"
#include "renderer/scene/scene_item_draw.h"
#include "renderer/scene/scene_item_order.h"
#include "renderer/scene/selection_outline.h"
#include "renderer/scene/showcase.h"
#include "renderer/scene_queries.h"
#include "scene/overlay_publication.h"

namespace sorvane::native_scene {

namespace nrhi = qel::graphics::nrhi;

namespace {

// Binding parameters of the scene layout (binding_layouts.h).
constexpr std::uint32_t kParamRootConstants = kSceneParamConstants;
constexpr std::uint32_t kParamTexture0 = kSceneParamDiffuse;
constexpr std::uint32_t kParamFrameBlock = kSceneParamFrameBlock;
constexpr std::uint32_t kParamCubeAtlas = kSceneParamCubeAtlas;
constexpr std::uint32_t kParamDetailTriple = kSceneParamMaps;
constexpr std::uint32_t kParamUploadRegion = kSceneParamUploadRegion;

constexpr std::uint32_t kSplineStride = 28;
// The frame's GPU timing bucket of the resolve (the callback's order).
constexpr std::uint8_t kResolveBucket = 4;
// Checked only at the start of a list build, so the map can grow past this during one build before
// it is emptied.
constexpr std::size_t kFadeMemoryLimit = 1024;
constexpr std::uint32_t kDebugItemLimit = 20;

// The item drawer a test put in and the fade memory, a renderer store.
struct ScenePassStore {
  SceneItemDraw item_draw = nullptr;
  void* item_draw_user = nullptr;

  // Item key -> the item was clearly visible last frame.
  std::unordered_map<std::uint64_t, bool> fade_memory;
  // Running total over frames, used to thin out the repair log.
  std::uint64_t fade_repairs = 0;
};

ScenePassStore& Store() { return RendererStore<ScenePassStore>(); }

// The item drawer's view of the frame.
SceneItemContext MakeSceneItemContext(const ScenePassFrame& frame, nrhi::Cmd& cmd,
                                      bool depth_test) {
  // The context keeps the address of the command list and the frame's pointers, so it must not
  // outlive the pass that made it.
  SceneItemContext ctx;
  ctx.perf_items = QEL_FLAG(sorvane_native_render_scene_perf_items);
  ctx.vr_item_hooks = CurrentVrItemHooks();
  if (frame.vr) {
    ctx.vr_views.valid = true;
    std::memcpy(ctx.vr_views.leftViewProj.m, frame.eye_view_proj[0], sizeof(Matrix));
    std::memcpy(ctx.vr_views.rightViewProj.m, frame.eye_view_proj[1], sizeof(Matrix));
    std::memcpy(ctx.vr_views.leftEyePosition, frame.eye_position[0], 3 * sizeof(float));
    std::memcpy(ctx.vr_views.rightEyePosition, frame.eye_position[1], 3 * sizeof(float));
    ctx.vr_views.eyeViewportWidth = static_cast<std::uint32_t>(frame.eye_width);
    ctx.vr_views.hasCameraOverride = frame.has_camera_override;
    ctx.vr_views.cameraOverride = frame.camera_override;
  }
  ctx.mesh_decode_budget = QEL_FLAG(sorvane_native_render_scene_mesh_decode_budget);
  // The settle frames after a takeover decode at most 16 meshes inline.
  if (frame.settle_ran && (ctx.mesh_decode_budget <= 0 || ctx.mesh_decode_budget > 16)) {
    ctx.mesh_decode_budget = 16;
  }
  ctx.guest_memory = frame.guest_memory;
  ctx.frame_number = frame.native_frame;
  ctx.debug_view = frame.debug_mode;
  ctx.scene = frame.scene;
  ctx.depth_test = depth_test;
  // Must name the pipeline RenderScenePass has just set, since the item drawer takes this as what
  // is bound.
  ctx.current_pipeline = depth_test ? GpuState().pso_opaque : GpuState().pso_opaque_no_depth;
  ctx.cmd = &cmd;
  ctx.ring_slice_base = GpuState().frame_slot * UploadRing::kSliceSize;
  ctx.output = frame.context;
  const ShadowTargets& shadows = GpuState().shadow_targets;
  // Set only when the atlas was drawn this frame, so that shadows left from an earlier frame are
  // not handed to the items.
  if (frame.atlas_drawn) ctx.shadow_atlas = shadows.atlas_blurred_view;
  if (frame.static_map_valid) ctx.static_sun = shadows.static_map_view;
  ctx.skater_detected = frame.skater_found;
  ctx.skater_on_foot = frame.skater_on_foot;
  ctx.render_body_active = frame.render_body_active;
  ctx.render_scene_ready = frame.render_body_active;
  ctx.wardrobe_ready = frame.wardrobe_ready;
  ctx.body_transform_valid = frame.body_transform_valid;
  ctx.body_transform = frame.body_transform;
  ctx.shoulder_offset_a = frame.shoulder_offsets[0];
  ctx.shoulder_offset_b = frame.shoulder_offsets[1];
  return ctx;
}

// Context in the high half, mesh in the low half: context 0x12 with mesh 0x34 gives
// 0x0000001200000034. Two characters sharing a mesh therefore keep separate fade memories.
std::uint64_t FadeKey(const DrawItem& item) { return (std::uint64_t{item.ctx} << 32) | item.mesh; }

// A positive second word in lighting row 14 is what marks the item's fade rows as captured.
bool Captured(const DrawItem& item) { return item.char_lighting[14][1] > 0.0f; }

// What the hair route and bone alternation detectors watch of an item.
HairItemSample HairSample(const DrawItem& item) {
  HairItemSample sample;
  sample.context = item.ctx;
  sample.mesh = item.mesh;
  sample.family = item.fam;
  sample.alpha = item.alpha_layer;
  const float* fades = item.char_lighting[14];
  sample.fade_input = fades[1];
  sample.second_fade = fades[2];
  for (int i = 0; i < 3; ++i) sample.fade_rows[i] = fades[i];
  sample.bones = item.bones.data();
  sample.bone_floats = item.bones.size();
  sample.debug_source = item.dbg_src;
  sample.caster = item.caster;
  return sample;
}

float Length3(const float* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Rows are four floats wide, so row 3 starts at float 12.
void SetRow(float* block, int row, float x, float y, float z, float w) {
  float* r = block + row * 4;
  r[0] = x;
  r[1] = y;
  r[2] = z;
  r[3] = w;
}
void CopyRow(float* block, int row, const float* src) { std::memcpy(block + row * 4, src, 16); }

// Clears the whole block first, then writes each group of rows only when its source is valid. A
// shader therefore reads zeros for a missing group, not values left by the slot's previous frame.
// The block must have room for kFrameConstantBlockSize bytes.
void FillFrameConstants(const ScenePassFrame& frame, float* block) {
  const FrameScene& scene = *frame.scene;
  std::memset(block, 0, kFrameConstantBlockSize);
  const auto& sr = scene.shadow_rows;
  if (frame.atlas_drawn) {
    CopyRow(block, kRowShX, sr[0]);
    CopyRow(block, kRowShY, sr[3]);
    CopyRow(block, kRowShZ, sr[4]);
    CopyRow(block, kRowShC1, sr[1]);
    CopyRow(block, kRowShC2, sr[2]);
    // The fourth word is the colour's luma: (1, 0.5, 0) gives 0.299 + 0.2935 = 0.5925.
    SetRow(block, kRowShColor, sr[8][0], sr[8][1], sr[8][2],
           0.299f * sr[8][0] + 0.587f * sr[8][1] + 0.114f * sr[8][2]);
    const float tile = static_cast<float>(GpuState().shadow_targets.tile_size);
    SetRow(block, kRowShMisc, sr[5][0], 1.0f, 3.0f * tile, tile);
    // The last word of this row is 1 only when the exact bias is in use; otherwise the row stays
    // zero from the clear.
    if (scene.char_shadow_bias[0] > 0.0f &&
        QEL_FLAG(sorvane_native_render_scene_char_shadow_exact)) {
      SetRow(block, kRowShChar, scene.char_shadow_bias[0], scene.char_shadow_bias[1],
             scene.char_shadow_bias[2], 1.0f);
    }
  }
  // Depends on the captured rows alone, so sun, environment and fog are filled even in a frame
  // that drew no atlas.
  if (scene.shadow_rows_valid) {
    const double sun_deg = QEL_FLAG(sorvane_native_render_scene_shadow_pcss_sun_deg);
    // The factor is pi / 360, which turns a full angle in degrees into half of it in radians. A
    // sun of 0.5 degrees gives tan(0.00436), about 0.00436.
    SetRow(block, kRowShPcss, QEL_FLAG(sorvane_native_render_scene_shadow_pcss) ? 1.0f : 0.0f,
           static_cast<float>(std::tan(sun_deg * 0.008726645)),
           static_cast<float>(QEL_FLAG(sorvane_native_render_scene_shadow_pcss_max_m)), 0.0f);
    // The row's length is the scale from world distance to shadow depth, so its inverse converts
    // back: a length of 0.02 gives 50. A row of nearly zero length yields 0 instead of a division
    // by zero.
    const float z_len = Length3(sr[4]);
    SetRow(block, kRowShPcss2,
           static_cast<float>(QEL_FLAG(sorvane_native_render_scene_shadow_pcss_blocker_m)),
           z_len > 1e-8f ? 1.0f / z_len : 0.0f, Length3(sr[0]),
           static_cast<float>(QEL_FLAG(sorvane_native_render_scene_shadow_pcss_min_texel)));
    SetRow(block, kRowShSun, sr[6][0], sr[6][1], sr[6][2], sr[10][0]);
    SetRow(block, kRowShEnv, sr[11][1], scene.env_rows[0], scene.env_rows[1], scene.env_rows[2]);
    // The capture's fourth fog word is not the proxy world's scale; the
    // scene keeps that scale with its environment rows.
    SetRow(block, kRowShFogP, scene.fog[0], scene.fog[1], scene.fog[2], scene.env_rows[3]);
    CopyRow(block, kRowShFogC, scene.fog + 4);
  }
  if (frame.static_map_valid) {
    const StaticSunMapResult& map = frame.static_map;
    CopyRow(block, kRowNsmX, map.row0);
    CopyRow(block, kRowNsmY, map.row1);
    CopyRow(block, kRowNsmZ, map.row2);
    // At least 1, because the tile size is a divisor below.
    const float tile = static_cast<float>(std::max<std::uint32_t>(1, map.tile_size));
    const float metres_per_depth = map.depth_extent;
    const double strength = QEL_FLAG(sorvane_native_render_scene_shadow_static_strength);
    // Strength is held to 0..1 whatever the setting says. The last word is four times the texel
    // setting over the tile size: 1.5 on a 2048 tile gives 6 / 2048, about 0.0029.
    SetRow(block, kRowNsmP, static_cast<float>(std::clamp(strength, 0.0, 1.0)),
           map.radius > 0.0f ? 1.0f / map.radius : 0.0f, metres_per_depth,
           static_cast<float>(QEL_FLAG(sorvane_native_render_scene_shadow_pcss_min_texel)) * 4.0f /
               tile);
    double bias = QEL_FLAG(sorvane_native_render_scene_shadow_static_bias);
    // The Vulkan addition is in the same unit as the base bias, so it has to be added before the
    // division by the depth extent.
    if (frame.context->device->GetBackend() == nrhi::Backend::kVulkan) {
      bias += QEL_FLAG(sorvane_native_render_scene_shadow_static_bias_vk);
    }
    // Turns the bias into a fraction of the map's depth range: 0.05 over an extent of 100 becomes
    // 0.0005. An extent of zero gives no bias.
    const float b = metres_per_depth > 0.0f ? static_cast<float>(bias) / metres_per_depth : 0.0f;
    SetRow(block, kRowNsmP2, b, b, 0.0f, tile);
  }
  const float* split = GpuState().showcase_split;
  // The split's first value goes into the last word, behind the two side values.
  SetRow(block, kRowShV2,
         static_cast<float>(QEL_FLAG(sorvane_native_render_scene_world_v2_tan_sign)), split[1],
         split[2], split[0]);
  if (scene.dynobj_rows_valid) {
    const float* d = scene.dynobj_rows;
    SetRow(block, kRowDynSun, d[0], d[1], d[2], d[3]);
    SetRow(block, kRowDynAmb, d[4], d[5], d[6], d[7]);
    SetRow(block, kRowDynMisc, d[8], d[9], 0.0f, 0.0f);
  }
  if (scene.dynobj_shadow_valid) {
    // This loop and the water and ocean loops below count up from the first row's index, so the
    // rows of each group must stay consecutive in the block layout.
    for (int i = 0; i < 3; ++i) CopyRow(block, kRowDynWsX + i, scene.dynobj_shadow_rows[i]);
  }
  if (scene.water_valid) {
    for (int i = 0; i < 4; ++i) CopyRow(block, kRowWatP0 + i, scene.water_rows[i]);
  }
  if (scene.ocean_valid) {
    for (int i = 0; i < 10; ++i) CopyRow(block, kRowOcMean + i, scene.ocean_rows[i]);
  }
  if (scene.ocean_refl_valid) CopyRow(block, kRowOrf, scene.ocean_refl_row);
}

nrhi::TextureView* White() { return GpuState().white_texture.view; }

// Binds what the items share, once per pass. The constant and upload offsets come from the frame
// slot, the same one FillFrameConstants was pointed at, so the GPU reads this frame's slice.
void BindFrameResources(const ScenePassFrame& frame, nrhi::Cmd& cmd) {
  ShadowTargets& shadow = GpuState().shadow_targets;
  if (shadow.frame_constants) {
    cmd.SetConstantBuffer(kParamFrameBlock, shadow.frame_constants,
                          std::uint64_t{GpuState().frame_slot} * kFrameConstantBlockSize);
  }
  if (GpuState().constant_ring.buffer) {
    cmd.SetConstantBuffer(kParamUploadRegion, GpuState().constant_ring.buffer,
                          std::uint64_t{GpuState().frame_slot} * UploadRing::kSliceSize);
  }
  // The pair is (t6 environment cube, t7 shadow atlas) in the scene layout:
  // the neutral cube until an item binds its own, and the atlas when it was
  // drawn this frame. The world-shadow map has no register of its own here.
  const bool shadows = frame.atlas_drawn && shadow.atlas_blurred_view;
  cmd.SetTextureViewPair(kParamCubeAtlas, GpuState().neutral_cube.view,
                         shadows ? shadow.atlas_blurred_view : White());
  // The third view is the static sun map when it is valid this frame. White stands in for absent
  // maps so that no null view is bound.
  nrhi::TextureView* const triple[3] = {
      White(), White(),
      frame.static_map_valid && shadow.static_map_view ? shadow.static_map_view : White()};
  cmd.SetTextureViews(kParamDetailTriple, triple, 3);
}

// Besides answering, this retires a grid that is too old by clearing its valid flag, even when
// culling is switched off.
bool OcclusionUsable(const ScenePassFrame& frame) {
  OcclusionGrid& grid = SceneOcclusionGrid();
  // The ambient-occlusion pass's readback refreshes the grid; an old one
  // is dropped.
  if (grid.valid && frame.native_frame > grid.built_frame + kGridMaxAgeFrames) grid.valid = false;
  if (!QEL_FLAG(sorvane_native_render_scene_occlusion_cull) || frame.vr ||
      frame.debug_mode != kSceneDebugOff || !grid.valid) {
    return false;
  }
  float d2 = 0.0f;
  for (int i = 0; i < 3; ++i) {
    const float d = frame.scene->cam[i] - grid.cam[i];
    d2 += d * d;
  }
  // The grid holds only from nearly the same viewpoint. A camera move of (0.6, 0, 0.6) gives 0.72
  // and passes; (0.8, 0, 0.8) gives 1.28 and turns culling off for the frame.
  return d2 < 1.0f;
}

// Determinant of the upper-left 3x3 part. It is negative when the transform mirrors, which
// reverses the triangles' winding.
float Determinant3(const float (&m)[16]) {
  return m[0] * (m[5] * m[10] - m[6] * m[9]) - m[1] * (m[4] * m[10] - m[6] * m[8]) +
         m[2] * (m[4] * m[9] - m[5] * m[8]);
}

// Skips redundant pipeline changes by remembering the last one set. Code that sets a pipeline
// elsewhere must write it back to `bound`, or a needed change will be skipped.
struct PipelineBinder {
  nrhi::Cmd& cmd;
  nrhi::Pipeline* bound = nullptr;
  void Bind(nrhi::Pipeline* pipeline) {
    if (pipeline != bound) {
      cmd.SetPipeline(pipeline);
      bound = pipeline;
    }
  }
};

void DrawTransparents(const ScenePassFrame& frame, SceneItemLists& lists, nrhi::Cmd& cmd,
                      bool depth_test, SceneItemContext& item_ctx) {
  if (lists.transparent.empty() || !GpuState().pso_blend) return;
  const FrameScene& scene = *frame.scene;
  // Alpha-faded characters first, farther first within each group: the
  // order of TranslucentDrawBefore with the keys taken once per item.
  struct Entry {
    bool faded;
    float distance;
    const DrawItem* item;
  };
  const DrawOrderFrame order{&scene, item_ctx.vr_views.valid, frame.debug_mode};
  // Reused per thread to keep its capacity. The entries point into the scene's items, so they are
  // cleared before each use.
  thread_local std::vector<Entry> entries;
  entries.clear();
  for (const DrawItem* item : lists.transparent) {
    entries.push_back({FadedCharacter(order, *item), ItemSortDistance(scene, *item), item});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.faded != b.faded) return a.faded;
    return a.distance > b.distance;
  });
  PipelineBinder binder{cmd};
  binder.Bind(GpuState().pso_blend);
  // The drawer and its user pointer are chosen by the same test and must stay paired: the normal
  // drawer expects the item context there.
  const SceneItemDraw draw = Store().item_draw ? Store().item_draw : &DrawSceneItemForPass;
  void* const user = Store().item_draw ? Store().item_draw_user : &item_ctx;
  for (const Entry& entry : entries) {
    const DrawItem& item = *entry.item;
    // Without a depth target or the depth-writing pipeline, a faded character falls through to the
    // choices below.
    if (entry.faded && GpuState().pso_blend_zwrite && depth_test) {
      binder.Bind(GpuState().pso_blend_zwrite);
    } else if ((item.fam == kCharacterHair || item.fam == kCharacterDefaultHair) &&
               Captured(item) && GpuState().pso_blend_cull_front &&
               GpuState().pso_blend_cull_back) {
      // Captured hair is drawn twice, back faces first and front faces over them, so that the
      // strands blend in the right order within one mesh. The second draw is the shared one at the
      // end of the loop.
      binder.Bind(GpuState().pso_blend_cull_front);
      // The drawer must be told the bound pipeline before each draw, since it may switch and
      // reports the result in the same field.
      item_ctx.current_pipeline = binder.bound;
      DrawItemTimed(scene, item, draw, user);
      binder.bound = item_ctx.current_pipeline;  // the item draw may have switched
      binder.Bind(GpuState().pso_blend_cull_back);
    } else if (item.env_kind == kEnvironmentReflectiveTrans &&
               QEL_FLAG(sorvane_native_render_scene_backface_cull) &&
               GpuState().pso_blend_cull_back && Determinant3(item.world) >= 0.0f) {
      binder.Bind(GpuState().pso_blend_cull_back);
    } else {
      binder.Bind(GpuState().pso_blend);
    }
    item_ctx.current_pipeline = binder.bound;
    DrawItemTimed(scene, item, draw, user);
    binder.bound = item_ctx.current_pipeline;
  }
}

// Visibility bit of one showcase side for the spline shader.
std::uint32_t ShowcaseSideVisible(float value) {
  // The early return matters: 255 + 0x700 is 0x7FF, which has bit 0x400 set and would read as
  // hidden. Above it, 1279 gives 0xBFF and is visible, while 1280 gives 0xC00 and is hidden.
  if (value < 255.5f) return 1;
  const std::int32_t rounded = static_cast<std::int32_t>(value + 0.5f);
  return ((rounded + 0x700) & 0x400) == 0 ? 1 : 0;
}

// Copies each published strip into this frame's slice of the vertex ring and draws it, once per
// eye in VR. In VR it leaves the viewport and scissor on the second eye, so the caller has to
// restore them.
void DrawSplines(ScenePassFrame& frame, nrhi::Cmd& cmd) {
  if (!QEL_FLAG(sorvane_native_render_scene_splines) || !GpuState().pso_spline_default ||
      !GpuState().vertex_ring.buffer || !GpuState().vertex_ring.mapped) {
    return;
  }
  const std::vector<SplineRecord> records = PublishedSplines();
  const auto& ctx = *frame.context;
  const std::uint64_t region = std::uint64_t{GpuState().frame_slot} * UploadRing::kSliceSize;
  // A reference to the shared fill level: space taken here stays taken for later users of the
  // slice, and nothing in this function resets it.
  std::uint32_t& used = GpuState().vertex_ring_used;
  const float* split = GpuState().showcase_split;
  // Bit 0 is the first side and bit 1 the second, passed as a plain number: both visible gives
  // 3.0, only the second gives 2.0.
  const float visible =
      static_cast<float>(ShowcaseSideVisible(split[1]) | (ShowcaseSideVisible(split[2]) << 1));
  nrhi::Pipeline* bound = nullptr;
  for (const SplineRecord& record : records) {
    const std::uint64_t bytes = record.vertices.size();
    // A strip that does not fit is skipped without ending the loop, so a smaller one after it can
    // still be drawn.
    if (bytes == 0 || record.vertex_count == 0 || bytes > UploadRing::kSliceSize - used) continue;
    const TextureEntry* entry = Resolve2dTexture(record.fetch, true, false);
    nrhi::TextureView* texture = entry ? entry->view : nullptr;
    // Tested before the copy, so a spline without a texture takes no ring space.
    if (!texture) continue;
    std::memcpy(GpuState().vertex_ring.mapped + region + used, record.vertices.data(), bytes);
    nrhi::Pipeline* pipeline = record.kind == kSplineDarkenShader && GpuState().pso_spline_darken
                                   ? GpuState().pso_spline_darken
                                   : GpuState().pso_spline_default;
    if (pipeline != bound) {
      cmd.SetPipeline(pipeline);
      bound = pipeline;
    }
    // The first 16 words are the view-projection, rewritten for each eye in the loop; the last
    // four are the same for both eyes.
    float constants[20];
    // Constant words hold float bits.
    constants[16] = std::bit_cast<float>(record.constants[149 * 4 + 0]);
    constants[17] = std::bit_cast<float>(record.constants[149 * 4 + 1]);
    constants[18] = split[0];
    constants[19] = visible;
    cmd.SetTextureView(kParamTexture0, texture);
    cmd.SetVertexBuffer(GpuState().vertex_ring.buffer, region + used,
                        static_cast<std::uint32_t>(bytes), kSplineStride);
    cmd.SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleStrip);
    const int eyes = frame.vr ? 2 : 1;
    for (int eye = 0; eye < eyes; ++eye) {
      std::memcpy(constants, frame.vr ? frame.eye_view_proj[eye] : frame.scene->view_proj,
                  sizeof(float) * 16);
      cmd.SetRootConstants(kParamRootConstants, 20, constants, 0);
      if (frame.vr) {
        // Eyes lie side by side: with an eye width of 2000 the second viewport starts at x = 2000
        // and its scissor spans 2000 to 4000.
        const nrhi::Viewport viewport{
            frame.eye_width * static_cast<float>(eye), 0.0f, frame.eye_width,
            static_cast<float>(ctx.output_height),     0.0f, 1.0f};
        cmd.SetViewport(viewport);
        cmd.SetScissor({static_cast<std::int32_t>(viewport.x), 0,
                        static_cast<std::int32_t>(viewport.x + viewport.width),
                        static_cast<std::int32_t>(ctx.output_height)});
      }
      cmd.Draw(record.vertex_count, 0);
    }
    used += static_cast<std::uint32_t>(bytes);
    ++frame.drawn_splines;
  }
}

}  // namespace

// One set of lists per thread, refilled by each build. The item pointers in them are good only
// while the scene's item array is unchanged.
SceneItemLists& ThisThreadSceneLists() {
  thread_local SceneItemLists lists;
  return lists;
}

// The same test as FadedCharacter but without the first-person body exception, which the list
// builder therefore checks itself.
bool IsAlphaFadedCharacter(const DrawItem& item, std::int32_t debug_mode) {
  if (debug_mode != kSceneDebugOff || !QEL_FLAG(sorvane_native_render_scene_entity_fade))
    return false;
  if (item.fam != kCharacterDefault && item.fam != kCharacterOther &&
      item.fam != kCharacterVorozeRerev && item.fam != kCharacterVehicle)
    return false;
  return Captured(item) && EffectiveItemFade(item) < 0.999f;
}

// Puts each item into one list or drops it, testing in order: fade, occlusion, then opaque or
// blended. Also publishes the keys of the covered draws.
void BuildSceneItemLists(const ScenePassFrame& frame, bool occlusion_usable,
                         SceneItemLists& lists) {
  const FrameScene& scene = *frame.scene;
  lists.opaque.clear();
  lists.transparent.clear();
  lists.covered.clear();
  lists.visited = lists.occluded = lists.faded = lists.repaired = 0;
  const std::size_t count = scene.items.size();
  if (lists.opaque.capacity() < count / 4 + 16) lists.opaque.reserve(count / 4 + 16);
  if (occlusion_usable && lists.covered.capacity() < count / 2) lists.covered.reserve(count / 2);
  // Emptying the map costs little: each item starts again as not visible, so at most one repair
  // per item is missed.
  if (Store().fade_memory.size() > kFadeMemoryLimit) Store().fade_memory.clear();

  const bool entity_fade = QEL_FLAG(sorvane_native_render_scene_entity_fade);
  const bool transparents = QEL_FLAG(sorvane_native_render_scene_transparents);
  const std::int32_t debug = frame.debug_mode;
  for (const DrawItem& item : scene.items) {
    if (debug == kSceneDebugClearOnly) break;
    if (debug == kSceneDebugFirstItems && lists.visited >= kDebugItemLimit) break;
    ++lists.visited;

    bool fade_applies = false;
    float fade = 1.0f;
    const bool own_body = OwnFirstPersonBodyItem(frame.vr, item);
    // A fade counts only when it was captured or served (zero or above); other items keep 1.0 and
    // cannot be dropped here.
    if (!own_body && debug == kSceneDebugOff && item.fam != kNotCharacter &&
        (Captured(item) || item.fade >= 0.0f) && entity_fade) {
      fade_applies = true;
      fade = EffectiveItemFade(item);
    }
    const bool faded_out = fade_applies && fade <= 0.004f;
    bool repaired = false;
    if (item.fam != kNotCharacter && item.fade < 0.0f && debug == kSceneDebugOff) {
      // A new key starts as false, so an item first seen while faded out is not repaired.
      bool& visible_last = Store().fade_memory[FadeKey(item)];
      if (faded_out && visible_last) {
        repaired = true;
        ++lists.repaired;
        // Logs the first 16 repairs, then one in 256.
        if (Store().fade_repairs < 16 || Store().fade_repairs % 256 == 0) {
          const auto& r = item.char_lighting;
          QEL_LOG_DEBUG(qel::log::core(),
                        "native-scene: fade BLINK repaired mesh={:08X} fam={} ropa={} src={} "
                        "rows13=({:.3f},{:.3f},{:.3f},{:.3f}) rows14=({:.3f},{:.3f}) (n={})",
                        item.mesh, item.fam, item.ropa, item.dbg_src, r[13][0], r[13][1], r[13][2],
                        r[13][3], r[14][0], r[14][1], Store().fade_repairs + 1);
        }
        ++Store().fade_repairs;
      }
      // Updated after the repair test, which limits a repair to one frame. Fades of 1.0, 0.0, 0.0
      // give drawn, repaired, dropped; 1.0, 0.5, 0.0 gives no repair, because 0.5 already cleared
      // the flag.
      visible_last = !fade_applies || fade > 0.9f;
    }
    if (faded_out && !repaired) {
      // Only served fades enter the count; an item dropped by its captured fade alone is not
      // counted.
      if (item.fade >= 0.0f) ++lists.faded;
      continue;
    }

    const bool is_static =
        !item.skinned && !item.ropa && !IsCaptureExcluded(item) && item.bones.empty();
    if (occlusion_usable && is_static && IsOccludedByGrid(item, 0.25f)) {
      ++lists.occluded;
      // Retained items and those with no context are left out of the covered keys.
      if (item.ctx != 0 && !item.retained) lists.covered.push_back(item.ctx);
      continue;
    }
    const float r14y = item.char_lighting[14][1];
    // Relies on the order of the family values: everything after kCharacterVorozeRerev is sampled.
    // Items dropped above do not reach the detectors.
    if (item.fam > kCharacterVorozeRerev || item.alpha_layer) NoteHairItem(HairSample(item));
    bool opaque;
    // Debug views put every surviving item in the opaque list, so later tests for blending apply
    // to normal frames only.
    if (debug != kSceneDebugOff || (item.water && item.ocean_kind == kOceanDefault &&
                                    scene.shadow_rows_valid && scene.ocean_valid)) {
      opaque = true;
    } else if (item.transparent) {
      opaque = false;
    } else if (item.water ||
               ((item.fam == kCharacterHair || item.fam == kCharacterDefaultHair ||
                 item.fam == kCharacterVehicleGlass) &&
                r14y > 0.0f) ||
               (r14y > 0.0f && item.alpha_layer && item.char_lighting[14][2] > 0.0f) ||
               (item.env_kind == kEnvironmentReflectiveTrans && scene.shadow_rows_valid)) {
      opaque = false;
    } else {
      // A repaired item must go to the opaque list, as its fade this frame is close to zero and
      // blending would leave it unseen.
      opaque = repaired || own_body || !IsAlphaFadedCharacter(item, debug);
    }
    if (opaque) {
      lists.opaque.emplace_back(ItemSortDistance(scene, item), &item);
    } else if (transparents) {
      lists.transparent.push_back(&item);
    }
  }

  if (occlusion_usable) {
    // Adds the keys culled before this pass, so that one list covers both kinds of culling.
    lists.covered.insert(lists.covered.end(), scene.culled_keys.begin(), scene.culled_keys.end());
  }
  std::sort(lists.covered.begin(), lists.covered.end());
  // Called even when the list is empty, with the time in milliseconds.
  SwapNativeCoveredDraws(lists.covered, SteadyNanoseconds() / 1'000'000);

  if (QEL_FLAG(sorvane_native_render_scene_sort_opaque) && debug == kSceneDebugOff) {
    // Nearest first, so that nearer surfaces fill the depth buffer and hidden pixels behind them
    // can be rejected. Equal distances keep the scene's order.
    std::stable_sort(lists.opaque.begin(), lists.opaque.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
}

void RenderScenePass(ScenePassFrame& frame) {
  const auto& ctx = *frame.context;
  nrhi::Cmd& cmd = *ctx.cmd;
  const std::int64_t pass_start = SteadyNanoseconds();
  // A zero-sized viewport is invalid on both devices, and an empty output
  // has no pixel to draw.
  if (ctx.output_width == 0 || ctx.output_height == 0) {
    // Set on this path too, so the caller has a start time for the post phase.
    frame.post_start_ns = pass_start;
    return;
  }
  OutputTargets& targets = GpuState().output_targets;

  // The colour target: the MSAA plane, else the HDR plane, else the output.
  const bool msaa = GpuState().msaa_samples >= 2 && targets.msaa_color;
  const bool hdr = GpuState().hdr_mode && GpuState().hdr_plane;
  // With both MSAA and HDR on, items draw into the MSAA plane and the resolve below writes the HDR
  // plane.
  nrhi::Texture* color = msaa ? targets.msaa_color : hdr ? GpuState().hdr_plane : ctx.output;
  // Only drawing straight to the output needs this here. The tracked state is updated with the
  // barrier so that later transitions start from the true one.
  if (color == ctx.output && frame.output_state != nrhi::ResourceState::kRenderTarget) {
    cmd.TransitionTexture(ctx.output, frame.output_state, nrhi::ResourceState::kRenderTarget);
    cmd.FlushBarriers();
    frame.output_state = nrhi::ResourceState::kRenderTarget;
  }
  float clear[4] = {0.25f, 0.35f, 0.55f, 1.0f};
  if (frame.warming) {
    clear[0] = clear[1] = clear[2] = 0.0f;
  } else if (hdr) {
    // The HDR clear works out to about (0.032, 0.064, 0.166), a dark blue.
    clear[0] = 1.0f - std::sqrt(0.9371259f);
    clear[1] = 1.0f - std::sqrt(0.87676674f);
    clear[2] = 1.0f - std::sqrt(0.6956893f);
  }
  cmd.ClearColor(color, clear);
  const bool depth_test = frame.debug_mode != kSceneDebugNoDepthTest && targets.depth;
  if (depth_test) {
    cmd.ClearDepth(targets.depth, 1.0f);
    cmd.SetRenderTargets(color, targets.depth);
  } else {
    cmd.SetRenderTargets(color, nullptr);
  }
  const nrhi::Viewport viewport{
      0.0f, 0.0f, static_cast<float>(ctx.output_width), static_cast<float>(ctx.output_height),
      0.0f, 1.0f};
  const nrhi::ScissorRect scissor{0, 0, static_cast<std::int32_t>(ctx.output_width),
                                  static_cast<std::int32_t>(ctx.output_height)};
  cmd.SetViewport(viewport);
  cmd.SetScissor(scissor);
  cmd.SetBindingLayout(GpuState().scene_layout);
  cmd.SetPipeline(depth_test ? GpuState().pso_opaque : GpuState().pso_opaque_no_depth);

  // Frame constants, with this frame's showcase split.
  TickShowcase(ctx.output_width, hdr);
  ShadowTargets& shadow = GpuState().shadow_targets;
  // Written after the showcase tick, because FillFrameConstants reads the split, and into the
  // slice of the current frame slot.
  if (shadow.frame_constants && shadow.frame_constants_mapped) {
    FillFrameConstants(frame,
                       reinterpret_cast<float*>(shadow.frame_constants_mapped +
                                                GpuState().frame_slot * kFrameConstantBlockSize));
  }
  BindFrameResources(frame, cmd);

  // Lists, covered draws, opaque order.
  SceneItemLists& lists = ThisThreadSceneLists();
  BuildSceneItemLists(frame, OcclusionUsable(frame), lists);
  frame.occluded_items = lists.occluded;
  frame.faded_items = lists.faded;
  FrameCount(FrameCounter::kOcclusionCulled).fetch_add(lists.occluded, std::memory_order_relaxed);
  const std::int64_t draw_start = SteadyNanoseconds();
  // Held at zero before the cast, since a negative difference would become a huge unsigned number.
  WindowStatistic(WindowStat::kPre)
      .Add(static_cast<std::uint64_t>(std::max<std::int64_t>(0, draw_start - pass_start)));

  SceneItemContext item_ctx = MakeSceneItemContext(frame, cmd, depth_test);
  // The reflective items this frame, for the reflection G-buffer.
  thread_local std::vector<ReflectorRecord> reflectors;
  // Kept per thread for its capacity. The item drawer appends through the context's pointer, so
  // this must be emptied before the first draw.
  reflectors.clear();
  SsrFrameGates gates;
  // Reflections count as HDR only when the plane can also be read and the tone-map pipeline
  // exists.
  gates.hdr_active = hdr && GpuState().hdr_plane_view && HdrPassState().pipelines[kHdrToneMap];
  gates.vr_stereo = frame.vr;
  gates.depth_test = depth_test;
  gates.debug_view = frame.debug_mode;
  gates.loading_screen = frame.warming;
  item_ctx.collect_reflectors = CollectReflectors(gates, frame.scene->proj);
  item_ctx.reflectors = &reflectors;
  const SceneItemDraw draw = Store().item_draw ? Store().item_draw : &DrawSceneItemForPass;
  void* const user = Store().item_draw ? Store().item_draw_user : &item_ctx;
  for (const auto& [key, item] : lists.opaque) {
    DrawItemTimed(*frame.scene, *item, draw, user);
  }
  // Transparent items.
  DrawTransparents(frame, lists, cmd, depth_test, item_ctx);
  frame.drawn_items = static_cast<std::uint32_t>(lists.opaque.size() + lists.transparent.size());
  const std::int64_t draw_end = SteadyNanoseconds();
  WindowStatistic(WindowStat::kItems)
      .Add(static_cast<std::uint64_t>(std::max<std::int64_t>(0, draw_end - draw_start)));

  // Taken before the splines, so their cost falls in the post phase and not in the item statistic.
  frame.post_start_ns = draw_end;
  DrawSplines(frame, cmd);
  // The reflection G-buffer; an empty list only clears its drawn flag.
  DrawSsrGbuffer(ctx, cmd, *frame.scene, reflectors);

  // Viewport and scissor back, selection outline, resolve.
  cmd.SetViewport(viewport);
  cmd.SetScissor(scissor);
  const bool outline = RenderSelectionMask(ctx, *frame.scene, viewport, scissor, false, color,
                                           targets.depth, depth_test);
  cmd.SetGpuTimestampBucket(kResolveBucket);
  if (msaa && GpuState().pso_resolve && targets.msaa_color_view) {
    cmd.TransitionTexture(targets.msaa_color, nrhi::ResourceState::kRenderTarget,
                          nrhi::ResourceState::kPixelShaderRead);
    nrhi::Texture* resolve_target = hdr ? GpuState().hdr_plane : ctx.output;
    // With MSAA the output was not touched at the start of the pass, so it may still need its
    // transition here.
    if (!hdr && frame.output_state != nrhi::ResourceState::kRenderTarget) {
      cmd.TransitionTexture(ctx.output, frame.output_state, nrhi::ResourceState::kRenderTarget);
      frame.output_state = nrhi::ResourceState::kRenderTarget;
    }
    cmd.FlushBarriers();
    cmd.SetRenderTargets(resolve_target, nullptr);
    cmd.SetPipeline(GpuState().pso_resolve);
    cmd.SetTextureView(kParamTexture0, targets.msaa_color_view);
    cmd.SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
    cmd.Draw(3, 0);
    // Put back at once, because the next pass clears this plane as a render target without a
    // transition of its own.
    cmd.TransitionTexture(targets.msaa_color, nrhi::ResourceState::kPixelShaderRead,
                          nrhi::ResourceState::kRenderTarget);
    // Edges go onto the resolved output. In HDR this pass draws none, whichever branch is taken.
    if (outline && !hdr) RenderSelectionEdges(ctx, *frame.scene, ctx.output, viewport, scissor);
  } else if (outline && !hdr) {
    RenderSelectionEdges(ctx, *frame.scene, color, viewport, scissor);
  }
}

// A null `draw` brings back the normal item drawer.
void SetSceneItemDrawForTesting(SceneItemDraw draw, void* user) {
  Store().item_draw = draw;
  Store().item_draw_user = user;
}

}  // namespace sorvane::native_scene
