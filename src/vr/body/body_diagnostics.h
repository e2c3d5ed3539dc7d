#pragma once

// The body's diagnostics files in the diagnostics folder: the health line
// of the guest pass (WriteFirstPersonDiagLine), the rig graph of
// the local skater and the arm IK record of a pass.
//
// Threads: guest render thread, inside the guest pass (sample mutex held).
// The health line and the arm IK file are rate-limited by an atomic
// compare-and-swap of their last write time, the rig file by an atomic
// flag, so concurrent passes never write one twice.

#include <cstdint>
#include <ostream>
#include <span>

#include "capture/body_pass_link.h"
#include "vr/body/arm_chains.h"
#include "vr/body/body.h"
#include "vr/vr_shared_state.h"

namespace sorvane::vr::body_ik {

void WriteFirstPersonDiagLine();

using vr::TrackingSnapshot;

struct BoneSampleTable;
struct SkaterSampleStore;
struct SkinSample;

// File names inside the diagnostics folder.
inline constexpr const char* kFirstPersonDiagName = "vr_firstperson_diag.txt";
inline constexpr const char* kRigHierarchyName = "vr_rig_hierarchy.txt";
inline constexpr const char* kArmIkDiagName = "vr_arm_ik_diag.txt";

// The rig file needs this many role vote frames.
inline constexpr std::uint32_t kRigDiagnosticVoteFrames = 10;

// Once per process, from the tenth role vote frame on, over the sample
// store of the pass (SampleStore()).
void WriteRigHierarchyDiagnostic(const BoneSampleTable& table, const BodyRoleMap& detected,
                                 const BodyRoleMap& resolved, std::uint32_t entity);
// At most once a second, replacing the file.
void WriteArmIkDiagnostic(const BoneSampleTable& table, const ArmChainMap& named,
                          const ArmChainMap& direct, const ArmChainMap& chosen,
                          const TrackingSnapshot& snapshot, const BoneTransformPatchList& list);

// The same two writers over an explicit store and vote frame count.
void WriteRigHierarchyDiagnosticFrom(const BoneSampleTable& table, const BodyRoleMap& detected,
                                     const BodyRoleMap& resolved, std::uint32_t entity,
                                     const SkaterSampleStore& store, std::uint32_t vote_frames);
void WriteArmIkDiagnosticFrom(const BoneSampleTable& table, const ArmChainMap& named,
                              const ArmChainMap& direct, const ArmChainMap& chosen,
                              const TrackingSnapshot& snapshot, const BoneTransformPatchList& list,
                              const SkaterSampleStore& store);

// The "joints:" and "links:" lines of one seven-bone chain.
void WriteArmChainDiagLines(std::ostream& out, const BoneSampleTable& table,
                            std::span<const SkinSample> samples, const char* label,
                            const std::int32_t joints[kArmChainBones]);

// The skin two bones share: over all samples, the smaller of the two bones'
// weights (each the largest of the sample's weights naming it), summed;
// 0 for a negative index or a bone with itself. Not clamped.
std::uint32_t PairSkinWeight(std::span<const SkinSample> samples, std::int32_t a, std::int32_t b);

}  // namespace sorvane::vr::body_ik
