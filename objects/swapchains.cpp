#include "objects/swapchains.h"

#include <string>

namespace zuv::vulkan {
namespace {

std::shared_ptr<SwapchainKHR> FindSwapchain(VkSwapchainKHR swapchain) {
  return GetHandleRegistry().FindSharedAs<SwapchainKHR>(HandleValue(swapchain));
}

// The create info of a presentable image, made up from the swapchain's.
VkImageCreateInfo SwapchainImageCreateInfo(const VkSwapchainCreateInfoKHR& swapchain) {
  VkImageCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = swapchain.imageFormat;
  info.extent = {swapchain.imageExtent.width, swapchain.imageExtent.height, 1};
  info.mipLevels = 1;
  info.arrayLayers = swapchain.imageArrayLayers;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = swapchain.imageUsage;
  info.sharingMode = swapchain.imageSharingMode;
  info.queueFamilyIndexCount = swapchain.queueFamilyIndexCount;
  info.pQueueFamilyIndices = swapchain.pQueueFamilyIndices;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  return info;
}

}  // namespace

std::shared_ptr<Image> CreateImageHandle(uint64_t handle) { return CreateHandle<Image>(handle); }

Handle<BasicSwapchainKHR>::~Handle() { UnregisterImages(); }

void Handle<BasicSwapchainKHR>::UnregisterImages() {
  for (const auto& image : images_) {
    if (image) GetHandleRegistry().Unregister(image->GetHandle());
  }
}

void CreateSwapchainState(VkDevice device, const VkSwapchainCreateInfoKHR* pCreateInfo,
                          const VkAllocationCallbacks*, const VkSwapchainKHR* pSwapchain) {
  if (!pSwapchain) return;
  const auto swapchain = FindSwapchain(*pSwapchain);
  if (!swapchain) return;
  Device* found = FindHandleAs<Device>(device);
  swapchain->GetDevice() = found ? std::static_pointer_cast<Device>(found->shared_from_this()) : nullptr;
  if (pCreateInfo) {
    if (SwapchainKHR* old = FindHandleAs<SwapchainKHR>(pCreateInfo->oldSwapchain)) old->AddExtraStatusFlags(kStatusRetired);
  }
}

void GetSwapchainImagesState(VkDevice device, VkSwapchainKHR swapchain, const uint32_t* pSwapchainImageCount,
                             const VkImage* pSwapchainImages) {
  if (!pSwapchainImageCount || !pSwapchainImages) return;
  const auto found = FindSwapchain(swapchain);
  if (!found) return;
  std::vector<std::shared_ptr<Image>>& images = found->GetImages();
  const uint32_t count = *pSwapchainImageCount;
  if (images.size() >= count) return;
  images.resize(count);
  const VkImageCreateInfo createInfo = SwapchainImageCreateInfo(found->GetCreateInfo());

  for (uint32_t i = 0; i < count; ++i) {
    if (images[i]) continue;
    std::shared_ptr<Image> image = CreateImageHandle(HandleValue(pSwapchainImages[i]));
    if (!image) continue;
    image->Init(device, &createInfo, nullptr);
    image->SetName("VkSwapchainKHR VkImage " + std::to_string(i));
    images[i] = std::static_pointer_cast<Image>(image->shared_from_this());
    image->AddReference(found.get());
  }
}

void AcquireNextImageState(VkDevice, VkSwapchainKHR swapchain, uint64_t, VkSemaphore semaphore, VkFence fence,
                           const uint32_t* pImageIndex) {
  const auto found = FindSwapchain(swapchain);
  if (!found) return;
  const uint32_t index = pImageIndex ? *pImageIndex : 0;
  found->GetAcquireRecords().try_emplace(index, SwapchainAcquireRecord{index, semaphore, fence});
  found->AddReference(FindHandleAs<Semaphore>(semaphore));
  found->AddReference(FindHandleAs<Fence>(fence));
}

void AcquireNextImageSemaphoreState(VkDevice, VkSwapchainKHR, uint64_t, VkSemaphore semaphore) {
  if (Semaphore* found = FindHandleAs<Semaphore>(semaphore)) found->SetSignaled(1);
}

void QueuePresentState(VkQueue queue, const VkPresentInfoKHR* pPresentInfo) {
  if (!queue || !pPresentInfo || !pPresentInfo->pSwapchains || !pPresentInfo->pImageIndices) return;
  for (uint32_t i = 0; i < pPresentInfo->swapchainCount; ++i) {
    const auto found = FindSwapchain(pPresentInfo->pSwapchains[i]);
    if (!found) continue;
    auto& records = found->GetAcquireRecords();
    auto record = records.find(pPresentInfo->pImageIndices[i]);
    if (record == records.end()) continue;
    for (TypelessHandle* synchronisation : {static_cast<TypelessHandle*>(FindHandleAs<Semaphore>(record->second.semaphore)),
                                            static_cast<TypelessHandle*>(FindHandleAs<Fence>(record->second.fence))}) {
      if (synchronisation) EraseSortedByHandle(found->GetReferences(), synchronisation->shared_from_this());
    }
    records.erase(record);
  }
}

void DestroySwapchainImagesState(VkDevice, VkSwapchainKHR swapchain) {
  const auto found = FindSwapchain(swapchain);
  if (!found) return;
  found->UnregisterImages();
  found->GetImages().clear();
}

}  // namespace zuv::vulkan
