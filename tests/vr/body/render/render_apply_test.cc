// Apply of the render-owned upper body to a body draw's palette copy: the
// native lower body while riding, the on-foot lift, the rigid hand seam of
// a carried board, and the slots it never writes.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "upper_body_frame.h"
#include "vr/body/board_ownership.h"
#include "vr/body/body.h"
#include "vr/body/body_math.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/render/render_apply.h"
#include "vr/body/render/render_finalize.h"

namespace sorvane::vr::body_ik {
namespace {

using test::ExpectMatrixNear;
using test::kBodyModel;
using test::kSkater;
using test::Translation;

constexpr std::uint32_t kDrawModel = 0x7100;
constexpr const char* kSeamLine =
    "VRBOARD RIGID_HAND_SEAM active hand=12 source=11 render-boundary-only";

// The slots of the draw under test.
const std::vector<std::uint16_t> kSlots = {20, 3, 4, 12, 16, 8, 5, 11, 15, 0, 1};
// Exactly representable in a float, so Untouched can compare with != and no tolerance.
constexpr float kMarker = 7.0f;

// copy_ is filled with the marker once per test and never refilled, so after several Apply calls a
// slot still holding the marker was written by none of them.
class RenderApplyTest : public test::UpperBodyFrameTest {
 protected:
  void SetUp() override {
    UpperBodyFrameTest::SetUp();
    Publish();
  }
  static void Publish() {
    // Both remaps belong to the same skater and differ in model. Apply asks for kDrawModel, whose
    // slot j takes source bone kSlots[j].
    test::PublishRemaps({{kSkater, kBodyModel, {1, 17, 20}}, {kSkater, kDrawModel, kSlots}});
  }

  // The renderer's copy of the draw palette, filled with a marker.
  std::vector<float> copy_ = std::vector<float>(12 * kSlots.size(), kMarker);

  bool Apply() {
    // The count is in slots, not floats: 11 slots of 12 floats each, 132 in all.
    return ApplyRenderOwnedUpperBodyInternal(kSkater, kDrawModel, copy_.data(),
                                             static_cast<std::uint32_t>(kSlots.size()));
  }
  // Finds the slot by its source bone: source 12 is at index 3, so its rows are floats 36 to 47.
  Matrix Slot(std::uint16_t source) const {
    for (std::size_t j = 0; j < kSlots.size(); ++j) {
      if (kSlots[j] == source) return PaletteRowsToMatrix(copy_.data() + 12 * j);
    }
    ADD_FAILURE() << "no slot for " << source;
    return kIdentityMatrix;
  }
  // A source that the draw has no slot for gives false, so a mistyped bone fails an EXPECT_TRUE
  // instead of passing.
  bool Untouched(std::uint16_t source) const {
    for (std::size_t j = 0; j < kSlots.size(); ++j) {
      if (kSlots[j] != source) continue;
      for (int k = 0; k < 12; ++k) {
        if (copy_[12 * j + k] != kMarker) return false;
      }
      return true;
    }
    return false;
  }
  // Reads the frame's solved bone at the time of the call; element 13 is the y translation in this
  // row-vector layout.
  static Matrix Lifted(std::uint32_t source, float lift) {
    Matrix m = Frame().solved_bone[source];
    m.m[13] += lift;
    return m;
  }
};

TEST_F(RenderApplyTest, OnFootTheBodyIsLiftedByTheBonesShare) {
  PutHead({0.0f, 1.7f, 0.0f});
  ASSERT_TRUE(RunFrame(true));
  ASSERT_TRUE(Apply());
  const struct {
    std::uint16_t source;
    float lift;
  } rows[] = {{20, 0.19f},  {1, 0.19f},   {3, 0.1578f}, {4, 0.1141f},
              {12, 0.075f}, {16, 0.075f}, {8, 0.075f},  {5, 0.075f}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.source);
    // Lifted reads the matrix whatever its flag says, so the flag is checked first.
    ASSERT_TRUE(Frame().solved_bone_valid[row.source]);
    ExpectMatrixNear(Slot(row.source), Lifted(row.source, row.lift), 1e-6f);
  }
}

TEST_F(RenderApplyTest, RidingTheNativeLowerBodyStaysAsRendered) {
  PutHead({0.0f, 1.7f, 0.0f});
  ASSERT_TRUE(RunFrame(false));
  // Both bones are solved, so their untouched slots below come from riding and not from a lack of
  // data.
  ASSERT_TRUE(Frame().solved_bone_valid[20]);
  ASSERT_TRUE(Frame().solved_bone_valid[1]);
  ASSERT_TRUE(Apply());
  EXPECT_TRUE(Untouched(20));
  EXPECT_TRUE(Untouched(1));
  // The upper body is written without a lift.
  ExpectMatrixNear(Slot(3), Frame().solved_bone[3], 0.0f);
  ExpectMatrixNear(Slot(12), Frame().solved_bone[12], 0.0f);
}

TEST_F(RenderApplyTest, ASlotOfBoneZeroIsNeverWritten) {
  for (bool on_foot : {true, false}) {
    SCOPED_TRACE(on_foot);
    ASSERT_TRUE(RunFrame(on_foot));
    // Set after the frame has run, so that bone 0 has a valid matrix and only its index can keep
    // it out. A write would show, since this matrix holds no 7.
    Frame().solved_bone[0] = Translation(1.0f, 1.0f, 1.0f);
    Frame().solved_bone_valid[0] = true;
    ASSERT_TRUE(Apply());
    EXPECT_TRUE(Untouched(0));
  }
}

TEST_F(RenderApplyTest, TheCarriedBoardsHandKeepsItsSeamOnlyWithAGrip) {
  // The seams mirror each other in x, so a mix-up of hands fails the comparison. Owner hand 12
  // goes with hand_seam[1] and slot 11, owner hand 16 with hand_seam[0] and slot 15.
  const Matrix right_seam = Translation(0.7f, 1.2f, -0.3f);
  const Matrix left_seam = Translation(-0.7f, 1.2f, -0.3f);
  BoardOwnershipState& owner = BoardOwnership();
  owner.mode = BoardOwnerMode::Carry;
  owner.owner_hand = 12;
  // Both seams are made valid after the frame has run, so a seam that is not used is refused for
  // the board's ownership state.
  const auto frame_with_seams = [&] {
    ASSERT_TRUE(RunFrame(false));
    Frame().hand_seam[0] = left_seam;
    Frame().hand_seam[1] = right_seam;
    Frame().hand_seam_valid[0] = Frame().hand_seam_valid[1] = true;
  };

  frame_with_seams();
  ASSERT_TRUE(Apply());
  ExpectMatrixNear(Slot(11), Frame().solved_bone[11], 0.0f);
  EXPECT_EQ(log_.Count(kSeamLine), 0);

  // Only the grip changes; the frame is the same as in the call before.
  owner.owner_grip_valid = true;
  ASSERT_TRUE(Apply());
  ExpectMatrixNear(Slot(11), right_seam, 0.0f);
  ExpectMatrixNear(Slot(15), Frame().solved_bone[15], 0.0f);  // the other hand's
  EXPECT_EQ(log_.Count(spdlog::level::warn, kSeamLine, "core"), 1);
  // One nanosecond short of a second since the line, so the count stays at 1. The next nanosecond
  // completes the second and the line comes again.
  fake_.AdvanceNs(999'999'999);
  frame_with_seams();
  ASSERT_TRUE(Apply());
  EXPECT_EQ(log_.Count(kSeamLine), 1);
  fake_.AdvanceNs(1);
  ASSERT_TRUE(Apply());
  EXPECT_EQ(log_.Count(kSeamLine), 2);

  // The left hand's seam, without a line; none without its seam.
  owner.owner_hand = 16;
  // Slot 11 still holds the right seam from the call before, so this call must also put the solved
  // bone back there.
  ASSERT_TRUE(Apply());
  ExpectMatrixNear(Slot(15), left_seam, 0.0f);
  ExpectMatrixNear(Slot(11), Frame().solved_bone[11], 0.0f);
  Frame().hand_seam_valid[0] = false;
  ASSERT_TRUE(Apply());
  ExpectMatrixNear(Slot(15), Frame().solved_bone[15], 0.0f);
  // Riding the board, no carry: no seam.
  owner.mode = BoardOwnerMode::Ride;
  // The seam is valid again and the grip still is, which leaves the mode as the only reason for
  // the solved bone.
  Frame().hand_seam_valid[0] = true;
  ASSERT_TRUE(Apply());
  ExpectMatrixNear(Slot(15), Frame().solved_bone[15], 0.0f);
  EXPECT_EQ(log_.Count(kSeamLine), 2);
}

TEST_F(RenderApplyTest, NothingIsWrittenBeforeFinalizeOrWithoutARemap) {
  StartFrame(true);
  EXPECT_FALSE(Apply());
  for (std::uint16_t source : kSlots) EXPECT_TRUE(Untouched(source)) << source;

  // From here the frame is ready, so each refusal below comes from its own argument: a null
  // palette, no slots, or a model without a published remap.
  ASSERT_TRUE(FinalizeRenderOwnedUpperBodyInternal());
  EXPECT_FALSE(ApplyRenderOwnedUpperBodyInternal(kSkater, kDrawModel, nullptr, 11));
  EXPECT_FALSE(ApplyRenderOwnedUpperBodyInternal(kSkater, kDrawModel, copy_.data(), 0));
  EXPECT_FALSE(ApplyRenderOwnedUpperBodyInternal(kSkater, 0x7200, copy_.data(), 11));
  for (std::uint16_t source : kSlots) EXPECT_TRUE(Untouched(source)) << source;

  // Only the draw's own slot count is written.
  ASSERT_TRUE(ApplyRenderOwnedUpperBodyInternal(kSkater, kDrawModel, copy_.data(), 1));
  // Source 20 is slot 0 and source 3 is slot 1, so a count of 1 ends between them. Source 20 can
  // show the write only because this frame is not a riding one.
  EXPECT_FALSE(Untouched(20));
  EXPECT_TRUE(Untouched(3));
}

}  // namespace
}  // namespace sorvane::vr::body_ik
