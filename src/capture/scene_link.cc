/*
 * Holds one SceneLink in a slot and stores null members as they come.
 */
#include "capture/scene_link.h"

#include "capture/link_slot.h"

namespace sorvane::native_scene {

namespace {
LinkSlot<SceneLink> slot;
}  // namespace

SceneLink CurrentSceneLink() { return slot.Get(); }

void RegisterSceneLink(const SceneLink& link) { slot.Set(link); }

}  // namespace sorvane::native_scene
