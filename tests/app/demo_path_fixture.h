#pragma once

// A runtime whose input system has one scripted pad, for the demo path's
// tests: what the automation queues is read back as the game reads it, by
// calling XamInputGetState; the presence context and the demo path's state
// are reset around each test.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "app/app_state.h"
#include "app/demo_path.h"
#include "capture/capture_state.h"
#include "capture/hooks/demo_path_hooks.h"
#include "qel/core/cvar.h"
#include "qel/input/input_records.h"
#include "qel/input/input_system.h"
#include "qel/kernel/guest_presence.h"
#include "qel/kernel/xam_input.h"
#include "qel/memory/xmemory.h"
#include "qel_test/guest_export_call.h"
#include "qel_test/guest_runtime.h"
#include "qel_test/scripted_input_driver.h"

namespace sorvane::demo_path::test {

class DemoPathTestBase : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    ASSERT_NE(driver_, nullptr);
    record_ = guest_.memory().SystemHeapAlloc(0x40);
    ASSERT_NE(record_, 0u);
    ResetAppStateForTesting();
    native_scene::ResetCaptureStateForTesting();
    qel::kernel::xam::ClearSyntheticInput();
    driver_->Connect(0, 0, {});
  }
  void TearDown() override {
    ResetAppStateForTesting();
    native_scene::ResetCaptureStateForTesting();
    qel::kernel::xam::ClearSyntheticInput();
    SetPresence(0);
    qel::cvar::ResetAllToDefaults();
  }

  static void SetPresence(std::uint32_t value) {
    qel::kernel::guest_presence::NotifyContext(0, qel::kernel::guest_presence::kPresenceContextId,
                                               value);
  }

  // One XamInputGetState of user 0, as the game polls its pad.
  qel::test::Pad Poll() {
    EXPECT_EQ(qel::test::CallGuestExport(guest_.memory(), "XamInputGetState", {0, 1, record_}),
              0u);
    qel::input::X_INPUT_STATE state;
    std::memcpy(&state, guest_.memory().TranslateVirtual(record_), sizeof(state));
    return qel::test::PadOf(state.gamepad);
  }
  // Polls while the pad reads `pad`: how many polls it lasted (at most
  // `limit`).
  int PollsOf(const qel::test::Pad& pad, int limit = 64) {
    int polls = 0;
    while (polls < limit && Poll() == pad) ++polls;
    return polls;
  }

  qel::test::ScriptedInputDriver* driver_ = nullptr;
  qel::test::GuestRuntime guest_{qel::test::GuestRuntime::Kernel::kBare, [this](bool) {
                                   auto system = std::make_unique<qel::input::InputSystem>(nullptr);
                                   auto driver =
                                       std::make_unique<qel::test::ScriptedInputDriver>("pad");
                                   driver_ = driver.get();
                                   system->AddDriver(std::move(driver));
                                   return system;
                                 }};
  std::uint32_t record_ = 0;
};

}  // namespace sorvane::demo_path::test
