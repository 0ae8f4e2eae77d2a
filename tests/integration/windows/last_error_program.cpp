// A Windows program that sets the thread's last error before each of a set of
// Vulkan calls and checks that the call left it as it was, as the calls do
// without a layer. It names the layer in vkCreateInstance and reads one entry
// of the object-query table; with --without-layer it runs the same calls
// without the layer. The loader and Wine's driver set the last error in a few
// instance-level calls of their own: there the value expected is the one the
// same call leaves without the layer. Exit 0 when every check passes.
//
//   last_error_program.exe [--without-layer]
//
// Built with MinGW against the Windows loader's import library, with the
// C++ runtime linked in:
//   x86_64-w64-mingw32-g++-posix -std=c++17 -O2 -I<folder with vulkan/ and vk_video/> -I<source>/include
//       last_error_program.cpp <loader>/libvulkan-1.dll.a -static -o last_error_program.exe

#include <vulkan/vulkan.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "zuv/object_query.h"

namespace {

constexpr const char* kLayerName = "VK_LAYER_ZUV_state_tracker";
constexpr DWORD kAppError = 4242;

int failures = 0;

ObjectQueryTable table;
bool tableArrived = false;

void OnTable(const ObjectQueryTable* offered) {
    table = *offered;
    tableArrived = true;
}

// Runs `call` with the application's last error set, and checks that it left
// `expected` there; false when the call itself failed.
template <typename Call>
bool Leaves(const char* what, DWORD expected, Call call) {
    SetLastError(kAppError);
    const bool ran = call();
    const DWORD after = GetLastError();
    if (!ran) {
        std::printf("FAIL: %s failed\n", what);
        ++failures;
        return false;
    }
    if (after == expected) {
        std::printf("ok: %s leaves the last error at %lu\n", what, static_cast<unsigned long>(after));
    } else {
        std::printf("FAIL: %s left the last error at %lu, not %lu\n", what, static_cast<unsigned long>(after),
                    static_cast<unsigned long>(expected));
        ++failures;
    }
    return true;
}

template <typename Call>
bool Keeps(const char* what, Call call) {
    return Leaves(what, kAppError, call);
}

// What the loader and the driver alone leave in the instance-level calls.
struct InstanceErrors {
    DWORD create = 0;
    DWORD enumerate = 0;
    DWORD destroy = 0;
};

bool ProbeWithoutLayer(InstanceErrors& errors) {
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    VkInstance instance = VK_NULL_HANDLE;
    SetLastError(kAppError);
    if (vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) return false;
    errors.create = GetLastError();
    uint32_t count = 0;
    SetLastError(kAppError);
    vkEnumeratePhysicalDevices(instance, &count, nullptr);
    errors.enumerate = GetLastError();
    SetLastError(kAppError);
    vkDestroyInstance(instance, nullptr);
    errors.destroy = GetLastError();
    return true;
}

uint32_t FindMemoryType(VkPhysicalDevice physicalDevice, uint32_t bits, VkMemoryPropertyFlags wanted) {
    VkPhysicalDeviceMemoryProperties properties;
    vkGetPhysicalDeviceMemoryProperties(physicalDevice, &properties);
    for (uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
        if ((bits & (1u << i)) && (properties.memoryTypes[i].propertyFlags & wanted) == wanted) return i;
    }
    return UINT32_MAX;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const bool withLayer = !(argc > 1 && std::strcmp(argv[1], "--without-layer") == 0);
    std::printf("the calls %s the layer\n", withLayer ? "with" : "without");

    InstanceErrors expected;
    if (!ProbeWithoutLayer(expected)) {
        std::printf("FAIL: no instance without the layer\n");
        return 1;
    }
    ObjectQueryRequest request{};
    request.callback = &OnTable;
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pNext = &request;
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    instanceInfo.pApplicationInfo = &app;
    if (withLayer) {
        instanceInfo.enabledLayerCount = 1;
        instanceInfo.ppEnabledLayerNames = &kLayerName;
    }
    VkInstance instance = VK_NULL_HANDLE;
    if (!Leaves("vkCreateInstance", expected.create,
                [&] { return vkCreateInstance(&instanceInfo, nullptr, &instance) == VK_SUCCESS; }))
        return 1;
    if (withLayer && !tableArrived) {
        std::printf("FAIL: the layer offered no query table\n");
        return 1;
    }

    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    if (!Leaves("vkEnumeratePhysicalDevices", expected.enumerate, [&] {
            uint32_t count = 1;
            const VkResult result = vkEnumeratePhysicalDevices(instance, &count, &physicalDevice);
            return (result == VK_SUCCESS || result == VK_INCOMPLETE) && count == 1;
        }))
        return 1;

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queueInfo.queueCount = 1;
    queueInfo.pQueuePriorities = &priority;
    VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    deviceInfo.queueCreateInfoCount = 1;
    deviceInfo.pQueueCreateInfos = &queueInfo;
    VkDevice device = VK_NULL_HANDLE;
    if (!Keeps("vkCreateDevice",
               [&] { return vkCreateDevice(physicalDevice, &deviceInfo, nullptr, &device) == VK_SUCCESS; }))
        return 1;
    VkQueue queue = VK_NULL_HANDLE;
    Keeps("vkGetDeviceQueue", [&] {
        vkGetDeviceQueue(device, 0, 0, &queue);
        return queue != VK_NULL_HANDLE;
    });

    VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bufferInfo.size = 256;
    bufferInfo.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    if (!Keeps("vkCreateBuffer", [&] { return vkCreateBuffer(device, &bufferInfo, nullptr, &buffer) == VK_SUCCESS; }))
        return 1;
    // A thread's first call takes a path of its own through the layer.
    VkBuffer threadBuffer = VK_NULL_HANDLE;
    std::thread([&] {
        Keeps("vkCreateBuffer on a new thread",
              [&] { return vkCreateBuffer(device, &bufferInfo, nullptr, &threadBuffer) == VK_SUCCESS; });
    }).join();
    Keeps("vkDestroyBuffer", [&] {
        vkDestroyBuffer(device, threadBuffer, nullptr);
        return true;
    });

    VkMemoryRequirements requirements{};
    Keeps("vkGetBufferMemoryRequirements", [&] {
        vkGetBufferMemoryRequirements(device, buffer, &requirements);
        return requirements.size != 0;
    });
    VkMemoryAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocateInfo.allocationSize = requirements.size;
    allocateInfo.memoryTypeIndex =
        FindMemoryType(physicalDevice, requirements.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    if (!Keeps("vkAllocateMemory",
               [&] { return vkAllocateMemory(device, &allocateInfo, nullptr, &memory) == VK_SUCCESS; }))
        return 1;
    Keeps("vkBindBufferMemory", [&] { return vkBindBufferMemory(device, buffer, memory, 0) == VK_SUCCESS; });
    void* mapped = nullptr;
    Keeps("vkMapMemory", [&] { return vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &mapped) == VK_SUCCESS; });
    Keeps("vkUnmapMemory", [&] {
        vkUnmapMemory(device, memory);
        return true;
    });

    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    VkCommandPool pool = VK_NULL_HANDLE;
    if (!Keeps("vkCreateCommandPool",
               [&] { return vkCreateCommandPool(device, &poolInfo, nullptr, &pool) == VK_SUCCESS; }))
        return 1;
    VkCommandBufferAllocateInfo commandInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    commandInfo.commandPool = pool;
    commandInfo.commandBufferCount = 1;
    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
    if (!Keeps("vkAllocateCommandBuffers",
               [&] { return vkAllocateCommandBuffers(device, &commandInfo, &commandBuffer) == VK_SUCCESS; }))
        return 1;
    VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    Keeps("vkBeginCommandBuffer", [&] { return vkBeginCommandBuffer(commandBuffer, &beginInfo) == VK_SUCCESS; });
    Keeps("vkCmdFillBuffer", [&] {
        vkCmdFillBuffer(commandBuffer, buffer, 0, VK_WHOLE_SIZE, 7);
        return true;
    });
    Keeps("vkEndCommandBuffer", [&] { return vkEndCommandBuffer(commandBuffer) == VK_SUCCESS; });
    if (tableArrived) {
        Keeps("the query table's QueryBufferCreateInfo", [&] {
            VkBufferCreateInfo stored{};
            const ObjectStatus status = table.QueryBufferCreateInfo(buffer, &stored);
            return (status.flags & ZUV_OBJECT_STATUS_LIVE) != 0 && stored.size == 256;
        });
    }
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commandBuffer;
    Keeps("vkQueueSubmit", [&] { return vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE) == VK_SUCCESS; });
    Keeps("vkQueueWaitIdle", [&] { return vkQueueWaitIdle(queue) == VK_SUCCESS; });

    Keeps("vkDestroyCommandPool", [&] {
        vkDestroyCommandPool(device, pool, nullptr);
        return true;
    });
    Keeps("vkFreeMemory and vkDestroyBuffer", [&] {
        vkDestroyBuffer(device, buffer, nullptr);
        vkFreeMemory(device, memory, nullptr);
        return true;
    });
    Keeps("vkDestroyDevice", [&] {
        vkDestroyDevice(device, nullptr);
        return true;
    });
    Leaves("vkDestroyInstance", expected.destroy, [&] {
        vkDestroyInstance(instance, nullptr);
        return true;
    });
    std::printf("%s\n", failures == 0 ? "PASS" : "FAIL");
    return failures == 0 ? 0 : 1;
}
