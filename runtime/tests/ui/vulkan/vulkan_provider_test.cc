#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qel/ui/graphics_device_list.h"
#include "qel/ui/vulkan/ui_samplers.h"
#include "qel/ui/vulkan/vulkan_device.h"
#include "qel/ui/vulkan/vulkan_provider.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/vulkan_environment.h"
#include "qel_test/vulkan_stand_in.h"
#include "qel_test/vulkaninfo.h"
#include "qel_test/xvfb.h"

namespace {

using qel::test::StandInCall;
using qel::test::StandInPhysicalDevice;
using qel::test::VulkanStandIn;
using qel::ui::GetGraphicsDeviceList;
using qel::ui::GraphicsDeviceList;
using qel::ui::vulkan::UISamplers;
using qel::ui::vulkan::VulkanDevice;
using qel::ui::vulkan::VulkanProvider;

class VulkanProviderTest : public qel::test::VulkanTest {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    // An entry left by an earlier test could otherwise pass for the result of this one.
    qel::ui::SetGraphicsDeviceList({});
  }

  // The name of the device the provider chose.
  static std::string ChosenName(const VulkanProvider& provider) {
    // Converting to std::string makes the comparisons in the tests go by characters instead of by
    // pointer.
    return provider.vulkan_device()->properties().deviceName;
  }

  VulkanStandIn& stand_in_ = VulkanStandIn::Get();
  qel::test::LogCapture capture_;
};

StandInPhysicalDevice Device(const char* name, VkPhysicalDeviceType type) {
  return StandInPhysicalDevice::Capable(name, type);
}

// The device is taken by value, so the caller's copy keeps the feature; the member pointer says
// which one to switch off.
StandInPhysicalDevice Without(StandInPhysicalDevice device,
                              VkBool32 VkPhysicalDeviceFeatures::*feature) {
  device.features.*feature = VK_FALSE;
  return device;
}

TEST_F(VulkanProviderTest, RanksAndChoosesDevices) {
  constexpr VkPhysicalDeviceType kDiscrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
  constexpr VkPhysicalDeviceType kIntegrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
  constexpr VkPhysicalDeviceType kCpu = VK_PHYSICAL_DEVICE_TYPE_CPU;
  struct Case {
    const char* name;
    std::vector<StandInPhysicalDevice> devices;
    // The setting as text: "-1" leaves the choice to the ranking, and an index beyond the list,
    // like "5" with two devices, does the same.
    const char* vulkan_device;
    bool with_gpu_emulation;
    const char* require_geometry_shader;
    const char* chosen;
    // The position in the order in which the devices were enumerated, not in the ranking:
    // "discrete" listed second wins with index 1.
    std::int32_t selected;
    // How often the creation of "rejected" was refused.
    int rejected_tries;
  };
  // A discrete device ranks above the integrated one, but with GPU emulation the missing
  // independentBlend gets it refused.
  StandInPhysicalDevice rejected =
      Without(Device("rejected", kDiscrete), &VkPhysicalDeviceFeatures::independentBlend);
  // In the retried case, "rejected" is first tried because it is forced, then again at its place
  // in the ranking ahead of "integrated", which makes two refusals before index 0 is chosen. The
  // two geometry shader cases use the same devices: with GPU emulation the missing feature
  // outweighs being discrete, and without it only the type counts, even though the setting demands
  // the shader.
  const Case cases[] = {
      {"automatic", {Device("integrated", kIntegrated), Device("discrete", kDiscrete)}, "-1", true,
       "true", "discrete", 1, 0},
      {"index out of range", {Device("integrated", kIntegrated), Device("discrete", kDiscrete)},
       "5", true, "true", "discrete", 1, 0},
      {"forced", {Device("integrated", kIntegrated), Device("discrete", kDiscrete)}, "0", true,
       "true", "integrated", 0, 0},
      {"forced but rejected, retried at its place",
       {Device("integrated", kIntegrated), rejected}, "1", true, "true", "integrated", 0, 2},
      {"preferred feature outweighs the type",
       {Without(Device("discrete", kDiscrete), &VkPhysicalDeviceFeatures::geometryShader),
        Device("integrated", kIntegrated)},
       "-1", true, "false", "integrated", 1, 0},
      {"features count only with GPU emulation",
       {Without(Device("discrete", kDiscrete), &VkPhysicalDeviceFeatures::geometryShader),
        Device("integrated", kIntegrated)},
       "-1", false, "true", "discrete", 0, 0},
      {"device types", {Device("cpu", kCpu), Device("integrated", kIntegrated)}, "-1", false,
       "true", "integrated", 1, 0},
      {"equal scores keep their order", {Device("first", kDiscrete), Device("second", kDiscrete)},
       "-1", true, "true", "first", 0, 0},
      {"one device", {Device("only", kCpu)}, "-1", true, "true", "only", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts below are exact, so neither calls nor log lines of the previous case may remain.
    stand_in_.Reset();
    capture_.Clear();
    qel::test::ScopedSetting device_setting("vulkan_device", c.vulkan_device);
    qel::test::ScopedSetting geometry_setting("vulkan_require_geometry_shader",
                                              c.require_geometry_shader);
    stand_in_.SetDevices(c.devices);
    // Without presentation no display is needed, and the provider makes no UI samplers.
    std::unique_ptr<VulkanProvider> provider = VulkanProvider::Create(c.with_gpu_emulation, false);
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(ChosenName(*provider), c.chosen);
    EXPECT_EQ(provider->ui_samplers(), nullptr);
    GraphicsDeviceList list = GetGraphicsDeviceList();
    EXPECT_EQ(list.setting_name, "vulkan_device");
    // Devices that were refused are listed too, so that the indices agree with those the setting
    // takes.
    ASSERT_EQ(list.device_names.size(), c.devices.size());
    EXPECT_EQ(list.device_names[0], c.devices[0].properties.deviceName);
    EXPECT_EQ(list.selected_index, c.selected);
    EXPECT_EQ(capture_.Count(spdlog::level::warn, "Vulkan device 'rejected' doesn't support",
                             "core"),
              c.rejected_tries);
    // The setting's value is never reported.
    EXPECT_EQ(capture_.Count("vulkan_device"), 1);
  }
}

TEST_F(VulkanProviderTest, NoUsableDeviceGivesNull) {
  struct Case {
    const char* name;
    bool stand_in_devices;
    const char* message;
    // The list is filled before any device is tried: devices that all fail are still shown, while
    // a failed enumeration leaves it empty.
    std::int32_t list_size;
  };
  const Case cases[] = {
      {"no physical device", false, "No Vulkan physical devices available", 0},
      {"no device qualifies", true,
       "Couldn't choose a compatible Vulkan physical device or initialize a Vulkan logical "
       "device",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in_.Reset();
    capture_.Clear();
    qel::ui::SetGraphicsDeviceList({});
    if (c.stand_in_devices) {
      StandInPhysicalDevice device = Device("no queues", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
      // Without a queue family there is nothing to submit work to, so the device can't qualify.
      device.queue_families.clear();
      stand_in_.SetDevices({device, device});
    } else {
      stand_in_.InjectResult("vkEnumeratePhysicalDevices", 1, VK_ERROR_INITIALIZATION_FAILED);
    }
    EXPECT_EQ(VulkanProvider::Create(true, false), nullptr);
    EXPECT_EQ(capture_.Count(spdlog::level::warn, c.message, "core"), 1);
    GraphicsDeviceList list = GetGraphicsDeviceList();
    EXPECT_EQ(static_cast<std::int32_t>(list.device_names.size()), c.list_size);
    // Minus one stands for no choice, whether or not devices are listed.
    EXPECT_EQ(list.selected_index, -1);
    // The instance already existed when the choice failed, so it has to be destroyed although the
    // caller gets no provider.
    EXPECT_EQ(stand_in_.Calls("vkDestroyInstance").size(), 1u);
  }
}

class UISamplersTest : public VulkanProviderTest {};

TEST_F(UISamplersTest, FourSamplersInIndexOrder) {
  // Presentation is off so that the provider makes no samplers of its own and the four counted
  // below all come from UISamplers::Create.
  std::unique_ptr<VulkanProvider> provider = VulkanProvider::Create(false, false);
  ASSERT_NE(provider, nullptr);
  {
    // The samplers live in this inner scope, so they are destroyed before the final check and
    // while the device still exists.
    std::unique_ptr<UISamplers> samplers = UISamplers::Create(provider->vulkan_device());
    ASSERT_NE(samplers, nullptr);
    std::vector<StandInCall> calls = stand_in_.Calls("vkCreateSampler");
    ASSERT_EQ(calls.size(), 4u);
    // filter, mipmap mode, addressing; all else off or zero.
    const char* expected[] = {
        "filter 0 0 mipmap 0 address 0 0 0 lodBias 0 anisotropy 0 compare 0 lod 0..0 border 0 "
        "unnormalized 0 flags 0",
        "filter 0 0 mipmap 0 address 2 2 2 lodBias 0 anisotropy 0 compare 0 lod 0..0 border 0 "
        "unnormalized 0 flags 0",
        "filter 1 1 mipmap 1 address 0 0 0 lodBias 0 anisotropy 0 compare 0 lod 0..0 border 0 "
        "unnormalized 0 flags 0",
        "filter 1 1 mipmap 1 address 2 2 2 lodBias 0 anisotropy 0 compare 0 lod 0..0 border 0 "
        "unnormalized 0 flags 0",
    };
    // The order makes the index a pair of bits: the upper one selects linear over nearest
    // filtering, the lower one clamping to the edge over repeating. Index 2 is thus linear with
    // repeat.
    for (std::size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(calls[i].details, expected[i]);
      // Handles are recorded as integers, so the sampler is cast to compare it with the one the
      // call returned.
      EXPECT_EQ(reinterpret_cast<std::uint64_t>(samplers->sampler(i)), calls[i].handles_out[0]);
    }
  }
  EXPECT_EQ(stand_in_.UndestroyedHandles("vkCreateSampler", "vkDestroySampler"),
            std::vector<std::uint64_t>());
}

TEST_F(UISamplersTest, FailingThirdSamplerDestroysTheFirstTwo) {
  std::unique_ptr<VulkanProvider> provider = VulkanProvider::Create(false, false);
  ASSERT_NE(provider, nullptr);
  // The third sampler is index 2, which is why the error names the Linear filter and Repeat
  // addressing.
  stand_in_.InjectResult("vkCreateSampler", 3, VK_ERROR_OUT_OF_DEVICE_MEMORY);
  EXPECT_EQ(UISamplers::Create(provider->vulkan_device()), nullptr);
  EXPECT_EQ(capture_.Count(spdlog::level::err,
                           "Failed to create the Vulkan UI sampler with filter Linear, addressing "
                           "mode Repeat: ErrorOutOfDeviceMemory",
                           "core"),
            1);
  // Three attempts and no fourth: creation stops at the first failure and destroys the two
  // samplers already made.
  EXPECT_EQ(stand_in_.Calls("vkCreateSampler").size(), 3u);
  EXPECT_EQ(stand_in_.Calls("vkDestroySampler").size(), 2u);
  EXPECT_EQ(stand_in_.UndestroyedHandles("vkCreateSampler", "vkDestroySampler"),
            std::vector<std::uint64_t>());
}

// What a user sees on lavapipe with a window system.
TEST_F(VulkanProviderTest, LavapipeWithPresentation) {
  qel::test::XvfbDisplay xvfb;
  if (xvfb.missing()) GTEST_SKIP() << xvfb.error();
  ASSERT_TRUE(xvfb.running()) << xvfb.error();
  // An independent source for the device name, so that the expectation doesn't come from the
  // provider itself.
  std::optional<qel::test::VulkanInfo> info = qel::test::VulkanInfo::Run();
  ASSERT_TRUE(info);
  std::string name = info->Section("VkPhysicalDeviceProperties").Value("deviceName");
  ASSERT_FALSE(name.empty());
  {
    SCOPED_TRACE("with presentation");
    std::unique_ptr<VulkanProvider> provider = VulkanProvider::Create(true, true);
    ASSERT_NE(provider, nullptr);
    EXPECT_NE(provider->ui_samplers(), nullptr);
    EXPECT_EQ(capture_.Count(spdlog::level::warn, "* 0: " + name, "core"), 1);
    GraphicsDeviceList list = GetGraphicsDeviceList();
    EXPECT_EQ(list.setting_name, "vulkan_device");
    EXPECT_EQ(list.device_names, std::vector<std::string>{name});
    EXPECT_EQ(list.selected_index, 0);
  }
  {
    SCOPED_TRACE("without presentation");
    std::unique_ptr<VulkanProvider> provider = VulkanProvider::Create(true, false);
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(provider->ui_samplers(), nullptr);
    EXPECT_FALSE(provider->vulkan_device()->extensions().khr_swapchain);
  }
  {
    SCOPED_TRACE("failing UI samplers");
    // Samplers were already created in the first block; after the reset, the injected call number
    // 1 is the first one of this provider.
    stand_in_.Reset();
    qel::ui::SetGraphicsDeviceList({});
    stand_in_.InjectResult("vkCreateSampler", 1, VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(VulkanProvider::Create(true, true), nullptr);
    // The choice is published before the samplers are made, so the list still shows device 0 as
    // selected although Create gives null. The device itself must have been destroyed.
    EXPECT_EQ(GetGraphicsDeviceList().selected_index, 0);
    EXPECT_EQ(stand_in_.UndestroyedHandles("vkCreateDevice", "vkDestroyDevice", 0),
              std::vector<std::uint64_t>());
  }
}

}  // namespace
