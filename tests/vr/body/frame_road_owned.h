#pragma once

// The road's frame with the render-owned upper body: a stand-in drawing the
// skater's two body models and its two hand markers (parts of the first
// model, one hand bone each), and the body's render-side table recorded in
// place of the one the body installs, so a test sees whether the
// scene-ready gate is open, whether the body was finalized and whether the
// markers' palettes were the solved body's. The frame callback runs on the render thread;
// its VR begin is a scripted one or the one registered (the bridge's).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "frame_road_pixels.h"
#include "vr/body/body.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/presentation/body_links.h"
#include "vr/body/render/render_apply.h"
#include "vr/body/render/render_finalize.h"
#include "vr/body/render/render_frame.h"
#include "vr/body/render/torso_head_follow.h"

namespace sorvane::vr::body_ik::road {

// One draw of the skater: the instance's context key and the part
// MeshContext it is keyed by (as the samples key their bone remaps), the
// source bone of each palette slot, its buffer objects and vertex data.
struct OwnedDraw {
  std::uint32_t ctx = 0;
  std::uint32_t mesh = 0;
  std::vector<std::uint32_t> sources;
  std::uint32_t vb_obj = 0;
  std::uint32_t ib_obj = 0;
  std::uint32_t data = 0;
  int marker = -1;  // the hand side, for the two markers
};
inline std::vector<OwnedDraw> owned_draws;

// The stand-in for the game's routine, as the fixture's, but over every draw
// of the skater: each draw's palette slots in rows from c4.
inline void OwnedBoneTransforms(PPCContext&, std::uint8_t* base) {
  ++game_calls;
  UploadMainViewConstants(base);
  for (const OwnedDraw& draw : owned_draws) {
    for (std::uint32_t j = 0; j < draw.sources.size(); ++j) {
      const Matrix m =
          test::ReadGuestMatrix(*guest, test::SkaterRig::kPalette + 64 * draw.sources[j]);
      for (std::uint32_t i = 0; i < 3; ++i) {
        WriteRow(kVs + 16 * (4 + 3 * j + i), m.m[i], m.m[4 + i], m.m[8 + i], m.m[12 + i]);
      }
    }
    native_scene::SetStreamBinding(0, draw.vb_obj, 0, 20);
    native_scene::SetCurrentIndexBuffer(draw.ib_obj);
    native_scene::OnDrawDone(base, native_scene::kDrawIndexed, 0, 0, 0, 0);
  }
}

// What the renderer's calls through the body's links did this frame.
struct LinkRecord {
  int finalize_calls = 0;
  bool finalized = false;
  bool scene_ready = false;
  int marker_applies = 0;
};
inline LinkRecord record;
inline std::uint32_t marker_meshes[2] = {};

inline BodyRenderOps RecordingBody() {
  BodyRenderOps o = MakeBodyRenderOps();
  o.finalize_render_owned_upper_body_internal = [] {
    const bool ok = FinalizeRenderOwnedUpperBodyInternal();
    ++record.finalize_calls;
    record.finalized = ok;
    return ok;
  };
  o.set_render_owned_scene_ready = [](bool ready) {
    record.scene_ready = ready;
    SetRenderOwnedSceneReady(ready);
  };
  o.apply_render_owned_upper_body_internal = [](std::uint32_t ctx, std::uint32_t mesh,
                                                float* rows, std::uint32_t count) {
    const bool written = ApplyRenderOwnedUpperBodyInternal(ctx, mesh, rows, count);
    if (written && (mesh == marker_meshes[kLeft] || mesh == marker_meshes[kRight])) {
      ++record.marker_applies;
    }
    return written;
  };
  return o;
}

// The eyes, the head position and the camera override a scripted begin
// hands the frame callback.
inline const EyeView* owned_eyes = nullptr;
inline V3 owned_head{};
inline native_scene::VrFrameRecord OwnedBegin(const qel::graphics::NativeGuestOutputRenderContext&,
                                              const float*, const float*, const float*, bool) {
  native_scene::VrFrameRecord r;
  if (owned_eyes == nullptr) return r;
  r.stereo = true;
  r.views_valid = true;
  r.eye_width = static_cast<float>(kEye);
  for (int eye = 0; eye < 2; ++eye) {
    std::memcpy(r.eyes[eye].view_proj.m, owned_eyes[eye].view_proj,
                sizeof(owned_eyes[eye].view_proj));
    r.eyes[eye].position[0] = owned_eyes[eye].position.x;
    r.eyes[eye].position[1] = owned_eyes[eye].position.y;
    r.eyes[eye].position[2] = owned_eyes[eye].position.z;
  }
  r.head_position[0] = owned_head.x;
  r.head_position[1] = owned_head.y;
  r.head_position[2] = owned_head.z;
  r.has_camera_override = true;
  r.camera_override = Translation(owned_head);
  return r;
}

// A turn of half a circle about the vertical: the headset faces away from
// the drawn skater's forward, as the player stands in the body.
inline Matrix HalfTurn() {
  Matrix m = kIdentityMatrix;
  m.m[0] = -1.0f;
  m.m[10] = -1.0f;
  return m;
}

// The body meshes draw nothing (one degenerate triangle): only the hand
// markers reach the image.
inline constexpr std::uint8_t kDegenerate[6] = {0, 0, 0, 0, 0, 0};

// The bones the arms' reach is measured from.
inline constexpr std::uint32_t kShoulder[2] = {13, 9};

class FrameRoadOwnedFixture : public FrameRoadPixelsFixture {
 protected:
  void SetUp() override {
    FrameRoadPixelsFixture::SetUp();
    if (HasFatalFailure()) return;
    record = LinkRecord{};
    RegisterBodyRenderOps(RecordingBody());
    Row().body->store(&OwnedBoneTransforms);
    AddHandParts();
    host_.snapshot.headPose = HalfTurn();
  }
  void TearDown() override {
    owned_eyes = nullptr;
    owned_draws.clear();
    FrameRoadPixelsFixture::TearDown();
  }

  // The two hand markers as parts of the first body model, over one hand
  // bone each, and the draws of the frame: both models, then the markers.
  void AddHandParts() {
    const std::uint32_t instances = rig_.instances();
    const std::uint32_t first_model = guest_.Read32(instances);
    const std::uint32_t first_key = guest_.Read32(instances + 4);
    const std::uint32_t second_key = guest_.Read32(instances + 40 + 4);
    const std::uint32_t old_parts = guest_.Read32(first_model + 36);
    const std::uint32_t old_count = guest_.Read16(first_model + 50);
    ASSERT_EQ(old_count, 1u) << "the standard skater's first model has one part";
    const std::uint32_t body_part = guest_.Read32(old_parts);
    std::uint32_t hand_part[2];
    for (int side = 0; side < 2; ++side) {
      hand_part[side] = rig_.WriteContext({static_cast<std::uint16_t>(kHands[side].bone)}, {});
      marker_meshes[side] = hand_part[side];
    }
    const std::uint32_t parts = rig_.Alloc(8 * 3 + 8);
    guest_.Write32(parts, body_part);
    guest_.Write32(parts + 8, hand_part[kLeft]);
    guest_.Write32(parts + 16, hand_part[kRight]);
    guest_.Write32(first_model + 36, parts);
    guest_.Write16(first_model + 50, 3);

    owned_draws.clear();
    const auto draw = [](std::uint32_t ctx, std::uint32_t mesh, std::uint32_t vb_obj,
                         std::uint32_t ib_obj, std::uint32_t data, int marker) {
      OwnedDraw d;
      d.ctx = ctx;
      d.mesh = mesh;
      d.vb_obj = vb_obj;
      d.ib_obj = ib_obj;
      d.data = data;
      d.marker = marker;
      return d;
    };
    // Both models over every slot of theirs, their buffer objects beside the
    // hands'; then each marker over its hand bone.
    owned_draws.push_back(draw(first_key, body_part, kHands[kLeft].vb_obj + 0x40,
                               kHands[kLeft].ib_obj + 0x40, kHandData + 0x200, -1));
    for (std::uint32_t b = 0; b < 80; ++b) owned_draws.back().sources.push_back(b);
    owned_draws.push_back(draw(second_key, second_key, kHands[kRight].vb_obj + 0x40,
                               kHands[kRight].ib_obj + 0x40, kHandData + 0x300, -1));
    for (std::uint32_t b = 80; b <= 130; ++b) owned_draws.back().sources.push_back(b);
    for (int side = 0; side < 2; ++side) {
      owned_draws.push_back(draw(first_key, hand_part[side], kHands[side].vb_obj,
                                 kHands[side].ib_obj, kHands[side].data, side));
      owned_draws.back().sources.push_back(kHands[side].bone);
    }
    // The body draws' vertices: a small triangle at the neck, on slot 0.
    for (const std::uint32_t data : {owned_draws[0].data, owned_draws[1].data}) {
      const V3 c{0.65f, 1.3f, 0.0f};
      const V3 v[3] = {c + V3{0.02f, 0, 0}, c + V3{-0.02f, 0, 0}, c + V3{0, 0.02f, 0}};
      for (std::uint32_t i = 0; i < 3; ++i) {
        const float p[3] = {v[i].x, v[i].y, v[i].z};
        for (std::uint32_t a = 0; a < 3; ++a) {
          guest_.Write32(data + 20 * i + 4 * a, std::bit_cast<std::uint32_t>(p[a]));
        }
        guest_.Write32(data + 20 * i + 12, 0xFF000000u);
        guest_.Write32(data + 20 * i + 16, 0);
      }
    }
  }

  // The draws waiting for their GPU draws, as the mesh hook leaves them.
  void QueueOwnedItems() {
    EmptyCaptureStore();
    native_scene::CaptureStore& store = native_scene::GetCaptureStore();
    std::lock_guard lock(store.mutex);
    for (const OwnedDraw& draw : owned_draws) {
      QueuePendingItem(store, draw.ctx, draw.mesh, draw.vb_obj, draw.ib_obj, draw.data,
                       draw.marker >= 0 ? HandRest(draw.marker) : V3{0.65f, 1.3f, 0.0f});
    }
  }

  // One guest frame of every draw; the palette must come back as the game
  // wrote it.
  void OwnedFrame() {
    rig_.WritePalette(GamePalette());
    QueueOwnedItems();
    const std::vector<std::uint8_t> before = PaletteBytes();
    PPCContext ctx{};
    ctx.r3 = rig_.instances();
    ctx.r4 = rig_.count();
    ctx.r5 = test::SkaterRig::kPalette;
    ctx.r6 = rig_.source_tables();
    Row().override_fn(ctx, guest_.base());
    EXPECT_EQ(PaletteBytes(), before) << "the guest palette kept a patch";

    std::vector<FrameEvent> events = {{FrameEventKind::kSceneDrawList, 0, 0, kView}};
    for (std::uint32_t i = 0; i < owned_draws.size(); ++i) {
      events.push_back({FrameEventKind::kRenderMesh, owned_draws[i].mesh, 0, i + 1});
    }
    native_scene::BuildFrameScene(guest_.base(), events.data(), events.size());
    host_.AdvanceNs(16'666'667);
    fake_ticks.fetch_add(166'667);
  }

  // The published scene through the frame callback once, on the render
  // thread: false when the callback declined the frame (then `shot` is left
  // alone).
  bool RenderOwned(Shot& shot) {
    bool drawn = false;
    render_thread_->Run([&] { drawn = RenderOwnedHere(shot); });
    return drawn;
  }
  // What the render thread's body state holds, read there.
  template <class F> auto OnRenderThread(F read) {
    decltype(read()) value{};
    render_thread_->Run([&] { value = read(); });
    return value;
  }
  // The arms' shoulders and wrists where the render-owned body now stands.
  void ArmPoints(V3 (&shoulder)[2], V3 (&wrist)[2]) {
    for (int side = 0; side < 2; ++side) {
      const auto s = OnRenderThread([&] { return GetRenderBonePosition(kShoulder[side]); });
      const auto w = OnRenderThread([&] { return GetRenderBonePosition(kHands[side].bone); });
      shoulder[side] = {s[0], s[1], s[2]};
      wrist[side] = {w[0], w[1], w[2]};
    }
  }
  // The lift of the drawn upper body over the solved hand: the body lifts
  // it on foot.
  V3 DrawnLift() {
    const bool on_foot = OnRenderThread([] { return ThreadBodyState().frame.on_foot; });
    return {0, on_foot ? 0.075f : 0.0f, 0};
  }
  // The frame callback's frame, here on the render thread; its begin the
  // scripted one unless `scripted_begin_` is off.
  bool RenderOwnedHere(Shot& shot) {
    const auto scene = native_scene::GetPublishedFrameScene();
    if (scene == nullptr) {
      ADD_FAILURE() << "no published scene";
      return false;
    }
    EXPECT_EQ(scene->items.size(), owned_draws.size());
    float colours[2][3] = {};
    for (const DrawItem& item : scene->items) {
      bool marker = false;
      for (int side = 0; side < 2; ++side) {
        if (item.mesh != marker_meshes[side]) continue;
        native_scene::DebugMeshColor(item.mesh, colours[side]);
        MakeResident(item);
        marker = true;
      }
      if (!marker) MakeResidentDegenerate(item);
    }
    if (scripted_begin_) {
      native_scene::VrFrameLink link;
      link.begin = &OwnedBegin;
      native_scene::RegisterVrFrameLink(link);
    }
    native_scene::QueueMeshPrewarm(guest_.base(), marker_meshes[kLeft]);
    record.finalize_calls = 0;
    record.finalized = false;
    record.marker_applies = 0;
    const qel::graphics::NativeGuestOutputRenderContext* context =
        harness_->BeginFrame(2 * kEye, kEye);
    if (context == nullptr) {
      ADD_FAILURE() << "no frame";
      return false;
    }
    const qel::graphics::NativeGuestOutputRenderContext ended = *context;
    if (!native_scene::RenderScene(*context, nullptr)) {
      harness_->EndFrame();
      FrameEnded(ended, false);
      return false;
    }
    shot = Analyse(harness_->EndFrame({{context->output, nrhi::ResourceState::kGuestOutput}}),
                   colours);
    FrameEnded(ended, true);
    return true;
  }

  void MakeResidentDegenerate(const DrawItem& item) {
    if (GpuState().mesh_store.count(item.mesh) != 0) return;
    DrawItem decode = item;
    decode.ib_count = 3;
    native_scene::MeshEntry entry;
    ASSERT_TRUE(
        native_scene::DecodeMesh(device_, guest_.base(), decode, entry, nullptr, kDegenerate));
    entry.fingerprint = item.fp;
    GpuState().mesh_store[item.mesh] = std::move(entry);
  }

  bool scripted_begin_ = true;
  ScopedScalar<bool> ik_{FLAGS_sorvane_vr_body_ik_storage_(), true};
  ScopedScalar<bool> owned_{FLAGS_sorvane_vr_render_owned_upper_body_storage_(), true};
};

}  // namespace sorvane::vr::body_ik::road
