// Physical devices as the layer enumerates them and as a client pairs its own
// handles with the layer's.
#pragma once

#include <memory>
#include <cstdint>

#include "objects/classes.h"
#include "objects/physical_device_translation.h"

namespace zuv::vulkan {

std::shared_ptr<PhysicalDevice> CreatePhysicalDeviceHandle(uint64_t handle);

// Stores the handles with their properties, fetched through the layer's own
// entry point so that every registered layer sees the calls.
void EnumeratePhysicalDevicesState(VkInstance instance, const uint32_t* pPhysicalDeviceCount,
                                   const VkPhysicalDevice* pPhysicalDevices);

// Pairs each client device with the first unpaired enumerated device of equal
// properties, in order.
void CorrelatePhysicalDevices(VkInstance instance, uint32_t count, const VkPhysicalDevice* pClientDevices,
                              const VkPhysicalDeviceProperties* pProperties);

// Member by member; floats by floating-point equality, never the padding.
bool EqualPhysicalDeviceProperties(const VkPhysicalDeviceProperties& a, const VkPhysicalDeviceProperties& b);
bool EqualPhysicalDeviceLimits(const VkPhysicalDeviceLimits& a, const VkPhysicalDeviceLimits& b);
bool EqualPhysicalDeviceSparseProperties(const VkPhysicalDeviceSparseProperties& a,
                                         const VkPhysicalDeviceSparseProperties& b);

}  // namespace zuv::vulkan
