// A tool reading an Xlib swapchain's acquisitions through the object-query
// table while the program holds images that are not the first ones: each
// listing must name exactly the held images, in ascending index order, each
// with the semaphore and fence of its own acquisition, and must change
// nothing that a later listing or acquisition sees.

#define VK_USE_PLATFORM_XLIB_KHR
#include <X11/Xlib.h>
#include <vulkan/vulkan.h>

#include <cstdio>
#include <map>
#include <vector>

#include "tests/integration/require.h"
#include "zuv/object_query.h"

namespace {

int passes = 0;
int failures = 0;

void Check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAIL", what);
    ++(ok ? passes : failures);
}

ObjectQueryTable table;
bool offered = false;

void OnTable(const ObjectQueryTable* given) {
    table = *given;
    offered = true;
}

struct Acquisition {
    VkSemaphore semaphore;
    VkFence fence;
};

// What the program holds, by image index: the order a listing must follow.
std::map<uint32_t, Acquisition> held;

// The listing agrees with what is held, also when asked twice.
void CheckListing(VkSwapchainKHR swapchain, const char* when) {
    bool agrees = true;
    for (int pass = 0; pass < 2; ++pass) {
        uint32_t count = 99;
        table.QuerySwapchainAcquireInfo(swapchain, &count, nullptr, nullptr, nullptr);
        agrees = agrees && count == held.size();
        std::vector<uint32_t> indices(held.size() + 1, 99);
        std::vector<VkSemaphore> semaphores(held.size() + 1, VK_NULL_HANDLE);
        std::vector<VkFence> fences(held.size() + 1, VK_NULL_HANDLE);
        uint32_t asked = static_cast<uint32_t>(indices.size());
        table.QuerySwapchainAcquireInfo(swapchain, &asked, indices.data(), semaphores.data(), fences.data());
        size_t i = 0;
        for (const auto& [index, acquisition] : held) {
            agrees = agrees && indices[i] == index && semaphores[i] == acquisition.semaphore &&
                     fences[i] == acquisition.fence;
            if (!agrees) {
                std::printf("  element %zu: image %u (semaphore %s, fence %s), held: image %u\n", i, indices[i],
                            semaphores[i] == acquisition.semaphore ? "its own" : "another",
                            fences[i] == acquisition.fence ? "its own" : "another", index);
            }
            ++i;
        }
        agrees = agrees && indices[held.size()] == 99;
        if (!agrees) std::printf("  listing %d: count %u, held %zu\n", pass, count, held.size());
    }
    Check(agrees, when);
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::printf("FAIL: no X display\n");
        return 1;
    }
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 64, 64, 0, 0, 0);
    XMapWindow(display, window);
    XFlush(display);

    ObjectQueryRequest request{};
    request.callback = &OnTable;
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pNext = &request;
    app.apiVersion = VK_API_VERSION_1_1;
    const char* instanceExtensions[] = {VK_KHR_SURFACE_EXTENSION_NAME, VK_KHR_XLIB_SURFACE_EXTENSION_NAME};
    VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    instanceInfo.pApplicationInfo = &app;
    instanceInfo.enabledExtensionCount = 2;
    instanceInfo.ppEnabledExtensionNames = instanceExtensions;
    VkInstance instance;
    REQUIRE(vkCreateInstance(&instanceInfo, nullptr, &instance));
    Check(offered && table.QuerySwapchainAcquireInfo != nullptr, "the table is offered");
    if (!offered) return 1;

    VkXlibSurfaceCreateInfoKHR surfaceInfo{VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR};
    surfaceInfo.dpy = display;
    surfaceInfo.window = window;
    VkSurfaceKHR surface;
    REQUIRE(vkCreateXlibSurfaceKHR(instance, &surfaceInfo, nullptr, &surface));
    uint32_t count = 1;
    VkPhysicalDevice physicalDevice;
    const VkResult enumerated = vkEnumeratePhysicalDevices(instance, &count, &physicalDevice);
    if ((enumerated != VK_SUCCESS && enumerated != VK_INCOMPLETE) || count == 0) return 1;
    VkBool32 presents = VK_FALSE;
    REQUIRE(vkGetPhysicalDeviceSurfaceSupportKHR(physicalDevice, 0, surface, &presents));
    if (!presents) {
        std::printf("FAIL: queue family 0 does not present\n");
        return 1;
    }

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queueInfo.queueCount = 1;
    queueInfo.pQueuePriorities = &priority;
    const char* deviceExtensions[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    deviceInfo.queueCreateInfoCount = 1;
    deviceInfo.pQueueCreateInfos = &queueInfo;
    deviceInfo.enabledExtensionCount = 1;
    deviceInfo.ppEnabledExtensionNames = deviceExtensions;
    VkDevice device;
    REQUIRE(vkCreateDevice(physicalDevice, &deviceInfo, nullptr, &device));
    VkQueue queue;
    vkGetDeviceQueue(device, 0, 0, &queue);

    VkSurfaceCapabilitiesKHR capabilities;
    REQUIRE(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physicalDevice, surface, &capabilities));
    uint32_t formatCount = 1;
    VkSurfaceFormatKHR format;
    const VkResult formats = vkGetPhysicalDeviceSurfaceFormatsKHR(physicalDevice, surface, &formatCount, &format);
    if (formats != VK_SUCCESS && formats != VK_INCOMPLETE) return 1;
    VkSwapchainCreateInfoKHR swapchainInfo{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    swapchainInfo.surface = surface;
    swapchainInfo.minImageCount = capabilities.minImageCount > 4 ? capabilities.minImageCount : 4;
    if (capabilities.maxImageCount != 0 && swapchainInfo.minImageCount > capabilities.maxImageCount) {
        swapchainInfo.minImageCount = capabilities.maxImageCount;
    }
    swapchainInfo.imageFormat = format.format;
    swapchainInfo.imageColorSpace = format.colorSpace;
    swapchainInfo.imageExtent = capabilities.currentExtent;
    if (swapchainInfo.imageExtent.width == 0xFFFFFFFFu) swapchainInfo.imageExtent = {64, 64};
    swapchainInfo.imageArrayLayers = 1;
    swapchainInfo.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    swapchainInfo.preTransform = capabilities.currentTransform;
    swapchainInfo.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    swapchainInfo.presentMode = VK_PRESENT_MODE_FIFO_KHR;
    swapchainInfo.clipped = VK_TRUE;
    VkSwapchainKHR swapchain;
    REQUIRE(vkCreateSwapchainKHR(device, &swapchainInfo, nullptr, &swapchain));
    uint32_t imageCount = 0;
    REQUIRE(vkGetSwapchainImagesKHR(device, swapchain, &imageCount, nullptr));
    std::vector<VkImage> images(imageCount);
    REQUIRE(vkGetSwapchainImagesKHR(device, swapchain, &imageCount, images.data()));
    std::printf("swapchain of %u images, surface minimum %u\n", imageCount, capabilities.minImageCount);
    // Images beyond the surface's minimum may be held at once.
    const uint32_t holdable = imageCount - capabilities.minImageCount + 1;

    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    VkCommandPool pool;
    REQUIRE(vkCreateCommandPool(device, &poolInfo, nullptr, &pool));
    VkCommandBufferAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocateInfo.commandPool = pool;
    allocateInfo.commandBufferCount = 1;
    VkCommandBuffer commandBuffer;
    REQUIRE(vkAllocateCommandBuffers(device, &allocateInfo, &commandBuffer));
    const VkSemaphoreCreateInfo semaphoreInfo{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    const VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    std::vector<VkSemaphore> semaphores;
    std::vector<VkFence> fences;

    // A fresh semaphore and fence for each acquisition; the fence is waited on.
    const auto acquire = [&](uint32_t* index) {
        VkSemaphore semaphore;
        VkFence fence;
        REQUIRE(vkCreateSemaphore(device, &semaphoreInfo, nullptr, &semaphore));
        REQUIRE(vkCreateFence(device, &fenceInfo, nullptr, &fence));
        semaphores.push_back(semaphore);
        fences.push_back(fence);
        REQUIRE(vkAcquireNextImageKHR(device, swapchain, 2000000000ull, semaphore, fence, index));
        REQUIRE(vkWaitForFences(device, 1, &fence, VK_TRUE, 2000000000ull));
        held[*index] = {semaphore, fence};
        return 0;
    };
    // Hands the image to presentation, in the layout presentation takes.
    const auto present = [&](uint32_t index) {
        VkSemaphore rendered;
        REQUIRE(vkCreateSemaphore(device, &semaphoreInfo, nullptr, &rendered));
        semaphores.push_back(rendered);
        const VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        REQUIRE(vkBeginCommandBuffer(commandBuffer, &beginInfo));
        VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        barrier.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = images[index];
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(commandBuffer, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                             VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, nullptr, 0, nullptr, 1, &barrier);
        REQUIRE(vkEndCommandBuffer(commandBuffer));
        const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.waitSemaphoreCount = 1;
        submit.pWaitSemaphores = &held[index].semaphore;
        submit.pWaitDstStageMask = &stage;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &commandBuffer;
        submit.signalSemaphoreCount = 1;
        submit.pSignalSemaphores = &rendered;
        REQUIRE(vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE));
        VkPresentInfoKHR presentInfo{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
        presentInfo.waitSemaphoreCount = 1;
        presentInfo.pWaitSemaphores = &rendered;
        presentInfo.swapchainCount = 1;
        presentInfo.pSwapchains = &swapchain;
        presentInfo.pImageIndices = &index;
        REQUIRE(vkQueuePresentKHR(queue, &presentInfo));
        REQUIRE(vkQueueWaitIdle(queue));
        held.erase(index);
        return 0;
    };

    // Hold the second image alone: acquire two, present the first of them.
    uint32_t first = 0;
    uint32_t second = 0;
    if (holdable < 2) {
        std::printf("FAIL: only %u image may be held at once\n", holdable);
        return 1;
    }
    if (acquire(&first) != 0 || acquire(&second) != 0) return 1;
    CheckListing(swapchain, "two held images are listed in index order");
    if (present(first) != 0) return 1;
    CheckListing(swapchain, "the image held alone is the one listed");

    // Acquire until the presented image comes back, presenting the others
    // again: each image acquired, the presented one too, keeps its own
    // semaphore and fence.
    bool again = false;
    for (uint32_t round = 0; round < 4 * imageCount && !again; ++round) {
        uint32_t index = 0;
        if (acquire(&index) != 0) return 1;
        CheckListing(swapchain, "each acquired image is listed with its own semaphore and fence");
        again = index == first;
        if (!again && present(index) != 0) return 1;
    }
    Check(again, "the presented image was acquired again");
    while (!held.empty()) {
        if (present(held.begin()->first) != 0) return 1;
    }
    CheckListing(swapchain, "no image is listed once all are presented");

    vkDeviceWaitIdle(device);
    for (VkFence fence : fences) vkDestroyFence(device, fence, nullptr);
    for (VkSemaphore semaphore : semaphores) vkDestroySemaphore(device, semaphore, nullptr);
    vkDestroyCommandPool(device, pool, nullptr);
    vkDestroySwapchainKHR(device, swapchain, nullptr);
    vkDestroyDevice(device, nullptr);
    vkDestroySurfaceKHR(instance, surface, nullptr);
    vkDestroyInstance(instance, nullptr);
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    std::printf("%d passed, %d failed\n", passes, failures);
    return failures == 0 ? 0 : 1;
}
