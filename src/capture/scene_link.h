#pragma once

// What the capture asks of the scene assembly, which sits above it. The
// scene registers its side at install; a null member is the least form,
// which the capture's caller of that member supplies (named per member).
//
// Threads: the link is registered during start-up (and by tests); requests
// come from any thread. Registration and reads take one mutex for a copy of
// the link; the scene's functions run after it is released.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture/native_render.h"

namespace sorvane::native_scene {

struct SceneLink {
  // Empties the published frame-scene slot; null: nothing to drop.
  void (*drop_published_scene)() = nullptr;
  // Empties the gathered and published 2D lists, releasing their vertex
  // bytes; null: nothing to drop.
  void (*drop_2d_lists)() = nullptr;
  // The frame-end scene build, under the frame event mutex; null: the hook
  // layer's least form (the scene frame and the capture store's frame-end
  // steps).
  void (*build_frame_scene)(std::uint8_t* base, const native_render::FrameEvent* events,
                            std::size_t count) = nullptr;
  // The per-frame capture diagnostics right after the build, same mutex; may
  // take over the list's contents. Null: nothing.
  void (*on_capture_frame_end)(std::uint8_t* base, std::uint64_t guest_frame,
                               std::vector<native_render::FrameEvent>& events) = nullptr;
  // Whether the diagnostics wrote a guest snapshot this run (the frame
  // line); null: never.
  bool (*is_guest_snapshot_written)() = nullptr;
  // The drone camera's position when it is engaged; null: never engaged.
  bool (*get_freecam_focus)(float out_position[3]) = nullptr;
  // Loading or the front end; null: the draw distance's least form.
  bool (*is_loading_or_front_end)() = nullptr;
};

// Replaces the registered link (a default SceneLink unregisters).
void RegisterSceneLink(const SceneLink& link);

// A copy of the registered link.
SceneLink CurrentSceneLink();

}  // namespace sorvane::native_scene
