// Trackers as the interceptors create and call them: one more per
// vkCreateInstance, each observing every later call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/command_buffer.h"
#include "objects/handle_registry.h"
#include "layer/generated/interceptors.h"
#include "tests/layer/layer_fixture.h"
#include "tracker/state_tracker.h"

namespace zuv::test {
namespace {

using vulkan::CommandBuffer;
using vulkan::FindHandleAs;
using vulkan::HandleValue;
using vulkan::layer::InterceptCmdSetLineWidth;

class StateTrackerLayers : public LayerTest {
protected:
    void SetUp() override {
        LayerTest::SetUp();
        vulkan::GetHandleRegistry().Clear();
    }
    void TearDown() override {
        LayerTest::TearDown();
        vulkan::GetHandleRegistry().Clear();
    }

    // Registers the chain's command buffer in a pool of its device and begins it.
    CommandBuffer* Register(Chain& chain) {
        vulkan::StateTracker& tracker = *vulkan::CurrentStateTracker();
        VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        VkCommandPool pool = vulkan::HandleFromValue<VkCommandPool>(0xC0);
        tracker.PostCallCreateCommandPool(chain.device, &poolInfo, nullptr, &pool, VK_SUCCESS);
        VkCommandBufferAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        allocateInfo.commandPool = pool;
        allocateInfo.commandBufferCount = 1;
        tracker.PostCallAllocateCommandBuffers(chain.device, &allocateInfo, &chain.commandBuffer, VK_SUCCESS);
        VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        tracker.PostCallBeginCommandBuffer(chain.commandBuffer, &beginInfo, VK_SUCCESS);
        return FindHandleAs<CommandBuffer>(HandleValue(chain.commandBuffer));
    }
};

// With several instances every command is recorded once and every object
// registered once; the switch stops and resumes all tracking, and a tracker
// made while it is off starts off.
TEST_F(StateTrackerLayers, SeveralInstancesTrackOnceAndOneSwitchGovernsThem) {
    Chain chain = MakeChain();
    ASSERT_NE(FindHandleAs<vulkan::Instance>(HandleValue(chain.instance)), nullptr);
    ASSERT_NE(FindHandleAs<vulkan::Device>(HandleValue(chain.device)), nullptr);
    CommandBuffer* commandBuffer = Register(chain);
    ASSERT_NE(commandBuffer, nullptr);

    InterceptCmdSetLineWidth(chain.commandBuffer, 1.0f);
    EXPECT_EQ(commandBuffer->commands.size(), 1u);

    // A second instance, whose creation fails, and a third that lives: the first tracker serves them.
    FakeNextLayer::Get().createInstanceResult = VK_ERROR_INCOMPATIBLE_DRIVER;
    InstanceLinks links;
    VkInstance failed = VK_NULL_HANDLE;
    EXPECT_EQ(vulkan::layer::InterceptCreateInstance(&links.createInfo, nullptr, &failed),
              VK_ERROR_INCOMPATIBLE_DRIVER);
    FakeNextLayer::Get().createInstanceResult = VK_SUCCESS;
    Chain second = MakeChain();
    ASSERT_EQ(vulkan::layer::GetLayerRegistry().GetLayers().size(), 1u);
    InterceptCmdSetLineWidth(chain.commandBuffer, 2.0f);
    EXPECT_EQ(commandBuffer->commands.size(), 2u);
    VkBuffer buffer = VK_NULL_HANDLE;
    ASSERT_EQ(vulkan::layer::InterceptCreateBuffer(second.device, nullptr, nullptr, &buffer), VK_SUCCESS);
    vulkan::Buffer* created = FindHandleAs<vulkan::Buffer>(HandleValue(buffer));
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->GetReferences().size(), 1u);  // its device, once

    vulkan::SetTracking(false);
    InterceptCmdSetLineWidth(chain.commandBuffer, 3.0f);
    EXPECT_EQ(commandBuffer->commands.size(), 2u);
    Chain third = MakeChain();
    EXPECT_FALSE(vulkan::CurrentStateTracker()->IsTracking());
    EXPECT_EQ(FindHandleAs<vulkan::Instance>(HandleValue(third.instance)), nullptr);
    vulkan::SetTracking(true);
    InterceptCmdSetLineWidth(chain.commandBuffer, 4.0f);
    EXPECT_EQ(commandBuffer->commands.size(), 3u);
    for (const auto& command : commandBuffer->commands) {
        EXPECT_EQ(command->GetTypeId(), vulkan::CmdSetLineWidth::kTypeId);
    }
    FreeChain(third);
    FreeChain(second);
    FreeChain(chain);
    EXPECT_EQ(vulkan::FindHandle(0xC0), nullptr);
}

// Calls that reached no layer below, answered by the layer's stub or by a
// missing entry, leave the model as it was; with tracking off the commands
// handled whatever the switch says still reach the tracker.
TEST_F(StateTrackerLayers, OnlyCallsThatRanBelowChangeTheModel) {
    FakeNextLayer::Get().missing = {"vkCreateBuffer", "vkDestroyBuffer"};
    Chain chain = MakeChain();
    CommandBuffer* commandBuffer = Register(chain);
    ASSERT_NE(commandBuffer, nullptr);
    const uint64_t phantom = 0xdeadbeef;

    VkSwapchainCreateInfoKHR swapchainInfo{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    VkSwapchainKHR swapchain = vulkan::HandleFromValue<VkSwapchainKHR>(phantom);
    EXPECT_EQ(vulkan::layer::InterceptCreateSwapchainKHR(chain.device, &swapchainInfo, nullptr, &swapchain),
              VK_SUCCESS);
    VkBuffer buffer = vulkan::HandleFromValue<VkBuffer>(phantom);
    VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    EXPECT_EQ(vulkan::layer::InterceptCreateBuffer(chain.device, &bufferInfo, nullptr, &buffer), VK_SUCCESS);
    EXPECT_EQ(vulkan::FindHandle(phantom), nullptr);
    vulkan::layer::InterceptCmdDrawMeshTasksNV(chain.commandBuffer, 1, 0);
    EXPECT_TRUE(commandBuffer->commands.empty());
    // A destroy that goes nowhere leaves its object, though the tracker takes
    // a destroy's step before the call goes down.
    const uint64_t kept = 0xB0F;
    ASSERT_NE(vulkan::CreateHandle<vulkan::Buffer>(kept), nullptr);
    vulkan::layer::InterceptDestroyBuffer(chain.device, vulkan::HandleFromValue<VkBuffer>(kept), nullptr);
    EXPECT_NE(vulkan::FindHandle(kept), nullptr);

    // The pool's command buffers are tracked whatever the switch says.
    vulkan::SetTracking(false);
    VkCommandBuffer second = MakeHandle<VkCommandBuffer>(reinterpret_cast<FakeDispatchable*>(chain.device)->key);
    VkCommandBufferAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocateInfo.commandPool = vulkan::HandleFromValue<VkCommandPool>(0xC0);
    allocateInfo.commandBufferCount = 1;
    EXPECT_EQ(vulkan::layer::InterceptAllocateCommandBuffers(chain.device, &allocateInfo, &second), VK_SUCCESS);
    EXPECT_NE(FindHandleAs<CommandBuffer>(HandleValue(second)), nullptr);
    vulkan::SetTracking(true);
    FreeChain(chain);
    FreeHandle(second);
}

// The tracker fetches each enumerated device's properties through the layer's
// own entry point; a call that only asks for the count changes nothing.
TEST_F(StateTrackerLayers, EnumerationStoresPropertiesOnlyWhenDevicesComeBack) {
    Chain chain = MakeChain();
    auto* instance = FindHandleAs<vulkan::Instance>(HandleValue(chain.instance));
    ASSERT_NE(instance, nullptr);
    uint32_t count = 0;
    EXPECT_EQ(vulkan::layer::InterceptEnumeratePhysicalDevices(chain.instance, &count, nullptr), VK_SUCCESS);
    EXPECT_TRUE(instance->GetEnumeratedPhysicalDevices().empty());
    EXPECT_EQ(FakeNextLayer::Get().TakeLog(), std::vector<std::string>{"next:vkEnumeratePhysicalDevices"});

    VkPhysicalDevice devices[1] = {chain.physicalDevice};
    EXPECT_EQ(vulkan::layer::InterceptEnumeratePhysicalDevices(chain.instance, &count, devices), VK_SUCCESS);
    ASSERT_EQ(instance->GetEnumeratedPhysicalDevices().size(), 1u);
    EXPECT_EQ(instance->GetEnumeratedPhysicalDevices()[0].physicalDevice, chain.physicalDevice);
    EXPECT_EQ(instance->GetEnumeratedPhysicalDevices()[0].properties.apiVersion, VK_API_VERSION_1_3);
    EXPECT_EQ(FakeNextLayer::Get().TakeLog(),
              (std::vector<std::string>{"next:vkEnumeratePhysicalDevices", "next:vkGetPhysicalDeviceProperties"}));

    FakeNextLayer::Get().commandResult = VK_INCOMPLETE;
    EXPECT_EQ(vulkan::layer::InterceptEnumeratePhysicalDevices(chain.instance, &count, devices), VK_INCOMPLETE);
    EXPECT_EQ(instance->GetEnumeratedPhysicalDevices().size(), 1u);
    FreeChain(chain);
}

// At the first queue request the tracker fetches every queue of the device
// through the layer's own entry points, so a registered layer sees those calls
// too; a queue created with flags (a protected one) is fetched through
// vkGetDeviceQueue2 with them, as Vulkan requires.
TEST_F(StateTrackerLayers, QueuesCreatedWithFlagsAreFetchedWithThem) {
    AddLayer("seen");
    InstanceLinks instanceLinks;
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(vulkan::layer::InterceptCreateInstance(&instanceLinks.createInfo, nullptr, &instance), VK_SUCCESS);
    VkPhysicalDevice physicalDevice = MakeHandle<VkPhysicalDevice>(reinterpret_cast<FakeDispatchable*>(instance)->key);
    const float priorities[2] = {1.0f, 1.0f};
    VkDeviceQueueCreateInfo queueInfos[3] = {};
    for (VkDeviceQueueCreateInfo& info : queueInfos) {
        info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        info.pQueuePriorities = priorities;
    }
    queueInfos[0].queueFamilyIndex = 0;
    queueInfos[0].queueCount = 2;
    queueInfos[1].flags = VK_DEVICE_QUEUE_CREATE_PROTECTED_BIT;
    queueInfos[1].queueFamilyIndex = 0;
    queueInfos[1].queueCount = 1;
    queueInfos[2].flags = VK_DEVICE_QUEUE_CREATE_PROTECTED_BIT;
    queueInfos[2].queueFamilyIndex = 2;
    queueInfos[2].queueCount = 2;
    DeviceLinks deviceLinks;
    deviceLinks.createInfo.queueCreateInfoCount = 3;
    deviceLinks.createInfo.pQueueCreateInfos = queueInfos;
    VkDevice device = VK_NULL_HANDLE;
    ASSERT_EQ(vulkan::layer::InterceptCreateDevice(physicalDevice, &deviceLinks.createInfo, nullptr, &device),
              VK_SUCCESS);
    FakeNextLayer::Get().TakeLog();

    VkQueue queue = VK_NULL_HANDLE;
    vulkan::layer::InterceptGetDeviceQueue(device, 0, 1, &queue);
    const std::vector<std::string> fetched = {
        "seen:pre:vkGetDeviceQueue",  "next:vkGetDeviceQueue 0 0",    "seen:post:vkGetDeviceQueue",
        "seen:pre:vkGetDeviceQueue",  "next:vkGetDeviceQueue 0 1",    "seen:post:vkGetDeviceQueue",
        "seen:pre:vkGetDeviceQueue2", "next:vkGetDeviceQueue2 1 0 0", "seen:post:vkGetDeviceQueue2",
        "seen:pre:vkGetDeviceQueue2", "next:vkGetDeviceQueue2 1 2 0", "seen:post:vkGetDeviceQueue2",
        "seen:pre:vkGetDeviceQueue2", "next:vkGetDeviceQueue2 1 2 1", "seen:post:vkGetDeviceQueue2",
    };
    std::vector<std::string> expected = {"seen:pre:vkGetDeviceQueue", "next:vkGetDeviceQueue 0 1"};
    expected.insert(expected.end(), fetched.begin(), fetched.end());
    expected.push_back("seen:post:vkGetDeviceQueue");
    EXPECT_EQ(FakeNextLayer::Get().TakeLog(), expected);

    // Each queue registered once, under the value its own call gave.
    auto* registered = FindHandleAs<vulkan::Device>(HandleValue(device));
    ASSERT_NE(registered, nullptr);
    std::vector<uint64_t> queues;
    for (const vulkan::Queue* each : registered->GetQueues()) queues.push_back(each->GetHandle());
    EXPECT_EQ(queues, (std::vector<uint64_t>{0x90000, 0x90001, 0xB0000, 0xB0200, 0xB0201}));

    // Later requests fetch nothing more.
    VkDeviceQueueInfo2 info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_INFO_2};
    info.flags = VK_DEVICE_QUEUE_CREATE_PROTECTED_BIT;
    vulkan::layer::InterceptGetDeviceQueue2(device, &info, &queue);
    EXPECT_EQ(FakeNextLayer::Get().TakeLog(),
              (std::vector<std::string>{"seen:pre:vkGetDeviceQueue2", "next:vkGetDeviceQueue2 1 0 0",
                                        "seen:post:vkGetDeviceQueue2"}));
    vulkan::layer::InterceptDestroyDevice(device, nullptr);
    vulkan::layer::InterceptDestroyInstance(instance, nullptr);
    FreeHandle(physicalDevice);
}

}  // namespace
}  // namespace zuv::test
