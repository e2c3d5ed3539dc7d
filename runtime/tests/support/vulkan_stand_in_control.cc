// The test side of the stand-in Vulkan loader: scripting and records.

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "qel_test/vulkan_stand_in.h"

namespace qel::test {

StandInPhysicalDevice StandInPhysicalDevice::Capable(const char* name, VkPhysicalDeviceType type,
                                                     std::uint32_t api_version) {
  StandInPhysicalDevice device;
  VkPhysicalDeviceProperties& properties = device.properties;
  properties.apiVersion = api_version;
  properties.driverVersion = 1;
  properties.vendorID = 0x1234;
  properties.deviceID = 0x5678;
  properties.deviceType = type;
  std::strncpy(properties.deviceName, name, sizeof(properties.deviceName) - 1);
  properties.limits.maxImageDimension2D = 8192;
  properties.limits.maxFramebufferWidth = 8192;
  properties.limits.maxFramebufferHeight = 8192;
  properties.limits.nonCoherentAtomSize = 64;
  properties.limits.maxSamplerAnisotropy = 16.0f;
  properties.limits.maxViewportDimensions[0] = 8192;
  properties.limits.maxViewportDimensions[1] = 8192;
  properties.limits.framebufferColorSampleCounts = VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT;
  properties.limits.sampledImageIntegerSampleCounts = VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT;
  VkPhysicalDeviceFeatures& features = device.features;
  features.independentBlend = VK_TRUE;
  features.fragmentStoresAndAtomics = VK_TRUE;
  features.vertexPipelineStoresAndAtomics = VK_TRUE;
  features.geometryShader = VK_TRUE;
  features.fillModeNonSolid = VK_TRUE;
  device.extensions = {"VK_KHR_swapchain"};
  VkQueueFamilyProperties family = {};
  family.queueFlags = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
  family.queueCount = 1;
  device.queue_families = {family};
  device.xlib_presentation = {true};
  device.memory_properties.memoryTypeCount = 1;
  // One memory type has all four properties, so a search for device-local, mappable, coherent or
  // cached memory ends at index 0.
  device.memory_properties.memoryTypes[0].propertyFlags =
      VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
      VK_MEMORY_PROPERTY_HOST_COHERENT_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
  device.memory_properties.memoryHeapCount = 1;
  // The cast comes before the shift so that it is done in 64 bits; the heap is 1 GiB.
  device.memory_properties.memoryHeaps[0].size = VkDeviceSize(1) << 30;
  device.memory_properties.memoryHeaps[0].flags = VK_MEMORY_HEAP_DEVICE_LOCAL_BIT;
  // Inverting zero sets every feature bit.
  device.other_optimal_tiling_features = ~VkFormatFeatureFlags(0);
  return device;
}

// The search runs once and its outcome is kept, including null, so changing the library path later
// has no effect. The object is never deleted.
VulkanStandIn* VulkanStandIn::TryGet() {
  static VulkanStandIn* stand_in = []() -> VulkanStandIn* {
    // The same search the runtime's loader lookup makes. Kept loaded for the
    // whole process, so the script outlives each instance's loader handle.
    void* library = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    using StateFunction = VulkanStandInState* (*)();
    auto state_function =
        reinterpret_cast<StateFunction>(dlsym(library, "qel_vulkan_stand_in_state"));
    if (!state_function) {
      dlclose(library);
      return nullptr;
    }
    return new VulkanStandIn(state_function());
  }();
  return stand_in;
}

VulkanStandIn& VulkanStandIn::Get() {
  VulkanStandIn* stand_in = TryGet();
  if (!stand_in) {
    ADD_FAILURE() << "The stand-in Vulkan loader is not on the library path (run the test "
                     "through CTest, which sets LD_LIBRARY_PATH)";
    std::abort();
  }
  return *stand_in;
}

// Use counts start again at 1, so injections added afterwards are numbered from here. Clearing the
// devices ends the life of their physical device handles. The handle counter and the current
// instance live outside this state and are not reset, so new fake handles do not repeat those of
// earlier tests.
void VulkanStandIn::Reset() {
  std::lock_guard lock(state_->mutex);
  state_->instance_version.reset();
  state_->hidden_functions.clear();
  state_->instance_extensions.reset();
  state_->layers.reset();
  state_->layer_extensions.clear();
  state_->injected_results.clear();
  state_->devices.clear();
  state_->real_device_overrides = {};
  state_->uses.clear();
  state_->calls.clear();
  state_->queried_names.clear();
  state_->instance_creations.clear();
  state_->device_creations.clear();
}

void VulkanStandIn::SetInstanceVersion(std::optional<std::uint32_t> version) {
  std::lock_guard lock(state_->mutex);
  state_->instance_version = version;
}

void VulkanStandIn::HideFunction(const std::string& name) {
  std::lock_guard lock(state_->mutex);
  state_->hidden_functions.insert(name);
}

// An empty list is still a list that was set, which differs from the unset value Reset leaves.
void VulkanStandIn::SetInstanceExtensions(std::vector<std::string> extensions) {
  std::lock_guard lock(state_->mutex);
  state_->instance_extensions = std::move(extensions);
}

void VulkanStandIn::SetLayers(std::vector<std::string> layers,
                              std::map<std::string, std::vector<std::string>> layer_extensions) {
  // Both members change under one lock, so a reader never sees new layers with the old layers'
  // extensions.
  std::lock_guard lock(state_->mutex);
  state_->layers = std::move(layers);
  state_->layer_extensions = std::move(layer_extensions);
}

// The use number is 1-based and counts from the last Reset, not from this call: use 3 with count 2
// replaces the third and fourth call. If the name was already used five times, that injection no
// longer matches.
void VulkanStandIn::InjectResult(const std::string& name, std::uint32_t use, VkResult result,
                                 std::uint32_t count) {
  std::lock_guard lock(state_->mutex);
  state_->injected_results[name].push_back(StandInInjection{use, count, result});
}

// The command really runs and its result is replaced afterwards, for one use. With an error code
// the record lists no output handles, although the command may have made an object.
void VulkanStandIn::InjectResultAfterCall(const std::string& name, std::uint32_t use,
                                          VkResult result) {
  std::lock_guard lock(state_->mutex);
  state_->injected_results[name].push_back(StandInInjection{use, 1, result, true});
}

// Physical device handles are addresses of list elements, so those obtained earlier must not be
// used after this.
void VulkanStandIn::SetDevices(std::vector<StandInPhysicalDevice> devices) {
  std::lock_guard lock(state_->mutex);
  state_->devices = std::move(devices);
}

void VulkanStandIn::SetSurfaceFormats(std::size_t device,
                                      std::vector<VkSurfaceFormatKHR> formats) {
  std::lock_guard lock(state_->mutex);
  // An index past the end is ignored without a report.
  if (device < state_->devices.size()) state_->devices[device].surface_formats = std::move(formats);
}

void VulkanStandIn::SetRealDeviceOverrides(const StandInRealDeviceOverrides& overrides) {
  std::lock_guard lock(state_->mutex);
  state_->real_device_overrides = overrides;
}

// Uses are counted when a call starts and records are added when it ends, so this can be ahead of
// Calls while a call is running. Looking up an unknown name adds no entry.
std::uint32_t VulkanStandIn::Uses(const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->uses.find(name);
  return it != state_->uses.end() ? it->second : 0;
}

// Returns copies, so the result stays valid and unchanged after a Reset or further calls.
std::vector<StandInCall> VulkanStandIn::Calls(const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  std::vector<StandInCall> calls;
  for (const StandInCall& call : state_->calls) {
    if (call.name == name) calls.push_back(call);
  }
  return calls;
}

std::vector<StandInCall> VulkanStandIn::AllCalls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

bool VulkanStandIn::WasQueried(const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  return std::find(state_->queried_names.begin(), state_->queried_names.end(), name) !=
         state_->queried_names.end();
}

std::vector<StandInInstanceCreation> VulkanStandIn::instance_creations() const {
  std::lock_guard lock(state_->mutex);
  return state_->instance_creations;
}

std::vector<StandInDeviceCreation> VulkanStandIn::device_creations() const {
  std::lock_guard lock(state_->mutex);
  return state_->device_creations;
}

// Replays the records and returns handles still alive at the end as well as those destroyed too
// often. The index counts handle arguments only: vkDestroyBuffer records device and buffer, so the
// buffer is index 1.
std::vector<std::uint64_t> VulkanStandIn::UndestroyedHandles(const std::string& create_name,
                                                             const std::string& destroy_name,
                                                             std::size_t destroy_handle_index) const {
  // In call order, as a driver may give a destroyed object's handle value to
  // a new one.
  std::map<std::uint64_t, int> live;
  std::set<std::uint64_t> made;
  std::vector<std::uint64_t> wrong;
  {
    std::lock_guard lock(state_->mutex);
    for (const StandInCall& call : state_->calls) {
      // A create counts only with exactly VK_SUCCESS, and only its first output handle is
      // followed.
      if (call.name == create_name && call.result == VK_SUCCESS && !call.handles_out.empty()) {
        std::uint64_t handle = call.handles_out[0];
        made.insert(handle);
        ++live[handle];
      } else if (call.name == destroy_name && call.handles_in.size() > destroy_handle_index) {
        std::uint64_t handle = call.handles_in[destroy_handle_index];
        // Skips handles that the named create call did not make, which includes destroying a null
        // handle.
        if (!made.count(handle)) continue;
        // Create, destroy, create of one value leaves a count of 1, reported once below; create,
        // destroy, destroy finds 0 here and reports the second destroy.
        if (live[handle] > 0) {
          --live[handle];
        } else {
          wrong.push_back(handle);  // destroyed again
        }
      }
    }
  }
  // Survivors follow the repeated destroys, sorted by handle value, and a value appears once for
  // each missing destroy.
  for (const auto& [handle, count] : live) {
    for (int i = 0; i < count; ++i) wrong.push_back(handle);
  }
  return wrong;
}

}  // namespace qel::test
