#pragma once

#include <cstdint>

#include "layer/layer_registry.h"

namespace zuv::vulkan::layer {

// The shape every generated interceptor shares: enabled layers before the call
// in list order, the next layer through the record of the first argument's
// dispatch key, enabled layers after the call in reverse order. The flag is
// read afresh before each operation; a layer that does not override the
// operation is not called, which is the same as running its default body.
template <typename Operation>
inline void ForEachLayer(LayerOperation which, Operation&& operation) {
    GetLayerRegistry().GetLayers().ForEach([&](BasicLayer& layer) {
        if (layer.enabled && layer.Calls(which)) {
            operation(layer);
        }
    });
}

template <typename Operation>
inline void ForEachLayerReversed(LayerOperation which, Operation&& operation) {
    GetLayerRegistry().GetLayers().ForEachReversed([&](BasicLayer& layer) {
        if (layer.enabled && layer.Calls(which)) {
            operation(layer);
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

}  // namespace zuv::vulkan::layer
