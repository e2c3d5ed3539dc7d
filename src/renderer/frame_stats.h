#pragma once

// The native renderer's frame statistics and the two per-item helpers of
// the scene pass's draw loop: the occlusion-grid test that proves a static
// item hidden and the distance key of the opaque list.
//
// The statistics are process-wide atomics fed from the guest render thread,
// the "GPU Commands" thread and the prewarm workers; LogFrameStats reads and
// restarts them once per window of native frames on "GPU Commands". The
// occlusion grid and DrawItemTimed are "GPU Commands" only.

#include <atomic>
#include <cstdint>

#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "scene/frame/frame_scene.h"

namespace sorvane::native_scene {

// Sum and maximum of durations in nanoseconds and their count. Producers
// add with one atomic addition each and raise the maximum by compare and
// swap, so a sample that races a window's end lands in one window or the
// next.
struct TimingStatistic {
  std::atomic<std::uint64_t> sum_ns{0};
  std::atomic<std::uint64_t> max_ns{0};
  std::atomic<std::uint64_t> count{0};

  void Add(std::uint64_t ns) {
    sum_ns.fetch_add(ns, std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_relaxed);
    std::uint64_t seen = max_ns.load(std::memory_order_relaxed);
    while (ns > seen && !max_ns.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
    }
  }
  void Reset() {
    sum_ns.store(0, std::memory_order_relaxed);
    max_ns.store(0, std::memory_order_relaxed);
    count.store(0, std::memory_order_relaxed);
  }
  // Average and maximum in milliseconds; 0 without samples.
  double AverageMs() const;
  double MaxMs() const;
};

// The window statistics, in the order they are reset.
enum class WindowStat : std::uint8_t {
  kGuestFrameInterval,
  kCapture,
  kBuild,
  kPtail,
  kBuild2d,
  kBuildSplines,
  kBuildPalettes,
  kRender,
  kItems,
  kShadow,
  kPre,
  kSettle,
  kTail,
  kTwoD,
  kDecodeMesh,
  kDecodeTex,
  kCommit,
  kDrawVis,
  kDrawOcc,
  kDrawOut,
  kStagesMesh,
  kStagesTex,
  kStagesConst,
  kStagesSubmit,
  kBuildCore,
  kBuildFp,
  kBuildWalk,
  kBuildFetch,
  kWalkLoop,
  kRetain,
  kCount,
};
inline constexpr int kWindowStatCount = static_cast<int>(WindowStat::kCount);
static_assert(kWindowStatCount == 30);

TimingStatistic& WindowStatistic(WindowStat which);

// Counts a guest frame interval into the five buckets (below 3.6, 4.5, 6
// and 10 ms, and the rest); each logged window reads and zeroes them.
void CountGuestFrameInterval(double interval_ms);

// Counters that a logged window reads and zeroes.
enum class WindowCounter : std::uint8_t {
  kSettleDecoded,
  kSettleDeferred,
  kItemCacheHits,
  kItemCacheBuilds,
  kCameraChanges,
  kCameraRepeats,
  kCameraMaxStreak,
  kRetainedOutside,  // retained items timed in the outside class
  kIndicesVis,
  kIndicesOcc,
  kIndicesOut,
  kWalkRecords,
  kRetainAppended,
  kCount,
};
std::atomic<std::uint64_t>& WindowCount(WindowCounter which);

// Cumulative counters shown by the frame line as they stand, in its order.
enum class FrameCounter : std::uint8_t {
  k2dOther,
  k2dDropped,
  k2dAsyncSkip,
  k2dAsyncStale,
  kVsUploads,
  kPalettes,
  kPaletteBasePlus1,
  kRopaRigid,
  kRopaStale,
  kRopaRescued,
  kRopaRelax,
  kRopaCaster,
  kRopaIncoherent,
  kRopaStretch,
  kRopaBlend,
  kRopaBlendMiss,
  kDynGap,
  kSkinned,
  kSkinnedSkipped,
  kForeignBank,
  kRigidPending,
  kRigidWorldProps,
  kRejectDyn,
  kRejectRange,
  kRejectChain,
  kRejectGeom,
  kRejectDraws,
  kRejectBbox,
  kDecodeFail,
  kNoBones,
  kMeshDeferred,
  kTexDeferred,
  kStoreRoutes,
  kStoreEvict,
  kHealVerifyFail,
  kHealDemote,
  kServeSticky,
  kServeSkipNew,
  kServeAdStale,
  kServeAdNone,
  kCharAttempt,
  kCharValid,
  kCharDrawn,
  kCharReused,
  kDynObjDrawn,
  kWaterDrawn,
  kLwContexts,
  kLwEntities,
  kLwStamp,
  kLwFade0,
  kLwRescued,
  kLwFill,
  kLwPalettes,
  kLwRows,
  kReflPair,
  kReflFlat,
  kReflGate,
  kFlips,
  kAltBones,
  kAltShadow,
  kRowsInstanced,
  kPaletteSrv,
  kOcclusionCulled,
  kBuildSkip,
  kRetainLive,
  kMeshStoreBytes,  // bytes held by the mesh store
  kTexStoreBytes,   // bytes held by the texture store
  kCount,
};
std::atomic<std::uint64_t>& FrameCount(FrameCounter which);

// What the render callback hands to LogFrameStats besides the scene.
struct FrameStatsInput {
  std::uint64_t native_frame = 0;  // after the increment
  std::uint32_t drawn_items = 0;
  std::uint32_t drawn_2d = 0;
  std::uint32_t drawn_splines = 0;
  bool atlas_drawn = false;
  std::uint32_t shadow_draws = 0;
};

// At every window end (native frame a multiple of the interval, with the
// performance log on): the performance line, the per-item line (per-item
// profiling on), the reset of the window statistics and the log budgets,
// and the frame line; all at info level in "core".
void LogFrameStats(const FrameScene& scene, const FrameStatsInput& input);

// The log budgets refilled by each logged window.
struct LogBudgets {
  std::atomic<std::int32_t> mesh_revalidation{0};
  std::atomic<std::int32_t> texture_retirement{0};
  std::atomic<std::int32_t> slow_guest_frame{0};
};
LogBudgets& FrameLogBudgets();

// --- Occlusion grid: 160 x 90 cells, each the depth below which everything
// in the cell is hidden, row-major; built from the ambient-occlusion pass's
// readback.
inline constexpr int kOcclusionGridWidth = 160;
inline constexpr int kOcclusionGridHeight = 90;
inline constexpr int kOcclusionGridCells = kOcclusionGridWidth * kOcclusionGridHeight;

struct OcclusionGrid {
  bool valid = false;
  std::uint64_t built_frame = 0;
  float view_proj[16] = {};  // row-vector convention
  float cam[3] = {};
  float cells[kOcclusionGridCells] = {};
};
OcclusionGrid& SceneOcclusionGrid();

// True when the grid proves the item's whole bounding box hidden: every
// corner in front of the grid's camera (w at least 0.25, z not negative,
// inside the side planes) and every covered cell below the nearest corner's
// w minus `bias`. The scene pass uses a bias of 0.25.
bool IsOccludedByGrid(const DrawItem& item, float bias);

// Squared distance from the scene's camera to the world position of the
// centre of the item's local bounding box.
float ItemSortDistance(const FrameScene& scene, const DrawItem& item);

// The draw loop's wrapper of the item draw: with per-item profiling on it
// classes the draw (vis, out of the frustum, occluded), times it and counts
// its indices; otherwise it only draws.
using SceneItemDraw = void (*)(const DrawItem& item, void* user);
void DrawItemTimed(const FrameScene& scene, const DrawItem& item, SceneItemDraw draw, void* user);

}  // namespace sorvane::native_scene
