/*
 * Keeps one process-wide slot for each kind of link and hands the current link out by value, so a
 * caller goes on using its copy while another is registered.
 */
#include "capture/link_slot.h"
#include "scene/body_query_link.h"
#include "scene/vr_camera_link.h"

namespace sorvane::native_scene {

namespace {
LinkSlot<VrCameraLink> vr_camera_slot;
LinkSlot<BodyQueryLink> body_query_slot;
}  // namespace

bool NoOverriddenViewMatrix(std::uint32_t, float (&)[16]) { return false; }

bool NeverOverrideCamera(std::uint32_t, float (&)[16], float (&)[16]) { return false; }

void RegisterVrCameraLink(const VrCameraLink& link) {
  // The scene calls every member unguarded.
  const VrCameraLink least;
  // The argument is const, so null members are filled in on a copy, and the slot receives only the
  // completed link.
  VrCameraLink whole = link;
  KeepLeastForm(whole.get_overridden_view_matrix, least.get_overridden_view_matrix);
  KeepLeastForm(whole.override_camera, least.override_camera);
  vr_camera_slot.Set(whole);
}

VrCameraLink CurrentVrCameraLink() { return vr_camera_slot.Get(); }

void RegisterBodyQueryLink(const BodyQueryLink& link) { body_query_slot.Set(link); }

BodyQueryLink CurrentBodyQueryLink() { return body_query_slot.Get(); }

}  // namespace sorvane::native_scene
