/*
 * Gathers the constants that the captures published during the guest frame into one FrameScene,
 * then adjusts them. ApplyCapturedConstants copies the sets first, because the remembered sun
 * direction and the sun override both work on the copied rows; the direction is stored before the
 * override can replace it. Blur and photo effects are settled last. What must outlast one scene,
 * such as the blur hold, the last sun and the times of log lines, lives in a record kept by
 * SceneState.
 */
#include "scene/frame/captured_constants.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "capture/capture_stats.h"
#include "capture/recording/char_lighting.h"
#include "capture/recording/draw_completion.h"
#include "capture/recording/post_effect_constants.h"
#include "capture/renderer_link.h"
#include "capture/scene_frame.h"
#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "scene/scene_state_owner.h"

namespace sorvane::native_scene {

namespace {

constexpr std::uint64_t kFreshFrames = 120;
constexpr int kBlurHoldFrames = 2;
constexpr std::int64_t kPhotoFreshNs = 1'000'000'000;
constexpr std::int64_t kNotFreshLineGapNs = 2'000'000'000;
constexpr double kDegrees = 0.0174533;

struct ConstantsRecords {
  std::atomic<float> last_sun[3] = {0.0f, 0.0f, 0.0f};
  int blur_hold = 0;                // guest render thread only
  bool blur_logged_active = false;  // guest render thread only
  // Capture clock time of the last "NOT fresh" line; -1 means none was written yet, so the first
  // one is not held back.
  std::int64_t last_not_fresh_ns = -1;
  bool live_logged = false;
};
ConstantsRecords& records() { return SceneState::Record<ConstantsRecords>(); }

using Vec3 = float[3];

float Dot3(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
float Length3(const float* a) { return std::sqrt(Dot3(a, a)); }

// Rebuilds the xyz of `row` along `d` with its own length; a row shorter
// than 1e-8 keeps its xyz. With `keep_at_cam` the w is moved so that the row
// keeps its value at `cam`.
void RebuildRow(float (&row)[4], const Vec3& d, const float (&cam)[3], bool keep_at_cam) {
  // Taken before the xyz changes, since it is the value to restore. With row (0, 2, 0, 5), cam (1,
  // 3, 0) and d (1, 0, 0), the old value is 11 and the length 2; the row becomes (2, 0, 0) and w
  // becomes 11 - 2 = 9, which again gives 11 at cam. The length survives only if `d` is a unit
  // vector.
  const float old_value = Dot3(row, cam) + row[3];
  const float l = Length3(row);
  if (l >= 1e-8f) {
    for (int k = 0; k < 3; ++k) row[k] = d[k] * l;
  }
  if (keep_at_cam) row[3] = old_value - Dot3(row, cam);
}

// A set that is not valid leaves its scene fields and valid flag as they were, so later steps must
// test the flag before they use the rows. The environment rows and the outline colour have no such
// test and are copied each time.
void CopySets(FrameScene& scene) {
  const std::uint64_t frame = SceneFrameNumber();
  if (const FogCapture fog = PublishedFog(); fog.valid) {
    std::memcpy(scene.fog, fog.params, sizeof(fog.params));
    std::memcpy(scene.fog + 4, fog.color, sizeof(fog.color));
  }
  if (const WorldLightingCapture bank = PublishedWorldLighting(); bank.valid) {
    scene.shadow_rows_valid = true;
    // Old rows are still copied; only the flag tells their age. Rows captured at frame 1000 count
    // as fresh up to frame 1120 and not at 1121.
    scene.shadow_rows_fresh = frame - bank.scene_frame <= kFreshFrames;
    std::memcpy(scene.shadow_rows, bank.rows, sizeof(scene.shadow_rows));
  }
  const TreeLightingCapture tree = PublishedTreeLighting();
  scene.env_rows[0] = tree.tree[0];
  scene.env_rows[1] = tree.tree[1];
  scene.env_rows[2] = tree.tree[2];
  scene.env_rows[3] = tree.proxyworld;
  if (const WaterCapture w = PublishedWater(); w.valid) {
    scene.water_valid = true;
    std::memcpy(scene.water_rows[0], w.p0, 16);
    std::memcpy(scene.water_rows[1], w.speed, 16);
    std::memcpy(scene.water_rows[2], w.scale, 16);
    const float last[4] = {w.mult, w.thr, w.pow, w.floor};
    std::memcpy(scene.water_rows[3], last, 16);
    scene.water_time = w.t;
  }
  if (const OceanCapture o = PublishedOcean(); o.valid) {
    scene.ocean_valid = true;
    std::memcpy(scene.ocean_rows, o.values, sizeof(scene.ocean_rows));
  }
  if (const OceanReflectionCapture o = PublishedOceanReflection(); o.valid) {
    scene.ocean_refl_valid = true;
    const float row[4] = {o.mult, o.fade[0], o.fade[1], o.fourth};
    std::memcpy(scene.ocean_refl_row, row, 16);
  }
  if (const ScrollCapture s = PublishedScroll(); s.valid) {
    scene.scroll_valid = true;
    scene.scroll_rows[0] = s.t;
    scene.scroll_rows[1] = s.mult;
  }
  if (const DynamicObjectCapture d = PublishedDynamicObject(); d.valid) {
    scene.dynobj_rows_valid = true;
    // The sun comes first because ApplySunOverride overwrites the first 12 bytes of these rows.
    const float rows[10] = {d.sun[0], d.sun[1], d.sun[2], d.expo, d.amb[0],
                            d.amb[1], d.amb[2], d.bounce, d.mult, d.floor};
    std::memcpy(scene.dynobj_rows, rows, sizeof(rows));
    if (d.rows_valid) {
      scene.dynobj_shadow_valid = true;
      std::memcpy(scene.dynobj_shadow_rows, d.rows, sizeof(scene.dynobj_shadow_rows));
    }
  }
  if (const CharScaleTriple t = LastCharScaleTriple();
      t.valid && t.scale[0] > 0.0f && frame - t.scene_frame <= kFreshFrames) {
    std::memcpy(scene.char_shadow_bias, t.scale, sizeof(t.scale));
  }
  const SkyCapture sky = PublishedSky();
  // The height has its own flag, so it is taken even when the rest of the sky set is not valid.
  if (sky.height_valid) scene.sky_height = sky.height;
  if (sky.valid) {
    scene.sky_valid = true;
    std::memcpy(scene.sky_rows, sky.sun, 12);
    std::memcpy(scene.sky_rows + 3, sky.params, 12);
  }
  std::memcpy(scene.outline_color, PublishedOutline().color, sizeof(scene.outline_color));
}

void SettleBlur(FrameScene& scene) {
  const bool seen = TakeBlurSeen();
  // Decided before the hold counts down, so the blur outlives its last sighting by two frames:
  // seen at frame N sets the hold to 2, N+1 and N+2 are still active while it falls to 1 and 0,
  // and N+3 is off.
  const bool active = seen || records().blur_hold > 0;
  const BlurRampCapture ramp = PublishedBlurRamp();
  scene.blur_scale = active ? ramp.k : 0.0f;
  std::memcpy(scene.blur_fade, ramp.c1, sizeof(scene.blur_fade));
  if (seen) {
    records().blur_hold = kBlurHoldFrames;
  } else if (records().blur_hold > 0) {
    --records().blur_hold;
  }
  if (active == records().blur_logged_active) return;
  records().blur_logged_active = active;
  QEL_LOG_INFO(qel::log::core(),
               "native-scene: popup background blur {} (kernel scale {:.1f}, fade "
               "{:.2f}/{:.2f}/{:.2f})",
               active ? "ON" : "off", scene.blur_scale, scene.blur_fade[0], scene.blur_fade[1],
               scene.blur_fade[2]);
  // Reached only on the frame the blur turns off, because unchanged states return above. The scene
  // already has its copy of the fade by then.
  if (!active) ResetBlurRampFade();
}

void SettlePhotoEffects(FrameScene& scene, const std::uint8_t* base) {
  if (base == nullptr || !PhotoFlowActive()) return;
  if (CurrentRendererLink().photo_mode_active_reason(base) == nullptr) return;
  const std::int64_t now = CaptureClockNs();
  bool fresh = true;
  for (int pass = 0; pass < kPfxPassCount; ++pass) {
    const PfxConstantRecord& r = PfxConstants(pass);
    // One pass that was never captured, is older than a second or lacks its vertex constants makes
    // the whole set not fresh, so the scene never mixes live passes with stale ones.
    fresh = fresh && r.captured_ns > 0 && now - r.captured_ns <= kPhotoFreshNs &&
            r.vertex_captured != 0;
  }
  if (fresh) {
    scene.photo_fx_live = true;
    for (int pass = 0; pass < kPfxPassCount; ++pass) {
      const PfxConstantRecord& r = PfxConstants(pass);
      std::memcpy(scene.photo_fx_ps[pass], r.pixel, sizeof(scene.photo_fx_ps[pass]));
      std::memcpy(scene.photo_fx_vs[pass], r.vertex, sizeof(scene.photo_fx_vs[pass]));
    }
    if (!records().live_logged) {
      records().live_logged = true;
      const auto& ps = scene.photo_fx_ps;
      QEL_LOG_INFO(qel::log::core(),
                   "native-scene: photo postfx captures LIVE (visualfx "
                   "c0=({:.3f},{:.3f},{:.3f},{:.3f}) dof c0.x={:.4f} uber "
                   "c5=({:.3f},{:.3f},{:.3f},{:.3f}) fisheye c1=({:.3f},{:.3f},{:.3f}) "
                   "vignette=[{:08X} {:08X}] grain=[{:08X} {:08X}])",
                   ps[0][0][0], ps[0][0][1], ps[0][0][2], ps[0][0][3], ps[3][0][0], ps[4][5][0],
                   ps[4][5][1], ps[4][5][2], ps[4][5][3], ps[5][1][0], ps[5][1][1], ps[5][1][2],
                   std::uint32_t(scene.photo_vignette_extra),
                   std::uint32_t(scene.photo_vignette_extra >> 32),
                   std::uint32_t(scene.photo_grain_extra),
                   std::uint32_t(scene.photo_grain_extra >> 32));
    }
    return;
  }
  // Limits the diagnostic line to one per gap of more than two seconds, as this branch can run for
  // every scene while photo mode waits for captures.
  if (records().last_not_fresh_ns >= 0 && now - records().last_not_fresh_ns <= kNotFreshLineGapNs) return;
  records().last_not_fresh_ns = now;
  char text[160] = {};
  std::size_t used = 0;
  for (int pass = 0; pass < kPfxPassCount && used <= 135; ++pass) {
    const PfxConstantRecord& r = PfxConstants(pass);
    const long long age_ms = r.captured_ns > 0 ? (now - r.captured_ns) / 1'000'000 : -1;
    const int n = std::snprintf(text + used, sizeof(text) - used, " p%d[ps%lldms vs%d]", pass,
                                age_ms, int(r.vertex_captured));
    if (n < 0) break;
    // snprintf returns the length it wanted, not what fitted, so `used` is capped at 159, the
    // index of the terminator. From 130 a wanted length of 40 gives 159, which also ends the loop.
    used = std::min(sizeof(text) - 1, used + std::size_t(n));
  }
  QEL_LOG_INFO(qel::log::core(), "native-scene: pfx captures NOT fresh:{}", text);
}

}  // namespace

void ApplySunOverride(FrameScene& scene, double azimuth_deg, double elevation_deg) {
  const double az = azimuth_deg * kDegrees, el = elevation_deg * kDegrees;
  // Unit vector towards the sun; `l` is the way the light travels. Azimuth 0 and elevation 0 give
  // s = (0, 0, 1), l = (0, 0, -1), x = (-1, 0, 0) and y = (0, 1, 0).
  const Vec3 s = {float(std::sin(az) * std::cos(el)), float(std::sin(el)),
                  float(std::cos(az) * std::cos(el))};
  const Vec3 l = {-s[0], -s[1], -s[2]};
  const double h = std::fabs(std::cos(el));
  Vec3 x = {1.0f, 0.0f, 0.0f};
  // With the sun almost straight up or down the azimuth no longer fixes a sideways axis, so `x`
  // stays +X, which is then still practically perpendicular to `s`.
  if (h > 0.00001) {
    x[0] = float(-std::cos(az));
    x[2] = float(std::sin(az));
  }
  // X' x S.
  const Vec3 y = {x[1] * s[2] - x[2] * s[1], x[2] * s[0] - x[0] * s[2], x[0] * s[1] - x[1] * s[0]};
  Vec3 d = {0.0f, 0.0f, 0.0f};
  // A horizontal step of length 0.35 away from the sun; dividing by `h` removes the elevation's
  // share. For a steep sun it stays zero and the shadow rows centre on the camera itself.
  if (h > 0.1) {
    d[0] = float(0.35 * -s[0] / h);
    d[2] = float(0.35 * -s[2] / h);
  }
  const float(&cam)[3] = scene.cam;

  if (scene.shadow_rows_valid) {
    auto& rows = scene.shadow_rows;
    RebuildRow(rows[0], x, cam, false);
    RebuildRow(rows[3], y, cam, false);
    RebuildRow(rows[4], l, cam, true);
    const float lx = Length3(rows[0]), ly = Length3(rows[3]);
    const auto centre = [&](float m, Vec3& p) {
      // `m` is a row's scale, so dividing by it turns `d` into world units: at 0.01 the centre
      // lies 35 units from the camera. The floor avoids a division by zero.
      const float k = 1.0f / std::max(m, 1e-8f);
      for (int i = 0; i < 3; ++i) p[i] = cam[i] + d[i] * k;
    };
    Vec3 p0;
    centre(std::max(lx, ly), p0);
    // Chosen so that rows 0 and 3 give zero at `p0`. The loop below reads these new w values, so
    // they must be set first.
    rows[0][3] = -Dot3(rows[0], p0);
    rows[3][3] = -Dot3(rows[3], p0);
    for (int k = 1; k <= 2; ++k) {
      const float sx = rows[k][0], sy = rows[k][1];
      Vec3 pk;
      centre(std::max(lx * std::fabs(sx), ly * std::fabs(sy)), pk);
      // Rows 1 and 2 hold a scale pair and an offset pair applied to the results of rows 0 and 3.
      // The offset cancels the scaled value at `pk`: scale 0.5 and value 0.2 give -0.1.
      rows[k][2] = -sx * (Dot3(rows[0], pk) + rows[0][3]);
      rows[k][3] = -sy * (Dot3(rows[3], pk) + rows[3][3]);
    }
  }
  if (scene.dynobj_shadow_valid) {
    RebuildRow(scene.dynobj_shadow_rows[0], x, cam, true);
    RebuildRow(scene.dynobj_shadow_rows[1], y, cam, true);
    RebuildRow(scene.dynobj_shadow_rows[2], l, cam, true);
  }
  if (scene.shadow_rows_valid) std::memcpy(scene.shadow_rows[6], s, 12);
  if (scene.dynobj_rows_valid) std::memcpy(scene.dynobj_rows, s, 12);
  if (scene.sky_valid) std::memcpy(scene.sky_rows, s, 12);
}

void ApplyCapturedConstants(FrameScene& scene, const std::uint8_t* base) {
  CopySets(scene);
  const float* sun = scene.shadow_rows_valid ? scene.shadow_rows[6]
                     : scene.sky_valid       ? scene.sky_rows
                                             : nullptr;
  // With neither source valid, the direction of an earlier scene is kept.
  if (sun) {
    for (int k = 0; k < 3; ++k) records().last_sun[k].store(sun[k], std::memory_order_relaxed);
  }
  if (QEL_FLAG(sorvane_native_render_scene_sun_override)) {
    ApplySunOverride(scene, QEL_FLAG(sorvane_native_render_scene_sun_azimuth),
                     QEL_FLAG(sorvane_native_render_scene_sun_elevation));
  }
  SettleBlur(scene);
  SettlePhotoEffects(scene, base);
}

void LastSunDirection(float (&out)[3]) {
  for (int k = 0; k < 3; ++k) out[k] = records().last_sun[k].load(std::memory_order_relaxed);
}

}  // namespace sorvane::native_scene
