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
  PFN_vkd3d_get_vk_device vkd3d_get_vk_device = nullptr;
  PFN_vkd3d_get_vk_physical_device vkd3d_get_vk_physical_device = nullptr;
  PFN_vkd3d_instance_from_device vkd3d_instance_from_device = nullptr;
  PFN_vkd3d_get_vk_queue_family_index vkd3d_get_vk_queue_family_index = nullptr;
  PFN_vkd3d_acquire_vk_queue vkd3d_acquire_vk_queue = nullptr;
  PFN_vkd3d_release_vk_queue vkd3d_release_vk_queue = nullptr;
  PFN_vkd3d_create_image_resource vkd3d_create_image_resource = nullptr;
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

// A swap chain of the queue for the X window (CreateSwapChainForXlibWindow).
HRESULT CreateSwapChain(const HostFunctions& functions, IUnknown* queue, void* display,
                        unsigned long window, const DXGI_SWAP_CHAIN_DESC1* desc,
                        IDXGISwapChain1** swap_chain);

// COM interfaces, like those of d3d12_api.h: no virtual destructor, which
// would change their vtable layout.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// The layer's own interface on its swap chains (what tests read).
struct IQelSwapChain : public IUnknown {
  virtual void STDMETHODCALLTYPE GetLastPresent(UINT* sync_interval, UINT* flags) = 0;
};

// The layer's own interface on its adapters, through which D3D12CreateDevice
// reaches the physical device. QueryInterface with its IID adds a reference.
struct IQelAdapter : public IDXGIAdapter1 {
  virtual struct vkd3d_instance* STDMETHODCALLTYPE GetVkd3dInstance() = 0;
  virtual VkPhysicalDevice STDMETHODCALLTYPE GetVkPhysicalDevice() = 0;
};
#pragma GCC diagnostic pop

}  // namespace qel::ui::d3d12::layer::internal

__CRT_UUID_DECL(qel::ui::d3d12::layer::internal::IQelAdapter, 0x6a1f3c52, 0x0d4e, 0x4b8a, 0x9c,
                0x31, 0x7e, 0x52, 0xa8, 0x0b, 0x14, 0xd6)
__CRT_UUID_DECL(qel::ui::d3d12::layer::internal::IQelSwapChain, 0x3c8e0d71, 0x5b2a, 0x4f16, 0x8e,
                0x47, 0x1d, 0x90, 0xc2, 0x6b, 0x3a, 0xf5)
