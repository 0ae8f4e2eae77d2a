/*
 * Fills a record's table with the next layer's entry points, looked up by name, through which
 * intercepted calls are handed down.
 */
#include "layer/dispatch_table.h"

namespace zuv::vulkan::layer {

void InitInstanceDispatchTable(VkInstance instance, InstanceDispatchTable& table,
                               PFN_vkGetInstanceProcAddr getInstanceProcAddr) {
    table = InstanceDispatchTable{};
    for (std::uint32_t slot = 0; slot < kInstanceSlotCount; ++slot) {
        if (kInstanceSlotNames[slot] != nullptr) {
            table.entries[slot] = getInstanceProcAddr(instance, kInstanceSlotNames[slot]);
        }
    }
    // Stored after the loop, so the function passed in replaces whatever a lookup gave for this
    // slot.
    table.entries[kGetInstanceProcAddr] = reinterpret_cast<PFN_vkVoidFunction>(getInstanceProcAddr);
}

void InitDeviceDispatchTable(VkDevice device, DeviceDispatchTable& table, PFN_vkGetDeviceProcAddr getDeviceProcAddr) {
    table = DeviceDispatchTable{};
    table.entries[kGetDeviceProcAddr] = reinterpret_cast<PFN_vkVoidFunction>(getDeviceProcAddr);
    for (std::uint32_t slot = 1; slot < kDeviceSlotCount; ++slot) {
        PFN_vkVoidFunction entry = getDeviceProcAddr(device, kDeviceSlotNames[slot]);
        // A null answer is replaced by the slot's stub, and stays null where there is none.
        table.entries[slot] = entry != nullptr ? entry : DeviceSlotStub(slot);
    }
}

}  // namespace zuv::vulkan::layer
