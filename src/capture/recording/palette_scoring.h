#pragma once

// Scoring of a candidate first register of a skinned draw's bone palette,
// and the admission tests of each palette layout. A skinned draw's vertex
// constants begin with the view-projection in c0..c3; the palette (three
// registers a bone) starts at c4, c5, c7 or c8 depending on the shader, c4
// holding the eye position in some layouts and c7 a marker row in others.
// A candidate is scored by skinning sample vertices of the mesh with it and
// projecting them: the right one lands them on screen with the mesh's size.
//
// The skinned-state capture calls these; the scene assembly completes the
// set with its own callers. Every register read is guarded: a register that
// cannot be read gives the negative answer.
//
// Threads: any; no state but the published camera position (read).

#include <cstdint>

#include "capture/guest/guarded_guest_read.h"

namespace sorvane::native_scene {

inline constexpr std::uint32_t kPaletteReferenceSamples = 6;

// What the scoring works on: the guest memory base, the vertex-constant
// block, the mesh's six reference samples, the view-projection c0..c3 as 16
// host floats (row-major, a register a row) and the spread bounds the caller
// derived from the mesh's size (for PaletteBaseScoreInRange).
struct PaletteScorer {
  const std::uint8_t* base = nullptr;
  std::uint32_t vs = 0;
  VertexSample samples[kPaletteReferenceSamples] = {};
  float view_projection[16] = {};
  float spread_min = 0.0f;
  float spread_max = 0.0f;
};

// Skins each sample with the guest palette that starts at c(first) and
// projects the skinned position p: x' = c0·(p, 1), y' = c1·(p, 1),
// w' = c3·(p, 1). With w' > 0 and s = max(w', 1) a sample is wide when
// |x'| and |y'| are at most 6 s, tight when at most 1.5 s. Returns -1 when
// no sample skins, -2 when a bone row used has an implausible axis (or
// cannot be read), else tight × 16 / skinned (0..16). `spread` gets the
// diagonal of the skinned positions' box, `all_in` (when given) whether at
// least two skinned and every one of them is wide; a negative score gives
// spread 0 and all_in false.
int ScorePaletteBase(const PaletteScorer& scorer, std::uint32_t first, float& spread,
                     bool* all_in = nullptr);

// ScorePaletteBase(first) is above 7 and spread_min <= spread <=
// spread_max; `score` (when given) gets the score.
bool PaletteBaseScoreInRange(const PaletteScorer& scorer, std::uint32_t first,
                             int* score = nullptr);

// The admission test of each layout of FindPaletteRegister: 4 when the
// camera is not yet known or c4 lies 5 units or more from it; 5 when
// PaletteEntryPlausible(c4); 7 when the camera is known and c4 lies within 5
// units of it; 8 as 7 and PaletteEntryPlausible(c7); any other register
// fails.
bool ClassifyPaletteProbe(const std::uint8_t* base, std::uint32_t vs, std::uint32_t first);

// The camera is known and c4 lies within 5 units of it (c4 is the eye).
bool PaletteEntryNearReference(const std::uint8_t* base, std::uint32_t vs);

// Register `reg` may stand before a palette: every component below 1e7 and
// either |xyz|² <= 0.0025 or (1, 0, 0, w) within 0.001 with |w| <= 1.5; or,
// with a component of 1e7 or more (or NaN), (1, 0, z, 0) within 0.001 with
// |z| >= 1e7. False when it cannot be read.
bool PaletteEntryPlausible(const std::uint8_t* base, std::uint32_t vs, std::uint32_t reg);

}  // namespace sorvane::native_scene
