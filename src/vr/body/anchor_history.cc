// The guest body anchor history: distinct anchors of the local skater with
// the controller poses of the same moment, for the scene side to sample at
// its own frame time.

#include "vr/body/anchor_history.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>

#include "vr/body/board_ownership.h"
#include "vr/body/body.h"
#include "vr/body/body_anchor.h"
#include "vr/body/body_math.h"
#include "vr/body/body_state_owner.h"
#include "vr/body/host_calls.h"
#include "vr/body/render_stream_state.h"

namespace sorvane::vr::body_ik {

namespace {

constexpr float kRotationEpsilon = 1e-5f;
// A squared distance, so the limit on the distance itself is 1e-4 units.
constexpr float kTranslationEpsilonSquared = 1e-8f;
constexpr float kHandEpsilon = 1e-5f;
constexpr double kMaxGapS = 0.25;
constexpr float kJumpSquared = 2.5e7f;  // about 5000 units

float MaxRotationChange(const Matrix& a, const Matrix& b) {
  float change = 0.0f;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c)
      change = std::max(change, std::fabs(a.m[4 * r + c] - b.m[4 * r + c]));
  }
  return change;
}

float TranslationChangeSquared(const Matrix& a, const Matrix& b) {
  float sum = 0.0f;
  for (int c = 0; c < 3; ++c) {
    const float d = a.m[12 + c] - b.m[12 + c];
    sum += d * d;
  }
  return sum;
}

// A hand that gains or loses tracking counts as a change by itself. A hand untracked in both
// samples is passed over, since its pose carries no measurement.
bool HandChanged(const BodyAnchorSample& a, const BodyAnchorSample& b) {
  for (int h = 0; h < 2; ++h) {
    if (a.hand_tracked[h] != b.hand_tracked[h]) return true;
    if (!a.hand_tracked[h]) continue;
    if (MaxRotationChange(a.hand[h], b.hand[h]) > kHandEpsilon ||
        std::sqrt(TranslationChangeSquared(a.hand[h], b.hand[h])) > kHandEpsilon) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::mutex& AnchorHistoryMutex() {
  static std::mutex mutex;
  return mutex;
}

namespace {
// Reserved once, so the steady path does not allocate.
struct ReservedHistory {
  BodyAnchorHistory history;
  ReservedHistory() { history.samples.reserve(kBodyAnchorHistoryMax + 1); }
};
}  // namespace

BodyAnchorHistory& AnchorHistory() { return BodyState::Record<ReservedHistory>().history; }

// The sample is built before the lock is taken, so the lock covers only work on the history.
// Entity 0, a scene that is not ready and a non-finite anchor leave the history untouched.
void RecordBodyAnchorSample(std::uint32_t entity, const Matrix& anchor,
                            const TrackingSnapshot& snapshot) {
  if (entity == 0 || !StreamState().scene_ready.load()) return;
  if (!IsFiniteMatrix(anchor)) return;

  BodyAnchorSample sample;
  sample.time_s = static_cast<double>(BodyNowNs()) / 1e9;
  sample.anchor = anchor;
  sample.hand[0] = snapshot.leftHandPose;
  sample.hand[1] = snapshot.rightHandPose;
  sample.hand_tracked[0] = snapshot.leftHandValid ? 1 : 0;
  sample.hand_tracked[1] = snapshot.rightHandValid ? 1 : 0;

  std::lock_guard lock(AnchorHistoryMutex());
  BodyAnchorHistory& history = AnchorHistory();
  if (entity != history.entity) {
    history.entity = entity;
    history.samples.clear();
    // Inside the history mutex: the history's lock order.
    ResetPublishedRenderAnchor();
  }
  // Counted before the duplicate test, so a skater standing still counts too.
  CountRenderAnchorSettleSample();

  if (!history.samples.empty()) {
    const BodyAnchorSample& newest = history.samples.back();
    const float translation = TranslationChangeSquared(anchor, newest.anchor);
    // A duplicate is dropped without refreshing the newest sample's time. After one second of
    // stillness the next movement is thus 1.0 s from the newest sample, over the 0.25 s limit, and
    // starts a new history.
    if (MaxRotationChange(anchor, newest.anchor) < kRotationEpsilon &&
        translation < kTranslationEpsilonSquared && !HandChanged(sample, newest)) {
      return;
    }
    if (sample.time_s - newest.time_s > kMaxGapS || translation > kJumpSquared) {
      // This ends the life of `newest`, which refers into the vector; it must not be read below.
      history.samples.clear();
    }
  }
  history.samples.push_back(sample);
  if (history.samples.size() > kBodyAnchorHistoryMax) {
    // The push comes before this trim, so the vector briefly holds one sample over the maximum;
    // the reserve of maximum + 1 covers that. The oldest samples go first, which keeps the rest in
    // time order.
    history.samples.erase(
        history.samples.begin(),
        history.samples.begin() + static_cast<std::ptrdiff_t>(kBodyAnchorHistoryDrop));
  }
}

// With the entity back at 0, the next accepted sample takes the new-entity path and so also resets
// the published render anchor.
void ResetBodyAnchorHistory() {
  std::lock_guard lock(AnchorHistoryMutex());
  BodyAnchorHistory& history = AnchorHistory();
  history.samples.clear();
  history.entity = 0;
}

}  // namespace sorvane::vr::body_ik
