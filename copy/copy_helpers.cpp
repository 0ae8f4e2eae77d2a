#include "copy/copy_helpers.h"

namespace zuv::vulkan::detail {

namespace {

bool HasStages(const VkPipelineShaderStageCreateInfo* stages, uint32_t count, VkShaderStageFlags wanted) {
    if (stages == nullptr) return false;
    for (uint32_t i = 0; i < count; ++i) {
        if ((stages[i].stage & wanted) != 0) return true;
    }
    return false;
}

bool HasDynamicState(const VkPipelineDynamicStateCreateInfo* dynamic, VkDynamicState state) {
    if (dynamic == nullptr || dynamic->pDynamicStates == nullptr) return false;
    for (uint32_t i = 0; i < dynamic->dynamicStateCount; ++i) {
        if (dynamic->pDynamicStates[i] == state) return true;
    }
    return false;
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
    if (rasterization == nullptr || rasterization->rasterizerDiscardEnable == VK_FALSE) return true;
    // A dynamic discard flag may still turn rasterization on at draw time.
    return HasDynamicState(pipeline.pDynamicState, VK_DYNAMIC_STATE_RASTERIZER_DISCARD_ENABLE);
}

}  // namespace zuv::vulkan::detail
