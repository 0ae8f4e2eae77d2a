#include "copy/copy_helpers.h"

#include <limits>
#include <new>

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

void* TakeBlock(const Measure& measure, CopyMemory& memory) {
    const uint64_t bytes = measure.Bytes();
    if (bytes == 0) return nullptr;
    // Beyond this no allocator can meet the request (and some abort on it).
    if (bytes > static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max())) throw std::bad_alloc();
    return memory.Allocate(static_cast<size_t>(bytes));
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

namespace zuv::vulkan {

namespace {

class Heap final : public CopyMemory {
public:
    void* Allocate(size_t size) override { return ::operator new(size); }
    void Release(void* block) noexcept override { ::operator delete(block); }
};

}  // namespace

CopyMemory& HeapMemory() noexcept {
    static Heap heap;  // stateless: shared by every thread
    return heap;
}

}  // namespace zuv::vulkan
