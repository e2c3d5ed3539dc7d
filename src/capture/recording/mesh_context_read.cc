// The MeshContext read: the decoded mesh through the decode cache, the
// fetch constants the game binds in place of an item's own textures, and
// the MeshContext's draw ranges.

#include <cstring>
#include <mutex>
#include <optional>

#include "capture/capture_stats.h"
#include "capture/guest/guarded_guest_read.h"
#include "capture/guest/guest_value_reads.h"
#include "capture/recording/capture_store.h"
#include "capture/scene_frame.h"
#include "capture/stores/mesh_decode_cache.h"
#include "capture/stores/mesh_decoder.h"
#include "capture/stores/native_scene_settings.h"
#include "qel/core/byte_order.h"
#include "qel/core/cvar.h"

namespace sorvane::native_scene {

namespace {

// The MeshContext's words read here, in one guarded copy: the holder
// (whose first word is the mesh), the draw-range count and the records.
constexpr std::uint32_t kContextHolder = 0x00;
constexpr std::uint32_t kContextRangeCount = 0x38;  // u16
constexpr std::uint32_t kContextRanges = 0x48;
constexpr std::uint32_t kContextBytes = 0x4C;
constexpr std::uint32_t kMaxRanges = 512;
constexpr std::uint32_t kRangeBytes = 16;

constexpr std::uint32_t kMeshIndexBuffer = 0x30;
constexpr std::uint32_t kMeshVertexBuffer = 0x34;
// A buffer object's data address, byte size and size word (the vertex
// bytes or the index count).
constexpr std::uint32_t kBufferWords = 0x18;

constexpr std::uint64_t kRevalidateFrames = 4;
constexpr std::uint64_t kExpireFrames = 32;
constexpr std::uint64_t kExpireFramesWithoutDiffuse = 2;
constexpr std::size_t kMaxCacheEntries = 0x4000;

// A texture object's own fetch words 0..2 at +0x1C.
constexpr std::uint32_t kTextureFetch = 0x1C;
constexpr std::uint32_t kFetchTypeTexture = 2;
constexpr std::uint32_t kSmallTexture = 32;

struct Fetch {
  std::uint32_t type = 0;
  std::uint32_t base = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
Fetch FromWords(const std::uint32_t* w) {
  return {w[0] & 3u, w[1] & 0x1FFFF000u, (w[2] & 0x1FFFu) + 1, ((w[2] >> 13) & 0x1FFFu) + 1};
}
std::optional<Fetch> ReadTextureFetch(const std::uint8_t* base, std::uint32_t texture) {
  if (texture < kGuestReadFloor) return std::nullopt;
  std::uint8_t bytes[12];
  if (!ReadGuestBytes(base, texture + kTextureFetch, bytes, sizeof(bytes))) return std::nullopt;
  const std::uint32_t w[3] = {qel::LoadBigEndian<std::uint32_t>(bytes),
                              qel::LoadBigEndian<std::uint32_t>(bytes + 4),
                              qel::LoadBigEndian<std::uint32_t>(bytes + 8)};
  return FromWords(w);
}

// A mesh's buffer objects (mesh +0x30, +0x34) and each one's data words.
struct MeshBufferWords {
  std::uint8_t objects[8];
  std::uint8_t words[2][12];  // the vertex buffer's, the index buffer's
};

// Whether the cached item describes the buffers of `read`.
bool WordsMatch(const MeshBufferWords& read, const CapturedItem& cached) {
  const std::uint32_t ib = qel::LoadBigEndian<std::uint32_t>(read.objects);
  const std::uint32_t vb = qel::LoadBigEndian<std::uint32_t>(read.objects + 4);
  const auto address = [](const std::uint8_t* w) {
    return qel::LoadBigEndian<std::uint32_t>(w) & ~3u;
  };
  const auto size = [](const std::uint8_t* w) { return qel::LoadBigEndian<std::uint32_t>(w + 8); };
  return vb == cached.vb_obj && ib == cached.ib_obj && address(read.words[0]) == cached.vb_addr &&
         size(read.words[0]) == cached.vb_bytes && address(read.words[1]) == cached.ib_addr &&
         size(read.words[1]) == cached.ib_count;
}

// Whether the cached item still describes the mesh's buffers.
bool EntryMatches(const std::uint8_t* base, std::uint32_t mesh, const CapturedItem& cached) {
  static_assert(kMeshVertexBuffer == kMeshIndexBuffer + 4);
  std::uint8_t objects[8];
  if (!ReadGuestBytes(base, mesh + kMeshIndexBuffer, objects, sizeof(objects))) return false;
  const std::uint32_t ib = qel::LoadBigEndian<std::uint32_t>(objects);
  const std::uint32_t vb = qel::LoadBigEndian<std::uint32_t>(objects + 4);
  if (vb != cached.vb_obj || ib != cached.ib_obj) return false;
  // Both buffer objects' words under one guard.
  std::uint8_t words[2][12];
  const GuestSpan spans[2] = {{vb + kBufferWords, words[0], 12}, {ib + kBufferWords, words[1], 12}};
  if (vb < kGuestReadFloor || ib < kGuestReadFloor || !ReadGuestGather(base, spans, 2)) {
    return false;
  }
  const auto address = [](const std::uint8_t* w) {
    return qel::LoadBigEndian<std::uint32_t>(w) & ~3u;
  };
  const auto size = [](const std::uint8_t* w) { return qel::LoadBigEndian<std::uint32_t>(w + 8); };
  return address(words[0]) == cached.vb_addr && size(words[0]) == cached.vb_bytes &&
         address(words[1]) == cached.ib_addr && size(words[1]) == cached.ib_count;
}

class PerfTimer {
 public:
  explicit PerfTimer(std::atomic<std::uint64_t>& total,
                     std::atomic<std::uint64_t>* maximum = nullptr)
      : total_(total), maximum_(maximum) {
    if (QEL_FLAG(sorvane_native_render_scene_perf_items)) start_ = CaptureClockNs();
  }
  ~PerfTimer() {
    if (start_ < 0) return;
    const std::int64_t elapsed = CaptureClockNs() - start_;
    const std::uint64_t ns = elapsed > 0 ? std::uint64_t(elapsed) : 0;
    total_.fetch_add(ns, std::memory_order_relaxed);
    if (maximum_ != nullptr) NoteMaximum(*maximum_, ns);
  }
  PerfTimer(const PerfTimer&) = delete;
  PerfTimer& operator=(const PerfTimer&) = delete;

 private:
  std::atomic<std::uint64_t>& total_;
  std::atomic<std::uint64_t>* maximum_;
  std::int64_t start_ = -1;
};

enum class Lookup { kHit, kMiss, kFailed };

// A usable cache entry handed to `take` under the mutex, fingerprinted
// again first when due (on every lookup for skinned items and garments).
template <typename Matches, typename Take>
Lookup LookUp(const std::uint8_t* base, std::uint32_t mesh, std::uint64_t frame, Matches&& matches,
              Take&& take) {
  CaptureStats& stats = capture_stats();
  PerfTimer timer(stats.lookup_time_ns, &stats.lookup_time_max_ns);
  MeshDecodeCache& cache = GetMeshDecodeCache();
  std::lock_guard lock(cache.mutex);
  const auto found = cache.entries.find(mesh);
  if (found == cache.entries.end()) return Lookup::kMiss;
  MeshDecodeCacheEntry& entry = found->second;
  if (frame >= entry.expire_at_frame) return Lookup::kMiss;  // overwritten at the insertion
  const bool revalidate =
      entry.item.skinned || entry.item.ropa || frame >= entry.revalidate_at_frame;
  if (!matches(entry.item)) {
    cache.entries.erase(found);
    return Lookup::kMiss;
  }
  if (revalidate) {
    PerfTimer revalidate_timer(stats.revalidate_time_ns);
    // Recomputed on the entry itself: a match leaves `fp` as it was, and a
    // mismatch erases the entry.
    const std::uint64_t expected = entry.item.fp;
    if (!ComputeItemFingerprint(base, entry.item) || entry.item.fp != expected) {
      stats.decode_failures.fetch_add(1, std::memory_order_relaxed);
      cache.entries.erase(found);
      return Lookup::kFailed;
    }
    entry.revalidate_at_frame = frame + kRevalidateFrames;
  }
  take(entry.item);
  stats.cache_hits.fetch_add(1, std::memory_order_relaxed);
  return Lookup::kHit;
}

// The slot-1 fetch constant for a small diffuse (or a decal) that
// the game replaces by a larger bound texture.
void SubstituteFetch(const std::uint8_t* base, CapturedItem& item) {
  if (item.env_kind == kNotEnvironment || item.diffuse == 0 || item.lightmap == 0) return;
  PerfTimer timer(capture_stats().fetch_time_ns);
  FetchSnapshot snapshot;
  {
    CaptureStore& store = GetCaptureStore();
    std::lock_guard lock(store.mutex);
    const auto found = store.fetch_snapshots.find(ItemDrawKey(item));
    if (found == store.fetch_snapshots.end()) return;
    snapshot = found->second;
  }
  const Fetch s0 = FromWords(snapshot.slot0);
  const Fetch s1 = FromWords(snapshot.slot1);
  const std::optional<Fetch> diffuse = ReadTextureFetch(base, item.diffuse);
  const bool in_slot0 = s0.type == kFetchTypeTexture && s1.type == kFetchTypeTexture && diffuse &&
                        diffuse->base == s0.base;
  for (const std::uint32_t other : {item.detail_tex, item.specular_tex, item.normal_tex}) {
    const std::optional<Fetch> fetch = ReadTextureFetch(base, other);
    if (fetch && fetch->base == s1.base) return;
  }
  if (!in_slot0 || (s1.width < kSmallTexture && s1.height < kSmallTexture)) return;
  if (item.env_kind != kEnvironmentDecal) {
    const bool kind = item.env_kind == kEnvironmentSimpleDefault ||
                      item.env_kind == kEnvironmentSimpleAlphaTest ||
                      item.env_kind == kEnvironmentSimpleDiffuse;
    const bool small = diffuse->width <= kSmallTexture && diffuse->height <= kSmallTexture;
    if ((kind || small) && diffuse->base != s1.base) {
      std::memcpy(item.diffuse_fetch, snapshot.slot1, sizeof(item.diffuse_fetch));
    }
  } else if (item.decal_art != 0) {
    const std::optional<Fetch> decal = ReadTextureFetch(base, item.decal_art);
    if (decal && decal->base != s1.base) {
      std::memcpy(item.decal_fetch, snapshot.slot1, sizeof(item.decal_fetch));
    }
  }
}

// The usable ranges of `n` draw-range records.
bool TakeDrawRanges(const std::uint8_t* records, std::uint32_t n, CapturedItem& item) {
  item.draws.clear();
  item.draws.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint8_t* r = records + i * kRangeBytes;
    const DrawRange range{
        qel::LoadBigEndian<std::uint32_t>(r), qel::LoadBigEndian<std::uint32_t>(r + 4),
        qel::LoadBigEndian<std::uint32_t>(r + 8), qel::LoadBigEndian<std::uint32_t>(r + 12)};
    if (range.index_count != 0 && range.index_count <= item.ib_count) item.draws.push_back(range);
  }
  return !item.draws.empty();
}

// The usable draw ranges, from the MeshContext's words.
bool ReadDrawRanges(const std::uint8_t* base, const std::uint8_t (&context)[kContextBytes],
                    CapturedItem& item) {
  const std::uint32_t n = qel::LoadBigEndian<std::uint16_t>(context + kContextRangeCount);
  const std::uint32_t array = qel::LoadBigEndian<std::uint32_t>(context + kContextRanges);
  if (n < 1 || n > kMaxRanges || array < kGuestReadFloor) return false;
  std::uint8_t records[kMaxRanges * kRangeBytes];
  if (!ReadGuestBytes(base, array, records, n * kRangeBytes)) return false;
  return TakeDrawRanges(records, n, item);
}

// The mesh behind the MeshContext, with the context's own words.
bool ReadChain(const std::uint8_t* base, std::uint32_t ctx, std::uint8_t (&context)[kContextBytes],
               std::uint32_t& mesh) {
  std::uint32_t holder = 0;
  const bool read = ReadGuestBytes(base, ctx, context, sizeof(context));
  if (read) holder = qel::LoadBigEndian<std::uint32_t>(context + kContextHolder);
  if (!read || holder < kGuestReadFloor || !ReadGuestU32(base, holder, mesh) ||
      mesh < kGuestReadFloor) {
    capture_stats().pointer_chain_failures.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

// Decodes the mesh into `item` and caches it.
bool DecodeAndInsert(const std::uint8_t* base, std::uint32_t mesh, std::uint64_t frame,
                     CapturedItem& item) {
  CaptureStats& stats = capture_stats();
  {
    PerfTimer timer(stats.decode_time_ns);
    if (!DecodeMeshContext(base, mesh, item)) return false;
  }
  stats.decodes.fetch_add(1, std::memory_order_relaxed);
  MeshDecodeCache& cache = GetMeshDecodeCache();
  std::lock_guard lock(cache.mutex);
  if (cache.entries.size() >= kMaxCacheEntries) cache.entries.clear();
  MeshDecodeCacheEntry& entry = cache.entries[mesh];
  entry.item = item;
  entry.revalidate_at_frame = frame + kRevalidateFrames;
  entry.expire_at_frame = frame + (item.diffuse != 0 ? kExpireFrames : kExpireFramesWithoutDiffuse);
  return true;
}

// What the cache, keyed by mesh, cannot hold: this context's fetch
// substitution and draw ranges; false without a usable range.
bool FinishItem(const std::uint8_t* base, const std::uint8_t (&context)[kContextBytes],
                CapturedItem& item) {
  SubstituteFetch(base, item);
  if (ReadDrawRanges(base, context, item)) return true;
  capture_stats().no_draw_ranges.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// The guest reads of one MeshContext (its words, its mesh, its draw ranges
// and the mesh's buffer words), taken in one guarded chain: a steady frame
// reads thousands of contexts, and a guard for each link was most of their
// cost. Complete only when every link read and is usable; otherwise the
// reads are taken again one at a time, which decide what failed and count
// it.
struct ContextWords {
  const std::uint8_t* base = nullptr;
  std::uint32_t ctx = 0;
  bool complete = false;
  std::uint32_t mesh = 0;
  std::uint32_t range_count = 0;
  MeshBufferWords buffers;
  std::uint8_t context[kContextBytes];
  std::uint8_t ranges[kMaxRanges * kRangeBytes];
};

void ReadContextWordsInChain(void* words) {
  ContextWords& w = *static_cast<ContextWords*>(words);
  const std::uint8_t* base = w.base;
  if (!ReadGuestBytesInRegion(base, w.ctx, w.context, kContextBytes)) return;
  const std::uint32_t holder = qel::LoadBigEndian<std::uint32_t>(w.context + kContextHolder);
  std::uint8_t mesh[4];
  if (holder < kGuestReadFloor || !ReadGuestBytesInRegion(base, holder, mesh, sizeof(mesh))) return;
  w.mesh = qel::LoadBigEndian<std::uint32_t>(mesh);
  if (w.mesh < kGuestReadFloor) return;
  w.range_count = qel::LoadBigEndian<std::uint16_t>(w.context + kContextRangeCount);
  const std::uint32_t ranges = qel::LoadBigEndian<std::uint32_t>(w.context + kContextRanges);
  if (w.range_count < 1 || w.range_count > kMaxRanges || ranges < kGuestReadFloor ||
      !ReadGuestBytesInRegion(base, ranges, w.ranges, w.range_count * kRangeBytes)) {
    return;
  }
  MeshBufferWords& buffers = w.buffers;
  if (!ReadGuestBytesInRegion(base, w.mesh + kMeshIndexBuffer, buffers.objects, 8)) return;
  const std::uint32_t ib = qel::LoadBigEndian<std::uint32_t>(buffers.objects);
  const std::uint32_t vb = qel::LoadBigEndian<std::uint32_t>(buffers.objects + 4);
  if (vb < kGuestReadFloor || ib < kGuestReadFloor ||
      !ReadGuestBytesInRegion(base, vb + kBufferWords, buffers.words[0], 12) ||
      !ReadGuestBytesInRegion(base, ib + kBufferWords, buffers.words[1], 12)) {
    return;
  }
  w.complete = true;
}

bool ReadContextWords(const std::uint8_t* base, std::uint32_t ctx, ContextWords& words) {
  words.base = base;
  words.ctx = ctx;
  return GuardedGuestChain(base, &ReadContextWordsInChain, &words) && words.complete;
}

// The same over the words read in the chain.
bool FinishItem(const std::uint8_t* base, const ContextWords& words, CapturedItem& item) {
  SubstituteFetch(base, item);
  if (TakeDrawRanges(words.ranges, words.range_count, item)) return true;
  capture_stats().no_draw_ranges.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// A context read through the decode cache, placed by `take` (a hit's
// copy) or `fresh` (the item a miss decodes into); false when it failed,
// `fresh`'s item then left for the caller to drop.
template <typename Take, typename Fresh>
bool ReadThroughCache(const std::uint8_t* base, std::uint32_t ctx, Take&& take, Fresh&& fresh,
                      CapturedItem*& placed) {
  const std::uint64_t frame = SceneFrameNumber();
  ContextWords words;
  if (ReadContextWords(base, ctx, words)) {
    const Lookup lookup = LookUp(
        base, words.mesh, frame,
        [&words](const CapturedItem& cached) { return WordsMatch(words.buffers, cached); },
        [&](const CapturedItem& cached) { placed = &take(cached); });
    if (lookup == Lookup::kFailed) return false;
    if (lookup == Lookup::kMiss) {
      placed = &fresh();
      if (!DecodeAndInsert(base, words.mesh, frame, *placed)) return false;
    }
    return FinishItem(base, words, *placed);
  }
  std::uint32_t mesh = 0;
  if (!ReadChain(base, ctx, words.context, mesh)) return false;
  const Lookup lookup = LookUp(
      base, mesh, frame,
      [base, mesh](const CapturedItem& cached) { return EntryMatches(base, mesh, cached); },
      [&](const CapturedItem& cached) { placed = &take(cached); });
  if (lookup == Lookup::kFailed) return false;
  if (lookup == Lookup::kMiss) {
    placed = &fresh();
    if (!DecodeAndInsert(base, mesh, frame, *placed)) return false;
  }
  return FinishItem(base, words.context, *placed);
}

}  // namespace

void PrefetchMeshContext(const std::uint8_t* base, std::uint32_t ctx) {
  PrefetchGuestBytes(base, ctx, kContextBytes);
}

bool ReadMeshContext(const std::uint8_t* base, std::uint32_t ctx, CapturedItem& item) {
  CapturedItem* placed = nullptr;
  return ReadThroughCache(
      base, ctx, [&item](const CapturedItem& cached) -> CapturedItem& { return item = cached; },
      [&item]() -> CapturedItem& { return item; }, placed);
}

bool AppendMeshContext(const std::uint8_t* base, std::uint32_t ctx,
                       std::vector<CapturedItem>& items,
                       std::vector<std::vector<DrawRange>>& spare_draws) {
  const std::size_t size = items.size();
  CapturedItem* placed = nullptr;
  // Emptied at once: a miss caches the item it decodes into, which must
  // not carry ranges of another context.
  const auto with_spare = [&spare_draws](CapturedItem& item) -> CapturedItem& {
    if (!spare_draws.empty()) {
      item.draws.swap(spare_draws.back());
      spare_draws.pop_back();
      item.draws.clear();
    }
    return item;
  };
  const auto take = [&](const CapturedItem& cached) -> CapturedItem& {
    return with_spare(items.emplace_back(cached));
  };
  const auto fresh = [&]() -> CapturedItem& { return with_spare(items.emplace_back()); };
  if (ReadThroughCache(base, ctx, take, fresh, placed)) return true;
  items.resize(size);
  return false;
}

bool AppendMeshContext(const std::uint8_t* base, std::uint32_t ctx,
                       std::vector<CapturedItem>& items) {
  std::vector<std::vector<DrawRange>> none;
  return AppendMeshContext(base, ctx, items, none);
}

}  // namespace sorvane::native_scene
