#pragma once

// The body's diagnostics files in the diagnostics folder: the rig graph of
// the local skater and the arm IK record of a pass.
//
// Threads: guest render thread, inside the guest pass (sample mutex held).

#include <cstdint>

#include "capture/body_pass_link.h"
#include "vr/body/arm_chains.h"
#include "vr/vr_shared_state.h"

namespace sorvane::vr::body_ik {

using vr::TrackingSnapshot;

struct BoneSampleTable;

void WriteRigHierarchyDiagnostic(const BoneSampleTable& table, const BodyRoleMap& detected,
                                 const BodyRoleMap& resolved, std::uint32_t entity);
void WriteArmIkDiagnostic(const BoneSampleTable& table, const ArmChainMap& named,
                          const ArmChainMap& direct, const ArmChainMap& chosen,
                          const TrackingSnapshot& snapshot, const BoneTransformPatchList& list);

}  // namespace sorvane::vr::body_ik
