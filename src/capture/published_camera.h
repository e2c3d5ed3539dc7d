#pragma once

// The camera position of the last published frame scene, which the capture
// compares vertex constants against (is c4 the eye position, which draws are
// near the camera). The scene assembly publishes it at the end of every frame
// build; it is (0, 0, 0), "not known", until then.
//
// Threads: any. Each component is a relaxed atomic: a reader that races a
// publication may see components of two successive frames, which the
// capture's 5-unit distance tests tolerate.

namespace sorvane::native_scene {

struct CameraPosition {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;

  // False for (0, 0, 0), the value before the first publication.
  bool known() const { return x != 0.0f || y != 0.0f || z != 0.0f; }
};

void PublishCameraPosition(const CameraPosition& position);
CameraPosition PublishedCameraPosition();

}  // namespace sorvane::native_scene
