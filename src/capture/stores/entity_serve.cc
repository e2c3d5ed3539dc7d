// The entity serve paths: values taken from the MeshContext's owner entity
// (identity store, entity_identity.cc) instead of being rebuilt from what a
// draw left in the shader constants, and the observers that compare the two.

#include <cmath>
#include <cstring>

#include "capture/guest/guarded_guest_read.h"
#include "capture/stores/entity_identity.h"
#include "qel/core/byte_order.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"

// Each function here takes a MeshContext address, has LookupOwner turn it into an owner entity or
// model instance, and reads big-endian fields of that object through the guarded reads. The world
// and fade paths hold what they read in locals, test it, and write the caller's output only once
// it passes; the palette path is the exception. The ropa_world and fade_serve settings gate
// ServeRopaWorld and ServeFade, while ident gates ObserveRopaWorld and ObserveCharItem. Counters
// go up whatever ident_log says, since that setting controls only the log lines.
QEL_DECLARE_BOOL(sorvane_native_render_scene_entity_ident);
QEL_DECLARE_BOOL(sorvane_native_render_scene_entity_ident_log);
QEL_DECLARE_BOOL(sorvane_native_render_scene_entity_ropa_world);
QEL_DECLARE_BOOL(sorvane_native_render_scene_entity_fade_serve);

namespace sorvane::native_entity {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Entity fields.
constexpr std::uint32_t kEntityRows352 = 0x160;  // three rows of a 4x4
// The counters and log lines name these fields by decimal offset: 0x160 is 352, 0x1A0 is 416 and
// the opacity's 0x1F0 is 496.
constexpr std::uint32_t kEntityWorld = 0x1A0;    // m_MatLtoWTrans, a 4x4
constexpr std::uint32_t kEntityOpacity = 0x1F0;
constexpr std::uint32_t kClothObjects = 0x410;  // + 4j
constexpr std::uint32_t kClothCount = 0x448;
constexpr std::uint32_t kClothGateWord = 0x780;  // the gate is its second byte (+0x781)
// The two buffer words of a slot sit side by side, so slot 2 has its pair at 0x7A0 and 0x7A4.
constexpr std::uint32_t kClothBufferA = 0x790;   // + 8j
constexpr std::uint32_t kClothBufferB = 0x794;   // + 8j
constexpr std::uint32_t kMaxClothSlots = 8;
// cModelInstance header.
constexpr std::uint32_t kInstanceMatrices = 0x14;
constexpr std::uint32_t kInstanceBoneCount = 0x18;
// This also sizes the stack buffer of ReadOwnerPalette, 96 * 48 = 4608 bytes, so a count must be
// tested against it before the read.
constexpr std::uint32_t kMaxOwnerBones = 96;
constexpr std::uint32_t kBoneBytes = 48;

// The oldest bind stamp, in milliseconds, that still serves.
constexpr std::int64_t kMaxServedBindAgeMs = 150;

constexpr float kFadeLow = -0.01f;
constexpr float kFadeHigh = 1.01f;
constexpr float kFadeAgreement = 0.05f;

internal::IdentityCounters& counters() { return internal::identity_counters(); }
void Count(std::atomic<std::uint32_t>& counter) { counter.fetch_add(1, kRelaxed); }

bool DiagnosticsOn() { return QEL_FLAG(sorvane_native_render_scene_entity_ident_log).load(); }

// The line counter's value before this line: 0 to 7, then every `interval`th.
bool LogLine(std::atomic<std::uint32_t>& line_counter, std::uint32_t interval,
             std::uint32_t& number) {
  // The number advances even while diagnostics are off, so switching them on late can miss the
  // first eight lines and wait for the next multiple of the interval.
  number = line_counter.fetch_add(1, kRelaxed);
  return DiagnosticsOn() && (number <= 7 || number % interval == 0);
}

// `floats` big-endian floats at object + offset.
bool ReadFloats(const std::uint8_t* base, std::uint32_t object, std::uint32_t offset, float* out,
                std::size_t floats) {
  // Room for 16 floats, one whole 4x4; a longer request fails instead of overrunning. `out` is
  // written only after the full read succeeds.
  std::uint8_t raw[64];
  if (floats * 4 > sizeof(raw)) return false;
  if (!internal::ReadFieldBytes(base, object, offset, raw, floats * 4)) return false;
  for (std::size_t i = 0; i < floats; ++i) out[i] = qel::LoadBigEndian<float>(raw + 4 * i);
  return true;
}

// The gate byte and the cloth count; false when either cannot be read.
bool ReadClothState(const std::uint8_t* base, std::uint32_t entity, std::uint8_t& gate,
                    std::uint32_t& count) {
  std::uint32_t gate_word = 0;
  if (!internal::ReadField(base, entity, kClothGateWord, gate_word) ||
      !internal::ReadField(base, entity, kClothCount, count)) {
    return false;
  }
  // The gate is bits 16 to 23 of the word, and the cast drops the byte above them: 0x12010000
  // gives 0x01.
  gate = static_cast<std::uint8_t>(gate_word >> 16);
  return true;
}

// Slot j holds a cloth object and one of its buffers is `vertex_buffer`; a
// failed read is no match.
bool SlotHoldsBuffer(const std::uint8_t* base, std::uint32_t entity, std::uint32_t j,
                     std::uint32_t vertex_buffer) {
  std::uint32_t object = 0;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  // A slot without an object is skipped before its buffer words are looked at. Callers rule out a
  // `vertex_buffer` of 0 themselves, because it would match a zero buffer word here.
  if (!internal::ReadField(base, entity, kClothObjects + 4 * j, object) || object == 0) {
    return false;
  }
  if (internal::ReadField(base, entity, kClothBufferA + 8 * j, a) && a == vertex_buffer) {
    return true;
  }
  return internal::ReadField(base, entity, kClothBufferB + 8 * j, b) && b == vertex_buffer;
}

// A NaN fails both comparisons and so counts as out of range.
bool FadeInRange(float value) { return value >= kFadeLow && value <= kFadeHigh; }

// Indices 3, 7 and 11 hold the translation; the other nine are the rotation part.
bool IsRotationIndex(int i) { return i % 4 != 3; }

}  // namespace

// The limit depends on the index: a difference of 0.1 gives 2 at index 0, a rotation value, but 1
// at index 3, a translation. The result is used directly as an index into the three-element
// counter arrays, so it must stay within 0 to 2.
int CompareWorld3x4(const float (&a)[12], const float (&b)[12]) {
  bool equal = true;
  bool diverged = false;
  for (int i = 0; i < 12; ++i) {
    const float difference = std::fabs(a[i] - b[i]);
    // Written so that a NaN difference is neither equal nor near.
    if (!(difference <= 1e-4f)) equal = false;
    if (!(difference <= (IsRotationIndex(i) ? 0.05f : 0.5f))) diverged = true;
  }
  if (equal) return 0;
  return diverged ? 2 : 1;
}

// Reads all 16 floats, though only 12 are returned, because the last row shows whether the memory
// really holds an affine matrix. The tests are written as negated comparisons so that a NaN fails
// them.
bool ReadEntityWorld(const std::uint8_t* base, std::uint32_t entity, float (&world)[12]) {
  float m[16];
  if (!ReadFloats(base, entity, kEntityWorld, m, 16)) return false;
  for (int i = 12; i < 15; ++i) {
    if (!(std::fabs(m[i]) <= 1e-4f)) return false;
  }
  if (!(std::fabs(m[15] - 1.0f) <= 1e-4f)) return false;
  for (int row = 0; row < 3; ++row) {
    const float* r = m + 4 * row;
    for (int i = 0; i < 3; ++i) {
      // Bounds each value before it is squared, which keeps the sum below finite: 1e7 squared is
      // 1e14.
      if (!(std::fabs(r[i]) < 1e7f)) return false;
    }
    const float length2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
    // The limits are squares of the axis lengths, 0.05 * 0.05 = 0.0025 and 20 * 20 = 400, which
    // saves a square root.
    if (!(length2 > 0.0025f && length2 < 400.0f)) return false;
    if (!(r[3] > -20000.0f && r[3] < 20000.0f)) return false;
  }
  // Copies the first 48 bytes, the three rows, and leaves the checked last row behind.
  std::memcpy(world, m, sizeof(world));
  return true;
}

bool ReadOwnerWorld(const std::uint8_t* base, std::uint32_t context, float (&world)[12]) {
  EntityIdentity identity;
  return LookupOwner(context, &identity) && ReadEntityWorld(base, identity.owner, world);
}

bool ServeRopaWorld(const std::uint8_t* base, std::uint32_t context, std::uint32_t vertex_buffer,
                    float (&world)[12]) {
  EntityIdentity identity;
  // A setting that is off or an unknown owner returns without counting; `refuse` counts only draws
  // whose owner was found.
  if (!QEL_FLAG(sorvane_native_render_scene_entity_ropa_world).load() ||
      !LookupOwner(context, &identity)) {
    return false;
  }
  const auto refuse = [] {
    Count(counters().wserve_refused);
    return false;
  };
  // A zero buffer has to stop here, or it could match a slot whose buffer word is 0.
  if (vertex_buffer == 0) return refuse();
  const std::uint32_t entity = identity.owner;
  std::uint8_t gate = 0;
  std::uint32_t count = 0;
  // A count outside 1 to 8 is refused, not clamped, since the slot offsets cover eight slots.
  if (!ReadClothState(base, entity, gate, count) || count < 1 || count > kMaxClothSlots) {
    return refuse();
  }
  bool matched = false;
  // With the gate at 0 the loop does not run, so nothing matches and the draw is refused.
  for (std::uint32_t j = 0; gate != 0 && j < count && !matched; ++j) {
    matched = SlotHoldsBuffer(base, entity, j, vertex_buffer);
  }
  if (!matched) return refuse();
  std::int64_t stamp = 0;
  // Holding the buffer is not enough; it must also have been bound recently. An age of 150 ms
  // still serves and 151 ms does not. The stamp lookup takes the bind-slot mutex, after
  // LookupOwner is done with the identity mutex.
  if (!internal::LookupBindStamp(vertex_buffer, stamp) ||
      internal::NowMs() - stamp > kMaxServedBindAgeMs) {
    return refuse();
  }
  float served[12];
  if (!ReadEntityWorld(base, entity, served)) {
    // Counted apart from the refusals: the buffer matched and was fresh, but the entity's matrix
    // was unreadable or implausible.
    Count(counters().wserve_failed);
    return false;
  }
  std::memcpy(world, served, sizeof(world));
  Count(counters().wserve_served);
  std::uint32_t number = 0;
  if (LogLine(counters().served_lines, 2048, number)) {
    QEL_LOG_INFO(qel::log::core(),
                 "native-entity: ropa world SERVED ctx={:08X} cls={} entity={:08X} "
                 "t=({:.2f},{:.2f},{:.2f}) (n={})",
                 context, EntityClassName(identity.class_kind), entity, served[3], served[7],
                 served[11], number);
  }
  return true;
}

// False also covers a zero buffer, an unknown owner and unreadable or out-of-range cloth state, so
// it must not be taken to mean that the buffer is a cloth target.
bool IsNotEntityTarget(const std::uint8_t* base, std::uint32_t context,
                       std::uint32_t vertex_buffer) {
  EntityIdentity identity;
  if (vertex_buffer == 0 || !LookupOwner(context, &identity)) return false;
  std::uint8_t gate = 0;
  std::uint32_t count = 0;
  if (!ReadClothState(base, identity.owner, gate, count) || count > kMaxClothSlots) return false;
  // With the cloth gated off or no slots in use, no slot is active and no buffer can belong to
  // one. ServeRopaWorld refuses in the same state.
  if (gate == 0 || count == 0) return true;
  for (std::uint32_t j = 0; j < count; ++j) {
    if (SlotHoldsBuffer(base, identity.owner, j, vertex_buffer)) return false;
  }
  return true;
}

bool ServeFade(const std::uint8_t* base, std::uint32_t context, float& fade) {
  EntityIdentity identity;
  if (!QEL_FLAG(sorvane_native_render_scene_entity_fade_serve).load() ||
      !LookupOwner(context, &identity) || !IsSkaterFamily(identity.class_kind)) {
    return false;
  }
  float value = 0.0f;
  // The value goes through a local so that `fade` keeps its old content on failure. It is passed
  // on as read, so 1.005 comes out as 1.005.
  if (!ReadFloats(base, identity.owner, kEntityOpacity, &value, 1) || !FadeInRange(value)) {
    return false;
  }
  fade = value;
  return true;
}

// `palette` needs room for 12 * `capacity_bones` floats. Early failures leave it untouched, but a
// failed plausibility test comes after writing, so callers must ignore its content when the result
// is 0.
std::uint32_t ReadOwnerPalette(const std::uint8_t* base, std::uint32_t context, float* palette,
                               std::uint32_t capacity_bones) {
  EntityIdentity identity;
  if (!LookupOwner(context, &identity) || identity.instance == 0) return 0;
  std::uint32_t matrices = 0;
  std::uint32_t count = 0;
  if (!internal::ReadField(base, identity.instance, kInstanceMatrices, matrices) ||
      !internal::ReadField(base, identity.instance, kInstanceBoneCount, count)) {
    return 0;
  }
  // A count above the caller's capacity gives 0 and not a shortened palette. These limits also
  // keep the read below within `raw`.
  if (!native_scene::IsGuestDataPointer(matrices) || count > capacity_bones || count < 1 ||
      count > kMaxOwnerBones) {
    return 0;
  }
  std::uint8_t raw[kMaxOwnerBones * kBoneBytes];
  if (!native_scene::ReadGuestBytes(base, matrices, raw, std::size_t{count} * kBoneBytes)) {
    return 0;
  }
  bool plausible = true;
  for (std::uint32_t bone = 0; bone < count; ++bone) {
    float* out = palette + 12 * bone;
    for (int i = 0; i < 12; ++i) {
      out[i] = qel::LoadBigEndian<float>(raw + kBoneBytes * bone + 4 * i);
    }
    // Sums the squares of the nine rotation values: an identity bone gives 3, and a uniform scale
    // of 2 gives 12. An all-zero bone gives 0 and fails, as does one holding a NaN.
    float sum = 0.0f;
    for (int i = 0; i < 12; ++i) {
      if (IsRotationIndex(i)) sum += out[i] * out[i];
    }
    if (!(sum > 0.0016f && sum < 2000.0f)) plausible = false;
  }
  return plausible ? count : 0;
}

// Compares the accepted world with two candidate fields of the entity to show which one it agrees
// with; nothing is handed back to the draw.
void ObserveRopaWorld(const std::uint8_t* base, std::uint32_t context, const float (&bank)[12]) {
  if (!QEL_FLAG(sorvane_native_render_scene_entity_ident).load()) return;
  EntityIdentity identity;
  if (!LookupOwner(context, &identity)) {
    Count(counters().ropa_unmap);
    return;
  }
  float rows416[12];
  float rows352[12];
  // Takes the rows raw, without the tests of ReadEntityWorld, so an implausible matrix shows up as
  // a divergence and only a failed read counts in `rfail`.
  if (!ReadFloats(base, identity.owner, kEntityWorld, rows416, 12) ||
      !ReadFloats(base, identity.owner, kEntityRows352, rows352, 12)) {
    Count(counters().rfail);
    return;
  }
  const int g = CompareWorld3x4(bank, rows416);
  const int h = CompareWorld3x4(bank, rows352);
  Count(counters().w416[g]);
  Count(counters().w352[h]);
  // A line is worth writing only if neither field explains the accepted world; being equal or near
  // to one of them is enough to stay quiet.
  if (g != 2 || h != 2) return;
  std::uint32_t number = 0;
  if (LogLine(counters().diverges_lines, 1024, number)) {
    QEL_LOG_INFO(qel::log::core(),
                 "native-entity: ropa world DIVERGES both fields ctx={:08X} cls={} "
                 "entity={:08X} bank=({:.3f},{:.3f},{:.3f},{:.2f}) "
                 "e416=({:.3f},{:.3f},{:.3f},{:.2f}) e352=({:.3f},{:.3f},{:.3f},{:.2f}) (n={})",
                 context, EntityClassName(identity.class_kind), identity.owner, bank[0], bank[1],
                 bank[2], bank[3], rows416[0], rows416[1], rows416[2], rows416[3], rows352[0],
                 rows352[1], rows352[2], rows352[3], number);
  }
}

// Looks for the first differing value, with the same 1e-4 limit below which CompareWorld3x4 calls
// a pair equal. A NaN on either side counts as a difference.
void NoteAcceptedWorldCompare(const float (&bank)[12], const float (&entity)[12]) {
  Count(counters().wprim_compares);
  int first = -1;
  for (int i = 0; i < 12 && first < 0; ++i) {
    if (!(std::fabs(bank[i] - entity[i]) <= 1e-4f)) first = i;
  }
  if (first < 0) return;
  Count(counters().wprim_differences);
  std::uint32_t number = 0;
  if (LogLine(counters().primary_lines, 1024, number)) {
    QEL_LOG_INFO(qel::log::core(),
                 "native-entity: PRIMARY world diverges from accepted bank i={} bank={:.4f} "
                 "ent={:.4f} (n={})",
                 first, bank[first], entity[first], number);
  }
}

void ObserveCharItem(const std::uint8_t* base, std::uint32_t context, int family, bool lw_owned,
                     float fade_in_use) {
  if (!QEL_FLAG(sorvane_native_render_scene_entity_ident).load()) return;
  EntityIdentity identity;
  if (!LookupOwner(context, &identity)) {
    Count(counters().miss);
    return;
  }
  Count(counters().hit);
  const auto kind = static_cast<std::uint8_t>(identity.class_kind);
  // The clamp keeps the index inside the six counters, as kinds above 5 are stored unchanged.
  Count(counters().cls[kind < 5 ? kind : 5]);
  if (lw_owned) Count(counters().lw_ovl);
  // Only the skater family has its opacity compared, matching the owners that ServeFade accepts.
  if (!IsSkaterFamily(identity.class_kind)) return;
  float value = 0.0f;
  if (!ReadFloats(base, identity.owner, kEntityOpacity, &value, 1) || !FadeInRange(value)) {
    Count(counters().fade_bad);
    return;
  }
  // An opacity of 0.97 against 1.0 in use agrees, while 0.90 against 1.0 diverges. A NaN in
  // `fade_in_use` fails the comparison and counts as a divergence.
  if (std::fabs(value - fade_in_use) <= kFadeAgreement) {
    Count(counters().fade_ok);
    return;
  }
  Count(counters().fade_div);
  std::uint32_t number = 0;
  if (LogLine(counters().fade_lines, 2048, number)) {
    QEL_LOG_INFO(qel::log::core(),
                 "native-entity: fade divergence ctx={:08X} cls={} fam={} e496={:.3f} "
                 "used={:.3f} (n={})",
                 context, EntityClassName(identity.class_kind), family, value, fade_in_use,
                 number);
  }
}

}  // namespace sorvane::native_entity
