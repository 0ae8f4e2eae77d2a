#include "commands/cmd_helpers.h"

#include <algorithm>

#include "objects/classes.h"

namespace zuv::vulkan::detail {

namespace {

// Bytes of one descriptor in template data; 0 for kinds a template cannot carry.
uint64_t DescriptorDataSize(VkDescriptorType type) {
    switch (GetDescriptorGroup(type)) {
        case DescriptorGroup::Image:
            return sizeof(VkDescriptorImageInfo);
        case DescriptorGroup::Texel:
            return sizeof(VkBufferView);
        case DescriptorGroup::Buffer:
            return sizeof(VkDescriptorBufferInfo);
        default:
            break;
    }
    if (type == VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR) return sizeof(VkAccelerationStructureKHR);
    if (type == VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_NV) return sizeof(VkAccelerationStructureNV);
    return 0;
}

}  // namespace

// The data of a push through a template reaches as far as its farthest entry.
// An unregistered template gives 0: nothing is read from the data.
size_t TemplateDataSize(uint64_t descriptorUpdateTemplate) {
    const HandleRegistry::ReadGuard guard;
    const auto* updateTemplate = FindHandleAs<DescriptorUpdateTemplate>(descriptorUpdateTemplate);
    if (!updateTemplate) return 0;
    const VkDescriptorUpdateTemplateCreateInfo info = updateTemplate->GetCreateInfo();
    if (info.descriptorUpdateEntryCount == 0 || !info.pDescriptorUpdateEntries) return 0;
    uint64_t extent = 0;
    for (uint32_t i = 0; i < info.descriptorUpdateEntryCount; ++i) {
        const VkDescriptorUpdateTemplateEntry& entry = info.pDescriptorUpdateEntries[i];
        if (entry.descriptorCount == 0) continue;
        uint64_t end;
        if (entry.descriptorType == VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK_EXT) {
            end = uint64_t{entry.offset} + entry.descriptorCount;  // the count is in bytes
        } else {
            const uint64_t size = DescriptorDataSize(entry.descriptorType);
            if (size == 0) continue;
            end = uint64_t{entry.offset} + uint64_t{entry.descriptorCount - 1} * entry.stride + size;
        }
        extent = std::max(extent, end);
    }
    return static_cast<size_t>(extent);
}

// Entry i holds infos[i].geometryCount counts, read from the application's
// arrays; without those arrays the entry stays empty.
std::vector<std::vector<uint32_t>> CopyCountsPerInfo(uint32_t infoCount,
                                                     const VkAccelerationStructureBuildGeometryInfoKHR* infos,
                                                     const uint32_t* const* counts) {
    std::vector<std::vector<uint32_t>> lists;
    if (infoCount == 0 || infos == nullptr || counts == nullptr) return lists;
    lists.resize(infoCount);
    for (uint32_t i = 0; i < infoCount; ++i) {
        if (infos[i].geometryCount != 0 && counts[i]) lists[i].assign(counts[i], counts[i] + infos[i].geometryCount);
    }
    return lists;
}

}  // namespace zuv::vulkan::detail
