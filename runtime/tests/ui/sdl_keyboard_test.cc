/*
 * Checks the translation of SDL keyboard input into Windows virtual key codes, modifier flags and
 * control characters. A scancode and the Num Lock state give a virtual key, an SDL modifier mask
 * gives four flags, and the key and flags together decide whether a control character results.
 * Most tests walk a table of inputs and expected results, with a trace naming the row that failed.
 * The functions are called directly, without a window or SDL start-up, and the tests share no
 * state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <SDL2/SDL_keyboard.h>
#include <SDL2/SDL_scancode.h>

#include "qel/ui/virtual_key.h"
#include "ui/sdl_keyboard.h"

namespace {

using qel::ui::VirtualKey;
using qel::ui::sdl_keyboard::ControlCharacterForKey;
using qel::ui::sdl_keyboard::Modifiers;
using qel::ui::sdl_keyboard::ModifiersFromKeymod;
using qel::ui::sdl_keyboard::VirtualKeyFromScancode;

// Letters and digits have the codes of their ASCII capitals and digits, such as 0x41 for A.
// Function keys count up from 0x70, so F10 is 0x70 + 9 = 0x79 and F24 is 0x70 + 23 = 0x87. Left
// and right Shift, Ctrl and Alt each fold into one code, while the two GUI keys stay apart as 0x5B
// and 0x5C.
TEST(SDLKeyboard, ScancodesGiveTheWindowsVirtualKeyCodes) {
  struct Case {
    SDL_Scancode scancode;
    VirtualKey key;
  } cases[] = {
      {SDL_SCANCODE_A, 0x41},          {SDL_SCANCODE_Z, 0x5A},
      {SDL_SCANCODE_W, 0x57},          {SDL_SCANCODE_0, 0x30},
      {SDL_SCANCODE_1, 0x31},          {SDL_SCANCODE_9, 0x39},
      {SDL_SCANCODE_F1, 0x70},         {SDL_SCANCODE_F10, 0x79},
      {SDL_SCANCODE_F12, 0x7B},        {SDL_SCANCODE_F24, 0x87},
      {SDL_SCANCODE_RETURN, 0x0D},     {SDL_SCANCODE_KP_ENTER, 0x0D},
      {SDL_SCANCODE_ESCAPE, 0x1B},     {SDL_SCANCODE_BACKSPACE, 0x08},
      {SDL_SCANCODE_TAB, 0x09},        {SDL_SCANCODE_SPACE, 0x20},
      {SDL_SCANCODE_GRAVE, 0xC0},      {SDL_SCANCODE_MINUS, 0xBD},
      {SDL_SCANCODE_EQUALS, 0xBB},     {SDL_SCANCODE_LEFTBRACKET, 0xDB},
      {SDL_SCANCODE_RIGHTBRACKET, 0xDD}, {SDL_SCANCODE_BACKSLASH, 0xDC},
      {SDL_SCANCODE_SEMICOLON, 0xBA},  {SDL_SCANCODE_APOSTROPHE, 0xDE},
      {SDL_SCANCODE_COMMA, 0xBC},      {SDL_SCANCODE_PERIOD, 0xBE},
      {SDL_SCANCODE_SLASH, 0xBF},      {SDL_SCANCODE_NONUSBACKSLASH, 0xE2},
      {SDL_SCANCODE_LEFT, 0x25},       {SDL_SCANCODE_UP, 0x26},
      {SDL_SCANCODE_RIGHT, 0x27},      {SDL_SCANCODE_DOWN, 0x28},
      {SDL_SCANCODE_HOME, 0x24},       {SDL_SCANCODE_END, 0x23},
      {SDL_SCANCODE_PAGEUP, 0x21},     {SDL_SCANCODE_PAGEDOWN, 0x22},
      {SDL_SCANCODE_INSERT, 0x2D},     {SDL_SCANCODE_DELETE, 0x2E},
      {SDL_SCANCODE_PRINTSCREEN, 0x2C}, {SDL_SCANCODE_PAUSE, 0x13},
      {SDL_SCANCODE_CAPSLOCK, 0x14},   {SDL_SCANCODE_NUMLOCKCLEAR, 0x90},
      {SDL_SCANCODE_SCROLLLOCK, 0x91}, {SDL_SCANCODE_APPLICATION, 0x5D},
      {SDL_SCANCODE_LSHIFT, 0x10},     {SDL_SCANCODE_RSHIFT, 0x10},
      {SDL_SCANCODE_LCTRL, 0x11},      {SDL_SCANCODE_RCTRL, 0x11},
      {SDL_SCANCODE_LALT, 0x12},       {SDL_SCANCODE_RALT, 0x12},
      {SDL_SCANCODE_LGUI, 0x5B},       {SDL_SCANCODE_RGUI, 0x5C},
      {SDL_SCANCODE_KP_0, 0x60},       {SDL_SCANCODE_KP_5, 0x65},
      {SDL_SCANCODE_KP_9, 0x69},       {SDL_SCANCODE_KP_PERIOD, 0x6E},
      {SDL_SCANCODE_KP_PLUS, 0x6B},    {SDL_SCANCODE_KP_MINUS, 0x6D},
      {SDL_SCANCODE_KP_MULTIPLY, 0x6A}, {SDL_SCANCODE_KP_DIVIDE, 0x6F},
      {SDL_SCANCODE_VOLUMEUP, 0xAF},   {SDL_SCANCODE_AUDIOPLAY, 0xB3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(SDL_GetScancodeName(c.scancode));
    // Num Lock is passed as on because the table expects keypad digits: with it off, keypad 0
    // would give 0x2D instead of 0x60.
    EXPECT_EQ(VirtualKeyFromScancode(c.scancode, true), c.key);
  }
}

TEST(SDLKeyboard, TheNamedKeysOfBindsAreReachable) {
  // Every key a bind names by a key name (not a mouse or controller button)
  // comes from some scancode.
  const char* names[] = {"F2", "F3", "F4", "Backtick", "Escape", "Return", "Space",
                         "Tab", "Numpad0", "NumpadPlus", "PageDown", "Shift", "Control",
                         "Alt", "Plus", "Minus", "Quote", "ScrollLock"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    VirtualKey wanted = qel::ui::ParseVirtualKey(name);
    // Zero is also the result for a scancode without a key. Without this check, a name that parsed
    // to zero would match the first such scancode and pass.
    ASSERT_NE(wanted, 0);
    bool found = false;
    // The search covers the whole scancode range and stops at the first match, since several
    // scancodes may share one key, as Return and keypad Enter do.
    for (int scancode = 0; scancode < SDL_NUM_SCANCODES && !found; ++scancode) {
      // Num Lock must be on here too, or Numpad0 (0x60) would not be found.
      found = VirtualKeyFromScancode(scancode, true) == wanted;
    }
    EXPECT_TRUE(found);
  }
}

// With Num Lock off, the keypad digits and period take the codes of the navigation keys: keypad 7
// changes from 0x67 to 0x24, the code of Home. Keypad 5 has no such twin among the arrows and
// gives 0x0C, the Clear key.
TEST(SDLKeyboard, KeypadGivesNavigationKeysWithNumLockOff) {
  struct Case {
    SDL_Scancode scancode;
    VirtualKey with_num_lock;
    VirtualKey without_num_lock;
  } cases[] = {
      {SDL_SCANCODE_KP_0, 0x60, 0x2D},      {SDL_SCANCODE_KP_1, 0x61, 0x23},
      {SDL_SCANCODE_KP_2, 0x62, 0x28},      {SDL_SCANCODE_KP_3, 0x63, 0x22},
      {SDL_SCANCODE_KP_4, 0x64, 0x25},      {SDL_SCANCODE_KP_5, 0x65, 0x0C},
      {SDL_SCANCODE_KP_6, 0x66, 0x27},      {SDL_SCANCODE_KP_7, 0x67, 0x24},
      {SDL_SCANCODE_KP_8, 0x68, 0x26},      {SDL_SCANCODE_KP_9, 0x69, 0x21},
      {SDL_SCANCODE_KP_PERIOD, 0x6E, 0x2E},
      // Keys that Num Lock does not change.
      {SDL_SCANCODE_KP_ENTER, 0x0D, 0x0D},  {SDL_SCANCODE_KP_PLUS, 0x6B, 0x6B},
      {SDL_SCANCODE_A, 0x41, 0x41},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(SDL_GetScancodeName(c.scancode));
    EXPECT_EQ(VirtualKeyFromScancode(c.scancode, true), c.with_num_lock);
    EXPECT_EQ(VirtualKeyFromScancode(c.scancode, false), c.without_num_lock);
  }
}

TEST(SDLKeyboard, ScancodesWithoutAKeyGiveZero) {
  // SDL_NUM_SCANCODES is one past the last valid index, so it and the negative values test both
  // ends of the range. The function takes a plain number and must answer zero for these instead of
  // reading outside a table.
  const int scancodes[] = {SDL_SCANCODE_UNKNOWN, SDL_SCANCODE_LANG1, SDL_SCANCODE_MODE,
                           SDL_NUM_SCANCODES, SDL_NUM_SCANCODES + 100, -1, -1000};
  for (int scancode : scancodes) {
    SCOPED_TRACE(scancode);
    EXPECT_EQ(VirtualKeyFromScancode(scancode, true), 0);
    EXPECT_EQ(VirtualKeyFromScancode(scancode, false), 0);
  }
}

TEST(SDLKeyboard, ModifierMasksGiveTheFourFlags) {
  struct Case {
    // The mask is a set of bits, so one value can raise several flags. The combined row mixes left
    // and right keys to show that each flag is found independently of the others.
    std::uint16_t keymod;
    bool shift, ctrl, alt, super;
  } cases[] = {
      {KMOD_NONE, false, false, false, false},
      {KMOD_LSHIFT, true, false, false, false},
      {KMOD_RSHIFT, true, false, false, false},
      {KMOD_LCTRL, false, true, false, false},
      {KMOD_RCTRL, false, true, false, false},
      {KMOD_LALT, false, false, true, false},
      {KMOD_RALT, false, false, true, false},
      // Only the left Windows key counts as super.
      {KMOD_LGUI, false, false, false, true},
      {KMOD_RGUI, false, false, false, false},
      {KMOD_LSHIFT | KMOD_RCTRL | KMOD_LALT | KMOD_LGUI, true, true, true, true},
      // Lock states are no modifiers.
      {KMOD_NUM | KMOD_CAPS | KMOD_SCROLL | KMOD_MODE, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keymod);
    Modifiers modifiers = ModifiersFromKeymod(c.keymod);
    // The flags are compared one by one, so a failure names the flag as well as the mask in the
    // trace.
    EXPECT_EQ(modifiers.shift, c.shift);
    EXPECT_EQ(modifiers.ctrl, c.ctrl);
    EXPECT_EQ(modifiers.alt, c.alt);
    EXPECT_EQ(modifiers.super, c.super);
  }
}

TEST(SDLKeyboard, ControlKeysGiveTheirCharactersWithoutCtrlOrAlt) {
  // The rows using this value rely on a default Modifiers having every flag off.
  Modifiers none;
  Modifiers shift;
  shift.shift = true;
  Modifiers ctrl;
  ctrl.ctrl = true;
  Modifiers alt;
  alt.alt = true;
  struct Case {
    VirtualKey key;
    Modifiers modifiers;
    // Zero means that the key gives no character. Return (0x0D) still gives a carriage return with
    // Shift held, but zero with Ctrl. The last row's 0x79 is the virtual key F10, not the letter
    // y.
    char16_t character;
  } cases[] = {
      {0x0D, none, u'\r'}, {0x09, none, u'\t'}, {0x08, none, u'\b'}, {0x1B, none, 0x1B},
      {0x0D, shift, u'\r'}, {0x0D, ctrl, 0}, {0x08, alt, 0},
      // Printable keys come through SDL's text input instead.
      {0x41, none, 0}, {0x20, none, 0}, {0x79, none, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(ControlCharacterForKey(c.key, c.modifiers), c.character);
  }
}

}  // namespace
