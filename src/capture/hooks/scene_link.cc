/*
 * Connects the capture to the scene above it through one registered table of functions, and
 * supplies the minimal functions that stand in that table until a scene registers. Registration
 * fills null members before storing, so calls made through a copy from CurrentSceneLink need no
 * test.
 */
#include "capture/hooks/scene_link.h"

#include <mutex>

#include "capture/capture_stats.h"
#include "capture/link_slot.h"
#include "capture/recording/capture_store.h"
#include "capture/recording/draw_completion.h"
#include "capture/scene_frame.h"
#include "qel/kernel/guest_presence.h"

namespace sorvane::native_scene {

namespace {
LinkSlot<SceneLink> slot;
}  // namespace

void DropNoPublishedScene() {}

void DropNo2dLists() {}

void BuildLeastFrameScene(std::uint8_t*, const native_render::FrameEvent*, std::size_t) {
  AdvanceSceneFrameNumber();
  {
    // The inner block ends the store's lock before the calls below, so none of them runs under it.
    CaptureStore& store = GetCaptureStore();
    std::lock_guard lock(store.mutex);
    store.items.clear();
    store.ortho_contexts.clear();
    store.pending.clear();
    store.family.clear();
  }
  // What these calls return is discarded, since no scene is there to consume it.
  TakeSelectionList();
  TakeEdgePassSeen();
  TakeBlurSeen();
  TakeCaptureTime();
  Take2dList();
  TakeSplineList();
  ClearOncePerFrameCaptureFlags();
}

void NoCaptureFrameEnd(std::uint8_t*, std::uint64_t, std::vector<native_render::FrameEvent>&) {}

bool NoGuestSnapshotWritten() { return false; }

bool NoFreecamFocus(float*) { return false; }

bool LoadingOrFrontEndByPresence() {
  return qel::kernel::guest_presence::GameplayContextValue() == 0;
}

SceneLink CurrentSceneLink() { return slot.Get(); }

void RegisterSceneLink(const SceneLink& link) {
  // The capture calls every member unguarded.
  const SceneLink least;
  // Each member needs its own line below, or a null in it would reach the callers. A link that
  // sets only drop_2d_lists keeps that function and gets six least forms.
  SceneLink whole = link;
  KeepLeastForm(whole.drop_published_scene, least.drop_published_scene);
  KeepLeastForm(whole.drop_2d_lists, least.drop_2d_lists);
  KeepLeastForm(whole.build_frame_scene, least.build_frame_scene);
  KeepLeastForm(whole.on_capture_frame_end, least.on_capture_frame_end);
  KeepLeastForm(whole.is_guest_snapshot_written, least.is_guest_snapshot_written);
  KeepLeastForm(whole.get_freecam_focus, least.get_freecam_focus);
  KeepLeastForm(whole.is_loading_or_front_end, least.is_loading_or_front_end);
  slot.Set(whole);
}

}  // namespace sorvane::native_scene
