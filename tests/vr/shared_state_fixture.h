#pragma once

// The shared VR state on a test clock: every test starts from the start
// values, the clock stands still until the test moves it, and the VR
// diagnostics are on.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>

#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "vr/frame_camera_pose.h"
#include "vr/vr_shared_state.h"
#include "vr/vr_state.h"

namespace sorvane::vr::test {

inline std::atomic<std::int64_t> fake_now{0};
inline std::int64_t FakeClock() { return fake_now.load(std::memory_order_relaxed); }

inline constexpr float kPi = 3.14159265358979323846f;
inline constexpr float Rad(float degrees) { return degrees * kPi / 180.0f; }
inline constexpr std::int64_t Ms(double ms) { return static_cast<std::int64_t>(ms * 1e6); }

// The yaw matrix (heading of row 2 is `yaw`) at a position.
inline Matrix YawAt(float yaw, float x = 0, float y = 0, float z = 0) {
  const float c = std::cos(yaw), s = std::sin(yaw);
  return {{c, 0, s, 0, 0, 1, 0, 0, -s, 0, c, 0, x, y, z, 1}};
}

// A left-handed perspective projection.
inline Matrix Projection(float m00 = 1.5f, float m11 = 2.0f) {
  return {{m00, 0, 0, 0, 0, m11, 0, 0, 0, 0, 1.0001f, 1, 0, 0, -0.1f, 0}};
}

class SharedStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetVrStateForTesting();
    fake_now.store(1000'000'000'000);  // 1000 s
    SetVrClockForTesting(&FakeClock);
  }
  void TearDown() override {
    SetVrClockForTesting(nullptr);
    ResetVrStateForTesting();
  }
  static void Advance(std::int64_t ns) { fake_now.fetch_add(ns); }
  static double NowSeconds() { return static_cast<double>(fake_now.load()) / 1e9; }

  // First-person riding with the body present.
  static void Ride() {
    Gameplay().on_foot_known.store(true);
    Gameplay().on_foot.store(false);
    Gameplay().first_person_body_scene_present.store(true);
  }
  static void SetHead(const Matrix& head) {
    std::lock_guard lock(BridgeMutex());
    Tracking().head_valid = true;
    Tracking().head_pose = head;
  }

  qel::test::ScopedSetting diag_{"sorvane_vr_deployed_walk_diag", "true"};
};

}  // namespace sorvane::vr::test
