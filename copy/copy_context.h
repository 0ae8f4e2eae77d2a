// What the owner of a copy or a walk knows about where the structure is used.
#pragma once

#include <cstdint>

namespace zuv::vulkan {

// Members that the Vulkan rules make ignored in the known context are neither
// read, copied nor walked, because an application may leave them dangling.
// A default context knows nothing and follows every such member.
struct CopyContext {
    // The structure is the begin info of a primary command buffer, whose
    // pInheritanceInfo is ignored.
    bool primaryCommandBuffer = false;
    // Set by the copy and the walk of a graphics pipeline for the structures
    // below it: the members its dynamic states make ignored (detail::DynamicMember).
    uint32_t dynamicMembers = 0;
};

}  // namespace zuv::vulkan
