// The ultrawide widening of the game's cull frustum: the factor of each
// target aspect, the side planes turned apart in guest memory, the settings
// and native output that allow it, the per-thread memory of widened planes
// and the planes left alone.

#include "capture/hooks/ultrawide_frustum.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "capture/hooks/hook_sites.h"
#include "guest_space_fixture.h"
#include "qel/core/cvar.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/system/ppc_context.h"
#include "qel_test/scoped_setting.h"

QEL_DECLARE_DOUBLE(sorvane_ultrawide_target_aspect);

namespace sorvane {
namespace {

using qel::test::ScopedSetting;

constexpr std::uint32_t kCamera = 0x40010000;
constexpr double kTwentyOneByNine = 2.3333333333333335;
constexpr double kThirtyTwoByNine = 3.5555555555555554;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Plane {
  float x, y, z, d;
};

// The widening in double precision: the normals' half difference scaled by
// k, each plane scaled back to a unit normal.
std::array<Plane, 2> Reference(const Plane& a, const Plane& b, double k) {
  const double mid[3] = {(a.x + double(b.x)) / 2, (a.y + double(b.y)) / 2,
                         (a.z + double(b.z)) / 2};
  const double half[3] = {(a.x - double(b.x)) / 2 * k, (a.y - double(b.y)) / 2 * k,
                          (a.z - double(b.z)) / 2 * k};
  const double g = (a.d + double(b.d)) / 2;
  const double h = (a.d - double(b.d)) / 2 * k;
  std::array<Plane, 2> result;
  for (int side = 0; side < 2; ++side) {
    const double sign = side == 0 ? 1.0 : -1.0;
    const double n[3] = {mid[0] + sign * half[0], mid[1] + sign * half[1],
                         mid[2] + sign * half[2]};
    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    result[side] = {float(n[0] / length), float(n[1] / length), float(n[2] / length),
                    float((g + sign * h) / length)};
  }
  return result;
}

// The side planes of a view looking down -z whose half-angle has tangent
// `tangent`, at distance 0.25 and 0.5 from the origin.
std::array<Plane, 2> SidePlanes(double tangent) {
  const double length = std::sqrt(1 + tangent * tangent);
  const auto x = float(1 / length);
  const auto z = float(-tangent / length);
  return {Plane{x, 0.0f, z, 0.25f}, Plane{-x, 0.0f, z, 0.5f}};
}

void ExpectPlaneNear(const Plane& actual, const Plane& expected) {
  EXPECT_NEAR(actual.x, expected.x, 1e-6);
  EXPECT_NEAR(actual.y, expected.y, 1e-6);
  EXPECT_NEAR(actual.z, expected.z, 1e-6);
  EXPECT_NEAR(actual.d, expected.d, 1e-6);
}

class UltrawideFrustumTest : public native_scene::test::GuestSpaceTest {
 protected:
  void SetUp() override {
    GuestSpaceTest::SetUp();
    space_.Commit(0x40000000, 0x40000);
    SetAspect(kTwentyOneByNine);
    DrawNatively(true);
  }
  void TearDown() override {
    qel::graphics::SetNativeGuestOutputRenderer(nullptr, nullptr);
    DrawNatively(false);
    qel::cvar::ResetToDefault("sorvane_ultrawide_target_aspect");
    GuestSpaceTest::TearDown();
  }

  // The latest frame was drawn by a registered native renderer, or declined.
  static void DrawNatively(bool drew) {
    qel::graphics::SetNativeGuestOutputRenderer(
        drew ? +[](const qel::graphics::NativeGuestOutputRenderContext&, void*) { return true; }
             : +[](const qel::graphics::NativeGuestOutputRenderContext&, void*) { return false; },
        nullptr);
    qel::graphics::NativeGuestOutputRenderContext frame{};
    EXPECT_EQ(qel::graphics::TryRenderNativeGuestOutput(frame), drew);
  }
  static void SetAspect(double aspect) { QEL_FLAG(sorvane_ultrawide_target_aspect).store(aspect); }

  void WritePlanes(std::uint32_t camera, const Plane& a, const Plane& b) {
    WriteRow(camera + UltrawideFrustumGuard::kFirstPlaneOffset, a.x, a.y, a.z, a.d);
    WriteRow(camera + UltrawideFrustumGuard::kSecondPlaneOffset, b.x, b.y, b.z, b.d);
  }
  void WritePlanes(std::uint32_t camera, const std::array<Plane, 2>& planes) {
    WritePlanes(camera, planes[0], planes[1]);
  }
  Plane ReadPlane(std::uint32_t address) {
    return {std::bit_cast<float>(space_.Read32(address)),
            std::bit_cast<float>(space_.Read32(address + 4)),
            std::bit_cast<float>(space_.Read32(address + 8)),
            std::bit_cast<float>(space_.Read32(address + 12))};
  }
  std::array<Plane, 2> ReadPlanes(std::uint32_t camera) {
    return {ReadPlane(camera + UltrawideFrustumGuard::kFirstPlaneOffset),
            ReadPlane(camera + UltrawideFrustumGuard::kSecondPlaneOffset)};
  }
  // The 32 plane bytes as guest memory holds them.
  std::string PlaneBytes(std::uint32_t camera) {
    return std::string(reinterpret_cast<const char*>(
                           space_.at(camera + UltrawideFrustumGuard::kFirstPlaneOffset)),
                       32);
  }

  // What the translated culling function does at its hook site.
  float Build(std::uint32_t camera) {
    PPCContext ctx{};
    UltrawideFrustumGuard guard(ctx, base(), camera);
    EXPECT_EQ(guard.camera(), camera);
    return guard.factor();
  }

  // Each guest thread has slots of its own: a new thread starts with none.
  static void OnFreshThread(const std::function<void()>& body) { std::thread(body).join(); }

  ScopedSetting ultrawide_{"sorvane_ultrawide", "true"};
};

TEST_F(UltrawideFrustumTest, TheFactorIsSixteenByNineOverTheTargetAspect) {
  struct Row {
    double aspect;
    float k;
  } rows[] = {
      {kTwentyOneByNine, 0.7619048f}, {kThirtyTwoByNine, 0.5f}, {8.0, 0.2222222f},
      {8.0001, 0.2222222f},           {100.0, 0.2222222f},      {16.0 / 9.0, 1.0f},
      {1.0, 1.0f},                    {0.0, 1.0f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.aspect);
    EXPECT_FLOAT_EQ(UltrawideFrustumGuard::WideningFactor(row.aspect), row.k);
  }
}

TEST_F(UltrawideFrustumTest, SidePlanesTurnApartByTheRatioOfTheAspects) {
  struct Row {
    double aspect;
    float k;
  } rows[] = {{kTwentyOneByNine, 0.7619048f}, {kThirtyTwoByNine, 0.5f}};
  const double tangent = 0.8;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.aspect);
    OnFreshThread([&] {
      SetAspect(row.aspect);
      const std::array<Plane, 2> planes = SidePlanes(tangent);
      WritePlanes(kCamera, planes);
      EXPECT_FLOAT_EQ(Build(kCamera), row.k);
      const std::array<Plane, 2> widened = ReadPlanes(kCamera);
      const std::array<Plane, 2> expected = Reference(planes[0], planes[1], row.k);
      ExpectPlaneNear(widened[0], expected[0]);
      ExpectPlaneNear(widened[1], expected[1]);
      // Unit normals whose half-angle tangent grew by 1 / k: a wider view.
      for (const Plane& plane : widened) {
        EXPECT_NEAR(plane.x * plane.x + plane.y * plane.y + plane.z * plane.z, 1.0, 1e-6);
        EXPECT_NEAR(-plane.z / std::fabs(plane.x), tangent / row.k, 1e-5);
      }
    });
  }
}

TEST_F(UltrawideFrustumTest, WideningNeedsTheSettingsAWideAspectAndNativeOutput) {
  struct Row {
    const char* name;
    std::function<void()> set_up;
    bool widens;
  } rows[] = {
      {"as set up", [] {}, true},
      {"just above the threshold", [] { SetAspect(1.7877778); }, true},
      {"the threshold", [] { SetAspect(1.7877777777777777); }, false},
      {"16:9", [] { SetAspect(16.0 / 9.0); }, false},
      {"aspect 0", [] { SetAspect(0.0); }, false},
      {"ultrawide off",
       [] { ASSERT_TRUE(qel::cvar::SetFlagByName("sorvane_ultrawide", "false")); }, false},
      {"widening off",
       [] {
         ASSERT_TRUE(qel::cvar::SetFlagByName("sorvane_ultrawide_widen_game_frustum", "false"));
       },
       false},
      {"native output inactive", [] { DrawNatively(false); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OnFreshThread([&] {
      ASSERT_NO_FATAL_FAILURE(row.set_up());
      WritePlanes(kCamera, SidePlanes(0.8));
      const std::string before = PlaneBytes(kCamera);
      Build(kCamera);
      EXPECT_EQ(PlaneBytes(kCamera) != before, row.widens);
    });
    SetAspect(kTwentyOneByNine);
    ASSERT_TRUE(qel::cvar::SetFlagByName("sorvane_ultrawide", "true"));
    qel::cvar::ResetToDefault("sorvane_ultrawide_widen_game_frustum");
    DrawNatively(true);
  }
  // Camera 0 is no camera; it reads nothing.
  EXPECT_EQ(Build(0), 1.0f);
}

TEST_F(UltrawideFrustumTest, PlanesStillAsWidenedAreLeftAndRewrittenOnesWidenedAgain) {
  OnFreshThread([&] {
    const std::array<Plane, 2> game = SidePlanes(0.8);
    WritePlanes(kCamera, game);
    Build(kCamera);
    const std::string widened = PlaneBytes(kCamera);
    ASSERT_NE(widened, std::string(32, '\0'));
    // Every frame builds the guard; a second widening would widen further.
    Build(kCamera);
    Build(kCamera);
    EXPECT_EQ(PlaneBytes(kCamera), widened);

    // The game writes its planes again: widened from them.
    WritePlanes(kCamera, game);
    Build(kCamera);
    EXPECT_EQ(PlaneBytes(kCamera), widened);
    // New planes of the game's, and then another factor on the same planes.
    const std::array<Plane, 2> other = SidePlanes(0.6);
    WritePlanes(kCamera, other);
    Build(kCamera);
    std::array<Plane, 2> expected = Reference(other[0], other[1], 0.7619048f);
    std::array<Plane, 2> actual = ReadPlanes(kCamera);
    ExpectPlaneNear(actual[0], expected[0]);
    ExpectPlaneNear(actual[1], expected[1]);
    SetAspect(kThirtyTwoByNine);
    Build(kCamera);
    expected = Reference(actual[0], actual[1], 0.5f);
    actual = ReadPlanes(kCamera);
    ExpectPlaneNear(actual[0], expected[0]);
    ExpectPlaneNear(actual[1], expected[1]);
  });
}

TEST_F(UltrawideFrustumTest, PlanesThatWouldDegenerateOrCannotBeReadStay) {
  struct Row {
    const char* name;
    Plane a, b;
  } rows[] = {
      {"zero normals", {0, 0, 0, 1}, {0, 0, 0, 1}},
      // With k = 0.5 the first normal's widened form is (1 + k) a + (1 - k) b = 0.
      {"a widened normal of zero length", {1, 0, 0, 1}, {-3, 0, 0, 1}},
      {"NaN in a normal", {kNaN, 0, -0.6f, 0}, {-0.8f, 0, -0.6f, 0}},
      {"an infinite distance", {0.8f, 0, -0.6f, 0}, {-0.8f, 0, -0.6f, kInf}},
      {"normals too long to measure", {3e38f, 3e38f, 0, 0}, {-3e38f, 3e38f, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OnFreshThread([&] {
      SetAspect(kThirtyTwoByNine);
      WritePlanes(kCamera, row.a, row.b);
      const std::string before = PlaneBytes(kCamera);
      Build(kCamera);
      EXPECT_EQ(PlaneBytes(kCamera), before);
      EXPECT_FALSE(UltrawideFrustumGuard::FindSlot(kCamera).valid);
    });
  }
  // Planes on a page that was never committed, and a camera whose planes
  // would lie past the end of the address space.
  OnFreshThread([&] {
    Build(0x50000000);
    Build(0xFFFFF000);
    EXPECT_FALSE(UltrawideFrustumGuard::FindSlot(0x50000000).valid);
  });
}

TEST_F(UltrawideFrustumTest, ASeventeenthCameraTakesTheSlotOfItsLowAddressBits) {
  OnFreshThread([&] {
    const std::array<Plane, 2> game = SidePlanes(0.8);
    UltrawideFrustumSlot* slots[16];
    for (std::uint32_t i = 0; i < 16; ++i) {
      const std::uint32_t camera = kCamera + i * 0x2000;
      WritePlanes(camera, game);
      Build(camera);
      slots[i] = &UltrawideFrustumGuard::FindSlot(camera);
      ASSERT_TRUE(slots[i]->valid);
      for (std::uint32_t j = 0; j < i; ++j) ASSERT_NE(slots[j], slots[i]);
    }
    // Its address ends in 8.
    const std::uint32_t seventeenth = kCamera + 16 * 0x2000 + 8;
    WritePlanes(seventeenth, game);
    Build(seventeenth);
    EXPECT_EQ(&UltrawideFrustumGuard::FindSlot(seventeenth), slots[8]);
    EXPECT_TRUE(slots[8]->valid);

    // Camera 8 is forgotten: its planes, still as widened, are widened
    // again; camera 7's are not.
    const std::string seventh = PlaneBytes(kCamera + 7 * 0x2000);
    const std::string eighth = PlaneBytes(kCamera + 8 * 0x2000);
    Build(kCamera + 7 * 0x2000);
    Build(kCamera + 8 * 0x2000);
    EXPECT_EQ(PlaneBytes(kCamera + 7 * 0x2000), seventh);
    EXPECT_NE(PlaneBytes(kCamera + 8 * 0x2000), eighth);
  });
}

}  // namespace
}  // namespace sorvane
