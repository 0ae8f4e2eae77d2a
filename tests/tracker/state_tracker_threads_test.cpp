// Real call sequences of multi-threaded programs, through the interceptors
// onto a next layer whose fences a submission signals and whose handle values
// come back as a driver hands freed values out again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/command_buffer.h"
#include "layer/create_destroy.h"
#include "layer/generated/interceptors.h"
#include "layer/layer_registry.h"
#include "tests/layer/fake_next_layer.h"
#include "tracker/object_query.h"
#include "tracker/object_query_entries.h"
#include "tracker/state_tracker.h"

namespace zuv::vulkan::test {
namespace {

using zuv::test::FakeDispatchable;
using zuv::test::FakeNextLayer;

// Drives the state tracker through the layer's interceptors and its own PreCall and PostCall
// methods, then compares the model with what each thread must be able to see. The fixture makes an
// instance and a device through the layer and passes down a local GetDeviceProcAddr, so the device
// commands listed there end in the functions of this namespace. A fence is a FakeFence on a test's
// stack: a submission signals it, a wait blocks on it, a reset clears it. Three tests race threads
// and count wrong rounds; the last two are single-threaded and look at the model inside or between
// calls.
struct FakeFence {
    std::mutex mutex;
    std::condition_variable changed;
    bool signaled = false;
};

// The handle value is the address of a FakeFence, so it must come from an object that outlives
// every use. Callers must sort out VK_NULL_HANDLE first, as QueueSubmit does.
FakeFence* FenceOf(VkFence fence) { return reinterpret_cast<FakeFence*>(static_cast<uintptr_t>(HandleValue(fence))); }

// Freed values go to the front: the next create gets the last value freed.
// While `fresh` is set every value is new, so that the registry's tables fill
// and are replaced as under a driver that hands out many values.
class ValueAllocator {
public:
    uint64_t Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.empty() || fresh) return next_ += 0x10;
        const uint64_t value = free_.back();
        free_.pop_back();
        return value;
    }
    void Give(uint64_t value) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!fresh) free_.push_back(value);
    }

    std::atomic<bool> fresh{false};

private:
    std::mutex mutex_;
    std::vector<uint64_t> free_;
    uint64_t next_ = 0x100000;
};

// Shared by all tests and not reset by the fixture, so a test can't count on a particular value.
// Initialization of the local static is thread-safe, and the allocator's own mutex covers the
// calls after that.
ValueAllocator& Values() {
    static ValueAllocator values;
    return values;
}

// Runs inside the next layer's commands that hand objects back: what the
// model looks like while the driver has the call.
std::function<void()> duringDownCall;

// Calling an empty std::function would throw, hence the test. The function object has no lock: it
// may be set only while no other thread is inside a next layer command, and the threaded tests
// leave it empty.
void DuringDownCall() {
    if (duringDownCall) duringDownCall();
}

// The work is done at once; the call returns a little later, as a driver's
// submission may return after its queue has finished the work.
VKAPI_ATTR VkResult VKAPI_CALL QueueSubmit(VkQueue, uint32_t, const VkSubmitInfo*, VkFence fence) {
    // Runs before the fence is signaled, so the hook sees the model as it is before any waiter can
    // be let go.
    DuringDownCall();
    if (fence != VK_NULL_HANDLE) {
        FakeFence* signaled = FenceOf(fence);
        // Setting the flag under the mutex keeps a waiter from reading false and then going to
        // sleep just after the notification.
        std::lock_guard<std::mutex> lock(signaled->mutex);
        signaled->signaled = true;
        signaled->changed.notify_all();
    }
    // Holds the submitting thread below the interceptor while the waiting thread already resets
    // and records. A model change made only after this return would hit the new recording.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    return VK_SUCCESS;
}

// Ignores the wait-all flag and the timeout: it waits for each fence in turn, without limit. A
// fence that no submission signals hangs the test instead of returning VK_TIMEOUT.
VKAPI_ATTR VkResult VKAPI_CALL WaitForFences(VkDevice, uint32_t count, const VkFence* fences, VkBool32, uint64_t) {
    for (uint32_t i = 0; i < count; ++i) {
        FakeFence* fence = FenceOf(fences[i]);
        std::unique_lock<std::mutex> lock(fence->mutex);
        // The predicate lets a fence that was signaled before the wait pass at once, and sends
        // spurious wakeups back to sleep.
        fence->changed.wait(lock, [&] { return fence->signaled; });
    }
    return VK_SUCCESS;
}

// Has to run between a finished wait and the next submission with the same fence. Otherwise the
// next wait would pass on the old signal.
VKAPI_ATTR VkResult VKAPI_CALL ResetFences(VkDevice, uint32_t count, const VkFence* fences) {
    for (uint32_t i = 0; i < count; ++i) {
        std::lock_guard<std::mutex> lock(FenceOf(fences[i])->mutex);
        FenceOf(fences[i])->signaled = false;
    }
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL CreateCommandPool(VkDevice, const VkCommandPoolCreateInfo*, const VkAllocationCallbacks*,
                                                 VkCommandPool* pPool) {
    *pPool = HandleFromValue<VkCommandPool>(Values().Take());
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL AllocateCommandBuffers(VkDevice device, const VkCommandBufferAllocateInfo* pInfo,
                                                      VkCommandBuffer* pCommandBuffers) {
    // The new command buffer takes over the device's dispatch key, as the queue does in SetUp.
    // Each handle is allocated here, and the test that asked for it frees it with FreeHandle.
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
VKAPI_ATTR VkResult VKAPI_CALL ResetCommandPool(VkDevice, VkCommandPool, VkCommandPoolResetFlags) { return VK_SUCCESS; }
VKAPI_ATTR void VKAPI_CALL CmdFillBuffer(VkCommandBuffer, VkBuffer, VkDeviceSize, VkDeviceSize, uint32_t) {}
VKAPI_ATTR void VKAPI_CALL CmdCopyBuffer(VkCommandBuffer, VkBuffer, VkBuffer, uint32_t, const VkBufferCopy*) {}

VKAPI_ATTR VkResult VKAPI_CALL CreateBuffer(VkDevice, const VkBufferCreateInfo*, const VkAllocationCallbacks*,
                                            VkBuffer* pBuffer) {
    *pBuffer = HandleFromValue<VkBuffer>(Values().Take());
    return VK_SUCCESS;
}

// The value is free for the next create before the call returns.
VKAPI_ATTR void VKAPI_CALL DestroyBuffer(VkDevice, VkBuffer buffer, const VkAllocationCallbacks*) {
    // The hook comes before Give: the model must have dropped the buffer while its value can't yet
    // belong to a new one.
    DuringDownCall();
    Values().Give(HandleValue(buffer));
    // Keeps this thread in the call while another may already have created a buffer with the same
    // value. Removing the model's entry after the return would then remove the new buffer's.
    std::this_thread::sleep_for(std::chrono::microseconds(20));
}

VKAPI_ATTR VkResult VKAPI_CALL QueuePresentKHR(VkQueue, const VkPresentInfoKHR*) {
    DuringDownCall();
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL FreeCommandBuffers(VkDevice, VkCommandPool, uint32_t, const VkCommandBuffer*) {
    DuringDownCall();
}
VKAPI_ATTR VkResult VKAPI_CALL FreeDescriptorSets(VkDevice, VkDescriptorPool, uint32_t, const VkDescriptorSet*) {
    DuringDownCall();
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL ResetDescriptorPool(VkDevice, VkDescriptorPool, VkDescriptorPoolResetFlags) {
    DuringDownCall();
    return VK_SUCCESS;
}
// The destroys of the shape (device, handle, allocator).
template <typename Handle>
VKAPI_ATTR void VKAPI_CALL Destroy(VkDevice, Handle, const VkAllocationCallbacks*) {
    // The handle value isn't given back to the allocator, so of the destroys only DestroyBuffer
    // leads to reused values.
    DuringDownCall();
}

VKAPI_ATTR void VKAPI_CALL DestroyDevice(VkDevice device, const VkAllocationCallbacks* pAllocator) {
    DuringDownCall();
    reinterpret_cast<PFN_vkDestroyDevice>(FakeNextLayer::GetDeviceProcAddr(device, "vkDestroyDevice"))(device,
                                                                                                       pAllocator);
}

VKAPI_ATTR void VKAPI_CALL DestroyInstance(VkInstance instance, const VkAllocationCallbacks* pAllocator) {
    DuringDownCall();
    reinterpret_cast<PFN_vkDestroyInstance>(FakeNextLayer::GetInstanceProcAddr(instance, "vkDestroyInstance"))(
        instance, pAllocator);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetInstanceProcAddr(VkInstance instance, const char* pName) {
    if (std::string_view(pName) == "vkDestroyInstance") return reinterpret_cast<PFN_vkVoidFunction>(&DestroyInstance);
    return FakeNextLayer::GetInstanceProcAddr(instance, pName);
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
        {"vkResetCommandPool", reinterpret_cast<PFN_vkVoidFunction>(&ResetCommandPool)},
        {"vkCmdFillBuffer", reinterpret_cast<PFN_vkVoidFunction>(&CmdFillBuffer)},
        {"vkCmdCopyBuffer", reinterpret_cast<PFN_vkVoidFunction>(&CmdCopyBuffer)},
        {"vkCreateBuffer", reinterpret_cast<PFN_vkVoidFunction>(&CreateBuffer)},
        {"vkDestroyBuffer", reinterpret_cast<PFN_vkVoidFunction>(&DestroyBuffer)},
        {"vkQueuePresentKHR", reinterpret_cast<PFN_vkVoidFunction>(&QueuePresentKHR)},
        {"vkFreeCommandBuffers", reinterpret_cast<PFN_vkVoidFunction>(&FreeCommandBuffers)},
        {"vkFreeDescriptorSets", reinterpret_cast<PFN_vkVoidFunction>(&FreeDescriptorSets)},
        {"vkResetDescriptorPool", reinterpret_cast<PFN_vkVoidFunction>(&ResetDescriptorPool)},
        {"vkFreeMemory", reinterpret_cast<PFN_vkVoidFunction>(&Destroy<VkDeviceMemory>)},
        {"vkDestroyCommandPool", reinterpret_cast<PFN_vkVoidFunction>(&Destroy<VkCommandPool>)},
        {"vkDestroyDescriptorPool", reinterpret_cast<PFN_vkVoidFunction>(&Destroy<VkDescriptorPool>)},
        {"vkDestroySwapchainKHR", reinterpret_cast<PFN_vkVoidFunction>(&Destroy<VkSwapchainKHR>)},
        {"vkDestroyImage", reinterpret_cast<PFN_vkVoidFunction>(&Destroy<VkImage>)},
        {"vkDestroyDevice", reinterpret_cast<PFN_vkVoidFunction>(&DestroyDevice)},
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
        RegisterLayersAhead();
        zuv::test::InstanceLinks instanceLinks;
        instanceLinks.next.pfnNextGetInstanceProcAddr = &GetInstanceProcAddr;
        ASSERT_EQ(layer::InterceptCreateInstance(&instanceLinks.createInfo, nullptr, &instance_), VK_SUCCESS);
        physicalDevice_ = zuv::test::MakeHandle<VkPhysicalDevice>(reinterpret_cast<FakeDispatchable*>(instance_)->key);
        zuv::test::DeviceLinks deviceLinks;
        deviceLinks.next.pfnNextGetDeviceProcAddr = &GetDeviceProcAddr;
        ASSERT_EQ(layer::InterceptCreateDevice(physicalDevice_, &deviceLinks.createInfo, nullptr, &device_),
                  VK_SUCCESS);
        queue_ = zuv::test::MakeHandle<VkQueue>(reinterpret_cast<FakeDispatchable*>(device_)->key);
    }
    void TearDown() override {
        duringDownCall = nullptr;
        Values().fresh = false;
        zuv::test::FreeHandle(queue_);
        layer::InterceptDestroyDevice(device_, nullptr);
        zuv::test::FreeHandle(physicalDevice_);
        layer::InterceptDestroyInstance(instance_, nullptr);
        layer::GetLayerRegistry().Reset();
        FakeNextLayer::Get().Reset();
        GetHandleRegistry().Clear();
    }

    // Layers registered before the instance, so before its tracker.
    virtual void RegisterLayersAhead() {}

    // From a pool of its own.
    VkCommandBuffer AllocateCommandBuffer(VkCommandPool* madePool = nullptr) {
        const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        VkCommandPool pool = VK_NULL_HANDLE;
        // An ASSERT macro can't be used in a function that returns a value. A failure is recorded
        // here and the helper carries on.
        EXPECT_EQ(layer::InterceptCreateCommandPool(device_, &poolInfo, nullptr, &pool), VK_SUCCESS);
        // Only a caller that resets the pool later needs its handle.
        if (madePool) *madePool = pool;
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

// Counts by having the query call back once per record. The lambda captures nothing, so it can be
// passed as a function pointer, and the address of the local count travels as the user value. A
// command buffer with 8 recorded fills gives 8; one without records leaves the count at 0.
uint32_t CommandCount(VkCommandBuffer commandBuffer) {
    uint32_t count = 0;
    const auto counter = [](const ::CmdExportRecord*, uint64_t user) { ++*reinterpret_cast<uint32_t*>(user); };
    query::QueryCommandBufferCommands(commandBuffer, counter, reinterpret_cast<uint64_t>(&count));
    return count;
}

// The state stays 0 if the query writes nothing. The third argument is an output that no test here
// needs, so it is null.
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
    // The fence is the address of a local, which holds because the submitter is joined before the
    // test ends.
    const VkFence fence = HandleFromValue<VkFence>(reinterpret_cast<uintptr_t>(&fenceObject));

    std::mutex mutex;
    std::condition_variable handedOver;
    // Both flags are guarded by the mutex above; the submitter sleeps until one of them is set.
    bool pending = false;
    bool done = false;
    std::thread submitter([&] {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                handedOver.wait(lock, [&] { return pending || done; });
                // Looks at pending, not done, so a submission handed over just before the end
                // still goes out before the thread leaves.
                if (!pending) return;
                // Cleared before the lock is released, so one hand-over makes exactly one
                // submission. The submission itself runs outside the lock, and the recording
                // thread can set pending again while the call is still returning.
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
    // The flag makes a submission empty the command buffer, so a submission's step that lands late
    // would wipe out what was recorded after the wait.
    beginInfo.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    int lost = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Odd rounds reset explicitly, even rounds leave it to the begin, so both ways of starting
        // over run 500 times each.
        if (round % 2 == 1) layer::InterceptResetCommandBuffer(commandBuffer, 0);
        layer::InterceptBeginCommandBuffer(commandBuffer, &beginInfo);
        for (uint32_t i = 0; i < kCommands; ++i) layer::InterceptCmdFillBuffer(commandBuffer, buffer, 0, 16, i);
        layer::InterceptEndCommandBuffer(commandBuffer);
        // Other work before the flush; the previous submission has long returned.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Checked before the hand-over, so this round's own submission can't be the cause. Too few
        // commands or a wrong state counts the round once, and a single expectation after the loop
        // reports the total.
        if (CommandCount(commandBuffer) != kCommands || StateOf(commandBuffer) != kCommandBufferExecutable) ++lost;
        {
            std::lock_guard<std::mutex> lock(mutex);
            pending = true;
        }
        handedOver.notify_one();
        // Waits for the fence, not for the submit call to return: the submitter may still be in
        // its 50 microseconds of sleep when the next round starts recording.
        layer::InterceptWaitForFences(device_, 1, &fence, VK_TRUE, UINT64_MAX);
        layer::InterceptResetFences(device_, 1, &fence);
    }
    {
        // Without the lock, done could be set between the submitter's test of the predicate and
        // its sleep. The notification would be missed and the join would hang.
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    handedOver.notify_one();
    // After the join no submission is under way, so the state and count read below are final.
    submitter.join();

    EXPECT_EQ(lost, 0) << "recordings dropped or undone by an earlier submission";
    // The last submission emptied the one-time command buffer.
    EXPECT_EQ(StateOf(commandBuffer), kCommandBufferInvalid);
    EXPECT_EQ(CommandCount(commandBuffer), 0u);
    zuv::test::FreeHandle(commandBuffer);
}

// As a GL driver on Vulkan records frames: two batches, each with a pool of
// its own; the application's thread records one while the submit thread
// submits the other, then waits for the older batch's fence, resets its pool
// and records it again. Meanwhile a tool walks both command buffers, now and
// then slowly, holding a recording lock while the recording thread wants it.
// Every recording must be there whole when its thread looks.
TEST_F(TrackerThreads, DoubleBufferedRecordingBesideASubmitThreadAndASlowClient) {
    // The fence handle and the submitter's queue point into this object, so the batches must stay
    // where they are until both threads have been joined.
    struct Batch {
        VkCommandPool pool = VK_NULL_HANDLE;
        VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
        FakeFence fenceObject;
        VkFence fence = VK_NULL_HANDLE;
    };
    Batch batches[2];
    for (Batch& batch : batches) {
        batch.commandBuffer = AllocateCommandBuffer(&batch.pool);
        batch.fence = HandleFromValue<VkFence>(reinterpret_cast<uintptr_t>(&batch.fenceObject));
    }
    const VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    VkBuffer buffer = VK_NULL_HANDLE;
    ASSERT_EQ(layer::InterceptCreateBuffer(device_, &bufferInfo, nullptr, &buffer), VK_SUCCESS);

    std::mutex mutex;
    std::condition_variable handedOver;
    // First in, first out, so batches are submitted in the order they were recorded. Guarded by
    // the mutex.
    std::vector<Batch*> flushed;
    // Atomic because the client reads it without taking the mutex.
    std::atomic<bool> done{false};
    std::thread submitter([&] {
        for (;;) {
            Batch* batch;
            {
                std::unique_lock<std::mutex> lock(mutex);
                handedOver.wait(lock, [&] { return !flushed.empty() || done; });
                // Ends only once the queue is empty, so batches still waiting when done is set are
                // submitted first.
                if (flushed.empty()) return;
                batch = flushed.front();
                flushed.erase(flushed.begin());
            }
            VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
            submit.commandBufferCount = 1;
            submit.pCommandBuffers = &batch->commandBuffer;
            layer::InterceptQueueSubmit(queue_, 1, &submit, batch->fence);
        }
    });
    std::thread client([&] {
        // Every 16th record keeps the walk (and the lock) a while.
        const auto slow = [](const ::CmdExportRecord*, uint64_t user) {
            // A full recording of 32 commands sleeps twice, at records 16 and 32, so one walk
            // lasts at least 40 microseconds.
            if (++*reinterpret_cast<uint32_t*>(user) % 16 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(20));
        };
        while (!done) {
            for (const Batch& batch : batches) {
                uint32_t seen = 0;
                // The client may meet a recording that is half made or just reset, so what it sees
                // isn't checked. Its part is to compete with the recording thread.
                query::QueryCommandBufferCommands(batch.commandBuffer, slow, reinterpret_cast<uint64_t>(&seen));
                StateOf(batch.commandBuffer);
            }
        }
    });

    constexpr int kRounds = 400;
    constexpr uint32_t kCommands = 32;
    const VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    int lost = 0;
    for (int round = 0; round < kRounds; ++round) {
        Batch& batch = batches[round % 2];
        // Rounds 0 and 1 record each batch for the first time; no submission has used its fence
        // yet, and a wait would never end. Round 2 waits for the submission of round 0, round 3
        // for that of round 1, and so on.
        if (round >= 2) {
            layer::InterceptWaitForFences(device_, 1, &batch.fence, VK_TRUE, UINT64_MAX);
            layer::InterceptResetFences(device_, 1, &batch.fence);
            // Comes after the wait because the pool's command buffer may not be reset while its
            // submission is running. These recordings aren't one-time, so this reset clears them
            // for the next round.
            layer::InterceptResetCommandPool(device_, batch.pool, 0);
        }
        layer::InterceptBeginCommandBuffer(batch.commandBuffer, &beginInfo);
        for (uint32_t i = 0; i < kCommands; ++i) layer::InterceptCmdFillBuffer(batch.commandBuffer, buffer, 0, 16, i);
        layer::InterceptEndCommandBuffer(batch.commandBuffer);
        // Looks before the batch is queued, while the other batch may be in submission and the
        // client may be walking this one. Neither may change what this thread finds.
        if (CommandCount(batch.commandBuffer) != kCommands || StateOf(batch.commandBuffer) != kCommandBufferExecutable)
            ++lost;
        {
            std::lock_guard<std::mutex> lock(mutex);
            flushed.push_back(&batch);
        }
        handedOver.notify_one();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex although it is atomic: otherwise the submitter could miss the
        // notification between testing its predicate and going to sleep.
        done = true;
    }
    handedOver.notify_one();
    submitter.join();
    // The client uses the command buffer handles until it ends, so they are freed only after this
    // join.
    client.join();

    EXPECT_EQ(lost, 0) << "recordings not there whole";
    for (Batch& batch : batches) zuv::test::FreeHandle(batch.commandBuffer);
}

// The driver hands a destroyed buffer's value to the next create, which may
// run on another thread before the destroy has returned: the new buffer must
// be in the model for as long as the program holds it.
TEST_F(TrackerThreads, DestroyOnOneThreadBesideACreateThatGetsTheSameValueOnAnother) {
    constexpr int kRounds = 4000;
    // Both threads add to it, so it is atomic.
    std::atomic<int> missing{0};
    const auto work = [&] {
        VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        // A size to recognize: the lookup must find a buffer with this create info, not merely
        // some entry under the value.
        info.size = 64;
        for (int round = 0; round < kRounds; ++round) {
            VkBuffer buffer = VK_NULL_HANDLE;
            layer::InterceptCreateBuffer(device_, &info, nullptr, &buffer);
            const auto found = GetHandleRegistry().FindSharedAs<Buffer>(HandleValue(buffer));
            if (!found || found->GetCreateInfo().size != 64) ++missing;
            // The overlap under test: one thread gives back 0x100010 and sleeps in the down call,
            // the other takes 0x100010 and registers its new buffer. When the first thread's
            // destroy then finishes, that new entry must still be there.
            layer::InterceptDestroyBuffer(device_, buffer, nullptr);
        }
    };
    std::thread first(work);
    std::thread second(work);
    first.join();
    second.join();
    EXPECT_EQ(missing.load(), 0) << "a live buffer was missing from the model";
}

// Each call that hands something back to the application has changed the
// model before the driver has it: the command buffer handed on (a one-time
// one emptied), the image index given back, the handle values gone.
TEST_F(TrackerThreads, StepsThatHandObjectsBackAreTakenBeforeTheCallGoesDown) {
    // Most objects are built by calling the tracker's PostCall methods directly with fixed values.
    // The model then holds them without any create going down to the next layer.
    StateTracker& tracker = *CurrentStateTracker();
    const VkCommandPoolCreateInfo commandPoolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    VkCommandPool commandPool = HandleFromValue<VkCommandPool>(0xC0);
    tracker.PostCallCreateCommandPool(device_, &commandPoolInfo, nullptr, &commandPool, VK_SUCCESS);
    VkCommandBufferAllocateInfo commandBufferInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    commandBufferInfo.commandPool = commandPool;
    commandBufferInfo.commandBufferCount = 1;
    // A plain number, not the address of a FakeDispatchable, so it must not go where a dispatch
    // key is read through the handle. Begin and end are reported straight to the tracker for that
    // reason.
    VkCommandBuffer commandBuffer = HandleFromValue<VkCommandBuffer>(0xC1);
    tracker.PostCallAllocateCommandBuffers(device_, &commandBufferInfo, &commandBuffer, VK_SUCCESS);
    VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    // Gives the submission an effect to look for: the state turns from executable to invalid.
    beginInfo.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    tracker.PostCallBeginCommandBuffer(commandBuffer, &beginInfo, VK_SUCCESS);
    tracker.PostCallEndCommandBuffer(commandBuffer, VK_SUCCESS);

    const VkDescriptorSetLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    VkDescriptorSetLayout layout = HandleFromValue<VkDescriptorSetLayout>(0xD0);
    tracker.PostCallCreateDescriptorSetLayout(device_, &layoutInfo, nullptr, &layout, VK_SUCCESS);
    const VkDescriptorPoolCreateInfo setPoolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    VkDescriptorPool setPool = HandleFromValue<VkDescriptorPool>(0xD1);
    tracker.PostCallCreateDescriptorPool(device_, &setPoolInfo, nullptr, &setPool, VK_SUCCESS);
    // Allocates one set with the value asked for. Two are needed: one is freed on its own, the
    // other must still exist when the pool is reset.
    const auto allocateSet = [&](uint64_t value) {
        VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        info.descriptorPool = setPool;
        info.descriptorSetCount = 1;
        info.pSetLayouts = &layout;
        VkDescriptorSet set = HandleFromValue<VkDescriptorSet>(value);
        tracker.PostCallAllocateDescriptorSets(device_, &info, &set, VK_SUCCESS);
        return set;
    };
    const VkDescriptorSet freedSet = allocateSet(0xD2);
    const VkDescriptorSet resetSet = allocateSet(0xD3);

    const VkSwapchainCreateInfoKHR swapchainInfo{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    VkSwapchainKHR swapchain = HandleFromValue<VkSwapchainKHR>(0xE0);
    tracker.PostCallCreateSwapchainKHR(device_, &swapchainInfo, nullptr, &swapchain, VK_SUCCESS);
    uint32_t imageCount = 1;
    VkImage image = HandleFromValue<VkImage>(0xE1);
    tracker.PostCallGetSwapchainImagesKHR(device_, swapchain, &imageCount, &image, VK_SUCCESS);
    uint32_t imageIndex = 0;
    // Leaves image 0 acquired, which the present case needs as its starting point.
    tracker.PostCallAcquireNextImageKHR(device_, swapchain, 0, VK_NULL_HANDLE, VK_NULL_HANDLE, &imageIndex, VK_SUCCESS);

    VkDeviceMemory memory = HandleFromValue<VkDeviceMemory>(0xF0);
    const VkMemoryAllocateInfo memoryInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    tracker.PostCallAllocateMemory(device_, &memoryInfo, nullptr, &memory, VK_SUCCESS);
    const VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    VkBuffer buffer = VK_NULL_HANDLE;
    // Created through the interceptor so that its value comes from the allocator, since
    // DestroyBuffer puts whatever value it gets on the free list.
    ASSERT_EQ(layer::InterceptCreateBuffer(device_, &bufferInfo, nullptr, &buffer), VK_SUCCESS);

    // Generic, so one lambda serves every handle type used in the cases.
    const auto registered = [](auto handle) { return GetHandleRegistry().FindShared(HandleValue(handle)) != nullptr; };
    const auto acquired = [&] {
        uint32_t count = 0;
        query::QuerySwapchainAcquireInfo(swapchain, &count, nullptr, nullptr, nullptr);
        return count != 0;
    };
    struct Case {
        const char* name;
        std::function<bool()> before;  // true until the step is taken
        std::function<void()> call;
    };
    // The order matters, as each case uses up what it tests: the submission comes before the
    // command buffer is freed, the single set before the pool reset, and both pools are destroyed
    // after their contents are gone. The swapchain's condition turns false only when the swapchain
    // and its image have both left the registry.
    const Case cases[] = {
        {"vkQueueSubmit", [&] { return StateOf(commandBuffer) != kCommandBufferInvalid; },
         [&] {
             VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
             submit.commandBufferCount = 1;
             submit.pCommandBuffers = &commandBuffer;
             layer::InterceptQueueSubmit(queue_, 1, &submit, VK_NULL_HANDLE);
         }},
        {"vkQueuePresentKHR", acquired,
         [&] {
             VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
             present.swapchainCount = 1;
             present.pSwapchains = &swapchain;
             present.pImageIndices = &imageIndex;
             layer::InterceptQueuePresentKHR(queue_, &present);
         }},
        {"vkDestroyBuffer", [&] { return registered(buffer); },
         [&] { layer::InterceptDestroyBuffer(device_, buffer, nullptr); }},
        {"vkFreeMemory", [&] { return registered(memory); },
         [&] { layer::InterceptFreeMemory(device_, memory, nullptr); }},
        {"vkFreeDescriptorSets", [&] { return registered(freedSet); },
         [&] { layer::InterceptFreeDescriptorSets(device_, setPool, 1, &freedSet); }},
        {"vkResetDescriptorPool", [&] { return registered(resetSet); },
         [&] { layer::InterceptResetDescriptorPool(device_, setPool, 0); }},
        {"vkDestroyDescriptorPool", [&] { return registered(setPool); },
         [&] { layer::InterceptDestroyDescriptorPool(device_, setPool, nullptr); }},
        {"vkFreeCommandBuffers", [&] { return registered(commandBuffer); },
         [&] { layer::InterceptFreeCommandBuffers(device_, commandPool, 1, &commandBuffer); }},
        {"vkDestroyCommandPool", [&] { return registered(commandPool); },
         [&] { layer::InterceptDestroyCommandPool(device_, commandPool, nullptr); }},
        {"vkDestroySwapchainKHR", [&] { return registered(swapchain) || registered(image); },
         [&] { layer::InterceptDestroySwapchainKHR(device_, swapchain, nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Makes sure the step is still open; a condition that was false from the start would prove
        // nothing.
        ASSERT_TRUE(c.before());
        // Starts as true, so the case also fails if the call never reaches the next layer and the
        // hook doesn't run.
        bool inDownCall = true;
        duringDownCall = [&] { inDownCall = c.before(); };
        c.call();
        // The hook refers to locals of this iteration, so it is cleared before they go out of
        // scope.
        duringDownCall = nullptr;
        EXPECT_FALSE(inDownCall) << "the step was not taken before the down call";
        // The step must also hold after the call has returned, when the PostCall side has had its
        // turn.
        EXPECT_FALSE(c.before());
    }
}

// A destroy whose PostCall never comes (it reached no layer below) leaves
// nothing that keeps the next destroy of the same value from taking its step.
TEST_F(TrackerThreads, APreCallWithoutItsPostCallLeavesTheNextCallItsStep) {
    StateTracker& tracker = *CurrentStateTracker();
    const VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    VkBuffer buffer = HandleFromValue<VkBuffer>(0xB10);
    // The second round is the real test: round 0 ends with a PreCall that got no PostCall, then
    // the same value is created and destroyed again. A leftover mark would leave the buffer
    // registered in round 1.
    for (int round = 0; round < 2; ++round) {
        tracker.PostCallCreateBuffer(device_, &info, nullptr, &buffer, VK_SUCCESS);
        ASSERT_NE(GetHandleRegistry().FindShared(0xB10), nullptr);
        tracker.PreCallDestroyBuffer(device_, buffer, nullptr);
        EXPECT_EQ(GetHandleRegistry().FindShared(0xB10), nullptr) << "round " << round;
    }
}

// A layer ahead of the tracker that switches tracking off before the tracker
// sees a call, while the call is already on its observed path; the next
// layer switches it on again before the tracker's PostCall.
class SwitchingLayer : public layer::BasicLayer {
public:
    bool armed = false;

    void PreCallDestroyBuffer(VkDevice, VkBuffer, const VkAllocationCallbacks*) override { Switch(); }
    void PreCallDestroyImage(VkDevice, VkImage, const VkAllocationCallbacks*) override { Switch(); }
    void PreCallFreeMemory(VkDevice, VkDeviceMemory, const VkAllocationCallbacks*) override { Switch(); }
    void PreCallDestroyCommandPool(VkDevice, VkCommandPool, const VkAllocationCallbacks*) override { Switch(); }
    void PreCallFreeCommandBuffers(VkDevice, VkCommandPool, uint32_t, const VkCommandBuffer*) override { Switch(); }
    VkResult PreCallFreeDescriptorSets(VkDevice, VkDescriptorPool, uint32_t, const VkDescriptorSet*) override {
        Switch();
        return VK_SUCCESS;
    }
    VkResult PreCallResetDescriptorPool(VkDevice, VkDescriptorPool, VkDescriptorPoolResetFlags) override {
        Switch();
        return VK_SUCCESS;
    }
    void PreCallDestroyDescriptorPool(VkDevice, VkDescriptorPool, const VkAllocationCallbacks*) override { Switch(); }
    void PreCallDestroySwapchainKHR(VkDevice, VkSwapchainKHR, const VkAllocationCallbacks*) override { Switch(); }
    void PreCallDestroyDevice(VkDevice, const VkAllocationCallbacks*) override { Switch(); }
    void PreCallDestroyInstance(VkInstance, const VkAllocationCallbacks*) override { Switch(); }
    VkResult PreCallQueueSubmit(VkQueue, uint32_t, const VkSubmitInfo*, VkFence) override {
        Switch();
        return VK_SUCCESS;
    }
    VkResult PreCallQueuePresentKHR(VkQueue, const VkPresentInfoKHR*) override {
        Switch();
        return VK_SUCCESS;
    }

private:
    void Switch() {
        if (armed) SetTracking(false);
    }
};

class TrackerBehindASwitch : public TrackerThreads {
protected:
    void RegisterLayersAhead() override {
        auto made = std::make_unique<SwitchingLayer>();
        switching_ = made.get();
        layer::GetLayerRegistry().GetLayers().Append(std::move(made));
    }
    void TearDown() override {
        SetTracking(true);
        TrackerThreads::TearDown();
    }
    SwitchingLayer* switching_ = nullptr;
};

// Tracking switched off after a call took its observed path and on again
// before the tracker's PostCall: the driver may already have given the freed
// value to a new object on another thread (here: registered while the next
// layer has the call), and the PostCall must leave that object alone. A
// submission or presentation has its step taken before the down call all the
// same.
TEST_F(TrackerBehindASwitch, AStepThatHandsSomethingBackIsNeverTakenAfterTheDownCall) {
    StateTracker& tracker = *CurrentStateTracker();
    const VkCommandPoolCreateInfo commandPoolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    const auto createCommandPool = [&](uint64_t value) {
        VkCommandPool pool = HandleFromValue<VkCommandPool>(value);
        tracker.PostCallCreateCommandPool(device_, &commandPoolInfo, nullptr, &pool, VK_SUCCESS);
        return pool;
    };
    const VkCommandPool commandPool = createCommandPool(0xC0);
    const VkCommandPool otherCommandPool = createCommandPool(0xC8);
    const auto allocateCommandBuffer = [&](VkCommandPool pool, VkCommandBuffer commandBuffer) {
        VkCommandBufferAllocateInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        info.commandPool = pool;
        info.commandBufferCount = 1;
        tracker.PostCallAllocateCommandBuffers(device_, &info, &commandBuffer, VK_SUCCESS);
    };
    const VkCommandBuffer commandBuffer = HandleFromValue<VkCommandBuffer>(0xC1);
    allocateCommandBuffer(commandPool, commandBuffer);
    const VkCommandBuffer submitted = HandleFromValue<VkCommandBuffer>(0xC2);
    allocateCommandBuffer(otherCommandPool, submitted);
    VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    beginInfo.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    tracker.PostCallBeginCommandBuffer(submitted, &beginInfo, VK_SUCCESS);
    tracker.PostCallEndCommandBuffer(submitted, VK_SUCCESS);

    const VkDescriptorSetLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    VkDescriptorSetLayout layout = HandleFromValue<VkDescriptorSetLayout>(0xD0);
    tracker.PostCallCreateDescriptorSetLayout(device_, &layoutInfo, nullptr, &layout, VK_SUCCESS);
    const VkDescriptorPoolCreateInfo setPoolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    const auto createSetPool = [&](uint64_t value) {
        VkDescriptorPool pool = HandleFromValue<VkDescriptorPool>(value);
        tracker.PostCallCreateDescriptorPool(device_, &setPoolInfo, nullptr, &pool, VK_SUCCESS);
        return pool;
    };
    const VkDescriptorPool setPool = createSetPool(0xD1);
    const VkDescriptorPool otherSetPool = createSetPool(0xD8);
    const auto allocateSet = [&](VkDescriptorPool pool, uint64_t value) {
        VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        info.descriptorPool = pool;
        info.descriptorSetCount = 1;
        info.pSetLayouts = &layout;
        VkDescriptorSet set = HandleFromValue<VkDescriptorSet>(value);
        tracker.PostCallAllocateDescriptorSets(device_, &info, &set, VK_SUCCESS);
        return set;
    };
    const VkDescriptorSet freedSet = allocateSet(setPool, 0xD2);
    const VkDescriptorSet resetSet = allocateSet(setPool, 0xD3);

    const VkSwapchainCreateInfoKHR swapchainInfo{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    const auto createSwapchain = [&](uint64_t value) {
        VkSwapchainKHR swapchain = HandleFromValue<VkSwapchainKHR>(value);
        tracker.PostCallCreateSwapchainKHR(device_, &swapchainInfo, nullptr, &swapchain, VK_SUCCESS);
        return swapchain;
    };
    const VkSwapchainKHR swapchain = createSwapchain(0xE0);
    uint32_t imageCount = 1;
    VkImage image = HandleFromValue<VkImage>(0xE1);
    tracker.PostCallGetSwapchainImagesKHR(device_, swapchain, &imageCount, &image, VK_SUCCESS);
    uint32_t imageIndex = 0;
    tracker.PostCallAcquireNextImageKHR(device_, swapchain, 0, VK_NULL_HANDLE, VK_NULL_HANDLE, &imageIndex, VK_SUCCESS);

    const auto allocateMemory = [&](uint64_t value) {
        VkDeviceMemory memory = HandleFromValue<VkDeviceMemory>(value);
        const VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        tracker.PostCallAllocateMemory(device_, &info, nullptr, &memory, VK_SUCCESS);
        return memory;
    };
    const VkDeviceMemory memory = allocateMemory(0xF0);
    const VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    const auto createBuffer = [&](uint64_t value) {
        VkBuffer buffer = HandleFromValue<VkBuffer>(value);
        tracker.PostCallCreateBuffer(device_, &bufferInfo, nullptr, &buffer, VK_SUCCESS);
        return buffer;
    };
    const VkBuffer buffer = createBuffer(0xF1);
    const VkImageCreateInfo imageInfo{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    const auto createImage = [&](uint64_t value) {
        VkImage made = HandleFromValue<VkImage>(value);
        tracker.PostCallCreateImage(device_, &imageInfo, nullptr, &made, VK_SUCCESS);
        return made;
    };
    const VkImage plainImage = createImage(0xF2);

    // A second device and instance of their own, made through the layer.
    zuv::test::InstanceLinks instanceLinks;
    instanceLinks.next.pfnNextGetInstanceProcAddr = &GetInstanceProcAddr;
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(layer::InterceptCreateInstance(&instanceLinks.createInfo, nullptr, &instance), VK_SUCCESS);
    zuv::test::DeviceLinks deviceLinks;
    deviceLinks.next.pfnNextGetDeviceProcAddr = &GetDeviceProcAddr;
    VkDevice device = VK_NULL_HANDLE;
    ASSERT_EQ(layer::InterceptCreateDevice(physicalDevice_, &deviceLinks.createInfo, nullptr, &device), VK_SUCCESS);
    const VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    const VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};

    const auto registered = [](auto handle) {
        const auto found = GetHandleRegistry().FindShared(HandleValue(handle));
        return found && found->GetState() == kStateLive;  // not a zombie that a pool still holds
    };
    bool takenBefore = false;  // for the calls that free nothing: the step was taken when the driver had the call
    struct Case {
        const char* name;
        std::function<void()> call;
        std::function<void()> inDownCall;  // what another thread does once the driver has the call
        std::function<bool()> holds;       // afterwards
    };
    // Submission and presentation first, while the swapchain has its acquisition.
    const Case cases[] = {
        {"vkQueueSubmit",
         [&] {
             VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
             submit.commandBufferCount = 1;
             submit.pCommandBuffers = &submitted;
             layer::InterceptQueueSubmit(queue_, 1, &submit, VK_NULL_HANDLE);
         },
         [&] { takenBefore = StateOf(submitted) == kCommandBufferInvalid; }, [&] { return takenBefore; }},
        {"vkQueuePresentKHR",
         [&] {
             VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
             present.swapchainCount = 1;
             present.pSwapchains = &swapchain;
             present.pImageIndices = &imageIndex;
             layer::InterceptQueuePresentKHR(queue_, &present);
         },
         [&] {
             uint32_t count = 1;
             query::QuerySwapchainAcquireInfo(swapchain, &count, nullptr, nullptr, nullptr);
             takenBefore = count == 0;
         },
         [&] { return takenBefore; }},
        {"vkDestroyBuffer", [&] { layer::InterceptDestroyBuffer(device_, buffer, nullptr); },
         [&] { createBuffer(HandleValue(buffer)); }, [&] { return registered(buffer); }},
        {"vkDestroyImage", [&] { layer::InterceptDestroyImage(device_, plainImage, nullptr); },
         [&] { createImage(HandleValue(plainImage)); }, [&] { return registered(plainImage); }},
        {"vkFreeMemory", [&] { layer::InterceptFreeMemory(device_, memory, nullptr); },
         [&] { allocateMemory(HandleValue(memory)); }, [&] { return registered(memory); }},
        {"vkFreeCommandBuffers", [&] { layer::InterceptFreeCommandBuffers(device_, commandPool, 1, &commandBuffer); },
         [&] { allocateCommandBuffer(otherCommandPool, commandBuffer); }, [&] { return registered(commandBuffer); }},
        {"vkDestroyCommandPool", [&] { layer::InterceptDestroyCommandPool(device_, commandPool, nullptr); },
         [&] { createCommandPool(HandleValue(commandPool)); }, [&] { return registered(commandPool); }},
        {"vkFreeDescriptorSets", [&] { layer::InterceptFreeDescriptorSets(device_, setPool, 1, &freedSet); },
         [&] { allocateSet(otherSetPool, HandleValue(freedSet)); }, [&] { return registered(freedSet); }},
        {"vkResetDescriptorPool", [&] { layer::InterceptResetDescriptorPool(device_, setPool, 0); },
         [&] { allocateSet(otherSetPool, HandleValue(resetSet)); }, [&] { return registered(resetSet); }},
        {"vkDestroyDescriptorPool", [&] { layer::InterceptDestroyDescriptorPool(device_, setPool, nullptr); },
         [&] { createSetPool(HandleValue(setPool)); }, [&] { return registered(setPool); }},
        {"vkDestroySwapchainKHR", [&] { layer::InterceptDestroySwapchainKHR(device_, swapchain, nullptr); },
         [&] {
             createSwapchain(HandleValue(swapchain));
             createImage(HandleValue(image));
         },
         [&] { return registered(swapchain) && registered(image); }},
        {"vkDestroyDevice", [&] { layer::InterceptDestroyDevice(device, nullptr); },
         [&] {
             VkDevice again = device;
             tracker.PostCallCreateDevice(physicalDevice_, &deviceInfo, nullptr, &again, VK_SUCCESS);
         },
         [&] { return registered(device); }},
        {"vkDestroyInstance", [&] { layer::InterceptDestroyInstance(instance, nullptr); },
         [&] {
             VkInstance again = instance;
             tracker.PostCallCreateInstance(&instanceInfo, nullptr, &again, VK_SUCCESS);
         },
         [&] { return registered(instance); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        takenBefore = false;
        duringDownCall = [&] {
            SetTracking(true);
            c.inDownCall();
        };
        switching_->armed = true;
        c.call();
        switching_->armed = false;
        duringDownCall = nullptr;
        EXPECT_TRUE(tracker.IsTracking());
        EXPECT_TRUE(c.holds()) << "the step was taken after the down call";
    }
}

// A thread's own command pool, made by its first calls and used last by a
// thread_local destructor, as engines keep one per thread. The thread_local
// was made before the thread's first call into the layer, so it is destroyed
// after whatever per-thread state that call made.
struct ThreadCommandPool {
    static constexpr int kCopies = 3000;
    VkDevice device = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
    VkBuffer buffers[2] = {};
    std::atomic<int>* recorded = nullptr;

    ~ThreadCommandPool() {
        if (device == VK_NULL_HANDLE) return;
        const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        layer::InterceptBeginCommandBuffer(commandBuffer, &begin);
        const VkBufferCopy region{0, 0, 16};
        for (int i = 0; i < kCopies; ++i)
            layer::InterceptCmdCopyBuffer(commandBuffer, buffers[0], buffers[1], 1, &region);
        layer::InterceptEndCommandBuffer(commandBuffer);
        if (CommandCount(commandBuffer) == kCopies) recorded->fetch_add(1);
        for (VkBuffer buffer : buffers) layer::InterceptDestroyBuffer(device, buffer, nullptr);
        layer::InterceptDestroyCommandPool(device, pool, nullptr);
        zuv::test::FreeHandle(commandBuffer);
    }
};
thread_local ThreadCommandPool threadCommandPool;

// Those last calls are protected as the thread's earlier ones are: the model's
// tables are replaced under them by another thread that creates and destroys
// buffers all along, and what they look up stays valid.
TEST_F(TrackerThreads, CallsFromThreadExitDestructorsBesideBufferChurn) {
    constexpr int kThreads = 16;
    Values().fresh = true;
    std::atomic<bool> stop{false};
    std::atomic<int> recorded{0};
    std::thread churn([&] {
        VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        info.size = 64;
        while (!stop.load()) {
            VkBuffer buffer = VK_NULL_HANDLE;
            layer::InterceptCreateBuffer(device_, &info, nullptr, &buffer);
            layer::InterceptDestroyBuffer(device_, buffer, nullptr);
        }
    });
    std::vector<VkCommandPool> pools;
    for (int t = 0; t < kThreads; ++t) {
        VkCommandPool pool = VK_NULL_HANDLE;
        std::thread([&] {
            ThreadCommandPool& own = threadCommandPool;  // made before the first call
            own.commandBuffer = AllocateCommandBuffer(&own.pool);
            VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
            info.size = 64;
            for (VkBuffer& buffer : own.buffers) layer::InterceptCreateBuffer(device_, &info, nullptr, &buffer);
            own.recorded = &recorded;
            own.device = device_;
            pool = own.pool;
        }).join();
        pools.push_back(pool);
    }
    stop = true;
    churn.join();
    EXPECT_EQ(recorded.load(), kThreads);
    for (VkCommandPool pool : pools) EXPECT_EQ(GetHandleRegistry().FindShared(HandleValue(pool)), nullptr);
}

// Every object the application destroyed, its device last, as a tool reads
// them: listed or not, the device's status, and its parent's count of owners.
struct DeviceReading {
    bool listed = false;  // the device or one of its children
    uint32_t deviceFlags = 0;
    uint64_t parentOwners = 0;
};

DeviceReading ReadDevice(VkDevice device, const std::vector<uint64_t>& children, VkPhysicalDevice physicalDevice) {
    ObjectQueryTable q{};
    InitObjectQueryTable(&q);
    struct Search {
        std::vector<uint64_t> handles;
        bool found = false;
    } search;
    search.handles = children;
    search.handles.push_back(HandleValue(device));
    q.QueryEnumerateObjects(
        [](const ::ObjectInfo* info, uint64_t user) {
            auto& search = *reinterpret_cast<Search*>(user);
            if (std::find(search.handles.begin(), search.handles.end(), info->handle) != search.handles.end()) {
                search.found = true;
            }
        },
        reinterpret_cast<uint64_t>(&search));
    DeviceReading reading;
    reading.listed = search.found;
    uint64_t parent = 0;
    reading.deviceFlags = q.QueryDeviceParent(device, &parent).flags;
    reading.parentOwners = q.QueryPhysicalDeviceParent(physicalDevice, &parent).useCount;
    return reading;
}

// Once a device and its children are destroyed, a tool reads them gone and
// their parent's count back, as with one thread, also while other threads
// that made a call earlier are idle now, whichever thread the tool reads on.
TEST_F(TrackerThreads, ADestroyedDeviceIsGoneWhateverIdleThreadsDid) {
    struct Case {
        const char* name;
        int idleThreads;
        bool toolOnAnotherThread;
    };
    const Case cases[] = {
        {"one thread", 0, false},
        {"one idle thread", 1, false},
        {"one idle thread, the tool on another", 1, true},
        {"three idle threads, the tool on another", 3, true},
    };
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = 64;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 10; ++round) {
            std::mutex mutex;
            std::condition_variable changed;
            int called = 0;
            bool done = false;
            std::vector<std::thread> idle;
            for (int t = 0; t < c.idleThreads; ++t) {
                idle.emplace_back([&] {
                    VkBuffer buffer = VK_NULL_HANDLE;
                    layer::InterceptCreateBuffer(device_, &info, nullptr, &buffer);
                    std::unique_lock<std::mutex> lock(mutex);
                    ++called;
                    changed.notify_all();
                    changed.wait(lock, [&] { return done; });
                    lock.unlock();
                    layer::InterceptDestroyBuffer(device_, buffer, nullptr);
                });
            }
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return called == c.idleThreads; });
            }
            const uint64_t parentOwners = ReadDevice(VK_NULL_HANDLE, {}, physicalDevice_).parentOwners;

            zuv::test::DeviceLinks deviceLinks;
            deviceLinks.next.pfnNextGetDeviceProcAddr = &GetDeviceProcAddr;
            VkDevice device = VK_NULL_HANDLE;
            ASSERT_EQ(layer::InterceptCreateDevice(physicalDevice_, &deviceLinks.createInfo, nullptr, &device),
                      VK_SUCCESS);
            std::vector<uint64_t> children;
            for (int i = 0; i < 4; ++i) {
                VkBuffer buffer = VK_NULL_HANDLE;
                layer::InterceptCreateBuffer(device, &info, nullptr, &buffer);
                children.push_back(HandleValue(buffer));
            }
            const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
            VkCommandPool pool = VK_NULL_HANDLE;
            layer::InterceptCreateCommandPool(device, &poolInfo, nullptr, &pool);
            children.push_back(HandleValue(pool));
            for (size_t i = 0; i + 1 < children.size(); ++i) {
                layer::InterceptDestroyBuffer(device, HandleFromValue<VkBuffer>(children[i]), nullptr);
            }
            layer::InterceptDestroyCommandPool(device, pool, nullptr);
            layer::InterceptDestroyDevice(device, nullptr);

            DeviceReading reading;
            if (c.toolOnAnotherThread) {
                std::thread([&] { reading = ReadDevice(device, children, physicalDevice_); }).join();
            } else {
                reading = ReadDevice(device, children, physicalDevice_);
            }
            EXPECT_FALSE(reading.listed) << "round " << round;
            EXPECT_EQ(reading.deviceFlags, 0u) << "round " << round;
            EXPECT_EQ(reading.parentOwners, parentOwners) << "round " << round;

            {
                std::lock_guard<std::mutex> lock(mutex);
                done = true;
            }
            changed.notify_all();
            for (std::thread& thread : idle) thread.join();
        }
    }
}

}  // namespace
}  // namespace zuv::vulkan::test
