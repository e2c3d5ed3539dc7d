#pragma once

// Writes a known guest output into a Vulkan presenter's guest output image,
// as the Vulkan GPU backend's refresher does: with a command buffer of its
// own on the device's graphics and compute queue, waiting for fragment
// shader reads first when the image was written before, and leaving it in
// SHADER_READ_ONLY_OPTIMAL layout with its writes visible to fragment
// shaders. Waits until the copy is done. The refreshing thread.

#include <cstdint>
#include <vector>

#include "qel/ui/vulkan/vulkan_device.h"
#include "qel_test/paint_harness.h"

namespace qel::test {

// A2B10G10R10 word: red in bits 0-9, green 10-19, blue 20-29.
constexpr std::uint32_t GuestOutputPixel(std::uint32_t red, std::uint32_t green,
                                         std::uint32_t blue) {
  return red | (green << 10) | (blue << 20) | (3u << 30);
}

// pixels: width x height words, row by row. False on failure.
bool WriteGuestOutput(const ui::vulkan::VulkanDevice& device, VkImage image, std::uint32_t width,
                      std::uint32_t height, bool written_before,
                      const std::vector<std::uint32_t>& pixels);

// The paint harness's writer for Vulkan presenters: 0xRRGGBB pixels
// widened to 10 bits per component, written with WriteGuestOutput.
GuestOutputWriter VulkanGuestOutputWriter(const ui::vulkan::VulkanDevice& device);

}  // namespace qel::test
