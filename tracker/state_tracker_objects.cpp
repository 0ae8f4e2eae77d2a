// The overrides through which objects made or released in other ways than one
// create info per handle reach the model: pipelines and shared swapchains in
// arrays, classes with a factory, pooled allocations, destroys that release
// what the object holds, binding and mapping, pool resets.
#include <exception>
#include <functional>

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
            InitialiseRegistered(pipeline, [&](Pipeline& made) { init(made, i); });
        }
    }
}

}  // namespace

// While tracking is on; once the next layer has the call, the driver may give
// the value to a new object on another thread.
void StateTracker::SharedPreCallDestroy(uint64_t handle) {
    if (IsTracking()) Registry().Unregister(handle);
}

// Registers each pipeline of the array once the driver has written the handles. A result other
// than VK_SUCCESS registers nothing, even if some elements did receive a pipeline.
VkResult StateTracker::PostCallCreateComputePipelines(VkDevice device, VkPipelineCache pipelineCache,
                                                      uint32_t createInfoCount,
                                                      const VkComputePipelineCreateInfo* pCreateInfos,
                                                      const VkAllocationCallbacks* pAllocator, VkPipeline* pPipelines,
                                                      VkResult result) {
    if (result != VK_SUCCESS || !IsTracking() || pPipelines == nullptr) return result;
    // One read section spans the whole array, so the lookups made while initialising nest in it
    // instead of each opening their own.
    const HandleRegistry::ReadGuard guard;
    CreatePipelines(createInfoCount, pPipelines, [&](Pipeline& pipeline, uint32_t i) {
        // Each pipeline gets its own create info but the count of the whole call: with three
        // infos, the second pipeline gets &pCreateInfos[1] and 3.
        pipeline.InitCompute(device, pipelineCache, createInfoCount, &pCreateInfos[i]);
    });
    return result;
}

VkResult StateTracker::PostCallCreateGraphicsPipelines(VkDevice device, VkPipelineCache pipelineCache,
                                                       uint32_t createInfoCount,
                                                       const VkGraphicsPipelineCreateInfo* pCreateInfos,
                                                       const VkAllocationCallbacks* pAllocator, VkPipeline* pPipelines,
                                                       VkResult result) {
    if (result != VK_SUCCESS || !IsTracking() || pPipelines == nullptr) return result;
    const HandleRegistry::ReadGuard guard;
    // Works as for compute pipelines: element i of the handles belongs to element i of the create
    // infos, so both are indexed together.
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
    const HandleRegistry::ReadGuard guard;
    // The index goes unused because this initialiser takes only what the whole call shares: the
    // device, the deferred operation and the cache.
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
    const HandleRegistry::ReadGuard guard;
    // Here too the pipelines of one call are initialised alike, from the device, the cache and the
    // count of the call.
    CreatePipelines(createInfoCount, pPipelines, [&](Pipeline& pipeline, uint32_t) {
        pipeline.InitRayTracingNV(device, pipelineCache, createInfoCount);
    });
    return result;
}

VkResult StateTracker::PostCallCreateRenderPass(VkDevice device, const VkRenderPassCreateInfo* pCreateInfo,
                                                const VkAllocationCallbacks* pAllocator, VkRenderPass* pRenderPass,
                                                VkResult result) {
    // CreateOne tests the result, the switch and the handle, so the lambda runs only for a
    // registered object and may read the create info. pCreateInfo is the application's memory and
    // is used here while the call is still in progress.
    CreateOne(result, pRenderPass, &CreateRenderPassHandle,
              [&](RenderPass& renderPass) { renderPass.Init(device, pCreateInfo, pAllocator); });
    return result;
}

VkResult StateTracker::PostCallCreateRenderPass2(VkDevice device, const VkRenderPassCreateInfo2* pCreateInfo,
                                                 const VkAllocationCallbacks* pAllocator, VkRenderPass* pRenderPass,
                                                 VkResult result) {
    // Both versions of the command make the same class through the same factory; only the
    // initialiser differs, as it reads a VkRenderPassCreateInfo2.
    CreateOne(result, pRenderPass, &CreateRenderPassHandle,
              [&](RenderPass& renderPass) { renderPass.Init2(device, pCreateInfo, pAllocator); });
    return result;
}

VkResult StateTracker::PostCallCreateDisplayPlaneSurfaceKHR(VkInstance instance,
                                                            const VkDisplaySurfaceCreateInfoKHR* pCreateInfo,
                                                            const VkAllocationCallbacks* pAllocator,
                                                            VkSurfaceKHR* pSurface, VkResult result) {
    // The surface commands share one factory, since they all yield a VkSurfaceKHR. The initialiser
    // chosen here is what tells the kinds of surface apart.
    CreateOne(result, pSurface, &CreateSurfaceHandle,
              [&](SurfaceKHR& surface) { surface.InitDisplayPlane(instance, pCreateInfo, pAllocator); });
    return result;
}

VkResult StateTracker::PostCallCreateHeadlessSurfaceEXT(VkInstance instance,
                                                        const VkHeadlessSurfaceCreateInfoEXT* pCreateInfo,
                                                        const VkAllocationCallbacks* pAllocator, VkSurfaceKHR* pSurface,
                                                        VkResult result) {
    // Same path as the display plane surface, with the headless create info.
    CreateOne(result, pSurface, &CreateSurfaceHandle,
              [&](SurfaceKHR& surface) { surface.InitHeadless(instance, pCreateInfo, pAllocator); });
    return result;
}

VkResult StateTracker::PostCallCreateWin32SurfaceKHR(VkInstance instance,
                                                     const VkWin32SurfaceCreateInfoKHR* pCreateInfo,
                                                     const VkAllocationCallbacks* pAllocator, VkSurfaceKHR* pSurface,
                                                     VkResult result) {
    // Same path again, with the Win32 create info.
    CreateOne(result, pSurface, &CreateSurfaceHandle,
              [&](SurfaceKHR& surface) { surface.InitWin32(instance, pCreateInfo, pAllocator); });
    return result;
}

VkResult StateTracker::PostCallCreateDeferredOperationKHR(VkDevice device, const VkAllocationCallbacks* pAllocator,
                                                          VkDeferredOperationKHR* pDeferredOperation, VkResult result) {
    // This command has no create info, so the device and the allocator are all there is to record.
    CreateOne(result, pDeferredOperation, &CreateDeferredOperationHandle,
              [&](DeferredOperationKHR& operation) { operation.Init(device, pAllocator); });
    return result;
}

VkResult StateTracker::PostCallCreateSwapchainKHR(VkDevice device, const VkSwapchainCreateInfoKHR* pCreateInfo,
                                                  const VkAllocationCallbacks* pAllocator, VkSwapchainKHR* pSwapchain,
                                                  VkResult result) {
    if (!Creates(result, pSwapchain)) return result;
    const HandleRegistry::ReadGuard guard;
    if (std::shared_ptr<SwapchainKHR> swapchain = CreateSwapchainHandle(HandleValue(*pSwapchain))) {
        InitialiseRegistered(swapchain, [&](SwapchainKHR& made) { made.Init(device, pCreateInfo, pAllocator); });
    }
    CreateSwapchainState(device, pCreateInfo, pAllocator, pSwapchain);
    return result;
}

VkResult StateTracker::PostCallCreateSharedSwapchainsKHR(VkDevice device, uint32_t swapchainCount,
                                                         const VkSwapchainCreateInfoKHR* pCreateInfos,
                                                         const VkAllocationCallbacks* pAllocator,
                                                         VkSwapchainKHR* pSwapchains, VkResult result) {
    if (result != VK_SUCCESS || !IsTracking() || pSwapchains == nullptr) return result;
    const HandleRegistry::ReadGuard guard;
    for (uint32_t i = 0; i < swapchainCount; ++i) {
        if (std::shared_ptr<SwapchainKHR> swapchain = CreateSwapchainHandle(HandleValue(pSwapchains[i]))) {
            InitialiseRegistered(
                swapchain, [&](SwapchainKHR& made) { made.InitShared(device, swapchainCount, &pCreateInfos[i]); });
        }
    }
    return result;
}

// Command buffers and sets come from a registered pool whatever the tracking
// flag: the pool's bookkeeping must match what the application holds.
VkResult StateTracker::PostCallAllocateCommandBuffers(VkDevice device, const VkCommandBufferAllocateInfo* pAllocateInfo,
                                                      VkCommandBuffer* pCommandBuffers, VkResult result) {
    // Only the result is tested. The operation is also listed in OverriddenWhileStopped, so the
    // acting tracker still gets this call while tracking is off.
    if (result != VK_SUCCESS) return result;
    AllocateCommandBuffersState(device, pAllocateInfo, pCommandBuffers);
    return result;
}

namespace {

// A destroy's own step, after which the caller unregisters the objects
// whatever the step could not do for want of memory: one left registered
// would stay live under a value that the driver may give to an object of
// another type next, which the model would then leave out (create-and-register
// keeps what is registered) while the stale one answers the entries that take
// any type.
template <typename Step>
void RunDestroyStep(Step&& step) {
    try {
        step();
    } catch (const std::exception&) {
    }
}

// A handle the pool did not list is unregistered all the same.
void FreeCommandBuffersStep(VkDevice device, VkCommandPool commandPool, uint32_t commandBufferCount,
                            const VkCommandBuffer* pCommandBuffers) {
    RunDestroyStep([&] { FreeCommandBuffersState(device, commandPool, commandBufferCount, pCommandBuffers); });
    if (pCommandBuffers != nullptr) {
        for (uint32_t i = 0; i < commandBufferCount; ++i) Registry().Unregister(HandleValue(pCommandBuffers[i]));
    }
}

void FreeDescriptorSetsStep(VkDevice device, VkDescriptorPool descriptorPool, uint32_t descriptorSetCount,
                            const VkDescriptorSet* pDescriptorSets) {
    const HandleRegistry::ReadGuard guard;
    RunDestroyStep([&] { FreeDescriptorSetsState(device, descriptorPool, descriptorSetCount, pDescriptorSets); });
    if (pDescriptorSets != nullptr) {
        for (uint32_t i = 0; i < descriptorSetCount; ++i) Registry().Unregister(HandleValue(pDescriptorSets[i]));
    }
}

void DestroyCommandPoolStep(VkDevice device, VkCommandPool commandPool) {
    RunDestroyStep([&] { DestroyCommandPoolState(device, commandPool); });
    Registry().Unregister(HandleValue(commandPool));
}

// Releases the sets but leaves the pool registered, which is what a reset needs. Destroying the
// pool builds on this step and then unregisters the pool as well.
void ReleaseDescriptorSetsStep(VkDevice device, VkDescriptorPool descriptorPool) {
    const HandleRegistry::ReadGuard guard;
    ReleaseAllDescriptorSetsState(device, descriptorPool);
}

void DestroyDescriptorPoolStep(VkDevice device, VkDescriptorPool descriptorPool) {
    RunDestroyStep([&] { ReleaseDescriptorSetsStep(device, descriptorPool); });
    Registry().Unregister(HandleValue(descriptorPool));
}

void DestroyDeviceStep(VkDevice device) {
    RunDestroyStep([&] {
        const HandleRegistry::ReadGuard guard;
        DestroyDeviceQueuesState(device);
    });
    Registry().Unregister(HandleValue(device));
}

// The instance with its children and paired physical devices; everything
// when it is the last tracked instance.
void DestroyInstanceStep(VkInstance instance) { TearDownInstance(HandleValue(instance)); }

void DestroySwapchainStep(VkDevice device, VkSwapchainKHR swapchain) {
    RunDestroyStep([&] {
        const HandleRegistry::ReadGuard guard;
        DestroySwapchainImagesState(device, swapchain);
    });
    Registry().Unregister(HandleValue(swapchain));
}

}  // namespace

void StateTracker::PreCallFreeCommandBuffers(VkDevice device, VkCommandPool commandPool, uint32_t commandBufferCount,
                                             const VkCommandBuffer* pCommandBuffers) {
    if (!IsTracking()) return;
    FreeCommandBuffersStep(device, commandPool, commandBufferCount, pCommandBuffers);
}

void StateTracker::PreCallDestroyCommandPool(VkDevice device, VkCommandPool commandPool,
                                             const VkAllocationCallbacks* pAllocator) {
    if (!IsTracking()) return;
    DestroyCommandPoolStep(device, commandPool);
}

// No handle goes back to the driver, and the application uses the pool's
// command buffers again only once the call has returned, after this.
VkResult StateTracker::PostCallResetCommandPool(VkDevice device, VkCommandPool commandPool,
                                                VkCommandPoolResetFlags flags, VkResult result) {
    // A failed reset leaves the model as it was.
    if (result != VK_SUCCESS || !IsTracking()) return result;
    ResetCommandPoolState(device, commandPool, flags);
    return result;
}

// Each holds the command buffer and its recording lock for its step.
VkResult StateTracker::PostCallBeginCommandBuffer(VkCommandBuffer commandBuffer,
                                                  const VkCommandBufferBeginInfo* pBeginInfo, VkResult result) {
    if (result != VK_SUCCESS || !IsTracking()) return result;
    BeginCommandBufferState(commandBuffer, pBeginInfo);
    return result;
}

VkResult StateTracker::PostCallEndCommandBuffer(VkCommandBuffer commandBuffer, VkResult result) {
    // A command buffer whose recording failed to end is not marked as ended in the model.
    if (result == VK_SUCCESS && IsTracking()) EndCommandBufferState(commandBuffer);
    return result;
}

VkResult StateTracker::PostCallResetCommandBuffer(VkCommandBuffer commandBuffer, VkCommandBufferResetFlags flags,
                                                  VkResult result) {
    // Acts after the call because the result decides: only a successful reset changes the recorded
    // state.
    if (result != VK_SUCCESS || !IsTracking()) return result;
    ResetCommandBufferState(commandBuffer, flags);
    return result;
}

VkResult StateTracker::PostCallAllocateDescriptorSets(VkDevice device, const VkDescriptorSetAllocateInfo* pAllocateInfo,
                                                      VkDescriptorSet* pDescriptorSets, VkResult result) {
    // As with command buffers, the switch is not asked, and the operation stays in the set used
    // while tracking is off.
    if (result != VK_SUCCESS) return result;
    const HandleRegistry::ReadGuard guard;
    AllocateDescriptorSetsState(device, pAllocateInfo, pDescriptorSets);
    return result;
}

// vkFreeDescriptorSets and vkResetDescriptorPool answer only VK_SUCCESS, so
// their PreCall does without the result.
VkResult StateTracker::PreCallFreeDescriptorSets(VkDevice device, VkDescriptorPool descriptorPool,
                                                 uint32_t descriptorSetCount, const VkDescriptorSet* pDescriptorSets) {
    if (!IsTracking()) return VK_SUCCESS;
    FreeDescriptorSetsStep(device, descriptorPool, descriptorSetCount, pDescriptorSets);
    return VK_SUCCESS;
}

VkResult StateTracker::PreCallResetDescriptorPool(VkDevice device, VkDescriptorPool descriptorPool,
                                                  VkDescriptorPoolResetFlags flags) {
    if (!IsTracking()) return VK_SUCCESS;
    ReleaseDescriptorSetsStep(device, descriptorPool);
    return VK_SUCCESS;
}

void StateTracker::PreCallDestroyDescriptorPool(VkDevice device, VkDescriptorPool descriptorPool,
                                                const VkAllocationCallbacks* pAllocator) {
    if (!IsTracking()) return;
    DestroyDescriptorPoolStep(device, descriptorPool);
}

void StateTracker::PreCallDestroyDevice(VkDevice device, const VkAllocationCallbacks* pAllocator) {
    if (!IsTracking()) return;
    DestroyDeviceStep(device);
}

void StateTracker::PreCallDestroyInstance(VkInstance instance, const VkAllocationCallbacks* pAllocator) {
    if (!IsTracking()) return;
    DestroyInstanceStep(instance);
}

void StateTracker::PreCallDestroySwapchainKHR(VkDevice device, VkSwapchainKHR swapchain,
                                              const VkAllocationCallbacks* pAllocator) {
    if (!IsTracking()) return;
    DestroySwapchainStep(device, swapchain);
}

VkResult StateTracker::PostCallBindBufferMemory(VkDevice device, VkBuffer buffer, VkDeviceMemory memory,
                                                VkDeviceSize memoryOffset, VkResult result) {
    // A binding hands nothing back to the application, so it can wait for the result; a failed
    // bind leaves no binding in the model.
    if (result != VK_SUCCESS || !IsTracking()) return result;
    const HandleRegistry::ReadGuard guard;
    BindBufferMemoryState(device, buffer, memory, memoryOffset);
    return result;
}

VkResult StateTracker::PostCallBindImageMemory(VkDevice device, VkImage image, VkDeviceMemory memory,
                                               VkDeviceSize memoryOffset, VkResult result) {
    // Same rule as for buffers: only a successful bind is recorded.
    if (result != VK_SUCCESS || !IsTracking()) return result;
    const HandleRegistry::ReadGuard guard;
    BindImageMemoryState(device, image, memory, memoryOffset);
    return result;
}

VkResult StateTracker::PostCallMapMemory(VkDevice device, VkDeviceMemory memory, VkDeviceSize offset, VkDeviceSize size,
                                         VkMemoryMapFlags flags, void** ppData, VkResult result) {
    // This has to be a PostCall, because the driver writes the mapped pointer to *ppData during
    // the call and it is valid only on success.
    if (result != VK_SUCCESS || !IsTracking()) return result;
    const HandleRegistry::ReadGuard guard;
    MapMemoryState(device, memory, offset, size, flags, ppData);
    return result;
}

void StateTracker::PostCallUnmapMemory(VkDevice device, VkDeviceMemory memory) {
    // vkUnmapMemory returns no result, so the switch is the only condition.
    if (!IsTracking()) return;
    const HandleRegistry::ReadGuard guard;
    UnmapMemoryState(device, memory);
}

}  // namespace zuv::vulkan
