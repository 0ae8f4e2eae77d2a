// Compiled into every build: against the system's own <windows.h> on Windows,
// against the stand-in in platform/win32 elsewhere. The Windows build thereby
// checks each claim the stand-in makes about the Windows x64 types, the Win32
// structures the layer copies and the Win32 commands it intercepts.
#include <cstddef>
#include <type_traits>

#include "layer/generated/interceptors.h"
#include "platform/vulkan.h"

namespace {

static_assert(std::is_pointer_v<HANDLE> && sizeof(HANDLE) == 8 && alignof(HANDLE) == 8);
static_assert(std::is_pointer_v<HINSTANCE> && std::is_pointer_v<HWND> && std::is_pointer_v<HMONITOR>);
static_assert(sizeof(HINSTANCE) == 8 && sizeof(HWND) == 8 && sizeof(HMONITOR) == 8);
// Distinct types, so that one cannot stand where another is expected.
static_assert(!std::is_same_v<HINSTANCE, HWND> && !std::is_same_v<HWND, HMONITOR> &&
              !std::is_same_v<HINSTANCE, HMONITOR>);
static_assert(std::is_integral_v<DWORD> && std::is_unsigned_v<DWORD> && sizeof(DWORD) == 4 && alignof(DWORD) == 4);
// wchar_t is 2 bytes on Windows and 4 elsewhere; the layer only copies the pointer.
static_assert(std::is_same_v<LPCWSTR, const wchar_t*>);
static_assert(std::is_class_v<SECURITY_ATTRIBUTES>);

// Size and alignment of each Win32 structure, as on Windows x64.
#define ZUV_WIN32_STRUCT(type, size, align) static_assert(sizeof(type) == (size) && alignof(type) == (align), #type);
ZUV_WIN32_STRUCT(VkWin32SurfaceCreateInfoKHR, 40, 8)
ZUV_WIN32_STRUCT(VkImportMemoryWin32HandleInfoKHR, 40, 8)
ZUV_WIN32_STRUCT(VkExportMemoryWin32HandleInfoKHR, 40, 8)
ZUV_WIN32_STRUCT(VkMemoryWin32HandlePropertiesKHR, 24, 8)
ZUV_WIN32_STRUCT(VkMemoryGetWin32HandleInfoKHR, 32, 8)
ZUV_WIN32_STRUCT(VkWin32KeyedMutexAcquireReleaseInfoKHR, 72, 8)
ZUV_WIN32_STRUCT(VkImportSemaphoreWin32HandleInfoKHR, 48, 8)
ZUV_WIN32_STRUCT(VkExportSemaphoreWin32HandleInfoKHR, 40, 8)
ZUV_WIN32_STRUCT(VkD3D12FenceSubmitInfoKHR, 48, 8)
ZUV_WIN32_STRUCT(VkSemaphoreGetWin32HandleInfoKHR, 32, 8)
ZUV_WIN32_STRUCT(VkImportFenceWin32HandleInfoKHR, 48, 8)
ZUV_WIN32_STRUCT(VkExportFenceWin32HandleInfoKHR, 40, 8)
ZUV_WIN32_STRUCT(VkFenceGetWin32HandleInfoKHR, 32, 8)
ZUV_WIN32_STRUCT(VkImportMemoryWin32HandleInfoNV, 32, 8)
ZUV_WIN32_STRUCT(VkExportMemoryWin32HandleInfoNV, 32, 8)
ZUV_WIN32_STRUCT(VkWin32KeyedMutexAcquireReleaseInfoNV, 72, 8)
ZUV_WIN32_STRUCT(VkSurfaceFullScreenExclusiveInfoEXT, 24, 8)
ZUV_WIN32_STRUCT(VkSurfaceCapabilitiesFullScreenExclusiveEXT, 24, 8)
ZUV_WIN32_STRUCT(VkSurfaceFullScreenExclusiveWin32InfoEXT, 24, 8)
#undef ZUV_WIN32_STRUCT

// Where the members of Windows types lie.
#define ZUV_WIN32_MEMBER(type, member, offset) static_assert(offsetof(type, member) == (offset), #type "::" #member);
ZUV_WIN32_MEMBER(VkWin32SurfaceCreateInfoKHR, hinstance, 24)
ZUV_WIN32_MEMBER(VkWin32SurfaceCreateInfoKHR, hwnd, 32)
ZUV_WIN32_MEMBER(VkImportMemoryWin32HandleInfoKHR, handle, 24)
ZUV_WIN32_MEMBER(VkImportMemoryWin32HandleInfoKHR, name, 32)
ZUV_WIN32_MEMBER(VkExportMemoryWin32HandleInfoKHR, pAttributes, 16)
ZUV_WIN32_MEMBER(VkExportMemoryWin32HandleInfoKHR, dwAccess, 24)
ZUV_WIN32_MEMBER(VkExportMemoryWin32HandleInfoKHR, name, 32)
ZUV_WIN32_MEMBER(VkImportSemaphoreWin32HandleInfoKHR, handle, 32)
ZUV_WIN32_MEMBER(VkImportSemaphoreWin32HandleInfoKHR, name, 40)
ZUV_WIN32_MEMBER(VkExportSemaphoreWin32HandleInfoKHR, pAttributes, 16)
ZUV_WIN32_MEMBER(VkExportSemaphoreWin32HandleInfoKHR, dwAccess, 24)
ZUV_WIN32_MEMBER(VkExportSemaphoreWin32HandleInfoKHR, name, 32)
ZUV_WIN32_MEMBER(VkImportFenceWin32HandleInfoKHR, handle, 32)
ZUV_WIN32_MEMBER(VkImportFenceWin32HandleInfoKHR, name, 40)
ZUV_WIN32_MEMBER(VkExportFenceWin32HandleInfoKHR, pAttributes, 16)
ZUV_WIN32_MEMBER(VkExportFenceWin32HandleInfoKHR, dwAccess, 24)
ZUV_WIN32_MEMBER(VkExportFenceWin32HandleInfoKHR, name, 32)
ZUV_WIN32_MEMBER(VkImportMemoryWin32HandleInfoNV, handle, 24)
ZUV_WIN32_MEMBER(VkExportMemoryWin32HandleInfoNV, pAttributes, 16)
ZUV_WIN32_MEMBER(VkExportMemoryWin32HandleInfoNV, dwAccess, 24)
ZUV_WIN32_MEMBER(VkSurfaceFullScreenExclusiveWin32InfoEXT, hmonitor, 16)
#undef ZUV_WIN32_MEMBER

// The interceptors of the Win32 commands have the header's prototypes, calling
// convention included: the name map hands them out cast to PFN_vkVoidFunction.
#define ZUV_WIN32_COMMAND(name) \
    static_assert(std::is_same_v<decltype(&zuv::vulkan::layer::Intercept##name), PFN_vk##name>, "vk" #name);
ZUV_WIN32_COMMAND(CreateWin32SurfaceKHR)
ZUV_WIN32_COMMAND(GetPhysicalDeviceWin32PresentationSupportKHR)
ZUV_WIN32_COMMAND(GetMemoryWin32HandleKHR)
ZUV_WIN32_COMMAND(GetMemoryWin32HandlePropertiesKHR)
ZUV_WIN32_COMMAND(ImportSemaphoreWin32HandleKHR)
ZUV_WIN32_COMMAND(GetSemaphoreWin32HandleKHR)
ZUV_WIN32_COMMAND(ImportFenceWin32HandleKHR)
ZUV_WIN32_COMMAND(GetFenceWin32HandleKHR)
ZUV_WIN32_COMMAND(GetMemoryWin32HandleNV)
ZUV_WIN32_COMMAND(GetPhysicalDeviceSurfacePresentModes2EXT)
ZUV_WIN32_COMMAND(AcquireFullScreenExclusiveModeEXT)
ZUV_WIN32_COMMAND(ReleaseFullScreenExclusiveModeEXT)
ZUV_WIN32_COMMAND(GetDeviceGroupSurfacePresentModes2EXT)
ZUV_WIN32_COMMAND(AcquireWinrtDisplayNV)
ZUV_WIN32_COMMAND(GetWinrtDisplayNV)
#undef ZUV_WIN32_COMMAND

}  // namespace
