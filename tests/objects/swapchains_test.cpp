// Swapchains: their images, acquisitions, presentation and the retired mark.
#include <gtest/gtest.h>

#include "objects/swapchains.h"
#include "objects_fixture.h"

namespace zuv::vulkan::test {
namespace {

// Lookups go by value without a type, so every handle in a test needs a number of its own, across
// all object types.
constexpr uint64_t kDevice = 0xd0, kSurface = 0xa0, kSwapchain = 0x300;

class SwapchainsTest : public ObjectsTest {
protected:
    // The device and surface come first because a swapchain's Init looks for them to reference.
    // Concurrent sharing with two families gives the images a family list to take over from the
    // swapchain.
    void SetUp() override {
        ObjectsTest::SetUp();
        Make<Device>(kDevice);
        Make<SurfaceKHR>(kSurface);
        info.surface = As<VkSurfaceKHR>(kSurface);
        info.imageFormat = VK_FORMAT_B8G8R8A8_SRGB;
        info.imageExtent = {640, 480};
        info.imageArrayLayers = 2;
        info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        info.imageSharingMode = VK_SHARING_MODE_CONCURRENT;
        info.queueFamilyIndexCount = 2;
        info.pQueueFamilyIndices = families;
    }

    // The info is shared by all calls, so oldSwapchain is written each time, and 0 clears what an
    // earlier call left. The object is registered and initialized before CreateSwapchainState
    // runs, as that call finds it by handle.
    SwapchainKHR* Create(uint64_t handle, uint64_t old = 0) {
        info.oldSwapchain = As<VkSwapchainKHR>(old);
        SwapchainKHR* swapchain = Make<SwapchainKHR>(handle);
        swapchain->Init(Dev(), &info, nullptr);
        const VkSwapchainKHR created = As<VkSwapchainKHR>(handle);
        CreateSwapchainState(Dev(), &info, nullptr, &created);
        return swapchain;
    }

    // Mimics the second half of the usual two-call pattern: the count and a filled array, as the
    // next layer would have returned them.
    void GetImages(uint64_t swapchain, std::vector<uint64_t> images) {
        std::vector<VkImage> handles;
        for (uint64_t image : images) handles.push_back(As<VkImage>(image));
        const uint32_t count = static_cast<uint32_t>(handles.size());
        GetSwapchainImagesState(Dev(), As<VkSwapchainKHR>(swapchain), &count, handles.data());
    }

    static VkDevice Dev() { return As<VkDevice>(kDevice); }

    uint32_t families[2] = {0, 2};
    VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
};

TEST_F(SwapchainsTest, ImagesRegisteredOnce) {
    SwapchainKHR* swapchain = Create(kSwapchain);
    EXPECT_EQ(swapchain->GetDevice().get(), FindHandle(kDevice));
    // A count without an array says how many images there are but not which, so nothing can be
    // registered yet.
    const uint32_t count = 3;
    GetSwapchainImagesState(Dev(), As<VkSwapchainKHR>(kSwapchain), &count, nullptr);  // asks for the count
    EXPECT_TRUE(swapchain->GetImages().empty());

    GetImages(kSwapchain, {0x400, 0x401, 0x402});
    ASSERT_EQ(swapchain->GetImages().size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Image* image = swapchain->GetImages()[i].get();
        ASSERT_EQ(image, FindHandleAs<Image>(0x400 + i));
        EXPECT_EQ(image->GetName(), "VkSwapchainKHR VkImage " + std::to_string(i));
        EXPECT_EQ(image->GetParent(), FindHandle(kDevice));
        EXPECT_EQ(Handles(image->GetReferences()), (std::vector<uint64_t>{kDevice, kSwapchain}));
        // The images have no create info from the application, so it is derived from the
        // swapchain's: 640 wide, depth 1, one mip level, two layers. The layout grid follows as 1
        // level by 2 layers, all undefined.
        const VkImageCreateInfo created = image->GetCreateInfo();
        EXPECT_EQ(created.format, VK_FORMAT_B8G8R8A8_SRGB);
        EXPECT_EQ(created.extent.width, 640u);
        EXPECT_EQ(created.extent.depth, 1u);
        EXPECT_EQ(created.mipLevels, 1u);
        EXPECT_EQ(created.arrayLayers, 2u);
        EXPECT_EQ(created.usage, uint32_t{VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT});
        ASSERT_EQ(created.queueFamilyIndexCount, 2u);
        EXPECT_EQ(created.pQueueFamilyIndices[1], 2u);
        EXPECT_EQ(image->GetLayoutGrid(), SubresourceLayoutGrid(1, 2, VK_IMAGE_LAYOUT_UNDEFINED));
    }

    // The address is kept to show that repeated calls reuse the objects. Asking again with the
    // same three handles adds nothing; a fourth handle is appended as index 3, which also ends up
    // in its name.
    const Image* first = swapchain->GetImages()[0].get();
    GetImages(kSwapchain, {0x400, 0x401, 0x402});
    EXPECT_EQ(swapchain->GetImages()[0].get(), first);
    GetImages(kSwapchain, {0x400, 0x401, 0x402, 0x403});  // a later call reports one more
    ASSERT_EQ(swapchain->GetImages().size(), 4u);
    EXPECT_EQ(swapchain->GetImages()[0].get(), first);
    EXPECT_EQ(swapchain->GetImages()[3]->GetName(), "VkSwapchainKHR VkImage 3");

    // An image still referenced elsewhere outlives the swapchain's destruction.
    Buffer* holder = Make<Buffer>(0x1);
    // Builds the chain Buffer 0x1, Image 0x401, swapchain. Image 0x400 gets no such holder, so the
    // two images take different ways out below.
    holder->AddReference(FindHandle(0x401));
    auto image = Watch(FindHandle(0x400));
    // Drops the swapchain's own hold on its images. 0x400 had no other and is freed at once; 0x401
    // stays findable in the destroyed state because of the buffer.
    DestroySwapchainImagesState(Dev(), As<VkSwapchainKHR>(kSwapchain));
    EXPECT_TRUE(swapchain->GetImages().empty());
    EXPECT_TRUE(image.expired());
    EXPECT_EQ(FindHandle(0x400), nullptr);
    EXPECT_EQ(FindHandleAs<Image>(0x401)->GetState(), kStateDestroyed);
    auto watch = Watch(swapchain);
    GetHandleRegistry().Unregister(kSwapchain);
    EXPECT_FALSE(watch.expired());  // the held image references it
    // Letting go of the buffer releases the whole chain: the image loses its last holder, and with
    // it the swapchain does.
    GetHandleRegistry().Unregister(0x1);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(FindHandle(0x401), nullptr);
}

TEST_F(SwapchainsTest, AcquisitionAndPresentation) {
    SwapchainKHR* swapchain = Create(kSwapchain);
    Semaphore* first = Make<Semaphore>(0x51);
    Make<Semaphore>(0x52);
    Make<Fence>(0x61);
    const uint32_t index = 1;
    AcquireNextImageState(Dev(), As<VkSwapchainKHR>(kSwapchain), 0, As<VkSemaphore>(0x51), As<VkFence>(0x61), &index);
    AcquireNextImageSemaphoreState(Dev(), As<VkSwapchainKHR>(kSwapchain), 0, As<VkSemaphore>(0x51));
    // A second acquisition of index 1 before any present. The existing record is not overwritten,
    // but semaphore 0x52 is still referenced, as the reference list below shows.
    AcquireNextImageState(Dev(), As<VkSwapchainKHR>(kSwapchain), 0, As<VkSemaphore>(0x52), VK_NULL_HANDLE, &index);
    ASSERT_EQ(swapchain->GetAcquireRecords().size(), 1u);
    // A copy, since presenting the image removes the record from the map.
    const SwapchainAcquireRecord record = swapchain->GetAcquireRecords().at(1);
    EXPECT_EQ(record.imageIndex, 1u);
    EXPECT_EQ(record.semaphore, As<VkSemaphore>(0x51));  // the first acquisition's record stays
    EXPECT_EQ(record.fence, As<VkFence>(0x61));
    EXPECT_EQ(Handles(swapchain->GetReferences()), (std::vector<uint64_t>{0x51, 0x52, 0x61, kSurface, kDevice}));
    EXPECT_EQ(first->GetSignaled(), 1);
    first->SetSignaled(0);  // a submission waited on it
    EXPECT_EQ(first->GetSignaled(), 0);

    // The two arrays run in parallel: the known swapchain is presented with index 0 and 0x999 with
    // index 1. Index 1 does have a record, but in the known swapchain, so it must not be dropped
    // for the unknown one.
    const VkSwapchainKHR swapchains[] = {As<VkSwapchainKHR>(kSwapchain), As<VkSwapchainKHR>(0x999)};
    const uint32_t other[] = {0, 1};
    VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    present.swapchainCount = 2;
    present.pSwapchains = swapchains;
    present.pImageIndices = other;
    QueuePresentState(As<VkQueue>(0x77), &present);  // index 0 has no record; the second swapchain is unknown
    EXPECT_EQ(swapchain->GetAcquireRecords().size(), 1u);

    const uint32_t presented[] = {1};
    present.swapchainCount = 1;
    present.pImageIndices = presented;
    // Presenting index 1 removes its record and with it the references to semaphore 0x51 and fence
    // 0x61. Semaphore 0x52 never got into a record, so its reference stays. The queue 0x77 is not
    // registered, and the call works without it.
    QueuePresentState(As<VkQueue>(0x77), &present);
    EXPECT_TRUE(swapchain->GetAcquireRecords().empty());
    EXPECT_EQ(Handles(swapchain->GetReferences()), (std::vector<uint64_t>{0x52, kSurface, kDevice}));

    AcquireNextImageState(Dev(), As<VkSwapchainKHR>(kSwapchain), 0, VK_NULL_HANDLE, VK_NULL_HANDLE, nullptr);
    EXPECT_EQ(swapchain->GetAcquireRecords().count(0), 1u);  // no index pointer: index 0
}

TEST_F(SwapchainsTest, RetiredAndSharedSwapchains) {
    SwapchainKHR* old = Create(kSwapchain);
    EXPECT_EQ(old->GetStatus().flags, kStatusLive);
    SwapchainKHR* replacement = Create(0x301, kSwapchain);
    // The new swapchain references the one it retires.
    EXPECT_EQ(old->GetStatus().flags, kStatusLive | kStatusShared | kStatusRetired);
    EXPECT_EQ(Handles(replacement->GetReferences()), (std::vector<uint64_t>{kSurface, kDevice, kSwapchain}));
    EXPECT_EQ(replacement->GetParent(), FindHandle(kSurface));
    // The shared mark follows the references and goes when the last one does. The retired mark
    // stays: losing the replacement does not bring the old swapchain back.
    GetHandleRegistry().Unregister(0x301);
    EXPECT_EQ(old->GetStatus().flags, kStatusLive | kStatusRetired);

    // Unlike after Init, GetDevice gives null here although a device was passed, so code using it
    // has to allow for null.
    SwapchainKHR* shared = Make<SwapchainKHR>(0x302);
    shared->InitShared(Dev(), 1, &info);
    EXPECT_EQ(shared->GetDevice(), nullptr);
}

// A swapchain owns its images and each image references its swapchain, a cycle that shared
// pointers alone do not free. Clearing the registry has to break it, or both watches would stay
// alive.
TEST_F(SwapchainsTest, ClearAndTeardownWithImagesRegistered) {
    Create(kSwapchain);
    GetImages(kSwapchain, {0x400, 0x401});
    auto swapchain = Watch(FindHandle(kSwapchain));
    auto image = Watch(FindHandle(0x401));
    GetHandleRegistry().Clear();
    EXPECT_TRUE(swapchain.expired());
    EXPECT_TRUE(image.expired());

    // A registry going away at unload with the same objects in it.
    std::weak_ptr<Object> kept;
    {
        HandleRegistry registry;
        SwapchainKHR* local = registry.CreateAndRegister<SwapchainKHR>(kSwapchain).get();
        Image* localImage = registry.CreateAndRegister<Image>(0x400).get();
        // The cycle is built by hand because the state functions used above work on the global
        // registry, not on this local one.
        local->GetImages().push_back(std::static_pointer_cast<Image>(localImage->shared_from_this()));
        localImage->AddReference(local);
        kept = Watch(local);
    }
    EXPECT_TRUE(kept.expired());
}

}  // namespace
}  // namespace zuv::vulkan::test
