// The radial menu overlay's mesh: sector colours by highlight, the pointer
// arc, the label font and the vertex budget, and placement in the world.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "renderer/overlay/radial_menu_overlay.h"

namespace sorvane::native_scene {
namespace {

constexpr std::size_t kBand = 32 * 6;  // one band of 32 segments

RadialMenuSnapshot MenuPlane() {
  RadialMenuSnapshot s;
  s.open = true;
  s.axis_x[0] = 1.0f;
  s.axis_y[1] = 1.0f;
  s.scale = 1.0f;
  return s;
}

std::size_t LabelVertices(std::string_view text, float size = 0.01f) {
  const RadialMenuSnapshot plane = MenuPlane();
  std::vector<OverlayVertex> v;
  RadialMeshBuilder builder{plane, v};
  DrawOverlayLabel(builder, text, 0, 0, size, kRadialLabel);
  return v.size();
}

TEST(RadialMenuOverlay, OnlyTheHighlightedSectorUsesTheHighlightColours) {
  for (int highlighted : {-1, 0, 2, 4}) {
    SCOPED_TRACE(highlighted);
    RadialMenuSnapshot s = MenuPlane();
    s.highlighted = highlighted;
    const std::vector<OverlayVertex> mesh = BuildRadialMenuMesh(s);
    for (int g = 0; g < 5; ++g) {
      const bool lit = g == highlighted;
      for (std::size_t i = 0; i < kBand; ++i) {
        ASSERT_EQ(mesh[g * kBand + i].colour,
                  lit ? kRadialSectorFillHighlighted : kRadialSectorFill);
        ASSERT_EQ(mesh[(5 + g) * kBand + i].colour,
                  lit ? kRadialSectorRimHighlighted : kRadialSectorRim);
      }
    }
    const std::size_t fills = static_cast<std::size_t>(std::count_if(
        mesh.begin(), mesh.end(),
        [](const OverlayVertex& v) { return v.colour == kRadialSectorFillHighlighted; }));
    EXPECT_EQ(fills, highlighted < 0 ? 0u : kBand);
  }
}

TEST(RadialMenuOverlay, ThePointerArcTurnsTowardTheOffsetAndIgnoresItsLength) {
  // The arc's middle vertex direction, from the last band of the mesh.
  auto arc_angle = [](float px, float py) {
    RadialMenuSnapshot s = MenuPlane();
    s.pointer[0] = px;
    s.pointer[1] = py;
    const std::vector<OverlayVertex> mesh = BuildRadialMenuMesh(s);
    const OverlayVertex& v = mesh[mesh.size() - kBand + 16 * 6 + 1];  // outer a of segment 16
    EXPECT_EQ(v.colour, kRadialPointer);
    EXPECT_NEAR(std::hypot(v.x, v.y), 0.0095f, 1e-6);
    return std::atan2(v.x, v.y);
  };
  EXPECT_NEAR(arc_angle(0, 0), 0.0f, 1e-6);  // a zero pointer: centred at the top
  EXPECT_NEAR(arc_angle(0.1f, 0), 1.5707963f, 1e-5);
  EXPECT_NEAR(arc_angle(-0.5f, 0), -1.5707963f, 1e-5);
  RadialMenuSnapshot a = MenuPlane(), b = MenuPlane();
  a.pointer[0] = 0.3f, a.pointer[1] = 0.4f;                    // length 0.5
  b.pointer[0] = 0.3f * 0.388f, b.pointer[1] = 0.4f * 0.388f;  // length 0.194
  const auto ma = BuildRadialMenuMesh(a), mb = BuildRadialMenuMesh(b);
  ASSERT_EQ(ma.size(), mb.size());
  for (std::size_t i = ma.size() - kBand; i < ma.size(); ++i) {
    EXPECT_NEAR(ma[i].x, mb[i].x, 1e-6);
    EXPECT_NEAR(ma[i].y, mb[i].y, 1e-6);
  }
}

TEST(RadialMenuOverlay, LabelsAreCentredSlantedCellsOfTheFont) {
  struct Case {
    std::string_view text;
    std::size_t cells;
  } cases[] = {{"I", 11},
               {"J", 9},
               {"A", 18},
               {" ", 0},
               {"7a", 0},
               {"OB ECT", 14 + 17 + 0 + 15 + 11 + 10},
               {"OBJECT", 14 + 17 + 9 + 15 + 11 + 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LabelVertices(c.text), c.cells * 6);
  }
  // "RETURN" at 0.00265: 0.07685 wide, centred on 0. R's left column is
  // lowest set in row 6 (slant 0.2 s); N's right column highest in row 0
  // (slant 0.8 s) and ends 0.68 s after its start.
  const float s = 0.00265f;
  const RadialMenuSnapshot plane = MenuPlane();
  std::vector<OverlayVertex> v;
  RadialMeshBuilder builder{plane, v};
  DrawOverlayLabel(builder, "RETURN", 0, 0.148f, s, kRadialLabel);
  float lo = 1, hi = -1, top = -1;
  for (const OverlayVertex& p : v) {
    lo = std::min(lo, p.x), hi = std::max(hi, p.x), top = std::max(top, p.y);
  }
  const float x0 = -0.07685f / 2;
  EXPECT_NEAR(lo, x0 + 0.2f * s, 1e-7);
  EXPECT_NEAR(hi, x0 + 25 * s + 3 * s + 0.68f * s + 0.8f * s, 1e-7);
  EXPECT_NEAR(top, 0.148f + 4.8f * s, 1e-7);
}

TEST(RadialMenuOverlay, TheMeshHoldsTheGeometryAndTheLabelCellsPlacedInTheWorld) {
  RadialMenuSnapshot s = MenuPlane();
  const std::size_t labels = LabelVertices("RETURN") + LabelVertices("MARKER") * 2 +
                             LabelVertices("NEXT") + LabelVertices("TRACK") * 2 +
                             LabelVertices("SET") + LabelVertices("PREVIOUS") +
                             LabelVertices("OBJECT") + LabelVertices("DROPPER");
  EXPECT_EQ(BuildRadialMenuMesh(s).size(), kRadialGeometryVertices + labels);
  EXPECT_EQ(kRadialGeometryVertices, 416u * 6);

  // A menu plane facing -x at (1, 2, 3), scale 2: menu (x, y) lands at
  // origin + axis_x 2x + axis_y 2y.
  s.origin[0] = 1, s.origin[1] = 2, s.origin[2] = 3;
  s.axis_x[0] = 0, s.axis_x[2] = 1;
  s.scale = 2;
  const std::vector<OverlayVertex> mesh = BuildRadialMenuMesh(s);
  const OverlayVertex& outer = mesh[1];  // sector 0, segment 0, outer a
  const float a = -0.5717699f;
  EXPECT_NEAR(outer.x, 1.0f, 1e-6);
  EXPECT_NEAR(outer.z, 3.0f + 2 * 0.207f * std::sin(a), 1e-6);
  EXPECT_NEAR(outer.y, 2.0f + 2 * 0.207f * std::cos(a), 1e-6);
  EXPECT_EQ(outer.fixed[0], 1.0f);
  EXPECT_EQ(outer.fixed[1], 0.5f);
  EXPECT_EQ(outer.fixed[2], 0.5f);
}

}  // namespace
}  // namespace sorvane::native_scene
