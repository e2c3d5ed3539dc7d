#pragma once

// The Vulkan graphics provider: the instance, the chosen logical device and
// the UI samplers, and the presenters and immediate drawers made over them.
// It lists the physical devices, publishes their names for the settings
// dialogs, and chooses one (forced by vulkan_device, else ranked by device
// type and by the features GPU emulation prefers).
//
// Created and owned by the Vulkan graphics system, on the thread that sets
// it up (the UI thread when presenting). Its members are fixed after
// creation; the GPU backend reads them from its own threads.

#include <memory>

#include "qel/ui/graphics_provider.h"
#include "qel/ui/vulkan/ui_samplers.h"
#include "qel/ui/vulkan/vulkan_device.h"
#include "qel/ui/vulkan/vulkan_instance.h"

namespace qel::ui::vulkan {

class VulkanProvider : public GraphicsProvider {
 public:
  // with_gpu_emulation: the device also runs the emulated GPU;
  // with_presentation: it presents to windows (and UI samplers are made).
  // Null after a log line on failure.
  static std::unique_ptr<VulkanProvider> Create(bool with_gpu_emulation, bool with_presentation);

  ~VulkanProvider() override;

  std::unique_ptr<Presenter> CreatePresenter(
      Presenter::HostGpuLossCallback host_gpu_loss_callback =
          Presenter::FatalErrorHostGpuLossCallback) override;
  std::unique_ptr<ImmediateDrawer> CreateImmediateDrawer() override;

  const VulkanInstance* vulkan_instance() const { return instance_.get(); }
  const VulkanDevice* vulkan_device() const { return device_.get(); }
  // Null without presentation.
  const UISamplers* ui_samplers() const { return ui_samplers_.get(); }

 private:
  VulkanProvider() = default;

  bool Initialize(bool with_gpu_emulation, bool with_presentation);

  std::unique_ptr<VulkanInstance> instance_;
  std::unique_ptr<VulkanDevice> device_;
  std::unique_ptr<UISamplers> ui_samplers_;
};

}  // namespace qel::ui::vulkan
