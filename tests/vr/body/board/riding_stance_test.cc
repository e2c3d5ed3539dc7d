// The riding stance and the board's travel heading, frame by frame as the
// renderer calls them after Finalize (Begin each frame, the board frame
// taken, the stance update), with the fake host's clock; and the root delta
// read-out.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "finalized_frame.h"
#include "vr/body/board/riding_stance.h"
#include "vr/body/body.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/render/render_frame.h"

namespace sorvane::vr::body_ik {
namespace {

using test::SameMatrix;
using test::Translation;

// The fake clock counts nanoseconds, so millisecond steps are multiplied by this before they reach
// AdvanceNs or an age.
constexpr std::int64_t kMs = 1'000'000;
constexpr float kPi = std::numbers::pi_v<float>;

// A point or direction in the horizontal plane. Height is left out because the heading is expected
// to have y = 0.
struct Vec {
  float x, z;
};

// Degrees run from +x toward +z: 0 gives (1, 0) and 90 gives (0, 1). This is not the angle
// GetRecentHeadingSample reports, which is 0 at -z and a quarter turn at +x.
Vec Direction(float degrees) {
  const float a = degrees * kPi / 180.0f;
  return {std::cos(a), std::sin(a)};
}

// The heading blend of one frame step of `h` seconds toward `u`.
Vec Blend(Vec heading, Vec u, double h) {
  // The share of the new direction grows with the step: h = 0.05 gives 1 - exp(-0.625), about
  // 0.465, and h = 0.02 gives about 0.221.
  const float a = static_cast<float>(1.0 - std::exp(-h / 0.08));
  const float x = (1.0f - a) * heading.x + a * u.x;
  const float z = (1.0f - a) * heading.z + a * u.z;
  // A mix of two different unit vectors is shorter than 1, so it is scaled back to unit length.
  // From (1, 0) toward 60 degrees with h = 0.05 the mix is about (0.768, 0.402), length 0.867,
  // which becomes (0.886, 0.464).
  const float length = std::sqrt(x * x + z * z);
  return {x / length, z / length};
}

// Native bones the stance reads, set as the palette capture leaves them.
struct Body {
  // By default the feet differ only in z, by 0.6, so a test that doesn't care about the stance
  // gets the z axis.
  float foot20[3] = {0.0f, 0.1f, 0.3f};
  float foot24[3] = {0.0f, 0.1f, -0.3f};
  bool shoulders = false;
  float separation = 0.0f;  // bone 9 minus bone 13, along -z
};

// Drives the stance update with hand-set frames. State carries over from one Ride to the next, so
// a test with several rows either resets Lead() first or relies on what the row before left.
class RidingStanceTest : public test::FinalizedFrameTest {
 protected:
  void SetUp() override {
    FinalizedFrameTest::SetUp();
    // An absent body scene is one of the gates that clear the stance state, so without this no
    // ride could build up a heading or a lead.
    fake_.body_scene_present = true;
  }

  // A reference to the live state, so tests can plant fields or reset the whole struct between
  // rides as well as read it.
  ShoulderLeadCameraState& Lead() { return State().shoulder_lead; }

  // One riding frame `dt_ms` after the last: Begin, the board frame at
  // (x, z), Finalize's flags, then the stance update, whose camera delta
  // must stay zero and whose result false.
  void Ride(std::int64_t dt_ms, float x, float z, bool support = true, const Body& body = {}) {
    // The clock moves before Begin, so the frame and a heading taken in it carry the new time.
    fake_.AdvanceNs(dt_ms * kMs);
    ASSERT_TRUE(Begin(true, false));
    BodyFrameState& f = Frame();
    // Set by hand because Finalize does not run here; a frame that is not finalized makes the
    // update clear its state.
    f.finalized = true;
    auto put = [&](std::uint32_t b, const float p[3]) {
      f.native_bone[b] = Translation(p[0], p[1], p[2]);
      f.native_bone_valid[b] = true;
    };
    put(20, body.foot20);
    put(24, body.foot24);
    if (body.shoulders) {
      // The separation is split evenly about z = 0. For 0.04, bone 9 sits at z = -0.02 and bone 13
      // at +0.02, so 9 minus 13 is 0.04 along -z.
      const float nine[3] = {0.0f, 1.4f, -0.5f * body.separation};
      const float thirteen[3] = {0.0f, 1.4f, 0.5f * body.separation};
      put(9, nine);
      put(13, thirteen);
    }
    // Both flags take the same value, so a frame here has both set or neither.
    SetLocalSkaterRenderFlags(support, support);
    State().board_frame.valid = true;
    State().board_frame.entity = test::kSkater;
    State().board_frame.matrix = Translation(x, board_y_, z);
    // Non-zero values going in, so the zeros checked below must have been written by the call.
    float delta[3] = {7.0f, 7.0f, 7.0f};
    // This call is the stance update itself, not just a read-out. It comes last because it works
    // from the bones, flags and board frame set above.
    EXPECT_FALSE(GetRenderOwnedRightShoulderLeadCameraDelta(delta));
    EXPECT_EQ(delta[0], 0.0f);
    EXPECT_EQ(delta[1], 0.0f);
    EXPECT_EQ(delta[2], 0.0f);
  }

  // Height of the board for the next Ride. It stays constant unless a test changes it between
  // rides to make the travel climb.
  float board_y_ = 0.2f;

  // The heading's (x, z); asserts its y is 0.
  Vec Heading() {
    // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns
    // a value. After a failure the components are still returned.
    EXPECT_TRUE(Lead().heading_valid);
    EXPECT_EQ(Lead().heading[1], 0.0f);
    return {Lead().heading[0], Lead().heading[2]};
  }
};

// A tolerance of 0 demands exact equality; tests use it where the heading must be taken or kept
// without any blending.
void ExpectVec(Vec actual, Vec expected, float tolerance = 1e-5f) {
  EXPECT_NEAR(actual.x, expected.x, tolerance);
  EXPECT_NEAR(actual.z, expected.z, tolerance);
}

TEST_F(RidingStanceTest, FirstHeadingAtOnceThenBlendedByTheFrameStep) {
  // One sample has no travel to measure, so the first frame can't give a heading.
  Ride(0, 0.0f, 0.0f);
  EXPECT_FALSE(Lead().heading_valid);
  float angle = 0.0f;
  EXPECT_FALSE(GetRecentHeadingSample(&angle));

  // 0.05 in 0.1 s along +x: taken as it stands.
  Ride(100, 0.05f, 0.0f);
  ExpectVec(Heading(), {1.0f, 0.0f}, 0.0f);
  EXPECT_EQ(Lead().heading_time_ns, static_cast<std::uint64_t>(fake_.now_ns));
  ASSERT_TRUE(GetRecentHeadingSample(&angle));
  // The angle is atan2(x, -z), so the heading (1, 0) gives atan2(1, 0), a quarter turn.
  EXPECT_NEAR(angle, kPi / 2.0f, 1e-6f);

  // 60 degrees away with both feet planted: blended with the step clamped
  // to 50 ms, not replaced.
  const Vec u = Direction(60.0f);
  Ride(100, 0.05f + 0.05f * u.x, 0.05f * u.z);
  // The frame lasted 100 ms but 0.05 is expected. Unclamped, the share of the new direction would
  // be about 0.71 instead of 0.465.
  const Vec once = Blend({1.0f, 0.0f}, u, 0.05);
  ExpectVec(Heading(), once);
  // A shorter step blends less: 20 ms later, against the entry 100 ms old.
  Ride(20, 0.05f + 0.05f * u.x + 0.01f * u.x, 0.05f * u.z + 0.01f * u.z);
  ExpectVec(Heading(), Blend(once, u, 0.02), 2e-5f);
  ASSERT_TRUE(GetRecentHeadingSample(&angle));
  EXPECT_NEAR(angle, std::atan2(Heading().x, -Heading().z), 1e-6f);
}

TEST_F(RidingStanceTest, HeadingSampleAngleAndAge) {
  struct Row {
    const char* name;
    float x, z;
    std::int64_t age_ms;
    bool wipeout;
    bool valid;
    float angle;
  };
  // The headings are planted directly, with no rides, so unusual directions and exact ages can be
  // tried. For +z the angle is atan2(0, -1), which is pi.
  const Row rows[] = {
      {"forward -z is angle 0", 0.0f, -1.0f, 0, false, true, 0.0f},
      {"+x is a quarter turn", 1.0f, 0.0f, 0, false, true, kPi / 2.0f},
      {"-x", -1.0f, 0.0f, 0, false, true, -kPi / 2.0f},
      {"+z is half a turn", 0.0f, 1.0f, 0, false, true, kPi},
      {"350 ms old is still recent", 1.0f, 0.0f, 350, false, true, kPi / 2.0f},
      {"351 ms old is stale", 1.0f, 0.0f, 351, false, false, 0.0f},
      {"wipeout guard", 1.0f, 0.0f, 0, true, false, 0.0f},
      {"degenerate direction", 0.0f, 1e-5f, 0, false, false, 0.0f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ShoulderLeadCameraState& s = Lead();
    s.heading_valid = true;
    s.heading[0] = row.x;
    s.heading[2] = row.z;
    // Stamped before the clock advances, so the row's age_ms is exactly the sample's age when it
    // is read.
    s.heading_time_ns = static_cast<std::uint64_t>(fake_.now_ns);
    fake_.wipeout_guard = row.wipeout;
    fake_.AdvanceNs(row.age_ms * kMs);
    // A refused sample must leave the output alone, so 99 is expected back in the invalid rows.
    float angle = 99.0f;
    EXPECT_EQ(GetRecentHeadingSample(&angle), row.valid);
    EXPECT_FLOAT_EQ(angle, row.valid ? row.angle : 99.0f);
    // Refusing a sample is only a matter of reading: the stored heading keeps its valid flag even
    // when it is stale or guarded.
    EXPECT_TRUE(s.heading_valid);
  }
  fake_.wipeout_guard = false;
  EXPECT_FALSE(GetRecentHeadingSample(nullptr));
  Lead().heading_time_ns = 0;
  float angle = 0.0f;
  EXPECT_FALSE(GetRecentHeadingSample(&angle));
}

// Frames 50 ms apart: each frame's travel is measured against the frame
// 100 ms before it.
TEST_F(RidingStanceTest, ReversalTakenOnlyAfterHoldingWithinItsFirstSighting) {
  const Vec d30 = Direction(150.0f);  // 30 degrees off -x, 150 off the heading
  // Inside this test the name hides the Frame() accessor. A heading of {0, 0} means that none is
  // expected yet.
  struct Frame {
    Vec board;
    Vec heading;  // expected after the frame
  };
  struct Row {
    const char* name;
    std::vector<Frame> frames;
  };
  const Vec px = {1.0f, 0.0f};
  // Positions are picked for their difference from two frames earlier. p5 equals the board's place
  // 100 ms before it, so there is no travel; p6 is 0.05 behind 0.1, so the travel is exactly -x.
  const Vec p5 = {0.075f, 0.0f};
  const Vec p6 = {0.05f, 0.0f};
  // Two frames after p5, so the travel over 100 ms is exactly 0.05 along d30. The later frames add
  // the same offset to p6 and p7 to keep that direction.
  const Vec p7 = {p5.x + 0.05f * d30.x, p5.z + 0.05f * d30.z};
  const Row rows[] = {
      {"held for 100 ms",
       {{{0.0f, 0.0f}, {0, 0}},
        {{0.025f, 0.0f}, {0, 0}},
        {{0.05f, 0.0f}, px},
        {{0.075f, 0.0f}, px},
        {{0.1f, 0.0f}, px},
        {p5, px},               // no travel over 100 ms
        {p6, px},               // first sighting of -x
        {{0.025f, 0.0f}, px},   // 50 ms: still waiting
        {{0.0f, 0.0f}, {-1.0f, 0.0f}}}},
      {"a stray direction restarts the wait",
       {{{0.0f, 0.0f}, {0, 0}},
        {{0.025f, 0.0f}, {0, 0}},
        {{0.05f, 0.0f}, px},
        {{0.075f, 0.0f}, px},
        {{0.1f, 0.0f}, px},
        {p5, px},
        {p6, px},   // first sighting of -x
        {p7, px},   // 30 degrees off it: sighted anew
        {{p6.x + 0.05f * d30.x, p6.z + 0.05f * d30.z}, px},  // 100 ms after -x, 50 after d30
        {{p7.x + 0.05f * d30.x, p7.z + 0.05f * d30.z}, d30}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Also drops the stored board positions; otherwise the first frames of a row would be measured
    // against the end of the row before.
    Lead() = ShoulderLeadCameraState{};
    for (std::size_t k = 0; k < row.frames.size(); ++k) {
      SCOPED_TRACE("frame " + std::to_string(k));
      const Frame& f = row.frames[k];
      Ride(k == 0 ? 0 : 50, f.board.x, f.board.z);
      // A real heading has unit length, so zero in both components can't be mistaken for one.
      if (f.heading.x == 0.0f && f.heading.z == 0.0f) {
        EXPECT_FALSE(Lead().heading_valid);
      } else {
        ExpectVec(Heading(), f.heading);
      }
    }
  }
}

TEST_F(RidingStanceTest, SlowBoardWithoutBothFeetIgnoresDirectionsFarOffTheHeading) {
  struct Row {
    const char* name;
    bool support;
    // At 0.5 the board moves 0.05 in the frame, at 1.5 it moves 0.15.
    float speed;  // units per second over the frame's 100 ms
    float degrees;
    bool blended;
  };
  const Row rows[] = {
      {"one foot, slow, 60 degrees: ignored", false, 0.5f, 60.0f, false},
      {"one foot, slow, 40 degrees: blended", false, 0.5f, 40.0f, true},
      {"one foot, fast, 60 degrees: blended", false, 1.5f, 60.0f, true},
      {"both feet, slow, 60 degrees: blended", true, 0.5f, 60.0f, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Lead() = ShoulderLeadCameraState{};
    Ride(100, 0.0f, 0.0f);
    Ride(100, 0.05f, 0.0f);
    ASSERT_TRUE(Lead().heading_valid);
    const std::uint64_t taken = Lead().heading_time_ns;
    // Planted so that the check after the ride shows a direction short of a reversal cancels the
    // wait, whether that direction is blended or ignored.
    Lead().reversal_pending = true;
    const Vec u = Direction(row.degrees);
    const float step = row.speed * 0.1f;
    Ride(100, 0.05f + step * u.x, step * u.z, row.support);
    EXPECT_FALSE(Lead().reversal_pending);
    if (row.blended) {
      ExpectVec(Heading(), Blend({1.0f, 0.0f}, u, 0.05));
      EXPECT_GT(Lead().heading_time_ns, taken);
    } else {
      ExpectVec(Heading(), {1.0f, 0.0f}, 0.0f);
      // An ignored direction doesn't renew the time either, so the old heading goes on ageing
      // toward the limit of GetRecentHeadingSample.
      EXPECT_EQ(Lead().heading_time_ns, taken);
    }
  }
}

TEST_F(RidingStanceTest, TooLittleOrTooSteepTravelGivesNoHeading) {
  struct Row {
    const char* name;
    // In the steep row the 0.05 along x would be enough by itself, as the other tests show; the
    // 0.08 climb is what rules it out. Length is judged after dividing by the world scale: 0.03 /
    // 2 = 0.015.
    float dx, dy;  // over 100 ms
    float scale;
  };
  const Row rows[] = {
      {"0.017 is too short", 0.017f, 0.0f, 1.0f},
      {"0.03 at world scale 2 is 0.015 units", 0.03f, 0.0f, 2.0f},
      {"mostly vertical", 0.05f, 0.08f, 1.0f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Lead() = ShoulderLeadCameraState{};
    fake_.snapshot.worldScale = row.scale;
    board_y_ = 0.2f;
    Ride(100, 0.0f, 0.0f);
    board_y_ = 0.2f + row.dy;
    Ride(100, row.dx, 0.0f);
    EXPECT_FALSE(Lead().heading_valid);
  }
}

TEST_F(RidingStanceTest, LeadSettlesFromShoulderSeparationAndLogsEachChangeOnce) {
  struct Row {
    const char* name;
    float separation;
    bool settles;
  };
  const Row rows[] = {
      {"0.03 never settles", 0.03f, false},
      {"0.04 settles the right lead", 0.04f, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Lead() = ShoulderLeadCameraState{};
    // The counts below are per row, so the lines of the row before must go.
    log_.Clear();
    Body body;
    body.shoulders = true;
    body.separation = row.separation;
    // The board stays put, so no heading forms and only the feet and shoulders decide. Five frames
    // with the same lead must still log a single line.
    for (int k = 0; k < 5; ++k) Ride(16, 0.0f, 0.0f, true, body);
    // Feet along the board's z axis: the stance axis is z, signed by the
    // anchor's forward (the board stands still).
    EXPECT_TRUE(Lead().stance_known);
    EXPECT_TRUE(Lead().stance_along_z);
    ASSERT_TRUE(Lead().lead_sample_valid);
    // The lead's side is the shoulder separation measured along this axis: +0.04 along -z reads as
    // right, and a negative separation as left.
    EXPECT_EQ(Lead().lead_sample[2], -1.0f);
    EXPECT_EQ(Lead().lead_known, row.settles);
    EXPECT_EQ(Lead().right_lead, row.settles);
    EXPECT_EQ(log_.Count(spdlog::level::info, "VRSTANCE_CAMERA lead=right separation=0.040m",
                         "core"),
              row.settles ? 1 : 0);
    EXPECT_EQ(log_.Count("VRSTANCE_CAMERA"), row.settles ? 1 : 0);
  }
  // The lead turns over: logged once more.
  Body body;
  body.shoulders = true;
  // Bone 9 now lies at z = +0.025 and bone 13 at -0.025. State and log carry on from the settled
  // right lead of the last row, hence two lines in total.
  body.separation = -0.05f;
  for (int k = 0; k < 3; ++k) Ride(16, 0.0f, 0.0f, true, body);
  EXPECT_FALSE(Lead().right_lead);
  EXPECT_EQ(log_.Count(spdlog::level::info, "VRSTANCE_CAMERA lead=left separation=-0.050m"), 1);
  EXPECT_EQ(log_.Count("VRSTANCE_CAMERA"), 2);
}

TEST_F(RidingStanceTest, StanceAxisIsTheBoardAxisTheFeetLieAlong) {
  Body body;
  // The feet are 0.6 apart in x and 0.05 in z, so x is the axis they lie along.
  body.foot20[0] = 0.3f;
  body.foot20[2] = 0.05f;
  body.foot24[0] = -0.3f;
  body.foot24[2] = 0.0f;
  // Without both feet planted nothing is chosen.
  Ride(16, 0.0f, 0.0f, false, body);
  EXPECT_FALSE(Lead().stance_known);
  Ride(16, 0.0f, 0.0f, true, body);
  EXPECT_TRUE(Lead().stance_known);
  EXPECT_FALSE(Lead().stance_along_z);
  // The anchor's forward (0, 0, -1) is square to the x axis: the sign
  // falls to +x.
  EXPECT_EQ(Lead().lead_sample[0], 1.0f);
  // Chosen once per ride.
  std::swap(body.foot20, body.foot24);
  // The feet now differ only in z, by 0.05. A fresh choice would give the z axis, so keeping x
  // shows the first choice holds.
  body.foot20[0] = body.foot24[0] = 0.0f;
  Ride(16, 0.0f, 0.0f, true, body);
  EXPECT_FALSE(Lead().stance_along_z);
}

TEST_F(RidingStanceTest, EveryGatedOutCallClearsTheWholeState) {
  struct Row {
    const char* name;
    // Run after the rides, because Ride begins a new frame and sets finalized, which would undo a
    // gate closed earlier.
    std::function<void()> gate;
  };
  const Row rows[] = {
      {"on foot", [] { Frame().on_foot = true; }},
      {"wipeout guard", [this] { fake_.wipeout_guard = true; }},
      {"spectator turn", [this] { fake_.spectator_turn = true; }},
      {"first-person body absent", [this] { fake_.body_scene_present = false; }},
      {"not finalized", [] { Frame().finalized = false; }},
      {"not active", [] { Frame().active = false; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Body body;
    body.shoulders = true;
    body.separation = 0.05f;
    Ride(100, 0.0f, 0.0f, true, body);
    Ride(100, 0.05f, 0.0f, true, body);
    ShoulderLeadCameraState& s = Lead();
    // Makes sure there is something to clear; on an empty state the checks below would prove
    // nothing.
    ASSERT_TRUE(s.heading_valid && s.lead_known && s.stance_known && s.board_last_valid);
    // The two rides go one way and start no reversal, so its fields are filled by hand.
    s.reversal_pending = true;
    s.reversal_direction[0] = -1.0f;
    s.reversal_time_ns = 5;

    row.gate();
    float delta[3] = {1.0f, 2.0f, 3.0f};
    // The gated call still writes a zero delta, and clears the state in place, so the reference s
    // sees the result.
    EXPECT_FALSE(GetRenderOwnedRightShoulderLeadCameraDelta(delta));
    EXPECT_EQ(delta[0], 0.0f);
    EXPECT_EQ(delta[1], 0.0f);
    EXPECT_EQ(delta[2], 0.0f);
    EXPECT_FALSE(s.lead_known || s.right_lead || s.stance_known || s.stance_along_z ||
                 s.lead_sample_valid || s.board_last_valid || s.heading_valid ||
                 s.reversal_pending);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(s.lead_sample[k], 0.0f);
      EXPECT_EQ(s.board_last_position[k], 0.0f);
      EXPECT_EQ(s.heading[k], 0.0f);
      EXPECT_EQ(s.reversal_direction[k], 0.0f);
    }
    EXPECT_EQ(s.board_last_time_ns, 0u);
    EXPECT_EQ(s.heading_time_ns, 0u);
    EXPECT_EQ(s.reversal_time_ns, 0u);
    // Count, write position and entries must all go back to zero, so that a later ride can't
    // measure travel from a position held before the gate closed.
    EXPECT_EQ(s.board_ring_count, 0);
    EXPECT_EQ(s.board_ring_next, 0);
    for (const ShoulderLeadCameraState::BoardSample& e : s.board_ring) {
      EXPECT_EQ(e.time_s, 0.0);
      EXPECT_EQ(e.position[0], 0.0f);
    }
    // These switches belong to the fake host and Ride doesn't reset them, so they are opened again
    // before the next row.
    fake_.wipeout_guard = fake_.spectator_turn = false;
    fake_.body_scene_present = true;
  }
  EXPECT_FALSE(GetRenderOwnedRightShoulderLeadCameraDelta(nullptr));
}

TEST_F(RidingStanceTest, RootDeltaOnlyWhenActiveFinalizedAndValid) {
  struct Row {
    const char* name;
    bool active, finalized, valid;
  };
  const Row rows[] = {
      {"all three", true, true, true},
      {"not active", false, true, true},
      {"not finalized", true, false, true},
      {"no root delta", true, true, false},
  };
  // A turn as well as a shift, so the comparison covers the rotation part of the matrix too.
  const Matrix delta = test::Mul(Translation(0.1f, 0.2f, 0.3f), test::RotationY(0.4f));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BodyFrameState& f = Frame();
    f.active = row.active;
    f.finalized = row.finalized;
    f.root_delta_valid = row.valid;
    f.root_delta = delta;
    Matrix out = Translation(9.0f, 9.0f, 9.0f);
    const bool all = row.active && row.finalized && row.valid;
    EXPECT_EQ(ReadRenderRootDelta(&out), all);
    // When refused, the output keeps its old contents, unlike the camera delta, which is zeroed.
    EXPECT_TRUE(SameMatrix(out, all ? delta : Translation(9.0f, 9.0f, 9.0f)));
  }
  EXPECT_FALSE(ReadRenderRootDelta(nullptr));
}

}  // namespace
}  // namespace sorvane::vr::body_ik
