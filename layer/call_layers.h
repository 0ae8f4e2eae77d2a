#pragma once

#include <cstdint>
#include <exception>

#include "layer/generated/dispatch_slots.h"
#include "layer/layer_registry.h"
#include "platform/compiler.h"

namespace zuv::vulkan::layer {

// The shape every generated interceptor shares. When no registered layer calls
// either operation of the command and the record of the first argument's
// dispatch key holds an entry, the interceptor hands the call on. Otherwise
// (the observed path, which also makes the empty record of an unknown key and
// answers zero for a missing entry): enabled
// layers before the call in list order, the next layer, enabled layers after
// the call in reverse order. The flag is read afresh before each operation; a
// layer that does not override the operation is not called, which is the same
// as running its default body. A call that reaches no layer below (a null
// entry or the layer's own stub) does nothing, so no layer is told of it,
// before or after: a layer that changes its state before the call goes down
// would otherwise act on a call that never happened.

// What one layer operation throws (the model's allocations and copies
// surface as standard exceptions) ends with that operation: the call still
// goes down once with its result unchanged, the other layers still see it, and
// nothing unwinds into the loader or the application.

// The interceptor's part that runs the layers, kept out of line so the part
// that only hands the call on needs no stack frame.
#define ZUV_OBSERVED_PATH static ZUV_NOINLINE

inline bool AnyLayerCalls(LayerOperation preCall) noexcept {
    return GetLayerRegistry().GetLayers().CallsEither(preCall);
}

// A walk is skipped when no registered layer calls the operation: most
// commands are observed after the call only (or before it only).
template <typename Operation>
inline void CallLayer(BasicLayer& layer, Operation& operation) {
    try {
        operation(layer);
    } catch (const std::exception&) {
        // The layer's own failure; what it could not do is left undone.
    }
}

template <typename Operation>
inline void ForEachLayer(LayerOperation which, Operation&& operation) {
    const LayerList& layers = GetLayerRegistry().GetLayers();
    if (!layers.Calls(which)) return;
    layers.ForEach([&](BasicLayer& layer) {
        if (layer.enabled && layer.Calls(which)) {
            CallLayer(layer, operation);
        }
    });
}

template <typename Operation>
inline void ForEachLayerReversed(LayerOperation which, Operation&& operation) {
    const LayerList& layers = GetLayerRegistry().GetLayers();
    if (!layers.Calls(which)) return;
    layers.ForEachReversed([&](BasicLayer& layer) {
        if (layer.enabled && layer.Calls(which)) {
            CallLayer(layer, operation);
        }
    });
}

// The next layer's entry point for a slot; null when nothing was supplied.
template <typename Function, typename Handle>
inline Function NextDevice(Handle handle, std::uint32_t slot) {
    return GetLayerRegistry().GetDeviceDispatch(handle).table.template Get<Function>(slot);
}

template <typename Function, typename Handle>
inline Function NextInstance(Handle handle, std::uint32_t slot) {
    return GetLayerRegistry().GetInstanceDispatch(handle).table.template Get<Function>(slot);
}

// The next layer's entry point when the key has a record; no record is made.
template <typename Function, typename Handle>
inline Function FoundDevice(Handle handle, std::uint32_t slot) {
    const DeviceDispatch* record = GetLayerRegistry().FindDeviceDispatch(handle);
    return record != nullptr ? record->table.template Get<Function>(slot) : nullptr;
}

template <typename Function, typename Handle>
inline Function FoundInstance(Handle handle, std::uint32_t slot) {
    const InstanceDispatch* record = GetLayerRegistry().FindInstanceDispatch(handle);
    return record != nullptr ? record->table.template Get<Function>(slot) : nullptr;
}

// Whether a call through the entry went to a layer below.
// Most slots never hold a stub, and then only null is a dead end.
template <typename Function>
inline bool ReachesDevice(Function next, std::uint32_t slot) {
    return next != nullptr && (kDeviceSlotStubs[slot] == SlotStub::kNone ||
                               reinterpret_cast<PFN_vkVoidFunction>(next) != DeviceSlotStub(slot));
}

template <typename Function>
inline bool ReachesInstance(Function next, std::uint32_t) {
    return next != nullptr;
}

}  // namespace zuv::vulkan::layer
