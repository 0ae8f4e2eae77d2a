// Releasing, resetting, moving and assigning copies: what each leaves behind,
// and that a release gives back the one block that holds all of a copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "copy/deep_copy.h"
#include "tests/copy/allocation_tracker.h"
#include "tests/copy/copy_test_support.h"

namespace zuv::test {
namespace {

using vulkan::DeepCopy;

// Makes copies, then resets, moves or assigns them, and checks what is left in the structure and
// on the heap. The larger tests list every array, string and chained node a copy points to and
// hand the list to ExpectReleasedAsOneBlock, which checks that they fill one block and that
// ReleaseOrder sees just that block released. A piece left out of a list shows as a gap, so a
// change to a source structure needs the same change in its list. Pieces point into the copy and
// must be gathered before the reset. Structures embedded by value in the DeepCopy object are not
// in the block, only what they point to.
template <typename T>
std::vector<const void*> ReleaseOrder(DeepCopy<T>& copy) {
    // The log records only while it lives, so it is opened right before the reset and read before
    // it goes out of scope.
    ReleaseLog log;
    copy.Reset();
    return log.Released();
}

// The pieces fill one block exactly, and resetting the copy releases that
// block and nothing else.
template <typename T>
void ExpectReleasedAsOneBlock(DeepCopy<T>& copy, const std::vector<Piece>& pieces) {
    // Must come before the reset, as the pieces are compared with a block that is still live.
    EXPECT_EQ(PiecesFillOneBlock(pieces), std::vector<std::string>{});
    // std::less orders any two pointers, which the plain operator does not promise for unrelated
    // ones. The list must not be empty, or there would be no element to refer to.
    const Piece& lowest = *std::min_element(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
        return std::less<const void*>()(a.at, b.at);
    });
    EXPECT_EQ(ReleaseOrder(copy), std::vector<const void*>{lowest.at});
}

TEST(CopyLifetime, ResetReleasesEverythingAndZeroes) {
    const char* layers[1] = {"VK_LAYER_a"};
    const VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, nullptr, 1, layers, 0, nullptr};
    const size_t live = LiveBlocks();
    DeepCopy<VkInstanceCreateInfo> copy(&info);
    // The pointer array and the layer name share one block.
    EXPECT_EQ(LiveBlocks(), live + 1);
    copy.Reset();
    EXPECT_TRUE(AllZeroBytes(copy.Get()));
    EXPECT_EQ(LiveBlocks(), live);
    // A reset copy owns nothing, so a second reset must not release the block again.
    copy.Reset();
    EXPECT_TRUE(AllZeroBytes(copy.Get()));

    // A type without sType, chain or pointers. A default copy starts in the same all-zero state
    // that a reset leaves.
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
    // The source is the structure inside the copy itself. Releasing first would destroy the names
    // before they were read; the unchanged pointer shows that the block was kept.
    copy = copy.Get();
    EXPECT_EQ(copy.ppEnabledExtensionNames, names);
    EXPECT_STREQ(copy.ppEnabledExtensionNames[1], "two");

    info.enabledExtensionCount = 1;
    info.ppEnabledExtensionNames = second;
    copy = info;
    EXPECT_EQ(LiveBlocks(), live + 1);  // no block of the old contents is left
    EXPECT_STREQ(copy.ppEnabledExtensionNames[0], "three");

    // Copying a copy gives it a block of its own, so the two can be released independently.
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
    // The copy itself takes the values of first, mask 1, and its block holds second and third.
    DeepCopy<VkMemoryBarrier> copy(&first);
    // The source lies in the very block this assignment gives up, so the new contents must be
    // complete before the old block is released.
    copy = *static_cast<const VkMemoryBarrier*>(copy.pNext);
    // The former chain node is now the structure itself, mask 2, with only third, mask 3, left
    // behind it.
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
    // Saves the raw bytes, the chain pointer among them, so that the comparisons below show the
    // same block being passed on and not an equal one being made.
    std::memcpy(bytes, &source.Get(), sizeof bytes);

    const size_t allocations = AllocationCount();
    DeepCopy<VkMemoryBarrier> moved(std::move(source));
    EXPECT_EQ(AllocationCount(), allocations);
    EXPECT_EQ(std::memcmp(&moved.Get(), bytes, sizeof bytes), 0);
    // Reading the moved-from object is intended: it must be all zero, or both objects would own
    // the block.
    EXPECT_TRUE(AllZeroBytes(source.Get()));
    // Resetting the moved-from object may release nothing, since the block now belongs to moved.
    EXPECT_TRUE(ReleaseOrder(source).empty());

    DeepCopy<VkMemoryBarrier> assigned;
    assigned = std::move(moved);
    EXPECT_EQ(std::memcmp(&assigned.Get(), bytes, sizeof bytes), 0);
    EXPECT_TRUE(AllZeroBytes(moved.Get()));

    // A growing vector moves its copies; only its own storage is allocated.
    std::vector<DeepCopy<VkMemoryBarrier>> copies;
    // Room for one element, so that the push_back below has to grow the vector.
    copies.reserve(1);
    copies.emplace_back(&top);
    const void* chain = copies[0].pNext;
    const size_t before = AllocationCount();
    copies.push_back(std::move(assigned));
    // A vector moves its elements while growing only if their move constructor is noexcept;
    // otherwise it copies them. A copy would allocate another chain and change the pointer checked
    // next.
    EXPECT_EQ(AllocationCount(), before + 1);
    EXPECT_EQ(copies[0].pNext, chain);
}

// Memory of the test's own: blocks from a fixed buffer, and a log of what
// comes back.
class BufferMemory final : public vulkan::CopyAllocator {
public:
    BufferMemory() {
        taken.reserve(4);  // so that the log allocates nothing while it is used
        released.reserve(4);
    }
    void* Allocate(size_t size) override {
        // The subtraction cannot wrap: used_ goes up in steps of 16 and the buffer size is a
        // multiple of 16, so a request that fits still fits once rounded up.
        if (size > sizeof buffer_ - used_) throw std::bad_alloc();
        void* block = buffer_ + used_;
        // Rounds up to a multiple of 16, so 20 bytes take 32 and the next block starts aligned
        // too.
        used_ += (size + 15) / 16 * 16;
        taken.push_back(block);
        return block;
    }
    // Only logs the block. Its space is not used again, so used_ never goes down.
    void Release(void* block) noexcept override { released.push_back(block); }

    std::vector<const void*> taken;
    std::vector<const void*> released;

private:
    // The aligned start and the rounding in Allocate together put each block on a 16-byte
    // boundary.
    alignas(16) unsigned char buffer_[1024];
    size_t used_ = 0;
};

TEST(CopyLifetime, AnOwnersMemoryGivesTheBlockAndTakesItBack) {
    const char* extensions[2] = {"one", "two"};
    const VkPhysicalDeviceVulkan12Features chain{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    const VkInstanceCreateInfo info{
        VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, &chain, 0, nullptr, 0, nullptr, 2, extensions};
    BufferMemory memory;
    const size_t allocations = AllocationCount();
    DeepCopy<VkInstanceCreateInfo> copy(&info, {}, memory);
    // Nothing may come from operator new, which the log vectors leave alone as well because their
    // room is reserved.
    EXPECT_EQ(AllocationCount(), allocations);
    ASSERT_EQ(memory.taken.size(), 1u);
    // The chain node is the first piece in the block, so its address is the block's own.
    EXPECT_EQ(copy.pNext, memory.taken[0]);
    EXPECT_EQ(static_cast<const VkBaseInStructure*>(copy.pNext)->sType, chain.sType);
    EXPECT_STREQ(copy.ppEnabledExtensionNames[1], "two");

    // The reset must be given the memory the block came from. Afterwards the copy is all zero and
    // has nothing left to release.
    copy.Reset(memory);
    EXPECT_EQ(memory.released, memory.taken);
    EXPECT_TRUE(AllZeroBytes(copy.Get()));

    // A memory that fails leaves the copy all zero.
    const std::vector<const char*> many(200, "a name too long for what is left of the buffer");
    const VkInstanceCreateInfo large{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr,    0, nullptr, 0, nullptr,
                                     static_cast<uint32_t>(many.size()),     many.data()};
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_THROW((DeepCopy<VkInstanceCreateInfo>{&large, {}, memory}), std::bad_alloc);
    // Allocate throws before it logs, so the block of the first copy is still the only entry.
    EXPECT_EQ(memory.taken.size(), 1u);
}

TEST(CopyLifetime, DeviceCreateInfoReleasesTheBlockHoldingItsChainsArraysAndStrings) {
    // Both queues use this array, with counts 2 and 1, so the copy holds two arrays of 8 and 4
    // bytes.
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
    const VkDeviceQueueCreateInfo* q = copy.pQueueCreateInfos;
    // The list may be in any order. Padding between pieces is accepted only as far as the next
    // piece's alignment asks for it, for example after the 6 bytes of "layer". The second queue
    // has no chain and so adds no node.
    ExpectReleasedAsOneBlock(copy,
                             {PieceOf(static_cast<const VkPhysicalDeviceVulkan12Features*>(copy.pNext)), PieceOf(q, 2),
                              PieceOf(static_cast<const VkPhysicalDeviceVulkan11Features*>(q[0].pNext)),
                              PieceOf(q[0].pQueuePriorities, 2), PieceOf(q[1].pQueuePriorities, 1),
                              PieceOf(copy.ppEnabledLayerNames, 1), StringPiece(copy.ppEnabledLayerNames[0]),
                              PieceOf(copy.ppEnabledExtensionNames, 2), StringPiece(copy.ppEnabledExtensionNames[0]),
                              StringPiece(copy.ppEnabledExtensionNames[1]), PieceOf(copy.pEnabledFeatures)});
}

TEST(CopyLifetime, PipelinesReleaseTheBlockHoldingTheirStagesAndStates) {
    // One constant of 4 bytes at offset 0, which matches the size of value.
    const VkSpecializationMapEntry entries[1] = {{0, 0, 4}};
    const uint32_t value = 7;
    const VkSpecializationInfo specialization{1, entries, sizeof value, &value};
    VkPipelineShaderStageRequiredSubgroupSizeCreateInfoEXT stageChain{
        VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO_EXT};
    // Used twice: embedded by value in the compute pipeline and as an array element in the
    // graphics pipeline.
    const VkPipelineShaderStageCreateInfo stage{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                                                &stageChain,
                                                0,
                                                VK_SHADER_STAGE_COMPUTE_BIT,
                                                FakeHandle<VkShaderModule>(1),
                                                "main",
                                                &specialization};
    const VkComputePipelineCreateInfo compute{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO, nullptr, 0, stage};
    DeepCopy<VkComputePipelineCreateInfo> computeCopy(&compute);
    // This stage is part of the structure in the DeepCopy object, so it is no piece itself; only
    // what it points to is listed.
    const VkPipelineShaderStageCreateInfo& embedded = computeCopy.stage;
    using SubgroupSize = VkPipelineShaderStageRequiredSubgroupSizeCreateInfoEXT;
    // The specialization data has no type to take an alignment from, so its piece is written out:
    // 4 bytes, expected at an alignment of 8.
    ExpectReleasedAsOneBlock(computeCopy, {PieceOf(static_cast<const SubgroupSize*>(embedded.pNext)),
                                           StringPiece(embedded.pName),
                                           PieceOf(embedded.pSpecializationInfo),
                                           PieceOf(embedded.pSpecializationInfo->pMapEntries),
                                           {embedded.pSpecializationInfo->pData, sizeof value, 8}});

    const VkViewport viewport{};
    // One viewport and no scissors, so this state adds two pieces, itself and its viewport array.
    const VkPipelineViewportStateCreateInfo viewportState{
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO, nullptr, 0, 1, &viewport, 0, nullptr};
    const VkPipelineRasterizationStateCreateInfo rasterization{
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    const VkDynamicState dynamicStates[1] = {VK_DYNAMIC_STATE_LINE_WIDTH};
    const VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO, nullptr, 0, 1,
                                                   dynamicStates};
    // The states not set below stay null and add no pieces.
    VkGraphicsPipelineCreateInfo graphics{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    graphics.stageCount = 1;
    graphics.pStages = &stage;
    graphics.pViewportState = &viewportState;
    graphics.pRasterizationState = &rasterization;
    graphics.pDynamicState = &dynamic;
    DeepCopy<VkGraphicsPipelineCreateInfo> copy(&graphics);
    const VkPipelineShaderStageCreateInfo& first = copy.pStages[0];
    // Unlike the compute case the stages are an array in the block, so the array is listed along
    // with all that its one element points to.
    ExpectReleasedAsOneBlock(copy, {PieceOf(copy.pStages),
                                    PieceOf(static_cast<const SubgroupSize*>(first.pNext)),
                                    StringPiece(first.pName),
                                    PieceOf(first.pSpecializationInfo),
                                    PieceOf(first.pSpecializationInfo->pMapEntries),
                                    {first.pSpecializationInfo->pData, sizeof value, 8},
                                    PieceOf(copy.pViewportState),
                                    PieceOf(copy.pViewportState->pViewports),
                                    PieceOf(copy.pRasterizationState),
                                    PieceOf(copy.pDynamicState),
                                    PieceOf(copy.pDynamicState->pDynamicStates)});
}

TEST(CopyLifetime, RenderPassReleasesTheBlockHoldingReferencesWithTheirChains) {
    // All five references share this node, but the copy gives each its own, so the list below has
    // five stencil pieces.
    const VkAttachmentReferenceStencilLayout stencil{VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_STENCIL_LAYOUT};
    const VkAttachmentReference2 colors[2] = {{VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, &stencil, 0},
                                              {VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, &stencil, 1}};
    const VkAttachmentReference2 resolves[2] = {{VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, &stencil, 2},
                                                {VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, &stencil, 3}};
    const VkAttachmentReference2 depth{VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, &stencil, 4};
    VkSubpassDescription2 subpass{VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_2};
    // One count covers both the color and the resolve array, so each is copied with 2 elements.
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
    // Takes the node chained to a copied reference, so it must be called while the copy still
    // holds its block.
    auto stencilOf = [](const VkAttachmentReference2& reference) {
        return PieceOf(static_cast<const VkAttachmentReferenceStencilLayout*>(reference.pNext));
    };
    ExpectReleasedAsOneBlock(
        copy,
        {PieceOf(copy.pAttachments), PieceOf(copy.pSubpasses), PieceOf(s.pColorAttachments, 2),
         stencilOf(s.pColorAttachments[0]), stencilOf(s.pColorAttachments[1]), PieceOf(s.pResolveAttachments, 2),
         stencilOf(s.pResolveAttachments[0]), stencilOf(s.pResolveAttachments[1]), PieceOf(s.pDepthStencilAttachment),
         stencilOf(*s.pDepthStencilAttachment), PieceOf(copy.pCorrelatedViewMasks)});
}

TEST(CopyLifetime, EmbeddedStructuresKeepTheirPiecesInTheBlockOfTheirCopy) {
    const VkSampleLocationEXT locations[2] = {{0.25f, 0.25f}, {0.75f, 0.75f}};
    const VkMemoryBarrier node{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    const VkSampleLocationsInfoEXT info{
        VK_STRUCTURE_TYPE_SAMPLE_LOCATIONS_INFO_EXT, &node, VK_SAMPLE_COUNT_2_BIT, {1, 1}, 2, locations};
    // The same info is embedded three times, twice here and once in the subpass, and each takes
    // its own node and locations: six pieces besides the two arrays.
    const VkAttachmentSampleLocationsEXT attachments[2] = {{0, info}, {1, info}};
    const VkSubpassSampleLocationsEXT subpasses[1] = {{0, info}};
    const VkRenderPassSampleLocationsBeginInfoEXT begin{
        VK_STRUCTURE_TYPE_RENDER_PASS_SAMPLE_LOCATIONS_BEGIN_INFO_EXT, nullptr, 2, attachments, 1, subpasses};
    DeepCopy<VkRenderPassSampleLocationsBeginInfoEXT> copy(&begin);
    // Refers to the pointer member of the copy, which the reset sets to null, so it is used only
    // before that.
    const auto& a = copy.pAttachmentInitialSampleLocations;
    const auto& p = copy.pPostSubpassSampleLocations;
    // The info lies inside an array element that is already listed, so only its chain node and its
    // locations are added.
    auto piecesOf = [](const VkSampleLocationsInfoEXT& info) {
        return std::vector<Piece>{PieceOf(static_cast<const VkMemoryBarrier*>(info.pNext)),
                                  PieceOf(info.pSampleLocations, 2)};
    };
    std::vector<Piece> pieces = {PieceOf(a, 2), PieceOf(p, 1)};
    for (const VkSampleLocationsInfoEXT* info :
         {&a[0].sampleLocationsInfo, &a[1].sampleLocationsInfo, &p[0].sampleLocationsInfo}) {
        for (const Piece& piece : piecesOf(*info)) pieces.push_back(piece);
    }
    ExpectReleasedAsOneBlock(copy, pieces);

    VkDisplayProperties2KHR display{VK_STRUCTURE_TYPE_DISPLAY_PROPERTIES_2_KHR};
    // The string hangs on a structure embedded in a chained node, so copying the node's bytes
    // alone would leave it pointing at the source.
    display.displayProperties.displayName = "monitor";
    const VkDisplayPlaneProperties2KHR top{VK_STRUCTURE_TYPE_DISPLAY_PLANE_PROPERTIES_2_KHR, &display};
    DeepCopy<VkDisplayPlaneProperties2KHR> chained(&top);
    const auto* node2 = static_cast<const VkDisplayProperties2KHR*>(chained.pNext);
    EXPECT_STREQ(node2->displayProperties.displayName, "monitor");
    // The node and the 8 bytes of "monitor" with its terminator make up the whole block.
    ExpectReleasedAsOneBlock(chained, {PieceOf(node2), StringPiece(node2->displayProperties.displayName)});
}

}  // namespace
}  // namespace zuv::test
