/*
 * Keeps the latest guest values passed to the setters in one shared set of atomics, for the
 * getters to return until they are overwritten. Slot numbers are checked on both sides, so an
 * out-of-range slot neither writes nor reads past the arrays.
 */
#include "capture/recording/recording_notes.h"

#include "capture/capture_state_owner.h"

#include <atomic>

namespace sorvane::native_scene {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

struct Notes {
  std::atomic<std::uint32_t> pass_target{0};
  std::atomic<std::uint32_t> viewports[kViewportSlots][3] = {};
  std::atomic<std::uint32_t> viewport_zero[3] = {};
  std::atomic<std::uint32_t> render_targets[kRenderTargetSlots] = {};
};

Notes& notes() { return CaptureState::Record<Notes>(); }

// Three independent loads, not one snapshot: a store from another thread in between could mix old
// and new words, so writer and reader must share a thread.
ViewportRecord Load(const std::atomic<std::uint32_t> (&words)[3]) {
  return {words[0].load(kRelaxed), words[1].load(kRelaxed), words[2].load(kRelaxed)};
}

}  // namespace

void SetPassTarget(std::uint32_t object) { notes().pass_target.store(object, kRelaxed); }
std::uint32_t PassTarget() { return notes().pass_target.load(kRelaxed); }

void SetViewportRecord(std::uint32_t slot, std::uint32_t first, std::uint32_t second,
                       std::uint32_t third) {
  if (slot >= kViewportSlots) return;
  const std::uint32_t values[3] = {first, second, third};
  for (int i = 0; i < 3; ++i) {
    notes().viewports[slot][i].store(values[i], kRelaxed);
    // Only slot 0 writes the mirror, so ViewportSlotZero() is unaffected by slots 1 to 3.
    if (slot == 0) notes().viewport_zero[i].store(values[i], kRelaxed);
  }
}

ViewportRecord CurrentViewportRecord(std::uint32_t slot) {
  if (slot >= kViewportSlots) return {};
  return Load(notes().viewports[slot]);
}

ViewportRecord ViewportSlotZero() { return Load(notes().viewport_zero); }

void SetRenderTarget(std::uint32_t slot, std::uint32_t object) {
  if (slot >= kRenderTargetSlots) return;
  notes().render_targets[slot].store(object, kRelaxed);
}

std::uint32_t CurrentRenderTarget(std::uint32_t slot) {
  if (slot >= kRenderTargetSlots) return 0;
  return notes().render_targets[slot].load(kRelaxed);
}

}  // namespace sorvane::native_scene
