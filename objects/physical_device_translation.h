// The two process-wide maps between a client's physical-device handles and
// the layer's, behind a lock of their own.
#pragma once

#include <cstdint>

namespace zuv::vulkan {

void SetPhysicalDeviceTranslation(uint64_t own, uint64_t client);
// 0 when the handle has no translation.
uint64_t TranslateOwnToClientPhysicalDevice(uint64_t own);
uint64_t TranslateClientToOwnPhysicalDevice(uint64_t client);
// Drops the pair of one of the layer's handles.
void DropPhysicalDeviceTranslation(uint64_t own);
void ClearPhysicalDeviceTranslation();

}  // namespace zuv::vulkan
