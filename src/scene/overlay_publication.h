#pragma once

// The 2D and spline publication: at every guest frame end the scene
// assembly turns the 2D draws and spline draws that the draw completion
// gathered into the lists the renderer replays over the native scene.
//
// - Publish2dDraws drops the draws of off-screen compositions, copies each
//   draw's vertices out of guest memory into one host layout
//   (Overlay2dVertex), turns quad lists into triangle lists and replaces the
//   published 2D list. A published record has stride 28, `zero` holding the
//   stride the vertices had in guest memory, and `vertex_bytes` holding
//   vertex-count Overlay2dVertex values.
// - PublishSplines evaluates each spline draw's uniform cubic B-spline on
//   the CPU into world-space vertices (SplineVertex) and replaces the
//   published spline list; a record with any segment parameter outside
//   [0, 142) is left out whole.
//
// Threads: both publications run on the guest render thread (the scene
// assembly). The gathered lists are swapped out under the capture's 2D
// mutex; the published lists are guarded by this file's own mutex, held
// only to swap or copy them. Readers (the renderer, on "GPU Commands") copy
// with Published2dDraws / PublishedSplines.

#include <cstdint>
#include <vector>

#include "capture/recording/draw_completion.h"

namespace sorvane::native_scene {

// The common host vertex of a published 2D draw: position in the game's
// 1280 x 720 movie space before the element transform, uv, and the colour
// bytes in the guest's memory order (all 0xFF when the source has none).
struct Overlay2dVertex {
  float position[4] = {};
  float uv[2] = {};
  std::uint8_t color[4] = {0xFF, 0xFF, 0xFF, 0xFF};
};
static_assert(sizeof(Overlay2dVertex) == 28);

// A published spline vertex: world position (w 1), uv and fade 0..1.
struct SplineVertex {
  float position[4] = {};
  float uv[2] = {};
  float fade = 0.0f;
};
static_assert(sizeof(SplineVertex) == 28);

// Segment parameters at or above this drop their record: the constants
// hold control points c7..c151, four a segment.
inline constexpr float kSplineSegmentLimit = 142.0f;

struct OverlayStats {
  std::uint64_t kept_for_editor = 0;  // off-screen draws kept by the park-editor latch
  std::uint64_t unreadable = 0;       // vertex range could not be read
  std::uint64_t bad_quads = 0;        // quad list not a multiple of 4, or unknown type
  std::uint64_t dropped_splines = 0;  // a segment parameter out of range
};

// Takes the gathered 2D list and publishes its conversion. `base` is the
// host base of guest memory.
void Publish2dDraws(const std::uint8_t* base);

// Takes the gathered spline list and publishes its evaluation.
void PublishSplines();

// Copies of the published lists.
std::vector<Draw2dRecord> Published2dDraws();
std::vector<SplineRecord> PublishedSplines();

// The host time (scene clock, ns) the photo display card's draw was last
// published while the photo flow ran; -1 before.
std::int64_t PhotoDisplayCardStamp();

// Empties the gathered and published 2D and spline lists (the scene
// toggle, through the SceneLink).
void Drop2dLists();

OverlayStats CurrentOverlayStats();

}  // namespace sorvane::native_scene
