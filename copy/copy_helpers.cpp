#include "copy/copy_helpers.h"

#include <limits>
#include <new>

namespace zuv::vulkan::detail {

namespace {

size_t BlockSize(uint64_t count, size_t elementSize) {
    // A product beyond the largest size is a request no allocator can meet.
    if (elementSize != 0 && count > std::numeric_limits<size_t>::max() / elementSize) throw std::bad_alloc();
    return static_cast<size_t>(count) * elementSize;
}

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

void* NewObjectBlock(size_t size) {
    void* block = ::operator new(size);
    std::memset(block, 0, size);
    return block;
}

void* AllocateArray(uint64_t count, size_t elementSize) {
    return ::operator new[](BlockSize(count, elementSize));
}

void* NewArrayBlock(uint64_t count, size_t elementSize) {
    const size_t size = BlockSize(count, elementSize);
    void* block = ::operator new[](size);
    std::memset(block, 0, size);
    return block;
}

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
