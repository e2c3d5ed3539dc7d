#pragma once

// The VR bridge as the application shell installs it: once, in the post-setup
// step, before the native renderer's hook layer.

#include "renderer/hooks/vr_frame_link.h"

namespace qel::input {
class InputSystem;
}  // namespace qel::input

namespace sorvane::vr {

// With sorvane_vr on: fixes the bridge's run-long values (touch controls only
// with an input system, the world scale), clears player one's synthetic pad,
// registers the submission callback and the renderer's frame link, turns off
// the renderer features and the guest frame cap VR cannot show, and registers
// the "bind_sorvane_vr_recenter" (Ctrl+F8) and "bind_sorvane_vr_seated_mode"
// (F7) binds. With it off nothing at all happens.
void Install(qel::input::InputSystem* input_system);

// The whole table Install registers with the renderer: the frame loop's
// begin and the shared state's readers and setters. Nothing else registers
// or changes it, so the order of the installs beside Install does not matter.
native_scene::VrFrameLink RendererFrameLink();

}  // namespace sorvane::vr
