// The SDL game-controller driver over SDL virtual controllers, with the test
// thread as the UI thread of a headless application context (pumps run
// inline), and once with a guest thread polling through the UI loop.

#include "input/sdl/sdl_input_driver.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "qel/core/status.h"
#include "qel/input/input_records.h"
#include "qel/ui/window.h"
#include "qel_test/log_capture.h"
#include "qel_test/poll.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/scripted_input_driver.h"
#include "qel_test/temp_dir.h"
#include "qel_test/ui_fakes.h"
#include "qel_test/virtual_gamepad.h"

namespace {

using qel::X_ERROR_BAD_ARGUMENTS;
using qel::X_ERROR_DEVICE_NOT_CONNECTED;
using qel::X_ERROR_EMPTY;
using qel::input::X_INPUT_CAPABILITIES;
using qel::input::X_INPUT_KEYSTROKE;
using qel::input::X_INPUT_STATE;
using qel::input::X_INPUT_VIBRATION;
using qel::input::sdl::SDLInputDriver;
using qel::test::Pad;
using qel::test::PadOf;
using qel::test::ScopedSetting;
using qel::test::VirtualGamepad;

// Bits of the gamepad record's button field. The tests write the other bits out as numbers.
constexpr std::uint16_t kA = 0x1000;
constexpr std::uint16_t kB = 0x2000;
constexpr std::uint16_t kGuide = 0x0400;

// Holds one driver and any number of virtual pads. The test's thread counts as the UI thread, so a
// driver call pumps SDL inline and a change made to a pad shows in the very next poll.
class SDLInputDriverTest : public testing::Test {
 protected:
  void SetUp() override {
    window_ = qel::ui::Window::Create(context_, "input", 64, 64);
    ASSERT_TRUE(window_);
    // The driver reads its time from now_, so the key-repeat test can step through milliseconds
    // without sleeping.
    driver_ = std::make_unique<SDLInputDriver>(nullptr, 0, [this] { return now_.load(); });
    ASSERT_EQ(driver_->Setup(), 0u);
    driver_->OnWindowAvailable(window_.get());
  }

  // The driver is closed before the pads go, while both they and the window still exist.
  void TearDown() override {
    if (driver_) {
      qel::ui::UIEvent e(window_.get());
      driver_->OnClosing(e);
    }
    pads_.clear();
  }

  // The returned reference stays good when more pads are added, because growing the vector moves
  // the owning pointers and not the pads.
  VirtualGamepad& AddPad() {
    pads_.push_back(std::make_unique<VirtualGamepad>());
    EXPECT_TRUE(pads_.back()->ok()) << pads_.back()->error();
    return *pads_.back();
  }

  // A successful poll's state.
  X_INPUT_STATE Poll(std::uint32_t user_index) {
    X_INPUT_STATE state{};
    EXPECT_EQ(driver_->GetState(user_index, &state), 0u) << "user " << user_index;
    return state;
  }

  // For calls that are expected to fail: it hands back the result without recording a failure, as
  // Poll would.
  std::uint32_t Result(std::uint32_t user_index) {
    X_INPUT_STATE state{};
    return driver_->GetState(user_index, &state);
  }

  qel::test::HeadlessAppContext context_;
  std::unique_ptr<qel::ui::Window> window_;
  // Declared before driver_ because the driver's clock reads it; members are destroyed in reverse
  // order, so it outlives the driver.
  std::atomic<std::uint32_t> now_{1000};
  std::unique_ptr<SDLInputDriver> driver_;
  std::vector<std::unique_ptr<VirtualGamepad>> pads_;
};

TEST_F(SDLInputDriverTest, APadTakesItsPlayerIndexOrTheFirstFreeSlot) {
  VirtualGamepad& second = AddPad();
  // A pad with a player index takes the slot of that number. The other pad's -1 means it has none,
  // so it gets the lowest free slot, which is 0.
  second.SetPlayerIndex(2);
  VirtualGamepad& unnumbered = AddPad();
  unnumbered.SetPlayerIndex(-1);
  // The driver opens the pads at its first poll; buttons go down after.
  EXPECT_EQ(Result(2), 0u);
  second.SetButton(SDL_CONTROLLER_BUTTON_B, true);
  unnumbered.SetButton(SDL_CONTROLLER_BUTTON_A, true);

  EXPECT_EQ(PadOf(Poll(2).gamepad).buttons, kB);
  EXPECT_EQ(PadOf(Poll(0).gamepad).buttons, kA);
  // The driver writes the chosen slot back to the pad, which had no index before.
  EXPECT_EQ(unnumbered.player_index(), 0);
  EXPECT_EQ(Result(1), X_ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(Result(3), X_ERROR_DEVICE_NOT_CONNECTED);
  // Users run from 0 to 3. An empty slot is a missing device, while 4 is a bad argument.
  EXPECT_EQ(Result(4), X_ERROR_BAD_ARGUMENTS);
}

TEST_F(SDLInputDriverTest, AFifthPadIsClosedWithAWarningUntilASlotFrees) {
  qel::test::LogCapture capture;
  for (int i = 0; i < 5; ++i) AddPad();
  // The first of these polls opens the pads, and the other three must not repeat the warning about
  // the fifth.
  for (std::uint32_t user = 0; user < 4; ++user) EXPECT_EQ(Result(user), 0u) << user;
  EXPECT_EQ(capture.Count(spdlog::level::warn,
                          "SDL OnControllerDeviceAdded: Ignored. No free slots.", "core"),
            1);
  pads_[1]->Detach();
  // The fifth pad does not move up into the freed slot: it was closed when it was turned away.
  // Only a newly added pad takes the slot, as the next lines show.
  EXPECT_EQ(Result(1), X_ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_TRUE(capture.Contains("SDL OnControllerDeviceRemoved: Removed at player index 1."));
  VirtualGamepad& late = AddPad();
  late.SetPlayerIndex(-1);
  EXPECT_EQ(Result(1), 0u);
  late.SetButton(SDL_CONTROLLER_BUTTON_Y, true);
  EXPECT_EQ(PadOf(Poll(1).gamepad).buttons, 0x8000);
}

TEST_F(SDLInputDriverTest, AxesAndButtonsBecomeThePadsFields) {
  VirtualGamepad& pad = AddPad();
  // Makes the driver open the pad before its axes move.
  ASSERT_EQ(Result(0), 0u);
  struct Case {
    int axis;
    std::int16_t value;
    // Picks the field a case is about. Y axes are turned round as -1 - value, which maps 32767 to
    // -32768 and 100 to -101 and cannot overflow, as plain negation of -32768 would. Triggers are
    // scaled down by 128: 32767 gives 255, 128 gives 1 and 127 gives 0.
    int (*field)(const Pad&);
    int expected;
  } cases[] = {
      {SDL_CONTROLLER_AXIS_LEFTY, 32767, [](const Pad& p) -> int { return p.ly; }, -32768},
      {SDL_CONTROLLER_AXIS_LEFTY, -32768, [](const Pad& p) -> int { return p.ly; }, 32767},
      // SDL's rest is 0, which the inversion makes -1.
      {SDL_CONTROLLER_AXIS_LEFTY, 0, [](const Pad& p) -> int { return p.ly; }, -1},
      {SDL_CONTROLLER_AXIS_LEFTX, -1234, [](const Pad& p) -> int { return p.lx; }, -1234},
      {SDL_CONTROLLER_AXIS_RIGHTX, 77, [](const Pad& p) -> int { return p.rx; }, 77},
      {SDL_CONTROLLER_AXIS_RIGHTY, 100, [](const Pad& p) -> int { return p.ry; }, -101},
      {SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767,
       [](const Pad& p) -> int { return p.left_trigger; }, 255},
      // SDL spreads a virtual pad's full axis over its trigger range: these
      // give the trigger values 127 and 128.
      {SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32513,
       [](const Pad& p) -> int { return p.left_trigger; }, 0},
      {SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32511,
       [](const Pad& p) -> int { return p.right_trigger; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "axis " << c.axis << " = " << c.value);
    pad.SetAxis(c.axis, c.value);
    EXPECT_EQ(c.field(PadOf(Poll(0).gamepad)), c.expected);
  }
  const struct {
    int button;
    std::uint16_t bit;
  } buttons[] = {
      {SDL_CONTROLLER_BUTTON_A, 0x1000},           {SDL_CONTROLLER_BUTTON_X, 0x4000},
      {SDL_CONTROLLER_BUTTON_BACK, 0x0020},        {SDL_CONTROLLER_BUTTON_START, 0x0010},
      {SDL_CONTROLLER_BUTTON_LEFTSTICK, 0x0040},   {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 0x0200},
      {SDL_CONTROLLER_BUTTON_DPAD_LEFT, 0x0004},   {SDL_CONTROLLER_BUTTON_PADDLE1, 0x8000},
      {SDL_CONTROLLER_BUTTON_PADDLE2, 0x2000},     {SDL_CONTROLLER_BUTTON_PADDLE4, 0x1000},
  };
  // One button at a time, released before the next, because several share a bit: PADDLE4 gives the
  // same 0x1000 as A.
  for (const auto& b : buttons) {
    SCOPED_TRACE(b.button);
    pad.SetButton(b.button, true);
    EXPECT_EQ(PadOf(Poll(0).gamepad).buttons, b.bit);
    pad.SetButton(b.button, false);
    EXPECT_EQ(PadOf(Poll(0).gamepad).buttons, 0);
  }
}

TEST_F(SDLInputDriverTest, TheGuideButtonShowsOnlyWithPassThrough) {
  VirtualGamepad& pad = AddPad();
  X_INPUT_CAPABILITIES caps{};
  ASSERT_EQ(driver_->GetCapabilities(0, 0, &caps), 0u);
  // Every bit except 0x0400 and 0x0800. With the guide button passed through, 0x0400 is added and
  // the value becomes 0xF7FF.
  EXPECT_EQ(caps.gamepad.buttons, 0xF3FF);
  EXPECT_EQ(caps.type, 1);
  EXPECT_EQ(caps.flags, 0) << "a virtual pad is neither wireless nor short of buttons";
  EXPECT_EQ(caps.vibration.left_motor_speed, 0xFFFF);
  // MISC1 stands for the guide button too, so without the setting its press must leave no trace.
  pad.SetButton(SDL_CONTROLLER_BUTTON_MISC1, true);
  EXPECT_EQ(PadOf(Poll(0).gamepad).buttons, 0);
  pad.SetButton(SDL_CONTROLLER_BUTTON_MISC1, false);
  EXPECT_EQ(PadOf(Poll(0).gamepad).buttons, 0);
  {
    ScopedSetting guide("guide_button", "true");
    ASSERT_EQ(driver_->GetCapabilities(0, 0, &caps), 0u);
    EXPECT_EQ(caps.gamepad.buttons, 0xF7FF);
    pad.SetButton(SDL_CONTROLLER_BUTTON_GUIDE, true);
    EXPECT_EQ(PadOf(Poll(0).gamepad).buttons, kGuide);
    pad.SetButton(SDL_CONTROLLER_BUTTON_MISC1, true);
    // Two buttons now feed the same bit, which therefore looks the same as with one.
    EXPECT_EQ(PadOf(Poll(0).gamepad).buttons, kGuide);
  }
  // A release still clears the bit.
  pad.SetButton(SDL_CONTROLLER_BUTTON_MISC1, false);
  EXPECT_EQ(PadOf(Poll(0).gamepad).buttons, 0);
  // SDL holds back a guide release that follows its press within 250 ms,
  // and drops the next press until then.
  pad.SetButton(SDL_CONTROLLER_BUTTON_GUIDE, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Lets SDL deliver the release it held back, so that the next press is a new one. That press
  // must stay hidden, as the setting has gone out of scope.
  Poll(0);
  pad.SetButton(SDL_CONTROLLER_BUTTON_GUIDE, true);
  EXPECT_EQ(PadOf(Poll(0).gamepad).buttons, 0);
  EXPECT_EQ(driver_->GetCapabilities(0, 0, nullptr), X_ERROR_BAD_ARGUMENTS);
}

TEST_F(SDLInputDriverTest, ThePacketRisesWhenThePadChangesOrInputTurnsOnOrOff) {
  VirtualGamepad& pad = AddPad();
  bool active = true;
  driver_->set_is_active_callback([&] { return active; });
  // The starting number is taken as it comes, and the test checks the steps from there.
  const std::uint32_t first = Poll(0).packet_number;
  EXPECT_EQ(Poll(0).packet_number, first);
  pad.SetAxis(SDL_CONTROLLER_AXIS_LEFTX, 20000);
  X_INPUT_STATE state = Poll(0);
  EXPECT_EQ(state.packet_number, first + 1);
  EXPECT_EQ(PadOf(state.gamepad).lx, 20000);
  active = false;
  state = Poll(0);
  EXPECT_EQ(state.packet_number, first + 2);
  EXPECT_EQ(PadOf(state.gamepad), Pad{});
  // Turning input off counts once. A second poll in the same state leaves the number alone.
  EXPECT_EQ(Poll(0).packet_number, first + 2);
  // The program's UI still sees the pad.
  ASSERT_EQ(driver_->GetStateUi(0, &state), 0u);
  EXPECT_EQ(PadOf(state.gamepad).lx, 20000);
  active = true;
  state = Poll(0);
  // The pad itself has not moved since 20000; input turning on again is enough to raise the
  // number.
  EXPECT_EQ(state.packet_number, first + 3);
  EXPECT_EQ(PadOf(state.gamepad).lx, 20000);
}

TEST_F(SDLInputDriverTest, VibrationIsAPulseOfTheConfiguredLengthClampedToOneSecond) {
  using namespace std::chrono_literals;
  VirtualGamepad& pad = AddPad();
  ASSERT_EQ(Result(0), 0u);
  X_INPUT_VIBRATION vibration{};
  // The two motors get different speeds so that mixing them up would show.
  vibration.left_motor_speed = 0x1234;
  vibration.right_motor_speed = 0xFFFF;
  ScopedSetting duration("hid_sdl_rumble_duration_ms", "0");
  ASSERT_EQ(driver_->SetState(0, &vibration), 0u);
  // Ends the test if nothing was recorded, since back() on an empty list is undefined.
  ASSERT_FALSE(pad.rumbles().empty());
  EXPECT_EQ(pad.rumbles().back(), (VirtualGamepad::Rumble{0x1234, 0xFFFF}));
  // A pulse of 0 ms would never end; it lasts 1 ms.
  std::this_thread::sleep_for(20ms);
  // SDL ends a pulse whose time is up when it next updates its joysticks, and this poll causes
  // that update.
  Poll(0);
  EXPECT_EQ(pad.rumbles().back(), (VirtualGamepad::Rumble{0, 0}));

  ASSERT_TRUE(qel::cvar::SetFlagByName("hid_sdl_rumble_duration_ms", "5000"));
  ASSERT_EQ(driver_->SetState(0, &vibration), 0u);
  EXPECT_EQ(pad.rumbles().back(), (VirtualGamepad::Rumble{0x1234, 0xFFFF}));
  // Just past the one-second limit and far from the 5 seconds asked for, so a stop seen here comes
  // from the clamp.
  std::this_thread::sleep_for(1100ms);
  Poll(0);
  EXPECT_EQ(pad.rumbles().back(), (VirtualGamepad::Rumble{0, 0})) << "not held 5 s";

  // Starts a new pulse so that there is something to stop. No time passes and no poll runs before
  // the check, so the zero speeds themselves must have ended it.
  vibration.left_motor_speed = 9;
  ASSERT_EQ(driver_->SetState(0, &vibration), 0u);
  vibration.left_motor_speed = 0;
  vibration.right_motor_speed = 0;
  ASSERT_EQ(driver_->SetState(0, &vibration), 0u);
  EXPECT_EQ(pad.rumbles().back(), (VirtualGamepad::Rumble{0, 0})) << "stopped at once";
  EXPECT_EQ(driver_->SetState(1, &vibration), X_ERROR_DEVICE_NOT_CONNECTED);
}

// One call of GetKeystroke: the clock, the pad's state at that moment and what should come back.
// Here `ly` is positive upward, and `key` and `flags` are compared just when `result` is 0.
struct KeyStep {
  std::uint32_t now;
  std::uint16_t buttons;
  std::int16_t lx;
  std::int16_t ly;
  std::uint32_t result;
  std::uint16_t key;
  std::uint16_t flags;
};

// Flag 1 is a press, 2 a release and 5 a repeated press. A repeat needs more than the full delay:
// after the press at 1000 nothing comes at 1400 but one does at 1401, and the next comes at 1502,
// not 1501. Each call gives one keystroke, so A and B pressed together take two calls. A stick
// that changes direction first releases the old key (1509) and then presses the new one (1510).
TEST_F(SDLInputDriverTest, HeldKeysRepeatAfter400MsThenEvery100) {
  VirtualGamepad& pad = AddPad();
  ASSERT_EQ(Result(0), 0u);
  const KeyStep steps[] = {
      {1000, kA, 0, 0, 0, 0x5800, 0x0001},
      {1001, kA, 0, 0, X_ERROR_EMPTY, 0, 0},
      {1400, kA, 0, 0, X_ERROR_EMPTY, 0, 0},
      {1401, kA, 0, 0, 0, 0x5800, 0x0005},
      {1501, kA, 0, 0, X_ERROR_EMPTY, 0, 0},
      {1502, kA, 0, 0, 0, 0x5800, 0x0005},
      {1503, 0, 0, 0, 0, 0x5800, 0x0002},
      {1504, kA | kB, 0, 0, 0, 0x5800, 0x0001},
      {1505, kA | kB, 0, 0, 0, 0x5801, 0x0001},
      {1506, 0, 0, 0, 0, 0x5800, 0x0002},
      {1507, 0, 0, 0, 0, 0x5801, 0x0002},
      {1508, 0, 0, 30000, 0, 0x5820, 0x0001},
      {1509, 0, 25000, 30000, 0, 0x5820, 0x0002},
      {1510, 0, 25000, 30000, 0, 0x5825, 0x0001},
      {1511, 0, 0, 0, 0, 0x5825, 0x0002},
      {1512, 0, 0, 0, X_ERROR_EMPTY, 0, 0},
  };
  for (const KeyStep& s : steps) {
    SCOPED_TRACE(s.now);
    // The clock and the pad are both set before the call, so the keystroke is judged at this
    // step's time.
    now_ = s.now;
    pad.SetButton(SDL_CONTROLLER_BUTTON_A, s.buttons & kA);
    pad.SetButton(SDL_CONTROLLER_BUTTON_B, s.buttons & kB);
    pad.SetAxis(SDL_CONTROLLER_AXIS_LEFTX, s.lx);
    // SDL's Y grows downward.
    pad.SetAxis(SDL_CONTROLLER_AXIS_LEFTY, static_cast<std::int16_t>(-s.ly));
    X_INPUT_KEYSTROKE key{};
    ASSERT_EQ(driver_->GetKeystroke(0, 0, &key), s.result);
    if (s.result != 0) continue;
    EXPECT_EQ(key.virtual_key, s.key);
    EXPECT_EQ(key.flags, s.flags);
    EXPECT_EQ(key.user_index, 0);
    EXPECT_EQ(key.unicode, 0);
    EXPECT_EQ(key.hid_code, 0);
  }
}

TEST_F(SDLInputDriverTest, AnyUserScansTheSlotsInOrder) {
  X_INPUT_KEYSTROKE key{};
  // 255 asks for any user. With no pads that is merely empty, while asking for user 1 by number
  // reports a missing device.
  EXPECT_EQ(driver_->GetKeystroke(255, 0, &key), X_ERROR_EMPTY);
  EXPECT_EQ(driver_->GetKeystroke(1, 0, &key), X_ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(driver_->GetKeystroke(4, 0, &key), X_ERROR_BAD_ARGUMENTS);
  EXPECT_EQ(driver_->GetKeystroke(255, 0, nullptr), X_ERROR_BAD_ARGUMENTS);
  // Added in the reverse order of their slots, so the scan below can give 1 and then 3 just by
  // following slot numbers and not the order of arrival.
  VirtualGamepad& third = AddPad();
  third.SetPlayerIndex(3);
  VirtualGamepad& first = AddPad();
  first.SetPlayerIndex(1);
  // Has the driver open both pads before any button goes down.
  ASSERT_EQ(driver_->GetKeystroke(255, 0, &key), X_ERROR_EMPTY);
  third.SetButton(SDL_CONTROLLER_BUTTON_A, true);
  first.SetButton(SDL_CONTROLLER_BUTTON_A, true);
  for (std::uint8_t user : {1, 3}) {
    SCOPED_TRACE(user);
    ASSERT_EQ(driver_->GetKeystroke(255, 0, &key), 0u);
    EXPECT_EQ(key.user_index, user);
    EXPECT_EQ(key.virtual_key, 0x5800);
  }
  // Each press was reported once, and no time has passed on the test's clock for a repeat.
  EXPECT_EQ(driver_->GetKeystroke(255, 0, &key), X_ERROR_EMPTY);
  // Inactive input releases the held keys.
  driver_->set_is_active_callback([] { return false; });
  // The button is still down on the pad, yet its release is reported because the driver now treats
  // the pad as empty.
  ASSERT_EQ(driver_->GetKeystroke(3, 0, &key), 0u);
  EXPECT_EQ(key.flags, 0x0002);
}

// Builds its own driver for each case because the subject is what happens while one starts. The
// setting and the log capture have to be in place before that.
TEST(SDLInputDriverMappings, TheMappingFileIsLoadedWhenSdlStarts) {
  qel::test::TempDir folder;
  const std::string file =
      folder.WriteFile("pads.txt",
                       "0300000051c0000017e5000042010000,Test Pad,a:b0,b:b1,platform:Linux,\n")
          .string();
  struct Case {
    std::string setting;
    spdlog::level::level_enum level;
    std::string line;
  } cases[] = {
      {file, spdlog::level::info, "SDL GameControllerDB: loaded 1 mappings."},
      {(folder / "missing.txt").string(), spdlog::level::warn,
       "SDL GameControllerDB: file '" + (folder / "missing.txt").string() + "' does not exist."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    ScopedSetting mappings("hid_mappings_file", c.setting);
    qel::test::LogCapture capture;
    qel::test::HeadlessAppContext context;
    std::unique_ptr<qel::ui::Window> window = qel::ui::Window::Create(context, "input", 64, 64);
    SDLInputDriver driver(nullptr, 0);
    driver.OnWindowAvailable(window.get());
    EXPECT_EQ(capture.Count(c.level, c.line, "core"), 1);
    // A missing file costs a warning and nothing more; the driver still starts in both cases.
    EXPECT_EQ(capture.Count(spdlog::level::info, "SDL input driver initialized successfully"), 1);
    qel::ui::UIEvent e(window.get());
    // Closes this driver so that the next case starts SDL again and reads its own file.
    driver.OnClosing(e);
  }
}

// Setup succeeds without a window, but the driver then acts as if no pad were connected. Even user
// 3 gets that answer, and any user gets an empty one.
TEST(SDLInputDriverWithoutWindow, AnswersNothing) {
  SDLInputDriver driver(nullptr, 0);
  ASSERT_EQ(driver.Setup(), 0u);
  X_INPUT_STATE state{};
  EXPECT_EQ(driver.GetState(0, &state), X_ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(driver.GetStateUi(3, &state), X_ERROR_DEVICE_NOT_CONNECTED);
  X_INPUT_KEYSTROKE key{};
  EXPECT_EQ(driver.GetKeystroke(255, 0, &key), X_ERROR_EMPTY);
}

// A guest thread polls while the test's thread runs the UI loop, which does
// every pump.
TEST(SDLInputDriverThreads, AGuestThreadSeesPadsThroughTheUiLoop) {
  // The test's thread owns the context and later runs its loop; the guest thread's driver calls
  // depend on that loop being served.
  qel::test::HeadlessAppContext context;
  std::unique_ptr<qel::ui::Window> window = qel::ui::Window::Create(context, "input", 64, 64);
  ASSERT_TRUE(window);
  SDLInputDriver driver(nullptr, 0);
  driver.OnWindowAvailable(window.get());
  VirtualGamepad pad;
  ASSERT_TRUE(pad.ok()) << pad.error();
  std::atomic<bool> seen{false};
  std::thread guest([&] {
    bool pressed = false;
    seen = qel::test::PollUntil([&] {
      X_INPUT_STATE state{};
      const std::uint32_t result = driver.GetState(0, &state);
      // Once the driver has the pad open, its button goes down.
      if (result == 0 && !pressed) {
        // Done once, after the first successful poll, so the press reaches a pad the driver has
        // open. The guest then goes on polling until the button shows.
        pad.SetButton(SDL_CONTROLLER_BUTTON_X, true);
        pressed = true;
      }
      return result == 0 && state.gamepad.buttons == 0x4000;
    });
    // The loop has to be ended on the UI thread, so the guest asks for it there. This also happens
    // when PollUntil gives up, so a driver that sees nothing fails the test and does not hang it.
    context.CallInUIThread([&context] { context.QuitFromUIThread(); });
  });
  context.RunMainMessageLoop();
  // The guest uses the driver, the pad and `seen`, so it must have finished before the result is
  // read and the driver closed.
  guest.join();
  EXPECT_TRUE(seen);
  qel::ui::UIEvent e(window.get());
  driver.OnClosing(e);
}

// A game started with its pad already plugged in: SDL announces the pad
// while the driver starts, and then a player presses buttons while a guest
// thread polls and the test's thread runs the UI loop. SDL sends pad events
// holding its joystick lock and then its event-watch lock; the driver must
// never take them the other way round (ThreadSanitizer reports an
// inversion as a lock-order-inversion).
class SDLInputDriverPluggedAtStartTest : public testing::Test {
 protected:
  // What the guest thread's last poll of user 0 gave: the result in the
  // high half, the buttons in the low, so both come from one poll.
  static std::uint64_t Seen(std::uint32_t result, std::uint16_t buttons) {
    // A successful poll with A down is 0x1000; a result of 1 with no buttons would be 0x100000000.
    // One atomic value cannot mix the result of one poll with the buttons of another.
    return (std::uint64_t{result} << 32) | buttons;
  }

  void SetUp() override {
    window_ = qel::ui::Window::Create(context_, "input", 64, 64);
    ASSERT_TRUE(window_);
    // Plugged in before the driver is made, which is the point of this fixture. SetUp makes no
    // poll, so the guest thread's is the first.
    pad_ = std::make_unique<VirtualGamepad>();
    ASSERT_TRUE(pad_->ok()) << pad_->error();
    driver_ = std::make_unique<SDLInputDriver>(nullptr, 0);
    driver_->OnWindowAvailable(window_.get());
  }

  void TearDown() override {
    qel::ui::UIEvent e(window_.get());
    driver_->OnClosing(e);
    driver_.reset();
    pad_.reset();
  }

  // Runs `player` on a thread of its own while a guest thread polls, until
  // the player returns; false when a state it waited for never came.
  bool Play(const std::function<bool()>& player) {
    std::atomic<bool> stop{false};
    std::thread guest([&] {
      while (!stop.load()) {
        X_INPUT_STATE state{};
        const std::uint32_t result = driver_->GetState(0, &state);
        // A failed poll stores 0 for the buttons, so a missing pad has one value to compare with.
        seen_.store(Seen(result, result == 0 ? PadOf(state.gamepad).buttons : 0));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    // A plain bool will do: it is written on the player's thread and read after that thread has
    // been joined.
    bool played = false;
    // The player gets its own thread because this one is busy with the loop. When the player
    // returns, the guest is told to stop and the loop is ended from the UI thread.
    std::thread others([&] {
      played = player();
      stop.store(true);
      context_.CallInUIThread([this] { context_.QuitFromUIThread(); });
    });
    context_.RunMainMessageLoop();
    // Both threads use variables of this function, so neither may outlive it.
    others.join();
    guest.join();
    return played;
  }

  // Compares with the guest's latest poll and not with a history. A state has to last until it is
  // seen, which is why the players wait after each change before making another.
  bool GuestSees(std::uint32_t result, std::uint16_t buttons) {
    return qel::test::PollUntil([&] { return seen_.load() == Seen(result, buttons); });
  }

  // Presses and releases each button once, waiting for the guest to see
  // every change.
  bool PressAndRelease(VirtualGamepad& pad) {
    const struct {
      int button;
      std::uint16_t bit;
    } presses[] = {{SDL_CONTROLLER_BUTTON_A, kA},
                   {SDL_CONTROLLER_BUTTON_B, kB},
                   {SDL_CONTROLLER_BUTTON_X, 0x4000},
                   {SDL_CONTROLLER_BUTTON_START, 0x0010}};
    for (const auto& press : presses) {
      pad.SetButton(press.button, true);
      if (!GuestSees(0, press.bit)) return false;
      pad.SetButton(press.button, false);
      if (!GuestSees(0, 0)) return false;
    }
    return true;
  }

  qel::test::HeadlessAppContext context_;
  std::unique_ptr<qel::ui::Window> window_;
  std::unique_ptr<VirtualGamepad> pad_;
  std::unique_ptr<SDLInputDriver> driver_;
  // Starts as a missing pad, so waiting for success with no buttons cannot end before the guest
  // has really polled.
  std::atomic<std::uint64_t> seen_{Seen(X_ERROR_DEVICE_NOT_CONNECTED, 0)};
};

TEST_F(SDLInputDriverPluggedAtStartTest, ButtonsReachAGuestThread) {
  // The first wait makes sure that the driver has the pad open before a button goes down.
  EXPECT_TRUE(Play([&] { return GuestSees(0, 0) && PressAndRelease(*pad_); }));
}

TEST_F(SDLInputDriverPluggedAtStartTest, ThePadComesBackAfterItIsUnplugged) {
  // Kept outside the player because the guest may still be polling this pad after the player has
  // returned.
  std::unique_ptr<VirtualGamepad> again;
  EXPECT_TRUE(Play([&] {
    if (!GuestSees(0, 0) || !PressAndRelease(*pad_)) return false;
    pad_->Detach();
    // The loss has to be seen before a new pad appears. Otherwise the wait for a connected pad
    // below could be met by the old one's last state.
    if (!GuestSees(X_ERROR_DEVICE_NOT_CONNECTED, 0)) return false;
    again = std::make_unique<VirtualGamepad>();
    if (!again->ok()) return false;
    return GuestSees(0, 0) && PressAndRelease(*again);
  }));
}

}  // namespace
