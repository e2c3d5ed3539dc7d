/*
 * Provides access to the handoff record and its mutex, and empties the record field by field,
 * since its atomic flags rule out assigning a fresh struct.
 */
#include "vr/body/guest/guest_handoff.h"

#include "vr/body/body_state_owner.h"

namespace sorvane::vr::body_ik {

GuestBodyHandoff& GuestHandoff() { return BodyState::Record<GuestBodyHandoff>(); }

std::mutex& HandoffMutex() {
  static std::mutex mutex;
  return mutex;
}

void EmptyGuestBodyHandoff(GuestBodyHandoff& handoff) {
  handoff.entity = 0;
  handoff.valid = false;
  for (std::uint32_t i = 0; i < kMaxSourceBones; ++i) {
    handoff.bone[i] = Matrix{};
    // Relaxed is enough here: the mutex the caller holds orders these stores for its next holder.
    handoff.bone_valid[i].store(false, std::memory_order_relaxed);
    for (float& v : handoff.bone_point[i]) v = 0.0f;
    handoff.bone_point_valid[i].store(false, std::memory_order_relaxed);
  }
  handoff.anchor_captured = false;
  handoff.reference = kIdentityMatrix;
  for (int k = 0; k < 3; ++k) {
    handoff.reference_point[k] = 0.0f;
    handoff.writer_reference_point[k] = 0.0f;
  }
}

}  // namespace sorvane::vr::body_ik
