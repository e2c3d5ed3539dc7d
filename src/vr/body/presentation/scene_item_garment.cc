/*
 * Blends the listed shape generations of a garment into one vertex array in the frame's ring and,
 * for the local skater, moves that array onto the solved body pose. BlendGarment writes the blend
 * into ring memory first, then replaces the positions there with a cached or a new fit, and claims
 * the ring space last. A fit is kept per context and mesh together with the poses it was made at,
 * which lets ReapplyWardrobeFit carry it to the current pose. When no fit can be used, the plain
 * blend is drawn. The maps live in the BodyState record between frames, while the thread_local
 * vectors are scratch for one call.
 */
#include "vr/body/presentation/scene_item_garment.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "renderer/frame_stats.h"
#include "renderer/gpu_state.h"
#include "vr/body/body_render_ops.h"
#include "vr/body/body_state_owner.h"

namespace sorvane::native_scene {

using vr::body_ik::BodyRenderOps;
using vr::body_ik::CurrentBodyRenderOps;

namespace {

// Both limits are distances in world space between a blended vertex and its fitted place. Above
// 0.8 the vertex is rejected and stays where the blend put it; above 0.5 it is still applied but
// counts as large in the verdict.
constexpr double kMaxVertexShift = 0.8;
constexpr double kLargeShift = 0.5;

// One garment's accepted fit. `vertices` holds whole fitted vertices, 14 floats each, valid for
// the stored `world` and `hand_pose`. `deltas` holds three floats per vertex, fitted minus blended
// position in item space. `offsets` and `bindings` tie a vertex to the skeleton: the index word
// sits in the high 32 bits of a binding, the weight word in the low 32, and 0 means not bound.
struct WardrobeFit {
  std::vector<float> deltas;
  std::vector<float> vertices;
  std::vector<float> offsets;
  std::vector<std::uint64_t> bindings;
  std::uint64_t frame = 0;
  std::uint64_t source_hash = 0;
  bool valid = false;
  // True only while `vertices` matches the stored `world` and `hand_pose`; without it the fit
  // cannot be rebased to another pose.
  bool has_bones = false;
  Matrix world = kIdentityMatrix;
  Matrix hand_pose = kIdentityMatrix;
};

struct Wardrobe {
  std::unordered_map<std::uint64_t, std::uint64_t> first_seen;
  std::unordered_map<std::uint64_t, WardrobeFit> fits;
  // The counts of each rate-limited log line.
  std::atomic<std::uint32_t> stale_lines{0};
  std::atomic<std::uint32_t> failsafe_lines{0};
  std::atomic<std::uint32_t> bones_lines{0};
  std::atomic<std::uint32_t> miss_lines{0};
};
Wardrobe& Records() { return vr::body_ik::BodyState::Record<Wardrobe>(); }
std::unordered_map<std::uint64_t, std::uint64_t>& FirstSeen() { return Records().first_seen; }
std::unordered_map<std::uint64_t, WardrobeFit>& Fits() { return Records().fits; }

// Reads four bytes at a byte offset, not a float index. The copy keeps the bit pattern of packed
// words that are stored among floats.
std::uint32_t Word(const float* vertex, int byte) {
  std::uint32_t w;
  std::memcpy(&w, reinterpret_cast<const std::uint8_t*>(vertex) + byte, 4);
  return w;
}

// Row-vector transform with the translation in elements 12 to 14. `out` must not overlap `p`,
// because every output component reads all three inputs.
void Transform(const float p[3], const Matrix& m, float out[3]) {
  for (int j = 0; j < 3; ++j)
    out[j] = p[0] * m.m[j] + p[1] * m.m[4 + j] + p[2] * m.m[8 + j] + m.m[12 + j];
}

struct Box {
  float lo[3] = {INFINITY, INFINITY, INFINITY};
  float hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  // A NaN coordinate leaves the bounds as they are, since the comparisons inside std::min and
  // std::max are then false and the first argument is returned.
  void Grow(const float p[3]) {
    for (int i = 0; i < 3; ++i) {
      lo[i] = std::min(lo[i], p[i]);
      hi[i] = std::max(hi[i], p[i]);
    }
  }
  // A box that never grew still has lo above hi and yields 0 rather than an infinite size.
  float Diagonal() const {
    if (lo[0] > hi[0]) return 0.0f;
    const float d[3] = {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
    return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  }
};

// With first 16 and every 1024, counts 0 to 15 pass, then 1024, 2048 and so on.
bool Limited(std::uint32_t c, std::uint32_t first, std::uint32_t every) {
  return c < first || c % every == 0;
}

struct FitPose {
  bool pose_ok = false;
  Matrix world = kIdentityMatrix;
  Matrix hand_pose = kIdentityMatrix;
};

// Carries a cached fit to the current pose in two steps. The whole array is rebased from the
// stored world and hand pose to the current ones, then each bound vertex gets its position again
// from the solved skeleton. False means the fit does not suit this vertex count or pose, and the
// caller must choose another source for the positions.
bool ReapplyWardrobeFit(const BodyRenderOps& link, const DrawItem& item, const FitPose& pose,
                        const WardrobeFit& fit, std::size_t n, float* destination) {
  if (!pose.pose_ok || !fit.has_bones || n % kGarmentVertexFloats != 0 ||
      fit.vertices.size() != n) {
    return false;
  }
  const auto count = static_cast<std::uint32_t>(n / kGarmentVertexFloats);
  if (!link.rebase_vertex_array(fit.world, fit.hand_pose, pose.world, pose.hand_pose,
                                fit.vertices.data(), count, destination)) {
    return false;
  }
  Matrix inverse;
  if (!InvertMatrix4x4(pose.world, inverse)) return false;
  if (fit.bindings.size() == count && fit.offsets.size() == 3u * count && count >= 1) {
    for (std::uint32_t v = 0; v < count; ++v) {
      const std::uint64_t binding = fit.bindings[v];
      // An unbound vertex keeps the position that the rebase gave it.
      if (binding == 0) continue;
      const auto weights = static_cast<std::uint32_t>(binding);
      const auto indices = static_cast<std::uint32_t>(binding >> 32);
      float world_pos[3];
      // With 0 as the sixth argument the stored offset goes in and a world position comes out;
      // BlendGarment passes 1 for the opposite direction when it makes the fit.
      if (link.skin_vertex_to_solved_pose(
              item.ctx, item.mesh, reinterpret_cast<const std::uint8_t*>(&weights),
              reinterpret_cast<const std::uint8_t*>(&indices), &fit.offsets[3 * v], 0, world_pos)) {
        Transform(world_pos, inverse, destination + v * kGarmentVertexFloats);
      }
    }
  }
  return true;
}

}  // namespace

// With no vertex counted this is 0, which fails the coverage limit, so an empty garment does not
// pass.
float WardrobeFitStats::Coverage() const {
  const std::uint32_t all = applied + rejected;
  return all == 0 ? 0.0f : static_cast<float>(applied) / static_cast<float>(all);
}
float WardrobeFitStats::Rms() const {
  return applied == 0 ? 0.0f : static_cast<float>(std::sqrt(sum_squared_shift / applied));
}
float WardrobeFitStats::LargeFraction() const {
  return applied == 0 ? 0.0f : static_cast<float>(large) / static_cast<float>(applied);
}

// The first test fails when the vertex loop did not run, as with a world matrix that cannot be
// inverted. For 1000 vertices, 900 applied gives a coverage of 0.9, and up to 0.12 of those 900
// may be large. The size limit is the looser of two: a diagonal of 0.4 may grow to 1.15, one of
// 1.0 to 2.25.
bool WardrobeFitPasses(const WardrobeFitStats& s) {
  return s.applied + s.rejected == s.vertex_count && std::isfinite(s.diag_before) &&
         std::isfinite(s.diag_after) && s.Coverage() >= 0.8f && s.Rms() <= 0.4f &&
         s.LargeFraction() <= 0.12f &&
         s.diag_after <= std::max(s.diag_before + 0.75f, s.diag_before * 2.25f);
}

std::uint64_t WardrobeSourceHash(const float* vertices, std::size_t vertex_count) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::size_t v = 0; v < vertex_count; ++v) {
    const float* vertex = vertices + v * kGarmentVertexFloats;
    // Byte offsets: 0, 4 and 8 are the position, 28 and 32 the weight and index words. A change
    // elsewhere in the vertex leaves the hash alone, so the cached fit stays in use.
    for (int byte : {0, 4, 8, 28, 32}) {
      h ^= Word(vertex, byte);
      h *= 0x100000001b3ull;
    }
  }
  return h;
}

// Both maps are emptied together, so a garment waits out its settle frames again before a new fit
// is made. The log counters keep running.
void ClearWardrobeState() {
  FirstSeen().clear();
  Fits().clear();
}
std::size_t WardrobeFitCount() { return Fits().size(); }

// The result is marked used only when vertices were written to the ring; otherwise the caller gets
// no replacement. The order is: wardrobe gate, choice of generations, blend, fit, and a cached fit
// alone when no blend is possible.
GarmentVertices BlendGarment(const SceneItemContext& ctx, const DrawItem& item,
                             const MeshEntry& entry, const Matrix& world, bool skater_source) {
  GarmentVertices out;
  if (!item.ropa) return out;
  // The context is part of the key, so one mesh drawn under two contexts has two separate fits.
  const std::uint64_t key = (std::uint64_t{item.ctx} << 32) | item.mesh;
  // The wardrobe gate; the first call for a key only notes its frame.
  bool wardrobe = false;
  if (skater_source && !item.skinned && ctx.render_body_active) {
    // try_emplace leaves an existing entry untouched, so the first frame stays fixed. A garment
    // first seen at frame 100 is refused up to frame 117 and admitted from 118, provided the
    // wardrobe is ready.
    auto [seen, inserted] = FirstSeen().try_emplace(key, ctx.frame_number);
    wardrobe =
        !inserted && ctx.frame_number >= seen->second + kGarmentSettleFrames && ctx.wardrobe_ready;
  }
  const BodyRenderOps& link = CurrentBodyRenderOps();
  FitPose pose;
  pose.world = world;
  if (wardrobe)
    pose.pose_ok = link.get_solved_anchor_bone_matrix(item.ctx, item.mesh, &pose.hand_pose);
  // Shapes blend only while blending is on or for the wardrobe; a garment
  // without shapes only for the wardrobe.
  const bool runs = item.shape_count < 1
                        ? wardrobe
                        : QEL_FLAG(sorvane_native_render_scene_ropa_blend) || wardrobe;
  if (!runs) return out;
  // The snapshot generations to blend, with their weights.
  const std::size_t n = entry.vertex_view.size / 4;
  struct Accepted {
    const MeshSnapshotRecord* snapshot;
    float weight;
  };
  // The entries point into the mesh history, so they hold only for this call; the clear below
  // drops those of the previous one.
  thread_local std::vector<Accepted> accepted;
  accepted.clear();
  float total = 0.0f;
  const MeshSnapshotRecord* newest = nullptr;
  auto history = GpuState().mesh_history.find(item.mesh);
  const std::size_t history_size =
      history == GpuState().mesh_history.end() ? 0 : history->second.size();
  if (history_size != 0) {
    const auto& queue = history->second;
    const MeshSnapshotRecord& last = queue.back();
    for (std::int32_t i = 0; i < std::min(item.shape_count, 16); ++i) {
      auto found = std::find_if(queue.begin(), queue.end(), [&](const MeshSnapshotRecord& s) {
        return s.stamp == item.shape_gens[i];
      });
      // A generation that has left the history, or whose float count differs from the entry's, is
      // skipped. The blend loop indexes every snapshot by the same count and would otherwise read
      // past the shorter one.
      if (found == queue.end() || found->vertices.size() != n) continue;
      // Age is measured against the last snapshot in the history, not the clock, so a garment that
      // stopped updating does not go stale by itself.
      const double age = last.commit_seconds - found->commit_seconds;
      if (age <= kGarmentStaleSeconds) {
        accepted.push_back({&*found, item.shape_weights[i]});
        total += item.shape_weights[i];
        if (!newest || found->stamp >= newest->stamp) newest = &*found;
      } else {
        const std::uint32_t c = Records().stale_lines.fetch_add(1, std::memory_order_relaxed);
        if (Limited(c, 16, 1024)) {
          QEL_LOG_DEBUG(qel::log::core(),
                        "native-scene: ropa shape STALE gen dropped mesh={:08X} age={:.2f}s "
                        "seq_gap={} (n={})",
                        item.mesh, age, last.stamp - found->stamp, c);
        }
      }
    }
    // The wardrobe falls back to the newest shape alone.
    if (wardrobe && accepted.empty() && last.vertices.size() == n) {
      // Weight 1 lets this single shape meet the minimum total that the blend requires.
      accepted.push_back({&last, 1.0f});
      total = 1.0f;
      newest = &last;
    }
  }
  UploadRing& ring = GpuState().vertex_ring;
  const std::uint32_t stride = entry.vertex_view.stride;
  const bool room = ring.mapped && GpuState().vertex_ring_used + n * 4 <= UploadRing::kSliceSize;
  const std::uint32_t offset = ctx.ring_slice_base + GpuState().vertex_ring_used;
  float* destination = room ? reinterpret_cast<float*>(ring.mapped + offset) : nullptr;
  const auto count = static_cast<std::uint32_t>(n / kGarmentVertexFloats);
  // Claims the space only after the vertices are in place, so a path that gives up leaves the ring
  // position unchanged. The advance is rounded up to 256 bytes: 100 vertices take 5600 bytes and
  // move it by 5632.
  const auto take_ring = [&] {
    out.used = true;
    out.offset = offset;
    out.bytes = static_cast<std::uint32_t>(n * 4);
    GpuState().vertex_ring_used += (out.bytes + 255u) & ~255u;
    FrameCount(FrameCounter::kRopaBlend).fetch_add(1, std::memory_order_relaxed);
  };
  // Dividing by the total makes up for skipped generations: accepted weights 0.5 and 0.25 become
  // 2/3 and 1/3. Below a total of 0.5 too little of the requested shape is left, and the cached
  // fit is tried instead.
  if (!accepted.empty() && total >= 0.5f && stride == kGarmentStride && room) {
    // The weighted blend of the accepted generations.
    thread_local std::vector<float> scratch;
    scratch.assign(wardrobe ? 3u * count : 0u, 0.0f);
    Box before;
    for (std::uint32_t v = 0; v < count; ++v) {
      float* d = destination + v * kGarmentVertexFloats;
      for (int k = 0; k < 7; ++k) {
        float sum = 0.0f;
        for (const Accepted& a : accepted)
          sum += (a.weight / total) * a.snapshot->vertices[v * kGarmentVertexFloats + k];
        d[k] = sum;
      }
      // Floats 7 to 13 come whole from the newest accepted shape, because they include packed
      // weight and index words that cannot be averaged.
      std::memcpy(d + 7, &newest->vertices[v * kGarmentVertexFloats + 7], 7 * sizeof(float));
      // Clears the weight and index words in the output only; the fit below reads them from the
      // snapshot.
      if (!item.skinned) std::memset(d + 7, 0, 8);
      if (wardrobe) {
        std::memcpy(&scratch[3 * v], d, 3 * sizeof(float));
        before.Grow(d);
      }
    }
    if (wardrobe) {
      // The fit onto the tracked body.
      WardrobeFitStats stats;
      stats.vertex_count = count;
      Matrix inverse;
      Box after;
      thread_local std::vector<float> world_points;
      world_points.assign(3u * count, 0.0f);
      if (InvertMatrix4x4(world, inverse)) {
        for (std::uint32_t v = 0; v < count; ++v) {
          float* d = destination + v * kGarmentVertexFloats;
          const float* src = &newest->vertices[v * kGarmentVertexFloats];
          float p[3];
          Transform(d, world, p);
          std::memcpy(&world_points[3 * v], p, sizeof(p));
          const std::uint32_t weights = Word(src, 28);
          const std::uint32_t indices = Word(src, 32);
          float q[3];
          float scale = 0.0f;
          if (!link.deform_vertex_to_solved_pose(
                  item.ctx, item.mesh, reinterpret_cast<const std::uint8_t*>(&weights),
                  reinterpret_cast<const std::int8_t*>(&indices), p, q, &scale)) {
            ++stats.rejected;
            // A rejected vertex still counts in the box, so a garment torn between moved and
            // unmoved vertices shows up as a larger diagonal.
            after.Grow(d);
            continue;
          }
          if (ctx.skater_detected && ctx.skater_on_foot)
            q[1] += ctx.shoulder_offset_a + ctx.shoulder_offset_b * scale;
          const float dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
          const float shift = std::sqrt(dx * dx + dy * dy + dz * dz);
          // Written as a negated comparison so that a NaN distance is rejected too.
          if (!std::isfinite(q[0]) || !std::isfinite(q[1]) || !std::isfinite(q[2]) ||
              !(shift <= kMaxVertexShift)) {
            ++stats.rejected;
            after.Grow(d);
            continue;
          }
          Transform(q, inverse, d);
          ++stats.applied;
          stats.sum_squared_shift += static_cast<double>(shift) * shift;
          if (shift > kLargeShift) ++stats.large;
          stats.max_shift = std::max(stats.max_shift, shift);
          after.Grow(d);
        }
      }
      stats.diag_before = before.Diagonal();
      stats.diag_after = after.Diagonal();
      const bool passed = WardrobeFitPasses(stats);
      const std::uint64_t source_hash = WardrobeSourceHash(newest->vertices.data(), count);
      auto fit = Fits().find(key);
      bool fallback = true;
      // A cached fit with the same source hash wins even over a new fit that passed, so an
      // unchanged garment follows the body from one stored fit instead of being fitted anew.
      if (fit != Fits().end() && fit->second.valid && fit->second.source_hash == source_hash &&
          ReapplyWardrobeFit(link, item, pose, fit->second, n, destination)) {
        fallback = false;
      } else if (passed) {
        WardrobeFit& made = Fits()[key];
        made.deltas.resize(3u * count);
        for (std::uint32_t v = 0; v < count; ++v)
          for (int k = 0; k < 3; ++k)
            made.deltas[3 * v + k] = destination[v * kGarmentVertexFloats + k] - scratch[3 * v + k];
        made.offsets.clear();
        made.bindings.clear();
        if (pose.pose_ok) {
          made.offsets.assign(3u * count, 0.0f);
          made.bindings.assign(count, 0);
          for (std::uint32_t v = 0; v < count; ++v) {
            const float* src = &newest->vertices[v * kGarmentVertexFloats];
            const std::uint32_t weights = Word(src, 28);
            const std::uint32_t indices = Word(src, 32);
            // Stores where the unfitted world point lies relative to the solved skeleton. A vertex
            // for which this fails keeps binding 0.
            if (link.skin_vertex_to_solved_pose(item.ctx, item.mesh,
                                                reinterpret_cast<const std::uint8_t*>(&weights),
                                                reinterpret_cast<const std::uint8_t*>(&indices),
                                                &world_points[3 * v], 1, &made.offsets[3 * v])) {
              made.bindings[v] = (std::uint64_t{indices} << 32) | weights;
            }
          }
        }
        made.vertices.assign(destination, destination + n);
        made.frame = ctx.frame_number;
        made.source_hash = source_hash;
        made.valid = true;
        made.has_bones = pose.pose_ok;
        made.world = world;
        made.hand_pose = pose.hand_pose;
        fallback = false;
      } else {
        int history_used = 0;
        const auto restore = [&] {
          for (std::uint32_t v = 0; v < count; ++v)
            std::memcpy(destination + v * kGarmentVertexFloats, &scratch[3 * v], 3 * sizeof(float));
        };
        // The new fit failed its limits, so an older one is tried even if its source hash differs.
        // If it cannot be reapplied, its deltas are added to the fresh blend, but only when there
        // is no solved pose and the sizes match; otherwise the plain blend returns.
        if (fit != Fits().end()) {
          history_used = 1;
          WardrobeFit& cached = fit->second;
          if (!ReapplyWardrobeFit(link, item, pose, cached, n, destination)) {
            if (pose.pose_ok || cached.deltas.size() != 3u * count) {
              restore();
              history_used = 0;
            } else {
              for (std::uint32_t v = 0; v < count; ++v)
                for (int k = 0; k < 3; ++k)
                  destination[v * kGarmentVertexFloats + k] =
                      scratch[3 * v + k] + cached.deltas[3 * v + k];
              cached.vertices.assign(destination, destination + n);
              // These vertices no longer belong to the stored world and hand pose, so rebasing
              // them later would move them wrongly.
              cached.has_bones = false;
            }
          }
        } else {
          restore();
        }
        const std::uint32_t c = Records().failsafe_lines.fetch_add(1, std::memory_order_relaxed);
        if (Limited(c, 32, 128)) {
          QEL_LOG_WARN(qel::log::core(),
                       "VRWARDROBE_FAILSAFE mesh={:08X} ctx={:08X} coverage={:.3f} rms={:.3f} "
                       "large={:.3f} maxShift={:.3f} diag={:.3f}->{:.3f} history={} (n={})",
                       item.mesh, item.ctx, stats.Coverage(), stats.Rms(), stats.LargeFraction(),
                       stats.max_shift, stats.diag_before, stats.diag_after, history_used, c);
        }
      }
      const std::uint32_t c = Records().bones_lines.fetch_add(1, std::memory_order_relaxed);
      if (Limited(c, 32, 256)) {
        QEL_LOG_INFO(qel::log::core(),
                     "VRWARDROBE_BONES mesh={:08X} ctx={:08X} applied={} rejected={} "
                     "maxShift={:.4f} fallback={} (n={})",
                     item.mesh, item.ctx, stats.applied, stats.rejected, stats.max_shift,
                     fallback ? 1 : 0, c);
      }
    }
    take_ring();
    return out;
  }
  // No blend: a cached fit, else the entry's own vertices.
  int history_used = 0;
  if (wardrobe && stride == kGarmentStride && room) {
    auto fit = Fits().find(key);
    if (fit != Fits().end() && fit->second.vertices.size() == n) {
      bool ok = true;
      // Without a solved pose the cached vertices are drawn as they were last stored; with one
      // they must be carried to it first, and a failure leaves the garment without a replacement.
      if (!pose.pose_ok) {
        std::memcpy(destination, fit->second.vertices.data(), n * sizeof(float));
      } else {
        ok = ReapplyWardrobeFit(link, item, pose, fit->second, n, destination);
      }
      if (ok) {
        history_used = 1;
        take_ring();
      }
    }
  }
  if (!out.used) FrameCount(FrameCounter::kRopaBlendMiss).fetch_add(1, std::memory_order_relaxed);
  // Counts every call that reaches this point, including those served from the cache, which the
  // line reports as history 1.
  const std::uint32_t c = Records().miss_lines.fetch_add(1, std::memory_order_relaxed);
  if (Limited(c, 64, 64)) {
    QEL_LOG_DEBUG(qel::log::core(),
                  "native-scene: ropa blend MISS mesh={:08X} sc={} ng={} total={:.2f} stride={} "
                  "ring={} ring_off={} history={} (n={})",
                  item.mesh, item.shape_count, accepted.size(), total, stride, history_size,
                  GpuState().vertex_ring_used, history_used, c);
  }
  return out;
}

}  // namespace sorvane::native_scene
