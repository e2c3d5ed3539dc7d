// The haptic vest's SDK binding against the stand-in library and the
// loopback Player: loading, registration and its upkeep, the test pulse, the
// vest's layout, and the exit handler of a child process.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "haptics_fixture.h"
#include "loopback_player.h"
#include "qel/core/cvar.h"
#include "qel/core/filesystem.h"
#include "qel_test/host_process.h"
#include "qel_test/log_capture.h"
#include "qel_test/temp_dir.h"
#include "vr/bhaptics.h"
#include "vr/vr_state.h"

namespace sorvane::vr::bhaptics {
namespace {

using HapticsBindingTest = HapticsFixture;

TEST_F(HapticsBindingTest, ANonFiniteTimeDoesNothingAndOffLogsTheServiceLineOnce) {
  InstallLibrary();
  // Both non-finite times come before the first finite one, so a pass that ran on either would
  // already have written the service line checked for here.
  Tick(std::numeric_limits<double>::quiet_NaN());
  Tick(std::numeric_limits<double>::infinity());
  EXPECT_EQ(log_.Count("BHAPTICS_TICK"), 0);
  EXPECT_TRUE(player_.Calls().empty());

  ASSERT_TRUE(qel::cvar::SetFlagByName("sorvane_vr_bhaptics", "off"));
  // The library is installed, yet with the flag off these three passes log one service line
  // between them and never try to load it.
  for (double now : {0.0, 1.0, 5.0}) Tick(now);
  EXPECT_EQ(log_.Count("BHAPTICS_TICK render-board service active enabled=0"), 1);
  EXPECT_EQ(log_.Count("BHAPTICS_DLL_LOAD"), 0);
  EXPECT_TRUE(player_.Calls().empty());
}

TEST_F(HapticsBindingTest, AMissingLibraryIsLookedForOnEveryCallAndWarnedAboutOnce) {
  // Each of the three passes looks for the library and fails, but the warning and its hint about
  // where to put the file are logged once, not three times.
  for (double now : {0.0, 0.1, 0.2}) Tick(now);
  EXPECT_EQ(log_.Count("BHAPTICS_DLL_LOAD failed winerr="), 1);
  EXPECT_EQ(log_.Count("put libbhaptics_library.so beside the SorvaneVR"), 1);
  // No back-off: the next call finds the library once it is there.
  InstallLibrary();
  Tick(0.3);
  EXPECT_EQ(log_.Count("BHAPTICS_DLL_LOAD success"), 1);
  EXPECT_EQ(log_.Count("bHaptics: SDK2 library loaded"), 1);
  // Either call counts as registering, since the socket's state decides which of the two the
  // binding makes.
  EXPECT_GE(CountCalls("reInitMessage") + CountCalls("registryAndInit"), 1);
}

TEST_F(HapticsBindingTest, ALibraryWithoutPlayDotIsFreedAndLoadedAgainOnTheNextCall) {
  InstallLibrary(/*with_play_dot=*/false);
  ASSERT_TRUE(qel::cvar::SetFlagByName("sorvane_vr_bhaptics_test_on_connect", "false"));
  for (double now : {0.0, 0.1, 0.2}) Tick(now);
  // One line per pass, unlike the single warning for a missing library: the file loads each time,
  // lacks playDot, and is tried afresh on the next pass. Hence also three success lines and no
  // failed one.
  EXPECT_EQ(log_.Count("bHaptics: SDK2 DLL is missing required exports; landing haptics "
                       "disabled"),
            3);
  EXPECT_EQ(log_.Count("BHAPTICS_DLL_LOAD success"), 3);
  EXPECT_EQ(log_.Count("BHAPTICS_DLL_LOAD failed"), 0);
  EXPECT_EQ(CountCalls("registryAndInit") + CountCalls("reInitMessage"), 0);
}

TEST_F(HapticsBindingTest, AStoppedPlayerIsLaunchedOncePerProcessAndAMissingOneWarnedOnce) {
  InstallLibrary();
  PlayerScript script;
  script.running = false;
  Script(script);
  // Passes at 0, 2.5, ..., 10 s are further apart than the two-second registration gap, so the gap
  // cannot be what holds the launches down to one.
  for (int i = 0; i < 5; ++i) Tick(i * 2.5);
  EXPECT_EQ(player_.CallsNamed("launchPlayer"), std::vector<std::string>{"launchPlayer 1"});
  EXPECT_EQ(log_.Count("bHaptics: requested Player launch"), 1);
  EXPECT_EQ(CountCalls("registryAndInit") + CountCalls("reInitMessage"), 0);

  script.installed = false;
  Script(script);
  for (int i = 5; i < 9; ++i) Tick(i * 2.5);
  EXPECT_EQ(log_.Count("bHaptics: Player is not installed; Sorvane will continue without vest "
                       "feedback"),
            1);
  // The recorded calls were not cleared, so this is the total since the test began: the launch
  // from the first loop and none for the missing Player.
  EXPECT_EQ(CountCalls("launchPlayer"), 1);

  // Once it runs, the same pass registers.
  script.running = true;
  Script(script);
  Tick(30.0);
  EXPECT_EQ(CountCalls("reInitMessage") + CountCalls("registryAndInit"), 1);
  EXPECT_EQ(log_.Count("BHAPTICS_INIT ok=1"), 1);
}

TEST_F(HapticsBindingTest, RegistrationUsesTheEnvironmentsTextsAtMostEveryTwoSeconds) {
  InstallLibrary();
  qel::test::ScopedEnv app_id("SORVANE_BHAPTICS_APP_ID", "AbCdEfGhIjKlMnOpQr12");
  qel::test::ScopedEnv api_key("SORVANE_BHAPTICS_API_KEY", "0123456789abcdef01234567");
  PlayerScript script;
  // A socket that stays down selects registryAndInit, and a refused registration keeps the binding
  // trying, so the spacing of the calls can be counted.
  script.socket_up = false;
  script.registers = false;
  Script(script);
  for (int i = 0; i <= 24; ++i) Tick(i * 0.5);
  const std::vector<std::string> calls = player_.CallsNamed("registryAndInit");
  ASSERT_EQ(calls.size(), 7u);  // at 0, 2, ..., 12 s
  EXPECT_EQ(calls[0], "registryAndInit AbCdEfGhIjKlMnOpQr12 0123456789abcdef01234567 []");
  // Seven attempts fail but only two lines report it, so the retry line is limited more tightly
  // than the attempts themselves.
  EXPECT_EQ(log_.Count("BHAPTICS_INIT ok=0 ws=0 playerRunning=1 installed=1; will retry"), 2);
  // The id and key taken from the environment go to the SDK call above but must not show up in any
  // log line.
  for (const qel::test::CapturedLine& line : log_.lines()) {
    EXPECT_EQ(line.message.find("0123456789abcdef01234567"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("AbCdEfGhIjKlMnOpQr12"), std::string::npos) << line.message;
  }
}

TEST_F(HapticsBindingTest, ALostConnectionReRegistersByTheSocketsState) {
  InstallLibrary();
  ASSERT_TRUE(qel::cvar::SetFlagByName("sorvane_vr_bhaptics_test_on_connect", "false"));
  PlayerScript script;
  script.socket_up = false;
  Script(script);
  Tick(0.0);
  ASSERT_EQ(CountCalls("registryAndInit"), 1);
  // Polled at most every second while registered.
  script.socket_up = true;
  Script(script);
  player_.ClearCalls();
  // Half a second after registering, the one-second poll is not due, so the socket is not even
  // asked.
  Tick(0.5);
  EXPECT_EQ(CountCalls("wsIsConnected"), 0);

  // Down at the poll, up again at the registration: reInitMessage.
  script.socket_answers = {false, true};
  Script(script);
  // Three seconds on, both the poll and the two-second registration gap have run out, so one pass
  // uses both scripted answers in order: false at the poll, true at the registration.
  Tick(3.0);
  EXPECT_EQ(CountCalls("reInitMessage"), 1);
  EXPECT_EQ(CountCalls("registryAndInit"), 0);

  // Down at both: registryAndInit.
  script.socket_answers = {false, false};
  Script(script);
  // Without this the reInitMessage from the pass at 3 s would still be counted below.
  player_.ClearCalls();
  Tick(6.0);
  EXPECT_EQ(CountCalls("registryAndInit"), 1);
  EXPECT_EQ(CountCalls("reInitMessage"), 0);
}

TEST_F(HapticsBindingTest, TheTestPulseFallsBackToLandingAndIsRetriedUntilAccepted) {
  InstallLibrary();
  PlayerScript script;
  script.device_json = kConnectedVest;
  // A request number of 0 means refused. With both the dots and the fallback event refused, the
  // pulse counts as unsent and stays pending.
  script.dot_request = 0;
  script.event_request = 0;
  Script(script);
  Tick(0.0);  // registers; the pulse waits a second
  EXPECT_EQ(CountCalls("playDot"), 0);
  Tick(1.0);
  std::vector<std::string> dots = player_.CallsNamed("playDot");
  ASSERT_EQ(dots.size(), 1u);
  // The recorded call reads position, milliseconds, motor count, then the motor values: 3, 320, 40
  // and forty times 80. The first value follows a space, the others a comma.
  std::string all80 = "playDot 3 320 40";
  for (int i = 0; i < 40; ++i) all80 += (i ? "," : " ") + std::string("80");
  EXPECT_EQ(dots[0], all80);
  EXPECT_EQ(player_.CallsNamed("play"), std::vector<std::string>{"play landing"});
  EXPECT_EQ(log_.Count("BHAPTICS_TEST_PULSE vest=1 pos=3 ping=1 motors=40 dotReq=0 eventReq=0 "
                       "sent=0 retry=1"),
            1);
  Tick(2.0);  // within 3 s of the refused attempt
  EXPECT_EQ(CountCalls("playDot"), 1);

  // Only the event is accepted now and the dots are still refused; one accepted request is enough
  // to end the retries.
  script.event_request = 7;
  Script(script);
  // Exactly 3 s after the attempt at 1 s, which is already late enough for the next one.
  Tick(4.0);
  EXPECT_EQ(CountCalls("playDot"), 2);
  EXPECT_EQ(log_.Count("sent=1 retry=0"), 1);
  for (double now : {8.0, 12.0, 16.0}) Tick(now);
  EXPECT_EQ(CountCalls("playDot"), 2);  // not again until the next registration
}

TEST_F(HapticsBindingTest, NoVestAtThePositionKeepsTheTestPendingWithItsLine) {
  InstallLibrary();
  PlayerScript script;
  script.device_json = kConnectedVest;
  script.vest_connected = false;
  Script(script);
  // The pass at 0 s registers and the one at 1 s makes the first attempt. The one at 4 s finds no
  // vest either but adds no line.
  for (double now : {0.0, 1.0, 4.0, 7.0}) Tick(now);
  EXPECT_EQ(CountCalls("playDot"), 0);
  EXPECT_EQ(log_.Count("BHAPTICS_NO_VEST position=3 deviceJson="), 2);  // 1 s and 7 s
  // The layout is read from the device list, so it is reported even while the position answers
  // that no vest is there.
  EXPECT_EQ(log_.Count("BHAPTICS_VEST_DETECTED position=3 motors=40 layout=X40/40"), 1);
}

TEST_F(HapticsBindingTest, PatternsPlayOnTheDetectedLayout) {
  InstallLibrary();
  ASSERT_TRUE(qel::cvar::SetFlagByName("sorvane_vr_bhaptics_test_on_connect", "false"));
  PlayerScript script;
  // There is no vsm entry here, so the 32 motors and layout 1 have to come from the device name.
  script.device_json = R"([{"deviceName":"TactSuitPro","position":0,"connected":true}])";
  script.dot_request = -1;
  Script(script);
  std::int32_t pattern[40] = {};
  pattern[5] = 12;
  // No Tick comes first: the call itself has to load the library, register and read the layout. It
  // returns true although the dots are refused, because the landing event is accepted.
  EXPECT_TRUE(internal::PlayDotPattern(0.0, pattern, 65, "landing", "BHAPTICS_KICK"));
  EXPECT_EQ(Vest().layout, 1);
  const std::vector<std::string> dots = player_.CallsNamed("playDot");
  ASSERT_EQ(dots.size(), 1u);
  // The array holds 40 values but only 32 are sent on this layout. A match at position 0 makes
  // this a prefix check.
  EXPECT_EQ(dots[0].rfind("playDot 0 65 32 0,0,0,0,0,12,", 0), 0u) << dots[0];
  EXPECT_EQ(log_.Count("BHAPTICS_KICK vestPos=0 motors=32 durationMs=65 dotReq=-1 eventReq=1"), 1);

  ASSERT_TRUE(qel::cvar::SetFlagByName("sorvane_vr_bhaptics", "0"));
  EXPECT_FALSE(internal::PlayDotPattern(5.0, pattern, 65, nullptr, "BHAPTICS_KICK"));
  EXPECT_EQ(CountCalls("playDot"), 1);
}

TEST(HapticsVestScan, TheFirstConnectedVestGivesPositionAndMotorCount) {
  struct Row {
    const char* json;
    bool found;
    // Without a vsm key motors is -1, and without a bare number position is 0, as with the quoted
    // "3". Numbers too large for 32 bits stop at the limits: 99999999999999999999 gives
    // 2147483647.
    std::int32_t position, motors;
  } rows[] = {
      {R"({"deviceName":"TactSuitX40","position":2,"connected":true})", true, 2, -1},
      {R"({"deviceName":"TactSuit","connected":true,"vsm":32,"position":1})", true, 1, 32},
      {R"({"deviceName":"TactSuit","connected":false}{"connected":true,"vsm":16})", true, 0, 16},
      {R"({"name":"Gloves","connected":true,"vsm":8})", false, 0, 0},
      {R"({"deviceName":"BHTV","connected":true,"position":"3"})", true, 0, -1},
      {R"({"deviceName":"TactSuit","connected":true,"vsm": :-40})", true, 0, -40},
      {R"({"TactSuit","connected":true,"vsm":99999999999999999999})", true, 0, 2147483647},
      {R"({"TactSuit","connected":true,"vsm":-99999999999999999999})", true, 0, -2147483647 - 1},
      {R"({"TactSuit","connected":true} "vsm":32)", true, 0, -1},  // the key is past the object
      {R"({"deviceName":"TactSuit","connected":true)", false, 0, 0},  // no closing brace
      {R"({"deviceName":"TactSuit", "connected": true})", false, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    internal::VestEntry entry;
    const std::string text = row.json;
    ASSERT_EQ(internal::ScanVestEntry(text.data(), text.size(), entry), row.found);
    // The zeros in rows that are not found only fill the table and are not compared.
    if (!row.found) continue;
    EXPECT_EQ(entry.position, row.position);
    EXPECT_EQ(entry.motor_count, row.motors);
    EXPECT_EQ(text[entry.begin], '{');
    // The range is half-open: end is one past the closing brace.
    EXPECT_EQ(text[entry.end - 1], '}');
  }
}

TEST_F(HapticsBindingTest, TheVestLineComesOnlyWhenTheLayoutOrPositionChanges) {
  InstallLibrary();
  ASSERT_TRUE(qel::cvar::SetFlagByName("sorvane_vr_bhaptics_test_on_connect", "false"));
  PlayerScript script;
  script.device_json = R"([{"deviceName":"TactSuitX40","connected":true}])";
  Script(script);
  for (double now : {0.0, 0.6, 1.2}) Tick(now);
  EXPECT_EQ(log_.Count("BHAPTICS_VEST_DETECTED position=0 motors=40 layout=X40/40"), 1);
  EXPECT_EQ(Vest().motor_count, 40);

  script.device_json = R"([{"deviceName":"TactSuitX40","connected":true,"vsm":32}])";
  Script(script);
  for (double now : {1.8, 2.4}) Tick(now);
  // The name still says X40, but a vsm of 32 outranks it and switches the layout to 1.
  EXPECT_EQ(log_.Count("BHAPTICS_VEST_DETECTED position=0 motors=32 layout=Pro/32"), 1);
  EXPECT_EQ(Vest().layout, 1);
}

// Run in a child of its own by the next test: registers, then exits.
TEST(HapticsChild, DISABLED_RegistersAndExits) {
  ResetVrStateForTesting();
  qel::cvar::SetFlagByName("sorvane_vr_bhaptics_test_on_connect", "false");
  Tick(0.0);
  // Half a second after registering, this must succeed on the registration already made; the
  // parent counts just one.
  EXPECT_TRUE(internal::EnsureSdk(0.5));
}

TEST_F(HapticsBindingTest, AChildFindsTheLibraryBySonameAndClosesTheConnectionAtExit) {
  // The loader reads this variable when a process starts, so it has to be set before the child is
  // launched. Nothing is installed here, which leaves the search path as the way to the library.
  qel::test::ScopedEnv library_path("LD_LIBRARY_PATH", BHAPTICS_STAND_IN_DIR);
  // The child is this same test program, narrowed to one test. The DISABLED_ prefix keeps that
  // test out of normal runs, so the second flag is needed to run it.
  const qel::test::ProcessResult child = qel::test::RunProcess(
      qel::filesystem::GetExecutablePath(),
      {"--gtest_filter=HapticsChild.DISABLED_RegistersAndExits", "--gtest_also_run_disabled_tests"});
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(CountCalls("reInitMessage") + CountCalls("registryAndInit"), 1);
  // The child's test makes no closing call, so this one has to come from its exit.
  EXPECT_EQ(CountCalls("wsClose"), 1);
}

}  // namespace
}  // namespace sorvane::vr::bhaptics
