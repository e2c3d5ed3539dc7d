#pragma once

// Guest palette patches: the VR-owned bone matrices written straight into
// the game's skinning palette before its routine consumes it, each listed
// with the value it replaced so that the restore after the routine gives
// the game its own palette back; the VR-owned upper body and head.
//
// Threads: guest render thread, inside the guest pass (sample mutex held).

#include <cstdint>

#include "capture/body_pass_link.h"
#include "renderer/hooks/matrix.h"
#include "vr/body/body.h"
#include "vr/vr_shared_state.h"

namespace sorvane::vr::body_ik {

// Restores or writes every listed bone of the list's palette.
void ApplyBoneTransformPatches(std::uint8_t* membase, const BoneTransformPatchList& list);

// Writes one 64-byte big-endian palette entry at `address`.
void WriteGuestPaletteEntry(std::uint8_t* membase, std::uint32_t address, const Matrix& value);

using native_scene::Matrix;
using vr::TrackingSnapshot;

struct BoneSampleTable;

// The patch rule of every guest-side writer: `value` becomes bone `bone`
// of the list's palette. A bone already listed is written again with its
// first saved value kept; a new bone is listed with its value this frame
// (table.palette[bone]) unless the list is full. Nothing is written unless
// the bone is at most 511, its whole entry lies in guest data, the table
// read it through the guarded read this pass (palette_valid) and `value`
// is finite with column 3 (0, 0, 0, 1). True when written.
bool PatchPaletteBone(std::uint8_t* membase, BoneTransformPatchList* list,
                      const BoneSampleTable& table, std::uint32_t bone, const Matrix& value);
// Where the entry of `bone` lies in the palette at `palette`: false unless
// the bone is at most 511 and its 64 bytes are guest data.
bool PaletteEntryAddress(std::uint32_t palette, std::uint32_t bone, std::uint32_t* address);

// Composes `delta` on the bone's current value (the sampled model-space
// matrix, or what an earlier patch of this list wrote) and writes it to the
// guest palette, listing the bone's original value once.
void AppendPalettePatch(std::uint8_t* membase, BoneTransformPatchList* list, std::uint32_t bone,
                        const Matrix* sampled, const Matrix& delta);
// The persistent upper body captured once per skater, in place of the
// game's animation of it.
void ApplyVrOwnedUpperBody(std::uint8_t* membase, BoneTransformPatchList* list,
                           const BoneSampleTable& table, std::uint32_t entity);
// The capture of `old_entity` passes to `new_entity`, kept whole (the
// local skater moved to a new entity); nothing when it belongs to another.
// Takes HandoffMutex().
void RekeyGuestBodyHandoff(std::uint32_t old_entity, std::uint32_t new_entity);
// The neck and head moved rigidly with the headset.
void ApplyVrOwnedHead(std::uint8_t* membase, BoneTransformPatchList* list,
                      const BoneSampleTable& table, const TrackingSnapshot& snapshot,
                      const Matrix& anchor, std::uint32_t entity, const float roomscale_offset[3]);

}  // namespace sorvane::vr::body_ik
