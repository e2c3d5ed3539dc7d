/*
 * Keeps the per-frame VR table in one slot, handing it over unchanged, so a null member is not
 * replaced by its least form here.
 */
#include "renderer/hooks/vr_frame_hooks.h"

#include "capture/link_slot.h"

namespace sorvane::native_scene {

namespace {
LinkSlot<VrFrameHooks> hooks_slot;
}  // namespace

VrPresentationResult PresentNoVrFrame(const VrPresentationInput& /*in*/) { return {}; }

VrLatchesCleared ClearNoVrLatches() { return {}; }

void RegisterVrFrameHooks(const VrFrameHooks& hooks) { hooks_slot.Set(hooks); }

VrFrameHooks CurrentVrFrameHooks() { return hooks_slot.Get(); }

}  // namespace sorvane::native_scene
