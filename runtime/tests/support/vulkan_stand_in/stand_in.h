#pragma once

// Internals of the stand-in Vulkan loader (see qel_test/vulkan_stand_in.h):
// the shared state, the system loader it forwards to, call records and
// injected results, and the generic entries of device-level commands.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "qel_test/vulkan_stand_in.h"

namespace qel::test::stand_in {

VulkanStandInState& State();

// The system loader's vkGetInstanceProcAddr; aborts when it cannot be loaded.
PFN_vkGetInstanceProcAddr RealGetInstanceProcAddr();
// The system loader's entry point for the instance most recently created
// through the stand-in (or a global one); null when it has none.
PFN_vkVoidFunction RealInstanceFunction(const char* name);
template <typename Function>
Function RealInstance(const char* name) {
  return reinterpret_cast<Function>(RealInstanceFunction(name));
}
// Remembers the instance real instance-level entry points are asked for.
void SetCurrentInstance(VkInstance instance);

// The stand-in's physical device behind a handle; null for a real one.
StandInPhysicalDevice* FindFakePhysicalDevice(VkPhysicalDevice physical_device);
// Whether a VkDevice was made by the stand-in.
bool IsFakeDevice(VkDevice device);
// A new handle value for an object of a stand-in device.
std::uint64_t NewFakeHandle();

// Answers a scripted list with the two-call idiom.
template <typename T>
VkResult AnswerList(const std::vector<T>& items, std::uint32_t* count, T* out) {
  if (!out) {
    *count = static_cast<std::uint32_t>(items.size());
    return VK_SUCCESS;
  }
  std::uint32_t written = std::min<std::uint32_t>(*count, static_cast<std::uint32_t>(items.size()));
  for (std::uint32_t i = 0; i < written; ++i) out[i] = items[i];
  *count = written;
  return written < items.size() ? VK_INCOMPLETE : VK_SUCCESS;
}
VkExtensionProperties MakeExtension(const std::string& name);

// Object handles the stand-in records.
template <typename T>
inline constexpr bool kIsHandle = false;
#define QEL_STAND_IN_HANDLE(type) \
  template <>                     \
  inline constexpr bool kIsHandle<type> = true;
QEL_STAND_IN_HANDLE(VkInstance)
QEL_STAND_IN_HANDLE(VkPhysicalDevice)
QEL_STAND_IN_HANDLE(VkDevice)
QEL_STAND_IN_HANDLE(VkQueue)
QEL_STAND_IN_HANDLE(VkCommandBuffer)
QEL_STAND_IN_HANDLE(VkBuffer)
QEL_STAND_IN_HANDLE(VkBufferView)
QEL_STAND_IN_HANDLE(VkImage)
QEL_STAND_IN_HANDLE(VkImageView)
QEL_STAND_IN_HANDLE(VkDeviceMemory)
QEL_STAND_IN_HANDLE(VkFence)
QEL_STAND_IN_HANDLE(VkSemaphore)
QEL_STAND_IN_HANDLE(VkQueryPool)
QEL_STAND_IN_HANDLE(VkSampler)
QEL_STAND_IN_HANDLE(VkShaderModule)
QEL_STAND_IN_HANDLE(VkPipeline)
QEL_STAND_IN_HANDLE(VkPipelineLayout)
QEL_STAND_IN_HANDLE(VkRenderPass)
QEL_STAND_IN_HANDLE(VkFramebuffer)
QEL_STAND_IN_HANDLE(VkDescriptorSetLayout)
QEL_STAND_IN_HANDLE(VkDescriptorPool)
QEL_STAND_IN_HANDLE(VkDescriptorSet)
QEL_STAND_IN_HANDLE(VkCommandPool)
QEL_STAND_IN_HANDLE(VkSurfaceKHR)
QEL_STAND_IN_HANDLE(VkSwapchainKHR)
QEL_STAND_IN_HANDLE(VkDebugUtilsMessengerEXT)
#undef QEL_STAND_IN_HANDLE

template <typename T>
std::uint64_t HandleValue(T handle) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
}

// StandInCall::details of the calls that have them.
inline void Describe(StandInCall&, const void*) {}
void Describe(StandInCall& call, const VkSamplerCreateInfo* info);
void Describe(StandInCall& call, const VkDescriptorPoolCreateInfo* info);
void Describe(StandInCall& call, const VkDescriptorSetAllocateInfo* info);
void Describe(StandInCall& call, const VkMappedMemoryRange* range);
void Describe(StandInCall& call, const VkSwapchainCreateInfoKHR* info);
void Describe(StandInCall& call, const VkSubmitInfo* info);
void Describe(StandInCall& call, const VkGraphicsPipelineCreateInfo* info);
void Describe(StandInCall& call, const VkImageViewCreateInfo* info);
void Describe(StandInCall& call, const VkWriteDescriptorSet* write);
void Describe(StandInCall& call, const VkBufferCreateInfo* info);
void Describe(StandInCall& call, const VkImageCreateInfo* info);
void Describe(StandInCall& call, const VkDescriptorSetLayoutCreateInfo* info);
void Describe(StandInCall& call, const VkPipelineLayoutCreateInfo* info);
void Describe(StandInCall& call, const VkRenderPassCreateInfo* info);

template <typename T>
void CollectIn(StandInCall& call, const T& argument) {
  if constexpr (std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>>) {
    if (argument) Describe(call, argument);
  }
  if constexpr (kIsHandle<T>) {
    call.handles_in.push_back(HandleValue(argument));
  } else if constexpr (std::is_pointer_v<T>) {
    using Pointee = std::remove_pointer_t<T>;
    if constexpr (std::is_const_v<Pointee> && kIsHandle<std::remove_const_t<Pointee>>) {
      if (argument) call.handles_in.push_back(HandleValue(*argument));
    }
  }
}

template <typename T>
void CollectOut(StandInCall& call, const T& argument) {
  if constexpr (std::is_pointer_v<T>) {
    using Pointee = std::remove_pointer_t<T>;
    if constexpr (!std::is_const_v<Pointee> && kIsHandle<Pointee>) {
      if (argument) call.handles_out.push_back(HandleValue(*argument));
    }
  }
}

// Writes a new handle into every handle output of a stand-in device's call.
template <typename T>
void FillFakeOutput(const T& argument) {
  if constexpr (std::is_pointer_v<T>) {
    using Pointee = std::remove_pointer_t<T>;
    if constexpr (!std::is_const_v<Pointee> && kIsHandle<Pointee>) {
      if (argument) *argument = reinterpret_cast<Pointee>(NewFakeHandle());
    }
  }
}

// Counts a use of the named call and gives the injection for it, if any.
std::optional<StandInInjection> BeginUse(const char* name);
// Appends a record of a finished call.
void Record(StandInCall call);
void RecordQuery(const char* name);
bool IsHidden(const char* name);

// One call from start to record.
struct CallScope {
  StandInCall record;
  // Replaces the result of the call once it has run.
  std::optional<VkResult> result_after_call;
};

// Counts the use, collects the handles passed in, and sets injected to a
// result that replaces the call, if there is one.
template <typename... Arguments>
CallScope StartCall(const char* name, std::optional<VkResult>& injected,
                    const Arguments&... arguments) {
  CallScope call;
  std::optional<StandInInjection> injection = BeginUse(name);
  if (injection) {
    (injection->after_call ? call.result_after_call : injected) = injection->result;
  }
  call.record.name = name;
  (CollectIn(call.record, arguments), ...);
  return call;
}

// Records the call and gives the result the caller sees.
template <typename... Arguments>
VkResult FinishCall(CallScope& call, VkResult result, const Arguments&... arguments) {
  if (call.result_after_call) result = *call.result_after_call;
  call.record.result = result;
  if (result >= 0) (CollectOut(call.record, arguments), ...);
  Record(std::move(call.record));
  return result;
}

// Device-level commands of stand-in devices that do more than succeed and
// fill their handle outputs; specialised in device.cc.
template <typename Tag>
struct FakeBehavior {
  static constexpr bool kDefined = false;
};

// The entry of one device-level command: a recording forwarder for real
// devices and an implementation for stand-in devices.
template <typename Tag, typename Function>
struct DeviceEntry;
template <typename Tag, typename Result, typename... Arguments>
struct DeviceEntry<Tag, Result(VKAPI_PTR*)(Arguments...)> {
  using Function = Result(VKAPI_PTR*)(Arguments...);
  static inline std::atomic<Function> real{nullptr};

  static Result VKAPI_CALL Forward(Arguments... arguments) {
    std::optional<VkResult> injected;
    CallScope call = StartCall(Tag::kName, injected, arguments...);
    if constexpr (std::is_same_v<Result, VkResult>) {
      VkResult result = injected ? *injected : real.load()(arguments...);
      return FinishCall(call, result, arguments...);
    } else if constexpr (std::is_void_v<Result>) {
      real.load()(arguments...);
      FinishCall(call, VK_SUCCESS, arguments...);
    } else {
      Result result = real.load()(arguments...);
      FinishCall(call, VK_SUCCESS, arguments...);
      return result;
    }
  }

  static Result VKAPI_CALL Fake(Arguments... arguments) {
    std::optional<VkResult> injected;
    CallScope call = StartCall(Tag::kName, injected, arguments...);
    if constexpr (std::is_same_v<Result, VkResult>) {
      VkResult result = VK_SUCCESS;
      if (injected) {
        result = *injected;
      } else if constexpr (FakeBehavior<Tag>::kDefined) {
        result = FakeBehavior<Tag>::Run(arguments...);
      } else {
        (FillFakeOutput(arguments), ...);
      }
      return FinishCall(call, result, arguments...);
    } else if constexpr (std::is_void_v<Result>) {
      if constexpr (FakeBehavior<Tag>::kDefined) {
        FakeBehavior<Tag>::Run(arguments...);
      } else {
        (FillFakeOutput(arguments), ...);
      }
      FinishCall(call, VK_SUCCESS, arguments...);
    } else {
      Result result{};
      if constexpr (FakeBehavior<Tag>::kDefined) result = FakeBehavior<Tag>::Run(arguments...);
      FinishCall(call, VK_SUCCESS, arguments...);
      return result;
    }
  }
};

// Device-level lookups: the forwarder of a real device's command (storing
// its real entry), or the command of a stand-in device; null for a name the
// stand-in does not know.
PFN_vkVoidFunction ForwardDeviceFunction(const char* name, PFN_vkVoidFunction real);
PFN_vkVoidFunction FakeDeviceFunction(const char* name);

}  // namespace qel::test::stand_in
