// The vkCmdCopyBuffer export record as the walk tests read it: its regions,
// through the pointer the record holds.
#pragma once

#include <cstdint>
#include <cstring>

#include "include/zuv/object_query.h"

namespace zuv::vulkan::test {

inline constexpr uint32_t kCopyBufferKind = 27;
inline const VkBufferCopy kCopyRegions[2] = {{1, 2, 3}, {4, 5, 6}};

// The regions of a copy's record (regionCount at 24, pRegions at 32), or null
// for another kind.
inline const VkBufferCopy* CopyRegionsOf(const ::CmdExportRecord* record, uint32_t* pCount) {
    if (record->kind != kCopyBufferKind) return nullptr;
    const auto* bytes = reinterpret_cast<const uint8_t*>(record);
    const VkBufferCopy* regions = nullptr;
    std::memcpy(pCount, bytes + 24, sizeof(*pCount));
    std::memcpy(&regions, bytes + 32, sizeof(regions));
    return regions;
}

}  // namespace zuv::vulkan::test
