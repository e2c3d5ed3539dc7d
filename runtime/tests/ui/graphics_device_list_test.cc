// The process-wide list of host graphics devices that a provider publishes.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qel/ui/graphics_device_list.h"

namespace {

using qel::ui::GetGraphicsDeviceList;
using qel::ui::GraphicsDeviceList;
using qel::ui::SetGraphicsDeviceList;

// Must run before anything publishes in this process.
TEST(GraphicsDeviceList, IsEmptyBeforeAnyProviderPublished) {
  GraphicsDeviceList list = GetGraphicsDeviceList();
  EXPECT_TRUE(list.setting_name.empty());
  EXPECT_TRUE(list.device_names.empty());
  // -1 means that no device is chosen; 0 would name the first one.
  EXPECT_EQ(list.selected_index, -1);
}

TEST(GraphicsDeviceList, ProvidersPublishUnderTheirSettingAndThenTheirChoice) {
  struct Case {
    const char* provider;
    const char* setting;
    std::vector<std::string> devices;
    std::int32_t chosen;
  } cases[] = {
      {"Direct3D 12", qel::ui::kD3D12DeviceSettingName, {"Adapter 0", "Adapter 1"}, 0},
      {"Vulkan", qel::ui::kVulkanDeviceSettingName, {"Software rasterizer"}, 0},
      {"Vulkan with two devices", qel::ui::kVulkanDeviceSettingName, {"dGPU", "iGPU"}, 1},
  };
  // The literal names are pinned here because the cases below use the constants on both sides and
  // would not notice a changed value.
  EXPECT_STREQ(qel::ui::kD3D12DeviceSettingName, "d3d12_adapter");
  EXPECT_STREQ(qel::ui::kVulkanDeviceSettingName, "vulkan_device");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    // Every device found, none chosen yet.
    SetGraphicsDeviceList({c.setting, c.devices, -1});
    GraphicsDeviceList published = GetGraphicsDeviceList();
    EXPECT_EQ(published.setting_name, c.setting);
    EXPECT_EQ(published.device_names, c.devices);
    EXPECT_EQ(published.selected_index, -1);
    // Then the device chosen, on a copy of the list.
    published.selected_index = c.chosen;
    SetGraphicsDeviceList(published);
    GraphicsDeviceList chosen = GetGraphicsDeviceList();
    EXPECT_EQ(chosen.setting_name, c.setting);
    EXPECT_EQ(chosen.device_names, c.devices);
    EXPECT_EQ(chosen.selected_index, c.chosen);
  }
}

// The two lists differ in every field, so a copy mixed from both can't equal either.
TEST(GraphicsDeviceList, ReadersGetAConsistentCopyWhileAProviderPublishes) {
  const GraphicsDeviceList lists[2] = {
      {"d3d12_adapter", {"A", "B", "C"}, 2},
      {"vulkan_device", {"only one"}, 0},
  };
  // Published before the writer starts, or the first read could return the list left by the
  // previous test and count as a mismatch.
  SetGraphicsDeviceList(lists[0]);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Starting at 1 makes the first write switch to lists[1]; after that the low bit alternates
    // between the two.
    for (int i = 1; !stop.load(); ++i) SetGraphicsDeviceList(lists[i & 1]);
  });
  int mismatches = 0;
  for (int i = 0; i < 20000 && !mismatches; ++i) {
    GraphicsDeviceList copy = GetGraphicsDeviceList();
    // The name selects the list to compare with. A name that matches neither falls to lists[1] and
    // fails the name comparison below.
    const GraphicsDeviceList& expected =
        copy.setting_name == lists[0].setting_name ? lists[0] : lists[1];
    mismatches += copy.setting_name != expected.setting_name ||
                  copy.device_names != expected.device_names ||
                  copy.selected_index != expected.selected_index;
  }
  // The loop counts mismatches instead of asserting, so control always reaches the join;
  // destroying a joinable thread would end the process.
  stop.store(true);
  writer.join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
