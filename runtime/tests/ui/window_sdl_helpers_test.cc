/*
 * Checks the pure helpers behind window geometry and DPI detection against tables of inputs and
 * expected results, so no display or window is needed. A case struct holds the input and the
 * answer, a loop runs the rows, and SCOPED_TRACE names the row when a check fails.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "ui/window_sdl.h"
#include "ui/x11_desktop.h"

namespace {

using qel::ui::sdl_window_internal::CenterIn;
using qel::ui::sdl_window_internal::LogicalToPhysical;
using qel::ui::sdl_window_internal::PhysicalToLogical;

// Sizes scale by DPI / 96 and a fraction goes up: 1 pixel at 97 DPI is 1.01, which becomes 2.
TEST(SDLWindowSizes, LogicalAndPhysicalPixelsConvertRoundingUp) {
  struct Case {
    std::uint32_t logical, dpi, physical;
  } cases[] = {
      {1280, 96, 1280},  {1280, 144, 1920}, {720, 144, 1080},
      {1280, 120, 1600}, {1, 144, 2},                       // 1.5 rounds up
      {1, 97, 2},        {0, 144, 0},       {100, 0, 100},  // a zero DPI counts as 96
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.logical << " at " << c.dpi);
    EXPECT_EQ(LogicalToPhysical(c.logical, c.dpi), c.physical);
  }
  // The way back multiplies by 96 / DPI and rounds up too, so a round trip can grow: at 144 DPI, 1
  // logical becomes 2 physical, and 2 / 1.5 = 1.33 becomes 2 logical.
  struct BackCase {
    std::uint32_t physical, dpi, logical;
  } back_cases[] = {
      {1920, 144, 1280}, {1080, 144, 720}, {1600, 120, 1280},
      {1, 144, 1},       {3, 144, 2},  // 2.67 rounds up
      {100, 0, 100},
  };
  for (const BackCase& c : back_cases) {
    SCOPED_TRACE(testing::Message() << c.physical << " at " << c.dpi);
    EXPECT_EQ(PhysicalToLogical(c.physical, c.dpi), c.logical);
  }
}

// The result is origin + (area - extent) / 2 with integer division: (1081 - 720) / 2 = 180.5 gives
// 180, and (1280 - 1921) / 2 = -320.5 gives -320.
TEST(SDLWindowSizes, CenteringRoundsTowardZero) {
  struct Case {
    int origin, area, extent, expected;
  } cases[] = {
      {0, 1920, 1280, 320},
      {1920, 1920, 1280, 2240},
      {0, 1081, 720, 180},
      // Wider than the area: starts before it, rounding toward zero.
      {0, 1280, 1921, -320},
      {-1280, 1280, 1280, -1280},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.origin << "+" << c.area << " " << c.extent);
    EXPECT_EQ(CenterIn(c.origin, c.area, c.extent), c.expected);
  }
}

// A fractional value rounds to the nearest whole DPI. The name has to match in full, and zero,
// negative, huge or partly numeric values give no DPI at all.
TEST(X11Desktop, XftDpiIsReadFromTheResourceText) {
  struct Case {
    std::string_view resources;
    std::optional<std::uint32_t> dpi;
  } cases[] = {
      {"Xft.dpi:\t120\n", 120},
      {"Xcursor.size:\t24\nXft.dpi:\t144\nXft.hinting:\t1\n", 144},
      {"Xft.dpi: 96", 96},
      {"Xft.dpi:\t143.8\n", 144},
      {"  Xft.dpi  :  192  \r\n", 192},
      // The later entry wins, as in the resource database.
      {"Xft.dpi:\t96\nXft.dpi:\t168\n", 168},
      {"", std::nullopt},
      {"Xft.antialias:\t1\n", std::nullopt},
      {"Xft.dpix:\t120\n", std::nullopt},
      {"Xft.dpi:\tlarge\n", std::nullopt},
      {"Xft.dpi:\t120dpi\n", std::nullopt},
      {"Xft.dpi:\t0\n", std::nullopt},
      {"Xft.dpi:\t-96\n", std::nullopt},
      {"Xft.dpi:\t100000\n", std::nullopt},
      {"Xft.dpi\t120\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resources);
    EXPECT_EQ(qel::ui::x11::ParseXftDpi(c.resources), c.dpi);
  }
}

}  // namespace
