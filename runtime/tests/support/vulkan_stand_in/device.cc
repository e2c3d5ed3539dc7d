// Logical devices: creation, vkGetDeviceProcAddr, and the device-level
// commands (recording forwarders for real devices, implementations for the
// stand-in's own devices).

#include <sys/mman.h>

#include <cstring>
#include <map>
#include <set>
#include <span>
#include <tuple>
#include <string>
#include <unordered_map>
#include <vector>

#include "qel_test/ordering_strip.h"
#include "vulkan_stand_in/stand_in.h"

// Every device-level command the stand-in records or implements.
#define QEL_STAND_IN_DEVICE_FUNCTIONS(X) \
  X(vkAcquireNextImageKHR)               \
  X(vkAllocateCommandBuffers)            \
  X(vkAllocateDescriptorSets)            \
  X(vkAllocateMemory)                    \
  X(vkBeginCommandBuffer)                \
  X(vkBindBufferMemory)                  \
  X(vkBindBufferMemory2)                 \
  X(vkBindBufferMemory2KHR)              \
  X(vkBindImageMemory)                   \
  X(vkBindImageMemory2)                  \
  X(vkBindImageMemory2KHR)               \
  X(vkCmdBeginQuery)                     \
  X(vkCmdBeginRenderPass)                \
  X(vkCmdBeginRendering)                 \
  X(vkCmdBeginRenderingKHR)              \
  X(vkCmdBindDescriptorSets)             \
  X(vkCmdBindIndexBuffer)                \
  X(vkCmdBindPipeline)                   \
  X(vkCmdBindVertexBuffers)              \
  X(vkCmdClearAttachments)               \
  X(vkCmdClearColorImage)                \
  X(vkCmdClearDepthStencilImage)         \
  X(vkCmdCopyBuffer)                     \
  X(vkCmdCopyBufferToImage)              \
  X(vkCmdCopyImageToBuffer)              \
  X(vkCmdCopyQueryPoolResults)           \
  X(vkCmdDispatch)                       \
  X(vkCmdDraw)                           \
  X(vkCmdDrawIndexed)                    \
  X(vkCmdEndQuery)                       \
  X(vkCmdEndRenderPass)                  \
  X(vkCmdEndRendering)                   \
  X(vkCmdEndRenderingKHR)                \
  X(vkCmdPipelineBarrier)                \
  X(vkCmdPushConstants)                  \
  X(vkCmdPushDescriptorSetKHR)           \
  X(vkCmdResetQueryPool)                 \
  X(vkCmdSetBlendConstants)              \
  X(vkCmdSetDepthBias)                   \
  X(vkCmdSetScissor)                     \
  X(vkCmdSetStencilCompareMask)          \
  X(vkCmdSetStencilReference)            \
  X(vkCmdSetStencilWriteMask)            \
  X(vkCmdSetViewport)                    \
  X(vkCmdWriteTimestamp)                 \
  X(vkCreateBuffer)                      \
  X(vkCreateBufferView)                  \
  X(vkCreateCommandPool)                 \
  X(vkCreateComputePipelines)            \
  X(vkCreateDescriptorPool)              \
  X(vkCreateDescriptorSetLayout)         \
  X(vkCreateFence)                       \
  X(vkCreateFramebuffer)                 \
  X(vkCreateGraphicsPipelines)           \
  X(vkCreateImage)                       \
  X(vkCreateImageView)                   \
  X(vkCreatePipelineLayout)              \
  X(vkCreateQueryPool)                   \
  X(vkCreateRenderPass)                  \
  X(vkCreateSampler)                     \
  X(vkCreateSemaphore)                   \
  X(vkCreateShaderModule)                \
  X(vkCreateSwapchainKHR)                \
  X(vkDestroyBuffer)                     \
  X(vkDestroyBufferView)                 \
  X(vkDestroyCommandPool)                \
  X(vkDestroyDescriptorPool)             \
  X(vkDestroyDescriptorSetLayout)        \
  X(vkDestroyFence)                      \
  X(vkDestroyFramebuffer)                \
  X(vkDestroyImage)                      \
  X(vkDestroyImageView)                  \
  X(vkDestroyPipeline)                   \
  X(vkDestroyPipelineLayout)             \
  X(vkDestroyQueryPool)                  \
  X(vkDestroyRenderPass)                 \
  X(vkDestroySampler)                    \
  X(vkDestroySemaphore)                  \
  X(vkDestroyShaderModule)               \
  X(vkDestroySwapchainKHR)               \
  X(vkEndCommandBuffer)                  \
  X(vkFlushMappedMemoryRanges)           \
  X(vkFreeDescriptorSets)                \
  X(vkFreeMemory)                        \
  X(vkGetBufferMemoryRequirements)       \
  X(vkGetBufferMemoryRequirements2)      \
  X(vkGetBufferMemoryRequirements2KHR)   \
  X(vkGetDeviceBufferMemoryRequirements) \
  X(vkGetDeviceBufferMemoryRequirementsKHR) \
  X(vkGetDeviceImageMemoryRequirements)  \
  X(vkGetDeviceImageMemoryRequirementsKHR) \
  X(vkGetDeviceQueue)                    \
  X(vkGetFenceStatus)                    \
  X(vkGetImageMemoryRequirements)        \
  X(vkGetImageMemoryRequirements2)       \
  X(vkGetImageMemoryRequirements2KHR)    \
  X(vkGetSwapchainImagesKHR)             \
  X(vkInvalidateMappedMemoryRanges)      \
  X(vkMapMemory)                         \
  X(vkQueueBindSparse)                   \
  X(vkQueuePresentKHR)                   \
  X(vkQueueSubmit)                       \
  X(vkQueueWaitIdle)                     \
  X(vkDeviceWaitIdle)                    \
  X(vkResetCommandPool)                  \
  X(vkResetDescriptorPool)               \
  X(vkResetFences)                       \
  X(vkUnmapMemory)                       \
  X(vkUpdateDescriptorSets)              \
  X(vkWaitForFences)

namespace qel::test::stand_in {

namespace {

// A type of its own for each command. Some commands share a function pointer type, such as
// vkCmdEndRenderPass and vkCmdEndRendering, so the pointer type alone could not keep their
// template instances and stored entries apart.
#define QEL_STAND_IN_TAG(name)                     \
  struct Tag_##name {                              \
    static constexpr const char* kName = #name;    \
  };
QEL_STAND_IN_DEVICE_FUNCTIONS(QEL_STAND_IN_TAG)
#undef QEL_STAND_IN_TAG

// Fake device memory: anonymous pages, zero until written, so that a large
// allocation costs nothing until it is used (a zero-filled vector of a
// 2 GiB buffer took minutes under the thread sanitizer).
class FakeMemory {
 public:
  // mmap refuses a length of zero, so an empty allocation maps nothing and keeps a null pointer.
  // MAP_FAILED is not null and is turned into null here, which lets the other methods test the
  // pointer alone.
  explicit FakeMemory(std::size_t size) : size_(size) {
    if (size_) {
      void* pages = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                         -1, 0);
      data_ = pages == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(pages);
    }
  }
  // A copy would unmap the same pages twice. With these deleted there is no move either, so the
  // map below has to build its elements in place.
  FakeMemory(const FakeMemory&) = delete;
  FakeMemory& operator=(const FakeMemory&) = delete;
  ~FakeMemory() {
    if (data_) munmap(data_, size_);
  }
  // A null pointer is a failure only if some size was asked for.
  bool ok() const { return data_ || !size_; }
  std::uint8_t* data() const { return data_; }

 private:
  std::size_t size_;
  std::uint8_t* data_ = nullptr;
};

struct FakeDevices {
  std::mutex mutex;
  // Each with its physical device.
  std::map<VkDevice, StandInPhysicalDevice*> devices;
  // The size as requested, before rounding; the memory requirements are worked out from it.
  std::map<VkBuffer, VkDeviceSize> buffer_sizes;
  std::map<VkSwapchainKHR, std::vector<VkImage>> swapchain_images;
  // Host memory behind each allocation.
  std::map<VkDeviceMemory, FakeMemory> memory;
  // (device, family, index) -> queue
  std::map<std::tuple<VkDevice, std::uint32_t, std::uint32_t>, VkQueue> queues;
};

// Allocated once and never deleted, so it can still be used by destructors that run at process
// exit. The first call may come from any thread, since the language makes this initialization
// thread-safe.
FakeDevices& Fakes() {
  static FakeDevices* fakes = new FakeDevices();
  return *fakes;
}

}  // namespace

// What stand-in devices do beyond succeeding and filling handle outputs.
template <>
struct FakeBehavior<Tag_vkGetDeviceQueue> {
  static constexpr bool kDefined = true;
  static void Run(VkDevice device, std::uint32_t family, std::uint32_t index, VkQueue* queue) {
    FakeDevices& fakes = Fakes();
    std::lock_guard lock(fakes.mutex);
    // A new key gets a null slot, which is filled once. Asking again for the same device, family
    // and index gives the same queue, as callers expect of Vulkan.
    VkQueue& slot = fakes.queues[std::make_tuple(device, family, index)];
    if (!slot) slot = reinterpret_cast<VkQueue>(NewFakeHandle());
    *queue = slot;
  }
};

template <>
struct FakeBehavior<Tag_vkCreateBuffer> {
  static constexpr bool kDefined = true;
  static VkResult Run(VkDevice, const VkBufferCreateInfo* info, const VkAllocationCallbacks*,
                      VkBuffer* buffer) {
    *buffer = reinterpret_cast<VkBuffer>(NewFakeHandle());
    FakeDevices& fakes = Fakes();
    std::lock_guard lock(fakes.mutex);
    // Kept for vkGetBufferMemoryRequirements, which is given only the handle.
    fakes.buffer_sizes[*buffer] = info->size;
    return VK_SUCCESS;
  }
};

template <>
struct FakeBehavior<Tag_vkCreateSwapchainKHR> {
  static constexpr bool kDefined = true;
  static VkResult Run(VkDevice, const VkSwapchainCreateInfoKHR* info,
                      const VkAllocationCallbacks*, VkSwapchainKHR* swapchain) {
    *swapchain = reinterpret_cast<VkSwapchainKHR>(NewFakeHandle());
    FakeDevices& fakes = Fakes();
    std::lock_guard lock(fakes.mutex);
    // The images are made together with the swapchain, exactly as many as the requested minimum,
    // so that repeated queries return the same handles.
    std::vector<VkImage>& images = fakes.swapchain_images[*swapchain];
    for (std::uint32_t i = 0; i < info->minImageCount; ++i) {
      images.push_back(reinterpret_cast<VkImage>(NewFakeHandle()));
    }
    return VK_SUCCESS;
  }
};

template <>
struct FakeBehavior<Tag_vkGetSwapchainImagesKHR> {
  static constexpr bool kDefined = true;
  static VkResult Run(VkDevice, VkSwapchainKHR swapchain, std::uint32_t* count, VkImage* images) {
    FakeDevices& fakes = Fakes();
    std::lock_guard lock(fakes.mutex);
    // Looking up an unknown swapchain adds an empty list for it, so the answer is then no images.
    return AnswerList(fakes.swapchain_images[swapchain], count, images);
  }
};

template <>
struct FakeBehavior<Tag_vkGetBufferMemoryRequirements> {
  static constexpr bool kDefined = true;
  static void Run(VkDevice device, VkBuffer buffer, VkMemoryRequirements* requirements) {
    FakeDevices& fakes = Fakes();
    std::lock_guard lock(fakes.mutex);
    // The device must be one that CreateDevice registered and DestroyDevice has not yet removed,
    // because the pointer found here is followed at once. The reference is used under the lock.
    const StandInPhysicalDevice& physical = *fakes.devices[device];
    VkDeviceSize alignment = physical.buffer_memory_alignment;
    // Rounds up to a multiple of the alignment, which must not be zero: size 100 with alignment 64
    // gives 163 / 64 = 2, so 128. The division also works for alignments that are not powers of
    // two.
    requirements->size = (fakes.buffer_sizes[buffer] + alignment - 1) / alignment * alignment;
    requirements->alignment = alignment;
    // One bit for each memory type, so every type is allowed: three types give binary 111. The
    // shift needs a count below 32.
    requirements->memoryTypeBits = (1u << physical.memory_properties.memoryTypeCount) - 1;
  }
};

// Any memory type fits an image of a stand-in device.
template <>
struct FakeBehavior<Tag_vkGetImageMemoryRequirements> {
  static constexpr bool kDefined = true;
  static void Run(VkDevice device, VkImage, VkMemoryRequirements* requirements) {
    FakeDevices& fakes = Fakes();
    std::lock_guard lock(fakes.mutex);
    const StandInPhysicalDevice& physical = *fakes.devices[device];
    // The same answer for every image, whatever its extent or format. The size is 16 times the
    // alignment, so it needs no rounding.
    requirements->size = 65536;
    requirements->alignment = 4096;
    requirements->memoryTypeBits = (1u << physical.memory_properties.memoryTypeCount) - 1;
  }
};

template <>
struct FakeBehavior<Tag_vkAllocateMemory> {
  static constexpr bool kDefined = true;
  static VkResult Run(VkDevice, const VkMemoryAllocateInfo* info, const VkAllocationCallbacks*,
                      VkDeviceMemory* memory) {
    const VkDeviceMemory handle = reinterpret_cast<VkDeviceMemory>(NewFakeHandle());
    FakeDevices& fakes = Fakes();
    std::lock_guard lock(fakes.mutex);
    // Maps the pages inside the map's own element, since FakeMemory can be neither copied nor
    // moved. The memory type in the request is not looked at.
    auto placed = fakes.memory.try_emplace(handle, std::size_t(info->allocationSize));
    if (!placed.first->second.ok()) {
      // Without this the map would keep an allocation that has no pages behind it. The caller's
      // handle is left unwritten on this path.
      fakes.memory.erase(placed.first);
      return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    *memory = handle;
    return VK_SUCCESS;
  }
};

// Hands out a pointer straight into the allocation's pages, so mapping again at the same offset
// gives the same address and the earlier contents. The length and flags are ignored, and the
// caller must keep the offset within the allocation.
template <>
struct FakeBehavior<Tag_vkMapMemory> {
  static constexpr bool kDefined = true;
  static VkResult Run(VkDevice, VkDeviceMemory memory, VkDeviceSize offset, VkDeviceSize,
                      VkMemoryMapFlags, void** data) {
    FakeDevices& fakes = Fakes();
    std::lock_guard lock(fakes.mutex);
    // A lookup that does not insert: an unknown handle has to fail, and FakeMemory has no default
    // constructor for the map to use.
    auto found = fakes.memory.find(memory);
    if (found == fakes.memory.end()) return VK_ERROR_MEMORY_MAP_FAILED;
    *data = found->second.data() + offset;
    return VK_SUCCESS;
  }
};

// Erasing the element unmaps its pages, so pointers from vkMapMemory end here. A null or unknown
// handle erases nothing, which suits Vulkan's rule that freeing null is allowed.
template <>
struct FakeBehavior<Tag_vkFreeMemory> {
  static constexpr bool kDefined = true;
  static void Run(VkDevice, VkDeviceMemory memory, const VkAllocationCallbacks*) {
    FakeDevices& fakes = Fakes();
    std::lock_guard lock(fakes.mutex);
    fakes.memory.erase(memory);
  }
};

// The number of handles to write is inside the info structure, not a parameter of its own. Nothing
// is recorded in Fakes() for a command buffer.
template <>
struct FakeBehavior<Tag_vkAllocateCommandBuffers> {
  static constexpr bool kDefined = true;
  static VkResult Run(VkDevice, const VkCommandBufferAllocateInfo* info,
                      VkCommandBuffer* buffers) {
    for (std::uint32_t i = 0; i < info->commandBufferCount; ++i) {
      buffers[i] = reinterpret_cast<VkCommandBuffer>(NewFakeHandle());
    }
    return VK_SUCCESS;
  }
};

// As for command buffers, the count comes from the info structure. The pool is not consulted, so
// an allocation succeeds however many sets were taken from it before.
template <>
struct FakeBehavior<Tag_vkAllocateDescriptorSets> {
  static constexpr bool kDefined = true;
  static VkResult Run(VkDevice, const VkDescriptorSetAllocateInfo* info, VkDescriptorSet* sets) {
    for (std::uint32_t i = 0; i < info->descriptorSetCount; ++i) {
      sets[i] = reinterpret_cast<VkDescriptorSet>(NewFakeHandle());
    }
    return VK_SUCCESS;
  }
};

namespace {

// The entry points of one command with their types erased, so that commands of different
// signatures fit in one table. Callers get them as PFN_vkVoidFunction and cast them back, as with
// any Vulkan lookup.
struct DeviceFunction {
  PFN_vkVoidFunction forward;
  PFN_vkVoidFunction fake;
  // Stores the real entry behind the forwarder.
  void (*set_real)(PFN_vkVoidFunction real);
};

// Built from the command list on the first call and not changed afterwards, so lookups need no
// lock. The lambda captures nothing, which lets it become a plain function pointer; it casts the
// real entry back to the command's own type before storing it.
const std::unordered_map<std::string, DeviceFunction>& DeviceFunctions() {
#define QEL_STAND_IN_ENTRY(name)                                                           \
  {#name, DeviceFunction{                                                                  \
              reinterpret_cast<PFN_vkVoidFunction>(                                        \
                  DeviceEntry<Tag_##name, PFN_##name>::Forward),                           \
              reinterpret_cast<PFN_vkVoidFunction>(DeviceEntry<Tag_##name, PFN_##name>::Fake), \
              [](PFN_vkVoidFunction real) {                                                \
                DeviceEntry<Tag_##name, PFN_##name>::real.store(                           \
                    reinterpret_cast<PFN_##name>(real));                                   \
              }}},
  static const std::unordered_map<std::string, DeviceFunction> functions = {
      QEL_STAND_IN_DEVICE_FUNCTIONS(QEL_STAND_IN_ENTRY)};
#undef QEL_STAND_IN_ENTRY
  return functions;
}

}  // namespace

// Uses find, since indexing the map would register the device being asked about.
bool IsFakeDevice(VkDevice device) {
  FakeDevices& fakes = Fakes();
  std::lock_guard lock(fakes.mutex);
  return fakes.devices.find(device) != fakes.devices.end();
}

// Each command has one stored real entry, not one per device, so a later query through another
// device replaces it. The entry is stored before the forwarder is handed out. Null means that the
// command is not in the list.
PFN_vkVoidFunction ForwardDeviceFunction(const char* name, PFN_vkVoidFunction real) {
  auto it = DeviceFunctions().find(name);
  if (it == DeviceFunctions().end()) return nullptr;
  it->second.set_real(real);
  return it->second.forward;
}

// Null for a command outside the list, which the application sees as a command the device does not
// have.
PFN_vkVoidFunction FakeDeviceFunction(const char* name) {
  auto it = DeviceFunctions().find(name);
  return it != DeviceFunctions().end() ? it->second.fake : nullptr;
}

PFN_vkVoidFunction InstanceWrapper(const char* name);

namespace {

// Returns a copy of the flag, so the state's lock is not held while the driver is called.
bool PresentsInterlock() {
  VulkanStandInState& state = State();
  std::lock_guard lock(state.mutex);
  return state.real_device_overrides.fragment_shader_interlock;
}

// vkCreateShaderModule of a real device: recorded as every forwarder, the
// code without its interlock while the device presents one.
VkResult VKAPI_CALL CreateRealShaderModule(VkDevice device, const VkShaderModuleCreateInfo* info,
                                           const VkAllocationCallbacks* allocator,
                                           VkShaderModule* module) {
  using Entry = DeviceEntry<Tag_vkCreateShaderModule, PFN_vkCreateShaderModule>;
  // Passes the call on unchanged unless there is code to strip. The null tests must come before
  // the size test, and a byte size that is not a multiple of 4 cannot be split into SPIR-V words.
  if (!PresentsInterlock() || !info || !info->pCode || info->codeSize % 4) {
    return Entry::Forward(device, info, allocator, module);
  }
  const std::vector<std::uint32_t> words = StripSpirvInterlock(
      std::span<const std::uint32_t>(info->pCode, info->codeSize / 4));
  // A malformed module goes to the driver as it is, to be refused there.
  if (words.empty()) return Entry::Forward(device, info, allocator, module);
  // A copy, so the caller's structure stays as it was while flags and chain are kept. Its code
  // pointer leads into the local words, which live until the forwarded call returns; the size is
  // turned back from words into bytes.
  VkShaderModuleCreateInfo stripped = *info;
  stripped.codeSize = words.size() * 4;
  stripped.pCode = words.data();
  return Entry::Forward(device, &stripped, allocator, module);
}

}  // namespace

VkResult VKAPI_CALL CreateDevice(VkPhysicalDevice physical_device,
                                 const VkDeviceCreateInfo* create_info,
                                 const VkAllocationCallbacks* allocator, VkDevice* device) {
  std::optional<VkResult> injected;
  CallScope call = StartCall("vkCreateDevice", injected, physical_device, device);
  StandInDeviceCreation creation;
  creation.physical_device = physical_device;
  for (std::uint32_t i = 0; i < create_info->enabledExtensionCount; ++i) {
    creation.extensions.emplace_back(create_info->ppEnabledExtensionNames[i]);
  }
  for (std::uint32_t i = 0; i < create_info->queueCreateInfoCount; ++i) {
    const VkDeviceQueueCreateInfo& queue = create_info->pQueueCreateInfos[i];
    creation.queues.emplace_back(queue.queueFamilyIndex, queue.queueCount);
  }
  // The pointer is optional; without it the record keeps its default features.
  if (create_info->pEnabledFeatures) creation.features = *create_info->pEnabledFeatures;
  for (auto* next = static_cast<const VkBaseInStructure*>(create_info->pNext); next;
       next = next->pNext) {
    // Only the structure types are noted, in chain order, not their contents.
    creation.chain.push_back(next->sType);
  }
  VkResult result;
  if (injected) {
    // Neither the driver nor the fake device registry is touched here.
    result = *injected;
  } else if (StandInPhysicalDevice* fake = FindFakePhysicalDevice(physical_device)) {
    *device = reinterpret_cast<VkDevice>(NewFakeHandle());
    FakeDevices& fakes = Fakes();
    std::lock_guard lock(fakes.mutex);
    // From here on GetDeviceProcAddr treats the handle as a fake device, and the memory queries
    // find its physical device. The lock ends with this branch, before the state's lock is taken
    // below.
    fakes.devices[*device] = fake;
    result = VK_SUCCESS;
  } else if (PresentsInterlock()) {
    // The driver gets the device without the interlock it lacks: the
    // extension left out of a copy of the list, the feature structure
    // unlinked from the caller's chain for the call.
    VkDeviceCreateInfo info = *create_info;
    // Holds the caller's string pointers, not copies. The vector itself must live until the driver
    // call returns.
    std::vector<const char*> extensions;
    for (std::uint32_t i = 0; i < info.enabledExtensionCount; ++i) {
      if (std::strcmp(info.ppEnabledExtensionNames[i], "VK_EXT_fragment_shader_interlock") != 0) {
        extensions.push_back(info.ppEnabledExtensionNames[i]);
      }
    }
    info.enabledExtensionCount = std::uint32_t(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    // A local node put in front of the chain, so that removing the first structure works like
    // removing a later one. The driver is not given this node, so its type has no effect.
    VkBaseOutStructure head = {VK_STRUCTURE_TYPE_APPLICATION_INFO,
                               static_cast<VkBaseOutStructure*>(const_cast<void*>(info.pNext))};
    VkBaseOutStructure* before = &head;
    VkBaseOutStructure* interlock = nullptr;
    // Stops with before at the predecessor of the match. A, interlock, B becomes A, B by a change
    // in the caller's A; interlock, B becomes B by a change in head alone.
    for (; before->pNext; before = before->pNext) {
      if (before->pNext->sType ==
          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_INTERLOCK_FEATURES_EXT) {
        interlock = before->pNext;
        before->pNext = interlock->pNext;
        break;
      }
    }
    // Differs from the caller's pointer only if the interlock structure came first.
    info.pNext = head.pNext;
    result = RealInstance<PFN_vkCreateDevice>("vkCreateDevice")(physical_device, &info, allocator,
                                                                device);
    // Back as the caller built it (a structure first in the chain was only
    // left out of the copy).
    if (interlock && before != &head) before->pNext = interlock;
  } else {
    result = RealInstance<PFN_vkCreateDevice>("vkCreateDevice")(physical_device, create_info,
                                                                allocator, device);
  }
  creation.result = result;
  {
    // The record is added whether or not creation succeeded, with its result. The lock covers just
    // this step, not the driver call.
    VulkanStandInState& state = State();
    std::lock_guard lock(state.mutex);
    state.device_creations.push_back(std::move(creation));
  }
  return FinishCall(call, result, device);
}

// Does not use an injected result, since the command returns nothing.
void VKAPI_CALL DestroyDevice(VkDevice device, const VkAllocationCallbacks* allocator) {
  std::optional<VkResult> injected;
  CallScope call = StartCall("vkDestroyDevice", injected, device);
  bool fake;
  {
    FakeDevices& fakes = Fakes();
    std::lock_guard lock(fakes.mutex);
    // Tests and unregisters in one locked step, so two threads cannot both find the device. The
    // lock is released before the driver is called.
    fake = fakes.devices.erase(device) != 0;
  }
  // A null device is not registered either, so it needs its own test to keep it from the driver.
  if (!fake && device) {
    RealInstance<PFN_vkDestroyDevice>("vkDestroyDevice")(device, allocator);
  }
  FinishCall(call, VK_SUCCESS);
}

// The order of the tests matters: a name is recorded even if it is then hidden, and hiding applies
// to fake and real devices alike.
PFN_vkVoidFunction VKAPI_CALL GetDeviceProcAddr(VkDevice device, const char* name) {
  if (!name) return nullptr;
  RecordQuery(name);
  if (IsHidden(name)) return nullptr;
  // Answered ahead of the fake and real split. These two are not in the command list, so the
  // lookups below would give null for a fake device and the driver's own entry for a real one.
  if (std::strcmp(name, "vkGetDeviceProcAddr") == 0 || std::strcmp(name, "vkDestroyDevice") == 0) {
    return InstanceWrapper(name);
  }
  if (IsFakeDevice(device)) return FakeDeviceFunction(name);
  PFN_vkVoidFunction real =
      RealInstance<PFN_vkGetDeviceProcAddr>("vkGetDeviceProcAddr")(device, name);
  // A command the driver lacks stays missing; a forwarder would have nothing to call.
  if (!real) return nullptr;
  PFN_vkVoidFunction forward = ForwardDeviceFunction(name, real);
  // Tested after ForwardDeviceFunction has stored the real entry, which CreateRealShaderModule
  // reaches through the forwarder.
  if (forward && std::strcmp(name, "vkCreateShaderModule") == 0) {
    return reinterpret_cast<PFN_vkVoidFunction>(CreateRealShaderModule);
  }
  // A command outside the list goes straight to the driver and its calls are not recorded.
  return forward ? forward : real;
}

}  // namespace qel::test::stand_in
