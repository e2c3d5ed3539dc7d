/*
 * Keeps the per-item VR table in one slot and supplies the defaults, which ignore their context
 * and leave the captured draw as it is.
 */
#include "renderer/hooks/vr_item_hooks.h"

#include "capture/draw_item.h"
#include "capture/link_slot.h"

namespace sorvane::native_scene {

namespace {
LinkSlot<VrItemHooks> hooks_slot;
}  // namespace

VrItemIdentity NoVrIdentity(const SceneItemContext& /*ctx*/, const DrawItem& /*item*/) {
  return {};
}

void KeepItemWorld(const SceneItemContext& /*ctx*/, const DrawItem& /*item*/,
                   const VrItemIdentity& /*id*/, Matrix& /*world*/) {}

const float* KeepItemPalette(const SceneItemContext& /*ctx*/, const DrawItem& item,
                             const VrItemIdentity& /*id*/) {
  // Borrowed from the item rather than copied, so the pointer is good only while the item's bone
  // storage stays unchanged.
  return item.bones.data();
}

bool DrawEveryItem(const SceneItemContext& /*ctx*/, const DrawItem& /*item*/,
                   const VrItemIdentity& /*id*/, float* /*constants*/) {
  return true;
}

GarmentVertices KeepMeshVertices(const SceneItemContext& /*ctx*/, const DrawItem& /*item*/,
                                 const MeshEntry& /*entry*/, const Matrix& /*world*/,
                                 bool /*skater_source*/) {
  // The default record has used false, which selects the mesh entry's own vertices; offset and
  // bytes then mean nothing.
  return {};
}

bool KeepShadowPalette(std::uint32_t /*ctx*/, std::uint32_t /*mesh*/, float* /*palette_rows*/,
                       std::uint32_t /*bone_count*/) {
  // The rows have not been touched, as false promises the caller.
  return false;
}

void RegisterVrItemHooks(const VrItemHooks& hooks) { hooks_slot.Set(hooks); }

VrItemHooks CurrentVrItemHooks() { return hooks_slot.Get(); }

}  // namespace sorvane::native_scene
