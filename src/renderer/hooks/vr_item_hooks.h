#pragma once

// The renderer's one per-item hook into VR, which sits above it: who an
// item is to the VR body, and the body's changes to the item's world, its
// bone palette, its garment vertices, its shadow palette and whether it is
// drawn. The VR body registers its rules at install; the default table does
// the least: no VR identity, the captured world and palettes, the mesh's own
// vertices, every item drawn.
//
// Threads: registered during start-up (and by tests); the scene pass and
// the shadow atlas each read the table once per pass ("GPU Commands"; the
// scene pass into its SceneItemContext), so no item takes a lock. One mutex
// guards a copy of the table.

#include <cstdint>

#include "renderer/hooks/matrix.h"

namespace sorvane::native_scene {

struct DrawItem;
struct MeshEntry;
struct SceneItemContext;

// A garment's vertex records are 56 bytes.
inline constexpr std::uint32_t kGarmentStride = 56;

// The vertices an item draws this frame: the ring range, or none (the mesh
// entry's own).
struct GarmentVertices {
  bool used = false;
  std::uint32_t offset = 0;  // within the vertex ring, slice base included
  std::uint32_t bytes = 0;
};

struct VrItemIdentity {
  bool skater_source = false;
  bool board_candidate = false;
  bool board_mapped = false;
};

// The least forms, the default table's members.
VrItemIdentity NoVrIdentity(const SceneItemContext& ctx, const DrawItem& item);
void KeepItemWorld(const SceneItemContext& ctx, const DrawItem& item, const VrItemIdentity& id,
                   Matrix& world);
const float* KeepItemPalette(const SceneItemContext& ctx, const DrawItem& item,
                             const VrItemIdentity& id);
bool DrawEveryItem(const SceneItemContext& ctx, const DrawItem& item, const VrItemIdentity& id,
                   float constants[52]);
GarmentVertices KeepMeshVertices(const SceneItemContext& ctx, const DrawItem& item,
                                 const MeshEntry& entry, const Matrix& world, bool skater_source);
bool KeepShadowPalette(std::uint32_t ctx, std::uint32_t mesh, float* palette_rows,
                       std::uint32_t bone_count);

struct VrItemHooks {
  VrItemIdentity (*vr_identity_of)(const SceneItemContext& ctx,
                                   const DrawItem& item) = NoVrIdentity;
  // The item's world after the board's carry pose or the body transform.
  void (*adjust_vr_item_world)(const SceneItemContext& ctx, const DrawItem& item,
                               const VrItemIdentity& id, Matrix& world) = KeepItemWorld;
  // The palette to upload: the captured bones, or an adjusted copy that
  // stays valid until the next call on this thread.
  const float* (*adjust_vr_item_palette)(const SceneItemContext& ctx, const DrawItem& item,
                                         const VrItemIdentity& id) = KeepItemPalette;
  // The head rules over the item's constants; false: the item is not drawn.
  bool (*apply_vr_head_rules)(const SceneItemContext& ctx, const DrawItem& item,
                              const VrItemIdentity& id, float constants[52]) = DrawEveryItem;
  // A garment's blended (and, on the player's own body, fitted) vertices
  // in this frame's vertex ring.
  GarmentVertices (*blend_garment)(const SceneItemContext& ctx, const DrawItem& item,
                                   const MeshEntry& entry, const Matrix& world,
                                   bool skater_source) = KeepMeshVertices;
  // May rewrite in place the `bone_count` palette rows (12 floats each) of
  // the mesh `mesh` drawn for the MeshContext `ctx`, as the posed body
  // stands, for its shadow; false: the palette is cast as captured.
  bool (*prepare_shadow_palette)(std::uint32_t ctx, std::uint32_t mesh, float* palette_rows,
                                 std::uint32_t bone_count) = KeepShadowPalette;
};

// Replaces the registered table (a default VrItemHooks unregisters).
void RegisterVrItemHooks(const VrItemHooks& hooks);
VrItemHooks CurrentVrItemHooks();

}  // namespace sorvane::native_scene
