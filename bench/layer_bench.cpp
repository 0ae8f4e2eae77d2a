// Pass-through cost of an intercepted call into a next layer that returns at
// once. Each group begins with its floor, a direct call plus one hash lookup by
// dispatch key, so the printed multiples are ratios to that floor.

#include <benchmark/benchmark.h>

#include <memory>
#include <unordered_map>

#include "bench/bench_support.h"
#include "layer/generated/interceptors.h"
#include "layer/layer_registry.h"
#include "tracker/state_tracker.h"

namespace {

using namespace zuv::vulkan;
using namespace zuv::vulkan::layer;
using zuv::vulkan::bench::FakeObject;

// Times one device-level and one instance-level command, called directly, through a hash lookup,
// and through the interceptors with different layers registered. A Setup object fills the global
// layer registry with made-up dispatchable objects, loads the dispatch tables from the small
// next-layer functions here, and appends the chosen layers. Each benchmark keeps one alive for the
// length of its loop, and its destructor resets the registry. The registry and the tracking switch
// are global, so two Setup objects must not be alive at once.
VKAPI_ATTR void VKAPI_CALL NextCmdSetLineWidth(VkCommandBuffer, float width) { benchmark::DoNotOptimize(width); }
VKAPI_ATTR void VKAPI_CALL NextGetPhysicalDeviceMemoryProperties(VkPhysicalDevice,
                                                                 VkPhysicalDeviceMemoryProperties* properties) {
    benchmark::DoNotOptimize(properties);
}

// Compares the text of the name, not the pointer. Any other name yields null, so vkCmdSetLineWidth
// is the only device command that can be passed on from the table filled with this.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL NextGetDeviceProcAddr(VkDevice, const char* name) {
    return std::string_view(name) == "vkCmdSetLineWidth" ? reinterpret_cast<PFN_vkVoidFunction>(&NextCmdSetLineWidth)
                                                         : nullptr;
}
// The memory properties query takes a physical device, so it is resolved through the instance and
// not by the device function above.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL NextGetInstanceProcAddr(VkInstance, const char* name) {
    return std::string_view(name) == "vkGetPhysicalDeviceMemoryProperties"
               ? reinterpret_cast<PFN_vkVoidFunction>(&NextGetPhysicalDeviceMemoryProperties)
               : nullptr;
}

// kNone leaves the layer list empty and kIdle adds a BasicLayer. The others add state trackers;
// kTrackerOff builds the same list as kTracker and then switches tracking off.
enum class Layers { kNone, kIdle, kTracker, kTrackerOff, kTrackerAfterManyInstances };

// Trackers registered by instances that came and went before the one kept.
constexpr int kInstancesCreatedAndDestroyed = 100;

// One instance and one device registered as instance and device creation would.
struct Setup {
    explicit Setup(Layers layers) {
        LayerRegistry& registry = GetLayerRegistry();
        registry.Reset();
        // A few other devices, so the lookup is not into a map of one.
        for (auto& other : others) {
            // Each object uses its own address as its key, which makes the seven keys distinct.
            other.key = &other;
            registry.GetDeviceDispatch(reinterpret_cast<VkDevice>(&other));
        }
        // The keys have to be set before the dispatch tables are requested, because an object is
        // identified by its first word.
        device.key = &deviceKey;
        instance.key = &instanceKey;
        InitDeviceDispatchTable(Device(), registry.GetDeviceDispatch(Device()).table, &NextGetDeviceProcAddr);
        InitInstanceDispatchTable(Instance(), registry.GetInstanceDispatch(Instance()).table, &NextGetInstanceProcAddr);
        if (layers == Layers::kIdle) {
            registry.GetLayers().Append(std::make_unique<BasicLayer>());
        } else if (layers != Layers::kNone) {
            // 100 + 1 = 101 trackers for the many-instances case, otherwise one.
            const int trackers = layers == Layers::kTrackerAfterManyInstances ? kInstancesCreatedAndDestroyed + 1 : 1;
            for (int i = 0; i < trackers; ++i) {
                CreateStateTracker(registry.GetLayers());
            }
            SetTracking(layers != Layers::kTrackerOff);
        }
    }
    ~Setup() {
        // The switch is global, so a run with tracking off would otherwise carry over into the
        // next benchmark. The registry is reset while the objects whose addresses were used as
        // keys still exist.
        SetTracking(true);
        GetLayerRegistry().Reset();
    }

    VkDevice Device() { return reinterpret_cast<VkDevice>(&device); }
    // The same object as the device: a command buffer carries the dispatch key of its device, so
    // both lead to one table. The physical device and the instance below share an object for the
    // same reason.
    VkCommandBuffer CommandBuffer() { return reinterpret_cast<VkCommandBuffer>(&device); }
    VkInstance Instance() { return reinterpret_cast<VkInstance>(&instance); }
    VkPhysicalDevice PhysicalDevice() { return reinterpret_cast<VkPhysicalDevice>(&instance); }

    // Only the addresses of these two integers matter, as two distinct dispatch keys; their values
    // are not read.
    int deviceKey = 0;
    int instanceKey = 0;
    FakeObject device{};
    FakeObject instance{};
    FakeObject others[7]{};
};

void CmdSetLineWidthDirect(benchmark::State& state) {
    PFN_vkCmdSetLineWidth next = &NextCmdSetLineWidth;
    // Hides the pointer's value from the compiler, so the call stays a real indirect call and is
    // not inlined.
    benchmark::DoNotOptimize(next);
    Setup setup(Layers::kNone);
    for (auto _ : state) {
        next(setup.CommandBuffer(), 1.0f);
    }
}

// The floor the interceptor is held to: the call plus one hash-map lookup by key.
template <typename Function, typename Handle, typename... Args>
void DirectPlusHashLookup(benchmark::State& state, Function next, Handle (Setup::*handle)(), Args... args) {
    Setup setup(Layers::kNone);
    std::unordered_map<const void*, Function> map;
    // Seven other keys plus the real one make eight entries, as many devices as Setup registers.
    // The null functions are never called, since only the real key is looked up.
    for (auto& other : setup.others) {
        map[other.key] = nullptr;
    }
    map[DispatchKey((setup.*handle)())] = next;
    for (auto _ : state) {
        Handle dispatchable = (setup.*handle)();
        // Makes the handle look new in each iteration, so the lookup cannot be moved out of the
        // loop. The find needs no check for a miss because its key was inserted above.
        benchmark::DoNotOptimize(dispatchable);
        map.find(DispatchKey(dispatchable))->second(dispatchable, args...);
    }
}

void CmdSetLineWidthFloor(benchmark::State& state) {
    DirectPlusHashLookup(state, &NextCmdSetLineWidth, &Setup::CommandBuffer, 1.0f);
}

void MemoryPropertiesFloor(benchmark::State& state) {
    // Left uninitialized because the next function only takes the address and neither reads nor
    // writes the contents.
    VkPhysicalDeviceMemoryProperties properties;
    DirectPlusHashLookup(state, &NextGetPhysicalDeviceMemoryProperties, &Setup::PhysicalDevice, &properties);
}

// The layers argument comes from the registration below, so one function serves all the
// intercepted rows of its command.
void CmdSetLineWidthIntercepted(benchmark::State& state, Layers layers) {
    Setup setup(layers);
    for (auto _ : state) {
        InterceptCmdSetLineWidth(setup.CommandBuffer(), 1.0f);
    }
}

void MemoryPropertiesDirect(benchmark::State& state) {
    PFN_vkGetPhysicalDeviceMemoryProperties next = &NextGetPhysicalDeviceMemoryProperties;
    benchmark::DoNotOptimize(next);
    Setup setup(Layers::kNone);
    VkPhysicalDeviceMemoryProperties properties;
    for (auto _ : state) {
        next(setup.PhysicalDevice(), &properties);
    }
}

void MemoryPropertiesIntercepted(benchmark::State& state, Layers layers) {
    Setup setup(layers);
    VkPhysicalDeviceMemoryProperties properties;
    for (auto _ : state) {
        InterceptGetPhysicalDeviceMemoryProperties(setup.PhysicalDevice(), &properties);
    }
}

// Runs before main. The order matters: the row with the hash lookup has to be the first of each
// group, as the printed multiples are relative to it.
[[maybe_unused]] const bool registered = [] {
    benchmark::RegisterBenchmark("CmdSetLineWidth/direct+hash_lookup", CmdSetLineWidthFloor);
    benchmark::RegisterBenchmark("CmdSetLineWidth/direct", CmdSetLineWidthDirect);
    benchmark::RegisterBenchmark("CmdSetLineWidth/no_layer", CmdSetLineWidthIntercepted, Layers::kNone);
    benchmark::RegisterBenchmark("CmdSetLineWidth/idle_layer", CmdSetLineWidthIntercepted, Layers::kIdle);
    benchmark::RegisterBenchmark("CmdSetLineWidth/state_tracker", CmdSetLineWidthIntercepted, Layers::kTracker);
    benchmark::RegisterBenchmark("CmdSetLineWidth/state_tracker_100_instances_came_and_went",
                                 CmdSetLineWidthIntercepted, Layers::kTrackerAfterManyInstances);
    benchmark::RegisterBenchmark("CmdSetLineWidth/state_tracker_off", CmdSetLineWidthIntercepted, Layers::kTrackerOff);
    benchmark::RegisterBenchmark("GetPhysicalDeviceMemoryProperties/direct+hash_lookup", MemoryPropertiesFloor);
    benchmark::RegisterBenchmark("GetPhysicalDeviceMemoryProperties/direct", MemoryPropertiesDirect);
    benchmark::RegisterBenchmark("GetPhysicalDeviceMemoryProperties/no_layer", MemoryPropertiesIntercepted,
                                 Layers::kNone);
    benchmark::RegisterBenchmark("GetPhysicalDeviceMemoryProperties/idle_layer", MemoryPropertiesIntercepted,
                                 Layers::kIdle);
    benchmark::RegisterBenchmark("GetPhysicalDeviceMemoryProperties/state_tracker", MemoryPropertiesIntercepted,
                                 Layers::kTracker);
    benchmark::RegisterBenchmark("GetPhysicalDeviceMemoryProperties/state_tracker_off", MemoryPropertiesIntercepted,
                                 Layers::kTrackerOff);
    return true;
}();

}  // namespace
