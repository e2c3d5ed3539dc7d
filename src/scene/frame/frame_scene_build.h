#pragma once

// The frame scene assembly: once per guest frame, on the guest render
// thread, under the capture's frame-event mutex, BuildFrameScene turns the
// frame's capture events into one published FrameScene. It picks the main
// camera, builds the static world items of the main scene list and takes
// over the dynamic items that the capture recorded (merging a context drawn
// twice), copies the captured constants, applies the VR view and the wide
// output's horizontal factor, and publishes. It also publishes the frame's
// 2D and spline draws, and times itself and the guest frame interval.
//
// A frame without a qualifying main view or without items, and a portrait
// pass outside gameplay, publish nothing: the previous scene stays.
//
// Threads: BuildFrameScene runs on the guest render thread only. The
// statistics are atomics that any thread may read; the slow-frame budget is
// refilled by the statistics window.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "capture/hooks/native_render.h"
#include "scene/frame/frame_scene.h"
#include "scene/scene_math.h"

namespace sorvane::native_scene {

// Guest layout of the view record and the camera object it points to.
inline constexpr std::uint32_t kViewCamera = 8;         // u32 camera object
inline constexpr std::uint32_t kCameraView = 32;        // 16 floats
inline constexpr std::uint32_t kCameraProjection = 96;  // 16 floats
inline constexpr std::uint32_t kCameraViewProj = 160;   // 16 floats
inline constexpr std::uint32_t kMainSceneListOffset = 20160;

// Counted outcomes and timings of the assembly (nanoseconds).
struct SceneBuildStats {
  std::atomic<std::uint64_t> builds{0};
  std::atomic<std::uint64_t> no_main_view{0};
  std::atomic<std::uint64_t> portrait_views{0};  // kind-1 views skipped as portrait passes
  std::atomic<std::uint64_t> world_build_failures{0};
  std::atomic<std::uint64_t> world_skinned_dropped{0};
  std::atomic<std::uint64_t> world_format_dropped{0};
  std::atomic<std::uint64_t> world_deferred{0};
  std::atomic<std::uint64_t> world_culled{0};
  std::atomic<std::uint64_t> bad_dynamic_index{0};
  std::atomic<std::uint64_t> pending_skinned{0};
  std::atomic<std::uint64_t> pending_unskinned{0};
  std::atomic<std::uint64_t> dynamic_disabled{0};
  std::atomic<std::uint64_t> merged{0};
  std::atomic<std::uint64_t> palettes_served{0};
  std::atomic<std::uint64_t> empty_scenes{0};
  std::atomic<std::uint64_t> portrait_publish_skipped{0};
  std::atomic<std::uint64_t> view_changes{0};
  std::atomic<std::uint64_t> view_stale_streak{0};
  std::atomic<std::uint64_t> view_stale_max{0};
  std::atomic<std::uint64_t> published{0};
  std::atomic<std::int64_t> last_publish_ns{-1};

  // Guest frame interval: sum, count, maximum and the histogram by 3.6,
  // 4.5, 6 and 10 ms.
  std::atomic<std::uint64_t> interval_sum{0};
  std::atomic<std::uint64_t> interval_count{0};
  std::atomic<std::uint64_t> interval_max{0};
  std::atomic<std::uint64_t> interval_buckets[5] = {};
  // The previous frame's capture time.
  std::atomic<std::uint64_t> capture_sum{0};
  std::atomic<std::uint64_t> capture_count{0};
  std::atomic<std::uint64_t> capture_max{0};
  // Build time and its parts.
  std::atomic<std::uint64_t> build_sum{0}, build_count{0}, build_max{0};
  std::atomic<std::uint64_t> overlay_sum{0}, overlay_count{0}, overlay_max{0};
  std::atomic<std::uint64_t> spline_sum{0}, spline_count{0}, spline_max{0};
  std::atomic<std::uint64_t> palette_sum{0}, palette_count{0}, palette_max{0};
  std::atomic<std::uint64_t> ptail_sum{0}, ptail_count{0}, ptail_max{0};
  std::atomic<std::uint64_t> items_loop_sum{0}, items_loop_count{0}, items_loop_max{0};
  std::atomic<std::uint64_t> perf_events{0};
};
SceneBuildStats& scene_build_stats();

// Slow-frame lines left in this statistics window; refilled to 3 by the
// statistics window.
inline constexpr int kSlowFrameLinesPerWindow = 3;
void RefillSlowFrameBudget();

// Tests: replaces the build's smoothing step, SmoothSceneCamera (same
// contract; null: none, the guest camera as it stands).
using CameraSmoother = bool (*)(const float (&view)[16], const float (&proj)[16],
                                float (&view_proj)[16], float (&cam)[3], double now_s,
                                CameraPose& pose);
void SetCameraSmootherForTesting(CameraSmoother smoother);

// Merges a dynamic item N drawn again under a context already published as
// O (a shadow-caster pass and the main pass, say): the copy with more
// indices wins, and a caster copy never keeps its pose over a main-pass copy
// of the same mesh.
void MergeDynamicItem(DrawItem& o, const DrawItem& n);

// Builds and publishes the frame's scene (see the file comment). `base` is
// the host base of guest memory.
void BuildFrameScene(std::uint8_t* base, const native_render::FrameEvent* events,
                     std::size_t count);

}  // namespace sorvane::native_scene
