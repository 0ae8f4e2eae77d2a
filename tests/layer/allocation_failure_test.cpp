// Calls through the interceptors while the layer runs out of memory: the n-th
// allocation of the call fails, for n = 1, 2, ... until the call gets through
// with none failing. No exception may reach the caller, the call goes down
// once with its arguments and its result comes back, and the model keeps the
// object whole or not at all.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "include/zuv/object_query.h"
#include "layer/generated/interceptors.h"
#include "layer/loader_interface.h"
#include "objects/classes.h"
#include "objects/handle_registry.h"
#include "objects/physical_device_translation.h"
#include "objects/read_epoch.h"
#include "tests/copy/allocation_tracker.h"
#include "tests/layer/layer_fixture.h"

namespace zuv::test {
namespace {

using namespace vulkan::layer;
using vulkan::HandleFromValue;
using vulkan::HandleValue;

// A next layer that allocates nothing, so that every failed allocation is the
// layer's own: it logs into a fixed array and hands out handles it holds.
struct DownCall {
    const char* name;
    const void* argument;  // the call's main pointer argument, as the layer passed it
};
DownCall downCalls[64];
size_t downCallCount = 0;

void Down(const char* name, const void* argument) {
    if (downCallCount < std::size(downCalls)) downCalls[downCallCount] = {name, argument};
    ++downCallCount;
}

int instanceKey = 0;
int deviceKey = 0;
FakeDispatchable instanceObject{&instanceKey};
FakeDispatchable physicalDeviceObject{&instanceKey};
FakeDispatchable secondPhysicalDeviceObject{&instanceKey};
FakeDispatchable deviceObject{&deviceKey};
FakeDispatchable queueObject{&deviceKey};
FakeDispatchable commandBufferObjects[2] = {{&deviceKey}, {&deviceKey}};

constexpr uint64_t kBuffer = 0xB0F0;
constexpr uint64_t kImage = 0x1A60;
constexpr uint64_t kPool = 0xC001;
constexpr uint64_t kSetLayout = 0x5E71;
constexpr uint64_t kDescriptorPool = 0xD001;
constexpr uint64_t kSets[2] = {0x5E70, 0x5E72};
constexpr uint64_t kSwapchain = 0x5C01;
constexpr uint64_t kSwapchainImages[3] = {0x1B01, 0x1B02, 0x1B03};

VKAPI_ATTR VkResult VKAPI_CALL CreateInstance(const VkInstanceCreateInfo* info, const VkAllocationCallbacks*,
                                              VkInstance* out) {
    Down("vkCreateInstance", info);
    *out = reinterpret_cast<VkInstance>(&instanceObject);
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL DestroyInstance(VkInstance instance, const VkAllocationCallbacks*) {
    Down("vkDestroyInstance", instance);
}
VKAPI_ATTR VkResult VKAPI_CALL CreateDevice(VkPhysicalDevice, const VkDeviceCreateInfo* info,
                                            const VkAllocationCallbacks*, VkDevice* out) {
    Down("vkCreateDevice", info);
    *out = reinterpret_cast<VkDevice>(&deviceObject);
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL DestroyDevice(VkDevice device, const VkAllocationCallbacks*) {
    Down("vkDestroyDevice", device);
}
VKAPI_ATTR void VKAPI_CALL GetDeviceQueue(VkDevice, uint32_t, uint32_t, VkQueue* out) {
    Down("vkGetDeviceQueue", out);
    *out = reinterpret_cast<VkQueue>(&queueObject);
}
VKAPI_ATTR VkResult VKAPI_CALL CreateBuffer(VkDevice, const VkBufferCreateInfo* info, const VkAllocationCallbacks*,
                                            VkBuffer* out) {
    Down("vkCreateBuffer", info);
    *out = HandleFromValue<VkBuffer>(kBuffer);
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL DestroyBuffer(VkDevice, VkBuffer buffer, const VkAllocationCallbacks*) {
    Down("vkDestroyBuffer", reinterpret_cast<const void*>(HandleValue(buffer)));
}
VKAPI_ATTR VkResult VKAPI_CALL CreateImage(VkDevice, const VkImageCreateInfo* info, const VkAllocationCallbacks*,
                                           VkImage* out) {
    Down("vkCreateImage", info);
    *out = HandleFromValue<VkImage>(kImage);
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL DestroyImage(VkDevice, VkImage image, const VkAllocationCallbacks*) {
    Down("vkDestroyImage", reinterpret_cast<const void*>(HandleValue(image)));
}
VKAPI_ATTR VkResult VKAPI_CALL CreateCommandPool(VkDevice, const VkCommandPoolCreateInfo* info,
                                                 const VkAllocationCallbacks*, VkCommandPool* out) {
    Down("vkCreateCommandPool", info);
    *out = HandleFromValue<VkCommandPool>(kPool);
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL DestroyCommandPool(VkDevice, VkCommandPool pool, const VkAllocationCallbacks*) {
    Down("vkDestroyCommandPool", reinterpret_cast<const void*>(HandleValue(pool)));
}
VKAPI_ATTR VkResult VKAPI_CALL AllocateCommandBuffers(VkDevice, const VkCommandBufferAllocateInfo* info,
                                                      VkCommandBuffer* out) {
    Down("vkAllocateCommandBuffers", info);
    for (uint32_t i = 0; i < info->commandBufferCount; ++i) {
        out[i] = reinterpret_cast<VkCommandBuffer>(&commandBufferObjects[i]);
    }
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL FreeCommandBuffers(VkDevice, VkCommandPool, uint32_t, const VkCommandBuffer* buffers) {
    Down("vkFreeCommandBuffers", buffers);
}
VKAPI_ATTR VkResult VKAPI_CALL BeginCommandBuffer(VkCommandBuffer, const VkCommandBufferBeginInfo* info) {
    Down("vkBeginCommandBuffer", info);
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL EndCommandBuffer(VkCommandBuffer commandBuffer) {
    Down("vkEndCommandBuffer", commandBuffer);
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL CmdPipelineBarrier(VkCommandBuffer, VkPipelineStageFlags, VkPipelineStageFlags,
                                              VkDependencyFlags, uint32_t, const VkMemoryBarrier* memoryBarriers,
                                              uint32_t, const VkBufferMemoryBarrier*, uint32_t,
                                              const VkImageMemoryBarrier*) {
    Down("vkCmdPipelineBarrier", memoryBarriers);
}
VKAPI_ATTR void VKAPI_CALL CmdCopyBuffer(VkCommandBuffer, VkBuffer, VkBuffer, uint32_t, const VkBufferCopy* regions) {
    Down("vkCmdCopyBuffer", regions);
}
VKAPI_ATTR void VKAPI_CALL CmdSetLineWidth(VkCommandBuffer commandBuffer, float) {
    Down("vkCmdSetLineWidth", commandBuffer);
}
VKAPI_ATTR VkResult VKAPI_CALL QueueSubmit(VkQueue, uint32_t, const VkSubmitInfo* submits, VkFence) {
    Down("vkQueueSubmit", submits);
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL CreateDescriptorSetLayout(VkDevice, const VkDescriptorSetLayoutCreateInfo* info,
                                                         const VkAllocationCallbacks*, VkDescriptorSetLayout* out) {
    Down("vkCreateDescriptorSetLayout", info);
    *out = HandleFromValue<VkDescriptorSetLayout>(kSetLayout);
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL DestroyDescriptorSetLayout(VkDevice, VkDescriptorSetLayout layout,
                                                      const VkAllocationCallbacks*) {
    Down("vkDestroyDescriptorSetLayout", reinterpret_cast<const void*>(HandleValue(layout)));
}
VKAPI_ATTR VkResult VKAPI_CALL CreateDescriptorPool(VkDevice, const VkDescriptorPoolCreateInfo* info,
                                                    const VkAllocationCallbacks*, VkDescriptorPool* out) {
    Down("vkCreateDescriptorPool", info);
    *out = HandleFromValue<VkDescriptorPool>(kDescriptorPool);
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL DestroyDescriptorPool(VkDevice, VkDescriptorPool pool, const VkAllocationCallbacks*) {
    Down("vkDestroyDescriptorPool", reinterpret_cast<const void*>(HandleValue(pool)));
}
VKAPI_ATTR VkResult VKAPI_CALL AllocateDescriptorSets(VkDevice, const VkDescriptorSetAllocateInfo* info,
                                                      VkDescriptorSet* out) {
    Down("vkAllocateDescriptorSets", info);
    for (uint32_t i = 0; i < info->descriptorSetCount; ++i) out[i] = HandleFromValue<VkDescriptorSet>(kSets[i]);
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL FreeDescriptorSets(VkDevice, VkDescriptorPool, uint32_t, const VkDescriptorSet* sets) {
    Down("vkFreeDescriptorSets", sets);
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL CreateSwapchainKHR(VkDevice, const VkSwapchainCreateInfoKHR* info,
                                                  const VkAllocationCallbacks*, VkSwapchainKHR* out) {
    Down("vkCreateSwapchainKHR", info);
    *out = HandleFromValue<VkSwapchainKHR>(kSwapchain);
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL DestroySwapchainKHR(VkDevice, VkSwapchainKHR swapchain, const VkAllocationCallbacks*) {
    Down("vkDestroySwapchainKHR", reinterpret_cast<const void*>(HandleValue(swapchain)));
}
VKAPI_ATTR VkResult VKAPI_CALL GetSwapchainImagesKHR(VkDevice, VkSwapchainKHR, uint32_t* count, VkImage* images) {
    Down("vkGetSwapchainImagesKHR", count);
    if (images == nullptr) {
        *count = 3;
        return VK_SUCCESS;
    }
    for (uint32_t i = 0; i < *count && i < 3; ++i) images[i] = HandleFromValue<VkImage>(kSwapchainImages[i]);
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL EnumeratePhysicalDevices(VkInstance, uint32_t* count, VkPhysicalDevice* devices) {
    Down("vkEnumeratePhysicalDevices", count);
    if (devices == nullptr) {
        *count = 2;
        return VK_SUCCESS;
    }
    devices[0] = reinterpret_cast<VkPhysicalDevice>(&physicalDeviceObject);
    devices[1] = reinterpret_cast<VkPhysicalDevice>(&secondPhysicalDeviceObject);
    *count = 2;
    return VK_SUCCESS;
}
// Names longer than a string keeps inline: storing one allocates.
VkPhysicalDeviceProperties PhysicalDeviceProperties(uint32_t deviceID) {
    VkPhysicalDeviceProperties properties{};
    properties.deviceID = deviceID;
    std::snprintf(properties.deviceName, sizeof(properties.deviceName), "Allocation-free device number %u", deviceID);
    return properties;
}
VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceProperties(VkPhysicalDevice device, VkPhysicalDeviceProperties* out) {
    Down("vkGetPhysicalDeviceProperties", device);
    *out = PhysicalDeviceProperties(device == reinterpret_cast<VkPhysicalDevice>(&physicalDeviceObject) ? 1 : 2);
}

PFN_vkVoidFunction Answer(const char* name);

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetInstanceProcAddr(VkInstance, const char* name) { return Answer(name); }
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetDeviceProcAddr(VkDevice, const char* name) {
    Down("vkGetDeviceProcAddr", name);
    return Answer(name);
}

template <typename Function>
PFN_vkVoidFunction Entry(Function function) {
    return reinterpret_cast<PFN_vkVoidFunction>(function);
}

PFN_vkVoidFunction Answer(const char* name) {
    static const struct {
        const char* name;
        PFN_vkVoidFunction entry;
    } entries[] = {
        {"vkGetInstanceProcAddr", Entry(&GetInstanceProcAddr)},
        {"vkGetDeviceProcAddr", Entry(&GetDeviceProcAddr)},
        {"vkCreateInstance", Entry(&CreateInstance)},
        {"vkDestroyInstance", Entry(&DestroyInstance)},
        {"vkCreateDevice", Entry(&CreateDevice)},
        {"vkEnumeratePhysicalDevices", Entry(&EnumeratePhysicalDevices)},
        {"vkGetPhysicalDeviceProperties", Entry(&GetPhysicalDeviceProperties)},
        {"vkDestroyDevice", Entry(&DestroyDevice)},
        {"vkGetDeviceQueue", Entry(&GetDeviceQueue)},
        {"vkCreateBuffer", Entry(&CreateBuffer)},
        {"vkDestroyBuffer", Entry(&DestroyBuffer)},
        {"vkCreateImage", Entry(&CreateImage)},
        {"vkDestroyImage", Entry(&DestroyImage)},
        {"vkCreateCommandPool", Entry(&CreateCommandPool)},
        {"vkDestroyCommandPool", Entry(&DestroyCommandPool)},
        {"vkAllocateCommandBuffers", Entry(&AllocateCommandBuffers)},
        {"vkFreeCommandBuffers", Entry(&FreeCommandBuffers)},
        {"vkBeginCommandBuffer", Entry(&BeginCommandBuffer)},
        {"vkEndCommandBuffer", Entry(&EndCommandBuffer)},
        {"vkCmdPipelineBarrier", Entry(&CmdPipelineBarrier)},
        {"vkCmdCopyBuffer", Entry(&CmdCopyBuffer)},
        {"vkCmdSetLineWidth", Entry(&CmdSetLineWidth)},
        {"vkQueueSubmit", Entry(&QueueSubmit)},
        {"vkCreateDescriptorSetLayout", Entry(&CreateDescriptorSetLayout)},
        {"vkDestroyDescriptorSetLayout", Entry(&DestroyDescriptorSetLayout)},
        {"vkCreateDescriptorPool", Entry(&CreateDescriptorPool)},
        {"vkDestroyDescriptorPool", Entry(&DestroyDescriptorPool)},
        {"vkAllocateDescriptorSets", Entry(&AllocateDescriptorSets)},
        {"vkFreeDescriptorSets", Entry(&FreeDescriptorSets)},
        {"vkCreateSwapchainKHR", Entry(&CreateSwapchainKHR)},
        {"vkDestroySwapchainKHR", Entry(&DestroySwapchainKHR)},
        {"vkGetSwapchainImagesKHR", Entry(&GetSwapchainImagesKHR)},
    };
    for (const auto& entry : entries) {
        if (std::strcmp(entry.name, name) == 0) return entry.entry;
    }
    return nullptr;
}

ObjectQueryTable queryTable{};
void TakeTable(const ObjectQueryTable* table) { queryTable = *table; }

// The application's side: an instance and a device made through the layer on
// the allocation-free next layer, and the objects the calls below name.
struct Application {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physicalDevice = reinterpret_cast<VkPhysicalDevice>(&physicalDeviceObject);
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = reinterpret_cast<VkQueue>(&queueObject);
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer commandBuffers[2] = {};
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    VkDescriptorPool descriptorPool = VK_NULL_HANDLE;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkImage image = VK_NULL_HANDLE;
    VkDescriptorSet sets[2] = {};
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    uint32_t swapchainImageCount = 3;
    VkImage swapchainImages[3] = {};
};

// The create infos the calls pass, chained as an application chains them.
struct Infos {
    Infos() {
        instanceLinks.next.pfnNextGetInstanceProcAddr = &GetInstanceProcAddr;
        instanceLinks.below.pfnNextGetInstanceProcAddr = &GetInstanceProcAddr;
        instanceLinks.app.pNext = &request;
        deviceLinks.next.pfnNextGetInstanceProcAddr = &GetInstanceProcAddr;
        deviceLinks.next.pfnNextGetDeviceProcAddr = &GetDeviceProcAddr;
        deviceLinks.below = deviceLinks.next;
        deviceLinks.below.pNext = nullptr;
        queueInfo.queueCount = 1;
        queueInfo.pQueuePriorities = &priority;
        deviceLinks.createInfo.queueCreateInfoCount = 1;
        deviceLinks.createInfo.pQueueCreateInfos = &queueInfo;
        bufferInfo.pNext = &externalBuffer;
        bufferInfo.size = 4096;
        bufferInfo.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        bufferInfo.sharingMode = VK_SHARING_MODE_CONCURRENT;
        bufferInfo.queueFamilyIndexCount = 2;
        bufferInfo.pQueueFamilyIndices = families;
        externalBuffer.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
        imageInfo.pNext = &formatList;
        imageInfo.imageType = VK_IMAGE_TYPE_2D;
        imageInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
        imageInfo.extent = {64, 32, 1};
        imageInfo.mipLevels = 3;
        imageInfo.arrayLayers = 2;
        formatList.viewFormatCount = 2;
        formatList.pViewFormats = formats;
        commandBufferInfo.commandBufferCount = 2;
        layoutInfo.bindingCount = 2;
        layoutInfo.pBindings = bindings;
        bindings[0] = {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2, VK_SHADER_STAGE_ALL, nullptr};
        bindings[1] = {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_ALL, nullptr};
        descriptorPoolInfo.maxSets = 4;
        descriptorPoolInfo.poolSizeCount = 1;
        descriptorPoolInfo.pPoolSizes = &poolSize;
        descriptorPoolInfo.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
        setInfo.descriptorSetCount = 2;
        memoryBarriers[0].srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        memoryBarriers[1].dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
        regions[0] = {0, 256, 128};
        regions[1] = {512, 1024, 64};
        regions[2] = {2048, 0, 32};
        submit.commandBufferCount = 1;
    }
    ObjectQueryRequest request{0, nullptr, &TakeTable};
    InstanceLinks instanceLinks;
    DeviceLinks deviceLinks;
    float priority = 1.0f;
    VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    uint32_t families[2] = {0, 1};
    VkExternalMemoryBufferCreateInfo externalBuffer{VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO};
    VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    VkFormat formats[2] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SRGB};
    VkImageFormatListCreateInfo formatList{VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO};
    VkImageCreateInfo imageInfo{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    VkCommandBufferAllocateInfo commandBufferInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    VkDescriptorSetLayoutBinding bindings[2] = {};
    VkDescriptorSetLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    VkDescriptorPoolSize poolSize{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 16};
    VkDescriptorPoolCreateInfo descriptorPoolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    VkDescriptorSetLayout setLayouts[2] = {};
    VkDescriptorSetAllocateInfo setInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    VkMemoryBarrier memoryBarriers[2] = {{VK_STRUCTURE_TYPE_MEMORY_BARRIER}, {VK_STRUCTURE_TYPE_MEMORY_BARRIER}};
    VkBufferCopy regions[3] = {};
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    VkSwapchainCreateInfoKHR swapchainInfo{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR,
                                           nullptr,
                                           0,
                                           VK_NULL_HANDLE,
                                           3,
                                           VK_FORMAT_B8G8R8A8_UNORM,
                                           VK_COLOR_SPACE_SRGB_NONLINEAR_KHR,
                                           {320, 200},
                                           1,
                                           VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT};
};

// What exists before a call, each step with the ones before it.
enum Step {
    kNothing,
    kHasInstance,
    kHasDevice,
    kHasCommandBuffers,  // a pool with two command buffers, the first begun
    kHasAll,             // a buffer, an image, a descriptor pool with two sets and their layout
};

using Action = std::function<void(Application&, Infos&)>;

// One intercepted call: what must exist before it and what is done first
// without failures, the call itself, the next layer's entry it must reach
// once (none for a query entry) and the pointer it must pass there
// unchanged, and what to look at in the model afterwards.
struct Case {
    const char* what;
    Step before;
    Action prepare;
    std::function<VkResult(Application&, Infos&)> call;
    const char* down;
    std::function<const void*(Application&, Infos&)> downArgument;
    // The model afterwards; `complete` is false when some allocation failed.
    std::function<void(Application&, Infos&, bool complete)> check;
    // A creation of the layer's own dispatch record: it may fail as a whole.
    bool createsRecord = false;
};

void CheckRecording(Application& app, bool complete);

bool Live(const ObjectStatus& status) { return (status.flags & ZUV_OBJECT_STATUS_LIVE) != 0; }

class AllocationFailureSweep : public LayerTest {
protected:
    void SetUp() override {
        LayerTest::SetUp();
        vulkan::GetHandleRegistry().Clear();
        downCallCount = 0;
    }
    void TearDown() override {
        LayerTest::TearDown();
        vulkan::GetHandleRegistry().Clear();
    }

    // Brings the application up to `step` with no allocation failing.
    void Build(Application& app, Infos& infos, Step step) {
        if (step >= kHasInstance) {
            ASSERT_EQ(InterceptCreateInstance(&infos.instanceLinks.createInfo, nullptr, &app.instance), VK_SUCCESS);
            infos.instanceLinks.info.u.pLayerInfo = &infos.instanceLinks.next;
        }
        if (step >= kHasDevice) {
            ASSERT_EQ(InterceptCreateDevice(app.physicalDevice, &infos.deviceLinks.createInfo, nullptr, &app.device),
                      VK_SUCCESS);
            infos.deviceLinks.info.u.pLayerInfo = &infos.deviceLinks.next;
        }
        if (step >= kHasCommandBuffers) {
            ASSERT_EQ(InterceptCreateCommandPool(app.device, &infos.poolInfo, nullptr, &app.pool), VK_SUCCESS);
            infos.commandBufferInfo.commandPool = app.pool;
            ASSERT_EQ(InterceptAllocateCommandBuffers(app.device, &infos.commandBufferInfo, app.commandBuffers),
                      VK_SUCCESS);
            ASSERT_EQ(InterceptBeginCommandBuffer(app.commandBuffers[0], &infos.beginInfo), VK_SUCCESS);
            infos.submit.pCommandBuffers = app.commandBuffers;
        }
        if (step >= kHasAll) {
            ASSERT_EQ(InterceptCreateBuffer(app.device, &infos.bufferInfo, nullptr, &app.buffer), VK_SUCCESS);
            ASSERT_EQ(InterceptCreateImage(app.device, &infos.imageInfo, nullptr, &app.image), VK_SUCCESS);
            ASSERT_EQ(InterceptCreateDescriptorSetLayout(app.device, &infos.layoutInfo, nullptr, &app.setLayout),
                      VK_SUCCESS);
            ASSERT_EQ(
                InterceptCreateDescriptorPool(app.device, &infos.descriptorPoolInfo, nullptr, &app.descriptorPool),
                VK_SUCCESS);
            infos.setLayouts[0] = infos.setLayouts[1] = app.setLayout;
            infos.setInfo.descriptorPool = app.descriptorPool;
            infos.setInfo.pSetLayouts = infos.setLayouts;
            ASSERT_EQ(InterceptAllocateDescriptorSets(app.device, &infos.setInfo, app.sets), VK_SUCCESS);
        }
    }

    // Destroys whatever the application holds; the model must end empty.
    void TearDownApplication(Application& app) {
        if (app.sets[0] != VK_NULL_HANDLE) {
            InterceptFreeDescriptorSets(app.device, app.descriptorPool, 2, app.sets);
        }
        if (app.descriptorPool != VK_NULL_HANDLE)
            InterceptDestroyDescriptorPool(app.device, app.descriptorPool, nullptr);
        if (app.setLayout != VK_NULL_HANDLE) InterceptDestroyDescriptorSetLayout(app.device, app.setLayout, nullptr);
        if (app.commandBuffers[0] != VK_NULL_HANDLE) {
            InterceptFreeCommandBuffers(app.device, app.pool, 2, app.commandBuffers);
        }
        if (app.pool != VK_NULL_HANDLE) InterceptDestroyCommandPool(app.device, app.pool, nullptr);
        if (app.image != VK_NULL_HANDLE) InterceptDestroyImage(app.device, app.image, nullptr);
        if (app.swapchain != VK_NULL_HANDLE) InterceptDestroySwapchainKHR(app.device, app.swapchain, nullptr);
        if (app.buffer != VK_NULL_HANDLE) InterceptDestroyBuffer(app.device, app.buffer, nullptr);
        // With the device's children destroyed, none of them stays listed,
        // live or destroyed, whatever failed before.
        vulkan::epoch::ReleaseUnseen();
        for (const auto& zombie : vulkan::GetHandleRegistry().SnapshotZombies()) {
            ADD_FAILURE() << "still listed as destroyed: " << zombie->GetInfo().name;
        }
        for (const auto& live : vulkan::GetHandleRegistry().SnapshotLive()) {
            const VkObjectType type = live->GetObjectType();
            if (type != VK_OBJECT_TYPE_INSTANCE && type != VK_OBJECT_TYPE_PHYSICAL_DEVICE &&
                type != VK_OBJECT_TYPE_DEVICE && type != VK_OBJECT_TYPE_QUEUE) {
                ADD_FAILURE() << "still listed as live: " << live->GetInfo().name;
            }
        }
        if (app.device != VK_NULL_HANDLE) InterceptDestroyDevice(app.device, nullptr);
        if (app.instance != VK_NULL_HANDLE) InterceptDestroyInstance(app.instance, nullptr);
        EXPECT_TRUE(vulkan::GetHandleRegistry().SnapshotLive().empty());
        EXPECT_EQ(GetLayerRegistry().DeviceDispatchCount(), 0u);
        EXPECT_EQ(GetLayerRegistry().InstanceDispatchCount(), 0u);
    }

    void Sweep(const Case& c) {
        SCOPED_TRACE(c.what);
        for (size_t n = 1;; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            Application app;
            Infos infos;
            Build(app, infos, c.before);
            if (HasFatalFailure()) return;
            if (c.prepare) c.prepare(app, infos);
            downCallCount = 0;
            const size_t layers = GetLayerRegistry().GetLayers().size();
            const size_t instanceRecords = GetLayerRegistry().InstanceDispatchCount();
            const size_t deviceRecords = GetLayerRegistry().DeviceDispatchCount();
            const size_t allocationsBefore = AllocationCount();
            VkResult result = VK_ERROR_UNKNOWN;
            bool escaped = false;
            FailAllocation(n);
            try {
                result = c.call(app, infos);
            } catch (const std::exception& e) {
                escaped = true;
                ADD_FAILURE() << "escaped the layer: " << e.what();
            }
            // Still armed when the call made fewer than n allocations.
            const bool complete = AllocationCount() - allocationsBefore < n;
            FailAllocation(0);
            if (escaped) {
                TearDownApplication(app);
                return;
            }
            size_t reached = 0;
            for (size_t i = 0; i < downCallCount && i < std::size(downCalls); ++i) {
                if (c.down == nullptr || std::strcmp(downCalls[i].name, c.down) != 0) continue;
                ++reached;
                EXPECT_EQ(downCalls[i].argument, c.downArgument(app, infos));
            }
            if (c.createsRecord && result == VK_ERROR_OUT_OF_HOST_MEMORY) {
                // Failed before anything was made: nothing below, no record, no layer.
                EXPECT_FALSE(complete);
                EXPECT_EQ(downCallCount, 0u);
                EXPECT_EQ(GetLayerRegistry().GetLayers().size(), layers);
                EXPECT_EQ(GetLayerRegistry().InstanceDispatchCount(), instanceRecords);
                EXPECT_EQ(GetLayerRegistry().DeviceDispatchCount(), deviceRecords);
            } else {
                EXPECT_EQ(result, VK_SUCCESS);
                EXPECT_EQ(reached, c.down != nullptr ? 1u : 0u) << (c.down ? c.down : "no down call");
                if (c.down == nullptr) {
                    EXPECT_EQ(downCallCount, 0u);
                }
                c.check(app, infos, complete);
            }
            TearDownApplication(app);
            if (complete) return;
            ASSERT_LT(n, 2000u);
        }
    }
};

constexpr char kLookedUp[] = "vkCmdCopyBuffer";
const VkPhysicalDevice kClientPhysicalDevices[2] = {reinterpret_cast<VkPhysicalDevice>(0xC11E0),
                                                    reinterpret_cast<VkPhysicalDevice>(0xC11E1)};

const void* Handle(uint64_t value) { return reinterpret_cast<const void*>(value); }

TEST_F(AllocationFailureSweep, EachCallGoesDownOnceAndTheModelKeepsWholeObjectsOrNone) {
    const Case cases[] = {
        // First, while the layer's own name lookup has never run in this program.
        {"a device entry point's lookup", kHasDevice, nullptr,
         [](Application& app, Infos&) {
             const PFN_vkVoidFunction found = vkGetDeviceProcAddr(app.device, kLookedUp);
             return found == reinterpret_cast<PFN_vkVoidFunction>(&InterceptCmdCopyBuffer) ? VK_SUCCESS
                                                                                           : VK_ERROR_UNKNOWN;
         },
         "vkGetDeviceProcAddr", [](Application&, Infos&) -> const void* { return kLookedUp; },
         [](Application&, Infos&, bool) {}},
        {"an instance", kNothing, nullptr,
         [](Application& app, Infos& infos) {
             return InterceptCreateInstance(&infos.instanceLinks.createInfo, nullptr, &app.instance);
         },
         "vkCreateInstance", [](Application&, Infos& infos) -> const void* { return &infos.instanceLinks.createInfo; },
         [](Application& app, Infos&, bool) {
             EXPECT_EQ(GetLayerRegistry().GetInstanceDispatch(app.instance).instance, app.instance);
             VkInstanceCreateInfo stored{};
             if (Live(queryTable.QueryInstanceCreateInfo(app.instance, &stored))) {
                 ASSERT_NE(stored.pApplicationInfo, nullptr);
                 EXPECT_EQ(stored.pApplicationInfo->sType, VK_STRUCTURE_TYPE_APPLICATION_INFO);
             }
         },
         true},
        {"a device", kHasInstance, nullptr,
         [](Application& app, Infos& infos) {
             return InterceptCreateDevice(app.physicalDevice, &infos.deviceLinks.createInfo, nullptr, &app.device);
         },
         "vkCreateDevice", [](Application&, Infos& infos) -> const void* { return &infos.deviceLinks.createInfo; },
         [](Application& app, Infos&, bool complete) {
             EXPECT_EQ(GetLayerRegistry().GetDeviceDispatch(app.device).device, app.device);
             VkDeviceCreateInfo stored{};
             const ObjectStatus status = queryTable.QueryDeviceCreateInfo(app.device, &stored);
             if (complete) {
                 EXPECT_TRUE(Live(status));
             }
             if (!Live(status)) return;
             ASSERT_EQ(stored.queueCreateInfoCount, 1u);
             EXPECT_EQ(stored.pQueueCreateInfos[0].pQueuePriorities[0], 1.0f);
         },
         true},
        {"a buffer with a chained create info", kHasDevice, nullptr,
         [](Application& app, Infos& infos) {
             return InterceptCreateBuffer(app.device, &infos.bufferInfo, nullptr, &app.buffer);
         },
         "vkCreateBuffer", [](Application&, Infos& infos) -> const void* { return &infos.bufferInfo; },
         [](Application& app, Infos&, bool complete) {
             VkBufferCreateInfo stored{};
             const ObjectStatus status = queryTable.QueryBufferCreateInfo(app.buffer, &stored);
             if (complete) {
                 EXPECT_TRUE(Live(status));
             }
             if (!Live(status)) return;
             EXPECT_EQ(stored.size, 4096u);
             ASSERT_EQ(stored.queueFamilyIndexCount, 2u);
             EXPECT_EQ(stored.pQueueFamilyIndices[1], 1u);
             ASSERT_NE(stored.pNext, nullptr);
             EXPECT_EQ(static_cast<const VkBaseInStructure*>(stored.pNext)->sType,
                       VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO);
         }},
        {"an image with a chained create info", kHasDevice, nullptr,
         [](Application& app, Infos& infos) {
             return InterceptCreateImage(app.device, &infos.imageInfo, nullptr, &app.image);
         },
         "vkCreateImage", [](Application&, Infos& infos) -> const void* { return &infos.imageInfo; },
         [](Application& app, Infos&, bool complete) {
             VkImageCreateInfo stored{};
             const ObjectStatus status = queryTable.QueryImageCreateInfo(app.image, &stored);
             if (complete) {
                 EXPECT_TRUE(Live(status));
             }
             if (!Live(status)) return;
             EXPECT_EQ(stored.mipLevels, 3u);
             ASSERT_NE(stored.pNext, nullptr);
             const auto* list = static_cast<const VkImageFormatListCreateInfo*>(stored.pNext);
             ASSERT_EQ(list->viewFormatCount, 2u);
             EXPECT_EQ(list->pViewFormats[1], VK_FORMAT_R8G8B8A8_SRGB);
             VkImageLayout layout = VK_IMAGE_LAYOUT_MAX_ENUM;
             const VkImageSubresource last{VK_IMAGE_ASPECT_COLOR_BIT, 2, 1};
             EXPECT_TRUE(Live(queryTable.QueryImageLayout(app.image, &last, &layout)));
         }},
        {"two command buffers", kHasCommandBuffers,
         [](Application& app, Infos&) { InterceptFreeCommandBuffers(app.device, app.pool, 2, app.commandBuffers); },
         [](Application& app, Infos& infos) {
             return InterceptAllocateCommandBuffers(app.device, &infos.commandBufferInfo, app.commandBuffers);
         },
         "vkAllocateCommandBuffers", [](Application&, Infos& infos) -> const void* { return &infos.commandBufferInfo; },
         [](Application& app, Infos&, bool complete) {
             // The pool lists exactly the command buffers the model has.
             uint32_t listed = 0;
             EXPECT_TRUE(Live(queryTable.QueryCommandPoolBuffers(app.pool, &listed, nullptr)));
             uint32_t found = 0;
             for (VkCommandBuffer commandBuffer : app.commandBuffers) {
                 uint32_t state = 0;
                 if (Live(queryTable.QueryCommandBufferState(commandBuffer, &state, nullptr))) {
                     ++found;
                     EXPECT_EQ(state, ZUV_COMMAND_BUFFER_STATE_INITIAL);
                 }
             }
             EXPECT_EQ(listed, found);
             if (complete) {
                 EXPECT_EQ(found, 2u);
             }
         }},
        {"two descriptor sets", kHasAll,
         [](Application& app, Infos&) { InterceptFreeDescriptorSets(app.device, app.descriptorPool, 2, app.sets); },
         [](Application& app, Infos& infos) {
             return InterceptAllocateDescriptorSets(app.device, &infos.setInfo, app.sets);
         },
         "vkAllocateDescriptorSets", [](Application&, Infos& infos) -> const void* { return &infos.setInfo; },
         [](Application& app, Infos&, bool complete) {
             uint32_t listed = 0;
             EXPECT_TRUE(Live(queryTable.QueryDescriptorPoolSets(app.descriptorPool, &listed, nullptr)));
             uint32_t found = 0;
             for (VkDescriptorSet set : app.sets) {
                 VkDescriptorSetLayout layout = VK_NULL_HANDLE;
                 if (Live(queryTable.QueryDescriptorSetLayout(set, &layout))) {
                     ++found;
                     EXPECT_EQ(layout, app.setLayout);
                 }
             }
             EXPECT_EQ(listed, found);
             if (complete) {
                 EXPECT_EQ(found, 2u);
             }
         }},
        {"the images of a swapchain", kHasDevice,
         [](Application& app, Infos& infos) {
             ASSERT_EQ(InterceptCreateSwapchainKHR(app.device, &infos.swapchainInfo, nullptr, &app.swapchain),
                       VK_SUCCESS);
         },
         [](Application& app, Infos&) {
             return InterceptGetSwapchainImagesKHR(app.device, app.swapchain, &app.swapchainImageCount,
                                                   app.swapchainImages);
         },
         "vkGetSwapchainImagesKHR", [](Application& app, Infos&) -> const void* { return &app.swapchainImageCount; },
         [](Application& app, Infos&, bool complete) {
             for (VkImage image : app.swapchainImages) {
                 VkImageCreateInfo stored{};
                 const ObjectStatus status = queryTable.QueryImageCreateInfo(image, &stored);
                 if (complete) {
                     EXPECT_TRUE(Live(status));
                 }
                 if (Live(status)) {
                     EXPECT_EQ(stored.extent.width, 320u);
                 }
             }
         }},
        {"a pipeline barrier with memory barriers", kHasCommandBuffers, nullptr,
         [](Application& app, Infos& infos) {
             InterceptCmdPipelineBarrier(app.commandBuffers[0], VK_PIPELINE_STAGE_TRANSFER_BIT,
                                         VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 2, infos.memoryBarriers, 0, nullptr,
                                         0, nullptr);
             return VK_SUCCESS;
         },
         "vkCmdPipelineBarrier", [](Application&, Infos& infos) -> const void* { return infos.memoryBarriers; },
         [](Application& app, Infos&, bool complete) { CheckRecording(app, complete); }},
        {"a buffer copy with regions", kHasAll, nullptr,
         [](Application& app, Infos& infos) {
             InterceptCmdCopyBuffer(app.commandBuffers[0], app.buffer, app.buffer, 3, infos.regions);
             return VK_SUCCESS;
         },
         "vkCmdCopyBuffer", [](Application&, Infos& infos) -> const void* { return infos.regions; },
         [](Application& app, Infos&, bool complete) { CheckRecording(app, complete); }},
        {"a submission", kHasAll,
         [](Application& app, Infos& infos) {
             InterceptCmdCopyBuffer(app.commandBuffers[0], app.buffer, app.buffer, 3, infos.regions);
             InterceptEndCommandBuffer(app.commandBuffers[0]);
         },
         [](Application& app, Infos& infos) {
             return InterceptQueueSubmit(app.queue, 1, &infos.submit, VK_NULL_HANDLE);
         },
         "vkQueueSubmit", [](Application&, Infos& infos) -> const void* { return &infos.submit; },
         [](Application& app, Infos&, bool) {
             uint32_t state = 0;
             EXPECT_TRUE(Live(queryTable.QueryCommandBufferState(app.commandBuffers[0], &state, nullptr)));
         }},
        {"a destroy of a buffer that a recorded command names", kHasAll,
         [](Application& app, Infos& infos) {
             InterceptCmdCopyBuffer(app.commandBuffers[0], app.buffer, app.buffer, 3, infos.regions);
         },
         [](Application& app, Infos&) {
             InterceptDestroyBuffer(app.device, app.buffer, nullptr);
             return VK_SUCCESS;
         },
         "vkDestroyBuffer", [](Application&, Infos&) -> const void* { return Handle(kBuffer); },
         [](Application& app, Infos&, bool) {
             VkBufferCreateInfo stored{};
             EXPECT_FALSE(Live(queryTable.QueryBufferCreateInfo(app.buffer, &stored)));
             app.buffer = VK_NULL_HANDLE;
         }},
        {"a free of command buffers", kHasAll,
         [](Application& app, Infos& infos) {
             InterceptCmdCopyBuffer(app.commandBuffers[0], app.buffer, app.buffer, 3, infos.regions);
         },
         [](Application& app, Infos&) {
             InterceptFreeCommandBuffers(app.device, app.pool, 2, app.commandBuffers);
             return VK_SUCCESS;
         },
         "vkFreeCommandBuffers", [](Application& app, Infos&) -> const void* { return app.commandBuffers; },
         [](Application& app, Infos&, bool) {
             uint32_t listed = 1;
             EXPECT_TRUE(Live(queryTable.QueryCommandPoolBuffers(app.pool, &listed, nullptr)));
             EXPECT_EQ(listed, 0u);
             app.commandBuffers[0] = app.commandBuffers[1] = VK_NULL_HANDLE;
         }},
        {"a destroy of a command pool with its command buffers", kHasAll,
         [](Application& app, Infos& infos) {
             InterceptCmdCopyBuffer(app.commandBuffers[0], app.buffer, app.buffer, 3, infos.regions);
         },
         [](Application& app, Infos&) {
             InterceptDestroyCommandPool(app.device, app.pool, nullptr);
             return VK_SUCCESS;
         },
         "vkDestroyCommandPool", [](Application&, Infos&) -> const void* { return Handle(kPool); },
         [](Application& app, Infos&, bool) {
             uint32_t count = 0;
             EXPECT_FALSE(Live(queryTable.QueryCommandPoolBuffers(app.pool, &count, nullptr)));
             for (VkCommandBuffer commandBuffer : app.commandBuffers) {
                 uint32_t state = 0;
                 EXPECT_FALSE(Live(queryTable.QueryCommandBufferState(commandBuffer, &state, nullptr)));
             }
             app.pool = VK_NULL_HANDLE;
             app.commandBuffers[0] = app.commandBuffers[1] = VK_NULL_HANDLE;
         }},
        {"a destroy of a descriptor pool with its sets", kHasAll, nullptr,
         [](Application& app, Infos&) {
             InterceptDestroyDescriptorPool(app.device, app.descriptorPool, nullptr);
             return VK_SUCCESS;
         },
         "vkDestroyDescriptorPool", [](Application&, Infos&) -> const void* { return Handle(kDescriptorPool); },
         [](Application& app, Infos&, bool) {
             uint32_t count = 0;
             EXPECT_FALSE(Live(queryTable.QueryDescriptorPoolSets(app.descriptorPool, &count, nullptr)));
             for (VkDescriptorSet set : app.sets) {
                 VkDescriptorSetLayout layout = VK_NULL_HANDLE;
                 EXPECT_FALSE(Live(queryTable.QueryDescriptorSetLayout(set, &layout)));
             }
             app.descriptorPool = VK_NULL_HANDLE;
             app.sets[0] = app.sets[1] = VK_NULL_HANDLE;
         }},
        {"a destroy of a device", kHasDevice, nullptr,
         [](Application& app, Infos&) {
             InterceptDestroyDevice(app.device, nullptr);
             return VK_SUCCESS;
         },
         "vkDestroyDevice", [](Application&, Infos&) -> const void* { return &deviceObject; },
         [](Application& app, Infos&, bool) {
             VkDeviceCreateInfo stored{};
             EXPECT_FALSE(Live(queryTable.QueryDeviceCreateInfo(app.device, &stored)));
             EXPECT_EQ(GetLayerRegistry().DeviceDispatchCount(), 0u);
             app.device = VK_NULL_HANDLE;
         }},
        {"a destroy of a device with its queue", kHasDevice,
         [](Application& app, Infos&) {
             VkQueue queue = VK_NULL_HANDLE;
             InterceptGetDeviceQueue(app.device, 0, 0, &queue);
             uint64_t parent = 0;
             ASSERT_TRUE(Live(queryTable.QueryQueueParent(queue, &parent)));
         },
         [](Application& app, Infos&) {
             InterceptDestroyDevice(app.device, nullptr);
             return VK_SUCCESS;
         },
         "vkDestroyDevice", [](Application&, Infos&) -> const void* { return &deviceObject; },
         [](Application& app, Infos&, bool) {
             // Gone whatever failed on the way: a device left live would keep
             // the next object given its value out of the model.
             VkDeviceCreateInfo stored{};
             EXPECT_FALSE(Live(queryTable.QueryDeviceCreateInfo(app.device, &stored)));
             uint64_t parent = 0;
             EXPECT_FALSE(Live(queryTable.QueryQueueParent(reinterpret_cast<VkQueue>(&queueObject), &parent)));
             app.device = VK_NULL_HANDLE;
         }},
        {"a destroy of an instance", kHasInstance, nullptr,
         [](Application& app, Infos&) {
             InterceptDestroyInstance(app.instance, nullptr);
             return VK_SUCCESS;
         },
         "vkDestroyInstance", [](Application&, Infos&) -> const void* { return &instanceObject; },
         [](Application& app, Infos&, bool) {
             VkInstanceCreateInfo stored{};
             EXPECT_FALSE(Live(queryTable.QueryInstanceCreateInfo(app.instance, &stored)));
             EXPECT_EQ(GetLayerRegistry().InstanceDispatchCount(), 0u);
             app.instance = VK_NULL_HANDLE;
         }},
        {"a pairing of physical devices, one paired before", kHasInstance,
         [](Application& app, Infos&) {
             uint32_t count = 2;
             VkPhysicalDevice devices[2] = {};
             ASSERT_EQ(InterceptEnumeratePhysicalDevices(app.instance, &count, devices), VK_SUCCESS);
             const VkPhysicalDeviceProperties properties = PhysicalDeviceProperties(1);
             queryTable.QueryCorrelatePhysicalDevices(app.instance, 1, &kClientPhysicalDevices[0], &properties);
         },
         [](Application& app, Infos&) {
             const VkPhysicalDeviceProperties properties[2] = {PhysicalDeviceProperties(1),
                                                               PhysicalDeviceProperties(2)};
             queryTable.QueryCorrelatePhysicalDevices(app.instance, 2, kClientPhysicalDevices, properties);
             return VK_SUCCESS;
         },
         nullptr, nullptr,
         [](Application& app, Infos&, bool complete) {
             // Both paired, or the model as it was: the first alone, its
             // device listed once, live, and nothing of the second.
             const bool both =
                 vulkan::TranslateClientToOwnPhysicalDevice(vulkan::HandleValue(kClientPhysicalDevices[1])) != 0;
             if (complete) {
                 EXPECT_TRUE(both);
             }
             EXPECT_EQ(vulkan::TranslateClientToOwnPhysicalDevice(vulkan::HandleValue(kClientPhysicalDevices[0])),
                       vulkan::HandleValue(&physicalDeviceObject));
             EXPECT_EQ(vulkan::TranslateOwnToClientPhysicalDevice(vulkan::HandleValue(&secondPhysicalDeviceObject)),
                       both ? vulkan::HandleValue(kClientPhysicalDevices[1]) : 0u);
             std::vector<ObjectInfo> listed;
             queryTable.QueryEnumerateObjects(
                 [](const ObjectInfo* info, uint64_t userData) {
                     if (info->objectType == VK_OBJECT_TYPE_PHYSICAL_DEVICE) {
                         reinterpret_cast<std::vector<ObjectInfo>*>(static_cast<uintptr_t>(userData))->push_back(*info);
                     }
                 },
                 static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&listed)));
             for (const ObjectInfo& info : listed) EXPECT_TRUE(Live(info.status)) << std::hex << info.handle;
             ASSERT_EQ(listed.size(), both ? 2u : 1u);
             const auto instance =
                 vulkan::GetHandleRegistry().FindSharedAs<vulkan::Instance>(vulkan::HandleValue(app.instance));
             ASSERT_NE(instance, nullptr);
             EXPECT_EQ(instance->SnapshotChildren().size(), both ? 2u : 1u);
             const auto lock = instance->LockState();
             EXPECT_EQ(instance->GetPhysicalDevices().size(), both ? 3u : 1u);  // once per pairing
         }},
        {"the enumeration of the query table", kHasAll, nullptr,
         [](Application&, Infos&) {
             queryTable.QueryEnumerateObjects([](const ObjectInfo*, uint64_t) {}, 0);
             return VK_SUCCESS;
         },
         nullptr, nullptr, [](Application&, Infos&, bool) {}},
    };
    for (const Case& c : cases) {
        Sweep(c);
        if (HasFatalFailure()) return;
    }
}

// A recorded command is there whole or not at all, and the command buffer
// records on.
void CheckRecording(Application& app, bool complete) {
    struct Count {
        uint32_t commands = 0;
    } count;
    const auto counted = [](const CmdExportRecord*, uint64_t userData) {
        ++reinterpret_cast<Count*>(static_cast<uintptr_t>(userData))->commands;
    };
    EXPECT_TRUE(Live(queryTable.QueryCommandBufferCommands(
        app.commandBuffers[0], counted, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&count)))));
    EXPECT_LE(count.commands, 1u);
    if (complete) {
        EXPECT_EQ(count.commands, 1u);
    }
    InterceptCmdSetLineWidth(app.commandBuffers[0], 2.0f);
    const uint32_t before = count.commands;
    count.commands = 0;
    queryTable.QueryCommandBufferCommands(app.commandBuffers[0], counted,
                                          static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&count)));
    EXPECT_EQ(count.commands, before + 1);
}

}  // namespace
}  // namespace zuv::test
