/*
 * Keeps one timed window, shared under window_mutex, during which a requested board return can be
 * taken up. Arming opens it for 15 s under a hard deadline of 120 s; the updates then move the
 * deadlines according to riding, and BoardReturnHolding turns input into a short hold. An explicit
 * return follows stricter rules of its own, and it is the one kind that BoardReturnConfirm can
 * confirm, after input and steady foot support.
 */
#include "vr/board_return.h"

#include <mutex>

#include "scene/scene_clock.h"
#include "vr/vr_state_owner.h"

namespace sorvane::native_scene {
namespace {

constexpr std::int64_t kSecondNs = 1'000'000'000;

std::mutex window_mutex;
// Guarded by window_mutex.
BoardReturnWindow& PickupWindow() { return vr::VrState::Record<BoardReturnWindow>(); }

// The caller holds window_mutex. Both deadlines keep their old values, which are read only while
// `armed` or `explicit_return` is set, and arming rewrites them.
void ClearLocked(BoardReturnWindow& w) {
  w.support_frames = 0;
  w.hold_until_ns = 0;
  w.armed = false;
  w.explicit_return = false;
  w.held = false;
  w.input_seen = false;
  w.confirmed = false;
}

// The explicit branch of the per-frame update.
void UpdateExplicitLocked(BoardReturnWindow& w, bool riding, std::int64_t now) {
  const std::int64_t soon = now + 2 * kSecondNs;
  if (now < w.hard_deadline_ns) {
    if (w.held) {
      if (riding) {
        w.armed = false;
        w.arm_deadline_ns = w.hold_until_ns = w.hard_deadline_ns;
      } else {
        w.held = false;
        w.arm_deadline_ns = w.hold_until_ns = soon;
      }
      return;
    }
    // Riding in time turns the window into a hold up to the hard deadline. Armed at 0 s and ridden
    // from 10 s, it holds until 120 s; stopping at 40 s leaves until 42 s to ride again, or it is
    // cleared.
    if (w.armed ? now < w.arm_deadline_ns : now < w.hold_until_ns) {
      if (riding) {
        w.armed = false;
        w.held = true;
        w.arm_deadline_ns = w.hold_until_ns = w.hard_deadline_ns;
      }
      return;
    }
  }
  ClearLocked(w);
}

}  // namespace

void ArmBoardReturn(bool explicit_return) {
  const std::int64_t now = SceneClockNs();
  std::lock_guard lock(window_mutex);
  BoardReturnWindow& w = PickupWindow();
  ClearLocked(w);
  w.armed = true;
  w.explicit_return = explicit_return;
  w.arm_deadline_ns = now + 15 * kSecondNs;
  w.hard_deadline_ns = now + 120 * kSecondNs;
}

void ClearBoardReturn() {
  std::lock_guard lock(window_mutex);
  ClearLocked(PickupWindow());
}

void UpdateBoardReturn(bool riding) {
  const std::int64_t now = SceneClockNs();
  std::lock_guard lock(window_mutex);
  BoardReturnWindow& w = PickupWindow();
  if (w.explicit_return) {
    UpdateExplicitLocked(w, riding, now);
  } else if (w.armed) {
    if (now >= w.arm_deadline_ns || now >= w.hard_deadline_ns) {
      w.armed = false;
    } else if (riding) {
      // The rider keeps the request alive in 2 s steps.
      w.arm_deadline_ns = now + 2 * kSecondNs;
    }
  }
}

void UpdateBoardReturnExplicit(bool riding) {
  const std::int64_t now = SceneClockNs();
  std::lock_guard lock(window_mutex);
  if (PickupWindow().explicit_return) UpdateExplicitLocked(PickupWindow(), riding, now);
}

bool BoardReturnHolding(bool input) {
  const std::int64_t now = SceneClockNs();
  std::lock_guard lock(window_mutex);
  BoardReturnWindow& w = PickupWindow();
  if (w.explicit_return) {
    if (now >= w.hard_deadline_ns) {
      ClearLocked(w);
      return false;
    }
    if (w.armed) {
      if (now >= w.arm_deadline_ns) {
        ClearLocked(w);
        return false;
      }
      if (!input) return false;
      w.input_seen = true;
      w.armed = false;
      w.hold_until_ns = now + 2 * kSecondNs;
    } else if (input) {
      w.input_seen = true;
    }
    if (now >= w.hold_until_ns) {
      ClearLocked(w);
      return false;
    }
    return true;
  }
  if (w.armed && (now >= w.arm_deadline_ns || now >= w.hard_deadline_ns)) w.armed = false;
  // Clearing `armed` lets one input start the 1 s hold; further input does not extend it.
  if (input && w.armed) {
    w.armed = false;
    w.hold_until_ns = now + kSecondNs;
  }
  return now < w.hold_until_ns;
}

bool BoardReturnConfirm(bool support) {
  const std::int64_t now = SceneClockNs();
  std::lock_guard lock(window_mutex);
  BoardReturnWindow& w = PickupWindow();
  // Support must last for six qualifying calls in a row, since one miss sets the count back to
  // zero. `confirmed` then blocks a second true until the window is cleared or armed again.
  const bool qualifies = w.explicit_return && !w.armed && !w.held && !w.confirmed &&
                         w.input_seen && now < w.hard_deadline_ns && now < w.hold_until_ns &&
                         support;
  if (!qualifies) {
    w.support_frames = 0;
    return false;
  }
  if (++w.support_frames < 6) return false;
  w.confirmed = true;
  w.support_frames = 0;
  return true;
}

BoardReturnWindow SnapshotBoardReturn() {
  std::lock_guard lock(window_mutex);
  return PickupWindow();
}

}  // namespace sorvane::native_scene
