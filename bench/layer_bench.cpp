// Pass-through cost of an intercepted call into a next layer that returns at once.

#include <benchmark/benchmark.h>

#include <memory>
#include <unordered_map>

#include "layer/generated/interceptors.h"
#include "layer/layer_registry.h"
#include "tracker/state_tracker.h"

namespace {

using namespace zuv::vulkan;
using namespace zuv::vulkan::layer;

struct FakeObject {
    const void* key;
};

VKAPI_ATTR void VKAPI_CALL NextCmdSetLineWidth(VkCommandBuffer, float width) { benchmark::DoNotOptimize(width); }
VKAPI_ATTR void VKAPI_CALL NextGetPhysicalDeviceMemoryProperties(VkPhysicalDevice,
                                                                 VkPhysicalDeviceMemoryProperties* properties) {
    benchmark::DoNotOptimize(properties);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL NextGetDeviceProcAddr(VkDevice, const char* name) {
    return std::string_view(name) == "vkCmdSetLineWidth" ? reinterpret_cast<PFN_vkVoidFunction>(&NextCmdSetLineWidth)
                                                         : nullptr;
}
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL NextGetInstanceProcAddr(VkInstance, const char* name) {
    return std::string_view(name) == "vkGetPhysicalDeviceMemoryProperties"
               ? reinterpret_cast<PFN_vkVoidFunction>(&NextGetPhysicalDeviceMemoryProperties)
               : nullptr;
}

enum class Layers { kNone, kIdle, kTracker, kTrackerOff };

// One instance and one device registered as instance and device creation would.
struct Setup {
    explicit Setup(Layers layers) {
        LayerRegistry& registry = GetLayerRegistry();
        registry.Reset();
        // A few other devices, so the lookup is not into a map of one.
        for (auto& other : others) {
            other.key = &other;
            registry.GetDeviceDispatch(reinterpret_cast<VkDevice>(&other));
        }
        device.key = &deviceKey;
        instance.key = &instanceKey;
        InitDeviceDispatchTable(Device(), registry.GetDeviceDispatch(Device()).table, &NextGetDeviceProcAddr);
        InitInstanceDispatchTable(Instance(), registry.GetInstanceDispatch(Instance()).table,
                                  &NextGetInstanceProcAddr);
        if (layers == Layers::kIdle) {
            registry.GetLayers().Append(std::make_unique<BasicLayer>());
        } else if (layers != Layers::kNone) {
            CreateStateTracker(registry.GetLayers());
            CurrentStateTracker()->trackingEnabled = layers == Layers::kTracker;
        }
    }
    ~Setup() { GetLayerRegistry().Reset(); }

    VkDevice Device() { return reinterpret_cast<VkDevice>(&device); }
    VkCommandBuffer CommandBuffer() { return reinterpret_cast<VkCommandBuffer>(&device); }
    VkInstance Instance() { return reinterpret_cast<VkInstance>(&instance); }
    VkPhysicalDevice PhysicalDevice() { return reinterpret_cast<VkPhysicalDevice>(&instance); }

    int deviceKey = 0;
    int instanceKey = 0;
    FakeObject device{};
    FakeObject instance{};
    FakeObject others[7]{};
};

void CmdSetLineWidthDirect(benchmark::State& state) {
    PFN_vkCmdSetLineWidth next = &NextCmdSetLineWidth;
    benchmark::DoNotOptimize(next);
    Setup setup(Layers::kNone);
    for (auto _ : state) {
        next(setup.CommandBuffer(), 1.0f);
    }
}

// The floor the interceptor is held to: the call plus one hash-map lookup by key.
void CmdSetLineWidthDirectPlusHashLookup(benchmark::State& state) {
    Setup setup(Layers::kNone);
    std::unordered_map<const void*, PFN_vkCmdSetLineWidth> map;
    for (auto& other : setup.others) {
        map[other.key] = nullptr;
    }
    map[setup.device.key] = &NextCmdSetLineWidth;
    for (auto _ : state) {
        VkCommandBuffer commandBuffer = setup.CommandBuffer();
        benchmark::DoNotOptimize(commandBuffer);
        map.find(DispatchKey(commandBuffer))->second(commandBuffer, 1.0f);
    }
}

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

[[maybe_unused]] const bool registered = [] {
    benchmark::RegisterBenchmark("CmdSetLineWidth/direct", CmdSetLineWidthDirect);
    benchmark::RegisterBenchmark("CmdSetLineWidth/direct+hash_lookup", CmdSetLineWidthDirectPlusHashLookup);
    benchmark::RegisterBenchmark("CmdSetLineWidth/no_layer", CmdSetLineWidthIntercepted, Layers::kNone);
    benchmark::RegisterBenchmark("CmdSetLineWidth/idle_layer", CmdSetLineWidthIntercepted, Layers::kIdle);
    benchmark::RegisterBenchmark("CmdSetLineWidth/state_tracker", CmdSetLineWidthIntercepted, Layers::kTracker);
    benchmark::RegisterBenchmark("CmdSetLineWidth/state_tracker_off", CmdSetLineWidthIntercepted,
                                 Layers::kTrackerOff);
    benchmark::RegisterBenchmark("GetPhysicalDeviceMemoryProperties/direct", MemoryPropertiesDirect);
    benchmark::RegisterBenchmark("GetPhysicalDeviceMemoryProperties/no_layer", MemoryPropertiesIntercepted,
                                 Layers::kNone);
    benchmark::RegisterBenchmark("GetPhysicalDeviceMemoryProperties/idle_layer", MemoryPropertiesIntercepted,
                                 Layers::kIdle);
    benchmark::RegisterBenchmark("GetPhysicalDeviceMemoryProperties/state_tracker", MemoryPropertiesIntercepted,
                                 Layers::kTracker);
    return true;
}();

}  // namespace
