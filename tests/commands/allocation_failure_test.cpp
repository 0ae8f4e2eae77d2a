// Allocation failure while recording: every allocation a recording makes is
// failed in turn. The failure reaches the caller and nothing leaks once the
// command buffer goes.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <vector>

#include "../copy/allocation_tracker.h"
#include "commands/generated/recorders.h"
#include "commands_fixture.h"
#include "commands/generated/command_classes.h"
#include "objects/descriptors.h"

namespace zuv::vulkan::test {
namespace {

// Checks that recording copes with running out of memory, and how much memory a command buffer
// holds on to across resets. The fixture registers the objects that the recordings name, and Sweep
// replays one recording with a later allocation failing in each round, comparing the live block
// counts around it. The last test uses the same tracker on one command buffer that is recorded,
// read back and reset several times.
constexpr uint64_t kCommandBuffer = 0x100;
const VkCommandBuffer kHandle = As<VkCommandBuffer>(kCommandBuffer);

class AllocationFailureTest : public CommandsTest {
protected:
    // Framebuffer 0x700 uses view 0x400 of image 0x300, which is bound to memory 0x800, so a
    // render pass has both memory to mark and a layout to set. These objects exist before a sweep
    // starts and are therefore part of each baseline.
    void SetUp() override {
        CommandsTest::SetUp();
        MakeMemory(0x800);
        MakeImage(0x300, 4, 2, 0x800);
        MakeView(0x400, 0x300, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1});
        MakeBuffer(0x500, 0x800);
        VkAttachmentDescription attachment{};
        // Gives the end of the render pass a layout to set for image 0x300, so that the sweep also
        // reaches the storage for layouts.
        attachment.finalLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
        const VkAttachmentReference color{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        VkSubpassDescription subpass{};
        subpass.colorAttachmentCount = 1;
        subpass.pColorAttachments = &color;
        VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
        info.attachmentCount = 1;
        info.pAttachments = &attachment;
        info.subpassCount = 1;
        info.pSubpasses = &subpass;
        CreateRenderPassHandle(0x600)->Init(device(), &info, nullptr);
        MakeFramebuffer(0x700, 0x600, {As<VkImageView>(0x400)});
    }

    // Fails the n-th allocation of record for n = 1, 2, ... until a recording
    // gets through; each round on a fresh command buffer.
    void Sweep(const std::function<void()>& record) {
        // One round without failure first, so that the registry's own storage has grown.
        Allocate(kCommandBuffer);
        record();
        GetHandleRegistry().Unregister(kCommandBuffer);
        // Counting starts at 1 because FailAllocation(0) is the call that switches failing off. A
        // recording that makes 3 allocations fails in rounds 1 to 3 and gets through in round 4,
        // which ends the loop.
        for (size_t n = 1;; ++n) {
            // Read before the command buffer is allocated, so the count has to return to this
            // value once it is unregistered, whether the recording failed or not.
            const size_t baseline = zuv::test::LiveBlocks();
            CommandBuffer* commandBuffer = Allocate(kCommandBuffer);
            ASSERT_NE(commandBuffer, nullptr);
            bool failed = false;
            // Armed only after Allocate, so that n counts the allocations of the recording and not
            // those of creating the command buffer.
            zuv::test::FailAllocation(n);
            try {
                record();
            } catch (const std::bad_alloc&) {
                failed = true;
            }
            // In the last round the n-th allocation has not come yet; left armed, it would fail in
            // the cleanup or in the checks below.
            zuv::test::FailAllocation(0);
            GetHandleRegistry().Unregister(kCommandBuffer);
            EXPECT_EQ(zuv::test::LiveBlocks(), baseline) << "allocation " << n;
            if (!failed) {
                // Getting through at n = 1 means that no allocation was made or that the failure
                // never reached the caller, so the sweep would have shown nothing.
                EXPECT_GT(n, 1u) << "the recording should allocate";
                break;
            }
            // Ends the loop for a recording that would fail at each n.
            ASSERT_LT(n, 1000u);
        }
    }
};

TEST_F(AllocationFailureTest, RenderPassWithItsChainAndLayouts) {
    Sweep([] {
        const VkImageView view = As<VkImageView>(0x400);
        // Hangs off the begin info through pNext, so keeping that info means keeping this
        // structure and its view array too, next to the clear values.
        VkRenderPassAttachmentBeginInfo attachments{VK_STRUCTURE_TYPE_RENDER_PASS_ATTACHMENT_BEGIN_INFO};
        attachments.attachmentCount = 1;
        attachments.pAttachments = &view;
        const VkClearValue clear{};
        VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, &attachments};
        begin.renderPass = As<VkRenderPass>(0x600);
        begin.framebuffer = As<VkFramebuffer>(0x700);
        begin.clearValueCount = 1;
        begin.pClearValues = &clear;
        RecordCmdBeginRenderPass(kHandle, &begin, VK_SUBPASS_CONTENTS_INLINE);
        RecordCmdEndRenderPass(kHandle);
    });
}

TEST_F(AllocationFailureTest, BarriersAndWaits) {
    Sweep([] {
        VkImageMemoryBarrier barriers[2] = {{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER},
                                            {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER}};
        for (VkImageMemoryBarrier& barrier : barriers) {
            barrier.image = As<VkImage>(0x300);
            barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
            // Covers levels 0 and 1 of the image's 4, in both layers, so the rest of the image
            // keeps its earlier layout. Both barriers name the same image and meet in one layout
            // entry.
            barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 2, 0, 2};
        }
        VkBufferMemoryBarrier bufferBarrier{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
        bufferBarrier.buffer = As<VkBuffer>(0x500);
        RecordCmdPipelineBarrier(kHandle, 0, 0, 0, 0, nullptr, 1, &bufferBarrier, 2, barriers);
        const VkEvent event = As<VkEvent>(0x501);
        RecordCmdWaitEvents(kHandle, 1, &event, 0, 0, 0, nullptr, 0, nullptr, 2, barriers);
    });
}

TEST_F(AllocationFailureTest, ListsOfListsAndBytes) {
    Sweep([] {
        const VkCoarseSampleLocationNV locations[2] = {{0, 0, 0}, {1, 0, 1}};
        const VkCoarseSampleOrderCustomNV orders[2] = {
            {VK_SHADING_RATE_PALETTE_ENTRY_1_INVOCATION_PER_PIXEL_NV, 1, 2, locations},
            {VK_SHADING_RATE_PALETTE_ENTRY_1_INVOCATION_PER_PIXEL_NV, 1, 2, locations}};
        RecordCmdSetCoarseSampleOrderNV(kHandle, VK_COARSE_SAMPLE_ORDER_TYPE_CUSTOM_NV, 2, orders);
        VkAccelerationStructureBuildGeometryInfoKHR infos[2] = {
            {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR},
            {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR}};
        // Also the length of each inner list in countLists: two infos with two geometries each
        // give two lists of {3, 4}.
        infos[0].geometryCount = infos[1].geometryCount = 2;
        const VkDeviceAddress addresses[2] = {};
        const uint32_t strides[2] = {}, counts[2] = {3, 4};
        const uint32_t* countLists[2] = {counts, counts};
        RecordCmdBuildAccelerationStructuresIndirectKHR(kHandle, 2, infos, addresses, strides, countLists);
        const uint8_t data[32] = {};
        RecordCmdUpdateBuffer(kHandle, As<VkBuffer>(0x500), 0, sizeof data, data);
        // Zero regions with a null pointer, the empty case of a copied list.
        RecordCmdCopyBuffer(kHandle, As<VkBuffer>(0x500), As<VkBuffer>(0x500), 0, nullptr);
    });
}

// Commands and their copies come from the command buffer's own memory: a
// recording that fits what a reset kept allocates nothing, a reset gives back
// all else (the lists of lists some commands keep on the heap too), and what
// was recorded reads back intact, also a command larger than any chunk.
TEST_F(AllocationFailureTest, ResetKeepsOneChunkForTheNextRecording) {
    CommandBuffer* commandBuffer = Allocate(kCommandBuffer);
    CreateHandle<Pipeline>(0x900);
    static uint8_t large[65536];
    // The cast wraps at 256, so byte 37 holds 259 - 256 = 3. As 7 is odd, the pattern repeats only
    // after 256 bytes, and a copy shifted by less than that shows in readBack.
    for (size_t i = 0; i < sizeof large; ++i) large[i] = static_cast<uint8_t>(i * 7);
    const auto record = [&](size_t updateSize) {
        const VkViewport viewport{0, 0, 64, 64, 0, 1};
        VkDebugUtilsLabelEXT label{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT};
        label.pLabelName = "pass";
        VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        barrier.image = As<VkImage>(0x901);  // not registered: no layouts to keep
        VkAccelerationStructureBuildGeometryInfoKHR info{
            VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
        info.geometryCount = 2;
        const VkDeviceAddress address = 0;
        const uint32_t stride = 0, counts[2] = {3, 4};
        const uint32_t* countList = counts;
        for (int i = 0; i < 200; ++i) {
            RecordCmdBeginDebugUtilsLabelEXT(kHandle, &label);
            RecordCmdBindPipeline(kHandle, VK_PIPELINE_BIND_POINT_GRAPHICS, As<VkPipeline>(0x900));
            RecordCmdSetViewport(kHandle, 0, 1, &viewport);
            RecordCmdPipelineBarrier(kHandle, 0, 0, 0, 0, nullptr, 0, nullptr, 1, &barrier);
            RecordCmdDraw(kHandle, 3, 1, 0, 0);
            RecordCmdEndDebugUtilsLabelEXT(kHandle);
        }
        RecordCmdBuildAccelerationStructuresIndirectKHR(kHandle, 1, &info, &address, &stride, &countList);
        RecordCmdUpdateBuffer(kHandle, As<VkBuffer>(0x500), 0, updateSize, large);
    };
    const auto readBack = [&](size_t updateSize) {
        // 200 rounds of six commands make 1,200, and the build and update commands follow at
        // indices 1200 and 1201. The last round starts at 199 * 6 = 1194 with its label. The casts
        // below check no type, so they must change along with the order in record.
        ASSERT_EQ(commandBuffer->commands.size(), 1202u);
        const auto* label = static_cast<const CmdBeginDebugUtilsLabelEXT*>(commandBuffer->commands[1194].get());
        EXPECT_STREQ(label->labelInfo.pLabelName, "pass");
        const auto* build =
            static_cast<const CmdBuildAccelerationStructuresIndirectKHR*>(commandBuffer->commands[1200].get());
        EXPECT_EQ(build->maxPrimitiveCounts, (std::vector<std::vector<uint32_t>>{{3, 4}}));
        const auto* update = static_cast<const CmdUpdateBuffer*>(commandBuffer->commands[1201].get());
        EXPECT_EQ(update->data, std::vector<uint8_t>(large, large + updateSize));
    };
    record(64);
    readBack(64);
    commandBuffer->Reset();
    // The mark for the later resets: it counts the fixture's objects and the command buffer as
    // well as the one chunk that the reset kept.
    const size_t kept = zuv::test::LiveBlocks();

    // Counts allocations made rather than blocks still live, so a block taken and freed again
    // within record shows up as well.
    const size_t before = zuv::test::AllocationCount();
    record(64);
    // The build command's lists on the heap, and a chunk twice the kept one at
    // most: none for each of the other 1,201 commands.
    const size_t allocations = zuv::test::AllocationCount() - before;
    EXPECT_LE(allocations, 8u);
    readBack(64);
    commandBuffer->Reset();
    EXPECT_EQ(zuv::test::LiveBlocks(), kept);

    record(sizeof large);
    readBack(sizeof large);
    commandBuffer->Reset();
    EXPECT_LE(zuv::test::LiveBlocks(), kept + 1) << "only the largest chunk stays";

    // Asked to release its resources, the command buffer keeps no chunk.
    record(64);
    ResetCommandBufferState(kHandle, VK_COMMAND_BUFFER_RESET_RELEASE_RESOURCES_BIT);
    // The mark includes one kept chunk, so one block less means that this chunk was released too.
    EXPECT_EQ(zuv::test::LiveBlocks(), kept - 1);
    record(64);
    // The same flag given to the pool has to reach the command buffers it lists, after the
    // recording above made this one allocate again.
    ResetCommandPoolState(device(), As<VkCommandPool>(kPool), VK_COMMAND_POOL_RESET_RELEASE_RESOURCES_BIT);
    EXPECT_EQ(zuv::test::LiveBlocks(), kept - 1);
}

}  // namespace
}  // namespace zuv::vulkan::test
