#pragma once

// A Vulkan native device on lavapipe and the real OpenXR loader with its core
// validation layer over the null runtime. The bridge is enabled and shut down
// around each test; the layer's report must stay empty.

#include <gtest/gtest.h>

#include <string>

#include "null_openxr/null_openxr.h"
#include "qel/graphics/native_rhi.h"
#include "qel/graphics/native_rhi_vulkan.h"
#include "qel/ui/vulkan/vulkan_device.h"
#include "qel/ui/vulkan/vulkan_instance.h"
#include "qel_test/native_frame_harness.h"
#include "qel_test/temp_dir.h"
#include "vr/openxr_bridge.h"
#include "vr/vr_shared_state.h"
#include "vr/vr_state.h"

namespace sorvane::vr::test {

class OpenXrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetNullXr();
    BridgeShutdown();
    // What an earlier test's session left behind (its recentre, tracking
    // sequences) is not this test's.
    ResetVrStateForTesting();
    Bridge& b = GetBridge();
    b.calibrated = false;
    b.body_recenter_pending = true;
    b.recenter_origin = kIdentityMatrix;
    b.recenter_generation = 0;
    b.world_scale = 1.0f;
    b.enabled = true;
    b.disabled = false;
    b.input_disabled = false;
    ctx_ = harness_.BeginFrame(64, 64);
    ASSERT_NE(ctx_, nullptr);
    ASSERT_TRUE(qel::graphics::vulkan::GetNativeRhiVulkanHandles(ctx_->device, &handles_));
    NullXrScriptState().physical_device = handles_.physical_device;
    NullXrScriptState().vk_get_instance_proc_addr =
        handles_.vulkan_device->vulkan_instance()->functions().vkGetInstanceProcAddr;
  }

  void TearDown() override {
    BridgeShutdown();
    SetOpenXrLoaderCandidatesForTesting({});
    if (ctx_ != nullptr) harness_.EndFrame();
    EXPECT_EQ(qel::test::TempDir::ReadFile(validation_report_), "")
        << "the OpenXR core validation layer reported";
  }

  qel::test::TempDir temp_;
  std::filesystem::path validation_report_ = temp_ / "xr_validation.txt";
  qel::test::ScopedEnv runtime_{"XR_RUNTIME_JSON", SORVANE_NULL_XR_MANIFEST};
  qel::test::ScopedEnv layers_{"XR_ENABLE_API_LAYERS", "XR_APILAYER_LUNARG_core_validation"};
  qel::test::ScopedEnv report_type_{"XR_CORE_VALIDATION_EXPORT_TYPE", "text"};
  qel::test::ScopedEnv report_file_{"XR_CORE_VALIDATION_FILE_NAME", validation_report_};
  qel::test::NativeFrameHarness harness_{qel::test::NativeFrameHarness::Backend::kVulkan};
  const qel::graphics::NativeGuestOutputRenderContext* ctx_ = nullptr;
  qel::graphics::vulkan::NativeRhiVulkanHandles handles_;
};

}  // namespace sorvane::vr::test
