#pragma once

// Paths inside the game data folder that the installers look up and write.
// The game's files come from a disc whose file system ignores case ("Data/
// WebKit" on the disc, "data/webkit" in the title update), while the host's
// may not: a path is matched against what already exists in any ASCII case,
// so the installers neither miss an existing file nor create a second
// folder that differs only in case.

#include <filesystem>
#include <string_view>

namespace sorvane {

// `root` joined with `relative` (components split at "/"): each component
// takes the name of an existing entry equal to it in ASCII case (an exact
// match first, else the first in name order); from the first component with
// no such entry on, the components are used as given. `root` itself is
// used as given.
std::filesystem::path FindPathInAnyCase(const std::filesystem::path& root,
                                        std::string_view relative);

// ASCII letters lowered byte by byte; other bytes unchanged.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace sorvane
