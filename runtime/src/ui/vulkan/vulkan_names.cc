/*
 * Turns Vulkan enumeration values into readable text, mainly for log messages. Results are looked
 * up in a local table, which also covers codes newer than the installed headers, while object
 * types and driver identifiers go through the Vulkan C++ bindings. A result without a name still
 * produces text containing its number, so callers need no special case.
 */
#include "qel/ui/vulkan/vulkan_names.h"

#include <array>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

// The C++ bindings' to_string of object types and driver identifiers; only
// enumerations are used, so no Vulkan function is referenced.
#define VULKAN_HPP_DISPATCH_LOADER_DYNAMIC 1
#define VULKAN_HPP_NO_EXCEPTIONS
#include <vulkan/vulkan.hpp>

namespace qel::ui::vulkan {

namespace {

// Results the log names. The installed headers predate a few of them; those
// carry their registry values.
constexpr VkResult kPipelineBinaryMissingKHR = static_cast<VkResult>(1000483000);
// Vulkan gives errors negative values and other codes non-negative ones. This value and the one
// above it differ only in sign, so dropping the minus would make the lookup return the wrong name.
constexpr VkResult kErrorNotEnoughSpaceKHR = static_cast<VkResult>(-1000483000);
constexpr VkResult kIncompatibleShaderBinaryEXT = static_cast<VkResult>(1000482000);
constexpr VkResult kErrorInvalidVideoStdParametersKHR = static_cast<VkResult>(-1000299000);
constexpr VkResult kErrorPresentTimingQueueFullEXT = static_cast<VkResult>(-1000208000);

// The size is written out and must follow the entries. One entry too many does not compile, while
// one too few leaves a trailing element with value 0 and a null name. Names follow the enumerators
// without their VK prefix; a few, such as ErrorValidationFailed and ErrorNotPermitted, also drop
// the extension suffix.
constexpr std::array<std::pair<VkResult, const char*>, 50> kResultNames = {{
    {VK_SUCCESS, "Success"},
    {VK_NOT_READY, "NotReady"},
    {VK_TIMEOUT, "Timeout"},
    {VK_EVENT_SET, "EventSet"},
    {VK_EVENT_RESET, "EventReset"},
    {VK_INCOMPLETE, "Incomplete"},
    {VK_ERROR_OUT_OF_HOST_MEMORY, "ErrorOutOfHostMemory"},
    {VK_ERROR_OUT_OF_DEVICE_MEMORY, "ErrorOutOfDeviceMemory"},
    {VK_ERROR_INITIALIZATION_FAILED, "ErrorInitializationFailed"},
    {VK_ERROR_DEVICE_LOST, "ErrorDeviceLost"},
    {VK_ERROR_MEMORY_MAP_FAILED, "ErrorMemoryMapFailed"},
    {VK_ERROR_LAYER_NOT_PRESENT, "ErrorLayerNotPresent"},
    {VK_ERROR_EXTENSION_NOT_PRESENT, "ErrorExtensionNotPresent"},
    {VK_ERROR_FEATURE_NOT_PRESENT, "ErrorFeatureNotPresent"},
    {VK_ERROR_INCOMPATIBLE_DRIVER, "ErrorIncompatibleDriver"},
    {VK_ERROR_TOO_MANY_OBJECTS, "ErrorTooManyObjects"},
    {VK_ERROR_FORMAT_NOT_SUPPORTED, "ErrorFormatNotSupported"},
    {VK_ERROR_FRAGMENTED_POOL, "ErrorFragmentedPool"},
    {VK_ERROR_UNKNOWN, "ErrorUnknown"},
    {VK_ERROR_VALIDATION_FAILED_EXT, "ErrorValidationFailed"},
    {VK_ERROR_OUT_OF_POOL_MEMORY, "ErrorOutOfPoolMemory"},
    {VK_ERROR_INVALID_EXTERNAL_HANDLE, "ErrorInvalidExternalHandle"},
    {VK_ERROR_FRAGMENTATION, "ErrorFragmentation"},
    {VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS, "ErrorInvalidOpaqueCaptureAddress"},
    {VK_PIPELINE_COMPILE_REQUIRED, "PipelineCompileRequired"},
    {VK_ERROR_NOT_PERMITTED_KHR, "ErrorNotPermitted"},
    {VK_ERROR_SURFACE_LOST_KHR, "ErrorSurfaceLostKHR"},
    {VK_ERROR_NATIVE_WINDOW_IN_USE_KHR, "ErrorNativeWindowInUseKHR"},
    {VK_SUBOPTIMAL_KHR, "SuboptimalKHR"},
    {VK_ERROR_OUT_OF_DATE_KHR, "ErrorOutOfDateKHR"},
    {VK_ERROR_INCOMPATIBLE_DISPLAY_KHR, "ErrorIncompatibleDisplayKHR"},
    {VK_ERROR_INVALID_SHADER_NV, "ErrorInvalidShaderNV"},
    {VK_ERROR_IMAGE_USAGE_NOT_SUPPORTED_KHR, "ErrorImageUsageNotSupportedKHR"},
    {VK_ERROR_VIDEO_PICTURE_LAYOUT_NOT_SUPPORTED_KHR, "ErrorVideoPictureLayoutNotSupportedKHR"},
    {VK_ERROR_VIDEO_PROFILE_OPERATION_NOT_SUPPORTED_KHR,
     "ErrorVideoProfileOperationNotSupportedKHR"},
    {VK_ERROR_VIDEO_PROFILE_FORMAT_NOT_SUPPORTED_KHR, "ErrorVideoProfileFormatNotSupportedKHR"},
    {VK_ERROR_VIDEO_PROFILE_CODEC_NOT_SUPPORTED_KHR, "ErrorVideoProfileCodecNotSupportedKHR"},
    {VK_ERROR_VIDEO_STD_VERSION_NOT_SUPPORTED_KHR, "ErrorVideoStdVersionNotSupportedKHR"},
    {VK_ERROR_INVALID_DRM_FORMAT_MODIFIER_PLANE_LAYOUT_EXT,
     "ErrorInvalidDrmFormatModifierPlaneLayoutEXT"},
    {kErrorPresentTimingQueueFullEXT, "ErrorPresentTimingQueueFullEXT"},
    {VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT, "ErrorFullScreenExclusiveModeLostEXT"},
    {VK_THREAD_IDLE_KHR, "ThreadIdleKHR"},
    {VK_THREAD_DONE_KHR, "ThreadDoneKHR"},
    {VK_OPERATION_DEFERRED_KHR, "OperationDeferredKHR"},
    {VK_OPERATION_NOT_DEFERRED_KHR, "OperationNotDeferredKHR"},
    {kErrorInvalidVideoStdParametersKHR, "ErrorInvalidVideoStdParametersKHR"},
    {VK_ERROR_COMPRESSION_EXHAUSTED_EXT, "ErrorCompressionExhaustedEXT"},
    {kIncompatibleShaderBinaryEXT, "IncompatibleShaderBinaryEXT"},
    {kPipelineBinaryMissingKHR, "PipelineBinaryMissingKHR"},
    {kErrorNotEnoughSpaceKHR, "ErrorNotEnoughSpaceKHR"},
}};

}  // namespace

// Prints lowercase hexadecimal without a prefix, so 26 becomes "invalid ( 1a )".
std::string InvalidValueName(std::uint32_t value) { return fmt::format("invalid ( {:x} )", value); }

// Scans the table from the start and returns the first match. The linear search is short, with at
// most 50 comparisons.
std::string ResultName(VkResult result) {
  for (const auto& [value, name] : kResultNames) {
    if (value == result) return name;
  }
  // The cast shows a negative code as its 32-bit two's complement: an unlisted -100 appears as
  // "invalid ( ffffff9c )".
  return InvalidValueName(static_cast<std::uint32_t>(result));
}

// The C and C++ enumerations share their values, so the cast only changes the type. Which names
// are known depends on the installed headers; for other values the bindings supply their own
// placeholder text instead of InvalidValueName.
std::string ObjectTypeName(VkObjectType type) {
  return ::vk::to_string(static_cast<::vk::ObjectType>(type));
}

// Works like ObjectTypeName: a driver newer than the headers gets placeholder text, not an error.
std::string DriverIdName(VkDriverId driver_id) {
  return ::vk::to_string(static_cast<::vk::DriverId>(driver_id));
}

}  // namespace qel::ui::vulkan
