// Memory binding of buffers and images, and the mapping of device memory.
#pragma once

#include "objects/classes.h"

namespace zuv::vulkan {

// Bind only when both objects are known; the device is not used.
void BindBufferMemoryState(VkDevice device, VkBuffer buffer, VkDeviceMemory memory, VkDeviceSize memoryOffset);
void BindImageMemoryState(VkDevice device, VkImage image, VkDeviceMemory memory, VkDeviceSize memoryOffset);

void MapMemoryState(VkDevice device, VkDeviceMemory memory, VkDeviceSize offset, VkDeviceSize size,
                    VkMemoryMapFlags flags, void** ppData);
void UnmapMemoryState(VkDevice device, VkDeviceMemory memory);

}  // namespace zuv::vulkan
