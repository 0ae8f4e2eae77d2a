// Descriptor-set state as the application's allocations, frees, writes,
// copies and template updates change it.
#pragma once

#include <memory>
#include <cstdint>

#include "objects/classes.h"

namespace zuv::vulkan {

std::shared_ptr<DescriptorSet> CreateDescriptorSetHandle(uint64_t handle);

void AllocateDescriptorSetsState(VkDevice device, const VkDescriptorSetAllocateInfo* pAllocateInfo,
                                 const VkDescriptorSet* pDescriptorSets);
void FreeDescriptorSetsState(VkDevice device, VkDescriptorPool pool, uint32_t count, const VkDescriptorSet* pSets);
void ReleaseAllDescriptorSetsState(VkDevice device, VkDescriptorPool pool);
// Finds both sets itself; the set argument is not used.
void CopyDescriptorSet(DescriptorSet* set, const VkCopyDescriptorSet& copy);
void UpdateDescriptorSetWithTemplateState(VkDevice device, VkDescriptorSet set,
                                          VkDescriptorUpdateTemplate descriptorUpdateTemplate, const void* pData);

}  // namespace zuv::vulkan
