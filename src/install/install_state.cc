#include "install/install_state.h"

#include <new>

#include "install/install_state_owner.h"

namespace sorvane {

InstallState& GetInstallState() {
  static InstallState state;
  return state;
}

void ResetInstallStateForTesting() {
  // Made again in place: a member added to the owner is reset with it.
  InstallState& state = GetInstallState();
  state.~InstallState();
  ::new (static_cast<void*>(&state)) InstallState();
}

}  // namespace sorvane
