// The overrides of submission and presentation, queues, physical devices,
// swapchain images and acquisitions, debug names and descriptor updates.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>

#include "commands/command_buffer.h"
#include "objects/classes.h"
#include "objects/descriptors.h"
#include "objects/physical_devices.h"
#include "objects/queues.h"
#include "objects/swapchains.h"
#include "tracker/state_tracker.h"

namespace zuv::vulkan {

namespace {

// Shared by submission and presentation, which pass 0 for the semaphores they wait on and 1 for
// those they signal. A null array is skipped whatever the count, and a handle that finds no
// Semaphore is passed over without stopping the loop. FindHandleAs returns a raw pointer, and both
// callers hold a ReadGuard around this call.
void SetSignaled(uint32_t count, const VkSemaphore* semaphores, int32_t value) {
    if (semaphores == nullptr) return;
    for (uint32_t i = 0; i < count; ++i) {
        if (Semaphore* semaphore = FindHandleAs<Semaphore>(semaphores[i])) semaphore->SetSignaled(value);
    }
}

// The object types a debug name may be given to, in ascending order.
constexpr VkObjectType kNameableTypes[] = {
    VK_OBJECT_TYPE_INSTANCE,
    VK_OBJECT_TYPE_PHYSICAL_DEVICE,
    VK_OBJECT_TYPE_DEVICE,
    VK_OBJECT_TYPE_QUEUE,
    VK_OBJECT_TYPE_SEMAPHORE,
    VK_OBJECT_TYPE_COMMAND_BUFFER,
    VK_OBJECT_TYPE_FENCE,
    VK_OBJECT_TYPE_DEVICE_MEMORY,
    VK_OBJECT_TYPE_BUFFER,
    VK_OBJECT_TYPE_IMAGE,
    VK_OBJECT_TYPE_EVENT,
    VK_OBJECT_TYPE_QUERY_POOL,
    VK_OBJECT_TYPE_BUFFER_VIEW,
    VK_OBJECT_TYPE_IMAGE_VIEW,
    VK_OBJECT_TYPE_SHADER_MODULE,
    VK_OBJECT_TYPE_PIPELINE_CACHE,
    VK_OBJECT_TYPE_PIPELINE_LAYOUT,
    VK_OBJECT_TYPE_RENDER_PASS,
    VK_OBJECT_TYPE_PIPELINE,
    VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT,
    VK_OBJECT_TYPE_SAMPLER,
    VK_OBJECT_TYPE_DESCRIPTOR_POOL,
    VK_OBJECT_TYPE_DESCRIPTOR_SET,
    VK_OBJECT_TYPE_FRAMEBUFFER,
    VK_OBJECT_TYPE_COMMAND_POOL,
    VK_OBJECT_TYPE_SURFACE_KHR,
    VK_OBJECT_TYPE_SWAPCHAIN_KHR,
    VK_OBJECT_TYPE_DISPLAY_KHR,
    VK_OBJECT_TYPE_DISPLAY_MODE_KHR,
    VK_OBJECT_TYPE_DEBUG_REPORT_CALLBACK_EXT,
    VK_OBJECT_TYPE_DESCRIPTOR_UPDATE_TEMPLATE,
    VK_OBJECT_TYPE_DEBUG_UTILS_MESSENGER_EXT,
    VK_OBJECT_TYPE_ACCELERATION_STRUCTURE_KHR,
    VK_OBJECT_TYPE_SAMPLER_YCBCR_CONVERSION,
    VK_OBJECT_TYPE_VALIDATION_CACHE_EXT,
    VK_OBJECT_TYPE_ACCELERATION_STRUCTURE_NV,
    VK_OBJECT_TYPE_PERFORMANCE_CONFIGURATION_INTEL,
    VK_OBJECT_TYPE_DEFERRED_OPERATION_KHR,
    VK_OBJECT_TYPE_INDIRECT_COMMANDS_LAYOUT_NV,
    VK_OBJECT_TYPE_PRIVATE_DATA_SLOT_EXT,
};

// Runs at compile time for the static_assert below. Each entry is compared with the one before it,
// so the index starts at 1.
constexpr bool Ascending() {
    for (std::size_t i = 1; i < std::size(kNameableTypes); ++i) {
        // The test is strict, so a type listed twice fails just as one out of place does: for
        // values 3, 5, 5 the second pair gives 5 >= 5 and the result is false.
        if (kNameableTypes[i - 1] >= kNameableTypes[i]) return false;
    }
    return true;
}
// The order is that of the numeric enum values. A new entry has to go where its value falls, not
// at the end; extension types have values far above the core ones. An entry out of order stops the
// build here rather than making a lookup miss at run time.
static_assert(Ascending(), "the nameable types are searched by bisection");

// Needs the strict order asserted above. A type missing from the table, such as one added by a
// newer extension, gives false, and its name is then dropped by OnSetDebugUtilsObjectName.
bool IsNameable(VkObjectType type) {
    return std::binary_search(std::begin(kNameableTypes), std::end(kNameableTypes), type);
}

}  // namespace

void OnSetDebugUtilsObjectName(const VkDebugUtilsObjectNameInfoEXT* pNameInfo) {
    // The null test on the structure has to stay first, as the tests after it read its fields. The
    // table search comes last, after the cheaper comparisons.
    if (pNameInfo == nullptr || pNameInfo->objectType == VK_OBJECT_TYPE_UNKNOWN || pNameInfo->objectHandle == 0 ||
        pNameInfo->pObjectName == nullptr || !IsNameable(pNameInfo->objectType)) {
        return;
    }
    // Any registered object takes the name; its own type is not compared.
    if (const auto object = GetHandleRegistry().FindShared(pNameInfo->objectHandle)) {
        // This path takes no ReadGuard, unlike the handlers that use FindHandleAs. The result of
        // FindShared is kept in a local for the whole of this call instead.
        object->SetName(pNameInfo->pObjectName);
    }
}

namespace {

// Handed on whatever the result: a failed submission may still have run.
void SubmitStep(uint32_t submitCount, const VkSubmitInfo* pSubmits) {
    // Lives to the end of the function, so it covers both the lookups and the calls made through
    // the raw pointers they return.
    const HandleRegistry::ReadGuard guard;
    for (uint32_t i = 0; i < submitCount; ++i) {
        const VkSubmitInfo& submit = pSubmits[i];
        if (submit.pCommandBuffers != nullptr) {
            for (uint32_t j = 0; j < submit.commandBufferCount; ++j) {
                // A command buffer that is not found is skipped, and the rest of the batch is
                // still handled.
                if (CommandBuffer* commandBuffer = FindHandleAs<CommandBuffer>(submit.pCommandBuffers[j])) {
                    commandBuffer->OnSubmit();
                }
            }
        }
        // Waits are cleared before signals are set, and batches are taken in array order, so the
        // last use decides the state. If batch 0 signals a semaphore and batch 1 waits on it, it
        // goes to 1 and then to 0. If one batch both waits on and signals it, it ends at 1.
        SetSignaled(submit.waitSemaphoreCount, submit.pWaitSemaphores, 0);
        SetSignaled(submit.signalSemaphoreCount, submit.pSignalSemaphores, 1);
    }
}

// Reads pPresentInfo without a test, so callers must rule out null first, as both of them do. The
// waited semaphores are cleared before the present itself is recorded, all under one guard.
void PresentStep(VkQueue queue, const VkPresentInfoKHR* pPresentInfo) {
    const HandleRegistry::ReadGuard guard;
    SetSignaled(pPresentInfo->waitSemaphoreCount, pPresentInfo->pWaitSemaphores, 0);
    QueuePresentState(queue, pPresentInfo);
}

}  // namespace

// Before the down call: once the queue has the work, the application may see
// it complete and reset or record the same command buffers on another thread.
VkResult StateTracker::PreCallQueueSubmit(VkQueue queue, uint32_t submitCount, const VkSubmitInfo* pSubmits,
                                          VkFence fence) {
    if (pSubmits != nullptr) SubmitStep(submitCount, pSubmits);
    return VK_SUCCESS;
}

// Before the down call: once presented, the image may be acquired again.
VkResult StateTracker::PreCallQueuePresentKHR(VkQueue queue, const VkPresentInfoKHR* pPresentInfo) {
    if (pPresentInfo != nullptr) PresentStep(queue, pPresentInfo);
    return VK_SUCCESS;
}

void StateTracker::PostCallGetDeviceQueue(VkDevice device, uint32_t queueFamilyIndex, uint32_t queueIndex,
                                          VkQueue* pQueue) {
    // Tested before the guard is constructed, so the registry is not locked for reading while
    // tracking is off.
    if (!IsTracking()) return;
    const HandleRegistry::ReadGuard guard;
    // The helper is given only the device, which lets both versions of the queue query share it.
    GetDeviceQueueState(device);
}

void StateTracker::PostCallGetDeviceQueue2(VkDevice device, const VkDeviceQueueInfo2* pQueueInfo, VkQueue* pQueue) {
    if (!IsTracking()) return;
    const HandleRegistry::ReadGuard guard;
    GetDeviceQueueState(device);
}

VkResult StateTracker::PostCallEnumeratePhysicalDevices(VkInstance instance, uint32_t* pPhysicalDeviceCount,
                                                        VkPhysicalDevice* pPhysicalDevices, VkResult result) {
    if (result != VK_SUCCESS || !IsTracking()) return result;
    const HandleRegistry::ReadGuard guard;
    // A call that only asks for the count also succeeds, with a null pPhysicalDevices, so the
    // helper is reached with a null array as well as a filled one.
    EnumeratePhysicalDevicesState(instance, pPhysicalDeviceCount, pPhysicalDevices);
    return result;
}

VkResult StateTracker::PostCallGetSwapchainImagesKHR(VkDevice device, VkSwapchainKHR swapchain,
                                                     uint32_t* pSwapchainImageCount, VkImage* pSwapchainImages,
                                                     VkResult result) {
    if (result != VK_SUCCESS || !IsTracking()) return result;
    const HandleRegistry::ReadGuard guard;
    // As with physical devices, a successful count query arrives here with a null
    // pSwapchainImages.
    GetSwapchainImagesState(device, swapchain, pSwapchainImageCount, pSwapchainImages);
    return result;
}

VkResult StateTracker::PostCallAcquireNextImageKHR(VkDevice device, VkSwapchainKHR swapchain, uint64_t timeout,
                                                   VkSemaphore semaphore, VkFence fence, uint32_t* pImageIndex,
                                                   VkResult result) {
    if (result == VK_SUCCESS && IsTracking()) {
        const HandleRegistry::ReadGuard guard;
        // The image and the semaphore are recorded by separate helpers under one guard. The fence
        // and the image index go only to the first, while the semaphore goes to both.
        AcquireNextImageState(device, swapchain, timeout, semaphore, fence, pImageIndex);
        AcquireNextImageSemaphoreState(device, swapchain, timeout, semaphore);
    }
    return result;
}

VkResult StateTracker::PostCallSetDebugUtilsObjectNameEXT(VkDevice device,
                                                          const VkDebugUtilsObjectNameInfoEXT* pNameInfo,
                                                          VkResult result) {
    // Neither the result nor the tracking flag is looked at, so the name is stored on the object
    // even when the call below reported a failure.
    OnSetDebugUtilsObjectName(pNameInfo);
    return result;
}

// Writes reach the sets whatever the tracking flag, so sets allocated while
// it was off still hold what the application wrote.
void StateTracker::PostCallUpdateDescriptorSets(VkDevice device, uint32_t descriptorWriteCount,
                                                const VkWriteDescriptorSet* pDescriptorWrites,
                                                uint32_t descriptorCopyCount,
                                                const VkCopyDescriptorSet* pDescriptorCopies) {
    const HandleRegistry::ReadGuard guard;
    // Writes are applied before copies, the order Vulkan defines for one call. If a write fills
    // set A and a copy in the same call takes A into B, B has to receive the new contents; with
    // the loops swapped it would get the old ones.
    if (pDescriptorWrites != nullptr) {
        for (uint32_t i = 0; i < descriptorWriteCount; ++i) {
            // Looked up for each element, since one call may address many sets. An unknown
            // destination skips only its own write.
            if (DescriptorSet* set = FindHandleAs<DescriptorSet>(pDescriptorWrites[i].dstSet)) {
                set->Write(pDescriptorWrites[i]);
            }
        }
    }
    if (pDescriptorCopies != nullptr) {
        for (uint32_t i = 0; i < descriptorCopyCount; ++i) {
            if (DescriptorSet* set = FindHandleAs<DescriptorSet>(pDescriptorCopies[i].dstSet)) {
                // Only the destination is resolved here; the source set is named in the copy
                // structure, which is passed along whole.
                CopyDescriptorSet(set, pDescriptorCopies[i]);
            }
        }
    }
}

void StateTracker::PostCallUpdateDescriptorSetWithTemplate(VkDevice device, VkDescriptorSet descriptorSet,
                                                           VkDescriptorUpdateTemplate descriptorUpdateTemplate,
                                                           const void* pData) {
    if (!IsTracking()) return;
    const HandleRegistry::ReadGuard guard;
    // The layout of pData is described only by the template, so the raw pointer has to travel
    // together with the template handle.
    UpdateDescriptorSetWithTemplateState(device, descriptorSet, descriptorUpdateTemplate, pData);
}

}  // namespace zuv::vulkan
