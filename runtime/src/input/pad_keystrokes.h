#pragma once

// Keystrokes made from pad changes: the controller keys of a pad as a bit
// mask, and the one generator that turns successive masks into key-down,
// key-up and key-repeat strokes, one per call. The SDL driver and the
// XInput layer over SDL both use it, so pads give the same keys whichever
// backend reads them.
//
// Plain functions over a state the caller owns and guards.

#include <cstdint>
#include <optional>

#include "qel/input/input_records.h"

namespace qel::input::internal {

// Bits 0-15 the pad's buttons, 16 and 17 the left and right trigger at 32 or
// more, 18-25 the left stick's direction and 26-33 the right stick's (up,
// down, right, left, up-left, up-right, down-right, down-left).
inline constexpr int kPadKeyCount = 34;

// The virtual-key code of a mask bit; 0 for bits that make no keystroke
// (guide and the unused button bit).
std::uint16_t PadKeyCode(int bit);

// The keys a pad holds; at most one direction bit per stick.
std::uint64_t PadKeyMask(const X_INPUT_GAMEPAD& pad);

struct PadKeystrokeState {
  std::uint64_t held_keys = 0;  // keys reported as down
  std::uint32_t repeat_phase = 0;  // 0 none, 1 waiting for the first repeat, 2 repeating
  std::uint8_t repeat_key = 0;     // bit of the key being repeated
  std::uint32_t last_time = 0;     // milliseconds of the last key-down or repeat
};

struct PadKeystroke {
  std::uint16_t virtual_key;
  std::uint16_t flags;  // kKeystrokeKeyDown, kKeystrokeKeyUp, or down with repeat
};

// The next keystroke of one pad whose keys are now `mask`, at `now_ms`
// (wrapping milliseconds), or none. Repeats come first: the first more than
// 400 ms after the key went down, then one per call more than 100 ms apart.
// Then releases, then presses, the lowest bit first.
std::optional<PadKeystroke> NextPadKeystroke(PadKeystrokeState& state, std::uint64_t mask,
                                             std::uint32_t now_ms);

}  // namespace qel::input::internal
