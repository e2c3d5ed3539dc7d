#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qel/ui/vulkan/vulkan_device.h"
#include "qel/ui/vulkan/vulkan_instance.h"
#include "qel/ui/vulkan/vulkan_mem_alloc.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/temp_dir.h"
#include "qel_test/vulkan_environment.h"
#include "qel_test/vulkan_objects.h"
#include "qel_test/vulkan_stand_in.h"
#include "qel_test/vulkaninfo.h"
#include "qel_test/xvfb.h"

namespace {

using qel::test::StandInDeviceCreation;
using qel::test::StandInPhysicalDevice;
using qel::test::VulkanStandIn;
using qel::ui::vulkan::VulkanDevice;
using qel::ui::vulkan::VulkanInstance;

// The device needs both capabilities in a single family; two families with one bit each are
// refused.
constexpr VkQueueFlags kGraphicsCompute = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;

// One queue per family, so two uses of the same family have to share that queue.
VkQueueFamilyProperties Family(VkQueueFlags flags) {
  VkQueueFamilyProperties family = {};
  family.queueFlags = flags;
  family.queueCount = 1;
  return family;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Holds the instance for the devices a test creates. Devices are locals of the test bodies, so
// they are destroyed before the fixture's instance.
class VulkanDeviceTest : public qel::test::VulkanTest {
 protected:
  // Makes the instance, then the device on the first physical device.
  std::unique_ptr<VulkanDevice> Create(bool with_gpu_emulation, bool with_presentation,
                                       bool with_surface = false) {
    qel::test::VulkanTestDevice created =
        qel::test::CreateVulkanTestDevice(with_gpu_emulation, with_presentation, with_surface);
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    EXPECT_NE(created.physical_device, VK_NULL_HANDLE) << "no instance or physical device";
    // This drops the instance of an earlier call, so a device made from it must be gone by now.
    // The loops and inner scopes below end each device before they call Create again.
    instance_ = std::move(created.instance);
    physical_device_ = created.physical_device;
    return std::move(created.device);
  }

  // Expects exactly one vkCreateDevice in the record. If there was none, the default value keeps
  // the caller from indexing an empty list after the failed check.
  StandInDeviceCreation OnlyCreation() const {
    std::vector<StandInDeviceCreation> creations = stand_in_.device_creations();
    EXPECT_EQ(creations.size(), 1u);
    return creations.empty() ? StandInDeviceCreation() : creations[0];
  }

  VulkanStandIn& stand_in_ = VulkanStandIn::Get();
  qel::test::LogCapture capture_;
  std::unique_ptr<VulkanInstance> instance_;
  VkPhysicalDevice physical_device_ = VK_NULL_HANDLE;
};

TEST_F(VulkanDeviceTest, StandInDevicesAreAcceptedOrRefused) {
  struct Case {
    const char* name;
    // Adjusts the described device or plans a failing call. The lambdas capture nothing, which is
    // what lets them convert to a plain function pointer.
    void (*script)(StandInPhysicalDevice& device, VulkanStandIn& stand_in);
    bool with_gpu_emulation;
    bool with_presentation;
    const char* refusal;  // null: accepted
  };
  const Case cases[] = {
      {"no swap chain with presentation",
       [](StandInPhysicalDevice& d, VulkanStandIn&) { d.extensions.clear(); }, false, true,
       "Vulkan device 'stand-in' doesn't support swapchains"},
      {"no graphics-compute family",
       [](StandInPhysicalDevice& d, VulkanStandIn&) {
         // Compute and graphics are both present, but in separate families, which does not meet
         // the requirement.
         d.queue_families = {Family(VK_QUEUE_COMPUTE_BIT), Family(VK_QUEUE_GRAPHICS_BIT)};
       },
       true, false, "Vulkan device 'stand-in' doesn't provide a graphics and compute queue family"},
      {"zero extensions without presentation",
       [](StandInPhysicalDevice& d, VulkanStandIn&) { d.extensions.clear(); }, true, false,
       nullptr},
      {"extension count incomplete",
       [](StandInPhysicalDevice&, VulkanStandIn& s) {
         // Extensions are read with two calls, first for the count and then for the list.
         // VK_INCOMPLETE on the first is tolerated.
         s.InjectResultAfterCall("vkEnumerateDeviceExtensionProperties", 1, VK_INCOMPLETE);
       },
       false, false, nullptr},
      {"extension list incomplete",
       [](StandInPhysicalDevice&, VulkanStandIn& s) {
         // The same result on the second call means that the list was cut short, and the device is
         // refused.
         s.InjectResultAfterCall("vkEnumerateDeviceExtensionProperties", 2, VK_INCOMPLETE);
       },
       false, false, "Failed to get the Vulkan device 'stand-in' extensions"},
      {"extension count failed",
       [](StandInPhysicalDevice&, VulkanStandIn& s) {
         s.InjectResult("vkEnumerateDeviceExtensionProperties", 1, VK_ERROR_OUT_OF_HOST_MEMORY);
       },
       false, false, "Failed to get the Vulkan device 'stand-in' extension count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Planned failures go by the number of the call, so the counts have to start afresh for each
    // case. The log is cleared for the same reason: the refusal is expected exactly once.
    stand_in_.Reset();
    capture_.Clear();
    StandInPhysicalDevice device =
        StandInPhysicalDevice::Capable("stand-in", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
    device.extensions.push_back("VK_KHR_push_descriptor");
    // Runs after the extension was added, so a script that clears the list removes that one too,
    // and before SetDevices, whose braced list takes a copy of the description.
    c.script(device, stand_in_);
    stand_in_.SetDevices({device});
    std::unique_ptr<VulkanDevice> created = Create(c.with_gpu_emulation, c.with_presentation);
    if (c.refusal) {
      EXPECT_EQ(created, nullptr);
      EXPECT_EQ(capture_.Count(spdlog::level::warn, c.refusal, "core"), 1);
      // The refusal comes from inspecting the physical device; no logical device is created and
      // destroyed along the way.
      EXPECT_TRUE(stand_in_.device_creations().empty());
      continue;
    }
    ASSERT_NE(created, nullptr);
    StandInDeviceCreation creation = OnlyCreation();
    // Only what the device reports and the system asks for is enabled.
    std::vector<std::string> expected;
    if (c.with_gpu_emulation && !device.extensions.empty()) {
      expected.push_back("VK_KHR_push_descriptor");
    }
    EXPECT_EQ(creation.extensions, expected);
    EXPECT_EQ(created->extensions().khr_push_descriptor, !expected.empty());
  }
}

TEST_F(VulkanDeviceTest, VulkanOneZeroInstanceLimitsTheDevice) {
  // Vulkan 1.1 introduced this function, so an instance without it counts as 1.0, whatever version
  // the device reports.
  stand_in_.HideFunction("vkEnumerateInstanceVersion");
  StandInPhysicalDevice device = StandInPhysicalDevice::Capable(
      "stand-in", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, VK_MAKE_API_VERSION(0, 1, 3, 250));
  device.extensions = {"VK_KHR_swapchain",          "VK_KHR_dedicated_allocation",
                       "VK_KHR_bind_memory2",       "VK_KHR_get_memory_requirements2",
                       "VK_KHR_dynamic_rendering",  "VK_KHR_maintenance4",
                       "VK_KHR_sampler_mirror_clamp_to_edge"};
  stand_in_.SetDevices({device});
  std::unique_ptr<VulkanDevice> created = Create(true, false);
  ASSERT_NE(created, nullptr);
  // The minor version drops to that of the instance while the device's own patch number stays:
  // 1.3.250 becomes 1.0.250.
  EXPECT_EQ(created->properties().apiVersion, VK_MAKE_API_VERSION(0, 1, 0, 250));
  EXPECT_EQ(capture_.Count(spdlog::level::info,
                           "Device supports Vulkan API 1.3.250, but the used version is limited "
                           "by the instance",
                           "core"),
            1);
  EXPECT_EQ(capture_.Count(spdlog::level::info, "Vulkan device 'stand-in': API 1.0.250", "core"),
            1);
  // Nothing is core: the extensions are asked for by name, the dynamic
  // rendering one through its GPU emulation entry below 1.1.
  StandInDeviceCreation creation = OnlyCreation();
  for (const char* name : {"VK_KHR_dedicated_allocation", "VK_KHR_bind_memory2",
                           "VK_KHR_get_memory_requirements2", "VK_KHR_dynamic_rendering",
                           "VK_KHR_sampler_mirror_clamp_to_edge"}) {
    EXPECT_TRUE(Contains(creation.extensions, name)) << name;
  }
  // Registered only from Vulkan 1.1 on.
  EXPECT_FALSE(Contains(creation.extensions, "VK_KHR_maintenance4"));
  // The property is set through the extension here, as the feature became core only in Vulkan 1.2.
  EXPECT_TRUE(created->properties().samplerMirrorClampToEdge);
  const VulkanDevice::Functions& f = created->functions();
  // The table has one slot per function under its core name. At version 1.0 the extension fills
  // it, so the pointer is set although the core name was never looked up, as the queries checked
  // below show.
  EXPECT_NE(f.vkGetBufferMemoryRequirements2, nullptr);
  EXPECT_NE(f.vkBindImageMemory2, nullptr);
  // Enabled for its feature only: khr_dynamic_rendering is the 1.1 entry's.
  EXPECT_FALSE(created->extensions().khr_dynamic_rendering);
  // The extension is enabled, yet neither its flag nor its commands are offered at this version.
  // Code that wants to use the commands has to test the flag or the pointer, not the list of
  // enabled extensions.
  EXPECT_EQ(f.vkCmdBeginRendering, nullptr);
  for (const char* core : {"vkGetBufferMemoryRequirements2", "vkBindBufferMemory2",
                           "vkCmdBeginRendering", "vkGetDeviceBufferMemoryRequirements"}) {
    EXPECT_FALSE(stand_in_.WasQueried(core)) << core;
  }
  EXPECT_TRUE(stand_in_.WasQueried("vkGetBufferMemoryRequirements2KHR"));
  EXPECT_TRUE(stand_in_.WasQueried("vkBindImageMemory2KHR"));
  // The feature structure is chained exactly once; Vulkan does not allow two structures of the
  // same type in one chain.
  EXPECT_EQ(std::count(creation.chain.begin(), creation.chain.end(),
                       VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_FEATURES),
            1);
  // VK_KHR_maintenance4 was not enabled, so the function it would supply stays null.
  EXPECT_EQ(f.vkGetDeviceBufferMemoryRequirements, nullptr);
}

TEST_F(VulkanDeviceTest, SparseBindingNeedsASparseFamily) {
  struct Case {
    const char* name;
    std::vector<VkQueueFamilyProperties> families;
    bool sparse;
    std::uint32_t graphics_compute;
    std::uint32_t sparse_family;
    // Pairs of family index and number of queues, as passed to vkCreateDevice.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> queues;
  };
  // A family that can do everything wins over separate ones, even when it comes later: with
  // graphics-compute at 0, sparse at 1 and both at 2, index 2 serves both purposes and one queue
  // is created. Without such a family, 0 and 1 are used with a queue each. UINT32_MAX marks the
  // absence of a sparse family.
  const Case cases[] = {
      {"no sparse family", {Family(kGraphicsCompute), Family(VK_QUEUE_TRANSFER_BIT)}, false, 0,
       UINT32_MAX, {{0, 1}}},
      {"separate sparse family", {Family(kGraphicsCompute), Family(VK_QUEUE_SPARSE_BINDING_BIT)},
       true, 0, 1, {{0, 1}, {1, 1}}},
      {"later combined family",
       {Family(kGraphicsCompute), Family(VK_QUEUE_SPARSE_BINDING_BIT),
        Family(kGraphicsCompute | VK_QUEUE_SPARSE_BINDING_BIT)},
       true, 2, 2, {{2, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in_.Reset();
    StandInPhysicalDevice device =
        StandInPhysicalDevice::Capable("stand-in", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
    // The device claims the sparse features in all three cases, so the differences below come from
    // the queue families alone.
    device.features.sparseBinding = VK_TRUE;
    device.features.sparseResidencyBuffer = VK_TRUE;
    device.features.sparseResidencyImage2D = VK_TRUE;
    device.queue_families = c.families;
    stand_in_.SetDevices({device});
    std::unique_ptr<VulkanDevice> created = Create(true, false);
    ASSERT_NE(created, nullptr);
    // Without a queue to bind on, the features are reported as absent even though the physical
    // device has them.
    EXPECT_EQ(created->properties().sparseBinding, c.sparse);
    EXPECT_EQ(created->properties().sparseResidencyBuffer, c.sparse);
    EXPECT_EQ(created->queue_family_graphics_compute(), c.graphics_compute);
    EXPECT_EQ(created->queue_family_sparse_binding(), c.sparse_family);
    StandInDeviceCreation creation = OnlyCreation();
    EXPECT_EQ(creation.queues, c.queues);
    EXPECT_EQ(creation.features.sparseBinding != VK_FALSE, c.sparse);
    // Stays off in all cases although the device offers it: sparse residency is enabled for
    // buffers, not for 2D images.
    EXPECT_EQ(creation.features.sparseResidencyImage2D, VK_FALSE);
  }
}

TEST_F(VulkanDeviceTest, GpuEmulationRequirements) {
  struct Case {
    const char* name;
    // A pointer to member, so that each row can name the one feature to switch off.
    VkBool32 VkPhysicalDeviceFeatures::*missing;
    const char* refusal;
  };
  // The last two requirements depend on settings that are on by default; their messages name the
  // setting that can lift them.
  const Case cases[] = {
      {"independentBlend", &VkPhysicalDeviceFeatures::independentBlend,
       "Vulkan device 'stand-in' doesn't support the independentBlend feature required for GPU "
       "emulation"},
      {"fragmentStoresAndAtomics", &VkPhysicalDeviceFeatures::fragmentStoresAndAtomics,
       "Vulkan device 'stand-in' doesn't support fragmentStoresAndAtomics, which is required for "
       "Vulkan GPU emulation parity"},
      {"vertexPipelineStoresAndAtomics", &VkPhysicalDeviceFeatures::vertexPipelineStoresAndAtomics,
       "Vulkan device 'stand-in' doesn't support vertexPipelineStoresAndAtomics, which is "
       "required for Vulkan GPU emulation parity"},
      {"geometryShader", &VkPhysicalDeviceFeatures::geometryShader,
       "Vulkan device 'stand-in' doesn't support geometryShader, but "
       "vulkan_require_geometry_shader=true"},
      {"fillModeNonSolid", &VkPhysicalDeviceFeatures::fillModeNonSolid,
       "Vulkan device 'stand-in' doesn't support fillModeNonSolid, but "
       "vulkan_require_fill_mode_non_solid=true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in_.Reset();
    capture_.Clear();
    StandInPhysicalDevice device =
        StandInPhysicalDevice::Capable("stand-in", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
    // A single feature is removed from an otherwise capable device, so the refusal can have no
    // other cause.
    device.features.*c.missing = VK_FALSE;
    stand_in_.SetDevices({device});
    // Although no device results, Create leaves instance_ and physical_device_ filled in, and the
    // second attempt below uses them.
    EXPECT_EQ(Create(true, false), nullptr);
    EXPECT_EQ(capture_.Count(spdlog::level::warn, c.refusal, "core"), 1);
    // Presentation and UI drawing need none of them.
    EXPECT_NE(VulkanDevice::CreateIfSupported(instance_.get(), physical_device_, false, false),
              nullptr);
  }
}

TEST_F(VulkanDeviceTest, FirstMissingRequirementIsTheOneReported) {
  StandInPhysicalDevice device =
      StandInPhysicalDevice::Capable("stand-in", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
  // Clears every feature, so several requirements fail at once. The check stops at the first of
  // them and leaves one warning, not a list.
  device.features = {};
  stand_in_.SetDevices({device});
  EXPECT_EQ(Create(true, false), nullptr);
  std::vector<qel::test::CapturedLine> warnings;
  for (const qel::test::CapturedLine& line : capture_.lines()) {
    if (line.level == spdlog::level::warn) warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].message.find("independentBlend"), std::string::npos);
}

TEST_F(VulkanDeviceTest, SettingsRelaxOrDisableFeatures) {
  {
    SCOPED_TRACE("geometry shader not required");
    // Has to be in place before Create, because the setting takes part in the decision whether to
    // accept the device.
    qel::test::ScopedSetting setting("vulkan_require_geometry_shader", "false");
    StandInPhysicalDevice device =
        StandInPhysicalDevice::Capable("stand-in", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
    device.features.geometryShader = VK_FALSE;
    stand_in_.SetDevices({device});
    std::unique_ptr<VulkanDevice> created = Create(true, false);
    ASSERT_NE(created, nullptr);
    // Accepting the device does not pretend that the feature is there: it is neither reported nor
    // requested.
    EXPECT_FALSE(created->properties().geometryShader);
    EXPECT_EQ(OnlyCreation().features.geometryShader, VK_FALSE);
  }
  {
    SCOPED_TRACE("robust buffer access off");
    stand_in_.Reset();
    capture_.Clear();
    qel::test::ScopedSetting setting("vulkan_robust_buffer_access", "false");
    StandInPhysicalDevice device =
        StandInPhysicalDevice::Capable("stand-in", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
    stand_in_.SetDevices({device});
    std::unique_ptr<VulkanDevice> created = Create(true, false);
    ASSERT_NE(created, nullptr);
    // Counts the lines that mention the feature at any level. The notice that it was disabled
    // takes the place of the usual line, so the total is one and not two.
    int robust_lines = 0;
    for (const qel::test::CapturedLine& line : capture_.lines()) {
      robust_lines += line.message.find("robustBufferAccess") != std::string::npos;
    }
    EXPECT_EQ(robust_lines, 1);
    EXPECT_EQ(capture_.Count(spdlog::level::info,
                             "* robustBufferAccess disabled by vulkan_robust_buffer_access=false",
                             "core"),
              1);
  }
}

// Differs from the 1.0 case above: at 1.2 the extension supplies its flag and its commands, but
// the feature itself is not switched on.
TEST_F(VulkanDeviceTest, DynamicRenderingExtensionBelowOneThreeKeepsTheFeatureOff) {
  StandInPhysicalDevice device = StandInPhysicalDevice::Capable(
      "stand-in", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, VK_API_VERSION_1_2);
  device.extensions = {"VK_KHR_dynamic_rendering"};
  stand_in_.SetDevices({device});
  std::unique_ptr<VulkanDevice> created = Create(true, false);
  ASSERT_NE(created, nullptr);
  EXPECT_TRUE(created->extensions().khr_dynamic_rendering);
  // The core name belongs to Vulkan 1.3, so at 1.2 the slot is filled from the KHR name.
  EXPECT_NE(created->functions().vkCmdBeginRendering, nullptr);
  EXPECT_NE(created->functions().vkCmdEndRendering, nullptr);
  EXPECT_TRUE(stand_in_.WasQueried("vkCmdBeginRenderingKHR"));
  // Flag and property can disagree. The flag says that the commands exist, the property that the
  // feature was enabled.
  EXPECT_FALSE(created->properties().dynamicRendering);
  StandInDeviceCreation creation = OnlyCreation();
  EXPECT_TRUE(Contains(creation.extensions, "VK_KHR_dynamic_rendering"));
  EXPECT_EQ(std::count(creation.chain.begin(), creation.chain.end(),
                       VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_FEATURES),
            0);
  // At 1.2 the features travel in the combined structure for that version, which is chained once.
  EXPECT_EQ(std::count(creation.chain.begin(), creation.chain.end(),
                       VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES),
            1);
}

TEST_F(VulkanDeviceTest, MemoryTypeWithoutTheFourBitsIsInNoMask) {
  StandInPhysicalDevice device =
      StandInPhysicalDevice::Capable("stand-in", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
  VkPhysicalDeviceMemoryProperties& memory = device.memory_properties;
  memory.memoryTypeCount = 4;
  memory.memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT |
                                        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                        VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  // None of the four tracked properties is set here, so bit 1 has to be clear in every mask.
  memory.memoryTypes[1].propertyFlags = VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT;
  memory.memoryTypes[2].propertyFlags =
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
  memory.memoryTypes[3].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  stand_in_.SetDevices({device});
  std::unique_ptr<VulkanDevice> created = Create(false, false);
  ASSERT_NE(created, nullptr);
  // Bit i of a mask stands for memory type i. Types 0 and 3 are device-local, giving 0b1001; types
  // 0 and 2 are host-visible, giving 0b0101; type 0 alone is coherent and type 2 alone is cached.
  const VulkanDevice::MemoryTypes& types = created->memory_types();
  EXPECT_EQ(types.device_local, 0b1001u);
  EXPECT_EQ(types.host_visible, 0b0101u);
  EXPECT_EQ(types.host_coherent, 0b0001u);
  EXPECT_EQ(types.host_cached, 0b0100u);
}

TEST_F(VulkanDeviceTest, OneQueueIsHeldByOneThreadAtATime) {
  StandInPhysicalDevice device =
      StandInPhysicalDevice::Capable("stand-in", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
  device.features.sparseBinding = VK_TRUE;
  device.queue_families = {Family(kGraphicsCompute), Family(VK_QUEUE_SPARSE_BINDING_BIT)};
  stand_in_.SetDevices({device});
  std::unique_ptr<VulkanDevice> created = Create(true, false);
  ASSERT_NE(created, nullptr);
  // The mutex behind queue 0 of family 0, taken directly so that a second thread can probe it
  // without blocking.
  std::mutex& graphics_mutex = created->queue_families()[0].queues[0]->mutex;
  VkQueue graphics_queue = VK_NULL_HANDLE;
  {
    // The acquisition holds the lock until the end of this scope.
    VulkanDevice::Queue::Acquisition held = created->AcquireQueue(0, 0);
    graphics_queue = held.queue;
    EXPECT_NE(graphics_queue, VK_NULL_HANDLE);
    // Another thread gets a different queue at once, but not the held one.
    std::thread other([&] {
      VulkanDevice::Queue::Acquisition sparse = created->AcquireQueue(1, 0);
      EXPECT_NE(sparse.queue, graphics_queue);
      // Tried from another thread because calling try_lock on a std::mutex the calling thread
      // already owns is undefined behaviour.
      EXPECT_FALSE(graphics_mutex.try_lock());
    });
    // Joined inside the scope, so the queue is held for as long as the other thread is looking.
    other.join();
  }
  // Blocks for good if the scope above did not release the lock, in which case the test hangs
  // instead of failing.
  std::thread after_release([&] {
    VulkanDevice::Queue::Acquisition acquired = created->AcquireQueue(0, 0);
    EXPECT_EQ(acquired.queue, graphics_queue);
  });
  after_release.join();
}

TEST_F(VulkanDeviceTest, WithoutPresentationNoFamilyPresents) {
  // The instance has a surface here but the device is created without presentation, so a surface
  // alone must not switch on anything related to swap chains.
  std::unique_ptr<VulkanDevice> created = Create(true, false, true);
  ASSERT_NE(created, nullptr);
  for (const VulkanDevice::QueueFamily& family : created->queue_families()) {
    EXPECT_FALSE(family.may_support_presentation);
  }
  EXPECT_FALSE(created->extensions().khr_swapchain);
  const VulkanDevice::Functions& f = created->functions();
  EXPECT_EQ(f.vkAcquireNextImageKHR, nullptr);
  EXPECT_EQ(f.vkCreateSwapchainKHR, nullptr);
  EXPECT_EQ(f.vkDestroySwapchainKHR, nullptr);
  EXPECT_EQ(f.vkGetSwapchainImagesKHR, nullptr);
  EXPECT_EQ(f.vkQueuePresentKHR, nullptr);
  // The question is not even put to the driver, which would need an X display for the answer.
  EXPECT_TRUE(stand_in_.Calls("vkGetPhysicalDeviceXlibPresentationSupportKHR").empty());
}

TEST_F(VulkanDeviceTest, WithoutADisplayPresentationIsRefused) {
  // Support for presentation is asked per queue family against an X display. With none to ask
  // about, no family qualifies and the device is refused.
  qel::test::ScopedEnv no_display("DISPLAY", nullptr);
  EXPECT_EQ(Create(false, true, true), nullptr);
  EXPECT_EQ(capture_.Count(spdlog::level::warn,
                           "doesn't provide a queue family that supports presentation", "core"),
            1);
}

TEST_F(VulkanDeviceTest, CreationFailuresDestroyWhatWasMade) {
  {
    SCOPED_TRACE("missing entry point");
    // No device was described in this test, so it runs on lavapipe, whose name begins with
    // llvmpipe in the messages. The function is looked up after vkCreateDevice, which makes this a
    // late failure.
    stand_in_.HideFunction("vkCmdDraw");
    EXPECT_EQ(Create(false, false), nullptr);
    EXPECT_EQ(capture_.Count(spdlog::level::err,
                             "Failed to get all Vulkan device function pointers for 'llvmpipe",
                             "core"),
              1);
    // The logical device already existed when the lookup failed, so it has to be destroyed on the
    // way out. The call count below shows that one had really been made.
    EXPECT_EQ(stand_in_.UndestroyedHandles("vkCreateDevice", "vkDestroyDevice", 0),
              std::vector<std::uint64_t>());
    EXPECT_EQ(stand_in_.Calls("vkCreateDevice").size(), 1u);
  }
  {
    SCOPED_TRACE("device refused");
    stand_in_.Reset();
    capture_.Clear();
    stand_in_.InjectResult("vkCreateDevice", 1, VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(Create(false, false), nullptr);
    EXPECT_EQ(capture_.Count(spdlog::level::err,
                             "Failed to create a Vulkan logical device from the physical device "
                             "'llvmpipe",
                             "core"),
              1);
    EXPECT_EQ(capture_.Count(spdlog::level::err, "': ErrorInitializationFailed", "core"), 1);
    // Here vkCreateDevice itself failed and left no handle, so there must be no destroy call.
    EXPECT_TRUE(stand_in_.Calls("vkDestroyDevice").empty());
  }
}

// Adds nothing to the fixture; it gives the allocator tests a suite name of their own.
class VulkanMemoryAllocatorTest : public VulkanDeviceTest {};

TEST_F(VulkanMemoryAllocatorTest, FlagsFollowTheDevice) {
  using qel::ui::vulkan::CreateVmaAllocator;
  {
    SCOPED_TRACE("lavapipe");
    std::unique_ptr<VulkanDevice> created = Create(true, false);
    ASSERT_NE(created, nullptr);
    VmaAllocator allocator = CreateVmaAllocator(created.get(), false);
    ASSERT_NE(allocator, nullptr);
    // Compared for equality, so an additional flag, such as the one for memory budgets, would fail
    // as well.
    EXPECT_EQ(allocator->flags, VMA_ALLOCATOR_CREATE_KHR_DEDICATED_ALLOCATION_BIT |
                                    VMA_ALLOCATOR_CREATE_KHR_BIND_MEMORY2_BIT);
    const VulkanDevice::Functions& f = created->functions();
    // The allocator's slots carry the KHR suffix while the device table uses core names. Both must
    // hold the same pointer, whichever name it was loaded under.
    EXPECT_EQ(allocator->functions.vkGetBufferMemoryRequirements2KHR,
              f.vkGetBufferMemoryRequirements2);
    EXPECT_EQ(allocator->functions.vkBindImageMemory2KHR, f.vkBindImageMemory2);
    EXPECT_EQ(allocator->functions.vkGetDeviceImageMemoryRequirements,
              f.vkGetDeviceImageMemoryRequirements);
    EXPECT_EQ(allocator->functions.vkAllocateMemory, f.vkAllocateMemory);
    EXPECT_EQ(allocator->device, created->device());
    EXPECT_EQ(allocator->instance, instance_->instance());
    EXPECT_EQ(allocator->vulkan_api_version, created->properties().apiVersion);
    // 64 shifted left by 20 is 67,108,864 bytes, or 64 MiB. Later tests derive their block sizes
    // from this field.
    EXPECT_EQ(allocator->preferred_large_heap_block_size, 64u << 20);
    EXPECT_TRUE(allocator->heap_budgets.empty());
    // Destroyed by hand before the scope ends, because the device it allocates from is released
    // there.
    vmaDestroyAllocator(allocator);
  }
  {
    SCOPED_TRACE("1.0 device without the extensions");
    stand_in_.Reset();
    StandInPhysicalDevice device = StandInPhysicalDevice::Capable(
        "stand-in", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, VK_API_VERSION_1_0);
    // Vulkan 1.0 without extensions has neither dedicated allocations nor the second generation of
    // bind functions, so those flags are absent and the slots stay null.
    device.extensions.clear();
    stand_in_.SetDevices({device});
    std::unique_ptr<VulkanDevice> created = Create(true, false);
    ASSERT_NE(created, nullptr);
    VmaAllocator allocator = CreateVmaAllocator(created.get(), true);
    ASSERT_NE(allocator, nullptr);
    // The one flag left comes from the second argument, with which the caller takes over the
    // locking.
    EXPECT_EQ(allocator->flags, VMA_ALLOCATOR_CREATE_EXTERNALLY_SYNCHRONIZED_BIT);
    EXPECT_EQ(allocator->functions.vkGetBufferMemoryRequirements2KHR, nullptr);
    EXPECT_EQ(allocator->functions.vkBindBufferMemory2KHR, nullptr);
    vmaDestroyAllocator(allocator);
  }
  {
    SCOPED_TRACE("memory budget");
    stand_in_.Reset();
    StandInPhysicalDevice device =
        StandInPhysicalDevice::Capable("stand-in", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
    device.extensions = {"VK_EXT_memory_budget"};
    device.memory_properties.memoryHeapCount = 2;
    device.memory_properties.memoryHeaps[1].size = 1 << 20;
    // One entry per heap, in the order of the heaps, which is why the heap count above is set to
    // two.
    device.heap_budgets = {900, 300};
    device.heap_usages = {10, 20};
    stand_in_.SetDevices({device});
    std::unique_ptr<VulkanDevice> created = Create(true, false);
    ASSERT_NE(created, nullptr);
    // Taken after the device was created, since only reads made for the allocator are to be
    // counted.
    std::uint32_t reads_before = stand_in_.Uses("vkGetPhysicalDeviceMemoryProperties2");
    VmaAllocator allocator = CreateVmaAllocator(created.get(), false);
    ASSERT_NE(allocator, nullptr);
    EXPECT_TRUE(allocator->flags & VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT);
    // The budgets are fetched once during creation, so they are filled in before the first
    // allocation.
    EXPECT_EQ(stand_in_.Uses("vkGetPhysicalDeviceMemoryProperties2"), reads_before + 1);
    EXPECT_EQ(allocator->heap_budgets, (std::vector<VkDeviceSize>{900, 300}));
    EXPECT_EQ(allocator->heap_usages, (std::vector<VkDeviceSize>{10, 20}));
    vmaDestroyAllocator(allocator);
  }
}

TEST_F(VulkanMemoryAllocatorTest, MissingEntryPointGivesNoAllocator) {
  std::unique_ptr<VulkanDevice> created = Create(false, false);
  ASSERT_NE(created, nullptr);
  VmaVulkanFunctions functions;
  // The one entry point provided. Creation must notice that the others are missing instead of
  // calling through a null pointer later.
  functions.vkGetPhysicalDeviceProperties = instance_->functions().vkGetPhysicalDeviceProperties;
  VmaAllocatorCreateInfo info;
  info.physicalDevice = created->physical_device();
  info.device = created->device();
  info.pVulkanFunctions = &functions;
  // A non-null start value, so that the last check proves the failure path writes null to the
  // caller's handle.
  VmaAllocator allocator = reinterpret_cast<VmaAllocator>(1);
  EXPECT_EQ(vmaCreateAllocator(&info, &allocator), VK_ERROR_INITIALIZATION_FAILED);
  EXPECT_EQ(allocator, nullptr);
}

// A stand-in device with three memory types: device-local in heap 0, then
// host-visible coherent and host-visible coherent cached in heap 1.
StandInPhysicalDevice ThreeMemoryTypes() {
  StandInPhysicalDevice device =
      StandInPhysicalDevice::Capable("stand-in", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
  VkPhysicalDeviceMemoryProperties& memory = device.memory_properties;
  memory.memoryHeapCount = 2;
  memory.memoryHeaps[0] = {VkDeviceSize(1000) << 20, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
  memory.memoryHeaps[1] = {VkDeviceSize(500) << 20, 0};
  memory.memoryTypeCount = 3;
  // The second value of each type is the index of its heap.
  memory.memoryTypes[0] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0};
  memory.memoryTypes[1] = {
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 1};
  memory.memoryTypes[2] = {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                               VK_MEMORY_PROPERTY_HOST_COHERENT_BIT |
                               VK_MEMORY_PROPERTY_HOST_CACHED_BIT,
                           1};
  return device;
}

TEST_F(VulkanMemoryAllocatorTest, MemoryTypeSearchFollowsUsageAndFlags) {
  stand_in_.SetDevices({ThreeMemoryTypes()});
  std::unique_ptr<VulkanDevice> created = Create(true, false);
  ASSERT_NE(created, nullptr);
  VmaAllocator allocator = qel::ui::vulkan::CreateVmaAllocator(created.get(), false);
  ASSERT_NE(allocator, nullptr);
  struct Row {
    const char* name;
    VmaMemoryUsage usage;
    VmaAllocationCreateFlags flags;
    VkMemoryPropertyFlags required, preferred;
    // Bit i allows memory type i: 7 allows all three, 1 only type 0 and 4 only type 2.
    std::uint32_t type_bits;
    int expected;  // -1: none fits
  };
  const VkMemoryPropertyFlags kVisibleCoherent =
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  // Types 1 and 2 both satisfy visible and coherent. Sequential writes take 1, because 2 is
  // cached, and random access takes 2 for the same reason. Preferring the device is no demand:
  // with mask 4 the search settles for type 2, which is not device-local. Host access is a demand,
  // so mask 1 leaves nothing.
  const Row rows[] = {
      {"prefer device", VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0, 0, 0, 7, 0},
      {"automatic without host access", VMA_MEMORY_USAGE_AUTO, 0, 0, 0, 7, 0},
      {"sequential writes avoid cached memory", VMA_MEMORY_USAGE_AUTO,
       VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT, kVisibleCoherent, 0, 7, 1},
      {"random access prefers cached memory", VMA_MEMORY_USAGE_AUTO,
       VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
       VK_MEMORY_PROPERTY_HOST_CACHED_BIT, 7, 2},
      {"host access needs host-visible memory", VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE,
       VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT, 0, 0, 1, -1},
      {"required flags only, first fit", VMA_MEMORY_USAGE_UNKNOWN, 0, kVisibleCoherent, 0, 7, 1},
      {"the resource's types limit the choice", VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0, 0, 0, 4,
       2},
      {"nothing has both", VMA_MEMORY_USAGE_UNKNOWN, 0,
       VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 0, 7, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VmaAllocationCreateInfo info;
    info.usage = row.usage;
    info.flags = row.flags;
    info.requiredFlags = row.required;
    info.preferredFlags = row.preferred;
    // Not a valid index for this device, so a search that reports success without storing a result
    // is caught.
    std::uint32_t type = 99;
    VkResult result = vmaFindMemoryTypeIndex(allocator, row.type_bits, &info, &type);
    if (row.expected < 0) {
      // Finding no type is an ordinary answer with its own result code, and type is not looked at
      // then.
      EXPECT_EQ(result, VK_ERROR_FEATURE_NOT_PRESENT);
    } else {
      EXPECT_EQ(result, VK_SUCCESS);
      EXPECT_EQ(type, static_cast<std::uint32_t>(row.expected));
    }
  }
  vmaDestroyAllocator(allocator);
}

// Without VK_EXT_memory_budget (lavapipe) the usage is what the allocator
// holds and the budget 80 % of the heap.
TEST_F(VulkanMemoryAllocatorTest, BuffersImagesAndTrackedBudgetsOnLavapipe) {
  std::unique_ptr<VulkanDevice> created = Create(true, false);
  ASSERT_NE(created, nullptr);
  // The figures below hold only when the allocator does its own accounting; with the extension
  // they would come from the driver.
  ASSERT_FALSE(created->extensions().ext_memory_budget);
  VmaAllocator allocator = qel::ui::vulkan::CreateVmaAllocator(created.get(), false);
  ASSERT_NE(allocator, nullptr);
  const VkPhysicalDeviceMemoryProperties& memory = allocator->memory_properties;
  // With a single heap, entry 0 of the budgets covers everything the test allocates.
  ASSERT_EQ(memory.memoryHeapCount, 1u);
  VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
  vmaGetHeapBudgets(allocator, budgets);
  EXPECT_EQ(budgets[0].usage, 0u);
  // Division comes first, as in the allocator, so the remainder is lost: a heap of 1,005 bytes
  // would give 800 and not 804.
  EXPECT_EQ(budgets[0].budget, memory.memoryHeaps[0].size / 10 * 8);

  VkBufferCreateInfo buffer_info = {};
  buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  buffer_info.size = 100000;
  buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  VmaAllocationCreateInfo mapped;
  mapped.usage = VMA_MEMORY_USAGE_AUTO;
  mapped.flags =
      VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
  VkBuffer buffer = VK_NULL_HANDLE;
  VmaAllocation buffer_allocation = nullptr;
  VmaAllocationInfo info;
  ASSERT_EQ(vmaCreateBuffer(allocator, &buffer_info, &mapped, &buffer, &buffer_allocation, &info),
            VK_SUCCESS);
  ASSERT_NE(info.pMappedData, nullptr);
  std::memset(info.pMappedData, 0x5A, buffer_info.size);
  // The allocation may be rounded up to meet alignment, so it can be larger than the buffer.
  EXPECT_GE(info.size, buffer_info.size);
  // The first allocation in a fresh block starts at its beginning.
  EXPECT_EQ(info.offset, 0u);
  EXPECT_NE(info.deviceMemory, VK_NULL_HANDLE);
  VkMemoryPropertyFlags flags = 0;
  vmaGetAllocationMemoryProperties(allocator, buffer_allocation, &flags);
  EXPECT_EQ(flags, memory.memoryTypes[info.memoryType].propertyFlags);
  EXPECT_EQ(vmaInvalidateAllocation(allocator, buffer_allocation, 0, VK_WHOLE_SIZE), VK_SUCCESS);
  // Saved now because info is filled again for the image below, and the totals need both sizes.
  VkDeviceSize buffer_bytes = info.size;

  VkImageCreateInfo image_info = {};
  image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  image_info.imageType = VK_IMAGE_TYPE_2D;
  image_info.format = VK_FORMAT_R8G8B8A8_UNORM;
  image_info.extent = {64, 64, 1};
  image_info.mipLevels = 1;
  image_info.arrayLayers = 1;
  image_info.samples = VK_SAMPLE_COUNT_1_BIT;
  image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
  image_info.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
  VmaAllocationCreateInfo device_local;
  device_local.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
  VkImage image = VK_NULL_HANDLE;
  VmaAllocation image_allocation = nullptr;
  ASSERT_EQ(vmaCreateImage(allocator, &image_info, &device_local, &image, &image_allocation,
                           nullptr),
            VK_SUCCESS);
  vmaGetAllocationInfo(allocator, image_allocation, &info);
  // 64 by 64 texels of four bytes make 16,384 bytes, the least that the image can occupy.
  EXPECT_GE(info.size, 64u * 64u * 4u);
  // Mapping was not requested for the image, so no pointer is returned even if the memory type is
  // host-visible.
  EXPECT_EQ(info.pMappedData, nullptr);

  // Buffers and optimal images never share a block; the first block of
  // each is an eighth of the 64 MiB block of a heap this large. The usage
  // is the blocks' bytes.
  const VkDeviceSize first_block = allocator->preferred_large_heap_block_size / 8;
  vmaGetHeapBudgets(allocator, budgets);
  EXPECT_EQ(budgets[0].statistics.allocationCount, 2u);
  EXPECT_EQ(budgets[0].statistics.allocationBytes, buffer_bytes + info.size);
  EXPECT_EQ(budgets[0].statistics.blockCount, 2u);
  // An eighth of 64 MiB is 8 MiB, so the two blocks take 16 MiB.
  EXPECT_EQ(budgets[0].statistics.blockBytes, 2 * first_block);
  // Usage follows what was taken from the driver. The bytes in use by resources are far fewer and
  // appear in allocationBytes.
  EXPECT_EQ(budgets[0].usage, 2 * first_block);
  vmaDestroyBuffer(allocator, buffer, buffer_allocation);
  vmaDestroyImage(allocator, image, image_allocation);
  // Destroying a null buffer with a null allocation is accepted and changes nothing.
  vmaDestroyBuffer(allocator, VK_NULL_HANDLE, nullptr);
  // The emptied blocks stay for the next allocations of their kind.
  vmaGetHeapBudgets(allocator, budgets);
  EXPECT_EQ(budgets[0].statistics.allocationCount, 0u);
  EXPECT_EQ(budgets[0].statistics.allocationBytes, 0u);
  EXPECT_EQ(budgets[0].statistics.blockCount, 2u);
  EXPECT_EQ(budgets[0].usage, 2 * first_block);
  vmaDestroyAllocator(allocator);
  // Blocks kept for reuse go back to the driver with the allocator, so this can be checked only
  // after it is destroyed.
  EXPECT_TRUE(stand_in_.UndestroyedHandles("vkAllocateMemory", "vkFreeMemory").empty());
}

// On lavapipe (validation on): small buffers share one block at aligned,
// disjoint offsets with mapped pointers of their own; freed ranges and an
// emptied block are placed again without a new allocation; a second empty
// block goes; a buffer larger than half a block has memory of its own.
TEST_F(VulkanMemoryAllocatorTest, SmallResourcesShareBlocksAndFreedSpaceIsReused) {
  std::unique_ptr<VulkanDevice> created = Create(true, false);
  ASSERT_NE(created, nullptr);
  VmaAllocator allocator = qel::ui::vulkan::CreateVmaAllocator(created.get(), false);
  ASSERT_NE(allocator, nullptr);
  const VkDeviceSize block = allocator->preferred_large_heap_block_size;
  VmaAllocationCreateInfo mapped;
  mapped.usage = VMA_MEMORY_USAGE_AUTO;
  mapped.flags =
      VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
  // A buffer with its memory and the details recorded at creation, so that it can be checked and
  // destroyed later without asking the allocator again.
  struct Placed {
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    VmaAllocationInfo info;
  };
  // Makes one persistently mapped buffer. A failure is reported without stopping the test, because
  // the lambda returns a value; the loop below therefore asserts that each handle is there before
  // it uses the mapping.
  auto create = [&](VkDeviceSize size) {
    VkBufferCreateInfo buffer_info = {};
    buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    buffer_info.size = size;
    buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    Placed placed;
    EXPECT_EQ(vmaCreateBuffer(allocator, &buffer_info, &mapped, &placed.buffer,
                              &placed.allocation, &placed.info),
              VK_SUCCESS);
    return placed;
  };
  // Counts the driver allocations in heap 0, including memory that belongs to a single large
  // buffer.
  auto blocks = [&] {
    VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
    vmaGetHeapBudgets(allocator, budgets);
    return budgets[0].statistics.blockCount;
  };
  // The buffers are created with uniform usage, so this limit applies to their offsets.
  const VkDeviceSize alignment = created->properties().minUniformBufferOffsetAlignment;

  std::vector<Placed> placed;
  // 64 buffers of 1,000 bytes, even with padding, are far below the first block's 8 MiB and have
  // to fit in it together.
  for (int i = 0; i < 64; ++i) placed.push_back(create(1000));
  ASSERT_EQ(placed.size(), 64u);
  EXPECT_EQ(blocks(), 1u);
  std::vector<std::pair<VkDeviceSize, VkDeviceSize>> ranges;
  for (std::size_t i = 0; i < placed.size(); ++i) {
    SCOPED_TRACE(i);
    const VmaAllocationInfo& info = placed[i].info;
    ASSERT_NE(placed[i].buffer, VK_NULL_HANDLE);
    EXPECT_EQ(info.deviceMemory, placed[0].info.deviceMemory);
    EXPECT_EQ(info.offset % alignment, 0u);
    // The block is mapped once and each buffer gets a pointer into that mapping, so the distance
    // between two pointers equals the distance between their offsets.
    EXPECT_EQ(static_cast<std::uint8_t*>(info.pMappedData) -
                  static_cast<std::uint8_t*>(placed[0].info.pMappedData),
              static_cast<std::ptrdiff_t>(info.offset) -
                  static_cast<std::ptrdiff_t>(placed[0].info.offset));
    ranges.emplace_back(info.offset, info.offset + info.size);
    // A different byte value per buffer; with 64 buffers the index fits in a byte.
    std::memset(info.pMappedData, int(i), 1000);
  }
  std::sort(ranges.begin(), ranges.end());
  // The ranges are half-open and sorted by start, so one may begin exactly where the one before it
  // ends.
  for (std::size_t i = 1; i < ranges.size(); ++i) EXPECT_LE(ranges[i - 1].second, ranges[i].first);
  // Read back only after all buffers were written. An overlap would show here as bytes that a
  // later buffer overwrote.
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const auto* bytes = static_cast<const std::uint8_t*>(placed[i].info.pMappedData);
    EXPECT_TRUE(std::all_of(bytes, bytes + 1000, [i](std::uint8_t b) { return b == i; })) << i;
  }

  // Ten freed in the middle: the next ten take their places.
  std::vector<VkDeviceSize> freed;
  for (std::size_t i = 10; i < 20; ++i) {
    freed.push_back(placed[i].info.offset);
    vmaDestroyBuffer(allocator, placed[i].buffer, placed[i].allocation);
  }
  // Baseline for the checks that follow: filling the gap, and later the emptied block, must not
  // ask the driver for more memory.
  const std::uint32_t allocations = stand_in_.Uses("vkAllocateMemory");
  for (std::size_t i = 10; i < 20; ++i) {
    placed[i] = create(1000);
    // The new buffers have the same size as the freed ones, so each fits one of the gaps; which
    // one it gets is left open.
    EXPECT_NE(std::find(freed.begin(), freed.end(), placed[i].info.offset), freed.end());
  }
  EXPECT_EQ(stand_in_.Uses("vkAllocateMemory"), allocations);

  // Emptied, the block stays and is placed in again.
  for (Placed& p : placed) vmaDestroyBuffer(allocator, p.buffer, p.allocation);
  placed.clear();
  EXPECT_EQ(blocks(), 1u);
  placed.push_back(create(1000));
  // Still the count from before the ten were replaced, so the emptied block was reused and not
  // exchanged for a new one.
  EXPECT_EQ(stand_in_.Uses("vkAllocateMemory"), allocations);
  vmaDestroyBuffer(allocator, placed[0].buffer, placed[0].allocation);
  placed.clear();

  // Quarter-block buffers outgrow the first block (an eighth of one): the
  // new blocks are larger; emptied, all but one go.
  for (int i = 0; i < 4; ++i) placed.push_back(create(block / 4));
  EXPECT_GE(blocks(), 2u);
  for (Placed& p : placed) vmaDestroyBuffer(allocator, p.buffer, p.allocation);
  placed.clear();
  // One empty block stays as a reserve. Keeping more would hold on to memory that nothing uses.
  EXPECT_EQ(blocks(), 1u);

  // Larger than half a block: memory of its own, at offset 0, freed with it.
  Placed large = create(block / 2 + 1);
  // The block kept in reserve and the buffer's own memory.
  EXPECT_EQ(blocks(), 2u);
  EXPECT_EQ(large.info.offset, 0u);
  // The buffer's memory is the handle that the latest driver call returned, which shows that it
  // was allocated for this buffer.
  EXPECT_EQ(stand_in_.Calls("vkAllocateMemory").back().handles_out.at(0),
            reinterpret_cast<std::uint64_t>(large.info.deviceMemory));
  vmaDestroyBuffer(allocator, large.buffer, large.allocation);
  // Memory of its own is returned at once and is not kept in reserve like an emptied block.
  EXPECT_EQ(blocks(), 1u);
  vmaDestroyAllocator(allocator);
  EXPECT_TRUE(stand_in_.UndestroyedHandles("vkAllocateMemory", "vkFreeMemory").empty());
}

TEST_F(VulkanMemoryAllocatorTest, BudgetsFromTheDriverWhenItHasThem) {
  StandInPhysicalDevice device = ThreeMemoryTypes();
  device.extensions = {"VK_EXT_memory_budget"};
  device.heap_budgets = {900, 300};
  device.heap_usages = {10, 20};
  stand_in_.SetDevices({device});
  std::unique_ptr<VulkanDevice> created = Create(true, false);
  ASSERT_NE(created, nullptr);
  VmaAllocator allocator = qel::ui::vulkan::CreateVmaAllocator(created.get(), false);
  ASSERT_NE(allocator, nullptr);
  VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
  vmaGetHeapBudgets(allocator, budgets);
  // The driver's figures are passed on unchanged: not 80 % of the heap, and with a usage of 10
  // although this allocator has allocated nothing yet.
  EXPECT_EQ(budgets[0].budget, 900u);
  EXPECT_EQ(budgets[0].usage, 10u);
  EXPECT_EQ(budgets[1].budget, 300u);
  EXPECT_EQ(budgets[1].usage, 20u);
  vmaDestroyAllocator(allocator);
}

// Invalidation of non-coherent memory covers whole atoms (64 bytes on the
// stand-in) in the memory's offsets and ends with the allocation, which is
// whole atoms in a block; a dedicated allocation's end is its memory's.
// Coherent memory needs none.
TEST_F(VulkanMemoryAllocatorTest, InvalidationCoversWholeAtoms) {
  StandInPhysicalDevice device = ThreeMemoryTypes();
  // Type 1 loses its coherent flag, so that it needs invalidation. Type 2 stays coherent and
  // serves as the counterpart.
  device.memory_properties.memoryTypes[1].propertyFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
  stand_in_.SetDevices({device});
  std::unique_ptr<VulkanDevice> created = Create(true, false);
  ASSERT_NE(created, nullptr);
  VmaAllocator allocator = qel::ui::vulkan::CreateVmaAllocator(created.get(), false);
  ASSERT_NE(allocator, nullptr);
  VkBufferCreateInfo buffer_info = {};
  buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  buffer_info.size = 1000;  // 1,024 bytes of memory at the stand-in's alignment
  buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  struct Row {
    std::uint32_t memory_type;
    VkDeviceSize offset, size;
    // Placed after a first buffer of the same size (at 1,024), or in
    // memory of its own.
    bool second, dedicated;
    const char* expected;  // nullptr: no call
  };
  // The start is rounded down and the end up to 64: bytes 100 to 110 become 64 to 128. An end past
  // the allocation is cut, so 10 plus 5,000 stops at 1,024. For the second buffer the rounding
  // happens after adding its offset: 1,024 plus 100 is 1,124, which goes down to 1,088. With
  // dedicated memory a range that reaches the end is passed as "whole".
  const Row rows[] = {
      {1, 100, 10, false, false, "offset 64 size 64"},
      {1, 64, 64, false, false, "offset 64 size 64"},
      {1, 0, VK_WHOLE_SIZE, false, false, "offset 0 size 1024"},
      {1, 1000, 24, false, false, "offset 960 size 64"},
      {1, 10, 5000, false, false, "offset 0 size 1024"},
      {1, 100, 10, true, false, "offset 1088 size 64"},
      {1, 1000, 24, true, false, "offset 1984 size 64"},
      {1, 0, VK_WHOLE_SIZE, false, true, "offset 0 size whole"},
      {1, 1000, 24, false, true, "offset 960 size whole"},
      {1, 10, 0, false, false, nullptr},
      {2, 100, 10, false, false, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.memory_type) + " " + std::to_string(row.offset) +
                 (row.second ? " second" : "") + (row.dedicated ? " dedicated" : ""));
    VmaAllocationCreateInfo info;
    // Allowing a single type forces the choice, without a usage hint.
    info.memoryTypeBits = 1u << row.memory_type;
    info.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT;
    VkBuffer first = VK_NULL_HANDLE;
    VmaAllocation first_allocation = nullptr;
    if (row.second) {
      ASSERT_EQ(vmaCreateBuffer(allocator, &buffer_info, &info, &first, &first_allocation,
                                nullptr),
                VK_SUCCESS);
    }
    // Set after the first buffer is made, because both use the same info and the first one is
    // meant to sit in a shared block.
    if (row.dedicated) info.flags |= VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    ASSERT_EQ(vmaCreateBuffer(allocator, &buffer_info, &info, &buffer, &allocation, nullptr),
              VK_SUCCESS);
    std::uint32_t calls = stand_in_.Uses("vkInvalidateMappedMemoryRanges");
    EXPECT_EQ(vmaInvalidateAllocation(allocator, allocation, row.offset, row.size), VK_SUCCESS);
    if (row.expected) {
      ASSERT_EQ(stand_in_.Uses("vkInvalidateMappedMemoryRanges"), calls + 1);
      EXPECT_EQ(stand_in_.Calls("vkInvalidateMappedMemoryRanges").back().details, row.expected);
    } else {
      // An empty range and coherent memory both succeed without troubling the driver.
      EXPECT_EQ(stand_in_.Uses("vkInvalidateMappedMemoryRanges"), calls);
    }
    vmaDestroyBuffer(allocator, buffer, allocation);
    // For rows without a first buffer both handles are null, which the destroy function accepts.
    vmaDestroyBuffer(allocator, first, first_allocation);
  }
  vmaDestroyAllocator(allocator);
}

// A memory type that is out of memory gives way to the next best one; a
// refused buffer leaves nothing behind.
TEST_F(VulkanMemoryAllocatorTest, OutOfMemoryTriesTheNextTypeAndFailuresCleanUp) {
  stand_in_.SetDevices({ThreeMemoryTypes()});
  std::unique_ptr<VulkanDevice> created = Create(true, false);
  ASSERT_NE(created, nullptr);
  VmaAllocator allocator = qel::ui::vulkan::CreateVmaAllocator(created.get(), false);
  ASSERT_NE(allocator, nullptr);
  VkBufferCreateInfo buffer_info = {};
  buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  buffer_info.size = 256;
  buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  VmaAllocationCreateInfo info;
  info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
  // Calls are counted from the last reset, so the number used so far plus one means the very next
  // call.
  stand_in_.InjectResult("vkAllocateMemory", stand_in_.Uses("vkAllocateMemory") + 1,
                         VK_ERROR_OUT_OF_DEVICE_MEMORY);
  VkBuffer buffer = VK_NULL_HANDLE;
  VmaAllocation allocation = nullptr;
  VmaAllocationInfo allocated;
  ASSERT_EQ(vmaCreateBuffer(allocator, &buffer_info, &info, &buffer, &allocation, &allocated),
            VK_SUCCESS);
  // Type 0 is the first choice for this usage, as the search test shows. Its allocation fails, and
  // the caller sees a success in another type instead of an error.
  EXPECT_NE(allocated.memoryType, 0u);
  vmaDestroyBuffer(allocator, buffer, allocation);

  // Bind refused: the memory and the buffer go again.
  stand_in_.InjectResult("vkBindBufferMemory", stand_in_.Uses("vkBindBufferMemory") + 1,
                         VK_ERROR_OUT_OF_DEVICE_MEMORY);
  EXPECT_EQ(vmaCreateBuffer(allocator, &buffer_info, &info, &buffer, &allocation, nullptr),
            VK_ERROR_OUT_OF_DEVICE_MEMORY);
  // Both variables still held the handles of the buffer destroyed above, so null here proves that
  // the failing call overwrote them.
  EXPECT_EQ(buffer, VK_NULL_HANDLE);
  EXPECT_EQ(allocation, nullptr);
  EXPECT_TRUE(stand_in_.UndestroyedHandles("vkCreateBuffer", "vkDestroyBuffer").empty());
  VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
  vmaGetHeapBudgets(allocator, budgets);
  // Both heaps are added up, because either may have been chosen before the bind failed.
  EXPECT_EQ(budgets[0].statistics.allocationCount + budgets[1].statistics.allocationCount, 0u);
  // Only the emptied blocks kept for reuse hold memory, until the
  // allocator goes.
  vmaDestroyAllocator(allocator);
  EXPECT_TRUE(stand_in_.UndestroyedHandles("vkAllocateMemory", "vkFreeMemory").empty());
}

TEST_F(VulkanMemoryAllocatorTest, DeviceWithoutMemoryGetsNoAllocator) {
  StandInPhysicalDevice device = ThreeMemoryTypes();
  // The device itself can still be created this way; it is the allocator that has nothing to work
  // with and declines with an error in the log.
  device.memory_properties.memoryTypeCount = 0;
  device.memory_properties.memoryHeapCount = 0;
  stand_in_.SetDevices({device});
  std::unique_ptr<VulkanDevice> created = Create(true, false);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(qel::ui::vulkan::CreateVmaAllocator(created.get(), false), nullptr);
  EXPECT_EQ(capture_.Count(spdlog::level::err,
                           "Vulkan memory allocator: the device offers no usable memory types (0 "
                           "types, 0 heaps)",
                           "core"),
            1);
}

// Internally synchronised: workers allocate and free at once (run under
// ThreadSanitizer too).
TEST_F(VulkanMemoryAllocatorTest, AllocationsFromManyThreads) {
  std::unique_ptr<VulkanDevice> created = Create(true, false);
  ASSERT_NE(created, nullptr);
  VmaAllocator allocator = qel::ui::vulkan::CreateVmaAllocator(created.get(), false);
  ASSERT_NE(allocator, nullptr);
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    // The handle is captured by value, so the workers do not refer to a local variable of the
    // test.
    workers.emplace_back([allocator] {
      for (int i = 0; i < 32; ++i) {
        VkBufferCreateInfo buffer_info = {};
        buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        buffer_info.size = 4096;
        buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        VmaAllocationCreateInfo info;
        info.usage = VMA_MEMORY_USAGE_AUTO;
        info.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT |
                     VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
        VkBuffer buffer = VK_NULL_HANDLE;
        VmaAllocation allocation = nullptr;
        if (vmaCreateBuffer(allocator, &buffer_info, &info, &buffer, &allocation, nullptr) ==
            VK_SUCCESS) {
          VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
          // Reading the budgets while other workers allocate is part of the test, since the
          // figures are shared state too.
          vmaGetHeapBudgets(allocator, budgets);
          vmaDestroyBuffer(allocator, buffer, allocation);
        }
      }
    });
  }
  // The totals are meaningful only once every worker has finished.
  for (std::thread& worker : workers) worker.join();
  VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
  vmaGetHeapBudgets(allocator, budgets);
  EXPECT_EQ(budgets[0].statistics.allocationCount, 0u);
  EXPECT_EQ(budgets[0].statistics.allocationBytes, 0u);
  // What the workers freed went back into one block, kept for reuse.
  EXPECT_EQ(budgets[0].statistics.blockCount, 1u);
  EXPECT_EQ(budgets[0].usage, budgets[0].statistics.blockBytes);
  vmaDestroyAllocator(allocator);
}

// The device a user gets on lavapipe, against vulkaninfo's account of it.
TEST_F(VulkanDeviceTest, LavapipeWithEmulationAndPresentation) {
  // Declared before the device, so the display outlives it; locals are destroyed in reverse order.
  qel::test::XvfbDisplay xvfb;
  if (xvfb.missing()) GTEST_SKIP() << xvfb.error();
  ASSERT_TRUE(xvfb.running()) << xvfb.error();
  std::optional<qel::test::VulkanInfo> vulkaninfo = qel::test::VulkanInfo::Run();
  ASSERT_TRUE(vulkaninfo) << "vulkaninfo did not run";
  qel::test::VulkanInfo device_info = vulkaninfo->Section("VkPhysicalDeviceProperties");
  qel::test::VulkanInfo limits = vulkaninfo->Section("VkPhysicalDeviceLimits");
  qel::test::VulkanInfo driver = vulkaninfo->Section("VkPhysicalDeviceDriverProperties");
  // Moved from section to section further down, so each lookup depends on the latest assignment.
  const qel::test::VulkanInfo* info = &device_info;

  std::unique_ptr<VulkanDevice> created = Create(true, true, true);
  ASSERT_NE(created, nullptr);
  const VulkanDevice::Properties& p = created->properties();
  EXPECT_EQ(std::string(p.deviceName), info->Value("deviceName"));
  EXPECT_TRUE(created->extensions().khr_swapchain);
  bool any_presents = false;
  for (const VulkanDevice::QueueFamily& family : created->queue_families()) {
    any_presents |= family.may_support_presentation;
  }
  EXPECT_TRUE(any_presents);
  // vulkaninfo's version text may go on after the number, so it is cut at the first space.
  EXPECT_EQ(capture_.Count(spdlog::level::info,
                           "Vulkan device '" + info->Value("deviceName") + "': API " +
                               info->Value("apiVersion").substr(0, info->Value("apiVersion").find(' ')),
                           "core"),
            1);
  info = &driver;
  EXPECT_EQ(info->Value("driverID"), "DRIVER_ID_MESA_LLVMPIPE");
  EXPECT_EQ(capture_.Count(spdlog::level::info, "* driverID: MesaLlvmpipe", "core"), 1);
  EXPECT_EQ(capture_.Count(spdlog::level::info, "* driverName: " + info->Value("driverName"),
                           "core"),
            1);
  EXPECT_EQ(capture_.Count(spdlog::level::info,
                           "* conformanceVersion: " + info->Value("major") + "." +
                               info->Value("minor") + "." + info->Value("subminor") + "." +
                               info->Value("patch"),
                           "core"),
            1);
  info = &limits;
  // The names are used both to look up vulkaninfo's value and to build the expected log line, so
  // they must match the spelling in both.
  for (const char* limit :
       {"maxImageDimension2D", "maxImageDimension3D", "maxImageArrayLayers",
        "maxStorageBufferRange", "maxPerStageResources", "maxBoundDescriptorSets",
        "maxDescriptorSetUniformBuffersDynamic", "maxDescriptorSetStorageBuffersDynamic",
        "maxFragmentCombinedOutputResources",
        "maxSamplerAnisotropy", "minUniformBufferOffsetAlignment", "maxTexelBufferElements",
        "maxFramebufferWidth", "standardSampleLocations", "optimalBufferCopyRowPitchAlignment",
        "nonCoherentAtomSize", "timestampComputeAndGraphics", "timestampPeriod"}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(capture_.Count(spdlog::level::info,
                             std::string("* ") + limit + ": " + info->Number(limit), "core"),
              1);
  }
  std::vector<std::string> color_samples = info->List("framebufferColorSampleCounts");
  // Rebuilds the text of the log from vulkaninfo's names. SAMPLE_COUNT_1_BIT and
  // SAMPLE_COUNT_4_BIT are stripped to 1 and 4, giving "{ 1 | 4 |", and the last bar is then
  // replaced by the closing brace: "{ 1 | 4 }".
  std::string samples_text = "{";
  for (const std::string& bit : color_samples) {
    samples_text += " " + bit.substr(std::string("SAMPLE_COUNT_").size(),
                                     bit.find("_BIT") - std::string("SAMPLE_COUNT_").size()) +
                    " |";
  }
  samples_text.back() = '}';
  EXPECT_EQ(capture_.Count(spdlog::level::info,
                           "* framebufferColorSampleCounts: " + samples_text, "core"),
            1);
  std::vector<std::string> viewport = info->List("maxViewportDimensions");
  ASSERT_EQ(viewport.size(), 2u);
  EXPECT_EQ(std::to_string(p.maxViewportDimensions[0]), viewport[0]);
  // Not a portability subset device: all six are there.
  EXPECT_TRUE(p.constantAlphaColorBlendFactors && p.imageViewFormatReinterpretation &&
              p.imageViewFormatSwizzle && p.pointPolygons && p.separateStencilMaskRef &&
              p.shaderSampleRateInterpolationFunctions);
  // One memory type, of all four kinds.
  EXPECT_NE(vulkaninfo->text().find("memoryTypes: count = 1\n"), std::string::npos);
  const VulkanDevice::MemoryTypes& types = created->memory_types();
  // With a single memory type, bit 0 is the only one that can be set, so the four masks are equal.
  EXPECT_EQ(types.device_local, 1u);
  EXPECT_EQ(types.host_visible, 1u);
  EXPECT_EQ(types.host_coherent, 1u);
  EXPECT_EQ(types.host_cached, 1u);
}

}  // namespace
