/*
 * Brings up Vulkan for the UI: creates the instance, lists the physical devices, picks one, and
 * creates the logical device plus, when presentation is wanted, the UI samplers. Create runs
 * Initialize and returns null if a step fails, so a provider that reaches a caller has an instance
 * and a device. The device names are published before the choice is made and the selected index
 * after it. Presenters and immediate drawers are then built on the device and samplers, which the
 * provider goes on owning.
 */
#include "qel/ui/vulkan/vulkan_provider.h"

#include <algorithm>
#include <string>
#include <vector>

#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/ui/graphics_device_list.h"
#include "qel/ui/immediate_drawer.h"
#include "qel/ui/vulkan/vulkan_immediate_drawer.h"
#include "qel/ui/vulkan/vulkan_presenter.h"

QEL_DEFINE_BOOL(vulkan_validation_enabled, false, "UI/Vulkan", "Enable Vulkan validation layers")
    .lifecycle(qel::cvar::Lifecycle::kInitOnly);
// Counts in the order Vulkan enumerates the devices, the same order as the logged and published
// lists. An index outside that list acts like -1.
QEL_DEFINE_INT32(vulkan_device, -1, "UI/Vulkan", "Vulkan device index (-1 for auto selection)")
    .lifecycle(qel::cvar::Lifecycle::kInitOnly);
// Like the three preferences below, this adds points to a device's score and excludes no device.
// It has an effect only with GPU emulation and more than one device.
QEL_DEFINE_BOOL(vulkan_prefer_geometry_shader, true, "UI/Vulkan",
                "Prefer physical devices supporting geometryShader when auto-selecting")
    .lifecycle(qel::cvar::Lifecycle::kInitOnly);
QEL_DEFINE_BOOL(vulkan_prefer_fragment_stores_and_atomics, true, "UI/Vulkan",
                "Prefer physical devices supporting fragmentStoresAndAtomics when auto-selecting")
    .lifecycle(qel::cvar::Lifecycle::kInitOnly);
QEL_DEFINE_BOOL(vulkan_prefer_vertex_pipeline_stores_and_atomics, true, "UI/Vulkan",
                "Prefer physical devices supporting vertexPipelineStoresAndAtomics when "
                "auto-selecting")
    .lifecycle(qel::cvar::Lifecycle::kInitOnly);
QEL_DEFINE_BOOL(vulkan_prefer_fill_mode_non_solid, true, "UI/Vulkan",
                "Prefer physical devices supporting fillModeNonSolid when auto-selecting")
    .lifecycle(qel::cvar::Lifecycle::kInitOnly);

namespace qel::ui::vulkan {

namespace {

struct PhysicalDeviceScore {
  VkPhysicalDevice physical_device;
  std::uint32_t score;
};

}  // namespace

std::unique_ptr<VulkanProvider> VulkanProvider::Create(bool with_gpu_emulation,
                                                       bool with_presentation) {
  // When Initialize fails, the half-built provider is destroyed on return; its destructor copes
  // because resetting a member that was not yet created does nothing.
  std::unique_ptr<VulkanProvider> provider(new VulkanProvider());
  if (!provider->Initialize(with_gpu_emulation, with_presentation)) return nullptr;
  return provider;
}

bool VulkanProvider::Initialize(bool with_gpu_emulation, bool with_presentation) {
  instance_ = VulkanInstance::Create(with_presentation, QEL_FLAG(vulkan_validation_enabled));
  if (!instance_) return false;
  const VulkanInstance::Functions& ifn = instance_->functions();

  std::vector<VkPhysicalDevice> physical_devices;
  instance_->EnumeratePhysicalDevices(physical_devices);
  if (physical_devices.empty()) {
    QEL_LOG_WARN(log::core(), "No Vulkan physical devices available");
    return false;
  }
  QEL_LOG_WARN(log::core(),
               "Available Vulkan physical devices (use the 'vulkan_device' configuration variable "
               "to force a specific device):");
  GraphicsDeviceList device_list;
  device_list.setting_name = kVulkanDeviceSettingName;
  std::vector<VkPhysicalDeviceProperties> properties(physical_devices.size());
  for (std::size_t i = 0; i < physical_devices.size(); ++i) {
    ifn.vkGetPhysicalDeviceProperties(physical_devices[i], &properties[i]);
    QEL_LOG_WARN(log::core(), "* {}: {}", i, properties[i].deviceName);
    device_list.device_names.emplace_back(properties[i].deviceName);
  }
  // Published before a device is created, so the names stay available even if the choice below
  // fails.
  SetGraphicsDeviceList(device_list);

  std::int32_t forced = QEL_FLAG(vulkan_device);
  // With two devices, 0 and 1 are tried here, while -1 or 2 leaves device_ null and falls through
  // to the automatic choice.
  if (forced >= 0 && static_cast<std::size_t>(forced) < physical_devices.size()) {
    device_ = VulkanDevice::CreateIfSupported(instance_.get(), physical_devices[forced],
                                              with_gpu_emulation, with_presentation);
  }
  // Also reached when the forced device was tried but could not be created, so a bad setting does
  // not stop startup while another device works.
  if (!device_) {
    std::vector<PhysicalDeviceScore> candidates;
    for (VkPhysicalDevice physical_device : physical_devices) {
      candidates.push_back({physical_device, 0});
    }
    // A lone device needs no score, since there is nothing to order.
    if (candidates.size() > 1) {
      const bool prefer_geometry_shader = QEL_FLAG(vulkan_prefer_geometry_shader);
      const bool prefer_fragment_stores = QEL_FLAG(vulkan_prefer_fragment_stores_and_atomics);
      const bool prefer_vertex_stores = QEL_FLAG(vulkan_prefer_vertex_pipeline_stores_and_atomics);
      const bool prefer_fill_mode = QEL_FLAG(vulkan_prefer_fill_mode_non_solid);
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        std::uint32_t& score = candidates[i].score;
        // One preferred feature outweighs the device type.
        if (with_gpu_emulation) {
          VkPhysicalDeviceFeatures features;
          ifn.vkGetPhysicalDeviceFeatures(candidates[i].physical_device, &features);
          // With all four preferences on, an integrated GPU with all four features gets 16 + 1 =
          // 17 and a discrete one with three gets 12 + 2 = 14, so the integrated one is tried
          // first.
          score += 4 * ((features.geometryShader && prefer_geometry_shader) +
                        (features.fragmentStoresAndAtomics && prefer_fragment_stores) +
                        (features.vertexPipelineStoresAndAtomics && prefer_vertex_stores) +
                        (features.fillModeNonSolid && prefer_fill_mode));
        }
        // Indexing properties with i works because candidates is still in enumeration order; it
        // must not be sorted before this loop ends.
        switch (properties[i].deviceType) {
          case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
            score += 2;
            break;
          case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
            score += 1;
            break;
          default:
            break;
        }
      }
      // Stable, so devices with equal scores keep their enumeration order and the result is
      // repeatable.
      std::stable_sort(candidates.begin(), candidates.end(),
                       [](const PhysicalDeviceScore& a, const PhysicalDeviceScore& b) {
                         return a.score > b.score;
                       });
    }
    // The score sets only the order of attempts: a high-scoring device that cannot be created
    // gives way to the next one.
    for (const PhysicalDeviceScore& candidate : candidates) {
      device_ = VulkanDevice::CreateIfSupported(instance_.get(), candidate.physical_device,
                                                with_gpu_emulation, with_presentation);
      if (device_) break;
    }
    if (!device_) {
      QEL_LOG_WARN(log::core(),
                   "Couldn't choose a compatible Vulkan physical device or initialize a Vulkan "
                   "logical device");
      return false;
    }
  }

  // Searches physical_devices and not candidates, which may have been reordered, because the
  // published index must match the order of the published names.
  auto chosen = std::find(physical_devices.begin(), physical_devices.end(),
                          device_->physical_device());
  if (chosen != physical_devices.end()) {
    GraphicsDeviceList published = GetGraphicsDeviceList();
    published.selected_index = static_cast<std::int32_t>(chosen - physical_devices.begin());
    SetGraphicsDeviceList(std::move(published));
  }

  // Without presentation ui_samplers_ stays null, which CreateImmediateDrawer checks for.
  if (with_presentation) {
    ui_samplers_ = UISamplers::Create(device_.get());
    if (!ui_samplers_) return false;
  }
  return true;
}

VulkanProvider::~VulkanProvider() {
  // Dependents go first: the samplers were created from the device, and the device from the
  // instance.
  ui_samplers_.reset();
  device_.reset();
  instance_.reset();
}

std::unique_ptr<Presenter> VulkanProvider::CreatePresenter(
    Presenter::HostGpuLossCallback host_gpu_loss_callback) {
  return VulkanPresenter::Create(std::move(host_gpu_loss_callback), device_.get(),
                                 ui_samplers_.get());
}

std::unique_ptr<ImmediateDrawer> VulkanProvider::CreateImmediateDrawer() {
  if (!ui_samplers_) return nullptr;
  return VulkanImmediateDrawer::Create(device_.get(), ui_samplers_.get());
}

}  // namespace qel::ui::vulkan
