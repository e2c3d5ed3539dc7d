// The key-name table: every key a bind or key setting may name, with the
// Windows virtual-key code the keyboard events carry.

#include "qel/ui/virtual_key.h"

#include <string>
#include <unordered_map>

namespace qel::ui {
namespace {

struct KeyName {
  const char* name;
  VirtualKey key;
};

// Order matters where two names share a code: the row listed first is the one VirtualKeyToString
// gives back. Return stands before NumpadEnter, so 0x0D prints as Return, and Start stands before
// GamepadStart, so 0x5814 prints as Start. A new alias belongs below the name that should be
// shown.
constexpr KeyName kKeyNames[] = {
    {"F1", 0x70},  {"F2", 0x71},  {"F3", 0x72},  {"F4", 0x73},  {"F5", 0x74},  {"F6", 0x75},
    {"F7", 0x76},  {"F8", 0x77},  {"F9", 0x78},  {"F10", 0x79}, {"F11", 0x7A}, {"F12", 0x7B},
    {"F13", 0x7C}, {"F14", 0x7D}, {"F15", 0x7E}, {"F16", 0x7F}, {"F17", 0x80}, {"F18", 0x81},
    {"F19", 0x82}, {"F20", 0x83}, {"F21", 0x84}, {"F22", 0x85}, {"F23", 0x86}, {"F24", 0x87},
    {"A", 0x41},   {"B", 0x42},   {"C", 0x43},   {"D", 0x44},   {"E", 0x45},   {"F", 0x46},
    {"G", 0x47},   {"H", 0x48},   {"I", 0x49},   {"J", 0x4A},   {"K", 0x4B},   {"L", 0x4C},
    {"M", 0x4D},   {"N", 0x4E},   {"O", 0x4F},   {"P", 0x50},   {"Q", 0x51},   {"R", 0x52},
    {"S", 0x53},   {"T", 0x54},   {"U", 0x55},   {"V", 0x56},   {"W", 0x57},   {"X", 0x58},
    {"Y", 0x59},   {"Z", 0x5A},
    {"0", 0x30},   {"1", 0x31},   {"2", 0x32},   {"3", 0x33},   {"4", 0x34},
    {"5", 0x35},   {"6", 0x36},   {"7", 0x37},   {"8", 0x38},   {"9", 0x39},
    {"Backtick", 0xC0},  // the key left of 1 on a US layout
    {"Minus", 0xBD},
    {"Plus", 0xBB},  // the key that carries = and +
    {"Comma", 0xBC},
    {"Period", 0xBE},
    {"Semicolon", 0xBA},
    {"Slash", 0xBF},
    {"Backslash", 0xDC},
    {"LBracket", 0xDB},
    {"RBracket", 0xDD},
    {"Quote", 0xDE},
    {"Escape", 0x1B},
    {"Return", 0x0D},
    {"Space", 0x20},
    {"Tab", 0x09},
    {"Backspace", 0x08},
    {"Delete", 0x2E},
    {"Insert", 0x2D},
    {"Home", 0x24},
    {"End", 0x23},
    {"PageUp", 0x21},
    {"PageDown", 0x22},
    {"Left", 0x25},
    {"Right", 0x27},
    {"Up", 0x26},
    {"Down", 0x28},
    {"Shift", 0x10},
    {"Control", 0x11},
    {"Alt", 0x12},
    {"Numpad0", 0x60}, {"Numpad1", 0x61}, {"Numpad2", 0x62}, {"Numpad3", 0x63},
    {"Numpad4", 0x64}, {"Numpad5", 0x65}, {"Numpad6", 0x66}, {"Numpad7", 0x67},
    {"Numpad8", 0x68}, {"Numpad9", 0x69},
    {"NumpadEnter", 0x0D},  // Windows gives both Enter keys one code
    {"NumpadPlus", 0x6B},
    {"NumpadMinus", 0x6D},
    {"NumpadStar", 0x6A},
    {"NumpadSlash", 0x6F},
    {"PrintScreen", 0x2C},
    {"Pause", 0x13},
    {"CapsLock", 0x14},
    {"NumLock", 0x90},
    {"ScrollLock", 0x91},
    // XInput keystroke codes of the controller buttons.
    {"Start", 0x5814},
    {"Back", 0x5815},
    {"GamepadStart", 0x5814},
    {"GamepadBack", 0x5815},
    {"GamepadA", 0x5800},
    {"GamepadB", 0x5801},
    {"LMB", 0x01},
    {"RMB", 0x02},
    {"MMB", 0x04},
};

// Two lookups built from one table. The string_views point at the string literals in kKeyNames,
// which live as long as the program, so the maps hold no copies of the text.
struct KeyTables {
  std::unordered_map<std::string_view, VirtualKey> by_name;
  std::unordered_map<VirtualKey, std::string_view> by_key;  // first name of each code

  KeyTables() {
    for (const KeyName& entry : kKeyNames) {
      by_name.emplace(entry.name, entry.key);
      by_key.emplace(entry.key, entry.name);  // keeps the earlier name of a shared code
    }
  }
};

// Builds the maps on the first call and hands out the same const instance afterwards; C++ makes
// the initialization of a function-local static thread-safe.
const KeyTables& Tables() {
  static const KeyTables tables;
  return tables;
}

}  // namespace

// Gives 0 for a name the table lacks; no row uses code 0, so it cannot be mistaken for a key. The
// match is case-sensitive: "F1" gives 0x70 while "f1" gives 0.
VirtualKey ParseVirtualKey(std::string_view name) {
  const auto& by_name = Tables().by_name;
  auto it = by_name.find(name);
  return it == by_name.end() ? VirtualKey{0} : it->second;
}

// An unknown code gives an empty string. Parsing and printing do not always round-trip:
// GamepadBack parses to 0x5815, which prints as Back.
std::string VirtualKeyToString(VirtualKey key) {
  const auto& by_key = Tables().by_key;
  auto it = by_key.find(key);
  return it == by_key.end() ? std::string() : std::string(it->second);
}

// Counts rows, aliases included, so it exceeds the number of distinct codes.
std::size_t VirtualKeyNameCount() { return std::size(kKeyNames); }

}  // namespace qel::ui
