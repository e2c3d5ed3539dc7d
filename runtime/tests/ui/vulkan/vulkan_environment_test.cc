/*
 * Tests the Vulkan test environment itself rather than any renderer. One part reads the
 * environment variables left for the loader and layers, and asks the loader for its devices;
 * another makes a deliberately invalid call and follows its message into the validation log. The
 * fixtures differ only in what they pass to the VulkanTest constructor, which is what decides
 * whether synchronisation validation is on for their tests.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "qel/ui/vulkan/vulkan_instance.h"
#include "qel_test/vulkan_environment.h"

namespace {

using qel::ui::vulkan::VulkanInstance;

class VulkanEnvironmentTest : public qel::test::VulkanTest {};

TEST_F(VulkanEnvironmentTest, OnlyLavapipeIsOffered) {
  ASSERT_STREQ(std::getenv("VK_ICD_FILENAMES"), qel::test::VulkanEnvironment::kLavapipeIcd);
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  // This has to stop the test on null, because the next line builds a path from the pointer.
  ASSERT_NE(runtime_dir, nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(runtime_dir));

  std::unique_ptr<VulkanInstance> instance = VulkanInstance::Create(false, true);
  ASSERT_NE(instance, nullptr);
  std::vector<VkPhysicalDevice> devices;
  instance->EnumeratePhysicalDevices(devices);
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(devices.empty());
  for (VkPhysicalDevice device : devices) {
    VkPhysicalDeviceProperties properties;
    instance->functions().vkGetPhysicalDeviceProperties(device, &properties);
    EXPECT_EQ(properties.deviceType, VK_PHYSICAL_DEVICE_TYPE_CPU) << properties.deviceName;
  }
}

TEST_F(VulkanEnvironmentTest, InvalidCallFillsTheLogAndFailsTheCheck) {
  std::unique_ptr<VulkanInstance> instance = VulkanInstance::Create(false, true);
  ASSERT_NE(instance, nullptr);
  const VulkanInstance::Functions& functions = instance->functions();
  std::vector<VkPhysicalDevice> devices;
  instance->EnumeratePhysicalDevices(devices);
  ASSERT_FALSE(devices.empty());
  float priority = 1.0f;
  // queueFamilyIndex stays 0 from the initialisation, so the one queue comes from the first
  // family.
  VkDeviceQueueCreateInfo queue = {};
  queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queue.queueCount = 1;
  queue.pQueuePriorities = &priority;
  VkDeviceCreateInfo device_info = {};
  device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  device_info.queueCreateInfoCount = 1;
  device_info.pQueueCreateInfos = &queue;
  VkDevice device;
  ASSERT_EQ(functions.vkCreateDevice(devices[0], &device_info, nullptr, &device), VK_SUCCESS);
  auto create_sampler = reinterpret_cast<PFN_vkCreateSampler>(
      functions.vkGetDeviceProcAddr(device, "vkCreateSampler"));
  auto destroy_sampler = reinterpret_cast<PFN_vkDestroySampler>(
      functions.vkGetDeviceProcAddr(device, "vkDestroySampler"));

  // A sampler whose minimum level of detail lies above its maximum.
  VkSamplerCreateInfo sampler_info = {};
  sampler_info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  sampler_info.minLod = 5.0f;
  sampler_info.maxLod = 1.0f;
  VkSampler sampler = VK_NULL_HANDLE;
  // The result is ignored, since a driver may accept or refuse the invalid range. The handle
  // starts as null, so the sampler is destroyed only if one was made.
  create_sampler(device, &sampler_info, nullptr, &sampler);
  if (sampler) destroy_sampler(device, sampler, nullptr);
  functions.vkDestroyDevice(device, nullptr);
  // The macro passes only if the statement produces exactly one non-fatal failure whose text
  // contains the given ID, so the check has to report the log as a single failure.
  EXPECT_NONFATAL_FAILURE(qel::test::VulkanEnvironment::Get().ExpectNoValidationMessages(),
                          "VUID-VkSamplerCreateInfo-maxLod-01973");
  // The check drained the log: the fixture's own check at the end passes.
  EXPECT_EQ(qel::test::VulkanEnvironment::Get().TakeValidationMessages(), "");
}

// Synchronisation validation is on for every fixture but one that names its
// exemption, and only for that fixture's tests.
class UnsynchronizedVulkanTest : public qel::test::VulkanTest {
 protected:
  UnsynchronizedVulkanTest()
      : VulkanTest(qel::test::SynchronizationValidationExemption{"the exemption's own test"}) {}
};

TEST_F(UnsynchronizedVulkanTest, AnExemptFixtureRunsWithoutSynchronizationValidation) {
  // Null means the variable is not set at all; an empty value would fail here.
  EXPECT_EQ(std::getenv("VK_LAYER_ENABLES"), nullptr);
}

TEST_F(VulkanEnvironmentTest, SynchronizationValidationIsOnByDefault) {
  const char* enables = std::getenv("VK_LAYER_ENABLES");
  ASSERT_NE(enables, nullptr);
  EXPECT_STREQ(enables, "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT");
}

}  // namespace
