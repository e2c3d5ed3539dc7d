/*
 * Follows up to two items of a scene, a garment and a skinned character close to scene.cam, to
 * show how interpolation moves them. The probes live in one shared record and go through a fixed
 * order: reset, selection while items still hold their captured positions, filling of the
 * remaining fields during interpolation, then the log lines. A probe refers to its item by index,
 * so the item list must keep its order from selection to logging.
 */
#include "scene/frame/tracking_probes.h"

#include <cmath>

#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "scene/frame/garment_repair.h"
#include "scene/scene_state_owner.h"

namespace sorvane::native_scene {

namespace {

// Squared to compare directly with Distance2. The comparisons are strict, so an item at exactly
// this distance is not chosen.
constexpr float kProbeRadius2 = 25.0f;  // 5 m

float Distance2(const float (&a)[3], const float (&b)[3]) {
  const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return dx * dx + dy * dy + dz * dz;
}

// Copies the position now, because ref_pos must keep the value from before interpolation moves the
// item.
void Choose(CharTrackProbe& probe, const FrameScene& scene, std::size_t index) {
  probe.item_index = std::int32_t(index);
  CharTrackPosition(scene.items[index], probe.ref_pos);
}

}  // namespace

CharTrackProbes& GetCharTrackProbes() {
  return SceneState::Record<CharTrackProbes>();
}

// Assigning fresh probes puts item_index back to -1, which SelectCharTrackProbes relies on to tell
// whether a body has been found yet.
void ResetCharTrackProbes(CharTrackProbes& probes) {
  probes.body = CharTrackProbe{};
  probes.shirt = CharTrackProbe{};
}

void CharTrackPosition(const DrawItem& item, float (&pos)[3]) {
  // A bone is 12 floats, three rows of four with the translation ending each row, hence 3, 7 and
  // 11. The size test keeps a skinned item without bones from being read out of bounds; it uses
  // the world matrix, whose translation is in elements 12 to 14.
  if (item.skinned && item.bones.size() >= 12) {
    pos[0] = item.bones[3], pos[1] = item.bones[7], pos[2] = item.bones[11];
  } else {
    pos[0] = item.world[12], pos[1] = item.world[13], pos[2] = item.world[14];
  }
}

// Expects freshly reset probes: a leftover body index would make the first candidate compete
// against a bone count and distance of 0. One scan finds both items, and a probe without a match
// stays at -1.
void SelectCharTrackProbes(const FrameScene& scene, CharTrackProbes& probes) {
  float shirt_d2 = kProbeRadius2, body_d2 = 0.0f;
  std::size_t body_bones = 0;
  for (std::size_t i = 0; i < scene.items.size(); ++i) {
    const DrawItem& item = scene.items[i];
    float pos[3];
    CharTrackPosition(item, pos);
    const float d2 = Distance2(pos, scene.cam);
    // Lowering shirt_d2 with each match leaves the nearest one; on equal distances the earlier
    // item stays.
    if (item.ropa == 1 && d2 < shirt_d2) {
      shirt_d2 = d2;
      probes.shirt.item_index = std::int32_t(i);
    }
    const std::size_t bones = item.bones.size() / 12;
    if (item.skinned && bones > 0 && item.fam >= kCharacterDefault &&
        item.fam <= kCharacterDefaultHair && d2 < kProbeRadius2) {
      // The most bones win and distance only breaks ties: 60 bones at squared distance 9 beat 40
      // bones at 1, but lose to another 60 at 4.
      if (probes.body.item_index < 0 || bones > body_bones ||
          (bones == body_bones && d2 < body_d2)) {
        probes.body.item_index = std::int32_t(i);
        body_bones = bones;
        body_d2 = d2;
      }
    }
  }
  if (probes.shirt.item_index >= 0) Choose(probes.shirt, scene, std::size_t(probes.shirt.item_index));
  if (probes.body.item_index >= 0) Choose(probes.body, scene, std::size_t(probes.body.item_index));
}

void WriteCharTrackLines(const std::uint8_t* base, const FrameScene& scene,
                         const CharTrackProbes& probes, std::uint64_t frame, double now,
                         double play_time) {
  if (!QEL_FLAG(sorvane_native_render_scene_char_track)) return;
  // Guards the indexing below against an unset probe and against an item list shorter than the one
  // selection saw.
  const auto valid = [&](const CharTrackProbe& p) {
    return p.item_index >= 0 && std::size_t(p.item_index) < scene.items.size();
  };
  if (!valid(probes.body) && !valid(probes.shirt)) return;
  float body_fp[3] = {};
  if (valid(probes.body)) {
    const CharTrackProbe& p = probes.body;
    const DrawItem& item = scene.items[std::size_t(p.item_index)];
    CharTrackPosition(item, body_fp);
    QEL_LOG_INFO(qel::log::core(),
                 "char-track f={} body mesh={:08X} ctx={:08X} fam={} src={} cb={} "
                 "rp=({:.3f},{:.3f},{:.3f}) fp=({:.3f},{:.3f},{:.3f}) ring[n={} age={:.1f} "
                 "per={:.1f} ing={} rst={} clm={} hold={} raw={}] ba={:.2f} box={} play={:.1f}",
                 frame, item.mesh, item.ctx, item.fam, item.dbg_src, item.caster, p.ref_pos[0],
                 p.ref_pos[1], p.ref_pos[2], body_fp[0], body_fp[1], body_fp[2], p.ring_count,
                 p.age_ms, p.period_ms, p.ingest, p.reset, p.claim, p.hold, p.raw, p.blend, p.box,
                 (now - play_time) * 1000.0);
  }
  if (valid(probes.shirt)) {
    const CharTrackProbe& p = probes.shirt;
    const DrawItem& item = scene.items[std::size_t(p.item_index)];
    float fp[3];
    CharTrackPosition(item, fp);
    float rows[12] = {};
    float ent[3] = {};
    int ent_ok = 0;
    if (item.ctx != 0 && ReadGarmentOwnerWorld(base, item.ctx, rows)) {
      ent[0] = rows[3], ent[1] = rows[7], ent[2] = rows[11];
      ent_ok = 1;
    }
    // A real distance is never negative, so -1 marks a missing body; without this test the shirt
    // would be measured against the zeros body_fp starts with.
    const float off = valid(probes.body) ? std::sqrt(Distance2(fp, body_fp)) : -1.0f;
    const int skinned = item.skinned == 1 && !item.bones.empty();
    QEL_LOG_INFO(qel::log::core(),
                 "char-track f={} shirt mesh={:08X} ctx={:08X} fam={} src={} skn={} cb={} rt={} "
                 "rp=({:.3f},{:.3f},{:.3f}) fp=({:.3f},{:.3f},{:.3f}) "
                 "ent=({:.3f},{:.3f},{:.3f},{}) ring[n={} age={:.1f} per={:.1f} ing={} rst={} "
                 "clm={} hold={} raw={}] ba={:.2f} box={} sc={} sw={:.2f} det={} off={:.3f}",
                 frame, item.mesh, item.ctx, item.fam, item.dbg_src, skinned, item.caster,
                 item.retained, p.ref_pos[0], p.ref_pos[1], p.ref_pos[2], fp[0], fp[1], fp[2],
                 ent[0], ent[1], ent[2], ent_ok, p.ring_count, p.age_ms, p.period_ms, p.ingest,
                 p.reset, p.claim, p.hold, p.raw, p.blend, p.box, item.shape_count,
                 p.shape_weight, p.detach, off);
  }
}

}  // namespace sorvane::native_scene
