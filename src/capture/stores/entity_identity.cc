/*
 * Records which game entity owns a MeshContext, from the game's own bind calls. OnBindContexts
 * walks an entity's instances in guest memory and enters its contexts; OnBindClass labels an
 * entity that is already entered; CountBind and OnUnbindContext keep its live count, which decides
 * both what LookupOwner reports as alive and what pruning may drop. ObserveBindSlot stamps cloth
 * buffers with the time of their last bind, in a table with its own mutex. EmitStats logs the
 * counters and sets them back to zero.
 */
#include "capture/stores/entity_identity.h"

#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "capture/capture_state_owner.h"
#include "capture/capture_stats.h"
#include "capture/guest/guarded_guest_read.h"
#include "capture/guest/guest_value_reads.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"

QEL_DEFINE_BOOL(sorvane_native_render_scene_entity_ident, true, "Sorvane",
                "Build the presentation-entity identity store (MeshContext -> owning entity, from "
                "the game's BindConstants walks). The store feeds the entity serve paths (fade "
                "serve, ROPA world serve, palette identity); off disables those consumers as "
                "well.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
QEL_DEFINE_BOOL(sorvane_native_render_scene_entity_ident_log, false, "Sorvane",
                "Log identity-store diagnostics: the periodic ident[] stats line and "
                "rate-limited serve-path lines.")
    .debug_only()
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
QEL_DEFINE_BOOL(sorvane_native_render_scene_entity_ropa_world, true, "Sorvane",
                "Serve a refused ROPA garment world matrix from the owner entity's "
                "m_MatLtoWTrans (+416) via the identity store, instead of leaving the item "
                "pending. Only activates where the draw-time bank read refused (foreign bank / "
                "post-shadow clobber / torn state); accepted bank reads are bit-exact equal to "
                "this field, so the accept path is unchanged. Off = refused captures stay "
                "pending (rescue/fixup paths).")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
QEL_DEFINE_BOOL(sorvane_native_render_scene_entity_fade_serve, true, "Sorvane",
                "Serve skater-family character fade from the entity's own opacity field (+496, "
                "the exact value the game binds as the shader's alpha parameter) instead of the "
                "captured alpha row. Fixes spawn fade-ins rendered opaque when the row capture "
                "lags or fails. VorozeRerev entities keep the LW store's fade. Off = "
                "captured-row fade.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
QEL_DEFINE_BOOL(sorvane_native_render_scene_entity_ropa_world_primary, true, "Sorvane",
                "Serve the ROPA garment world from the owner entity's m_MatLtoWTrans on ACCEPTED "
                "bank captures too (bank value kept as fallback and as a live bit-compare "
                "tripwire: wprim= in the ident[] line). Value-identical where the bank is "
                "healthy (observer-proven bit-exact) and keeps the garment on its own entity "
                "through every bank state. Lighting-row capture still follows the bank's own "
                "acceptance. Off = entity world only on bank refusal.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

namespace sorvane::native_entity {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// The entity's word array: its length n at +0x10 (at most 1024), the words
// from +0x14; the instance count follows them at +0x14 + 4n and the
// instance array's address at +0x20 + 4n.
constexpr std::uint32_t kWordCountOffset = 0x10;
// Bounds how far a garbage length can move the two fields behind the words: at 1024 the instance
// array's address is read at +0x20 + 4096 = +0x1020.
constexpr std::uint32_t kMaxWordCount = 1024;
constexpr std::uint32_t kInstanceCountOffset = 0x14;
constexpr std::uint32_t kInstanceArrayOffset = 0x20;
constexpr std::uint32_t kMaxInstances = 32;
// cModelInstance headers, 40 bytes apart: the first MeshContext at +0x04,
// the end of the MeshContext array at +0x08; MeshContexts 80 bytes apart.
constexpr std::uint32_t kInstanceHeaderBytes = 40;
constexpr std::uint32_t kFirstContextOffset = 0x04;
constexpr std::uint32_t kContextEndOffset = 0x08;
constexpr std::uint32_t kMeshContextBytes = 80;
// 5120 / 80 = 64 contexts in one instance at most. With 32 instances that makes 2048 pairs,
// exactly kMaxWalkPairs, so a full walk fits; raise the three limits together.
constexpr std::uint32_t kMaxContextRangeBytes = 5120;
constexpr std::size_t kMaxWalkPairs = 2048;
// Cloth slot s: buffers at +0x790 + 8s and +0x794 + 8s.
constexpr std::uint32_t kClothSlots = 8;
constexpr std::uint32_t kClothBufferA = 0x790;
constexpr std::uint32_t kClothBufferB = 0x794;

// Pruning thresholds and the age of a bind stamp that pruning drops.
constexpr std::size_t kPruneContexts = 16384;
constexpr std::size_t kPruneEntities = 8192;
constexpr std::size_t kPruneBindSlots = 512;
constexpr std::int64_t kPrunedBindAgeMs = 2000;
constexpr std::size_t kMaxClassLogKeys = 64;

constexpr std::uint32_t kStatsInterval = 600;

// Loaded at every call, so a hot reload of the flag takes effect at the next bind.
bool IdentityOn() { return QEL_FLAG(sorvane_native_render_scene_entity_ident).load(); }
bool DiagnosticsOn() { return QEL_FLAG(sorvane_native_render_scene_entity_ident_log).load(); }

struct IdentityTables {
  // The identity mutex: guards the three members below.
  std::mutex mutex;
  // Keyed by guest address. An entry is made by the first walk or the first counted bind,
  // whichever comes first, so its vtable or its live count may not be filled in yet.
  std::unordered_map<std::uint32_t, EntityEntry> entities;
  std::unordered_map<std::uint32_t, ContextOwner> contexts;
  std::unordered_set<std::uint64_t> class_log;  // (vtable << 8 | kind) already logged

  // The bind-slot mutex: guards `bind_slots` only.
  std::mutex bind_slot_mutex;
  std::unordered_map<std::uint32_t, std::int64_t> bind_slots;  // buffer -> ms of its last bind
};

IdentityTables& tables() {
  return native_scene::CaptureState::Record<IdentityTables>();
}

void Count(std::atomic<std::uint32_t>& counter) { counter.fetch_add(1, kRelaxed); }

}  // namespace

namespace internal {

IdentityCounters& identity_counters() {
  return native_scene::CaptureState::Record<IdentityCounters>();
}

std::int64_t NowMs() { return native_scene::CaptureClockNs() / 1'000'000; }

bool ReadField(const std::uint8_t* base, std::uint32_t object, std::uint32_t offset,
               std::uint32_t& value) {
  // Summed in 64 bits, since a 32-bit sum would wrap: object 0xFFFFFFF8 with offset 0x10 gives
  // 0x100000008 and is refused, where the wrapped address would read guest address 8.
  if (std::uint64_t{object} + offset > 0xFFFFFFFFu) return false;
  return native_scene::ReadGuestU32(base, object + offset, value);
}

bool ReadFieldBytes(const std::uint8_t* base, std::uint32_t object, std::uint32_t offset,
                    void* destination, std::size_t size) {
  if (std::uint64_t{object} + offset > 0xFFFFFFFFu) return false;
  return native_scene::ReadGuestBytes(base, object + offset, destination, size);
}

// Leaves `stamp_ms` alone when the buffer has no stamp. Judging the age is left to the caller: an
// old stamp is still returned until pruning drops it.
bool LookupBindStamp(std::uint32_t vertex_buffer, std::int64_t& stamp_ms) {
  IdentityTables& t = tables();
  std::lock_guard lock(t.bind_slot_mutex);
  const auto found = t.bind_slots.find(vertex_buffer);
  if (found == t.bind_slots.end()) return false;
  stamp_ms = found->second;
  return true;
}

// Writes one (context, instance header) pair per MeshContext and returns how many, stopping at
// `capacity`. An instance with an unreadable or implausible range is skipped and the walk goes on
// with the next, so one bad header does not lose the others. Takes no lock and touches no table.
std::size_t CollectContextPairs(const std::uint8_t* base, std::uint32_t array,
                                std::uint32_t count, ContextPair* pairs, std::size_t capacity) {
  std::size_t written = 0;
  for (std::uint32_t i = 0; i < count && written < capacity; ++i) {
    const std::uint64_t header64 = std::uint64_t{array} + std::uint64_t{kInstanceHeaderBytes} * i;
    // Header addresses rise with i, so once one is past 32 bits the rest are too: stop rather than
    // skip.
    if (header64 > 0xFFFFFFFFu) break;
    const auto header = static_cast<std::uint32_t>(header64);
    std::uint32_t first = 0;
    std::uint32_t end = 0;
    if (!ReadField(base, header, kFirstContextOffset, first) ||
        !ReadField(base, header, kContextEndOffset, end)) {
      continue;
    }
    // An empty range (first equal to end) is skipped here as well, and with first below end the
    // subtraction that follows cannot wrap.
    if (!native_scene::IsGuestDataPointer(first) || first >= end) continue;
    const std::uint32_t length = end - first;
    // A length of 240 gives three contexts; 250 is no multiple of 80, so the whole instance is
    // dropped rather than cut short.
    if (length % kMeshContextBytes != 0 || length < kMeshContextBytes ||
        length > kMaxContextRangeBytes) {
      continue;
    }
    // As the length is a multiple of 80, `context` lands exactly on `end` and cannot step past it.
    for (std::uint32_t context = first; context < end && written < capacity;
         context += kMeshContextBytes) {
      pairs[written++] = {context, header};
    }
  }
  return written;
}

}  // namespace internal

const char* EntityClassName(EntityClass kind) {
  switch (kind) {
    case EntityClass::kLw:
      return "lw";
    case EntityClass::kSkater:
      return "skater";
    case EntityClass::kColorized:
      return "colorized";
    case EntityClass::kCac:
      return "cac";
    case EntityClass::kSkaterAux:
      return "skater-aux";
    default:
      return "base";
  }
}

void OnBindContexts(const std::uint8_t* base, std::uint32_t entity) {
  if (entity == 0 || !IdentityOn()) return;
  // Counted before the guest reads, so the bind figure includes walks that are then refused.
  Count(internal::identity_counters().bind);
  std::uint32_t vtable = 0;
  std::uint32_t words = 0;
  // The length must be checked before it is used, because both following offsets are computed from
  // it. With 3 words the count is at +0x14 + 12 = +0x20 and the array address at +0x2C.
  if (!internal::ReadField(base, entity, 0, vtable) ||
      !internal::ReadField(base, entity, kWordCountOffset, words) || words > kMaxWordCount) {
    return;
  }
  std::uint32_t count = 0;
  std::uint32_t array = 0;
  if (!internal::ReadField(base, entity, kInstanceCountOffset + 4 * words, count) ||
      !internal::ReadField(base, entity, kInstanceArrayOffset + 4 * words, array)) {
    return;
  }
  if (count < 1 || count > kMaxInstances || !native_scene::IsGuestDataPointer(array)) return;
  // Guest reads may fault: all of them before the lock.
  internal::ContextPair pairs[kMaxWalkPairs];
  const std::size_t found =
      internal::CollectContextPairs(base, array, count, pairs, kMaxWalkPairs);
  // A walk that finds nothing leaves the entity's earlier contexts in place.
  if (found == 0) return;

  IdentityTables& t = tables();
  std::lock_guard lock(t.mutex);
  // Contexts go before entities because their test looks up the owner's live count; a context
  // whose owner is gone counts as dead. The limit is soft: contexts of live entities stay, however
  // many there are.
  if (t.contexts.size() > kPruneContexts) {
    std::erase_if(t.contexts, [&t](const auto& context) {
      const auto owner = t.entities.find(context.second.entity);
      return owner == t.entities.end() || owner->second.live_count <= 0;
    });
  }
  if (t.entities.size() > kPruneEntities) {
    std::erase_if(t.entities, [](const auto& entry) { return entry.second.live_count <= 0; });
  }
  // Must come after the pruning, which would drop this entity again while its live count is still
  // 0. Only the vtable is written: the class and live count of an existing entry are kept.
  t.entities[entity].vtable = vtable;
  for (std::size_t i = 0; i < found; ++i) {
    // The latest binder wins when a context address is used again by another entity. Contexts that
    // the entity no longer lists are not removed here.
    t.contexts[pairs[i].context] = {entity, pairs[i].instance};
  }
}

// Needs an entry from OnBindContexts or CountBind; for an unknown entity the class is dropped, not
// kept for later.
void OnBindClass(std::uint32_t entity, EntityClass kind) {
  if (entity == 0 || !IdentityOn()) return;
  IdentityTables& t = tables();
  std::uint32_t vtable = 0;
  bool log = false;
  {
    std::lock_guard lock(t.mutex);
    const auto found = t.entities.find(entity);
    if (found == t.entities.end()) return;
    found->second.class_kind = kind;
    vtable = found->second.vtable;
    if (DiagnosticsOn() && t.class_log.size() < kMaxClassLogKeys) {
      // Vtable 0x82001234 with kind 1 gives the key 0x8200123401, so the same vtable is logged
      // again under another kind. At 64 keys the logging of new classes ends.
      const std::uint64_t key = (std::uint64_t{vtable} << 8) | static_cast<std::uint8_t>(kind);
      log = t.class_log.insert(key).second;
    }
  }
  // Logged after the lock's scope, so that other binds do not wait on the logger.
  if (log) {
    QEL_LOG_INFO(qel::log::core(), "native-entity: class {} vtbl={:08X} entity={:08X}",
                 EntityClassName(kind), vtable, entity);
  }
}

void CountBind(std::uint32_t entity) {
  if (entity == 0 || !IdentityOn()) return;
  Count(internal::identity_counters().add);
  IdentityTables& t = tables();
  std::lock_guard lock(t.mutex);
  // Creates the entry when the count comes before the first walk, so that this bind is not lost.
  ++t.entities[entity].live_count;
}

void OnUnbindContext(std::uint32_t entity) {
  if (entity == 0 || !IdentityOn()) return;
  Count(internal::identity_counters().rmv);
  IdentityTables& t = tables();
  std::lock_guard lock(t.mutex);
  const auto found = t.entities.find(entity);
  if (found == t.entities.end()) return;
  std::int32_t& live = found->second.live_count;
  // Stops at 0: 3 becomes 2, while 1 and 0 both give 0. An unbind may have no counted bind, such
  // as one made while the flag was off, and a negative count would swallow later binds.
  live = live < 2 ? 0 : live - 1;
}

void ObserveBindSlot(const std::uint8_t* base, std::uint32_t entity, std::uint32_t slot) {
  if (slot >= kClothSlots || entity == 0 || !IdentityOn()) return;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  // Slot 3 reads +0x7A8 and +0x7AC. If either read fails, neither buffer is stamped.
  if (!internal::ReadField(base, entity, kClothBufferA + 8 * slot, a) ||
      !internal::ReadField(base, entity, kClothBufferB + 8 * slot, b)) {
    return;
  }
  const std::int64_t now = internal::NowMs();
  IdentityTables& t = tables();
  std::lock_guard lock(t.bind_slot_mutex);
  // Runs before the new stamps go in and drops only those older than 2 seconds, so the table can
  // stay above 512 while many buffers are in use.
  if (t.bind_slots.size() > kPruneBindSlots) {
    std::erase_if(t.bind_slots,
                  [now](const auto& stamp) { return now - stamp.second > kPrunedBindAgeMs; });
  }
  // Address 0 is not stored, so a lookup of buffer 0 finds nothing.
  if (a != 0) t.bind_slots[a] = now;
  if (b != 0) t.bind_slots[b] = now;
}

// True when the context has a recorded owner, even a dead one; callers that need a live owner must
// test `alive`. `identity` may be null to ask only whether there is an owner, and stays unchanged
// on false.
bool LookupOwner(std::uint32_t context, EntityIdentity* identity) {
  if (context == 0) return false;
  IdentityTables& t = tables();
  std::lock_guard lock(t.mutex);
  const auto found = t.contexts.find(context);
  if (found == t.contexts.end()) return false;
  if (identity) {
    identity->owner = found->second.entity;
    identity->instance = found->second.instance;
    // Pruning can remove the entity and leave its context behind; such an owner is reported as
    // kBase and not alive.
    const auto owner = t.entities.find(found->second.entity);
    identity->class_kind = owner != t.entities.end() ? owner->second.class_kind
                                                     : EntityClass::kBase;
    identity->alive = owner != t.entities.end() && owner->second.live_count > 0;
  }
  return true;
}

void EmitStats() {
  if (!IdentityOn() || !DiagnosticsOn()) return;
  internal::IdentityCounters& c = internal::identity_counters();
  const std::uint32_t call = c.emit_calls.fetch_add(1, kRelaxed);
  // Call 0 is skipped and a line is due at calls 600, 1200 and so on. Calls made with the
  // diagnostics off are not counted.
  if (call == 0 || call % kStatsInterval != 0) return;
  std::size_t entities = 0;
  std::size_t contexts = 0;
  std::size_t live = 0;
  {
    IdentityTables& t = tables();
    std::lock_guard lock(t.mutex);
    entities = t.entities.size();
    contexts = t.contexts.size();
    for (const auto& entry : t.entities) live += entry.second.live_count > 0;
  }
  // Tested before the counters are taken: if the line would be dropped, the counts stay for a
  // later one.
  if (!qel::ShouldLog(qel::log::core(), qel::LogLevel::info)) return;
  const auto take = [](std::atomic<std::uint32_t>& counter) {
    // Reads and clears in one step, so a count raised meanwhile goes into this line or the next
    // and is not lost.
    return counter.exchange(0, kRelaxed);
  };
  // Taken in the order of the line.
  const std::uint32_t bind = take(c.bind), add = take(c.add), rmv = take(c.rmv);
  const std::uint32_t hit = take(c.hit), miss = take(c.miss), lw_ovl = take(c.lw_ovl);
  std::uint32_t cls[6];
  // The index order must match the labels b/lw/sk/co/cac/aux in the format string.
  for (int i = 0; i < 6; ++i) cls[i] = take(c.cls[i]);
  const std::uint32_t fade_ok = take(c.fade_ok), fade_div = take(c.fade_div),
                      fade_bad = take(c.fade_bad);
  std::uint32_t w416[3];
  std::uint32_t w352[3];
  for (int i = 0; i < 3; ++i) w416[i] = take(c.w416[i]);
  for (int i = 0; i < 3; ++i) w352[i] = take(c.w352[i]);
  const std::uint32_t unmap = take(c.ropa_unmap), rfail = take(c.rfail);
  const std::uint32_t served = take(c.wserve_served), failed = take(c.wserve_failed),
                      refused = take(c.wserve_refused);
  const std::uint32_t compares = take(c.wprim_compares), differences = take(c.wprim_differences);
  // `ents` prints the live entities first, then all in the table. The arguments are matched to the
  // text by position alone, so a new figure must go into both at the same place.
  QEL_LOG_INFO(qel::log::core(),
               "native-entity: ident[ents={}/{} ctx={} bind={} add={} rmv={} hit={} miss={} "
               "lw_ovl={} cls(b/lw/sk/co/cac/aux)={}/{}/{}/{}/{}/{} fade ok/div/bad={}/{}/{} "
               "w416 e/n/d={}/{}/{} w352 e/n/d={}/{}/{} ropa unmap={} rfail={} "
               "wserve={}/{}/{} wprim={}/{}]",
               live, entities, contexts, bind, add, rmv, hit, miss, lw_ovl, cls[0], cls[1],
               cls[2], cls[3], cls[4], cls[5], fade_ok, fade_div, fade_bad, w416[0], w416[1],
               w416[2], w352[0], w352[1], w352[2], unmap, rfail, served, failed, refused,
               compares, differences);
}

bool EntityEntryForTesting(std::uint32_t entity, EntityEntry& entry) {
  IdentityTables& t = tables();
  std::lock_guard lock(t.mutex);
  const auto found = t.entities.find(entity);
  if (found == t.entities.end()) return false;
  // Copied under the lock, as a later bind may change or prune the entry.
  entry = found->second;
  return true;
}

std::size_t ContextCountForTesting() {
  IdentityTables& t = tables();
  std::lock_guard lock(t.mutex);
  return t.contexts.size();
}

bool BindStampForTesting(std::uint32_t vertex_buffer, std::int64_t& stamp_ms) {
  return internal::LookupBindStamp(vertex_buffer, stamp_ms);
}

}  // namespace sorvane::native_entity
