// A small Vulkan program: instance, device, queue, buffers, memory, a command
// buffer with a copy, submit and wait. It checks the copied bytes and prints
// how many validation messages it received, so runs with and without a layer
// in the chain can be compared.

#include <vulkan/vulkan.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// OnMessage is the only writer. main prints the value after the instance is destroyed, so reports
// raised during teardown are part of the count.
int messages = 0;

// Called by the validation layer or the loader on the thread that made the offending Vulkan call.
// It is used twice: chained to instance creation and through the messenger that main creates, both
// from the same create info.
VKAPI_ATTR VkBool32 VKAPI_CALL OnMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                         VkDebugUtilsMessageTypeFlagsEXT types,
                                         const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    // Only validation's own reports; the loader's general notes are not counted.
    const VkDebugUtilsMessageTypeFlagsEXT counted =
        VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    // The severity bits grow with gravity (verbose, info, warning, error), so a plain comparison
    // keeps warnings and errors. The type mask is tested separately: a warning whose only type is
    // GENERAL gives zero here and is neither counted nor printed.
    if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT && (types & counted) != 0) {
        ++messages;
        std::fprintf(stderr, "validation: %s\n", data->pMessage);
    }
    // VK_FALSE lets the reported call go on. VK_TRUE would ask the layer to abort it, and CHECK
    // would then end the run at the first message.
    return VK_FALSE;
}

// Returns 1 from the enclosing function, so it fits only functions that return an int. Every
// result but VK_SUCCESS counts as failure, including positive codes such as VK_INCOMPLETE. The
// do-while wrapper makes it one statement, and #call prints the source text of the failing call.
#define CHECK(call)                                                                    \
    do {                                                                               \
        const VkResult result_ = (call);                                               \
        if (result_ != VK_SUCCESS) {                                                   \
            std::fprintf(stderr, "%s failed: %d\n", #call, static_cast<int>(result_)); \
            return 1;                                                                  \
        }                                                                              \
    } while (0)

// Asks for the count first and then fills a vector of that size. The null layer name limits the
// answer to extensions offered by the loader, the drivers and implicitly enabled layers. With a
// count of zero the loop has nothing to walk and the result is false.
bool HasInstanceExtension(const char* name) {
    uint32_t count = 0;
    vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> extensions(count);
    vkEnumerateInstanceExtensionProperties(nullptr, &count, extensions.data());
    for (const auto& extension : extensions) {
        if (std::strcmp(extension.extensionName, name) == 0) {
            return true;
        }
    }
    return false;
}

// Returns the lowest index that is permitted and has all the wanted flags. Bit i of bits permits
// type i: with bits = 0b1010, where type 1 is only device local and type 3 is host visible and
// coherent, a request for those two flags skips type 1 and returns 3.
uint32_t FindMemoryType(VkPhysicalDevice physicalDevice, uint32_t bits, VkMemoryPropertyFlags wanted) {
    VkPhysicalDeviceMemoryProperties properties;
    vkGetPhysicalDeviceMemoryProperties(physicalDevice, &properties);
    for (uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
        if ((bits & (1u << i)) && (properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
            return i;
        }
    }
    // No real index can equal this value, because Vulkan has at most 32 memory types.
    return UINT32_MAX;
}

}  // namespace

// The exit status depends on the API results and the copied bytes alone. The number of validation
// messages is only printed, so a caller that compares runs must read it from the output.
int main(int argc, char** argv) {
    // With --leak-fence one fence outlives its device: a mistake that validation
    // reports and that harms no driver, so a run proves validation saw our objects.
    const bool leakFence = argc > 1 && std::strcmp(argv[1], "--leak-fence") == 0;
    // Without the extension no messenger is made, and the printed count stays 0 whatever the
    // program does, also with --leak-fence.
    const bool debugUtils = HasInstanceExtension(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "smoke";
    app.apiVersion = VK_API_VERSION_1_1;
    VkDebugUtilsMessengerCreateInfoEXT messengerInfo{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    messengerInfo.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messengerInfo.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                                VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    messengerInfo.pfnUserCallback = &OnMessage;
    const char* extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    instanceInfo.pApplicationInfo = &app;
    if (debugUtils) {
        // The chained structure covers vkDestroyInstance as well, at a time when the messenger
        // created below is already gone.
        instanceInfo.pNext = &messengerInfo;  // also reports on instance creation itself
        instanceInfo.enabledExtensionCount = 1;
        instanceInfo.ppEnabledExtensionNames = extensions;
    }
    VkInstance instance;
    CHECK(vkCreateInstance(&instanceInfo, nullptr, &instance));
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    // Extension entry points have to be fetched through the instance. The pointer is null when the
    // extension is not enabled, hence the test before the call.
    auto createMessenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
    auto destroyMessenger = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
    if (debugUtils && createMessenger) {
        CHECK(createMessenger(instance, &messengerInfo, nullptr, &messenger));
    }

    uint32_t physicalDeviceCount = 0;
    CHECK(vkEnumeratePhysicalDevices(instance, &physicalDeviceCount, nullptr));
    if (physicalDeviceCount == 0) {
        std::fprintf(stderr, "no physical device\n");
        return 1;
    }
    std::vector<VkPhysicalDevice> physicalDevices(physicalDeviceCount);
    CHECK(vkEnumeratePhysicalDevices(instance, &physicalDeviceCount, physicalDevices.data()));
    VkPhysicalDevice physicalDevice = physicalDevices[0];

    uint32_t familyCount = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &familyCount, nullptr);
    std::vector<VkQueueFamilyProperties> families(familyCount);
    vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &familyCount, families.data());
    uint32_t family = 0;
    // Graphics is accepted besides transfer because a graphics family can always copy, even if it
    // does not report the transfer bit. For example, with a family that has only sparse binding
    // followed by one with graphics, the loop stops at 1.
    while (family < familyCount && !(families[family].queueFlags & VK_QUEUE_TRANSFER_BIT) &&
           !(families[family].queueFlags & VK_QUEUE_GRAPHICS_BIT)) {
        ++family;
    }
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queueInfo.queueFamilyIndex = family;
    queueInfo.queueCount = 1;
    queueInfo.pQueuePriorities = &priority;
    VkPhysicalDeviceVulkan11Features features11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
    VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    deviceInfo.pNext = &features11;
    deviceInfo.queueCreateInfoCount = 1;
    deviceInfo.pQueueCreateInfos = &queueInfo;
    VkDevice device;
    CHECK(vkCreateDevice(physicalDevice, &deviceInfo, nullptr, &device));
    VkQueue queue;
    vkGetDeviceQueue(device, family, 0, &queue);

    constexpr VkDeviceSize kSize = 4096;
    VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bufferInfo.size = kSize;
    // One create info serves both buffers, so it carries both usages: buffers[0] is the source of
    // the copy and buffers[1] its destination.
    bufferInfo.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer buffers[2];
    VkDeviceMemory memories[2];
    void* mapped[2];
    for (int i = 0; i < 2; ++i) {
        CHECK(vkCreateBuffer(device, &bufferInfo, nullptr, &buffers[i]));
        VkMemoryRequirements requirements;
        vkGetBufferMemoryRequirements(device, buffers[i], &requirements);
        VkMemoryAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        // The required size can exceed kSize because of padding, so the allocation follows the
        // requirements while the mapping below covers only kSize.
        allocateInfo.allocationSize = requirements.size;
        allocateInfo.memoryTypeIndex =
            FindMemoryType(physicalDevice, requirements.memoryTypeBits,
                           VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        CHECK(vkAllocateMemory(device, &allocateInfo, nullptr, &memories[i]));
        CHECK(vkBindBufferMemory(device, buffers[i], memories[i], 0));
        CHECK(vkMapMemory(device, memories[i], 0, kSize, 0, &mapped[i]));
    }
    for (VkDeviceSize i = 0; i < kSize; ++i) {
        // The pattern is cut to a byte: i = 0 gives 3, i = 36 gives 255, and i = 37 gives 262,
        // stored as 6.
        static_cast<unsigned char*>(mapped[0])[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    // The destination starts out different from the source, so a copy that never ran fails the
    // comparison at the first byte, 0 against 3.
    std::memset(mapped[1], 0, kSize);

    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Command buffers may only be submitted to queues of their pool's family, so this must be the
    // family the queue came from.
    poolInfo.queueFamilyIndex = family;
    VkCommandPool pool;
    CHECK(vkCreateCommandPool(device, &poolInfo, nullptr, &pool));
    VkCommandBufferAllocateInfo commandInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    commandInfo.commandPool = pool;
    commandInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    commandInfo.commandBufferCount = 1;
    VkCommandBuffer commandBuffer;
    CHECK(vkAllocateCommandBuffers(device, &commandInfo, &commandBuffer));
    VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    beginInfo.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    CHECK(vkBeginCommandBuffer(commandBuffer, &beginInfo));
    VkBufferCopy region{0, 0, kSize};
    vkCmdCopyBuffer(commandBuffer, buffers[0], buffers[1], 1, &region);
    // Makes the transfer's writes visible to host reads. Waiting on the fence does not do that by
    // itself, and coherent memory does not remove the need.
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(commandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                         nullptr, 0, nullptr);
    CHECK(vkEndCommandBuffer(commandBuffer));

    VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkFence fence;
    CHECK(vkCreateFence(device, &fenceInfo, nullptr, &fence));
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commandBuffer;
    // Submitting makes earlier host writes visible to the device, so the pattern and the zero fill
    // need no barrier of their own.
    CHECK(vkQueueSubmit(queue, 1, &submit, fence));
    CHECK(vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX));
    CHECK(vkQueueWaitIdle(queue));
    // Has to be read while both memories are still mapped. The result is kept for the printout
    // after teardown.
    const bool copied = std::memcmp(mapped[0], mapped[1], kSize) == 0;

    // A fence that is kept here is still alive when vkDestroyDevice runs, which is when validation
    // can report it.
    if (!leakFence) {
        vkDestroyFence(device, fence, nullptr);
    }
    vkFreeCommandBuffers(device, pool, 1, &commandBuffer);
    vkDestroyCommandPool(device, pool, nullptr);
    for (int i = 0; i < 2; ++i) {
        vkUnmapMemory(device, memories[i]);
        vkDestroyBuffer(device, buffers[i], nullptr);
        vkFreeMemory(device, memories[i], nullptr);
    }
    vkDestroyDevice(device, nullptr);
    // Destroyed after the device, so that it still receives what device destruction reports, and
    // before the instance that owns it.
    if (messenger != VK_NULL_HANDLE) {
        destroyMessenger(instance, messenger, nullptr);
    }
    vkDestroyInstance(instance, nullptr);

    std::printf("copy %s\n", copied ? "ok" : "FAILED");
    std::printf("validation messages: %d\n", messages);
    return copied ? 0 : 1;
}
