#pragma once

// The Direct3D 12 API as this system uses it: vkd3d's declarations of the
// Direct3D 12 interfaces, plus what vkd3d lacks, declared here once:
//   - the DXGI interfaces of our own layer over vkd3d (d3d12_layer.h), under
//     their public names and IIDs, each with only the methods the system
//     calls (the layer is their only implementation);
//   - the debug interfaces of the Direct3D 12 debug layer (ID3D12InfoQueue,
//     the device-removal diagnostics settings and their output), declared
//     as a prefix of their public method order so that a device answering
//     them would be called correctly; vkd3d answers none;
//   - feature numbers and flags that vkd3d's headers predate.
// No Direct3D function is linked: vkd3d is loaded at run time by the layer.
//
// Include this header instead of vkd3d's: every file then sees the same
// declarations with the same ABI settings. Use __uuidof(Interface) for IIDs
// (vkd3d's IID_ constants are not linked).

#include <cstdint>

#include "qel/ui/vulkan/vulkan_api.h"

// Methods that return structures (GetDesc, GetCPUDescriptorHandleForHeapStart,
// ...) must use the ABI of the Windows compilers, or the calls corrupt the
// stack.
#ifndef WIDL_EXPLICIT_AGGREGATE_RETURNS
#define WIDL_EXPLICIT_AGGREGATE_RETURNS
#endif
// vkd3d_windows.h would otherwise define min and max macros.
#ifndef NOMINMAX
#define NOMINMAX
#endif
// vulkan_api.h already declared the Vulkan types without prototypes.
#define VKD3D_NO_VULKAN_H
#define VKD3D_NO_PROTOTYPES
// vkd3d's heap flags predate the not-zeroed flag (0x1000), and an enumeration
// without a fixed type holds only the values its enumerators' bits reach
// (0-0xFF here): converting 0x1000 to D3D12_HEAP_FLAGS, alone or combined,
// would be undefined. Declaring the flag as one more enumerator, placed
// before vkd3d's last one, widens the type to 0-0x1FFF so that every
// combination is a value of it. A header that declares the flag itself makes
// this a duplicate enumerator, a compile error rather than a silent change.
#define D3D12_HEAP_FLAG_ALLOW_ONLY_RT_DS_TEXTURES \
  D3D12_HEAP_FLAG_CREATE_NOT_ZEROED = 0x1000, D3D12_HEAP_FLAG_ALLOW_ONLY_RT_DS_TEXTURES
#include <vkd3d.h>
#include <vkd3d_d3d12sdklayers.h>
#undef D3D12_HEAP_FLAG_ALLOW_ONLY_RT_DS_TEXTURES
// vkd3d spells its __uuidof emulation with typeof, a GNU extension; the
// __typeof__ keyword is the same operator and stays in standard C++, so
// no target needs GNU extensions for it.
#undef __uuidof
#define __uuidof(type) __vkd3d_uuidof<__typeof__(type)>()

// Feature numbers and flags newer than vkd3d's headers.
inline constexpr D3D12_FEATURE kD3D12FeatureD3D12Options7 = static_cast<D3D12_FEATURE>(32);
inline constexpr D3D12_FEATURE kD3D12FeatureD3D12Options8 = static_cast<D3D12_FEATURE>(36);
inline constexpr D3D12_HEAP_FLAGS kD3D12HeapFlagCreateNotZeroed =
    D3D12_HEAP_FLAG_CREATE_NOT_ZEROED;
static_assert(static_cast<std::uint32_t>(kD3D12HeapFlagCreateNotZeroed) == 0x1000);
static_assert(D3D12_HEAP_FLAG_ALLOW_ONLY_RT_DS_TEXTURES == 0x84);

// D3D12_FEATURE_DATA_D3D12_OPTIONS7 and 8, as sized by their feature numbers.
struct D3D12_FEATURE_DATA_D3D12_OPTIONS7 {
  UINT MeshShaderTier;
  UINT SamplerFeedbackTier;
};
struct D3D12_FEATURE_DATA_D3D12_OPTIONS8 {
  BOOL UnalignedBlockTexturesSupported;
};

// ---------------------------------------------------------------------------
// DXGI types.

enum DXGI_ADAPTER_FLAG : UINT {
  DXGI_ADAPTER_FLAG_NONE = 0,
  DXGI_ADAPTER_FLAG_REMOTE = 1,
  DXGI_ADAPTER_FLAG_SOFTWARE = 2,
};

enum DXGI_GPU_PREFERENCE : UINT {
  DXGI_GPU_PREFERENCE_UNSPECIFIED = 0,
  DXGI_GPU_PREFERENCE_MINIMUM_POWER = 1,
  DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE = 2,
};

enum DXGI_FEATURE : UINT {
  DXGI_FEATURE_PRESENT_ALLOW_TEARING = 0,
};

inline constexpr UINT DXGI_CREATE_FACTORY_DEBUG = 0x1;

enum DXGI_DEBUG_RLO_FLAGS : UINT {
  DXGI_DEBUG_RLO_SUMMARY = 0x1,
  DXGI_DEBUG_RLO_DETAIL = 0x2,
  DXGI_DEBUG_RLO_IGNORE_INTERNAL = 0x4,
  DXGI_DEBUG_RLO_ALL = 0x7,
};

enum DXGI_INFO_QUEUE_MESSAGE_SEVERITY : UINT {
  DXGI_INFO_QUEUE_MESSAGE_SEVERITY_CORRUPTION = 0,
  DXGI_INFO_QUEUE_MESSAGE_SEVERITY_ERROR = 1,
  DXGI_INFO_QUEUE_MESSAGE_SEVERITY_WARNING = 2,
  DXGI_INFO_QUEUE_MESSAGE_SEVERITY_INFO = 3,
  DXGI_INFO_QUEUE_MESSAGE_SEVERITY_MESSAGE = 4,
};

typedef GUID DXGI_DEBUG_ID;
// The producer that stands for every DXGI and Direct3D component.
inline constexpr DXGI_DEBUG_ID kDxgiDebugAll = {
    0xe48ae283, 0xda80, 0x490b, {0x87, 0xe6, 0x43, 0xe9, 0xa9, 0xcf, 0xda, 0x08}};

struct DXGI_ADAPTER_DESC {
  WCHAR Description[128];
  UINT VendorId;
  UINT DeviceId;
  UINT SubSysId;
  UINT Revision;
  SIZE_T DedicatedVideoMemory;
  SIZE_T DedicatedSystemMemory;
  SIZE_T SharedSystemMemory;
  LUID AdapterLuid;
};

struct DXGI_ADAPTER_DESC1 {
  WCHAR Description[128];
  UINT VendorId;
  UINT DeviceId;
  UINT SubSysId;
  UINT Revision;
  SIZE_T DedicatedVideoMemory;
  SIZE_T DedicatedSystemMemory;
  SIZE_T SharedSystemMemory;
  LUID AdapterLuid;
  UINT Flags;
};

// ---------------------------------------------------------------------------
// Swap chain types.

#ifndef DXGI_ERROR_DEVICE_RESET
#define DXGI_ERROR_DEVICE_RESET _HRESULT_TYPEDEF_(0x887a0007)
#endif
#ifndef DXGI_STATUS_OCCLUDED
#define DXGI_STATUS_OCCLUDED _HRESULT_TYPEDEF_(0x087a0001)
#endif

typedef UINT DXGI_USAGE;
inline constexpr DXGI_USAGE DXGI_USAGE_RENDER_TARGET_OUTPUT = 0x20;

enum DXGI_SCALING : UINT {
  DXGI_SCALING_STRETCH = 0,
  DXGI_SCALING_NONE = 1,
  DXGI_SCALING_ASPECT_RATIO_STRETCH = 2,
};

enum DXGI_SWAP_EFFECT : UINT {
  DXGI_SWAP_EFFECT_DISCARD = 0,
  DXGI_SWAP_EFFECT_SEQUENTIAL = 1,
  DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL = 3,
  DXGI_SWAP_EFFECT_FLIP_DISCARD = 4,
};

enum DXGI_ALPHA_MODE : UINT {
  DXGI_ALPHA_MODE_UNSPECIFIED = 0,
  DXGI_ALPHA_MODE_PREMULTIPLIED = 1,
  DXGI_ALPHA_MODE_STRAIGHT = 2,
  DXGI_ALPHA_MODE_IGNORE = 3,
};

inline constexpr UINT DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT = 0x40;
inline constexpr UINT DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING = 0x800;
inline constexpr UINT DXGI_PRESENT_RESTART = 0x4;
inline constexpr UINT DXGI_PRESENT_ALLOW_TEARING = 0x200;
inline constexpr UINT DXGI_MWA_NO_ALT_ENTER = 0x2;
// The largest frame latency SetMaximumFrameLatency takes.
inline constexpr UINT kDxgiMaxFrameLatency = 16;

struct DXGI_SWAP_CHAIN_DESC1 {
  UINT Width;
  UINT Height;
  DXGI_FORMAT Format;
  BOOL Stereo;
  DXGI_SAMPLE_DESC SampleDesc;
  DXGI_USAGE BufferUsage;
  UINT BufferCount;
  DXGI_SCALING Scaling;
  DXGI_SWAP_EFFECT SwapEffect;
  DXGI_ALPHA_MODE AlphaMode;
  UINT Flags;
};

// ---------------------------------------------------------------------------
// DXGI interfaces of the layer.

// The interfaces below mirror a COM ABI: the vtable holds exactly the listed
// methods, in order, and objects are destroyed through Release(). A virtual
// destructor would add vtable slots that callers and vkd3d do not expect.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

struct IDXGIObject : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetParent(REFIID riid, void** parent) = 0;
};
__CRT_UUID_DECL(IDXGIObject, 0xaec22fb8, 0x76f3, 0x4639, 0x9b, 0xe0, 0x28, 0xeb, 0x43, 0xa6, 0x7a,
                0x2e)

struct IDXGIAdapter : public IDXGIObject {
  virtual HRESULT STDMETHODCALLTYPE GetDesc(DXGI_ADAPTER_DESC* desc) = 0;
};
__CRT_UUID_DECL(IDXGIAdapter, 0x2411e7e1, 0x12ac, 0x4ccf, 0xbd, 0x14, 0x97, 0x98, 0xe8, 0x53, 0x4d,
                0xc0)

struct IDXGIAdapter1 : public IDXGIAdapter {
  virtual HRESULT STDMETHODCALLTYPE GetDesc1(DXGI_ADAPTER_DESC1* desc) = 0;
};
__CRT_UUID_DECL(IDXGIAdapter1, 0x29038f61, 0x3839, 0x4626, 0x91, 0xfd, 0x08, 0x68, 0x79, 0x01,
                0x1a, 0x05)

// Video memory of an adapter, per segment group (QueryVideoMemoryInfo).
enum DXGI_MEMORY_SEGMENT_GROUP : UINT {
  DXGI_MEMORY_SEGMENT_GROUP_LOCAL = 0,
  DXGI_MEMORY_SEGMENT_GROUP_NON_LOCAL = 1,
};

struct DXGI_QUERY_VIDEO_MEMORY_INFO {
  UINT64 Budget;
  UINT64 CurrentUsage;
  UINT64 AvailableForReservation;
  UINT64 CurrentReservation;
};

#ifndef DXGI_ERROR_UNSUPPORTED
#define DXGI_ERROR_UNSUPPORTED _HRESULT_TYPEDEF_(0x887a0004)
#endif

// IDXGIAdapter2's own method (GetDesc2) is not called by the system; the
// layer's adapters are the only implementation, so the interface carries
// only the method that is.
struct IDXGIAdapter3 : public IDXGIAdapter1 {
  // The device's memory budget and use per group (node 0 only), from
  // VK_EXT_memory_budget; DXGI_ERROR_UNSUPPORTED when the device lacks it.
  virtual HRESULT STDMETHODCALLTYPE QueryVideoMemoryInfo(UINT node_index,
                                                         DXGI_MEMORY_SEGMENT_GROUP group,
                                                         DXGI_QUERY_VIDEO_MEMORY_INFO* info) = 0;
};
__CRT_UUID_DECL(IDXGIAdapter3, 0x645967a4, 0x1392, 0x4310, 0xa7, 0x98, 0x80, 0x53, 0xce, 0x3e,
                0x93, 0xfd)

struct IDXGIFactory : public IDXGIObject {
  // DXGI_ERROR_NOT_FOUND past the last adapter.
  virtual HRESULT STDMETHODCALLTYPE EnumAdapters(UINT index, IDXGIAdapter** adapter) = 0;
  // Nothing to associate on this host: always S_OK.
  virtual HRESULT STDMETHODCALLTYPE MakeWindowAssociation(unsigned long window, UINT flags) = 0;
};
__CRT_UUID_DECL(IDXGIFactory, 0x7b7166ec, 0x21c7, 0x44ae, 0xb2, 0x1a, 0xc9, 0xae, 0x32, 0x1a, 0xe3,
                0x69)

struct IDXGIFactory1 : public IDXGIFactory {
  // In the Vulkan driver's order.
  virtual HRESULT STDMETHODCALLTYPE EnumAdapters1(UINT index, IDXGIAdapter1** adapter) = 0;
  // The adapter list is fixed when the factory is made.
  virtual BOOL STDMETHODCALLTYPE IsCurrent() = 0;
};
__CRT_UUID_DECL(IDXGIFactory1, 0x770aae78, 0xf26f, 0x4dba, 0xa8, 0x29, 0x25, 0x3c, 0x83, 0xd1,
                0xb3, 0x87)

struct IDXGISwapChain1;

struct IDXGIFactory2 : public IDXGIFactory1 {
  virtual BOOL STDMETHODCALLTYPE IsWindowedStereoEnabled() = 0;
  // The X11 counterpart of a swap chain for a window handle: a flip-model
  // swap chain of the direct queue (an ID3D12CommandQueue) presenting into
  // the X window of the display (an Xlib Display*). Only 2 to 16 buffers of
  // B8G8R8A8_UNORM, one sample, the flip swap effects and NONE or STRETCH
  // scaling; E_INVALIDARG otherwise.
  virtual HRESULT STDMETHODCALLTYPE CreateSwapChainForXlibWindow(
      IUnknown* queue, void* display, unsigned long window, const DXGI_SWAP_CHAIN_DESC1* desc,
      IDXGISwapChain1** swap_chain) = 0;
};
__CRT_UUID_DECL(IDXGIFactory2, 0x50c83a1c, 0xe072, 0x4c48, 0x87, 0xb0, 0x36, 0x30, 0xfa, 0x36,
                0xa6, 0xd0)

struct IDXGIFactory3 : public IDXGIFactory2 {
  // The flags given to CreateDXGIFactory2.
  virtual UINT STDMETHODCALLTYPE GetCreationFlags() = 0;
};
__CRT_UUID_DECL(IDXGIFactory3, 0x25483823, 0xcd46, 0x4c7d, 0x86, 0xca, 0x47, 0xaa, 0x95, 0xb8,
                0x37, 0xbd)

struct IDXGIFactory4 : public IDXGIFactory3 {
  virtual HRESULT STDMETHODCALLTYPE EnumAdapterByLuid(LUID luid, REFIID riid, void** adapter) = 0;
  // The first software (CPU) adapter; DXGI_ERROR_NOT_FOUND without one.
  virtual HRESULT STDMETHODCALLTYPE EnumWarpAdapter(REFIID riid, void** adapter) = 0;
};
__CRT_UUID_DECL(IDXGIFactory4, 0x1bc6ea02, 0xef36, 0x464f, 0xbf, 0x0c, 0x21, 0xca, 0x39, 0xe5,
                0x16, 0x8a)

struct IDXGIFactory5 : public IDXGIFactory4 {
  virtual HRESULT STDMETHODCALLTYPE CheckFeatureSupport(DXGI_FEATURE feature, void* data,
                                                        UINT data_size) = 0;
};
__CRT_UUID_DECL(IDXGIFactory5, 0x7632e1f5, 0xee65, 0x4dca, 0x87, 0xfd, 0x84, 0xcd, 0x75, 0xf8,
                0x83, 0x8d)

struct IDXGIFactory6 : public IDXGIFactory5 {
  // DXGI_ERROR_NOT_FOUND past the last adapter.
  virtual HRESULT STDMETHODCALLTYPE EnumAdapterByGpuPreference(UINT index,
                                                               DXGI_GPU_PREFERENCE preference,
                                                               REFIID riid, void** adapter) = 0;
};
__CRT_UUID_DECL(IDXGIFactory6, 0xc1b6694f, 0xff09, 0x44a9, 0xb0, 0x3c, 0x77, 0x90, 0x0a, 0x0a,
                0x1d, 0x17)

// The swap chain: our own buffers, blitted at each Present into a Vulkan
// swap chain of the window (made for the window's size of the moment).
struct IDXGISwapChain : public IDXGIObject {
  // Waits for the queue's work, then shows the current back buffer (1:1 at
  // the top left with DXGI_SCALING_NONE, stretched otherwise). Interval 0
  // presents at once where the host can, 1 at the next vertical blank.
  // DXGI_STATUS_OCCLUDED when the window has no area;
  // DXGI_ERROR_DEVICE_REMOVED when the device was lost.
  virtual HRESULT STDMETHODCALLTYPE Present(UINT sync_interval, UINT flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetBuffer(UINT index, REFIID riid, void** surface) = 0;
  // Count 0 and DXGI_FORMAT_UNKNOWN keep the count and format; width and
  // height 0 take the window's. DXGI_ERROR_INVALID_CALL while a buffer is
  // still referenced outside the swap chain.
  virtual HRESULT STDMETHODCALLTYPE ResizeBuffers(UINT buffer_count, UINT width, UINT height,
                                                  DXGI_FORMAT format, UINT flags) = 0;
};
__CRT_UUID_DECL(IDXGISwapChain, 0x310d36a0, 0xd2e7, 0x4c0a, 0xaa, 0x04, 0x6a, 0x9d, 0x23, 0xb8,
                0x88, 0x6a)

struct IDXGISwapChain1 : public IDXGISwapChain {
  virtual HRESULT STDMETHODCALLTYPE GetDesc1(DXGI_SWAP_CHAIN_DESC1* desc) = 0;
};
__CRT_UUID_DECL(IDXGISwapChain1, 0x790a45f7, 0x0d42, 0x4876, 0x98, 0x3a, 0x0a, 0x55, 0xcf, 0xe6,
                0xf4, 0xaa)

struct IDXGISwapChain2 : public IDXGISwapChain1 {
  // 1 to 16 frames; DXGI_ERROR_INVALID_CALL without the waitable-object flag.
  virtual HRESULT STDMETHODCALLTYPE SetMaximumFrameLatency(UINT max_latency) = 0;
  // A qel::thread::Semaphore (wait on it with qel::thread::Wait) released by
  // each finished present; null without the waitable-object flag. Owned by
  // the swap chain.
  virtual HANDLE STDMETHODCALLTYPE GetFrameLatencyWaitableObject() = 0;
};
__CRT_UUID_DECL(IDXGISwapChain2, 0xa8be2ac4, 0x199f, 0x4946, 0xb3, 0x31, 0x79, 0x59, 0x9f, 0xb9,
                0x8d, 0xe7)

struct IDXGISwapChain3 : public IDXGISwapChain2 {
  virtual UINT STDMETHODCALLTYPE GetCurrentBackBufferIndex() = 0;
};
__CRT_UUID_DECL(IDXGISwapChain3, 0x94d99bdb, 0xf1f8, 0x4ab0, 0xb2, 0x36, 0x7d, 0xa0, 0x17, 0x0e,
                0xda, 0xb1)

// Debug interfaces that DXGIGetDebugInterface1 would give; the layer has no
// DXGI debug layer and answers E_NOINTERFACE for each.
struct IDXGIInfoQueue : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetBreakOnSeverity(DXGI_DEBUG_ID producer,
                                                       DXGI_INFO_QUEUE_MESSAGE_SEVERITY severity,
                                                       BOOL enable) = 0;
};
__CRT_UUID_DECL(IDXGIInfoQueue, 0xd67441c7, 0x672a, 0x476f, 0x9e, 0x82, 0xcd, 0x55, 0xb4, 0x49,
                0x49, 0xce)

struct IDXGIDebug : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE ReportLiveObjects(GUID producer,
                                                      DXGI_DEBUG_RLO_FLAGS flags) = 0;
};
__CRT_UUID_DECL(IDXGIDebug, 0x119e7452, 0xde9e, 0x40fe, 0x88, 0x06, 0x88, 0xf9, 0x0c, 0x12, 0xb4,
                0x41)

// Programmatic capture by a graphics debugger.
struct IDXGraphicsAnalysis : public IUnknown {
  virtual void STDMETHODCALLTYPE BeginCapture() = 0;
  virtual void STDMETHODCALLTYPE EndCapture() = 0;
};
__CRT_UUID_DECL(IDXGraphicsAnalysis, 0x9f251514, 0x9d4d, 0x4902, 0x9d, 0x60, 0x18, 0x98, 0x8a,
                0xb7, 0xd4, 0xb5)

// ---------------------------------------------------------------------------
// Direct3D 12 debug-layer interfaces.

enum D3D12_MESSAGE_CATEGORY : int {};
enum D3D12_MESSAGE_ID : int {};
enum D3D12_MESSAGE_SEVERITY : int {
  D3D12_MESSAGE_SEVERITY_CORRUPTION = 0,
  D3D12_MESSAGE_SEVERITY_ERROR = 1,
  D3D12_MESSAGE_SEVERITY_WARNING = 2,
  D3D12_MESSAGE_SEVERITY_INFO = 3,
  D3D12_MESSAGE_SEVERITY_MESSAGE = 4,
};

struct D3D12_MESSAGE {
  D3D12_MESSAGE_CATEGORY Category;
  D3D12_MESSAGE_SEVERITY Severity;
  D3D12_MESSAGE_ID ID;
  const char* pDescription;
  SIZE_T DescriptionByteLength;
};

struct D3D12_INFO_QUEUE_FILTER_DESC {
  UINT NumCategories;
  D3D12_MESSAGE_CATEGORY* pCategoryList;
  UINT NumSeverities;
  D3D12_MESSAGE_SEVERITY* pSeverityList;
  UINT NumIDs;
  D3D12_MESSAGE_ID* pIDList;
};

struct D3D12_INFO_QUEUE_FILTER {
  D3D12_INFO_QUEUE_FILTER_DESC AllowList;
  D3D12_INFO_QUEUE_FILTER_DESC DenyList;
};

// The leading methods, up to the last one the system calls.
struct ID3D12InfoQueue : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetMessageCountLimit(UINT64 limit) = 0;
  virtual void STDMETHODCALLTYPE ClearStoredMessages() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMessage(UINT64 index, D3D12_MESSAGE* message,
                                               SIZE_T* message_byte_length) = 0;
  virtual UINT64 STDMETHODCALLTYPE GetNumMessagesAllowedByStorageFilter() = 0;
  virtual UINT64 STDMETHODCALLTYPE GetNumMessagesDeniedByStorageFilter() = 0;
  virtual UINT64 STDMETHODCALLTYPE GetNumStoredMessages() = 0;
  virtual UINT64 STDMETHODCALLTYPE GetNumStoredMessagesAllowedByRetrievalFilter() = 0;
  virtual UINT64 STDMETHODCALLTYPE GetNumMessagesDiscardedByMessageCountLimit() = 0;
  virtual UINT64 STDMETHODCALLTYPE GetMessageCountLimit() = 0;
  virtual HRESULT STDMETHODCALLTYPE AddStorageFilterEntries(D3D12_INFO_QUEUE_FILTER* filter) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetStorageFilter(D3D12_INFO_QUEUE_FILTER* filter,
                                                     SIZE_T* filter_byte_length) = 0;
  virtual void STDMETHODCALLTYPE ClearStorageFilter() = 0;
  virtual HRESULT STDMETHODCALLTYPE PushEmptyStorageFilter() = 0;
  virtual HRESULT STDMETHODCALLTYPE PushCopyOfStorageFilter() = 0;
  virtual HRESULT STDMETHODCALLTYPE PushStorageFilter(D3D12_INFO_QUEUE_FILTER* filter) = 0;
  virtual void STDMETHODCALLTYPE PopStorageFilter() = 0;
  virtual UINT STDMETHODCALLTYPE GetStorageFilterStackSize() = 0;
  virtual HRESULT STDMETHODCALLTYPE AddRetrievalFilterEntries(D3D12_INFO_QUEUE_FILTER* filter) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRetrievalFilter(D3D12_INFO_QUEUE_FILTER* filter,
                                                       SIZE_T* filter_byte_length) = 0;
  virtual void STDMETHODCALLTYPE ClearRetrievalFilter() = 0;
  virtual HRESULT STDMETHODCALLTYPE PushEmptyRetrievalFilter() = 0;
  virtual HRESULT STDMETHODCALLTYPE PushCopyOfRetrievalFilter() = 0;
  virtual HRESULT STDMETHODCALLTYPE PushRetrievalFilter(D3D12_INFO_QUEUE_FILTER* filter) = 0;
  virtual void STDMETHODCALLTYPE PopRetrievalFilter() = 0;
  virtual UINT STDMETHODCALLTYPE GetRetrievalFilterStackSize() = 0;
  virtual HRESULT STDMETHODCALLTYPE AddMessage(D3D12_MESSAGE_CATEGORY category,
                                               D3D12_MESSAGE_SEVERITY severity,
                                               D3D12_MESSAGE_ID id, const char* description) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddApplicationMessage(D3D12_MESSAGE_SEVERITY severity,
                                                          const char* description) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBreakOnCategory(D3D12_MESSAGE_CATEGORY category,
                                                       BOOL enable) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBreakOnSeverity(D3D12_MESSAGE_SEVERITY severity,
                                                       BOOL enable) = 0;
};
__CRT_UUID_DECL(ID3D12InfoQueue, 0x0742a90b, 0xc387, 0x483f, 0xb9, 0x46, 0x30, 0xa7, 0xe4, 0xe6,
                0x14, 0x58)

enum D3D12_DRED_ENABLEMENT : int {
  D3D12_DRED_ENABLEMENT_SYSTEM_CONTROLLED = 0,
  D3D12_DRED_ENABLEMENT_FORCED_OFF = 1,
  D3D12_DRED_ENABLEMENT_FORCED_ON = 2,
};

struct ID3D12DeviceRemovedExtendedDataSettings : public IUnknown {
  virtual void STDMETHODCALLTYPE SetAutoBreadcrumbsEnablement(D3D12_DRED_ENABLEMENT enablement) = 0;
  virtual void STDMETHODCALLTYPE SetPageFaultEnablement(D3D12_DRED_ENABLEMENT enablement) = 0;
  virtual void STDMETHODCALLTYPE SetWatsonDumpEnablement(D3D12_DRED_ENABLEMENT enablement) = 0;
};
__CRT_UUID_DECL(ID3D12DeviceRemovedExtendedDataSettings, 0x82bc481c, 0x6b9b, 0x4030, 0xae, 0xdb,
                0x7e, 0xe3, 0xd1, 0xdf, 0x1e, 0x63)

// What a removed device left behind: the last commands each list reached
// (automatic breadcrumbs) and the allocations around a faulting address.
// Both enumerations are open: only the values the system names are listed.
enum D3D12_AUTO_BREADCRUMB_OP : int {
  D3D12_AUTO_BREADCRUMB_OP_SETMARKER = 0,
  D3D12_AUTO_BREADCRUMB_OP_BEGINEVENT = 1,
  D3D12_AUTO_BREADCRUMB_OP_ENDEVENT = 2,
  D3D12_AUTO_BREADCRUMB_OP_DRAWINSTANCED = 3,
  D3D12_AUTO_BREADCRUMB_OP_DRAWINDEXEDINSTANCED = 4,
  D3D12_AUTO_BREADCRUMB_OP_EXECUTEINDIRECT = 5,
  D3D12_AUTO_BREADCRUMB_OP_DISPATCH = 6,
  D3D12_AUTO_BREADCRUMB_OP_COPYBUFFERREGION = 7,
  D3D12_AUTO_BREADCRUMB_OP_COPYTEXTUREREGION = 8,
  D3D12_AUTO_BREADCRUMB_OP_COPYRESOURCE = 9,
  D3D12_AUTO_BREADCRUMB_OP_COPYTILES = 10,
  D3D12_AUTO_BREADCRUMB_OP_RESOLVESUBRESOURCE = 11,
  D3D12_AUTO_BREADCRUMB_OP_CLEARRENDERTARGETVIEW = 12,
  D3D12_AUTO_BREADCRUMB_OP_CLEARUNORDEREDACCESSVIEW = 13,
  D3D12_AUTO_BREADCRUMB_OP_CLEARDEPTHSTENCILVIEW = 14,
  D3D12_AUTO_BREADCRUMB_OP_RESOURCEBARRIER = 15,
};

struct D3D12_AUTO_BREADCRUMB_NODE {
  const char* pCommandListDebugNameA;
  const WCHAR* pCommandListDebugNameW;
  const char* pCommandQueueDebugNameA;
  const WCHAR* pCommandQueueDebugNameW;
  ID3D12GraphicsCommandList* pCommandList;
  ID3D12CommandQueue* pCommandQueue;
  UINT32 BreadcrumbCount;
  // How many of the history's operations completed.
  const UINT32* pLastBreadcrumbValue;
  const D3D12_AUTO_BREADCRUMB_OP* pCommandHistory;
  const D3D12_AUTO_BREADCRUMB_NODE* pNext;
};

struct D3D12_DRED_AUTO_BREADCRUMBS_OUTPUT {
  const D3D12_AUTO_BREADCRUMB_NODE* pHeadAutoBreadcrumbNode;
};

enum D3D12_DRED_ALLOCATION_TYPE : int {
  D3D12_DRED_ALLOCATION_TYPE_COMMAND_QUEUE = 19,
  D3D12_DRED_ALLOCATION_TYPE_COMMAND_ALLOCATOR = 20,
  D3D12_DRED_ALLOCATION_TYPE_PIPELINE_STATE = 21,
  D3D12_DRED_ALLOCATION_TYPE_COMMAND_LIST = 22,
  D3D12_DRED_ALLOCATION_TYPE_FENCE = 23,
  D3D12_DRED_ALLOCATION_TYPE_DESCRIPTOR_HEAP = 24,
  D3D12_DRED_ALLOCATION_TYPE_HEAP = 25,
  D3D12_DRED_ALLOCATION_TYPE_QUERY_HEAP = 27,
  D3D12_DRED_ALLOCATION_TYPE_COMMAND_SIGNATURE = 28,
  D3D12_DRED_ALLOCATION_TYPE_RESOURCE = 34,
};

struct D3D12_DRED_ALLOCATION_NODE {
  const char* ObjectNameA;
  const WCHAR* ObjectNameW;
  D3D12_DRED_ALLOCATION_TYPE AllocationType;
  const D3D12_DRED_ALLOCATION_NODE* pNext;
};

struct D3D12_DRED_PAGE_FAULT_OUTPUT {
  D3D12_GPU_VIRTUAL_ADDRESS PageFaultVA;
  const D3D12_DRED_ALLOCATION_NODE* pHeadExistingAllocationNode;
  const D3D12_DRED_ALLOCATION_NODE* pHeadRecentFreedAllocationNode;
};

// Asked of a device after it was removed, when the settings above turned
// the diagnostics on; a failure means the device kept nothing.
struct ID3D12DeviceRemovedExtendedData : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE
  GetAutoBreadcrumbsOutput(D3D12_DRED_AUTO_BREADCRUMBS_OUTPUT* output) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  GetPageFaultAllocationOutput(D3D12_DRED_PAGE_FAULT_OUTPUT* output) = 0;
};
__CRT_UUID_DECL(ID3D12DeviceRemovedExtendedData, 0x98931d33, 0x5ae8, 0x4791, 0xaa, 0x3c, 0x1a,
                0x73, 0xa2, 0x93, 0x4e, 0x71)
#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------
// Entry points of the layer's two libraries ("dxgi.dll" and "D3D12.dll").

typedef HRESULT(WINAPI* PFN_CREATE_DXGI_FACTORY2)(UINT flags, REFIID riid, void** factory);
typedef HRESULT(WINAPI* PFN_DXGI_GET_DEBUG_INTERFACE1)(UINT flags, REFIID riid, void** debug);
typedef HRESULT(WINAPI* PFN_D3D12_GET_DEBUG_INTERFACE)(REFIID riid, void** debug);
// A null adapter takes the first one; a null device output only tests
// whether the device can be made.
typedef HRESULT(WINAPI* PFN_D3D12_CREATE_DEVICE)(IUnknown* adapter,
                                                 D3D_FEATURE_LEVEL minimum_feature_level,
                                                 REFIID riid, void** device);
typedef HRESULT(WINAPI* PFN_D3D12_SERIALIZE_ROOT_SIGNATURE)(
    const D3D12_ROOT_SIGNATURE_DESC* desc, D3D_ROOT_SIGNATURE_VERSION version, ID3DBlob** blob,
    ID3DBlob** error_blob);

// The shader compiler's interfaces and entry points (D3DCompile and
// D3DCreateBlob of the layer).
struct D3D_SHADER_MACRO {
  const char* Name;
  const char* Definition;
};
// Include handlers are never passed here; only the type is needed.
struct ID3DInclude;
typedef HRESULT(WINAPI* PFN_D3D_COMPILE)(const void* source, SIZE_T source_size,
                                         const char* source_name, const D3D_SHADER_MACRO* defines,
                                         ID3DInclude* include, const char* entry_point,
                                         const char* target, UINT flags1, UINT flags2,
                                         ID3DBlob** code, ID3DBlob** error_messages);
typedef HRESULT(WINAPI* PFN_D3D_CREATE_BLOB)(SIZE_T size, ID3DBlob** blob);

// Shader-tool entry points (none exists on this host; kept null-testable).
typedef HRESULT(WINAPI* PFN_D3D_DISASSEMBLE)(const void* data, SIZE_T data_size, UINT flags,
                                             const char* comments, ID3DBlob** disassembly);
typedef HRESULT(WINAPI* PFN_DXC_CREATE_INSTANCE)(REFGUID class_id, REFIID riid, void** object);
