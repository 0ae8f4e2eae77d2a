// The handle registry's cost: create-and-register with its unregistration,
// and lookups with few and with many live objects and from several threads at
// once, each thread over objects of its own.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "objects/classes.h"

namespace {

using namespace zuv::vulkan;

// Pointer-like handle values, as drivers hand them out.
uint64_t HandleAt(uint64_t index) { return 0x7f0000000000 + index * 0x40; }

// Registers count buffers and returns up to 1024 of their handles, spread.
std::vector<uint64_t> Populate(uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) CreateHandle<Buffer>(HandleAt(i));
    std::mt19937_64 random(7);
    std::vector<uint64_t> probes(std::min<uint64_t>(count, 1024));
    for (auto& probe : probes) probe = HandleAt(random() % count);
    return probes;
}

void ObjectsCreateUnregister(benchmark::State& state) {
    HandleRegistry& registry = GetHandleRegistry();
    registry.Clear();
    Populate(1000);  // a registry that is not empty
    uint64_t next = 1u << 20;
    for (auto _ : state) {
        const uint64_t handle = HandleAt(next++);
        benchmark::DoNotOptimize(CreateHandle<Buffer>(handle));
        registry.Unregister(handle);
    }
    registry.Clear();
}
BENCHMARK(ObjectsCreateUnregister);

// The same live handle again and again: the lookup's own cost, which must not
// grow with the number of live objects.
void ObjectsFind(benchmark::State& state) {
    HandleRegistry& registry = GetHandleRegistry();
    registry.Clear();
    const uint64_t count = static_cast<uint64_t>(state.range(0));
    Populate(count);
    const uint64_t handle = HandleAt(count / 2);
    for (auto _ : state) benchmark::DoNotOptimize(registry.Find(handle));
    registry.Clear();
}
BENCHMARK(ObjectsFind)->ArgName("live")->Arg(10)->Arg(1000000);

// Up to 1024 handles spread over the map: the lookup with the cache misses a
// large map brings.
template <bool shared>
void Spread(benchmark::State& state) {
    HandleRegistry& registry = GetHandleRegistry();
    registry.Clear();
    const std::vector<uint64_t> probes = Populate(static_cast<uint64_t>(state.range(0)));
    size_t next = 0;
    for (auto _ : state) {
        if constexpr (shared) {
            benchmark::DoNotOptimize(registry.FindShared(probes[next]));
        } else {
            benchmark::DoNotOptimize(registry.Find(probes[next]));
        }
        next = next + 1 == probes.size() ? 0 : next + 1;
    }
    registry.Clear();
}

void ObjectsFindSpread(benchmark::State& state) { Spread<false>(state); }
BENCHMARK(ObjectsFindSpread)->ArgName("live")->Arg(10)->Arg(1000000);

// The shared lookup, for callers that hold an object while another thread may
// destroy it.
void ObjectsFindSharedSpread(benchmark::State& state) { Spread<true>(state); }
BENCHMARK(ObjectsFindSharedSpread)->ArgName("live")->Arg(10)->Arg(1000000);

// Several threads at once, each over objects of its own (as threads working
// on their own command buffers and resources do): the time per operation
// stays that of one thread when nothing is shared. Compare the threads:8 rows
// with threads:1; a ratio of 0.125x is perfect scaling on 8 threads.
constexpr uint64_t kPerThread = 1000;

uint64_t ThreadHandle(const benchmark::State& state, uint64_t index) {
    return HandleAt((static_cast<uint64_t>(state.thread_index()) + 1) * (1u << 20) + index);
}

// Each thread's own objects, registered before the timed loop.
std::vector<uint64_t> PopulateOwn(const benchmark::State& state) {
    std::vector<uint64_t> own(kPerThread);
    for (uint64_t i = 0; i < kPerThread; ++i) own[i] = ThreadHandle(state, (i * 389) % kPerThread);
    for (uint64_t handle : own) CreateHandle<Buffer>(handle);
    return own;
}

template <typename Lookup>
void LookupThreads(benchmark::State& state, Lookup&& lookup) {
    HandleRegistry& registry = GetHandleRegistry();
    if (state.thread_index() == 0) registry.Clear();
    const std::vector<uint64_t> own = PopulateOwn(state);
    size_t next = 0;
    for (auto _ : state) {
        lookup(registry, own[next]);
        next = next + 1 == own.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
    for (uint64_t handle : own) registry.Unregister(handle);
}

// A plain lookup, as short uses do it under the guard of their call.
void ObjectsFindThreads(benchmark::State& state) {
    const HandleRegistry::ReadGuard guard;
    LookupThreads(state,
                  [](HandleRegistry& registry, uint64_t handle) { benchmark::DoNotOptimize(registry.Find(handle)); });
}
BENCHMARK(ObjectsFindThreads)->Threads(1)->Threads(8)->UseRealTime();

// A plain lookup with a guard of its own each time.
void ObjectsFindGuardedEachThreads(benchmark::State& state) {
    LookupThreads(state, [](HandleRegistry& registry, uint64_t handle) {
        const HandleRegistry::ReadGuard guard;
        benchmark::DoNotOptimize(registry.Find(handle));
    });
}
BENCHMARK(ObjectsFindGuardedEachThreads)->Threads(1)->Threads(8)->UseRealTime();

// The shared lookup, for long uses.
void ObjectsFindSharedThreads(benchmark::State& state) {
    LookupThreads(state, [](HandleRegistry& registry, uint64_t handle) {
        benchmark::DoNotOptimize(registry.FindShared(handle));
    });
}
BENCHMARK(ObjectsFindSharedThreads)->Threads(1)->Threads(8)->UseRealTime();

// Create-and-register with its unregistration, each thread on its own values.
void ObjectsCreateDestroyThreads(benchmark::State& state) {
    HandleRegistry& registry = GetHandleRegistry();
    if (state.thread_index() == 0) registry.Clear();
    const std::vector<uint64_t> own = PopulateOwn(state);  // a registry that is not empty
    uint64_t next = kPerThread;
    for (auto _ : state) {
        const uint64_t handle = ThreadHandle(state, kPerThread + (next++ % 4096));
        benchmark::DoNotOptimize(CreateHandle<Buffer>(handle));
        registry.Unregister(handle);
    }
    state.SetItemsProcessed(state.iterations());
    for (uint64_t handle : own) registry.Unregister(handle);
}
BENCHMARK(ObjectsCreateDestroyThreads)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
