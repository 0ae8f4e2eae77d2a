/*
 * Decides which parts of a graphics pipeline's create info are in use, so that pointers Vulkan
 * ignores need not be followed. SubpassUseOf condenses a render pass into a few flags that hold no
 * pointers; carried in a CopyContext, they later let UsesDepthStencil and UsesColor answer without
 * the render pass. Pipelines without a render pass are judged by their pNext chain instead. The
 * answers depend only on the arguments, so asking twice about an unchanged structure gives the
 * same result.
 */
#include "copy/copy_helpers.h"

#include "copy/tagged_struct.h"

namespace zuv::vulkan::detail {

namespace {

bool HasStages(const VkPipelineShaderStageCreateInfo* stages, uint32_t count, VkShaderStageFlags wanted) {
    if (stages == nullptr) return false;
    for (uint32_t i = 0; i < count; ++i) {
        // Each element names one stage while wanted may hold several bits, so a single match with
        // any of them is enough.
        if ((stages[i].stage & wanted) != 0) return true;
    }
    return false;
}

bool HasDynamicState(const VkPipelineDynamicStateCreateInfo* dynamic, VkDynamicState state) {
    // Both the state structure and its array may be null, which means that nothing is dynamic.
    if (dynamic == nullptr || dynamic->pDynamicStates == nullptr) return false;
    for (uint32_t i = 0; i < dynamic->dynamicStateCount; ++i) {
        if (dynamic->pDynamicStates[i] == state) return true;
    }
    return false;
}

// The rendering info on an application's chain, or null.
const VkPipelineRenderingCreateInfo* RenderingInfo(const void* chain) {
    const VkPipelineRenderingCreateInfo* found = nullptr;
    ReadChain(
        chain,
        [&](const VkBaseInStructure* node) {
            // The first matching node wins. The last callback clears found, so a match made before
            // it runs does not count.
            if (found == nullptr && node->sType == VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO) {
                found = reinterpret_cast<const VkPipelineRenderingCreateInfo*>(node);
            }
        },
        [&] { found = nullptr; });
    return found;
}

// An attachment reference names an attachment unless it says VK_ATTACHMENT_UNUSED.
template <typename Reference>
bool AnyUsed(const Reference* references, uint32_t count) {
    if (references == nullptr) return false;
    for (uint32_t i = 0; i < count; ++i) {
        if (references[i].attachment != VK_ATTACHMENT_UNUSED) return true;
    }
    return false;
}

// The same for render passes of either create call: their subpass structures
// share the member names.
template <typename RenderPassInfo>
SubpassUse SubpassUseIn(const RenderPassInfo& info, uint32_t subpass) {
    SubpassUse use;
    // For a render pass with 2 subpasses, index 2 returns here with known still false, which the
    // Uses functions read as "everything may be used".
    if (info.pSubpasses == nullptr || subpass >= info.subpassCount) return use;
    const auto& description = info.pSubpasses[subpass];
    use.known = true;
    // The depth/stencil reference is a single optional pointer, hence the count of 1; null comes
    // back as not used.
    use.depthStencil = AnyUsed(description.pDepthStencilAttachment, 1);
    // One live reference is enough: { VK_ATTACHMENT_UNUSED, 0 } counts as using colour, while an
    // array of only VK_ATTACHMENT_UNUSED does not.
    use.color = AnyUsed(description.pColorAttachments, description.colorAttachmentCount);
    return use;
}

}  // namespace

bool HasTessellationStages(const VkPipelineShaderStageCreateInfo* stages, uint32_t count) {
    return HasStages(stages, count,
                     VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT | VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT);
}

bool HasMeshStages(const VkPipelineShaderStageCreateInfo* stages, uint32_t count) {
    return HasStages(stages, count, VK_SHADER_STAGE_MESH_BIT_EXT);
}

bool ReadsVertexInput(const VkGraphicsPipelineCreateInfo& pipeline) {
    return !HasMeshStages(pipeline.pStages, pipeline.stageCount) &&
           !HasDynamicState(pipeline.pDynamicState, VK_DYNAMIC_STATE_VERTEX_INPUT_EXT);
}

bool Rasterizes(const VkGraphicsPipelineCreateInfo& pipeline) {
    const VkPipelineRasterizationStateCreateInfo* rasterization = pipeline.pRasterizationState;
    // A missing rasterization state counts as rasterizing, so the states that depend on it are
    // still followed.
    if (rasterization == nullptr || rasterization->rasterizerDiscardEnable == VK_FALSE) return true;
    // A dynamic discard flag may still turn rasterization on at draw time.
    return HasDynamicState(pipeline.pDynamicState, VK_DYNAMIC_STATE_RASTERIZER_DISCARD_ENABLE);
}

bool UsesDepthStencil(const VkGraphicsPipelineCreateInfo& pipeline, const CopyContext& context) {
    // With a render pass the chain is not consulted. Only a known subpass without such an
    // attachment gives false.
    if (pipeline.renderPass != VK_NULL_HANDLE) return !context.subpass.known || context.subpass.depthStencil;
    const VkPipelineRenderingCreateInfo* rendering = RenderingInfo(pipeline.pNext);
    // Either format suffices: an undefined depth format beside VK_FORMAT_S8_UINT for stencil gives
    // true.
    return rendering != nullptr && (rendering->depthAttachmentFormat != VK_FORMAT_UNDEFINED ||
                                    rendering->stencilAttachmentFormat != VK_FORMAT_UNDEFINED);
}

bool UsesColor(const VkGraphicsPipelineCreateInfo& pipeline, const CopyContext& context) {
    if (pipeline.renderPass != VK_NULL_HANDLE) return !context.subpass.known || context.subpass.color;
    const VkPipelineRenderingCreateInfo* rendering = RenderingInfo(pipeline.pNext);
    // Only the count decides; the colour formats are not read, so 2 attachments that are both
    // VK_FORMAT_UNDEFINED still count as colour.
    return rendering != nullptr && rendering->colorAttachmentCount != 0;
}

}  // namespace zuv::vulkan::detail

namespace zuv::vulkan {

SubpassUse SubpassUseOf(const VkRenderPassCreateInfo& info, uint32_t subpass) {
    return detail::SubpassUseIn(info, subpass);
}

SubpassUse SubpassUseOf(const VkRenderPassCreateInfo2& info, uint32_t subpass) {
    return detail::SubpassUseIn(info, subpass);
}

}  // namespace zuv::vulkan
