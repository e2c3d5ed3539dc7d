#pragma once

// Whether a guest system dialog or overlay is shown: the XAM interface code
// counts the dialogs it shows, the XamIsUIActive export and the
// application's input callbacks ask. Any thread; the count is atomic.

#include <atomic>
#include <cstdint>

namespace qel::kernel::xam {

// XAM dialogs and overlays currently shown; raised when one is shown and
// lowered when it closes.
extern std::atomic<std::int32_t> xam_dialogs_shown_;

// True while at least one is shown.
bool plXamIsUIActive();

}  // namespace qel::kernel::xam
