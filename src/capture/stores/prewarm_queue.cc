#include "capture/stores/prewarm_queue.h"

namespace sorvane::native_scene {

PrewarmQueue& GetPrewarmQueue() {
  // Never destroyed: the renderer's workers never stop, and one may still
  // wait on it while the process exits.
  static PrewarmQueue* const queue = new PrewarmQueue;
  return *queue;
}

}  // namespace sorvane::native_scene
