/* The client header as a C client without the Win32 platform sees it: it
 * must compile as C, lay the table out as the layer does, and call into the
 * layer through its entries. */
#include <stddef.h>

#include "include/zuv/object_query.h"

_Static_assert(sizeof(ObjectQueryTable) == 98 * 8, "98 entry points");
_Static_assert(offsetof(ObjectQueryTable, QueryWin32SurfaceCreateInfoKHR) == 288, "entry 36");
_Static_assert(offsetof(ObjectQueryTable, QueryResumeTracking) == 776, "entry 97");
_Static_assert(sizeof(ObjectQueryRequest) == 24 && offsetof(ObjectQueryRequest, callback) == 16, "request");
_Static_assert(sizeof(ObjectInfo) == 40 && sizeof(DescriptorBindingRecord) == 48, "records");
_Static_assert(sizeof(CmdExportRecord) == 112 && _Alignof(CmdExportRecord) == 8, "export record");

ObjectStatus QueryBufferCreateInfoFromC(const ObjectQueryTable* table, VkBuffer buffer, VkBufferCreateInfo* pInfo) {
    return table->QueryBufferCreateInfo(buffer, pInfo);
}

ObjectStatus QueryBufferParentFromC(const ObjectQueryTable* table, VkBuffer buffer, uint64_t* pParent) {
    return table->QueryBufferParent(buffer, pParent);
}
