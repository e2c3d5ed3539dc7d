// The drivers this host offers the default input system: XInput through the
// layer over SDL's game controllers, SDL's game controllers directly, and
// the keyboard and mouse through SDL's windows.

#include <memory>

#include "input/mnk/mnk_input_driver.h"
#include "input/sdl/sdl_input_driver.h"
#include "input/xinput/xinput_input_driver.h"
#include "qel/input/input_system.h"

namespace qel::input {

InputDriverMakers HostInputDriverMakers() {
  InputDriverMakers makers;
  makers.xinput = [](ui::Window* window, std::size_t z_order) {
    return std::make_unique<xinput::XinputInputDriver>(window, z_order);
  };
  makers.sdl = [](ui::Window* window, std::size_t z_order) {
    return std::make_unique<sdl::SDLInputDriver>(window, z_order);
  };
  makers.mnk = [](ui::Window* window, std::size_t z_order) {
    return std::make_unique<mnk::MnkInputDriver>(window, z_order);
  };
  return makers;
}

}  // namespace qel::input
