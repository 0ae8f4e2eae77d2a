// Records through which a client in the same process reads a shadow object.
// Both are handed out by value or by pointer across the tool boundary, so
// their layout is fixed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zuv::vulkan {

// Bits of ObjectStatus::flags.
inline constexpr uint32_t kStatusLive = 1;       // state 1
inline constexpr uint32_t kStatusDestroyed = 2;  // state 2: destroyed, still referenced
inline constexpr uint32_t kStatusShared = 4;     // more than one owner, or destroyed
inline constexpr uint32_t kStatusRetired = 8;    // swapchain retired by a newer one

struct ObjectStatus {
    uint32_t flags;
    uint32_t reserved;
    uint64_t useCount;  // owners at the time of the query, the registry included
};

struct ObjectInfo {
    uint32_t objectType;  // VkObjectType
    uint32_t reserved;
    uint64_t handle;
    ObjectStatus status;
    const char* name;  // the object's own name; null when empty
};

// The client's callback shape for every enumeration of objects.
using ObjectInfoCallback = void (*)(const ObjectInfo* info, uint64_t userData);

static_assert(sizeof(ObjectStatus) == 16 && offsetof(ObjectStatus, useCount) == 8);
static_assert(sizeof(ObjectInfo) == 40 && offsetof(ObjectInfo, handle) == 8 && offsetof(ObjectInfo, status) == 16 &&
              offsetof(ObjectInfo, name) == 32);

}  // namespace zuv::vulkan
