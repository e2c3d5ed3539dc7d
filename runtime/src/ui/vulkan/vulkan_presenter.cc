#include "qel/ui/vulkan/vulkan_presenter.h"

#include "qel/ui/surface.h"

namespace qel::ui::vulkan {

std::uint32_t VulkanPresenter::GetSurfaceTypesSupportedByInstance(
    const VulkanInstance::Extensions& instance_extensions) {
  if (!instance_extensions.khr_surface || !instance_extensions.khr_xlib_surface) {
    return 0;
  }
  return Surface::TypeBit(Surface::TypeIndex::kXlibWindow);
}

}  // namespace qel::ui::vulkan
