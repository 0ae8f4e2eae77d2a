#pragma once

#include <atomic>
#include <bitset>

#include "layer/generated/layer_operation_index.h"
#include "platform/vulkan.h"

namespace zuv::vulkan::layer {

using LayerOperationSet = std::bitset<kLayerOperationCount>;

// Base of the layer objects that observe every intercepted call: PreCall<Command>
// before the call goes down, PostCall<Command> after it returns. What the
// operations return is ignored by every caller. Every call on every thread
// reads a layer's flags, so a layer has cache lines of its own.
class alignas(64) BasicLayer {
public:
    BasicLayer() = default;
    BasicLayer(const BasicLayer&) = delete;
    BasicLayer& operator=(const BasicLayer&) = delete;
    virtual ~BasicLayer();

    // When false the generated interceptors skip this layer; instance and
    // device creation and destruction still reach it.
    bool enabled = true;

    // Whether the interceptors call an operation at all. A default body has no
    // effect, so a layer that names the operations it overrides (see
    // OverriddenOperations) is spared the calls of the others; otherwise it
    // receives every call.
    bool Calls(LayerOperation operation) const noexcept { return CalledOperations()[operation]; }
    bool CallsAny() const noexcept { return CalledOperations().any(); }
    const LayerOperationSet& CalledOperations() const noexcept { return *called_.load(std::memory_order_acquire); }

#include "layer/generated/basic_layer_operations.inl"

protected:
    // The set must live as long as the layer. It may change while calls go
    // on; the layer list's note then needs a refresh (LayerList).
    void SetCalledOperations(const LayerOperationSet* operations) noexcept {
        called_.store(operations, std::memory_order_release);
    }

private:
    static const LayerOperationSet* AllOperations();

    // Written by the layer (at construction, or when it switches what it
    // observes) while the interceptors read it on any thread; the sets it
    // points to never change.
    std::atomic<const LayerOperationSet*> called_{AllOperations()};
};

}  // namespace zuv::vulkan::layer
