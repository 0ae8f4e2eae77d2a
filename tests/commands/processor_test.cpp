// What recording keeps alive: the references a CmdProcessor takes for the
// objects its commands name, and how long they last.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "commands_fixture.h"

namespace zuv::vulkan::test {
namespace {

// Gives each test a fresh command buffer with the handle 0x100, on top of the registry and helpers
// of CommandsTest.
class ProcessorTest : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        commandBuffer = Allocate(0x100);
        // A fatal failure in SetUp keeps the test body from running, so the tests use
        // commandBuffer without a null check.
        ASSERT_NE(commandBuffer, nullptr);
    }
    // The processor part alone: the base operations, without the command buffer's tracking.
    CmdProcessor& processor() { return *commandBuffer; }

    CommandBuffer* commandBuffer = nullptr;
};

// Runs each call on an emptied command buffer and checks three things: one command was stored, the
// returned pointer is that stored command, and the references are the expected handles. Handles
// that are null or unknown are skipped without stopping the recording.
TEST_F(ProcessorTest, OneCommandPerCallAndOneReferencePerObject) {
    CreateHandle<Pipeline>(0x200);
    MakeImage(0x300, 1, 1);
    MakeImage(0x301, 1, 1);

    struct Case {
        const char* what;
        // A std::function, since some cases capture the local arrays and others capture nothing.
        std::function<Cmd*(CmdProcessor&)> record;
        std::vector<uint64_t> references;
    };
    const VkBuffer twoBuffers[2] = {As<VkBuffer>(0x400), As<VkBuffer>(0x401)};
    const VkDeviceSize offsets[2] = {};
    const Case cases[] = {
        {"draw", [](CmdProcessor& p) { return p.CmdDraw(3, 1, 0, 0); }, {}},
        {"a registered pipeline",
         [](CmdProcessor& p) { return p.CmdBindPipeline(VK_PIPELINE_BIND_POINT_GRAPHICS, As<VkPipeline>(0x200)); },
         {0x200}},
        {"one image as source and destination",
         [](CmdProcessor& p) {
             // The same image is named twice but expected once in the references.
             return p.CmdCopyImage(As<VkImage>(0x300), VK_IMAGE_LAYOUT_GENERAL, As<VkImage>(0x300),
                                   VK_IMAGE_LAYOUT_GENERAL, 0, nullptr);
         },
         {0x300}},
        {"null and unregistered handles",
         [](CmdProcessor& p) {
             // Nothing is registered under 0x999, so neither argument yields an object to
             // reference.
             return p.CmdCopyImage(VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL, As<VkImage>(0x999), VK_IMAGE_LAYOUT_GENERAL,
                                   0, nullptr);
         },
         {}},
        {"buffers counted but not passed",
         [&](CmdProcessor& p) { return p.CmdBindVertexBuffers(0, 2, nullptr, offsets); },
         {}},
        {"buffers passed but not counted",
         [&](CmdProcessor& p) { return p.CmdBindVertexBuffers(0, 0, twoBuffers, offsets); },
         {}},
        {"an object of another type under the value",
         [](CmdProcessor& p) { return p.CmdBindIndexBuffer(As<VkBuffer>(0x301), 0, VK_INDEX_TYPE_UINT16); },
         {0x301}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the command and references of the previous case; without it the second case would
        // already find two commands.
        commandBuffer->Reset();
        Cmd* command = c.record(processor());
        // Fatal, because element 0 is accessed next.
        ASSERT_EQ(processor().commands.size(), 1u);
        EXPECT_EQ(processor().commands[0].get(), command);
        EXPECT_EQ(Handles(processor().references), c.references);
    }
}

// Handles inside structures are referenced like direct arguments, for the structures the recording
// walks. The last part shows two commands whose structures it does not walk.
TEST_F(ProcessorTest, WalkedStructuresReferenceWhatTheyName) {
    MakeBuffer(0x400);
    MakeImage(0x300, 1, 1);
    CreateHandle<Event>(0x500);
    CreateHandle<RenderPass>(0x600);
    VkBufferMemoryBarrier bufferBarrier{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
    bufferBarrier.buffer = As<VkBuffer>(0x400);
    VkImageMemoryBarrier imageBarrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    imageBarrier.image = As<VkImage>(0x300);
    const VkEvent event = As<VkEvent>(0x500);
    processor().CmdWaitEvents(1, &event, 0, 0, 0, nullptr, 1, &bufferBarrier, 1, &imageBarrier);
    // The list is ordered by handle value and not by parameter: the event 0x500 was the first
    // argument and comes last.
    EXPECT_EQ(Handles(processor().references), (std::vector<uint64_t>{0x300, 0x400, 0x500}));

    commandBuffer->Reset();
    VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    // The framebuffer stays null from the initialization, so the render pass is the one object to
    // reference.
    begin.renderPass = As<VkRenderPass>(0x600);
    processor().CmdBeginRenderPass(&begin, VK_SUBPASS_CONTENTS_INLINE);
    EXPECT_EQ(Handles(processor().references), (std::vector<uint64_t>{0x600}));

    // The build infos are placeholders without a walk; the other build references nothing.
    commandBuffer->Reset();
    VkAccelerationStructureBuildGeometryInfoKHR info{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
    // 0x300 is still registered, as an image. References go by value and not by type, so a walk of
    // the info would have left one, and the empty list shows that none took place.
    info.dstAccelerationStructure = As<VkAccelerationStructureKHR>(0x300);
    const VkDeviceAddress address = 0;
    const uint32_t stride = 0;
    processor().CmdBuildAccelerationStructuresIndirectKHR(1, &info, &address, &stride, nullptr);
    processor().CmdBuildAccelerationStructuresKHR(1, &info, nullptr);
    EXPECT_TRUE(processor().references.empty());
    EXPECT_EQ(processor().commands.size(), 2u);
}

// Binding the same pipeline 100 times stores 100 commands but takes one reference, so the use
// count rises by exactly one.
TEST_F(ProcessorTest, ReferencesAreSortedAndCountedOnce) {
    // Held as a raw pointer so that the test itself does not add to the use count it measures.
    Pipeline* pipeline = CreateHandle<Pipeline>(0x200).get();
    const auto useCount = [&] { return pipeline->GetStatus().useCount; };
    const uint64_t before = useCount();
    for (int i = 0; i < 100; ++i) processor().CmdBindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, As<VkPipeline>(0x200));
    EXPECT_EQ(processor().commands.size(), 100u);
    EXPECT_EQ(Handles(processor().references), (std::vector<uint64_t>{0x200}));
    EXPECT_EQ(useCount(), before + 1);

    MakeBuffer(0x90);
    MakeBuffer(0x900);
    // Passed in descending order, with values on either side of 0x200, so that one goes in front
    // of the existing entry and the other behind it.
    const VkBuffer buffers[2] = {As<VkBuffer>(0x900), As<VkBuffer>(0x90)};
    processor().CmdBindVertexBuffers(0, 2, buffers, nullptr);
    EXPECT_EQ(Handles(processor().references), (std::vector<uint64_t>{0x90, 0x200, 0x900}));
}

// A recorded reference keeps an object alive and findable after it is unregistered, until the last
// command buffer that names it is reset.
TEST_F(ProcessorTest, ReferencedObjectsOutliveTheirDestruction) {
    // A weak pointer observes the lifetime without extending it; a shared one would keep the
    // pipeline alive by itself.
    std::weak_ptr<TypelessHandle> pipeline = CreateHandle<Pipeline>(0x200)->weak_from_this();
    processor().CmdBindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, As<VkPipeline>(0x200));
    GetHandleRegistry().Unregister(0x200);
    ASSERT_FALSE(pipeline.expired());

    // Found again as a zombie, and referenced by another command buffer too.
    CommandBuffer* other = Allocate(0x101);
    other->CmdBindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, As<VkPipeline>(0x200));
    EXPECT_EQ(Handles(other->references), (std::vector<uint64_t>{0x200}));
    // The other command buffer still holds its reference, so this first reset must not end the
    // pipeline.
    commandBuffer->Reset();
    EXPECT_FALSE(pipeline.expired());
    other->Reset();
    EXPECT_TRUE(pipeline.expired());
    // With the object, its entry for lookups has to go too, or the handle would lead to a dead
    // object.
    EXPECT_EQ(FindHandle(0x200), nullptr);
}

// The same rule for a command buffer as the referenced object: the secondary is freed and
// unregistered, yet the primary's reference keeps it findable until the primary is reset.
TEST_F(ProcessorTest, APrimaryKeepsItsSecondariesFindable) {
    Allocate(0x101);
    const VkCommandBuffer secondary = As<VkCommandBuffer>(0x101);
    processor().CmdExecuteCommands(1, &secondary);
    const VkCommandBuffer handles[1] = {secondary};
    FreeCommandBuffersState(device(), As<VkCommandPool>(kPool), 1, handles);
    GetHandleRegistry().Unregister(0x101);
    EXPECT_NE(FindHandleAs<CommandBuffer>(0x101), nullptr);
    commandBuffer->Reset();
    EXPECT_EQ(FindHandle(0x101), nullptr);
}

// Calls AddReference directly with the object type given at run time. Unknown types are ignored
// even though a buffer is registered under the value.
TEST_F(ProcessorTest, ReferenceByTypeForwardsOnlyTrackedTypes) {
    MakeBuffer(0x400);
    for (const VkObjectType type : {VK_OBJECT_TYPE_UNKNOWN, VK_OBJECT_TYPE_MAX_ENUM}) {
        processor().AddReference(type, 0x400);
    }
    EXPECT_TRUE(processor().references.empty());
    // The type passes unchecked: a value of another type is referenced all the same.
    processor().AddReference(VK_OBJECT_TYPE_PERFORMANCE_CONFIGURATION_INTEL, 0x400);
    EXPECT_EQ(Handles(processor().references), (std::vector<uint64_t>{0x400}));
}

}  // namespace
}  // namespace zuv::vulkan::test
