#pragma once

// The guest upper-body handoff: the VR-owned upper body as the guest pass
// captured it, for the render side to carry into its own frame.
//
// Threads: written by the guest pass and emptied by the render side's
// presentation reset, both under HandoffMutex(); the per-bone flags are
// also read and written atomically.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "renderer/hooks/matrix.h"
#include "vr/body/body.h"

namespace sorvane::vr::body_ik {

struct GuestBodyHandoff {
  // The skater of the capture; a capture exists.
  std::uint32_t entity = 0;
  bool valid = false;
  // The model-space upper-body pose at capture, by source palette index.
  Matrix bone[kMaxSourceBones] = {};
  std::atomic<bool> bone_valid[kMaxSourceBones] = {};
  // The bones' model-space centroids at capture.
  float bone_point[kMaxSourceBones][3] = {};
  std::atomic<bool> bone_point_valid[kMaxSourceBones] = {};
  // The pelvis reference below is set.
  bool anchor_captured = false;
  // The pelvis bone and its centroid at capture.
  Matrix reference = kIdentityMatrix;
  float reference_point[3] = {};
  // The writer's own copy of the reference point, from which the pelvis
  // offset is computed.
  float writer_reference_point[3] = {};
};

GuestBodyHandoff& GuestHandoff();
std::mutex& HandoffMutex();
// Back to empty: entity 0, nothing valid, matrices and points zero but the
// reference, which is the identity. The caller holds HandoffMutex().
void EmptyGuestBodyHandoff(GuestBodyHandoff& handoff);

}  // namespace sorvane::vr::body_ik
