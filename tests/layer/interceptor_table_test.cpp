// Every generated interceptor, driven through a next layer whose every slot
// notes itself and a layer that observes only the command's own operations: a
// call that goes to another slot, or runs another command's operations, fails
// here.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "layer/call_layers.h"
#include "layer/generated/interceptors.h"
#include "layer/name_map.h"
#include "tests/layer/layer_fixture.h"

namespace zuv::test {
namespace {

using namespace vulkan::layer;
using Log = std::vector<std::string>;

Log& Seen() {
    static Log seen;
    return seen;
}

// The dispatchable handles a call is made on; every other argument is zero.
struct Handles {
    VkInstance instance;
    VkPhysicalDevice physicalDevice;
    VkDevice device;
    VkQueue queue;
    VkCommandBuffer commandBuffer;
};

template <typename T>
T Argument(const Handles& handles) {
    if constexpr (std::is_same_v<T, VkInstance>)
        return handles.instance;
    else if constexpr (std::is_same_v<T, VkPhysicalDevice>)
        return handles.physicalDevice;
    else if constexpr (std::is_same_v<T, VkDevice>)
        return handles.device;
    else if constexpr (std::is_same_v<T, VkQueue>)
        return handles.queue;
    else if constexpr (std::is_same_v<T, VkCommandBuffer>)
        return handles.commandBuffer;
    else
        return T{};
}

enum class Table { kInstance, kDevice };

std::string SlotName(Table table, std::uint32_t slot) {
    return (table == Table::kDevice ? "device slot " : "instance slot ") + std::to_string(slot);
}

template <Table Of, std::uint32_t Slot, typename Function>
struct Probe;

template <Table Of, std::uint32_t Slot, typename Result, typename... Args>
struct Probe<Of, Slot, Result(VKAPI_PTR*)(Args...)> {
    static Result VKAPI_CALL Next(Args...) {
        Seen().push_back(SlotName(Of, Slot));
        if constexpr (!std::is_void_v<Result>) return Result{};
    }
};

template <Table Of, std::uint32_t Slot, typename Function>
PFN_vkVoidFunction SlotProbe() {
    return reinterpret_cast<PFN_vkVoidFunction>(&Probe<Of, Slot, Function>::Next);
}

struct InterceptorRow {
    template <typename Result, typename... Args>
    InterceptorRow(const char* name, Table table, std::uint32_t slot, LayerOperation preCall,
                   Result(VKAPI_PTR* interceptor)(Args...))
        : name(name),
          table(table),
          slot(slot),
          preCall(preCall),
          entryPoint(reinterpret_cast<PFN_vkVoidFunction>(interceptor)),
          call(+[](PFN_vkVoidFunction entry, const Handles& handles) {
              reinterpret_cast<Result(VKAPI_PTR*)(Args...)>(entry)(Argument<Args>(handles)...);
          }) {}

    const char* name;
    Table table;
    std::uint32_t slot;
    LayerOperation preCall;
    PFN_vkVoidFunction entryPoint;
    void (*call)(PFN_vkVoidFunction, const Handles&);
};

#include "tests/layer/generated/interceptor_rows.inl"

class ProbeLayer : public BasicLayer {
public:
    // From now on only the two operations of one command are called.
    void Watch(LayerOperation preCall) {
        watched_.reset();
        watched_.set(preCall);
        watched_.set(preCall + 1);
        SetCalledOperations(&watched_);
        GetLayerRegistry().GetLayers().RefreshCalledOperations();
    }

    template <typename Result>
    static Result Seen(const char* operation) {
        zuv::test::Seen().push_back(operation);
        if constexpr (!std::is_void_v<Result>) return Result{};
    }

#include "tests/layer/generated/probe_layer_operations.inl"

private:
    LayerOperationSet watched_;
};

class InterceptorTable : public LayerTest {
protected:
    void SetUp() override {
        LayerTest::SetUp();
        chain = MakeChain();
        GetLayerRegistry().GetLayers().Clear();  // drop the tracker instance creation added
        FakeNextLayer::Get().logCalls = false;
    }
    void TearDown() override {
        FreeChain(chain);
        LayerTest::TearDown();
    }

    // Both tables full of probes, the row's slot holding entry.
    void Probes(const InterceptorRow& row, PFN_vkVoidFunction entry) {
        PFN_vkVoidFunction* device = GetLayerRegistry().GetDeviceDispatch(chain.device).table.entries;
        PFN_vkVoidFunction* instance = GetLayerRegistry().GetInstanceDispatch(chain.instance).table.entries;
        std::copy(std::begin(kDeviceSlotProbes), std::end(kDeviceSlotProbes), device);
        std::copy(std::begin(kInstanceSlotProbes), std::end(kInstanceSlotProbes), instance);
        (row.table == Table::kDevice ? device : instance)[row.slot] = entry;
    }

    Log Call(const InterceptorRow& row) {
        Seen().clear();
        row.call(row.entryPoint,
                 {chain.instance, chain.physicalDevice, chain.device, chain.queue, chain.commandBuffer});
        return Seen();
    }

    Chain chain;
};

TEST_F(InterceptorTable, EveryInterceptorCallsItsOwnSlotAndItsOwnOperations) {
    ASSERT_EQ(std::size(kInterceptorRows), kInterceptorCount);
    // Kept to restore the tables the fixture's teardown destroys the device and instance through.
    const DeviceDispatchTable device = GetLayerRegistry().GetDeviceDispatch(chain.device).table;
    const InstanceDispatchTable instance = GetLayerRegistry().GetInstanceDispatch(chain.instance).table;

    for (const InterceptorRow& row : kInterceptorRows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(FindInterceptor(row.name), row.entryPoint);
        EXPECT_STREQ((row.table == Table::kDevice ? kDeviceSlotNames : kInstanceSlotNames)[row.slot], row.name);
        const std::string pre = std::string("PreCall") + (row.name + 2);
        const std::string post = std::string("PostCall") + (row.name + 2);

        const PFN_vkVoidFunction probe =
            (row.table == Table::kDevice ? kDeviceSlotProbes : kInstanceSlotProbes)[row.slot];
        const std::string slot = SlotName(row.table, row.slot);

        // No layer: the call is handed on.
        GetLayerRegistry().GetLayers().Clear();
        Probes(row, probe);
        EXPECT_EQ(Call(row), Log{slot});

        // An observing layer: its PreCall, the next layer, its PostCall.
        auto observer = std::make_unique<ProbeLayer>();
        ProbeLayer& watching = *observer;
        GetLayerRegistry().GetLayers().Append(std::move(observer));
        watching.Watch(row.preCall);
        EXPECT_EQ(Call(row), (Log{pre, slot, post}));

        // A call that reaches nothing below, through a null entry or the layer's own stub, tells no layer.
        Probes(row, nullptr);
        EXPECT_EQ(Call(row), Log{});
        if (row.table == Table::kDevice && DeviceSlotStub(row.slot) != nullptr) {
            Probes(row, DeviceSlotStub(row.slot));
            EXPECT_EQ(Call(row), Log{});
        }
    }
    GetLayerRegistry().GetDeviceDispatch(chain.device).table = device;
    GetLayerRegistry().GetInstanceDispatch(chain.instance).table = instance;
}

}  // namespace
}  // namespace zuv::test
