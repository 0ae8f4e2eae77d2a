#include "layer/layer_registry.h"

namespace zuv::vulkan::layer {

namespace {
// Constructed by the library's static initialisation, before the loader can
// call an export; destroyed at unload.
LayerRegistry layerRegistry;
}  // namespace

LayerRegistry& GetLayerRegistry() noexcept { return layerRegistry; }

}  // namespace zuv::vulkan::layer
