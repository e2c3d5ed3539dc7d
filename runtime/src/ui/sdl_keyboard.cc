// The table from SDL scancodes to Windows virtual-key codes.

#include "ui/sdl_keyboard.h"

#include <SDL2/SDL_keyboard.h>
#include <SDL2/SDL_scancode.h>

#include <array>

namespace qel::ui::sdl_keyboard {
namespace {

// One row of the source lists below. The rows are only read while the lookup tables are built at
// compile time, so their order is free.
struct ScancodeKey {
  SDL_Scancode scancode;
  VirtualKey key;
};

// Several scancodes may share a key, so the mapping cannot be inverted: Return and keypad Enter
// both give 0x0D, and the left and right Ctrl, Shift and Alt give the same side-neutral code,
// while the two GUI keys stay distinct. The keypad digits are listed with their Num Lock codes;
// the list after this one overrides them when it is off.
constexpr ScancodeKey kScancodeKeys[] = {
    {SDL_SCANCODE_A, 0x41}, {SDL_SCANCODE_B, 0x42}, {SDL_SCANCODE_C, 0x43},
    {SDL_SCANCODE_D, 0x44}, {SDL_SCANCODE_E, 0x45}, {SDL_SCANCODE_F, 0x46},
    {SDL_SCANCODE_G, 0x47}, {SDL_SCANCODE_H, 0x48}, {SDL_SCANCODE_I, 0x49},
    {SDL_SCANCODE_J, 0x4A}, {SDL_SCANCODE_K, 0x4B}, {SDL_SCANCODE_L, 0x4C},
    {SDL_SCANCODE_M, 0x4D}, {SDL_SCANCODE_N, 0x4E}, {SDL_SCANCODE_O, 0x4F},
    {SDL_SCANCODE_P, 0x50}, {SDL_SCANCODE_Q, 0x51}, {SDL_SCANCODE_R, 0x52},
    {SDL_SCANCODE_S, 0x53}, {SDL_SCANCODE_T, 0x54}, {SDL_SCANCODE_U, 0x55},
    {SDL_SCANCODE_V, 0x56}, {SDL_SCANCODE_W, 0x57}, {SDL_SCANCODE_X, 0x58},
    {SDL_SCANCODE_Y, 0x59}, {SDL_SCANCODE_Z, 0x5A},
    {SDL_SCANCODE_1, 0x31}, {SDL_SCANCODE_2, 0x32}, {SDL_SCANCODE_3, 0x33},
    {SDL_SCANCODE_4, 0x34}, {SDL_SCANCODE_5, 0x35}, {SDL_SCANCODE_6, 0x36},
    {SDL_SCANCODE_7, 0x37}, {SDL_SCANCODE_8, 0x38}, {SDL_SCANCODE_9, 0x39},
    {SDL_SCANCODE_0, 0x30},
    {SDL_SCANCODE_RETURN, 0x0D},
    {SDL_SCANCODE_ESCAPE, 0x1B},
    {SDL_SCANCODE_BACKSPACE, 0x08},
    {SDL_SCANCODE_TAB, 0x09},
    {SDL_SCANCODE_SPACE, 0x20},
    {SDL_SCANCODE_MINUS, 0xBD},         // VK_OEM_MINUS
    {SDL_SCANCODE_EQUALS, 0xBB},        // VK_OEM_PLUS
    {SDL_SCANCODE_LEFTBRACKET, 0xDB},   // VK_OEM_4
    {SDL_SCANCODE_RIGHTBRACKET, 0xDD},  // VK_OEM_6
    {SDL_SCANCODE_BACKSLASH, 0xDC},     // VK_OEM_5
    {SDL_SCANCODE_NONUSHASH, 0xDC},     // the ISO key beside Return, where US has backslash
    {SDL_SCANCODE_SEMICOLON, 0xBA},     // VK_OEM_1
    {SDL_SCANCODE_APOSTROPHE, 0xDE},    // VK_OEM_7
    {SDL_SCANCODE_GRAVE, 0xC0},         // VK_OEM_3
    {SDL_SCANCODE_COMMA, 0xBC},         // VK_OEM_COMMA
    {SDL_SCANCODE_PERIOD, 0xBE},        // VK_OEM_PERIOD
    {SDL_SCANCODE_SLASH, 0xBF},         // VK_OEM_2
    {SDL_SCANCODE_NONUSBACKSLASH, 0xE2},  // VK_OEM_102
    {SDL_SCANCODE_CAPSLOCK, 0x14},
    {SDL_SCANCODE_F1, 0x70}, {SDL_SCANCODE_F2, 0x71}, {SDL_SCANCODE_F3, 0x72},
    {SDL_SCANCODE_F4, 0x73}, {SDL_SCANCODE_F5, 0x74}, {SDL_SCANCODE_F6, 0x75},
    {SDL_SCANCODE_F7, 0x76}, {SDL_SCANCODE_F8, 0x77}, {SDL_SCANCODE_F9, 0x78},
    {SDL_SCANCODE_F10, 0x79}, {SDL_SCANCODE_F11, 0x7A}, {SDL_SCANCODE_F12, 0x7B},
    {SDL_SCANCODE_F13, 0x7C}, {SDL_SCANCODE_F14, 0x7D}, {SDL_SCANCODE_F15, 0x7E},
    {SDL_SCANCODE_F16, 0x7F}, {SDL_SCANCODE_F17, 0x80}, {SDL_SCANCODE_F18, 0x81},
    {SDL_SCANCODE_F19, 0x82}, {SDL_SCANCODE_F20, 0x83}, {SDL_SCANCODE_F21, 0x84},
    {SDL_SCANCODE_F22, 0x85}, {SDL_SCANCODE_F23, 0x86}, {SDL_SCANCODE_F24, 0x87},
    {SDL_SCANCODE_PRINTSCREEN, 0x2C},
    {SDL_SCANCODE_SCROLLLOCK, 0x91},
    {SDL_SCANCODE_PAUSE, 0x13},
    {SDL_SCANCODE_INSERT, 0x2D},
    {SDL_SCANCODE_HOME, 0x24},
    {SDL_SCANCODE_PAGEUP, 0x21},
    {SDL_SCANCODE_DELETE, 0x2E},
    {SDL_SCANCODE_END, 0x23},
    {SDL_SCANCODE_PAGEDOWN, 0x22},
    {SDL_SCANCODE_RIGHT, 0x27},
    {SDL_SCANCODE_LEFT, 0x25},
    {SDL_SCANCODE_DOWN, 0x28},
    {SDL_SCANCODE_UP, 0x26},
    {SDL_SCANCODE_NUMLOCKCLEAR, 0x90},
    {SDL_SCANCODE_KP_DIVIDE, 0x6F},
    {SDL_SCANCODE_KP_MULTIPLY, 0x6A},
    {SDL_SCANCODE_KP_MINUS, 0x6D},
    {SDL_SCANCODE_KP_PLUS, 0x6B},
    {SDL_SCANCODE_KP_ENTER, 0x0D},
    {SDL_SCANCODE_KP_1, 0x61}, {SDL_SCANCODE_KP_2, 0x62}, {SDL_SCANCODE_KP_3, 0x63},
    {SDL_SCANCODE_KP_4, 0x64}, {SDL_SCANCODE_KP_5, 0x65}, {SDL_SCANCODE_KP_6, 0x66},
    {SDL_SCANCODE_KP_7, 0x67}, {SDL_SCANCODE_KP_8, 0x68}, {SDL_SCANCODE_KP_9, 0x69},
    {SDL_SCANCODE_KP_0, 0x60},
    {SDL_SCANCODE_KP_PERIOD, 0x6E},  // VK_DECIMAL
    {SDL_SCANCODE_KP_COMMA, 0x6C},   // VK_SEPARATOR
    {SDL_SCANCODE_KP_EQUALS, 0x92},  // VK_OEM_NEC_EQUAL
    {SDL_SCANCODE_APPLICATION, 0x5D},  // VK_APPS
    {SDL_SCANCODE_SLEEP, 0x5F},
    {SDL_SCANCODE_HELP, 0x2F},
    {SDL_SCANCODE_SELECT, 0x29},
    {SDL_SCANCODE_EXECUTE, 0x2B},
    {SDL_SCANCODE_CLEAR, 0x0C},
    {SDL_SCANCODE_MUTE, 0xAD},
    {SDL_SCANCODE_VOLUMEDOWN, 0xAE},
    {SDL_SCANCODE_VOLUMEUP, 0xAF},
    {SDL_SCANCODE_AUDIONEXT, 0xB0},
    {SDL_SCANCODE_AUDIOPREV, 0xB1},
    {SDL_SCANCODE_AUDIOSTOP, 0xB2},
    {SDL_SCANCODE_AUDIOPLAY, 0xB3},
    {SDL_SCANCODE_MAIL, 0xB4},
    {SDL_SCANCODE_MEDIASELECT, 0xB5},
    {SDL_SCANCODE_AC_BACK, 0xA6},
    {SDL_SCANCODE_AC_FORWARD, 0xA7},
    {SDL_SCANCODE_AC_REFRESH, 0xA8},
    {SDL_SCANCODE_AC_STOP, 0xA9},
    {SDL_SCANCODE_AC_SEARCH, 0xAA},
    {SDL_SCANCODE_AC_BOOKMARKS, 0xAB},
    {SDL_SCANCODE_AC_HOME, 0xAC},
    {SDL_SCANCODE_LCTRL, 0x11},
    {SDL_SCANCODE_LSHIFT, 0x10},
    {SDL_SCANCODE_LALT, 0x12},
    {SDL_SCANCODE_LGUI, 0x5B},  // VK_LWIN
    {SDL_SCANCODE_RCTRL, 0x11},
    {SDL_SCANCODE_RSHIFT, 0x10},
    {SDL_SCANCODE_RALT, 0x12},
    {SDL_SCANCODE_RGUI, 0x5C},  // VK_RWIN
};

// What the keypad's digit and decimal keys give with Num Lock off.
constexpr ScancodeKey kKeypadNavigationKeys[] = {
    {SDL_SCANCODE_KP_0, 0x2D},       // Insert
    {SDL_SCANCODE_KP_1, 0x23},       // End
    {SDL_SCANCODE_KP_2, 0x28},       // Down
    {SDL_SCANCODE_KP_3, 0x22},       // Page Down
    {SDL_SCANCODE_KP_4, 0x25},       // Left
    {SDL_SCANCODE_KP_5, 0x0C},       // Clear
    {SDL_SCANCODE_KP_6, 0x27},       // Right
    {SDL_SCANCODE_KP_7, 0x24},       // Home
    {SDL_SCANCODE_KP_8, 0x26},       // Up
    {SDL_SCANCODE_KP_9, 0x21},       // Page Up
    {SDL_SCANCODE_KP_PERIOD, 0x2E},  // Delete
};

using Table = std::array<VirtualKey, SDL_NUM_SCANCODES>;

// Spreads the rows over an array indexed by scancode, so that a lookup needs no search. The
// value-initialized table starts as zeros, and a scancode without a row keeps 0, which the lookup
// treats as no key.
constexpr Table MakeTable(const ScancodeKey* begin, const ScancodeKey* end) {
  Table table{};
  for (const ScancodeKey* entry = begin; entry != end; ++entry) {
    // A scancode listed twice would keep its last row. Since both tables are constexpr, a row with
    // an index outside the array would stop the build rather than write out of bounds.
    table[static_cast<std::size_t>(entry->scancode)] = entry->key;
  }
  return table;
}

// The base table, consulted for every scancode that the keypad table does not override.
constexpr Table kKeys = MakeTable(std::begin(kScancodeKeys), std::end(kScancodeKeys));
// Zero nearly everywhere: a nonzero entry marks a keypad key whose meaning depends on Num Lock.
constexpr Table kKeypadNavigation =
    MakeTable(std::begin(kKeypadNavigationKeys), std::end(kKeypadNavigationKeys));

}  // namespace

// Returns 0 for a scancode that is out of range or has no row. Num Lock matters only to the
// keypad's digits and decimal key: keypad 7 gives 0x67 with it on and 0x24 with it off, while
// keypad plus gives 0x6B either way.
VirtualKey VirtualKeyFromScancode(int scancode, bool num_lock_on) {
  // This must come before the cast: a negative scancode would turn into a huge index. Zero is
  // SDL's unknown scancode.
  if (scancode <= 0 || scancode >= SDL_NUM_SCANCODES) return 0;
  auto index = static_cast<std::size_t>(scancode);
  // A zero here means no override, not no key, so the lookup falls through to the base table.
  if (!num_lock_on && kKeypadNavigation[index]) return kKeypadNavigation[index];
  return kKeys[index];
}

// SDL's shift, ctrl and alt masks each join the left and right bits, so either side sets the flag.
// A keymod of 0x0082, right Shift with right Ctrl, sets both shift and ctrl.
Modifiers ModifiersFromKeymod(std::uint16_t keymod) {
  Modifiers modifiers;
  modifiers.shift = (keymod & KMOD_SHIFT) != 0;
  modifiers.ctrl = (keymod & KMOD_CTRL) != 0;
  modifiers.alt = (keymod & KMOD_ALT) != 0;
  modifiers.super = (keymod & KMOD_LGUI) != 0;
  return modifiers;
}

// Gives the character for Return, Tab, Backspace and Escape, and 0 for other keys. Shift does not
// suppress it, so Shift+Tab still gives 0x09, and keypad Enter counts as Return because both
// arrive as 0x0D.
char16_t ControlCharacterForKey(VirtualKey key, const Modifiers& modifiers) {
  // With Ctrl or Alt held the press yields no character, whatever the key.
  if (modifiers.ctrl || modifiers.alt) return 0;
  switch (key) {
    case 0x0D:
    case 0x09:
    case 0x08:
    case 0x1B:
      // For these four keys the virtual-key code equals the control character's code, so a cast is
      // enough. That does not hold in general: Delete is 0x2E, which as a character is a period.
      return static_cast<char16_t>(key);
    default:
      return 0;
  }
}

}  // namespace qel::ui::sdl_keyboard
