#pragma once

// Two steps of the guest frame pass once the body anchor is known: the
// rotation timing CSV (controller pose, arm target, anchor and body, upper
// spine and shoulder rotations per tracked hand, for offline jitter study)
// and the roomscale offset that moves the upper body after a player who
// walked beyond the lean zone.
//
// Threads: guest render thread. The CSV appends under its own mutex; the
// roomscale offset is pure apart from reading its settings.

#include <cstdint>
#include <ostream>

#include "vr/body/arm_chains.h"
#include "vr/body/bone_sample_table.h"

namespace sorvane::vr::body_ik {

// The file's name in the diagnostics folder, and its header (55 columns).
inline constexpr const char* kRotationTimingCsvName = "vr_jitter_rotation.csv";
extern const char* const kRotationTimingCsvHeader;

// Appends one row per tracked side of `map` to the CSV while the
// rotation timing setting is on. A file that cannot be opened costs the
// rows of this pass only.
void WriteRotationTimingCsv(const BoneSampleTable& table, const TrackingSnapshot& snapshot,
                            const Matrix& anchor, const ArmChainMap& map, std::uint32_t entity);

// m00..m22 row by row, comma separated, no comma after the last.
void WriteMatrix3x3Csv(std::ostream& out, const Matrix& m);

// The model-space move of the upper body for a head beyond the lean
// radius; false when none applies.
bool ComputeRoomscaleOffset(const BoneSampleTable& table, const TrackingSnapshot& snapshot,
                            const Matrix& anchor, float offset[3]);

}  // namespace sorvane::vr::body_ik
