// The packet number the guest reads through XamInputGetState over the host's
// drivers: an SDL virtual controller through the SDL driver and through the
// XInput-style driver, and the keyboard-and-mouse driver over a fake window.
// A title skips a state whose packet number it has seen, so every change of
// the pad or of the synthetic input must change the number, and a poll that
// changes nothing must keep it.

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "input/mnk/mnk_input_driver.h"
#include "input/mnk/pointer_control.h"
#include "input/sdl/sdl_input_driver.h"
#include "input/xinput/xinput_input_driver.h"
#include "qel/input/input_records.h"
#include "qel/input/input_system.h"
#include "qel/kernel/xam_input.h"
#include "qel/memory/xmemory.h"
#include "qel/ui/ui_event.h"
#include "qel/ui/window.h"
#include "qel_test/guest_export_call.h"
#include "qel_test/guest_runtime.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/scripted_input_driver.h"
#include "qel_test/ui_fakes.h"
#include "qel_test/virtual_gamepad.h"

namespace {

namespace xam = qel::kernel::xam;
using qel::input::InputDriver;
using qel::input::X_INPUT_STATE;
using qel::test::GuestRuntime;
using qel::test::Pad;
using qel::test::PadOf;
using qel::test::VirtualGamepad;
using qel::ui::KeyEvent;
using qel::ui::MouseEvent;

constexpr std::uint16_t kA = 0x1000;
constexpr std::uint16_t kB = 0x2000;
constexpr std::uint16_t kX = 0x4000;

struct Seen {
  std::uint32_t packet_number;
  Pad pad;
};

// A guest runtime whose input system holds one host driver, polled for user
// 0 through the export on guest memory.
class GuestInputTest : public testing::Test {
 protected:
  void StartGuest(std::function<std::unique_ptr<InputDriver>()> make_driver,
                  qel::ui::Window* window) {
    xam::ClearSyntheticInput();
    guest_ = std::make_unique<GuestRuntime>(
        GuestRuntime::Kernel::kBare, [make_driver, window](bool) {
          auto system = std::make_unique<qel::input::InputSystem>(nullptr);
          std::unique_ptr<InputDriver> driver = make_driver();
          EXPECT_EQ(driver->Setup(), 0u);
          system->AddDriver(std::move(driver));
          if (window) system->AttachWindow(window);
          return system;
        });
    ASSERT_TRUE(guest_->ok());
    record_ = guest_->memory().SystemHeapAlloc(0x20);
    ASSERT_NE(record_, 0u);
  }

  // The guest's runtime goes before the window and the pads it uses.
  void TearDown() override {
    guest_.reset();
    xam::ClearSyntheticInput();
  }

  Seen Poll() {
    EXPECT_EQ(qel::test::CallGuestExport(guest_->memory(), "XamInputGetState", {0, 1, record_}),
              0u);
    X_INPUT_STATE state;
    std::memcpy(&state, guest_->memory().TranslateVirtual(record_), sizeof(state));
    return {state.packet_number, PadOf(state.gamepad)};
  }

  // A poll after a change: a new packet number, which the next poll keeps.
  Seen PollChanged(std::uint32_t previous) {
    const Seen seen = Poll();
    EXPECT_NE(seen.packet_number, previous);
    EXPECT_EQ(Poll().packet_number, seen.packet_number) << "a second poll changed it";
    return seen;
  }

  // The synthetic pad and a queued step, while the devices keep their packet.
  void ExpectSyntheticInputChangesThePacket() {
    std::uint32_t last = Poll().packet_number;
    EXPECT_EQ(Poll().packet_number, last);
    xam::SetSyntheticGamepadState({.buttons = kX});
    Seen seen = PollChanged(last);
    EXPECT_EQ(seen.pad.buttons & kX, kX);
    last = seen.packet_number;
    xam::SetSyntheticGamepadState({.buttons = kX});
    EXPECT_EQ(Poll().packet_number, last) << "the same synthetic pad again";

    xam::QueueSyntheticInput(kB, 2);
    const Seen held = Poll();
    EXPECT_NE(held.packet_number, last);
    EXPECT_EQ(held.pad.buttons & kB, kB);
    EXPECT_EQ(Poll().packet_number, held.packet_number) << "the step's second poll";
    const Seen released = PollChanged(held.packet_number);
    EXPECT_EQ(released.pad.buttons & kB, 0);
    xam::ClearSyntheticInput();
    PollChanged(released.packet_number);
  }

  std::unique_ptr<GuestRuntime> guest_;
  std::uint32_t record_ = 0;
};

enum class PadDriver { kSdl, kXInput };

// The pad goes through the real mapping of each driver; the rows build on
// each other.
class XamInputOnAVirtualPad : public GuestInputTest,
                              public testing::WithParamInterface<PadDriver> {
 protected:
  void SetUp() override {
    window_ = qel::ui::Window::Create(context_, "input", 64, 64);
    ASSERT_TRUE(window_);
    if (GetParam() == PadDriver::kSdl) {
      StartGuest([] { return std::make_unique<qel::input::sdl::SDLInputDriver>(nullptr, 0); },
                 window_.get());
    } else {
      qel::input::xinput::internal::ResetXInputBackoff();
      StartGuest(
          [] { return std::make_unique<qel::input::xinput::XinputInputDriver>(nullptr, 0); },
          nullptr);
    }
    // Plugged in once the drivers run, as the input tests do: a pad that is
    // there when the SDL driver starts makes ThreadSanitizer report SDL's
    // joystick and event-watch locks taken in both orders.
    pad_ = std::make_unique<VirtualGamepad>();
    ASSERT_TRUE(pad_->ok()) << pad_->error();
  }
  void TearDown() override {
    GuestInputTest::TearDown();
    qel::input::xinput::internal::ResetXInputBackoff();
  }

  qel::test::HeadlessAppContext context_;
  std::unique_ptr<qel::ui::Window> window_;
  std::unique_ptr<VirtualGamepad> pad_;
};

TEST_P(XamInputOnAVirtualPad, EveryChangeOfThePadIsANewPacketAndNothingElseIs) {
  struct Row {
    const char* name;
    void (*apply)(VirtualGamepad&);
    int (*field)(const Pad&);
    int expected;
    bool changes;
  } rows[] = {
      {"A down", [](VirtualGamepad& p) { p.SetButton(SDL_CONTROLLER_BUTTON_A, true); },
       [](const Pad& p) -> int { return p.buttons; }, kA, true},
      {"B down too", [](VirtualGamepad& p) { p.SetButton(SDL_CONTROLLER_BUTTON_B, true); },
       [](const Pad& p) -> int { return p.buttons; }, kA | kB, true},
      {"B down again", [](VirtualGamepad& p) { p.SetButton(SDL_CONTROLLER_BUTTON_B, true); },
       [](const Pad& p) -> int { return p.buttons; }, kA | kB, false},
      {"both up",
       [](VirtualGamepad& p) {
         p.SetButton(SDL_CONTROLLER_BUTTON_A, false);
         p.SetButton(SDL_CONTROLLER_BUTTON_B, false);
       },
       [](const Pad& p) -> int { return p.buttons; }, 0, true},
      {"left trigger", [](VirtualGamepad& p) { p.SetAxis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767); },
       [](const Pad& p) -> int { return p.left_trigger; }, 255, true},
      {"right trigger",
       [](VirtualGamepad& p) { p.SetAxis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767); },
       [](const Pad& p) -> int { return p.right_trigger; }, 255, true},
      {"left trigger released",
       [](VirtualGamepad& p) { p.SetAxis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768); },
       [](const Pad& p) -> int { return p.left_trigger; }, 0, true},
      {"left stick X", [](VirtualGamepad& p) { p.SetAxis(SDL_CONTROLLER_AXIS_LEFTX, -20000); },
       [](const Pad& p) -> int { return p.lx; }, -20000, true},
      {"left stick Y", [](VirtualGamepad& p) { p.SetAxis(SDL_CONTROLLER_AXIS_LEFTY, 32767); },
       [](const Pad& p) -> int { return p.ly; }, -32768, true},
      {"right stick X", [](VirtualGamepad& p) { p.SetAxis(SDL_CONTROLLER_AXIS_RIGHTX, 12345); },
       [](const Pad& p) -> int { return p.rx; }, 12345, true},
      {"right stick X by one",
       [](VirtualGamepad& p) { p.SetAxis(SDL_CONTROLLER_AXIS_RIGHTX, 12346); },
       [](const Pad& p) -> int { return p.rx; }, 12346, true},
      {"right stick X unchanged",
       [](VirtualGamepad& p) { p.SetAxis(SDL_CONTROLLER_AXIS_RIGHTX, 12346); },
       [](const Pad& p) -> int { return p.rx; }, 12346, false},
      {"right stick Y", [](VirtualGamepad& p) { p.SetAxis(SDL_CONTROLLER_AXIS_RIGHTY, -100); },
       [](const Pad& p) -> int { return p.ry; }, 99, true},
  };
  // The SDL driver opens the pad at its first poll.
  Poll();
  std::uint32_t last = Poll().packet_number;
  EXPECT_EQ(Poll().packet_number, last);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.apply(*pad_);
    const Seen seen = Poll();
    EXPECT_EQ(row.field(seen.pad), row.expected);
    if (row.changes) {
      EXPECT_NE(seen.packet_number, last);
    } else {
      EXPECT_EQ(seen.packet_number, last);
    }
    EXPECT_EQ(Poll().packet_number, seen.packet_number) << "a second poll changed it";
    last = seen.packet_number;
  }
}

TEST_P(XamInputOnAVirtualPad, SyntheticInputChangesThePacketOverThePad) {
  Poll();
  pad_->SetButton(SDL_CONTROLLER_BUTTON_A, true);
  EXPECT_EQ(Poll().pad.buttons, kA);
  ExpectSyntheticInputChangesThePacket();

  // The pad changes while a step holds, and again at the poll where it ends.
  std::uint32_t last = Poll().packet_number;
  xam::QueueSyntheticInput(kB, 2);
  Seen seen = Poll();
  EXPECT_EQ(seen.pad.buttons, kA | kB);
  EXPECT_NE(seen.packet_number, last);
  last = seen.packet_number;
  pad_->SetButton(SDL_CONTROLLER_BUTTON_A, false);
  seen = Poll();
  EXPECT_EQ(seen.pad.buttons, kB);
  EXPECT_NE(seen.packet_number, last);
  last = seen.packet_number;
  pad_->SetButton(SDL_CONTROLLER_BUTTON_A, true);
  seen = PollChanged(last);
  EXPECT_EQ(seen.pad.buttons, kA);
}

INSTANTIATE_TEST_SUITE_P(Drivers, XamInputOnAVirtualPad,
                         testing::Values(PadDriver::kSdl, PadDriver::kXInput),
                         [](const testing::TestParamInfo<PadDriver>& param) {
                           return std::string(param.param == PadDriver::kSdl ? "Sdl" : "XInput");
                         });

class FakePointer : public qel::input::mnk::PointerControl {
 public:
  bool AreButtonsSwapped() override { return false; }
  bool IsButtonDown(Button /*button*/) override { return true; }
  void MoveTo(qel::ui::Window& /*window*/, std::int32_t /*x*/, std::int32_t /*y*/) override {}
};

// The keyboard-and-mouse driver's own packet rises at every live poll, so
// while its window has the focus every poll is new; unfocused, it keeps its
// packet and only the synthetic input changes the number.
class XamInputOnKeyboardAndMouse : public GuestInputTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(window_.Open());
    StartGuest(
        [] {
          return std::make_unique<qel::input::mnk::MnkInputDriver>(
              nullptr, 0, std::make_unique<FakePointer>());
        },
        &window_);
  }

  void Key(std::uint16_t key, bool down) {
    KeyEvent e(&window_, key, 1, false, false, false, false, false);
    down ? window_.SendKeyDown(e) : window_.SendKeyUp(e);
  }

  qel::test::ScopedSetting mode_{"mnk_mode", "true"};
  qel::test::HeadlessAppContext context_;
  qel::test::FakeWindow window_{context_, "game", 1280, 720};
};

TEST_F(XamInputOnKeyboardAndMouse, KeysMotionAndSyntheticStepsAreNewPackets) {
  std::uint32_t last = Poll().packet_number;
  Key('W', true);
  Seen seen = Poll();
  EXPECT_EQ(seen.pad.ly, 32767);
  EXPECT_NE(seen.packet_number, last);
  last = seen.packet_number;
  MouseEvent move(&window_, MouseEvent::Button::kNone, 100, 100);
  window_.SendMouseMove(move);
  Poll();
  MouseEvent moved(&window_, MouseEvent::Button::kNone, 101, 100);
  window_.SendMouseMove(moved);
  seen = Poll();
  EXPECT_EQ(seen.pad.rx, 200);
  EXPECT_NE(seen.packet_number, last);
  last = seen.packet_number;

  // The driver's packet rises by one at each of these polls: the poll where
  // the step ends still reads as new.
  xam::QueueSyntheticInput(kA, 2);
  for (int poll = 1; poll <= 3; ++poll) {
    SCOPED_TRACE(poll);
    seen = Poll();
    EXPECT_EQ(seen.pad.buttons, poll <= 2 ? kA : 0);
    EXPECT_NE(seen.packet_number, last);
    last = seen.packet_number;
  }
  Key('W', false);
  seen = Poll();
  EXPECT_EQ(seen.pad.ly, 0);
  EXPECT_NE(seen.packet_number, last);
}

TEST_F(XamInputOnKeyboardAndMouse, AnIdleDriverKeepsThePacketUntilSyntheticInputChanges) {
  Key('D', true);
  const std::uint32_t live = Poll().packet_number;
  window_.ReportFocus(false);
  const Seen idle = Poll();
  EXPECT_EQ(idle.pad, Pad{});
  EXPECT_EQ(idle.packet_number, live) << "idle keeps the last live packet";
  EXPECT_EQ(Poll().packet_number, live);
  ExpectSyntheticInputChangesThePacket();
  window_.ReportFocus(true);
  const std::uint32_t last = Poll().packet_number;
  Key('D', true);
  EXPECT_EQ(Poll().pad.lx, 32767);
  EXPECT_NE(Poll().packet_number, last);
}

}  // namespace
