// The guest body anchor history and the render anchor publication over it:
// distinct samples only, the size bound, the restarts, the settle count;
// sampling at the frame time, the generation gate, the smoothed hands and
// the lift offsets.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "vr/body/anchor_history.h"
#include "vr/body/board_ownership.h"
#include "vr/body/body.h"
#include "vr/body/body_anchor.h"
#include "vr/body/body_settings.h"
#include "vr/body/body_state.h"
#include "vr/body/host_calls.h"
#include "vr/body/render/render_anchor.h"
#include "vr/body/render_stream_state.h"

namespace sorvane::vr::body_ik {
namespace {

// Tests how body anchor samples are recorded into a shared history and how a render anchor is
// published from it. Recording adds a sample when the anchor or a tracked hand has changed enough;
// publishing picks or blends samples for a requested time, hands the anchor to the fake host and
// updates the smoothed hands. Advancing the generation empties the history and holds anchors back
// until enough new samples have arrived. The fake host supplies the clock, so a test must move the
// time itself between samples. History, stream flags and generation are shared state, which the
// fixture resets around each test.
constexpr std::uint32_t kSkater = 0x40E00000;
constexpr std::uint32_t kOther = 0x40D00000;
constexpr std::int64_t kMs = 1'000'000;

// The translation sits in elements 12 to 14, which is why the tests read m[12] as the x position.
Matrix Translation(float x, float y, float z) {
  Matrix m = kIdentityMatrix;
  m.m[12] = x;
  m.m[13] = y;
  m.m[14] = z;
  return m;
}

// With these signs atan2(m[8], m[10]) gives the angle back, which the publication test relies on.
Matrix RotationY(float angle, float x = 0, float y = 0, float z = 0) {
  Matrix m = Translation(x, y, z);
  m.m[0] = std::cos(angle);
  m.m[2] = -std::sin(angle);
  m.m[8] = std::sin(angle);
  m.m[10] = std::cos(angle);
  return m;
}

// Compares element by element; a tolerance of 0 demands exact equality.
void ExpectNear(const Matrix& a, const Matrix& b, float tolerance = 1e-5f) {
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(a.m[i], b.m[i], tolerance) << i;
}

class AnchorHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetBodyStateForTesting();
    // Recording does nothing until the scene is marked ready, so without this line the histories
    // would stay empty.
    StreamState().scene_ready.store(true);
  }
  void TearDown() override { ResetBodyStateForTesting(); }

  void Record(const Matrix& anchor, std::uint32_t entity = kSkater) {
    RecordBodyAnchorSample(entity, anchor, snapshot_);
  }
  static std::size_t Size() {
    std::lock_guard lock(AnchorHistoryMutex());
    return AnchorHistory().samples.size();
  }
  // Returns a copy made under the lock, so it stays usable while later samples are recorded. The
  // history must not be empty.
  static BodyAnchorSample Newest() {
    std::lock_guard lock(AnchorHistoryMutex());
    return AnchorHistory().samples.back();
  }
  // Copies the host's list under its lock. Publications are appended, so the newest is at the
  // back.
  std::vector<Matrix> Published() {
    auto lock = host_.Lock();
    return host_.render_body_anchors;
  }

  test::FakeHost host_;
  TrackingSnapshot snapshot_;
};

TEST_F(AnchorHistoryTest, OnlyDistinctAnchorsAndHandsAreRecorded) {
  snapshot_.leftHandPose = Translation(0.1f, 1.0f, 0.0f);
  Record(Translation(1, 2, 3));
  host_.AdvanceNs(10 * kMs);
  Record(Translation(1, 2, 3));
  EXPECT_EQ(Size(), 1u);
  // Below the thresholds: still the same.
  host_.AdvanceNs(10 * kMs);
  // A shift of about 0.00005 is too small to count as a new anchor.
  Record(Translation(1.00005f, 2, 3));
  snapshot_.rightHandPose = Translation(5, 5, 5);  // not tracked: no change
  Record(Translation(1, 2, 3));
  EXPECT_EQ(Size(), 1u);

  // A hand becoming tracked, then moving, records even with the anchor still.
  const struct {
    const char* name;
    // The edits build on one another: the snapshot keeps its changes from row to row, so each row
    // differs from the sample before it in one respect.
    void (*edit)(TrackingSnapshot&);
  } kChanges[] = {
      {"left tracked", [](TrackingSnapshot& s) { s.leftHandValid = true; }},
      {"left moved", [](TrackingSnapshot& s) { s.leftHandPose.m[12] += 2e-5f; }},
      {"left turned", [](TrackingSnapshot& s) { s.leftHandPose.m[1] = 2e-5f; }},
      {"right tracked", [](TrackingSnapshot& s) { s.rightHandValid = true; }},
      {"left lost", [](TrackingSnapshot& s) { s.leftHandValid = false; }},
      {"anchor turned", [](TrackingSnapshot&) {}},
  };
  std::size_t n = 1;
  for (const auto& c : kChanges) {
    SCOPED_TRACE(c.name);
    c.edit(snapshot_);
    host_.AdvanceNs(10 * kMs);
    // The turned anchor keeps the position (1, 2, 3), so the rotation alone has to trigger the new
    // sample.
    Record(std::string(c.name) == "anchor turned" ? RotationY(1e-3f, 1, 2, 3)
                                                  : Translation(1, 2, 3));
    // Each change adds exactly one sample, hence the count goes up once per row.
    EXPECT_EQ(Size(), ++n);
    const BodyAnchorSample newest = Newest();
    EXPECT_EQ(newest.hand_tracked[0], snapshot_.leftHandValid ? 1 : 0);
    EXPECT_EQ(newest.hand_tracked[1], snapshot_.rightHandValid ? 1 : 0);
    EXPECT_DOUBLE_EQ(newest.time_s, static_cast<double>(host_.now_ns) / 1e9);
  }

  // Nothing without an entity, a ready stream or a finite anchor.
  Record(Translation(9, 9, 9), 0);
  StreamState().scene_ready.store(false);
  Record(Translation(9, 9, 9));
  StreamState().scene_ready.store(true);
  Matrix nan = Translation(9, 9, 9);
  // One bad element in the rotation part is enough to refuse the anchor, even though its
  // translation is finite.
  nan.m[5] = NAN;
  Record(nan);
  EXPECT_EQ(Size(), n);
}

// The first 128 samples all stay. The next one makes 129 and the oldest 32 are dropped together,
// leaving 129 - 32 = 97, with x running from 32 to 128.
TEST_F(AnchorHistoryTest, The129thAppendLeaves97NewestLast) {
  for (int i = 0; i < 128; ++i) {
    host_.AdvanceNs(kMs);
    Record(Translation(static_cast<float>(i), 0, 0));
  }
  EXPECT_EQ(Size(), 128u);
  host_.AdvanceNs(kMs);
  Record(Translation(128, 0, 0));
  EXPECT_EQ(Size(), 97u);
  std::lock_guard lock(AnchorHistoryMutex());
  EXPECT_EQ(AnchorHistory().samples.front().anchor.m[12], 32.0f);
  EXPECT_EQ(AnchorHistory().samples.back().anchor.m[12], 128.0f);
}

TEST_F(AnchorHistoryTest, AGapOrAJumpRestartsTheHistory) {
  const struct {
    const char* name;
    std::int64_t after_ns;
    float x;
    bool restarts;
  } kCases[] = {
      {"0.249 s later", 249 * kMs, 1.0f, false},
      {"0.251 s later", 251 * kMs, 1.0f, true},
      {"4999 units", kMs, 4999.0f, false},
      {"5001 units", kMs, 5001.0f, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Empties the history so that a row does not inherit samples or times from the one before.
    ResetBodyAnchorHistory();
    Record(Translation(0, 0, 0));
    host_.AdvanceNs(kMs);
    Record(Translation(0.5f, 0, 0));
    // The gap counts from the second sample, recorded just before this, and not from the first.
    host_.AdvanceNs(c.after_ns);
    // The jump is likewise relative to the newest x of 0.5: 5001 units lands on 5001.5.
    Record(Translation(0.5f + c.x, 0, 0));
    // Without a restart the two earlier samples and this one remain; a restart drops those two but
    // keeps the new sample.
    EXPECT_EQ(Size(), c.restarts ? 1u : 3u);
    EXPECT_EQ(Newest().anchor.m[12], 0.5f + c.x);
  }
}

TEST_F(AnchorHistoryTest, TheSettleCountStopsAt16AndIgnoresANaNAnchor) {
  Record(Translation(0, 0, 0));
  // No advance yet: nothing counts.
  EXPECT_EQ(RenderAnchorGeneration().samples_since_advance.load(), 0u);
  AdvanceRenderAnchorGenerationForReacquire("test", 3);
  EXPECT_EQ(Size(), 0u);  // the advance empties the history
  Matrix nan = kIdentityMatrix;
  nan.m[14] = INFINITY;
  Record(nan);
  EXPECT_EQ(RenderAnchorGeneration().samples_since_advance.load(), 0u);
  // Every sample taken counts, a repeated one too, up to 16.
  for (int i = 0; i < 20; ++i) {
    host_.AdvanceNs(kMs);
    // x alternates between 0 and 1 and the clock moves on by 1 ms, so neither a jump nor a gap
    // restarts the history.
    Record(Translation(static_cast<float>(i % 2), 0, 0));
  }
  Record(Translation(1, 0, 0));
  // 21 finite samples were taken since the advance, but the counter stops at 16.
  EXPECT_EQ(RenderAnchorGeneration().samples_since_advance.load(), 16u);
}

TEST_F(AnchorHistoryTest, AnotherEntityEmptiesTheHistoryAndResetsThePublishedAnchorFirst) {
  snapshot_.leftHandValid = true;
  snapshot_.leftHandPose = Translation(0.2f, 1.1f, 0.0f);
  Record(Translation(1, 0, 0));
  host_.AdvanceNs(kMs);
  Record(Translation(2, 0, 0));
  // Publishing fills the smoothed hands, so the checks after the entity change have something to
  // see cleared.
  PublishRenderSmoothedBodyAnchor(BodyNowSeconds());
  ASSERT_EQ(ReadSmoothedHands().any_hand, 1);

  host_.AdvanceNs(kMs);
  // A different entity drops both earlier samples before its own is stored, so the two entities
  // are never blended.
  Record(Translation(3, 0, 0), kOther);
  EXPECT_EQ(Size(), 1u);
  EXPECT_EQ(Newest().anchor.m[12], 3.0f);
  {
    std::lock_guard lock(AnchorHistoryMutex());
    EXPECT_EQ(AnchorHistory().entity, kOther);
  }
  // No publication happens after the entity change, so the cleared hands come from the recording
  // call itself.
  const SmoothedHandRecord hands = ReadSmoothedHands();
  EXPECT_EQ(hands.any_hand, 0);
  EXPECT_EQ(hands.hand_valid[0], 0);
  ExpectNear(hands.hand[0], kIdentityMatrix, 0.0f);
}

// --- Publication.

TEST_F(AnchorHistoryTest, TheHistoryIsSampledAtTheFrameTime) {
  // The three samples lie at 1.0, 1.0002 and 1.0008 s, giving spans of 0.2 ms and 0.6 ms: one
  // shorter than the 0.5 ms floor and one longer.
  host_.now_ns = 1'000'000'000;
  Record(Translation(0, 0, 0));
  host_.now_ns = 1'000'200'000;
  Record(RotationY(0.2f, 10, 0, 0));
  host_.now_ns = 1'000'800'000;
  Record(Translation(20, 0, 0));
  const struct {
    double t;
    float x;  // the published translation
    float turn;
  } kCases[] = {
      {0.5, 0.0f, 0.0f},      // before every sample: the first exactly
      {1.0001, 2.0f, 0.04f},  // u = 0.1 / max(0.5, 0.2) ms = 0.2
      {1.0002, 4.0f, 0.08f},  // on the sample: the floor holds u at 0.4
      {1.0005, 15.0f, 0.1f},  // u = 0.5 on a 0.6 ms span
      {7.0, 20.0f, 0.0f},     // after the last
  };
  // The x values follow from u. At 1.0002 s the first pair is still used, so x is 0 + 0.4 * 10 = 4
  // and not the second sample's 10; at 1.0005 s it is 10 + 0.5 * 10 = 15.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.t);
    PublishRenderSmoothedBodyAnchor(c.t);
    const std::vector<Matrix> published = Published();
    ASSERT_FALSE(published.empty());
    const Matrix& a = published.back();
    EXPECT_NEAR(a.m[12], c.x, 1e-4f);
    // The blended rows made a rotation again.
    EXPECT_NEAR(std::atan2(a.m[8], a.m[10]), c.turn, 2e-3f);
    // A plain blend would shrink the row. Halfway between a turn of 0.2 and none, its squared
    // length would be about 0.990, which this check would catch.
    EXPECT_NEAR(a.m[0] * a.m[0] + a.m[2] * a.m[2], 1.0f, 1e-5f);
  }
  ExpectNear(Published().front(), Translation(0, 0, 0), 0.0f);

  // The scene's smoothing window changes nothing.
  PublishRenderSmoothedBodyAnchor(1.0001, 500.0);
  EXPECT_NEAR(Published().back().m[12], 2.0f, 1e-4f);

  // Nothing for a time that is not finite, the body off, or no samples.
  const std::size_t n = Published().size();
  PublishRenderSmoothedBodyAnchor(NAN);
  {
    // Confined to this block, so the empty history below is tried with the body on again and is
    // itself the reason nothing is published.
    qel::test::ScopedScalar<bool> off(FLAGS_sorvane_vr_first_person_body_storage_(), false);
    PublishRenderSmoothedBodyAnchor(1.0);
  }
  ResetBodyAnchorHistory();
  PublishRenderSmoothedBodyAnchor(1.0);
  EXPECT_EQ(Published().size(), n);
}

TEST_F(AnchorHistoryTest, ANewGenerationIsWithheldUntilItSettles) {
  qel::test::LogCapture log;
  // Generation 0 always publishes.
  Record(Translation(1, 0, 0));
  // Repeated calls publish again although no new sample has arrived: one sample gives three
  // publications.
  for (int i = 0; i < 3; ++i) PublishRenderSmoothedBodyAnchor(BodyNowSeconds());
  EXPECT_EQ(Published().size(), 3u);

  AdvanceRenderAnchorGenerationForReacquire("test", 3);
  // The count starts at the 3 already published. The first two samples after the advance are
  // withheld, and the third publishes and writes the log line, which later publications do not
  // repeat.
  const struct {
    std::size_t published;
    int fresh_lines;
  } kSteps[] = {{3, 0}, {3, 0}, {4, 1}, {5, 1}, {6, 1}};
  for (std::size_t i = 0; i < std::size(kSteps); ++i) {
    SCOPED_TRACE(i);
    host_.AdvanceNs(kMs);
    // The third pass has i = 2 and so x = 4, the position expected in the log line below.
    Record(Translation(static_cast<float>(i + 2), 0, 0));
    PublishRenderSmoothedBodyAnchor(BodyNowSeconds());
    EXPECT_EQ(Published().size(), kSteps[i].published);
    EXPECT_EQ(log.Count(spdlog::level::info, "VRBODY_PRESENTATION fresh render anchor"),
              kSteps[i].fresh_lines);
  }
  EXPECT_EQ(log.Count("VRBODY_PRESENTATION fresh render anchor generation=1 samples=3 "
                      "pos=(4.000,0.000,0.000)"),
            1);
}

TEST_F(AnchorHistoryTest, AHandIsValidOnlyWhereItsSamplesWereTracked) {
  host_.now_ns = 2'000'000'000;
  snapshot_.leftHandValid = true;
  snapshot_.rightHandValid = true;
  snapshot_.leftHandPose = Translation(0, 1, 0);
  snapshot_.rightHandPose = Translation(0, 2, 0);
  Record(Translation(0, 0, 0));
  host_.now_ns = 2'010'000'000;
  // The right pose is left as it was; losing the tracking flag alone must make the blended hand
  // invalid.
  snapshot_.rightHandValid = false;
  snapshot_.leftHandPose = Translation(1, 1, 0);
  Record(Translation(1, 0, 0));
  const struct {
    double t;
    std::uint8_t left, right;
    float left_x;
  } kCases[] = {
      {1.0, 1, 1, 0.0f},    // the first sample's hands, both tracked
      {2.005, 1, 0, 0.5f},  // right tracked in one bracketing sample only
      {3.0, 1, 0, 1.0f},    // the last sample's
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.t);
    // At 2.005 s the time is halfway through the 10 ms span, so the left x is 0.5 between 0 and 1.
    PublishRenderSmoothedBodyAnchor(c.t);
    const SmoothedHandRecord hands = ReadSmoothedHands();
    EXPECT_EQ(hands.hand_valid[0], c.left);
    EXPECT_EQ(hands.hand_valid[1], c.right);
    EXPECT_EQ(hands.any_hand, 1);
    EXPECT_NEAR(hands.hand[0].m[12], c.left_x, 1e-5f);
    if (c.right) {
      ExpectNear(hands.hand[1], Translation(0, 2, 0));
    } else {
      // An invalid hand reads as the exact identity, not as its last tracked pose.
      ExpectNear(hands.hand[1], kIdentityMatrix, 0.0f);
    }
  }
  // Neither hand: any_hand follows.
  snapshot_.leftHandValid = false;
  host_.now_ns = 2'020'000'000;
  Record(Translation(2, 0, 0));
  PublishRenderSmoothedBodyAnchor(3.0);
  EXPECT_EQ(ReadSmoothedHands().any_hand, 0);
  // A withheld anchor still updates the hands.
  AdvanceRenderAnchorGenerationForReacquire("test", 3);
  snapshot_.leftHandValid = true;
  // The advance emptied the history, and this single sample is too few to settle the new
  // generation, so the anchor is held back while the hands still follow.
  Record(Translation(2, 0, 0));
  const std::size_t n = Published().size();
  PublishRenderSmoothedBodyAnchor(3.0);
  EXPECT_EQ(Published().size(), n);
  EXPECT_EQ(ReadSmoothedHands().hand_valid[0], 1);
}

// The guest thread records (and a respawn advances the generation) while
// the scene side publishes: every anchor published is one the history held,
// and the hands record is always whole.
TEST_F(AnchorHistoryTest, RecordingAndPublishingOnTwoThreads) {
  snapshot_.leftHandValid = true;
  std::atomic<bool> stop{false};
  // The guest starts only once the scene side has published once, so the
  // two overlap however the threads are scheduled.
  std::atomic<bool> publishing{false};
  std::thread guest([&] {
    while (!publishing.load()) std::this_thread::yield();
    for (int i = 0; i < 2000; ++i) {
      // Works on a copy, so the guest thread does not write to the fixture's snapshot.
      TrackingSnapshot snapshot = snapshot_;
      snapshot.leftHandPose = Translation(static_cast<float>(i), 0, 0);
      RecordBodyAnchorSample(kSkater, Translation(static_cast<float>(i), 1, 0), snapshot);
      // Happens at i = 250, 750, 1250 and 1750, so the history is emptied and publication withheld
      // four times while the other thread is reading.
      if (i % 500 == 250) AdvanceRenderAnchorGenerationForReacquire("test", 3);
      host_.AdvanceNs(kMs);
    }
    stop.store(true);
  });
  do {
    // Samples are 1 ms apart, so asking for a time half a millisecond back makes the publisher
    // blend between samples as well as take the newest.
    PublishRenderSmoothedBodyAnchor(BodyNowSeconds() - 0.0005);
    const SmoothedHandRecord hands = ReadSmoothedHands();
    // The hand can be invalid at times, for instance before the first sample, so its range is
    // checked only when it is valid.
    if (hands.hand_valid[0]) {
      EXPECT_GE(hands.hand[0].m[12], 0.0f);
      EXPECT_LT(hands.hand[0].m[12], 2000.0f);
    }
    publishing.store(true);
  } while (!stop.load());
  guest.join();
  // The clock has passed the last sample and the last advance is 249 samples back, so this
  // publication must be settled and give exactly the final anchor, x = 1999.
  PublishRenderSmoothedBodyAnchor(BodyNowSeconds());
  const std::vector<Matrix> published = Published();
  ASSERT_FALSE(published.empty());
  for (const Matrix& a : published) {
    EXPECT_GE(a.m[12], 0.0f);
    EXPECT_LE(a.m[12], 1999.0f);
    // The recorded anchors all have y = 1, so a default or half-written matrix would show up here.
    EXPECT_EQ(a.m[13], 1.0f);
  }
  EXPECT_NEAR(published.back().m[12], 1999.0f, 1e-3f);
}

TEST(RenderBodyLiftOffsetsTest, BothOutputsOrNothing) {
  // 7 is a marker that neither result equals, so an untouched output can be told from a written
  // one.
  float base = 7.0f, per_share = 7.0f;
  GetRenderBodyLiftOffsets(&base, &per_share);
  EXPECT_EQ(base, 0.19f);
  EXPECT_EQ(per_share, -0.115f);
  float only = 7.0f;
  // With one output missing, the other is not written either, so a caller cannot receive half a
  // pair.
  GetRenderBodyLiftOffsets(&only, nullptr);
  EXPECT_EQ(only, 7.0f);
  GetRenderBodyLiftOffsets(nullptr, &only);
  EXPECT_EQ(only, 7.0f);
}

}  // namespace
}  // namespace sorvane::vr::body_ik
