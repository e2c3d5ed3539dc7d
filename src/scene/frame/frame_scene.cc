#include "scene/frame/frame_scene.h"

#include <mutex>
#include <utility>

#include "capture/hooks/scene_link.h"
#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "scene/diagnostics/capture_triggers.h"
#include "scene/frame/drone_camera.h"
#include "scene/frame/frame_scene_build.h"
#include "scene/overlay_publication.h"
#include "scene/scene_state_owner.h"

namespace sorvane::native_scene {

namespace {

struct SlotRecords {
  // The item list of the newest scene that every holder released, its
  // storage kept for the next assembly (declared first, so that a scene
  // released as the slot goes still finds it).
  std::mutex recycle_mutex;
  std::vector<DrawItem> recycled_items;  // guarded by recycle_mutex
  std::mutex scene_mutex;
  std::shared_ptr<const FrameScene> published_scene;  // guarded by scene_mutex
  // Of the last publication; never reset outside tests. Only the assembly's
  // thread publishes, but the number is taken under the mutex anyway, so
  // that generations and slot order always agree.
  std::uint64_t last_generation = 0;  // guarded by scene_mutex
};
SlotRecords& slot() { return SceneState::Record<SlotRecords>(); }

// The last holder of a published scene, on whichever thread it lets go,
// hands its item list back for reuse.
void ReleaseScene(FrameScene* scene) {
  std::vector<DrawItem> items = std::move(scene->items);
  delete scene;
  SlotRecords& records = slot();
  {
    std::lock_guard lock(records.recycle_mutex);
    if (items.capacity() > records.recycled_items.capacity()) items.swap(records.recycled_items);
  }
  // The smaller list's items and storage go here, outside the lock.
}

}  // namespace

std::vector<DrawItem> TakeRecycledSceneItems() {
  std::vector<std::vector<DrawRange>> none;
  return TakeRecycledSceneItems(none);
}

std::vector<DrawItem> TakeRecycledSceneItems(std::vector<std::vector<DrawRange>>& spare_draws) {
  std::vector<DrawItem> items;
  {
    std::lock_guard lock(slot().recycle_mutex);
    items.swap(slot().recycled_items);
  }
  // Capped at the list's size, so that lists a frame did not use do not
  // pile up from frame to frame.
  for (DrawItem& item : items) {
    if (spare_draws.size() >= items.size()) break;
    if (item.draws.capacity() == 0) continue;
    spare_draws.push_back(std::move(item.draws));
  }
  items.clear();
  return items;
}

std::uint64_t PublishFrameScene(FrameScene&& scene) {
  // Allocated and filled before the lock: the mutex covers only the swap.
  std::shared_ptr<FrameScene> next(new FrameScene(std::move(scene)), &ReleaseScene);
  std::shared_ptr<const FrameScene> previous;
  std::uint64_t generation;
  {
    std::lock_guard lock(slot().scene_mutex);
    generation = ++slot().last_generation;
    next->generation = generation;
    previous = std::exchange(slot().published_scene, std::move(next));
  }
  // `previous` is released here, outside the lock, when no reader holds it.
  return generation;
}

std::shared_ptr<const FrameScene> GetPublishedFrameScene() {
  std::lock_guard lock(slot().scene_mutex);
  return slot().published_scene;
}

void DropPublishedFrameScene() {
  std::shared_ptr<const FrameScene> previous;
  std::lock_guard lock(slot().scene_mutex);
  previous.swap(slot().published_scene);
}

bool BeginSceneBuild() {
  if (QEL_FLAG(sorvane_native_render_scene)) return true;
  DropPublishedFrameScene();
  return false;
}

void InstallSceneLink() {
  SceneLink link;
  link.drop_published_scene = &DropPublishedFrameScene;
  link.drop_2d_lists = &Drop2dLists;
  link.build_frame_scene = &BuildFrameScene;
  link.on_capture_frame_end = &OnCaptureFrameEnd;
  link.is_guest_snapshot_written = &IsGuestSnapshotWritten;
  link.get_freecam_focus = &GetFreecamFocus;
  link.is_loading_or_front_end = &IsLoadingOrFrontEnd;
  RegisterSceneLink(link);
}

}  // namespace sorvane::native_scene
