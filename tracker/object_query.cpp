#include "tracker/object_query.h"

#include "include/zuv/object_query.h"

namespace zuv::vulkan {
namespace {

// The request is the first structure of sType 0 behind the application info;
// the application info itself has that sType and is never taken for it.
VkBaseOutStructure* FindRequest(const VkInstanceCreateInfo* pCreateInfo, VkBaseOutStructure** pBefore) {
  if (!pCreateInfo || !pCreateInfo->pApplicationInfo) return nullptr;
  // The chain is the application's; the cut changes it in place.
  auto* before = reinterpret_cast<VkBaseOutStructure*>(const_cast<VkApplicationInfo*>(pCreateInfo->pApplicationInfo));
  for (VkBaseOutStructure* node = before->pNext; node; before = node, node = node->pNext) {
    if (static_cast<uint32_t>(node->sType) == 0) {
      if (pBefore) *pBefore = before;
      return node;
    }
  }
  return nullptr;
}

}  // namespace

void OfferObjectQueryTable(const VkInstanceCreateInfo* pCreateInfo) {
  if (VkBaseOutStructure* found = FindRequest(pCreateInfo, nullptr)) {
    const auto* request = reinterpret_cast<const ObjectQueryRequest*>(found);
    if (request->callback) {
      ObjectQueryTable table{};
      InitObjectQueryTable(&table);
      request->callback(&table);
    }
  }
  CutChainAtZeroSType(pCreateInfo);
}

void CutChainAtZeroSType(const VkInstanceCreateInfo* pCreateInfo) {
  VkBaseOutStructure* before = nullptr;
  if (FindRequest(pCreateInfo, &before)) before->pNext = nullptr;
}

}  // namespace zuv::vulkan
