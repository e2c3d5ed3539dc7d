#pragma once

// The menu chord: the controller buttons that, held together, toggle the
// program's settings menu (setting menu_chord).

#include <cstdint>
#include <string_view>

namespace qel::input::internal {

// The button mask of a chord text: tokens separated by spaces, '+' or ',',
// letter case ignored; unknown tokens add nothing. 0 disables the chord
// (also for an empty or wholly unknown text). There is no token for the
// guide button or the triggers.
std::uint16_t ParseMenuChord(std::string_view text);

}  // namespace qel::input::internal
