// What the owner of a copy or a walk knows about where the structure is used.
#pragma once

#include <cstdint>

#include "platform/vulkan.h"

namespace zuv::vulkan {

// The attachments the subpass of a graphics pipeline uses, as far as the
// owner of the pipeline's create info knows its render pass.
struct SubpassUse {
    bool known = false;  // the render pass is known; the two below say what it uses
    bool depthStencil = false;
    bool color = false;
};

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
    // The subpass of a graphics pipeline made with a render pass; its depth/stencil
    // and colour blend states are ignored unless the subpass uses such attachments.
    // A pipeline without a render pass says itself what it renders to.
    SubpassUse subpass;
};

// What subpass of the render pass created with info uses; not known for a
// subpass the render pass does not have.
SubpassUse SubpassUseOf(const VkRenderPassCreateInfo& info, uint32_t subpass);
SubpassUse SubpassUseOf(const VkRenderPassCreateInfo2& info, uint32_t subpass);

}  // namespace zuv::vulkan
