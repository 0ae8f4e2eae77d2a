#include "tracker/object_query.h"

#include "copy/tagged_struct.h"
#include "include/zuv/object_query.h"

namespace zuv::vulkan {
namespace {

// The request is the first structure of sType 0 behind the application info;
// the application info itself has that sType and is never taken for it.
VkBaseOutStructure* FindRequest(const VkInstanceCreateInfo* pCreateInfo, VkBaseOutStructure** pBefore) {
    if (!pCreateInfo || !pCreateInfo->pApplicationInfo) return nullptr;
    // The chain is the application's; the cut changes it in place.
    const void* before = pCreateInfo->pApplicationInfo;
    const VkBaseInStructure* found =
        detail::FindInChain(pCreateInfo->pApplicationInfo->pNext, [&](const VkBaseInStructure* node) {
            if (static_cast<uint32_t>(node->sType) == 0) return true;
            before = node;
            return false;
        });
    if (found && pBefore) *pBefore = reinterpret_cast<VkBaseOutStructure*>(const_cast<void*>(before));
    return reinterpret_cast<VkBaseOutStructure*>(const_cast<VkBaseInStructure*>(found));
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
