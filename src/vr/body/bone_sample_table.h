#pragma once

// Where each bone of the local skater is this frame: the cached rest-pose
// samples posed with the palette the game wrote, averaged per bone by
// weight; with the skater's height and the centre of the upper torso.
//
// Threads: BuildBoneSampleTable and RebuildBoneSampleTable read the sample
// store under SampleMutex(), which the caller holds. Each thread keeps the
// posed samples of its latest build, which the rebuild reuses.

#include <cstdint>

#include "vr/body/body.h"

namespace sorvane::vr::body_ik {

struct BoneStats {
  float sum_wx = 0.0f;
  float sum_wy = 0.0f;
  float sum_wz = 0.0f;
  float mass = 0.0f;
  float world_centroid[3] = {};
  float model_centroid[3] = {};
  std::uint8_t valid = 0;
};

struct BoneSampleTable {
  Matrix palette[kMaxSourceBones] = {};
  std::uint8_t palette_valid[kMaxSourceBones] = {};
  BoneStats bones[kMaxSourceBones] = {};
  Matrix world = kIdentityMatrix;
  Matrix world_inverse = kIdentityMatrix;
  float min_y = 0.0f;
  float height = 1.7f;
  float world_height = 1.7f;
  float chest_centre[3] = {};
  std::uint8_t chest_valid = 0;
  float median_x = 0.0f;
  float median_z = 0.0f;
  std::uint32_t median_valid = 0;
};

// A bone's centroid needs this much sample weight (of 255 per influence).
inline constexpr float kMinBoneMass = 80.0f;

// Fills `out` (a fresh table) from the guest palette at `palette` and the
// owner's world matrix. False for a world matrix without an inverse or a
// posed body less than 0.25 model units tall.
bool BuildBoneSampleTable(const std::uint8_t* membase, std::uint32_t palette, const Matrix& world,
                          BoneSampleTable* out);

// The table BuildBoneSampleTable into a fresh table would leave, for the
// palette as it is now: `previous` itself when nothing it was built from
// has changed, else `out` (any table but `previous`) filled; null where the
// build fails. When `previous` is the table of this thread's latest build,
// which succeeded, over the same sample store, only the samples of the
// entries that have changed since are posed again; otherwise the table is
// built whole.
const BoneSampleTable* RebuildBoneSampleTable(const std::uint8_t* membase, std::uint32_t palette,
                                              const Matrix& world,
                                              const BoneSampleTable& previous,
                                              BoneSampleTable* out);

}  // namespace sorvane::vr::body_ik
