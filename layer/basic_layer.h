#pragma once

#include <bitset>

#include "layer/generated/layer_operation_index.h"
#include "platform/vulkan.h"

namespace zuv::vulkan::layer {

using LayerOperationSet = std::bitset<kLayerOperationCount>;

// Base of the layer objects that observe every intercepted call: PreCall<Command>
// before the call goes down, PostCall<Command> after it returns. What the
// operations return is ignored by every caller.
class BasicLayer {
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
    bool Calls(LayerOperation operation) const noexcept { return (*called_)[operation]; }

#include "layer/generated/basic_layer_operations.inl"

protected:
    // The set must live as long as the layer.
    void SetCalledOperations(const LayerOperationSet* operations) noexcept { called_ = operations; }

private:
    static const LayerOperationSet* AllOperations();

    const LayerOperationSet* called_ = AllOperations();
};

}  // namespace zuv::vulkan::layer
