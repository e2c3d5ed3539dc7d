#pragma once

// The touch input on test clocks: the VR clock and the scene clock read one
// counter in nanoseconds, every record starts from its start value, and the
// park editor is on screen unless a test says otherwise.

#include <cstdint>

#include "renderer/overlay/radial_menu.h"
#include "renderer/renderer_state.h"
#include "scene/scene_clock.h"
#include "shared_state_fixture.h"
#include "vr/board_return.h"
#include "vr/touch_input.h"

namespace sorvane::vr::test {

inline std::uint64_t FakeTicks() { return static_cast<std::uint64_t>(fake_now.load()); }

class TouchInputTest : public SharedStateTest {
 protected:
  void SetUp() override {
    SharedStateTest::SetUp();
    native_scene::SetSceneTickSourceForTesting(&FakeTicks, 1'000'000'000);
    native_scene::ResetRendererStateForTesting();
    qel::kernel::xam::ClearSyntheticInput();
  }
  void TearDown() override {
    qel::kernel::xam::ClearSyntheticInput();
    native_scene::ResetRendererStateForTesting();
    native_scene::SetSceneTickSourceForTesting(nullptr, 0);
    SharedStateTest::TearDown();
  }

  static ControllerHand Rest() {
    ControllerHand h;
    h.active = true;
    return h;
  }
};

}  // namespace sorvane::vr::test
