#pragma once

// Which texture a draw binds for one slot of one item: the guest texture
// object is followed to its current fetch words (its route), the decoded
// entry of those words is served when valid and polled on a schedule for
// changed content, missing and failed keys are asked of the prewarm
// workers, and meanwhile the slot's last good texture or the built-in
// white one is served. A mesh slot that the game briefly rebinds to a
// smaller texture keeps the larger one for a while (the detail hold).
//
// Never waits for a decode and never decodes: at most two 24-byte guarded
// reads and three map look-ups per slot, a fingerprint only when a poll is
// due.
//
// Threads: the "GPU Commands" thread only (routes, holds, the texture
// store and the first-request map are used without locks); the counters
// are atomic because the frame statistics read them.

#include <cstdint>

#include "qel/graphics/native_rhi.h"
#include "renderer/resource_stores.h"

namespace sorvane::native_scene {

// What ResolveSlotTexture serves for: the item's mesh key and retained
// flag, the guest memory base, the current frame and the caller's pending
// flag (false on entry; true when the texture is missing, invalid, demoted
// or unreadable and a fallback was served).
struct SlotServing {
  std::uint32_t mesh_key = 0;
  bool retained = false;
  const std::uint8_t* base = nullptr;
  std::uint64_t frame = 0;
  bool* texture_pending = nullptr;
};

// Slot 0 is the diffuse texture, 1 the lightmap, 2 the macro overlay (the
// two that a near-black decode does not reach while it may still be
// composing). Never null.
const TextureEntry* ResolveSlotTexture(const SlotServing& serving, std::uint32_t object,
                                       std::uint32_t slot);

// The view of the valid entry the object's route names; null for object
// 0, no route, no entry or an invalid entry. Reads no guest memory and
// changes nothing.
qel::graphics::nrhi::TextureView* FindGuestTextureView(std::uint32_t object);

// Set by the frame callback every frame: outside gameplay (menus, front
// end) settled entries are polled every 2 frames instead of 16.
void SetTextureServingGameplay(bool in_gameplay);
bool TextureServingInGameplay();

struct TextureServingCounters {
  std::uint64_t demotions = 0;
  std::uint64_t misses = 0;
  std::uint64_t sticky_serves = 0;
};
TextureServingCounters ReadTextureServingCounters();

}  // namespace sorvane::native_scene
