#include "scene/frame/scene_state.h"

#include "scene/frame/camera_sampler.h"
#include "scene/scene_state_owner.h"

namespace sorvane::native_scene {

void ResetSceneStateForTesting() {
  // The sampler thread reads records the reset makes again.
  StopCamSampler();
  SceneState::Reset();
}

}  // namespace sorvane::native_scene
