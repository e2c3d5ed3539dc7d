#pragma once

// Garment shape blending: a CPU-simulated garment (`ropa`) draws the
// weighted blend of the shape generations its frame-scene item lists,
// written into this frame's vertex ring. For the local skater's own
// garments in VR, while the render-owned upper body runs, every vertex is
// also moved onto the tracked body (the wardrobe fit), checked against
// fixed quality limits, and the fit cached per garment and reapplied while
// its source vertices stay the same.
//
// InstallBody() registers BlendGarment as the renderer's garment item hook.
//
// Threads: the "GPU Commands" thread (maps and scratch without locks; the
// log counters are atomic).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "renderer/hooks/matrix.h"
#include "renderer/hooks/vr_item_hooks.h"
#include "renderer/resource_stores.h"
#include "renderer/scene/scene_item_draw.h"

namespace sorvane::native_scene {

inline constexpr std::uint32_t kGarmentVertexFloats = 14;
// Garments wait this many frames after first being drawn with the body.
inline constexpr std::uint64_t kGarmentSettleFrames = 18;
// A generation older than the newest by more than this is stale.
inline constexpr double kGarmentStaleSeconds = 0.35;

GarmentVertices BlendGarment(const SceneItemContext& ctx, const DrawItem& item, const MeshEntry& entry,
                             const Matrix& world, bool skater_source);

// The quality measures of one fit and its verdict.
struct WardrobeFitStats {
  std::uint32_t vertex_count = 0;
  std::uint32_t applied = 0;
  std::uint32_t rejected = 0;
  std::uint32_t large = 0;
  double sum_squared_shift = 0.0;
  float max_shift = 0.0f;
  float diag_before = 0.0f;
  float diag_after = 0.0f;
  float Coverage() const;
  float Rms() const;
  float LargeFraction() const;
};
bool WardrobeFitPasses(const WardrobeFitStats& stats);

// FNV-1a over each vertex's position words and its skinning words.
std::uint64_t WardrobeSourceHash(const float* vertices, std::size_t vertex_count);

// The frame callback: one frame without the render-owned body empties the
// two garment transfer caches, every garment's first frame and its fit.
void ClearWardrobeState();
std::size_t WardrobeFitCount();

}  // namespace sorvane::native_scene
