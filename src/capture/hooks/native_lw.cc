/*
 * Walks one entity's model instances in big-endian guest memory and files the entity, its fade
 * and, where readable, its bone palette under each MeshContext address. SnapshotEntity collects
 * everything in stack arrays first and takes the mutex just to merge it, so a failed read cannot
 * leave a half-written entry. LookupEntity and CopyPalette search the same table but check
 * separate stamps, because an entry's owner can be refreshed without its palette. Stale entries
 * are erased only when a snapshot finds the table too large, so readers go by age, not by
 * presence.
 */
#include "capture/hooks/native_lw.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "capture/capture_state_owner.h"
#include "capture/capture_stats.h"
#include "capture/guest/guarded_guest_read.h"
#include "qel/core/byte_order.h"
#include "qel/core/cvar.h"

QEL_DEFINE_BOOL(sorvane_native_render_scene_lw_palette, true, "Sorvane",
                "Snapshot each VorozeRerev entity's OWN packed per-mesh palette "
                "(cModelInstance.m_matrices, written by the pack writer every sim tick) into the "
                "LW entity store, and substitute it for GUESSED ortho caster-bank palettes on "
                "edge-of-view vehicles (the mangle/transform class). Off = the caster heuristics "
                "alone.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

namespace sorvane::native_lw {

namespace {

// The entity: a word array of n words (n at +0x10, at most 1024) from
// +0x14, then the instance count at +0x14 + 4n and the instance array's
// address at +0x20 + 4n; its fade at +0x210. Fields of an entity below
// 0xFFF0 would lie below the read floor.
constexpr std::uint32_t kMinEntity = 0xFFF0;
constexpr std::uint32_t kFadeOffset = 0x210;
constexpr std::uint32_t kWordCountOffset = 0x10;
// Checked before the count is used, this limit keeps 4 * words at 4096 or less, so the offsets
// built from it stay small.
constexpr std::uint32_t kMaxWordCount = 1024;
constexpr std::uint32_t kInstanceCountOffset = 0x14;
constexpr std::uint32_t kInstanceArrayOffset = 0x20;
constexpr std::uint32_t kMaxInstances = 8;
constexpr float kMinFade = -0.01f;
constexpr float kMaxFade = 1.01f;

// cModelInstance headers, 40 bytes apart.
constexpr std::uint32_t kInstanceHeaderBytes = 40;
constexpr std::uint32_t kMeshSetOffset = 0x00;
constexpr std::uint32_t kFirstContextOffset = 0x04;
constexpr std::uint32_t kContextEndOffset = 0x08;
constexpr std::uint32_t kMatricesOffset = 0x14;
constexpr std::uint32_t kMeshContextBytes = 80;
// Ranges must also be whole multiples of 80, so the longest one accepted is 5120 bytes, or 64
// MeshContexts.
constexpr std::uint32_t kMaxContextRangeBytes = 5200;  // exclusive

// The mesh set and its pieces.
constexpr std::uint32_t kPieceListOffset = 0x24;
constexpr std::uint32_t kPieceCountOffset = 0x32;
constexpr std::uint32_t kBoundOffset = 0x34;
constexpr std::uint32_t kMaxPieces = 16;
constexpr std::uint32_t kMaxBound = 0x50FFFF;
constexpr std::uint32_t kPieceBonesOffset = 0x48;
// Limits one piece and also the sum over an instance's pieces: two pieces of 50 bones pass singly
// but together cost the instance its palette.
constexpr std::uint32_t kMaxBones = 96;

constexpr std::uint32_t kFloatsPerBone = 12;
constexpr std::uint32_t kBoneBytes = 48;
// 8 instances of 64 MeshContexts make exactly 512, so the largest entity accepted still fits.
constexpr std::size_t kMaxListEntries = 512;
// 8 instances of 96 bones at 12 floats a bone make 9216. Raising one of those limits means raising
// this one, or later instances may lose their palettes.
constexpr std::uint32_t kScratchFloats = 9216;

constexpr std::size_t kPruneEntries = 8192;
constexpr std::int64_t kPruneAgeMs = 2000;
constexpr std::int64_t kOwnerFreshMs = 500;
constexpr std::int64_t kPaletteFreshMs = 100;
constexpr std::int64_t kRateWindowMs = 1000;

struct LwStore {
  // The LW mutex: guards `entries`.
  std::mutex mutex;
  std::unordered_map<std::uint32_t, LwEntitySnapshot> entries;

  // The rate meter.
  std::atomic<std::int64_t> second_start{0};
  std::atomic<std::uint32_t> running_count{0};
  std::atomic<std::uint32_t> last_second_count{0};
};

LwStore& store() {
  return native_scene::CaptureState::Record<LwStore>();
}

bool ReadBytes(const std::uint8_t* base, std::uint32_t object, std::uint32_t offset,
               void* destination, std::size_t size) {
  // The sum is formed in 64 bits, so an object near the top of guest memory fails here instead of
  // wrapping round to a low address.
  if (std::uint64_t{object} + offset > 0xFFFFFFFFu) return false;
  return native_scene::ReadGuestBytes(base, object + offset, destination, size);
}

bool ReadU32(const std::uint8_t* base, std::uint32_t object, std::uint32_t offset,
             std::uint32_t& value) {
  std::uint8_t raw[4];
  if (!ReadBytes(base, object, offset, raw, sizeof raw)) return false;
  value = qel::LoadBigEndian<std::uint32_t>(raw);
  return true;
}

bool ReadU16(const std::uint8_t* base, std::uint32_t object, std::uint32_t offset,
             std::uint16_t& value) {
  std::uint8_t raw[2];
  if (!ReadBytes(base, object, offset, raw, sizeof raw)) return false;
  value = qel::LoadBigEndian<std::uint16_t>(raw);
  return true;
}

// One MeshContext of a snapshot. No initialisers: the list lives on the
// ticking thread's stack, written as filled.
struct ListEntry {
  std::uint32_t context;
  std::int32_t palette_offset;  // floats into the scratch palette; -1 for none
  std::uint32_t bone_count;
};

// Reads the instance's packed palette into `scratch` at `*fill`: the bone
// counts of its pieces into `piece_bones`, the piece count as the result (0
// when the instance gets no palette).
std::uint32_t ReadInstancePalette(const std::uint8_t* base, std::uint32_t header, float* scratch,
                                  std::uint32_t* fill, std::uint32_t (&piece_bones)[kMaxPieces]) {
  std::uint32_t mesh_set = 0;
  std::uint32_t matrices = 0;
  if (!ReadU32(base, header, kMeshSetOffset, mesh_set) ||
      !ReadU32(base, header, kMatricesOffset, matrices) ||
      !native_scene::IsGuestDataPointer(mesh_set) || !native_scene::IsGuestDataPointer(matrices)) {
    return 0;
  }
  std::uint16_t pieces = 0;
  std::uint32_t piece_list = 0;
  std::uint32_t bound = 0;
  if (!ReadU16(base, mesh_set, kPieceCountOffset, pieces) || pieces < 1 || pieces > kMaxPieces ||
      !ReadU32(base, mesh_set, kPieceListOffset, piece_list) ||
      !native_scene::IsGuestDataPointer(piece_list) ||
      !ReadU32(base, mesh_set, kBoundOffset, bound) || bound > kMaxBound) {
    return 0;
  }
  std::uint32_t total = 0;
  for (std::uint32_t k = 0; k < pieces; ++k) {
    std::uint32_t piece = 0;
    std::uint32_t bones = 0;
    if (!ReadU32(base, piece_list, 4 * k, piece) || !native_scene::IsGuestDataPointer(piece) ||
        !ReadU32(base, piece, kPieceBonesOffset, bones) || bones < 1 || bones > kMaxBones) {
      return 0;
    }
    // A failure on a later piece leaves the earlier counts written; the caller ignores the array
    // when the result is 0.
    piece_bones[k] = bones;
    total += bones;
  }
  if (total < 1 || total > kMaxBones || *fill + kFloatsPerBone * total > kScratchFloats) return 0;
  float* out = scratch + *fill;
  // Whatever a failed read leaves in the scratch, *fill has not moved, so the next instance writes
  // over it.
  if (!native_scene::ReadGuestBytes(base, matrices, out, std::size_t{total} * kBoneBytes)) {
    return 0;
  }
  // Swaps to host byte order in place; each float is loaded from its own four bytes before it is
  // stored back.
  for (std::uint32_t i = 0; i < kFloatsPerBone * total; ++i) {
    out[i] = qel::LoadBigEndian<float>(reinterpret_cast<const std::uint8_t*>(out + i));
  }
  *fill += kFloatsPerBone * total;
  return pieces;
}

}  // namespace

std::int64_t NowMs() { return native_scene::CaptureClockNs() / 1'000'000; }

void SnapshotEntity(const std::uint8_t* base, std::uint32_t entity) {
  if (entity < kMinEntity) return;
  std::uint32_t fade_bits = 0;
  if (!ReadU32(base, entity, kFadeOffset, fade_bits)) return;
  const float fade = std::bit_cast<float>(fade_bits);
  if (!(fade >= kMinFade && fade <= kMaxFade)) return;  // NaN fails too
  std::uint32_t words = 0;
  std::uint32_t count = 0;
  std::uint32_t array = 0;
  // Each test guards the next: the word count must be in bounds before it places the two fields
  // behind it. With 3 words the instance count is at 0x20 and the array address at 0x2C.
  if (!ReadU32(base, entity, kWordCountOffset, words) || words > kMaxWordCount ||
      !ReadU32(base, entity, kInstanceCountOffset + 4 * words, count) || count < 1 ||
      count > kMaxInstances || !ReadU32(base, entity, kInstanceArrayOffset + 4 * words, array) ||
      !native_scene::IsGuestDataPointer(array)) {
    return;
  }

  LwStore& s = store();
  const std::int64_t now = NowMs();
  std::int64_t start = s.second_start.load();
  // Of several threads that see the second over, the exchange lets one close it; the others only
  // add to the count. Without snapshots nothing closes the window, so the last figure stands.
  if (now - start >= kRateWindowMs && s.second_start.compare_exchange_strong(start, now)) {
    s.last_second_count.store(s.running_count.exchange(0));
  }
  s.running_count.fetch_add(1);

  const bool palettes = QEL_FLAG(sorvane_native_render_scene_lw_palette).load();

  ListEntry list[kMaxListEntries];
  std::size_t listed = 0;
  float scratch[kScratchFloats];
  std::uint32_t fill = 0;
  for (std::uint32_t i = 0; i < count && listed < kMaxListEntries; ++i) {
    const std::uint32_t header = array + kInstanceHeaderBytes * i;
    std::uint32_t first = 0;
    std::uint32_t end = 0;
    // A bad header costs this instance alone. The order of first and end is settled before the
    // subtraction, which could otherwise wrap to a huge unsigned length.
    if (!ReadU32(base, header, kFirstContextOffset, first) ||
        !ReadU32(base, header, kContextEndOffset, end) ||
        !native_scene::IsGuestDataPointer(first) || first >= end ||
        (end - first) % kMeshContextBytes != 0 || end - first >= kMaxContextRangeBytes) {
      continue;
    }
    std::uint32_t piece_bones[kMaxPieces];
    std::uint32_t pieces = 0;
    std::int32_t palette_base = -1;
    if (palettes) {
      const std::uint32_t old_fill = fill;
      pieces = ReadInstancePalette(base, header, scratch, &fill, piece_bones);
      if (pieces != 0) palette_base = std::int32_t(old_fill);
    }
    const std::uint32_t contexts = (end - first) / kMeshContextBytes;
    std::uint32_t offset = 0;
    // Context j takes the bones of piece j, and contexts beyond the piece count get none. With
    // pieces of 20 and 30 bones from base 0, context 0 starts at float 0 and context 1 at float
    // 240.
    for (std::uint32_t j = 0; j < contexts && listed < kMaxListEntries; ++j) {
      ListEntry& entry = list[listed++];
      entry.context = first + kMeshContextBytes * j;
      if (j < pieces && palette_base >= 0) {
        entry.palette_offset = palette_base + std::int32_t(offset);
        entry.bone_count = piece_bones[j];
        offset += kFloatsPerBone * piece_bones[j];
      } else {
        entry.palette_offset = -1;
        entry.bone_count = 0;
      }
    }
  }
  if (listed == 0) return;

  std::lock_guard lock(s.mutex);
  // Erases only what is older than 2000 ms, so a table full of live entries can stay above the
  // limit. That age exceeds both reader limits, so readers lose nothing they could still use.
  if (s.entries.size() > kPruneEntries) {
    std::erase_if(s.entries, [now](const auto& pair) {
      return now - pair.second.refreshed > kPruneAgeMs;
    });
  }
  for (std::size_t i = 0; i < listed; ++i) {
    const ListEntry& from = list[i];
    LwEntitySnapshot& entry = s.entries[from.context];
    entry.fade = fade;
    entry.entity = entity;
    entry.refreshed = now;
    // Without a palette this time, the entry keeps its earlier one with the earlier stamp.
    // CopyPalette therefore stops serving it after 100 ms even while LookupEntity still finds the
    // owner fresh.
    if (from.palette_offset >= 0) {
      entry.bone_count = from.bone_count;
      entry.palette_time = now;
      const float* floats = scratch + from.palette_offset;
      entry.palette.assign(floats, floats + kFloatsPerBone * from.bone_count);
    }
  }
}

bool LookupEntity(std::uint32_t context, float* fade, std::uint32_t* entity) {
  if (context == 0) return false;
  const std::int64_t now = NowMs();
  LwStore& s = store();
  std::lock_guard lock(s.mutex);
  const auto found = s.entries.find(context);
  // An age of exactly 500 ms still counts. On false the outputs are left untouched.
  if (found == s.entries.end() || now - found->second.refreshed > kOwnerFreshMs) return false;
  if (fade != nullptr) *fade = found->second.fade;
  if (entity != nullptr) *entity = found->second.entity;
  return true;
}

std::uint32_t CopyPalette(std::uint32_t context, float* destination, std::size_t capacity) {
  if (context == 0 || destination == nullptr) return 0;
  const std::int64_t now = NowMs();
  LwStore& s = store();
  std::lock_guard lock(s.mutex);
  const auto found = s.entries.find(context);
  if (found == s.entries.end()) return 0;
  const LwEntitySnapshot& entry = found->second;
  if (entry.bone_count == 0 || now - entry.palette_time > kPaletteFreshMs) return 0;
  const std::size_t floats = std::size_t{kFloatsPerBone} * entry.bone_count;
  // All or nothing: a destination too small for the whole palette gets no floats. 40 bones need
  // room for 480.
  if (entry.palette.size() != floats || capacity < floats) return 0;
  std::copy(entry.palette.begin(), entry.palette.end(), destination);
  return entry.bone_count;
}

void GetStats(std::size_t* entries, std::uint32_t* snapshots_last_second) {
  LwStore& s = store();
  // The rate is atomic and needs no lock, so asking for it alone does not wait for a snapshot's
  // merge.
  if (snapshots_last_second != nullptr) *snapshots_last_second = s.last_second_count.load();
  if (entries != nullptr) {
    std::lock_guard lock(s.mutex);
    *entries = s.entries.size();
  }
}

bool LwEntryForTesting(std::uint32_t context, LwEntitySnapshot& entry) {
  LwStore& s = store();
  std::lock_guard lock(s.mutex);
  const auto found = s.entries.find(context);
  if (found == s.entries.end()) return false;
  entry = found->second;
  return true;
}

}  // namespace sorvane::native_lw
