#pragma once

// The processor side of the Vulkan native device's tests: a stand-in for the
// Vulkan command processor on a device of its own (lavapipe, validation on),
// with fenced submissions of command buffers the test records, and
// submission numbers that a test may also set outright.

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "qel/graphics/native_rhi_vulkan.h"
#include "qel_test/vulkan_objects.h"

namespace qel::test {

class NativeRhiTestProcessor : public graphics::vulkan::NativeRhiVulkanProcessor {
 public:
  // The device is made with GPU emulation, as the provider makes it; null
  // device() when it cannot be made.
  NativeRhiTestProcessor();
  // Waits for every submission.
  ~NativeRhiTestProcessor() override;

  const ui::vulkan::VulkanDevice* device() const { return created_.device.get(); }

  const ui::vulkan::VulkanDevice* GetNativeRhiVulkanDevice() const override {
    return created_.device.get();
  }
  std::uint64_t GetCompletedSubmission() const override { return completed_.load(); }
  std::uint64_t GetSubmissionsInFlight() const override { return in_flight_.load(); }

  // Submits one command buffer with what `record` puts into it (nothing when
  // empty) and a fence of its own: one more submission in flight.
  void Submit(const std::function<void(VkCommandBuffer)>& record = {});
  // Waits for every submission; the completed number catches up.
  void WaitIdle();
  // Only for tests that need no GPU work: the numbers as given.
  void SetSubmissionNumbers(std::uint64_t completed, std::uint64_t in_flight);

 private:
  struct Submission {
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
  };

  VulkanTestDevice created_;
  VkCommandPool command_pool_ = VK_NULL_HANDLE;
  std::vector<Submission> pending_;
  std::atomic<std::uint64_t> completed_{0};
  std::atomic<std::uint64_t> in_flight_{0};
};

// Descriptions of the tests' shaders (SPIR-V made at build time): a
// full-screen triangle without vertex input, a vertex shader reading
// sixteen attributes (locations 0-15, four floats each), a pixel shader
// writing one colour and one writing nothing.
graphics::nrhi::ShaderDesc FullscreenVertexShader();
graphics::nrhi::ShaderDesc SixteenInputVertexShader();
graphics::nrhi::ShaderDesc ColorPixelShader();
graphics::nrhi::ShaderDesc DepthOnlyPixelShader();
// The four modules' words, for the SPIR-V validator.
std::vector<std::vector<std::uint32_t>> NativeRhiTestShaderModules();

// Makes a binding layout with one constant buffer and one sampler, both
// shaders and a pipeline drawing into `color`, then gives the pixel shader
// back: one pipeline and one shader stay held. False when any step fails.
bool NativeRhiPipelineForTests(graphics::nrhi::Device* device, graphics::nrhi::Format color);

}  // namespace qel::test
