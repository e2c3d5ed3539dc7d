/*
 * Finds the texture for a 2D draw and decides whether its decode may run now or goes to a worker.
 * BeginResolve2dFrame opens a frame with a time budget, Resolve2dTexture looks up the shared
 * texture store and spends that budget, and EndResolve2dFrame closes it; outside an open frame the
 * white texture is the answer. Entries are fingerprinted again at intervals to notice changed
 * content, and failed ones are retried with growing delays. ResolveMoviePlanes uses the same path
 * for the three planes of a video frame. The counters are atomics, while the frame state belongs
 * to one thread.
 */
#include "renderer/overlay/overlay_textures.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "capture/link_slot.h"
#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "renderer/frame_stats.h"
#include "renderer/gpu_state.h"
#include "renderer/renderer_state_owner.h"
#include "renderer/resources/prewarm.h"
#include "renderer/resources/texture_lifetime.h"

namespace sorvane::native_scene {

namespace nrhi = qel::graphics::nrhi;

namespace {

// Full-screen art may overdraw the budget by up to 4 ms.
constexpr std::uint64_t kFullScreenPixels = 460'000;
constexpr std::int64_t kFullScreenOverdrawNs = -3'999'999;
constexpr std::uint64_t kHealLogPixels = 32'768;
constexpr std::uint32_t kHealLogLines = 64;
constexpr std::int64_t kSlowDecodeNs = 3'000'000;
// Bounds both the set of failed keys and the log: each key gets one line, and after 32 keys
// further failures are silent.
constexpr std::size_t kFailedKeyLimit = 32;
constexpr std::uint64_t kMenuRecheckFrames = 2;
constexpr std::uint64_t kGameplayRecheckFrames = 16;
constexpr std::uint64_t kHealRecheckFrames = 2;
// Kept below 255 so that the count fits the entry's 8-bit field without wrapping back to zero.
constexpr std::uint8_t kMaxDecodeFailures = 250;
constexpr std::uint64_t kMaxRetryDelayFrames = 120;
constexpr std::uint8_t kUrgent = 1;

// The 2D frame's budget, failed and traced keys, the decode counters, the
// thumbnail log and the hooks, a renderer store (`thumbnail_mutex` guards
// `thumbnail_log`).
struct OverlayTexturesStore {
  // "GPU Commands" only.
  Resolve2dFrame frame_context;
  bool frame_open = false;
  std::int64_t budget_ns = 0;
  std::uint32_t heal_lines = 0;
  std::unordered_set<std::uint64_t> failed_keys;
  std::unordered_set<std::uint64_t> trace_keys;

  std::atomic<std::uint64_t> inline_ns_sum{0};
  std::atomic<std::uint64_t> inline_count{0};
  std::atomic<std::uint64_t> inline_ns_max{0};
  std::atomic<std::uint64_t> async_heals{0};
  std::atomic<std::uint64_t> async_first_sightings{0};
  std::atomic<std::uint64_t> slow_decodes{0};

  std::mutex thumbnail_mutex;
  std::unordered_map<std::uint32_t, std::uint64_t> thumbnail_log;  // guarded by thumbnail_mutex

  // Read only on the rare paths (a slow decode's line, an inline heal).
  LinkSlot<Overlay2dTextureHooks> hooks;
};

OverlayTexturesStore& Store() { return RendererStore<OverlayTexturesStore>(); }

// A failed exchange reloads `seen`, so the loop ends as soon as another thread has stored a value
// at least as large.
void RaiseMax(std::atomic<std::uint64_t>& max, std::uint64_t value) {
  std::uint64_t seen = max.load(std::memory_order_relaxed);
  while (value > seen && !max.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// Charges an inline decode or update to the budget and the statistics.
void ChargeInline(std::int64_t elapsed_ns) {
  const std::int64_t ns = std::max<std::int64_t>(elapsed_ns, 0);
  // The budget may go below zero; later resolves compare it with zero, or with the overdraw limit
  // for full-screen art.
  Store().budget_ns -= ns;
  Store().inline_ns_sum.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
  Store().inline_count.fetch_add(1, std::memory_order_relaxed);
  RaiseMax(Store().inline_ns_max, static_cast<std::uint64_t>(ns));
  WindowStatistic(WindowStat::kDecodeTex).Add(static_cast<std::uint64_t>(ns));
}

// The frames a failed entry waits before its next decode: 8, 16, 32, 64,
// then 120 for each later failure.
std::uint64_t RetryDelay(std::uint32_t failures) {
  // `failures` must be at least 1, since 0 - 1 would wrap around. The shift is capped at 4, so a
  // fifth failure gives 8 << 4 = 128, which the outer minimum cuts to 120.
  return std::min<std::uint64_t>(8ull << std::min<std::uint32_t>(failures - 1, 4),
                                 kMaxRetryDelayFrames);
}

// Takes the earlier count as an argument because a retry has already erased the entry that held
// it; without it each failure would look like the first and the delay would stay at 8 frames.
void CountFailure(TextureEntry& entry, std::uint8_t failures_before, std::uint64_t frame) {
  const std::uint32_t count = std::min<std::uint32_t>(failures_before + 1u, kMaxDecodeFailures);
  entry.decode_failures = static_cast<std::uint8_t>(count);
  entry.retry_frame = frame + RetryDelay(count);
}

// Null until the white texture is ready, so callers have to accept null even from this fallback.
const TextureEntry* White() {
  return GpuState().white_texture_ready ? &GpuState().white_texture : nullptr;
}

double Ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }
double Ms(std::uint64_t ns) { return static_cast<double>(ns) / 1e6; }

// Large full-screen art may overdraw the budget before it is deferred.
bool FullScreenOverdraw(std::uint64_t pixels) {
  // An 800 x 600 picture has 480,000 pixels and qualifies. It may still decode inline with the
  // budget at -3 ms, but not at -4 ms.
  return pixels >= kFullScreenPixels && Store().budget_ns >= kFullScreenOverdrawNs;
}

// Decodes `fetch` inline into a fresh entry, charging the budget.
TextureEntry DecodeInline(const std::uint32_t (&fetch)[6], std::uint64_t key, bool forced,
                          std::uint32_t width, std::uint32_t height) {
  TextureEntry entry;
  const std::int64_t start = StoreNanoseconds();
  // The decoder fills `entry` directly; storing it, counting a failure and setting the next check
  // are left to Resolve2dTexture.
  const bool ok = GetResourceDecoders().decode_texture(
      *Store().frame_context.context, Store().frame_context.base, fetch, 0, entry, nullptr);
  const std::int64_t elapsed = StoreNanoseconds() - start;
  ChargeInline(elapsed);
  if (!ok) entry.valid = 0;
  // If the decoder left the words unset, the fetch is recorded so that the entry still says what
  // it was made from.
  if (entry.words[1] == 0) std::memcpy(entry.words, fetch, sizeof(entry.words));
  if (elapsed > kSlowDecodeNs) {
    const std::uint64_t n = Store().slow_decodes.fetch_add(1, std::memory_order_relaxed);
    // Logs the first 24 slow decodes and then each 256th, so that a long run of them doesn't flood
    // the log.
    if (n < 24 || n % 256 == 0) {
      const DecodeTimes phases = Store().hooks.Get().last_decode_phases();
      QEL_LOG_INFO(qel::log::core(),
                   "native-scene: SLOW inline 2D decode {:.1f}ms (copy {:.1f} create {:.1f} gen "
                   "{:.1f}) {}x{} fetch=[{:08X} {:08X} {:08X}] forced={} (n={})",
                   Ms(elapsed), Ms(phases.copy_ns), Ms(phases.create_ns), Ms(phases.gen_ns), width,
                   height, fetch[0], fetch[1], fetch[2], forced ? 1 : 0, n);
    }
  }
  if (!entry.valid && Store().failed_keys.size() < kFailedKeyLimit &&
      Store().failed_keys.insert(key).second) {
    QEL_LOG_INFO(qel::log::core(),
                 "native-scene: 2D texture decode FAILED fetch=[{:08X} {:08X} {:08X} {:08X} "
                 "{:08X} {:08X}]",
                 fetch[0], fetch[1], fetch[2], fetch[3], fetch[4], fetch[5]);
  }
  return entry;
}

// Logs what was served next to the fingerprint of the memory as it is now, and marks a difference
// as STALE. The last combined value is kept per address word, so a line appears only when either
// side has changed.
void ThumbnailTrace(const TextureEntry& entry, std::uint64_t key, std::uint32_t width,
                    std::uint32_t height, std::uint32_t word1) {
  const std::uint64_t live = FingerprintTexturePayload(Store().frame_context.base, entry);
  const std::uint64_t value = entry.fingerprint ^ (live * 3);
  {
    // The lock covers just the map and is released before the log line is written.
    std::lock_guard<std::mutex> lock(Store().thumbnail_mutex);
    auto [it, inserted] = Store().thumbnail_log.try_emplace(word1, value);
    if (!inserted && it->second == value) return;
    it->second = value;
  }
  QEL_LOG_INFO(qel::log::core(),
               "2d-thumb: f{} w1={:08X} {}x{} key={:016X} served_fp={:016X} live_fp={:016X}{} "
               "valid={} inc={} recheck=f{}",
               Store().frame_context.native_frame, word1, width, height, key, entry.fingerprint,
               live, live != 0 && live != entry.fingerprint ? " STALE" : "", entry.valid,
               entry.incomplete, entry.next_poll_frame);
}

}  // namespace

// Parses the setting as hexadecimal with an optional 0x prefix, so "0x1F" gives 31. Empty text,
// trailing characters or overflow give 0, which Resolve2dTexture treats as tracing off.
std::uint32_t Traced2dWord() {
  const std::string text = QEL_FLAG(sorvane_native_render_scene_trace_2d).get();
  std::string_view digits(text);
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
  }
  std::uint32_t word = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), word, 16);
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  return word;
}

void BeginResolve2dFrame(const Resolve2dFrame& frame) {
  Store().frame_context = frame;
  // Without a context or a device the frame stays closed, and Resolve2dTexture answers before it
  // would dereference either.
  Store().frame_open = frame.context && frame.context->device;
  Store().budget_ns = kFrameInlineBudgetNs;
}

// Drops the borrowed context pointer so that nothing can use it after the frame has ended.
void EndResolve2dFrame() {
  Store().frame_context = Resolve2dFrame{};
  Store().frame_open = false;
}

std::int64_t Resolve2dBudgetNs() { return Store().budget_ns; }

// Has three stages: refresh a known entry that is due, retry a failed one whose delay has passed,
// or decode a missing one. A null result means nothing can be drawn yet, either because a worker
// has the job or because the white texture isn't ready. `forced` rules out the worker altogether;
// `must_inline` has the decode done here whatever the budget.
const TextureEntry* Resolve2dTexture(const std::uint32_t (&fetch)[6], bool forced,
                                     bool must_inline) {
  if ((fetch[0] & 3u) != 2u || fetch[1] == 0) return White();
  // A type-2 fetch has bit 0 of word 0 clear, so the store's key is the
  // 2D key.
  const std::uint64_t key = TextureKey(fetch);
  const bool traced =
      Store().frame_context.traced_word1 != 0 && fetch[1] == Store().frame_context.traced_word1;
  if (traced) Store().trace_keys.insert(key);
  if (!Store().frame_open) return White();

  const std::uint64_t frame = Store().frame_context.native_frame;
  // Word 2 holds width and height minus one in 13 bits each: 0x0059E4FF has 1279 in the low field
  // and 719 in the next, hence 1280 x 720.
  const std::uint32_t width = (fetch[2] & 0x1FFFu) + 1;
  const std::uint32_t height = ((fetch[2] >> 13) & 0x1FFFu) + 1;
  const std::uint64_t pixels = std::uint64_t{width} * height;
  const std::int32_t async_px = QEL_FLAG(sorvane_native_render_scene_2d_async_px);
  // A threshold below 1 turns the worker route off, and textures up to the threshold are decoded
  // here even with the budget spent.
  const bool async_eligible = !forced && async_px >= 1 && pixels > std::uint64_t(async_px);
  const bool revalidate = QEL_FLAG(sorvane_native_render_scene_tex_revalidate);
  nrhi::Device* device = Store().frame_context.context->device;

  TextureStore& store = GpuState().tex_store;
  auto found = store.find(key);
  bool erased = false;
  std::uint8_t failures_before = 0;
  if (found != store.end()) {
    TextureEntry& entry = found->second;
    entry.last_used_frame = frame;
    if (entry.valid && frame >= entry.next_poll_frame) {
      // Fingerprinting reads the texture's memory, so it happens only when the check is due. A
      // live value of 0 isn't taken as a change, whereas an incomplete entry is refreshed even if
      // the fingerprints agree.
      const std::uint64_t live =
          revalidate ? FingerprintTexturePayload(Store().frame_context.base, entry) : 0;
      const bool changed =
          revalidate && ((live != 0 && live != entry.fingerprint) || entry.incomplete != 0);
      if (changed) {
        // Small, forced or must-inline textures are refreshed here in any case; others need budget
        // left or the full-screen allowance.
        const bool inline_route =
            must_inline || !async_eligible || Store().budget_ns > 0 || FullScreenOverdraw(pixels);
        if (pixels >= kHealLogPixels && Store().heal_lines < kHealLogLines) {
          ++Store().heal_lines;
          QEL_LOG_INFO(qel::log::core(),
                       "native-scene: 2D content heal {}x{} key={:016X} fp {:016X}->{:016X} "
                       "inc={} route={}",
                       width, height, key, entry.fingerprint, live, entry.incomplete,
                       inline_route ? "inline" : "async");
        }
        if (inline_route) {
          const Overlay2dTextureHooks h = Store().hooks.Get();
          const std::int64_t start = StoreNanoseconds();
          const bool updated =
              h.update_in_place(*Store().frame_context.context, Store().frame_context.base, entry);
          // A successful update keeps the entry and its place in the store, so it can be returned
          // at once after the next check has been set.
          if (updated) {
            ChargeInline(StoreNanoseconds() - start);
            entry.next_poll_frame =
                frame +
                (Store().frame_context.menu_context ? kMenuRecheckFrames : kGameplayRecheckFrames);
            return entry.valid ? &entry : White();
          }
          if (traced) {
            QEL_LOG_INFO(qel::log::core(),
                         "2d-trace: f{} key={:016X} inplace update REFUSED - retire + fresh decode",
                         frame, key);
          }
          // The GPU objects are released through `entry` before the erase, which ends that
          // reference. `erased` then forces a decode below even with no budget, because the old
          // picture can no longer be shown.
          ReleaseTextureEntry(device, entry);
          store.erase(found);
          found = store.end();
          erased = true;
        } else {
          // The old content is still returned at the end of the function, so the draw shows a
          // stale picture rather than none while the worker runs. The short recheck picks up the
          // result or asks again.
          EnqueueTextureDecode(key, fetch, kUrgent);
          entry.next_poll_frame = frame + kHealRecheckFrames;
          Store().async_heals.fetch_add(1, std::memory_order_relaxed);
          FrameCount(FrameCounter::k2dAsyncStale).fetch_add(1, std::memory_order_relaxed);
        }
      } else if (revalidate) {
        entry.next_poll_frame =
            frame +
            (Store().frame_context.menu_context ? kMenuRecheckFrames : kGameplayRecheckFrames);
      }
    } else if (!entry.valid && frame >= entry.retry_frame) {
      // A failed decode is tried again once its backoff has passed.
      failures_before = entry.decode_failures;
      // Out of budget, the retry goes to the worker and the failed entry stays in the store.
      if (Store().budget_ns <= 0 && async_eligible && !must_inline && !FullScreenOverdraw(pixels)) {
        // The worker's commit counts the outcome; until then the request
        // is not repeated.
        EnqueueTextureDecode(key, fetch, kUrgent);
        // The count is raised to at least 1 because RetryDelay subtracts 1 from it.
        entry.retry_frame = frame + RetryDelay(std::max<std::uint32_t>(failures_before, 1));
        return White();
      }
      ReleaseTextureEntry(device, entry);
      store.erase(found);
      found = store.end();
      erased = true;
    }
  }

  if (found == store.end()) {
    // A first sighting has no older picture to show, so the result is null and the caller skips
    // the draw instead of flashing white. `erased` excludes textures that were in the store a
    // moment ago.
    if (Store().budget_ns <= 0 && !erased && async_eligible && !must_inline &&
        !FullScreenOverdraw(pixels)) {
      EnqueueTextureDecode(key, fetch, kUrgent);
      Store().async_first_sightings.fetch_add(1, std::memory_order_relaxed);
      FrameCount(FrameCounter::k2dAsyncSkip).fetch_add(1, std::memory_order_relaxed);
      if (traced) {
        QEL_LOG_INFO(qel::log::core(), "2d-trace: f{} key={:016X} SKIP (async first sight)", frame,
                     key);
      }
      return nullptr;
    }
    TextureEntry entry = DecodeInline(fetch, key, forced, width, height);
    if (!entry.valid) {
      // Failed entries are stored as well, so the next resolve finds the retry frame and doesn't
      // decode again at once.
      CountFailure(entry, failures_before, frame);
    } else {
      entry.upload_frame = frame;
      entry.next_poll_frame = frame + (Store().frame_context.menu_context ? kMenuRecheckFrames
                                                                          : kGameplayRecheckFrames);
    }
    // Barriers the decode has queued go out here, ahead of the draw that will sample the texture.
    if (Store().frame_context.context->cmd) Store().frame_context.context->cmd->FlushBarriers();
    entry.last_used_frame = frame;
    if (traced) {
      QEL_LOG_INFO(qel::log::core(),
                   "2d-trace: f{} key={:016X} INLINE decode valid={} inc={} fp={:016X}", frame, key,
                   entry.valid, entry.incomplete, entry.fingerprint);
    }
    found = store.insert_or_assign(key, std::move(entry)).first;
  }

  // The returned pointer refers to the entry inside the store, so it must not be kept beyond that
  // entry's removal.
  const TextureEntry& entry = found->second;
  if (traced || (Store().frame_context.menu_context && pixels > 32'767)) {
    ThumbnailTrace(entry, key, width, height, fetch[1]);
  }
  return entry.valid ? &entry : White();
}

// `state` is the caller's memo: 0 means not tried, -1 failed and 1 resolved. Only 0 does any work,
// so repeated calls reuse the outcome, and `planes` must be kept alongside `state` for that to
// hold.
bool ResolveMoviePlanes(int& state, const std::array<MovieFrameSlot, kMovieFrameSlotCount>& slots,
                        std::int64_t now_ns, MoviePlaneViews& planes) {
  if (state == 0) {
    // Failure is recorded first, so each early exit leaves the attempt marked as done.
    state = -1;
    const MovieFrameSlot* newest = nullptr;
    for (const MovieFrameSlot& slot : slots) {
      if (slot.key == 0 || slot.published_ns < 0) continue;
      if (now_ns - slot.published_ns >= kMovieSlotFreshNs) continue;
      // The strict comparison keeps the earlier slot when two have the same publish time.
      if (!newest || slot.published_ns > newest->published_ns) newest = &slot;
    }
    if (!newest) return false;
    nrhi::TextureView* views[3] = {};
    int resolved = 0;
    for (int plane = 0; plane < 3; ++plane) {
      std::uint32_t words[6];
      std::memcpy(words, newest->planes[plane], sizeof(words));
      auto found = GpuState().tex_store.find(TextureKey(words));
      // Movie planes change every frame: revalidate at this resolve.
      if (found != GpuState().tex_store.end()) found->second.next_poll_frame = 0;
      // Forced, so all three planes are decoded or updated here even with the budget spent; a
      // plane handed to the worker could belong to a different picture than the others.
      const TextureEntry* entry = Resolve2dTexture(words, true, false);
      // The white texture means that the plane failed, and mixing it with real planes would give
      // wrong colours, so the whole frame is given up.
      if (!entry || entry == &GpuState().white_texture) break;
      views[plane] = entry->view;
      if (!entry->texture) break;
      ++resolved;
    }
    // `planes` is written only when all three resolved, so a partial result never reaches the
    // caller.
    if (resolved == 3) {
      state = 1;
      planes = {views[0], views[1], views[2]};
    }
  }
  return state == 1 && planes.y;
}

void SetOverlay2dTextureHooks(const Overlay2dTextureHooks& replacement) {
  const Overlay2dTextureHooks built_in;
  Overlay2dTextureHooks whole = replacement;
  KeepLeastForm(whole.update_in_place, built_in.update_in_place);
  KeepLeastForm(whole.last_decode_phases, built_in.last_decode_phases);
  Store().hooks.Set(whole);
}

// Each counter is loaded on its own, so the values may come from slightly different moments and a
// mean of sum and count is approximate.
Resolve2dCounters ReadResolve2dCounters() {
  Resolve2dCounters counters;
  counters.inline_ns_sum = Store().inline_ns_sum.load(std::memory_order_relaxed);
  counters.inline_count = Store().inline_count.load(std::memory_order_relaxed);
  counters.inline_ns_max = Store().inline_ns_max.load(std::memory_order_relaxed);
  counters.async_heals = Store().async_heals.load(std::memory_order_relaxed);
  counters.async_first_sightings = Store().async_first_sightings.load(std::memory_order_relaxed);
  counters.slow_decodes = Store().slow_decodes.load(std::memory_order_relaxed);
  return counters;
}

// Knows the keys that Resolve2dTexture noted when a fetch matched the traced word. The set isn't
// locked, so this belongs on the thread that resolves.
bool Is2dTraceKey(std::uint64_t key) { return Store().trace_keys.count(key) != 0; }

}  // namespace sorvane::native_scene
