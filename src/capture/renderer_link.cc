/*
 * Keeps the registered RendererLink in one slot and three on/off flags beside it.
 * RegisterRendererLink replaces null members with the no-renderer functions defined here before it
 * stores the link, so the copy from CurrentRendererLink can be called without tests. The flags are
 * separate relaxed atomics: a reader learns the flag's value and nothing about other memory
 * written before it.
 */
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

void InstallNoRenderer() {}

bool NoNativeCoveredDraws(std::vector<std::uint32_t>& out) {
  // Emptied so that a vector the caller reuses does not keep keys from an earlier call.
  out.clear();
  return false;
}

void DropSuppressedEmulatedDraws(std::uint32_t) {}

bool NoSceneFailure() { return false; }

void ResetNoSceneFailure() {}

const char* PhotoModeNeverActive(const std::uint8_t*) { return nullptr; }

bool ParkEditorUiNeverLatched() { return false; }

void RegisterRendererLink(const RendererLink& link) {
  // The capture and the scene call every member unguarded.
  const RendererLink least;
  // The argument is const, so a copy is filled in. A member added to RendererLink needs its own
  // line below, or a null one would reach the callers.
  RendererLink whole = link;
  KeepLeastForm(whole.install, least.install);
  KeepLeastForm(whole.get_native_covered_draws, least.get_native_covered_draws);
  KeepLeastForm(whole.add_suppressed_emulated_draws, least.add_suppressed_emulated_draws);
  KeepLeastForm(whole.has_scene_failure, least.has_scene_failure);
  KeepLeastForm(whole.reset_scene_failure, least.reset_scene_failure);
  KeepLeastForm(whole.photo_mode_active_reason, least.photo_mode_active_reason);
  KeepLeastForm(whole.is_park_editor_ui_latched, least.is_park_editor_ui_latched);
  slot.Set(whole);
}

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
