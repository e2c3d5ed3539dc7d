// The layer's swap chain: three B8G8R8A8 images of our own, wrapped as
// Direct3D 12 resources, blitted at each Present into an image of a Vulkan
// swap chain of the window, made on vkd3d's device.
//
// The buffers rest in TRANSFER_SRC_OPTIMAL while in the PRESENT state (vkd3d
// maps PRESENT to the present state given at wrapping), so the blit reads
// them as Direct3D 12 left them. The Vulkan swap chain follows the window:
// it is made for the surface's current extent and made anew when outdated,
// suboptimal or of another size, so a window resized before ResizeBuffers
// only changes how the buffer is blitted.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "qel/core/logging.h"
#include "qel/core/wait_handle.h"
#include "qel/ui/d3d12/d3d12_layer.h"
#include "ui/d3d12/d3d12_layer_internal.h"

namespace qel::ui::d3d12::layer::internal {

namespace {

// Presents Direct3D 12 buffers in an X window through Vulkan. CreateSwapChain checks the
// description, then Initialize loads the Vulkan entry points, makes the surface and the
// synchronisation objects and calls CreateBuffers. Present waits for the command queue, refreshes
// the Vulkan swap chain if needed, acquires an image, has Blit copy the current back buffer into
// it, presents it and moves to the next buffer. ResizeBuffers replaces the buffers once nobody
// else references them. CreateBuffers and Blit share one command buffer and one fence, which works
// because both wait for the GPU before returning.
bool IsIid(REFIID a, const IID& b) { return std::memcmp(&a, &b, sizeof(IID)) == 0; }

constexpr UINT kDxgiMaxSwapChainBuffers = 16;
// Used for the buffers and preferred for the window's images. It must stay the Vulkan twin of
// DXGI_FORMAT_B8G8R8A8_UNORM, the format that the wrapped resources declare.
constexpr VkFormat kBufferFormat = VK_FORMAT_B8G8R8A8_UNORM;
// The Direct3D 12 side of TRANSFER_SRC_OPTIMAL: CreateBuffers moves the images into that layout
// and Blit expects them in it, so this state and those barriers must change together.
constexpr D3D12_RESOURCE_STATES kRestingState = D3D12_RESOURCE_STATE_COPY_SOURCE;

// Device loss stays recognisable, since applications react to DXGI_ERROR_DEVICE_REMOVED by making
// a new device. A positive code such as VK_SUBOPTIMAL_KHR would become E_FAIL here, so Present
// deals with that one itself first.
HRESULT HresultFromVk(VkResult result) {
  switch (result) {
    case VK_SUCCESS:
      return S_OK;
    case VK_ERROR_DEVICE_LOST:
      return DXGI_ERROR_DEVICE_REMOVED;
    case VK_ERROR_OUT_OF_HOST_MEMORY:
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
      return E_OUTOFMEMORY;
    default:
      return E_FAIL;
  }
}

// The two lists below declare the pointers here and load them in Initialize, so adding a name to a
// list does both. The first list is looked up through the instance and includes
// vkGetDeviceProcAddr, with which the second list is then loaded.
struct VulkanFunctions {
#define QEL_SWAP_CHAIN_FUNCTION(name) PFN_##name name = nullptr;
#define QEL_SWAP_CHAIN_FUNCTIONS(X)               \
  X(vkGetDeviceProcAddr)                          \
  X(vkCreateXlibSurfaceKHR)                       \
  X(vkDestroySurfaceKHR)                          \
  X(vkGetPhysicalDeviceSurfaceSupportKHR)         \
  X(vkGetPhysicalDeviceSurfaceCapabilitiesKHR)    \
  X(vkGetPhysicalDeviceSurfaceFormatsKHR)         \
  X(vkGetPhysicalDeviceSurfacePresentModesKHR)    \
  X(vkGetPhysicalDeviceMemoryProperties)
#define QEL_SWAP_CHAIN_DEVICE_FUNCTIONS(X) \
  X(vkCreateSwapchainKHR)                  \
  X(vkDestroySwapchainKHR)                 \
  X(vkGetSwapchainImagesKHR)               \
  X(vkAcquireNextImageKHR)                 \
  X(vkQueuePresentKHR)                     \
  X(vkCreateImage)                         \
  X(vkDestroyImage)                        \
  X(vkGetImageMemoryRequirements)          \
  X(vkAllocateMemory)                      \
  X(vkFreeMemory)                          \
  X(vkBindImageMemory)                     \
  X(vkCreateCommandPool)                   \
  X(vkDestroyCommandPool)                  \
  X(vkAllocateCommandBuffers)              \
  X(vkResetCommandBuffer)                  \
  X(vkBeginCommandBuffer)                  \
  X(vkEndCommandBuffer)                    \
  X(vkCmdPipelineBarrier)                  \
  X(vkCmdBlitImage)                        \
  X(vkCmdClearColorImage)                  \
  X(vkQueueSubmit)                         \
  X(vkCreateFence)                         \
  X(vkDestroyFence)                        \
  X(vkWaitForFences)                       \
  X(vkResetFences)                         \
  X(vkCreateSemaphore)                     \
  X(vkDestroySemaphore)                    \
  X(vkQueueWaitIdle)
  QEL_SWAP_CHAIN_FUNCTIONS(QEL_SWAP_CHAIN_FUNCTION)
  QEL_SWAP_CHAIN_DEVICE_FUNCTIONS(QEL_SWAP_CHAIN_FUNCTION)
#undef QEL_SWAP_CHAIN_FUNCTION
};

// A COM object, destroyed by its own Release(): its interfaces keep the
// fixed COM vtable layout, so none has a virtual destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class SwapChain final : public IDXGISwapChain3, public IQelSwapChain {
 public:
  // Takes its own references on queue and device, so the caller may release its own straight
  // after. host is kept by reference and must outlive the swap chain. No Vulkan object is made
  // until Initialize, which must succeed before the object is handed out.
  SwapChain(const HostFunctions& host, ID3D12CommandQueue* queue, ID3D12Device* device,
            Display* display, unsigned long window, const DXGI_SWAP_CHAIN_DESC1& desc)
      : host_(host), queue_(queue), device_(device), display_(display), window_(window),
        desc_(desc) {
    queue_->AddRef();
    device_->AddRef();
  }

  HRESULT Initialize();

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (IsIid(riid, __uuidof(IUnknown)) || IsIid(riid, __uuidof(IDXGIObject)) ||
        IsIid(riid, __uuidof(IDXGISwapChain)) || IsIid(riid, __uuidof(IDXGISwapChain1)) ||
        IsIid(riid, __uuidof(IDXGISwapChain2)) || IsIid(riid, __uuidof(IDXGISwapChain3))) {
      AddRef();
      *object = static_cast<IDXGISwapChain3*>(this);
      return S_OK;
    }
    if (IsIid(riid, __uuidof(IQelSwapChain))) {
      AddRef();
      *object = static_cast<IQelSwapChain*>(this);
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

  HRESULT STDMETHODCALLTYPE Present(UINT sync_interval, UINT flags) override;
  // The reference returned counts in BuffersReferenced, so the caller must release it before
  // ResizeBuffers is accepted. index names a fixed buffer, not one relative to the current back
  // buffer; GetCurrentBackBufferIndex tells which that is.
  HRESULT STDMETHODCALLTYPE GetBuffer(UINT index, REFIID riid, void** surface) override {
    if (!surface) return E_POINTER;
    *surface = nullptr;
    std::lock_guard lock(mutex_);
    if (index >= buffers_.size()) return DXGI_ERROR_INVALID_CALL;
    return buffers_[index].resource->QueryInterface(riid, surface);
  }
  HRESULT STDMETHODCALLTYPE ResizeBuffers(UINT buffer_count, UINT width, UINT height,
                                          DXGI_FORMAT format, UINT flags) override;
  HRESULT STDMETHODCALLTYPE GetDesc1(DXGI_SWAP_CHAIN_DESC1* desc) override {
    if (!desc) return E_INVALIDARG;
    std::lock_guard lock(mutex_);
    *desc = desc_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetMaximumFrameLatency(UINT max_latency) override;
  // Null unless the waitable flag was given at creation; the swap chain keeps ownership. The
  // pointer is turned into its WaitHandle base before it becomes an untyped HANDLE, because a
  // later cast back to WaitHandle needs exactly that address.
  HANDLE STDMETHODCALLTYPE GetFrameLatencyWaitableObject() override {
    return waitable_ ? static_cast<HANDLE>(static_cast<thread::WaitHandle*>(waitable_.get()))
                     : nullptr;
  }
  UINT STDMETHODCALLTYPE GetCurrentBackBufferIndex() override {
    std::lock_guard lock(mutex_);
    return back_buffer_index_;
  }

  void STDMETHODCALLTYPE GetLastPresent(UINT* sync_interval, UINT* flags) override {
    std::lock_guard lock(mutex_);
    if (sync_interval) *sync_interval = last_sync_interval_;
    if (flags) *flags = last_flags_;
  }

 private:
  // image and memory belong to the swap chain; resource is a Direct3D 12 wrapper around image.
  // CreateBuffers leaves buffers_ either complete or empty, so the entries that other methods meet
  // have all three set.
  struct Buffer {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    ID3D12Resource* resource = nullptr;
  };

  ~SwapChain();

  HRESULT CreateBuffers(UINT count, UINT width, UINT height);
  void DestroyBuffers();
  // Whether any buffer is referenced outside the swap chain.
  bool BuffersReferenced() const;
  HRESULT WaitForQueue();
  // Makes the Vulkan swap chain for the current extent; S_OK with no swap
  // chain when the window has no area. Under the Vulkan queue.
  HRESULT RemakeVulkanSwapChain(UINT sync_interval);
  void DestroyVulkanSwapChain();
  // Records and submits the transitions and blit of buffer into the
  // swap chain image, and waits for them. Under the Vulkan queue.
  VkResult Blit(VkQueue queue, const Buffer& buffer, std::uint32_t image_index);

  std::atomic<ULONG> references_{1};
  const HostFunctions& host_;
  ID3D12CommandQueue* queue_;
  ID3D12Device* device_;
  Display* display_;
  unsigned long window_;
  VulkanFunctions vk_;
  VkInstance instance_ = VK_NULL_HANDLE;
  VkPhysicalDevice physical_device_ = VK_NULL_HANDLE;
  VkDevice vk_device_ = VK_NULL_HANDLE;
  std::uint32_t queue_family_ = 0;

  // Guards everything below; Present, ResizeBuffers and GetBuffer may come
  // from different threads.
  mutable std::mutex mutex_;
  DXGI_SWAP_CHAIN_DESC1 desc_;
  std::vector<Buffer> buffers_;
  UINT back_buffer_index_ = 0;
  UINT last_sync_interval_ = 0;
  UINT last_flags_ = 0;
  ID3D12Fence* fence_ = nullptr;
  UINT64 fence_value_ = 0;
  thread::Event* fence_event_ = nullptr;
  std::unique_ptr<thread::Event> fence_event_owner_;
  std::unique_ptr<thread::Semaphore> waitable_;
  UINT max_latency_ = 1;
  // Releases to skip after the latency was lowered.
  UINT latency_debt_ = 0;

  VkSurfaceKHR surface_ = VK_NULL_HANDLE;
  VkSwapchainKHR vk_swap_chain_ = VK_NULL_HANDLE;
  VkExtent2D vk_extent_ = {};
  // Compared at each Present, so that going from interval 0 to another or back can force a remake.
  VkPresentModeKHR vk_present_mode_ = VK_PRESENT_MODE_FIFO_KHR;
  bool vk_swap_chain_outdated_ = false;
  std::vector<VkImage> vk_images_;
  // One per swap chain image: signalled by its blit, waited by its present.
  std::vector<VkSemaphore> blit_done_;
  VkCommandPool command_pool_ = VK_NULL_HANDLE;
  VkCommandBuffer command_buffer_ = VK_NULL_HANDLE;
  // Both fences are unsignalled between calls: each wait is followed by a reset.
  VkFence acquire_fence_ = VK_NULL_HANDLE;
  VkFence blit_fence_ = VK_NULL_HANDLE;
};
#pragma GCC diagnostic pop

// Goes in order of dependency: instance entry points, device entry points, surface, command
// objects, fences, and CreateBuffers last because it submits work with them.
HRESULT SwapChain::Initialize() {
  struct vkd3d_instance* vkd3d_instance = host_.vkd3d_instance_from_device(device_);
  instance_ = host_.vkd3d_instance_get_vk_instance(vkd3d_instance);
  physical_device_ = host_.vkd3d_get_vk_physical_device(device_);
  vk_device_ = host_.vkd3d_get_vk_device(device_);
  queue_family_ = host_.vkd3d_get_vk_queue_family_index(queue_);
  bool loaded = true;
#define QEL_SWAP_CHAIN_LOAD(name)                                                          \
  vk_.name = reinterpret_cast<PFN_##name>(host_.vkGetInstanceProcAddr(instance_, #name)); \
  loaded &= vk_.name != nullptr;
  QEL_SWAP_CHAIN_FUNCTIONS(QEL_SWAP_CHAIN_LOAD)
#undef QEL_SWAP_CHAIN_LOAD
  if (!loaded) return E_FAIL;
#define QEL_SWAP_CHAIN_LOAD(name)                                                     \
  vk_.name = reinterpret_cast<PFN_##name>(vk_.vkGetDeviceProcAddr(vk_device_, #name)); \
  loaded &= vk_.name != nullptr;
  QEL_SWAP_CHAIN_DEVICE_FUNCTIONS(QEL_SWAP_CHAIN_LOAD)
#undef QEL_SWAP_CHAIN_LOAD
  if (!loaded) {
    QEL_LOG_ERROR(log::core(), "DXGI: the Vulkan device lacks the swap chain entry points");
    return E_FAIL;
  }

  VkXlibSurfaceCreateInfoKHR surface_info = {};
  surface_info.sType = VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR;
  surface_info.dpy = display_;
  surface_info.window = window_;
  if (vk_.vkCreateXlibSurfaceKHR(instance_, &surface_info, nullptr, &surface_) != VK_SUCCESS) {
    // A handle's value after a failed call is not to be relied on; null makes the destructor skip
    // it. The same is done for the pool and the fences below.
    surface_ = VK_NULL_HANDLE;
    QEL_LOG_ERROR(log::core(), "DXGI: failed to create a Vulkan surface for X window {}",
                  window_);
    return E_FAIL;
  }
  VkBool32 supported = VK_FALSE;
  // Whether a surface can be presented to depends on the queue family, so the family of the
  // application's own queue is tested: blits and presents both go there.
  if (vk_.vkGetPhysicalDeviceSurfaceSupportKHR(physical_device_, queue_family_, surface_,
                                               &supported) != VK_SUCCESS ||
      !supported) {
    QEL_LOG_ERROR(log::core(), "DXGI: the queue cannot present to X window {}", window_);
    return E_FAIL;
  }

  VkCommandPoolCreateInfo pool_info = {};
  pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Lets the one command buffer be reset by itself; without this flag vkResetCommandBuffer would
  // be invalid.
  pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool_info.queueFamilyIndex = queue_family_;
  if (vk_.vkCreateCommandPool(vk_device_, &pool_info, nullptr, &command_pool_) != VK_SUCCESS) {
    command_pool_ = VK_NULL_HANDLE;
    return E_FAIL;
  }
  VkCommandBufferAllocateInfo allocate_info = {};
  allocate_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  allocate_info.commandPool = command_pool_;
  allocate_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocate_info.commandBufferCount = 1;
  if (vk_.vkAllocateCommandBuffers(vk_device_, &allocate_info, &command_buffer_) != VK_SUCCESS) {
    return E_FAIL;
  }
  // Created unsignalled, as vkAcquireNextImageKHR and vkQueueSubmit require of the fences they are
  // given.
  VkFenceCreateInfo fence_info = {};
  fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  if (vk_.vkCreateFence(vk_device_, &fence_info, nullptr, &acquire_fence_) != VK_SUCCESS) {
    acquire_fence_ = VK_NULL_HANDLE;
    return E_FAIL;
  }
  if (vk_.vkCreateFence(vk_device_, &fence_info, nullptr, &blit_fence_) != VK_SUCCESS) {
    blit_fence_ = VK_NULL_HANDLE;
    return E_FAIL;
  }

  if (FAILED(device_->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence),
                                  reinterpret_cast<void**>(&fence_)))) {
    fence_ = nullptr;
    return E_FAIL;
  }
  fence_event_owner_ = thread::Event::CreateAutoResetEvent(false);
  if (!fence_event_owner_) return E_FAIL;
  fence_event_ = fence_event_owner_.get();

  // The count is the number of frames the application may start before it has to wait: 1 at first,
  // and up to kDxgiMaxFrameLatency once SetMaximumFrameLatency raises it.
  if (desc_.Flags & DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT) {
    waitable_ = thread::Semaphore::Create(static_cast<std::int32_t>(max_latency_),
                                          static_cast<std::int32_t>(kDxgiMaxFrameLatency));
    if (!waitable_) return E_FAIL;
  }

  std::lock_guard lock(mutex_);
  return CreateBuffers(desc_.BufferCount, desc_.Width, desc_.Height);
}

// Teardown goes from users to used: the GPU finishes, the Vulkan swap chain goes with its
// semaphores, then the buffers, the fences and the pool. The surface is the last Vulkan object,
// since its swap chains must be destroyed before it.
SwapChain::~SwapChain() {
  {
    std::lock_guard lock(mutex_);
    WaitForQueue();
    if (vk_device_) {
      // A Vulkan queue must not be used by two threads at once, and vkd3d submits to this one too;
      // the acquire and release pair keeps it out meanwhile.
      VkQueue vk_queue = host_.vkd3d_acquire_vk_queue(queue_);
      vk_.vkQueueWaitIdle(vk_queue);
      DestroyVulkanSwapChain();
      host_.vkd3d_release_vk_queue(queue_);
      DestroyBuffers();
      if (blit_fence_) vk_.vkDestroyFence(vk_device_, blit_fence_, nullptr);
      if (acquire_fence_) vk_.vkDestroyFence(vk_device_, acquire_fence_, nullptr);
      if (command_pool_) vk_.vkDestroyCommandPool(vk_device_, command_pool_, nullptr);
      if (surface_) vk_.vkDestroySurfaceKHR(instance_, surface_, nullptr);
    }
    if (fence_) fence_->Release();
  }
  device_->Release();
  queue_->Release();
}

// Appends count buffers, so buffers_ must be empty on entry: it is so in Initialize, and
// ResizeBuffers destroys the old ones first. A failure destroys what was made, and desc_ is
// updated after the last buffer exists. The caller holds mutex_.
HRESULT SwapChain::CreateBuffers(UINT count, UINT width, UINT height) {
  VkPhysicalDeviceMemoryProperties memory_properties;
  vk_.vkGetPhysicalDeviceMemoryProperties(physical_device_, &memory_properties);
  for (UINT i = 0; i < count; ++i) {
    Buffer& buffer = buffers_.emplace_back();
    VkImageCreateInfo image_info = {};
    image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image_info.imageType = VK_IMAGE_TYPE_2D;
    image_info.format = kBufferFormat;
    image_info.extent = {width, height, 1};
    image_info.mipLevels = 1;
    image_info.arrayLayers = 1;
    image_info.samples = VK_SAMPLE_COUNT_1_BIT;
    image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Covers both sides: Direct3D 12 may render to, copy to and sample the buffer, and Blit needs
    // it as a transfer source.
    image_info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                       VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    image_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (vk_.vkCreateImage(vk_device_, &image_info, nullptr, &buffer.image) != VK_SUCCESS) {
      buffer.image = VK_NULL_HANDLE;
      DestroyBuffers();
      return E_OUTOFMEMORY;
    }
    VkMemoryRequirements requirements;
    vk_.vkGetImageMemoryRequirements(vk_device_, buffer.image, &requirements);
    // UINT32_MAX marks no match. The loop takes the first type that the image allows and that is
    // device-local: with memoryTypeBits 0b110 and type 1 not device-local, type 2 is chosen.
    // Without a match the test below fails before the marker can be used as an index.
    std::uint32_t type = UINT32_MAX;
    for (std::uint32_t t = 0; t < memory_properties.memoryTypeCount; ++t) {
      if ((requirements.memoryTypeBits & (1u << t)) &&
          (memory_properties.memoryTypes[t].propertyFlags &
           VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)) {
        type = t;
        break;
      }
    }
    VkMemoryAllocateInfo allocate_info = {};
    allocate_info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate_info.allocationSize = requirements.size;
    allocate_info.memoryTypeIndex = type;
    if (type == UINT32_MAX ||
        vk_.vkAllocateMemory(vk_device_, &allocate_info, nullptr, &buffer.memory) !=
            VK_SUCCESS ||
        vk_.vkBindImageMemory(vk_device_, buffer.image, buffer.memory, 0) != VK_SUCCESS) {
      DestroyBuffers();
      return E_OUTOFMEMORY;
    }
    vkd3d_image_resource_create_info resource_info = {};
    resource_info.type = VKD3D_STRUCTURE_TYPE_IMAGE_RESOURCE_CREATE_INFO;
    resource_info.vk_image = buffer.image;
    resource_info.desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    resource_info.desc.Width = width;
    resource_info.desc.Height = height;
    resource_info.desc.DepthOrArraySize = 1;
    resource_info.desc.MipLevels = 1;
    resource_info.desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    resource_info.desc.SampleDesc.Count = 1;
    resource_info.desc.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
    resource_info.desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
    // PRESENT is the resting layout (put there below, before any use).
    resource_info.flags = VKD3D_RESOURCE_PRESENT_STATE_TRANSITION;
    resource_info.present_state = kRestingState;
    if (FAILED(host_.vkd3d_create_image_resource(device_, &resource_info, &buffer.resource))) {
      buffer.resource = nullptr;
      DestroyBuffers();
      return E_OUTOFMEMORY;
    }
  }
  desc_.BufferCount = count;
  desc_.Width = width;
  desc_.Height = height;
  back_buffer_index_ = 0;

  // Every buffer into its resting layout, so that a Present before any
  // drawing reads a defined (if undefined-content) image.
  vk_.vkResetCommandBuffer(command_buffer_, 0);
  VkCommandBufferBeginInfo begin = {};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vk_.vkBeginCommandBuffer(command_buffer_, &begin);
  std::vector<VkImageMemoryBarrier> barriers;
  for (const Buffer& buffer : buffers_) {
    VkImageMemoryBarrier& barrier = barriers.emplace_back();
    barrier = {};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = buffer.image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  }
  vk_.vkCmdPipelineBarrier(command_buffer_, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                           VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr,
                           static_cast<std::uint32_t>(barriers.size()), barriers.data());
  vk_.vkEndCommandBuffer(command_buffer_);
  VkSubmitInfo submit = {};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &command_buffer_;
  // The queue is given back before the wait, which needs just the fence; holding it longer would
  // block its other users for as long as the GPU takes.
  VkQueue vk_queue = host_.vkd3d_acquire_vk_queue(queue_);
  VkResult result = vk_.vkQueueSubmit(vk_queue, 1, &submit, blit_fence_);
  host_.vkd3d_release_vk_queue(queue_);
  // A failed submit does not signal the fence, so waiting on it would hang; it is still
  // unsignalled and needs no reset either.
  if (result == VK_SUCCESS) {
    result = vk_.vkWaitForFences(vk_device_, 1, &blit_fence_, VK_TRUE, UINT64_MAX);
    vk_.vkResetFences(vk_device_, 1, &blit_fence_);
  }
  if (result != VK_SUCCESS) {
    DestroyBuffers();
    return HresultFromVk(result);
  }
  return S_OK;
}

// Each step tolerates a null handle, so a half-made last entry can be cleaned up too. The resource
// goes before its image, and the image before its memory. ResizeBuffers and the destructor wait
// for the queue before they come here.
void SwapChain::DestroyBuffers() {
  for (auto it = buffers_.rbegin(); it != buffers_.rend(); ++it) {
    if (it->resource) it->resource->Release();
    if (it->image) vk_.vkDestroyImage(vk_device_, it->image, nullptr);
    if (it->memory) vk_.vkFreeMemory(vk_device_, it->memory, nullptr);
  }
  buffers_.clear();
}

// Release returns the count that is left, so the pair reads it without changing it. With just the
// swap chain's reference the count goes 1, 2, 1 and the test is false; with one more held by the
// application it goes 2, 3, 2 and the test is true.
bool SwapChain::BuffersReferenced() const {
  for (const Buffer& buffer : buffers_) {
    buffer.resource->AddRef();
    if (buffer.resource->Release() > 1) return true;
  }
  return false;
}

// Queues a signal behind the work already submitted and blocks until the fence reaches it. Each
// call takes a new value, 1, 2, 3 and so on, even if the signal fails, so no value is used twice.
// Needs mutex_, as the counter and the event are shared.
HRESULT SwapChain::WaitForQueue() {
  if (!fence_) return E_FAIL;
  const UINT64 value = ++fence_value_;
  HRESULT result = queue_->Signal(fence_, value);
  if (FAILED(result)) return result;
  return layer::AwaitFenceValue(fence_, value, *fence_event_, queue_, value) ? S_OK : E_FAIL;
}

// Expects that no pending work uses the semaphores or images. The images belong to the Vulkan swap
// chain and go with it, so their list is just cleared. With vk_swap_chain_ null, the next remake
// builds a new chain.
void SwapChain::DestroyVulkanSwapChain() {
  for (VkSemaphore semaphore : blit_done_) vk_.vkDestroySemaphore(vk_device_, semaphore, nullptr);
  blit_done_.clear();
  vk_images_.clear();
  if (vk_swap_chain_) vk_.vkDestroySwapchainKHR(vk_device_, vk_swap_chain_, nullptr);
  vk_swap_chain_ = VK_NULL_HANDLE;
  vk_extent_ = {};
}

// Runs at each Present and returns early while the chain still fits. It acquires and releases the
// queue itself for its wait, which is why Present calls it before taking the queue.
HRESULT SwapChain::RemakeVulkanSwapChain(UINT sync_interval) {
  VkSurfaceCapabilitiesKHR capabilities;
  VkResult result =
      vk_.vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical_device_, surface_, &capabilities);
  if (result != VK_SUCCESS) return HresultFromVk(result);
  VkExtent2D extent = capabilities.currentExtent;
  // UINT32_MAX means that the surface leaves the size to its swap chain; the size of the buffers
  // is then used.
  if (extent.width == UINT32_MAX) extent = {desc_.Width, desc_.Height};
  // FIFO is the one mode that Vulkan guarantees, so it is the fallback. Interval 0 prefers
  // mailbox, which neither tears nor holds the application to the display's rate.
  VkPresentModeKHR mode = VK_PRESENT_MODE_FIFO_KHR;
  if (sync_interval == 0) {
    std::uint32_t count = 0;
    vk_.vkGetPhysicalDeviceSurfacePresentModesKHR(physical_device_, surface_, &count, nullptr);
    std::vector<VkPresentModeKHR> modes(count);
    vk_.vkGetPhysicalDeviceSurfacePresentModesKHR(physical_device_, surface_, &count,
                                                  modes.data());
    if (std::find(modes.begin(), modes.end(), VK_PRESENT_MODE_MAILBOX_KHR) != modes.end()) {
      mode = VK_PRESENT_MODE_MAILBOX_KHR;
    }
  }
  if (vk_swap_chain_ && !vk_swap_chain_outdated_ && extent.width == vk_extent_.width &&
      extent.height == vk_extent_.height && mode == vk_present_mode_) {
    return S_OK;
  }
  // The old swap chain's presents may still wait on its semaphores.
  vk_.vkQueueWaitIdle(host_.vkd3d_acquire_vk_queue(queue_));
  host_.vkd3d_release_vk_queue(queue_);
  // Kept aside for oldSwapchain, while the members are cleared so that an early return leaves a
  // consistent state without a chain.
  VkSwapchainKHR old = vk_swap_chain_;
  vk_swap_chain_ = VK_NULL_HANDLE;
  for (VkSemaphore semaphore : blit_done_) vk_.vkDestroySemaphore(vk_device_, semaphore, nullptr);
  blit_done_.clear();
  vk_images_.clear();
  vk_extent_ = {};
  vk_swap_chain_outdated_ = false;
  // A Vulkan swap chain cannot have an empty extent. Present sees the null handle and returns
  // DXGI_STATUS_OCCLUDED, which is a success code.
  if (!extent.width || !extent.height) {
    if (old) vk_.vkDestroySwapchainKHR(vk_device_, old, nullptr);
    return S_OK;
  }

  std::uint32_t format_count = 0;
  vk_.vkGetPhysicalDeviceSurfaceFormatsKHR(physical_device_, surface_, &format_count, nullptr);
  std::vector<VkSurfaceFormatKHR> formats(format_count);
  vk_.vkGetPhysicalDeviceSurfaceFormatsKHR(physical_device_, surface_, &format_count,
                                           formats.data());
  if (formats.empty()) {
    if (old) vk_.vkDestroySwapchainKHR(vk_device_, old, nullptr);
    return E_FAIL;
  }
  // The first format is the fallback; vkCmdBlitImage can convert to a format other than that of
  // the buffers.
  VkSurfaceFormatKHR format = formats[0];
  for (const VkSurfaceFormatKHR& candidate : formats) {
    if (candidate.format == kBufferFormat &&
        candidate.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) {
      format = candidate;
      break;
    }
  }
  VkSwapchainCreateInfoKHR info = {};
  info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
  info.surface = surface_;
  // At least two images, so that one can be filled while another is shown. A maxImageCount of 0
  // means no upper limit: limits 1 and 0 give 2, limits 3 and 8 give 3.
  info.minImageCount = std::max(capabilities.minImageCount, 2u);
  if (capabilities.maxImageCount) {
    info.minImageCount = std::min(info.minImageCount, capabilities.maxImageCount);
  }
  info.imageFormat = format.format;
  info.imageColorSpace = format.colorSpace;
  info.imageExtent = {
      std::clamp(extent.width, capabilities.minImageExtent.width,
                 capabilities.maxImageExtent.width),
      std::clamp(extent.height, capabilities.minImageExtent.height,
                 capabilities.maxImageExtent.height)};
  info.imageArrayLayers = 1;
  info.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.preTransform = (capabilities.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR)
                          ? VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR
                          : capabilities.currentTransform;
  info.compositeAlpha = (capabilities.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR)
                            ? VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR
                            : VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
  info.presentMode = mode;
  info.clipped = VK_TRUE;
  info.oldSwapchain = old;
  result = vk_.vkCreateSwapchainKHR(vk_device_, &info, nullptr, &vk_swap_chain_);
  // Passing it as oldSwapchain retires it even when the creation fails, so it is destroyed either
  // way.
  if (old) vk_.vkDestroySwapchainKHR(vk_device_, old, nullptr);
  if (result != VK_SUCCESS) {
    vk_swap_chain_ = VK_NULL_HANDLE;
    QEL_LOG_ERROR(log::core(), "DXGI: failed to create a {}x{} Vulkan swap chain ({})",
                  info.imageExtent.width, info.imageExtent.height, static_cast<int>(result));
    return HresultFromVk(result);
  }
  std::uint32_t image_count = 0;
  vk_.vkGetSwapchainImagesKHR(vk_device_, vk_swap_chain_, &image_count, nullptr);
  vk_images_.resize(image_count);
  vk_.vkGetSwapchainImagesKHR(vk_device_, vk_swap_chain_, &image_count, vk_images_.data());
  VkSemaphoreCreateInfo semaphore_info = {};
  semaphore_info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
  for (std::uint32_t i = 0; i < image_count; ++i) {
    VkSemaphore semaphore;
    // A failure takes down the semaphores already made together with the chain, so while a chain
    // exists blit_done_ has one entry for each of vk_images_.
    if (vk_.vkCreateSemaphore(vk_device_, &semaphore_info, nullptr, &semaphore) != VK_SUCCESS) {
      DestroyVulkanSwapChain();
      return E_OUTOFMEMORY;
    }
    blit_done_.push_back(semaphore);
  }
  vk_extent_ = info.imageExtent;
  vk_present_mode_ = mode;
  return S_OK;
}

// image_index must be acquired and ready, and the caller holds the queue. On success the GPU has
// finished, so the next call may reset the command buffer, and the image's blit_done_ semaphore is
// signalled: a present has to wait on it before it can be signalled again.
VkResult SwapChain::Blit(VkQueue queue, const Buffer& buffer, std::uint32_t image_index) {
  VkImage target = vk_images_[image_index];
  vk_.vkResetCommandBuffer(command_buffer_, 0);
  VkCommandBufferBeginInfo begin = {};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vk_.vkBeginCommandBuffer(command_buffer_, &begin);
  const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkImageMemoryBarrier barriers[2] = {};
  // The buffer rests in TRANSFER_SRC_OPTIMAL; only its writes need to land.
  barriers[0].sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  barriers[0].srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  barriers[0].dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
  barriers[0].oldLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  barriers[0].newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  barriers[0].srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barriers[0].dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barriers[0].image = buffer.image;
  barriers[0].subresourceRange = range;
  // The fields that differ are overwritten below. UNDEFINED discards the image's earlier contents,
  // which does no harm because the clear or the blit covers the image whole.
  barriers[1] = barriers[0];
  barriers[1].srcAccessMask = 0;
  barriers[1].dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  barriers[1].oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  barriers[1].newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  barriers[1].image = target;
  vk_.vkCmdPipelineBarrier(command_buffer_, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                           VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 2,
                           barriers);
  const std::int32_t source_width = static_cast<std::int32_t>(desc_.Width);
  const std::int32_t source_height = static_cast<std::int32_t>(desc_.Height);
  const std::int32_t target_width = static_cast<std::int32_t>(vk_extent_.width);
  const std::int32_t target_height = static_cast<std::int32_t>(vk_extent_.height);
  VkImageBlit region = {};
  region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.dstSubresource = region.srcSubresource;
  if (desc_.Scaling == DXGI_SCALING_NONE) {
    // 1:1 at the top left; what the buffer does not cover is black.
    if (target_width > source_width || target_height > source_height) {
      // For an 800x600 buffer and a 1024x500 image the width is larger, so the image is cleared
      // first; then 800x500 is copied and the 224 columns on the right stay black.
      VkClearColorValue black = {};
      black.float32[3] = 1.0f;
      vk_.vkCmdClearColorImage(command_buffer_, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                               &black, 1, &range);
      // The clear and the blit write the same pixels; without this barrier the GPU could overlap
      // them and leave black over the picture.
      VkMemoryBarrier clear_done = {};
      clear_done.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
      clear_done.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      clear_done.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      vk_.vkCmdPipelineBarrier(command_buffer_, VK_PIPELINE_STAGE_TRANSFER_BIT,
                               VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &clear_done, 0, nullptr, 0,
                               nullptr);
    }
    const std::int32_t width = std::min(source_width, target_width);
    const std::int32_t height = std::min(source_height, target_height);
    // Offsets [0] stay 0, the top left corner. Equal sizes on both sides avoid scaling, and the
    // smaller of buffer and image crops the rest.
    region.srcOffsets[1] = {width, height, 1};
    region.dstOffsets[1] = {width, height, 1};
  } else {
    // Whole buffer to whole image: 800x600 in a 1600x900 image is stretched by 2 across and 1.5
    // down, so the aspect ratio is not kept.
    region.srcOffsets[1] = {source_width, source_height, 1};
    region.dstOffsets[1] = {target_width, target_height, 1};
  }
  vk_.vkCmdBlitImage(command_buffer_, buffer.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region, VK_FILTER_LINEAR);
  barriers[0].srcAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
  barriers[0].dstAccessMask = 0;
  barriers[1].srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  barriers[1].dstAccessMask = 0;
  // The image must be in PRESENT_SRC_KHR when it is presented. The buffer's own barrier changes no
  // layout and leaves it at rest for Direct3D 12.
  barriers[1].oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  barriers[1].newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
  vk_.vkCmdPipelineBarrier(command_buffer_, VK_PIPELINE_STAGE_TRANSFER_BIT,
                           VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, nullptr, 0, nullptr, 2,
                           barriers);
  vk_.vkEndCommandBuffer(command_buffer_);
  VkSubmitInfo submit = {};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &command_buffer_;
  submit.signalSemaphoreCount = 1;
  // Chosen by image, not by frame: once an image is acquired again, its earlier present no longer
  // needs the semaphore, which a count of frames could not tell.
  submit.pSignalSemaphores = &blit_done_[image_index];
  VkResult result = vk_.vkQueueSubmit(queue, 1, &submit, blit_fence_);
  if (result != VK_SUCCESS) return result;
  result = vk_.vkWaitForFences(vk_device_, 1, &blit_fence_, VK_TRUE, UINT64_MAX);
  vk_.vkResetFences(vk_device_, 1, &blit_fence_);
  return result;
}

// Blocks until the application's queued work is done, then until an image is free and the blit has
// finished. The queue is held from the acquire to the present and given back on each way out. The
// back buffer index moves at the very end, so an error leaves the same buffer current.
HRESULT STDMETHODCALLTYPE SwapChain::Present(UINT sync_interval, UINT flags) {
  if (sync_interval > 4) return DXGI_ERROR_INVALID_CALL;
  std::lock_guard lock(mutex_);
  last_sync_interval_ = sync_interval;
  last_flags_ = flags;
  HRESULT result = WaitForQueue();
  // E_FAIL is what WaitForQueue gives when the awaited value did not arrive, and it is reported as
  // a lost device. Other codes from Signal pass unchanged.
  if (FAILED(result)) return result == E_FAIL ? DXGI_ERROR_DEVICE_REMOVED : result;
  result = RemakeVulkanSwapChain(sync_interval);
  if (FAILED(result)) return result;
  if (!vk_swap_chain_) return DXGI_STATUS_OCCLUDED;

  VkQueue vk_queue = host_.vkd3d_acquire_vk_queue(queue_);
  std::uint32_t image_index = 0;
  // Given a fence and no semaphore: the CPU waits for the image below, so Blit can submit without
  // a wait semaphore.
  VkResult vk_result = vk_.vkAcquireNextImageKHR(vk_device_, vk_swap_chain_, UINT64_MAX,
                                                 VK_NULL_HANDLE, acquire_fence_, &image_index);
  if (vk_result == VK_ERROR_OUT_OF_DATE_KHR) {
    // Remade at the next present; this one shows nothing.
    vk_swap_chain_outdated_ = true;
    host_.vkd3d_release_vk_queue(queue_);
    return S_OK;
  }
  // VK_SUBOPTIMAL_KHR still delivers an image and signals the fence, so that image has to go on
  // through blit and present.
  if (vk_result != VK_SUCCESS && vk_result != VK_SUBOPTIMAL_KHR) {
    host_.vkd3d_release_vk_queue(queue_);
    return HresultFromVk(vk_result);
  }
  vk_.vkWaitForFences(vk_device_, 1, &acquire_fence_, VK_TRUE, UINT64_MAX);
  vk_.vkResetFences(vk_device_, 1, &acquire_fence_);
  vk_result = Blit(vk_queue, buffers_[back_buffer_index_], image_index);
  if (vk_result == VK_SUCCESS) {
    VkPresentInfoKHR present = {};
    present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &blit_done_[image_index];
    present.swapchainCount = 1;
    present.pSwapchains = &vk_swap_chain_;
    present.pImageIndices = &image_index;
    vk_result = vk_.vkQueuePresentKHR(vk_queue, &present);
  }
  host_.vkd3d_release_vk_queue(queue_);
  // The chain no longer matches the window. The frame counts as presented, and the next Present
  // rebuilds the chain.
  if (vk_result == VK_SUBOPTIMAL_KHR || vk_result == VK_ERROR_OUT_OF_DATE_KHR) {
    vk_swap_chain_outdated_ = true;
    vk_result = VK_SUCCESS;
  }
  if (vk_result != VK_SUCCESS) {
    // Whether the blit's semaphore was waited is unknown: remade with the
    // swap chain at the next present.
    vk_swap_chain_outdated_ = true;
    return HresultFromVk(vk_result);
  }
  back_buffer_index_ = (back_buffer_index_ + 1) % desc_.BufferCount;
  if (waitable_) {
    // A present that gets this far gives back one frame slot, unless an earlier lowering of the
    // latency still has slots to take away.
    if (latency_debt_) {
      --latency_debt_;
    } else {
      waitable_->Release(1, nullptr);
    }
  }
  return S_OK;
}

// Zero keeps or derives a value: buffer_count 0 keeps the current count, width or height 0 takes
// the window's size, and DXGI_FORMAT_UNKNOWN keeps the format. Checks on the arguments alone come
// before the lock, those that need desc_ or the buffers after it.
HRESULT STDMETHODCALLTYPE SwapChain::ResizeBuffers(UINT buffer_count, UINT width, UINT height,
                                                   DXGI_FORMAT format, UINT flags) {
  if (buffer_count > kDxgiMaxSwapChainBuffers || buffer_count == 1 ||
      (format != DXGI_FORMAT_UNKNOWN && format != DXGI_FORMAT_B8G8R8A8_UNORM) ||
      width > D3D12_REQ_TEXTURE2D_U_OR_V_DIMENSION ||
      height > D3D12_REQ_TEXTURE2D_U_OR_V_DIMENSION) {
    return DXGI_ERROR_INVALID_CALL;
  }
  std::lock_guard lock(mutex_);
  // The XOR leaves the flags that would change. The semaphore is made in Initialize alone, so the
  // waitable flag can be neither added nor removed here.
  if ((flags ^ desc_.Flags) & DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT) {
    return DXGI_ERROR_INVALID_CALL;
  }
  // DestroyBuffers frees the images themselves, so a resource still held by the application would
  // be left without its image. The application must release its buffers first.
  if (BuffersReferenced()) return DXGI_ERROR_INVALID_CALL;
  if (!width || !height) {
    VkSurfaceCapabilitiesKHR capabilities;
    if (vk_.vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical_device_, surface_,
                                                      &capabilities) == VK_SUCCESS &&
        capabilities.currentExtent.width != UINT32_MAX) {
      if (!width) width = capabilities.currentExtent.width;
      if (!height) height = capabilities.currentExtent.height;
    }
    // A Vulkan image needs at least 1x1; this covers a window without area and a surface that
    // reports no extent.
    width = std::max(width, 1u);
    height = std::max(height, 1u);
  }
  // Unreferenced does not mean idle: queued commands may still use the buffers, so they must
  // finish before DestroyBuffers.
  HRESULT result = WaitForQueue();
  if (FAILED(result)) return result;
  const UINT count = buffer_count ? buffer_count : desc_.BufferCount;
  DestroyBuffers();
  desc_.Flags = flags;
  result = CreateBuffers(count, width, height);
  if (FAILED(result)) {
    // Keep a usable swap chain of the old size when the new one cannot be.
    return result;
  }
  return S_OK;
}

// Keeps the semaphore in step with the limit without waiting on it. Raising adds the difference at
// once: from 1 to 3 without debt releases 2. Lowering cannot take counts back without a wait, so
// it books a debt: going from 3 to 1 makes the next two presents skip their release.
HRESULT STDMETHODCALLTYPE SwapChain::SetMaximumFrameLatency(UINT max_latency) {
  if (!waitable_) return DXGI_ERROR_INVALID_CALL;
  if (!max_latency || max_latency > kDxgiMaxFrameLatency) return DXGI_ERROR_INVALID_CALL;
  std::lock_guard lock(mutex_);
  if (max_latency > max_latency_) {
    UINT grow = max_latency - max_latency_;
    // A raise cancels debt first. With a debt of 2, going from 1 to 2 lowers it to 1 and releases
    // nothing.
    const UINT paid = std::min(grow, latency_debt_);
    latency_debt_ -= paid;
    grow -= paid;
    if (grow) waitable_->Release(static_cast<std::int32_t>(grow), nullptr);
  } else {
    latency_debt_ += max_latency_ - max_latency;
  }
  max_latency_ = max_latency;
  return S_OK;
}

}  // namespace

// queue_unknown has to be a Direct3D 12 command queue, not a device: the buffers are made on the
// queue's device and the presents go through the queue. Unlike in ResizeBuffers, a width or height
// of 0 is refused. *swap_chain is null after a failure.
HRESULT CreateSwapChain(const HostFunctions& functions, IUnknown* queue_unknown, void* display,
                        unsigned long window, const DXGI_SWAP_CHAIN_DESC1* desc,
                        IDXGISwapChain1** swap_chain) {
  if (!swap_chain) return E_POINTER;
  *swap_chain = nullptr;
  if (!queue_unknown || !display || !window || !desc) return E_INVALIDARG;
  if (desc->Format != DXGI_FORMAT_B8G8R8A8_UNORM || desc->Stereo ||
      desc->SampleDesc.Count != 1 || desc->BufferCount < 2 ||
      desc->BufferCount > kDxgiMaxSwapChainBuffers ||
      (desc->SwapEffect != DXGI_SWAP_EFFECT_FLIP_DISCARD &&
       desc->SwapEffect != DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL) ||
      (desc->Scaling != DXGI_SCALING_NONE && desc->Scaling != DXGI_SCALING_STRETCH) ||
      desc->Width > D3D12_REQ_TEXTURE2D_U_OR_V_DIMENSION ||
      desc->Height > D3D12_REQ_TEXTURE2D_U_OR_V_DIMENSION || !desc->Width || !desc->Height) {
    QEL_LOG_ERROR(log::core(), "DXGI: unsupported swap chain description");
    return E_INVALIDARG;
  }
  ID3D12CommandQueue* queue = nullptr;
  if (FAILED(queue_unknown->QueryInterface(__uuidof(ID3D12CommandQueue),
                                           reinterpret_cast<void**>(&queue)))) {
    return E_INVALIDARG;
  }
  ID3D12Device* device = nullptr;
  HRESULT result =
      queue->GetDevice(__uuidof(ID3D12Device), reinterpret_cast<void**>(&device));
  if (FAILED(result)) {
    queue->Release();
    return result;
  }
  auto* made = new SwapChain(functions, queue, device, static_cast<Display*>(display), window,
                             *desc);
  // The swap chain now holds references of its own, so the local ones from QueryInterface and
  // GetDevice can go before Initialize runs.
  device->Release();
  queue->Release();
  result = made->Initialize();
  if (SUCCEEDED(result)) {
    result = made->QueryInterface(__uuidof(IDXGISwapChain1), reinterpret_cast<void**>(swap_chain));
  }
  made->Release();
  return result;
}

}  // namespace qel::ui::d3d12::layer::internal
