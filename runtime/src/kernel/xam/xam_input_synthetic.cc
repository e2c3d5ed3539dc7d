// Synthetic input: the process-wide pad, step sequence and auto-tap the
// program injects into what the game reads.

#include "kernel/xam/xam_input_synthetic.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "qel/kernel/xam_input.h"

namespace qel::kernel::xam {
namespace {

constexpr std::size_t kMaxSteps = 16;
// The auto-tap cycle: buttons down for 5 polls, up for 15.
constexpr std::uint32_t kAutoTapHeldPolls = 5;
constexpr std::uint32_t kAutoTapReleasedPolls = 15;

struct SyntheticInput {
  std::mutex mutex;
  // Everything below is guarded by mutex.
  SyntheticGamepadState pad;
  // Counts changes of the pad; part of the guest's packet number. Wraps.
  std::uint32_t generation = 0;
  std::array<SyntheticInputStep, kMaxSteps> steps{};
  std::size_t end = 0;       // steps in use
  std::size_t position = 0;  // the step being played
  std::uint32_t remaining = 0;
  bool sequence_active = false;
  std::uint16_t auto_tap_buttons = 0;
  bool auto_tap_on = false;
};

SyntheticInput& State() {
  static SyntheticInput state;
  return state;
}

bool SamePad(const SyntheticGamepadState& a, const SyntheticGamepadState& b) {
  return a.buttons == b.buttons && a.left_trigger == b.left_trigger &&
         a.right_trigger == b.right_trigger && a.thumb_lx == b.thumb_lx &&
         a.thumb_ly == b.thumb_ly && a.thumb_rx == b.thumb_rx && a.thumb_ry == b.thumb_ry;
}

// Moves to the next step that lasts at least one poll, or ends the sequence.
void AdvanceLocked(SyntheticInput& s) {
  std::size_t next = s.position + 1;
  while (next < s.end && s.steps[next].polls == 0) ++next;
  if (next < s.end) {
    s.position = next;
    s.remaining = s.steps[next].polls;
  } else {
    s.position = s.end;
    s.sequence_active = false;
  }
}

}  // namespace

void SetSyntheticGamepadState(const SyntheticGamepadState& state) {
  SyntheticInput& s = State();
  std::lock_guard lock(s.mutex);
  if (SamePad(s.pad, state)) return;
  s.pad = state;
  ++s.generation;
}

void ClearSyntheticGamepadState() { SetSyntheticGamepadState({}); }

void QueueSyntheticInputSequence(const SyntheticInputStep* steps, std::size_t count) {
  if (!steps || count == 0) return;
  SyntheticInput& s = State();
  std::lock_guard lock(s.mutex);
  const std::size_t kept = std::min(count, kMaxSteps);
  std::copy_n(steps, kept, s.steps.begin());
  s.end = kept;
  s.position = 0;
  while (s.end > 0 && s.steps[s.end - 1].polls == 0) --s.end;
  s.remaining = s.end > 0 ? s.steps[0].polls : 0;
  s.sequence_active = s.end > 0 && s.steps[0].polls != 0;
}

void QueueSyntheticInput(std::uint16_t buttons, std::uint32_t polls) {
  QueueSyntheticInput(buttons, 0, 0, polls);
}

void QueueSyntheticInput(std::uint16_t buttons, std::uint8_t left_trigger,
                         std::uint8_t right_trigger, std::uint32_t polls) {
  const SyntheticInputStep step{buttons, polls, left_trigger, right_trigger};
  QueueSyntheticInputSequence(&step, 1);
}

void SetSyntheticAutoTap(std::uint16_t buttons, bool on) {
  SyntheticInput& s = State();
  std::lock_guard lock(s.mutex);
  s.auto_tap_buttons = buttons;
  s.auto_tap_on = on && buttons != 0;
}

void ClearSyntheticInput() {
  SyntheticInput& s = State();
  std::lock_guard lock(s.mutex);
  s.end = 0;
  s.position = 0;
  s.remaining = 0;
  s.sequence_active = false;
  s.auto_tap_buttons = 0;
  s.auto_tap_on = false;
  s.pad = {};
  ++s.generation;
}

namespace internal {

void ApplySyntheticInput(input::X_INPUT_STATE& state) {
  SyntheticInput& s = State();
  std::lock_guard lock(s.mutex);

  input::X_INPUT_GAMEPAD pad{};
  pad.buttons = s.pad.buttons;
  pad.left_trigger = s.pad.left_trigger;
  pad.right_trigger = s.pad.right_trigger;
  pad.thumb_lx = s.pad.thumb_lx;
  pad.thumb_ly = s.pad.thumb_ly;
  pad.thumb_rx = s.pad.thumb_rx;
  pad.thumb_ry = s.pad.thumb_ry;
  // The devices' sticks show while the synthetic ones rest.
  input::MergeGamepad(state.gamepad, pad);
  // The guest skips a state whose packet number it has seen, so the number
  // follows both the devices' packet and the synthetic generation. Doubling
  // keeps the low bit for the held step below: the poll where a step ends
  // reads as new even when a device's packet advanced by one at that poll.
  const std::uint32_t devices_packet = state.packet_number;
  state.packet_number = (devices_packet + s.generation) * 2u;

  if (s.auto_tap_buttons != 0 && s.auto_tap_on && !s.sequence_active) {
    s.steps[0] = {s.auto_tap_buttons, kAutoTapHeldPolls, 0, 0};
    s.steps[1] = {0, kAutoTapReleasedPolls, 0, 0};
    s.end = 2;
    s.position = 0;
    s.remaining = kAutoTapHeldPolls;
    s.sequence_active = true;
  }

  if (!s.sequence_active || s.position >= s.end) {
    s.sequence_active = false;
    return;
  }
  const SyntheticInputStep& step = s.steps[s.position];
  if (step.buttons != 0 || step.left_trigger != 0 || step.right_trigger != 0) {
    state.gamepad.buttons |= step.buttons;
    state.gamepad.left_trigger = std::max(state.gamepad.left_trigger, step.left_trigger);
    state.gamepad.right_trigger = std::max(state.gamepad.right_trigger, step.right_trigger);
    // An odd number while a step holds: the title sees the press and, when
    // the number turns even again, the release.
    input::IncrementPacketNumber(state);
  }
  if (s.remaining == 0 || --s.remaining == 0) AdvanceLocked(s);
}

}  // namespace internal
}  // namespace qel::kernel::xam
