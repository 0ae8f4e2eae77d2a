#include "tracker/object_query.h"

namespace zuv::vulkan {

void OfferObjectQueryTable(const VkInstanceCreateInfo* pCreateInfo) { (void)pCreateInfo; }

void InitObjectQueryTable(ObjectQueryTable* table) { (void)table; }

void CutChainAtZeroSType(const VkInstanceCreateInfo* pCreateInfo) { (void)pCreateInfo; }

}  // namespace zuv::vulkan
