// The stand-in's exported entry points, its global commands and its
// instance-level commands.

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "vulkan_stand_in/stand_in.h"

namespace qel::test::stand_in {

namespace {

// Answers Vulkan's global and instance-level commands from an injected result, from scripted state
// or by calling the real loader. A lookup goes through GetInstanceProcAddr to the Wrappers table,
// which maps a command name to its replacement here; names outside the table get the real pointer.
// The wrappers defined here bracket their work between StartCall and FinishCall.
// EnumeratePhysicalDevices may hand out addresses of scripted device records as handles, and later
// queries use FindFakePhysicalDevice to choose between such a record and the real driver, whose
// answers then pass through the overrides. The scripts and overrides live in State(), shared under
// its mutex.
constexpr char kInterlockExtension[] = "VK_EXT_fragment_shader_interlock";

// Keeps the order and any duplicates of the names, and turns an empty list into an empty result,
// so a script can state that there are no extensions at all.
std::vector<VkExtensionProperties> MakeExtensions(const std::vector<std::string>& names) {
  std::vector<VkExtensionProperties> extensions;
  for (const std::string& name : names) extensions.push_back(MakeExtension(name));
  return extensions;
}

// An injected result wins over a scripted version, and the real loader is asked only when neither
// is present. With an injected result *api_version is not written here.
VkResult VKAPI_CALL EnumerateInstanceVersion(std::uint32_t* api_version) {
  std::optional<VkResult> injected;
  CallScope call = StartCall("vkEnumerateInstanceVersion", injected, api_version);
  VkResult result = VK_SUCCESS;
  std::optional<std::uint32_t> scripted;
  {
    // The scripted value is copied inside this block so that the mutex is released before the real
    // loader is called or FinishCall runs.
    VulkanStandInState& state = State();
    std::lock_guard lock(state.mutex);
    scripted = state.instance_version;
  }
  if (injected) {
    result = *injected;
  } else if (scripted) {
    *api_version = *scripted;
  } else {
    // The command is looked up with a null instance because it is a global one, callable before an
    // instance exists.
    auto real = reinterpret_cast<PFN_vkEnumerateInstanceVersion>(
        RealGetInstanceProcAddr()(VK_NULL_HANDLE, "vkEnumerateInstanceVersion"));
    result = real(api_version);
  }
  return FinishCall(call, result, api_version);
}

// Chooses between the two scripts by layer_name: a null name asks for the instance's own
// extensions, any other name for those of that layer. Each case falls through to the real loader
// when its own script is absent, so scripting instance_extensions alone leaves queries about a
// named layer to the real loader.
VkResult VKAPI_CALL EnumerateInstanceExtensionProperties(const char* layer_name,
                                                         std::uint32_t* count,
                                                         VkExtensionProperties* properties) {
  std::optional<VkResult> injected;
  CallScope call = StartCall("vkEnumerateInstanceExtensionProperties", injected, layer_name, count, properties);
  std::optional<std::vector<VkExtensionProperties>> scripted;
  {
    VulkanStandInState& state = State();
    std::lock_guard lock(state.mutex);
    // What counts is whether the optional is set, not whether the list has entries: a scripted
    // empty list answers with zero extensions, while an unset one goes to the real loader.
    if (!layer_name && state.instance_extensions) {
      scripted = MakeExtensions(*state.instance_extensions);
    } else if (layer_name && state.layers) {
      // Once layers are scripted, a layer without an entry in layer_extensions gets an empty list
      // instead of reaching the real loader, which may not know the scripted layer.
      auto it = state.layer_extensions.find(layer_name);
      scripted = it != state.layer_extensions.end() ? MakeExtensions(it->second)
                                                    : std::vector<VkExtensionProperties>();
    }
  }
  VkResult result;
  if (injected) {
    result = *injected;
  } else if (scripted) {
    result = AnswerList(*scripted, count, properties);
  } else {
    auto real = reinterpret_cast<PFN_vkEnumerateInstanceExtensionProperties>(
        RealGetInstanceProcAddr()(VK_NULL_HANDLE, "vkEnumerateInstanceExtensionProperties"));
    result = real(layer_name, count, properties);
  }
  return FinishCall(call, result);
}

VkResult VKAPI_CALL EnumerateInstanceLayerProperties(std::uint32_t* count,
                                                     VkLayerProperties* properties) {
  std::optional<VkResult> injected;
  CallScope call = StartCall("vkEnumerateInstanceLayerProperties", injected, count, properties);
  std::optional<std::vector<VkLayerProperties>> scripted;
  {
    VulkanStandInState& state = State();
    std::lock_guard lock(state.mutex);
    if (state.layers) {
      // The optional is engaged before the loop so that a scripted list without layers still
      // counts as scripted and reports none. Without this, an empty list would fall through to the
      // real loader's layers.
      scripted.emplace();
      for (const std::string& name : *state.layers) {
        VkLayerProperties layer = {};
        // Copies at most one byte less than the array holds. As the structure was zeroed above,
        // the last byte stays zero and the name stays terminated: with a 256-byte array, a
        // 300-character name is cut to 255 characters.
        std::strncpy(layer.layerName, name.c_str(), sizeof(layer.layerName) - 1);
        layer.specVersion = VK_API_VERSION_1_3;
        layer.implementationVersion = 1;
        scripted->push_back(layer);
      }
    }
  }
  VkResult result;
  if (injected) {
    result = *injected;
  } else if (scripted) {
    result = AnswerList(*scripted, count, properties);
  } else {
    auto real = reinterpret_cast<PFN_vkEnumerateInstanceLayerProperties>(
        RealGetInstanceProcAddr()(VK_NULL_HANDLE, "vkEnumerateInstanceLayerProperties"));
    result = real(count, properties);
  }
  return FinishCall(call, result);
}

// Builds a record of the request first, then creates the instance, then stores the record with its
// result. A creation with an injected failure is therefore recorded like a successful one,
// although the real loader is not called and *instance is not written here.
VkResult VKAPI_CALL CreateInstance(const VkInstanceCreateInfo* create_info,
                                   const VkAllocationCallbacks* allocator, VkInstance* instance) {
  std::optional<VkResult> injected;
  CallScope call = StartCall("vkCreateInstance", injected, create_info, allocator, instance);
  StandInInstanceCreation creation;
  // Both pApplicationInfo and pApplicationName may be null in Vulkan. The matching fields then
  // keep the defaults of StandInInstanceCreation.
  if (const VkApplicationInfo* application = create_info->pApplicationInfo) {
    if (application->pApplicationName) creation.application_name = application->pApplicationName;
    creation.application_version = application->applicationVersion;
    creation.api_version = application->apiVersion;
  }
  creation.flags = create_info->flags;
  for (std::uint32_t i = 0; i < create_info->enabledLayerCount; ++i) {
    // The names are copied into the record because the caller's arrays need to live only for the
    // duration of this call, while the record stays in the state afterwards.
    creation.layers.emplace_back(create_info->ppEnabledLayerNames[i]);
  }
  for (std::uint32_t i = 0; i < create_info->enabledExtensionCount; ++i) {
    creation.extensions.emplace_back(create_info->ppEnabledExtensionNames[i]);
  }
  VkResult result;
  if (injected) {
    result = *injected;
  } else {
    auto real = reinterpret_cast<PFN_vkCreateInstance>(
        RealGetInstanceProcAddr()(VK_NULL_HANDLE, "vkCreateInstance"));
    result = real(create_info, allocator, instance);
    // Only a handle that the real loader has just created is made current; after a failure
    // *instance has no usable value.
    if (result == VK_SUCCESS) SetCurrentInstance(*instance);
  }
  // The result must be set before the record is moved into the state, since the local object is
  // not to be used after the move.
  creation.result = result;
  {
    VulkanStandInState& state = State();
    std::lock_guard lock(state.mutex);
    state.instance_creations.push_back(std::move(creation));
  }
  return FinishCall(call, result, instance);
}

void VKAPI_CALL DestroyInstance(VkInstance instance, const VkAllocationCallbacks* allocator) {
  std::optional<VkResult> injected;
  CallScope call = StartCall("vkDestroyInstance", injected, instance);
  // Destroying a null instance is a valid no-op in Vulkan. The call still passes through StartCall
  // and FinishCall, but no function is looked up or called for it.
  if (instance) {
    auto real = reinterpret_cast<PFN_vkDestroyInstance>(
        RealGetInstanceProcAddr()(instance, "vkDestroyInstance"));
    real(instance, allocator);
  }
  FinishCall(call, VK_SUCCESS);
}

// Scripted devices replace the real ones and are not mixed with them: a single entry in
// state.devices is enough to keep the real devices out of the list. With no entry, the real loader
// answers.
VkResult VKAPI_CALL EnumeratePhysicalDevices(VkInstance instance, std::uint32_t* count,
                                             VkPhysicalDevice* devices) {
  std::optional<VkResult> injected;
  CallScope call = StartCall("vkEnumeratePhysicalDevices", injected, instance, count, devices);
  std::vector<VkPhysicalDevice> fakes;
  {
    VulkanStandInState& state = State();
    std::lock_guard lock(state.mutex);
    // Iterates by reference because the address of the element itself becomes the handle. A copy
    // would yield the address of a loop variable that is gone after the iteration. The handles are
    // good only while the elements of state.devices stay in place, so that container must not move
    // or drop them while a caller still holds one.
    for (StandInPhysicalDevice& device : state.devices) {
      fakes.push_back(reinterpret_cast<VkPhysicalDevice>(&device));
    }
  }
  VkResult result;
  if (injected) {
    result = *injected;
  } else if (!fakes.empty()) {
    result = AnswerList(fakes, count, devices);
  } else {
    result = RealInstance<PFN_vkEnumeratePhysicalDevices>("vkEnumeratePhysicalDevices")(
        instance, count, devices);
  }
  return FinishCall(call, result);
}

// The ApplyOverrides overloads run on an answer the real driver has already filled in, and change
// only what is scripted. This one replaces a single limit and leaves the rest of the properties as
// the driver gave them.
void ApplyOverrides(VkPhysicalDeviceProperties& properties) {
  VulkanStandInState& state = State();
  std::lock_guard lock(state.mutex);
  if (state.real_device_overrides.non_coherent_atom_size) {
    properties.limits.nonCoherentAtomSize = *state.real_device_overrides.non_coherent_atom_size;
  }
}

// Unlike the limit override, this replaces the whole structure, so a script must supply the types,
// the heaps and both of their counts together.
void ApplyOverrides(VkPhysicalDeviceMemoryProperties& properties) {
  VulkanStandInState& state = State();
  std::lock_guard lock(state.mutex);
  if (state.real_device_overrides.memory_properties) {
    properties = *state.real_device_overrides.memory_properties;
  }
}

// Core features have no override. The empty overload exists because GetPhysicalDeviceRecord calls
// ApplyOverrides for each record type it is instantiated with.
void ApplyOverrides(VkPhysicalDeviceFeatures&) {}

// The answer of a stand-in device: its record, with the chained structures
// the stand-in knows filled in.
void Answer(const StandInPhysicalDevice& device, VkPhysicalDeviceProperties& properties) {
  properties = device.properties;
}
void Answer(const StandInPhysicalDevice& device, VkPhysicalDeviceFeatures& features) {
  features = device.features;
}
void Answer(const StandInPhysicalDevice& device, VkPhysicalDeviceMemoryProperties& memory) {
  memory = device.memory_properties;
}
// Assigns only the inner properties member, so the caller's sType and pNext survive; overwriting
// the whole structure would lose the chain that is walked next. Chained structures of other types
// are left as the caller passed them.
void Answer(const StandInPhysicalDevice& device, VkPhysicalDeviceProperties2& properties) {
  properties.properties = device.properties;
  // Vulkan's chainable structures all begin with sType and pNext, so each link can be read as a
  // VkBaseOutStructure and cast to its real type once sType is known.
  for (auto* next = static_cast<VkBaseOutStructure*>(properties.pNext); next; next = next->pNext) {
    if (next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES) {
      auto* driver = reinterpret_cast<VkPhysicalDeviceDriverProperties*>(next);
      driver->driverID = device.driver_id;
      std::strncpy(driver->driverName, device.driver_name.c_str(), sizeof(driver->driverName) - 1);
      std::strncpy(driver->driverInfo, device.driver_info.c_str(), sizeof(driver->driverInfo) - 1);
      driver->conformanceVersion = device.conformance_version;
    }
    if (next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_PROPERTIES_EXT) {
      reinterpret_cast<VkPhysicalDeviceCustomBorderColorPropertiesEXT*>(next)
          ->maxCustomBorderColorSamplers = device.max_custom_border_color_samplers;
    }
  }
}
// A stand-in device supports none of the chained features but the
// interlock and custom border colours, when scripted.
void Answer(const StandInPhysicalDevice& device, VkPhysicalDeviceFeatures2& features) {
  // As with the properties, only the inner member is assigned, which keeps the caller's chain
  // intact for the loop below.
  features.features = device.features;
  for (auto* next = static_cast<VkBaseOutStructure*>(features.pNext); next; next = next->pNext) {
    if (next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_INTERLOCK_FEATURES_EXT) {
      auto* interlock = reinterpret_cast<VkPhysicalDeviceFragmentShaderInterlockFeaturesEXT*>(next);
      // One scripted switch drives both the sample and the pixel interlock. The shading-rate
      // variant is reported as unsupported whatever the switch says.
      const VkBool32 on = device.fragment_shader_interlock ? VK_TRUE : VK_FALSE;
      interlock->fragmentShaderSampleInterlock = on;
      interlock->fragmentShaderPixelInterlock = on;
      interlock->fragmentShaderShadingRateInterlock = VK_FALSE;
    }
    if (next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT) {
      auto* border = reinterpret_cast<VkPhysicalDeviceCustomBorderColorFeaturesEXT*>(next);
      border->customBorderColors = device.custom_border_colors;
      border->customBorderColorWithoutFormat = device.custom_border_color_without_format;
    }
  }
}
// Gives the scripted memory properties and, when the caller chained a budget structure, the
// scripted budgets and usages as well.
void Answer(const StandInPhysicalDevice& device, VkPhysicalDeviceMemoryProperties2& memory) {
  memory.memoryProperties = device.memory_properties;
  for (auto* next = static_cast<VkBaseOutStructure*>(memory.pNext); next; next = next->pNext) {
    if (next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT) {
      auto* budget = reinterpret_cast<VkPhysicalDeviceMemoryBudgetPropertiesEXT*>(next);
      // Writes all the array slots, not just those of existing heaps. With two budgets and one
      // usage scripted, slot 0 gets both values, slot 1 gets its budget and a usage of 0, and the
      // slots from 2 on get 0 for both.
      for (std::size_t i = 0; i < VK_MAX_MEMORY_HEAPS; ++i) {
        budget->heapBudget[i] = i < device.heap_budgets.size() ? device.heap_budgets[i] : 0;
        budget->heapUsage[i] = i < device.heap_usages.size() ? device.heap_usages[i] : 0;
      }
    }
  }
}
void ApplyOverrides(VkPhysicalDeviceProperties2& properties) {
  // Runs before the lock below is taken, because this overload locks the same mutex itself.
  // Calling it with the lock held would lock the mutex twice on one thread.
  ApplyOverrides(properties.properties);
  VulkanStandInState& state = State();
  std::lock_guard lock(state.mutex);
  if (!state.real_device_overrides.max_custom_border_color_samplers) return;
  for (auto* next = static_cast<VkBaseOutStructure*>(properties.pNext); next; next = next->pNext) {
    if (next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_PROPERTIES_EXT) {
      reinterpret_cast<VkPhysicalDeviceCustomBorderColorPropertiesEXT*>(next)
          ->maxCustomBorderColorSamplers =
          *state.real_device_overrides.max_custom_border_color_samplers;
    }
  }
}
// Covers only the core part. A scripted budget is written by FillScriptedBudget, which
// GetPhysicalDeviceRecord calls after this.
void ApplyOverrides(VkPhysicalDeviceMemoryProperties2& memory) {
  ApplyOverrides(memory.memoryProperties);
}
// Adjusts chained structures only; the core features keep the driver's values. The null descriptor
// override can only switch the feature off, and the interlock override only switches its features
// on. When an override is not set, what the driver reported stands.
void ApplyOverrides(VkPhysicalDeviceFeatures2& features) {
  VulkanStandInState& state = State();
  std::lock_guard lock(state.mutex);
  for (auto* next = static_cast<VkBaseOutStructure*>(features.pNext); next; next = next->pNext) {
    if (next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT &&
        state.real_device_overrides.hide_null_descriptor) {
      reinterpret_cast<VkPhysicalDeviceRobustness2FeaturesEXT*>(next)->nullDescriptor = VK_FALSE;
    }
    if (next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_INTERLOCK_FEATURES_EXT &&
        state.real_device_overrides.fragment_shader_interlock) {
      auto* interlock = reinterpret_cast<VkPhysicalDeviceFragmentShaderInterlockFeaturesEXT*>(next);
      interlock->fragmentShaderSampleInterlock = VK_TRUE;
      interlock->fragmentShaderPixelInterlock = VK_TRUE;
      interlock->fragmentShaderShadingRateInterlock = VK_FALSE;
    }
  }
}

// Structures of a real device's answer that the stand-in gives itself: taken
// out of the caller's chain before the driver (which lacks their extension)
// sees them, put back after and filled by ApplyOverrides.
struct TakenStructure {
  VkBaseOutStructure* structure;
  // The link before it, which stays in the chain.
  VkBaseOutStructure* previous;
};
// Unlinks each structure of the given type and remembers the link it hung from. The record itself
// is the first link and is not tested against the type, so a previous link always exists. The
// caller's own chain is changed until PutBack runs, so nothing else may walk it meanwhile, and
// each TakeFromChain needs its PutBack.
std::vector<TakenStructure> TakeFromChain(void* record, VkStructureType type) {
  std::vector<TakenStructure> taken;
  auto* link = static_cast<VkBaseOutStructure*>(record);
  while (link->pNext) {
    // After a removal the link does not advance, so that its new successor is tested too. For R ->
    // A -> B -> C with A and B of the type, both are taken with R as their previous link, and R ->
    // C remains.
    if (link->pNext->sType == type) {
      VkBaseOutStructure* structure = link->pNext;
      link->pNext = structure->pNext;
      taken.push_back({structure, link});
    } else {
      link = link->pNext;
    }
  }
  return taken;
}
// Restores in reverse order of removal, which matters when neighbours were taken from the same
// link. With A and B both taken from R, leaving R -> C, B goes back first to give R -> B -> C,
// then A to give R -> A -> B -> C. Going forward would swap A and B.
void PutBack(std::vector<TakenStructure>& taken) {
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    it->structure->pNext = it->previous->pNext;
    it->previous->pNext = it->structure;
  }
  // The entries are spent once relinked; emptying the list makes a second PutBack do nothing.
  // Whoever still needs a structure must copy its pointer out before this call.
  taken.clear();
}

// The fallback for records without scripted chain structures. Overload resolution prefers the two
// non-template functions below for their exact types, so this one serves the remaining records,
// and the empty list makes the later PutBack a no-op.
template <typename Record>
std::vector<TakenStructure> TakeScriptedStructures(Record*) {
  return {};
}
// Takes the budget structure out only when heap_budgets is scripted. Otherwise it stays in the
// chain and the driver fills it in itself.
std::vector<TakenStructure> TakeScriptedStructures(VkPhysicalDeviceMemoryProperties2* memory) {
  {
    VulkanStandInState& state = State();
    std::lock_guard lock(state.mutex);
    if (!state.real_device_overrides.heap_budgets) return {};
  }
  return TakeFromChain(memory, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT);
}
// The interlock structure comes out only when the override is set. It gets its values from
// ApplyOverrides, which finds it by walking the chain and so depends on PutBack having run.
std::vector<TakenStructure> TakeScriptedStructures(VkPhysicalDeviceFeatures2* features) {
  {
    VulkanStandInState& state = State();
    std::lock_guard lock(state.mutex);
    if (!state.real_device_overrides.fragment_shader_interlock) return {};
  }
  return TakeFromChain(features,
                       VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_INTERLOCK_FEATURES_EXT);
}

// Requires heap_budgets to be set, as it is dereferenced without a test. TakeScriptedStructures
// provides for this by taking out a budget structure only when it is set, so the script must not
// be withdrawn during the call. Heaps beyond the scripted entries get 0, and usages may be left
// out entirely.
void FillScriptedBudget(VkPhysicalDeviceMemoryBudgetPropertiesEXT* budget) {
  VulkanStandInState& state = State();
  std::lock_guard lock(state.mutex);
  const std::vector<VkDeviceSize>& budgets = *state.real_device_overrides.heap_budgets;
  const std::vector<VkDeviceSize>& usages = state.real_device_overrides.heap_usages;
  for (std::size_t i = 0; i < VK_MAX_MEMORY_HEAPS; ++i) {
    budget->heapBudget[i] = i < budgets.size() ? budgets[i] : 0;
    budget->heapUsage[i] = i < usages.size() ? usages[i] : 0;
  }
}

// vkGetPhysicalDevice<record>[2[KHR]]: the stand-in device's answer, or the
// real one with the overrides.
template <const char* kName, typename Record>
void VKAPI_CALL GetPhysicalDeviceRecord(VkPhysicalDevice physical_device, Record* record) {
  // StartCall needs this variable, but the value is not used here: these commands return void, so
  // there is no result to replace.
  std::optional<VkResult> injected;
  CallScope call = StartCall(kName, injected, physical_device);
  if (StandInPhysicalDevice* fake = FindFakePhysicalDevice(physical_device)) {
    Answer(*fake, *record);
  } else {
    using Function = void(VKAPI_PTR*)(VkPhysicalDevice, Record*);
    // The order from here on matters: take the scripted structures out, call the driver, put them
    // back, then apply the overrides. Applying overrides before PutBack would miss the interlock
    // structure, which would then reach the caller unfilled.
    std::vector<TakenStructure> taken = TakeScriptedStructures(record);
    RealInstance<Function>(kName)(physical_device, record);
    // Looking at the first entry is enough, since one call takes structures of a single type. The
    // front is read only if the list is not empty.
    const bool budget_taken = !taken.empty() &&
        taken.front().structure->sType ==
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
    // The pointer is saved now because PutBack empties the list. The structure itself belongs to
    // the caller and stays valid.
    VkBaseOutStructure* budget = budget_taken ? taken.front().structure : nullptr;
    // Back into the chain, as the caller built it.
    PutBack(taken);
    ApplyOverrides(*record);
    if (budget) {
      FillScriptedBudget(reinterpret_cast<VkPhysicalDeviceMemoryBudgetPropertiesEXT*>(budget));
    }
  }
  FinishCall(call, VK_SUCCESS);
}

void VKAPI_CALL GetPhysicalDeviceQueueFamilyProperties(VkPhysicalDevice physical_device,
                                                       std::uint32_t* count,
                                                       VkQueueFamilyProperties* properties) {
  // An injected result has no effect here either, as the command returns nothing.
  std::optional<VkResult> injected;
  CallScope call = StartCall("vkGetPhysicalDeviceQueueFamilyProperties", injected, physical_device);
  if (StandInPhysicalDevice* fake = FindFakePhysicalDevice(physical_device)) {
    AnswerList(fake->queue_families, count, properties);
  } else {
    RealInstance<PFN_vkGetPhysicalDeviceQueueFamilyProperties>(
        "vkGetPhysicalDeviceQueueFamilyProperties")(physical_device, count, properties);
  }
  FinishCall(call, VK_SUCCESS);
}

void VKAPI_CALL GetPhysicalDeviceFormatProperties(VkPhysicalDevice physical_device,
                                                  VkFormat format,
                                                  VkFormatProperties* properties) {
  std::optional<VkResult> injected;
  CallScope call = StartCall("vkGetPhysicalDeviceFormatProperties", injected, physical_device);
  if (StandInPhysicalDevice* fake = FindFakePhysicalDevice(physical_device)) {
    *properties = {};
    // A format without an entry of its own gets the device's fallback features. Linear tiling and
    // buffer features remain zero from the reset above, so a scripted device offers only optimal
    // tiling.
    auto found = fake->optimal_tiling_features.find(format);
    properties->optimalTilingFeatures = found != fake->optimal_tiling_features.end()
                                            ? found->second
                                            : fake->other_optimal_tiling_features;
  } else {
    RealInstance<PFN_vkGetPhysicalDeviceFormatProperties>("vkGetPhysicalDeviceFormatProperties")(
        physical_device, format, properties);
    VulkanStandInState& state = State();
    std::lock_guard lock(state.mutex);
    // On a real device only formats with an override change, and only in their optimal tiling
    // features; the linear and buffer features stay as the driver reported them.
    auto found = state.real_device_overrides.optimal_tiling_features.find(format);
    if (found != state.real_device_overrides.optimal_tiling_features.end()) {
      properties->optimalTilingFeatures = found->second;
    }
  }
  FinishCall(call, VK_SUCCESS);
}

// For a real device the list is the driver's own, plus the extra extensions, minus the hidden
// ones. The edit applies to the device's own extensions; a query that names a layer goes to the
// driver unchanged.
VkResult VKAPI_CALL EnumerateDeviceExtensionProperties(VkPhysicalDevice physical_device,
                                                       const char* layer_name,
                                                       std::uint32_t* count,
                                                       VkExtensionProperties* properties) {
  std::optional<VkResult> injected;
  CallScope call = StartCall("vkEnumerateDeviceExtensionProperties", injected, physical_device);
  VkResult result;
  if (injected) {
    result = *injected;
  } else if (StandInPhysicalDevice* fake = FindFakePhysicalDevice(physical_device)) {
    // Scripted devices have no layer extensions, so any layer name gives an empty list.
    result = AnswerList(layer_name ? std::vector<VkExtensionProperties>()
                                   : MakeExtensions(fake->extensions),
                        count, properties);
  } else {
    auto real = RealInstance<PFN_vkEnumerateDeviceExtensionProperties>(
        "vkEnumerateDeviceExtensionProperties");
    // Copies of the scripted names, so that the mutex is not held during the driver calls below.
    std::vector<std::string> extra, hidden;
    {
      VulkanStandInState& state = State();
      std::lock_guard lock(state.mutex);
      extra = state.real_device_overrides.extra_extensions;
      hidden = state.real_device_overrides.hidden_extensions;
      if (state.real_device_overrides.fragment_shader_interlock) {
        // Setting the interlock override also advertises its extension, so that the extension list
        // agrees with the features ApplyOverrides reports. It joins only the local copy, not the
        // script.
        extra.push_back(kInterlockExtension);
      }
    }
    // With nothing to edit, the caller's own count and array go straight to the driver, which
    // keeps its behaviour for short arrays.
    if (layer_name || (extra.empty() && hidden.empty())) {
      result = real(physical_device, layer_name, count, properties);
    } else {
      // The full list is needed before editing, whatever array size the caller passed, so the
      // driver is asked twice with a local count: once for the number and once for the entries.
      // Any result other than VK_SUCCESS from either call is returned without touching the
      // caller's count or array.
      std::uint32_t real_count = 0;
      result = real(physical_device, nullptr, &real_count, nullptr);
      std::vector<VkExtensionProperties> list(real_count);
      if (result == VK_SUCCESS) result = real(physical_device, nullptr, &real_count, list.data());
      if (result == VK_SUCCESS) {
        // The second call may report fewer entries than the first, and the surplus would be zeroed
        // records with empty names.
        list.resize(real_count);
        for (const VkExtensionProperties& added : MakeExtensions(extra)) {
          // Skips names already in the list, so none is added twice. With a driver list of A and
          // B, extras B and C and A hidden, the list becomes A, B, C here and ends as B, C.
          const bool present =
              std::any_of(list.begin(), list.end(), [&](const VkExtensionProperties& e) {
                return std::strcmp(e.extensionName, added.extensionName) == 0;
              });
          if (!present) list.push_back(added);
        }
        // Runs after the additions, so hiding wins when a name is both extra and hidden.
        std::erase_if(list, [&](const VkExtensionProperties& e) {
          return std::find(hidden.begin(), hidden.end(), std::string(e.extensionName)) !=
                 hidden.end();
        });
        // AnswerList gets the edited list, so the count the caller sees matches the additions and
        // removals and not the driver's number.
        result = AnswerList(list, count, properties);
      }
    }
  }
  return FinishCall(call, result);
}

VkBool32 VKAPI_CALL GetPhysicalDeviceXlibPresentationSupportKHR(VkPhysicalDevice physical_device,
                                                                std::uint32_t family,
                                                                Display* display,
                                                                VisualID visual) {
  std::optional<VkResult> injected;
  CallScope call = StartCall("vkGetPhysicalDeviceXlibPresentationSupportKHR", injected, physical_device);
  VkBool32 supported;
  if (StandInPhysicalDevice* fake = FindFakePhysicalDevice(physical_device)) {
    // The bounds test comes first, so a queue family beyond the scripted entries reads as
    // unsupported instead of indexing past the end.
    supported = family < fake->xlib_presentation.size() && fake->xlib_presentation[family];
  } else {
    supported = RealInstance<PFN_vkGetPhysicalDeviceXlibPresentationSupportKHR>(
        "vkGetPhysicalDeviceXlibPresentationSupportKHR")(physical_device, family, display, visual);
  }
  // The command returns a VkBool32 and no VkResult, so VK_SUCCESS is passed here and the answer is
  // returned separately. For the same reason an injected result is not applied.
  FinishCall(call, VK_SUCCESS);
  return supported;
}

// A surface query: injected result, the stand-in device's answer, or the
// system loader's.
template <typename Fake, typename Real>
VkResult AnswerSurfaceQuery(const char* name, VkPhysicalDevice physical_device,
                            VkSurfaceKHR surface, Fake fake, Real real) {
  // The two callables carry the differing parts of the surface commands and at most one of them
  // runs. They capture the caller's output pointers, so with an injected result those outputs are
  // not written here.
  std::optional<VkResult> injected;
  CallScope call = StartCall(name, injected, physical_device, surface);
  VkResult result;
  if (injected) {
    result = *injected;
  } else if (StandInPhysicalDevice* device = FindFakePhysicalDevice(physical_device)) {
    result = fake(*device);
  } else {
    result = real();
  }
  return FinishCall(call, result);
}

VkResult VKAPI_CALL GetPhysicalDeviceSurfaceSupportKHR(VkPhysicalDevice physical_device,
                                                       std::uint32_t family, VkSurfaceKHR surface,
                                                       VkBool32* supported) {
  return AnswerSurfaceQuery(
      "vkGetPhysicalDeviceSurfaceSupportKHR", physical_device, surface,
      [&](StandInPhysicalDevice& device) {
        *supported = family < device.surface_support.size() && device.surface_support[family];
        // Both return values must agree with the result type used in AnswerSurfaceQuery;
        // VK_SUCCESS is a VkResult, so the lambda's deduced type fits.
        return VK_SUCCESS;
      },
      [&] {
        return RealInstance<PFN_vkGetPhysicalDeviceSurfaceSupportKHR>(
            "vkGetPhysicalDeviceSurfaceSupportKHR")(physical_device, family, surface, supported);
      });
}

VkResult VKAPI_CALL GetPhysicalDeviceSurfaceCapabilitiesKHR(
    VkPhysicalDevice physical_device, VkSurfaceKHR surface,
    VkSurfaceCapabilitiesKHR* capabilities) {
  return AnswerSurfaceQuery(
      "vkGetPhysicalDeviceSurfaceCapabilitiesKHR", physical_device, surface,
      [&](StandInPhysicalDevice& device) {
        *capabilities = device.surface_capabilities;
        return VK_SUCCESS;
      },
      [&] {
        return RealInstance<PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR>(
            "vkGetPhysicalDeviceSurfaceCapabilitiesKHR")(physical_device, surface, capabilities);
      });
}

VkResult VKAPI_CALL GetPhysicalDeviceSurfaceFormatsKHR(VkPhysicalDevice physical_device,
                                                       VkSurfaceKHR surface, std::uint32_t* count,
                                                       VkSurfaceFormatKHR* formats) {
  return AnswerSurfaceQuery(
      "vkGetPhysicalDeviceSurfaceFormatsKHR", physical_device, surface,
      [&](StandInPhysicalDevice& device) {
        // The result of AnswerList is passed on rather than replaced with VK_SUCCESS, so whatever
        // it reports about the caller's array reaches the caller.
        return AnswerList(device.surface_formats, count, formats);
      },
      [&] {
        return RealInstance<PFN_vkGetPhysicalDeviceSurfaceFormatsKHR>(
            "vkGetPhysicalDeviceSurfaceFormatsKHR")(physical_device, surface, count, formats);
      });
}

VkResult VKAPI_CALL GetPhysicalDeviceSurfacePresentModesKHR(VkPhysicalDevice physical_device,
                                                            VkSurfaceKHR surface,
                                                            std::uint32_t* count,
                                                            VkPresentModeKHR* modes) {
  return AnswerSurfaceQuery(
      "vkGetPhysicalDeviceSurfacePresentModesKHR", physical_device, surface,
      [&](StandInPhysicalDevice& device) { return AnswerList(device.present_modes, count, modes); },
      [&] {
        return RealInstance<PFN_vkGetPhysicalDeviceSurfacePresentModesKHR>(
            "vkGetPhysicalDeviceSurfacePresentModesKHR")(physical_device, surface, count, modes);
      });
}

// Forwarders of instance-level commands that take no physical device.
template <const char* kName, typename Function>
struct InstanceEntry;
// Matching on the function pointer type splits it into result and parameters, so Forward gets
// exactly the signature of the command it stands for. A new forwarder needs only a name constant
// and the PFN type.
template <const char* kName, typename Result, typename... Arguments>
struct InstanceEntry<kName, Result(VKAPI_PTR*)(Arguments...)> {
  static Result VKAPI_CALL Forward(Arguments... arguments) {
    std::optional<VkResult> injected;
    CallScope call = StartCall(kName, injected, arguments...);
    using Function = Result(VKAPI_PTR*)(Arguments...);
    // With a VkResult command, an injected result suppresses the real call, so a create command
    // then writes no handle here. The other branch drops the return value and ignores injection,
    // which suits the void destroy commands that use it.
    if constexpr (std::is_same_v<Result, VkResult>) {
      VkResult result = injected ? *injected : RealInstance<Function>(kName)(arguments...);
      return FinishCall(call, result, arguments...);
    } else {
      RealInstance<Function>(kName)(arguments...);
      FinishCall(call, VK_SUCCESS, arguments...);
    }
  }
};

// Makes a named array such as k_vkDestroySurfaceKHR holding "vkDestroySurfaceKHR". A string
// literal cannot be a template argument, whereas a constexpr array at namespace scope can, because
// it has static storage and a fixed address.
#define QEL_STAND_IN_NAME(name) constexpr char k_##name[] = #name;
QEL_STAND_IN_NAME(vkGetPhysicalDeviceProperties)
QEL_STAND_IN_NAME(vkGetPhysicalDeviceFeatures)
QEL_STAND_IN_NAME(vkGetPhysicalDeviceMemoryProperties)
QEL_STAND_IN_NAME(vkGetPhysicalDeviceProperties2)
QEL_STAND_IN_NAME(vkGetPhysicalDeviceProperties2KHR)
QEL_STAND_IN_NAME(vkGetPhysicalDeviceFeatures2)
QEL_STAND_IN_NAME(vkGetPhysicalDeviceFeatures2KHR)
QEL_STAND_IN_NAME(vkGetPhysicalDeviceMemoryProperties2)
QEL_STAND_IN_NAME(vkGetPhysicalDeviceMemoryProperties2KHR)
QEL_STAND_IN_NAME(vkCreateXlibSurfaceKHR)
QEL_STAND_IN_NAME(vkDestroySurfaceKHR)
QEL_STAND_IN_NAME(vkCreateDebugUtilsMessengerEXT)
QEL_STAND_IN_NAME(vkDestroyDebugUtilsMessengerEXT)
#undef QEL_STAND_IN_NAME

}  // namespace

// Device creation and vkGetDeviceProcAddr, in device.cc.
VkResult VKAPI_CALL CreateDevice(VkPhysicalDevice physical_device,
                                 const VkDeviceCreateInfo* create_info,
                                 const VkAllocationCallbacks* allocator, VkDevice* device);
// Declared outside the unnamed namespace so that these names have external linkage and bind to the
// definitions in the other file. Inside it, each would be a separate function local to this one.
void VKAPI_CALL DestroyDevice(VkDevice device, const VkAllocationCallbacks* allocator);
PFN_vkVoidFunction VKAPI_CALL GetDeviceProcAddr(VkDevice device, const char* name);

namespace {

// Holds a command under Vulkan's generic function pointer type. It must be cast back to the
// command's own PFN type before it is called, as the exports below do.
struct Wrapper {
  PFN_vkVoidFunction function;
  // Set for the commands that work without an instance. GetInstanceProcAddr offers these even if
  // the real loader returns null for the name.
  bool global;
};

// The table is a function-local static, so it is built once, on first use, and that initialisation
// is thread-safe. It is not changed afterwards, so references and iterators into it stay valid.
const std::unordered_map<std::string, Wrapper>& Wrappers() {
  // The global flag defaults to false, so a new entry is offered only where the real loader offers
  // the command too. The lambda accepts any function signature, and the cast removes the
  // compiler's check that a function matches its name.
  auto entry = [](auto function, bool global = false) {
    return Wrapper{reinterpret_cast<PFN_vkVoidFunction>(function), global};
  };
  static const std::unordered_map<std::string, Wrapper> wrappers = {
      {"vkEnumerateInstanceVersion", entry(EnumerateInstanceVersion, true)},
      {"vkEnumerateInstanceExtensionProperties", entry(EnumerateInstanceExtensionProperties, true)},
      {"vkEnumerateInstanceLayerProperties", entry(EnumerateInstanceLayerProperties, true)},
      {"vkCreateInstance", entry(CreateInstance, true)},
      {"vkDestroyInstance", entry(DestroyInstance)},
      {"vkEnumeratePhysicalDevices", entry(EnumeratePhysicalDevices)},
      {"vkGetPhysicalDeviceProperties", entry(GetPhysicalDeviceRecord<k_vkGetPhysicalDeviceProperties, VkPhysicalDeviceProperties>)},
      {"vkGetPhysicalDeviceProperties2",
       entry(GetPhysicalDeviceRecord<k_vkGetPhysicalDeviceProperties2, VkPhysicalDeviceProperties2>)},
      {"vkGetPhysicalDeviceProperties2KHR",
       entry(GetPhysicalDeviceRecord<k_vkGetPhysicalDeviceProperties2KHR, VkPhysicalDeviceProperties2>)},
      {"vkGetPhysicalDeviceFeatures", entry(GetPhysicalDeviceRecord<k_vkGetPhysicalDeviceFeatures, VkPhysicalDeviceFeatures>)},
      {"vkGetPhysicalDeviceFeatures2",
       entry(GetPhysicalDeviceRecord<k_vkGetPhysicalDeviceFeatures2, VkPhysicalDeviceFeatures2>)},
      {"vkGetPhysicalDeviceFeatures2KHR",
       entry(GetPhysicalDeviceRecord<k_vkGetPhysicalDeviceFeatures2KHR, VkPhysicalDeviceFeatures2>)},
      {"vkGetPhysicalDeviceMemoryProperties", entry(GetPhysicalDeviceRecord<k_vkGetPhysicalDeviceMemoryProperties, VkPhysicalDeviceMemoryProperties>)},
      {"vkGetPhysicalDeviceMemoryProperties2",
       entry(GetPhysicalDeviceRecord<k_vkGetPhysicalDeviceMemoryProperties2, VkPhysicalDeviceMemoryProperties2>)},
      {"vkGetPhysicalDeviceMemoryProperties2KHR",
       entry(GetPhysicalDeviceRecord<k_vkGetPhysicalDeviceMemoryProperties2KHR, VkPhysicalDeviceMemoryProperties2>)},
      {"vkGetPhysicalDeviceQueueFamilyProperties", entry(GetPhysicalDeviceQueueFamilyProperties)},
      {"vkGetPhysicalDeviceFormatProperties", entry(GetPhysicalDeviceFormatProperties)},
      {"vkEnumerateDeviceExtensionProperties", entry(EnumerateDeviceExtensionProperties)},
      {"vkGetPhysicalDeviceXlibPresentationSupportKHR",
       entry(GetPhysicalDeviceXlibPresentationSupportKHR)},
      {"vkGetPhysicalDeviceSurfaceSupportKHR", entry(GetPhysicalDeviceSurfaceSupportKHR)},
      {"vkGetPhysicalDeviceSurfaceCapabilitiesKHR",
       entry(GetPhysicalDeviceSurfaceCapabilitiesKHR)},
      {"vkGetPhysicalDeviceSurfaceFormatsKHR", entry(GetPhysicalDeviceSurfaceFormatsKHR)},
      {"vkGetPhysicalDeviceSurfacePresentModesKHR",
       entry(GetPhysicalDeviceSurfacePresentModesKHR)},
      {"vkCreateXlibSurfaceKHR",
       entry(InstanceEntry<k_vkCreateXlibSurfaceKHR, PFN_vkCreateXlibSurfaceKHR>::Forward)},
      {"vkDestroySurfaceKHR",
       entry(InstanceEntry<k_vkDestroySurfaceKHR, PFN_vkDestroySurfaceKHR>::Forward)},
      {"vkCreateDebugUtilsMessengerEXT",
       entry(InstanceEntry<k_vkCreateDebugUtilsMessengerEXT,
                           PFN_vkCreateDebugUtilsMessengerEXT>::Forward)},
      {"vkDestroyDebugUtilsMessengerEXT",
       entry(InstanceEntry<k_vkDestroyDebugUtilsMessengerEXT,
                           PFN_vkDestroyDebugUtilsMessengerEXT>::Forward)},
      {"vkCreateDevice", entry(CreateDevice)},
      {"vkDestroyDevice", entry(DestroyDevice)},
      {"vkGetDeviceProcAddr", entry(GetDeviceProcAddr)},
  };
  return wrappers;
}

}  // namespace

// A plain table lookup: unlike GetInstanceProcAddr it neither records a query, nor honours hidden
// names, nor asks the real loader. It returns null for a name not in the table.
PFN_vkVoidFunction InstanceWrapper(const char* name) {
  auto it = Wrappers().find(name);
  return it != Wrappers().end() ? it->second.function : nullptr;
}

PFN_vkVoidFunction VKAPI_CALL GetInstanceProcAddr(VkInstance instance, const char* name) {
  if (!name) return nullptr;
  // Recorded before the hidden test, so queries for hidden names are recorded as well.
  RecordQuery(name);
  if (IsHidden(name)) return nullptr;
  if (std::strcmp(name, "vkGetInstanceProcAddr") == 0) {
    return reinterpret_cast<PFN_vkVoidFunction>(GetInstanceProcAddr);
  }
  PFN_vkVoidFunction real = RealGetInstanceProcAddr()(instance, name);
  // A name outside the table yields the real pointer, null included. For a wrapped name the real
  // pointer serves only as a test: vkCreateXlibSurfaceKHR is offered only if the real lookup finds
  // it for this instance, while vkCreateInstance is offered in any case because its entry is
  // global.
  auto it = Wrappers().find(name);
  if (it == Wrappers().end()) return real;
  // The stand-in offers what the system loader offers for this instance.
  return it->second.global || real ? it->second.function : nullptr;
}

}  // namespace qel::test::stand_in

// The loader's exports.
#define QEL_STAND_IN_EXPORT extern "C" __attribute__((visibility("default")))

// Shares the lookup that programs get through the returned pointers, so queries made through this
// export are recorded and filtered in the same way.
QEL_STAND_IN_EXPORT PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance,
                                                                       const char* name) {
  return qel::test::stand_in::GetInstanceProcAddr(instance, name);
}

QEL_STAND_IN_EXPORT PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device,
                                                                     const char* name) {
  return qel::test::stand_in::GetDeviceProcAddr(device, name);
}

// This and the exports below take their function from the table through InstanceWrapper, so direct
// calls reach the same wrappers as looked-up ones. They work even for names hidden from
// GetInstanceProcAddr. The returned pointer is called without a null test, so each name used here
// must keep its entry in Wrappers.
QEL_STAND_IN_EXPORT void VKAPI_CALL vkDestroyInstance(VkInstance instance,
                                                     const VkAllocationCallbacks* allocator) {
  reinterpret_cast<PFN_vkDestroyInstance>(
      qel::test::stand_in::InstanceWrapper("vkDestroyInstance"))(instance, allocator);
}

// A program that links to this symbol gets the same treatment as one that looked the command up,
// including the entry in instance_creations.
QEL_STAND_IN_EXPORT VkResult VKAPI_CALL vkCreateInstance(const VkInstanceCreateInfo* create_info,
                                                        const VkAllocationCallbacks* allocator,
                                                        VkInstance* instance) {
  return reinterpret_cast<PFN_vkCreateInstance>(
      qel::test::stand_in::InstanceWrapper("vkCreateInstance"))(create_info, allocator, instance);
}

QEL_STAND_IN_EXPORT VkResult VKAPI_CALL vkEnumerateInstanceExtensionProperties(
    const char* layer_name, std::uint32_t* count, VkExtensionProperties* properties) {
  return reinterpret_cast<PFN_vkEnumerateInstanceExtensionProperties>(
      qel::test::stand_in::InstanceWrapper("vkEnumerateInstanceExtensionProperties"))(
      layer_name, count, properties);
}

QEL_STAND_IN_EXPORT VkResult VKAPI_CALL vkEnumerateInstanceLayerProperties(
    std::uint32_t* count, VkLayerProperties* properties) {
  return reinterpret_cast<PFN_vkEnumerateInstanceLayerProperties>(
      qel::test::stand_in::InstanceWrapper("vkEnumerateInstanceLayerProperties"))(count,
                                                                                 properties);
}

// The cast must name the PFN type of the same command as the string, since the table holds only
// untyped pointers and the compiler cannot check the pair.
QEL_STAND_IN_EXPORT VkResult VKAPI_CALL vkEnumerateInstanceVersion(std::uint32_t* api_version) {
  return reinterpret_cast<PFN_vkEnumerateInstanceVersion>(
      qel::test::stand_in::InstanceWrapper("vkEnumerateInstanceVersion"))(api_version);
}
