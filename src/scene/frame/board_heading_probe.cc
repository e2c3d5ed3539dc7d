/*
 * Measures how the board deck's heading relates to the skater's body and to the direction of
 * travel, and reports it in log lines and a CSV file. Each enabled HoldVrKickStartYaw call with a
 * valid view looks up pelvis and feet, searches for the deck near them, tests which feet stand on
 * it, and steps a state that runs from mounted through kick and spin escape to dismount. The scene
 * is read only: the yaw fix is computed and reported but not applied. Heading state, motion memory
 * and log limiters persist in one SceneState record, and a new context or deck mesh resets the
 * first two.
 */
#include "scene/frame/board_heading_probe.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "scene/body_query_link.h"
#include "scene/diagnostics/native_diagnostics.h"
#include "scene/scene_state_owner.h"

namespace sorvane::native_scene {

namespace {

namespace fs = std::filesystem;

constexpr double kDeg = 57.29578;
constexpr float kPi = 3.14159265358979f;
constexpr float kSpinLimit = 1.2217305f;  // 70 degrees
constexpr double kDismountSeconds = 0.55;
// Marks a time that was never set. It has to be tested before any subtraction, because now minus
// the smallest value would overflow.
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();

// Columns match the add calls in WriteVrBoardHeadingDiag by position alone, so the two must be
// changed together.
constexpr const char* kCsvHeader =
    "us,ctx,deck_mesh,a_on,b_on,both_on,one_on,kick_active,spin_override,yaw_axis,axis_switch,"
    "yaw_x_deg,yaw_z_deg,chosen_yaw_deg,mounted_yaw_deg,locked_yaw_deg,body_deck_offset_valid,"
    "body_to_deck_deg,target_yaw_deg,yaw_fix_deg,correction_applied,post_yaw_deg,body_valid,"
    "body_raw_yaw_deg,body_basis_yaw_deg,pelvis_yaw_x_deg,pelvis_yaw_z_deg,travel_valid,"
    "travel_yaw_deg,speed_units_s,deck_minus_travel_deg,target_minus_travel_deg,"
    "body_minus_travel_deg,deck_x,deck_y,deck_z,axis_x_horizontal,axis_z_horizontal,travel_axis,"
    "travel_sign,travel_axis_yaw_deg,travel_dot_x,travel_dot_z,travel_axis_switch,"
    "travel_sign_flip,front_foot,front_foot_changed,foot20_long,foot24_long,foot20_cross,"
    "foot24_cross,foot20_x,foot20_y,foot20_z,foot24_x,foot24_y,foot24_z,m00,m01,m02,m10,m11,m12,"
    "m20,m21,m22";

struct Vec3 {
  float x, y, z;
};

// A BoardMatrix keeps its axes in rows of four, starting at elements 0, 4 and 8, and its position
// in elements 12 to 14.
Vec3 Position(const BoardMatrix& m) { return {m[12], m[13], m[14]}; }
Vec3 AxisX(const BoardMatrix& m) { return {m[0], m[1], m[2]}; }
Vec3 AxisZ(const BoardMatrix& m) { return {m[8], m[9], m[10]}; }

float Distance(const Vec3& a, const Vec3& b) {
  const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}
float HorizontalDistance(const Vec3& a, const Vec3& b) {
  const float dx = a.x - b.x, dz = a.z - b.z;
  return std::sqrt(dx * dx + dz * dz);
}
float HorizontalLength(const Vec3& v) { return std::sqrt(v.x * v.x + v.z * v.z); }
bool Finite(const Vec3& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// 0 for an axis without a horizontal part (or not finite).
float AxisYaw(const Vec3& axis) {
  const float h = axis.x * axis.x + axis.z * axis.z;
  // The limit applies to the squared length, so it corresponds to a horizontal length of 0.0001.
  // An axis this close to vertical has no usable heading.
  if (!std::isfinite(h) || h < 1e-8f) return 0.0f;
  // 0 points along +z and +90 degrees along +x; the travel yaw uses the same convention, so the
  // two can be subtracted.
  return std::atan2(axis.x, axis.z);
}

// Brings an angle into -pi to pi, so a difference is the short way round: 190 degrees becomes
// -170.
float Wrap(float angle) { return std::remainder(angle, 2.0f * kPi); }

double Deg(float radians) { return static_cast<double>(radians) * kDeg; }

// Transposes a palette entry of three rows of four floats, whose translation sits at 3, 7 and 11,
// into the BoardMatrix layout. The caller must have 12 floats at `b`.
BoardMatrix FromBone(const float* b) {
  return {b[0], b[4], b[8], 0.0f, b[1], b[5], b[9],  0.0f,
          b[2], b[6], b[10], 0.0f, b[3], b[7], b[11], 1.0f};
}

// Axis 0 selects x and any other value z; the state itself uses 0 and 2.
float ChosenYaw(const BoardMatrix& deck, std::int32_t axis) {
  return AxisYaw(axis == 0 ? AxisX(deck) : AxisZ(deck));
}

// Leaves `yaw` untouched when there is no recent heading or it is not finite.
bool BodyHeading(const BodyQueryLink& link, float& yaw) {
  float value = 0.0f;
  if (!link.get_recent_board_heading_yaw(&value)) return false;
  if (!std::isfinite(value)) return false;
  yaw = value;
  return true;
}

// A negative bone has no slot; the body is not asked.
bool SlotOf(const BodyQueryLink& link, const DrawItem& item, int bone_id, int* slot) {
  if (bone_id < 0) return false;
  const auto source_bone = static_cast<std::uint32_t>(bone_id);
  std::uint16_t s = 0;
  if (!link.find_remapped_bone_slot(item.ctx, item.mesh, source_bone, &s)) return false;
  // A slot past the item's own palette counts as not found, so callers can index the bones with
  // it: 24 floats allow slots 0 and 1.
  if (s >= item.bones.size() / 12) return false;
  *slot = s;
  return true;
}

// --- The probe's memory, the guest render thread's alone (the CSV file has
// its mutex).

struct ProbeMemory {
  // What the previous diagnostics call saw, for the travel direction and for spotting changes. An
  // axis of -1 and a front foot of 0 mean nothing is known yet.
  bool prev_valid = false;
  float prev_x = 0.0f, prev_z = 0.0f;
  double prev_time = 0.0;
  std::int32_t prev_axis = -1;
  std::int32_t prev_travel_axis = -1;
  std::int32_t prev_travel_sign = 0;
  std::int32_t prev_front = 0;
  bool divergence_latched = false;
  std::int64_t last_state_us = kNever;
};

// Kept apart from the state and the memory so that ResetProbe does not restart the limiters. The
// no-feet, no-deck and deck-found messages share stage_us, so together they log at most once in
// half a second.
struct Limits {
  std::uint64_t calls = 0;
  std::int64_t heartbeat_us = kNever;
  std::int64_t stage_us = kNever;
  std::int64_t no_view_us = kNever;
  std::int64_t candidates_us = kNever;
};

struct ProbeRecords {
  VrBoardHeadingState state;
  ProbeMemory memory;
  Limits limits;
};
ProbeRecords& records() { return SceneState::Record<ProbeRecords>(); }
std::mutex csv_mutex;

// A true result also uses up the interval, so call it only when the line will really be written.
// The first call passes at once.
bool Due(std::int64_t& last, std::int64_t now, std::int64_t interval) {
  if (last != kNever && now - last < interval) return false;
  last = now;
  return true;
}

std::int64_t Micros(double seconds) { return static_cast<std::int64_t>(seconds * 1e6); }

// Lists up to 12 items near the feet, of whatever context and skinned or not. It works apart from
// FindBoardDeck and has no influence on which deck is chosen.
void WriteVrBoardCandidateDiag(const FrameScene& scene, std::uint32_t context,
                               const BoardMatrix& foot20, const BoardMatrix& foot24, double now) {
  if (!Due(records().limits.candidates_us, Micros(now), 500000)) return;
  const BodyQueryLink link = CurrentBodyQueryLink();
  const Vec3 a = Position(foot20), b = Position(foot24);
  const Vec3 mid{(a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f, (a.z + b.z) * 0.5f};
  struct Candidate {
    std::size_t index;
    BoardMatrix m;
    float h, dy, score;
  };
  std::vector<Candidate> kept;
  for (std::size_t i = 0; i < scene.items.size(); ++i) {
    const DrawItem& item = scene.items[i];
    const std::size_t bones = item.bones.size() / 12;
    BoardMatrix m;
    if (item.skinned) {
      // A skinned item is placed by its first bone, and palettes of more than 16 bones are left
      // out; a rigid item is placed by its world matrix.
      if (bones < 1 || bones > 16) continue;
      m = FromBone(item.bones.data());
    } else {
      for (int k = 0; k < 16; ++k) m[static_cast<std::size_t>(k)] = item.world[k];
    }
    const Vec3 p = Position(m);
    if (!Finite(p)) continue;
    const float h = HorizontalDistance(p, mid);
    const float dy = p.y - mid.y;
    if (h > 2.0f || std::fabs(dy) > 1.5f) continue;
    // Height counts about a third as much as horizontal distance: h 0.4 with dy -0.2 scores 0.47.
    const float score = h + 0.35f * std::fabs(dy);
    // Inserts in ascending order of score. Passing equal scores keeps ties in scene order, and the
    // last entry, the worst, is the one dropped beyond 12.
    auto at = kept.begin();
    while (at != kept.end() && at->score <= score) ++at;
    kept.insert(at, {i, m, h, dy, score});
    if (kept.size() > 12) kept.pop_back();
  }
  QEL_LOG_WARN(qel::log::core(),
               "VRBOARD_CAND_SCAN v5 humanCtx={} feetMid=({:.3f},{:.3f},{:.3f}) candidates={}",
               context, mid.x, mid.y, mid.z, kept.size());
  for (std::size_t rank = 0; rank < kept.size(); ++rank) {
    const Candidate& c = kept[rank];
    const DrawItem& item = scene.items[c.index];
    const bool same = item.ctx != 0 && item.ctx == context;
    const bool local = link.is_skater_sample_source(item.ctx);
    // Items that are rigid or have context 0 are not looked up, so these three print as 0.
    bool owned = false;
    bool src25 = false;
    std::uint32_t board_mask = 0;
    if (item.skinned && item.ctx != 0) {
      owned = link.is_skater_body_palette(item.ctx, item.mesh);
      int slot = 0;
      src25 = SlotOf(link, item, 25, &slot);
      for (int bone = 26; bone <= 31; ++bone) {
        // Bit 0 stands for bone 26 and bit 5 for bone 31, so bones 26 and 28 print as 05.
        if (SlotOf(link, item, bone, &slot)) board_mask |= 1u << (bone - 26);
      }
    }
    const Vec3 p = Position(c.m);
    QEL_LOG_WARN(qel::log::core(),
                 "VRBOARD_CAND v5 rank={} item={} ctx={} mesh={:08X} skin={} bones={} sameCtx={} "
                 "localCtx={} ownedBody={} src25={} boardMask={:02X} h={:.3f} dy={:.3f} "
                 "pos=({:.3f},{:.3f},{:.3f}) yawX={:.2f} yawZ={:.2f}",
                 rank, c.index, item.ctx, item.mesh, item.skinned ? 1 : 0, item.bones.size() / 12,
                 same ? 1 : 0, local ? 1 : 0, owned ? 1 : 0, src25 ? 1 : 0, board_mask, c.h,
                 c.dy, p.x, p.y, p.z, Deg(AxisYaw(AxisX(c.m))), Deg(AxisYaw(AxisZ(c.m))));
  }
}

// Leaves the limiters and the call count running, so a change of deck does not cause a burst of
// log lines.
void ResetProbe() {
  records().state = {};
  records().memory = {};
}

// The state line, the CSV row and the event lines of one call.
void WriteVrBoardHeadingDiag(double now, std::uint32_t context, std::uint32_t deck_mesh,
                             const BoardMatrix& pelvis, const BoardMatrix& deck,
                             const BoardMatrix& foot20, const BoardMatrix& foot24, bool a_on,
                             bool b_on, const VrBoardHeadingState& hold, float target, float fix,
                             bool correction_applied, const BoardMatrix* post) {
  const BodyQueryLink link = CurrentBodyQueryLink();
  const std::int64_t us = Micros(now);
  // Yaws.
  const Vec3 x_axis = AxisX(deck), z_axis = AxisZ(deck);
  const float yaw_x = AxisYaw(x_axis), yaw_z = AxisYaw(z_axis);
  const float chosen = hold.yaw_axis == 0 ? yaw_x : yaw_z;
  const float xh = HorizontalLength(x_axis), zh = HorizontalLength(z_axis);
  float body_raw = 0.0f;
  const bool body_valid = BodyHeading(link, body_raw);
  // The body heading turns the opposite way to AxisYaw, so it is negated before it is compared
  // with deck or travel yaws.
  const float body = -body_raw;
  const float pelvis_x = AxisYaw(AxisX(pelvis)), pelvis_z = AxisYaw(AxisZ(pelvis));
  // Without a corrected matrix the post yaw repeats the chosen one.
  const float post_yaw = post ? ChosenYaw(*post, hold.yaw_axis) : chosen;

  // Travel.
  const Vec3 p = Position(deck);
  bool travel_valid = false;
  float dir_x = 0.0f, dir_z = 0.0f, travel_yaw = 0.0f, speed = 0.0f;
  if (records().memory.prev_valid) {
    const double dt = now - records().memory.prev_time;
    const float dx = p.x - records().memory.prev_x, dz = p.z - records().memory.prev_z;
    const float moved = std::sqrt(dx * dx + dz * dz);
    // A very short or long gap, or a move of at most 0.001, gives no dependable direction and
    // leaves travel invalid. A move of 0.05 in 0.02 s passes, with a speed of 2.5 units per
    // second.
    if (dt > 0.001 && dt < 0.5 && moved > 0.001f) {
      dir_x = dx / moved;
      dir_z = dz / moved;
      travel_yaw = std::atan2(dir_x, dir_z);
      speed = static_cast<float>(moved / dt);
      travel_valid = true;
    }
  }
  // Updated even when the step was rejected, so the next call measures from this position and slow
  // drift does not add up.
  records().memory.prev_valid = true;
  records().memory.prev_x = p.x;
  records().memory.prev_z = p.z;
  records().memory.prev_time = now;

  // Travel axis.
  std::int32_t travel_axis = -1;
  std::int32_t travel_sign = 0;
  float dot_x = 0.0f, dot_z = 0.0f;
  float fwd_x = 0.0f, fwd_z = 0.0f, axis_forward_yaw = 0.0f;
  // Both horizontal lengths are divisors below, so a nearly vertical axis leaves the travel axis
  // at -1.
  if (travel_valid && xh > 1e-6f && zh > 1e-6f) {
    // The dot products are cosines between the travel direction and the flattened deck axes.
    dot_x = dir_x * x_axis.x / xh + dir_z * x_axis.z / xh;
    dot_z = dir_x * z_axis.x / zh + dir_z * z_axis.z / zh;
    // The axis better aligned with the travel wins, and a tie goes to x. With dot_x 0.2 and dot_z
    // -0.9 the axis is 2 and the sign -1, so forward is the deck's negative z.
    travel_axis = std::fabs(dot_x) < std::fabs(dot_z) ? 2 : 0;
    const float dot = travel_axis == 2 ? dot_z : dot_x;
    travel_sign = dot < 0.0f ? -1 : 1;
    const Vec3& axis = travel_axis == 2 ? z_axis : x_axis;
    const float len = travel_axis == 2 ? zh : xh;
    fwd_x = axis.x / len * static_cast<float>(travel_sign);
    fwd_z = axis.z / len * static_cast<float>(travel_sign);
    axis_forward_yaw = std::atan2(fwd_x, fwd_z);
  }

  // Front foot, along the travel axis's forward direction.
  const Vec3 f20 = Position(foot20), f24 = Position(foot24);
  // Foot offsets from the deck origin, split into a part along forward (l) and one across it (c).
  // With forward at +z, a foot 0.3 ahead and 0.1 to +x gives 0.3 and 0.1. Without a travel axis
  // forward is zero, and so are all four.
  const float l20 = (f20.x - p.x) * fwd_x + (f20.z - p.z) * fwd_z;
  const float l24 = (f24.x - p.x) * fwd_x + (f24.z - p.z) * fwd_z;
  const float c20 = (f20.x - p.x) * fwd_z - (f20.z - p.z) * fwd_x;
  const float c24 = (f24.x - p.x) * fwd_z - (f24.z - p.z) * fwd_x;
  // 0 means undecided. The feet must differ by more than 0.025 along the board, so near-equal
  // positions do not flicker: l20 0.30 and l24 -0.25 make foot 20 the front one.
  std::int32_t front = 0;
  if (travel_axis >= 0 && std::fabs(l20 - l24) > 0.025f) front = l20 <= l24 ? 24 : 20;

  // Events.
  const bool axis_switch = records().memory.prev_axis != -1 && records().memory.prev_axis != hold.yaw_axis;
  const bool travel_axis_switch = records().memory.prev_travel_axis != -1 && travel_axis != -1 &&
                                  records().memory.prev_travel_axis != travel_axis;
  // A sign has meaning only for its own axis, so a flip requires the axis to be unchanged.
  const bool sign_flip = travel_axis != -1 && records().memory.prev_travel_axis == travel_axis &&
                         records().memory.prev_travel_sign != 0 && travel_sign != 0 &&
                         records().memory.prev_travel_sign != travel_sign;
  const bool front_change = records().memory.prev_front != 0 && front != 0 && records().memory.prev_front != front;
  records().memory.prev_axis = hold.yaw_axis;
  // Unknown values do not overwrite the memory, so a switch is still noticed when the board stood
  // still in between.
  if (travel_axis != -1) {
    records().memory.prev_travel_axis = travel_axis;
    records().memory.prev_travel_sign = travel_sign;
  }
  if (front != 0) records().memory.prev_front = front;

  // Differences against the travel.
  float deck_minus_travel = 0.0f, target_minus_travel = 0.0f, body_minus_travel = 0.0f;
  if (travel_valid) {
    // Differences are wrapped so that yaws on either side of 180 degrees compare as close: 350
    // becomes -10.
    deck_minus_travel = Wrap(chosen - travel_yaw);
    target_minus_travel = Wrap(target - travel_yaw);
    body_minus_travel = Wrap(body - travel_yaw);
  }

  // The state line.
  const bool one_on = a_on != b_on;
  const bool event = axis_switch || travel_axis_switch || sign_flip || front_change;
  // Events and single-foot riding log on the spot; otherwise at least 0.1 s must pass between
  // state lines.
  if (event || correction_applied || (one_on && hold.riding) ||
      records().memory.last_state_us == kNever || us - records().memory.last_state_us >= 100000) {
    records().memory.last_state_us = us;
    QEL_LOG_INFO(
        qel::log::core(),
        "VRBOARD_STATE ctx={} mesh={:08X} feet={}{} riding={} kick={} chosenAxis={} "
        "axisSwitch={} yawX={:.2f} yawZ={:.2f} chosen={:.2f} bodyValid={} body={:.2f} "
        "travelValid={} travel={:.2f} deckMinusTravel={:.2f} travelAxis={} travelSign={} "
        "dotX={:.3f} dotZ={:.3f} axisVsChosen={} front={} frontChange={} f20Long={:.3f} "
        "f24Long={:.3f} f20Cross={:.3f} f24Cross={:.3f} offsetValid={} bodyToDeck={:.2f} "
        "target={:.2f} fix={:.2f} applied={} post={:.2f}",
        context, deck_mesh, a_on ? 1 : 0, b_on ? 1 : 0, hold.riding ? 1 : 0,
        hold.kick_active ? 1 : 0, hold.yaw_axis, axis_switch ? 1 : 0, Deg(yaw_x), Deg(yaw_z),
        Deg(chosen), body_valid ? 1 : 0, Deg(body), travel_valid ? 1 : 0, Deg(travel_yaw),
        Deg(deck_minus_travel), travel_axis, travel_sign, dot_x, dot_z,
        travel_axis != -1 && travel_axis != hold.yaw_axis ? 1 : 0, front, front_change ? 1 : 0,
        l20, l24, c20, c24, hold.offset_valid ? 1 : 0, Deg(hold.body_to_deck_offset),
        Deg(target), Deg(fix), correction_applied ? 1 : 0, Deg(post_yaw));
  }

  // The CSV row.
  {
    std::lock_guard lock(csv_mutex);
    const fs::path folder = DiagnosticsPath("logs");
    std::error_code error;
    fs::create_directories(folder, error);
    const fs::path path = folder / "vr_board_heading.csv";
    // The column line goes only into a new or empty file, since rows are appended to what earlier
    // runs left.
    const bool fresh = !fs::exists(path, error) || fs::file_size(path, error) == 0;
    std::ofstream out(path, std::ios::app | std::ios::binary);
    if (!out) return;
    if (fresh) out << kCsvHeader << '\n';
    fmt::memory_buffer row;
    // Puts the comma in front of every value but the first, so the row has no trailing separator.
    auto add = [&row](const auto& value) {
      if (row.size() != 0) row.push_back(',');
      fmt::format_to(std::back_inserter(row), "{}", value);
    };
    auto add_f = [&row](double value) {
      if (row.size() != 0) row.push_back(',');
      fmt::format_to(std::back_inserter(row), "{:.4f}", value);
    };
    add(us);
    add(context);
    add(deck_mesh);
    add(a_on ? 1 : 0);
    add(b_on ? 1 : 0);
    add(a_on && b_on ? 1 : 0);
    add(one_on ? 1 : 0);
    add(hold.kick_active ? 1 : 0);
    add(hold.spin_override ? 1 : 0);
    add(hold.yaw_axis);
    add(axis_switch ? 1 : 0);
    add_f(Deg(yaw_x));
    add_f(Deg(yaw_z));
    add_f(Deg(chosen));
    add_f(Deg(hold.mounted_yaw));
    add_f(Deg(hold.locked_yaw));
    add(hold.offset_valid ? 1 : 0);
    add_f(Deg(hold.body_to_deck_offset));
    add_f(Deg(target));
    add_f(Deg(fix));
    add(correction_applied ? 1 : 0);
    add_f(Deg(post_yaw));
    add(body_valid ? 1 : 0);
    // The heading as received, followed by the negated one that the differences use.
    add_f(Deg(body_raw));
    add_f(Deg(body));
    add_f(Deg(pelvis_x));
    add_f(Deg(pelvis_z));
    add(travel_valid ? 1 : 0);
    add_f(Deg(travel_yaw));
    add_f(speed);
    add_f(Deg(deck_minus_travel));
    add_f(Deg(target_minus_travel));
    add_f(Deg(body_minus_travel));
    add_f(p.x);
    add_f(p.y);
    add_f(p.z);
    add_f(xh);
    add_f(zh);
    add(travel_axis);
    add(travel_sign);
    add_f(Deg(axis_forward_yaw));
    add_f(dot_x);
    add_f(dot_z);
    add(travel_axis_switch ? 1 : 0);
    add(sign_flip ? 1 : 0);
    add(front);
    add(front_change ? 1 : 0);
    add_f(l20);
    add_f(l24);
    add_f(c20);
    add_f(c24);
    add_f(f20.x);
    add_f(f20.y);
    add_f(f20.z);
    add_f(f24.x);
    add_f(f24.y);
    add_f(f24.z);
    // The upper 3 by 3 part of the deck matrix, row by row; r * 4 + c steps over the fourth
    // element of a row.
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) add_f(deck[static_cast<std::size_t>(r * 4 + c)]);
    }
    row.push_back('\n');
    out.write(row.data(), static_cast<std::streamsize>(row.size()));
    // Pushes the row out so that a failed write shows in the stream state tested next.
    out.flush();
    if (!out) return;
  }

  // Event lines.
  if (axis_switch) {
    QEL_LOG_WARN(qel::log::core(),
                 "VR board diag: AXIS_SWITCH chosenAxis={} yawX={:.1f} yawZ={:.1f} xh={:.3f} "
                 "zh={:.3f}",
                 hold.yaw_axis, Deg(yaw_x), Deg(yaw_z), xh, zh);
  }
  if (travel_axis_switch) {
    QEL_LOG_WARN(qel::log::core(),
                 "VR board diag: TRAVEL_AXIS_SWITCH newAxis={} sign={} dotX={:.3f} dotZ={:.3f} "
                 "chosenAxis={} travel={:.1f}deg boardX={:.1f}deg boardZ={:.1f}deg",
                 travel_axis, travel_sign, dot_x, dot_z, hold.yaw_axis, Deg(travel_yaw),
                 Deg(yaw_x), Deg(yaw_z));
  }
  if (sign_flip) {
    QEL_LOG_INFO(qel::log::core(),
                 "VR board diag: TRAVEL_SIGN_FLIP axis={} newSign={} front={} travel={:.1f}deg "
                 "axisForward={:.1f}deg",
                 travel_axis, travel_sign, front, Deg(travel_yaw), Deg(axis_forward_yaw));
  }
  if (front_change) {
    QEL_LOG_INFO(qel::log::core(),
                 "VR board diag: FRONT_FOOT_CHANGE front={} f20Long={:.3f} f24Long={:.3f} "
                 "axis={} sign={} kick={} feet={}{}",
                 front, l20, l24, travel_axis, travel_sign, hold.kick_active ? 1 : 0,
                 a_on ? 1 : 0, b_on ? 1 : 0);
  }
  const bool diverged = travel_valid && std::fabs(Deg(deck_minus_travel)) > 45.0;
  // Latched so that a lasting divergence warns once. The latch opens again when the angle drops to
  // 45 degrees or less, or the travel becomes invalid.
  if (diverged && !records().memory.divergence_latched) {
    QEL_LOG_WARN(qel::log::core(),
                 "VR board diag: HEADING_DIVERGENCE deck-travel={:.1f}deg target-travel={:.1f} "
                 "axis={} kick={} fix={:.1f}deg",
                 Deg(deck_minus_travel), Deg(target_minus_travel), hold.yaw_axis,
                 hold.kick_active ? 1 : 0, Deg(fix));
  }
  records().memory.divergence_latched = diverged;
}

}  // namespace

// Copies one bone of an item that the body link accepts as a sample source. On failure neither
// `out` nor `slot` is written, which lets FindSkaterFeetAndPelvis call it on item after item with
// the same output.
bool GetSkaterBoneMatrix(const DrawItem& item, int bone_id, BoardMatrix& out, int* slot) {
  if (!item.skinned || item.bones.size() < 12) return false;
  const BodyQueryLink link = CurrentBodyQueryLink();
  if (!link.is_skater_sample_source(item.ctx)) return false;
  int s = 0;
  if (!SlotOf(link, item, bone_id, &s)) return false;
  // Slot 3 starts at float 36; SlotOf has already checked that the whole entry lies inside the
  // palette.
  out = FromBone(item.bones.data() + static_cast<std::size_t>(s) * 12);
  if (slot) *slot = s;
  return true;
}

// The three bones may come from different items. On a false result some of the outputs may already
// be filled, so callers must not use them.
bool FindSkaterFeetAndPelvis(const FrameScene& scene, BoardMatrix& pelvis, BoardMatrix& foot20,
                             BoardMatrix& foot24, std::uint32_t& context) {
  context = 0;
  constexpr int kBones[3] = {1, 20, 24};
  BoardMatrix* outs[3] = {&pelvis, &foot20, &foot24};
  bool found[3] = {};
  for (const DrawItem& item : scene.items) {
    if (!item.skinned || item.bones.size() < 12) continue;
    bool any = false;
    for (int k = 0; k < 3; ++k) {
      // The first item that has a bone settles it; later items fill only the gaps.
      if (found[k]) continue;
      if (GetSkaterBoneMatrix(item, kBones[k], *outs[k], nullptr)) found[k] = any = true;
    }
    // The context is that of the first item to supply a bone. It stays 0 if that item's own
    // context is 0, until a later item supplies another one.
    if (any && context == 0) context = item.ctx;
    if (found[0] && found[1] && found[2]) break;
  }
  return found[0] && found[1] && found[2] && context != 0;
}

// One hit in either bone range is enough. FindBoardDeck uses this to rule out items that belong to
// the skater's body.
bool HasSkaterBodyBones(const DrawItem& item) {
  const BodyQueryLink link = CurrentBodyQueryLink();
  int slot = 0;
  for (int bone = 17; bone <= 31; ++bone) {
    if (SlotOf(link, item, bone, &slot)) return true;
  }
  for (int bone = 78; bone <= 83; ++bone) {
    if (SlotOf(link, item, bone, &slot)) return true;
  }
  return false;
}

// Returns the index of the best single-bone item of the skater's context, or -1, in which case
// `deck` is not written.
int FindBoardDeck(const FrameScene& scene, std::uint32_t context, const BoardMatrix& foot20,
                  const BoardMatrix& foot24, BoardMatrix& deck) {
  const BodyQueryLink link = CurrentBodyQueryLink();
  const Vec3 a = Position(foot20), b = Position(foot24);
  // The search volume scales with the distance between the feet but has lower bounds. Feet 0.4
  // apart allow 0.72 horizontally, 0.18 above the midpoint and 0.88 below it.
  const float f = std::max(0.2f, Distance(a, b));
  const float up = std::max(0.18f, 0.35f * f);
  const float horizontal = std::max(0.55f, 1.8f * f);
  const float down = -std::max(0.75f, 2.2f * f);
  const Vec3 mid{(a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f, (a.z + b.z) * 0.5f};
  int best = -1;
  float best_score = 0.0f;
  for (std::size_t i = 0; i < scene.items.size(); ++i) {
    const DrawItem& item = scene.items[i];
    // Exactly one bone: larger palettes are passed over here, though the candidate list shows
    // them.
    if (!item.skinned || item.ctx != context || item.bones.size() != 12) continue;
    if (link.is_skater_body_palette(item.ctx, item.mesh)) continue;
    if (HasSkaterBodyBones(item)) continue;
    const BoardMatrix m = FromBone(item.bones.data());
    const Vec3 p = Position(m);
    const float o = HorizontalDistance(p, mid);
    const float v = p.y - mid.y;
    // Written as negated comparisons so that a position with NaN fails them and is skipped.
    if (!(o <= horizontal) || !(v >= down && v <= up)) continue;
    // Being above the feet costs four times the height extra. At distance 0.1, a deck 0.2 below
    // scores 0.15, while one 0.1 above scores 0.525.
    const float score = 0.25f * std::fabs(v) + o + (v > 0.0f ? 4.0f * v : 0.0f);
    // Strictly less, so the earlier item keeps a tie.
    if (best < 0 || score < best_score) {
      best = static_cast<int>(i);
      best_score = score;
      deck = m;
    }
  }
  return best;
}

// The reach is 0.95 of the foot distance with lower bounds. Feet 0.4 apart allow 0.38 both
// horizontally and vertically; at 0.2 the bounds 0.32 and 0.3 take over.
bool IsFootOnDeck(const BoardMatrix& foot, const BoardMatrix& deck, const BoardMatrix& foot20,
                  const BoardMatrix& foot24) {
  const float s = std::max(0.2f, Distance(Position(foot20), Position(foot24))) * 0.95f;
  const Vec3 f = Position(foot), d = Position(deck);
  return HorizontalDistance(f, d) <= std::max(0.32f, s) && std::fabs(f.y - d.y) <= std::max(0.3f, s);
}

void HoldVrKickStartYaw(const FrameScene& scene, double now) {
  // With the setting off nothing is touched, so the state stays as the last enabled call left it.
  if (!QEL_FLAG(sorvane_vr_board_heading_diag)) return;
  const std::int64_t g = Micros(now);
  ++records().limits.calls;
  if (Due(records().limits.heartbeat_us, g, 1000000)) {
    QEL_LOG_WARN(qel::log::core(), "VRBOARD_DIAG_HEARTBEAT v4 calls={} items={} viewValid={}",
                 records().limits.calls, scene.items.size(), scene.vr_view_valid ? 1 : 0);
  }
  if (!scene.vr_view_valid) {
    if (Due(records().limits.no_view_us, g, 1000000)) {
      QEL_LOG_WARN(qel::log::core(), "VRBOARD_DIAG_STAGE no_vr_original_view items={}",
                   scene.items.size());
    }
    return;
  }
  BoardMatrix pelvis{}, foot20{}, foot24{};
  std::uint32_t context = 0;
  if (!FindSkaterFeetAndPelvis(scene, pelvis, foot20, foot24, context)) {
    if (Due(records().limits.stage_us, g, 500000)) {
      QEL_LOG_WARN(qel::log::core(), "VRBOARD_DIAG_STAGE no_feet_or_pelvis items={}",
                   scene.items.size());
    }
    return;
  }
  // Runs before the deck search so that the candidates are logged even when no deck is found.
  WriteVrBoardCandidateDiag(scene, context, foot20, foot24, now);
  BoardMatrix deck{};
  const int deck_index = FindBoardDeck(scene, context, foot20, foot24, deck);
  if (deck_index < 0) {
    if (Due(records().limits.stage_us, g, 500000)) {
      const Vec3 a = Position(foot20), b = Position(foot24);
      QEL_LOG_WARN(qel::log::core(),
                   "VRBOARD_DIAG_STAGE no_deck ctx={} foot20=({:.3f},{:.3f},{:.3f}) "
                   "foot24=({:.3f},{:.3f},{:.3f})",
                   context, a.x, a.y, a.z, b.x, b.y, b.z);
    }
    return;
  }
  const DrawItem& deck_item = scene.items[static_cast<std::size_t>(deck_index)];
  if (Due(records().limits.stage_us, g, 500000)) {
    const Vec3 p = Position(deck);
    QEL_LOG_INFO(qel::log::core(),
                 "VRBOARD_DIAG_STAGE deck_found ctx={} mesh={:08X} bones={} "
                 "pos=({:.3f},{:.3f},{:.3f})",
                 context, deck_item.mesh, deck_item.bones.size() / 12, p.x, p.y, p.z);
  }

  // A new skater or deck starts over.
  if (context != records().state.context || (records().state.deck_mesh != 0 && records().state.deck_mesh != deck_item.mesh)) {
    // Wipes the whole state, so the new context and mesh have to be stored after it.
    ResetProbe();
    records().state.context = context;
    records().state.deck_mesh = deck_item.mesh;
  }
  if (records().state.deck_mesh == 0) records().state.deck_mesh = deck_item.mesh;

  const bool a_on = IsFootOnDeck(foot20, deck, foot20, foot24);
  const bool b_on = IsFootOnDeck(foot24, deck, foot20, foot24);
  const BodyQueryLink link = CurrentBodyQueryLink();
  // Uses the axis chosen at an earlier call, as the both-feet branch has not yet picked a new one.
  // It serves as the target when nobody is riding.
  const float d = ChosenYaw(deck, records().state.yaw_axis);
  // Reads the state as it stands when called, so the branches below must update it before a write
  // and clear it after one.
  auto write = [&](float target, float fix, bool a, bool b) {
    WriteVrBoardHeadingDiag(now, records().state.context, records().state.deck_mesh, pelvis, deck, foot20, foot24, a,
                            b, records().state, target, fix, false, nullptr);
  };

  if (a_on && b_on) {
    // Mounting or riding.
    records().state.riding = true;
    // Both feet back on the deck end a kick and also lift a spin escape.
    records().state.kick_active = false;
    records().state.spin_override = false;
    const Vec3 x = AxisX(deck), z = AxisZ(deck);
    // Takes the axis with the longer horizontal part, whose yaw is steadier; comparing squares
    // avoids the roots, and a tie goes to x.
    records().state.yaw_axis = x.x * x.x + x.z * x.z >= z.x * z.x + z.z * z.z ? 0 : 2;
    records().state.mounted_yaw = ChosenYaw(deck, records().state.yaw_axis);
    records().state.mounted_valid = true;
    float body = 0.0f;
    if (BodyHeading(link, body)) {
      // A sum because the raw body heading has the opposite sign. Heading 30 with deck 10 stores
      // 40; when the heading later reads 50, the kick target is 40 - 50 = -10, so the deck is
      // expected to turn with the body.
      records().state.body_to_deck_offset = Wrap(body + records().state.mounted_yaw);
      records().state.offset_valid = true;
    }
    // Refreshed on each call with both feet on, so the dismount delay runs from the last such
    // call.
    records().state.mount_time = now;
    write(records().state.mounted_yaw, 0.0f, true, true);
    return;
  }

  float target = d;
  if (records().state.riding && records().state.mounted_valid) {
    // Fires once at the start of a kick and locks the yaw last seen with both feet on the deck.
    if (a_on != b_on && !records().state.kick_active) {
      records().state.kick_active = true;
      records().state.locked_yaw = records().state.mounted_yaw;
      QEL_LOG_INFO(qel::log::core(),
                   "VR board diag: KICK_START axis={} locked={:.1f}deg offset={:.1f}deg",
                   records().state.yaw_axis, Deg(records().state.locked_yaw), Deg(records().state.body_to_deck_offset));
    }
    // Both feet off counts as a dismount only after 0.55 s, so a short hop keeps the state. The
    // row is written first, while the riding values are still there.
    if (!a_on && !b_on && now - records().state.mount_time > kDismountSeconds) {
      write(records().state.locked_yaw, 0.0f, false, false);
      records().state = {};
      return;
    }
    if (records().state.kick_active && !records().state.spin_override) {
      const float current = ChosenYaw(deck, records().state.yaw_axis);
      // The locked yaw remains the target when there is no stored offset or no current body
      // heading.
      float kick_target = records().state.locked_yaw;
      float body = 0.0f;
      if (records().state.offset_valid && BodyHeading(link, body)) {
        kick_target = Wrap(records().state.body_to_deck_offset - body);
      }
      const float fix = Wrap(kick_target - current);
      // Up to 70 degrees the difference is reported as a fix. Target 10 and current 95 give -85,
      // which is taken as a deliberate spin.
      if (std::isfinite(fix) && std::fabs(fix) <= kSpinLimit) {
        write(kick_target, fix, a_on, b_on);
        return;
      }
      // Stays set until both feet are on again or the state is reset, so the remaining calls of
      // this kick report the locked yaw with a fix of 0.
      records().state.spin_override = true;
      write(kick_target, fix, a_on, b_on);
      QEL_LOG_WARN(qel::log::core(),
                   "VR board diag: SPIN_ESCAPE axis={} fix={:.1f} current={:.1f} target={:.1f}",
                   records().state.yaw_axis, Deg(fix), Deg(current), Deg(kick_target));
      return;
    }
    target = records().state.locked_yaw;
  }
  write(target, 0.0f, a_on, b_on);
}

// Returns a copy, so a caller cannot change the probe's state through it.
VrBoardHeadingState CurrentVrBoardHeadingState() { return records().state; }

}  // namespace sorvane::native_scene
