#pragma once

// What the program and the system applications use of the XAM input layer:
// the runtime's input system, and synthetic input laid over what the game
// reads through XamInputGetState.
//
// Three kinds of synthetic input, all applied in XamInputGetState after the
// input system reported success:
// - a persistent pad (SetSyntheticGamepadState), refreshed by the VR bridge;
// - a queued sequence of at most 16 timed steps (QueueSyntheticInput*), each
//   holding buttons and triggers for a number of polls;
// - an automatic tap of chosen buttons (SetSyntheticAutoTap): 5 polls held,
//   15 released, repeated while it stays on.
// The state belongs to the process, not to a runtime, and lives from the
// library's load. Any thread: one lock guards all of it.

#include <cstddef>
#include <cstdint>

namespace qel::input {
class InputSystem;
}  // namespace qel::input

namespace qel::kernel::xam {

// Host byte order.
struct SyntheticGamepadState {
  std::uint16_t buttons = 0;  // button bits of qel/input/input_records.h
  std::uint8_t left_trigger = 0;
  std::uint8_t right_trigger = 0;
  std::int16_t thumb_lx = 0;
  std::int16_t thumb_ly = 0;
  std::int16_t thumb_rx = 0;
  std::int16_t thumb_ry = 0;
};

// Host byte order.
struct SyntheticInputStep {
  std::uint16_t buttons = 0;
  // How many XamInputGetState calls the step lasts; 0 skips it.
  std::uint32_t polls = 0;
  std::uint8_t left_trigger = 0;
  std::uint8_t right_trigger = 0;
};

// The runtime's input system, or null when the runtime has none (or one
// that is not the input area's).
input::InputSystem* input_system();

// Replaces the synthetic pad; a pad different from the current one counts as
// a change the guest sees in the packet number.
void SetSyntheticGamepadState(const SyntheticGamepadState& state);
void ClearSyntheticGamepadState();
// Replaces the queued sequence (and a running auto-tap cycle) with the first
// 16 steps; trailing steps of 0 polls are dropped, and a sequence whose first
// step has 0 polls does not play. A null array or a count of 0 changes
// nothing.
void QueueSyntheticInputSequence(const SyntheticInputStep* steps, std::size_t count);
void QueueSyntheticInput(std::uint16_t buttons, std::uint32_t polls);
void QueueSyntheticInput(std::uint16_t buttons, std::uint8_t left_trigger,
                         std::uint8_t right_trigger, std::uint32_t polls);
// A running cycle plays to its end; switching off prevents the next one.
void SetSyntheticAutoTap(std::uint16_t buttons, bool on);
// Back to no synthetic input; the change counter still advances.
void ClearSyntheticInput();

}  // namespace qel::kernel::xam
