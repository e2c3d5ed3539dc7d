/*
 * Changes how far the game draws and how early it streams by wrapping nine guest functions: each
 * override calls the translated function through a slot in `bodies`, then adjusts guest memory, or
 * only logs. Culling and LOD work on the values the translated function leaves behind, so there
 * the call comes first; the descriptor walk is cleaned before its call, because the walk itself
 * would follow the dead entries. The gather override is the largest: StreamProbe reruns the
 * translated gather with a shifted focus, merges the results in a WorkingSet and remembers them in
 * a ProbeCache for later gathers. Thresholds, marker state and caches are kept in records reached
 * through CaptureState, while the body slots are static.
 */
#include "capture/hooks/draw_distance.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "capture/capture_state_owner.h"
#include "capture/guest/guarded_guest_read.h"
#include "capture/guest/guest_value_reads.h"
#include "capture/hooks/demo_path_hooks.h"
#include "capture/hooks/scene_link.h"
#include "qel/core/byte_order.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/input/input_records.h"
#include "qel/input/input_system.h"
#include "qel/kernel/guest_presence.h"
#include "qel/memory/address_layout.h"
#include "qel/ui/window.h"

// The scale acts squared on the stored threshold. At the range's ends a threshold of 16 becomes
// 256 for a scale of 0.25 and 0.0625 for a scale of 16.
QEL_DEFINE_DOUBLE(sorvane_draw_distance_scale, 2.0, "Sorvane",
                  "Scale the distance at which small world meshes (foliage, props, street "
                  "furniture) stop being drawn. 1 = original console behavior. Larger values draw "
                  "more of the world and cost proportionally more GPU/CPU.")
    .range(0.25, 16);
QEL_DEFINE_DOUBLE(sorvane_lod_distance_scale, 2.0, "Sorvane",
                  "Scale the distances at which skaters, pedestrians and vehicles switch to "
                  "lower-detail models. 1 = original console behavior.")
    .range(0.25, 16);
// Values between 0 and 1 behave as 0, since StreamProbe returns for anything below 1.
QEL_DEFINE_DOUBLE(sorvane_draw_distance_stream_probe, 0.0, "Sorvane",
                  "Pre-stream world detail cells this many metres ahead of the camera focus. The "
                  "game's detail collections (foliage clusters, street furniture sets) are "
                  "streamed per grid cell only once the focus enters the cell, so their content "
                  "pops in at the cell boundary; probing neighbouring cells at this radius loads "
                  "them before they are visible. 0 = original console behavior.")
    .range(0, 1000);
QEL_DEFINE_BOOL(sorvane_draw_distance_debug, false, "Sorvane",
                "Log draw-distance diagnostics: programmed cull thresholds, world-mesh cull "
                "reference vectors, and asset-collection stream load/unload requests. Used to "
                "attribute a specific pop-in to the culling vs. streaming system.");

namespace sorvane::draw_distance {

namespace {

// Addresses below this are never read or written (a null object).
constexpr std::uint32_t kUsableAddress = 0x10000;

// Cull object.
constexpr std::uint32_t kCullAxis = 0x1730;
constexpr std::uint32_t kCullFlags = 0x17AC;
constexpr std::uint32_t kCullThreshold = 0x17B0;
constexpr std::uint32_t kCullEngage = 0x17B4;
// Cull reference entity.
constexpr std::uint32_t kReferenceVector = 0x200;
// LOD owner.
constexpr std::uint32_t kLodCullObject = 0x8;
constexpr std::uint32_t kLodDistances = 0x5CD0;
constexpr int kLodDistanceCount = 6;
// Stream entries, lists and descriptors.
constexpr std::uint32_t kEntryBytes = 16;
// An entry is 16 big-endian bytes: the 64-bit stream id at 0, the descriptor's guest address at 8
// and the distance as a float at 12.
constexpr std::uint32_t kEntryDescriptor = 0x8;
constexpr std::uint32_t kEntryDistance = 0xC;
constexpr std::uint32_t kListEntries = 0x008;
// The 64 entries end at 0x400, so eight more bytes lie between them and the count. In the
// descriptor list below, the count follows the entries directly (0x178 + 0x400 = 0x578).
constexpr std::uint32_t kListCount = 0x408;
constexpr std::uint32_t kDescriptorListEntries = 0x178;
constexpr std::uint32_t kDescriptorListCount = 0x578;
constexpr std::uint32_t kMaxListEntries = 64;
constexpr std::uint32_t kDescriptorId = 0x40;
constexpr std::uint32_t kDescriptorState = 0x70;
constexpr std::uint32_t kMaxLiveState = 7;
// Stream focus and streamer.
constexpr std::uint32_t kFocusSavedBytes = 16;
constexpr std::uint32_t kFocusListMode = 0x14;
constexpr std::uint32_t kFocusType = 0x20;
constexpr std::uint32_t kFocusListCount = 0x28;
constexpr std::uint32_t kFocusCounterA = 0x150;
constexpr std::uint32_t kFocusCounterB = 0x154;
constexpr std::uint32_t kStreamerArrays = 0x24;
constexpr std::uint32_t kStreamCellSize = 0x258;
constexpr std::uint32_t kMaxCellSize = 4096;

constexpr std::size_t kMaxThresholds = 16;
// Room for a full game list of 64 and at least 128 probed entries, so the game's own entries
// always fit.
constexpr std::size_t kWorkingSetRecords = 192;
constexpr std::size_t kCacheRecords = 160;
// Bounds the cost of one probe: three rings are a 7 by 7 grid without its centre, which is 48
// extra gathers.
constexpr int kMaxProbeRings = 3;

constexpr qel::ui::VirtualKey kVirtualKeyF6 = 0x75;
constexpr std::uint16_t kMarkerButtons = qel::input::kButtonLeftShoulder | qel::input::kButtonB;

// --- Guest access. The objects come from the game's registers and were
// just used by its own function; pointers found in its data are followed
// only through the guarded copy.

std::uint32_t Load32(std::uint8_t* base, std::uint32_t address) {
  return qel::LoadBigEndian<std::uint32_t>(qel::TranslateGuestAddress(base, address));
}
float LoadFloat(std::uint8_t* base, std::uint32_t address) {
  return std::bit_cast<float>(Load32(base, address));
}
void Store32(std::uint8_t* base, std::uint32_t address, std::uint32_t value) {
  qel::StoreBigEndian<std::uint32_t>(qel::TranslateGuestAddress(base, address), value);
}
void StoreFloat(std::uint8_t* base, std::uint32_t address, float value) {
  Store32(base, address, std::bit_cast<std::uint32_t>(value));
}

bool Debug() { return QEL_FLAG(sorvane_draw_distance_debug); }

// Written as a negated comparison so that a NaN scale also counts as one and leaves the game's
// values alone.
bool NearOne(double scale) { return !(std::fabs(scale - 1.0) > 0.001); }

// --- Overrides' body slots, filled by the image description.

enum Slot : std::size_t {
  kCullParams,
  kCullReference,
  kStreamLoad,
  kStreamUnload,
  kStreamGather,
  kDescriptorWalk,
  kLoadComplete,
  kUnloadComplete,
  kLodUpdate,
  kSlotCount,
};

std::array<std::atomic<PPCFunc*>, kSlotCount> bodies{};

// Calls the translated function directly rather than the override, which is what lets StreamProbe
// run the gather again without entering itself. An empty slot does nothing.
void CallBody(Slot slot, PPCContext& ctx, std::uint8_t* base) {
  if (PPCFunc* body = bodies[slot].load(std::memory_order_acquire)) body(ctx, base);
}

// --- Thresholds.

struct CullThresholdEntry {
  std::uint32_t address = 0;
  std::uint32_t game_value = 0;
  std::uint32_t written_value = 0;
};

// Entries are added and never removed, so a slot stays with its guest address even when another
// object later takes that address.
struct ThresholdTable {
  std::mutex mutex;
  std::array<CullThresholdEntry, kMaxThresholds> entries;  // guarded by mutex
  std::size_t count = 0;                                   // guarded by mutex
};

ThresholdTable& Thresholds() {
  return native_scene::CaptureState::Record<ThresholdTable>();
}

// --- Marker and log budget.

constexpr std::int32_t kReferenceLogBudget = 24;

struct MarkerRecords {
  std::atomic<bool> marker_was_down{false};
  std::atomic<std::uint32_t> marker_counter{0};
  std::atomic<std::int32_t> reference_log_budget{kReferenceLogBudget};
};
MarkerRecords& markers() { return native_scene::CaptureState::Record<MarkerRecords>(); }

// Logs one numbered marker for each press, to be matched with the log lines around it. The pad is
// asked only when F6 is up, and both of its buttons must be held together. Changing from the key
// to the pad without a release between polls counts as the same press.
void MaybePollDebugMarkerKey() {
  if (!Debug()) return;
  bool down = qel::ui::IsHostKeyDown(kVirtualKeyF6);
  if (!down) {
    if (qel::input::InputSystem* input = demo_path::CurrentInputSystem()) {
      qel::input::X_INPUT_GAMEPAD gamepad{};
      if (input->GetUiGamepadState(&gamepad)) {
        const std::uint16_t buttons = gamepad.buttons;
        down = (buttons & kMarkerButtons) == kMarkerButtons;
      }
    }
  }
  // One exchange decides a press however many threads poll at once.
  const bool was_down = markers().marker_was_down.exchange(down);
  if (down && !was_down) {
    const std::uint32_t marker = markers().marker_counter.fetch_add(1) + 1;
    QEL_LOG_WARN(
        qel::log::core(),
        "draw_distance: ======== USER MARKER {} (F6 / LB+B): pop-in observed ========", marker);
  }
}

// --- Scene questions, with their least forms.

bool GetFreecamFocus(float position[3]) {
  return native_scene::CurrentSceneLink().get_freecam_focus(position);
}

bool IsLoadingOrFrontEnd() { return native_scene::CurrentSceneLink().is_loading_or_front_end(); }

// --- Streams.

struct StreamRecord {
  std::uint64_t id = 0;
  float distance = 0.0f;
  bool from_game = false;
  std::uint8_t entry[kEntryBytes] = {};  // as in guest memory
};

// What the last probe for one stream type added, with the focus object, position and radius it was
// made for. A count of 0 with a focus set is a valid result: the probe found nothing new, and it
// is not repeated while the focus stays near.
struct ProbeCache {
  std::uint32_t focus = 0;  // 0: empty
  float x = 0.0f;
  float z = 0.0f;
  double radius = 0.0;
  std::size_t count = 0;
  std::array<StreamRecord, kCacheRecords> records;

  void Empty() {
    focus = 0;
    count = 0;
  }
};

// Type 0 and type 2. The game's streaming thread alone runs the gather.
struct ProbeCaches {
  std::array<ProbeCache, 2> caches;
};
std::array<ProbeCache, 2>& caches() {
  return native_scene::CaptureState::Record<ProbeCaches>().caches;
}

std::uint64_t EntryId(const std::uint8_t* entry) {
  return qel::LoadBigEndian<std::uint64_t>(entry);
}
std::uint32_t EntryDescriptor(const std::uint8_t* entry) {
  return qel::LoadBigEndian<std::uint32_t>(entry + kEntryDescriptor);
}
float EntryDistance(const std::uint8_t* entry) {
  return qel::LoadBigEndian<float>(entry + kEntryDistance);
}

// A freed descriptor's memory may be unmapped or hold something else, hence the guarded reads.
// Comparing the id catches an address that now belongs to another stream.
bool IsLiveDescriptor(const std::uint8_t* base, std::uint32_t descriptor, std::uint64_t id) {
  if (descriptor < kUsableAddress) return false;
  std::uint8_t bytes[8];
  if (!native_scene::ReadGuestBytes(base, descriptor + kDescriptorId, bytes, sizeof(bytes)) ||
      qel::LoadBigEndian<std::uint64_t>(bytes) != id) {
    return false;
  }
  std::uint32_t state = 0;
  return native_scene::ReadGuestU32(base, descriptor + kDescriptorState, state) &&
         state <= kMaxLiveState;
}

bool IsLiveEntry(const std::uint8_t* base, const std::uint8_t* entry) {
  return IsLiveDescriptor(base, EntryDescriptor(entry), EntryId(entry));
}

// The merged list under construction, with at most one record per stream id. Find is a linear
// search, which the fixed size keeps short.
struct WorkingSet {
  std::array<StreamRecord, kWorkingSetRecords> records;
  std::size_t count = 0;

  StreamRecord* Find(std::uint64_t id) {
    for (std::size_t i = 0; i < count; ++i) {
      if (records[i].id == id) return &records[i];
    }
    return nullptr;
  }
};

// Merges the guest list at `list` into the set. An id seen before keeps its smallest distance and
// the entry that came with it, and stays marked as the game's if either source was the game. New
// entries from a probe must have a live descriptor; the game's own are taken as they are.
void Collect(std::uint8_t* base, std::uint32_t list, bool from_game, WorkingSet& set) {
  const std::uint32_t count = std::min(Load32(base, list + kListCount), kMaxListEntries);
  const std::uint8_t* entries = qel::TranslateGuestAddress(base, list + kListEntries);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* entry = entries + kEntryBytes * i;
    const std::uint64_t id = EntryId(entry);
    const float distance = EntryDistance(entry);
    if (StreamRecord* record = set.Find(id)) {
      record->from_game = record->from_game || from_game;
      if (distance < record->distance) {
        record->distance = distance;
        std::memcpy(record->entry, entry, kEntryBytes);
      }
      continue;
    }
    // A full set skips only new ids. The loop goes on, because later entries may still bring a
    // smaller distance for a stream already held.
    if (set.count >= kWorkingSetRecords) continue;
    if (!from_game && !IsLiveEntry(base, entry)) continue;
    StreamRecord& added = set.records[set.count++];
    added.id = id;
    added.distance = distance;
    added.from_game = from_game;
    std::memcpy(added.entry, entry, kEntryBytes);
  }
}

// Adds cached streams without running a gather. Each descriptor is checked again, since the game
// may have freed it after the probe, and ids already in the set are passed over. The distances are
// those measured at the time of the probe.
void Reuse(const std::uint8_t* base, const ProbeCache& cache, WorkingSet& set) {
  for (std::size_t i = 0; i < cache.count && set.count < kWorkingSetRecords; ++i) {
    const StreamRecord& cached = cache.records[i];
    if (!IsLiveEntry(base, cached.entry) || set.Find(cached.id)) continue;
    StreamRecord& added = set.records[set.count++];
    added = cached;
    added.from_game = false;
  }
}

// Follows the streamer's begin and end pointers for this type to the first element and reads its
// cell size; for type 2 the pair lies at +0x44. Returns 0 when the array is empty or a step cannot
// be read. The caller has not checked the type yet, so every read here is guarded.
std::uint32_t StreamCellSize(std::uint8_t* base, std::uint32_t streamer, std::uint32_t type) {
  const std::uint32_t arrays = streamer + kStreamerArrays + 16 * type;
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  std::uint32_t first = 0;
  std::uint32_t cell = 0;
  if (!native_scene::ReadGuestU32(base, arrays, begin) ||
      !native_scene::ReadGuestU32(base, arrays + 4, end) || begin < kUsableAddress ||
      end <= begin || !native_scene::ReadGuestU32(base, begin, first) || first < kUsableAddress ||
      !native_scene::ReadGuestU32(base, first + kStreamCellSize, cell)) {
    return 0;
  }
  return cell;
}

void EmptyCaches() {
  for (ProbeCache& cache : caches()) cache.Empty();
}

// Extends the list the game has just gathered with streams from neighbouring cells. It either
// reuses the cache or runs new gathers, then sorts and trims the union into the same guest list.
// The game's entries are never dropped, and an empty game list stays empty.
void StreamProbe(PPCContext& ctx, std::uint8_t* base, std::uint32_t streamer, std::uint32_t focus,
                 std::uint32_t list) {
  const double probe = QEL_FLAG(sorvane_draw_distance_stream_probe);
  if (!(probe >= 1.0) || focus < kUsableAddress || list < kUsableAddress) return;

  const std::uint32_t type = Load32(base, focus + kFocusType);
  const std::uint8_t list_mode = *qel::TranslateGuestAddress(base, focus + kFocusListMode);
  const std::uint32_t list_count = Load32(base, focus + kFocusListCount);
  const std::uint32_t cell = StreamCellSize(base, streamer, type);
  if (Debug()) {
    QEL_LOG_INFO(qel::log::core(),
                 "draw_distance: stream gather focus=0x{:08X} type={} list_mode={} "
                 "list_count={} entries={} cell_size={}",
                 focus, type, list_mode, list_count, Load32(base, list + kListCount), cell);
  }
  if (cell == 0) {
    EmptyCaches();
    return;
  }
  // The caches are left as they are here, because this gather is not one they serve.
  if ((type != 0 && type != 2) || cell > kMaxCellSize || (list_mode != 0 && list_count != 0)) {
    return;
  }
  if (IsLoadingOrFrontEnd()) {
    if (Debug() && (caches()[0].count != 0 || caches()[1].count != 0)) {
      QEL_LOG_INFO(qel::log::core(),
                   "draw_distance: stream probe caches dropped (loading/frontend)");
    }
    EmptyCaches();
    return;
  }

  // The game's list as it made it, to put back when the probe adds nothing:
  // the probe's own gathers refill the list.
  std::uint8_t game_list[kListCount + 4 - kListEntries];
  // One copy covers the 64 entries, the gap after them and the count, so restoring it brings back
  // the whole list.
  std::memcpy(game_list, qel::TranslateGuestAddress(base, list + kListEntries), sizeof(game_list));

  WorkingSet set;
  Collect(base, list, true, set);
  const std::size_t game_count = set.count;

  ProbeCache& cache = caches()[type == 0 ? 0 : 1];
  const float fx = LoadFloat(base, focus);
  const float fz = LoadFloat(base, focus + 8);
  const double cell_size = cell;
  // More than two cells on either axis is taken as a jump, after which the cached streams belong
  // to another place. With 100-metre cells, moving from x = 1000 to x = 1201 empties the cache,
  // while 1200 does not.
  if (cache.focus == focus && cache.count != 0 &&
      (std::fabs(fx - cache.x) > 2.0 * cell_size || std::fabs(fz - cache.z) > 2.0 * cell_size)) {
    if (Debug()) {
      QEL_LOG_INFO(qel::log::core(),
                   "draw_distance: stream probe type={} focus teleported ({}, {}) -> ({}, {}); "
                   "cache dropped",
                   type, cache.x, cache.z, fx, fz);
    }
    cache.Empty();
  }
  // The radius is compared exactly, so changing the setting makes the cache unusable at once.
  const bool usable = cache.focus == focus && cache.radius == probe;
  // Within half a cell of the last probe, the cache stands in for new gathers. With 100-metre
  // cells and a probe at x = 1000, that is any x strictly between 950 and 1050.
  const bool near = usable && std::fabs(fx - cache.x) < 0.5 * cell_size &&
                    std::fabs(fz - cache.z) < 0.5 * cell_size;

  bool probed = false;
  if (game_count != 0) {
    const std::uint32_t counter_a = Load32(base, focus + kFocusCounterA);
    const std::uint32_t counter_b = Load32(base, focus + kFocusCounterB);
    if (near) {
      Reuse(base, cache, set);
    } else if (qel::kernel::guest_presence::GameplayContextValue() == 1 &&
               counter_a - 1u < counter_b) {
      // The tiny subtraction keeps an exact multiple from rounding up to an extra ring. With
      // 100-metre cells, a probe of 100 gives 1 ring, 150 gives 2 and 1000 is cut from 10 to 3.
      const int rings =
          std::min(static_cast<int>(std::ceil(probe / cell_size - 0.000001)), kMaxProbeRings);
      std::uint8_t* focus_bytes = qel::TranslateGuestAddress(base, focus);
      std::uint8_t saved[kFocusSavedBytes];
      // The probe moves the game's own focus object, so its first 16 bytes, which include x at 0
      // and z at 8, are saved here and must be put back before the function goes on.
      std::memcpy(saved, focus_bytes, sizeof(saved));
      for (int i = -rings; i <= rings; ++i) {
        for (int j = -rings; j <= rings; ++j) {
          if (i == 0 && j == 0) continue;
          StoreFloat(base, focus, fx + static_cast<float>(cell) * static_cast<float>(i));
          StoreFloat(base, focus + 8, fz + static_cast<float>(cell) * static_cast<float>(j));
          // The arguments are set again for each cell, because the translated gather may leave
          // other values in these registers.
          ctx.r3 = streamer;
          ctx.r4 = focus;
          ctx.r5 = list;
          CallBody(kStreamGather, ctx, base);
          Collect(base, list, false, set);
        }
      }
      std::memcpy(focus_bytes, saved, sizeof(saved));
      probed = true;
      // The cache is stamped even when nothing new was found, which stops the next nearby gather
      // from probing again. Streams are stored before the radius and list limits are applied, so
      // each reuse applies those limits afresh.
      cache.focus = focus;
      cache.x = fx;
      cache.z = fz;
      cache.radius = probe;
      cache.count = 0;
      for (std::size_t k = 0; k < set.count && cache.count < kCacheRecords; ++k) {
        if (!set.records[k].from_game) cache.records[cache.count++] = set.records[k];
      }
    } else if (usable && cache.count != 0) {
      Reuse(base, cache, set);
    }
  }

  // Nothing was added. The guest list needs restoring only if gathers ran, since reusing the cache
  // does not touch it.
  if (set.count == game_count) {
    if (probed) {
      std::memcpy(qel::TranslateGuestAddress(base, list + kListEntries), game_list,
                  sizeof(game_list));
    }
    return;
  }

  // Being stable, the sort keeps the game's entries ahead of probed ones at equal distance, as
  // they were collected first.
  std::stable_sort(
      set.records.begin(), set.records.begin() + set.count,
      [](const StreamRecord& a, const StreamRecord& b) { return a.distance < b.distance; });
  // Entry distances are compared as squares. A probe of 100 with 50-metre cells gives a limit of
  // 10000 for type 0, and of 22500 for type 2, whose radius grows by one cell.
  const double radius = probe + (type == 2 ? cell_size : 0.0);
  const auto limit = static_cast<float>(radius * radius);
  std::uint8_t* entries = qel::TranslateGuestAddress(base, list + kListEntries);
  std::uint32_t kept = 0;
  std::uint32_t kept_probed = 0;
  std::uint32_t dropped = 0;
  for (std::size_t k = 0; k < set.count; ++k) {
    const StreamRecord& record = set.records[k];
    if (!record.from_game) {
      // Places are reserved for all the game's entries, even those sorted after this one. With 60
      // of them, four probed entries are accepted and the fifth is dropped, which fills the list
      // to exactly 64. The negated comparison also drops a NaN distance.
      if (kept_probed + game_count > kMaxListEntries - 1 || !(limit >= record.distance)) {
        ++dropped;
        continue;
      }
      ++kept_probed;
    }
    std::memcpy(entries + kEntryBytes * kept, record.entry, kEntryBytes);
    ++kept;
  }
  Store32(base, list + kListCount, kept);
  if (Debug()) {
    QEL_LOG_INFO(qel::log::core(), "draw_distance: stream probe type={} cells {} -> {} dropped={}",
                 type, game_count, kept, dropped);
  }
}

}  // namespace

// --- Public steps.

void ApplyCullThresholdScale(std::uint8_t* base, std::uint32_t object) {
  if (object < kUsableAddress) return;
  const std::uint32_t address = object + kCullThreshold;
  ThresholdTable& table = Thresholds();
  std::lock_guard lock(table.mutex);
  // Read under the mutex: the cull and LOD overrides may rescale one
  // threshold from two threads.
  const std::uint32_t current = Load32(base, address);
  CullThresholdEntry* entry = nullptr;
  for (std::size_t i = 0; i < table.count; ++i) {
    if (table.entries[i].address == address) entry = &table.entries[i];
  }
  // The first value seen at an address is taken as the game's own, so nothing else may have scaled
  // it before this call.
  if (!entry) {
    if (table.count == kMaxThresholds) return;
    entry = &table.entries[table.count++];
    *entry = {address, current, current};
  } else if (current != entry->written_value) {
    // The game wrote a new value (or a new object took the address).
    entry->game_value = current;
  }
  const float game = std::bit_cast<float>(entry->game_value);
  const double scale = QEL_FLAG(sorvane_draw_distance_scale);
  std::uint32_t scaled = entry->game_value;
  if (scale > 0.0 && !NearOne(scale)) {
    scaled = std::bit_cast<std::uint32_t>(static_cast<float>(double{game} / (scale * scale)));
  }
  // The store is skipped when the value already stands, but the record is updated either way, so
  // that the next call can recognise it.
  if (scaled != current) Store32(base, address, scaled);
  entry->written_value = scaled;
}

// The distances are squared, so a scale of 2 turns 900 (30 metres) into 3600 (60 metres). Unlike
// the threshold, no original is remembered: each call multiplies what it finds, so it must run
// once for each time the game sets the distances.
void ApplyLodDistanceScale(std::uint8_t* base, std::uint32_t owner) {
  if (owner < kUsableAddress) return;
  const double scale = QEL_FLAG(sorvane_lod_distance_scale);
  if (NearOne(scale)) return;
  for (int i = 0; i < kLodDistanceCount; ++i) {
    const std::uint32_t address = owner + kLodDistances + 4 * i;
    StoreFloat(base, address, static_cast<float>(double{LoadFloat(base, address)} * scale * scale));
  }
}

// Works on a local copy and writes back only when something was dropped. With five entries of
// which the second is dead, the last three move up one place, the count becomes 4 and the result
// is 1.
std::uint32_t DropDeadDescriptors(std::uint8_t* base, std::uint32_t list) {
  if (list < kUsableAddress) return 0;
  std::uint32_t count = 0;
  // The count is checked before the copy because it sets how many bytes go into the fixed buffer
  // of 64 entries.
  if (!native_scene::ReadGuestU32(base, list + kDescriptorListCount, count) ||
      count > kMaxListEntries) {
    return 0;
  }
  std::uint8_t entries[kMaxListEntries * kEntryBytes];
  if (!native_scene::ReadGuestBytes(base, list + kDescriptorListEntries, entries,
                                    count * kEntryBytes)) {
    return 0;
  }
  std::uint32_t kept = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* entry = entries + kEntryBytes * i;
    if (!IsLiveEntry(base, entry)) continue;
    if (kept != i) std::memmove(entries + kEntryBytes * kept, entry, kEntryBytes);
    ++kept;
  }
  if (kept == count) return 0;
  // Only the kept entries are written. Older bytes may remain behind them, past the new count.
  std::memcpy(qel::TranslateGuestAddress(base, list + kDescriptorListEntries), entries,
              kept * kEntryBytes);
  Store32(base, list + kDescriptorListCount, kept);
  return count - kept;
}

// --- Overrides.

void sub_8288DC58(PPCContext& ctx, std::uint8_t* base) {
  const auto object = static_cast<std::uint32_t>(ctx.r3);
  CallBody(kCullParams, ctx, base);
  if (object < kUsableAddress) return;
  if (Debug()) {
    QEL_LOG_INFO(qel::log::core(),
                 "draw_distance: cull params obj=0x{:08X} flags=0x{:08X} threshold={} engage={} "
                 "axis=({}, {}, {})",
                 object, Load32(base, object + kCullFlags),
                 LoadFloat(base, object + kCullThreshold), LoadFloat(base, object + kCullEngage),
                 LoadFloat(base, object + kCullAxis), LoadFloat(base, object + kCullAxis + 4),
                 LoadFloat(base, object + kCullAxis + 8));
  }
  ApplyCullThresholdScale(base, object);
}

void sub_82792900(PPCContext& ctx, std::uint8_t* base) {
  const auto entity = static_cast<std::uint32_t>(ctx.r3);
  CallBody(kCullReference, ctx, base);
  if (entity < kUsableAddress) return;
  // The first test stops the counter from falling for ever once the 24 lines are used; the
  // decrement then decides which thread gets a line when several pass that test together.
  if (Debug() && markers().reference_log_budget.load() > 0 && markers().reference_log_budget.fetch_sub(1) > 0) {
    QEL_LOG_INFO(qel::log::core(), "draw_distance: optimesh ref entity=0x{:08X} v=({}, {}, {})",
                 entity, LoadFloat(base, entity + kReferenceVector),
                 LoadFloat(base, entity + kReferenceVector + 4),
                 LoadFloat(base, entity + kReferenceVector + 8));
  }
  // Written after the translated function, which would otherwise overwrite it. Only x and z follow
  // the free camera; the middle component keeps the game's value.
  float position[3] = {};
  if (GetFreecamFocus(position)) {
    StoreFloat(base, entity + kReferenceVector, position[0]);
    StoreFloat(base, entity + kReferenceVector + 8, position[2]);
  }
}

// Logged before the call, while the argument registers still hold the request; the other stream
// logs below do the same.
void sub_8247AA88(PPCContext& ctx, std::uint8_t* base) {
  if (Debug()) {
    QEL_LOG_INFO(qel::log::core(), "draw_distance: stream LOAD id=0x{:016X} type={} prio={}",
                 ctx.r5, static_cast<std::uint32_t>(ctx.r6), static_cast<float>(ctx.f[1]));
  }
  CallBody(kStreamLoad, ctx, base);
}

void sub_8247AC48(PPCContext& ctx, std::uint8_t* base) {
  if (Debug()) {
    QEL_LOG_INFO(qel::log::core(), "draw_distance: stream UNLOAD id=0x{:016X} type={}", ctx.r5,
                 static_cast<std::uint32_t>(ctx.r6));
  }
  CallBody(kStreamUnload, ctx, base);
}

void sub_8247B3A0(PPCContext& ctx, std::uint8_t* base) {
  const auto streamer = static_cast<std::uint32_t>(ctx.r3);
  const auto focus = static_cast<std::uint32_t>(ctx.r4);
  const auto list = static_cast<std::uint32_t>(ctx.r5);
  // The game's gather runs first, because StreamProbe needs its finished list as the starting
  // point.
  CallBody(kStreamGather, ctx, base);
  StreamProbe(ctx, base, streamer, focus, list);
}

void sub_8247DCF0(PPCContext& ctx, std::uint8_t* base) {
  const auto list = static_cast<std::uint32_t>(ctx.r3);
  const std::uint32_t dropped = DropDeadDescriptors(base, list);
  if (dropped != 0 && Debug()) {
    QEL_LOG_WARN(qel::log::core(),
                 "draw_distance: dropped {} dead stream descriptors (focus=0x{:08X})", dropped,
                 list);
  }
  CallBody(kDescriptorWalk, ctx, base);
}

void sub_8247BB50(PPCContext& ctx, std::uint8_t* base) {
  if (Debug()) {
    QEL_LOG_WARN(qel::log::core(), "draw_distance: stream LOAD-COMPLETE id=0x{:016X}", ctx.r4);
  }
  CallBody(kLoadComplete, ctx, base);
}

void sub_8247BD28(PPCContext& ctx, std::uint8_t* base) {
  if (Debug()) {
    QEL_LOG_WARN(qel::log::core(), "draw_distance: stream UNLOAD-COMPLETE id=0x{:016X}", ctx.r4);
  }
  CallBody(kUnloadComplete, ctx, base);
}

void sub_827E1AD8(PPCContext& ctx, std::uint8_t* base) {
  const auto owner = static_cast<std::uint32_t>(ctx.r3);
  CallBody(kLodUpdate, ctx, base);
  // Polled before the owner is checked, so a null owner does not cost a key press. This update is
  // the only place that polls the marker.
  MaybePollDebugMarkerKey();
  if (owner < kUsableAddress) return;
  ApplyLodDistanceScale(base, owner);
  // The cull object pointer may be null; ApplyCullThresholdScale ignores it then. This may be the
  // same threshold the cull set-up override rescales, which the shared table allows without
  // scaling twice.
  ApplyCullThresholdScale(base, Load32(base, owner + kLodCullObject));
}

// The rows are built once and point at the static slots, so the span stays valid for the life of
// the program.
std::span<const OverrideRow> OverrideRows() {
  static const std::array<OverrideRow, kSlotCount> rows = {{
      {0x8288DC58, &sub_8288DC58, &bodies[kCullParams], "cull object set-up"},
      {0x82792900, &sub_82792900, &bodies[kCullReference], "world-mesh cull reference"},
      {0x8247AA88, &sub_8247AA88, &bodies[kStreamLoad], "stream load request"},
      {0x8247AC48, &sub_8247AC48, &bodies[kStreamUnload], "stream unload request"},
      {0x8247B3A0, &sub_8247B3A0, &bodies[kStreamGather], "stream gather"},
      {0x8247DCF0, &sub_8247DCF0, &bodies[kDescriptorWalk], "stream descriptor list walk"},
      {0x8247BB50, &sub_8247BB50, &bodies[kLoadComplete], "stream load completion"},
      {0x8247BD28, &sub_8247BD28, &bodies[kUnloadComplete], "stream unload completion"},
      {0x827E1AD8, &sub_827E1AD8, &bodies[kLodUpdate], "LOD owner update"},
  }};
  return rows;
}

}  // namespace sorvane::draw_distance
