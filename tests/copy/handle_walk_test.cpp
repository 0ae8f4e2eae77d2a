// Handle walks: the order of reports, the empty callable, fixed arrays and
// counts, nested chains, and members a walk must not follow.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "copy/deep_copy.h"
#include "tests/copy/copy_test_support.h"

namespace zuv::test {
namespace {

using vulkan::DeepCopy;
using vulkan::HandleVisitor;

// Walks structures and chains and compares the handles reported, as pairs of type and value, with
// a list in the expected order. Chained nodes report from the last to the first, before the
// handles of the structure that owns the chain, and within a structure the reports follow its
// members. A null handle still gives a report, with value 0, so the expected lists have entries
// for members left unset. The handles are plain numbers from FakeHandle and are never passed to
// Vulkan. An empty callable does no harm until there is a handle to report.
TEST(HandleWalk, AnEmptyCallableFailsAtTheFirstReportOnly) {
    const HandleVisitor empty;
    const VkMemoryBarrier noHandles{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    EXPECT_NO_THROW(DeepCopy<VkMemoryBarrier>::VisitHandles(noHandles, empty));
    VkBufferMemoryBarrier oneHandle{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
    oneHandle.buffer = FakeHandle<VkBuffer>(5);
    EXPECT_THROW(DeepCopy<VkBufferMemoryBarrier>::VisitHandles(oneHandle, empty), std::bad_function_call);

    // What the callable throws passes through.
    const HandleVisitor throwing = [](VkObjectType, const uint64_t&) { throw std::runtime_error("from the visitor"); };
    EXPECT_THROW(DeepCopy<VkBufferMemoryBarrier>::VisitHandles(oneHandle, throwing), std::runtime_error);
}

TEST(HandleWalk, ReportsNullHandlesAndFixedArraysButNoMissingArrays) {
    // The members not named are zero, so the base pipeline handle is null and must appear as the
    // last report.
    VkComputePipelineCreateInfo compute{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    // The stage is embedded by value and stands before the layout, so its module is reported
    // first.
    compute.stage.module = FakeHandle<VkShaderModule>(1);
    compute.layout = FakeHandle<VkPipelineLayout>(2);
    EXPECT_EQ(Walk(compute), (std::vector<Reported>{{VK_OBJECT_TYPE_SHADER_MODULE, 1},
                                                    {VK_OBJECT_TYPE_PIPELINE_LAYOUT, 2},
                                                    {VK_OBJECT_TYPE_PIPELINE, 0}}));

    // The wait count is 3 but the array is null. A missing array yields no reports at all, not
    // three null handles, and must not be read.
    const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 3, nullptr, nullptr, 0, nullptr, 0, nullptr};
    EXPECT_TRUE(Walk(submit).empty());

    // All 32 devices of a group, whatever the count says.
    VkPhysicalDeviceGroupProperties group{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GROUP_PROPERTIES};
    group.physicalDeviceCount = 1;
    // VK_MAX_DEVICE_GROUP_SIZE is 32 and device i gets handle i + 1, so the last element must
    // report 32 although the count is 1.
    for (uint64_t i = 0; i < VK_MAX_DEVICE_GROUP_SIZE; ++i)
        group.physicalDevices[i] = FakeHandle<VkPhysicalDevice>(i + 1);
    const std::vector<Reported> reports = Walk(group);
    ASSERT_EQ(reports.size(), VK_MAX_DEVICE_GROUP_SIZE);
    EXPECT_EQ(reports[31], (Reported{VK_OBJECT_TYPE_PHYSICAL_DEVICE, 32}));
}

TEST(HandleWalk, ReportsTheChainDeepestNodeFirstThenTheOwner) {
    // Sits behind a node without handles, on a structure without handles, so both reports depend
    // on the walk going on through the node between.
    VkMemoryDedicatedAllocateInfo dedicated{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO, nullptr,
                                            FakeHandle<VkImage>(3), FakeHandle<VkBuffer>(4)};
    const VkExportMemoryAllocateInfo exported{VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO, &dedicated};
    const VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &exported, 256, 1};
    EXPECT_EQ(Walk(allocate), (std::vector<Reported>{{VK_OBJECT_TYPE_IMAGE, 3}, {VK_OBJECT_TYPE_BUFFER, 4}}));

    // B behind A, each with handles, on a structure with its own.
    const VkImageSwapchainCreateInfoKHR b{VK_STRUCTURE_TYPE_IMAGE_SWAPCHAIN_CREATE_INFO_KHR, nullptr,
                                          FakeHandle<VkSwapchainKHR>(7)};
    const VkMemoryDedicatedAllocateInfo a{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO, &b, FakeHandle<VkImage>(5),
                                          FakeHandle<VkBuffer>(6)};
    // The chain reads bind, a, b, so the handles come out as 7 from b, 5 and 6 from a, then 8 and
    // 9 from bind itself.
    VkBindImageMemoryInfo bind{VK_STRUCTURE_TYPE_BIND_IMAGE_MEMORY_INFO, &a, FakeHandle<VkImage>(8),
                               FakeHandle<VkDeviceMemory>(9), 0};
    const std::vector<Reported> ordered = {{VK_OBJECT_TYPE_SWAPCHAIN_KHR, 7},
                                           {VK_OBJECT_TYPE_IMAGE, 5},
                                           {VK_OBJECT_TYPE_BUFFER, 6},
                                           {VK_OBJECT_TYPE_IMAGE, 8},
                                           {VK_OBJECT_TYPE_DEVICE_MEMORY, 9}};
    EXPECT_EQ(Walk(bind), ordered);
    // The copy's chain keeps the order of the source, so walking it gives the same list. The
    // temporary copy lives until the walk has returned.
    EXPECT_EQ(Walk<VkBindImageMemoryInfo>(DeepCopy<VkBindImageMemoryInfo>(&bind)), ordered);
}

TEST(HandleWalk, PassesOverUnknownNodesAndPlaceholders) {
    // Nothing but the header, so a walk has only the type and the link to go by.
    struct ForeignNode {
        VkStructureType sType;
        const void* pNext;
    };
    const VkImageSwapchainCreateInfoKHR c{VK_STRUCTURE_TYPE_IMAGE_SWAPCHAIN_CREATE_INFO_KHR, nullptr,
                                          FakeHandle<VkSwapchainKHR>(3)};
    const ForeignNode link{VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO, &c};
    const VkMemoryDedicatedAllocateInfo a{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO, &link,
                                          FakeHandle<VkImage>(1), FakeHandle<VkBuffer>(2)};
    // The link adds no report, but the swapchain behind it must still come first.
    EXPECT_EQ(WalkChain(&a),
              (std::vector<Reported>{
                  {VK_OBJECT_TYPE_SWAPCHAIN_KHR, 3}, {VK_OBJECT_TYPE_IMAGE, 1}, {VK_OBJECT_TYPE_BUFFER, 2}}));

    // Nothing of a placeholder, which no chain holds: what follows it is walked.
    VkAccelerationStructureMemoryRequirementsInfoNV placeholder{
        VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_MEMORY_REQUIREMENTS_INFO_NV, &c};
    // A handle that would show up as a 9 in the reports if the placeholder were read.
    placeholder.accelerationStructure = FakeHandle<VkAccelerationStructureNV>(9);
    const VkMemoryDedicatedAllocateInfo before{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO, &placeholder,
                                               FakeHandle<VkImage>(1), FakeHandle<VkBuffer>(2)};
    EXPECT_EQ(WalkChain(&before),
              (std::vector<Reported>{
                  {VK_OBJECT_TYPE_SWAPCHAIN_KHR, 3}, {VK_OBJECT_TYPE_IMAGE, 1}, {VK_OBJECT_TYPE_BUFFER, 2}}));
    // Walked as the structure itself, a placeholder reports nothing, not even the swapchain on its
    // own chain.
    EXPECT_TRUE(Walk(placeholder).empty());
}

TEST(HandleWalk, WalksNestedChainsOfElementsAndPointedStructures) {
    // Chains on references are walked for as many resolve references as there are colors.
    const VkMemoryDedicatedAllocateInfo named[3] = {
        {VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO, nullptr, FakeHandle<VkImage>(1), VK_NULL_HANDLE},
        {VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO, nullptr, FakeHandle<VkImage>(2), VK_NULL_HANDLE},
        {VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO, nullptr, FakeHandle<VkImage>(3), VK_NULL_HANDLE}};
    // The colors have no chains, so any report must come from the resolve references.
    const VkAttachmentReference2 colors[2] = {{VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2},
                                              {VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2}};
    // The resolve array has no count of its own and goes by the color count. With 2 colors the
    // third element must be left alone, so image 3 may not appear.
    const VkAttachmentReference2 resolves[3] = {{VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, &named[0]},
                                                {VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, &named[1]},
                                                {VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, &named[2]}};
    VkSubpassDescription2 subpass{VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_2};
    subpass.colorAttachmentCount = 2;
    subpass.pColorAttachments = colors;
    subpass.pResolveAttachments = resolves;
    const std::vector<Reported> reports = Walk(subpass);
    // References hold no handles themselves. Their chains are walked in array order, and each
    // named node gives its image and a null buffer.
    EXPECT_EQ(reports, (std::vector<Reported>{{VK_OBJECT_TYPE_IMAGE, 1},
                                              {VK_OBJECT_TYPE_BUFFER, 0},
                                              {VK_OBJECT_TYPE_IMAGE, 2},
                                              {VK_OBJECT_TYPE_BUFFER, 0}}));

    // The application info of an instance is walked for its chain.
    const VkApplicationInfo application{VK_STRUCTURE_TYPE_APPLICATION_INFO, &named[2]};
    // Neither structure has a handle of its own, so both reports come from the chain of the
    // application info.
    const VkInstanceCreateInfo instance{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &application};
    EXPECT_EQ(Walk(instance), (std::vector<Reported>{{VK_OBJECT_TYPE_IMAGE, 3}, {VK_OBJECT_TYPE_BUFFER, 0}}));
}

TEST(HandleWalk, ReferencesPointAtTheMembersInsideTheStructure) {
    const VkSemaphore semaphores[2] = {FakeHandle<VkSemaphore>(1), FakeHandle<VkSemaphore>(2)};
    const VkSemaphoreWaitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO, nullptr, 0, 2, semaphores, nullptr};
    std::vector<const void*> where;
    // Keeps the address of each reference rather than its value, so a walk that reported through a
    // temporary would fail the comparison with the caller's array.
    DeepCopy<VkSemaphoreWaitInfo>::VisitHandles(
        wait, [&](VkObjectType, const uint64_t& handle) { where.push_back(&handle); });
    EXPECT_EQ(where, (std::vector<const void*>{&semaphores[0], &semaphores[1]}));
}

}  // namespace
}  // namespace zuv::test
