#pragma once

// The memory allocator of a Vulkan device (the Vulkan Memory Allocator's
// interface, vma.h). The caller owns it and destroys it with
// vmaDestroyAllocator before the device goes.

#include "qel/ui/vulkan/vma.h"
#include "qel/ui/vulkan/vulkan_device.h"

namespace qel::ui::vulkan {

// Null when the allocator cannot be made. externally_synchronized: the
// caller uses it from one thread at a time.
VmaAllocator CreateVmaAllocator(const VulkanDevice* device, bool externally_synchronized);

}  // namespace qel::ui::vulkan
