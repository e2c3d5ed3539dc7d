#pragma once

// A program run under a private X server whose message boxes are answered as
// a player's OK would: each top-level window of the given name gets the
// window manager's close request (SDL answers it as the default button).
// The windows are listed with xwininfo, which finds SDL's message box where
// xdotool's search does not. The test's thread only.

#include <filesystem>
#include <string>
#include <vector>

#include "qel_test/host_process.h"

namespace qel::test {

class XvfbDisplay;

// The top-level windows named exactly `name`; empty when xwininfo fails.
std::vector<unsigned long> TopLevelWindowsNamed(const std::filesystem::path& xwininfo,
                                                const std::string& name);

// Runs `program` with `args` until it ends (at most `limit` of answering),
// closing every window named `box_name` as it appears; `boxes_closed` counts
// them.
ProcessResult RunClosingMessageBoxes(XvfbDisplay& xvfb, const std::filesystem::path& xwininfo,
                                     const std::filesystem::path& program,
                                     const std::vector<std::string>& args,
                                     const std::string& box_name, int& boxes_closed);

}  // namespace qel::test
