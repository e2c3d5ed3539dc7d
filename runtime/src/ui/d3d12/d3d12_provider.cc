/*
 * Brings up Direct3D 12 through the layer's libraries, picks an adapter, creates a device and a
 * direct queue, and records what the device can do. There are two ways in: Create runs the full
 * start-up in Initialize, while CreateOverDevice wraps a device and queue that the caller already
 * has. Both end in AdoptDevice, which fills the descriptor sizes and capability members that the
 * getters later serve. In Initialize the order matters, because debug settings must be in force
 * before the factory and device exist. The destructor undoes either path, including a start-up
 * that stopped halfway, and presenters and immediate drawers are created on top of the finished
 * provider.
 */
#include "qel/ui/d3d12/d3d12_provider.h"

#include <string>
#include <utility>
#include <vector>

#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/ui/d3d12/d3d12_layer.h"
#include "qel/ui/d3d12/d3d12_immediate_drawer.h"
#include "qel/ui/d3d12/d3d12_presenter.h"
#include "qel/ui/graphics_device_list.h"
#include "qel/ui/immediate_drawer.h"

// Read in Initialize to switch on the debug layer and DRED, and again in the destructor to decide
// whether live DXGI objects are reported.
QEL_DEFINE_BOOL(d3d12_debug, false, "UI/D3D12", "Enable Direct3D 12 and DXGI debug layer")
    .lifecycle(qel::cvar::Lifecycle::kInitOnly);
// This and the warning flag are independent: breaking on warnings alone does not turn on breaking
// on errors. Initialize applies both to the DXGI queue in step 4 and to the device's queue in step
// 11.
QEL_DEFINE_BOOL(d3d12_break_on_error, false, "UI/D3D12", "Break on Direct3D 12 validation errors");
QEL_DEFINE_BOOL(d3d12_break_on_warning, false, "UI/D3D12",
                "Break on Direct3D 12 validation warnings");
// An index counts in EnumAdapters1 order, the order of the published device list, not in order of
// GPU preference. Values below -2 behave like -1 in the plain enumeration but skip the
// high-performance search.
QEL_DEFINE_INT32(d3d12_adapter, -1, "UI/D3D12",
                 "Index of the DXGI adapter to use (-1 for any physical, -2 for WARP)")
    .lifecycle(qel::cvar::Lifecycle::kInitOnly);
// Priority 2 may end up as 1: Initialize steps down to high when the privilege or the realtime
// queue is refused.
QEL_DEFINE_INT32(d3d12_queue_priority, 1, "UI/D3D12",
                 "Graphics command queue priority (0=normal, 1=high, 2=realtime)")
    .range(0, 2);

namespace qel::ui::d3d12 {

namespace {

// Create logs this after Initialize has already logged the specific cause, so the log holds both
// the reason and the advice.
constexpr char kFatalMessage[] =
    "Unable to initialize Direct3D 12 graphics subsystem.\n\n"
    "Ensure that you have the latest drivers for your GPU and it supports Direct3D 12 with the "
    "feature level of at least 11_0.\n\n"
    "See the platform notes in README.md for more information and a list of supported GPUs.";

constexpr char kShaderCompilerReleasePage[] =
    "https://github.com/microsoft/DirectXShaderCompiler/releases";

// The debug layer's messages that are noise for this system (identifiers
// of the D3D12_MESSAGE_ID enumeration).
constexpr D3D12_MESSAGE_ID kDeniedMessageIds[] = {
    D3D12_MESSAGE_ID(253), D3D12_MESSAGE_ID(613), D3D12_MESSAGE_ID(679),
    D3D12_MESSAGE_ID(695), D3D12_MESSAGE_ID(820), D3D12_MESSAGE_ID(821),
};

// DXGI's wide description as UTF-8 of at most max_bytes bytes, never
// splitting a character; invalid code points become U+FFFD.
std::string WideToUtf8(const WCHAR* text, std::size_t length, std::size_t max_bytes) {
  std::string result;
  // Stops at the terminator or at length, whichever comes first, so a buffer filled to its end
  // without a terminator is still read within bounds.
  for (std::size_t i = 0; i < length && text[i]; ++i) {
    auto code_point = static_cast<char32_t>(text[i]);
    // Each element is taken as a whole code point, so surrogate values have no meaning here and
    // are replaced one by one. A negative element, where WCHAR is signed, converts to a huge value
    // and is caught by the first test.
    if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
      code_point = 0xFFFD;
    }
    char bytes[4];
    std::size_t count;
    if (code_point < 0x80) {
      bytes[0] = static_cast<char>(code_point);
      count = 1;
    } else if (code_point < 0x800) {
      // Two bytes carry 5 + 6 bits. U+00E9 gives 0xC0 | 0x03 = 0xC3 and 0x80 | 0x29 = 0xA9.
      bytes[0] = static_cast<char>(0xC0 | (code_point >> 6));
      bytes[1] = static_cast<char>(0x80 | (code_point & 0x3F));
      count = 2;
    } else if (code_point < 0x10000) {
      // Three bytes carry 4 + 6 + 6 bits. U+2122 gives 0xE2, 0x84, 0xA2.
      bytes[0] = static_cast<char>(0xE0 | (code_point >> 12));
      bytes[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
      bytes[2] = static_cast<char>(0x80 | (code_point & 0x3F));
      count = 3;
    } else {
      // Four bytes carry 3 + 6 + 6 + 6 bits. U+1F600 gives 0xF0, 0x9F, 0x98, 0x80.
      bytes[0] = static_cast<char>(0xF0 | (code_point >> 18));
      bytes[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
      bytes[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
      bytes[3] = static_cast<char>(0x80 | (code_point & 0x3F));
      count = 4;
    }
    // The whole sequence is tested before any of it is appended. With a limit of 511 and 510 bytes
    // written, a two-byte character ends the text at 510 rather than leaving half of itself
    // behind.
    if (result.size() + count > max_bytes) break;
    result.append(bytes, count);
  }
  return result;
}

// Takes the array by reference so that its length comes from the type and cannot disagree with the
// buffer passed.
template <std::size_t N>
std::string DescriptionToUtf8(const WCHAR (&description)[N]) {
  // The size of the buffer the name is converted into, less its terminator.
  constexpr std::size_t kMaxBytes = 511;
  return WideToUtf8(description, N, kMaxBytes);
}

}  // namespace

// Asks only whether the layer finds vkd3d. No adapter or device is tried, so a true result does
// not promise that Create will succeed.
bool D3D12Provider::IsD3D12APIAvailable() { return layer::Library::IsVkd3dAvailable(); }

// Returns a fully initialized provider or null. On failure the unique_ptr destroys the partly
// filled object, which is why the destructor tests each pointer before using it.
std::unique_ptr<D3D12Provider> D3D12Provider::Create() {
  std::unique_ptr<D3D12Provider> provider(new D3D12Provider());
  if (!provider->Initialize()) {
    // The application shell falls back to the other backend, so this is not
    // the end of the process.
    QEL_LOG_ERROR(log::core(), "{}", kFatalMessage);
    return nullptr;
  }
  return provider;
}

// Runs the numbered steps in order and returns false at the first one that cannot be done without.
// The factory, adapter and device are raw local pointers until step 13, so each failure path
// before that must release by hand whatever is held at that point; the destructor does not know
// about them yet.
bool D3D12Provider::Initialize() {
  // 1. The two libraries of the layer (vkd3d and the Vulkan loader behind
  // them, by soname).
  dxgi_library_ = layer::Library::Load(layer::Library::Kind::kDxgi);
  d3d12_library_ = layer::Library::Load(layer::Library::Kind::kD3D12);
  // One library may have loaded when the other did not; it stays in its member and is let go by
  // the destructor.
  if (!dxgi_library_ || !d3d12_library_) {
    QEL_LOG_ERROR(log::core(), "Failed to load dxgi.dll or D3D12.dll");
    return false;
  }

  // 2. Entry points.
  create_dxgi_factory2_ = reinterpret_cast<PFN_CREATE_DXGI_FACTORY2>(
      dxgi_library_->GetProcAddress("CreateDXGIFactory2"));
  dxgi_get_debug_interface1_ = reinterpret_cast<PFN_DXGI_GET_DEBUG_INTERFACE1>(
      dxgi_library_->GetProcAddress("DXGIGetDebugInterface1"));
  d3d12_get_debug_interface_ = reinterpret_cast<PFN_D3D12_GET_DEBUG_INTERFACE>(
      d3d12_library_->GetProcAddress("D3D12GetDebugInterface"));
  d3d12_create_device_ = reinterpret_cast<PFN_D3D12_CREATE_DEVICE>(
      d3d12_library_->GetProcAddress("D3D12CreateDevice"));
  d3d12_serialize_root_signature_ = reinterpret_cast<PFN_D3D12_SERIALIZE_ROOT_SIGNATURE>(
      d3d12_library_->GetProcAddress("D3D12SerializeRootSignature"));
  // All five are required even with debugging off: step 16 calls the DXGI debug getter
  // unconditionally, and none of the later calls in this method tests its pointer again.
  if (!create_dxgi_factory2_ || !dxgi_get_debug_interface1_ || !d3d12_get_debug_interface_ ||
      !d3d12_create_device_ || !d3d12_serialize_root_signature_) {
    QEL_LOG_ERROR(log::core(), "Failed to get DXGI or Direct3D 12 functions");
    return false;
  }

  // 3. Shader tools. None exists on this host, so none is looked for; the
  // entry points stay null and their users check.
  QEL_LOG_DEBUG(log::core(),
                "Failed to load D3DCompiler_47.dll, DXBC disassembly for debugging will be "
                "unavailable");
  QEL_LOG_DEBUG(log::core(),
                "Failed to load dxilconv.dll, converted DXIL disassembly for debugging will be "
                "unavailable - DXIL may be unsupported by your OS version");
  QEL_LOG_DEBUG(log::core(),
                "Failed to load dxcompiler.dll, converted DXIL disassembly for debugging will be "
                "unavailable - if needed, download the DirectX Shader Compiler from {} and place "
                "the DLL in the Pellin directory",
                kShaderCompilerReleasePage);

  // 4. Break settings of the DXGI debug layer, when there is one.
  const bool break_on_error = QEL_FLAG(d3d12_break_on_error);
  const bool break_on_warning = QEL_FLAG(d3d12_break_on_warning);
  // The info queue is requested only when a break flag is set. If the interface is not offered,
  // start-up goes on without breaks and without a message.
  if (break_on_error || break_on_warning) {
    IDXGIInfoQueue* dxgi_info_queue = nullptr;
    if (SUCCEEDED(dxgi_get_debug_interface1_(0, __uuidof(IDXGIInfoQueue),
                                             reinterpret_cast<void**>(&dxgi_info_queue)))) {
      // Corruption is the more severe class, so asking for breaks on errors covers it as well.
      if (break_on_error) {
        dxgi_info_queue->SetBreakOnSeverity(kDxgiDebugAll,
                                            DXGI_INFO_QUEUE_MESSAGE_SEVERITY_CORRUPTION, TRUE);
        dxgi_info_queue->SetBreakOnSeverity(kDxgiDebugAll, DXGI_INFO_QUEUE_MESSAGE_SEVERITY_ERROR,
                                            TRUE);
      }
      if (break_on_warning) {
        dxgi_info_queue->SetBreakOnSeverity(kDxgiDebugAll,
                                            DXGI_INFO_QUEUE_MESSAGE_SEVERITY_WARNING, TRUE);
      }
      dxgi_info_queue->Release();
    }
  }

  // 5. Debug layer and device-removal diagnostics.
  bool debug_layer = false;
  if (QEL_FLAG(d3d12_debug)) {
    // Assumed on until the interface turns out to be missing. The final value decides the factory
    // flag in step 6, so a missing debug layer does not go on to request a debug factory.
    debug_layer = true;
    ID3D12Debug* debug = nullptr;
    if (SUCCEEDED(d3d12_get_debug_interface_(__uuidof(ID3D12Debug),
                                             reinterpret_cast<void**>(&debug)))) {
      debug->EnableDebugLayer();
      debug->Release();
    } else {
      QEL_LOG_WARN(log::core(), "Failed to enable the Direct3D 12 debug layer");
      debug_layer = false;
    }
    // DRED is requested separately from the debug layer and may succeed when that failed. Its
    // settings affect only devices created afterwards, so this has to stay ahead of step 10.
    ID3D12DeviceRemovedExtendedDataSettings* dred_settings = nullptr;
    if (SUCCEEDED(d3d12_get_debug_interface_(__uuidof(ID3D12DeviceRemovedExtendedDataSettings),
                                             reinterpret_cast<void**>(&dred_settings)))) {
      dred_settings->SetAutoBreadcrumbsEnablement(D3D12_DRED_ENABLEMENT_FORCED_ON);
      dred_settings->SetPageFaultEnablement(D3D12_DRED_ENABLEMENT_FORCED_ON);
      QEL_LOG_INFO(log::core(), "DRED (Device Removed Extended Data) enabled");
      dred_settings->Release();
    } else {
      QEL_LOG_WARN(log::core(), "Failed to enable DRED - device removal diagnostics will be limited");
    }
  }

  // 6. Factory.
  IDXGIFactory2* dxgi_factory = nullptr;
  // From here on the factory must be released on every failing return.
  if (FAILED(create_dxgi_factory2_(debug_layer ? DXGI_CREATE_FACTORY_DEBUG : 0,
                                   __uuidof(IDXGIFactory2),
                                   reinterpret_cast<void**>(&dxgi_factory)))) {
    QEL_LOG_ERROR(log::core(), "Failed to create a DXGI factory");
    return false;
  }

  // 7. The adapter list for the settings dialogs.
  GraphicsDeviceList device_list;
  device_list.setting_name = kD3D12DeviceSettingName;
  // Each adapter enumerated adds exactly one name, even when its description cannot be read. List
  // positions therefore equal EnumAdapters1 indices, which is what the d3d12_adapter setting
  // selects by; skipping an entry would shift every later choice.
  for (UINT i = 0;; ++i) {
    IDXGIAdapter1* adapter = nullptr;
    if (FAILED(dxgi_factory->EnumAdapters1(i, &adapter))) break;
    std::string name = "Adapter " + std::to_string(i);
    DXGI_ADAPTER_DESC1 desc;
    if (SUCCEEDED(adapter->GetDesc1(&desc))) {
      std::string description = DescriptionToUtf8(desc.Description);
      // An empty description keeps the generated name, for example "Adapter 1", so the dialogs
      // never show a blank row.
      if (!description.empty()) name = description;
      QEL_LOG_INFO(log::gpu(), "DXGI adapter {}: {} (vendor 0x{:04X}, device 0x{:04X}){}", i,
                   description, desc.VendorId, desc.DeviceId,
                   (desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) ? " [software]" : "");
    }
    device_list.device_names.push_back(std::move(name));
    adapter->Release();
  }
  // Handed over before the choice is made, so the list is set even when no adapter qualifies
  // below. The selected index follows in step 9.
  SetGraphicsDeviceList(device_list);

  // 8. Adapter choice.
  auto qualifies = [this](IDXGIAdapter1* adapter, DXGI_ADAPTER_DESC1& desc) {
    // With a null output pointer D3D12CreateDevice only tests whether a device could be created
    // and returns S_FALSE, which SUCCEEDED accepts. As a side effect desc is filled, and callers
    // may read it only after a true result.
    return SUCCEEDED(adapter->GetDesc1(&desc)) &&
           SUCCEEDED(d3d12_create_device_(adapter, D3D_FEATURE_LEVEL_11_0,
                                          __uuidof(ID3D12Device), nullptr));
  };
  const std::int32_t adapter_setting = QEL_FLAG(d3d12_adapter);
  IDXGIAdapter1* chosen = nullptr;
  // Only the automatic setting uses the preference order. When IDXGIFactory6 is not available, or
  // none of its adapters qualifies, chosen stays null and the plain enumeration below takes over.
  if (adapter_setting == -1) {
    IDXGIFactory6* dxgi_factory6 = nullptr;
    if (SUCCEEDED(dxgi_factory->QueryInterface(__uuidof(IDXGIFactory6),
                                               reinterpret_cast<void**>(&dxgi_factory6)))) {
      for (UINT i = 0; !chosen; ++i) {
        IDXGIAdapter1* adapter = nullptr;
        if (dxgi_factory6->EnumAdapterByGpuPreference(
                i, DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE, __uuidof(IDXGIAdapter1),
                reinterpret_cast<void**>(&adapter)) != S_OK) {
          break;
        }
        DXGI_ADAPTER_DESC1 desc;
        // qualifies has to come first, since it fills the desc whose flags are tested next.
        if (qualifies(adapter, desc) && !(desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE)) {
          // The reference from the enumeration passes to chosen; adapters that are turned down are
          // released in the other branch. The loop condition then ends the search at the first
          // match.
          chosen = adapter;
        } else {
          adapter->Release();
        }
      }
      dxgi_factory6->Release();
    }
  }
  // Does nothing when the preference search already found an adapter. Otherwise it serves each
  // setting: -2 takes the first qualifying software adapter, other negative values the first
  // qualifying hardware one, and an index just that position.
  for (UINT i = 0; !chosen; ++i) {
    IDXGIAdapter1* adapter = nullptr;
    if (FAILED(dxgi_factory->EnumAdapters1(i, &adapter))) break;
    // The cheap test first: only a matching adapter is tried on the device.
    DXGI_ADAPTER_DESC1 desc;
    bool matches = false;
    if (SUCCEEDED(adapter->GetDesc1(&desc))) {
      const bool software = (desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0;
      if (adapter_setting == -2) {
        matches = software;
      } else if (adapter_setting < 0) {
        matches = !software;
      } else {
        // With a setting of 1, adapter 0 does not match and adapter 1 is tried. If that one does
        // not qualify, or the index is past the end, no other adapter stands in for it and
        // start-up fails.
        matches = i == static_cast<UINT>(adapter_setting);
      }
    }
    if (matches && qualifies(adapter, desc)) {
      chosen = adapter;
    } else {
      adapter->Release();
    }
  }
  // Nothing but the factory is held here, as each rejected adapter was released in its loop.
  if (!chosen) {
    QEL_LOG_ERROR(log::core(),
                  "Failed to get an adapter supporting Direct3D 12 with the feature level of at "
                  "least 11_0");
    dxgi_factory->Release();
    return false;
  }

  // 9. The chosen adapter.
  DXGI_ADAPTER_DESC adapter_desc;
  // The descriptions read during the search were local to the loops, so the chosen adapter is
  // asked again. Its LUID, vendor and name are used below.
  if (FAILED(chosen->GetDesc(&adapter_desc))) {
    QEL_LOG_ERROR(log::core(), "Failed to get the DXGI adapter description");
    chosen->Release();
    dxgi_factory->Release();
    return false;
  }
  {
    // The search may have run in preference order, whose indices differ from those of the
    // published list. The adapter is therefore found again by LUID: one that came first by
    // preference but second in EnumAdapters1 gets selected_index 1. Names would not do, since two
    // identical cards share one.
    GraphicsDeviceList published = GetGraphicsDeviceList();
    for (UINT i = 0;; ++i) {
      IDXGIAdapter1* adapter = nullptr;
      if (FAILED(dxgi_factory->EnumAdapters1(i, &adapter))) break;
      DXGI_ADAPTER_DESC1 desc;
      bool same = SUCCEEDED(adapter->GetDesc1(&desc)) &&
                  desc.AdapterLuid.LowPart == adapter_desc.AdapterLuid.LowPart &&
                  desc.AdapterLuid.HighPart == adapter_desc.AdapterLuid.HighPart;
      // Released before the test so that the break below cannot leak it; same already holds the
      // answer.
      adapter->Release();
      if (same) {
        published.selected_index = static_cast<std::int32_t>(i);
        break;
      }
    }
    SetGraphicsDeviceList(std::move(published));
  }
  adapter_vendor_id_ = adapter_desc.VendorId;
  // No byte limit applies here, as npos can never be exceeded, so the logged name is complete
  // where the one in the list may be cut.
  std::string adapter_name = WideToUtf8(adapter_desc.Description,
                                        std::size(adapter_desc.Description), std::string::npos);
  if (!adapter_name.empty()) {
    QEL_LOG_INFO(log::gpu(), "DXGI adapter: {} (vendor 0x{:04X}, device 0x{:04X})", adapter_name,
                 adapter_desc.VendorId, adapter_desc.DeviceId);
  }

  // 10. Device.
  ID3D12Device* device = nullptr;
  HRESULT device_result = d3d12_create_device_(chosen, D3D_FEATURE_LEVEL_11_0,
                                               __uuidof(ID3D12Device),
                                               reinterpret_cast<void**>(&device));
  // Released ahead of the result check so that success and failure share one release. The adapter
  // is not needed after this point.
  chosen->Release();
  if (FAILED(device_result)) {
    QEL_LOG_ERROR(log::core(), "Failed to create a Direct3D 12 feature level 11_0 device");
    dxgi_factory->Release();
    return false;
  }

  // 11. Debug-layer message filter, when the debug layer is active.
  ID3D12InfoQueue* info_queue = nullptr;
  // The interface is available only with the debug layer active, so in a normal run this query
  // fails and the block is skipped.
  if (SUCCEEDED(device->QueryInterface(__uuidof(ID3D12InfoQueue),
                                       reinterpret_cast<void**>(&info_queue)))) {
    D3D12_MESSAGE_SEVERITY denied_severities[] = {D3D12_MESSAGE_SEVERITY_INFO};
    D3D12_MESSAGE_ID denied_ids[std::size(kDeniedMessageIds)];
    // The filter's list pointer is not const, so the constant table is copied into a local array
    // that it can point to.
    std::copy(std::begin(kDeniedMessageIds), std::end(kDeniedMessageIds), denied_ids);
    D3D12_INFO_QUEUE_FILTER filter = {};
    filter.DenyList.NumSeverities = static_cast<UINT>(std::size(denied_severities));
    filter.DenyList.pSeverityList = denied_severities;
    filter.DenyList.NumIDs = static_cast<UINT>(std::size(denied_ids));
    filter.DenyList.pIDList = denied_ids;
    info_queue->PushStorageFilter(&filter);
    if (break_on_error) {
      info_queue->SetBreakOnSeverity(D3D12_MESSAGE_SEVERITY_CORRUPTION, TRUE);
      info_queue->SetBreakOnSeverity(D3D12_MESSAGE_SEVERITY_ERROR, TRUE);
    }
    if (break_on_warning) {
      info_queue->SetBreakOnSeverity(D3D12_MESSAGE_SEVERITY_WARNING, TRUE);
    }
    info_queue->Release();
  }

  // 12. The direct queue.
  const std::int32_t queue_priority = QEL_FLAG(d3d12_queue_priority);
  D3D12_COMMAND_QUEUE_DESC queue_desc = {};
  queue_desc.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
  // Realtime is the only level with fallbacks, and there are two: here when the privilege is
  // refused, and after CreateCommandQueue when the queue itself is. Both lead to high priority.
  if (queue_priority >= 2) {
    queue_desc.Priority = D3D12_COMMAND_QUEUE_PRIORITY_GLOBAL_REALTIME;
    if (!EnableIncreaseBasePriorityPrivilege()) {
      QEL_LOG_WARN(log::core(),
                   "Failed to enable SeIncreaseBasePriorityPrivilege for global realtime "
                   "Direct3D 12 command queue priority, falling back to high priority, try "
                   "launching Pellin as administrator");
      queue_desc.Priority = D3D12_COMMAND_QUEUE_PRIORITY_HIGH;
    }
  } else if (queue_priority == 1) {
    queue_desc.Priority = D3D12_COMMAND_QUEUE_PRIORITY_HIGH;
  } else {
    queue_desc.Priority = D3D12_COMMAND_QUEUE_PRIORITY_NORMAL;
  }
  ID3D12CommandQueue* direct_queue = nullptr;
  HRESULT queue_result = device->CreateCommandQueue(&queue_desc, __uuidof(ID3D12CommandQueue),
                                                    reinterpret_cast<void**>(&direct_queue));
  // The test looks at the priority actually requested, not the setting. A request already lowered
  // to high is not repeated, and goes straight to the failure below.
  if (FAILED(queue_result) &&
      queue_desc.Priority == D3D12_COMMAND_QUEUE_PRIORITY_GLOBAL_REALTIME) {
    QEL_LOG_WARN(log::core(),
                 "Failed to create a Direct3D 12 direct command queue with global realtime "
                 "priority, falling back to high priority, try launching Pellin as "
                 "administrator");
    queue_desc.Priority = D3D12_COMMAND_QUEUE_PRIORITY_HIGH;
    queue_result = device->CreateCommandQueue(&queue_desc, __uuidof(ID3D12CommandQueue),
                                              reinterpret_cast<void**>(&direct_queue));
  }
  // Covers the first attempt and the retry alike, since both store into queue_result.
  if (FAILED(queue_result)) {
    QEL_LOG_ERROR(log::core(), "Failed to create a Direct3D 12 direct command queue");
    device->Release();
    dxgi_factory->Release();
    return false;
  }

  // 13.-15. Keep the objects; descriptor sizes and capability facts. The
  // device is vkd3d 1.2's, whose topology table has no adjacency lists.
  dxgi_factory_ = dxgi_factory;
  drawing_.lines_with_adjacency = false;
  // Ownership of the local references passes to the members here, without an AddRef. Nothing after
  // this may release device, direct_queue or dxgi_factory, because the destructor will.
  AdoptDevice(device, direct_queue);

  // 16. Programmatic capture, when a graphics debugger offers it.
  dxgi_get_debug_interface1_(0, __uuidof(IDXGraphicsAnalysis),
                             reinterpret_cast<void**>(&graphics_analysis_));
  // The result of the capture query is not checked: capture is optional, and the destructor
  // releases the interface only if there is one.
  return true;
}

// Takes over one reference to each argument and adds none. Initialize gives up its own, while
// CreateOverDevice adds a pair first. The rest only queries the device, and no failure in here is
// reported to the caller.
void D3D12Provider::AdoptDevice(ID3D12Device* device, ID3D12CommandQueue* direct_queue) {
  // Descriptor sizes.
  device_ = device;
  direct_queue_ = direct_queue;
  // The increments differ between devices and stay fixed for the life of one, so they are read
  // once and served by GetDescriptorSize.
  descriptor_size_view_ =
      device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  descriptor_size_sampler_ =
      device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER);
  descriptor_size_rtv_ = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
  descriptor_size_dsv_ = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_DSV);

  // 14. Capability facts; a failed query keeps the default.
  D3D12_FEATURE_DATA_D3D12_OPTIONS7 options7 = {};
  static_assert(sizeof(options7) == 8);
  // The contents of options7 are not read. That the query is understood at all shows a runtime new
  // enough to accept the not-zeroed heap flag; otherwise the member keeps its default.
  if (SUCCEEDED(device->CheckFeatureSupport(kD3D12FeatureD3D12Options7, &options7,
                                            sizeof(options7)))) {
    heap_flag_create_not_zeroed_ = static_cast<std::uint32_t>(kD3D12HeapFlagCreateNotZeroed);
  }
  D3D12_FEATURE_DATA_D3D12_OPTIONS options = {};
  // CheckFeatureSupport rejects a structure of unexpected size, which would look just like a
  // missing feature. The assertions turn such a layout mismatch into a compile error.
  static_assert(sizeof(options) == 60);
  if (SUCCEEDED(
          device->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS, &options, sizeof(options)))) {
    ps_specified_stencil_reference_supported_ = options.PSSpecifiedStencilRefSupported != 0;
    rasterizer_ordered_views_supported_ = options.ROVsSupported != 0;
    resource_binding_tier_ = static_cast<std::uint32_t>(options.ResourceBindingTier);
    tiled_resources_tier_ = static_cast<std::uint32_t>(options.TiledResourcesTier);
  }
  D3D12_FEATURE_DATA_D3D12_OPTIONS2 options2 = {};
  static_assert(sizeof(options2) == 8);
  if (SUCCEEDED(
          device->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS2, &options2, sizeof(options2)))) {
    programmable_sample_positions_tier_ =
        static_cast<std::uint32_t>(options2.ProgrammableSamplePositionsTier);
  }
  D3D12_FEATURE_DATA_D3D12_OPTIONS8 options8 = {};
  static_assert(sizeof(options8) == 4);
  if (SUCCEEDED(device->CheckFeatureSupport(kD3D12FeatureD3D12Options8, &options8,
                                            sizeof(options8)))) {
    unaligned_block_textures_supported_ = options8.UnalignedBlockTexturesSupported != 0;
  }
  D3D12_FEATURE_DATA_GPU_VIRTUAL_ADDRESS_SUPPORT virtual_address = {};
  static_assert(sizeof(virtual_address) == 8);
  if (SUCCEEDED(device->CheckFeatureSupport(D3D12_FEATURE_GPU_VIRTUAL_ADDRESS_SUPPORT,
                                            &virtual_address, sizeof(virtual_address)))) {
    // The value is an exponent: 31 bits would allow a single resource to span 2 GiB of address
    // space.
    virtual_address_bits_per_resource_ = virtual_address.MaxGPUVirtualAddressBitsPerResource;
  }

  // 15.
  auto yes_no = [](bool value) { return value ? "yes" : "no"; };
  // Prints the members rather than the query structures, so a failed query shows up as the default
  // that the rest of the program will see.
  QEL_LOG_INFO(log::gpu(),
               "Direct3D 12 device and OS features:\n"
               "* Max GPU virtual address bits per resource: {}\n"
               "* Non-zeroed heap creation: {}\n"
               "* Pixel-shader-specified stencil reference: {}\n"
               "* Programmable sample positions: tier {}\n"
               "* Rasterizer-ordered views: {}\n"
               "* Resource binding: tier {}\n"
               "* Tiled resources: tier {}\n"
               "* Unaligned block-compressed textures: {}",
               virtual_address_bits_per_resource_,
               yes_no(heap_flag_create_not_zeroed_ != 0),
               yes_no(ps_specified_stencil_reference_supported_),
               programmable_sample_positions_tier_, yes_no(rasterizer_ordered_views_supported_),
               resource_binding_tier_, tiled_resources_tier_,
               yes_no(unaligned_block_textures_supported_));

}

// Wraps a device and queue made by the caller, so no library, factory or adapter search is
// involved and the device list is not touched. Returns null, without logging, when either is null.
std::unique_ptr<D3D12Provider> D3D12Provider::CreateOverDevice(ID3D12Device* device,
                                                               ID3D12CommandQueue* direct_queue,
                                                               std::uint32_t adapter_vendor_id,
                                                               const D3D12DeviceTools& tools,
                                                               const D3D12DeviceDrawing& drawing) {
  if (!device || !direct_queue) return nullptr;
  std::unique_ptr<D3D12Provider> provider(new D3D12Provider());
  provider->drawing_ = drawing;
  // These references balance the releases in the destructor. The caller keeps its own and can drop
  // them independently of the provider.
  device->AddRef();
  direct_queue->AddRef();
  provider->adapter_vendor_id_ = adapter_vendor_id;
  // Optional, and counted like the device: the provider holds its own reference when there is one.
  if (tools.graphics_analysis) {
    tools.graphics_analysis->AddRef();
    provider->graphics_analysis_ = tools.graphics_analysis;
  }
  provider->d3d_disassemble_ = tools.disassemble;
  provider->dxbc_converter_create_instance_ = tools.dxbc_converter_create_instance;
  provider->dxc_create_instance_ = tools.dxc_create_instance;
  // May be null; util::CreateRootSignature tests for that before calling it.
  provider->d3d12_serialize_root_signature_ = tools.serialize_root_signature;
  provider->AdoptDevice(device, direct_queue);
  return provider;
}

// Also runs for a provider whose Initialize failed, or one made by CreateOverDevice, where some
// members were never set; hence the tests.
D3D12Provider::~D3D12Provider() {
  if (graphics_analysis_) graphics_analysis_->Release();
  if (direct_queue_) direct_queue_->Release();
  if (device_) device_->Release();
  if (dxgi_factory_) dxgi_factory_->Release();
  // The report comes after the provider's own releases, or it would list the provider's objects as
  // still alive. It must also precede the library resets, because the function pointer leads into
  // the DXGI library. A provider from CreateOverDevice never obtained that pointer and skips the
  // report.
  if (QEL_FLAG(d3d12_debug) && dxgi_get_debug_interface1_) {
    IDXGIDebug* dxgi_debug = nullptr;
    if (SUCCEEDED(dxgi_get_debug_interface1_(0, __uuidof(IDXGIDebug),
                                             reinterpret_cast<void**>(&dxgi_debug)))) {
      dxgi_debug->ReportLiveObjects(kDxgiDebugAll, DXGI_DEBUG_RLO_ALL);
      dxgi_debug->Release();
    }
  }
  // Reverse order of loading.
  d3d12_library_.reset();
  dxgi_library_.reset();
}

// Gives the distance in bytes between neighbouring descriptors in a heap of the given type, from
// the values cached by AdoptDevice. A type outside the four cases yields 0.
std::uint32_t D3D12Provider::GetDescriptorSize(D3D12_DESCRIPTOR_HEAP_TYPE type) const {
  switch (type) {
    case D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV:
      return descriptor_size_view_;
    case D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER:
      return descriptor_size_sampler_;
    case D3D12_DESCRIPTOR_HEAP_TYPE_RTV:
      return descriptor_size_rtv_;
    case D3D12_DESCRIPTOR_HEAP_TYPE_DSV:
      return descriptor_size_dsv_;
    default:
      return 0;
  }
}

std::unique_ptr<Presenter> D3D12Provider::CreatePresenter(
    Presenter::HostGpuLossCallback host_gpu_loss_callback) {
  return D3D12Presenter::Create(std::move(host_gpu_loss_callback), *this);
}

std::unique_ptr<ImmediateDrawer> D3D12Provider::CreateImmediateDrawer() {
  return D3D12ImmediateDrawer::Create(*this);
}

}  // namespace qel::ui::d3d12
