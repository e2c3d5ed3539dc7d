// The riding camera offset: the anchor's move by the riding head placement,
// read out after Finalize.

#include <gtest/gtest.h>

#include <cmath>

#include "upper_body_frame.h"
#include "vr/body/board/riding_camera_offset.h"
#include "vr/body/body.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/render/render_finalize.h"

namespace sorvane::vr::body_ik {
namespace {

using test::SameMatrix;
using test::Translation;
using test::TranslationOf;

using RidingCameraOffsetTest = test::UpperBodyFrameTest;

const Matrix kSentinel = Translation(9.0f, 8.0f, 7.0f);

TEST_F(RidingCameraOffsetTest, NothingOnFootOrBeforeFinalize) {
  Matrix out = kSentinel;
  PutHead({0.0f, 1.7f, 0.0f});
  ASSERT_TRUE(RunFrame(true));
  EXPECT_FALSE(ReadRenderBodyState(&out));
  EXPECT_TRUE(SameMatrix(out, kSentinel));

  StartFrame(false);
  EXPECT_FALSE(ReadRenderBodyState(&out));
  EXPECT_TRUE(SameMatrix(out, kSentinel));
  ASSERT_TRUE(FinalizeRenderOwnedUpperBodyInternal());
  EXPECT_FALSE(ReadRenderBodyState(nullptr));
}

TEST_F(RidingCameraOffsetTest, RidingTheOffsetIsTheAnchorsMove) {
  const Matrix anchor = Translation(0.5f, 0.2f, -1.0f);
  PutHead({0.0f, 1.7f, 0.0f});
  ASSERT_TRUE(RunFrame(false, anchor, Translation(0.5f, 1.2f, -1.0f)));
  Matrix out = kSentinel;
  ASSERT_TRUE(ReadRenderBodyState(&out));
  const test::Point moved = TranslationOf(Frame().anchor);
  Matrix expected = Translation(moved[0] - 0.5f, moved[1] - 0.2f, moved[2] + 1.0f);
  test::ExpectMatrixNear(out, expected, 1e-6f);
  EXPECT_GT(std::fabs(out.m[13]), 0.01f);  // the head was placed, not left

  // Next frame from the placed anchor: the headset is already above the
  // shoulders, nothing moves and no offset is reported.
  const Matrix placed = Frame().anchor;
  ASSERT_TRUE(RunFrame(false, placed, Translation(0.5f, 1.2f, -1.0f)));
  out = kSentinel;
  EXPECT_FALSE(ReadRenderBodyState(&out));
  test::ExpectMatrixNear(out, kIdentityMatrix, 1e-5f);

  // Without shoulders the head is not placed: the identity and false.
  Restart(test::StandingSkeleton(), {9, 13});
  PutHead({0.0f, 1.7f, 0.0f});
  ASSERT_TRUE(RunFrame(false, anchor, Translation(0.5f, 1.2f, -1.0f)));
  out = kSentinel;
  EXPECT_FALSE(ReadRenderBodyState(&out));
  EXPECT_TRUE(SameMatrix(out, kIdentityMatrix));
  EXPECT_TRUE(SameMatrix(Frame().anchor, anchor));
}

}  // namespace
}  // namespace sorvane::vr::body_ik
