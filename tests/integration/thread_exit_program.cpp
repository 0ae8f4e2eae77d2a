// Threads that keep a command pool of their own in a thread_local, as engines
// do, and use it for the last time from its destructor at thread exit (begin,
// copies, end, destroy the pool), while the main thread creates and destroys
// buffers all along. Prints "thread exits ok" when every call succeeded.

#include <vulkan/vulkan.h>
#if defined(_WIN32)
#include <windows.h>
#endif

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 64;
constexpr int kCopies = 2000;

VkDevice device = VK_NULL_HANDLE;
uint32_t family = 0;
std::atomic<int> failures{0};

void Check(VkResult result, const char* what) {
    if (result == VK_SUCCESS) return;
    std::fprintf(stderr, "%s failed: %d\n", what, static_cast<int>(result));
    failures.fetch_add(1);
}

VkBuffer MakeBuffer() {
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = 256;
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    Check(vkCreateBuffer(device, &info, nullptr, &buffer), "vkCreateBuffer");
    return buffer;
}

// Made at the thread's first use, before its first Vulkan call, so it is
// destroyed after whatever the thread's calls made per thread.
struct ThreadCommandPool {
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
    VkBuffer source = VK_NULL_HANDLE, destination = VK_NULL_HANDLE;

    ~ThreadCommandPool() {
        if (pool == VK_NULL_HANDLE) return;
        const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        Check(vkBeginCommandBuffer(commandBuffer, &begin), "vkBeginCommandBuffer");
        const VkBufferCopy region{0, 0, 64};
        for (int i = 0; i < kCopies; ++i) vkCmdCopyBuffer(commandBuffer, source, destination, 1, &region);
        Check(vkEndCommandBuffer(commandBuffer), "vkEndCommandBuffer");
        vkDestroyCommandPool(device, pool, nullptr);
        vkDestroyBuffer(device, source, nullptr);
        vkDestroyBuffer(device, destination, nullptr);
    }
};
#if defined(_WIN32)
// MinGW emulates thread_local and frees a thread's storage before its
// thread_local destructors run. The pool lives behind a native TLS index
// instead and dies in the program's TLS callback, at thread exit as the
// runtime's thread_local destructors do.
const DWORD poolIndex = TlsAlloc();
ThreadCommandPool& OwnPool() {
    auto* own = static_cast<ThreadCommandPool*>(TlsGetValue(poolIndex));
    if (own == nullptr) {
        own = new ThreadCommandPool;
        TlsSetValue(poolIndex, own);
    }
    return *own;
}
void NTAPI OnThreadEvent(PVOID, DWORD reason, PVOID) {
    if (reason == DLL_THREAD_DETACH) delete static_cast<ThreadCommandPool*>(TlsGetValue(poolIndex));
}
#else
thread_local ThreadCommandPool threadCommandPool;
ThreadCommandPool& OwnPool() { return threadCommandPool; }
#endif

void Worker() {
    ThreadCommandPool& own = OwnPool();
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    poolInfo.queueFamilyIndex = family;
    Check(vkCreateCommandPool(device, &poolInfo, nullptr, &own.pool), "vkCreateCommandPool");
    VkCommandBufferAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocateInfo.commandPool = own.pool;
    allocateInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocateInfo.commandBufferCount = 1;
    Check(vkAllocateCommandBuffers(device, &allocateInfo, &own.commandBuffer), "vkAllocateCommandBuffers");
    own.source = MakeBuffer();
    own.destination = MakeBuffer();
}

}  // namespace

#if defined(_WIN32)
extern "C" __attribute__((section(".CRT$XLF"), used)) const PIMAGE_TLS_CALLBACK zuvProgramThreadExit = &OnThreadEvent;
#endif

int main() {
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    instanceInfo.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    if (vkCreateInstance(&instanceInfo, nullptr, &instance) != VK_SUCCESS) return 1;
    uint32_t count = 1;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    vkEnumeratePhysicalDevices(instance, &count, &physicalDevice);
    if (physicalDevice == VK_NULL_HANDLE) return 1;
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queueInfo.queueFamilyIndex = family;
    queueInfo.queueCount = 1;
    queueInfo.pQueuePriorities = &priority;
    VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    deviceInfo.queueCreateInfoCount = 1;
    deviceInfo.pQueueCreateInfos = &queueInfo;
    if (vkCreateDevice(physicalDevice, &deviceInfo, nullptr, &device) != VK_SUCCESS) return 1;

    std::atomic<bool> done{false};
    std::thread launcher([&] {
        for (int t = 0; t < kThreads; ++t) std::thread(Worker).join();
        done = true;
    });
    while (!done.load()) vkDestroyBuffer(device, MakeBuffer(), nullptr);
    launcher.join();

    vkDestroyDevice(device, nullptr);
    vkDestroyInstance(instance, nullptr);
    if (failures.load() != 0) return 1;
    std::printf("thread exits ok\n");
    return 0;
}
