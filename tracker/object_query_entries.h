// The entries of the object-query table and the shapes the generated ones
// share. Every entry holds a shared reference to the object it reads for the
// length of the call, so an application thread destroying the object at the
// same time cannot free it under the entry.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "include/zuv/object_query.h"
#include "objects/classes.h"
#include "objects/physical_device_translation.h"
#include "tracker/object_query.h"

namespace zuv::vulkan::query {

// The client's records mirror the layer's member for member.
::ObjectStatus ToClient(const ObjectStatus& status);
::ObjectInfo ToClient(const ObjectInfo& info);

// The registered object of type T under handle, held; null when unknown or
// of another type. What no open section can see any more is released first,
// whichever thread keeps it, so that a client reads the model as it stands.
template <typename T>
std::shared_ptr<T> Hold(uint64_t handle) {
    epoch::ReleaseUnseen();
    return GetHandleRegistry().FindSharedAs<T>(handle);
}
std::shared_ptr<TypelessHandle> HoldAny(uint64_t handle);

// The object's status as if the entry held no reference of its own.
::ObjectStatus StatusOfHeld(const TypelessHandle& object);

inline uint64_t HandleOf(const TypelessHandle* object) { return object ? object->GetHandle() : 0; }

// Entries 0 to 38: the top level of one stored structure.
template <typename T, typename Info, typename Owner>
::ObjectStatus CreateInfoOf(uint64_t handle, Info* pInfo, Info (Owner::*getter)() const) {
    if (!pInfo) return {};
    const std::shared_ptr<T> object = Hold<T>(handle);
    if (!object) {
        std::memset(static_cast<void*>(pInfo), 0, sizeof(Info));
        return {};
    }
    *pInfo = (static_cast<const Owner&>(*object).*getter)();
    return StatusOfHeld(*object);
}

template <typename Info>
::ObjectStatus UntrackedCreateInfo(Info* pInfo) {
    if (pInfo) std::memset(static_cast<void*>(pInfo), 0, sizeof(Info));
    return {};
}

// Entries 39 to 75: the parent's handle, 0 when the object has none.
template <typename T>
::ObjectStatus ParentOf(uint64_t handle, uint64_t* pParent) {
    const std::shared_ptr<T> object = Hold<T>(handle);
    if (!object) return {};
    if (pParent) *pParent = HandleOf(object->GetParent());
    return StatusOfHeld(*object);
}

// A parent that is a physical device, given as the client's handle.
template <typename T>
::ObjectStatus ClientParentOf(uint64_t handle, uint64_t* pParent) {
    const std::shared_ptr<T> object = Hold<T>(handle);
    if (!object) return {};
    if (pParent) {
        const uint64_t own = HandleOf(object->GetParent());
        *pParent = own ? TranslateOwnToClientPhysicalDevice(own) : 0;
    }
    return StatusOfHeld(*object);
}

::ObjectStatus ParentOfClientPhysicalDevice(uint64_t clientHandle, uint64_t* pParent);

inline ::ObjectStatus UntrackedParent() { return {}; }

// The entries written by hand.
::ObjectStatus QuerySwapchainDevice(VkSwapchainKHR swapchain, VkDevice* pDevice);
::ObjectStatus QuerySwapchainAcquireInfo(VkSwapchainKHR swapchain, uint32_t* pCount, uint32_t* pImageIndices,
                                         VkSemaphore* pSemaphores, VkFence* pFences);
::ObjectStatus QueryBufferMemoryBinding(VkBuffer buffer, VkDeviceMemory* pMemory, VkDeviceSize* pOffset);
::ObjectStatus QueryImageMemoryBinding(VkImage image, VkDeviceMemory* pMemory, VkDeviceSize* pOffset);
::ObjectStatus QueryMemoryMapping(VkDeviceMemory memory, VkDeviceSize* pOffset, VkDeviceSize* pSize, void** ppData);
::ObjectStatus QueryImageLayout(VkImage image, const VkImageSubresource* pSubresource, VkImageLayout* pLayout);
::ObjectStatus QueryCommandPoolBuffers(VkCommandPool commandPool, uint32_t* pCount, VkCommandBuffer* pCommandBuffers);
::ObjectStatus QueryCommandBufferCommands(VkCommandBuffer commandBuffer, PFN_CmdExportCallback callback,
                                          uint64_t userData);
::ObjectStatus QueryCommandBufferState(VkCommandBuffer commandBuffer, uint32_t* pState,
                                       VkCommandBufferBeginInfo* pBeginInfo);
::ObjectStatus QueryDescriptorSetLayout(VkDescriptorSet descriptorSet, VkDescriptorSetLayout* pLayout);
::ObjectStatus QueryDescriptorPoolSets(VkDescriptorPool descriptorPool, uint32_t* pCount,
                                       VkDescriptorSet* pDescriptorSets);
::ObjectStatus QueryDescriptorSetBindings(VkDescriptorSet descriptorSet, PFN_DescriptorBindingCallback callback,
                                          uint64_t userData);
::ObjectStatus QuerySemaphoreSignaled(VkSemaphore semaphore, uint32_t* pSignaled);
void QueryCorrelatePhysicalDevices(VkInstance instance, uint32_t count, const VkPhysicalDevice* pPhysicalDevices,
                                   const VkPhysicalDeviceProperties* pProperties);
void QueryEnumerateObjects(PFN_ObjectInfoCallback callback, uint64_t userData);
::ObjectStatus QueryForEachReference(VkObjectType objectType, uint64_t handle, PFN_ObjectInfoCallback callback,
                                     uint64_t userData);
::ObjectStatus QueryForEachChild(VkObjectType objectType, uint64_t handle, PFN_ObjectInfoCallback callback,
                                 uint64_t userData);
void ResetMemoryModified(VkDeviceMemory memory);
::ObjectStatus QueryMemoryModified(VkDeviceMemory memory, uint32_t* pModified);
void QueryIgnoredStrings(const char* text, const char* name);
void QueryStopTracking();
void QueryResumeTracking();

}  // namespace zuv::vulkan::query
