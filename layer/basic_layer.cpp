#include "layer/basic_layer.h"

namespace zuv::vulkan::layer {

BasicLayer::~BasicLayer() = default;

}  // namespace zuv::vulkan::layer
