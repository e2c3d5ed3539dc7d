#pragma once

// Character tracking probes: while sorvane_native_render_scene_char_track
// is on, the dynamic item interpolation follows two items of each scene
// build (the main character's body and the garment nearest the camera) and
// logs, once a build, their positions before and after interpolation, their
// pose rings and every decision taken for them. Diagnostic only: nothing in
// the scene changes.
//
// Threads: the guest render thread, inside the interpolation.

#include <cstdint>

#include "scene/frame/frame_scene.h"

namespace sorvane::native_scene {

struct CharTrackProbe {
  std::int32_t item_index = -1;  // index in the scene's items; -1: none chosen
  float ref_pos[3] = {};         // position before interpolation
  std::int32_t ingest = 0;       // 1 pushed (also after a reset), 2 dropped as too soon
  std::int32_t reset = 0;        // 1 the ring was reset
  std::int32_t claim = 0;        // 0 own ring, 1 re-paired, 2 fresh occurrence ring
  std::int32_t hold = 0;         // 1 held from the ring, 2 stale caster held
  std::int32_t raw = 0;          // 1 left as captured, 2 sampling failed
  std::int32_t ring_count = 0;   // the ring's count when claimed
  float age_ms = -1.0f;          // now - newest pose time when claimed (count above 0)
  float period_ms = -1.0f;       // the ring's period when claimed
  float blend = -1.0f;           // bracketing fraction at the item's play time
  std::int32_t box = 0;          // 1 when the 8-tap filter was used
  std::int32_t detach = 0;       // 1 when the garment detach repair fired
  float shape_weight = 0.0f;     // sum of the garment shape weights written
};

struct CharTrackProbes {
  CharTrackProbe body;
  CharTrackProbe shirt;
};

// The probes of the current build (process-wide).
CharTrackProbes& GetCharTrackProbes();

// Back to the values of the start of a build.
void ResetCharTrackProbes(CharTrackProbes& probes);

// The item's position: its first bone's translation when skinned with a
// whole bone, else its world translation.
void CharTrackPosition(const DrawItem& item, float (&pos)[3]);

// Chooses the body and the shirt among the scene's items (the caller
// checks the setting).
void SelectCharTrackProbes(const FrameScene& scene, CharTrackProbes& probes);

// The two lines, when the setting is on and a probe holds an item.
// `frame` is the interpolation frame number, `play_time` the smoother's.
void WriteCharTrackLines(const std::uint8_t* base, const FrameScene& scene,
                         const CharTrackProbes& probes, std::uint64_t frame, double now,
                         double play_time);

}  // namespace sorvane::native_scene
