/*
 * Folds one gamepad record into another, so several pads can act as one.
 */
#include "qel/input/input_records.h"

#include <algorithm>

namespace qel::input {

void MergeGamepad(X_INPUT_GAMEPAD& into, const X_INPUT_GAMEPAD& other) {
  into.buttons |= other.buttons.get();
  // The larger pull wins and the two are not added: 40 and 200 give 200.
  into.left_trigger = std::max(into.left_trigger, other.left_trigger);
  into.right_trigger = std::max(into.right_trigger, other.right_trigger);
  into.thumb_lx = StrongerAxis(into.thumb_lx, other.thumb_lx);
  into.thumb_ly = StrongerAxis(into.thumb_ly, other.thumb_ly);
  into.thumb_rx = StrongerAxis(into.thumb_rx, other.thumb_rx);
  into.thumb_ry = StrongerAxis(into.thumb_ry, other.thumb_ry);
}

}  // namespace qel::input
