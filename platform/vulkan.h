// The one way the layer includes Vulkan: the Win32 and provisional definitions
// are enabled on the compiler command line, and vk_layer.h needs the platform
// headers read before it.
#pragma once

#if !defined(VK_USE_PLATFORM_WIN32_KHR) || !defined(VK_ENABLE_BETA_EXTENSIONS)
#error "build with VK_USE_PLATFORM_WIN32_KHR and VK_ENABLE_BETA_EXTENSIONS defined"
#endif

#include <vulkan/vulkan.h>
#include <vulkan/vk_layer.h>

// windows.h makes CopyMemory a macro; the copies' memory interface has that name.
#ifdef CopyMemory
#undef CopyMemory
#endif
