/*
 * Serves a decoded texture for captured fetch words from the texture store, queueing decodes as
 * needed. A valid entry is returned at once and recorded as the site's latest key. Otherwise the
 * key recorded for that site earlier gives a fallback, and null is the last resort.
 */
#include "renderer/scene/scene_item_words.h"

#include <atomic>

#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "renderer/frame_stats.h"
#include "renderer/gpu_state.h"
#include "renderer/renderer_state_owner.h"
#include "renderer/resources/prewarm.h"
#include "renderer/resources/texture_serving.h"

namespace sorvane::native_scene {

namespace {

// A decode asked for at frame 100 for an entry that is not valid is asked for again from frame
// 130.
constexpr std::uint64_t kRetryFrames = 30;
constexpr std::uint64_t kPlaceholderLines = 24;

// Placeholder lines written, a renderer store.
struct WordTexturesStore {
  std::atomic<std::uint64_t> placeholder_lines{0};
};

WordTexturesStore& Store() { return RendererStore<WordTexturesStore>(); }

}  // namespace

const TextureEntry* ServeWordTexture(const std::uint32_t (&words)[6], std::uint64_t site,
                                     bool retained, const std::uint8_t* guest_memory,
                                     std::uint64_t frame_number) {
  const std::uint64_t key = TextureKey(words);
  auto found = GpuState().tex_store.find(key);
  TextureEntry* entry = found == GpuState().tex_store.end() ? nullptr : &found->second;
  if (entry) {
    entry->last_used_frame = frame_number;
    if (entry->valid && frame_number >= entry->next_poll_frame &&
        QEL_FLAG(sorvane_native_render_scene_tex_revalidate)) {
      // The next check is set before the fingerprint is taken, so the payload is read once in 16
      // frames in gameplay and once in 2 otherwise.
      entry->next_poll_frame = frame_number + (TextureServingInGameplay() ? 16 : 2);
      const std::uint64_t fingerprint = FingerprintTexturePayload(guest_memory, *entry);
      if (entry->poll_count < 3) ++entry->poll_count;
      // A zero fingerprint does not count as a change, but an incomplete entry is queued again at
      // each check. The old texture is still served below meanwhile.
      if ((fingerprint != 0 && fingerprint != entry->fingerprint) || entry->incomplete)
        EnqueueTextureDecode(key, entry->words, 0);
    }
    if (entry->valid) {
      GpuState().decal_placeholders[site] = key;
      return entry;
    }
    if (!retained && frame_number >= entry->retry_frame) {
      EnqueueTextureDecode(key, words, 0);
      entry->retry_frame = frame_number + kRetryFrames;
    }
  } else if (!retained) {
    EnqueueTextureDecode(key, words, 0);
  }
  if (auto held = GpuState().decal_placeholders.find(site);
      held != GpuState().decal_placeholders.end() && held->second != key) {
    // The site holds a key rather than a pointer, so an entry gone from the store is simply not
    // found.
    auto previous = GpuState().tex_store.find(held->second);
    if (previous != GpuState().tex_store.end() && previous->second.valid) {
      previous->second.last_used_frame = frame_number;
      FrameCount(FrameCounter::kServeAdStale).fetch_add(1, std::memory_order_relaxed);
      return &previous->second;
    }
  }
  FrameCount(FrameCounter::kServeAdNone).fetch_add(1, std::memory_order_relaxed);
  // Retained items are tested first, so they do not use up the 24 log lines.
  if (!retained &&
      Store().placeholder_lines.fetch_add(1, std::memory_order_relaxed) < kPlaceholderLines) {
    QEL_LOG_INFO(qel::log::core(),
                 "native-scene: ad/decal words site={:X} fkey={:016X} -> placeholder (no decode "
                 "yet) words=[{:08X} {:08X} {:08X} {:08X} {:08X} {:08X}]",
                 site, key, words[0], words[1], words[2], words[3], words[4], words[5]);
  }
  return nullptr;
}

}  // namespace sorvane::native_scene
