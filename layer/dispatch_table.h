#pragma once

#include <cstdint>

#include "layer/generated/dispatch_slots.h"
#include "platform/vulkan.h"

namespace zuv::vulkan::layer {

// The next layer's entry points, untyped, in the fixed slot order; null where
// nothing was supplied.
template <std::uint32_t Count>
struct DispatchTable {
    PFN_vkVoidFunction entries[Count] = {};

    template <typename Function>
    Function Get(std::uint32_t slot) const {
        return reinterpret_cast<Function>(entries[slot]);
    }
};

using InstanceDispatchTable = DispatchTable<kInstanceSlotCount>;
using DeviceDispatchTable = DispatchTable<kDeviceSlotCount>;

// Every call on every thread reads a record, so each has cache lines of its
// own: a neighbour that one thread writes would take them from the others.
struct alignas(64) InstanceDispatch {
    VkInstance instance = VK_NULL_HANDLE;
    InstanceDispatchTable table;
};

struct alignas(64) DeviceDispatch {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    DeviceDispatchTable table;
};

void InitInstanceDispatchTable(VkInstance instance, InstanceDispatchTable& table,
                               PFN_vkGetInstanceProcAddr getInstanceProcAddr);
void InitDeviceDispatchTable(VkDevice device, DeviceDispatchTable& table, PFN_vkGetDeviceProcAddr getDeviceProcAddr);

// The stub a device slot takes when the next layer answers null, or null.
PFN_vkVoidFunction DeviceSlotStub(std::uint32_t slot);

}  // namespace zuv::vulkan::layer
