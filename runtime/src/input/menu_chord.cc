/*
 * Turns a chord text into one button mask: the parser lower-cases and splits it, looks each token
 * up in a fixed table and ORs the bits together, keeping no state between calls.
 */
#include "input/menu_chord.h"

#include <string>

#include "qel/input/input_records.h"

namespace qel::input::internal {
namespace {

struct ChordToken {
  std::string_view name;
  std::uint16_t bits;
};

// Several names for back and start, as the different pads label them.
constexpr ChordToken kChordTokens[] = {
    {"a", kButtonA},
    {"b", kButtonB},
    {"x", kButtonX},
    {"y", kButtonY},
    {"lb", kButtonLeftShoulder},
    {"rb", kButtonRightShoulder},
    {"l3", kButtonLeftThumb},
    {"r3", kButtonRightThumb},
    {"back", kButtonBack},
    {"view", kButtonBack},
    {"select", kButtonBack},
    {"start", kButtonStart},
    {"menu", kButtonStart},
    {"dpad_up", kButtonDpadUp},
    {"dpad_down", kButtonDpadDown},
    {"dpad_left", kButtonDpadLeft},
    {"dpad_right", kButtonDpadRight},
};

// Compares exactly, so the caller must pass lower case; 0 for an unknown name leaves the mask
// unchanged.
std::uint16_t TokenBits(std::string_view token) {
  for (const ChordToken& entry : kChordTokens) {
    if (entry.name == token) return entry.bits;
  }
  return 0;
}

}  // namespace

std::uint16_t ParseMenuChord(std::string_view text) {
  std::uint16_t mask = 0;
  std::string token;
  auto end_token = [&] {
    if (!token.empty()) mask |= TokenBits(token);
    token.clear();
  };
  for (char c : text) {
    if (c == ' ' || c == '+' || c == ',') {
      end_token();
    } else {
      token.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  // No separator follows the last token, so it is ended here: "LB + Start" adds lb at the first
  // space and start only now.
  end_token();
  return mask;
}

}  // namespace qel::input::internal
