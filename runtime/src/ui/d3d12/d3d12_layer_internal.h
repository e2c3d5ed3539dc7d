#pragma once

// What the layer's files share: the entry points of the loaded vkd3d and
// Vulkan loader, the live-object counters, and the factory's constructor.

#include <atomic>
#include <cstdint>

#include "qel/ui/d3d12/d3d12_api.h"

namespace qel::ui::d3d12::layer::internal {

struct HostFunctions {
  PFN_vkd3d_create_instance vkd3d_create_instance = nullptr;
  PFN_vkd3d_instance_decref vkd3d_instance_decref = nullptr;
  PFN_vkd3d_instance_incref vkd3d_instance_incref = nullptr;
  PFN_vkd3d_instance_get_vk_instance vkd3d_instance_get_vk_instance = nullptr;
  PFN_vkd3d_create_device vkd3d_create_device = nullptr;
  PFN_vkd3d_serialize_root_signature vkd3d_serialize_root_signature = nullptr;
  PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
};

// Valid while a library handle is alive; null otherwise.
const HostFunctions* GetHostFunctions();
// The callback through which vkd3d sets our events.
PFN_vkd3d_signal_event SignalEventFunction();

extern std::atomic<std::uint32_t> live_factories;
extern std::atomic<std::uint32_t> live_adapters;

// A new factory (its vkd3d instance made and its adapters listed) answering
// riid, or the failure.
HRESULT CreateFactory(const HostFunctions& functions, UINT flags, REFIID riid, void** factory);

// The layer's own interface on its adapters, through which D3D12CreateDevice
// reaches the physical device. QueryInterface with its IID adds a reference.
struct IQelAdapter : public IDXGIAdapter1 {
  virtual struct vkd3d_instance* STDMETHODCALLTYPE GetVkd3dInstance() = 0;
  virtual VkPhysicalDevice STDMETHODCALLTYPE GetVkPhysicalDevice() = 0;
};

}  // namespace qel::ui::d3d12::layer::internal

__CRT_UUID_DECL(qel::ui::d3d12::layer::internal::IQelAdapter, 0x6a1f3c52, 0x0d4e, 0x4b8a, 0x9c,
                0x31, 0x7e, 0x52, 0xa8, 0x0b, 0x14, 0xd6)
