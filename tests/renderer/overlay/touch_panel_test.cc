// The VR touch panel's state and geometry: the 80-byte read of the radial
// record with its validity window, and the panel's 28-byte world-space
// vertices with their labelled targets.

#include "renderer/overlay/touch_panel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "renderer/overlay/radial_menu.h"
#include "renderer/renderer_state.h"
#include "scene/scene_clock.h"

namespace sorvane::native_scene {
namespace {

// Checks the touch panel on the CPU, without a device, in two steps. The first test fills the
// shared menu record, sets the visible mark, moves a fake clock on and reads the state back, to
// see what is copied and when it counts as valid. The second builds the mesh straight from
// hand-made states and inspects its raw bytes, so it depends on neither the record nor the clock.
// The record, the mark and the clock source are global, which is why the fixture resets them
// around each test.
constexpr std::int64_t kMs = 1'000'000;

// Time stands still unless a test adds to this, so stamps taken in a row are equal and an age can
// be exact to the nanosecond.
std::uint64_t fake_ns = 0;
std::uint64_t FakeTicks() { return fake_ns; }

class TouchPanelTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetRendererStateForTesting();
    fake_ns = 10'000 * kMs;
    // At 1'000'000'000 ticks per second one tick is one nanosecond, so amounts added to fake_ns
    // are ages in nanoseconds.
    SetSceneTickSourceForTesting(&FakeTicks, 1'000'000'000);
  }
  void TearDown() override {
    // Takes the fake source out again so that later tests in the same process do not run on a
    // stopped clock.
    SetSceneTickSourceForTesting(nullptr, 0);
    ResetRendererStateForTesting();
  }
};

// Reads vertex `i` of `mesh` back from its bytes, as the vertex input does.
struct RawVertex {
  float position[3];
  float fixed[3];
  std::uint32_t colour;
};
RawVertex Raw(const std::vector<OverlayVertex>& mesh, std::size_t i) {
  // The stride and the offsets 0, 12 and 24 are written out instead of taken from OverlayVertex,
  // so a change to its layout fails here. There is no bounds check: `i` must be below mesh.size().
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(mesh.data()) + i * 28;
  RawVertex v;
  std::memcpy(v.position, bytes + 0, 12);
  std::memcpy(v.fixed, bytes + 12, 12);
  std::memcpy(&v.colour, bytes + 24, 4);
  return v;
}

// The cells of one label line, six vertices each.
std::size_t LabelVertices(std::string_view text) {
  // Only the number of vertices is used, so the plane, position and size here need not match those
  // of the real panel.
  RadialMenuSnapshot plane;
  plane.axis_x[0] = plane.axis_y[1] = plane.scale = 1.0f;
  std::vector<OverlayVertex> v;
  RadialMeshBuilder builder{plane, v};
  DrawOverlayLabel(builder, text, 0, 0, 0.01f, kRadialLabel);
  return v.size();
}

TEST_F(TouchPanelTest, TheReadCopiesTheRecordAndIsValidOnlyWhileMarkedAndFresh) {
  struct Row {
    const char* name;
    bool marked;
    std::int64_t age_ns;
    bool valid;
  };
  // The window includes its end: an age of 150'000'000 ns is still valid and one nanosecond more
  // is not. The last row is fresh but unmarked, so freshness alone is not enough.
  const Row rows[] = {
      {"marked, just updated", true, 0, true},
      {"marked, 150 ms old", true, 150 * kMs, true},
      {"marked, 150 ms and 1 ns old", true, 150 * kMs + 1, false},
      {"marked, a second old", true, 1000 * kMs, false},
      {"not marked", false, 0, false},
  };
  // The clock is not set back between rows. Each row stamps the record again at the current time,
  // so its age counts from there and not from earlier rows.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PublishParkUiActive(true);
    const std::int64_t published_ns = SceneClockNs();
    {
      // The inner block ends this access before the mark is set and the state is read.
      RadialMenuAccess access;
      RadialMenuState& s = access.state();
      s.open = true;
      s.highlighted = 3;
      s.origin[0] = 1, s.origin[1] = 2, s.origin[2] = 3;
      s.axis_x[2] = 1;
      s.axis_y[1] = 1;
      s.scale = 0.25f;
      s.pointer[0] = -0.1f, s.pointer[1] = 0.2f;
      s.hand = 1;
      s.pending_command = 4;
      s.last_update_ns = SceneClockNs();
    }
    SetTouchPanelVisible(row.marked);
    // Moving the clock after the stamps are written is what ages them; ReadTouchPanelState then
    // sees exactly age_ns.
    fake_ns += static_cast<std::uint64_t>(row.age_ns);

    const TouchPanelRead read = ReadTouchPanelState();
    EXPECT_EQ(read.valid, row.valid);
    // The fields are compared in the invalid rows too: a stale or unmarked read still returns the
    // full copy, and only `valid` tells them apart.
    const TouchPanelState& s = read.state;
    EXPECT_EQ(s.open, 1);
    EXPECT_EQ(s.park_ui_active, 1);
    EXPECT_EQ(s.highlighted, 3);
    EXPECT_EQ(s.origin[0], 1.0f);
    EXPECT_EQ(s.origin[2], 3.0f);
    EXPECT_EQ(s.axis_x[2], 1.0f);
    EXPECT_EQ(s.axis_y[1], 1.0f);
    EXPECT_EQ(s.scale, 0.25f);
    EXPECT_EQ(s.pointer[0], -0.1f);
    EXPECT_EQ(s.pointer[1], 0.2f);
    EXPECT_EQ(s.hand, 1);
    EXPECT_EQ(s.pending_command, 4);
    EXPECT_EQ(s.stamp_ns, published_ns);
    // The park editor flag has its own stamp. Both match published_ns because the clock did not
    // move between the two writes.
    EXPECT_EQ(s.park_ui_stamp_ns, published_ns);
  }
}

TEST_F(TouchPanelTest, TheGeometryIsTheLabelledPanelInWorldSpaceAs28ByteVertices) {
  // Two target words per sector, in the order they are drawn.
  const char* const labels[] = {"RETURN", "MARKER",   "NEXT",  "TRACK",  "SET",
                                "MARKER", "PREVIOUS", "TRACK", "OBJECT", "DROPPER"};
  std::size_t label_vertices = 0;
  // Counted from the label text because glyphs fill different numbers of cells, so the total has
  // no simple formula.
  for (const char* label : labels) label_vertices += LabelVertices(label);
  const std::size_t panel_vertices = kRadialGeometryVertices + label_vertices;
  // Sector fills and rims, hub and hub rim come before the labels, the
  // pointer arc after them.
  const std::size_t first_label = (5 * 32 + 5 * 32 + 32 + 32) * 6;
  // The arc is the last band of 32 segments at six vertices, so it starts 192 vertices before the
  // end. The first label starts at 384 * 6 = 2304.
  const std::size_t first_pointer = panel_vertices - 32 * 6;

  struct Row {
    const char* name;
    bool open;
    bool park_ui;
    std::int32_t highlighted;
    float origin[3];
    float axis_x[3];
    float axis_y[3];
    float scale;
    std::size_t vertices;
    // Not compared in the rows that expect no vertices, so the 0 there is only a filler.
    std::uint32_t sector0_fill;
  };
  const Row rows[] = {
      {"closed", false, true, -1, {}, {1, 0, 0}, {0, 1, 0}, 1, 0, 0},
      {"park editor off", true, false, -1, {}, {1, 0, 0}, {0, 1, 0}, 1, 0, 0},
      {"open at the origin",
       true,
       true,
       -1,
       {},
       {1, 0, 0},
       {0, 1, 0},
       1,
       panel_vertices,
       kRadialSectorFill},
      {"sector 0 highlighted",
       true,
       true,
       0,
       {},
       {1, 0, 0},
       {0, 1, 0},
       1,
       panel_vertices,
       kRadialSectorFillHighlighted},
      {"facing -x at (1, 2, 3), scale 2",
       true,
       true,
       2,
       {1, 2, 3},
       {0, 0, 1},
       {0, 1, 0},
       2,
       panel_vertices,
       kRadialSectorFill},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TouchPanelState state;
    state.open = row.open ? 1 : 0;
    state.park_ui_active = row.park_ui ? 1 : 0;
    state.highlighted = row.highlighted;
    // The byte counts come from the state's arrays, so the row's arrays must be at least as long.
    std::memcpy(state.origin, row.origin, sizeof(state.origin));
    std::memcpy(state.axis_x, row.axis_x, sizeof(state.axis_x));
    std::memcpy(state.axis_y, row.axis_y, sizeof(state.axis_y));
    state.scale = row.scale;
    const std::vector<OverlayVertex> mesh = BuildTouchPanelGeometry(state);
    ASSERT_EQ(mesh.size(), row.vertices);
    // The closed and editor-off rows end here, since Raw would read past an empty mesh.
    if (mesh.empty()) continue;
    EXPECT_LE(mesh.size() * 28, kRadialMenuReserveBytes);

    // Sector 0, segment 0, outer corner at angle a: the panel point
    // (0.207 sin a, 0.207 cos a) placed with the record's basis.
    const float a = -0.5717699f;
    // In the last row px is about -0.224 and py about 0.348. With axis_x along z and the origin at
    // (1, 2, 3), the corner lands near (1, 2.348, 2.776).
    const float px = 0.207f * std::sin(a) * row.scale, py = 0.207f * std::cos(a) * row.scale;
    const RawVertex outer = Raw(mesh, 1);
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(outer.position[c], row.origin[c] + row.axis_x[c] * px + row.axis_y[c] * py, 1e-6)
          << "component " << c;
    }
    EXPECT_EQ(outer.fixed[0], 1.0f);
    EXPECT_EQ(outer.fixed[1], 0.5f);
    EXPECT_EQ(outer.fixed[2], 0.5f);
    // Highlighting sector 2 in the last row must leave sector 0 in its normal colour.
    EXPECT_EQ(outer.colour, row.sector0_fill);
    // The checks come in pairs, one vertex on either side of a border, so a missing or extra band
    // before the labels or a wrong label count shows as a wrong colour.
    EXPECT_EQ(Raw(mesh, first_label).colour, kRadialLabel);
    EXPECT_EQ(Raw(mesh, first_label - 1).colour, kRadialHubRim);
    EXPECT_EQ(Raw(mesh, first_pointer).colour, kRadialPointer);
    EXPECT_EQ(Raw(mesh, first_pointer - 1).colour, kRadialLabel);
  }
}

}  // namespace
}  // namespace sorvane::native_scene
