// The shared transform: the product's order under the row-vector
// convention, the inverse's pivoting and refusals, and the VR frame views'
// reset state.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "renderer/hooks/matrix.h"
#include "renderer/hooks/vr_frame_views.h"

namespace sorvane::native_scene::test {
namespace {

constexpr Matrix kIdentity = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};

// (x, y, z, 1) * m.
void TransformPoint(const Matrix& m, const float p[3], float out[3]) {
  for (int c = 0; c < 3; ++c) {
    out[c] = p[0] * m.m[c] + p[1] * m.m[4 + c] + p[2] * m.m[8 + c] + m.m[12 + c];
  }
}

Matrix Translation(float x, float y, float z) {
  Matrix t = kIdentity;
  t.m[12] = x;
  t.m[13] = y;
  t.m[14] = z;
  return t;
}

TEST(MatrixTest, ProductAppliesTheLeftOperandFirst) {
  // A quarter turn about z: x goes to y, y to -x.
  const Matrix r = {{0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
  const Matrix t = Translation(1, 2, 3);
  const float p[3] = {1, 0, 0};
  struct Row {
    const char* name;
    Matrix product;
    float expected[3];
  } rows[] = {
      {"R*T rotates then moves", MulMatrix4x4(r, t), {1, 3, 3}},
      {"T*R moves then rotates", MulMatrix4x4(t, r), {-2, 2, 3}},
      {"I*T", MulMatrix4x4(kIdentity, t), {2, 2, 3}},
      {"R*I", MulMatrix4x4(r, kIdentity), {0, 1, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    float out[3];
    TransformPoint(row.product, p, out);
    for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(out[c], row.expected[c]);
  }
  // The identity on either side keeps every element.
  const Matrix any = {{1.5f, -2, 3, 0.25f, 4, 5, -6, 7, 8, 9, 10, -11, 12, 13, 14, 1}};
  EXPECT_EQ(std::memcmp(MulMatrix4x4(any, kIdentity).m, any.m, sizeof(any.m)), 0);
  EXPECT_EQ(std::memcmp(MulMatrix4x4(kIdentity, any).m, any.m, sizeof(any.m)), 0);
}

TEST(MatrixTest, InverseFollowsItsPivotAndRefusalRules) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  auto scale = [](float s) {
    Matrix m = {};
    m.m[0] = m.m[5] = m.m[10] = s;
    m.m[15] = 1;
    return m;
  };
  Matrix zero_row = {{1, 2, 3, 0, 0, 0, 0, 0, 4, 5, 6, 0, 0, 0, 0, 1}};
  Matrix with_nan = kIdentity;
  with_nan.m[6] = nan;
  Matrix with_inf = kIdentity;
  with_inf.m[13] = -inf;
  struct Row {
    const char* name;
    Matrix m;
    bool invertible;
  } rows[] = {
      {"identity", kIdentity, true},
      {"translation", Translation(3, -4, 5), true},
      // Zero diagonal: every column needs a row swap.
      {"permutation", {{0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0}}, true},
      // Column 0 has the candidates 2 and -2 in rows 0 and 1.
      {"equal pivots", {{2, 1, 0, 0, -2, 3, 0, 0, 0, 0, 1, 0, 1, 1, 1, 1}}, true},
      {"general", {{2, 0.5f, 0, 0, 1, 3, 0.25f, 0, 0, 1, 4, 0, 7, -8, 9, 1}}, true},
      {"scale 1e-9", scale(1e-9f), true},
      {"scale 1e-11", scale(1e-11f), false},
      {"zero row", zero_row, false},
      {"NaN", with_nan, false},
      {"infinity", with_inf, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Matrix out;
    for (float& value : out.m) value = 42.0f;
    const bool ok = InvertMatrix4x4(row.m, out);
    EXPECT_EQ(ok, row.invertible);
    if (!ok) continue;
    // m * inverse is the identity, to the precision the elements allow.
    const Matrix product = MulMatrix4x4(row.m, out);
    for (int i = 0; i < 16; ++i) {
      EXPECT_NEAR(product.m[i], kIdentity.m[i], 1e-5f) << "element " << i;
    }
  }

  // Exact results where the inverse is known.
  Matrix out;
  ASSERT_TRUE(InvertMatrix4x4(Translation(3, -4, 5), out));
  const Matrix negated = Translation(-3, 4, -5);
  // Row 3 is the first pivot of column 0, so the zeros may keep rounding
  // residue; the translation itself comes back exactly negated.
  for (int i = 0; i < 16; ++i) {
    if (i >= 12 && i <= 14) {
      EXPECT_EQ(out.m[i], negated.m[i]) << "element " << i;
    } else {
      EXPECT_NEAR(out.m[i], negated.m[i], 1e-6f) << "element " << i;
    }
  }
  const Matrix permutation = {{0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0}};
  ASSERT_TRUE(InvertMatrix4x4(permutation, out));
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) EXPECT_EQ(out.m[4 * r + c], permutation.m[4 * c + r]);
  }
  ASSERT_TRUE(InvertMatrix4x4(scale(1e-9f), out));
  EXPECT_NEAR(out.m[0], 1e9f, 1e3f);

  // A refused non-finite input leaves `out` as it was.
  for (const Matrix& bad : {with_nan, with_inf}) {
    Matrix kept;
    for (int i = 0; i < 16; ++i) kept.m[i] = static_cast<float>(i) + 0.5f;
    const Matrix before = kept;
    EXPECT_FALSE(InvertMatrix4x4(bad, kept));
    EXPECT_EQ(std::memcmp(kept.m, before.m, sizeof(kept.m)), 0);
  }
}

TEST(VrFrameViewsTest, FreshAndResetRecordsDrawTheDesktopView) {
  VrFrameViews dirty;
  dirty.valid = true;
  dirty.leftViewProj.m[3] = 2;
  dirty.rightEyePosition[1] = 5;
  dirty.leftProjection.m[0] = 3;
  dirty.rightProjection.m[5] = 3;
  dirty.cameraOverride.m[12] = 9;
  dirty.eyeViewportWidth = 1280;
  dirty.hasCameraOverride = true;
  ResetVrFrameViews(dirty);
  const VrFrameViews fresh;
  const Matrix zero = {};
  for (const VrFrameViews* views : {&fresh, static_cast<const VrFrameViews*>(&dirty)}) {
    SCOPED_TRACE(views == &fresh ? "fresh" : "reset");
    EXPECT_FALSE(views->valid);
    EXPECT_FALSE(views->hasCameraOverride);
    EXPECT_EQ(views->eyeViewportWidth, 0u);
    for (const Matrix* m : {&views->leftViewProj, &views->rightViewProj}) {
      EXPECT_EQ(std::memcmp(m->m, zero.m, sizeof(zero.m)), 0);
    }
    for (const Matrix* m :
         {&views->leftProjection, &views->rightProjection, &views->cameraOverride}) {
      EXPECT_EQ(std::memcmp(m->m, kIdentity.m, sizeof(kIdentity.m)), 0);
    }
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(views->leftEyePosition[c], 0.0f);
      EXPECT_EQ(views->rightEyePosition[c], 0.0f);
    }
  }
  EXPECT_EQ(EyeViewportWidth(2561), 1280u);
  EXPECT_EQ(EyeViewportWidth(2560), 1280u);
}

}  // namespace
}  // namespace sorvane::native_scene::test
