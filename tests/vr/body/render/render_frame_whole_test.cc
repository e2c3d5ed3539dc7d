// The render-owned body's whole output frame over the skater rig: guest
// passes fill the handoff, then real frames on this thread run Begin, the
// captures, the board frame, Finalize with the follow and both arm solves,
// the read-outs, the board's preparation, the deformation of single
// vertices and Apply on each body draw's palette copy. The checks are what
// the pieces must agree on, on foot and riding.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "capture/guest/guarded_guest_read.h"
#include "fake_host.h"
#include "qel_test/guest_address_space.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "render_frame_rig.h"
#include "vr/body/body.h"
#include "vr/body/body_math.h"
#include "vr/body/body_settings.h"
#include "vr/body/body_state.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/guest/guest_handoff.h"
#include "vr/body/render/render_deformation.h"
#include "vr/body/render/torso_head_follow.h"
#include "vr/body/render_board_state.h"
#include "vr/body/render_stream_state.h"

namespace sorvane::vr::body_ik {
namespace {

using test::RenderFrameRig;
using test::SkaterRig;

constexpr std::int32_t kChains[2][7] = {{13, 75, 14, 76, 77, 15, 16}, {9, 71, 10, 72, 73, 11, 12}};
constexpr std::int64_t kFrameNs = 11'111'111;
// The skater's height (the guest pass measures some 1.55).
constexpr float kHeight = 1.55f;

Matrix Translation(float x, float y, float z) {
  Matrix m = kIdentityMatrix;
  m.m[12] = x;
  m.m[13] = y;
  m.m[14] = z;
  return m;
}

// A turn of `a` radians about the vertical.
Matrix TurnY(float a) {
  Matrix m = kIdentityMatrix;
  m.m[0] = std::cos(a);
  m.m[2] = -std::sin(a);
  m.m[8] = std::sin(a);
  m.m[10] = std::cos(a);
  return m;
}

std::array<float, 3> Row3(const Matrix& m) { return {m.m[12], m.m[13], m.m[14]}; }

float Distance(const std::array<float, 3>& a, const std::array<float, 3>& b) {
  const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

std::array<float, 3> Map(const std::array<float, 3>& p, const Matrix& m) {
  std::array<float, 3> out;
  TransformPoint(p.data(), m, out.data());
  return out;
}

Matrix Inverse(const Matrix& m) {
  Matrix out = kIdentityMatrix;
  EXPECT_TRUE(native_scene::InvertMatrix4x4(m, out));
  return out;
}

// The on-foot height the palettes are drawn with: the spine fades in, the
// chest, arms and head take only part of it.
float OnFootLift(std::uint32_t s) {
  float share = 0.0f;
  if (s == 3) share = 0.28f;
  if (s == 4) share = 0.66f;
  if ((s >= 5 && s <= 16) || (s >= 32 && s <= 65) || (s >= 71 && s <= 73) || (s >= 75 && s <= 77) ||
      s == 84 || s == 86 || (s >= 104 && s <= 106) || (s >= 108 && s <= 119) ||
      (s >= 121 && s <= 130)) {
    share = 1.0f;
  }
  return 0.19f + share * -0.115f;
}

bool RidingNative(std::uint32_t s) {
  return s == 1 || (s >= 17 && s <= 31) || (s >= 78 && s <= 83);
}

// A bone's own point in its local frame, from the handoff.
std::array<float, 3> LocalPoint(const BodyFrameState& f, std::int32_t bone) {
  return Map(
      {f.handoff_bone_point[bone][0], f.handoff_bone_point[bone][1], f.handoff_bone_point[bone][2]},
      Inverse(f.handoff_bone[bone]));
}

class RenderFrameWholeTest : public testing::Test {
 protected:
  void SetUp() override {
    native_scene::InstallGuardedReadHandler();
    ResetBodyStateForTesting();
    host_.snapshot.headValid = true;
    host_.snapshot.gameCameraFresh = true;
    host_.snapshot.worldScale = 1.0f;
    // The headset faces away from the drawn skater's forward, as the
    // player stands in the body, its eyes some 0.3 above the drawn chest.
    host_.snapshot.headPose =
        native_scene::MulMatrix4x4(TurnY(3.14159265f), Translation(0.0f, 0.86f, 0.0f));
    StreamState().scene_ready.store(true);
  }
  void TearDown() override {
    ResetBodyStateForTesting();
    native_scene::UninstallGuardedReadHandler();
  }

  // Guest passes until the handoff is captured, then the body draws.
  void FillHandoff() {
    for (int pass = 0; pass < 4; ++pass) {
      rig_.GuestPass();
      host_.AdvanceNs(kFrameNs);
    }
    {
      std::lock_guard lock(HandoffMutex());
      ASSERT_TRUE(GuestHandoff().valid);
      ASSERT_TRUE(GuestHandoff().anchor_captured);
      ASSERT_EQ(GuestHandoff().entity, SkaterRig::kOwner);
    }
    rig_.BuildDraws();
    ASSERT_EQ(rig_.draws().size(), 2u);
  }

  // Both controllers where the rig reaches, placed in tracking space
  // under the anchor as Finalize left it: riding, the head placement moves
  // the anchor, and the hands move with it.
  void ReachFromShoulders() {
    const Matrix to_tracking = Inverse(ThreadBodyState().frame.anchor);
    host_.snapshot.leftHandValid = true;
    host_.snapshot.rightHandValid = true;
    for (int side = 0; side < 2; ++side) {
      const Matrix world = RenderFrameRig::ReachTarget(side);
      (side == 0 ? host_.snapshot.leftHandPose : host_.snapshot.rightHandPose) =
          native_scene::MulMatrix4x4(world, to_tracking);
      target_[side] = Row3(world);
    }
  }

  test::FakeHost host_;
  qel::test::GuestAddressSpace guest_;
  RenderFrameRig rig_{guest_};
  std::array<float, 3> target_[2] = {};
  qel::test::ScopedScalar<bool> fp_{FLAGS_sorvane_vr_first_person_body_storage_(), true};
  qel::test::ScopedScalar<bool> ik_{FLAGS_sorvane_vr_body_ik_storage_(), true};
  qel::test::ScopedScalar<bool> owned_{FLAGS_sorvane_vr_render_owned_upper_body_storage_(), true};
};

TEST_F(RenderFrameWholeTest, TheFramePiecesAgreeOnFootAndRiding) {
  const Matrix anchor = native_scene::MulMatrix4x4(TurnY(0.3f), Translation(0.06f, 0.0f, 0.1f));
  for (bool on_foot : {true, false}) {
    SCOPED_TRACE(on_foot ? "on foot" : "riding");
    ResetBodyStateForTesting();
    StreamState().scene_ready.store(true);
    FillHandoff();
    // Under the drawn feet (bones 20 and 24 of the game's palette).
    const Matrix board_root = Translation(0.044f, 0.42f, 0.0f);
    rig_.PlaceBoard(board_root, host_.now_ns);

    // A first frame with the controllers untracked places the carried
    // body; the controllers then reach within it.
    qel::test::LogCapture log;
    host_.snapshot.leftHandValid = false;
    host_.snapshot.rightHandValid = false;
    RenderFrameRig::FrameResult r = rig_.RunFrame(anchor, on_foot);
    ASSERT_TRUE(r.finalized);
    ReachFromShoulders();
    for (int frame = 0; frame < 3; ++frame) {
      SCOPED_TRACE(frame);
      host_.AdvanceNs(kFrameNs);
      r = rig_.RunFrame(anchor, on_foot);
      ASSERT_TRUE(r.begun);
      ASSERT_TRUE(r.finalized);
    }
    const BodyThreadState& state = ThreadBodyState();
    const BodyFrameState& f = state.frame;
    EXPECT_TRUE(f.active);
    EXPECT_EQ(f.local_entity, SkaterRig::kOwner);
    EXPECT_EQ(f.on_foot, on_foot);
    // Every reach was within the arms' length: no stretch.
    EXPECT_EQ(log.Count("VRARM_RENDER_STRETCH"), 0);

    // The read-outs report the frame Finalize left: its root delta, and
    // riding the head placement's shift of the anchor, which the camera
    // takes.
    ASSERT_TRUE(r.root_delta);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(r.root_delta_matrix.m[i], f.root_delta.m[i]) << i;
    EXPECT_EQ(r.body_state, !on_foot);
    EXPECT_FALSE(r.camera_delta);
    for (float v : r.camera_delta_value) EXPECT_EQ(v, 0.0f);
    if (!on_foot) {
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(r.body_state_matrix.m[12 + c], f.riding_anchor_shift[c]) << c;
        EXPECT_NEAR(f.anchor.m[12 + c], anchor.m[12 + c] + f.riding_anchor_shift[c], 1e-6f) << c;
      }
    }

    for (int side = 0; side < 2; ++side) {
      SCOPED_TRACE(side);
      const std::int32_t* chain = kChains[side];
      // The hand lands on its controller.
      ASSERT_TRUE(state.solved_hand_valid[side]);
      const std::array<float, 3> hand = Row3(state.solved_hand[side]);
      EXPECT_LT(Distance(hand, target_[side]), 1e-4f * kHeight);
      // The arm hangs from the shoulder where the body now is (its points
      // after the follow), its segments at their carried lengths: the
      // elbow is carried by the forearm's solved bone.
      auto handoff_point = [&](std::int32_t b) {
        return std::array<float, 3>{f.handoff_bone_point[b][0], f.handoff_bone_point[b][1],
                                    f.handoff_bone_point[b][2]};
      };
      auto mid = [](const std::array<float, 3>& a, const std::array<float, 3>& b) {
        return std::array<float, 3>{0.5f * (a[0] + b[0]), 0.5f * (a[1] + b[1]),
                                    0.5f * (a[2] + b[2])};
      };
      const std::array<float, 3> shoulder =
          mid(GetRenderBonePosition(chain[0]), GetRenderBonePosition(chain[1]));
      const std::array<float, 3> handoff_shoulder =
          mid(handoff_point(chain[0]), handoff_point(chain[1]));
      const std::array<float, 3> handoff_elbow =
          mid(handoff_point(chain[1]), handoff_point(chain[3]));
      const float upper = Distance(handoff_shoulder, handoff_elbow);
      const float lower = Distance(handoff_elbow, handoff_point(chain[6]));
      ASSERT_TRUE(f.solved_bone_valid[chain[3]] && f.solved_bone_valid[chain[6]]);
      const std::array<float, 3> elbow =
          Map(Map(handoff_elbow, Inverse(f.handoff_bone[chain[3]])), f.solved_bone[chain[3]]);
      EXPECT_NEAR(Distance(elbow, shoulder), upper, 1e-4f * kHeight);
      EXPECT_NEAR(Distance(hand, elbow), lower, 1e-4f * kHeight);

      // The hand bone carries its own point onto the solved hand, and a
      // vertex skinned to it alone follows.
      const std::array<float, 3> hand_point = LocalPoint(f, chain[6]);
      EXPECT_LT(Distance(Map(hand_point, f.solved_bone[chain[6]]), hand), 1e-4f * kHeight);
      const std::array<float, 3> drawn = Map(hand_point, f.native_bone[chain[6]]);
      const std::uint8_t weights[4] = {255, 0, 0, 0};
      const std::int8_t slots[4] = {static_cast<std::int8_t>(chain[6]), 0, 0, 0};
      std::array<float, 3> moved;
      float share = 0.0f;
      ASSERT_TRUE(DeformVertexToSolvedPose(rig_.draws()[0].entity, rig_.draws()[0].model, weights,
                                           slots, drawn.data(), moved.data(), &share));
      EXPECT_LT(Distance(moved, hand), 1e-4f * kHeight);
    }

    // A spine vertex skinned to the solved pose, forward and back.
    {
      const std::uint8_t weights[4] = {200, 55, 0, 0};
      const std::uint8_t slots[4] = {2, 3, 0, 0};
      const std::array<float, 3> p = {0.01f, 0.03f, 0.02f};
      std::array<float, 3> forward, back;
      ASSERT_TRUE(SkinVertexToSolvedPose(rig_.draws()[0].entity, rig_.draws()[0].model, weights,
                                         slots, p.data(), 0, forward.data()));
      ASSERT_TRUE(SkinVertexToSolvedPose(rig_.draws()[0].entity, rig_.draws()[0].model, weights,
                                         slots, forward.data(), 1, back.data()));
      ASSERT_TRUE(f.solved_bone_valid[2] && f.solved_bone_valid[3]);
      const std::array<float, 3> a = Map(p, f.solved_bone[2]);
      const std::array<float, 3> b = Map(p, f.solved_bone[3]);
      for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(forward[c], (200.0f * a[c] + 55.0f * b[c]) / 255.0f, 1e-5f) << c;
        EXPECT_NEAR(back[c], p[c], 1e-5f) << c;
      }
    }

    // Apply draws the solved bones: every solved slot is that bone's
    // palette rows (lifted on foot), riding the lower body stays drawn.
    EXPECT_EQ(r.applied_draws, 2u);
    int written = 0;
    for (std::size_t d = 0; d < rig_.draws().size(); ++d) {
      const RenderFrameRig::Draw& draw = rig_.draws()[d];
      const std::vector<float>& out = rig_.applied()[d];
      for (std::size_t j = 0; j < draw.sources.size(); ++j) {
        const std::uint32_t s = draw.sources[j];
        float expected[12];
        const bool solved = s != 0 && f.solved_bone_valid[s] && (on_foot || !RidingNative(s));
        if (solved) {
          Matrix m = f.solved_bone[s];
          if (on_foot) m.m[13] += OnFootLift(s);
          MatrixToPaletteRows(m, expected);
          ++written;
        } else {
          std::copy_n(draw.rows.data() + 12 * j, 12, expected);
        }
        for (int k = 0; k < 12; ++k) {
          ASSERT_NEAR(out[12 * j + k], expected[k], 1e-6f) << "bone " << s << " row " << k;
        }
      }
    }
    EXPECT_GT(written, 60);

    // Riding, the board frame is the drawn board and the board stays under
    // the drawn feet.
    if (!on_foot) {
      const RenderBoardState& board = state.render_board;
      ASSERT_TRUE(board.part_valid[0]);
      const std::array<float, 3> deck = Row3(board.part_matrix[0]);
      const std::array<float, 3> feet = {
          0.5f * (f.native_bone[20].m[12] + f.native_bone[24].m[12]),
          0.5f * (f.native_bone[20].m[13] + f.native_bone[24].m[13]),
          0.5f * (f.native_bone[20].m[14] + f.native_bone[24].m[14])};
      EXPECT_LT(std::hypot(deck[0] - feet[0], deck[2] - feet[2]), 0.05f);
      EXPECT_LT(deck[1], feet[1]);
      EXPECT_GT(deck[1], feet[1] - 0.2f);
      ASSERT_TRUE(state.board_frame.valid);
      EXPECT_EQ(state.board_frame.entity, SkaterRig::kOwner);
      EXPECT_LT(Distance(Row3(state.board_frame.matrix), Row3(board_root)), 1e-6f);
    }
  }
}

}  // namespace
}  // namespace sorvane::vr::body_ik
