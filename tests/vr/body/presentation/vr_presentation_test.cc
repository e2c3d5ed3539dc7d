// The VR presentation step over a recording device, stand-in decoders, a
// scripted body and bridge and a fake clock: cutscene stream bursts and
// their bounded warm, the body presentation gate, foreign-skater conflicts,
// absence limits and the showcase camera, and the VR frame's begin.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "qel_test/log_capture.h"
#include "qel_test/recording_nrhi_device.h"
#include "qel_test/scoped_setting.h"
#include "renderer/gpu_state.h"
#include "renderer/renderer_state.h"
#include "renderer/resources/prewarm.h"
#include "renderer/resources/resource_census.h"
#include "renderer/resources/texture_lifetime.h"
#include "renderer/scene_queries.h"
#include "scene/body_query_link.h"
#include "scene/scene_clock.h"
#include "vr/body/body_render_ops.h"
#include "vr/body/body_state.h"
#include "vr/body/presentation/skater_detection.h"
#include "vr/body/presentation/vr_presentation.h"

namespace sorvane::native_scene {
namespace {

using vr::body_ik::BodyRenderOps;
using vr::body_ik::RegisterBodyRenderOps;
using vr::body_ik::ResetBodyStateForTesting;

namespace nrhi = qel::graphics::nrhi;

constexpr std::uint32_t kSkaterCtx = 0x100;
constexpr std::int64_t kSecond = 1'000'000'000;

std::uint64_t ticks = 0;
std::uint64_t Ticks() { return ticks; }
std::int64_t StoreNow() { return 1000; }

std::vector<std::uint32_t> decoded_meshes;
bool mesh_decodes_succeed = false;
bool FakeMeshDecode(nrhi::Device*, const std::uint8_t*, const DrawItem& item, MeshEntry&,
                    const std::uint8_t*, const std::uint8_t*) {
  decoded_meshes.push_back(item.mesh);
  return mesh_decodes_succeed;
}
bool NoTexture(const qel::graphics::NativeGuestOutputRenderContext&, const std::uint8_t*,
               const std::uint32_t*, std::uint8_t, TextureEntry&, DeferredUpload*) {
  return false;
}
bool NoCube(const qel::graphics::NativeGuestOutputRenderContext&, const std::uint8_t*,
            std::uint32_t, TextureEntry&, DeferredUpload*) {
  return false;
}
std::uint64_t NoFingerprint(const std::uint8_t*, const TextureEntry&) { return 0; }
bool NoMeshItem(const std::uint8_t*, std::uint32_t, DrawItem&) { return false; }
bool NoRead(const std::uint8_t*, std::uint32_t, void*, std::size_t) { return false; }
const ResourceDecoders kDecoders = {FakeMeshDecode, NoTexture,  NoCube,
                                    NoFingerprint,  NoMeshItem, NoRead};

// Scripted answers of the body and the bridge.
std::uint64_t conflict_epoch = 0;
struct BeginCall {
  bool had_vr_view = false;
  bool live = false;
};
std::vector<BeginCall> begins;
VrFrameRecord begin_record;
float camera_delta[3] = {};
bool have_delta = false;
// The anchors the body was begun with.
std::vector<Matrix> body_anchors;
// The body's root delta, and the extra transforms its board was prepared
// with (the identity standing for none).
Matrix root_delta = kIdentityMatrix;
bool have_root_delta = false;
std::vector<Matrix> board_extras;
std::vector<bool> board_had_extra;

void RegisterLinks() {
  BodyQueryLink census;
  census.is_skater_sample_source = [](std::uint32_t ctx) { return ctx == kSkaterCtx; };
  census.has_board_mapping = [](std::uint32_t, std::uint32_t) { return false; };
  census.is_skater_body_palette = [](std::uint32_t ctx, std::uint32_t) {
    return ctx == kSkaterCtx;
  };
  RegisterBodyQueryLink(census);
  BodyRenderOps body;
  body.get_local_skater_conflict_epoch = [] { return conflict_epoch; };
  body.begin_render_owned_upper_body_internal = [](const Matrix& anchor, bool, bool) {
    body_anchors.push_back(anchor);
    return true;
  };
  body.finalize_render_owned_upper_body_internal = [] { return true; };
  // The state's translation is the camera delta; its other rows are not.
  body.read_render_body_state = [](Matrix* out) {
    *out = kIdentityMatrix;
    out->m[1] = 0.5f;
    out->m[6] = -2.0f;
    out->m[15] = 3.0f;
    for (int i = 0; i < 3; ++i) out->m[12 + i] = camera_delta[i];
    return have_delta;
  };
  body.read_render_root_delta = [](Matrix* out) {
    *out = root_delta;
    return have_root_delta;
  };
  body.prepare_render_skateboard = [](const FrameScene&, bool, bool, const Matrix* extra) {
    board_had_extra.push_back(extra != nullptr);
    board_extras.push_back(extra ? *extra : kIdentityMatrix);
  };
  RegisterBodyRenderOps(body);
  VrFrameLink bridge;
  bridge.begin = [](const qel::graphics::NativeGuestOutputRenderContext&, const float*,
                    const float*, const float* vr_view, bool live) {
    begins.push_back({vr_view != nullptr, live});
    return begin_record;
  };
  RegisterVrFrameLink(bridge);
}

class VrPresentationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRendererStateForTesting();
    ResetBodyStateForTesting();
    SetResourceDecoders(&kDecoders);
    SetStoreClockForTesting(&StoreNow);
    ticks = 100 * kSecond;
    SetSceneTickSourceForTesting(&Ticks, kSecond);
    decoded_meshes.clear();
    mesh_decodes_succeed = false;
    conflict_epoch = 0;
    begins.clear();
    begin_record = VrFrameRecord{};
    have_delta = false;
    body_anchors.clear();
    root_delta = kIdentityMatrix;
    have_root_delta = false;
    board_extras.clear();
    board_had_extra.clear();
    RegisterLinks();
    context_.device = &device_;
    context_.cmd = &device_.cmd();
  }
  void TearDown() override {
    RegisterBodyQueryLink({});
    RegisterBodyRenderOps({});
    RegisterVrFrameLink({});
    SetResourceDecoders(nullptr);
    SetStoreClockForTesting(nullptr);
    SetSceneTickSourceForTesting(nullptr, 0);
    ResetBodyStateForTesting();
    ResetRendererStateForTesting();
  }

  // A scene whose local skater body is drawn with mesh `mesh` (stored), or
  // none when `mesh` is 0, plus `filler` items without a mesh.
  static FrameScene BodyScene(std::uint32_t mesh, std::size_t filler = 40) {
    FrameScene scene;
    if (mesh) {
      DrawItem body;
      body.ctx = kSkaterCtx;
      body.mesh = mesh;
      body.skinned = 1;
      body.fade = 1.0f;
      scene.items.push_back(body);
      GpuState().mesh_store[mesh] = MeshEntry{};
    }
    scene.items.resize(scene.items.size() + filler);
    return scene;
  }
  // `items` items, the first `missing` with distinct meshes absent from the
  // store.
  static FrameScene MissScene(std::size_t items, std::uint32_t missing) {
    FrameScene scene;
    scene.items.resize(items);
    for (std::uint32_t i = 0; i < missing; ++i) scene.items[i].mesh = 0x10000 + i;
    return scene;
  }

  VrPresentationResult Frame(const FrameScene& scene, bool menu = false) {
    VrPresentationInput in = input_;
    in.context = &context_;
    in.scene = &scene;
    in.native_frame = frame_++;
    in.menu_frame = menu;
    ticks += kSecond / 60;
    return PresentVrFrame(in);
  }
  void Frames(const FrameScene& scene, int n, bool menu = false) {
    for (int i = 0; i < n; ++i) Frame(scene, menu);
  }

  qel::test::RecordingNrhiDevice device_;
  qel::graphics::NativeGuestOutputRenderContext context_;
  VrPresentationInput input_;
  std::uint64_t frame_ = 0;
};

TEST_F(VrPresentationTest, BurstThresholdFollowsTheItemCount) {
  qel::test::ScopedSetting budget("sorvane_native_render_scene_warmup_budget_ms", "0");
  struct Row {
    std::size_t items;
    std::uint32_t missing;
    bool burst;
  };
  const Row rows[] = {{300, 7, false}, {300, 8, true}, {40000, 600, false}, {40000, 700, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.items << " items, " << row.missing << " missing");
    ResetBodyStateForTesting();
    qel::test::LogCapture log;
    Frame(MissScene(row.items, row.missing));
    EXPECT_EQ(SnapshotVrPresentation().burst, row.burst);
    EXPECT_EQ(log.Count("VRCUTSCENE_STREAM begin items="), row.burst ? 1 : 0);
  }
}

TEST_F(VrPresentationTest, ABurstWarmsTenFramesThenReports) {
  qel::test::ScopedSetting budget("sorvane_native_render_scene_warmup_budget_ms", "8");
  for (const bool resolved : {false, true}) {
    SCOPED_TRACE(resolved);
    SetUp();
    qel::test::LogCapture log;
    const FrameScene burst = MissScene(300, 8);
    Frames(burst, 10);
    // Every frame of the bounded warm tried the eight meshes.
    EXPECT_EQ(decoded_meshes.size(), 80u);
    EXPECT_EQ(log.Count("VRCUTSCENE_STREAM ready"), 0);
    EXPECT_EQ(log.Count("VRCUTSCENE_STREAM bounded warm complete"), 0);
    decoded_meshes.clear();
    Frame(resolved ? MissScene(300, 0) : burst);
    EXPECT_TRUE(decoded_meshes.empty());
    EXPECT_FALSE(SnapshotVrPresentation().bounded_warm_running);
    EXPECT_EQ(log.Count("VRCUTSCENE_STREAM ready items=300 local_mesh=0"), resolved ? 1 : 0);
    EXPECT_EQ(log.Count(spdlog::level::warn,
                        "VRCUTSCENE_STREAM bounded warm complete with unresolved resources "
                        "miss_mesh=8 miss_tex=0"),
              resolved ? 0 : 1);
  }
}

TEST_F(VrPresentationTest, BodyIsReadyAfterEighteenFramesOfOneVisualKey) {
  qel::test::LogCapture log;
  Frames(BodyScene(0x500), 10);
  EXPECT_EQ(SnapshotVrPresentation().stable_count, 10u);
  Frame(BodyScene(0x501));  // the body's meshes changed
  EXPECT_EQ(SnapshotVrPresentation().stable_count, 1u);
  Frames(BodyScene(0x501), 16);
  EXPECT_FALSE(SnapshotVrPresentation().body_ready);
  Frame(BodyScene(0x501));
  EXPECT_TRUE(SnapshotVrPresentation().body_ready);
  EXPECT_EQ(log.Count("VRBODY_PRESENTATION ready=true visual=1 core=1 visibleCore=1 miss=0 "
                      "coreMiss=0 stable=18/18"),
            1);
  Frame(BodyScene(0));  // the body left the census
  EXPECT_FALSE(SnapshotVrPresentation().body_ready);
  EXPECT_EQ(SnapshotVrPresentation().stable_count, 0u);
}

TEST_F(VrPresentationTest, AbsenceLimitsAndTheShowcaseCamera) {
  struct Row {
    const char* name;
    bool conflict;
    bool challenge_ui;  // after a first absence and return
    int limit;
  };
  const Row rows[] = {
      {"plain", false, false, 45}, {"conflict", true, false, 6}, {"challenge UI", false, true, 6}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    Frames(BodyScene(0x500), 18);
    ASSERT_TRUE(SnapshotVrPresentation().body_ready);
    if (row.challenge_ui) {
      Frames(BodyScene(0), 45);
      ASSERT_TRUE(SnapshotVrPresentation().challenge_ui);
      Frames(BodyScene(0x500), 18);
      ASSERT_FALSE(SnapshotVrPresentation().body_absent);
    }
    qel::test::LogCapture log;
    if (row.conflict) {
      conflict_epoch = 3;
      Frame(BodyScene(0x500));
      EXPECT_EQ(log.Count(spdlog::level::warn,
                          "VRSCRIPTED_PRESENTATION foreign-skater conflict quarantined "
                          "conflict_epoch=3"),
                1);
      // Present frames clear it again; the absence that follows keeps it.
      conflict_epoch = 4;
    }
    Frames(BodyScene(0), row.limit - 1);
    EXPECT_FALSE(SnapshotVrPresentation().body_absent);
    Frame(BodyScene(0));
    const VrPresentationSnapshot s = SnapshotVrPresentation();
    EXPECT_TRUE(s.body_absent);
    EXPECT_TRUE(s.challenge_ui);
    EXPECT_EQ(s.showcase_armed, !row.conflict);
    EXPECT_EQ(s.absence_pending, row.conflict);
    EXPECT_EQ(log.Count("VRSCRIPTED_PRESENTATION authored camera active"), row.conflict ? 1 : 0);
  }
}

TEST_F(VrPresentationTest, TheShowcaseCameraDisarmsTwelveSecondsAfterArming) {
  Frames(BodyScene(0x500), 18);
  Frames(BodyScene(0), 45);
  ASSERT_TRUE(SnapshotVrPresentation().showcase_armed);
  qel::test::LogCapture log;
  ticks += 11 * kSecond;
  Frame(BodyScene(0));
  EXPECT_TRUE(SnapshotVrPresentation().showcase_armed);
  ticks += kSecond;
  Frame(BodyScene(0));
  EXPECT_FALSE(SnapshotVrPresentation().showcase_armed);
  EXPECT_EQ(log.Count("VRCINEMATIC_SHOWCASE camera arm expired; park UI latch retained=false"), 1);
}

TEST_F(VrPresentationTest, TheParkEditorTakesTheUiAfterTheShowcaseCamera) {
  Frames(BodyScene(0x500), 18);
  Frames(BodyScene(0), 45);  // the skater vanished: showcase armed, challenge UI on
  qel::test::LogCapture log;
  Frames(BodyScene(0x500), 18);
  EXPECT_EQ(log.Count("VRCHALLENGE_SPECTATOR local avatar visible"), 1);
  ASSERT_TRUE(SnapshotVrPresentation().showcase_armed);
  // A menu frame without the front-end proof leaves the latch clear.
  EXPECT_FALSE(Frame(BodyScene(0x500), /*menu=*/true).editor_ui_passes);
  EXPECT_FALSE(IsParkEditorUiLatched());
  input_.non_root_front_end_screen = true;
  EXPECT_FALSE(Frame(BodyScene(0x500), /*menu=*/true).editor_ui_passes);
  EXPECT_TRUE(IsParkEditorUiLatched());
  EXPECT_FALSE(SnapshotVrPresentation().challenge_ui);
  EXPECT_EQ(log.Count("VRCHALLENGE_UI released - positively identified park editor owns stereo UI"),
            1);
  EXPECT_EQ(log.Count("VRPARK_UI confirmed by non-root FE screen"), 1);
  // Back in the editor's gameplay view its passes run; menus clear the latch.
  EXPECT_TRUE(Frame(BodyScene(0x500)).editor_ui_passes);
  ClearVrPresentationLatches();
  EXPECT_FALSE(IsParkEditorUiLatched());
  EXPECT_FALSE(Frame(BodyScene(0x500)).editor_ui_passes);
}

TEST_F(VrPresentationTest, BeginGetsTheOverrideViewAndLiveGameplay) {
  struct Row {
    const char* name;
    void (*set)(VrPresentationInput&, FrameScene&);
    bool live;
  };
  const Row rows[] = {
      {"gameplay", [](VrPresentationInput&, FrameScene&) {}, true},
      {"warming", [](VrPresentationInput& in, FrameScene&) { in.warming = true; }, false},
      {"blur armed", [](VrPresentationInput& in, FrameScene&) { in.settings_blur_armed = true; },
       false},
      {"photo flow", [](VrPresentationInput& in, FrameScene&) { in.photo_flow_active = true; },
       false},
      {"photo fx", [](VrPresentationInput&, FrameScene& s) { s.photo_fx_live = true; }, false},
      {"blur scale", [](VrPresentationInput&, FrameScene& s) { s.blur_scale = 0.5f; }, false},
      {"hdr", [](VrPresentationInput& in, FrameScene&) { in.hdr_in_use = true; }, false},
  };
  for (const Row& row : rows) {
    for (const bool view_valid : {false, true}) {
      SCOPED_TRACE(testing::Message() << row.name << " view " << view_valid);
      SetUp();
      FrameScene scene = BodyScene(0x500);
      scene.vr_view_valid = view_valid;
      input_ = {};
      row.set(input_, scene);
      const VrPresentationResult r = Frame(scene);
      ASSERT_EQ(begins.size(), 1u);
      EXPECT_EQ(begins[0].had_vr_view, view_valid);
      EXPECT_EQ(begins[0].live, row.live);
      EXPECT_EQ(r.live_gameplay, row.live);
    }
  }
  SetUp();
  Frame(BodyScene(0x500), /*menu=*/true);
  ASSERT_EQ(begins.size(), 1u);
  EXPECT_FALSE(begins[0].live);
}

// The body is begun with the frame's body anchor, the carrier of tracking
// space, turn and all; a frame without one leaves the body native.
TEST_F(VrPresentationTest, TheBodyBeginsWithTheFramesAnchor) {
  const Matrix carrier = {{0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 4, 5, 6, 1}};
  begin_record.stereo = true;
  begin_record.views_valid = true;
  begin_record.head_position[1] = 1.6f;
  begin_record.camera_override = carrier;
  Frames(BodyScene(0x500), 17);
  EXPECT_FALSE(Frame(BodyScene(0x500)).finalized);
  EXPECT_TRUE(body_anchors.empty());

  begin_record.has_camera_override = true;
  ASSERT_TRUE(Frame(BodyScene(0x500)).finalized);
  ASSERT_EQ(body_anchors.size(), 1u);
  for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(body_anchors[0].m[i], carrier.m[i]) << i;
}

TEST_F(VrPresentationTest, ABodyCameraDeltaMovesBothEyes) {
  const Matrix vp = {{1, 0.5f, 0, 0, 0, 2, 0.25f, 0, 0.1f, 0, 1, 1, 3, -1, 2, 1}};
  begin_record.stereo = true;
  begin_record.views_valid = true;
  for (VrEyeFrame& eye : begin_record.eyes) {
    eye.view_proj = vp;
    eye.position[0] = 1;
  }
  begin_record.eyes[1].position[0] = 2;
  begin_record.has_camera_override = true;
  Frames(BodyScene(0x500), 17);
  have_delta = true;
  camera_delta[0] = 0.5f;
  camera_delta[1] = -1.0f;
  camera_delta[2] = 2.0f;
  const VrPresentationResult r = Frame(BodyScene(0x500));
  ASSERT_TRUE(r.finalized);
  // A point p seen through the moved eye is p - delta seen through the old.
  const float p[4] = {4, 5, 6, 1};
  const float q[4] = {p[0] - 0.5f, p[1] + 1.0f, p[2] - 2.0f, 1};
  for (int e = 0; e < 2; ++e) {
    SCOPED_TRACE(e);
    for (int c = 0; c < 4; ++c) {
      float moved = 0, old = 0;
      for (int k = 0; k < 4; ++k) {
        moved += p[k] * r.vr.eyes[e].view_proj.m[k * 4 + c];
        old += q[k] * vp.m[k * 4 + c];
      }
      EXPECT_NEAR(moved, old, 1e-4f) << "column " << c;
    }
    EXPECT_FLOAT_EQ(r.vr.eyes[e].position[0], (e ? 2.0f : 1.0f) + 0.5f);
    EXPECT_FLOAT_EQ(r.vr.eyes[e].position[1], -1.0f);
    EXPECT_FLOAT_EQ(r.vr.eyes[e].position[2], 2.0f);
  }
  // Without a delta the eyes stay as begun.
  have_delta = false;
  const VrPresentationResult still = Frame(BodyScene(0x500));
  EXPECT_FLOAT_EQ(still.vr.eyes[0].position[0], 1.0f);
  EXPECT_EQ(std::memcmp(still.vr.eyes[1].view_proj.m, vp.m, sizeof(vp.m)), 0);
}

// The body's root delta becomes the frame's body flags, matrix for matrix.
TEST_F(VrPresentationTest, TheBodysRootDeltaIsTheFramesBodyFlags) {
  begin_record.stereo = true;
  begin_record.views_valid = true;
  begin_record.has_camera_override = true;
  Frames(BodyScene(0x500), 17);
  root_delta = {{0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0.25f, -0.5f, 2, 1}};
  have_root_delta = true;
  const VrPresentationResult r = Frame(BodyScene(0x500));
  ASSERT_TRUE(r.finalized);
  EXPECT_TRUE(r.body_flags_valid);
  for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(r.body_flags.m[i], root_delta.m[i]) << i;
  have_root_delta = false;
  EXPECT_FALSE(Frame(BodyScene(0x500)).body_flags_valid);
}

// The tracked hand's pose, when the frame has one, reaches the board as its
// extra transform; without one the board gets none.
TEST_F(VrPresentationTest, TheHandPoseIsTheBoardsExtraTransform) {
  const Matrix hand = {{1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 4, 5, 6, 1}};
  begin_record.hand_pose = hand;
  struct Row {
    const char* name;
    bool valid;
  };
  for (const Row row : {Row{"hand pose", true}, Row{"none", false}}) {
    SCOPED_TRACE(row.name);
    begin_record.hand_pose_valid = row.valid;
    board_extras.clear();
    board_had_extra.clear();
    Frame(BodyScene(0x500));
    ASSERT_EQ(board_had_extra.size(), 1u);
    EXPECT_EQ(board_had_extra[0], row.valid);
    const Matrix& expected = row.valid ? hand : kIdentityMatrix;
    for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(board_extras[0].m[i], expected.m[i]) << i;
  }
}

}  // namespace
}  // namespace sorvane::native_scene
