// The frame scene assembly over capture events in a guest address space: the
// main view and its portrait passes, static world items (drops, deferral,
// the occlusion stagger), dynamic items and their merge, the camera with
// the VR view and the wide output, the slow-frame line, the shadow-pass
// history and the portrait publish skip.

#include "scene/frame/frame_scene_build.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "capture/capture_state.h"
#include "capture/recording/capture_store.h"
#include "capture/recording/draw_completion.h"
#include "capture/renderer_link.h"
#include "capture/scene_frame.h"
#include "capture/hooks/scene_link.h"
#include "capture/hooks/scene_switch.h"
#include "capture_state_fixture.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/kernel/guest_presence.h"
#include "capture/stores/prewarm_queue.h"
#include "qel_test/log_capture.h"
#include "qel_test/poll.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/temp_dir.h"
#include "scene/body_query_link.h"
#include "capture/recording/draw_recording.h"
#include "capture/recording/recording_state.h"
#include "scene/frame/camera_sampler.h"
#include "scene/frame/captured_constants.h"
#include "scene/frame/drone_camera.h"
#include "scene/diagnostics/native_diagnostics.h"
#include "scene/overlay_publication.h"
#include "scene/pose_ring.h"
#include "scene/scene_clock.h"
#include "scene/diagnostics/scene_recording.h"
#include "scene/frame/scene_state.h"
#include "scene/diagnostics/signal_recordings.h"
#include "scene/vr_camera_link.h"

namespace sorvane::native_scene {
namespace {

using native_render::FrameEvent;
using native_render::FrameEventKind;

// SetUp commits 0x20000 bytes from here, which takes in the views, the cameras at +0x10000 and the
// payload at +0x18000. New fixed addresses must stay below 0x40720000.
constexpr std::uint32_t kView = 0x40700000;
constexpr std::uint32_t kPortraitView = 0x40700100;
constexpr std::uint32_t kCamera = 0x40710000;
constexpr std::uint32_t kPortraitCamera = 0x40710400;
// Outside the committed range, so reading through it faults. Tests use it both as a view record
// and as a mesh context.
constexpr std::uint32_t kUncommitted = 0x50000000;
// Views whose projections fail a test before the aspect test.
constexpr std::uint32_t kNanView = 0x40700200;
constexpr std::uint32_t kNanCamera = 0x40710800;
constexpr std::uint32_t kTinyView = 0x40700300;
constexpr std::uint32_t kTinyCamera = 0x40710C00;
// Vertex and index bytes of items, in the committed range.
constexpr std::uint32_t kPayload = 0x40718000;

std::atomic<std::uint64_t> fake_ticks{0};
std::uint64_t FakeTicks() { return fake_ticks.load(); }
// The clock runs at 10 MHz, so a millisecond is 10,000 ticks, and 4.4 ms adds 44,000. Fractions of
// a tick are cut off.
void AdvanceMs(double ms) { fake_ticks.fetch_add(std::uint64_t(ms * 10'000)); }

// Spies of the links.
std::vector<std::uint32_t> covered;
bool CoveredDraws(std::vector<std::uint32_t>& out) {
  out = covered;
  return true;
}
bool vr_active = false;
float vr_view[16];
std::uint32_t vr_camera_asked = 0;
// The camera is noted before the answer is decided, so a test can check which camera was asked
// about even when no VR view is given.
bool OverriddenView(std::uint32_t camera, float (&out)[16]) {
  vr_camera_asked = camera;
  if (!vr_active) return false;
  std::memcpy(out, vr_view, sizeof(out));
  return true;
}
int anchor_calls = 0;
double anchor_time = 0, anchor_window = 0;
void PublishAnchor(double t, double window) {
  ++anchor_calls;
  anchor_time = t;
  anchor_window = window;
}
// Leaves the view-projection and the camera position alone and fills in just the pose. The time
// 7.5 is far from the scene clock's 1000 s, so a mix-up of play time and clock would show.
bool Smooth(const float (&)[16], const float (&)[16], float (&)[16], float (&)[3], double,
            CameraPose& pose) {
  pose.time = 7.5;
  pose.position[0] = 4.0f;
  pose.position[1] = 5.0f;
  pose.position[2] = 6.0f;
  return true;
}
// A smoother whose pose is turned a quarter about the vertical axis.
bool SmoothTurned(const float (&view)[16], const float (&proj)[16], float (&view_proj)[16],
                  float (&cam)[3], double now_s, CameraPose& pose) {
  Smooth(view, proj, view_proj, cam, now_s, pose);
  // Half of the 90 degree turn goes into the quaternion: sin 45 and cos 45 are both sqrt(0.5), as
  // the y and w parts.
  pose.rotation[1] = std::sqrt(0.5f);
  pose.rotation[3] = std::sqrt(0.5f);
  return true;
}
long long FixedSeconds() { return 1700000000; }
std::atomic<int> sampler_launches{0};
void CountSamplerLaunch() { sampler_launches.fetch_add(1); }
bool RenderNative(const qel::graphics::NativeGuestOutputRenderContext&, void*) { return true; }

// A test puts items into the capture store with Capture, names them by key in Dynamic events, and
// hands the event list to Build. The result is read from the published scene and the counters.
// World items take another way: their objects are written to image_, which Load must place in
// guest memory before a build refers to them.
class FrameSceneBuildTest : public test::CaptureStateTest {
 protected:
  void SetUp() override {
    CaptureStateTest::SetUp();
    ResetAll();
    fake_ticks = 10'000'000ull * 1000;
    SetSceneTickSourceForTesting(&FakeTicks, 10'000'000);
    covered.clear();
    vr_active = false;
    anchor_calls = 0;
    RendererLink link;
    link.get_native_covered_draws = &CoveredDraws;
    RegisterRendererLink(link);
    VrCameraLink vr;
    vr.get_overridden_view_matrix = &OverriddenView;
    RegisterVrCameraLink(vr);
    RegisterBodyQueryLink({&PublishAnchor});
    // Gameplay is on by default. Outside it, a small scene made of characters alone is not
    // published, so cases about that have to switch it off themselves.
    qel::kernel::guest_presence::NotifyContext(0, 0x8001, 1);
    space_.Commit(kView, 0x20000);
    // The second scale over the first is the aspect: 1.78 for the main view, 1.0 for the portrait.
    // The other two cameras have a first scale of NaN or 1e-7.
    WriteCamera(kView, kCamera, 1.0f, 1.78f);
    WriteCamera(kPortraitView, kPortraitCamera, 1.0f, 1.0f);
    WriteCamera(kNanView, kNanCamera, std::numeric_limits<float>::quiet_NaN(), 1.78f);
    WriteCamera(kTinyView, kTinyCamera, 1e-7f, 0.0f);
  }
  void TearDown() override {
    RegisterRendererLink({});
    RegisterVrCameraLink({});
    RegisterBodyQueryLink({});
    qel::graphics::SetNativeGuestOutputRenderer(nullptr, nullptr);
    qel::graphics::SetNativeGuestOutputWideAspect(0.0);
    qel::kernel::guest_presence::NotifyContext(0, 0x8001, 0);
    SetSceneTickSourceForTesting(nullptr, 0);
    ResetAll();
    CaptureStateTest::TearDown();
  }
  // Also called between the cases of one test, where the links and the fake clock from SetUp are
  // not installed again. It takes any waiting history reset request too, so that request cannot
  // clear the history of a later build.
  static void ResetAll() {
    ResetSceneStateForTesting();
    // The guest camera, unless a case smooths.
    SetCameraSmootherForTesting(nullptr);
    SetCamSamplerLauncherForTesting(nullptr);
    ResetCaptureStateForTesting();
    GetPoseRingStore().clear();
    (void)TakeSceneHistoryResetRequest();
  }

  // A view record pointing at a camera with projection m00, m11 (w 1 at
  // +140), view = a translation by (-1, -2, -3) (the camera at (1, 2, 3)),
  // and view-projection rows 100 + i.
  void WriteCamera(std::uint32_t view, std::uint32_t camera, float m00, float m11) {
    space_.Write32(view + kViewCamera, camera);
    const float v[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -1, -2, -3, 1};
    float p[16] = {};
    p[0] = m00;
    p[5] = m11;
    p[10] = 1.0f;
    p[11] = 1.0f;
    for (int i = 0; i < 16; ++i) {
      WriteFloat(camera + kCameraView + 4 * i, v[i]);
      WriteFloat(camera + kCameraProjection + 4 * i, p[i]);
      WriteFloat(camera + kCameraViewProj + 4 * i, 100.0f + float(i));
    }
  }

  // Appends a captured dynamic item; its 1-based capture key.
  static std::uint32_t Capture(const CapturedItem& item) {
    // The key is the list's size after the append, so the first item gets 1 and 0 names no item.
    // The lock is held over both steps, so the size read belongs to this item.
    CaptureStore& store = GetCaptureStore();
    std::lock_guard lock(store.mutex);
    store.items.push_back(item);
    return std::uint32_t(store.items.size());
  }
  // The mesh address follows from the context, so two items with the same ctx also share a mesh,
  // which the merge depends on. `indices` sets how much an item draws.
  static CapturedItem Item(std::uint32_t ctx, std::uint32_t indices = 3, std::uint8_t fam = 0) {
    CapturedItem item;
    item.ctx = ctx;
    item.mesh = ctx + 0x100;
    item.fam = fam;
    item.draws.push_back({4, 0, 0, indices});
    return item;
  }

  void Build(const std::vector<FrameEvent>& events) {
    BuildFrameScene(base(), events.data(), events.size());
  }
  // Shares its event kind with World. The main view has context 0 and list 0, while a world item
  // names its context and the main scene list.
  static FrameEvent MainView() { return {FrameEventKind::kSceneDrawList, 0, 0, kView}; }
  static FrameEvent Dynamic(std::uint32_t ctx, std::uint32_t key) {
    return {FrameEventKind::kRenderMesh, ctx, 0, key};
  }

  // A MeshContext over a mesh with `elements`, one draw range of 3 indices
  // and a world holder.
  std::uint32_t WriteContext(const std::vector<test::ElementSpec>& elements, std::uint8_t stride,
                             std::uint32_t* mesh_out = nullptr) {
    test::MeshSpec spec;
    spec.elements = elements;
    spec.stride = stride;
    const test::MeshObjects mesh = test::WriteMesh(image_, spec);
    const std::uint32_t holder = image_.Alloc(4);
    image_.Write32(holder, mesh.mesh);
    const std::uint32_t ranges = image_.Alloc(32);
    image_.Write32(ranges, 4);
    image_.Write32(ranges + 12, 3);
    const std::uint32_t skinning = image_.Alloc(0x48);
    image_.Write32(skinning + 0x44, 1);
    const std::uint32_t ctx = image_.Alloc(0x50);
    image_.Write32(ctx, holder);
    image_.Write32(ctx + 0x04, skinning);
    image_.Write16(ctx + 0x38, 1);
    image_.Write32(ctx + 0x48, ranges);
    const std::uint32_t world = image_.Alloc(0xE0);
    // The world matrix sits at +0xA0 in its holder and moves the item 5 along x, the translation
    // being in the last row.
    const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 0, 0, 1};
    for (int i = 0; i < 16; ++i) image_.WriteFloat(world + 0xA0 + 4 * i, m[i]);
    image_.Write32(ctx + 0x30, world);
    if (mesh_out) *mesh_out = mesh.mesh;
    return ctx;
  }
  std::uint32_t WriteStaticContext(std::uint32_t* mesh = nullptr) {
    return WriteContext({{0, test::kFormatFloat3, test::kUsagePosition}}, 12, mesh);
  }
  static FrameEvent World(std::uint32_t ctx) {
    return {FrameEventKind::kSceneDrawList, ctx, kMainSceneListOffset, kView};
  }
};

TEST_F(FrameSceneBuildTest, PublishesOnlyWithAQualifyingMainView) {
  struct Case {
    const char* name;
    std::vector<FrameEvent> views;
    bool published;
    std::uint64_t portrait_views;
  };
  const Case cases[] = {
      {"no view", {}, false, 0},
      {"view record 0", {{FrameEventKind::kSceneDrawList, 0, 0, 0}}, false, 0},
      {"faulting view record", {{FrameEventKind::kSceneDrawList, 0, 0, kUncommitted}}, false, 0},
      {"portrait only", {{FrameEventKind::kSceneDrawList, 0, 0, kPortraitView}}, false, 1},
      {"portrait, then the main view",
       {{FrameEventKind::kSceneDrawList, 0, 0, kPortraitView}, MainView()},
       true,
       1},
      // Views failing an earlier test than the aspect are no portrait passes.
      {"m00 NaN", {{FrameEventKind::kSceneDrawList, 0, 0, kNanView}}, false, 0},
      {"m00 1e-7, m11 0", {{FrameEventKind::kSceneDrawList, 0, 0, kTinyView}}, false, 0},
      {"m00 NaN, then the main view",
       {{FrameEventKind::kSceneDrawList, 0, 0, kNanView}, MainView()},
       true,
       0},
      {"main view", {MainView()}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAll();
    std::vector<FrameEvent> events = c.views;
    // Every case carries a valid dynamic item, so a missing publication is due to the view and not
    // to an empty scene.
    events.push_back(Dynamic(0x1234, Capture(Item(0x1234))));
    Build(events);
    const auto scene = GetPublishedFrameScene();
    EXPECT_EQ(scene != nullptr, c.published);
    EXPECT_EQ(scene_build_stats().portrait_views.load(), c.portrait_views);
    // Timing moves on every build, published or not.
    EXPECT_EQ(scene_build_stats().build_count.load(), 1u);
    if (scene) {
      // In the case with both views this shows that the VR link was asked about the main view's
      // camera, not the portrait's, although the portrait came first.
      EXPECT_EQ(vr_camera_asked, kCamera);
    }
  }
}

TEST_F(FrameSceneBuildTest, ACharacterOnlySceneOutsideGameplayIsSkippedWithoutAGeneration) {
  struct Case {
    const char* name;
    std::uint32_t gameplay;
    int items;
    std::uint8_t fam;
    bool published;
  };
  // Up to 48 characters are taken for a portrait scene and skipped; the 49th makes it a real one.
  // In the third case item 1 alone is no character, and that is enough to publish.
  const Case cases[] = {
      {"characters outside gameplay", 0, 48, 1, false},
      {"49 characters", 0, 49, 1, true},
      {"a non-character item", 0, 2, 0, true},
      {"in gameplay", 1, 4, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAll();
    qel::kernel::guest_presence::NotifyContext(0, 0x8001, c.gameplay);
    std::vector<FrameEvent> events = {MainView()};
    for (int i = 0; i < c.items; ++i) {
      const std::uint32_t ctx = 0x10000 + 16 * std::uint32_t(i);
      events.push_back(Dynamic(ctx, Capture(Item(ctx, 3, i == 1 ? c.fam : 1))));
    }
    Build(events);
    EXPECT_EQ(GetPublishedFrameScene() != nullptr, c.published);
    EXPECT_EQ(scene_build_stats().portrait_publish_skipped.load(), c.published ? 0u : 1u);
    // The skipped frame took no generation: the next publication is the first.
    qel::kernel::guest_presence::NotifyContext(0, 0x8001, 1);
    Build({MainView(), Dynamic(1, Capture(Item(0x99)))});
    ASSERT_NE(GetPublishedFrameScene(), nullptr);
    // A published first build used generation 1, so this one gets 2. A skipped build must leave
    // the number unused, hence 1.
    EXPECT_EQ(GetPublishedFrameScene()->generation, c.published ? 2u : 1u);
  }
}

TEST_F(FrameSceneBuildTest, MergesAContextDrawnTwiceByTheTable) {
  // `o` is the item already in the list and `n` the new capture. `more` means that n draws more
  // indices, and `same` that both use the same mesh.
  struct Case {
    bool n_caster, o_caster, more, same;
    enum { kCopy, kKeep, kPoseFromN, kPoseFromO } result;
  };
  // The capture that draws more supplies the geometry, and a tie keeps o. When the mesh is the
  // same and one of the two is a caster while the other is not, the pose comes from the non-caster
  // copy. So a larger caster gives its geometry but takes o's pose, and a smaller non-caster gives
  // its pose alone.
  const Case cases[] = {
      {false, true, true, false, Case::kCopy},  {false, true, false, true, Case::kPoseFromN},
      {false, true, false, false, Case::kKeep}, {false, false, true, true, Case::kCopy},
      {false, false, false, true, Case::kKeep}, {true, true, true, true, Case::kCopy},
      {true, true, false, true, Case::kKeep},   {true, false, false, true, Case::kKeep},
      {true, false, true, false, Case::kCopy},  {true, false, true, true, Case::kPoseFromO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "N caster " << c.n_caster << " O caster " << c.o_caster
                                    << " more " << c.more << " same " << c.same);
    CapturedItem o = Item(0x40, 6);
    o.caster = c.o_caster;
    o.bones = {1.0f};
    o.world[12] = 1.0f;
    o.char_lighting[0][0] = 1.0f;
    o.diffuse = 11;
    CapturedItem n = Item(0x40, c.more ? 9 : 6);
    n.caster = c.n_caster;
    // A different mesh address is what makes the two not the same; the contexts stay equal.
    if (!c.same) n.mesh += 4;
    n.bones = {2.0f};
    n.world[12] = 2.0f;
    n.char_lighting[0][0] = 2.0f;
    n.diffuse = 22;
    MergeDynamicItem(o, n);
    const bool geometry_from_n = c.result == Case::kCopy || c.result == Case::kPoseFromO;
    const bool pose_from_n = c.result == Case::kCopy || c.result == Case::kPoseFromN;
    EXPECT_EQ(o.diffuse, geometry_from_n ? 22u : 11u);
    EXPECT_EQ(o.bones[0], pose_from_n ? 2.0f : 1.0f);
    EXPECT_EQ(o.world[12], pose_from_n ? 2.0f : 1.0f);
    EXPECT_EQ(o.char_lighting[0][0], pose_from_n ? 2.0f : 1.0f);
    const bool cleared = c.result == Case::kPoseFromN || c.result == Case::kPoseFromO;
    // A result mixed from both copies counts as a non-caster. When a whole item is kept or copied,
    // its own flag goes with it.
    EXPECT_EQ(o.caster, cleared ? 0 : (geometry_from_n ? c.n_caster : c.o_caster));
  }
  // Through the assembly: the same context twice publishes one item.
  CapturedItem caster = Item(0x40, 9);
  caster.caster = 1;
  // The caster draws 9 indices and the second capture 6 with the same mesh, the pose-from-N row of
  // the table: the larger geometry stays and just one item is published.
  Build({MainView(), Dynamic(0x40, Capture(caster)), Dynamic(0x40, Capture(Item(0x40, 6)))});
  ASSERT_NE(GetPublishedFrameScene(), nullptr);
  EXPECT_EQ(GetPublishedFrameScene()->items.size(), 1u);
  EXPECT_EQ(scene_build_stats().merged.load(), 1u);
}

TEST_F(FrameSceneBuildTest, AFrameBuiltIntoAReleasedListPublishesWhatAFreshBuildDoes) {
  // Frame 1: six dynamic items and a world item; frame 2: two others and
  // the world item. Without retention, which would add frame 1's items.
  qel::test::ScopedSetting no_retention("sorvane_native_render_scene_retain_offscreen", "false");
  const std::uint32_t world = WriteStaticContext();
  Load(image_);
  const auto first_frame = [&] {
    std::vector<FrameEvent> events = {MainView(), World(world)};
    for (std::uint32_t i = 0; i < 6; ++i) {
      CapturedItem item = Item(0x100 + 0x10 * i, 3 + i);
      item.world[12] = float(i);
      events.push_back(Dynamic(item.ctx, Capture(item)));
    }
    Build(events);
  };
  const auto second_frame = [&] {
    CapturedItem a = Item(0x400, 12);
    a.bones = {1.0f, 2.0f};
    CapturedItem b = Item(0x410, 5);
    b.diffuse = 9;
    Build({MainView(), Dynamic(a.ctx, Capture(a)), World(world), Dynamic(b.ctx, Capture(b))});
  };
  const auto published = [] {
    const std::shared_ptr<const FrameScene> scene = GetPublishedFrameScene();
    return scene ? scene->items : std::vector<DrawItem>{};
  };

  // The same frames with every scene still held: each build takes a new
  // list.
  std::vector<std::shared_ptr<const FrameScene>> held;
  first_frame();
  // Holding the scene keeps its item list alive, so the following builds cannot take it back and
  // must fill new ones. That makes the third frame the reference.
  held.push_back(GetPublishedFrameScene());
  first_frame();
  held.push_back(GetPublishedFrameScene());
  second_frame();
  // A copy by value, which survives the release of the held scenes and the reset below.
  const std::vector<DrawItem> fresh = published();
  ASSERT_EQ(fresh.size(), 3u);
  held.clear();

  ResetAll();
  first_frame();
  ASSERT_EQ(published().size(), 7u);
  // Keeps just the address. A shared pointer kept here would hold the scene and prevent the reuse
  // under test.
  const DrawItem* first_list = GetPublishedFrameScene()->items.data();
  first_frame();   // the first frame's list released by the slot
  second_frame();  // and filled again
  // The third build has the list of the first one again. Its three items fit the room left by
  // seven, so the storage does not move and the addresses can be compared.
  EXPECT_EQ(GetPublishedFrameScene()->items.data(), first_list);
  const std::vector<DrawItem> reused = published();
  ASSERT_EQ(reused.size(), fresh.size());
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    SCOPED_TRACE(i);
    const DrawItem& want = fresh[i];
    const DrawItem& got = reused[i];
    // The fixed block field by field: its spans between the padding bytes,
    // which a copy need not carry.
    const std::size_t spans[][2] = {
        {0, offsetof(DrawItem, fam) + 1},
        {offsetof(DrawItem, char_lighting), offsetof(DrawItem, decal_tileable) + 1},
        {offsetof(DrawItem, decal_art), offsetof(DrawItem, dynobj_kind) + 1},
        {offsetof(DrawItem, specular_tex), offsetof(DrawItem, split_masked) + 1}};
    // Each pair is a start offset and an end offset one past the last field's byte. A field added
    // to the item between two spans would not be compared here.
    for (const auto& span : spans) {
      SCOPED_TRACE(span[0]);
      const auto* g = reinterpret_cast<const unsigned char*>(&got);
      const auto* w = reinterpret_cast<const unsigned char*>(&want);
      EXPECT_EQ(std::memcmp(g + span[0], w + span[0], span[1] - span[0]), 0);
    }
    // The lists are compared by content: items of the earlier frame had other bones and draw
    // counts, and anything left over from them would show here.
    EXPECT_EQ(got.bones, want.bones);
    EXPECT_EQ(got.fp, want.fp);
    EXPECT_EQ(std::memcmp(got.world, want.world, sizeof(got.world)), 0);
    EXPECT_EQ(std::memcmp(got.bounds_min, want.bounds_min, sizeof(got.bounds_min)), 0);
    EXPECT_EQ(std::memcmp(got.bounds_max, want.bounds_max, sizeof(got.bounds_max)), 0);
    ASSERT_EQ(got.draws.size(), want.draws.size());
    for (std::size_t d = 0; d < got.draws.size(); ++d) {
      EXPECT_EQ(got.draws[d].index_count, want.draws[d].index_count);
      EXPECT_EQ(got.draws[d].first_index, want.draws[d].first_index);
    }
  }
}

TEST_F(FrameSceneBuildTest, WorldItemsFilledIntoReturnedRangeListsPublishWhatAFreshBuildDoes) {
  // Frame 1: three world items of four ranges each; frame 2: one of them
  // and two others of one and two ranges, whose lists come from frame 1's.
  qel::test::ScopedSetting no_retention("sorvane_native_render_scene_retain_offscreen", "false");
  struct Range {
    std::uint32_t prim, base_vertex, first_index, index_count;
  };
  // Replaces the single range of a static context with records of 16 bytes each: primitive, base
  // vertex, first index, index count. The count at +0x38 has to change together with the pointer
  // at +0x48, or the build would read the wrong number of records.
  const auto with_ranges = [&](const std::vector<Range>& ranges) {
    const std::uint32_t ctx = WriteStaticContext();
    const std::uint32_t records = image_.Alloc(std::uint32_t(16 * ranges.size()));
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      const std::uint32_t r = records + std::uint32_t(16 * i);
      image_.Write32(r, ranges[i].prim);
      image_.Write32(r + 4, ranges[i].base_vertex);
      image_.Write32(r + 8, ranges[i].first_index);
      image_.Write32(r + 12, ranges[i].index_count);
    }
    image_.Write16(ctx + 0x38, std::uint16_t(ranges.size()));
    image_.Write32(ctx + 0x48, records);
    return ctx;
  };
  const std::uint32_t a = with_ranges({{4, 0, 0, 3}, {6, 1, 3, 4}, {4, 2, 0, 6}, {4, 0, 3, 3}});
  const std::uint32_t b = with_ranges({{6, 0, 1, 5}, {4, 3, 0, 3}, {4, 0, 2, 4}, {6, 1, 0, 6}});
  const std::uint32_t e = with_ranges({{4, 0, 0, 6}, {4, 0, 0, 6}, {6, 2, 2, 4}, {4, 1, 1, 5}});
  const std::uint32_t c = with_ranges({{6, 2, 1, 4}});
  const std::uint32_t d = with_ranges({{4, 1, 3, 3}, {6, 0, 0, 5}});
  Load(image_);
  const auto first_frame = [&] { Build({MainView(), World(a), World(b), World(e)}); };
  // Item b appears in both frames with its four ranges, between two items with fewer. A reused
  // list must therefore both shrink and stay full without keeping old ranges.
  const auto second_frame = [&] { Build({MainView(), World(c), World(b), World(d)}); };
  const auto published = [] {
    const std::shared_ptr<const FrameScene> scene = GetPublishedFrameScene();
    return scene ? scene->items : std::vector<DrawItem>{};
  };

  // Every scene held: no list comes back, each item reads into new storage.
  std::vector<std::shared_ptr<const FrameScene>> held;
  first_frame();
  held.push_back(GetPublishedFrameScene());
  first_frame();
  held.push_back(GetPublishedFrameScene());
  second_frame();
  const std::vector<DrawItem> fresh = published();
  ASSERT_EQ(fresh.size(), 3u);
  held.clear();

  ResetAll();
  first_frame();
  first_frame();   // the first frame's list released by the slot
  second_frame();  // its items' range lists filled again
  // Held while the items are read by reference below, since they live inside the scene.
  const std::shared_ptr<const FrameScene> scene = GetPublishedFrameScene();
  ASSERT_TRUE(scene);
  const std::vector<DrawItem>& reused = scene->items;
  ASSERT_EQ(reused.size(), fresh.size());
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    SCOPED_TRACE(i);
    const DrawItem& want = fresh[i];
    const DrawItem& got = reused[i];
    EXPECT_EQ(got.ctx, want.ctx);
    EXPECT_EQ(got.mesh, want.mesh);
    EXPECT_EQ(got.ib_count, want.ib_count);
    EXPECT_EQ(got.fp, want.fp);
    EXPECT_EQ(std::memcmp(got.world, want.world, sizeof(got.world)), 0);
    ASSERT_EQ(got.draws.size(), want.draws.size());
    for (std::size_t r = 0; r < got.draws.size(); ++r) {
      SCOPED_TRACE(r);
      EXPECT_EQ(got.draws[r].prim, want.draws[r].prim);
      EXPECT_EQ(got.draws[r].base_vertex, want.draws[r].base_vertex);
      EXPECT_EQ(got.draws[r].first_index, want.draws[r].first_index);
      EXPECT_EQ(got.draws[r].index_count, want.draws[r].index_count);
    }
    // Frame 1's lists, reserved for four ranges, hold these items' ranges.
    EXPECT_GE(got.draws.capacity(), 4u);
  }
  EXPECT_EQ(fresh[0].draws.size(), 1u);
  EXPECT_EQ(fresh[1].draws.size(), 4u);
  EXPECT_EQ(fresh[2].draws.size(), 2u);
}

TEST_F(FrameSceneBuildTest, DynamicItemsOutsideTheFrameListOrPendingAreNotPublished) {
  CapturedItem pending = Item(0x60);
  pending.pending = 1;
  const std::uint32_t pending_key = Capture(pending);
  const std::uint32_t good = Capture(Item(0x70));
  // Key 99 lies past the two captured items, and key 0 names none. Neither is published, but they
  // raise the bad index counter by one between them. The pending item has no cached pose to take
  // and is counted apart.
  Build({MainView(), Dynamic(0x50, 99), Dynamic(0x60, pending_key), Dynamic(0x70, good),
         Dynamic(0x80, 0)});
  ASSERT_NE(GetPublishedFrameScene(), nullptr);
  ASSERT_EQ(GetPublishedFrameScene()->items.size(), 1u);
  EXPECT_EQ(GetPublishedFrameScene()->items[0].ctx, 0x70u);
  EXPECT_EQ(scene_build_stats().bad_dynamic_index.load(), 1u);
  EXPECT_EQ(scene_build_stats().pending_unskinned.load(), 1u);
}

TEST_F(FrameSceneBuildTest, WorldItemsAreDroppedDeferredOrPublished) {
  const std::uint32_t skinned = WriteContext({{0, test::kFormatFloat3, test::kUsagePosition},
                                              {12, test::kFormatBytes, test::kUsageBlendWeight},
                                              {16, test::kFormatBytes, test::kUsageBlendIndices}},
                                             20);
  const std::uint32_t half = WriteContext({{0, test::kFormatHalf4, test::kUsagePosition}}, 8);
  std::uint32_t recent_mesh = 0, old_mesh = 0;
  const std::uint32_t recent = WriteStaticContext(&recent_mesh);
  const std::uint32_t old = WriteStaticContext(&old_mesh);
  const std::uint32_t plain = WriteStaticContext();
  Load(image_);
  // Frame numbers are unsigned. Without this advance, subtracting 1800 or 1801 from a small frame
  // number would wrap to a huge one.
  for (int i = 0; i < 2000; ++i) AdvanceSceneFrameNumber();
  const std::uint64_t frame = SceneFrameNumber() + 1;  // the build's
  {
    CaptureStore& store = GetCaptureStore();
    std::lock_guard lock(store.mutex);
    // The limit is 1800 frames: a mesh drawn directly that long ago still defers its world item,
    // and one frame more no longer does.
    store.last_direct_draw[recent_mesh] = frame - 1800;
    store.last_direct_draw[old_mesh] = frame - 1801;
  }
  // `plain` is listed twice but published once, and the context in uncommitted memory counts as a
  // build failure without stopping the rest.
  Build({MainView(), World(skinned), World(half), World(recent), World(old), World(plain),
         World(plain), World(kUncommitted)});
  const auto scene = GetPublishedFrameScene();
  ASSERT_NE(scene, nullptr);
  std::vector<std::uint32_t> published;
  for (const DrawItem& item : scene->items) published.push_back(item.ctx);
  // The deferred item follows once the item repair has read its world.
  EXPECT_EQ(published, (std::vector<std::uint32_t>{old, plain, recent}));
  const SceneBuildStats& s = scene_build_stats();
  EXPECT_EQ(s.world_skinned_dropped.load(), 1u);
  EXPECT_EQ(s.world_format_dropped.load(), 1u);
  EXPECT_EQ(s.world_deferred.load(), 1u);
  EXPECT_EQ(s.world_build_failures.load(), 1u);

  // A deferred item ahead of a dynamic one leaves no gap: the dynamic
  // item's second capture still merges into its own published copy.
  {
    CaptureStore& store = GetCaptureStore();
    std::lock_guard lock(store.mutex);
    // The next build has number frame + 1, so the mesh counts as just drawn and its item is
    // deferred again.
    store.last_direct_draw[recent_mesh] = frame + 1;
  }
  CapturedItem caster = Item(0x40, 9);
  caster.caster = 1;
  Build({MainView(), World(plain), World(recent), Dynamic(0x40, Capture(caster)),
         Dynamic(0x40, Capture(Item(0x40, 6))), World(recent), World(old)});
  const auto next = GetPublishedFrameScene();
  ASSERT_NE(next, nullptr);
  published.clear();
  for (const DrawItem& item : next->items) published.push_back(item.ctx);
  // `recent` was listed twice ahead of `old` but comes last and once, after the items that were
  // not deferred. The deferred counter likewise rises by one, from 1 to 2.
  EXPECT_EQ(published, (std::vector<std::uint32_t>{plain, 0x40, old, recent}));
  EXPECT_EQ(next->items[1].caster, 0);  // the main-pass copy merged in
  EXPECT_EQ(s.world_deferred.load(), 2u);
  EXPECT_EQ(s.merged.load(), 1u);
}

TEST_F(FrameSceneBuildTest, AHiddenKeyIsRebuiltOnExactlyOneFrameInFour) {
  const std::uint32_t ctx = WriteStaticContext();
  const std::uint32_t other = WriteStaticContext();
  Load(image_);
  covered = {ctx};
  int rebuilt = 0, culled = 0;
  for (int frame = 0; frame < 16; ++frame) {
    Build({MainView(), World(ctx), World(other)});
    const auto scene = GetPublishedFrameScene();
    ASSERT_NE(scene, nullptr);
    const bool in_items = std::any_of(scene->items.begin(), scene->items.end(),
                                      [ctx](const DrawItem& i) { return i.ctx == ctx; });
    const bool in_culled = scene->culled_keys == std::vector<std::uint32_t>{ctx};
    // The covered item must be in exactly one of the two lists in each frame: rebuilt as an item
    // or named among the culled keys. Missing from both it would vanish, and in both it would be
    // counted twice.
    EXPECT_NE(in_items, in_culled) << frame;
    rebuilt += in_items;
    culled += in_culled;
  }
  // Sixteen frames hold four full rounds, so the totals are 4 and 12 wherever in the round the key
  // happens to start.
  EXPECT_EQ(rebuilt, 4);
  EXPECT_EQ(culled, 12);
}

TEST_F(FrameSceneBuildTest, TheCameraTakesTheVrViewAndTheWideOutputFactor) {
  Build({MainView(), Dynamic(1, Capture(Item(1)))});
  auto scene = GetPublishedFrameScene();
  ASSERT_NE(scene, nullptr);
  EXPECT_EQ(scene->view_proj[0], 100.0f);
  // The camera position is the view's translation negated, as the view has no rotation: (-1, -2,
  // -3) gives (1, 2, 3).
  EXPECT_EQ(scene->cam[0], 1.0f);
  EXPECT_EQ(scene->cam[2], 3.0f);
  EXPECT_FALSE(scene->vr_view_valid);

  // A VR view translating by (-4, -5, -6): V x proj, the camera at (4, 5, 6).
  const float v[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -4, -5, -6, 1};
  std::memcpy(vr_view, v, sizeof(v));
  vr_active = true;
  Build({MainView(), Dynamic(1, Capture(Item(1)))});
  scene = GetPublishedFrameScene();
  EXPECT_TRUE(scene->vr_view_valid);
  EXPECT_EQ(scene->cam[1], 5.0f);
  EXPECT_EQ(scene->view_proj[0], 1.0f);    // proj m00
  EXPECT_EQ(scene->view_proj[5], 1.78f);   // proj m11
  EXPECT_EQ(scene->view_proj[14], -6.0f);  // translation z x proj[10]
  EXPECT_EQ(scene->view_proj[15], -6.0f);  // translation z x proj[11]
  vr_active = false;

  // |p5| / |p0| = 1.78: fx = 1.78 / w only with the native output active and
  // w above 0.01 + 1.78.
  struct Case {
    bool active;
    double w;
    float fx;
  };
  // The limit is 1.78 + 0.01 = 1.79. A width of 1.785 changes nothing, while 1.7901 gives 1.78 /
  // 1.7901, about 0.99994, and 3.56 gives exactly half. The tolerance of 1e-6 is fine enough to
  // tell 0.99994 from 1.
  const Case cases[] = {{false, 3.56, 1.0f},
                        {true, 0.0, 1.0f},
                        {true, 1.785, 1.0f},
                        {true, 1.7901, 1.78f / 1.7901f},
                        {true, 3.56, 0.5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.active << " " << c.w);
    qel::graphics::SetNativeGuestOutputRenderer(c.active ? &RenderNative : nullptr, nullptr);
    // A frame is put through the registered callback before the build, so the active rows have a
    // native output that has drawn successfully.
    qel::graphics::TryRenderNativeGuestOutput({});
    qel::graphics::SetNativeGuestOutputWideAspect(c.w);
    Build({MainView(), Dynamic(1, Capture(Item(1)))});
    scene = GetPublishedFrameScene();
    EXPECT_NEAR(scene->proj[0], c.fx, 1e-6f);
    // The factor scales column 0 of the view-projection, where elements 0, 4, 8 and 12 lie.
    // Element 5, the vertical scale, keeps its stored 105.
    EXPECT_NEAR(scene->view_proj[4], 104.0f * c.fx, 1e-4f);
    EXPECT_EQ(scene->view_proj[5], 105.0f);
  }
}

TEST_F(FrameSceneBuildTest, TheSmoothedCameraPublishesTheBodyAnchorOnlyUnderVr) {
  SetCameraSmootherForTesting(&Smooth);
  Build({MainView(), Dynamic(1, Capture(Item(1)))});
  // The smoother ran in this build too, but without a VR view there is no anchor to publish.
  EXPECT_EQ(anchor_calls, 0);
  vr_active = true;
  Build({MainView(), Dynamic(1, Capture(Item(1)))});
  EXPECT_EQ(anchor_calls, 1);
  EXPECT_EQ(anchor_time, 7.5);
  EXPECT_EQ(anchor_window, 50.0);
  // The VR view follows the smoothed pose: its rotation, its position.
  const std::shared_ptr<const FrameScene> scene = GetPublishedFrameScene();
  // With no rotation in the smoothed pose the view is the identity with the pose's position (4, 5,
  // 6) negated in the last row.
  const float expected[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -4, -5, -6, 1};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(scene->vr_view[i], expected[i]) << i;
}

TEST_F(FrameSceneBuildTest, TheSmootherStartsTheSamplerOnceAndChecksAgainstTheGuestCamera) {
  qel::test::LogCapture log;
  // The build's own smoother, with nothing installed.
  ResetSceneStateForTesting();
  // The launcher counts its calls instead of starting a sampler, so the three builds below can
  // show that one start is enough.
  SetCamSamplerLauncherForTesting(&CountSamplerLaunch);
  sampler_launches = 0;
  for (int i = 0; i < 3; ++i) {
    Build({MainView(), Dynamic(1, Capture(Item(1)))});
    AdvanceMs(5.0);
  }
  EXPECT_EQ(sampler_launches.load(), 1);
  EXPECT_EQ(TrackedCamera(), kCamera);
  // The camera's stored view-projection (rows 100 + i) is not its view times
  // its projection: the check fails once and the guest camera stays.
  EXPECT_EQ(log.Count("native-scene: smooth-camera reconstruction check max_rel="), 1);
  EXPECT_EQ(log.Count(" (BAD - smoothing disabled this run)"), 1);
  EXPECT_EQ(GetPublishedFrameScene()->view_proj[5], 105.0f);
}

TEST_F(FrameSceneBuildTest, TheEngagedDroneCameraIsTheSceneCamera) {
  {
    qel::test::ScopedSetting freecam("sorvane_native_render_scene_freecam", "true");
    // The engaging build takes its start from the guest camera's view, so the expected matrix is
    // that view times the projection. The camera's stored 100 + i values would not pass, which
    // shows that the drone's matrix was published.
    Build({MainView(), Dynamic(1, Capture(Item(1)))});
    const std::shared_ptr<const FrameScene> scene = GetPublishedFrameScene();
    // The guest camera at (1, 2, 3) looking along +z: the flight starts there.
    const float view[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -1, -2, -3, 1};
    float proj[16] = {};
    proj[0] = 1.0f;
    proj[5] = 1.78f;
    proj[10] = proj[11] = 1.0f;
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) {
        float sum = 0.0f;
        for (int k = 0; k < 4; ++k) sum += view[4 * i + k] * proj[4 * k + j];
        EXPECT_NEAR(scene->view_proj[4 * i + j], sum, 1e-5f) << i << " " << j;
      }
    }
    EXPECT_NEAR(scene->cam[2], 3.0f, 1e-5f);
    EXPECT_EQ(GetFreecamOverride().active.load(), 1u);
    EXPECT_EQ(TrackedCamera(), kCamera);
  }
  AdvanceMs(5.0);
  // The setting is off again, and it takes this build to disengage the drone. The stored
  // view-projection is back in the same build.
  Build({MainView(), Dynamic(1, Capture(Item(1)))});
  EXPECT_EQ(GetPublishedFrameScene()->view_proj[5], 105.0f);
  EXPECT_EQ(GetFreecamOverride().active.load(), 0u);
}

TEST_F(FrameSceneBuildTest, SlowFrameLinesAreBudgetedAndNeverForLongGaps) {
  qel::test::LogCapture log;
  // The first build has no earlier one to measure from. It sets the starting time and adds no
  // interval.
  Build({});
  for (int i = 0; i < 5; ++i) {
    AdvanceMs(5.0);
    Build({});
  }
  // Five slow frames but three lines: the budget is used up after the third until it is refilled.
  EXPECT_EQ(log.Count("native-scene: slow guest frame dt=5.00ms"), 3);
  RefillSlowFrameBudget();
  // A gap of 100 ms is treated as a pause and not logged, while 99.9 ms still is. At the other end
  // 4.4 ms is not slow enough and 5 ms is. Both quiet builds come right after the refill, so an
  // empty budget cannot be the reason for their silence.
  AdvanceMs(100.0);
  Build({});
  AdvanceMs(4.4);
  Build({});
  EXPECT_EQ(log.Count("native-scene: slow guest frame"), 3);
  AdvanceMs(99.9);
  Build({});
  EXPECT_EQ(log.Count("native-scene: slow guest frame dt=99.90ms"), 1);
  const SceneBuildStats& s = scene_build_stats();
  // Five gaps of 5 ms and one each of 100, 4.4 and 99.9 ms. The histogram takes them all, logged
  // or not; the two long ones share bucket 4.
  EXPECT_EQ(s.interval_count.load(), 8u);
  EXPECT_EQ(s.interval_buckets[1].load(), 1u);  // 4.4 ms
  EXPECT_EQ(s.interval_buckets[2].load(), 5u);  // 5 ms
  EXPECT_EQ(s.interval_buckets[4].load(), 2u);
}

TEST_F(FrameSceneBuildTest, ShadowDrawnFollowsKeysFlaggedWithinSixtyBuilds) {
  {
    CaptureStore& store = GetCaptureStore();
    std::lock_guard lock(store.mutex);
    // Flagged once, before the first build, and not again during the loop, so the item's later
    // flags come from the history.
    store.ortho_contexts.insert(0x40);
  }
  for (int build = 1; build <= 62; ++build) {
    Build({MainView(), Dynamic(0x40, Capture(Item(0x40)))});
    const auto scene = GetPublishedFrameScene();
    ASSERT_NE(scene, nullptr);
    // Build 1 sees the flag and build 61 is sixty builds later, the last one it reaches. Build 62
    // is past it.
    EXPECT_EQ(scene->items[0].caster_ctx, build <= 61 ? 1 : 0) << build;
  }
  // A capture reset forgets the history at once.
  {
    CaptureStore& store = GetCaptureStore();
    std::lock_guard lock(store.mutex);
    store.ortho_contexts.insert(0x40);
  }
  Build({MainView(), Dynamic(0x40, Capture(Item(0x40)))});
  EXPECT_EQ(GetPublishedFrameScene()->items[0].caster_ctx, 1);
  // The ring is created so that its absence after the next build shows that the request clears
  // pose rings together with the shadow history. The request itself is carried out by that build.
  FindOrCreatePoseRing(7);
  RequestSceneHistoryReset();
  Build({MainView(), Dynamic(0x40, Capture(Item(0x40)))});
  EXPECT_EQ(GetPublishedFrameScene()->items[0].caster_ctx, 0);
  EXPECT_EQ(FindPoseRing(7), nullptr);
}

TEST_F(FrameSceneBuildTest, ACollectingRecordingTakesEachFramesCameraAndItems) {
  // The first frame's item sits on the edge of the guest frustum, where
  // static retention would keep it.
  qel::test::ScopedSetting no_retention("sorvane_native_render_scene_retain_offscreen", "false");
  BeginRecording(2);
  const std::uint32_t first = Capture(Item(0x1234));
  Build({MainView(), Dynamic(0x1234, first)});  // frame 1 of 2: not recorded
  const std::uint32_t second = Capture(Item(0x5678));
  Build({MainView(), Dynamic(0x5678, second)});
  Build({{FrameEventKind::kSceneDrawList, 0, 0, 0}});  // no main view: the frame does not count
  RecordingState& r = GetRecordingState();
  {
    std::lock_guard lock(r.mutex);
    // The build without a main view left the counter at 2, so a recording advances with real
    // scenes and not with build calls.
    EXPECT_EQ(r.frame_counter, 2u);
    ASSERT_EQ(r.frames.size(), 1u);
    const RecordedFrame& f = r.frames[0];
    ASSERT_NE(GetPublishedFrameScene(), nullptr);
    EXPECT_EQ(f.generation, GetPublishedFrameScene()->generation);
    EXPECT_EQ(f.view_proj[0], 100.0f);
    EXPECT_EQ(f.cam[0], 1.0f);
    EXPECT_EQ(f.cam[2], 3.0f);
    // The first frame's capture must not turn up here: the recorded frame has its own captured
    // item and its own published one.
    ASSERT_EQ(f.dynitems.size(), 1u);
    EXPECT_EQ(f.dynitems[0].ctx, 0x5678u);
    ASSERT_EQ(f.items.size(), 1u);
    EXPECT_EQ(f.items[0].ctx, 0x5678u);
  }
  ResetCaptureStateForTesting();
}

std::size_t QueuedSnapshotsOf(std::uint32_t mesh) {
  PrewarmQueue& queue = GetPrewarmQueue();
  std::lock_guard lock(queue.mutex);
  return std::size_t(std::count_if(queue.item_queue.begin(), queue.item_queue.end(),
                                   [mesh](const ItemSnapshot& s) { return s.item.mesh == mesh; }));
}

// Both passes of the test use the same mesh addresses. A snapshot left from the pass that allows
// them would be counted in the one that expects none.
void ClearSnapshotQueue() {
  PrewarmQueue& queue = GetPrewarmQueue();
  std::lock_guard lock(queue.mutex);
  queue.item_queue.clear();
}

// The pointer leads into the scene's item list, so it can be used only as long as the caller keeps
// that scene alive.
const DrawItem* FindItem(const FrameScene& scene, std::uint32_t ctx) {
  for (const DrawItem& item : scene.items) {
    if (item.ctx == ctx) return &item;
  }
  return nullptr;
}

TEST_F(FrameSceneBuildTest, TheCaptureExclusionFlagKeepsItemsOutOfRetentionSnapshotsAndPoseCache) {
  space_.Write32(kPayload, 0x11223344);
  space_.Write32(kPayload + 0x100, 0x00010002);
  for (const bool excluded : {false, true}) {
    SCOPED_TRACE(excluded ? "excluded" : "not excluded");
    ResetAll();
    ClearSnapshotQueue();
    // Frame 1: a static item and a skinned one with readable payloads.
    CapturedItem still = Item(0x40);
    // In this test the exclusion is carried by the quadlist flag. It is set alike on the static,
    // the skinned and the pending item, one for each of the three places that must leave such
    // items out.
    still.quadlist = excluded;
    CapturedItem skinned = Item(0x50);
    skinned.skinned = 1;
    skinned.fp = 9;
    skinned.vb_addr = kPayload;
    skinned.vb_bytes = 8;
    // Two indices take four bytes, the word written at +0x100. The vertex range of 8 bytes is
    // committed as well, so the payload can be read and a missing snapshot is due to the flag.
    skinned.ib_addr = kPayload + 0x100;
    skinned.ib_count = 2;
    skinned.quadlist = excluded;
    Build({MainView(), Dynamic(0x40, Capture(still)), Dynamic(0x50, Capture(skinned))});
    ASSERT_NE(GetPublishedFrameScene(), nullptr);
    ASSERT_NE(FindItem(*GetPublishedFrameScene(), 0x50), nullptr);
    EXPECT_EQ(QueuedSnapshotsOf(skinned.mesh), excluded ? 0u : 1u);

    // Frame 2: the static item is not drawn; a pending unskinned item whose
    // context the pose cache knows from the last frame.
    CapturedItem pending = Item(0x60);
    pending.pending = 1;
    pending.quadlist = excluded;
    {
      CaptureStore& store = GetCaptureStore();
      std::lock_guard lock(store.mutex);
      WorldCacheEntry& cached = store.world_by_context[0x60];
      cached.mesh = pending.mesh;
      cached.world[12] = 7.0f;
      // The number of the build just done. To the next build the cached pose is one frame old and
      // its mesh matches, so the pending item can take it instead of being dropped.
      cached.scene_frame = SceneFrameNumber();
    }
    // Contexts 0x40 and 0x50 are not drawn here. If 0x40 still appears, retention has brought it
    // back, and it must then be marked as retained.
    Build({MainView(), Dynamic(0x70, Capture(Item(0x70))), Dynamic(0x60, Capture(pending))});
    const auto scene = GetPublishedFrameScene();
    ASSERT_NE(scene, nullptr);
    const DrawItem* retained = FindItem(*scene, 0x40);
    EXPECT_EQ(retained != nullptr, !excluded);
    if (retained) {
      EXPECT_EQ(retained->retained, 1);
    }
    const DrawItem* resolved = FindItem(*scene, 0x60);
    EXPECT_EQ(resolved != nullptr, !excluded);
    if (resolved) {
      EXPECT_EQ(resolved->dbg_src, 12);
      // The item was captured without this translation, so the 7 can only come from the cached
      // entry.
      EXPECT_EQ(resolved->world[12], 7.0f);
    }
  }
  ClearSnapshotQueue();
}

TEST_F(FrameSceneBuildTest, TheCameraSignalTakesThePresentedCameraOfTheSmoother) {
  qel::test::TempDir root;
  SetDiagnosticsRootForTesting(root.path());
  SetWallClockForTesting(&FixedSeconds);
  // The builds below fall at 1000.000, 1000.005 and 1000.015 s. The third lies past the end and
  // sets off the writing without adding a row of its own.
  RecordCameraSignal(0.01);  // until 1000.01 s on the scene clock
  Build({MainView(), Dynamic(1, Capture(Item(1)))});  // no smoother: the guest camera only
  SetCameraSmootherForTesting(&SmoothTurned);
  AdvanceMs(5.0);
  Build({MainView(), Dynamic(1, Capture(Item(1)))});
  AdvanceMs(10.0);
  Build({MainView(), Dynamic(1, Capture(Item(1)))});  // the end: written
  // The file is written by a separate writer, so reading it before the writers are done could find
  // it missing or incomplete.
  ASSERT_TRUE(qel::test::PollUntil([] { return SignalWritersRunningForTesting() == 0; }));
  const std::string csv =
      qel::test::TempDir::ReadFile(root.path() / "logs" / "cam_signal_1700000000.csv");
  SetDiagnosticsRootForTesting({});
  SetWallClockForTesting(nullptr);

  std::vector<std::string> lines;
  // A newline at the end adds no empty line, because the search then starts at the end of the text
  // and the loop stops. A last line without one is still taken whole.
  for (std::size_t at = 0; at < csv.size();) {
    const std::size_t end = csv.find('\n', at);
    lines.push_back(csv.substr(at, end - at));
    at = end == std::string::npos ? csv.size() : end + 1;
  }
  // The header, a guest row for each of the two builds inside the recording, and one presented
  // row, since the first build had no smoother.
  ASSERT_EQ(lines.size(), 4u) << csv;
  EXPECT_EQ(lines[0], "kind,t,play_t,yaw_deg");
  EXPECT_EQ(lines[1], "2,1000.000000,0.000000,0.00000");
  EXPECT_EQ(lines[2], "2,1000.005000,0.000000,0.00000");
  // The presented camera: the smoother's play time and its quarter turn.
  const std::string presented = "1,1000.005000,7.500000,";
  ASSERT_TRUE(lines[3].starts_with(presented)) << lines[3];
  // The absolute value accepts a quarter turn either way, so the test does not fix the sign of the
  // yaw.
  EXPECT_NEAR(std::fabs(std::stod(lines[3].substr(presented.size()))), 90.0, 1e-3);
}

}  // namespace
}  // namespace sorvane::native_scene
