#pragma once

// The four samplers the user-interface drawing shares: nearest or linear
// filtering, each with repeat or clamp-to-edge addressing, top level only.
//
// Made by the Vulkan provider when it presents, used by the presenter and
// the immediate drawer, destroyed before the device. Immutable after
// creation, so any thread that records commands may use them.

#include <array>
#include <cstddef>
#include <memory>

#include "qel/ui/vulkan/vulkan_device.h"

namespace qel::ui::vulkan {

class UISamplers {
 public:
  // Index = 2 * linear + clamp.
  enum SamplerIndex : std::size_t {
    kNearestRepeat = 0,
    kNearestClamp = 1,
    kLinearRepeat = 2,
    kLinearClamp = 3,
    kSamplerCount = 4,
  };

  // Null after a log line when a sampler cannot be made.
  static std::unique_ptr<UISamplers> Create(const VulkanDevice* vulkan_device);

  ~UISamplers();
  UISamplers(const UISamplers&) = delete;
  UISamplers& operator=(const UISamplers&) = delete;

  VkSampler sampler(std::size_t index) const { return samplers_[index]; }

 private:
  explicit UISamplers(const VulkanDevice* vulkan_device) : vulkan_device_(vulkan_device) {}

  const VulkanDevice* vulkan_device_;
  std::array<VkSampler, kSamplerCount> samplers_ = {};
};

}  // namespace qel::ui::vulkan
