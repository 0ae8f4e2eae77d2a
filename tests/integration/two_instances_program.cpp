// Two live instances through the real loader: each records once, the
// tracking switch governs both, and destroying the first keeps the second's
// objects with their create infos and parents.

#include <vulkan/vulkan.h>

#include <cstdio>

#include "zuv/object_query.h"

namespace {

int passes = 0;
int failures = 0;

// Both arms of the conditional are int variables, so the increment lands on the chosen one. A
// failed check does not stop the run; it shows up in the exit status.
void Check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAIL", what);
    ++(ok ? passes : failures);
}

int tableCalls = 0;
ObjectQueryTable table;

// Copies the table, so later queries do not depend on how long the offered one lives. This must
// have happened before Make reaches QueryCorrelatePhysicalDevices, the first use of the copy.
void OnTable(const ObjectQueryTable* offered) {
    ++tableCalls;
    table = *offered;
}

bool Live(const ObjectStatus& status) { return (status.flags & ZUV_OBJECT_STATUS_LIVE) != 0; }
// Not the opposite of Live: a status without the live flag but with another flag or a use count is
// neither.
bool Unknown(const ObjectStatus& status) { return status.flags == 0 && status.useCount == 0; }

// userData carries the address of the int that Records keeps on its stack, so it is valid only
// until Records returns.
void CountRecord(const CmdExportRecord*, uint64_t userData) { ++*reinterpret_cast<int*>(userData); }

int Records(VkCommandBuffer commandBuffer) {
    int records = 0;
    table.QueryCommandBufferCommands(commandBuffer, &CountRecord, reinterpret_cast<uint64_t>(&records));
    return records;
}

// One instance with a device, a buffer and a command buffer that recorded one fill.
struct World {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;

    // Only the first world passes a request; a null one leaves the application info's chain empty.
    // The steps depend on each other in this order, and the first failure returns false, after
    // which main ends the program.
    bool Make(ObjectQueryRequest* request, VkDeviceSize size) {
        VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
        app.pNext = request;
        app.apiVersion = VK_API_VERSION_1_1;
        VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
        instanceInfo.pApplicationInfo = &app;
        if (vkCreateInstance(&instanceInfo, nullptr, &instance) != VK_SUCCESS) return false;
        // Room for one device is offered. On a machine with several, the call fills that one and
        // answers VK_INCOMPLETE, which is therefore accepted below.
        uint32_t count = 1;
        const VkResult enumerated = vkEnumeratePhysicalDevices(instance, &count, &physicalDevice);
        if ((enumerated != VK_SUCCESS && enumerated != VK_INCOMPLETE) || count == 0) return false;
        // Paired, so that the device's parent is named by the program's own handle.
        VkPhysicalDeviceProperties properties;
        vkGetPhysicalDeviceProperties(physicalDevice, &properties);
        table.QueryCorrelatePhysicalDevices(instance, 1, &physicalDevice, &properties);
        const float priority = 1.0f;
        VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
        queueInfo.queueCount = 1;
        queueInfo.pQueuePriorities = &priority;
        VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
        deviceInfo.queueCreateInfoCount = 1;
        deviceInfo.pQueueCreateInfos = &queueInfo;
        if (vkCreateDevice(physicalDevice, &deviceInfo, nullptr, &device) != VK_SUCCESS) return false;
        VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        bufferInfo.size = size;
        bufferInfo.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        if (vkCreateBuffer(device, &bufferInfo, nullptr, &buffer) != VK_SUCCESS) return false;
        // queueFamilyIndex stays 0 here and in queueInfo, so the pool belongs to the family of the
        // device's only queue.
        VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        if (vkCreateCommandPool(device, &poolInfo, nullptr, &pool) != VK_SUCCESS) return false;
        VkCommandBufferAllocateInfo commandInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        commandInfo.commandPool = pool;
        commandInfo.commandBufferCount = 1;
        if (vkAllocateCommandBuffers(device, &commandInfo, &commandBuffer) != VK_SUCCESS) return false;
        VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        if (vkBeginCommandBuffer(commandBuffer, &beginInfo) != VK_SUCCESS) return false;
        // This is the one command that Records is expected to find. The program only records it
        // and never submits it.
        vkCmdFillBuffer(commandBuffer, buffer, 0, VK_WHOLE_SIZE, 0);
        return vkEndCommandBuffer(commandBuffer) == VK_SUCCESS;
    }

    // A buffer made and kept until the end; tracked or not, as the switch says.
    VkBuffer Extra() {
        VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        bufferInfo.size = 64;
        bufferInfo.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VkBuffer extra = VK_NULL_HANDLE;
        vkCreateBuffer(device, &bufferInfo, nullptr, &extra);
        return extra;
    }

    // Children go before their parents. Destroying the pool also frees the command buffer, so that
    // needs no call of its own.
    void Destroy(VkBuffer extra) {
        vkDestroyBuffer(device, extra, nullptr);
        vkDestroyCommandPool(device, pool, nullptr);
        vkDestroyBuffer(device, buffer, nullptr);
        vkDestroyDevice(device, nullptr);
        vkDestroyInstance(instance, nullptr);
    }
};

}  // namespace

int main() {
    // Without buffering, every line printed before a crash still reaches the output.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    ObjectQueryRequest request{};
    request.callback = &OnTable;
    World first;
    World second;
    // The order of the operands matters: the first Make must have delivered the table, exactly
    // once, before the second Make uses it. The second has no request, so its instance relies on
    // the table the first one received.
    if (!first.Make(&request, 256) || tableCalls != 1 || !second.Make(nullptr, 512)) {
        std::printf("FAIL: the two instances could not be made\n");
        return 1;
    }

    // If both trackers stored the same command, a count would be 2 instead of 1.
    Check(Records(first.commandBuffer) == 1 && Records(second.commandBuffer) == 1,
          "each command buffer holds its one command once, with two trackers registered");

    // Only the two buffers made between stop and resume should be unknown; everything from Make
    // was created earlier, with tracking on.
    table.QueryStopTracking();
    const VkBuffer firstUntracked = first.Extra();
    const VkBuffer secondUntracked = second.Extra();
    table.QueryResumeTracking();
    VkBufferCreateInfo info{};
    Check(Unknown(table.QueryBufferCreateInfo(firstUntracked, &info)) &&
              Unknown(table.QueryBufferCreateInfo(secondUntracked, &info)),
          "stopping tracking stops it for both instances");
    const VkBuffer secondTracked = second.Extra();
    Check(Live(table.QueryBufferCreateInfo(secondTracked, &info)), "resuming tracking resumes it");

    const VkBuffer firstBuffer = first.buffer;
    // The extra buffer was created while tracking was off and is destroyed while it is on, so
    // destroying an unknown handle is exercised too.
    first.Destroy(firstUntracked);
    Check(Unknown(table.QueryBufferCreateInfo(firstBuffer, &info)), "the destroyed instance's buffer is gone");
    // A fresh structure, so a size of 512 can only come from this query. The first world's buffer
    // has 256, which would reveal a mix-up between the two.
    VkBufferCreateInfo stored{};
    Check(Live(table.QueryBufferCreateInfo(second.buffer, &stored)) && stored.size == 512,
          "the other instance's buffer keeps its create info");
    uint64_t parent = 0;
    Check(Live(table.QueryBufferParent(second.buffer, &parent)) && parent == (uint64_t)second.device,
          "the other instance's buffer keeps its parent");
    // Cleared so that the device handle from the previous query cannot pass for an answer.
    parent = 0;
    Check(Live(table.QueryDeviceParent(second.device, &parent)) && parent == (uint64_t)second.physicalDevice,
          "the other instance's device keeps its paired physical device as parent");
    Check(Records(second.commandBuffer) == 1, "the other instance's recording is kept");

    // Destroy takes a single extra buffer, so this one has to go by hand before its device does.
    vkDestroyBuffer(second.device, secondTracked, nullptr);
    // The loader may unload the layer with its last instance: no entry is called after this.
    second.Destroy(secondUntracked);
    std::printf("two instances: %d passed, %d failed\n", passes, failures);
    return failures == 0 ? 0 : 1;
}
