// Swapchains beyond their create info: device, presentable images,
// acquisitions not yet presented, and the retired mark.
#pragma once

#include <memory>
#include <cstdint>

#include "objects/classes.h"

namespace zuv::vulkan {

// Declares the calls that keep tracked swapchains in step with the Vulkan swapchain commands, and
// the factory of image objects. Results such as pSwapchain and pImageIndex come in as pointers to
// const, so the calls can read them but not write them.
std::shared_ptr<Image> CreateImageHandle(uint64_t handle);

void CreateSwapchainState(VkDevice device, const VkSwapchainCreateInfoKHR* pCreateInfo,
                          const VkAllocationCallbacks* pAllocator, const VkSwapchainKHR* pSwapchain);
void GetSwapchainImagesState(VkDevice device, VkSwapchainKHR swapchain, const uint32_t* pSwapchainImageCount,
                             const VkImage* pSwapchainImages);
void AcquireNextImageState(VkDevice device, VkSwapchainKHR swapchain, uint64_t timeout, VkSemaphore semaphore,
                           VkFence fence, const uint32_t* pImageIndex);
// Takes neither a fence nor an image index, so its arguments alone do not tell which image was
// acquired.
void AcquireNextImageSemaphoreState(VkDevice device, VkSwapchainKHR swapchain, uint64_t timeout, VkSemaphore semaphore);
void QueuePresentState(VkQueue queue, const VkPresentInfoKHR* pPresentInfo);
void DestroySwapchainImagesState(VkDevice device, VkSwapchainKHR swapchain);

}  // namespace zuv::vulkan
