// Tracking through the interceptors as threads are added: recording into a
// registered command buffer of each thread's own pool, and buffer create and
// destroy. Every benchmark of a group does the same total work, split over
// its threads, so a group's time ratios are the inverse of its speed-up.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "layer/generated/interceptors.h"
#include "layer/layer_registry.h"
#include "platform/compiler.h"
#include "tracker/state_tracker.h"

namespace {

using namespace zuv::vulkan;
using namespace zuv::vulkan::layer;
using zuv::vulkan::bench::FakeObject;

constexpr int kMaxThreads = 8;
constexpr int kTotalCommands = kMaxThreads * 20000;
constexpr int kTotalCreates = kMaxThreads * 10000;

// Each thread's buffers get values of their own, as from a driver's allocator.
thread_local uint64_t nextBufferValue = 0;

VKAPI_ATTR void VKAPI_CALL NextCmdFillBuffer(VkCommandBuffer, VkBuffer, VkDeviceSize, VkDeviceSize, uint32_t) {}
VKAPI_ATTR VkResult VKAPI_CALL NextBeginCommandBuffer(VkCommandBuffer, const VkCommandBufferBeginInfo*) {
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL NextEndCommandBuffer(VkCommandBuffer) { return VK_SUCCESS; }
VKAPI_ATTR VkResult VKAPI_CALL NextCreateBuffer(VkDevice, const VkBufferCreateInfo*, const VkAllocationCallbacks*,
                                                VkBuffer* pBuffer) {
    *pBuffer = HandleFromValue<VkBuffer>(++nextBufferValue);
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL NextDestroyBuffer(VkDevice, VkBuffer, const VkAllocationCallbacks*) {}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL NextGetDeviceProcAddr(VkDevice, const char* name) {
    const std::string_view command(name);
    if (command == "vkCmdFillBuffer") return reinterpret_cast<PFN_vkVoidFunction>(&NextCmdFillBuffer);
    if (command == "vkBeginCommandBuffer") return reinterpret_cast<PFN_vkVoidFunction>(&NextBeginCommandBuffer);
    if (command == "vkEndCommandBuffer") return reinterpret_cast<PFN_vkVoidFunction>(&NextEndCommandBuffer);
    if (command == "vkCreateBuffer") return reinterpret_cast<PFN_vkVoidFunction>(&NextCreateBuffer);
    if (command == "vkDestroyBuffer") return reinterpret_cast<PFN_vkVoidFunction>(&NextDestroyBuffer);
    return nullptr;
}

// One tracked device; per thread a command pool, one command buffer from it
// and a buffer bound to memory of its own.
struct Setup {
    Setup() {
        LayerRegistry& registry = GetLayerRegistry();
        registry.Reset();
        GetHandleRegistry().Clear();
        device.key = &deviceKey;
        InitDeviceDispatchTable(Device(), registry.GetDeviceDispatch(Device()).table, &NextGetDeviceProcAddr);
        const VkDevice deviceHandle = Device();
        StateTracker& tracker = zuv::vulkan::bench::TrackDevice(registry, deviceHandle);
        const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        bufferInfo.size = 4096;
        VkMemoryAllocateInfo memoryInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        memoryInfo.allocationSize = 4096;
        for (int i = 0; i < kMaxThreads; ++i) {
            PerThread& own = threads[i];
            own.commandBufferObject.key = &deviceKey;
            own.commandBuffer = reinterpret_cast<VkCommandBuffer>(&own.commandBufferObject);
            own.pool = HandleFromValue<VkCommandPool>(0x10000 + i);
            own.buffer = HandleFromValue<VkBuffer>(0x20000 + i);
            own.memory = HandleFromValue<VkDeviceMemory>(0x30000 + i);
            tracker.PostCallCreateCommandPool(deviceHandle, &poolInfo, nullptr, &own.pool, VK_SUCCESS);
            VkCommandBufferAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
            allocateInfo.commandPool = own.pool;
            allocateInfo.commandBufferCount = 1;
            tracker.PostCallAllocateCommandBuffers(deviceHandle, &allocateInfo, &own.commandBuffer, VK_SUCCESS);
            tracker.PostCallCreateBuffer(deviceHandle, &bufferInfo, nullptr, &own.buffer, VK_SUCCESS);
            tracker.PostCallAllocateMemory(deviceHandle, &memoryInfo, nullptr, &own.memory, VK_SUCCESS);
            tracker.PostCallBindBufferMemory(deviceHandle, own.buffer, own.memory, 0, VK_SUCCESS);
        }
    }
    ~Setup() {
        GetLayerRegistry().Reset();
        GetHandleRegistry().Clear();
    }

    VkDevice Device() { return reinterpret_cast<VkDevice>(&device); }

    struct PerThread {
        FakeObject commandBufferObject{};
        VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
        VkCommandPool pool = VK_NULL_HANDLE;
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
    };

    int deviceKey = 0;
    FakeObject device{};
    PerThread threads[kMaxThreads];
};

// Threads that live for one benchmark, so that each command buffer is always
// recorded (and its commands freed) by the same thread, as in a program.
class Workers {
public:
    explicit Workers(int count) {
        for (int i = 0; i < count; ++i) threads_.emplace_back([this, i] { Serve(i); });
    }
    ~Workers() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        started_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }

    // Runs work(thread index) on every thread and waits for all of them.
    void Run(const std::function<void(int)>& work) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            work_ = &work;
            running_ = static_cast<int>(threads_.size());
            ++round_;
        }
        started_.notify_all();
        std::unique_lock<std::mutex> lock(mutex_);
        finished_.wait(lock, [&] { return running_ == 0; });
    }

private:
    void Serve(int index) {
        for (uint64_t seen = 0;;) {
            const std::function<void(int)>* work;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                started_.wait(lock, [&] { return stop_ || round_ != seen; });
                if (stop_) return;
                seen = round_;
                work = work_;
            }
            (*work)(index);
            std::lock_guard<std::mutex> lock(mutex_);
            if (--running_ == 0) finished_.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable started_;
    std::condition_variable finished_;
    const std::function<void(int)>* work_ = nullptr;
    uint64_t round_ = 0;
    int running_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// Thread counts of a benchmark group, timed by the wall clock.
void OneAndEightThreads(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgName("threads")->Arg(1)->Arg(kMaxThreads)->UseRealTime()->Unit(benchmark::kMillisecond);
}
void OneToEightThreads(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgName("threads")
        ->Arg(1)
        ->Arg(2)
        ->Arg(4)
        ->Arg(kMaxThreads)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

// What the machine gives threads that share nothing, in the same run: each
// thread writes records of a recorded command's size into memory of its own,
// as much in all as the recording below. A shared, loaded machine often gives
// 8 threads less than 8 times one; recording's speed-up is read against this.
void SharedNothingFloor(benchmark::State& state) {
    struct Record {
        uint64_t words[8];
    };
    const int threadCount = static_cast<int>(state.range(0));
    const int perThread = kTotalCommands / threadCount;
    struct alignas(64) Own {
        std::vector<Record> records;  // its thread's only
    };
    std::vector<Own> memory(threadCount);
    Workers workers(threadCount);
    for (auto _ : state) {
        workers.Run([&](int index) {
            std::vector<Record>& own = memory[index].records;
            own.clear();
            for (int i = 0; i < perThread; ++i) own.push_back(Record{{uint64_t(i), uint64_t(index), 16, 0}});
            benchmark::DoNotOptimize(own.data());
        });
    }
    state.SetItemsProcessed(state.iterations() * perThread * threadCount);
}
BENCHMARK(SharedNothingFloor)->Apply(OneAndEightThreads);

// The same for code shaped like a layer's path rather than a store loop:
// each item is a chain of calls through pointers the compiler cannot see
// through, each a little arithmetic and a store into the thread's own memory.
// Where cores share their front end with other busy threads (hyperthreads of
// a virtual machine's host, say), this shape may scale far worse than stores.
struct CallChainStep {
    void (*next)(const CallChainStep*, uint64_t*, uint64_t);
    const CallChainStep* then;
};
ZUV_NOINLINE void CallChainLink(const CallChainStep* step, uint64_t* out, uint64_t value) {
    out[value & 7] = value * 0x9E3779B97F4A7C15ull;
    if (step->then) step->then->next(step->then, out, value + 1);
}

void SharedNothingCallsFloor(benchmark::State& state) {
    constexpr int kLinks = 12;
    const int threadCount = static_cast<int>(state.range(0));
    const int perThread = kTotalCommands / threadCount;
    CallChainStep chain[kLinks];
    for (int i = 0; i < kLinks; ++i) chain[i] = {&CallChainLink, i + 1 < kLinks ? &chain[i + 1] : nullptr};
    struct alignas(64) Own {
        uint64_t words[8];
    };
    std::vector<Own> memory(threadCount);
    const CallChainStep* volatile first = &chain[0];
    Workers workers(threadCount);
    for (auto _ : state) {
        workers.Run([&](int index) {
            uint64_t* own = memory[index].words;
            for (int i = 0; i < perThread; ++i) first->next(first, own, static_cast<uint64_t>(i));
            benchmark::DoNotOptimize(own);
        });
    }
    state.SetItemsProcessed(state.iterations() * perThread * threadCount);
}
BENCHMARK(SharedNothingCallsFloor)->Apply(OneToEightThreads);

// Begin, record vkCmdFillBuffer into the thread's own command buffer, end.
void RecordFillBuffer(benchmark::State& state) {
    Setup setup;
    const int threadCount = static_cast<int>(state.range(0));
    const int perThread = kTotalCommands / threadCount;
    const VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    Workers workers(threadCount);
    for (auto _ : state) {
        workers.Run([&](int index) {
            const Setup::PerThread& own = setup.threads[index];
            InterceptBeginCommandBuffer(own.commandBuffer, &beginInfo);
            for (int i = 0; i < perThread; ++i) InterceptCmdFillBuffer(own.commandBuffer, own.buffer, 0, 16, 0);
            InterceptEndCommandBuffer(own.commandBuffer);
        });
    }
    state.SetItemsProcessed(state.iterations() * perThread * threadCount);
}
BENCHMARK(RecordFillBuffer)->Apply(OneToEightThreads);

// vkCreateBuffer then vkDestroyBuffer of the new buffer, on the one device.
void CreateDestroyBuffer(benchmark::State& state) {
    Setup setup;
    const int threadCount = static_cast<int>(state.range(0));
    const int perThread = kTotalCreates / threadCount;
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = 256;
    Workers workers(threadCount);
    workers.Run([](int index) { nextBufferValue = (static_cast<uint64_t>(index) + 1) << 40; });
    for (auto _ : state) {
        workers.Run([&](int index) {
            for (int i = 0; i < perThread; ++i) {
                VkBuffer buffer = VK_NULL_HANDLE;
                InterceptCreateBuffer(setup.Device(), &info, nullptr, &buffer);
                InterceptDestroyBuffer(setup.Device(), buffer, nullptr);
            }
        });
    }
    state.SetItemsProcessed(state.iterations() * perThread * threadCount);
}
BENCHMARK(CreateDestroyBuffer)->Apply(OneAndEightThreads);

}  // namespace
