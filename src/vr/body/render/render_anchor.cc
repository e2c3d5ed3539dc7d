// The render body anchor: the guest history sampled at the frame's own time,
// published to the VR bridge once a new anchor generation has settled; the
// smoothed hands beside it; and the lift offsets of the local skater.

#include "vr/body/render/render_anchor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

#include "qel/core/logging.h"
#include "vr/body/board_ownership.h"
#include "vr/body/body.h"
#include "vr/body/body_anchor.h"
#include "vr/body/body_math.h"
#include "vr/body/body_settings.h"
#include "vr/body/body_state_owner.h"
#include "vr/body/host_calls.h"

namespace sorvane::vr::body_ik {

namespace {

constexpr double kMinSampleSpacingS = 0.0005;
constexpr float kLiftBase = 0.19f;
constexpr float kLiftPerShare = -0.115f;

SmoothedHandRecord& SmoothedHands() { return BodyState::Record<SmoothedHandRecord>(); }

// The history's samples, copied under its mutex into a buffer the calling
// thread keeps, so the steady path does not allocate.
const std::vector<BodyAnchorSample>& CopySamples() {
  thread_local std::vector<BodyAnchorSample> copy;
  std::lock_guard lock(AnchorHistoryMutex());
  copy.assign(AnchorHistory().samples.begin(), AnchorHistory().samples.end());
  return copy;
}

// Where `t` falls in the (non-empty) history: one sample `lo` when
// `hi` < 0, else between `lo` and `hi` with the blend `u`.
struct Bracket {
  std::size_t lo = 0;
  std::ptrdiff_t hi = -1;
  float u = 0.0f;
};

Bracket Find(const std::vector<BodyAnchorSample>& s, double t) {
  Bracket b;
  if (s.size() == 1 || t <= s.front().time_s) return b;
  if (t >= s.back().time_s) {
    b.lo = s.size() - 1;
    return b;
  }
  std::size_t j = 1;
  while (j < s.size() - 1 && s[j].time_s < t) ++j;
  const double span = std::max(kMinSampleSpacingS, s[j].time_s - s[j - 1].time_s);
  b.lo = j - 1;
  b.hi = static_cast<std::ptrdiff_t>(j);
  b.u = static_cast<float>(std::clamp((t - s[j - 1].time_s) / span, 0.0, 1.0));
  return b;
}

// The hand `h` at `t`: an end sample's when it was tracked, a blend only
// when both bracketing samples were.
bool SampleHand(const std::vector<BodyAnchorSample>& s, double t, int h, Matrix* out) {
  if (s.empty()) return false;
  const Bracket b = Find(s, t);
  if (b.hi < 0) {
    if (!s[b.lo].hand_tracked[h]) return false;
    *out = s[b.lo].hand[h];
    return true;
  }
  const BodyAnchorSample& hi = s[static_cast<std::size_t>(b.hi)];
  if (!s[b.lo].hand_tracked[h] || !hi.hand_tracked[h]) return false;
  *out = BlendPose(s[b.lo].hand[h], hi.hand[h], b.u);
  return true;
}

}  // namespace

std::mutex& PublishedAnchorMutex() {
  static std::mutex mutex;
  return mutex;
}

SmoothedHandRecord ReadSmoothedHands() {
  std::lock_guard lock(PublishedAnchorMutex());
  return SmoothedHands();
}

void PublishRenderSmoothedBodyAnchor(double t) {
  if (!FLAGS_sorvane_vr_first_person_body_storage_().load() || !std::isfinite(t)) return;
  Matrix anchor;
  {
    const std::vector<BodyAnchorSample>& s = CopySamples();
    if (s.empty()) return;
    const Bracket b = Find(s, t);
    anchor = b.hi < 0 ? s[b.lo].anchor
                      : BlendPose(s[b.lo].anchor, s[static_cast<std::size_t>(b.hi)].anchor, b.u);
  }

  std::uint64_t generation = 0;
  std::uint32_t samples = 0;
  const RenderAnchorGate gate = PassRenderAnchorGenerationGate(&generation, &samples);
  if (gate == RenderAnchorGate::Fresh) {
    QEL_LOG_INFO(qel::log::core(),
                 "VRBODY_PRESENTATION fresh render anchor generation={} samples={} "
                 "pos=({:.3f},{:.3f},{:.3f})",
                 generation, samples, anchor.m[12], anchor.m[13], anchor.m[14]);
  }
  if (gate != RenderAnchorGate::Withhold) {
    if (auto publish = Host().publish_render_body_anchor) publish(anchor);
  }

  SmoothedHandRecord record;
  for (int h = 0; h < 2; ++h) {
    record.hand_valid[h] = SampleHand(CopySamples(), t, h, &record.hand[h]) ? 1 : 0;
  }
  record.any_hand = record.hand_valid[0] || record.hand_valid[1] ? 1 : 0;
  std::lock_guard lock(PublishedAnchorMutex());
  SmoothedHands() = record;
}

// The scene hands its camera smoothing window too; the history is sampled
// at the frame time whatever the window.
void PublishRenderSmoothedBodyAnchor(double play_time_s, double /*window_ms*/) {
  PublishRenderSmoothedBodyAnchor(play_time_s);
}

void GetRenderBodyLiftOffsets(float* base, float* per_share) {
  if (!base || !per_share) return;
  *base = kLiftBase;
  *per_share = kLiftPerShare;
}

void ResetPublishedRenderAnchor() {
  std::lock_guard lock(PublishedAnchorMutex());
  SmoothedHands() = SmoothedHandRecord{};
}

}  // namespace sorvane::vr::body_ik
