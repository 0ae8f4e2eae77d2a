// The two process-wide maps between a client's physical-device handles and
// the layer's, behind a lock of their own.
#pragma once

#include <cstdint>

namespace zuv::vulkan {

// What one SetPhysicalDeviceTranslation replaced: the values the two keys
// had before, 0 for none.
struct PhysicalDeviceTranslationChange {
    uint64_t own = 0;
    uint64_t client = 0;
    uint64_t ownBefore = 0;     // client-to-own[client]
    uint64_t clientBefore = 0;  // own-to-client[own]
};

// Both maps or neither: when memory runs out, nothing changed.
PhysicalDeviceTranslationChange SetPhysicalDeviceTranslation(uint64_t own, uint64_t client);
// Puts back what the change replaced, allocating nothing; later changes of
// the same keys are to be undone first.
void UndoPhysicalDeviceTranslation(const PhysicalDeviceTranslationChange& change) noexcept;
// 0 when the handle has no translation.
uint64_t TranslateOwnToClientPhysicalDevice(uint64_t own);
uint64_t TranslateClientToOwnPhysicalDevice(uint64_t client);
// Drops the pair of one of the layer's handles.
void DropPhysicalDeviceTranslation(uint64_t own);
void ClearPhysicalDeviceTranslation();

}  // namespace zuv::vulkan
