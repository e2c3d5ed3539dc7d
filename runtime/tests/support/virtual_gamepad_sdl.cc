#include <SDL2/SDL.h>

#include <utility>

#include "qel_test/virtual_gamepad.h"

namespace qel::test {

VirtualGamepad::VirtualGamepad(std::string name) : name_(std::move(name)) {
  if (SDL_InitSubSystem(SDL_INIT_JOYSTICK) != 0) {
    error_ = std::string("SDL joysticks: ") + SDL_GetError();
    return;
  }
  joystick_subsystem_ = true;
  SDL_VirtualJoystickDesc desc{};
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  desc.naxes = SDL_CONTROLLER_AXIS_MAX;
  desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
  desc.button_mask = (1u << SDL_CONTROLLER_BUTTON_MAX) - 1;
  desc.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
  desc.name = name_.c_str();
  desc.userdata = this;
  desc.Rumble = &VirtualGamepad::OnRumble;
  const int device_index = SDL_JoystickAttachVirtualEx(&desc);
  if (device_index < 0) {
    error_ = std::string("attaching a virtual joystick: ") + SDL_GetError();
    return;
  }
  joystick_ = SDL_JoystickOpen(device_index);
  if (!joystick_) error_ = std::string("opening the virtual joystick: ") + SDL_GetError();
}

VirtualGamepad::~VirtualGamepad() {
  Detach();
  if (joystick_subsystem_) SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
}

void VirtualGamepad::Detach() {
  if (!joystick_) return;
  const SDL_JoystickID id = SDL_JoystickInstanceID(joystick_);
  SDL_JoystickClose(joystick_);
  joystick_ = nullptr;
  for (int index = 0; index < SDL_NumJoysticks(); ++index) {
    if (SDL_JoystickGetDeviceInstanceID(index) == id) {
      SDL_JoystickDetachVirtual(index);
      break;
    }
  }
}

std::int32_t VirtualGamepad::instance_id() const {
  return joystick_ ? SDL_JoystickInstanceID(joystick_) : -1;
}

int VirtualGamepad::player_index() const {
  return joystick_ ? SDL_JoystickGetPlayerIndex(joystick_) : -1;
}

void VirtualGamepad::SetPlayerIndex(int player_index) {
  if (joystick_) SDL_JoystickSetPlayerIndex(joystick_, player_index);
}

void VirtualGamepad::SetButton(int button, bool down) {
  if (joystick_) SDL_JoystickSetVirtualButton(joystick_, button, down ? 1 : 0);
}

void VirtualGamepad::SetAxis(int axis, std::int16_t value) {
  if (joystick_) SDL_JoystickSetVirtualAxis(joystick_, axis, value);
}

std::vector<VirtualGamepad::Rumble> VirtualGamepad::rumbles() const {
  std::lock_guard lock(mutex_);
  return rumbles_;
}

int VirtualGamepad::OnRumble(void* userdata, std::uint16_t low, std::uint16_t high) {
  auto* self = static_cast<VirtualGamepad*>(userdata);
  std::lock_guard lock(self->mutex_);
  self->rumbles_.push_back({low, high});
  return 0;
}

}  // namespace qel::test
