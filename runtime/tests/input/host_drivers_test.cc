// The default input system with this host's drivers: the backend picks the
// controller driver, and a controller driver that cannot load its library
// leaves the keyboard-and-mouse and silent drivers.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "input/mnk/mnk_input_driver.h"
#include "input/nop/nop_input_driver.h"
#include "input/sdl/sdl_input_driver.h"
#include "input/xinput/xinput_input_driver.h"
#include "qel/input/input_system.h"
#include "qel_test/scoped_setting.h"

namespace {

using qel::input::InputDriver;
using qel::input::InputDriverMakers;
using qel::input::InputSystem;
using qel::input::xinput::XInputLibrary;

// Reduces each driver to a short name by its concrete type, in the system's list order, so one
// vector comparison checks both which drivers exist and their order.
std::vector<std::string> DriverKinds(const InputSystem& system) {
  std::vector<std::string> kinds;
  for (const auto& driver : system.drivers()) {
    const InputDriver* d = driver.get();
    if (dynamic_cast<const qel::input::xinput::XinputInputDriver*>(d)) {
      kinds.push_back("xinput");
    } else if (dynamic_cast<const qel::input::sdl::SDLInputDriver*>(d)) {
      kinds.push_back("sdl");
    } else if (dynamic_cast<const qel::input::mnk::MnkInputDriver*>(d)) {
      kinds.push_back("mnk");
    } else if (dynamic_cast<const qel::input::nop::NopInputDriver*>(d)) {
      kinds.push_back("silent");
    } else {
      // A type that matches none of the casts yields its implementation-defined type name, so the
      // failed comparison shows what turned up in the list.
      kinds.push_back(typeid(*d).name());
    }
  }
  return kinds;
}

TEST(HostInputDrivers, TheBackendChoosesTheControllerDriver) {
  struct Case {
    const char* backend;
    std::vector<std::string> kinds;
  } cases[] = {
      {"xinput", {"xinput", "mnk", "silent"}},
      {"sdl", {"sdl", "mnk", "silent"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend);
    // The setting has to be in place before the factory call below, because the backend is chosen
    // while the system is built.
    qel::test::ScopedSetting backend("input_backend", c.backend);
    std::unique_ptr<InputSystem> system = qel::input::CreateDefaultInputSystem(false);
    EXPECT_EQ(DriverKinds(*system), c.kinds);
  }
}

// Covers a loader that yields nothing and one that yields a library lacking an entry point. Both
// must cost the system its controller driver only.
TEST(HostInputDrivers, AnXInputLibraryThatFailsLeavesTheOtherDrivers) {
  struct Case {
    const char* name;
    qel::input::xinput::XInputLoader loader;
  } cases[] = {
      {"no library", [] { return std::optional<XInputLibrary>(); }},
      {"no XInputSetState",
       [] {
         // On a host where the real library does not load, the optional stays empty and this case
         // becomes the same as the first.
         std::optional<XInputLibrary> library = qel::input::xinput::LoadXInputLibrary();
         if (library) library->set_state = nullptr;
         return library;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputDriverMakers makers = qel::input::HostInputDriverMakers();
    // Only the xinput maker is swapped, so the mnk maker stays the host's own. The init capture
    // copies the loader, which frees the maker from the case array.
    makers.xinput = [loader = c.loader](qel::ui::Window* window, std::size_t z_order) {
      return std::make_unique<qel::input::xinput::XinputInputDriver>(
          window, z_order, loader, [] { return std::uint64_t{0}; });
    };
    // The maker set is shared by the whole process. It is put back as soon as the factory has run,
    // since the drivers exist by then and the makers are no longer needed.
    InputDriverMakers previous = qel::input::ReplaceInputDriverMakers(std::move(makers));
    std::unique_ptr<InputSystem> system = qel::input::CreateDefaultInputSystem(false);
    qel::input::ReplaceInputDriverMakers(std::move(previous));
    EXPECT_EQ(DriverKinds(*system), (std::vector<std::string>{"mnk", "silent"}));
  }
}

}  // namespace
