#include "renderer/vr_frame_link.h"

#include "capture/link_slot.h"

QEL_DEFINE_BOOL(sorvane_vr_deployed_walk_diag, true, "Sorvane",
                "Log the on-foot/riding detection state of the local skater (at most every "
                "250 ms, and at once when riding changes).");

namespace sorvane::native_scene {

namespace {
LinkSlot<VrFrameLink> vr_frame_slot;
}  // namespace

void RegisterVrFrameLink(const VrFrameLink& link) { vr_frame_slot.Set(link); }

VrFrameLink CurrentVrFrameLink() { return vr_frame_slot.Get(); }

}  // namespace sorvane::native_scene
