/*
 * Drives the OpenXR bridge through bring-up, refusal and shutdown against a scripted null runtime,
 * and checks the pose maths separately. A Vulkan case fills NullXrScriptState(), calls
 * BridgeInitialize with the fixture's render context, then compares NullXrRecordState() and
 * GetBridge() with what it expects. Bridge, script and record are shared state reached through
 * free functions, so cases with several rounds shut the bridge down between them. Where a round
 * also calls ResetNullXr, the game's physical device has to be put back into the script before the
 * next bring-up.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "openxr_fixture.h"
#include "qel_test/log_capture.h"
#include "vr/openxr_binding.h"
#include "vr/vr_shared_state.h"
#include "xr_frame_helper.h"

namespace sorvane::vr::test {
namespace {

// Turns a thrown bring-up error into its text so that it can be compared in one line. An empty
// result means nothing was thrown, whether BridgeInitialize returned true or false. Exceptions
// other than std::runtime_error pass through and fail the calling test.
std::string InitializeError(const qel::graphics::NativeGuestOutputRenderContext& ctx) {
  try {
    BridgeInitialize(ctx);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST_F(OpenXrTest, BringUpCreatesTheInstanceAndSessionOnTheRenderersDevice) {
  // Must exist before bring-up, as the session message checked below is logged during it.
  qel::test::LogCapture log;
  ASSERT_TRUE(BridgeInitialize(*ctx_));
  // Held by reference, not copied: the call count is read from it again after the second
  // BridgeInitialize.
  const NullXrRecord& r = NullXrRecordState();
  EXPECT_EQ(r.application_name, "Sorvane VR");
  EXPECT_EQ(r.engine_name, "");
  EXPECT_EQ(r.api_version, XR_MAKE_VERSION(1, 0, 0));
  EXPECT_EQ(r.enabled_extensions, std::vector<std::string>{"XR_KHR_vulkan_enable2"});
  // The session has to be bound to the very device and queue the renderer uses, so each handle and
  // index is compared with the ones the fixture got from the native device.
  EXPECT_EQ(r.session_binding.instance, handles_.instance);
  EXPECT_EQ(r.session_binding.physicalDevice, handles_.physical_device);
  EXPECT_EQ(r.session_binding.device, handles_.device);
  EXPECT_EQ(r.session_binding.queueFamilyIndex, handles_.queue_family_index);
  EXPECT_EQ(r.session_binding.queueIndex, handles_.queue_index);
  // Exact and in order: LOCAL, then VIEW. The grip spaces are action spaces and so don't appear in
  // this list.
  EXPECT_EQ(r.reference_spaces, (std::vector<XrReferenceSpaceType>{XR_REFERENCE_SPACE_TYPE_LOCAL,
                                                                   XR_REFERENCE_SPACE_TYPE_VIEW}));
  // The runtime's calls in the bridge's order (the layer and the loader may
  // add their own queries between them).
  const std::vector<std::string> order = {"xrEnumerateInstanceExtensionProperties",
                                          "xrCreateInstance",
                                          "xrGetSystem",
                                          "xrGetVulkanGraphicsRequirements2KHR",
                                          "xrGetVulkanGraphicsDevice2KHR",
                                          "xrEnumerateViewConfigurationViews",
                                          "xrEnumerateEnvironmentBlendModes",
                                          "xrCreateSession",
                                          "xrCreateReferenceSpace",
                                          "xrEnumerateSwapchainFormats",
                                          "xrCreateActionSet"};
  // Subsequence match: `at` is the next name awaited and moves on only when that name turns up, so
  // calls in between are skipped. Were the session created before the blend modes were queried,
  // and not again, `at` would stop at 7 and the message would name xrCreateSession.
  std::size_t at = 0;
  for (const std::string& call : r.calls) {
    // The bounds test comes first because calls may follow the last expected one, when order[at]
    // would lie past the end.
    if (at < order.size() && call == order[at]) ++at;
  }
  EXPECT_EQ(at, order.size()) << "stopped before " << (at < order.size() ? order[at] : "");
  EXPECT_TRUE(log.Contains("Sorvane VR: OpenXR Vulkan session created; waiting for READY"));
  ASSERT_TRUE(GetBridge().binding);
  EXPECT_TRUE(GetBridge().binding->has_blit_pipeline());

  // Up already: nothing more is made.
  const std::size_t calls = r.calls.size();
  // A second call reports true, unlike the off and disabled cases, which report false.
  EXPECT_TRUE(BridgeInitialize(*ctx_));
  EXPECT_EQ(r.calls.size(), calls);
  EXPECT_EQ(NullXrRecordState().live.at("instance"), 1);
}

TEST_F(OpenXrTest, FunctionTableResolvesInOrder) {
  // Without the loader between, the runtime sees the bridge's own lookups.
  SetOpenXrLoaderCandidatesForTesting({SORVANE_NULL_XR_DIRECT_LOADER});
  // Bring-up alone resolves the whole table, including frame and input functions it has no use for
  // yet. The comparison below is for full equality, so an entry point added to the bridge or moved
  // within its table needs the same change in this list.
  ASSERT_TRUE(BridgeInitialize(*ctx_));
  const std::vector<std::string> want = {"xrEnumerateInstanceExtensionProperties",
                                         "xrCreateInstance",
                                         "xrDestroyInstance",
                                         "xrGetSystem",
                                         "xrEnumerateViewConfigurationViews",
                                         "xrEnumerateEnvironmentBlendModes",
                                         "xrGetVulkanGraphicsRequirements2KHR",
                                         "xrGetVulkanGraphicsDevice2KHR",
                                         "xrCreateSession",
                                         "xrDestroySession",
                                         "xrPollEvent",
                                         "xrBeginSession",
                                         "xrEndSession",
                                         "xrCreateReferenceSpace",
                                         "xrDestroySpace",
                                         "xrLocateSpace",
                                         "xrLocateViews",
                                         "xrWaitFrame",
                                         "xrBeginFrame",
                                         "xrEndFrame",
                                         "xrEnumerateSwapchainFormats",
                                         "xrCreateSwapchain",
                                         "xrDestroySwapchain",
                                         "xrEnumerateSwapchainImages",
                                         "xrAcquireSwapchainImage",
                                         "xrWaitSwapchainImage",
                                         "xrReleaseSwapchainImage",
                                         "xrStringToPath",
                                         "xrCreateActionSet",
                                         "xrDestroyActionSet",
                                         "xrCreateAction",
                                         "xrCreateActionSpace",
                                         "xrSuggestInteractionProfileBindings",
                                         "xrAttachSessionActionSets",
                                         "xrSyncActions",
                                         "xrGetActionStateBoolean",
                                         "xrGetActionStateFloat",
                                         "xrGetActionStateVector2f"};
  EXPECT_EQ(NullXrRecordState().lookups, want);
}

// A plain TEST, since the fixture would bring up a Vulkan device. It therefore repeats the parts
// of the fixture's set-up it needs: the runtime manifest, the resets and the bridge flags.
TEST(OpenXrD3D12, BringUpStopsAtTheExtensionCheck) {
  qel::test::ScopedEnv runtime{"XR_RUNTIME_JSON", SORVANE_NULL_XR_MANIFEST};
  qel::test::NativeFrameHarness harness(qel::test::NativeFrameHarness::Backend::kD3D12);
  const qel::graphics::NativeGuestOutputRenderContext* ctx = harness.BeginFrame(64, 64);
  ASSERT_NE(ctx, nullptr);
  ASSERT_NE(ctx->d3d12_device, nullptr);
  ResetNullXr();
  BridgeShutdown();
  GetBridge().enabled = true;
  // Cleared by hand because BridgeShutdown keeps this flag, and a disabled bridge would return
  // false without reaching the extension check.
  GetBridge().disabled = false;
  EXPECT_EQ(InitializeError(*ctx), "Active OpenXR runtime lacks D3D12 support");
  // The extension list can be read without an instance, so the refusal has to come before one is
  // made.
  EXPECT_EQ(NullXrCallCount("xrCreateInstance"), 0);
  // Shut down while the harness frame is still open, the same order as in the fixture's TearDown.
  BridgeShutdown();
  harness.EndFrame();
}

TEST_F(OpenXrTest, OffOrDisabledLoadsNothing) {
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "disabled after a failure" : "sorvane_vr off");
    GetBridge().enabled = enabled;
    // One value sets both flags. The first round has both off; the second has both on, which shows
    // that disabled wins over enabled.
    GetBridge().disabled = enabled;
    EXPECT_FALSE(BridgeInitialize(*ctx_));
    EXPECT_TRUE(NullXrRecordState().calls.empty());
    // The refusal has to come before the loader library is opened, not just before the first
    // runtime call.
    EXPECT_FALSE(GetBridge().loader.is_open());
  }
}

TEST_F(OpenXrTest, EachFailureThrowsItsText) {
  struct Row {
    const char* name;
    // A plain function pointer, so the lambdas can't capture. They reach only the script passed in
    // and free functions, which is why the loop itself supplies the fixture's physical device.
    void (*script)(NullXrScript&);
    const char* message;
    // A manifest in place of the null runtime's, in the test's folder.
    const char* runtime_json = nullptr;
  };
  const Row rows[] = {
      {"no loader",
       [](NullXrScript&) { SetOpenXrLoaderCandidatesForTesting({"libsorvane_no_such_loader.so"}); },
       "libopenxr_loader.so.1 not found beside the executable or in the system library path"},
      {"no runtime", [](NullXrScript&) {}, "XR extensions XrResult=-51", "no_runtime.json"},
      {"no Vulkan extension", [](NullXrScript& s) { s.extensions = {"XR_KHR_D3D12_enable"}; },
       "Active OpenXR runtime lacks Vulkan support"},
      {"one view", [](NullXrScript& s) { s.views.resize(1); },
       "OpenXR primary stereo must contain exactly two views"},
      {"three views", [](NullXrScript& s) { s.views.resize(3); },
       "OpenXR primary stereo must contain exactly two views"},
      {"no opaque", [](NullXrScript& s) { s.blend_modes = {XR_ENVIRONMENT_BLEND_MODE_ADDITIVE}; },
       "This prototype requires opaque VR composition"},
      {"no usable format", [](NullXrScript& s) { s.formats = {VK_FORMAT_R16G16B16A16_SFLOAT}; },
       "No supported XR RGBA8/BGRA8 format"},
      {"a loader without xrGetInstanceProcAddr",
       [](NullXrScript&) { SetOpenXrLoaderCandidatesForTesting({SORVANE_NULL_XR_RUNTIME}); },
       "Invalid OpenXR loader"},
      {"a missing entry point",
       [](NullXrScript& s) {
         // With the direct loader the bridge's own lookups reach the runtime, so the name withheld
         // below is the one the bridge finds missing.
         SetOpenXrLoaderCandidatesForTesting({SORVANE_NULL_XR_DIRECT_LOADER});
         s.missing = {"xrLocateViews"};
       },
       "No entry point: xrLocateViews"},

      {"another GPU",
       [](NullXrScript& s) { s.physical_device = reinterpret_cast<VkPhysicalDevice>(0x5eed); },
       "Game GPU differs from the OpenXR runtime GPU; select the headset GPU and restart"},
      {"an old Vulkan", [](NullXrScript& s) { s.min_vulkan_version = XR_MAKE_VERSION(9, 0, 0); },
       "Insufficient Vulkan version"},
      {"session refused",
       [](NullXrScript& s) { s.failures["xrCreateSession"] = XR_ERROR_GRAPHICS_DEVICE_INVALID; },
       "xrCreateSession XrResult=-38"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BridgeShutdown();
    ResetNullXr();
    // Set after the reset, which starts a fresh script, and before the row's own script, because
    // the "another GPU" row overwrites it.
    NullXrScriptState().physical_device = handles_.physical_device;
    row.script(NullXrScriptState());
    // Optional, so that only a row with its own manifest overrides the fixture's variable, and
    // only until the end of its round. No file is written under that name, so the loader finds no
    // runtime.
    std::optional<qel::test::ScopedEnv> manifest;
    if (row.runtime_json != nullptr) manifest.emplace("XR_RUNTIME_JSON", temp_ / row.runtime_json);
    EXPECT_EQ(InitializeError(*ctx_), row.message);
    // Dropped here because TearDown does the same only after the last row, and a loader chosen by
    // one row would otherwise carry over into the next.
    SetOpenXrLoaderCandidatesForTesting({});
    // What was made before the failure goes with the shutdown.
    BridgeShutdown();
    // Each kind of object must be back to zero. A row that fails before anything is created may
    // have no entries here, and then the loop has nothing to check.
    for (const auto& [kind, count] : NullXrRecordState().live) EXPECT_EQ(count, 0) << kind;
  }
}

TEST_F(OpenXrTest, FormatsAndEyeLimitsFollowTheRuntimesLists) {
  struct Row {
    std::vector<std::int64_t> formats;
    std::int64_t chosen;
  };
  // The bridge's preference decides, not the runtime's order. RGBA8 wins over BGRA8 of the same
  // encoding even when listed second, and for BGRA8 the sRGB format wins over UNORM.
  const Row rows[] = {
      {{VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM}, VK_FORMAT_R8G8B8A8_UNORM},
      {{VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_R8G8B8A8_SRGB}, VK_FORMAT_R8G8B8A8_SRGB},
      {{VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_B8G8R8A8_SRGB}, VK_FORMAT_R8G8B8A8_SRGB},
      {{VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB}, VK_FORMAT_B8G8R8A8_SRGB},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.formats));
    // Without this the next BridgeInitialize would find the bridge up and return true with the
    // previous row's format still in place.
    BridgeShutdown();
    NullXrScriptState().formats = row.formats;
    // The limits are the smaller value on each axis, taken separately: width min(4000, 3600) =
    // 3600 from the second view, height min(2000, 2200) = 2000 from the first.
    NullXrScriptState().views = {{4000, 2000, 1000, 1000}, {3600, 2200, 1200, 1200}};
    ASSERT_TRUE(BridgeInitialize(*ctx_));
    EXPECT_EQ(GetBridge().swapchain_format, row.chosen);
    EXPECT_EQ(GetBridge().max_eye_width, 3600u);
    EXPECT_EQ(GetBridge().max_eye_height, 2000u);
  }
}

TEST_F(OpenXrTest, ShutdownReleasesWhatTheBridgeHeldAndKeepsDisabled) {
  ASSERT_TRUE(BridgeInitialize(*ctx_));
  {
    // Covers only these writes; the block ends before BridgeShutdown is called, leaving the mutex
    // free for it.
    std::lock_guard lock(BridgeMutex());
    Tracking().head_valid = true;
    Tracking().render_body_anchor_valid = true;
  }
  GameplayFlags& flags = Gameplay();
  // The numbers are arbitrary. They only need to be non-zero, so that the zeros after the shutdown
  // prove a reset.
  flags.kick_yaw_hold_until = 5;
  flags.kick_pulse_until = 6;
  flags.on_foot_known = true;
  flags.heading_reseed_requested = true;
  flags.heading_reseed_wait_stable = true;
  // The counter runs on across tests, so only the difference of one is checked.
  const int releases = GamepadReleaseCount();
  GetBridge().disabled = true;
  BridgeShutdown();
  EXPECT_EQ(flags.kick_yaw_hold_until, 0);
  EXPECT_EQ(flags.kick_pulse_until, 0);
  EXPECT_FALSE(flags.on_foot_known);
  EXPECT_FALSE(flags.heading_reseed_requested);
  EXPECT_FALSE(flags.heading_reseed_wait_stable);
  const NullXrRecord& r = NullXrRecordState();
  for (const char* call :
       {"xrDestroySpace", "xrDestroySession", "xrDestroyActionSet", "xrDestroyInstance"}) {
    EXPECT_GE(NullXrCallCount(call), 1) << call;
  }
  EXPECT_EQ(NullXrCallCount("xrDestroySpace"), 4);  // two grips, view, local
  for (const auto& [kind, count] : r.live) EXPECT_EQ(count, 0) << kind;
  EXPECT_EQ(GetBridge().instance, XR_NULL_HANDLE);
  EXPECT_EQ(GetBridge().swapchain_format, 0);
  EXPECT_TRUE(GetBridge().disabled);
  EXPECT_FALSE(GetBridge().loader.is_open());
  EXPECT_EQ(GamepadReleaseCount(), releases + 1);
  EXPECT_FALSE(Tracking().head_valid);
  EXPECT_FALSE(Tracking().render_body_anchor_valid);
  // Disabled stays off.
  EXPECT_FALSE(BridgeInitialize(*ctx_));
}

TEST_F(OpenXrTest, ShutdownReleasesWaitedImagesAndEndsTheBegunFrame) {
  // With the release refused the frame end is abandoned too; the
  // swapchains and the session go either way.
  for (const bool release_fails : {false, true}) {
    SCOPED_TRACE(release_fails);
    ResetNullXr();
    NullXrScriptState().physical_device = handles_.physical_device;
    ASSERT_TRUE(BridgeInitialize(*ctx_));
    MakeEyeSwapchains(16, 8);
    BeginXrFrame(true);
    Bridge& b = GetBridge();
    auto acquire = XrStruct<XrSwapchainImageAcquireInfo>(XR_TYPE_SWAPCHAIN_IMAGE_ACQUIRE_INFO);
    auto wait = XrStruct<XrSwapchainImageWaitInfo>(XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO);
    wait.timeout = XR_INFINITE_DURATION;
    for (EyeSwapchain& eye : b.eyes) {
      ASSERT_EQ(b.xr.acquireSwapchainImage(eye.swapchain, &acquire, &eye.image_index), XR_SUCCESS);
      // The test calls the function table directly, so it must also set the bridge's own flags, as
      // the shutdown has only these to tell it which images are held.
      eye.acquired = true;
    }
    // The left image is waited for, the right one is not: only the left
    // one may be released.
    ASSERT_EQ(b.xr.waitSwapchainImage(b.eyes[0].swapchain, &wait), XR_SUCCESS);
    b.eyes[0].waited = true;
    if (release_fails) {
      // Scripted only now, with the frame and images already set up, so that it touches nothing
      // but the shutdown.
      NullXrScriptState().failures["xrReleaseSwapchainImage"] = XR_ERROR_RUNTIME_FAILURE;
    }
    const std::size_t ends_before = NullXrRecordState().frame_ends.size();

    BridgeShutdown();
    const NullXrRecord& r = NullXrRecordState();
    // One attempt in both rounds: the left image only, and no second try after a refusal.
    EXPECT_EQ(NullXrCallCount("xrReleaseSwapchainImage"), 1);
    if (release_fails) {
      EXPECT_EQ(r.frame_ends.size(), ends_before);
    } else {
      EXPECT_EQ(r.swapchains[0].last_released, 0);
      ASSERT_EQ(r.frame_ends.size(), ends_before + 1);
      EXPECT_EQ(r.frame_ends.back().result, XR_SUCCESS);
      // The frame is closed without layers, since nothing was drawn for it.
      EXPECT_TRUE(r.frame_ends.back().layers.empty());
      EXPECT_EQ(r.frame_ends.back().display_time, b.predicted_display_time);
    }
    EXPECT_EQ(NullXrCallCount("xrDestroySwapchain"), 2);
    for (const auto& [kind, count] : r.live) EXPECT_EQ(count, 0) << kind;
    EXPECT_FALSE(b.frame_begun);
    for (const EyeSwapchain& eye : b.eyes) {
      EXPECT_EQ(eye.swapchain, XR_NULL_HANDLE);
      EXPECT_TRUE(eye.images.empty());
      EXPECT_FALSE(eye.acquired);
    }
    EXPECT_FALSE(b.binding);
  }
}

TEST(OpenXrPose, PoseToMatrixAndYaw) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A zero quaternion has no direction to normalise, and a NaN or infinity in either part would
  // spread through the matrix.
  const XrPosef bad[] = {
      {{0, 0, 0, 0}, {0, 0, 0}},
      {{0, 0, 0, 1}, {nan, 0, 0}},
      {{nan, 0, 0, 1}, {0, 0, 0}},
      {{0, 0, 0, 1}, {0, std::numeric_limits<float>::infinity(), 0}},
  };
  for (const XrPosef& pose : bad) {
    EXPECT_THROW(
        {
          try {
            PoseToMatrix(pose);
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid XR pose");
            // Rethrown so that EXPECT_THROW still sees the exception after its text has been
            // checked.
            throw;
          }
        },
        std::runtime_error);
  }
  // A quarter turn about y, unnormalised, with a translation.
  const float s = std::sqrt(0.5f) * 2.0f;
  const native_scene::Matrix m = PoseToMatrix({{0, s, 0, s}, {1, 2, 3}});
  // Four values to a row, with the translation in the last row, elements 12 to 14.
  const float want[16] = {0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 2, 3, 1};
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(m.m[i], want[i], 1e-6f) << i;
  // Row 2 is (1, 0, 0): a heading of -pi/2.
  EXPECT_NEAR(MatrixYaw(m), -static_cast<float>(M_PI) / 2, 1e-6f);
  // Row 2 is (0, 0, 1), the direction that counts as heading zero.
  native_scene::Matrix identity{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
  EXPECT_EQ(MatrixYaw(identity), 0.0f);
  // Row 2 is (0, 1, 0), straight up, with no horizontal part to take a heading from; the result
  // must be exactly 0.
  native_scene::Matrix vertical{{1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1}};
  EXPECT_EQ(MatrixYaw(vertical), 0.0f);
}

}  // namespace
}  // namespace sorvane::vr::test
