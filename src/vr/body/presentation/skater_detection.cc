/*
 * Decides each frame whether the local skater rides or walks, by testing board bones against the
 * feet and running the result through a latched state. FindSkeleton() must come first, since the
 * feet and body scale it stores in Measure give MeasureBoard() its gates.
 * DetectLocalSkaterOnFoot() then works through stages in a fixed order: relocation trigger, hold
 * and grace, wipeout guard, player intent, classifier, dismount, recovery and mount. Each stage
 * may change the riding latch that later ones read, and a hold or guard blocks many of those
 * changes. Body notices and the board draw set go out after the latch has settled for the frame.
 */
#include "vr/body/presentation/skater_detection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "qel/core/logging.h"
#include "renderer/hooks/vr_frame_link.h"
#include "scene/board_draw_set.h"
#include "scene/scene_clock.h"
#include "vr/board_return.h"
#include "vr/body/body_render_ops.h"
#include "vr/body/body_state_owner.h"

namespace sorvane::native_scene {

using vr::body_ik::BodyRenderOps;
using vr::body_ik::CurrentBodyRenderOps;
namespace {

// Source bone ids of the game's skeleton.
constexpr std::uint32_t kBonePelvis = 1;
constexpr std::uint32_t kBoneTorsoTop = 8;
constexpr std::uint32_t kBoneFootA = 20;
constexpr std::uint32_t kBoneFootB = 24;

// Stands in when the torso top is missing or its distance to the feet is implausibly small, so the
// gates always have a usable scale.
constexpr float kDefaultBodyScale = 1.6f;
constexpr std::int32_t kMountRequestFrames = 180;
constexpr std::int32_t kGraceFrames = 60;
constexpr std::int64_t kMs = 1'000'000;
// Starting value of the board distance. With no usable board point it stays infinite, fails the
// finite test and so never counts as a board that is far away.
constexpr float kInf = std::numeric_limits<float>::infinity();

// The calling thread's own, as each thread that builds frames detects for
// itself.
struct Detection {
  SkaterDetectionState state;
  // Detection reads this without clearing it, so it holds until SetScriptedReturnConfirmed() is
  // called with false on the same thread.
  bool return_confirmed = false;
};
Detection& ThreadDetection() { return ThreadRecord<vr::body_ik::BodyState, Detection>(); }

struct Vec3 {
  float x = 0, y = 0, z = 0;
};

bool Finite(const Vec3& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}
float Dist(const Vec3& a, const Vec3& b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) +
                   (a.z - b.z) * (a.z - b.z));
}
// Horizontal distance: y is the up axis, and the callers gate height separately.
float HDist(const Vec3& a, const Vec3& b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.z - b.z) * (a.z - b.z));
}
// A bone is 12 floats, three rows of four with the translation last in each row, hence 3, 7 and
// 11. There is no bounds check, so the slot must be below BoneCount().
Vec3 BoneAt(const DrawItem& item, std::size_t slot) {
  const float* b = item.bones.data() + slot * 12;
  return {b[3], b[7], b[11]};
}
std::size_t BoneCount(const DrawItem& item) { return item.bones.size() / 12; }
bool Usable(const DrawItem& item) {
  return item.skinned == 1 && BoneCount(item) > 0 && item.ctx != 0;
}

// The per-frame measurements of the skeleton and the board.
struct Measure {
  bool found[4] = {};  // feet A, B, torso top, pelvis
  Vec3 bone[4];
  Vec3 feet;
  float scale = kDefaultBodyScale;
  // The vertical part of the unit vector from pelvis to torso top: 1 is upright, 0 lying flat,
  // negative upside down. It means something only when torso_valid is set.
  float torso = 1.0f;
  bool torso_valid = false;
  SkaterGates gates;
  std::uint32_t candidates = 0;
  float board_dist = kInf;
  bool side_hold = false;
  bool envelope = false;
  bool support20 = false;
  bool support24 = false;
  // Both feet supported by the same draw item. support20 and support24 can come from two different
  // items and do not add up to this.
  bool support2 = false;
  std::unordered_set<std::uint64_t> board_keys;
};

// Takes each bone from the first item that yields a finite position, so the four may come from
// different items. One foot is enough to succeed; without the torso top or pelvis the defaults
// stay and torso_valid remains false.
bool FindSkeleton(const FrameScene& scene, const BodyRenderOps& body, Measure& m) {
  constexpr std::uint32_t kIds[4] = {kBoneFootA, kBoneFootB, kBoneTorsoTop, kBonePelvis};
  for (const DrawItem& item : scene.items) {
    if (m.found[0] && m.found[1] && m.found[2] && m.found[3]) break;
    // Items with a board mapping are skipped so that a board bone is not taken for a foot or the
    // torso.
    if (!Usable(item) || !body.is_skater_sample_source(item.ctx) ||
        body.has_board_mapping(item.ctx, item.mesh)) {
      continue;
    }
    for (int i = 0; i < 4; ++i) {
      if (m.found[i]) continue;
      std::uint16_t slot = 0;
      if (!body.find_remapped_bone_slot(item.ctx, item.mesh, kIds[i], &slot)) continue;
      // The remapped slot may lie beyond the bones captured for this item, and BoneAt() would then
      // read past the end.
      if (slot >= BoneCount(item)) continue;
      const Vec3 p = BoneAt(item, slot);
      if (!Finite(p)) continue;
      m.found[i] = true;
      m.bone[i] = p;
    }
  }
  if (m.found[0] && m.found[1]) {
    m.feet = {(m.bone[0].x + m.bone[1].x) * 0.5f, (m.bone[0].y + m.bone[1].y) * 0.5f,
              (m.bone[0].z + m.bone[1].z) * 0.5f};
  } else if (m.found[0] || m.found[1]) {
    m.feet = m.found[0] ? m.bone[0] : m.bone[1];
  } else {
    return false;
  }
  if (m.found[2]) {
    // Measured in the current pose, so a crouch shrinks the scale; the clamps in
    // ComputeSkaterGates() bound the effect on most gates.
    const float d = Dist(m.bone[2], m.feet);
    if (std::isfinite(d) && d > 0.25f) m.scale = d;
  }
  if (m.found[2] && m.found[3]) {
    const float l = Dist(m.bone[2], m.bone[3]);
    if (std::isfinite(l) && l > 0.2f) {
      // For example, a torso 0.5 long whose top is 0.3 above the pelvis gives 0.6: over the 0.55
      // on-foot limit, under the 0.72 needed for a clean dismount.
      m.torso = (m.bone[2].y - m.bone[3].y) / l;
      m.torso_valid = true;
    }
  }
  m.gates = ComputeSkaterGates(m.scale);
  return true;
}

// One board part or bone against the feet.
struct PointHits {
  bool foot20 = false;
  bool foot24 = false;
};
// Folds the point into the nearest distance and the envelope flag directly, but returns the foot
// hits so that the caller can combine them per item.
PointHits TestBoardPoint(Measure& m, const Vec3& p) {
  const SkaterGates& g = m.gates;
  const float h = HDist(p, m.feet);
  const float dy = p.y - m.feet.y;
  const float d = Dist(p, m.feet);
  if (std::isfinite(d)) m.board_dist = std::min(m.board_dist, d);
  if (std::isfinite(h) && std::isfinite(dy) && h <= g.envelope_reach &&
      std::fabs(dy) <= g.envelope_height) {
    m.envelope = true;
  }
  auto foot_on = [&](int i) {
    const Vec3& f = m.bone[i];
    const float rise = p.y - f.y;
    // A positive rise means the point is above the foot bone. At scale 1.6 it must lie within 0.40
    // horizontally and between 0.16 below and 0.08 above. A NaN fails the comparisons, and an
    // unfound foot, whose position is still the origin, is ruled out by the flag.
    return m.found[i] && HDist(p, f) <= g.foot_reach && rise >= g.deck_low && rise <= g.deck_high;
  };
  return {foot_on(0), foot_on(1)};
}

// Reads the feet and gates, so FindSkeleton() must have succeeded. Candidates counts matching draw
// items, not boards.
void MeasureBoard(const FrameScene& scene, const BodyRenderOps& body, Measure& m) {
  const SkaterGates& g = m.gates;
  for (const DrawItem& item : scene.items) {
    if (!Usable(item) || body.is_skater_body_palette(item.ctx, item.mesh) ||
        !body.has_board_mapping(item.ctx, item.mesh)) {
      continue;
    }
    m.board_keys.insert(BoardDrawKey(item.mesh, item.ctx));
    ++m.candidates;
    const std::size_t count = BoneCount(item);
    auto part_slot = [&](int part, std::uint16_t* slot) {
      return body.find_board_part_palette_index(item.ctx, item.mesh, part, slot) && *slot < count;
    };
    std::uint16_t slot = 0;
    // Part 0 alone decides the side hold, a board carried beside the body well above the feet: at
    // scale 1.6, within 0.96 horizontally and 0.32 to 1.408 up.
    if (part_slot(0, &slot)) {
      const Vec3 p = BoneAt(item, slot);
      const float h = HDist(p, m.feet);
      const float dy = p.y - m.feet.y;
      if (std::isfinite(h) && std::isfinite(dy) && h <= g.side_hold_reach &&
          dy >= g.side_hold_low && dy <= g.side_hold_high) {
        m.side_hold = true;
      }
      // Runs even with one foot missing, because it also updates the distance and envelope; only
      // the support flags need both feet.
      const PointHits hits = TestBoardPoint(m, p);
      if (m.found[0] && m.found[1]) {
        const bool centre = h <= g.deck_centre_reach && dy >= g.deck_low && dy <= g.deck_high;
        m.support20 |= hits.foot20;
        m.support24 |= hits.foot24;
        // A single point can support both feet only if it also lies near their midpoint, within
        // 0.256 at scale 1.6.
        m.support2 |= centre && hits.foot20 && hits.foot24;
      }
    }
    bool has_parts = false;
    // Items with at least one of parts 1 to 6 have all their bones tested, not just the mapped
    // ones. One bone may then support foot 20 and another foot 24, which together set support2.
    for (int part = 1; part <= 6 && !has_parts; ++part) has_parts = part_slot(part, &slot);
    if (!has_parts) continue;
    bool any20 = false, any24 = false;
    for (std::size_t b = 0; b < count; ++b) {
      const PointHits hits = TestBoardPoint(m, BoneAt(item, b));
      any20 |= hits.foot20;
      any24 |= hits.foot24;
    }
    m.support20 |= any20;
    m.support24 |= any24;
    m.support2 |= any20 && any24;
  }
}

void ClearRelocationCounters(SkaterDetectionState& s) {
  s.relocation_support_frames = s.relocation_on_foot_frames = s.relocation_side_hold_frames = 0;
}

}  // namespace

SkaterGates ComputeSkaterGates(float s) {
  SkaterGates g;
  g.side_hold_reach = std::clamp(0.6f * s, 0.7f, 1.0f);
  g.side_hold_low = std::clamp(0.2f * s, 0.28f, 0.4f);
  g.side_hold_high = std::clamp(0.88f * s, 1.05f, 1.5f);
  g.envelope_reach = std::clamp(0.75f * s, 0.85f, 1.25f);
  g.envelope_height = std::clamp(0.65f * s, 0.65f, 1.05f);
  g.deck_centre_reach = std::clamp(0.16f * s, 0.2f, 0.3f);
  g.foot_reach = std::clamp(0.25f * s, 0.34f, 0.46f);
  g.deck_low = -std::clamp(0.1f * s, 0.1f, 0.18f);
  g.deck_high = 0.08f;
  g.near_gate = std::clamp(0.58f * s, 0.95f, 1.15f);
  g.far_gate = std::clamp(0.95f * s, 1.45f, 1.9f);
  g.recovery_distance = std::clamp(0.28f * s, 0.34f, 0.5f);
  // These two have a floor but no ceiling. At scale 1.6 a jump is a move over 2.88 in one frame,
  // while the hard teleport stays at its floor of 25 because 12 * 1.6 is only 19.2.
  g.position_jump = std::max(2.5f, 1.8f * s);
  g.hard_teleport = std::max(25.0f, 12.0f * s);
  return g;
}

bool DetectLocalSkaterOnFoot(const FrameScene& scene, std::uint8_t* on_foot) {
  if (!on_foot || scene.items.empty()) return false;
  const BodyRenderOps body = CurrentBodyRenderOps();
  Measure m;
  if (!FindSkeleton(scene, body, m)) return false;
  const std::int64_t now = SceneClockNs();
  const VrFrameLink bridge = CurrentVrFrameLink();
  SkaterDetectionState& s = ThreadDetection().state;
  const SkaterGates& g = m.gates;
  // Kept for the diagnostic line, which should notice any change in the frame, including one made
  // by the scripted-return branch before previous_riding is taken.
  const bool riding_at_start = s.riding;
  MeasureBoard(scene, body, m);
  const bool foot_support = m.support20 || m.support24;
  // An upright torso and a board at the side count only if neither foot is on a board.
  const bool side_hold_evidence = m.torso_valid && m.torso > 0.55f && m.side_hold && !foot_support;

  // Relocation trigger.
  const std::uint64_t epoch = body.get_board_mapping_epoch();
  // Zero means no epoch has been seen yet, so the first frame is not a change. A changed epoch is
  // only logged and never triggers a relocation.
  const bool epoch_changed = s.last_mapping_epoch != 0 && s.last_mapping_epoch != epoch;
  if (s.last_mapping_epoch == 0 || s.last_mapping_epoch != epoch) s.last_mapping_epoch = epoch;
  bool jump = false;
  float dist = 0.0f;
  if (Finite(m.feet)) {
    // Only finite feet replace the stored position, so after a bad frame the move is measured from
    // the last good one. The first frame has nothing to compare and cannot jump.
    if (s.previous_feet_valid) {
      dist = Dist(m.feet, {s.previous_feet[0], s.previous_feet[1], s.previous_feet[2]});
      jump = std::isfinite(dist) && dist > g.position_jump;
    }
    s.previous_feet[0] = m.feet.x;
    s.previous_feet[1] = m.feet.y;
    s.previous_feet[2] = m.feet.z;
    s.previous_feet_valid = true;
  }
  const bool scripted_return = ThreadDetection().return_confirmed;
  if (epoch_changed && !jump) {
    QEL_LOG_INFO(qel::log::core(),
                 "VRBOARD mapping rebuild preserved in-place; active ride/carry state retained "
                 "epoch={}",
                 epoch);
  }
  const bool trigger = scripted_return || jump;

  // Input-transition hold and scripted return.
  bool hold = HoldForInputTransition(trigger);
  bool relocation = false;
  // The hold outranks both triggers: riding stays as it was, a running relocation or grace is
  // dropped, and relocation remains false for this frame.
  if (hold) {
    if (trigger) {
      QEL_LOG_INFO(qel::log::core(), "VRBOARD INPUT_TRANSITION preserving riding={} dist={:.3f}",
                   s.riding, dist);
    }
    s.relocating = s.carry_pending = false;
    ClearRelocationCounters(s);
    s.upright_dismount_frames = s.grace = s.catch_frames = 0;
  } else if (scripted_return) {
    // A scripted return has three outcomes: a board seen at the side puts the skater on foot at
    // once, a rider gets the grace period, and anything else, including a guarded wipeout, goes to
    // the relocation classifier.
    if (m.candidates && side_hold_evidence && !s.guard) {
      s.riding = s.relocating = false;
      s.carry_pending = true;
      s.grace = s.catch_frames = 0;
      ClearRelocationCounters(s);
      QEL_LOG_WARN(qel::log::core(),
                   "VRSCRIPTED_BOARD_RETURN positive native side-hold -> immediate on-foot IK "
                   "carry reacquire");
    } else if (s.riding && !s.guard) {
      // The grace block below runs in this same frame and already takes one off, so an uncaught
      // return leaves 59.
      s.grace = kGraceFrames;
      s.catch_frames = 0;
      s.relocating = s.carry_pending = false;
      ClearRelocationCounters(s);
      QEL_LOG_WARN(qel::log::core(),
                   "VRSCRIPTED_BOARD_RETURN preserving pre-cutscene riding carrier for streamed "
                   "board catch-up");
    } else {
      relocation = true;
    }
  } else {
    relocation = jump;
  }

  // Scripted-return grace.
  const bool caught = m.candidates && m.support2 && m.envelope;
  // While the grace runs, a rider keeps riding even though the board may not have arrived yet.
  // Three caught frames in a row end it early; one miss restarts that count.
  if (s.grace > 0) {
    if (s.riding && !s.guard) {
      bool hand_off = false;
      s.catch_frames = caught ? std::min(s.catch_frames + 1, 3) : 0;
      if (s.catch_frames >= 3) {
        s.grace = s.catch_frames = 0;
        QEL_LOG_INFO(qel::log::core(),
                     "VRSCRIPTED_BOARD_RETURN native board caught rider; preserved riding "
                     "ownership released");
      } else if (--s.grace == 0) {
        if (side_hold_evidence) {
          QEL_LOG_WARN(qel::log::core(),
                       "VRSCRIPTED_BOARD_RETURN grace expired into positive native side-hold; "
                       "handing off to on-foot relocation classifier");
          hand_off = true;
        } else {
          QEL_LOG_WARN(qel::log::core(),
                       "VRSCRIPTED_BOARD_RETURN grace expired without positive on-foot evidence; "
                       "retaining pre-cutscene riding ownership");
        }
      }
      // Overwrites the trigger, so position jumps are ignored during the grace. Only expiry with a
      // board at the side starts a relocation.
      relocation = hand_off;
    } else {
      s.grace = s.catch_frames = 0;
    }
  }

  // Distances to the board.
  const bool finite_dist = std::isfinite(m.board_dist);
  const bool far = m.candidates && finite_dist && m.board_dist > g.far_gate;
  // Being off the board needs a measured board, so a frame without one proves nothing. At scale
  // 1.6 a board level with the feet and 1.3 away is off but not hard; at 1.6 away it is past the
  // far gate of 1.52 and hard.
  const bool off_board =
      m.candidates && finite_dist && m.board_dist > g.near_gate && !m.envelope && !foot_support;
  const bool hard = off_board && far;
  const float shown_dist = finite_dist ? m.board_dist : -1.0f;

  // Wipeout guard begin.
  const std::int32_t limit = hard ? 22 : 36;
  if (s.riding && !s.guard && off_board && m.torso_valid && m.torso < 0.48f) {
    // Counting goes on during a hold, and only the start of the guard waits. The count saturates
    // at 48.
    s.fallen_frames = std::min(s.fallen_frames, 47) + 1;
    if (!hold && s.fallen_frames >= limit) {
      // The guard leaves riding true. Until it ends, neither a clean dismount nor a toggle can
      // take the skater off the board.
      s.guard = true;
      s.fallen_frames = s.recover_frames = 0;
      s.guard_mount_request = false;
      QEL_LOG_WARN(qel::log::core(),
                   "VRBOARD WIPEOUT_GUARD begin board_dist={:.3f} near_gate={:.3f} "
                   "far_gate={:.3f} hard={} torso={:.3f}; startup IK/board state preserved",
                   m.board_dist, g.near_gate, g.far_gate, hard, m.torso);
    }
  } else if (!s.guard) {
    s.fallen_frames = 0;
  }

  // Input intents.
  const bool previous_riding = s.riding;
  const char* transition = "none";
  std::uint32_t sequence = 0;
  const std::uint32_t intent = bridge.read_board_ride_input_intent(&sequence);
  bool intent_read = false;
  // An intent acts once per sequence number. Without this check, one toggle read on several frames
  // would flip the latch back and forth.
  if (sequence != s.last_intent_sequence) {
    s.last_intent_sequence = sequence;
    if (intent != kBoardIntentNone) {
      intent_read = true;
      // Never cleared here, so after the first intent the automatic mount below stays off and
      // mounting by support needs a request.
      s.explicit_control_seen = true;
      ClearBoardReturn();
      // The player's input ends the hold at once, so the later stages of this same frame can act
      // on it.
      hold = false;
      if (intent == kBoardIntentToggle && s.riding) {
        if (s.guard) {
          // During a wipeout a toggle counts as a wish to get back on, not a dismount. It lowers
          // the recovery requirement from five frames to two.
          s.guard_mount_request = true;
          transition = "wipeout_mount_request_guarded";
        } else {
          s.riding = false;
          s.upright_dismount_frames = 0;
          transition = "input_toggle_dismount";
        }
        s.mount_frames = s.mount_req = 0;
      } else if (intent == kBoardIntentToggle) {
        // Arms the mount without granting it: the feet must be found on the board before the count
        // runs out. Toggling again while armed restarts the count rather than cancelling.
        s.mount_req = kMountRequestFrames;
        s.mount_frames = 0;
        transition = "input_toggle_mount_armed";
      } else if (intent == kBoardIntentOnFoot) {
        body.notify_explicit_board_loose();
        s.side_hold_carry_frames = 0;
        // Keeps the side-hold request below quiet for 700 ms, so a board the player has just let
        // go is not pulled straight back to the hand.
        s.carry_not_before_ns = now + 700 * kMs;
        s.riding = false;
        s.upright_dismount_frames = s.fallen_frames = s.recover_frames = 0;
        s.guard = s.guard_mount_request = false;
        s.mount_frames = s.mount_req = 0;
        transition = "input_explicit_onfoot";
      }
    }
  }

  // Relocation.
  if (relocation) {
    const char* reason = scripted_return ? "scripted_return" : "position_jump";
    // A move this long is settled at once as on foot, without the classifier. The notices are sent
    // here, which is why the general dismount notice below skips this transition.
    if (std::isfinite(dist) && dist > g.hard_teleport && !scripted_return) {
      s.riding = s.relocating = false;
      s.explicit_control_seen = s.carry_pending = true;
      ClearRelocationCounters(s);
      s.upright_dismount_frames = s.fallen_frames = s.recover_frames = 0;
      s.mount_frames = s.mount_req = 0;
      s.guard = s.guard_mount_request = false;
      body.notify_confirmed_riding_dismount();
      body.set_skateboard_carry_allowed(true);
      body.request_trusted_board_carry_reacquire();
      transition = "hard_teleport_onfoot_carry";
      QEL_LOG_WARN(qel::log::core(),
                   "VRBOARD HARD_TELEPORT resolved=onfoot_carry dist={:.3f}m gate={:.3f}; stale "
                   "riding latch discarded",
                   dist, g.hard_teleport);
    } else if (s.riding && !s.guard && caught) {
      QEL_LOG_INFO(qel::log::core(),
                   "VRBOARD RELOCATION coherent mounted move preserved reason={} dist={:.3f}m; no "
                   "remount/body recalibration",
                   reason, dist);
      s.relocating = s.carry_pending = false;
      ClearRelocationCounters(s);
    } else {
      // Riding keeps its old value until the classifier decides. A further jump comes through here
      // again and restarts the counters.
      s.relocating = true;
      ClearRelocationCounters(s);
      s.carry_pending = false;
      s.upright_dismount_frames = s.fallen_frames = s.recover_frames = 0;
      s.mount_frames = s.mount_req = 0;
      s.guard = s.guard_mount_request = false;
      s.render_foot20 = s.render_foot24 = false;
      QEL_LOG_WARN(qel::log::core(),
                   "VRBOARD RELOCATION begin reason={} dist={:.3f}m riding_before={} "
                   "candidates={} support2={} map_epoch={}",
                   reason, dist, s.riding, m.candidates, m.support2, epoch);
    }
  }

  // Relocation classifier.
  if (s.relocating) {
    // Two frames in a row with both feet supported resolve to riding, and six upright frames
    // without that resolve to on foot. A supported frame clears the on-foot count, and a frame
    // with no board or no upright torso clears everything, so the state simply waits.
    if (m.candidates && m.support2) {
      s.relocation_support_frames = std::min(s.relocation_support_frames + 1, 4);
      s.relocation_on_foot_frames = s.relocation_side_hold_frames = 0;
      if (s.relocation_support_frames >= 2) {
        s.riding = true;
        s.relocating = s.carry_pending = false;
        ClearRelocationCounters(s);
        transition = "relocation_riding_confirmed";
        QEL_LOG_WARN(qel::log::core(),
                     "VRBOARD RELOCATION resolved=riding support2=1 board_dist={:.3f}", shown_dist);
      }
    } else {
      if (m.candidates && m.torso_valid && m.torso > 0.55f) {
        s.relocation_support_frames = 0;
        s.relocation_on_foot_frames = std::min(s.relocation_on_foot_frames + 1, 12);
        s.relocation_side_hold_frames =
            m.side_hold && !foot_support ? std::min(s.relocation_side_hold_frames + 1, 12) : 0;
      } else {
        ClearRelocationCounters(s);
      }
      if (s.relocation_on_foot_frames > 5) {
        // Used only in the log text; the on-foot result requests the carry either way.
        const bool native_side_hold = s.relocation_side_hold_frames > 3;
        s.riding = s.relocating = false;
        s.carry_pending = true;
        ClearRelocationCounters(s);
        transition = "relocation_onfoot_confirmed";
        QEL_LOG_WARN(qel::log::core(),
                     "VRBOARD RELOCATION resolved=onfoot support2=0 board_dist={:.3f} "
                     "native_side_hold={} forced_carry={}",
                     shown_dist, native_side_hold, 1);
      }
    }
  }

  // Clean dismount.
  if (!hold && s.riding && !s.guard && !s.relocating && off_board && m.torso_valid &&
      m.torso > 0.72f) {
    const std::int32_t previous = s.upright_dismount_frames;
    s.upright_dismount_frames = std::min(previous, 23) + 1;
    if (previous > 8) {
      s.riding = false;
      // Turns off the automatic mount, so merely standing on the board afterwards does not count
      // as getting on again.
      s.explicit_control_seen = true;
      s.upright_dismount_frames = s.fallen_frames = s.recover_frames = 0;
      s.mount_frames = s.mount_req = 0;
      s.guard_mount_request = false;
      transition = "upright_clean_dismount";
      QEL_LOG_WARN(qel::log::core(),
                   "VRBOARD CLEAN_DISMOUNT -> on-foot support20={} support24={} envelope={} "
                   "board_dist={:.3f} torso={:.3f}; VR walking/IK enabled",
                   m.support20, m.support24, m.envelope, shown_dist, m.torso);
    }
  } else {
    s.upright_dismount_frames = 0;
  }

  // Guard recovery.
  if (s.guard) {
    // Stricter than ordinary support: the nearest board point must also be within the recovery
    // distance. One failing frame restarts the count.
    const bool recovered = m.support2 && m.envelope && m.board_dist <= g.recovery_distance;
    s.recover_frames = recovered ? std::min(s.recover_frames, 7) + 1 : 0;
    const std::int32_t needed = s.guard_mount_request ? 2 : 5;
    if (s.recover_frames >= needed) {
      s.guard = s.guard_mount_request = false;
      s.recover_frames = 0;
      transition = "wipeout_guard_recovered";
      QEL_LOG_WARN(qel::log::core(),
                   "VRBOARD WIPEOUT_GUARD recovered support2=1 board_dist={:.3f}; original startup "
                   "IK/board state still active",
                   m.board_dist);
    }
  }

  // Building return.
  const bool native_support = !s.guard && caught;
  // The call stands first in the condition so that it sees the support result on every frame,
  // riding or not.
  if (ConfirmInputTransitionSupport(native_support) && !s.riding) {
    s.riding = s.explicit_control_seen = true;
    s.carry_pending = false;
    s.mount_frames = s.mount_req = 0;
    transition = "building_native_riding_confirmed";
    QEL_LOG_INFO(qel::log::core(),
                 "VRBOARD BUILDING_RETURN native support confirmed -> riding; releasing held-board "
                 "presentation");
  }

  // Mount confirmation.
  if (!s.riding) {
    // Before any explicit control, a skater found standing on the board mounts without input. This
    // covers starting up already on it.
    const bool automatic = !intent_read && !s.explicit_control_seen;
    if (!hold && m.support2 && (automatic || s.mount_req > 0)) {
      const std::int32_t previous = s.mount_frames;
      s.mount_frames = std::min(previous, 3) + 1;
      // Mounts on the second supported frame in a row, so one chance overlap of feet and board is
      // not enough.
      if (previous >= 1) {
        s.riding = true;
        transition = "mount_confirmed";
        s.mount_frames = s.mount_req = 0;
      } else if (s.mount_req > 0) {
        --s.mount_req;
      }
    } else {
      s.mount_frames = 0;
      if (s.mount_req > 0) --s.mount_req;
    }
  }

  // The body's notices, in order.
  const std::string_view moved = transition;
  // A hard teleport has sent its dismount notice already.
  if (previous_riding && !s.riding && moved != "input_explicit_onfoot" &&
      moved != "hard_teleport_onfoot_carry") {
    body.notify_confirmed_riding_dismount();
  }
  body.set_skateboard_carry_allowed(!s.guard && !s.riding && s.mount_req == 0);
  if (s.riding) body.enforce_skateboard_riding_ownership();
  if (!hold && !s.guard && !s.relocating && !s.riding && s.mount_req == 0 && m.candidates &&
      side_hold_evidence) {
    s.side_hold_carry_frames = std::min(s.side_hold_carry_frames + 1, 60);
  } else {
    s.side_hold_carry_frames = 0;
  }
  // Six steady frames are needed, then requests go out at most every 500 ms while the hold lasts.
  // The count is not reset by a request.
  if (s.side_hold_carry_frames >= 6 &&
      (s.last_carry_request_ns == 0 || now - s.last_carry_request_ns >= 500 * kMs) &&
      (s.carry_not_before_ns == 0 || now >= s.carry_not_before_ns)) {
    body.request_scripted_board_carry_reacquire();
    s.last_carry_request_ns = now;
  }
  // A single request left by a relocation or scripted return. It waits out an armed mount and is
  // not subject to the 500 ms spacing.
  if (s.carry_pending && !s.riding && !s.relocating && s.mount_req == 0) {
    body.request_scripted_board_carry_reacquire();
    s.carry_pending = false;
  }
  // Riding can stay true throughout a relocation or wipeout, so comparing the latch before and
  // after would miss these two and they are matched by name.
  if (moved == "relocation_riding_confirmed" || moved == "wipeout_guard_recovered" ||
      (!previous_riding && s.riding)) {
    body.notify_confirmed_riding_mount();
  }

  // The board draw set.
  if (s.riding) {
    // Keys accumulate over the ride, so a board mesh absent from one frame stays in the set until
    // the skater is on foot.
    s.riding_board_keys.insert(m.board_keys.begin(), m.board_keys.end());
    s.render_foot20 = m.support20;
    s.render_foot24 = m.support24;
  } else {
    s.riding_board_keys.clear();
    s.render_foot20 = s.render_foot24 = false;
  }
  PublishBoardDrawSet(s.riding_board_keys);

  // The diagnostic line.
  if (QEL_FLAG(sorvane_vr_deployed_walk_diag) &&
      (s.riding != riding_at_start || !s.diagnostic_written ||
       now - s.last_diagnostic_ns > 249'999'999)) {
    s.last_diagnostic_ns = now;
    s.diagnostic_written = true;
    QEL_LOG_INFO(qel::log::core(),
                 "VRDIAG_DEPLOY STATE riding={} on_foot={} transition={} intent={} seq={} "
                 "support2={} envelope={} board_dist={:.3f} near_gate={:.3f} far_gate={:.3f} "
                 "far={} torso={:.3f} fallen_frames={} upright_dismount_frames={} guard={} "
                 "guardY={} recover_frames={} mount_req={} mount_frames={} dismount_frames={} "
                 "candidates={} riding_meshes={}",
                 s.riding, !s.riding, transition, intent, sequence, m.support2, m.envelope,
                 shown_dist, g.near_gate, g.far_gate, far, m.torso_valid ? m.torso : 2.0f,
                 s.fallen_frames, s.upright_dismount_frames, s.guard, s.guard_mount_request,
                 s.recover_frames, s.mount_req, s.mount_frames, 0, m.candidates,
                 s.riding_board_keys.size());
  }

  bridge.set_wipeout_guard_state(s.guard);
  *on_foot = s.riding ? 0 : 1;
  return true;
}

// Affects the calling thread's record only, so it must run on the thread that detects, before the
// detection meant to see it.
void SetScriptedReturnConfirmed(bool confirmed) { ThreadDetection().return_confirmed = confirmed; }

SkaterRenderFlags LocalSkaterRenderFlags() {
  const SkaterDetectionState& s = ThreadDetection().state;
  return {s.render_foot20, s.render_foot24};
}

std::int32_t LocalSkaterHoldCounter() { return ThreadDetection().state.grace; }

// Leaves the riding latch alone; only the protection from relocation ends.
void ClearLocalSkaterGrace() {
  SkaterDetectionState& s = ThreadDetection().state;
  s.grace = s.catch_frames = 0;
}

// The reference is to live state that the next detection on this thread changes, so copy whatever
// must outlast the frame.
const SkaterDetectionState& LocalSkaterDetectionState() { return ThreadDetection().state; }

}  // namespace sorvane::native_scene
