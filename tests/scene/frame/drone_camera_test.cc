// The drone camera's flight on a fake clock with scripted keys and pointer,
// the SetViewMatrix override over guest memory with a stand-in for the
// game's function, and the two queries of the capture's hooks.

#include "scene/frame/drone_camera.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "camera_test_views.h"
#include "capture/hooks/scene_link.h"
#include "guest_space_fixture.h"
#include "qel/kernel/guest_presence.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "scene/frame/camera_sampler.h"
#include "scene/frame/frame_scene_build.h"
#include "scene/frame/scene_state.h"
#include "scene/scene_clock.h"
#include "scene/vr_camera_link.h"

namespace sorvane::native_scene {
namespace {

using test::kProjection;
using test::YawView;

// The fixture commits 0x1000 bytes from here, so kOtherCamera, 0x400 further on, lies in the same
// committed range. kMatrix is committed separately.
constexpr std::uint32_t kCamera = 0x40710000;
constexpr std::uint32_t kOtherCamera = 0x40710400;
constexpr std::uint32_t kMatrix = 0x40720000;
constexpr double kT0 = 1000.0;

// Scripted input.
std::set<qel::ui::VirtualKey> keys;
bool KeyDown(qel::ui::VirtualKey key) { return keys.count(key) != 0; }
bool pointer_present = false;
qel::ui::HostPointer pointer;
// Returning false leaves `out` as it was. That is how a test takes the pointer away in the middle
// of a drag without reporting a button release.
bool Pointer(qel::ui::HostPointer& out) {
  if (!pointer_present) return false;
  out = pointer;
  return true;
}
constexpr qel::ui::VirtualKey kW = 0x57, kD = 0x44, kE = 0x45, kZ = 0x5A, kX = 0x58;
constexpr qel::ui::VirtualKey kShift = 0x10, kCtrl = 0x11, kRight = 0x27, kUp = 0x26;

// The VR bridge: declines, or replaces the view and the projection's scale.
bool vr_answers = false;
int vr_calls = 0;
std::uint32_t vr_camera = 0;
float vr_view_in[16], vr_projection_in[16];
float vr_view_out[16];
constexpr float kVrM00 = 0.9f, kVrM11 = 1.6f;
// Both arrays are in and out parameters, so the incoming values are copied before anything is
// replaced. A declined call returns with both arrays as they came.
bool OverrideCamera(std::uint32_t camera, float (&view)[16], float (&projection)[16]) {
  ++vr_calls;
  vr_camera = camera;
  std::memcpy(vr_view_in, view, sizeof(view));
  std::memcpy(vr_projection_in, projection, sizeof(projection));
  if (!vr_answers) return false;
  // The parameter is a reference to an array, so sizeof gives the full 64 bytes and not the size
  // of a pointer.
  std::memcpy(view, vr_view_out, sizeof(view));
  projection[0] = kVrM00;
  projection[5] = kVrM11;
  return true;
}

// The game's function: what it saw of the camera and its registers.
qel::test::GuestAddressSpace* space = nullptr;
int body_calls = 0;
std::uint64_t body_r3 = 0, body_r4 = 0;
// Sampled while the body runs, because the override gives the projection one scale during the call
// and another after it. A read after the call would miss the first.
float body_m00 = 0, body_m11 = 0;
float ReadFloat(std::uint32_t address) { return std::bit_cast<float>(space->Read32(address)); }
// A plain function, as the override row stores a function pointer, so it reaches guest memory
// through the global `space`. It samples kCamera's projection whatever camera r3 names. Byte
// offset 20 is element 5 (5 * 4), the vertical scale.
void StandInBody(PPCContext& ctx, std::uint8_t*) {
  ++body_calls;
  body_r3 = ctx.r3;
  body_r4 = ctx.r4;
  body_m00 = ReadFloat(kCamera + kCameraObjectProjection);
  body_m11 = ReadFloat(kCamera + kCameraObjectProjection + 20);
}

// Two paths are driven from here. Update steps the flight with a time the test chooses, and
// SetViewMatrix enters the override as the game would, ending in StandInBody. They meet in the
// freecam state: what Update flies is what SetViewMatrix writes to the tracked camera's matrix.
class DroneCameraTest : public test::GuestSpaceTest {
 protected:
  void SetUp() override {
    GuestSpaceTest::SetUp();
    space = &space_;
    ResetSceneStateForTesting();
    SetFreecamInputForTesting({&KeyDown, &Pointer});
    keys.clear();
    pointer_present = false;
    pointer = {};
    vr_answers = false;
    // The counters are globals and outlive a test's fixture object, so a count left by one test
    // would add to the next.
    vr_calls = 0;
    body_calls = 0;
    VrCameraLink vr;
    vr.override_camera = &OverrideCamera;
    RegisterVrCameraLink(vr);
    ViewCameraOverrideRows()[0].body->store(&StandInBody);
    space_.Commit(kCamera, 0x1000);
    space_.Commit(kMatrix, 0x1000);
    for (int i = 0; i < 16; ++i) {
      WriteFloat(kCamera + kCameraObjectProjection + 4 * i, kProjection[i]);
      WriteFloat(kOtherCamera + kCameraObjectProjection + 4 * i, kProjection[i]);
    }
    // The game's matrix in guest memory and the view handed to Update differ in both yaw and
    // position, (4, 5, 6) against (1, 2, 3), so a test can tell which of them a result came from.
    YawView(15.0, 4.0f, 5.0f, 6.0f, game_view_);
    WriteMatrix(game_view_);
    SetTrackedCamera(base(), kCamera);
    std::memcpy(scene_.proj, kProjection, sizeof(kProjection));
    YawView(0.0, 1.0f, 2.0f, 3.0f, guest_view_);
  }
  // The body row, the links, the presence context and the tick source are process-wide and would
  // reach the following tests if they stayed installed.
  void TearDown() override {
    ViewCameraOverrideRows()[0].body->store(nullptr);
    RegisterVrCameraLink({});
    RegisterSceneLink({});
    ResetSceneStateForTesting();
    qel::kernel::guest_presence::NotifyContext(0, 0x8001, 0);
    SetSceneTickSourceForTesting(nullptr, 0);
    space = nullptr;
    GuestSpaceTest::TearDown();
  }

  void WriteMatrix(const float (&m)[16]) {
    for (int i = 0; i < 16; ++i) WriteFloat(kMatrix + 4 * i, m[i]);
  }
  // Copies the bytes out, so a later comparison is against the old content and is exact to the
  // bit, with no float tolerance.
  std::vector<std::uint8_t> Bytes(std::uint32_t address, std::size_t size) {
    return {space_.at(address), space_.at(address) + size};
  }
  // guest_view_ stays the same from call to call within a flight. Movement therefore builds up in
  // the freecam state and not in the arguments. The result is true while the drone drives and
  // false once it is off.
  bool Update(double now) { return UpdateFreecam(scene_, guest_view_, now); }
  // The two checks hold for every call made here: whether the matrix is rewritten, replaced or
  // left alone, the body must still receive the original camera and matrix addresses, a matrix of
  // 0 included.
  void SetViewMatrix(std::uint32_t camera, std::uint32_t matrix) {
    PPCContext ctx{};
    ctx.r3 = camera;
    ctx.r4 = matrix;
    sub_82802A00(ctx, base());
    EXPECT_EQ(body_r3, camera);
    EXPECT_EQ(body_r4, matrix);
  }
  static double Speed() {
    const double* v = GetFreecamState().velocity;
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  }

  FrameScene scene_;
  float guest_view_[16];
  float game_view_[16];
};

TEST_F(DroneCameraTest, EngagingStartsAtTheGuestCameraWithoutMoving) {
  qel::test::ScopedSetting on("sorvane_native_render_scene_freecam", "true");
  const double yaws[] = {0.0, 30.0, -120.0};
  for (const double yaw : yaws) {
    SCOPED_TRACE(yaw);
    // Without the reset the second yaw would continue the first flight instead of engaging again.
    // The input hooks and the tracked camera are set again after it.
    ResetSceneStateForTesting();
    SetFreecamInputForTesting({&KeyDown, &Pointer});
    SetTrackedCamera(base(), kCamera);
    keys = {kW};  // held, but the engaging call's time step is 0
    qel::test::LogCapture log;
    YawView(yaw, 1.0f, 2.0f, 3.0f, guest_view_);
    EXPECT_TRUE(Update(kT0));
    const FreecamState& f = GetFreecamState();
    EXPECT_TRUE(f.engaged);
    EXPECT_NEAR(f.yaw * 180.0 / 3.14159265358979323846, yaw, 1e-4);
    EXPECT_NEAR(f.pitch, 0.0, 1e-7);
    // Exact zero is right even with W held: with a step of 0 the easing factor 1 - exp(-4 * 0) is
    // 0, so no velocity is gained.
    EXPECT_EQ(Speed(), 0.0);
    const float expected_position[3] = {1.0f, 2.0f, 3.0f};
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(f.position[i], expected_position[i], 1e-5);
      EXPECT_NEAR(scene_.cam[i], expected_position[i], 1e-5f);
    }
    float expected_view_proj[16];
    // Vectors are rows here, with the translation in elements 12 to 14, so the view stands on the
    // left of the product.
    test::Multiply(guest_view_, kProjection, expected_view_proj);
    for (int i = 0; i < 16; ++i) {
      // The override keeps its view as four rows of four: i = 14, the z translation, is
      // view[3][2].
      EXPECT_NEAR(GetFreecamOverride().view[i / 4][i % 4], guest_view_[i], 1e-5f) << i;
      EXPECT_NEAR(scene_.view_proj[i], expected_view_proj[i], 1e-5f) << i;
      EXPECT_EQ(scene_.proj[i], kProjection[i]) << i;
    }
    EXPECT_EQ(GetFreecamOverride().active.load(), 1u);
    EXPECT_EQ(log.Count("native-scene freecam: ENGAGED at (1.0, 2.0, 3.0); WASD fly, E/Space up, "
                        "Q/C down, arrows/right-drag look, Z/X zoom, Shift fast, Ctrl slow"),
              1);
  }
}

TEST_F(DroneCameraTest, SpeedFollowsTheModifiersAndDiagonalsAreNotFaster) {
  qel::test::ScopedSetting on("sorvane_native_render_scene_freecam", "true");
  struct Row {
    const char* name;
    std::set<qel::ui::VirtualKey> keys;
    double multiplier;
  };
  // Shift wins when Ctrl is held too: 4.0, not 4.0 * 0.2 = 0.8. The diagonal rows stay at 1.0,
  // where adding the key directions without normalizing would give 1.41 for two keys and 1.73 for
  // three.
  const Row rows[] = {
      {"W", {kW}, 1.0},
      {"W with Shift", {kW, kShift}, 4.0},
      {"W with Ctrl", {kW, kCtrl}, 0.2},
      {"W with Shift and Ctrl", {kW, kShift, kCtrl}, 4.0},
      {"W with D", {kW, kD}, 1.0},
      {"W with D and E", {kW, kD, kE}, 1.0},
  };
  // Velocity eases toward the target by 1 - exp(-4 dt).
  const double eased = (1.0 - std::exp(-0.4)) * 8.0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetSceneStateForTesting();
    SetFreecamInputForTesting({&KeyDown, &Pointer});
    SetTrackedCamera(base(), kCamera);
    keys = row.keys;
    Update(kT0);
    Update(kT0 + 0.1);
    // The first update engages with no step and the second moves by 0.1 s. For W alone that gives
    // (1 - exp(-0.4)) * 8, about 2.637, and with Shift about 10.55.
    EXPECT_NEAR(Speed(), eased * row.multiplier, 1e-9);
    const FreecamState& f = GetFreecamState();
    // The position moves by the velocity after easing, not before: with W alone z grows by about
    // 2.637 * 0.1 = 0.264 from its start at 3. Using the old velocity, still 0, would leave it at
    // 3.
    EXPECT_NEAR(f.position[2] - 3.0, f.velocity[2] * 0.1, 1e-6);
    EXPECT_GT(f.velocity[2], 0.0);  // forward is +z at yaw 0
  }
}

TEST_F(DroneCameraTest, ZoomScalesOnlyTheFocalElementsWithinOneToFour) {
  qel::test::ScopedSetting on("sorvane_native_render_scene_freecam", "true");
  keys = {kZ};
  double now = kT0;
  Update(now);
  for (int i = 0; i < 10; ++i) Update(now += 0.1);
  // Ten steps of 0.1 s make one second, in which the zoom grows by a factor of e, about 2.718. The
  // tolerance takes up the rounding of the summed times.
  EXPECT_NEAR(GetFreecamState().zoom, std::exp(1.0), 1e-9);
  for (int i = 0; i < 16; ++i) {
    const double zoom = i == 0 || i == 5 ? std::exp(1.0) : 1.0;
    // The same scene_ went through eleven updates, yet its projection carries the zoom once. The
    // factor must not pile up from one update to the next.
    EXPECT_NEAR(scene_.proj[i], kProjection[i] * zoom, 1e-5) << i;
  }
  for (int i = 0; i < 10; ++i) Update(now += 0.1);
  // Two seconds would reach e squared, about 7.39, so the upper limit has cut in, and a limited
  // value can be compared exactly. Zooming out from 4 for two seconds would reach about 0.54,
  // which the lower limit holds at 1.
  EXPECT_EQ(GetFreecamState().zoom, 4.0);
  keys = {kX};
  for (int i = 0; i < 20; ++i) Update(now += 0.1);
  EXPECT_EQ(GetFreecamState().zoom, 1.0);
  EXPECT_EQ(scene_.proj[0], kProjection[0]);
}

TEST_F(DroneCameraTest, PitchStopsAt89Degrees) {
  qel::test::ScopedSetting on("sorvane_native_render_scene_freecam", "true");
  keys = {kUp};
  double now = kT0;
  Update(now);
  for (int i = 0; i < 40; ++i) Update(now += 0.1);  // 90 degrees a second for 4 s
  // At 9 degrees a step the tenth step would reach 90, so the limit holds from there on. The
  // remaining thirty steps check that the pitch neither passes it nor wraps.
  EXPECT_EQ(GetFreecamState().pitch, kFreecamMaxPitch);
  EXPECT_NEAR(kFreecamMaxPitch, 89.0 * 3.14159265358979323846 / 180.0, 1e-15);
  // Looking up, the flown view's forward column climbs accordingly.
  EXPECT_NEAR(GetFreecamOverride().view[1][2], std::sin(kFreecamMaxPitch), 1e-6);
}

TEST_F(DroneCameraTest, AMirroredProjectionReversesTheYawInput) {
  qel::test::ScopedSetting on("sorvane_native_render_scene_freecam", "true");
  for (const float m00 : {1.0f, -1.0f}) {
    SCOPED_TRACE(m00);
    ResetSceneStateForTesting();
    SetFreecamInputForTesting({&KeyDown, &Pointer});
    SetTrackedCamera(base(), kCamera);
    keys = {kRight};
    // Set before the engaging update. The projection in guest memory keeps its own sign, so the
    // yaw sign has to follow the scene's projection.
    scene_.proj[0] = m00;
    Update(kT0);
    Update(kT0 + 0.1);
    EXPECT_EQ(GetFreecamState().yaw_sign, m00);
    EXPECT_GT(GetFreecamState().yaw * m00, 0.0);
  }
}

TEST_F(DroneCameraTest, AStepOver100msMovesAs100ms) {
  qel::test::ScopedSetting on("sorvane_native_render_scene_freecam", "true");
  keys = {kW};
  double positions[2];
  const double steps[] = {0.1, 0.3};
  for (int i = 0; i < 2; ++i) {
    ResetSceneStateForTesting();
    SetFreecamInputForTesting({&KeyDown, &Pointer});
    SetTrackedCamera(base(), kCamera);
    Update(kT0);
    Update(kT0 + steps[i]);
    positions[i] = GetFreecamState().position[2];
  }
  EXPECT_GT(positions[0], 3.0);
  // Exact equality works because 1000.1 - 1000 comes out about 2e-14 above 0.1 in doubles, so the
  // first step meets the 100 ms limit as well. With another start time the difference could fall
  // just short of 0.1 and the two positions would differ slightly.
  EXPECT_EQ(positions[0], positions[1]);
}

TEST_F(DroneCameraTest, RightDragLooksAndALostPointerKeepsTheDrag) {
  qel::test::ScopedSetting on("sorvane_native_render_scene_freecam", "true");
  Update(kT0);
  pointer_present = true;
  pointer = {100, 100, false, true, false};
  Update(kT0 + 0.01);  // the drag starts: no turn yet
  EXPECT_EQ(GetFreecamState().yaw, 0.0);
  EXPECT_TRUE(GetFreecamState().dragging);
  // A missing pointer is not a release. The drag and its last seen position (100, 100) must both
  // survive, or the next sample would not turn by the distance from there.
  pointer_present = false;
  Update(kT0 + 0.02);
  EXPECT_EQ(GetFreecamState().yaw, 0.0);
  EXPECT_TRUE(GetFreecamState().dragging);
  pointer_present = true;
  pointer = {110, 90, false, true, false};
  Update(kT0 + 0.03);  // 10 pixels right and up since the last seen position
  // Ten pixels turn 0.022 radians, 0.0022 a pixel. Screen y falls from 100 to 90, and that upward
  // move raises the pitch.
  EXPECT_NEAR(GetFreecamState().yaw, 0.022, 1e-12);
  EXPECT_NEAR(GetFreecamState().pitch, 0.022, 1e-12);
  pointer.right = false;
  Update(kT0 + 0.04);
  EXPECT_FALSE(GetFreecamState().dragging);
  // Measured from the old position (110, 90), the jump to x = 300 would add 190 * 0.0022 = 0.418
  // radians of yaw.
  pointer = {300, 300, false, true, false};
  Update(kT0 + 0.05);  // a new drag starts where it is pressed
  EXPECT_NEAR(GetFreecamState().yaw, 0.022, 1e-12);
}

TEST_F(DroneCameraTest, DisengagingLogsTheRewritesAndTheNextEngageCountsFromZero) {
  // Nothing is reset between the passes, so a count carried over would show 3 in the second
  // message instead of 1. The second pass also starts at kT0 again, earlier than the last update,
  // which the engaging call must bear.
  for (const int rewrites : {2, 1}) {
    SCOPED_TRACE(rewrites);
    qel::test::LogCapture log;
    {
      // The setting goes back when this block ends, but the flight stops at the next Update, which
      // is where the log line and the cleared active flag are expected.
      qel::test::ScopedSetting on("sorvane_native_render_scene_freecam", "true");
      Update(kT0);
      for (int i = 0; i < rewrites; ++i) SetViewMatrix(kCamera, kMatrix);
      SetViewMatrix(kOtherCamera, kMatrix);  // not counted
    }
    EXPECT_FALSE(Update(kT0 + 0.1));
    EXPECT_FALSE(GetFreecamState().engaged);
    EXPECT_EQ(GetFreecamOverride().active.load(), 0u);
    EXPECT_EQ(log.Count("native-scene freecam: off (guest camera restored; " +
                        std::to_string(rewrites) + " guest SetViewMatrix rewrites while engaged)"),
              1);
    EXPECT_FALSE(Update(kT0 + 0.2));  // off stays quiet
    EXPECT_EQ(log.Count("native-scene freecam: off"), 1);
  }
}

TEST_F(DroneCameraTest, TheEngagedDroneRewritesOnlyTheTrackedCamerasMatrix) {
  qel::test::ScopedSetting on("sorvane_native_render_scene_freecam", "true");
  keys = {kW};
  Update(kT0);
  Update(kT0 + 0.1);
  // The bridge would answer if asked. That vr_calls stays 0 and the projection keeps its scale
  // shows that the engaged drone comes first.
  vr_answers = true;
  SetViewMatrix(kCamera, kMatrix);
  EXPECT_EQ(body_calls, 1);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(ReadFloat(kMatrix + 4 * i), GetFreecamOverride().view[i / 4][i % 4]) << i;
  }
  EXPECT_NE(ReadFloat(kMatrix + 56), game_view_[14]);  // moved along +z
  EXPECT_EQ(vr_calls, 0);
  EXPECT_EQ(ReadFloat(kCamera + kCameraObjectProjection), kProjection[0]);

  // Another camera, or no matrix: untouched.
  WriteMatrix(game_view_);
  const std::vector<std::uint8_t> before = Bytes(kMatrix, 64);
  SetViewMatrix(kOtherCamera, kMatrix);
  SetViewMatrix(kCamera, 0);
  EXPECT_EQ(Bytes(kMatrix, 64), before);
  EXPECT_EQ(body_calls, 3);
  EXPECT_EQ(GetFreecamOverride().rewrites.load(), 1u);
}

TEST_F(DroneCameraTest, WithTheDroneOffTheVrBridgeMayReplaceTheGameCamera) {
  const std::vector<std::uint8_t> matrix_before = Bytes(kMatrix, 64);
  const std::vector<std::uint8_t> projection_before = Bytes(kCamera + kCameraObjectProjection, 64);

  // Declined: the game's matrix and projection untouched.
  SetViewMatrix(kCamera, kMatrix);
  EXPECT_EQ(vr_calls, 1);
  EXPECT_EQ(vr_camera, kCamera);
  EXPECT_EQ(std::memcmp(vr_view_in, game_view_, sizeof(game_view_)), 0);
  EXPECT_EQ(std::memcmp(vr_projection_in, kProjection, sizeof(kProjection)), 0);
  EXPECT_EQ(body_calls, 1);
  EXPECT_EQ(Bytes(kMatrix, 64), matrix_before);
  EXPECT_EQ(Bytes(kCamera + kCameraObjectProjection, 64), projection_before);

  // Overridden: the bridge's view, a fifth of its scale while the game's
  // function runs, its scale after.
  vr_answers = true;
  YawView(-40.0, 7.0f, 8.0f, 9.0f, vr_view_out);
  SetViewMatrix(kCamera, kMatrix);
  EXPECT_EQ(body_calls, 2);
  EXPECT_EQ(body_m00, kVrM00 * 0.2f);
  EXPECT_EQ(body_m11, kVrM11 * 0.2f);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(ReadFloat(kMatrix + 4 * i), vr_view_out[i]) << i;
  for (int i = 0; i < 16; ++i) {
    const float expected = i == 0 ? kVrM00 : i == 5 ? kVrM11 : kProjection[i];
    EXPECT_EQ(ReadFloat(kCamera + kCameraObjectProjection + 4 * i), expected) << i;
  }
}

TEST_F(DroneCameraTest, OtherCamerasAndMissingMatricesPassThrough) {
  // With the bridge ready to answer, a call wrongly passed to it would change the matrix and show
  // in the byte comparison as well as in vr_calls.
  vr_answers = true;
  YawView(-40.0, 7.0f, 8.0f, 9.0f, vr_view_out);
  struct Row {
    const char* name;
    std::uint32_t camera;
    std::uint32_t matrix;
    std::uint32_t tracked;
  };
  const Row rows[] = {
      {"another camera", kOtherCamera, kMatrix, kCamera},
      {"no matrix", kCamera, 0, kCamera},
      {"nothing tracked", 0, kMatrix, 0},
  };
  // In the last row both the camera and the tracked camera are 0. Equal addresses are not enough
  // for a match there, because 0 means that nothing is tracked.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetTrackedCamera(base(), row.tracked);
    const std::vector<std::uint8_t> matrix_before = Bytes(kMatrix, 64);
    const std::vector<std::uint8_t> camera_before = Bytes(kCamera, 0x100);
    vr_calls = 0;
    body_calls = 0;
    SetViewMatrix(row.camera, row.matrix);
    EXPECT_EQ(body_calls, 1);
    EXPECT_EQ(vr_calls, 0);
    EXPECT_EQ(Bytes(kMatrix, 64), matrix_before);
    EXPECT_EQ(Bytes(kCamera, 0x100), camera_before);
  }
}

TEST_F(DroneCameraTest, TheFocusIsTheDronesPositionOnlyWhileItDrives) {
  // -1 is no coordinate of the flight, which starts at (1, 2, 3), so a write made despite a false
  // result would be seen.
  float focus[3] = {-1.0f, -1.0f, -1.0f};
  EXPECT_FALSE(GetFreecamFocus(focus));
  EXPECT_EQ(focus[0], -1.0f);
  {
    qel::test::ScopedSetting on("sorvane_native_render_scene_freecam", "true");
    Update(kT0);
    ASSERT_TRUE(GetFreecamFocus(focus));
    EXPECT_NEAR(focus[0], 1.0f, 1e-5f);
    EXPECT_NEAR(focus[1], 2.0f, 1e-5f);
    EXPECT_NEAR(focus[2], 3.0f, 1e-5f);
  }
  // The setting is already off here, and this update carries out the disengage. Only then is the
  // focus expected to be refused.
  Update(kT0 + 0.1);
  focus[0] = -1.0f;
  EXPECT_FALSE(GetFreecamFocus(focus));
  EXPECT_EQ(focus[0], -1.0f);
}

TEST_F(DroneCameraTest, LoadingOrFrontEndUntil300msAfterTheLastPublicationOutsideGameplay) {
  // 10,000 million ticks at 10 MHz are 1000 s, the same instant as `now` in nanoseconds. The
  // variable is static so that the lambda needs no capture and can convert to a function pointer.
  static std::uint64_t ticks = 10'000'000ull * 1000;
  SetSceneTickSourceForTesting([] { return ticks; }, 10'000'000);
  const std::int64_t now = 1'000'000'000'000;
  std::atomic<std::int64_t>& published = scene_build_stats().last_publish_ns;
  struct Row {
    const char* name;
    std::int64_t stamp;
    bool in_front_end;
  };
  const Row rows[] = {
      {"never published", -1, true},
      {"299,999,999 ns ago", now - 299'999'999, false},
      {"300,000,000 ns ago", now - 300'000'000, true},
  };
  // Presence 1 is gameplay and makes the answer false whatever the age of the last publication.
  // With presence 0 the age decides, and exactly 300 ms already counts as too old.
  for (const std::uint32_t presence : {0u, 1u}) {
    qel::kernel::guest_presence::NotifyContext(0, 0x8001, presence);
    for (const Row& row : rows) {
      SCOPED_TRACE(testing::Message() << row.name << ", presence " << presence);
      published.store(row.stamp);
      EXPECT_EQ(IsLoadingOrFrontEnd(), presence == 0 && row.in_front_end);
    }
  }
}

TEST_F(DroneCameraTest, TheSceneLinkCarriesBothQueries) {
  InstallSceneLink();
  const SceneLink link = CurrentSceneLink();
  EXPECT_EQ(link.get_freecam_focus, &GetFreecamFocus);
  EXPECT_EQ(link.is_loading_or_front_end, &IsLoadingOrFrontEnd);
}

}  // namespace
}  // namespace sorvane::native_scene
