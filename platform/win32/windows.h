// Stand-in for the seven Windows types that the Win32 Vulkan structures and
// prototypes use, so that they compile on other systems with Windows x64
// layouts. The folder is only on the include path when not building for Windows.
#pragma once

#include <cstdint>

typedef void* HANDLE;
typedef struct HINSTANCE__* HINSTANCE;
typedef struct HWND__* HWND;
typedef struct HMONITOR__* HMONITOR;
typedef std::uint32_t DWORD;  // 32 bits as on Windows; unsigned long is 64 here
typedef const wchar_t* LPCWSTR;
typedef struct _SECURITY_ATTRIBUTES SECURITY_ATTRIBUTES;
