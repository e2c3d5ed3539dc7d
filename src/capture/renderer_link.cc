#include "capture/renderer_link.h"

#include <atomic>

#include "capture/link_slot.h"

namespace sorvane::native_scene {

namespace {
LinkSlot<RendererLink> slot;

std::atomic<bool> post_effect_armed{false};
std::atomic<bool> renderer_warm_up{false};
std::atomic<bool> photo_flow_active{false};
}  // namespace

void RegisterRendererLink(const RendererLink& link) { slot.Set(link); }

RendererLink CurrentRendererLink() { return slot.Get(); }

void SetPostEffectCaptureArmed(bool armed) {
  post_effect_armed.store(armed, std::memory_order_relaxed);
}
bool PostEffectCaptureArmed() { return post_effect_armed.load(std::memory_order_relaxed); }

void SetRendererWarmUp(bool warm_up) { renderer_warm_up.store(warm_up, std::memory_order_relaxed); }
bool RendererWarmUp() { return renderer_warm_up.load(std::memory_order_relaxed); }

void SetPhotoFlowActive(bool active) { photo_flow_active.store(active, std::memory_order_relaxed); }
bool PhotoFlowActive() { return photo_flow_active.load(std::memory_order_relaxed); }

}  // namespace sorvane::native_scene
