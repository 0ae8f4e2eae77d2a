#include "objects/swapchains.h"

#include <exception>
#include <string>

namespace zuv::vulkan {
namespace {

// The shared pointer keeps the swapchain alive for the caller's whole call, even if another thread
// unregisters it meanwhile.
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
    // Borrowed, not copied: the array belongs to the swapchain's create info, so the result is
    // usable only while that lives.
    info.pQueueFamilyIndices = swapchain.pQueueFamilyIndices;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    return info;
}

}  // namespace

std::shared_ptr<Image> CreateImageHandle(uint64_t handle) { return CreateHandle<Image>(handle); }

// The destructor may run late, on whatever thread lets go last (after the
// registry's clearing, say): it touches only its own images, by identity.
Handle<BasicSwapchainKHR>::~Handle() { UnregisterImages(); }

std::shared_ptr<Device> Handle<BasicSwapchainKHR>::GetDeviceHeld() const {
    std::lock_guard<Mutex> lock(stateMutex_);
    return device_;
}

void Handle<BasicSwapchainKHR>::UnregisterImages() {
    std::vector<std::shared_ptr<Image>> images;
    {
        std::lock_guard<Mutex> lock(stateMutex_);
        images.swap(images_);
    }
    for (const auto& image : images) {
        if (image) GetHandleRegistry().UnregisterObject(*image);
    }
}

// The images reference the swapchain and the swapchain holds them: the
// clearing breaks that cycle here.
void Handle<BasicSwapchainKHR>::CutDownwardLinks(bool clearing) {
    BasicSwapchainKHR::CutDownwardLinks(clearing);
    if (!clearing) return;                       // unregistered, it still unregisters its images when it dies
    std::vector<std::shared_ptr<Image>> images;  // released after the lock
    std::lock_guard<Mutex> lock(stateMutex_);
    imagesCut_ = true;
    images.swap(images_);
}

void CreateSwapchainState(VkDevice device, const VkSwapchainCreateInfoKHR* pCreateInfo, const VkAllocationCallbacks*,
                          const VkSwapchainKHR* pSwapchain) {
    if (!pSwapchain) return;
    const auto swapchain = FindSwapchain(*pSwapchain);
    if (!swapchain) return;
    std::shared_ptr<Device> found = GetHandleRegistry().FindSharedAs<Device>(HandleValue(device));
    {
        const auto lock = swapchain->LockState();
        // After the swap `found` holds the previous device, if there was one, and lets go of it
        // only at the end of the function, outside the lock.
        swapchain->GetDevice().swap(found);
    }
    if (pCreateInfo) {
        const auto old = GetHandleRegistry().FindSharedAs<SwapchainKHR>(HandleValue(pCreateInfo->oldSwapchain));
        if (old) old->AddExtraStatusFlags(kStatusRetired);
    }
}

void GetSwapchainImagesState(VkDevice device, VkSwapchainKHR swapchain, const uint32_t* pSwapchainImageCount,
                             const VkImage* pSwapchainImages) {
    if (!pSwapchainImageCount || !pSwapchainImages) return;
    const auto found = FindSwapchain(swapchain);
    if (!found) return;
    const uint32_t count = *pSwapchainImageCount;
    std::vector<bool> filled(count, false);
    std::vector<std::shared_ptr<Image>> made(count);
    {
        const auto lock = found->LockState();
        std::vector<std::shared_ptr<Image>>& images = found->GetImages();
        if (images.size() >= count) return;
        for (size_t i = 0; i < images.size(); ++i) filled[i] = images[i] != nullptr;
        // Room before any image is made: storing them cannot fail, so none
        // stays registered outside the swapchain's slots.
        images.resize(count);
    }
    const VkImageCreateInfo createInfo = SwapchainImageCreateInfo(found->GetCreateInfo());

    // Made and initialised outside the lock: registration takes registry locks.
    for (uint32_t i = 0; i < count; ++i) {
        if (filled[i]) continue;
        std::shared_ptr<Image> image;
        try {
            image = CreateImageHandle(HandleValue(pSwapchainImages[i]));
            if (!image) continue;
            // A second call for this swapchain, or another swapchain given the
            // same value, may be initialising it too.
            const auto lock = image->LockInitialisation();
            image->Init(device, &createInfo, nullptr);
            image->SetName("VkSwapchainKHR VkImage " + std::to_string(i));
            image->AddReference(found.get());
        } catch (const std::exception&) {
            // The images made so far are kept; this one and the rest are left out.
            if (image) UnregisterUnfinished(image);
            found->StoreImages(made);
            throw;
        }
        made[i] = std::move(image);
    }
    found->StoreImages(made);
}

void Handle<BasicSwapchainKHR>::StoreImages(std::vector<std::shared_ptr<Image>>& made) {
    {
        std::lock_guard<Mutex> lock(stateMutex_);
        if (!imagesCut_ && images_.size() >= made.size()) {
            for (size_t i = 0; i < made.size(); ++i) {
                if (!images_[i]) images_[i] = std::move(made[i]);
            }
            return;  // what is left are images another call stored meanwhile
        }
    }
    const HandleRegistry::ReadGuard section;
    for (std::shared_ptr<Image>& image : made) {
        if (image) UnregisterUnfinished(image);
    }
}

void AcquireNextImageState(VkDevice, VkSwapchainKHR swapchain, uint64_t, VkSemaphore semaphore, VkFence fence,
                           const uint32_t* pImageIndex) {
    const auto found = FindSwapchain(swapchain);
    if (!found) return;
    const uint32_t index = pImageIndex ? *pImageIndex : 0;
    {
        const auto lock = found->LockState();
        found->GetAcquireRecords().try_emplace(index, SwapchainAcquireRecord{index, semaphore, fence});
    }
    // The lookups below return plain pointers, which the guard keeps usable until the references
    // are taken.
    const HandleRegistry::ReadGuard guard;
    found->AddReference(FindHandleAs<Semaphore>(semaphore));
    found->AddReference(FindHandleAs<Fence>(fence));
}

void AcquireNextImageSemaphoreState(VkDevice, VkSwapchainKHR, uint64_t, VkSemaphore semaphore) {
    const HandleRegistry::ReadGuard guard;
    if (Semaphore* found = FindHandleAs<Semaphore>(semaphore)) found->SetSignaled(1);
}

void QueuePresentState(VkQueue queue, const VkPresentInfoKHR* pPresentInfo) {
    if (!queue || !pPresentInfo || !pPresentInfo->pSwapchains || !pPresentInfo->pImageIndices) return;
    for (uint32_t i = 0; i < pPresentInfo->swapchainCount; ++i) {
        const auto found = FindSwapchain(pPresentInfo->pSwapchains[i]);
        if (!found) continue;
        SwapchainAcquireRecord taken{};
        {
            const auto lock = found->LockState();
            auto& records = found->GetAcquireRecords();
            auto record = records.find(pPresentInfo->pImageIndices[i]);
            if (record == records.end()) continue;
            taken = record->second;
            // Taking the record out under the lock means that only one present can drop the
            // references of a given acquire.
            records.erase(record);
        }
        const HandleRegistry::ReadGuard guard;
        for (TypelessHandle* synchronisation : {static_cast<TypelessHandle*>(FindHandleAs<Semaphore>(taken.semaphore)),
                                                static_cast<TypelessHandle*>(FindHandleAs<Fence>(taken.fence))}) {
            // A semaphore or fence no longer registered since the acquire is found as null and
            // skipped.
            if (synchronisation) found->RemoveReference(synchronisation->shared_from_this());
        }
    }
}

void DestroySwapchainImagesState(VkDevice, VkSwapchainKHR swapchain) {
    // Works only while the swapchain is still registered, since it is looked up by handle.
    if (const auto found = FindSwapchain(swapchain)) found->UnregisterImages();
}

}  // namespace zuv::vulkan
