#pragma once

// What the capture asks of the scene assembly, which sits above it. The
// scene registers its side at install; until then every member is its least
// form, declared below and named per member. No member is ever null (a null
// member is registered as its least form), so callers call without testing.
//
// Threads: the link is registered during start-up (and by tests); requests
// come from any thread. Registration and reads take one mutex for a copy of
// the link; the scene's functions run after it is released.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture/hooks/native_render.h"

namespace sorvane::native_scene {

// The least form of each member, what the capture gets without a scene.
void DropNoPublishedScene();
void DropNo2dLists();
// The scene frame and the capture store's frame-end steps, so that nothing
// captured piles up across frames.
void BuildLeastFrameScene(std::uint8_t* base, const native_render::FrameEvent* events,
                          std::size_t count);
void NoCaptureFrameEnd(std::uint8_t* base, std::uint64_t guest_frame,
                       std::vector<native_render::FrameEvent>& events);
bool NoGuestSnapshotWritten();
bool NoFreecamFocus(float out_position[3]);
// No gameplay stamp is kept below the scene: the presence context alone.
bool LoadingOrFrontEndByPresence();

struct SceneLink {
  // Empties the published frame-scene slot; least: nothing to drop.
  void (*drop_published_scene)() = &DropNoPublishedScene;
  // Empties the gathered and published 2D lists, releasing their vertex
  // bytes; least: nothing to drop.
  void (*drop_2d_lists)() = &DropNo2dLists;
  // The frame-end scene build, under the frame event mutex; least: the scene
  // frame and the capture store's frame-end steps.
  void (*build_frame_scene)(std::uint8_t* base, const native_render::FrameEvent* events,
                            std::size_t count) = &BuildLeastFrameScene;
  // The per-frame capture diagnostics right after the build, same mutex; may
  // take over the list's contents. Least: nothing.
  void (*on_capture_frame_end)(std::uint8_t* base, std::uint64_t guest_frame,
                               std::vector<native_render::FrameEvent>& events) = &NoCaptureFrameEnd;
  // Whether the diagnostics wrote a guest snapshot this run (the frame
  // line); least: never.
  bool (*is_guest_snapshot_written)() = &NoGuestSnapshotWritten;
  // The drone camera's position when it is engaged; least: never engaged.
  bool (*get_freecam_focus)(float out_position[3]) = &NoFreecamFocus;
  // Loading or the front end; least: by the guest's presence context.
  bool (*is_loading_or_front_end)() = &LoadingOrFrontEndByPresence;
};

// Replaces the registered link (a default SceneLink unregisters); a null
// member is registered as its least form.
void RegisterSceneLink(const SceneLink& link);

// A copy of the registered link.
SceneLink CurrentSceneLink();

}  // namespace sorvane::native_scene
