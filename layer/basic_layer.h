#pragma once

#include "platform/vulkan.h"

namespace zuv::vulkan::layer {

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

#include "layer/generated/basic_layer_operations.inl"
};

}  // namespace zuv::vulkan::layer
