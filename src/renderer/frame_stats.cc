/*
 * Gathers the renderer's timings and counts in one shared store, writes them to the log once per
 * window of native frames, and answers per-item questions for the draw loop. Producers add through
 * the returned references with relaxed atomics; LogFrameStats prints the averages and then
 * restarts the window's figures. Frame counters are only read when printed, so they run on across
 * windows. DrawItemTimed joins the two halves: it classes a static item with the help of the
 * occlusion grid in the same store, then feeds the draw's time and index count back into the
 * window statistics.
 */
#include "renderer/frame_stats.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "qel/core/logging.h"
#include "renderer/gpu_state.h"
#include "renderer/renderer_state_owner.h"
#include "renderer/scene_queries.h"
#include "scene/overlay_publication.h"

namespace sorvane::native_scene {

namespace {

// The window and frame counts, the timing statistics, the log budgets and the
// occlusion grid, a renderer store.
struct FrameStatsStore {
  // Each of these arrays is sized by its enum's kCount and indexed by the enum value without a
  // range check, so kCount itself is one past the end and must not reach the accessors.
  std::array<TimingStatistic, kWindowStatCount> window_stats;
  std::array<std::atomic<std::uint64_t>, static_cast<int>(WindowCounter::kCount)> window_counts{};
  std::array<std::atomic<std::uint64_t>, static_cast<int>(FrameCounter::kCount)> frame_counts{};
  // Guest frame intervals below 3.6, 4.5, 6 and 10 ms, and the rest.
  std::array<std::atomic<std::uint32_t>, 5> interval_histogram{};
  // The budgets start at 0; LogFrameStats fills them at the first window it logs.
  LogBudgets log_budgets;
  OcclusionGrid occlusion_grid;
};

FrameStatsStore& Store() { return RendererStore<FrameStatsStore>(); }

const TimingStatistic& Stat(WindowStat which) {
  return Store().window_stats[static_cast<int>(which)];
}
double Avg(WindowStat which) { return Stat(which).AverageMs(); }
double Max(WindowStat which) { return Stat(which).MaxMs(); }
std::uint64_t Samples(WindowStat which) {
  return Stat(which).count.load(std::memory_order_relaxed);
}
// Average in microseconds.
double AvgUs(WindowStat which) { return Stat(which).AverageMs() * 1000.0; }
std::uint64_t Take(WindowCounter which) {
  // Reading and zeroing in one atomic step keeps an addition from another thread from being lost
  // between the two. A second Take of the same counter in one window would find only what arrived
  // since, so each counter belongs to one place in one log line.
  return Store().window_counts[static_cast<int>(which)].exchange(0, std::memory_order_relaxed);
}
std::uint64_t Count(FrameCounter which) {
  // A plain load, unlike Take: printing must leave the cumulative value alone.
  return Store().frame_counts[static_cast<int>(which)].load(std::memory_order_relaxed);
}

// Row vector times a row-major 4x4 matrix.
void Transform(const float (&m)[16], const float (&v)[4], float (&out)[4]) {
  for (int c = 0; c < 4; ++c) {
    // The translation sits in m[12] to m[14] and counts only through v[3], so points need 1 there.
    // `out` must not be the same array as `v`, because later columns still read all of `v`.
    out[c] = v[0] * m[c] + v[1] * m[4 + c] + v[2] * m[8 + c] + v[3] * m[12 + c];
  }
}

void LogPerformanceLine() {
  using W = WindowStat;
  using C = WindowCounter;
  const double interval_ms = Avg(W::kGuestFrameInterval);
  // An average interval of 8 ms gives 125 fps. A window without interval samples averages 0, and
  // the test turns that into 0 fps instead of a division by zero.
  const double guest_fps = interval_ms > 0.0 ? 1000.0 / interval_ms : 0.0;
  std::uint32_t dt[5];
  for (int i = 0; i < 5; ++i)
    dt[i] = Store().interval_histogram[i].exchange(0, std::memory_order_relaxed);
  // Placeholders and arguments match by position only, so a new field needs both changed at the
  // same place. Pairs written as a/b are average and maximum. The timings are only read here and
  // restarted by LogFrameStats, while the Take calls zero their counters at once.
  QEL_LOG_INFO(
      qel::log::core(),
      "native-scene perf: guest_fps={:.0f} guest_dt_max={:.1f}ms capture={:.2f}/{:.2f}ms "
      "build={:.2f}/{:.2f}ms bld[2d={:.2f}/{:.2f} spl={:.2f}/{:.2f} pal={:.2f}/{:.2f}]ms "
      "dt[{}|{}|{}|{}|{}] ptail={:.2f}/{:.2f}ms | render={:.2f}/{:.2f}ms items={:.2f}/{:.2f}ms "
      "shadow={:.2f}/{:.2f}ms pre={:.2f}/{:.2f}ms settle[{:.2f}/{:.2f}ms n={} dec={} def={}] "
      "tail={:.2f}/{:.2f}ms twod={:.2f}/{:.2f}ms decode[mesh n={} avg={:.2f} max={:.2f}ms tex "
      "n={} avg={:.2f} max={:.2f}ms] commit={:.2f}/{:.2f}ms itemcache[hit={} build={}] "
      "cam[chg={} rep={} maxstreak={}]",
      guest_fps, Max(W::kGuestFrameInterval), Avg(W::kCapture), Max(W::kCapture), Avg(W::kBuild),
      Max(W::kBuild), Avg(W::kBuild2d), Max(W::kBuild2d), Avg(W::kBuildSplines),
      Max(W::kBuildSplines), Avg(W::kBuildPalettes), Max(W::kBuildPalettes), dt[0], dt[1], dt[2],
      dt[3], dt[4], Avg(W::kPtail), Max(W::kPtail), Avg(W::kRender), Max(W::kRender),
      Avg(W::kItems), Max(W::kItems), Avg(W::kShadow), Max(W::kShadow), Avg(W::kPre),
      Max(W::kPre), Avg(W::kSettle), Max(W::kSettle), Samples(W::kSettle),
      Take(C::kSettleDecoded), Take(C::kSettleDeferred), Avg(W::kTail), Max(W::kTail),
      Avg(W::kTwoD), Max(W::kTwoD), Samples(W::kDecodeMesh), Avg(W::kDecodeMesh),
      Max(W::kDecodeMesh), Samples(W::kDecodeTex), Avg(W::kDecodeTex), Max(W::kDecodeTex),
      Avg(W::kCommit), Max(W::kCommit), Take(C::kItemCacheHits), Take(C::kItemCacheBuilds),
      Take(C::kCameraChanges), Take(C::kCameraRepeats), Take(C::kCameraMaxStreak));
}

void LogPerItemLine(std::uint64_t native_frame) {
  using W = WindowStat;
  using C = WindowCounter;
  const OcclusionGrid& grid = Store().occlusion_grid;
  // Frames since the grid was built: frame 600 with a grid from frame 597 gives 3. The comparison
  // keeps the unsigned subtraction from wrapping when the grid carries a later frame number. An
  // invalid grid also shows age 0, so read the age together with `valid`.
  const std::uint64_t age =
      grid.valid && native_frame >= grid.built_frame ? native_frame - grid.built_frame : 0;
  // Index counts are printed in whole thousands, so 12,345 shows as 12 and 999 as 0; the remainder
  // is dropped because Take has already zeroed the counter. The `live` value is a cumulative frame
  // counter and is read without zeroing.
  QEL_LOG_INFO(
      qel::log::core(),
      "native-scene perf-items: draw[vis n={} av={:.2f}us mx={:.2f}ms | occ n={} av={:.2f}us "
      "mx={:.2f}ms | out n={} av={:.2f}us mx={:.2f}ms ret_out={}] idx_k[vis={} occ={} out={}] "
      "grid[valid={} age={}] stages_us[mesh={:.2f} tex={:.2f} const={:.2f} submit={:.2f} n={}] "
      "build_us[core n={} av={:.2f} fp n={} av={:.2f} walk n={} av={:.2f} fetch av={:.2f}] "
      "wloop[{:.2f}/{:.2f}ms recs={}] retain[{:.2f}/{:.2f}ms app={} live={}]",
      Samples(W::kDrawVis), AvgUs(W::kDrawVis), Max(W::kDrawVis), Samples(W::kDrawOcc),
      AvgUs(W::kDrawOcc), Max(W::kDrawOcc), Samples(W::kDrawOut), AvgUs(W::kDrawOut),
      Max(W::kDrawOut), Take(C::kRetainedOutside), Take(C::kIndicesVis) / 1000,
      Take(C::kIndicesOcc) / 1000, Take(C::kIndicesOut) / 1000, grid.valid ? 1 : 0, age,
      AvgUs(W::kStagesMesh), AvgUs(W::kStagesTex), AvgUs(W::kStagesConst),
      AvgUs(W::kStagesSubmit), Samples(W::kStagesSubmit), Samples(W::kBuildCore),
      AvgUs(W::kBuildCore), Samples(W::kBuildFp), AvgUs(W::kBuildFp), Samples(W::kBuildWalk),
      AvgUs(W::kBuildWalk), AvgUs(W::kBuildFetch), Avg(W::kWalkLoop), Max(W::kWalkLoop),
      Take(C::kWalkRecords), Avg(W::kRetain), Max(W::kRetain), Take(C::kRetainAppended),
      Count(FrameCounter::kRetainLive));
}

void LogFrameLine(const FrameScene& scene, const FrameStatsInput& input) {
  using F = FrameCounter;
  const std::size_t published_2d = Published2dDraws().size();
  const std::size_t published_splines = PublishedSplines().size();
  const std::size_t textures = GpuState().tex_store.size();
  // Mixes three kinds of value: this frame's figures from the scene and the input, the current
  // sizes of the stores, and cumulative counters. The texture store's size fills three fields.
  // Byte totals are shifted right by 20 to whole MiB, so 5,000,000 bytes print as 4.
  QEL_LOG_INFO(
      qel::log::core(),
      "native-scene: frame {} items={} draws={} draws_2d={} drawn_2d={} splines[{}/{}] "
      "2d[other={} dropped={} askip={} astale={} textures={}] cached_meshes={} mesh_mb={} "
      "textures={} tex_mb={} vs_uploads={} palettes={} palette_base_plus1={} ropa[rigid={} "
      "stale={} rescued={} relax={} caster={} incoh={} stretch={} blend={} blendmiss={}] "
      "dyn_gap={} skinned={} skinned_skipped={} foreign_bank={} rigid[pending={} dropped={} "
      "worldprops={}] rej[dyn={} range={} chain={} geom={} draws={} bbox={}] rr[decode_fail={} "
      "no_bones={} mesh_deferred={} tex_deferred={}] store[n={} routes={} evict={}] "
      "heal[vfail={} demote={}] serve[sticky={} skipnew={} adstale={} adnone={}] "
      "shadow[valid={} ready={} draws={}] char[attempt={} valid={} drawn={} reused={}] "
      "dynobj[valid={} drawn={}] water[valid={} drawn={}] lw[ctxs={} ents={} stamp={} fade0={} "
      "resc={} fill={} pal={} rows={}] refl[pair={} flat={} gate={:#x}] flips={} alt[bones={} "
      "shadow={}] rows_inst={} pal_srv={} occl_culled={} guest_skip={} build_skip={}",
      input.native_frame, scene.items.size(), input.drawn_items, published_2d, input.drawn_2d,
      input.drawn_splines, published_splines, Count(F::k2dOther), Count(F::k2dDropped),
      Count(F::k2dAsyncSkip), Count(F::k2dAsyncStale), textures, GpuState().mesh_store.size(),
      Count(F::kMeshStoreBytes) >> 20, textures, Count(F::kTexStoreBytes) >> 20,
      Count(F::kVsUploads), Count(F::kPalettes), Count(F::kPaletteBasePlus1), Count(F::kRopaRigid),
      Count(F::kRopaStale), Count(F::kRopaRescued), Count(F::kRopaRelax), Count(F::kRopaCaster),
      Count(F::kRopaIncoherent), Count(F::kRopaStretch), Count(F::kRopaBlend),
      Count(F::kRopaBlendMiss), Count(F::kDynGap), Count(F::kSkinned), Count(F::kSkinnedSkipped),
      Count(F::kForeignBank), Count(F::kRigidPending),
      /*rigid dropped: nothing produces it*/ 0, Count(F::kRigidWorldProps), Count(F::kRejectDyn),
      Count(F::kRejectRange), Count(F::kRejectChain), Count(F::kRejectGeom), Count(F::kRejectDraws),
      Count(F::kRejectBbox), Count(F::kDecodeFail), Count(F::kNoBones), Count(F::kMeshDeferred),
      Count(F::kTexDeferred), textures, Count(F::kStoreRoutes), Count(F::kStoreEvict),
      Count(F::kHealVerifyFail), Count(F::kHealDemote), Count(F::kServeSticky),
      Count(F::kServeSkipNew), Count(F::kServeAdStale), Count(F::kServeAdNone),
      scene.shadow_rows_valid ? 1 : 0, input.atlas_drawn ? 1 : 0, input.shadow_draws,
      Count(F::kCharAttempt), Count(F::kCharValid), Count(F::kCharDrawn), Count(F::kCharReused),
      scene.dynobj_rows_valid ? 1 : 0, Count(F::kDynObjDrawn), scene.water_valid ? 1 : 0,
      Count(F::kWaterDrawn), Count(F::kLwContexts), Count(F::kLwEntities), Count(F::kLwStamp),
      Count(F::kLwFade0), Count(F::kLwRescued), Count(F::kLwFill), Count(F::kLwPalettes),
      Count(F::kLwRows), Count(F::kReflPair), Count(F::kReflFlat), Count(F::kReflGate),
      Count(F::kFlips), Count(F::kAltBones), Count(F::kAltShadow), Count(F::kRowsInstanced),
      Count(F::kPaletteSrv), Count(F::kOcclusionCulled), SuppressedEmulatedDraws(),
      Count(F::kBuildSkip));
}

}  // namespace

double TimingStatistic::AverageMs() const {
  const std::uint64_t n = count.load(std::memory_order_relaxed);
  // Guards the division for a window in which nothing was timed. Otherwise 6,000,000 ns over 3
  // samples come out as 2.0 ms.
  if (n == 0) return 0.0;
  return static_cast<double>(sum_ns.load(std::memory_order_relaxed)) / static_cast<double>(n) *
         1e-6;
}

double TimingStatistic::MaxMs() const {
  return static_cast<double>(max_ns.load(std::memory_order_relaxed)) * 1e-6;
}

TimingStatistic& WindowStatistic(WindowStat which) {
  return Store().window_stats[static_cast<int>(which)];
}

std::atomic<std::uint64_t>& WindowCount(WindowCounter which) {
  return Store().window_counts[static_cast<int>(which)];
}

std::atomic<std::uint64_t>& FrameCount(FrameCounter which) {
  return Store().frame_counts[static_cast<int>(which)];
}

void CountGuestFrameInterval(double interval_ms) {
  // The limits are exclusive: 4.4 ms falls into bucket 1, but exactly 4.5 ms into bucket 2. A NaN
  // fails every comparison and lands in the last bucket.
  const int bucket = interval_ms < 3.6   ? 0
                     : interval_ms < 4.5 ? 1
                     : interval_ms < 6.0 ? 2
                     : interval_ms < 10.0 ? 3
                                          : 4;
  Store().interval_histogram[bucket].fetch_add(1, std::memory_order_relaxed);
}

LogBudgets& FrameLogBudgets() { return Store().log_budgets; }

void LogFrameStats(const FrameScene& scene, const FrameStatsInput& input) {
  const std::int32_t interval = QEL_FLAG(sorvane_native_render_scene_perf_interval);
  // Settings below 61, zero and negative ones included, give a window of 60, which also keeps the
  // modulo below from dividing by zero. A setting of 120 logs at frames 120, 240 and so on.
  const std::uint64_t window = interval < 61 ? 60 : static_cast<std::uint64_t>(interval);
  // Returning here leaves the statistics untouched, so with the log off they keep collecting, and
  // the first line after switching it on covers that whole time.
  if (input.native_frame % window != 0 || !QEL_FLAG(sorvane_native_render_scene_perf_log)) return;
  LogPerformanceLine();
  if (QEL_FLAG(sorvane_native_render_scene_perf_items)) LogPerItemLine(input.native_frame);
  // Must follow the two lines above, which read these sums; resetting earlier would print zeros.
  // The frame line can come after it because it uses none of the window statistics.
  for (TimingStatistic& stat : Store().window_stats) stat.Reset();
  // The budgets are stored, not added to, so what one window leaves unused does not carry over to
  // the next.
  Store().log_budgets.mesh_revalidation.store(4, std::memory_order_relaxed);
  Store().log_budgets.texture_retirement.store(4, std::memory_order_relaxed);
  Store().log_budgets.slow_guest_frame.store(3, std::memory_order_relaxed);
  LogFrameLine(scene, input);
}

OcclusionGrid& SceneOcclusionGrid() { return Store().occlusion_grid; }

bool IsOccludedByGrid(const DrawItem& item, float bias) {
  const OcclusionGrid& grid = Store().occlusion_grid;
  // False means "not proven hidden", so a missing grid hides nothing.
  if (!grid.valid) return false;
  float min_u = 0.0f, max_u = 0.0f, min_v = 0.0f, max_v = 0.0f;
  float min_w = 0.0f;
  for (int corner = 0; corner < 8; ++corner) {
    // The bits of `corner` choose the sides: corner 5 takes the maximum x, the minimum y and the
    // maximum z.
    const float local[4] = {(corner & 1) ? item.bounds_max[0] : item.bounds_min[0],
                            (corner & 2) ? item.bounds_max[1] : item.bounds_min[1],
                            corner < 4 ? item.bounds_min[2] : item.bounds_max[2], 1.0f};
    float world[4];
    Transform(item.world, local, world);
    // The point's fourth component is forced back to 1, so the item matrix's last column has no
    // influence on the projection.
    world[3] = 1.0f;
    float clip[4];
    // Uses the matrix stored with the grid, not the current scene's, because the cells were laid
    // out in that view and u and v must address the same cells.
    Transform(grid.view_proj, world, clip);
    const float w = clip[3];
    // NaN fails every comparison below, so it also gives up.
    if (!(w >= 0.25f) || !(clip[2] >= 0.0f) || !(std::fabs(clip[0]) <= w) ||
        !(std::fabs(clip[1]) <= w)) {
      // One failing corner ends the test, because the grid knows nothing about what lies outside
      // its view. Passing it also means w is at least 0.25, so the divisions below are well
      // defined.
      return false;
    }
    const float u = 0.5f + 0.5f * clip[0] / w;
    // Clip y points up and grid rows run down, hence the minus: y = w maps to v = 0 and y = -w to
    // v = 1.
    const float v = 0.5f - 0.5f * clip[1] / w;
    if (corner == 0) {
      min_u = max_u = u;
      min_v = max_v = v;
      min_w = w;
    } else {
      min_u = std::min(min_u, u);
      max_u = std::max(max_u, u);
      min_v = std::min(min_v, v);
      max_v = std::max(max_v, v);
      // w varies linearly across the box, so its smallest value is at one of the corners, and this
      // is the nearest depth of the whole box.
      min_w = std::min(min_w, w);
    }
  }
  const auto cell = [](float t, int cells) {
    // The clamp matters at the far edge: u = 1 gives 160, one past the last column, and becomes
    // 159. A u of 0.5 gives column 80.
    return std::clamp(static_cast<int>(std::floor(t * static_cast<float>(cells))), 0, cells - 1);
  };
  const int x0 = cell(min_u, kOcclusionGridWidth), x1 = cell(max_u, kOcclusionGridWidth);
  const int y0 = cell(min_v, kOcclusionGridHeight), y1 = cell(max_v, kOcclusionGridHeight);
  const float limit = min_w - bias;
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      // With a nearest w of 10 and a bias of 0.25 the limit is 9.75: a cell of 9.7 passes, while
      // one of 9.75 ends the test. The negated form makes a NaN cell count as not hiding.
      if (!(grid.cells[y * kOcclusionGridWidth + x] < limit)) return false;
    }
  }
  return true;
}

float ItemSortDistance(const FrameScene& scene, const DrawItem& item) {
  const float centre[4] = {(item.bounds_min[0] + item.bounds_max[0]) * 0.5f,
                           (item.bounds_min[1] + item.bounds_max[1]) * 0.5f,
                           (item.bounds_min[2] + item.bounds_max[2]) * 0.5f, 1.0f};
  float world[4];
  Transform(item.world, centre, world);
  const float dx = world[0] - scene.cam[0];
  const float dy = world[1] - scene.cam[1];
  const float dz = world[2] - scene.cam[2];
  // No square root is taken, since squared distances sort in the same order; compare the result
  // only with other squared distances. A centre 3 units from the camera gives 9.
  return dx * dx + dy * dy + dz * dz;
}

void DrawItemTimed(const FrameScene& scene, const DrawItem& item, SceneItemDraw draw, void* user) {
  if (!QEL_FLAG(sorvane_native_render_scene_perf_items)) {
    draw(item, user);
    return;
  }
  enum { kVis, kOcc, kOut } cls = kVis;
  // Items that are skinned, flagged `ropa`, capture-excluded or carrying bones skip the bounds
  // tests and stay in the first class, so that class is not purely items tested as visible.
  const bool dynamic =
      item.skinned || item.ropa || IsCaptureExcluded(item) || !item.bones.empty();
  if (!dynamic) {
    if (DrawItem::InFrustum(item, scene.view_proj, 1.0f)) {
      cls = kOut;
    } else if (IsOccludedByGrid(item, 0.25f)) {
      cls = kOcc;
    }
  }
  std::uint64_t indices = 0;
  for (const DrawRange& range : item.draws) indices += range.index_count;
  // The clock starts after the classing and the index sum, so the profiling's own work is not
  // charged to the draw.
  const std::int64_t start = SteadyNanoseconds();
  draw(item, user);
  const std::int64_t elapsed = SteadyNanoseconds() - start;
  // A zero or negative difference is recorded as 0; converting a negative one to unsigned would
  // ruin the sum and the maximum.
  const std::uint64_t ns = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
  static constexpr WindowStat kStats[] = {WindowStat::kDrawVis, WindowStat::kDrawOcc,
                                          WindowStat::kDrawOut};
  static constexpr WindowCounter kIndices[] = {WindowCounter::kIndicesVis,
                                               WindowCounter::kIndicesOcc,
                                               WindowCounter::kIndicesOut};
  // Both tables are indexed by `cls`, so their order must follow the enum: vis, occ, out.
  WindowStatistic(kStats[cls]).Add(ns);
  WindowCount(kIndices[cls]).fetch_add(indices, std::memory_order_relaxed);
  if (cls == kOut && item.retained == 1) {
    WindowCount(WindowCounter::kRetainedOutside).fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace sorvane::native_scene
