#pragma once

// The Vulkan API as this system uses it: types, constants and function
// pointer types only. No Vulkan function is linked; every call goes through
// the entry-point tables of VulkanInstance and VulkanDevice, filled from the
// loader that VulkanInstance loads at run time.
//
// Include this header instead of <vulkan/vulkan.h> so that every file sees
// the same declarations, including the Xlib surface extension's.

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan_core.h>

// The Xlib surface extension names three Xlib types. They are declared here
// exactly as Xlib declares them (an identical typedef may be repeated), so
// that this header does not bring in Xlib and its macros (None, Bool,
// Status, Success...).
typedef struct _XDisplay Display;
typedef unsigned long XID;
typedef XID Window;
typedef unsigned long VisualID;
#include <vulkan/vulkan_xlib.h>
