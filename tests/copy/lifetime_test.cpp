// Releasing, resetting, moving and assigning copies: what each leaves behind
// and the order in which a copy's blocks are released.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "copy/deep_copy.h"
#include "tests/copy/allocation_tracker.h"
#include "tests/copy/copy_test_support.h"

namespace zuv::test {
namespace {

using vulkan::DeepCopy;

template <typename T>
std::vector<const void*> ReleaseOrder(DeepCopy<T>& copy) {
    ReleaseLog log;
    copy.Reset();
    return log.Released();
}

TEST(CopyLifetime, ResetReleasesEverythingAndZeroes) {
    const char* layers[1] = {"VK_LAYER_a"};
    const VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, nullptr, 1, layers, 0, nullptr};
    const size_t live = LiveBlocks();
    DeepCopy<VkInstanceCreateInfo> copy(&info);
    EXPECT_EQ(LiveBlocks(), live + 2);
    copy.Reset();
    EXPECT_TRUE(AllZeroBytes(copy.Get()));
    EXPECT_EQ(LiveBlocks(), live);
    copy.Reset();
    EXPECT_TRUE(AllZeroBytes(copy.Get()));

    DeepCopy<VkViewport> empty;
    EXPECT_TRUE(AllZeroBytes(empty.Get()));
    empty.Reset();
    EXPECT_TRUE(AllZeroBytes(empty.Get()));
}

TEST(CopyLifetime, AssignmentReplacesTheContentsAndSelfAssignmentKeepsThem) {
    const char* first[2] = {"one", "two"};
    const char* second[1] = {"three"};
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, nullptr, 0, nullptr, 2, first};
    const size_t live = LiveBlocks();
    DeepCopy<VkInstanceCreateInfo> copy(&info);
    const auto* names = copy.ppEnabledExtensionNames;
    copy = copy.Get();
    EXPECT_EQ(copy.ppEnabledExtensionNames, names);
    EXPECT_STREQ(copy.ppEnabledExtensionNames[1], "two");

    info.enabledExtensionCount = 1;
    info.ppEnabledExtensionNames = second;
    copy = info;
    EXPECT_EQ(LiveBlocks(), live + 2);  // no block of the old contents is left
    EXPECT_STREQ(copy.ppEnabledExtensionNames[0], "three");

    const DeepCopy<VkInstanceCreateInfo> other(copy);
    EXPECT_NE(other.ppEnabledExtensionNames, copy.ppEnabledExtensionNames);
    EXPECT_STREQ(other.ppEnabledExtensionNames[0], "three");
}

TEST(CopyLifetime, AssignmentFromInsideTheCopyBuildsBeforeItReleases) {
    // The copy's second chain node is a structure of the copy's own type.
    const VkMemoryBarrier third{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, 3, 3};
    const VkMemoryBarrier second{VK_STRUCTURE_TYPE_MEMORY_BARRIER, &third, 2, 2};
    const VkMemoryBarrier first{VK_STRUCTURE_TYPE_MEMORY_BARRIER, &second, 1, 1};
    const size_t live = LiveBlocks();
    DeepCopy<VkMemoryBarrier> copy(&first);
    copy = *static_cast<const VkMemoryBarrier*>(copy.pNext);
    EXPECT_EQ(copy.srcAccessMask, 2u);
    ASSERT_EQ(Nodes(copy.pNext).size(), 1u);
    EXPECT_EQ(static_cast<const VkMemoryBarrier*>(copy.pNext)->srcAccessMask, 3u);
    EXPECT_EQ(LiveBlocks(), live + 1);  // the old nodes are gone
}

TEST(CopyLifetime, MovingPassesOwnershipWithoutCopying) {
    const VkMemoryBarrier node{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    const VkMemoryBarrier top{VK_STRUCTURE_TYPE_MEMORY_BARRIER, &node, 1, 2};
    DeepCopy<VkMemoryBarrier> source(&top);
    unsigned char bytes[sizeof(VkMemoryBarrier)];
    std::memcpy(bytes, &source.Get(), sizeof bytes);

    const size_t allocations = AllocationCount();
    DeepCopy<VkMemoryBarrier> moved(std::move(source));
    EXPECT_EQ(AllocationCount(), allocations);
    EXPECT_EQ(std::memcmp(&moved.Get(), bytes, sizeof bytes), 0);
    EXPECT_TRUE(AllZeroBytes(source.Get()));
    EXPECT_TRUE(ReleaseOrder(source).empty());

    DeepCopy<VkMemoryBarrier> assigned;
    assigned = std::move(moved);
    EXPECT_EQ(std::memcmp(&assigned.Get(), bytes, sizeof bytes), 0);
    EXPECT_TRUE(AllZeroBytes(moved.Get()));

    // A growing vector moves its copies; only its own storage is allocated.
    std::vector<DeepCopy<VkMemoryBarrier>> copies;
    copies.reserve(1);
    copies.emplace_back(&top);
    const void* chain = copies[0].pNext;
    const size_t before = AllocationCount();
    copies.push_back(std::move(assigned));
    EXPECT_EQ(AllocationCount(), before + 1);
    EXPECT_EQ(copies[0].pNext, chain);
}

TEST(CopyLifetime, DeviceCreateInfoReleasesInDeclarationOrderChainsFirst) {
    const float priorities[2] = {1.0f, 0.5f};
    VkPhysicalDeviceVulkan11Features queueChain{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
    const VkDeviceQueueCreateInfo queues[2] = {
        {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, &queueChain, 0, 0, 2, priorities},
        {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 1, 1, priorities}};
    const char* layers[1] = {"layer"};
    const char* extensions[2] = {"one", "two"};
    const VkPhysicalDeviceFeatures features{};
    VkPhysicalDeviceVulkan12Features chain{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    const VkDeviceCreateInfo info{
        VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &chain, 0, 2, queues, 1, layers, 2, extensions, &features};
    DeepCopy<VkDeviceCreateInfo> copy(&info);
    const std::vector<const void*> expected = {copy.pNext,
                                               copy.pQueueCreateInfos[0].pNext,
                                               copy.pQueueCreateInfos[0].pQueuePriorities,
                                               copy.pQueueCreateInfos[1].pQueuePriorities,
                                               copy.pQueueCreateInfos,
                                               copy.ppEnabledLayerNames[0],
                                               copy.ppEnabledLayerNames,
                                               copy.ppEnabledExtensionNames[0],
                                               copy.ppEnabledExtensionNames[1],
                                               copy.ppEnabledExtensionNames,
                                               copy.pEnabledFeatures};
    EXPECT_EQ(ReleaseOrder(copy), expected);
}

TEST(CopyLifetime, PipelineReleasesEachStageThenTheStates) {
    const VkSpecializationMapEntry entries[1] = {{0, 0, 4}};
    const uint32_t value = 7;
    const VkSpecializationInfo specialization{1, entries, sizeof value, &value};
    VkPipelineShaderStageRequiredSubgroupSizeCreateInfoEXT stageChain{
        VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO_EXT};
    const VkPipelineShaderStageCreateInfo stage{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                                                &stageChain,
                                                0,
                                                VK_SHADER_STAGE_COMPUTE_BIT,
                                                FakeHandle<VkShaderModule>(1),
                                                "main",
                                                &specialization};
    const VkComputePipelineCreateInfo compute{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO, nullptr, 0, stage};
    DeepCopy<VkComputePipelineCreateInfo> computeCopy(&compute);
    const VkPipelineShaderStageCreateInfo& embedded = computeCopy.stage;
    {
        const std::vector<const void*> expected = {embedded.pNext, embedded.pName,
                                                   embedded.pSpecializationInfo->pMapEntries,
                                                   embedded.pSpecializationInfo->pData, embedded.pSpecializationInfo};
        EXPECT_EQ(ReleaseOrder(computeCopy), expected);
    }

    const VkViewport viewport{};
    const VkPipelineViewportStateCreateInfo viewportState{
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO, nullptr, 0, 1, &viewport, 0, nullptr};
    const VkPipelineRasterizationStateCreateInfo rasterization{
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    const VkDynamicState dynamicStates[1] = {VK_DYNAMIC_STATE_LINE_WIDTH};
    const VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO, nullptr, 0, 1,
                                                   dynamicStates};
    VkGraphicsPipelineCreateInfo graphics{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    graphics.stageCount = 1;
    graphics.pStages = &stage;
    graphics.pViewportState = &viewportState;
    graphics.pRasterizationState = &rasterization;
    graphics.pDynamicState = &dynamic;
    DeepCopy<VkGraphicsPipelineCreateInfo> copy(&graphics);
    const VkPipelineShaderStageCreateInfo& first = copy.pStages[0];
    {
        const std::vector<const void*> expected = {first.pNext,
                                                   first.pName,
                                                   first.pSpecializationInfo->pMapEntries,
                                                   first.pSpecializationInfo->pData,
                                                   first.pSpecializationInfo,
                                                   copy.pStages,
                                                   copy.pViewportState->pViewports,
                                                   copy.pViewportState,
                                                   copy.pRasterizationState,
                                                   copy.pDynamicState->pDynamicStates,
                                                   copy.pDynamicState};
        EXPECT_EQ(ReleaseOrder(copy), expected);
    }
}

TEST(CopyLifetime, RenderPassReleasesReferencesWithTheirChains) {
    const VkAttachmentReferenceStencilLayout stencil{VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_STENCIL_LAYOUT};
    const VkAttachmentReference2 colors[2] = {{VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, &stencil, 0},
                                              {VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, &stencil, 1}};
    const VkAttachmentReference2 resolves[2] = {{VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, &stencil, 2},
                                                {VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, &stencil, 3}};
    const VkAttachmentReference2 depth{VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, &stencil, 4};
    VkSubpassDescription2 subpass{VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_2};
    subpass.colorAttachmentCount = 2;
    subpass.pColorAttachments = colors;
    subpass.pResolveAttachments = resolves;
    subpass.pDepthStencilAttachment = &depth;
    const VkAttachmentDescription2 attachment{VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_2};
    const uint32_t masks[1] = {3};
    VkRenderPassCreateInfo2 info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2};
    info.attachmentCount = 1;
    info.pAttachments = &attachment;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    info.correlatedViewMaskCount = 1;
    info.pCorrelatedViewMasks = masks;
    DeepCopy<VkRenderPassCreateInfo2> copy(&info);
    const VkSubpassDescription2& s = copy.pSubpasses[0];
    {
        const std::vector<const void*> expected = {
            copy.pAttachments,     s.pColorAttachments[0].pNext,     s.pColorAttachments[1].pNext,
            s.pColorAttachments,   s.pResolveAttachments[0].pNext,   s.pResolveAttachments[1].pNext,
            s.pResolveAttachments, s.pDepthStencilAttachment->pNext, s.pDepthStencilAttachment,
            copy.pSubpasses,       copy.pCorrelatedViewMasks};
        EXPECT_EQ(ReleaseOrder(copy), expected);
    }
}

TEST(CopyLifetime, EmbeddedStructuresReleaseInPlace) {
    const VkSampleLocationEXT locations[2] = {{0.25f, 0.25f}, {0.75f, 0.75f}};
    const VkMemoryBarrier node{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    const VkSampleLocationsInfoEXT info{
        VK_STRUCTURE_TYPE_SAMPLE_LOCATIONS_INFO_EXT, &node, VK_SAMPLE_COUNT_2_BIT, {1, 1}, 2, locations};
    const VkAttachmentSampleLocationsEXT attachments[2] = {{0, info}, {1, info}};
    const VkSubpassSampleLocationsEXT subpasses[1] = {{0, info}};
    const VkRenderPassSampleLocationsBeginInfoEXT begin{
        VK_STRUCTURE_TYPE_RENDER_PASS_SAMPLE_LOCATIONS_BEGIN_INFO_EXT, nullptr, 2, attachments, 1, subpasses};
    DeepCopy<VkRenderPassSampleLocationsBeginInfoEXT> copy(&begin);
    const auto& a = copy.pAttachmentInitialSampleLocations;
    const auto& p = copy.pPostSubpassSampleLocations;
    {
        const std::vector<const void*> expected = {a[0].sampleLocationsInfo.pNext,
                                                   a[0].sampleLocationsInfo.pSampleLocations,
                                                   a[1].sampleLocationsInfo.pNext,
                                                   a[1].sampleLocationsInfo.pSampleLocations,
                                                   a,
                                                   p[0].sampleLocationsInfo.pNext,
                                                   p[0].sampleLocationsInfo.pSampleLocations,
                                                   p};
        EXPECT_EQ(ReleaseOrder(copy), expected);
    }

    VkDisplayProperties2KHR display{VK_STRUCTURE_TYPE_DISPLAY_PROPERTIES_2_KHR};
    display.displayProperties.displayName = "monitor";
    const VkDisplayPlaneProperties2KHR top{VK_STRUCTURE_TYPE_DISPLAY_PLANE_PROPERTIES_2_KHR, &display};
    DeepCopy<VkDisplayPlaneProperties2KHR> chained(&top);
    const auto* node2 = static_cast<const VkDisplayProperties2KHR*>(chained.pNext);
    EXPECT_STREQ(node2->displayProperties.displayName, "monitor");
    {
        const std::vector<const void*> expected = {node2->displayProperties.displayName, node2};
        EXPECT_EQ(ReleaseOrder(chained), expected);
    }
}

}  // namespace
}  // namespace zuv::test
