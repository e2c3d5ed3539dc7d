/*
 * Gives tests one call that resets the scene's process-wide records.
 */
#include "scene/scene_state.h"

#include "scene/scene_state_owner.h"

namespace sorvane::native_scene {

void ResetSceneStateForTesting() { SceneState::Reset(); }

}  // namespace sorvane::native_scene
