/*
 * Supplies the full operation set that a layer starts with and that layers share.
 */
#include "layer/basic_layer.h"

namespace zuv::vulkan::layer {

BasicLayer::~BasicLayer() = default;

const LayerOperationSet* BasicLayer::AllOperations() {
    static const LayerOperationSet all = LayerOperationSet().set();
    return &all;
}

}  // namespace zuv::vulkan::layer
