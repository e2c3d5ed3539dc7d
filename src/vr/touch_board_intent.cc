// Board intents from the controllers: the left Y toggles between riding and
// walking, a grip squeeze on foot (or while a wipeout is guarded) asks to stay
// on foot. Each published intent carries a new sequence number so readers
// tell a new press from an old one.

#include "qel/core/logging.h"
#include "renderer/hooks/vr_frame_link.h"
#include "vr/touch_input.h"

namespace sorvane::vr {
namespace {

bool Diag() { return QEL_FLAG(sorvane_vr_deployed_walk_diag); }

}  // namespace

void PublishBoardRideInputIntent(std::uint8_t intent) {
  GameplayFlags& g = Gameplay();
  g.board_ride_intent.store(intent, std::memory_order_relaxed);
  const std::uint32_t seq = g.board_ride_intent_sequence.fetch_add(1) + 1;
  if (Diag()) {
    QEL_LOG_INFO(qel::log::core(), "VRDIAG_DEPLOY INTENT intent={} seq={} renderer_on_foot={}",
                 intent, seq, g.on_foot.load(std::memory_order_relaxed));
  }
}

void UpdateBoardIntent(const ControllerHand hands[2]) {
  const ControllerHand& left = hands[0];
  const ControllerHand& right = hands[1];
  TouchInputState& s = TouchInput();
  GameplayFlags& g = Gameplay();
  const bool y = left.active && left.secondary;
  const bool grip = (left.active && left.grip >= 0.65f) || (right.active && right.grip >= 0.65f);
  const bool known = g.on_foot_known.load(std::memory_order_relaxed);
  const bool on_foot = g.on_foot.load(std::memory_order_relaxed);

  if (y && !s.prevBoardToggle) {
    if (Diag()) {
      QEL_LOG_INFO(qel::log::core(),
                   "VRDIAG_DEPLOY INPUT edge=Y toggle=1 state_known={} "
                   "renderer_on_foot_snapshot={}",
                   known, on_foot);
    }
    if (known) {
      PublishBoardRideInputIntent(2);
    } else if (Diag()) {
      QEL_LOG_INFO(qel::log::core(),
                   "VRDIAG_DEPLOY INPUT edge=Y ignored_pre_scene=1 (startup autodetect remains "
                   "armed)");
    }
  }
  const bool wipe = g.wipeout_guard.load(std::memory_order_relaxed);
  if (grip && !s.prevGripOnFoot && known && (wipe || on_foot)) {
    if (Diag()) {
      QEL_LOG_INFO(qel::log::core(),
                   "VRDIAG_DEPLOY INPUT edge=GRIP explicit_onfoot=1 renderer_on_foot={} "
                   "wipeout_guard={}",
                   on_foot, wipe);
    }
    PublishBoardRideInputIntent(1);
  }
  s.prevBoardToggle = y;
  s.prevGripOnFoot = grip;
}

}  // namespace sorvane::vr
