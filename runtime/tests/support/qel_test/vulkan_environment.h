#pragma once

// The environment every test on a real Vulkan driver runs in: Vulkan
// components, the SPIR-V translator's shader runner, and the Direct3D 12
// layer over vkd3d alike.
//
// VulkanEnvironment::Get() sets up, once per process and before any instance
// is made:
//   - the driver: only Mesa's lavapipe is offered (VK_ICD_FILENAMES), so
//     results never depend on the machine's GPU;
//   - XDG_RUNTIME_DIR in a temporary folder of the process and Mesa's disk
//     cache off, so drivers write nothing into the user's folders (the
//     sanitizer builds keep the driver libraries loaded by themselves:
//     qel/core/sanitizer_residency.h);
//   - the Khronos validation layer's report: its errors and warnings go
//     (VK_LAYER_SETTINGS_PATH) to a log that this object collects. The layer
//     runs where an instance asks for it: the system's own instances with
//     try_enable_validation, libraries that make their own instances (vkd3d)
//     after EnableValidationForEveryInstance (VK_INSTANCE_LAYERS);
//   - synchronisation validation in that layer (VK_LAYER_ENABLES): hazards
//     between recorded commands are errors too.
// A test fails when the log is not empty at its end. The VulkanTest fixture
// does all of this:
//
//   class MyVulkanTest : public qel::test::VulkanTest {};
//   TEST_F(MyVulkanTest, Draws) { ... }  // TearDown checks the log
//
// A fixture whose tests cannot run with synchronisation validation says why:
//
//   class MyVkd3dTest : public qel::test::VulkanTest {
//    protected:
//     MyVkd3dTest() : VulkanTest(SynchronizationValidationExemption{"why"}) {}
//   };
//
// Tests that also script the loader use the stand-in (vulkan_stand_in.h),
// which VulkanTest resets at the start of each test when it is loaded.
//
// The log is a FIFO read by a thread of this object, because the layer
// truncates a plain file whenever an instance is created. Get() and the
// message calls may be made from any thread.

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qel::test {

class VulkanEnvironment {
 public:
  static constexpr char kLavapipeIcd[] = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
  static constexpr char kValidationLayer[] = "VK_LAYER_KHRONOS_validation";

  static VulkanEnvironment& Get();

  // The messages the validation layer wrote since the last call; drains them.
  std::string TakeValidationMessages();
  // Adds a non-fatal failure with the messages when the layer wrote any
  // since the last Take; drains them either way.
  void ExpectNoValidationMessages();
  // Makes every instance created from now on load the validation layer, also
  // those of libraries that do not ask for it themselves.
  void EnableValidationForEveryInstance();
  // Whether the layer of every instance created from now on checks the
  // synchronisation of the recorded commands too (hazards are errors). On
  // from the set-up; VulkanTest sets it for each test.
  void SetSynchronizationValidation(bool enabled);

  ~VulkanEnvironment();
  VulkanEnvironment(const VulkanEnvironment&) = delete;
  VulkanEnvironment& operator=(const VulkanEnvironment&) = delete;

 private:
  class Log;
  VulkanEnvironment();

  std::unique_ptr<Log> log_;
};

// Why the tests of a fixture run without synchronisation validation; the
// reason is recorded with each test's result.
struct SynchronizationValidationExemption {
  const char* reason;
};

// Fixture of tests on a real Vulkan driver: sets the environment up with
// synchronisation validation on (off for a fixture that names its
// exemption), drops what earlier tests of the process left in the log,
// resets the stand-in loader when it is loaded, and fails the test when the
// validation layer reported anything during it.
class VulkanTest : public ::testing::Test {
 protected:
  VulkanTest() = default;
  explicit VulkanTest(SynchronizationValidationExemption exemption)
      : synchronization_exemption_(exemption.reason) {}
  void SetUp() override;
  void TearDown() override;

 private:
  const char* synchronization_exemption_ = nullptr;
};

// The GPU backend's fixtures' name for VulkanTest, whose recorded barriers
// must cover every hazard (as every VulkanTest's now must).
using VulkanBackendTest = VulkanTest;

}  // namespace qel::test
