/*
 * Supplies the maths of the synthetic pan, the process-wide basis with its lock, a yaw reading and
 * an item hash. A caller takes the lock, fills or reads the basis and asks for a view at some
 * angle, which TriangleWave can keep within a range.
 */
#include "scene/native_diagnostics.h"

#include <bit>
#include <cmath>

namespace sorvane::native_scene {

namespace {

std::mutex synthetic_pan_mutex;
SyntheticPanBasis synthetic_pan_basis;  // guarded by synthetic_pan_mutex

constexpr double kRadiansPerDegree = 0.017453292519943295;
constexpr float kDegreesPerRadian = 57.29578f;

constexpr std::uint64_t kIdentityHashBasis = 0x14650FB0739D0383ull;
constexpr std::uint64_t kIdentityHashPrime = 0x100000001B3ull;

}  // namespace

std::mutex& SyntheticPanMutex() { return synthetic_pan_mutex; }

SyntheticPanBasis& GetSyntheticPanBasis() { return synthetic_pan_basis; }

double TriangleWave(double x, double amplitude) {
  // Written as a negation so that a NaN amplitude also returns x.
  if (!(amplitude > 0.0)) return x;
  const double period = 4.0 * amplitude;
  double r = std::fmod(x, period);
  // fmod keeps the sign of x, so negatives are shifted into one period. With amplitude 30, x = -10
  // becomes 110 and yields -10, while x = 50 yields 10.
  if (r < 0.0) r += period;
  if (r < amplitude) return r;
  if (r < 3.0 * amplitude) return 2.0 * amplitude - r;
  return r - period;
}

// Takes no lock itself: the caller already holds the mutex, and locking it twice on one thread is
// not allowed.
void SyntheticPanView(double yaw_deg, float (&out)[16]) {
  const double theta = yaw_deg * kRadiansPerDegree;
  const float c = static_cast<float>(std::cos(theta));
  const float s = static_cast<float>(std::sin(theta));
  const SyntheticPanBasis& basis = synthetic_pan_basis;
  for (int j = 0; j < 3; ++j) {
    out[j] = basis.right[j] * c - basis.forward[j] * s;
    out[4 + j] = basis.up[j];
    out[8 + j] = basis.right[j] * s + basis.forward[j] * c;
  }
  out[3] = out[7] = out[11] = 0.0f;
  const float* p = basis.point;
  // Needs the finished rows above; this translation maps the basis point to the view's origin at
  // every yaw.
  for (int j = 0; j < 3; ++j)
    out[12 + j] = -(p[0] * out[j] + p[1] * out[4 + j] + p[2] * out[8 + j]);
  out[15] = 1.0f;
}

// The sign runs against SyntheticPanView: with right (1,0,0) and forward (0,0,1), a turn of 30
// degrees reads back as -30.
float ViewYawDegrees(const float (&view)[16]) {
  return std::atan2(view[2], view[10]) * kDegreesPerRadian;
}

std::uint64_t ItemIdentityHash(const DrawItem& item) {
  const std::uint32_t values[6] = {item.mesh,
                                   item.vb_obj,
                                   item.ib_obj,
                                   std::bit_cast<std::uint32_t>(item.world[12]),
                                   std::bit_cast<std::uint32_t>(item.world[13]),
                                   std::bit_cast<std::uint32_t>(item.world[14])};
  std::uint64_t h = kIdentityHashBasis;
  for (std::uint32_t value : values) h = (h ^ value) * kIdentityHashPrime;
  return h;
}

}  // namespace sorvane::native_scene
