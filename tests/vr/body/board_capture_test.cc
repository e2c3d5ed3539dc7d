// The native board capture over a hand-made bone table: the contact search
// and its limits, the eight-frame calibration and its averaged grip, the
// trusted reuse, the scripted hold, the carry gate and the watchdog rate.

#include "vr/body/board_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <mutex>

#include "fake_host.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "vr/body/body_settings.h"
#include "vr/body/body_state.h"

namespace sorvane::vr::body_ik {
namespace {

constexpr std::uint32_t kSkater = 0x40E00000;
constexpr std::uint32_t kPartSource = 200;  // parts 0..6 at sources 200..206

Matrix Pose(const float n[3], float angle, float tx, float ty, float tz) {
  // Rodrigues for row vectors, then a translation row.
  const float c = std::cos(angle), s = std::sin(angle);
  Matrix m{};
  const float cross[3][3] = {{0, n[2], -n[1]}, {-n[2], 0, n[0]}, {n[1], -n[0], 0}};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      m.m[4 * i + j] = (i == j ? c : 0.0f) + (1.0f - c) * n[i] * n[j] + s * cross[i][j];
    }
  }
  m.m[12] = tx;
  m.m[13] = ty;
  m.m[14] = tz;
  m.m[15] = 1.0f;
  return m;
}

class BoardCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetBodyStateForTesting();
    const float axis[3] = {0.0f, 0.6f, 0.8f};
    for (std::uint32_t k = 0; k < kBoardParts; ++k) {
      // Part 0 at the identity, so the box is in model coordinates.
      table_.palette[kPartSource + k] =
          k == 0 ? kIdentityMatrix : Pose(axis, 0.1f * k, 0.0f, 0.1f, 0.12f * k - 0.36f);
      table_.palette_valid[kPartSource + k] = 1;
    }
    PlaceHand(12, 5.0f, 5.0f, 5.0f);
    PlaceHand(16, 0.0f, 0.11f, 0.1f);
    BoardMapping mapping;
    mapping.entity = kSkater;
    for (std::uint32_t k = 0; k < kBoardParts; ++k) {
      mapping.part[k] = static_cast<std::uint8_t>(k);
      mapping.source_palette_index[k] = static_cast<std::uint16_t>(kPartSource + k);
    }
    mapping.slot_count = kBoardParts;
    std::lock_guard lock(BoardOwnershipMutex());
    BoardOwnership().board_mappings[0x42000000] = mapping;
    BoardOwnership().carry_allowed = true;
  }
  void TearDown() override { ResetBodyStateForTesting(); }

  // The hand's centroid at (x, y, z), its palette a turned pose near it.
  void PlaceHand(std::int32_t hand, float x, float y, float z) {
    const float axis[3] = {0.8f, 0.0f, 0.6f};
    table_.palette[hand] = Pose(axis, hand == 16 ? 0.7f : -0.4f, x + 0.02f, y - 0.01f, z);
    table_.palette_valid[hand] = 1;
    table_.bones[hand].model_centroid[0] = x;
    table_.bones[hand].model_centroid[1] = y;
    table_.bones[hand].model_centroid[2] = z;
    table_.bones[hand].valid = 1;
  }

  void Frame(int frames = 1) {
    for (int i = 0; i < frames; ++i) {
      CaptureNativeBoard(table_, kSkater);
      host_.AdvanceNs(16'000'000);
    }
  }

  template <typename F> void Edit(F&& f) {
    std::lock_guard lock(BoardOwnershipMutex());
    f(BoardOwnership());
  }

  bool Held(std::int32_t* hand = nullptr) {
    std::lock_guard lock(BoardOwnershipMutex());
    if (hand) *hand = BoardOwnership().held_hand;
    return BoardOwnership().held;
  }

  void TrustHand16(const BoardGrip& grip) {
    Edit([&](BoardOwnershipState& s) {
      s.trusted_entity = kSkater;
      s.trusted = true;
      s.trusted_hand = 16;
      s.trusted_grip = grip;
      s.trusted_grip_valid = true;
    });
  }

  test::FakeHost host_;
  BoneSampleTable table_;
};

TEST_F(BoardCaptureTest, EightContactFramesAdoptTheAveragedGrip) {
  qel::test::LogCapture log;
  Frame(7);
  EXPECT_FALSE(Held());
  EXPECT_EQ(BoardContactTrackerForTesting().grip_samples, 5);
  Frame();
  std::int32_t hand = -1;
  EXPECT_TRUE(Held(&hand));
  EXPECT_EQ(hand, 16);
  EXPECT_EQ(log.Count("VRBOARD grip_calibrated hand=16 samples=6 root="), 1);
  EXPECT_EQ(log.Count("VRBOARD native_contact: held=true hand=16 entity=40E00000"), 1);
  EXPECT_EQ(log.Count("VRBOARD ownership_restore reason=native-contact"), 1);

  // The grip carries the board: G[k]·hand is native part k.
  std::lock_guard lock(BoardOwnershipMutex());
  const BoardOwnershipState& s = BoardOwnership();
  ASSERT_TRUE(s.trusted_grip_valid);
  EXPECT_EQ(s.trusted_hand, 16);
  for (std::uint32_t k = 0; k < kBoardParts; ++k) {
    const Matrix back = native_scene::MulMatrix4x4(s.trusted_grip[k], table_.palette[16]);
    for (int i = 0; i < 16; ++i) {
      EXPECT_NEAR(back.m[i], table_.palette[kPartSource + k].m[i], 1e-4f) << k << "," << i;
    }
  }
}

TEST_F(BoardCaptureTest, TrustedRelationIsReusedOnTheFirstFrame) {
  BoardGrip grip{};
  for (Matrix& g : grip) g = kIdentityMatrix;
  grip[0].m[12] = 0.25f;
  TrustHand16(grip);
  // The first frame out of reach spends the watchdog's first run.
  PlaceHand(16, 2.0f, 2.0f, 2.0f);
  Frame();
  PlaceHand(16, 0.0f, 0.11f, 0.1f);
  qel::test::LogCapture log;
  Frame();
  EXPECT_TRUE(Held());
  EXPECT_EQ(log.Count("VRBOARD grip_reused hand=16 root=(0.250,0.000,0.000)"), 1);
  EXPECT_FALSE(log.Contains("grip_calibrated"));
  std::lock_guard lock(BoardOwnershipMutex());
  EXPECT_EQ(BoardOwnership().trusted_grip[0].m[12], 0.25f);
}

TEST_F(BoardCaptureTest, ContactSearchLimitsAndTies) {
  // Equal distance: the search keeps hand 16.
  PlaceHand(12, 0.0f, 0.11f, 0.1f);
  Frame();
  EXPECT_EQ(BoardContactTrackerForTesting().candidate_hand, 16);

  // 0.13 above the box: no candidate, unless it is this skater's trusted
  // hand (limit 0.32).
  ResetBodyStateForTesting();
  SetUp();
  PlaceHand(16, 0.0f, 0.14f + 0.13f, 0.0f);
  Frame();
  EXPECT_EQ(BoardContactTrackerForTesting().candidate_hand, -1);
  Edit([](BoardOwnershipState& s) {
    s.trusted_entity = kSkater;
    s.trusted = true;
    s.trusted_hand = 16;
  });
  Frame();
  EXPECT_EQ(BoardContactTrackerForTesting().candidate_hand, 16);

  // A new candidate after 5 stable frames restarts with an empty average.
  ResetBodyStateForTesting();
  SetUp();
  Frame(5);
  BoardContactTracker t = BoardContactTrackerForTesting();
  EXPECT_EQ(t.stable_frames, 5);
  EXPECT_EQ(t.grip_samples, 3);
  PlaceHand(16, 5.0f, 5.0f, 5.0f);
  PlaceHand(12, 0.0f, 0.1f, 0.0f);
  Frame();
  t = BoardContactTrackerForTesting();
  EXPECT_EQ(t.candidate_hand, 12);
  EXPECT_EQ(t.stable_frames, 1);
  EXPECT_EQ(t.grip_samples, 0);
  for (bool v : t.grip_accum_valid) EXPECT_FALSE(v);
}

TEST_F(BoardCaptureTest, ClosedGateRefreshesTheCaptureButNeverHolds) {
  Edit([](BoardOwnershipState& s) {
    s.carry_allowed = false;
    s.held = true;
    s.held_hand = 16;
  });
  for (int i = 0; i < 10; ++i) {
    Frame();
    EXPECT_FALSE(Held());
    Edit([](BoardOwnershipState& s) { s.held = true; });
  }
  std::lock_guard lock(BoardOwnershipMutex());
  const BoardOwnershipState& s = BoardOwnership();
  EXPECT_EQ(s.capture_entity, kSkater);
  EXPECT_EQ(s.capture_time_ns, static_cast<std::uint64_t>(host_.now_ns - 16'000'000));
  for (bool present : s.native_part_present) EXPECT_TRUE(present);
  EXPECT_EQ(s.native_part[3].m[14], table_.palette[kPartSource + 3].m[14]);
  EXPECT_EQ(s.held_hand, -1);
}

TEST_F(BoardCaptureTest, ScriptedHoldTiesToHand12AndKeepsATrustedGrip) {
  PlaceHand(12, 0.0f, 0.11f, 0.1f);  // equal distance to part 0's origin
  BoardGrip old{};
  old[0].m[12] = 9.0f;
  Edit([&](BoardOwnershipState& s) {
    s.carry_pending = true;
    s.trusted_grip = old;
    s.trusted_grip_valid = true;  // but no trusted relation: seeded
  });
  {
    qel::test::LogCapture log;
    Frame();
    EXPECT_EQ(log.Count("VRSCRIPTED_CARRY forced IK-hand ownership hand=12 relation=seeded "
                        "entity=40E00000"),
              1);
  }
  {
    std::lock_guard lock(BoardOwnershipMutex());
    const BoardOwnershipState& s = BoardOwnership();
    EXPECT_TRUE(s.held);
    EXPECT_EQ(s.held_hand, 12);
    EXPECT_FALSE(s.carry_pending);
    EXPECT_NE(s.trusted_grip[0].m[12], 9.0f);  // the seeded grip replaced it
  }

  // A trusted relation keeps its grip.
  ResetBodyStateForTesting();
  SetUp();
  TrustHand16(old);
  Edit([](BoardOwnershipState& s) { s.carry_pending = true; });
  qel::test::LogCapture log;
  Frame();
  EXPECT_EQ(log.Count("hand=16 relation=trusted"), 1);
  std::lock_guard lock(BoardOwnershipMutex());
  EXPECT_EQ(BoardOwnership().trusted_grip[0].m[12], 9.0f);
  EXPECT_EQ(BoardOwnership().owner_grip[0].m[12], 9.0f);
}

TEST_F(BoardCaptureTest, WatchdogRunsOncePerClampedInterval) {
  qel::test::ScopedScalar<double> interval(FLAGS_sorvane_vr_board_repair_interval_s_storage_(),
                                           0.1);
  BoardGrip grip{};
  for (Matrix& g : grip) g = kIdentityMatrix;
  TrustHand16(grip);
  qel::test::LogCapture log;
  // 13 frames 0.1 s apart, the hold and the carry dropped before each:
  // repairs at 0, 0.5 and 1.0 s; the frames between re-adopt the trusted
  // grip through the contact instead.
  for (int i = 0; i < 13; ++i) {
    Edit([](BoardOwnershipState& s) {
      s.held = false;
      s.mode.store(BoardOwnerMode::None);
    });
    CaptureNativeBoard(table_, kSkater);
    host_.AdvanceNs(100'000'000);
  }
  EXPECT_EQ(log.Count("VRBOARD_WATCHDOG repaired canonical IK ownership hand=16 distance=0.000 "
                      "interval=0.5s"),
            3);
  EXPECT_EQ(log.Count("VRBOARD grip_reused hand=16"), 10);
}

}  // namespace
}  // namespace sorvane::vr::body_ik
