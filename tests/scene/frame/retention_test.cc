// Vehicle and static retention against a guest camera that sees x in
// (-0.97, 0.97) and a render camera moved two units to the right, and the
// selection-outline marking.

#include "scene/frame/retention.h"
#include "scene/frame/scene_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "capture/hooks/scene_switch.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "scene/diagnostics/native_diagnostics.h"
#include "scene/item_identity.h"

namespace sorvane::native_scene {
namespace {

// Row-vector convention: clip = (x, y, z, 1) x M.
constexpr float kGuest[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
// The -2 in word 12 shifts x, so clip x = x - 2 with w staying 1: an item at x 2 lands at 0, one
// at 5 lands at 3 and one at 0 lands at -2. The tests pick their x values from this and from the
// guest's plain x.
constexpr float kRender[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -2, 0, 0, 1};

// The retention stores outlive a single call, so each test starts and ends with a scene reset. The
// helpers run one frame of retention and hand back the item list as retention left it, republished
// items included.
class RetentionTest : public testing::Test {
 protected:
  void SetUp() override {
    // Made before the reset, so that the reset takes in the capture resets of
    // earlier tests, as it does for a store already in use.
    RetainedVehiclesForTesting();
    ResetSceneStateForTesting();
  }
  void TearDown() override { ResetSceneStateForTesting(); }

  // Builds an unskinned item with its centre at (x, 0, 0.5) and a box reaching 0.1 each way. The
  // buffer ids follow from the mesh (0x100 gives 0x101 and 0x102), which the outline test relies
  // on, so meshes in one test need gaps of at least three.
  static DrawItem Static(std::uint32_t mesh, float x) {
    DrawItem item;
    item.mesh = mesh;
    item.vb_obj = mesh + 1;
    item.ib_obj = mesh + 2;
    item.fp = mesh;
    item.world[0] = item.world[5] = item.world[10] = item.world[15] = 1.0f;
    item.world[12] = x;
    item.world[14] = 0.5f;
    for (int k = 0; k < 3; ++k) {
      item.bounds_min[k] = -0.1f;
      item.bounds_max[k] = 0.1f;
    }
    item.draws = {DrawRange{4, 0, 0, 3}};
    return item;
  }
  // Two bones of three rows by four, with the translation in the fourth word of each row. The
  // second bone sits one unit further along x than the first. The world matrix stays at x 0, so
  // the position is carried by the bones alone.
  static DrawItem Vehicle(std::uint32_t mesh, float x) {
    DrawItem item = Static(mesh, 0.0f);
    item.fam = 6;
    item.skinned = 1;
    item.bones = {1, 0, 0, x, 0, 1, 0, 0, 0, 0, 1, 0.5f,
                  1, 0, 0, x + 1, 0, 1, 0, 0, 0, 0, 1, 0.5f};
    return item;
  }
  // Takes the list by value, so a caller can reuse its items for the next frame while retention
  // appends to the copy.
  static std::vector<DrawItem> Statics(std::uint64_t frame, std::vector<DrawItem> items,
                                       bool pan = false) {
    RetainStatics(frame, kGuest, kRender, 1.0f, pan, items);
    return items;
  }
  static std::vector<DrawItem> Vehicles(std::uint64_t frame, std::vector<DrawItem> items) {
    RetainVehicles(frame, kGuest, false, items);
    return items;
  }
};

TEST_F(RetentionTest, AVehicleOutsideTheGuestFrustumIsKeptForTenFrames) {
  float anchor[3];
  ASSERT_TRUE(VehicleAnchor(Vehicle(1, 2.0f), anchor));
  // The bones at x 2 and 3 average to 2.5.
  EXPECT_FLOAT_EQ(anchor[0], 2.5f);
  DrawItem far_bone = Vehicle(1, 2.0f);
  // Word 15 is the second bone's x: 12 words for the first bone, then x at offset 3. It ends up 48
  // units away, and the anchor falls back to the first bone's 2.0.
  far_bone.bones[15] = 50.0f;  // more than 10 units from the first bone: left out
  ASSERT_TRUE(VehicleAnchor(far_bone, anchor));
  EXPECT_FLOAT_EQ(anchor[0], 2.0f);

  // The one sighting is in frame 1, so frame 11 is the tenth frame without one. The anchor at 2.5
  // is well outside the guest's 0.97.
  Vehicles(1, {Vehicle(0x100, 2.0f)});
  for (std::uint64_t frame = 2; frame <= 11; ++frame) {
    SCOPED_TRACE(frame);
    // The input is empty, so whatever comes out was republished from the store. The output is not
    // fed back in, and the age keeps counting from frame 1.
    const std::vector<DrawItem> out = Vehicles(frame, {});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].retained, 1);
  }
  EXPECT_TRUE(Vehicles(12, {}).empty());  // 11 frames unseen
  EXPECT_EQ(RetainedVehiclesForTesting(), 0u);

  // Inside the guest's frustum the game culled it for another reason.
  Vehicles(20, {Vehicle(0x200, 0.0f)});
  EXPECT_TRUE(Vehicles(21, {}).empty());
  EXPECT_EQ(RetainedVehiclesForTesting(), 0u);

  // A caster sighting keeps a record alive without refilling it.
  Vehicles(30, {Vehicle(0x300, 2.0f)});
  // The caster stands at x 3 rather than 2, so that the bones republished at the end tell which of
  // the two sightings filled the record.
  DrawItem caster = Vehicle(0x300, 3.0f);
  caster.caster = 1;
  // Fifteen frames are more than the ten a record survives unseen. It can only still be there in
  // frame 46 because the caster sightings renewed its age.
  for (std::uint64_t frame = 31; frame <= 45; ++frame) Vehicles(frame, {caster});
  const std::vector<DrawItem> out = Vehicles(46, {});
  ASSERT_EQ(out.size(), 1u);
  // Word 3 is the first bone's x: 2 from the full sighting in frame 30, not 3 from the casters.
  EXPECT_EQ(out[0].bones[3], 2.0f);
}

TEST_F(RetentionTest, AStaticItemStaysNinetyFramesWhileTheRenderCameraSeesIt) {
  // With its box, 0x100 spans 1.9 to 2.1, beyond the guest's edge but around 0 for the render
  // camera. The other two each fail one condition: 0x200 is in the guest's view, and 0x300 lies at
  // clip x 3 for the render camera.
  Statics(1, {Static(0x100, 2.0f), Static(0x200, 0.0f), Static(0x300, 5.0f)});
  for (std::uint64_t frame = 2; frame <= 91; ++frame) {
    const std::vector<DrawItem> out = Statics(frame, {});
    ASSERT_EQ(out.size(), 1u) << frame;  // 0x200 inside the guest's, 0x300 outside both
    EXPECT_EQ(out[0].mesh, 0x100u);
    EXPECT_EQ(out[0].retained, 1);
  }
  EXPECT_EQ(RetainedStaticsForTesting(), 2u);  // 0x100 and 0x300
  // Frame 91 was 90 frames after the sighting and still counted. This one is 91 after it, and the
  // record that was kept without being republished goes too.
  EXPECT_TRUE(Statics(92, {}).empty());
  EXPECT_EQ(RetainedStaticsForTesting(), 0u);
  // One item in each of the frames 2 to 91. The equality needs the counter to start this test at
  // zero.
  EXPECT_EQ(retention_stats().statics_republished.load(), 90u);
}

TEST_F(RetentionTest, TheResetLatchAndACaptureResetEmptyBothStores) {
  // Both ways of resetting run the same frames. The first pass must leave the stores empty, as the
  // second starts again at frame 1.
  for (const bool capture_reset : {false, true}) {
    SCOPED_TRACE(capture_reset);
    Vehicles(1, {Vehicle(0x100, 2.0f)});
    Statics(1, {Static(0x200, 2.0f)});
    ASSERT_EQ(RetainedVehiclesForTesting(), 1u);
    if (capture_reset) {
      ResetCaptureState();
    } else {
      RequestRetentionReset();
    }
    // One frame after its sighting the item at x 2 would be republished, so an empty list shows
    // the reset took effect. Only static retention runs here, yet the vehicle store must be empty
    // as well.
    EXPECT_TRUE(Statics(2, {}).empty());
    EXPECT_EQ(RetainedVehiclesForTesting(), 0u);
    EXPECT_EQ(RetainedStaticsForTesting(), 0u);
  }
}

TEST_F(RetentionTest, TheFreeCameraOrAnEngagedPanStopsRetention) {
  Statics(1, {Static(0x100, 2.0f)});
  EXPECT_TRUE(Statics(2, {}, /*pan=*/true).empty());
  {
    // The setting holds until the end of this block, so the checks after it run with the free
    // camera off again.
    qel::test::ScopedSetting freecam("sorvane_native_render_scene_freecam", "true");
    EXPECT_FALSE(RetentionActive(false));
    EXPECT_TRUE(Statics(3, {}).empty());
    // A vehicle drawn while retention is off must not be recorded either, which the count after
    // the block checks.
    Vehicles(3, {Vehicle(0x300, 2.0f)});
  }
  EXPECT_EQ(RetainedVehiclesForTesting(), 0u);
  // Frame 4 is three frames after the only sighting, far inside the ninety. Stopping retention
  // therefore suspends republishing without clearing the store.
  EXPECT_EQ(Statics(4, {}).size(), 1u);  // kept meanwhile
}

// Static retention as a plain model: every frame looks each item up in the
// map by identity and walks every entry. The store must publish and keep
// what it does, frame by frame, whatever order the items come in.
class StaticRetentionModel {
 public:
  // Works in two passes: the first records the drawn items and collects their identities, the
  // second ages the entries that were not drawn. Republished copies are appended to `items` only
  // in the second pass, so the references taken in the first stay valid.
  void Retain(std::uint64_t frame, std::vector<DrawItem>& items) {
    std::unordered_set<std::uint64_t> held;
    const std::size_t drawn = items.size();
    for (std::size_t i = 0; i < drawn; ++i) {
      const DrawItem& item = items[i];
      // Items already marked retained are passed over along with the kinds that are not static, so
      // a republished copy cannot renew its own record.
      if (item.skinned || item.ropa || item.pending || item.quadlist || !item.bones.empty() ||
          item.retained) {
        continue;
      }
      const std::uint64_t hash = ItemIdentityHash(item);
      held.insert(hash);
      auto it = entries_.find(hash);
      if (it == entries_.end()) {
        it = entries_.emplace(hash, Entry{}).first;
      } else if (it->second.item.fp == item.fp &&
                 std::memcmp(it->second.item.world, item.world, sizeof(item.world)) == 0) {
        it->second.stamp = frame;
        continue;
      }
      // The stored copy is marked once here, ready to be republished as it is. Clearing `selected`
      // keeps an outline from an earlier frame off it.
      it->second.item = item;
      it->second.item.selected = 0;
      it->second.item.retained = 1;
      it->second.stamp = frame;
    }
    // An entry drawn this frame stays without any further test. The others must pass the age
    // limit: stamped in frame 1, an entry still passes in frame 91 (90) and fails in frame 92. The
    // subtraction is unsigned, so frames must not run backwards without a Clear.
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (held.count(it->first) != 0) {
        ++it;
      } else if (frame - it->second.stamp <= 90 &&
                 DrawItem::InFrustum(it->second.item, kGuest, 0.97f)) {
        if (!DrawItem::InFrustum(it->second.item, kRender, 1.05f)) items.push_back(it->second.item);
        ++it;
      } else {
        it = entries_.erase(it);
      }
    }
  }
  std::size_t size() const { return entries_.size(); }
  void Clear() { entries_.clear(); }

 private:
  struct Entry {
    DrawItem item;
    std::uint64_t stamp = 0;
  };
  // Keyed by identity hash, so an item listed twice in one frame shares a single entry.
  std::unordered_map<std::uint64_t, Entry> entries_;
};

TEST_F(RetentionTest, StaticRetentionMatchesTheWholeMapWalkFrameByFrame) {
  // Identities at x 2 (republished while missing), 5 (kept, not
  // republished) and 0 (dropped once missing).
  const float xs[] = {2.0f, 5.0f, 0.0f, 2.5f};
  std::vector<DrawItem> pool;
  // The x values repeat every four indices: 0, 4 and 8 lie at 2, 1, 5 and 9 at 5, 2, 6 and 10 at
  // 0, and 3, 7 and 11 at 2.5.
  for (std::uint32_t i = 0; i < 12; ++i) pool.push_back(Static(0x1000 + 0x10 * i, xs[i % 4]));
  // The steps run as one sequence over the same store, pool and frame counter. Moving or removing
  // one changes what the later ones start from.
  struct Step {
    const char* name;
    int frames;
    std::vector<int> items;  // pool indices, in frame order
    int changed = -1;        // pool index whose data changes (a new fingerprint) first
    bool reset = false;
  };
  // The step of 92 frames outlasts the age limit: items last drawn in the frame before it are 91
  // frames old in its 91st frame and must be gone by then.
  const Step steps[] = {
      {"first frame", 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"steady", 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"a changed item in its place", 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 4},
      {"the changed item missing", 2, {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11}},
      {"reversed", 2, {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {"a changed item reordered", 1, {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, 8},
      {"the changed item and others missing", 2, {11, 10, 9, 7, 6, 5, 4, 3}},
      {"one identity twice, one missing", 2, {3, 3, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"two items swapped", 2, {1, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"after a reset", 2, {5, 6, 7, 8}, -1, true},
      {"the rest back", 2, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"ninety frames with a few", 92, {0, 1}},
      {"all back", 2, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
  };
  StaticRetentionModel model;
  std::uint64_t frame = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The new fingerprint stays in the pool for the later steps as well, so a record that was not
    // refilled shows up as a stale `fp` in the tail.
    if (step.changed >= 0) pool[std::size_t(step.changed)].fp += 0x100000;
    if (step.reset) {
      RequestRetentionReset();
      model.Clear();
    }
    for (int n = 0; n < step.frames; ++n) {
      ++frame;
      SCOPED_TRACE(frame);
      std::vector<DrawItem> items;
      for (const int index : step.items) items.push_back(pool[std::size_t(index)]);
      std::vector<DrawItem> expected = items;
      model.Retain(frame, expected);
      const std::vector<DrawItem> out = Statics(frame, items);
      // Has to stop the test on a mismatch, since the tail loop indexes both lists by the size of
      // one.
      ASSERT_EQ(out.size(), expected.size());
      // The republished tail in any order; every field that retention sets
      // or carries.
      const auto by_identity = [](const DrawItem& a, const DrawItem& b) {
        return ItemIdentityHash(a) < ItemIdentityHash(b);
      };
      std::vector<DrawItem> got_tail(out.begin() + std::ptrdiff_t(items.size()), out.end());
      std::vector<DrawItem> want_tail(expected.begin() + std::ptrdiff_t(items.size()),
                                      expected.end());
      std::sort(got_tail.begin(), got_tail.end(), by_identity);
      std::sort(want_tail.begin(), want_tail.end(), by_identity);
      for (std::size_t i = 0; i < got_tail.size(); ++i) {
        EXPECT_EQ(got_tail[i].mesh, want_tail[i].mesh) << i;
        EXPECT_EQ(got_tail[i].fp, want_tail[i].fp) << i;
        EXPECT_EQ(std::memcmp(got_tail[i].world, want_tail[i].world, sizeof(DrawItem::world)), 0)
            << i;
        EXPECT_EQ(got_tail[i].retained, 1) << i;
        EXPECT_EQ(got_tail[i].selected, 0) << i;
      }
      // The count also covers entries that are kept without being republished, such as those at x
      // 5, which the tails cannot show.
      EXPECT_EQ(RetainedStaticsForTesting(), model.size());
    }
  }
  // Guards against both sides agreeing only because nothing was ever republished.
  EXPECT_GT(retention_stats().statics_republished.load(), 0u);
}

TEST_F(RetentionTest, AnOutlineRecordMarksItemsOfItsBuffersNearItsPosition) {
  qel::test::LogCapture log;
  FrameScene scene;
  // The first record stands at x 1, so the first three items are 0, 0.04 and 0.06 away from it.
  // The fourth is at distance 0 and differs in its buffers alone.
  scene.items = {Static(0x100, 1.0f), Static(0x100, 1.04f), Static(0x100, 1.06f),
                 Static(0x200, 1.0f)};
  scene.items[3].vb_obj = 0x101;  // same vertex buffer, another index buffer
  SelectionRecord record;
  record.index_buffer = 0x102;
  record.vertex_buffer = 0x101;
  record.translation[0] = 1.0f;
  record.translation[2] = 0.5f;
  record.hits = 2;
  // This record lies exactly on the third item but has a single hit, so only its hit count can
  // keep that item unmarked.
  SelectionRecord single = record;
  single.hits = 1;
  single.translation[0] = 1.06f;
  MarkSelection({record, single}, scene);
  EXPECT_EQ(scene.items[0].selected, 1);
  EXPECT_EQ(scene.items[1].selected, 1);
  EXPECT_EQ(scene.items[2].selected, 0);  // 0.06 away; the near record has one hit
  EXPECT_EQ(scene.items[3].selected, 0);
  EXPECT_EQ(log.Count("native-scene: selection outline 2 item(s) (captures=2)"), 1);
  MarkSelection({record, single}, scene);  // already selected: none marked again
  EXPECT_EQ(log.Count("native-scene: selection outline 0 item(s) (captures=2)"), 1);
}

TEST_F(RetentionTest, TheAttachLineNamesACharacterOnAVehicleEveryTwoSeconds) {
  qel::test::LogCapture log;
  // The vehicle's anchor is at x 2.5 and the rider's at 4.0, which gives the d=1.50 of the line,
  // while v_r0 and c_r0 show the first bones at 2.00 and 3.50.
  DrawItem vehicle = Vehicle(0x100, 2.0f);
  DrawItem rider = Vehicle(0x200, 3.5f);
  rider.fam = 1;
  DrawItem far_rider = Vehicle(0x300, 4.5f);
  far_rider.fam = 1;
  // A call without a hit must not start the two-second wait, or the hit half a second later would
  // go unlogged.
  LogAttach(1.0, {vehicle, far_rider});  // 2.5 apart: no hit
  // The far rider comes first in the list, so the search has to go on past it to find the near
  // one.
  LogAttach(1.5, {vehicle, far_rider, rider});
  LogAttach(3.0, {vehicle, rider});  // within 2 s of the hit
  // 2.1 seconds after the hit at 1.5, so the second line is due. The call at 3.0 was only 1.5
  // seconds after it.
  LogAttach(3.6, {vehicle, rider});
  EXPECT_EQ(log.Count("native-scene ATTACH: vehicle mesh=00000100 fam=6 src=0 pend=0 d=1.50 char "
                      "mesh=00000200 fam=1 src=0 same_bone0=0 v_r0=(1.000,0.000,0.000,2.00) "
                      "c_r0=(1.000,0.000,0.000,3.50)"),
            2);
}

}  // namespace
}  // namespace sorvane::native_scene
