#pragma once

// Two operations on the decoded-resource stores for the frame callback:
// WarmItemResources decodes, synchronously and under a deadline, whatever
// one draw item still lacks (the settle pass after a loading screen, the
// bounded cutscene warm); CountMissingSceneResources counts the meshes and
// textures of a frame scene that are not in the stores yet, overall and for
// the local skater's items.
//
// Threads: "GPU Commands" only (the stores' thread); the log budgets are
// atomic because the frame statistics refill them.

#include <cstdint>

#include "capture/draw_item.h"
#include "qel/graphics/native_rhi.h"
#include "scene/frame/frame_scene.h"

namespace sorvane::native_scene {

struct WarmCounters {
  std::uint32_t warmed = 0;    // decodes performed
  std::uint32_t deferred = 0;  // decodes skipped: the deadline had passed
};

struct SceneResourceCensus {
  std::uint32_t miss_mesh = 0;   // distinct meshes missing from the mesh store
  std::uint32_t miss_tex = 0;    // distinct diffuse keys missing from the texture store
  std::uint32_t local_mesh = 0;  // distinct meshes of the local skater
  std::uint32_t local_miss = 0;  // of those, missing
  std::uint32_t board_miss = 0;
  std::uint32_t board_meshes = 0;
  std::uint32_t board_visible = 0;  // board meshes with an item fade of 0.8 or more
  std::uint64_t local_hash = 0;     // XOR of the mixed (entity, mesh) keys
  std::uint64_t board_hash = 0;
};

// Decodes what `item` lacks in the stores, each decode only while the store
// clock is before `deadline_ns`; past it the decode counts as deferred.
void WarmItemResources(const qel::graphics::NativeGuestOutputRenderContext& context,
                       const std::uint8_t* base, std::uint64_t native_frame, const DrawItem& item,
                       std::int64_t deadline_ns, WarmCounters& counters);

// The local skater's items are the ones the scene's body query link says
// the VR body samples and has not mapped as its board.
SceneResourceCensus CountMissingSceneResources(const FrameScene& scene, const std::uint8_t* base);

// The log budgets of mesh revalidation and texture retirement lines; the
// frame statistics refill them to 4 each window.
void RefillWarmLogBudgets();

}  // namespace sorvane::native_scene
