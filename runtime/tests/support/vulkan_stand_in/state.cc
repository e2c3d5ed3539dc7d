// The stand-in's shared state, the system loader behind it, and the records.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "vulkan_stand_in/stand_in.h"

#ifndef QEL_SYSTEM_VULKAN_LOADER
#error "QEL_SYSTEM_VULKAN_LOADER names the system's libvulkan.so.1 by its full path"
#endif

namespace qel::test::stand_in {

namespace {

// Holds the script and the call records that the tests and the Vulkan entries share, and finds the
// system loader's functions behind them. A device command passes through here in three steps:
// BeginUse counts it and picks an injected result, Describe turns its arguments into text, and
// Record appends the finished call. The functions that touch the shared state lock its mutex and
// release it before they return, so commands can arrive on several threads. Real entry points take
// a second path with its own mutex, and they are looked up for the instance last given to
// SetCurrentInstance.
std::atomic<VkInstance> current_instance{VK_NULL_HANDLE};
std::atomic<std::uint64_t> next_fake_handle{0x51A0000};

// Cache of the system loader's answers. Its mutex is separate from the one in the shared state, so
// a lookup here does not hold up scripting or recording.
struct RealFunctions {
  std::mutex mutex;
  // (instance, name) -> entry point
  std::map<std::pair<VkInstance, std::string>, PFN_vkVoidFunction> entries;
};

RealFunctions& Reals() {
  static RealFunctions reals;
  return reals;
}

}  // namespace

// Being created on first call, the state does not depend on the order in which static objects of
// different files are set up.
VulkanStandInState& State() {
  // Never destroyed: driver threads may still call in while the process ends.
  static VulkanStandInState* state = new VulkanStandInState();
  return *state;
}

// The lookup runs once, on the first call, and later calls return the stored pointer. The library
// handle is never closed, because that pointer must stay valid for the rest of the process. Both
// failures abort, so callers need no null check.
PFN_vkGetInstanceProcAddr RealGetInstanceProcAddr() {
  static PFN_vkGetInstanceProcAddr get_instance_proc_addr = [] {
    // By full path: the soname would find this library again.
    void* library = dlopen(QEL_SYSTEM_VULKAN_LOADER, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      std::fprintf(stderr, "Vulkan stand-in: cannot load %s: %s\n", QEL_SYSTEM_VULKAN_LOADER,
                   dlerror());
      std::abort();
    }
    auto function =
        reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(library, "vkGetInstanceProcAddr"));
    if (!function) {
      std::fprintf(stderr, "Vulkan stand-in: %s has no vkGetInstanceProcAddr\n",
                   QEL_SYSTEM_VULKAN_LOADER);
      std::abort();
    }
    return function;
  }();
  return get_instance_proc_addr;
}

// Clearing the cache and storing the instance happen under one lock, so no lookup can add an entry
// between the two steps.
void SetCurrentInstance(VkInstance instance) {
  RealFunctions& reals = Reals();
  std::lock_guard lock(reals.mutex);
  // A new instance may reuse a destroyed one's address with other extensions.
  reals.entries.clear();
  current_instance.store(instance);
}

// The mutex stays held across the call into the system loader, so two threads asking for the same
// name do not both look it up. A null answer is cached too and is returned until
// SetCurrentInstance clears the entries.
PFN_vkVoidFunction RealInstanceFunction(const char* name) {
  VkInstance instance = current_instance.load();
  RealFunctions& reals = Reals();
  std::lock_guard lock(reals.mutex);
  auto key = std::make_pair(instance, std::string(name));
  auto it = reals.entries.find(key);
  if (it != reals.entries.end()) return it->second;
  PFN_vkVoidFunction function = RealGetInstanceProcAddr()(instance, name);
  reals.entries.emplace(std::move(key), function);
  return function;
}

StandInPhysicalDevice* FindFakePhysicalDevice(VkPhysicalDevice physical_device) {
  VulkanStandInState& state = State();
  std::lock_guard lock(state.mutex);
  for (StandInPhysicalDevice& device : state.devices) {
    if (reinterpret_cast<VkPhysicalDevice>(&device) == physical_device) return &device;
  }
  return nullptr;
}

// The atomic add returns the value before the step, so the first handles are 0x51A0000 and
// 0x51A0010. Object types share one counter, so a buffer and an image get different values, and no
// lock is needed.
std::uint64_t NewFakeHandle() { return next_fake_handle.fetch_add(0x10); }

VkExtensionProperties MakeExtension(const std::string& name) {
  VkExtensionProperties extension = {};
  // Copying at most size minus one bytes into a zeroed struct leaves a terminating zero even when
  // the name is too long and gets cut.
  std::strncpy(extension.extensionName, name.c_str(), sizeof(extension.extensionName) - 1);
  extension.specVersion = 1;
  return extension;
}

// CollectIn calls the Describe overloads only with a non-null pointer, so they read it unchecked.
// Enums and flags are written as plain numbers, and tests compare against that text, so its
// wording and order are part of the contract.
void Describe(StandInCall& call, const VkSamplerCreateInfo* info) {
  std::ostringstream text;
  text << "filter " << info->magFilter << ' ' << info->minFilter << " mipmap " << info->mipmapMode
       << " address " << info->addressModeU << ' ' << info->addressModeV << ' '
       << info->addressModeW << " lodBias " << info->mipLodBias << " anisotropy "
       << info->anisotropyEnable << " compare " << info->compareEnable << " lod " << info->minLod
       << ".." << info->maxLod << " border " << info->borderColor << " unnormalized "
       << info->unnormalizedCoordinates << " flags " << info->flags;
  // Extension structs hang off pNext as a linked list, and sType has to be checked before the cast
  // because it alone tells which struct a node is.
  for (auto* next = static_cast<const VkBaseInStructure*>(info->pNext); next; next = next->pNext) {
    if (next->sType == VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT) {
      const auto* custom = reinterpret_cast<const VkSamplerCustomBorderColorCreateInfoEXT*>(next);
      const float* color = custom->customBorderColor.float32;
      text << " custom " << color[0] << ' ' << color[1] << ' ' << color[2] << ' ' << color[3]
           << " format " << custom->format;
    }
  }
  call.details = text.str();
}

// Pool sizes follow as type:count pairs. One size of type 1 with 8 descriptors, in a pool for 4
// sets without flags, gives "maxSets 4 flags 0 sizes 1:8".
void Describe(StandInCall& call, const VkDescriptorPoolCreateInfo* info) {
  std::ostringstream text;
  text << "maxSets " << info->maxSets << " flags " << info->flags << " sizes";
  for (std::uint32_t i = 0; i < info->poolSizeCount; ++i) {
    text << ' ' << info->pPoolSizes[i].type << ':' << info->pPoolSizes[i].descriptorCount;
  }
  call.details = text.str();
}

// The pool is in hex and the count in decimal; std::hex stays in force on a stream until std::dec
// undoes it.
void Describe(StandInCall& call, const VkDescriptorSetAllocateInfo* info) {
  std::ostringstream text;
  text << "pool " << std::hex << HandleValue(info->descriptorPool) << std::dec << " count "
       << info->descriptorSetCount;
  call.details = text.str();
}

void Describe(StandInCall& call, const VkMappedMemoryRange* range) {
  call.details = "offset " + std::to_string(range->offset) + " size " +
                 (range->size == VK_WHOLE_SIZE ? std::string("whole") : std::to_string(range->size));
}

// One command buffer 0x51A0010, no waits and one signal give "buffers 51a0010 waits 0 signals 1".
// For an array of submits the pointer leads to the first, and that is the one described.
void Describe(StandInCall& call, const VkSubmitInfo* info) {
  std::ostringstream text;
  text << "buffers" << std::hex;
  for (std::uint32_t i = 0; i < info->commandBufferCount; ++i) {
    text << ' ' << HandleValue(info->pCommandBuffers[i]);
  }
  text << std::dec << " waits " << info->waitSemaphoreCount << " signals "
       << info->signalSemaphoreCount;
  call.details = text.str();
  // The wait stage masks go into values as numbers, one per wait semaphore and in the same order.
  for (std::uint32_t i = 0; i < info->waitSemaphoreCount; ++i) {
    call.values.push_back(info->pWaitDstStageMask[i]);
  }
}

// The fixed-function state pointers may be null, for instance when rasterization is disabled, so a
// part appears in the text only if its state was given. Readers should look for the label, not for
// a fixed position.
void Describe(StandInCall& call, const VkGraphicsPipelineCreateInfo* info) {
  std::ostringstream text;
  text << "renderPass " << std::hex << HandleValue(info->renderPass) << " base "
       << HandleValue(info->basePipelineHandle) << std::dec << " flags " << info->flags;
  if (info->pInputAssemblyState) text << " topology " << info->pInputAssemblyState->topology;
  // The count is tested before attachment 0 is read, since a state without attachments has no
  // array to read. Blending of further attachments is not part of the text.
  if (info->pColorBlendState && info->pColorBlendState->attachmentCount) {
    const VkPipelineColorBlendAttachmentState& blend = info->pColorBlendState->pAttachments[0];
    text << " blend " << blend.blendEnable << ' ' << blend.srcColorBlendFactor << ' '
         << blend.dstColorBlendFactor << ' ' << blend.colorBlendOp << ' '
         << blend.srcAlphaBlendFactor << ' ' << blend.dstAlphaBlendFactor << ' '
         << blend.alphaBlendOp << " mask " << blend.colorWriteMask;
  }
  if (info->pVertexInputState) {
    text << " vertex " << info->pVertexInputState->vertexBindingDescriptionCount << ' '
         << info->pVertexInputState->vertexAttributeDescriptionCount;
  }
  if (info->pRasterizationState) {
    text << " depthClamp " << info->pRasterizationState->depthClampEnable << " cull "
         << info->pRasterizationState->cullMode << " front "
         << info->pRasterizationState->frontFace;
  }
  if (info->pMultisampleState) {
    text << " samples " << info->pMultisampleState->rasterizationSamples;
  }
  if (info->pDepthStencilState) {
    text << " depth " << info->pDepthStencilState->depthTestEnable << ' '
         << info->pDepthStencilState->depthWriteEnable << ' '
         << info->pDepthStencilState->depthCompareOp;
  }
  call.details = text.str();
}

void Describe(StandInCall& call, const VkImageViewCreateInfo* info) {
  std::ostringstream text;
  text << "format " << info->format << " swizzle " << info->components.r << ' '
       << info->components.g << ' ' << info->components.b << ' ' << info->components.a;
  call.details = text.str();
  // The order is view type, first layer, layer count. A view with type value 1 on layer 2 alone
  // gives {1, 2, 1}.
  call.values = {std::uint64_t(info->viewType), info->subresourceRange.baseArrayLayer,
                 info->subresourceRange.layerCount};
}

void Describe(StandInCall& call, const VkWriteDescriptorSet* write) {
  std::ostringstream text;
  text << "set " << std::hex << HandleValue(write->dstSet) << std::dec << " binding "
       << write->dstBinding << " type " << write->descriptorType;
  // Buffer descriptors carry no image info, so the view is written only when that pointer is set,
  // and then for the first array element.
  if (write->pImageInfo) {
    text << " view " << std::hex << HandleValue(write->pImageInfo->imageView) << std::dec;
  }
  call.details = text.str();
}

// Size is decimal but usage is hex: 256 bytes with usage bits 0x30 read "size 256 usage 30".
void Describe(StandInCall& call, const VkBufferCreateInfo* info) {
  std::ostringstream text;
  text << "size " << info->size << " usage " << std::hex << info->usage;
  call.details = text.str();
}

// The switch to hex before usage also covers the flags after it; the numbers before it are
// decimal. Formats from a format list in the pNext chain go into values in list order, which stays
// empty without such a list.
void Describe(StandInCall& call, const VkImageCreateInfo* info) {
  std::ostringstream text;
  text << "type " << info->imageType << " format " << info->format << " extent "
       << info->extent.width << 'x' << info->extent.height << 'x' << info->extent.depth
       << " mips " << info->mipLevels << " layers " << info->arrayLayers << " samples "
       << info->samples << " usage " << std::hex << info->usage << " flags " << info->flags;
  call.details = text.str();
  for (auto* next = static_cast<const VkBaseInStructure*>(info->pNext); next;
       next = next->pNext) {
    if (next->sType == VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO) {
      const auto* list = reinterpret_cast<const VkImageFormatListCreateInfo*>(next);
      for (std::uint32_t i = 0; i < list->viewFormatCount; ++i) {
        call.values.push_back(std::uint64_t(list->pViewFormats[i]));
      }
    }
  }
}

// Each binding becomes number:type:count:stages:samplers. Binding 0 with type 1, one descriptor
// and stage bits 16 reads "0:1:1:16:none".
void Describe(StandInCall& call, const VkDescriptorSetLayoutCreateInfo* info) {
  std::ostringstream text;
  text << "bindings";
  for (std::uint32_t i = 0; i < info->bindingCount; ++i) {
    const VkDescriptorSetLayoutBinding& binding = info->pBindings[i];
    text << ' ' << binding.binding << ':' << binding.descriptorType << ':'
         << binding.descriptorCount << ':' << binding.stageFlags << ':'
         << (binding.pImmutableSamplers ? "immutable" : "none");
  }
  call.details = text.str();
}

void Describe(StandInCall& call, const VkPipelineLayoutCreateInfo* info) {
  std::ostringstream text;
  text << "sets " << info->setLayoutCount << " pushRanges " << info->pushConstantRangeCount;
  call.details = text.str();
}

// Each attachment becomes format:samples:loadOp:initialLayout:finalLayout, in the order that
// attachment indices refer to.
void Describe(StandInCall& call, const VkRenderPassCreateInfo* info) {
  std::ostringstream text;
  text << "attachments";
  for (std::uint32_t i = 0; i < info->attachmentCount; ++i) {
    const VkAttachmentDescription& attachment = info->pAttachments[i];
    text << ' ' << attachment.format << ':' << attachment.samples << ':' << attachment.loadOp
         << ':' << attachment.initialLayout << ':' << attachment.finalLayout;
  }
  text << " subpasses " << info->subpassCount << " dependencies " << info->dependencyCount;
  call.details = text.str();
}

void Describe(StandInCall& call, const VkSwapchainCreateInfoKHR* info) {
  std::ostringstream text;
  text << "images " << info->minImageCount << " format " << info->imageFormat << " space "
       << info->imageColorSpace << " extent " << info->imageExtent.width << 'x'
       << info->imageExtent.height << " sharing " << info->imageSharingMode << " families ";
  // The comma goes before each index but the first, giving "0,1" for two families and nothing for
  // none. A swapchain without a predecessor ends in "old 0".
  for (std::uint32_t i = 0; i < info->queueFamilyIndexCount; ++i) {
    text << (i ? "," : "") << info->pQueueFamilyIndices[i];
  }
  text << " transform " << info->preTransform << " alpha " << info->compositeAlpha << " mode "
       << info->presentMode << " old " << std::hex << HandleValue(info->oldSwapchain);
  call.details = text.str();
}

std::optional<StandInInjection> BeginUse(const char* name) {
  VulkanStandInState& state = State();
  std::lock_guard lock(state.mutex);
  // The counter starts at zero and is raised before the check, so the first use is number 1. Uses
  // are counted even when nothing is injected.
  std::uint32_t use = ++state.uses[name];
  auto it = state.injected_results.find(name);
  if (it == state.injected_results.end()) return std::nullopt;
  for (const StandInInjection& injection : it->second) {
    // With first_use 2 and count 2, uses 2 and 3 match. The first test also keeps the unsigned
    // subtraction from wrapping for use 1. If ranges overlap, the injection added first wins.
    if (use >= injection.first_use && use - injection.first_use < injection.count) {
      return injection;
    }
  }
  return std::nullopt;
}

// Records are appended when calls finish, so with several threads their order is that of
// completion, not of starting.
void Record(StandInCall call) {
  VulkanStandInState& state = State();
  std::lock_guard lock(state.mutex);
  state.calls.push_back(std::move(call));
}

// Repeated queries add repeated entries.
void RecordQuery(const char* name) {
  VulkanStandInState& state = State();
  std::lock_guard lock(state.mutex);
  state.queried_names.emplace_back(name);
}

bool IsHidden(const char* name) {
  VulkanStandInState& state = State();
  std::lock_guard lock(state.mutex);
  return state.hidden_functions.count(name) != 0;
}

}  // namespace qel::test::stand_in

// How the test support reaches the state.
extern "C" __attribute__((visibility("default"))) qel::test::VulkanStandInState*
qel_vulkan_stand_in_state() {
  // The C linkage gives this function a plain name that the test side finds with dlsym. Both sides
  // then work on the same object and must lock its mutex.
  return &qel::test::stand_in::State();
}
