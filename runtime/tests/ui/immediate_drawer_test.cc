// The immediate drawer base: 16.8 fixed point, scissor rounding, the
// coordinate space of a pass and the hand-over between presenters.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "qel/ui/immediate_drawer.h"
#include "qel/ui/ui_drawer.h"
#include "qel_test/fake_immediate_drawer.h"
#include "qel_test/fake_presenter.h"

namespace {

using qel::test::FakeImmediateDrawer;
using qel::test::FakePresenter;
using qel::ui::FloatToD3D11Fixed16p8;
using qel::ui::ImmediateDraw;

// Results count 1/256 units in a signed 24-bit range, which is not symmetric: the top is 0x7FFFFF,
// or 32767.99609375, and the bottom is -8388608, or -32768. Values and infinities beyond it stick
// to the nearer end, and NaN gives 0.
TEST(FloatToD3D11Fixed16p8, RoundsToNearestEvenAndSaturates) {
  struct Case {
    float value;
    std::int32_t expected;
  } cases[] = {
      {0.0f, 0},
      {0.001f, 0},                    // below 1/512
      {-0.001f, 0},
      {1.0f / 512.0f, 0},             // exactly half a unit: to even
      {1.0f, 256},
      {-1.5f, -384},
      {0.5f / 256.0f, 0},
      {1.5f / 256.0f, 2},             // a tie rounds to even
      {2.5f / 256.0f, 2},
      {3.5f / 256.0f, 4},
      {-1.5f / 256.0f, -2},
      {-2.5f / 256.0f, -2},
      {0.75f / 256.0f, 1},
      {100.123f, 25631},              // 25631.49 from the float's exact value
      {10.5f, 2688},
      {32767.5f, 8388480},
      {32767.99609375f, 0x7FFFFF},
      {40000.0f, 0x7FFFFF},
      {-32768.0f, -8388608},
      {-40000.0f, -8388608},
      {std::numeric_limits<float>::infinity(), 0x7FFFFF},
      {-std::numeric_limits<float>::infinity(), -8388608},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(FloatToD3D11Fixed16p8(c.value), c.expected);
  }
}

// A step of 1/1024 is a quarter of a unit, so every unit is tested at its exact value, at the tie
// and on both sides of it: i = 6 scales to 1.5 and gives 2, i = 10 scales to 2.5 and also gives 2.
TEST(FloatToD3D11Fixed16p8, MatchesRoundingToEvenOverTheWholeRange) {
  // Every 1/1024 step between -40 and 40, against the floating-point
  // reference (exact here: the products are small enough).
  for (int i = -40 * 1024; i <= 40 * 1024; ++i) {
    float value = static_cast<float>(i) / 1024.0f;
    double scaled = static_cast<double>(value) * 256.0;
    // The nearbyint call follows the current rounding mode, which by default sends ties to the
    // even neighbour.
    std::int32_t expected =
        std::fabs(value) < 1.0f / 512.0f ? 0 : static_cast<std::int32_t>(std::nearbyint(scaled));
    // Stops at the first mismatch, since one mistake could otherwise report thousands of steps.
    ASSERT_EQ(FloatToD3D11Fixed16p8(value), expected) << value;
  }
}

class ImmediateDrawerTest : public ::testing::Test {
 protected:
  // Holds the return value together with the rectangle. The rectangle is compared even when
  // nothing is drawn, so the cases also fix the clamped position of an empty scissor.
  struct Pixels {
    bool drawn;
    std::uint32_t left, top, width, height;
    bool operator==(const Pixels&) const = default;
  };

  // Opens no pass itself: the result depends on the Begin call in effect, for both the scale and
  // the target size.
  Pixels Scissor(float left, float top, float right, float bottom, bool scissor = true) {
    ImmediateDraw draw;
    draw.scissor = scissor;
    draw.scissor_left = left;
    draw.scissor_top = top;
    draw.scissor_right = right;
    draw.scissor_bottom = bottom;
    Pixels p{};
    p.drawn = drawer_.ScissorToRenderTarget(draw, p.left, p.top, p.width, p.height);
    return p;
  }

  FakePresenter presenter_;
  FakeImmediateDrawer drawer_;
};

TEST_F(ImmediateDrawerTest, ScissorIsRoundedToPixelsWithHalvesGoingDown) {
  qel::ui::UIDrawContext context(presenter_, 1280, 720);
  // Zero sizes make the coordinate space equal to the target, so the edges below are already
  // pixels.
  drawer_.Begin(context, 0.0f, 0.0f);
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    float left, top, right, bottom;
    bool scissor;
    // Each edge is rounded and clamped on its own, and the size is the difference: 10.51 and
    // 100.51 become 11 and 101, hence a width of 90. An edge outside the target moves to its
    // border, and a right or bottom edge before its opposite yields size 0, not a wrapped unsigned
    // number.
    Pixels expected;
  } cases[] = {
      {"no scissor: the whole target", 5, 5, 6, 6, false, {true, 0, 0, 1280, 720}},
      {"halves go down", 10.5f, 10.5f, 100.5f, 50.5f, true, {true, 10, 10, 90, 40}},
      {"above a half goes up", 10.51f, 10.51f, 100.51f, 50.51f, true, {true, 11, 11, 90, 40}},
      {"below a half goes down", 10.49f, 0.0f, 20.0f, 20.0f, true, {true, 10, 0, 10, 20}},
      {"entirely left of the target", -50, 0, -10, 100, true, {false, 0, 0, 0, 100}},
      {"entirely below the target", 0, 800, 100, 900, true, {false, 0, 720, 100, 0}},
      {"larger than the target is clipped", -100, -100, 5000, 5000, true,
       {true, 0, 0, 1280, 720}},
      {"inverted edges give nothing", 100, 100, 50, 50, true, {false, 100, 100, 0, 0}},
      {"NaN edges take the lower bound", kNaN, kNaN, 64, kNaN, true, {false, 0, 0, 64, 0}},
      {"less than half a pixel wide", 10.0f, 10.0f, 10.4f, 20.0f, true, {false, 10, 10, 0, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Scissor(c.left, c.top, c.right, c.bottom, c.scissor), c.expected);
  }
  drawer_.End();
}

TEST_F(ImmediateDrawerTest, ScissorIsScaledFromTheCoordinateSpace) {
  qel::ui::UIDrawContext context(presenter_, 1280, 720);
  // Half the target in both directions, so coordinates are doubled before rounding. Rounding first
  // would turn 10.25 to 30.3 into 20 to 60, one pixel narrower than the 41 expected below.
  drawer_.Begin(context, 640.0f, 360.0f);
  EXPECT_EQ(drawer_.coordinate_space_width(), 640.0f);
  EXPECT_EQ(drawer_.coordinate_space_height(), 360.0f);
  // 10.25 x 2 = 20.5 goes down; 30.3 x 2 = 60.6 goes up.
  EXPECT_EQ(Scissor(10.25f, 10.25f, 30.3f, 30.3f), (Pixels{true, 20, 20, 41, 41}));
  EXPECT_EQ(Scissor(0, 0, 640, 360), (Pixels{true, 0, 0, 1280, 720}));
  drawer_.End();
}

TEST_F(ImmediateDrawerTest, NonPositiveCoordinateSpaceMeansPixels) {
  struct Case {
    float width, height;
  } cases[] = {{0, 0}, {-1, 360}, {640, 0}, {640, -5}};
  qel::ui::UIDrawContext context(presenter_, 800, 600);
  // One size that is not positive replaces both: -1 by 360 gives 800 by 600, not 800 by 360. The
  // same context serves several passes because each is ended before the next begins.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    drawer_.Begin(context, c.width, c.height);
    EXPECT_EQ(drawer_.coordinate_space_width(), 800.0f);
    EXPECT_EQ(drawer_.coordinate_space_height(), 600.0f);
    EXPECT_EQ(Scissor(10.5f, 20.5f, 30.5f, 40.5f), (Pixels{true, 10, 20, 20, 20}));
    drawer_.End();
  }
}

TEST_F(ImmediateDrawerTest, EmptyTargetOrNoPassDrawsNothing) {
  qel::ui::UIDrawContext empty(presenter_, 0, 0);
  drawer_.Begin(empty, 0.0f, 0.0f);
  // The scissor is off, so the refusal comes from the empty target and not from the rectangle.
  EXPECT_FALSE(Scissor(0, 0, 10, 10, false).drawn);
  drawer_.End();
  // End must drop the context, which the caller owns and may destroy after the pass.
  EXPECT_EQ(drawer_.ui_draw_context(), nullptr);
  // Outside Begin and End there is no render target to clip to.
  EXPECT_FALSE(Scissor(0, 0, 10, 10, false).drawn);
}

TEST_F(ImmediateDrawerTest, PassCallsReachTheImplementationInOrder) {
  qel::ui::UIDrawContext context(presenter_, 320, 240);
  const qel::ui::ImmediateVertex vertices[3] = {
      {0, 0, 0, 0, 0xFF0000FFu}, {10, 0, 1, 0, 0xFF00FF00u}, {0, 10, 0, 1, 0xFFFF0000u}};
  const std::uint16_t indices[3] = {0, 1, 2};
  drawer_.Begin(context, 0.0f, 0.0f);
  EXPECT_EQ(drawer_.ui_draw_context(), &context);
  // The fields are vertices, vertex count, indices and index count, in that order.
  drawer_.BeginDrawBatch({vertices, 3, indices, 3});
  ImmediateDraw draw;
  draw.count = 3;
  drawer_.Draw(draw);
  drawer_.EndDrawBatch();
  drawer_.End();
  EXPECT_EQ(drawer_.calls,
            (std::vector<std::string>{"begin", "batch", "draw", "end_batch", "end"}));
  // Asserted before element 0 is read, which would be undefined on an empty vector.
  ASSERT_EQ(drawer_.batch_vertices.size(), 1u);
  EXPECT_EQ(drawer_.batch_vertices[0][1].x, 10.0f);
  EXPECT_EQ(drawer_.batch_vertices[0][2].color, 0xFFFF0000u);
  EXPECT_EQ(drawer_.batch_indices[0], (std::vector<std::uint16_t>{0, 1, 2}));
  ASSERT_EQ(drawer_.draws.size(), 1u);
  EXPECT_TRUE(drawer_.draws[0].drawn);
  // The draw sets no scissor, so the recorded width is that of the whole 320-pixel target.
  EXPECT_EQ(drawer_.draws[0].width, 320u);
}

TEST(ImmediateDrawerPresenter, MovesThroughTheLeaveAndEnterHooks) {
  FakePresenter first, second;
  FakeImmediateDrawer drawer;
  // The steps build on each other: one drawer goes through the whole table, and each row starts
  // from the presenter that the row before it set. Reordering rows changes the expected hooks.
  struct Step {
    qel::ui::Presenter* presenter;
    std::vector<std::string> calls;
    // The presenter seen by the leave hook, which must be the old one; null where no leave is
    // expected.
    qel::ui::Presenter* left;
  } steps[] = {
      {&first, {"enter"}, nullptr},
      {&first, {}, nullptr},  // the current presenter: no hook
      {&second, {"leave", "enter"}, &first},
      {nullptr, {"leave"}, &second},
      {nullptr, {}, nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.calls.size());
    // Both records are cleared before each step, so a hook left over from the previous row cannot
    // satisfy or spoil this one.
    drawer.calls.clear();
    drawer.left_presenter = nullptr;
    drawer.SetPresenter(step.presenter);
    EXPECT_EQ(drawer.presenter(), step.presenter);
    EXPECT_EQ(drawer.calls, step.calls);
    EXPECT_EQ(drawer.left_presenter, step.left);
  }
}

}  // namespace
