/*
 * Decides, item by item, how the local skater, its board and its garments are moved and whether
 * head parts are drawn in VR. VrIdentityOf classifies the item once, and the world and palette
 * functions branch on that result and on whether the skater is riding or on foot. Captured draw
 * data is never changed: palettes are edited in a per-thread copy. The solved poses come from the
 * body through CurrentBodyRenderOps().
 */
#include "vr/body/presentation/scene_item_vr.h"

#include <cstring>
#include <vector>

#include "qel/core/cvar.h"
#include "renderer/scene_debug_mode.h"

QEL_DECLARE_BOOL(sorvane_vr_hide_head_mesh);

namespace sorvane::native_scene {

using vr::body_ik::BodyRenderOps;
using vr::body_ik::CurrentBodyRenderOps;
using vr::body_ik::HeadSlotMask;
using vr::body_ik::PaletteBoneCount;

namespace {

// Three rows of four floats, with the translation in the fourth column: the transpose of Matrix
// without its constant column.
constexpr std::size_t kFloatsPerBone = 12;

Matrix Translation(float y) {
  Matrix m = kIdentityMatrix;
  m.m[13] = y;
  return m;
}

// Riding and OnFoot are both false while no skater is detected, so neither is the negation of the
// other.
bool Riding(const SceneItemContext& ctx) { return ctx.skater_detected && !ctx.skater_on_foot; }
bool OnFoot(const SceneItemContext& ctx) { return ctx.skater_detected && ctx.skater_on_foot; }

}  // namespace

// True when at least one of bones 1, 17 to 31 or 78 to 83 has a slot inside this palette. The slot
// check matters because a mapping may point beyond the bones this item carries.
bool PaletteHasBodyBones(const BodyRenderOps& link, std::uint32_t ctx, std::uint32_t mesh,
                         std::size_t bone_count) {
  if (bone_count == 0 || ctx == 0 || mesh == 0) return false;
  const auto has = [&](std::uint32_t bone) {
    std::uint16_t slot = 0;
    return link.find_remapped_bone_slot(ctx, mesh, bone, &slot) && slot < bone_count;
  };
  if (has(1)) return true;
  for (std::uint32_t bone = 17; bone <= 31; ++bone)
    if (has(bone)) return true;
  for (std::uint32_t bone = 78; bone <= 83; ++bone)
    if (has(bone)) return true;
  return false;
}

void TransformPaletteRows(float* rows, std::size_t bone_count, const Matrix& m) {
  if (!rows) return;
  for (std::size_t b = 0; b < bone_count; ++b) {
    float* r = rows + b * kFloatsPerBone;
    // The rows are overwritten while later ones are still computed, so the old values are needed
    // in a copy. A pure translation of 0.2 in y changes only r[7], by 0.2.
    float in[12];
    std::memcpy(in, r, sizeof(in));
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 4; ++k) {
        r[j * 4 + k] = m.m[0 * 4 + j] * in[k] + m.m[1 * 4 + j] * in[4 + k] +
                       m.m[2 * 4 + j] * in[8 + k] + (k == 3 ? m.m[3 * 4 + j] : 0.0f);
      }
    }
  }
}

VrItemIdentity VrIdentityOf(const SceneItemContext& ctx, const DrawItem& item) {
  const BodyRenderOps& link = CurrentBodyRenderOps();
  VrItemIdentity id;
  if (!ctx.vr_views.valid) return id;
  id.skater_source = item.ctx != 0 && link.is_skater_sample_source(item.ctx);
  id.board_candidate = id.skater_source && ctx.render_scene_ready &&
                       link.is_skater_body_palette(item.ctx, item.mesh);
  id.board_mapped = link.has_board_mapping(item.ctx, item.mesh);
  return id;
}

void AdjustVrItemWorld(const SceneItemContext& ctx, const DrawItem& item, const VrItemIdentity& id,
                       Matrix& world) {
  const BodyRenderOps& link = CurrentBodyRenderOps();
  if (!ctx.vr_views.valid) return;
  if (!item.skinned && id.board_mapped) {
    Matrix pose;
    // While riding, or when no board pose is available, the captured world matrix stays.
    if (!Riding(ctx) && link.get_render_board_root_matrix(item.ctx, item.mesh, &pose)) {
      world = pose;
    }
    return;
  }
  if (!item.skinned && id.skater_source && item.ropa) {
    Matrix w = world;
    if (ctx.body_transform_valid) w = MulMatrix4x4(w, ctx.body_transform);
    if (OnFoot(ctx))
      w = MulMatrix4x4(w, Translation(ctx.shoulder_offset_a + ctx.shoulder_offset_b));
    world = w;
  }
}

// Returns either the captured palette or a pointer to the thread's copy, which the next call on
// the same thread may overwrite, so it must be consumed before then.
const float* AdjustVrItemPalette(const SceneItemContext& ctx, const DrawItem& item,
                                 const VrItemIdentity& id) {
  const BodyRenderOps& link = CurrentBodyRenderOps();
  const float* captured = item.bones.data();
  if (!ctx.vr_views.valid || !item.skinned || item.bones.empty()) return captured;
  const std::uint32_t n = PaletteBoneCount(item.bones.size());
  thread_local std::vector<float> copy;
  const auto take = [&] {
    copy.assign(item.bones.begin(), item.bones.end());
    return copy.data();
  };
  // Board meshes are settled first, so a mapped board never reaches the body branches below.
  if (id.board_mapped) {
    if (Riding(ctx)) return captured;
    float* rows = take();
    link.write_render_board_parts_to_palette(item.ctx, item.mesh, rows, n);
    return rows;
  }
  if (id.board_candidate && ctx.vr_views.hasCameraOverride) {
    float* rows = take();
    if (ctx.render_body_active) {
      link.apply_render_owned_upper_body_internal(item.ctx, item.mesh, rows, n);
    } else {
      link.apply_render_hand_position_late_latch(item.ctx, item.mesh, rows, n,
                                                 ctx.vr_views.cameraOverride);
    }
    return rows;
  }
  if (!id.board_candidate && id.skater_source && ctx.body_transform_valid) {
    float* rows = take();
    const bool body_bones = PaletteHasBodyBones(link, item.ctx, item.mesh, n);
    // Body parts take the solved pose while riding; other parts move rigidly with the body
    // transform.
    if (Riding(ctx) && body_bones) {
      link.apply_render_owned_upper_body_internal(item.ctx, item.mesh, rows, n);
      return rows;
    }
    TransformPaletteRows(rows, n, ctx.body_transform);
    if (OnFoot(ctx)) {
      // With offsets 0.1 and 0.05, a palette with body bones rises by 0.1 and one without them by
      // 0.15.
      TransformPaletteRows(
          rows, n,
          Translation(ctx.shoulder_offset_a + (body_bones ? 0.0f : ctx.shoulder_offset_b)));
    }
    return rows;
  }
  return captured;
}

// False means the item is not drawn.
bool ApplyVrHeadRules(const SceneItemContext& ctx, const DrawItem& item, const VrItemIdentity& id,
                      float constants[52]) {
  const BodyRenderOps& link = CurrentBodyRenderOps();
  if (ctx.debug_view != kSceneDebugOff || !QEL_FLAG(sorvane_vr_hide_head_mesh)) return true;
  // Asks the body again because the identity stays at its defaults when the VR views are invalid.
  const bool skater = item.ctx != 0 && (id.skater_source || link.is_skater_sample_source(item.ctx));
  if (skater && item.head_part) return false;
  if (item.skinned && item.ctx != 0) {
    HeadSlotMask mask;
    if (link.lookup_head_slot_mask(item.ctx, item.mesh, &mask)) {
      if (mask.head_only) return false;
      // A mesh that is only partly head is still drawn; its head slot mask replaces the tint
      // words, and the misc word is set to -1 with it.
      if (constants[kItemCamPosWord + 3] > 0.5f) {
        std::memcpy(constants + kItemMatTintWord, mask.mask, sizeof(mask.mask));
        constants[kItemMiscWord] = -1.0f;
      }
    }
  }
  return true;
}

}  // namespace sorvane::native_scene
