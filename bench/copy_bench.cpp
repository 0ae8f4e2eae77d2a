// Deep copy and release of typical structures, against a plain memcpy of the
// top level as the floor. Each group reports its allocations per copy. The
// chain groups set the copy and the walk of a straight chain against the same
// loops without the check for a chain that loops back.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "copy/deep_copy.h"
#include "copy/tagged_struct.h"

// The program's allocations are counted per thread, so that the copy
// benchmarks can report theirs; otherwise they behave as the default ones.
namespace {
// Times deep copies of Vulkan structures that point into their own object, and copies and walks of
// pNext chains of 2, 8 and 32 nodes. The replaced global operator new raises this counter, and the
// structure benchmarks read it before and after their loop to get the allocations per copy. The
// chain benchmarks take the function under test as a template argument, so both variants run in
// the same loop. Everything is registered by a static initializer, and within each group the
// baseline is registered first.
thread_local uint64_t allocations = 0;

// A size of 0 becomes 1 because malloc(0) may return null, which would be taken for a failure
// here, while operator new has to return a non-null pointer. A failed request is counted too,
// since the counter is raised first.
void* Allocate(size_t size) {
    ++allocations;
    if (void* block = std::malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}
}  // namespace

// The new and delete forms are replaced together: blocks come from malloc, so each delete has to
// hand them to free. The forms that take an alignment are not replaced, so allocations made
// through them are not counted.
void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }

namespace {

using zuv::vulkan::DeepCopy;

// Copies bytes instead of casting because a non-dispatchable handle is a pointer on 64-bit
// platforms and a plain integer on others. The handle type must not be larger than 8 bytes.
template <typename Handle>
Handle FakeHandle(uint64_t value) {
    Handle handle;
    std::memcpy(&handle, &value, sizeof handle);
    return handle;
}

// A graphics pipeline with a vertex and a fragment stage, specialization
// constants and every state structure.
struct GraphicsPipeline {
    // Constant 0 takes bytes 0 to 3 of the data and constant 1 bytes 4 to 7, which matches the two
    // uint32_t values that follow.
    VkSpecializationMapEntry entries[2] = {{0, 0, 4}, {1, 4, 4}};
    uint32_t constants[2] = {16, 1};
    VkSpecializationInfo specialization{2, entries, sizeof constants, constants};
    // Both stages point at the same specialization info, so its entries and data are reachable
    // twice from one create info.
    VkPipelineShaderStageCreateInfo stages[2] = {
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT,
         FakeHandle<VkShaderModule>(1), "main", &specialization},
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT,
         FakeHandle<VkShaderModule>(2), "main", &specialization}};
    VkVertexInputBindingDescription binding{0, 32, VK_VERTEX_INPUT_RATE_VERTEX};
    // The offsets follow from the format sizes: 12 bytes, then 8 at offset 12, then 4 at offset
    // 20. They end at byte 24, within the 32-byte stride of the binding.
    VkVertexInputAttributeDescription attributes[3] = {{0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0},
                                                       {1, 0, VK_FORMAT_R32G32_SFLOAT, 12},
                                                       {2, 0, VK_FORMAT_R8G8B8A8_UNORM, 20}};
    VkPipelineVertexInputStateCreateInfo vertexInput{
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO, nullptr, 0, 1, &binding, 3, attributes};
    VkPipelineInputAssemblyStateCreateInfo inputAssembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO,
                                                         nullptr, 0, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_FALSE};
    VkPipelineTessellationStateCreateInfo tessellation{VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO};
    VkViewport viewport{0, 0, 1920, 1080, 0, 1};
    VkRect2D scissor{{0, 0}, {1920, 1080}};
    VkPipelineViewportStateCreateInfo viewportState{
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO, nullptr, 0, 1, &viewport, 1, &scissor};
    VkPipelineRasterizationStateCreateInfo rasterization{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    // One word is enough: Vulkan reads one 32-bit mask word for every 32 samples, rounded up, and
    // the state below asks for 4 samples.
    VkSampleMask sampleMask = 0xFFFFFFFFu;
    VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO,
                                                     nullptr,
                                                     0,
                                                     VK_SAMPLE_COUNT_4_BIT,
                                                     VK_FALSE,
                                                     0,
                                                     &sampleMask};
    VkPipelineDepthStencilStateCreateInfo depthStencil{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    VkPipelineColorBlendAttachmentState blend{VK_FALSE};
    VkPipelineColorBlendStateCreateInfo colorBlend{
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO, nullptr, 0, VK_FALSE, VK_LOGIC_OP_COPY, 1, &blend};
    // Viewport and scissor are not among the dynamic states, so the pointers to them in
    // viewportState count as used.
    VkDynamicState dynamicStates[2] = {VK_DYNAMIC_STATE_LINE_WIDTH, VK_DYNAMIC_STATE_DEPTH_BIAS};
    VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO, nullptr, 0, 2,
                                             dynamicStates};
    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};

    // Once built, the object must stay where it is: info and the state structures hold addresses
    // of its own members, and a member-wise copy would still point into the source object.
    GraphicsPipeline() {
        rasterization.lineWidth = 1.0f;
        info.stageCount = 2;
        info.pStages = stages;
        info.pVertexInputState = &vertexInput;
        info.pInputAssemblyState = &inputAssembly;
        info.pTessellationState = &tessellation;  // no tessellation stage: left out of the copy
        info.pViewportState = &viewportState;
        info.pRasterizationState = &rasterization;
        info.pMultisampleState = &multisample;
        info.pDepthStencilState = &depthStencil;
        info.pColorBlendState = &colorBlend;
        info.pDynamicState = &dynamic;
        info.layout = FakeHandle<VkPipelineLayout>(3);
        info.renderPass = FakeHandle<VkRenderPass>(4);
    }
};

// A device with one queue, two extensions and three feature structures.
struct DeviceCreate {
    float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 1, &priority};
    const char* extensions[2] = {"VK_KHR_swapchain", "VK_KHR_dynamic_rendering"};
    VkPhysicalDeviceVulkan12Features vulkan12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceVulkan11Features vulkan11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES, &vulkan12};
    // The chain runs from info to features, then vulkan11, then vulkan12, whose pNext is null.
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &vulkan11};
    // The last field, pEnabledFeatures, stays null because Vulkan does not allow it together with
    // a VkPhysicalDeviceFeatures2 in the chain.
    VkDeviceCreateInfo info{
        VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &features, 0, 1, &queue, 0, nullptr, 2, extensions, nullptr};
};

// One write of eight combined image samplers. The handle values do not overlap: the sampler is 1,
// the views are 2 to 9 and the set is 10.
struct DescriptorWrite {
    VkDescriptorImageInfo images[8];
    VkWriteDescriptorSet info{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};

    DescriptorWrite() {
        for (uint64_t i = 0; i < 8; ++i) {
            images[i] = {FakeHandle<VkSampler>(1), FakeHandle<VkImageView>(i + 2),
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        }
        info.dstSet = FakeHandle<VkDescriptorSet>(10);
        info.descriptorCount = 8;
        // The type decides which of the three arrays of a descriptor write is read. For this one
        // it is pImageInfo, so the buffer and texel view pointers stay null.
        info.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        info.pImageInfo = images;
    }
};

// The clear values are a flat array of unions without pointers, so a deep copy has just one level
// to follow below the top structure.
struct RenderPassBegin {
    VkClearValue clears[4] = {};
    VkRenderPassBeginInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO,
                               nullptr,
                               FakeHandle<VkRenderPass>(1),
                               FakeHandle<VkFramebuffer>(2),
                               {{0, 0}, {1920, 1080}},
                               4,
                               clears};
};

// Built on the first call and then shared by all runs for that type. The static object gives the
// pointers inside it a fixed target, and callers fetch it before their timed loop, so its
// construction is not measured.
template <typename Source>
const Source& Instance() {
    static const Source source;
    return source;
}

template <typename Source>
void TopLevelMemcpy(benchmark::State& state) {
    const auto& source = Instance<Source>().info;
    using T = std::remove_const_t<std::remove_reference_t<decltype(source)>>;
    alignas(T) unsigned char target[sizeof(T)];
    for (auto _ : state) {
        // Taking the address here and clobbering memory below make the compiler assume that the
        // source may have changed, so the memcpy is neither moved out of the loop nor dropped.
        benchmark::DoNotOptimize(&source);
        std::memcpy(target, &source, sizeof(T));
        benchmark::DoNotOptimize(target);
        benchmark::ClobberMemory();
    }
    // A constant, since nothing in the loop allocates; it gives both rows of a group the same
    // column.
    state.counters["allocs/copy"] = 0;
}

template <typename Source>
void CopyAndRelease(benchmark::State& state) {
    const auto& source = Instance<Source>().info;
    using T = std::remove_const_t<std::remove_reference_t<decltype(source)>>;
    // Read after the source exists, so only the loop's allocations count. For example, 3000 more
    // allocations over 1000 iterations are reported as 3 per copy.
    const uint64_t before = allocations;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&source);
        // The copy goes out of scope at the end of each iteration, which puts its release inside
        // the timed span.
        DeepCopy<T> copy(&source);
        benchmark::DoNotOptimize(copy.pNext);
    }
    state.counters["allocs/copy"] = static_cast<double>(allocations - before) / static_cast<double>(state.iterations());
}

// The memcpy is registered first because the ratios printed after the run are relative to the
// first benchmark whose name has the same part before the slash.
template <typename Source>
void Register(const char* group) {
    benchmark::RegisterBenchmark((std::string(group) + "/top-level memcpy").c_str(), TopLevelMemcpy<Source>);
    benchmark::RegisterBenchmark((std::string(group) + "/deep copy and release").c_str(), CopyAndRelease<Source>);
}

// A straight chain of n nodes on a memory allocation: dedicated-allocation
// infos, which name handles, between priority infos, which do not.
struct Chain {
    // Both vectors get their final size in the constructor and are not resized afterwards, because
    // the pNext pointers lead into their storage.
    std::vector<VkMemoryDedicatedAllocateInfo> dedicated;
    std::vector<VkMemoryPriorityAllocateInfoEXT> priorities;
    const void* first = nullptr;

    explicit Chain(size_t n) : dedicated(n / 2), priorities(n - n / 2) {
        // Built from the last node to the first, so that the successor of each node already
        // exists. With n = 2, i = 1 fills dedicated[0] with a null pNext, then i = 0 fills
        // priorities[0], which points to it and becomes first. An odd count gives the extra node
        // to priorities, and n = 0 leaves first null.
        for (size_t i = n; i-- > 0;) {
            if (i % 2 == 0) {
                priorities[i / 2] = {VK_STRUCTURE_TYPE_MEMORY_PRIORITY_ALLOCATE_INFO_EXT, first, 0.5f};
                first = &priorities[i / 2];
            } else {
                // i + 1 keeps the image handle from being null.
                dedicated[i / 2] = {VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO, first, FakeHandle<VkImage>(i + 1),
                                    VK_NULL_HANDLE};
                first = &dedicated[i / 2];
            }
        }
    }
};

namespace detail = zuv::vulkan::detail;

// The chain copy and walk as they were before the loop check: both passes of
// the copy follow the chain to its end.
void* CloneUnchecked(const void* node, const zuv::vulkan::CopyContext& context) {
    // Both passes go through this helper, so they meet the same nodes in the same order and the
    // space measured fits what is carved. Nodes whose sType is not found are skipped.
    auto forEach = [node](auto&& copied) {
        for (auto* source = static_cast<const VkBaseInStructure*>(node); source != nullptr; source = source->pNext) {
            if (const detail::TaggedStructOps* ops = detail::FindTaggedStruct(source->sType)) copied(source, *ops);
        }
    };
    void* first = nullptr;
    // The first callback adds up the size of each node and the second clones the nodes into the
    // block obtained for that total. If no node is known, first stays null.
    detail::CopyInOneBlock(
        zuv::vulkan::HeapMemory::Instance(),
        [&](detail::Measure& measure) {
            forEach([&](const VkBaseInStructure* source, const detail::TaggedStructOps& ops) {
                ops.size(source, context, measure);
            });
        },
        [&](detail::Carver& carver) {
            VkBaseOutStructure* last = nullptr;
            forEach([&](const VkBaseInStructure* source, const detail::TaggedStructOps& ops) {
                auto* copy = static_cast<VkBaseOutStructure*>(ops.clone(source, context, carver));
                // Links the copies to each other, as the source's links would lead back into the
                // source chain and through skipped nodes. A known node, an unknown one and a
                // second known one become a chain of two.
                if (last != nullptr) {
                    last->pNext = copy;
                } else {
                    first = copy;
                }
                last = copy;
            });
        });
    return first;
}

// Drops the context; the parameter is there so that the function fits the template argument of
// ChainCopyAndRelease.
void* CloneChecked(const void* node, const zuv::vulkan::CopyContext&) { return zuv::vulkan::CloneTaggedStruct(node); }

// Returns the first node, starting with the given one, whose type has a visit function. ops is
// written only when such a node is found, so it must not be relied on after a null result.
const VkBaseInStructure* WalkedNode(const VkBaseInStructure* node, const detail::TaggedStructOps*& ops) {
    for (; node != nullptr; node = node->pNext) {
        const detail::TaggedStructOps* found = detail::FindTaggedStruct(node->sType);
        if (found != nullptr && found->visit != nullptr) {
            ops = found;
            return node;
        }
    }
    return nullptr;
}

// At most 32 walked nodes here: the short form of the backward walk.
void VisitUnchecked(const void* node, const zuv::vulkan::HandleVisitor& visitor,
                    const zuv::vulkan::CopyContext& context) {
    const detail::TaggedStructOps* ops = nullptr;
    const VkBaseInStructure* first = WalkedNode(static_cast<const VkBaseInStructure*>(node), ops);
    size_t count = 0;
    for (const VkBaseInStructure* walked = first; walked != nullptr; walked = WalkedNode(walked->pNext, ops)) ++count;
    // The arrays match the longest chain registered below, 32 nodes. A longer one could have more
    // walked nodes than fit, as count is not checked against the size.
    const VkBaseInStructure* nodes[32];
    const detail::TaggedStructOps* found[32];
    const VkBaseInStructure* at = first;
    for (size_t i = 0; i < count; ++i) {
        nodes[i] = at = WalkedNode(at, found[i]);
        at = at->pNext;
    }
    // The nodes link forward only, so they are collected first and then visited from the last to
    // the first.
    for (size_t i = count; i-- > 0;) found[i]->visit(nodes[i], visitor, context);
}

template <void* (*Clone)(const void*, const zuv::vulkan::CopyContext&)>
void ChainCopyAndRelease(benchmark::State& state) {
    const Chain chain(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        void* copy = Clone(chain.first, {});
        benchmark::DoNotOptimize(copy);
        zuv::vulkan::DestroyTaggedStruct(copy);
    }
}

// The visitor is built once, ahead of the loop. Adding up the handles makes each visit read them:
// with 8 nodes the image handles are 2, 4, 6 and 8, so one walk adds 20, and the null buffer
// handles add nothing.
template <void (*Visit)(const void*, const zuv::vulkan::HandleVisitor&, const zuv::vulkan::CopyContext&)>
void ChainWalk(benchmark::State& state) {
    const Chain chain(static_cast<size_t>(state.range(0)));
    uint64_t sum = 0;
    const zuv::vulkan::HandleVisitor visitor = [&](VkObjectType, const uint64_t& handle) { sum += handle; };
    for (auto _ : state) {
        Visit(chain.first, visitor, {});
        benchmark::DoNotOptimize(sum);
    }
}

// The node count is part of the group name, so each length is compared with its own unchecked
// variant and not with a chain of another length.
void RegisterChain(size_t nodes) {
    const std::string n = std::to_string(nodes);
    benchmark::RegisterBenchmark(("ChainCopy" + n + "/without loop check").c_str(), ChainCopyAndRelease<CloneUnchecked>)
        ->Arg(static_cast<int64_t>(nodes));
    benchmark::RegisterBenchmark(("ChainCopy" + n + "/as built").c_str(), ChainCopyAndRelease<CloneChecked>)
        ->Arg(static_cast<int64_t>(nodes));
    benchmark::RegisterBenchmark(("ChainWalk" + n + "/without loop check").c_str(), ChainWalk<VisitUnchecked>)
        ->Arg(static_cast<int64_t>(nodes));
    benchmark::RegisterBenchmark(("ChainWalk" + n + "/as built").c_str(), ChainWalk<detail::VisitChain>)
        ->Arg(static_cast<int64_t>(nodes));
}

// The initializer runs before main, so the benchmarks are known by the time the library runs them.
// The value itself only gives the lambda something to initialize.
const bool registered = [] {
    RegisterChain(2);
    RegisterChain(8);
    RegisterChain(32);
    Register<GraphicsPipeline>("CopyGraphicsPipelineCreateInfo");
    Register<DeviceCreate>("CopyDeviceCreateInfo");
    Register<DescriptorWrite>("CopyWriteDescriptorSet");
    Register<RenderPassBegin>("CopyRenderPassBeginInfo");
    return true;
}();

}  // namespace
