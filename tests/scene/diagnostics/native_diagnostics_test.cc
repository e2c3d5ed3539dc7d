// The diagnostics helpers: the triangle wave and view of the synthetic pan,
// the yaw of a view matrix and the item identity hash.

#include "scene/diagnostics/signal_recordings.h"
#include "scene/frame/synthetic_pan.h"
#include "scene/item_identity.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <mutex>

namespace sorvane::native_scene {
namespace {

TEST(NativeDiagnostics, TriangleWaveRisesFallsAndRepeats) {
  struct Case {
    double x;
    double amplitude;
    double expected;
  };
  const Case cases[] = {
      {1, 2, 1},   {2, 2, 2},     {3, 2, 1},         {5, 2, -1}, {7, 2, -1},  {8, 2, 0},
      {-1, 2, -1}, {0, 2, 0},     {6, 2, -2},        {9, 2, 1},  {-9, 2, -1}, {-3, 2, -1},
      {-6, 2, 2},  {0.5, 0, 0.5}, {-7.25, 0, -7.25}, {3, -1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "x " << c.x << ", amplitude " << c.amplitude);
    EXPECT_DOUBLE_EQ(TriangleWave(c.x, c.amplitude), c.expected);
  }
}

class SyntheticPan : public testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(SyntheticPanMutex());
    SyntheticPanBasis& basis = GetSyntheticPanBasis();
    saved_ = basis;
    // An orthonormal basis that is not the identity, and a point off axis.
    const float r[3] = {0.6f, 0.0f, -0.8f};
    const float u[3] = {0.0f, 1.0f, 0.0f};
    const float f[3] = {0.8f, 0.0f, 0.6f};
    const float p[3] = {10.0f, -2.0f, 5.0f};
    for (int i = 0; i < 3; ++i) {
      basis.right[i] = r[i];
      basis.up[i] = u[i];
      basis.forward[i] = f[i];
      basis.point[i] = p[i];
    }
  }
  void TearDown() override {
    std::lock_guard lock(SyntheticPanMutex());
    GetSyntheticPanBasis() = saved_;
  }

  // The view at `yaw_deg`, taken under the lock as the callers do.
  void View(double yaw_deg, float (&out)[16]) {
    std::lock_guard lock(SyntheticPanMutex());
    SyntheticPanView(yaw_deg, out);
    basis_ = GetSyntheticPanBasis();
  }

  SyntheticPanBasis basis_;

 private:
  SyntheticPanBasis saved_;
};

TEST_F(SyntheticPan, TheViewTurnsTheBasisAboutItsUpRow) {
  struct Case {
    double yaw_deg;
    double c;  // cos and sin of the yaw, in double
    double s;
  };
  const double root_half = std::sqrt(0.5);
  const Case cases[] = {{0, 1, 0}, {90, 0, 1}, {-45, root_half, -root_half}, {180, -1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "yaw " << c.yaw_deg);
    float out[16];
    View(c.yaw_deg, out);
    double rows[3][3];
    for (int j = 0; j < 3; ++j) {
      rows[0][j] = basis_.right[j] * c.c - basis_.forward[j] * c.s;
      rows[1][j] = basis_.up[j];
      rows[2][j] = basis_.right[j] * c.s + basis_.forward[j] * c.c;
    }
    for (int r = 0; r < 3; ++r) {
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(out[4 * r + j], rows[r][j], 1e-6) << r << "," << j;
      EXPECT_EQ(out[4 * r + 3], 0.0f);
    }
    const float* p = basis_.point;
    for (int j = 0; j < 3; ++j) {
      const double t = -(p[0] * rows[0][j] + p[1] * rows[1][j] + p[2] * rows[2][j]);
      EXPECT_NEAR(out[12 + j], t, 1e-5) << "translation " << j;
    }
    EXPECT_EQ(out[15], 1.0f);
  }

  // At 90 degrees: row 0 is -F and row 2 is R.
  float quarter[16];
  View(90, quarter);
  for (int j = 0; j < 3; ++j) {
    EXPECT_NEAR(quarter[j], -basis_.forward[j], 1e-6);
    EXPECT_NEAR(quarter[8 + j], basis_.right[j], 1e-6);
  }
}

TEST(NativeDiagnostics, ViewYawIsTheAngleOfTheFirstAndThirdRowsZColumn) {
  struct Case {
    float m2;
    float m10;
    float expected;
  };
  const Case cases[] = {{0, 1, 0}, {1, 0, 90}, {-1, 0, -90}, {0.5f, 0.5f, 45}, {0, -1, 180}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "m[2] " << c.m2 << ", m[10] " << c.m10);
    float view[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    view[2] = c.m2;
    view[10] = c.m10;
    EXPECT_NEAR(ViewYawDegrees(view), c.expected, 1e-4);
  }
}

TEST(NativeDiagnostics, ItemIdentityHashFoldsBuffersAndTranslation) {
  DrawItem item;
  item.mesh = 0x40012340;
  item.vb_obj = 0x40056780;
  item.ib_obj = 0x4009ABC0;
  item.world[12] = 12.5f;
  item.world[13] = -3.0f;
  item.world[14] = 0.0f;

  // FNV-1a over the six words, from its own basis and prime.
  std::uint64_t reference = 0x14650FB0739D0383ull;
  for (std::uint32_t word : {0x40012340u, 0x40056780u, 0x4009ABC0u, 0x41480000u, 0xC0400000u, 0u}) {
    reference ^= word;
    reference *= 0x100000001B3ull;
  }
  EXPECT_EQ(ItemIdentityHash(item), reference);

  // Only those six words count: the context, the rotation and the rest of
  // the item do not.
  DrawItem same = item;
  same.ctx = 0x40000010;
  same.world[0] = 2.0f;
  same.vb_addr = 0x1000;
  same.bones.assign(12, 1.0f);
  EXPECT_EQ(ItemIdentityHash(same), reference);

  // Each of them does, by its bits: -0 is not 0, and the order matters.
  struct Change {
    const char* name;
    void (*apply)(DrawItem&);
  };
  const Change changes[] = {
      {"mesh", [](DrawItem& i) { i.mesh += 16; }},
      {"vertex buffer", [](DrawItem& i) { i.vb_obj += 16; }},
      {"index buffer", [](DrawItem& i) { i.ib_obj += 16; }},
      {"buffers swapped", [](DrawItem& i) { std::swap(i.vb_obj, i.ib_obj); }},
      {"translation x", [](DrawItem& i) { i.world[12] = std::nextafter(i.world[12], 20.0f); }},
      {"translation y", [](DrawItem& i) { i.world[13] = 3.0f; }},
      {"translation z negative zero", [](DrawItem& i) { i.world[14] = -0.0f; }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    DrawItem changed = item;
    change.apply(changed);
    EXPECT_NE(ItemIdentityHash(changed), reference);
  }
}

}  // namespace
}  // namespace sorvane::native_scene
