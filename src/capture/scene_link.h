#pragma once

// What the capture asks of the scene assembly, which sits above it: the
// capture's scene toggle empties the published frame-scene slot, which the
// scene owns. The scene registers its side at install; with nothing
// registered every request does nothing, which is right, since then nothing
// publishes scenes either.
//
// Threads: the link is registered during start-up (and by tests); requests
// come from any thread, the scene toggle's on the UI thread. Registration and
// requests take one mutex for a copy of the link; the scene's functions run
// after it is released.

namespace sorvane::native_scene {

struct SceneLink {
  // Empties the published frame-scene slot; null: nothing to drop.
  void (*drop_published_scene)() = nullptr;
};

// Replaces the registered link (a default SceneLink unregisters).
void RegisterSceneLink(const SceneLink& link);

// Asks the scene to empty its published slot.
void RequestSceneDrop();

}  // namespace sorvane::native_scene
