// The road's frame with the render-owned upper body: the stand-in draws the
// skater's two body models and its two hand markers (parts of the first
// model, one hand bone each), the frame callback's VR presentation opens
// the scene-ready gate once the body's meshes are stable, and from then on
// the body solved on the render side poses the markers' palettes in the
// item draw. A scripted controller move must move the left marker in the
// very frame it was scripted for.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "frame_road_pixels.h"
#include "program_thread.h"
#include "vr/body/body_links.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/torso_head_follow.h"

namespace sorvane::vr::body_ik {
namespace {

using namespace road;
using qel::test::ScopedScalar;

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
std::vector<OwnedDraw> owned_draws;

// The stand-in for the game's routine, as the fixture's, but over every draw
// of the skater: each draw's palette slots in rows from c4.
void OwnedBoneTransforms(PPCContext&, std::uint8_t* base) {
  ++game_calls;
  native_scene::NotePfxBank(base, 0, 0x4000, kVs, kFetch);
  WriteRow(kVs + 0, 0.5f, 0, 0, -0.325f);
  WriteRow(kVs + 16, 0, 0.89f, 0, -1.6f);
  WriteRow(kVs + 32, 0, 0, 0.5f, 0);
  WriteRow(kVs + 48, 0, 0, 1e-4f, 1);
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
LinkRecord record;
std::uint32_t marker_meshes[2] = {};

BodyOperations RecordingBody() {
  BodyOperations o = RealBodyOperations();
  o.finalize_render_owned_upper_body = [] {
    const bool ok = FinalizeRenderOwnedUpperBodyInternal();
    ++record.finalize_calls;
    record.finalized = ok;
    return ok;
  };
  o.set_render_owned_scene_ready = [](bool ready) {
    record.scene_ready = ready;
    SetRenderOwnedSceneReady(ready);
  };
  o.apply_render_owned_upper_body = [](std::uint32_t ctx, std::uint32_t mesh, float* rows,
                                       std::uint32_t count) {
    const bool written = ApplyRenderOwnedUpperBodyInternal(ctx, mesh, rows, count);
    if (written && (mesh == marker_meshes[kLeft] || mesh == marker_meshes[kRight])) {
      ++record.marker_applies;
    }
    return written;
  };
  return o;
}

// The eyes, the head position and the camera override the bridge's begin
// hands the frame callback.
const EyeView* owned_eyes = nullptr;
V3 owned_head{};
native_scene::VrFrameRecord OwnedBegin(const qel::graphics::NativeGuestOutputRenderContext&,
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
Matrix HalfTurn() {
  Matrix m = kIdentityMatrix;
  m.m[0] = -1.0f;
  m.m[10] = -1.0f;
  return m;
}

// The body meshes draw nothing (one degenerate triangle): only the hand
// markers reach the image.
constexpr std::uint8_t kDegenerate[6] = {0, 0, 0, 0, 0, 0};

class FrameRoadRenderOwnedTest : public FrameRoadPixelsFixture {
 protected:
  void SetUp() override {
    FrameRoadPixelsFixture::SetUp();
    if (HasFatalFailure()) return;
    record = LinkRecord{};
    operations_ = RecordingBody();
    SetBodyOperationsForTesting(&operations_);
    Row().body->store(&OwnedBoneTransforms);
    AddHandParts();
    host_.snapshot.headPose = HalfTurn();
  }
  void TearDown() override {
    owned_eyes = nullptr;
    owned_draws.clear();
    SetBodyOperationsForTesting(nullptr);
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
    native_scene::ResetCaptureStoreForTesting();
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

    std::vector<FrameEvent> events = {{1, 0, 0, kView}};
    for (std::uint32_t i = 0; i < owned_draws.size(); ++i) {
      events.push_back({0, owned_draws[i].mesh, 0, i + 1});
    }
    native_scene::ResetFrameSceneSlotForTesting();
    native_scene::BuildFrameScene(guest_.base(), events.data(), events.size());
    host_.AdvanceNs(16'666'667);
    fake_ticks.fetch_add(166'667);
  }

  // The published scene through the frame callback once, on the render
  // thread: false when the callback declined the frame (then `shot` is left
  // alone).
  bool RenderOwned(Shot& shot) {
    bool drawn = false;
    render_thread_.Run([&] { drawn = RenderOwnedHere(shot); });
    return drawn;
  }
  // What the render thread's body state holds, read there.
  template <class F> auto OnRenderThread(F read) {
    decltype(read()) value{};
    render_thread_.Run([&] { value = read(); });
    return value;
  }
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
    native_scene::VrFrameLink link;
    link.begin = &OwnedBegin;
    native_scene::RegisterVrFrameLink(link);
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
    if (!native_scene::RenderScene(*context, nullptr)) {
      harness_->EndFrame();
      return false;
    }
    shot = Analyse(harness_->EndFrame({{context->output, nrhi::ResourceState::kGuestOutput}}),
                   colours);
    return true;
  }

  void MakeResidentDegenerate(const DrawItem& item) {
    if (gpu_state.mesh_store.count(item.mesh) != 0) return;
    DrawItem decode = item;
    decode.ib_count = 3;
    native_scene::MeshEntry entry;
    ASSERT_TRUE(
        native_scene::DecodeMesh(device_, guest_.base(), decode, entry, nullptr, kDegenerate));
    entry.fingerprint = item.fp;
    gpu_state.mesh_store[item.mesh] = std::move(entry);
  }

  BodyOperations operations_;
  // The renderer's "GPU Commands" thread: the frame callback, and the reads
  // of that thread's body state.
  ProgramThread render_thread_;
  ScopedScalar<bool> ik_{FLAGS_sorvane_vr_body_ik_storage_(), true};
  ScopedScalar<bool> owned_{FLAGS_sorvane_vr_render_owned_upper_body_storage_(), true};
};

// The eyes 0.8 above `centre`, looking down, their right axis along +x.
void AimEyes(V3 centre, EyeView (&eyes)[2]) {
  const V3 right{1, 0, 0};
  const V3 forward{0, -1, 0};
  const V3 up = Cross(forward, right);
  const V3 head = centre - forward * 0.8f;
  eyes[0] = MakeEye(head - right * kHalfIpd, right, up, forward);
  eyes[1] = MakeEye(head + right * kHalfIpd, right, up, forward);
}

TEST_F(FrameRoadRenderOwnedTest, TheSolvedHandsMoveTheMarkersInTheirOwnFrame) {
  // The headset 0.3 above the drawn chest; the body's frame anchor is its
  // position, unrotated, so a controller pose is its world point less it.
  const V3 lift{0, kLift, 0};
  const V3 head = V3{0.65f, 1.3f, 0.0f} + lift + V3{0, 0.3f, 0};
  owned_head = head;
  EyeView eyes[2];
  AimEyes((HandRest(kLeft) + HandRest(kRight)) * 0.5f + lift, eyes);
  owned_eyes = eyes;
  host_.snapshot.leftHandValid = false;
  host_.snapshot.rightHandValid = false;

  // The gate opens within 30 frames, and the body is finalized in one of
  // them; every later frame below finalizes it too.
  Shot shot;
  int open_frame = -1;
  for (int frame = 0; frame < 30 && open_frame < 0; ++frame) {
    OwnedFrame();
    RenderOwned(shot);
    if (record.scene_ready && record.finalized) open_frame = frame;
  }
  ASSERT_GE(open_frame, 0) << "scene ready " << record.scene_ready << ", finalize calls "
                           << record.finalize_calls;

  // The controllers' targets, within the arms' reach where the body now
  // stands: seven tenths of the way from each shoulder to its wrist with
  // the arms untracked, a little lower; the move keeps the left one within
  // reach.
  constexpr std::uint32_t kShoulder[2] = {13, 9};
  V3 target[2];
  const V3 shift{0.1f, 0, 0};
  for (int side = 0; side < 2; ++side) {
    const auto s = OnRenderThread([&] { return GetRenderBonePosition(kShoulder[side]); });
    const auto w = OnRenderThread([&] { return GetRenderBonePosition(kHands[side].bone); });
    const V3 shoulder{s[0], s[1], s[2]};
    const V3 wrist{w[0], w[1], w[2]};
    target[side] = shoulder + (wrist - shoulder) * 0.7f + V3{0, -0.05f, 0};
    if (side == kLeft) {
      ASSERT_LT(Len(target[side] + shift - shoulder), 0.9f * Len(wrist - shoulder));
    }
  }
  host_.snapshot.leftHandValid = true;
  host_.snapshot.rightHandValid = true;
  host_.snapshot.leftHandPose = Translation(target[kLeft] - head);
  host_.snapshot.rightHandPose = Translation(target[kRight] - head);
  // The move along the eyes' right axis keeps each eye's depth of the hand.
  AimEyes((target[kLeft] + target[kRight]) * 0.5f, eyes);

  for (int frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    OwnedFrame();
    ASSERT_TRUE(RenderOwned(shot));
    EXPECT_TRUE(record.scene_ready);
    EXPECT_EQ(record.finalize_calls, 1);
    EXPECT_TRUE(record.finalized);
    // Both markers' palettes are the solved body's.
    EXPECT_EQ(record.marker_applies, 2);
  }
  const Shot before = shot;
  ExpectMarkers(before);
  // The markers stand on the targets, lifted as the body lifts its upper
  // body on foot; the hand point is not quite the markers' centre.
  const bool on_foot = OnRenderThread([] { return ThreadBodyState().frame.on_foot; });
  const V3 drawn_lift{0, on_foot ? 0.075f : 0.0f, 0};
  for (int eye = 0; eye < 2; ++eye) {
    for (int side = 0; side < 2; ++side) {
      const Pixel want = Project(eyes[eye], target[side] + drawn_lift);
      const Pixel got = before.marker[eye][side].centre;
      EXPECT_NEAR(got.x, want.x, 4.0) << "eye " << eye << " side " << side;
      EXPECT_NEAR(got.y, want.y, 4.0) << "eye " << eye << " side " << side;
    }
  }

  // The move scripted for the next frame shows in that frame.
  host_.snapshot.leftHandPose = Translation(target[kLeft] + shift - head);
  OwnedFrame();
  Shot after;
  ASSERT_TRUE(RenderOwned(after));
  EXPECT_TRUE(record.finalized);
  ExpectMarkers(after);
  const V3 start_hand = target[kLeft] + drawn_lift;
  const Pixel from[2] = {Project(eyes[0], start_hand), Project(eyes[1], start_hand)};
  const Pixel to[2] = {Project(eyes[0], start_hand + shift), Project(eyes[1], start_hand + shift)};
  ExpectLeftMoved(before, after, from, to, 2.0);
  // The move is one the eyes see: some 30 pixels at 0.8 m.
  EXPECT_GT(std::fabs(after.marker[0][kLeft].centre.x - before.marker[0][kLeft].centre.x), 20.0);
  EXPECT_GT(game_calls, 0);
}

}  // namespace
}  // namespace sorvane::vr::body_ik
