/*
 * Tests a draw's bounding box against a view frustum by counting its corners outside each plane.
 * True means that one plane has all eight corners on its outer side, so the box can't be seen; a
 * box beyond a frustum edge that no single plane rejects still gives false.
 */
#include "capture/draw_item.h"

namespace sorvane::native_scene {

bool BoxInFrustum(const float (&corners)[8][3], const float (&view_proj)[16], float margin) {
  const float* m = view_proj;
  // Corners outside each plane: x < -kw, x > kw, y < -kw, y > kw, z < 0, z > w.
  int outside[6] = {};
  for (const float(&c)[3] : corners) {
    const float x = c[0] * m[0] + c[1] * m[4] + c[2] * m[8] + m[12];
    const float y = c[0] * m[1] + c[1] * m[5] + c[2] * m[9] + m[13];
    const float z = c[0] * m[2] + c[1] * m[6] + c[2] * m[10] + m[14];
    const float w = c[0] * m[3] + c[1] * m[7] + c[2] * m[11] + m[15];
    // Comparing with w instead of dividing by it needs no special case for w = 0. With margin 1.1
    // and w = 10, x may run from -11 to 11.
    const float side = margin * w;
    outside[0] += x < -side;
    outside[1] += x > side;
    outside[2] += y < -side;
    outside[3] += y > side;
    outside[4] += z < 0.0f;
    outside[5] += z > w;
  }
  for (int count : outside) {
    if (count == 8) return true;
  }
  return false;
}

bool DrawItem::InFrustum(const DrawItem& item, const float (&view_proj)[16], float margin) {
  const float* world = item.world;
  float corners[8][3];
  // The bits of i pick min or max per axis: corner 5 (binary 101) takes max x, min y, max z.
  for (int i = 0; i < 8; ++i) {
    const float p[3] = {(i & 1) ? item.bounds_max[0] : item.bounds_min[0],
                        (i & 2) ? item.bounds_max[1] : item.bounds_min[1],
                        (i & 4) ? item.bounds_max[2] : item.bounds_min[2]};
    for (int j = 0; j < 3; ++j) {
      corners[i][j] = p[0] * world[j] + p[1] * world[4 + j] + p[2] * world[8 + j] + world[12 + j];
    }
  }
  return BoxInFrustum(corners, view_proj, margin);
}

}  // namespace sorvane::native_scene
