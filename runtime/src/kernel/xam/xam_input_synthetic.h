#pragma once

// The synthetic input's part in XamInputGetState (qel/kernel/xam_input.h).

#include "qel/input/input_records.h"

namespace qel::kernel::xam::internal {

// Lays the synthetic pad over a state the input system filled, replaces its
// packet number by the synthetic change counter, and plays one poll of the
// queued sequence or auto-tap cycle. Under the synthetic-input lock.
void ApplySyntheticInput(input::X_INPUT_STATE& state);

}  // namespace qel::kernel::xam::internal
