/*
 * Collects the unmoving draws of each frame's scene in a cache and redraws them into a three-tile
 * depth map seen from the sun when the old map no longer fits. RenderStaticSunMap settles the sun
 * direction, derives two map axes from it, updates and sweeps the cache, then either marks the
 * stored result valid again or calls Rebuild. The state sits in SunMapStore, but the texture and
 * its cached radius sit in GpuState().shadow_targets, where a radius of 0 means there is no map to
 * serve. The result's valid flag is cleared at the start of each call, so readers have to come
 * after it in the frame.
 */
#include "renderer/static_sun_map.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/graphics/xenos.h"
#include "renderer/binding_layouts.h"
#include "renderer/gpu_state.h"
#include "renderer/renderer_state_owner.h"
#include "renderer/scene_debug_mode.h"
#include "renderer/shadow_atlas.h"
#include "scene/frame/frame_scene.h"

namespace sorvane::native_scene {

namespace nrhi = qel::graphics::nrhi;
using qel::graphics::xenos::PrimitiveType;

using qel::graphics::NativeGuestOutputRenderContext;

namespace {

constexpr std::uint32_t kParamConstants = kSceneParamConstants;
constexpr std::uint32_t kParamDiffuse = kSceneParamDiffuse;
constexpr std::uint32_t kParamBones = kSceneParamBones;
constexpr std::uint32_t kParamFrameBlock = kSceneParamCharacter;  // b2
constexpr std::uint64_t kRebuildInterval = 600;
// Cache changes are batched: a dirty cache causes a redraw only once 30 frames have passed since
// the last build, so casters streaming in do not redraw the map every frame.
constexpr std::uint64_t kDirtyRebuildDelay = 30;
constexpr std::uint64_t kSweepInterval = 600;
// An entry last seen in frame 1000 is dropped by the first sweep after frame 31000.
constexpr std::uint64_t kUnseenFrames = 30000;
constexpr std::uint32_t kUnusableServeLimit = 30;
// A cosine: directions up to about 0.18 degrees apart count as the same.
constexpr float kSameDirection = 0.999995f;

// A copy of what a draw needs, since an entry outlives the frame scene it came from and is drawn
// while its item is not in the scene.
struct StaticCaster {
  std::uint32_t mesh = 0;  // 0: never filled
  std::uint64_t fingerprint = 0;
  float world[16] = {};
  float bounds[6] = {};
  std::uint32_t diffuse = 0;
  std::uint8_t alpha_tested = 0;
  std::vector<DrawRange> draws;
  std::uint64_t last_seen = 0;
};

// The margin is in the far cascade's units, before scaling, and reaches 5% past the tile's edge:
// 1.05 / 6 = 0.175 for the inner tile and 1.05 / 2 = 0.525 for the middle one.
struct Cascade {
  float scale;
  float margin;
};
constexpr Cascade kCascades[3] = {{6.0f, 0.175f}, {2.0f, 0.525f}, {1.0f, 1.05f}};

struct SunMapState {
  StaticSunMapResult result;
  float centre[3] = {};
  float direction[3] = {};
  bool dirty = false;
  std::uint64_t forced_rebuild_frame = 0;
  std::uint64_t last_build_frame = 0;
  std::uint64_t next_sweep_frame = 0;
  std::uint32_t unusable_run = 0;
  // The last direction that differed from the map's, and its frame; together they tell a lasting
  // turn of the sun from a single odd frame.
  float previous_direction[3] = {};
  std::uint64_t previous_frame = 0;
  std::uint64_t unusable_logs = 0;
  std::uint64_t jump_logs = 0;
  std::unordered_map<std::uint64_t, StaticCaster> cache;
};

// The static sun map's state, a renderer store.
struct SunMapStore {
  SunMapState state;
};

SunMapStore& Store() { return RendererStore<SunMapStore>(); }

float Dot3(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// r . row, with the row's w weighted by r's fourth element.
float Dot4(const float* r, const float* row) {
  return r[0] * row[0] + r[1] * row[1] + r[2] * row[2] + r[3] * row[3];
}

// Lets through counts 1 to 8, then 257, 513 and so on; callers increment before asking, so
// counting starts at 1.
bool LogThrottled(std::uint64_t n) { return (n >= 1 && n <= 8) || (n - 1) % 256 == 0; }

bool IsStaticCaster(const DrawItem& item) {
  return !item.transparent && !item.sky && !IsCaptureExcluded(item) && !item.water &&
         !item.ocean_kind && !item.skinned && !item.ropa && !item.fam && !item.dynobj_kind;
}

void UpdateCache(const FrameScene& scene, std::uint64_t frame) {
  for (const DrawItem& item : scene.items) {
    if (!IsStaticCaster(item)) continue;
    const float translation[3] = {item.world[12], item.world[13], item.world[14]};
    // A new key yields an entry with mesh 0, which the test below takes as unfilled. Items of one
    // mesh that round to the same grid cell share an entry.
    StaticCaster& entry = Store().state.cache[StaticPlacementKey(item.mesh, translation)];
    if (entry.mesh == 0 || entry.fingerprint != item.fp) {
      entry.mesh = item.mesh;
      entry.fingerprint = item.fp;
      std::memcpy(entry.world, item.world, sizeof(entry.world));
      std::memcpy(entry.bounds, item.bounds_min, sizeof(item.bounds_min));
      std::memcpy(entry.bounds + 3, item.bounds_max, sizeof(item.bounds_max));
      entry.diffuse = item.diffuse;
      entry.alpha_tested = item.env_kind == kEnvironmentSimpleAlphaTest ||
                           item.env_kind == kEnvironmentTree ||
                           item.env_kind == kEnvironmentAnimatedTree;
      entry.draws = item.draws;
      Store().state.dirty = true;
    }
    // Refreshed for unchanged entries too, or Sweep would age out casters that are still in view.
    entry.last_seen = frame;
  }
}

void Sweep(const float* cam, float radius, std::uint64_t frame) {
  if (frame < Store().state.next_sweep_frame) return;
  Store().state.next_sweep_frame = frame + kSweepInterval;
  // Entries are kept well beyond the map's own reach: with a radius of 100 they go only when more
  // than 600 from the camera.
  const float limit = 6.0f * radius;
  for (auto it = Store().state.cache.begin(); it != Store().state.cache.end();) {
    const float dx = it->second.world[12] - cam[0];
    const float dy = it->second.world[13] - cam[1];
    const float dz = it->second.world[14] - cam[2];
    if (dx * dx + dy * dy + dz * dz > limit * limit ||
        it->second.last_seen + kUnseenFrames < frame) {
      it = Store().state.cache.erase(it);
      Store().state.dirty = true;
    } else {
      ++it;
    }
  }
}

// Whether the entry's box, placed and projected on the far cascade, meets
// [-margin, margin] on both axes.
bool BoxInCascade(const StaticCaster& entry, float margin) {
  // Reads the rows of the current result, so Rebuild has to write them before it draws.
  const StaticSunMapResult& r = Store().state.result;
  float umin = INFINITY, umax = -INFINITY, vmin = INFINITY, vmax = -INFINITY;
  for (int corner = 0; corner < 8; ++corner) {
    // The corner's three bits choose minimum or maximum per axis: corner 5 (binary 101) takes
    // maximum x, minimum y and maximum z.
    const float x = entry.bounds[(corner & 1) ? 3 : 0];
    const float y = entry.bounds[(corner & 2) ? 4 : 1];
    const float z = entry.bounds[(corner & 4) ? 5 : 2];
    float p[3];
    for (int i = 0; i < 3; ++i) {
      p[i] = x * entry.world[i] + y * entry.world[4 + i] + z * entry.world[8 + i] +
             entry.world[12 + i];
    }
    const float u = Dot3(r.row0, p) + r.row0[3];
    const float v = Dot3(r.row1, p) + r.row1[3];
    umin = std::min(umin, u);
    umax = std::max(umax, u);
    vmin = std::min(vmin, v);
    vmax = std::max(vmax, v);
  }
  // Compares the projected extents only, so a box may pass without touching the tile, but one that
  // reaches into it is not lost. Depth is left out because the caster pipelines do not clip it.
  return umax >= -margin && umin <= margin && vmax >= -margin && vmin <= margin;
}

void DrawEntries(nrhi::Cmd& cmd, std::uint32_t upload_base, const Cascade& cascade,
                 bool alpha_tested, std::uint64_t frame) {
  const StaticSunMapResult& r = Store().state.result;
  for (const auto& [key, entry] : Store().state.cache) {
    if ((entry.alpha_tested != 0) != alpha_tested) continue;
    const auto mesh = GpuState().mesh_store.find(entry.mesh);
    // Geometry that is gone from the mesh store or has changed since the entry was filled is left
    // out of this build; the entry itself stays.
    if (mesh == GpuState().mesh_store.end() || mesh->second.fingerprint != entry.fingerprint) {
      continue;
    }
    // Marked before the box test, so a mesh outside this tile still counts as used.
    mesh->second.last_used_frame = frame;
    if (!BoxInCascade(entry, cascade.margin)) continue;
    // 16 floats of world matrix, 16 of world-to-clip matrix, and 20 that stay zero.
    float words[52] = {};
    std::memcpy(words, entry.world, sizeof(entry.world));
    for (int i = 0; i < 4; ++i) {
      const float* row = &entry.world[4 * i];
      // Multiplies the row-vector world matrix by the far cascade's projection. Only u and v are
      // scaled, so depth is the same in all tiles: a point at u = 0.5 in the far tile lands on the
      // middle tile's edge at 1.0.
      words[16 + 4 * i] = cascade.scale * Dot4(row, r.row0);
      words[17 + 4 * i] = cascade.scale * Dot4(row, r.row1);
      words[18 + 4 * i] = Dot4(row, r.row2);
      words[19 + 4 * i] = row[3];
    }
    cmd.SetRootConstants(kParamConstants, 52, words, 0);
    cmd.SetShaderResourceBuffer(kParamBones, GpuState().constant_ring.buffer, upload_base);
    if (alpha_tested) {
      nrhi::TextureView* view = LookupTextureView(entry.diffuse);
      // The white texture replaces a missing view, so the slot does not keep the previous caster's
      // texture.
      cmd.SetTextureView(kParamDiffuse, view ? view : GpuState().white_texture.view);
    }
    const MeshEntry& m = mesh->second;
    cmd.SetVertexBuffer(m.vertex_view.buffer, m.vertex_view.offset, m.vertex_view.size,
                        m.vertex_view.stride);
    cmd.SetIndexBuffer(m.index_view.buffer, m.index_view.offset, m.index_view.size);
    for (const DrawRange& range : entry.draws) {
      if (range.prim == static_cast<std::uint32_t>(PrimitiveType::kTriangleList)) {
        cmd.SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
      } else if (range.prim == static_cast<std::uint32_t>(PrimitiveType::kTriangleStrip)) {
        cmd.SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleStrip);
      } else {
        continue;
      }
      cmd.DrawIndexed(range.index_count, range.first_index,
                      static_cast<std::int32_t>(range.base_vertex));
    }
  }
}

void Rebuild(nrhi::Cmd& cmd, const FrameScene& scene, std::uint32_t upload_base,
             std::uint64_t frame, const float* s, const float* e1, const float* e2, float radius) {
  ShadowTargets& targets = GpuState().shadow_targets;
  const std::uint32_t size = targets.static_actual_size;
  const float texel = 2.0f * radius / static_cast<float>(size);
  const float pu = Dot3(scene.cam, e1);
  const float pv = Dot3(scene.cam, e2);
  // Moves the centre onto a grid of whole far-tile texels, so that static edges do not crawl as
  // the camera moves. With radius 100 and size 1000 a texel is 0.2; a camera at 10.07 along e1
  // rounds to 50 texels, and the centre moves back by 0.07.
  const float fu = pu - std::round(pu / texel) * texel;
  const float fv = pv - std::round(pv / texel) * texel;
  for (int i = 0; i < 3; ++i) Store().state.centre[i] = scene.cam[i] - fu * e1[i] - fv * e2[i];

  Store().state.dirty = false;
  Store().state.forced_rebuild_frame = frame + kRebuildInterval;
  Store().state.last_build_frame = frame;
  targets.static_cache_radius = radius;
  std::memcpy(Store().state.direction, s, sizeof(Store().state.direction));

  StaticSunMapResult& r = Store().state.result;
  const float* c = Store().state.centre;
  for (int i = 0; i < 3; ++i) {
    r.row0[i] = e1[i] / radius;
    r.row1[i] = e2[i] / radius;
    // Depth falls towards the sun, as the minimum blend needs: the centre gets 0.5, and with
    // radius 100 a point 200 nearer the sun gets 0 and one 200 farther away gets 1.
    r.row2[i] = -s[i] / (4.0f * radius);
  }
  r.row0[3] = -Dot3(c, e1) / radius;
  r.row1[3] = -Dot3(c, e2) / radius;
  r.row2[3] = 0.5f + Dot3(c, s) / (4.0f * radius);
  r.depth_extent = 4.0f * radius;
  r.radius = radius;
  r.tile_size = size;

  using State = nrhi::ResourceState;
  // The flag mirrors the texture's resource state and must change with each transition; when it is
  // false the map is already a render target.
  if (targets.static_map_in_shader_read) {
    cmd.TransitionTexture(targets.static_map, State::kPixelShaderRead, State::kRenderTarget);
    cmd.FlushBarriers();
    targets.static_map_in_shader_read = false;
  }
  const float clear[4] = {1.0f, 1.0f, 0.0f, 0.0f};
  cmd.ClearColor(targets.static_map, clear);
  cmd.SetRenderTargets(targets.static_map, nullptr);
  cmd.SetBindingLayout(GpuState().scene_layout);
  cmd.SetConstantBuffer(kParamFrameBlock, GpuState().constant_ring.buffer, upload_base);
  for (std::uint32_t k = 0; k < 3; ++k) {
    nrhi::Viewport viewport;
    // Tiles lie side by side: with size 1024 the middle one starts at x = 1024. The scissor holds
    // casters that overlap an edge to their own tile.
    viewport.x = static_cast<float>(k * size);
    viewport.width = static_cast<float>(size);
    viewport.height = static_cast<float>(size);
    cmd.SetViewport(viewport);
    cmd.SetScissor({static_cast<std::int32_t>(k * size), 0,
                    static_cast<std::int32_t>((k + 1) * size), static_cast<std::int32_t>(size)});
    cmd.SetPipeline(GpuState().shadow.caster);
    DrawEntries(cmd, upload_base, kCascades[k], false, frame);
    cmd.SetPipeline(GpuState().shadow.caster_clip);
    DrawEntries(cmd, upload_base, kCascades[k], true, frame);
  }
  cmd.TransitionTexture(targets.static_map, State::kRenderTarget, State::kPixelShaderRead);
  cmd.FlushBarriers();
  targets.static_map_in_shader_read = true;
  r.valid = true;
}

}  // namespace

// Rounds each coordinate to eighths, so 1.03 and 1.05 both become 8 while 1.07 becomes 9. Negative
// values wrap into the unsigned range, and each axis has its own multiplier so that swapped
// coordinates do not simply cancel out.
std::uint64_t StaticPlacementKey(std::uint32_t mesh, const float (&translation)[3]) {
  const auto grid = [](float value) {
    return static_cast<std::uint64_t>(std::llround(8.0 * static_cast<double>(value)));
  };
  return (std::uint64_t{mesh} * 0x9e3779b97f4a7c15ull) ^
         (grid(translation[0]) * 0xc2b2ae3d27d4eb4full) ^
         (grid(translation[1]) * 0x27d4eb2f165667c5ull + 0xf7d5252c726a0b9dull) ^
         (grid(translation[2]) * 0x85ebca77c2b2ae63ull + 0xdb705ad60abe421full);
}

void RenderStaticSunMap(const NativeGuestOutputRenderContext& context, const FrameScene& scene,
                        std::uint32_t upload_base, std::int32_t debug_mode,
                        std::uint64_t frame_number) {
  Store().state.result.valid = false;
  ShadowTargets& targets = GpuState().shadow_targets;
  if (!context.cmd || debug_mode != kSceneDebugOff || !targets.static_map ||
      targets.static_actual_size == 0 || !GpuState().shadow.caster ||
      !GpuState().shadow.caster_clip || !GpuState().constant_ring.buffer ||
      !scene.shadow_rows_valid || !QEL_FLAG(sorvane_native_render_scene_shadows) ||
      !QEL_FLAG(sorvane_native_render_scene_shadow_static_casters)) {
    return;
  }

  float s[3] = {scene.shadow_rows[6][0], scene.shadow_rows[6][1], scene.shadow_rows[6][2]};
  const float length = std::sqrt(Dot3(s, s));
  const bool cached = targets.static_cache_radius > 0.0f;
  // Too short to normalise, or the sun is less than about 4.6 degrees above the horizon. The
  // length is tested first, which keeps a zero vector out of the division.
  if (length < 0.5f || s[1] / length < 0.08f) {
    if (!cached) return;
    // The cached map is served for 30 such frames in a row; from the 31st on the result stays
    // invalid until a usable direction resets the run.
    if (++Store().state.unusable_run > kUnusableServeLimit) return;
    Store().state.result.valid = true;
    const std::uint64_t n = ++Store().state.unusable_logs;
    if (LogThrottled(n)) {
      QEL_LOG_INFO(qel::log::core(),
                   "native-scene: static sun capture unusable (len={:.2f} y={:.2f}) - serving "
                   "cached map (run={} n={})",
                   length, length < 0.5f ? 0.0f : s[1] / length, Store().state.unusable_run, n);
    }
    return;
  }
  Store().state.unusable_run = 0;
  for (float& value : s) value /= length;

  if (cached) {
    const float d = Dot3(s, Store().state.direction);
    if (d < kSameDirection) {
      const float p = Dot3(s, Store().state.previous_direction);
      const std::uint64_t previous_frame = Store().state.previous_frame;
      std::memcpy(Store().state.previous_direction, s, sizeof(s));
      Store().state.previous_frame = frame_number;
      // A new direction counts only if the frame just before also differed from the map's and
      // pointed within about 0.8 degrees of this one. If the sun jumps in frame 500, that frame is
      // held; if frame 501 agrees with it, the jump is accepted and the map redrawn.
      if (previous_frame + 1 != frame_number || p <= 0.9999f) {
        const std::uint64_t n = ++Store().state.jump_logs;
        if (LogThrottled(n)) {
          QEL_LOG_INFO(qel::log::core(),
                       "native-scene: static sun axis jump held (dot={:.6f} n={})", d, n);
        }
        // Going on with the map's own direction lets the direction test below pass, so the cached
        // map can still be served.
        std::memcpy(s, Store().state.direction, sizeof(s));
      }
    }
  }

  const float h = std::sqrt(s[0] * s[0] + s[2] * s[2]);
  // Unit axes at right angles to the sun, with e1 horizontal: s = (0.6, 0.8, 0) gives e1 = (0, 0,
  // 1) and e2 = (-0.8, 0.6, 0). For a sun straight overhead h is near 0, and these defaults avoid
  // dividing by it.
  float a = 0.0f, b = 1.0f;
  if (h > 0.00001f) {
    a = s[0] / h;
    b = -s[2] / h;
  }
  const float e1[3] = {b, 0.0f, a};
  const float e2[3] = {-s[1] * a, a * s[0] - s[2] * b, s[1] * b};
  const float radius = static_cast<float>(
      std::clamp(QEL_FLAG(sorvane_native_render_scene_shadow_static_radius).load(), 20.0, 500.0));

  // Runs before the choice between serving and redrawing, so casters are collected on served
  // frames too and a change found now already counts.
  UpdateCache(scene, frame_number);
  Sweep(scene.cam, radius, frame_number);

  const float delta[3] = {scene.cam[0] - Store().state.centre[0],
                          scene.cam[1] - Store().state.centre[1],
                          scene.cam[2] - Store().state.centre[2]};
  const float cached_radius = targets.static_cache_radius;
  // All conditions must hold to serve the old map. The drift limit protects the inner tile, which
  // reaches 0.1667 of the radius: after a drift of 0.0667 it still covers about 0.1 around the
  // camera. Movement along the sun's axis is not tested.
  if (cached_radius > 0.0f && std::fabs(radius - cached_radius) <= 0.5f &&
      frame_number < Store().state.forced_rebuild_frame &&
      (!Store().state.dirty ||
       frame_number < Store().state.last_build_frame + kDirtyRebuildDelay) &&
      std::max(std::fabs(Dot3(delta, e1)), std::fabs(Dot3(delta, e2))) <= 0.0667f * radius &&
      Dot3(s, Store().state.direction) >= kSameDirection) {
    Store().state.result.valid = true;
    return;
  }
  Rebuild(*context.cmd, scene, upload_base, frame_number, s, e1, e2, radius);
}

const StaticSunMapResult& StaticSunMapResults() { return Store().state.result; }

void ResetStaticSunMap() {
  Store().state.cache.clear();
  Store().state.dirty = true;
  Store().state.result.valid = false;
  // A radius of 0 switches off both the serving of the old map and the jump hold, so the next
  // usable direction is taken at once.
  GpuState().shadow_targets.static_cache_radius = 0.0f;
}

std::size_t StaticCasterCount() { return Store().state.cache.size(); }
std::uint64_t StaticSunMapLastBuildFrame() { return Store().state.last_build_frame; }

}  // namespace sorvane::native_scene
