#pragma once

// The synthetic input's part in XamInputGetState (qel/kernel/xam_input.h).

#include "qel/input/input_records.h"

namespace qel::kernel::xam::internal {

// Lays the synthetic pad over a state the input system filled, and plays one
// poll of the queued sequence or auto-tap cycle. The packet number becomes
// twice the sum of the devices' packet and the synthetic change counter,
// plus 1 while a step holds something, so it changes when either changes and
// stays when neither does. Under the synthetic-input lock.
void ApplySyntheticInput(input::X_INPUT_STATE& state);

}  // namespace qel::kernel::xam::internal
