// The field-of-view override: what a setting stores, what the camera
// function gets back, and the setting's changes followed at once.

#include "capture/hooks/field_of_view.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "capture/hooks/hook_sites.h"
#include "qel/core/cvar.h"

namespace sorvane {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

class FieldOfViewTest : public testing::Test {
 protected:
  // The change callbacks are removed before the reset, so resetting the setting cannot run them.
  // The stored override is therefore untouched by the reset, and the last call with 60 clears it
  // for the next test.
  void TearDown() override {
    qel::cvar::UnregisterChangeCallbacks("sorvane_field_of_view");
    qel::cvar::ResetToDefault("sorvane_field_of_view");
    SorvaneComputeFieldOfViewOverride(60.0);
  }
};

// Angles within about 0.001 degree of 60 mean no override: 60.0009 stores 0, 60.002 stores its own
// radians. Others are clamped to 40..120 degrees, so 30 stores the 0.6981317 of 40 and 150 the
// 2.0943952 of 120. Infinities and NaN store 0 instead of being clamped.
TEST_F(FieldOfViewTest, SettingsStoreTheClampedAngleInRadians) {
  struct Row {
    double degrees;
    float radians;  // 0: no override
  } rows[] = {
      {60.0, 0.0f},
      {60.0009, 0.0f},
      {59.9991, 0.0f},
      {60.002, static_cast<float>(60.002 * 0.017453292519943295)},
      {90.0, 1.5707964f},
      {30.0, 0.6981317f},
      {40.0, 0.6981317f},
      {150.0, 2.0943952f},
      {120.0, 2.0943952f},
      {std::numeric_limits<double>::infinity(), 0.0f},
      {-std::numeric_limits<double>::infinity(), 0.0f},
      {std::numeric_limits<double>::quiet_NaN(), 0.0f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.degrees);
    const std::uint32_t stored = SorvaneComputeFieldOfViewOverride(row.degrees);
    // The function returns the bit pattern of the stored float. Comparing bits demands the exact
    // rounding and positive zero for "no override".
    EXPECT_EQ(stored, std::bit_cast<std::uint32_t>(row.radians));
    // What the camera gets for an ordinary gameplay value.
    EXPECT_EQ(SorvaneFieldOfViewOverrideValue(1.0f), row.radians == 0.0f ? 1.0f : row.radians);
  }
}

TEST_F(FieldOfViewTest, OnlyTheGameplayCamerasOwnRangeIsReplaced) {
  SorvaneComputeFieldOfViewOverride(90.0);
  // Both ends of the replaced range, 0.5 and 2.4, belong to it.
  for (float camera : {0.5f, 0.5000001f, 0.9f, 1.2217305f, 2.0f, 2.4f}) {
    SCOPED_TRACE(camera);
    EXPECT_EQ(SorvaneFieldOfViewOverrideValue(camera), 1.5707964f);
  }
  // Zoomed and special cameras, and values that are no angle, pass through.
  for (float camera : {0.3f, std::nextafter(0.5f, 0.0f), std::nextafter(2.4f, 3.0f), 2.6f, -1.0f,
                       kInf, -kInf}) {
    SCOPED_TRACE(camera);
    // The nextafter values lie one float step outside the range and must come back unchanged.
    EXPECT_EQ(SorvaneFieldOfViewOverrideValue(camera), camera);
  }
  // NaN compares unequal to itself, so it needs its own check.
  EXPECT_TRUE(std::isnan(SorvaneFieldOfViewOverrideValue(kNaN)));
  // Without an override nothing changes.
  SorvaneComputeFieldOfViewOverride(60.0);
  EXPECT_EQ(SorvaneFieldOfViewOverrideValue(1.0f), 1.0f);
}

TEST_F(FieldOfViewTest, TheSettingIsReadAtStartAndFollowedAtOnce) {
  // The text is set before the initialization, so the 90 degrees seen next can come only from the
  // initial read.
  ASSERT_TRUE(qel::cvar::SetFlagByName("sorvane_field_of_view", "90"));
  SorvaneInitializeFieldOfViewOverride();
  EXPECT_EQ(SorvaneFieldOfViewOverrideValue(1.0f), 1.5707964f);

  // There is no second initialization here: the change has to reach the override by itself.
  ASSERT_TRUE(qel::cvar::SetFlagByName("sorvane_field_of_view", "120"));
  EXPECT_EQ(SorvaneFieldOfViewOverrideValue(1.0f), 2.0943952f);
  // Refused texts keep the last override.
  for (const char* text : {"wide", "", "100x", "130", "39"}) {
    SCOPED_TRACE(text);
    // Unlike the compute function, the setting refuses 130 and 39 instead of clamping them. A
    // clamped 39 would show up as 0.6981317.
    EXPECT_FALSE(qel::cvar::SetFlagByName("sorvane_field_of_view", text));
    EXPECT_EQ(SorvaneFieldOfViewOverrideValue(1.0f), 2.0943952f);
  }
  // 60.0005 is close enough to 60 to remove the override, so the camera's own 1.0 comes back.
  ASSERT_TRUE(qel::cvar::SetFlagByName("sorvane_field_of_view", "60.0005"));
  EXPECT_EQ(SorvaneFieldOfViewOverrideValue(1.0f), 1.0f);
  ASSERT_TRUE(qel::cvar::SetFlagByName("sorvane_field_of_view", "40"));
  EXPECT_EQ(SorvaneFieldOfViewOverrideValue(1.0f), 0.6981317f);
}

}  // namespace
}  // namespace sorvane
