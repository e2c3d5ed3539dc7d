#pragma once

// The static sun shadow map: a camera-centred orthographic depth map of the
// static world along the sun direction of the game's shadow constants, in
// three cascades side by side (inner, mid and far, covering 1/6, 1/2 and
// all of a square of half-extent D around the camera). The static casters
// seen are kept in a cache, and the map is redrawn only when the view moved
// far enough, the sun turned, the cache changed or a time limit ran out;
// otherwise an earlier frame's map is served. Single frames with an
// unusable or jumping sun direction are ridden out.
//
// Threads: the "GPU Commands" thread only; the cache, the flags and the
// exported constants belong to it.

#include <cstddef>
#include <cstdint>

#include "qel/graphics/native_guest_output.h"

namespace sorvane::native_scene {

struct FrameScene;

// What the frame callback reads when it fills the scene constants.
struct StaticSunMapResult {
  bool valid = false;
  // The far cascade: u = ROW0 . (P, 1), v = ROW1 . (P, 1), both -1..1
  // across the far tile; depth = ROW2 . (P, 1), 0..1. The inner and mid
  // cascades use 6u, 6v and 2u, 2v.
  float row0[4] = {};
  float row1[4] = {};
  float row2[4] = {};
  float depth_extent = 0.0f;  // 4D
  float radius = 0.0f;        // D
  std::uint32_t tile_size = 0;
};

// Keeps the map for this frame: updates the caster cache, then serves the
// cached map or redraws it. `frame_number` is the callback's frame counter,
// one more per rendered frame.
void RenderStaticSunMap(const qel::graphics::NativeGuestOutputRenderContext& context,
                        const FrameScene& scene, std::uint32_t upload_base, std::int32_t debug_mode,
                        std::uint64_t frame_number);

const StaticSunMapResult& StaticSunMapResults();

// A menu or loading presence began: the cache empties and the next usable
// frame rebuilds from scratch.
void ResetStaticSunMap();

// The cache's placement key of a mesh at a translation (1/8 m grid).
std::uint64_t StaticPlacementKey(std::uint32_t mesh, const float (&translation)[3]);

// Entries in the static caster cache; the frame of the last rebuild.
std::size_t StaticCasterCount();
std::uint64_t StaticSunMapLastBuildFrame();

}  // namespace sorvane::native_scene
