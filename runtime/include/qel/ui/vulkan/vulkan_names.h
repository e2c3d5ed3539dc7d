#pragma once

// The names under which Vulkan values appear in log lines.
//
// Results are named as the Vulkan enumerator without its VK_ prefix, each
// word capitalised and a vendor tag kept in capitals ("ErrorDeviceLost",
// "SuboptimalKHR"); object types and driver identifiers as the Vulkan C++
// bindings spell them ("SwapchainKHR", "MesaLlvmpipe"). A value without a
// name is written "invalid ( <32-bit lowercase hex> )". Any thread.

#include <string>

#include "qel/ui/vulkan/vulkan_api.h"

namespace qel::ui::vulkan {

std::string ResultName(VkResult result);
std::string ObjectTypeName(VkObjectType type);
std::string DriverIdName(VkDriverId driver_id);
// "invalid ( <value as 32-bit lowercase hex> )"
std::string InvalidValueName(std::uint32_t value);

}  // namespace qel::ui::vulkan
