// The layer's DXGI factory and adapters: one vkd3d instance per factory,
// whose physical devices are the adapters.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "qel/core/logging.h"
#include "qel/core/sanitizer_residency.h"
#include "ui/d3d12/d3d12_layer_internal.h"

namespace qel::ui::d3d12::layer::internal {

namespace {

// Builds a DXGI view of the Vulkan physical devices that one vkd3d instance sees. CreateFactory
// creates the instance, lists its devices once, describes each and hands the result to a Factory,
// whose adapter list stays fixed from then on. The enumeration methods pick an index in that list
// by position, LUID, software flag or preference and pass it to MakeAdapter, which creates a new
// Adapter per call. An Adapter holds a reference on its Factory, and the Factory one on the
// instance, so an adapter keeps both alive after the caller has released the factory.
bool IsIid(REFIID a, const IID& b) { return std::memcmp(&a, &b, sizeof(IID)) == 0; }

// UTF-8 (as Vulkan names devices) to the wide text of DXGI descriptions,
// truncated to fit with its terminator. Malformed bytes become U+FFFD.
void Utf8ToWide(std::string_view text, WCHAR* out, std::size_t capacity) {
  std::size_t written = 0;
  std::size_t i = 0;
  // One slot stays free for the terminator: with capacity 4, at most 3 units are written and
  // out[3] is the last place the 0 can go. capacity must be at least 1, since the terminator is
  // written in any case.
  while (i < text.size() && written + 1 < capacity) {
    auto byte = static_cast<unsigned char>(text[i]);
    // The fallback for each path below that does not decode: one U+FFFD, and the scan moves on by
    // a single byte. A bad lead byte thus cannot swallow a good character after it.
    char32_t code_point = 0xFFFD;
    std::size_t length = 1;
    if (byte < 0x80) {
      code_point = byte;
    } else {
      // Continuation bytes that the lead byte announces: 0xC3 gives 1, 0xE2 gives 2, 0xF0 gives 3.
      // A stray continuation byte such as 0x80 gives 0 and stays malformed.
      std::size_t extra = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : byte >= 0xC0 ? 1 : 0;
      // Lead bytes from 0xF5 up would encode values past U+10FFFF. The size test keeps the last
      // continuation byte inside the text, so a sequence cut off at the end counts as malformed
      // instead of being read past it.
      if (extra && byte < 0xF5 && i + extra < text.size()) {
        // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or
        // three extra bytes. For C3 A9 that leaves 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
        char32_t value = byte & (0x3F >> extra);
        bool valid = true;
        for (std::size_t k = 1; valid && k <= extra; ++k) {
          auto next = static_cast<unsigned char>(text[i + k]);
          if ((next & 0xC0) != 0x80) {
            valid = false;
            break;
          }
          value = (value << 6) | (next & 0x3F);
        }
        // The smallest value that needs each length. Anything below is an overlong form: C0 80
        // decodes to 0, under 0x80, so both its bytes become U+FFFD. Surrogates are refused as
        // well.
        constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
        if (valid && value >= kSmallest[extra] && value <= 0x10FFFF &&
            (value < 0xD800 || value > 0xDFFF)) {
          code_point = value;
          length = extra + 1;
        }
      }
    }
    out[written++] = static_cast<WCHAR>(code_point);
    i += length;
  }
  out[written] = 0;
}

class Factory;

// A COM object, destroyed by its own Release(): its interfaces keep the
// fixed COM vtable layout, so none has a virtual destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class Adapter final : public IQelAdapter, public IDXGIAdapter3 {
 public:
  Adapter(Factory* factory, VkPhysicalDevice physical_device, const DXGI_ADAPTER_DESC1& desc);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    // The two base interfaces have separate vtables, so the pointer handed out must match the
    // interface asked for. IUnknown is answered through IQelAdapter each time, which keeps the
    // object's COM identity comparable by pointer.
    if (IsIid(riid, __uuidof(IUnknown)) || IsIid(riid, __uuidof(IDXGIObject)) ||
        IsIid(riid, __uuidof(IDXGIAdapter)) || IsIid(riid, __uuidof(IDXGIAdapter1)) ||
        IsIid(riid, __uuidof(IQelAdapter))) {
      AddRef();
      *object = static_cast<IQelAdapter*>(this);
      return S_OK;
    }
    if (IsIid(riid, __uuidof(IDXGIAdapter3))) {
      AddRef();
      *object = static_cast<IDXGIAdapter3*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE GetParent(REFIID riid, void** parent) override;

  HRESULT STDMETHODCALLTYPE GetDesc(DXGI_ADAPTER_DESC* desc) override {
    if (!desc) return E_INVALIDARG;
    // DXGI_ADAPTER_DESC1 is DXGI_ADAPTER_DESC with Flags appended. The assert pins that layout,
    // since the copy takes just the leading bytes of desc_.
    static_assert(offsetof(DXGI_ADAPTER_DESC1, Flags) == sizeof(DXGI_ADAPTER_DESC));
    std::memcpy(desc, &desc_, sizeof(*desc));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDesc1(DXGI_ADAPTER_DESC1* desc) override {
    if (!desc) return E_INVALIDARG;
    *desc = desc_;
    return S_OK;
  }

  struct vkd3d_instance* STDMETHODCALLTYPE GetVkd3dInstance() override;
  VkPhysicalDevice STDMETHODCALLTYPE GetVkPhysicalDevice() override { return physical_device_; }

  HRESULT STDMETHODCALLTYPE QueryVideoMemoryInfo(UINT node_index, DXGI_MEMORY_SEGMENT_GROUP group,
                                                 DXGI_QUERY_VIDEO_MEMORY_INFO* info) override;

 private:
  ~Adapter();

  std::atomic<ULONG> references_{1};
  // One reference held: the factory owns the vkd3d instance.
  Factory* factory_;
  VkPhysicalDevice physical_device_;
  DXGI_ADAPTER_DESC1 desc_;
};
#pragma GCC diagnostic pop

// A COM object, destroyed by its own Release(): its interfaces keep the
// fixed COM vtable layout, so none has a virtual destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class Factory final : public IDXGIFactory6 {
 public:
  // What CreateFactory learned about one device. The type is kept beside desc because the
  // preference ranking tells more kinds apart than the software flag in desc can.
  struct PhysicalAdapter {
    VkPhysicalDevice physical_device;
    DXGI_ADAPTER_DESC1 desc;
    VkPhysicalDeviceType type;
  };

  // Takes over the caller's reference on instance, which the destructor drops. functions is kept
  // by reference, so it must outlive the factory.
  Factory(const HostFunctions& functions, UINT flags, struct vkd3d_instance* instance,
          std::vector<PhysicalAdapter> adapters)
      : functions_(functions), flags_(flags), instance_(instance), adapters_(std::move(adapters)) {
    ++live_factories;
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (IsIid(riid, __uuidof(IUnknown)) || IsIid(riid, __uuidof(IDXGIObject)) ||
        IsIid(riid, __uuidof(IDXGIFactory)) || IsIid(riid, __uuidof(IDXGIFactory1)) ||
        IsIid(riid, __uuidof(IDXGIFactory2)) || IsIid(riid, __uuidof(IDXGIFactory3)) ||
        IsIid(riid, __uuidof(IDXGIFactory4)) || IsIid(riid, __uuidof(IDXGIFactory5)) ||
        IsIid(riid, __uuidof(IDXGIFactory6))) {
      AddRef();
      *object = static_cast<IDXGIFactory6*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (!left) delete this;
    return left;
  }

  HRESULT STDMETHODCALLTYPE GetParent(REFIID /*riid*/, void** parent) override {
    if (parent) *parent = nullptr;
    return E_NOINTERFACE;
  }

  // Each call builds a new object, so enumerating index 0 twice gives two different pointers;
  // compare adapters by their LUID. Past the last index the result is DXGI_ERROR_NOT_FOUND, which
  // ends the usual enumeration loop.
  HRESULT STDMETHODCALLTYPE EnumAdapters(UINT index, IDXGIAdapter** adapter) override {
    return MakeAdapter(index, __uuidof(IDXGIAdapter), reinterpret_cast<void**>(adapter));
  }
  HRESULT STDMETHODCALLTYPE EnumAdapters1(UINT index, IDXGIAdapter1** adapter) override {
    return MakeAdapter(index, __uuidof(IDXGIAdapter1), reinterpret_cast<void**>(adapter));
  }
  HRESULT STDMETHODCALLTYPE MakeWindowAssociation(unsigned long /*window*/,
                                                  UINT /*flags*/) override {
    // No system key handling to keep from a window here.
    return S_OK;
  }
  BOOL STDMETHODCALLTYPE IsCurrent() override { return TRUE; }
  BOOL STDMETHODCALLTYPE IsWindowedStereoEnabled() override { return FALSE; }
  UINT STDMETHODCALLTYPE GetCreationFlags() override { return flags_; }

  HRESULT STDMETHODCALLTYPE CreateSwapChainForXlibWindow(IUnknown* queue, void* display,
                                                         unsigned long window,
                                                         const DXGI_SWAP_CHAIN_DESC1* desc,
                                                         IDXGISwapChain1** swap_chain) override {
    return CreateSwapChain(functions_, queue, display, window, desc, swap_chain);
  }

  // Matches both halves of the LUID. An unknown one is E_INVALIDARG with the output cleared; a
  // null output on a match is refused by MakeAdapter.
  HRESULT STDMETHODCALLTYPE EnumAdapterByLuid(LUID luid, REFIID riid, void** adapter) override {
    for (std::size_t i = 0; i < adapters_.size(); ++i) {
      const LUID& candidate = adapters_[i].desc.AdapterLuid;
      if (candidate.LowPart == luid.LowPart && candidate.HighPart == luid.HighPart) {
        return MakeAdapter(static_cast<UINT>(i), riid, adapter);
      }
    }
    if (adapter) *adapter = nullptr;
    return E_INVALIDARG;
  }
  HRESULT STDMETHODCALLTYPE EnumWarpAdapter(REFIID riid, void** adapter) override {
    for (std::size_t i = 0; i < adapters_.size(); ++i) {
      if (adapters_[i].desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) {
        return MakeAdapter(static_cast<UINT>(i), riid, adapter);
      }
    }
    if (adapter) *adapter = nullptr;
    return DXGI_ERROR_NOT_FOUND;
  }

  HRESULT STDMETHODCALLTYPE CheckFeatureSupport(DXGI_FEATURE feature, void* data,
                                                UINT data_size) override {
    // Tearing is the one feature answered, and its data is exactly one BOOL; other requests are
    // E_INVALIDARG.
    if (feature != DXGI_FEATURE_PRESENT_ALLOW_TEARING || !data || data_size != sizeof(BOOL)) {
      return E_INVALIDARG;
    }
    // Presentation goes through Vulkan swap chains of the presenter, which
    // does not offer tearing.
    *static_cast<BOOL*>(data) = FALSE;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE EnumAdapterByGpuPreference(UINT index, DXGI_GPU_PREFERENCE preference,
                                                       REFIID riid, void** adapter) override {
    if (preference > DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE) {
      if (adapter) *adapter = nullptr;
      return E_INVALIDARG;
    }
    if (preference == DXGI_GPU_PREFERENCE_UNSPECIFIED) return MakeAdapter(index, riid, adapter);
    // Ranks by device type; CPU devices always last. Equal ranks keep the
    // driver's order.
    auto rank = [preference](VkPhysicalDeviceType type) {
      bool high_performance = preference == DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE;
      switch (type) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
          return high_performance ? 0 : 1;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
          return high_performance ? 1 : 0;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
          return 2;
        case VK_PHYSICAL_DEVICE_TYPE_CPU:
          return 4;
        default:
          return 3;
      }
    };
    std::vector<UINT> order(adapters_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<UINT>(i);
    // Sorts positions, not adapters, so adapters_ keeps the order that UNSPECIFIED uses. With
    // devices integrated, discrete, CPU, high performance ranks them 1, 0, 4 and gives order {1,
    // 0, 2}: index 0 is the discrete one. Minimum power ranks them 0, 1, 4 and leaves the order as
    // it was.
    std::stable_sort(order.begin(), order.end(), [&](UINT a, UINT b) {
      return rank(adapters_[a].type) < rank(adapters_[b].type);
    });
    // Checked here because order is indexed before MakeAdapter gets to make its own check.
    if (index >= order.size()) {
      if (adapter) *adapter = nullptr;
      return DXGI_ERROR_NOT_FOUND;
    }
    return MakeAdapter(order[index], riid, adapter);
  }

  struct vkd3d_instance* instance() const { return instance_; }
  const HostFunctions& functions() const { return functions_; }

 private:
  // Adapters hold references on the factory, so none is left by now that could still ask for the
  // instance.
  ~Factory() {
    functions_.vkd3d_instance_decref(instance_);
    --live_factories;
  }

  // Common end of the enumeration calls. The new adapter starts with one reference, QueryInterface
  // adds the caller's, and Release drops the first. For a riid it does not support, that Release
  // deletes it and the output stays null.
  HRESULT MakeAdapter(UINT index, REFIID riid, void** adapter) {
    if (!adapter) return E_INVALIDARG;
    *adapter = nullptr;
    if (index >= adapters_.size()) return DXGI_ERROR_NOT_FOUND;
    const PhysicalAdapter& physical = adapters_[index];
    auto* made = new Adapter(this, physical.physical_device, physical.desc);
    HRESULT result = made->QueryInterface(riid, adapter);
    made->Release();
    return result;
  }

  std::atomic<ULONG> references_{1};
  const HostFunctions& functions_;
  UINT flags_;
  // One reference held.
  struct vkd3d_instance* instance_;
  std::vector<PhysicalAdapter> adapters_;
};
#pragma GCC diagnostic pop

Adapter::Adapter(Factory* factory, VkPhysicalDevice physical_device,
                 const DXGI_ADAPTER_DESC1& desc)
    : factory_(factory), physical_device_(physical_device), desc_(desc) {
  factory_->AddRef();
  ++live_adapters;
}

// Releasing the factory may delete it, and with it the reference on the vkd3d instance, so
// factory_ must not be touched afterwards.
Adapter::~Adapter() {
  factory_->Release();
  --live_adapters;
}

ULONG STDMETHODCALLTYPE Adapter::Release() {
  ULONG left = --references_;
  if (!left) delete this;
  return left;
}

HRESULT STDMETHODCALLTYPE Adapter::GetParent(REFIID riid, void** parent) {
  return factory_->QueryInterface(riid, parent);
}

// Borrowed: no reference is added here, so the pointer is good for as long as the adapter is held.
struct vkd3d_instance* STDMETHODCALLTYPE Adapter::GetVkd3dInstance() {
  return factory_->instance();
}

HRESULT STDMETHODCALLTYPE Adapter::QueryVideoMemoryInfo(UINT node_index,
                                                        DXGI_MEMORY_SEGMENT_GROUP group,
                                                        DXGI_QUERY_VIDEO_MEMORY_INFO* info) {
  // One node per adapter, so node_index must be 0. info is cleared right after this check, so an
  // unsupported query leaves zeros in it.
  if (!info || node_index != 0 || group > DXGI_MEMORY_SEGMENT_GROUP_NON_LOCAL) {
    return E_INVALIDARG;
  }
  *info = {};
  const HostFunctions& functions = factory_->functions();
  VkInstance vk_instance = functions.vkd3d_instance_get_vk_instance(factory_->instance());
  auto get = [&](const char* name) { return functions.vkGetInstanceProcAddr(vk_instance, name); };
  auto enumerate_extensions = reinterpret_cast<PFN_vkEnumerateDeviceExtensionProperties>(
      get("vkEnumerateDeviceExtensionProperties"));
  auto get_memory_properties_2 = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties2>(
      get("vkGetPhysicalDeviceMemoryProperties2"));
  if (!enumerate_extensions || !get_memory_properties_2) return DXGI_ERROR_UNSUPPORTED;
  // Without the budget extension the driver gives heap sizes only, which
  // say nothing of what the process may use: refuse rather than guess.
  std::uint32_t count = 0;
  if (enumerate_extensions(physical_device_, nullptr, &count, nullptr) != VK_SUCCESS) {
    return DXGI_ERROR_UNSUPPORTED;
  }
  std::vector<VkExtensionProperties> extensions(count);
  // Vulkan errors are negative while VK_INCOMPLETE is positive, so a list that grew between the
  // calls is accepted as far as it was filled; count then holds the number written.
  if (enumerate_extensions(physical_device_, nullptr, &count, extensions.data()) < 0) {
    return DXGI_ERROR_UNSUPPORTED;
  }
  extensions.resize(count);
  const bool has_budget =
      std::any_of(extensions.begin(), extensions.end(), [](const VkExtensionProperties& e) {
        return std::strcmp(e.extensionName, VK_EXT_MEMORY_BUDGET_EXTENSION_NAME) == 0;
      });
  if (!has_budget) return DXGI_ERROR_UNSUPPORTED;
  VkPhysicalDeviceMemoryBudgetPropertiesEXT budget = {};
  budget.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
  VkPhysicalDeviceMemoryProperties2 properties = {};
  properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
  // Chaining the budget structure makes one call fill both the heap list and the budget and usage,
  // with matching heap indices.
  properties.pNext = &budget;
  get_memory_properties_2(physical_device_, &properties);
  // Device-local heaps are the local segment group, the others the
  // non-local one (on a device sharing system memory, all of it is local).
  const VkPhysicalDeviceMemoryProperties& memory = properties.memoryProperties;
  for (std::uint32_t h = 0; h < memory.memoryHeapCount && h < VK_MAX_MEMORY_HEAPS; ++h) {
    const bool local = (memory.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) != 0;
    // Adds up the heaps of the group asked for. With a budget of 8 GiB on a device-local heap and
    // 16 GiB on another, LOCAL gives 8 GiB and NON_LOCAL 16. If the group has no heap, the sums
    // stay 0 and the call still succeeds.
    if (local != (group == DXGI_MEMORY_SEGMENT_GROUP_LOCAL)) continue;
    info->Budget += budget.heapBudget[h];
    info->CurrentUsage += budget.heapUsage[h];
  }
  // Half of the budget is reported as reservable, 4 GiB out of 8. CurrentReservation stays 0 from
  // the clearing above.
  info->AvailableForReservation = info->Budget / 2;
  return S_OK;
}

}  // namespace

// factory must not be null. On success the caller owns one reference; on failure *factory is null
// and the reference on the instance, if one was made, has been dropped.
HRESULT CreateFactory(const HostFunctions& functions, UINT flags, REFIID riid, void** factory) {
  *factory = nullptr;
  // Needed by CreateSwapChainForXlibWindow: the swap chain makes a Vulkan surface from an X window
  // on the instance.
  static const char* const kInstanceExtensions[] = {"VK_KHR_surface", "VK_KHR_xlib_surface"};
  vkd3d_application_info application_info = {};
  application_info.type = VKD3D_STRUCTURE_TYPE_APPLICATION_INFO;
  application_info.application_name = "Pellin";
  application_info.application_version = 1;
  application_info.api_version = VKD3D_API_VERSION_1_2;
  vkd3d_instance_create_info create_info = {};
  create_info.type = VKD3D_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  create_info.next = &application_info;
  create_info.pfn_signal_event = SignalEventFunction();
  create_info.wchar_size = sizeof(WCHAR);
  // Our loader, not one that vkd3d would load by itself.
  create_info.pfn_vkGetInstanceProcAddr = functions.vkGetInstanceProcAddr;
  create_info.instance_extensions = kInstanceExtensions;
  create_info.instance_extension_count = 2;
  struct vkd3d_instance* instance = nullptr;
  HRESULT result;
  {
    // The driver and layers the instance loads.
    platform::DriverLibraryResidency residency;
    result = functions.vkd3d_create_instance(&create_info, &instance);
  }
  if (FAILED(result)) {
    QEL_LOG_ERROR(log::core(), "Failed to create a vkd3d instance: 0x{:08X}",
                  static_cast<std::uint32_t>(result));
    return result;
  }

  VkInstance vk_instance = functions.vkd3d_instance_get_vk_instance(instance);
  auto get = [&](const char* name) { return functions.vkGetInstanceProcAddr(vk_instance, name); };
  auto enumerate_physical_devices =
      reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(get("vkEnumeratePhysicalDevices"));
  auto get_properties =
      reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(get("vkGetPhysicalDeviceProperties"));
  auto get_memory_properties = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
      get("vkGetPhysicalDeviceMemoryProperties"));
  std::vector<VkPhysicalDevice> physical_devices;
  // Starts as a failure, so missing entry points take the same error path as a failed listing. A
  // listing that succeeds with no device gives a factory without adapters.
  VkResult vk_result = VK_ERROR_INITIALIZATION_FAILED;
  if (enumerate_physical_devices && get_properties && get_memory_properties) {
    // The count may grow between the two calls (VK_INCOMPLETE): ask again.
    do {
      std::uint32_t count = 0;
      vk_result = enumerate_physical_devices(vk_instance, &count, nullptr);
      if (vk_result != VK_SUCCESS) break;
      physical_devices.resize(count);
      vk_result = enumerate_physical_devices(vk_instance, &count, physical_devices.data());
      physical_devices.resize(count);
    } while (vk_result == VK_INCOMPLETE);
  }
  if (vk_result != VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(), "Failed to list the Vulkan physical devices of a vkd3d instance");
    // No Factory exists yet to own the instance, so its reference is dropped by hand.
    functions.vkd3d_instance_decref(instance);
    return E_FAIL;
  }

  std::vector<Factory::PhysicalAdapter> adapters;
  for (std::size_t i = 0; i < physical_devices.size(); ++i) {
    VkPhysicalDeviceProperties properties;
    get_properties(physical_devices[i], &properties);
    VkPhysicalDeviceMemoryProperties memory;
    get_memory_properties(physical_devices[i], &memory);
    Factory::PhysicalAdapter& adapter = adapters.emplace_back();
    adapter.physical_device = physical_devices[i];
    adapter.type = properties.deviceType;
    DXGI_ADAPTER_DESC1& desc = adapter.desc;
    desc = {};
    Utf8ToWide(std::string_view(properties.deviceName,
                                strnlen(properties.deviceName, sizeof(properties.deviceName))),
               desc.Description, std::size(desc.Description));
    desc.VendorId = properties.vendorID;
    desc.DeviceId = properties.deviceID;
    // Unique among the adapters of the process while the driver's order
    // stays (it does for one set of drivers).
    desc.AdapterLuid.LowPart = static_cast<DWORD>(i + 1);
    desc.AdapterLuid.HighPart = 0;
    const bool discrete = properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    for (std::uint32_t h = 0; h < memory.memoryHeapCount; ++h) {
      const VkMemoryHeap& heap = memory.memoryHeaps[h];
      // Heaps count as dedicated just on a discrete GPU: with an 8 GiB device-local heap and a 16
      // GiB host heap it reports 8 dedicated and 16 shared. An integrated GPU whose single 16 GiB
      // heap is device-local reports 0 dedicated and 16 shared.
      if (discrete && (heap.flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)) {
        desc.DedicatedVideoMemory += heap.size;
      } else {
        desc.SharedSystemMemory += heap.size;
      }
    }
    // A device that the CPU runs is a software rasteriser.
    desc.Flags = properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU
                     ? DXGI_ADAPTER_FLAG_SOFTWARE
                     : DXGI_ADAPTER_FLAG_NONE;
  }

  // From here the factory owns the instance. With an unsupported riid, QueryInterface adds no
  // reference, and Release deletes the factory and drops the instance with it.
  auto* made = new Factory(functions, flags, instance, std::move(adapters));
  result = made->QueryInterface(riid, factory);
  made->Release();
  return result;
}

}  // namespace qel::ui::d3d12::layer::internal
