#include "renderer/native_scene_volumetric.h"

#include <cmath>
#include <utility>

namespace sorvane::native_scene {

namespace {

VolumetricHandover handover;  // "GPU Commands" only

}  // namespace

VolumetricHandover& VolumetricPassHandover() { return handover; }

void ResetVolumetricForTesting() { handover = VolumetricHandover{}; }

bool InvertMatrixGaussJordan(const float (&m)[16], float (&out)[16]) {
  double a[4][8];
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      a[r][c] = m[r * 4 + c];
      a[r][c + 4] = r == c ? 1.0 : 0.0;
    }
  }
  for (int i = 0; i < 4; ++i) {
    int pivot = i;
    for (int r = i + 1; r < 4; ++r) {
      if (std::fabs(a[r][i]) > std::fabs(a[pivot][i])) pivot = r;
    }
    // NaN fails here too.
    if (!(std::fabs(a[pivot][i]) >= 1e-12)) return false;
    if (pivot != i) std::swap(a[pivot], a[i]);
    const double inv = 1.0 / a[i][i];
    for (double& v : a[i]) v *= inv;
    for (int r = 0; r < 4; ++r) {
      if (r == i) continue;
      const double factor = a[r][i];
      if (factor == 0.0) continue;
      for (int c = 0; c < 8; ++c) a[r][c] -= factor * a[i][c];
    }
  }
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) out[r * 4 + c] = static_cast<float>(a[r][c + 4]);
  }
  return true;
}

}  // namespace sorvane::native_scene
