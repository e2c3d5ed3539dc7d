// Board-motion feedback on the vest, driven with synthetic deck samples
// against the stand-in SDK library: push kicks, landings, the downhill
// rumble and the wipeout impact, read back as the motor rows played.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "haptics_fixture.h"
#include "qel/core/cvar.h"
#include "scene/scene_clock.h"
#include "vr/bhaptics.h"

namespace sorvane::vr::bhaptics {
namespace {

constexpr char kVest40[] = R"([{"deviceName":"TactSuitX40","connected":true,"vsm":40}])";
constexpr char kVest32[] = R"([{"deviceName":"TactSuitPro","connected":true,"vsm":32}])";

// One playDot call taken apart.
struct Dot {
  int position = 0, duration = 0, count = 0;
  std::vector<int> motors;
  std::vector<int> Row(int first) const {
    return {motors[first], motors[first + 1], motors[first + 2], motors[first + 3]};
  }
  int Lit() const {
    int lit = 0;
    for (int m : motors) lit += m != 0;
    return lit;
  }
};

Dot ParseDot(const std::string& call) {
  std::istringstream in(call.substr(call.find(' ') + 1));
  Dot dot;
  std::string list;
  in >> dot.position >> dot.duration >> dot.count >> list;
  std::istringstream items(list);
  for (std::string item; std::getline(items, item, ',');) dot.motors.push_back(std::stoi(item));
  return dot;
}

class BoardMotionTest : public HapticsFixture {
 protected:
  void SetUp() override {
    HapticsFixture::SetUp();
    InstallLibrary();
    ASSERT_TRUE(qel::cvar::SetFlagByName("sorvane_vr_bhaptics_test_on_connect", "false"));
    UseVest(kVest40);
  }
  void TearDown() override {
    native_scene::SetSceneTickSourceForTesting(nullptr, 0);
    HapticsFixture::TearDown();
  }
  void UseVest(const char* json) {
    PlayerScript script;
    script.device_json = json;
    Script(script);
  }
  std::vector<Dot> Dots() {
    std::vector<Dot> dots;
    for (const std::string& call : player_.CallsNamed("playDot")) dots.push_back(ParseDot(call));
    return dots;
  }
  // One frame of the ridden board.
  void Frame(double now, float x, float y, float z, bool support20 = true, bool support24 = true) {
    UpdateBoardMotion(now, 7, 9, x, y, z, true, support20, support24);
  }
  // A jump sampled every 1/16 s (exact in binary): up to `peak`, down at
  // `down_speed` to 0, then one unmoved sample, the settled touchdown.
  void Jump(double& t, float peak, float down_speed) {
    const float dt = 1.0f / 16;
    // A small move first: after a long pause the tracker re-primes.
    Frame(t, 0, 1.0f / 128, 0);
    Frame(t += dt, 0, 0, 0);
    Frame(t += dt, 0, peak, 0);
    for (float y = peak - down_speed * dt; y > 0; y -= down_speed * dt) Frame(t += dt, 0, y, 0);
    Frame(t += dt, 0, 0, 0);
    Frame(t += dt, 0, 0, 0);
  }
};

using Row = std::vector<int>;

TEST_F(BoardMotionTest, APushPulsesTheLowerVestOnceAfterSeventyFiveMilliseconds) {
  double t = 10.0;
  const double dt = 1.0 / 60;
  Frame(t, 0, 0, 0);
  t += dt;
  Frame(t, 0, 0, 0, /*support20=*/false, /*support24=*/true);  // foot 20 lifts
  const double lift = t;
  for (int i = 0; i < 12; ++i) {
    t += dt;
    Frame(t, 0, 0, 0, false, true);
    if (t - lift < 0.075) {
      EXPECT_TRUE(Dots().empty()) << "at " << t - lift;
    }
  }
  const std::vector<Dot> dots = Dots();
  ASSERT_EQ(dots.size(), 1u);
  EXPECT_EQ(dots[0].duration, 65);
  EXPECT_EQ(dots[0].count, 40);
  EXPECT_EQ(dots[0].Row(12), (Row{4, 5, 5, 4}));
  EXPECT_EQ(dots[0].Row(32), (Row{4, 5, 5, 4}));
  EXPECT_EQ(dots[0].Row(16), (Row{5, 8, 8, 5}));
  EXPECT_EQ(dots[0].Row(36), (Row{5, 8, 8, 5}));
  EXPECT_EQ(dots[0].Lit(), 16);
  EXPECT_EQ(log_.Count("bHaptics kick: foot=20 speed=0.00m/s vy=0.00 strength=0.13 sent=1"), 1);
}

TEST_F(BoardMotionTest, BothFeetOffBeforeSeventyFiveMillisecondsEndThePushUnpulsed) {
  double t = 10.0;
  Frame(t, 0, 0, 0);
  Frame(t += 0.02, 0, 0, 0, false, true);
  Frame(t += 0.03, 0, 0, 0, false, false);  // the staying foot leaves too
  for (int i = 0; i < 10; ++i) Frame(t += 0.02, 0, 0, 0, false, true);
  EXPECT_TRUE(Dots().empty());
  EXPECT_EQ(log_.Count("bHaptics kick"), 0);
}

TEST_F(BoardMotionTest, LandingStrengthRunsFromAQuarterAtTheMinimumsToFullAndSetsTheHoldOff) {
  ASSERT_TRUE(qel::cvar::SetFlagByName("sorvane_vr_bhaptics_landing_min_speed", "0.5"));
  ASSERT_TRUE(qel::cvar::SetFlagByName("sorvane_vr_bhaptics_landing_min_drop", "0.0625"));
  struct Case {
    float peak, down_speed;
    int duration;
    Row upper, lower;
  } cases[] = {
      {0.0625f, 0.5f, 85, {11, 15, 15, 11}, {20, 25, 25, 20}},
      {0.5f, 4.0f, 145, {42, 58, 58, 42}, {78, 100, 100, 78}},
  };
  double t = 100.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration);
    player_.ClearCalls();
    Jump(t, c.peak, c.down_speed);
    const std::vector<Dot> dots = Dots();
    ASSERT_EQ(dots.size(), 1u);
    EXPECT_EQ(dots[0].duration, c.duration);
    EXPECT_EQ(dots[0].Row(12), c.upper);
    EXPECT_EQ(dots[0].Row(16), c.lower);
    EXPECT_EQ(dots[0].Row(32), c.upper);
    EXPECT_EQ(dots[0].Row(36), c.lower);
    t += 1.0;
  }
  EXPECT_EQ(log_.Count("BHAPTICS_LANDING_STRENGTH strength=0.25"), 1);
  EXPECT_EQ(log_.Count("BHAPTICS_LANDING_STRENGTH strength=1.00"), 1);

  // At intensity 0 nothing plays, yet the landing holds off the next arming.
  ASSERT_TRUE(qel::cvar::SetFlagByName("sorvane_vr_bhaptics_landing_intensity", "0"));
  player_.ClearCalls();
  Jump(t, 0.5f, 4.0f);
  EXPECT_TRUE(Dots().empty());
  EXPECT_EQ(log_.Count("strength=1.00 sent=0"), 1);
  log_.Clear();
  // Slow rises, the first one fast enough to arm but inside the hold-off of
  // max(cooldown, 0.28) s, then a fast one past it.
  const double landed = t;
  for (int k = 1; k <= 6; ++k) Frame(t += 0.0625, 0, 0.5f + k / 256.0f, 0);
  EXPECT_EQ(log_.Count("BHAPTICS_AIRBORNE"), 0);
  Frame(t += 0.0625, 0, 0.75f, 0);
  ASSERT_GT(t - landed, 0.32);
  EXPECT_EQ(log_.Count("BHAPTICS_AIRBORNE"), 1);
}

TEST_F(BoardMotionTest, ATouchdownTooSoonAfterArmingIsRejectedAndStaysArmed) {
  double t = 50.0;
  Frame(t, 0, 0, 0);
  Frame(t += 0.025, 0, 0.1f, 0);    // up at 4 m/s: armed
  Frame(t += 0.025, 0, 0.0f, 0);    // down at 4 m/s
  Frame(t += 0.025, 0, -0.001f, 0);  // stopped: a touchdown 0.05 s after arming
  EXPECT_TRUE(Dots().empty());
  EXPECT_EQ(log_.Count("BHAPTICS_TOUCHDOWN_REJECT"), 1);
  EXPECT_EQ(log_.Count("airMs=50"), 1);
  // Still armed: the settled touchdown a little later lands.
  Frame(t += 0.0625, 0, -0.001f, 0);
  EXPECT_EQ(Dots().size(), 1u);
}

TEST_F(BoardMotionTest, FastDownhillRumblesMirroredPulsesThatAKickAndALandingInterrupt) {
  const double dt = 1.0 / 60;
  double t = 200.0;
  float x = 0, y = 0;
  std::vector<double> pulse_times;
  auto ride = [&](int frames, bool support20 = true) {
    for (int i = 0; i < frames; ++i) {
      t += dt;
      x += 12.0f * static_cast<float>(dt);
      y -= 0.5f * static_cast<float>(dt);
      const std::size_t before = player_.CallsNamed("playDot").size();
      Frame(t, x, y, 0, support20, true);
      if (player_.CallsNamed("playDot").size() > before) pulse_times.push_back(t);
    }
  };
  ride(600);  // 10 s: the filters settle at 12 m/s, 0.5 m/s down
  const std::vector<Dot> dots = Dots();
  ASSERT_GE(dots.size(), 2u);
  const Dot& even = dots[dots.size() % 2 == 0 ? dots.size() - 2 : dots.size() - 1];
  const Dot& odd = dots[dots.size() % 2 == 0 ? dots.size() - 1 : dots.size() - 2];
  EXPECT_EQ(even.duration, 115);
  EXPECT_EQ(even.Row(16), (Row{9, 16, 13, 8}));  // the lowest row of block A
  EXPECT_EQ(odd.Row(16), (Row{8, 13, 16, 9}));
  EXPECT_EQ(even.Row(8), (Row{5, 8, 7, 4}));  // the highest of the three
  for (std::size_t i = 1; i < pulse_times.size(); ++i) {
    EXPECT_GE(pulse_times[i] - pulse_times[i - 1], 0.105 - 1e-9);
  }
  // The run began 0.35 s before the first pulse at the earliest.
  ASSERT_FALSE(pulse_times.empty());
  EXPECT_GT(pulse_times[0] - 200.0, 0.35);

  // A push: its pulse, then no rumble for 0.18 s plus a new run's 0.35 s.
  pulse_times.clear();
  const std::size_t kicks_before = static_cast<std::size_t>(log_.Count("bHaptics kick"));
  ride(1);
  ride(10, /*support20=*/false);
  ASSERT_EQ(static_cast<std::size_t>(log_.Count("bHaptics kick")), kicks_before + 1);
  const double kick_time = pulse_times.front();
  pulse_times.clear();
  ride(90);
  ASSERT_FALSE(pulse_times.empty());
  EXPECT_GE(pulse_times.front() - kick_time, 0.18 + 0.35 - 1e-9);
}

TEST_F(BoardMotionTest, AWipeoutPlaysTheTorsoImpactAndASecondWithinItsCooldownOnlyResets) {
  UseVest(kVest32);
  static std::atomic<std::uint64_t> ticks{500'000};  // milliseconds
  native_scene::SetSceneTickSourceForTesting([] { return ticks.load(); }, 1000);
  ASSERT_TRUE(internal::EnsureSdk(500.0));
  NotifyWipeout(false);
  EXPECT_TRUE(Dots().empty());
  NotifyWipeout(true);
  std::vector<Dot> dots = Dots();
  ASSERT_EQ(dots.size(), 1u);
  EXPECT_EQ(dots[0].duration, 174);
  EXPECT_EQ(dots[0].count, 32);
  const Row rows[] = {{34, 47, 47, 34}, {55, 77, 77, 55}, {61, 85, 85, 61}, {44, 61, 61, 44}};
  for (int block = 0; block < 2; ++block) {
    for (int row = 0; row < 4; ++row) EXPECT_EQ(dots[0].Row(16 * block + 4 * row), rows[row]);
  }
  ticks += 600;
  NotifyWipeout(true);
  EXPECT_EQ(Dots().size(), 1u);
  ticks += 100;
  NotifyWipeout(true);
  EXPECT_EQ(Dots().size(), 2u);
  EXPECT_EQ(log_.Count("bHaptics wipeout: sent=1"), 2);
}

TEST_F(BoardMotionTest, ANewBoardInMidAirResetsTheTrackerWithoutALanding) {
  double t = 300.0;
  const double dt = 1.0 / 16;
  Frame(t, 0, 0, 0);
  Frame(t += dt, 0, 0.5f, 0);
  Frame(t += dt, 0, 0.25f, 0);
  UpdateBoardMotion(t += dt, 8, 9, 0, 0.0f, 0, true, true, true);  // another board
  UpdateBoardMotion(t += dt, 8, 9, 0, 0.0f, 0, true, true, true);
  UpdateBoardMotion(t += dt, 8, 9, 0, 0.0f, 0, true, true, true);
  EXPECT_TRUE(Dots().empty());
  EXPECT_EQ(log_.Count("bHaptics landing"), 0);
}

}  // namespace
}  // namespace sorvane::vr::bhaptics
