#pragma once

// The VR bridge as the application shell installs it. The OpenXR session,
// the views and the controllers come with the VR work; until then only the
// recentre bind exists.

namespace qel::input {
class InputSystem;
}  // namespace qel::input

namespace sorvane::vr {

// Registers "bind_sorvane_vr_recenter" (Ctrl+F8); the application's
// UnregisterBinds removes it.
void Install(qel::input::InputSystem* input_system);

// Recentre requests since start (the headset session reads them).
int RecenterRequests();

}  // namespace sorvane::vr
