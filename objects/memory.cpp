/*
 * Carries memory binding and mapping over to the shadow objects by handle; an unknown handle
 * changes nothing.
 */
#include "objects/memory.h"

namespace zuv::vulkan {
namespace {

// Resource sets the type the lookup demands, so a handle of another type counts as unknown. The
// pointers found carry no ownership: the caller needs a ReadGuard, or another owner, for the whole
// call.
template <typename Resource, typename VulkanHandle>
void BindState(VulkanHandle resource, VkDeviceMemory memory, VkDeviceSize memoryOffset) {
    Resource* found = FindHandleAs<Resource>(resource);
    DeviceMemory* bound = FindHandleAs<DeviceMemory>(memory);
    if (found && bound) found->BindMemory(bound, memoryOffset);
}

}  // namespace

void BindBufferMemoryState(VkDevice, VkBuffer buffer, VkDeviceMemory memory, VkDeviceSize memoryOffset) {
    BindState<Buffer>(buffer, memory, memoryOffset);
}

void BindImageMemoryState(VkDevice, VkImage image, VkDeviceMemory memory, VkDeviceSize memoryOffset) {
    BindState<Image>(image, memory, memoryOffset);
}

void MapMemoryState(VkDevice, VkDeviceMemory memory, VkDeviceSize offset, VkDeviceSize size, VkMemoryMapFlags,
                    void** ppData) {
    // Passes on the mapped address itself, not the place where the caller keeps it.
    if (DeviceMemory* found = FindHandleAs<DeviceMemory>(memory)) found->Map(offset, size, ppData ? *ppData : nullptr);
}

void UnmapMemoryState(VkDevice, VkDeviceMemory memory) {
    if (DeviceMemory* found = FindHandleAs<DeviceMemory>(memory)) found->Unmap();
}

}  // namespace zuv::vulkan
