// The overrides through which objects made or released in other ways than one
// create info per handle reach the model: pipelines and shared swapchains in
// arrays, classes with a factory, pooled allocations, destroys that release
// what the object holds, binding and mapping, pool resets.
#include "commands/command_buffer.h"
#include "objects/classes.h"
#include "objects/descriptors.h"
#include "objects/instance_teardown.h"
#include "objects/memory.h"
#include "objects/queues.h"
#include "objects/swapchains.h"
#include "tracker/state_tracker.h"

namespace zuv::vulkan {

namespace {

HandleRegistry& Registry() { return GetHandleRegistry(); }

// One pipeline per element of a successful call; Vulkan leaves no element
// empty on VK_SUCCESS, so none is tested.
template <typename Init>
void CreatePipelines(uint32_t createInfoCount, const VkPipeline* pPipelines, Init&& init) {
    for (uint32_t i = 0; i < createInfoCount; ++i) {
        if (std::shared_ptr<Pipeline> pipeline = CreatePipelineHandle(HandleValue(pPipelines[i]))) {
            init(*pipeline, i);
        }
    }
}

}  // namespace

void StateTracker::SharedPostCallDestroy(uint64_t handle) {
    if (!IsTracking()) return;
    const auto lock = LockObjectLifetimes();
    Registry().Unregister(handle);
}

VkResult StateTracker::PostCallCreateComputePipelines(VkDevice device, VkPipelineCache pipelineCache,
                                                      uint32_t createInfoCount,
                                                      const VkComputePipelineCreateInfo* pCreateInfos,
                                                      const VkAllocationCallbacks* pAllocator, VkPipeline* pPipelines,
                                                      VkResult result) {
    if (result != VK_SUCCESS || !IsTracking() || pPipelines == nullptr) return result;
    const auto lock = LockObjectLifetimes();
    CreatePipelines(createInfoCount, pPipelines, [&](Pipeline& pipeline, uint32_t i) {
        pipeline.InitCompute(device, pipelineCache, createInfoCount, &pCreateInfos[i]);
    });
    return result;
}

VkResult StateTracker::PostCallCreateGraphicsPipelines(VkDevice device, VkPipelineCache pipelineCache,
                                                       uint32_t createInfoCount,
                                                       const VkGraphicsPipelineCreateInfo* pCreateInfos,
                                                       const VkAllocationCallbacks* pAllocator,
                                                       VkPipeline* pPipelines, VkResult result) {
    if (result != VK_SUCCESS || !IsTracking() || pPipelines == nullptr) return result;
    const auto lock = LockObjectLifetimes();
    CreatePipelines(createInfoCount, pPipelines, [&](Pipeline& pipeline, uint32_t i) {
        pipeline.InitGraphics(device, pipelineCache, createInfoCount, &pCreateInfos[i]);
    });
    return result;
}

VkResult StateTracker::PostCallCreateRayTracingPipelinesKHR(VkDevice device, VkDeferredOperationKHR deferredOperation,
                                                            VkPipelineCache pipelineCache, uint32_t createInfoCount,
                                                            const VkRayTracingPipelineCreateInfoKHR* pCreateInfos,
                                                            const VkAllocationCallbacks* pAllocator,
                                                            VkPipeline* pPipelines, VkResult result) {
    if (result != VK_SUCCESS || !IsTracking() || pPipelines == nullptr) return result;
    const auto lock = LockObjectLifetimes();
    CreatePipelines(createInfoCount, pPipelines, [&](Pipeline& pipeline, uint32_t) {
        pipeline.InitRayTracingKHR(device, deferredOperation, pipelineCache);
    });
    return result;
}

VkResult StateTracker::PostCallCreateRayTracingPipelinesNV(VkDevice device, VkPipelineCache pipelineCache,
                                                           uint32_t createInfoCount,
                                                           const VkRayTracingPipelineCreateInfoNV* pCreateInfos,
                                                           const VkAllocationCallbacks* pAllocator,
                                                           VkPipeline* pPipelines, VkResult result) {
    if (result != VK_SUCCESS || !IsTracking() || pPipelines == nullptr) return result;
    const auto lock = LockObjectLifetimes();
    CreatePipelines(createInfoCount, pPipelines, [&](Pipeline& pipeline, uint32_t) {
        pipeline.InitRayTracingNV(device, pipelineCache, createInfoCount);
    });
    return result;
}

VkResult StateTracker::PostCallCreateRenderPass(VkDevice device, const VkRenderPassCreateInfo* pCreateInfo,
                                                const VkAllocationCallbacks* pAllocator, VkRenderPass* pRenderPass,
                                                VkResult result) {
    CreateOne(result, pRenderPass, &CreateRenderPassHandle, [&](RenderPass& renderPass) {
        renderPass.Init(device, pCreateInfo, pAllocator);
    });
    return result;
}

VkResult StateTracker::PostCallCreateRenderPass2(VkDevice device, const VkRenderPassCreateInfo2* pCreateInfo,
                                                 const VkAllocationCallbacks* pAllocator, VkRenderPass* pRenderPass,
                                                 VkResult result) {
    CreateOne(result, pRenderPass, &CreateRenderPassHandle, [&](RenderPass& renderPass) {
        renderPass.Init2(device, pCreateInfo, pAllocator);
    });
    return result;
}

VkResult StateTracker::PostCallCreateDisplayPlaneSurfaceKHR(VkInstance instance,
                                                            const VkDisplaySurfaceCreateInfoKHR* pCreateInfo,
                                                            const VkAllocationCallbacks* pAllocator,
                                                            VkSurfaceKHR* pSurface, VkResult result) {
    CreateOne(result, pSurface, &CreateSurfaceHandle, [&](SurfaceKHR& surface) {
        surface.InitDisplayPlane(instance, pCreateInfo, pAllocator);
    });
    return result;
}

VkResult StateTracker::PostCallCreateHeadlessSurfaceEXT(VkInstance instance,
                                                        const VkHeadlessSurfaceCreateInfoEXT* pCreateInfo,
                                                        const VkAllocationCallbacks* pAllocator, VkSurfaceKHR* pSurface,
                                                        VkResult result) {
    CreateOne(result, pSurface, &CreateSurfaceHandle, [&](SurfaceKHR& surface) {
        surface.InitHeadless(instance, pCreateInfo, pAllocator);
    });
    return result;
}

VkResult StateTracker::PostCallCreateWin32SurfaceKHR(VkInstance instance,
                                                     const VkWin32SurfaceCreateInfoKHR* pCreateInfo,
                                                     const VkAllocationCallbacks* pAllocator, VkSurfaceKHR* pSurface,
                                                     VkResult result) {
    CreateOne(result, pSurface, &CreateSurfaceHandle, [&](SurfaceKHR& surface) {
        surface.InitWin32(instance, pCreateInfo, pAllocator);
    });
    return result;
}

VkResult StateTracker::PostCallCreateDeferredOperationKHR(VkDevice device, const VkAllocationCallbacks* pAllocator,
                                                          VkDeferredOperationKHR* pDeferredOperation,
                                                          VkResult result) {
    CreateOne(result, pDeferredOperation, &CreateDeferredOperationHandle, [&](DeferredOperationKHR& operation) {
        operation.Init(device, pAllocator);
    });
    return result;
}

VkResult StateTracker::PostCallCreateSwapchainKHR(VkDevice device, const VkSwapchainCreateInfoKHR* pCreateInfo,
                                                  const VkAllocationCallbacks* pAllocator, VkSwapchainKHR* pSwapchain,
                                                  VkResult result) {
    if (!Creates(result, pSwapchain)) return result;
    const auto lock = LockObjectLifetimes();
    if (std::shared_ptr<SwapchainKHR> swapchain = CreateSwapchainHandle(HandleValue(*pSwapchain))) {
        swapchain->Init(device, pCreateInfo, pAllocator);
    }
    CreateSwapchainState(device, pCreateInfo, pAllocator, pSwapchain);
    return result;
}

VkResult StateTracker::PostCallCreateSharedSwapchainsKHR(VkDevice device, uint32_t swapchainCount,
                                                         const VkSwapchainCreateInfoKHR* pCreateInfos,
                                                         const VkAllocationCallbacks* pAllocator,
                                                         VkSwapchainKHR* pSwapchains, VkResult result) {
    if (result != VK_SUCCESS || !IsTracking() || pSwapchains == nullptr) return result;
    const auto lock = LockObjectLifetimes();
    for (uint32_t i = 0; i < swapchainCount; ++i) {
        if (std::shared_ptr<SwapchainKHR> swapchain = CreateSwapchainHandle(HandleValue(pSwapchains[i]))) {
            swapchain->InitShared(device, swapchainCount, &pCreateInfos[i]);
        }
    }
    return result;
}

// Command buffers and sets come from a registered pool whatever the tracking
// flag: the pool's bookkeeping must match what the application holds.
VkResult StateTracker::PostCallAllocateCommandBuffers(VkDevice device, const VkCommandBufferAllocateInfo* pAllocateInfo,
                                                      VkCommandBuffer* pCommandBuffers, VkResult result) {
    if (result != VK_SUCCESS) return result;
    const auto lock = LockObjectLifetimes();
    AllocateCommandBuffersState(device, pAllocateInfo, pCommandBuffers);
    return result;
}

// A handle the pool did not list is unregistered all the same.
void StateTracker::PostCallFreeCommandBuffers(VkDevice device, VkCommandPool commandPool, uint32_t commandBufferCount,
                                              const VkCommandBuffer* pCommandBuffers) {
    if (!IsTracking()) return;
    const auto lock = LockObjectLifetimes();
    FreeCommandBuffersState(device, commandPool, commandBufferCount, pCommandBuffers);
    if (pCommandBuffers != nullptr) {
        for (uint32_t i = 0; i < commandBufferCount; ++i) Registry().Unregister(HandleValue(pCommandBuffers[i]));
    }
}

void StateTracker::PostCallDestroyCommandPool(VkDevice device, VkCommandPool commandPool,
                                              const VkAllocationCallbacks* pAllocator) {
    if (!IsTracking()) return;
    const auto lock = LockObjectLifetimes();
    DestroyCommandPoolState(device, commandPool);
    Registry().Unregister(HandleValue(commandPool));
}

VkResult StateTracker::PostCallResetCommandPool(VkDevice device, VkCommandPool commandPool,
                                                VkCommandPoolResetFlags flags, VkResult result) {
    if (result != VK_SUCCESS || !IsTracking()) return result;
    const auto lock = LockObjectLifetimes();
    ResetCommandPoolState(device, commandPool, flags);
    return result;
}

// A reset releases the objects the recorded commands kept alive, so begin
// (which may reset) and reset hold the lock; end changes the state only.
VkResult StateTracker::PostCallBeginCommandBuffer(VkCommandBuffer commandBuffer,
                                                  const VkCommandBufferBeginInfo* pBeginInfo, VkResult result) {
    if (result != VK_SUCCESS || !IsTracking()) return result;
    const auto lock = LockObjectLifetimes();
    BeginCommandBufferState(commandBuffer, pBeginInfo);
    return result;
}

VkResult StateTracker::PostCallEndCommandBuffer(VkCommandBuffer commandBuffer, VkResult result) {
    if (result == VK_SUCCESS && IsTracking()) EndCommandBufferState(commandBuffer);
    return result;
}

VkResult StateTracker::PostCallResetCommandBuffer(VkCommandBuffer commandBuffer, VkCommandBufferResetFlags flags,
                                                  VkResult result) {
    if (result != VK_SUCCESS || !IsTracking()) return result;
    const auto lock = LockObjectLifetimes();
    ResetCommandBufferState(commandBuffer, flags);
    return result;
}

VkResult StateTracker::PostCallAllocateDescriptorSets(VkDevice device, const VkDescriptorSetAllocateInfo* pAllocateInfo,
                                                      VkDescriptorSet* pDescriptorSets, VkResult result) {
    if (result != VK_SUCCESS) return result;
    const auto lock = LockObjectLifetimes();
    AllocateDescriptorSetsState(device, pAllocateInfo, pDescriptorSets);
    return result;
}

VkResult StateTracker::PostCallFreeDescriptorSets(VkDevice device, VkDescriptorPool descriptorPool,
                                                  uint32_t descriptorSetCount, const VkDescriptorSet* pDescriptorSets,
                                                  VkResult result) {
    if (result != VK_SUCCESS || !IsTracking()) return result;
    const auto lock = LockObjectLifetimes();
    FreeDescriptorSetsState(device, descriptorPool, descriptorSetCount, pDescriptorSets);
    if (pDescriptorSets != nullptr) {
        for (uint32_t i = 0; i < descriptorSetCount; ++i) Registry().Unregister(HandleValue(pDescriptorSets[i]));
    }
    return result;
}

VkResult StateTracker::PostCallResetDescriptorPool(VkDevice device, VkDescriptorPool descriptorPool,
                                                   VkDescriptorPoolResetFlags flags, VkResult result) {
    if (result != VK_SUCCESS || !IsTracking()) return result;
    const auto lock = LockObjectLifetimes();
    ReleaseAllDescriptorSetsState(device, descriptorPool);
    return result;
}

void StateTracker::PostCallDestroyDescriptorPool(VkDevice device, VkDescriptorPool descriptorPool,
                                                 const VkAllocationCallbacks* pAllocator) {
    if (!IsTracking()) return;
    const auto lock = LockObjectLifetimes();
    ReleaseAllDescriptorSetsState(device, descriptorPool);
    Registry().Unregister(HandleValue(descriptorPool));
}

void StateTracker::PostCallDestroyDevice(VkDevice device, const VkAllocationCallbacks* pAllocator) {
    if (!IsTracking()) return;
    const auto lock = LockObjectLifetimes();
    DestroyDeviceQueuesState(device);
    Registry().Unregister(HandleValue(device));
}

// Clearing discards the objects of every instance in the process, not only
// this one's, together with the physical-device pairings.
void StateTracker::PostCallDestroyInstance(VkInstance instance, const VkAllocationCallbacks* pAllocator) {
    if (!IsTracking()) return;
    const auto lock = LockObjectLifetimes();
    TearDownInstance(HandleValue(instance));
}

void StateTracker::PostCallDestroySwapchainKHR(VkDevice device, VkSwapchainKHR swapchain,
                                               const VkAllocationCallbacks* pAllocator) {
    if (!IsTracking()) return;
    const auto lock = LockObjectLifetimes();
    DestroySwapchainImagesState(device, swapchain);
    Registry().Unregister(HandleValue(swapchain));
}

VkResult StateTracker::PostCallBindBufferMemory(VkDevice device, VkBuffer buffer, VkDeviceMemory memory,
                                                VkDeviceSize memoryOffset, VkResult result) {
    if (result != VK_SUCCESS || !IsTracking()) return result;
    const auto lock = LockObjectLifetimes();
    BindBufferMemoryState(device, buffer, memory, memoryOffset);
    return result;
}

VkResult StateTracker::PostCallBindImageMemory(VkDevice device, VkImage image, VkDeviceMemory memory,
                                               VkDeviceSize memoryOffset, VkResult result) {
    if (result != VK_SUCCESS || !IsTracking()) return result;
    const auto lock = LockObjectLifetimes();
    BindImageMemoryState(device, image, memory, memoryOffset);
    return result;
}

VkResult StateTracker::PostCallMapMemory(VkDevice device, VkDeviceMemory memory, VkDeviceSize offset,
                                         VkDeviceSize size, VkMemoryMapFlags flags, void** ppData, VkResult result) {
    if (result != VK_SUCCESS || !IsTracking()) return result;
    const auto lock = LockObjectLifetimes();
    MapMemoryState(device, memory, offset, size, flags, ppData);
    return result;
}

void StateTracker::PostCallUnmapMemory(VkDevice device, VkDeviceMemory memory) {
    if (!IsTracking()) return;
    const auto lock = LockObjectLifetimes();
    UnmapMemoryState(device, memory);
}

}  // namespace zuv::vulkan
