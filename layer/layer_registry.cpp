/*
 * Defines the single process-wide registry object that GetLayerRegistry returns.
 */
#include "layer/layer_registry.h"

namespace zuv::vulkan::layer::detail {

LayerRegistry layerRegistry;

}  // namespace zuv::vulkan::layer::detail
