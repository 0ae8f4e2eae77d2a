// A tool's view of the layer through the real loader: the program chains an
// object-query request on its application info, keeps the table's entry
// points, makes a device, a buffer bound to memory and a recorded command
// buffer, and reads them back through the entries. With --without-layer it
// expects no table and makes the same objects, reading nothing back.

#include <vulkan/vulkan.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "tests/integration/require.h"
#include "zuv/object_query.h"

namespace {

// One run through main fills these counters. OnTable saves the entry points during
// vkCreateInstance, and main then makes objects with ordinary Vulkan calls and asks the table
// about each of them. Check records a wrong answer and goes on, while REQUIRE ends main at a
// failed Vulkan call because later steps need its result. The exit code is 0 only if no check
// failed.
int passes = 0;
int failures = 0;

// The condition picks which counter is incremented, so each call counts exactly once.
void Check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAIL", what);
    ++(ok ? passes : failures);
}

// Counts the offers so that a repeated one is noticed; the table keeps only the last.
int tableCalls = 0;
ObjectQueryTable table;

void OnTable(const ObjectQueryTable* offered) {
    ++tableCalls;
    table = *offered;  // the table itself is gone after the callback
}

template <typename H>
uint64_t Value(H handle) {
    // Dispatchable handles are pointers, while the others are pointers or 64-bit integers
    // depending on the platform. The C-style cast takes both, which static_cast or
    // reinterpret_cast alone would not.
    return (uint64_t)handle;
}

bool Live(const ObjectStatus& status) { return (status.flags & ZUV_OBJECT_STATUS_LIVE) != 0; }

// Returns the first type that the bits allow and the host can map, since the memory is mapped
// later. With bits 0b110, type 0 is skipped by its bit; if type 1 is not host visible, the answer
// is 2. It is also 0 when no type fits.
uint32_t FindMemoryType(VkPhysicalDevice physicalDevice, uint32_t bits) {
    VkPhysicalDeviceMemoryProperties properties;
    vkGetPhysicalDeviceMemoryProperties(physicalDevice, &properties);
    const VkMemoryPropertyFlags wanted = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    for (uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
        if ((bits & (1u << i)) && (properties.memoryTypes[i].propertyFlags & wanted) == wanted) return i;
    }
    return 0;
}

// Runs once per record and ignores its content; userData is the address of the int to increment.
void CountRecord(const CmdExportRecord*, uint64_t userData) { ++*reinterpret_cast<int*>(userData); }

// What callbacks that ask about the object being walked saw.
struct Walked {
    VkCommandBuffer commandBuffer;
    int commands = 0;
    int references = 0;
    uint32_t state = 0;
};

void CountReference(const ObjectInfo*, uint64_t userData) { ++reinterpret_cast<Walked*>(userData)->references; }

// A command's callback asks about the command buffer whose commands it is handed.
void AskAboutWalked(const CmdExportRecord*, uint64_t userData) {
    Walked& walked = *reinterpret_cast<Walked*>(userData);
    ++walked.commands;
    table.QueryCommandBufferState(walked.commandBuffer, &walked.state, nullptr);
    table.QueryForEachReference(VK_OBJECT_TYPE_COMMAND_BUFFER, Value(walked.commandBuffer), &CountReference, userData);
}

// The enumeration's callback walks the commands of each command buffer it lists.
void WalkListed(const ObjectInfo* info, uint64_t userData) {
    if (info->objectType != VK_OBJECT_TYPE_COMMAND_BUFFER) return;
    table.QueryCommandBufferCommands(reinterpret_cast<VkCommandBuffer>(info->handle), &AskAboutWalked, userData);
}

// False when walk does not finish within a generous bound: it waits for itself.
bool Finishes(const std::function<void()>& walk) {
    std::packaged_task<void()> task(walk);
    std::future<void> finished = task.get_future();
    std::thread thread(std::move(task));
    if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        thread.detach();
        return false;
    }
    thread.join();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const bool layered = !(argc > 1 && std::strcmp(argv[1], "--without-layer") == 0);
    ObjectQueryRequest request{};
    request.sType = 0;
    request.callback = &OnTable;
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pNext = &request;
    app.pApplicationName = "object query";
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    instanceInfo.pApplicationInfo = &app;
    VkInstance instance;
    REQUIRE(vkCreateInstance(&instanceInfo, nullptr, &instance));
    if (layered) {
        Check(tableCalls == 1 && table.QueryBufferCreateInfo != nullptr, "the callback receives the table once");
        Check(app.pNext == nullptr, "the request is cut from the application info");
        if (tableCalls != 1) return 1;
    } else {
        Check(tableCalls == 0, "no table arrives without the layer");
    }

    uint32_t count = 1;
    VkPhysicalDevice physicalDevice;
    VkResult enumerated = vkEnumeratePhysicalDevices(instance, &count, &physicalDevice);
    if ((enumerated != VK_SUCCESS && enumerated != VK_INCOMPLETE) || count == 0) {
        std::printf("FAIL: no physical device\n");
        return 1;
    }
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(physicalDevice, &properties);
    uint64_t parent = 0;
    if (layered) {
        table.QueryCorrelatePhysicalDevices(instance, 1, &physicalDevice, &properties);
        Check(Live(table.QueryPhysicalDeviceParent(physicalDevice, &parent)) && parent != 0,
              "the paired physical device has the instance as its parent");
    }

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queueInfo.queueCount = 1;
    queueInfo.pQueuePriorities = &priority;
    VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    deviceInfo.queueCreateInfoCount = 1;
    deviceInfo.pQueueCreateInfos = &queueInfo;
    VkDevice device;
    REQUIRE(vkCreateDevice(physicalDevice, &deviceInfo, nullptr, &device));
    parent = 0;
    if (layered) {
        Check(Live(table.QueryDeviceParent(device, &parent)) && parent == Value(physicalDevice),
              "the device's parent is the program's own physical-device handle");
    }

    VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bufferInfo.size = 1024;
    bufferInfo.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer buffer;
    REQUIRE(vkCreateBuffer(device, &bufferInfo, nullptr, &buffer));
    VkMemoryRequirements requirements;
    vkGetBufferMemoryRequirements(device, buffer, &requirements);
    VkMemoryAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocateInfo.allocationSize = requirements.size;
    allocateInfo.memoryTypeIndex = FindMemoryType(physicalDevice, requirements.memoryTypeBits);
    VkDeviceMemory memory;
    REQUIRE(vkAllocateMemory(device, &allocateInfo, nullptr, &memory));
    REQUIRE(vkBindBufferMemory(device, buffer, memory, 0));

    if (layered) {
        VkBufferCreateInfo storedBuffer{};
        const ObjectStatus bufferStatus = table.QueryBufferCreateInfo(buffer, &storedBuffer);
        Check(Live(bufferStatus) && storedBuffer.size == 1024 && storedBuffer.usage == bufferInfo.usage,
              "the buffer's create info is stored");
        parent = 0;
        Check(Live(table.QueryBufferParent(buffer, &parent)) && parent == Value(device),
              "the buffer's parent is the device");
        VkDeviceMemory boundMemory = VK_NULL_HANDLE;
        VkDeviceSize boundOffset = 1;
        Check(Live(table.QueryBufferMemoryBinding(buffer, &boundMemory, &boundOffset)) && boundMemory == memory &&
                  boundOffset == 0,
              "the buffer is bound to the memory");
        VkMemoryAllocateInfo storedMemory{};
        Check(Live(table.QueryMemoryAllocateInfo(memory, &storedMemory)) &&
                  storedMemory.allocationSize == requirements.size,
              "the memory's allocate info is stored");
    }

    void* data = nullptr;
    REQUIRE(vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &data));
    if (layered) {
        void* mappedData = nullptr;
        VkDeviceSize mappedSize = 0;
        Check(Live(table.QueryMemoryMapping(memory, nullptr, &mappedSize, &mappedData)) && mappedData == data &&
                  mappedSize == VK_WHOLE_SIZE,
              "the mapping is followed");
    }
    vkUnmapMemory(device, memory);

    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    VkCommandPool pool;
    REQUIRE(vkCreateCommandPool(device, &poolInfo, nullptr, &pool));
    VkCommandBufferAllocateInfo commandInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    commandInfo.commandPool = pool;
    commandInfo.commandBufferCount = 1;
    VkCommandBuffer commandBuffer;
    REQUIRE(vkAllocateCommandBuffers(device, &commandInfo, &commandBuffer));
    VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    REQUIRE(vkBeginCommandBuffer(commandBuffer, &beginInfo));
    vkCmdFillBuffer(commandBuffer, buffer, 0, VK_WHOLE_SIZE, 0x01020304);
    REQUIRE(vkEndCommandBuffer(commandBuffer));
    if (layered) {
        int records = 0;
        uint32_t state = 0;
        Check(
            Live(table.QueryCommandBufferCommands(commandBuffer, &CountRecord, reinterpret_cast<uint64_t>(&records))) &&
                records == 1,
            "the recorded command is handed out");
        Check(Live(table.QueryCommandBufferState(commandBuffer, &state, nullptr)) &&
                  state == ZUV_COMMAND_BUFFER_STATE_EXECUTABLE,
              "the command buffer is executable");
        Walked walked{commandBuffer};
        if (!Finishes([&] {
                table.QueryCommandBufferCommands(commandBuffer, &AskAboutWalked, reinterpret_cast<uint64_t>(&walked));
                table.QueryEnumerateObjects(&WalkListed, reinterpret_cast<uint64_t>(&walked));
            })) {
            std::printf("FAIL: a callback that asks about the object being walked waits for its own walk\n");
            std::_Exit(1);
        }
        Check(walked.commands == 2 && walked.state == ZUV_COMMAND_BUFFER_STATE_EXECUTABLE && walked.references >= 3,
              "callbacks ask about the command buffer being walked, from its commands and from the enumeration");
    }

    // Tracking off: the next buffer is not followed; back on: the one after is.
    if (layered) table.QueryStopTracking();
    VkBuffer untracked;
    REQUIRE(vkCreateBuffer(device, &bufferInfo, nullptr, &untracked));
    if (layered) table.QueryResumeTracking();
    VkBuffer tracked;
    REQUIRE(vkCreateBuffer(device, &bufferInfo, nullptr, &tracked));
    if (layered) {
        VkBufferCreateInfo ignored;
        const ObjectStatus untrackedStatus = table.QueryBufferCreateInfo(untracked, &ignored);
        Check(untrackedStatus.flags == 0 && untrackedStatus.useCount == 0,
              "a buffer made while tracking is off is unknown");
        Check(Live(table.QueryBufferCreateInfo(tracked, &ignored)), "a buffer made after resuming is tracked");
    }

    vkDestroyBuffer(device, tracked, nullptr);
    vkDestroyBuffer(device, untracked, nullptr);
    vkDestroyCommandPool(device, pool, nullptr);
    vkDestroyBuffer(device, buffer, nullptr);
    vkFreeMemory(device, memory, nullptr);
    vkDestroyDevice(device, nullptr);
    // The loader may unload the layer with its last instance: no entry is called after this.
    vkDestroyInstance(instance, nullptr);

    std::printf("object query: %d passed, %d failed\n", passes, failures);
    return failures == 0 ? 0 : 1;
}
