// The riding camera offset of the render-owned body: how far the riding
// head placement moved the anchor this frame, so that the renderer moves its
// camera and both eye views with the upper body ("GPU Commands" thread,
// after Finalize).

#include "vr/body/board/riding_camera_offset.h"

#include "vr/body/body.h"
#include "vr/body/body_thread_state.h"

namespace sorvane::vr::body_ik {

bool ReadRenderBodyState(Matrix* out) {
  const BodyFrameState& f = ThreadBodyState().frame;
  if (!out || !f.active || !f.finalized || f.on_foot) return false;
  Matrix shift = kIdentityMatrix;
  shift.m[12] = f.riding_anchor_shift[0];
  shift.m[13] = f.riding_anchor_shift[1];
  shift.m[14] = f.riding_anchor_shift[2];
  *out = shift;
  return f.riding_anchor_shift_valid;
}

}  // namespace sorvane::vr::body_ik
