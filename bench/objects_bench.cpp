// The handle registry's cost: create-and-register with its unregistration,
// and lookups with few and with many live objects and from several threads at
// once (what decides whether its single lock must be split).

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

// Every thread looks up live objects of one registry; with a lock that does
// not contend, the time per lookup stays that of one thread.
void ObjectsFindThreads(benchmark::State& state) {
  HandleRegistry& registry = GetHandleRegistry();
  static std::vector<uint64_t> probes;
  if (state.thread_index() == 0) {
    registry.Clear();
    probes = Populate(10000);
  }
  size_t next = static_cast<size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    benchmark::DoNotOptimize(registry.Find(probes[next % probes.size()]));
    ++next;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) registry.Clear();
}
BENCHMARK(ObjectsFindThreads)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
