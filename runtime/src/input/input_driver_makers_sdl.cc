// The drivers this host offers the default input system.

#include "qel/input/input_system.h"

namespace qel::input {

InputDriverMakers HostInputDriverMakers() { return {}; }

}  // namespace qel::input
