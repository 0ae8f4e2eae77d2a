// Buffer create and destroy on the application's thread while a client's
// callback waits inside one of the walks that call back, against no walk at
// all: the time per pair (the ratios below the table), and the heap in use
// once the pairs are done, with the callback still waiting (counter heap_MiB).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <thread>

#include "bench/bench_support.h"
#include "commands/command_buffer.h"
#include "commands/generated/recorders.h"
#include "include/zuv/object_query.h"
#include "layer/generated/interceptors.h"
#include "layer/layer_registry.h"
#include "tracker/object_query.h"
#include "tracker/state_tracker.h"

namespace {

using namespace zuv::vulkan;
using namespace zuv::vulkan::layer;
using zuv::vulkan::bench::FakeObject;

constexpr int kPairs = 200000;

uint64_t nextParkedBufferValue = 0;

VKAPI_ATTR VkResult VKAPI_CALL ParkedNextCreateBuffer(VkDevice, const VkBufferCreateInfo*, const VkAllocationCallbacks*,
                                                      VkBuffer* pBuffer) {
    *pBuffer = HandleFromValue<VkBuffer>(++nextParkedBufferValue);
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL ParkedNextDestroyBuffer(VkDevice, VkBuffer, const VkAllocationCallbacks*) {}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL ParkedNextGetDeviceProcAddr(VkDevice, const char* name) {
    const std::string_view command(name);
    if (command == "vkCreateBuffer") return reinterpret_cast<PFN_vkVoidFunction>(&ParkedNextCreateBuffer);
    if (command == "vkDestroyBuffer") return reinterpret_cast<PFN_vkVoidFunction>(&ParkedNextDestroyBuffer);
    return nullptr;
}

double HeapInUseMiB() { return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0); }

// Where the client waits: its callback's first call parks until released.
struct Parked {
    std::atomic<bool> parked{false};
    std::atomic<bool> released{false};

    void Park() {
        if (parked.exchange(true)) return;
        while (!released.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    static void OnInfo(const ::ObjectInfo*, uint64_t user) { reinterpret_cast<Parked*>(user)->Park(); }
    static void OnCommand(const ::CmdExportRecord*, uint64_t user) { reinterpret_cast<Parked*>(user)->Park(); }
};

enum Walk : int64_t { kNone, kIdleClient, kEnumeration, kReferences, kChildren, kCommands };

// Arg: where the client waits: 0 nowhere (no client thread), 1 after a query
// of its own, in no walk (what a second thread costs by itself), 2 in the
// enumeration, 3 in a command buffer's references, 4 in a pool's children,
// 5 in a command buffer's commands.
void CreateDestroyBesideParkedCallback(benchmark::State& state) {
    LayerRegistry& registry = GetLayerRegistry();
    registry.Reset();
    GetHandleRegistry().Clear();
    int deviceKey = 0;
    FakeObject deviceObject{&deviceKey};
    const VkDevice device = reinterpret_cast<VkDevice>(&deviceObject);
    InitDeviceDispatchTable(device, registry.GetDeviceDispatch(device).table, &ParkedNextGetDeviceProcAddr);
    StateTracker& tracker = zuv::vulkan::bench::TrackDevice(registry, device);

    // A pool with one recorded command buffer, which the walks visit.
    const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    VkCommandPool pool = HandleFromValue<VkCommandPool>(0x10000);
    tracker.PostCallCreateCommandPool(device, &poolInfo, nullptr, &pool, VK_SUCCESS);
    FakeObject commandBufferObject{&deviceKey};
    VkCommandBuffer commandBuffer = reinterpret_cast<VkCommandBuffer>(&commandBufferObject);
    VkCommandBufferAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocateInfo.commandPool = pool;
    allocateInfo.commandBufferCount = 1;
    tracker.PostCallAllocateCommandBuffers(device, &allocateInfo, &commandBuffer, VK_SUCCESS);
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = 256;
    VkBuffer target = VK_NULL_HANDLE;
    InterceptCreateBuffer(device, &info, nullptr, &target);
    const VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    BeginCommandBufferState(commandBuffer, &beginInfo);
    for (int i = 0; i < 16; ++i) RecordCmdFillBuffer(commandBuffer, target, 0, 16, 0);
    EndCommandBufferState(commandBuffer);

    ObjectQueryTable q{};
    InitObjectQueryTable(&q);
    const auto walk = static_cast<Walk>(state.range(0));
    double heap = 0;
    for (auto _ : state) {
        Parked parked;
        const uint64_t user = reinterpret_cast<uint64_t>(&parked);
        std::thread client;
        if (walk != kNone) {
            client = std::thread([&] {
                switch (walk) {
                    case kIdleClient: {
                        uint64_t parent = 0;
                        q.QueryCommandBufferParent(commandBuffer, &parent);
                        parked.Park();
                        break;
                    }
                    case kEnumeration:
                        q.QueryEnumerateObjects(&Parked::OnInfo, user);
                        break;
                    case kReferences:
                        q.QueryForEachReference(VK_OBJECT_TYPE_COMMAND_BUFFER, HandleValue(commandBuffer),
                                                &Parked::OnInfo, user);
                        break;
                    case kChildren:
                        q.QueryForEachChild(VK_OBJECT_TYPE_COMMAND_POOL, HandleValue(pool), &Parked::OnInfo, user);
                        break;
                    case kCommands:
                        q.QueryCommandBufferCommands(commandBuffer, &Parked::OnCommand, user);
                        break;
                    case kNone:
                        break;
                }
            });
            state.PauseTiming();
            while (!parked.parked.load()) std::this_thread::yield();
            state.ResumeTiming();
        }
        for (int i = 0; i < kPairs; ++i) {
            VkBuffer buffer = VK_NULL_HANDLE;
            InterceptCreateBuffer(device, &info, nullptr, &buffer);
            InterceptDestroyBuffer(device, buffer, nullptr);
        }
        state.PauseTiming();
        heap = HeapInUseMiB();
        parked.released = true;
        if (client.joinable()) client.join();
        state.ResumeTiming();
    }
    state.counters["heap_MiB"] = heap;
    state.SetItemsProcessed(state.iterations() * kPairs);
    registry.Reset();
    GetHandleRegistry().Clear();
}
BENCHMARK(CreateDestroyBesideParkedCallback)
    ->ArgName("walk")
    ->DenseRange(kNone, kCommands)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
