// The command buffer's lifecycle, the layouts it hands to images and the
// memory it marks, and the recorders that reach it.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "commands/generated/recorders.h"
#include "commands_fixture.h"
#include "objects/descriptors.h"
#include "tests/copy/copy_test_support.h"

namespace zuv::vulkan::test {
namespace {

// Tests how a command buffer moves through its states, what recording collects in it and what
// submission hands on. Recorders find the command buffer by its handle, append a command and note
// the objects it names, the image layouts it sets and the memory it writes. OnSubmit then passes
// the layouts to the images and marks the memory, while a begin or reset discards what was
// collected. Handles are plain numbers here, so an object has to be registered under its number
// before a recorder can find it.
constexpr uint64_t kCommandBuffer = 0x100;
const VkCommandBuffer kHandle = As<VkCommandBuffer>(kCommandBuffer);

// Covers the colour aspect of the given levels in all layers. VK_REMAINING_ARRAY_LAYERS has to be
// resolved against the image, so with two layers the barrier reaches layers 0 and 1.
VkImageMemoryBarrier Barrier(uint64_t image, uint32_t baseLevel, uint32_t levels, VkImageLayout layout) {
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    // Stays UNDEFINED even for an image that starts as PREINITIALIZED: the layouts that the tests
    // expect follow from newLayout alone.
    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = layout;
    barrier.image = As<VkImage>(image);
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, baseLevel, levels, 0, VK_REMAINING_ARRAY_LAYERS};
    return barrier;
}

void RecordBarrier(const VkImageMemoryBarrier& barrier) {
    RecordCmdPipelineBarrier(kHandle, 0, 0, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

class CommandBufferTest : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        commandBuffer = Allocate(kCommandBuffer);
        ASSERT_NE(commandBuffer, nullptr);
    }
    // Borrowed: the object belongs to the registry and to whatever references it, so a test that
    // frees or unregisters 0x100 must not follow this pointer unless it holds the object itself.
    CommandBuffer* commandBuffer = nullptr;
};

// The state numbers follow from the calls that lead to them: 1 after allocation or reset, 2 after
// begin, 3 after end, and 5 once a one-time command buffer has been submitted.
TEST_F(CommandBufferTest, StatesThroughBeginEndAndSubmit) {
    EXPECT_EQ(commandBuffer->state, 1);
    EXPECT_EQ(commandBuffer->GetName(), "VkCommandBuffer");
    EXPECT_EQ(commandBuffer->GetParent(), FindHandle(kPool));

    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    BeginCommandBufferState(kHandle, &begin);
    EXPECT_EQ(commandBuffer->state, 2);
    RecordCmdDraw(kHandle, 3, 1, 0, 0);
    EndCommandBufferState(kHandle);
    EXPECT_EQ(commandBuffer->state, 3);
    RecordCmdDraw(kHandle, 3, 1, 0, 0);  // recorded in any state
    EXPECT_EQ(commandBuffer->commands.size(), 2u);
    commandBuffer->OnSubmit();
    // Without the one-time flag a submission changes neither the state nor the commands, so the
    // same recording can be submitted again.
    EXPECT_EQ(commandBuffer->state, 3);
    EXPECT_EQ(commandBuffer->commands.size(), 2u);

    // Begin discards what was recorded, as a reset does; a one-time buffer ends Invalid and empty.
    CreateHandle<Pipeline>(0x200);
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    BeginCommandBufferState(kHandle, &begin);
    EXPECT_TRUE(commandBuffer->commands.empty());
    RecordCmdBindPipeline(kHandle, VK_PIPELINE_BIND_POINT_GRAPHICS, As<VkPipeline>(0x200));
    // The pipeline is the one object named since the begin; the one-time submission below has to
    // drop this reference together with the commands.
    EXPECT_EQ(commandBuffer->references.size(), 1u);
    EndCommandBufferState(kHandle);
    commandBuffer->OnSubmit();
    EXPECT_EQ(commandBuffer->state, 5);
    EXPECT_TRUE(commandBuffer->commands.empty());
    EXPECT_TRUE(commandBuffer->references.empty());
    // The begin info is cleared as well, so the one-time flag does not carry over to the next
    // recording.
    EXPECT_EQ(commandBuffer->beginInfo.flags, 0u);

    // A null begin info is accepted and still starts a recording.
    BeginCommandBufferState(kHandle, nullptr);
    EXPECT_EQ(commandBuffer->state, 2);
    RecordCmdDraw(kHandle, 1, 1, 0, 0);
    ResetCommandBufferState(kHandle, VK_COMMAND_BUFFER_RESET_RELEASE_RESOURCES_BIT);
    EXPECT_EQ(commandBuffer->state, 1);
    EXPECT_TRUE(commandBuffer->commands.empty());
    // The allocation and the command buffer's own references stay.
    EXPECT_EQ(commandBuffer->GetCreateInfo().commandPool, As<VkCommandPool>(kPool));
    // The device and the pool are held apart from the references field, which recording fills and
    // a reset empties.
    EXPECT_EQ(Handles(commandBuffer->GetReferences()), (std::vector<uint64_t>{kDevice, kPool}));
}

TEST_F(CommandBufferTest, BeginInfoReferencesItsInheritance) {
    CreateHandle<RenderPass>(0x600);
    VkCommandBufferInheritanceInfo inheritance{VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO};
    inheritance.renderPass = As<VkRenderPass>(0x600);
    inheritance.framebuffer = As<VkFramebuffer>(0x601);  // not registered
    VkCommandBufferAllocateInfo secondaryInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    secondaryInfo.commandPool = As<VkCommandPool>(kPool);
    // The level decides whether the inheritance info counts; the next test gives one to a primary
    // command buffer, where it is ignored.
    secondaryInfo.level = VK_COMMAND_BUFFER_LEVEL_SECONDARY;
    secondaryInfo.commandBufferCount = 1;
    const VkCommandBuffer secondary = As<VkCommandBuffer>(0x101);
    AllocateCommandBuffersState(device(), &secondaryInfo, &secondary);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT;
    begin.pInheritanceInfo = &inheritance;
    BeginCommandBufferState(secondary, &begin);
    CommandBuffer* found = FindHandleAs<CommandBuffer>(0x101);
    // The framebuffer 0x601 resolves to no object and is left out, so the render pass is the only
    // reference.
    EXPECT_EQ(Handles(found->references), (std::vector<uint64_t>{0x600}));
    ASSERT_NE(found->beginInfo.pInheritanceInfo, nullptr);
    // The caller's structure need not outlive the call, so the command buffer has to point at a
    // copy of its own.
    EXPECT_NE(found->beginInfo.pInheritanceInfo, &inheritance);
    EXPECT_EQ(found->beginInfo.pInheritanceInfo->renderPass, As<VkRenderPass>(0x600));
}

TEST_F(CommandBufferTest, APrimaryBufferNeitherCopiesNorWalksItsIgnoredInheritance) {
    // The fixture's buffer is primary; an application may leave the pointer dangling.
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.pInheritanceInfo = zuv::test::Freed<VkCommandBufferInheritanceInfo>();
    BeginCommandBufferState(kHandle, &begin);
    EXPECT_EQ(commandBuffer->state, 2);
    EXPECT_EQ(commandBuffer->beginInfo.sType, VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    // The kept begin info holds null instead of the caller's dangling pointer, so later readers
    // have nothing to follow.
    EXPECT_EQ(commandBuffer->beginInfo.pInheritanceInfo, nullptr);
    EXPECT_TRUE(commandBuffer->references.empty());
}

TEST_F(CommandBufferTest, ForEachReferenceReportsItsOwnThenTheRecordedOnes) {
    CreateHandle<Pipeline>(0x50);
    MakeBuffer(0x400);
    RecordCmdBindIndexBuffer(kHandle, As<VkBuffer>(0x400), 0, VK_INDEX_TYPE_UINT32);
    RecordCmdBindPipeline(kHandle, VK_PIPELINE_BIND_POINT_GRAPHICS, As<VkPipeline>(0x50));
    std::vector<uint64_t> reported;
    commandBuffer->ForEachReference(
        [](const ObjectInfo* info, uint64_t user) {
            // The callback captures nothing; its vector travels through the user argument as an
            // integer and is cast back here.
            reinterpret_cast<std::vector<uint64_t>*>(user)->push_back(info->handle);
        },
        reinterpret_cast<uint64_t>(&reported));
    // The pipeline 0x50 comes before the buffer 0x400 although it was bound second, so the
    // recorded references are reported by handle value and not in recording order.
    EXPECT_EQ(reported, (std::vector<uint64_t>{kDevice, kPool, 0x50, 0x400}));
    // A null callback has to be tolerated and reports nothing.
    commandBuffer->ForEachReference(nullptr, 0);
}

TEST_F(CommandBufferTest, PoolListsAndFreesItsCommandBuffers) {
    constexpr uint64_t kOtherPool = 0x21;
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    CommandPool* other = CreateHandle<CommandPool>(kOtherPool).get();
    other->Init(device(), &poolInfo, nullptr);
    Allocate(0x300);
    Allocate(0x050);
    Allocate(0x050);  // a second run of the same allocation lists it once
    Allocate(0x700, kOtherPool);
    CommandPool* pool = FindHandleAs<CommandPool>(kPool);
    const auto listed = [](CommandPool* p) {
        std::vector<uint64_t> handles;
        for (CommandBuffer* c : p->GetCommandBuffers()) handles.push_back(c->GetHandle());
        return handles;
    };
    // Listed by handle value: 0x100 from SetUp was allocated first, then 0x300 and 0x050.
    EXPECT_EQ(listed(pool), (std::vector<uint64_t>{0x050, 0x100, 0x300}));
    EXPECT_EQ(Handles(pool->GetChildren()), (std::vector<uint64_t>{0x050, 0x100, 0x300}));

    // One handle of this pool, a null entry, which Vulkan allows here, and one handle of the other
    // pool.
    const VkCommandBuffer some[3] = {As<VkCommandBuffer>(0x300), VK_NULL_HANDLE, As<VkCommandBuffer>(0x700)};
    // A count of zero and, in the next call, a null array each free nothing, so all three command
    // buffers stay listed.
    FreeCommandBuffersState(device(), As<VkCommandPool>(kPool), 0, some);
    FreeCommandBuffersState(device(), As<VkCommandPool>(kPool), 3, nullptr);
    EXPECT_EQ(listed(pool).size(), 3u);
    FreeCommandBuffersState(device(), As<VkCommandPool>(kPool), 3, some);
    EXPECT_EQ(listed(pool), (std::vector<uint64_t>{0x050, 0x100}));
    EXPECT_EQ(FindHandle(0x300), nullptr);
    EXPECT_EQ(listed(other), (std::vector<uint64_t>{0x700}));  // of another pool: left alone
    EXPECT_NE(FindHandle(0x700), nullptr);

    // Gives 0x100 a command, and the next line moves 0x050 to state 2, so that the pool's reset
    // has something to undo in both.
    RecordCmdDraw(kHandle, 1, 1, 0, 0);
    BeginCommandBufferState(As<VkCommandBuffer>(0x050), nullptr);
    ResetCommandPoolState(device(), As<VkCommandPool>(kPool), 0);
    for (CommandBuffer* c : pool->GetCommandBuffers()) {
        EXPECT_EQ(c->state, 1);
        EXPECT_TRUE(c->commands.empty());
    }

    // Shows whether the object itself is gone; a lookup by handle would only show that the
    // registry no longer finds it.
    std::weak_ptr<TypelessHandle> watched = commandBuffer->weak_from_this();
    DestroyCommandPoolState(device(), As<VkCommandPool>(kPool));
    EXPECT_TRUE(pool->GetCommandBuffers().empty());
    EXPECT_TRUE(pool->GetChildren().empty());
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(FindHandle(0x050), nullptr);
}

TEST_F(CommandBufferTest, DestroyingAPoolSparesAValueThatNowNamesAnotherObject) {
    constexpr uint64_t kOtherPool = 0x21;
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    CreateHandle<CommandPool>(kOtherPool)->Init(device(), &poolInfo, nullptr);
    // Freed through the wrong pool: unregistered, yet still listed by its own pool.
    const VkCommandBuffer freed[1] = {kHandle};
    FreeCommandBuffersState(device(), As<VkCommandPool>(kOtherPool), 1, freed);
    GetHandleRegistry().Unregister(kCommandBuffer);
    CommandBuffer* reused = Allocate(kCommandBuffer, kOtherPool);
    ASSERT_NE(reused, commandBuffer);
    // The pool still lists 0x100 from its first life, but that value now names a command buffer of
    // the other pool. Going by the value alone would unregister the wrong object.
    DestroyCommandPoolState(device(), As<VkCommandPool>(kPool));
    EXPECT_EQ(FindHandleAs<CommandBuffer>(kCommandBuffer), reused);
}

TEST_F(CommandBufferTest, BarriersSetLayoutsThatSubmissionHandsOn) {
    MakeImage(0x300, 4, 2, 0, VK_IMAGE_LAYOUT_PREINITIALIZED);
    RecordBarrier(Barrier(0x300, 0, 2, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL));
    ASSERT_EQ(commandBuffer->imageLayouts.count(0x300), 1u);
    const SubresourceLayoutGrid& entry = commandBuffer->imageLayouts.at(0x300);
    EXPECT_EQ(entry.At({VK_IMAGE_ASPECT_COLOR_BIT, 1, 1}), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // Level 2 lies outside the barrier's levels 0 and 1. The entry covers the whole image, and the
    // untouched part takes the layout the image had.
    EXPECT_EQ(entry.At({VK_IMAGE_ASPECT_COLOR_BIT, 2, 0}), VK_IMAGE_LAYOUT_PREINITIALIZED);
    EXPECT_EQ(LayoutOf(0x300, 0), VK_IMAGE_LAYOUT_PREINITIALIZED);  // not before submission

    commandBuffer->OnSubmit();
    EXPECT_EQ(LayoutOf(0x300, 0), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    EXPECT_EQ(LayoutOf(0x300, 1, 1), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    EXPECT_EQ(LayoutOf(0x300, 3), VK_IMAGE_LAYOUT_PREINITIALIZED);

    // A plain submission keeps the map, so a second one applies it again.
    FindHandleAs<Image>(0x300)->SetLayoutGrid(SubresourceLayoutGrid(4, 2, VK_IMAGE_LAYOUT_GENERAL));
    commandBuffer->OnSubmit();
    EXPECT_EQ(LayoutOf(0x300, 0), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // Submission hands on the whole grid and not just the levels that had a barrier: level 3 was
    // set to GENERAL above and returns to the PREINITIALIZED that the grid took over while
    // recording.
    EXPECT_EQ(LayoutOf(0x300, 3), VK_IMAGE_LAYOUT_PREINITIALIZED);

    // Event waits set layouts too; the synchronization2 forms do not.
    const VkImageMemoryBarrier wait = Barrier(0x300, 3, 1, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    RecordCmdWaitEvents(kHandle, 0, nullptr, 0, 0, 0, nullptr, 0, nullptr, 1, &wait);
    VkImageMemoryBarrier2KHR barrier2{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2_KHR};
    barrier2.image = As<VkImage>(0x300);
    barrier2.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    // Names all 4 levels and both layers, so if this barrier did set layouts, the checks of levels
    // 3 and 0 below would both find GENERAL.
    barrier2.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 4, 0, 2};
    VkDependencyInfoKHR dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO_KHR};
    dependency.imageMemoryBarrierCount = 1;
    dependency.pImageMemoryBarriers = &barrier2;
    RecordCmdPipelineBarrier2KHR(kHandle, &dependency);
    commandBuffer->OnSubmit();
    EXPECT_EQ(LayoutOf(0x300, 3), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_EQ(LayoutOf(0x300, 0), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);

    RecordBarrier(Barrier(0x999, 0, 1, VK_IMAGE_LAYOUT_GENERAL));  // not registered
    EXPECT_EQ(commandBuffer->imageLayouts.count(0x999), 0u);
}

TEST_F(CommandBufferTest, SecondaryLayoutsNeverReachTheImages) {
    MakeImage(0x300, 1, 1);
    CommandBuffer* secondary = Allocate(0x101);
    // Called on the object itself instead of through a recorder. The lambda runs in place, and its
    // static barrier keeps the returned pointer valid for the call.
    secondary->CmdPipelineBarrier(0, 0, 0, 0, nullptr, 0, nullptr, 1, [] {
        static const VkImageMemoryBarrier barrier = Barrier(0x300, 0, 1, VK_IMAGE_LAYOUT_GENERAL);
        return &barrier;
    }());
    const VkCommandBuffer secondaryHandle = As<VkCommandBuffer>(0x101);
    RecordCmdExecuteCommands(kHandle, 1, &secondaryHandle);
    // Executing a secondary command buffer does not merge its layouts into the primary one, so the
    // submission below has none to hand on and the image stays UNDEFINED.
    EXPECT_TRUE(commandBuffer->imageLayouts.empty());
    commandBuffer->OnSubmit();
    EXPECT_EQ(LayoutOf(0x300, 0), VK_IMAGE_LAYOUT_UNDEFINED);
}

// A render pass of three attachments over views of three images.
class RenderPassTest : public CommandBufferTest {
protected:
    // View 0x400 + i shows image 0x300 + i, so attachment i of the framebuffer is image 0x300 + i.
    // All three images share memory 0x800.
    void SetUp() override {
        CommandBufferTest::SetUp();
        MakeMemory(0x800);
        for (uint64_t i = 0; i < 3; ++i) {
            MakeImage(0x300 + i, 1, 1, 0x800);
            MakeView(0x400 + i, 0x300 + i, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1});
        }
        // Each attachment ends up with a final layout of its own, PRESENT_SRC, GENERAL and
        // TRANSFER_SRC in order, so a check can tell which attachment a layout came from.
        for (auto& a : attachments) a.finalLayout = VK_IMAGE_LAYOUT_GENERAL;
        attachments[0].finalLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
        attachments[2].finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    }

    // The single subpass draws to colorAttachment and, with preserveLast, also lists attachment 2
    // as preserved. Attachments named in neither place count as unused. The results go under 0x600
    // and 0x700, the handles that Begin uses, so this has to run before a render pass is recorded.
    void MakeRenderPass(uint32_t colorAttachment, bool preserveLast) {
        color = {colorAttachment, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        VkSubpassDescription subpass{};
        subpass.colorAttachmentCount = 1;
        subpass.pColorAttachments = &color;
        // The pointer is set in both cases; a count of 0 keeps it from being read.
        subpass.preserveAttachmentCount = preserveLast ? 1 : 0;
        subpass.pPreserveAttachments = &preserved;
        VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
        info.attachmentCount = 3;
        info.pAttachments = attachments;
        info.subpassCount = 1;
        info.pSubpasses = &subpass;
        CreateRenderPassHandle(0x600)->Init(device(), &info, nullptr);
        MakeFramebuffer(0x700, 0x600, {As<VkImageView>(0x400), As<VkImageView>(0x401), As<VkImageView>(0x402)});
    }

    static VkRenderPassBeginInfo Begin() {
        VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
        begin.renderPass = As<VkRenderPass>(0x600);
        begin.framebuffer = As<VkFramebuffer>(0x700);
        return begin;
    }

    VkAttachmentDescription attachments[3] = {};
    VkAttachmentReference color{};
    const uint32_t preserved = 2;
};

TEST_F(RenderPassTest, TheEndSetsTheFinalLayoutsOfUsedAttachments) {
    MakeRenderPass(0, true);
    const VkRenderPassBeginInfo begin = Begin();
    RecordCmdBeginRenderPass(kHandle, &begin, VK_SUBPASS_CONTENTS_INLINE);
    // The begin leaves the render pass here so that the end, which is given no handle, knows whose
    // final layouts to set. The end then clears it.
    EXPECT_NE(commandBuffer->currentRenderPass, nullptr);
    RecordCmdEndRenderPass(kHandle);
    EXPECT_EQ(commandBuffer->currentRenderPass, nullptr);
    commandBuffer->OnSubmit();
    EXPECT_EQ(LayoutOf(0x300, 0), VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    EXPECT_EQ(LayoutOf(0x301, 0), VK_IMAGE_LAYOUT_UNDEFINED);             // referenced by no subpass
    EXPECT_EQ(LayoutOf(0x302, 0), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);  // preserved only
}

TEST_F(RenderPassTest, EndsThatSetNothing) {
    // VK_ATTACHMENT_UNUSED is the largest 32-bit value and stands for no attachment, so it must
    // never be taken as an index into the three descriptions.
    MakeRenderPass(VK_ATTACHMENT_UNUSED, false);
    const VkRenderPassBeginInfo begin = Begin();
    RecordCmdBeginRenderPass(kHandle, &begin, VK_SUBPASS_CONTENTS_INLINE);
    RecordCmdEndRenderPass(kHandle);
    EXPECT_TRUE(commandBuffer->imageLayouts.empty());

    // With no render pass open there are no attachments to look up, yet the command is recorded
    // all the same.
    RecordCmdEndRenderPass(kHandle);  // no begin in this command buffer
    RecordCmdBeginRenderPass(kHandle, &begin, VK_SUBPASS_CONTENTS_INLINE);
    RecordCmdEndRenderPass2(kHandle, nullptr);  // the other variant: closes without layouts
    EXPECT_EQ(commandBuffer->currentRenderPass, nullptr);
    EXPECT_TRUE(commandBuffer->imageLayouts.empty());
    // Begin, end, stray end, begin and second-form end: all five are recorded, whether or not they
    // set anything.
    EXPECT_EQ(commandBuffer->commands.size(), 5u);
}

TEST_F(RenderPassTest, RenderPassesOfTheSecondCreateCallSetTheirFinalLayoutsToo) {
    VkAttachmentDescription2 attachments2[1] = {{VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_2}};
    attachments2[0].finalLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    VkAttachmentReference2 reference{VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2};
    reference.attachment = 0;
    VkSubpassDescription2 subpass{VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_2};
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &reference;
    VkRenderPassCreateInfo2 info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2};
    info.attachmentCount = 1;
    info.pAttachments = attachments2;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    CreateRenderPassHandle(0x600)->Init2(device(), &info, nullptr);
    // The only view is 0x401, so attachment 0 is image 0x301 here. The check at the end thereby
    // shows that the layout finds its image through the framebuffer's views.
    MakeFramebuffer(0x700, 0x600, {As<VkImageView>(0x401)});
    const VkRenderPassBeginInfo begin = Begin();
    RecordCmdBeginRenderPass2(kHandle, &begin, nullptr);
    // This render pass is tracked in a field apart from the currentRenderPass that the tests above
    // check.
    EXPECT_NE(commandBuffer->currentRenderPass2, nullptr);
    RecordCmdEndRenderPass2(kHandle, nullptr);
    commandBuffer->OnSubmit();
    EXPECT_EQ(LayoutOf(0x301, 0), VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
}

TEST_F(RenderPassTest, AttachmentsAndClearsMarkTheFramebufferMemory) {
    MakeRenderPass(0, false);
    // Without an open render pass there is no framebuffer whose memory the clear could mark.
    RecordCmdClearAttachments(kHandle, 0, nullptr, 0, nullptr);  // outside a render pass
    EXPECT_TRUE(commandBuffer->modifiedMemory.memories.empty());
    const VkRenderPassBeginInfo begin = Begin();
    RecordCmdBeginRenderPass(kHandle, &begin, VK_SUBPASS_CONTENTS_INLINE);
    // Beginning the render pass is enough to mark the memory behind the views, before a draw or
    // clear is recorded.
    EXPECT_EQ(commandBuffer->modifiedMemory.memories.count(0x800), 1u);

    // An imageless framebuffer names no views.
    commandBuffer->Reset();
    MakeFramebuffer(0x701, 0x600, {}, VK_FRAMEBUFFER_CREATE_IMAGELESS_BIT);
    VkRenderPassBeginInfo imageless = begin;
    imageless.framebuffer = As<VkFramebuffer>(0x701);
    RecordCmdBeginRenderPass(kHandle, &imageless, VK_SUBPASS_CONTENTS_INLINE);
    // Unlike the clear at the top, this one runs inside a render pass and reaches a framebuffer,
    // which has no views to go through.
    RecordCmdClearAttachments(kHandle, 0, nullptr, 0, nullptr);
    EXPECT_TRUE(commandBuffer->modifiedMemory.memories.empty());
}

TEST_F(CommandBufferTest, WrittenMemoryIsMarkedAtSubmission) {
    DeviceMemory* memory = MakeMemory(0x800);
    MakeMemory(0x801);
    MakeBuffer(0x400);  // no memory bound yet
    MakeBuffer(0x401, 0x800);
    MakeBuffer(0x402, 0x800);
    MakeImage(0x300, 1, 1, 0x801);
    const VkBufferCopy region{0, 0, 4};
    RecordCmdCopyBuffer(kHandle, As<VkBuffer>(0x401), As<VkBuffer>(0x400), 1, &region);
    // The destination 0x400 has no memory to mark yet, and the source 0x401, bound to 0x800, is
    // only read.
    EXPECT_TRUE(commandBuffer->modifiedMemory.memories.empty());
    // Memory is looked up when a command is recorded, so this binding counts for the copy below
    // and not for the one above.
    BindBufferMemoryState(device(), As<VkBuffer>(0x400), As<VkDeviceMemory>(0x801), 0);
    RecordCmdCopyBuffer(kHandle, As<VkBuffer>(0x401), As<VkBuffer>(0x400), 1, &region);
    RecordCmdFillBuffer(kHandle, As<VkBuffer>(0x401), 0, 4, 0);
    RecordCmdFillBuffer(kHandle, As<VkBuffer>(0x402), 0, 4, 0);
    // Three writes give two entries: buffer 0x400 lies in memory 0x801, while 0x401 and 0x402
    // share 0x800.
    EXPECT_EQ(commandBuffer->modifiedMemory.memories.size(), 2u);

    // Commands that write without being followed.
    commandBuffer->Reset();
    // The region merely serves as four readable bytes of data.
    RecordCmdUpdateBuffer(kHandle, As<VkBuffer>(0x401), 0, 4, &region);
    VkCopyBufferInfo2KHR copy2{VK_STRUCTURE_TYPE_COPY_BUFFER_INFO_2_KHR};
    copy2.dstBuffer = As<VkBuffer>(0x401);
    RecordCmdCopyBuffer2KHR(kHandle, &copy2);
    EXPECT_EQ(commandBuffer->commands.size(), 2u);
    EXPECT_TRUE(commandBuffer->modifiedMemory.memories.empty());
    // The buffer named last before the reset is listed again.
    RecordCmdFillBuffer(kHandle, As<VkBuffer>(0x402), 0, 4, 0);
    // If recording skips a buffer it has just listed, a reset has to forget that buffer too, or
    // 0x800 would be missing here.
    EXPECT_EQ(commandBuffer->modifiedMemory.memories.count(0x800), 1u);

    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // The image is bound to 0x801, so this clear is what puts that memory on the list for
    // submission.
    RecordCmdClearColorImage(kHandle, As<VkImage>(0x300), VK_IMAGE_LAYOUT_GENERAL, nullptr, 1, &range);
    memory->ResetModified();
    // The mapped address is a made-up number, so nothing may read or write through it.
    FindHandleAs<DeviceMemory>(0x801)->Map(0, 16, reinterpret_cast<void*>(0x1000));
    FindHandleAs<DeviceMemory>(0x801)->ResetModified();
    // With the mark known to be 0 here, the 1 read below can only come from the submission.
    ASSERT_EQ(FindHandleAs<DeviceMemory>(0x801)->GetModified(), 0);
    commandBuffer->OnSubmit();
    EXPECT_EQ(FindHandleAs<DeviceMemory>(0x801)->GetModified(), 1);

    // Freed memory stays findable until the command buffer lets it go.
    for (const uint64_t handle : {0x801, 0x400, 0x300}) GetHandleRegistry().Unregister(handle);
    EXPECT_NE(FindHandleAs<DeviceMemory>(0x801), nullptr);
    // Buffer 0x400 and image 0x300, both bound to this memory, were unregistered along with it,
    // which leaves the command buffer's hold as the one to let go.
    commandBuffer->Reset();
    EXPECT_EQ(FindHandle(0x801), nullptr);
}

// The buffer and the image lie in different memories, so two entries at the end prove that both
// descriptors were followed: the buffer directly, the image through view 0x500.
TEST_F(CommandBufferTest, OnlyComputeDescriptorSetsAddMemory) {
    MakeMemory(0x800);
    MakeMemory(0x801);
    MakeBuffer(0x400, 0x800);
    MakeImage(0x300, 1, 1, 0x801);
    MakeView(0x500, 0x300, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1});
    const VkDescriptorSetLayoutBinding bindings[2] = {{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_ALL},
                                                      {1, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_ALL}};
    VkDescriptorSetLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    layoutInfo.bindingCount = 2;
    layoutInfo.pBindings = bindings;
    CreateHandle<DescriptorSetLayout>(0x900)->Init(device(), &layoutInfo, nullptr);
    VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    CreateHandle<DescriptorPool>(0x901)->Init(device(), &poolInfo, nullptr);
    const VkDescriptorSetLayout layout = As<VkDescriptorSetLayout>(0x900);
    VkDescriptorSetAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocateInfo.descriptorPool = As<VkDescriptorPool>(0x901);
    allocateInfo.descriptorSetCount = 1;
    allocateInfo.pSetLayouts = &layout;
    const VkDescriptorSet set = As<VkDescriptorSet>(0x902);
    AllocateDescriptorSetsState(device(), &allocateInfo, &set);
    const VkDescriptorBufferInfo bufferInfo{As<VkBuffer>(0x400), 0, VK_WHOLE_SIZE};
    const VkDescriptorImageInfo imageInfo{VK_NULL_HANDLE, As<VkImageView>(0x500), VK_IMAGE_LAYOUT_GENERAL};
    VkWriteDescriptorSet writes[2] = {{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET},
                                      {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}};
    writes[0].dstSet = set;
    writes[0].descriptorCount = 1;
    writes[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    writes[0].pBufferInfo = &bufferInfo;
    // The copy still carries pBufferInfo. The descriptor type decides which pointer counts, so for
    // the sampled image that leftover is ignored and pImageInfo is read.
    writes[1] = writes[0];
    writes[1].dstBinding = 1;
    writes[1].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    writes[1].pImageInfo = &imageInfo;
    for (const VkWriteDescriptorSet& write : writes) FindHandleAs<DescriptorSet>(0x902)->Write(write);

    RecordCmdBindDescriptorSets(kHandle, VK_PIPELINE_BIND_POINT_GRAPHICS, VK_NULL_HANDLE, 0, 1, &set, 0, nullptr);
    EXPECT_TRUE(commandBuffer->modifiedMemory.memories.empty());
    RecordCmdBindDescriptorSets(kHandle, VK_PIPELINE_BIND_POINT_COMPUTE, VK_NULL_HANDLE, 0, 1, &set, 0, nullptr);
    // The same set as above, now bound for compute, adds both memories, although shaders only read
    // uniform buffers and sampled images.
    EXPECT_EQ(commandBuffer->modifiedMemory.memories.size(), 2u);
}

TEST_F(CommandBufferTest, RecordersReachOnlyRegisteredCommandBuffers) {
    RecordCmdDraw(kHandle, 3, 1, 0, 0);
    ASSERT_EQ(commandBuffer->commands.size(), 1u);
    EXPECT_EQ(commandBuffer->commands[0]->GetTypeId(), CmdDraw::kTypeId);

    // Not registered, or registered to an object of another type.
    RecordCmdDraw(As<VkCommandBuffer>(0x999), 3, 1, 0, 0);
    MakeBuffer(0x400);
    // This value names a buffer, so the lookup has to check the type as well; casting what it
    // finds would write into the wrong kind of object.
    RecordCmdDraw(As<VkCommandBuffer>(0x400), 3, 1, 0, 0);
    CreateHandle<Pipeline>(0x200);
    RecordCmdBindPipeline(As<VkCommandBuffer>(0x400), VK_PIPELINE_BIND_POINT_GRAPHICS, As<VkPipeline>(0x200));
    // A count of 1 shows that the bind left no reference to the pipeline behind, as it had no
    // command buffer to go to.
    EXPECT_EQ(FindHandleAs<Pipeline>(0x200)->GetStatus().useCount, 1u);

    // A freed command buffer that another still references records as a zombie.
    Allocate(0x101);
    const VkCommandBuffer secondary = As<VkCommandBuffer>(0x101);
    RecordCmdExecuteCommands(kHandle, 1, &secondary);
    FreeCommandBuffersState(device(), As<VkCommandPool>(kPool), 1, &secondary);
    RecordCmdDraw(secondary, 1, 1, 0, 0);
    // The execute command recorded in 0x100 keeps the freed command buffer alive, so its value
    // still resolves and the draw lands in it.
    EXPECT_EQ(FindHandleAs<CommandBuffer>(0x101)->commands.size(), 1u);
}

// Recording remembers the command buffer it recorded into last; whichever way
// the registry lets go of it, the next command under the same value goes to
// the command buffer registered then. The old one is held, so a command that
// went astray would show in it.
TEST_F(CommandBufferTest, AValueLetGoOfAndAllocatedAgainRecordsIntoItsNewCommandBuffer) {
    struct Case {
        const char* how;
        // A plain function pointer, so the cases capture nothing and work with the handle
        // constants and device() alone.
        void (*letGo)();
    };
    const Case cases[] = {
        {"freed", [] { FreeCommandBuffersState(device(), As<VkCommandPool>(kPool), 1, &kHandle); }},
        {"pool destroyed",
         [] {
             DestroyCommandPoolState(device(), As<VkCommandPool>(kPool));
             // The next Allocate needs its pool again, so a case that destroys the pool has to put
             // a new one under the same value.
             VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
             CreateHandle<CommandPool>(kPool)->Init(device(), &poolInfo, nullptr);
         }},
        {"unregistered", [] { GetHandleRegistry().Unregister(kCommandBuffer); }},
        {"cleared with its instance",
         [] { GetHandleRegistry().ClearObjects({GetHandleRegistry().FindShared(kCommandBuffer)}); }},
        {"registry cleared",
         [] {
             // This drops the device along with the pool, so both are made again, the device first
             // because the pool's Init names it.
             GetHandleRegistry().Clear();
             CreateHandle<Device>(kDevice);
             VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
             CreateHandle<CommandPool>(kPool)->Init(device(), &poolInfo, nullptr);
         }},
        // Still referenced by another command buffer, it records on as a zombie first.
        {"freed while referenced",
         [] {
             Allocate(0x101);
             RecordCmdExecuteCommands(As<VkCommandBuffer>(0x101), 1, &kHandle);
             FreeCommandBuffersState(device(), As<VkCommandPool>(kPool), 1, &kHandle);
             RecordCmdDraw(kHandle, 2, 1, 0, 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        CommandBuffer* old = Allocate(kCommandBuffer);
        ASSERT_NE(old, nullptr);
        // Holding the old object also keeps its address from being used again, so comparing it
        // with the renewed pointer below is conclusive.
        const std::shared_ptr<TypelessHandle> held = old->shared_from_this();
        ResetCommandBufferState(kHandle, 0);
        // Makes the old command buffer the one recorded into last, which is the state that a stale
        // shortcut would need to go wrong.
        RecordCmdDraw(kHandle, 1, 1, 0, 0);
        c.letGo();
        // Counted after letGo, since that step may itself change the old recording, as the last
        // case does with its extra draw.
        const size_t oldCommands = old->commands.size();
        CommandBuffer* renewed = Allocate(kCommandBuffer);
        ASSERT_NE(renewed, nullptr);
        ASSERT_NE(renewed, old);
        RecordCmdDraw(kHandle, 3, 1, 0, 0);
        EXPECT_EQ(old->commands.size(), oldCommands);
        EXPECT_EQ(renewed->commands.size(), 1u);
        if (!renewed->commands.empty()) {
            // The draws use vertex counts 1, 2 and 3, so a 3 identifies the one recorded after the
            // value was allocated again.
            EXPECT_EQ(static_cast<const CmdDraw&>(*renewed->commands.back()).vertexCount, 3u);
        }
        const VkCommandBuffer both[2] = {kHandle, As<VkCommandBuffer>(0x101)};
        // Frees both values for the next round. Only the last case allocates 0x101, so in the
        // others the call has to pass over a handle it does not find.
        FreeCommandBuffersState(device(), As<VkCommandPool>(kPool), 2, both);
    }
}

}  // namespace
}  // namespace zuv::vulkan::test
