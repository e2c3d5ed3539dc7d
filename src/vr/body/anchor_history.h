#pragma once

// The guest body anchor history: the local skater's anchor samples that the
// guest pass records, which the render anchor is smoothed from.
//
// Threads: the guest render thread records; the history's store has its
// own lock.

#include <cstdint>

#include "vr/body/body.h"

namespace sorvane::vr::body_ik {

void RecordBodyAnchorSample(std::uint32_t entity, const Matrix& anchor,
                            const TrackingSnapshot& snapshot);

}  // namespace sorvane::vr::body_ik
