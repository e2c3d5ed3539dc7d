#pragma once

// The VR bridge as the application shell installs it: once, in the post-setup
// step, before the native renderer's hook layer.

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

}  // namespace sorvane::vr
