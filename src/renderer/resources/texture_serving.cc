/*
 * Chooses the texture that each slot of a draw shows this frame and asks for decodes of what is
 * missing or stale. ResolveSlotTexture maps the guest object to a route, then the route's key to a
 * stored entry, whose memory may be polled for changes, and last applies the slot's detail hold. A
 * miss does not wait: the decode is enqueued and white, or the texture the slot held before, is
 * returned until a later frame finds the entry. Routes, entries and holds live in GpuState and are
 * used here without a lock; only the counters and settings of this store are atomic.
 */
#include "renderer/resources/texture_serving.h"

#include <atomic>
#include <cstring>

#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "renderer/frame_diagnostics.h"
#include "renderer/gpu_state.h"
#include "renderer/renderer_state_owner.h"
#include "renderer/resources/prewarm.h"

namespace sorvane::native_scene {

namespace {

// Compared with the whole second fetch word: below 4096 means that bits 12 to 31 are all zero.
constexpr std::uint32_t kDemotedBelow = 4096;
constexpr std::uint64_t kInvalidRetryFrames = 120;
constexpr std::uint64_t kHeldPollFrames = 16;
// Commit counts 0 to 2 are withheld and decoded again, 3 and up are accepted. Poll and
// ResolveSlotTexture share the limit, so a texture that really is dark stops being re-requested at
// the same point at which it starts to be shown.
constexpr std::uint8_t kNearBlackCommitsServedWhite = 2;

// The serving counters and the remaining log lines, a renderer store.
struct TextureServingStore {
  std::atomic<bool> in_gameplay{true};
  std::atomic<std::uint64_t> demotions{0};
  std::atomic<std::uint64_t> misses{0};
  std::atomic<std::uint64_t> sticky_serves{0};
  // Remaining info lines of each kind for the process.
  std::atomic<std::int32_t> redecode_lines{256};
  std::atomic<std::int32_t> near_black_lines{24};
  std::atomic<std::int32_t> hold_lines{24};
};

TextureServingStore& Store() { return RendererStore<TextureServingStore>(); }

// The value before the subtraction decides, so a budget of 24 gives 24 lines. Each call spends
// one, so call it only when the line is otherwise due.
bool TakeLine(std::atomic<std::int32_t>& budget) {
  return budget.fetch_sub(1, std::memory_order_relaxed) > 0;
}

// Width and height are 13-bit fields holding the size minus one: 255 and 127 give 256 x 128 =
// 32,768. The 64-bit product cannot overflow.
std::uint64_t TextureArea(const std::uint32_t words[6]) {
  const std::uint32_t w2 = words[2];
  return std::uint64_t{(w2 & 0x1FFFu) + 1} * std::uint64_t{((w2 >> 13) & 0x1FFFu) + 1};
}

// Counts 0, 1 and 2 wait 2, 4 and 8 frames, so a fresh entry is checked often; after that it is 16
// frames in gameplay and 2 outside it.
std::uint64_t PollInterval(std::uint8_t poll_count) {
  if (poll_count <= 2) return std::uint64_t{2} << poll_count;
  return Store().in_gameplay.load(std::memory_order_relaxed) ? 16 : 2;
}

bool WordsEqual(const std::uint32_t a[6], const std::uint32_t b[6]) {
  return std::memcmp(a, b, 6 * sizeof(std::uint32_t)) == 0;
}

// The object's route after this frame's read; null when it has none.
TextureRoute* Route(const SlotServing& s, std::uint32_t object, bool trace) {
  auto found = GpuState().tex_routes.find(object);
  TextureRoute* route = found == GpuState().tex_routes.end() ? nullptr : &found->second;
  // Retained serving uses the route as it stands and reads no guest memory.
  if (s.retained) return route;
  std::uint32_t words[6];
  // A failed read keeps the last good route, so an object caught in the middle of a rewrite still
  // shows its texture. An object without a route gets null and is tried again at the next call.
  if (ReadTextureWordsStable(s.base, object, words) != TextureWordsRead::kOk) {
    if (trace) {
      QEL_LOG_INFO(qel::log::core(), "tex-trace: f{} obj={:08X} words UNSTABLE (mid-rewrite)",
                   s.frame, object);
    }
    return route;
  }
  if (!route) {
    TextureRoute& created = GpuState().tex_routes[object];
    std::memcpy(created.words, words, sizeof(words));
    created.key = TextureKey(words);
    // A route that starts out demoted is not added to the demotion counter, which counts changes
    // of existing routes only.
    created.demoted = words[1] < kDemotedBelow ? 1 : 0;
    return &created;
  }
  // Words and key change together, so the key stays the one computed from the stored words. A
  // demotion touches neither: the old key goes on naming the last texture until usable words
  // return.
  if (words[1] >= kDemotedBelow) {
    if (!WordsEqual(words, route->words)) {
      if (trace) {
        const std::uint32_t* o = route->words;
        QEL_LOG_INFO(qel::log::core(),
                     "tex-trace: f{} obj={:08X} REROUTE old=[{:08X} {:08X} {:08X} {:08X} {:08X} "
                     "{:08X}] new=[{:08X} {:08X} {:08X} {:08X} {:08X} {:08X}]",
                     s.frame, object, o[0], o[1], o[2], o[3], o[4], o[5], words[0], words[1],
                     words[2], words[3], words[4], words[5]);
      }
      std::memcpy(route->words, words, sizeof(words));
      route->key = TextureKey(words);
    }
    route->demoted = 0;
  } else if (!route->demoted) {
    route->demoted = 1;
    Store().demotions.fetch_add(1, std::memory_order_relaxed);
    if (trace) {
      QEL_LOG_INFO(qel::log::core(),
                   "tex-trace: f{} obj={:08X} DEMOTED (route held, polls suspended)", s.frame,
                   object);
    }
  }
  return route;
}

// A due poll of a valid entry: the game rewrites texture memory in place, so
// a changed payload, an incomplete decode or a near-black one is decoded
// again.
void Poll(const SlotServing& s, std::uint32_t object, const TextureRoute& route,
          TextureEntry& entry, bool trace) {
  // Scheduled before the outcome is known and with the count before its increment, so a first poll
  // at frame 100 puts the next at 102 even when nothing changed.
  entry.next_poll_frame = s.frame + PollInterval(entry.poll_count);
  const std::uint64_t fp = FingerprintTexturePayload(s.base, entry);
  // A fingerprint of 0 means that memory could not be read, which must not count as a change.
  const bool changed = fp != 0 && fp != entry.fingerprint;
  if (trace) {
    QEL_LOG_INFO(qel::log::core(),
                 "tex-trace: f{} obj={:08X} poll key={:016X} fp={:016X} cached={:016X} new={} "
                 "inc={} nb={} cnt={}",
                 s.frame, object, route.key, fp, entry.fingerprint, changed, entry.incomplete,
                 entry.near_black, entry.poll_count);
  }
  if (entry.poll_count <= 2) ++entry.poll_count;
  const bool near_black =
      entry.near_black && entry.near_black_commits <= kNearBlackCommitsServedWhite;
  if (!changed && !entry.incomplete && !near_black) return;
  // The reasons describe the entry's state, so a near-black entry past its commit limit is still
  // logged with nb when another reason triggers the decode.
  const char* fp_reason = changed ? "fp" : "";
  const char* inc_reason = entry.incomplete ? "inc" : "";
  const char* nb_reason = entry.near_black ? "nb" : "";
  if (TakeLine(Store().redecode_lines)) {
    const std::uint32_t* w = entry.words;
    QEL_LOG_INFO(qel::log::core(),
                 "native-scene: texture re-decode key={:016X} reason={}{}{} words=[{:08X} {:08X} "
                 "{:08X} {:08X} {:08X} {:08X}]",
                 route.key, fp_reason, inc_reason, nb_reason, w[0], w[1], w[2], w[3], w[4], w[5]);
  }
  if (trace) {
    QEL_LOG_INFO(qel::log::core(),
                 "tex-trace: f{} obj={:08X} ENQUEUE heal key={:016X} reason={}{}{}", s.frame,
                 object, route.key, fp_reason, inc_reason, nb_reason);
  }
  // The entry stays valid and in use meanwhile. Its fingerprint is not updated here, so until a
  // new decode replaces it the next due poll finds the same difference and asks again.
  EnqueueTextureDecode(route.key, entry.words, 0);
}

// The entry the route names, or white.
const TextureEntry* Entry(const SlotServing& s, std::uint32_t object, TextureRoute* route,
                          bool trace) {
  const TextureEntry* white = &GpuState().white_texture;
  if (!route) {
    *s.texture_pending = true;
    return white;
  }
  auto found = GpuState().tex_store.find(route->key);
  // Retained serving and demoted routes may show what is stored but never request a decode or
  // poll.
  const bool may_ask = !s.retained && !route->demoted;
  if (found == GpuState().tex_store.end()) {
    *s.texture_pending = true;
    if (!may_ask) return white;
    if (trace) {
      QEL_LOG_INFO(qel::log::core(), "tex-trace: f{} obj={:08X} MISS key={:016X} enqueued", s.frame,
                   object, route->key);
    }
    // There is no entry yet to carry a retry frame, so each lookup asks again; the miss counter
    // therefore counts lookups, not distinct textures.
    EnqueueTextureDecode(route->key, route->words, 0);
    Store().misses.fetch_add(1, std::memory_order_relaxed);
    return white;
  }
  TextureEntry& entry = found->second;
  entry.last_used_frame = s.frame;
  if (entry.valid) {
    if (may_ask && s.frame >= entry.next_poll_frame &&
        QEL_FLAG(sorvane_native_render_scene_tex_revalidate)) {
      Poll(s, object, *route, entry, trace);
    }
    return &entry;
  }
  if (may_ask && s.frame >= entry.retry_frame) {
    // Spaces out the requests for a decode that failed: asked at frame 1000, it is not asked again
    // before 1120.
    entry.retry_frame = s.frame + kInvalidRetryFrames;
    EnqueueTextureDecode(route->key, route->words, 0);
  }
  if (trace) {
    QEL_LOG_INFO(qel::log::core(),
                 "tex-trace: f{} obj={:08X} INVALID entry key={:016X} (retry at f{})", s.frame,
                 object, route->key, entry.retry_frame);
  }
  *s.texture_pending = true;
  return white;
}

// A real texture, or the larger one a downgrade hold keeps.
const TextureEntry* Adopt(const SlotServing& s, std::uint32_t object, std::uint32_t slot,
                          const TextureEntry* result, DetailHold& hold, bool trace) {
  const std::int32_t limit = QEL_FLAG(sorvane_native_render_scene_detail_hold);
  const std::uint64_t key = TextureKey(result->words);
  const std::uint64_t area = TextureArea(result->words);
  // Applies only when the new texture is strictly smaller: with 1024 x 1024 held, a 512 x 512 one
  // is put off. A limit of 0 or less turns holding off.
  if (limit > 0 && area < hold.held_area && hold.held_key != 0) {
    auto held = GpuState().tex_store.find(hold.held_key);
    if (held != GpuState().tex_store.end() && held->second.valid) {
      TextureEntry& entry = held->second;
      entry.last_used_frame = s.frame;
      // Between checks the held texture counts as current. A due check every 16 frames drops it
      // when its memory changed or cannot be read, since it would then show outdated content.
      bool current = s.frame < entry.next_poll_frame;
      if (!current) {
        entry.next_poll_frame = s.frame + kHeldPollFrames;
        const std::uint64_t fp = FingerprintTexturePayload(s.base, entry);
        current = fp != 0 && fp == entry.fingerprint;
      }
      if (current) {
        // 0 marks that no hold is running, so the start frame is set once and the time limit is
        // not extended by later frames.
        if (hold.hold_start_frame == 0) {
          hold.hold_start_frame = s.frame;
          if (TakeLine(Store().hold_lines)) {
            QEL_LOG_INFO(qel::log::core(),
                         "native-scene: detail-downgrade HOLD mesh={:08X} slot={} held={:016X} "
                         "bound={:016X} area {} -> {}",
                         s.mesh_key, slot, hold.held_key, key, hold.held_area, area);
          }
        }
        const std::uint64_t held_for = s.frame - hold.hold_start_frame;
        // With a limit of 60 and a start at frame 100, the larger texture is served up to frame
        // 159 and the smaller one is adopted at 160.
        if (held_for < static_cast<std::uint64_t>(limit)) {
          if (trace && held_for % 64 == 0) {
            QEL_LOG_INFO(
                qel::log::core(),
                "tex-trace: f{} slot={} DETAIL-HOLD serving fp={:016X} (bound area {} < {})",
                s.frame, slot, entry.fingerprint, area, hold.held_area);
          }
          return &entry;
        }
      }
    }
  }
  if (trace && hold.held_key != 0 && hold.held_key != key) {
    QEL_LOG_INFO(qel::log::core(),
                 "tex-trace: f{} slot={} ADOPT key {:016X}(area {}) -> {:016X}(area {})", s.frame,
                 slot, hold.held_key, hold.held_area, key, area);
  }
  // Reached for a texture of equal or larger area, a lost or outdated held entry and an expired
  // hold. Resetting the start frame lets a later downgrade begin a full hold again.
  hold.held_key = key;
  hold.held_area = area;
  hold.hold_start_frame = 0;
  // Happens only when the object's own texture is adopted, not while a larger one is served in its
  // place.
  if (!GpuState().tex_first_request.empty()) GpuState().tex_first_request.erase(object);
  return result;
}

}  // namespace

// Returns the white texture or an entry owned by the store, never null. The pending flag can be
// true together with a real texture, when an earlier one is shown during a decode.
const TextureEntry* ResolveSlotTexture(const SlotServing& s, std::uint32_t object,
                                       std::uint32_t slot) {
  *s.texture_pending = false;
  const TextureEntry* white = &GpuState().white_texture;
  const std::uint32_t traced_mesh = MeshTraceKey();
  const bool trace = traced_mesh != 0 && traced_mesh == s.mesh_key;

  const TextureEntry* result = white;
  if (object != 0) result = Entry(s, object, Route(s, object, trace), trace);

  // Slots 1 and 2 serve white for a near-black decode, caught mid-compose or
  // mid-stream, until it has been committed a few times.
  if ((slot == 1 || slot == 2) && result != white && result->valid && result->near_black &&
      result->near_black_commits <= kNearBlackCommitsServedWhite) {
    if (trace) {
      QEL_LOG_INFO(qel::log::core(), "tex-trace: f{} slot={} obj={:08X} NEAR-BLACK -> white",
                   s.frame, slot, object);
    }
    if (TakeLine(Store().near_black_lines)) {
      QEL_LOG_INFO(qel::log::core(),
                   "native-scene: near-black decode obj={:08X} slot={} served as white fallback "
                   "(mid-compose/stream content)",
                   object, slot);
    }
    // Leaves before the hold logic, so the slot's held key survives, and with the pending flag
    // false.
    return white;
  }
  // Retained serving and empty slots neither read nor change the holds.
  if (s.retained || object == 0) return result;

  // The slot takes the low 3 bits and so must be below 8: slot 2 of mesh key 0x10 gives 0x82.
  const std::uint64_t hold_key = std::uint64_t{slot} | (std::uint64_t{s.mesh_key} << 3);
  if (result != white) {
    return Adopt(s, object, slot, result, GpuState().detail_holds[hold_key], trace);
  }
  if (*s.texture_pending) {
    // Uses find, unlike the lookup above, so a slot that never had a texture does not gain an
    // empty hold.
    auto hold = GpuState().detail_holds.find(hold_key);
    if (hold != GpuState().detail_holds.end() && hold->second.held_key != 0) {
      auto held = GpuState().tex_store.find(hold->second.held_key);
      if (held != GpuState().tex_store.end() && held->second.valid) {
        // Marks the shown entry as used, because the lookup of the requested object did not touch
        // it.
        held->second.last_used_frame = s.frame;
        Store().sticky_serves.fetch_add(1, std::memory_order_relaxed);
        if (trace) {
          QEL_LOG_INFO(qel::log::core(),
                       "tex-trace: f{} slot={} STICKY serving key={:016X} (pending {:08X})",
                       s.frame, slot, hold->second.held_key, object);
        }
        return &held->second;
      }
    }
  }
  if (trace) {
    QEL_LOG_INFO(qel::log::core(), "tex-trace: f{} slot={} serving WHITE (req {:08X})", s.frame,
                 slot, object);
  }
  return white;
}

// A pure lookup: it requests no decode, polls nothing and does not mark the entry as used, so null
// may just mean that the texture is not decoded yet.
qel::graphics::nrhi::TextureView* FindGuestTextureView(std::uint32_t object) {
  if (object == 0) return nullptr;
  auto route = GpuState().tex_routes.find(object);
  if (route == GpuState().tex_routes.end()) return nullptr;
  auto entry = GpuState().tex_store.find(route->second.key);
  if (entry == GpuState().tex_store.end() || !entry->second.valid) return nullptr;
  return entry->second.view;
}

bool TextureServingInGameplay() { return Store().in_gameplay.load(std::memory_order_relaxed); }

// Affects intervals computed from now on; a poll already scheduled keeps its frame.
void SetTextureServingGameplay(bool gameplay) {
  Store().in_gameplay.store(gameplay, std::memory_order_relaxed);
}

// Three separate relaxed loads, so the values need not belong to the same moment.
TextureServingCounters ReadTextureServingCounters() {
  TextureServingCounters counters;
  counters.demotions = Store().demotions.load(std::memory_order_relaxed);
  counters.misses = Store().misses.load(std::memory_order_relaxed);
  counters.sticky_serves = Store().sticky_serves.load(std::memory_order_relaxed);
  return counters;
}

}  // namespace sorvane::native_scene
