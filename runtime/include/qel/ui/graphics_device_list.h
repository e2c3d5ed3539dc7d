#pragma once

// The host graphics devices the active graphics provider found, published
// for the settings dialogs so that they can offer a device choice.
//
// The provider publishes the list during its initialisation (first with
// every device, then again with the index of the one it chose); readers get
// a consistent copy at any time. One process-wide record behind one mutex:
// both operations are safe from any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace qel::ui {

// Names of the settings that select the device, one per provider.
inline constexpr char kD3D12DeviceSettingName[] = "d3d12_adapter";
inline constexpr char kVulkanDeviceSettingName[] = "vulkan_device";

struct GraphicsDeviceList {
  // The setting that selects the device; empty before a provider published.
  std::string setting_name;
  // Display names, in the provider's enumeration order.
  std::vector<std::string> device_names;
  // The device in use, -1 for none.
  std::int32_t selected_index = -1;
};

// Replaces the published list.
void SetGraphicsDeviceList(GraphicsDeviceList list);
// A copy of the published list.
GraphicsDeviceList GetGraphicsDeviceList();

}  // namespace qel::ui
