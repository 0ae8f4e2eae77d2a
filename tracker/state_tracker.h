#pragma once

#include <atomic>

#include "layer/basic_layer.h"
#include "layer/layer_list.h"

namespace zuv::vulkan {

class BasicStateTracker : public layer::BasicLayer {};

// The layer object that keeps the shadow model of the application's objects.
class StateTracker : public BasicStateTracker {
public:
    StateTracker();

    // The tracking switch: written by the client's thread through the query
    // table while the application's threads read it, so it is atomic; no
    // ordering with other state is needed.
    std::atomic<bool> trackingEnabled{true};

    bool IsTracking() const noexcept { return trackingEnabled.load(std::memory_order_relaxed); }
};

// The most recently constructed tracker; null before the first.
StateTracker* CurrentStateTracker() noexcept;

// Makes a tracker and appends it to the layer list. When the append fails the
// tracker is destroyed and the previous one stays current.
void CreateStateTracker(layer::LayerList& layers);

}  // namespace zuv::vulkan
