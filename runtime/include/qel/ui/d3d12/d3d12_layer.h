#pragma once

// Our DXGI-like layer over vkd3d: what Windows gives a Direct3D 12 program
// through "dxgi.dll" and "D3D12.dll", as two entry tables looked up by name.
//
//   "dxgi.dll": CreateDXGIFactory2 (factories up to 6; tearing reported
//       unsupported), DXGIGetDebugInterface1 (E_NOINTERFACE: no DXGI debug
//       layer exists here).
//   "D3D12.dll": D3D12GetDebugInterface (E_NOTIMPL: no debug layer either),
//       D3D12CreateDevice (vkd3d's device on the adapter's physical device,
//       with VK_KHR_swapchain), D3D12SerializeRootSignature (vkd3d's).
//
// A factory owns one vkd3d instance (VK_KHR_surface and VK_KHR_xlib_surface,
// on the Vulkan loader this layer loaded); its adapters are that instance's
// physical devices, in the driver's order, and a device made on an adapter
// keeps it alive. CPU devices (lavapipe) are flagged software, truthfully.
//
// Events: wherever Direct3D 12 takes an event HANDLE (SetEventOnCompletion),
// pass EventHandle(event) of a qel::thread::Event; vkd3d's event callback
// sets that event (from its own fence thread).
//
// Libraries: the first Load loads vkd3d (libvkd3d.so.1) and the Vulkan
// loader (libvulkan.so.1), by soname through the system's search only; the
// last library handle destroyed unloads them again. Free the handles only
// after releasing every object made through them: while any factory or
// adapter is alive the libraries stay loaded (an error is logged), because
// vkd3d code would still run.
//
// Thread safety: Load, the handles' destructors and IsAvailable take the
// layer's lock; entry points and objects may be used from any thread.

#include <cstdint>
#include <memory>

#include "qel/core/wait_handle.h"
#include "qel/ui/d3d12/d3d12_api.h"

namespace qel::ui::d3d12::layer {

// The host libraries behind the two entry tables, by soname.
inline constexpr char kVkd3dLibraryName[] = "libvkd3d.so.1";
inline constexpr char kVulkanLoaderName[] = "libvulkan.so.1";

class Library {
 public:
  enum class Kind {
    kDxgi,   // "dxgi.dll"
    kD3D12,  // "D3D12.dll"
  };

  // Null after a log line when vkd3d or the Vulkan loader does not load or
  // lacks an entry point this layer needs.
  static std::unique_ptr<Library> Load(Kind kind);
  // Whether vkd3d loads (it is unloaded again unless a handle holds it).
  static bool IsVkd3dAvailable();

  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The entry point of this table with the name; null when it has none.
  void* GetProcAddress(const char* name) const;

 private:
  explicit Library(Kind kind) : kind_(kind) {}

  Kind kind_;
};

// Objects of the layer alive in the process (for leak checks: a device
// keeps its adapter alive, so adapters count devices too).
struct LiveObjects {
  std::uint32_t factories = 0;
  std::uint32_t adapters = 0;
};
LiveObjects GetLiveObjects();

// The arguments of the last Present of one of the layer's swap chains (0, 0
// before the first); false for any other object.
bool GetLastPresent(IUnknown* swap_chain, UINT* sync_interval, UINT* flags);

// Whether vkd3d is loaded in the process at all (never loads it). The
// sanitizer builds keep it loaded once it was (qel/core/sanitizer_residency.h).
bool IsVkd3dResident();
// Whether the layer holds vkd3d open: from the first Library handle to the
// last one, and on while objects of the layer live.
bool HoldsVkd3d();

// The shader compiler, as "d3dcompiler_47.dll" gives it. No HLSL compiler
// exists on this host: the default compiler fails every call with the error
// text kNoShaderCompilerText (E_FAIL), so shaders come from bytecode made
// elsewhere (the project's DXBC assembler, a bytecode cache). Both entry
// points work without vkd3d loaded; any thread.
inline constexpr char kNoShaderCompilerText[] = "HLSL compiler not available on this host";
HRESULT WINAPI D3DCompile(const void* source, SIZE_T source_size, const char* source_name,
                          const D3D_SHADER_MACRO* defines, ID3DInclude* include,
                          const char* entry_point, const char* target, UINT flags1, UINT flags2,
                          ID3DBlob** code, ID3DBlob** error_messages);
// A blob of size bytes (contents unspecified); E_OUTOFMEMORY when it cannot
// be allocated.
HRESULT WINAPI D3DCreateBlob(SIZE_T size, ID3DBlob** blob);
// Replaces the compiler behind D3DCompile (null restores the default) and
// returns the previous one (null for the default). For tests and for a host
// that gains a compiler; set it while no compile is running.
PFN_D3D_COMPILE SetShaderCompiler(PFN_D3D_COMPILE compiler);

// The room for root constants of a device made by this layer, in 32-bit
// values: vkd3d places them in Vulkan push constants, so it is the physical
// device's push-constant size / 4 (vkd3d accepts larger root signatures but
// builds invalid Vulkan layouts from them). 0 while vkd3d is not loaded.
std::uint32_t GetRootConstantRoom(ID3D12Device* device);

inline HANDLE EventHandle(thread::Event& event) { return static_cast<HANDLE>(&event); }

// Blocks until fence reaches value, waiting on event (auto-reset, used by no
// one else meanwhile). vkd3d 1.2 can lower a fence's value: a queue signal
// already complete when enqueued sets the value on the caller's thread, and
// vkd3d's fence thread may afterwards store an older signal's value over it,
// so an event registered for the newer value never fires. The wait therefore
// runs in bounded slices that re-check the value; a slice that ends short of
// it enqueues on queue (if any) another signal of newest_value, the newest
// value already signalled there (at least value), which puts the value back
// once the queue reaches it. False when the registration or a wait fails.
bool AwaitFenceValue(ID3D12Fence* fence, std::uint64_t value, thread::Event& event,
                     ID3D12CommandQueue* queue, std::uint64_t newest_value);

}  // namespace qel::ui::d3d12::layer
