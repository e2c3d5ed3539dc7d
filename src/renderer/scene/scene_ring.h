#pragma once

// The scene ring: a rolling record of what each natively rendered frame
// held (camera, fog, lighting and shadow state, one row per item with its
// textures and their content fingerprints), kept while
// `sorvane_native_render_scene_ring` is on and written on request to
// "<application root>/logs/scene_ring_<seconds>.csv" for diffing artifacts
// that last a frame or two.
//
// Threads: the "GPU Commands" thread only; the request flag it consumes is
// the capture's atomic.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <vector>

#include "scene/frame/frame_scene.h"

namespace sorvane::native_scene {

struct SceneRingItem {
  std::uint32_t ctx = 0;
  std::uint32_t mesh = 0;
  std::uint32_t diffuse = 0;
  std::uint32_t lightmap = 0;
  std::uint32_t vb = 0;
  std::uint32_t spec = 0;
  std::uint32_t macro = 0;
  std::uint32_t decal_art = 0;
  std::uint32_t wnormal = 0;
  std::uint32_t indices = 0;
  std::uint16_t drawn = 0;
  std::uint8_t env_fam = 0;
  std::uint8_t char_fam = 0;
  std::uint8_t flags = 0;
  std::uint8_t route = 0;
  std::uint64_t fp_diffuse = 0;
  std::uint64_t fp_lightmap = 0;
  std::uint64_t fp_macro = 0;
  std::uint64_t fp_decal = 0;
};

struct SceneRingFrame {
  std::uint64_t frame = 0;
  float cam[3] = {};
  float fog[6] = {};
  float fam[4] = {};
  float sky = 0.0f;
  std::uint8_t shadow = 0;
  std::uint8_t atlas = 0;
  std::uint16_t atlas_draws = 0;
  std::uint8_t nsm = 0;
  float scene_block[48] = {};
  std::vector<SceneRingItem> items;
};

inline constexpr std::size_t kSceneRingFrames = 2400;

// Oldest first.
const std::deque<SceneRingFrame>& SceneRing();

// With the setting on: appends the frame's record with one row per item of
// the scene (the drawer completes `drawn` and the fingerprints) and keeps
// the newest 2400. Off: nothing, and no row is current.
void RecordSceneRingFrame(const FrameScene& scene, std::uint64_t frame, bool atlas_drawn,
                          std::uint32_t atlas_draws, bool static_map_valid);

// The current frame's row of an item of the recorded scene; null when
// none.
SceneRingItem* SceneRingRow(const DrawItem& item);

// Writes the ring when a dump was requested: into `logs_folder`, or the
// application root's "logs" folder.
void MaybeDumpSceneRing();
void MaybeDumpSceneRing(const std::filesystem::path& logs_folder);

}  // namespace sorvane::native_scene
