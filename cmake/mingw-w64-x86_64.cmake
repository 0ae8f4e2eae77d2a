# Cross build for Windows on x86-64 with MinGW-w64 (Debian: g++-mingw-w64-x86-64-posix).
# The posix-threads compilers: the layer uses std::mutex, std::thread in tests and thread_local.
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DZUV_VULKAN_INCLUDE_DIR=<a folder holding only vulkan/ and vk_video/>
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZUV_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZUV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZUV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZUV_MINGW_TRIPLE}-windres)

# Headers and libraries come from the MinGW sysroot only, never from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${ZUV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the test programs under Wine when it is installed.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(ZUV_WINE NAMES wine64 wine HINTS /usr/lib/wine)
  if(ZUV_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ZUV_WINE})
  endif()
endif()
