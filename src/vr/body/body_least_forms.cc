// The body operations that are not built yet, each in its least form: no
// effect, false, zero or the identity. Each moves to the file of its own
// concern when it is built, and leaves this file.

#include "vr/body/body.h"

namespace sorvane::vr::body_ik {

// Render side.
void ClearGarmentTransferCaches() {}

}  // namespace sorvane::vr::body_ik
