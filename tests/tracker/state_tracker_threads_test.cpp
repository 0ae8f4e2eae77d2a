// Real call sequences of multi-threaded programs, through the interceptors
// onto a next layer whose fences a submission signals and whose handle values
// come back as a driver hands freed values out again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/command_buffer.h"
#include "layer/create_destroy.h"
#include "layer/generated/interceptors.h"
#include "layer/layer_registry.h"
#include "tests/layer/fake_next_layer.h"
#include "tracker/object_query_entries.h"

namespace zuv::vulkan::test {
namespace {

using zuv::test::FakeDispatchable;
using zuv::test::FakeNextLayer;

struct FakeFence {
    std::mutex mutex;
    std::condition_variable changed;
    bool signaled = false;
};

FakeFence* FenceOf(VkFence fence) { return reinterpret_cast<FakeFence*>(static_cast<uintptr_t>(HandleValue(fence))); }

// Freed values go to the front: the next create gets the last value freed.
class ValueAllocator {
public:
    uint64_t Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.empty()) return next_ += 0x10;
        const uint64_t value = free_.back();
        free_.pop_back();
        return value;
    }
    void Give(uint64_t value) {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(value);
    }

private:
    std::mutex mutex_;
    std::vector<uint64_t> free_;
    uint64_t next_ = 0x100000;
};

ValueAllocator& Values() {
    static ValueAllocator values;
    return values;
}

// The work is done at once; the call returns a little later, as a driver's
// submission may return after its queue has finished the work.
VKAPI_ATTR VkResult VKAPI_CALL QueueSubmit(VkQueue, uint32_t, const VkSubmitInfo*, VkFence fence) {
    if (fence != VK_NULL_HANDLE) {
        FakeFence* signaled = FenceOf(fence);
        std::lock_guard<std::mutex> lock(signaled->mutex);
        signaled->signaled = true;
        signaled->changed.notify_all();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL WaitForFences(VkDevice, uint32_t count, const VkFence* fences, VkBool32, uint64_t) {
    for (uint32_t i = 0; i < count; ++i) {
        FakeFence* fence = FenceOf(fences[i]);
        std::unique_lock<std::mutex> lock(fence->mutex);
        fence->changed.wait(lock, [&] { return fence->signaled; });
    }
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL ResetFences(VkDevice, uint32_t count, const VkFence* fences) {
    for (uint32_t i = 0; i < count; ++i) {
        std::lock_guard<std::mutex> lock(FenceOf(fences[i])->mutex);
        FenceOf(fences[i])->signaled = false;
    }
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL CreateCommandPool(VkDevice, const VkCommandPoolCreateInfo*,
                                                 const VkAllocationCallbacks*, VkCommandPool* pPool) {
    *pPool = HandleFromValue<VkCommandPool>(Values().Take());
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL AllocateCommandBuffers(VkDevice device, const VkCommandBufferAllocateInfo* pInfo,
                                                      VkCommandBuffer* pCommandBuffers) {
    const void* key = reinterpret_cast<FakeDispatchable*>(device)->key;
    for (uint32_t i = 0; i < pInfo->commandBufferCount; ++i) {
        pCommandBuffers[i] = zuv::test::MakeHandle<VkCommandBuffer>(key);
    }
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL CommandBufferStep(VkCommandBuffer) { return VK_SUCCESS; }
VKAPI_ATTR VkResult VKAPI_CALL BeginCommandBuffer(VkCommandBuffer, const VkCommandBufferBeginInfo*) {
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL ResetCommandBuffer(VkCommandBuffer, VkCommandBufferResetFlags) { return VK_SUCCESS; }
VKAPI_ATTR void VKAPI_CALL CmdFillBuffer(VkCommandBuffer, VkBuffer, VkDeviceSize, VkDeviceSize, uint32_t) {}

VKAPI_ATTR VkResult VKAPI_CALL CreateBuffer(VkDevice, const VkBufferCreateInfo*, const VkAllocationCallbacks*,
                                            VkBuffer* pBuffer) {
    *pBuffer = HandleFromValue<VkBuffer>(Values().Take());
    return VK_SUCCESS;
}

// The value is free for the next create before the call returns.
VKAPI_ATTR void VKAPI_CALL DestroyBuffer(VkDevice, VkBuffer buffer, const VkAllocationCallbacks*) {
    Values().Give(HandleValue(buffer));
    std::this_thread::sleep_for(std::chrono::microseconds(20));
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetDeviceProcAddr(VkDevice device, const char* pName) {
    struct Entry {
        std::string_view name;
        PFN_vkVoidFunction function;
    };
    static const Entry entries[] = {
        {"vkQueueSubmit", reinterpret_cast<PFN_vkVoidFunction>(&QueueSubmit)},
        {"vkWaitForFences", reinterpret_cast<PFN_vkVoidFunction>(&WaitForFences)},
        {"vkResetFences", reinterpret_cast<PFN_vkVoidFunction>(&ResetFences)},
        {"vkCreateCommandPool", reinterpret_cast<PFN_vkVoidFunction>(&CreateCommandPool)},
        {"vkAllocateCommandBuffers", reinterpret_cast<PFN_vkVoidFunction>(&AllocateCommandBuffers)},
        {"vkBeginCommandBuffer", reinterpret_cast<PFN_vkVoidFunction>(&BeginCommandBuffer)},
        {"vkEndCommandBuffer", reinterpret_cast<PFN_vkVoidFunction>(&CommandBufferStep)},
        {"vkResetCommandBuffer", reinterpret_cast<PFN_vkVoidFunction>(&ResetCommandBuffer)},
        {"vkCmdFillBuffer", reinterpret_cast<PFN_vkVoidFunction>(&CmdFillBuffer)},
        {"vkCreateBuffer", reinterpret_cast<PFN_vkVoidFunction>(&CreateBuffer)},
        {"vkDestroyBuffer", reinterpret_cast<PFN_vkVoidFunction>(&DestroyBuffer)},
    };
    for (const Entry& entry : entries) {
        if (entry.name == pName) return entry.function;
    }
    return FakeNextLayer::GetDeviceProcAddr(device, pName);
}

// An instance and a device made through the layer, the device's commands
// answered by the functions above.
class TrackerThreads : public ::testing::Test {
protected:
    void SetUp() override {
        layer::GetLayerRegistry().Reset();
        FakeNextLayer::Get().Reset();
        FakeNextLayer::Get().logCalls = false;
        GetHandleRegistry().Clear();
        zuv::test::InstanceLinks instanceLinks;
        ASSERT_EQ(layer::InterceptCreateInstance(&instanceLinks.createInfo, nullptr, &instance_), VK_SUCCESS);
        physicalDevice_ =
            zuv::test::MakeHandle<VkPhysicalDevice>(reinterpret_cast<FakeDispatchable*>(instance_)->key);
        zuv::test::DeviceLinks deviceLinks;
        deviceLinks.next.pfnNextGetDeviceProcAddr = &GetDeviceProcAddr;
        ASSERT_EQ(layer::InterceptCreateDevice(physicalDevice_, &deviceLinks.createInfo, nullptr, &device_),
                  VK_SUCCESS);
        queue_ = zuv::test::MakeHandle<VkQueue>(reinterpret_cast<FakeDispatchable*>(device_)->key);
    }
    void TearDown() override {
        zuv::test::FreeHandle(queue_);
        layer::InterceptDestroyDevice(device_, nullptr);
        zuv::test::FreeHandle(physicalDevice_);
        layer::InterceptDestroyInstance(instance_, nullptr);
        layer::GetLayerRegistry().Reset();
        FakeNextLayer::Get().Reset();
        GetHandleRegistry().Clear();
    }

    VkCommandBuffer AllocateCommandBuffer() {
        const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        VkCommandPool pool = VK_NULL_HANDLE;
        EXPECT_EQ(layer::InterceptCreateCommandPool(device_, &poolInfo, nullptr, &pool), VK_SUCCESS);
        VkCommandBufferAllocateInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        info.commandPool = pool;
        info.commandBufferCount = 1;
        VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
        EXPECT_EQ(layer::InterceptAllocateCommandBuffers(device_, &info, &commandBuffer), VK_SUCCESS);
        return commandBuffer;
    }

    VkInstance instance_ = VK_NULL_HANDLE;
    VkPhysicalDevice physicalDevice_ = VK_NULL_HANDLE;
    VkDevice device_ = VK_NULL_HANDLE;
    VkQueue queue_ = VK_NULL_HANDLE;
};

uint32_t CommandCount(VkCommandBuffer commandBuffer) {
    uint32_t count = 0;
    const auto counter = [](const ::CmdExportRecord*, uint64_t user) { ++*reinterpret_cast<uint32_t*>(user); };
    query::QueryCommandBufferCommands(commandBuffer, counter, reinterpret_cast<uint64_t>(&count));
    return count;
}

uint32_t StateOf(VkCommandBuffer commandBuffer) {
    uint32_t state = 0;
    query::QueryCommandBufferState(commandBuffer, &state, nullptr);
    return state;
}

// As a GL driver with a submit thread does it: the recording thread hands a
// one-time command buffer to the submit thread, waits for its fence, then
// resets (or begins, which resets) and records the same command buffer again.
// Whatever the submission does to the model is done before the recording
// thread sees the fence, and what it records afterwards stays recorded.
TEST_F(TrackerThreads, SubmitThreadBesideAThreadThatWaitsResetsAndRecordsAgain) {
    const VkCommandBuffer commandBuffer = AllocateCommandBuffer();
    const VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    VkBuffer buffer = VK_NULL_HANDLE;
    ASSERT_EQ(layer::InterceptCreateBuffer(device_, &bufferInfo, nullptr, &buffer), VK_SUCCESS);
    FakeFence fenceObject;
    const VkFence fence = HandleFromValue<VkFence>(reinterpret_cast<uintptr_t>(&fenceObject));

    std::mutex mutex;
    std::condition_variable handedOver;
    bool pending = false;
    bool done = false;
    std::thread submitter([&] {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                handedOver.wait(lock, [&] { return pending || done; });
                if (!pending) return;
                pending = false;
            }
            VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
            submit.commandBufferCount = 1;
            submit.pCommandBuffers = &commandBuffer;
            layer::InterceptQueueSubmit(queue_, 1, &submit, fence);
        }
    });

    constexpr int kRounds = 1000;
    constexpr uint32_t kCommands = 8;
    VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    beginInfo.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    int lost = 0;
    for (int round = 0; round < kRounds; ++round) {
        if (round % 2 == 1) layer::InterceptResetCommandBuffer(commandBuffer, 0);
        layer::InterceptBeginCommandBuffer(commandBuffer, &beginInfo);
        for (uint32_t i = 0; i < kCommands; ++i) layer::InterceptCmdFillBuffer(commandBuffer, buffer, 0, 16, i);
        layer::InterceptEndCommandBuffer(commandBuffer);
        // Other work before the flush; the previous submission has long returned.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (CommandCount(commandBuffer) != kCommands || StateOf(commandBuffer) != kCommandBufferExecutable) ++lost;
        {
            std::lock_guard<std::mutex> lock(mutex);
            pending = true;
        }
        handedOver.notify_one();
        layer::InterceptWaitForFences(device_, 1, &fence, VK_TRUE, UINT64_MAX);
        layer::InterceptResetFences(device_, 1, &fence);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    handedOver.notify_one();
    submitter.join();

    EXPECT_EQ(lost, 0) << "recordings dropped or undone by an earlier submission";
    // The last submission emptied the one-time command buffer.
    EXPECT_EQ(StateOf(commandBuffer), kCommandBufferInvalid);
    EXPECT_EQ(CommandCount(commandBuffer), 0u);
    zuv::test::FreeHandle(commandBuffer);
}

// The driver hands a destroyed buffer's value to the next create, which may
// run on another thread before the destroy has returned: the new buffer must
// be in the model for as long as the program holds it.
TEST_F(TrackerThreads, DestroyOnOneThreadBesideACreateThatGetsTheSameValueOnAnother) {
    constexpr int kRounds = 4000;
    std::atomic<int> missing{0};
    const auto work = [&] {
        VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        info.size = 64;
        for (int round = 0; round < kRounds; ++round) {
            VkBuffer buffer = VK_NULL_HANDLE;
            layer::InterceptCreateBuffer(device_, &info, nullptr, &buffer);
            const auto found = GetHandleRegistry().FindSharedAs<Buffer>(HandleValue(buffer));
            if (!found || found->GetCreateInfo().size != 64) ++missing;
            layer::InterceptDestroyBuffer(device_, buffer, nullptr);
        }
    };
    std::thread first(work);
    std::thread second(work);
    first.join();
    second.join();
    EXPECT_EQ(missing.load(), 0) << "a live buffer was missing from the model";
}

}  // namespace
}  // namespace zuv::vulkan::test
