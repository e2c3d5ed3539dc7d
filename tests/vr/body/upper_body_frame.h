#pragma once

// One output frame of the render-owned upper body under test: a guest
// handoff of a small standing skeleton, the skater's body draw captured
// through its bone remap, and Begin and Finalize around them.
//
// The handoff space has the pelvis reference at (0, 1, 0); the skeleton
// stands along +y above it with the shoulders on the x axis. The rendered
// root (bone 1) defaults to the same place, so that while riding the
// carrier frame is the identity and handoff points are world points.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "render_body_fixture.h"
#include "vr/body/body.h"
#include "vr/body/body_state.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/guest/guest_handoff.h"
#include "vr/body/render/render_finalize.h"
#include "vr/body/render/render_palette.h"
#include "vr/body/render_stream_state.h"

namespace sorvane::vr::body_ik::test {

inline constexpr std::uint32_t kBodyModel = 0x7000;

using Point = std::array<float, 3>;

// A rotation about y by `degrees` (row vectors), moved to `t`.
inline Matrix YawMatrix(float degrees, const Point& t = {}) {
  const float a = degrees * 0.017453292f, c = std::cos(a), s = std::sin(a);
  return {{c, 0.0f, -s, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, s, 0.0f, c, 0.0f, t[0], t[1], t[2], 1.0f}};
}

inline Point TranslationOf(const Matrix& m) { return {m.m[12], m.m[13], m.m[14]}; }

inline void ExpectPointNear(const Point& a, const Point& b, float tolerance) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], tolerance) << "component " << k;
}

inline void ExpectMatrixNear(const Matrix& a, const Matrix& b, float tolerance) {
  for (int k = 0; k < 16; ++k) EXPECT_NEAR(a.m[k], b.m[k], tolerance) << "element " << k;
}

// The heading of a rotation about y, in degrees (inverse of YawMatrix).
inline float YawDegrees(const Matrix& m) { return std::atan2(-m.m[2], m.m[0]) * 57.29578f; }

// The handoff skeleton: bone points, each bone's matrix the translation to
// its point. Spine 2..4, chest 5, neck 6 and 7, head 8 and head-set bone
// 84, right arm 9..12 (+x), left arm 13..16 (-x), and foot 20, which the
// guest pass never hands over but a test may.
inline std::map<std::uint32_t, Point> StandingSkeleton() {
  return {{2, {0.0f, 1.1f, 0.0f}},   {3, {0.0f, 1.2f, 0.0f}},    {4, {0.0f, 1.3f, 0.0f}},
          {5, {0.0f, 1.4f, 0.0f}},   {6, {0.0f, 1.55f, 0.0f}},   {7, {0.0f, 1.6f, 0.0f}},
          {8, {0.0f, 1.7f, 0.0f}},   {84, {0.0f, 1.75f, 0.05f}}, {9, {0.2f, 1.5f, 0.0f}},
          {10, {0.45f, 1.5f, 0.0f}}, {11, {0.7f, 1.5f, 0.0f}},   {12, {0.8f, 1.5f, 0.0f}},
          {13, {-0.2f, 1.5f, 0.0f}}, {14, {-0.45f, 1.5f, 0.0f}}, {15, {-0.7f, 1.5f, 0.0f}},
          {16, {-0.8f, 1.5f, 0.0f}}};
}

// Puts `bones` into the guest handoff of kSkater (with points unless
// `with_points` is false for that bone).
inline void PutSkeletonHandoff(const std::map<std::uint32_t, Point>& bones,
                               const std::vector<std::uint32_t>& without_points = {}) {
  PutHandoff(kSkater);
  std::lock_guard lock(HandoffMutex());
  GuestBodyHandoff& h = GuestHandoff();
  for (const auto& [i, p] : bones) {
    h.bone[i] = Translation(p[0], p[1], p[2]);
    h.bone_valid[i] = true;
    bool point = true;
    for (std::uint32_t j : without_points) point = point && j != i;
    if (!point) continue;
    for (int k = 0; k < 3; ++k) h.bone_point[i][k] = p[k];
    h.bone_point_valid[i] = true;
  }
}

class UpperBodyFrameTest : public RenderBodyTest {
 protected:
  void SetUp() override {
    RenderBodyTest::SetUp();
    Restart();
  }

  // Every body record back to its start, then the default skeleton and
  // body draw; for the rows of a table that each need a fresh start.
  void Restart(const std::map<std::uint32_t, Point>& skeleton = StandingSkeleton(),
               const std::vector<std::uint32_t>& without_points = {}) {
    ResetBodyStateForTesting();
    StreamState().scene_ready.store(true);
    PutSkeletonHandoff(skeleton, without_points);
    // The body draw: root, a pelvis-side bone and a foot.
    PublishRemaps({{kSkater, kBodyModel, {1, 17, 20}}});
    log_.Clear();
  }

  // Begin and the capture of the body draw with `root` as bone 1 (a hip
  // and a foot below it).
  void StartFrame(bool on_foot, const Matrix& anchor = kIdentityMatrix,
                  const Matrix& root = Translation(0.0f, 1.0f, 0.0f)) {
    ASSERT_TRUE(Begin(true, on_foot, anchor));
    const Matrix hip = MulMatrix4x4(Translation(0.1f, -0.1f, 0.0f), root);
    const Matrix foot = MulMatrix4x4(Translation(0.1f, -0.9f, 0.05f), root);
    const std::vector<float> palette = Palette({root, hip, foot});
    CaptureRenderPalette(kSkater, kBodyModel, palette.data(), 3);
  }

  // A whole frame up to Finalize; the result of Finalize.
  bool RunFrame(bool on_foot, const Matrix& anchor = kIdentityMatrix,
                const Matrix& root = Translation(0.0f, 1.0f, 0.0f)) {
    StartFrame(on_foot, anchor, root);
    if (testing::Test::HasFatalFailure()) return false;
    return FinalizeRenderOwnedUpperBodyInternal();
  }

  // The headset at `position` with `yaw_degrees`.
  void PutHead(const Point& position, float yaw_degrees = 0.0f) {
    fake_.snapshot.headPose = YawMatrix(yaw_degrees, position);
  }

  static Point Carried(std::uint32_t i) {
    const BodyFrameState& f = Frame();
    return {f.carried_point[i][0], f.carried_point[i][1], f.carried_point[i][2]};
  }
};

}  // namespace sorvane::vr::body_ik::test
