#pragma once

// Key names and the Windows virtual-key codes the system uses for keys.
//
// One fixed table names every key that key binds, the keyboard-and-mouse
// input driver's key settings and the settings dialog can refer to. Names are
// case-sensitive ("F5", "NumpadEnter", "LMB"). The table is read-only and
// built on first use; callable from any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace qel::ui {

// A Windows virtual-key code; 0 means no key. Controller buttons use their
// XInput keystroke codes (0x58xx).
using VirtualKey = std::uint16_t;

// The code of the key with exactly this name, or 0 for an unknown name.
VirtualKey ParseVirtualKey(std::string_view name);

// A name of the key with this code, or an empty text. Where several names
// share a code, the first of the table wins: "Return" for 0x0D, "Start" for
// 0x5814 and "Back" for 0x5815.
std::string VirtualKeyToString(VirtualKey key);

// Number of names in the table.
std::size_t VirtualKeyNameCount();

}  // namespace qel::ui
