/*
 * Checks the mapping between key names and key codes in both directions. Two names can share a
 * code, as Return and NumpadEnter share 0x0D, so the reverse lookup has to settle on one of them.
 * The round trip therefore runs from code to name and back to code, not from name to name. Code 0
 * and the empty string stand for "no key".
 */
#include <gtest/gtest.h>

#include <string>

#include "qel/ui/virtual_key.h"

namespace {

using qel::ui::ParseVirtualKey;
using qel::ui::VirtualKey;
using qel::ui::VirtualKeyToString;

TEST(VirtualKey, NamesGiveTheWindowsKeyCodes) {
  struct Case {
    const char* name;
    VirtualKey key;
  } cases[] = {
      {"F1", 0x70},          {"F10", 0x79},         {"F24", 0x87},       {"A", 0x41},
      {"Z", 0x5A},           {"0", 0x30},           {"9", 0x39},         {"Backtick", 0xC0},
      {"Minus", 0xBD},       {"Plus", 0xBB},        {"Comma", 0xBC},     {"Period", 0xBE},
      {"Semicolon", 0xBA},   {"Slash", 0xBF},       {"Backslash", 0xDC}, {"LBracket", 0xDB},
      {"RBracket", 0xDD},    {"Quote", 0xDE},       {"Escape", 0x1B},    {"Return", 0x0D},
      {"Space", 0x20},       {"Tab", 0x09},         {"Backspace", 0x08}, {"Delete", 0x2E},
      {"Insert", 0x2D},      {"Home", 0x24},        {"End", 0x23},       {"PageUp", 0x21},
      {"PageDown", 0x22},    {"Left", 0x25},        {"Right", 0x27},     {"Up", 0x26},
      {"Down", 0x28},        {"Shift", 0x10},       {"Control", 0x11},   {"Alt", 0x12},
      {"Numpad0", 0x60},     {"Numpad9", 0x69},     {"NumpadEnter", 0x0D},
      {"NumpadPlus", 0x6B},  {"NumpadMinus", 0x6D}, {"NumpadStar", 0x6A},
      {"NumpadSlash", 0x6F}, {"PrintScreen", 0x2C}, {"Pause", 0x13},     {"CapsLock", 0x14},
      {"NumLock", 0x90},     {"ScrollLock", 0x91},  {"Start", 0x5814},   {"Back", 0x5815},
      {"GamepadStart", 0x5814}, {"GamepadBack", 0x5815}, {"GamepadA", 0x5800},
      {"GamepadB", 0x5801},  {"LMB", 0x01},         {"RMB", 0x02},       {"MMB", 0x04},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseVirtualKey(c.name), c.key);
  }
  // The cases above are a sample of the names, so a name added or dropped elsewhere shows up here
  // and the number has to change with it.
  EXPECT_EQ(qel::ui::VirtualKeyNameCount(), 118u);
}

TEST(VirtualKey, UnknownAndMiscasedNamesGiveNoKey) {
  // Matching is exact in case and spacing. F25 and Numpad10 lie one past F24 and Numpad9, the ends
  // of their ranges.
  for (const char* name : {"", "f5", "ctrl", "Foo", "F25", "Numpad10", "return", " A"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ParseVirtualKey(name), 0);
  }
}

// 0x0D, 0x5814 and 0x5815 have two names each, and which one comes back depends on their order.
TEST(VirtualKey, CodesGiveTheirFirstName) {
  struct Case {
    VirtualKey key;
    const char* name;
  } cases[] = {
      {0x0D, "Return"}, {0x5814, "Start"}, {0x5815, "Back"}, {0x74, "F5"},
      {0xBB, "Plus"},   {0x01, "LMB"},     {0x00, ""},       {0xFF, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(VirtualKeyToString(c.key), c.name);
  }
}

TEST(VirtualKey, EveryNameRoundTripsToItsCode) {
  // An int can pass 0xFFFF and end the loop, which a 16-bit counter could not.
  for (int key = 1; key <= 0xFFFF; ++key) {
    std::string name = VirtualKeyToString(static_cast<VirtualKey>(key));
    if (name.empty()) continue;
    SCOPED_TRACE(name);
    EXPECT_EQ(ParseVirtualKey(name), key);
  }
}

}  // namespace
