// The dynamic item interpolation, frame by frame with a hand-set clock and
// camera smoother: ring pairing, ingest, playback and its lag, the shrink
// guards, vehicle repair and held poses, the garment steps and the
// character tracking probes.

#include "scene/frame/item_interpolation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "guest_space_fixture.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "scene/board_draw_set.h"
#include "scene/body_query_link.h"
#include "scene/frame/camera_sampler.h"
#include "scene/frame/garment_repair.h"
#include "scene/frame/scene_state.h"
#include "scene/frame/tracking_probes.h"
#include "scene/pose_ring.h"

namespace sorvane::native_scene {
namespace {

// The log lines expected below spell this value as mesh=40010000, so changing it means changing
// those strings too.
constexpr std::uint32_t kMesh = 0x40010000;
constexpr std::uint32_t kCtx = 0x48000100;
constexpr std::uint32_t kVertices = 0x40200000;
// One vertex is 20 bytes: the position from byte 0, the bone weights from byte 12 and the bone
// indices from byte 16, matching the offsets WriteCentroidBuffer puts in the item.
constexpr std::uint8_t kStride = 20;

// World matrices keep their translation in elements 12 to 14. Rigid(0) is therefore exactly the
// identity, which the interpolation leaves alone and gives no ring, so tests that need a ring
// start from a non-zero position.
DrawItem Rigid(float x, float y = 0.0f, float z = 0.0f) {
  DrawItem item;
  item.mesh = kMesh;
  for (int i = 0; i < 16; ++i) item.world[i] = (i % 5 == 0) ? 1.0f : 0.0f;
  item.world[12] = x, item.world[13] = y, item.world[14] = z;
  item.draws.push_back({4, 0, 0, 3});
  return item;
}

// A rigid item turned `deg` degrees about z.
DrawItem Turned(float deg) {
  // The height of 0.5 keeps Turned(0) from being the identity, which would get no ring.
  DrawItem item = Rigid(0.0f, 0.0f, 0.5f);
  const float r = deg * 3.14159265f / 180.0f, c = std::cos(r), s = std::sin(r);
  // The sines sit the other way round from TurnBone because world matrices are stored transposed
  // to bones: at 90 degrees world[1] is 1, while in a bone it is element 4.
  item.world[0] = c, item.world[1] = s, item.world[4] = -s, item.world[5] = c;
  return item;
}

// `bones` identity bones translated to (x, 0, 0).
DrawItem Skinned(int bones, float x) {
  DrawItem item;
  item.mesh = kMesh;
  item.skinned = 1;
  // A bone is three rows of four floats, with its translation in elements 3, 7 and 11 and its
  // diagonal in 0, 5 and 10.
  item.bones.assign(12 * std::size_t(bones), 0.0f);
  for (int b = 0; b < bones; ++b) {
    item.bones[12 * b] = item.bones[12 * b + 5] = item.bones[12 * b + 10] = 1.0f;
    item.bones[12 * b + 3] = x;
  }
  // The vehicle test recognises a hidden item by its empty draw list, so a fresh item must start
  // with a draw.
  item.draws.push_back({4, 0, 0, 3});
  return item;
}

// Bone 0 turned `deg` degrees about z (row-major rows of the bone).
void TurnBone(DrawItem& item, float deg) {
  // Writes just the four elements a z rotation changes, so the translation and any further bones
  // stay as they were.
  const float r = deg * 3.14159265f / 180.0f, c = std::cos(r), s = std::sin(r);
  item.bones[0] = c, item.bones[1] = -s, item.bones[4] = s, item.bones[5] = c;
}

// Rings, smoother, links and the board set outlive a single build, which is how a test grows a
// ring over several Build calls. It is also why they are cleared on both sides of a test, and why
// tests with several cases reset between them.
class ItemInterpolationTest : public test::GuestSpaceTest {
 protected:
  void SetUp() override {
    GuestSpaceTest::SetUp();
    ResetSceneStateForTesting();
    RegisterBodyQueryLink({});
    PublishBoardDrawSet({});
  }
  void TearDown() override {
    ResetSceneStateForTesting();
    RegisterBodyQueryLink({});
    PublishBoardDrawSet({});
    SetOwnerQueriesForTesting({});
    GuestSpaceTest::TearDown();
  }

  // One scene build at `now` with the smoother playing at `play`.
  std::vector<DrawItem> Build(std::vector<DrawItem> items, double now, double play,
                              bool vr = false) {
    // `now` stamps the incoming poses while `play` is the moment to be drawn. Setting them apart
    // lets a test ask for a time between two poses already in the ring.
    SmoothCameraState& smoother = GetSmoothCameraState();
    smoother.play_time = play;
    smoother.last_ingested_time = 0.0;
    FrameScene scene;
    scene.vr_view_valid = vr;
    scene.items = std::move(items);
    InterpolateDynamicItems(base(), scene, now);
    return scene.items;
  }
  // The item is passed on as a copy, so the caller's own pose is not altered by interpolation and
  // can be changed for the next frame.
  DrawItem BuildOne(const DrawItem& item, double now, double play = 0.0, bool vr = false) {
    return Build({item}, now, play, vr)[0];
  }
  // Gives null when no ring was made for the k-th item of kMesh, which tests use to prove that an
  // item was keyed some other way.
  static const PoseRing* Occurrence(int k) {
    return FindPoseRing(OccurrenceRingKey(kMesh, std::uint8_t(k)));
  }
  // A vertex buffer of one vertex at `c` wholly on bone 0.
  void WriteCentroidBuffer(DrawItem& item, float x, float y, float z) {
    space_.Commit(kVertices, 0x1000);
    WriteRow(kVertices, x, y, z, 0.0f);
    // Full weight on bone 0 makes the vertex position that bone's centroid, the point the shrink
    // guard keeps in place.
    space_.at(kVertices + 12)[0] = 255;
    space_.at(kVertices + 16)[0] = 0;
    item.vb_addr = kVertices;
    item.vb_bytes = kStride;
    item.stride = kStride;
    item.pos_fmt = 57;
    item.bw_off = 12;
    item.bi_off = 16;
  }
};

TEST_F(ItemInterpolationTest, PairingChoosesIdentityOccurrenceAndReparedRings) {
  // An identity rigid item is untouched and takes no occurrence.
  DrawItem identity = Rigid(0.0f);
  const DrawItem moved = Rigid(5.0f);
  const auto out = Build({identity, moved}, 1.0, 1.0);
  EXPECT_EQ(std::memcmp(out[0].world, identity.world, sizeof(identity.world)), 0);
  ASSERT_NE(Occurrence(0), nullptr);
  EXPECT_EQ(Occurrence(0)->newest().world[12], 5.0f);
  // The moved item comes second in the list but got ring 0, so the identity item was not counted.
  EXPECT_EQ(Occurrence(1), nullptr);

  // A body and its caster copy: the identity ring, then an occurrence ring.
  ResetSceneStateForTesting();
  DrawItem body = Skinned(2, 1.0f);
  body.ctx = kCtx;
  body.lw_identity = 7;
  // The copy shares ctx, mesh and lw_identity with the body, so both would claim the same identity
  // ring. A count of 1 there shows that the caster did not push a second pose into it.
  DrawItem caster = body;
  caster.caster = 1;
  Build({body, caster}, 1.0, 1.0);
  const PoseRing* identity_ring = FindPoseRing(IdentityRingKey(kCtx, kMesh));
  ASSERT_NE(identity_ring, nullptr);
  EXPECT_EQ(identity_ring->count, 1);
  ASSERT_NE(Occurrence(1), nullptr);
  EXPECT_EQ(Occurrence(1)->count, 1);
  // The body still uses up occurrence 0 without making a ring for it, which is why the caster
  // lands on 1.
  EXPECT_EQ(Occurrence(0), nullptr);
}

TEST_F(ItemInterpolationTest, SwappedClonesRepairWithinThirtyCentimetres) {
  qel::test::LogCapture log;
  // Clones 1 m apart drift 1 cm a frame; their draw order swaps at frame 3.
  Build({Rigid(5.00f), Rigid(6.00f)}, 1.00, 1.0);
  Build({Rigid(5.01f), Rigid(6.01f)}, 1.02, 1.0);
  // By draw order the item at 6.02 would go to ring 0, whose newest pose is 5.01, a jump of 1.01
  // m. Ring 1 ends at 6.01, 1 cm away, so the two are exchanged and both rings grow to 3 without a
  // reset.
  Build({Rigid(6.02f), Rigid(5.02f)}, 1.04, 1.0);
  ASSERT_NE(Occurrence(0), nullptr);
  ASSERT_NE(Occurrence(1), nullptr);
  EXPECT_EQ(Occurrence(0)->count, 3);
  EXPECT_EQ(Occurrence(1)->count, 3);
  EXPECT_FLOAT_EQ(Occurrence(0)->newest().world[12], 5.02f);
  EXPECT_FLOAT_EQ(Occurrence(1)->newest().world[12], 6.02f);
  EXPECT_EQ(log.Count("mispair"), 0);

  // A single prop jumping 1 m has no ring to pair with: a mispair reset.
  ResetSceneStateForTesting();
  Build({Rigid(5.0f)}, 1.00, 1.0);
  Build({Rigid(6.0f)}, 1.02, 1.0);
  // The reset ring is not left empty: it holds the new pose as its first.
  EXPECT_EQ(Occurrence(0)->count, 1);
  EXPECT_EQ(log.Count("native-scene: rigid close-clone mispair reset mesh=40010000 k=0 d=1.00m"),
            1);
}

TEST_F(ItemInterpolationTest, BoardDrawsKeyByIdentityOnlyWithTheVrView) {
  DrawItem item = Skinned(2, 0.0f);
  item.ctx = kCtx;
  PublishBoardDrawSet({BoardDrawKey(kMesh, kCtx)});
  for (const bool vr : {false, true}) {
    SCOPED_TRACE(vr);
    // Without this the occurrence ring made in the pass without VR would still be found in the
    // pass with it.
    ResetSceneStateForTesting();
    BuildOne(item, 1.0, 1.0, vr);
    EXPECT_EQ(FindPoseRing(IdentityRingKey(kCtx, kMesh)) != nullptr, vr);
    EXPECT_EQ(Occurrence(0) != nullptr, !vr);
  }
}

TEST_F(ItemInterpolationTest, IngestPushesResetsAndDrops) {
  struct Row {
    const char* name;
    bool skinned;
    float step;   // metres moved
    double gap;   // seconds between the two poses
    int count;    // the ring's count after the second
  };
  // The pairs bracket the limits: 0.30 m for rigid items, 1.5 m for skinned ones, and between 3
  // and 4 ms for the gap. A count of 1 has two causes: after too long a jump the ring restarted
  // with the second pose, and after too short a gap the second pose was dropped.
  const Row rows[] = {
      {"rigid 0.29 m", false, 0.29f, 0.02, 2}, {"rigid 0.31 m", false, 0.31f, 0.02, 1},
      {"skinned 1.4 m", true, 1.4f, 0.02, 2},  {"skinned 1.6 m", true, 1.6f, 0.02, 1},
      {"3 ms apart", false, 0.01f, 0.003, 1},  {"4 ms apart", false, 0.01f, 0.004, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetSceneStateForTesting();
    const auto pose = [&](float x) { return row.skinned ? Skinned(2, x) : Rigid(x); };
    BuildOne(pose(1.0f), 1.0, 1.0);
    BuildOne(pose(1.0f + row.step), 1.0 + row.gap, 1.0);
    ASSERT_NE(Occurrence(0), nullptr);
    EXPECT_EQ(Occurrence(0)->count, row.count);
  }
}

TEST_F(ItemInterpolationTest, AStaleRingDrawsCapturedAndRestarts) {
  BodyQueryLink link;
  link.is_skater_sample_source = [](std::uint32_t) { return true; };
  struct Row {
    bool tracked;
    double age;
  };
  // An age of 0.11 s is already stale for an untracked item, while the last part of this test
  // shows a tracked one still playing at that age. Tracked items thus have the longer limit,
  // passed by 0.19 s.
  for (const Row row : {Row{false, 0.11}, Row{true, 0.19}}) {
    SCOPED_TRACE(row.tracked);
    ResetSceneStateForTesting();
    RegisterBodyQueryLink(row.tracked ? link : BodyQueryLink{});
    const auto pose = [](float x) {
      DrawItem item = Rigid(0.5f + x);
      item.ctx = kCtx;
      return item;
    };
    for (int i = 0; i < 4; ++i) BuildOne(pose(0.01f * float(i)), 1.0 + 0.01 * i, 1.0, true);
    const PoseRing* ring = FindPoseRing(IdentityRingKey(kCtx, kMesh));
    ASSERT_NE(ring, nullptr);
    ASSERT_EQ(ring->count, 4);
    // Unchanged and too old: drawn as captured although play lags behind.
    const double stale = 1.03 + row.age;
    // Played from the ring, 1.005 would give about 0.505, so 0.53 can only be the captured pose.
    EXPECT_FLOAT_EQ(BuildOne(pose(0.03f), stale, 1.005, true).world[12], 0.53f);
    // The 1 cm step is far below the mispair distance, so the drop from 4 poses to 1 comes from
    // the ring's age alone.
    BuildOne(pose(0.04f), stale + 0.01, 1.005, true);
    EXPECT_EQ(ring->count, 1);
  }
  // The same age inside the tracked limit still plays from the ring.
  ResetSceneStateForTesting();
  RegisterBodyQueryLink(link);
  DrawItem item = Rigid(0.0f);
  item.ctx = kCtx;
  for (int i = 0; i < 4; ++i) {
    item.world[12] = 0.5f + 0.01f * float(i);
    BuildOne(item, 1.0 + 0.01 * i, 1.0, true);
  }
  // The newest pose is from 1.03, making the ring 0.11 s old. Play at 1.005 is halfway between
  // 0.50 and 0.51, hence 0.505.
  EXPECT_NEAR(BuildOne(item, 1.14, 1.005, true).world[12], 0.505f, 1e-5);
}

TEST_F(ItemInterpolationTest, PlaybackLagsByThePeriodAndFiltersWithTheWindow) {
  // x = t along 21 poses 10 ms apart; the period is then set by hand.
  BodyQueryLink link;
  link.is_skater_sample_source = [](std::uint32_t) { return true; };
  struct Row {
    const char* name;
    double period;
    const char* filter_ms;
    bool tracked;
    double lag;
  };
  // The lag is the period less one 60 Hz frame, capped at 0.1 s: 50 ms gives 33.3 ms and 200 ms
  // gives 100 ms. A period of 20 ms gives no lag at all, not the 3.3 ms the subtraction would
  // leave.
  const Row rows[] = {
      {"period 50 ms", 0.05, "0", false, 0.05 - 1.0 / 60.0},
      {"period 200 ms", 0.2, "0", false, 0.1},
      {"period 20 ms", 0.02, "0", false, 0.0},
      {"8 taps around the lagged play time", 0.2, "50", false, 0.1},
      {"VR-tracked: no lag, no window", 0.05, "50", true, 0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetSceneStateForTesting();
    RegisterBodyQueryLink(row.tracked ? link : BodyQueryLink{});
    qel::test::ScopedSetting filter("sorvane_native_render_scene_smooth_camera_filter_ms",
                                    row.filter_ms);
    qel::test::ScopedSetting track("sorvane_native_render_scene_char_track", "1");
    DrawItem item = Rigid(1.0f);
    item.ctx = kCtx;
    item.ropa = 1;  // a garment within 5 m of the camera: the shirt probe
    for (int i = 0; i <= 20; ++i) {
      // With x equal to the pose's time, the drawn x reads out directly which moment was played.
      item.world[12] = 1.0f + 0.01f * float(i);
      BuildOne(item, 1.0 + 0.01 * i, 1.0, true);
    }
    PoseRing* ring = FindPoseRing(IdentityRingKey(kCtx, kMesh));
    ASSERT_NE(ring, nullptr);
    // Set after the ring is filled, since ingest keeps its own period. The build that follows
    // repeats the last pose at the same time, so it brings nothing new that could replace this
    // value.
    ring->period = row.period;
    const DrawItem out = BuildOne(item, 1.20, 1.19, true);
    // For the 50 ms period this is 1.19 - 0.0333 = 1.1567. On straight, even motion the mean of a
    // centred window equals its middle, so the filtered case expects the same 1.09 as the
    // unfiltered one.
    EXPECT_NEAR(out.world[12], 1.19 - row.lag, 1e-4);
    // Since the position cannot show whether the window was used, the probe's box flag has to.
    EXPECT_EQ(GetCharTrackProbes().shirt.box, std::string_view(row.filter_ms) == "50" && !row.tracked);
  }
}

TEST_F(ItemInterpolationTest, AShrunkBoneTakesTheNewerBasisAroundItsCentroid) {
  // Bone 0 turns 90 degrees between the poses at 1.02 and 1.03; its one
  // vertex (its centroid) sits at (1, 0, 0).
  for (const char* filter : {"50", "0"}) {
    SCOPED_TRACE(filter);
    ResetSceneStateForTesting();
    qel::test::ScopedSetting window("sorvane_native_render_scene_smooth_camera_filter_ms", filter);
    DrawItem item = Skinned(1, 0.0f);
    WriteCentroidBuffer(item, 1.0f, 0.0f, 0.0f);
    for (int i = 0; i < 5; ++i) {
      TurnBone(item, i < 3 ? 0.0f : 90.0f);
      item.bones[11] = 0.001f * float(i);  // every pose differs
      BuildOne(item, 1.0 + 0.01 * i, 1.0);
    }
    // Play at 1.025 falls midway through the 90 degree turn, where averaging shrinks the rotation
    // most.
    const DrawItem out = BuildOne(item, 1.04, 1.025);
    const float* bone = out.bones.data();
    if (std::string_view(filter) == "50") {
      // The newer rows, translation moved so the centroid lands where the
      // filtered bone put it: (a, b, 0) with a + b = 1.
      const float rotated[12] = {0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0};
      for (int i : {0, 1, 2, 4, 5, 6, 8, 9, 10}) EXPECT_NEAR(bone[i], rotated[i], 1e-5) << i;
      EXPECT_GT(bone[3], 0.0f);
      EXPECT_LT(bone[3], 1.0f);
      // The filter puts the centroid at (a, b, 0), and the newer rows alone take (1, 0, 0) to (0,
      // 1, 0). The translation must make up the difference, (a, b - 1) = (a, -a). With equal
      // weights that is 0.5 and -0.5.
      EXPECT_NEAR(bone[3] + bone[7], 0.0f, 1e-5);
      EXPECT_GT(bone[11], 0.0f);  // the filtered height, row 2 being unchanged
      EXPECT_LT(bone[11], 0.004f);
    } else {
      // The plain lerp halfway.
      const float half[12] = {0.5f, -0.5f, 0, 0, 0.5f, 0.5f, 0, 0, 0, 0, 1, 0.0025f};
      for (int i = 0; i < 12; ++i) EXPECT_NEAR(bone[i], half[i], 1e-5) << i;
    }
  }
}

TEST_F(ItemInterpolationTest, AShrunkRigidWorldTakesThePlainLerp) {
  // A garment (1.5 m pairing threshold) turning 45 degrees every 10 ms: the
  // 8-tap mean of its rotation shrinks far below 0.94.
  for (int i = 0; i < 5; ++i) {
    DrawItem item = Turned(45.0f * float(i));
    item.ropa = 1;
    BuildOne(item, 1.0 + 0.01 * i, 1.0);
  }
  DrawItem item = Turned(180.0f);
  item.ropa = 1;
  const DrawItem out = BuildOne(item, 1.04, 1.025);
  const DrawItem a = Turned(90.0f), b = Turned(135.0f);
  // Play at 1.025 is midway between the 90 and 135 degree poses. The lerp's own rows have length
  // cos 22.5 = 0.924, so the fallback is taken as it comes and not brought back to unit length.
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(out.world[i], 0.5f * (a.world[i] + b.world[i]), 1e-5);
}

TEST_F(ItemInterpolationTest, VehicleBonesAreRepairedOrTheVehicleHidden) {
  qel::test::LogCapture log;
  DrawItem good = Skinned(1, 0.0f);
  good.fam = 6;
  WriteCentroidBuffer(good, 0.0f, 0.0f, 0.0f);
  DrawItem bad = good;
  bad.bones[0] = std::sqrt(0.03f);  // row 0 squared length 0.03

  BuildOne(good, 1.00, 1.0);
  // The previous frame left a good pose in the ring, and the broken bone is replaced from it. Both
  // frames share one pose otherwise, so the result can be compared for exact equality.
  const DrawItem repaired = BuildOne(bad, 1.02, 1.0);
  EXPECT_EQ(repaired.bones, good.bones);
  EXPECT_FALSE(repaired.draws.empty());
  EXPECT_EQ(log.Count("native-scene: vehicle palette bone-repair mesh=40010000 fam=6 src=0 "
                      "caster=0 bones=1 (n=0)"),
            1);

  ResetSceneStateForTesting();
  // The same broken pose with no earlier one to borrow from: the item stays in the list but loses
  // its draws.
  const DrawItem hidden = BuildOne(bad, 1.00, 1.0);
  EXPECT_TRUE(hidden.draws.empty());
  EXPECT_EQ(log.Count("native-scene: vehicle palette UNREPAIRABLE (hidden) mesh=40010000 fam=6 "
                      "src=0 caster=0 bones=0 (n=0)"),
            1);
  // The ring exists but stays empty, so a broken pose can never serve as the source of a later
  // repair.
  EXPECT_EQ(Occurrence(0)->count, 0);
}

TEST_F(ItemInterpolationTest, ARetainedCharacterDrawsItsRingsNewestPose) {
  for (const std::uint8_t src : {std::uint8_t{0}, std::uint8_t{10}}) {
    SCOPED_TRACE(int(src));
    ResetSceneStateForTesting();
    BuildOne(Skinned(2, 1.0f), 1.00, 1.0);
    DrawItem retained = Skinned(2, 1.2f);
    retained.retained = 1;
    retained.dbg_src = src;
    // Ring and item disagree on purpose, 1.0 against 1.2, to show which was drawn. Source 10 is
    // the exception that keeps its own pose, even though play at 1.0 would give the ring's.
    EXPECT_FLOAT_EQ(BuildOne(retained, 1.02, 1.0).bones[3], src == 10 ? 1.2f : 1.0f);
  }
}

TEST_F(ItemInterpolationTest, GarmentsSnapToTheirOwnerWhenLoose) {
  // Static because the query below captures nothing and could not reach an ordinary local.
  static float owner_x;
  SetOwnerQueriesForTesting({nullptr, [](const std::uint8_t*, std::uint32_t ctx,
                                         float (&rows)[12]) {
                               if (ctx != kCtx) return false;
                               // The owner comes as three rows with x in element 3, whereas the
                               // item's world matrix has it in element 12, so a snap must
                               // transpose. Comparing with Rigid(owner_x) checks that.
                               const float r[12] = {1, 0, 0, owner_x, 0, 1, 0, 0, 0, 0, 1, 0};
                               std::copy(r, r + 12, rows);
                               return true;
                             }});
  struct Row {
    const char* name;
    float dx;
    float deg;
    std::uint32_t ctx;
    bool snaps;
  };
  // The distance limit lies between 2.4 and 2.6 m. Rotation counts separately: at 60 degrees the
  // squared differences between the two matrices add up to 4 * (1 - cos 60) = 2, enough to snap
  // with no distance at all.
  const Row rows[] = {
      {"2.6 m", 2.6f, 0.0f, kCtx, true},
      {"2.4 m", 2.4f, 0.0f, kCtx, false},
      {"60 degrees (rot2 = 2)", 0.0f, 60.0f, kCtx, true},
      {"no owner", 2.6f, 0.0f, kCtx + 16, false},
  };
  PoseRing ring;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    owner_x = 3.0f;
    DrawItem item = Turned(row.deg);
    // Turned lifts the item by 0.5, which is taken out again so that dx is the whole distance to
    // the owner.
    item.world[12] = owner_x + row.dx, item.world[14] = 0.0f;
    item.ctx = row.ctx;
    item.ropa = 1;
    const DrawItem before = item;
    CharTrackProbe probe;
    EXPECT_EQ(RepairGarmentDetach(base(), item, ring, {}, 0.0, &probe), row.snaps);
    EXPECT_EQ(probe.detach, row.snaps ? 1 : 0);
    // A snap takes over the owner's whole matrix, so the 60 degree case must lose its turn as
    // well.
    const DrawItem owner = Rigid(owner_x);
    const DrawItem& expected = row.snaps ? owner : before;
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(item.world[i], expected.world[i], 1e-6) << i;
  }
}

TEST_F(ItemInterpolationTest, GarmentShapeWeightsFollowThePlayClock) {
  // Generations 11, 12, 13 at 1.0, 1.1 and 1.2 s.
  PoseRing ring;
  // The poses are all alike, so the generation numbers are what tells the shapes apart.
  for (int i = 0; i < 3; ++i) PushPose(ring, Rigid(0.0f), 1.0 + 0.1 * i, false, 11 + i);
  struct Row {
    const char* name;
    const char* boxcar;
    double play;
    double window;
    bool filtered;
    int entries;
  };
  // A window of 0.05 around 1.15 covers 1.125 to 1.175, inside one pair of poses, while 0.08
  // around 1.10 reaches both neighbours. With the boxcar off, 1.13 gives two entries although its
  // window would reach below 1.10 and bring in generation 11, so the window is ignored there.
  const Row rows[] = {
      {"8 taps between 12 and 13", "1", 1.15, 0.05, true, 2},
      {"8 taps across 11, 12 and 13", "1", 1.10, 0.08, true, 3},
      {"boxcar off", "0", 1.13, 0.08, true, 2},
      {"unfiltered on a pose", "1", 1.10, 0.08, false, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qel::test::ScopedSetting boxcar("sorvane_native_render_scene_ropa_boxcar", row.boxcar);
    DrawItem item = Rigid(0.0f);
    CharTrackProbe probe;
    WriteGarmentShapeWeights(item, ring, row.play, row.window, row.filtered, &probe);
    ASSERT_EQ(item.shape_count, row.entries);
    float sum = 0.0f;
    for (int i = 0; i < item.shape_count; ++i) sum += item.shape_weights[i];
    // Shape weights are a blend and must add up to 1 however many generations share it.
    EXPECT_NEAR(sum, 1.0f, 1e-5);
    EXPECT_NEAR(probe.shape_weight, sum, 1e-6);
  }
  // Slots without a generation contribute nothing.
  PoseRing bare;
  for (int i = 0; i < 3; ++i) PushPose(bare, Rigid(0.0f), 1.0 + 0.1 * i, false, 0);
  DrawItem item = Rigid(0.0f);
  // Same play time and window as the first row, so the missing generations alone account for the
  // empty result. The probe is optional and may be null.
  WriteGarmentShapeWeights(item, bare, 1.15, 0.05, true, nullptr);
  EXPECT_EQ(item.shape_count, 0);
}

TEST_F(ItemInterpolationTest, ProbesSelectTheBodyAndTheNearestGarment) {
  FrameScene scene;
  DrawItem small = Skinned(10, 4.0f);
  small.fam = 1;
  DrawItem big = Skinned(20, 4.5f);
  big.fam = 2;
  DrawItem far_shirt = Rigid(5.0f);  // exactly 5 m: not chosen
  far_shirt.ropa = 1;
  DrawItem shirt = Rigid(0.0f, 4.9f);
  shirt.ropa = 1;
  scene.items = {small, far_shirt, big, shirt};
  CharTrackProbes probes;
  SelectCharTrackProbes(scene, probes);
  // The 20-bone body wins although the 10-bone one is nearer, so distance does not decide between
  // bodies that are both in range.
  EXPECT_EQ(probes.body.item_index, 2);
  EXPECT_FLOAT_EQ(probes.body.ref_pos[0], 4.5f);
  EXPECT_EQ(probes.shirt.item_index, 3);

  qel::test::LogCapture log;
  {
    // Off: nothing selected, no line.
    Build(scene.items, 1.0, 1.0);
    EXPECT_EQ(GetCharTrackProbes().body.item_index, -1);
    EXPECT_EQ(log.Count("char-track"), 0);
  }
  qel::test::ScopedSetting track("sorvane_native_render_scene_char_track", "1");
  Build(scene.items, 1.02, 1.0);
  // The build with the setting off was counted too, which is why the first line logged is already
  // f=2.
  EXPECT_EQ(log.Count("char-track f=2 body mesh=40010000"), 1);
  EXPECT_EQ(log.Count("char-track f=2 shirt mesh=40010000"), 1);
  // Neither within 5 m: no line.
  Build({far_shirt, Skinned(3, 9.0f)}, 1.04, 1.0);
  EXPECT_EQ(log.Count("char-track f=3"), 0);
}

}  // namespace
}  // namespace sorvane::native_scene
