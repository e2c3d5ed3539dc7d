/*
 * Loads vkd3d and the Vulkan loader on demand and puts DXGI and D3D12 entry points, found by name,
 * in front of them. Library::Load fills one process-wide function table under a mutex and
 * publishes it through an atomic pointer; the entry points and GetRootConstantRoom fetch that
 * pointer and fail when it is null. Handles are counted, and the last one to go withdraws the
 * table and closes both libraries, unless factories or adapters are still alive. So a caller has
 * to hold a Library for as long as it uses the entry points or objects made through them.
 */
#include "qel/ui/d3d12/d3d12_layer.h"

#include <chrono>
#include <cstring>
#include <mutex>

#include "qel/core/dynamic_library.h"
#include "qel/core/logging.h"
#include "qel/core/sanitizer_residency.h"
#include "ui/d3d12/d3d12_layer_internal.h"

namespace qel::ui::d3d12::layer {

namespace internal {

// Read through GetLiveObjects; a nonzero value in either counter makes ~Library keep vkd3d loaded.
std::atomic<std::uint32_t> live_factories{0};
std::atomic<std::uint32_t> live_adapters{0};

}  // namespace internal

namespace {

using internal::HostFunctions;

// The loaded host libraries, shared by every library handle.
struct HostLibraries {
  std::mutex mutex;
  // Guarded by mutex.
  std::uint32_t handles = 0;
  platform::DynamicLibrary vkd3d;
  // Opened and closed together with vkd3d: whenever the mutex is free, either both are open or
  // neither is.
  platform::DynamicLibrary vulkan_loader;
  // Either completely filled or reset to nulls. published points at this very object, so it has to
  // stay at one address.
  HostFunctions functions;
  // Written under mutex; read without it by the entry points, which only run
  // while their caller holds a handle (so after the store that published it).
  std::atomic<const HostFunctions*> published{nullptr};
};

HostLibraries& Host() {
  static HostLibraries* host = new HostLibraries();  // never destroyed: handles may outlive statics
  return *host;
}

// On failure the slot is left null, which is also how a missing symbol is detected.
template <typename Function>
bool LoadSymbol(const platform::DynamicLibrary& library, const char* name, Function& slot) {
  slot = library.GetSymbol<Function>(name);
  return slot != nullptr;
}

// vkd3d sets the events given to SetEventOnCompletion through this, from
// its fence thread.
HRESULT SignalEvent(HANDLE event) {
  if (!event) return E_INVALIDARG;
  static_cast<thread::Event*>(event)->Set();
  return S_OK;
}

const IID& AdapterIid() { return __uuidof(internal::IQelAdapter); }

// "dxgi.dll"

HRESULT WINAPI CreateDXGIFactory2(UINT flags, REFIID riid, void** factory) {
  if (!factory) return E_POINTER;
  *factory = nullptr;
  // Null means no library handle is alive, which is reported as E_FAIL rather than followed.
  const HostFunctions* functions = internal::GetHostFunctions();
  if (!functions) return E_FAIL;
  return internal::CreateFactory(*functions, flags, riid, factory);
}

HRESULT WINAPI DXGIGetDebugInterface1(UINT /*flags*/, REFIID /*riid*/, void** debug) {
  // The out pointer is cleared before the refusal, so a caller that looks at it without checking
  // the result finds null.
  if (debug) *debug = nullptr;
  return E_NOINTERFACE;
}

// "D3D12.dll"

HRESULT WINAPI D3D12GetDebugInterface(REFIID /*riid*/, void** debug) {
  if (debug) *debug = nullptr;
  return E_NOTIMPL;
}

// Works on an IQelAdapter, since that interface gives the vkd3d instance and physical device the
// create call needs. Both branches below end with one reference to it in qel_adapter, released
// after the create whether that succeeded or not.
HRESULT WINAPI D3D12CreateDevice(IUnknown* adapter, D3D_FEATURE_LEVEL minimum_feature_level,
                                 REFIID riid, void** device) {
  if (device) *device = nullptr;
  const HostFunctions* functions = internal::GetHostFunctions();
  if (!functions) return E_FAIL;
  internal::IQelAdapter* qel_adapter = nullptr;
  if (adapter) {
    // An adapter that does not answer the private IID was not made by this layer and has no Vulkan
    // device to offer.
    if (FAILED(adapter->QueryInterface(AdapterIid(), reinterpret_cast<void**>(&qel_adapter)))) {
      return E_INVALIDARG;
    }
  } else {
    // The first adapter of a factory of its own.
    IDXGIFactory1* factory = nullptr;
    HRESULT result = internal::CreateFactory(*functions, 0, __uuidof(IDXGIFactory1),
                                             reinterpret_cast<void**>(&factory));
    if (FAILED(result)) return result;
    IDXGIAdapter1* first = nullptr;
    result = factory->EnumAdapters1(0, &first);
    // The adapter came back with a reference of its own, so the temporary factory can go before
    // the result is checked, which covers both outcomes.
    factory->Release();
    if (FAILED(result)) return result;
    result = first->QueryInterface(AdapterIid(), reinterpret_cast<void**>(&qel_adapter));
    first->Release();
    if (FAILED(result)) return result;
  }
  DXGI_ADAPTER_DESC1 desc;
  qel_adapter->GetDesc1(&desc);
  // Vulkan device extensions are fixed at device creation, and a VkSwapchainKHR can only be made
  // on a device that enabled this one.
  static const char* const kDeviceExtensions[] = {"VK_KHR_swapchain"};
  vkd3d_device_create_info create_info = {};
  create_info.type = VKD3D_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  create_info.minimum_feature_level = minimum_feature_level;
  create_info.instance = qel_adapter->GetVkd3dInstance();
  create_info.vk_physical_device = qel_adapter->GetVkPhysicalDevice();
  create_info.device_extensions = kDeviceExtensions;
  create_info.device_extension_count = 1;
  // The device holds its adapter (vkd3d adds a reference to the parent).
  create_info.parent = qel_adapter;
  create_info.adapter_luid = desc.AdapterLuid;
  HRESULT result;
  {
    platform::DriverLibraryResidency residency;
    result = functions->vkd3d_create_device(&create_info, riid, device);
  }
  qel_adapter->Release();
  return result;
}

// Needs no device, but still needs a live library handle, because the work is done by vkd3d
// itself.
HRESULT WINAPI D3D12SerializeRootSignature(const D3D12_ROOT_SIGNATURE_DESC* desc,
                                           D3D_ROOT_SIGNATURE_VERSION version, ID3DBlob** blob,
                                           ID3DBlob** error_blob) {
  const HostFunctions* functions = internal::GetHostFunctions();
  if (!functions) return E_FAIL;
  return functions->vkd3d_serialize_root_signature(desc, version, blob, error_blob);
}

// Addresses are stored untyped, so whoever looks one up has to cast it back to the exact signature
// and calling convention.
struct EntryPoint {
  const char* name;
  void* address;
};

const EntryPoint kDxgiEntryPoints[] = {
    {"CreateDXGIFactory2", reinterpret_cast<void*>(&CreateDXGIFactory2)},
    {"DXGIGetDebugInterface1", reinterpret_cast<void*>(&DXGIGetDebugInterface1)},
};

const EntryPoint kD3D12EntryPoints[] = {
    {"D3D12CreateDevice", reinterpret_cast<void*>(&D3D12CreateDevice)},
    {"D3D12GetDebugInterface", reinterpret_cast<void*>(&D3D12GetDebugInterface)},
    {"D3D12SerializeRootSignature", reinterpret_cast<void*>(&D3D12SerializeRootSignature)},
};

}  // namespace

namespace internal {

const HostFunctions* GetHostFunctions() {
  // The acquire pairs with the release store in Library::Load: a thread that sees the pointer also
  // sees each slot filled.
  return Host().published.load(std::memory_order_acquire);
}

}  // namespace internal

// The first handle loads the libraries, later ones only raise the count. A failure returns null
// with the count unchanged and both libraries closed, so a later call starts again from nothing.
std::unique_ptr<Library> Library::Load(Kind kind) {
  HostLibraries& host = Host();
  std::lock_guard lock(host.mutex);
  // The count can be zero with vkd3d still open, when ~Library kept it for live objects. The table
  // is then still published and is used again as it is.
  if (host.handles == 0 && !host.vkd3d.is_open()) {
    // vkd3d, its shader compiler and the loader go with the last handle.
    platform::DriverLibraryResidency residency;
    // By soname only: the system's library search decides, never the
    // program's folder or a path from a setting.
    if (!host.vkd3d.Load(kVkd3dLibraryName)) {
      QEL_LOG_ERROR(log::core(), "Failed to load {}: {}", kVkd3dLibraryName, host.vkd3d.error());
      return nullptr;
    }
    if (!host.vulkan_loader.Load(kVulkanLoaderName)) {
      QEL_LOG_ERROR(log::core(), "Failed to load {}: {}", kVulkanLoaderName,
                    host.vulkan_loader.error());
      host.vkd3d.Close();
      return nullptr;
    }
    HostFunctions& functions = host.functions;
    // The &= does not short-circuit, so each symbol is looked up even after a miss; a single
    // missing one fails the whole load.
    bool loaded = true;
    loaded &= LoadSymbol(host.vkd3d, "vkd3d_create_instance", functions.vkd3d_create_instance);
    loaded &= LoadSymbol(host.vkd3d, "vkd3d_instance_decref", functions.vkd3d_instance_decref);
    loaded &= LoadSymbol(host.vkd3d, "vkd3d_instance_incref", functions.vkd3d_instance_incref);
    loaded &= LoadSymbol(host.vkd3d, "vkd3d_instance_get_vk_instance",
                         functions.vkd3d_instance_get_vk_instance);
    loaded &= LoadSymbol(host.vkd3d, "vkd3d_create_device", functions.vkd3d_create_device);
    loaded &= LoadSymbol(host.vkd3d, "vkd3d_serialize_root_signature",
                         functions.vkd3d_serialize_root_signature);
    loaded &= LoadSymbol(host.vkd3d, "vkd3d_get_vk_device", functions.vkd3d_get_vk_device);
    loaded &= LoadSymbol(host.vkd3d, "vkd3d_get_vk_physical_device",
                         functions.vkd3d_get_vk_physical_device);
    loaded &= LoadSymbol(host.vkd3d, "vkd3d_instance_from_device",
                         functions.vkd3d_instance_from_device);
    loaded &= LoadSymbol(host.vkd3d, "vkd3d_get_vk_queue_family_index",
                         functions.vkd3d_get_vk_queue_family_index);
    loaded &= LoadSymbol(host.vkd3d, "vkd3d_acquire_vk_queue", functions.vkd3d_acquire_vk_queue);
    loaded &= LoadSymbol(host.vkd3d, "vkd3d_release_vk_queue", functions.vkd3d_release_vk_queue);
    loaded &= LoadSymbol(host.vkd3d, "vkd3d_create_image_resource",
                         functions.vkd3d_create_image_resource);
    loaded &= LoadSymbol(host.vulkan_loader, "vkGetInstanceProcAddr",
                         functions.vkGetInstanceProcAddr);
    if (!loaded) {
      QEL_LOG_ERROR(log::core(), "Failed to get the entry points of {} and {}",
                    kVkd3dLibraryName, kVulkanLoaderName);
      // Cleared before the libraries close, so that no slot keeps an address in unmapped code.
      functions = {};
      host.vulkan_loader.Close();
      host.vkd3d.Close();
      return nullptr;
    }
    // Published only once the table is complete, since readers take no lock.
    host.published.store(&host.functions, std::memory_order_release);
  }
  ++host.handles;
  return std::unique_ptr<Library>(new Library(kind));
}

Library::~Library() {
  HostLibraries& host = Host();
  std::lock_guard lock(host.mutex);
  // With two handles alive, the first destructor takes the count from 2 to 1 and stops here; the
  // second reaches 0 and goes on to unload.
  if (--host.handles != 0) return;
  LiveObjects live = GetLiveObjects();
  if (live.factories || live.adapters) {
    // Unloading now would pull vkd3d's code from under its own objects.
    QEL_LOG_ERROR(log::core(),
                  "Direct3D 12 libraries freed with {} DXGI factories and {} adapters alive; "
                  "vkd3d stays loaded",
                  live.factories, live.adapters);
    return;
  }
  // Undoes Load in reverse: first the pointer is withdrawn, then the slots are cleared, and only
  // then is the code behind them unmapped.
  host.published.store(nullptr, std::memory_order_release);
  host.functions = {};
  host.vulkan_loader.Close();
  host.vkd3d.Close();
}

// Tells only whether the vkd3d library can be opened. Load may still fail afterwards, over the
// Vulkan loader or a missing symbol.
bool Library::IsVkd3dAvailable() {
  HostLibraries& host = Host();
  std::lock_guard lock(host.mutex);
  if (host.vkd3d.is_open()) return true;
  platform::DynamicLibrary probe;
  return probe.Load(kVkd3dLibraryName);
}

// Each kind sees its own table only: asking a D3D12 handle for CreateDXGIFactory2 gives null, as
// does a null or unknown name. Names are matched exactly, including case.
void* Library::GetProcAddress(const char* name) const {
  if (!name) return nullptr;
  auto find = [name](const auto& table) -> void* {
    for (const EntryPoint& entry : table) {
      if (std::strcmp(entry.name, name) == 0) return entry.address;
    }
    return nullptr;
  };
  return kind_ == Kind::kDxgi ? find(kDxgiEntryPoints) : find(kD3D12EntryPoints);
}

// The two counters are read one after the other, so the pair is not a single snapshot while other
// threads create or release objects.
LiveObjects GetLiveObjects() {
  return {internal::live_factories.load(std::memory_order_acquire),
          internal::live_adapters.load(std::memory_order_acquire)};
}

// Returns false, with the outputs untouched, for null or for a swap chain that does not answer the
// layer's private interface.
bool GetLastPresent(IUnknown* swap_chain, UINT* sync_interval, UINT* flags) {
  internal::IQelSwapChain* ours = nullptr;
  if (!swap_chain || FAILED(swap_chain->QueryInterface(__uuidof(internal::IQelSwapChain),
                                                       reinterpret_cast<void**>(&ours)))) {
    return false;
  }
  ours->GetLastPresent(sync_interval, flags);
  ours->Release();
  return true;
}

// Counts 32-bit root constants: a device limit of 128 bytes of push constants gives 32, and 256
// gives 64. Zero means the limit could not be found out.
std::uint32_t GetRootConstantRoom(ID3D12Device* device) {
  const HostFunctions* functions = internal::GetHostFunctions();
  if (!functions || !device) return 0;
  VkPhysicalDevice physical_device = functions->vkd3d_get_vk_physical_device(device);
  struct vkd3d_instance* instance = functions->vkd3d_instance_from_device(device);
  if (!physical_device || !instance) return 0;
  VkInstance vk_instance = functions->vkd3d_instance_get_vk_instance(instance);
  auto get_properties = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
      functions->vkGetInstanceProcAddr(vk_instance, "vkGetPhysicalDeviceProperties"));
  if (!get_properties) return 0;
  VkPhysicalDeviceProperties properties;
  get_properties(physical_device, &properties);
  return properties.limits.maxPushConstantsSize / 4;
}

// Blocks in slices until the fence reaches the value. On each timeout the queue, if given, signals
// newest_value again, which rescues a wait whose fence was set back: waiting for 7 on a fence
// lowered to 5, a new signal of 9 completes it. Returns false if registering or waiting fails.
// Registrations can outlast the call, so the event must outlive them.
bool AwaitFenceValue(ID3D12Fence* fence, std::uint64_t value, thread::Event& event,
                     ID3D12CommandQueue* queue, std::uint64_t newest_value) {
  // Long enough that a queue making progress is not signalled again in
  // ordinary waits, short enough that a lowered value costs a brief stall.
  constexpr std::chrono::milliseconds kSlice(500);
  while (fence->GetCompletedValue() < value) {
    if (FAILED(fence->SetEventOnCompletion(value, EventHandle(event)))) return false;
    switch (thread::Wait(&event, false, kSlice)) {
      case thread::WaitResult::kSuccess:
        // The set may be left over from a registration of an earlier wait:
        // the loop checks the value again.
        break;
      case thread::WaitResult::kTimeout:
        // Failing to enqueue it only leaves the value to the earlier signals.
        if (queue) queue->Signal(fence, newest_value);
        break;
      default:
        return false;
    }
  }
  return true;
}

// Unlike HoldsVkd3d, takes no lock and ignores the shared state: it asks about the process, not
// about this layer's own handle.
bool IsVkd3dResident() {
  platform::DynamicLibrary resident;
  return resident.LoadIfResident(kVkd3dLibraryName);
}

// Also true with no library handle left, if live objects made the last one keep vkd3d open.
bool HoldsVkd3d() {
  HostLibraries& host = Host();
  std::lock_guard lock(host.mutex);
  return host.vkd3d.is_open();
}

namespace internal {

PFN_vkd3d_signal_event SignalEventFunction() { return &SignalEvent; }

}  // namespace internal

}  // namespace qel::ui::d3d12::layer
