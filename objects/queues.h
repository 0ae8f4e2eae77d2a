// The queues of a device, registered all at once at the first queue request.
#pragma once

#include <memory>
#include <cstdint>

#include "objects/classes.h"

namespace zuv::vulkan {

std::shared_ptr<Queue> CreateQueueHandle(uint64_t handle);

void GetDeviceQueueState(VkDevice device);
void DestroyDeviceQueuesState(VkDevice device);

// The layer's own answer for a device-level name, interceptors included.
PFN_vkVoidFunction ForwardGetDeviceProcAddr(VkDevice device, const char* name);

}  // namespace zuv::vulkan
