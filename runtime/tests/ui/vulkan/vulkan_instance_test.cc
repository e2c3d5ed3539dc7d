#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "qel/core/logger.h"
#include "qel/core/logging.h"
#include "qel/ui/vulkan/vulkan_instance.h"
#include "qel_test/host_process.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/vulkan_environment.h"
#include "qel_test/vulkan_stand_in.h"

namespace {

using qel::test::StandInInstanceCreation;
using qel::test::VulkanStandIn;
using qel::ui::vulkan::VulkanInstance;

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Shares one log capture between the setup and the checks of a test. It is a member, so it is in
// place before the test body runs and sees the lines of the first Create.
class VulkanInstanceTest : public qel::test::VulkanTest {
 protected:
  VulkanStandIn& stand_in_ = VulkanStandIn::Get();
  qel::test::LogCapture capture_;

  // The "* " lines of the instance's report, in order.
  std::vector<std::string> ReportedItems() const {
    // Works as a small state machine over the captured lines: the version line opens the report,
    // "* " lines are collected while it is open, and another core line closes it. Two reports in
    // one capture would be joined, so a loop has to clear the capture before the creation it wants
    // to read.
    std::vector<std::string> items;
    bool in_report = false;
    for (const qel::test::CapturedLine& line : capture_.lines()) {
      // Lines of other categories are skipped without closing the report, so a gpu message logged
      // between two items does not cut the list short.
      if (line.category != "core") continue;
      // rfind with position 0 can match at the start only, which makes it a prefix test. The
      // prefix stops before the version number, so it fits whatever loader is in use.
      if (line.message.rfind("Vulkan instance API version", 0) == 0) {
        in_report = true;
      } else if (in_report && line.message.rfind("* ", 0) == 0) {
        // Drops the two characters of "* ", so "* VK_KHR_surface" becomes "VK_KHR_surface" and
        // compares equal to the name passed at creation.
        items.push_back(line.message.substr(2));
      } else {
        in_report = false;
      }
    }
    return items;
  }
};

// A loader without vkEnumerateInstanceVersion is asked for 1.0, because a 1.0 implementation may
// refuse a higher version. The others are asked for 1.3 whether they are older or newer: both
// 1.1.0 and 1.4.300 lead to a request for 1.3.
TEST_F(VulkanInstanceTest, LoaderVersionDecidesTheRequestedApiVersion) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> loader_version;  // none: no vkEnumerateInstanceVersion
    std::uint32_t requested;
    const char* logged;
  };
  const Case cases[] = {
      {"1.0 loader", std::nullopt, VK_API_VERSION_1_0, "Vulkan instance API version 1.0.0."},
      {"1.1 loader", VK_MAKE_API_VERSION(0, 1, 1, 0), VK_API_VERSION_1_3,
       "Vulkan instance API version 1.1.0."},
      {"1.2 loader", VK_MAKE_API_VERSION(0, 1, 2, 5), VK_API_VERSION_1_3,
       "Vulkan instance API version 1.2.5."},
      {"1.4 loader", VK_MAKE_API_VERSION(0, 1, 4, 300), VK_API_VERSION_1_3,
       "Vulkan instance API version 1.4.300."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in_.Reset();
    capture_.Clear();
    if (c.loader_version) {
      stand_in_.SetInstanceVersion(c.loader_version);
    } else {
      // The function arrived with Vulkan 1.1, so its absence is how a 1.0 loader is recognised.
      stand_in_.HideFunction("vkEnumerateInstanceVersion");
    }
    std::unique_ptr<VulkanInstance> instance = VulkanInstance::Create(false, true);
    ASSERT_NE(instance, nullptr);
    // The instance reports the version of the loader, not the one it requested: with the 1.4.300
    // loader this is 1.4.300 although 1.3 was passed at creation.
    EXPECT_EQ(instance->api_version(), c.loader_version.value_or(VK_API_VERSION_1_0));
    std::vector<StandInInstanceCreation> creations = stand_in_.instance_creations();
    // Has to stop the test on failure, since creations[0] is read next. One creation also shows
    // that no retry took place.
    ASSERT_EQ(creations.size(), 1u);
    EXPECT_EQ(creations[0].api_version, c.requested);
    EXPECT_EQ(creations[0].application_name, "Pellin");
    EXPECT_EQ(creations[0].application_version, 1u);
    EXPECT_EQ(capture_.Count(spdlog::level::info, c.logged, "core"), 1);
    // Physical-device properties 2: core from 1.1, else the extension with
    // its KHR entry points in the same slots.
    bool core = c.loader_version.has_value();
    // The flag is set for both routes, so users of the instance need not know whether the
    // functions came from core or from the extension.
    EXPECT_TRUE(instance->extensions().khr_get_physical_device_properties2);
    EXPECT_EQ(Contains(creations[0].extensions, "VK_KHR_get_physical_device_properties2"), !core);
    EXPECT_NE(instance->functions().vkGetPhysicalDeviceProperties2, nullptr);
    // The two lookups exclude each other: the KHR name is queried for the 1.0 loader, the plain
    // name for the rest, and either result lands in vkGetPhysicalDeviceProperties2.
    EXPECT_EQ(stand_in_.WasQueried("vkGetPhysicalDeviceProperties2KHR"), !core);
    EXPECT_EQ(stand_in_.WasQueried("vkGetPhysicalDeviceProperties2"), core);
  }
}

// The portability extension is enabled in all three cases, but the creation flag is set only when
// properties 2 is there as well, either as an extension on 1.0 or as part of core. Without it the
// flags stay 0 and creation still succeeds.
TEST_F(VulkanInstanceTest, PortabilityEnumerationNeedsPropertiesTwo) {
  struct Case {
    const char* name;
    bool loader_1_0;
    // What the loader offers, not what is expected to be enabled.
    std::vector<std::string> extensions;
    VkInstanceCreateFlags flags;
  };
  const Case cases[] = {
      {"1.0 without properties 2", true, {"VK_KHR_portability_enumeration"}, 0},
      {"1.0 with the extension", true,
       {"VK_KHR_portability_enumeration", "VK_KHR_get_physical_device_properties2"},
       VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR},
      {"1.3", false, {"VK_KHR_portability_enumeration"},
       VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in_.Reset();
    if (c.loader_1_0) stand_in_.HideFunction("vkEnumerateInstanceVersion");
    stand_in_.SetInstanceExtensions(c.extensions);
    std::unique_ptr<VulkanInstance> instance = VulkanInstance::Create(false, false);
    ASSERT_NE(instance, nullptr);
    EXPECT_TRUE(instance->extensions().khr_portability_enumeration);
    std::vector<StandInInstanceCreation> creations = stand_in_.instance_creations();
    ASSERT_EQ(creations.size(), 1u);
    EXPECT_TRUE(Contains(creations[0].extensions, "VK_KHR_portability_enumeration"));
    EXPECT_EQ(creations[0].flags, c.flags);
  }
}

// Extensions offered by a layer have to be looked up for that layer, as the loader's own list does
// not contain them. Here debug utils is found that way, enabled, and used to create the messenger.
TEST_F(VulkanInstanceTest, ExtensionOfTheValidationLayerComesThroughIt) {
  // No messenger is created while this setting is off, so it has to be on before Create for the
  // last check to hold.
  qel::test::ScopedSetting log_messages("vulkan_log_debug_messages", "true");
  // The loader itself lacks debug utils; the validation layer provides it.
  stand_in_.SetInstanceExtensions({"VK_KHR_portability_enumeration"});
  std::unique_ptr<VulkanInstance> instance = VulkanInstance::Create(false, true);
  ASSERT_NE(instance, nullptr);
  EXPECT_TRUE(instance->extensions().ext_debug_utils);
  std::vector<StandInInstanceCreation> creations = stand_in_.instance_creations();
  ASSERT_EQ(creations.size(), 1u);
  EXPECT_EQ(creations[0].layers, std::vector<std::string>{"VK_LAYER_KHRONOS_validation"});
  // Comparing whole vectors fixes the order too: the loader's extension comes first, then the one
  // the layer brought.
  EXPECT_EQ(creations[0].extensions,
            (std::vector<std::string>{"VK_KHR_portability_enumeration", "VK_EXT_debug_utils"}));
  EXPECT_EQ(stand_in_.Calls("vkCreateDebugUtilsMessengerEXT").size(), 1u);
}

// A refusal of either the layer or an extension leads to a second attempt without layers and
// without the extension that came from the layer. If the second attempt is refused too, Create
// gives up with null and one error line.
TEST_F(VulkanInstanceTest, RefusedLayerIsRetriedOnceWithoutLayers) {
  struct Case {
    const char* name;
    VkResult refusal;
    // How many calls in a row are refused, counted from the first vkCreateInstance. With 1 the
    // retry succeeds, with 2 it fails as well.
    std::uint32_t refusals;
    bool created;
  };
  const Case cases[] = {
      {"layer refused once", VK_ERROR_LAYER_NOT_PRESENT, 1, true},
      {"extension refused once", VK_ERROR_EXTENSION_NOT_PRESENT, 1, true},
      {"layer refused twice", VK_ERROR_LAYER_NOT_PRESENT, 2, false},
  };
  qel::test::ScopedSetting log_messages("vulkan_log_debug_messages", "true");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in_.Reset();
    capture_.Clear();
    stand_in_.SetInstanceExtensions({"VK_KHR_portability_enumeration"});
    // The injection starts at call 1 and lasts for c.refusals calls. It comes after Reset, so that
    // the count starts anew for the case.
    stand_in_.InjectResult("vkCreateInstance", 1, c.refusal, c.refusals);
    std::unique_ptr<VulkanInstance> instance = VulkanInstance::Create(false, true);
    std::vector<StandInInstanceCreation> creations = stand_in_.instance_creations();
    // Refused attempts are recorded too, so the count is 2 in all three cases, including the one
    // that ends with null. A third attempt would show up here.
    ASSERT_EQ(creations.size(), 2u);
    EXPECT_FALSE(creations[0].layers.empty());
    EXPECT_TRUE(creations[1].layers.empty());
    // The loader's own extension survives the retry. Debug utils is gone, because without the
    // layer nothing provides it.
    EXPECT_EQ(creations[1].extensions,
              std::vector<std::string>{"VK_KHR_portability_enumeration"});
    if (!c.created) {
      EXPECT_EQ(instance, nullptr);
      // The result is logged by name. The text can be fixed here because the one case that fails
      // is refused with VK_ERROR_LAYER_NOT_PRESENT.
      EXPECT_EQ(capture_.Count(spdlog::level::err,
                               "Failed to create a Vulkan instance: ErrorLayerNotPresent", "core"),
                1);
      // The instance is null in this case, and the checks below dereference it.
      continue;
    }
    ASSERT_NE(instance, nullptr);
    // The flags and function pointers must describe the attempt that succeeded. If they were left
    // over from the first one, the messenger would be created through an extension that is not
    // enabled.
    EXPECT_FALSE(instance->extensions().ext_debug_utils);
    EXPECT_EQ(instance->functions().vkCreateDebugUtilsMessengerEXT, nullptr);
    EXPECT_TRUE(stand_in_.Calls("vkCreateDebugUtilsMessengerEXT").empty());
    // The report lists what the retry passed.
    EXPECT_EQ(ReportedItems(), creations[1].extensions);
  }
}

// A layer that is not offered is not requested, so the first creation already succeeds and there
// is nothing to retry or warn about.
TEST_F(VulkanInstanceTest, MissingValidationLayerIsLeftOutSilently) {
  stand_in_.SetLayers({}, {});
  std::unique_ptr<VulkanInstance> instance = VulkanInstance::Create(false, true);
  ASSERT_NE(instance, nullptr);
  std::vector<StandInInstanceCreation> creations = stand_in_.instance_creations();
  ASSERT_EQ(creations.size(), 1u);
  EXPECT_TRUE(creations[0].layers.empty());
  for (const qel::test::CapturedLine& line : capture_.lines()) {
    // spdlog levels rise from trace to critical, so this lets trace, debug and info lines through
    // and prints the message of a line that is too severe.
    EXPECT_LT(line.level, spdlog::level::warn) << line.message;
  }
}

// Vulkan lists are read with two calls, one for the count and one for the elements, and
// VK_INCOMPLETE says that the list no longer fits the count. Both the extension list and the
// device list have to start over with a new count then.
TEST_F(VulkanInstanceTest, IncompleteFetchRestartsFromTheCount) {
  // Call 1 asks for the count, so call 2 is the fetch. Injecting at 1 would test a failed count
  // instead.
  stand_in_.InjectResult("vkEnumerateInstanceExtensionProperties", 2, VK_INCOMPLETE);
  stand_in_.InjectResult("vkEnumeratePhysicalDevices", 2, VK_INCOMPLETE);
  // Validation is left off because the extensions of a layer are enumerated through the same
  // function and would add to the 4 calls expected below.
  std::unique_ptr<VulkanInstance> instance = VulkanInstance::Create(false, false);
  ASSERT_NE(instance, nullptr);
  // Count, the refused fetch, count, fetch.
  EXPECT_EQ(stand_in_.Uses("vkEnumerateInstanceExtensionProperties"), 4u);
  EXPECT_TRUE(instance->extensions().ext_debug_utils);
  std::vector<VkPhysicalDevice> devices;
  instance->EnumeratePhysicalDevices(devices);
  EXPECT_EQ(stand_in_.Uses("vkEnumeratePhysicalDevices"), 4u);
  // One device, not two: nothing from the refused fetch may remain in the result.
  EXPECT_EQ(devices.size(), 1u);
}

// A creation can fail before the instance exists or after it. The first two cases stop before
// vkCreateInstance succeeds, so no destruction is due; the last two fail while the instance
// functions are loaded, so the new instance has to be destroyed before null is returned.
TEST_F(VulkanInstanceTest, FailuresAreLoggedOnceAndGiveNull) {
  struct Case {
    const char* name;
    // A case fails either through a hidden function or through an injected result; the member that
    // is not used is null and is skipped below.
    const char* hidden;
    const char* injected;
    // Surface functions are loaded only when a surface is wanted, so hiding one causes a failure
    // only with true here.
    bool with_surface;
    spdlog::level::level_enum level;
    const char* message;
  };
  const Case cases[] = {
      {"global entry point", "vkCreateInstance", nullptr, false, spdlog::level::err,
       "Failed to get Vulkan global function pointers via vkGetInstanceProcAddr"},
      {"extension count", nullptr, "vkEnumerateInstanceExtensionProperties", false,
       spdlog::level::warn, "Failed to get the Vulkan instance extension count"},
      {"instance entry point", "vkGetPhysicalDeviceFeatures", nullptr, false, spdlog::level::err,
       "Failed to get all Vulkan instance function pointers"},
      {"surface entry point", "vkGetPhysicalDeviceSurfaceFormatsKHR", nullptr, true,
       spdlog::level::err, "Failed to get all Vulkan instance function pointers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in_.Reset();
    capture_.Clear();
    if (c.hidden) stand_in_.HideFunction(c.hidden);
    // Unlike VK_INCOMPLETE, this error is not answered with another count: creation ends with the
    // warning in the table.
    if (c.injected) stand_in_.InjectResult(c.injected, 1, VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(VulkanInstance::Create(c.with_surface, true), nullptr);
    EXPECT_EQ(capture_.Count(c.level, c.message, "core"), 1);
    // An instance that was made is destroyed again.
    EXPECT_EQ(stand_in_.Calls("vkDestroyInstance").size(), stand_in_.Calls("vkCreateInstance").size());
  }
}

// VK_KHR_surface alone cannot make a surface for a window system; the Xlib extension is needed
// with it. Asking for a surface without it fails the creation instead of giving an instance that
// cannot present.
TEST_F(VulkanInstanceTest, SurfaceNeedsTheXlibSurfaceExtension) {
  // Debug utils is offered as well, so that the platform surface extension is what is lacking.
  stand_in_.SetInstanceExtensions({"VK_KHR_surface", "VK_EXT_debug_utils"});
  EXPECT_EQ(VulkanInstance::Create(true, true), nullptr);
  EXPECT_EQ(capture_.Count(spdlog::level::err,
                           "The Vulkan instance doesn't support surface types used by Pellin",
                           "core"),
            1);
}

// An instance made without a surface neither enables the two extensions nor fills the surface
// slots. Code that uses these function pointers must know that the instance was created with
// surface support, as they are null otherwise.
TEST_F(VulkanInstanceTest, SurfaceExtensionsOnlyWithSurface) {
  for (bool with_surface : {false, true}) {
    SCOPED_TRACE(with_surface ? "with surface" : "without surface");
    stand_in_.Reset();
    std::unique_ptr<VulkanInstance> instance = VulkanInstance::Create(with_surface, true);
    ASSERT_NE(instance, nullptr);
    std::vector<StandInInstanceCreation> creations = stand_in_.instance_creations();
    ASSERT_EQ(creations.size(), 1u);
    EXPECT_EQ(Contains(creations[0].extensions, "VK_KHR_surface"), with_surface);
    EXPECT_EQ(Contains(creations[0].extensions, "VK_KHR_xlib_surface"), with_surface);
    EXPECT_EQ(instance->extensions().khr_surface, with_surface);
    EXPECT_EQ(instance->extensions().khr_xlib_surface, with_surface);
    const VulkanInstance::Functions& functions = instance->functions();
    // The pointer is turned into a bool first, so one line checks both directions: set with a
    // surface, null without.
    EXPECT_EQ(functions.vkCreateXlibSurfaceKHR != nullptr, with_surface);
    EXPECT_EQ(functions.vkGetPhysicalDeviceXlibPresentationSupportKHR != nullptr, with_surface);
    EXPECT_EQ(functions.vkDestroySurfaceKHR != nullptr, with_surface);
    EXPECT_EQ(functions.vkGetPhysicalDeviceSurfaceCapabilitiesKHR != nullptr, with_surface);
    EXPECT_EQ(functions.vkGetPhysicalDeviceSurfaceFormatsKHR != nullptr, with_surface);
    EXPECT_EQ(functions.vkGetPhysicalDeviceSurfacePresentModesKHR != nullptr, with_surface);
    EXPECT_EQ(functions.vkGetPhysicalDeviceSurfaceSupportKHR != nullptr, with_surface);
  }
}

// The report as a user reads it, against the installed loader's own version
// as vulkaninfo prints it.
TEST_F(VulkanInstanceTest, ReportOnLavapipe) {
  std::filesystem::path vulkaninfo = qel::test::FindExecutable("vulkaninfo");
  // A missing tool fails the test instead of skipping it.
  ASSERT_FALSE(vulkaninfo.empty()) << "vulkan-tools is not installed";
  qel::test::ProcessResult info = qel::test::RunProcess(vulkaninfo, {"--summary"});
  std::smatch match;
  // The match keeps iterators into info.output, so that string must stay alive and unchanged until
  // match[1] is read below. The group takes the three numbers, so "1.3.275" would be expected in
  // the log as "Vulkan instance API version 1.3.275.".
  ASSERT_TRUE(std::regex_search(info.output, match,
                                std::regex(R"(Vulkan Instance Version: (\d+\.\d+\.\d+))")))
      << info.output;

  // Both options are on so that the report has layers as well as extensions to list.
  std::unique_ptr<VulkanInstance> instance = VulkanInstance::Create(true, true);
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(capture_.Count(spdlog::level::info,
                           "Vulkan instance API version " + match[1].str() +
                               ". Enabled layers and extensions:",
                           "core"),
            1);
  std::vector<StandInInstanceCreation> creations = stand_in_.instance_creations();
  ASSERT_EQ(creations.size(), 1u);
  EXPECT_EQ(creations[0].api_version, VK_API_VERSION_1_3);
  // The report names the layers first, then the extensions, each group in the order passed at
  // creation.
  std::vector<std::string> expected = creations[0].layers;
  expected.insert(expected.end(), creations[0].extensions.begin(), creations[0].extensions.end());
  EXPECT_EQ(ReportedItems(), expected);
  // These two checks keep the comparison above from passing on lists that lack the items the
  // options should have added.
  EXPECT_TRUE(Contains(creations[0].layers, "VK_LAYER_KHRONOS_validation"));
  EXPECT_TRUE(Contains(creations[0].extensions, "VK_KHR_xlib_surface"));
}

// Submits messages itself instead of provoking a driver, so severity, types and text are known
// exactly. A message goes from Submit through the loader to the messenger made by Create, and from
// its callback to the log.
class VulkanDebugMessageTest : public VulkanInstanceTest {
 protected:
  // Sends one message through the loader's debug utils.
  static void Submit(const VulkanInstance& instance,
                     VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                     VkDebugUtilsMessageTypeFlagsEXT types,
                     const VkDebugUtilsMessengerCallbackDataEXT& data) {
    // An extension function has to be fetched by name from the instance, which gives null when
    // debug utils is not enabled.
    auto submit = reinterpret_cast<PFN_vkSubmitDebugUtilsMessageEXT>(
        instance.functions().vkGetInstanceProcAddr(instance.instance(),
                                                   "vkSubmitDebugUtilsMessageEXT"));
    // Leaves Submit only, not the calling test, which then goes on without its message having been
    // sent.
    ASSERT_NE(submit, nullptr);
    submit(instance.instance(), severity, types, &data);
  }
};

// A line is built from the severity, the types, the id and then whichever of id name, message
// text, labels and objects are present. Missing parts leave no separator behind: with neither name
// nor text the line ends at "ID 0)".
TEST_F(VulkanDebugMessageTest, MessagesAreFormattedIntoTheGpuLog) {
  qel::test::ScopedSetting log_messages("vulkan_log_debug_messages", "true");
  // Without the validation layer: it refuses messages that only drivers send
  // (no message text), which are among the cases.
  std::unique_ptr<VulkanInstance> instance = VulkanInstance::Create(false, false);
  ASSERT_NE(instance, nullptr);

  // The callback data only points to the labels and objects, so they are declared outside the loop
  // and outlive the calls that use them.
  VkDebugUtilsLabelEXT queue_label = {VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT, nullptr, "frame",
                                      {}};
  VkDebugUtilsLabelEXT command_labels[2] = {
      {VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT, nullptr, "pass", {}},
      {VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT, nullptr, "draw", {}}};
  // One object with a name and one without, as the quoted name is left out when it is null:
  // "SwapchainKHR 0xabc0 'chain'" against "Queue 0x10".
  VkDebugUtilsObjectNameInfoEXT objects[2] = {
      {VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT, nullptr, VK_OBJECT_TYPE_SWAPCHAIN_KHR,
       0xABC0, "chain"},
      {VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT, nullptr, VK_OBJECT_TYPE_QUEUE, 0x10,
       nullptr}};
  struct Case {
    VkDebugUtilsMessageSeverityFlagBitsEXT severity;
    VkDebugUtilsMessageTypeFlagsEXT types;
    // Signed, and written in decimal: -7 appears as "ID -7".
    std::int32_t id;
    const char* id_name;
    const char* message;
    bool labels_and_objects;
    spdlog::level::level_enum level;
    const char* text;
  };
  // The severities map to spdlog as verbose to debug, info to info, warning to warn and error to
  // err. Types are listed in the order General, Validation, Performance, joined with " | ".
  const Case cases[] = {
      {VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT,
       VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT, 0, nullptr, nullptr, false,
       spdlog::level::warn, "Vulkan Warning ({ Validation }, ID 0)"},
      {VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT,
       VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT,
       -7, "VUID-Test", "the text", true, spdlog::level::err,
       "Vulkan Error ({ General | Performance }, ID -7: VUID-Test): the text (queue label 0: "
       "frame, command buffer label 0: pass, command buffer label 1: draw, object 0: "
       "SwapchainKHR 0xabc0 'chain', object 1: Queue 0x10)"},
      {VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT, VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT,
       12, nullptr, "info text", false, spdlog::level::info,
       "Vulkan Info ({ General }, ID 12): info text"},
      {VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT,
       VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
           VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
           VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT,
       3, "Name", nullptr, false, spdlog::level::debug,
       "Vulkan Verbose ({ General | Validation | Performance }, ID 3: Name)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Removes the lines logged by Create and by the previous case; the count of one line below
    // depends on it.
    capture_.Clear();
    // Starts zeroed, so a case without labels and objects has counts of 0 and null pointers.
    VkDebugUtilsMessengerCallbackDataEXT data = {};
    data.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
    data.pMessageIdName = c.id_name;
    data.messageIdNumber = c.id;
    data.pMessage = c.message;
    if (c.labels_and_objects) {
      data.queueLabelCount = 1;
      data.pQueueLabels = &queue_label;
      data.cmdBufLabelCount = 2;
      data.pCmdBufLabels = command_labels;
      data.objectCount = 2;
      data.pObjects = objects;
    }
    Submit(*instance, c.severity, c.types, data);
    std::vector<qel::test::CapturedLine> lines = capture_.lines();
    // Labels and objects belong to the same line as the message and must not be logged one by one.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].category, "gpu");
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(lines[0].message, c.text);
  }
}

// The level of the gpu category is read when the instance is created and decides which severities
// the messenger receives. Debug utils has no severity above error, so at critical or off there is
// nothing to receive and no messenger is made. The setting has to be on as well: at trace with the
// setting off there is none either.
TEST_F(VulkanDebugMessageTest, MessengerFollowsTheGpuLevelAtCreation) {
  struct Case {
    const char* name;
    bool setting;
    spdlog::level::level_enum gpu_level;
    bool messenger;
  };
  const Case cases[] = {
      {"setting off", false, spdlog::level::trace, false},
      {"gpu at critical", true, spdlog::level::critical, false},
      {"gpu off", true, spdlog::level::off, false},
      {"gpu at warn", true, spdlog::level::warn, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in_.Reset();
    capture_.Clear();
    qel::test::ScopedSetting log_messages("vulkan_log_debug_messages",
                                          c.setting ? "true" : "false");
    // Has to come before Create, which is where the level takes effect.
    qel::SetCategoryLevel(qel::log::gpu(), c.gpu_level);
    std::unique_ptr<VulkanInstance> instance = VulkanInstance::Create(false, false);
    // Opens the category again, so that a message missing later was held back by the messenger and
    // not by the logger. It stands before the assertion so that a failed creation does not leave
    // the level changed.
    qel::SetCategoryLevel(qel::log::gpu(), spdlog::level::trace);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(stand_in_.Calls("vkCreateDebugUtilsMessengerEXT").size(), c.messenger ? 1u : 0u);
    if (!c.messenger) continue;
    // Below the level at creation nothing reaches the log, even now that the
    // level is lower.
    VkDebugUtilsMessengerCallbackDataEXT data = {};
    data.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
    data.pMessage = "dropped";
    // Info is below the warn level of this case, so the messenger does not receive it; the warning
    // sent next is passed on.
    Submit(*instance, VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT,
           VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT, data);
    data.pMessage = "kept";
    Submit(*instance, VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT,
           VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT, data);
    EXPECT_EQ(capture_.Count("dropped"), 0);
    EXPECT_EQ(capture_.Count(spdlog::level::warn, "kept", "gpu"), 1);
  }
}

}  // namespace
