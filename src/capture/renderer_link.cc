#include "capture/renderer_link.h"

#include <atomic>

namespace sorvane::native_scene {

namespace {
std::atomic<bool> post_effect_armed{false};
}  // namespace

void SetPostEffectCaptureArmed(bool armed) {
  post_effect_armed.store(armed, std::memory_order_relaxed);
}
bool PostEffectCaptureArmed() { return post_effect_armed.load(std::memory_order_relaxed); }

}  // namespace sorvane::native_scene
