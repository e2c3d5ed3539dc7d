#pragma once

// The two garment steps of the dynamic item interpolation. A CPU-cloth
// garment (`ropa`) is drawn with a world matrix that should follow its
// wearer: after interpolation it is snapped back onto the owner entity when
// the interpolated matrix has come loose (a pairing or history error), and
// its shape list, the weighted cloth shape generations the renderer blends,
// is written for the same play clock as the body.
//
// Threads: the guest render thread, inside the interpolation.

#include <cstdint>

#include "capture/draw_item.h"
#include "scene/frame/tracking_probes.h"
#include "scene/pose_ring.h"

namespace sorvane::native_scene {

// Replaces the item's world by its owner's (ReadOwnerWorld) when the two
// differ by more than 2.5 m or by a rotation whose squared element
// difference exceeds 1.5; true when replaced. `blend` is the pair's
// fraction (for the log line). `probe` (may be null) records the repair.
bool RepairGarmentDetach(const std::uint8_t* base, DrawItem& item, const PoseRing& ring,
                         const BracketingPair& pair, double blend, CharTrackProbe* probe);

// Rewrites the item's shape list for `play_time`: through the 8 taps of
// `window` when `filtered` and the boxcar setting is on, else one pair.
void WriteGarmentShapeWeights(DrawItem& item, const PoseRing& ring, double play_time,
                              double window, bool filtered, CharTrackProbe* probe);

// The owner queries the garment steps and the interpolation use; tests
// replace them (null members: the entity identity store's).
struct OwnerQueries {
  bool (*lookup_owner)(std::uint32_t ctx, std::uint32_t* owner) = nullptr;
  bool (*read_owner_world)(const std::uint8_t* base, std::uint32_t ctx,
                           float (&rows)[12]) = nullptr;
};
void SetOwnerQueriesForTesting(const OwnerQueries& queries);
// The owner entity of the MeshContext, 0 when none.
std::uint32_t OwnerEntityOf(std::uint32_t ctx);
bool ReadGarmentOwnerWorld(const std::uint8_t* base, std::uint32_t ctx, float (&rows)[12]);

}  // namespace sorvane::native_scene
