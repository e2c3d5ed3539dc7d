// The VR-owned upper body and head over a guest palette: what is captured
// into the handoff and written back each pass, the pelvis carry, the new
// skater's reset, the neck gate, the head's clamped travel and its rigid
// turn; and whole passes of the skater rig, after whose restore the guest
// palette is the game's again.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "capture/guest/guarded_guest_read.h"
#include "capture/hooks/native_render.h"
#include "fake_host.h"
#include "guest_matrices.h"
#include "qel_test/guest_address_space.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "skater_rig.h"
#include "vr/body/body_math.h"
#include "vr/body/body_settings.h"
#include "vr/body/body_state.h"
#include "vr/body/bone_sample_table.h"
#include "vr/body/guest/guest_handoff.h"
#include "vr/body/guest/vr_owned_head.h"
#include "vr/body/guest_pass.h"
#include "vr/body/local_skater.h"
#include "vr/body/palette_patches.h"
#include "vr/body/presentation/body_links.h"
#include "vr/body/render_stream_state.h"
#include "vr/body/skater_samples.h"

QEL_DECLARE_BOOL(sorvane_native_render);

namespace sorvane::vr::body_ik {
namespace {

using test::ReadGuestMatrix;
using test::WriteGuestMatrix;

constexpr std::uint32_t kPalette = 0x40020000;
constexpr std::uint32_t kSkater = 0x40E00000;
constexpr std::uint32_t kOtherSkater = 0x40E10000;

// A distinct affine bone matrix for each seed.
Matrix Pose(float seed) {
  Matrix m = kIdentityMatrix;
  m.m[1] = 0.01f * seed;
  m.m[4] = -0.01f * seed;
  m.m[12] = 0.01f * seed;
  m.m[13] = 0.02f * seed;
  m.m[14] = -0.005f * seed;
  return m;
}

Matrix Translation(float x, float y, float z) {
  Matrix m = kIdentityMatrix;
  m.m[12] = x;
  m.m[13] = y;
  m.m[14] = z;
  return m;
}

// A turn by `degrees` about the vertical (row vectors).
Matrix TurnY(float degrees) {
  const float a = degrees * 0.017453292f;
  Matrix m = kIdentityMatrix;
  m.m[0] = std::cos(a);
  m.m[2] = -std::sin(a);
  m.m[8] = std::sin(a);
  m.m[10] = std::cos(a);
  return m;
}

void ExpectNear(const Matrix& a, const Matrix& b, float tolerance) {
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(a.m[i], b.m[i], tolerance) << "element " << i;
}

bool SameBytes(const Matrix& a, const Matrix& b) { return std::memcmp(a.m, b.m, 64) == 0; }

bool Listed(const BoneTransformPatchList& list, std::uint32_t bone) {
  for (std::uint32_t i = 0; i < list.count; ++i) {
    if (list.entries[i].bone == bone) return true;
  }
  return false;
}

// A bone table and sample store made by hand over a guest palette of 512
// entries, each Pose(bone).
class VrOwnedTest : public testing::Test {
 protected:
  void SetUp() override {
    native_scene::InstallGuardedReadHandler();
    ResetBodyStateForTesting();
    for (std::uint32_t b = 0; b < kMaxSourceBones; ++b) {
      WriteGuestMatrix(guest_, kPalette + 64 * b, Pose(static_cast<float>(b)));
      table_->palette[b] = Pose(static_cast<float>(b));
      table_->palette_valid[b] = 1;
    }
    table_->height = 1.0f;
    list_.palette = kPalette;
  }
  void TearDown() override {
    ResetBodyStateForTesting();
    native_scene::UninstallGuardedReadHandler();
  }

  void SetSources(const std::vector<std::uint16_t>& bones,
                  const std::vector<std::uint16_t>& board = {}) {
    std::lock_guard lock(SampleMutex());
    SkaterSampleStore& store = SampleStore();
    store.source_bone_count = static_cast<std::uint32_t>(bones.size());
    for (std::size_t i = 0; i < bones.size(); ++i) store.source_bones[i] = bones[i];
    for (std::uint16_t b : board) store.board_bone[b] = 1;
  }
  void Centroid(std::uint32_t bone, float x, float y, float z) {
    BoneStats& s = table_->bones[bone];
    s.model_centroid[0] = x;
    s.model_centroid[1] = y;
    s.model_centroid[2] = z;
    s.mass = 255.0f;
    s.valid = 1;
  }
  // A fresh list, the upper body, then the restore; returns the list.
  BoneTransformPatchList UpperBody(std::uint32_t entity, std::vector<Matrix>* written = nullptr) {
    BoneTransformPatchList list;
    list.palette = kPalette;
    {
      std::lock_guard lock(SampleMutex());
      ApplyVrOwnedUpperBody(guest_.base(), &list, *table_, entity);
    }
    if (written) {
      written->clear();
      for (std::uint32_t b = 0; b < kMaxSourceBones; ++b) written->push_back(Guest(b));
    }
    ApplyBoneTransformPatches(guest_.base(), list);
    return list;
  }
  Matrix Guest(std::uint32_t bone) { return ReadGuestMatrix(guest_, kPalette + 64 * bone); }

  test::FakeHost host_;
  qel::test::GuestAddressSpace guest_;
  std::unique_ptr<BoneSampleTable> table_ = std::make_unique<BoneSampleTable>();
  BoneTransformPatchList list_;
};

TEST_F(VrOwnedTest, NativeGroupAndBoardBonesAreNeitherCapturedNorPatched) {
  qel::test::LogCapture log;
  // Root, pelvis, legs (17..31, 78..83) and two board bones among the
  // sources; bone 300 was not readable this pass.
  SetSources({0, 1, 2, 5, 6, 9, 17, 31, 78, 83, 100, 140, 141, 300}, {140, 141});
  table_->palette_valid[300] = 0;
  Centroid(1, 0.0f, 0.9f, 0.0f);
  Centroid(5, 0.0f, 1.3f, 0.0f);

  const BoneTransformPatchList list = UpperBody(kSkater);
  const std::uint32_t kOwned[] = {2, 5, 6, 9, 100};
  EXPECT_EQ(list.count, std::size(kOwned));
  for (std::uint32_t b : kOwned) EXPECT_TRUE(Listed(list, b)) << b;
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "Sorvane VR body: persistent VR-owned upper body captured 5 deform bones; "
                      "native animation retained only on leg chains",
                      "core"),
            1);

  std::lock_guard lock(HandoffMutex());
  const GuestBodyHandoff& h = GuestHandoff();
  EXPECT_TRUE(h.valid);
  EXPECT_EQ(h.entity, kSkater);
  for (std::uint32_t b = 0; b < kMaxSourceBones; ++b) {
    const bool owned = std::find(std::begin(kOwned), std::end(kOwned), b) != std::end(kOwned);
    ASSERT_EQ(h.bone_valid[b].load(), owned) << b;
    if (owned) {
      EXPECT_TRUE(SameBytes(h.bone[b], Pose(static_cast<float>(b)))) << b;
    }
  }
  // Points only for bones with a centroid.
  EXPECT_TRUE(h.bone_point_valid[5].load());
  EXPECT_EQ(h.bone_point[5][1], 1.3f);
  EXPECT_FALSE(h.bone_point_valid[2].load());
  // The pelvis reference.
  EXPECT_TRUE(h.anchor_captured);
  EXPECT_TRUE(SameBytes(h.reference, Pose(1)));
  EXPECT_EQ(h.reference_point[1], 0.9f);
}

TEST_F(VrOwnedTest, ThePersistentUpperBodyRidesAlongWithThePelvis) {
  qel::test::LogCapture log;
  SetSources({1, 2, 5, 9, 17});
  Centroid(1, 0.1f, 0.9f, 0.3f);
  UpperBody(kSkater);

  // The game animates everything anew and moves the pelvis.
  for (std::uint32_t b = 0; b < kMaxSourceBones; ++b) {
    table_->palette[b] = Pose(500.0f + static_cast<float>(b));
    WriteGuestMatrix(guest_, kPalette + 64 * b, table_->palette[b]);
  }
  Centroid(1, 0.3f, 0.9f, 0.2f);
  // A bone that shows up later joins the capture with this frame's pose.
  SetSources({1, 2, 5, 9, 17, 7});
  std::vector<Matrix> written;
  const BoneTransformPatchList list = UpperBody(kSkater, &written);
  EXPECT_EQ(list.count, 4u);
  const Matrix carry = Translation(0.3f - 0.1f, 0.0f, 0.2f - 0.3f);
  for (std::uint32_t b : {2u, 5u, 9u}) {
    SCOPED_TRACE(b);
    ExpectNear(written[b], native_scene::MulMatrix4x4(Pose(static_cast<float>(b)), carry), 1e-6f);
  }
  ExpectNear(written[7], native_scene::MulMatrix4x4(Pose(507), carry), 1e-6f);
  // The pelvis and the leg keep the game's pose; one capture line.
  EXPECT_TRUE(SameBytes(written[1], Pose(501)));
  EXPECT_TRUE(SameBytes(written[17], Pose(517)));
  EXPECT_EQ(log.Count("persistent VR-owned upper body captured"), 1);
  // And the restore gave the game its palette back.
  for (std::uint32_t b : {2u, 5u, 7u, 9u}) EXPECT_TRUE(SameBytes(Guest(b), Pose(500.0f + b)));

  // A pelvis offset that is not finite carries nothing.
  table_->bones[1].model_centroid[0] = INFINITY;
  UpperBody(kSkater, &written);
  EXPECT_TRUE(SameBytes(written[2], Pose(2)));
}

TEST_F(VrOwnedTest, ACaptureForANewSkaterStartsOverAndEmptiesTheHead) {
  qel::test::LogCapture log;
  SetSources({2, 5});
  Centroid(1, 0.0f, 0.9f, 0.0f);
  UpperBody(kSkater);
  {
    PersistentHead& head = PersistentHeadState();
    head.calibration_entity = kSkater;
    head.calibration_valid = true;
    head.capture_entity = kSkater;
    head.capture_valid = true;
    head.bone_valid[8] = true;
  }

  // The other skater has no bone 5 and no pelvis centroid.
  SetSources({2});
  table_->bones[1].valid = 0;
  table_->palette[2] = Pose(77);
  std::vector<Matrix> written;
  const BoneTransformPatchList list = UpperBody(kOtherSkater, &written);
  EXPECT_EQ(list.count, 1u);
  EXPECT_TRUE(SameBytes(written[2], Pose(77)));
  EXPECT_EQ(log.Count("persistent VR-owned upper body captured 1 deform bones"), 1);
  const PersistentHead& head = PersistentHeadState();
  EXPECT_FALSE(head.calibration_valid);
  EXPECT_FALSE(head.capture_valid);
  EXPECT_EQ(head.calibration_entity, 0u);
  EXPECT_FALSE(head.bone_valid[8]);
  std::lock_guard lock(HandoffMutex());
  const GuestBodyHandoff& h = GuestHandoff();
  EXPECT_EQ(h.entity, kOtherSkater);
  EXPECT_FALSE(h.bone_valid[5].load());
  EXPECT_FALSE(h.anchor_captured);
  EXPECT_TRUE(SameBytes(h.reference, kIdentityMatrix));
}

TEST_F(VrOwnedTest, ARebindToTheNewLocalSkaterKeepsTheCapture) {
  qel::test::LogCapture log;
  SetSources({2, 5});
  Centroid(1, 0.0f, 0.9f, 0.0f);
  UpperBody(kSkater);
  // Only the capture of the old entity moves.
  RebindPersistentVrBodyStateToEntity(kOtherSkater + 4, kOtherSkater + 8);
  RebindPersistentVrBodyStateToEntity(kSkater, kOtherSkater);
  table_->palette[2] = Pose(77);
  std::vector<Matrix> written;
  UpperBody(kOtherSkater, &written);
  EXPECT_TRUE(SameBytes(written[2], Pose(2)));
  EXPECT_EQ(log.Count("persistent VR-owned upper body captured"), 1);
  std::lock_guard lock(HandoffMutex());
  EXPECT_EQ(GuestHandoff().entity, kOtherSkater);
  EXPECT_TRUE(GuestHandoff().anchor_captured);
}

// The head: bones 5..8 and the head set over a skinned neck.
class VrOwnedHeadTest : public VrOwnedTest {
 protected:
  void SetUp() override {
    VrOwnedTest::SetUp();
    Centroid(8, 0.05f, 1.5f, 0.1f);
    SetNeckSamples({{5, 6}, {6, 7}, {7, 8}});
  }
  void SetNeckSamples(const std::vector<std::pair<std::int16_t, std::int16_t>>& pairs) {
    std::lock_guard lock(SampleMutex());
    std::vector<SkinSample>& samples = SampleStore().samples;
    samples.clear();
    for (const auto& [a, b] : pairs) {
      SkinSample s;
      s.bone[0] = a;
      s.bone[1] = b;
      s.weight[0] = 40;
      s.weight[1] = 215;
      samples.push_back(s);
    }
    // A sample of one bone only shares nothing.
    SkinSample alone;
    alone.bone[0] = 6;
    alone.weight[0] = 255;
    samples.push_back(alone);
  }
  // One head call with the headset at `headset`; the palette as written,
  // then the restore.
  std::vector<Matrix> Head(const Matrix& headset, const float offset[3] = nullptr,
                           BoneTransformPatchList* out = nullptr) {
    TrackingSnapshot snapshot;
    snapshot.headValid = true;
    snapshot.headPose = headset;
    const float zero[3] = {};
    BoneTransformPatchList list;
    list.palette = kPalette;
    {
      std::lock_guard lock(SampleMutex());
      ApplyVrOwnedHead(guest_.base(), &list, *table_, snapshot, kIdentityMatrix, kSkater,
                       offset ? offset : zero);
    }
    std::vector<Matrix> written;
    for (std::uint32_t b = 0; b < kMaxSourceBones; ++b) written.push_back(Guest(b));
    ApplyBoneTransformPatches(guest_.base(), list);
    if (out) *out = list;
    return written;
  }
};

TEST_F(VrOwnedHeadTest, ANeckTheSkinDoesNotFollowGetsNoVrHead) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::int16_t, std::int16_t>> pairs;
    std::uint32_t invalid_palette;  // 0 for none
    bool head_centroid;
    bool owned;
  };
  const Row kRows[] = {
      {"skinned", {{5, 6}, {6, 7}, {7, 8}}, 0, true, true},
      {"6 and 7 never together", {{5, 6}, {7, 8}, {5, 7}, {6, 8}}, 0, true, false},
      {"no shared skin at all", {}, 0, true, false},
      {"bone 5 not read", {{5, 6}, {6, 7}, {7, 8}}, 5, true, false},
      {"no head centroid", {{5, 6}, {6, 7}, {7, 8}}, 0, false, false},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    ResetBodyStateForTesting();
    SetNeckSamples(row.pairs);
    for (std::uint32_t b = 5; b <= 8; ++b) table_->palette_valid[b] = b != row.invalid_palette;
    table_->bones[8].valid = row.head_centroid;
    BoneTransformPatchList list;
    Head(kIdentityMatrix, nullptr, &list);
    EXPECT_EQ(list.count > 0, row.owned);
    EXPECT_EQ(PersistentHeadState().capture_valid, row.owned);
  }
  // Under 32 of shared weight is not enough: one sample of min 31.
  ResetBodyStateForTesting();
  SetNeckSamples({{5, 6}, {7, 8}});
  {
    std::lock_guard lock(SampleMutex());
    SkinSample s;
    s.bone[0] = 6;
    s.bone[1] = 7;
    s.weight[0] = 31;
    s.weight[1] = 224;
    SampleStore().samples.push_back(s);
  }
  BoneTransformPatchList list;
  Head(kIdentityMatrix, nullptr, &list);
  EXPECT_EQ(list.count, 0u);
}

TEST_F(VrOwnedHeadTest, TheHeadsTravelIsClampedToTheSkatersHeight) {
  const struct {
    float height, travel_x, offset_x, expected_x;
  } kRows[] = {
      {1.0f, 0.5f, 0.0f, 0.45f},  // 0.45 of the height
      {0.3f, 0.5f, 0.0f, 0.2f},   // never below 0.2
      {1.0f, 0.3f, 0.1f, 0.2f},   // the roomscale offset already moved the body
      {1.0f, -0.1f, 0.0f, -0.1f},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.height);
    ResetBodyStateForTesting();
    SetNeckSamples({{5, 6}, {6, 7}, {7, 8}});
    table_->height = row.height;
    Head(kIdentityMatrix);  // the capture
    const float offset[3] = {row.offset_x, 0.0f, 0.0f};
    const std::vector<Matrix> written = Head(Translation(row.travel_x, 0.0f, 0.0f), offset);
    for (std::uint32_t b : kHeadPatchBones) {
      SCOPED_TRACE(b);
      ExpectNear(written[b],
                 native_scene::MulMatrix4x4(Pose(static_cast<float>(b)),
                                            Translation(row.expected_x, 0.0f, 0.0f)),
                 1e-5f);
    }
    EXPECT_TRUE(SameBytes(written[5], Pose(5)));
    EXPECT_TRUE(SameBytes(Guest(8), Pose(8)));
  }
  // A travel that is not finite writes nothing.
  BoneTransformPatchList list;
  Head(Translation(NAN, 0.0f, 0.0f), nullptr, &list);
  EXPECT_EQ(list.count, 0u);
}

TEST_F(VrOwnedHeadTest, TheHeadsetsTurnTurnsNeckAndHeadSetRigidlyAboutTheNeckPivot) {
  Head(kIdentityMatrix);  // calibration and capture
  // The game animates the head anew; the capture stands.
  for (std::uint32_t b : kHeadPatchBones) table_->palette[b] = Pose(300.0f + b);
  const std::vector<Matrix> written = Head(TurnY(30.0f));
  const float p[3] = {0.05f, 1.5f, 0.1f};
  Matrix about_pivot = TurnY(30.0f);
  float turned[3];
  TransformPoint(p, about_pivot, turned);
  for (int k = 0; k < 3; ++k) about_pivot.m[12 + k] = p[k] - turned[k];
  for (std::uint32_t b : kHeadPatchBones) {
    SCOPED_TRACE(b);
    ExpectNear(written[b], native_scene::MulMatrix4x4(Pose(static_cast<float>(b)), about_pivot),
               1e-5f);
  }
  // Bone 5 and the rest of the body stay the game's.
  EXPECT_TRUE(SameBytes(written[5], Pose(5)));
  EXPECT_TRUE(SameBytes(written[9], Pose(9)));
}

// Whole passes of the standard skater rig.
class VrOwnedPassTest : public testing::Test {
 protected:
  void SetUp() override {
    native_scene::InstallGuardedReadHandler();
    ResetBodyStateForTesting();
    rig_.AddStandardSkater();
    rig_.Finish();
    for (std::uint32_t b = 0; b <= 130; ++b) rig_.WritePaletteEntry(b, Pose(static_cast<float>(b)));
    WriteGuestMatrix(guest_, test::SkaterRig::kOwner + 352, kIdentityMatrix);
    host_.snapshot.headValid = true;
    host_.snapshot.gameCameraFresh = true;
  }
  void TearDown() override {
    ResetBodyStateForTesting();
    native_scene::UninstallGuardedReadHandler();
  }
  std::vector<std::uint8_t> PaletteBytes() {
    const std::uint8_t* p = guest_.at(test::SkaterRig::kPalette);
    return {p, p + 64 * 131};
  }
  // One hooked call: the pass, the game's routine (nothing here), the
  // restore. Returns the list the pass made.
  BoneTransformPatchList Call(std::vector<std::uint8_t>* during = nullptr) {
    BoneTransformPatchList list =
        BeginBoneTransforms(guest_.base(), rig_.instances(), rig_.count(),
                            test::SkaterRig::kPalette, rig_.source_tables(),
                            test::SkaterRig::kOwner);
    if (during) *during = PaletteBytes();
    ApplyBoneTransformPatches(guest_.base(), list);
    return list;
  }
  bool Captured() {
    std::lock_guard lock(HandoffMutex());
    return GuestHandoff().valid;
  }

  test::FakeHost host_;
  qel::test::GuestAddressSpace guest_;
  test::SkaterRig rig_{guest_};
  qel::test::ScopedScalar<bool> ik_{FLAGS_sorvane_vr_body_ik_storage_(), true};
};

TEST_F(VrOwnedPassTest, EveryPassAndItsRestoreLeaveTheGamesPalette) {
  qel::test::ScopedScalar<bool> render_owned(FLAGS_sorvane_vr_render_owned_upper_body_storage_(),
                                             false);
  std::uint32_t patched = 0;
  for (int frame = 0; frame < 6; ++frame) {
    SCOPED_TRACE(frame);
    // The game animates: every bone moves a little each frame.
    for (std::uint32_t b = 0; b <= 130; ++b) {
      rig_.WritePaletteEntry(b, native_scene::MulMatrix4x4(Pose(static_cast<float>(b)),
                                                           Translation(0.01f * frame, 0, 0)));
    }
    const std::vector<std::uint8_t> before = PaletteBytes();
    std::vector<std::uint8_t> during;
    const BoneTransformPatchList list = Call(&during);
    EXPECT_EQ(PaletteBytes(), before);
    patched += list.count;
    // From the second frame on the upper body is the capture, not the game's.
    if (frame >= 2) {
      EXPECT_NE(during, before);
    }
  }
  EXPECT_TRUE(Captured());
  EXPECT_GT(patched, 0u);
  EXPECT_EQ(GuestCounters().patched_bones, patched);
}

TEST_F(VrOwnedPassTest, TheRenderOwnedBodyWaitsForItsStream) {
  qel::test::ScopedScalar<bool> render_owned(FLAGS_sorvane_vr_render_owned_upper_body_storage_(),
                                             true);
  for (int frame = 0; frame < 3; ++frame) {
    std::vector<std::uint8_t> during;
    const std::vector<std::uint8_t> before = PaletteBytes();
    EXPECT_EQ(Call(&during).count, 0u);
    EXPECT_EQ(during, before);
  }
  EXPECT_FALSE(Captured());
  EXPECT_GE(GuestCounters().owner_direct, 3u);
  EXPECT_EQ(GuestCounters().selection_fail + GuestCounters().frame_fail +
                GuestCounters().sample_fail,
            1u);  // the first sighting only

  StreamState().scene_ready.store(true);
  EXPECT_GT(Call().count, 0u);
  EXPECT_TRUE(Captured());
}

// The game's routine as the bone-transform override runs it: notes the
// palette it was given.
std::vector<std::uint8_t> routine_saw;
void RoutineStandIn(PPCContext& ctx, std::uint8_t* base) {
  const std::uint8_t* p = qel::TranslateGuestAddress(base, static_cast<std::uint32_t>(ctx.r5));
  routine_saw.assign(p, p + 64 * 131);
}

TEST_F(VrOwnedPassTest, TheBoneTransformOverrideRestoresThePaletteAfterTheRoutine) {
  qel::test::ScopedScalar<bool> render_owned(FLAGS_sorvane_vr_render_owned_upper_body_storage_(),
                                             false);
  qel::test::ScopedScalar<bool> hook_layer(QEL_FLAG(sorvane_native_render), false);
  InstallBody();
  std::atomic<PPCFunc*>* slot = nullptr;
  for (const OverrideRow& row : native_render::OverrideRows()) {
    if (row.guest == 0x827A52C8) slot = row.body;
  }
  ASSERT_NE(slot, nullptr);
  slot->store(&RoutineStandIn);
  // No current instance on this thread: the owner comes from the identity
  // store.
  host_.owners[guest_.Read32(rig_.instances() + 4)] = test::SkaterRig::kOwner;

  bool patched = false;
  for (int frame = 0; frame < 4; ++frame) {
    SCOPED_TRACE(frame);
    for (std::uint32_t b = 0; b <= 130; ++b) {
      rig_.WritePaletteEntry(b, native_scene::MulMatrix4x4(Pose(static_cast<float>(b)),
                                                           Translation(0, 0.01f * frame, 0)));
    }
    const std::vector<std::uint8_t> before = PaletteBytes();
    PPCContext ctx{};
    ctx.r3 = rig_.instances();
    ctx.r4 = rig_.count();
    ctx.r5 = test::SkaterRig::kPalette;
    ctx.r6 = rig_.source_tables();
    native_render::sub_827A52C8(ctx, guest_.base());
    patched |= routine_saw != before;
    EXPECT_EQ(PaletteBytes(), before);
  }
  // The routine skinned the VR-owned upper body at least once.
  EXPECT_TRUE(patched);
  EXPECT_GE(GuestCounters().owner_fallback, 4u);
  slot->store(nullptr);
  UninstallBody();
}

}  // namespace
}  // namespace sorvane::vr::body_ik
