// The body's matrix helpers: the nearest rotation frame (with the parallel
// rows that need the orthogonal fallback), the finite and affine rules, the
// row-sum bound and the palette row mapping.

#include "vr/body/body_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace sorvane::vr::body_ik {
namespace {

// Matrix is a flat array of 16 floats, four per row: the diagonal sits at elements 0, 5, 10 and
// 15, and the translation at 12 to 14.
Matrix Diag(float a, float b, float c) {
  return {{a, 0, 0, 0, 0, b, 0, 0, 0, 0, c, 0, 0, 0, 0, 1}};
}

Matrix Rows(const float r0[3], const float r1[3], const float r2[3]) {
  return {{r0[0], r0[1], r0[2], 0, r1[0], r1[1], r1[2], 0, r2[0], r2[1], r2[2], 0, 0, 0, 0, 1}};
}

// Expands the upper 3x3 along row 0; column 3 and the translation play no part. Diag(1, 1, -1)
// gives -1, the sign of a reflection.
float Det3(const Matrix& m) {
  const float* a = m.m;
  return a[0] * (a[5] * a[10] - a[6] * a[9]) - a[1] * (a[4] * a[10] - a[6] * a[8]) +
         a[2] * (a[4] * a[9] - a[5] * a[8]);
}

// Dots only the first three elements of each row, so column 3 never counts towards a length or an
// angle.
float RowDot(const Matrix& a, int ra, const Matrix& b, int rb) {
  return a.m[4 * ra] * b.m[4 * rb] + a.m[4 * ra + 1] * b.m[4 * rb + 1] +
         a.m[4 * ra + 2] * b.m[4 * rb + 2];
}

// Orthonormal rows, determinant +1, zero translation, column 3 (0, 0, 0, 1).
void ExpectRotation(const Matrix& r, float tolerance) {
  // The diagonal pairs check unit length, the others right angles. Column 3 and the translation
  // are compared exactly, because they must be set to constants and not carry rounding from the
  // input.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      EXPECT_NEAR(RowDot(r, i, r, j), i == j ? 1.0f : 0.0f, tolerance) << i << "," << j;
    }
    EXPECT_EQ(r.m[4 * i + 3], 0.0f);
    EXPECT_EQ(r.m[12 + i], 0.0f);
  }
  EXPECT_EQ(r.m[15], 1.0f);
  // Orthonormal rows alone would also admit a mirror image with determinant -1; this check rules
  // it out.
  EXPECT_NEAR(Det3(r), 1.0f, tolerance);
}

void ExpectMatrixNear(const Matrix& a, const Matrix& b, float tolerance) {
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(a.m[i], b.m[i], tolerance) << "element " << i;
}

TEST(BodyMath, OrthonormalizeRotationOfTheFixedCases) {
  Matrix scaled = Diag(2, 3, 4);
  scaled.m[12] = 5;
  scaled.m[13] = 6;
  scaled.m[14] = 7;
  // In the reflection case X (1, 0, 0) and Z (0, 0, -1) keep their directions, and Y becomes Z
  // cross X = (0, -1, 0), which brings the determinant back to +1.
  const struct {
    const char* name;
    Matrix in;
    Matrix out;
  } kCases[] = {
      {"zero", Matrix{}, kIdentityMatrix},
      {"reflection turns Y over", Diag(1, 1, -1), Diag(1, -1, -1)},
      {"scale and translation dropped", scaled, kIdentityMatrix},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Matrix r = OrthonormalizeRotation(c.in);
    ExpectMatrixNear(r, c.out, 1e-6f);
    ExpectRotation(r, 1e-6f);
  }
}

TEST(BodyMath, ParallelFirstRowsStillGiveARotation) {
  const float k = 1.0f / std::sqrt(2.0f);
  const float diagonal[3] = {1, 1, 0};
  const float up[3] = {0, 1, 0};
  const float zero[3] = {0, 0, 0};
  const float back_x[3] = {-1, 0, 0};
  // For (1, 1, 0), removing the share of (0, 1, 0) along X leaves (-0.5, 0.5, 0), which normalizes
  // to (-k, k, 0). In the last case Z follows row 2 to (-1, 0, 0), so Y must flip to (0, 0, -1) as
  // well to keep the determinant at +1.
  const struct {
    const char* name;
    Matrix in;
    Matrix out;
  } kCases[] = {
      // (0, 1, 0) less its share along X.
      {"both (1, 1, 0)",
       Rows(diagonal, diagonal, zero),
       {{k, k, 0, 0, -k, k, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}},
      // X along y: (0, 0, 1) is the second axis.
      {"both (0, 1, 0)", Rows(up, up, zero), {{0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1}}},
      // Same, with a third row that turns Z over.
      {"both (0, 1, 0), row 2 along -x",
       Rows(up, up, back_x),
       {{0, 1, 0, 0, 0, 0, -1, 0, -1, 0, 0, 0, 0, 0, 0, 1}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Matrix r = OrthonormalizeRotation(c.in);
    ExpectRotation(r, 1e-6f);
    ExpectMatrixNear(r, c.out, 1e-6f);
  }
}

TEST(BodyMath, OrthonormalizeRotationOfRandomInputs) {
  std::mt19937 rng(205);
  std::uniform_real_distribution<float> value(-3.0f, 3.0f);
  for (int n = 0; n < 500; ++n) {
    SCOPED_TRACE(n);
    Matrix in;
    // Fills all 16 elements, so column 3 and the translation also start out as noise that the
    // result must not keep.
    for (float& v : in.m) v = value(rng);
    const Matrix r = OrthonormalizeRotation(in);
    ExpectRotation(r, 1e-5f);
    // X along input row 0, Z on the side of input row 2.
    const float length0 = std::sqrt(RowDot(in, 0, in, 0));
    // A unit row dotted with input row 0 reaches that row's full length only when both point the
    // same way. The tolerance grows with the length to stay relative.
    EXPECT_NEAR(RowDot(r, 0, in, 0), length0, 1e-4f * length0);
    // Only the side can be checked here, since input row 2 is rarely perpendicular to X and Z has
    // to be.
    EXPECT_GE(RowDot(r, 2, in, 2), 0.0f);
    // A rotation comes back as it went in.
    const Matrix again = OrthonormalizeRotation(r);
    ExpectMatrixNear(again, r, 1e-5f);
  }
}

// A yaw about Y by theta, pitched about its own X by pitch, scaled and
// moved: the level heading frame is the yaw alone.
TEST(BodyMath, YawOnlyFrameKeepsTheHeadingAlone) {
  struct Case {
    float theta, pitch, scale;
  };
  // Every pitch stays short of a quarter turn (about 1.571), so cp is positive and the horizontal
  // part of row 2 still points along the heading.
  const Case cases[] = {{0.0f, 0.0f, 1.0f}, {0.7f, 0.4f, 1.0f}, {-2.5f, -1.2f, 3.0f},
                        {3.0f, 1.4f, 0.5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.theta);
    const float ct = std::cos(c.theta), st = std::sin(c.theta);
    const float cp = std::cos(c.pitch), sp = std::sin(c.pitch);
    const float y0[3] = {ct, 0, -st}, y1[3] = {0, 1, 0}, y2[3] = {st, 0, ct};
    float r1[3], r2[3];
    // Pitching mixes the Y and Z axes and leaves X alone. Row 2 ends up as scale * (cp * st, -sp,
    // cp * ct), whose horizontal part is y2 shortened by cp.
    for (int k = 0; k < 3; ++k) {
      r1[k] = c.scale * (cp * y1[k] + sp * y2[k]);
      r2[k] = c.scale * (-sp * y1[k] + cp * y2[k]);
    }
    const float r0[3] = {c.scale * y0[0], c.scale * y0[1], c.scale * y0[2]};
    Matrix m = Rows(r0, r1, r2);
    m.m[12] = 5.0f;
    m.m[13] = -2.0f;
    ExpectMatrixNear(YawOnlyFrame(m), Rows(y0, y1, y2), 1e-5f);
    // The expected yaw is measured from row 0 and comes out as -theta for these angles: 0.7 gives
    // -0.7.
    EXPECT_NEAR(YawOfMatrix(m), std::atan2(-st, ct), 1e-5f);
  }
  // Row 2 vertical: the heading comes from row 0.
  const float x[3] = {1, 0, 0}, down[3] = {0, 0, -1}, up[3] = {0, 1, 0};
  // This is a pitch of exactly a quarter turn: row 2 is (0, 1, 0), with no horizontal part to take
  // a heading from, while row 0 still lies along X and yields the identity.
  ExpectMatrixNear(YawOnlyFrame(Rows(x, down, up)), Diag(1, 1, 1), 1e-6f);
}

TEST(BodyMath, FiniteAndAffineRules) {
  const float kBad[] = {std::numeric_limits<float>::quiet_NaN(),
                        std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity()};
  for (int i = 0; i < 16; ++i) {
    for (float bad : kBad) {
      SCOPED_TRACE(testing::Message() << "element " << i << " = " << bad);
      // Starts from a new identity each time, so the one bad element is the only possible reason
      // for a rejection.
      Matrix m = kIdentityMatrix;
      m.m[i] = bad;
      EXPECT_FALSE(IsFiniteMatrix(m));
      EXPECT_FALSE(IsAffineMatrix(m));
    }
  }
  Matrix big = kIdentityMatrix;
  // The largest float is still finite. A check that squared the elements would overflow to
  // infinity and wrongly reject it.
  big.m[12] = std::numeric_limits<float>::max();
  EXPECT_TRUE(IsFiniteMatrix(big));

  // These pin the tolerance from both sides: column 3 may be off by 0.0005 but not by 0.002, in
  // either direction.
  const struct {
    int element;
    float value;
    bool affine;
  } kAffine[] = {
      {15, 1.0005f, true}, {15, 1.002f, false}, {15, 0.9995f, true},  {3, 0.0005f, true},
      {7, -0.002f, false}, {11, 0.002f, false}, {12, 25000.0f, true},  // translation is not the
                                                                       // affine rule's concern
  };
  for (const auto& c : kAffine) {
    SCOPED_TRACE(testing::Message() << "element " << c.element << " = " << c.value);
    Matrix m = kIdentityMatrix;
    m.m[c.element] = c.value;
    EXPECT_EQ(IsAffineMatrix(m), c.affine);
  }
}

TEST(BodyMath, MaxAbsRowSum3IgnoresColumn3AndRow3) {
  EXPECT_EQ(MaxAbsRowSum3(Diag(-2, 1, 1)), 2.0f);
  // The absolute row sums are 1.25, 3 and 0. Row 1 sums to -3 with its signs, so it wins only by
  // magnitude, and counting any 9 or 50 would push the result past 3.
  Matrix m = {{0.5f, -0.5f, 0.25f, 9, -1, -1, -1, 9, 0, 0, 0, 9, 50, 50, 50, 1}};
  EXPECT_EQ(MaxAbsRowSum3(m), 3.0f);
  EXPECT_EQ(MaxAbsRowSum3(Matrix{}), 0.0f);
}

TEST(BodyMath, PaletteRowsAreTheColumnsAndComeBack) {
  Matrix m;
  // Sixteen distinct values make any swapped index show up. Palette row 0 must read 1, 5, 9, 13,
  // with the translation last.
  for (int i = 0; i < 16; ++i) m.m[i] = static_cast<float>(i + 1);
  float rows[12];
  MatrixToPaletteRows(m, rows);
  for (int i = 0; i < 3; ++i) {
    for (int r = 0; r < 4; ++r) {
      EXPECT_EQ(rows[4 * i + r], m.m[4 * r + i]) << "palette row " << i << ", matrix row " << r;
    }
  }
  const Matrix back = PaletteRowsToMatrix(rows);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(back.m[4 * r + c], m.m[4 * r + c]);
  }
  // Twelve floats have no room for column 3, which held 4, 8, 12 and 16 here, so the way back has
  // to fill in 0, 0, 0, 1. Only an affine matrix survives the round trip whole.
  EXPECT_EQ(back.m[3], 0.0f);
  EXPECT_EQ(back.m[7], 0.0f);
  EXPECT_EQ(back.m[11], 0.0f);
  EXPECT_EQ(back.m[15], 1.0f);
}

}  // namespace
}  // namespace sorvane::vr::body_ik
