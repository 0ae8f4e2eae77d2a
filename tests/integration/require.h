// The programs' way out when a Vulkan call of their own fails: main returns 1.
#pragma once

#include <cstdio>

#define REQUIRE(call)                                                                \
    do {                                                                             \
        const VkResult result_ = (call);                                             \
        if (result_ != VK_SUCCESS) {                                                 \
            std::printf("FAIL: %s returned %d\n", #call, static_cast<int>(result_)); \
            return 1;                                                                \
        }                                                                            \
    } while (0)
