#include "capture/link_slot.h"
#include "scene/body_query_link.h"
#include "scene/vr_camera_link.h"

namespace sorvane::native_scene {

namespace {
LinkSlot<VrCameraLink> vr_camera_slot;
LinkSlot<BodyQueryLink> body_query_slot;
}  // namespace

void RegisterVrCameraLink(const VrCameraLink& link) { vr_camera_slot.Set(link); }

VrCameraLink CurrentVrCameraLink() { return vr_camera_slot.Get(); }

void RegisterBodyQueryLink(const BodyQueryLink& link) { body_query_slot.Set(link); }

BodyQueryLink CurrentBodyQueryLink() { return body_query_slot.Get(); }

}  // namespace sorvane::native_scene
