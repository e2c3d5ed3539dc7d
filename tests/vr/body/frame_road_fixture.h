#pragma once

// The guest half of one VR frame's road, frame after frame: the hook
// layer's bone-transform override runs the guest pass around a stand-in
// for the game's routine, which hands the palette it is given to the
// skater's two hand draws (each mesh skinned to one hand bone alone, the
// palette in the draw's vertex-shader constants); the capture completes
// the waiting items from those draws and the scene assembly publishes
// them.

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "capture/capture_state.h"
#include "capture/guest/guarded_guest_read.h"
#include "capture/hooks/native_render.h"
#include "capture/published_camera.h"
#include "capture/recording/capture_store.h"
#include "capture/recording/draw_completion.h"
#include "capture/recording/render_state_notes.h"
#include "capture/renderer_link.h"
#include "capture/scene_frame.h"
#include "fake_host.h"
#include "guest_matrices.h"
#include "qel/core/cvar.h"
#include "qel/kernel/guest_presence.h"
#include "qel_test/guest_address_space.h"
#include "qel_test/scoped_setting.h"
#include "renderer/hooks/matrix.h"
#include "scene/frame/captured_constants.h"
#include "scene/frame/frame_scene.h"
#include "scene/frame/frame_scene_build.h"
#include "scene/frame/scene_state.h"
#include "scene/scene_clock.h"
#include "skater_rig.h"
#include "vr/body/body.h"
#include "vr/body/body_math.h"
#include "vr/body/body_settings.h"
#include "vr/body/body_state.h"
#include "vr/body/guest_pass.h"
#include "vr/body/presentation/body_links.h"

QEL_DECLARE_BOOL(sorvane_native_render);

namespace sorvane::vr::body_ik::road {

using native_render::FrameEvent;
using native_render::FrameEventKind;
using native_scene::CapturedItem;
using native_scene::InvertMatrix4x4;
using native_scene::MulMatrix4x4;
using qel::test::ScopedScalar;
using test::SkaterRig;

constexpr std::uint32_t kBoneTransforms = 0x827A52C8;
constexpr std::uint32_t kBones = 131;
constexpr std::uint32_t kPaletteBytes = 64 * kBones;

// Guest records of the capture and the scene: the vertex-constant block,
// the hand meshes' vertex data and buffer objects, the main view.
constexpr std::uint32_t kVs = 0x40000000;
constexpr std::uint32_t kFetch = 0x40002000;
constexpr std::uint32_t kHandData = 0x40020000;
constexpr std::uint32_t kView = 0x40700000;
constexpr std::uint32_t kCamera = 0x40710000;

// The two hands: source bone, the mesh's MeshContext key and buffers.
struct Hand {
  std::uint32_t bone;
  std::uint32_t ctx;
  std::uint32_t vb_obj;
  std::uint32_t ib_obj;
  std::uint32_t data;
};
constexpr Hand kHands[2] = {{16, 0x40400000, 0x40410000, 0x40420000, kHandData},
                            {12, 0x40500000, 0x40510000, 0x40520000, kHandData + 0x100}};
constexpr int kLeft = 0;
constexpr int kRight = 1;

struct V3 {
  float x, y, z;
};
inline V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline V3 operator*(V3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
inline float Len(V3 a) { return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z); }
inline V3 Point(const Matrix& m, V3 p) {
  return {p.x * m.m[0] + p.y * m.m[4] + p.z * m.m[8] + m.m[12],
          p.x * m.m[1] + p.y * m.m[5] + p.z * m.m[9] + m.m[13],
          p.x * m.m[2] + p.y * m.m[6] + p.z * m.m[10] + m.m[14]};
}
inline Matrix Translation(V3 t) {
  Matrix m = kIdentityMatrix;
  m.m[12] = t.x;
  m.m[13] = t.y;
  m.m[14] = t.z;
  return m;
}
inline V3 TranslationOf(const Matrix& m) { return {m.m[12], m.m[13], m.m[14]}; }

// The rest points of the rig's arm bones: the left chain along +z, the
// right along -z, 8 cm a bone from 0.15, at (0.65, 1.3) (the rig's layout).
inline V3 ChainPoint(int side, int k) {
  const float reach = 0.15f + 0.08f * static_cast<float>(k);
  return {0.65f, 1.3f, side == kLeft ? reach : -reach};
}
// The hand meshes: three vertices around the hand bone's rest point.
inline V3 HandRest(int side) { return ChainPoint(side, 6); }

// The game's palette: every bone raised by 0.5, the arms kept straight.
constexpr float kLift = 0.5f;

// Targets within the rig's reach: the left hand pulled in to 60 % of the
// straight arm, the right to 70 %, each a little below it (the arms
// raised with the palette).
struct ReachTargets {
  float arm = 0;  // the straight arm's length
  V3 shoulder[2];
  V3 target[2];
};
inline ReachTargets Reach() {
  ReachTargets r;
  r.arm = Len(ChainPoint(kLeft, 6) - ChainPoint(kLeft, 0));
  const V3 lift{0, kLift, 0};
  const float share[2] = {0.6f, 0.7f};
  for (int side = 0; side < 2; ++side) {
    r.shoulder[side] = ChainPoint(side, 0) + lift;
    r.target[side] = r.shoulder[side] + (ChainPoint(side, 6) - ChainPoint(side, 0)) * share[side] +
                     V3{0, -0.08f, 0};
  }
  return r;
}
inline std::vector<Matrix> GamePalette() {
  return std::vector<Matrix>(kBones, Translation({0, kLift, 0}));
}

inline qel::test::GuestAddressSpace* guest = nullptr;
inline int game_calls = 0;

inline void WriteRow(std::uint32_t address, float x, float y, float z, float w) {
  const float v[4] = {x, y, z, w};
  for (std::uint32_t i = 0; i < 4; ++i)
    guest->Write32(address + 4 * i, std::bit_cast<std::uint32_t>(v[i]));
}

// The constant upload of the frame's draws: a wide perspective main view
// in c0..c3 that sees the skater's shoulders.
inline void UploadMainViewConstants(std::uint8_t* base) {
  native_scene::NotePfxBank(base, 0, 0x4000, kVs, kFetch);
  WriteRow(kVs + 0, 0.5f, 0, 0, -0.325f);
  WriteRow(kVs + 16, 0, 0.89f, 0, -1.6f);
  WriteRow(kVs + 32, 0, 0, 0.5f, 0);
  WriteRow(kVs + 48, 0, 0, 1e-4f, 1);
}

// The stand-in for the game's routine: it does not change the palette; it
// draws each hand with that hand's palette entry as it finds it, in
// palette rows from c4, after the main view.
inline void GameBoneTransforms(PPCContext&, std::uint8_t* base) {
  ++game_calls;
  UploadMainViewConstants(base);
  for (const Hand& hand : kHands) {
    const Matrix m = test::ReadGuestMatrix(*guest, SkaterRig::kPalette + 64 * hand.bone);
    for (std::uint32_t i = 0; i < 3; ++i) {
      WriteRow(kVs + 16 * (4 + i), m.m[i], m.m[4 + i], m.m[8 + i], m.m[12 + i]);
    }
    native_scene::SetStreamBinding(0, hand.vb_obj, 0, 20);
    native_scene::SetCurrentIndexBuffer(hand.ib_obj);
    native_scene::OnDrawDone(base, native_scene::kDrawIndexed, 0, 0, 0, 0);
  }
}

inline std::atomic<std::uint64_t> fake_ticks{0};
inline std::uint64_t FakeTicks() { return fake_ticks.load(); }

inline bool NoCoveredDraws(std::vector<std::uint32_t>& out) {
  out.clear();
  return true;
}

// The fixture over a test base (testing::Test, or a VulkanTest for frames
// drawn on a device).
template <class Base> class FrameRoadFixture : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    native_scene::InstallGuardedReadHandler();
    ResetAll();
    native_scene::ResetCaptureStateForTesting();
    native_render::HookTargets targets = native_render::DefaultHookTargets();
    targets.get_current_instance = [] { return SkaterRig::kOwner; };
    targets.snapshot_instances = [](const std::uint8_t*, std::uint32_t, std::uint32_t) {};
    native_render::SetHookTargetsForTesting(targets);
    Row().body->store(&GameBoneTransforms);
    InstallBody();
    guest = &guest_;
    game_calls = 0;

    rig_.AddStandardSkater(test::SkaterArms::kAlongChains);
    rig_.Finish();
    test::WriteGuestMatrix(guest_, SkaterRig::kOwner + 352, kIdentityMatrix);

    // The capture's side: the vertex-constant block, the hand meshes, a
    // camera far from every palette row.
    guest_.Commit(kVs, 0x4000);
    guest_.Commit(kHandData, 0x1000);
    guest_.Commit(kView, 0x20000);
    for (const Hand& hand : kHands) {
      guest_.Commit(hand.ctx, 0x100);
      guest_.Commit(hand.vb_obj, 0x100);
      guest_.Commit(hand.ib_obj, 0x100);
    }
    native_scene::PublishCameraPosition({-500.0f, -500.0f, -500.0f});
    for (int side = 0; side < 2; ++side) WriteHandMesh(side);
    WriteMainView();

    fake_ticks = 10'000'000ull * 1000;
    native_scene::SetSceneTickSourceForTesting(&FakeTicks, 10'000'000);
    native_scene::RendererLink link;
    link.get_native_covered_draws = &NoCoveredDraws;
    native_scene::RegisterRendererLink(link);
    qel::kernel::guest_presence::NotifyContext(0, 0x8001, 1);

    host_.snapshot.headValid = true;
    host_.snapshot.gameCameraFresh = true;
    host_.snapshot.gameCamera = Translation({0.65f, 1.6f + kLift, 0.0f});
    host_.snapshot.leftHandValid = true;
    host_.snapshot.rightHandValid = true;
  }
  void TearDown() override {
    qel::kernel::guest_presence::NotifyContext(0, 0x8001, 0);
    native_scene::RegisterRendererLink({});
    native_scene::SetSceneTickSourceForTesting(nullptr, 0);
    UninstallBody();
    Row().body->store(nullptr);
    native_scene::ResetCaptureStateForTesting();
    ResetAll();
    native_scene::UninstallGuardedReadHandler();
    guest = nullptr;
    Base::TearDown();
  }
  static void ResetAll() {
    ResetBodyStateForTesting();
    native_scene::ResetSceneStateForTesting();
    // The guest camera: the road follows the frames as captured.
    native_scene::SetCameraSmootherForTesting(nullptr);
    native_scene::ResetCaptureStateForTesting();
  }

  static const sorvane::OverrideRow& Row() {
    for (const sorvane::OverrideRow& row : native_render::OverrideRows()) {
      if (row.guest == kBoneTransforms) return row;
    }
    ADD_FAILURE() << "no bone-transform override";
    return native_render::OverrideRows()[0];
  }

  // Three vertices around the hand's rest point, their mean on it (a
  // turned hand keeps its marker's centre), each weighted 255 on palette
  // slot 0; stride 20 (position, weights, indices).
  void WriteHandMesh(int side) {
    const V3 c = HandRest(side);
    const float s = marker_;
    const V3 v[3] = {c + V3{s, -s / 2, -s / 2}, c + V3{-s, -s / 2, -s / 2}, c + V3{0, s, s}};
    for (std::uint32_t i = 0; i < 3; ++i) {
      const std::uint32_t at = kHands[side].data + 20 * i;
      const float p[3] = {v[i].x, v[i].y, v[i].z};
      for (std::uint32_t a = 0; a < 3; ++a) {
        guest_.Write32(at + 4 * a, std::bit_cast<std::uint32_t>(p[a]));
      }
      guest_.Write32(at + 12, 0xFF000000u);
      guest_.Write32(at + 16, 0);
    }
  }

  // A view record and its camera, the camera at (0, 2, 20): far enough
  // from the palette rows that no row passes for the eye position.
  void WriteMainView() {
    guest_.Write32(kView + native_scene::kViewCamera, kCamera);
    const float v[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -2, -20, 1};
    const float p[16] = {1, 0, 0, 0, 0, 1.78f, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0};
    for (std::uint32_t i = 0; i < 16; ++i) {
      guest_.Write32(kCamera + native_scene::kCameraView + 4 * i,
                     std::bit_cast<std::uint32_t>(v[i]));
      guest_.Write32(kCamera + native_scene::kCameraProjection + 4 * i,
                     std::bit_cast<std::uint32_t>(p[i]));
      guest_.Write32(kCamera + native_scene::kCameraViewProj + 4 * i,
                     std::bit_cast<std::uint32_t>(100.0f + static_cast<float>(i)));
    }
  }

  // A skinned three-vertex draw waiting for its GPU draw, as the mesh hook
  // leaves it, queued under its buffer objects' key (the store locked).
  void QueuePendingItem(native_scene::CaptureStore& store, std::uint32_t ctx, std::uint32_t mesh,
                        std::uint32_t vb_obj, std::uint32_t ib_obj, std::uint32_t data,
                        V3 centre) const {
    CapturedItem item;
    item.ctx = ctx;
    item.mesh = mesh;
    item.vb_obj = vb_obj;
    item.ib_obj = ib_obj;
    item.vb_addr = data;
    item.stride = 20;
    item.vb_bytes = 60;
    item.pos_fmt = 57;
    item.bw_off = 12;
    item.bi_off = 16;
    item.skinned = 1;
    item.pending = 1;
    // The decode of the MeshContext leaves the world the identity: the
    // palette places a skinned mesh.
    std::memcpy(item.world, kIdentityMatrix.m, sizeof(item.world));
    // The mesh's bounds: a box around its vertices.
    const float c[3] = {centre.x, centre.y, centre.z};
    for (int a = 0; a < 3; ++a) {
      item.bounds_min[a] = c[a] - 2 * marker_;
      item.bounds_max[a] = c[a] + 2 * marker_;
    }
    item.draws.push_back({4, 0, 0, 3});
    store.items.push_back(item);
    store.pending.emplace(native_scene::MakeDrawKey(vb_obj, ib_obj), store.items.size() - 1);
  }

  // A guest frame's start: no draw captured or bound yet. The rest of the
  // capture (palette layout votes, identities, notes) carries over frames.
  static void EmptyCaptureStore() {
    for (std::uint32_t stream = 0; stream < 4; ++stream) {
      native_scene::SetStreamBinding(stream, 0, 0, 0);
    }
    native_scene::SetCurrentIndexBuffer(0);
    native_scene::SetLastDrawKey(0);
    native_scene::CaptureStore& store = native_scene::GetCaptureStore();
    std::lock_guard lock(store.mutex);
    store.items.clear();
    store.pending.clear();
    store.family.clear();
    store.ortho_contexts.clear();
    store.world_by_context.clear();
    store.last_direct_draw.clear();
    store.fetch_snapshots.clear();
  }

  // The hand draws waiting for their GPU draws; their 1-based capture keys.
  void QueueHandItems() {
    EmptyCaptureStore();
    native_scene::CaptureStore& store = native_scene::GetCaptureStore();
    std::lock_guard lock(store.mutex);
    for (int side = 0; side < 2; ++side) {
      const Hand& hand = kHands[side];
      QueuePendingItem(store, hand.ctx, hand.ctx + 0x80, hand.vb_obj, hand.ib_obj, hand.data,
                       HandRest(side));
    }
  }

  std::vector<std::uint8_t> PaletteBytes() {
    const std::uint8_t* at = guest_.at(SkaterRig::kPalette);
    return {at, at + kPaletteBytes};
  }

  // Where each hand stands in the published scene: the hand mesh's rest
  // point through the item's palette slot 0.
  struct Published {
    bool found[2] = {};
    V3 hand[2] = {};
  };

  // One guest frame: the game writes its palette, the override runs, the
  // scene is built from the frame's events. The palette must come back as
  // the game wrote it.
  Published Frame() {
    rig_.WritePalette(GamePalette());
    QueueHandItems();
    const std::vector<std::uint8_t> before = PaletteBytes();
    PPCContext ctx{};
    ctx.r3 = rig_.instances();
    ctx.r4 = rig_.count();
    ctx.r5 = SkaterRig::kPalette;
    ctx.r6 = rig_.source_tables();
    Row().override_fn(ctx, guest_.base());
    EXPECT_EQ(PaletteBytes(), before) << "the guest palette kept a patch";

    const FrameEvent events[3] = {{FrameEventKind::kSceneDrawList, 0, 0, kView},
                                  {FrameEventKind::kRenderMesh, kHands[kLeft].ctx, 0, 1},
                                  {FrameEventKind::kRenderMesh, kHands[kRight].ctx, 0, 2}};
    // Only this frame's scene counts.
    const auto previous = native_scene::GetPublishedFrameScene();
    native_scene::BuildFrameScene(guest_.base(), events, 3);
    host_.AdvanceNs(16'666'667);
    fake_ticks.fetch_add(166'667);

    Published out;
    const auto scene = native_scene::GetPublishedFrameScene();
    if (scene == nullptr || scene == previous) return out;
    for (const native_scene::DrawItem& item : scene->items) {
      for (int side = 0; side < 2; ++side) {
        if (item.ctx != kHands[side].ctx || item.bones.size() < 12) continue;
        out.found[side] = true;
        out.hand[side] = Point(PaletteRowsToMatrix(item.bones.data()), HandRest(side));
      }
    }
    return out;
  }

  Matrix LastAnchor() {
    auto lock = host_.Lock();
    EXPECT_FALSE(host_.body_anchors.empty());
    return host_.body_anchors.empty() ? kIdentityMatrix : host_.body_anchors.back();
  }

  // Half the width of a hand's marker mesh; a derived fixture may widen it
  // in its constructor.
  float marker_ = 0.01f;
  test::FakeHost host_;
  qel::test::GuestAddressSpace guest_;
  SkaterRig rig_{guest_};
  ScopedScalar<bool> layer_{QEL_FLAG(sorvane_native_render), true};
  qel::test::ScopedSetting scene_{"sorvane_native_render_scene", "true"};
  ScopedScalar<bool> fp_{FLAGS_sorvane_vr_first_person_body_storage_(), true};
  ScopedScalar<bool> guest_arms_{FLAGS_sorvane_vr_render_owned_upper_body_storage_(), false};
};

}  // namespace sorvane::vr::body_ik::road
