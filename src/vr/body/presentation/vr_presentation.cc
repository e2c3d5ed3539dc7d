/*
 * Takes one published scene through a fixed sequence and returns what the renderer needs to draw
 * it in VR. PresentVrFrame counts missing resources before and after a bounded warm-up, feeds both
 * counts to the stability gate, and then settles conflicts, the park latch and confirmed returns
 * before TrackPresence decides whether the local body is present or absent. Only then are the
 * bridge and the body told the outcome, the VR frame begun and the body allowed to move the eyes.
 * All steps share one PresentationState record that persists between frames, so a flag raised late
 * in one frame can be acted on early in the next.
 */
#include "vr/body/presentation/vr_presentation.h"

#include <algorithm>

#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "renderer/frame_stats.h"
#include "renderer/overlay/touch_panel.h"
#include "renderer/resources/prewarm.h"
#include "renderer/resources/resource_census.h"
#include "renderer/resources/texture_lifetime.h"
#include "renderer/scene_queries.h"
#include "scene/scene_clock.h"
#include "vr/body/body_render_ops.h"
#include "vr/body/body_state_owner.h"
#include "vr/body/presentation/scene_item_garment.h"
#include "vr/body/presentation/skater_detection.h"

namespace sorvane::native_scene {

using vr::body_ik::BodyRenderOps;
using vr::body_ik::CurrentBodyRenderOps;
using vr::body_ik::PaletteBoneCount;
namespace {

// Consecutive frames with the same local hash before the body counts as stable.
constexpr std::uint32_t kStableFrames = 18;
// A burst ends only after this many frames in a row below the threshold, so a single good frame
// does not allow a second burst to begin.
constexpr std::uint32_t kQuietFrames = 6;
// Length of the warm-up window in native frames. A burst first seen in frame 100 sets the end to
// 110, so frames 100 to 109 do the warming.
constexpr std::uint64_t kBoundedWarmFrames = 10;
// 12 seconds in nanoseconds, the unit of SceneClockNs.
constexpr std::int64_t kShowcaseArmNs = 12'000'000'000;
constexpr std::uint32_t kWardrobeFrames = 30;

// Counters here saturate at their limits instead of growing, so long sessions cannot wrap them.
struct PresentationState {
  // Cutscene stream warming.
  std::uint32_t quiet_count = 0;
  // Set on the first burst frame and held until the quiet count is full. Only the change from
  // false to true opens a warm-up window.
  bool burst = false;
  // First native frame after the window. It is kept once the window has closed, so readers must
  // compare it with the current frame.
  std::uint64_t bounded_warm_end = 0;
  // Stays true past the end of the window until PresentVrFrame has logged the outcome once.
  bool bounded_warm_running = false;
  // Body presentation.
  std::uint64_t visual_key = 0;
  // Board hash at the moment the body was last accepted as stable. It is consulted only while
  // stable is true, so an old value does no harm after a reset.
  std::uint64_t core_key = 0;
  std::uint32_t stable_count = 0;
  bool stable = false;
  bool body_ready = false;
  // Set by PresentVrFrame and cleared by ClearVrPresentationLatches. Where both are set it
  // outranks challenge_ui, which is why tests of the challenge UI also test this.
  bool park_latch = false;
  std::uint32_t presence_count = 0;
  std::uint32_t absence_count = 0;
  bool body_absent = false;
  // Absence is not declared until the body has been presented once outside a menu, so a scene that
  // starts without a local skater does not count as a disappearance.
  bool gameplay_seen = false;
  bool showcase_armed = false;
  // Zero whenever the showcase is disarmed.
  std::int64_t showcase_expiry_ns = 0;
  std::uint64_t last_conflict_epoch = 0;
  bool conflict = false;
  std::uint32_t wardrobe_count = 0;
  bool wardrobe_logged = false;
  // The rendering thread's record.
  std::uint64_t last_return_epoch = 0;
  // Set when absence is declared during a conflict. A selection return confirms the skater's
  // return only while this is set.
  bool absence_pending = false;
  bool challenge_ui = false;
  // Ends the spectator state without turning the challenge UI off.
  bool riding_confirmed = false;
  std::int32_t spectator_count = 0;
  // Raised near the end of one frame and consumed early in the next, before TrackPresence.
  bool hand_back_queued = false;
  // Valid for a single frame: PresentVrFrame clears it, and up to three places may set it again
  // before it is published.
  bool return_confirmed = false;
};

// "GPU Commands" only.
PresentationState& Presentation() { return vr::body_ik::BodyState::Record<PresentationState>(); }

// Needs a local mesh and a visible board mesh, with no board mesh missing. Missing local meshes
// (local_miss) do not disqualify the scene.
bool CensusCandidate(const SceneResourceCensus& c) {
  return c.local_mesh != 0 && c.board_meshes != 0 && c.board_miss == 0 && c.board_visible != 0;
}

// Drops the progress that depends on the challenge UI and leaves challenge_ui itself to the
// caller.
void ClearChallengeFollowers(PresentationState& s) {
  s.riding_confirmed = false;
  s.spectator_count = 0;
  s.hand_back_queued = false;
}

void DisarmShowcase(PresentationState& s) {
  s.showcase_armed = false;
  s.showcase_expiry_ns = 0;
}

// A burst of missing resources warms the scene for a few frames.
void WarmCutsceneStream(const VrPresentationInput& in, const SceneResourceCensus& census) {
  PresentationState& ps = Presentation();
  const FrameScene& scene = *in.scene;
  // One missing resource per 64 items, but at least 8: 320 items give 5 and so use 8, while 1280
  // items give 20.
  const std::uint64_t threshold = std::max<std::uint64_t>(scene.items.size() / 64, 8);
  // The sum is formed in 64 bits before the comparison. Loading frames count as quiet whatever is
  // missing.
  const bool burst_frame =
      !in.warming && std::uint64_t{census.miss_mesh} + census.miss_tex >= threshold;
  if (!burst_frame) {
    ps.quiet_count = std::min(ps.quiet_count + 1, kQuietFrames);
    if (ps.quiet_count >= kQuietFrames) ps.burst = false;
  } else {
    // A burst that goes on does not extend its window. After ten frames warming stops, and it
    // restarts only when six quiet frames are followed by a new burst.
    ps.quiet_count = 0;
    if (!ps.burst) {
      ps.burst = true;
      ps.bounded_warm_end = in.native_frame + kBoundedWarmFrames;
      ps.bounded_warm_running = true;
      QEL_LOG_INFO(qel::log::core(),
                   "VRCUTSCENE_STREAM begin items={} miss_mesh={} miss_tex={} local_mesh={} "
                   "local_miss={} bounded_frames={}",
                   scene.items.size(), census.miss_mesh, census.miss_tex, census.local_mesh,
                   census.local_miss, kBoundedWarmFrames);
    }
  }
  const std::int32_t budget_ms = QEL_FLAG(sorvane_native_render_scene_warmup_budget_ms);
  // A budget of zero or less disables the warming but not the burst tracking above.
  if (in.warming || budget_ms <= 0 || in.native_frame >= ps.bounded_warm_end || !in.context) return;
  PrewarmCommit(*in.context, in.native_frame, false);
  // The flag only picks between two limits: 7 gives 1 ms per frame, while 8 and anything larger
  // give 2 ms.
  const std::int64_t deadline = StoreNanoseconds() + (budget_ms < 8 ? 1'000'000 : 2'000'000);
  WarmCounters counters;
  // The loop visits every item even after the deadline; the deadline is handed to each call, and
  // the counters report what was warmed or put off.
  for (const DrawItem& item : scene.items) {
    WarmItemResources(*in.context, in.base, in.native_frame, item, deadline, counters);
  }
  if (counters.warmed && in.context->cmd) in.context->cmd->FlushBarriers();
  WindowCount(WindowCounter::kSettleDecoded).fetch_add(counters.warmed, std::memory_order_relaxed);
  WindowCount(WindowCounter::kSettleDeferred)
      .fetch_add(counters.deferred, std::memory_order_relaxed);
}

// The body is ready after 18 frames of one visual key.
bool CheckBodyStability(bool candidate, const SceneResourceCensus& c) {
  // Losing the candidate status for one frame throws away all progress, while changing meshes only
  // restart the count. The caller passes false while loading, so a load always begins a new
  // settling period.
  PresentationState& ps = Presentation();
  if (!candidate) {
    ps.visual_key = 0;
    ps.stable_count = 0;
    ps.stable = false;
    return false;
  }
  // Once stable, the body is judged by its board hash alone. A change in the local hash, such as
  // another visible mesh, then does not take the body away for another 18 frames.
  if (ps.stable && c.board_hash == ps.core_key) {
    ps.stable_count = kStableFrames;
    return true;
  }
  // A stable body whose board hash changed also arrives here. If the local hash still equals
  // visual_key the count is already full, so the body stays stable and core_key takes the new hash
  // below.
  if (c.local_hash == ps.visual_key) {
    ps.stable_count = std::min(ps.stable_count + 1, kStableFrames);
  } else {
    // The frame that brings a new hash counts as the first, so an unchanged hash passes the gate
    // on its 18th frame.
    ps.stable = false;
    ps.visual_key = c.local_hash;
    ps.stable_count = 1;
    if (ps.park_latch) {
      QEL_LOG_INFO(qel::log::core(),
                   "VRBODY_PRESENTATION settling visual={} core={} visibleCore={} miss={} "
                   "stable=1/{}",
                   c.local_mesh, c.board_meshes, c.board_visible, c.local_miss, kStableFrames);
    }
  }
  if (ps.stable_count < kStableFrames) return false;
  ps.core_key = c.board_hash;
  ps.stable = true;
  return true;
}

// Followers are cleared so that a riding confirmation from an earlier challenge cannot end the new
// spectator state at once.
void TurnOnChallengeUi() {
  PresentationState& ps = Presentation();
  ps.challenge_ui = true;
  ClearChallengeFollowers(ps);
  QEL_LOG_INFO(qel::log::core(),
               "VRCHALLENGE_UI enabled - native stereo HUD replay only; emulated FE/RTT "
               "suppression unchanged");
}

// Presence and absence of the local body.
void TrackPresence(const VrPresentationInput& in, bool present_candidate, bool ready,
                   bool census_candidate, const BodyRenderOps& body, std::int64_t now) {
  PresentationState& ps = Presentation();
  // Taken before any change, so that the end of the function can recognise the frame in which an
  // absent body came back.
  const bool was_absent = ps.body_absent;
  const std::size_t items = in.scene->items.size();
  // A confirmed return counts as presence even if the body has not settled yet. Menu frames
  // without the park latch match none of the three branches and leave the counters as they are.
  if (ps.return_confirmed || (present_candidate && ready)) {
    const bool had_conflict = ps.conflict;
    ps.conflict = false;
    if (!in.menu_frame) ps.gameplay_seen = true;
    ps.presence_count = std::min(ps.presence_count + 1, 8u);
    ps.absence_count = 0;
    if (ps.body_absent) {
      ps.body_absent = false;
      if (in.menu_frame && ps.park_latch) {
        QEL_LOG_INFO(qel::log::core(),
                     "VRBODY_PRESENTATION park-editor body stable; first-person camera re-armed "
                     "before gameplay resume");
      }
    }
    if (ps.return_confirmed || had_conflict) {
      if (ps.return_confirmed && ps.challenge_ui) {
        ps.riding_confirmed = true;
        QEL_LOG_INFO(qel::log::core(),
                     "VRCHALLENGE_UI confirmed local riding return; lightweight stereo HUD replay "
                     "retained for challenge gameplay");
      }
      QEL_LOG_INFO(qel::log::core(),
                   "VRSCRIPTED_PRESENTATION local skater returned; first-person ownership may "
                   "resume after stable-body gate");
    }
    // While the challenge UI still waits for riding to be confirmed, a visible body does not
    // disarm the showcase; it then runs until its expiry.
    if ((!ps.challenge_ui || ps.park_latch || ps.riding_confirmed) && ps.showcase_armed) {
      DisarmShowcase(ps);
      QEL_LOG_INFO(qel::log::core(),
                   "VRCINEMATIC_SHOWCASE camera disarmed - local skater returned; park editor "
                   "latch retained={}",
                   ps.park_latch);
    }
  } else if (!in.menu_frame && census_candidate) {
    // The meshes are there but still settling, which is neither presence nor absence. Restarting
    // both counts keeps a slow settle from adding up to a disappearance.
    ps.presence_count = ps.absence_count = 0;
  } else if (!in.menu_frame) {
    // The cap of 64 lies above the larger limit of 45, so the comparison below can still be
    // reached.
    ps.absence_count = std::min(ps.absence_count + 1, 64u);
    ps.presence_count = 0;
    const bool spectating = ps.challenge_ui && !ps.park_latch;
    // Six missing frames are enough while spectating or after a conflict, where a loss is
    // expected. Ordinary gameplay needs 45, so short gaps in the scene do not switch the camera.
    const std::uint32_t limit = spectating || ps.conflict ? 6 : 45;
    if (!ps.body_absent && ps.gameplay_seen && ps.absence_count >= limit) {
      ps.body_absent = true;
      if (spectating) ClearChallengeFollowers(ps);
      // Read before either branch so that an already active challenge UI is not reset and logged
      // again.
      const bool ui_before = ps.challenge_ui;
      if (ps.conflict) {
        // After a conflict the showcase stays disarmed. As the park latch requires an armed
        // showcase, this disappearance cannot lead to the editor UI.
        ps.absence_pending = true;
        DisarmShowcase(ps);
        if (!ui_before) TurnOnChallengeUi();
        QEL_LOG_INFO(qel::log::core(),
                     "VRSCRIPTED_PRESENTATION authored camera active; park-editor latch "
                     "suppressed items={}",
                     items);
      } else {
        // Opens the 12-second period in which a front-end screen may be taken for the park editor.
        ps.showcase_armed = true;
        ps.showcase_expiry_ns = now + kShowcaseArmNs;
        if (!ui_before) TurnOnChallengeUi();
        QEL_LOG_INFO(qel::log::core(),
                     "VRCINEMATIC_SHOWCASE authored camera armed after local-skater "
                     "disappearance items={} (park UI deferred pending FE proof)",
                     items);
      }
    }
  }
  // Checked on every call, menus included. A showcase armed at 5 s is disarmed by the first call
  // at or after 17 s.
  if (ps.showcase_armed && ps.showcase_expiry_ns != 0 && now >= ps.showcase_expiry_ns) {
    DisarmShowcase(ps);
    QEL_LOG_INFO(qel::log::core(),
                 "VRCINEMATIC_SHOWCASE camera arm expired; park UI latch retained={}",
                 ps.park_latch);
  }
  // Covers a body that became visible again by itself. A spectator keeps the authored camera until
  // riding is confirmed; otherwise the return is confirmed here, unless the park latch is set or
  // an earlier step of this frame has already done so.
  if (was_absent && !ps.body_absent) {
    if (ps.challenge_ui && !ps.park_latch && !ps.riding_confirmed) {
      QEL_LOG_INFO(qel::log::core(),
                   "VRCHALLENGE_SPECTATOR local avatar visible; retaining authored competitor "
                   "camera pending riding-control confirmation");
    } else if (!ps.park_latch && !ps.return_confirmed) {
      ps.return_confirmed = true;
      QEL_LOG_INFO(qel::log::core(),
                   "VRSCRIPTED_PRESENTATION renderer-confirmed return after sustained absence; "
                   "board carrier preservation armed");
      body.notify_local_presentation_return();
    }
  }
}

// The render-owned body and the eye moves it asks for.
void RunRenderOwnedBody(const VrPresentationInput& in, const BodyRenderOps& body,
                        VrPresentationResult& out) {
  // The body reads the tracked hands and head in tracking space: its anchor
  // is the carrier the bridge placed that space with.
  if (!out.vr.has_camera_override || !body.begin_render_owned_upper_body_internal(
                                         out.vr.camera_override, out.found, out.on_foot)) {
    // The result then stays unfinalized, which makes the caller restart the wardrobe count.
    return;
  }
  // Palettes are captured between begin and update. Unskinned items, contexts that are not skater
  // sources and meshes mapped as boards are passed over.
  for (const DrawItem& item : in.scene->items) {
    if (item.skinned != 1 || item.bones.empty()) continue;
    if (!body.is_skater_sample_source(item.ctx)) continue;
    if (body.has_board_mapping(item.ctx, item.mesh)) continue;
    body.capture_render_palette(item.ctx, item.mesh, item.bones.data(),
                                PaletteBoneCount(item.bones.size()));
  }
  body.update_render_owned_body(*in.scene);
  out.finalized = body.finalize_render_owned_upper_body_internal();
  // The reads below belong to a finalized body, so the eyes are not moved for one that failed.
  if (!out.finalized) return;
  out.body_flags_valid = body.read_render_root_delta(&out.body_flags);
  body.get_render_body_lift_offsets(&out.shoulder_offsets[0], &out.shoulder_offsets[1]);
  // The body's state carries its camera delta as the translation.
  Matrix state = kIdentityMatrix;
  if (body.read_render_body_state(&state)) {
    const float moved[3] = {state.m[12], state.m[13], state.m[14]};
    MoveEyesByCameraDelta(out.vr, moved);
  }
  // This shift comes on top of the one above: both deltas accumulate in the eye positions and
  // view-projections.
  float delta[3] = {};
  if (body.get_render_owned_right_shoulder_lead_camera_delta(delta)) {
    MoveEyesByCameraDelta(out.vr, delta);
  }
}

}  // namespace

// Position and matrix must change together. With a delta of 0.1 in x an eye at 2.0 moves to 2.1,
// and a point at 2.1 is first shifted back to 2.0, so the old view-projection shows it where the
// old eye saw a point at 2.0.
void MoveEyesByCameraDelta(VrFrameRecord& vr, const float delta[3]) {
  Matrix shift = kIdentityMatrix;
  shift.m[12] = -delta[0];
  shift.m[13] = -delta[1];
  shift.m[14] = -delta[2];
  for (VrEyeFrame& eye : vr.eyes) {
    eye.view_proj = MulMatrix4x4(shift, eye.view_proj);
    for (int i = 0; i < 3; ++i) eye.position[i] += delta[i];
  }
}

VrPresentationResult PresentVrFrame(const VrPresentationInput& in) {
  PresentationState& ps = Presentation();
  VrPresentationResult out;
  // Without a scene no counter or latch changes, so progress resumes with the next published
  // scene.
  if (!in.scene) return out;
  const FrameScene& scene = *in.scene;
  const BodyRenderOps body = CurrentBodyRenderOps();
  const VrFrameLink bridge = CurrentVrFrameLink();
  const std::int64_t now = SceneClockNs();

  // The first count is what the scene arrived with, and it drives the burst detection. The second
  // includes whatever the warming just supplied.
  const SceneResourceCensus first = CountMissingSceneResources(scene, in.base);
  WarmCutsceneStream(in, first);
  body.set_local_skater_selection_switch_allowed(in.warming);
  const SceneResourceCensus second = CountMissingSceneResources(scene, in.base);
  // Reports once per window. The second count is used so that resources warmed in this very frame
  // are not listed as missing.
  if (ps.bounded_warm_running && in.native_frame >= ps.bounded_warm_end) {
    if (second.miss_mesh || second.miss_tex) {
      QEL_LOG_WARN(qel::log::core(),
                   "VRCUTSCENE_STREAM bounded warm complete with unresolved resources "
                   "miss_mesh={} miss_tex={}; continuing async-only until a new quiet->burst edge",
                   second.miss_mesh, second.miss_tex);
    } else {
      QEL_LOG_INFO(qel::log::core(), "VRCUTSCENE_STREAM ready items={} local_mesh={}",
                   scene.items.size(), second.local_mesh);
    }
    ps.bounded_warm_running = false;
  }

  const bool first_candidate = !in.warming && CensusCandidate(first);
  // Both counts must pass, so a board mesh that was completed only by this frame's warming makes
  // the scene a candidate in the next frame at the earliest.
  const bool candidate = first_candidate && CensusCandidate(second);
  const bool ready = CheckBodyStability(candidate, second);

  // Conflict with a foreign skater.
  const std::uint64_t conflict_epoch = body.get_local_skater_conflict_epoch();
  // Zero means no conflict so far. Remembering the epoch makes each conflict act once, however
  // many frames report the same number.
  if (conflict_epoch != 0 && conflict_epoch != ps.last_conflict_epoch) {
    ps.last_conflict_epoch = conflict_epoch;
    ps.conflict = true;
    ps.presence_count = 0;
    DisarmShowcase(ps);
    QEL_LOG_WARN(qel::log::core(),
                 "VRSCRIPTED_PRESENTATION foreign-skater conflict quarantined conflict_epoch={}; "
                 "retaining first-person ownership until sustained local absence",
                 conflict_epoch);
  }

  // Park-editor latch.
  bool latch_just_set = false;
  // The latch needs a settled body, a menu on a non-root screen and a showcase still armed by a
  // recent disappearance. The item minimum is clamped to zero before the cast, since a negative
  // flag would become a huge unsigned size and block the latch.
  if (!in.warming && !in.takeover_pending && ready && in.menu_frame && ps.showcase_armed &&
      scene.items.size() >= static_cast<std::size_t>(std::max<std::int32_t>(
                                0, QEL_FLAG(sorvane_native_render_scene_warmup_min_items))) &&
      !ps.park_latch && in.non_root_front_end_screen) {
    ps.park_latch = true;
    latch_just_set = true;
    SetParkEditorUiLatched(true);
    if (ps.challenge_ui) {
      ps.challenge_ui = false;
      ClearChallengeFollowers(ps);
      QEL_LOG_INFO(qel::log::core(),
                   "VRCHALLENGE_UI released - positively identified park editor owns stereo UI");
    }
    QEL_LOG_INFO(qel::log::core(),
                 "VRPARK_UI confirmed by non-root FE screen after showcase transition; editor "
                 "passes enabled");
  }
  // In a menu the body may count as present only under the park latch.
  const bool present_candidate = !in.menu_frame || ps.park_latch;

  // Spectator hand-back.
  ps.return_confirmed = false;
  // Consumes the hand-back queued by the previous frame. It runs before TrackPresence so that
  // return_confirmed leads into the presence branch in the same frame.
  if (ps.hand_back_queued && ps.challenge_ui && !ps.park_latch) {
    ps.hand_back_queued = false;
    ps.spectator_count = 0;
    ps.riding_confirmed = ps.return_confirmed = true;
    ps.absence_pending = false;
    QEL_LOG_INFO(qel::log::core(),
                 "VRCHALLENGE_SPECTATOR confirmed native-camera player return; authored "
                 "competitor camera released");
  }

  // Selection return.
  const std::uint64_t return_epoch = body.get_local_skater_return_epoch();
  if (in.warming) {
    ps.absence_pending = false;
    ClearLocalSkaterGrace();
    ps.spectator_count = 0;
    ps.hand_back_queued = false;
    // The epoch is adopted without acting on it, so a selection made during loading is not
    // mistaken for a return afterwards.
    ps.last_return_epoch = return_epoch;
  } else if (return_epoch != 0 && return_epoch != ps.last_return_epoch) {
    // Stored even when the return is ignored, so an old epoch cannot confirm an absence that
    // begins later.
    ps.last_return_epoch = return_epoch;
    if (ps.absence_pending) {
      ps.absence_pending = false;
      ps.return_confirmed = true;
    } else {
      QEL_LOG_INFO(qel::log::core(),
                   "VRSCRIPTED_PRESENTATION ignored selection return epoch={} because rendered "
                   "local body never became absent",
                   return_epoch);
    }
  }

  // Skipped in the frame that sets the latch. The body is ready there, so the presence branch
  // would disarm the showcase at once; that waits until the next frame.
  if (!latch_just_set) TrackPresence(in, present_candidate, ready, candidate, body, now);

  out.editor_ui_passes = ps.park_latch && !in.menu_frame && !in.warming;

  // Body ready, published to the body.
  const bool now_ready = !in.warming && first_candidate && ready;
  // Only changes are handled here. Under the park latch the body's presentation is reset before
  // the new readiness is published below.
  if (now_ready != ps.body_ready) {
    if (now_ready && ps.park_latch) body.reset_render_owned_body_presentation();
    ps.body_ready = now_ready;
    QEL_LOG_INFO(qel::log::core(),
                 "VRBODY_PRESENTATION ready={} visual={} core={} visibleCore={} miss={} "
                 "coreMiss={} stable={}/{}",
                 now_ready, second.local_mesh, second.board_meshes, second.board_visible,
                 second.local_miss, second.board_miss, ps.stable_count, kStableFrames);
  }
  body.set_render_owned_scene_ready(ps.body_ready);

  NoteTouchHoldFrame(in.warming || in.menu_frame ? true : ps.absence_pending);

  // The local skater.
  SetScriptedReturnConfirmed(ps.return_confirmed);
  std::uint8_t on_foot = 0;
  out.found = DetectLocalSkaterOnFoot(scene, &on_foot);
  out.on_foot = out.found && on_foot != 0;
  if (out.found) {
    bridge.set_on_foot_smooth_turn_state(out.on_foot);
  }
  // Being found is part of the condition: a frame without a local skater is not mounted, and it
  // also sends no on-foot state to the bridge.
  const bool mounted = out.found && !out.on_foot;

  // Challenge spectator.
  if (!ps.challenge_ui || ps.park_latch || ps.riding_confirmed) {
    ps.spectator_count = 0;
    ps.hand_back_queued = false;
  } else if (!ps.body_absent && mounted && bridge.is_camera_near_body_anchor(4.0f)) {
    // Six matching frames in a row queue the hand-back, and the next frame carries it out. The
    // count goes on to 12, so the test for exactly 6 matches once per run, and any other frame
    // restarts it.
    ps.spectator_count = std::min(ps.spectator_count + 1, 12);
    if (ps.spectator_count == 6 && !ps.hand_back_queued) {
      ps.hand_back_queued = true;
      QEL_LOG_INFO(qel::log::core(),
                   "VRCHALLENGE_SPECTATOR native camera reacquired mounted local rider; hand-back "
                   "queued after 6 stable frames");
    }
  } else {
    ps.spectator_count = 0;
  }

  // Tell the bridge.
  bridge.set_challenge_spectator_turn_active(ps.challenge_ui && !ps.park_latch &&
                                             !ps.riding_confirmed);
  bridge.set_first_person_body_scene_present(!ps.body_absent);
  double air_begin_s = 0.0;
  float angle = 0.0f;
  // Both heading queries are skipped unless the skater is mounted. The bridge is still called with
  // false and zero, which replaces the values sent before.
  const bool hint_valid = mounted && body.get_pending_heading_hint(&air_begin_s);
  const bool angle_valid = mounted && body.get_recent_heading_sample(&angle);
  bridge.set_body_heading_hint(hint_valid, hint_valid ? static_cast<float>(air_begin_s) : 0.0f);
  bridge.set_body_heading_angle(angle_valid, angle_valid ? angle : 0.0f);

  // Begin the VR frame.
  out.live_gameplay =
      !(in.warming || in.settings_blur_armed || in.photo_flow_active || scene.photo_fx_live ||
        scene.blur_scale > 0.0f || in.hdr_in_use || in.menu_frame);
  // live_gameplay has to be settled first because begin takes it. An invalid scene view is passed
  // as null.
  if (in.context) {
    out.vr = bridge.begin(*in.context, scene.view_proj, scene.proj,
                          scene.vr_view_valid ? scene.vr_view : nullptr, out.live_gameplay);
  }
  const SkaterRenderFlags flags = LocalSkaterRenderFlags();
  body.set_local_skater_render_flags(mounted && flags.foot20, mounted && flags.foot24);

  // Depends on the stereo views that begin returned, so it cannot move ahead of it.
  if (ps.body_ready && out.vr.stereo && out.vr.views_valid) RunRenderOwnedBody(in, body, out);

  // Wardrobe.
  if (out.finalized) {
    // Counts finalized frames in a row. The 30th makes the wardrobe ready, and one frame without a
    // finalized body takes it back to zero and clears the wardrobe state.
    ps.wardrobe_count = std::min(ps.wardrobe_count + 1, kWardrobeFrames);
  } else {
    ps.wardrobe_count = 0;
    ps.wardrobe_logged = false;
    ClearWardrobeState();
  }
  out.wardrobe_ready = ps.wardrobe_count > kWardrobeFrames - 1;
  if (out.wardrobe_ready && !ps.wardrobe_logged) {
    ps.wardrobe_logged = true;
    QEL_LOG_INFO(qel::log::core(),
                 "VRWARDROBE_READY per-vertex IK transfer enabled after {} stable render frames",
                 kWardrobeFrames);
  }

  // Also true while the warm-up window is open, even when the hold counter is zero.
  body.set_render_frame_context(
      !in.warming && (LocalSkaterHoldCounter() != 0 || in.native_frame < ps.bounded_warm_end));
  // Runs whether or not the body was finalized. The hand pose is passed as a pointer into the
  // result, or null when it is not valid.
  body.prepare_render_skateboard(scene, out.found, out.on_foot,
                                 out.vr.hand_pose_valid ? &out.vr.hand_pose : nullptr);
  return out;
}

VrLatchesCleared ClearVrPresentationLatches() {
  PresentationState& ps = Presentation();
  // Captured before anything is reset, because the caller is told what had been set. The shared
  // editor latch counts even if the local one is clear.
  const VrLatchesCleared cleared{ps.park_latch || IsParkEditorUiLatched(), ps.challenge_ui};
  ps.park_latch = false;
  SetParkEditorUiLatched(false);
  ps.challenge_ui = false;
  // Presence, conflict and showcase state are left alone; only the latches and what follows from
  // the challenge UI go.
  ClearChallengeFollowers(ps);
  return cleared;
}

// A copy of the values, so a test can compare it with a later frame.
VrPresentationSnapshot SnapshotVrPresentation() {
  PresentationState& ps = Presentation();
  VrPresentationSnapshot s;
  s.burst = ps.burst;
  s.bounded_warm_running = ps.bounded_warm_running;
  s.bounded_warm_end = ps.bounded_warm_end;
  s.stable_count = ps.stable_count;
  s.body_ready = ps.body_ready;
  s.park_latch = ps.park_latch;
  s.body_absent = ps.body_absent;
  s.absence_count = ps.absence_count;
  s.showcase_armed = ps.showcase_armed;
  s.conflict = ps.conflict;
  s.challenge_ui = ps.challenge_ui;
  s.absence_pending = ps.absence_pending;
  return s;
}

}  // namespace sorvane::native_scene
