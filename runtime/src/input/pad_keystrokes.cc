/*
 * Turns pad snapshots into keystrokes in two steps: PadKeyMask reduces a pad to a bit mask, and
 * NextPadKeystroke compares that mask with the keys already reported in the caller's state. A call
 * reports at most one stroke, so several changes need several calls. Mask bits index the key code
 * table, so the bit layout and the table order must change together.
 */
#include "input/pad_keystrokes.h"

namespace qel::input::internal {
namespace {

constexpr std::uint16_t kPadKeyCodes[kPadKeyCount] = {
    // Buttons, by bit: d-pad, start, back, stick presses, shoulders, guide
    // and the unused bit (no key), A, B, X, Y.
    0x5810, 0x5811, 0x5812, 0x5813, 0x5814, 0x5815, 0x5816, 0x5817,
    0x5805, 0x5804, 0, 0, 0x5800, 0x5801, 0x5802, 0x5803,
    // Triggers.
    0x5806, 0x5807,
    // Left stick, then right stick.
    0x5820, 0x5821, 0x5822, 0x5823, 0x5824, 0x5825, 0x5826, 0x5827,
    0x5830, 0x5831, 0x5832, 0x5833, 0x5834, 0x5835, 0x5836, 0x5837,
};

constexpr std::uint8_t kTriggerThreshold = 32;
constexpr std::int16_t kStickPositiveThreshold = 19969;
constexpr std::int16_t kStickNegativeThreshold = -19970;
constexpr std::uint32_t kFirstRepeatDelayMs = 400;
constexpr std::uint32_t kRepeatIntervalMs = 100;

// The direction index of a stick (0 up .. 7 down-left), or -1 at rest.
int StickDirection(std::int16_t x, std::int16_t y) {
  const bool up = y >= kStickPositiveThreshold;
  const bool down = y <= kStickNegativeThreshold;
  const bool right = x >= kStickPositiveThreshold;
  const bool left = x <= kStickNegativeThreshold;
  // Diagonals are tested first: x = -25000 with y = 25000 is both up and left and gives 4, while
  // testing up alone first would give 0.
  if (up && left) return 4;
  if (up && right) return 5;
  if (down && right) return 6;
  if (down && left) return 7;
  if (up) return 0;
  if (down) return 1;
  if (right) return 2;
  if (left) return 3;
  return -1;
}

std::uint64_t Bit(int bit) { return std::uint64_t{1} << bit; }

// The lowest bit of `bits` that has a key code, or -1.
int LowestKeyBit(std::uint64_t bits) {
  for (int bit = 0; bit < kPadKeyCount; ++bit) {
    // Bits without a code are skipped, so a held guide button yields no stroke and does not hide
    // higher bits.
    if ((bits & Bit(bit)) && kPadKeyCodes[bit] != 0) return bit;
  }
  return -1;
}

}  // namespace

std::uint16_t PadKeyCode(int bit) {
  return bit >= 0 && bit < kPadKeyCount ? kPadKeyCodes[bit] : 0;
}

std::uint64_t PadKeyMask(const X_INPUT_GAMEPAD& pad) {
  std::uint64_t mask = pad.buttons.get();
  if (pad.left_trigger >= kTriggerThreshold) mask |= Bit(16);
  if (pad.right_trigger >= kTriggerThreshold) mask |= Bit(17);
  if (int direction = StickDirection(pad.thumb_lx, pad.thumb_ly); direction >= 0) {
    // A left stick held up-right has direction 5 and sets bit 23; the right stick would set bit
    // 31.
    mask |= Bit(18 + direction);
  }
  if (int direction = StickDirection(pad.thumb_rx, pad.thumb_ry); direction >= 0) {
    mask |= Bit(26 + direction);
  }
  return mask;
}

std::optional<PadKeystroke> NextPadKeystroke(PadKeystrokeState& state, std::uint64_t mask,
                                             std::uint32_t now_ms) {
  // Times wrap at 2^32: the deadlines are computed with wrapping addition.
  if (state.repeat_phase == 1 &&
      static_cast<std::uint32_t>(state.last_time + kFirstRepeatDelayMs) < now_ms) {
    // Control falls into the next test, so the first repeat comes from this same call. A key down
    // at 1000 still waits at 1400; a call at 1401 returns a repeat, and the next is due from 1502.
    state.repeat_phase = 2;
  }
  if (state.repeat_phase == 2 &&
      static_cast<std::uint32_t>(state.last_time + kRepeatIntervalMs) < now_ms) {
    state.last_time = now_ms;
    return PadKeystroke{kPadKeyCodes[state.repeat_key],
                        static_cast<std::uint16_t>(kKeystrokeKeyDown | kKeystrokeRepeat)};
  }
  if (mask == state.held_keys) return std::nullopt;
  if (int bit = LowestKeyBit(state.held_keys & ~mask); bit >= 0) {
    state.held_keys &= ~Bit(bit);
    // Any release ends the repeat, even if a different key was repeating.
    state.repeat_phase = 0;
    return PadKeystroke{kPadKeyCodes[bit], kKeystrokeKeyUp};
  }
  if (int bit = LowestKeyBit(mask & ~state.held_keys); bit >= 0) {
    // Only the reported key is added. Of two buttons pressed together, the second comes out on a
    // later call and takes over the repeat.
    state.held_keys |= Bit(bit);
    state.repeat_phase = 1;
    state.repeat_key = static_cast<std::uint8_t>(bit);
    state.last_time = now_ms;
    return PadKeystroke{kPadKeyCodes[bit], kKeystrokeKeyDown};
  }
  return std::nullopt;
}

}  // namespace qel::input::internal
