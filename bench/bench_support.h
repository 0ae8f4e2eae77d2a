// What the layer benchmarks share: dispatchable handles made up in memory, and
// a tracked device.
#pragma once

#include "layer/layer_registry.h"
#include "tracker/state_tracker.h"

namespace zuv::vulkan::bench {

// A dispatchable object as the loader lays it out: its first word is the key.
struct FakeObject {
    const void* key;
};

// Registers a state tracker, then the device with it as vkCreateDevice would.
inline StateTracker& TrackDevice(layer::LayerRegistry& registry, VkDevice device) {
    CreateStateTracker(registry.GetLayers());
    StateTracker& tracker = *CurrentStateTracker();
    const VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    tracker.PostCallCreateDevice(VK_NULL_HANDLE, &info, nullptr, &device, VK_SUCCESS);
    return tracker;
}

}  // namespace zuv::vulkan::bench
