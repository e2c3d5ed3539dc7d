/*
 * Pins the text that Vulkan results, object types and driver ids get in the log, including values
 * the installed headers have no name for. Each function takes the enum value alone, so the tables
 * need no Vulkan instance or device.
 */
#include <gtest/gtest.h>

#include <string>

#include "qel/ui/vulkan/vulkan_names.h"

namespace {

using namespace qel::ui::vulkan;

// An unnamed negative value wraps around in 32 bits: -14 becomes 4294967296 - 14, which is
// fffffff2.
TEST(VulkanNames, ResultsAreNamedAsTheLogWritesThem) {
  struct Case {
    VkResult result;
    const char* name;
  };
  const Case cases[] = {
      {VK_SUCCESS, "Success"},
      {VK_ERROR_MEMORY_MAP_FAILED, "ErrorMemoryMapFailed"},
      {VK_ERROR_UNKNOWN, "ErrorUnknown"},
      // Core names without the vendor tag the installed headers still carry.
      {VK_ERROR_VALIDATION_FAILED_EXT, "ErrorValidationFailed"},
      {VK_ERROR_NOT_PERMITTED_KHR, "ErrorNotPermitted"},
      {VK_SUBOPTIMAL_KHR, "SuboptimalKHR"},
      {VK_ERROR_OUT_OF_DATE_KHR, "ErrorOutOfDateKHR"},
      {VK_ERROR_INVALID_SHADER_NV, "ErrorInvalidShaderNV"},
      {VK_ERROR_COMPRESSION_EXHAUSTED_EXT, "ErrorCompressionExhaustedEXT"},
      // Newer than the installed headers.
      {static_cast<VkResult>(1000483000), "PipelineBinaryMissingKHR"},
      {static_cast<VkResult>(-1000483000), "ErrorNotEnoughSpaceKHR"},
      {static_cast<VkResult>(1000482000), "IncompatibleShaderBinaryEXT"},
      {static_cast<VkResult>(-1000299000), "ErrorInvalidVideoStdParametersKHR"},
      {static_cast<VkResult>(-1000208000), "ErrorPresentTimingQueueFullEXT"},
      // Unnamed values as unsigned 32-bit hexadecimal.
      {static_cast<VkResult>(-14), "invalid ( fffffff2 )"},
      {static_cast<VkResult>(6), "invalid ( 6 )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the text only as long as ResultName returns a string type; two plain char pointers
    // would be compared by address.
    EXPECT_EQ(ResultName(c.result), c.name);
  }
}

// The enum prefix is dropped and the words are joined, while a tag such as KHR keeps its capitals.
// The fallback is hexadecimal here too: 77 is 4 * 16 + 13, so "4d".
TEST(VulkanNames, ObjectTypesAndDriversAsTheBindingsSpellThem) {
  EXPECT_EQ(ObjectTypeName(VK_OBJECT_TYPE_SWAPCHAIN_KHR), "SwapchainKHR");
  EXPECT_EQ(ObjectTypeName(VK_OBJECT_TYPE_PHYSICAL_DEVICE), "PhysicalDevice");
  EXPECT_EQ(ObjectTypeName(static_cast<VkObjectType>(77)), "invalid ( 4d )");
  EXPECT_EQ(DriverIdName(VK_DRIVER_ID_MESA_LLVMPIPE), "MesaLlvmpipe");
  EXPECT_EQ(DriverIdName(VK_DRIVER_ID_NVIDIA_PROPRIETARY), "NvidiaProprietary");
  EXPECT_EQ(DriverIdName(static_cast<VkDriverId>(0)), "invalid ( 0 )");
}

}  // namespace
