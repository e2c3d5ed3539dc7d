#pragma once

// The render side's per-frame presentation gates: the frame context, the
// selection switch, the scene-ready gate, the presentation resets, the
// local skater's render flags and the riding air state.
//
// Threads: "GPU Commands" only; each reads or writes the calling thread's
// BodyThreadState.

#include "vr/body/body.h"

namespace sorvane::vr::body_ik {

void SetRenderFrameContext(bool presentation_stream);

void SetLocalSkaterSelectionSwitchAllowed(bool allowed);

void SetRenderOwnedSceneReady(bool ready);

void ResetRenderOwnedBodyPresentation();

void NotifyLocalPresentationReturn();

// Whether the skater's foot bones 20 and 24 rest on the deck this frame.
void SetLocalSkaterRenderFlags(bool foot_bone20_on_deck, bool foot_bone24_on_deck);

// The riding air state: `airborne`, with `air_begin_s` (else 0) when given.
bool GetPendingHeadingHint(double* air_begin_s);

}  // namespace sorvane::vr::body_ik
