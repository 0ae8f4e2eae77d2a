#pragma once

#include "platform/vulkan.h"

struct ObjectQueryTable;

namespace zuv::vulkan {

// Serves a client's ObjectQueryRequest chained on the application info: hands
// it the filled table, then cuts the request and everything behind it from
// the chain so that the next layer never sees it.
void OfferObjectQueryTable(const VkInstanceCreateInfo* pCreateInfo);

// Stores the entry points in table order.
void InitObjectQueryTable(ObjectQueryTable* table);

// Unlinks the first structure of sType 0 behind the application info, and
// everything after it, from the application's chain.
void CutChainAtZeroSType(const VkInstanceCreateInfo* pCreateInfo);

}  // namespace zuv::vulkan
