// The board mapping publication and the per-draw board and remap queries.

#include "vr/body/board_mappings.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "qel/core/logging.h"
#include "vr/body/board_ownership.h"
#include "vr/body/body_state_owner.h"
#include "vr/body/bone_remap.h"
#include "vr/body/host_calls.h"

namespace sorvane::vr::body_ik {

namespace {

// Stores which palette slots of which model carry which board part, and answers per-draw questions
// from that map. PublishBoardMappings compares the incoming set with the stored one and, from
// their part coverage and equality, merges it, carries ownership over or clears owner, trust and
// capture fields. The board queries go through LookupBoardMapping under the ownership mutex, while
// the body and bone queries also consult the bone remap. The heading sample is independent of the
// board map and has its own mutex.
constexpr std::uint32_t kAllParts = (1u << kBoardParts) - 1;

// Bit k set when part k occurs in any slot of the set.
std::uint32_t Coverage(const BoardMappingMap& set) {
  // The union over the whole set, because the parts may be spread over several meshes. Parts 0 and
  // 1 in one mesh and 1 and 2 in another give 07; a repeated part counts once.
  std::uint32_t bits = 0;
  for (const auto& [model, mapping] : set) {
    const std::uint32_t n = std::min(mapping.slot_count, kMaxDrawSlots);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (mapping.part[i] < kBoardParts) bits |= 1u << mapping.part[i];
    }
  }
  return bits;
}

// The arrays are compared in full, including entries past slot_count, so leftovers in unused slots
// make two mappings differ. The entity counts too: the same slots under a new entity are not the
// same mapping.
bool SameMapping(const BoardMapping& a, const BoardMapping& b) {
  return a.entity == b.entity && a.slot_count == b.slot_count &&
         std::memcmp(a.source_palette_index, b.source_palette_index,
                     sizeof(a.source_palette_index)) == 0 &&
         std::memcmp(a.part, b.part, sizeof(a.part)) == 0;
}

bool SameBoard(const BoardMappingMap& old_set, const BoardMappingMap& new_set) {
  // An empty set matches nothing, not even another empty one. With equal sizes, finding each new
  // model in the old set is enough to prove both hold the same models.
  if (new_set.empty() || new_set.size() != old_set.size()) return false;
  for (const auto& [model, mapping] : new_set) {
    const auto it = old_set.find(model);
    if (it == old_set.end() || !SameMapping(it->second, mapping)) return false;
  }
  return true;
}

// Leaves owner_serial alone; the caller advances it.
void EmptyOwner(BoardOwnershipState& s) {
  s.mode.store(BoardOwnerMode::None, std::memory_order_relaxed);
  s.owner_entity = 0;
  s.owner_hand.store(-1, std::memory_order_relaxed);
  s.owner_grip = BoardGrip{};
  s.owner_grip_valid.store(false, std::memory_order_relaxed);
}

void EmptyTrusted(BoardOwnershipState& s) {
  s.trusted_entity = 0;
  s.trusted_hand = -1;
  s.trusted = false;
  s.trusted_grip = BoardGrip{};
  s.trusted_grip_valid = false;
}

// Also zeroes the capture entity and layout key, so PublishBoardMappings has to write both
// afterwards.
void EmptyCapture(BoardOwnershipState& s) {
  s.capture_entity = 0;
  s.capture_layout_key = 0;
  s.native_part = BoardGrip{};
  s.native_part_present = {};
  s.held_grip = BoardGrip{};
  s.held_hand = -1;
  s.held = false;
  s.capture_time_ns = 0;
}

unsigned ModeNumber(const BoardOwnershipState& s) {
  return static_cast<unsigned>(s.mode.load(std::memory_order_relaxed));
}

bool HasOwner(const BoardOwnershipState& s) {
  return s.mode.load(std::memory_order_relaxed) != BoardOwnerMode::None;
}

struct HeadingSample {
  std::mutex mutex;
  bool valid = false;
  float yaw = 0.0f;
  std::int64_t time_ns = 0;
};

HeadingSample& Heading() { return BodyState::Record<HeadingSample>(); }

// Native-group source indices (0, 1, 17..31, 78..83) and out-of-range ones
// never make a palette a body palette.
bool IsBodySource(std::uint32_t source) {
  return (source >= 2 && source <= 16) || (source >= 32 && source <= 77) ||
         (source >= 84 && source < kMaxSourceBones);
}

}  // namespace

void PublishBoardMappings(std::uint32_t entity, std::uint64_t layout_key,
                          const BoardMappingMap& mappings) {
  std::lock_guard lock(BoardOwnershipMutex());
  BoardOwnershipState& s = BoardOwnership();
  BoardMappingMap& old_set = s.board_mappings;
  // Judged on the incoming set alone, not on the merged one: a run of partial sets stays partial
  // until one publication covers all parts. An empty set has coverage 0 and so can't wipe a stored
  // board.
  const std::uint32_t new_coverage = Coverage(mappings);
  const bool new_complete = new_coverage == kAllParts;
  // Has to be worked out here, before capture_entity is cleared or overwritten below.
  const bool entity_changed = entity != s.capture_entity;

  if (!old_set.empty() && !new_complete) {
    // A partial map while the board is being rebuilt: merged, nothing else
    // changes.
    for (const auto& [model, mapping] : mappings) old_set[model] = mapping;
    if (!entity_changed) {
      QEL_LOG_INFO(qel::log::core(),
                   "VRBOARD mapping: transient/provisional partial maps={} union={} - preserving "
                   "trusted board/carry",
                   mappings.size(), old_set.size());
    } else {
      // Trust and ownership follow the board to the new entity; CaptureNativeBoard would otherwise
      // see them as belonging to someone else.
      if (s.trusted) s.trusted_entity = entity;
      if (HasOwner(s)) s.owner_entity = entity;
      QEL_LOG_WARN(qel::log::core(),
                   "VRBOARD mapping: new entity={:08X} published incomplete board; preserving "
                   "ownership={} serial={} coverage={:02X} until full named hierarchy returns",
                   entity, ModeNumber(s), s.owner_serial, new_coverage);
    }
  } else {
    // From here on either nothing was stored or the new set is complete. Two complete sets count
    // as the same board continuing, even if their meshes differ.
    const bool both_complete = new_complete && Coverage(old_set) == kAllParts;
    const bool same_board = SameBoard(old_set, mappings);
    const bool same_layout_new_owner = entity_changed && both_complete;
    // The first set stored into an empty map doesn't advance the epoch; a later one does if the
    // entity or any mapping differs.
    if (!old_set.empty() && (entity_changed || (!mappings.empty() && !same_board))) {
      ++s.mapping_epoch;
      QEL_LOG_INFO(qel::log::core(),
                   "VRBOARD mapping_epoch={} entity={:08X} same_owner={} same_layout_new_owner={}",
                   s.mapping_epoch, entity, entity_changed ? 0 : 1, same_layout_new_owner ? 1 : 0);
    }
    // The first set counts as a replacement, since an empty map has coverage 0, and so does a
    // complete set that follows an incomplete one.
    const bool replaced = !both_complete && !same_board;
    if (replaced) EmptyTrusted(s);
    if (both_complete) {
      if (s.trusted && s.trusted_grip_valid) {
        // The grip is relative to the hand, not to the entity, so it can be kept under the new
        // one.
        s.trusted_entity = entity;
        QEL_LOG_INFO(qel::log::core(),
                     "VRBOARD repair: restored trusted grip after location/entity rebuild "
                     "entity={:08X}",
                     entity);
      }
      if (HasOwner(s)) {
        s.owner_entity = entity;
        QEL_LOG_WARN(qel::log::core(),
                     "VRBOARD ownership preserved across semantic board rebuild owner={} "
                     "entity={:08X} serial={}",
                     ModeNumber(s), entity, s.owner_serial);
      }
    }
    if (replaced && HasOwner(s)) {
      EmptyOwner(s);
      // Advances when an owner was really dropped, so a replacement with no owner leaves the
      // serial as it was.
      ++s.owner_serial;
      QEL_LOG_WARN(qel::log::core(),
                   "VRBOARD ownership cleared for genuine board/remap replacement serial={}",
                   s.owner_serial);
    }
    // The hold survives only an unchanged board. In other cases the capture fields are emptied
    // even if ownership was kept; during a carry, the next capture fills the hold again from the
    // owner's grip.
    const bool preserve_grip = same_board && s.carry_allowed && s.held;
    if (!preserve_grip) EmptyCapture(s);
    // Must come after the comparisons above, because old_set refers to the stored map itself.
    old_set = mappings;
    QEL_LOG_INFO(qel::log::core(),
                 "VRBOARD mapping: entity={:08X} named_meshes={} same_board={} "
                 "same_layout_new_owner={} preserve_grip={}",
                 entity, old_set.size(), same_board, same_layout_new_owner ? 1 : 0, preserve_grip);
  }
  // Written last on both paths: the old entity was needed for the comparison, and EmptyCapture may
  // have zeroed both fields.
  s.capture_entity = entity;
  s.capture_layout_key = layout_key;
}

std::uint64_t GetBoardMappingEpoch() {
  std::lock_guard lock(BoardOwnershipMutex());
  return BoardOwnership().mapping_epoch;
}

// `out` may already be filled when the result is false, because the ownership test comes after the
// copy. Use it only on true.
bool LookupBoardMapping(std::uint32_t entity, std::uint32_t model, BoardMapping* out) {
  if (entity == 0 || model == 0 || !out) return false;
  std::uint32_t capture_entity = 0;
  {
    std::lock_guard lock(BoardOwnershipMutex());
    const BoardOwnershipState& s = BoardOwnership();
    const auto it = s.board_mappings.find(model);
    if (it == s.board_mappings.end()) return false;
    *out = it->second;
    // Copied out so that the host call below runs without the ownership mutex.
    capture_entity = s.capture_entity;
  }
  // A board carried by a skater is the local skater's only while that
  // skater is the current one.
  std::uint32_t owner = 0;
  // A known owner decides the answer alone. If the host has no lookup, or it fails or reports 0,
  // the mapping's own entity is compared instead.
  if (auto lookup = Host().lookup_owner; lookup && lookup(entity, &owner) && owner != 0) {
    return owner == capture_entity;
  }
  return out->entity == entity;
}

bool HasBoardMapping(std::uint32_t ctx, std::uint32_t mesh) {
  BoardMapping scratch;
  return LookupBoardMapping(ctx, mesh, &scratch);
}

bool FindBoardPartPaletteIndex(std::uint32_t ctx, std::uint32_t mesh, std::int32_t part,
                               std::uint16_t* slot) {
  if (part < 0 || part >= static_cast<std::int32_t>(kBoardParts) || !slot) return false;
  BoardMapping mapping;
  if (!LookupBoardMapping(ctx, mesh, &mapping)) return false;
  const std::uint32_t n = std::min(mapping.slot_count, kMaxDrawSlots);
  for (std::uint32_t i = 0; i < n; ++i) {
    // The lowest matching slot wins if a part occurs twice. On failure `slot` is left untouched.
    if (mapping.part[i] == part) {
      *slot = static_cast<std::uint16_t>(i);
      return true;
    }
  }
  return false;
}

bool IsSkaterBodyPalette(std::uint32_t ctx, std::uint32_t mesh) {
  // The board test comes first, so a palette mapped as board is refused whatever its remap
  // contains.
  if (HasBoardMapping(ctx, mesh)) return false;
  BoneRemap remap;
  if (!LookupBoneRemap(ctx, mesh, &remap)) return false;
  // One body source is enough, even when the other slots are empty or point to native-group bones.
  return std::any_of(std::begin(remap.source), std::end(remap.source), [](std::uint16_t source) {
    return source != kNoSlot && IsBodySource(source);
  });
}

bool FindRemappedBoneSlot(std::uint32_t ctx, std::uint32_t mesh, std::uint32_t source_bone,
                          std::uint16_t* slot) {
  if (source_bone >= kMaxSourceBones || !slot) return false;
  BoneRemap remap;
  if (!LookupBoneRemap(ctx, mesh, &remap)) return false;
  // Scans all slots and returns the first match, so a source bone used twice reports its lower
  // slot.
  for (std::uint32_t i = 0; i < kMaxDrawSlots; ++i) {
    if (remap.source[i] == source_bone) {
      *slot = static_cast<std::uint16_t>(i);
      return true;
    }
  }
  return false;
}

void PublishBoardHeadingSample(float yaw) {
  HeadingSample& h = Heading();
  const std::int64_t now = BodyNowNs();
  std::lock_guard lock(h.mutex);
  h.valid = true;
  // Stored unchecked; the reader refuses a yaw that isn't finite.
  h.yaw = yaw;
  h.time_ns = now;
}

bool GetRecentBoardHeadingYaw(float* yaw) {
  if (!yaw) return false;
  HeadingSample& h = Heading();
  // Taken before the lock, so a sample published while this call waits may carry a later time.
  // With now at 1.000 s and a sample at 1.002 s, the age is -0.002 and the call returns false.
  const std::int64_t now = BodyNowNs();
  std::lock_guard lock(h.mutex);
  if (!h.valid || !std::isfinite(h.yaw)) return false;
  const double age = static_cast<double>(now - h.time_ns) / 1e9;
  // An age of exactly 0.25 s is still accepted.
  if (age < 0.0 || age > 0.25) return false;
  *yaw = h.yaw;
  return true;
}

}  // namespace sorvane::vr::body_ik
