#include "renderer/vr_frame_link.h"

#include "capture/link_slot.h"

// The last of the VR bridge's settings (vr/vr_settings.cc holds the others)
// and the VR body's first-person switch: defined here because the renderer
// reads them and may not depend on the bridge or the body.
QEL_DEFINE_BOOL(sorvane_vr_deployed_walk_diag, true, "Sorvane VR",
                "Log deployed/on-foot VR anchor and board-state diagnostics");
QEL_DEFINE_BOOL(sorvane_vr_first_person_body, true, "Sorvane VR",
                "Anchor the VR camera to the animated skater neck/body instead of the "
                "third-person camera")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

namespace sorvane::native_scene {

namespace {
LinkSlot<VrFrameLink> vr_frame_slot;
}  // namespace

void RegisterVrFrameLink(const VrFrameLink& link) { vr_frame_slot.Set(link); }

VrFrameLink CurrentVrFrameLink() { return vr_frame_slot.Get(); }

}  // namespace sorvane::native_scene
