#pragma once

// The board mappings of the local skater's board models: their publication
// after a sample rebuild, which settles what a changed board means for the
// mapping epoch, the trusted relation, the owner and the capture; the
// per-draw queries over them; and the recent board heading sample.
//
// Threads: the mappings live in BoardOwnershipState under its mutex; the
// publication runs on the guest render thread, the queries on any thread.
// LookupBoardMapping releases the ownership mutex before it asks the
// identity store; the remap queries take only the sample publication
// mutex, never together with the ownership mutex. The heading sample has
// its own mutex.

#include <cstdint>

#include "vr/body/body.h"
#include "vr/body/skater_samples.h"

namespace sorvane::vr::body_ik {

// A board heading yaw (radians) published at most 0.25 s ago.
bool GetRecentBoardHeadingYaw(float* yaw);

bool HasBoardMapping(std::uint32_t ctx, std::uint32_t mesh);

bool IsSkaterBodyPalette(std::uint32_t ctx, std::uint32_t mesh);

bool FindBoardPartPaletteIndex(std::uint32_t ctx, std::uint32_t mesh, std::int32_t part,
                               std::uint16_t* slot);

std::uint64_t GetBoardMappingEpoch();

bool FindRemappedBoneSlot(std::uint32_t ctx, std::uint32_t mesh, std::uint32_t source_bone,
                          std::uint16_t* slot);

// Publishes the mappings a rebuild for local skater `entity` built, with
// the store's `layout_key`. Takes the board ownership mutex; the caller
// must not hold it.
void PublishBoardMappings(std::uint32_t entity, std::uint64_t layout_key,
                          const BoardMappingMap& mappings);

// The mapping of board model `model` drawn as `entity`: copied into `out`
// whenever one is published; true only while it belongs to the current
// local skater.
bool LookupBoardMapping(std::uint32_t entity, std::uint32_t model, BoardMapping* out);

// The board heading sample (yaw in radians, stamped with the body clock).
void PublishBoardHeadingSample(float yaw);

}  // namespace sorvane::vr::body_ik
