#pragma once

// The presentation-entity identity store and the entity serve paths.
//
// The game draws every mesh of a character, vehicle or prop through a
// MeshContext. Its BindConstants walk (an entity walking its model
// instances and their MeshContexts) tells which entity owns which
// MeshContext; hooks of the game's functions feed that walk, the entity's
// class binds, its add and remove and its cloth-slot binds into three
// tables: entities (class kind, vtable word, live count), MeshContexts
// (owner entity, model instance) and cloth vertex buffers (time of the last
// bind of their slot). Consumers ask LookupOwner.
//
// The serve paths (entity_serve.cc) then take values straight from the
// owner: a cloth garment's world from its `m_MatLtoWTrans`, a skater's fade
// from its opacity, the packed bone palette of its model instance; and
// observers compare what the capture accepted from a draw with what the
// entity holds, for the statistics line.
//
// Guest reads: every field goes through the guarded read (a fault or an
// address below 0x10000 fails the operation quietly) and every address read
// out of game data through IsGuestDataPointer; all of them happen before a
// lock is taken.
//
// Threads: every operation is thread-safe. The identity mutex guards the
// entity and context tables and the class-log set; the bind-slot mutex the
// bind-slot table; no operation holds both (LookupOwner takes the first,
// the bind-time test of ServeRopaWorld the second, one after the other).
// Counters are relaxed atomics.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace sorvane::native_entity {

// An entity's class, set by the game's class-specific binds. Kinds 2 to 5
// are the skater family. Values above 5 are kept as given.
enum class EntityClass : std::uint8_t {
  kBase = 0,
  kLw = 1,  // VorozeRerev
  kSkater = 2,
  kColorized = 3,
  kCac = 4,
  kSkaterAux = 5,
};

// The name in log lines; "base" for any value above 5.
const char* EntityClassName(EntityClass kind);
constexpr bool IsSkaterFamily(EntityClass kind) {
  return kind >= EntityClass::kSkater && kind <= EntityClass::kSkaterAux;
}

struct EntityEntry {
  EntityClass class_kind = EntityClass::kBase;
  std::uint32_t vtable = 0;
  std::int32_t live_count = 0;
};

struct ContextOwner {
  std::uint32_t entity = 0;
  std::uint32_t instance = 0;  // cModelInstance header
};

// The answer of LookupOwner.
struct EntityIdentity {
  std::uint32_t owner = 0;
  std::uint32_t instance = 0;                    // cModelInstance header
  EntityClass class_kind = EntityClass::kBase;   // kBase when the owner has no entry
  bool alive = false;                            // an entry with a live count above 0
};

// --- Feeding (the hook layer, on the guest thread that runs the hooked
// function; each does nothing while sorvane_native_render_scene_entity_ident
// is off or for entity 0).

// After the BindConstants walk (r3): records the MeshContexts of the
// entity's model instances as its own (a MeshContext walked by another
// entity before now belongs to this one) and creates the entity's entry.
void OnBindContexts(const std::uint8_t* base, std::uint32_t entity);
// After a class-specific bind (r3): sets the class of an entity that has an
// entry; an entity without one is not recorded.
void OnBindClass(std::uint32_t entity, EntityClass kind);
// Before the add (r4): raises the live count, creating the entry.
void CountBind(std::uint32_t entity);
// Before the remove (r4): lowers the live count to no less than 0; never
// creates an entry.
void OnUnbindContext(std::uint32_t entity);
// After a cloth-slot bind (r3 entity, r4 slot 0..7): stamps the slot's two
// vertex buffers with the current time.
void ObserveBindSlot(const std::uint8_t* base, std::uint32_t entity, std::uint32_t slot);

// --- Queries.

// True when the MeshContext is in the context table, filling `identity`
// when given; context 0 is never there.
bool LookupOwner(std::uint32_t context, EntityIdentity* identity = nullptr);

// The statistics line (the scene assembly, once a frame, while the
// diagnostics setting is on): written on the 601st call and every 600th
// after while both the identity and the diagnostics settings are on; it
// takes and zeroes the counters.
void EmitStats();

// --- Serve paths (entity_serve.cc). Worlds are 12 floats: three rows of
// (axis x, y, z, translation).

// The owner's world for a garment whose vertex buffer belongs to one of the
// owner's active cloth slots bound within the last 150 ms.
bool ServeRopaWorld(const std::uint8_t* base, std::uint32_t context, std::uint32_t vertex_buffer,
                    float (&world)[12]);
// The owner is known and the buffer belongs to none of its active cloth
// slots (bind times aside).
bool IsNotEntityTarget(const std::uint8_t* base, std::uint32_t context,
                       std::uint32_t vertex_buffer);
// The owner's world, when it is known and plausible.
bool ReadOwnerWorld(const std::uint8_t* base, std::uint32_t context, float (&world)[12]);
// The entity's `m_MatLtoWTrans` (+0x1A0) when readable and plausible: last
// row (0, 0, 0, 1) within 1e-4, axes of length 0.05 to 20 (exclusive),
// translations within ±20000 (exclusive). `world` is untouched otherwise.
bool ReadEntityWorld(const std::uint8_t* base, std::uint32_t entity, float (&world)[12]);
// A skater-family owner's opacity (+0x1F0), unclamped, when it lies in
// [-0.01, 1.01].
bool ServeFade(const std::uint8_t* base, std::uint32_t context, float& fade);
// The owner's packed bone palette (`m_matrices` of its model instance), 12
// floats a bone; the number of bones written, 0 for none (a bone whose
// rotation part is implausible makes it 0, with the output written).
std::uint32_t ReadOwnerPalette(const std::uint8_t* base, std::uint32_t context, float* palette,
                               std::uint32_t capacity_bones);

// Diagnostics: they count for the statistics line and log rate-limited
// lines while sorvane_native_render_scene_entity_ident_log is on.
void ObserveRopaWorld(const std::uint8_t* base, std::uint32_t context, const float (&bank)[12]);
void ObserveCharItem(const std::uint8_t* base, std::uint32_t context, int family,
                     bool lw_owned, float fade_in_use);
void NoteAcceptedWorldCompare(const float (&bank)[12], const float (&entity)[12]);

// 0 when every pair differs by at most 1e-4; else 2 when a rotation value
// differs by more than 0.05 or a translation by more than 0.5 (a NaN
// counts as either), else 1.
int CompareWorld3x4(const float (&a)[12], const float (&b)[12]);

// --- Tests.

bool EntityEntryForTesting(std::uint32_t entity, EntityEntry& entry);
std::size_t ContextCountForTesting();
// The bind stamp of a cloth vertex buffer, in milliseconds.
bool BindStampForTesting(std::uint32_t vertex_buffer, std::int64_t& stamp_ms);

namespace internal {

// The counters of the statistics line, by their names in it.
struct IdentityCounters {
  using Counter = std::atomic<std::uint32_t>;
  Counter bind{0}, add{0}, rmv{0};
  Counter hit{0}, miss{0}, lw_ovl{0};
  Counter cls[6] = {};  // by class kind; kinds above 5 count as the last
  Counter fade_ok{0}, fade_div{0}, fade_bad{0};
  Counter w416[3] = {};  // by CompareWorld3x4: equal, near, diverged
  Counter w352[3] = {};
  Counter ropa_unmap{0}, rfail{0};
  Counter wserve_served{0}, wserve_failed{0}, wserve_refused{0};
  Counter wprim_compares{0}, wprim_differences{0};

  // Numbers of the rate-limited lines; never reset.
  Counter diverges_lines{0}, fade_lines{0}, primary_lines{0}, served_lines{0};
  Counter emit_calls{0};
};
IdentityCounters& identity_counters();

// The cloth bind stamp of a vertex buffer, under the bind-slot mutex.
bool LookupBindStamp(std::uint32_t vertex_buffer, std::int64_t& stamp_ms);

// Milliseconds of the capture clock (capture_stats.h, with its seam).
std::int64_t NowMs();

// A 32-bit field at object + offset, or `size` bytes; false past the end of
// the 32-bit space, below 0x10000 or on a fault.
bool ReadField(const std::uint8_t* base, std::uint32_t object, std::uint32_t offset,
               std::uint32_t& value);
bool ReadFieldBytes(const std::uint8_t* base, std::uint32_t object, std::uint32_t offset,
                    void* destination, std::size_t size);

// One (MeshContext, instance header) pair of a walk. No initialisers: the
// walk's list of 2048 lives on the guest thread's stack, written as filled.
struct ContextPair {
  std::uint32_t context;
  std::uint32_t instance;
};
// The walk's pairing: the pairs of `count` instance headers 40 bytes apart
// from `array`, at most `capacity` (an instance that does not fit is cut,
// later ones skipped); returns how many were written.
std::size_t CollectContextPairs(const std::uint8_t* base, std::uint32_t array,
                                std::uint32_t count, ContextPair* pairs, std::size_t capacity);

}  // namespace internal

}  // namespace sorvane::native_entity
