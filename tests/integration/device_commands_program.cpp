// Prints, for a device made without extensions and for one made with
// VK_KHR_swapchain, which device commands vkGetDeviceProcAddr answers. An
// application learns from these answers what the device has, so a run through
// a layer must print the same as a run without it.

#include <vulkan/vulkan.h>

#include <cstdio>
#include <vector>

namespace {

// Walks one instance through two device lifetimes, the first without extensions and the second
// with the swapchain one, and queries each device while it is alive. Each name gives one line on
// stdout per device, so two runs can be compared as plain text, while setup failures go to stderr
// and end with exit code 1. The order of this list and of the two devices fixes the order of the
// lines.
const char* const kNames[] = {
    "vkCreateSwapchainKHR", "vkDestroySwapchainKHR", "vkCmdDrawMeshTasksNV", "vkGetBufferDeviceAddressKHR", "vkCmdDraw",
    "vkCreateBuffer",       "vkQueueSubmit",         "vkGetDeviceProcAddr",
};

// Reports only whether a pointer came back, since the addresses themselves may differ between
// runs.
void Print(const char* what, VkDevice device) {
    for (const char* name : kNames) {
        std::printf("%s %s: %s\n", what, name, vkGetDeviceProcAddr(device, name) != nullptr ? "answered" : "null");
    }
}

}  // namespace

int main() {
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    instanceInfo.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    if (vkCreateInstance(&instanceInfo, nullptr, &instance) != VK_SUCCESS) {
        std::fprintf(stderr, "vkCreateInstance failed\n");
        return 1;
    }
    uint32_t count = 0;
    vkEnumeratePhysicalDevices(instance, &count, nullptr);
    std::vector<VkPhysicalDevice> physicalDevices(count);
    vkEnumeratePhysicalDevices(instance, &count, physicalDevices.data());
    // Device 0 is used below, so an empty list has to end here.
    if (count == 0) {
        std::fprintf(stderr, "no physical device\n");
        return 1;
    }
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queueInfo.queueCount = 1;
    queueInfo.pQueuePriorities = &priority;
    const char* const swapchain[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    for (const bool withSwapchain : {false, true}) {
        VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
        deviceInfo.queueCreateInfoCount = 1;
        deviceInfo.pQueueCreateInfos = &queueInfo;
        // The name array is set for both devices; a count of 0 makes Vulkan ignore it for the
        // first.
        deviceInfo.enabledExtensionCount = withSwapchain ? 1 : 0;
        deviceInfo.ppEnabledExtensionNames = swapchain;
        VkDevice device = VK_NULL_HANDLE;
        if (vkCreateDevice(physicalDevices[0], &deviceInfo, nullptr, &device) != VK_SUCCESS) {
            std::fprintf(stderr, "vkCreateDevice failed\n");
            return 1;
        }
        Print(withSwapchain ? "with swapchain" : "without extensions", device);
        vkDestroyDevice(device, nullptr);
    }
    vkDestroyInstance(instance, nullptr);
    return 0;
}
