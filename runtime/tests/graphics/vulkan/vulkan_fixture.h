#pragma once

// What the Vulkan backend's tests share: a graphics system over a test's
// guest memory that records device-loss reports, the command processor with
// its worker-thread operations callable from the test, and the fixture that
// makes them on lavapipe with validation (synchronisation included) on.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "graphics/vulkan/command_processor.h"
#include "qel/graphics/register_file.h"
#include "qel/graphics/vulkan/vulkan_graphics_system.h"
#include "qel/ui/presenter.h"
#include "qel_test/guest_memory.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/vulkan_environment.h"

namespace qel::test {

using graphics::vulkan::VulkanCommandProcessor;
using graphics::vulkan::VulkanGraphicsSystem;

// A Vulkan graphics system over a test's guest memory, made headless, that
// records device-loss reports instead of ending the process.
class TestGraphicsSystem : public VulkanGraphicsSystem {
 public:
  explicit TestGraphicsSystem(memory::Memory* memory) { memory_ = memory; }
  bool MakeProvider() {
    CreateProvider(false);
    return provider_ != nullptr;
  }
  void OnHostGpuLossFromAnyThread(bool /*is_responsible*/) override { ++loss_reports; }
  void SetPresenter(std::unique_ptr<ui::Presenter> presenter) { presenter_ = std::move(presenter); }
  std::atomic<int> loss_reports{0};
};

// The processor with its worker-thread operations called from the test.
class TestCommandProcessor : public VulkanCommandProcessor {
 public:
  using VulkanCommandProcessor::VulkanCommandProcessor;
  using VulkanCommandProcessor::LoadShader;
  using VulkanCommandProcessor::SetupContext;
  using VulkanCommandProcessor::ShutdownContext;
  using VulkanCommandProcessor::WriteRegister;
  using VulkanCommandProcessor::WriteRegistersFromMem;
  using VulkanCommandProcessor::ProcessGpuTimestampResults;
  using VulkanCommandProcessor::trace_writer;
  using VulkanCommandProcessor::InitializeTrace;
  using VulkanCommandProcessor::IssueCopy;
  using VulkanCommandProcessor::IssueSwap;
  using VulkanCommandProcessor::RefreshGuestOutputForSwap;
  using VulkanCommandProcessor::SwapRefresh;
  const graphics::RegisterFile& registers() const { return *register_file_; }
  // For writes that bypass the command processor.
  graphics::RegisterFile& writable_registers() { return *register_file_; }
  using VulkanCommandProcessor::GpuTimestampFrame;

  GpuTimestampFrame& timestamp_frame(std::uint64_t frame) {
    return gpu_timestamp_frames_[frame % kMaxFramesInFlight];
  }
  // The results of the frame slot's queries: value and availability each.
  std::uint64_t* timestamp_results(std::uint64_t frame) {
    return static_cast<std::uint64_t*>(gpu_timestamp_result_mapping_) +
           std::size_t(frame % kMaxFramesInFlight) * kGpuTimestampQueriesPerFrame * 2;
  }

  void WriteRegister(std::uint32_t index, std::uint32_t value) override {
    ++write_register_calls;
    VulkanCommandProcessor::WriteRegister(index, value);
  }
  void SetUpToDate(std::uint8_t bits) { current_constant_buffers_up_to_date_ = bits; }
  void MarkVertexConstantUsed(std::uint32_t constant) {
    current_float_constant_map_vertex_[constant >> 6] |= std::uint64_t(1) << (constant & 63);
  }
  void MarkPixelConstantUsed(std::uint32_t constant) {
    current_float_constant_map_pixel_[constant >> 6] |= std::uint64_t(1) << (constant & 63);
  }
  void SetAllResident() {
    vertex_buffers_resident_[0] = ~std::uint64_t(0);
    vertex_buffers_resident_[1] = ~std::uint64_t(0) >> 32;
  }
  std::uint64_t closed_frame_submission(std::uint64_t frame) const {
    return closed_frame_submissions_[frame % kMaxFramesInFlight];
  }

  void ClearDynamicStateFlags() { dynamic_state_dirty_.fill(false); }
  std::size_t texture_descriptor_set_layout_count() const {
    return descriptor_set_layouts_textures_.size();
  }

  int write_register_calls = 0;

  // The host uptime the resolve readback's throttle sees, when set.
  std::optional<std::uint64_t> readback_uptime_millis;
  std::uint64_t QueryReadbackHostUptimeMillis() const override {
    return readback_uptime_millis ? *readback_uptime_millis
                                  : VulkanCommandProcessor::QueryReadbackHostUptimeMillis();
  }
};

class VulkanCommandProcessorTest : public VulkanBackendTest {
 protected:
  void SetUp() override {
    VulkanBackendTest::SetUp();
    ASSERT_TRUE(memory_.ok());
    ScriptStandIn();
    system_ = std::make_unique<TestGraphicsSystem>(&memory_.memory());
    {
      ScopedSetting validation("vulkan_validation_enabled", "true");
      ASSERT_TRUE(system_->MakeProvider());
    }
    processor_ = std::make_unique<TestCommandProcessor>(system_.get(), nullptr);
  }
  void TearDown() override {
    processor_.reset();
    system_.reset();
    VulkanBackendTest::TearDown();
  }

  // What the stand-in loader answers from the device's creation on.
  virtual void ScriptStandIn() {}

  const ui::vulkan::VulkanDevice& device() const { return *processor_->GetVulkanDevice(); }
  // One frame with one submission.
  void Frame() {
    ASSERT_TRUE(processor_->BeginSubmission(true));
    ASSERT_TRUE(processor_->EndSubmission(true));
  }

  GuestMemory memory_;
  std::unique_ptr<TestGraphicsSystem> system_;
  std::unique_ptr<TestCommandProcessor> processor_;
};

}  // namespace qel::test
