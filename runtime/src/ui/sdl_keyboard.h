#pragma once

// SDL keyboard input in the terms the rest of the system uses: the Windows
// virtual-key codes of key events and the four modifier flags.
//
// Keys are taken by position (SDL scancodes, named after a US layout), so a
// bind on "W" stays on the same physical key whatever the keyboard layout.
// Any thread; no state.

#include <cstdint>

#include "qel/ui/virtual_key.h"

namespace qel::ui::sdl_keyboard {

// The virtual-key code a Windows keyboard message carries for the key at this
// SDL scancode, or 0 for a key without one. Both Shift, Ctrl and Alt keys give
// the side-less codes, as Windows key messages do, and both Enter keys give
// Return. With Num Lock off the keypad keys give the navigation keys they
// double as (keypad 7 is Home, keypad . is Delete, keypad 5 is Clear).
VirtualKey VirtualKeyFromScancode(int scancode, bool num_lock_on);

struct Modifiers {
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  // Only the left Windows (GUI) key counts, as on Windows.
  bool super = false;
};

// The modifier flags of an SDL key-modifier mask (SDL_Keymod).
Modifiers ModifiersFromKeymod(std::uint16_t keymod);

// The character a Windows keyboard produces for keys that SDL reports no text
// for (Return, Tab, Backspace, Escape), or 0. Holding Ctrl or Alt changes or
// suppresses those characters on Windows; such chords give 0 here.
char16_t ControlCharacterForKey(VirtualKey key, const Modifiers& modifiers);

}  // namespace qel::ui::sdl_keyboard
